/* The element of a vectored transfer (readv, writev): a user address and a length. */
#ifndef _ABI_UIO_H
#define _ABI_UIO_H

#include <abi/types.h>

#define UIO_MAXIOV 1024 /* elements per call */

#ifndef __ASSEMBLER__

struct iovec {
	__abi_u32 iov_base; /* a user address */
	__abi_u32 iov_len;
};
ABI_SIZE(struct iovec, 8);
ABI_AT(struct iovec, iov_len, 4);

#endif /* __ASSEMBLER__ */
#endif
