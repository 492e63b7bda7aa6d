// Generating, dequeueing and discarding signals, and the signal system calls that do not touch
// a user signal frame (those, and delivery, are the architecture's). The queue rules themselves
// are in sigqueue.cpp.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/sigqueue.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/user.h>

// Constant-initialised: the boot task has it before anything runs. Every action is the default.
signal_act init_signals = {1, {}};

// Until this has run, send_signal finds no cache and records a signal by its bit alone, without a
// queue entry. A failure here stops the boot.
void signals_init()
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 0, 0, nullptr, nullptr);
	if (!sigqueue_cachep)
		panic("signals_init(): cannot create sigqueue SLAB cache");
}

// --- queue and state helpers ----------------------------------------------------------------

int next_signal(task *t, const sigset *mask)
{
	return first_signal(&t->pending.signal, mask);
}

// Takes one pending signal that is not in mask, fills info and returns its number, or returns 0
// and leaves info untouched. It changes the queue without masking interrupts itself, so the caller
// must have done so, as sys_rt_sigtimedwait does.
int dequeue_signal(const sigset *mask, siginfo *info)
{
	task *cur = current;
	int sig = next_signal(cur, mask);
	if (sig) {
		// A driver that blocked every signal (block_all_signals) decides about the ones in
		// its mask: 0 leaves the signal pending.
		if (cur->notifier && sigismember(cur->notifier_mask, sig) &&
		    !cur->notifier(cur->notifier_data)) {
			// The signal stays queued, but the flag is cleared so that the task does not keep
			// being told of a signal it may not take yet. The recalculation in unblock_all_signals
			// brings the flag back.
			cur->sigpending = 0;
			return 0;
		}
		collect_signal(sig, &cur->pending, info);
	}
	// This also runs when nothing was found, so a stale flag is corrected. After a real-time
	// signal was taken, another instance may still be pending.
	recalc_sigpending(cur);
	return sig;
}

// Returns 1 if the signal was pending, else 0. It leaves sigpending as it was, so a caller that
// gets 1 has to recalculate it, as do_sigaction does.
int rm_sig_from_queue(int sig, task *t)
{
	return rm_from_queue(sig, &t->pending);
}

// Drops the pending signals, blocked ones included, and takes no guard of its own; exit_sighand
// calls it with interrupts masked.
void flush_signals(task *t)
{
	t->sigpending = 0;
	flush_sigqueue(&t->pending);
}

void exit_sighand(task *t)
{
	irq_guard g;
	signal_act *sig = t->sig;
	if (sig) {
		// Once the pointer is null, send_sig_info reports success without queueing and
		// force_sig_info answers -ESRCH, so nothing new arrives after the flush below. The table
		// itself is freed with its last user.
		t->sig = nullptr;
		if (--sig->count == 0)
			kmem_cache_free(sigact_cachep, sig);
	}
	flush_signals(t);
}

// Ignored signals stay ignored, while handlers fall back to the default. The table is edited in
// place, so tasks that share it see the change as well.
void flush_signal_handlers(task *t)
{
	for (sigaction &ka : t->sig->action) {
		if (ka.sa_handler != SIG_IGN)
			ka.sa_handler = SIG_DFL;
		ka.sa_flags = 0;
		sigemptyset(&ka.sa_mask);
	}
}

// The mask is kept by pointer, not copied, so it must stay valid until unblock_all_signals. The
// guard keeps an interrupt from seeing a notifier with the wrong mask or data.
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset *mask)
{
	irq_guard g;
	current->notifier_mask = mask;
	current->notifier_data = priv;
	current->notifier = notifier;
}

// With the notifier gone, signals it held back count again, and the recalculation makes them
// visible. The old mask pointer may stay, because dequeue_signal tests the notifier first.
void unblock_all_signals()
{
	irq_guard g;
	current->notifier = nullptr;
	current->notifier_data = nullptr;
	recalc_sigpending(current);
}

// --- sending --------------------------------------------------------------------------------

namespace {

bool from_user(const siginfo *info)
{
	// The two SEND_SIG values are markers and not real infos, so both are ruled out before si_code
	// is read. Codes of 0 or less are user codes: SI_USER from sys_kill, negative ones from
	// sys_rt_sigqueueinfo.
	return info == SEND_SIG_NOINFO ||
	       (info != SEND_SIG_PRIV && info->si_code <= 0);
}

// A signal from user space needs the same user, a continue within the session, or the kill
// capability.
int bad_signal(int sig, siginfo *info, task *t)
{
	if (!from_user(info))
		return 0;
	task *cur = current;
	if (sig == SIGCONT && cur->session == t->session)
		return 0;
	// Either the real or the effective user of the sender may match either the real or the saved
	// user of the target; the target's effective user does not count.
	if (cur->euid == t->suid || cur->euid == t->uid || cur->uid == t->suid ||
	    cur->uid == t->uid)
		return 0;
	return !capable(CAP_KILL);
}

// Continue and kill wake a stopped task and cancel its stops; a stop cancels a pending
// continue.
void handle_stop_signal(int sig, task *t)
{
	if (sig == SIGKILL || sig == SIGCONT) {
		if (t->state == TASK_STOPPED)
			wake_up_process(t);
		// do_notify_parent reads exit_code as the status to report, so a code left by the stop
		// must not outlive it.
		t->exit_code = 0;
	}
	discard_for_stop_signal(sig, &t->pending);
}

// A blocked signal is kept even if its action ignores it, since the action may change before it is
// unblocked. A traced task keeps it too. Otherwise a signal_type of 0 means it can be dropped.
bool ignored_signal(int sig, task *t)
{
	if ((t->ptrace & PT_PTRACED) || sigismember(&t->blocked, sig))
		return false;
	return signal_type(sig, t->sig) == 0;
}

int deliver_signal(int sig, siginfo *info, task *t)
{
	int ret = queue_signal(sig, info, &t->pending);
	if (ret > 0)
		return 0; // already pending
	// A blocked signal is queued but neither raises the flag nor wakes the task. An interruptible
	// sleeper is woken here; a stopped one was already handled by handle_stop_signal.
	if (!ret && !sigismember(&t->blocked, sig)) {
		t->sigpending = 1;
		if (t->state == TASK_INTERRUPTIBLE)
			wake_up_process(t);
	}
	return ret;
}

} // namespace

int send_sig_info(int sig, siginfo *info, task *t)
{
	if (sig < 0 || sig > _NSIG)
		return -EINVAL;
	if (bad_signal(sig, info, t))
		return -EPERM;
	// Signal 0 sends nothing: it only reports whether the range and permission checks pass, which
	// lets a caller probe for a task.
	if (!sig || !t->sig)
		return 0;

	irq_guard g;
	// This has to come before the ignore test: SIGCONT is ignored by default, yet it must still
	// wake a stopped task and cancel its pending stops.
	handle_stop_signal(sig, t);
	if (ignored_signal(sig, t))
		return 0;
	return deliver_signal(sig, info, t);
}

// Makes sure the signal is not dropped: an ignoring action becomes the default and the signal is
// unblocked before the ordinary send. sig must be from 1 to _NSIG, because it indexes the action
// table before send_sig_info checks it.
int force_sig_info(int sig, siginfo *info, task *t)
{
	{
		irq_guard g;
		if (!t->sig)
			return -ESRCH;
		sigaction &ka = t->sig->action[sig - 1];
		if (ka.sa_handler == SIG_IGN)
			ka.sa_handler = SIG_DFL;
		sigdelset(&t->blocked, sig);
		recalc_sigpending(t);
	}
	return send_sig_info(sig, info, t);
}

int send_sig(int sig, task *t, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, t);
}

void force_sig(int sig, task *t)
{
	force_sig_info(sig, SEND_SIG_PRIV, t);
}

namespace {
// Sends to every task that `member` accepts: -ESRCH when none, 0 once one send succeeded,
// else the last send's error.
template <class Member> int kill_group(int sig, siginfo *info, Member member)
{
	int retval = -ESRCH;
	task *p;
	irq_guard g; // the all-task list holds still meanwhile
	for_each_task(p) {
		if (!member(p))
			continue;
		int err = send_sig_info(sig, info, p);
		// Once retval is 0 it stays 0. Results of -EPERM, 0, -EPERM therefore give 0, while -EPERM
		// alone replaces the initial -ESRCH.
		if (retval)
			retval = err;
	}
	return retval;
}
} // namespace

int kill_pg_info(int sig, siginfo *info, int pgrp)
{
	if (pgrp <= 0)
		return -EINVAL;
	return kill_group(sig, info, [pgrp](task *p) { return p->pgrp == pgrp; });
}

int kill_sl_info(int sig, siginfo *info, int sess)
{
	if (sess <= 0)
		return -EINVAL;
	return kill_group(sig, info, [sess](task *p) { return p->leader && p->session == sess; });
}

int kill_proc_info(int sig, siginfo *info, int pid)
{
	// One guard covers both the lookup and the send, so the task list cannot change between them
	// through an interrupt.
	irq_guard g;
	task *p = task_by_pid(pid);
	return p ? send_sig_info(sig, info, p) : -ESRCH;
}

namespace {
// The sign of pid picks the target: 0 is the caller's own group, -1 is all tasks but pid 1 and the
// caller, -5 is group 5, and 5 is that one process. The test for -1 must precede the one for
// negative values.
int kill_something_info(int sig, siginfo *info, int pid)
{
	if (!pid)
		return kill_pg_info(sig, info, current->pgrp);
	if (pid == -1) {
		int retval = 0, count = 0;
		task *p;
		irq_guard g;
		for_each_task(p) {
			if (p->pid > 1 && p != current) {
				int err = send_sig_info(sig, info, p);
				count++;
				// A task that refuses still counts as found but leaves retval alone. Any other
				// result overwrites it, so the last one wins, unlike in kill_group.
				if (err != -EPERM)
					retval = err;
			}
		}
		return count ? retval : -ESRCH;
	}
	if (pid < 0)
		return kill_pg_info(sig, info, -pid);
	return kill_proc_info(sig, info, pid);
}

siginfo *priv_info(int priv)
{
	return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO;
}
} // namespace

int kill_pg(int pgrp, int sig, int priv)
{
	return kill_pg_info(sig, priv_info(priv), pgrp);
}

int kill_sl(int sess, int sig, int priv)
{
	return kill_sl_info(sig, priv_info(priv), sess);
}

int kill_proc(int pid, int sig, int priv)
{
	return kill_proc_info(sig, priv_info(priv), pid);
}

void wake_up_parent(task *p)
{
	// Every task of the parent's thread group may be waiting for the child.
	task *t = p;
	do {
		wake_up_interruptible(&t->wait_chldexit);
		t = next_thread(t);
	} while (t != p);
}

void do_notify_parent(task *t, int sig)
{
	siginfo info = {};
	info.si_signo = sig;
	info.si_errno = 0;
	info.sifields.sigchld.pid = t->pid;
	info.sifields.sigchld.uid = t->uid;
	info.sifields.sigchld.utime = t->utime;
	info.sifields.sigchld.stime = t->stime;
	// The low seven bits of exit_code hold a signal, 0x80 marks a dump, and the exit status sits
	// above bit 7. So 0x300 gives CLD_EXITED with status 3, and 0x8b gives CLD_DUMPED with status
	// 11. A stopped task is tested first, because its code also has low bits set.
	int status = t->exit_code & 0x7f;
	int why = CLD_EXITED;
	if (t->state == TASK_STOPPED) {
		why = (t->ptrace & PT_PTRACED) ? CLD_TRAPPED : CLD_STOPPED;
	} else if (t->exit_code & 0x80) {
		why = CLD_DUMPED;
	} else if (t->exit_code & 0x7f) {
		why = CLD_KILLED;
	} else {
		status = t->exit_code >> 8;
	}
	info.si_code = why;
	info.sifields.sigchld.status = status;
	send_sig_info(sig, &info, t->p_pptr);
	// The wake-up does not depend on the send: a parent that ignores the signal may still be
	// sleeping in a wait for this child.
	wake_up_parent(t->p_pptr);
}

void notify_parent(task *t, int sig)
{
	do_notify_parent(t, sig);
}

// --- actions, masks and the alternate stack ------------------------------------------------

int do_sigaction(int sig, const sigaction *act, sigaction *oact)
{
	// SIGKILL and SIGSTOP may be queried but not changed. The range check also protects the index
	// into the action table.
	if (sig < 1 || sig > _NSIG || (act && (sig == SIGKILL || sig == SIGSTOP)))
		return -EINVAL;
	task *cur = current;
	sigaction *k = &cur->sig->action[sig - 1];
	// act and oact are kernel copies, so no user memory is touched while interrupts are masked;
	// sys_rt_sigaction does the copying on either side. The old action is saved first, so both
	// pointers may be given in one call.
	irq_guard g;
	if (oact)
		*oact = *k;
	if (act) {
		*k = *act;
		sig_drop_unblockable(&k->sa_mask);
		// Setting an action that ignores discards what is pending of that signal.
		if (k->sa_handler == SIG_IGN ||
		    (k->sa_handler == SIG_DFL && (sig == SIGCONT || sig == SIGCHLD ||
						  sig == SIGWINCH || sig == SIGURG))) {
			if (rm_sig_from_queue(sig, cur))
				recalc_sigpending(cur);
		}
	}
	return 0;
}

// Reports signals that are both blocked and pending. A smaller size copies out just the start of
// the set, which is how sys_sigpending gets its 4 bytes.
int do_sigpending(unsigned long set, unsigned long size)
{
	if (size > sizeof(sigset))
		return -EINVAL;
	sigset pending;
	{
		irq_guard g;
		for (int i = 0; i < _NSIG_WORDS; i++)
			pending.sig[i] = current->blocked.sig[i] & current->pending.signal.sig[i];
	}
	if (copy_to_user(user_ptr<void>(set), &pending, size))
		return -EFAULT;
	return 0;
}

namespace {
bool on_sig_stack(unsigned long sp)
{
	// One unsigned comparison checks both ends. With base 0x1000 and size 0x800, 0x17ff is inside,
	// 0x1800 is outside, and 0xfff wraps to a huge value and is outside too. A size of 0 matches
	// nothing.
	return sp - current->sas_ss_sp < current->sas_ss_size;
}
int sas_ss_flags(unsigned long sp)
{
	return current->sas_ss_size == 0 ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0;
}
} // namespace

int do_sigaltstack(unsigned long uss, unsigned long uoss, unsigned long sp)
{
	task *cur = current;
	// Taken before any change, so the caller gets the previous stack even when uss and uoss are
	// the same address.
	sigaltstack oss = {cur->sas_ss_sp, cur->sas_ss_size, sas_ss_flags(sp)};
	if (uss) {
		sigaltstack ss;
		if (copy_from_user(&ss, user_ptr<const void>(uss), sizeof(ss)))
			return -EFAULT;
		// A task running on the alternate stack may not replace it, but it may still query it with
		// uss of 0.
		if (on_sig_stack(sp))
			return -EPERM;
		if ((u32)ss.ss_flags > SS_DISABLE)
			return -EINVAL;
		if (ss.ss_flags == SS_DISABLE) {
			ss.ss_sp = 0;
			ss.ss_size = 0;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		cur->sas_ss_sp = ss.ss_sp;
		cur->sas_ss_size = ss.ss_size;
	}
	if (uoss && copy_to_user(user_ptr<void>(uoss), &oss, sizeof(oss)))
		return -EFAULT;
	return 0;
}

// --- system calls -------------------------------------------------------------------------

extern "C" long sys_kill(int pid, int sig)
{
	// A code of 0: only the first 32 bytes are ever copied from it.
	siginfo info;
	memset(&info, 0, 32);
	info.si_signo = sig;
	info.si_code = SI_USER;
	info.sifields.kill.pid = current->pid;
	info.sifields.kill.uid = current->uid;
	return kill_something_info(sig, &info, pid);
}

extern "C" long sys_rt_sigqueueinfo(int pid, int sig, unsigned long uinfo)
{
	siginfo info;
	if (copy_from_user(&info, user_ptr<const void>(uinfo), sizeof(info)))
		return -EFAULT;
	// Only the kernel may claim to be the kernel or kill.
	if (info.si_code >= 0)
		return -EPERM;
	// The queue is searched by si_signo, so the number inside the info must agree with the one
	// being sent, whatever the user wrote there.
	info.si_signo = sig;
	return kill_proc_info(sig, &info, pid);
}

namespace {
// The mask change of sigprocmask: -EINVAL for an unknown how, with the mask unchanged.
int change_blocked(int how, const sigset *set)
{
	sigset *blocked = &current->blocked;
	irq_guard g;
	switch (how) {
	case SIG_BLOCK:
		for (int i = 0; i < _NSIG_WORDS; i++)
			blocked->sig[i] |= set->sig[i];
		break;
	case SIG_UNBLOCK:
		for (int i = 0; i < _NSIG_WORDS; i++)
			blocked->sig[i] &= ~set->sig[i];
		break;
	case SIG_SETMASK:
		*blocked = *set;
		break;
	default:
		return -EINVAL;
	}
	// Unblocking can expose a signal that was already pending, and blocking can hide one, so the
	// flag follows the new mask.
	recalc_sigpending(current);
	return 0;
}
} // namespace

extern "C" long sys_rt_sigprocmask(int how, unsigned long set, unsigned long oset,
				   unsigned long size)
{
	if (size != sizeof(sigset))
		return -EINVAL;
	sigset old = current->blocked;
	if (set) {
		sigset s;
		if (copy_from_user(&s, user_ptr<const void>(set), sizeof(s)))
			return -EFAULT;
		sig_drop_unblockable(&s);
		int err = change_blocked(how, &s);
		if (err)
			return err;
	}
	if (oset && copy_to_user(user_ptr<void>(oset), &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_sigprocmask(int how, unsigned long set, unsigned long oset)
{
	u32 old = current->blocked.sig[0];
	if (set) {
		u32 word;
		if (get_user(word, user_ptr<const u32>(set)))
			return -EFAULT;
		word &= ~(sigmask_bit(SIGKILL) | sigmask_bit(SIGSTOP));
		// Only the first word changes; the other three keep what they hold.
		irq_guard g;
		u32 &w = current->blocked.sig[0];
		switch (how) {
		case SIG_BLOCK:
			w |= word;
			break;
		case SIG_UNBLOCK:
			w &= ~word;
			break;
		case SIG_SETMASK:
			w = word;
			break;
		default:
			return -EINVAL;
		}
		recalc_sigpending(current);
	}
	// The guard ended with the block above, so the user write runs outside it. old was read before
	// the change.
	if (oset && put_user(old, user_ptr<u32>(oset)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_rt_sigpending(unsigned long set, unsigned long size)
{
	return do_sigpending(set, size);
}

extern "C" long sys_sigpending(unsigned long set)
{
	return do_sigpending(set, 4);
}

extern "C" long sys_sgetmask()
{
	return current->blocked.sig[0];
}

extern "C" long sys_ssetmask(int newmask)
{
	irq_guard g;
	long old = current->blocked.sig[0];
	// Unlike sys_sigprocmask with SIG_SETMASK, this clears the later words as well, so signals
	// recorded there become unblocked.
	current->blocked = {};
	current->blocked.sig[0] = (u32)newmask;
	sig_drop_unblockable(&current->blocked);
	recalc_sigpending(current);
	return old;
}

extern "C" long sys_rt_sigaction(int sig, unsigned long act, unsigned long oact,
				 unsigned long size)
{
	if (size != sizeof(sigset))
		return -EINVAL;
	sigaction new_ka, old_ka;
	if (act && copy_from_user(&new_ka, user_ptr<const void>(act), sizeof(new_ka)))
		return -EFAULT;
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact && copy_to_user(user_ptr<void>(oact), &old_ka, sizeof(old_ka)))
		return -EFAULT;
	return ret;
}

extern "C" long sys_rt_sigtimedwait(unsigned long uthese, unsigned long uinfo,
				    unsigned long uts, unsigned long size)
{
	if (size != sizeof(sigset))
		return -EINVAL;
	sigset these;
	if (copy_from_user(&these, user_ptr<const void>(uthese), sizeof(these)))
		return -EFAULT;
	sig_drop_unblockable(&these);
	for (u32 &w : these.sig)
		w = ~w; // the signals not waited for

	timespec ts = {};
	if (uts) {
		if (copy_from_user(&ts, user_ptr<const void>(uts), sizeof(ts)))
			return -EFAULT;
		if (ts.tv_nsec >= 1000000000L || ts.tv_nsec < 0 || ts.tv_sec < 0)
			return -EINVAL;
	}

	siginfo info;
	long timeout = 0;
	// Interrupts stay masked from the first look at the queue until the task is marked as
	// sleeping. A signal sent in between would otherwise find it running, and its wake-up would be
	// lost.
	u32 flags = irq_save();
	int sig = dequeue_signal(&these, &info);
	if (!sig) {
		timeout = MAX_SCHEDULE_TIMEOUT;
		// Ticks are 10 ms, rounded up, plus one for the tick already under way: 1.5 s gives 100 +
		// 50 + 1 = 151. A zero time gives 0, which polls without sleeping. The cap keeps the sum
		// within 0x7fffffff.
		if (uts)
			timeout = (ts.tv_sec >= 21474836 ? 0x7ffffffe
							 : ts.tv_sec * 100 + (ts.tv_nsec + 9999999) / 10000000) +
				  (ts.tv_sec || ts.tv_nsec);
		if (timeout) {
			// Sleep with the awaited signals let through, so that one wakes us.
			sigset saved = current->blocked;
			for (int i = 0; i < _NSIG_WORDS; i++)
				current->blocked.sig[i] &= these.sig[i];
			recalc_sigpending(current);
			current->state = TASK_INTERRUPTIBLE;
			irq_restore(irqs_enabled);
			timeout = schedule_timeout(timeout);
			// The returned state is not needed, because flags still holds the one from entry,
			// restored below.
			irq_save();
			sig = dequeue_signal(&these, &info);
			current->blocked = saved;
			// dequeue_signal worked out the flag under the temporary mask, so it has to be redone
			// for the restored one.
			recalc_sigpending(current);
		}
	}
	irq_restore(flags);
	if (sig) {
		if (uinfo && copy_siginfo_to_user(uinfo, &info))
			return -EFAULT;
		return sig;
	}
	// Time left over means something other than an awaited signal ended the sleep. Zero means the
	// time ran out or the call was just a poll.
	return timeout ? -EINTR : -EAGAIN;
}
