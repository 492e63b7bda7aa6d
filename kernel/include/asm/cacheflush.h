// Cache maintenance. The primary caches are virtually indexed and the hardware keeps neither
// the instruction cache coherent with the data cache nor either with other address spaces,
// so the rest of the kernel calls these routines: before an address space's mappings change
// or go away, after code has been written (the instruction cache keeps what it fetched until
// an invalidate covers it), when a page passes to another mapping, and around DMA.
//
// loadmmu (called once by init_arch, before start_kernel) sizes the caches and fills the
// pointers with the routines that match the line sizes; nothing calls them earlier and they
// never change afterwards.
#pragma once

#include <tavro/types.h>

struct mm_struct;
struct vm_area_struct;
struct page;

// Geometry, in bytes (the secondary cache is 0 when absent).
extern u32 icache_size, dcache_size, scache_size;
extern u32 ic_lsize, dc_lsize, sc_lsize;

extern void (*_clear_page)(void *page);
extern void (*_copy_page)(void *to, void *from);
extern void (*_flush_cache_all)();
extern void (*___flush_cache_all)(); // the copy the cache-flush calls use
extern void (*_flush_cache_mm)(mm_struct *mm);
extern void (*_flush_cache_range)(mm_struct *mm, unsigned long start, unsigned long end);
extern void (*_flush_cache_page)(vm_area_struct *vma, unsigned long addr);
extern void (*_flush_page_to_ram)(page *page);
extern void (*_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*_flush_icache_page)(vm_area_struct *vma, page *page);
extern void (*_flush_cache_sigtramp)(unsigned long addr);
extern void (*_dma_cache_wback_inv)(unsigned long addr, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long addr, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long addr, unsigned long size);

#define clear_page(page)                  _clear_page(page)
#define copy_page(to, from)               _copy_page(to, from)
#define flush_cache_all()                 _flush_cache_all()
#define flush_cache_mm(mm)                _flush_cache_mm(mm)
#define flush_cache_range(mm, start, end) _flush_cache_range(mm, start, end)
#define flush_cache_page(vma, addr)       _flush_cache_page(vma, addr)
#define flush_page_to_ram(page)           _flush_page_to_ram(page)
#define flush_icache_range(start, end)    _flush_icache_range(start, end)
#define flush_icache_page(vma, page)      _flush_icache_page(vma, page)
#define flush_cache_sigtramp(addr)        _flush_cache_sigtramp(addr)
#define dma_cache_wback_inv(addr, size)   _dma_cache_wback_inv(addr, size)
#define dma_cache_wback(addr, size)       _dma_cache_wback(addr, size)
#define dma_cache_inv(addr, size)         _dma_cache_inv(addr, size)

// Sizes the caches, selects the routines, then sets up the TLB. Panics "Yeee, unsupported
// mmu/cache architecture." without an R4000-style TLB.
void loadmmu();
void ld_mmu_r4xx0();
