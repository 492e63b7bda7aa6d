// The page cache's hash arithmetic, kept apart so that it can be checked on the host: the chain
// of (mapping, index) and the size of the table chosen from the amount of RAM.
#pragma once

#include <tavro/types.h>

// The chain of (mapping record address, page index). Mappings live inside inode records, whose
// size is a multiple of 8 and no larger power of two, so the address is divided by 8 before
// the index is added; the high bits are folded back in.
inline u32 page_hash_chain(u32 mapping, u32 index, u32 bits)
{
	u32 x = mapping / 8 + index;
	x = x + (x >> bits);
	return x & ((1u << bits) - 1);
}

// The table wants one 4-byte chain head per RAM page: the smallest page order that holds that.
inline unsigned page_hash_order(unsigned long mempages)
{
	unsigned order = 0;
	while ((4096ul << order) < mempages * 4)
		order++;
	return order;
}

// The chain bits of a table of the given order: its 4-byte heads number (4096 << order) / 4.
inline unsigned page_hash_bits_of(unsigned order)
{
	unsigned bits = 0;
	while ((1ul << bits) < (4096ul << order) / 4)
		bits++;
	return bits;
}
