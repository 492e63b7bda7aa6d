// Task queues: lists of deferred routines run all at once by whoever owns the queue (tq_timer
// by bottom half 1, tq_immediate by bottom half 9, tq_disk by block-I/O waiters, tq_context by
// keventd), and the keventd interface: schedule_task hands work that may sleep to keventd.
//
// An entry is queued at most once at a time: its `sync` bit 0 is tested and set with
// interrupts masked, and cleared just before its routine runs, so a routine may queue its own
// entry again (it then runs at the next run of that queue).
#pragma once

#include <tavro/list.h>
#include <tavro/types.h>

struct tq_entry {
	list_node list;
	unsigned long sync; // bit 0: queued
	void (*routine)(void *);
	void *data;
};

using task_queue = list<tq_entry, &tq_entry::list>;
#define DECLARE_TASK_QUEUE(q) task_queue q = {{&(q).head, &(q).head}}
#define TQ_ENTRY_INITIALIZER(fn, d) {{nullptr, nullptr}, 0, (fn), (d)}

extern task_queue tq_timer, tq_immediate, tq_disk, tq_context;

// Appends e at the tail of q unless it is queued already: 1 if it was added, else 0.
int queue_task(tq_entry *e, task_queue *q);
// Runs every entry of q once, in order, with interrupts enabled.
void __run_task_queue(task_queue *q);
inline void run_task_queue(task_queue *q)
{
	if (!q->empty())
		__run_task_queue(q);
}
void tqueue_bh();
void immediate_bh();

// --- keventd -------------------------------------------------------------------------------

// Queues e on tq_context (1, or 0 if it was queued already) and wakes keventd. Safe from
// interrupts.
int schedule_task(tq_entry *e);
// Returns when everything queued before the call has run; when keventd does not run, the
// caller runs the queue itself. Sleeps.
void flush_scheduled_tasks();
int start_context_thread();
// Whether keventd runs; logs who needs it when it does not yet.
int need_keventd(const char *who);
int current_is_keventd();
extern int keventd_running;

// User-mode helpers: a kernel thread of keventd executes path as a root process. The result
// is 0 or the negative error of the thread creation or of the execution.
int call_usermodehelper(char *path, char **argv, char **envp);
// Turns the calling kernel thread into a root process of session and group 1 with the boot
// task's root and working directory, no descriptors, no signal state and every capability, and
// executes path (which, like the vectors, may lie in kernel memory). Returns only on failure:
// the negative error of the execution.
int exec_usermodehelper(char *path, char **argv, char **envp);

void dev_probe_lock();
void dev_probe_unlock();
