// Figures of the memory paths: an anonymous zero-fill fault, a copy-on-write fault, and fork +
// exit + wait of a user program with a 64 KiB address space.
#include "kbench.h"
#include "user_mode.h"

#include <asm/uaccess.h>
#include <tavro/mm.h>
#include <tavro/sched.h>

namespace {
constexpr unsigned long fault_base = 0x20000000;
constexpr unsigned fault_pages = 32;

struct fault_figures {
	u32 zero_fill = ~0u, cow = ~0u;
};

// Instructions of one store from kernel mode to each of the region's pages (offset off in
// the page); ~0u when a store failed.
u32 store_to_each_page(unsigned off, u32 value)
{
	u32 t0 = read_count();
	for (unsigned i = 0; i < fault_pages; i++)
		if (put_user(value, user_ptr<u32>(fault_base + i * PAGE_SIZE + off)))
			return ~0u;
	return (read_count() - t0) * 8;
}

// One try in the current (fresh) space: a region of fault_pages pages and one more that gets
// its page table first; a store to each page faults it in (zero fill), a second store to each
// costs what the loop and the store cost without a fault; then the space is copied as fork
// copies it and a store to each page copies it (copy on write), again followed by a pass
// without faults. The figures are the differences, per page. False when something failed.
bool fault_try(mm_struct *mm, fault_figures &f)
{
	const unsigned long len = (fault_pages + 1) * PAGE_SIZE;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, fault_base, len, prot_read | prot_write,
					map_private | map_fixed | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	if (a != fault_base)
		return false;
	bool ok = put_user(1u, user_ptr<u32>(fault_base + fault_pages * PAGE_SIZE)) == 0;
	u32 fresh = store_to_each_page(0, 1);
	u32 plain = store_to_each_page(0, 2);
	mm_struct *copy = ok ? fork_space(mm) : nullptr;
	u32 copied = ~0u, plain2 = ~0u;
	if (copy) {
		copied = store_to_each_page(4, 3);
		plain2 = store_to_each_page(4, 4);
		// The copy keeps the old pages, so each store above copied one.
		ok &= copy->rss == fault_pages + 1 && mm->rss == fault_pages + 1;
		mmput(copy);
	}
	down_write(&mm->mmap_sem);
	do_munmap(mm, fault_base, len);
	up_write(&mm->mmap_sem);
	if (!ok || !copy || fresh == ~0u || plain == ~0u || copied == ~0u || plain2 == ~0u)
		return false;
	u32 zero_fill = (fresh - plain) / fault_pages, cow = (copied - plain2) / fault_pages;
	if (zero_fill < f.zero_fill)
		f.zero_fill = zero_fill;
	if (cow < f.cow)
		f.cow = cow;
	return true;
}

// The least of five tries, so that a timer interrupt in one of them does not count.
int fault_tries(void *arg)
{
	auto *f = static_cast<fault_figures *>(arg);
	for (int i = 0; i < 5; i++)
		if (!fault_try(current->mm, *f))
			return 1;
	return 0;
}

fault_figures fault_costs()
{
	fault_figures f;
	if (run_in_new_space(fault_tries, &f) != 0)
		return {0, 0};
	return f;
}

// The fork program: it writes each page of the data region, stops at checkpoint 1, then runs
// shared[2] rounds of fork (the child exits at once) and wait4, and exits; shared[3] = 1 when
// a fork failed. Its space: the code page and the 60 KiB data region, 64 KiB of private pages
// that each fork copies and write-protects, besides the loader's shared page and untouched
// stack region.
__asm__(".pushsection .text\n"
	".set push\n.set noreorder\n"
	"fork_bench_prog:\n"
	"	move	$16, $4\n"
	"	lui	$8, 0x2000\n"
	"	li	$9, 15\n"
	"1:	sw	$9, 0($8)\n"
	"	addiu	$9, -1\n"
	"	bnez	$9, 1b\n"
	"	addiu	$8, 0x1000\n"
	"	li	$8, 1\n"
	"	sw	$8, 0($16)\n"
	"2:	lw	$9, 4($16)\n"
	"	bne	$9, $8, 2b\n"
	"	nop\n"
	"	lw	$17, 8($16)\n"
	"	beqz	$17, 5f\n"
	"	nop\n"
	"3:	li	$2, 4002\n"
	"	syscall\n"
	"	bnez	$7, 4f\n"
	"	nop\n"
	"	beqz	$2, 5f\n"
	"	move	$4, $2\n"
	"	li	$5, 0\n"
	"	li	$6, 0\n"
	"	li	$7, 0\n"
	"	li	$2, 4114\n"
	"	syscall\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 3b\n"
	"	nop\n"
	"	b	5f\n"
	"	nop\n"
	"4:	li	$8, 1\n"
	"	sw	$8, 12($16)\n"
	"5:	li	$4, 0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"6:	b	6b\n"
	"	nop\n"
	"fork_bench_prog_end:\n"
	".set pop\n.popsection\n");
extern "C" char fork_bench_prog[], fork_bench_prog_end[];

constexpr unsigned long fork_data_len = 15 * PAGE_SIZE;

// Instructions from letting the program go to having waited for it, with `rounds` forks;
// ~0u when something failed.
u32 fork_run(unsigned rounds)
{
	static const user_region regions[] = {
		{fault_base, fork_data_len, prot_read | prot_write, map_private}};
	user_image img = {fork_bench_prog, fork_bench_prog_end, regions, 1};
	user_process up;
	if (!up.start(img) || !up.wait_checkpoint(1))
		return ~0u;
	mm_struct *mm = up.mm();
	bool full = mm && mm->rss == 1 + fork_data_len / PAGE_SIZE;
	up.shared()[2] = rounds;
	u32 t0 = read_count();
	up.resume(1);
	unsigned status = up.wait_exit();
	u32 took = (read_count() - t0) * 8;
	if (!full || status != 0 || up.shared()[3] != 0)
		return ~0u;
	return took;
}

// The least of five runs.
u32 fork_least(unsigned rounds)
{
	u32 best = ~0u;
	for (int i = 0; i < 5; i++) {
		u32 t = fork_run(rounds);
		if (t == ~0u)
			return ~0u;
		if (t < best)
			best = t;
	}
	return best;
}
} // namespace

// Each from the faulting store to the retried store's end: the TLB refill, the exception entry
// and return, the fault path with its page clear or copy and cache flushes; the store and the
// loop are taken off. The copy-on-write stores are made by the space that was copied, whose
// entries stay valid, so its figure includes the flush of the old page's user lines as well
// as the new page's write-back.
KBENCH(anonymous_zero_fill_fault)
{
	return fault_costs().zero_fill;
}

KBENCH(copy_on_write_fault)
{
	return fault_costs().cow;
}

// One round: the parent's fork, the child's run to its exit and the end of the parent's wait4;
// the slope between 2 and 10 rounds, so that the program's own start and end drop out.
KBENCH(fork_exit_wait_64k)
{
	constexpr unsigned lo = 2, hi = 10;
	u32 a = fork_least(lo), b = fork_least(kbench_high(lo, hi));
	if (a == ~0u || b == ~0u || b < a)
		return 0;
	return (b - a + (hi - lo) / 2) / (hi - lo);
}
