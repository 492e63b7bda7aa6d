// The buffer cache's hash: the chain of (device, block) and the table order chosen from RAM.
// Expected values were worked out by hand and with Python's integers from the rules, not with
// this code.
#include "../../../kernel/vfs/buffer_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(buffer_hash, chain_of_device_and_block)
{
	struct row {
		u32 dev, block, shift, chain;
	} rows[] = {
		// 0x1000 ^ 0x200 ^ 0x10 ^ 0 ^ 0x40000000, masked to 1023: the last shift is 30.
		{0x0100, 1, 10, 0x210},     {0x0100, 0, 10, 0x200}, // 0x1000 ^ 0x200
		{0x0000, 8192, 10, 1},                              // block >> 13
		{0x0001, 3, 10, 0x22},      // 0x10 ^ 0x2 ^ 0x30 ^ 0 ^ 0xc0000000
		{0x0301, 12345, 11, 0x305}, // odd block: bit 31 set, masked away
	};
	for (const row &r : rows)
		EXPECT_EQ(bh_hash_value(r.dev, r.block, r.shift) & ((1u << r.shift) - 1), r.chain)
			<< std::hex << r.dev << " " << r.block;
}

TEST(buffer_hash, table_order_from_ram)
{
	EXPECT_EQ(bh_hash_order(4095), 0u);  // 16 MiB: no 4 bytes wanted at all, one page
	EXPECT_EQ(bh_hash_order(16384), 2u); // 4 bytes: order 2
	EXPECT_EQ(bh_hash_order(32768), 3u); // 8 bytes
	EXPECT_EQ(bh_hash_order(49152), 4u); // 12 bytes: rounds up to 16
}

} // namespace
