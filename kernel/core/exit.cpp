// Process exit and wait: do_exit gives back a task's resources, hands its children on, makes
// it a zombie and tells its parent; wait4 collects a child's status and frees the zombie; the
// process-group rules decide when a stopped job is sent a hang-up.
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/completion.h>
#include <tavro/errno.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/mount.h>
#include <tavro/slab.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/softirq.h>
#include <tavro/ipc.h>
#include <tavro/stubs.h>
#include <tavro/user.h>
#include <tavro/timer.h>
#include <tavro/tty.h>

task *child_reaper = &init_task;

namespace {

constexpr int RUSAGE_BOTH = -2;

bool has_stopped_jobs(int pgrp)
{
	task *p;
	for_each_task(p)
		if (p->pgrp == pgrp && p->state == TASK_STOPPED)
			return true;
	return false;
}

// A group about to be orphaned with stopped members gets a hang-up and a continue, so that
// no job stays stopped with nobody left to continue it.
void kill_orphaned_stopped_group(int pgrp)
{
	kill_pg(pgrp, SIGHUP, 1);
	kill_pg(pgrp, SIGCONT, 1);
}

// The tasks the exiting one created go to the next task of its thread group, or to the
// reaper.
void forget_original_parent(task *father)
{
	task *reaper = next_thread(father) != father ? next_thread(father) : child_reaper;
	irq_guard g;
	task *p;
	for_each_task(p) {
		if (p->p_opptr != father)
			continue;
		p->exit_signal = SIGCHLD;
		p->self_exec_id++;
		p->p_opptr = p == reaper ? child_reaper : reaper;
		if (p->pdeath_signal)
			send_sig(p->pdeath_signal, p, 0);
	}
}

void exit_notify()
{
	task *cur = current;
	forget_original_parent(cur);

	task *parent = cur->p_pptr;
	if (parent->pgrp != cur->pgrp && parent->session == cur->session &&
	    will_become_orphaned_pgrp(cur->pgrp, cur) && has_stopped_jobs(cur->pgrp))
		kill_orphaned_stopped_group(cur->pgrp);

	// A child that executed a program, or whose parent did, signals its parent with SIGCHLD
	// only: the parent may no longer expect the signal it asked for.
	if (cur->exit_signal != SIGCHLD &&
	    (cur->parent_exec_id != parent->self_exec_id ||
	     cur->self_exec_id != cur->parent_exec_id) &&
	    !capable(CAP_KILL))
		cur->exit_signal = SIGCHLD;

	irq_guard g;
	cur->state = TASK_ZOMBIE;
	do_notify_parent(cur, cur->exit_signal);
	while (task *p = cur->p_cptr) {
		unlink_task(p);
		p->ptrace = 0;
		p->p_pptr = p->p_opptr;
		link_task(p);
		if (p->state == TASK_ZOMBIE)
			do_notify_parent(p, p->exit_signal);
		if (p->pgrp != cur->pgrp && p->session == cur->session) {
			int pgrp = p->pgrp;
			irq_restore(irqs_enabled);
			if (is_orphaned_pgrp(pgrp) && has_stopped_jobs(pgrp))
				kill_orphaned_stopped_group(pgrp);
			irq_save();
		}
	}
}

} // namespace

int will_become_orphaned_pgrp(int pgrp, task *ignored)
{
	task *p;
	for_each_task(p) {
		if (p == ignored || p->pgrp != pgrp || p->state == TASK_ZOMBIE ||
		    p->p_pptr->pid == 1)
			continue;
		if (p->p_pptr->pgrp != pgrp && p->p_pptr->session == p->session)
			return 0;
	}
	return 1;
}

int is_orphaned_pgrp(int pgrp)
{
	return will_become_orphaned_pgrp(pgrp, nullptr);
}

int session_of_pgrp(int pgrp)
{
	int fallback = -1;
	task *p;
	for_each_task(p) {
		if (p->session <= 0)
			continue;
		if (p->pgrp == pgrp)
			return p->session;
		if (p->pid == pgrp)
			fallback = p->session;
	}
	return fallback;
}

// --- giving back resources ------------------------------------------------------------------

void exit_mm(task *tsk)
{
	mm_struct *mm = tsk->mm;
	// Completes a vfork parent; only the task itself gives up its memory this way.
	if (tsk == current)
		mm_release();
	if (!mm)
		return;
	mm->mm_count++;
	if (mm != tsk->active_mm)
		BUG();
	{
		irq_guard g;
		tsk->mm = nullptr;
	}
	// Still the active space: the switch away drops that reference.
	mmput(mm);
}

// The last sharer of a descriptor table closes its files in ascending order, then the table
// goes with any grown storage.
void put_files_struct(files_struct *files)
{
	{
		irq_guard g;
		if (--files->count)
			return;
	}
	for (int j = 0;; j++) {
		int i = j * 32;
		if (i >= files->max_fdset || i >= files->max_fds)
			break;
		for (u32 set = fd_words(files->open_fds)[j]; set; set >>= 1, i++) {
			if (!(set & 1))
				continue;
			file *f;
			{
				irq_guard g;
				f = files->fd[i];
				files->fd[i] = nullptr;
			}
			if (f)
				filp_close(f, files);
		}
	}
	if (files->max_fds > NR_OPEN_DEFAULT)
		free_fd_array(files->fd, files->max_fds);
	if (files->max_fdset > NR_FDSET_DEFAULT) {
		free_fdset(files->close_on_exec, files->max_fdset);
		free_fdset(files->open_fds, files->max_fdset);
	}
	kmem_cache_free(files_cachep, files);
}

void exit_files(task *tsk)
{
	files_struct *files = tsk->files;
	if (files) {
		tsk->files = nullptr;
		put_files_struct(files);
	}
}

void put_fs_struct(fs_struct *fs)
{
	{
		irq_guard g;
		if (--fs->count)
			return;
	}
	dput(fs->root);
	mntput(fs->rootmnt);
	dput(fs->pwd);
	mntput(fs->pwdmnt);
	if (fs->altroot) {
		dput(fs->altroot);
		mntput(fs->altrootmnt);
	}
	kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task *tsk)
{
	fs_struct *fs = tsk->fs;
	if (fs) {
		tsk->fs = nullptr;
		put_fs_struct(fs);
	}
}

void do_exit(long code)
{
	task *tsk = current;
	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (!tsk->pid)
		panic("Attempted to kill the idle task!");
	if (tsk->pid == 1)
		panic("Attempted to kill init!");

	tsk->flags |= PF_EXITING;
	del_timer_sync(&tsk->real_timer);

	exit_mm(tsk);
	sem_exit();
	exit_files(tsk);
	exit_fs(tsk);
	exit_sighand(tsk);
	exit_thread();
	if (tsk->leader)
		disassociate_ctty(1);
	// Execution domains and executable formats carry no module references yet.

	tsk->exit_code = code;
	exit_notify();
	schedule();
	BUG(); // a zombie is never scheduled again
}

void complete_and_exit(completion *c, long code)
{
	if (c)
		complete(c);
	do_exit(code);
}

extern "C" long sys_exit(int status)
{
	do_exit((status & 0xff) << 8);
}

void release_task(task *p)
{
	if (p == current) {
		printk("task releasing itself\n");
		return;
	}
	{
		irq_guard g;
		p->user->processes--;
	}
	free_uid(p->user);
	if (task_on_runqueue(p))
		BUG();
	{
		irq_guard g;
		nr_threads--;
		pid_hash_remove(p);
		unlink_task(p);
		p->thread_group.unlink();

		task *cur = current;
		cur->cmin_flt += p->min_flt + p->cmin_flt;
		cur->cmaj_flt += p->maj_flt + p->cmaj_flt;
		cur->cnswap += p->nswap + p->cnswap;
		// The zombie's unused slice goes back to the parent, within the ceiling.
		cur->counter += p->counter;
		if (cur->counter > MAX_COUNTER)
			cur->counter = MAX_COUNTER;
		p->pid = 0;
		// The block may become another task's: it must not be taken for the last user of
		// the floating-point state.
		if (last_task_used_math == p)
			last_task_used_math = nullptr;
	}
	free_pages(reinterpret_cast<unsigned long>(p), 1);
}

// --- wait --------------------------------------------------------------------------------------

namespace {

// Whether child p is one that wait4(pid, options) asks for.
bool wait_selects(const task *p, int pid, int options)
{
	if (pid > 0) {
		if (p->pid != pid)
			return false;
	} else if (pid == 0) {
		if (p->pgrp != current->pgrp)
			return false;
	} else if (pid != -1) {
		if (p->pgrp != -pid)
			return false;
	}
	// Clone children (exit signal other than SIGCHLD) only with __WCLONE, the others only
	// without it; __WALL takes both.
	if (options & __WALL)
		return true;
	return (p->exit_signal != SIGCHLD) == ((options & __WCLONE) != 0);
}

// Waiters of the thread group that passed a claimed child by look again.
void wake_group_waiters(task *cur)
{
	task *t = cur;
	do {
		if (t != cur)
			wake_up_interruptible(&t->wait_chldexit);
		t = next_thread(t);
	} while (t != cur);
}

// The child's usage (its own and its reaped children's) and its status word to user memory;
// 0 or -EFAULT.
long report_status(task *p, unsigned status, user_ptr<unsigned> stat_addr, user_ptr<void> ru)
{
	if (ru) {
		rusage r;
		getrusage(p, RUSAGE_BOTH, &r);
		if (copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	if (stat_addr)
		return put_user(status, stat_addr);
	return 0;
}

} // namespace

extern "C" long sys_wait4(int pid, unsigned *stat_ptr, int options, rusage *ru)
{
	if (options & ~(WNOHANG | WUNTRACED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;

	user_ptr<unsigned> stat_addr(reinterpret_cast<unsigned long>(stat_ptr));
	user_ptr<void> ru_addr(reinterpret_cast<unsigned long>(ru));
	task *cur = current;
	wait_queue_entry wait = wait_queue_entry::of(cur);
	add_wait_queue(&cur->wait_chldexit, &wait);
	long retval;

	for (;;) {
		bool found = false;
		cur->state = TASK_INTERRUPTIBLE;
		task *tsk = cur;
		do {
			for (task *p = tsk->p_cptr; p; p = p->p_osptr) {
				if (!wait_selects(p, pid, options))
					continue;
				found = true;
				if (p->state == TASK_STOPPED) {
					if (!p->exit_code)
						continue;
					if (!(options & WUNTRACED) && !(p->ptrace & PT_PTRACED))
						continue;
					retval = report_status(p, (p->exit_code << 8) | 0x7f, stat_addr,
							       ru_addr);
					if (!retval) {
						p->exit_code = 0;
						retval = p->pid;
					}
					goto end_wait4;
				}
				if (p->state == TASK_ZOMBIE) {
					// Another waiter of the thread group is reporting it.
					if (p->flags & PF_REAPING)
						continue;
					// The stores come first and may sleep: the child is claimed
					// meanwhile, and its times count only once they succeeded.
					p->flags |= PF_REAPING;
					retval = report_status(p, p->exit_code, stat_addr, ru_addr);
					p->flags &= ~PF_REAPING;
					wake_group_waiters(cur);
					if (retval)
						goto end_wait4;
					cur->cutime += p->utime + p->cutime;
					cur->cstime += p->stime + p->cstime;
					retval = p->pid;
					if (p->p_opptr != p->p_pptr) {
						// Traced by the caller: back to the parent that made it.
						irq_guard g;
						unlink_task(p);
						p->p_pptr = p->p_opptr;
						link_task(p);
						do_notify_parent(p, SIGCHLD);
					} else {
						release_task(p);
					}
					goto end_wait4;
				}
			}
			if (options & __WNOTHREAD)
				break;
			tsk = next_thread(tsk);
		} while (tsk != cur);

		if (!found) {
			retval = -ECHILD;
			break;
		}
		retval = 0;
		if (options & WNOHANG)
			break;
		retval = -ERESTARTSYS;
		if (cur->sigpending)
			break;
		schedule();
	}
end_wait4:
	cur->state = TASK_RUNNING;
	remove_wait_queue(&cur->wait_chldexit, &wait);
	return retval;
}

extern "C" long sys_waitpid(int pid, unsigned *stat_addr, int options)
{
	return sys_wait4(pid, stat_addr, options, nullptr);
}
