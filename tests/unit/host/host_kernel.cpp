// The stand-ins of host_kernel.h: each a weak definition, so a test binary that builds the
// real code, or needs a different stand-in, defines its own.
#include "host_kernel.h"
#include "host_uaccess.h"

#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/stubs.h>
#include <tavro/wait.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#define HOST_FAKE __attribute__((weak))

task host_task;
task_union init_task_union;
task *current = &host_task;
task *child_reaper = &init_task_union.task;

namespace host {
std::string log;
bool kmalloc_fails;
bool in_interrupt;
int schedule_calls;
std::function<void()> on_schedule;
std::vector<task *> woken;
std::vector<std::pair<int, task *>> signals;
unsigned long user_fault_at = ~0ul;
unsigned long user_limit = ~0ul;

void task_init(task *t, int pid)
{
	std::memset(static_cast<void *>(t), 0, sizeof(*t));
	t->pid = pid;
	t->tgid = pid;
	t->state = TASK_RUNNING;
	t->next_task = t->prev_task = t;
	t->thread_group.init();
	t->rlim[RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY};
}

void reset()
{
	log.clear();
	kmalloc_fails = false;
	in_interrupt = false;
	schedule_calls = 0;
	on_schedule = nullptr;
	woken.clear();
	signals.clear();
	user_fault_at = user_limit = ~0ul;
	task_init(&init_task, 0);
	task_init(&host_task, 1);
	current = &host_task;
	child_reaper = &init_task;
}
} // namespace host

namespace {
std::string format(const char *fmt, va_list args)
{
	char buf[1024];
	kernel::vsnprintf(buf, sizeof(buf), fmt, args);
	return buf;
}
} // namespace

// --- reports --------------------------------------------------------------------------------

HOST_FAKE int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	std::string text = format(fmt, args);
	va_end(args);
	host::log += text;
	return static_cast<int>(text.size());
}

HOST_FAKE void panic(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	std::string text = format(fmt, args);
	va_end(args);
	throw host_panic_error{text};
}

HOST_FAKE void host_bug(const char *file, int line)
{
	throw host_bug_error{file, line};
}

// --- memory ---------------------------------------------------------------------------------

HOST_FAKE void *kmalloc(size_t size, int)
{
	return host::kmalloc_fails ? nullptr : std::malloc(size);
}

HOST_FAKE void kfree(const void *p)
{
	std::free(const_cast<void *>(p));
}

// --- user memory ----------------------------------------------------------------------------

HOST_FAKE bool access_ok(user_ptr<const void> p, unsigned long size)
{
	return p.addr() <= host::user_limit && size <= host::user_limit - p.addr();
}

namespace {
// The bytes of n from `user` on that lie below the unmapped point.
unsigned long user_reachable(unsigned long user, unsigned long n)
{
	return user >= host::user_fault_at ? 0 : std::min(n, host::user_fault_at - user);
}
} // namespace

HOST_FAKE unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	unsigned long done = user_reachable(to.addr(), n);
	std::memcpy(reinterpret_cast<void *>(to.addr()), from, done);
	return n - done;
}

// Like the device's copy, a fault zeroes the rest of the kernel buffer.
HOST_FAKE unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	if (!access_ok(from, n))
		return n;
	unsigned long done = user_reachable(from.addr(), n);
	std::memcpy(to, reinterpret_cast<const void *>(from.addr()), done);
	std::memset(static_cast<char *>(to) + done, 0, n - done);
	return n - done;
}

HOST_FAKE long strncpy_from_user(char *to, user_ptr<const char> from, long count)
{
	for (long i = 0; i < count; i++) {
		if (!access_ok(from + i, 1) || user_reachable(from.addr() + i, 1) == 0)
			return -EFAULT;
		to[i] = *reinterpret_cast<const char *>(from.addr() + i);
		if (!to[i])
			return i;
	}
	return count;
}

// --- context, scheduler, semaphores ---------------------------------------------------------

HOST_FAKE bool in_interrupt()
{
	return host::in_interrupt;
}

HOST_FAKE void schedule()
{
	host::schedule_calls++;
	if (!host::on_schedule)
		throw std::logic_error("schedule() with nothing else to run: the caller would wait for ever");
	host::on_schedule();
}

HOST_FAKE int wake_up_process(task *p)
{
	host::woken.push_back(p);
	p->state = TASK_RUNNING;
	return 1;
}

HOST_FAKE void __wake_up(wait_queue *, unsigned, int) {}

// A host test runs one task: a semaphore that is taken would never be given back.
HOST_FAKE void __down(semaphore *)
{
	throw std::logic_error("down() on a taken semaphore");
}
HOST_FAKE int __down_trylock(semaphore *sem)
{
	// Not free: give back the fast path's decrement.
	irq_guard g;
	sem->count++;
	return 1;
}
HOST_FAKE void __up(semaphore *) {}

// No thread can be started beside the test.
HOST_FAKE int kernel_thread(int (*)(void *), void *, unsigned long)
{
	return -EAGAIN;
}
HOST_FAKE void daemonize() {}

HOST_FAKE int send_sig(int sig, task *p, int)
{
	host::signals.push_back({sig, p});
	return 0;
}

// The entropy pool takes nothing from host tests.
HOST_FAKE void rand_initialize_irq(int) {}
HOST_FAKE void add_interrupt_randomness(int) {}
