// The receiver's bookkeeping of the TCP input engine: buffer sizes and window bounds when a
// connection is established, the per-segment ACK scheduling with the peer's MSS estimate and
// the adaptive delayed-ACK timeout, window growth and clamping, quick-ACK mode, and the route
// metrics that carry RTT and window knowledge from one connection to the next.
#include "tcp_internal.h"
#include "tcp_recv_fast.h"
#include "tcp_tune_rules.h"

#include <tavro/net/dst.h>
#include <tavro/net/neighbour.h>

static_assert(TCP_TUNE_ATO_MIN == TCP_ATO_MIN);

// Metric lock bits of a destination.
#define TCP_METRIC_LOCK_RTT 0x10
#define TCP_METRIC_LOCK_RTTVAR 0x20
#define TCP_METRIC_LOCK_SSTHRESH 0x40
#define TCP_METRIC_LOCK_CWND 0x80
#define TCP_METRIC_LOCK_REORDERING 0x200

static int tcp_full_space(const sock *sk)
{
	return tcp_window_share(sk->rcvbuf, sysctl_tcp_adv_win_scale);
}
static int tcp_free_space(const sock *sk)
{
	return tcp_window_share(sk->rcvbuf - sk->rmem_alloc, sysctl_tcp_adv_win_scale);
}

// --- buffers and window bounds of a new connection -------------------------------------------

// Inline in tcp_init_buffer_space, so that a new connection's set-up calls nothing there.
[[gnu::always_inline]] static inline void fixup_rcvbuf(sock *sk)
{
	sk->rcvbuf = tcp_fixup_rcvbuf_rule(sk->rcvbuf, tcp_sk(sk)->adv_mss, sysctl_tcp_rmem[2],
					   sysctl_tcp_adv_win_scale);
}

void tcp_fixup_rcvbuf(sock *sk)
{
	fixup_rcvbuf(sk);
}

void tcp_fixup_sndbuf(sock *sk)
{
	sk->sndbuf = tcp_fixup_sndbuf_rule(sk->sndbuf, tcp_sk(sk)->mss_clamp, sysctl_tcp_wmem[2]);
}

void tcp_init_buffer_space(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!(sk->user_locks & SOCK_RCVBUF_LOCK))
		fixup_rcvbuf(sk);
	if (!(sk->user_locks & SOCK_SNDBUF_LOCK))
		tcp_fixup_sndbuf(sk);

	tp->window_clamp =
		tcp_window_clamp_rule(tp->window_clamp, tcp_full_space(sk), tp->adv_mss, sysctl_tcp_app_win);
	if (tp->rcv_ssthresh > tp->window_clamp)
		tp->rcv_ssthresh = tp->window_clamp;
	tp->cwnd_stamp = (u32)jiffies;
}

// --- quick-ACK mode ----------------------------------------------------------------------------

void tcp_incr_quickack(tcp_sock *tp)
{
	tp->ack_quick = tcp_quickack_rule(tp->rcv_wnd, tp->ack_rcv_mss, tp->ack_quick);
}

void tcp_enter_quickack_mode(tcp_sock *tp)
{
	tcp_incr_quickack(tp);
	tp->ack_pingpong = 0;
	tp->ack_ato = TCP_ATO_MIN;
}

// --- one data segment received -----------------------------------------------------------------

// The rarer steps of a data event, in their order: giving back memory after a long silence,
// the ECN mark, and window growth (payloads of at least TCP_TUNE_GROW_MIN_LEN bytes). Out of
// line, so that a short segment's event saves no registers.
__attribute__((noinline)) void tcp_event_data_recv_rest(sock *sk, tcp_sock *tp, skbuff *skb,
							bool reclaim)
{
	if (reclaim)
		tcp_mem_reclaim(sk);

	if (tp->ecn_flags & TCP_ECN_OK) {
		u8 ecn = TCP_SKB_CB(skb)->tcp_flags & 3;
		if (ecn == 3)
			tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
		else if (!(ecn & 2))
			tcp_enter_quickack_mode(tp);
	}

	if (skb->len < TCP_TUNE_GROW_MIN_LEN)
		return;
	tcp_grow_in g{};
	g.rcv_ssthresh = tp->rcv_ssthresh;
	g.window_clamp = tp->window_clamp;
	g.free_space = tcp_free_space(sk);
	g.pressure = tcp_memory_pressure != 0;
	g.truesize = (int)skb->truesize;
	g.len = skb->len;
	g.full_space = tcp_full_space(sk);
	g.adv_mss = tp->adv_mss;
	g.rcv_mss = tp->ack_rcv_mss;
	g.adv_win_scale = sysctl_tcp_adv_win_scale;
	tcp_grow_out out = tcp_grow_window_rule(g);
	tp->rcv_ssthresh = out.rcv_ssthresh;
	if (out.quick)
		tp->ack_quick |= 1;
}

void tcp_event_data_recv(sock *sk, tcp_sock *tp, skbuff *skb)
{
	tcp_event_data_recv_inline(sk, tp, skb);
}

// --- after the receive side overflowed ---------------------------------------------------------

void tcp_clamp_window(sock *sk, tcp_sock *tp)
{
	tcp_clamp_in in{};
	in.app = tp->rcv_nxt - tp->copied_seq;
	for (skbuff *skb = tp->ofo_queue.next; skb != skb_queue_anchor(&tp->ofo_queue); skb = skb->next)
		in.ofo += skb->len;
	in.rmem_alloc = sk->rmem_alloc;
	in.rcvbuf = sk->rcvbuf;
	in.rmem_max = sysctl_tcp_rmem[2];
	in.rcvbuf_locked = (sk->user_locks & SOCK_RCVBUF_LOCK) != 0;
	in.pressure = tcp_memory_pressure != 0;
	in.mem_allocated = tcp_memory_allocated;
	in.mem_low = sysctl_tcp_mem[0];
	in.rcv_mss = tp->ack_rcv_mss;
	in.adv_mss = tp->adv_mss;
	in.window_clamp = tp->window_clamp;
	in.rcv_ssthresh = tp->rcv_ssthresh;

	tp->ack_quick = 0;
	tcp_clamp_out out = tcp_clamp_window_rule(in);
	sk->rcvbuf = out.rcvbuf;
	tp->window_clamp = out.window_clamp;
	tp->rcv_ssthresh = out.rcv_ssthresh;
}

// --- route metrics -----------------------------------------------------------------------------

// The path works: its neighbour need not be probed again soon.
static void tcp_dst_confirm(dst *d)
{
	if (d->neighbour)
		d->neighbour->confirmed = (u32)jiffies;
}

u32 tcp_init_cwnd(tcp_sock *tp)
{
	return tcp_init_cwnd_rule(tp->cur_mss, tp->srtt, tp->snd_ssthresh, tp->cwnd_clamp);
}

void tcp_update_metrics(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	dst *d = sk->dst_cache;
	if (!d)
		return;
	tcp_dst_confirm(d);
	if (!(d->flags & DST_HOST))
		return;
	u32 locks = d->metric_locks;

	if (tp->backoff || !tp->srtt) {
		// No trustworthy RTT: forget the remembered one.
		if (!(locks & TCP_METRIC_LOCK_RTT))
			d->rtt = 0;
		return;
	}

	s32 m = (s32)(d->rtt - tp->srtt);
	if (!(locks & TCP_METRIC_LOCK_RTT)) {
		if (m <= 0)
			d->rtt = tp->srtt;
		else
			d->rtt -= (u32)(m >> 3);
	}
	if (!(locks & TCP_METRIC_LOCK_RTTVAR)) {
		u32 dev = (u32)(m < 0 ? -m : m) / 2;
		if (dev < tp->rtt_mdev)
			dev = tp->rtt_mdev;
		if (dev >= d->rttvar)
			d->rttvar = dev;
		else
			d->rttvar -= (d->rttvar - dev) / 4;
	}

	if (tp->snd_ssthresh >= 0xffff) {
		// Slow start never ended: the window reached is a lower bound.
		if (d->ssthresh && !(locks & TCP_METRIC_LOCK_SSTHRESH) && tp->snd_cwnd / 2 > d->ssthresh)
			d->ssthresh = tp->snd_cwnd / 2;
		if (!(locks & TCP_METRIC_LOCK_CWND) && tp->snd_cwnd > d->cwnd)
			d->cwnd = tp->snd_cwnd;
	} else if (tp->snd_cwnd > tp->snd_ssthresh && tp->ca_state == CA_OPEN) {
		// Congestion avoidance: cwnd is reliable.
		if (!(locks & TCP_METRIC_LOCK_SSTHRESH))
			d->ssthresh = tp->snd_cwnd / 2 > tp->snd_ssthresh ? tp->snd_cwnd / 2 : tp->snd_ssthresh;
		if (!(locks & TCP_METRIC_LOCK_CWND))
			d->cwnd = (d->cwnd + tp->snd_cwnd) / 2;
	} else {
		if (!(locks & TCP_METRIC_LOCK_CWND))
			d->cwnd = (d->cwnd + tp->snd_ssthresh) / 2;
		if (d->ssthresh && !(locks & TCP_METRIC_LOCK_SSTHRESH) && d->ssthresh < tp->snd_ssthresh)
			d->ssthresh = tp->snd_ssthresh;
	}

	if (!(locks & TCP_METRIC_LOCK_REORDERING) && d->reordering < tp->reordering &&
	    tp->reordering != sysctl_tcp_reordering)
		d->reordering = tp->reordering;
}

void tcp_init_metrics(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	dst *d = sk->dst_cache;

	if (d) {
		tcp_dst_confirm(d);
		if (d->metric_locks & TCP_METRIC_LOCK_CWND)
			tp->cwnd_clamp = (u16)d->cwnd;
		if (d->ssthresh) {
			tp->snd_ssthresh = d->ssthresh;
			if (tp->snd_ssthresh > tp->cwnd_clamp)
				tp->snd_ssthresh = tp->cwnd_clamp;
		}
		if (d->reordering && tp->reordering != d->reordering) {
			tp->sack_ok &= (u8)~TCP_FACK_OK;
			tp->reordering = (u8)d->reordering;
		}

		// A remembered RTT is used only when it is at least as slow as what the handshake
		// measured, or, with no sample, not faster than the initial RTO.
		if (d->rtt && (tp->srtt || d->rtt >= (u32)TCP_TIMEOUT_INIT * 8)) {
			if (d->rtt > tp->srtt)
				tp->srtt = d->rtt;
			if (d->rttvar > tp->rtt_mdev) {
				tp->rtt_mdev = d->rttvar;
				tp->rtt_mdev_max = tp->rttvar =
					tp->rtt_mdev > TCP_RTO_MIN ? tp->rtt_mdev : TCP_RTO_MIN;
			}
			u32 rto = tp->srtt / 8 + tp->rttvar;
			tp->rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
			if (tp->rto >= TCP_TIMEOUT_INIT || tp->saw_ts) {
				tp->snd_cwnd = tcp_init_cwnd(tp);
				tp->cwnd_stamp = (u32)jiffies;
				return;
			}
		}
	}

	// Without timestamps a handshake sample may be a retransmission's: start afresh.
	if (!tp->saw_ts && tp->srtt) {
		tp->srtt = 0;
		tp->rtt_mdev = tp->rtt_mdev_max = tp->rttvar = TCP_TIMEOUT_INIT;
		tp->rto = TCP_TIMEOUT_INIT;
	}
}
