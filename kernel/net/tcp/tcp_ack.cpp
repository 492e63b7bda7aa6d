// The sender's half of TCP input: whether an acknowledgement is new, stale or impossible, the
// send window, the retransmission queue's cleaning with RTT sampling and the RTO, cwnd growth,
// the zero-window probe's reaction, the send-side checks after input, and the options parser.
#include "tcp_ack_rules.h"
#include "tcp_internal.h"
#include "tcp_output.h"

#include <tavro/net/byteorder.h>
#include <tavro/net/dst.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/net.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>

static inline bool tcp_ca_reducing(const tcp_sock *tp)
{
	return tp->ca_state == CA_CWR || tp->ca_state == CA_RECOVERY;
}

// The peer answered: the route's neighbour is known to be reachable now.
static void tcp_confirm_dst(sock *sk)
{
	dst *d = sk->dst_cache;
	if (d && d->neighbour)
		d->neighbour->confirmed = (u32)jiffies;
}

// Header prediction may be on only while nothing slows the receive path down. Inline, so that
// the plain ACK's window update stays without a frame.
__attribute__((always_inline)) static inline void tcp_fast_path_check(sock *sk, tcp_sock *tp)
{
	if (!skb_queue_len(&tp->ofo_queue) && tp->rcv_wnd && sk->rmem_alloc < sk->rcvbuf &&
	    !tp->urg_data)
		tp->prediction_word = htonl(((u32)tp->header_len << 26) | 0x00100000u |
					    (tp->snd_wnd >> tp->snd_wscale));
}

// Takes the window of segment skb when it is at least as new as the one that set it last;
// snd_una moves to ack in every case. A window larger than any before resynchronises the MSS:
// at once, or, where grew is given, by the caller before anything reads the MSS (*grew set).
__attribute__((always_inline)) static inline int
tcp_ack_update_window(sock *sk, tcp_sock *tp, skbuff *skb, u32 ack, u32 ack_seq, bool *grew)
{
	int flag = 0;
	u32 nwin = (u32)ntohs(tcp_hdr(skb->h)->window) << tp->snd_wscale;

	if (tcp_may_update_window(ack, tp->snd_una, ack_seq, tp->snd_wl1, nwin, tp->snd_wnd)) {
		flag = ACK_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			tcp_fast_path_check(sk, tp);
			if (nwin > tp->max_snd_wnd) {
				tp->max_snd_wnd = nwin;
				if (grew)
					*grew = true;
				else
					tcp_sync_mss(sk, tp->last_pmtu);
			}
		}
	}
	tp->snd_una = ack;
	return flag;
}

__attribute__((always_inline)) static inline void tcp_ack_rtt_sample(tcp_sock *tp, u32 m)
{
	tcp_rtt_estimator(*tp, m);
	tcp_set_rto(*tp);
}

void tcp_ack_saw_tstamp(tcp_sock *tp, int flag)
{
	// The echo dates the segment that provoked this ACK, so even an ACK of a retransmission
	// gives a sound sample.
	tcp_ack_rtt_sample(tp, (u32)jiffies - tp->rcv_tsecr);
}

// Without timestamps the ACK of a retransmitted segment may answer either copy: no sample.
static void tcp_ack_no_tstamp(tcp_sock *tp, u32 seq_rtt, int flag)
{
	if (flag & ACK_RETRANS_ACKED)
		return;
	tcp_ack_rtt_sample(tp, seq_rtt);
}

// The body of tcp_clean_rtx_queue, inlined in tcp_ack: a call of its own there costs a second
// frame for every acknowledgement.
__attribute__((always_inline)) static inline int clean_rtx_queue(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 now = (u32)jiffies;
	int flag = 0;
	s32 seq_rtt = -1;

	for (skbuff *skb = skb_peek(&sk->write_queue); skb && skb != tp->send_head;
	     skb = skb_peek(&sk->write_queue)) {
		tcp_skb_cb *scb = TCP_SKB_CB(skb);
		if (after(scb->end_seq, tp->snd_una))
			break;
		u8 sacked = scb->sacked;

		flag |= (scb->tcp_flags & TCPCB_FLAG_SYN) ? ACK_SYN_ACKED : ACK_DATA_ACKED;
		if (sacked) {
			if (sacked & TCPCB_RETRANS) {
				if (sacked & TCPCB_SACKED_RETRANS)
					tp->retrans_out--;
				flag |= ACK_RETRANS_ACKED;
				seq_rtt = -1;
			} else if (seq_rtt < 0) {
				seq_rtt = (s32)(now - scb->when);
			}
			if (sacked & TCPCB_SACKED_ACKED)
				tp->sacked_out--;
			if (sacked & TCPCB_LOST)
				tp->lost_out--;
			if ((sacked & TCPCB_URG) && tp->urg_mode && !before(scb->end_seq, tp->snd_up))
				tp->urg_mode = 0;
		} else if (seq_rtt < 0) {
			seq_rtt = (s32)(now - scb->when);
		}
		if (tp->fackets_out)
			tp->fackets_out--;
		tp->packets_out--;
		__skb_unlink(skb, &sk->write_queue);
		sk->wmem_queued -= (s32)skb->truesize;
		sk->forward_alloc += (s32)skb->truesize;
		kfree_skb(skb);
	}

	// retrans_time held the first SYN's send time for the handshake's checks. Once the SYN is
	// acknowledged with nothing retransmitted outstanding it must not outlive it: the first
	// timeout of the connection is to date its own retransmission, or the timestamp echo of
	// a spurious one could never prove it needless.
	if ((flag & ACK_SYN_ACKED) && !tp->retrans_out)
		tp->retrans_time = 0;

	if (flag & ACK_ACKED) {
		// Once for all the segments freed above: only the space check after the input reads it,
		// and no step of the loop (nor the freeing) reaches that.
		tp->write_queue_shrunk = 1;
		// The timestamp echo's sample as tcp_ack_saw_tstamp takes it, inline.
		if (tp->saw_ts && tp->rcv_tsecr)
			tcp_ack_rtt_sample(tp, (u32)jiffies - tp->rcv_tsecr);
		else if (seq_rtt >= 0)
			tcp_ack_no_tstamp(tp, (u32)seq_rtt, flag);
		if (!tp->packets_out)
			tp->pending_timer = 0; // tcp_clear_xmit_timer(TIMER_RETRANS)
		else
			tcp_arm_retrans_timer(sk);
	}

	// The counts are read once for both checks: all are zero on almost every ACK.
	u32 tagged = tp->sacked_out | tp->lost_out | tp->retrans_out;
	if ((int)tagged < 0) {
		TCP_ASSERT((int)tp->sacked_out >= 0);
		TCP_ASSERT((int)tp->lost_out >= 0);
		TCP_ASSERT((int)tp->retrans_out >= 0);
	}
	if (tagged && !tp->packets_out && tp->sack_ok) {
		// Nothing is in flight, so no segment can carry a tag: what is left is a counting fault.
		if (tp->lost_out) {
			printk("<7>Leak l=%u %d\n", tp->lost_out, tp->ca_state);
			tp->lost_out = 0;
		}
		if (tp->sacked_out) {
			printk("<7>Leak s=%u %d\n", tp->sacked_out, tp->ca_state);
			tp->sacked_out = 0;
		}
		if (tp->retrans_out) {
			printk("<7>Leak r=%u %d\n", tp->retrans_out, tp->ca_state);
			tp->retrans_out = 0;
		}
	}
	return flag;
}

int tcp_clean_rtx_queue(sock *sk)
{
	return clean_rtx_queue(sk);
}

static void tcp_ack_probe(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	if (!after(TCP_SKB_CB(tp->send_head)->end_seq, tp->snd_una + tp->snd_wnd)) {
		// The window admits the head: the next send check transmits it.
		tp->backoff = 0;
		tcp_clear_xmit_timer(sk, TIMER_PROBE0);
	} else {
		tcp_arm_xmit_timer(sk, TIMER_PROBE0, tcp_backoff_interval(tp->rto, tp->backoff));
	}
}

// tcp_ack's steps once the ACK is taken and something is in flight: the cleaning of the
// retransmission queue, the congestion window and the route's confirmation. Out of line, so that
// an ACK of a sock with nothing in flight needs no frame.
static __attribute__((noinline)) int tcp_ack_in_flight(sock *sk, int flag, u32 prior_snd_una)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 prior_packets = tp->packets_out;
	u32 prior_in_flight = tcp_packets_in_flight(tp);

	flag |= clean_rtx_queue(sk);

	bool dubious = !(flag & ACK_NOT_DUP) || (flag & ACK_CA_ALERT) || tp->ca_state != CA_OPEN;
	if (dubious) {
		if ((flag & ACK_DATA_ACKED) && prior_in_flight >= tp->snd_cwnd &&
		    tcp_may_raise_cwnd(flag & ACK_ECE, tp->snd_cwnd, tp->snd_ssthresh,
				       tcp_ca_reducing(tp)))
			tcp_cong_avoid(*tp, (u32)jiffies);
		tcp_fastretrans_alert(sk, prior_snd_una, (int)prior_packets, flag);
	} else if ((flag & ACK_DATA_ACKED) && prior_in_flight >= tp->snd_cwnd) {
		tcp_cong_avoid(*tp, (u32)jiffies);
	}

	if ((flag & ACK_FORWARD_PROGRESS) || !(flag & ACK_NOT_DUP))
		tcp_confirm_dst(sk);
	return 1;
}

// tcp_ack_probe for an ACK taken with nothing in flight: its result is tcp_ack's.
static __attribute__((noinline)) int tcp_ack_probe_taken(sock *sk)
{
	tcp_ack_probe(sk);
	return 1;
}

// The end of a taken ACK: with nothing in flight the probe's check, else the cleaning.
__attribute__((always_inline)) static inline int tcp_ack_rest(sock *sk, int flag, u32 prior_snd_una)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->packets_out) {
		tp->probes_out = 0;
		if (tp->send_head)
			return tcp_ack_probe_taken(sk);
		return 1;
	}
	return tcp_ack_in_flight(sk, flag, prior_snd_una);
}

// The MSS's resynchronisation for a plain ACK's window larger than any before, then the end.
// Out of line: its call needs the frame that the plain ACK does without.
static __attribute__((noinline)) int tcp_ack_sync_taken(sock *sk, int flag, u32 prior_snd_una)
{
	tcp_sync_mss(sk, tcp_sk(sk)->last_pmtu);
	return tcp_ack_rest(sk, flag, prior_snd_una);
}

// The steps of tcp_ack once the ACK is known to lie within snd_una..snd_nxt. `plain` (a constant)
// says it carries no SACK blocks: every step up to the cleaning is then a leaf step or a tail
// call, and a window larger than any before resynchronises the MSS after the steps that follow
// the update, none of which reads or changes what the resynchronisation reads or sets (the
// path's MTU, header lengths, clamp, largest window, current MSS).
template <bool plain>
__attribute__((always_inline)) static inline int tcp_ack_taken(sock *sk, skbuff *skb, int flag,
							       u32 prior_snd_una)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	u32 ack_seq = cb->seq;
	u32 ack = cb->ack_seq;
	bool grew = false;

	if (!(flag & ACK_SLOW_PATH) && after(ack, prior_snd_una)) {
		// The caller vouched for the segment (header prediction): the window is unchanged.
		tp->snd_wl1 = ack_seq;
		tp->snd_una = ack;
		flag |= ACK_WIN_UPDATE;
		NET_INC_STATS_BH(TCPHPAcks);
	} else {
		if (cb->seq != cb->end_seq)
			flag |= ACK_DATA;
		else
			NET_INC_STATS_BH(TCPPureAcks);
		flag |= tcp_ack_update_window(sk, tp, skb, ack, ack_seq, plain ? &grew : nullptr);
		if (!plain && cb->sacked)
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una);
		u8 th_flags = tcp_hdr(skb->h)->flags;
		if ((th_flags & TCPCB_FLAG_ECE) && !(th_flags & TCPCB_FLAG_SYN) &&
		    (tp->ecn_flags & TCP_ECN_OK))
			flag |= ACK_ECE;
	}

	sk->err_soft = 0;
	tp->last_ack_time = (u32)jiffies;
	if (plain && grew)
		return tcp_ack_sync_taken(sk, flag, prior_snd_una);
	return tcp_ack_rest(sk, flag, prior_snd_una);
}

// tcp_ack for an ACK beyond snd_nxt or before snd_una, or one with SACK blocks.
static __attribute__((noinline)) int tcp_ack_general(sock *sk, skbuff *skb, int flag)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	u32 prior_snd_una = tp->snd_una;
	u32 ack = cb->ack_seq;

	if (after(ack, tp->snd_nxt))
		goto uninteresting;
	if (before(ack, prior_snd_una)) {
		// An old ACK may still carry news of what the peer holds.
		if (cb->sacked)
			tcp_sacktag_write_queue(sk, skb, prior_snd_una);
		goto uninteresting;
	}
	return tcp_ack_taken<false>(sk, skb, flag, prior_snd_una);

uninteresting:
	if (sk->debug)
		printk("<7>Ack %u out of %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
	return 0;
}

int tcp_ack(sock *sk, skbuff *skb, int flag)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	u32 prior_snd_una = tp->snd_una;
	u32 ack = cb->ack_seq;

	// The plain ACK, within snd_una..snd_nxt and without SACK blocks, takes its steps up to
	// the cleaning without a frame; the checks read only what the general path reads first.
	if (after(ack, tp->snd_nxt) || before(ack, prior_snd_una) || cb->sacked)
		return tcp_ack_general(sk, skb, flag);
	return tcp_ack_taken<true>(sk, skb, flag, prior_snd_una);
}

void tcp_cwnd_application_limited(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	if (tp->ca_state == CA_OPEN && sk->socket &&
	    !(sk->socket->flags & (1u << SOCK_NOSPACE))) {
		// The application, not the network, kept the window unused: shrink it towards what
		// was used, remembering the old size in ssthresh.
		u32 win_used = tp->cwnd_used > 2 ? tp->cwnd_used : 2;
		if (win_used < tp->snd_cwnd) {
			tp->snd_ssthresh = tcp_current_ssthresh(tp->snd_ssthresh, tp->snd_cwnd,
								tcp_ca_reducing(tp));
			tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
		}
		tp->cwnd_used = 0;
	}
	tp->cwnd_stamp = (u32)jiffies;
}

void tcp_new_space(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	if (tp->packets_out < tp->snd_cwnd && !(sk->user_locks & SOCK_SNDBUF_LOCK) &&
	    !tcp_memory_pressure && tcp_memory_allocated < sysctl_tcp_mem[0]) {
		// Room for two windows of full segments with their overhead (320 bytes each).
		u32 demand = tp->snd_cwnd > (u32)tp->reordering + 1 ? tp->snd_cwnd
								    : (u32)tp->reordering + 1;
		int sndmem = (int)(2 * demand * ((u32)tp->mss_clamp + 320));
		if (sndmem > sk->sndbuf)
			sk->sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
		tp->cwnd_stamp = (u32)jiffies;
	}
	sk->write_space(sk);
}

void __tcp_data_snd_check(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);

	if (after(TCP_SKB_CB(skb)->end_seq, tp->snd_una + tp->snd_wnd) ||
	    tcp_packets_in_flight(tp) >= tp->snd_cwnd || tcp_write_xmit(sk, tp->nagle_off)) {
		// Nothing in flight will bring an ACK: only the probe timer can reopen the window.
		if (!tp->packets_out && !tp->pending_timer)
			tcp_arm_xmit_timer(sk, TIMER_PROBE0, tp->rto);
	}
}

// The warning for a window scale above the largest, out of line with the walk below: both are
// reached by tail calls, so that the sent layouts are parsed without a frame.
static __attribute__((noinline)) void tcp_warn_wscale(int bad)
{
	if (net_ratelimit())
		printk("tcp_parse_options: Illegal window scaling value %d >14 received.\n", bad);
}

// The tunables the options parse obeys, as they are now.
static inline tcp_opt_tunables tcp_opt_tunables_now()
{
	return tcp_opt_tunables{sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack};
}

// The walk for a layout this system does not send. The tunables are read again: the first
// step, finding neither sent layout, wrote nothing but saw_ts, so the parse is the one that
// reads them here once.
template <class T>
static __attribute__((noinline)) void parse_other_layout(skbuff *skb, T &tp, int estab)
{
	tcp_opt_tunables t = tcp_opt_tunables_now();
	int bad = tcp_parse_other_layout(skb->h, tp, estab, t, &TCP_SKB_CB(skb)->sacked);
	if (bad >= 0)
		tcp_warn_wscale(bad);
}

template <class T> static inline void parse_options(skbuff *skb, T &tp, int estab)
{
	tcp_opt_tunables t = tcp_opt_tunables_now();
	int r = tcp_parse_sent_layouts(skb->h, tp, estab, t);
	if (r == TCP_OPT_OTHER_LAYOUT)
		parse_other_layout(skb, tp, estab);
	else if (r >= 0)
		tcp_warn_wscale(r);
}

void tcp_parse_options(skbuff *skb, tcp_sock *tp, int estab)
{
	parse_options(skb, *tp, estab);
}

void tcp_parse_options(skbuff *skb, tcp_opt_record *opts, int estab)
{
	parse_options(skb, *opts, estab);
}
