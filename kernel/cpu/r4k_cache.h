// The cache instruction and the pieces every family of cache routines is built from: shared
// by cache.cpp (the primary-cache routines this device uses) and the families of the other
// processors the probe knows (other/). Internal to the processor code.
#pragma once

#include "cpu_internal.h"

#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/cacheops.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <tavro/init.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>

namespace {

// --- the cache instruction ----------------------------------------------------------------

template <unsigned op> inline void cache_line(unsigned long addr)
{
	__asm__ volatile(".set push\n\t.set noreorder\n\t.set mips3\n\t"
			 "cache %1, 0(%0)\n\t.set pop"
			 :
			 : "r"(addr), "i"(op)
			 : "memory");
}

// [start, end), a multiple of 32 lines: 32 operations a step, the step's last one in the
// delay slot of the branch back.
template <unsigned op, unsigned lsize> void blast(unsigned long start, unsigned long end)
{
	if (start >= end)
		return;
	// The loop ends on equality: a range that is not whole steps is rounded up.
	end = start + ((end - start + 32 * lsize - 1) & ~(32 * lsize - 1));
	__asm__ volatile(".set push\n\t.set noreorder\n\t.set mips3\n"
			 "1:\n\t"
			 ".set __cache_off, 0\n\t"
			 ".rept 31\n\t"
			 "cache %2, __cache_off(%0)\n\t"
			 ".set __cache_off, __cache_off + %3\n\t"
			 ".endr\n\t"
			 "addiu %0, %0, 32 * %3\n\t"
			 "bne %0, %1, 1b\n\t"
			 " cache %2, -%3(%0)\n\t"
			 ".set pop"
			 : "+r"(start)
			 : "r"(end), "i"(op), "i"(lsize)
			 : "memory");
}

// Line by line, for the rarely used secondary-cache paths whose line size is only known at
// run time.
template <unsigned op> void lines(unsigned long start, unsigned long end, unsigned long lsize)
{
	for (unsigned long a = start; a < end; a += lsize)
		cache_line<op>(a);
}

inline void uncached_read()
{
	(void)*(volatile u32 *)KSEG1;
}

// --- whole caches -------------------------------------------------------------------------

template <unsigned D> void blast_dcache()
{
	if (mips_cpu.cputype == CPU_RC32300) {
		// Two ways: walk half the size and hit each index in both.
		for (unsigned long a = KSEG0; a < KSEG0 + dcache_size / 2; a += D) {
			cache_line<Index_Writeback_Inv_D>(a);
			cache_line<Index_Writeback_Inv_D>(a | 0x1000);
		}
		return;
	}
	blast<Index_Writeback_Inv_D, D>(KSEG0, KSEG0 + dcache_size);
}

template <unsigned I> void blast_icache()
{
	blast<Index_Invalidate_I, I>(KSEG0, KSEG0 + icache_size);
}

template <unsigned D> void r4k_flush_cache_all_p()
{
	blast_dcache<D>();
	blast_icache<D>();
}

// --- address spaces, ranges and pages -------------------------------------------------------

// The page-table entry of addr in mm, or 0 when there is none.
inline pte_t lookup_pte(mm_struct *mm, unsigned long addr)
{
	pgd_t *dir = mm->pgd + pgd_index(addr);
	return *pte_offset(dir, addr);
}

// Only the data cache: _flush_icache_page looks after the instructions.
// A page needs flushing only when its space ever ran and its entry is valid; addr is rounded
// down to the page.
inline bool page_may_be_cached(vm_area_struct *vma, unsigned long &addr)
{
	mm_struct *mm = vma->vm_mm;
	if (!mm->context)
		return false;
	addr &= PAGE_MASK;
	return lookup_pte(mm, addr) & pte_valid_bit;
}

// --- page clear and copy --------------------------------------------------------------------

// Unrolled 32-bit word loops (cache_page.S), the same for every line size: the data cache writes
// back what it evicts, so no line needs a cache operation first.
extern "C" void r4k_clear_page(void *page);
extern "C" void r4k_copy_page(void *to, void *from);

// --- DMA ----------------------------------------------------------------------------------------

// Every line from the one holding addr up to and including the one holding addr + size.
template <unsigned op> void dma_lines(unsigned long addr, unsigned long size, unsigned long lsize)
{
	unsigned long a = addr & ~(lsize - 1);
	unsigned long end = (addr + size) & ~(lsize - 1);
	irq_guard g;
	uncached_read();
	for (;;) {
		cache_line<op>(a);
		if (a == end)
			break;
		a += lsize;
	}
}

inline void r4k_dma_cache_wback(unsigned long, unsigned long)
{
	panic("r4k_dma_cache called - should not happen.");
}

// --- families -----------------------------------------------------------------------------------

// One family of routines: the members that depend on the primary (and secondary) line size.
struct cache_family {
	void (*clear_page)(void *);
	void (*copy_page)(void *, void *);
	void (*flush_all)();
	void (*flush_mm)(mm_struct *);
	void (*flush_range)(mm_struct *, unsigned long, unsigned long);
	void (*flush_page)(vm_area_struct *, unsigned long);
	void (*page_to_ram)(page *);
};

inline void install(const cache_family &f)
{
	_clear_page = f.clear_page;
	_copy_page = f.copy_page;
	_flush_cache_all = f.flush_all;
	_flush_cache_mm = f.flush_mm;
	_flush_cache_range = f.flush_range;
	_flush_cache_page = f.flush_page;
	_flush_page_to_ram = f.page_to_ram;
	___flush_cache_all = _flush_cache_all;
	_dma_cache_wback = r4k_dma_cache_wback;
}

} // namespace

// The secondary-cache family (other/scache.cpp): probe_scache sizes the cache and tells
// whether there is one; setup_scache_funcs installs its routines.
bool probe_scache(u32 config);
void setup_scache_funcs();

// The R4600 class's replacements (other/r4600.cpp).
void r4k_flush_cache_page_d32i32_r4600(vm_area_struct *vma, unsigned long addr);
void r4k_flush_page_to_ram_d32_r4600(page *p);
void r4600v20k_flush_cache_sigtramp(unsigned long addr);
