// Figures of the scheduler and of process creation: a switch between two kernel threads, and
// a kernel thread's whole life (kernel_thread, its exit, the parent's wait4).
#include "kbench.h"

#include <tavro/sched.h>

namespace {
constexpr unsigned long child_flags = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD;

// sched_yield only asks for the switch; a system call's return path makes it, and a kernel
// thread makes it here.
void yield()
{
	sys_sched_yield();
	if (current->need_resched)
		schedule();
}

int yield_rounds(void *arg)
{
	for (unsigned long n = (unsigned long)arg; n; n--)
		yield();
	return 0;
}

int quick_exit(void *)
{
	return 0;
}
} // namespace

// The parent and a child yield to each other n times each: 2n switches, each a call of
// sched_yield, schedule and the switch itself. The child's start and exit lie outside the
// measured part, which ends when the parent's last yield comes back.
KBENCH(kernel_thread_switch)
{
	u32 per_round = kbench_slope(16, 272, [](unsigned n) {
		int pid = kernel_thread(yield_rounds, (void *)(unsigned long)n, child_flags);
		if (pid < 0)
			return;
		for (unsigned i = 0; i < n; i++)
			yield();
		sys_wait4(pid, nullptr, 0, nullptr);
	});
	return (per_round + 1) / 2;
}

KBENCH(kernel_thread_exit_wait4)
{
	return kbench_slope(4, 36, [](unsigned n) {
		for (unsigned i = 0; i < n; i++) {
			int pid = kernel_thread(quick_exit, nullptr, child_flags);
			if (pid > 0)
				sys_wait4(pid, nullptr, 0, nullptr);
		}
	});
}
