// Softirqs, tasklets, the old bottom halves and task queues, and ksoftirqd, which runs the
// softirqs that keep being raised while they run. Softirq actions run with interrupts enabled
// and the bottom-half count raised, so do_softirq never nests.
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/softirq.h>
#include <tavro/tqueue.h>

#ifndef TAVRO_HOST_TEST
#include <asm/bug.h>
#else
#define BUG() __builtin_trap()
#endif

irq_cpustat irq_stat[1];
softirq_entry softirq_vec[32];
tasklet_head tasklet_vec[1];
tasklet_head tasklet_hi_vec[1];
void (*bh_base[32])();
tasklet bh_task_vec[32];

DECLARE_TASK_QUEUE(tq_timer);
DECLARE_TASK_QUEUE(tq_immediate);
DECLARE_TASK_QUEUE(tq_disk);

namespace {
// The index of the lowest set bit of 1 to 15 (0 is never looked up).
constexpr u8 lowest_bit_of_nibble[16] = {0, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

// Sharing the filesystem context, descriptors and signal actions, in the caller's thread group.
constexpr unsigned long KSOFTIRQD_FLAGS = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;

// Runs the tasklets scheduled on `head` (softirq nr); a disabled one goes back on the list
// and the softirq is raised again, so it runs at a later pass with its scheduled bit kept.
void run_tasklets(tasklet_head *head, int nr)
{
	tasklet *list;
	{
		irq_guard g;
		list = head->list;
		head->list = nullptr;
	}
	while (list) {
		tasklet *t = list;
		list = list->next;
		if (!*(volatile u32 *)&t->count) {
			{
				irq_guard g;
				if (!(t->state & (1ul << TASKLET_STATE_SCHED)))
					BUG();
				t->state &= ~(1ul << TASKLET_STATE_SCHED);
			}
			t->func(t->data);
			continue;
		}
		irq_guard g;
		t->next = head->list;
		head->list = t;
		cpu_raise_softirq(0, nr);
	}
}

void push_tasklet(tasklet_head *head, tasklet *t, int nr)
{
	irq_guard g;
	t->next = head->list;
	head->list = t;
	cpu_raise_softirq(0, nr);
}

void bh_action(unsigned long nr)
{
	if (local_irq_count(0)) {
		mark_bh((int)nr);
		return;
	}
	if (bh_base[nr])
		bh_base[nr]();
}

int ksoftirqd(void *)
{
	daemonize();
	current->nice = 19;
	for (u32 &word : current->blocked.sig)
		word = ~0u;
	current->cpus_allowed = 1;
	sprintf(current->comm, "ksoftirqd_CPU%d", 0);
	current->state = TASK_INTERRUPTIBLE;
	ksoftirqd_task(0) = current;

	for (;;) {
		if (!softirq_pending(0))
			schedule();
		current->state = TASK_RUNNING;
		while (softirq_pending(0)) {
			do_softirq();
			if (current->need_resched)
				schedule();
		}
		current->state = TASK_INTERRUPTIBLE;
	}
}
} // namespace

#ifdef TAVRO_HOST_TEST
bool in_interrupt()
{
	return in_interrupt_inline();
}
#endif

namespace {

// The end of a pass made unmasked: with the count dropped first, a softirq an interrupt raises
// from here on runs on that interrupt's way out, so none pending now means the call is done
// without masking again (true, the count left dropped); else the count is raised again. The two
// accesses are volatile to keep their order.
[[gnu::always_inline]] inline bool softirq_done_unmasked()
{
	volatile u32 &count = local_bh_count(0);
	count = count - 1;
	if (!*(volatile u32 *)&softirq_pending(0))
		return true;
	count = count + 1;
	return false;
}

// The softirq run in its general form: entered with the bottom-half count raised, interrupts
// masked, pending the bits just read (not yet cleared) and not_run the bits this call has not
// run yet; flags are the Status do_softirq was entered with.
[[gnu::noinline]] void softirq_run(u32 flags, u32 pending, u32 not_run)
{
	for (;;) {
		softirq_pending(0) = 0;
		irq_restore(irqs_enabled);
		// Each pending bit in turn, lowest first: a nibble without one is passed in one
		// step and the lowest bit of the others is looked up, not shifted to.
		softirq_entry *h = softirq_vec;
		for (u32 p = pending; p;) {
			if (!(p & 15)) {
				p >>= 4;
				h += 4;
				continue;
			}
			const unsigned skip = lowest_bit_of_nibble[p & 15];
			h += skip;
			p >>= skip;
			h->action(h);
			h++;
			p >>= 1;
		}
		// Entered unmasked, as from local_bh_enable: done when nothing is pending.
		if ((flags & irqs_enabled) && softirq_done_unmasked())
			return;
		irq_save();
		pending = softirq_pending(0);
		if (!(pending & not_run))
			break;
		not_run &= ~pending;
	}
	local_bh_count(0)--;
	if (pending)
		wakeup_softirqd(0);
	irq_restore(flags);
}

// The end of the usual call below after its one softirq ran, as the general run ends a pass
// entered unmasked; out of line, so that only the bits not run stay live across the action.
[[gnu::noinline]] void softirq_after_one(u32 not_run)
{
	if (softirq_done_unmasked())
		return;
	irq_save();
	u32 pending = softirq_pending(0);
	if (pending & not_run) {
		softirq_run(irqs_enabled, pending, not_run & ~pending);
		return;
	}
	local_bh_count(0)--;
	if (pending)
		wakeup_softirqd(0);
	irq_restore(irqs_enabled);
}

} // namespace

// The usual call, unmasked (from local_bh_enable) with one of the first four softirqs pending,
// runs it and ends as the general run would after one pass; everything else is the general
// run from its start. Only IE of the entry's Status counts for the end.
void do_softirq()
{
	if (in_interrupt())
		return;
	u32 flags = irq_save();
	u32 pending = softirq_pending(0);
	if (!pending) {
		irq_restore(flags);
		return;
	}
	// Bits not yet run in this call: only those restart the loop, so a softirq that keeps
	// raising itself is left to ksoftirqd.
	u32 not_run = ~pending;
	local_bh_count(0)++;
	if (!(flags & irqs_enabled) || pending > 15 || (pending & (pending - 1))) {
		softirq_run(flags, pending, not_run);
		return;
	}
	softirq_pending(0) = 0;
	irq_restore(irqs_enabled);
	softirq_entry *h = softirq_vec + lowest_bit_of_nibble[pending];
	h->action(h);
	softirq_after_one(not_run);
}

void open_softirq(int nr, void (*action)(softirq_entry *), void *data)
{
	softirq_vec[nr].action = action;
	softirq_vec[nr].data = data;
}

void wakeup_softirqd(int cpu)
{
	task *tsk = ksoftirqd_task(cpu);
	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

void raise_softirq(int nr)
{
	irq_guard g;
	cpu_raise_softirq(0, nr);
}

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	t->count = 0;
	t->func = func;
	t->data = data;
}

void __tasklet_schedule(tasklet *t)
{
	push_tasklet(tasklet_vec, t, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(tasklet *t)
{
	push_tasklet(tasklet_hi_vec, t, HI_SOFTIRQ);
}

void tasklet_action(softirq_entry *)
{
	run_tasklets(tasklet_vec, TASKLET_SOFTIRQ);
}

void tasklet_hi_action(softirq_entry *)
{
	run_tasklets(tasklet_hi_vec, HI_SOFTIRQ);
}

void tasklet_kill(tasklet *t)
{
	if (in_interrupt())
		printk("Attempt to kill tasklet from interrupt\n");
	// Holding the scheduled bit keeps it from being queued again; while someone else holds
	// it, the tasklet is queued and waits for its run.
	while (tasklet_test_and_set_sched(t)) {
		current->state = TASK_RUNNING;
		do {
			current->policy |= SCHED_YIELD;
			schedule();
		} while (*(volatile unsigned long *)&t->state & (1ul << TASKLET_STATE_SCHED));
	}
	irq_guard g;
	t->state &= ~(1ul << TASKLET_STATE_SCHED);
}

void init_bh(int nr, void (*routine)())
{
	bh_base[nr] = routine;
}

void remove_bh(int nr)
{
	tasklet_kill(&bh_task_vec[nr]);
	bh_base[nr] = nullptr;
}

void softirq_init()
{
	for (int i = 0; i < 32; i++)
		tasklet_init(&bh_task_vec[i], bh_action, (unsigned long)i);
	open_softirq(TASKLET_SOFTIRQ, tasklet_action, nullptr);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action, nullptr);
}

int spawn_ksoftirqd()
{
	if (kernel_thread(ksoftirqd, nullptr, KSOFTIRQD_FLAGS) < 0) {
		printk("spawn_ksoftirqd() failed for cpu %d\n", 0);
		return 0;
	}
	while (!*(task *volatile *)&ksoftirqd_task(0)) {
		current->policy |= SCHED_YIELD;
		schedule();
	}
	return 0;
}

// ---- task queues --------------------------------------------------------------------------

int queue_task(tq_entry *e, task_queue *q)
{
	irq_guard g;
	if (e->sync & 1)
		return 0;
	e->sync |= 1;
	q->push_back(e);
	return 1;
}

void __run_task_queue(task_queue *q)
{
	// The whole list moves to a head of our own, so entries queued by the routines (their
	// own included) wait for the next run of q.
	task_queue batch;
	batch.init();
	{
		irq_guard g;
		batch.splice_back(*q);
	}
	while (tq_entry *e = batch.pop_front()) {
		void (*routine)(void *) = e->routine;
		void *data = e->data;
		*(volatile unsigned long *)&e->sync = 0;
		if (routine)
			routine(data);
	}
}

void tqueue_bh()
{
	run_task_queue(&tq_timer);
}

void immediate_bh()
{
	run_task_queue(&tq_immediate);
}
