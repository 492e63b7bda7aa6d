/* The poll record and the event bits that poll and a file's poll operation report. */
#ifndef _ABI_POLL_H
#define _ABI_POLL_H

#include <abi/types.h>

#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLOUT 0x4
#define POLLERR 0x8
#define POLLHUP 0x10
#define POLLNVAL 0x20
#define POLLRDNORM 0x40
#define POLLRDBAND 0x80
#define POLLWRNORM POLLOUT
#define POLLWRBAND 0x100
#define POLLMSG 0x400

#ifndef __ASSEMBLER__

struct pollfd {
	int fd;
	short events;
	short revents;
};
ABI_SIZE(struct pollfd, 8);
ABI_AT(struct pollfd, events, 4);
ABI_AT(struct pollfd, revents, 6);

#endif /* __ASSEMBLER__ */
#endif
