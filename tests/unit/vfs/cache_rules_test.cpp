// The name, inode and mount caches' arithmetic: the name hash, the buckets records go to (the
// parent's or superblock's address mixed in), the hash-table sizes chosen from RAM, and the
// block of an external name. Expected values were worked out by hand or with Python's integers
// from the rules, not with this code.
#include <tavro/dcache.h>

#include "../../../kernel/vfs/cache_rules.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

u32 hash_of(const char *s)
{
	return full_name_hash(reinterpret_cast<const unsigned char *>(s), std::strlen(s));
}

TEST(name_hash, known_values)
{
	EXPECT_EQ(hash_of(""), 0u);
	EXPECT_EQ(hash_of("a"), 0x42f2u); // (0 + (97 << 4) + (97 >> 4)) * 11
	EXPECT_EQ(hash_of("bin"), 0x23605au);
	EXPECT_EQ(hash_of("init"), 0x19ff37bu);
	EXPECT_EQ(hash_of("lost+found"), 0xfbd7df7bu); // wraps at 32 bits
	EXPECT_EQ(hash_of("\xff\x80"), 0x7e7dfu);     // bytes taken unsigned
}

TEST(name_hash, partial_steps_make_the_full_hash)
{
	const char *s = "sbin";
	u32 h = 0;
	for (const char *p = s; *p; p++)
		h = partial_name_hash((unsigned char)*p, h);
	EXPECT_EQ(h, hash_of(s));
}

TEST(dentry_bucket, parent_address_mixes_in)
{
	// 2048 buckets, as on 16 MiB.
	EXPECT_EQ(d_hash_bucket(0x80401000, 0x23605a, 11, 2047), 1142u);
	EXPECT_EQ(d_hash_bucket(0x80401020, 0x23605a, 11, 2047), 1143u); // the next record
	EXPECT_EQ(d_hash_bucket(0xfffffff0, 0xffffffff, 11, 2047), 1u);  // the sum wraps
}

TEST(inode_bucket, an_addition_where_the_dentry_bucket_uses_xor)
{
	EXPECT_EQ(i_hash_bucket(0x80300000, 2, 10, 1023), 98u);
	EXPECT_EQ(i_hash_bucket(0x80300000, 12345, 10, 1023), 165u);
	EXPECT_EQ(i_hash_bucket(0xffffffe0, 0xffffffff, 10, 1023), 1021u);
}

TEST(table_sizes, from_the_number_of_pages)
{
	// 16 MiB less 4 KiB: 4095 pages. Dentries want 8 bytes per 2 pages, inodes per 4 pages,
	// mounts per 16 pages.
	EXPECT_EQ(table_order((4095 / 2) * 8), 2u);
	EXPECT_EQ(table_order((4095 / 4) * 8), 1u);
	EXPECT_EQ(table_order((4095 >> 4) * 8), 0u);
	EXPECT_EQ(table_order((2048 / 2) * 8), 1u);
	EXPECT_EQ(table_order((2048 / 4) * 8), 0u);
	EXPECT_EQ(table_order(4096), 0u);
	EXPECT_EQ(table_order(4097), 1u);
	EXPECT_EQ(log2_of(2048), 11u);
	EXPECT_EQ(log2_of(1), 0u);
}

TEST(external_names, text_and_nul_rounded_up_to_16)
{
	EXPECT_EQ(dname_external_size(16), 32u); // the shortest external name
	EXPECT_EQ(dname_external_size(31), 32u);
	EXPECT_EQ(dname_external_size(32), 48u);
	EXPECT_EQ(dname_external_size(255), 256u);
	EXPECT_EQ(DNAME_INLINE_LEN, 16); // 15 bytes and the NUL fit inside the record
}

// Unused records as whole pages for the overcommit check, rounding down; a count below zero
// counts as none.
TEST(unused_records, whole_pages_rounded_down)
{
	static const struct {
		int unused;
		u32 size;
		unsigned long pages;
	} cases[] = {
		{0, 128, 0},  {1, 128, 0},     {31, 128, 0},  {32, 128, 1},        {33, 128, 1},
		{4096, 96, 96}, {4095, 96, 95}, {-1, 128, 0},  {-100000, 4096, 0}, {1, 4096, 1},
		{2000000, 4096, 2000000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(unused_records_pages(c.unused, c.size), c.pages)
			<< c.unused << " records of " << c.size << " bytes";
}

} // namespace
