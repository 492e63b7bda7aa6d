// Reader-writer semaphores: many readers or one writer, waiters served strictly in arrival
// order, so a queued writer is never starved by readers that come after it. Only process
// context takes them; on this uniprocessor a task loses the processor only in schedule, so
// the queue needs no interrupt masking.
#pragma once

#include <tavro/list.h>
#include <tavro/types.h>

struct task;

#define RWSEM_WAITING_FOR_READ 1
#define RWSEM_WAITING_FOR_WRITE 2

struct rwsem {
	s32 activity;        // 0 free, n > 0 held by n readers, -1 held by a writer
	list_node wait_list; // rwsem_waiter records in arrival order
};

// One sleeper, on its own kernel stack. The releaser grants the lock by clearing flags (and
// setting activity for it) before waking the task, so a woken waiter already holds the lock.
struct rwsem_waiter {
	list_node list;
	struct task *task;
	u32 flags; // RWSEM_WAITING_FOR_READ / _WRITE, 0 once granted
};

using rwsem_waiter_list = list<rwsem_waiter, &rwsem_waiter::list>;

#define RWSEM_INITIALIZER(name) {0, {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) rwsem name = RWSEM_INITIALIZER(name)

void init_rwsem(rwsem *sem);
void __down_read(rwsem *sem);
void __down_write(rwsem *sem);
void __up_read(rwsem *sem);
void __up_write(rwsem *sem);

// The queueing half of __down_read / __down_write: takes the lock when it is free for this
// kind of holder and nobody waits (true), or appends w at the tail (false); the caller then
// sleeps until w->flags is 0.
bool rwsem_read_or_queue(rwsem *sem, rwsem_waiter *w);
bool rwsem_write_or_queue(rwsem *sem, rwsem_waiter *w);

inline void down_read(rwsem *sem)
{
	__down_read(sem);
}
inline void down_write(rwsem *sem)
{
	__down_write(sem);
}
inline void up_read(rwsem *sem)
{
	__up_read(sem);
}
inline void up_write(rwsem *sem)
{
	__up_write(sem);
}
