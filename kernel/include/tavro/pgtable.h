// The two-level page-table format that the TLB refill handler reads: a page directory of 1024
// entries (4 MiB each, index address >> 22) whose entries hold the kernel address of a page
// table, and page tables of 1024 `pte` (index (address >> 12) & 1023). There is no middle
// level. A directory entry without a table points at `invalid_pte_table` (a page of zero
// entries); an entry is never 0.
#pragma once

#include <asm/mipsregs.h>
#include <asm/pgtable-bits.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/types.h>

struct mm_struct;

typedef u32 pte_t;           // a page-table entry
typedef unsigned long pgd_t; // a directory entry: the kernel address of a page table

constexpr unsigned pgdir_shift = 22;
constexpr unsigned long pgdir_size = 1UL << pgdir_shift;
constexpr unsigned long pgdir_mask = ~(pgdir_size - 1);
constexpr unsigned ptrs_per_pgd = 1024;
constexpr unsigned ptrs_per_pte = 1024;
constexpr unsigned user_ptrs_per_pgd = 512; // entries 512 and up are the kernel's, shared

#ifndef TAVRO_HOST_TEST
static_assert(sizeof(pte_t) == 4 && sizeof(pgd_t) == 4, "the refill handler reads 32-bit entries");
#endif

// --- page-table entry bits ---------------------------------------------------------------
// Defined once in <asm/pgtable-bits.h>, which the TLB handlers include too; typed here.
constexpr pte_t pte_present_bit = _PAGE_PRESENT;
constexpr pte_t pte_read_bit = _PAGE_READ;
constexpr pte_t pte_write_bit = _PAGE_WRITE;
constexpr pte_t pte_accessed_bit = _PAGE_ACCESSED;
constexpr pte_t pte_modified_bit = _PAGE_MODIFIED;
constexpr pte_t pte_global_bit = _PAGE_GLOBAL;
constexpr pte_t pte_valid_bit = _PAGE_VALID;
constexpr pte_t pte_dirty_bit = _PAGE_DIRTY;
constexpr pte_t pte_cache_mask = _CACHE_MASK;
constexpr pte_t pte_cacheable = _CACHE_CACHABLE_NONCOHERENT;
constexpr unsigned pte_pfn_shift = _PFN_SHIFT;

// The hardware bits, shifted by the refill handler, land on EntryLo's fields; the frame
// number lands on EntryLo's frame field in its 1 KiB units.
static_assert(_PAGE_GLOBAL >> _PTE_ENTRYLO_SHIFT == ENTRYLO_G);
static_assert(_PAGE_VALID >> _PTE_ENTRYLO_SHIFT == ENTRYLO_V);
static_assert(_PAGE_DIRTY >> _PTE_ENTRYLO_SHIFT == ENTRYLO_D);
static_assert(_CACHE_CACHABLE_NONCOHERENT >> _PTE_ENTRYLO_SHIFT == 3 << ENTRYLO_C_SHIFT);
static_assert((1u << _PFN_SHIFT) >> _PTE_ENTRYLO_SHIFT == (PAGE_SIZE >> 10) << ENTRYLO_PFN_SHIFT);
// The software bits fall off in the shift: the hardware never sees them.
static_assert(((_PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED) >>
	       _PTE_ENTRYLO_SHIFT) == 0);

// Kernel virtual areas: present, readable, writable, accessed, modified, global, valid,
// dirty, cacheable.
constexpr pte_t pte_kernel_prot = _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED |
				  _PAGE_MODIFIED | _PAGE_GLOBAL | _PAGE_VALID | _PAGE_DIRTY |
				  _CACHE_CACHABLE_NONCOHERENT;

inline bool pte_none(pte_t e) { return e == 0; }
inline bool pte_present(pte_t e) { return e & pte_present_bit; }
inline unsigned long pte_pfn(pte_t e) { return e >> pte_pfn_shift; }
// The page record of a present entry (valid only for frames below max_mapnr).
inline page *pte_page(pte_t e) { return mem_map + pte_pfn(e); }
inline pte_t mk_pte(const page *p, pte_t prot)
{
	return static_cast<pte_t>((p - mem_map) << pte_pfn_shift) | prot;
}

// Each operation moves the software bit and its hardware twin together, so the hardware never
// allows more than the software bits do.
inline pte_t pte_mkyoung(pte_t e)
{
	e |= pte_accessed_bit;
	return (e & pte_read_bit) ? e | pte_valid_bit : e;
}
inline pte_t pte_mkold(pte_t e) { return e & ~(pte_accessed_bit | pte_valid_bit); }
inline pte_t pte_mkdirty(pte_t e)
{
	e |= pte_modified_bit;
	return (e & pte_write_bit) ? e | pte_dirty_bit : e;
}
inline pte_t pte_mkclean(pte_t e) { return e & ~(pte_modified_bit | pte_dirty_bit); }
inline pte_t pte_mkwrite(pte_t e)
{
	e |= pte_write_bit;
	return (e & pte_modified_bit) ? e | pte_dirty_bit : e;
}
inline pte_t pte_wrprotect(pte_t e) { return e & ~(pte_write_bit | pte_dirty_bit); }

// --- swap entries in non-present entries --------------------------------------------------
// Bits 1-6 the swap-area index, bits 8-31 the page offset; bits 0 and 7 clear, so a swap
// entry is never taken for a present page.
struct swp_entry {
	u32 val;
};
inline swp_entry make_swp_entry(unsigned type, unsigned long offset)
{
	return {static_cast<u32>((type << 1) | (offset << 8))};
}
inline unsigned swp_type(swp_entry e) { return (e.val >> 1) & 0x3f; }
inline unsigned long swp_offset(swp_entry e) { return e.val >> 8; }
inline swp_entry pte_to_swp_entry(pte_t e) { return {e}; }
inline pte_t swp_entry_to_pte(swp_entry e) { return e.val; }

// --- protections ------------------------------------------------------------------------
// Indexed by the low four region flags (read 1, write 2, exec 4, shared 8). Private writable
// mappings start read-only (copy on write); exec implies read.
inline constexpr pte_t protection_map[16] = {
	0x601, 0x603, 0x603, 0x603, 0x603, 0x603, 0x603, 0x603,
	0x601, 0x603, 0x607, 0x607, 0x603, 0x603, 0x607, 0x607,
};

// --- directory entries ------------------------------------------------------------------

extern "C" pte_t invalid_pte_table[ptrs_per_pte];
// The kernel's directory (init_mm's); entries 512 and up are copied into every directory.
extern "C" pgd_t swapper_pg_dir[ptrs_per_pgd];
extern mm_struct init_mm;

inline unsigned pgd_index(unsigned long addr) { return addr >> pgdir_shift; }
inline unsigned pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (ptrs_per_pte - 1); }
inline pgd_t *pgd_offset_k(unsigned long addr) { return swapper_pg_dir + pgd_index(addr); }

inline bool pgd_none(pgd_t e) { return e == reinterpret_cast<pgd_t>(invalid_pte_table); }
// An entry whose table address lies outside RAM.
inline bool pgd_bad(pgd_t e)
{
	return (e & PAGE_MASK) < kernel_segment_start() || (e & PAGE_MASK) >= high_memory;
}
inline void pgd_clear(pgd_t *e) { *e = reinterpret_cast<pgd_t>(invalid_pte_table); }
inline pte_t *pgd_page(pgd_t e) { return reinterpret_cast<pte_t *>(e & PAGE_MASK); }
inline pte_t *pte_offset(pgd_t *dir, unsigned long addr) { return pgd_page(*dir) + pte_index(addr); }

// Every walker that meets a bad entry reports it with its source file and line, resets it to
// invalid_pte_table and skips that 4 MiB.
#define pgd_ERROR(e) printk("%s:%d: bad pmd %08lx.\n", __FILE_NAME__, __LINE__, (unsigned long)(e))

// --- the processor record and its page-table caches --------------------------------------

// Freed page tables and directories wait on two lists, linked through the first word of each
// free page (an emptied table has equal first and second words, so taking a page copies its
// second word over its first), and are taken before fresh pages.
struct cpu_record {
	u32 unused;
	unsigned long *pgd_quick;         // free page directories
	unsigned long *pte_quick;         // free page tables
	unsigned long pgtable_cache_size; // pages on both lists
	u32 asid_cache;                   // the TLB address-space identifier counter
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(cpu_record) == 20);
static_assert(__builtin_offsetof(cpu_record, asid_cache) == 16);
#endif

extern cpu_record cpu_data; // processor 0
// Trim the caches down to [0] pages when they hold more than [1] (sysctl "pagetable_cache").
extern int pgt_cache_water[2];

// A page table from the free list, or null.
pte_t *get_pte_fast();
void free_pte_fast(pte_t *table);

// The entry for addr in the table of directory entry `dir` of mm, allocating the table (from
// the free list, else a cleared fresh page) when the entry has none. Null when no page could
// be had. The allocation may sleep: the entry is tested again afterwards.
pte_t *pte_alloc(mm_struct *mm, pgd_t *dir, unsigned long addr);

// A new page directory (from the free list, else a fresh page with the kernel's half copied),
// or null; its release to the free list (kernel/memory/memory.cpp). Trimming the page-table
// cache by the water marks (kernel/cpu/mem.cpp).
pgd_t *pgd_alloc();
void pgd_free(pgd_t *pgd);
void check_pgt_cache();
