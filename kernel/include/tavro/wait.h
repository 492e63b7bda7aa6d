// Wait queues: a list of sleeping tasks, each through an entry that usually lives on the
// sleeper's stack. Exclusive waiters sit at the tail and are woken one at a time, the others at
// the head and are all woken. The lists change only with interrupts masked (wake-ups come from
// interrupt handlers too), so a queue has no lock of its own.
//
//	wait_queue_entry wait = wait_queue_entry::of(current);
//	add_wait_queue(&q, &wait);
//	for (;;) {
//		current->state = TASK_INTERRUPTIBLE;
//		if (condition)                  // tested after the state is set: a wake-up in
//			break;                  // between leaves the task running
//		schedule();
//	}
//	current->state = TASK_RUNNING;
//	remove_wait_queue(&q, &wait);
#pragma once

#include <tavro/list.h>
#include <tavro/types.h>

struct task;

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry {
	u32 flags;      // WQ_FLAG_EXCLUSIVE
	struct task *task; // the sleeper
	list_node link; // in the queue

	static wait_queue_entry of(struct task *t) { return {0, t, {nullptr, nullptr}}; }
};

// The queue itself is a bare list head {next, previous}; empty, it points at itself.
using wait_queue = list<wait_queue_entry, &wait_queue_entry::link>;
static_assert(sizeof(wait_queue) == 2 * sizeof(void *));

// A queue that is empty from the start, constant-initialised: DECLARE_WAIT_QUEUE_HEAD(q);
#define WAIT_QUEUE_HEAD_INIT(name) {{&(name).head, &(name).head}}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue name = WAIT_QUEUE_HEAD_INIT(name)

inline void init_waitqueue_head(wait_queue *q)
{
	q->init();
}
inline bool waitqueue_active(const wait_queue *q)
{
	return !q->empty();
}

// Non-exclusive: at the head. Exclusive: at the tail. Both mask interrupts for the change.
void add_wait_queue(wait_queue *q, wait_queue_entry *e);
void add_wait_queue_exclusive(wait_queue *q, wait_queue_entry *e);
void remove_wait_queue(wait_queue *q, wait_queue_entry *e);

// Wakes the sleepers whose run state has a bit in `mode` (1 interruptible, 3 both sleeping
// states): every non-exclusive one and up to nr_exclusive exclusive ones that this call
// actually put back on the run queue (nr_exclusive 0: all). A null queue does nothing. The
// sync form does not ask the woken tasks to preempt the waker, which is about to sleep.
void __wake_up(wait_queue *q, unsigned mode, int nr_exclusive);
void __wake_up_sync(wait_queue *q, unsigned mode, int nr_exclusive);

inline void wake_up(wait_queue *q)
{
	__wake_up(q, 3, 1);
}
inline void wake_up_all(wait_queue *q)
{
	__wake_up(q, 3, 0);
}
inline void wake_up_interruptible(wait_queue *q)
{
	__wake_up(q, 1, 1);
}
inline void wake_up_interruptible_all(wait_queue *q)
{
	__wake_up(q, 1, 0);
}
inline void wake_up_interruptible_sync(wait_queue *q)
{
	__wake_up_sync(q, 1, 1);
}

// Sleep on q as a non-exclusive entry until woken. The timeout forms bound the sleep to
// `timeout` ticks and return the ticks left (0 when the time ran out).
void sleep_on(wait_queue *q);
void interruptible_sleep_on(wait_queue *q);
long sleep_on_timeout(wait_queue *q, long timeout);
long interruptible_sleep_on_timeout(wait_queue *q, long timeout);
