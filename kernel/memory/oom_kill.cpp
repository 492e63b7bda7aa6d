// The out-of-memory killer: when reclaim frees nothing and no swap slot is left, the process
// with the worst score (large, young, niced, unprivileged) is killed with every task that
// shares its address space. init is never chosen; with nobody else to kill the allocation
// that got here fails instead.
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/swap.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/user.h>

#include "internal.h"
#include "reclaim_rules.h"

oom_rate oom_burst;

namespace {

unsigned long badness(task *p)
{
	oom_facts t{};
	t.has_mm = p->mm != nullptr;
	if (p->mm)
		t.total_vm = p->mm->total_vm;
	t.cpu_ticks = p->utime + p->stime;
	t.run_ticks = jiffies - p->start_time;
	t.nice = p->nice;
	t.privileged = (p->cap_effective & (1u << CAP_SYS_ADMIN)) || p->uid == 0 || p->euid == 0;
	t.raw_io = p->cap_effective & (1u << CAP_SYS_RAWIO);
	return oom_badness(t);
}

// The task with the highest score (the earlier one on a tie), never init or the idle task;
// null when every candidate scores 0.
task *select_bad_process()
{
	unsigned long maxpoints = 0;
	task *chosen = nullptr;
	task *p;
	for_each_task (p) {
		if (p->pid <= 1)
			continue;
		const unsigned long points = badness(p);
		if (points > maxpoints) {
			chosen = p;
			maxpoints = points;
		}
	}
	return chosen;
}

void oom_kill_task(task *p)
{
	printk(KERN_ERR "Out of Memory: Killed process %d (%s).\n", p->pid, p->comm);
	// A long slice and memory below every watermark, so that it can exit quickly.
	p->counter = 5 * HZ;
	p->flags |= PF_MEMALLOC | PF_MEMDIE;
	force_sig((p->cap_effective & (1u << CAP_SYS_RAWIO)) ? SIGTERM : SIGKILL, p);
}

// 0 after a kill, -ENOMEM when there was nobody to kill.
int oom_kill()
{
	task *victim = select_bad_process();
	if (!victim)
		return -ENOMEM;
	mm_struct *mm = victim->mm;
	task *p;
	for_each_task (p)
		if (p->mm == mm)
			oom_kill_task(p);
	// Give the victims a chance to exit first.
	current->policy |= SCHED_YIELD;
	schedule();
	return 0;
}

} // namespace

int out_of_memory()
{
	// Free swap remains: reclaim will get there.
	if (nr_swap_pages > 0)
		return 0;
	if (!oom_burst.call(jiffies))
		return 0;
	return oom_kill();
}
