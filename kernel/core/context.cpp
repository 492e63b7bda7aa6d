// keventd: the kernel thread that runs deferred work which may sleep (tq_context, filled by
// schedule_task from any context), and the start of user-mode helper programs from it.
#include <asm/bug.h>
#include <asm/uaccess.h>
#include <asm/unistd.h>
#include <tavro/completion.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tqueue.h>
#include <tavro/user.h>
#include <tavro/wait.h>

DECLARE_TASK_QUEUE(tq_context);
int keventd_running;

namespace {
DECLARE_WAIT_QUEUE_HEAD(context_task_wq);   // keventd sleeps here
DECLARE_WAIT_QUEUE_HEAD(context_task_done); // flushers sleep here
task *keventd_task;
tq_entry dummy_task = TQ_ENTRY_INITIALIZER(nullptr, nullptr);
DECLARE_MUTEX(dev_probe_sem);

// keventd and the helpers it starts share the filesystem context and descriptors.
constexpr unsigned long KEVENTD_FLAGS = CLONE_FS | CLONE_FILES;
// A helper is started like vfork: keventd waits until it has executed the program or exited.
constexpr unsigned long HELPER_FLAGS = CLONE_VFORK | SIGCHLD;
constexpr int REAP_OPTIONS = __WALL | WNOHANG;

int context_thread(void *startup)
{
	daemonize();
	strcpy(current->comm, "keventd");
	keventd_running = 1;
	keventd_task = current;
	{
		// Everything blocked but the child signal, so that finished children are reaped
		// here.
		irq_guard g;
		current->blocked.sig[0] = ~(1u << (SIGCHLD - 1));
		current->blocked.sig[1] = current->blocked.sig[2] = current->blocked.sig[3] = ~0u;
		recalc_sigpending(current);
	}
	complete((completion *)startup);

	// An ignored child signal is still sent (unlike the default action), so that exiting
	// children wake keventd and are reaped here rather than by the reaper.
	sigaction sa = {};
	sa.sa_handler = SIG_IGN;
	sigaddset(&sa.sa_mask, SIGCHLD);
	do_sigaction(SIGCHLD, &sa, nullptr);

	wait_queue_entry wait = wait_queue_entry::of(current);
	for (;;) {
		current->state = TASK_INTERRUPTIBLE;
		add_wait_queue(&context_task_wq, &wait);
		if (!tq_context.empty())
			current->state = TASK_RUNNING;
		schedule();
		remove_wait_queue(&context_task_wq, &wait);
		run_task_queue(&tq_context);
		wake_up(&context_task_done);
		if (current->sigpending) {
			while (sys_waitpid(-1, nullptr, REAP_OPTIONS) > 0)
				;
			irq_guard g;
			flush_signals(current);
			recalc_sigpending(current);
		}
	}
}

// The request a caller of call_usermodehelper waits on.
struct usermodehelper_request {
	completion *complete;
	char *path;
	char **argv;
	char **envp;
	int retval;
};

int ____call_usermodehelper(void *data)
{
	usermodehelper_request *req = (usermodehelper_request *)data;
	// Without a filesystem root there is nothing to execute from.
	req->retval = current->fs && current->fs->root
			      ? exec_usermodehelper(req->path, req->argv, req->envp)
			      : -EPERM;
	do_exit(0);
}

void __call_usermodehelper(void *data)
{
	usermodehelper_request *req = (usermodehelper_request *)data;
	int pid = kernel_thread(____call_usermodehelper, req, HELPER_FLAGS);
	if (pid < 0)
		req->retval = pid;
	complete(req->complete);
}
} // namespace

int need_keventd(const char *who)
{
	if (!keventd_running)
		printk(KERN_ERR "%s(): keventd has not started\n", who);
	return keventd_running;
}

int current_is_keventd()
{
	return keventd_running && current == keventd_task;
}

int schedule_task(tq_entry *e)
{
	need_keventd("schedule_task");
	int ret = queue_task(e, &tq_context);
	wake_up(&context_task_wq);
	return ret;
}

void flush_scheduled_tasks()
{
	// Without keventd (not started yet, or its thread could not be had when memory was short)
	// nobody would run the queue or wake this caller: it runs the queue itself, in its own
	// process context, where the routines may sleep as they would in keventd.
	if (!keventd_running) {
		run_task_queue(&tq_context);
		return;
	}
	// Two rounds: work queued just before the call has run even when keventd was between
	// running the queue and waking the flushers at the first.
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&context_task_done, &wait);
	for (int round = 0; round < 2; round++) {
		current->state = TASK_UNINTERRUPTIBLE;
		schedule_task(&dummy_task);
		schedule();
	}
	remove_wait_queue(&context_task_done, &wait);
}

int start_context_thread()
{
	completion startup;
	init_completion(&startup);
	int pid = kernel_thread(context_thread, &startup, KEVENTD_FLAGS);
	// Without the thread there is nothing to wait for.
	if (pid < 0)
		return pid;
	wait_for_completion(&startup);
	return 0;
}

int call_usermodehelper(char *path, char **argv, char **envp)
{
	if (!path[0])
		return 0;
	completion done;
	init_completion(&done);
	usermodehelper_request req = {&done, path, argv, envp, 0};
	tq_entry entry = TQ_ENTRY_INITIALIZER(__call_usermodehelper, &req);
	if (current_is_keventd()) {
		__call_usermodehelper(&req);
	} else {
		schedule_task(&entry);
		wait_for_completion(&done);
	}
	return req.retval;
}

namespace {

// The execve system call through the trap, as a program makes it, so that a successful one
// returns to user mode in the new program: comes back only with the (positive) error number.
long execve_trap(const char *path, char **argv, char **envp)
{
	register long v0 __asm__("$2") = __NR_execve;
	register long a0 __asm__("$4") = (long)path;
	register long a1 __asm__("$5") = (long)argv;
	register long a2 __asm__("$6") = (long)envp;
	register long a3 __asm__("$7");
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "=r"(a3)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24",
			   "$25", "hi", "lo", "memory");
	return a3 ? v0 : 0;
}

// The helper's root, working directory and umask become the boot task's; the alternate root
// goes. The helper has a filesystem context of its own (it was not started sharing one).
void use_init_fs_context()
{
	fs_struct *init = init_task.fs;
	fs_struct *our = current->fs;
	BUG_ON(init->root->d_count == 0 || init->pwd->d_count == 0);
	dentry *root = dget(init->root), *pwd = dget(init->pwd);
	vfsmount *rootmnt = mntget(init->rootmnt), *pwdmnt = mntget(init->pwdmnt);
	dentry *old_root = our->root, *old_pwd = our->pwd;
	vfsmount *old_rootmnt = our->rootmnt, *old_pwdmnt = our->pwdmnt;
	our->umask = init->umask;
	our->root = root;
	our->rootmnt = rootmnt;
	our->pwd = pwd;
	our->pwdmnt = pwdmnt;
	if (old_root) {
		dput(old_root);
		mntput(old_rootmnt);
	}
	if (old_pwd) {
		dput(old_pwd);
		mntput(old_pwdmnt);
	}
	set_fs_altroot();
}

} // namespace

int exec_usermodehelper(char *path, char **argv, char **envp)
{
	task *t = current;
	t->session = 1;
	t->pgrp = 1;

	use_init_fs_context();

	// Nothing of the starting task's signals survives: a handler of a user process that
	// started this thread must never run with the helper's privileges.
	{
		irq_guard g;
		sigemptyset(&t->blocked);
		flush_signals(t);
		flush_signal_handlers(t);
		recalc_sigpending(t);
	}

	for (int fd = 0; fd < t->files->max_fds; fd++)
		if (t->files->fd[fd])
			sys_close((unsigned)fd);

	// The helper counts as a process of root's.
	user_account *old = t->user;
	{
		irq_guard g;
		root_user.count++;
		root_user.processes++;
		old->processes--;
	}
	t->user = &root_user;
	free_uid(old);

	t->euid = t->fsuid = 0;
	t->egid = t->fsgid = 0;
	t->cap_effective = ~0u;

	// The path and vectors may lie in kernel memory.
	set_fs(KERNEL_DS);

	long error = execve_trap(path, argv, envp);
	return error ? (int)-error : 0;
}

void dev_probe_lock()
{
	down(&dev_probe_sem);
}

void dev_probe_unlock()
{
	up(&dev_probe_sem);
}
