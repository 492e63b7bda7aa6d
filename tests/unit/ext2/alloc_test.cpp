// The pure rules of block and inode allocation: where a block is taken inside a group's bitmap
// (tables of hand-made bitmaps), the most-recently-used order of the bitmap caches, the choice
// of a group for new directories and other inodes (tables of group counts), and the zero-bit
// count against the free counts dumpe2fs reports for images mke2fs wrote.
#include "alloc.h"
#include "e2image.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A bitmap of `bits` bits, all clear, then the used ranges [first, last] set.
std::vector<u8> bitmap(u32 bits, std::vector<std::pair<u32, u32>> used)
{
	std::vector<u8> map((bits + 7) / 8, 0);
	for (auto [first, last] : used)
		for (u32 b = first; b <= last; b++)
			map[b / 8] |= (u8)(1u << (b % 8));
	return map;
}

struct goal_case {
	const char *what;
	std::vector<std::pair<u32, u32>> used;
	u32 goal;
	int want_goal_group;  // ext2_goal_bit
	int want_other_group; // ext2_group_bit, the same bitmap met as another group
};

const goal_case goal_cases[] = {
	{"a free goal is taken as it is", {{0, 9}}, 12, 12, 10},
	{"a used goal: the next free bit before the 64-bit boundary",
	 {{0, 59}, {61, 63}},
	 5,
	 60,
	 64},
	{"bit 64 lies past the near window: a free byte is preferred to it",
	 {{0, 63}, {65, 159}, {168, 255}},
	 5,
	 160,
	 160},
	{"no free byte: any clear bit from the goal on",
	 {{0, 63}, {65, 199}, {201, 255}},
	 5,
	 64,
	 64},
	{"a goal on a 64-bit boundary has no near window", {{0, 64}, {66, 255}}, 64, 65, 65},
	{"a free byte's run is used from its start (search back over 4 bits)",
	 {{0, 99}},
	 64,
	 100,
	 100},
	{"the search back goes at most 7 bits", {{0, 80}}, 0, 81, 81},
	{"a run starting on a byte needs no search back", {{0, 79}}, 0, 80, 80},
	{"free bits only before the goal: none in the goal's group, found as another group",
	 {{0, 2}, {4, 255}},
	 255,
	 -1,
	 3},
	{"a full group", {{0, 255}}, 17, -1, -1},
	{"the near search stops at the group's end", {{0, 99}}, 99, -1, -1},
};

class Ext2GoalBit : public ::testing::TestWithParam<goal_case> {};

TEST_P(Ext2GoalBit, TakesTheBitTheRulesName)
{
	const goal_case &c = GetParam();
	u32 bits = 256;
	if (std::string(c.what).find("group's end") != std::string::npos)
		bits = 100;
	std::vector<u8> map = bitmap(256, c.used);
	EXPECT_EQ(ext2_goal_bit(map.data(), bits, c.goal), c.want_goal_group) << c.what;
	EXPECT_EQ(ext2_group_bit(map.data(), bits), c.want_other_group) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Ext2GoalBit, ::testing::ValuesIn(goal_cases));

TEST(Ext2Bitmap, FindNextZeroBitPassesFullBytesAndStopsAtTheEnd)
{
	std::vector<u8> map = bitmap(64, {{0, 40}, {42, 63}});
	EXPECT_EQ(ext2_find_next_zero_bit(map.data(), 64, 0), 41u);
	EXPECT_EQ(ext2_find_next_zero_bit(map.data(), 64, 42), 64u);
	EXPECT_EQ(ext2_find_next_zero_bit(map.data(), 41, 0), 41u); // the end is exclusive
	// An end inside a byte: the bits past it are not looked at.
	std::vector<u8> tail = bitmap(16, {{0, 9}});
	EXPECT_EQ(ext2_find_next_zero_bit(tail.data(), 10, 3), 10u);
	EXPECT_EQ(ext2_find_next_zero_bit(tail.data(), 11, 3), 10u);
}

TEST(Ext2Bitmap, SetAndClearReturnTheOldBit)
{
	u8 map[4] = {0, 0, 0, 0};
	EXPECT_FALSE(ext2_set_bit(map, 13));
	EXPECT_EQ(map[1], 0x20);
	EXPECT_TRUE(ext2_set_bit(map, 13));
	EXPECT_TRUE(ext2_clear_bit(map, 13));
	EXPECT_FALSE(ext2_clear_bit(map, 13));
	EXPECT_EQ(map[1], 0);
}

TEST(Ext2Bitmap, CountZeroBitsNibbleByNibble)
{
	u8 map[] = {0x00, 0xff, 0x0f, 0x81, 0x7e, 0x01};
	EXPECT_EQ(ext2_count_zero_bits(map, 0), 0u);
	EXPECT_EQ(ext2_count_zero_bits(map, 1), 8u);
	EXPECT_EQ(ext2_count_zero_bits(map, 2), 8u);
	EXPECT_EQ(ext2_count_zero_bits(map, sizeof(map)), 8u + 0 + 4 + 6 + 2 + 7);
}

// The free blocks and inodes of every group, as dumpe2fs reports them, are the zero bits of the
// group's bitmaps.
TEST(Ext2Bitmap, CountZeroBitsMatchesTheFreeCountsOfMke2fsImages)
{
	std::string path = e2::make_image(
		"alloc-count.img", "-b 1024 -I 128 -O none,filetype,sparse_super -g 1024 -N 512",
		"5000");
	e2::image img(path);
	const ext2_super_block *es = img.super();
	std::vector<e2::dumped_group> groups = e2::dumpe2fs_groups(path);
	ASSERT_EQ(groups.size(), 5u);
	u32 bpg = es->s_blocks_per_group, ipg = es->s_inodes_per_group;
	for (size_t g = 0; g < groups.size(); g++) {
		// The last group is shorter: mke2fs marks the bits past the end as used.
		EXPECT_EQ(ext2_count_zero_bits(img.block(groups[g].block_bitmap), bpg / 8),
			  groups[g].free_blocks)
			<< "group " << g;
		EXPECT_EQ(ext2_count_zero_bits(img.block(groups[g].inode_bitmap), ipg / 8),
			  groups[g].free_inodes)
			<< "group " << g;
	}
}

// --- the bitmap caches ---------------------------------------------------------------------------

struct cache {
	u32 numbers[8] = {};
	buffer_head *buffers[8] = {};
	u16 loaded = 0;
	// Fake buffers: one distinct address per group; only compared, never used.
	char tokens[16];
	buffer_head *token(u32 g) { return reinterpret_cast<buffer_head *>(&tokens[g]); }

	// A lookup that "reads" a group not found; returns whether it was found and checks what
	// left the cache.
	bool touch(u32 g, buffer_head *want_evicted = nullptr)
	{
		buffer_head *evicted = reinterpret_cast<buffer_head *>(1);
		bool found = ext2_cache_promote(numbers, buffers, &loaded, g, &evicted);
		EXPECT_EQ(evicted, want_evicted) << "touching group " << g;
		if (!found) {
			EXPECT_EQ(buffers[0], nullptr);
			buffers[0] = token(g);
		} else {
			EXPECT_EQ(buffers[0], token(g));
		}
		EXPECT_EQ(numbers[0], g);
		return found;
	}
	std::vector<u32> order() const { return std::vector<u32>(numbers, numbers + loaded); }
};

TEST(Ext2BitmapCache, TheNinthGroupEvictsTheLeastRecentlyUsed)
{
	cache c;
	for (u32 g = 0; g < 8; g++)
		EXPECT_FALSE(c.touch(g));
	EXPECT_EQ(c.loaded, 8);
	EXPECT_EQ(c.order(), (std::vector<u32>{7, 6, 5, 4, 3, 2, 1, 0}));
	// Group 8 takes slot 0 and group 0, the least recently used, leaves.
	EXPECT_FALSE(c.touch(8, c.token(0)));
	EXPECT_EQ(c.order(), (std::vector<u32>{8, 7, 6, 5, 4, 3, 2, 1}));
	// So group 0 is read again, and now group 1 leaves.
	EXPECT_FALSE(c.touch(0, c.token(1)));
	EXPECT_EQ(c.order(), (std::vector<u32>{0, 8, 7, 6, 5, 4, 3, 2}));
}

TEST(Ext2BitmapCache, AHitMovesToTheFrontAndKeepsTheOthersInOrder)
{
	cache c;
	for (u32 g : {3, 9, 4, 1})
		c.touch(g);
	EXPECT_EQ(c.order(), (std::vector<u32>{1, 4, 9, 3}));
	EXPECT_TRUE(c.touch(9));
	EXPECT_EQ(c.order(), (std::vector<u32>{9, 1, 4, 3}));
	EXPECT_TRUE(c.touch(9));
	EXPECT_EQ(c.order(), (std::vector<u32>{9, 1, 4, 3}));
	EXPECT_TRUE(c.touch(3));
	EXPECT_EQ(c.order(), (std::vector<u32>{3, 9, 1, 4}));
	EXPECT_EQ(c.loaded, 4);
}

TEST(Ext2BitmapCache, ARememberedFailedReadIsFoundWithoutBuffer)
{
	cache c;
	c.touch(5);
	c.touch(6);
	c.buffers[1] = nullptr; // group 5's read failed
	buffer_head *evicted;
	EXPECT_TRUE(ext2_cache_promote(c.numbers, c.buffers, &c.loaded, 5, &evicted));
	EXPECT_EQ(c.buffers[0], nullptr); // the caller reads it again
	EXPECT_EQ(c.order(), (std::vector<u32>{5, 6}));
	EXPECT_EQ(evicted, nullptr);
}

// --- group choice --------------------------------------------------------------------------------

struct group_counts {
	u16 free_inodes, free_blocks;
	bool readable = true;
};

std::vector<ext2_group_desc> descs_of(const std::vector<group_counts> &groups)
{
	std::vector<ext2_group_desc> d(groups.size());
	for (size_t g = 0; g < groups.size(); g++) {
		d[g] = {};
		d[g].bg_free_inodes_count = groups[g].free_inodes;
		d[g].bg_free_blocks_count = groups[g].free_blocks;
	}
	return d;
}

int choose_dir(const std::vector<group_counts> &groups, u32 average)
{
	std::vector<ext2_group_desc> d = descs_of(groups);
	return ext2_choose_group_dir((u32)groups.size(), average,
				     [&](u32 g) -> const ext2_group_desc * {
					     return groups[g].readable ? &d[g] : nullptr;
				     });
}

struct dir_case {
	const char *what;
	std::vector<group_counts> groups;
	u32 average;
	int want;
};

const dir_case dir_cases[] = {
	{"equal free blocks: the lowest group at or above the average",
	 {{10, 50}, {20, 50}, {30, 50}},
	 20,
	 1},
	{"the most free blocks among the groups at or above the average",
	 {{40, 10}, {20, 90}, {30, 60}, {5, 500}},
	 20,
	 1},
	{"a group below the average is passed over whatever its free blocks",
	 {{19, 900}, {20, 1}},
	 20,
	 1},
	{"a group without free inodes is passed over with an average of 0",
	 {{0, 900}, {1, 1}},
	 0,
	 1},
	{"an unreadable descriptor is passed over", {{50, 900, false}, {30, 10}}, 10, 1},
	{"no group qualifies", {{3, 100}, {4, 100}}, 5, -1},
};

class Ext2FindGroupDir : public ::testing::TestWithParam<dir_case> {};

TEST_P(Ext2FindGroupDir, ChoosesByAverageThenFreeBlocks)
{
	const dir_case &c = GetParam();
	EXPECT_EQ(choose_dir(c.groups, c.average), c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Ext2FindGroupDir, ::testing::ValuesIn(dir_cases));

// Other inodes: from a parent whose group is full, the probe order over 11 groups is the
// parent's, then +1, +3, +7 and +15 (wrapping: 3 -> 4, 6, 10, 7), then from parent + 2 on
// in order; filling each chosen group in turn visits every group exactly once.
TEST(Ext2FindGroupOther, ProbesQuadraticallyThenInOrder)
{
	std::vector<group_counts> groups(11, group_counts{1, 0});
	std::vector<int> visited;
	for (;;) {
		std::vector<ext2_group_desc> d = descs_of(groups);
		int g = ext2_choose_group_other(
			11, 3, [&](u32 n) -> const ext2_group_desc * { return &d[n]; });
		if (g < 0)
			break;
		visited.push_back(g);
		groups[g].free_inodes = 0;
	}
	EXPECT_EQ(visited, (std::vector<int>{3, 4, 6, 10, 7, 5, 8, 9, 0, 1, 2}));
}

TEST(Ext2FindGroupOther, SingleGroupAndUnreadableDescriptors)
{
	std::vector<ext2_group_desc> one = descs_of({{0, 5}});
	EXPECT_EQ(ext2_choose_group_other(
			  1, 0, [&](u32 n) -> const ext2_group_desc * { return &one[n]; }),
		  -1);
	std::vector<group_counts> groups{{5, 1, false}, {0, 1}, {2, 1}};
	std::vector<ext2_group_desc> d = descs_of(groups);
	// Parent 0 cannot be read, 1 is full: 0 + 1 = 1 full, 1 + 2 = 3 - 3 = 0 unreadable; the
	// linear probe from 2 finds 2.
	EXPECT_EQ(ext2_choose_group_other(3, 0,
					  [&](u32 n) -> const ext2_group_desc * {
						  return groups[n].readable ? &d[n] : nullptr;
					  }),
		  2);
}

} // namespace
