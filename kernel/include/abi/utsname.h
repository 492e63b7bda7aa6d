/* The system's identity as uname reports it: six 65-byte texts. */
#ifndef _ABI_UTSNAME_H
#define _ABI_UTSNAME_H

#include <abi/types.h>

#define UTSNAME_LENGTH 65

#ifndef __ASSEMBLER__

struct new_utsname {
	char sysname[UTSNAME_LENGTH];
	char nodename[UTSNAME_LENGTH];
	char release[UTSNAME_LENGTH];
	char version[UTSNAME_LENGTH];
	char machine[UTSNAME_LENGTH];
	char domainname[UTSNAME_LENGTH];
};
ABI_SIZE(struct new_utsname, 390);
ABI_AT(struct new_utsname, machine, 260);
ABI_AT(struct new_utsname, domainname, 325);

#endif /* __ASSEMBLER__ */
#endif
