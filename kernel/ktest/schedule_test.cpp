// In-kernel tests of schedule's choice: among equal weights the task nearest the head of the
// run queue wins, a round-robin task that used its slice goes behind its equals, slices are
// refilled only when the best weight is 0, and sched_yield lets even a lighter task go first.
// The runner (the init thread) sets up the run queue and the weights with interrupts masked and
// calls schedule; kernel threads woken for the test record what they saw when they were picked.
#include "ktest.h"

#include <asm/irqflags.h>
#include <tavro/sched.h>

namespace {

constexpr unsigned long THREAD_FLAGS = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD;

// What the picked threads saw, in the order they ran.
struct pick_log {
	int n;
	int ids[4];
	s32 runner_counter[4]; // the runner's slice when the thread was picked
	u32 runner_policy[4];
	bool runner_last[4];  // the runner at the tail of the run queue
	s32 probe_counter[4]; // the sleeping probe's slice
};
pick_log picks;
task *runner;
task *probe;

// Sleeps until the test wakes it, then records what it finds and exits.
int picked(void *arg)
{
	current->state = TASK_UNINTERRUPTIBLE;
	schedule();
	int i = picks.n++;
	if (i < 4) {
		picks.ids[i] = (int)(long)arg;
		picks.runner_counter[i] = runner->counter;
		picks.runner_policy[i] = runner->policy;
		picks.runner_last[i] = runqueue_head.last() == runner;
		picks.probe_counter[i] = probe ? probe->counter : -1;
	}
	return 0;
}

// Lets every other runnable task run.
void yield()
{
	sys_sched_yield();
	schedule();
}

bool asleep(int pid)
{
	task *p = task_by_pid(pid);
	return p && p->state == TASK_UNINTERRUPTIBLE && !task_on_runqueue(p);
}

// A thread of `picked`, asleep, with the given id and a time-sharing slice.
task *sleeper(int id, s32 counter)
{
	int pid = kernel_thread(picked, (void *)(long)id, THREAD_FLAGS);
	KT_EXPECT(pid > 0);
	for (int i = 0; i < 1000 && !asleep(pid); i++)
		yield();
	KT_EXPECT(asleep(pid));
	task *p = task_by_pid(pid);
	irq_guard g;
	p->counter = counter;
	p->nice = 0;
	return p;
}

void reap(task *p)
{
	int pid = p->pid;
	unsigned status;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
}

// Interrupts masked.
void to_head(task *p)
{
	p->run_list.unlink();
	runqueue_head.push_front(p);
}

void start_log()
{
	picks = {};
	runner = current;
	probe = nullptr;
}

KTEST(schedule_breaks_ties_toward_the_queue_head)
{
	start_log();
	task *a = sleeper(1, 5), *b = sleeper(2, 5), *c = sleeper(3, 5);
	{
		irq_guard g;
		// Each wake-up queues at the head: 3, 2, 1, all of one weight.
		wake_up_process(a);
		wake_up_process(b);
		wake_up_process(c);
		// The runner steps aside with a used-up slice.
		current->counter = 0;
	}
	schedule();
	KT_EXPECT_EQ(picks.n, 3);
	KT_EXPECT_EQ(picks.ids[0], 3);
	KT_EXPECT_EQ(picks.ids[1], 2);
	KT_EXPECT_EQ(picks.ids[2], 1);
	reap(a);
	reap(b);
	reap(c);
}

KTEST(a_round_robin_task_that_used_its_slice_goes_behind_its_equals)
{
	start_log();
	u32 policy = current->policy, priority = current->rt_priority;
	task *other = sleeper(1, 5);
	{
		irq_guard g;
		other->policy = SCHED_RR;
		other->rt_priority = 50;
		wake_up_process(other);
		current->policy = SCHED_RR;
		current->rt_priority = 50;
		// At the head with slice left, the runner is its equal's better.
		to_head(current);
		current->counter = 3;
	}
	schedule();
	KT_EXPECT_EQ(picks.n, 0);
	{
		irq_guard g;
		to_head(current);
		current->counter = 0;
	}
	schedule();
	// Its slice used, it went to the tail with a fresh slice, and its equal ran first.
	KT_EXPECT_EQ(picks.n, 1);
	KT_EXPECT(picks.runner_last[0]);
	KT_EXPECT_EQ(picks.runner_counter[0], nice_to_ticks(current->nice));
	{
		irq_guard g;
		current->policy = policy;
		current->rt_priority = priority;
	}
	reap(other);
}

KTEST(schedule_refills_slices_only_when_the_best_weight_is_0)
{
	start_log();
	probe = sleeper(9, 3);
	task *lighter = sleeper(1, 4);
	{
		irq_guard g;
		wake_up_process(lighter);
		current->counter = 0;
	}
	schedule();
	// A task with slice left outweighed the used-up runner: no refill before it ran.
	KT_EXPECT_EQ(picks.n, 1);
	KT_EXPECT_EQ(picks.runner_counter[0], 0);
	KT_EXPECT_EQ(picks.probe_counter[0], 3);
	// Then only the used-up runner was left: every task was refilled, the sleeper keeping half
	// of what it had.
	KT_EXPECT_EQ(probe->counter, refill_counter(3, 0));
	KT_EXPECT(current->counter > 0);
	reap(lighter);

	// A yielding runner weighs -1, below a used-up slice: it is picked again, no refill.
	{
		irq_guard g;
		probe->counter = 3;
		current->counter = 0;
		current->policy |= SCHED_YIELD;
	}
	schedule();
	KT_EXPECT_EQ(probe->counter, 3);
	KT_EXPECT_EQ(current->policy, (u32)SCHED_OTHER);
	current->counter = nice_to_ticks(current->nice);

	task *p = probe;
	probe = nullptr;
	wake_up_process(p);
	reap(p);
}

KTEST(sched_yield_lets_a_lighter_task_run_first)
{
	start_log();
	s32 nice = current->nice;
	task *lighter = sleeper(1, 1);
	{
		irq_guard g;
		wake_up_process(lighter);
		// 10 + 20 + 1 against 1 + 20 + 1.
		current->nice = 0;
		current->counter = 10;
	}
	schedule();
	KT_EXPECT_EQ(picks.n, 0);

	KT_EXPECT_EQ(sys_sched_yield(), 0);
	KT_EXPECT(current->policy & SCHED_YIELD);
	KT_EXPECT(runqueue_head.last() == current);
	schedule();
	KT_EXPECT_EQ(picks.n, 1);
	// The yield lasts for one choice: cleared once the runner was switched away.
	KT_EXPECT_EQ(picks.runner_policy[0], (u32)SCHED_OTHER);
	KT_EXPECT_EQ(current->policy, (u32)SCHED_OTHER);
	current->nice = nice;
	reap(lighter);
}

} // namespace
