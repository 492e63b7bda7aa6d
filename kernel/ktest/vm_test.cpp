// In-kernel tests of demand paging and the region calls with user programs in address spaces
// of their own: zero page and fresh pages, copy on write after fork, the signals of bad
// accesses, kernel accesses to user memory, and mmap, brk, mprotect, mremap and mlock as a
// program sees them. Also the cost of a zero-fill and a copy-on-write fault.
#include "ktest.h"
#include "user_mode.h"

#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>
#include <tavro/string.h>

namespace {

// Programs: a0 is the shared page; $20 keeps it. CHECKPOINT(n) stops until the test resumes n.
#define CHECKPOINT(n)                                                                         \
	"	li	$8, " #n "\n"                                                         \
	"	sw	$8, 0($20)\n"                                                         \
	"1:	lw	$9, 4($20)\n"                                                         \
	"	bne	$9, $8, 1b\n"                                                         \
	"	nop\n"
#define EXIT(code)                                                                            \
	"	li	$4, " #code "\n"                                                      \
	"	li	$2, 4001\n"                                                           \
	"	syscall\n"                                                                    \
	"1:	b	1b\n"                                                                 \
	"	nop\n"
#define PROGRAM(name, body)                                                                   \
	__asm__(".pushsection .text\n.set push\n.set noreorder\n"                             \
		".globl " #name "\n" #name ":\n"                                              \
		"	move	$20, $4\n" body ".globl " #name "_end\n" #name "_end:\n"      \
		".set pop\n.popsection\n");                                                   \
	extern "C" char name[], name##_end[];

constexpr unsigned long anon = 0x20000000;

pte_t pte_of(mm_struct *mm, unsigned long addr)
{
	pgd_t *dir = pgd_offset(mm, addr);
	return pgd_none(*dir) ? 0 : *pte_offset(dir, addr);
}

unsigned count_regions(mm_struct *mm)
{
	unsigned n = 0;
	for (vm_area_struct *v = mm->mmap; v; v = v->vm_next)
		n++;
	return n;
}

// --- zero page, then a fresh page ------------------------------------------------------------

// [2] the word read, [3] the word read back after the write.
PROGRAM(fault_prog,
	"	lui	$16, 0x2000\n"
	"	lw	$17, 0($16)\n"
	"	sw	$17, 8($20)\n"
	CHECKPOINT(1)
	"	li	$18, 0x5a5a\n"
	"	sw	$18, 0($16)\n"
	"	lw	$19, 0($16)\n"
	"	sw	$19, 12($20)\n"
	CHECKPOINT(2)
	EXIT(0))

KTEST(a_read_fault_maps_the_zero_page_and_a_write_fault_one_fresh_page)
{
	static const user_region regions[] = {{anon, 4 * PAGE_SIZE, prot_read | prot_write, map_private}};
	user_image img = {fault_prog, fault_prog_end, regions, 1};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT(up.wait_checkpoint(1));
	mm_struct *mm = up.mm();
	unsigned long rss = mm->rss;
	pte_t e = pte_of(mm, anon);
	KT_EXPECT(pte_present(e));
	KT_EXPECT_EQ(pte_pfn(e), virt_to_phys(empty_zero_page) >> PAGE_SHIFT);
	KT_EXPECT(!(e & pte_write_bit));
	KT_EXPECT_EQ(up.shared()[2], 0);
	KT_EXPECT_EQ(rss, 1); // the code page: the zero page is not counted
	u32 minflt = up.tsk()->min_flt;
	up.resume(1);

	KT_EXPECT(up.wait_checkpoint(2));
	e = pte_of(mm, anon);
	KT_EXPECT_EQ(mm->rss, rss + 1);
	KT_EXPECT_EQ(up.tsk()->min_flt, minflt + 1);
	KT_EXPECT(pte_present(e) && (e & pte_write_bit) && (e & pte_modified_bit));
	KT_EXPECT(pte_pfn(e) != virt_to_phys(empty_zero_page) >> PAGE_SHIFT);
	KT_EXPECT_EQ(up.shared()[3], 0x5a5a);
	if (pte_present(e) && pte_pfn(e) < max_mapnr) {
		const u32 *k = (const u32 *)page_address(pte_page(e));
		KT_EXPECT_EQ(k[0], 0x5a5a);
		KT_EXPECT_EQ(k[1], 0); // cleared
		KT_EXPECT_EQ(k[1023], 0);
	}
	// The next page of the region was never touched.
	KT_EXPECT_EQ(pte_of(mm, anon + PAGE_SIZE), 0);
	up.resume(2);
	KT_EXPECT_EQ(up.wait_exit(), 0);
}

// --- copy on write after fork ------------------------------------------------------------

// The program is ktest/user/fork_sums.c, linked at user_text.
extern "C" char ktest_user_fork_sums[], ktest_user_fork_sums_end[];

KTEST(fork_copies_a_private_page_on_the_first_write_of_either_side)
{
	static const user_region regions[] = {{anon, PAGE_SIZE, prot_read | prot_write, map_private}};
	user_image img = {ktest_user_fork_sums, ktest_user_fork_sums_end, regions, 1};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT_EQ(up.wait_exit(), 0);
	const u32 sum = 3 * (1023 * 1024 / 2) + 1024;
	volatile u32 *r = up.shared();
	KT_EXPECT((int)r[5] > 0);
	KT_EXPECT_EQ(r[3], sum + 1024 * 0x100); // the child's copy
	KT_EXPECT_EQ(r[2], sum);                 // the parent's page, untouched by the child
	KT_EXPECT_EQ(r[4], sum + 1024 * 0x200); // and written after the child went
	KT_EXPECT_EQ(up.signal().sig, 0);
}

// The program is ktest/user/shared_anon.c.
extern "C" char ktest_user_shared_anon[], ktest_user_shared_anon_end[];

KTEST(a_shared_anonymous_mapping_is_one_memory_for_parent_and_child)
{
	user_image img = {ktest_user_shared_anon, ktest_user_shared_anon_end};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT_EQ(up.wait_exit(), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT(r[2] >= task_unmapped_base && r[2] + 0x2000 <= r[3]); // the search goes upwards
	KT_EXPECT((int)r[6] > 0);
	KT_EXPECT_EQ(r[4], 0xc0de); // the child's write, in the shared page
	KT_EXPECT_EQ(r[7], 0xbeef);
	KT_EXPECT_EQ(r[5], 1);      // not in the private one
	KT_EXPECT_EQ(up.signal().sig, 0);
}

// --- stack growth -------------------------------------------------------------------------

// Stores 32 KiB below the stack region (which starts at user_stack_top - user_stack_size).
PROGRAM(stack_grow_prog,
	"	lui	$8, 0x7ffe\n"
	"	sw	$0, 0($8)\n"
	CHECKPOINT(1)
	EXIT(0))

KTEST(a_store_below_the_stack_grows_it_within_the_stack_limit)
{
	user_image img = {stack_grow_prog, stack_grow_prog_end};
	static_assert(user_stack_top - user_stack_size == 0x7ffe8000);
	{
		user_process up;
		KT_EXPECT(up.start(img));
		if (!up.tsk())
			return;
		KT_EXPECT(up.wait_checkpoint(1));
		vm_area_struct *v = find_vma(up.mm(), 0x7ffe0000);
		KT_EXPECT(v && v->vm_start == 0x7ffe0000 && v->vm_end == user_stack_top);
		KT_EXPECT(pte_present(pte_of(up.mm(), 0x7ffe0000)));
		up.resume(1);
		KT_EXPECT_EQ(up.wait_exit(), 0);
	}
	// With a stack limit of the region's own size, the same store is a fault on no mapping.
	rlimit saved = current->rlim[RLIMIT_STACK];
	current->rlim[RLIMIT_STACK].rlim_cur = user_stack_size; // inherited by the program
	user_process up;
	bool started = up.start(img);
	current->rlim[RLIMIT_STACK] = saved;
	KT_EXPECT(started);
	if (!started)
		return;
	KT_EXPECT_EQ(up.wait_exit(), 11);
	KT_EXPECT_EQ(up.signal().sig, 11);
	KT_EXPECT_EQ(up.signal().code, 1); // no mapping
	KT_EXPECT_EQ(up.signal().addr, 0x7ffe0000);
}

// --- bad accesses ---------------------------------------------------------------------------

PROGRAM(unmapped_read_prog,
	"	lui	$8, 0x3000\n"
	"	lw	$9, 8($8)\n"
	EXIT(0))
PROGRAM(readonly_write_prog,
	"	lui	$8, 0x2000\n"
	"	lw	$9, 4($8)\n"
	"	sw	$9, 4($8)\n"
	EXIT(0))

KTEST(bad_user_accesses_raise_sigsegv_with_the_fault_address_and_its_code)
{
	static const user_region ro[] = {{anon, PAGE_SIZE, prot_read, map_private}};
	struct {
		const char *what;
		user_image img;
		int code;
		u32 addr;
	} cases[] = {
		{"no region", {unmapped_read_prog, unmapped_read_prog_end}, 1, 0x30000008},
		{"write to a read-only region", {readonly_write_prog, readonly_write_prog_end, ro, 1},
		 2, anon + 4},
	};
	for (auto &c : cases) {
		user_process up;
		KT_EXPECT(up.start(c.img));
		if (!up.tsk())
			continue;
		unsigned status = up.wait_exit();
		if (status != 11)
			ktest_fail(__FILE__, __LINE__, "%s: status %u", c.what, status);
		KT_EXPECT_EQ(up.signal().sig, 11);
		KT_EXPECT_EQ(up.signal().code, c.code);
		KT_EXPECT_EQ(up.signal().addr, c.addr);
		KT_EXPECT_EQ(up.signal().badvaddr, c.addr);
	}
}

// A system call given an unmapped pointer fails with EFAULT through the exception table, and
// one given an untouched page of a region gets the page: uname writes into a fresh page.
// [2] v0 and [3] a3 of sysmips setname with a name at 0x30000000; [4] v0 of uname (4109) into the
// region; [5] the first word the program then reads there.
PROGRAM(kernel_access_prog,
	"	li	$4, 1\n"
	"	lui	$5, 0x3000\n"
	"	li	$2, 4149\n"
	"	syscall\n"
	"	sw	$2, 8($20)\n"
	"	sw	$7, 12($20)\n"
	"	lui	$4, 0x2000\n"
	"	li	$2, 4109\n"
	"	syscall\n"
	"	sw	$2, 16($20)\n"
	"	lui	$8, 0x2000\n"
	"	lw	$9, 0($8)\n"
	"	sw	$9, 20($20)\n"
	EXIT(0))

KTEST(kernel_accesses_to_user_memory_fault_in_pages_or_fail_with_efault)
{
	static const user_region regions[] = {{anon, 2 * PAGE_SIZE, prot_read | prot_write, map_private}};
	user_image img = {kernel_access_prog, kernel_access_prog_end, regions, 1};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT_EQ(up.wait_exit(), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], EFAULT);
	KT_EXPECT_EQ(r[3], 1);
	KT_EXPECT_EQ(r[4], 0);
	KT_EXPECT_EQ(r[5], 0x72766154); // "Tavr"
	KT_EXPECT_EQ(up.signal().sig, 0);
}

// --- the region calls from user mode ----------------------------------------------------------

// Region R = 3 pages at anon, a one-page blocker at anon + 0x4000.
// [2] mprotect of the middle page read-only; checkpoint 1; [3] mprotect back to read-write;
// checkpoint 2; [4] mremap of R to 6 pages with may-move; [5..7] the first word of each moved
// page; [8] mlock of the new range; checkpoint 3; [9] v0, [10] a3 of mremap to length 0;
// [11] mmap2 of 2 anonymous pages without a hint; [12] munmap of them; [13] brk(0);
// [14] brk(base + 0x2800); [15] the word read at base + 0x2000 after writing it;
// [16] brk(base + 0x1000); checkpoint 4.
#define SYSCALL3(nr, a, b, c)                                                                 \
	"	li	$4, " a "\n"                                                          \
	"	li	$5, " b "\n"                                                          \
	"	li	$6, " c "\n"                                                          \
	"	li	$2, " #nr "\n"                                                        \
	"	syscall\n"
PROGRAM(regions_prog,
	"	lui	$16, 0x2000\n"
	"	li	$8, 0x111\n"
	"	sw	$8, 0($16)\n"
	"	li	$8, 0x222\n"
	"	sw	$8, 0x1000($16)\n"
	"	li	$8, 0x333\n"
	"	sw	$8, 0x2000($16)\n"
	SYSCALL3(4125, "0x20001000", "0x1000", "1")
	"	sw	$2, 8($20)\n"
	CHECKPOINT(1)
	SYSCALL3(4125, "0x20001000", "0x1000", "3")
	"	sw	$2, 12($20)\n"
	CHECKPOINT(2)
	"	li	$7, 1\n"
	SYSCALL3(4167, "0x20000000", "0x3000", "0x6000")
	"	sw	$2, 16($20)\n"
	"	lw	$8, 0($2)\n"
	"	sw	$8, 20($20)\n"
	"	lw	$8, 0x1000($2)\n"
	"	sw	$8, 24($20)\n"
	"	lw	$8, 0x2000($2)\n"
	"	sw	$8, 28($20)\n"
	"	move	$4, $2\n"
	"	li	$5, 0x6000\n"
	"	li	$2, 4154\n"
	"	syscall\n"
	"	sw	$2, 32($20)\n"
	CHECKPOINT(3)
	"	lw	$4, 16($20)\n"
	"	li	$5, 0x6000\n"
	"	li	$6, 0\n"
	"	li	$7, 1\n"
	"	li	$2, 4167\n"
	"	syscall\n"
	"	sw	$2, 36($20)\n"
	"	sw	$7, 40($20)\n"
	"	addiu	$29, -32\n"
	"	li	$8, -1\n"
	"	sw	$8, 16($29)\n"
	"	sw	$0, 20($29)\n"
	"	li	$4, 0\n"
	"	li	$5, 0x2000\n"
	"	li	$6, 3\n"
	"	li	$7, 0x802\n"
	"	li	$2, 4210\n"
	"	syscall\n"
	"	addiu	$29, 32\n"
	"	sw	$2, 44($20)\n"
	"	move	$4, $2\n"
	"	li	$5, 0x2000\n"
	"	li	$2, 4091\n"
	"	syscall\n"
	"	sw	$2, 48($20)\n"
	"	li	$4, 0\n"
	"	li	$2, 4045\n"
	"	syscall\n"
	"	sw	$2, 52($20)\n"
	"	move	$17, $2\n"
	"	addiu	$4, $17, 0x2800\n"
	"	li	$2, 4045\n"
	"	syscall\n"
	"	sw	$2, 56($20)\n"
	"	li	$8, 0x4444\n"
	"	sw	$8, 0x2000($17)\n"
	"	lw	$8, 0x2000($17)\n"
	"	sw	$8, 60($20)\n"
	"	addiu	$4, $17, 0x1000\n"
	"	li	$2, 4045\n"
	"	syscall\n"
	"	sw	$2, 64($20)\n"
	CHECKPOINT(4)
	EXIT(0))

// The region of addr (null if none) and whether it spans [start, end) with these flags.
bool region_is(mm_struct *mm, unsigned long start, unsigned long end, u32 flags_mask, u32 flags)
{
	vm_area_struct *v = find_vma(mm, start);
	return v && v->vm_start == start && v->vm_end == end && (v->vm_flags & flags_mask) == flags;
}

KTEST(mprotect_mremap_mlock_mmap_and_brk_as_a_program_sees_them)
{
	static const user_region regions[] = {
		{anon, 3 * PAGE_SIZE, prot_read | prot_write, map_private},
		{anon + 0x4000, PAGE_SIZE, prot_read, map_private},
	};
	user_image img = {regions_prog, regions_prog_end, regions, 2};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	volatile u32 *r = up.shared();
	mm_struct *mm = up.mm();
	const u32 rw = vm_read | vm_write;

	KT_EXPECT(up.wait_checkpoint(1));
	unsigned base_regions = count_regions(mm) - 2; // R is three regions now
	KT_EXPECT_EQ(r[2], 0);
	KT_EXPECT(region_is(mm, anon, anon + 0x1000, rw, rw));
	KT_EXPECT(region_is(mm, anon + 0x1000, anon + 0x2000, rw, vm_read));
	KT_EXPECT(region_is(mm, anon + 0x2000, anon + 0x3000, rw, rw));
	KT_EXPECT_EQ(mm->map_count, (int)count_regions(mm));
	// The present entry lost its write bits; the other pages kept theirs.
	KT_EXPECT(!(pte_of(mm, anon + 0x1000) & (pte_write_bit | pte_dirty_bit)));
	KT_EXPECT(pte_of(mm, anon + 0x1000) & pte_modified_bit);
	KT_EXPECT(pte_of(mm, anon) & pte_write_bit);
	up.resume(1);

	KT_EXPECT(up.wait_checkpoint(2));
	KT_EXPECT_EQ(r[3], 0);
	KT_EXPECT(region_is(mm, anon, anon + 0x3000, rw, rw)); // merged back into one
	KT_EXPECT_EQ(count_regions(mm), base_regions);
	up.resume(2);

	KT_EXPECT(up.wait_checkpoint(3));
	unsigned long moved = r[4];
	KT_EXPECT(moved != anon && !(moved & ~PAGE_MASK)); // the blocker forced a move
	KT_EXPECT_EQ(r[5], 0x111);
	KT_EXPECT_EQ(r[6], 0x222);
	KT_EXPECT_EQ(r[7], 0x333);
	KT_EXPECT(find_vma(mm, anon) && find_vma(mm, anon)->vm_start == anon + 0x4000);
	KT_EXPECT_EQ(r[8], 0);
	KT_EXPECT(region_is(mm, moved, moved + 0x6000, vm_locked | rw, vm_locked | rw));
	KT_EXPECT_EQ(mm->locked_vm, 6);
	for (unsigned long a = moved; a < moved + 0x6000; a += PAGE_SIZE)
		KT_EXPECT(pte_present(pte_of(mm, a)));
	up.resume(3);

	KT_EXPECT(up.wait_checkpoint(4));
	KT_EXPECT_EQ(r[9], EINVAL);
	KT_EXPECT_EQ(r[10], 1);
	KT_EXPECT(r[11] >= task_unmapped_base && r[11] < task_size && !(r[11] & ~PAGE_MASK));
	KT_EXPECT_EQ(r[12], 0);
	KT_EXPECT(!find_vma(mm, r[11]) || find_vma(mm, r[11])->vm_start >= r[11] + 0x2000);
	KT_EXPECT_EQ(r[13], user_brk_base);
	KT_EXPECT_EQ(r[14], user_brk_base + 0x2800);
	KT_EXPECT_EQ(r[15], 0x4444);
	KT_EXPECT_EQ(r[16], user_brk_base + 0x1000);
	KT_EXPECT(region_is(mm, user_brk_base, user_brk_base + 0x1000, 0x77, 0x77));
	KT_EXPECT_EQ(mm->brk, user_brk_base + 0x1000);
	up.resume(4);
	KT_EXPECT_EQ(up.wait_exit(), 0);
}

// --- zero-fill and copy-on-write faults, page by page ----------------------------------------
// (What they cost is the bench image's business: kernel/ktest/fault_bench.cpp.)

constexpr unsigned fault_pages = 33; // the last one gives the region its page table first

// What the space saw; checked by the test.
struct fault_result {
	int stored;      // the stores that succeeded
	bool rss_ok;     // both spaces hold every page after the copy-on-write writes
	bool copy_kept;  // the copy still reads what was written before the copy
	bool own_pages;  // the writer's pages read what it wrote after the copy, zeros elsewhere
	bool distinct;   // no page of the writer is a page of the copy
};
fault_result fault_seen;

// The word at user address a in mm, read through its page-table entry (0 when unmapped).
u32 word_in(mm_struct *mm, unsigned long a)
{
	pte_t e = pte_of(mm, a);
	if (!pte_present(e))
		return 0;
	return ((const u32 *)page_address(pte_page(e)))[(a & ~PAGE_MASK) / 4];
}

// Runs in a space of its own: a store from kernel mode to each page of a fresh region (zero
// fill), a copy of the space as fork makes it, and a store to each page again (copy on write).
int fault_pages_run(void *)
{
	mm_struct *mm = current->mm;
	fault_seen = {};
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, anon, fault_pages * PAGE_SIZE,
					prot_read | prot_write,
					map_private | map_fixed | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	if (a != anon)
		return 2;
	for (unsigned i = 0; i < fault_pages; i++)
		fault_seen.stored += put_user(0x100 + i, user_ptr<u32>(anon + i * PAGE_SIZE)) == 0;

	mm_struct *copy = fork_space(mm);
	if (!copy)
		return 4;
	for (unsigned i = 0; i < fault_pages; i++)
		fault_seen.stored += put_user(0x200 + i, user_ptr<u32>(anon + i * PAGE_SIZE + 4)) == 0;
	fault_seen.rss_ok = copy->rss == fault_pages && mm->rss == fault_pages;
	fault_seen.copy_kept = fault_seen.own_pages = fault_seen.distinct = true;
	for (unsigned i = 0; i < fault_pages; i++) {
		unsigned long u = anon + i * PAGE_SIZE;
		fault_seen.copy_kept &= word_in(copy, u) == 0x100 + i && word_in(copy, u + 4) == 0;
		fault_seen.own_pages &= word_in(mm, u) == 0x100 + i && word_in(mm, u + 4) == 0x200 + i &&
					word_in(mm, u + PAGE_SIZE - 4) == 0;
		fault_seen.distinct &= pte_page(pte_of(mm, u)) != pte_page(pte_of(copy, u));
	}
	mmput(copy);
	return 0;
}

KTEST(zero_fill_and_copy_on_write_faults_give_each_space_its_own_pages)
{
	KT_EXPECT_EQ(run_in_new_space(fault_pages_run, nullptr), 0);
	KT_EXPECT_EQ(fault_seen.stored, 2 * (int)fault_pages);
	KT_EXPECT(fault_seen.rss_ok);
	KT_EXPECT(fault_seen.copy_kept);
	KT_EXPECT(fault_seen.own_pages);
	KT_EXPECT(fault_seen.distinct);
}

} // namespace
