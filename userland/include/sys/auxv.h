/* The auxiliary vector that execve leaves above the environment on the start-up stack: the tags
   as the kernel defines them, and the look-up. */
#ifndef _SYS_AUXV_H
#define _SYS_AUXV_H

#include <abi/auxv.h>
#include <tavro/cdefs.h>

__BEGIN_DECLS
/* The value of the first entry of that type, or 0 when there is none. */
unsigned long getauxval(unsigned long type);
__END_DECLS

#endif
