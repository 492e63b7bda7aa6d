// Stand-ins for the rest of the kernel in the host tests (see host_kernel.h).
#include "host_kernel.h"

#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/time.h>

#include <cstdlib>
#include <cstring>

// Kernel calls made by the code under test land here and either leave a trace in these globals or
// do nothing. A test calls host_reset first, runs kernel code, then reads the log and the recorded
// tasks and signals. Nothing is scheduled or delivered.
std::string host_log;
bool host_kmalloc_fails;
std::vector<task *> host_woken;
std::vector<std::pair<int, task *>> host_signals;
unsigned long host_time_offset;
task host_task;

task *current;
task_union init_task_union;

extern "C" int printk(const char *fmt, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, fmt);
	int n = kernel::vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	host_log += buf;
	return n;
}

void *kmalloc(size_t size, int)
{
	return host_kmalloc_fails ? nullptr : std::malloc(size);
}

void kfree(const void *p)
{
	std::free(const_cast<void *>(p));
}

int wake_up_process(task *p)
{
	host_woken.push_back(p);
	// The task becomes runnable at once, and success is returned even if it already was.
	p->state = TASK_RUNNING;
	return 1;
}

void schedule() {}
void daemonize() {}
int kernel_thread(int (*)(void *), void *, unsigned long)
{
	// No thread ever starts, so callers take their failure path.
	return -EAGAIN;
}

int send_sig(int sig, task *p, int)
{
	host_signals.push_back({sig, p});
	return 0;
}

// The interrupt layer's probe semaphore is never contended in a single-threaded test.
void __down(semaphore *)
{
	std::abort();
}
void __up(semaphore *) {}

namespace {
unsigned long fake_gettimeoffset()
{
	return host_time_offset;
}
} // namespace
unsigned long (*do_gettimeoffset)() = fake_gettimeoffset;

void host_task_init(task *t, int pid)
{
	std::memset(t, 0, sizeof(*t));
	t->pid = pid;
	t->tgid = pid;
	t->state = TASK_RUNNING;
	// Linked to itself, since the memset left null links that a walk round the list would follow.
	t->next_task = t->prev_task = t;
	// Zeroing also left a CPU limit of 0, so it is lifted explicitly.
	t->rlim[RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY};
}

// The entropy pool takes nothing from these tests.
void rand_initialize_irq(int) {}
void add_interrupt_randomness(int) {}

void host_reset()
{
	host_log.clear();
	host_kmalloc_fails = false;
	host_woken.clear();
	host_signals.clear();
	host_time_offset = 0;
	host_task_init(&init_task, 0);
	host_task_init(&host_task, 1);
	current = &host_task;
	std::memset(irq_stat, 0, sizeof(irq_stat));
	std::memset(softirq_vec, 0, sizeof(softirq_vec));
	// Drops tasklets still queued by an earlier test, whose storage may be gone.
	tasklet_vec[0].list = nullptr;
	tasklet_hi_vec[0].list = nullptr;
	std::memset(bh_base, 0, sizeof(bh_base));
	std::memset(&kstat, 0, sizeof(kstat));
	// Must come after the clearing above, which would wipe the entries it sets up.
	softirq_init();
}
