// The child sock of a completed handshake: a copy of the listener with the connection's own
// state taken from the open request and the handshake's ACK.
#include "tcp_ack_rules.h"
#include "tcp_internal.h"
#include "tcp_rules.h"

#include <tavro/net/inet_sock_parts.h>
#include <tavro/net/snmp.h>

#include <tavro/mmzone.h>
#include <tavro/string.h>
#include <tavro/time.h>

namespace {
// The whole words of a sock that the child's set-up below stores whatever the listener held
// (stores that depend on no copied value), and the two areas an IPv4 sock never reads; in
// record order. The copy skips them: what it would bring over is overwritten before anything
// reads it, and nothing else can reach the new sock before it is returned.
struct sock_span {
	size_t from, to;
};
#define SK_SPAN(first, last) {offsetof(sock, first), offsetof(sock, last) + sizeof(sock::last)}
#define TP_SPAN(first, last)                                                                       \
	{offsetof(sock, tcp_sock) + offsetof(tcp_sock, first),                                     \
	 offsetof(sock, tcp_sock) + offsetof(tcp_sock, last) + sizeof(tcp_sock::last)}
constexpr sock_span child_set[] = {
	SK_SPAN(pprev, pprev),
	SK_SPAN(refcount, lock),
	SK_SPAN(sleep, sleep),
	SK_SPAN(rmem_alloc, forward_alloc),
	SK_SPAN(prev, prev),
	SK_SPAN(owner, owner),
	SK_SPAN(backlog, error_queue),
	TP_SPAN(header_len, snd_small_end),
	TP_SPAN(prequeue, reader_task),
	TP_SPAN(reader_len, max_snd_wnd),
	TP_SPAN(srtt, rtt_mdev),
	TP_SPAN(rto, snd_cwnd),
	TP_SPAN(write_timer.list, write_timer.list),
	TP_SPAN(write_timer.data, delack_timer.list),
	TP_SPAN(delack_timer.data, ofo_queue),
	TP_SPAN(send_head, send_head),
	TP_SPAN(rcv_wnd, saw_ts),
	TP_SPAN(ts_recent_stamp, ts_recent_stamp),
	TP_SPAN(window_clamp, rcv_ssthresh),
	TP_SPAN(sacked_out, fackets_out),
	TP_SPAN(lopt, accept_queue_tail),
	{inet_sock_parts::head_end, inet_sock_parts::mid_start},
	SK_SPAN(err, err),
	SK_SPAN(priority, priority),
	{inet_sock_parts::mid_end, inet_sock_parts::tail_start},
	SK_SPAN(timer.list, timer.list),
	SK_SPAN(timer.data, timer.function),
	SK_SPAN(socket, socket),
	SK_SPAN(write_space, write_space),
};
#undef SK_SPAN
#undef TP_SPAN
constexpr size_t child_set_count = sizeof child_set / sizeof child_set[0];

constexpr bool child_set_ordered()
{
	for (size_t i = 0; i < child_set_count; i++) {
		if (child_set[i].from % 4 || child_set[i].to % 4 || child_set[i].from >= child_set[i].to)
			return false;
		if (i && child_set[i].from < child_set[i - 1].to)
			return false;
	}
	return child_set[child_set_count - 1].to <= sizeof(sock);
}
static_assert(child_set_ordered(), "whole words, in record order, inside the record");

// Bytes [from, to) of whole words, as straight loads and stores in blocks of four words.
template <size_t From, size_t To> inline void copy_words(u8 *t, const u8 *f)
{
	if constexpr (To - From >= 16) {
		__builtin_memcpy(__builtin_assume_aligned(t + From, 4),
				 __builtin_assume_aligned(f + From, 4), 16);
		copy_words<From + 16, To>(t, f);
	} else if constexpr (To > From) {
		__builtin_memcpy(__builtin_assume_aligned(t + From, 4),
				 __builtin_assume_aligned(f + From, 4), To - From);
	}
}

// The stretch before skipped span I, then the rest from its end.
template <size_t I> inline void copy_unset(u8 *t, const u8 *f)
{
	constexpr size_t from = I ? child_set[I - 1].to : 0;
	if constexpr (I < child_set_count) {
		copy_words<from, child_set[I].from>(t, f);
		copy_unset<I + 1>(t, f);
	} else {
		copy_words<from, sizeof(sock)>(t, f);
	}
}
} // namespace

sock *tcp_create_openreq_child(sock *sk, open_request *req, skbuff *skb)
{
	sock *newsk = sk_alloc(AF_INET, gfp_atomic, 0);
	if (!newsk)
		return nullptr;
	// Every field of the listener but those set below; inline, without a call.
	copy_unset<0>(reinterpret_cast<u8 *>(newsk), reinterpret_cast<const u8 *>(sk));

	// The generic part: nothing of the listener's queues, charges or links.
	newsk->state = TCP_SYN_RECV;
	newsk->pprev = nullptr;
	newsk->prev = nullptr;
	newsk->dport = req->rmt_port;
	newsk->lock.users = 0;
	newsk->lock.wait.init();
	newsk->rmem_alloc = newsk->wmem_alloc = newsk->optmem_alloc = 0;
	newsk->wmem_queued = newsk->forward_alloc = 0;
	skb_queue_head_init(&newsk->receive_queue);
	skb_queue_head_init(&newsk->write_queue);
	skb_queue_head_init(&newsk->error_queue);
	newsk->done = 0;
	newsk->user_locks = sk->user_locks & ~SOCK_BINDPORT_LOCK;
	newsk->owner = 0;
	newsk->backlog.head = newsk->backlog.tail = nullptr;
	newsk->write_space = tcp_write_space;

	tcp_sock *newtp = tcp_sk(newsk);
	newtp->prediction_word = 0;
	newtp->rcv_nxt = req->rcv_isn + 1;
	newtp->snd_nxt = newtp->snd_una = newtp->snd_small_end = req->snt_isn + 1;
	skb_queue_head_init(&newtp->prequeue);
	newtp->prequeue_memory = 0;
	newtp->reader_task = nullptr;
	newtp->reader_len = 0;
	newtp->snd_wl1 = req->rcv_isn;
	newtp->rto_count = newtp->backoff = 0;
	newtp->srtt = 0;
	newtp->rtt_mdev = TCP_TIMEOUT_INIT;
	newtp->rto = TCP_TIMEOUT_INIT;
	newtp->packets_out = newtp->left_out = newtp->retrans_out = 0;
	newtp->sacked_out = newtp->fackets_out = 0;
	newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	newtp->snd_cwnd = TCP_INIT_CWND;
	newtp->cwnd_cnt = 0;
	newtp->ca_state = CA_OPEN;
	tcp_init_xmit_timers(newsk);
	skb_queue_head_init(&newtp->ofo_queue);
	newtp->send_head = nullptr;
	newtp->rcv_wup = newtp->copied_seq = req->rcv_isn + 1;
	newtp->write_seq = newtp->pushed_seq = req->snt_isn + 1;
	newtp->saw_ts = 0;
	newtp->dsack_pending = newtp->sacks_to_send = 0;
	newtp->probes_out = newtp->sack_count = 0;
	newtp->urg_data = 0;
	newtp->lopt = nullptr;
	newtp->accept_queue = newtp->accept_queue_tail = nullptr;

	// The passive open: LISTEN gave a connection in SYN-RECEIVED.
	TCP_INC_STATS_BH(TcpPassiveOpens);

	newsk->err = 0;
	newsk->priority = 0;
	newsk->refcount = 2;
	{
		irq_leaf_guard g;
		tcp_sockets_allocated++;
	}
	if (newsk->keepalive)
		tcp_reset_keepalive_timer(newsk, newtp->keepalive_time ? newtp->keepalive_time
								       : (unsigned long)sysctl_tcp_keepalive_time);
	newsk->socket = nullptr;
	newsk->sleep = nullptr;

	// What the handshake agreed.
	newtp->ts_ok = req->ts_ok;
	newtp->sack_ok = req->sack_ok;
	if (newtp->sack_ok && sysctl_tcp_fack)
		newtp->sack_ok |= TCP_FACK_OK;
	newtp->window_clamp = req->window_clamp;
	newtp->rcv_ssthresh = newtp->rcv_wnd = req->rcv_wnd;
	newtp->ws_ok = req->ws_ok;
	if (newtp->ws_ok) {
		newtp->snd_wscale = req->snd_wscale;
		newtp->rcv_wscale = req->rcv_wscale;
	} else {
		newtp->snd_wscale = newtp->rcv_wscale = 0;
		if (newtp->window_clamp > 65535)
			newtp->window_clamp = 65535;
	}
	const u8 *th = skb->h;
	u16 window = (u16)(th[14] << 8 | th[15]);
	newtp->snd_wnd = (u32)window << newtp->snd_wscale;
	newtp->max_snd_wnd = newtp->snd_wnd;
	if (newtp->ts_ok) {
		newtp->ts_recent = req->ts_recent;
		newtp->ts_recent_stamp = (s32)xtime.tv_sec;
		newtp->header_len = 32;
	} else {
		newtp->ts_recent_stamp = 0;
		newtp->header_len = 20;
	}
	if (skb->len >= (unsigned)(TCP_MSS_DEFAULT + newtp->header_len))
		newtp->ack_last_seg_size = (u16)(skb->len - newtp->header_len);
	newtp->mss_clamp = req->mss;
	newtp->ecn_flags = req->ecn_ok ? TCP_ECN_OK : 0;
	return newsk;
}

// --- segments for a pending request ---------------------------------------------------------

sock *tcp_check_req(sock *sk, skbuff *skb, open_request *req, open_request **prev)
{
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	const u8 *th = skb->h;
	u8 flags = th[13] & (TCPCB_FLAG_RST | TCPCB_FLAG_SYN | TCPCB_FLAG_ACK);
	const s32 now_sec = (s32)xtime.tv_sec;
	bool paws_reject = false;
	tcp_opt_record tmp = {};

	if ((th[12] >> 4) > 5) {
		tcp_parse_options(skb, &tmp, 0);
		if (tmp.saw_ts)
			// The request's timestamp is as old as its SYN-ACK.
			paws_reject = tcp_paws_reject(tmp.rcv_tsval, req->ts_recent,
						      now_sec, now_sec - (3 << req->retrans),
						      flags & TCPCB_FLAG_RST);
	}

	// A retransmitted SYN: answer it again.
	if (cb->seq == req->rcv_isn && flags == TCPCB_FLAG_SYN && !paws_reject) {
		req->ops->send_synack(sk, req, nullptr);
		return nullptr;
	}

	if (paws_reject || !tcp_in_window(cb->seq, cb->end_seq, req->rcv_isn + 1,
					  req->rcv_isn + 1 + req->rcv_wnd)) {
		if (!(flags & TCPCB_FLAG_RST))
			req->ops->send_ack(skb, req);
		if (paws_reject)
			NET_INC_STATS_BH(PAWSEstabRejected);
		return nullptr;
	}

	if (tmp.saw_ts && !after(cb->seq, req->rcv_isn + 1))
		req->ts_recent = tmp.rcv_tsval;
	if (cb->seq == req->rcv_isn)
		flags &= ~TCPCB_FLAG_SYN;
	if (flags & (TCPCB_FLAG_RST | TCPCB_FLAG_SYN))
		goto embryonic_reset;
	if (!(flags & TCPCB_FLAG_ACK))
		return nullptr;
	if (cb->ack_seq != req->snt_isn + 1)
		return sk; // its receive processing answers with a reset

	// Deferred accept waits for the first data.
	if (tcp_sk(sk)->defer_accept && cb->end_seq == req->rcv_isn + 1) {
		req->acked = 1;
		return nullptr;
	}

	{
		sock *child = tcp_sk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr);
		if (child) {
			tcp_synq_unlink(sk, req, prev);
			tcp_acceptq_queue(sk, req, child);
			return child;
		}
		if (!sysctl_tcp_abort_on_overflow) {
			req->acked = 1;
			return nullptr;
		}
	}

embryonic_reset:
	NET_INC_STATS_BH(EmbryonicRsts);
	if (!(flags & TCPCB_FLAG_RST))
		req->ops->send_reset(skb);
	tcp_synq_drop(sk, req, prev);
	return nullptr;
}

int tcp_child_process(sock *parent, sock *child, skbuff *skb)
{
	int ret = 0;
	int state = child->state;

	if (!child->lock.users) {
		ret = tcp_rcv_state_process(child, skb, skb->h, skb->len);
		// The handshake completed: wake accept.
		if (state == TCP_SYN_RECV && child->state != state)
			parent->data_ready(parent, 0);
	} else {
		sock_add_backlog(child, skb);
	}
	sock_put(child);
	return ret;
}
