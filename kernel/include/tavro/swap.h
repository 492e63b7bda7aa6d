// The swap side that demand paging and the region code ask: references to swap slots held in
// page-table entries, and the swap cache (pages whose data also lies in a swap slot). Until
// swap areas can be switched on there is never one, and these calls answer so.
#pragma once

#include <tavro/init.h>
#include <tavro/pgtable.h>
#include <tavro/types.h>

struct page;
struct page_mapping;

// Free and total slots of all areas that are on.
extern long nr_swap_pages;
extern long total_swap_pages;
// The page-cache index of the swap cache: a page is in it when its mapping is this.
extern page_mapping swapper_space;

// Pages in the swap cache.
unsigned long swap_cache_pages();
// The page-cache lookup of the swap cache: the page of index in mapping with one more
// reference, or null.
page *find_get_page(page_mapping *mapping, unsigned long index);

// One more reference on a slot (fork copies an entry); 1 done, 0 refused (bad entry).
int swap_duplicate(swp_entry entry);
// One reference less on a slot.
void swap_free(swp_entry entry);
// An entry is cleared: its slot reference goes, and the cached page with it when that was the
// last user.
void free_swap_and_cache(swp_entry entry);
// The cached page of an entry with one more reference, or null.
page *lookup_swap_cache(swp_entry entry);
// The cached page of an entry, or a new one whose read has started (returned locked); null
// when there is no page or the slot is no longer used.
page *read_swap_cache_async(swp_entry entry);
// Reads the cluster of slots around entry into the swap cache.
void swapin_readahead(swp_entry entry);
// The slots of the read-ahead cluster around entry: their number, the first in *offset.
int valid_swaphandles(swp_entry entry, unsigned long *offset);
// Whether a locked page is used by this mapping only (so a write may reuse it).
int can_share_swap_page(page *p);
int exclusive_swap_page(page *p);
// Drops a locked swap-cache page from the cache when nobody else uses it; 1 when it did.
int remove_exclusive_swap_page(page *p);
// Drops the caller's reference, first taking the page out of the swap cache when possible.
void free_page_and_swap_cache(page *p);
// Whether an active swap area lies on the device (the block ioctls refuse to change it then).
int is_swap_partition(kdev dev);
