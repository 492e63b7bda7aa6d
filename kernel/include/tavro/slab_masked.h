// The slab allocator's common case inline, for a caller that already has interrupts masked:
// taking a free object of a cache, and kmalloc's general cache for a size, such as a buffer
// allocation taking its head from the pool in the same stretch.
#pragma once

#include <tavro/mmzone.h>
#include <tavro/slab.h>

// The next free object of the cache, taken from the first partial slab, or from the first free
// slab moved to the partial list first; null when both lists are empty. Interrupts masked.
[[gnu::always_inline]] inline void *slab_take_object(kmem_cache *cachep)
{
	using slab_list = list<slab, &slab::list>;
	slab *slabp = cachep->slabs_partial.first();
	bool was_free = false;
	if (!slabp) {
		slabp = cachep->slabs_free.first();
		if (!slabp)
			return nullptr;
		was_free = true;
	}
	void *objp = static_cast<char *>(slabp->s_mem) + slabp->free * cachep->objsize;
	slabp->inuse++;
	slabp->free = reinterpret_cast<kmem_bufctl *>(slabp + 1)[slabp->free];
	if (slabp->free == bufctl_end) {
		// A free slab whose only object this was goes straight to the head of the full list:
		// the lists end as after its passage through the partial one.
		slab_list::remove(slabp);
		cachep->slabs_full.push_front(slabp);
	} else if (was_free) {
		slab_list::remove(slabp);
		cachep->slabs_partial.push_front(slabp);
	}
	return objp;
}

// The row of cache_sizes for each size from 1 to 4096 in steps of 32 (index (size - 1) / 32):
// most requests are found in one load instead of a walk down the table.
constexpr u32 kmalloc_direct_max = 4096;
struct kmalloc_row_index {
	u8 row[kmalloc_direct_max / 32];
	constexpr kmalloc_row_index() : row{}
	{
		for (u32 i = 0; i < kmalloc_direct_max / 32; i++) {
			u8 r = 0;
			while ((32u << r) < (i + 1) * 32)
				r++;
			row[i] = r;
		}
	}
};
inline constexpr kmalloc_row_index kmalloc_rows;

// An object of kmalloc's general cache for size, taken with interrupts masked by the caller;
// null when the cache would have to grow or the size is beyond the direct rows: the caller
// then calls kmalloc, unmasked.
#ifndef TAVRO_HOST_TEST
[[gnu::always_inline]] inline void *kmalloc_masked(size_t size, int flags)
{
	if (size - 1 >= kmalloc_direct_max)
		return nullptr;
	cache_size_row *row = cache_sizes + kmalloc_rows.row[(size - 1) / 32];
	return slab_take_object((flags & gfp_dma) ? row->cs_dmacachep : row->cs_cachep);
}
#else
// Host tests of the callers have no general caches: their kmalloc stands in for everything.
inline void *kmalloc_masked(size_t, int)
{
	return nullptr;
}
#endif
