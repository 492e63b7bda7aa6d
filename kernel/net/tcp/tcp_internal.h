// What TCP's files share inside the subsystem: the header view, the ACK flags, the operations
// each file of the engine offers the others, and the non-fatal assertion of the network code.
#pragma once

#include <tavro/net/tcp.h>

#define TCP_ASSERT(cond) NET_ASSERT(__FILE__, cond)

struct msg_header;
struct sockaddr;
struct file;
struct socket;
struct poll_wait_table;
struct family_ops;

// The TCP header as it lies in a segment (all fields in network order). The engine's calls
// pass it as bytes (`th`); tcp_hdr() gives the field view of them.
struct tcphdr {
	u16 source;
	u16 dest;
	u32 seq;
	u32 ack_seq;
	u8 doff_res; // data offset in 32-bit words in the high four bits
	u8 flags;    // TCPCB_FLAG_*
	u16 window;
	u16 check;
	u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20, "the TCP header is 20 bytes before its options");
inline tcphdr *tcp_hdr(u8 *th)
{
	return reinterpret_cast<tcphdr *>(th);
}
inline const tcphdr *tcp_hdr(const u8 *th)
{
	return reinterpret_cast<const tcphdr *>(th);
}

// Flags gathered while one ACK is processed.
#define ACK_DATA 0x01
#define ACK_WIN_UPDATE 0x02
#define ACK_DATA_ACKED 0x04
#define ACK_RETRANS_ACKED 0x08
#define ACK_SYN_ACKED 0x10
#define ACK_DATA_SACKED 0x20
#define ACK_ECE 0x40
#define ACK_DATA_LOST 0x80
#define ACK_SLOW_PATH 0x100
#define ACK_ACKED (ACK_DATA_ACKED | ACK_SYN_ACKED)
#define ACK_NOT_DUP (ACK_DATA | ACK_WIN_UPDATE | ACK_ACKED)
#define ACK_CA_ALERT (ACK_DATA_SACKED | ACK_ECE)
#define ACK_FORWARD_PROGRESS (ACK_ACKED | ACK_DATA_SACKED)

// --- the output engine (tcp_output.cpp) -------------------------------------------------------
int tcp_transmit_skb(sock *sk, skbuff *skb);
unsigned tcp_current_mss(sock *sk);
int tcp_snd_test(tcp_sock *tp, skbuff *skb, unsigned cur_mss, int nagle);
void tcp_send_skb(sock *sk, skbuff *skb, int force_queue, unsigned cur_mss);
void tcp_push_one(sock *sk, unsigned cur_mss);
int tcp_write_xmit(sock *sk, int nagle);
int tcp_fragment(sock *sk, skbuff *skb, u32 len);
void skb_split(skbuff *skb, skbuff *skb1, u32 len);
int tcp_sync_mss(sock *sk, u32 pmtu);
int tcp_advertise_mss(sock *sk);
u32 __tcp_select_window(sock *sk);
u16 tcp_select_window(sock *sk);
void tcp_cwnd_restart(tcp_sock *tp);
void tcp_charge_skb(sock *sk, skbuff *skb);

// --- retransmission and control segments (tcp_retrans.cpp) ------------------------------------
int tcp_retransmit_skb(sock *sk, skbuff *skb);
void tcp_retrans_try_collapse(sock *sk, skbuff *skb, int mss);
void tcp_xmit_retransmit_queue(sock *sk);
void tcp_simple_retransmit(sock *sk);
void tcp_send_fin(sock *sk);
void tcp_send_active_reset(sock *sk, int priority);
int tcp_connect(sock *sk, skbuff *buff);
skbuff *tcp_make_synack(sock *sk, rt_cache_entry *route, open_request *req);
int tcp_send_synack(sock *sk);
void tcp_send_ack(sock *sk);
void tcp_send_delayed_ack(sock *sk);
int tcp_xmit_probe_skb(sock *sk, int urgent);
int tcp_write_wakeup(sock *sk);
void tcp_send_probe0(sock *sk);

// --- diagnostics over netlink (tcp_diag.cpp) ---------------------------------------------------
void tcpdiag_init();
// One socket's reply record (TIME-WAIT buckets too) appended: the buffer's length, or -1 with
// nothing appended when it does not fit.
int tcpdiag_fill(skbuff *skb, sock *sk, int ext, u32 pid, u32 seq);
int tcpdiag_bc_audit(const u8 *code, int len);
// 1 when the audited filter program accepts the socket (or bucket), else 0.
int tcpdiag_bc_run(const u8 *code, int len, sock *sk);

// --- TCP over IPv4 (tcp_ipv4.cpp) --------------------------------------------------------------
int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len);
int tcp_v4_rcv(skbuff *skb);
int tcp_v4_do_rcv(sock *sk, skbuff *skb);
int tcp_v4_checksum_init(skbuff *skb);
void tcp_v4_send_check(sock *sk, u8 *th, int len, skbuff *skb);
void tcp_v4_send_reset(skbuff *skb);
void tcp_v4_send_ack(skbuff *skb, u32 seq, u32 ack, u32 window, u32 ts);
void tcp_v4_timewait_ack(tcp_tw_bucket *tw, skbuff *skb);
void tcp_v4_err(skbuff *skb, u32 info);
int tcp_v4_rebuild_header(sock *sk);
int tcp_v4_reselect_saddr(sock *sk);
int tcp_v4_remember_stamp(sock *sk);
int tcp_v4_tw_remember_stamp(tcp_tw_bucket *tw);
void tcp_v4_init(const family_ops *ops);
// The family operations every TCP sock of family 2 reaches through af_ops. The record itself
// is named, so that a new sock takes its address without a call.
extern const tcp_af_ops ipv4_specific;
inline const tcp_af_ops *tcp_v4_specific_ops()
{
	return &ipv4_specific;
}

// --- sending, receiving and poll (tcp_io.cpp) --------------------------------------------------
int tcp_sendmsg(sock *sk, msg_header *msg, int size);
long tcp_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
long do_tcp_sendpages(sock *sk, page **pages, int poffset, size_t psize, int flags);
int tcp_recvmsg(sock *sk, msg_header *msg, int len, int nonblock, int flags, int *addr_len);
int tcp_recv_urg(sock *sk, long timeo, msg_header *msg, int len, int flags, int *addr_len);
unsigned tcp_poll(file *f, socket *sock, poll_wait_table *wait);
void tcp_write_space(sock *sk);
int wait_for_tcp_connect(sock *sk, int flags, long *timeo_p);
int wait_for_tcp_memory(sock *sk, long *timeo_p);
int tcp_error(sock *sk, int flags, int err);
void cleanup_rbuf(sock *sk, int copied);
long tcp_data_wait(sock *sk, long timeo);
void tcp_prequeue_process(sock *sk);
// Sends what the send test allows from send_head, arming the zero-window probe when nothing is
// in flight to bring an ACK, then validates the congestion window (also TCP_NODELAY, TCP_CORK).
void tcp_push_pending_frames(sock *sk, tcp_sock *tp, unsigned mss, int nagle);

// --- close, listen, accept and options (tcp_close.cpp) -----------------------------------------
int tcp_listen_start(sock *sk);
void tcp_listen_stop(sock *sk);
int tcp_close_state(sock *sk);
void tcp_shutdown(sock *sk, int how);
void tcp_close(sock *sk, long timeout);
int tcp_disconnect(sock *sk, int flags);
sock *tcp_accept(sock *sk, int flags, int *err);
// The final destruction of a closed orphan.
void tcp_destroy_sock(sock *sk);
int tcp_ioctl(sock *sk, unsigned cmd, unsigned long arg);
int tcp_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, int optlen);
int tcp_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
int wait_for_connect(sock *sk, long timeo);

// --- ACK processing and RTT estimation (tcp_ack.cpp) -------------------------------------------
int tcp_ack(sock *sk, skbuff *skb, int flag);
void tcp_ack_saw_tstamp(tcp_sock *tp, int flag);
// Frees the acknowledged head of the write queue with RTT sampling; the ACK_* flags gathered.
int tcp_clean_rtx_queue(sock *sk);
void tcp_cwnd_application_limited(sock *sk);
void tcp_new_space(sock *sk);
void __tcp_data_snd_check(sock *sk, skbuff *skb);
// The options parser: the option fields of tp, or of a scratch record for a listener, a
// pending request or a bucket (tcp_ack_rules.h).
void tcp_parse_options(skbuff *skb, tcp_sock *tp, int estab);
struct tcp_opt_record;
void tcp_parse_options(skbuff *skb, tcp_opt_record *opts, int estab);

// --- SACK scoreboard, loss recovery and undo (tcp_recovery.cpp) --------------------------------
int tcp_sacktag_write_queue(sock *sk, skbuff *ack_skb, u32 prior_snd_una);
void tcp_fastretrans_alert(sock *sk, u32 prior_snd_una, int prior_packets, int flag);
void tcp_enter_loss(sock *sk, int how);
// The CWR state: an ECN echo or local congestion halves the window, never to be undone.
void tcp_enter_cwr(tcp_sock *tp);
void tcp_clear_retrans(tcp_sock *tp);

// --- data reception, out-of-order queue and urgent data (tcp_data.cpp) -------------------------
void tcp_data_queue(sock *sk, skbuff *skb);
int tcp_prune_queue(sock *sk);
void tcp_fin(skbuff *skb, sock *sk, const u8 *th);
void tcp_reset(sock *sk);
void tcp_check_urg(sock *sk, const u8 *th);
void tcp_send_dupack(sock *sk, skbuff *skb);
int __tcp_checksum_complete_user(sock *sk, skbuff *skb);
// Receive charging: the buffer's true size moves from forward_alloc to rmem_alloc, tcp_rfree
// gives it back.
void tcp_charge_recv(skbuff *skb, sock *sk);
// The slow paths' urgent step: a new urgent pointer noted, the urgent byte captured once it is
// in the segment (TCP header still in front).
void tcp_urg(sock *sk, skbuff *skb, const u8 *th);
// An ACK is scheduled: send it now or delay it. ofo_possible 0 leaves the out-of-order queue
// out of the decision (the fast path, where it is empty).
void tcp_ack_decision(sock *sk, int ofo_possible);

// --- the receive state machine (tcp_input.cpp) -------------------------------------------------
// Both: 0, or 1 when the caller is to answer with a reset.
int tcp_rcv_established(sock *sk, skbuff *skb, const u8 *th, unsigned len);
int tcp_rcv_state_process(sock *sk, skbuff *skb, const u8 *th, unsigned len);
// 1 when a segment that fails PAWS is only a reordered duplicate ACK (header at skb->h).
int tcp_disordered_ack(tcp_sock *tp, skbuff *skb);
// Header prediction on from the current window; on only when the out-of-order queue is empty,
// the window open, receive memory below rcvbuf and no urgent data pending.
void tcp_prediction_on(tcp_sock *tp);
void tcp_prediction_check(sock *sk, tcp_sock *tp);

// --- timers (tcp_timer.cpp) --------------------------------------------------------------------
void tcp_write_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_keepalive_timer(unsigned long data);
void tcp_clear_xmit_timers(sock *sk);
void tcp_reset_keepalive_timer(sock *sk, unsigned long len);
void tcp_delete_keepalive_timer(sock *sk);
void tcp_set_keepalive(sock *sk, int val);
int tcp_write_timeout(sock *sk);
int tcp_out_of_resources(sock *sk, int do_reset);
int tcp_orphan_retries(sock *sk, int alive);
void tcp_write_err(sock *sk);

// --- buffer and window tuning, delayed-ACK timing, route metrics (tcp_tune.cpp) ----------------
void tcp_init_buffer_space(sock *sk);
void tcp_fixup_sndbuf(sock *sk);
void tcp_fixup_rcvbuf(sock *sk);
void tcp_event_data_recv(sock *sk, tcp_sock *tp, skbuff *skb);
void tcp_clamp_window(sock *sk, tcp_sock *tp);
void tcp_incr_quickack(tcp_sock *tp);
void tcp_enter_quickack_mode(tcp_sock *tp);
void tcp_init_metrics(sock *sk);
void tcp_update_metrics(sock *sk);
u32 tcp_init_cwnd(tcp_sock *tp);

// The three timers point at their handlers with the sock as argument; nothing pending.
inline void tcp_init_xmit_timers(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	init_timer(&tp->write_timer);
	tp->write_timer.function = tcp_write_timer;
	tp->write_timer.data = (unsigned long)sk;
	tp->pending_timer = 0;
	init_timer(&tp->delack_timer);
	tp->delack_timer.function = tcp_delack_timer;
	tp->delack_timer.data = (unsigned long)sk;
	tp->ack_pending = 0;
	init_timer(&sk->timer);
	sk->timer.function = tcp_keepalive_timer;
	sk->timer.data = (unsigned long)sk;
}
