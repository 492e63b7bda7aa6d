// The slab allocator's common cases inline, for a caller that already has interrupts masked:
// taking a free object of a cache and giving one back, kmalloc from the general cache for a
// size and kfree, such as a buffer allocation or free handling its head in the same stretch.
#pragma once

#include <tavro/mmzone.h>
#include <tavro/slab.h>

// The next free object of the cache, taken from the first partial slab, or from the first free
// slab moved to the partial list first; null when both lists are empty. Interrupts masked.
[[gnu::always_inline]] inline void *slab_take_object(kmem_cache *cachep)
{
	using slab_list = list<slab, &slab::list>;
	// The lists are asked whether they are empty once each: first()'s null would be asked again.
	slab *slabp;
	bool was_free = false;
	if (!cachep->slabs_partial.empty()) {
		slabp = slab_list::item_of(cachep->slabs_partial.head.next);
	} else {
		if (cachep->slabs_free.empty())
			return nullptr;
		slabp = slab_list::item_of(cachep->slabs_free.head.next);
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

// Returns an object to its slab, found through the object's page record. Interrupts masked.
[[gnu::always_inline]] inline void slab_put_object(kmem_cache *cachep, const page *p, void *objp)
{
	using slab_list = list<slab, &slab::list>;
	// A slab page's list link holds its slab in prev.
	slab *slabp = reinterpret_cast<slab *>(p->list.prev);
	const u32 objnr = (static_cast<char *>(objp) - static_cast<char *>(slabp->s_mem)) / cachep->objsize;
	reinterpret_cast<kmem_bufctl *>(slabp + 1)[objnr] = slabp->free;
	slabp->free = objnr;

	const unsigned long inuse = slabp->inuse--;
	if (slabp->inuse == 0) {
		slab_list::remove(slabp);
		cachep->slabs_free.push_front(slabp);
	} else if (inuse == cachep->num) {
		slab_list::remove(slabp);
		cachep->slabs_partial.push_front(slabp);
	}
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
	// Buffers and most other requests are not for DMA: that cache is the straight way.
	return slab_take_object(__builtin_expect(flags & gfp_dma, 0) ? row->cs_dmacachep : row->cs_cachep);
}

// kfree of an object (not null) with interrupts masked by the caller: the page record names
// both the cache (in next) and the slab.
[[gnu::always_inline]] inline void kfree_masked(const void *objp)
{
	void *obj = const_cast<void *>(objp);
	const page *p = virt_to_page(reinterpret_cast<unsigned long>(obj));
	slab_put_object(reinterpret_cast<kmem_cache *>(p->list.next), p, obj);
}
#else
// Host tests of the callers have no general caches: their kmalloc stands in for everything.
inline void *kmalloc_masked(size_t, int)
{
	return nullptr;
}
inline void kfree_masked(const void *objp)
{
	kfree(objp);
}
#endif
