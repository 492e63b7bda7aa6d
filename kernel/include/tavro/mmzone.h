// Physical memory: one `page` record per page frame (the array `mem_map`, indexed by frame
// number), the zones with their buddy free lists and watermarks, the node record, the
// allocation flags, and the page allocator's interface.
//
// All RAM of this system is one node (`contig_page_data`) whose every page lies in zone 0,
// "DMA". Free lists, zone counts, page counts and page flags change only with interrupts
// masked, so interrupt handlers may allocate and free with the atomic mask.
#pragma once

#include <tavro/list.h>
#include <tavro/page.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct page_mapping;
struct buffer_head;
struct bootmem_data;
struct zone;
struct pgdat;

// Allocation flags ("gfp flags"), passed to every allocator.
constexpr u32 gfp_dma = 0x01;        // fall-back list without the zones above "DMA"
constexpr u32 gfp_highmem = 0x02;    // fall-back list that starts at "HighMem"
constexpr u32 gfp_may_sleep = 0x10;  // watermark relief, synchronous reclaim and retries
constexpr u32 gfp_urgent = 0x20;     // high priority (carried in the masks, never tested here)
constexpr u32 gfp_may_io = 0x40;     // reclaim may start disk I/O
constexpr u32 gfp_may_highio = 0x80; // reclaim may do I/O on high-memory pages
constexpr u32 gfp_may_fs = 0x100;    // reclaim may call into filesystems
constexpr u32 gfp_zone_mask = 0x0f;  // selects the fall-back list

// The masks in use.
constexpr u32 gfp_kernel = 0x1f0;         // ordinary kernel allocation
constexpr u32 gfp_user = 0x1d0;           // user pages; also kswapd's reclaim mask
constexpr u32 gfp_highuser = 0x1d2;       // user pages from any zone
constexpr u32 gfp_kernel_highmem = 0x1f2; // kernel virtual areas (vmalloc)
constexpr u32 gfp_atomic = 0x20;          // may not sleep; the only mask for interrupt context
constexpr u32 gfp_noio = 0x30;            // may sleep, no I/O
constexpr u32 gfp_nofs = 0xf0;            // no filesystem calls

// Bit numbers of page::flags.
constexpr u32 pg_locked = 0;
constexpr u32 pg_error = 1;
constexpr u32 pg_referenced = 2;
constexpr u32 pg_uptodate = 3;
constexpr u32 pg_dirty = 4;
constexpr u32 pg_lru = 6;
constexpr u32 pg_active = 7;
constexpr u32 pg_slab = 8;
constexpr u32 pg_checked = 12;   // a filesystem has validated the page's contents
constexpr u32 pg_reserved = 14; // never given to the free lists
constexpr u32 pg_launder = 15;  // being written out by reclaim

// One page frame (60 bytes on the device).
struct page {
	// Free list of the buddy system while free; the page mapping's clean, dirty or locked
	// list while cached; a task's local page list while reclaiming. In a slab page next is
	// the owning cache and prev the owning slab.
	list_node list;
	page_mapping *mapping; // the page cache that holds the page, or null
	unsigned long index;   // offset within the mapping; the order on a local page list
	page *next_hash;       // page-cache hash chain
	s32 count;             // references, 0 = free
	u32 flags;             // pg_* bits
	list_node lru;         // active or inactive list
	wait_queue wait;       // tasks waiting for pg_locked to clear
	page **pprev_hash;     // the pointer that points at this page in its hash chain
	buffer_head *buffers;  // first buffer of the page's ring, or null
	void *virtual_address; // kernel address of the frame (zones other than "HighMem")
	struct zone *zone;     // the zone of the frame
};

// Pages linked through page::list: buddy free lists, local page lists.
using page_list = list<page, &page::list>;

constexpr unsigned max_order = 10; // blocks of 2^0 .. 2^9 pages

struct free_area {
	page_list free_list;
	// One bit per buddy pair: set when exactly one of the two is free as a whole block of
	// this order. Null for the highest order.
	u32 *map;
};

struct zone {
	unsigned long free_pages;
	unsigned long pages_min;
	unsigned long pages_low;
	unsigned long pages_high;
	s32 need_balance; // 1 asks kswapd to balance this zone
	struct free_area free_area[max_order];
	pgdat *zone_pgdat;
	page *zone_mem_map;              // first page record of the zone
	unsigned long zone_start_paddr;  // physical start
	unsigned long zone_start_mapnr;  // index of the first page record in mem_map
	const char *name;                // "DMA", "Normal" or "HighMem"
	unsigned long size;              // pages
};

constexpr unsigned zone_dma = 0;
constexpr unsigned zone_normal = 1;
constexpr unsigned zone_highmem = 2;
constexpr unsigned max_nr_zones = 3;

// The zones an allocation may use, in order, ended by a null; chosen by flags & gfp_zone_mask.
struct zone_fallback_list {
	zone *zones[max_nr_zones + 1];
};

// The node record.
struct pgdat {
	zone node_zones[max_nr_zones];
	zone_fallback_list node_zonelists[gfp_zone_mask + 1];
	s32 nr_zones; // zones up to the last non-empty one
	page *node_mem_map;
	u32 *valid_addr_bitmap; // never set
	bootmem_data *bdata;
	unsigned long node_start_paddr;
	unsigned long node_start_mapnr;
	unsigned long node_size;
	s32 node_id;
	pgdat *node_next; // pgdat_list chain
};

#ifndef TAVRO_HOST_TEST
static_assert(sizeof(page) == 60, "mem_map is indexed in 60-byte records");
#endif

extern pgdat contig_page_data;
extern pgdat *pgdat_list; // newest node first
extern page *mem_map;
extern unsigned long max_mapnr;     // page records in mem_map; higher frames have none
extern unsigned long num_physpages; // pages of RAM
extern unsigned long totalram_pages; // pages handed to the page allocator
extern unsigned long high_memory;   // kernel address just past the end of RAM
extern int zone_balance_ratio[max_nr_zones];
extern int zone_balance_min[max_nr_zones];
extern int zone_balance_max[max_nr_zones];

// --- conversions -----------------------------------------------------------------------------

inline page *virt_to_page(unsigned long addr)
{
	return mem_map + (virt_to_phys(addr) >> PAGE_SHIFT);
}
inline unsigned long page_address(const page *p)
{
	return reinterpret_cast<unsigned long>(p->virtual_address);
}
// A page record lies inside mem_map (its frame has a record).
inline bool valid_page(const page *p)
{
	return static_cast<unsigned long>(p - mem_map) < max_mapnr;
}

// --- page flags: read-modify-write with interrupts masked ---------------------------------

inline bool page_test(const page *p, u32 bit)
{
	return (p->flags >> bit) & 1;
}
void page_set(page *p, u32 bit);
void page_clear(page *p, u32 bit);
inline void set_page_count(page *p, s32 count)
{
	p->count = count;
}

// --- the allocator -------------------------------------------------------------------------

// The allocator proper. order must be 0..9 (callers check). Null when no block could be had:
// orders 0..3 that may sleep never fail, orders 4..9 fail after one pass of reclaim.
page *__alloc_pages(u32 gfp_mask, unsigned order, zone_fallback_list *zonelist);
// __alloc_pages with the fall-back list flags & gfp_zone_mask of contig_page_data.
page *_alloc_pages(u32 gfp_mask, unsigned order);
// Null for order > 9. The node argument is not used (one node).
page *alloc_pages_node(int nid, u32 gfp_mask, unsigned order);
// The block's kernel address, or 0 (also for order > 9).
unsigned long __get_free_pages(u32 gfp_mask, unsigned order);
// One cleared page, or 0.
unsigned long get_zeroed_page(u32 gfp_mask);
// Drops a reference; the block goes back to its zone when the count reaches 0. Reserved pages
// are left alone.
void __free_pages(page *p, unsigned order);
// Nothing for address 0.
void free_pages(unsigned long addr, unsigned order);
// Returns a block to its zone (or to the reclaiming task's local list), merging buddies.
void __free_pages_ok(page *p, unsigned order);

inline unsigned long __get_free_page(u32 gfp_mask)
{
	return __get_free_pages(gfp_mask, 0);
}
inline void free_page(unsigned long addr)
{
	free_pages(addr, 0);
}

// Synchronous reclaim for an allocation of 2^order pages from classzone: 1 when it freed
// enough, 0 when not, -ENOMEM when it freed nothing and the out-of-memory killer found nobody
// to kill (the allocation should fail rather than wait).
int try_to_free_pages(zone *classzone, u32 gfp_mask, unsigned order);

unsigned long nr_free_pages();
// Pages above the high watermark in the zones of each node's fall-back list 0.
unsigned long nr_free_buffer_pages();
// The free-memory report on the console.
void show_free_areas();
void show_free_areas_core(pgdat *node);

// Start-up: `paging_init` calls free_area_init with {max_low_pfn, 0, 0}. Prints
// "On node %d totalpages: %lu" and one "zone(%lu): %lu pages." line per zone. The pages stay
// reserved until the boot-time allocator hands them over (free_all_bootmem).
void free_area_init(unsigned long *zones_size);
void free_area_init_node(int nid, pgdat *node, page *pmap, unsigned long *zones_size,
			 unsigned long zone_start_paddr, unsigned long *zholes_size);
void free_area_init_core(int nid, pgdat *node, unsigned long *zones_size,
			 unsigned long zone_start_paddr, unsigned long *zholes_size, page *pmap);

// Handler of the boot option "memfrac=" (up to three ratios); returns 1 (accepted).
int setup_mem_frac(char *str);
