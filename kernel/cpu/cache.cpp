// Cache sizing at boot, the selection of the maintenance routines that match the line sizes,
// and the routines themselves. The primary caches are virtually indexed and not kept coherent
// by the hardware; see <asm/cacheflush.h> for when callers must flush.
//
// Index operations take KSEG0 addresses (0x80000000 + index), hit operations the virtual
// address itself. Whole-cache index loops run with interrupts enabled (an index
// write-back-invalidate loses nothing); the trampoline and DMA flushes mask them.
#include "cpu_internal.h"

#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/cacheops.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <tavro/init.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>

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

extern "C" char _stext[];
extern "C" void r4k_sigtramp_ops(unsigned long addr);
extern "C" void r4600v20k_sigtramp_ops(unsigned long addr);
// Page clear and copy (cache_page.S): the same for every line size.
extern "C" void r4k_clear_page(void *page);
extern "C" void r4k_copy_page(void *to, void *from);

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

// 32 operations on consecutive lines from addr: one step of the unrolled loops.
template <unsigned op, unsigned lsize> inline void cache_32_lines(unsigned long addr)
{
	__asm__ volatile(".set push\n\t.set noreorder\n\t.set mips3\n\t"
			 ".set __cache_off, 0\n\t"
			 ".rept 32\n\t"
			 "cache %1, __cache_off(%0)\n\t"
			 ".set __cache_off, __cache_off + %2\n\t"
			 ".endr\n\t.set pop"
			 :
			 : "r"(addr), "i"(op), "i"(lsize)
			 : "memory");
}

// [start, end), a multiple of 32 lines.
template <unsigned op, unsigned lsize> void blast(unsigned long start, unsigned long end)
{
	for (unsigned long a = start; a < end; a += 32 * lsize)
		cache_32_lines<op, lsize>(a);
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

void blast_scache()
{
	lines<Index_Writeback_Inv_SD>(KSEG0, KSEG0 + scache_size, sc_lsize);
}

template <unsigned D> void r4k_flush_cache_all_p()
{
	blast_dcache<D>();
	blast_icache<D>();
}

template <unsigned D> void r4k_flush_cache_all_s()
{
	blast_dcache<D>();
	blast_icache<D>();
	blast_scache();
}

// --- address spaces, ranges and pages -------------------------------------------------------

// The page-table entry of addr in mm, or 0 when there is none.
pte_t lookup_pte(mm_struct *mm, unsigned long addr)
{
	pgd_t *dir = mm->pgd + pgd_index(addr);
	return *pte_offset(dir, addr);
}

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

// Only the data cache: _flush_icache_page looks after the instructions.
// A page needs flushing only when its space ever ran and its entry is valid; addr is rounded
// down to the page.
bool page_may_be_cached(vm_area_struct *vma, unsigned long &addr)
{
	mm_struct *mm = vma->vm_mm;
	if (!mm->context)
		return false;
	addr &= PAGE_MASK;
	return lookup_pte(mm, addr) & pte_valid_bit;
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

template <unsigned D> void r4k_flush_page_to_ram_p(page *p)
{
	unsigned long addr = page_address(p);
	blast<Hit_Writeback_Inv_D, D>(addr, addr + PAGE_SIZE);
}

void r4k_flush_page_to_ram_d32_r4600(page *p)
{
	unsigned long addr = page_address(p);
	irq_guard g;
	uncached_read();
	blast<Hit_Writeback_Inv_D, 32>(addr, addr + PAGE_SIZE);
}

void r4k_flush_page_to_ram_s(page *p)
{
	unsigned long addr = page_address(p);
	lines<Hit_Writeback_Inv_SD>(addr, addr + PAGE_SIZE, sc_lsize);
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

// With a secondary cache the instruction fetch refills from it: nothing to do.
void r4k_flush_icache_page_s(vm_area_struct *, page *) {}

void r4k_flush_cache_sigtramp(unsigned long addr)
{
	irq_guard g;
	r4k_sigtramp_ops(addr);
}

void r4600v20k_flush_cache_sigtramp(unsigned long addr)
{
	irq_guard g;
	r4600v20k_sigtramp_ops(addr);
}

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

void r4k_dma_cache_wback_inv_pc(unsigned long addr, unsigned long size)
{
	if (size >= dcache_size)
		_flush_cache_all();
	else
		dma_lines<Hit_Writeback_Inv_D>(addr, size, dc_lsize);
}

void r4k_dma_cache_wback_inv_sc(unsigned long addr, unsigned long size)
{
	if (size >= scache_size)
		_flush_cache_all();
	else
		dma_lines<Hit_Writeback_Inv_SD>(addr, size, sc_lsize);
}

void r4k_dma_cache_wback(unsigned long, unsigned long)
{
	panic("r4k_dma_cache called - should not happen.");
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

// Without a secondary cache, by the data line size.
template <unsigned D> constexpr cache_family primary_family = {
	r4k_clear_page,            r4k_copy_page,             r4k_flush_cache_all_p<D>,
	r4k_flush_cache_mm_p<D>,   r4k_flush_cache_range_p<D>, r4k_flush_cache_page_p<D>,
	r4k_flush_page_to_ram_p<D>};

// With one: the secondary line size is read at run time. Page clear and copy are the primary
// family's, as the processor sees its own stores through both levels.
template <unsigned D> constexpr cache_family secondary_family = {
	r4k_clear_page,            r4k_copy_page,              r4k_flush_cache_all_s<D>,
	r4k_flush_cache_mm_s<D>,   r4k_flush_cache_range_s<D>, r4k_flush_cache_page_s<D>,
	r4k_flush_page_to_ram_s};

void install(const cache_family &f)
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

void setup_noscache_funcs()
{
	install(dc_lsize == 16 ? primary_family<16> : primary_family<32>);
	if (dc_lsize == 32 && (read_c0_prid() & 0xfff0) == 0x2010)
		_flush_page_to_ram = r4k_flush_page_to_ram_d32_r4600;
	_flush_icache_page = r4k_flush_icache_page_p;
	_dma_cache_wback_inv = r4k_dma_cache_wback_inv_pc;
	_dma_cache_inv = r4k_dma_cache_wback_inv_pc;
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
