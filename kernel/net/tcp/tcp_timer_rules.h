// The TCP timers' pure decisions, kept apart so that the host can check them: the back-off of
// the retransmission timeout, the retry limits of tcp_write_timeout with the orphan rules, the
// FIN-WAIT-2 remainder, the delayed-ACK timeout after the timer fired, and the SYN-ACK timer's
// thresholds and waits.
#pragma once

#include <tavro/types.h>

// Ticks at 100 a second. tcp_timer.cpp checks these against the shared constants of tcp.h.
#define TCP_TIMER_RTO_MAX 12000
#define TCP_TIMER_RTO_INIT 300
#define TCP_RESOURCE_PROBE_INTERVAL 50 // retry of a send that failed for local reasons
#define TCP_BUSY_RETRY 5               // write and keepalive timers of an owned sock
#define TCP_DELACK_BUSY_RETRY 4        // delayed-ACK timer of an owned sock
#define TCP_SYNACK_PERIOD 20           // the SYN-ACK timer of a listener with requests
#define TCP_SYNACK_BUDGET 68           // chains scanned per run: 2 x (512 / (300 / 20))
#define TCP_ORPHAN_MIN_SNDBUF 2048     // an orphan queueing more is a memory consumer

// The next retransmission timeout: doubled, at most 120 s.
inline u32 tcp_backoff_rto(u32 rto)
{
	return rto >= TCP_TIMER_RTO_MAX / 2 ? TCP_TIMER_RTO_MAX : 2 * rto;
}

// rto << backoff below the maximum: the zero-window prober still thinks the peer alive. The
// shift saturates instead of wrapping once the back-off exponent grows large.
inline bool tcp_probe_peer_alive(u32 rto, unsigned backoff)
{
	if (backoff >= 14)
		return rto == 0;
	return ((u64)rto << backoff) < TCP_TIMER_RTO_MAX;
}

// The retry limit of an orphan: the tunable, none once an ICMP error was heard from a peer
// that seems gone, 8 while the peer seems alive and the tunable is 0.
inline int tcp_orphan_retries_rule(int sysctl_retries, bool err_soft, bool alive)
{
	int retries = sysctl_retries;
	if (err_soft && !alive)
		retries = 0;
	if (!retries && alive)
		retries = 8;
	return retries;
}

// What tcp_write_timeout decides before the orphan test: whether the route gets negative
// advice, and the number of expiries after which the connection is given up.
struct tcp_timeout_plan {
	bool advice;
	int limit;
};
inline tcp_timeout_plan tcp_write_timeout_plan(bool syn_state, int rto_count, int syn_retries,
					       int sysctl_syn_retries, int retries1, int retries2)
{
	if (syn_state)
		return {rto_count > 0, syn_retries ? syn_retries : sysctl_syn_retries};
	return {rto_count >= retries1, retries2};
}

// The orphan count an orphan is measured against: doubled when it sent nothing for twice the
// largest RTO or the caller would not reset anyway, doubled again after an ICMP error.
inline int tcp_orphan_load(int orphans, u32 since_last_send, bool do_reset, bool err_soft)
{
	if (since_last_send > 2 * TCP_TIMER_RTO_MAX || !do_reset)
		orphans <<= 1;
	if (err_soft)
		orphans <<= 1;
	return orphans;
}

// A killed orphan resets its peer when it sent data in the last 60 s or its window is closed
// with nothing in flight: the peer may still be waiting.
inline bool tcp_orphan_kill_resets(bool do_reset, s32 since_last_send, u32 snd_wnd,
				   u32 packets_out)
{
	return do_reset || since_last_send <= 6000 || (!snd_wnd && !packets_out);
}

// The FIN-WAIT-2 time left for a TIME-WAIT bucket after the sock timer has waited the 60 s of
// TIME-WAIT: the lifetime (the option, else the tunable), at least 3.5 RTO, less 6000.
inline int tcp_fin_wait2_rest(int fin_wait2_timeout, int sysctl_fin_timeout, u32 rto)
{
	int tmo = fin_wait2_timeout ? fin_wait2_timeout : sysctl_fin_timeout;
	int rto35 = (int)(4 * rto - rto / 2);
	if (tmo < rto35)
		tmo = rto35;
	return tmo - 6000;
}

// The ACK timeout after the delayed-ACK timer had to send the ACK itself: doubled (at most the
// RTO) in bulk mode, back to the minimum when an interactive exchange stopped.
inline u32 tcp_delack_timer_ato(u32 ato, bool pingpong, u32 rto)
{
	if (pingpong)
		return 4;
	u32 doubled = 2 * ato;
	return doubled < rto ? doubled : rto;
}

// The retransmission threshold of a listener's requests: lowered, never below 2, while the
// queue is at least half full and old requests dominate the young ones.
inline int tcp_synack_thresh(int max_retries, int qlen, int qlen_young, int max_qlen_log)
{
	int thresh = max_retries;
	if (qlen >> (max_qlen_log - 1)) {
		int young = qlen_young << 1;
		while (thresh > 2) {
			if (qlen < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	return thresh;
}

// A request whose time has come gets another SYN-ACK while under the threshold (or, once
// ACKed under a deferred accept, while under the retry limit).
inline bool tcp_synack_retry(int retrans, int thresh, bool acked, int max_retries)
{
	return retrans < thresh || (acked && retrans < max_retries);
}

// The wait after the retrans-th SYN-ACK retransmission: the initial RTO doubled, at most the
// largest RTO (the shift saturates).
inline u32 tcp_synack_timeo(int retrans)
{
	if (retrans >= 6)
		return TCP_TIMER_RTO_MAX;
	u32 t = (u32)TCP_TIMER_RTO_INIT << retrans;
	return t < TCP_TIMER_RTO_MAX ? t : TCP_TIMER_RTO_MAX;
}

// The interval the keepalive timer waits next, with its verdict: 0 keep waiting, 1 probe,
// 2 give up (reset and abort).
struct tcp_keepalive_step {
	int action;
	u32 wait; // for action 0: the ticks still to wait
};
inline tcp_keepalive_step tcp_keepalive_decide(u32 idle, u32 keep, int probes_out, int max_probes)
{
	if (idle < keep)
		return {0, keep - idle};
	if (probes_out >= max_probes)
		return {2, 0};
	return {1, 0};
}
