// The process table: the pid hash, the all-task list with the family links, process-id
// allocation, and the hand-over of a kernel thread to the reaper. Callers mask interrupts
// around every change and every walk.
#include <asm/irqflags.h>
#include <tavro/sched.h>

pid_chain pidhash[PIDHASH_SZ];
int last_pid;

namespace {
// Ids below this bound, above last_pid, are known to be unused: no walk is needed for them.
int next_safe = PID_MAX;
// After the highest id the counter starts again here, past the ids of the early daemons.
constexpr int PID_WRAP = 300;
} // namespace

task *task_by_pid(int pid)
{
	for (task *p : pidhash[pid_hashfn(pid)])
		if (p->pid == pid)
			return p;
	return nullptr;
}

void pid_hash_insert(task *p)
{
	pidhash[pid_hashfn(p->pid)].push_front(p);
}

void pid_hash_remove(task *p)
{
	pid_chain::remove(p);
}

void link_task(task *p)
{
	// At the tail of the all-task list, which is just before the boot task.
	p->next_task = &init_task;
	p->prev_task = init_task.prev_task;
	init_task.prev_task->next_task = p;
	init_task.prev_task = p;

	// The parent's youngest child.
	p->p_ysptr = nullptr;
	p->p_osptr = p->p_pptr->p_cptr;
	if (p->p_osptr)
		p->p_osptr->p_ysptr = p;
	p->p_pptr->p_cptr = p;
}

void unlink_task(task *p)
{
	p->next_task->prev_task = p->prev_task;
	p->prev_task->next_task = p->next_task;

	if (p->p_osptr)
		p->p_osptr->p_ysptr = p->p_ysptr;
	if (p->p_ysptr)
		p->p_ysptr->p_osptr = p->p_osptr;
	else
		p->p_pptr->p_cptr = p->p_osptr;
}

int get_pid(unsigned long flags)
{
	if (flags & CLONE_PID)
		return current->pid;

	if (++last_pid >= PID_MAX) {
		last_pid = PID_WRAP;
	} else if (last_pid < next_safe) {
		return last_pid;
	}

	// An id is free when no task uses it as pid, process group, thread group or session.
	next_safe = PID_MAX;
repeat:
	task *p;
	for_each_task(p) {
		if (p->pid == last_pid || p->pgrp == last_pid || p->tgid == last_pid ||
		    p->session == last_pid) {
			if (++last_pid >= next_safe) {
				if (last_pid >= PID_MAX)
					last_pid = PID_WRAP;
				next_safe = PID_MAX;
			}
			goto repeat;
		}
		// The thread group counts here too: an id handed out that is still some group's
		// id would give two groups the same getpid.
		const int ids[] = {p->pid, p->pgrp, p->tgid, p->session};
		for (int id : ids)
			if (id > last_pid && id < next_safe)
				next_safe = id;
	}
	return last_pid;
}

void reparent_to_init()
{
	irq_guard g;
	task *cur = current;
	unlink_task(cur);
	cur->p_pptr = child_reaper;
	cur->p_opptr = child_reaper;
	link_task(cur);

	cur->exit_signal = SIGCHLD;
	cur->ptrace = 0;
	cur->nice = 0;
	cur->policy = SCHED_OTHER;
	cur->cap_effective = 0xfffffeff;
	cur->cap_inheritable = 0;
	cur->cap_permitted = 0xffffffff;
	cur->keep_capabilities = 0;
	for (int i = 0; i < RLIM_NLIMITS; i++)
		cur->rlim[i] = init_task.rlim[i];
	// The super-user's account (the boot task's, root_user); no counts move.
	cur->user = init_task.user;
}
