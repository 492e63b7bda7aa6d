// Cache sizing at boot, the selection of the maintenance routines that match the line sizes,
// and the routines themselves. The primary caches are virtually indexed and not kept coherent
// by the hardware; see <asm/cacheflush.h> for when callers must flush.
//
// Index operations take KSEG0 addresses (0x80000000 + index), hit operations the virtual
// address itself. Whole-cache index loops run with interrupts enabled (an index
// write-back-invalidate loses nothing); the trampoline and DMA flushes mask them.
//
// The secondary-cache family and the R4600 class's variants, which this device never runs, are
// in other/; the building blocks all of them share are in r4k_cache.h.
#include "r4k_cache.h"

#include <asm/tlbflush.h>

u32 icache_size, dcache_size, scache_size;
u32 ic_lsize, dc_lsize, sc_lsize;

void (*_clear_page)(void *page);
void (*_copy_page)(void *to, void *from);
void (*_flush_cache_all)();
void (*___flush_cache_all)();
void (*_flush_cache_mm)(mm_struct *mm);
void (*_flush_cache_range)(mm_struct *mm, unsigned long start, unsigned long end);
void (*_flush_cache_page)(vm_area_struct *vma, unsigned long addr);
void (*_flush_page_to_ram)(page *page);
void (*_flush_icache_range)(unsigned long start, unsigned long end);
void (*_flush_icache_page)(vm_area_struct *vma, page *page);
void (*_flush_cache_sigtramp)(unsigned long addr);
void (*_dma_cache_wback_inv)(unsigned long addr, unsigned long size);
void (*_dma_cache_wback)(unsigned long addr, unsigned long size);
void (*_dma_cache_inv)(unsigned long addr, unsigned long size);

extern "C" void r4k_sigtramp_ops(unsigned long addr);

namespace {

// --- address spaces, ranges and pages -------------------------------------------------------

// A space that never ran (context 0) cannot have anything in the caches.
template <unsigned D> void r4k_flush_cache_mm_p(mm_struct *mm)
{
	if (mm->context)
		r4k_flush_cache_all_p<D>();
}

template <unsigned D> void r4k_flush_cache_range_p(mm_struct *mm, unsigned long, unsigned long)
{
	if (mm->context)
		r4k_flush_cache_all_p<D>();
}

template <unsigned D> void r4k_flush_cache_page_p(vm_area_struct *vma, unsigned long addr)
{
	if (!page_may_be_cached(vma, addr))
		return;
	if (vma->vm_mm == current->active_mm)
		blast<Hit_Writeback_Inv_D, D>(addr, addr + PAGE_SIZE);
	else
		blast<Index_Writeback_Inv_D, D>(KSEG0 + (addr & (dcache_size - 1)),
						KSEG0 + (addr & (dcache_size - 1)) + PAGE_SIZE);
}

// --- one page's data to memory ----------------------------------------------------------------

template <unsigned D> void r4k_flush_page_to_ram_p(page *p)
{
	unsigned long addr = page_address(p);
	blast<Hit_Writeback_Inv_D, D>(addr, addr + PAGE_SIZE);
}

// --- instructions ---------------------------------------------------------------------------

void r4k_flush_icache_range(unsigned long, unsigned long)
{
	_flush_cache_all();
}

void r4k_flush_icache_page_p(vm_area_struct *vma, page *)
{
	if (vma->vm_flags & vm_exec)
		_flush_cache_all();
}

void r4k_flush_cache_sigtramp(unsigned long addr)
{
	irq_guard g;
	r4k_sigtramp_ops(addr);
}

// --- DMA ----------------------------------------------------------------------------------------

void r4k_dma_cache_wback_inv_pc(unsigned long addr, unsigned long size)
{
	if (size >= dcache_size)
		_flush_cache_all();
	else
		dma_lines<Hit_Writeback_Inv_D>(addr, size, dc_lsize);
}

// --- probe and selection --------------------------------------------------------------------

bool vr41xx_type(int type)
{
	return type == CPU_VR41XX || (type >= CPU_VR4111 && type <= CPU_VR4181A);
}

u32 primary_size(int type, u32 field)
{
	if (vr41xx_type(type))
		return 1u << (field + 10);
	if (type == CPU_RC32300)
		return 1u << (field + 9);
	return 1u << (field + 12);
}

// Without a secondary cache, by the data line size.
template <unsigned D> constexpr cache_family primary_family = {
	r4k_clear_page,            r4k_copy_page,             r4k_flush_cache_all_p<D>,
	r4k_flush_cache_mm_p<D>,   r4k_flush_cache_range_p<D>, r4k_flush_cache_page_p<D>,
	r4k_flush_page_to_ram_p<D>};

void setup_noscache_funcs()
{
	install(dc_lsize == 16 ? primary_family<16> : primary_family<32>);
	if (dc_lsize == 32 && (read_c0_prid() & 0xfff0) == 0x2010)
		_flush_page_to_ram = r4k_flush_page_to_ram_d32_r4600;
	_flush_icache_page = r4k_flush_icache_page_p;
	_dma_cache_wback_inv = r4k_dma_cache_wback_inv_pc;
	_dma_cache_inv = r4k_dma_cache_wback_inv_pc;
}

} // namespace

void ld_mmu_r4xx0()
{
	u32 config = read_c0_config();
	write_c0_config((config & ~CONF_CM_CMASK) | 3);

	int type = mips_cpu.cputype;
	icache_size = primary_size(type, (config >> 9) & 7);
	ic_lsize = (config & 0x20) ? 32 : 16;
	printk("Primary instruction cache %dkb, linesize %d bytes.\n", (int)(icache_size >> 10),
	       (int)ic_lsize);
	dcache_size = primary_size(type, (config >> 6) & 7);
	dc_lsize = (config & 0x10) ? 32 : 16;
	printk("Primary data cache %dkb, linesize %d bytes.\n", (int)(dcache_size >> 10),
	       (int)dc_lsize);

	if (probe_scache(config))
		setup_scache_funcs();
	else
		setup_noscache_funcs();

	if (type == CPU_R4600 || type == CPU_R4700 || type == CPU_R5000 || type == CPU_NEVADA)
		_flush_cache_page = r4k_flush_cache_page_d32i32_r4600;

	_flush_cache_sigtramp = (read_c0_prid() & 0xfff0) == 0x2020 ? r4600v20k_flush_cache_sigtramp
								      : r4k_flush_cache_sigtramp;
	_flush_icache_range = r4k_flush_icache_range;

	_flush_cache_all();
}

void loadmmu()
{
	if (!(mips_cpu.options & CPU_OPT_4KTLB))
		panic("Yeee, unsupported mmu/cache architecture.");
	ld_mmu_r4xx0();
	r4k_tlb_init();
}
