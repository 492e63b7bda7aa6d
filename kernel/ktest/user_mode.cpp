// The user-mode loader of the in-kernel tests: a new task makes itself an address space with
// do_mmap, copies the program in, maps the shared page and the recording handler of the fault
// and trap signals, and returns to user mode through the common exception return.
#include "user_mode.h"

#include <abi/sigcontext.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mmzone.h>
#include <tavro/signal.h>
#include <tavro/string.h>

// The recording handler (a0 the signal, a1 its information, a2 the context): the first signal
// goes to the last 16 bytes of the shared page; later ones leave it as it is.
USER_BLOB(user_recorder_prog,
	"	lui	$8, 0x1000\n"
	"	lw	$9, 0xff0($8)\n"
	"	bnez	$9, 1f\n"
	"	nop\n"
	"	sw	$4, 0xff0($8)\n"
	"	lw	$9, 4($5)\n"
	"	sw	$9, 0xff4($8)\n"
	"	lw	$9, 12($5)\n"
	"	sw	$9, 0xff8($8)\n"
	"	lw	$9, 0x254($6)\n"
	"	sw	$9, 0xffc($8)\n"
	"1:	jr	$31\n"
	"	nop\n")
static_assert(user_shared == 0x10000000 && user_signal_offset == 0xff0);
static_assert(user_recorder + 0x40 <= user_signal_record);
static_assert(__builtin_offsetof(siginfo, si_code) == 4);
static_assert(__builtin_offsetof(ucontext, uc_mcontext) +
		      __builtin_offsetof(sigcontext, sc_badvaddr) == 0x254);

namespace {

// The shared page is a reserved kernel page mapped into the program's space like a device
// page: page-table copies at fork share it, unmapping never frees it.
constexpr pte_t shared_prot = 0x79f; // present, read, write, accessed, modified, valid, dirty

bool load_image(user_process *up)
{
	mm_struct *mm = current->mm;
	const user_image &img = *up->image_;
	unsigned long code_len = img.code_end - img.code;
	const unsigned long anon_fixed = map_private | map_fixed | map_anonymous;
	bool ok = true;

	down_write(&mm->mmap_sem);
	ok &= do_mmap_pgoff(nullptr, user_text, code_len, prot_read | prot_write | prot_exec,
			    anon_fixed, 0) == user_text;
	ok &= do_mmap_pgoff(nullptr, user_stack_top - user_stack_size, user_stack_size,
			    prot_read | prot_write | prot_exec, anon_fixed | map_growsdown,
			    0) == user_stack_top - user_stack_size;
	ok &= do_mmap_pgoff(nullptr, user_shared, PAGE_SIZE, prot_read | prot_write | prot_exec,
			    anon_fixed, 0) == user_shared;
	ok &= ok && remap_page_range(user_shared, virt_to_phys((unsigned long)up->shared_),
				     PAGE_SIZE, shared_prot) == 0;
	for (unsigned i = 0; i < img.nregions; i++) {
		const user_region &r = img.regions[i];
		ok &= do_mmap_pgoff(nullptr, r.addr, r.len, r.prot,
				    r.flags | map_fixed | map_anonymous, 0) == r.addr;
	}
	mm->start_code = user_text;
	mm->end_code = user_text + code_len;
	mm->start_data = mm->end_data = user_brk_base;
	mm->start_brk = mm->brk = user_brk_base;
	mm->start_stack = user_stack_top;
	mm->dumpable = 1; // as a program loader leaves it for a program nobody set ids for
	up_write(&mm->mmap_sem);
	if (!ok)
		return false;

	// The copy faults the code pages in, as the program's own stores would.
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	ok = copy_to_user(user_ptr<void>(user_text), img.code, code_len) == 0;
	ok &= copy_to_user(user_ptr<void>(user_recorder), user_recorder_prog,
			   user_recorder_prog_end - user_recorder_prog) == 0;
	set_fs(old);
	flush_icache_range(user_text, user_text + code_len);
	flush_icache_range(user_recorder, user_signal_record);
	return ok;
}

// The recorder takes the signals of faults and traps, once each.
bool install_recorder()
{
	static const int sigs[] = {SIGTRAP, SIGILL, SIGFPE, SIGBUS, SIGSEGV};
	for (int sig : sigs) {
		struct sigaction act = {};
		act.sa_flags = SA_SIGINFO | SA_RESETHAND;
		act.sa_handler = user_recorder;
		if (do_sigaction(sig, &act, nullptr))
			return false;
	}
	return true;
}

[[noreturn]] void enter_user_mode()
{
	set_fs(USER_DS);
	pt_regs *regs = __user_frame_of(current);
	memset(regs, 0, sizeof(*regs));
	regs->cp0_epc = user_text;
	regs->regs[4] = user_shared;
	regs->regs[29] = user_stack_top - 32;
	regs->cp0_status = (read_c0_status() & ~(ST0_CU0 | ST0_KSU)) | 0x10 | ST0_EXL | ST0_IE;
	__asm__ volatile("move $sp, %0\n\tj ret_from_sys_call\n\tnop" : : "r"(regs) : "memory");
	__builtin_unreachable();
}

int user_entry(void *arg)
{
	auto *up = static_cast<user_process *>(arg);
	if (!adopt_new_mm()) {
		up->setup_error_ = 1;
		complete(&up->started_);
		return 1;
	}
	if (!load_image(up) || !install_recorder()) {
		up->setup_error_ = 2;
		complete(&up->started_);
		return 2;
	}
	if (up->image_->setup)
		up->image_->setup(up);
	up->tsk_ = current;
	complete(&up->started_);
	enter_user_mode();
}
} // namespace

namespace {
// A kernel thread runs on whatever space was loaded before it; after a program's end that is
// the program's emptied one. The tests that map user pages into the kernel's directory expect
// the kernel's space, so the waiting thread goes back to it.
void back_to_kernel_space()
{
	mm_struct *old;
	{
		irq_guard g;
		old = current->active_mm;
		if (old == &init_mm || current->mm)
			return;
		init_mm.mm_count++;
		current->active_mm = &init_mm;
		write_c0_entryhi(init_mm.context & ASID_MASK);
		pgd_current = (unsigned long)init_mm.pgd;
		local_flush_tlb_all();
	}
	if (--old->mm_count == 0)
		__mmdrop(old);
}
} // namespace

mm_struct *adopt_new_mm()
{
	mm_struct *mm = mm_alloc();
	if (!mm)
		return nullptr;
	mm_struct *old;
	{
		irq_guard g;
		mm->mmlist.link_after(&init_mm.mmlist);
		mmlist_nr++;
		old = current->active_mm;
		current->mm = current->active_mm = mm;
		get_new_mmu_context(mm);
		write_c0_entryhi(mm->context & ASID_MASK);
		pgd_current = (unsigned long)mm->pgd;
	}
	// The borrowed space of the kernel thread.
	if (old && --old->mm_count == 0)
		__mmdrop(old);
	return mm;
}

namespace {
struct space_call {
	int (*fn)(void *);
	void *arg;
};

int space_entry(void *arg)
{
	auto *c = static_cast<space_call *>(arg);
	if (!adopt_new_mm())
		return 255;
	set_fs(USER_DS);
	return c->fn(c->arg);
}
} // namespace

unsigned run_in_new_space(int (*fn)(void *), void *arg)
{
	space_call c = {fn, arg};
	int pid = kernel_thread(space_entry, &c, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	if (pid <= 0)
		return ~0u;
	unsigned status = ~0u;
	sys_wait4(pid, &status, 0, nullptr);
	back_to_kernel_space();
	return status;
}

mm_struct *fork_space(mm_struct *mm)
{
	mm_struct *copy = mm_alloc();
	if (!copy)
		return nullptr;
	{
		irq_guard g;
		copy->mmlist.link_after(&mm->mmlist);
		mmlist_nr++;
	}
	down_write(&mm->mmap_sem);
	int error = dup_mmap(copy, mm);
	if (!error)
		build_mmap_rb(copy);
	local_flush_tlb_mm(mm);
	up_write(&mm->mmap_sem);
	if (error) {
		mmput(copy);
		return nullptr;
	}
	return copy;
}

// --- the test's side ------------------------------------------------------------------------

bool user_process::start(const user_image &image)
{
	image_ = &image;
	unsigned long page = get_zeroed_page(gfp_kernel);
	if (!page)
		return false;
	page_set(virt_to_page(page), pg_reserved);
	shared_ = (volatile u32 *)page;
	for (unsigned i = 0; i < image.nargs && i < 4; i++)
		shared_[user_args_offset / 4 + i] = image.args[i];
	init_completion(&started_);
	// Without CLONE_SIGHAND: the actions the program installs are its own.
	pid_ = kernel_thread(user_entry, this, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid_ <= 0)
		return false;
	// The task reports its set-up before it enters user mode (without a wait for a tick, so
	// that the time from here to the program's end is the program's).
	wait_for_completion(&started_);
	return tsk_ != nullptr;
}

bool user_process::wait_checkpoint(u32 n, int max_ticks)
{
	for (int i = 0; i < max_ticks; i++) {
		if (shared_[0] == n)
			return true;
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	return shared_[0] == n;
}

void user_process::resume(u32 n)
{
	shared_[1] = n;
}

unsigned user_process::wait_exit()
{
	unsigned status = ~0u;
	if (pid_ > 0 && !waited_) {
		sys_wait4(pid_, &status, 0, nullptr);
		back_to_kernel_space();
		waited_ = true;
		tsk_ = nullptr;
	}
	return status;
}

unsigned run_user_program(const user_image &image)
{
	user_process up;
	return up.start(image) ? up.wait_exit() : ~0u;
}

user_process::~user_process()
{
	wait_exit();
	if (shared_) {
		page *p = virt_to_page((unsigned long)shared_);
		page_clear(p, pg_reserved);
		free_page((unsigned long)shared_);
	}
}
