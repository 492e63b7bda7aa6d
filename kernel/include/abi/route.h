/* IPv4 routes as programs see them: the routing message body and its attribute types, the route
   types and scopes, the cache information of a cached route, and the record of the route ioctls.
   Fields are in host byte order except addresses, which are in network order. */
#ifndef _ABI_ROUTE_H
#define _ABI_ROUTE_H

#include <abi/types.h>

/* The route ioctls on an INET socket. */
#define SIOCADDRT 0x890B
#define SIOCDELRT 0x890C

/* Route types. */
#define RTN_UNSPEC 0
#define RTN_UNICAST 1
#define RTN_LOCAL 2
#define RTN_BROADCAST 3
#define RTN_ANYCAST 4
#define RTN_MULTICAST 5
#define RTN_BLACKHOLE 6
#define RTN_UNREACHABLE 7
#define RTN_PROHIBIT 8
#define RTN_THROW 9
#define RTN_NAT 10
#define RTN_XRESOLVE 11
#define RTN_MAX 11

/* Tables. */
#define RT_TABLE_UNSPEC 0
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

/* Route origins (rtm_protocol). */
#define RTPROT_UNSPEC 0
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3

/* rtm_flags. */
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200

/* Nexthop flags. */
#define RTNH_F_DEAD 0x01
#define RTNH_F_PERVASIVE 0x02
#define RTNH_F_ONLINK 0x04

/* Route attribute types (1..12). */
#define RTA_DST 1
#define RTA_SRC 2
#define RTA_IIF 3
#define RTA_OIF 4
#define RTA_GATEWAY 5
#define RTA_PRIORITY 6
#define RTA_PREFSRC 7
#define RTA_METRICS 8
#define RTA_MULTIPATH 9
#define RTA_PROTOINFO 10
#define RTA_FLOW 11
#define RTA_CACHEINFO 12
#define RTA_MAX 12

/* Metric types inside RTA_METRICS (1..9). */
#define RTAX_LOCK 1
#define RTAX_MTU 2
#define RTAX_WINDOW 3
#define RTAX_RTT 4
#define RTAX_RTTVAR 5
#define RTAX_SSTHRESH 6
#define RTAX_CWND 7
#define RTAX_ADVMSS 8
#define RTAX_REORDERING 9
#define RTAX_MAX 9

#ifndef __ASSEMBLER__

/* The body of a route message, after the 16-byte netlink header. */
struct rtmsg {
	__abi_u8 rtm_family;
	__abi_u8 rtm_dst_len;
	__abi_u8 rtm_src_len;
	__abi_u8 rtm_tos;
	__abi_u8 rtm_table;
	__abi_u8 rtm_protocol;
	__abi_u8 rtm_scope;
	__abi_u8 rtm_type;
	__abi_u32 rtm_flags;
};
ABI_SIZE(struct rtmsg, 12);
ABI_AT(struct rtmsg, rtm_table, 4);
ABI_AT(struct rtmsg, rtm_type, 7);
ABI_AT(struct rtmsg, rtm_flags, 8);

/* RTA_CACHEINFO of a cached route. */
struct route_cacheinfo {
	__abi_u32 clntref;
	__abi_u32 lastuse;
	__abi_s32 expires;
	__abi_u32 error;
	__abi_u32 used;
	__abi_u32 id;
	__abi_u32 ts;
	__abi_u32 tsage;
};
ABI_SIZE(struct route_cacheinfo, 32);

/* A socket address of family 2 as the route record carries it. */
struct route_sockaddr {
	__abi_u16 family;
	__abi_u16 port;
	__abi_u32 addr; /* network order */
	__abi_u8 zero[8];
};
ABI_SIZE(struct route_sockaddr, 16);

/* The record of SIOCADDRT and SIOCDELRT. */
struct route_ioctl_record {
	__abi_u32 pad1;
	struct route_sockaddr dst;
	struct route_sockaddr gateway;
	struct route_sockaddr genmask;
	__abi_u16 flags;
	__abi_s16 pad2;
	__abi_u32 pad3; /* the route code keeps metric - 1 here */
	__abi_u8 pad4[4];
	__abi_s16 metric; /* priority + 1; 0 none */
	__abi_u32 dev;    /* user address of a device name; 0 none */
	__abi_u32 mtu;
	__abi_u32 window;
	__abi_u16 irtt;
};
ABI_SIZE(struct route_ioctl_record, 84);
ABI_AT(struct route_ioctl_record, dst, 4);
ABI_AT(struct route_ioctl_record, gateway, 20);
ABI_AT(struct route_ioctl_record, genmask, 36);
ABI_AT(struct route_ioctl_record, flags, 52);
ABI_AT(struct route_ioctl_record, pad3, 56);
ABI_AT(struct route_ioctl_record, metric, 64);
ABI_AT(struct route_ioctl_record, dev, 68);
ABI_AT(struct route_ioctl_record, mtu, 72);
ABI_AT(struct route_ioctl_record, window, 76);
ABI_AT(struct route_ioctl_record, irtt, 80);

/* route_ioctl_record.flags. */
#define RTF_UP 0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST 0x0004
#define RTF_MTU 0x0040
#define RTF_WINDOW 0x0080
#define RTF_IRTT 0x0100
#define RTF_REJECT 0x0200

#endif /* __ASSEMBLER__ */
#endif
