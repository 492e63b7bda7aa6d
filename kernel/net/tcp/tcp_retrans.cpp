// The segments the output engine sends on behalf of the rest of TCP: retransmissions (with the
// merge of small neighbours and the walks of loss recovery), FIN, the abortive reset, the SYN
// of an active open, SYN-ACKs, ACKs with their delay, and window probes.
#include "tcp_output.h"
#include "tcp_recv_fast.h"

#include <tavro/net/byteorder.h>
#include <tavro/net/inet.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

// --- retransmission -----------------------------------------------------------------------------

void tcp_retrans_try_collapse(sock *sk, skbuff *skb, int mss)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *next = skb->next;
	u32 skb_size = skb->len, next_size = next->len;

	if (skb_cloned(skb) || skb_cloned(next))
		return;
	if (TCP_SKB_CB(next)->sacked & TCPCB_SACKED_ACKED)
		return;
	if (after(TCP_SKB_CB(next)->end_seq, tp->snd_una + tp->snd_wnd))
		return;
	if ((int)next_size > skb_tailroom(skb) || skb_size + next_size > (u32)mss)
		return;

	__skb_unlink(next, &sk->write_queue);
	memcpy(skb_put(skb, next_size), next->data, next_size);
	if (next->ip_summed == CHECKSUM_HW)
		skb->ip_summed = CHECKSUM_HW;
	if (skb->ip_summed != CHECKSUM_HW)
		skb->csum = csum_block_add(skb->csum, next->csum, (int)skb_size);

	tcp_skb_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(next);
	cb->end_seq = ncb->end_seq;
	cb->tcp_flags |= ncb->tcp_flags;
	cb->sacked |= ncb->sacked & (TCPCB_EVER_RETRANS | TCPCB_URG);

	if (ncb->sacked & TCPCB_SACKED_RETRANS)
		tp->retrans_out--;
	if (ncb->sacked & TCPCB_LOST) {
		tp->lost_out--;
		tp->left_out--;
	}
	// Without SACK each duplicate ACK stands for one segment: one fewer now.
	if (!tp->sack_ok && tp->sacked_out) {
		tp->sacked_out--;
		tp->left_out--;
	}
	// May undercount the forward-acknowledged segments, which errs on the safe side.
	if (tp->fackets_out)
		tp->fackets_out--;
	tcp_free_skb(sk, next);
	tp->packets_out--;
}

int tcp_retransmit_skb(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	unsigned mss = tcp_current_mss(sk);

	// Clones of earlier sends still hold memory: do not pile up more.
	s32 limit = sk->wmem_queued + (sk->wmem_queued >> 2);
	if (limit > sk->sndbuf)
		limit = sk->sndbuf;
	if (sk->wmem_alloc > limit)
		return -EAGAIN;

	// The peer shrank its window below this segment; one at snd_una still serves as a probe.
	if (!before(tcb->seq, tp->snd_una + tp->snd_wnd) && tcb->seq != tp->snd_una)
		return -EAGAIN;

	if (skb->len > mss) {
		if (tcp_fragment(sk, skb, mss))
			return -ENOMEM;
		tp->packets_out++;
	}

	if (!(tcb->tcp_flags & TCPCB_FLAG_SYN) && skb->len < mss / 2 && !tcp_skb_is_last(sk, skb) &&
	    skb->next != tp->send_head && !skb_shinfo(skb)->nr_frags &&
	    !skb_shinfo(skb->next)->nr_frags && sysctl_tcp_retrans_collapse)
		tcp_retrans_try_collapse(sk, skb, (int)mss);

	if (tp->af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;

	// Only the FIN is unacknowledged: send it alone.
	if (skb->len > 0 && (tcb->tcp_flags & TCPCB_FLAG_FIN) && tp->snd_una == tcb->end_seq - 1) {
		if (!pskb_trim(skb, 0)) {
			tcb->seq = tcb->end_seq - 1;
			skb->ip_summed = CHECKSUM_NONE;
			skb->csum = 0;
		}
	}

	// The header goes into the head room: an earlier clone still sharing it gets its own.
	tcb->when = (u32)jiffies;
	int err = tcp_transmit_skb(sk, skb_cloned(skb) ? pskb_copy(skb, gfp_atomic)
						       : skb_clone(skb, gfp_atomic));
	if (err)
		return err;

	TCP_INC_STATS(TcpRetransSegs);
	if ((tcb->sacked & TCPCB_SACKED_RETRANS) && net_ratelimit())
		printk("<7>retrans_out leaked.\n");
	tcb->sacked |= TCPCB_RETRANS;
	tp->retrans_out++;
	if (!tp->retrans_time)
		tp->retrans_time = tcb->when;
	tp->undo_retrans++;
	// A later SACK above this tells that the retransmission was lost too.
	tcb->ack_seq = tp->snd_nxt;
	return 0;
}

// The segments sent before send_head, in queue order.
#define for_retrans_queue(skb, sk, tp)                                                          \
	for (skbuff *skb = skb_peek(&(sk)->write_queue); skb && skb != (tp)->send_head;        \
	     skb = tcp_skb_is_last(sk, skb) ? nullptr : skb->next)

// No new segment can go out now (the test tcp_write_xmit would make, with the nagle choice
// for the last segment and the others swapped).
static bool tcp_may_send_now(sock *sk, tcp_sock *tp)
{
	skbuff *skb = tp->send_head;
	return skb && tcp_snd_test(tp, skb, tcp_current_mss(sk),
				   tcp_skb_is_last(sk, skb) ? 1 : tp->nagle_off);
}

void tcp_xmit_retransmit_queue(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	if (int budget = (int)tp->lost_out) {
		for_retrans_queue(skb, sk, tp) {
			u8 sacked = TCP_SKB_CB(skb)->sacked;
			if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
				return;
			if (!(sacked & TCPCB_LOST))
				continue;
			if (!(sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))) {
				if (tcp_retransmit_skb(sk, skb))
					return;
				if (tp->ca_state != CA_LOSS)
					NET_INC_STATS(TCPFastRetrans);
				else
					NET_INC_STATS(TCPSlowStartRetrans);
				if (skb == skb_peek(&sk->write_queue))
					tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
			}
			if (--budget <= 0)
				break;
		}
	}

	// Forward retransmission: in SACK recovery, holes below the forward-most SACK that are not
	// known lost go again when no new data may be sent.
	if (tp->ca_state != CA_RECOVERY || !tp->sack_ok || tcp_may_send_now(sk, tp))
		return;
	u32 count = 0;
	for_retrans_queue(skb, sk, tp) {
		if (++count > tp->fackets_out)
			break;
		if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
			break;
		if (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS)
			continue;
		if (tcp_retransmit_skb(sk, skb))
			break;
		if (skb == skb_peek(&sk->write_queue))
			tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
		NET_INC_STATS(TCPForwardRetrans);
	}
}

void tcp_simple_retransmit(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	unsigned mss = tcp_current_mss(sk);
	bool lost = false;

	for_retrans_queue(skb, sk, tp) {
		tcp_skb_cb *tcb = TCP_SKB_CB(skb);
		if (skb->len <= mss || (tcb->sacked & TCPCB_SACKED_ACKED))
			continue;
		if (tcb->sacked & TCPCB_SACKED_RETRANS) {
			tcb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_out--;
		}
		if (!(tcb->sacked & TCPCB_LOST)) {
			tcb->sacked |= TCPCB_LOST;
			tp->lost_out++;
			lost = true;
		}
	}
	if (!lost)
		return;

	if (tp->sack_ok && tp->sacked_out >= tp->packets_out - tp->lost_out)
		tp->sacked_out = tp->packets_out - tp->lost_out;
	tp->left_out = tp->sacked_out + tp->lost_out;

	// The window stays: the loss is the path's smaller MTU, not congestion.
	if (tp->ca_state != CA_LOSS) {
		tp->recover_seq = tp->snd_nxt;
		tp->snd_ssthresh = tcp_current_ssthresh(tp->snd_ssthresh, tp->snd_cwnd, tp->ca_state);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tp->ca_state = CA_LOSS;
	}
	tcp_xmit_retransmit_queue(sk);
}

// --- FIN, reset and the active open --------------------------------------------------------------

void tcp_send_fin(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	unsigned mss = tcp_current_mss(sk);

	if (tp->send_head) {
		// The FIN rides on the last segment still unsent.
		skbuff *last = skb_peek_tail(&sk->write_queue);
		TCP_SKB_CB(last)->tcp_flags |= TCPCB_FLAG_FIN;
		TCP_SKB_CB(last)->end_seq++;
		tp->write_seq++;
	} else {
		// A FIN is never lost for want of memory.
		skbuff *skb;
		while (!(skb = alloc_skb(MAX_TCP_HEADER, gfp_kernel)))
			sys_sched_yield();
		tcp_init_nodata_skb(skb, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN, tp->write_seq, 0);
		TCP_SKB_CB(skb)->end_seq++;
		tcp_send_skb(sk, skb, 1, mss);
	}

	if (skbuff *head = tp->send_head) {
		if ((!tcp_snd_test(tp, head, mss, 1) || tcp_write_xmit(sk, 1)) &&
		    !tp->packets_out && !tp->pending_timer)
			tcp_arm_xmit_timer(sk, TIMER_PROBE0, tp->rto);
	}
	tcp_cwnd_validate(sk);
}

void tcp_send_active_reset(sock *sk, int priority)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = alloc_skb(MAX_TCP_HEADER, priority);
	if (!skb) {
		NET_INC_STATS(TCPAbortFailed);
		return;
	}
	tcp_init_nodata_skb(skb, TCPCB_FLAG_ACK | TCPCB_FLAG_RST, tcp_acceptable_seq(tp), 0);
	if (tcp_transmit_skb(sk, skb))
		NET_INC_STATS(TCPAbortFailed);
}

int tcp_connect(sock *sk, skbuff *buff)
{
	tcp_sock *tp = tcp_sk(sk);
	dst *d = sk->dst_cache;

	skb_reserve(buff, MAX_TCP_HEADER);
	tp->header_len = 20 + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
	if (tp->user_mss)
		tp->mss_clamp = tp->user_mss;
	tp->max_snd_wnd = 0;
	tcp_sync_mss(sk, d->pmtu);

	if (!tp->window_clamp)
		tp->window_clamp = d->window;
	tp->adv_mss = (u16)d->advmss;
	tp->ack_rcv_mss = tcp_initial_rcv_mss(tp->adv_mss, tp->cur_mss, tp->rcv_wnd);

	u32 mss = tp->adv_mss - (tp->ts_recent_stamp ? (u32)(tp->header_len - 20) : 0);
	tcp_initial_window w =
		tcp_select_initial_window(tcp_win_from_space(sk->rcvbuf, sysctl_tcp_adv_win_scale),
					  mss, tp->window_clamp, sysctl_tcp_window_scaling != 0,
					  sysctl_tcp_app_win);
	tp->rcv_wnd = w.rcv_wnd;
	tp->window_clamp = w.window_clamp;
	tp->rcv_wscale = w.rcv_wscale;
	tp->rcv_ssthresh = tp->rcv_wnd;

	tcp_change_state(sk, TCP_SYN_SENT);
	if (tp->af_ops->hash_connecting(sk)) {
		tcp_change_state(sk, TCP_CLOSE);
		kfree_skb(buff);
		return -EADDRNOTAVAIL;
	}

	sk->err = 0;
	sk->done = 0;
	tp->rto = TCP_TIMEOUT_INIT;
	tp->snd_small_end = tp->snd_una = tp->write_seq;
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
	tp->rto_count = 0;
	tcp_clear_retrans(tp);

	tcp_skb_cb *tcb = TCP_SKB_CB(buff);
	tcb->tcp_flags = TCPCB_FLAG_SYN;
	tp->ecn_flags = 0;
	if (sysctl_tcp_ecn) {
		tcb->tcp_flags |= TCPCB_FLAG_ECE | TCPCB_FLAG_CWR;
		tp->ecn_flags = TCP_ECN_OK;
	}
	tcb->sacked = 0;
	buff->csum = 0;
	tcb->seq = tp->write_seq++;
	tcb->end_seq = tp->pushed_seq = tp->snd_nxt = tp->write_seq;
	tcb->when = (u32)jiffies;
	tp->retrans_time = tcb->when;

	__skb_queue_tail(&sk->write_queue, buff);
	tcp_charge_skb(sk, buff);
	tp->packets_out++;
	// A lost first send is the retransmit timer's to repeat.
	tcp_transmit_skb(sk, skb_clone(buff, gfp_kernel));
	TCP_INC_STATS(TcpActiveOpens);
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
	return 0;
}

// --- SYN-ACKs ----------------------------------------------------------------------------------

skbuff *tcp_make_synack(sock *sk, rt_cache_entry *route, open_request *req)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = sock_wmalloc(sk, MAX_TCP_HEADER + 15, 1, gfp_atomic);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	skb->dst = dst_clone(&route->u);

	int size = tcp_syn_header_len(req->ts_ok, req->ws_ok, req->sack_ok);
	u8 *raw = skb_push(skb, (unsigned)size);
	skb->h = raw;
	tcphdr *th = tcp_hdr(raw);
	// Every other field of the header is written below.
	th->check = 0;
	th->urg_ptr = 0;
	th->flags = TCPCB_FLAG_SYN | TCPCB_FLAG_ACK;
	if (req->ecn_ok)
		th->flags |= TCPCB_FLAG_ECE;
	th->source = sk->sport;
	th->dest = req->rmt_port;
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	tcb->seq = req->snt_isn;
	tcb->end_seq = tcb->seq + 1;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(req->rcv_isn + 1);

	// The window is chosen once; a retransmitted SYN-ACK repeats it.
	if (req->rcv_wnd == 0) {
		u32 clamp = tp->window_clamp ? tp->window_clamp : route->u.window;
		tcp_initial_window w = tcp_select_initial_window(
			tcp_win_from_space(sk->rcvbuf, sysctl_tcp_adv_win_scale),
			route->u.advmss - (req->ts_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), clamp, req->ws_ok,
			sysctl_tcp_app_win);
		req->rcv_wnd = w.rcv_wnd;
		req->window_clamp = w.window_clamp;
		req->rcv_wscale = w.rcv_wscale & 0xf;
	}
	th->window = htons((u16)req->rcv_wnd);

	tcb->when = (u32)jiffies;
	tcp_write_syn_options(raw + sizeof(tcphdr), (u16)route->u.advmss, req->ts_ok, req->sack_ok,
			      req->ws_ok, (u8)req->rcv_wscale, tcb->when, req->ts_recent);
	th->doff_res = (u8)((size / 4) << 4);
	skb->csum = 0;
	TCP_INC_STATS(TcpOutSegs);
	return skb;
}

int tcp_send_synack(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = skb_peek(&sk->write_queue);
	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPCB_FLAG_SYN)) {
		printk("<7>tcp_send_synack: wrong queue state\n");
		return -EFAULT;
	}
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	if (!(tcb->tcp_flags & TCPCB_FLAG_ACK)) {
		if (skb_cloned(skb)) {
			// The flags change: a clone still in flight keeps the old ones.
			skbuff *nskb = skb_copy(skb, gfp_atomic);
			if (!nskb)
				return -ENOMEM;
			__skb_unlink(skb, &sk->write_queue);
			__skb_queue_head(&sk->write_queue, nskb);
			if (tp->send_head == skb)
				tp->send_head = nskb;
			tcp_free_skb(sk, skb);
			tcp_charge_skb(sk, nskb);
			skb = nskb;
			tcb = TCP_SKB_CB(skb);
		}
		tcb->tcp_flags |= TCPCB_FLAG_ACK;
		tcb->tcp_flags &= (u8)~TCPCB_FLAG_CWR;
		if (!(tp->ecn_flags & TCP_ECN_OK))
			tcb->tcp_flags &= (u8)~TCPCB_FLAG_ECE;
	}
	tcb->when = (u32)jiffies;
	return tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic));
}

// --- ACKs -----------------------------------------------------------------------------------------

void tcp_send_ack(sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return;
	tcp_sock *tp = tcp_sk(sk);
	skbuff *buff = alloc_skb(MAX_TCP_HEADER, gfp_atomic);
	if (!buff) {
		// Try again a little later rather than lose the ACK.
		tp->ack_pending |= TCP_ACK_SCHED;
		tp->ack_ato = TCP_ATO_MIN;
		tcp_arm_xmit_timer(sk, TIMER_DELACK, TCP_ACK_RETRY_DELAY);
		return;
	}
	tcp_init_nodata_skb(buff, TCPCB_FLAG_ACK, tcp_acceptable_seq(tp), 0);
	tcp_transmit_skb(sk, buff);
}

void tcp_send_delayed_ack(sock *sk)
{
	tcp_send_delayed_ack_inline(sk);
}

// --- window probes -------------------------------------------------------------------------------

int tcp_xmit_probe_skb(sock *sk, int urgent)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = alloc_skb(MAX_TCP_HEADER, gfp_atomic);
	if (!skb)
		return -1;
	// An old sequence number makes the peer answer with an ACK that shows its window.
	tcp_init_nodata_skb(skb, TCPCB_FLAG_ACK, urgent ? tp->snd_una : tp->snd_una - 1, (u8)urgent);
	return tcp_transmit_skb(sk, skb);
}

int tcp_write_wakeup(sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return -1;
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = tp->send_head;

	if (skb && before(TCP_SKB_CB(skb)->seq, tp->snd_una + tp->snd_wnd)) {
		// The window is open at least partly: send what fits.
		tcp_skb_cb *tcb = TCP_SKB_CB(skb);
		unsigned mss = tcp_current_mss(sk);
		u32 room = tp->snd_una + tp->snd_wnd - tcb->seq;
		if (before(tp->pushed_seq, tcb->end_seq))
			tp->pushed_seq = tcb->end_seq;
		if (room < tcb->end_seq - tcb->seq || skb->len > mss) {
			tcb->tcp_flags |= TCPCB_FLAG_PSH;
			if (tcp_fragment(sk, skb, room < mss ? room : mss))
				return -1;
		}
		tcb->tcp_flags |= TCPCB_FLAG_PSH;
		tcb->when = (u32)jiffies;
		int err = tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic));
		if (!err)
			tcp_advance_send_head(sk, skb);
		return err;
	}
	if (tp->urg_mode && between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xffff))
		tcp_xmit_probe_skb(sk, TCPCB_URG);
	return tcp_xmit_probe_skb(sk, 0);
}

void tcp_send_probe0(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	int err = tcp_write_wakeup(sk);

	if (tp->packets_out || !tp->send_head) {
		// Data went out or nothing waits: no more probing.
		tp->probes_out = 0;
		tp->backoff = 0;
		return;
	}
	if (err <= 0) {
		tp->backoff++;
		tp->probes_out++;
		tcp_arm_xmit_timer(sk, TIMER_PROBE0, tcp_backoff_when(tp->rto, tp->backoff, TCP_RTO_MAX));
	} else {
		// The local queue dropped the probe: retry soon, without backing off.
		if (!tp->probes_out)
			tp->probes_out = 1;
		tcp_arm_xmit_timer(sk, TIMER_PROBE0,
				   tcp_backoff_when(tp->rto, tp->backoff, TCP_RESOURCE_PROBE_INTERVAL));
	}
}
