// keventd: the kernel thread that runs deferred work which may sleep (tq_context, filled by
// schedule_task from any context), and the start of user-mode helper programs from it.
#include <tavro/completion.h>
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tqueue.h>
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
	// Without a filesystem root there is nothing to execute from. (No task has a filesystem
	// context yet; when the records exist this also tests its root.)
	req->retval = current->fs ? exec_usermodehelper(req->path, req->argv, req->envp) : -EPERM;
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

// Executing a program needs the filesystem, the signal code and execve, which the kernel does
// not have yet: the helper fails as a program that cannot be executed.
int exec_usermodehelper(char *, char **, char **)
{
	return -ENOSYS;
}

void dev_probe_lock()
{
	down(&dev_probe_sem);
}

void dev_probe_unlock()
{
	up(&dev_probe_sem);
}
