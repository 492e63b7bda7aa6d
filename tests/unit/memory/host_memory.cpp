// The memory allocators' stand-ins beyond host_kernel (see host_memory.h).
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <tavro/bootmem.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/vmalloc.h>
#include <tavro/wait.h>

#include <cstring>

#include "host_memory.h"

namespace {
// Frame n begins at ram + n * 4096, so the array must itself start on a page boundary for frame
// addresses to be page aligned.
alignas(4096) unsigned char ram[host_ram_bytes];

void count_cache_flush()
{
	host::cache_flushes++;
}
void clear_page_memset(void *p)
{
	std::memset(p, 0, PAGE_SIZE);
}
} // namespace

unsigned char *host_ram = ram;

namespace host {
int reclaim_calls;
int kswapd_wakeups;
int cache_flushes;
int tlb_flushes;
std::function<int(zone *, u32, unsigned)> on_reclaim;
} // namespace host

// --- reclaim, caches, TLB -----------------------------------------------------------------------

DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
list_node active_list;
list_node inactive_list;
int nr_active_pages;
int nr_inactive_pages;

void __wake_up(wait_queue *q, unsigned mode, int nr_exclusive)
{
	// Counts just the wake-up of one exclusive waiter in mode 1 on kswapd_wait; a wake-up of
	// another queue, or with other arguments, leaves the counter alone.
	if (q == &kswapd_wait && mode == 1 && nr_exclusive == 1)
		host::kswapd_wakeups++;
}

int try_to_free_pages(zone *classzone, u32 gfp_mask, unsigned order)
{
	host::reclaim_calls++;
	// With no handler installed the answer is 0, so the allocator sees a reclaim that freed
	// nothing.
	return host::on_reclaim ? host::on_reclaim(classzone, gfp_mask, order) : 0;
}

void lru_cache_del(page *p)
{
	p->lru.unlink();
	page_clear(p, pg_lru);
}

void show_swap_cache_info() {}

void (*_clear_page)(void *page) = clear_page_memset;
void (*_flush_cache_all)() = count_cache_flush;

void local_flush_tlb_all()
{
	host::tlb_flushes++;
}

// --- reset --------------------------------------------------------------------------------------

static_assert(host::pf_memalloc == PF_MEMALLOC && host::pf_memdie == PF_MEMDIE &&
	      host::pf_free_pages == PF_FREE_PAGES && host::sched_yield == SCHED_YIELD);

// Returned by reference so that tests can set and clear flags on the running task; the accessors
// below hand out values for checking.
u32 &host::task_flags()
{
	return current->flags;
}
u32 host::task_policy()
{
	return current->policy;
}
long host::task_state()
{
	return current->state;
}
u32 host::task_allocation_order()
{
	return current->allocation_order;
}
u32 host::task_nr_local_pages()
{
	return current->nr_local_pages;
}
bool host::task_local_pages_empty()
{
	return current->local_pages.empty();
}

void host::reset_memory()
{
	reset();
	std::memset(ram, 0, sizeof(ram));
	reclaim_calls = kswapd_wakeups = cache_flushes = tlb_flushes = 0;
	on_reclaim = nullptr;
	// Follows reset(), which renews the task record; the list has to be an empty ring before
	// anything links to it or asks whether it is empty.
	host_task.local_pages.init();
	// kswapd sleeps, as on a running system.
	static wait_queue_entry kswapd = wait_queue_entry::of(nullptr);
	// The entry is static because the queue points at it after this function returns. Emptying the
	// queue first drops the link made by the previous reset, so the entry is never on the list
	// twice.
	kswapd_wait.init();
	kswapd.link.link_before(&kswapd_wait.head);

	// Page allocator and boot-time allocator.
	std::memset(static_cast<void *>(&contig_page_data), 0, sizeof(contig_page_data));
	// The memset above also wiped this pointer, so the node must be tied to its boot-time data
	// again before init_bootmem can be used.
	contig_page_data.bdata = &contig_bootmem_data;
	contig_bootmem_data = {};
	pgdat_list = nullptr;
	mem_map = nullptr;
	max_mapnr = num_physpages = totalram_pages = high_memory = 0;
	min_low_pfn = max_low_pfn = 0;
	// setup_mem_frac overwrites the ratios, so they are put back for each test. The watermark
	// tests count on them: 4095 pages / 128 gives a minimum of 31, and 1000 / 128 = 7 is raised to
	// 20.
	for (unsigned i = 0; i < max_nr_zones; i++) {
		zone_balance_ratio[i] = 128;
		zone_balance_min[i] = 20;
		zone_balance_max[i] = 255;
	}

	// Slab allocator: kmem_cache_init sets up the rest.
	for (cache_size_row &row : cache_sizes)
		row.cs_cachep = row.cs_dmacachep = nullptr;
	slab_break_gfp_order = 1;
	offslab_limit = 0;

	// Page tables and kernel virtual areas, as pagetable_init leaves them.
	vmlist = nullptr;
	cpu_data = {};
	std::memset(invalid_pte_table, 0, sizeof(invalid_pte_table));
	for (pgd_t &e : swapper_pg_dir)
		pgd_clear(&e);
}
