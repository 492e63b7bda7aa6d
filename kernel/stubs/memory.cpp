// Stand-ins for the parts of the memory manager that are not in the kernel yet: the region code
// (no task owns an address space before programs can be executed, so none of it runs yet; a
// fault finds no region), page-directory allocation and the trimming of the page-table cache,
// the page cache, tmpfs and swap (no swap area, no page in the swap cache).
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/pgtable.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/timex.h>

// --- regions ------------------------------------------------------------------------------------

int dup_mmap(mm_struct *, mm_struct *)
{
	return -ENOMEM;
}

void build_mmap_rb(mm_struct *) {}

void exit_mmap(mm_struct *) {}

vm_area_struct *find_vma(mm_struct *, unsigned long)
{
	return nullptr;
}

int handle_mm_fault(mm_struct *, vm_area_struct *, unsigned long, int)
{
	return 0;
}

unsigned long do_mmap_pgoff(file *, unsigned long, unsigned long, unsigned long, unsigned long,
			    unsigned long)
{
	return (unsigned long)-ENOMEM;
}

// --- page tables --------------------------------------------------------------------------------

pgd_t *pgd_alloc()
{
	return nullptr;
}

void pgd_free(pgd_t *) {}

// --- the page cache, tmpfs, swap ----------------------------------------------------------------

void page_cache_init(unsigned long) {}

int init_shmem_fs()
{
	return 0;
}

long nr_swap_pages;

struct page_mapping {
	int unused;
};
page_mapping swapper_space;

int sysctl_overcommit_memory;
int page_cluster;
int vm_min_readahead = 3;
int vm_max_readahead = 31;

void si_swapinfo(sysinfo *info)
{
	info->totalswap = 0;
	info->freeswap = nr_swap_pages;
}
