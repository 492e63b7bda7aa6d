// How kmem_cache_create shapes a cache's slabs: object size and alignment, slab order, objects
// per slab, on- or off-slab header, colours. Pure arithmetic over the header's fixed and
// per-object sizes (24 and 4 bytes on the device), so the rules can be checked on their own.
#pragma once

#include <tavro/slab.h>

struct slab_header_size {
	u32 fixed;      // the slab record
	u32 per_object; // one next-free index
};

constexpr u32 l1_cache_bytes = 32;
constexpr unsigned max_slab_order = 5;
constexpr u32 off_slab_from = 512; // objects of this size and more keep their header off-slab

constexpr u32 round_to_line(u32 x)
{
	return (x + l1_cache_bytes - 1) & ~(l1_cache_bytes - 1);
}

// The on-slab header and index array of n objects, rounded up to a cache line.
constexpr u32 slab_mgmt_size(u32 n, slab_header_size hs)
{
	return round_to_line(hs.fixed + n * hs.per_object);
}

// The largest n with n * size + management <= the slab's bytes, and what is left over.
inline void slab_estimate(unsigned order, u32 size, bool offslab, slab_header_size hs,
			  u32 *left_over, u32 *num)
{
	const u32 bytes = PAGE_SIZE << order;
	const slab_header_size mgmt = offslab ? slab_header_size{0, 0} : hs;
	u32 n = 0;
	while (n < bufctl_end - 1 &&
	       (n + 1) * size + round_to_line(mgmt.fixed + (n + 1) * mgmt.per_object) <= bytes)
		n++;
	*num = n;
	*left_over = bytes - n * size - round_to_line(mgmt.fixed + n * mgmt.per_object);
}

struct slab_layout {
	u32 objsize;
	u32 align;
	u32 flags; // the creation flags plus cache_offslab / cache_optimize
	u32 order;
	u32 num;
	u32 left_over;
	u32 colour;
	u32 colour_off;
};

// size: already a multiple of 4. False when no object fits a slab of any order.
inline bool slab_compute_layout(u32 size, u32 offset, u32 flags, u32 break_order,
				u32 offslab_limit, slab_header_size hs, slab_layout *out)
{
	u32 align = 4;
	if (size >= off_slab_from)
		flags |= cache_offslab;
	if (flags & cache_line_align) {
		align = l1_cache_bytes;
		while (size < align / 2)
			align /= 2;
		size = (size + align - 1) & ~(align - 1);
	}

	// The smallest order that wastes at most an eighth, up to the break order.
	unsigned order = 0;
	u32 left_over, num;
	for (;;) {
		slab_estimate(order, size, flags & cache_offslab, hs, &left_over, &num);
		if (order >= max_slab_order)
			break;
		if (!num) {
			order++;
			continue;
		}
		if ((flags & cache_offslab) && num > offslab_limit && order > 0) {
			// More objects than an off-slab header may index: one order back.
			order--;
			slab_estimate(order, size, true, hs, &left_over, &num);
			break;
		}
		if (order >= break_order)
			break;
		if (left_over * 8 <= (PAGE_SIZE << order))
			break;
		order++;
	}
	if (!num)
		return false;

	// A header that fits into the leftover goes on the slab after all.
	const u32 mgmt = slab_mgmt_size(num, hs);
	if ((flags & cache_offslab) && left_over >= mgmt) {
		flags &= ~cache_offslab;
		left_over -= mgmt;
	}
	if (order == 0 && !(flags & cache_offslab))
		flags |= cache_optimize;

	offset = (offset + align - 1) & ~(align - 1);
	if (!offset)
		offset = l1_cache_bytes;
	*out = {size, align, flags, order, num, left_over, left_over / offset, offset};
	return true;
}
