// The out-of-memory killer: when reclaim frees nothing and no swap slot is left, the process
// with the worst score (large, young, niced, unprivileged) is killed with every task that
// shares its address space. init is never chosen: where it alone could have been, the
// allocation that got here fails instead; where nobody at all could be, the system panics.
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
// null when every candidate scores 0. *init_spared tells whether init scored above 0, that is
// whether it would have been a candidate.
task *select_bad_process(bool *init_spared)
{
	unsigned long maxpoints = 0;
	task *chosen = nullptr;
	task *p;
	*init_spared = false;
	for_each_task (p) {
		if (p->pid == 0)
			continue;
		const unsigned long points = badness(p);
		if (p->pid == 1) {
			*init_spared |= points > 0;
			continue;
		}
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

// 0 after a kill, -ENOMEM when init is the only process that could have been chosen. With
// no candidate at all (only kernel threads, as during start-up) nothing will ever free memory.
int oom_kill()
{
	bool init_spared;
	task *victim = select_bad_process(&init_spared);
	if (!victim) {
		if (init_spared)
			return -ENOMEM;
		panic("Out of memory and no killable processes...\n");
	}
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
