// The initial RAM disk loader's image recognition against images the host's tools write at
// test time: gzip streams from gzip, ext2 filesystems from mke2fs (1024-, 2048- and 4096-byte
// blocks), minix filesystems from mkfs.minix (both name lengths); the sizes found must be the
// sizes the tools were asked for, in blocks of 1024 bytes. romfs headers, which no tool here writes, and damaged headers are made by hand.
#include "rd_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<u8>;

struct scratch {
	std::string dir;
	scratch()
	{
		char tmpl[] = "/tmp/rd_image_test.XXXXXX";
		dir = mkdtemp(tmpl);
	}
	~scratch() { std::system(("rm -rf " + dir).c_str()); }
	std::string path(const char *name) const { return dir + "/" + name; }
};

bytes read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The image a shell command writes to IMG, or an empty one when the command failed.
bytes made_by(const scratch &s, const std::string &command)
{
	std::string img = s.path("img");
	// e2fsprogs and mkfs.minix live in the system directories, which a user's PATH may lack.
	std::string cmd = "PATH=/usr/sbin:/sbin:$PATH; IMG=" + img + "; ( " + command +
			  " ) >/dev/null 2>&1";
	if (std::system(cmd.c_str()) != 0)
		return {};
	return read_file(img);
}

// The probe the loader makes: start block first, the next block only when that shows nothing.
rd_probe probe(const bytes &image, unsigned start_block = 0)
{
	bytes first(RD_PROBE_BYTES, RD_PROBE_FILL), second(RD_PROBE_BYTES, RD_PROBE_FILL);
	size_t at = (size_t)start_block * RD_BLOCK_SIZE;
	for (size_t i = 0; i < RD_PROBE_BYTES && at + i < image.size(); i++)
		first[i] = image[at + i];
	rd_probe p = rd_probe_start(first.data());
	if (p.kind != RD_IMAGE_NONE)
		return p;
	at += RD_BLOCK_SIZE;
	for (size_t i = 0; i < RD_PROBE_BYTES && at + i < image.size(); i++)
		second[i] = image[at + i];
	return rd_probe_next(second.data());
}

TEST(RdImage, ToolMadeImagesAreRecognisedWithTheirSizes)
{
	scratch s;
	struct {
		const char *command;
		rd_image_kind kind;
		u32 blocks;
	} cases[] = {
		{"head -c 100000 /dev/urandom | gzip -9 -n > $IMG", RD_IMAGE_GZIP, 0},
		{"printf '' | gzip -1 > $IMG", RD_IMAGE_GZIP, 0},
		{"mke2fs -q -F -t ext2 -b 1024 $IMG 300", RD_IMAGE_EXT2, 300},
		{"mke2fs -q -F -t ext2 -b 1024 -O none,filetype,sparse_super $IMG 4096", RD_IMAGE_EXT2,
		 4096},
		// Larger blocks: the size is still counted in blocks of 1024 bytes.
		{"mke2fs -q -F -t ext2 -b 2048 $IMG 1000", RD_IMAGE_EXT2, 2000},
		{"mke2fs -q -F -t ext2 -b 4096 $IMG 2048", RD_IMAGE_EXT2, 8192},
		{"mke2fs -q -F -t ext2 -r 0 -b 1024 $IMG 777", RD_IMAGE_EXT2, 777},
		{"rm -f $IMG; truncate -s 360K $IMG; mkfs.minix -1 -n 14 $IMG 360", RD_IMAGE_MINIX, 360},
		{"rm -f $IMG; truncate -s 1440K $IMG; mkfs.minix -1 -n 30 $IMG", RD_IMAGE_MINIX, 1440},
	};
	for (auto &c : cases) {
		bytes image = made_by(s, c.command);
		ASSERT_FALSE(image.empty()) << c.command;
		rd_probe p = probe(image);
		EXPECT_EQ(p.kind, c.kind) << c.command;
		EXPECT_EQ(p.blocks, c.blocks) << c.command;
	}
}

TEST(RdImage, ImagesAtALaterStartBlock)
{
	scratch s;
	bytes ext2 = made_by(s, "mke2fs -q -F -t ext2 -b 1024 $IMG 500");
	ASSERT_FALSE(ext2.empty());
	bytes shifted(5 * RD_BLOCK_SIZE + ext2.size(), 0);
	for (size_t i = 0; i < ext2.size(); i++)
		shifted[5 * RD_BLOCK_SIZE + i] = ext2[i];
	EXPECT_EQ(probe(shifted, 0).kind, RD_IMAGE_NONE);
	rd_probe p = probe(shifted, 5);
	EXPECT_EQ(p.kind, RD_IMAGE_EXT2);
	EXPECT_EQ(p.blocks, 500u);
}

bytes header(std::initializer_list<int> head, size_t size = 2048)
{
	bytes b(size, 0);
	size_t i = 0;
	for (int v : head)
		b[i++] = (u8)v;
	return b;
}

TEST(RdImage, HandMadeHeaders)
{
	struct {
		const char *what;
		bytes image;
		rd_image_kind kind;
		u32 blocks;
	} cases[] = {
		{"old gzip magic", header({0x1F, 0x9E}), RD_IMAGE_GZIP, 0},
		{"gzip magic with a wrong second byte", header({0x1F, 0x8C}), RD_IMAGE_NONE, 0},
		{"romfs, 3000 bytes", header({'-', 'r', 'o', 'm', '1', 'f', 's', '-', 0, 0, 0x0B, 0xB8}),
		 RD_IMAGE_ROMFS, 3},
		{"romfs, exactly one block", header({'-', 'r', 'o', 'm', '1', 'f', 's', '-', 0, 0, 4, 0}),
		 RD_IMAGE_ROMFS, 1},
		{"romfs, the largest size", header({'-', 'r', 'o', 'm', '1', 'f', 's', '-', 0xFF, 0xFF,
						    0xFF, 0xFF}),
		 RD_IMAGE_ROMFS, 4194304},
		{"romfs with one letter wrong", header({'-', 'r', 'o', 'm', '2', 'f', 's', '-', 0, 0, 4}),
		 RD_IMAGE_NONE, 0},
		{"zeros", header({}), RD_IMAGE_NONE, 0},
		{"the probe fill", bytes(2048, RD_PROBE_FILL), RD_IMAGE_NONE, 0},
		{"a short source", bytes(1024, 0), RD_IMAGE_NONE, 0},
	};
	for (auto &c : cases) {
		rd_probe p = probe(c.image);
		EXPECT_EQ(p.kind, c.kind) << c.what;
		EXPECT_EQ(p.blocks, c.blocks) << c.what;
	}
}

// Corrupt sizes never wrap around into a small one that a unit would take.
TEST(RdImage, CorruptSizesAreHeldAtTheLargest)
{
	bytes minix(2048, 0);
	minix[1024 + 2] = 0xFF; // 65535 zones
	minix[1024 + 3] = 0xFF;
	minix[1024 + 10] = 40; // a shift past 32 bits
	minix[1024 + 16] = 0x7F;
	minix[1024 + 17] = 0x13;
	EXPECT_EQ(probe(minix).kind, RD_IMAGE_MINIX);
	EXPECT_EQ(probe(minix).blocks, 0xFFFFFFFFu);
	minix[1024 + 10] = 16; // 65535 << 16 still fits 32 bits
	EXPECT_EQ(probe(minix).blocks, 65535u << 16);
	minix[1024 + 10] = 17; // one more is past them
	EXPECT_EQ(probe(minix).blocks, 0xFFFFFFFFu);

	bytes ext2(2048, 0);
	ext2[1024 + 56] = 0x53;
	ext2[1024 + 57] = 0xEF;
	ext2[1024 + 4] = 0x01; // one block ...
	ext2[1024 + 24] = 33;  // ... of 1024 << 33 bytes
	EXPECT_EQ(probe(ext2).blocks, 0xFFFFFFFFu);
	ext2[1024 + 7] = 0x80; // 2^31 + 1 blocks of 4096 bytes
	ext2[1024 + 24] = 2;
	EXPECT_EQ(probe(ext2).blocks, 0xFFFFFFFFu);
	EXPECT_FALSE(rd_image_fits(probe(ext2).blocks, 16u << 20));
}

TEST(RdImage, FitsTheUnit)
{
	struct {
		u64 blocks, unit_bytes;
		bool fits;
	} cases[] = {
		{4096, 4194304, true},  {4097, 4194304, false}, {0, 0, true},
		{1, 1023, false},       {1, 1024, true},        {4095, 4194303, true},
		{0xFFFFFFFF, ~0ull, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(rd_image_fits(c.blocks, c.unit_bytes), c.fits) << c.blocks << " " << c.unit_bytes;
	EXPECT_EQ(rd_blocks_of(0), 0u);
	EXPECT_EQ(rd_blocks_of(1), 1u);
	EXPECT_EQ(rd_blocks_of(4194304), 4096u);
	EXPECT_EQ(rd_blocks_of(4194305), 4097u);
	EXPECT_EQ(rd_blocks_of(1ull << 50), 0xFFFFFFFFu);
}

} // namespace
