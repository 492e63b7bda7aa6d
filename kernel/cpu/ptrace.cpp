// Process tracing on this processor: the request dispatcher, the user-area register numbering a
// tracer reads and writes the traced task's saved registers through, and the stop at
// system-call entry and exit.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/ptrace.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

// Requests.
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SETOPTIONS 21
#define PTRACE_SYSCALL 24

// The user-area numbers past the 32 general registers.
#define FPR_BASE 32
#define PC 64
#define CAUSE 65
#define BADVADDR 66
#define MMHI 67
#define MMLO 68
#define FPC_CSR 69
#define FPC_EIR 70

void ptrace_disable(task *) {}

namespace {

// A task that never used floating point reads all ones; the first write gives it that state.
u32 read_fpr(task *t, unsigned n)
{
	if (!t->used_math)
		return 0xffffffff;
	u64 r = t->thread.fpu.fpregs[n & ~1u];
	return (n & 1) ? (u32)(r >> 32) : (u32)r;
}

void write_fpr(task *t, unsigned n, u32 value)
{
	fp_context *fpu = &t->thread.fpu;
	if (!t->used_math) {
		memset(fpu, 0xff, sizeof(*fpu));
		fpu->fcr31 = 0;
		t->used_math = 1;
	}
	u64 &r = fpu->fpregs[n & ~1u];
	if (n & 1)
		r = (r & 0xffffffffull) | ((u64)value << 32);
	else
		r = (r & ~0xffffffffull) | value;
}

// The register of user-area number `addr`: 0 with the value, or -EIO for an unknown number.
int peek_user(task *t, long addr, u32 &value)
{
	pt_regs *regs = __user_frame_of(t);
	if (addr >= 0 && addr < 32) {
		value = regs->regs[addr];
		return 0;
	}
	if (addr >= FPR_BASE && addr < FPR_BASE + 32) {
		// This device has no unit: the state is always in the thread record.
		value = read_fpr(t, addr - FPR_BASE);
		return 0;
	}
	switch (addr) {
	case PC:
		value = regs->cp0_epc;
		return 0;
	case CAUSE:
		value = regs->cp0_cause;
		return 0;
	case BADVADDR:
		value = regs->cp0_badvaddr;
		return 0;
	case MMHI:
		value = regs->hi;
		return 0;
	case MMLO:
		value = regs->lo;
		return 0;
	case FPC_CSR:
		value = t->thread.fpu.fcr31;
		return 0;
	case FPC_EIR:
		value = 0; // no implementation register without a unit
		return 0;
	}
	return -EIO;
}

int poke_user(task *t, long addr, u32 data)
{
	pt_regs *regs = __user_frame_of(t);
	if (addr >= 0 && addr < 32) {
		regs->regs[addr] = data;
		return 0;
	}
	if (addr >= FPR_BASE && addr < FPR_BASE + 32) {
		write_fpr(t, addr - FPR_BASE, data);
		return 0;
	}
	switch (addr) {
	case PC:
		regs->cp0_epc = data;
		return 0;
	case MMHI:
		regs->hi = data;
		return 0;
	case MMLO:
		regs->lo = data;
		return 0;
	case FPC_CSR:
		t->thread.fpu.fcr31 = data;
		return 0;
	}
	return -EIO;
}

long ptrace_request(task *child, long request, long addr, long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA: {
		u32 word;
		if (access_process_vm(child, addr, &word, sizeof(word), 0) != sizeof(word))
			return -EIO;
		return put_user(word, user_ptr<u32>((unsigned long)data));
	}
	case PTRACE_PEEKUSR: {
		u32 value;
		int err = peek_user(child, addr, value);
		if (err)
			return err;
		return put_user(value, user_ptr<u32>((unsigned long)data));
	}
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA: {
		u32 word = data;
		return access_process_vm(child, addr, &word, sizeof(word), 1) == sizeof(word) ? 0
											  : -EIO;
	}
	case PTRACE_POKEUSR:
		return poke_user(child, addr, data);
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		if ((unsigned long)data > _NSIG)
			return -EIO;
		if (request == PTRACE_SYSCALL)
			child->ptrace |= PT_TRACESYS;
		else
			child->ptrace &= ~PT_TRACESYS;
		child->exit_code = data;
		wake_up_process(child);
		return 0;
	case PTRACE_KILL:
		if (child->state != TASK_ZOMBIE) {
			child->exit_code = SIGKILL;
			wake_up_process(child);
		}
		return 0;
	case PTRACE_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_SETOPTIONS:
		if (data & 1)
			child->ptrace |= PT_TRACESYSGOOD;
		else
			child->ptrace &= ~PT_TRACESYSGOOD;
		return 0;
	default:
		return -EIO;
	}
}

} // namespace

extern "C" long sys_ptrace(long request, long pid, long addr, long data)
{
	if (request == PTRACE_TRACEME) {
		if (current->ptrace & PT_PTRACED)
			return -EPERM;
		current->ptrace |= PT_PTRACED;
		return 0;
	}
	task *child;
	{
		// The block stays while the request runs, even if the task is released meanwhile.
		irq_guard g;
		child = task_by_pid(pid);
		if (child)
			virt_to_page(reinterpret_cast<unsigned long>(child))->count++;
	}
	if (!child)
		return -ESRCH;
	long ret;
	if (pid == 1)
		ret = -EPERM;
	else if (request == PTRACE_ATTACH)
		ret = ptrace_attach(child);
	else if ((ret = ptrace_check_attach(child, request == PTRACE_KILL)) == 0)
		ret = ptrace_request(child, request, addr, data);
	free_pages(reinterpret_cast<unsigned long>(child), 1);
	return ret;
}

extern "C" void syscall_trace()
{
	task *cur = current;
	if ((cur->ptrace & (PT_PTRACED | PT_TRACESYS)) != (PT_PTRACED | PT_TRACESYS))
		return;
	cur->exit_code = SIGTRAP | ((cur->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0);
	cur->state = TASK_STOPPED;
	notify_parent(cur, SIGCHLD);
	schedule();
	// The tracer's signal for the task, if it gave one.
	if (cur->exit_code) {
		send_sig(cur->exit_code, cur, 1);
		cur->exit_code = 0;
	}
}
