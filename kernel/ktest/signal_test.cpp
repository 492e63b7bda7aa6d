// In-kernel tests of signals and process tracing with user programs (signal_user.S): the two
// handler frames, restart or EINTR, the alternate stack with a nested handler, sigsuspend,
// stop and continue, the permission check of kill, the tracer's register numbers, and the cost
// of a delivery.
//
// A program runs in a kernel thread that drops to user mode through the common return path,
// on pages mapped into the kernel's directory (which kernel threads run on): a zeroed page 0,
// the code at 0x1000, the results and stack page at 0x7ffff000 and the alternate stack below it.
// The thread is made without CLONE_SIGHAND, so the actions it installs are its own.
#include "ktest.h"
#include "user_pages.h"

#include <abi/sigcontext.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/ptrace.h>
#include <tavro/sched.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/tqueue.h>

extern "C" {
extern char sigframe_prog[], sigframe_prog_brk0[], sigframe_prog_brk6[], sigframe_prog_end[];
extern char traps_prog[], traps_prog_break0[], traps_prog_break7[], traps_prog_teq0[];
extern char traps_prog_teq6[], traps_prog_add[], traps_prog_ri[], traps_prog_lw[];
extern char traps_prog_end[];
extern char restart_prog[], restart_prog_li[], restart_prog_end[];
extern char altstack_prog[], altstack_prog_end[];
extern char suspend_prog[], suspend_prog_end[];
extern char stop_prog[], stop_prog_end[];
extern char badframe_prog[], badframe_prog_end[];
extern char term_prog[], term_prog_end[];
extern char ptrace_prog[], ptrace_prog_brk[], ptrace_prog_end[];
extern char sigcost_prog[], sigcost_prog_end[];
}

namespace {

constexpr unsigned long code_base = 0x1000;
constexpr unsigned long results = 0x7ffff000;
constexpr unsigned long alt_stack = 0x7fffe000;
constexpr unsigned long user_sp = 0x7ffffff0;
constexpr unsigned param_offset = 0x7f0;

// The user address of a label of a program copied to code_base.
u32 uaddr(const char *prog, const char *label)
{
	return code_base + (label - prog);
}

struct signal_user_pages {
	pte_t *low_table = nullptr, *high_table = nullptr;
	unsigned long zero = 0, code = 0, data = 0, alt = 0;

	signal_user_pages()
	{
		low_table = (pte_t *)get_zeroed_page(gfp_kernel);
		high_table = (pte_t *)get_zeroed_page(gfp_kernel);
		zero = get_zeroed_page(gfp_kernel);
		code = get_zeroed_page(gfp_kernel);
		data = get_zeroed_page(gfp_kernel);
		alt = get_zeroed_page(gfp_kernel);
		if (!ok())
			return;
		map_user_page(low_table, 0, zero);
		map_user_page(low_table, code_base, code);
		map_user_page(high_table, results, data);
		map_user_page(high_table, alt_stack, alt);
		local_flush_tlb_all();
	}
	~signal_user_pages()
	{
		pgd_clear(&swapper_pg_dir[pgd_index(code_base)]);
		pgd_clear(&swapper_pg_dir[pgd_index(results)]);
		local_flush_tlb_all();
		const unsigned long pages[] = {(unsigned long)low_table, (unsigned long)high_table,
					       zero, code, data, alt};
		for (unsigned long p : pages)
			free_page(p);
	}
	bool ok() const { return low_table && high_table && zero && code && data && alt; }
	// The kernel's view of the results page.
	u32 *r() const { return (u32 *)data; }
	u32 &param(unsigned i) const { return r()[param_offset / 4 + i]; }
};

// What the thread does before it drops to user mode (in kernel mode, as the new task).
struct user_start {
	void (*setup)(user_start *start);
	int helper_pid;
};

int enter_user(void *arg)
{
	user_start *start = (user_start *)arg;
	if (start && start->setup)
		start->setup(start);
	set_fs(USER_DS);
	pt_regs *regs = __user_frame_of(current);
	memset(regs, 0, sizeof(*regs));
	regs->cp0_epc = code_base;
	regs->regs[29] = user_sp;
	regs->cp0_status = (read_c0_status() & ~(ST0_CU0 | ST0_KSU)) | KSU_USER | ST0_EXL | ST0_IE;
	__asm__ volatile("move $sp, %0\n\tj ret_from_sys_call\n\tnop" : : "r"(regs) : "memory");
	__builtin_unreachable();
}

// Copies the program and starts it; its pid, or a negative error.
int start_program(signal_user_pages &pages, const char *begin, const char *end,
		  user_start *start = nullptr)
{
	memcpy((void *)pages.code, begin, end - begin);
	flush_icache_range(code_base, code_base + PAGE_SIZE);
	return kernel_thread(enter_user, start, CLONE_FS | CLONE_FILES | SIGCHLD);
}

// The status wait4 reports for pid, or -1.
long wait_for(int pid)
{
	unsigned status = 0xdead;
	long r = sys_wait4(pid, &status, 0, nullptr);
	return r == pid ? (long)status : -1;
}

// Sleeps a tick at a time until p reaches `state`, at most 100 ticks.
bool wait_state(task *p, long state)
{
	for (int i = 0; i < 100; i++) {
		if (p->state == state)
			return true;
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	return p->state == state;
}

task *find(int pid)
{
	irq_guard g;
	return task_by_pid(pid);
}

const u8 *at(const signal_user_pages &pages, unsigned offset)
{
	return (const u8 *)pages.data + offset;
}
u32 word(const u8 *p, unsigned offset)
{
	u32 w;
	memcpy(&w, p + offset, 4);
	return w;
}

// --- the frames -------------------------------------------------------------------------------

KTEST(signal_frames_carry_the_registers_and_the_trampolines)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	int pid = start_program(pages, sigframe_prog, sigframe_prog_end);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(wait_for(pid), 0);
	const u32 *r = pages.r();

	// The plain frame of the break (SIGTRAP): 32 bytes below the stack, 8-byte aligned.
	const u32 frame = (user_sp - SIGFRAME_STACK_GAP - SIGFRAME_SIZE) & ~7u;
	KT_EXPECT_EQ(r[0], SIGTRAP);
	KT_EXPECT_EQ(r[1], 0);
	KT_EXPECT_EQ(r[2], frame + 0x18); // the sigcontext
	KT_EXPECT_EQ(r[3], frame);
	KT_EXPECT_EQ(r[4], frame + 0x10); // the trampoline
	const u8 *f = at(pages, 0x100);
	KT_EXPECT_EQ(word(f, 0x10), 0x24021017);
	KT_EXPECT_EQ(word(f, 0x14), 0x0000000c);
	const u8 *sc = f + 0x18;
	KT_EXPECT_EQ(word(sc, 0x08), uaddr(sigframe_prog, sigframe_prog_brk0));
	KT_EXPECT_EQ(word(sc, 0x0c), 0);
	KT_EXPECT_EQ(word(sc, 0x04) & ST0_KSU, KSU_USER);
	KT_EXPECT_EQ(word(sc, 0x10), 0); // register 0
	static const int set_regs[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
				       15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 28, 30, 31};
	for (int n : set_regs) {
		// 0x01010101 ... 0x09090909, then the decimal digits in hex: 0x10101010 for $10.
		u32 digit = n < 10 ? n : (n / 10) * 16 + n % 10;
		u32 want = digit * 0x01010101u;
		if (word(sc, 0x10 + 8 * n) != want || word(sc, 0x14 + 8 * n) != 0)
			ktest_fail(__FILE__, __LINE__, "sc_regs[%d] = %08x, want %08x", n,
				   word(sc, 0x10 + 8 * n), want);
		if (r[0x80 / 4 + n] != want)
			ktest_fail(__FILE__, __LINE__, "register %d after sigreturn = %08x", n,
				   r[0x80 / 4 + n]);
	}
	KT_EXPECT_EQ(word(sc, 0x10 + 8 * 29), user_sp);
	KT_EXPECT_EQ(word(sc, 0x10 + 8 * 23), results);
	KT_EXPECT_EQ(word(sc, 0x228), 0x5a5a0001); // hi
	KT_EXPECT_EQ(word(sc, 0x22c), 0);
	KT_EXPECT_EQ(word(sc, 0x230), 0x5a5a0002); // lo
	KT_EXPECT_EQ(EXCCODE(word(sc, 0x238)), 9);  // breakpoint
	KT_EXPECT_EQ(word(sc, 0x210), 0);           // no floating-point state
	KT_EXPECT_EQ(word(sc, 0x21c), 0);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(word(f, 0x268 + 4 * i), 0); // the mask to restore
	// sigreturn gave back sp, hi and lo too.
	KT_EXPECT_EQ(r[0xf4 / 4], user_sp);
	KT_EXPECT_EQ(r[0xdc / 4], results);
	KT_EXPECT_EQ(r[0x718 / 4], 0x5a5a0001);
	KT_EXPECT_EQ(r[0x71c / 4], 0x5a5a0002);

	// The real-time frame of the break 6 (SIGFPE with its information).
	const u32 rt = (user_sp - SIGFRAME_STACK_GAP - RT_SIGFRAME_SIZE) & ~7u;
	KT_EXPECT_EQ(r[8], SIGFPE);
	KT_EXPECT_EQ(r[9], rt + 0x18);  // the siginfo
	KT_EXPECT_EQ(r[10], rt + 0x98); // the context
	KT_EXPECT_EQ(r[11], rt);
	KT_EXPECT_EQ(r[12], rt + 0x10);
	const u8 *g = at(pages, 0x400);
	KT_EXPECT_EQ(word(g, 0x10), 0x24021061);
	KT_EXPECT_EQ(word(g, 0x14), 0x0000000c);
	KT_EXPECT_EQ(word(g, 0x18), SIGFPE);
	KT_EXPECT_EQ(word(g, 0x1c), 2); // integer overflow: the low half of the code
	KT_EXPECT_EQ(word(g, 0x20), 0);
	KT_EXPECT_EQ(word(g, 0x24), uaddr(sigframe_prog, sigframe_prog_brk6));
	KT_EXPECT_EQ(word(g, 0x98), 0); // context flags and link
	KT_EXPECT_EQ(word(g, 0x9c), 0);
	KT_EXPECT_EQ(word(g, 0xa0), 0); // no alternate stack
	KT_EXPECT_EQ(word(g, 0xa4), 0);
	KT_EXPECT_EQ(word(g, 0xa8), SS_DISABLE);
	KT_EXPECT_EQ(word(g, 0xb0 + 0x08), uaddr(sigframe_prog, sigframe_prog_brk6));
	KT_EXPECT_EQ(word(g, 0xb0 + 0x10 + 8 * 16), 0x16161616);
	KT_EXPECT_EQ(word(g, 0xb0 + 0x228), 0x5a5a0001);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(word(g, 0x300 + 4 * i), 0);
}

// Breakpoints, traps, overflow, reserved instructions and address errors reach the handler
// with their signal, code and address; those that advance EPC show the next instruction.
KTEST(traps_and_faults_become_signals)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	memcpy((void *)pages.code, traps_prog, traps_prog_end - traps_prog);
	*(u32 *)(pages.code + (traps_prog_ri - traps_prog)) = 0x7c000000; // opcode 0x1f: reserved
	flush_icache_range(code_base, code_base + PAGE_SIZE);
	int pid = kernel_thread(enter_user, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(wait_for(pid), 0);

	auto at_label = [](const char *label) { return uaddr(traps_prog, label); };
	struct {
		int sig, code;
		u32 word3, pc;
	} want[] = {
		{SIGTRAP, SI_KERNEL, 0, at_label(traps_prog_break0)},
		{SIGFPE, 1, at_label(traps_prog_break7), at_label(traps_prog_break7)}, // divide by 0
		{SIGTRAP, SI_KERNEL, 0, at_label(traps_prog_teq0)},
		{SIGFPE, 2, at_label(traps_prog_teq6), at_label(traps_prog_teq6)}, // overflow
		{SIGFPE, 2, at_label(traps_prog_add) + 4, at_label(traps_prog_add) + 4},
		{SIGILL, SI_KERNEL, 0, at_label(traps_prog_ri) + 4},
		{SIGBUS, SI_KERNEL, 0, at_label(traps_prog_lw)},
	};
	const u32 *r = pages.r();
	KT_EXPECT_EQ(r[0], sizeof(want) / sizeof(want[0]));
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		const u32 *got = r + 4 + 4 * i;
		if (got[0] != (u32)want[i].sig || got[1] != (u32)want[i].code ||
		    got[2] != want[i].word3 || got[3] != want[i].pc)
			ktest_fail(__FILE__, __LINE__,
				   "trap %u: signal %u code %x word %08x pc %08x, want %d %x %08x %08x",
				   i, got[0], got[1], got[2], got[3], want[i].sig, want[i].code,
				   want[i].word3, want[i].pc);
	}
}

// --- restart --------------------------------------------------------------------------------

int sleeper_done;

int sleeper(void *)
{
	while (!sleeper_done) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	return 0;
}

void start_sleeper(user_start *start)
{
	start->helper_pid = kernel_thread(sleeper, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
}

// wait4 sleeping for a child that stays: a SIGUSR1 from the kernel interrupts it.
void run_restart(u32 flags, bool restarts)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	pages.param(0) = flags;
	sleeper_done = 0;
	user_start start = {start_sleeper, 0};
	int pid = start_program(pages, restart_prog, restart_prog_end, &start);
	KT_EXPECT(pid > 0);
	task *t = find(pid);
	KT_EXPECT(t && wait_state(t, TASK_INTERRUPTIBLE));
	KT_EXPECT_EQ(send_sig(SIGUSR1, t, 1), 0);
	// The handler runs, then the call is back asleep (restarted) or has ended (EINTR).
	for (int i = 0; i < 100 && !pages.r()[0]; i++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	const u32 *r = pages.r();
	KT_EXPECT_EQ(r[0], 1);
	u32 li = uaddr(restart_prog, restart_prog_li);
	if (restarts) {
		KT_EXPECT(wait_state(t, TASK_INTERRUPTIBLE));
		KT_EXPECT_EQ(r[1], li);         // sc_pc: the instruction that loads v0
		KT_EXPECT_EQ(r[2], 0x7ffff800); // a3 as the call came
		KT_EXPECT_EQ(r[3], ERESTARTSYS);
		KT_EXPECT_EQ(r[4], 0);          // no result yet
	} else {
		KT_EXPECT_EQ(r[1], li + 8);     // after the syscall
		KT_EXPECT_EQ(r[2], 1);
		KT_EXPECT_EQ(r[3], EINTR);
	}
	sleeper_done = 1;
	KT_EXPECT_EQ(wait_for(pid), 0);
	if (restarts) {
		KT_EXPECT_EQ(r[4], (u32)start.helper_pid); // the restarted call reaped the child
		KT_EXPECT_EQ(r[5], 0);
		KT_EXPECT_EQ(r[6], ECHILD);
	} else {
		KT_EXPECT_EQ(r[4], EINTR);
		KT_EXPECT_EQ(r[5], 1);
		KT_EXPECT_EQ(r[6], (u32)start.helper_pid);
	}
}

KTEST(sa_restart_reexecutes_the_interrupted_call)
{
	run_restart(SA_RESTART, true);
}

KTEST(without_sa_restart_the_interrupted_call_fails_with_eintr)
{
	run_restart(0, false);
}

// --- the alternate stack, sigsuspend, stop and continue ---------------------------------------

KTEST(sigaltstack_runs_handlers_on_it_and_nests_below_the_first_frame)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	int pid = start_program(pages, altstack_prog, altstack_prog_end);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(wait_for(pid), 0);
	const u32 *r = pages.r();
	KT_EXPECT_EQ(r[0x40 / 4], 0);
	const u32 first = (alt_stack + PAGE_SIZE - SIGFRAME_SIZE) & ~7u;
	KT_EXPECT_EQ(r[0], first);
	KT_EXPECT_EQ(r[1], (first - SIGFRAME_STACK_GAP - SIGFRAME_SIZE) & ~7u);
	KT_EXPECT_EQ(r[0x44 / 4], 0);
	KT_EXPECT_EQ(r[0x7b0 / 4], alt_stack);
	KT_EXPECT_EQ(r[0x7b4 / 4], PAGE_SIZE);
	KT_EXPECT_EQ(r[0x7b8 / 4], SS_ONSTACK);
	KT_EXPECT_EQ(r[0x48 / 4], EPERM); // no change while on it
	KT_EXPECT_EQ(r[0x4c / 4], 1);
}

KTEST(sigsuspend_waits_for_a_blocked_signal_and_restores_the_mask)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	int pid = start_program(pages, suspend_prog, suspend_prog_end);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(wait_for(pid), 0);
	const u32 *r = pages.r();
	KT_EXPECT_EQ(r[1], 0); // blocked: not delivered
	KT_EXPECT_EQ(r[2], EINTR);
	KT_EXPECT_EQ(r[3], 1);
	KT_EXPECT_EQ(r[4], 1);
	KT_EXPECT_EQ(r[5], 1u << (SIGUSR1 - 1));
}

KTEST(a_stopped_task_continues_on_sigcont)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	int pid = start_program(pages, stop_prog, stop_prog_end);
	KT_EXPECT(pid > 0);
	task *t = find(pid);
	KT_EXPECT(t && wait_state(t, TASK_STOPPED));
	KT_EXPECT_EQ(t->exit_code, SIGSTOP);
	// Stays stopped: nothing else wakes it.
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(3);
	KT_EXPECT_EQ(t->state, TASK_STOPPED);
	KT_EXPECT_EQ(pages.r()[0], 0);
	KT_EXPECT_EQ(kill_proc(pid, SIGCONT, 1), 0);
	KT_EXPECT_EQ(wait_for(pid), 0);
	KT_EXPECT_EQ(pages.r()[0], 1);
}

// The default action of SIGTERM ends the task with the signal as its status; a frame that
// cannot be written ends it by SIGSEGV, even with a SIGSEGV handler installed.
KTEST(default_actions_and_unwritable_frames_terminate)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	int pid = start_program(pages, term_prog, term_prog_end);
	KT_EXPECT_EQ(wait_for(pid), SIGTERM);
	KT_EXPECT_EQ(pages.r()[0], 0);

	pid = start_program(pages, badframe_prog, badframe_prog_end);
	KT_EXPECT_EQ(wait_for(pid), SIGSEGV);
	KT_EXPECT_EQ(pages.r()[0], 0);
	KT_EXPECT_EQ(pages.r()[1], 0); // no handler ran
}

// --- permissions ------------------------------------------------------------------------------

struct kill_results {
	int target;
	long other_user, other_user_probe, other_user_cont, same_user, queued_as_kernel;
};

int kill_as_user(void *arg)
{
	kill_results *k = (kill_results *)arg;
	task *cur = current;
	cur->uid = cur->euid = cur->suid = cur->fsuid = 1000;
	cur->cap_effective = cur->cap_permitted = 0;
	k->other_user = sys_kill(k->target, SIGUSR1);
	k->other_user_probe = sys_kill(k->target, 0);
	k->other_user_cont = sys_kill(k->target, SIGCONT); // the same session
	k->same_user = sys_kill(cur->pid, 0);
	siginfo info = {};
	info.si_code = SI_KERNEL;
	k->queued_as_kernel = sys_rt_sigqueueinfo(cur->pid, 40, (unsigned long)&info);
	return 0;
}

KTEST(kill_by_a_non_root_task_of_another_users_task_is_refused)
{
	kill_results k = {current->pid, 1, 1, 1, 1, 1};
	int pid = kernel_thread(kill_as_user, &k, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(wait_for(pid), 0);
	KT_EXPECT_EQ(k.other_user, -EPERM);
	KT_EXPECT_EQ(k.other_user_probe, -EPERM);
	KT_EXPECT_EQ(k.other_user_cont, 0);
	KT_EXPECT_EQ(k.same_user, 0);
	KT_EXPECT_EQ(k.queued_as_kernel, -EPERM);
}

// --- tracing ----------------------------------------------------------------------------------

long peek(int pid, long reg, u32 &value)
{
	value = 0xdeadbeef;
	return sys_ptrace(3, pid, reg, (long)&value);
}

KTEST(ptrace_reads_and_writes_the_user_area_registers)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	int pid = start_program(pages, ptrace_prog, ptrace_prog_end);
	KT_EXPECT(pid > 0);
	task *t = find(pid);
	// The traced task stops at the signal of its break before it is delivered.
	KT_EXPECT(t && wait_state(t, TASK_STOPPED));
	KT_EXPECT_EQ(t->exit_code, SIGTRAP);
	u32 v;
	KT_EXPECT_EQ(peek(pid, 16, v), 0);
	KT_EXPECT_EQ(v, 0x16161616);
	KT_EXPECT_EQ(peek(pid, 29, v), 0);
	KT_EXPECT_EQ(v, user_sp);
	KT_EXPECT_EQ(peek(pid, 2, v), 0);
	KT_EXPECT_EQ(v, 0x02020202);
	KT_EXPECT_EQ(peek(pid, 0, v), 0);
	KT_EXPECT_EQ(v, 0);
	const u32 brk = uaddr(ptrace_prog, ptrace_prog_brk);
	KT_EXPECT_EQ(peek(pid, 64, v), 0);
	KT_EXPECT_EQ(v, brk);
	KT_EXPECT_EQ(peek(pid, 65, v), 0);
	KT_EXPECT_EQ(EXCCODE(v), 9); // a breakpoint
	KT_EXPECT_EQ(peek(pid, 67, v), 0);
	KT_EXPECT_EQ(v, 0x5a5a0001);
	KT_EXPECT_EQ(peek(pid, 68, v), 0);
	KT_EXPECT_EQ(v, 0x5a5a0002);
	KT_EXPECT_EQ(peek(pid, 33, v), 0); // never used floating point
	KT_EXPECT_EQ(v, 0xffffffff);
	KT_EXPECT_EQ(peek(pid, 70, v), 0);
	KT_EXPECT_EQ(v, 0);
	KT_EXPECT_EQ(peek(pid, 71, v), -EIO);
	KT_EXPECT_EQ(peek(pid, -1, v), -EIO);

	KT_EXPECT_EQ(sys_ptrace(6, pid, 32, 0x80000000), 0);
	KT_EXPECT_EQ(peek(pid, 32, v), 0);
	KT_EXPECT_EQ(v, 0x80000000);
	KT_EXPECT_EQ(peek(pid, 33, v), 0); // the high word kept
	KT_EXPECT_EQ(v, 0xffffffff);
	KT_EXPECT_EQ(sys_ptrace(6, pid, 33, 0x12345678), 0);
	KT_EXPECT_EQ(peek(pid, 32, v), 0);
	KT_EXPECT_EQ(v, 0x80000000);
	KT_EXPECT_EQ(peek(pid, 69, v), 0);
	KT_EXPECT_EQ(v, 0);
	KT_EXPECT_EQ(sys_ptrace(6, pid, 65, 0), -EIO); // Cause is read-only
	KT_EXPECT_EQ(sys_ptrace(6, pid, 67, 0x77), 0);
	KT_EXPECT_EQ(peek(pid, 67, v), 0);
	KT_EXPECT_EQ(v, 0x77);
	KT_EXPECT_EQ(sys_ptrace(6, pid, 16, 0x42), 0); // the exit status to be
	KT_EXPECT_EQ(sys_ptrace(6, pid, 64, brk + 4), 0); // past the break
	KT_EXPECT_EQ(sys_ptrace(9, pid, 0, 0), -EIO);  // no single step
	KT_EXPECT_EQ(sys_ptrace(2, pid, code_base, (long)&v), -EIO); // no page to be had
	KT_EXPECT_EQ(sys_ptrace(3, 1, 0, (long)&v), -EPERM);
	KT_EXPECT_EQ(sys_ptrace(3, 0x7fff, 0, (long)&v), -ESRCH);
	KT_EXPECT_EQ(sys_ptrace(7, pid, 0, 129), -EIO);
	// Continued with no signal: SIGTRAP is dropped and the program exits with s0.
	KT_EXPECT_EQ(sys_ptrace(7, pid, 0, 0), 0);
	KT_EXPECT_EQ(wait_for(pid), 0x4200);
}

KTEST(ptrace_requests_need_a_traced_child)
{
	sleeper_done = 0;
	int pid = kernel_thread(sleeper, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT(pid > 0);
	u32 v;
	KT_EXPECT_EQ(peek(pid, 0, v), -ESRCH);              // not traced by us
	KT_EXPECT_EQ(sys_ptrace(16, pid, 0, 0), -EPERM);     // no memory to trace
	KT_EXPECT_EQ(sys_ptrace(16, current->pid, 0, 0), -EPERM); // itself
	sleeper_done = 1;
	KT_EXPECT_EQ(wait_for(pid), 0);
}

// --- calls without a user program -----------------------------------------------------------

struct timedwait_results {
	long empty, first, second, drained, bad_size;
	int first_pid, second_pid;
};

int timedwait_thread(void *arg)
{
	timedwait_results *r = (timedwait_results *)arg;
	sigset set = {};
	sigaddset(&set, 40);
	timespec zero = {0, 0};
	siginfo info;
	r->empty = sys_rt_sigtimedwait((unsigned long)&set, (unsigned long)&info,
				       (unsigned long)&zero, sizeof(set));
	// Two sendings of a real-time signal with their own information: both are taken, in order.
	static const int senders[] = {111, 222};
	for (int pid : senders) {
		siginfo q = {};
		q.si_signo = 40;
		q.si_code = -1;
		q.sifields.kill.pid = pid;
		send_sig_info(40, &q, current);
	}
	r->first = sys_rt_sigtimedwait((unsigned long)&set, (unsigned long)&info,
				       (unsigned long)&zero, sizeof(set));
	r->first_pid = info.sifields.kill.pid;
	r->second = sys_rt_sigtimedwait((unsigned long)&set, (unsigned long)&info,
					(unsigned long)&zero, sizeof(set));
	r->second_pid = info.sifields.kill.pid;
	r->drained = sys_rt_sigtimedwait((unsigned long)&set, 0, (unsigned long)&zero, sizeof(set));
	r->bad_size = sys_rt_sigtimedwait((unsigned long)&set, 0, (unsigned long)&zero, 8);
	return 0;
}

KTEST(rt_sigtimedwait_takes_each_queued_sending)
{
	timedwait_results r = {};
	int pid = kernel_thread(timedwait_thread, &r, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT_EQ(wait_for(pid), 0);
	KT_EXPECT_EQ(r.empty, -EAGAIN);
	KT_EXPECT_EQ(r.first, 40);
	KT_EXPECT_EQ(r.first_pid, 111);
	KT_EXPECT_EQ(r.second, 40);
	KT_EXPECT_EQ(r.second_pid, 222);
	KT_EXPECT_EQ(r.drained, -EAGAIN);
	KT_EXPECT_EQ(r.bad_size, -EINVAL);
}

// The indirect call hands a target that takes the frame its own arguments: sigaltstack through
// syscall(4206, 0, &oss) reports the stack record in oss.
KTEST(indirect_call_shifts_the_frame_for_targets_that_take_it)
{
	sigaltstack oss = {1, 2, 3};
	register long v0 __asm__("$2") = 4000;
	register long a0 __asm__("$4") = 4206;
	register long a1 __asm__("$5") = 0;
	register long a2 __asm__("$6") = (long)&oss;
	register long a3 __asm__("$7") = 0;
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24",
			   "$25", "hi", "lo", "memory");
	KT_EXPECT_EQ(a3, 0);
	KT_EXPECT_EQ(v0, 0);
	KT_EXPECT_EQ(oss.ss_sp, current->sas_ss_sp);
	KT_EXPECT_EQ(oss.ss_size, current->sas_ss_size);
	KT_EXPECT_EQ(oss.ss_flags, current->sas_ss_size ? 0 : SS_DISABLE);
}

// A new program (flush_thread) and an exiting task (exit_thread) stop owning the
// floating-point state, so the next user of the block starts the emulator afresh.
KTEST(exec_and_exit_drop_floating_point_ownership)
{
	task *saved = last_task_used_math;
	last_task_used_math = current;
	flush_thread();
	KT_EXPECT(last_task_used_math == nullptr);
	last_task_used_math = current;
	exit_thread();
	KT_EXPECT(last_task_used_math == nullptr);
	static task other;
	last_task_used_math = &other;
	flush_thread(); // another task's ownership stays
	KT_EXPECT(last_task_used_math == &other);
	last_task_used_math = saved;
}

// keventd ignores SIGCHLD by action, so an exiting child still signals it and it reaps the
// child itself.
int keventd_child_pid;

int short_lived(void *)
{
	return 0;
}

void start_short_lived(void *)
{
	keventd_child_pid = kernel_thread(short_lived, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
}

KTEST(keventd_reaps_the_children_its_routines_start)
{
	keventd_child_pid = 0;
	static tq_entry e = TQ_ENTRY_INITIALIZER(start_short_lived, nullptr);
	KT_EXPECT_EQ(schedule_task(&e), 1);
	flush_scheduled_tasks();
	KT_EXPECT(keventd_child_pid > 0);
	bool gone = false;
	for (int i = 0; i < 100 && !gone; i++) {
		gone = find(keventd_child_pid) == nullptr;
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	KT_EXPECT(gone);
}

// --- cost -------------------------------------------------------------------------------------

// Count ticks of `calls` calls of the cost program (kill to an empty handler, or getpid).
u32 run_cost(signal_user_pages &pages, u32 calls, bool signals)
{
	memset(pages.r(), 0, PAGE_SIZE);
	pages.param(0) = calls;
	pages.param(1) = signals;
	u32 start = read_c0_count();
	int pid = start_program(pages, sigcost_prog, sigcost_prog_end);
	KT_EXPECT_EQ(wait_for(pid), 0);
	return read_c0_count() - start;
}

KTEST(signal_delivery_cost)
{
	signal_user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	constexpr u32 calls = 256;
	u32 plain = run_cost(pages, calls, false);
	u32 with_signal = run_cost(pages, calls, true);
	// Count advances once per 8 instructions.
	long per_signal = ((long)with_signal - (long)plain) * 8 / calls;
	printk(KERN_INFO "# a signal sent with kill, delivered to a user handler and returned from "
			 "with sigreturn: %ld instructions more than a null system call\n",
	       per_signal);
	KT_EXPECT(per_signal > 0);
}

} // namespace
