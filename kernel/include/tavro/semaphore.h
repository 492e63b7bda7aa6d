// Counting semaphores, the kernel's sleeping lock. The fast paths are inline and only move the
// count; contention goes to the out-of-line routines, where a release hands exactly one
// "waking" token to the sleepers, so that no release is lost or taken twice.
//
//	{
//		semaphore_guard g(&console_sem); // down, and up at the end of the scope
//		...
//	}
#pragma once

#include <asm/irqflags.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct semaphore {
	s32 waking;      // releases handed to sleepers and not yet taken
	s32 count;       // 1 free (a mutex), 0 taken, below 0 taken with sleepers
	wait_queue wait; // the sleepers
};

#define SEMAPHORE_INITIALIZER(name, n) {0, (n), WAIT_QUEUE_HEAD_INIT((name).wait)}
#define DECLARE_MUTEX(name) semaphore name = SEMAPHORE_INITIALIZER(name, 1)
#define DECLARE_MUTEX_LOCKED(name) semaphore name = SEMAPHORE_INITIALIZER(name, 0)

inline void sema_init(semaphore *sem, int val)
{
	sem->waking = 0;
	sem->count = val;
	sem->wait.init();
}
inline void init_MUTEX(semaphore *sem)
{
	sema_init(sem, 1);
}
inline void init_MUTEX_LOCKED(semaphore *sem)
{
	sema_init(sem, 0);
}

void __down(semaphore *sem);
int __down_interruptible(semaphore *sem);
int __down_trylock(semaphore *sem);
void __up(semaphore *sem);

// The counter moves with interrupts masked: release may run in interrupt handlers.
inline s32 __sem_add(semaphore *sem, s32 delta)
{
	irq_guard g;
	return sem->count += delta;
}

// Sleeps (uninterruptibly) until the semaphore is taken.
inline void down(semaphore *sem)
{
	if (__sem_add(sem, -1) < 0)
		__down(sem);
}
// 0 when taken, -EINTR when a signal arrived first (the count is then as before the call).
inline int down_interruptible(semaphore *sem)
{
	if (__sem_add(sem, -1) < 0)
		return __down_interruptible(sem);
	return 0;
}
// 0 when taken, 1 when it was not free (nothing changed).
inline int down_trylock(semaphore *sem)
{
	if (__sem_add(sem, -1) < 0)
		return __down_trylock(sem);
	return 0;
}
inline void up(semaphore *sem)
{
	if (__sem_add(sem, 1) <= 0)
		__up(sem);
}

// Holds a semaphore for the length of a scope.
class semaphore_guard {
public:
	explicit semaphore_guard(semaphore *sem) : sem_(sem) { down(sem_); }
	~semaphore_guard() { up(sem_); }
	semaphore_guard(const semaphore_guard &) = delete;
	semaphore_guard &operator=(const semaphore_guard &) = delete;

private:
	semaphore *sem_;
};
