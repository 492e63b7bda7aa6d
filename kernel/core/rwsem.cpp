// Reader-writer semaphores with first-come first-served waiters. The releaser grants the lock
// to the waiters it wakes (it sets activity for them and clears their flags), so a woken task
// owns the lock when it runs and nobody can slip in between.
#include <tavro/rwsem.h>
#include <tavro/sched.h>

namespace {

void queue_waiter(rwsem *sem, rwsem_waiter *w, u32 flags)
{
	current->state = TASK_UNINTERRUPTIBLE;
	w->task = current;
	w->flags = flags;
	w->list.link_before(&sem->wait_list);
}

void wait_for_grant(rwsem_waiter *w)
{
	while (w->flags) {
		schedule();
		current->state = TASK_UNINTERRUPTIBLE;
	}
	current->state = TASK_RUNNING;
}

rwsem_waiter *first_waiter(rwsem *sem)
{
	return rwsem_waiter_list::item_of(sem->wait_list.next);
}

// The waiter's record lives on its sleeping stack: read what is needed before the flags clear.
void grant(rwsem_waiter *w)
{
	task *t = w->task;
	w->list.unlink();
	w->flags = 0;
	wake_up_process(t);
}

} // namespace

void init_rwsem(rwsem *sem)
{
	sem->activity = 0;
	sem->wait_list.init();
}

bool rwsem_read_or_queue(rwsem *sem, rwsem_waiter *w)
{
	// A reader passes a queued writer never: with anyone waiting it queues too.
	if (sem->activity >= 0 && sem->wait_list.empty()) {
		sem->activity++;
		return true;
	}
	queue_waiter(sem, w, RWSEM_WAITING_FOR_READ);
	return false;
}

bool rwsem_write_or_queue(rwsem *sem, rwsem_waiter *w)
{
	if (sem->activity == 0 && sem->wait_list.empty()) {
		sem->activity = -1;
		return true;
	}
	queue_waiter(sem, w, RWSEM_WAITING_FOR_WRITE);
	return false;
}

void __down_read(rwsem *sem)
{
	rwsem_waiter w;
	if (!rwsem_read_or_queue(sem, &w))
		wait_for_grant(&w);
}

void __down_write(rwsem *sem)
{
	rwsem_waiter w;
	if (!rwsem_write_or_queue(sem, &w))
		wait_for_grant(&w);
}

void __up_read(rwsem *sem)
{
	// Readers queue only behind a writer, so the first waiter here is a writer.
	if (--sem->activity == 0 && !sem->wait_list.empty()) {
		sem->activity = -1;
		grant(first_waiter(sem));
	}
}

void __up_write(rwsem *sem)
{
	sem->activity = 0;
	if (sem->wait_list.empty())
		return;
	if (first_waiter(sem)->flags & RWSEM_WAITING_FOR_WRITE) {
		sem->activity = -1;
		grant(first_waiter(sem));
		return;
	}
	// The run of readers at the front, up to the first writer.
	int woken = 0;
	while (!sem->wait_list.empty() && !(first_waiter(sem)->flags & RWSEM_WAITING_FOR_WRITE)) {
		grant(first_waiter(sem));
		woken++;
	}
	sem->activity += woken;
}
