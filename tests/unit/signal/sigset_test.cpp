// The 128-signal set: bit placement, the lowest unblocked signal, the unblockable pair and the
// hexadecimal rendering of /proc.
#include "host_sigqueue.h"

#include <gtest/gtest.h>

namespace {
using namespace hq;

TEST(sigset, signal_n_is_bit_n_minus_1_mod_32_of_word_n_minus_1_div_32)
{
	struct {
		int sig, word;
		// Signal 40 gives word 39 / 32 = 1 and bit 39 % 32 = 7, hence 0x80.
		unsigned bit;
	} cases[] = {{1, 0, 1}, {32, 0, 0x80000000}, {33, 1, 1}, {40, 1, 0x80}, {128, 3, 0x80000000}};
	for (auto &c : cases) {
		set s = with({c.sig});
		for (int w = 0; w < 4; w++)
			EXPECT_EQ(s.w[w], w == c.word ? c.bit : 0) << c.sig;
		EXPECT_TRUE(member(s, c.sig));
		// Signal 1 has no lower neighbour, so 2 stands in; for 33 the neighbour 32 lies in the
		// previous word.
		EXPECT_FALSE(member(s, c.sig == 1 ? 2 : c.sig - 1));
	}
}

TEST(sigset, the_next_signal_is_the_lowest_outside_the_mask)
{
	// Signals count from 1, which leaves 0 free to mean none.
	EXPECT_EQ(first_signal(set{}, set{}), 0);
	set pending = with({100, 40, 18});
	EXPECT_EQ(first_signal(pending, set{}), 18);
	EXPECT_EQ(first_signal(pending, with({18})), 40);
	// 100 sits in word 3, so the search must pass the empty word 2.
	EXPECT_EQ(first_signal(pending, with({18, 40})), 100);
	EXPECT_TRUE(any_pending(pending, with({18, 40})));
	EXPECT_FALSE(any_pending(pending, with({18, 40, 100})));
}

TEST(sigset, blocking_everything_leaves_kill_and_stop_unblocked)
{
	set all;
	for (unsigned &w : all.w)
		w = ~0u;
	set blocked = drop_unblockable(all);
	// Cleared are bit 8 (signal 9) and bit 22 (signal 23): ~0x00400100.
	EXPECT_EQ(blocked.w[0], 0xffbffeffu);
	EXPECT_EQ(blocked.w[3], ~0u);
	EXPECT_EQ(first_signal(with({sigstop, sigkill, sigint}), blocked), sigkill);
}

TEST(sigset, rendering_puts_signal_128_first_and_signal_1_last)
{
	struct {
		std::vector<int> sigs;
		// Word 3 is printed first: 33 ends the third group of eight digits, 9 and 23 make 00400100
		// in the last.
		const char *text;
	} cases[] = {
		{{1}, "00000000000000000000000000000001"},
		{{128}, "80000000000000000000000000000000"},
		{{1, 2, 3, 4, 5}, "0000000000000000000000000000001f"},
		{{9, 23, 33}, "00000000000000000000000100400100"},
	};
	for (auto &c : cases) {
		int length = 0;
		EXPECT_EQ(render(with(c.sigs), &length), c.text);
		// 128 bits at four per digit, leading zeros kept.
		EXPECT_EQ(length, 32);
	}
}

} // namespace
