// In-kernel tests of signals and process tracing with user programs (signal_user.S) run by the
// test loader in address spaces of their own: the two handler frames, restart or EINTR, the
// alternate stack with a nested handler, sigsuspend, stop and continue, the permission check of
// kill, and the tracer's register numbers and memory requests.
#include "ktest.h"
#include "user_mode.h"

#include <abi/sigcontext.h>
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
#include <tavro/user.h>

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
extern char spin_prog[], spin_prog_end[];
extern char poke_prog[], poke_prog_brk[], poke_prog_li[], poke_prog_end[];
}

namespace {

// The layout signal_user.S expects (its R is the shared page).
constexpr unsigned long results = user_shared;
constexpr unsigned long alt_stack = 0x20000000;
constexpr unsigned long user_sp = user_stack_top - 32;
static_assert(user_args_offset == 0x7f0); // PARAM there

// The user address of a label of a program loaded at user_text.
u32 uaddr(const char *prog, const char *label)
{
	return user_text + (label - prog);
}

// The kernel's view of the results page.
const u32 *results_of(const user_process &up)
{
	return (const u32 *)up.shared();
}

// Runs the program to its end; its wait status, or -1 when it could not start.
long run_to_end(user_process &up, const user_image &img)
{
	if (!up.start(img))
		return -1;
	return (long)up.wait_exit();
}

// Starts the program; its task, or null.
task *start_program(user_process &up, const user_image &img)
{
	KT_EXPECT(up.start(img));
	return up.tsk();
}

// Sleeps a tick at a time until done() holds, at most 100 ticks; whether it does.
template <class F> bool sleep_until(F done)
{
	for (int i = 0; i < 100 && !done(); i++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	return done();
}

bool wait_state(task *p, long state)
{
	return sleep_until([&] { return p->state == state; });
}

// The status wait4 reports for pid, or -1.
long wait_for(int pid)
{
	unsigned status = 0xdead;
	long r = sys_wait4(pid, &status, 0, nullptr);
	return r == pid ? (long)status : -1;
}

task *find(int pid)
{
	irq_guard g;
	return task_by_pid(pid);
}

const u8 *at(const user_process &up, unsigned offset)
{
	return (const u8 *)up.shared() + offset;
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
	user_process up;
	const user_image img = {sigframe_prog, sigframe_prog_end};
	KT_EXPECT_EQ(run_to_end(up, img), 0);
	const u32 *r = results_of(up);
	if (!r)
		return;

	// The plain frame of the break (SIGTRAP): 32 bytes below the stack, 8-byte aligned.
	const u32 frame = (user_sp - SIGFRAME_STACK_GAP - SIGFRAME_SIZE) & ~7u;
	KT_EXPECT_EQ(r[0], SIGTRAP);
	KT_EXPECT_EQ(r[1], 0);
	KT_EXPECT_EQ(r[2], frame + 0x18); // the sigcontext
	KT_EXPECT_EQ(r[3], frame);
	KT_EXPECT_EQ(r[4], frame + 0x10); // the trampoline
	const u8 *f = at(up, 0x100);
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
	const u8 *g = at(up, 0x400);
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
	unsigned long code = get_zeroed_page(gfp_kernel);
	KT_EXPECT(code != 0);
	if (!code)
		return;
	memcpy((void *)code, traps_prog, traps_prog_end - traps_prog);
	*(u32 *)(code + (traps_prog_ri - traps_prog)) = 0x7c000000; // opcode 0x1f: reserved
	user_process up;
	const char *c = (const char *)code;
	const user_image img = {c, c + (traps_prog_end - traps_prog)};
	KT_EXPECT_EQ(run_to_end(up, img), 0);
	free_page(code);

	auto at_label = [](const char *label) { return uaddr(traps_prog, label); };
	struct {
		int sig, code;
		u32 word3, pc;
	} want[] = {
		{SIGTRAP, SI_KERNEL, 0, at_label(traps_prog_break0)},
		{SIGFPE, 1, at_label(traps_prog_break7), at_label(traps_prog_break7)}, // divide by 0
		{SIGTRAP, SI_KERNEL, 0, at_label(traps_prog_teq0)},
		{SIGFPE, 2, at_label(traps_prog_teq6), at_label(traps_prog_teq6)}, // overflow
		{SIGFPE, SI_KERNEL, 0, at_label(traps_prog_add) + 4}, // a plain kernel signal
		{SIGILL, SI_KERNEL, 0, at_label(traps_prog_ri) + 4},
		{SIGBUS, SI_KERNEL, 0, at_label(traps_prog_lw)},
	};
	const u32 *r = results_of(up);
	if (!r)
		return;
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

int restart_helper_pid;

// In the program's task before it enters user mode: a child that stays until the test lets
// it go.
void start_sleeper(user_process *)
{
	restart_helper_pid = kernel_thread(sleeper, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
}

// wait4 sleeping for a child that stays: a SIGUSR1 from the kernel interrupts it.
void run_restart(u32 flags, bool restarts)
{
	restart_helper_pid = 0;
	sleeper_done = 0;
	user_image img = {restart_prog, restart_prog_end};
	img.setup = start_sleeper;
	img.args = &flags; // the handler's flags
	img.nargs = 1;
	user_process up;
	task *t = start_program(up, img);
	if (!t) {
		sleeper_done = 1;
		return;
	}
	KT_EXPECT(wait_state(t, TASK_INTERRUPTIBLE));
	KT_EXPECT_EQ(send_sig(SIGUSR1, t, 1), 0);
	const u32 *r = results_of(up);
	// The handler runs, then the call is back asleep (restarted) or has ended (EINTR).
	sleep_until([&] { return r[0] != 0; });
	KT_EXPECT_EQ(r[0], 1);
	u32 li = uaddr(restart_prog, restart_prog_li);
	if (restarts) {
		KT_EXPECT(wait_state(t, TASK_INTERRUPTIBLE));
		KT_EXPECT_EQ(r[1], li);         // sc_pc: the instruction that loads v0
		KT_EXPECT_EQ(r[2], results + 0x800); // a3 as the call came
		KT_EXPECT_EQ(r[3], ERESTARTSYS);
		KT_EXPECT_EQ(r[4], 0);          // no result yet
	} else {
		KT_EXPECT_EQ(r[1], li + 8);     // after the syscall
		KT_EXPECT_EQ(r[2], 1);
		KT_EXPECT_EQ(r[3], EINTR);
	}
	sleeper_done = 1;
	KT_EXPECT_EQ(up.wait_exit(), 0);
	if (restarts) {
		KT_EXPECT_EQ(r[4], (u32)restart_helper_pid); // the restarted call reaped the child
		KT_EXPECT_EQ(r[5], 0);
		KT_EXPECT_EQ(r[6], ECHILD);
	} else {
		KT_EXPECT_EQ(r[4], EINTR);
		KT_EXPECT_EQ(r[5], 1);
		KT_EXPECT_EQ(r[6], (u32)restart_helper_pid);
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
	static const user_region alt[] = {{alt_stack, PAGE_SIZE, prot_read | prot_write | prot_exec,
					   map_private}};
	user_process up;
	const user_image img = {altstack_prog, altstack_prog_end, alt, 1};
	KT_EXPECT_EQ(run_to_end(up, img), 0);
	const u32 *r = results_of(up);
	if (!r)
		return;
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
	user_process up;
	const user_image img = {suspend_prog, suspend_prog_end};
	KT_EXPECT_EQ(run_to_end(up, img), 0);
	const u32 *r = results_of(up);
	if (!r)
		return;
	KT_EXPECT_EQ(r[1], 0); // blocked: not delivered
	KT_EXPECT_EQ(r[2], EINTR);
	KT_EXPECT_EQ(r[3], 1);
	KT_EXPECT_EQ(r[4], 1);
	KT_EXPECT_EQ(r[5], 1u << (SIGUSR1 - 1));
}

KTEST(a_stopped_task_continues_on_sigcont)
{
	user_process up;
	task *t = start_program(up, {stop_prog, stop_prog_end});
	if (!t)
		return;
	KT_EXPECT(wait_state(t, TASK_STOPPED));
	KT_EXPECT_EQ(t->exit_code, SIGSTOP);
	// Stays stopped: nothing else wakes it.
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(3);
	KT_EXPECT_EQ(t->state, TASK_STOPPED);
	KT_EXPECT_EQ(results_of(up)[0], 0);
	KT_EXPECT_EQ(kill_proc(up.pid(), SIGCONT, 1), 0);
	KT_EXPECT_EQ(up.wait_exit(), 0);
	KT_EXPECT_EQ(results_of(up)[0], 1);
}

// The default action of SIGTERM ends the task with the signal as its status; a frame that
// cannot be written ends it by SIGSEGV, even with a SIGSEGV handler installed.
KTEST(default_actions_and_unwritable_frames_terminate)
{
	{
		user_process up;
		const user_image img = {term_prog, term_prog_end};
		KT_EXPECT_EQ(run_to_end(up, img), SIGTERM);
		KT_EXPECT(up.shared() && results_of(up)[0] == 0);
	}
	user_process up;
	const user_image img = {badframe_prog, badframe_prog_end};
	KT_EXPECT_EQ(run_to_end(up, img), SIGSEGV);
	if (!up.shared())
		return;
	KT_EXPECT_EQ(results_of(up)[0], 0);
	KT_EXPECT_EQ(results_of(up)[1], 0); // no handler ran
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
	user_process up;
	task *t = start_program(up, {ptrace_prog, ptrace_prog_end});
	if (!t)
		return;
	int pid = up.pid();
	// The traced task stops at the signal of its break before it is delivered.
	KT_EXPECT(wait_state(t, TASK_STOPPED));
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
	KT_EXPECT_EQ(sys_ptrace(2, pid, user_text, (long)&v), 0); // the program's first word
	KT_EXPECT_EQ(v, *(const u32 *)ptrace_prog);
	KT_EXPECT_EQ(sys_ptrace(2, pid, 0x30000000, (long)&v), -EIO); // no region there
	KT_EXPECT_EQ(sys_ptrace(3, 1, 0, (long)&v), -EPERM);
	KT_EXPECT_EQ(sys_ptrace(3, 0x7fff, 0, (long)&v), -ESRCH);
	KT_EXPECT_EQ(sys_ptrace(7, pid, 0, 129), -EIO);
	// Continued with no signal: SIGTRAP is dropped and the program exits with s0.
	KT_EXPECT_EQ(sys_ptrace(7, pid, 0, 0), 0);
	KT_EXPECT_EQ(up.wait_exit(), 0x4200);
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

// Attaching: the relation checks. A helper thread with the identity of each case attaches to a
// running program of root's and, when that works, waits for its stop and detaches again.
struct attach_case {
	const char *what;
	u32 uid, cap_effective, cap_permitted;
	bool dumpable;
	long want;
};

struct attach_try {
	const attach_case *c;
	int pid;
	task *target;
	long attached, stopped, flags, detached;
};

int attach_as(void *arg)
{
	attach_try *a = (attach_try *)arg;
	task *cur = current;
	cur->uid = cur->euid = cur->suid = cur->fsuid = a->c->uid;
	cur->cap_effective = a->c->cap_effective;
	cur->cap_permitted = a->c->cap_permitted;
	a->attached = sys_ptrace(16, a->pid, 0, 0);
	if (a->attached == 0) {
		a->stopped = wait_state(a->target, TASK_STOPPED);
		a->flags = a->target->ptrace;
		a->detached = sys_ptrace(17, a->pid, 0, 0);
	}
	return 0;
}

int attach_to_itself(void *)
{
	return sys_ptrace(16, current->pid, 0, 0) == -EPERM ? 0 : 1;
}

KTEST(ptrace_attach_checks_the_target_and_the_callers_identity)
{
	u32 all = 0xffffffff, no_trace = ~(1u << CAP_SYS_PTRACE);
	static const attach_case cases[] = {
		{"another user", 1000, 0, 0, true, -EPERM},
		{"another user, tracing capability", 1000, 1u << CAP_SYS_PTRACE, 1u << CAP_SYS_PTRACE,
		 true, 0},
		{"same ids, fewer permitted capabilities", 0, 0, 0, true, -EPERM},
		{"same ids and capabilities, not dumpable", 0, no_trace, all, false, -EPERM},
		{"same ids and capabilities, dumpable", 0, no_trace, all, true, 0},
	};
	user_process up;
	task *t = start_program(up, {spin_prog, spin_prog_end});
	if (!t)
		return;
	const u32 *r = results_of(up);
	KT_EXPECT(sleep_until([&] { return r[0] != 0; })); // running in user mode
	t->cap_permitted = t->cap_effective = all;
	KT_EXPECT_EQ(sys_ptrace(16, 1, 0, 0), -EPERM);
	KT_EXPECT_EQ(run_in_new_space(attach_to_itself, nullptr), 0);
	for (const attach_case &c : cases) {
		up.mm()->dumpable = c.dumpable;
		attach_try a = {&c, up.pid(), t, 1, 0, 0, 1};
		int pid = kernel_thread(attach_as, &a, CLONE_FS | CLONE_FILES | SIGCHLD);
		KT_EXPECT_EQ(wait_for(pid), 0);
		if (a.attached != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: attach gives %ld, want %ld", c.what,
				   a.attached, c.want);
		if (a.attached == 0) {
			KT_EXPECT(a.stopped);
			KT_EXPECT_EQ(a.flags & (PT_PTRACED | PT_PTRACE_CAP),
				     PT_PTRACED | (c.cap_effective >> CAP_SYS_PTRACE & 1 ? PT_PTRACE_CAP : 0));
			KT_EXPECT_EQ(a.detached, 0);
		}
		KT_EXPECT_EQ(t->ptrace, 0);
		KT_EXPECT(t->p_pptr == current); // given back to its creator
	}
	// Attached by a privileged tracer, the task takes no second one.
	up.mm()->dumpable = 1;
	KT_EXPECT_EQ(sys_ptrace(16, up.pid(), 0, 0), 0);
	KT_EXPECT_EQ(t->ptrace, PT_PTRACED | PT_PTRACE_CAP);
	KT_EXPECT_EQ(sys_ptrace(16, up.pid(), 0, 0), -EPERM);
	attach_try again = {&cases[1], up.pid(), t, 1, 0, 0, 1};
	int pid = kernel_thread(attach_as, &again, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT_EQ(wait_for(pid), 0);
	KT_EXPECT_EQ(again.attached, -EPERM);
	KT_EXPECT(wait_state(t, TASK_STOPPED));
	KT_EXPECT_EQ(t->exit_code, SIGSTOP);
	// Killed through the tracer.
	KT_EXPECT_EQ(sys_ptrace(8, up.pid(), 0, 0), 0);
	KT_EXPECT_EQ(up.wait_exit(), SIGKILL);
}

constexpr unsigned long data_word = 0x20000000;
constexpr unsigned long readonly_word = data_word + 0x1000;
const user_region poke_regions[] = {
	{data_word, PAGE_SIZE, prot_read | prot_write, map_private},
	{readonly_word, PAGE_SIZE, prot_read, map_private},
};

// Starts poke_prog and waits for its stop at the break; its task, or null.
task *start_traced(user_process &up)
{
	task *t = start_program(up, {poke_prog, poke_prog_end, poke_regions, 2});
	if (!t)
		return nullptr;
	bool stopped = wait_state(t, TASK_STOPPED) && t->exit_code == SIGTRAP;
	KT_EXPECT(stopped);
	return stopped ? t : nullptr;
}

KTEST(ptrace_reads_and_writes_the_traced_tasks_data_and_text)
{
	user_process up;
	if (!start_traced(up))
		return;
	int pid = up.pid();
	u32 v = 0;
	KT_EXPECT_EQ(sys_ptrace(2, pid, data_word, (long)&v), 0);
	KT_EXPECT_EQ(v, 0x11111111);
	KT_EXPECT_EQ(sys_ptrace(5, pid, data_word, 0x22222222), 0);
	KT_EXPECT_EQ(sys_ptrace(2, pid, data_word, (long)&v), 0);
	KT_EXPECT_EQ(v, 0x22222222);
	// A read-only page of the task is written too (on a copy of its own).
	KT_EXPECT_EQ(sys_ptrace(5, pid, readonly_word, 0x33333333), 0);
	KT_EXPECT_EQ(sys_ptrace(2, pid, readonly_word, (long)&v), 0);
	KT_EXPECT_EQ(v, 0x33333333);
	// The text: li s0, 0x1111 becomes li s0, 0x4242.
	const u32 li = uaddr(poke_prog, poke_prog_li);
	KT_EXPECT_EQ(sys_ptrace(1, pid, li, (long)&v), 0);
	KT_EXPECT_EQ(v, 0x24101111);
	KT_EXPECT_EQ(sys_ptrace(4, pid, li, 0x24104242), 0);
	KT_EXPECT_EQ(sys_ptrace(1, pid, li, (long)&v), 0);
	KT_EXPECT_EQ(v, 0x24104242);
	// Nothing mapped: EIO both ways, and the word is not stored.
	v = 7;
	KT_EXPECT_EQ(sys_ptrace(2, pid, 0x30000000, (long)&v), -EIO);
	KT_EXPECT_EQ(v, 7);
	KT_EXPECT_EQ(sys_ptrace(5, pid, 0x30000000, 1), -EIO);
	// The word goes only to the tracer's user memory.
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_ptrace(2, pid, data_word, (long)&v), -EFAULT);
	set_fs(old);

	KT_EXPECT_EQ(sys_ptrace(6, pid, 64, uaddr(poke_prog, poke_prog_brk) + 4), 0);
	KT_EXPECT_EQ(sys_ptrace(7, pid, 0, 0), 0);
	KT_EXPECT_EQ(up.wait_exit(), 0x4200); // the rewritten instruction ran
	KT_EXPECT_EQ(results_of(up)[0], 0x22222222);
	KT_EXPECT_EQ(results_of(up)[1], 0x33333333);
}

// Detaching hands the task back to its creator with the signal it is given (or none).
KTEST(ptrace_detach_resumes_the_task_with_the_signal_it_names)
{
	static const struct {
		unsigned sig;
		long status;
	} cases[] = {{0, 0x1100}, {SIGTERM, SIGTERM}};
	for (const auto &c : cases) {
		user_process up;
		task *t = start_traced(up);
		if (!t)
			return;
		KT_EXPECT_EQ(sys_ptrace(17, up.pid(), 0, 129), -EIO);
		KT_EXPECT_EQ(sys_ptrace(6, up.pid(), 64, uaddr(poke_prog, poke_prog_brk) + 4), 0);
		KT_EXPECT_EQ(sys_ptrace(17, up.pid(), 0, c.sig), 0);
		KT_EXPECT_EQ(t->ptrace, 0);
		KT_EXPECT(t->p_pptr == current);
		KT_EXPECT_EQ(up.wait_exit(), c.status);
	}
}

// The same page of the traced task's memory moved within itself through ptrace_readdata (to
// its kernel view) and ptrace_writedata (from it), 100 bytes further on: as each chunk is read
// whole before it is written, the result shows where the chunks begin.
void chunked_move(u8 *page, unsigned from, unsigned to, unsigned len, unsigned chunk)
{
	while (len) {
		unsigned n = len < chunk ? len : chunk;
		u8 buf[300];
		memcpy(buf, page + from, n);
		memcpy(page + to, buf, n);
		from += n;
		to += n;
		len -= n;
	}
}

KTEST(ptrace_readdata_and_writedata_move_300_bytes_in_chunks_of_128_128_and_44)
{
	user_process up;
	task *t = start_traced(up);
	if (!t)
		return;
	pgd_t *dir = pgd_offset(up.mm(), data_word);
	pte_t e = pgd_none(*dir) ? 0 : *pte_offset(dir, data_word);
	KT_EXPECT(pte_present(e));
	if (!pte_present(e))
		return;
	u8 *page = (u8 *)page_address(pte_page(e));
	static u8 pattern[PAGE_SIZE], want[PAGE_SIZE], other[PAGE_SIZE];
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		pattern[i] = (u8)(i * 7 + i / 256);
	// The fixture tells the chunk sizes apart.
	memcpy(want, pattern, PAGE_SIZE);
	chunked_move(want, 0, 100, 300, 128);
	static const unsigned others[] = {300, 64, 127, 129};
	for (unsigned chunk : others) {
		memcpy(other, pattern, PAGE_SIZE);
		chunked_move(other, 0, 100, 300, chunk);
		KT_EXPECT(memcmp(other, want, PAGE_SIZE) != 0);
	}

	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS); // the destination is the page's kernel view
	memcpy(page, pattern, PAGE_SIZE);
	KT_EXPECT_EQ(ptrace_readdata(t, data_word, (unsigned long)page + 100, 300), 300);
	KT_EXPECT(memcmp(page, want, PAGE_SIZE) == 0);
	memcpy(page, pattern, PAGE_SIZE);
	KT_EXPECT_EQ(ptrace_writedata(t, (unsigned long)page, data_word + 100, 300), 300);
	KT_EXPECT(memcmp(page, want, PAGE_SIZE) == 0);
	// Only what the task has: a read that runs off its last region stops there.
	KT_EXPECT_EQ(ptrace_readdata(t, readonly_word + PAGE_SIZE - 200, (unsigned long)other, 300),
		     200);
	KT_EXPECT_EQ(ptrace_readdata(t, 0x30000000, (unsigned long)other, 300), -EIO);
	set_fs(old);
	KT_EXPECT_EQ(sys_ptrace(8, up.pid(), 0, 0), 0);
	KT_EXPECT_EQ(up.wait_exit(), SIGKILL);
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

} // namespace
