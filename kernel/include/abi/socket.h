/* The socket interface as programs see it: families, types, levels, options, message flags,
   the socketcall numbers and the records the socket calls exchange (this ABI's numbering). */
#ifndef _ABI_SOCKET_H
#define _ABI_SOCKET_H

#include <abi/types.h>

/* Address and protocol families (one numbering for both). */
#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL AF_UNIX
#define AF_INET 2
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_MAX 32 /* NPROTO: the slots of the family table */
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_INET AF_INET
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define PF_MAX AF_MAX

/* Socket types: datagram and stream swapped against other ports, as on every MIPS system. */
#define SOCK_DGRAM 1
#define SOCK_STREAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_PACKET 10 /* obsolete: family 2 with this type is a packet socket */
#define SOCK_MAX 11    /* types at or above this are refused */

/* The socket level of setsockopt, getsockopt and control messages. */
#define SOL_SOCKET 0xffff

/* Socket-level options. */
#define SO_DEBUG 0x0001
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_BSDCOMPAT 14
#define SO_PASSCRED 17
#define SO_PEERCRED 18
#define SO_BINDTODEVICE 25       /* not in this system: ENOPROTOOPT */
#define SO_ATTACH_FILTER 26      /* not in this system: ENOPROTOOPT */
#define SO_DETACH_FILTER 27      /* not in this system: ENOPROTOOPT */
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_ACCEPTCONN 0x1009

/* Control-message types at the socket level. */
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SCM_MAX_FD 255 /* files one send may pass */

/* Message flags. */
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_CONFIRM 0x800
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000

/* shutdown's how. */
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* listen's backlog is capped at this. */
#define SOMAXCONN 128

/* The calls of socketcall (4102): its first argument. */
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_RECV 10
#define SYS_SENDTO 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17

/* The largest socket address the socket layer copies (bytes). */
#define MAX_SOCK_ADDR 128

/* The header of a control message and the steps through a control area: every message and its
   data start on a 4-byte boundary. */
#define CMSG_ALIGN(len) (((len) + 3u) & ~3u)
#define CMSG_HDRLEN 12u
#define CMSG_SPACE(len) (CMSG_HDRLEN + CMSG_ALIGN(len))
#define CMSG_LEN(len) (CMSG_HDRLEN + (len))

#ifndef __ASSEMBLER__

/* A socket address: the family, then family-specific bytes. */
struct sockaddr {
	__abi_u16 sa_family;
	char sa_data[14];
};
ABI_SIZE(struct sockaddr, 16);

/* A user address inside a record: a typed pointer to the programs (C, where o32 pointers are 32
   bits), a 32-bit word to the kernel and to every host-side compile. */
#if defined(__cplusplus) || __SIZEOF_POINTER__ != 4
#define __ABI_UPTR(type) __abi_u32
#else
#define __ABI_UPTR(type) type *
#endif

struct iovec;

/* The message descriptor of sendmsg and recvmsg. */
struct msghdr {
	__ABI_UPTR(void) msg_name;          /* sockaddr, or null */
	__abi_s32 msg_namelen;
	__ABI_UPTR(struct iovec) msg_iov;   /* iovec array */
	__abi_u32 msg_iovlen;
	__ABI_UPTR(void) msg_control;       /* cmsghdr area, or null */
	__abi_u32 msg_controllen;
	__abi_u32 msg_flags;
};
ABI_SIZE(struct msghdr, 28);
ABI_AT(struct msghdr, msg_iov, 8);
ABI_AT(struct msghdr, msg_control, 16);
ABI_AT(struct msghdr, msg_flags, 24);

/* The header of one control message; its data follows at offset 12. */
struct cmsghdr {
	__abi_u32 cmsg_len; /* header and data, without trailing padding */
	__abi_s32 cmsg_level;
	__abi_s32 cmsg_type;
};
ABI_SIZE(struct cmsghdr, 12);

/* The data of a credentials message and of the peer-credentials option. */
struct ucred {
	__abi_s32 pid;
	__abi_s32 uid;
	__abi_s32 gid;
};
ABI_SIZE(struct ucred, 12);

/* The value of SO_LINGER. */
struct linger {
	__abi_s32 l_onoff;
	__abi_s32 l_linger; /* seconds */
};
ABI_SIZE(struct linger, 8);

#endif /* __ASSEMBLER__ */
#endif
