// Kernel virtual areas: large buffers built page by page and mapped into init_mm's page tables
// above 0xc0000000, in the mapped kernel segment the TLB serves; device mappings (__ioremap)
// take their addresses from the same allocator. Each area is followed by one unmapped guard
// page. Only process context changes the list and the kernel page tables.
#pragma once

#include <tavro/mmzone.h>
#include <tavro/pgtable.h>
#include <tavro/types.h>

constexpr unsigned long vmalloc_start = 0xc0000000;
constexpr unsigned long vmalloc_end = 0xffffc000;

// Kinds of area.
constexpr u32 vmlist_ioremap = 1; // device mapping
constexpr u32 vmlist_alloc = 2;   // allocated memory

struct vmlist_entry {
	u32 flags;          // kind
	void *addr;         // page-aligned start
	unsigned long size; // bytes, the guard page included
	vmlist_entry *next;
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(vmlist_entry) == 16);
#endif

extern vmlist_entry *vmlist; // sorted by start address

// Reserves address space for size bytes plus the guard page (first fit from the bottom).
vmlist_entry *get_vm_area(unsigned long size, u32 flags);
// An area of whole pages, each allocated and mapped with prot; null when size is 0, larger
// than the machine's RAM, or when address space or pages run out.
void *__vmalloc(unsigned long size, u32 gfp_mask, pte_t prot);
// Unmaps and frees an area (null allowed). May not be called from interrupt context.
void vfree(void *addr);
// Fill the page tables of a range with new pages: 0 or -ENOMEM.
int vmalloc_area_pages(unsigned long address, unsigned long size, u32 gfp_mask, pte_t prot);
// Clear the page tables of a range, freeing the pages that have records and are not
// reserved (device mappings keep their frames).
void vmfree_area_pages(unsigned long address, unsigned long size);
// Copy out of / into areas; gaps read as zeros and are skipped on writes. Bytes done.
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

// Every caller's form: any zone, kernel protection.
inline void *vmalloc(unsigned long size)
{
	return __vmalloc(size, gfp_kernel_highmem, pte_kernel_prot);
}
