// The block map: paths worked out by hand for 1024-, 2048- and 4096-byte blocks, the largest
// file sizes, and the mapping of real files (made by mke2fs -d from a staging tree, large enough
// for double-indirect blocks and, through holes, triple-indirect ones) against debugfs's bmap.
#include "e2image.h"
#include "layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <random>
#include <regex>

namespace {

struct path_case {
	s32 block;
	int depth;
	u32 offsets[4];
	ext2_path_fault fault;
};

void check_paths(u32 addr_bits, const std::vector<path_case> &cases)
{
	for (const path_case &c : cases) {
		SCOPED_TRACE("block " + std::to_string(c.block));
		u32 off[4] = {~0u, ~0u, ~0u, ~0u};
		ext2_path_fault fault;
		int depth = ext2_map_path(addr_bits, c.block, off, &fault);
		EXPECT_EQ(depth, c.depth);
		EXPECT_EQ(fault, c.fault);
		for (int i = 0; i < c.depth; i++)
			EXPECT_EQ(off[i], c.offsets[i]) << "level " << i;
	}
}

const ext2_path_fault ok = EXT2_PATH_MAPPED;

TEST(Ext2BlockPath, Blocks1024)
{
	check_paths(8, {
		{0, 1, {0}, ok},
		{11, 1, {11}, ok},
		{12, 2, {12, 0}, ok},
		{267, 2, {12, 255}, ok},
		{268, 3, {13, 0, 0}, ok},
		{523, 3, {13, 0, 255}, ok},
		{524, 3, {13, 1, 0}, ok},
		{65803, 3, {13, 255, 255}, ok},
		{65804, 4, {14, 0, 0, 0}, ok},
		{131597, 4, {14, 1, 1, 1}, ok},
		{16843019, 4, {14, 255, 255, 255}, ok},
		{16843020, 0, {}, EXT2_PATH_TOO_BIG},
		{INT_MAX, 0, {}, EXT2_PATH_TOO_BIG},
		{-1, 0, {}, EXT2_PATH_NEGATIVE},
		{INT_MIN, 0, {}, EXT2_PATH_NEGATIVE},
	});
}

TEST(Ext2BlockPath, Blocks2048)
{
	check_paths(9, {
		{11, 1, {11}, ok},
		{12, 2, {12, 0}, ok},
		{523, 2, {12, 511}, ok},
		{524, 3, {13, 0, 0}, ok},
		{1036, 3, {13, 1, 0}, ok},
		{262667, 3, {13, 511, 511}, ok},
		{262668, 4, {14, 0, 0, 0}, ok},
		{262668 + 262144 + 512 + 1, 4, {14, 1, 1, 1}, ok},
		{134480395, 4, {14, 511, 511, 511}, ok},
		{134480396, 0, {}, EXT2_PATH_TOO_BIG},
		{-12, 0, {}, EXT2_PATH_NEGATIVE},
	});
}

TEST(Ext2BlockPath, Blocks4096)
{
	check_paths(10, {
		{11, 1, {11}, ok},
		{12, 2, {12, 0}, ok},
		{1035, 2, {12, 1023}, ok},
		{1036, 3, {13, 0, 0}, ok},
		{2060, 3, {13, 1, 0}, ok},
		{1049611, 3, {13, 1023, 1023}, ok},
		{1049612, 4, {14, 0, 0, 0}, ok},
		{1049612 + 1048576 + 1024 + 1, 4, {14, 1, 1, 1}, ok},
		{1074791435, 4, {14, 1023, 1023, 1023}, ok},
		{1074791436, 0, {}, EXT2_PATH_TOO_BIG},
		{INT_MAX, 0, {}, EXT2_PATH_TOO_BIG},
	});
}

TEST(Ext2BlockPath, LargestFileSizes)
{
	EXPECT_EQ(ext2_max_size(10), 17247252480ull);
	EXPECT_EQ(ext2_max_size(11), 275415851008ull);
	EXPECT_EQ(ext2_max_size(12), 2199023251456ull); // bounded by the sector count
}

// --- real files ------------------------------------------------------------------------------

const unsigned long long sparse_size = 4400ull << 20;

// Logical blocks at the edges of each level of the map for 2^bits-byte blocks, and one whose
// triple-indirect path has non-zero entries at every level.
std::vector<u64> edges(u32 bits)
{
	u64 p = 1ull << (bits - 2);
	return {0, 11, 12, 12 + p - 1, 12 + p, 12 + p + p * p - 1, 12 + p + p * p,
	        12 + p + p * p + p + 1};
}

// The staging tree: a small file, one that needs a double-indirect block with 1024-byte
// blocks, one that needs it with 4096-byte blocks, and a sparse file (4400 MiB) with one byte
// at each map edge of every block size, which reaches triple-indirect blocks for all three.
const std::string &staging()
{
	static std::string tree = [] {
		std::string t = e2::scratch() + "/map-tree";
		e2::run("mkdir -p " + e2::quote(t));
		std::mt19937 rng(9);
		auto write_random = [&](const std::string &name, size_t n) {
			std::ofstream out(t + "/" + name, std::ios::binary);
			for (size_t i = 0; i < n; i++)
				out.put((char)(rng() & 0xff));
		};
		write_random("small", 5000);
		write_random("mid", 600 * 1024 + 123);
		write_random("big", 4608 * 1024 + 5);
		std::ofstream sparse(t + "/sparse", std::ios::binary);
		for (u32 bits = 10; bits <= 12; bits++)
			for (u64 b : edges(bits)) {
				sparse.seekp(b << bits);
				sparse.put('x');
			}
		sparse.close();
		e2::run("truncate -s " + std::to_string(sparse_size) + " " + e2::quote(t + "/sparse"));
		return t;
	}();
	return tree;
}

// File block -> disk block through the kernel's path and the image's indirect blocks.
u32 map_block(const e2::image &img, const ext2_inode *ino, u32 addr_bits, u64 block)
{
	u32 off[4];
	ext2_path_fault fault;
	int depth = ext2_map_path(addr_bits, block > INT_MAX ? -1 : (s32)block, off, &fault);
	if (!depth)
		return 0;
	u32 key = ext2_le32_to_cpu(ino->i_block[off[0]]);
	for (int level = 1; level < depth && key; level++)
		key = ext2_le32_to_cpu(((const le32 *)img.block(key))[off[level]]);
	return key;
}

class Ext2BlockMap : public ::testing::TestWithParam<u32> {};

TEST_P(Ext2BlockMap, FilesMatchBmap)
{
	u32 bs = GetParam();
	std::string path = e2::make_image("map-" + std::to_string(bs),
	                                  "-b " + std::to_string(bs) +
	                                          " -I 128 -O none,filetype,sparse_super",
	                                  "24M", staging());
	e2::image img(path);
	ext2_geometry g;
	ASSERT_EQ(ext2_check_super(img.super(), 1, img.bytes.size() / 1024, &g).fault,
	          EXT2_SB_SANE);

	// The files' inode numbers from the root listing.
	std::map<std::string, u32> inos;
	std::string listing = e2::debugfs(path, "ls -l /");
	static const std::regex entry(R"(^\s*(\d+)\s+[0-7]+\s+\(\d+\).*\s(\S+)\s*$)");
	std::stringstream lines(listing);
	std::string line;
	std::smatch m;
	while (std::getline(lines, line))
		if (std::regex_search(line, m, entry))
			inos[m[2]] = e2::number(m[1]);

	struct file {
		const char *name;
		u64 size;
	} files[] = {{"small", 5000}, {"mid", 600 * 1024 + 123}, {"big", 4608 * 1024 + 5},
	             {"sparse", sparse_size}};
	for (const file &f : files) {
		SCOPED_TRACE(f.name);
		ASSERT_TRUE(inos.count(f.name));
		ext2_inode_place at = ext2_inode_location(g, inos[f.name]);
		ext2_desc_place dp = ext2_desc_location(g, at.group);
		const ext2_group_desc *d = (const ext2_group_desc *)(img.block(dp.disk_block) + dp.offset);
		const ext2_inode *ino = (const ext2_inode *)(img.block(ext2_le32_to_cpu(d->bg_inode_table) +
		                                                       at.table_block) +
		                                             at.offset);
		u64 size = ext2_le32_to_cpu(ino->i_size) | (u64)ext2_le32_to_cpu(ino->i_size_high) << 32;
		ASSERT_EQ(size, f.size);

		// Every block of the dense files; the edges, the data and their neighbours for the
		// sparse one.
		std::vector<u64> blocks;
		u64 nblocks = (f.size + bs - 1) / bs;
		if (f.size != sparse_size) {
			for (u64 b = 0; b < nblocks; b++)
				blocks.push_back(b);
		} else {
			for (u32 bits = 10; bits <= 12; bits++)
				for (u64 e : edges(bits))
					for (u64 b : {(e << bits) / bs, (e << bits) / bs + 1})
						blocks.push_back(b);
			blocks.push_back(nblocks - 1);
			blocks.push_back(5);
		}
		std::string commands;
		for (u64 b : blocks)
			commands += "bmap /" + std::string(f.name) + " " + std::to_string(b) + "\n";
		std::string out = e2::debugfs(path, commands);
		static const std::regex answer(R"(debugfs: bmap /\S+ (\d+)\n(\d+)\n)");
		size_t seen = 0, holes = 0;
		for (std::sregex_iterator a(out.begin(), out.end(), answer), end; a != end; ++a, ++seen) {
			ASSERT_LT(seen, blocks.size());
			u64 b = e2::number((*a)[1]);
			ASSERT_EQ(b, blocks[seen]);
			u32 want = e2::number((*a)[2]);
			ASSERT_EQ(map_block(img, ino, g.addr_per_block_bits, b), want) << "file block " << b;
			holes += want == 0;
		}
		EXPECT_EQ(seen, blocks.size());
		// The dense files have no holes; the sparse one has some, and data at depth 4.
		if (f.size != sparse_size) {
			EXPECT_EQ(holes, 0u);
		} else {
			EXPECT_GT(holes, 0u);
			EXPECT_NE(ext2_le32_to_cpu(ino->i_block[EXT2_TIND_BLOCK]), 0u);
		}
		if (nblocks > 12 + (1u << g.addr_per_block_bits)) {
			EXPECT_NE(ext2_le32_to_cpu(ino->i_block[EXT2_DIND_BLOCK]), 0u);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Ext2BlockMap, ::testing::Values(1024u, 2048u, 4096u),
                         [](const ::testing::TestParamInfo<u32> &p) {
	                         std::string name = std::to_string(p.param);
	                         return name.append("_bytes");
                         });

} // namespace
