// The block layer's rules without device state: the request counts of a queue, the wake-up of
// request waiters, the end-of-device check, the statistics' disk index and the read-only marks.
#include "blk_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BlkRules, RequestsPerQueue)
{
	// 16 MiB of RAM never has more than 32768 KB free: 64 slots, a batch of 16.
	EXPECT_EQ(blk_queue_nr_requests(4096 - 1), 64);
	EXPECT_EQ(blk_batch_requests(blk_queue_nr_requests(4096 - 1)), 16);
	EXPECT_EQ(blk_queue_nr_requests(8192), 64); // exactly 32768 KB: not more
	EXPECT_EQ(blk_queue_nr_requests(8193), 128);
	EXPECT_EQ(blk_batch_requests(blk_queue_nr_requests(8193)), 32);
}

TEST(BlkRules, ReleasesWakeInBatches)
{
	// Releasing requests one at a time onto an empty list: the first release wakes (the
	// waiters found the list empty), then nothing until the list holds the batch.
	std::vector<int> woken;
	for (int count = 1; count <= 20; count++)
		if (blk_release_wakes(count, 16))
			woken.push_back(count);
	EXPECT_EQ(woken, (std::vector<int>{1, 16, 17, 18, 19, 20}));
	// A queue that got only 10 requests still hands them out.
	EXPECT_TRUE(blk_release_wakes(1, 16));
}

struct end_case {
	u32 size_kb, sector, bytes;
	bool beyond;
	u32 want;
};

TEST(BlkRules, EndOfDevice)
{
	const end_case cases[] = {
		// A 4096 KB RAM disk and 1024-byte blocks: block 4095 is the last one ...
		{4096, 4095 * 2, 1024, false, 4096},
		{4096, 0, 1024, false, 1},
		// ... block 4096 ends at sector 8194.
		{4096, 4096 * 2, 1024, true, 4097},
		// A 512-byte buffer at sector 8192 ends at 8193, which this check lets through.
		{4096, 8192, 512, false, 4096},
		{4096, 8193, 512, true, 4097},
		// No size: no check.
		{0, 0xfffffff0, 4096, false, 0x7ffffffc},
		// Sums that would wrap are refused, not let through.
		{4096, 0xffffffff, 1024, true, 0},
		{1, 0, 4096, true, 4},
	};
	for (const end_case &t : cases) {
		SCOPED_TRACE(testing::Message() << t.size_kb << " " << t.sector << " " << t.bytes);
		EXPECT_EQ(blk_beyond_end(t.size_kb, t.sector, t.bytes), t.beyond);
		EXPECT_EQ(blk_beyond_end_want(t.sector, t.bytes), t.want);
	}
}

struct index_case {
	int major, minor, index;
};

TEST(BlkRules, StatisticsDiskIndex)
{
	const index_case cases[] = {
		{3, 0, 0},    {3, 63, 0},   {3, 64, 1},  {3, 0x80, 0}, {13, 0x40, 1},
		{8, 15, 0},  {8, 16, 1},   {8, 255, 15},
		{1, 200, 0},  {0, 0, 0},    {15, 7, 0},
		// A major of 16 or more is not counted, whatever its disk.
		{48, 8, -1},  {22, 0x41, -1}, {16, 0, -1},
	};
	for (const index_case &t : cases) {
		SCOPED_TRACE(testing::Message() << t.major << ":" << t.minor);
		EXPECT_EQ(blk_stat_disk_index(t.major, t.minor), t.index);
	}
}

TEST(BlkRules, ReadOnlyMarks)
{
	std::vector<u32> ro(BLK_RO_WORDS, 0);
	EXPECT_FALSE(blk_ro_test(ro.data(), 0x0100));
	blk_ro_set(ro.data(), 0x0100, true);
	EXPECT_TRUE(blk_ro_test(ro.data(), 0x0100));
	// Neighbours, the same minor of other majors and the next word are untouched.
	for (u16 dev : {0x00ff, 0x0101, 0x0200, 0x0000, 0x0120})
		EXPECT_FALSE(blk_ro_test(ro.data(), dev)) << dev;
	blk_ro_set(ro.data(), 0xfeff, true); // the last device with marks
	EXPECT_TRUE(blk_ro_test(ro.data(), 0xfeff));
	EXPECT_EQ(ro[BLK_RO_WORDS - 1], 0x80000000u);
	// Major 255 has none, whatever is set.
	blk_ro_set(ro.data(), 0xff00, true);
	EXPECT_FALSE(blk_ro_test(ro.data(), 0xff00));
	blk_ro_set(ro.data(), 0x0100, false);
	EXPECT_FALSE(blk_ro_test(ro.data(), 0x0100));
	int set = 0;
	for (u32 w : ro)
		set += __builtin_popcount(w);
	EXPECT_EQ(set, 1);
}

} // namespace
