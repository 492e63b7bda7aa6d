// In-kernel tests of kernel virtual memory: TLB refills of the vmalloc area from the kernel's
// page table, the directory entry a kernel-area fault copies, the TLB operations memory
// management calls (address-space numbers, range and page flushes, the load after a fault,
// board mappings), and the freeing of the initial RAM disk's pages.
#include "ktest.h"
#include "user_mode.h"

#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/vmalloc.h>

namespace {

// --- TLB refills of kernel virtual areas --------------------------------------------------

// The TLB entry that maps addr now, in EntryLo form without the global bit; 0 when none.
u32 tlb_entrylo_of(unsigned long addr)
{
	irq_guard g;
	u32 old = read_c0_entryhi();
	write_c0_entryhi((addr & ~0x1fffu) | (old & ASID_MASK));
	tlb_probe();
	int index = (int)read_c0_index();
	u32 lo = 0;
	if (index >= 0) {
		tlb_read();
		lo = (addr & PAGE_SIZE) ? read_c0_entrylo1() : read_c0_entrylo0();
	}
	write_c0_entryhi(old);
	return lo & ~1u;
}

KTEST(vmalloc_area_is_refilled_from_the_kernel_page_table)
{
	volatile u32 *p = (volatile u32 *)vmalloc(2 * PAGE_SIZE);
	KT_EXPECT(p != nullptr);
	if (!p)
		return;
	KT_EXPECT((unsigned long)p >= vmalloc_start);
	local_flush_tlb_all();
	p[0] = 0x12345678;
	p[1024] = 0x9abcdef0;
	for (int i = 0; i < 2; i++) {
		unsigned long addr = (unsigned long)p + i * PAGE_SIZE;
		pte_t e = *pte_offset(pgd_offset_k(addr), addr);
		KT_EXPECT(pte_present(e));
		KT_EXPECT_EQ(tlb_entrylo_of(addr), (e >> 6) & ~1u);
		u32 via_kseg0 = *(volatile u32 *)phys_to_virt(pte_pfn(e) << PAGE_SHIFT);
		KT_EXPECT_EQ(via_kseg0, i ? 0x9abcdef0 : 0x12345678);
	}
	local_flush_tlb_all();
	KT_EXPECT_EQ(tlb_entrylo_of((unsigned long)p), 0);
	KT_EXPECT_EQ(p[1024], 0x9abcdef0); // refilled again
	vfree((void *)p);
}

// From a process: the refill reads the kernel area's table through the process's own
// directory (pgd_current), whose kernel half is the kernel's.
struct vmalloc_case {
	u32 seen;
	bool own_directory, same_table;
};

int vmalloc_in_space(void *arg)
{
	auto *c = static_cast<vmalloc_case *>(arg);
	volatile u32 *p = (volatile u32 *)vmalloc(PAGE_SIZE);
	if (!p)
		return 1;
	unsigned long addr = (unsigned long)p;
	pte_t e = *pte_offset(pgd_offset_k(addr), addr);
	*(volatile u32 *)phys_to_virt(pte_pfn(e) << PAGE_SHIFT) = 0x600dcafe;
	{
		irq_guard g;
		c->own_directory = pgd_current == (unsigned long)current->mm->pgd &&
				   current->mm->pgd != swapper_pg_dir;
		local_flush_tlb_all();
		c->seen = p[0];
	}
	unsigned idx = pgd_index(addr);
	c->same_table = current->mm->pgd[idx] == swapper_pg_dir[idx];
	vfree((void *)p);
	return 0;
}

KTEST(vmalloc_area_is_refilled_in_a_process_through_its_directory)
{
	vmalloc_case c = {};
	KT_EXPECT_EQ(run_in_new_space(vmalloc_in_space, &c), 0);
	KT_EXPECT(c.own_directory);
	KT_EXPECT_EQ(c.seen, 0x600dcafe);
	KT_EXPECT(c.same_table);
}

// A directory made before the kernel area got its page table lacks the entry: the fault
// copies it from the kernel's directory and the access goes on.
KTEST(kernel_area_fault_copies_the_directory_entry)
{
	volatile u32 *p = (volatile u32 *)vmalloc(PAGE_SIZE);
	pgd_t *dir = (pgd_t *)get_zeroed_page(gfp_kernel);
	KT_EXPECT(p && dir);
	if (!p || !dir)
		return;
	p[0] = 0x55aa55aa;
	unsigned idx = pgd_index((unsigned long)p);
	memcpy(dir, swapper_pg_dir, PAGE_SIZE);
	pgd_clear(&dir[idx]);
	mm_struct fake = {};
	fake.pgd = dir;
	fake.context = current->active_mm->context;

	mm_struct *old_mm;
	unsigned long old_pgd;
	{
		irq_guard g;
		old_mm = current->active_mm;
		old_pgd = pgd_current;
		current->active_mm = &fake;
		pgd_current = (unsigned long)dir;
		local_flush_tlb_all();
	}
	u32 v = p[0];
	{
		irq_guard g;
		current->active_mm = old_mm;
		pgd_current = old_pgd;
		local_flush_tlb_all();
	}
	KT_EXPECT_EQ(v, 0x55aa55aa);
	KT_EXPECT_EQ(dir[idx], swapper_pg_dir[idx]);
	free_page((unsigned long)dir);
	vfree((void *)p);
}

// --- the TLB operations memory management calls -----------------------------------------

// The entries below are planted with both halves invalid (EntryLo 0), so that nothing can be
// reached through them, and every test sweeps the TLB when it is done.
void put_entry(int index, u32 entryhi)
{
	u32 old = read_c0_entryhi();
	write_c0_index((u32)index);
	write_c0_entryhi(entryhi);
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	tlb_write_indexed();
	write_c0_entryhi(old);
}

// The index of the entry matching entryhi, or -1.
int find_entry(u32 entryhi)
{
	u32 old = read_c0_entryhi();
	write_c0_entryhi(entryhi);
	tlb_probe();
	int index = (int)read_c0_index();
	write_c0_entryhi(old);
	return index < 0 ? -1 : index;
}

// After a test moved the counter on: the running space gets a number of the counter's
// generation, as a switch to it would give.
void renumber_current()
{
	if (mm_struct *mm = current->active_mm) {
		get_new_mmu_context(mm);
		write_c0_entryhi(mm->context & ASID_MASK);
	}
}

constexpr u32 planted_base = 0x01000000; // an address pair of no space of these tests

KTEST(tlb_asid_wrap_sweeps_the_entries_before_the_new_number_is_used)
{
	irq_guard g;
	const u32 generation = cpu_data.asid_cache & ~ASID_MASK;
	mm_struct a = {};
	// The last number of the generation: no sweep yet.
	cpu_data.asid_cache = generation | 0xfe;
	put_entry(20, planted_base | 0x33);
	get_new_mmu_context(&a);
	KT_EXPECT_EQ(a.context, generation | 0xff);
	KT_EXPECT_EQ(find_entry(planted_base | 0x33), 20);
	// The low byte wraps: every entry but the wired ones goes, then number 0 of the next
	// generation is given.
	write_c0_wired(1);
	put_entry(0, planted_base | 0x44);
	get_new_mmu_context(&a);
	KT_EXPECT_EQ(a.context, generation + 0x100);
	KT_EXPECT_EQ(cpu_data.asid_cache, a.context);
	KT_EXPECT_EQ(find_entry(planted_base | 0x33), -1);
	KT_EXPECT_EQ(find_entry(planted_base | 0x44), 0);
	write_c0_wired(0);
	// The whole counter wraps: it starts again at 0x100, after a sweep.
	cpu_data.asid_cache = 0xffffffff;
	put_entry(20, planted_base | 0x33);
	get_new_mmu_context(&a);
	KT_EXPECT_EQ(a.context, 0x100);
	KT_EXPECT_EQ(find_entry(planted_base | 0x33), -1);
	// Back past every number given out before the test.
	cpu_data.asid_cache = a.context = generation + 0x1ff;
	local_flush_tlb_all();
	renumber_current();
}

KTEST(tlb_range_flush_probes_up_to_16_pairs_and_renumbers_the_space_beyond)
{
	irq_guard g;
	mm_struct a = {};
	get_new_mmu_context(&a);
	const u32 asid = a.context & ASID_MASK, other = (asid + 1) & ASID_MASK;
	// The 16 pairs of 32 pages, the pair after them, and the first pair for another number.
	for (int i = 0; i < 16; i++)
		put_entry(i, (planted_base + i * 0x2000) | asid);
	put_entry(16, (planted_base + 16 * 0x2000) | asid);
	put_entry(17, planted_base | other);
	const u32 before = a.context;
	local_flush_tlb_range(&a, planted_base, planted_base + 32 * PAGE_SIZE);
	KT_EXPECT_EQ(a.context, before);
	int left = 0;
	for (int i = 0; i < 16; i++)
		left += find_entry((planted_base + i * 0x2000) | asid) >= 0;
	KT_EXPECT_EQ(left, 0);
	KT_EXPECT_EQ(find_entry((planted_base + 16 * 0x2000) | asid), 16);
	KT_EXPECT_EQ(find_entry(planted_base | other), 17);
	// One byte of an odd page takes its pair, rounded out to 8 KiB on both sides.
	put_entry(3, (planted_base + 0x2000) | asid);
	local_flush_tlb_range(&a, planted_base + 0x3000, planted_base + 0x3001);
	KT_EXPECT_EQ(find_entry((planted_base + 0x2000) | asid), -1);
	KT_EXPECT_EQ(find_entry((planted_base + 16 * 0x2000) | asid), 16);
	// 33 pages are 17 pairs: the space takes a new number and the entries stay, unreachable.
	local_flush_tlb_range(&a, planted_base, planted_base + 33 * PAGE_SIZE);
	KT_EXPECT(a.context != before);
	KT_EXPECT_EQ(find_entry((planted_base + 16 * 0x2000) | asid), 16);
	// A space that never ran has nothing in the TLB: nothing is done, no number taken.
	mm_struct never = {};
	put_entry(18, planted_base | (never.context & ASID_MASK));
	local_flush_tlb_range(&never, planted_base, planted_base + PAGE_SIZE);
	local_flush_tlb_mm(&never);
	KT_EXPECT_EQ(never.context, 0);
	KT_EXPECT_EQ(find_entry(planted_base | 0), 18);
	local_flush_tlb_all();
}

KTEST(tlb_page_flush_takes_the_pair_of_its_space_only)
{
	irq_guard g;
	mm_struct a = {};
	get_new_mmu_context(&a);
	const u32 asid = a.context & ASID_MASK, other = (asid + 1) & ASID_MASK;
	vm_area_struct region = {};
	region.vm_mm = &a;
	put_entry(4, planted_base | asid);
	put_entry(5, planted_base | other);
	put_entry(6, (planted_base + 0x2000) | asid);
	local_flush_tlb_page(&region, planted_base + 0x1abc);
	KT_EXPECT_EQ(find_entry(planted_base | asid), -1);
	KT_EXPECT_EQ(find_entry(planted_base | other), 5);
	KT_EXPECT_EQ(find_entry((planted_base + 0x2000) | asid), 6);
	// The invalidated slot holds its own KSEG0 address, matching nothing else.
	write_c0_index(4);
	u32 old = read_c0_entryhi();
	tlb_read();
	u32 hi = read_c0_entryhi(), lo0 = read_c0_entrylo0(), lo1 = read_c0_entrylo1();
	write_c0_entryhi(old);
	write_c0_pagemask(0x1800);
	KT_EXPECT_EQ(hi & ~0xffu, TLB_INVALID_HI(4));
	KT_EXPECT_EQ(lo0, 0);
	KT_EXPECT_EQ(lo1, 0);
	local_flush_tlb_all();
}

// Board mappings: wired entries stay through a sweep; temporary ones are taken from the top
// down and stop above the wired ones.
KTEST(tlb_wired_and_temporary_entries)
{
	irq_guard g;
	const int saved_temp = temp_tlb_entry;
	add_wired_entry(0, 0, planted_base | 0x55, 0x1800);
	KT_EXPECT_EQ(read_c0_wired(), 1);
	KT_EXPECT_EQ(find_entry(planted_base | 0x55), 0);
	temp_tlb_entry = 3;
	KT_EXPECT_EQ(add_temporary_entry(0, 0, (planted_base + 0x2000) | 0x55, 0x1800), 0);
	KT_EXPECT_EQ(temp_tlb_entry, 2);
	KT_EXPECT_EQ(add_temporary_entry(0, 0, (planted_base + 0x4000) | 0x55, 0x1800), 0);
	KT_EXPECT_EQ(temp_tlb_entry, 1);
	u32 start = log_end;
	KT_EXPECT_EQ(add_temporary_entry(0, 0, (planted_base + 0x6000) | 0x55, 0x1800), -ENOSPC);
	KT_EXPECT(logged_since(start, "<4>No TLB space left for add_temporary_entry\n"));
	KT_EXPECT_EQ(find_entry((planted_base + 0x2000) | 0x55), 2);
	KT_EXPECT_EQ(find_entry((planted_base + 0x4000) | 0x55), 1);
	KT_EXPECT_EQ(find_entry(planted_base | 0x55), 0);
	KT_EXPECT_EQ(find_entry((planted_base + 0x6000) | 0x55), -1);
	local_flush_tlb_all();
	KT_EXPECT_EQ(find_entry(planted_base | 0x55), 0);
	KT_EXPECT_EQ(find_entry((planted_base + 0x2000) | 0x55), -1);
	write_c0_wired(0);
	temp_tlb_entry = saved_temp;
	local_flush_tlb_all();
	KT_EXPECT_EQ(find_entry(planted_base | 0x55), -1);
}

// The dump of an entry of the running number, skipping invalidated entries and other
// numbers; a probe for an address names the entry or says there is none.
KTEST(tlb_dump_texts)
{
	irq_guard g;
	const u32 asid = read_c0_entryhi() & ASID_MASK;
	u32 old = read_c0_entryhi();
	write_c0_index(7);
	write_c0_entryhi(0x00402000 | asid);
	write_c0_entrylo0(0x123 << 6 | 3 << 3 | 0x6); // cache mode 3, dirty, valid
	write_c0_entrylo1(0x456 << 6 | 2 << 3 | 0x2); // cache mode 2, valid
	tlb_write_indexed();
	write_c0_entryhi(old);
	put_entry(8, 0x00404000 | ((asid + 1) & ASID_MASK));
	u32 start = log_end;
	dump_tlb(6, 8);
	char want[160];
	sprintf(want, "Index:  7 pgmask=4kb va=00402000 asid=%02x\n", asid);
	KT_EXPECT(logged_since(start, want));
	KT_EXPECT(logged_since(start, "\t\t\t[pa=00123000 c=3 d=1 v=1 g=0]\n"));
	KT_EXPECT(logged_since(start, "\t\t\t[pa=00456000 c=2 d=0 v=1 g=0]\n"));
	KT_EXPECT(!logged_since(start, "Index:  6"));
	KT_EXPECT(!logged_since(start, "Index:  8"));
	start = log_end;
	dump_tlb_addr(0x00403abc);
	KT_EXPECT(logged_since(start, "Entry 7 maps address 0x00403abc\n"));
	KT_EXPECT(logged_since(start, want));
	start = log_end;
	dump_tlb_addr(0x00404000);
	KT_EXPECT(logged_since(start, "No entry for address 0x00404000 in TLB\n"));
	local_flush_tlb_all();
}

// An address of a 4 MiB stretch without a page table: the refill loads the pair from the
// table of zero entries, so what it leaves in the TLB is not valid, and the fault that follows
// decides (here: no region, EFAULT). No table is made for it.
struct no_table_case {
	int got, index;
	u32 lo0, lo1;
	bool still_none;
};

int no_table_in_space(void *arg)
{
	auto *c = static_cast<no_table_case *>(arg);
	const unsigned long addr = 0x50000000;
	mm_struct *mm = current->mm;
	if (!pgd_none(mm->pgd[pgd_index(addr)]))
		return 1;
	u32 v = 0;
	c->got = get_user(v, user_ptr<const u32>(addr));
	irq_guard g;
	c->index = find_entry((u32)addr | (mm->context & ASID_MASK));
	if (c->index >= 0) {
		u32 old = read_c0_entryhi();
		write_c0_index((u32)c->index);
		tlb_read();
		c->lo0 = read_c0_entrylo0();
		c->lo1 = read_c0_entrylo1();
		write_c0_entryhi(old);
	}
	c->still_none = pgd_none(mm->pgd[pgd_index(addr)]);
	return 0;
}

KTEST(tlb_refill_without_a_page_table_loads_nothing_valid)
{
	no_table_case c = {1, -2, 0xffffffff, 0xffffffff, false};
	KT_EXPECT_EQ(run_in_new_space(no_table_in_space, &c), 0);
	KT_EXPECT_EQ(c.got, -EFAULT);
	KT_EXPECT(c.still_none);
	KT_EXPECT(c.index >= 0); // nothing took the slot between the fault and the probe
	KT_EXPECT_EQ(c.lo0 & 2, 0);
	KT_EXPECT_EQ(c.lo1 & 2, 0);
}

// The dump of one address of a process: its directory, the entry's address and value, and
// the names of the entry's set bits; vtop's value.
struct list_case {
	bool texts, flags;
	unsigned long vtop, want_vtop;
};

int list_in_space(void *arg)
{
	auto *c = static_cast<list_case *>(arg);
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long addr = do_mmap_pgoff(nullptr, 0, PAGE_SIZE, prot_read | prot_write,
					   map_private | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	if ((addr & ~PAGE_MASK) || copy_to_user(user_ptr<void>(addr), "x", 1))
		return 1;
	const unsigned long at = addr + 0x123;
	pgd_t *dir = mm->pgd + pgd_index(at);
	pte_t *ptep = pte_offset(dir, at);
	u32 start = log_end;
	dump_list_current(at);
	char want[64];
	bool ok = true;
	sprintf(want, "Addr                 == %08lx\n", at);
	ok = ok && logged_since(start, want);
	sprintf(want, "page_dir == %08lx\n", (unsigned long)mm->pgd);
	ok = ok && logged_since(start, want);
	sprintf(want, "pgd == %08lx, ", (unsigned long)dir);
	ok = ok && logged_since(start, want);
	sprintf(want, "pte == %08lx, page == %08lx\n", (unsigned long)ptep, (unsigned long)*ptep);
	ok = ok && logged_since(start, want);
	c->texts = ok;
	// A written private page: present, readable, writable, accessed, modified and valid.
	c->flags = logged_since(start, "present read write accessed modified valid \n");
	c->vtop = vtop(at);
	c->want_vtop = ((*ptep | 0xa0000000) & PAGE_MASK) | 0x123;
	return 0;
}

KTEST(tlb_dump_of_an_address_of_a_process)
{
	list_case c = {};
	KT_EXPECT_EQ(run_in_new_space(list_in_space, &c), 0);
	KT_EXPECT(c.texts);
	KT_EXPECT(c.flags);
	KT_EXPECT_EQ(c.vtop, c.want_vtop);
}

struct update_case {
	int own, others;
	u32 lo0, lo1, want0, want1;
};

int update_in_space(void *arg)
{
	auto *c = static_cast<update_case *>(arg);
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long addr = do_mmap_pgoff(nullptr, 0, 2 * PAGE_SIZE, prot_read | prot_write,
					   map_private | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	if (addr & ~PAGE_MASK)
		return 1;
	// Both pages written: their entries are present; the pair is the one of addr when
	// addr starts one.
	if (copy_to_user(user_ptr<void>(addr), "ab", 1) ||
	    copy_to_user(user_ptr<void>(addr + PAGE_SIZE), "cd", 1))
		return 2;
	unsigned long pair = (addr & 0x1fff) ? addr + PAGE_SIZE : addr;
	vm_area_struct *vma = find_vma(mm, addr);
	const pte_t *ptes = pte_offset(mm->pgd + pgd_index(pair), pair);
	c->want0 = ptes[0] >> 6;
	c->want1 = ptes[1] >> 6;
	irq_guard g;
	const u32 hi = (u32)pair | (mm->context & ASID_MASK);
	// Another space's region: nothing is loaded.
	mm_struct other = {};
	other.pgd = mm->pgd;
	vm_area_struct foreign = *vma;
	foreign.vm_mm = &other;
	local_flush_tlb_page(vma, pair);
	update_mmu_cache(&foreign, pair, ptes[0]);
	c->others = find_entry(hi);
	// The running space's: the pair's two entries, at once.
	update_mmu_cache(vma, pair + 100, ptes[0]);
	c->own = find_entry(hi);
	if (c->own >= 0) {
		u32 old = read_c0_entryhi();
		write_c0_index((u32)c->own);
		tlb_read();
		c->lo0 = read_c0_entrylo0();
		c->lo1 = read_c0_entrylo1();
		write_c0_entryhi(old);
	}
	return 0;
}

// A whole-space flush renumbers the space; the running one's new number is loaded at once,
// another's is not.
struct renumber_case {
	u32 before, after, entryhi, other_entryhi;
};

int renumber_in_space(void *arg)
{
	auto *c = static_cast<renumber_case *>(arg);
	irq_guard g;
	mm_struct *mm = current->mm;
	c->before = mm->context;
	local_flush_tlb_mm(mm);
	c->after = mm->context;
	c->entryhi = read_c0_entryhi() & ASID_MASK;
	mm_struct other = {};
	get_new_mmu_context(&other);
	local_flush_tlb_mm(&other);
	c->other_entryhi = read_c0_entryhi() & ASID_MASK;
	return 0;
}

KTEST(tlb_whole_space_flush_renumbers_and_loads_the_running_number)
{
	renumber_case c = {};
	KT_EXPECT_EQ(run_in_new_space(renumber_in_space, &c), 0);
	KT_EXPECT(c.before != 0 && c.after != c.before);
	KT_EXPECT_EQ(c.entryhi, c.after & ASID_MASK);
	KT_EXPECT_EQ(c.other_entryhi, c.after & ASID_MASK);
}

KTEST(tlb_update_after_a_fault_loads_the_pair_of_the_running_space_only)
{
	update_case c = {-2, -2, 0, 0, 0, 0};
	KT_EXPECT_EQ(run_in_new_space(update_in_space, &c), 0);
	KT_EXPECT_EQ(c.others, -1);
	KT_EXPECT(c.own >= 0);
	KT_EXPECT(c.want0 & 2); // valid: the page was written
	KT_EXPECT_EQ(c.lo0, c.want0);
	KT_EXPECT_EQ(c.lo1, c.want1);
}

// The initial RAM disk's pages go back whole: a partial page at either end of the image
// may hold other data. The message gives the image's own size.
KTEST(free_initrd_mem_frees_only_whole_pages)
{
	unsigned long block = __get_free_pages(gfp_kernel, 1);
	KT_EXPECT(block != 0);
	if (!block)
		return;
	page *first = virt_to_page(block), *second = first + 1;
	// As the boot-time allocator leaves the pages of an initial RAM disk: reserved, unused.
	for (int i = 0; i < 2; i++) {
		page_set(first + i, pg_reserved);
		set_page_count(first + i, 0);
	}
	u32 start = log_end;
	free_initrd_mem(block + 100, block + 2 * PAGE_SIZE - 100);
	KT_EXPECT(logged_since(start, "Freeing initrd memory: 7k freed"));
	KT_EXPECT(page_test(first, pg_reserved) && page_test(second, pg_reserved));
	start = log_end;
	free_initrd_mem(block, block + PAGE_SIZE + 100);
	KT_EXPECT(logged_since(start, "Freeing initrd memory: 4k freed"));
	KT_EXPECT(!page_test(first, pg_reserved));
	KT_EXPECT_EQ(first->count, 0); // back on a free list
	KT_EXPECT(page_test(second, pg_reserved));
	free_initrd_mem(block + PAGE_SIZE, block + 2 * PAGE_SIZE);
	KT_EXPECT(!page_test(second, pg_reserved));
}
} // namespace
