// The stat and directory-record arithmetic: the block count of a filesystem that keeps none
// (worked out by hand from the direct, indirect and double-indirect layout of 1024-byte blocks)
// and the record lengths of the two directory formats (header + name + NUL, rounded up).
#include "../../../kernel/vfs/stat_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(stat_rules, blocks_for_sizes)
{
	struct {
		unsigned long long size;
		u32 blocks;
	} cases[] = {
		{0, 0},
		{1, 2},
		{1024, 2},
		{1025, 4},
		{7168, 14},            // seven direct blocks
		{7169, 18},            // an eighth block needs the indirect block
		{8192, 18},            // 8 data blocks + 1 indirect
		{(7 + 512) * 1024ull, 2 * (519 + 1)},             // the indirect block full
		{(7 + 513) * 1024ull, 2 * (520 + 2 + 1)},         // a second indirect, one double
		{(7 + 512 + 512 * 512 + 1) * 1024ull,             // past the double-indirect range
		 2 * (7 + 512 + 512 * 512 + 1 + 514 + 2 + 1)},
	};
	for (auto &c : cases)
		EXPECT_EQ(stat_blocks_for_size(c.size), c.blocks) << c.size;
}

TEST(stat_rules, directory_record_lengths)
{
	EXPECT_EQ(dirent_reclen(1), 12u);   // 10 + 1 + 1 -> 12
	EXPECT_EQ(dirent_reclen(2), 16u);   // 13 -> 16
	EXPECT_EQ(dirent_reclen(5), 16u);   // 16
	EXPECT_EQ(dirent_reclen(6), 20u);   // 17 -> 20
	EXPECT_EQ(dirent64_reclen(1), 24u); // 19 + 1 + 1 -> 24
	EXPECT_EQ(dirent64_reclen(4), 24u); // 24
	EXPECT_EQ(dirent64_reclen(5), 32u); // 25 -> 32
}

} // namespace
