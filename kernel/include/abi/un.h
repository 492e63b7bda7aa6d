/* The address of a Unix-domain socket: family 1, then up to 108 bytes of path. A first byte of
   zero makes an abstract name, whose every byte of the given length counts. */
#ifndef _ABI_UN_H
#define _ABI_UN_H

#include <abi/types.h>

#define UNIX_PATH_MAX 108

#ifndef __ASSEMBLER__

struct sockaddr_un {
	__abi_u16 sun_family; /* AF_UNIX */
	char sun_path[UNIX_PATH_MAX];
};
ABI_SIZE(struct sockaddr_un, 110);
ABI_AT(struct sockaddr_un, sun_path, 2);

#endif /* __ASSEMBLER__ */
#endif
