// The receive side's tuning arithmetic against values worked out by hand: the window share,
// the buffer floors of a new connection, the window clamp with its reserved segment, window
// growth by buffer overhead, the clamp after overflow, the peer-MSS estimate, the adaptive ACK
// timeout, the quick-ACK budget and the initial cwnd.
#include "../../../kernel/net/tcp/tcp_output_rules.h"
#include "../../../kernel/net/tcp/tcp_tune_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(tcp_tune_rules, window_share_of_buffer_space)
{
	EXPECT_EQ(tcp_window_share(87380, 2), 65535); // the default receive buffer: 64 KiB of window
	EXPECT_EQ(tcp_window_share(43689, 2), 32767); // the 16 MiB target's buffer
	EXPECT_EQ(tcp_window_share(1000, 1), 500);
	EXPECT_EQ(tcp_window_share(1000, 0), 1000);
	EXPECT_EQ(tcp_window_share(1000, -2), 250);
}

TEST(tcp_tune_rules, receive_buffer_holds_four_segments)
{
	struct {
		int rcvbuf, adv_mss, rmem_max, scale, expect;
	} cases[] = {
		// 1780 -> 1908 -> 2036: three quarters of 2036 is the first share above 1460.
		{4096, 1460, 87378, 2, 4 * 2036},
		{43689, 1460, 87378, 2, 43689}, // already larger
		{4096, 1460, 6000, 2, 6000},    // within the largest buffer
		{3000, 536, 87378, 2, 4 * 856}, // 536 + 320, whose share 642 covers 536
		{4096, 1460, 87378, -1, 4 * 2932}, // half: 2932 is the first with 1466 >= 1460
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_fixup_rcvbuf_rule(c.rcvbuf, c.adv_mss, c.rmem_max, c.scale), c.expect)
			<< c.rcvbuf << " " << c.adv_mss << " " << c.scale;

	// Against the plain walk in steps of 128, for every segment size up to the largest and
	// every sane scale: the skip must never pass the first step whose share covers the
	// segment, nor stop short of it by more than the loop's last steps.
	auto walk = [](int adv_mss, int scale) {
		int mem = adv_mss + TCP_TUNE_SEG_OVERHEAD;
		while (tcp_window_share(mem, scale) < adv_mss)
			mem += 128;
		return mem;
	};
	for (int scale = -4; scale <= 16; scale++) {
		for (int adv_mss = 0; adv_mss <= 65535; adv_mss += (adv_mss < 2048 ? 1 : 97)) {
			int mem = walk(adv_mss, scale);
			int skip = tcp_fixup_rcvbuf_skip(adv_mss + TCP_TUNE_SEG_OVERHEAD, adv_mss, scale);
			ASSERT_LE(adv_mss + TCP_TUNE_SEG_OVERHEAD + 128 * skip, mem) << adv_mss << " " << scale;
			ASSERT_GE(adv_mss + TCP_TUNE_SEG_OVERHEAD + 128 * (skip + 2), mem)
				<< adv_mss << " " << scale;
			ASSERT_EQ(tcp_fixup_rcvbuf_rule(0, adv_mss, 1 << 30, scale), 4 * mem)
				<< adv_mss << " " << scale;
		}
	}
	// lo's segment (its MTU 16436 less 40 bytes of headers) with the default scale.
	EXPECT_EQ(tcp_fixup_rcvbuf_rule(87380, 16396, 174760, 2), 4 * walk(16396, 2));
	EXPECT_EQ(walk(16396, 2), 21964); // 16716 + 41 steps: three quarters of 21964 is 16473

	EXPECT_EQ(tcp_fixup_sndbuf_rule(4096, 1460, 131072), 5340);
	EXPECT_EQ(tcp_fixup_sndbuf_rule(16384, 1460, 131072), 16384);
	EXPECT_EQ(tcp_fixup_sndbuf_rule(4096, 1460, 5000), 5000);
	EXPECT_EQ(tcp_fixup_sndbuf_rule(1000, 536, 131072), 2568);
}

TEST(tcp_tune_rules, window_clamp_reserves_a_segment)
{
	struct {
		u32 clamp;
		int maxwin;
		u32 adv_mss;
		int app_win;
		u32 expect;
	} cases[] = {
		{65535, 32767, 1460, 31, 31307}, // clamped to the space, one segment kept back
		{65535, 32767, 1460, 0, 32767},  // no application share: no reserve
		{65535, 32767, 1460, 1, 16384},  // half for the application
		{10000, 32767, 1460, 31, 10000}, // already small
		{65535, 4000, 1460, 31, 2920},   // tiny buffer: two segments at least
		{65535, 65535, 536, 31, 64999},
		{0, 32767, 1460, 31, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_window_clamp_rule(c.clamp, c.maxwin, c.adv_mss, c.app_win), c.expect)
			<< c.clamp << " " << c.maxwin << " " << c.app_win;
}

tcp_grow_in grow(u32 ssthresh, int truesize, u32 len)
{
	tcp_grow_in g{};
	g.rcv_ssthresh = ssthresh;
	g.window_clamp = 31307;
	g.free_space = 32767;
	g.pressure = false;
	g.truesize = truesize;
	g.len = len;
	g.full_space = 65535;
	g.adv_mss = 1460;
	g.rcv_mss = 536;
	g.adv_win_scale = 2;
	return g;
}

TEST(tcp_tune_rules, window_grows_by_buffer_overhead)
{
	// Cheap buffer (share 1350 <= 1460): two full segments.
	tcp_grow_out o = tcp_grow_window_rule(grow(5840, 1800, 1460));
	EXPECT_EQ(o.rcv_ssthresh, 5840u + 2920);
	EXPECT_TRUE(o.quick);
	// Costly buffer (share 1575 > 536): grows while the bound is small against the buffer.
	// t 787 > 536 at w 32767, then t 393 <= 536 at w 16383: two estimated segments.
	o = tcp_grow_window_rule(grow(5000, 2100, 536));
	EXPECT_EQ(o.rcv_ssthresh, 5000u + 2 * 536);
	// 20000 > 16383 by the second step: nothing.
	o = tcp_grow_window_rule(grow(20000, 2100, 536));
	EXPECT_EQ(o.rcv_ssthresh, 20000u);
	EXPECT_FALSE(o.quick);
	EXPECT_EQ(tcp_grow_window_incr(20000, 2100, 536, 65535, 536, 2), 0u);
	EXPECT_EQ(tcp_grow_window_incr(16383, 2100, 536, 65535, 536, 2), 1072u);
	// At the clamp: capped.
	o = tcp_grow_window_rule(grow(31000, 1800, 1460));
	EXPECT_EQ(o.rcv_ssthresh, 31307u);

	// Never for short segments, at the clamp, beyond the free space, or under pressure.
	EXPECT_EQ(tcp_grow_window_rule(grow(5840, 300, 127)).rcv_ssthresh, 5840u);
	// 128 bytes in a 300-byte buffer: costly (share 225), t 112 <= 128 at once.
	EXPECT_EQ(tcp_grow_window_rule(grow(5840, 300, 128)).rcv_ssthresh, 5840u + 1072);
	EXPECT_EQ(tcp_grow_window_rule(grow(31307, 1800, 1460)).rcv_ssthresh, 31307u);
	tcp_grow_in g = grow(5840, 1800, 1460);
	g.free_space = 5840;
	EXPECT_EQ(tcp_grow_window_rule(g).rcv_ssthresh, 5840u);
	g = grow(5840, 1800, 1460);
	g.pressure = true;
	EXPECT_FALSE(tcp_grow_window_rule(g).quick);
}

tcp_clamp_in clamp_case(u32 app, u32 ofo, s32 rmem, s32 rcvbuf)
{
	tcp_clamp_in in{};
	in.app = app;
	in.ofo = ofo;
	in.rmem_alloc = rmem;
	in.rcvbuf = rcvbuf;
	in.rmem_max = 87378;
	in.mem_allocated = 10;
	in.mem_low = 768;
	in.rcv_mss = 1460;
	in.adv_mss = 1460;
	in.window_clamp = 31307;
	in.rcv_ssthresh = 20000;
	return in;
}

TEST(tcp_tune_rules, clamp_after_overflow)
{
	// In-order data over the buffer: the window is cut to what the reader left, less a segment.
	tcp_clamp_out o = tcp_clamp_window_rule(clamp_case(20000, 0, 50000, 43689));
	EXPECT_EQ(o.rcvbuf, 43689);
	EXPECT_EQ(o.window_clamp, 18540u);
	EXPECT_EQ(o.rcv_ssthresh, 2920u);
	// Twice over: half of it.
	o = tcp_clamp_window_rule(clamp_case(20000, 0, 90000, 43689));
	EXPECT_EQ(o.window_clamp, 8540u);
	// Little unread: two segments at least.
	o = tcp_clamp_window_rule(clamp_case(100, 0, 50000, 43689));
	EXPECT_EQ(o.window_clamp, 2920u);
	// Out-of-order data grows the buffer instead, when memory allows.
	o = tcp_clamp_window_rule(clamp_case(20000, 5000, 50000, 43689));
	EXPECT_EQ(o.rcvbuf, 50000);
	EXPECT_EQ(o.window_clamp, 31307u);
	EXPECT_EQ(o.rcv_ssthresh, 20000u);
	// ... not when the user fixed the buffer: the bound falls, the clamp stays.
	tcp_clamp_in in = clamp_case(20000, 5000, 50000, 43689);
	in.rcvbuf_locked = true;
	o = tcp_clamp_window_rule(in);
	EXPECT_EQ(o.rcvbuf, 43689);
	EXPECT_EQ(o.window_clamp, 31307u);
	EXPECT_EQ(o.rcv_ssthresh, 2920u);
	// ... nor above the low mark of the pool.
	in = clamp_case(20000, 5000, 50000, 43689);
	in.mem_allocated = 768;
	EXPECT_EQ(tcp_clamp_window_rule(in).rcvbuf, 43689);
	// Within the buffer: nothing changes.
	o = tcp_clamp_window_rule(clamp_case(20000, 0, 40000, 43689));
	EXPECT_EQ(o.window_clamp, 31307u);
	EXPECT_EQ(o.rcv_ssthresh, 20000u);
}

TEST(tcp_tune_rules, peer_mss_estimate)
{
	struct {
		u16 rcv_mss, lss;
		u32 len, hdr, header_len;
		u8 flags;
		u16 rcv_mss_after, lss_after;
		bool pushed;
	} cases[] = {
		{536, 0, 100, 20, 20, 0x08, 536, 0, true},    // PSH on a small segment
		{536, 0, 100, 20, 20, 0x10, 536, 100, true},  // a new size: pushed as well
		{536, 100, 100, 20, 20, 0x10, 100, 100, false}, // twice the same size: the new MSS
		{536, 0, 600, 20, 20, 0x01, 600, 0, true},    // larger, with FIN
		{536, 0, 600, 20, 20, 0x10, 600, 0, false},   // larger
		{536, 60, 60, 20, 20, 0x10, 536, 0, true},    // 80 bytes: below any MSS
		{1448, 1000, 1000, 32, 32, 0x18, 1000, 1000, false}, // 1032 >= 556 even with PSH
	};
	for (auto &c : cases) {
		tcp_rcv_mss_state s{c.rcv_mss, c.lss, false};
		tcp_measure_rcv_mss_rule(s, c.len, c.hdr, c.flags, c.header_len);
		EXPECT_EQ(s.rcv_mss, c.rcv_mss_after) << c.len << " " << int(c.flags);
		EXPECT_EQ(s.last_seg_size, c.lss_after) << c.len << " " << int(c.flags);
		EXPECT_EQ(s.pushed, c.pushed) << c.len << " " << int(c.flags);
	}
}

TEST(tcp_tune_rules, ack_timeout_follows_the_arrival_gaps)
{
	struct {
		u32 ato, gap, rto;
		u32 ato_after;
		bool quick, reclaim;
	} cases[] = {
		{0, 12345, 300, 4, true, false}, // first data: quick ACKs, the minimum
		{8, 2, 300, 6, false, false},    // back to back: halve and add 2
		{8, 0, 300, 6, false, false},
		{8, 5, 300, 9, false, false},    // faster than the timeout: halve and add the gap
		{40, 30, 20, 20, false, false},  // ... at most the RTO
		{8, 100, 300, 8, false, false},  // slower, within the RTO: unchanged
		{8, 301, 300, 8, true, true},    // silence longer than the RTO: quick ACKs again
	};
	for (auto &c : cases) {
		tcp_ato_step s = tcp_ato_rule(c.ato, c.gap, c.rto);
		EXPECT_EQ(s.ato, c.ato_after) << c.ato << " " << c.gap;
		EXPECT_EQ(s.quickack, c.quick) << c.ato << " " << c.gap;
		EXPECT_EQ(s.reclaim, c.reclaim) << c.ato << " " << c.gap;
	}
	// A stream of segments 2 ticks apart settles at 4.
	u32 ato = 40;
	for (int i = 0; i < 20; i++)
		ato = tcp_ato_rule(ato, 2, 300).ato;
	EXPECT_EQ(ato, 4u);
}

TEST(tcp_tune_rules, quick_ack_budget)
{
	EXPECT_EQ(tcp_quickack_rule(5840, 1460, 0), 2);
	EXPECT_EQ(tcp_quickack_rule(1000, 1460, 0), 2);    // 0 becomes 2
	EXPECT_EQ(tcp_quickack_rule(65535, 536, 0), 16);   // 61, at most 16
	EXPECT_EQ(tcp_quickack_rule(5840, 1460, 5), 5);    // never lowered
	EXPECT_EQ(tcp_quickack_rule(29200, 1460, 3), 10);
}

TEST(tcp_tune_rules, initial_cwnd)
{
	EXPECT_EQ(tcp_init_cwnd_rule(536, 80, 3, 0xffff), 3u);
	EXPECT_EQ(tcp_init_cwnd_rule(536, 80, 10, 0xffff), 4u);
	EXPECT_EQ(tcp_init_cwnd_rule(536, 80, 10, 2), 2u);
	EXPECT_EQ(tcp_init_cwnd_rule(536, 17, 0x7fffffff, 0xffff), 2u); // slow path, no ssthresh
	EXPECT_EQ(tcp_init_cwnd_rule(536, 16, 0x7fffffff, 0xffff), 4u);
	EXPECT_EQ(tcp_init_cwnd_rule(536, 0, 10, 0xffff), 2u); // no RTT known
	EXPECT_EQ(tcp_init_cwnd_rule(1200, 80, 10, 0xffff), 3u);
	EXPECT_EQ(tcp_init_cwnd_rule(1461, 80, 10, 1), 2u);
}

TEST(tcp_tune_rules, window_scale_chosen_for_the_tuned_buffers)
{
	// The first window offered for a receive buffer: its share, whole segments of 1460, the
	// shift that brings the space under 64 KiB unless the application's reserve would then
	// leave less than half of it.
	struct {
		int rcvbuf;
		u32 rcv_wnd, window_clamp;
		u8 wscale;
	} cases[] = {
		{87380, 5840, 65535, 0},   // 64240 of space (44 segments): no scaling
		{43689, 5840, 65535, 0},   // the 16 MiB target's buffer: 32120
		{131070, 5840, 131070, 1}, // 97820: halved once
		{174760, 5840, 131070, 1}, // the largest receive buffer: 129940
		{88000, 5840, 65535, 0},   // 65700 halves to 32850, less the reserve under 32768
		{4 * 2036, 5840, 65535, 0}, // a buffer grown for four segments: exactly 5840
	};
	for (auto &c : cases) {
		int space = tcp_window_share(c.rcvbuf, 2);
		tcp_initial_window w = tcp_select_initial_window(space, 1460, 0, true, 31);
		EXPECT_EQ(w.rcv_wnd, c.rcv_wnd) << c.rcvbuf;
		EXPECT_EQ(w.window_clamp, c.window_clamp) << c.rcvbuf;
		EXPECT_EQ(w.rcv_wscale, c.wscale) << c.rcvbuf;
		// The clamp of the established connection stays below what the shift can express.
		EXPECT_LE(tcp_window_clamp_rule(w.window_clamp, space, 1460, 31), 65535u << c.wscale);
	}
}

} // namespace
