// Wait-queue membership and completions. The wake-ups and the sleep functions are in sched.cpp,
// inside the scheduler's code range.
#include <asm/irqflags.h>
#include <tavro/completion.h>
#include <tavro/sched.h>
#include <tavro/wait.h>

void add_wait_queue(wait_queue *q, wait_queue_entry *e)
{
	irq_guard g;
	e->flags &= ~WQ_FLAG_EXCLUSIVE;
	q->push_front(e);
}

void add_wait_queue_exclusive(wait_queue *q, wait_queue_entry *e)
{
	irq_guard g;
	e->flags |= WQ_FLAG_EXCLUSIVE;
	q->push_back(e);
}

void remove_wait_queue(wait_queue *q, wait_queue_entry *e)
{
	irq_guard g;
	wait_queue::remove(e);
}

void complete(completion *c)
{
	irq_guard g;
	c->done++;
	__wake_up(&c->wait, 3, 1);
}
