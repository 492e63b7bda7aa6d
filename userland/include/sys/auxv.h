/* The auxiliary vector that execve leaves above the environment on the start-up stack. */
#ifndef _SYS_AUXV_H
#define _SYS_AUXV_H

#include <tavro/cdefs.h>

#define AT_NULL 0
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_HWCAP 16
#define AT_CLKTCK 17

__BEGIN_DECLS
/* The value of the first entry of that type, or 0 when there is none. */
unsigned long getauxval(unsigned long type);
__END_DECLS

#endif
