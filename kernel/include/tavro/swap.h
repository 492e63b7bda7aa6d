// The swap side that demand paging, the region code and reclaim ask: swap areas and their
// slots, references to slots held in page-table entries, the swap cache (pages whose data also
// lies in a swap slot) and swap I/O; and the reclaim threads.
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

// A free slot of the highest-priority writable area with one use, or entry 0 when none.
swp_entry get_swap_page();
// The page (locked, without a mapping) enters the swap cache at entry, taking one use of the
// slot: 0, -ENOENT when the slot is not in use, -EEXIST when another page holds it.
int add_to_swap_cache(page *p, swp_entry entry);
// Takes a locked swap-cache page out of the cache (the caller drops the slot and the cache's
// reference).
void __delete_from_swap_cache(page *p);
// The same, also dropping the page's buffers, the slot use and the cache's reference.
void delete_from_swap_cache(page *p);
// Reads (0) or writes (1) a locked swap-cache page to its slot; the page is unlocked when the
// I/O ends.
void rw_swap_page(int rw, page *p);
// Swapoff of a slot that tmpfs files may name: the file holding the entry takes the page.
void shmem_unuse(swp_entry entry, page *p);

// The text of /proc/swaps into buf (a page): its length, or -ENOMEM.
int get_swaparea_info(char *buf);
// The swap figures of sysinfo, in pages.
struct sysinfo;
void si_swapinfo(sysinfo *info);
// Swap read-ahead and read-around read 2^page_cluster pages.
extern int page_cluster;
void swap_setup();
// Starts kswapd (an initcall).
int kswapd_init();
// The kswapd parameters shown by sysctl (nothing reads them).
extern int pager_daemon[3];

extern "C" {
long sys_swapon(const char *specialfile, int swap_flags);
long sys_swapoff(const char *specialfile);
}
