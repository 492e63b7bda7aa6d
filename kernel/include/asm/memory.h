// The architecture's side of memory management: the slow path of TLB faults, the kernel page
// directory and zone sizes at boot, the hand-over of memory to the page allocator and the
// freeing of boot-time memory, memory figures, device mappings and coherent DMA buffers.
#pragma once

#include <asm/ptrace.h>
#include <tavro/types.h>

struct sysinfo;
struct page;

// The slow path of every TLB fault, with interrupts enabled; write is 1 for stores. Ends in
// demand paging, a stack extension, a signal, the continuation of a kernel access to user
// memory, or an oops.
extern "C" void do_page_fault(pt_regs *regs, unsigned long write, unsigned long address);
// Non-zero while an oops is printed; off pushes the log out to the consoles.
void bust_spinlocks(int yes);

// Fills all 1024 entries of swapper_pg_dir with invalid_pte_table.
void pagetable_init();
// pagetable_init, then the zones: all memory in the DMA zone.
void paging_init();
// Fills the 512 user entries of a directory page with invalid_pte_table.
void pgd_init(unsigned long page);
// Hands the free boot-time pages to the page allocator, sets up the zero page and prints the
// "Memory:" line.
void mem_init();
// Frees the boot-time sections ("Freeing unused kernel memory: %dk freed").
void free_initmem();
// Frees the whole pages of [start, end) ("Freeing initrd memory: %ldk freed", the range's size).
void free_initrd_mem(unsigned long start, unsigned long end);
void si_meminfo(sysinfo *info);
void show_mem();
// Frees cached page-table pages down to `low` when more than `high` are cached; returns the
// number freed.
int do_check_pgt_cache(int low, int high);

extern unsigned long empty_zero_page; // one zeroed page (a block of one per colour)
extern unsigned long zero_page_mask;  // block size - 4096
extern unsigned long totalhigh_pages; // 0: no high memory

// Device memory in kernel virtual space (no caller in this system). Below 0x20000000 the
// uncached KSEG1 alias is returned whatever the flags; RAM must be reserved; others get a
// kernel virtual area. Null on failure.
void *__ioremap(unsigned long phys_addr, unsigned long size, unsigned long flags);
void iounmap(void *addr);
int remap_area_pages(unsigned long address, unsigned long phys_addr, unsigned long size,
		     unsigned long flags);
unsigned long def_ioremap_fixup(unsigned long addr);

// Coherent DMA buffers (no caller in this system): the KSEG1 alias of a cleared block, its
// physical address in *dma_handle; null on failure.
// Only the DMA mask of a bus device is read here.
struct pci_dev {
	u64 dma_mask;
};
void *pci_alloc_consistent(pci_dev *hwdev, unsigned long size, unsigned long *dma_handle);
void pci_free_consistent(pci_dev *hwdev, unsigned long size, void *vaddr, unsigned long dma_handle);
