// The page cache's hash: the chain of (mapping, index) and the table size chosen from RAM.
// Expected values were worked out by hand and with Python's integers from the rules, not with
// this code.
#include "../../../kernel/memory/page_hash_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(page_hash, chain_of_mapping_and_index)
{
	struct row {
		u32 mapping, index, bits, chain;
	} rows[] = {
		{0x80123450, 7, 12, 0x6b5},
		{0x80123450, 7 + 4096, 12, 0x6b6},   // the table size apart: the fold moves it on
		{0x80123458, 7, 12, 0x6b6},          // 8 bytes further on is one index further on
		{0xfffffff8, 0xffffffff, 12, 0xffd}, // the sum wraps at 32 bits
		{0x81000000, 0, 11, 0x400},
	};
	for (const row &r : rows)
		EXPECT_EQ(page_hash_chain(r.mapping, r.index, r.bits), r.chain)
			<< std::hex << r.mapping << " " << r.index;
}

TEST(page_hash, table_size_from_ram)
{
	struct row {
		unsigned long pages;
		unsigned order, bits;
	} rows[] = {
		{4095, 2, 12}, // 16 MiB less a page: 4096 entries, 16384 bytes
		{4096, 2, 12}, {4097, 3, 13}, {2047, 1, 11}, // 8 MiB less a page
		{1024, 0, 10},                               // exactly one page of heads
		{1025, 1, 11}, {1, 0, 10},
	};
	for (const row &r : rows) {
		EXPECT_EQ(page_hash_order(r.pages), r.order) << r.pages;
		EXPECT_EQ(page_hash_bits_of(r.order), r.bits) << r.pages;
	}
}

} // namespace
