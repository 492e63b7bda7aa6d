// The pure arithmetic of the sender's ACK processing and loss recovery, shared by the kernel and
// its host tests: the RTT estimator and RTO, congestion-window growth and rate halving, the
// send-window update rule, the probe back-off, and the walk of a segment's TCP options.
// The templates work on any record with tcp_sock's field names (the kernel passes tcp_sock).
#pragma once

#include <tavro/net/tcp_seq.h>
#include <tavro/types.h>

constexpr u32 tcp_ack_rto_max = 12000;   // ticks: cap of rto and of every timer interval
constexpr u32 tcp_ack_rttvar_min = 20;   // ticks: floor of rttvar and rtt_mdev_max
constexpr u32 tcp_ack_wscale_max = 14;

// --- RTT estimation -------------------------------------------------------------------------

// One RTT sample of mrtt ticks into srtt (x8), rtt_mdev (x4), rtt_mdev_max and rttvar. The error
// terms are signed; falling RTTs move the deviation with gain 1/32 rather than 1/4, so a sudden
// improvement does not inflate the variance. rttvar follows the largest deviation of one RTT
// period (a window of data, ended when snd_una passes rttvar_seq) and decays by a quarter of the
// excess at each period's end.
template <class T> inline void tcp_rtt_estimator(T &tp, u32 mrtt)
{
	s32 m = (s32)mrtt;
	if (m == 0)
		m = 1; // a sample below the clock's resolution still counts
	if (tp.srtt != 0) {
		m -= (s32)(tp.srtt >> 3);
		tp.srtt += (u32)m;
		if (m < 0) {
			m = -m;
			m -= (s32)(tp.rtt_mdev >> 2);
			if (m > 0)
				m >>= 3;
		} else {
			m -= (s32)(tp.rtt_mdev >> 2);
		}
		tp.rtt_mdev += (u32)m;
		if (tp.rtt_mdev > tp.rtt_mdev_max) {
			tp.rtt_mdev_max = tp.rtt_mdev;
			if (tp.rtt_mdev_max > tp.rttvar)
				tp.rttvar = tp.rtt_mdev_max;
		}
		if (after(tp.snd_una, tp.rttvar_seq)) {
			if (tp.rtt_mdev_max < tp.rttvar)
				tp.rttvar -= (tp.rttvar - tp.rtt_mdev_max) >> 2;
			// The next period ends when what is in flight now is acknowledged.
			tp.rttvar_seq = tp.snd_nxt;
			tp.rtt_mdev_max = tcp_ack_rttvar_min;
		}
	} else {
		tp.srtt = (u32)m << 3;
		tp.rtt_mdev = (u32)m << 2;
		tp.rtt_mdev_max = tp.rtt_mdev > tcp_ack_rttvar_min ? tp.rtt_mdev : tcp_ack_rttvar_min;
		tp.rttvar = tp.rtt_mdev_max;
		tp.rttvar_seq = tp.snd_nxt;
	}
}

// RTO = SRTT + RTTVAR-like term, capped at 120 s; a fresh sample ends any back-off. The only
// lower bound is the floor inside rttvar.
template <class T> inline void tcp_set_rto(T &tp)
{
	u32 rto = (tp.srtt >> 3) + tp.rttvar;
	tp.rto = rto > tcp_ack_rto_max ? tcp_ack_rto_max : rto;
	tp.backoff = 0;
}

// rto << backoff without overflow, at most 120 s.
inline u32 tcp_backoff_interval(u32 rto, unsigned backoff)
{
	if (backoff >= 14 || rto > (tcp_ack_rto_max >> backoff))
		return tcp_ack_rto_max;
	return rto << backoff;
}

// --- congestion window ----------------------------------------------------------------------

// One growth step (at most one per ACK): slow start below ssthresh, otherwise one segment per
// window's worth of ACKs.
template <class T> inline void tcp_cong_avoid(T &tp, u32 now)
{
	if (tp.snd_cwnd <= tp.snd_ssthresh) {
		if (tp.snd_cwnd < tp.cwnd_clamp)
			tp.snd_cwnd++;
	} else if (tp.cwnd_cnt >= tp.snd_cwnd) {
		if (tp.snd_cwnd < tp.cwnd_clamp)
			tp.snd_cwnd++;
		tp.cwnd_cnt = 0;
	} else {
		tp.cwnd_cnt++;
	}
	tp.cwnd_stamp = now;
}

// The window may grow on this ACK: not after an ECN echo once past ssthresh, and not while the
// window is being reduced (reducing: the CWR or Recovery state).
inline bool tcp_may_raise_cwnd(bool ece, u32 snd_cwnd, u32 snd_ssthresh, bool reducing)
{
	return (!ece || snd_cwnd < snd_ssthresh) && !reducing;
}

// ssthresh as it stands: held during a reduction, otherwise at least three quarters of cwnd
// (what an undo or the application-limited shrink must not go below).
inline u32 tcp_current_ssthresh(u32 snd_ssthresh, u32 snd_cwnd, bool reducing)
{
	if (reducing)
		return snd_ssthresh;
	u32 q = (snd_cwnd >> 1) + (snd_cwnd >> 2);
	return snd_ssthresh > q ? snd_ssthresh : q;
}

// The ssthresh a loss or congestion signal sets: half the window, at least 2.
inline u32 tcp_recalc_ssthresh(u32 snd_cwnd)
{
	u32 h = snd_cwnd >> 1;
	return h > 2 ? h : 2;
}

// One rate-halving step: a segment less every second ACK, never below ssthresh/2, never more
// than one segment above what is in flight.
template <class T> inline void tcp_cwnd_down_step(T &tp, u32 in_flight, u32 now)
{
	u32 decr = tp.cwnd_cnt + 1u;
	tp.cwnd_cnt = (u16)(decr & 1);
	decr >>= 1;
	if (decr && tp.snd_cwnd > tp.snd_ssthresh / 2)
		tp.snd_cwnd -= decr;
	if (tp.snd_cwnd > in_flight + 1)
		tp.snd_cwnd = in_flight + 1;
	tp.cwnd_stamp = now;
}

// --- the send window ------------------------------------------------------------------------

// A segment may set the send window when it acknowledges something new, is newer than the one
// that last set it, or is that same segment offering more.
inline bool tcp_may_update_window(u32 ack, u32 snd_una, u32 seq, u32 snd_wl1, u32 nwin,
				  u32 snd_wnd)
{
	return after(ack, snd_una) || after(seq, snd_wl1) || (seq == snd_wl1 && nwin > snd_wnd);
}

// --- options --------------------------------------------------------------------------------

// What the parser accepts, the tunables at the time of the call.
struct tcp_opt_tunables {
	int timestamps;
	int window_scaling;
	int sack;
};

// The option fields the parser reads and writes, for a segment that no connection's record
// takes: a SYN to a listener, the ACK of a pending request, a segment to a TIME-WAIT bucket. A
// few bytes to clear, where a whole scratch connection record would be hundreds.
struct tcp_opt_record {
	u8 saw_ts, ts_ok, ws_ok, snd_wscale;
	u8 sack_ok, dsack_pending, sacks_to_send, sack_count;
	u16 user_mss, mss_clamp;
	u32 rcv_tsval, rcv_tsecr;
};

inline u16 tcp_opt_get16(const u8 *p)
{
	return (u16)((p[0] << 8) | p[1]);
}
inline u32 tcp_opt_get32(const u8 *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

// Four option bytes as they lie in memory, read with one unaligned load (through a packed
// record, which leaves no stack copy) and compared with tcp_opt_lies() of the bytes expected:
// the sent layouts are recognised without assembling each word from its bytes.
struct __attribute__((packed, may_alias)) tcp_opt_unaligned_word {
	u32 w;
};
inline u32 tcp_opt_word(const u8 *p)
{
	return reinterpret_cast<const tcp_opt_unaligned_word *>(p)->w;
}
constexpr u32 tcp_opt_lies(u8 a, u8 b, u8 c, u8 d)
{
	return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
		       ? (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24
		       : (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | (u32)d;
}

// The bodies of the options the parser takes, p at the option's data.
template <class T> inline void tcp_opt_mss(T &tp, const u8 *p)
{
	u16 m = tcp_opt_get16(p);
	if (m) {
		if (tp.user_mss && tp.user_mss < m)
			m = tp.user_mss;
		tp.mss_clamp = m;
	}
}
// The value received when it exceeded the largest (and was cut to it), otherwise -1.
template <class T> inline int tcp_opt_wscale(T &tp, const u8 *p)
{
	tp.ws_ok = 1;
	tp.snd_wscale = *p;
	if (tp.snd_wscale > tcp_ack_wscale_max) {
		int bad = tp.snd_wscale;
		tp.snd_wscale = tcp_ack_wscale_max;
		return bad;
	}
	return -1;
}
template <class T> inline void tcp_opt_sack_perm(T &tp)
{
	tp.sack_ok = 1;
	tp.dsack_pending = 0;
	tp.sacks_to_send = 0;
	tp.sack_count = 0;
}
template <class T> inline void tcp_opt_timestamp(T &tp, const u8 *p)
{
	tp.saw_ts = 1;
	tp.rcv_tsval = tcp_opt_get32(p);
	tp.rcv_tsecr = tcp_opt_get32(p + 4);
}

// The walk of tcp_parse_option_bytes over length option bytes at ptr, for any layout. Out of
// line: the sent layouts are taken without its frame.
template <class T>
__attribute__((noinline)) int tcp_parse_option_walk(const u8 *th, const u8 *ptr, int length,
						    T &tp, bool syn_opts, bool ts_taken,
						    const tcp_opt_tunables &t, u8 *sacked)
{
	int bad_wscale = -1;
	while (length > 0) {
		int kind = *ptr++;
		if (kind == 0)
			break;
		if (kind == 1) {
			length--;
			continue;
		}
		// The size byte itself must lie inside the header.
		if (length < 2)
			break;
		int size = *ptr++;
		if (size < 2 || size > length)
			break;
		switch (kind) {
		case 2:
			if (size == 4 && syn_opts)
				tcp_opt_mss(tp, ptr);
			break;
		case 3:
			if (size == 3 && syn_opts && t.window_scaling) {
				int bad = tcp_opt_wscale(tp, ptr);
				if (bad >= 0)
					bad_wscale = bad;
			}
			break;
		case 4:
			if (size == 2 && syn_opts && t.sack)
				tcp_opt_sack_perm(tp);
			break;
		case 5:
			if (size >= 10 && (size - 2) % 8 == 0 && tp.sack_ok)
				*sacked = (u8)((ptr - 2) - th);
			break;
		case 8:
			if (size == 10 && ts_taken)
				tcp_opt_timestamp(tp, ptr);
			break;
		default:
			break;
		}
		ptr += size - 2;
		length -= size;
	}
	return bad_wscale;
}

// tcp_parse_sent_layouts' result for a header in neither layout this system sends.
#define TCP_OPT_OTHER_LAYOUT (-2)

// The first step of tcp_parse_option_bytes: the two layouts this system sends are taken whole,
// with the very effects the walk over them has: a SYN's MSS, SACK-permitted, timestamp, NOP
// and window scale, and any other segment's NOP, NOP and timestamp. Every handshake segment
// carries one of them. The result is tcp_parse_option_bytes', or TCP_OPT_OTHER_LAYOUT (saw_ts
// cleared, nothing else written) for any other header, which then goes to
// tcp_parse_other_layout. Apart, so that a caller can take the sent layouts without a frame.
template <class T>
inline int tcp_parse_sent_layouts(const u8 *th, T &tp, int estab, const tcp_opt_tunables &t)
{
	int length = (th[12] >> 4) * 4 - 20;
	bool syn = th[13] & 0x02;
	const u8 *ptr = th + 20;
	const bool syn_opts = syn && !estab;
	const bool ts_taken = estab ? tp.ts_ok : t.timestamps;

	tp.saw_ts = 0;
	if (length == 12 && tcp_opt_word(ptr) == tcp_opt_lies(1, 1, 8, 10)) {
		if (ts_taken)
			tcp_opt_timestamp(tp, ptr + 4);
		return -1;
	}
	// MSS (its value in the last two bytes of the first word), SACK-permitted and the
	// timestamp's kind and size, its two values, NOP and window scale (its value last).
	if (length == 20 &&
	    (tcp_opt_word(ptr) & tcp_opt_lies(0xff, 0xff, 0, 0)) == tcp_opt_lies(2, 4, 0, 0) &&
	    tcp_opt_word(ptr + 4) == tcp_opt_lies(4, 2, 8, 10) &&
	    (tcp_opt_word(ptr + 16) & tcp_opt_lies(0xff, 0xff, 0xff, 0)) ==
		    tcp_opt_lies(1, 3, 3, 0)) {
		int bad_wscale = -1;
		if (syn_opts) {
			tcp_opt_mss(tp, ptr + 2);
			if (t.sack)
				tcp_opt_sack_perm(tp);
		}
		if (ts_taken)
			tcp_opt_timestamp(tp, ptr + 8);
		if (syn_opts && t.window_scaling)
			bad_wscale = tcp_opt_wscale(tp, ptr + 19);
		return bad_wscale;
	}
	return TCP_OPT_OTHER_LAYOUT;
}

// The second step of tcp_parse_option_bytes, for a header tcp_parse_sent_layouts did not take:
// the walk over its option bytes.
template <class T>
inline int tcp_parse_other_layout(const u8 *th, T &tp, int estab, const tcp_opt_tunables &t,
				  u8 *sacked)
{
	int length = (th[12] >> 4) * 4 - 20;
	bool syn = th[13] & 0x02;
	const bool syn_opts = syn && !estab;
	const bool ts_taken = estab ? tp.ts_ok : t.timestamps;
	return tcp_parse_option_walk(th, th + 20, length, tp, syn_opts, ts_taken, t, sacked);
}

// Walks the options of the TCP header th (its data offset says how many bytes) into tp's option
// fields; *sacked receives the offset of a SACK option's kind byte. MSS, window scale and
// SACK-permitted count only on a SYN before the connection is established. A size byte below 2,
// or one that would run past the header, ends the walk. The result is the window-scale value
// received when it exceeded 14 (and was cut to 14), otherwise -1.
template <class T>
inline int tcp_parse_option_bytes(const u8 *th, T &tp, int estab, const tcp_opt_tunables &t,
				  u8 *sacked)
{
	int r = tcp_parse_sent_layouts(th, tp, estab, t);
	return r != TCP_OPT_OTHER_LAYOUT ? r : tcp_parse_other_layout(th, tp, estab, t, sacked);
}
