// TLB set-up, the flushes memory management calls when mappings change, ASID allocation, the
// loading of an entry after a fault, board mappings and the debugging dumps.
//
// Every sequence that changes EntryHi, EntryLo or Index runs with interrupts masked: the
// refill handler uses the same registers.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

// Keeps the TLB in step with the page tables by dropping entries one pair at a time or by giving a
// space a new ASID that its old entries cannot match. Set-up must run first: it resets Wired, sets
// the starting point for temporary slots and empties the TLB. Wired entries then grow up from slot
// 0 and temporary ones grow down from the top, while faults fill the slots between through the
// random write. Code that borrows EntryHi puts the running ASID back, because the processor
// matches user addresses against it.
extern "C" char except_vec0_r4000[], except_vec0_r4600[], except_vec0_nevada[];

unsigned long pgd_current;
// The lowest temporary slot handed out so far. It is decremented before use, so with 48 entries it
// starts at 47 and the first temporary entry lands in slot 46.
int temp_tlb_entry;

namespace {
constexpr u32 pm_4k = 0x1800; // PageMask of a 4 KiB page pair on this processor
// One TLB entry maps an even page and the odd page after it. With 4 KiB pages the mask is
// 0xffffe000, so 0x00403000 belongs to the pair at 0x00402000.
constexpr unsigned long pair_mask = PAGE_MASK << 1;

int tlb_size()
{
	return mips_cpu.tlbsize;
}

// Clears the probed slot (when the probe found one) to an unmatched entry.
void invalidate_probed()
{
	// A failed probe sets the top bit of Index, which reads as a negative int.
	int idx = (int)read_c0_index();
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	if (idx >= 0) {
		write_c0_entryhi(TLB_INVALID_HI(idx));
		tlb_write_indexed();
	}
}

// A new context changes only the mm; if that space is running, EntryHi must take the new ASID at
// once or refills would go on using the old one.
void set_current_asid_if_active(mm_struct *mm)
{
	if (mm == current->active_mm)
		write_c0_entryhi(mm->context & ASID_MASK);
}
} // namespace

void local_flush_tlb_all()
{
	irq_guard g;
	u32 old_ctx = read_c0_entryhi() & ASID_MASK;
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	// Starting at Wired spares the wired entries; temporary entries lie above it and are cleared
	// with the rest.
	for (int entry = (int)read_c0_wired(); entry < tlb_size(); entry++) {
		write_c0_index(entry);
		write_c0_entryhi(TLB_INVALID_HI(entry));
		tlb_write_indexed();
	}
	write_c0_entryhi(old_ctx);
}

void get_new_mmu_context(mm_struct *mm)
{
	bool new_generation;
	u32 asid = asid_next(cpu_data.asid_cache, &new_generation);
	// A new generation reuses hardware ASID values, so stale entries must go before the first one
	// is handed out, or a space could match another's translations. The flush restores the old
	// ASID, and loading the new one is left to the caller.
	if (new_generation)
		local_flush_tlb_all();
	cpu_data.asid_cache = asid;
	mm->context = asid;
}

// The old entries of the space become unreachable: they carry an ASID no one uses any more.
void local_flush_tlb_mm(mm_struct *mm)
{
	// A zero context means the space has no ASID yet, so no entry can carry one of its own.
	if (!mm->context)
		return;
	irq_guard g;
	get_new_mmu_context(mm);
	set_current_asid_if_active(mm);
}

void local_flush_tlb_range(mm_struct *mm, unsigned long start, unsigned long end)
{
	if (!mm->context)
		return;
	irq_guard g;
	// Past half the TLB, a new ASID replaces the probing: with 48 entries, 25 pairs or more take
	// this path.
	if (tlb_range_pairs(start, end) > (unsigned long)tlb_size() / 2) {
		get_new_mmu_context(mm);
		set_current_asid_if_active(mm);
		return;
	}
	u32 oldpid = read_c0_entryhi() & ASID_MASK;
	u32 newpid = mm->context & ASID_MASK;
	start &= pair_mask;
	// Rounds outwards to whole pairs: 0x5000 to 0x7000 becomes 0x4000 to 0x8000, two probes.
	end = (end + (PAGE_SIZE << 1) - 1) & pair_mask;
	for (; start < end; start += PAGE_SIZE << 1) {
		write_c0_entryhi(start | newpid);
		tlb_probe();
		invalidate_probed();
	}
	write_c0_entryhi(oldpid);
}

void local_flush_tlb_page(vm_area_struct *vma, unsigned long page)
{
	if (!vma->vm_mm->context)
		return;
	irq_guard g;
	u32 oldpid = read_c0_entryhi() & ASID_MASK;
	// The entry holds both pages of the pair, so the neighbouring page loses its translation too
	// and is reloaded on its next use.
	write_c0_entryhi((page & pair_mask) | (vma->vm_mm->context & ASID_MASK));
	tlb_probe();
	invalidate_probed();
	write_c0_entryhi(oldpid);
}

void update_mmu_cache(vm_area_struct *vma, unsigned long address, u32)
{
	// The entry is tagged with the ASID now in EntryHi, which is right only for the active space.
	if (current->active_mm != vma->vm_mm)
		return;
	irq_guard g;
	u32 pid = read_c0_entryhi() & ASID_MASK;
	address &= pair_mask;
	write_c0_entryhi(address | pid);
	pgd_t *dir = vma->vm_mm->pgd + pgd_index(address);
	// The address is already rounded to its pair, so pair[0] is the even page and pair[1] the odd
	// one.
	const pte_t *pair = pte_offset(dir, address);
	tlb_probe();
	int idx = (int)read_c0_index();
	// The probe leaves EntryHi as it was written above.
	write_c0_entrylo0(pair[0] >> _PTE_ENTRYLO_SHIFT);
	write_c0_entrylo1(pair[1] >> _PTE_ENTRYLO_SHIFT);
	// An entry that already matches is overwritten in place; a random write could leave two
	// entries for one address, which the TLB must never hold.
	if (idx < 0)
		tlb_write_random();
	else
		tlb_write_indexed();
	write_c0_entryhi(pid);
}

namespace {
// The caller must have masked interrupts. PageMask is restored because later TLB writes, the
// refill handler's included, take their page size from it.
void write_entry_at(int index, u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask)
{
	u32 old_ctx = read_c0_entryhi() & ASID_MASK;
	u32 old_pagemask = read_c0_pagemask();
	write_c0_index(index);
	write_c0_pagemask(pagemask);
	write_c0_entryhi(entryhi);
	write_c0_entrylo0(entrylo0);
	write_c0_entrylo1(entrylo1);
	tlb_write_indexed();
	write_c0_entryhi(old_ctx);
	write_c0_pagemask(old_pagemask);
}
} // namespace

void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask)
{
	irq_guard g;
	int wired = (int)read_c0_wired();
	// Raising Wired first puts the slot out of reach of random replacement: with Wired at 2 it
	// becomes 3 and the entry goes into slot 2.
	write_c0_wired(wired + 1);
	write_entry_at(wired, entrylo0, entrylo1, entryhi, pagemask);
}

int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask)
{
	irq_guard g;
	// Temporary slots may come down to Wired but not below it: with Wired at 2, slot 2 is the last
	// one granted.
	if (temp_tlb_entry - 1 < (int)read_c0_wired()) {
		printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
		return -ENOSPC;
	}
	write_entry_at(--temp_tlb_entry, entrylo0, entrylo1, entryhi, pagemask);
	return 0;
}

// --- set-up ---------------------------------------------------------------------------------

namespace {
// Implementations whose TLB size the probe knows, and processors without Config1, keep the
// probe's size. Reading Config1 takes a MIPS32 instruction that this kernel's image may not
// contain, so a processor that has it keeps the probe's size too.
void probe_tlb(u32 config)
{
	u32 impl = read_c0_prid() & 0xff00;
	if (impl == 0x1800 || impl == 0x1900 || impl == 0x2700)
		return;
	if (!(config & 0x80000000))
		return;
	if (!(config & 0x180))
		panic("No MMU present");
}
} // namespace

void r4k_tlb_init()
{
	probe_tlb(read_c0_config());
	write_c0_pagemask(pm_4k);
	// Wired must be 0 before the flush below, which starts there and so reaches every slot.
	write_c0_wired(0);
	temp_tlb_entry = tlb_size() - 1;
	local_flush_tlb_all();

	const u32 r4k = CPU_OPT_4KEX | CPU_OPT_4KTLB;
	if ((mips_cpu.options & r4k) != r4k)
		return;
	const char *refill = except_vec0_r4000;
	if (mips_cpu.cputype == CPU_NEVADA)
		refill = except_vec0_nevada;
	else if (mips_cpu.cputype == CPU_R4600)
		refill = except_vec0_r4600;
	// The handler is written as data, so the instruction cache must be flushed before the
	// processor can fetch it from the vector.
	memcpy((void *)KSEG0, refill, 0x80);
	flush_icache_range(KSEG0, KSEG0 + 0x80);
}

// --- debugging dumps --------------------------------------------------------------------------

namespace {
const char *pagemask_name(u32 pagemask)
{
	switch (pagemask) {
	case 0x1800:
		return "4kb";
	case 0x7800:
		return "16kb";
	case 0x1f800:
		return "64kb";
	case 0x7f800:
		return "256kb";
	default:
		return "unknown";
	}
}

void dump_entrylo(u32 lo)
{
	// Widened first so that the shift keeps the top six bits. A value of 0x4001f prints
	// pa=01000000 c=3 d=1 v=1 g=1.
	unsigned long long pa = ((unsigned long long)lo << 6) & ~0xfffull;
	printk("\t\t\t[pa=%08Lx c=%d d=%d v=%d g=%Ld]\n", pa, (int)((lo >> 3) & 7),
	       (int)((lo >> 2) & 1), (int)((lo >> 1) & 1), (long long)(lo & 1));
}
} // namespace

void dump_tlb(int first, int last)
{
	u32 asid = read_c0_entryhi() & ASID_MASK;
	printk("\n");
	for (int i = first; i <= last; i++) {
		u32 pagemask, entryhi, entrylo0, entrylo1;
		{
			// tlbr overwrites EntryHi, the EntryLo pair and PageMask, which a refill
			// taken in between would use: masked, and the live values put back.
			irq_guard g;
			u32 old_hi = read_c0_entryhi(), old_mask = read_c0_pagemask();
			write_c0_index(i);
			tlb_read();
			pagemask = read_c0_pagemask();
			entryhi = read_c0_entryhi();
			entrylo0 = read_c0_entrylo0();
			entrylo1 = read_c0_entrylo1();
			write_c0_entryhi(old_hi);
			write_c0_pagemask(old_mask);
		}
		// Skips entries at 0x8 addresses, which the processor never translates through the TLB,
		// and entries tagged with another ASID.
		if ((entryhi & 0xf0000000) == 0x80000000 || (entryhi & ASID_MASK) != asid)
			continue;
		printk("Index: %2d pgmask=%s ", i, pagemask_name(pagemask));
		printk("va=%08lx asid=%02lx\n", (unsigned long)(entryhi & 0xffffe000),
		       (unsigned long)(entryhi & ASID_MASK));
		dump_entrylo(entrylo0);
		dump_entrylo(entrylo1);
	}
}

void dump_tlb_all()
{
	dump_tlb(0, tlb_size() - 1);
}

void dump_tlb_wired()
{
	int wired = (int)read_c0_wired();
	printk("Wired: %d", wired);
	dump_tlb(0, wired);
}

void dump_tlb_nonwired()
{
	dump_tlb((int)read_c0_wired(), tlb_size() - 1);
}

void dump_tlb_addr(unsigned long addr)
{
	int index;
	{
		// Only the probe runs masked; dump_tlb takes its own guard for the read.
		irq_guard g;
		u32 oldpid = read_c0_entryhi() & ASID_MASK;
		write_c0_entryhi((addr & PAGE_MASK) | oldpid);
		tlb_probe();
		index = (int)read_c0_index();
		write_c0_entryhi(oldpid);
	}
	if (index < 0) {
		printk("No entry for address 0x%08lx in TLB\n", addr);
		return;
	}
	printk("Entry %d maps address 0x%08lx\n", index, addr);
	dump_tlb(index, index);
}

void dump_list_process(task *t, unsigned long address)
{
	printk("Addr                 == %08lx\n", address);
	printk("task                 == %p\n", (void *)t);
	printk("task->mm             == %p\n", (void *)t->mm);
	// Addresses from 0x80000000 up use the kernel's directory; below that, the task must have an
	// mm. The walk expects a page table to exist for the address.
	pgd_t *page_dir = address < 0x80000000 ? t->mm->pgd : swapper_pg_dir;
	printk("page_dir == %08lx\n", (unsigned long)page_dir);
	pgd_t *dir = page_dir + pgd_index(address);
	printk("pgd == %08lx, ", (unsigned long)dir);
	// The middle level is folded into the directory, so both names print the same pointer.
	printk("pmd == %08lx, ", (unsigned long)dir);
	pte_t *ptep = pte_offset(dir, address);
	printk("pte == %08lx, ", (unsigned long)ptep);
	pte_t e = *ptep;
	printk("page == %08lx\n", (unsigned long)e);
	static const struct {
		pte_t bit;
		const char *name;
	} bits[] = {{0x1, "present "}, {0x2, "read "},     {0x4, "write "},   {0x8, "accessed "},
		    {0x10, "modified "}, {0x20, "r4kbug "}, {0x40, "global "}, {0x80, "valid "}};
	// An entry whose low byte is 0x87 prints "present read write valid".
	for (const auto &b : bits)
		if (e & b.bit)
			printk("%s", b.name);
	printk("\n");
}

void dump_list_current(unsigned long address)
{
	dump_list_process(current, address);
}

unsigned long vtop(unsigned long address)
{
	pgd_t *dir = current->mm->pgd + pgd_index(address);
	pte_t e = *pte_offset(dir, address);
	// Yields an address in the uncached kernel segment: entry 0x01234187 and address 0x00400abc
	// give 0xa1234abc.
	return ((e | 0xa0000000) & PAGE_MASK) | (address & ~PAGE_MASK);
}

// Reads 16 words directly, two to a line, so all of them must be readable.
void dump16(unsigned long *p)
{
	for (int i = 0; i < 8; i++) {
		printk("*%08lx == %08lx, ", (unsigned long)p, *p);
		p++;
		printk("*%08lx == %08lx\n", (unsigned long)p, *p);
		p++;
	}
}
