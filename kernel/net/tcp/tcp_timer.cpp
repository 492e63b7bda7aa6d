// The three timers of a TCP sock: retransmission and zero-window probing on write_timer, the
// delayed ACK on delack_timer, and the sock's own timer as keepalive, FIN-WAIT-2 and (on a
// listener) SYN-ACK timer. Every pending timer holds one sock reference, which its handler drops.
#include "tcp_internal.h"
#include "tcp_output.h"
#include "tcp_rules.h"
#include "tcp_timer_rules.h"

#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/dst.h>
#include <tavro/net/net.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>

static_assert(TCP_TIMER_RTO_MAX == TCP_RTO_MAX && TCP_TIMER_RTO_INIT == TCP_TIMEOUT_INIT);
static_assert(TCP_DELACK_BUSY_RETRY == TCP_DELACK_MIN);
static_assert(TCP_SYNACK_BUDGET == 2 * (TCP_SYNQ_HSIZE / (TCP_TIMEOUT_INIT / TCP_SYNACK_PERIOD)));

// --- timer references ------------------------------------------------------------------------

// The references the deleted timers held are dropped together in one masked stretch: a sock
// closing with several timers pending pays for one.
void tcp_clear_xmit_timers(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	int held = 0;
	tp->pending_timer = 0;
	if (timer_pending(&tp->write_timer) && del_timer(&tp->write_timer))
		held++;
	tp->ack_pending = 0;
	tp->ack_blocked = 0;
	if (timer_pending(&tp->delack_timer) && del_timer(&tp->delack_timer))
		held++;
	if (timer_pending(&sk->timer) && del_timer(&sk->timer))
		held++;
	if (!held)
		return;
	bool last;
	{
		irq_leaf_guard g;
		sk->refcount -= held;
		last = sk->refcount == 0;
	}
	if (last)
		sk_free(sk);
}

void tcp_reset_keepalive_timer(sock *sk, unsigned long len)
{
	tcp_rearm_timer(sk, &sk->timer, jiffies + len);
}

void tcp_delete_keepalive_timer(sock *sk)
{
	tcp_delete_timer(sk, &sk->timer);
}

static u32 keepalive_time_when(const tcp_sock *tp)
{
	return tp->keepalive_time ? tp->keepalive_time : (u32)sysctl_tcp_keepalive_time;
}
static u32 keepalive_intvl_when(const tcp_sock *tp)
{
	return tp->keepalive_intvl ? tp->keepalive_intvl : (u32)sysctl_tcp_keepalive_intvl;
}

void tcp_set_keepalive(sock *sk, int val)
{
	if ((1 << sk->state) & (TCPF_CLOSE | TCPF_LISTEN))
		return;
	if (val && !sk->keepalive)
		tcp_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
	else if (!val)
		tcp_delete_keepalive_timer(sk);
}

// --- the route ------------------------------------------------------------------------------

// The route is told that this path seems broken; it may replace or drop the cached entry.
static void tcp_dst_negative_advice(sock *sk)
{
	dst *d = sk->dst_cache;
	if (d && d->ops && d->ops->negative_advice)
		sk->dst_cache = d->ops->negative_advice(d);
}

// The cached route is dropped: the next send looks the path up again.
static void tcp_dst_reset(sock *sk)
{
	if (dst *old = sk->dst_cache) {
		sk->dst_cache = nullptr;
		dst_release(old);
	}
}

// --- giving up ------------------------------------------------------------------------------

void tcp_write_err(sock *sk)
{
	{
		irq_guard g;
		sk->err = sk->err_soft ? sk->err_soft : ETIMEDOUT;
	}
	sk->error_report(sk);
	tcp_finish(sk);
	NET_INC_STATS_BH(TCPAbortOnTimeout);
}

int tcp_out_of_resources(sock *sk, int do_reset)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 since_send = (u32)(jiffies - tp->last_send_time);
	int orphans = tcp_orphan_load(tcp_orphan_count, since_send, do_reset, sk->err_soft != 0);

	if (orphans >= sysctl_tcp_max_orphans ||
	    (sk->wmem_queued > TCP_ORPHAN_MIN_SNDBUF && tcp_memory_allocated > sysctl_tcp_mem[2])) {
		if (net_ratelimit())
			printk("<6>Out of socket memory\n");
		if (tcp_orphan_kill_resets(do_reset, (s32)since_send, tp->snd_wnd, tp->packets_out))
			tcp_send_active_reset(sk, gfp_atomic);
		tcp_finish(sk);
		NET_INC_STATS_BH(TCPAbortOnMemory);
		return 1;
	}
	return 0;
}

int tcp_orphan_retries(sock *sk, int alive)
{
	return tcp_orphan_retries_rule(sysctl_tcp_orphan_retries, sk->err_soft != 0, alive != 0);
}

int tcp_write_timeout(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	bool syn_state = (1 << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV);
	tcp_timeout_plan plan =
		tcp_write_timeout_plan(syn_state, tp->rto_count, tp->syn_retries, sysctl_tcp_syn_retries,
				       sysctl_tcp_retries1, sysctl_tcp_retries2);
	if (plan.advice)
		tcp_dst_negative_advice(sk);
	if (!syn_state && sk->dead) {
		int alive = tp->rto < TCP_RTO_MAX;
		plan.limit = tcp_orphan_retries(sk, alive);
		if (tcp_out_of_resources(sk, alive || tp->rto_count < plan.limit))
			return 1;
	}
	if (tp->rto_count >= plan.limit) {
		tcp_write_err(sk);
		return 1;
	}
	return 0;
}

// --- the write timer ------------------------------------------------------------------------

static void tcp_retransmit_timer(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	if (!tp->packets_out)
		return;
	TCP_ASSERT(!skb_queue_empty(&sk->write_queue));

	if (!tp->snd_wnd && !sk->dead && !((1 << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		// The peer shrank its window over data we already sent: probe by retransmitting
		// the head, and give up only after two minutes without any ACK at all.
		if (net_ratelimit()) {
			const u8 *a = reinterpret_cast<const u8 *>(&sk->daddr);
			printk("<7>TCP: Treason uncloaked! Peer %u.%u.%u.%u:%u/%u shrinks window "
			       "%u:%u. Repaired.\n",
			       a[0], a[1], a[2], a[3], (unsigned)ntohs(sk->dport), (unsigned)sk->num,
			       tp->snd_una, tp->snd_nxt);
		}
		if ((u32)(jiffies - tp->last_ack_time) > TCP_RTO_MAX) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk, 0);
		tcp_retransmit_skb(sk, skb_peek(&sk->write_queue));
		tcp_dst_reset(sk);
	} else {
		if (tcp_write_timeout(sk))
			return;

		if (!tp->rto_count) {
			bool sack = tp->sack_ok != 0;
			switch (tp->ca_state) {
			case CA_RECOVERY:
				if (sack)
					NET_INC_STATS_BH(TCPSackRecoveryFail);
				else
					NET_INC_STATS_BH(TCPRenoRecoveryFail);
				break;
			case CA_DISORDER:
				if (sack)
					NET_INC_STATS_BH(TCPSackFailures);
				else
					NET_INC_STATS_BH(TCPRenoFailures);
				break;
			case CA_LOSS:
				NET_INC_STATS_BH(TCPLossFailures);
				break;
			default:
				NET_INC_STATS_BH(TCPTimeouts);
			}
		}

		tcp_enter_loss(sk, 0);
		if (tcp_retransmit_skb(sk, skb_peek(&sk->write_queue)) > 0) {
			// Failed here, not on the path: retry soon, without backing off.
			if (!tp->rto_count)
				tp->rto_count = 1;
			u32 rto = tp->rto;
			tcp_arm_xmit_timer(sk, TIMER_RETRANS,
					   rto < TCP_RESOURCE_PROBE_INTERVAL ? rto
									      : TCP_RESOURCE_PROBE_INTERVAL);
			return;
		}
		tp->backoff++;
		tp->rto_count++;
	}

	tp->rto = tcp_backoff_rto(tp->rto);
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
	if (tp->rto_count > sysctl_tcp_retries1)
		tcp_dst_reset(sk);
}

static void tcp_probe_timer(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	if (tp->packets_out || !tp->send_head) {
		tp->probes_out = 0;
		return;
	}

	int max_probes = sysctl_tcp_retries2;
	if (sk->dead) {
		int alive = tcp_probe_peer_alive(tp->rto, tp->backoff);
		max_probes = tcp_orphan_retries(sk, alive);
		if (tcp_out_of_resources(sk, alive || tp->probes_out <= max_probes))
			return;
	}

	if (tp->probes_out > max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk); // counts the probe, backs off and re-arms
}

void tcp_write_timer(unsigned long data)
{
	sock *sk = reinterpret_cast<sock *>(data);
	tcp_sock *tp = tcp_sk(sk);

	if (sk->lock.users) {
		tcp_rearm_timer(sk, &tp->write_timer, jiffies + TCP_BUSY_RETRY);
	} else {
		if (sk->state != TCP_CLOSE && tp->pending_timer) {
			if ((long)(tp->xmit_when - jiffies) > 0) {
				tcp_rearm_timer(sk, &tp->write_timer, tp->xmit_when);
			} else {
				int kind = tp->pending_timer;
				tp->pending_timer = 0;
				if (kind == TIMER_RETRANS)
					tcp_retransmit_timer(sk);
				else if (kind == TIMER_PROBE0)
					tcp_probe_timer(sk);
			}
		}
		tcp_mem_reclaim(sk);
	}
	sock_put(sk);
}

// --- the delayed-ACK timer ------------------------------------------------------------------

void tcp_delack_timer(unsigned long data)
{
	sock *sk = reinterpret_cast<sock *>(data);
	tcp_sock *tp = tcp_sk(sk);

	if (sk->lock.users) {
		// The owner's release sends the ACK.
		tp->ack_blocked = 1;
		NET_INC_STATS_BH(DelayedACKLocked);
		tcp_rearm_timer(sk, &tp->delack_timer, jiffies + TCP_DELACK_BUSY_RETRY);
		sock_put(sk);
		return;
	}

	tcp_mem_reclaim(sk);
	if (sk->state != TCP_CLOSE && (tp->ack_pending & TCP_ACK_TIMER)) {
		if ((long)(tp->ack_deadline - jiffies) > 0) {
			tcp_rearm_timer(sk, &tp->delack_timer, tp->ack_deadline);
		} else {
			tp->ack_pending &= (u8)~TCP_ACK_TIMER;

			// A reader that queued segments for itself was not scheduled in time: the
			// segments get full processing here.
			if (u32 n = skb_queue_len(&tp->prequeue)) {
				NET_ADD_STATS_BH(TCPSchedulerFailed, n);
				while (skbuff *skb = skb_dequeue(&tp->prequeue))
					sk->backlog_rcv(sk, skb);
				tp->prequeue_memory = 0;
			}

			if (tp->ack_pending & TCP_ACK_SCHED) {
				tp->ack_ato = tcp_delack_timer_ato(tp->ack_ato, tp->ack_pingpong, tp->rto);
				tp->ack_pingpong = 0;
				tcp_send_ack(sk);
				NET_INC_STATS_BH(DelayedACKs);
			}
		}
	}
	if (tcp_memory_pressure)
		tcp_mem_reclaim(sk);
	sock_put(sk);
}

// --- the sock timer: keepalive, FIN-WAIT-2 and the SYN-ACK timer -----------------------------

static void tcp_synack_timer(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	syn_queue *lopt = tp->lopt;
	if (!lopt || !lopt->qlen)
		return;

	int max_retries = tp->syn_retries ? tp->syn_retries : sysctl_tcp_synack_retries;
	int thresh = tcp_synack_thresh(max_retries, lopt->qlen, lopt->qlen_young, lopt->max_qlen_log);
	if (tp->defer_accept)
		max_retries = tp->defer_accept;

	unsigned long now = jiffies;
	int i = lopt->clock_hand;
	for (int budget = TCP_SYNACK_BUDGET; budget > 0; budget--) {
		open_request **reqp = &lopt->syn_table[i];
		while (open_request *req = *reqp) {
			if ((long)(now - req->expires) < 0) {
				reqp = &req->dl_next;
				continue;
			}
			if (tcp_synack_retry(req->retrans, thresh, req->acked, max_retries) &&
			    !req->ops->send_synack(sk, req, nullptr)) {
				if (req->retrans++ == 0)
					lopt->qlen_young--;
				req->expires = (u32)(now + tcp_synack_timeo(req->retrans));
				reqp = &req->dl_next;
				continue;
			}
			// Given up: the request leaves the queue.
			*reqp = req->dl_next;
			lopt->qlen--;
			if (req->retrans == 0)
				lopt->qlen_young--;
			if (req->ops->free)
				req->ops->free(req);
			tcp_openreq_free(req);
		}
		i = (i + 1) & (TCP_SYNQ_HSIZE - 1);
	}
	lopt->clock_hand = i;
	if (lopt->qlen)
		tcp_reset_keepalive_timer(sk, TCP_SYNACK_PERIOD);
}

void tcp_keepalive_timer(unsigned long data)
{
	sock *sk = reinterpret_cast<sock *>(data);
	tcp_sock *tp = tcp_sk(sk);

	if (sk->lock.users) {
		tcp_reset_keepalive_timer(sk, TCP_BUSY_RETRY);
	} else if (sk->state == TCP_LISTEN) {
		tcp_synack_timer(sk);
	} else if (sk->state == TCP_FIN_WAIT2 && sk->dead) {
		// An orphan waiting for the peer's FIN: what remains of its lifetime beyond the
		// 60 s the sock timer already waited is spent as a light TIME-WAIT bucket.
		if (tp->fin_wait2_timeout >= 0) {
			int tmo = tcp_fin_wait2_rest(tp->fin_wait2_timeout, sysctl_tcp_fin_timeout,
						     tp->rto);
			if (tmo > 0) {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				sock_put(sk);
				return;
			}
		}
		tcp_send_active_reset(sk, gfp_atomic);
		tcp_finish(sk);
	} else if (sk->keepalive && sk->state != TCP_CLOSE) {
		u32 keep = keepalive_time_when(tp);
		if (tp->packets_out || tp->send_head) {
			// Data in flight or waiting: the connection shows its life without probes.
			tcp_reset_keepalive_timer(sk, keep);
		} else {
			int max_probes =
				tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
			tcp_keepalive_step step = tcp_keepalive_decide(
				(u32)(jiffies - tp->last_ack_time), keep, tp->probes_out, max_probes);
			if (step.action == 2) {
				tcp_send_active_reset(sk, gfp_atomic);
				tcp_write_err(sk);
			} else {
				u32 next = step.wait;
				if (step.action == 1) {
					if (tcp_write_wakeup(sk) <= 0) {
						tp->probes_out++;
						next = keepalive_intvl_when(tp);
					} else {
						next = TCP_RESOURCE_PROBE_INTERVAL;
					}
				}
				tcp_mem_reclaim(sk);
				tcp_reset_keepalive_timer(sk, next);
			}
		}
	}
	sock_put(sk);
}
