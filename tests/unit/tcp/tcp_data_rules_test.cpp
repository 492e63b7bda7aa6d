// The receive side's pure rules: the SACK blocks against a model that keeps every byte received
// beyond a gap, and the window, urgent-pointer, PAWS and header-prediction arithmetic against
// values worked out by hand.
#include "../../../kernel/net/tcp/tcp_data_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

namespace {

// The connection area's SACK fields under their names.
struct sack_state {
	u32 sack_blocks[4][2] = {};
	u8 sack_count = 0;
	u8 dsack_pending = 0;
	u32 dsack_block[2] = {};
	u8 ts_ok = 0;
	u8 sacks_to_send = 0;
};

TEST(tcp_sack, extend_absorbs_touching_and_overlapping_ranges)
{
	struct {
		u32 s, e, rs, re;
		bool ok;
		u32 ns, ne;
	} cases[] = {
		{100, 200, 200, 300, true, 100, 300}, // touching at the end
		{100, 200, 50, 100, true, 50, 200},   // touching at the start
		{100, 200, 120, 150, true, 100, 200}, // inside
		{100, 200, 50, 250, true, 50, 250},   // around
		{100, 200, 201, 300, false, 100, 200},
		{100, 200, 10, 99, false, 100, 200},
		// Across the wrap of the sequence space.
		{0xffffff00u, 0x10, 0x10, 0x40, true, 0xffffff00u, 0x40},
		{0x10, 0x40, 0xfffffff0u, 0x10, true, 0xfffffff0u, 0x40},
	};
	for (auto &c : cases) {
		u32 b[2] = {c.s, c.e};
		EXPECT_EQ(tcp_sack_extend(b, c.rs, c.re), c.ok) << c.s << " " << c.rs;
		EXPECT_EQ(b[0], c.ns);
		EXPECT_EQ(b[1], c.ne);
	}
}

TEST(tcp_sack, new_block_first_oldest_forgotten)
{
	sack_state tp;
	tcp_sack_new_ofo(tp, 1000, 1100);
	tcp_sack_new_ofo(tp, 3000, 3100);
	tcp_sack_new_ofo(tp, 2000, 2100);
	tcp_sack_new_ofo(tp, 5000, 5100);
	ASSERT_EQ(tp.sack_count, 4);
	EXPECT_EQ(tp.sacks_to_send, 4);
	tcp_sack_new_ofo(tp, 7000, 7100);
	ASSERT_EQ(tp.sack_count, 4);
	u32 want[4] = {7000, 5000, 2000, 3000}; // 1000 changed longest ago
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(tp.sack_blocks[i][0], want[i]);
	// Touching block 2 moves it to the front; the others keep their order.
	tcp_sack_new_ofo(tp, 2100, 2200);
	u32 want2[4][2] = {{2000, 2200}, {7000, 7100}, {5000, 5100}, {3000, 3100}};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(tp.sack_blocks[i][0], want2[i][0]);
		EXPECT_EQ(tp.sack_blocks[i][1], want2[i][1]);
	}
	// Bridging to 3000 coalesces the last block into the first.
	tcp_sack_new_ofo(tp, 2200, 3000);
	EXPECT_EQ(tp.sack_count, 3);
	EXPECT_EQ(tp.sack_blocks[0][0], 2000u);
	EXPECT_EQ(tp.sack_blocks[0][1], 3100u);
	EXPECT_EQ(tp.sacks_to_send, 3);
}

TEST(tcp_sack, timestamps_leave_room_for_three)
{
	sack_state tp;
	tp.ts_ok = 1;
	for (u32 i = 0; i < 4; i++)
		tcp_sack_new_ofo(tp, 1000 + 200 * i, 1100 + 200 * i);
	EXPECT_EQ(tp.sack_count, 4);
	EXPECT_EQ(tp.sacks_to_send, 3);
	tp.ts_ok = 0;
	tp.sack_count = 1;
	tp.dsack_pending = 1;
	tcp_sack_recount(tp);
	EXPECT_EQ(tp.sacks_to_send, 2);
}

TEST(tcp_sack, drop_covered_removes_what_rcv_nxt_reached)
{
	sack_state tp;
	tcp_sack_new_ofo(tp, 3000, 3100);
	tcp_sack_new_ofo(tp, 1000, 1100);
	tcp_sack_new_ofo(tp, 2000, 2100);
	EXPECT_EQ(tcp_sack_drop_covered(tp, 2100), 0);
	ASSERT_EQ(tp.sack_count, 1);
	EXPECT_EQ(tp.sack_blocks[0][0], 3000u);
	EXPECT_EQ(tp.sacks_to_send, 1);
	// A block reached but not covered is reported (and dropped all the same).
	EXPECT_EQ(tcp_sack_drop_covered(tp, 3050), 1);
	EXPECT_EQ(tp.sack_count, 0);
}

// Random out-of-order arrivals against a model holding every byte received beyond rcv_nxt:
// the blocks are disjoint, never touch, hold only received bytes, the first one holds the
// newest range, and while none was forgotten they describe every received byte.
TEST(tcp_sack, random_arrivals_match_the_byte_model)
{
	std::mt19937 rng(12345);
	for (int round = 0; round < 300; round++) {
		sack_state tp;
		u32 base = (u32)rng(); // anywhere, wrap included
		u32 rcv_nxt = base;
		std::set<u32> got;     // offsets from base received beyond the gap
		bool forgot = false;
		for (int step = 0; step < 30; step++) {
			if (rng() % 5 == 0 && !got.empty()) {
				// The gap fills: rcv_nxt moves to the end of the first run.
				u32 off = *got.begin();
				while (got.count(off))
					got.erase(off++);
				rcv_nxt = base + off;
				EXPECT_EQ(tcp_sack_drop_covered(tp, rcv_nxt), 0);
				continue;
			}
			u32 start = (u32)(rng() % 400) + 1 + (rcv_nxt - base);
			u32 len = (u32)(rng() % 40) + 1;
			if (tp.sack_count == 4) {
				// A range touching no block makes a fifth: one is forgotten.
				bool touches = false;
				for (int i = 0; i < 4; i++) {
					u32 b[2] = {tp.sack_blocks[i][0], tp.sack_blocks[i][1]};
					touches |= tcp_sack_extend(b, base + start, base + start + len);
				}
				forgot |= !touches;
			}
			tcp_sack_new_ofo(tp, base + start, base + start + len);
			for (u32 o = start; o < start + len; o++)
				got.insert(o);

			ASSERT_GE(tp.sack_count, 1);
			ASSERT_LE(tp.sack_count, 4);
			// Block 0 holds the newest range.
			EXPECT_TRUE(!after(tp.sack_blocks[0][0], base + start) &&
				    !before(tp.sack_blocks[0][1], base + start + len));
			std::set<u32> described;
			for (int i = 0; i < tp.sack_count; i++) {
				u32 s = tp.sack_blocks[i][0] - base, e = tp.sack_blocks[i][1] - base;
				ASSERT_LT(s, e);
				for (u32 o = s; o < e; o++) {
					EXPECT_TRUE(got.count(o)) << "block " << i << " claims " << o;
					EXPECT_TRUE(described.insert(o).second) << "blocks overlap at " << o;
				}
				for (int j = 0; j < tp.sack_count; j++) {
					if (j != i) {
						EXPECT_NE(tp.sack_blocks[i][1], tp.sack_blocks[j][0])
							<< "blocks " << i << " and " << j << " touch";
					}
				}
			}
			if (!forgot) {
				EXPECT_EQ(described, got);
			}
			EXPECT_EQ(tp.sacks_to_send, tp.sack_count);
		}
	}
}

// --- windows, sequence acceptability, urgent pointer -----------------------------------------

TEST(tcp_receive, open_window_is_never_negative)
{
	EXPECT_EQ(tcp_receive_window(1000, 5000, 1000), 5000u);
	EXPECT_EQ(tcp_receive_window(1000, 5000, 3000), 3000u);
	EXPECT_EQ(tcp_receive_window(1000, 5000, 6000), 0u);
	EXPECT_EQ(tcp_receive_window(1000, 5000, 7000), 0u); // beyond the edge advertised
	EXPECT_EQ(tcp_receive_window(0xfffff000u, 0x2000, 0x10), 0xff0u);
}

// The shortcut a read takes past the window offer holds against the offer itself: wherever it
// says the offer cannot double w, the offer (for any buffer, clamp, MSS, pressure and scale)
// stays below 2w and leaves the quick-ACK count and rcv_ssthresh as they were.
TEST(tcp_receive, a_read_skips_only_offers_that_cannot_double_the_window)
{
	std::mt19937 rng(1729);
	auto r = [&] { return (u32)rng(); };
	auto pick = [&](std::initializer_list<u32> l) { return l.begin()[r() % l.size()]; };
	int skipped = 0;
	for (int i = 0; i < 200000; i++) {
		tcp_rcv_window w{};
		w.rcvbuf = (int)pick({0, 1, 2048, 4096, 65535, 87380, 174760, 1u << 20, 1u << 24});
		w.rmem_alloc = (int)pick({0, 0, 0, 1, (u32)w.rcvbuf / 2 + 1, (u32)w.rcvbuf});
		w.window_clamp = pick({0, 1, 1000, 32767, 65535, 87380, 0x3fffc000, 0x7fffffff,
				       0xffffffffu, r()});
		w.rcv_ssthresh = pick({0, 1, 536, 1460, 5840, 32767, 64240, 65535, 0x7fffffff,
				       r() % 0x40000000u});
		w.rcv_wnd = pick({0, 1, 1460, 5840, 32767, 64240, 65535, r() % 0x40000000u});
		w.adv_mss = pick({0, 88, 536, 1460, 16384});
		w.ack_rcv_mss = (u16)pick({0, 1, 88, 536, 1460, 16344, 65535});
		w.ack_quick = (u8)pick({0, 1, 3, 16});
		w.memory_pressure = r() & 1;
		int scale = (int)(r() % 7) - 3;
		u32 open = pick({0, 1, 100, 1460, 5000, 32767, 64240, 65535, r() % 0x40000000u,
				 w.rcv_ssthresh / 2, w.rcv_ssthresh / 2 + 1, r()});
		if (!tcp_offer_cannot_double(w.rmem_alloc, w.rcv_ssthresh, open))
			continue;
		skipped++;
		tcp_rcv_window before = w;
		u32 offer = tcp_window_offer(w, scale);
		ASSERT_LT(offer, 2 * open) << "rcvbuf " << before.rcvbuf << " clamp "
					    << before.window_clamp << " ssthresh " << before.rcv_ssthresh
					    << " rcv_wnd " << before.rcv_wnd << " mss " << before.ack_rcv_mss
					    << " scale " << scale << " open " << open;
		ASSERT_EQ(w.ack_quick, before.ack_quick);
		ASSERT_EQ(w.rcv_ssthresh, before.rcv_ssthresh);
	}
	EXPECT_GT(skipped, 10000);

	// Anything charged to the buffer, or a threshold that reaches 2w, asks for the offer.
	EXPECT_FALSE(tcp_offer_cannot_double(1, 1000, 64240));
	EXPECT_FALSE(tcp_offer_cannot_double(0, 2 * 30000, 30000));
	EXPECT_TRUE(tcp_offer_cannot_double(0, 2 * 30000 - 1, 30000));
	// Nothing open: any offer at all doubles it.
	EXPECT_FALSE(tcp_offer_cannot_double(0, 0, 0));
}

TEST(tcp_receive, sequence_acceptability)
{
	// rcv_wup 1000, rcv_nxt 1200, 800 bytes open: [wup, nxt + 800].
	struct {
		u32 seq, end;
		bool ok;
	} cases[] = {
		{1200, 1300, true},  {1000, 1000, true}, {900, 1000, true},  {900, 999, false},
		{2000, 2100, true},  {2001, 2100, false}, {1100, 1200, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_sequence_ok(c.seq, c.end, 1000, 1200, 800), c.ok) << c.seq << "-" << c.end;
	// With the window closed only what reaches rcv_nxt itself is acceptable.
	EXPECT_TRUE(tcp_sequence_ok(1200, 1201, 1200, 1200, 0));
	EXPECT_FALSE(tcp_sequence_ok(1201, 1202, 1200, 1200, 0));
}

TEST(tcp_receive, urgent_pointer_names_its_byte)
{
	EXPECT_EQ(tcp_urg_seq(1, 5000, 0), 5000u);  // the byte before the one it points at
	EXPECT_EQ(tcp_urg_seq(1, 5000, 1), 5001u);  // the RFC 1122 reading
	EXPECT_EQ(tcp_urg_seq(10, 5000, 0), 5009u);
	EXPECT_EQ(tcp_urg_seq(0, 5000, 0), 5000u);  // 0 is not stepped back
	EXPECT_EQ(tcp_urg_seq(0xffff, 0xffffff00u, 0), 0xfefeu); // wraps
}

// --- PAWS and header prediction ----------------------------------------------------------------

TEST(tcp_receive, paws_reject_window_is_one)
{
	const s32 now = 1000000;
	EXPECT_TRUE(tcp_paws_reject(500, 498, now, now));
	EXPECT_FALSE(tcp_paws_reject(500, 499, now, now));
	EXPECT_FALSE(tcp_paws_reject(500, 501, now, now));
	// Across the wrap of the timestamp clock.
	EXPECT_TRUE(tcp_paws_reject(1, 0xfffffffeu, now, now));
	EXPECT_FALSE(tcp_paws_reject(0xfffffffeu, 1, now, now));
	// A ts_recent older than 24 days is not trusted.
	EXPECT_TRUE(tcp_paws_reject(500, 0, now, now - 2073599));
	EXPECT_FALSE(tcp_paws_reject(500, 0, now, now - 2073600));
}

TEST(tcp_receive, prediction_word_is_the_usual_fourth_header_word)
{
	// Data offset 5, ACK, window 5000.
	EXPECT_EQ(tcp_prediction_word(20, 5000, 0), 0x50101388u);
	// Data offset 8 (timestamps), window 65535 after a scale of 2.
	EXPECT_EQ(tcp_prediction_word(32, 65535u << 2, 2), 0x8010ffffu);
	// The mask drops the reserved bits and PSH only.
	EXPECT_EQ(0x5f18abcdu & TCP_PRED_MASK, 0x5010abcdu);
	EXPECT_EQ(0x50110000u & TCP_PRED_MASK, 0x50110000u);
}

} // namespace
