// The pure rules of ext2 block and inode allocation, kept free of kernel state so that the host
// can check them: where a block is taken inside a group's bitmap, the most-recently-used order
// of the bitmap caches, the choice of a group for a new inode, and the zero-bit count.
#pragma once

#include <tavro/ext2_fs.h>

#include "layout.h"

struct buffer_head;

// --- bitmaps -----------------------------------------------------------------------------------
// Bit i of a bitmap is bit (i % 8) of byte i / 8. The set and clear steps return the old bit;
// the kernel runs them with interrupts masked.

inline bool ext2_set_bit(u8 *map, u32 bit)
{
	u8 mask = (u8)(1u << (bit & 7));
	bool old = map[bit >> 3] & mask;
	map[bit >> 3] |= mask;
	return old;
}

inline bool ext2_clear_bit(u8 *map, u32 bit)
{
	u8 mask = (u8)(1u << (bit & 7));
	bool old = map[bit >> 3] & mask;
	map[bit >> 3] &= (u8)~mask;
	return old;
}

// The first clear bit from `from` up to `end` (exclusive), or `end` when there is none.
u32 ext2_find_next_zero_bit(const u8 *map, u32 end, u32 from);

// The first byte that is 0 among the `count` bytes from byte `first`, or -1.
int ext2_find_zero_byte(const u8 *map, u32 first, u32 count);

// A bit found at the start of a free byte moves back over at most 7 clear bits before it, so
// that a free run is used from its start.
u32 ext2_search_back(const u8 *map, u32 bit);

// The bit a block is taken at in the goal's group, whose bitmap has `bits` meaningful bits
// (the blocks per group), for the goal's bit `goal`: the goal itself when clear; else a clear
// bit before the next multiple of 64 (only when the goal is not bit 0); else the start of the
// first free byte from the goal's byte on (after the search back); else any clear bit from the
// goal on. -1 when none of these finds one.
int ext2_goal_bit(const u8 *map, u32 bits, u32 goal);

// The bit a block is taken at in another group: the start of its first free byte (after the
// search back), else its first clear bit; -1 when the group is full.
int ext2_group_bit(const u8 *map, u32 bits);

// The number of zero bits in `bytes` bytes, a nibble at a time.
u32 ext2_count_zero_bits(const u8 *map, u32 bytes);

// --- the bitmap caches -------------------------------------------------------------------------

// The lookup of a bitmap cache of 8 slots over more than 8 groups, whose `loaded` slots are in
// most-recently-used order (slot 0 newest). Afterwards slot 0 holds `group`: with the buffer it
// had when it was loaded (the result is then true; the buffer may be none for a remembered
// failed read) or with none for the caller to read (result false). A group not loaded takes a
// new slot while fewer than 8 are loaded; otherwise the oldest (slot 7) leaves the cache and its
// buffer is handed back in *evicted for the caller to release (none when nothing left).
bool ext2_cache_promote(u32 numbers[8], buffer_head *buffers[8], u16 *loaded, u32 group,
			buffer_head **evicted);

// --- choosing a group for a new inode -----------------------------------------------------------
// `desc(g)` gives group g's descriptor, or none when it cannot be read.

// A directory goes to the group with the most free blocks among those whose free-inode count is
// above 0 and not below `average` (the free inodes per group); the lower group wins a tie. -1
// when no group qualifies.
template <class Desc> int ext2_choose_group_dir(u32 groups, u32 average, Desc desc)
{
	int best = -1;
	u32 best_free_blocks = 0;
	for (u32 g = 0; g < groups; g++) {
		const ext2_group_desc *d = desc(g);
		if (!d)
			continue;
		u32 free_inodes = ext2_le16_to_cpu(d->bg_free_inodes_count);
		if (!free_inodes || free_inodes < average)
			continue;
		u32 free_blocks = ext2_le16_to_cpu(d->bg_free_blocks_count);
		if (best < 0 || free_blocks > best_free_blocks) {
			best = (int)g;
			best_free_blocks = free_blocks;
		}
	}
	return best;
}

// Any other inode stays near its directory's group `parent`: that group when it has a free
// inode, then the quadratic probe parent + 1, + 3, + 7, ... (steps 1, 2, 4, ... below the group
// count, wrapping), then the remaining groups from parent + 2 on in order. -1 when all are full.
template <class Desc> int ext2_choose_group_other(u32 groups, u32 parent, Desc desc)
{
	auto has_free = [&](u32 g) {
		const ext2_group_desc *d = desc(g);
		return d && ext2_le16_to_cpu(d->bg_free_inodes_count) > 0;
	};
	u32 g = parent;
	if (has_free(g))
		return (int)g;
	for (u32 step = 1; step < groups; step <<= 1) {
		g += step;
		if (g >= groups)
			g -= groups;
		if (has_free(g))
			return (int)g;
	}
	g = parent + 1;
	for (u32 n = 2; n < groups; n++) {
		if (++g >= groups)
			g = 0;
		if (has_free(g))
			return (int)g;
	}
	return -1;
}
