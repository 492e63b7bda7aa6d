// The boot-time page allocator: one bit per page frame of a node (1 = reserved or allocated),
// first-fit allocation, until mem_init hands every free page and the bitmap itself to the page
// allocator (free_all_bootmem). All of it is boot-time code.
//
// At boot: setup_arch calls init_bootmem (everything reserved), free_bootmem for the usable RAM
// and reserve_bootmem for the bitmap; early code takes long-lived blocks with __alloc_bootmem;
// mem_init adds free_all_bootmem() to totalram_pages.
#pragma once

#include <tavro/mmzone.h>
#include <tavro/types.h>

struct bootmem_data {
	unsigned long node_boot_start; // physical address of the node's first page
	unsigned long node_low_pfn;    // frame number one past the node's last page
	void *node_bootmem_map;        // kernel address of the bitmap; null after the hand-over
	unsigned long last_offset;     // where the previous allocation ended in its last page
	unsigned long last_pos;        // index of the last page the previous allocation used
};

#ifndef TAVRO_HOST_TEST
static_assert(sizeof(bootmem_data) == 20);
#endif

extern bootmem_data contig_bootmem_data;
extern unsigned long min_low_pfn; // first usable frame
extern unsigned long max_low_pfn; // frames of RAM

// What every caller passes: 32-byte alignment, the goal 16 MiB (above this node, so every
// allocation is a lowest-address first fit).
constexpr unsigned long bootmem_align = 32;
constexpr unsigned long bootmem_goal = 0x1000000;

// Pages needed for a bitmap of `pages` bits.
unsigned long bootmem_bootmap_pages(unsigned long pages);
// Link the node at the head of pgdat_list and reserve all of it; the bitmap is at frame
// mapstart. Returns the bitmap's size in bytes.
unsigned long init_bootmem_core(pgdat *node, unsigned long mapstart, unsigned long start,
				unsigned long end);
// Sets min_low_pfn and max_low_pfn; the bitmap lives at frame `start`.
unsigned long init_bootmem(unsigned long start, unsigned long pages);
unsigned long init_bootmem_node(pgdat *node, unsigned long mapstart, unsigned long start,
				unsigned long end);

// Partly covered pages count as wholly reserved; a page reserved twice is only reported.
void reserve_bootmem(unsigned long addr, unsigned long size);
void reserve_bootmem_node(pgdat *node, unsigned long addr, unsigned long size);
// Partly covered pages stay reserved.
void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_node(pgdat *node, unsigned long addr, unsigned long size);

// A zeroed block's kernel address. Never null: failure prints
// "bootmem alloc of %lu bytes failed!" and panics "Out of memory".
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(pgdat *node, unsigned long size, unsigned long align,
			   unsigned long goal);

// Hands every free page and the bitmap's pages to the page allocator; returns their number.
unsigned long free_all_bootmem();
unsigned long free_all_bootmem_node(pgdat *node);
