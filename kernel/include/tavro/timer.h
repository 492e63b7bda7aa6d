// Kernel timers and the tick count. A `timer` is embedded by its user and linked into a
// five-level wheel (256 slots for the next 256 ticks, then four levels of 64 slots, each level
// covering 64 times the span of the one below); the timer bottom half runs the due timers with
// interrupts enabled, in bottom-half context, one at a time. The wheel changes only with
// interrupts masked.
//
//	timer t;
//	init_timer(&t);
//	t.expires = jiffies + 300;      // runs at exactly that tick (or later, never earlier)
//	t.function = fn;
//	t.data = (unsigned long)obj;
//	add_timer(&t);
#pragma once

#include <tavro/list.h>
#include <tavro/types.h>

struct pt_regs;
struct task;

struct timer {
	list_node list;        // in a wheel slot; next == null: not pending
	unsigned long expires; // the tick it is due at
	unsigned long data;    // passed to function
	void (*function)(unsigned long);
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(timer) == 20);
#endif

#define TIMER_INITIALIZER(fn, exp, d) {{nullptr, nullptr}, (exp), (d), (fn)}

inline void init_timer(timer *t)
{
	t->list.next = t->list.prev = nullptr;
}
inline bool timer_pending(const timer *t)
{
	return t->list.next != nullptr;
}

// t must not be pending: otherwise "bug: kernel timer added twice" is printed and t is left
// as it was.
void add_timer(timer *t);
// Sets the expiry and (re)links t: 1 if it was pending, 0 if not.
int mod_timer(timer *t, unsigned long expires);
// Unlinks t: 1 if it was pending, 0 if not. The uniprocessor form is also the synchronous one.
int del_timer(timer *t);
inline int del_timer_sync(timer *t)
{
	return del_timer(t);
}

// Ticks since boot (100 per second). Compare by signed difference: it wraps.
extern volatile unsigned long jiffies;
// The tick up to which xtime has been advanced.
extern unsigned long wall_jiffies;

inline bool time_after(unsigned long a, unsigned long b)
{
	return (long)(b - a) < 0;
}
inline bool time_before(unsigned long a, unsigned long b)
{
	return time_after(b, a);
}
inline bool time_after_eq(unsigned long a, unsigned long b)
{
	return (long)(a - b) >= 0;
}
inline bool time_before_eq(unsigned long a, unsigned long b)
{
	return time_after_eq(b, a);
}

// --- the tick and its bottom half ----------------------------------------------------------

// Called by the tick interrupt with the interrupted frame: counts the tick, charges it to the
// running task and marks the timer bottom half (and the task-queue one when tq_timer has work).
void do_timer(pt_regs *regs);
void update_process_times(int user);
void update_one_process(task *p, unsigned long user, unsigned long system, int cpu);
// Bottom half 0: advances the wall clock, the load averages and the wheel.
void timer_bh();
void init_timervecs();

// The wheel's own step (part of timer_bh): runs every timer due up to jiffies.
void run_timer_list();
// The tick up to which the wheel has been processed.
extern unsigned long timer_jiffies;

// Load averages, fixed point with 11 fraction bits (1.0 = 2048), for 1, 5 and 15 minutes.
#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037
extern unsigned long avenrun[3];
// 2048 for every task but the boot task that runs or sleeps uninterruptibly.
unsigned long count_active_tasks();

struct timespec;
template <class T> class user_ptr;
extern "C" {
long sys_getpid();
long sys_getppid();
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_gettid();
long sys_nanosleep(user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp);
}

// The function of every task's real interval timer (data = the task).
void it_real_fn(unsigned long data);
