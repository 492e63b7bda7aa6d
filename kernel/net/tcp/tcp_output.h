// The small steps the output engine (tcp_output.cpp), the retransmission and control segments
// (tcp_retrans.cpp), the send calls and the ACK processing share: the timers' re-arm and delete,
// the send test and the queue loop, advancing send_head after a send, the current MSS, freeing
// a write-queue buffer, the sequence number of a segment without data and the congestion-window
// check.
#pragma once

#include "tcp_internal.h"
#include "tcp_output_rules.h"

#include <asm/irq_leaf.h>
#include <tavro/mmzone.h>
#include <tavro/net/dst.h>
#include <tavro/timer.h>

// sock_get in a masked stretch that changes the count only: it writes back the Status it read.
inline void tcp_sock_hold(sock *sk)
{
	irq_leaf_guard g;
	sk->refcount++;
}

// Re-arms t for expires; a timer that was not pending takes the reference its handler drops.
// A timer already pending for that very tick is left linked as it is: each send and each
// data segment re-arms with now + the same interval, mostly within one tick of the last.
inline void tcp_rearm_timer(sock *sk, timer *t, unsigned long expires)
{
	if (timer_pending(t) && t->expires == expires)
		return;
	if (!mod_timer(t, expires))
		tcp_sock_hold(sk);
}

// tcp_arm_retrans_timer's re-arm: the write timer not pending for `when` (the xmit fields are
// set already). Out of line for the callers' frames.
void tcp_rearm_retrans_timer(sock *sk, u32 when);

// tcp_arm_xmit_timer(TIMER_RETRANS, rto) for the sends and ACKs of data: inline when the write
// timer is already pending for that tick, the common case; otherwise the re-arm's own call, not
// tcp_arm_xmit_timer's switch over the timer kinds.
__attribute__((always_inline)) inline void tcp_arm_retrans_timer(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 when = (u32)jiffies + tp->rto;
	tp->pending_timer = TIMER_RETRANS;
	tp->xmit_when = when;
	if (tp->rto <= TCP_RTO_MAX && timer_pending(&tp->write_timer) &&
	    tp->write_timer.expires == when)
		return;
	tcp_rearm_retrans_timer(sk, when);
}

inline bool tcp_skb_is_last(sock *sk, const skbuff *skb)
{
	return skb->next == skb_queue_anchor(&sk->write_queue);
}

// skb (send_head) left: send_head moves on, snd_nxt follows it, and the first segment in
// flight arms the retransmit timer.
__attribute__((always_inline)) inline void tcp_advance_send_head(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->send_head = tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	if (tp->packets_out++ == 0)
		tcp_arm_retrans_timer(sk);
}

// The body of tcp_snd_test, inlined in the queue loop.
__attribute__((always_inline)) inline int tcp_snd_test_now(tcp_sock *tp, skbuff *skb,
							   unsigned cur_mss, int nagle)
{
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	bool fin = tcb->tcp_flags & TCPCB_FLAG_FIN;
	tcp_nagle_seg s{skb->len, fin};
	tcp_nagle_state t{tp->urg_mode != 0, tp->packets_out, tp->snd_small_end, tp->snd_una,
			  tp->snd_nxt};
	if (!tcp_nagle_passes(s, t, cur_mss, nagle))
		return 0;
	// A FIN may exceed the congestion window, never the peer's.
	if (tcp_packets_in_flight(tp) >= tp->snd_cwnd && !fin)
		return 0;
	return !after(tcb->end_seq, tp->snd_una + tp->snd_wnd);
}

// The queue loop of tcp_write_xmit, tcp_write_xmit_queue and the push at the end of a send
// call, inlined in each: a call of its own costs every data segment a second frame.
__attribute__((always_inline)) inline int tcp_write_xmit_loop(sock *sk, unsigned mss, int nagle)
{
	tcp_sock *tp = tcp_sk(sk);
	int sent = 0;
	while (skbuff *skb = tp->send_head) {
		if (!tcp_snd_test_now(tp, skb, mss, tcp_skb_is_last(sk, skb) ? nagle : 1))
			break;
		if (skb->len > mss && tcp_fragment(sk, skb, mss))
			break;
		TCP_SKB_CB(skb)->when = (u32)jiffies;
		if (tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic)))
			break;
		tcp_advance_send_head(sk, skb);
		if (skb->len < mss)
			tp->snd_small_end = TCP_SKB_CB(skb)->end_seq;
		sent++;
	}
	if (sent)
		return -1;
	return !tp->packets_out && tp->send_head;
}

// Deletes t if it is pending, dropping the reference it held. A timer seen idle is left alone:
// whatever arms it after the look is ordered after the delete, as after del_timer itself.
inline void tcp_delete_timer(sock *sk, timer *t)
{
	if (timer_pending(t) && del_timer(t))
		sock_put(sk);
}

// tcp_current_mss, inline for the send paths.
inline unsigned tcp_current_mss_now(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	unsigned mss = tp->cur_mss;
	if (dst *d = sk->dst_cache; d && d->pmtu != tp->last_pmtu)
		mss = (unsigned)tcp_sync_mss(sk, d->pmtu);
	if (tp->sacks_to_send)
		mss -= TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK * tp->sacks_to_send;
	return mss;
}

// tcp_write_xmit's loop for a sock not in TCP_CLOSE, with mss the current MSS: -1 when something
// was sent (the caller then validates the congestion window), else tcp_write_xmit's result.
// tcp_write_xmit_loop is its inline form.
int tcp_write_xmit_queue(sock *sk, unsigned mss, int nagle);

// mss is what tcp_current_mss would return now, without resynchronising the MSS.
inline bool tcp_mss_is_current(sock *sk, unsigned mss)
{
	tcp_sock *tp = tcp_sk(sk);
	dst *d = sk->dst_cache;
	if (d && d->pmtu != tp->last_pmtu)
		return false;
	unsigned cur = tp->cur_mss;
	if (tp->sacks_to_send)
		cur -= TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK * tp->sacks_to_send;
	return cur == mss;
}

// A buffer leaving the write queue: its charge goes back to forward_alloc.
inline void tcp_free_skb(sock *sk, skbuff *skb)
{
	tcp_sk(sk)->write_queue_shrunk = 1;
	sk->wmem_queued -= (s32)skb->truesize;
	sk->forward_alloc += (s32)skb->truesize;
	kfree_skb(skb);
}

inline u32 tcp_acceptable_seq(tcp_sock *tp)
{
	return tcp_acceptable_seq_for(tp->snd_una, tp->snd_wnd, tp->snd_nxt);
}

// After a push: a window in full use restarts the measure of its use; a window left partly
// unused for an rto is shrunk towards what was used.
inline void tcp_cwnd_validate(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->packets_out >= tp->snd_cwnd) {
		tp->cwnd_used = 0;
		tp->cwnd_stamp = (u32)jiffies;
	} else {
		if (tp->packets_out > tp->cwnd_used)
			tp->cwnd_used = tp->packets_out;
		if ((s32)((u32)jiffies - tp->cwnd_stamp) >= (s32)tp->rto)
			tcp_cwnd_application_limited(sk);
	}
}

// tcp_cwnd_validate twice, as a push that sent something runs it (once for the send, once
// for the push), read at one instant: the second is a no-op unless the first shrank the
// window for its use, so only then is it run. Inline in every push that sends.
__attribute__((always_inline)) inline void tcp_cwnd_validate_twice(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 now = (u32)jiffies;
	if (tp->packets_out >= tp->snd_cwnd) {
		tp->cwnd_used = 0;
		tp->cwnd_stamp = now;
		return;
	}
	if (tp->packets_out > tp->cwnd_used)
		tp->cwnd_used = tp->packets_out;
	if ((s32)(now - tp->cwnd_stamp) >= (s32)tp->rto) {
		tcp_cwnd_application_limited(sk);
		tcp_cwnd_validate(sk);
	}
}

// A control segment of no data: 160 bytes of head room, the flags and sequence number given.
inline void tcp_init_nodata_skb(skbuff *skb, u8 flags, u32 seq, u8 sacked)
{
	skb_reserve(skb, MAX_TCP_HEADER);
	skb->csum = 0;
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	tcb->tcp_flags = flags;
	tcb->sacked = sacked;
	tcb->seq = tcb->end_seq = seq;
	tcb->when = (u32)jiffies;
}
