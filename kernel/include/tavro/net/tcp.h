// TCP's shared vocabulary: the connection area of the sock, the per-segment control block, the
// states, header flags and sequence arithmetic, the hash tables and port buckets, the SYN queue
// with its open requests, TIME-WAIT buckets, the memory pool, the tunables and global counters.
#pragma once

#include <asm/irqflags.h>
#include <tavro/net/ip.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/net/tcp_seq.h>
#include <tavro/timer.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct iovec;
struct page;
struct task;
struct tcp_af_ops;
struct syn_queue;
struct open_request;
struct ip_options;
struct rt_cache_entry;
struct prot;
struct kmem_cache;

// The connection states (TCP_ESTABLISHED .. TCP_CLOSING) are the sock's, in sock.h. Sets of
// states are bit masks of 1 << state.
#define TCPF_ESTABLISHED (1 << TCP_ESTABLISHED)
#define TCPF_SYN_SENT (1 << TCP_SYN_SENT)
#define TCPF_SYN_RECV (1 << TCP_SYN_RECV)
#define TCPF_FIN_WAIT1 (1 << TCP_FIN_WAIT1)
#define TCPF_FIN_WAIT2 (1 << TCP_FIN_WAIT2)
#define TCPF_TIME_WAIT (1 << TCP_TIME_WAIT)
#define TCPF_CLOSE (1 << TCP_CLOSE)
#define TCPF_CLOSE_WAIT (1 << TCP_CLOSE_WAIT)
#define TCPF_LAST_ACK (1 << TCP_LAST_ACK)
#define TCPF_LISTEN (1 << TCP_LISTEN)
#define TCPF_CLOSING (1 << TCP_CLOSING)

// Header flag bits (byte 13 of the header).
#define TCPCB_FLAG_FIN 0x01
#define TCPCB_FLAG_SYN 0x02
#define TCPCB_FLAG_RST 0x04
#define TCPCB_FLAG_PSH 0x08
#define TCPCB_FLAG_ACK 0x10
#define TCPCB_FLAG_URG 0x20
#define TCPCB_FLAG_ECE 0x40
#define TCPCB_FLAG_CWR 0x80

// tcp_skb_cb.sacked of a segment on the write queue.
#define TCPCB_SACKED_ACKED 0x01
#define TCPCB_SACKED_RETRANS 0x02
#define TCPCB_LOST 0x04
#define TCPCB_TAGBITS 0x07
#define TCPCB_URG 0x20
#define TCPCB_EVER_RETRANS 0x80
#define TCPCB_RETRANS (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS)

// Transmit-timer kinds (tcp_arm_xmit_timer's `what`, the values of pending_timer).
#define TIMER_RETRANS 1
#define TIMER_DELACK 2
#define TIMER_PROBE0 3
#define TIMER_KEEPALIVE 4

// ack_pending bits.
#define TCP_ACK_SCHED 1
#define TCP_ACK_TIMER 2
#define TCP_ACK_PUSHED 4

// Congestion-avoidance states.
#define CA_OPEN 0
#define CA_DISORDER 1
#define CA_CWR 2
#define CA_RECOVERY 3
#define CA_LOSS 4

// sack_ok bits.
#define TCP_SACK_OK 1
#define TCP_FACK_OK 2
#define TCP_DSACK_SEEN 4

// ecn_flags bits.
#define TCP_ECN_OK 1
#define TCP_ECN_QUEUE_CWR 2
#define TCP_ECN_DEMAND_CWR 4

// urg_data values.
#define TCP_URG_VALID 0x100
#define TCP_URG_NOTYET 0x200
#define TCP_URG_READ 0x400

// Shared constants, ticks at 100 a second.
#define TCP_TIMEOUT_INIT 300   // initial rto and rtt_mdev (3 s)
#define TCP_RTO_MAX 12000      // largest timer value and back-off RTO (120 s)
#define TCP_RTO_MIN 20         // floor of rttvar
#define TCP_DELACK_MAX 50
#define TCP_DELACK_MIN 4
#define TCP_ATO_MIN 4
#define TCP_DELACK_PUSHED 20   // longest delay of an interactive or pushed exchange
#define TCP_MSS_DEFAULT 536
#define MAX_TCP_HEADER 160     // room in front of every segment's data
#define TCP_MAX_WSCALE 14
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_INIT_CWND 2
#define TCP_CWND_CLAMP 0xffff
#define TCP_MEM_QUANTUM 4096   // forward_alloc of this much or more goes back to the pool
#define TCP_TIMEWAIT_LEN 6000  // 60 s
#define TCP_PAWS_24DAYS 2073600 // seconds
#define TCP_PAWS_MSL 60        // seconds: resets are accepted after this much silence
#define TCP_SYNQ_INTERVAL 300  // SYN-ACK timer period of a listener
#define TCP_SYNQ_HSIZE 512     // chains of a SYN queue

// --- the address family's operations -----------------------------------------------------------

// What TCP asks of its address family, in slot order; IPv4's instance is ipv4_specific.
//  queue_xmit(skb) -> 0 or -errno: send a built segment.
//  send_check(sk, th, len, skb): fill the header checksum.
//  rebuild_header(sk) -> 0 or -errno: re-route a connected sock.
//  conn_request(sk, skb) -> 0: a SYN reached a listener.
//  syn_recv_sock(sk, skb, req, route) -> child or null: the handshake completed.
//  hash_connecting(sk) -> 0 or -EADDRNOTAVAIL: an active open's 4-tuple into the tables.
//  remember_stamp(sk) -> 1 when the peer's timestamp was remembered.
//  setsockopt / getsockopt: the family's level of options.
//  addr2sockaddr(sk, uaddr): the peer's address.
struct tcp_af_ops {
	int (*queue_xmit)(skbuff *skb);
	void (*send_check)(sock *sk, u8 *th, int len, skbuff *skb);
	int (*rebuild_header)(sock *sk);
	int (*conn_request)(sock *sk, skbuff *skb);
	sock *(*syn_recv_sock)(sock *sk, skbuff *skb, open_request *req, rt_cache_entry *route);
	int (*hash_connecting)(sock *sk);
	int (*remember_stamp)(sock *sk);
	u16 net_header_len;
	int (*setsockopt)(sock *sk, int level, int optname, user_ptr<const void> optval,
			  int optlen);
	int (*getsockopt)(sock *sk, int level, int optname, user_ptr<void> optval,
			  user_ptr<int> optlen);
	void (*addr2sockaddr)(sock *sk, sockaddr *uaddr);
	int sockaddr_len;
};

// --- the connection area ------------------------------------------------------------------------

// TCP's area of the sock record. Record order as the connection state defines it. The input
// engine keeps: retrans_out, lost_out, sacked_out and the in-flight count never negative read
// as signed; copied_seq never past rcv_nxt; snd_una <= snd_nxt <= write_seq in sequence order.
struct tcp_sock {
	s32 header_len;
	u32 prediction_word;
	u32 rcv_nxt;
	u32 snd_nxt;
	u32 snd_una;
	u32 snd_small_end;
	u32 last_ack_time;
	u32 last_send_time;
	u8 ack_pending; // TCP_ACK_*
	u8 ack_quick;
	u8 ack_pingpong;
	u8 ack_blocked;
	u32 ack_ato;
	u32 ack_deadline;
	u32 ack_last_data_time;
	u16 ack_last_seg_size;
	u16 ack_rcv_mss;
	skb_queue prequeue;
	s32 prequeue_memory;
	struct task *reader_task;
	struct iovec *reader_iov;
	s32 reader_len;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_snd_wnd;
	u32 last_pmtu;
	u16 cur_mss;
	u16 mss_clamp;
	u16 ip_opt_len;
	u8 ca_state;
	u8 rto_count;
	u8 reordering;
	u8 write_queue_shrunk;
	u8 defer_accept;
	u8 backoff;
	u32 srtt;
	u32 rtt_mdev;
	u32 rtt_mdev_max;
	u32 rttvar;
	u32 rttvar_seq;
	u32 rto;
	u32 packets_out;
	u32 left_out;
	u32 retrans_out;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u16 cwnd_cnt;
	u16 cwnd_clamp;
	u32 cwnd_used;
	u32 cwnd_stamp;
	u32 xmit_when;
	timer write_timer;
	timer delack_timer;
	skb_queue ofo_queue;
	const tcp_af_ops *af_ops;
	skbuff *send_head;
	struct page *send_page;
	u32 send_page_off;
	u32 rcv_wnd;
	u32 rcv_wup;
	u32 write_seq;
	u32 pushed_seq;
	u32 copied_seq;
	u8 ts_ok;
	u8 ws_ok;
	u8 sack_ok; // TCP_SACK_OK | TCP_FACK_OK | TCP_DSACK_SEEN
	u8 saw_ts;
	u8 snd_wscale;
	u8 rcv_wscale;
	u8 nagle_off;
	u8 keepalive_probes;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u32 ts_recent;
	s32 ts_recent_stamp;
	u16 user_mss;
	u8 dsack_pending;
	u8 sacks_to_send;
	u32 dsack_block[2];
	u32 sack_blocks[4][2];
	u32 window_clamp;
	u32 rcv_ssthresh;
	u8 probes_out;
	u8 sack_count;
	u16 adv_mss;
	u8 syn_retries;
	u8 ecn_flags; // TCP_ECN_*
	u16 prior_ssthresh;
	u32 lost_out;
	u32 sacked_out;
	u32 fackets_out;
	u32 recover_seq;
	u32 retrans_time;
	u32 undo_marker;
	s32 undo_retrans;
	u32 rcv_up;
	u16 urg_data;
	u8 pending_timer;
	u8 urg_mode;
	u32 snd_up;
	syn_queue *lopt;
	open_request *accept_queue;
	open_request *accept_queue_tail;
	s32 write_pending;
	u32 keepalive_time;
	u32 keepalive_intvl;
	s32 fin_wait2_timeout;
};
static_assert(sizeof(tcp_sock) <= SOCK_TCP_AREA_SIZE && alignof(tcp_sock) <= 8,
	      "TCP's connection state does not fit the sock's TCP area");

inline tcp_sock *tcp_sk(sock *sk)
{
	return reinterpret_cast<tcp_sock *>(sk->tcp_sock.bytes);
}
inline sock *tcp_sock_of(tcp_sock *tp)
{
	return reinterpret_cast<sock *>(reinterpret_cast<u8 *>(tp) - __builtin_offsetof(sock, tcp_sock));
}

// --- the per-segment control block --------------------------------------------------------------

// TCP's use of a buffer's control block, after IPv4's record (which an arriving segment still
// carries for option echoing).
struct tcp_skb_cb {
	u32 seq;
	u32 end_seq; // seq + SYN + FIN + payload length
	u32 when;    // ticks: last sent (RTT sample base); a SYN re-opening a TIME-WAIT pair: its ISN
	u8 tcp_flags; // to send: the header flags; arrived: the IPv4 TOS byte
	u8 sacked;    // TCPCB_* on the write queue; arrived: offset of the SACK option, or 0
	u16 urg_ptr;
	u32 ack_seq; // arrived: SEG.ACK; sent: snd_nxt at its (re)transmission
};
#define TCP_SKB_CB_OFFSET 16
static_assert(sizeof(ip_skb_cb) <= TCP_SKB_CB_OFFSET);
static_assert(TCP_SKB_CB_OFFSET + sizeof(tcp_skb_cb) <= sizeof(((skbuff *)nullptr)->cb));
inline tcp_skb_cb *TCP_SKB_CB(skbuff *skb)
{
	return reinterpret_cast<tcp_skb_cb *>(skb->cb + TCP_SKB_CB_OFFSET);
}

inline u32 tcp_packets_in_flight(const tcp_sock *tp)
{
	return tp->packets_out - tp->left_out + tp->retrans_out;
}

// --- hash tables and local ports ----------------------------------------------------------------

// One local port in use; owners (full socks and TIME-WAIT buckets) chain through bind_next.
struct tcp_bind_bucket {
	u16 port;      // host order
	s16 fast_reuse; // every owner reuses and none listens: a reusing non-listener joins unchecked
	tcp_bind_bucket *next;
	sock *owners;
	tcp_bind_bucket **pprev;
};

struct tcp_bind_hashbucket {
	tcp_bind_bucket *chain;
};
struct tcp_ehash_bucket {
	sock *chain; // full socks, or (second half) TIME-WAIT buckets seen through their sock head
};
static_assert(2 * 256 * sizeof(tcp_ehash_bucket) <= 4096 && 1024 * sizeof(tcp_bind_hashbucket) <= 4096,
	      "a page holds 256 established chains with their TIME-WAIT halves, or 1024 bind chains");

#define TCP_LHTABLE_SIZE 32

struct tcp_hashinfo_t {
	tcp_ehash_bucket *established_hash; // 2E chains; E + h holds the TIME-WAIT buckets of h
	tcp_bind_hashbucket *bind_hash;
	int bind_hash_size;        // B, a power of two
	int established_hash_size; // E, a power of two
	sock *listening_hash[TCP_LHTABLE_SIZE];
	s32 listen_users; // readers walking listeners without the owner lock
	wait_queue listen_wait;
};
extern tcp_hashinfo_t tcp_hashinfo;

extern kmem_cache *tcp_bucket_cachep;
extern kmem_cache *tcp_openreq_cachep;
extern kmem_cache *tcp_timewait_cachep;
extern int tcp_port_rover;

void tcp_init();
int tcp_sockets_in_use();
int tcp_v4_get_port(sock *sk, unsigned short port);
void __tcp_put_port(sock *sk);
void tcp_put_port(sock *sk);
void tcp_inherit_port(sock *sk, sock *child);
void __tcp_inherit_port(sock *sk, sock *child);
tcp_bind_bucket *tcp_bucket_create(tcp_bind_hashbucket *chain, unsigned short port);
void tcp_v4_hash(sock *sk);
void tcp_unhash(sock *sk);
void __tcp_v4_rehash(sock *sk);
// Inserts a non-listener at the head of its established chain (bottom halves held off).
void __tcp_v4_hash_established(sock *sk);
void tcp_listen_wlock();
void tcp_listen_lock();
void tcp_listen_unlock();
sock *tcp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int ifindex);
sock *__tcp_v4_lookup_established(u32 raddr, u16 rport, u32 laddr, u16 lport, int ifindex);
sock *__tcp_v4_lookup_listener(sock *chain, u32 laddr, unsigned short lport, int ifindex);
sock *tcp_v4_lookup_listener(u32 laddr, unsigned short lport, int ifindex);
int tcp_v4_hash_connecting(sock *sk);
int tcp_v4_check_established(sock *sk);
int tcp_get_info(char *buffer, char **start, long offset, int length);
// The segment size for a path MTU, the IP options and the peer's window (IP_OPTIONS calls it).
int tcp_sync_mss(sock *sk, u32 pmtu);

inline int tcp_sk_hashfn(const sock *sk)
{
	return tcp_hashfn(sk->bound_addr, sk->num, sk->daddr, sk->dport) &
	       (tcp_hashinfo.established_hash_size - 1);
}

// --- SYN queue and open requests ----------------------------------------------------------------

struct open_request;

// What an open request does through its family; `or_ipv4` for IPv4.
//  send_synack(listener, req, route) -> 0 or non-zero: (re)send the SYN-ACK; route may be null.
//  send_ack(skb, req): answer an unacceptable segment for the request.
//  free(req): the family's part of the request (IPv4: its echoed options).
//  send_reset(skb): answer a segment with a reset.
struct open_request_ops {
	int family;
	int (*send_synack)(sock *sk, open_request *req, rt_cache_entry *route);
	void (*send_ack)(skbuff *skb, open_request *req);
	void (*free)(open_request *req);
	void (*send_reset)(skbuff *skb);
};
extern const open_request_ops or_ipv4;

// A half-open connection in a listener's SYN queue, or (sk set) an established child waiting
// in its accept queue.
struct open_request {
	open_request *dl_next;
	u32 rcv_isn;
	u32 snt_isn;
	u16 rmt_port; // network order
	u16 mss;
	// One 32-bit word: retrans bits 0-7, index 8-15, snd_wscale 16-19, rcv_wscale 20-23, ts_ok
	// 24, sack_ok 25, ws_ok 26, ecn_ok 27, acked 28.
	u32 retrans : 8;
	u32 index : 8;
	u32 snd_wscale : 4;
	u32 rcv_wscale : 4;
	u32 ts_ok : 1;
	u32 sack_ok : 1;
	u32 ws_ok : 1;
	u32 ecn_ok : 1;
	u32 acked : 1;
	u32 window_clamp;
	u32 rcv_wnd;
	u32 ts_recent;
	u32 expires;
	const open_request_ops *ops;
	sock *sk;
	u32 loc_addr;
	u32 rmt_addr;
	ip_options *opt;
};

struct syn_queue {
	u8 max_qlen_log;
	s32 qlen;
	s32 qlen_young; // requests whose SYN-ACK was never retransmitted
	s32 clock_hand;
	open_request *syn_table[TCP_SYNQ_HSIZE];
};

inline bool tcp_synq_is_full(const syn_queue *lopt)
{
	return (lopt->qlen >> lopt->max_qlen_log) != 0;
}
inline bool tcp_acceptq_is_full(const sock *sk)
{
	return sk->ack_backlog > sk->max_ack_backlog;
}

open_request *tcp_openreq_alloc();
void tcp_openreq_free(open_request *req);
int tcp_v4_conn_request(sock *sk, skbuff *skb);
open_request *tcp_v4_search_req(tcp_sock *tp, open_request ***prevp, u16 rmt_port, u32 rmt_addr,
				u32 loc_addr);
void tcp_v4_synq_add(sock *sk, open_request *req);
// Unlinks req (through prev) and accounts its leaving; the record itself stays.
void tcp_synq_unlink(sock *sk, open_request *req, open_request **prev);
// tcp_synq_unlink, then the family's free and the record.
void tcp_synq_drop(sock *sk, open_request *req, open_request **prev);
void tcp_acceptq_queue(sock *sk, open_request *req, sock *child);
sock *tcp_v4_hnd_req(sock *sk, skbuff *skb);
sock *tcp_v4_syn_recv_sock(sock *sk, skbuff *skb, open_request *req, rt_cache_entry *route);
int tcp_v4_send_synack(sock *sk, open_request *req, rt_cache_entry *route);
rt_cache_entry *tcp_v4_route_req(sock *sk, open_request *req);

// --- TIME-WAIT ----------------------------------------------------------------------------------

// A closed connection's stand-in: its head repeats the sock record's head, so the established
// lookup treats both alike until it looks at state.
struct tcp_tw_bucket {
	u32 daddr;
	u32 bound_addr;
	u16 dport;
	u16 num;
	s32 bound_ifindex;
	sock *next;
	sock **pprev; // null: not hashed
	sock *bind_next;
	sock **bind_pprev;
	u8 state; // always TCP_TIME_WAIT
	u8 tw_substate; // TCP_FIN_WAIT2 or TCP_TIME_WAIT
	u16 sport;
	u16 family;
	u8 reuse;
	u8 tw_rcv_wscale;
	s32 refcount; // hash linkage + schedule + holders; changed with interrupts masked
	s32 tw_hashent;
	s32 tw_timeout;
	u32 rcv_nxt;
	u32 snd_nxt;
	u32 rcv_wnd;
	u32 ts_recent;
	s32 ts_recent_stamp; // seconds; 0 = no timestamps
	u32 tw_ttd;
	tcp_bind_bucket *tw_bind_bucket;
	tcp_tw_bucket *tw_next_death;
	tcp_tw_bucket **tw_pprev_death; // null: not scheduled
};
// The established lookup and the bind-bucket walks read a bucket through these sock fields.
#define TCP_TW_HEAD_MATCHES(f) \
	static_assert(__builtin_offsetof(tcp_tw_bucket, f) == __builtin_offsetof(sock, f))
TCP_TW_HEAD_MATCHES(daddr);
TCP_TW_HEAD_MATCHES(bound_addr);
TCP_TW_HEAD_MATCHES(dport);
TCP_TW_HEAD_MATCHES(num);
TCP_TW_HEAD_MATCHES(bound_ifindex);
TCP_TW_HEAD_MATCHES(next);
TCP_TW_HEAD_MATCHES(pprev);
TCP_TW_HEAD_MATCHES(bind_next);
TCP_TW_HEAD_MATCHES(bind_pprev);
TCP_TW_HEAD_MATCHES(state);
TCP_TW_HEAD_MATCHES(sport);
TCP_TW_HEAD_MATCHES(family);
TCP_TW_HEAD_MATCHES(reuse);
TCP_TW_HEAD_MATCHES(refcount);
#undef TCP_TW_HEAD_MATCHES

inline tcp_tw_bucket *tcp_tw_of(sock *sk)
{
	return reinterpret_cast<tcp_tw_bucket *>(sk);
}
inline sock *tcp_tw_sock(tcp_tw_bucket *tw)
{
	return reinterpret_cast<sock *>(tw);
}

// tcp_timewait_state_process results.
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };

#define TCP_TWCAL_SLOTS 32
#define TCP_TWKILL_SLOTS 8

extern tcp_tw_bucket *tcp_twcal_row[TCP_TWCAL_SLOTS];
extern int tcp_twcal_hand;
extern u32 tcp_twcal_jiffie;
extern timer tcp_twcal_timer;
extern tcp_tw_bucket *tcp_tw_death_row[TCP_TWKILL_SLOTS];
extern int tcp_tw_death_row_slot;
extern timer tcp_tw_timer;
extern int tcp_tw_count;

void tcp_time_wait(sock *sk, int substate, int timeo);
void __tcp_tw_hashdance(sock *sk, tcp_tw_bucket *tw);
tcp_tw_status tcp_timewait_state_process(tcp_tw_bucket *tw, skbuff *skb, const u8 *th,
					 unsigned len);
void tcp_tw_schedule(tcp_tw_bucket *tw, int timeo);
void tcp_tw_deschedule(tcp_tw_bucket *tw);
void tcp_timewait_kill(tcp_tw_bucket *tw);
void tcp_twkill(unsigned long data);
void tcp_twcal_tick(unsigned long data);
void tcp_tw_put(tcp_tw_bucket *tw);
sock *tcp_check_req(sock *sk, skbuff *skb, open_request *req, open_request **prev);
sock *tcp_create_openreq_child(sock *sk, open_request *req, skbuff *skb);
int tcp_child_process(sock *parent, sock *child, skbuff *skb);

// A hash-table entry's reference drop: a TIME-WAIT bucket or a full sock.
inline void tcp_sock_or_tw_put(sock *sk)
{
	if (sk->state == TCP_TIME_WAIT)
		tcp_tw_put(tcp_tw_of(sk));
	else
		sock_put(sk);
}

// --- the memory pool ----------------------------------------------------------------------------

#define TCP_MEM_SEND 0
#define TCP_MEM_RECV 1

extern s32 tcp_memory_allocated; // pages; changed with interrupts masked
extern s32 tcp_memory_pressure;
extern s32 tcp_sockets_allocated;
extern s32 tcp_orphan_count;

int tcp_mem_schedule(sock *sk, int size, int kind);
void __tcp_mem_reclaim(sock *sk);
inline void tcp_mem_reclaim(sock *sk)
{
	if (sk->forward_alloc >= TCP_MEM_QUANTUM)
		__tcp_mem_reclaim(sk);
}
void tcp_rfree(skbuff *skb);

// The inet protocol record of TCP (receive and ICMP errors).
struct inet_protocol;
extern inet_protocol tcp_protocol;

// --- connection state -----------------------------------------------------------------------

int tcp_v4_init_sock(sock *sk);
int tcp_v4_destroy_sock(sock *sk);
void tcp_arm_xmit_timer(sock *sk, int what, unsigned long when);
void tcp_clear_xmit_timer(sock *sk, int what);
void tcp_change_state(sock *sk, int state);
void tcp_finish(sock *sk);

// --- tunables ------------------------------------------------------------------------------------

extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_ecn;
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_max_tw_buckets;
extern int sysctl_tcp_tw_recycle;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_max_syn_backlog;
extern int sysctl_tcp_syncookies;
extern int sysctl_local_port_range[2];
extern int sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
