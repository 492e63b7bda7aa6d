// The receive side's pure tuning arithmetic, kept apart so that the host can check it: the
// window share of buffer space, the buffer floors and window bounds of a new connection, the
// growth of the advertised-window bound, the clamp after memory overflow, the estimate of the
// peer's MSS, the adaptive delayed-ACK timeout, the quick-ACK budget and the initial cwnd.
#pragma once

#include <tavro/types.h>

#define TCP_TUNE_SEG_OVERHEAD 320 // header room and buffer head charged per segment
#define TCP_TUNE_ATO_MIN 4
#define TCP_TUNE_QUICKACKS 16
#define TCP_TUNE_MIN_RCVMSS 536
#define TCP_TUNE_MIN_MSS 88
#define TCP_TUNE_GROW_MIN_LEN 128 // shorter payloads never grow the window bound

// The flags that end a sender's burst early: FIN, SYN, PSH, URG.
#define TCP_TUNE_REMNANT (0x01 | 0x02 | 0x08 | 0x20)

// The part of n bytes of buffer space counted as window (three quarters by default).
inline int tcp_window_share(int n, int adv_win_scale)
{
	return adv_win_scale <= 0 ? n >> -adv_win_scale : n - (n >> adv_win_scale);
}

// How many of the 128-byte steps from mem surely leave the share of the space below adv_mss:
// a large segment (lo's) needs dozens of them, which the step loop need not walk one by one.
// The bound comes from share(n) < n (2^s - 1) / 2^s + 1 for a scale s > 0, and is exact for
// s <= 0; scales beyond 15 (or -8) are left to the step loop.
inline int tcp_fixup_rcvbuf_skip(int mem, int adv_mss, int adv_win_scale)
{
	if (adv_mss <= 0 || adv_mss > 65535)
		return 0;
	u32 least; // no space below this has a share of adv_mss
	if (adv_win_scale >= 1 && adv_win_scale <= 15)
		least = ((u32)(adv_mss - 1) << adv_win_scale) / ((1u << adv_win_scale) - 1);
	else if (adv_win_scale <= 0 && adv_win_scale >= -8)
		least = (u32)adv_mss << -adv_win_scale;
	else
		return 0;
	return least > (u32)mem ? (int)((least - (u32)mem) >> 7) : 0;
}

// The receive buffer of a new connection: room for four segments of adv_mss with their
// overhead, whose share covers one segment, within the largest receive buffer. The space
// grows in steps of 128 until its share covers the segment; the skip starts the walk at most
// a step or two short of where it ends.
inline int tcp_fixup_rcvbuf_rule(int rcvbuf, int adv_mss, int rmem_max, int adv_win_scale)
{
	int mem = adv_mss + TCP_TUNE_SEG_OVERHEAD;
	if (tcp_window_share(mem, adv_win_scale) < adv_mss) {
		mem += 128 * tcp_fixup_rcvbuf_skip(mem, adv_mss, adv_win_scale);
		while (tcp_window_share(mem, adv_win_scale) < adv_mss)
			mem += 128;
	}
	if (rcvbuf < 4 * mem)
		rcvbuf = 4 * mem < rmem_max ? 4 * mem : rmem_max;
	return rcvbuf;
}

// The send buffer of a new connection: room for three segments of mss_clamp.
inline int tcp_fixup_sndbuf_rule(int sndbuf, int mss_clamp, int wmem_max)
{
	int mem = 3 * (mss_clamp + TCP_TUNE_SEG_OVERHEAD);
	if (sndbuf < mem)
		sndbuf = mem < wmem_max ? mem : wmem_max;
	return sndbuf;
}

// The largest window ever to be advertised, given the full space maxwin: the application's
// share reserved, and one segment always kept back.
inline u32 tcp_window_clamp_rule(u32 window_clamp, int maxwin, u32 adv_mss, int app_win)
{
	u32 max = (u32)maxwin;
	if (window_clamp >= max) {
		window_clamp = max;
		if (app_win && max > 4 * adv_mss) {
			u32 w = max - (max >> app_win);
			window_clamp = w > 4 * adv_mss ? w : 4 * adv_mss;
		}
	}
	if (app_win && window_clamp > 2 * adv_mss && window_clamp + adv_mss > max) {
		u32 w = max - adv_mss;
		window_clamp = 2 * adv_mss > w ? 2 * adv_mss : w;
	}
	return window_clamp;
}

// The window increment a segment of len payload bytes in a buffer of truesize earns when its
// overhead is large: two segments while the window bound is small against the buffer (the
// smaller, the more overhead is tolerated), else nothing.
inline u32 tcp_grow_window_incr(u32 rcv_ssthresh, int truesize, u32 len, int full_space,
				u32 rcv_mss, int adv_win_scale)
{
	int t = tcp_window_share(truesize, adv_win_scale) / 2;
	int w = full_space / 2;
	while (rcv_ssthresh <= (u32)w) {
		if (t <= (int)len)
			return 2 * rcv_mss;
		t /= 2;
		w /= 2;
	}
	return 0;
}

// What one data segment does to the window bound.
struct tcp_grow_in {
	u32 rcv_ssthresh, window_clamp;
	int free_space; // window share of rcvbuf - rmem_alloc
	bool pressure;
	int truesize;
	u32 len; // payload
	int full_space;
	u32 adv_mss, rcv_mss;
	int adv_win_scale;
};
struct tcp_grow_out {
	u32 rcv_ssthresh;
	bool quick; // ack_quick |= 1
};
inline tcp_grow_out tcp_grow_window_rule(const tcp_grow_in &in)
{
	tcp_grow_out out{in.rcv_ssthresh, false};
	if (in.len < TCP_TUNE_GROW_MIN_LEN)
		return out;
	if (in.rcv_ssthresh >= in.window_clamp || (int)in.rcv_ssthresh >= in.free_space ||
	    in.pressure)
		return out;
	u32 incr;
	if (tcp_window_share(in.truesize, in.adv_win_scale) <= (int)in.len)
		incr = 2 * in.adv_mss;
	else
		incr = tcp_grow_window_incr(in.rcv_ssthresh, in.truesize, in.len, in.full_space,
					    in.rcv_mss, in.adv_win_scale);
	if (incr) {
		u32 grown = in.rcv_ssthresh + incr;
		out.rcv_ssthresh = grown < in.window_clamp ? grown : in.window_clamp;
		out.quick = true;
	}
	return out;
}

// The window bounds after the receive side overflowed its buffer.
struct tcp_clamp_in {
	u32 app;     // rcv_nxt - copied_seq: received, not yet read
	u32 ofo;     // payload bytes on the out-of-order queue
	s32 rmem_alloc, rcvbuf, rmem_max;
	bool rcvbuf_locked, pressure;
	s32 mem_allocated, mem_low;
	u32 rcv_mss, adv_mss;
	u32 window_clamp, rcv_ssthresh;
};
struct tcp_clamp_out {
	s32 rcvbuf;
	u32 window_clamp, rcv_ssthresh;
};
inline tcp_clamp_out tcp_clamp_window_rule(const tcp_clamp_in &in)
{
	tcp_clamp_out out{in.rcvbuf, in.window_clamp, in.rcv_ssthresh};
	// Overcommit by out-of-order data grows the buffer instead of clamping the window.
	if (in.ofo && in.rcvbuf < in.rmem_max && !in.rcvbuf_locked && !in.pressure &&
	    in.mem_allocated < in.mem_low)
		out.rcvbuf = in.rmem_alloc < in.rmem_max ? in.rmem_alloc : in.rmem_max;
	if (in.rmem_alloc > out.rcvbuf) {
		u32 app = in.app + in.ofo;
		if (in.rmem_alloc >= 2 * out.rcvbuf)
			app /= 2;
		if (app > in.rcv_mss)
			app -= in.rcv_mss;
		if (app < 2 * in.adv_mss)
			app = 2 * in.adv_mss;
		if (!in.ofo && app < out.window_clamp)
			out.window_clamp = app;
		out.rcv_ssthresh =
			out.window_clamp < 2 * in.adv_mss ? out.window_clamp : 2 * in.adv_mss;
	}
	return out;
}

// The estimate of the peer's MSS from one segment of len payload bytes with a TCP header of
// hdr_len bytes, and whether the segment asks for a prompt ACK (TCP_ACK_PUSHED).
struct tcp_rcv_mss_state {
	u16 rcv_mss;
	u16 last_seg_size;
	bool pushed;
};
inline void tcp_measure_rcv_mss_rule(tcp_rcv_mss_state &s, u32 len, u32 hdr_len, u8 flags,
				     u32 header_len)
{
	u32 lss = s.last_seg_size;
	s.last_seg_size = 0;
	if (len >= s.rcv_mss) {
		s.rcv_mss = (u16)len;
		if (flags & TCP_TUNE_REMNANT)
			s.pushed = true;
		return;
	}
	len += hdr_len;
	if (len >= TCP_TUNE_MIN_RCVMSS + 20 ||
	    (len >= TCP_TUNE_MIN_MSS + 20 && !(flags & TCP_TUNE_REMNANT))) {
		len -= header_len;
		s.last_seg_size = (u16)len;
		if (len == lss) {
			s.rcv_mss = (u16)len;
			return;
		}
	}
	s.pushed = true;
}

// The ACK timeout after a data segment that arrived gap ticks after the previous one; ato 0
// means this is the first data. quickack: the quick-ACK budget is to be raised; reclaim: a
// long silence ended, spare memory goes back to the pool.
struct tcp_ato_step {
	u32 ato;
	bool quickack, reclaim;
};
inline tcp_ato_step tcp_ato_rule(u32 ato, u32 gap, u32 rto)
{
	if (!ato)
		return {TCP_TUNE_ATO_MIN, true, false};
	if (gap <= TCP_TUNE_ATO_MIN / 2)
		return {ato / 2 + TCP_TUNE_ATO_MIN / 2, false, false};
	if (gap < ato) {
		u32 a = ato / 2 + gap;
		return {a > rto ? rto : a, false, false};
	}
	if (gap > rto)
		return {ato, true, true};
	return {ato, false, false};
}

// The quick-ACK budget: enough undelayed ACKs to open half the window, at least two, at most
// 16; never lowered.
inline u8 tcp_quickack_rule(u32 rcv_wnd, u32 rcv_mss, u8 ack_quick)
{
	u32 q = rcv_mss ? rcv_wnd / (2 * rcv_mss) : 0;
	if (!q)
		q = 2;
	if (q > ack_quick)
		ack_quick = (u8)(q < TCP_TUNE_QUICKACKS ? q : TCP_TUNE_QUICKACKS);
	return ack_quick;
}

// The initial congestion window in segments (RFC 2414 by the MSS), 2 while no RTT is known or
// slow start would begin on a path slower than 2 ticks.
inline u32 tcp_init_cwnd_rule(u32 cur_mss, u32 srtt, u32 snd_ssthresh, u32 cwnd_clamp)
{
	if (cur_mss > 1460)
		return 2;
	u32 c = cur_mss > 1095 ? 3 : 4;
	if (!srtt || (snd_ssthresh >= 0xffff && srtt > 16))
		c = 2;
	else if (c > snd_ssthresh)
		c = snd_ssthresh;
	return c < cwnd_clamp ? c : cwnd_clamp;
}
