// The slab geometry rules with the device's header sizes (24 bytes and 4 per object): the
// expected numbers are worked out by hand from the rules, for the general caches and for
// sizes that exercise each rule.
#include <gtest/gtest.h>

#include "slab_layout.h"

namespace {

constexpr slab_header_size device_header = {24, 4};

struct layout_case {
	const char *what;
	u32 size;
	u32 flags;
	u32 offset;
	u32 break_order;
	u32 offslab_limit;
	// expected
	u32 objsize;
	u32 order;
	u32 num;
	bool offslab;
	u32 colour;
	u32 colour_off;
};

class SlabLayoutTest : public ::testing::TestWithParam<layout_case> {};

TEST_P(SlabLayoutTest, MatchesTheRules)
{
	const layout_case c = GetParam();
	slab_layout l;
	ASSERT_TRUE(slab_compute_layout(c.size, c.offset, c.flags, c.break_order, c.offslab_limit,
					device_header, &l));
	EXPECT_EQ(l.objsize, c.objsize);
	EXPECT_EQ(l.order, c.order);
	EXPECT_EQ(l.num, c.num);
	EXPECT_EQ((l.flags & cache_offslab) != 0, c.offslab);
	EXPECT_EQ(l.colour, c.colour);
	EXPECT_EQ(l.colour_off, c.colour_off);
	// Objects, management and leftover fill the slab exactly.
	const u32 mgmt = c.offslab ? 0 : round_to_line(24 + 4 * l.num);
	EXPECT_EQ(l.num * l.objsize + mgmt + l.left_over, PAGE_SIZE << l.order);
}

constexpr u32 line = cache_line_align;

// n * size + round32(24 + 4n) <= slab bytes on the slab; n * size <= slab bytes off it.
INSTANTIATE_TEST_SUITE_P(
	GeneralCaches, SlabLayoutTest,
	::testing::Values(
		// 113 * 32 + round32(476) = 3616 + 480 = 4096: nothing left, one colour.
		layout_case{"size-32", 32, line, 0, 1, 0, 32, 0, 113, false, 0, 32},
		// 59 * 64 + 288 = 4064: 32 left, one colour step.
		layout_case{"size-64", 64, line, 0, 1, 4, 64, 0, 59, false, 1, 32},
		// 30 * 128 + 160 = 4000: 96 left, colours 0, 32, 64.
		layout_case{"size-128", 128, line, 0, 1, 20, 128, 0, 30, false, 3, 32},
		// 15 * 256 + 96 = 3936: 160 left.
		layout_case{"size-256", 256, line, 0, 1, 52, 256, 0, 15, false, 5, 32},
		layout_case{"size-512", 512, line, 0, 1, 116, 512, 0, 8, true, 0, 32},
		layout_case{"size-1024", 1024, line, 0, 1, 116, 1024, 0, 4, true, 0, 32},
		layout_case{"size-2048", 2048, line, 0, 1, 116, 2048, 0, 2, true, 0, 32},
		layout_case{"size-4096", 4096, line, 0, 1, 116, 4096, 0, 1, true, 0, 32},
		// Nothing fits order 0; order 1 is the break order.
		layout_case{"size-8192", 8192, line, 0, 1, 116, 8192, 1, 1, true, 0, 32},
		layout_case{"size-16384", 16384, line, 0, 1, 116, 16384, 2, 1, true, 0, 32},
		layout_case{"size-32768", 32768, line, 0, 1, 116, 32768, 3, 1, true, 0, 32},
		layout_case{"size-65536", 65536, line, 0, 1, 116, 65536, 4, 1, true, 0, 32},
		layout_case{"size-131072", 131072, line, 0, 1, 116, 131072, 5, 1, true, 0, 32}),
	[](const auto &info) {
		std::string name = info.param.what;
		for (char &ch : name)
			if (ch == '-')
				ch = '_';
		return name;
	});

INSTANTIATE_TEST_SUITE_P(
	Rules, SlabLayoutTest,
	::testing::Values(
		// Line alignment halves while the object is below half of it.
		layout_case{"line_aligned_20", 20, line, 0, 1, 0, 32, 0, 113, false, 0, 32},
		// 16-byte alignment: 202 * 16 + round32(832) = 4064, 32 left.
		layout_case{"line_aligned_12", 12, line, 0, 1, 0, 16, 0, 202, false, 1, 32},
		// Word alignment only: 169 * 20 + round32(700) = 4084, 12 left, no colour.
		layout_case{"plain_20", 20, 0, 0, 1, 0, 20, 0, 169, false, 0, 32},
		// 512 bytes and more start off-slab; 6 * 600 leaves 496 >= round32(48) = 64, so the
		// header goes on the slab after all, leaving 432: 13 colours.
		layout_case{"plain_600", 600, 0, 0, 1, 116, 600, 0, 6, false, 13, 32},
		// A colour step of 100 (a multiple of 4): 432 / 100 colours.
		layout_case{"plain_600_step_100", 600, 0, 100, 1, 116, 600, 0, 6, false, 4, 100},
		// Order 0 wastes 1096 of 4096 (more than an eighth): order 1, 2 objects; the 32-byte
		// header fits the 2192 left: on-slab, 2160 left.
		layout_case{"plain_3000", 3000, 0, 0, 1, 116, 3000, 1, 2, false, 67, 32},
		// With the break order 2 (more than 8192 pages) the search goes on to order 2:
		// 5 objects, 1384 left, less the 64-byte header.
		layout_case{"plain_3000_break_2", 3000, 0, 0, 2, 116, 3000, 2, 5, false, 41, 32},
		// Order 1 holds 5 of 1500 bytes, 692 left, header of 64 on the slab: 628 left.
		layout_case{"plain_1500", 1500, 0, 0, 1, 116, 1500, 1, 5, false, 19, 32},
		// Only 4 objects may be indexed off-slab: back to order 0 (2 objects, 1096 left, the
		// 32-byte header then fits: 1064 left).
		layout_case{"plain_1500_limit_4", 1500, 0, 0, 1, 4, 1500, 0, 2, false, 33, 32}),
	[](const auto &info) { return std::string(info.param.what); });

TEST(SlabEstimate, TheCacheOfCacheRecordsHolds36PerPage)
{
	// 36 * 108 + round32(24 + 144) = 3888 + 192 = 4080.
	u32 left, num;
	slab_estimate(0, 108, false, device_header, &left, &num);
	EXPECT_EQ(num, 36u);
	EXPECT_EQ(left, 16u);
	slab_estimate(0, 8192, true, device_header, &left, &num);
	EXPECT_EQ(num, 0u);
	EXPECT_EQ(left, 4096u);
}

} // namespace
