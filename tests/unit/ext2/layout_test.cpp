// The on-disk records and the group arithmetic against images of several shapes that mke2fs
// writes: every superblock field dumpe2fs -h reports, every group descriptor and both bitmaps
// of every group as dumpe2fs lists them, the place of inodes as debugfs's imap gives it, and the
// root inode as debugfs's stat shows it.
#include "e2image.h"
#include "layout.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Checks the kernel's ext2 records and placement arithmetic against what the host tools say about
// the same image. For each shape the fixture makes an image, loads it into memory and lets
// ext2_check_super fill the geometry that the parameterized tests depend on. Those tests then
// compute places from the geometry, read records at them through desc() and inode(), and compare
// the results with parsed dumpe2fs or debugfs output. The last two tests need no image and check
// the sparse-group rule and the file-type tables on their own.
struct shape {
	const char *name;
	const char *options;
	const char *size;
};

// Revision 1 as the RAM-disk image is made, revision 0, larger blocks, and more than 8 groups
// with and without sparse superblocks.
const shape shapes[] = {
	{"rev1-1k", "-b 1024 -I 128 -O none,filetype,sparse_super", "4M"},
	{"rev0-1k", "-r 0 -b 1024", "4M"},
	{"rev1-2k", "-b 2048 -I 128 -O none,filetype,sparse_super", "16M"},
	{"rev1-4k", "-b 4096 -I 128 -O none,filetype,sparse_super -g 4096", "48M"},
	// 64 groups: the descriptor table takes two blocks.
	{"groups-sparse", "-b 1024 -I 128 -O none,filetype,sparse_super -g 256 -N 4096", "16M"},
	{"groups-full", "-b 1024 -I 128 -O none,filetype -g 1024 -N 1536", "12M"},
	{"rev0-groups", "-r 0 -b 2048 -g 2048", "40M"},
};

// GoogleTest finds this by argument lookup and prints the shape's name in its messages in place of
// the raw bytes of the struct.
void PrintTo(const shape &s, std::ostream *os)
{
	*os << s.name;
}

// GoogleTest builds a new fixture for every test and shape, so each test gets a freshly made image
// and nothing carries over between them.
class Ext2Layout : public ::testing::TestWithParam<shape> {
protected:
	void SetUp() override
	{
		path = e2::make_image(GetParam().name, GetParam().options, GetParam().size);
		img = std::make_unique<e2::image>(path);
		es = img->super();
		size_kib = img->bytes.size() / 1024;
		// The superblock sits 1 KiB into the image, hence the 1, and the file size stands for the
		// device size: a 4M image passes 4096.
		ext2_sb_verdict v = ext2_check_super(es, 1, size_kib, &g);
		// A fatal failure in SetUp keeps the test body from running, so the tests can rely on g
		// being filled.
		ASSERT_EQ(v.fault, EXT2_SB_SANE);
	}
	// Finds a group's descriptor by the arithmetic under test: a block of the table, then a byte
	// offset in it. The pointer refers into img and is valid only as long as img is.
	const ext2_group_desc *desc(u32 group) const
	{
		ext2_desc_place at = ext2_desc_location(g, group);
		EXPECT_LT(at.table_block, g.desc_blocks);
		return (const ext2_group_desc *)(img->block(at.disk_block) + at.offset);
	}
	// Takes two steps: the group's descriptor gives the first block of its inode table, and the
	// geometry gives the block and offset within that table. With 1024-byte blocks and 128-byte
	// inodes, inode 2 is the second entry, at offset 128 of table block 0.
	const ext2_inode *inode(u32 ino) const
	{
		ext2_inode_place at = ext2_inode_location(g, ino);
		u32 table = ext2_le32_to_cpu(desc(at.group)->bg_inode_table);
		return (const ext2_inode *)(img->block(table + at.table_block) + at.offset);
	}
	std::string path;
	std::unique_ptr<e2::image> img;
	// Points into img->bytes, so the image must neither be replaced nor resized while this is in
	// use.
	const ext2_super_block *es = nullptr;
	u32 size_kib = 0;
	ext2_geometry g;
};

// Feature names dumpe2fs prints, with their word (0 compatible, 1 incompatible, 2 read-only
// compatible) and bit.
struct feature {
	const char *name;
	int word;
	u32 bit;
};
// A feature name missing from this table fails the superblock test, so a shape that turns on
// another feature needs a row here.
const feature features[] = {
	{"dir_prealloc", 0, 0x1}, {"imagic_inodes", 0, 0x2}, {"has_journal", 0, 0x4},
	{"ext_attr", 0, 0x8},     {"resize_inode", 0, 0x10}, {"dir_index", 0, 0x20},
	{"filetype", 1, EXT2_FEATURE_INCOMPAT_FILETYPE},
	{"sparse_super", 2, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER},
	{"large_file", 2, EXT2_FEATURE_RO_COMPAT_LARGE_FILE},
};

TEST_P(Ext2Layout, SuperblockFieldsMatchDumpe2fs)
{
	auto f = e2::dumpe2fs_header(path);
	// The presence check matters because f[key] would insert an empty string for a missing key,
	// which reads as 0 and could match a field that really is 0.
	auto num = [&](const char *key) {
		EXPECT_TRUE(f.count(key)) << key;
		return e2::number(f[key]);
	};
	EXPECT_EQ(ext2_le16_to_cpu(es->s_magic), EXT2_SUPER_MAGIC);
	EXPECT_EQ(num("Filesystem magic number"), ext2_le16_to_cpu(es->s_magic));
	EXPECT_EQ(num("Inode count"), ext2_le32_to_cpu(es->s_inodes_count));
	EXPECT_EQ(num("Block count"), ext2_le32_to_cpu(es->s_blocks_count));
	EXPECT_EQ(num("Reserved block count"), ext2_le32_to_cpu(es->s_r_blocks_count));
	EXPECT_EQ(num("Free blocks"), ext2_le32_to_cpu(es->s_free_blocks_count));
	EXPECT_EQ(num("Free inodes"), ext2_le32_to_cpu(es->s_free_inodes_count));
	EXPECT_EQ(num("First block"), ext2_le32_to_cpu(es->s_first_data_block));
	EXPECT_EQ(num("Block size"), g.block_size);
	EXPECT_EQ(num("Fragment size"), EXT2_MIN_BLOCK_SIZE << ext2_le32_to_cpu(es->s_log_frag_size));
	EXPECT_EQ(num("Blocks per group"), ext2_le32_to_cpu(es->s_blocks_per_group));
	EXPECT_EQ(num("Fragments per group"), ext2_le32_to_cpu(es->s_frags_per_group));
	EXPECT_EQ(num("Inodes per group"), ext2_le32_to_cpu(es->s_inodes_per_group));
	EXPECT_EQ(num("Inode blocks per group"), g.itb_per_group);
	EXPECT_EQ(num("Filesystem revision #"), ext2_le32_to_cpu(es->s_rev_level));
	EXPECT_EQ(num("Mount count"), ext2_le16_to_cpu(es->s_mnt_count));
	// Both sides are narrowed to signed 16 bits because a disabled limit is printed as -1 and
	// stored as 0xffff; each becomes -1 here.
	EXPECT_EQ((s16)num("Maximum mount count"), (s16)ext2_le16_to_cpu(es->s_max_mnt_count));
	EXPECT_EQ(num("Check interval"), ext2_le32_to_cpu(es->s_checkinterval));
	EXPECT_EQ(num("Reserved blocks uid"), ext2_le16_to_cpu(es->s_def_resuid));
	EXPECT_EQ(num("Reserved blocks gid"), ext2_le16_to_cpu(es->s_def_resgid));
	// Compares two truth values, so it fails both when a clean image lacks the valid bit or has
	// the error bit, and when any other state is printed for one that looks clean.
	EXPECT_EQ(f["Filesystem state"] == "clean",
	          (ext2_le16_to_cpu(es->s_state) & (EXT2_VALID_FS | EXT2_ERROR_FS)) == EXT2_VALID_FS);
	EXPECT_EQ(f["Errors behavior"], ext2_le16_to_cpu(es->s_errors) == EXT2_ERRORS_PANIC ? "Panic"
	                                : ext2_le16_to_cpu(es->s_errors) == EXT2_ERRORS_RO
	                                        ? "Remount read-only"
	                                        : "Continue");
	if (ext2_le32_to_cpu(es->s_rev_level) == EXT2_GOOD_OLD_REV) {
		// Revision 0 has neither field on disk; the fixed values stand.
		EXPECT_FALSE(f.count("Inode size"));
		EXPECT_EQ(g.inode_size, (u32)EXT2_GOOD_OLD_INODE_SIZE);
		EXPECT_EQ(g.first_ino, (u32)EXT2_GOOD_OLD_FIRST_INO);
	} else {
		EXPECT_EQ(num("Inode size"), ext2_le16_to_cpu(es->s_inode_size));
		EXPECT_EQ(num("First inode"), ext2_le32_to_cpu(es->s_first_ino));
		EXPECT_EQ(g.first_ino, ext2_le32_to_cpu(es->s_first_ino));
	}

	// Rebuilds the three feature words from the printed names; comparing whole words below also
	// catches a bit set on disk that no printed name accounts for.
	u32 words[3] = {};
	std::stringstream names(f["Filesystem features"]);
	std::string name;
	while (names >> name) {
		if (name == "(none)")
			continue;
		bool known = false;
		for (const feature &k : features)
			if (name == k.name) {
				words[k.word] |= k.bit;
				known = true;
			}
		EXPECT_TRUE(known) << "feature " << name;
	}
	EXPECT_EQ(words[0], ext2_le32_to_cpu(es->s_feature_compat));
	EXPECT_EQ(words[1], ext2_le32_to_cpu(es->s_feature_incompat));
	EXPECT_EQ(words[2], ext2_le32_to_cpu(es->s_feature_ro_compat));
}

TEST_P(Ext2Layout, GroupsMatchDumpe2fs)
{
	std::vector<e2::dumped_group> groups = e2::dumpe2fs_groups(path);
	// Fatal, because the loop below indexes the parsed groups by the geometry's count.
	ASSERT_EQ(groups.size(), g.groups_count);
	bool sparse = ext2_le32_to_cpu(es->s_feature_ro_compat) & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER;
	for (u32 i = 0; i < g.groups_count; i++) {
		SCOPED_TRACE("group " + std::to_string(i));
		const e2::dumped_group &dg = groups[i];
		// The group's range and the block arithmetic at both of its ends.
		EXPECT_EQ(ext2_group_first_block(g, i), dg.first);
		// The last group may be short. In groups-sparse, group 63 starts at 1 + 63 * 256 = 16129;
		// a full group would end before 16385, but the filesystem has 16384 blocks, so the last
		// one is 16383.
		u32 last = std::min(ext2_group_first_block(g, i) + g.blocks_per_group, g.blocks_count) - 1;
		EXPECT_EQ(last, dg.last);
		EXPECT_EQ(ext2_block_location(g, dg.first).group, i);
		EXPECT_EQ(ext2_block_location(g, dg.first).bit, 0u);
		EXPECT_EQ(ext2_block_location(g, dg.last).group, i);
		EXPECT_EQ(ext2_block_location(g, dg.last).bit, dg.last - dg.first);
		// Superblock copies: the sparse rule, or every group.
		EXPECT_EQ(dg.has_super, sparse ? ext2_group_sparse(i) == 1 : true);
		if (dg.has_super) {
			EXPECT_EQ(dg.super_at, dg.first);
			// The printed range includes both ends, hence the + 1.
			EXPECT_EQ(dg.desc_last - dg.desc_first + 1, g.desc_blocks);
		}
		// Only group 0 holds the table that this geometry uses; the ranges printed for later
		// groups are backup copies. The 64 descriptors of groups-sparse take 32 bytes each, 32 to
		// a 1024-byte block, so the first and last lie in different blocks.
		if (i == 0) {
			EXPECT_EQ(dg.desc_first, ext2_desc_location(g, 0).disk_block);
			EXPECT_EQ(dg.desc_last, ext2_desc_location(g, g.groups_count - 1).disk_block);
		}
		// The descriptor, through the record at the place the arithmetic names.
		const ext2_group_desc *d = desc(i);
		EXPECT_EQ(ext2_le32_to_cpu(d->bg_block_bitmap), dg.block_bitmap);
		EXPECT_EQ(ext2_le32_to_cpu(d->bg_inode_bitmap), dg.inode_bitmap);
		EXPECT_EQ(ext2_le32_to_cpu(d->bg_inode_table), dg.table_first);
		EXPECT_EQ(dg.table_last - dg.table_first + 1, g.itb_per_group);
		EXPECT_EQ(ext2_le16_to_cpu(d->bg_free_blocks_count), dg.free_blocks);
		EXPECT_EQ(ext2_le16_to_cpu(d->bg_free_inodes_count), dg.free_inodes);
		EXPECT_EQ(ext2_le16_to_cpu(d->bg_used_dirs_count), dg.dirs);

		// Both bitmaps, bit by bit, against the free ranges dumpe2fs lists.
		const u8 *bb = img->block(ext2_le32_to_cpu(d->bg_block_bitmap));
		u32 free_bits = 0;
		for (u32 b = dg.first; b <= dg.last; b++) {
			bool listed = false;
			for (auto [a, z] : dg.free_block_ranges)
				listed |= a <= b && b <= z;
			ext2_block_place at = ext2_block_location(g, b);
			// A set bit means in use, so a clear bit must match a listed range. The assertion is
			// fatal so that one misplaced bitmap does not report every block.
			ASSERT_EQ(!ext2_test_bit(bb, at.bit), listed) << "block " << b;
			free_bits += listed;
		}
		// Ties the ranges to the group's free count, which was compared with the descriptor above.
		EXPECT_EQ(free_bits, dg.free_blocks);
		const u8 *ib = img->block(ext2_le32_to_cpu(d->bg_inode_bitmap));
		free_bits = 0;
		for (u32 bit = 0; bit < g.inodes_per_group; bit++) {
			// Inode numbers start at 1, so bit 0 of group 0 is inode 1. Mapping the bit to a
			// number and back must return the same group and bit.
			u32 ino = ext2_inode_of_bit(g, i, bit);
			EXPECT_EQ(ext2_inode_location(g, ino).group, i);
			EXPECT_EQ(ext2_inode_location(g, ino).index, bit);
			bool listed = false;
			for (auto [a, z] : dg.free_inode_ranges)
				listed |= a <= ino && ino <= z;
			ASSERT_EQ(!ext2_test_bit(ib, bit), listed) << "inode " << ino;
			free_bits += listed;
		}
		EXPECT_EQ(free_bits, dg.free_inodes);
	}
}

// Where inodes live, for the first, the reserved, the root, each group's first and last, and
// the very last inode, against debugfs's imap.
TEST_P(Ext2Layout, InodePlacesMatchImap)
{
	// Repeats in this list do no harm, since the answers are matched by position and not by
	// number.
	std::vector<u32> inos = {1, EXT2_ROOT_INO, 10, 11, g.inodes_count};
	// With more than 4 groups only every third is sampled: 64 groups give 0, 3, up to 63, which is
	// 22 groups.
	for (u32 grp = 0; grp < g.groups_count; grp += g.groups_count > 4 ? 3 : 1) {
		inos.push_back(grp * g.inodes_per_group + 1);
		// This and the next entry straddle the first table block's end. With 8 inodes per block,
		// inode 8 of group 0 sits at offset 896 of table block 0, and inode 9 at offset 0 of table
		// block 1.
		inos.push_back(grp * g.inodes_per_group + g.inodes_per_block);
		inos.push_back(grp * g.inodes_per_group + g.inodes_per_block + 1);
		inos.push_back((grp + 1) * g.inodes_per_group);
	}
	std::string commands;
	for (u32 ino : inos)
		commands += "imap <" + std::to_string(ino) + ">\n";
	std::string out = e2::debugfs(path, commands);
	// The \s+ before "located" also matches a line break, so an answer spread over two lines is
	// still one match.
	static const std::regex place(
		R"(Inode (\d+) is part of block group (\d+)\s+located at block (\d+), offset (0x[0-9a-f]+))");
	size_t seen = 0;
	for (std::sregex_iterator m(out.begin(), out.end(), place), end; m != end; ++m, ++seen) {
		// Must come before inos[seen] is read, in case the output holds more answers than were
		// asked for.
		ASSERT_LT(seen, inos.size());
		u32 ino = e2::number((*m)[1]);
		SCOPED_TRACE("inode " + std::to_string(ino));
		EXPECT_EQ(ino, inos[seen]);
		ext2_inode_place at = ext2_inode_location(g, ino);
		EXPECT_EQ(at.group, e2::number((*m)[2]));
		EXPECT_EQ(ext2_le32_to_cpu(desc(at.group)->bg_inode_table) + at.table_block,
		          e2::number((*m)[3]));
		EXPECT_EQ(at.offset, e2::number((*m)[4]));
	}
	// Without this, missing answers at the end of the output would pass unnoticed.
	EXPECT_EQ(seen, inos.size());
}

// The root inode through the inode record, against debugfs's stat.
TEST_P(Ext2Layout, RootInodeMatchesStat)
{
	std::string out = e2::debugfs(path, "stat <2>");
	// Extracts the first captured number from the stat text. When nothing matches it returns all
	// ones in 64 bits, which no 16-bit or 32-bit field can equal, so the comparison fails as well.
	auto field = [&](const char *re) -> unsigned long long {
		std::smatch m;
		EXPECT_TRUE(std::regex_search(out, m, std::regex(re))) << re << "\n" << out;
		return m.size() > 1 ? e2::number(m[1]) : ~0ull;
	};
	const ext2_inode *root = inode(EXT2_ROOT_INO);
	u32 mode = ext2_le16_to_cpu(root->i_mode);
	EXPECT_EQ(mode & EXT2_S_IFMT, (u32)EXT2_S_IFDIR);
	EXPECT_NE(out.find("Type: directory"), std::string::npos);
	// The leading 0 is part of the capture, so number() reads it as octal: 0755 gives 493. The
	// mask drops the file-type bits, which were checked separately.
	EXPECT_EQ(field(R"(Mode:\s+(0[0-7]+))"), mode & 07777);
	EXPECT_EQ(field(R"(Flags: (0x[0-9a-f]+))"), ext2_le32_to_cpu(root->i_flags));
	EXPECT_EQ(field(R"(Generation: (\d+))"), ext2_le32_to_cpu(root->i_generation));
	// The owner is stored as two 16-bit halves; the cast widens the high half before it is shifted
	// into place.
	EXPECT_EQ(field(R"(User:\s+(\d+))"),
	          ext2_le16_to_cpu(root->i_uid) | (u32)ext2_le16_to_cpu(root->i_uid_high) << 16);
	EXPECT_EQ(field(R"(Group:\s+(\d+))"),
	          ext2_le16_to_cpu(root->i_gid) | (u32)ext2_le16_to_cpu(root->i_gid_high) << 16);
	EXPECT_EQ(field(R"(Size: (\d+))"), ext2_le32_to_cpu(root->i_size));
	EXPECT_EQ(field(R"(File ACL: (\d+))"), ext2_le32_to_cpu(root->i_file_acl));
	EXPECT_EQ(field(R"(Links: (\d+))"), ext2_le16_to_cpu(root->i_links_count));
	EXPECT_EQ(field(R"(Blockcount: (\d+))"), ext2_le32_to_cpu(root->i_blocks));
	EXPECT_EQ(field(R"(ctime: (0x[0-9a-f]+))"), ext2_le32_to_cpu(root->i_ctime));
	EXPECT_EQ(field(R"(atime: (0x[0-9a-f]+))"), ext2_le32_to_cpu(root->i_atime));
	EXPECT_EQ(field(R"(mtime: (0x[0-9a-f]+))"), ext2_le32_to_cpu(root->i_mtime));
	EXPECT_EQ(ext2_le32_to_cpu(root->i_dtime), 0u);
	EXPECT_EQ(field(R"(BLOCKS:\s+\(0\):(\d+))"), ext2_le32_to_cpu(root->i_block[0]));
	// A fresh root holds one block: its size, and its allocated space in sectors.
	EXPECT_EQ(ext2_le32_to_cpu(root->i_size), g.block_size);
	// A sector is 512 bytes, so a 1024-byte block counts as 2 and a 4096-byte block as 8.
	EXPECT_EQ(ext2_le32_to_cpu(root->i_blocks), g.block_size / 512);
}

// The inode numbers the code accepts: reading takes the root and inodes 3 and 4 besides the
// non-reserved ones; 1 and 5 to 10 cannot be read on a revision-0 filesystem.
TEST_P(Ext2Layout, ReservedInodeNumbers)
{
	// Starts at 0, which is no valid inode number and must be refused by all three checks, and
	// ends one past the first ordinary inode to cover both sides of that boundary.
	for (u32 ino = 0; ino <= g.first_ino + 1; ino++) {
		SCOPED_TRACE(ino);
		bool special = ino >= 2 && ino <= 4;
		EXPECT_EQ(ext2_ino_readable(g, ino), special || ino >= g.first_ino);
		// Writing is narrower than reading: of the reserved numbers only the root, 2, is accepted,
		// while allocation accepts none of them.
		EXPECT_EQ(ext2_ino_writable(g, ino), ino == 2 || ino >= g.first_ino);
		EXPECT_EQ(ext2_ino_allocatable(g, ino), ino >= g.first_ino);
	}
	// The inode count is itself the highest valid number because numbering starts at 1; the one
	// after it must be refused.
	EXPECT_TRUE(ext2_ino_readable(g, g.inodes_count));
	EXPECT_FALSE(ext2_ino_readable(g, g.inodes_count + 1));
	EXPECT_FALSE(ext2_ino_writable(g, g.inodes_count + 1));
	EXPECT_FALSE(ext2_ino_allocatable(g, g.inodes_count + 1));
}

// The generator supplies the suffix of each test's name. GoogleTest allows only letters, digits
// and underscores there, so rev1-1k becomes rev1_1k; shape names must stay distinct after that
// change.
INSTANTIATE_TEST_SUITE_P(Shapes, Ext2Layout, ::testing::ValuesIn(shapes),
                         [](const ::testing::TestParamInfo<shape> &p) {
	                         std::string n = p.param.name;
	                         for (char &c : n)
		                         if (c == '-')
			                         c = '_';
	                         return n;
                         });

// The sparse rule by itself: groups 0 and 1 and the powers of 3, 5 and 7.
TEST(Ext2SparseGroups, PowersOfThreeFiveSeven)
{
	std::vector<u32> got;
	// 400 is enough to reach 3^5 = 243, 5^3 = 125 and 7^3 = 343; the next powers are 729, 625 and
	// 2401.
	for (u32 i = 0; i < 400; i++)
		if (ext2_group_sparse(i))
			got.push_back(i);
	std::vector<u32> want = {0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343};
	EXPECT_EQ(got, want);
	EXPECT_TRUE(ext2_group_sparse(2187));  // 3^7
	EXPECT_TRUE(ext2_group_sparse(16807)); // 7^5
	EXPECT_FALSE(ext2_group_sparse(15));   // 3 x 5
	EXPECT_FALSE(ext2_group_sparse(2));
}

// The file-type byte from a mode and the type a listing reports for a byte.
TEST(Ext2FileTypes, ModeAndListingTables)
{
	// For the valid types, the listed value equals the mode's top four bits: 0x8000 >> 12 is 8 and
	// 0xA000 >> 12 is 10. Type bits that name no file type, such as 0x3000, must give the unknown
	// byte and be listed as 0.
	struct {
		u32 mode;
		u8 byte;
		u8 listed;
	} cases[] = {
		{0x8000 | 0644, EXT2_FT_REG_FILE, 8}, {0x4000 | 0755, EXT2_FT_DIR, 4},
		{0x2000, EXT2_FT_CHRDEV, 2},          {0x6000, EXT2_FT_BLKDEV, 6},
		{0x1000, EXT2_FT_FIFO, 1},            {0xC000, EXT2_FT_SOCK, 12},
		{0xA000 | 0777, EXT2_FT_SYMLINK, 10}, {0x0000, EXT2_FT_UNKNOWN, 0},
		{0x3000, EXT2_FT_UNKNOWN, 0},         {0xE000, EXT2_FT_UNKNOWN, 0},
		{0xF000, EXT2_FT_UNKNOWN, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.mode);
		EXPECT_EQ(ext2_file_type_of_mode(c.mode), c.byte);
		EXPECT_EQ(ext2_dirent_type(c.byte), c.listed);
	}
	// Covers every byte value past the known types. The counter is wider than a byte because a u8
	// could never reach 256 and the loop would not end.
	for (u32 byte = EXT2_FT_MAX; byte < 256; byte++)
		EXPECT_EQ(ext2_dirent_type(byte), 0);
}

} // namespace
