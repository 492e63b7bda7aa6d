// Signal delivery on this processor: the two frames a handler runs on (the plain one and the
// real-time one, each with its return trampoline), the restart of interrupted system calls,
// the default actions, and the signal calls that read or write a user frame.
#include <abi/sigcontext.h>
#include <asm/cacheflush.h>
#include <asm/fpu_context.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tavro/binfmts.h>
#include <tavro/errno.h>
#include <tavro/ptrace.h>
#include <tavro/sched.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

#include <stddef.h>

#include "sigcontext_offsets.h"

extern "C" {
// sigregs.S: the frame's registers to and from a sigcontext; 0, or 1 after a fault.
int save_sigregs(unsigned long sc, const pt_regs *regs);
int restore_sigregs(pt_regs *regs, unsigned long sc);
}

int (*save_fp_context)(user_ptr<sigcontext> sc);
int (*restore_fp_context)(user_ptr<const sigcontext> sc);

namespace {

// --- the sigcontext -------------------------------------------------------------------------

// The register mask, the stack flags, the gap and the mask slot stay as the user stack had them.
static_assert(offsetof(sigcontext, sc_status) == SC_STATUS);
static_assert(offsetof(sigcontext, sc_pc) == SC_PC);
static_assert(offsetof(sigcontext, sc_regs) == SC_REGS);
static_assert(offsetof(sigcontext, sc_mdhi) == SC_MDHI);
static_assert(offsetof(sigcontext, sc_mdlo) == SC_MDLO);
static_assert(offsetof(sigcontext, sc_cause) == SC_CAUSE);
static_assert(offsetof(sigcontext, sc_badvaddr) == SC_BADVADDR);

template <class T> user_ptr<T> sc_field(user_ptr<const sigcontext> sc, unsigned long offset)
{
	return user_ptr<T>(sc.addr() + offset);
}

// The frame's registers into the user's sigcontext (whose range the caller has checked); 0 or
// nonzero for a fault.
int setup_sigcontext(pt_regs *regs, user_ptr<sigcontext> sc)
{
	task *cur = current;
	int err = save_sigregs(sc.addr(), regs);
	u32 owned = last_task_used_math == cur;
	u32 used = cur->used_math;
	err |= __put_user(owned, sc_field<u32>(sc, offsetof(sigcontext, sc_ownedfp)));
	err |= __put_user(used, sc_field<u32>(sc, offsetof(sigcontext, sc_used_math)));
	if (used) {
		if (owned) {
			err |= save_fp_context(sc);
		} else {
			fp_context *fpu = &cur->thread.fpu;
			err |= __copy_to_user(sc_field<void>(sc, offsetof(sigcontext, sc_fpregs)),
					      fpu->fpregs, sizeof(fpu->fpregs)) != 0;
			err |= __put_user(fpu->fcr31, sc_field<u32>(sc, offsetof(sigcontext, sc_fpc_csr)));
		}
	}
	return err;
}

// The registers back from the sigcontext: the pc, hi, lo and registers 1-31; register 0 and
// Status stay, so a handler cannot change the processor mode.
int restore_sigcontext(pt_regs *regs, user_ptr<const sigcontext> sc)
{
	task *cur = current;
	u32 owned, used;
	if (restore_sigregs(regs, sc.addr()) ||
	    __get_user(owned, sc_field<const u32>(sc, offsetof(sigcontext, sc_ownedfp))) ||
	    __get_user(used, sc_field<const u32>(sc, offsetof(sigcontext, sc_used_math))))
		return 1;
	cur->used_math = used ? 1 : 0;
	if (owned)
		return restore_fp_context(sc);
	if (last_task_used_math == cur) {
		last_task_used_math = nullptr;
		regs->cp0_status &= ~ST0_CU1;
	}
	if (cur->used_math) {
		fp_context *fpu = &cur->thread.fpu;
		if (__copy_from_user(fpu->fpregs, sc_field<const void>(sc, offsetof(sigcontext, sc_fpregs)),
				     sizeof(fpu->fpregs)) ||
		    __get_user(fpu->fcr31, sc_field<const u32>(sc, offsetof(sigcontext, sc_fpc_csr))))
			return 1;
	}
	return 0;
}

// --- the frames ----------------------------------------------------------------------------

bool on_sig_stack(unsigned long sp)
{
	return sp - current->sas_ss_sp < current->sas_ss_size;
}

// 32 bytes below the interrupted stack, or the top of the alternate stack when the action asks
// for it and the task is not on it already; the frame below that, 8-byte aligned.
unsigned long get_sigframe(const sigaction *ka, pt_regs *regs, unsigned long frame_size)
{
	unsigned long sp = regs->regs[29] - SIGFRAME_STACK_GAP;
	if ((ka->sa_flags & SA_ONSTACK) && !on_sig_stack(sp))
		sp = current->sas_ss_sp + current->sas_ss_size;
	return (sp - frame_size) & ~7ul;
}

// The return trampoline (li v0, number; syscall), unless the action brings its own restorer.
// Returns the handler's return address, or 0 after a fault.
unsigned long setup_trampoline(const sigaction *ka, unsigned long code, u32 li_v0)
{
	if (ka->sa_flags & SA_RESTORER)
		return ka->sa_restorer;
	const u32 words[2] = {li_v0, SIGFRAME_CODE_SYSCALL};
	if (__copy_to_user(user_ptr<void>(code), words, sizeof(words)))
		return 0;
	flush_cache_sigtramp(code);
	return code;
}

// A frame that cannot be written: the task gets SIGSEGV, and a SIGSEGV handler that cannot
// be given its frame is dropped, so that the second attempt terminates. Always false.
bool give_up(int sig)
{
	if (sig == SIGSEGV)
		current->sig->action[SIGSEGV - 1].sa_handler = SIG_DFL;
	force_sig(SIGSEGV, current);
	return false;
}

void enter_handler(const sigaction *ka, pt_regs *regs, int sig, unsigned long frame,
		   unsigned long a1, unsigned long a2, unsigned long ra)
{
	regs->regs[4] = sig;
	regs->regs[5] = a1;
	regs->regs[6] = a2;
	regs->regs[29] = frame;
	regs->regs[31] = ra;
	regs->cp0_epc = regs->regs[25] = ka->sa_handler;
}

bool setup_frame(const sigaction *ka, pt_regs *regs, int sig, const sigset *set)
{
	unsigned long frame = get_sigframe(ka, regs, sizeof(sigframe));
	user_ptr<sigframe> f(frame);
	if (!access_ok(f, sizeof(sigframe)))
		return give_up(sig);
	unsigned long ra =
		setup_trampoline(ka, frame + offsetof(sigframe, sf_code), SIGFRAME_CODE_SIGRETURN);
	user_ptr<sigcontext> sc(frame + offsetof(sigframe, sf_sc));
	if (!ra || setup_sigcontext(regs, sc) ||
	    __copy_to_user(user_ptr<void>(frame + offsetof(sigframe, sf_mask)), set, sizeof(*set)))
		return give_up(sig);
	enter_handler(ka, regs, sig, frame, 0, sc.addr(), ra);
	return true;
}

bool setup_rt_frame(const sigaction *ka, pt_regs *regs, int sig, const sigset *set,
		    const siginfo *info)
{
	unsigned long frame = get_sigframe(ka, regs, sizeof(rt_sigframe));
	user_ptr<rt_sigframe> f(frame);
	if (!access_ok(f, sizeof(rt_sigframe)))
		return give_up(sig);
	unsigned long ra = setup_trampoline(ka, frame + offsetof(rt_sigframe, rs_code),
					    SIGFRAME_CODE_RT_SIGRETURN);
	const unsigned long uc = frame + offsetof(rt_sigframe, rs_uc);
	const unsigned long usp = regs->regs[29];
	struct {
		u32 flags, link;
		sigaltstack stack;
	} head = {0, 0,
		  {current->sas_ss_sp, current->sas_ss_size,
		   current->sas_ss_size == 0 ? SS_DISABLE : on_sig_stack(usp) ? SS_ONSTACK : 0}};
	static_assert(sizeof(head) == offsetof(ucontext, uc_pad0));
	user_ptr<sigcontext> sc(uc + offsetof(ucontext, uc_mcontext));
	if (!ra || copy_siginfo_to_user(frame + offsetof(rt_sigframe, rs_info), info) ||
	    __copy_to_user(user_ptr<void>(uc), &head, sizeof(head)) || setup_sigcontext(regs, sc) ||
	    __copy_to_user(user_ptr<void>(uc + offsetof(ucontext, uc_sigmask)), set, sizeof(*set)))
		return give_up(sig);
	enter_handler(ka, regs, sig, frame, frame + offsetof(rt_sigframe, rs_info), uc, ra);
	return true;
}

// False when the frame could not be written. Then the handler never runs, so neither its
// one-shot reset nor its mask applies: blocking the signal now would also block the SIGSEGV
// just forced when the signal was SIGSEGV itself, and the task would run on instead of ending.
bool handle_signal(int sig, sigaction *ka, const siginfo *info, const sigset *oldset,
		   pt_regs *regs)
{
	bool delivered = (ka->sa_flags & SA_SIGINFO) ? setup_rt_frame(ka, regs, sig, oldset, info)
						     : setup_frame(ka, regs, sig, oldset);
	if (!delivered)
		return false;
	if (ka->sa_flags & SA_RESETHAND)
		ka->sa_handler = SIG_DFL;
	if (!(ka->sa_flags & SA_NODEFER)) {
		irq_guard g;
		sigset *blocked = &current->blocked;
		for (int i = 0; i < _NSIG_WORDS; i++)
			blocked->sig[i] |= ka->sa_mask.sig[i];
		sigaddset(blocked, sig);
		recalc_sigpending(current);
	}
	return true;
}

// The restart codes an interrupted system call leaves (positive) in regs[0] and v0:
// ERESTARTSYS restarts only when the handler has SA_RESTART, ERESTARTNOINTR always,
// ERESTARTNOHAND only when no handler runs.
//
// The call a handler interrupts: back to the instruction before the syscall (which loads v0
// with the number) with the a3 it came with, or EINTR.
void restart_syscall(pt_regs *regs)
{
	regs->regs[7] = regs->regs[26];
	regs->cp0_epc -= 8;
}

void syscall_restart_before_handler(pt_regs *regs, const sigaction *ka)
{
	switch (regs->regs[2]) {
	case ERESTARTNOHAND:
		regs->regs[2] = EINTR;
		break;
	case ERESTARTSYS:
		if (!(ka->sa_flags & SA_RESTART)) {
			regs->regs[2] = EINTR;
			break;
		}
		[[fallthrough]];
	case ERESTARTNOINTR:
		restart_syscall(regs);
		break;
	}
	regs->regs[0] = 0;
}

bool dumps_core(int sig)
{
	switch (sig) {
	case SIGQUIT:
	case SIGILL:
	case SIGTRAP:
	case SIGABRT:
	case SIGFPE:
	case SIGBUS:
	case SIGSEGV:
	case SIGSYS:
	case SIGXCPU:
	case SIGXFSZ:
		return true;
	default:
		return false;
	}
}

// A parent whose SIGCHLD action asks for no stop notification gets no signal, but a wait of
// its own for the stop must still learn of it: its wait queue is woken either way.
void stop_current(int sig)
{
	task *cur = current;
	cur->state = TASK_STOPPED;
	cur->exit_code = sig;
	if (!(cur->p_pptr->sig && (cur->p_pptr->sig->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP)))
		notify_parent(cur, SIGCHLD);
	else
		wake_up_parent(cur->p_pptr);
	schedule();
}

} // namespace

int copy_siginfo_to_user(unsigned long to, const siginfo *from)
{
	user_ptr<siginfo> dst(to);
	if (!access_ok(dst, sizeof(siginfo)))
		return -EFAULT;
	if (from->si_code < 0)
		return __copy_to_user(dst, from, sizeof(siginfo)) ? -EFAULT : 0;
	// The number, the code's low half sign-extended, the error and what the class shows.
	u32 w[8] = {(u32)from->si_signo, (u32)(s32)(s16)from->si_code, (u32)from->si_errno,
		    (u32)from->sifields.pad[0]};
	unsigned n = 4;
	switch ((u32)from->si_code >> 16) {
	case 3: // fault: the address only
		break;
	case 4: // child
		for (int i = 1; i < 5; i++)
			w[3 + i] = from->sifields.pad[i];
		n = 8;
		break;
	default:
		w[4] = from->sifields.pad[1];
		n = 5;
		break;
	}
	return __copy_to_user(dst, w, n * 4) ? -EFAULT : 0;
}

extern "C" int do_signal(sigset *oldset, pt_regs *regs)
{
	task *cur = current;
	if (!oldset)
		oldset = &cur->blocked;
	siginfo info;
	for (;;) {
		int sig;
		{
			irq_guard g;
			sig = dequeue_signal(&cur->blocked, &info);
		}
		if (!sig)
			break;

		if ((cur->ptrace & PT_PTRACED) && sig != SIGKILL) {
			// The tracer sees the signal first and decides what is delivered.
			cur->exit_code = sig;
			cur->state = TASK_STOPPED;
			notify_parent(cur, SIGCHLD);
			schedule();
			int chosen = cur->exit_code;
			if (!chosen)
				continue;
			cur->exit_code = 0;
			if (chosen == SIGSTOP)
				continue;
			if (chosen != sig) {
				info = {};
				info.si_signo = chosen;
				info.si_code = SI_USER;
				info.sifields.kill.pid = cur->p_pptr->pid;
				info.sifields.kill.uid = cur->p_pptr->uid;
				sig = chosen;
			}
			if (sigismember(&cur->blocked, sig)) {
				send_sig_info(sig, &info, cur);
				continue;
			}
		}

		sigaction *ka = &cur->sig->action[sig - 1];
		if (ka->sa_handler == SIG_IGN) {
			if (sig == SIGCHLD)
				while (sys_wait4(-1, nullptr, WNOHANG, nullptr) > 0)
					;
			continue;
		}
		if (ka->sa_handler == SIG_DFL) {
			if (cur->pid == 1)
				continue;
			switch (sig) {
			case SIGCHLD:
			case SIGWINCH:
			case SIGCONT:
				continue;
			case SIGTSTP:
			case SIGTTIN:
			case SIGTTOU:
				if (is_orphaned_pgrp(cur->pgrp))
					continue;
				[[fallthrough]];
			case SIGSTOP:
				stop_current(sig);
				continue;
			}
			int exit_code = sig;
			if (dumps_core(sig) && do_coredump(sig, regs))
				exit_code |= 0x80;
			{
				irq_guard g;
				sigaddset(&cur->pending.signal, sig);
				recalc_sigpending(cur);
			}
			cur->flags |= PF_SIGNALED;
			do_exit(exit_code);
		}

		if (regs->regs[0])
			syscall_restart_before_handler(regs, ka);
		if (handle_signal(sig, ka, &info, oldset, regs))
			return 1;
		// The frame could not be written: the SIGSEGV forced for it is taken now, before the
		// task runs on with a stack it cannot use.
	}

	if (regs->regs[0] && (regs->regs[2] == ERESTARTNOHAND || regs->regs[2] == ERESTARTSYS ||
			      regs->regs[2] == ERESTARTNOINTR))
		restart_syscall(regs);
	return 0;
}

// --- the system calls -----------------------------------------------------------------------

// The old call: one mask word, the other three read as 0 and written as 0.
extern "C" long sys_sigaction(int sig, unsigned long act, unsigned long oact)
{
	sigaction new_ka = {}, old_ka;
	if (act) {
		user_ptr<const u32> a(act);
		if (!access_ok(a, sizeof(sigaction)) || __get_user(new_ka.sa_flags, a) ||
		    __get_user(new_ka.sa_handler, a + 1) || __get_user(new_ka.sa_mask.sig[0], a + 2) ||
		    __get_user(new_ka.sa_restorer, a + 6))
			return -EFAULT;
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		user_ptr<u32> o(oact);
		if (!access_ok(o, sizeof(sigaction)) || __put_user(old_ka.sa_flags, o) ||
		    __put_user(old_ka.sa_handler, o + 1) || __put_user(old_ka.sa_mask.sig[0], o + 2) ||
		    __put_user(0u, o + 3) || __put_user(0u, o + 4) || __put_user(0u, o + 5) ||
		    __put_user(old_ka.sa_restorer, o + 6))
			return -EFAULT;
	}
	return ret;
}

extern "C" long _sys_sigaltstack(pt_regs *regs)
{
	return do_sigaltstack(regs->regs[4], regs->regs[5], regs->regs[29]);
}

namespace {
// Waits with `newset` blocked until a handler frame has been set up; the frame shows the call
// failed with EINTR when the handler returns.
long suspend_with(sigset newset, pt_regs *regs)
{
	task *cur = current;
	sig_drop_unblockable(&newset);
	sigset saveset;
	{
		irq_guard g;
		saveset = cur->blocked;
		cur->blocked = newset;
		recalc_sigpending(cur);
	}
	regs->regs[2] = EINTR;
	regs->regs[7] = 1;
	for (;;) {
		cur->state = TASK_INTERRUPTIBLE;
		schedule();
		if (do_signal(&saveset, regs))
			return -EINTR;
	}
}
} // namespace

extern "C" long _sys_sigsuspend(pt_regs *regs)
{
	sigset newset;
	if (copy_from_user(&newset, user_ptr<const void>(regs->regs[4]), sizeof(newset)))
		return -EFAULT;
	return suspend_with(newset, regs);
}

extern "C" long _sys_rt_sigsuspend(pt_regs *regs)
{
	if (regs->regs[5] != sizeof(sigset))
		return -EINVAL;
	sigset newset;
	if (copy_from_user(&newset, user_ptr<const void>(regs->regs[4]), sizeof(newset)))
		return -EFAULT;
	return suspend_with(newset, regs);
}

namespace {
// The mask and registers of a frame at the user's sp: false when it cannot be read (the
// caller forces SIGSEGV).
bool restore_frame(pt_regs *regs, unsigned long frame, unsigned long size,
		   unsigned long mask_at, unsigned long sc_at)
{
	if (!access_ok(user_ptr<const void>(frame), size))
		return false;
	sigset blocked;
	if (__copy_from_user(&blocked, user_ptr<const void>(frame + mask_at), sizeof(blocked)))
		return false;
	sig_drop_unblockable(&blocked);
	{
		irq_guard g;
		current->blocked = blocked;
		recalc_sigpending(current);
	}
	return !restore_sigcontext(regs, user_ptr<const sigcontext>(frame + sc_at));
}
} // namespace

// Both return through the full return path with every register from the sigcontext, not
// through the result conversion (scall.S).
extern "C" void _sys_sigreturn(pt_regs *regs)
{
	if (!restore_frame(regs, regs->regs[29], sizeof(sigframe), offsetof(sigframe, sf_mask),
			   offsetof(sigframe, sf_sc))) {
		force_sig(SIGSEGV, current);
		return;
	}
	if (current->ptrace & PT_TRACESYS)
		syscall_trace();
}

extern "C" void _sys_rt_sigreturn(pt_regs *regs)
{
	unsigned long frame = regs->regs[29];
	if (!restore_frame(regs, frame, sizeof(rt_sigframe),
			   offsetof(rt_sigframe, rs_uc.uc_sigmask),
			   offsetof(rt_sigframe, rs_uc.uc_mcontext))) {
		force_sig(SIGSEGV, current);
		return;
	}
	// The alternate stack as it was at delivery; its result does not matter.
	do_sigaltstack(frame + offsetof(rt_sigframe, rs_uc.uc_stack), 0, regs->regs[29]);
	// Its exit stop too, as sigreturn's: a tracer that saw the entry waits for it.
	if (current->ptrace & PT_TRACESYS)
		syscall_trace();
}
