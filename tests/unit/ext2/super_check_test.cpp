// The superblock sanity check: every image mke2fs writes is sane and yields the geometry
// dumpe2fs reports; superblocks patched to be insane are refused, each with its reason and its
// message, before any of their fields becomes a shift count or a divisor.
#include "e2image.h"
#include "layout.h"

#include <gtest/gtest.h>

namespace {

// The filesystem the insane cases start from: 1024-byte blocks, 4 groups of 2048 blocks with
// 512 inodes each, the descriptor table in block 2.
const std::string &base_image()
{
	static std::string path = e2::make_image(
		"insane-base", "-b 1024 -I 128 -O none,filetype,sparse_super -g 2048 -N 2048", "8M");
	return path;
}

ext2_sb_verdict check_file(const std::string &path, u32 sb_kib, u32 device_kib,
                           ext2_geometry *geo = nullptr)
{
	e2::image img(path);
	return ext2_check_super(img.super(), sb_kib, device_kib, geo);
}

std::string text_of(const ext2_sb_verdict &v)
{
	char buf[256];
	int n = ext2_sb_refusal_text(buf, sizeof buf, v, "01:01");
	EXPECT_EQ((size_t)n, strlen(buf));
	return buf;
}

TEST(Ext2SuperCheck, BaseImageIsSane)
{
	ext2_geometry g;
	ext2_sb_verdict v = check_file(base_image(), 1, 8192, &g);
	ASSERT_EQ(v.fault, EXT2_SB_SANE) << text_of(v);
	EXPECT_EQ(text_of(v), "");
	EXPECT_EQ(g.groups_count, 4u);
	EXPECT_EQ(g.inodes_per_group, 512u);
	EXPECT_EQ(g.sb_block, 1u);
}

struct insane_case {
	const char *what;
	std::vector<e2::patch> patches;
	u32 device_kib; // the device's size as the mount passes it (0: not known)
	ext2_sb_fault fault;
	const char *message;
};

// Field offsets in the superblock, as the format fixes them (not taken from the record).
enum : unsigned {
	blocks_count = 4,
	first_data_block = 20,
	log_block = 24,
	log_frag = 28,
	blocks_per_group = 32,
	frags_per_group = 36,
	inodes_per_group = 40,
	rev_level = 76,
	inode_size = 88,
};

TEST(Ext2SuperCheck, InsaneSuperblocksAreRefused)
{
	const insane_case cases[] = {
		{"block size 8192", {{log_block, "<I", 3}}, 8192, EXT2_SB_LOG_BLOCK_SIZE,
		 "EXT2-fs: 01:01: log block size 3 too big (at most 2)\n"},
		{"a shift of 255", {{log_block, "<I", 255}, {log_frag, "<I", 255}}, 8192,
		 EXT2_SB_LOG_BLOCK_SIZE, "EXT2-fs: 01:01: log block size 255 too big (at most 2)\n"},
		{"inode size 256", {{inode_size, "<H", 256}}, 8192, EXT2_SB_INODE_SIZE,
		 "EXT2-fs: unsupported inode size: 256\n"},
		{"inode size 0 (a divisor)", {{inode_size, "<H", 0}}, 8192, EXT2_SB_INODE_SIZE,
		 "EXT2-fs: unsupported inode size: 0\n"},
		{"fragments of 2048 bytes", {{log_frag, "<I", 1}}, 8192, EXT2_SB_FRAG_SIZE,
		 "EXT2-fs: fragsize 2048 != blocksize 1024 (not supported yet)\n"},
		{"a fragment shift that leaves no size", {{log_frag, "<I", 22}}, 8192,
		 EXT2_SB_NO_FRAGMENTS, "VFS: Can't find an ext2 filesystem on dev 01:01.\n"},
		{"a fragment shift past 32 bits", {{log_frag, "<I", 40}}, 8192, EXT2_SB_NO_FRAGMENTS,
		 "VFS: Can't find an ext2 filesystem on dev 01:01.\n"},
		{"the last fragment shift with a size", {{log_frag, "<I", 21}}, 8192, EXT2_SB_FRAG_SIZE,
		 "EXT2-fs: fragsize 2147483648 != blocksize 1024 (not supported yet)\n"},
		{"no blocks per group (a divisor)", {{blocks_per_group, "<I", 0}}, 8192,
		 EXT2_SB_NO_BLOCKS_PER_GROUP, "EXT2-fs: 01:01: no blocks per group\n"},
		{"blocks per group past one bitmap", {{blocks_per_group, "<I", 8193}}, 8192,
		 EXT2_SB_BLOCKS_PER_GROUP, "EXT2-fs: #blocks per group too big: 8193\n"},
		{"fragments per group past one bitmap", {{frags_per_group, "<I", 8193}}, 8192,
		 EXT2_SB_FRAGS_PER_GROUP, "EXT2-fs: #fragments per group too big: 8193\n"},
		{"no inodes per group (a divisor)", {{inodes_per_group, "<I", 0}}, 8192,
		 EXT2_SB_NO_INODES_PER_GROUP, "EXT2-fs: 01:01: no inodes per group\n"},
		{"inodes per group past one bitmap", {{inodes_per_group, "<I", 8200}}, 8192,
		 EXT2_SB_INODES_PER_GROUP, "EXT2-fs: #inodes per group too big: 8200\n"},
		{"inodes per group not whole table blocks", {{inodes_per_group, "<I", 516}}, 8192,
		 EXT2_SB_INODES_PER_GROUP_ALIGN,
		 "EXT2-fs: 01:01: #inodes per group 516 not a multiple of #inodes per block 8\n"},
		{"first data block at the block count", {{first_data_block, "<I", 8192}}, 8192,
		 EXT2_SB_FIRST_DATA_BLOCK,
		 "EXT2-fs: 01:01: first data block 8192 not below block count 8192\n"},
		{"no blocks", {{blocks_count, "<I", 0}}, 8192, EXT2_SB_FIRST_DATA_BLOCK,
		 "EXT2-fs: 01:01: first data block 1 not below block count 0\n"},
		{"descriptors far past the device",
		 {{blocks_count, "<I", 0xffffffff}, {blocks_per_group, "<I", 256}}, 8192,
		 EXT2_SB_DESCRIPTORS,
		 "EXT2-fs: 01:01: group descriptors end at block 524289, past the last block 8191\n"},
		{"descriptors past the block count, device size unknown", {{blocks_count, "<I", 2}},
		 0, EXT2_SB_DESCRIPTORS,
		 "EXT2-fs: 01:01: group descriptors end at block 2, past the last block 1\n"},
		{"a truncated device", {}, 2, EXT2_SB_DESCRIPTORS,
		 "EXT2-fs: 01:01: group descriptors end at block 2, past the last block 1\n"},
	};
	int serial = 0;
	for (const insane_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img = e2::patched_copy(base_image(), "insane-" + std::to_string(serial++),
		                                   c.patches);
		ext2_geometry untouched;
		memset(&untouched, 0x5a, sizeof untouched);
		ext2_geometry g = untouched;
		ext2_sb_verdict v = check_file(img, 1, c.device_kib, &g);
		EXPECT_EQ(v.fault, c.fault);
		EXPECT_EQ(text_of(v), c.message);
		EXPECT_EQ(memcmp(&g, &untouched, sizeof g), 0) << "a refused superblock fills no geometry";
	}
}

// What the format allows stays allowed: only the low byte of the log block size counts, a
// revision-0 superblock's inode-size field is not read, and the largest per-group counts one
// bitmap covers pass.
TEST(Ext2SuperCheck, SaneEdgesAreAccepted)
{
	const insane_case cases[] = {
		{"high bytes of the log block size", {{log_block, "<I", 0x100}}, 8192, EXT2_SB_SANE, ""},
		{"revision 0 ignores the inode size field",
		 {{rev_level, "<I", 0}, {inode_size, "<H", 0}}, 8192, EXT2_SB_SANE, ""},
		{"one bitmap's worth per group",
		 {{blocks_per_group, "<I", 8192}, {frags_per_group, "<I", 8192},
		  {inodes_per_group, "<I", 8192}},
		 8192, EXT2_SB_SANE, ""},
		{"the descriptor table ends at the last block", {{blocks_count, "<I", 3}}, 0,
		 EXT2_SB_SANE, ""},
		{"a device of exactly three blocks", {}, 3, EXT2_SB_SANE, ""},
	};
	int serial = 0;
	for (const insane_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img =
			e2::patched_copy(base_image(), "sane-" + std::to_string(serial++), c.patches);
		ext2_sb_verdict v = check_file(img, 1, c.device_kib);
		EXPECT_EQ(v.fault, EXT2_SB_SANE) << text_of(v);
	}
}

// A backup superblock, found with the mount option sb=N, names the same filesystem: the
// descriptor table is taken from the block after it, where dumpe2fs says the backup table is.
TEST(Ext2SuperCheck, BackupSuperblockLocation)
{
	std::vector<e2::dumped_group> groups = e2::dumpe2fs_groups(base_image());
	ASSERT_GE(groups.size(), 2u);
	ASSERT_TRUE(groups[1].has_super);
	u32 at = groups[1].super_at;
	e2::image img(base_image());
	ext2_geometry g;
	ext2_sb_verdict v =
		ext2_check_super((const ext2_super_block *)img.block(at), at, 8192, &g);
	ASSERT_EQ(v.fault, EXT2_SB_SANE) << text_of(v);
	EXPECT_EQ(g.sb_block, at);
	EXPECT_EQ(ext2_desc_location(g, 0).disk_block, groups[1].desc_first);
	EXPECT_EQ(ext2_desc_location(g, g.groups_count - 1).disk_block, groups[1].desc_last);
}

// With 4096-byte blocks the superblock (sb=1) lies inside block 0 and the table is block 1.
TEST(Ext2SuperCheck, SuperblockInsideBlockZero)
{
	std::string path = e2::make_image("sb-4k", "-b 4096 -I 128 -O none,filetype,sparse_super",
	                                  "16M");
	ext2_geometry g;
	ext2_sb_verdict v = check_file(path, 1, 16384, &g);
	ASSERT_EQ(v.fault, EXT2_SB_SANE) << text_of(v);
	EXPECT_EQ(g.sb_block, 0u);
	std::vector<e2::dumped_group> groups = e2::dumpe2fs_groups(path);
	ASSERT_FALSE(groups.empty());
	EXPECT_EQ(groups[0].super_at, 0u);
	EXPECT_EQ(ext2_desc_location(g, 0).disk_block, groups[0].desc_first);
}

} // namespace
