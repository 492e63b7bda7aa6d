// Memory set-up of the architecture: the kernel page directory and the zones at boot, the
// hand-over of memory to the page allocator with its banner, the freeing of boot-time and
// initial-RAM-disk memory, memory figures and the trimming of the page-table caches.
#include "cpu_internal.h"

#include <asm/addrspace.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <tavro/bootmem.h>
#include <tavro/buffer.h>
#include <tavro/init.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/timex.h>
#include <tavro/swap.h>

extern "C" char _stext[], _etext[], _fdata[], _edata[], __init_begin[], __init_end[];

unsigned long empty_zero_page;
unsigned long zero_page_mask;
unsigned long totalhigh_pages;

void pgd_init(unsigned long page)
{
	pgd_t *p = (pgd_t *)page;
	for (unsigned i = 0; i < user_ptrs_per_pgd; i++)
		p[i] = (pgd_t)invalid_pte_table;
}

void pagetable_init()
{
	for (unsigned i = 0; i < ptrs_per_pgd; i++)
		swapper_pg_dir[i] = (pgd_t)invalid_pte_table;
}

void paging_init()
{
	pagetable_init();
	unsigned long zones_size[max_nr_zones] = {max_low_pfn, 0, 0};
	free_area_init(zones_size);
}

namespace {
// The frames a usable region of the boot map covers whole, below the low-memory limit.
bool ram_frames(int i, unsigned long &start, unsigned long &end)
{
	const boot_mem_map_entry &e = boot_mem_map.map[i];
	if (e.type != BOOT_MEM_RAM)
		return false;
	start = page_align(e.addr) >> PAGE_SHIFT;
	end = (e.addr + e.size) >> PAGE_SHIFT;
	if (end > max_low_pfn)
		end = max_low_pfn;
	return start < end;
}

// Counts the RAM frames and those of them that are reserved, each frame once even where
// regions overlap.
void count_ram(unsigned long &ram, unsigned long &reserved)
{
	ram = reserved = 0;
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		unsigned long start, end;
		if (!ram_frames(i, start, end))
			continue;
		for (unsigned long pfn = start; pfn < end; pfn++) {
			bool seen = false;
			for (int j = 0; j < i && !seen; j++) {
				unsigned long s, e;
				seen = ram_frames(j, s, e) && pfn >= s && pfn < e;
			}
			if (seen)
				continue;
			ram++;
			if (page_test(mem_map + pfn, pg_reserved))
				reserved++;
		}
	}
}

void free_reserved_page_at(unsigned long addr)
{
	page *p = virt_to_page(addr);
	page_clear(p, pg_reserved);
	set_page_count(p, 1);
	free_page(addr);
	totalram_pages++;
}

unsigned long kib(const char *begin, const char *end)
{
	return (unsigned long)(end - begin) >> 10;
}
} // namespace

void mem_init()
{
	num_physpages = max_mapnr = max_low_pfn;
	high_memory = KSEG0 + (max_low_pfn << PAGE_SHIFT);

	totalram_pages += free_all_bootmem();

	// One zero page per cache colour where virtual aliases matter.
	unsigned order = (mips_cpu.options & CPU_OPT_VCE) ? 3 : 0;
	empty_zero_page = __get_free_pages(gfp_kernel, order);
	if (!empty_zero_page)
		panic("Oh boy, that early out of memory?");
	page *zp = virt_to_page(empty_zero_page);
	for (unsigned i = 0; i < (1u << order); i++) {
		page_set(zp + i, pg_reserved);
		set_page_count(zp + i, 0);
	}
	zero_page_mask = (PAGE_SIZE << order) - PAGE_SIZE;
	memset((void *)empty_zero_page, 0, PAGE_SIZE << order);
	totalram_pages -= 1u << order;

	unsigned long ram, reservedpages;
	count_ram(ram, reservedpages);

	printk("Memory: %luk/%luk available (%ldk kernel code, %ldk reserved, %ldk data, "
	       "%ldk init, %ldk highmem)\n",
	       nr_free_pages() << (PAGE_SHIFT - 10), ram << (PAGE_SHIFT - 10), kib(_stext, _etext),
	       reservedpages << (PAGE_SHIFT - 10), kib(_fdata, _edata),
	       kib(__init_begin, __init_end), totalhigh_pages << (PAGE_SHIFT - 10));
}

void free_initmem()
{
	prom_free_prom_memory();
	for (unsigned long addr = (unsigned long)__init_begin; addr < (unsigned long)__init_end;
	     addr += PAGE_SIZE)
		free_reserved_page_at(addr);
	printk("Freeing unused kernel memory: %dk freed\n", (int)kib(__init_begin, __init_end));
}

// The message gives the image's size; only pages that lie wholly inside the range are freed:
// a partial page at either end may hold other data (the built-in image ends inside the
// kernel's data).
void free_initrd_mem(unsigned long start, unsigned long end)
{
	if (start >= end)
		return;
	printk("Freeing initrd memory: %ldk freed\n", (long)((end - start) >> 10));
	unsigned long first = page_align(start);
	unsigned long last = end & PAGE_MASK;
	for (unsigned long addr = first; addr < last; addr += PAGE_SIZE)
		free_reserved_page_at(addr);
}

void si_meminfo(sysinfo *info)
{
	info->totalram = totalram_pages;
	info->sharedram = 0;
	info->freeram = nr_free_pages();
	info->bufferram = buffermem_pages;
	info->totalhigh = totalhigh_pages;
	info->freehigh = 0;
	info->mem_unit = PAGE_SIZE;
}

void show_mem()
{
	printk("Mem-info:\n");
	show_free_areas();
	printk("Free swap:       %6dkB\n", (int)(nr_swap_pages << (PAGE_SHIFT - 10)));
	int total = 0, reserved = 0, shared = 0, cached = 0, free = 0;
	for (unsigned long i = max_mapnr; i-- > 0;) {
		const page *p = mem_map + i;
		total++;
		if (page_test(p, pg_reserved))
			reserved++;
		else if (p->mapping == &swapper_space)
			cached++;
		else if (!p->count)
			free++;
		else
			shared += p->count - 1;
	}
	printk("%d pages of RAM\n", total);
	printk("%d reserved pages\n", reserved);
	printk("%d pages shared\n", shared);
	printk("%d pages swap cached\n", cached);
	printk("%ld pages in page table cache\n", (long)cpu_data.pgtable_cache_size);
	printk("%d free pages\n", free);
	show_buffers();
}

namespace {
// Takes the first page of a free list: its second word restores its first entry.
unsigned long *take_cached(unsigned long *&head)
{
	unsigned long *p = head;
	head = (unsigned long *)p[0];
	p[0] = p[1];
	cpu_data.pgtable_cache_size--;
	return p;
}
} // namespace

int do_check_pgt_cache(int low, int high)
{
	int freed = 0;
	if (cpu_data.pgtable_cache_size <= (unsigned long)high)
		return 0;
	do {
		if (!cpu_data.pgd_quick && !cpu_data.pte_quick)
			break;
		if (cpu_data.pgd_quick) {
			free_page((unsigned long)take_cached(cpu_data.pgd_quick));
			freed++;
		}
		if (cpu_data.pte_quick) {
			free_page((unsigned long)take_cached(cpu_data.pte_quick));
			freed++;
		}
	} while (cpu_data.pgtable_cache_size > (unsigned long)low);
	return freed;
}

// Called by the idle loop: trims the cached page tables and directories to the water marks.
void check_pgt_cache()
{
	do_check_pgt_cache(pgt_cache_water[0], pgt_cache_water[1]);
}
