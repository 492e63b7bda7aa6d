// The pure rules of ext2 block and inode allocation: bitmap searches, the bitmap caches' order
// and the zero-bit count (the group choices are templates in alloc.h).
#include "alloc.h"

u32 ext2_find_next_zero_bit(const u8 *map, u32 end, u32 from)
{
	for (u32 bit = from; bit < end; bit++) {
		// Whole bytes that are full are passed over at once.
		if (!(bit & 7) && map[bit >> 3] == 0xff && bit + 8 <= end) {
			bit += 7;
			continue;
		}
		if (!((map[bit >> 3] >> (bit & 7)) & 1))
			return bit;
	}
	return end;
}

int ext2_find_zero_byte(const u8 *map, u32 first, u32 count)
{
	for (u32 k = first; k < first + count; k++)
		if (!map[k])
			return (int)k;
	return -1;
}

u32 ext2_search_back(const u8 *map, u32 bit)
{
	for (int k = 0; k < 7 && bit > 0 && !ext2_test_bit(map, bit - 1); k++)
		bit--;
	return bit;
}

int ext2_goal_bit(const u8 *map, u32 bits, u32 goal)
{
	if (goal >= bits)
		return -1;
	if (!ext2_test_bit(map, goal))
		return (int)goal;
	if (goal) {
		// The near search ends at the next 64-bit boundary, within the group.
		u32 end = (goal + 63) & ~63u;
		if (end > bits)
			end = bits;
		u32 bit = ext2_find_next_zero_bit(map, end, goal);
		if (bit < end)
			return (int)bit;
	}
	int byte = ext2_find_zero_byte(map, goal >> 3, (bits - goal + 7) >> 3);
	if (byte >= 0 && (u32)byte * 8 < bits)
		return (int)ext2_search_back(map, (u32)byte * 8);
	u32 bit = ext2_find_next_zero_bit(map, bits, goal);
	return bit < bits ? (int)bit : -1;
}

int ext2_group_bit(const u8 *map, u32 bits)
{
	int byte = ext2_find_zero_byte(map, 0, bits >> 3);
	u32 bit;
	if (byte >= 0)
		bit = (u32)byte * 8;
	else if ((bit = ext2_find_next_zero_bit(map, bits, 0)) >= bits)
		return -1;
	return (int)ext2_search_back(map, bit);
}

u32 ext2_count_zero_bits(const u8 *map, u32 bytes)
{
	static const u8 nibblemap[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};
	u32 sum = 0;
	for (u32 i = 0; i < bytes; i++)
		sum += nibblemap[map[i] & 0xf] + nibblemap[(map[i] >> 4) & 0xf];
	return sum;
}

bool ext2_cache_promote(u32 numbers[8], buffer_head *buffers[8], u16 *loaded, u32 group,
			buffer_head **evicted)
{
	*evicted = nullptr;
	u32 i = 0;
	while (i < *loaded && numbers[i] != group)
		i++;
	bool found = i < *loaded;
	buffer_head *bh = nullptr;
	if (found) {
		bh = buffers[i];
	} else if (*loaded < 8) {
		i = (*loaded)++;
	} else {
		i = 7;
		*evicted = buffers[7];
	}
	for (; i > 0; i--) {
		numbers[i] = numbers[i - 1];
		buffers[i] = buffers[i - 1];
	}
	numbers[0] = group;
	buffers[0] = bh;
	return found;
}
