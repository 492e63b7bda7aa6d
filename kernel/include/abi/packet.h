/* Packet sockets as programs see them: the link-layer address of family 17, the address of the
   older device-named interface, membership requests and statistics of option level 263. */
#ifndef _ABI_PACKET_H
#define _ABI_PACKET_H

#include <abi/types.h>

#define PACKET_FAMILY 17
#define PACKET_SOCK_PACKET 10 /* the older socket type that names devices */
#define PACKET_ALL_PROTOCOLS 0x0003 /* the protocol that receives every frame */

/* Packet types of a received frame. */
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5 /* looped back by the stack; packet sockets never see it */

#ifndef __ASSEMBLER__

/* The address of SOCK_RAW and SOCK_DGRAM sockets. */
struct packet_address {
	__abi_u16 family;   /* 17 */
	__abi_u16 protocol; /* network order */
	__abi_s32 ifindex;
	__abi_u16 hatype;   /* the device's hardware type */
	__abi_u8 pkttype;   /* PACKET_HOST ... PACKET_OUTGOING */
	__abi_u8 halen;
	__abi_u8 addr[8];
};
ABI_SIZE(struct packet_address, 20);
ABI_AT(struct packet_address, protocol, 2);
ABI_AT(struct packet_address, ifindex, 4);
ABI_AT(struct packet_address, hatype, 8);
ABI_AT(struct packet_address, pkttype, 10);
ABI_AT(struct packet_address, halen, 11);
ABI_AT(struct packet_address, addr, 12);

/* The address of SOCK_PACKET sockets: 16 bytes, or 18 with the protocol. */
struct packet_spkt_address {
	__abi_u16 family; /* on receive the device's hardware type; on getname 17 */
	__abi_u8 device[14];
	__abi_u16 protocol; /* network order; only in an 18-byte address */
};
ABI_SIZE(struct packet_spkt_address, 18);
ABI_AT(struct packet_spkt_address, device, 2);
ABI_AT(struct packet_spkt_address, protocol, 16);

#define SOL_PACKET 263
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_STATISTICS 6

#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2

struct packet_mreq {
	__abi_s32 ifindex;
	__abi_u16 type; /* PACKET_MR_* */
	__abi_u16 alen;
	__abi_u8 address[8];
};
ABI_SIZE(struct packet_mreq, 16);
ABI_AT(struct packet_mreq, type, 4);
ABI_AT(struct packet_mreq, alen, 6);
ABI_AT(struct packet_mreq, address, 8);

/* Frames seen (queued and dropped) and frames dropped since the last read. */
struct packet_stats {
	__abi_u32 packets;
	__abi_u32 drops;
};
ABI_SIZE(struct packet_stats, 8);

#endif /* __ASSEMBLER__ */
#endif
