// Signals: the 128-signal set operations, the pending-flag rule, and what other subsystems call
// to send, queue, collect and discard signals. The records of queued signals and of signal
// actions are in <tavro/sigqueue.h>, apart, because they hold the ABI records whose names the
// host C library also uses.
//
// Exclusion: a task's pending list, blocked set and actions change only with interrupts masked
// (signals are sent from interrupt handlers).
#pragma once

#include <abi/signal.h>
#include <tavro/task.h>
#include <tavro/types.h>

// Named with `struct` in the declarations below: host test builds may also see the host C
// library's sigaction function, which would hide a plain type name.
struct siginfo;
struct sigaction;
struct sigaltstack;
struct pt_regs;

// The info argument of the sending calls: 0 for "sent by the user that runs now", 1 for "sent
// by the kernel"; anything else is a siginfo to copy.
#define SEND_SIG_NOINFO ((siginfo *)0)
#define SEND_SIG_PRIV ((siginfo *)1)

// --- the set -------------------------------------------------------------------------------

inline u32 sigmask_bit(int sig)
{
	return 1u << ((sig - 1) % 32);
}
inline void sigaddset(sigset *s, int sig)
{
	s->sig[(sig - 1) / 32] |= sigmask_bit(sig);
}
inline void sigdelset(sigset *s, int sig)
{
	s->sig[(sig - 1) / 32] &= ~sigmask_bit(sig);
}
inline bool sigismember(const sigset *s, int sig)
{
	return (s->sig[(sig - 1) / 32] & sigmask_bit(sig)) != 0;
}
inline void sigemptyset(sigset *s)
{
	*s = {};
}
// SIGKILL and SIGSTOP can be neither caught, ignored nor blocked: every mask a system call
// writes goes through this.
inline void sig_drop_unblockable(sigset *s)
{
	s->sig[0] &= ~(sigmask_bit(SIGKILL) | sigmask_bit(SIGSTOP));
}
// Any signal in `pending` that `blocked` lets through?
inline bool has_pending_signals(const sigset *pending, const sigset *blocked)
{
	u32 any = 0;
	for (int i = 0; i < _NSIG_WORDS; i++)
		any |= pending->sig[i] & ~blocked->sig[i];
	return any != 0;
}
// The lowest-numbered signal of `pending` not in `mask`; 0 when none.
inline int first_signal(const sigset *pending, const sigset *mask)
{
	// The lowest set bit by a de Bruijn multiply: the processor has no bit-count instruction.
	static constexpr u8 bit_of[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
					  15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
					  16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
	for (int i = 0; i < _NSIG_WORDS; i++) {
		u32 x = pending->sig[i] & ~mask->sig[i];
		if (x)
			return i * 32 + bit_of[((x & -x) * 0x077cb531u) >> 27] + 1;
	}
	return 0;
}

// The task's signal-pending flag, from its pending and blocked sets. Interrupts masked.
inline void recalc_sigpending(task *t)
{
	t->sigpending = has_pending_signals(&t->pending.signal, &t->blocked);
}

inline bool signal_pending(const task *t)
{
	return t->sigpending != 0;
}

// --- the queue (sigqueue.cpp) --------------------------------------------------------------

// Queued entries in existence and their limit (a sysctl).
extern int nr_queued_signals, max_queued_signals;

// --- sending, collecting, discarding (signal.cpp) ------------------------------------------

void signals_init();
int next_signal(task *t, const sigset *mask);
// Interrupts masked by the caller: the next signal outside mask, with its info; 0 when none.
int dequeue_signal(const sigset *mask, siginfo *info);
int rm_sig_from_queue(int sig, task *t);
void flush_signals(task *t);
void exit_sighand(task *t);
void flush_signal_handlers(task *t);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset *mask);
void unblock_all_signals();

int send_sig_info(int sig, siginfo *info, task *t);
int force_sig_info(int sig, siginfo *info, task *t);
int send_sig(int sig, task *t, int priv);
void force_sig(int sig, task *t);
int kill_pg_info(int sig, siginfo *info, int pgrp);
int kill_sl_info(int sig, siginfo *info, int sess);
int kill_proc_info(int sig, siginfo *info, int pid);
int kill_pg(int pgrp, int sig, int priv);
int kill_sl(int sess, int sig, int priv);
int kill_proc(int pid, int sig, int priv);
void do_notify_parent(task *t, int sig);
void notify_parent(task *t, int sig);
void wake_up_parent(task *p);

int do_sigaction(int sig, const struct sigaction *act, struct sigaction *oact);
int do_sigpending(unsigned long set, unsigned long size);
int do_sigaltstack(unsigned long ss, unsigned long oss, unsigned long sp);
// The set as 32 hexadecimal digits, signals 128..125 first; returns the address of the NUL.
char *render_sigset_t(const sigset *set, char *buffer);

// --- delivery (the architecture's signal.cpp) ------------------------------------------------

// On the way back to user mode: delivers the next signal; 1 when a handler frame was set up.
extern "C" int do_signal(sigset *oldset, pt_regs *regs);
// Writes a siginfo in its user layout; -EFAULT when the 128 bytes are not user memory.
int copy_siginfo_to_user(unsigned long to, const siginfo *from);

extern "C" {
long sys_kill(int pid, int sig);
long sys_sgetmask();
long sys_ssetmask(int newmask);
long sys_sigpending(unsigned long set);
long sys_sigprocmask(int how, unsigned long set, unsigned long oset);
long sys_rt_sigaction(int sig, unsigned long act, unsigned long oact, unsigned long size);
long sys_rt_sigprocmask(int how, unsigned long set, unsigned long oset, unsigned long size);
long sys_rt_sigpending(unsigned long set, unsigned long size);
long sys_rt_sigtimedwait(unsigned long set, unsigned long uinfo, unsigned long uts,
			 unsigned long size);
long sys_rt_sigqueueinfo(int pid, int sig, unsigned long uinfo);
long sys_sigaction(int sig, unsigned long act, unsigned long oact);
}
