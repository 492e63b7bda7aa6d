// The cache routines of processors with a secondary cache (the R4000SC and R4400SC class):
// sizing the secondary cache at boot and the family of flushes that keeps both levels. The
// device's processor has none; ld_mmu_r4xx0 installs these when the probe finds one.
#include "../r4k_cache.h"

extern "C" char _stext[];

namespace {

// --- whole caches -------------------------------------------------------------------------

void blast_scache()
{
	lines<Index_Writeback_Inv_SD>(KSEG0, KSEG0 + scache_size, sc_lsize);
}

template <unsigned D> void r4k_flush_cache_all_s()
{
	blast_dcache<D>();
	blast_icache<D>();
	blast_scache();
}

// --- address spaces, ranges and pages -------------------------------------------------------

template <unsigned D> void r4k_flush_cache_mm_s(mm_struct *mm)
{
	if (mm->context)
		r4k_flush_cache_all_s<D>();
}

template <unsigned D>
void r4k_flush_cache_range_s(mm_struct *mm, unsigned long start, unsigned long end)
{
	if (!mm->context)
		return;
	vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start) {
		r4k_flush_cache_all_s<D>();
		return;
	}
	if (mm != current->active_mm) {
		r4k_flush_cache_all_s<D>();
		return;
	}
	irq_guard g;
	for (start &= PAGE_MASK; start < end; start += PAGE_SIZE)
		if (lookup_pte(mm, start) & pte_valid_bit)
			lines<Hit_Writeback_Inv_SD>(start, start + PAGE_SIZE, sc_lsize);
}

template <unsigned D> void r4k_flush_cache_page_s(vm_area_struct *vma, unsigned long addr)
{
	if (!page_may_be_cached(vma, addr))
		return;
	if (vma->vm_mm == current->active_mm) {
		lines<Hit_Writeback_Inv_SD>(addr, addr + PAGE_SIZE, sc_lsize);
	} else {
		unsigned long d = KSEG0 + (addr & (dcache_size - 1));
		unsigned long s = KSEG0 + (addr & (scache_size - 1));
		blast<Index_Writeback_Inv_D, D>(d, d + PAGE_SIZE);
		lines<Index_Writeback_Inv_SD>(s, s + PAGE_SIZE, sc_lsize);
	}
}

// --- one page's data to memory ----------------------------------------------------------------

void r4k_flush_page_to_ram_s(page *p)
{
	unsigned long addr = page_address(p);
	lines<Hit_Writeback_Inv_SD>(addr, addr + PAGE_SIZE, sc_lsize);
}

// --- instructions ---------------------------------------------------------------------------

// With a secondary cache the instruction fetch refills from it: nothing to do.
void r4k_flush_icache_page_s(vm_area_struct *, page *) {}

// --- DMA ----------------------------------------------------------------------------------------

void r4k_dma_cache_wback_inv_sc(unsigned long addr, unsigned long size)
{
	if (size >= scache_size)
		_flush_cache_all();
	else
		dma_lines<Hit_Writeback_Inv_SD>(addr, size, sc_lsize);
}

// --- probe and selection --------------------------------------------------------------------

// Sizes the secondary cache by aliasing: after a zero tag is stored at the start of a 4 MiB
// region, the first power-of-two distance whose tag reads 0 is where the index wrapped. Runs
// from the uncached alias, with interrupts masked.
__attribute__((noinline)) unsigned long probe_scache_body()
{
	constexpr unsigned long region_size = 4 << 20;
	unsigned long begin = (unsigned long)_stext & ~(region_size - 1);
	irq_guard g;
	(void)*(volatile u32 *)begin;
	for (unsigned long step = 128 << 10; step < region_size; step <<= 1)
		(void)*(volatile u32 *)(begin + step);
	write_c0_taglo(0);
	write_c0_taghi(0);
	cache_line<Index_Store_Tag_I>(begin);
	cache_line<Index_Store_Tag_D>(begin);
	cache_line<Index_Store_Tag_SD>(begin);
	unsigned long step;
	for (step = 128 << 10; step < region_size; step <<= 1) {
		cache_line<Index_Load_Tag_SD>(begin + step);
		if (!read_c0_taglo())
			break;
	}
	return step;
}

// With one: the secondary line size is read at run time. Page clear and copy are the primary
// family's, as the processor sees its own stores through both levels.
template <unsigned D> constexpr cache_family secondary_family = {
	r4k_clear_page,            r4k_copy_page,              r4k_flush_cache_all_s<D>,
	r4k_flush_cache_mm_s<D>,   r4k_flush_cache_range_s<D>, r4k_flush_cache_page_s<D>,
	r4k_flush_page_to_ram_s};

} // namespace

bool probe_scache(u32 config)
{
	if (config & 0x20000)
		return false;
	static const u32 line_sizes[4] = {16, 32, 64, 128};
	sc_lsize = line_sizes[(config >> 22) & 3];
	auto body = (unsigned long (*)())(((unsigned long)probe_scache_body & 0x1fffffff) | KSEG1);
	scache_size = body();
	printk("Secondary cache sized at %dK linesize %d bytes.\n", (int)(scache_size >> 10),
	       (int)sc_lsize);
	return true;
}

void setup_scache_funcs()
{
	if (sc_lsize == 16 && dc_lsize == 32)
		panic("Invalid cache configuration detected");
	install(dc_lsize == 16 ? secondary_family<16> : secondary_family<32>);
	_flush_icache_page = r4k_flush_icache_page_s;
	_dma_cache_wback_inv = r4k_dma_cache_wback_inv_sc;
	_dma_cache_inv = r4k_dma_cache_wback_inv_sc;
}
