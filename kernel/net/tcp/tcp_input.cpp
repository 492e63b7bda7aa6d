// The receive state machine: every segment for a full sock enters here. Header prediction takes
// pure ACKs and in-order data on a fast path; everything else meets the checks in their order
// (timestamps, sequence, reset, SYN, ACK, urgent data, text), and SYN-SENT and the closing states
// make their transitions.
#include "tcp_data_rules.h"
#include "tcp_internal.h"
#include "tcp_recv_fast.h"

#include <tavro/net/byteorder.h>
#include <tavro/net/dst.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/net.h>
#include <tavro/net/snmp.h>
#include <tavro/sched.h>
#include <tavro/task.h>
#include <tavro/time.h>

// NOP, NOP, kind 8, length 10: the timestamp option as a connection that uses it sends it.
#define TCP_TS_ALIGNED_WORD 0x0101080au
#define TCP_TS_ALIGNED_LEN 12
// The smallest estimate of the peer's MSS taken for ACK decisions.
#define TCP_MIN_RCV_MSS 88
// How long an ACK that waits for a reply to the SYN-ACK may be held back.
#define TCP_SYNACK_ACK_DELAY 20

// Header words need not be aligned in the buffer.
static u32 tcp_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// A header word as it lies (network order): compared with constants in network order. Read
// through a packed record, which loads it unaligned without the stack copy a memcpy leaves
// (that copy also gave every caller a frame).
struct __attribute__((packed, may_alias)) tcp_unaligned_word {
	u32 w;
};
static u32 tcp_word(const u8 *p)
{
	return reinterpret_cast<const tcp_unaligned_word *>(p)->w;
}

static int tcp_doff(const u8 *th)
{
	return (tcp_hdr(th)->doff_res >> 4) * 4;
}

static u8 tcp_flags(const u8 *th)
{
	return tcp_hdr(th)->flags;
}

// --- header prediction ---------------------------------------------------------------------------

void tcp_prediction_on(tcp_sock *tp)
{
	tp->prediction_word = htonl(tcp_prediction_word(tp->header_len, tp->snd_wnd, tp->snd_wscale));
}

void tcp_prediction_check(sock *sk, tcp_sock *tp)
{
	tcp_prediction_check_inline(sk, tp);
}

// --- checks shared by the slow paths ---------------------------------------------------------------

// The full parse of tcp_fast_parse_options, reached by a tail call so that its other cases
// need no frame.
static __attribute__((noinline)) int tcp_fast_parse_options_full(skbuff *skb, tcp_sock *tp)
{
	tcp_parse_options(skb, tp, 1);
	return 1;
}

// 0: no options at all; 1: the options were looked at (saw_ts says whether a timestamp came).
// Inline in both callers: its usual cases are a few loads and stores.
static inline __attribute__((always_inline)) int tcp_fast_parse_options(skbuff *skb,
									 const u8 *th, tcp_sock *tp)
{
	int doff = tcp_doff(th);
	if (doff == 20) {
		tp->saw_ts = 0;
		return 0;
	}
	if (tp->ts_ok && doff == 32 && tcp_word(th + 20) == htonl(TCP_TS_ALIGNED_WORD)) {
		tp->saw_ts = 1;
		tp->rcv_tsval = tcp_be32(th + 24);
		tp->rcv_tsecr = tcp_be32(th + 28);
		return 1;
	}
	return tcp_fast_parse_options_full(skb, tp);
}

static void tcp_store_ts_recent(tcp_sock *tp)
{
	tp->ts_recent = tp->rcv_tsval;
	tp->ts_recent_stamp = (s32)xtime.tv_sec;
}

// Only a segment at or below the last window update may move ts_recent.
static void tcp_replace_ts_recent(tcp_sock *tp, u32 seq)
{
	if (tp->saw_ts && !after(seq, tp->rcv_wup)) {
		if ((s32)(tp->rcv_tsval - tp->ts_recent) >= 0 ||
		    (s32)xtime.tv_sec >= tp->ts_recent_stamp + TCP_PAWS_24DAYS)
			tcp_store_ts_recent(tp);
	}
}

static bool tcp_may_update_window(const tcp_sock *tp, u32 ack, u32 seq, u32 nwin)
{
	return after(ack, tp->snd_una) || after(seq, tp->snd_wl1) ||
	       (seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

int tcp_disordered_ack(tcp_sock *tp, skbuff *skb)
{
	const u8 *th = skb->h;
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	u32 seq = cb->seq, ack = cb->ack_seq;
	u32 nwin = (u32)ntohs(tcp_hdr(th)->window) << tp->snd_wscale;

	// A duplicate pure ACK, in order, that changes nothing, whose timestamp is old by no more
	// than one RTO: reordering, not an old duplicate.
	return (tcp_flags(th) & TCPCB_FLAG_ACK) && seq == cb->end_seq && seq == tp->rcv_nxt &&
	       ack == tp->snd_una && !tcp_may_update_window(tp, ack, seq, nwin) &&
	       tp->ts_recent - tp->rcv_tsval <= tp->rto * 1024 / 100;
}

static bool tcp_paws_discard(tcp_sock *tp, skbuff *skb)
{
	return tcp_paws_reject(tp->ts_recent, tp->rcv_tsval, (s32)xtime.tv_sec, tp->ts_recent_stamp) &&
	       !tcp_disordered_ack(tp, skb);
}

static bool tcp_sequence(const tcp_sock *tp, u32 seq, u32 end_seq)
{
	return tcp_sequence_ok(seq, end_seq, tp->rcv_wup, tp->rcv_nxt,
			       tcp_receive_window(tp->rcv_wup, tp->rcv_wnd, tp->rcv_nxt));
}

static bool tcp_checksum_complete_user(sock *sk, skbuff *skb)
{
	return skb->ip_summed != CHECKSUM_UNNECESSARY && __tcp_checksum_complete_user(sk, skb);
}

// --- after input: what the send side may do now --------------------------------------------------

static void tcp_data_snd_check(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->send_head)
		__tcp_data_snd_check(sk, tp->send_head);
}

static void tcp_check_space(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->write_queue_shrunk) {
		tp->write_queue_shrunk = 0;
		if (sk->socket && (sk->socket->flags & (1u << SOCK_NOSPACE)))
			tcp_new_space(sk);
	}
}

static void tcp_ack_snd_check(sock *sk)
{
	if (tcp_sk(sk)->ack_pending & TCP_ACK_SCHED)
		tcp_ack_decision(sk, 1);
}

static bool tcp_in_quickack_mode(const tcp_sock *tp)
{
	return tp->ack_quick && !tp->ack_pingpong;
}

static void tcp_initialize_rcv_mss(tcp_sock *tp)
{
	u32 hint = tp->adv_mss < tp->cur_mss ? tp->adv_mss : tp->cur_mss;
	if (hint > tp->rcv_wnd / 2)
		hint = tp->rcv_wnd / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < TCP_MIN_RCV_MSS)
		hint = TCP_MIN_RCV_MSS;
	tp->ack_rcv_mss = (u16)hint;
}

// --- ESTABLISHED ---------------------------------------------------------------------------------

int tcp_rcv_established(sock *sk, skbuff *skb, const u8 *th, unsigned len)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);

	tp->saw_ts = 0;

	// Header prediction: the header's fourth word (data offset, flags, window) without the
	// reserved bits and PSH is the usual one, and the segment is the next expected.
	u32 word4 = tcp_word(th + 12);
	if ((word4 & htonl(TCP_PRED_MASK)) == tp->prediction_word && cb->seq == tp->rcv_nxt) {
		unsigned hlen = (unsigned)tp->header_len;

		if (hlen == 32) {
			if (tcp_word(th + 20) != htonl(TCP_TS_ALIGNED_WORD))
				goto slow_path;
			tp->saw_ts = 1;
			tp->rcv_tsval = tcp_be32(th + 24);
			tp->rcv_tsecr = tcp_be32(th + 28);
			// An older timestamp needs the PAWS test.
			if ((s32)(tp->rcv_tsval - tp->ts_recent) < 0)
				goto slow_path;
		}
		// The timestamp is stored only from segments known to be intact.
		bool store_ts = hlen == 32 && tp->rcv_nxt == tp->rcv_wup;

		if (len <= hlen) {
			if (len == hlen) {
				// A pure ACK: short segments were checksummed whole on entry.
				if (store_ts)
					tcp_store_ts_recent(tp);
				tcp_ack(sk, skb, 0);
				kfree_skb(skb);
				tcp_data_snd_check(sk);
				tcp_check_space(sk);
				return 0;
			}
			TCP_INC_STATS_BH(TcpInErrs);
			goto discard;
		}

		int eaten = 0;
		if (tp->reader_task == current && tp->copied_seq == tp->rcv_nxt &&
		    (s32)(len - hlen) <= tp->reader_len && sk->lock.users) {
			current->state = TASK_RUNNING;
			if (!tcp_copy_to_iovec(sk, skb, (int)hlen)) {
				if (store_ts)
					tcp_store_ts_recent(tp);
				__skb_pull(skb, hlen);
				tp->rcv_nxt = cb->end_seq;
				NET_INC_STATS_BH(TCPHPHitsToUser);
				eaten = 1;
			}
		}
		if (!eaten) {
			if (tcp_checksum_complete_user(sk, skb))
				goto csum_error;
			if (store_ts)
				tcp_store_ts_recent(tp);
			if ((s32)skb->truesize > sk->forward_alloc)
				goto step_ack;
			NET_INC_STATS_BH(TCPHPHits);
			__skb_pull(skb, hlen);
			__skb_queue_tail(&sk->receive_queue, skb);
			tcp_charge_recv_inline(skb, sk);
			tp->rcv_nxt = cb->end_seq;
		}

		tcp_event_data_recv_inline(sk, tp, skb);

		if (cb->ack_seq != tp->snd_una) {
			tcp_ack(sk, skb, ACK_DATA);
			tcp_data_snd_check(sk);
			tcp_check_space(sk);
			if (!(tp->ack_pending & TCP_ACK_SCHED))
				goto no_ack;
		}
		if (eaten) {
			if (tcp_in_quickack_mode(tp))
				tcp_send_ack(sk);
			else
				tcp_send_delayed_ack_inline(sk);
		} else {
			// The out-of-order queue is empty whenever the prediction word is set.
			tcp_ack_decision(sk, 0);
		}
no_ack:
		if (eaten)
			kfree_skb(skb);
		else
			sk->data_ready(sk, 0);
		return 0;
	}

slow_path:
	if (len < (unsigned)tcp_doff(th) || tcp_checksum_complete_user(sk, skb))
		goto csum_error;

	if (tcp_fast_parse_options(skb, th, tp) && tp->saw_ts && tcp_paws_discard(tp, skb)) {
		// A reset is taken whatever its timestamp.
		if (!(tcp_flags(th) & TCPCB_FLAG_RST)) {
			NET_INC_STATS_BH(PAWSEstabRejected);
			tcp_send_dupack(sk, skb);
			goto discard;
		}
	}

	if (!tcp_sequence(tp, cb->seq, cb->end_seq)) {
		if (!(tcp_flags(th) & TCPCB_FLAG_RST))
			tcp_send_dupack(sk, skb);
		goto discard;
	}

	if (tcp_flags(th) & TCPCB_FLAG_RST) {
		tcp_reset(sk);
		goto discard;
	}

	tcp_replace_ts_recent(tp, cb->seq);

	if ((tcp_flags(th) & TCPCB_FLAG_SYN) && !before(cb->seq, tp->rcv_nxt)) {
		TCP_INC_STATS_BH(TcpInErrs);
		NET_INC_STATS_BH(TCPAbortOnSyn);
		tcp_reset(sk);
		return 1;
	}

step_ack:
	if (tcp_flags(th) & TCPCB_FLAG_ACK)
		tcp_ack(sk, skb, ACK_SLOW_PATH);

	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);

	tcp_data_snd_check(sk);
	tcp_check_space(sk);
	tcp_ack_snd_check(sk);
	return 0;

csum_error:
	TCP_INC_STATS_BH(TcpInErrs);
discard:
	kfree_skb(skb);
	return 0;
}

// --- SYN-SENT ------------------------------------------------------------------------------------

// The options a rejected answer taught are forgotten.
static void tcp_undo_options(tcp_sock *tp, u16 saved_clamp)
{
	tp->ts_ok = 0;
	tp->sack_ok = 0;
	tp->ws_ok = 0;
	tp->snd_wscale = 0;
	tp->mss_clamp = saved_clamp;
}

// 1: the caller sends a reset; 0: consumed; -1: established, the caller goes on with the
// urgent step.
static int tcp_rcv_synsent_state_process(sock *sk, skbuff *skb, const u8 *th, unsigned)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	const tcphdr *h = tcp_hdr(th);
	u8 flags = h->flags;
	u16 saved_clamp = tp->mss_clamp;

	tcp_parse_options(skb, tp, 0);

	if (flags & TCPCB_FLAG_ACK) {
		// Only an ACK of exactly our SYN, whose timestamp echo lies within our attempt,
		// answers it.
		if (cb->ack_seq != tp->snd_nxt) {
			tcp_undo_options(tp, saved_clamp);
			return 1;
		}
		if (tp->saw_ts && tp->rcv_tsecr &&
		    !between(tp->rcv_tsecr, tp->retrans_time, (u32)jiffies)) {
			NET_INC_STATS_BH(PAWSActiveRejected);
			tcp_undo_options(tp, saved_clamp);
			return 1;
		}
		if (flags & TCPCB_FLAG_RST) {
			// An acceptable reset: the connection is refused.
			tcp_reset(sk);
			kfree_skb(skb);
			return 0;
		}
		if (!(flags & TCPCB_FLAG_SYN)) {
			tcp_undo_options(tp, saved_clamp);
			kfree_skb(skb);
			return 0;
		}

		// The SYN-ACK.
		if ((tp->ecn_flags & TCP_ECN_OK) &&
		    (!(flags & TCPCB_FLAG_ECE) || (flags & TCPCB_FLAG_CWR)))
			tp->ecn_flags &= ~TCP_ECN_OK;

		tp->snd_wl1 = cb->seq;
		tcp_ack(sk, skb, ACK_SLOW_PATH);

		tp->rcv_nxt = cb->seq + 1;
		tp->rcv_wup = cb->seq + 1;
		// A SYN's window is never scaled.
		tp->snd_wnd = ntohs(h->window);
		tp->snd_wl1 = cb->seq;

		if (!tp->ws_ok) {
			tp->snd_wscale = tp->rcv_wscale = 0;
			if (tp->window_clamp > 65535)
				tp->window_clamp = 65535;
		}
		if (tp->saw_ts) {
			tp->ts_ok = 1;
			tp->header_len = 32;
			tp->adv_mss -= TCP_TS_ALIGNED_LEN;
			tcp_store_ts_recent(tp);
		} else {
			tp->header_len = 20;
		}
		if ((tp->sack_ok & TCP_SACK_OK) && sysctl_tcp_fack)
			tp->sack_ok |= TCP_FACK_OK;

		tcp_sync_mss(sk, tp->last_pmtu);
		tcp_initialize_rcv_mss(tp);
		tcp_init_metrics(sk);
		tcp_init_buffer_space(sk);

		if (sk->keepalive)
			tcp_reset_keepalive_timer(sk, tp->keepalive_time ? tp->keepalive_time
									  : (u32)sysctl_tcp_keepalive_time);

		if (!tp->snd_wscale)
			tcp_prediction_on(tp);
		else
			tp->prediction_word = 0;

		tp->copied_seq = tp->rcv_nxt;
		tcp_change_state(sk, TCP_ESTABLISHED);
		if (!sk->dead) {
			sk->state_change(sk);
			sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
		}

		if (tp->write_pending || tp->defer_accept || tp->ack_pingpong) {
			// Data of ours or an interactive exchange will follow soon: let the ACK
			// ride on it.
			tp->ack_pending |= TCP_ACK_SCHED;
			tp->ack_last_data_time = (u32)jiffies;
			tp->ack_ato = TCP_ATO_MIN;
			tcp_incr_quickack(tp);
			tcp_enter_quickack_mode(tp);
			tcp_arm_xmit_timer(sk, TIMER_DELACK, TCP_SYNACK_ACK_DELAY);
			kfree_skb(skb);
			return 0;
		}
		tcp_send_ack(sk);
		return -1;
	}

	if (flags & TCPCB_FLAG_RST) {
		tcp_undo_options(tp, saved_clamp);
		kfree_skb(skb);
		return 0;
	}

	if (tp->ts_recent_stamp && tp->saw_ts &&
	    (s32)(tp->rcv_tsval - tp->ts_recent) < 0 &&
	    (s32)xtime.tv_sec < tp->ts_recent_stamp + TCP_PAWS_24DAYS) {
		tcp_undo_options(tp, saved_clamp);
		kfree_skb(skb);
		return 0;
	}

	if (flags & TCPCB_FLAG_SYN) {
		// Crossed SYNs (or a connection to ourselves): answer with a SYN-ACK.
		tcp_change_state(sk, TCP_SYN_RECV);
		if (tp->saw_ts) {
			tp->ts_ok = 1;
			tcp_store_ts_recent(tp);
			tp->header_len = 32;
		} else {
			tp->header_len = 20;
		}
		tp->rcv_nxt = cb->seq + 1;
		tp->rcv_wup = cb->seq + 1;
		tp->snd_wnd = ntohs(h->window);
		tp->snd_wl1 = cb->seq;
		tp->max_snd_wnd = tp->snd_wnd;
		if ((tp->ecn_flags & TCP_ECN_OK) &&
		    (!(flags & TCPCB_FLAG_ECE) || !(flags & TCPCB_FLAG_CWR)))
			tp->ecn_flags &= ~TCP_ECN_OK;
		tcp_sync_mss(sk, tp->last_pmtu);
		tcp_initialize_rcv_mss(tp);
		tcp_send_synack(sk);
		// Data on the SYN is not kept: the peer sends it again.
		kfree_skb(skb);
		return 0;
	}

	tcp_undo_options(tp, saved_clamp);
	kfree_skb(skb);
	return 0;
}

// --- every state but ESTABLISHED -----------------------------------------------------------------

// Data beyond rcv_nxt (a FIN is not data).
static bool tcp_new_data(const tcp_sock *tp, tcp_skb_cb *cb, const u8 *th)
{
	return cb->end_seq != cb->seq &&
	       after(cb->end_seq - ((tcp_flags(th) & TCPCB_FLAG_FIN) ? 1 : 0), tp->rcv_nxt);
}

int tcp_rcv_state_process(sock *sk, skbuff *skb, const u8 *th, unsigned len)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	u8 flags = tcp_flags(th);
	bool queued = false;

	tp->saw_ts = 0;

	switch (sk->state) {
	case TCP_CLOSE:
		goto discard;

	case TCP_LISTEN:
		if (flags & TCPCB_FLAG_ACK)
			return 1;
		if (flags & TCPCB_FLAG_SYN) {
			if (tp->af_ops->conn_request(sk, skb) < 0)
				return 1;
		}
		goto discard; // data on a SYN is not kept

	case TCP_SYN_SENT: {
		int r = tcp_rcv_synsent_state_process(sk, skb, th, len);
		if (r >= 0)
			return r;
		tcp_urg(sk, skb, th);
		kfree_skb(skb);
		tcp_data_snd_check(sk);
		tcp_check_space(sk);
		return 0;
	}
	}

	if (tcp_fast_parse_options(skb, th, tp) && tp->saw_ts && tcp_paws_discard(tp, skb)) {
		if (!(flags & TCPCB_FLAG_RST)) {
			NET_INC_STATS_BH(PAWSEstabRejected);
			tcp_send_dupack(sk, skb);
			goto discard;
		}
	}

	if (!tcp_sequence(tp, cb->seq, cb->end_seq)) {
		if (!(flags & TCPCB_FLAG_RST))
			tcp_send_dupack(sk, skb);
		goto discard;
	}

	if (flags & TCPCB_FLAG_RST) {
		tcp_reset(sk);
		goto discard;
	}

	tcp_replace_ts_recent(tp, cb->seq);

	if ((flags & TCPCB_FLAG_SYN) && !before(cb->seq, tp->rcv_nxt)) {
		NET_INC_STATS_BH(TCPAbortOnSyn);
		tcp_reset(sk);
		return 1;
	}

	if (!(flags & TCPCB_FLAG_ACK))
		goto discard;

	{
		int acceptable = tcp_ack(sk, skb, ACK_SLOW_PATH);
		switch (sk->state) {
		case TCP_SYN_RECV:
			if (!acceptable)
				return 1;
			tp->copied_seq = tp->rcv_nxt;
			tcp_change_state(sk, TCP_ESTABLISHED);
			sk->state_change(sk);
			if (sk->socket)
				sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
			tp->snd_una = cb->ack_seq;
			tp->snd_wnd = (u32)ntohs(tcp_hdr(th)->window) << tp->snd_wscale;
			tp->snd_wl1 = cb->seq;
			// The handshake gives the first RTT sample.
			if (tp->saw_ts && tp->rcv_tsecr && !tp->srtt)
				tcp_ack_saw_tstamp(tp, 0);
			if (tp->ts_ok)
				tp->adv_mss -= TCP_TS_ALIGNED_LEN;
			tcp_init_metrics(sk);
			tcp_initialize_rcv_mss(tp);
			tcp_init_buffer_space(sk);
			tcp_prediction_on(tp);
			break;

		case TCP_FIN_WAIT1:
			if (tp->snd_una != tp->write_seq)
				break;
			tcp_change_state(sk, TCP_FIN_WAIT2);
			sk->shutdown |= SEND_SHUTDOWN;
			if (sk->dst_cache && sk->dst_cache->neighbour)
				sk->dst_cache->neighbour->confirmed = (u32)jiffies;
			if (!sk->dead) {
				sk->state_change(sk); // wakes a lingering close
				break;
			}
			if (tp->fin_wait2_timeout < 0 || tcp_new_data(tp, cb, th)) {
				tcp_finish(sk);
				NET_INC_STATS_BH(TCPAbortOnData);
				return 1;
			}
			{
				int tmo = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : sysctl_tcp_fin_timeout;
				int rto35 = (int)((tp->rto << 2) - (tp->rto >> 1));
				if (tmo < rto35)
					tmo = rto35;
				if (tmo > TCP_TIMEWAIT_LEN) {
					// The rest is spent in TIME-WAIT later.
					tcp_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
				} else if ((flags & TCPCB_FLAG_FIN) || sk->lock.users) {
					// A bucket now would lose the FIN of this segment, or the
					// owner still works on the sock.
					tcp_reset_keepalive_timer(sk, (unsigned long)tmo);
				} else {
					tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
					goto discard;
				}
			}
			break;

		case TCP_CLOSING:
			if (tp->snd_una == tp->write_seq) {
				tcp_time_wait(sk, TCP_TIME_WAIT, 0);
				goto discard;
			}
			break;

		case TCP_LAST_ACK:
			if (tp->snd_una == tp->write_seq) {
				tcp_update_metrics(sk);
				tcp_finish(sk);
				goto discard;
			}
			break;
		}
	}

	tcp_urg(sk, skb, th);

	switch (sk->state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
		// The peer's FIN came already: only a retransmission reaching below it goes on.
		if (!before(cb->seq, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		// New data for a receive side that was shut down is answered with a reset.
		if ((sk->shutdown & RCV_SHUTDOWN) && tcp_new_data(tp, cb, th)) {
			NET_INC_STATS_BH(TCPAbortOnData);
			tcp_reset(sk);
			return 1;
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_queue(sk, skb);
		queued = true;
		break;
	}

	// tcp_data_queue may have closed the connection or made it a TIME-WAIT bucket.
	if (sk->state != TCP_CLOSE) {
		tcp_data_snd_check(sk);
		tcp_check_space(sk);
		tcp_ack_snd_check(sk);
	}

	if (queued)
		return 0;
discard:
	kfree_skb(skb);
	return 0;
}
