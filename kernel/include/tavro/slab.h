// The slab allocator: named caches of equal-sized objects carved from blocks of 2^order pages
// (slabs), and kmalloc/kfree over thirteen general caches of 32 to 131072 bytes. Successive
// slabs are coloured (their first object shifted by multiples of the colour step) so that first
// objects fall on different cache lines; whole free slabs go back to the page allocator when
// reclaim asks (kmem_cache_reap).
//
// At boot: kmem_cache_init before interrupts are enabled, kmem_cache_sizes_init after
// mem_init; kmem_cpucache_init is an initcall. Each cache's lists change with interrupts
// masked, so interrupt handlers may allocate and free with gfp_atomic; the chain of caches is
// guarded by cache_chain_sem.
#pragma once

#include <tavro/list.h>
#include <tavro/mmzone.h>
#include <tavro/semaphore.h>
#include <tavro/types.h>

struct file;

// Creation flags; any other bit given to kmem_cache_create is a BUG.
constexpr u32 cache_no_reap = 0x1000;    // the reaper skips the cache
constexpr u32 cache_line_align = 0x2000; // objects aligned to the 32-byte cache line
constexpr u32 cache_dma = 0x4000;        // pages from the DMA zone
constexpr u32 cache_must_align = 0x8000; // accepted, no further effect
// Set by the allocator itself.
constexpr u32 cache_offslab = 0x10000;   // slab header kept in a general cache
constexpr u32 cache_optimize = 0x20000;  // order 0 with the header on the slab (not tested)

// Allocation flag for kmem_cache_alloc: never grow the cache.
constexpr u32 slab_no_grow = 0x1000;

// Constructor flags.
constexpr unsigned long slab_ctor_constructor = 1;
constexpr unsigned long slab_ctor_atomic = 2; // the slab is made for an atomic request

// A slab's header: on the slab (before the objects) or off it, followed by one next-free index
// per object (bufctl_end ends the chain).
struct slab {
	list_node list;          // on one of the cache's three lists
	unsigned long colouroff; // bytes from the start of the slab's pages to the first object
	void *s_mem;             // first object
	unsigned long inuse;     // objects in use
	u32 free;                // first free index
};
typedef u32 kmem_bufctl;
constexpr kmem_bufctl bufctl_end = 0xffffffff;

struct kmem_cache;
typedef void (*kmem_ctor)(void *object, kmem_cache *cache, unsigned long flags);

struct kmem_cache {
	list<slab, &slab::list> slabs_full;    // every object in use
	list<slab, &slab::list> slabs_partial; // allocation takes from here first
	list<slab, &slab::list> slabs_free;    // no object in use
	u32 objsize;
	u32 flags;
	u32 num;         // objects per slab
	u32 gfporder;    // a slab is 2^gfporder pages
	u32 gfpflags;    // added to the allocation flags for pages: gfp_dma for DMA caches
	u32 colour;      // number of colours
	u32 colour_off;  // bytes between colours
	u32 colour_next; // colour of the next new slab
	kmem_cache *slabp_cache; // supplies the headers of an off-slab cache
	u32 growing;     // slab additions under way: neither shrink nor reap touch the cache
	u32 dflags;      // dflgs_grown: grown since the reaper last looked
	kmem_ctor ctor;  // (object, cache, 1 or 3) when a slab is made
	kmem_ctor dtor;  // (object, cache, 0) when a slab is destroyed
	u32 failures;
	char name[20];
	list_node next;  // the ring of all caches, through cache_cache
};
constexpr u32 dflgs_grown = 1;

#ifndef TAVRO_HOST_TEST
static_assert(sizeof(slab) == 24 && sizeof(kmem_bufctl) == 4, "the slab geometry counts these");
static_assert(sizeof(kmem_cache) == 108, "cache_cache's objects");
#endif

// The general caches, {size, cache, DMA cache}, ended by a 0 row.
struct cache_size_row {
	u32 cs_size;
	kmem_cache *cs_cachep;
	kmem_cache *cs_dmacachep;
};
constexpr unsigned nr_cache_sizes = 13;
extern cache_size_row cache_sizes[nr_cache_sizes + 1];

extern kmem_cache cache_cache; // the kmem_cache records; its chain link heads the ring
extern semaphore cache_chain_sem;
extern kmem_cache *clock_searchp; // where the reaper resumes
extern u32 slab_break_gfp_order;   // 1; 2 with more than 8192 pages
extern u32 offslab_limit;          // the most objects an off-slab header may index

// Null on failure. The name (at most 18 characters) is copied; offset is the colour step
// wanted (rounded up to the alignment, 32 when 0).
kmem_cache *kmem_cache_create(const char *name, u32 size, u32 offset, u32 flags, kmem_ctor ctor,
			      kmem_ctor dtor);
// 0 destroyed; 1 objects are still allocated (the cache stays).
int kmem_cache_destroy(kmem_cache *cachep);
// Frees the cache's free slabs: 0 when it holds no object any more, else 1.
int kmem_cache_shrink(kmem_cache *cachep);
void *kmem_cache_alloc(kmem_cache *cachep, u32 flags);
void kmem_cache_free(kmem_cache *cachep, void *objp);
// Null for sizes above 131072 or when no page could be had.
void *kmalloc(size_t size, int flags);
void kfree(const void *objp); // null allowed
// The general cache of the first row not smaller than size (the DMA one when flags has
// gfp_dma); null beyond 131072.
kmem_cache *kmem_find_general_cachep(u32 size, u32 gfpflags);
// Destroys free slabs of the cache that gains most; returns the pages freed.
int kmem_cache_reap(u32 gfp_mask);
// Objects per slab of 2^order pages and the bytes left over.
void kmem_cache_estimate(unsigned order, u32 size, u32 flags, u32 *left_over, u32 *num);

void kmem_cache_init();
void kmem_cache_sizes_init();
int kmem_cpucache_init();

// /proc/slabinfo (procfs read_proc / write_proc entry points).
int slabinfo_read_proc(char *page, char **start, long off, int count, int *eof, void *data);
int slabinfo_write_proc(file *f, const char *buffer, unsigned long count, void *data);
