// Host stand-ins for what the tested sources call in the scheduler and the boot task.
#include "host_sched.h"

#include <gtest/gtest.h>

#include <cstring>

std::vector<task *> host_woken;

task_union init_task_union;
task *current = &init_task_union.task;
task *child_reaper = &init_task_union.task;

int wake_up_process(task *p)
{
	p->state = TASK_RUNNING;
	host_woken.push_back(p);
	return 1;
}

// The tests drive the queueing steps directly; reaching a real sleep is a test fault.
void schedule()
{
	ADD_FAILURE() << "schedule() called in a host test";
}

void host_task_init(task *t, int pid)
{
	std::memset(t, 0, sizeof(*t));
	t->pid = pid;
	t->next_task = t->prev_task = t;
	t->thread_group.init();
}
