// Figure of program execution: a child made with clone executes a small static program (the
// execve tests' probe, which ends at once when told "exit") from a file of the page-cache test
// disk, and its parent waits for it: creation, execve, the program's start-up, exit and wait.
#include "kbench.h"
#include "pagefile_fixture.h"

#include <abi/fcntl.h>
#include <asm/unistd.h>
#include <tavro/file.h>
#include <tavro/sched.h>
#include <tavro/string.h>

extern "C" char ktest_prog_exec_probe[], ktest_prog_exec_probe_end[];

namespace {
int run_probe(void *)
{
	static const char *const argv[] = {"prog", "exit", nullptr};
	static const char *const envp[] = {nullptr};
	register long v0 __asm__("$2") = __NR_execve;
	register long a0 __asm__("$4") = (long)"/prog";
	register long a1 __asm__("$5") = (long)argv;
	register long a2 __asm__("$6") = (long)envp;
	register long a3 __asm__("$7");
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "=r"(a3)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	return 1; // only a failed execve comes back
}
} // namespace

KBENCH(fork_execve_exit_wait)
{
	page_file pf(4096);
	unsigned size = ktest_prog_exec_probe_end - ktest_prog_exec_probe;
	inode *j = pf.make("/prog", size, 32);
	if (!j)
		return 0;
	memcpy(pf.disk_at(0, j), ktest_prog_exec_probe, size);
	j->i_mode = S_IFREG | 0755;
	bool ok = true;
	u32 cost = kbench_slope(1, 9, [&](unsigned n) {
		for (unsigned i = 0; i < n; i++) {
			int pid = kernel_thread(run_probe, nullptr, SIGCHLD);
			unsigned status = ~0u;
			if (pid < 0 || sys_wait4(pid, &status, 0, nullptr) != pid || status)
				ok = false;
		}
	});
	return ok ? cost : 0;
}
