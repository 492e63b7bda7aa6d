// ICMP: the message header, the types and codes this system sends and reads, the errno table of
// destination-unreachable codes, and the error sender and receive entry.
#pragma once

#include <tavro/types.h>

struct dst;
struct family_ops;
struct skbuff;
struct inet_protocol;

struct icmp_header {
	u8 type;
	u8 code;
	u16 checksum;
	union {
		struct {
			u16 id;
			u16 sequence;
		} echo;
		u32 gateway;
		struct {
			u16 unused;
			u16 mtu;
		} frag;
	} un;
};
static_assert(sizeof(icmp_header) == 8);

#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
#define NR_ICMP_TYPES 18

// Destination-unreachable codes.
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define NR_ICMP_UNREACH 15
// Redirect codes.
#define ICMP_REDIR_NET 0
#define ICMP_REDIR_HOST 1
#define ICMP_REDIR_NETTOS 2
#define ICMP_REDIR_HOSTTOS 3
// Time-exceeded codes.
#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1

// The errno of each destination-unreachable code and whether it is hard for a connected socket.
struct icmp_err {
	s32 errno_value;
	s32 fatal;
};
extern const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1];

// Sends an error about skb (never frees it); info goes unchanged into the rest-of-header word.
void icmp_send(skbuff *skb, int type, int code, u32 info);
int icmp_rcv(skbuff *skb);
void icmp_init(const family_ops *ops);
// The token bucket of ICMP errors towards one destination: 1 allow, 0 refuse.
int xrlim_allow(dst *d, int timeout);

extern inet_protocol icmp_protocol;

// The ICMP tunables (the net/ipv4 directory).
extern int sysctl_icmp_echo_ignore_all;
extern int sysctl_icmp_echo_ignore_broadcasts;
extern int sysctl_icmp_ignore_bogus_error_responses;
extern int sysctl_icmp_ratelimit;
extern int sysctl_icmp_ratemask;
