// The contended paths of the counting semaphore. A release that finds sleepers turns into one
// waking token; a sleeper goes on only by taking a token, so each release lets exactly one
// sleeper through however many are woken to look.
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>

namespace {

// 1: a token was taken. With `interruptible`, -EINTR when there is none and a signal is
// pending (the fast path's decrement is given back), else 0.
int take_waking(semaphore *sem, bool interruptible)
{
	irq_guard g;
	if (sem->waking > 0) {
		sem->waking--;
		return 1;
	}
	if (interruptible && current->sigpending) {
		sem->count++;
		return -EINTR;
	}
	return 0;
}

int down_common(semaphore *sem, s32 state)
{
	task *tsk = current;
	wait_queue_entry wait = wait_queue_entry::of(tsk);
	tsk->state = state;
	add_wait_queue(&sem->wait, &wait);
	int ret;
	// The state is set before each test, so a release between the test and schedule
	// leaves the task running.
	while (!(ret = take_waking(sem, state == TASK_INTERRUPTIBLE))) {
		schedule();
		tsk->state = state;
	}
	tsk->state = TASK_RUNNING;
	remove_wait_queue(&sem->wait, &wait);
	return ret < 0 ? ret : 0;
}

} // namespace

void __up(semaphore *sem)
{
	{
		irq_guard g;
		sem->waking++;
	}
	__wake_up(&sem->wait, 3, 1);
}

void __down(semaphore *sem)
{
	down_common(sem, TASK_UNINTERRUPTIBLE);
}

int __down_interruptible(semaphore *sem)
{
	return down_common(sem, TASK_INTERRUPTIBLE);
}

int __down_trylock(semaphore *sem)
{
	irq_guard g;
	if (sem->waking > 0) {
		sem->waking--;
		return 0;
	}
	sem->count++;
	return 1;
}
