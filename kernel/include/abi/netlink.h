/* Netlink as programs see it: the address of family 16, the message header with its types and
   flags, the error (acknowledgement) message, and the routing service's attribute and link
   records. Every field is in host byte order. */
#ifndef _ABI_NETLINK_H
#define _ABI_NETLINK_H

#include <abi/types.h>

#define NETLINK_FAMILY 16 /* the address family number */
#define NETLINK_UNITS 32  /* netlink protocol numbers 0..31 */
#define NETLINK_ROUTE 0   /* the routing service */
#define NETLINK_TCPDIAG 4 /* TCP socket diagnostics */

#ifndef __ASSEMBLER__

/* The address of bind, connect, getsockname, sendmsg and recvmsg. */
struct netlink_address {
	__abi_u16 family; /* 16 */
	__abi_u16 reserved;
	__abi_u32 pid;    /* 0: the unit's kernel socket; in bind: choose one */
	__abi_u32 groups; /* group mask */
};
ABI_SIZE(struct netlink_address, 12);
ABI_AT(struct netlink_address, pid, 4);
ABI_AT(struct netlink_address, groups, 8);

/* Every message begins with this header; the next message of a buffer starts at the length
   padded to a multiple of 4. */
struct netlink_header {
	__abi_u32 length; /* header included */
	__abi_u16 type;
	__abi_u16 flags;
	__abi_u32 sequence;
	__abi_u32 pid; /* the sender (requests) or the addressee (kernel replies) */
};
ABI_SIZE(struct netlink_header, 16);
ABI_AT(struct netlink_header, type, 4);
ABI_AT(struct netlink_header, flags, 6);
ABI_AT(struct netlink_header, sequence, 8);
ABI_AT(struct netlink_header, pid, 12);

#define NETLINK_ALIGN(len) (((len) + 3u) & ~3u)
#define NETLINK_HDRLEN 16u

/* Control message types; service types start at 16. */
#define NETLINK_MSG_NOOP 1
#define NETLINK_MSG_ERROR 2 /* also the acknowledgement (code 0) */
#define NETLINK_MSG_DONE 3  /* the end of a dump */
#define NETLINK_MSG_MIN_TYPE 16

/* Header flags. */
#define NETLINK_F_REQUEST 0x0001
#define NETLINK_F_MULTI 0x0002
#define NETLINK_F_ACK 0x0004
#define NETLINK_F_ECHO 0x0008
#define NETLINK_F_ROOT 0x0100 /* get requests */
#define NETLINK_F_MATCH 0x0200
#define NETLINK_F_DUMP 0x0300
#define NETLINK_F_REPLACE 0x0100 /* new requests */
#define NETLINK_F_EXCLUSIVE 0x0200
#define NETLINK_F_CREATE 0x0400
#define NETLINK_F_APPEND 0x0800

/* The payload of an error message: the code (0 = acknowledgement) and the request's header. */
struct netlink_error {
	__abi_s32 error;
	struct netlink_header request;
};
ABI_SIZE(struct netlink_error, 20);
#define NETLINK_ACK_LENGTH 36 /* header, code and the request's header */

/* --- routing netlink (unit 0) --------------------------------------------------------------- */

/* A routing message type is 16 + 4 x group + kind. */
#define RTNL_KIND_NEW 0
#define RTNL_KIND_DEL 1
#define RTNL_KIND_GET 2
#define RTNL_KIND_OTHER 3
#define RTNL_NEW_LINK 16
#define RTNL_DEL_LINK 17
#define RTNL_GET_LINK 18
#define RTNL_NEW_ADDRESS 20
#define RTNL_DEL_ADDRESS 21
#define RTNL_GET_ADDRESS 22
#define RTNL_NEW_ROUTE 24
#define RTNL_DEL_ROUTE 25
#define RTNL_GET_ROUTE 26
#define RTNL_NEW_NEIGHBOUR 28
#define RTNL_DEL_NEIGHBOUR 29
#define RTNL_GET_NEIGHBOUR 30
#define RTNL_MAX_TYPE 47
#define RTNL_GROUPS 8 /* message groups of 4 types, 16..47 */
#define RTNL_ATTR_SLOTS 12

/* Notification group bit: link changes. */
#define RTNL_GROUP_LINK 1

/* An attribute: its length (this header included), its type, then the payload; the next one
   starts at the length padded to a multiple of 4. */
struct rtattr {
	__abi_u16 length;
	__abi_u16 type;
};
ABI_SIZE(struct rtattr, 4);
#define RTA_ALIGN(len) (((len) + 3u) & ~3u)

/* The fixed body of a link message (new_link, del_link, get_link). */
struct link_message {
	__abi_u8 family;
	__abi_u8 reserved;
	__abi_u16 type;   /* the device's hardware type */
	__abi_s32 ifindex;
	__abi_u32 flags;  /* the device flags, with the running bit as the link state has it */
	__abi_u32 change; /* the flag bits that changed; 0xFFFFFFFF everything */
};
ABI_SIZE(struct link_message, 16);
ABI_AT(struct link_message, type, 2);
ABI_AT(struct link_message, ifindex, 4);
ABI_AT(struct link_message, flags, 8);
ABI_AT(struct link_message, change, 12);

/* Link attribute types. */
#define LINK_ATTR_ADDRESS 1
#define LINK_ATTR_BROADCAST 2
#define LINK_ATTR_NAME 3
#define LINK_ATTR_MTU 4
#define LINK_ATTR_UNDERLYING 5
#define LINK_ATTR_QDISC 6
#define LINK_ATTR_STATS 7
#define LINK_ATTR_MASTER 10
#define LINK_STATS_LENGTH 92 /* the 23 u32 device counters */

/* Route metrics attribute (nested, one u32 attribute per nonzero metric slot). */
#define ROUTE_ATTR_METRICS 8
#define ROUTE_METRICS 9

#endif /* __ASSEMBLER__ */
#endif
