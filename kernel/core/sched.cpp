// The scheduler: one run queue, time slices in ticks, the weight rule that picks the next
// task, wake-ups, the sleep functions and the scheduling system calls.
//
// The run queue and every task's run state and run-queue link change only with interrupts
// masked: wake-ups come from interrupt handlers.
#include <asm/bug.h>
#include <asm/irq_leaf.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/completion.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/irq.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/softirq.h>
#include <tavro/stubs.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>
#include <tavro/wait.h>

task_run_list runqueue_head = {{&runqueue_head.head, &runqueue_head.head}};
int nr_running;
schedule_data aligned_data[1] = {{&init_task_union.task, 0}};

namespace {

void add_to_runqueue(task *p)
{
	runqueue_head.push_front(p);
	nr_running++;
}

void del_from_runqueue(task *p)
{
	nr_running--;
	p->sleep_time = jiffies;
	p->run_list.unlink();
	p->run_list.next = nullptr;
}

void move_last_runqueue(task *p)
{
	p->run_list.unlink();
	runqueue_head.push_back(p);
}

void move_first_runqueue(task *p)
{
	p->run_list.unlink();
	runqueue_head.push_front(p);
}

// goodness of the running task against the space loaded for it: always with the bonus of a
// task on that space, since a user task runs on its own and a kernel thread has none.
__attribute__((always_inline)) inline int goodness_of_running(const task *cur)
{
	if (cur->policy & SCHED_YIELD)
		return -1;
	if (cur->policy != SCHED_OTHER)
		return 1000 + (int)cur->rt_priority;
	int weight = cur->counter;
	return weight ? weight + 20 - cur->nice + 1 : 0;
}

// Asks the running task to reschedule when p outweighs it.
__attribute__((always_inline)) inline void reschedule_idle(task *p)
{
	task *cur = current;
	int waking = goodness(p, cur->active_mm);
	// The empty asm has the waker's weight finished before the running task's fields are
	// loaded: interleaved, the two kept enough values live that the wait-queue walk this is
	// inlined into saved three registers.
	asm("" : "+r"(waking));
	if (waking > goodness_of_running(cur))
		cur->need_resched = 1;
}

// The wake-up step shared by wake_up_process and the wait queues, interrupts masked: 1 when p
// was put on the run queue here. `sync` spares the waker the preemption when p may run on
// processor 0. Inlined into the wait-queue walk, which masks once for all its waiters.
__attribute__((always_inline)) inline int try_to_wake_up_masked(task *p, bool sync)
{
	p->state = TASK_RUNNING;
	if (task_on_runqueue(p))
		return 0;
	add_to_runqueue(p);
	if (!sync || !(p->cpus_allowed & 1))
		reschedule_idle(p);
	return 1;
}

int try_to_wake_up(task *p, bool sync)
{
	// Only run states, the run queue and need_resched flags change in the stretch.
	irq_leaf_guard g;
	return try_to_wake_up_masked(p, sync);
}

// Loads next's address space: a new ASID when its context is of an older generation.
void switch_mm(mm_struct *next)
{
	if ((next->context ^ cpu_data.asid_cache) & ~ASID_MASK)
		get_new_mmu_context(next);
	write_c0_entryhi(next->context & ASID_MASK);
	pgd_current = (unsigned long)next->pgd;
}

inline void mmdrop(mm_struct *mm)
{
	if (--mm->mm_count == 0)
		__mmdrop(mm);
}

} // namespace

int wake_up_process(task *p)
{
	return try_to_wake_up(p, false);
}

void process_timeout(unsigned long data)
{
	wake_up_process(reinterpret_cast<task *>(data));
}

// The first thing a new task runs (from ret_from_fork), in place of the end of schedule.
extern "C" void schedule_tail(task *prev)
{
	prev->policy &= ~SCHED_YIELD;
}

// --- the code range that get_wchan looks through -------------------------------------------
// The scheduler and the sleep functions, kept together in one section in this order.
#define SCHED_TEXT __attribute__((section(".text.sched"), noinline))

extern "C" SCHED_TEXT void scheduling_functions_start_here() {}

namespace {
void schedule_again();
}

namespace {

// The switch proper, interrupts masked: next's address space, then resume, which returns in
// the context of the task now running the one that ran before it. Out of line so that
// schedule keeps nothing in registers across a call and saves only its return address; the
// common case (a user task after a user task, its address space current) ends in a tail
// jump to resume, so the return address resume keeps for prev is schedule's.
SCHED_TEXT task *context_switch_slow(task *prev, task *next)
{
	mm_struct *mm = next->mm;
	mm_struct *oldmm = prev->active_mm;
	if (!mm) {
		// A kernel thread runs on whatever space is loaded.
		if (next->active_mm)
			BUG();
		next->active_mm = oldmm;
		oldmm->mm_count++;
	} else {
		if (next->active_mm != mm)
			BUG();
		switch_mm(mm);
	}
	if (!prev->mm) {
		prev->active_mm = nullptr;
		mmdrop(oldmm);
	}
	return resume(prev, next);
}

__attribute__((always_inline)) inline task *context_switch(task *prev, task *next)
{
	mm_struct *mm = next->mm;
	if (mm && prev->mm && mm == next->active_mm &&
	    !((mm->context ^ cpu_data.asid_cache) & ~ASID_MASK)) {
		// EntryHi ($10) without the hazard nops: the new ASID's first use, a mapped access
		// or a TLB instruction, comes only after resume (interrupts stay masked until its
		// Status write, so no refill comes sooner); what runs until then (the directory
		// store, the call, resume's saves) is on unmapped addresses and covers the hazard.
		__asm__ volatile(".set push\n\t.set noreorder\n\tmtc0 %z0, $10\n\t.set pop"
				 : : "Jr"((u32)(mm->context & ASID_MASK)) : "memory");
		pgd_current = (unsigned long)mm->pgd;
		return resume(prev, next);
	}
	return context_switch_slow(prev, next);
}

} // namespace

SCHED_TEXT void schedule()
{
	task *prev, *next;
	int c;

	prev = current;
	if (!prev->active_mm)
		BUG();
	if (in_interrupt_inline()) {
		printk("Scheduling in interrupt\n");
		BUG();
	}

	// Masked from the queue changes through the switch (resume unmasks), a stretch no scope
	// holds; schedule always returns unmasked, whatever its caller had (the sleepers mask
	// before calling it, so that a wake-up cannot slip in between).
	irq_save();
	// A round-robin task that used its slice goes behind the others of its priority.
	if (prev->policy == SCHED_RR && !prev->counter) {
		prev->counter = nice_to_ticks(prev->nice);
		if (task_on_runqueue(prev))
			move_last_runqueue(prev);
	}
	// Read once: masked, no wake-up can change it before the switch.
	s32 state = prev->state;
	if (state != TASK_RUNNING) {
		// A signal cuts an interruptible sleep short: the task stays queued.
		if (state == TASK_INTERRUPTIBLE && prev->sigpending)
			prev->state = TASK_RUNNING;
		else if (task_on_runqueue(prev))
			del_from_runqueue(prev);
	}
	prev->need_resched = 0;

repeat_schedule:
	// The idle task is never queued and wins only when nothing else can run; among equal
	// weights the task nearest the head wins.
	next = &init_task;
	c = -1000;
	for (task *p : runqueue_head) {
		int weight = goodness(p, prev->active_mm);
		if (weight > c) {
			c = weight;
			next = p;
		}
	}
	if (c == 0) {
		// Every runnable time-sharing task has used its slice: refill all of them.
		irq_restore(irqs_enabled);
		task *p;
		for_each_task(p)
			p->counter = refill_counter(p->counter, p->nice);
		irq_save();
		goto repeat_schedule;
	}

	aligned_data[0].curr = next;
	next->processor = 0;
	next->cpus_runnable = 1;

	if (next == prev) {
		prev->policy &= ~SCHED_YIELD;
		irq_restore(irqs_enabled);
		goto same_process;
	}

	kstat.context_swtch++;
	// resume returns unmasked: its write of next's Status sets IE, which spares the Status
	// write of the end here. Clearing the yield flag needs no mask: only process context
	// changes a task's policy.
	prev = context_switch(prev, next);
	prev->policy &= ~SCHED_YIELD;

same_process:
	if (current->need_resched)
		schedule_again();
}

namespace {

// Another pass for a task asked to reschedule again while it was switched out. A call rather
// than a jump back: a loop in schedule would keep its addresses in saved registers across the
// switch.
SCHED_TEXT __attribute__((noipa)) void schedule_again()
{
	schedule();
}

} // namespace

namespace {

// One body for each kind of wake-up, inlined into its entry point: with `sync` a constant,
// the walk keeps one value fewer live and tests nothing for it.
template <bool sync>
__attribute__((always_inline)) inline void wake_up_common(wait_queue *q, unsigned mode,
							  int nr_exclusive)
{
	if (!q)
		return;
	// Only run states, the run queue and need_resched flags change in the stretch, so its
	// end writes back the Status read at its start.
	// Mostly called unmasked: the masking write is laid out inline, not jumped to and back.
	u32 flags = read_c0_status();
	if (__builtin_expect(flags & ST0_IE, 1))
		write_c0_status(flags & ~ST0_IE);
	for (wait_queue_entry *e : *q) {
		task *p = e->task;
		if (!(p->state & mode))
			continue;
		// Only a waiter that this call actually queued uses up the exclusive budget.
		if (try_to_wake_up_masked(p, sync) && (e->flags & WQ_FLAG_EXCLUSIVE) &&
		    !--nr_exclusive)
			break;
	}
	// The test of IE again from the whole word: kept from the start, it was one more value
	// live across the walk.
	asm("" : "+r"(flags));
	if (__builtin_expect(flags & ST0_IE, 1))
		write_c0_status(flags);
}

} // namespace

// The wake-ups are compiled without the scheduling pass before register allocation: it
// interleaved the waker's weight with the run-queue insertion and so kept two more values live
// across it, which cost saved registers.
#define WAKE_UP_TEXT SCHED_TEXT __attribute__((optimize("no-schedule-insns")))

WAKE_UP_TEXT void __wake_up(wait_queue *q, unsigned mode, int nr_exclusive)
{
	wake_up_common<false>(q, mode, nr_exclusive);
}

WAKE_UP_TEXT void __wake_up_sync(wait_queue *q, unsigned mode, int nr_exclusive)
{
	wake_up_common<true>(q, mode, nr_exclusive);
}

SCHED_TEXT void wait_for_completion(completion *c)
{
	// Returns unmasked, like schedule.
	irq_save();
	if (!c->done) {
		wait_queue_entry wait = wait_queue_entry::of(current);
		wait.flags = WQ_FLAG_EXCLUSIVE;
		c->wait.push_back(&wait);
		do {
			current->state = TASK_UNINTERRUPTIBLE;
			irq_restore(irqs_enabled);
			schedule();
			irq_save();
		} while (!c->done);
		wait_queue::remove(&wait);
	}
	c->done--;
	irq_restore(irqs_enabled);
}

namespace {

// The sleep-on family: a non-exclusive head entry, queued with interrupts masked until
// schedule unmasks them, so a wake-up cannot slip in between.
SCHED_TEXT long sleep_on_common(wait_queue *q, s32 state, long timeout)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	current->state = state;
	u32 flags = irq_save();
	q->push_front(&wait);
	timeout = schedule_timeout(timeout);
	irq_save();
	wait_queue::remove(&wait);
	irq_restore(flags);
	return timeout;
}

} // namespace

SCHED_TEXT void sleep_on(wait_queue *q)
{
	sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

SCHED_TEXT void interruptible_sleep_on(wait_queue *q)
{
	sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

SCHED_TEXT long sleep_on_timeout(wait_queue *q, long timeout)
{
	return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout);
}

SCHED_TEXT long interruptible_sleep_on_timeout(wait_queue *q, long timeout)
{
	return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}

namespace {

// A bounded sleep: a timer on the stack wakes the task when no one else does first. `caller`
// is schedule_timeout's caller, for the report of a wrong value.
SCHED_TEXT __attribute__((noinline)) long schedule_timeout_bounded(long timeout, void *caller)
{
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx from %p\n",
		       (unsigned long)timeout, caller);
		current->state = TASK_RUNNING;
		return 0;
	}

	unsigned long expire = jiffies + timeout;
	timer t;
	init_timer(&t);
	t.expires = expire;
	t.data = reinterpret_cast<unsigned long>(current);
	t.function = process_timeout;
	add_timer(&t);
	schedule();
	del_timer(&t);

	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

} // namespace

// The sleep without bound, the one every blocking read and write makes, keeps only its
// return address across schedule: the bounded one, with its timer, is a function of its own.
SCHED_TEXT long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		// The value made again after the call, by an instruction the compiler cannot see
		// through: known equal to timeout, it stayed in a saved register across the call.
		long left;
		asm("li %0, %1" : "=r"(left) : "i"(MAX_SCHEDULE_TIMEOUT));
		return left;
	}
	return schedule_timeout_bounded(timeout, __builtin_return_address(0));
}

extern "C" SCHED_TEXT void scheduling_functions_end_here() {}

// --- set-up --------------------------------------------------------------------------------

void sched_init()
{
	init_task.processor = 0;
	for (pid_chain &bucket : pidhash)
		bucket.init();
	init_timervecs();
	init_bh(TIMER_BH, timer_bh);
	init_bh(TQUEUE_BH, tqueue_bh);
	init_bh(IMMEDIATE_BH, immediate_bh);
	// The boot task runs on init_mm without owning it.
	init_mm.mm_count++;
}

void init_idle()
{
	task *cur = current;
	if (cur != &init_task && task_on_runqueue(cur)) {
		printk("UGH! (%d:%d) was on the runqueue, removing.\n", cur->processor, cur->pid);
		irq_guard g;
		del_from_runqueue(cur);
	}
	aligned_data[0].curr = cur;
	aligned_data[0].last_schedule = read_c0_count();
	// There is no idle-wait mask on this uniprocessor: nothing waits to be woken from idle.
}

void daemonize()
{
	exit_mm(current);
	current->session = 1;
	current->pgrp = 1;
	current->tty = nullptr;
	// The filesystem context and descriptor table become the boot task's, with a reference of
	// their own.
	exit_fs(current);
	current->fs = init_task.fs;
	exit_files(current);
	current->files = init_task.files;
	irq_guard g;
	if (current->fs)
		current->fs->count++;
	if (current->files)
		current->files->count++;
}

// --- the process listing --------------------------------------------------------------------

namespace {

void show_task(task *p)
{
	static const char state_letter[] = "RSDZTW";
	printk("%-13.13s ", p->comm);
	unsigned state = p->state ? __builtin_ctz((unsigned)p->state) + 1 : 0;
	if (state < sizeof(state_letter) - 1)
		printk("%c", state_letter[state]);
	else
		printk(" ");
	if (p == current)
		printk(" current  ");
	else
		printk(" %08lX ", thread_saved_pc(p));

	// Untouched stack: from the end of the record to the first word ever written.
	unsigned long *n = reinterpret_cast<unsigned long *>(p + 1);
	unsigned long *end = reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(p) + TASK_UNION_SIZE);
	while (n < end && !*n)
		n++;
	printk("%5lu %5d %6d ", (unsigned long)((char *)n - (char *)(p + 1)), p->pid,
	       p->p_pptr->pid);
	if (p->p_cptr)
		printk("%5d ", p->p_cptr->pid);
	else
		printk("      ");
	if (p->p_ysptr)
		printk("%7d", p->p_ysptr->pid);
	else
		printk("       ");
	if (p->p_osptr)
		printk(" %5d", p->p_osptr->pid);
	else
		printk("      ");
	if (!p->mm)
		printk(" (L-TLB)\n");
	else
		printk(" (NOTLB)\n");
	show_trace_task(p);
}

} // namespace

void show_state()
{
	printk("\n                         free                        sibling\n");
	printk("  task             PC    stack   pid father child younger older\n");
	task *p;
	for_each_task(p)
		show_task(p);
}

// --- system calls -----------------------------------------------------------------------------

namespace {

task *find_process_by_pid(int pid)
{
	return pid ? task_by_pid(pid) : current;
}

// Runs use on the task of pid (0: the caller) with interrupts masked around the lookup and the
// use; -ESRCH when there is no such task.
template <class F> long with_task(int pid, F use)
{
	irq_guard g;
	task *p = find_process_by_pid(pid);
	return p ? use(p) : -ESRCH;
}

long setscheduler(int pid, int policy, user_ptr<const u32> param)
{
	if (!param || pid < 0)
		return -EINVAL;
	u32 prio;
	if (get_user(prio, param))
		return -EFAULT;

	irq_guard g;
	task *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	if (policy < 0)
		policy = p->policy;
	else if (policy != SCHED_FIFO && policy != SCHED_RR && policy != SCHED_OTHER)
		return -EINVAL;
	if (prio > MAX_RT_PRIO - 1)
		return -EINVAL;
	if ((policy == SCHED_OTHER) != (prio == 0))
		return -EINVAL;
	if ((policy == SCHED_FIFO || policy == SCHED_RR) && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (current->euid != p->euid && current->euid != p->uid && !capable(CAP_SYS_NICE))
		return -EPERM;

	p->policy = policy;
	p->rt_priority = prio;
	if (task_on_runqueue(p))
		move_first_runqueue(p);
	current->need_resched = 1;
	return 0;
}

} // namespace

extern "C" long sys_nice(int increment)
{
	if (increment < 0) {
		if (!capable(CAP_SYS_NICE))
			return -EPERM;
		if (increment < -40)
			increment = -40;
	}
	if (increment > 40)
		increment = 40;
	int nice = current->nice + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	current->nice = nice;
	return 0;
}

extern "C" long sys_sched_setscheduler(int pid, int policy, const void *param)
{
	return setscheduler(pid, policy, user_ptr<const u32>((unsigned long)param));
}

extern "C" long sys_sched_setparam(int pid, const void *param)
{
	return setscheduler(pid, -1, user_ptr<const u32>((unsigned long)param));
}

extern "C" long sys_sched_getscheduler(int pid)
{
	if (pid < 0)
		return -EINVAL;
	return with_task(pid, [](task *p) -> long { return p->policy & ~SCHED_YIELD; });
}

extern "C" long sys_sched_getparam(int pid, void *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	u32 prio;
	long found = with_task(pid, [&](task *p) -> long {
		prio = p->rt_priority;
		return 0;
	});
	if (found)
		return found;
	return put_user(prio, user_ptr<u32>((unsigned long)param)) ? -EFAULT : 0;
}

extern "C" long sys_sched_yield()
{
	// Alone on the run queue the caller would only be picked again.
	if (nr_running != 1) {
		irq_guard g;
		if (current->policy == SCHED_OTHER)
			current->policy |= SCHED_YIELD;
		current->need_resched = 1;
		if (task_on_runqueue(current))
			move_last_runqueue(current);
	}
	return 0;
}

extern "C" long sys_sched_get_priority_max(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 99;
	case SCHED_OTHER:
		return 0;
	}
	return -EINVAL;
}

extern "C" long sys_sched_get_priority_min(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 1;
	case SCHED_OTHER:
		return 0;
	}
	return -EINVAL;
}

extern "C" long sys_sched_rr_get_interval(int pid, void *interval)
{
	if (pid < 0)
		return -EINVAL;
	u32 ticks;
	long found = with_task(pid, [&](task *p) -> long {
		ticks = (p->policy & SCHED_FIFO) ? 0 : nice_to_ticks(p->nice);
		return 0;
	});
	if (found)
		return found;
	const u32 ts[2] = {ticks / 100, (ticks % 100) * 10000000};
	if (copy_to_user(user_ptr<void>((unsigned long)interval), ts, sizeof(ts)))
		return -EFAULT;
	return 0;
}
