// Wait-queue membership and completions. The wake-ups and the sleep functions are in sched.cpp,
// inside the scheduler's code range.
#include <asm/irq_leaf.h>
#include <tavro/completion.h>
#include <tavro/sched.h>
#include <tavro/wait.h>

// Only the queue's links and the entry's flags change in these stretches, so their ends write
// back the Status read at their starts.
void add_wait_queue(wait_queue *q, wait_queue_entry *e)
{
	irq_leaf_guard g;
	e->flags &= ~WQ_FLAG_EXCLUSIVE;
	q->push_front(e);
}

void add_wait_queue_exclusive(wait_queue *q, wait_queue_entry *e)
{
	irq_leaf_guard g;
	e->flags |= WQ_FLAG_EXCLUSIVE;
	q->push_back(e);
}

void remove_wait_queue(wait_queue *q, wait_queue_entry *e)
{
	irq_leaf_guard g;
	wait_queue::remove(e);
}

void complete(completion *c)
{
	irq_guard g;
	c->done++;
	__wake_up(&c->wait, 3, 1);
}
