// Deferred work that must not run in the interrupt handler itself: softirqs (32 numbered
// actions, run on the way out of interrupts, when bottom halves are re-enabled, and by
// ksoftirqd when they keep coming), tasklets (records queued on softirq 0 or 3), and the old
// bottom halves (32 numbered routines, each carried by a tasklet on softirq 0, so no two ever
// run at once). The pending mask, the tasklet lists and the tasklet state bits change only with
// interrupts masked.
#pragma once

#include <asm/irqflags.h>
#include <tavro/types.h>

struct task;

// Per-processor interrupt state (one processor).
struct irq_cpustat {
	u32 __softirq_pending; // bit n: softirq n is pending
	u32 __local_irq_count; // hard-interrupt nesting
	u32 __local_bh_count;  // bottom-half disables
	task *__ksoftirqd_task; // null until ksoftirqd has set itself up
};
extern irq_cpustat irq_stat[1];

#define softirq_pending(cpu) (irq_stat[cpu].__softirq_pending)
#define local_irq_count(cpu) (irq_stat[cpu].__local_irq_count)
#define local_bh_count(cpu) (irq_stat[cpu].__local_bh_count)
#define ksoftirqd_task(cpu) (irq_stat[cpu].__ksoftirqd_task)

// The test of in_interrupt inline, for a hot path that asks on every call (two loads instead of
// a call); host tests keep it too.
inline bool in_interrupt_inline()
{
	return (local_irq_count(0) | local_bh_count(0)) != 0;
}
// In a hard interrupt handler or while bottom halves run (or are held off). Inline in the
// kernel: asked on every counter bump and buffer allocation. Host tests may fake it.
#ifndef TAVRO_HOST_TEST
inline bool in_interrupt()
{
	return in_interrupt_inline();
}
#else
bool in_interrupt();
#endif
inline bool in_irq()
{
	return local_irq_count(0) != 0;
}

// Holding bottom halves off: softirqs raised meanwhile run when the count drops back to 0.
void do_softirq();
inline void local_bh_disable()
{
	local_bh_count(0)++;
}
inline void local_bh_enable()
{
	if (--local_bh_count(0) == 0 && softirq_pending(0))
		do_softirq();
}

// --- softirqs ------------------------------------------------------------------------------

enum {
	HI_SOFTIRQ = 0,     // high-priority tasklets and the bottom halves
	NET_TX_SOFTIRQ = 1,
	NET_RX_SOFTIRQ = 2,
	TASKLET_SOFTIRQ = 3,
};

struct softirq_entry {
	void (*action)(softirq_entry *);
	void *data;
};
extern softirq_entry softirq_vec[32];

void open_softirq(int nr, void (*action)(softirq_entry *), void *data);
// Wakes ksoftirqd unless it is running already.
void wakeup_softirqd(int cpu);
// Marks softirq nr pending; outside interrupts also wakes ksoftirqd to run it. Interrupts
// must be masked (raise_softirq masks them itself). Inline: in a bottom half or an interrupt,
// where the network raises its softirqs, it is one store.
inline void cpu_raise_softirq(int cpu, int nr)
{
	softirq_pending(cpu) |= 1u << nr;
	// In an interrupt or a bottom half the pending bit is seen on the way out.
	if (!in_interrupt())
		wakeup_softirqd(cpu);
}
void raise_softirq(int nr);
void softirq_init();
// The initcall that starts ksoftirqd and waits until it runs.
int spawn_ksoftirqd();

// --- tasklets ------------------------------------------------------------------------------

#define TASKLET_STATE_SCHED 0 // bit of tasklet.state: queued and not yet run

struct tasklet {
	tasklet *next;
	unsigned long state;
	u32 count; // disables outstanding; the tasklet runs only at 0
	void (*func)(unsigned long);
	unsigned long data;
};

#define DECLARE_TASKLET(name, fn, d) tasklet name = {nullptr, 0, 0, (fn), (d)}
#define DECLARE_TASKLET_DISABLED(name, fn, d) tasklet name = {nullptr, 0, 1, (fn), (d)}

// The lists of scheduled tasklets of softirq 3 and softirq 0.
struct tasklet_head {
	tasklet *list;
};
extern tasklet_head tasklet_vec[1];
extern tasklet_head tasklet_hi_vec[1];

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data);
// Interrupts masked: push t and raise the softirq.
void __tasklet_schedule(tasklet *t);
void __tasklet_hi_schedule(tasklet *t);
// Neither scheduled nor running on return; sleeps, so never from an interrupt.
void tasklet_kill(tasklet *t);

// Test and set the scheduled bit with interrupts masked: true if it was already set.
inline bool tasklet_test_and_set_sched(tasklet *t)
{
	irq_guard g;
	bool was = t->state & (1ul << TASKLET_STATE_SCHED);
	t->state |= 1ul << TASKLET_STATE_SCHED;
	return was;
}
// Scheduling an already scheduled tasklet does nothing.
inline void tasklet_schedule(tasklet *t)
{
	irq_guard g;
	if (!tasklet_test_and_set_sched(t))
		__tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet *t)
{
	irq_guard g;
	if (!tasklet_test_and_set_sched(t))
		__tasklet_hi_schedule(t);
}
inline void tasklet_disable_nosync(tasklet *t)
{
	irq_guard g;
	t->count++;
}
inline void tasklet_disable(tasklet *t)
{
	tasklet_disable_nosync(t);
}
inline void tasklet_enable(tasklet *t)
{
	irq_guard g;
	t->count--;
}
#define tasklet_hi_enable tasklet_enable

void tasklet_action(softirq_entry *a);
void tasklet_hi_action(softirq_entry *a);

// --- bottom halves -------------------------------------------------------------------------

enum {
	TIMER_BH = 0,
	TQUEUE_BH = 1,
	IMMEDIATE_BH = 9,
};

extern void (*bh_base[32])();
extern tasklet bh_task_vec[32];

void init_bh(int nr, void (*routine)());
void remove_bh(int nr);
// Marking a bottom half twice before it runs runs it once.
inline void mark_bh(int nr)
{
	tasklet_hi_schedule(&bh_task_vec[nr]);
}
