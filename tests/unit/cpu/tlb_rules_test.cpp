// The rules of the TLB flushes: how many pairs a range flush probes, and ASID generations.
#include <asm/tlbflush.h>

#include <gtest/gtest.h>

namespace {
TEST(TlbRangePairs, LargeRangesTakeANewAsidInstead)
{
	// A 32-entry TLB probes at most 16 pairs.
	const unsigned long start = 0x00400000;
	EXPECT_EQ(tlb_range_pairs(start, start + 33 * 4096), 17u); // flushed by a new ASID
	EXPECT_EQ(tlb_range_pairs(start, start + 32 * 4096), 16u); // probed pair by pair
	EXPECT_EQ(tlb_range_pairs(start, start + 1), 1u);
	EXPECT_EQ(tlb_range_pairs(start, start + 3 * 4096), 2u);
}

TEST(AsidNext, WrapOfTheLowByteStartsAGeneration)
{
	bool flush;
	EXPECT_EQ(asid_next(0x100, &flush), 0x101u);
	EXPECT_FALSE(flush);
	EXPECT_EQ(asid_next(0x1ff, &flush), 0x200u);
	EXPECT_TRUE(flush);
	// The whole counter wraps: restart at the first generation, after a flush.
	EXPECT_EQ(asid_next(0xffffffff, &flush), 0x100u);
	EXPECT_TRUE(flush);
}
} // namespace
