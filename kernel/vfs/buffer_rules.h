// The buffer cache's hash arithmetic, kept apart so that it can be checked on the host: the
// chain of (device, block) and the size of the table chosen from the amount of RAM.
#pragma once

#include <tavro/types.h>

// The chain of (device, block) in a table of 2^s chains, before masking. Every shift count is
// taken modulo 32, as the processor does, so with s = 10 the last term is block << 30.
inline u32 bh_hash_value(u32 dev, u32 block, u32 s)
{
	return (dev << ((s - 6) & 31)) ^ (dev << ((s - 9) & 31)) ^ (block << ((s - 6) & 31)) ^
	       (block >> 13) ^ (block << ((s - 12) & 31));
}

// The table's page order: the smallest whose 2^order is at least 4 bytes per 16384 RAM pages.
inline unsigned bh_hash_order(unsigned long mempages)
{
	unsigned long wanted = (mempages >> 14) * 4;
	unsigned order = 0;
	while ((1ul << order) < wanted)
		order++;
	return order;
}
