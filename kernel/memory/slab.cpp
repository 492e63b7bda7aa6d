// The slab allocator: cache creation and destruction, slab growth with colouring, constant-time
// allocation and free through each slab's chain of free indexes, the general caches behind
// kmalloc, the reaper that gives free slabs back under memory pressure, and /proc/slabinfo.
#include <asm/irq_leaf.h>
#include <tavro/errno.h>
#include <tavro/slab.h>
#include <tavro/slab_masked.h>

#include "internal.h"
#include "slab_layout.h"

kmem_cache cache_cache;
semaphore cache_chain_sem;
kmem_cache *clock_searchp;
u32 slab_break_gfp_order = 1;
u32 offslab_limit;

cache_size_row cache_sizes[nr_cache_sizes + 1] = {
	{32, nullptr, nullptr},     {64, nullptr, nullptr},    {128, nullptr, nullptr},
	{256, nullptr, nullptr},    {512, nullptr, nullptr},   {1024, nullptr, nullptr},
	{2048, nullptr, nullptr},   {4096, nullptr, nullptr},  {8192, nullptr, nullptr},
	{16384, nullptr, nullptr},  {32768, nullptr, nullptr}, {65536, nullptr, nullptr},
	{131072, nullptr, nullptr}, {0, nullptr, nullptr},
};

static const char *const cache_size_names[nr_cache_sizes][2] = {
	{"size-32", "size-32(DMA)"},         {"size-64", "size-64(DMA)"},
	{"size-128", "size-128(DMA)"},       {"size-256", "size-256(DMA)"},
	{"size-512", "size-512(DMA)"},       {"size-1024", "size-1024(DMA)"},
	{"size-2048", "size-2048(DMA)"},     {"size-4096", "size-4096(DMA)"},
	{"size-8192", "size-8192(DMA)"},     {"size-16384", "size-16384(DMA)"},
	{"size-32768", "size-32768(DMA)"},   {"size-65536", "size-65536(DMA)"},
	{"size-131072", "size-131072(DMA)"},
};

constexpr slab_header_size native_header = {sizeof(slab), sizeof(kmem_bufctl)};
constexpr u32 kmalloc_max_size = 131072;
constexpr u32 cache_name_len = sizeof(kmem_cache::name);
constexpr u32 create_mask = cache_no_reap | cache_line_align | cache_dma | cache_must_align;
constexpr u32 slab_level_mask = 0x1f0; // the sleeping part of the allocation flags
constexpr unsigned reap_scan_len = 10;
constexpr unsigned reap_perfect = 10;

using slab_list = list<slab, &slab::list>;
using cache_ring = list<kmem_cache, &kmem_cache::next>;

static kmem_bufctl *slab_bufctl(slab *slabp)
{
	return reinterpret_cast<kmem_bufctl *>(slabp + 1);
}

// A slab page's list link holds its cache (next) and its slab (prev).
static void set_page_slab(page *p, kmem_cache *cachep, slab *slabp)
{
	p->list.next = reinterpret_cast<list_node *>(cachep);
	p->list.prev = reinterpret_cast<list_node *>(slabp);
}
static kmem_cache *page_cache(const page *p)
{
	return reinterpret_cast<kmem_cache *>(p->list.next);
}

static kmem_cache *chain_next(kmem_cache *cachep)
{
	return cache_ring::item_of(cachep->next.next);
}

static bool off_slab(const kmem_cache *cachep)
{
	return cachep->flags & cache_offslab;
}

void kmem_cache_estimate(unsigned order, u32 size, u32 flags, u32 *left_over, u32 *num)
{
	slab_estimate(order, size, flags & cache_offslab, native_header, left_over, num);
}

kmem_cache *kmem_find_general_cachep(u32 size, u32 gfpflags)
{
	cache_size_row *row = cache_sizes;
	while (row->cs_size && size > row->cs_size)
		row++;
	return (gfpflags & gfp_dma) ? row->cs_dmacachep : row->cs_cachep;
}

static void *kmem_getpages(kmem_cache *cachep, u32 flags)
{
	return reinterpret_cast<void *>(__get_free_pages(flags | cachep->gfpflags, cachep->gfporder));
}

static void kmem_freepages(kmem_cache *cachep, void *addr)
{
	page *p = virt_to_page(reinterpret_cast<unsigned long>(addr));
	for (unsigned long i = 0; i < (1UL << cachep->gfporder); i++)
		page_clear(p + i, pg_slab);
	free_pages(reinterpret_cast<unsigned long>(addr), cachep->gfporder);
}

static void kmem_slab_destroy(kmem_cache *cachep, slab *slabp)
{
	if (cachep->dtor)
		for (u32 i = 0; i < cachep->num; i++)
			cachep->dtor(static_cast<char *>(slabp->s_mem) + cachep->objsize * i, cachep, 0);
	// An on-slab header lies in the pages: nothing of it is read after they are freed.
	void *pages = static_cast<char *>(slabp->s_mem) - slabp->colouroff;
	kmem_freepages(cachep, pages);
	if (off_slab(cachep))
		kmem_cache_free(cachep->slabp_cache, slabp);
}

kmem_cache *kmem_cache_create(const char *name, u32 size, u32 offset, u32 flags, kmem_ctor ctor,
			      kmem_ctor dtor)
{
	BUG_ON(!name || strlen(name) >= cache_name_len - 1);
	BUG_ON(in_interrupt());
	BUG_ON(size < 4 || size > kmalloc_max_size);
	BUG_ON(dtor && !ctor);
	BUG_ON(offset > size);
	BUG_ON(flags & ~create_mask);

	kmem_cache *cachep = static_cast<kmem_cache *>(kmem_cache_alloc(&cache_cache, gfp_kernel));
	if (!cachep)
		return nullptr;
	memset(cachep, 0, sizeof(*cachep));

	if (size & 3) {
		size = (size + 3) & ~3u;
		printk("%sForcing size word alignment - %s\n", "<3>kmem_create: ", name);
	}

	slab_layout layout;
	if (!slab_compute_layout(size, offset, flags, slab_break_gfp_order, offslab_limit,
				 native_header, &layout)) {
		printk("kmem_cache_create: couldn't create cache %s.\n", name);
		kmem_cache_free(&cache_cache, cachep);
		return nullptr;
	}
	cachep->objsize = layout.objsize;
	cachep->flags = layout.flags;
	cachep->num = layout.num;
	cachep->gfporder = layout.order;
	cachep->colour = layout.colour;
	cachep->colour_off = layout.colour_off;
	if (flags & cache_dma)
		cachep->gfpflags |= gfp_dma;
	cachep->slabs_full.init();
	cachep->slabs_partial.init();
	cachep->slabs_free.init();
	if (off_slab(cachep))
		cachep->slabp_cache = kmem_find_general_cachep(slab_mgmt_size(cachep->num, native_header), 0);
	cachep->ctor = ctor;
	cachep->dtor = dtor;
	memcpy(cachep->name, name, strlen(name) + 1);

	down(&cache_chain_sem);
	for (kmem_cache *pc = &cache_cache;;) {
		BUG_ON(!strcmp(pc->name, name));
		pc = chain_next(pc);
		if (pc == &cache_cache)
			break;
	}
	cachep->next.link_after(&cache_cache.next);
	up(&cache_chain_sem);
	return cachep;
}

// Adds one slab to the cache's free list; 0 when no page (or header) could be had.
static int kmem_cache_grow(kmem_cache *cachep, u32 flags)
{
	BUG_ON(flags & ~(gfp_dma | slab_level_mask | slab_no_grow));
	if (flags & slab_no_grow)
		return 0;
	const u32 local_flags = flags & slab_level_mask;
	BUG_ON(in_interrupt() && local_flags != gfp_atomic);
	unsigned long ctor_flags = slab_ctor_constructor;
	if (local_flags == gfp_atomic)
		ctor_flags |= slab_ctor_atomic;

	unsigned long offset;
	{
		irq_guard g;
		offset = cachep->colour_next;
		cachep->colour_next++;
		if (cachep->colour_next >= cachep->colour)
			cachep->colour_next = 0;
		offset *= cachep->colour_off;
		cachep->dflags |= dflgs_grown;
		cachep->growing++;
	}

	auto failed = [cachep] {
		irq_guard g;
		cachep->growing--;
		return 0;
	};
	char *objp = static_cast<char *>(kmem_getpages(cachep, flags));
	if (!objp)
		return failed();

	slab *slabp;
	if (off_slab(cachep)) {
		slabp = static_cast<slab *>(kmem_cache_alloc(cachep->slabp_cache, local_flags));
		if (!slabp) {
			kmem_freepages(cachep, objp);
			return failed();
		}
		slabp->colouroff = offset;
	} else {
		slabp = reinterpret_cast<slab *>(objp + offset);
		slabp->colouroff = offset + slab_mgmt_size(cachep->num, native_header);
	}
	slabp->inuse = 0;
	slabp->s_mem = objp + slabp->colouroff;

	page *p = virt_to_page(reinterpret_cast<unsigned long>(objp));
	for (unsigned long i = 0; i < (1UL << cachep->gfporder); i++, p++) {
		set_page_slab(p, cachep, slabp);
		page_set(p, pg_slab);
	}

	for (u32 i = 0; i < cachep->num; i++) {
		if (cachep->ctor)
			cachep->ctor(static_cast<char *>(slabp->s_mem) + cachep->objsize * i, cachep,
				     ctor_flags);
		slab_bufctl(slabp)[i] = i + 1;
	}
	slab_bufctl(slabp)[cachep->num - 1] = bufctl_end;
	slabp->free = 0;

	irq_guard g;
	cachep->growing--;
	cachep->slabs_free.push_back(slabp);
	cachep->failures = 0;
	return 1;
}

// Both lists were empty: grow with interrupts enabled and try again, until an object is had or
// growing fails. Kept out of line so that the common case needs no saved registers.
[[gnu::noinline]] static void *kmem_cache_alloc_grow(kmem_cache *cachep, u32 flags)
{
	for (;;) {
		if (!kmem_cache_grow(cachep, flags))
			return nullptr;
		irq_guard g;
		if (void *objp = slab_take_object(cachep))
			return objp;
	}
}

void *kmem_cache_alloc(kmem_cache *cachep, u32 flags)
{
	// A DMA request from a normal cache, or a normal one from a DMA cache.
	if ((flags ^ cachep->gfpflags) & gfp_dma)
		BUG();
	{
		irq_leaf_guard g;
		if (void *objp = slab_take_object(cachep))
			return objp;
	}
	return kmem_cache_alloc_grow(cachep, flags);
}

void kmem_cache_free(kmem_cache *cachep, void *objp)
{
	irq_leaf_guard g;
	slab_put_object(cachep, virt_to_page(reinterpret_cast<unsigned long>(objp)), objp);
}

void *kmalloc(size_t size, int flags)
{
	cache_size_row *row;
	if (size - 1 < kmalloc_direct_max) {
		row = cache_sizes + kmalloc_rows.row[(size - 1) / 32];
	} else {
		// 0 bytes and the large sizes: the walk.
		for (row = cache_sizes; row->cs_size && size > row->cs_size; row++)
			;
		if (!row->cs_size)
			return nullptr;
	}
	// The row's cache matches the request's DMA bit: kmem_cache_alloc without its check.
	kmem_cache *cachep = (flags & gfp_dma) ? row->cs_dmacachep : row->cs_cachep;
	{
		irq_leaf_guard g;
		if (void *objp = slab_take_object(cachep))
			return objp;
	}
	return kmem_cache_alloc_grow(cachep, (u32)flags);
}

void kfree(const void *objp)
{
	if (!objp)
		return;
	void *obj = const_cast<void *>(objp);
	// The page record names both the cache and the slab.
	const page *p = virt_to_page(reinterpret_cast<unsigned long>(obj));
	irq_leaf_guard g;
	slab_put_object(page_cache(p), p, obj);
}

// Takes the oldest free slab off the list for destruction; null when there is none or the
// cache is growing.
static slab *take_free_slab(kmem_cache *cachep)
{
	irq_guard g;
	if (cachep->growing)
		return nullptr;
	slab *slabp = cachep->slabs_free.last();
	if (slabp)
		slab_list::remove(slabp);
	return slabp;
}

// Destroys the free slabs; 1 when objects remain.
static int __kmem_cache_shrink(kmem_cache *cachep)
{
	while (slab *slabp = take_free_slab(cachep))
		kmem_slab_destroy(cachep, slabp);
	irq_guard g;
	return !cachep->slabs_full.empty() || !cachep->slabs_partial.empty();
}

int kmem_cache_shrink(kmem_cache *cachep)
{
	BUG_ON(!cachep || in_interrupt());
	return __kmem_cache_shrink(cachep);
}

int kmem_cache_destroy(kmem_cache *cachep)
{
	BUG_ON(!cachep || in_interrupt() || cachep->growing);

	down(&cache_chain_sem);
	if (clock_searchp == cachep)
		clock_searchp = chain_next(cachep);
	cachep->next.unlink();
	up(&cache_chain_sem);

	if (__kmem_cache_shrink(cachep)) {
		printk("<3>kmem_cache_destroy: Can't free all objects %p\n", static_cast<void *>(cachep));
		down(&cache_chain_sem);
		cachep->next.link_after(&cache_cache.next);
		up(&cache_chain_sem);
		return 1;
	}
	kmem_cache_free(&cache_cache, cachep);
	return 0;
}

// Pages the reaper would gain from the cache: free slabs, discounted for caches that must
// construct their objects again and for multi-page slabs.
static unsigned long reap_gain(const kmem_cache *cachep, unsigned long full_free)
{
	unsigned long pages = full_free << cachep->gfporder;
	if (cachep->ctor)
		pages = (pages * 4 + 1) / 5;
	if (cachep->gfporder)
		pages = (pages * 4 + 1) / 5;
	return pages;
}

int kmem_cache_reap(u32 gfp_mask)
{
	if (gfp_mask & gfp_may_sleep)
		down(&cache_chain_sem);
	else if (down_trylock(&cache_chain_sem))
		return 0;

	kmem_cache *best = nullptr;
	unsigned long best_len = 0;
	unsigned long best_pages = 0;
	kmem_cache *searchp = clock_searchp;
	bool perfect = false;
	unsigned scan = reap_scan_len;
	do {
		if (!(searchp->flags & cache_no_reap)) {
			irq_guard g;
			if (searchp->growing) {
				// A slab is being added: leave the cache alone.
			} else if (searchp->dflags & dflgs_grown) {
				// Passed over once after each growth.
				searchp->dflags &= ~dflgs_grown;
			} else {
				const unsigned long full_free = searchp->slabs_free.count();
				const unsigned long pages = reap_gain(searchp, full_free);
				if (pages > best_pages) {
					best = searchp;
					best_len = full_free;
					best_pages = pages;
					if (pages >= reap_perfect) {
						clock_searchp = chain_next(searchp);
						perfect = true;
						break;
					}
				}
			}
		}
		searchp = chain_next(searchp);
	} while (--scan && searchp != clock_searchp);
	if (!perfect)
		clock_searchp = searchp;

	int ret = 0;
	if (best) {
		// Half the free slabs, rounded up, from the tail.
		const unsigned long to_destroy = (best_len + 1) / 2;
		unsigned long destroyed = 0;
		for (; destroyed < to_destroy; destroyed++) {
			slab *slabp = take_free_slab(best);
			if (!slabp)
				break;
			kmem_slab_destroy(best, slabp);
		}
		ret = destroyed << best->gfporder;
	}
	up(&cache_chain_sem);
	return ret;
}

__init void kmem_cache_init()
{
	sema_init(&cache_chain_sem, 1);
	memset(&cache_cache, 0, sizeof(cache_cache));
	cache_cache.slabs_full.init();
	cache_cache.slabs_partial.init();
	cache_cache.slabs_free.init();
	cache_cache.objsize = sizeof(kmem_cache);
	cache_cache.flags = cache_no_reap;
	cache_cache.colour_off = l1_cache_bytes;
	memcpy(cache_cache.name, "kmem_cache", sizeof("kmem_cache"));
	cache_cache.next.init();
	clock_searchp = &cache_cache;

	u32 left_over;
	kmem_cache_estimate(0, cache_cache.objsize, 0, &left_over, &cache_cache.num);
	BUG_ON(!cache_cache.num);
	cache_cache.colour = left_over / cache_cache.colour_off;
	cache_cache.colour_next = 0;
}

__init void kmem_cache_sizes_init()
{
	if (num_physpages > 8192)
		slab_break_gfp_order = 2;
	for (unsigned i = 0; i < nr_cache_sizes; i++) {
		cache_size_row *row = cache_sizes + i;
		row->cs_cachep = kmem_cache_create(cache_size_names[i][0], row->cs_size, 0,
						   cache_line_align, nullptr, nullptr);
		BUG_ON(!row->cs_cachep);
		// An off-slab header must fit into a general cache that keeps its own on the slab.
		if (!off_slab(row->cs_cachep))
			offslab_limit = (row->cs_size - sizeof(slab)) / 2;
		row->cs_dmacachep = kmem_cache_create(cache_size_names[i][1], row->cs_size, 0,
						      cache_line_align | cache_dma, nullptr, nullptr);
		BUG_ON(!row->cs_dmacachep);
	}
}

// This build keeps no per-processor object caches.
int kmem_cpucache_init()
{
	return 0;
}

// One line of /proc/slabinfo; the counts are taken with interrupts masked.
static int slabinfo_line(char *buf, kmem_cache *cachep)
{
	unsigned long active_objs = 0;
	unsigned long active_slabs = 0;
	unsigned long num_slabs = 0;
	{
		irq_guard g;
		for (slab *s : cachep->slabs_full) {
			BUG_ON(s->inuse != cachep->num);
			active_objs += cachep->num;
			active_slabs++;
		}
		for (slab *s : cachep->slabs_partial) {
			BUG_ON(s->inuse == cachep->num || !s->inuse);
			active_objs += s->inuse;
			active_slabs++;
		}
		for (slab *s : cachep->slabs_free) {
			BUG_ON(s->inuse);
			num_slabs++;
		}
	}
	num_slabs += active_slabs;
	const unsigned long num_objs = num_slabs * cachep->num;
	int len = sprintf(buf, "%-17s %6lu %6lu %6u %4lu %4lu %4u", cachep->name, active_objs,
			  num_objs, cachep->objsize, active_slabs, num_slabs, 1u << cachep->gfporder);
	return len + sprintf(buf + len, "\n");
}

// Generates the text from the header line on; pieces wholly before off are dropped as they
// come, and generation stops once past off + count. *start is where off falls in the buffer.
static int proc_getdata(char *page, char **start, long off, int count)
{
	long begin = 0;
	int len = 0;
	auto account = [&] {
		if (begin + len < off) {
			begin += len;
			len = 0;
		}
		return begin + len > off + count;
	};

	len += sprintf(page + len, "slabinfo - version: 1.1\n");
	if (!account()) {
		down(&cache_chain_sem);
		kmem_cache *cachep = &cache_cache;
		do {
			len += slabinfo_line(page + len, cachep);
			if (account())
				break;
			cachep = chain_next(cachep);
		} while (cachep != &cache_cache);
		up(&cache_chain_sem);
	}
	*start = page + (off - begin);
	return len;
}

int slabinfo_read_proc(char *page, char **start, long off, int count, int *eof, void *data)
{
	int len = proc_getdata(page, start, off, count);
	len -= *start - page;
	if (len <= count)
		*eof = 1;
	if (len > count)
		len = count;
	if (len < 0)
		len = 0;
	return len;
}

int slabinfo_write_proc(file *f, const char *buffer, unsigned long count, void *data)
{
	return -EINVAL;
}
