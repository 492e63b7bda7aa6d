// Device memory in kernel virtual space and coherent DMA buffers. Addresses below 512 MiB are
// reached through the uncached KSEG1 window without page tables; anything else gets a kernel
// virtual area whose entries carry the caller's cache flags.
#include <asm/addrspace.h>
#include <asm/bug.h>
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <asm/tlbflush.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/vmalloc.h>

namespace {
// Present, read, write, accessed, modified, global, valid, dirty.
constexpr pte_t remap_prot = 0x1df;

// The caller keeps the range within one page table, since pte only steps forward; size must not be
// zero, as an entry is written before the end test.
void remap_area_pte(pte_t *pte, unsigned long address, unsigned long size,
		    unsigned long phys_addr, unsigned long flags)
{
	unsigned long end = address + size;
	do {
		if (*pte) {
			printk("remap_area_pte: page already exists\n");
			BUG();
		}
		*pte = (pte_t)(((phys_addr >> PAGE_SHIFT) << pte_pfn_shift) | remap_prot | flags);
		address += PAGE_SIZE;
		phys_addr += PAGE_SIZE;
		pte++;
	} while (address < end);
}
} // namespace

int remap_area_pages(unsigned long address, unsigned long phys_addr, unsigned long size,
		     unsigned long flags)
{
	unsigned long end = address + size;
	flush_cache_all();
	if (address >= end)
		BUG();
	// From here phys_addr is the distance from virtual to physical: 0x20000000 - 0xc0002000 wraps
	// to 0x5fffe000, and adding the address gives 0x20000000 again.
	phys_addr -= address;
	pgd_t *dir = pgd_offset_k(address);
	int error = 0;
	do {
		pte_t *pte = pte_alloc(&init_mm, dir, address);
		if (!pte) {
			error = -ENOMEM;
			break;
		}
		// Each round ends at the next directory boundary or at end; a boundary of 0 means the
		// address wrapped past the top.
		unsigned long next = (address + pgdir_size) & pgdir_mask;
		if (!next || next > end)
			next = end;
		remap_area_pte(pte, address, next - address, address + phys_addr, flags);
		address = next;
		dir++;
	} while (address && address < end);
	flush_tlb_all();
	return error;
}

void *__ioremap(unsigned long phys_addr, unsigned long size, unsigned long flags)
{
	// The last byte rather than the end, so a range reaching 0xffffffff passes while one that
	// wraps is refused.
	unsigned long last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;
	if (phys_addr < 0x20000000 && last_addr < 0x20000000)
		return (void *)(phys_addr | KSEG1);

	// RAM may only be mapped where it is reserved (nobody else owns it).
	if (phys_addr < virt_to_phys(high_memory)) {
		for (unsigned long pfn = phys_addr >> PAGE_SHIFT; pfn <= last_addr >> PAGE_SHIFT; pfn++)
			if (!page_test(mem_map + pfn, pg_reserved))
				return nullptr;
	}

	// With 4 KiB pages, 0x1000 bytes at 0x20000104 touch two pages: offset 0x104, base 0x20000000,
	// size 0x2000.
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = page_align(last_addr + 1) - phys_addr;
	vmlist_entry *area = get_vm_area(size, vmlist_ioremap);
	if (!area)
		return nullptr;
	unsigned long addr = (unsigned long)area->addr;
	if (remap_area_pages(addr, phys_addr, size, flags)) {
		vfree((void *)addr);
		return nullptr;
	}
	return (void *)(addr + offset);
}

void iounmap(void *addr)
{
	unsigned long a = (unsigned long)addr;
	// KSEG1 pointers came from the window and own no area to free.
	if (a >= KSEG1 && a < 0xc0000000)
		return;
	vfree((void *)(a & PAGE_MASK));
}

unsigned long def_ioremap_fixup(unsigned long addr)
{
	return addr;
}

namespace {
unsigned order_for(unsigned long size)
{
	// Rounds up to a power of two pages: three pages need order 2.
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}
} // namespace

void *pci_alloc_consistent(pci_dev *hwdev, unsigned long size, unsigned long *dma_handle)
{
	u32 gfp = gfp_atomic;
	if (!hwdev || hwdev->dma_mask != 0xffffffffull)
		gfp |= gfp_dma;
	unsigned long ret = __get_free_pages(gfp, order_for(size));
	if (!ret)
		return nullptr;
	memset((void *)ret, 0, size);
	// The zeros must leave the cache before the uncached alias is used, or a later write-back
	// could overwrite what the device stored.
	dma_cache_wback_inv(ret, size);
	*dma_handle = virt_to_phys(ret);
	return (void *)((ret & 0x1fffffff) | KSEG1);
}

void pci_free_consistent(pci_dev *, unsigned long size, void *vaddr, unsigned long)
{
	// Back to the KSEG0 address the allocator gave out; size must yield the order used at
	// allocation.
	free_pages(((unsigned long)vaddr & 0x1fffffff) | KSEG0, order_for(size));
}
