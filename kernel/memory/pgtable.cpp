// The shared page-table pieces: the empty table every unused directory entry points at, the
// kernel's own directory and address space, the processor record with its free lists of page
// tables, and page-table allocation.
#include <tavro/mm.h>
#include <tavro/pgtable.h>

#include "internal.h"

// Page-aligned like every table a directory entry points at.
alignas(4096) pte_t invalid_pte_table[ptrs_per_pte];
// Filled with invalid_pte_table by pagetable_init at boot.
alignas(4096) pgd_t swapper_pg_dir[ptrs_per_pgd];

// The kernel's address space: no regions, the kernel directory, and the head of the list of
// all address spaces. Every field not named starts as zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
mm_struct init_mm = {
	.mmap = nullptr,
	.mm_rb = {nullptr},
	.mmap_cache = nullptr,
	.pgd = swapper_pg_dir,
	.mm_users = 2,
	.mm_count = 1,
	.map_count = 0,
	.mmap_sem = RWSEM_INITIALIZER(init_mm.mmap_sem),
	.mmlist = {&init_mm.mmlist, &init_mm.mmlist},
};
#pragma GCC diagnostic pop

cpu_record cpu_data;
int pgt_cache_water[2] = {25, 50};

pte_t *get_pte_fast()
{
	unsigned long *ret = cpu_data.pte_quick;
	if (ret) {
		cpu_data.pte_quick = reinterpret_cast<unsigned long *>(ret[0]);
		ret[0] = ret[1];
		cpu_data.pgtable_cache_size--;
	}
	return reinterpret_cast<pte_t *>(ret);
}

void free_pte_fast(pte_t *table)
{
	unsigned long *p = reinterpret_cast<unsigned long *>(table);
	p[0] = reinterpret_cast<unsigned long>(cpu_data.pte_quick);
	cpu_data.pte_quick = p;
	cpu_data.pgtable_cache_size++;
}

pte_t *pte_alloc(mm_struct *mm, pgd_t *dir, unsigned long addr)
{
	if (pgd_none(*dir)) {
		pte_t *table = get_pte_fast();
		if (!table) {
			table = reinterpret_cast<pte_t *>(__get_free_page(gfp_kernel));
			if (!table)
				return nullptr;
			_clear_page(table);
			// The allocation may have slept while somebody else gave the entry a table.
			if (!pgd_none(*dir)) {
				free_pte_fast(table);
				return pte_offset(dir, addr);
			}
		}
		*dir = reinterpret_cast<pgd_t>(table);
	}
	return pte_offset(dir, addr);
}
