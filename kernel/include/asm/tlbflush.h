// The software-loaded TLB: 32 entries, each mapping an even/odd pair of 4 KiB pages for one
// 8-bit address-space identifier (ASID) or globally. Entries come only from the refill
// handler (random slot), the fast TLB-invalid/modified handlers (probed slot) and
// update_mmu_cache; memory management removes them with the flushes below. Each address space
// keeps its ASID context (0: never ran, so the TLB holds nothing of it); whole-space flushes
// only give it a new ASID.
#pragma once

#include <tavro/types.h>

struct mm_struct;
struct vm_area_struct;
struct task;

// The ASID counter: low 8 bits the hardware ASID, the upper bits a generation count.
#define ASID_MASK        0xff
#define ASID_FIRST_VERSION 0x100
#define ASID_INC         1

// EntryHi of an invalidated entry: a KSEG0 address (never translated), distinct per index.
#define TLB_INVALID_HI(index) (0x80000000u + (u32)(index) * 0x2000u)

// The page directory of the running address space, read by the refill handler.
extern "C" unsigned long pgd_current;
// Index of the next slot for add_temporary_entry, counting down from the TLB size - 1.
extern int temp_tlb_entry;

void r4k_tlb_init();
void local_flush_tlb_all();
void local_flush_tlb_mm(mm_struct *mm);
void local_flush_tlb_range(mm_struct *mm, unsigned long start, unsigned long end);
void local_flush_tlb_page(vm_area_struct *vma, unsigned long page);
#define flush_tlb_all()                 local_flush_tlb_all()
#define flush_tlb_mm(mm)                local_flush_tlb_mm(mm)
#define flush_tlb_range(mm, start, end) local_flush_tlb_range(mm, start, end)
#define flush_tlb_page(vma, page)       local_flush_tlb_page(vma, page)

// After a fault has set a page-table entry: load it into the TLB when the region belongs to
// the running address space.
void update_mmu_cache(vm_area_struct *vma, unsigned long address, u32 pte);

// Gives mm a new ASID from the counter (flushing the TLB when a generation is used up).
void get_new_mmu_context(mm_struct *mm);
// The number of even/odd pairs a range flush of [start, end) probes.
constexpr unsigned long tlb_range_pairs(unsigned long start, unsigned long end)
{
	return ((((end - start) + 0xfff) >> 12) + 1) >> 1;
}
// The ASID counter's next value: a wrapped low byte starts a new generation (the caller
// flushes the TLB), and a counter that wraps to 0 restarts at ASID_FIRST_VERSION.
constexpr u32 asid_next(u32 asid, bool *new_generation)
{
	u32 v = asid + ASID_INC;
	*new_generation = (v & ASID_MASK) == 0;
	if (v == 0)
		v = ASID_FIRST_VERSION;
	return v;
}

// Board mappings (no caller in this system). add_temporary_entry returns 0, or -ENOSPC with
// "No TLB space left for add_temporary_entry" when the slots would reach the wired ones.
void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);
int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);

// Debugging dumps on the console.
void dump_tlb(int first, int last);
void dump_tlb_all();
void dump_tlb_wired();
void dump_tlb_nonwired();
void dump_tlb_addr(unsigned long addr);
void dump_list_process(task *t, unsigned long address);
void dump_list_current(unsigned long address);
unsigned long vtop(unsigned long address);
void dump16(unsigned long *p);
