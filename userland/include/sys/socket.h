/* Sockets: families, types, options, message flags and the records of the socket calls, as the
   kernel defines them; the calls themselves (socket ... socketpair, and socketcall) come with the
   other system calls. */
#ifndef _SYS_SOCKET_H
#define _SYS_SOCKET_H

#include <abi/socket.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <tavro/cdefs.h>

typedef unsigned short sa_family_t;

/* Walking a control area: the first message, the one after cmsg (null at the end), and a
   message's data. */
#define CMSG_DATA(cmsg) ((unsigned char *)(cmsg) + CMSG_HDRLEN)
#define CMSG_FIRSTHDR(mhdr)                                                    \
	((mhdr)->msg_controllen >= CMSG_HDRLEN ? (struct cmsghdr *)(mhdr)->msg_control \
					       : (struct cmsghdr *)0)
#define CMSG_NXTHDR(mhdr, cmsg) __cmsg_nxthdr((mhdr), (cmsg))

__BEGIN_DECLS

struct cmsghdr *__cmsg_nxthdr(const struct msghdr *mhdr, const struct cmsghdr *cmsg);

__END_DECLS

#include <tavro/syscalls.h>

#endif
