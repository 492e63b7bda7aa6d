// Zones and the binary buddy allocator: the set-up of the node's page records and zones, the
// watermark passes of __alloc_pages with its fall-back to kswapd and to synchronous reclaim,
// and the splitting and merging of blocks of 2^0 to 2^9 pages.
#include <tavro/bootmem.h>
#include <tavro/mmzone.h>

#include "internal.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
pgdat contig_page_data = {.bdata = &contig_bootmem_data}; // the rest is set up at boot
#pragma GCC diagnostic pop
pgdat *pgdat_list;
page *mem_map;
unsigned long max_mapnr;
unsigned long num_physpages;
unsigned long totalram_pages;
unsigned long high_memory;

static const char *const zone_names[max_nr_zones] = {"DMA", "Normal", "HighMem"};
int zone_balance_ratio[max_nr_zones] = {128, 128, 128};
int zone_balance_min[max_nr_zones] = {20, 20, 20};
int zone_balance_max[max_nr_zones] = {255, 255, 255};

void page_set(page *p, u32 bit)
{
	irq_guard g;
	p->flags |= 1u << bit;
}

void page_clear(page *p, u32 bit)
{
	irq_guard g;
	p->flags &= ~(1u << bit);
}

// Drops one reference; true when it was the last.
static bool put_page_testzero(page *p)
{
	irq_guard g;
	return --p->count == 0;
}

// Is block idx (an index within the zone) outside the zone? An index computed from a record
// below the zone wraps to a large one. Indexes, not records, so that no test divides by the
// record size.
static bool bad_index(const zone *z, unsigned long idx)
{
	return idx >= z->size || z->zone_mem_map[idx].zone != z;
}

// Toggles the pair bit of block `index` (within the zone) at `order`; the old value says
// whether the buddy was free as a whole block.
static bool toggle_pair(free_area *area, unsigned long index, unsigned order)
{
	return __test_and_change_bit(index >> (order + 1), area->map);
}

// A block given back must be out of every cache and list. (A swap-cache page has a mapping.)
static void check_unused(const page *p)
{
	BUG_ON(p->buffers);
	BUG_ON(p->mapping);
	BUG_ON(!valid_page(p));
	BUG_ON(page_test(p, pg_locked));
	BUG_ON(page_test(p, pg_lru));
	BUG_ON(page_test(p, pg_active));
}

void __free_pages_ok(page *p, unsigned order)
{
	if (page_test(p, pg_lru))
		lru_cache_del(p);
	check_unused(p);
	page_clear(p, pg_referenced);
	page_clear(p, pg_dirty);

	// The first block a reclaiming task frees is kept for that task (balance_classzone).
	if ((current->flags & PF_FREE_PAGES) && !current->nr_local_pages && !in_interrupt()) {
		page_list::node_of(p)->link_after(&current->local_pages);
		p->index = order;
		current->nr_local_pages = 1;
		return;
	}

	zone *z = p->zone;
	page *base = z->zone_mem_map;
	unsigned long idx = p - base;
	BUG_ON(idx & ((1UL << order) - 1));

	irq_guard g;
	z->free_pages += 1UL << order;
	free_area *area = z->free_area + order;
	while (order < max_order - 1) {
		if (!toggle_pair(area, idx, order))
			break; // the buddy is in use
		const unsigned long buddy = idx ^ (1UL << order);
		BUG_ON(bad_index(z, buddy));
		BUG_ON(bad_index(z, idx));
		page_list::remove(base + buddy);
		idx &= ~(1UL << order);
		order++;
		area++;
	}
	area->free_list.push_front(base + idx);
}

static page *rmqueue(zone *z, unsigned order)
{
	irq_guard g;
	for (unsigned k = order; k < max_order; k++) {
		free_area *area = z->free_area + k;
		page *p = area->free_list.first();
		if (!p)
			continue;
		unsigned long idx = p - z->zone_mem_map;
		BUG_ON(bad_index(z, idx));
		page_list::remove(p);
		if (k != max_order - 1)
			toggle_pair(area, idx, k);
		z->free_pages -= 1UL << order;

		// Split down to the order asked for: the lower halves go back on the free lists,
		// the highest-addressed piece is handed out.
		// The pieces lie inside the block, which was tested above.
		while (k > order) {
			k--;
			area--;
			area->free_list.push_front(p);
			toggle_pair(area, idx, k);
			idx += 1UL << k;
			p += 1UL << k;
		}
		set_page_count(p, 1);
		BUG_ON(page_test(p, pg_lru));
		BUG_ON(page_test(p, pg_active));
		return p;
	}
	return nullptr;
}

// Does zone z belong to classzone's node and lie at or below it?
static bool memclass(const zone *z, const zone *classzone)
{
	return z->zone_pgdat == classzone->zone_pgdat && z <= classzone;
}

// Direct reclaim on behalf of the caller; the first block it frees comes back here through
// the task's local page list. *hopeless is set when reclaim found nothing to free and nobody
// but init to kill.
static page *balance_classzone(zone *classzone, u32 gfp_mask, unsigned order, bool *hopeless)
{
	if (!(gfp_mask & gfp_may_sleep))
		return nullptr;
	BUG_ON(in_interrupt());

	current->allocation_order = order;
	current->flags |= PF_MEMALLOC | PF_FREE_PAGES;
	const int freed = try_to_free_pages(classzone, gfp_mask, order);
	current->flags &= ~(PF_MEMALLOC | PF_FREE_PAGES);
	*hopeless = freed < 0;

	if (!current->nr_local_pages)
		return nullptr;
	list_node *head = &current->local_pages;
	page *found = nullptr;
	if (freed > 0) {
		for (list_node *n = head->next; n != head; n = n->next) {
			page *p = page_list::item_of(n);
			if (p->index == order && memclass(p->zone, classzone)) {
				found = p;
				break;
			}
		}
	}
	if (found) {
		page_list::remove(found);
		set_page_count(found, 1);
		check_unused(found);
		BUG_ON(page_test(found, pg_dirty));
	}
	// Whatever is left goes to the free lists, oldest first.
	while (!head->empty()) {
		page *p = page_list::item_of(head->prev);
		page_list::remove(p);
		__free_pages_ok(p, p->index);
	}
	current->nr_local_pages = 0;
	return found;
}

// One pass over the fall-back list: take a block from the first zone whose free count is
// above the watermarks summed so far.
template <typename Watermark>
static page *watermark_pass(zone_fallback_list *zonelist, unsigned order, Watermark mark)
{
	unsigned long min = 1UL << order;
	for (zone **zp = zonelist->zones; *zp; zp++) {
		zone *z = *zp;
		min += mark(z);
		if (z->free_pages > min)
			if (page *p = rmqueue(z, order))
				return p;
	}
	return nullptr;
}

// Everything after the easy pass: waking kswapd, the minimum pass and reclaim. Out of line,
// so that an allocation the easy pass satisfies saves and restores few registers.
[[gnu::noinline]] static page *alloc_pages_slow(u32 gfp_mask, unsigned order,
						zone_fallback_list *zonelist, zone *classzone)
{
	classzone->need_balance = 1;
	if (waitqueue_active(&kswapd_wait))
		wake_up_interruptible(&kswapd_wait);

	const bool may_sleep = gfp_mask & gfp_may_sleep;
	auto min_mark = [may_sleep](zone *z) { return may_sleep ? z->pages_min : z->pages_min / 4; };
	if (page *p = watermark_pass(zonelist, order, min_mark))
		return p;

	for (;;) {
		if (current->flags & (PF_MEMALLOC | PF_MEMDIE)) {
			// Reclaim itself, or the task the out-of-memory killer chose: no watermark.
			for (zone **zp = zonelist->zones; *zp; zp++)
				if (page *p = rmqueue(*zp, order))
					return p;
			return nullptr;
		}
		if (!may_sleep)
			return nullptr;
		bool hopeless = false;
		if (page *p = balance_classzone(classzone, gfp_mask, order, &hopeless))
			return p;
		if (page *p = watermark_pass(zonelist, order, [](zone *z) { return z->pages_min; }))
			return p;
		// Large blocks are not worth waiting for; small ones are, until reclaim and the
		// out-of-memory killer have nothing left to try.
		if (order > 3 || hopeless)
			return nullptr;
		current->policy |= SCHED_YIELD;
		current->state = TASK_RUNNING;
		schedule();
	}
}

page *__alloc_pages(u32 gfp_mask, unsigned order, zone_fallback_list *zonelist)
{
	zone *classzone = zonelist->zones[0];
	if (!classzone)
		return nullptr;
	if (page *p = watermark_pass(zonelist, order, [](zone *z) { return z->pages_low; }))
		return p;
	return alloc_pages_slow(gfp_mask, order, zonelist, classzone);
}

page *_alloc_pages(u32 gfp_mask, unsigned order)
{
	return __alloc_pages(gfp_mask, order,
			     contig_page_data.node_zonelists + (gfp_mask & gfp_zone_mask));
}

page *alloc_pages_node(int nid, u32 gfp_mask, unsigned order)
{
	if (order >= max_order)
		return nullptr;
	return _alloc_pages(gfp_mask, order);
}

unsigned long __get_free_pages(u32 gfp_mask, unsigned order)
{
	if (order >= max_order)
		return 0;
	page *p = _alloc_pages(gfp_mask, order);
	return p ? page_address(p) : 0;
}

unsigned long get_zeroed_page(u32 gfp_mask)
{
	page *p = _alloc_pages(gfp_mask, 0);
	if (!p)
		return 0;
	_clear_page(reinterpret_cast<void *>(page_address(p)));
	return page_address(p);
}

void __free_pages(page *p, unsigned order)
{
	if (!page_test(p, pg_reserved) && put_page_testzero(p))
		__free_pages_ok(p, order);
}

void free_pages(unsigned long addr, unsigned order)
{
	if (addr)
		__free_pages(virt_to_page(addr), order);
}

unsigned long nr_free_pages()
{
	unsigned long sum = 0;
	for (pgdat *node = pgdat_list; node; node = node->node_next)
		for (const zone &z : node->node_zones)
			sum += z.free_pages;
	return sum;
}

unsigned long nr_free_buffer_pages()
{
	unsigned long sum = 0;
	for (pgdat *node = pgdat_list; node; node = node->node_next)
		for (zone **zp = node->node_zonelists[0].zones; *zp; zp++)
			if ((*zp)->size > (*zp)->pages_high)
				sum += (*zp)->size - (*zp)->pages_high;
	return sum;
}

static unsigned long kib(unsigned long pages)
{
	return pages << (PAGE_SHIFT - 10);
}

void show_free_areas_core(pgdat *node)
{
	printk("Free pages:      %6dkB (%6dkB HighMem)\n", static_cast<int>(kib(nr_free_pages())),
	       0);
	for (pgdat *n = pgdat_list; n; n = n->node_next)
		for (const zone &z : n->node_zones)
			printk("Zone:%s freepages:%6lukB min:%6lukB low:%6lukB high:%6lukB\n", z.name,
			       kib(z.free_pages), kib(z.pages_min), kib(z.pages_low),
			       kib(z.pages_high));
	printk("( Active: %d, inactive: %d, free: %d )\n", nr_active_pages, nr_inactive_pages,
	       static_cast<int>(nr_free_pages()));

	for (zone &z : node->node_zones) {
		unsigned long total = 0;
		if (z.size) {
			irq_guard g;
			for (unsigned order = 0; order < max_order; order++) {
				const unsigned long nr = z.free_area[order].free_list.count();
				total += nr << order;
				printk("%lu*%lukB ", nr, kib(1UL) << order);
			}
		}
		printk("= %lukB)\n", kib(total));
	}
	show_swap_cache_info();
}

void show_free_areas()
{
	show_free_areas_core(pgdat_list);
}

// The fall-back lists: from the starting zone the flags select, every zone with pages
// downwards, HighMem to DMA.
static __init void build_zonelists(pgdat *node)
{
	for (unsigned i = 0; i <= gfp_zone_mask; i++) {
		zone_fallback_list *zl = node->node_zonelists + i;
		unsigned j = 0;
		unsigned k = zone_normal;
		if (i & gfp_highmem)
			k = zone_highmem;
		if (i & gfp_dma)
			k = zone_dma;
		// No high-memory support on this system.
		if (k == zone_highmem)
			BUG_ON(node->node_zones[zone_highmem].size);
		for (unsigned z = k + 1; z-- > 0;)
			if (node->node_zones[z].size)
				zl->zones[j++] = node->node_zones + z;
		zl->zones[j] = nullptr;
	}
}

__init void free_area_init_core(int nid, pgdat *node, unsigned long *zones_size,
				unsigned long zone_start_paddr, unsigned long *zholes_size,
				page *pmap)
{
	BUG_ON(zone_start_paddr & ~PAGE_MASK);

	unsigned long totalpages = 0;
	unsigned long realtotalpages = 0;
	for (unsigned i = 0; i < max_nr_zones; i++) {
		totalpages += zones_size[i];
		realtotalpages += zones_size[i] - (zholes_size ? zholes_size[i] : 0);
	}
	printk("On node %d totalpages: %lu\n", nid, realtotalpages);
	active_list.init();
	inactive_list.init();

	if (!pmap) {
		// One record more than needed, so that the array can start on a record boundary
		// counted from the start of the kernel segment.
		const unsigned long map_size = (totalpages + 1) * sizeof(page);
		unsigned long addr = reinterpret_cast<unsigned long>(
			__alloc_bootmem_node(node, map_size, bootmem_align, bootmem_goal));
		const unsigned long misalign = (addr - kernel_segment_start()) % sizeof(page);
		if (misalign)
			addr += sizeof(page) - misalign;
		pmap = reinterpret_cast<page *>(addr);
	}
	node->node_mem_map = pmap;
	mem_map = pmap;
	node->node_size = totalpages;
	node->node_start_paddr = zone_start_paddr;
	node->node_start_mapnr = pmap - mem_map;
	node->nr_zones = 0;

	for (page *p = pmap; p < pmap + totalpages; p++) {
		set_page_count(p, 0);
		page_set(p, pg_reserved);
		init_waitqueue_head(&p->wait);
		p->list.init();
	}

	unsigned long offset = node->node_start_mapnr;
	for (unsigned j = 0; j < max_nr_zones; j++) {
		zone *z = node->node_zones + j;
		const unsigned long size = zones_size[j];
		const unsigned long realsize = size - (zholes_size ? zholes_size[j] : 0);

		printk("zone(%lu): %lu pages.\n", static_cast<unsigned long>(j), size);
		z->size = size;
		z->name = zone_names[j];
		z->zone_pgdat = node;
		z->free_pages = 0;
		z->need_balance = 0;
		if (!size)
			continue;

		node->nr_zones = j + 1;
		unsigned long mask = realsize / zone_balance_ratio[j];
		if (mask < static_cast<unsigned long>(zone_balance_min[j]))
			mask = zone_balance_min[j];
		else if (mask > static_cast<unsigned long>(zone_balance_max[j]))
			mask = zone_balance_max[j];
		z->pages_min = mask;
		z->pages_low = mask * 2;
		z->pages_high = mask * 3;

		z->zone_mem_map = mem_map + offset;
		z->zone_start_mapnr = offset;
		z->zone_start_paddr = zone_start_paddr;
		if ((zone_start_paddr >> PAGE_SHIFT) & (512 - 1))
			printk("BUG: wrong zone alignment, it will crash\n");

		for (unsigned long i = 0; i < size; i++) {
			page *p = mem_map + offset + i;
			p->zone = z;
			if (j != zone_highmem)
				p->virtual_address = reinterpret_cast<void *>(phys_to_virt(zone_start_paddr));
			zone_start_paddr += PAGE_SIZE;
		}

		offset += size;
		for (unsigned order = 0; order < max_order; order++) {
			z->free_area[order].free_list.init();
			if (order == max_order - 1) {
				z->free_area[order].map = nullptr;
				break;
			}
			// One bit per buddy pair of this order, in whole 32-bit words.
			const unsigned long bytes = ((((size - 1) >> (order + 4)) + 1) + 3) & ~3UL;
			z->free_area[order].map = static_cast<u32 *>(
				__alloc_bootmem_node(node, bytes, bootmem_align, bootmem_goal));
		}
	}
	build_zonelists(node);
}

__init void free_area_init_node(int nid, pgdat *node, page *pmap, unsigned long *zones_size,
				unsigned long zone_start_paddr, unsigned long *zholes_size)
{
	free_area_init_core(nid, node, zones_size, zone_start_paddr, zholes_size, pmap);
}

__init void free_area_init(unsigned long *zones_size)
{
	free_area_init_core(0, &contig_page_data, zones_size, 0, nullptr, nullptr);
}

__init int setup_mem_frac(char *str)
{
	// At most three ratios: later values are ignored, never stored past the table.
	for (unsigned j = 0; j < max_nr_zones; j++)
		if (get_option(&str, &zone_balance_ratio[j]) != 2)
			break;
	printk("setup_mem_frac: ");
	for (unsigned j = 0; j < max_nr_zones; j++)
		printk("%d  ", zone_balance_ratio[j]);
	printk("\n");
	return 1;
}
