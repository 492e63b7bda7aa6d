/* select's descriptor sets: bit d % 32 of word d / 32 for descriptor d, up to FD_SETSIZE. */
#ifndef _SYS_SELECT_H
#define _SYS_SELECT_H

#include <sys/time.h>
#include <sys/types.h>

#define FD_SETSIZE 1024

struct fd_set {
	unsigned long fds_bits[FD_SETSIZE / 32];
};

#define FD_ZERO(s) __builtin_memset((s), 0, sizeof(struct fd_set))
#define FD_SET(d, s) ((s)->fds_bits[(d) / 32] |= 1ul << ((d) % 32))
#define FD_CLR(d, s) ((s)->fds_bits[(d) / 32] &= ~(1ul << ((d) % 32)))
#define FD_ISSET(d, s) (((s)->fds_bits[(d) / 32] >> ((d) % 32)) & 1)

#include <tavro/syscalls.h>

#endif
