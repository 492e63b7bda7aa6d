// The task record: one per process or kernel thread, at the base of its 8 KiB block (see
// <tavro/sched.h>), and the processor state a task keeps while it is switched out. Fields of
// subsystems that are not built yet (descriptors, filesystem context, execution
// domains, accounts, terminals, IPC) are their pointers and records, present and unused.
//
// The TASK_* offsets are for the assembly that reaches the record (the context switch, the
// return from exceptions); static_asserts keep them honest.
#pragma once

// Run states.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_ZOMBIE 4
#define TASK_STOPPED 8

// Task flags.
#define PF_EXITING 0x00000004
// A zombie whose waiter is storing its status to user memory (which may sleep): other
// waiters pass it by.
#define PF_REAPING 0x00000008
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
#define PF_SIGNALED 0x00000400
#define PF_MEMALLOC 0x00000800
#define PF_MEMDIE 0x00001000
#define PF_FREE_PAGES 0x00002000
#define PF_NOIO 0x00004000
#define PF_USEDFPU 0x00100000

// Trace flags.
#define PT_PTRACED 0x00000001
#define PT_TRACESYS 0x00000002
#define PT_TRACESYSGOOD 0x00000008
#define PT_PTRACE_CAP 0x00000010

// Scheduling policies; SCHED_YIELD is or'ed in for one pass through schedule.
#define SCHED_OTHER 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_YIELD 0x10


#define NGROUPS 32
#define TASK_COMM_LEN 16

// Offsets inside `task` (assembly); those inside `thread` are in <asm/processor.h>.
#define TASK_STATE 0
#define TASK_FLAGS 4
#define TASK_SIGPENDING 8
#define TASK_NEED_RESCHED 16
#define TASK_PTRACE 20
#define TASK_THREAD 616

#include <asm/processor.h>

#ifndef __ASSEMBLER__
#include <abi/resource.h>
#include <abi/signal.h>
#include <tavro/list.h>
#include <tavro/slist.h>
#include <tavro/types.h>
#include <tavro/wait.h>
#include <tavro/timer.h>

struct mm_struct;
struct exec_domain;
struct binfmt;
struct completion;
struct user_account;
struct tty_struct;
struct semaphore_undo;
struct sem_queue;
struct fs_struct;
struct files_struct;
struct signal_act;
struct sigqueue;

// The queue of pending signals (the 128-signal set is the shared record of <abi/signal.h>; the
// entries are the sigqueue records of <tavro/sigqueue.h>).
struct sigpending {
	sigqueue *head;
	sigqueue **tail; // the last entry's next field; &head when empty
	sigset signal;
};


struct task {
	volatile s32 state;        // TASK_*
	u32 flags;                 // PF_*
	volatile int sigpending;   // an unblocked signal is pending
	struct exec_domain *exec_domain;
	volatile u32 need_resched; // asks for schedule at the next opportunity
	u32 ptrace;                // PT_*
	int lock_depth;            // -1: no big kernel lock on this uniprocessor
	s32 counter;               // ticks left in the time slice
	s32 nice;                  // -20 .. 19
	u32 policy;                // SCHED_* (with SCHED_YIELD)
	mm_struct *mm;             // own address space; null for a kernel thread
	int processor;
	u32 cpus_runnable;
	u32 cpus_allowed;
	list_node run_list;        // next == null: not on the run queue
	u32 sleep_time;            // jiffies when it left the run queue
	task *next_task, *prev_task; // the all-task list
	mm_struct *active_mm;      // the space loaded while it runs (borrowed by kernel threads)
	list_node local_pages;     // pages kept for the task's own reclaim
	u32 allocation_order;
	u32 nr_local_pages;
	struct binfmt *binfmt;
	int exit_code;
	int exit_signal;
	int pdeath_signal;
	u32 personality;
	u32 did_exec;              // bit 0: executed a program since fork
	int pid;
	int pgrp;
	int tty_old_pgrp;
	int session;
	int tgid;                  // thread group: what getpid reports
	int leader;                // created its session
	// Family: creating parent, parent (the tracer while traced), youngest child, younger
	// sibling, older sibling.
	task *p_opptr, *p_pptr, *p_cptr, *p_ysptr, *p_osptr;
	list_node thread_group;    // ring of one thread group
	hash_link<task> pidhash_link; // next task in the same pidhash bucket, and what points here
	wait_queue wait_chldexit;  // wait4 sleeps here
	completion *vfork_done;    // the vfork parent's, until the child releases its memory
	u32 rt_priority;           // 0 .. 99
	u32 it_real_value, it_prof_value, it_virt_value;
	u32 it_real_incr, it_prof_incr, it_virt_incr;
	struct timer real_timer;
	u32 utime, stime, cutime, cstime;
	u32 start_time;            // jiffies at fork
	u32 per_cpu_utime[1], per_cpu_stime[1];
	u32 min_flt, maj_flt, nswap, cmin_flt, cmaj_flt, cnswap;
	u32 swappable;             // bit 0: set once fork has built the task
	int uid, euid, suid, fsuid;
	int gid, egid, sgid, fsgid;
	int ngroups;
	int groups[NGROUPS];
	u32 cap_effective, cap_inheritable, cap_permitted;
	u32 keep_capabilities;
	user_account *user;
	rlimit rlim[RLIM_NLIMITS];
	u16 used_math;
	char comm[TASK_COMM_LEN];
	int link_count;
	int total_link_count;
	tty_struct *tty;
	u32 locks;
	semaphore_undo *semundo;
	sem_queue *semsleeping;
	struct thread thread;
	fs_struct *fs;
	files_struct *files;
	signal_act *sig;
	sigset blocked;
	struct sigpending pending;
	u32 sas_ss_sp;
	u32 sas_ss_size;
	int (*notifier)(void *priv);
	void *notifier_data;
	sigset *notifier_mask;
	u32 parent_exec_id;
	u32 self_exec_id;
	// Unused: they make the record the 1048 bytes that the task note of /proc/kcore hands to
	// debuggers as the system's task record.
	u32 pad_to_size[2];
};
#ifndef TAVRO_HOST_TEST // the host's pointers are wider
static_assert(sizeof(task) == 1048);
static_assert(offsetof(task, state) == TASK_STATE);
static_assert(offsetof(task, flags) == TASK_FLAGS);
static_assert(offsetof(task, sigpending) == TASK_SIGPENDING);
static_assert(offsetof(task, need_resched) == TASK_NEED_RESCHED);
static_assert(offsetof(task, ptrace) == TASK_PTRACE);
static_assert(offsetof(task, thread) == TASK_THREAD);
#endif

// The running task. The architecture keeps it in $gp, which the compiler never allocates.
#ifndef TAVRO_HOST_TEST
register task *current asm("$gp");
#else
extern task *current;
#endif
#endif
