// In-kernel tests of tasks and sleeping: kernel threads that start, sleep on wait queues,
// semaphores and completions, are woken, switch contexts, exit and are reaped; the scheduling
// calls. They run in the init thread, the reaper of orphans.
#include "ktest.h"

#include <asm/mipsregs.h>
#include <tavro/completion.h>
#include <tavro/errno.h>
#include <tavro/irq.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/timer.h>
#include <tavro/wait.h>

namespace {

constexpr unsigned long THREAD_FLAGS = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD;

int start(int (*fn)(void *), void *arg = nullptr, unsigned long flags = THREAD_FLAGS)
{
	int pid = kernel_thread(fn, arg, flags);
	KT_EXPECT(pid > 0);
	return pid;
}

// Lets every other runnable task run before the caller goes on.
void yield()
{
	sys_sched_yield();
	schedule();
}

// Yields until cond holds (false if it never does within a generous bound).
template <class F> bool run_until(F cond)
{
	for (int i = 0; i < 1000; i++) {
		if (cond())
			return true;
		yield();
	}
	return cond();
}

bool asleep(int pid)
{
	task *p = task_by_pid(pid);
	return p && (p->state == TASK_INTERRUPTIBLE || p->state == TASK_UNINTERRUPTIBLE) &&
	       !task_on_runqueue(p);
}

// Reaps the child and returns its status word (-1 when wait4 did not report it).
int reap(int pid, int options = 0)
{
	unsigned status = 0;
	long r = sys_wait4(pid, &status, options, nullptr);
	KT_EXPECT_EQ(r, pid);
	return r == pid ? (int)status : -1;
}

// --- threads start, exit and are reaped -------------------------------------------------------

int returns_42(void *)
{
	return 42;
}

KTEST(kernel_thread_exit_code_reaches_wait4)
{
	int before = nr_threads;
	int pid = start(returns_42);
	KT_EXPECT(task_by_pid(pid) != nullptr);
	KT_EXPECT_EQ(reap(pid), 42 << 8);
	KT_EXPECT(task_by_pid(pid) == nullptr);
	KT_EXPECT_EQ(nr_threads, before);
}

KTEST(kernel_thread_reports_a_full_process_table)
{
	int saved = max_threads;
	max_threads = nr_threads;
	int pid = kernel_thread(returns_42, nullptr, THREAD_FLAGS);
	max_threads = saved;
	KT_EXPECT_EQ(pid, -EAGAIN);
}

int sleeping_child(void *arg)
{
	wait_for_completion(static_cast<completion *>(arg));
	return 0;
}

KTEST(wait4_options_and_errors)
{
	unsigned status;
	KT_EXPECT_EQ(sys_wait4(-1, &status, 0x10, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_wait4(99999, &status, 0, nullptr), -ECHILD);

	// A clone child (exit signal 0) is found only with __WCLONE or __WALL.
	DECLARE_COMPLETION(go);
	int pid = start(sleeping_child, &go, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
	KT_EXPECT_EQ(sys_wait4(pid, &status, WNOHANG, nullptr), -ECHILD);
	KT_EXPECT_EQ(sys_wait4(pid, &status, WNOHANG | __WCLONE, nullptr), 0);
	complete(&go);
	KT_EXPECT_EQ(reap(pid, __WCLONE), 0);
}

int zombie_fodder(void *)
{
	return 1;
}

KTEST(a_reaped_zombie_returns_its_slice_within_the_ceiling)
{
	int pid = start(zombie_fodder);
	KT_EXPECT(run_until([&] { return task_by_pid(pid)->state == TASK_ZOMBIE; }));
	task *z = task_by_pid(pid);
	z->counter = 15;
	current->counter = 10;
	reap(pid);
	KT_EXPECT_EQ(current->counter, MAX_COUNTER);
}

// A thread whose creator exits goes to the reaper (this task), which collects it.
int orphan_pid;
DECLARE_COMPLETION(orphan_may_exit);

int orphan(void *)
{
	wait_for_completion(&orphan_may_exit);
	return 7;
}

int short_lived_parent(void *)
{
	orphan_pid = start(orphan);
	return 0;
}

KTEST(orphans_go_to_the_reaper)
{
	KT_EXPECT(child_reaper == current);
	int parent = start(short_lived_parent);
	KT_EXPECT_EQ(reap(parent), 0);
	task *o = task_by_pid(orphan_pid);
	KT_EXPECT(o != nullptr);
	if (!o)
		return;
	KT_EXPECT(o->p_pptr == current);
	KT_EXPECT(o->p_opptr == current);
	complete(&orphan_may_exit);
	KT_EXPECT_EQ(reap(orphan_pid), 7 << 8);
}

// vfork: the caller goes on only once the child has given up its memory (here: exited).
int vfork_child(void *)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(2); // the parent would run meanwhile if it were not held
	return 3;
}

KTEST(vfork_holds_the_parent_until_the_child_exits)
{
	int pid = start(vfork_child, nullptr, THREAD_FLAGS | CLONE_VFORK);
	task *p = task_by_pid(pid);
	KT_EXPECT(p && p->state == TASK_ZOMBIE);
	KT_EXPECT_EQ(reap(pid), 3 << 8);
}

int seen_getpid;

int reports_getpid(void *)
{
	seen_getpid = sys_getpid();
	return 0;
}

KTEST(a_thread_of_the_group_shares_its_id)
{
	seen_getpid = -1;
	int pid = start(reports_getpid, nullptr, THREAD_FLAGS | CLONE_THREAD);
	task *p = task_by_pid(pid);
	KT_EXPECT(p && p->tgid == current->tgid);
	KT_EXPECT(p && p->p_pptr == current->p_pptr);
	reap(pid);
	KT_EXPECT_EQ(seen_getpid, current->tgid);
}

// Process groups: made-up tasks on the all-task list, in session 50.
KTEST(process_group_queries)
{
	static task parent, member, other;
	struct {
		task *t;
		int pid, pgrp, session;
		task *pp;
	} setup[] = {
		{&parent, 9001, 600, 50, current},
		{&member, 9002, 500, 50, &parent},
		{&other, 9003, 700, 60, &parent},
	};
	irq_guard g;
	for (auto &s : setup) {
		*s.t = {};
		s.t->state = TASK_STOPPED; // nothing schedules or counts them
		s.t->pid = s.pid;
		s.t->pgrp = s.pgrp;
		s.t->session = s.session;
		s.t->p_pptr = s.t->p_opptr = s.pp;
		link_task(s.t);
	}

	// member's parent is in another group of the same session: group 500 is attached.
	KT_EXPECT_EQ(will_become_orphaned_pgrp(500, nullptr), 0);
	KT_EXPECT_EQ(is_orphaned_pgrp(500), 0);
	KT_EXPECT_EQ(will_become_orphaned_pgrp(500, &member), 1);
	// other's parent is in another session: no attachment.
	KT_EXPECT_EQ(is_orphaned_pgrp(700), 1);
	KT_EXPECT_EQ(session_of_pgrp(500), 50);
	KT_EXPECT_EQ(session_of_pgrp(700), 60);
	KT_EXPECT_EQ(session_of_pgrp(9003), 60); // no group 9003: the task with that pid
	KT_EXPECT_EQ(session_of_pgrp(9999), -1);

	for (int i = 2; i >= 0; i--)
		unlink_task(setup[i].t);
}

// --- completions ------------------------------------------------------------------------------

int completion_stage;
DECLARE_COMPLETION(ping);
DECLARE_COMPLETION(pong);

int pong_thread(void *)
{
	for (int i = 0; i < 3; i++) {
		wait_for_completion(&ping);
		completion_stage = 2 * i + 1;
		complete(&pong);
	}
	return 0;
}

KTEST(completions_hand_control_back_and_forth)
{
	completion_stage = 0;
	int pid = start(pong_thread);
	KT_EXPECT(run_until([&] { return asleep(pid); }));
	u32 switches = kstat.context_swtch;
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(completion_stage, 2 * i);
		complete(&ping);
		wait_for_completion(&pong);
		KT_EXPECT_EQ(completion_stage, 2 * i + 1);
		completion_stage++;
	}
	// Each round switched to the other thread and back (and perhaps to others between): the
	// count /proc/stat shows as ctxt.
	KT_EXPECT(kstat.context_swtch - switches >= 6);
	reap(pid);
}

KTEST(completions_count_events_given_before_the_wait)
{
	DECLARE_COMPLETION(c);
	complete(&c);
	complete(&c);
	wait_for_completion(&c); // neither of these two sleeps
	wait_for_completion(&c);
	KT_EXPECT_EQ(c.done, 0);
}

// --- semaphores -------------------------------------------------------------------------------

DECLARE_MUTEX(mutex);
int holders, max_holders;
DECLARE_COMPLETION(holder_may_release);

int mutex_user(void *)
{
	down(&mutex);
	if (++holders > max_holders)
		max_holders = holders;
	wait_for_completion(&holder_may_release);
	holders--;
	up(&mutex);
	return 0;
}

KTEST(a_release_lets_exactly_one_sleeper_through)
{
	holders = max_holders = 0;
	down(&mutex);
	int b = start(mutex_user), c = start(mutex_user);
	KT_EXPECT(run_until([&] { return asleep(b) && asleep(c); }));
	KT_EXPECT_EQ(mutex.count, -2);

	up(&mutex); // both are woken to look; one takes the release
	KT_EXPECT_EQ(mutex.waking, 1);
	KT_EXPECT(run_until([&] { return holders == 1 && (asleep(b) || asleep(c)); }));
	for (int i = 0; i < 20; i++) // every chance for the other to get in too
		yield();
	KT_EXPECT_EQ(holders, 1);
	KT_EXPECT_EQ(mutex.count, -1);
	KT_EXPECT_EQ(mutex.waking, 0);

	complete(&holder_may_release);
	complete(&holder_may_release);
	reap(b);
	reap(c);
	KT_EXPECT_EQ(max_holders, 1);
	KT_EXPECT_EQ(mutex.count, 1);
}

KTEST(down_interruptible_and_trylock_leave_the_count_alone)
{
	semaphore sem;
	sema_init(&sem, 1);
	KT_EXPECT_EQ(down_trylock(&sem), 0);
	KT_EXPECT_EQ(sem.count, 0);
	KT_EXPECT_EQ(down_trylock(&sem), 1);
	KT_EXPECT_EQ(sem.count, 0);

	current->sigpending = 1; // a signal arrives while the mutex is taken
	KT_EXPECT_EQ(down_interruptible(&sem), -EINTR);
	current->sigpending = 0;
	KT_EXPECT_EQ(sem.count, 0);
	up(&sem);
	KT_EXPECT_EQ(sem.count, 1);
	KT_EXPECT_EQ(down_interruptible(&sem), 0);
	up(&sem);
}

// A waiter of down_interruptible that a signal wakes gives its decrement back and leaves the
// waiters behind it sleeping; the next release goes to them.
semaphore contended;
volatile int interrupted_result;
volatile int plain_taken;

int interruptible_taker(void *)
{
	interrupted_result = down_interruptible(&contended);
	return 0;
}

int plain_taker(void *)
{
	down(&contended);
	plain_taken = 1;
	up(&contended);
	return 0;
}

KTEST(a_signal_ends_down_interruptible_and_gives_its_count_back)
{
	sema_init(&contended, 1);
	down(&contended);
	interrupted_result = 1;
	plain_taken = 0;
	int plain = start(plain_taker);
	KT_EXPECT(run_until([&] { return asleep(plain); }));
	int woken = start(interruptible_taker);
	KT_EXPECT(run_until([&] { return asleep(woken); }));
	KT_EXPECT_EQ(contended.count, -2);

	send_sig(SIGUSR1, task_by_pid(woken), 1);
	KT_EXPECT(run_until([] { return interrupted_result != 1; }));
	KT_EXPECT_EQ(interrupted_result, -EINTR);
	KT_EXPECT_EQ(contended.count, -1); // as before its call
	KT_EXPECT_EQ(contended.waking, 0);
	KT_EXPECT(asleep(plain));
	KT_EXPECT_EQ(plain_taken, 0);

	up(&contended); // to the waiter that is left
	KT_EXPECT_EQ(contended.waking, 1);
	reap(plain);
	KT_EXPECT_EQ(plain_taken, 1);
	KT_EXPECT_EQ(contended.count, 1);
	KT_EXPECT_EQ(contended.waking, 0);
	reap(woken);
}

// A release handed to a sleeper that has not run yet is a waking token that down_trylock may
// take: the try succeeds, and the woken sleeper finds no token and sleeps on until the next
// release.
KTEST(down_trylock_takes_a_release_handed_to_a_sleeper)
{
	sema_init(&contended, 1);
	down(&contended);
	plain_taken = 0;
	int plain = start(plain_taker);
	KT_EXPECT(run_until([&] { return asleep(plain); }));
	up(&contended); // count 0: a token for the sleeper, which has not run yet
	KT_EXPECT_EQ(contended.waking, 1);
	KT_EXPECT_EQ(down_trylock(&contended), 0);
	KT_EXPECT_EQ(contended.waking, 0);
	KT_EXPECT_EQ(contended.count, -1);
	for (int i = 0; i < 5; i++)
		yield();
	KT_EXPECT(asleep(plain));
	KT_EXPECT_EQ(plain_taken, 0);
	up(&contended);
	reap(plain);
	KT_EXPECT_EQ(plain_taken, 1);
	KT_EXPECT_EQ(contended.count, 1);
}

// The boot task became the idle task: process 0, nice 20 and a slice of -100, which no
// recalculation or tick changes, so it never competes with another task.
KTEST(the_idle_task_stays_out_of_the_competition)
{
	KT_EXPECT_EQ(init_task.pid, 0);
	KT_EXPECT_EQ(init_task.nice, 20);
	KT_EXPECT_EQ(init_task.counter, -100);
	KT_EXPECT(!strcmp(init_task.comm, "swapper"));
}

// --- wait queues ------------------------------------------------------------------------------

DECLARE_WAIT_QUEUE_HEAD(queue);
int queue_woken;

int queue_sleeper(void *exclusive)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	current->state = TASK_UNINTERRUPTIBLE;
	if (exclusive)
		add_wait_queue_exclusive(&queue, &wait);
	else
		add_wait_queue(&queue, &wait);
	schedule();
	remove_wait_queue(&queue, &wait);
	queue_woken++;
	return 0;
}

KTEST(one_wake_up_takes_all_plain_waiters_and_one_exclusive)
{
	queue_woken = 0;
	int e1 = start(queue_sleeper, (void *)1);
	int e2 = start(queue_sleeper, (void *)1);
	int plain = start(queue_sleeper, nullptr);
	KT_EXPECT(run_until([&] { return asleep(e1) && asleep(e2) && asleep(plain); }));

	wake_up(&queue);
	KT_EXPECT(!asleep(plain));
	KT_EXPECT(!asleep(e1));
	KT_EXPECT(asleep(e2));
	KT_EXPECT(run_until([] { return queue_woken == 2; }));
	KT_EXPECT(asleep(e2));

	wake_up(&queue);
	reap(e1);
	reap(e2);
	reap(plain);
	KT_EXPECT_EQ(queue_woken, 3);
}

KTEST(a_waiter_still_queued_does_not_use_up_the_exclusive_budget)
{
	queue_woken = 0;
	int e2 = start(queue_sleeper, (void *)1);
	KT_EXPECT(run_until([&] { return asleep(e2); }));

	// This task queues itself exclusively ahead of the sleeper but has not slept yet: it is
	// still on the run queue, so waking it uses nothing of the budget of one.
	wait_queue_entry wait = wait_queue_entry::of(current);
	{
		irq_guard g;
		current->state = TASK_UNINTERRUPTIBLE;
		wait.flags = WQ_FLAG_EXCLUSIVE;
		queue.push_front(&wait);
		wake_up(&queue);
		KT_EXPECT_EQ(current->state, TASK_RUNNING);
		wait_queue::remove(&wait);
	}
	KT_EXPECT(!asleep(e2));
	wake_up(&queue); // lets a failed run end all the same
	reap(e2);
	KT_EXPECT_EQ(queue_woken, 1);
}

int sleep_on_done;

int sleeps_on_queue(void *)
{
	sleep_on(&queue);
	sleep_on_done = 1;
	return 0;
}

KTEST(sleep_on_sleeps_until_woken)
{
	sleep_on_done = 0;
	int pid = start(sleeps_on_queue);
	KT_EXPECT(run_until([&] { return asleep(pid); }));
	yield();
	KT_EXPECT_EQ(sleep_on_done, 0);
	wake_up(&queue);
	reap(pid);
	KT_EXPECT_EQ(sleep_on_done, 1);
}

// --- timeouts ---------------------------------------------------------------------------------

int wakes_queue_after_a_tick(void *)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(1);
	wake_up(&queue);
	return 0;
}

KTEST(schedule_timeout_bounds_a_sleep)
{
	current->state = TASK_INTERRUPTIBLE;
	KT_EXPECT_EQ(schedule_timeout(-5), 0);
	KT_EXPECT_EQ(current->state, TASK_RUNNING);

	current->state = TASK_INTERRUPTIBLE;
	KT_EXPECT_EQ(schedule_timeout(0), 0);

	unsigned long start_tick = jiffies;
	current->state = TASK_INTERRUPTIBLE;
	KT_EXPECT_EQ(schedule_timeout(3), 0);
	KT_EXPECT((long)(jiffies - start_tick) >= 3);

	start_tick = jiffies;
	KT_EXPECT_EQ(sleep_on_timeout(&queue, 2), 0);
	KT_EXPECT((long)(jiffies - start_tick) >= 2);

	// Woken early, the rest of the time comes back.
	int pid = start(wakes_queue_after_a_tick);
	long left = interruptible_sleep_on_timeout(&queue, 50);
	KT_EXPECT(left > 0 && left < 50);
	reap(pid);
}

// --- switching --------------------------------------------------------------------------------

u32 seen_status;
DECLARE_COMPLETION(switched_in);

int reads_status(void *arg)
{
	wait_for_completion(static_cast<completion *>(arg));
	seen_status = read_c0_status();
	complete(&switched_in);
	return 0;
}

KTEST(a_switch_keeps_the_interrupt_masks_in_force)
{
	DECLARE_COMPLETION(go);
	int pid = start(reads_status, &go);
	KT_EXPECT(run_until([&] { return asleep(pid); }));
	// The software-interrupt 0 mask bit, set now, after the thread was switched out.
	u32 saved = read_c0_status();
	write_c0_status(saved | ST0_IM0);
	complete(&go);
	wait_for_completion(&switched_in);
	write_c0_status((read_c0_status() & ~ST0_IM0) | (saved & ST0_IM0));
	KT_EXPECT(seen_status & ST0_IM0);
	KT_EXPECT(seen_status & ST0_IE);
	reap(pid);
}

// Both ends of a switch entered schedule masked; each finds interrupts unmasked the moment
// schedule returns.
int yielder_returns;
bool yielder_masked;
volatile int yielder_stop;

int yields_masked(void *)
{
	while (!yielder_stop) {
		irq_save();
		current->policy |= SCHED_YIELD;
		schedule();
		if (!(read_c0_status() & ST0_IE))
			yielder_masked = true;
		yielder_returns++;
	}
	return 0;
}

KTEST(schedule_returns_unmasked_from_a_switch)
{
	yielder_stop = 0;
	yielder_returns = 0;
	yielder_masked = false;
	int pid = start(yields_masked);
	int masked = 0;
	for (int i = 0; i < 100 && yielder_returns < 3; i++) {
		irq_save();
		current->policy |= SCHED_YIELD;
		schedule();
		if (!(read_c0_status() & ST0_IE))
			masked++;
	}
	KT_EXPECT(yielder_returns >= 3); // switches there and back
	KT_EXPECT_EQ(masked, 0);
	KT_EXPECT(!yielder_masked);
	yielder_stop = 1;
	reap(pid);
}

KTEST(a_sleeping_thread_waits_outside_the_scheduler)
{
	DECLARE_COMPLETION(go);
	int pid = start(sleeping_child, &go);
	KT_EXPECT(run_until([&] { return asleep(pid); }));
	unsigned long pc = get_wchan(task_by_pid(pid));
	KT_EXPECT(pc > (unsigned long)sleeping_child && pc < (unsigned long)sleeping_child + 64);
	KT_EXPECT_EQ(get_wchan(current), 0);
	complete(&go);
	reap(pid);

	// The sleep functions lie inside the range get_wchan looks through.
	unsigned long start_here = (unsigned long)scheduling_functions_start_here;
	unsigned long end_here = (unsigned long)scheduling_functions_end_here;
	unsigned long sched_fn = (unsigned long)&schedule, timeout_fn = (unsigned long)&schedule_timeout;
	KT_EXPECT(start_here < sched_fn && sched_fn < end_here);
	KT_EXPECT(start_here < timeout_fn && timeout_fn < end_here);
}

// --- scheduling calls -------------------------------------------------------------------------

KTEST(scheduling_calls)
{
	int saved_nice = current->nice;
	KT_EXPECT_EQ(sys_nice(100), 0);
	KT_EXPECT_EQ(current->nice, 19);
	current->nice = saved_nice;

	u32 prio = 5;
	KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_OTHER, &prio), -EINVAL);
	prio = 0;
	KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_FIFO, &prio), -EINVAL);
	KT_EXPECT_EQ(sys_sched_setscheduler(0, 3, &prio), -EINVAL);
	KT_EXPECT_EQ(sys_sched_setscheduler(-1, SCHED_OTHER, &prio), -EINVAL);
	KT_EXPECT_EQ(sys_sched_getscheduler(99999), -ESRCH);
	KT_EXPECT_EQ(sys_sched_getscheduler(0), SCHED_OTHER);

	prio = 7;
	KT_EXPECT_EQ(sys_sched_getparam(0, &prio), 0);
	KT_EXPECT_EQ(prio, 0);
	KT_EXPECT_EQ(sys_sched_getparam(0, nullptr), -EINVAL);

	const struct {
		int policy;
		long max, min;
	} limits[] = {{SCHED_OTHER, 0, 0}, {SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {5, -EINVAL, -EINVAL}};
	for (const auto &l : limits) {
		KT_EXPECT_EQ(sys_sched_get_priority_max(l.policy), l.max);
		KT_EXPECT_EQ(sys_sched_get_priority_min(l.policy), l.min);
	}

	prio = 10;
	KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_RR, &prio), 0);
	KT_EXPECT_EQ(sys_sched_getscheduler(0), SCHED_RR);
	KT_EXPECT_EQ(current->rt_priority, 10);
	prio = 0;
	KT_EXPECT_EQ(sys_sched_setparam(0, &prio), -EINVAL); // round robin needs a priority
	KT_EXPECT_EQ(sys_sched_setscheduler(0, SCHED_OTHER, &prio), 0);
	KT_EXPECT_EQ(current->policy, (u32)SCHED_OTHER);

	u32 ts[2] = {1, 1};
	KT_EXPECT_EQ(sys_sched_rr_get_interval(0, ts), 0);
	KT_EXPECT_EQ(ts[0], 0);
	KT_EXPECT_EQ(ts[1], (u32)nice_to_ticks(current->nice) * 10000000);
}

} // namespace

// Every task's real interval timer has its function from the boot task, through fork.
KTEST(real_interval_timer_function_is_inherited)
{
	KT_EXPECT(init_task_union.task.real_timer.function == it_real_fn);
	KT_EXPECT(current->real_timer.function == it_real_fn);
	KT_EXPECT_EQ(current->real_timer.data, reinterpret_cast<unsigned long>(current));
}
