// Page reclaim: aging the active list onto the inactive one, freeing clean inactive pages and
// writing dirty ones, taking pages away from address spaces (swap_out) when too many inactive
// pages are still mapped, the reclaim driver behind synchronous allocations, and kswapd, which
// keeps the zones above their watermarks in the background.
#include <tavro/buffer.h>
#include <tavro/completion.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/swap.h>
#include <tavro/time.h>
#include <tavro/tqueue.h>

#include "internal.h"
#include "reclaim_rules.h"

DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
mm_struct *swap_mm = &init_mm;
int mmlist_nr;
int page_cluster;
int pager_daemon[3] = {512, 32, 8};

namespace {

// A finished pass over an address space.
constexpr unsigned long swap_out_done = task_size;
constexpr u32 kswapd_clone_flags = 0x10e00;

using lru_list = list<page, &page::lru>;
using mm_list = list<mm_struct, &mm_struct::mmlist>;

// Does zone z belong to classzone's node and lie at or below it?
bool memclass(const zone *z, const zone *classzone)
{
	return z->zone_pgdat == classzone->zone_pgdat && z <= classzone;
}

// Held only by the page cache (and its buffers).
bool is_page_cache_freeable(const page *p)
{
	return p->count - (p->buffers ? 1 : 0) == 1;
}

void yield_if_asked()
{
	if (current->need_resched) {
		current->state = TASK_RUNNING;
		schedule();
	}
}

// --- swap_out: taking pages away from address spaces ---------------------------------------------

// One present entry: 1 when its page became freeable.
int try_to_swap_out(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, page *p,
		    zone *classzone)
{
	pte_t pte = *ptep;
	// A page used since the last pass gets one more.
	if ((vma->vm_flags & vm_locked) || (pte & pte_accessed_bit)) {
		*ptep = pte_mkold(pte);
		mark_page_accessed(p);
		return 0;
	}
	if (page_test(p, pg_active) || !memclass(p->zone, classzone))
		return 0;
	if (!try_lock_page(p))
		return 0;

	_flush_cache_page(vma, address);
	*ptep = 0;
	local_flush_tlb_page(vma, address);
	if (pte & pte_modified_bit)
		set_page_dirty(p);

	if (p->mapping == &swapper_space) {
		const swp_entry entry = {p->index};
		swap_duplicate(entry);
		*ptep = swp_entry_to_pte(entry);
	} else if (p->mapping || !page_test(p, pg_dirty)) {
		// File data is found again in the file; a clean anonymous page is a zero page.
	} else {
		// A dirty anonymous page gets a slot and enters the swap cache.
		if (p->buffers) {
			*ptep = pte;
			unlock_page(p);
			return 0;
		}
		for (;;) {
			const swp_entry entry = get_swap_page();
			if (!entry.val) {
				*ptep = pte;
				unlock_page(p);
				return 0;
			}
			if (add_to_swap_cache(p, entry) == 0) {
				page_set(p, pg_uptodate);
				set_page_dirty(p);
				*ptep = swp_entry_to_pte(entry);
				break;
			}
			swap_free(entry);
		}
	}
	mm->rss--;
	unlock_page(p);
	const int freeable = p->count - (p->buffers ? 1 : 0) <= 2;
	__free_pages(p, 0);
	return freeable;
}

// The regions of mm from its resume address on; t is the target still to reach.
void swap_out_mm(mm_struct *mm, int *t, int *counter, zone *classzone)
{
	if (mm->swap_address == swap_out_done || mm != swap_mm) {
		++*counter;
		return;
	}
	unsigned long address = mm->swap_address;
	vm_area_struct *vma = find_vma(mm, address);
	for (; vma; vma = vma->vm_next) {
		if (vma->vm_flags & 0x80000) // reserved
			continue;
		if (address < vma->vm_start)
			address = vma->vm_start;
		pgd_t *dir = pgd_offset(mm, address);
		const unsigned long end = vma->vm_end;
		while (address < end) {
			unsigned long next = (address + pgdir_size) & pgdir_mask;
			if (!next || next > end)
				next = end;
			if (pgd_bad(*dir)) {
				pgd_ERROR(*dir);
				pgd_clear(dir);
			} else if (!pgd_none(*dir)) {
				for (unsigned long a = address; a < next; a += PAGE_SIZE) {
					pte_t *ptep = pte_offset(dir, a);
					const pte_t e = *ptep;
					if (!pte_present(e))
						continue;
					page *p = pte_page(e);
					if (!valid_page(p) || page_test(p, pg_reserved))
						continue;
					*t -= try_to_swap_out(mm, vma, a, ptep, p, classzone);
					if (*t <= 0) {
						mm->swap_address = a + PAGE_SIZE;
						return;
					}
				}
			}
			address = next;
			mm->swap_address = address;
			dir++;
		}
	}
	mm->swap_address = swap_out_done;
}

int swap_out(int, u32, zone *classzone)
{
	int counter = mmlist_nr;
	int t = reclaim_cluster;
	for (;;) {
		yield_if_asked();
		mm_struct *mm;
		{
			irq_guard g;
			mm = swap_mm;
			while (mm->swap_address == swap_out_done || mm == &init_mm) {
				mm->swap_address = 0;
				mm_struct *next = mm_list::item_of(mm->mmlist.next);
				if (next == mm)
					return 0; // init_mm is the only address space
				mm = next;
				swap_mm = mm;
			}
			mm->mm_users++;
		}
		swap_out_mm(mm, &t, &counter, classzone);
		mmput(mm);
		if (t <= 0)
			return 1;
		if (--counter < 0)
			return 0;
	}
}

// --- the inactive list ------------------------------------------------------------------------

int shrink_cache(int nr_pages, zone *classzone, u32 gfp_mask, int priority)
{
	shrink_scan scan(nr_pages, nr_inactive_pages, priority);
	while (scan.next()) {
		page *p;
		{
			irq_guard g;
			if (inactive_list.empty())
				break;
			p = lru_list::item_of(inactive_list.prev);
			BUG_ON(!page_test(p, pg_lru) || page_test(p, pg_active));
			p->lru.unlink();
			p->lru.link_after(&inactive_list);
		}
		if (current->need_resched) {
			yield_if_asked();
			continue;
		}
		if (!p->count || !memclass(p->zone, classzone))
			continue;

		// Mapped by a process (or otherwise held): not ours to free.
		if (!p->buffers && (p->count != 1 || !p->mapping))
			goto page_mapped;

		if (!try_lock_page(p)) {
			// Being laundered: a reclaimer that may wait for filesystems waits for it.
			if (page_test(p, pg_launder) && (gfp_mask & gfp_may_fs)) {
				get_page(p);
				wait_on_page(p);
				put_page(p);
			}
			continue;
		}

		if (page_test(p, pg_dirty) && is_page_cache_freeable(p) && p->mapping &&
		    (gfp_mask & gfp_may_fs)) {
			int (*writepage)(page *) =
				p->mapping->a_ops ? p->mapping->a_ops->writepage : nullptr;
			if (writepage) {
				page_clear(p, pg_dirty);
				page_set(p, pg_launder);
				get_page(p);
				writepage(p);
				put_page(p);
				continue;
			}
		}

		if (p->buffers) {
			get_page(p);
			if (!try_to_release_page(p, gfp_mask)) {
				unlock_page(p);
				put_page(p);
				continue;
			}
			if (!p->mapping) {
				unlock_page(p);
				lru_cache_del(p);
				put_page(p); // frees it
				if (--nr_pages <= 0)
					return 0;
				continue;
			}
			put_page(p);
		}

		if (p->mapping && is_page_cache_freeable(p)) {
			if (page_test(p, pg_dirty)) {
				unlock_page(p);
				continue;
			}
			if (p->mapping == &swapper_space) {
				// A write to swap that failed left the only good copy here: it
				// stays, dirty again, for a later write.
				if (page_test(p, pg_error)) {
					page_clear(p, pg_error);
					set_page_dirty(p);
					unlock_page(p);
					continue;
				}
				const swp_entry entry = {p->index};
				__delete_from_swap_cache(p);
				swap_free(entry);
			} else {
				__remove_inode_page(p);
			}
			lru_cache_del(p);
			unlock_page(p);
			put_page(p); // the cache's reference: frees it
			if (--nr_pages <= 0)
				return 0;
			continue;
		}
		unlock_page(p);

	page_mapped:
		if (scan.mapped()) {
			swap_out(priority, gfp_mask, classzone);
			return nr_pages;
		}
	}
	return nr_pages;
}

// Ages r pages from the tail of the active list: referenced ones get one more round there.
void refill_inactive(int r)
{
	irq_guard g;
	list_node *entry = active_list.prev;
	while (r > 0 && entry != &active_list) {
		page *p = lru_list::item_of(entry);
		entry = entry->prev;
		if (page_test(p, pg_referenced)) {
			page_clear(p, pg_referenced);
			p->lru.unlink();
			p->lru.link_after(&active_list);
			continue;
		}
		p->lru.unlink();
		page_clear(p, pg_active);
		nr_active_pages--;
		p->lru.link_after(&inactive_list);
		nr_inactive_pages++;
		page_set(p, pg_referenced);
		r--;
	}
}

int shrink_caches(zone *classzone, int priority, u32 gfp_mask, int nr_pages)
{
	if (nr_pages - kmem_cache_reap(gfp_mask) <= 0)
		return 0;
	refill_inactive(refill_count(nr_pages, nr_active_pages, nr_inactive_pages));
	nr_pages = shrink_cache(nr_pages, classzone, gfp_mask, priority);
	if (nr_pages <= 0)
		return 0;
	shrink_dcache_memory(priority, gfp_mask);
	shrink_icache_memory(priority, gfp_mask);
	return nr_pages;
}

} // namespace

int try_to_free_pages(zone *classzone, u32 gfp_mask, unsigned)
{
	if (current->flags & PF_NOIO)
		gfp_mask &= ~(gfp_may_io | gfp_may_highio | gfp_may_fs);
	int nr_pages = reclaim_cluster;
	for (int priority = reclaim_top_priority; priority >= 1; priority--) {
		nr_pages = shrink_caches(classzone, priority, gfp_mask, nr_pages);
		if (nr_pages <= 0)
			return 1;
	}
	// Nothing could be freed: the out-of-memory killer decides. When init is the only process
	// it could have chosen, the caller's allocation fails instead of waiting for ever.
	if (out_of_memory() < 0)
		return -ENOMEM;
	return 0;
}

// --- kswapd -------------------------------------------------------------------------------------

namespace {

// One pass over a node: 1 when some zone still needs balancing.
int kswapd_balance_pgdat(pgdat *node)
{
	int need_more = 0;
	for (int i = node->nr_zones - 1; i >= 0; i--) {
		zone *z = node->node_zones + i;
		yield_if_asked();
		if (!z->need_balance)
			continue;
		if (try_to_free_pages(z, gfp_user, 0) <= 0) {
			// Cannot be balanced now: give it up for a second.
			z->need_balance = 0;
			current->state = TASK_INTERRUPTIBLE;
			schedule_timeout(HZ);
			continue;
		}
		bool balanced = false;
		for (zone *lower = z; lower >= node->node_zones; lower--)
			if (lower->size && lower->free_pages > lower->pages_high) {
				balanced = true;
				break;
			}
		if (balanced)
			z->need_balance = 0;
		else
			need_more = 1;
	}
	return need_more;
}

bool kswapd_can_sleep()
{
	pgdat *node = &contig_page_data;
	for (int i = 0; i < node->nr_zones; i++)
		if (node->node_zones[i].need_balance)
			return false;
	return true;
}

int kswapd(void *startup)
{
	task *tsk = current;
	daemonize();
	strcpy(tsk->comm, "kswapd");
	{
		irq_guard g;
		for (u32 &word : tsk->blocked.sig)
			word = ~0u;
		recalc_sigpending(tsk);
	}
	// Its own allocations ignore the watermarks.
	tsk->flags |= PF_MEMALLOC;
	complete(static_cast<completion *>(startup));

	wait_queue_entry wait = wait_queue_entry::of(tsk);
	for (;;) {
		tsk->state = TASK_INTERRUPTIBLE;
		add_wait_queue(&kswapd_wait, &wait);
		if (kswapd_can_sleep())
			schedule();
		tsk->state = TASK_RUNNING;
		remove_wait_queue(&kswapd_wait, &wait);
		while (kswapd_balance_pgdat(&contig_page_data))
			;
		run_task_queue(&tq_disk);
	}
}

} // namespace

void swap_setup()
{
	page_cluster = num_physpages < (16 << (20 - PAGE_SHIFT)) ? 2 : 3;
}

int kswapd_init()
{
	printk("Starting kswapd\n");
	swap_setup();
	completion startup;
	init_completion(&startup);
	if (kernel_thread(kswapd, &startup, kswapd_clone_flags) >= 0)
		wait_for_completion(&startup);
	return 0;
}
