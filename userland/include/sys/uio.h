/* The element of a vectored transfer (readv, writev, sendmsg, recvmsg). The kernel's record
   (<abi/uio.h>) has the same layout with the address as a 32-bit word. */
#ifndef _SYS_UIO_H
#define _SYS_UIO_H

#include <sys/types.h>

#define UIO_MAXIOV 1024 /* elements per call */

struct iovec {
	void *iov_base;
	size_t iov_len;
};
_Static_assert(sizeof(struct iovec) == 8, "struct iovec size");

#include <tavro/syscalls.h>

#endif
