// The page cache: the hash of (mapping, index) to cached pages, insertion, lookup and removal,
// the page lock, dirtying, truncation and writing a mapping's dirty pages back.
//
// Uniprocessor: the chains and the mapping lists change without a lock of their own, because no
// interrupt handler touches them and nothing sleeps between a search and the insertion that
// depends on it; every step that may sleep is followed by a fresh search or an identity check.
// Page flags and counts change with interrupts masked (I/O completions unlock pages).
#include <asm/bug.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>

#include "internal.h"
#include "page_hash_rules.h"

page **page_hash_table;
unsigned page_hash_bits;
unsigned long page_cache_size;

page **page_hash(page_mapping *m, unsigned long index)
{
	return page_hash_table + page_hash_chain(reinterpret_cast<u32>(m), index, page_hash_bits);
}

void page_cache_init(unsigned long mempages)
{
	unsigned order = page_hash_order(mempages);
	unsigned long table;
	for (;;) {
		page_hash_bits = page_hash_bits_of(order);
		table = __get_free_pages(gfp_atomic, order);
		if (table || !order)
			break;
		order--;
	}
	printk("Page-cache hash table entries: %d (order: %ld, %ld bytes)\n", 1 << page_hash_bits,
	       (long)order, 4096l << order);
	if (!table)
		panic("Failed to allocate page hash table\n");
	page_hash_table = reinterpret_cast<page **>(table);
	memset(page_hash_table, 0, 4096ul << order);
}

// --- the page lock -----------------------------------------------------------------------------

bool try_lock_page(page *p)
{
	return !test_and_set_bit(pg_locked, &p->flags);
}

void unlock_page(page *p)
{
	irq_guard g;
	p->flags &= ~(1u << pg_launder);
	if (!(p->flags & 1u << pg_locked))
		BUG();
	p->flags &= ~(1u << pg_locked);
	if (waitqueue_active(&p->wait))
		__wake_up(&p->wait, 3, 1);
}

namespace {

// Pushes the I/O a locked page waits for, when its mapping can.
void sync_page(page *p)
{
	page_mapping *m = p->mapping;
	if (m && m->a_ops && m->a_ops->sync_page)
		m->a_ops->sync_page(p);
}

// Sleeps on the page's queue until its lock bit is clear; with take, also takes the lock as an
// exclusive waiter.
void wait_for_page(page *p, bool take)
{
	wait_queue_entry w = wait_queue_entry::of(current);
	if (take)
		add_wait_queue_exclusive(&p->wait, &w);
	else
		add_wait_queue(&p->wait, &w);
	for (;;) {
		current->state = TASK_UNINTERRUPTIBLE;
		if (page_test(p, pg_locked)) {
			sync_page(p);
			schedule();
		}
		if (take ? try_lock_page(p) : !page_test(p, pg_locked))
			break;
	}
	current->state = TASK_RUNNING;
	remove_wait_queue(&p->wait, &w);
}

} // namespace

void __lock_page(page *p)
{
	wait_for_page(p, true);
}

void lock_page(page *p)
{
	if (!try_lock_page(p))
		__lock_page(p);
}

void ___wait_on_page(page *p)
{
	wait_for_page(p, false);
}

void wait_on_page(page *p)
{
	if (page_test(p, pg_locked))
		___wait_on_page(p);
}

// --- insertion and removal ---------------------------------------------------------------------

void add_page_to_hash_queue(page *p, page **hash)
{
	if (p->buffers)
		BUG();
	page *next = *hash;
	*hash = p;
	p->next_hash = next;
	p->pprev_hash = hash;
	if (next)
		next->pprev_hash = &p->next_hash;
	page_cache_size++;
}

namespace {

void add_page_to_inode_queue(page_mapping *m, page *p)
{
	p->list.link_after(&m->clean_pages);
	m->nrpages++;
	p->mapping = m;
}

void remove_page_from_inode_queue(page *p)
{
	p->list.unlink();
	p->mapping->nrpages--;
	p->mapping = nullptr;
}

void remove_page_from_hash_queue(page *p)
{
	page *next = p->next_hash;
	page **pprev = p->pprev_hash;
	if (next)
		next->pprev_hash = pprev;
	*pprev = next;
	p->pprev_hash = nullptr;
	page_cache_size--;
}

// Flags a page loses when it enters the cache: up to date, error, dirty, referenced and the two
// architecture flags 12 and 13.
constexpr u32 insert_clears = 1u << pg_uptodate | 1u << pg_error | 1u << pg_dirty |
			      1u << pg_referenced | 1u << 12 | 1u << 13;

void __add_to_page_cache(page *p, page_mapping *m, unsigned long index, page **hash)
{
	{
		irq_guard g;
		p->flags = (p->flags & ~insert_clears) | 1u << pg_locked;
		p->count++; // the cache's reference
	}
	p->index = index;
	add_page_to_inode_queue(m, p);
	add_page_to_hash_queue(p, hash);
	lru_cache_add(p);
}

// The page of (mapping, index) on its chain, no reference taken.
page *find_page_nolock(page_mapping *m, unsigned long index, page *p)
{
	for (; p; p = p->next_hash)
		if (p->mapping == m && p->index == index)
			return p;
	return nullptr;
}

} // namespace

void add_to_page_cache(page *p, page_mapping *m, unsigned long index)
{
	__add_to_page_cache(p, m, index, page_hash(m, index));
}

void add_to_page_cache_locked(page *p, page_mapping *m, unsigned long index)
{
	if (!page_test(p, pg_locked))
		BUG();
	get_page(p);
	p->index = index;
	add_page_to_inode_queue(m, p);
	add_page_to_hash_queue(p, page_hash(m, index));
	lru_cache_add(p);
}

int add_to_page_cache_unique(page *p, page_mapping *m, unsigned long index, page **hash)
{
	if (find_page_nolock(m, index, *hash))
		return 1;
	__add_to_page_cache(p, m, index, hash);
	return 0;
}

void __remove_inode_page(page *p)
{
	if (page_test(p, pg_dirty))
		BUG();
	remove_page_from_inode_queue(p);
	remove_page_from_hash_queue(p);
}

void remove_inode_page(page *p)
{
	if (!page_test(p, pg_locked))
		BUG();
	__remove_inode_page(p);
}

// --- lookup ------------------------------------------------------------------------------------

page *__find_get_page(page_mapping *m, unsigned long index, page **hash)
{
	page *p = find_page_nolock(m, index, *hash);
	if (p)
		get_page(p);
	return p;
}

page *find_get_page(page_mapping *m, unsigned long index)
{
	return __find_get_page(m, index, page_hash(m, index));
}

page *find_trylock_page(page_mapping *m, unsigned long index)
{
	page *p = find_page_nolock(m, index, *page_hash(m, index));
	if (p && !try_lock_page(p))
		return nullptr;
	return p;
}

page *__find_lock_page(page_mapping *m, unsigned long index, page **hash)
{
	for (;;) {
		page *p = find_page_nolock(m, index, *hash);
		if (!p)
			return nullptr;
		get_page(p);
		if (try_lock_page(p))
			return p;
		lock_page(p);
		// It may have been truncated or reused while we slept.
		if (p->mapping == m && p->index == index)
			return p;
		unlock_page(p);
		put_page(p);
	}
}

page *find_lock_page(page_mapping *m, unsigned long index)
{
	return __find_lock_page(m, index, page_hash(m, index));
}

page *find_or_create_page(page_mapping *m, unsigned long index, u32 gfp_mask)
{
	page **hash = page_hash(m, index);
	page *p = __find_lock_page(m, index, hash);
	if (p)
		return p;
	page *fresh = _alloc_pages(gfp_mask, 0);
	if (!fresh)
		return nullptr;
	// The allocation may have slept and somebody else may have added the page meanwhile.
	p = __find_lock_page(m, index, hash);
	if (p) {
		put_page(fresh);
		return p;
	}
	__add_to_page_cache(fresh, m, index, hash);
	return fresh;
}

page *grab_cache_page(page_mapping *m, unsigned long index)
{
	return find_or_create_page(m, index, m->gfp_mask);
}

page *grab_cache_page_nowait(page_mapping *m, unsigned long index)
{
	page **hash = page_hash(m, index);
	page *p = __find_get_page(m, index, hash);
	if (p) {
		if (try_lock_page(p)) {
			if (p->mapping == m && p->index == index)
				return p;
			unlock_page(p);
		}
		put_page(p);
		return nullptr;
	}
	p = _alloc_pages(m->gfp_mask, 0);
	if (!p)
		return nullptr;
	if (add_to_page_cache_unique(p, m, index, hash)) {
		put_page(p);
		return nullptr;
	}
	return p;
}

int page_cache_read(file *f, unsigned long index)
{
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	page **hash = page_hash(m, index);
	if (find_page_nolock(m, index, *hash))
		return 0;
	page *p = _alloc_pages(m->gfp_mask, 0);
	if (!p)
		return -ENOMEM;
	int err = 0;
	if (!add_to_page_cache_unique(p, m, index, hash))
		err = m->a_ops->readpage(f, p);
	put_page(p);
	return err;
}

page *read_cache_page(page_mapping *m, unsigned long index, int (*filler)(void *, page *),
		      void *data)
{
	page **hash = page_hash(m, index);
	for (;;) {
		page *p = __find_get_page(m, index, hash);
		if (!p) {
			page *fresh = _alloc_pages(m->gfp_mask, 0);
			if (!fresh)
				return err_ptr<page>(-ENOMEM);
			if (add_to_page_cache_unique(fresh, m, index, hash)) {
				put_page(fresh); // lost the race: search again
				continue;
			}
			p = fresh;
			int err = filler(data, p);
			if (err < 0) {
				put_page(p);
				return err_ptr<page>(err);
			}
		}
		mark_page_accessed(p);
		if (page_test(p, pg_uptodate))
			return p;
		lock_page(p);
		if (!p->mapping) {
			unlock_page(p);
			put_page(p);
			continue;
		}
		if (page_test(p, pg_uptodate)) {
			unlock_page(p);
			return p;
		}
		int err = filler(data, p);
		if (err < 0) {
			put_page(p);
			return err_ptr<page>(err);
		}
		return p;
	}
}

// --- state -------------------------------------------------------------------------------------

void set_page_dirty(page *p)
{
	if (test_and_set_bit(pg_dirty, &p->flags))
		return;
	page_mapping *m = p->mapping;
	if (!m)
		return;
	p->list.unlink();
	p->list.link_after(&m->dirty_pages);
	if (m->host)
		__mark_inode_dirty(m->host, I_DIRTY_PAGES);
}

int fail_writepage(page *p)
{
	if (page_test(p, pg_launder)) {
		// Reclaim wanted it gone: keep it a while longer instead.
		activate_page(p);
		page_set(p, pg_referenced);
	}
	page_set(p, pg_dirty);
	unlock_page(p);
	return 0;
}

// --- truncation --------------------------------------------------------------------------------

int do_flushpage(page *p, unsigned long offset)
{
	page_mapping *m = p->mapping;
	if (m && m->a_ops && m->a_ops->flushpage)
		return m->a_ops->flushpage(p, offset);
	return discard_bh_page(p, offset, 1);
}

void truncate_complete_page(page *p)
{
	// A page whose buffers stay (still busy) stays on the LRU list for reclaim to finish.
	if (!p->buffers || do_flushpage(p, 0))
		lru_cache_del(p);
	{
		irq_guard g;
		p->flags &= ~(1u << pg_dirty | 1u << pg_uptodate);
	}
	remove_inode_page(p);
	put_page(p); // the cache's reference
}

namespace {

// Clears the part of the page beyond the new end of file and drops its buffers there.
void truncate_partial_page(page *p, unsigned partial)
{
	memset(reinterpret_cast<void *>(page_address(p) + partial), 0, 4096 - partial);
	flush_page_to_ram(p);
	if (p->buffers)
		do_flushpage(p, partial);
}

// One walk of a list from its tail; true when a page was handled (the walk must restart). The
// list head is moved next to the page before anything sleeps, so the restarted walk begins
// after it (lock taken) or at it (lock busy: it is waited for and tried again).
bool truncate_list_pages(list_node *head, unsigned long start, unsigned *partial)
{
	for (list_node *n = head->prev; n != head; n = n->prev) {
		page *p = page_list::item_of(n);
		unsigned long index = p->index;
		bool the_partial = *partial && index + 1 == start;
		if (index < start && !the_partial)
			continue;
		get_page(p);
		bool locked = try_lock_page(p);
		head->unlink();
		if (locked)
			head->link_before(n);
		else
			head->link_after(n);
		if (locked) {
			if (the_partial) {
				truncate_partial_page(p, *partial);
				*partial = 0;
			} else {
				truncate_complete_page(p);
			}
			unlock_page(p);
		} else {
			wait_on_page(p);
		}
		put_page(p);
		if (current->need_resched)
			schedule();
		return true;
	}
	return false;
}

} // namespace

void truncate_inode_pages(page_mapping *m, s64 size)
{
	unsigned long start = (unsigned long)((size + 4095) >> 12);
	unsigned partial = (unsigned)(size & 4095);
	bool again;
	do {
		again = false;
		while (truncate_list_pages(&m->clean_pages, start, &partial))
			again = true;
		while (truncate_list_pages(&m->dirty_pages, start, &partial))
			again = true;
		while (truncate_list_pages(&m->locked_pages, start, &partial))
			again = true;
	} while (again);
}

void invalidate_inode_pages(inode *i)
{
	list_node *head = &i->i_mapping->clean_pages;
	list_node *n = head->next;
	while (n != head) {
		page *p = page_list::item_of(n);
		n = n->next;
		if (page_test(p, pg_dirty) || !try_lock_page(p))
			continue;
		// Pages whose buffers are in use, or that somebody else holds, stay.
		if ((p->buffers && !try_to_free_buffers(p, 0)) || p->count != 1) {
			unlock_page(p);
			continue;
		}
		lru_cache_del(p);
		remove_inode_page(p);
		unlock_page(p);
		put_page(p);
	}
}

// --- write-back --------------------------------------------------------------------------------

int filemap_fdatasync(page_mapping *m)
{
	int ret = 0;
	while (!m->dirty_pages.empty()) {
		page *p = page_list::item_of(m->dirty_pages.next);
		p->list.unlink();
		p->list.link_after(&m->locked_pages);
		if (!page_test(p, pg_dirty))
			continue;
		get_page(p);
		lock_page(p);
		if (test_and_clear_bit(pg_dirty, &p->flags)) {
			int (*writepage)(page *) = m->a_ops ? m->a_ops->writepage : nullptr;
			int err = (writepage ? writepage : fail_writepage)(p);
			if (!ret)
				ret = err;
		} else {
			unlock_page(p);
		}
		put_page(p);
	}
	return ret;
}

namespace {
// One pass of generic_buffer_fdatasync over a list.
int buffer_pass(list_node *head, unsigned long start, unsigned long end, bool wait)
{
	int ret = 0;
	list_node *n = head->next;
	while (n != head) {
		page *p = page_list::item_of(n);
		if (!p->buffers || p->index < start || p->index >= end) {
			n = n->next;
			continue;
		}
		get_page(p);
		lock_page(p);
		if (p->buffers)
			ret |= wait ? waitfor_one_page(p) : writeout_one_page(p);
		unlock_page(p);
		n = p->list.next; // where the page is now: the lock may have slept
		put_page(p);
	}
	return ret;
}
} // namespace

int generic_buffer_fdatasync(inode *i, unsigned long start, unsigned long end)
{
	page_mapping *m = i->i_mapping;
	int ret = 0;
	for (int wait = 0; wait < 2; wait++) {
		ret |= buffer_pass(&m->dirty_pages, start, end, wait);
		ret |= buffer_pass(&m->clean_pages, start, end, wait);
		ret |= buffer_pass(&m->locked_pages, start, end, wait);
	}
	return ret;
}

int read_cluster_nonblocking(file *f, unsigned long offset, unsigned long filesize)
{
	unsigned long pages = 1ul << page_cluster;
	offset &= ~(pages - 1);
	for (; pages && offset < filesize; pages--, offset++) {
		int err = page_cache_read(f, offset);
		if (err < 0)
			return err;
	}
	return 0;
}

int filemap_fdatawait(page_mapping *m)
{
	int ret = 0;
	while (!m->locked_pages.empty()) {
		page *p = page_list::item_of(m->locked_pages.next);
		p->list.unlink();
		p->list.link_after(&m->clean_pages);
		if (!page_test(p, pg_locked))
			continue;
		get_page(p);
		___wait_on_page(p);
		if (page_test(p, pg_error))
			ret = -EIO;
		put_page(p);
	}
	return ret;
}

// --- the inode's own mapping ---------------------------------------------------------------------

namespace {
// A fresh inode's mapping can do nothing until its filesystem fills in operations.
const aops empty_aops = {};
} // namespace

void init_inode_mapping(inode *i)
{
	i->i_data.a_ops = &empty_aops;
	i->i_data.host = i;
	i->i_data.gfp_mask = gfp_highuser;
	i->i_mapping = &i->i_data;
}

unsigned long inode_mapping_pages(inode *i)
{
	return i->i_data.nrpages;
}

bool mapping_has_bmap(inode *i)
{
	return i->i_mapping->a_ops && i->i_mapping->a_ops->bmap;
}

int mapping_bmap(inode *i, int block)
{
	return i->i_mapping->a_ops->bmap(i->i_mapping, block);
}

// --- invalidation after direct writes ----------------------------------------------------------

namespace {
// One walk of a list from its tail for invalidate_inode_pages2; true when a page was handled
// (the walk restarts, after the list head was moved next to the page).
bool invalidate_list_pages2(list_node *head)
{
	for (list_node *n = head->prev; n != head; n = n->prev) {
		page *p = page_list::item_of(n);
		if (try_lock_page(p)) {
			// Nobody but the cache (and its buffers) holds it: it can go altogether.
			if (p->count == 1 + (p->buffers ? 1 : 0)) {
				head->unlink();
				head->link_before(n);
				get_page(p);
				truncate_complete_page(p);
				unlock_page(p);
				put_page(p);
				if (current->need_resched)
					schedule();
				return true;
			}
			// Still in use: keep the page, but stale, so that its next user reads again.
			if (p->buffers) {
				head->unlink();
				head->link_before(n);
				get_page(p);
				discard_bh_page(p, 0, 0);
				irq_guard g;
				p->flags &= ~(1u << pg_dirty | 1u << pg_uptodate);
				unlock_page(p);
				put_page(p);
				if (current->need_resched)
					schedule();
				return true;
			}
			{
				irq_guard g;
				p->flags &= ~(1u << pg_dirty | 1u << pg_uptodate);
			}
			unlock_page(p);
			continue;
		}
		head->unlink();
		head->link_after(n);
		get_page(p);
		wait_on_page(p);
		put_page(p);
		if (current->need_resched)
			schedule();
		return true;
	}
	return false;
}
} // namespace

void invalidate_inode_pages2(page_mapping *m)
{
	bool again;
	do {
		again = false;
		while (invalidate_list_pages2(&m->clean_pages))
			again = true;
		while (invalidate_list_pages2(&m->dirty_pages))
			again = true;
		while (invalidate_list_pages2(&m->locked_pages))
			again = true;
	} while (again);
}
