// Stand-ins for the parts of the memory manager that are not in the kernel yet: tmpfs and swap.
// No page is ever in the swap cache, and no swap area is ever on, so every swap entry is a bad
// one (none can exist in a page table).
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/pagemap.h>
#include <tavro/pgtable.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/timex.h>
#include <tavro/swap.h>

// --- tmpfs -----------------------------------------------------------------------------------

int init_shmem_fs()
{
	return 0;
}

// --- swap -------------------------------------------------------------------------------------

// No swap area is ever on, so none lies on any device.
int is_swap_partition(kdev) { return 0; }

long nr_swap_pages;
long total_swap_pages;

// The swap cache's index: no page is ever added to it yet, and it has no operations.
page_mapping swapper_space = {
	{&swapper_space.clean_pages, &swapper_space.clean_pages},
	{&swapper_space.dirty_pages, &swapper_space.dirty_pages},
	{&swapper_space.locked_pages, &swapper_space.locked_pages},
	0, nullptr, nullptr, nullptr, nullptr, 0,
};

int page_cluster;
int vm_min_readahead = 3;
int vm_max_readahead = 31;

void si_swapinfo(sysinfo *info)
{
	info->totalswap = 0;
	info->freeswap = nr_swap_pages;
}

unsigned long swap_cache_pages()
{
	return 0;
}

namespace {
// With no area on, every entry names an area beyond the last one.
void bad_swap_entry(const char *who, swp_entry entry)
{
	printk(KERN_ERR "%s: Bad swap file entry %08lx\n", who, (unsigned long)entry.val);
}
} // namespace

int swap_duplicate(swp_entry entry)
{
	bad_swap_entry("swap_dup", entry);
	return 0;
}

void swap_free(swp_entry entry)
{
	if (entry.val)
		bad_swap_entry("swap_free", entry);
}

void free_swap_and_cache(swp_entry entry)
{
	swap_free(entry);
}

page *read_swap_cache_async(swp_entry)
{
	return nullptr;
}

int valid_swaphandles(swp_entry, unsigned long *offset)
{
	*offset = 0;
	return 0;
}

int exclusive_swap_page(page *)
{
	return 0;
}

int remove_exclusive_swap_page(page *)
{
	return 0;
}
