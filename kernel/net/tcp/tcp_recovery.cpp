// The sender's congestion-state machine and its scoreboard: SACK and D-SACK tagging of the
// retransmission queue, reordering detection, the duplicate-ACK emulation without SACK, fast
// retransmit and recovery with rate halving, the Loss state, and undoing reductions that a
// timestamp echo or a D-SACK proves unnecessary.
#include "tcp_ack_rules.h"
#include "tcp_internal.h"

#include <tavro/net/snmp.h>

// The retransmission queue: the write queue's segments before send_head.
#define for_retrans_queue(skb, sk, tp)                                                    \
	for (skbuff *skb = (sk)->write_queue.next;                                        \
	     skb != skb_queue_anchor(&(sk)->write_queue) && skb != (tp)->send_head;        \
	     skb = skb->next)

static inline bool tcp_is_reno(const tcp_sock *tp)
{
	return !tp->sack_ok;
}
static inline bool tcp_is_fack(const tcp_sock *tp)
{
	return tp->sack_ok & TCP_FACK_OK;
}
static inline bool tcp_ca_reducing(const tcp_sock *tp)
{
	return tp->ca_state == CA_CWR || tp->ca_state == CA_RECOVERY;
}
static inline u32 tcp_now()
{
	return (u32)jiffies;
}

// The count of the queue's segments known to have left the network, kept below packets_out
// with SACK (a tagged segment is still counted in packets_out until it is acknowledged).
static void tcp_sync_left_out(tcp_sock *tp)
{
	if (tp->sack_ok && tp->sacked_out >= tp->packets_out - tp->lost_out)
		tp->sacked_out = tp->packets_out - tp->lost_out;
	tp->left_out = tp->sacked_out + tp->lost_out;
}

static u32 tcp_fackets_count(const tcp_sock *tp)
{
	return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out;
}

static u32 tcp_cur_ssthresh(const tcp_sock *tp)
{
	return tcp_current_ssthresh(tp->snd_ssthresh, tp->snd_cwnd, tcp_ca_reducing(tp));
}

// prior_ssthresh is 16 bits wide: a larger threshold (no threshold at all) is kept as the
// largest it holds, never cut to a small or zero value by truncation.
static u16 tcp_prior_of(u32 ssthresh)
{
	return ssthresh > 0xffff ? (u16)0xffff : (u16)ssthresh;
}

static void tcp_moderate_cwnd(tcp_sock *tp)
{
	u32 lim = tcp_packets_in_flight(tp) + 3;
	if (tp->snd_cwnd > lim)
		tp->snd_cwnd = lim;
	tp->cwnd_stamp = tcp_now();
}

static void tcp_queue_cwr(tcp_sock *tp)
{
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

static bool tcp_head_timedout(sock *sk, tcp_sock *tp)
{
	skbuff *head = skb_peek(&sk->write_queue);
	return tp->packets_out && head && tcp_now() - TCP_SKB_CB(head)->when > tp->rto;
}

// The first transmission got through after all: no retransmission is outstanding, or the echo
// dates the ACK's trigger before the first retransmission was sent.
static bool tcp_packet_delayed(const tcp_sock *tp)
{
	return !tp->retrans_time ||
	       (tp->saw_ts && tp->rcv_tsecr && before(tp->rcv_tsecr, tp->retrans_time));
}

static bool tcp_may_undo(const tcp_sock *tp)
{
	return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp));
}

void tcp_clear_retrans(tcp_sock *tp)
{
	tp->left_out = 0;
	tp->retrans_out = 0;
	tp->fackets_out = 0;
	tp->sacked_out = 0;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = 0;
}

// --- reordering -----------------------------------------------------------------------------

static void tcp_update_reordering(tcp_sock *tp, u32 metric, int ts)
{
	if (metric > tp->reordering) {
		tp->reordering = (u8)(metric < 127 ? metric : 127);
		if (ts)
			NET_INC_STATS_BH(TCPTSReorder);
		else if (tcp_is_reno(tp))
			NET_INC_STATS_BH(TCPRenoReorder);
		else if (tcp_is_fack(tp))
			NET_INC_STATS_BH(TCPFACKReorder);
		else
			NET_INC_STATS_BH(TCPSACKReorder);
		// FACK takes the highest SACK as the loss boundary, which reordering makes wrong.
		tp->sack_ok &= (u8)~TCP_FACK_OK;
	}
}

// --- SACK tagging ---------------------------------------------------------------------------

int tcp_sacktag_write_queue(sock *sk, skbuff *ack_skb, u32 prior_snd_una)
{
	tcp_sock *tp = tcp_sk(sk);
	const u8 *ptr = ack_skb->h + TCP_SKB_CB(ack_skb)->sacked;
	int num_sacks = (ptr[1] - 2) >> 3;
	const u8 *blocks = ptr + 2;
	u32 ack = TCP_SKB_CB(ack_skb)->ack_seq;
	u32 reord = tp->packets_out;
	u32 lost_retrans = 0;
	int flag = 0;

	if (!tp->sacked_out)
		tp->fackets_out = 0;
	u32 prior_fackets = tp->fackets_out;

	for (int i = 0; i < num_sacks; i++) {
		u32 start_seq = tcp_opt_get32(blocks + 8 * i);
		u32 end_seq = tcp_opt_get32(blocks + 8 * i + 4);
		bool dup_sack = false;

		if (i == 0) {
			if (before(start_seq, ack)) {
				dup_sack = true;
				NET_INC_STATS_BH(TCPDSACKRecv);
			} else if (num_sacks > 1 && !after(end_seq, tcp_opt_get32(blocks + 12)) &&
				   !before(start_seq, tcp_opt_get32(blocks + 8))) {
				dup_sack = true;
				NET_INC_STATS_BH(TCPDSACKOfoRecv);
			}
			if (dup_sack) {
				tp->sack_ok |= TCP_DSACK_SEEN;
				// A duplicate of data already acknowledged: one retransmission was
				// not needed.
				if (!after(end_seq, prior_snd_una) && after(end_seq, tp->undo_marker))
					tp->undo_retrans--;
			}
			// An ACK older than a whole window may describe another incarnation of the
			// queue: believe none of its blocks.
			if (before(ack, prior_snd_una - tp->max_snd_wnd))
				return 0;
		}

		if (after(end_seq, tp->recover_seq))
			flag |= ACK_DATA_LOST;

		u32 fack_count = 0;
		for_retrans_queue(skb, sk, tp) {
			tcp_skb_cb *scb = TCP_SKB_CB(skb);
			if (!before(scb->seq, end_seq))
				break;
			fack_count++;
			bool in_sack = !after(start_seq, scb->seq) && !before(end_seq, scb->end_seq);
			u8 sacked = scb->sacked;

			if (dup_sack && in_sack && (sacked & TCPCB_RETRANS) &&
			    after(scb->end_seq, tp->undo_marker))
				tp->undo_retrans--;

			if (!after(scb->end_seq, tp->snd_una)) {
				// Acknowledged already and about to leave the queue: only its history
				// tells of reordering.
				if (sacked & TCPCB_RETRANS) {
					if (dup_sack && in_sack && (sacked & TCPCB_SACKED_ACKED))
						reord = fack_count < reord ? fack_count : reord;
				} else if (fack_count < prior_fackets && !(sacked & TCPCB_SACKED_ACKED)) {
					reord = fack_count < reord ? fack_count : reord;
				}
				continue;
			}

			// A block beyond where a retransmission stood when it was sent: that copy
			// may be lost too.
			if ((sacked & TCPCB_SACKED_RETRANS) && after(end_seq, scb->ack_seq) &&
			    (!lost_retrans || after(end_seq, lost_retrans)))
				lost_retrans = end_seq;

			if (!in_sack)
				continue;

			if (!(sacked & TCPCB_SACKED_ACKED)) {
				if (sacked & TCPCB_SACKED_RETRANS) {
					// Lost and retransmitted, now SACKed: the retransmission arrived.
					// Without L the original may have arrived as well, so R stays
					// counted until the ACK settles it.
					if (sacked & TCPCB_LOST) {
						scb->sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
						tp->lost_out--;
						tp->retrans_out--;
					}
				} else {
					// A never-retransmitted segment SACKed below the highest SACK
					// seen arrived late: reordering.
					if (!(sacked & TCPCB_RETRANS) && fack_count < prior_fackets)
						reord = fack_count < reord ? fack_count : reord;
					if (sacked & TCPCB_LOST) {
						scb->sacked &= (u8)~TCPCB_LOST;
						tp->lost_out--;
					}
				}
				scb->sacked |= TCPCB_SACKED_ACKED;
				flag |= ACK_DATA_SACKED;
				tp->sacked_out++;
				if (fack_count > tp->fackets_out)
					tp->fackets_out = fack_count;
			} else if (dup_sack && (sacked & TCPCB_RETRANS)) {
				reord = fack_count < reord ? fack_count : reord;
			}

			// A D-SACK of a retransmitted segment: the retransmission was redundant.
			if (dup_sack && (scb->sacked & TCPCB_SACKED_RETRANS)) {
				scb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
				tp->retrans_out--;
			}
		}
	}

	if (lost_retrans && tp->ca_state == CA_RECOVERY) {
		for_retrans_queue(skb, sk, tp) {
			tcp_skb_cb *scb = TCP_SKB_CB(skb);
			if (after(scb->seq, lost_retrans))
				break;
			if (!after(scb->end_seq, tp->snd_una))
				continue;
			if ((scb->sacked & TCPCB_SACKED_RETRANS) && after(lost_retrans, scb->ack_seq) &&
			    (tcp_is_fack(tp) ||
			     !before(lost_retrans, scb->ack_seq + (u32)tp->reordering * tp->cur_mss))) {
				scb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
				tp->retrans_out--;
				if (!(scb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
					tp->lost_out++;
					scb->sacked |= TCPCB_LOST;
					flag |= ACK_DATA_SACKED;
					NET_INC_STATS_BH(TCPLostRetransmit);
				}
			}
		}
	}

	tp->left_out = tp->sacked_out + tp->lost_out;
	if (reord < tp->fackets_out && tp->ca_state != CA_LOSS)
		tcp_update_reordering(tp, (tp->fackets_out + 1) - reord, 0);

	TCP_ASSERT((int)tp->sacked_out >= 0);
	TCP_ASSERT((int)tp->lost_out >= 0);
	TCP_ASSERT((int)tp->retrans_out >= 0);
	TCP_ASSERT((int)tcp_packets_in_flight(tp) >= 0);
	return flag;
}

// --- the duplicate-ACK emulation without SACK -----------------------------------------------

// More duplicate ACKs than segments could have caused them (one hole at least stays): the
// extra ones were reordering.
static void tcp_check_reno_reordering(tcp_sock *tp, u32 addend)
{
	u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;
	if (holes > tp->packets_out)
		holes = tp->packets_out;
	if (tp->sacked_out + holes > tp->packets_out) {
		tp->sacked_out = tp->packets_out - holes;
		tcp_update_reordering(tp, tp->packets_out + addend, 0);
	}
}

static void tcp_add_reno_sack(tcp_sock *tp)
{
	tp->sacked_out++;
	tcp_check_reno_reordering(tp, 0);
	tcp_sync_left_out(tp);
}

// A partial ACK: the first acknowledged segment was the hole, the others had each sent a
// duplicate ACK.
static void tcp_remove_reno_sacks(tcp_sock *tp, u32 acked)
{
	if (acked > 0) {
		if (acked - 1 >= tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= acked - 1;
	}
	tcp_check_reno_reordering(tp, acked);
	tcp_sync_left_out(tp);
}

static void tcp_reset_reno_sack(tcp_sock *tp)
{
	tp->sacked_out = 0;
	tp->left_out = tp->lost_out;
}

// --- marking losses -------------------------------------------------------------------------

static void tcp_mark_head_lost(sock *sk, tcp_sock *tp, int packets, u32 high_seq)
{
	int cnt = packets;
	TCP_ASSERT(cnt <= (int)tp->packets_out);
	for_retrans_queue(skb, sk, tp) {
		tcp_skb_cb *scb = TCP_SKB_CB(skb);
		if (--cnt < 0 || after(scb->end_seq, high_seq))
			break;
		if (!(scb->sacked & TCPCB_TAGBITS)) {
			scb->sacked |= TCPCB_LOST;
			tp->lost_out++;
		}
	}
	tcp_sync_left_out(tp);
}

static void tcp_update_scoreboard(sock *sk, tcp_sock *tp)
{
	if (tcp_is_fack(tp)) {
		// Everything more than `reordering` segments below the highest SACK is lost.
		int lost = (int)tp->fackets_out - (int)tp->reordering;
		if (lost <= 0)
			lost = 1;
		tcp_mark_head_lost(sk, tp, lost, tp->recover_seq);
	} else {
		tcp_mark_head_lost(sk, tp, 1, tp->recover_seq);
	}

	if (tcp_head_timedout(sk, tp)) {
		u32 now = tcp_now();
		for_retrans_queue(skb, sk, tp) {
			tcp_skb_cb *scb = TCP_SKB_CB(skb);
			if (now - scb->when > tp->rto && !(scb->sacked & TCPCB_TAGBITS)) {
				scb->sacked |= TCPCB_LOST;
				tp->lost_out++;
			}
		}
		tcp_sync_left_out(tp);
	}
}

// The head of the send queue could go out now (the sender's own test).
static bool tcp_may_send_now(sock *sk, tcp_sock *tp)
{
	skbuff *skb = tp->send_head;
	if (!skb)
		return false;
	bool last = skb->next == skb_queue_anchor(&sk->write_queue);
	return tcp_snd_test(tp, skb, tcp_current_mss(sk), last ? 1 : tp->nagle_off);
}

static bool tcp_time_to_recover(sock *sk, tcp_sock *tp)
{
	if (tp->lost_out)
		return true;
	if (tcp_fackets_count(tp) > tp->reordering)
		return true;
	if (tcp_head_timedout(sk, tp))
		return true;
	// Too little in flight for three duplicates: half the window SACKed with nothing new to
	// send is as good a sign.
	u32 half = tp->packets_out / 2;
	u32 need = half > (u32)sysctl_tcp_reordering ? half : (u32)sysctl_tcp_reordering;
	return tp->packets_out <= tp->reordering && tp->sacked_out >= need &&
	       !tcp_may_send_now(sk, tp);
}

// --- the Loss state -------------------------------------------------------------------------

void tcp_enter_loss(sock *sk, int how)
{
	tcp_sock *tp = tcp_sk(sk);

	// A second timeout within one loss episode does not cut ssthresh again.
	if (tp->ca_state <= CA_DISORDER || tp->snd_una == tp->recover_seq ||
	    (tp->ca_state == CA_LOSS && !tp->rto_count)) {
		tp->prior_ssthresh = tcp_prior_of(tcp_cur_ssthresh(tp));
		tp->snd_ssthresh = tcp_recalc_ssthresh(tp->snd_cwnd);
	}
	tp->snd_cwnd = 1;
	tp->cwnd_cnt = 0;
	tp->cwnd_stamp = tcp_now();

	tcp_clear_retrans(tp);
	if (!how)
		tp->undo_marker = tp->snd_una;

	u32 cnt = 0;
	for_retrans_queue(skb, sk, tp) {
		tcp_skb_cb *scb = TCP_SKB_CB(skb);
		cnt++;
		// A segment retransmitted before cannot tell whether this one was needed.
		if (scb->sacked & TCPCB_RETRANS)
			tp->undo_marker = 0;
		scb->sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
		if (!(scb->sacked & TCPCB_SACKED_ACKED) || how) {
			scb->sacked &= (u8)~TCPCB_SACKED_ACKED;
			scb->sacked |= TCPCB_LOST;
			tp->lost_out++;
		} else {
			tp->sacked_out++;
			tp->fackets_out = cnt;
		}
	}
	tcp_sync_left_out(tp);

	if (tp->reordering > sysctl_tcp_reordering)
		tp->reordering = (u8)sysctl_tcp_reordering;
	tp->ca_state = CA_LOSS;
	tp->recover_seq = tp->snd_nxt;
	tcp_queue_cwr(tp);
}

// The receiver dropped data it had SACKed: start again from the head as after a timeout.
static bool tcp_check_sack_reneging(sock *sk, tcp_sock *tp)
{
	skbuff *skb = skb_peek(&sk->write_queue);
	if (skb && skb != tp->send_head && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) {
		NET_INC_STATS_BH(TCPSACKReneging);
		tcp_enter_loss(sk, 1);
		tp->rto_count++;
		tcp_retransmit_skb(sk, skb_peek(&sk->write_queue));
		tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
		return true;
	}
	return false;
}

// --- window reduction and undo --------------------------------------------------------------

static void tcp_cwnd_down(tcp_sock *tp)
{
	tcp_cwnd_down_step(*tp, tcp_packets_in_flight(tp), tcp_now());
}

void tcp_enter_cwr(tcp_sock *tp)
{
	// An ECN-signalled or local reduction is never undone.
	tp->prior_ssthresh = 0;
	if (tp->ca_state < CA_CWR) {
		tp->undo_marker = 0;
		tp->snd_ssthresh = tcp_recalc_ssthresh(tp->snd_cwnd);
		u32 lim = tcp_packets_in_flight(tp) + 1;
		if (tp->snd_cwnd > lim)
			tp->snd_cwnd = lim;
		tp->cwnd_cnt = 0;
		tp->recover_seq = tp->snd_nxt;
		tp->cwnd_stamp = tcp_now();
		tcp_queue_cwr(tp);
		tp->ca_state = CA_CWR;
	}
}

static void tcp_undo_cwr(tcp_sock *tp, bool undo_ssthresh)
{
	if (tp->prior_ssthresh) {
		u32 twice = tp->snd_ssthresh << 1;
		if (tp->snd_cwnd < twice)
			tp->snd_cwnd = twice;
		if (undo_ssthresh && tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
		}
	} else if (tp->snd_cwnd < tp->snd_ssthresh) {
		tp->snd_cwnd = tp->snd_ssthresh;
	}
	tcp_moderate_cwnd(tp);
	tp->cwnd_stamp = tcp_now();
}

// 1 when the state is held (no SACK: until something above recover_seq is acknowledged).
static bool tcp_try_undo_recovery(sock *sk, tcp_sock *tp)
{
	if (tcp_may_undo(tp)) {
		tcp_undo_cwr(tp, true);
		if (tp->ca_state == CA_LOSS)
			NET_INC_STATS_BH(TCPLossUndo);
		else
			NET_INC_STATS_BH(TCPFullUndo);
		tp->undo_marker = 0;
	}
	if (tp->snd_una == tp->recover_seq && tcp_is_reno(tp)) {
		// A duplicate ACK of recover_seq could be a retransmission's echo; hold the state
		// so that it does not start a new recovery.
		tcp_moderate_cwnd(tp);
		return true;
	}
	tp->ca_state = CA_OPEN;
	return false;
}

// Every retransmission was reported duplicate by D-SACK.
static void tcp_try_undo_dsack(sock *sk, tcp_sock *tp)
{
	if (tp->undo_marker && !tp->undo_retrans) {
		tcp_undo_cwr(tp, true);
		tp->undo_marker = 0;
		NET_INC_STATS_BH(TCPDSACKUndo);
	}
}

// A partial ACK during recovery: 1 asks for a further retransmission of the head.
static bool tcp_try_undo_partial(sock *sk, tcp_sock *tp, u32 acked)
{
	bool failed = tcp_is_reno(tp) || tp->fackets_out > tp->reordering;
	if (tcp_may_undo(tp)) {
		// The ACK shows the original arrived: it was reordering, not loss.
		if (!tp->retrans_out)
			tp->retrans_time = 0;
		tcp_update_reordering(tp, tcp_fackets_count(tp) + acked, 1);
		tcp_undo_cwr(tp, false);
		NET_INC_STATS_BH(TCPPartialUndo);
		failed = false;
	}
	return failed;
}

static bool tcp_try_undo_loss(sock *sk, tcp_sock *tp)
{
	if (tcp_may_undo(tp)) {
		for_retrans_queue(skb, sk, tp)
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
		tp->lost_out = 0;
		tp->left_out = tp->sacked_out;
		tcp_undo_cwr(tp, true);
		NET_INC_STATS_BH(TCPLossUndo);
		tp->rto_count = 0;
		tp->undo_marker = 0;
		if (!tcp_is_reno(tp))
			tp->ca_state = CA_OPEN;
		return true;
	}
	return false;
}

static void tcp_try_to_open(sock *sk, tcp_sock *tp, int flag)
{
	tp->left_out = tp->sacked_out;
	if (!tp->retrans_out)
		tp->retrans_time = 0;
	if (flag & ACK_ECE)
		tcp_enter_cwr(tp);
	if (tp->ca_state != CA_CWR) {
		u8 state = (tp->left_out || tp->retrans_out || tp->undo_marker) ? CA_DISORDER
									       : CA_OPEN;
		if (tp->ca_state != state) {
			tp->ca_state = state;
			tp->recover_seq = tp->snd_nxt;
		}
		tcp_moderate_cwnd(tp);
	} else {
		tcp_cwnd_down(tp);
	}
}

// --- the state machine ----------------------------------------------------------------------

void tcp_fastretrans_alert(sock *sk, u32 prior_snd_una, int prior_packets, int flag)
{
	tcp_sock *tp = tcp_sk(sk);
	bool is_dupack = tp->snd_una == prior_snd_una && !(flag & ACK_NOT_DUP);

	if (!tp->packets_out)
		tp->sacked_out = 0;
	if (!tp->sacked_out)
		tp->fackets_out = 0;

	if (flag & ACK_ECE)
		tp->prior_ssthresh = 0;

	if (tp->sacked_out && tcp_check_sack_reneging(sk, tp))
		return;

	// A SACK beyond recover_seq proves the holes below the FACK distance lost.
	if ((flag & ACK_DATA_LOST) && before(tp->snd_una, tp->recover_seq) &&
	    tp->ca_state != CA_OPEN && tp->fackets_out > tp->reordering) {
		tcp_mark_head_lost(sk, tp, (int)(tp->fackets_out - tp->reordering), tp->recover_seq);
		NET_INC_STATS_BH(TCPLoss);
	}

	tcp_sync_left_out(tp);

	if (tp->ca_state == CA_OPEN) {
		TCP_ASSERT(tp->retrans_out == 0);
		tp->retrans_time = 0;
	} else if (!before(tp->snd_una, tp->recover_seq)) {
		switch (tp->ca_state) {
		case CA_LOSS:
			tp->rto_count = 0;
			if (tcp_try_undo_recovery(sk, tp))
				return;
			break;
		case CA_CWR:
			// Something above recover_seq is acknowledged: the CWR reached the peer.
			if (tp->snd_una != tp->recover_seq) {
				if (tp->snd_cwnd > tp->snd_ssthresh)
					tp->snd_cwnd = tp->snd_ssthresh;
				tp->cwnd_stamp = tcp_now();
				tp->ca_state = CA_OPEN;
			}
			break;
		case CA_DISORDER:
			tcp_try_undo_dsack(sk, tp);
			// With SACK the state is held at exactly recover_seq so that late D-SACKs
			// can still undo.
			if (!tp->undo_marker || tcp_is_reno(tp) || tp->snd_una != tp->recover_seq) {
				tp->undo_marker = 0;
				tp->ca_state = CA_OPEN;
			}
			break;
		case CA_RECOVERY:
			if (tcp_is_reno(tp))
				tcp_reset_reno_sack(tp);
			if (tcp_try_undo_recovery(sk, tp))
				return;
			if (tp->snd_cwnd > tp->snd_ssthresh)
				tp->snd_cwnd = tp->snd_ssthresh;
			tp->cwnd_stamp = tcp_now();
			break;
		}
	}

	switch (tp->ca_state) {
	case CA_RECOVERY:
		if (tp->snd_una == prior_snd_una) {
			if (tcp_is_reno(tp) && is_dupack)
				tcp_add_reno_sack(tp);
		} else {
			u32 acked = (u32)prior_packets - tp->packets_out;
			if (tcp_is_reno(tp))
				tcp_remove_reno_sacks(tp, acked);
			is_dupack = tcp_try_undo_partial(sk, tp, acked);
		}
		break;
	case CA_LOSS:
		if (flag & ACK_DATA_ACKED)
			tp->rto_count = 0;
		if (!tcp_try_undo_loss(sk, tp)) {
			tcp_moderate_cwnd(tp);
			tcp_xmit_retransmit_queue(sk);
			return;
		}
		if (tp->ca_state != CA_OPEN)
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (tp->snd_una != prior_snd_una)
				tcp_reset_reno_sack(tp);
			if (is_dupack)
				tcp_add_reno_sack(tp);
		}
		if (tp->ca_state == CA_DISORDER)
			tcp_try_undo_dsack(sk, tp);
		if (!tcp_time_to_recover(sk, tp)) {
			tcp_try_to_open(sk, tp, flag);
			return;
		}

		if (tcp_is_reno(tp))
			NET_INC_STATS_BH(TCPRenoRecovery);
		else
			NET_INC_STATS_BH(TCPSackRecovery);
		tp->recover_seq = tp->snd_nxt;
		tp->prior_ssthresh = 0;
		tp->undo_marker = tp->snd_una;
		tp->undo_retrans = (s32)tp->retrans_out;
		if (tp->ca_state < CA_CWR) {
			if (!(flag & ACK_ECE))
				tp->prior_ssthresh = tcp_prior_of(tcp_cur_ssthresh(tp));
			tp->snd_ssthresh = tcp_recalc_ssthresh(tp->snd_cwnd);
			tcp_queue_cwr(tp);
		}
		tp->cwnd_cnt = 0;
		tp->ca_state = CA_RECOVERY;
	}

	if (is_dupack || tcp_head_timedout(sk, tp))
		tcp_update_scoreboard(sk, tp);
	tcp_cwnd_down(tp);
	tcp_xmit_retransmit_queue(sk);
}
