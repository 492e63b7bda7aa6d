// The swap cache: pages whose data also lies (or is about to lie) in a swap slot, kept in the
// page cache under swapper_space with the swap entry as index, so that a slot read by several
// processes is read once and a page written out is found again until it is freed. Also the
// questions of demand paging and of freeing pages: whether a page is shared with the swap
// cache or other mappings, and the release of a page together with its cache copy.
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/swap.h>

#include "internal.h"

namespace {

int swap_writepage(page *p)
{
	// Nobody needs the data any more: no write.
	if (remove_exclusive_swap_page(p)) {
		unlock_page(p);
		return 0;
	}
	rw_swap_page(WRITE, p);
	return 0;
}

const aops swap_aops = {
	.writepage = swap_writepage,
	.sync_page = block_sync_page,
};

struct {
	unsigned long add_total, del_total, find_success, find_total, noent_race, exist_race;
} swap_cache_info;

inline bool page_swap_cache(const page *p)
{
	return p->mapping == &swapper_space;
}

} // namespace

page_mapping swapper_space = {
	{&swapper_space.clean_pages, &swapper_space.clean_pages},
	{&swapper_space.dirty_pages, &swapper_space.dirty_pages},
	{&swapper_space.locked_pages, &swapper_space.locked_pages},
	0,
	&swap_aops,
	nullptr,
	nullptr,
	nullptr,
	0,
};

unsigned long swap_cache_pages()
{
	return swapper_space.nrpages;
}

void show_swap_cache_info()
{
	printk("Swap cache: add %lu, delete %lu, find %lu/%lu, race %lu+%lu\n",
	       swap_cache_info.add_total, swap_cache_info.del_total, swap_cache_info.find_success,
	       swap_cache_info.find_total, swap_cache_info.noent_race, swap_cache_info.exist_race);
}

int add_to_swap_cache(page *p, swp_entry entry)
{
	BUG_ON(p->mapping);
	if (!swap_duplicate(entry)) {
		swap_cache_info.noent_race++;
		return -ENOENT;
	}
	if (add_to_page_cache_unique(p, &swapper_space, entry.val,
				     page_hash(&swapper_space, entry.val))) {
		swap_free(entry);
		swap_cache_info.exist_race++;
		return -EEXIST;
	}
	BUG_ON(!page_test(p, pg_locked));
	BUG_ON(!page_swap_cache(p));
	swap_cache_info.add_total++;
	return 0;
}

void __delete_from_swap_cache(page *p)
{
	BUG_ON(!page_test(p, pg_locked));
	BUG_ON(!page_swap_cache(p));
	page_clear(p, pg_dirty);
	remove_inode_page(p);
	swap_cache_info.del_total++;
}

void delete_from_swap_cache(page *p)
{
	BUG_ON(!page_test(p, pg_locked));
	if (p->buffers)
		discard_bh_page(p, 0, 0);
	const swp_entry entry = {p->index};
	__delete_from_swap_cache(p);
	swap_free(entry);
	put_page(p);
}

// One mapping only: the page can take the write in place. A swap-cache page also needs its
// slot used by this mapping alone.
int can_share_swap_page(page *p)
{
	BUG_ON(!page_test(p, pg_locked));
	switch (p->count) {
	case 1:
		return !page_test(p, pg_reserved);
	case 3:
		if (!p->buffers)
			return 0;
		[[fallthrough]];
	case 2:
		return page_swap_cache(p) ? exclusive_swap_page(p) : 0;
	default:
		return 0;
	}
}

page *lookup_swap_cache(swp_entry entry)
{
	page *found = find_get_page(&swapper_space, entry.val);
	swap_cache_info.find_total++;
	if (found)
		swap_cache_info.find_success++;
	return found;
}

page *read_swap_cache_async(swp_entry entry)
{
	page *new_page = nullptr;
	for (;;) {
		if (page *found = find_get_page(&swapper_space, entry.val)) {
			if (new_page)
				put_page(new_page);
			return found;
		}
		if (!new_page) {
			new_page = _alloc_pages(gfp_highuser, 0);
			if (!new_page)
				return nullptr;
			continue; // the allocation may have slept: look again
		}
		const int err = add_to_swap_cache(new_page, entry);
		if (!err) {
			rw_swap_page(READ, new_page);
			return new_page;
		}
		if (err != -EEXIST) {
			put_page(new_page);
			return nullptr;
		}
	}
}

void free_page_and_swap_cache(page *p)
{
	if (page_swap_cache(p) && try_lock_page(p)) {
		remove_exclusive_swap_page(p);
		unlock_page(p);
	}
	put_page(p);
}
