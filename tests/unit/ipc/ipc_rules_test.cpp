// System V IPC's arithmetic: identifiers from slot and sequence, the permission test's bits,
// the blocks of a message and a semaphore's value after its undo. The expected values are
// worked out by hand from the rules (block sizes: 4096-byte blocks, 20-byte first header,
// 4-byte segment header), not with this code.
#include "../../../kernel/ipc/ipc_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(ipc_identifiers, slot_zero_is_reused_with_the_next_sequence)
{
	// The first object in slot 0 has sequence 0; after its removal the next object there
	// gets sequence 1, so its identifier is 32768 and the old identifier 0 is stale.
	EXPECT_EQ(ipc_buildid(0, 0), 0);
	EXPECT_EQ(ipc_buildid(0, ipc_next_seq(0)), 32768);
	EXPECT_EQ(ipc_slot_of(32768), 0);
	EXPECT_EQ(ipc_seq_of(32768), 1u);
	EXPECT_NE(ipc_seq_of(0), ipc_seq_of(32768));
}

TEST(ipc_identifiers, table)
{
	struct {
		int slot;
		u32 seq;
		int id;
	} cases[] = {
		{5, 0, 5},
		{5, 3, 3 * 32768 + 5},
		{32767, 1, 65535},
		{0, 65535, 2147450880},          // the largest sequence stays below 2^31
		{32767, 65535, 2147483647},      // the largest identifier
	};
	for (auto &c : cases) {
		EXPECT_EQ(ipc_buildid(c.slot, c.seq), c.id) << c.slot << "," << c.seq;
		EXPECT_EQ(ipc_slot_of(c.id), c.slot);
		EXPECT_EQ(ipc_seq_of(c.id), c.seq);
		EXPECT_GE(c.id, 0);
	}
}

TEST(ipc_identifiers, the_sequence_wraps_after_65535)
{
	EXPECT_EQ(ipc_next_seq(0), 1u);
	EXPECT_EQ(ipc_next_seq(65534), 65535u);
	EXPECT_EQ(ipc_next_seq(65535), 0u);
}

TEST(ipc_permissions, table)
{
	struct {
		u32 mode;
		int flag;
		int triplet; // 2 owner, 1 group, 0 others
		bool granted;
	} cases[] = {
		{0600, 0444, 2, true},  // owner reads
		{0600, 0444, 1, false}, // the group has nothing
		{0066, 0444, 2, false}, // the owner triplet alone counts for the owner
		{0066, 0444, 1, true},
		{0066, 0222, 0, true},
		{0444, 0666, 2, false}, // attach read-write asks for write too
		{0644, 0, 0, true},     // no bits asked: nothing to refuse
		{0400, 0004, 2, true},  // any of the nine bits asks for that access
		{0200, 0020, 2, true},
		{0200, 0040, 2, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(ipc_mode_grants(c.mode, c.flag, c.triplet), c.granted)
			<< std::oct << c.mode << " " << c.flag << " " << c.triplet;
}

TEST(msg_blocks, five_thousand_bytes_are_a_full_first_block_and_one_segment)
{
	EXPECT_EQ(msg_block_text(5000, 0), 4076u);
	EXPECT_EQ(msg_block_alloc(5000, 0), 4096u); // 20 + 4076
	EXPECT_EQ(msg_block_text(5000, 1), 924u);
	EXPECT_EQ(msg_block_alloc(5000, 1), 928u); // 4 + 924
	EXPECT_EQ(msg_block_alloc(5000, 2), 0u);
}

TEST(msg_blocks, table)
{
	// size, then the allocation of each block until the first 0.
	struct {
		unsigned size;
		unsigned allocs[4];
	} cases[] = {
		{0, {20, 0}},
		{1, {21, 0}},
		{4076, {4096, 0}},
		{4077, {4096, 5, 0}},
		{4076 + 4092, {4096, 4096, 0}},
		{4076 + 4092 + 1, {4096, 4096, 5, 0}},
		{8192, {4096, 4096, 28, 0}}, // the largest message: 4076 + 4092 + 24
	};
	for (auto &c : cases) {
		unsigned total = 0;
		for (unsigned k = 0; k < 4; k++) {
			EXPECT_EQ(msg_block_alloc(c.size, k), c.allocs[k]) << c.size << " block " << k;
			EXPECT_LE(msg_block_alloc(c.size, k), 4096u);
			total += msg_block_text(c.size, k);
			if (!c.allocs[k])
				break;
		}
		EXPECT_EQ(total, c.size);
	}
}

TEST(sem_undo, the_value_after_exit_stays_in_range)
{
	struct {
		int value, adjustment, after;
	} cases[] = {
		{0, 1, 1},
		{5, -3, 2},
		{1, -5, 0},           // never below 0
		{32000, 32767, 32767}, // never above the largest value
		{32767, 1, 32767},
		{32767, -32768, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(sem_undo_value(c.value, c.adjustment), c.after) << c.value << " " << c.adjustment;
}

} // namespace
