// The block layer's decisions that need no device state: how many requests a queue gets and
// when their release wakes waiters, the end-of-device check, the statistics' disk index and
// the addressing of the read-only marks. The queue, submission and ioctl code calls these.
#pragma once

#include <tavro/types.h>

// Requests preallocated per queue: 64, or 128 when more than 32768 KB are free at boot.
inline int blk_queue_nr_requests(unsigned long free_pages)
{
	return free_pages * 4 > 32768 ? 128 : 64;
}

// Free requests a free list must hold before a release wakes the submitters waiting for one.
inline int blk_batch_requests(int queue_nr_requests)
{
	return queue_nr_requests / 4;
}

// Whether the release that brought a free list to `count` requests wakes its waiters: once
// the list holds a batch, and also when it was empty before. A queue that got fewer requests
// than a batch (its preallocation ran short) would otherwise never wake anyone.
inline bool blk_release_wakes(int count, int batch_requests)
{
	return count >= batch_requests || count == 1;
}

// Whether a buffer of `bytes` at `sector` ends past a device of `size_kb` 1024-byte blocks.
// No size (0) means no check. The arithmetic is unsigned 32-bit; the limit is sector
// 2 x size + 1.
inline bool blk_beyond_end(u32 size_kb, u32 sector, u32 bytes)
{
	if (!size_kb)
		return false;
	const u32 count = bytes >> 9;
	const u32 limit = (size_kb << 1) + 1;
	return count > limit || sector > limit - count;
}
// The "want" of the beyond-end message: where the buffer ends, in 1024-byte blocks.
inline u32 blk_beyond_end_want(u32 sector, u32 bytes)
{
	return (sector + (bytes >> 9)) >> 1;
}

// The disk a device counts as in the kernel's I/O statistics; -1 when it is not counted
// (the tables cover majors 0-15 and 16 disks each).
inline int blk_stat_disk_index(int major, int minor)
{
	int index;
	switch (major) {
	case 3:
	case 13:
		index = (minor & 0x40) >> 6;
		break;
	case 22:
		index = ((minor & 0x40) >> 6) + 2;
		break;
	case 8:
		index = minor / 16;
		break;
	case 48:
		index = minor / 8;
		break;
	default:
		index = 0;
	}
	if (major >= 16 || index >= 16)
		return -1;
	return index;
}

// The read-only marks: one bit per device number below major 255, in words of 32.
#define BLK_RO_WORDS (255 * 8)
inline bool blk_ro_test(const u32 *ro_bits, u16 dev)
{
	if (dev > 0xfeff)
		return false;
	return ro_bits[dev / 32] >> (dev % 32) & 1;
}
inline void blk_ro_set(u32 *ro_bits, u16 dev, bool flag)
{
	if (dev > 0xfeff)
		return;
	if (flag)
		ro_bits[dev / 32] |= 1u << (dev % 32);
	else
		ro_bits[dev / 32] &= ~(1u << (dev % 32));
}
