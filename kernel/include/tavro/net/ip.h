// The IPv4 datagram layer: the header as written on the wire, parsed options, IPv4's part of a
// buffer's control block, the per-send information of the datagram builders, the inet protocol
// table, and the entries of receive, options, reassembly, output, forwarding and the IP-level
// socket options.
#pragma once

#include <tavro/net/skbuff.h>
#include <tavro/types.h>
#include <asm/uaccess.h>

struct msg_header;
struct net_device;
struct packet_type;
struct rt_cache_entry;
struct sock;

// --- the header ---------------------------------------------------------------------------------

// The IPv4 header, multi-byte fields in network order.
struct iphdr {
	u8 ver_ihl; // version in the high nibble, header length in 32-bit words in the low one
	u8 tos;
	u16 tot_len;
	u16 id;
	u16 frag_off; // IP_DF | IP_MF | offset in 8-byte units
	u8 ttl;
	u8 protocol;
	u16 check;
	u32 saddr;
	u32 daddr;
};
static_assert(sizeof(iphdr) == 20);
static_assert(__builtin_offsetof(iphdr, saddr) == 12);

inline unsigned ip_hdr_ihl(const iphdr *iph)
{
	return iph->ver_ihl & 15;
}
inline unsigned ip_hdr_version(const iphdr *iph)
{
	return iph->ver_ihl >> 4;
}
inline iphdr *skb_ip_header(const skbuff *skb)
{
	return reinterpret_cast<iphdr *>(skb->nh);
}

// Fragment field bits (host order; compare after ntohs).
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1fff

#define IP_MAX_PACKET 65535
#define IP_DEFAULT_TTL 64

// TOS bits a socket may set; bit 0 of a route key's tos is the on-link request.
#define IPTOS_TOS_MASK 0x1e

// The link-layer protocol number of IPv4.
#define ETH_P_IP 0x0800

// --- options ------------------------------------------------------------------------------------

// Option types on the wire.
#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_RR 7
#define IPOPT_TIMESTAMP 68
#define IPOPT_LSRR 131
#define IPOPT_SSRR 137
#define IPOPT_RA 148
#define IPOPT_SEC 130
#define IPOPT_SID 136
// The copied bit: options that every fragment carries.
#define IPOPT_COPY 0x80
// Timestamp flags.
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3
// Bytes of options a header can carry.
#define MAX_IPOPTLEN 40

// ip_options.flags.
#define IPOPT_F_USER_SET 0x01
#define IPOPT_F_BYTES_INLINE 0x02
#define IPOPT_F_STRICT_ROUTE 0x04
#define IPOPT_F_SRR_HIT 0x08
#define IPOPT_F_CHANGED 0x10
#define IPOPT_F_RR_NEED_ADDR 0x20
#define IPOPT_F_TS_NEED_TIME 0x40
#define IPOPT_F_TS_NEED_ADDR 0x80

// Parsed options: the fixed 12-byte part, then with IPOPT_F_BYTES_INLINE the option bytes
// (ip_options_bytes).
// Offsets count from the start of the IP header; 0 = absent.
struct ip_options {
	u32 first_hop; // network order
	u8 opt_len;
	u8 srr_offset;
	u8 rr_offset;
	u8 ts_offset;
	u8 flags; // IPOPT_F_*
	u8 ra_offset;
	u8 pad[2];
};
static_assert(sizeof(ip_options) == 12);
// The option bytes of a record that has them inline.
inline u8 *ip_options_bytes(ip_options *opt)
{
	return reinterpret_cast<u8 *>(opt + 1);
}

// Echoed options: the record with the room the longest option area needs behind it.
struct ip_options_room {
	ip_options opt;
	u8 bytes[MAX_IPOPTLEN];
};

// IPv4's use of the start of the control block: the received header's options (never
// bytes_inline) and a flag byte copied to fragments. TCP's record follows the first 16 bytes.
struct ip_skb_cb {
	ip_options opt;
	u8 flags;
};
static_assert(sizeof(ip_skb_cb) <= 16);
inline ip_skb_cb *IPCB(skbuff *skb)
{
	return reinterpret_cast<ip_skb_cb *>(skb->cb);
}

// --- sending ------------------------------------------------------------------------------------

// Per-send information of the datagram senders.
struct ipc_info {
	u32 addr; // the final destination (network order); ip_cmsg_send hands a source back here
	s32 oif;
	ip_options *opt;
};

// Copies length payload bytes from payload offset to `to`; 0, or non-zero on a fault. The piece
// at offset 0 is asked for last.
typedef int (*get_fragment_fn)(const void *source, u8 *to, unsigned offset, unsigned length);

// The reply of ip_send_reply: two byte ranges read as one payload.
struct reply_arg {
	struct {
		const void *base;
		s32 len;
	} iov[2];
	s32 count;
	u32 csum;
	s32 csum_offset; // 16-bit units into the transport header; 0 = no checksum to fill
};

// --- the inet protocol table (ip_input.cpp) ----------------------------------------------------

// One transport handler. rcv owns the buffer (data at the transport header); err gets an ICMP
// buffer whose data is the quoted IP header and must not free it.
struct inet_protocol {
	int (*rcv)(skbuff *skb);
	void (*err)(skbuff *skb, u32 info);
	inet_protocol *next;
	u8 protocol;
	u8 copy; // low bit: a record of the same number stands further down the chain
	void *data;
	const char *name;
};

#define MAX_INET_PROTOS 32
extern inet_protocol *inet_protos[MAX_INET_PROTOS];
extern inet_protocol *inet_protocol_base;

void inet_add_protocol(inet_protocol *p);
int inet_del_protocol(inet_protocol *p);

// The router-alert list.
struct ip_ra_entry {
	ip_ra_entry *next;
	sock *sk; // one reference held
	void (*destructor)(sock *sk);
};
extern ip_ra_entry *ip_ra_chain;

// --- receive and delivery (ip_input.cpp) --------------------------------------------------------

int ip_rcv(skbuff *skb, net_device *dev, packet_type *pt);
int ip_local_deliver(skbuff *skb);
int ip_call_ra_chain(skbuff *skb);
extern packet_type ip_packet_type;

// --- options (ip_options.cpp) -------------------------------------------------------------------

// Parses the options of skb's header (opt null) or of a user option block; 0 or -EINVAL.
int ip_options_compile(ip_options *opt, skbuff *skb);
int ip_options_echo(ip_options *dopt, skbuff *skb);
void ip_options_build(skbuff *skb, ip_options *opt, u32 daddr, rt_cache_entry *rt, int is_frag);
void ip_options_fragment(skbuff *skb);
void ip_options_undo(ip_options *opt);
int ip_options_get(ip_options **optp, const u8 *data, int optlen, int user);
void ip_forward_options(skbuff *skb);
int ip_options_rcv_srr(skbuff *skb);

// --- reassembly (ip_fragment.cpp) ---------------------------------------------------------------

// The whole datagram, or null while it is incomplete or after it was dropped.
skbuff *ip_defrag(skbuff *skb);
extern int sysctl_ipfrag_high_thresh;
extern int sysctl_ipfrag_low_thresh;
extern int sysctl_ipfrag_time;
// Queues hashed, and bytes held by queues and their fragments (/proc/net/sockstat).
extern int ip_frag_nqueues;
extern int ip_frag_mem;

// --- output (ip_output.cpp) ---------------------------------------------------------------------

int ip_queue_xmit(skbuff *skb);
int ip_build_xmit(sock *sk, get_fragment_fn getfrag, const void *source, int length,
		  ipc_info *ipc, rt_cache_entry *rt, int flags);
int ip_build_and_send_pkt(skbuff *skb, sock *sk, u32 saddr, u32 daddr, ip_options *opt);
void ip_send_reply(sock *sk, skbuff *skb, reply_arg *arg, unsigned len);
int ip_fragment(skbuff *skb, int (*output)(skbuff *));
int ip_output(skbuff *skb);
int ip_mc_output(skbuff *skb);
int ip_finish_output(skbuff *skb);
void ip_send_check(iphdr *iph);
void ip_init();

// The one's-complement sum of a header of ihl words, folded and complemented.
u16 ip_fast_csum(const void *iph, unsigned ihl);

// --- forwarding (ip_forward.cpp) ----------------------------------------------------------------

// 0 when handed on, the output's result when sent, 1 when dropped here. Owns the buffer.
int ip_forward(skbuff *skb);
// Queueing priorities by (TOS & 0x1e) >> 1: the bands of the default packet scheduler.
extern const s8 ip_tos2prio[16];

// --- socket options, control messages, the error queue (ip_sockglue.cpp) ------------------------

// af_inet.cmsg_flags.
#define IP_CMSG_PKTINFO 1
#define IP_CMSG_TTL 2
#define IP_CMSG_TOS 4
#define IP_CMSG_RECVOPTS 8
#define IP_CMSG_RETOPTS 16

// An extended error report as the kernel keeps it.
struct extended_err {
	u32 error;
	u8 origin;
	u8 type;
	u8 code;
	u8 pad;
	u32 info;
	u32 data;
};
static_assert(sizeof(extended_err) == 16);

// The control block of an error-queue buffer.
struct sock_exterr_skb {
	ip_skb_cb header;
	u8 header_room[16 - sizeof(ip_skb_cb)];
	extended_err ee;
	u16 addr_offset; // from the network header
	u16 port;        // network order
};
static_assert(sizeof(sock_exterr_skb) <= 48);
inline sock_exterr_skb *SKB_EXT_ERR(skbuff *skb)
{
	return reinterpret_cast<sock_exterr_skb *>(skb->cb);
}

int ip_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, int optlen);
int ip_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
void ip_cmsg_recv(msg_header *msg, skbuff *skb);
int ip_cmsg_send(msg_header *msg, ipc_info *ipc);
int ip_ra_control(sock *sk, unsigned char on, void (*destructor)(sock *));
void ip_icmp_error(sock *sk, skbuff *skb, int err, u16 port, u32 info, u8 *payload);
void ip_local_error(sock *sk, int err, u32 daddr, u16 dport, u32 info);
int ip_recv_error(sock *sk, msg_header *msg, int len);

// --- tunables (the net/ipv4 directory) ----------------------------------------------------------

extern int sysctl_ip_default_ttl;
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;
