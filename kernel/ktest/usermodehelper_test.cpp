// In-kernel tests of user-mode helpers: the execve probe (userland/tests/exec_probe.c, run as
// "probe helper /out") from the page-cache test filesystem, executed by exec_usermodehelper in
// a thread of the test's own (whose exit status it waits for) and by call_usermodehelper,
// whose helper keventd starts and reaps. The probe's report tells what the helper started with.
#include "ktest.h"
#include "pagefile_fixture.h"

#include <abi/fcntl.h>
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/tqueue.h>
#include <tavro/user.h>
#include <tavro/wait.h>

extern "C" char ktest_prog_exec_probe[], ktest_prog_exec_probe_end[];

namespace {

// Where the files lie on the test disk (in 1 KiB blocks); the probe takes 16.
constexpr unsigned blk_prog = 32, blk_out = 64;

char path_prog[] = "/prog";
char path_missing[] = "/missing";
char arg0[] = "probe", arg1[] = "helper", arg2[] = "/out";
char *helper_argv[] = {arg0, arg1, arg2, nullptr};
char env0[] = "HOME=/", env1[] = "PATH=/sbin:/bin", env2[] = "HELPER=1";
char *helper_envp[] = {env0, env1, env2, nullptr};

struct helper_fixture {
	page_file pf{4096};
	helper_fixture()
	{
		pf.make("/out", 0, blk_out);
		const unsigned n = (unsigned)(ktest_prog_exec_probe_end - ktest_prog_exec_probe);
		if (inode *j = pf.make("/prog", n, blk_prog)) {
			memcpy(pf.disk_at(0, j), ktest_prog_exec_probe, n);
			j->i_mode = S_IFREG | 0755;
		}
	}
	// What the helper wrote to /out (a zero-terminated copy).
	const char *output()
	{
		static char buf[4096];
		buf[0] = 0;
		long fd = sys_open("/out", O_RDONLY, 0);
		if (fd < 0)
			return buf;
		long n = sys_read((unsigned)fd, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		sys_close((unsigned)fd);
		return buf;
	}
};

bool has_line(const char *text, const char *line)
{
	const unsigned n = strlen(line);
	for (const char *p = text; *p;) {
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		if ((unsigned)(e - p) == n && !memcmp(p, line, n))
			return true;
		p = *e ? e + 1 : e;
	}
	return false;
}

// The number after `key ` on the text's line that starts so; -1 when none.
int number_after(const char *text, const char *key)
{
	const char *p = strstr(text, key);
	if (!p)
		return -1;
	p += strlen(key);
	int v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

task *find(int pid)
{
	irq_guard g;
	return task_by_pid(pid);
}

// Everything a helper must not keep, set up in the thread before it becomes one: another
// user with no capabilities, its own session and group, descriptors, a blocked and pending
// signal (which would end the program once unblocked) and another umask.
struct helper_call {
	char *path;
};

int helper_thread(void *arg)
{
	auto *c = static_cast<helper_call *>(arg);
	task *t = current;
	for (unsigned fd = 0; fd < 4; fd++)
		sys_open("/prog", O_RDONLY, 0);
	// Counted as a process of user 1000, as setuid would count it.
	if (user_account *u = alloc_uid(1000)) {
		user_account *old = t->user;
		{
			irq_guard g;
			old->processes--;
			u->processes++;
		}
		t->user = u;
		free_uid(old);
	}
	t->uid = t->euid = t->suid = t->fsuid = 1000;
	t->gid = t->egid = t->sgid = t->fsgid = 1000;
	t->cap_effective = t->cap_permitted = t->cap_inheritable = 0;
	t->session = t->pgrp = t->pid;
	t->fs->umask = 077;
	{
		irq_guard g;
		sigaddset(&t->blocked, SIGUSR1);
		recalc_sigpending(t);
	}
	send_sig(SIGUSR1, t, 1);
	// Only a failure comes back: its error number becomes the exit code.
	return -exec_usermodehelper(c->path, helper_argv, helper_envp);
}

unsigned run_helper_thread(char *path)
{
	helper_call c = {path};
	// No shared filesystem context or descriptors: the helper changes its own.
	int pid = kernel_thread(helper_thread, &c, SIGCHLD);
	if (pid < 0)
		return ~0u;
	unsigned status = ~0u;
	if (sys_wait4(pid, &status, 0, nullptr) != pid)
		return ~0u;
	return status;
}

void expect_helper_report(const char *out)
{
	// Nothing open at its start: its report is its first descriptor.
	KT_EXPECT(has_line(out, "helper open 0 out 0"));
	KT_EXPECT(has_line(out, "sid 1 pgrp 1"));
	static char line[32];
	snprintf(line, sizeof(line), "umask %o", (unsigned)init_task.fs->umask);
	KT_EXPECT(has_line(out, line));
	KT_EXPECT(has_line(out, "blocked 0"));
	KT_EXPECT(has_line(out, "argv 0 probe"));
	KT_EXPECT(has_line(out, "argv 2 /out"));
	KT_EXPECT(has_line(out, "envp 0 HOME=/"));
	KT_EXPECT(has_line(out, "envp 1 PATH=/sbin:/bin"));
	KT_EXPECT(has_line(out, "envp 2 HELPER=1"));
	KT_EXPECT(has_line(out, "end"));
}

} // namespace

KTEST(exec_usermodehelper_makes_a_clean_root_process)
{
	helper_fixture fx;
	const int root_processes = root_user.processes;
	// The program's status: the probe ends with 42 as a helper.
	KT_EXPECT_EQ(run_helper_thread(path_prog), 42u << 8);
	const char *out = fx.output();
	expect_helper_report(out);
	// The real ids stay; the effective ones are root's.
	KT_EXPECT(has_line(out, "ids 1000 0 1000 0"));
	// The helper's process count moved to root's record, and its exit took it from there:
	// the record's count is balanced.
	KT_EXPECT_EQ(root_user.processes, root_processes);
	// A program that is not there: the error of the execution.
	KT_EXPECT_EQ(run_helper_thread(path_missing), (unsigned)ENOENT << 8);
}

KTEST(call_usermodehelper_starts_a_helper_that_keventd_reaps)
{
	helper_fixture fx;
	KT_EXPECT_EQ(call_usermodehelper(path_prog, helper_argv, helper_envp), 0);
	// keventd returned once the program was executed; it runs on by itself.
	const char *out = fx.output();
	for (int i = 0; i < 200 && !has_line(out, "end"); i++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
		out = fx.output();
	}
	expect_helper_report(out);
	KT_EXPECT(has_line(out, "ids 0 0 0 0"));
	const int pid = number_after(out, "pid ");
	const int ppid = number_after(out, "ppid ");
	KT_EXPECT(pid > 0);
	task *parent = ppid > 0 ? find(ppid) : nullptr;
	KT_EXPECT(parent && !strcmp(parent->comm, "keventd"));
	bool gone = false;
	for (int i = 0; i < 100 && pid > 0 && !gone; i++) {
		gone = find(pid) == nullptr;
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	KT_EXPECT(gone);
	// The execution's error comes back to the caller; an empty path starts nothing.
	KT_EXPECT_EQ(call_usermodehelper(path_missing, helper_argv, helper_envp), -ENOENT);
	char empty[] = "";
	KT_EXPECT_EQ(call_usermodehelper(empty, helper_argv, helper_envp), 0);
}

namespace {
volatile int from_keventd_result;
void helper_from_keventd(void *path)
{
	from_keventd_result = call_usermodehelper(static_cast<char *>(path), helper_argv, helper_envp);
}
} // namespace

// Called from keventd itself the helper is started there and then (queuing it for keventd and
// waiting would wait for ever); the result is the execution's as from any other caller.
KTEST(call_usermodehelper_from_keventd_starts_the_helper_itself)
{
	helper_fixture fx;
	from_keventd_result = 1;
	tq_entry e = TQ_ENTRY_INITIALIZER(helper_from_keventd, path_missing);
	KT_EXPECT_EQ(schedule_task(&e), 1);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(from_keventd_result, -ENOENT);
}
