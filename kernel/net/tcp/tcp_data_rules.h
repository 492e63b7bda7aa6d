// The receive side's pure decisions, kept apart so that the host can check them: the SACK and
// D-SACK blocks a receiver reports, sequence acceptability (with the output engine's open
// receive window), the urgent pointer's byte, the PAWS test and the header-prediction word.
#pragma once

#include "tcp_output_rules.h"

#include <tavro/net/tcp_seq.h>
#include <tavro/types.h>

// --- SACK blocks ----------------------------------------------------------------------------------
//
// The templates work on any record with the connection area's SACK fields under their names:
// sack_blocks[4][2] (start, end; the most recently changed first), sack_count, dsack_pending,
// dsack_block[2], ts_ok and sacks_to_send. The kernel passes its tcp_sock, the host tests a
// record of their own.

// A block absorbs a range that touches or overlaps it, growing to cover both.
inline bool tcp_sack_extend(u32 *sp, u32 seq, u32 end_seq)
{
	if (!after(seq, sp[1]) && !after(sp[0], end_seq)) {
		if (before(seq, sp[0]))
			sp[0] = seq;
		if (after(end_seq, sp[1]))
			sp[1] = end_seq;
		return true;
	}
	return false;
}

// A timestamp option leaves room for three blocks only; the D-SACK block counts as one.
template <class T> inline void tcp_sack_recount(T &tp)
{
	int n = tp.sack_count + tp.dsack_pending;
	int room = 4 - tp.ts_ok;
	tp.sacks_to_send = (u8)(n < room ? n : room);
}

// Block 0 swallows every later block it now touches.
template <class T> inline void tcp_sack_coalesce(T &tp)
{
	int i = 1;
	while (i < tp.sack_count) {
		if (tcp_sack_extend(tp.sack_blocks[0], tp.sack_blocks[i][0], tp.sack_blocks[i][1])) {
			tp.sack_count--;
			for (int j = i; j < tp.sack_count; j++) {
				tp.sack_blocks[j][0] = tp.sack_blocks[j + 1][0];
				tp.sack_blocks[j][1] = tp.sack_blocks[j + 1][1];
			}
			tcp_sack_recount(tp);
			continue; // the block now at i is tested again
		}
		i++;
	}
}

// A new out-of-order range: the block it joins moves to the front, or it becomes a new front
// block, the oldest of four being forgotten.
template <class T> inline void tcp_sack_new_ofo(T &tp, u32 seq, u32 end_seq)
{
	int n = tp.sack_count;
	if (n == 0) {
		tp.sack_blocks[0][0] = seq;
		tp.sack_blocks[0][1] = end_seq;
		tp.sack_count = 1;
		tcp_sack_recount(tp);
		return;
	}
	for (int i = 0; i < n; i++) {
		if (tcp_sack_extend(tp.sack_blocks[i], seq, end_seq)) {
			// Swap it forward past each earlier block, keeping their order.
			for (; i > 0; i--) {
				u32 s = tp.sack_blocks[i][0], e = tp.sack_blocks[i][1];
				tp.sack_blocks[i][0] = tp.sack_blocks[i - 1][0];
				tp.sack_blocks[i][1] = tp.sack_blocks[i - 1][1];
				tp.sack_blocks[i - 1][0] = s;
				tp.sack_blocks[i - 1][1] = e;
			}
			if (n > 1)
				tcp_sack_coalesce(tp);
			return;
		}
	}
	if (n >= 4)
		n = 3;
	for (int i = n; i > 0; i--) {
		tp.sack_blocks[i][0] = tp.sack_blocks[i - 1][0];
		tp.sack_blocks[i][1] = tp.sack_blocks[i - 1][1];
	}
	tp.sack_blocks[0][0] = seq;
	tp.sack_blocks[0][1] = end_seq;
	tp.sack_count = (u8)(n + 1);
	tcp_sack_recount(tp);
}

// rcv_nxt advanced: the blocks it reached are dropped. The result counts those it reached
// without covering them whole, which cannot happen while the out-of-order queue is sound.
template <class T> inline int tcp_sack_drop_covered(T &tp, u32 rcv_nxt)
{
	int partial = 0;
	int n = tp.sack_count;
	int i = 0;
	while (i < n) {
		if (!before(rcv_nxt, tp.sack_blocks[i][0])) {
			if (before(rcv_nxt, tp.sack_blocks[i][1]))
				partial++;
			n--;
			for (int j = i; j < n; j++) {
				tp.sack_blocks[j][0] = tp.sack_blocks[j + 1][0];
				tp.sack_blocks[j][1] = tp.sack_blocks[j + 1][1];
			}
			continue;
		}
		i++;
	}
	if (n != tp.sack_count) {
		tp.sack_count = (u8)n;
		tcp_sack_recount(tp);
	}
	return partial;
}

// --- windows and sequence acceptability ----------------------------------------------------------

// Whether a read may skip asking for a new window offer to see if the offer doubles the w bytes
// the peer still sees: with nothing charged to the receive buffer, tcp_window_offer changes
// nothing (the buffer is at least half free) and offers at most rcv_ssthresh.
inline bool tcp_offer_cannot_double(s32 rmem_alloc, u32 rcv_ssthresh, u32 w)
{
	return rmem_alloc == 0 && rcv_ssthresh < 2 * w;
}

// A segment is acceptable when it ends at or after the last window update and starts no later
// than the open window's right edge.
inline bool tcp_sequence_ok(u32 seq, u32 end_seq, u32 rcv_wup, u32 rcv_nxt, u32 open_window)
{
	return !before(end_seq, rcv_wup) && !after(seq, rcv_nxt + open_window);
}

// The sequence of the urgent byte a header's pointer names: by default the pointer names the
// byte after it; the RFC 1122 reading takes it as the byte itself.
inline u32 tcp_urg_seq(u16 urg_ptr, u32 seq, int stdurg)
{
	u32 ptr = urg_ptr;
	if (ptr && !stdurg)
		ptr--;
	return ptr + seq;
}

// --- timestamps and header prediction ------------------------------------------------------------

// The reject window is 1; a ts_recent older than 24 days is no longer trusted.
inline bool tcp_paws_reject(u32 ts_recent, u32 rcv_tsval, s32 now_sec, s32 ts_recent_stamp)
{
	return (s32)(ts_recent - rcv_tsval) > 1 && now_sec < ts_recent_stamp + 2073600;
}

// The fourth header word a segment in the usual form carries, in host order: the data offset,
// ACK alone and the window field last received. Masked with ~0x0f080000 (reserved bits and
// PSH), an arriving header word is compared against it.
#define TCP_PRED_MASK 0xf0f7ffffu
inline u32 tcp_prediction_word(int header_len, u32 snd_wnd, int snd_wscale)
{
	return ((u32)header_len << 26) | 0x00100000u | (snd_wnd >> snd_wscale);
}
