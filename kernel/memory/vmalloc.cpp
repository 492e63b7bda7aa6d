// Kernel virtual areas: the first-fit address allocator over [0xc0000000, 0xffffc000), the
// filling and clearing of init_mm's page tables for an area, and copies through the areas.
#include <tavro/errno.h>
#include <tavro/slab.h>
#include <tavro/vmalloc.h>

#include "internal.h"

vmlist_entry *vmlist;

vmlist_entry *get_vm_area(unsigned long size, u32 flags)
{
	vmlist_entry *area = static_cast<vmlist_entry *>(kmalloc(sizeof(*area), gfp_kernel));
	if (!area)
		return nullptr;

	// The guard page keeps an area from touching its successor.
	const unsigned long total = size + PAGE_SIZE;
	unsigned long addr = vmalloc_start;
	vmlist_entry **p = &vmlist;
	bool fits = total > size;
	for (; fits && *p; p = &(*p)->next) {
		vmlist_entry *tmp = *p;
		if (total + addr < addr) {
			fits = false;
			break;
		}
		if (total + addr <= reinterpret_cast<unsigned long>(tmp->addr))
			break;
		addr = tmp->size + reinterpret_cast<unsigned long>(tmp->addr);
		if (addr > vmalloc_end - total)
			fits = false;
	}
	// Also the first area and one placed after the last must end inside the range.
	if (!fits || total > vmalloc_end - addr) {
		kfree(area);
		return nullptr;
	}
	area->flags = flags;
	area->addr = reinterpret_cast<void *>(addr);
	area->size = total;
	area->next = *p;
	*p = area;
	return area;
}

// Fills the entries of one page table from address (within its 4 MiB) for size bytes.
static int alloc_area_pte(pte_t *pte, unsigned long address, unsigned long size, u32 gfp_mask,
			  pte_t prot)
{
	address &= ~pgdir_mask;
	unsigned long end = address + size;
	if (end > pgdir_size)
		end = pgdir_size;
	do {
		page *p = _alloc_pages(gfp_mask, 0);
		if (!pte_none(*pte))
			printk("<3>alloc_area_pte: page already exists\n");
		if (!p)
			return -ENOMEM;
		*pte = mk_pte(p, prot);
		address += PAGE_SIZE;
		pte++;
	} while (address < end);
	return 0;
}

int vmalloc_area_pages(unsigned long address, unsigned long size, u32 gfp_mask, pte_t prot)
{
	const unsigned long end = address + size;
	pgd_t *dir = pgd_offset_k(address);
	int ret = 0;
	do {
		pte_t *pte = pte_alloc(&init_mm, dir, address);
		if (!pte || alloc_area_pte(pte, address, end - address, gfp_mask, prot)) {
			ret = -ENOMEM;
			break;
		}
		address = (address + pgdir_size) & pgdir_mask;
		dir++;
	} while (address && address < end);
	_flush_cache_all();
	return ret;
}

void *__vmalloc(unsigned long size, u32 gfp_mask, pte_t prot)
{
	size = page_align(size);
	if (!size || (size >> PAGE_SHIFT) > num_physpages)
		return nullptr;
	vmlist_entry *area = get_vm_area(size, vmlist_alloc);
	if (!area)
		return nullptr;
	void *addr = area->addr;
	if (vmalloc_area_pages(reinterpret_cast<unsigned long>(addr), size, gfp_mask, prot)) {
		vfree(addr);
		return nullptr;
	}
	return addr;
}

// Clears the entries of one page table from address (within its 4 MiB) for size bytes.
static void free_area_pte(pgd_t *dir, unsigned long address, unsigned long size)
{
	if (pgd_none(*dir))
		return;
	if (pgd_bad(*dir)) {
		pgd_ERROR(*dir);
		pgd_clear(dir);
		return;
	}
	pte_t *pte = pte_offset(dir, address);
	address &= ~pgdir_mask;
	unsigned long end = address + size;
	if (end > pgdir_size)
		end = pgdir_size;
	do {
		const pte_t e = *pte;
		*pte = 0;
		address += PAGE_SIZE;
		pte++;
		if (pte_none(e))
			continue;
		if (pte_present(e)) {
			// Frames without a record, and reserved ones, belong to a device mapping.
			if (pte_pfn(e) < max_mapnr && !page_test(pte_page(e), pg_reserved))
				__free_pages(pte_page(e), 0);
			continue;
		}
		printk("<2>Whee.. Swapped out page in kernel page table\n");
	} while (address < end);
}

void vmfree_area_pages(unsigned long address, unsigned long size)
{
	const unsigned long end = address + size;
	pgd_t *dir = pgd_offset_k(address);
	_flush_cache_all();
	do {
		free_area_pte(dir, address, end - address);
		address = (address + pgdir_size) & pgdir_mask;
		dir++;
	} while (address && address < end);
	local_flush_tlb_all();
}

void vfree(void *addr)
{
	if (!addr)
		return;
	if (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK) {
		printk("<3>Trying to vfree() bad address (%p)\n", addr);
		return;
	}
	for (vmlist_entry **p = &vmlist; *p; p = &(*p)->next) {
		vmlist_entry *tmp = *p;
		if (tmp->addr == addr) {
			*p = tmp->next;
			vmfree_area_pages(reinterpret_cast<unsigned long>(tmp->addr), tmp->size);
			kfree(tmp);
			return;
		}
	}
	printk("<3>Trying to vfree() nonexistent vm area (%p)\n", addr);
}

// The byte at an area address. The kernel reaches it through the TLB; a host test has no
// TLB and follows the kernel page tables itself.
static char *area_byte(unsigned long addr)
{
#ifdef TAVRO_HOST_TEST
	const pte_t e = *pte_offset(pgd_offset_k(addr), addr);
	return reinterpret_cast<char *>(phys_to_virt((pte_pfn(e) << PAGE_SHIFT) | (addr & ~PAGE_MASK)));
#else
	return reinterpret_cast<char *>(addr);
#endif
}

// Walks the areas from addr for count bytes: gap(n) for the bytes before each area, area(a)
// for each byte of an area's usable part. Returns the bytes walked.
template <typename Gap, typename Area>
static long walk_areas(char *addr, unsigned long count, Gap gap, Area area)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a + count < count)
		count = -a; // up to the top of the address space
	long done = 0;
	for (vmlist_entry *tmp = vmlist; tmp && count; tmp = tmp->next) {
		const unsigned long start = reinterpret_cast<unsigned long>(tmp->addr);
		const unsigned long usable_end = start + tmp->size - PAGE_SIZE;
		if (a >= usable_end)
			continue;
		for (; a < start && count; a++, count--, done++)
			gap();
		for (; a < usable_end && count; a++, count--, done++)
			area(a);
	}
	return done;
}

long vread(char *buf, char *addr, unsigned long count)
{
	return walk_areas(addr, count, [&buf] { *buf++ = 0; },
			  [&buf](unsigned long a) { *buf++ = *area_byte(a); });
}

long vwrite(char *buf, char *addr, unsigned long count)
{
	return walk_areas(addr, count, [&buf] { buf++; },
			  [&buf](unsigned long a) { *area_byte(a) = *buf++; });
}
