/* IPv4 as programs see it: protocol numbers, the socket address, the IP-level and raw-level
   options with their records, and the extended error report of the error queue. */
#ifndef _ABI_IN_H
#define _ABI_IN_H

#include <abi/types.h>

#ifndef __ASSEMBLER__

/* IP protocol numbers. */
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_RAW 255

/* Addresses, in host order (compare after ntohl). */
#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_NONE 0xffffffffu
#define INADDR_LOOPBACK 0x7f000001u

struct in_addr {
	__abi_u32 s_addr; /* network order */
};

/* The 16-byte IPv4 socket address: the padding is written as zero and ignored on input. */
struct sockaddr_in {
	__abi_u16 sin_family; /* AF_INET, host order */
	__abi_u16 sin_port;   /* network order */
	struct in_addr sin_addr;
	unsigned char sin_zero[8];
};

/* IP-level (level 0) options. */
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36

/* IP_MTU_DISCOVER values. */
#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2

/* Packet information of IP_PKTINFO: 12 bytes. */
struct in_pktinfo {
	int ipi_ifindex;
	struct in_addr ipi_spec_dst; /* the local address replies use */
	struct in_addr ipi_addr;     /* the header's destination */
};

/* Multicast requests: the 8-byte form, and the 12-byte one with an interface index. */
struct ip_mreq {
	struct in_addr imr_multiaddr;
	struct in_addr imr_interface;
};
struct ip_mreqn {
	struct in_addr imr_multiaddr;
	struct in_addr imr_address;
	int imr_ifindex;
};

/* The raw level and its one option: bit t of the filter drops ICMP messages of type t. */
#define SOL_RAW 255
#define ICMP_FILTER 1
struct icmp_filter {
	__abi_u32 data;
};

/* An error-queue report, 16 bytes; the offender's address follows it in the control message. */
#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
struct sock_extended_err {
	__abi_u32 ee_errno;
	__abi_u8 ee_origin;
	__abi_u8 ee_type;
	__abi_u8 ee_code;
	__abi_u8 ee_pad;
	__abi_u32 ee_info;
	__abi_u32 ee_data;
};

ABI_SIZE(struct sockaddr_in, 16);
ABI_AT(struct sockaddr_in, sin_port, 2);
ABI_AT(struct sockaddr_in, sin_addr, 4);
ABI_SIZE(struct in_pktinfo, 12);
ABI_SIZE(struct ip_mreqn, 12);
ABI_SIZE(struct sock_extended_err, 16);
ABI_AT(struct sock_extended_err, ee_info, 8);

#endif /* __ASSEMBLER__ */
#endif
