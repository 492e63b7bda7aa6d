// The cache routines of the R4600 class (R4600, R4700, R5000, Nevada) that replace the
// generic ones: hit operations on the running space's page, and the uncached read that drains
// the write buffer first on the parts of revisions 0x201x and 0x202x. The device's processor
// never runs them; ld_mmu_r4xx0 installs them by processor type and revision.
#include "../r4k_cache.h"

extern "C" void r4600v20k_sigtramp_ops(unsigned long addr);

// The R4600 class: hit operations only for the running space, the instruction cache too.
void r4k_flush_cache_page_d32i32_r4600(vm_area_struct *vma, unsigned long addr)
{
	if (!page_may_be_cached(vma, addr))
		return;
	if (vma->vm_mm == current->active_mm) {
		blast<Hit_Writeback_Inv_D, 32>(addr, addr + PAGE_SIZE);
		if (vma->vm_flags & vm_exec)
			blast<Hit_Invalidate_I, 32>(addr, addr + PAGE_SIZE);
	} else {
		r4k_flush_cache_all_p<32>();
	}
}

void r4k_flush_page_to_ram_d32_r4600(page *p)
{
	unsigned long addr = page_address(p);
	irq_guard g;
	uncached_read();
	blast<Hit_Writeback_Inv_D, 32>(addr, addr + PAGE_SIZE);
}

void r4600v20k_flush_cache_sigtramp(unsigned long addr)
{
	irq_guard g;
	r4600v20k_sigtramp_ops(addr);
}
