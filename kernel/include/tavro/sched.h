// Tasks and scheduling: the 8 KiB task block, the running task ($gp), the process table (the
// all-task list, the pid hash, the family links), the run queue and the scheduler, process
// creation and exit. The task record itself is in <tavro/task.h>.
//
// Exclusion: the run queue, the all-task list, the pid hash and the family links change only
// with interrupts masked (wake-ups come from interrupt handlers).
#pragma once

#include <abi/signal.h>
#include <tavro/task.h>

// An 8 KiB block, aligned on 8 KiB: the task record at its base, the task's kernel stack
// growing down from its top.
#define TASK_UNION_SIZE 8192
// Stack top for an exception from user mode: the last 32 bytes of the block are never written.
#define KERNEL_STACK_TOP 0x1fe0

// Clone flags; the low byte is the signal the child sends its parent at exit.
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PID 0x00001000
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000

#define PID_MAX 0x8000
#define PIDHASH_SZ 1024
// The slice ceiling when a reaped zombie's slice goes back to its parent.
#define MAX_COUNTER 20
#define MAX_RT_PRIO 100

#ifndef __ASSEMBLER__
#include <tavro/signal.h>
#include <tavro/types.h>

struct pt_regs;
struct rusage;
struct timespec;

union task_union {
	struct task task;
	u32 stack[TASK_UNION_SIZE / 4];
};
static_assert(sizeof(task_union) == TASK_UNION_SIZE);

extern "C" task_union init_task_union;
extern "C" u32 kernelsp;
#define init_task (init_task_union.task)

// --- the process table ---------------------------------------------------------------------

using pid_chain = hash_chain<task, &task::pidhash_link>;
extern pid_chain pidhash[PIDHASH_SZ];
inline unsigned pid_hashfn(int pid)
{
	return (((unsigned)pid >> 8) ^ (unsigned)pid) & (PIDHASH_SZ - 1);
}
// Interrupts masked around the walk and the use of the result.
task *task_by_pid(int pid);
void pid_hash_insert(task *p);
void pid_hash_remove(task *p);

// The all-task list (headed by the boot task, which a walk never visits) and the family links.
void link_task(task *p);
void unlink_task(task *p);
#define for_each_task(p) for (p = init_task.next_task; p != &init_task; p = p->next_task)

// The thread-group ring.
inline task *next_thread(task *p)
{
	return list<task, &task::thread_group>::item_of(p->thread_group.next);
}

extern int nr_threads;
extern int max_threads;
extern int last_pid;
extern unsigned long total_forks;
extern task *child_reaper;

// --- the scheduler -------------------------------------------------------------------------

using task_run_list = list<task, &task::run_list>;
extern task_run_list runqueue_head;
extern int nr_running;

// Per-processor: the task that runs, and the Count register when the idle task was set up.
struct schedule_data {
	task *curr;
	u32 last_schedule;
};
extern schedule_data aligned_data[1];

inline bool task_on_runqueue(const task *p)
{
	return p->run_list.next != nullptr;
}

// A fresh slice for nice value n, in ticks: 11 at -20, 6 at 0, 1 at 19.
inline s32 nice_to_ticks(s32 nice)
{
	return ((20 - nice) >> 2) + 1;
}
// The refill when every runnable time-sharing task has used its slice; sleepers keep half of
// what they had, so their slices climb towards twice the fresh slice.
inline s32 refill_counter(s32 counter, s32 nice)
{
	return (counter >> 1) + nice_to_ticks(nice);
}

// The weight schedule picks by, against the address space loaded now: -1 yielding, 1000 +
// priority for real time, 0 for a used-up slice, else slice + 20 - nice and one more when
// running p needs no address-space switch.
inline int goodness(const task *p, const mm_struct *this_mm)
{
	if (p->policy & SCHED_YIELD)
		return -1;
	if (p->policy != SCHED_OTHER)
		return 1000 + (int)p->rt_priority;
	int weight = p->counter;
	if (!weight)
		return 0;
	weight += 20 - p->nice;
	if (p->mm == this_mm || !p->mm)
		weight += 1;
	return weight;
}

void schedule();
// The caller has set its run state; sleeps at most `timeout` ticks (MAX_SCHEDULE_TIMEOUT:
// without bound) and returns the ticks left.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
long schedule_timeout(long timeout);
extern "C" void schedule_tail(task *prev);
// 1 when it put p on the run queue, 0 when p was queued already.
int wake_up_process(task *p);
void process_timeout(unsigned long data);
void sched_init();
void init_idle();
void daemonize();
void show_state();
void reparent_to_init();
// The bounds of the scheduler's and sleep functions' code, for get_wchan.
extern "C" void scheduling_functions_start_here();
extern "C" void scheduling_functions_end_here();

extern "C" {
long sys_nice(int increment);
long sys_sched_setscheduler(int pid, int policy, const void *param);
long sys_sched_setparam(int pid, const void *param);
long sys_sched_getscheduler(int pid);
long sys_sched_getparam(int pid, void *param);
long sys_sched_yield();
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(int pid, void *interval);
}

// --- threads and the context switch (architecture) ------------------------------------------

// Saves prev's callee-saved registers and Status, loads next's; returns prev in next's
// context. Called with interrupts masked, returns with them unmasked. Clobbers everything a
// call may.
extern "C" task *resume(task *prev, task *next);
extern "C" void ret_from_fork();
int copy_thread(int nr, unsigned long clone_flags, unsigned long usp, unsigned long unused,
		task *p, pt_regs *regs);
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
[[noreturn]] void cpu_idle();
void exit_thread();
void flush_thread();
// Copies the floating-point state into area for a core file: 1 when the frame has it, else 0.
int dump_fpu(pt_regs *regs, fp_context *area);
// The record of an old-style core dump: where the current address space's parts start, their
// sizes in pages, the register frame and the floating-point state. No core file of this
// system is written in that form.
struct user_dump {
	u32 u_magic; // 0x111
	u32 start_code, start_data, start_stack;
	u32 u_tsize, u_dsize, u_ssize;
	u32 regs[44]; // the pt_regs frame
	fp_context fpu;
};
void dump_thread(pt_regs *regs, user_dump *dump);
unsigned long get_wchan(task *p);
// Where a switched-out task resumes after schedule returns (ret_from_fork before its first run).
unsigned long thread_saved_pc(task *p);

// --- creation and exit ---------------------------------------------------------------------

int do_fork(unsigned long clone_flags, unsigned long stack_start, pt_regs *regs,
	    unsigned long stack_size);
int get_pid(unsigned long flags);
void fork_init(unsigned long mempages);
void proc_caches_init();
// A fresh address space record with its directory and one user; null when none.
mm_struct *mm_alloc();
void mm_release();
void mmput(mm_struct *mm);
void __mmdrop(mm_struct *mm);
int copy_mm(unsigned long clone_flags, task *p);
int copy_files(unsigned long clone_flags, task *p);

[[noreturn]] void do_exit(long code);
void release_task(task *p);
void exit_mm(task *p);
void exit_files(task *p);
void exit_fs(task *p);
int session_of_pgrp(int pgrp);
int will_become_orphaned_pgrp(int pgrp, task *ignored);
int is_orphaned_pgrp(int pgrp);

// Wait options.
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000

extern "C" {
long sys_exit(int status);
long sys_wait4(int pid, unsigned *stat_addr, int options, rusage *ru);
long sys_waitpid(int pid, unsigned *stat_addr, int options);
}
#endif
