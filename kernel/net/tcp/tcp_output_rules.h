// The output engine's pure arithmetic, shared by the kernel and its host tests: the option
// layouts and header lengths of SYN and data segments, the segment checksum, the receive-window
// choices, the MSS, the Nagle/Minshall send test, the window restart after idle and the
// delayed-ACK and probe timings.
#pragma once

#include <tavro/net/tcp_seq.h>
#include <tavro/types.h>

#define TCPOPT_NOP 1
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8
#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_WSCALE_ALIGNED 4
#define TCPOLEN_SACK_BASE_ALIGNED 4
#define TCPOLEN_SACK_PERBLOCK 8

// The smallest MSS the window arithmetic assumes for a peer, and the floor of the receive MSS.
#define TCP_MIN_MSS 88
#define TCP_MIN_RCVMSS 536
// An ACK that finds no buffer is retried this many ticks later.
#define TCP_ACK_RETRY_DELAY 20
// The longest wait before the next zero-window probe after the local queue dropped one.
#define TCP_RESOURCE_PROBE_INTERVAL 50

// --- option layouts ------------------------------------------------------------------------------

// Header length of a SYN or SYN-ACK with the given options.
inline int tcp_syn_header_len(bool ts, bool ws, bool sack)
{
	return 20 + TCPOLEN_MSS + (ts ? TCPOLEN_TSTAMP_ALIGNED : 0) +
	       (ws ? TCPOLEN_WSCALE_ALIGNED : 0) + (sack && !ts ? TCPOLEN_SACKPERM_ALIGNED : 0);
}

// Header length of any other segment: header_len (20, or 32 with timestamps) and n SACK blocks.
inline int tcp_data_header_len(int header_len, int nsacks)
{
	return header_len + (nsacks ? TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK * nsacks : 0);
}

// Stores v big-endian (the header's byte order) at p, as four byte stores. The empty asm hides
// where p points: with its alignment unknown the stores cannot be merged into a word store,
// which would need a byte swap costing MIPS II twice as much as the stores. Hidden once, not
// before each store, the four stores share one base and take their offsets from it.
inline u8 *tcp_put32(u8 *p, u32 v)
{
	asm("" : "+r"(p));
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
	return p + 4;
}

// The SYN option block at p: MSS, then SACK-permitted folded into the timestamp's padding when
// both are on, then the window scale. Returns the end of the block.
inline u8 *tcp_write_syn_options(u8 *p, u16 mss, bool ts, bool sack, bool ws, u8 wscale,
				 u32 tsval, u32 tsecr)
{
	*p++ = TCPOPT_MSS;
	*p++ = TCPOLEN_MSS;
	*p++ = (u8)(mss >> 8);
	*p++ = (u8)mss;
	if (ts) {
		if (sack) {
			*p++ = TCPOPT_SACK_PERM;
			*p++ = TCPOLEN_SACK_PERM;
		} else {
			*p++ = TCPOPT_NOP;
			*p++ = TCPOPT_NOP;
		}
		*p++ = TCPOPT_TIMESTAMP;
		*p++ = TCPOLEN_TIMESTAMP;
		p = tcp_put32(p, tsval);
		p = tcp_put32(p, tsecr);
	} else if (sack) {
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_SACK_PERM;
		*p++ = TCPOLEN_SACK_PERM;
	}
	if (ws) {
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_WINDOW;
		*p++ = TCPOLEN_WINDOW;
		*p++ = wscale;
	}
	return p;
}

// The option block of a non-SYN segment: the timestamp, then n SACK blocks as (start, end)
// pairs in the order given. Returns the end of the block.
inline u8 *tcp_write_options(u8 *p, bool ts, u32 tsval, u32 tsecr, int n, const u32 (*blocks)[2])
{
	if (ts) {
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_TIMESTAMP;
		*p++ = TCPOLEN_TIMESTAMP;
		p = tcp_put32(p, tsval);
		p = tcp_put32(p, tsecr);
	}
	if (n) {
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_SACK;
		*p++ = (u8)(2 + TCPOLEN_SACK_PERBLOCK * n);
		for (int i = 0; i < n; i++) {
			p = tcp_put32(p, blocks[i][0]);
			p = tcp_put32(p, blocks[i][1]);
		}
	}
	return p;
}

// --- the segment checksum ------------------------------------------------------------------------

// Words of a header read whatever type wrote them.
typedef u32 __attribute__((may_alias)) tcp_csum_word;

// a + b in one's-complement arithmetic on 32 bits (the carry out wraps around).
inline u32 tcp_csum_add(u32 a, u32 b)
{
	a += b;
	return a + (a < b);
}

// The checksum field of a segment over IPv4 whose header (hlen bytes, a multiple of 4, at a
// word-aligned th, its checksum field 0) is followed by payload of partial sum `sum`: the
// pseudo-header (the addresses as stored, protocol 6, the segment's length len), the header's
// words and sum, folded and complemented, as stored (in memory order). Summing whole words and
// folding once at the end gives the same field as a 16-bit sum: 2^16 is 1 modulo 0xffff.
inline u16 tcp_v4_header_check(const u8 *th, unsigned hlen, u32 saddr, u32 daddr, unsigned len,
			       u32 sum)
{
	const tcp_csum_word *w = reinterpret_cast<const tcp_csum_word *>(th);
	// The length and protocol in network order, as the 16-bit words of memory order see them.
	u32 s = tcp_csum_add(sum, ((len & 0xff) << 8 | (len >> 8 & 0xff)) + (6u << 8));
	s = tcp_csum_add(s, saddr);
	s = tcp_csum_add(s, daddr);
	// Every header has the 20 fixed bytes; options follow in whole words.
	s = tcp_csum_add(s, w[0]);
	s = tcp_csum_add(s, w[1]);
	s = tcp_csum_add(s, w[2]);
	s = tcp_csum_add(s, w[3]);
	s = tcp_csum_add(s, w[4]);
	if (hlen == 32) {
		// The timestamp option of nearly every segment, without the loop.
		s = tcp_csum_add(s, w[5]);
		s = tcp_csum_add(s, w[6]);
		s = tcp_csum_add(s, w[7]);
	} else {
		for (unsigned i = 5; i < hlen / 4; i++)
			s = tcp_csum_add(s, w[i]);
	}
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (u16)~s;
}

// --- windows -------------------------------------------------------------------------------------

// The share of buffer space counted as window: space >> -s for s <= 0, else space - space >> s.
inline int tcp_win_from_space(int space, int adv_win_scale)
{
	return adv_win_scale <= 0 ? space >> -adv_win_scale : space - (space >> adv_win_scale);
}

// What __tcp_select_window reads and may change.
struct tcp_rcv_window {
	int rcvbuf, rmem_alloc;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u32 rcv_wnd;
	u32 adv_mss;
	u16 ack_rcv_mss;
	u8 ack_quick;
	bool memory_pressure;
};

// The window the receive buffer can offer now. The offer stays as it is while it lies within
// one MSS below the free space, so that it moves in whole segments.
inline u32 tcp_window_offer(tcp_rcv_window &w, int adv_win_scale)
{
	int mss = w.ack_rcv_mss;
	int free_space = tcp_win_from_space(w.rcvbuf - w.rmem_alloc, adv_win_scale);
	int full_space = tcp_win_from_space(w.rcvbuf, adv_win_scale);
	if ((int)w.window_clamp < full_space)
		full_space = (int)w.window_clamp;
	if (mss > full_space)
		mss = full_space;
	if (free_space < full_space / 2) {
		w.ack_quick = 0;
		if (w.memory_pressure && w.rcv_ssthresh > 4 * w.adv_mss)
			w.rcv_ssthresh = 4 * w.adv_mss;
		if (free_space < mss)
			return 0;
	}
	if ((u32)free_space > w.rcv_ssthresh)
		free_space = (int)w.rcv_ssthresh;
	u32 window = w.rcv_wnd;
	if ((int)window <= free_space - mss || (int)window > free_space)
		window = mss > 0 ? (u32)(free_space / mss * mss) : 0;
	return window;
}

// The window still open to the peer: rcv_wup + rcv_wnd - rcv_nxt, 0 when that is negative.
inline u32 tcp_receive_window(u32 rcv_wup, u32 rcv_wnd, u32 rcv_nxt)
{
	s32 win = (s32)(rcv_wup + rcv_wnd - rcv_nxt);
	return win < 0 ? 0 : (u32)win;
}

// The offer never shrinks the window already open: the larger of the two.
inline u32 tcp_window_no_shrink(u32 offer, u32 open)
{
	return offer < open ? open : offer;
}

// The first window of a connection (SYN or SYN-ACK) for space bytes of buffer and the MSS.
struct tcp_initial_window {
	u32 rcv_wnd;
	u32 window_clamp;
	u8 rcv_wscale;
};
inline tcp_initial_window tcp_select_initial_window(int space, u32 mss, u32 clamp, bool wscale_ok,
						    int app_win)
{
	tcp_initial_window r;
	if (space < 0)
		space = 0;
	if (clamp == 0)
		clamp = 65535u << 14;
	u32 sp = (u32)space < clamp ? (u32)space : clamp;
	if (sp > mss)
		sp = sp / mss * mss;
	r.rcv_wnd = sp < 32767 ? sp : 32767;
	int wscale = 0;
	if (wscale_ok) {
		while (sp > 65535 && wscale < 14) {
			sp >>= 1;
			wscale++;
		}
		if (wscale && app_win && sp >= mss) {
			u32 reserve = sp >> app_win;
			u32 m = mss >> wscale;
			if (sp - (reserve > m ? reserve : m) < 65536 / 2)
				wscale--;
		}
	}
	if ((1u << wscale) < mss) {
		u32 init = mss > 1460 * 3 ? 2 : mss > 1460 ? 3 : 4;
		if (r.rcv_wnd > init * mss)
			r.rcv_wnd = init * mss;
	}
	u32 maxwin = 65535u << wscale;
	r.window_clamp = maxwin < clamp ? maxwin : clamp;
	r.rcv_wscale = (u8)wscale;
	return r;
}

// The receive MSS assumed before any segment arrived.
inline u16 tcp_initial_rcv_mss(u32 adv_mss, u32 cur_mss, u32 rcv_wnd)
{
	u32 hint = adv_mss < cur_mss ? adv_mss : cur_mss;
	if (hint > rcv_wnd / 2)
		hint = rcv_wnd / 2;
	if (hint > TCP_MIN_RCVMSS)
		hint = TCP_MIN_RCVMSS;
	if (hint < TCP_MIN_MSS)
		hint = TCP_MIN_MSS;
	return (u16)hint;
}

// --- MSS -----------------------------------------------------------------------------------------

struct tcp_mss_path {
	u32 pmtu;
	int net_header_len;
	u32 mss_clamp;
	int ip_opt_len;
	int header_len; // 20, or 32 with timestamps
	u32 max_snd_wnd;
};

// The data bytes of a segment on a path: room for the headers, the clamp and the IP options,
// never below 48 bytes before the timestamp, and at most half the largest window the peer
// offered.
inline int tcp_mss_for(const tcp_mss_path &p)
{
	int mss = (int)p.pmtu - p.net_header_len - 20;
	if (mss > (int)p.mss_clamp)
		mss = (int)p.mss_clamp;
	mss -= p.ip_opt_len;
	if (mss < 48)
		mss = 48;
	mss -= p.header_len - 20;
	if (p.max_snd_wnd && (u32)mss > p.max_snd_wnd / 2) {
		u32 half = p.max_snd_wnd / 2, floor = 68u - (u32)p.header_len;
		mss = (int)(half > floor ? half : floor);
	}
	return mss;
}

// --- the send test -------------------------------------------------------------------------------

struct tcp_nagle_seg {
	u32 len;
	bool fin;
};
struct tcp_nagle_state {
	bool urg_mode;
	u32 packets_out;
	u32 snd_small_end, snd_una, snd_nxt;
};

// Nagle with Minshall's refinement: a small segment waits while corked (nagle 2), or (nagle 0)
// while an earlier small segment is still unacknowledged. nagle 1 and urgent mode never wait.
inline bool tcp_nagle_passes(const tcp_nagle_seg &s, const tcp_nagle_state &t, u32 mss, int nagle)
{
	if (nagle == 1 || t.urg_mode)
		return true;
	if (s.len >= mss || s.fin)
		return true;
	if (nagle == 2)
		return false;
	bool small_unacked = after(t.snd_small_end, t.snd_una) && !after(t.snd_small_end, t.snd_nxt);
	return !(t.packets_out && small_unacked);
}

// --- congestion window ---------------------------------------------------------------------------

// The threshold a reduction starts from: unchanged while already reducing (CWR, recovery),
// else at least three quarters of the window.
inline u32 tcp_current_ssthresh(u32 ssthresh, u32 cwnd, int ca_state)
{
	if (ca_state == 2 || ca_state == 3)
		return ssthresh;
	u32 q = (cwnd >> 1) + (cwnd >> 2);
	return ssthresh > q ? ssthresh : q;
}

// The window after `idle` ticks without sending: halved for each full rto beyond the first,
// never below the restart window (itself no larger than the window).
inline u32 tcp_restart_cwnd(u32 cwnd, u32 restart, s32 idle, u32 rto)
{
	if (restart > cwnd)
		restart = cwnd;
	while ((idle -= (s32)rto) > 0 && cwnd > restart)
		cwnd >>= 1;
	return cwnd > restart ? cwnd : restart;
}

// --- timings -------------------------------------------------------------------------------------

// The delay of a delayed ACK: ato, capped at 50 ticks (20 for an interactive or pushed
// exchange) and at the smoothed RTT (srtt is 8 times the RTT), never below 4 once capped.
inline u32 tcp_delack_delay(u32 ato, bool interactive, u32 srtt)
{
	if (ato > 4) {
		u32 max_ato = interactive ? 20 : 50;
		if (srtt) {
			u32 rtt = srtt >> 3;
			if (rtt < 4)
				rtt = 4;
			if (rtt < max_ato)
				max_ato = rtt;
		}
		if (ato > max_ato)
			ato = max_ato;
	}
	return ato;
}

// rto << backoff capped at cap, saturating instead of wrapping for a large back-off.
inline u32 tcp_backoff_when(u32 rto, unsigned backoff, u32 cap)
{
	if (backoff >= 32 || (rto << backoff) >> backoff != rto)
		return cap;
	u32 v = rto << backoff;
	return v < cap ? v : cap;
}

// The sequence number of a segment without data: snd_nxt, unless that lies beyond the peer's
// window, whose right edge is taken then.
inline u32 tcp_acceptable_seq_for(u32 snd_una, u32 snd_wnd, u32 snd_nxt)
{
	return !before(snd_una + snd_wnd, snd_nxt) ? snd_nxt : snd_una + snd_wnd;
}
