// Stand-ins for the signal code, which is not in the kernel yet: no task has signal state, so
// nothing is ever queued, pending or delivered. The parent's wake-up that a child's exit owes
// it is kept, so that a parent sleeping in wait4 sees the change.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/wait.h>

void signals_init() {}

int force_sig_info(int, siginfo *, task *)
{
	return 0;
}

void force_sig(int, task *) {}

int send_sig(int, task *, int)
{
	return 0;
}

// Nothing can be queued: the caller falls back to the plain signal.
int send_sig_info(int, siginfo *, task *)
{
	return -EAGAIN;
}

int kill_pg(int, int, int)
{
	return -ESRCH;
}

void do_notify_parent(task *p, int)
{
	// The wake-up half: every task of the parent's thread group may be waiting for it.
	task *t = p->p_pptr;
	do {
		wake_up_interruptible(&t->wait_chldexit);
		t = next_thread(t);
	} while (t != p->p_pptr);
}

void exit_sighand(task *) {}

void flush_signals(task *) {}

extern "C" int do_signal(sigset *, pt_regs *)
{
	return 0;
}

int nr_queued_signals;
int max_queued_signals = 1024;

int kill_proc(int, int, int)
{
	return -ESRCH;
}
