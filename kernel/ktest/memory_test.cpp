// In-kernel tests of kernel virtual memory: TLB refills of the vmalloc area from the kernel's
// page table, the directory entry a kernel-area fault copies, and the freeing of the initial
// RAM disk's pages.
#include "ktest.h"

#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/vmalloc.h>

namespace {

// --- TLB refills of kernel virtual areas --------------------------------------------------

// The TLB entry that maps addr now, in EntryLo form without the global bit; 0 when none.
u32 tlb_entrylo_of(unsigned long addr)
{
	irq_guard g;
	u32 old = read_c0_entryhi();
	write_c0_entryhi((addr & ~0x1fffu) | (old & ASID_MASK));
	tlb_probe();
	int index = (int)read_c0_index();
	u32 lo = 0;
	if (index >= 0) {
		tlb_read();
		lo = (addr & PAGE_SIZE) ? read_c0_entrylo1() : read_c0_entrylo0();
	}
	write_c0_entryhi(old);
	return lo & ~1u;
}

KTEST(vmalloc_area_is_refilled_from_the_kernel_page_table)
{
	volatile u32 *p = (volatile u32 *)vmalloc(2 * PAGE_SIZE);
	KT_EXPECT(p != nullptr);
	if (!p)
		return;
	KT_EXPECT((unsigned long)p >= vmalloc_start);
	local_flush_tlb_all();
	p[0] = 0x12345678;
	p[1024] = 0x9abcdef0;
	for (int i = 0; i < 2; i++) {
		unsigned long addr = (unsigned long)p + i * PAGE_SIZE;
		pte_t e = *pte_offset(pgd_offset_k(addr), addr);
		KT_EXPECT(pte_present(e));
		KT_EXPECT_EQ(tlb_entrylo_of(addr), (e >> 6) & ~1u);
		u32 via_kseg0 = *(volatile u32 *)phys_to_virt(pte_pfn(e) << PAGE_SHIFT);
		KT_EXPECT_EQ(via_kseg0, i ? 0x9abcdef0 : 0x12345678);
	}
	local_flush_tlb_all();
	KT_EXPECT_EQ(tlb_entrylo_of((unsigned long)p), 0);
	KT_EXPECT_EQ(p[1024], 0x9abcdef0); // refilled again
	vfree((void *)p);
}

// A directory made before the kernel area got its page table lacks the entry: the fault
// copies it from the kernel's directory and the access goes on.
KTEST(kernel_area_fault_copies_the_directory_entry)
{
	volatile u32 *p = (volatile u32 *)vmalloc(PAGE_SIZE);
	pgd_t *dir = (pgd_t *)get_zeroed_page(gfp_kernel);
	KT_EXPECT(p && dir);
	if (!p || !dir)
		return;
	p[0] = 0x55aa55aa;
	unsigned idx = pgd_index((unsigned long)p);
	memcpy(dir, swapper_pg_dir, PAGE_SIZE);
	pgd_clear(&dir[idx]);
	mm_struct fake = {};
	fake.pgd = dir;
	fake.context = current->active_mm->context;

	mm_struct *old_mm;
	unsigned long old_pgd;
	{
		irq_guard g;
		old_mm = current->active_mm;
		old_pgd = pgd_current;
		current->active_mm = &fake;
		pgd_current = (unsigned long)dir;
		local_flush_tlb_all();
	}
	u32 v = p[0];
	{
		irq_guard g;
		current->active_mm = old_mm;
		pgd_current = old_pgd;
		local_flush_tlb_all();
	}
	KT_EXPECT_EQ(v, 0x55aa55aa);
	KT_EXPECT_EQ(dir[idx], swapper_pg_dir[idx]);
	free_page((unsigned long)dir);
	vfree((void *)p);
}

// The initial RAM disk's pages go back whole: a partial page at either end of the image
// may hold other data. The message gives the image's own size.
KTEST(free_initrd_mem_frees_only_whole_pages)
{
	unsigned long block = __get_free_pages(gfp_kernel, 1);
	KT_EXPECT(block != 0);
	if (!block)
		return;
	page *first = virt_to_page(block), *second = first + 1;
	// As the boot-time allocator leaves the pages of an initial RAM disk: reserved, unused.
	for (int i = 0; i < 2; i++) {
		page_set(first + i, pg_reserved);
		set_page_count(first + i, 0);
	}
	u32 start = log_end;
	free_initrd_mem(block + 100, block + 2 * PAGE_SIZE - 100);
	KT_EXPECT(logged_since(start, "Freeing initrd memory: 7k freed"));
	KT_EXPECT(page_test(first, pg_reserved) && page_test(second, pg_reserved));
	start = log_end;
	free_initrd_mem(block, block + PAGE_SIZE + 100);
	KT_EXPECT(logged_since(start, "Freeing initrd memory: 4k freed"));
	KT_EXPECT(!page_test(first, pg_reserved));
	KT_EXPECT_EQ(first->count, 0); // back on a free list
	KT_EXPECT(page_test(second, pg_reserved));
	free_initrd_mem(block + PAGE_SIZE, block + 2 * PAGE_SIZE);
	KT_EXPECT(!page_test(second, pg_reserved));
}
} // namespace
