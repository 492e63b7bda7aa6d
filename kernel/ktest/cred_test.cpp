// In-kernel tests of the identity calls: the user-id transition rules with their capability
// adjustments, group ids, supplementary groups, priorities, sessions and process groups, the
// host identity, limits, usage, notifier chains, reboot's guard words and prctl. Each case that
// changes the caller's identity runs in a child thread, which then ends.
#include "ktest.h"

#include <abi/reboot.h>
#include <asm/irqflags.h>
#include <tavro/cred.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/user.h>

namespace {

constexpr u32 ALL = 0xffffffff;
constexpr u32 SETUID_CAP = 1u << CAP_SETUID;

// Runs fn in a child thread (the identity changes stay there) and waits for it.
void in_child(int (*fn)(void *), void *arg)
{
	int pid = kernel_thread(fn, arg, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

// The same with a filesystem context of the child's own.
void in_child_own_fs(int (*fn)(void *), void *arg)
{
	int pid = kernel_thread(fn, arg, CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

struct ids {
	int r, e, s, fs;
};

enum uid_call { SETUID, SETREUID, SETRESUID, SETFSUID };

struct uid_case {
	const char *name;
	ids before;
	u32 effective, permitted; // capability sets before
	bool keep;                // keep-capabilities bit
	uid_call call;
	int a, b, c;
	long result;
	ids after;
	u32 effective_after, permitted_after;
};

const uid_case uid_cases[] = {
	// Unprivileged: setuid to the saved uid moves effective and filesystem only.
	{"setuid to saved", {500, 600, 700, 600}, 0, 0, false, SETUID, 700, 0, 0, 0,
	 {500, 700, 700, 700}, 0, 0},
	{"setuid to the real uid", {500, 600, 700, 600}, 0, 0, false, SETUID, 500, 0, 0, 0,
	 {500, 500, 700, 500}, 0, 0},
	{"setuid to another uid", {500, 600, 700, 600}, 0, 0, false, SETUID, 800, 0, 0, -EPERM,
	 {500, 600, 700, 600}, 0, 0},
	// A set-user-id-root program: setuid(500) drops everything.
	{"setuid by effective root", {500, 0, 0, 0}, ALL, ALL, false, SETUID, 500, 0, 0, 0,
	 {500, 500, 500, 500}, 0, 0},
	// With keep-capabilities the permitted set stays, the effective set empties.
	{"setuid with keep-capabilities", {500, 0, 0, 0}, ALL, ALL, true, SETUID, 500, 0, 0, 0,
	 {500, 500, 500, 500}, 0, ALL},
	// Root setting all four to another user loses every capability.
	{"root setuid", {0, 0, 0, 0}, ALL, ALL, false, SETUID, 42, 0, 0, 0, {42, 42, 42, 42}, 0, 0},
	// setreuid: the saved uid follows the new effective uid when a real uid is given.
	{"setreuid swap", {500, 600, 600, 600}, 0, 0, false, SETREUID, 600, 500, 0, 0,
	 {600, 500, 500, 500}, 0, 0},
	{"setreuid effective to the real uid keeps saved", {500, 600, 700, 600}, 0, 0, false,
	 SETREUID, -1, 500, 0, 0, {500, 500, 700, 500}, 0, 0},
	{"setreuid effective to the saved uid", {500, 600, 700, 600}, 0, 0, false, SETREUID, -1,
	 700, 0, 0, {500, 700, 700, 700}, 0, 0},
	{"setreuid real to the saved uid", {500, 600, 700, 600}, 0, 0, false, SETREUID, 700, -1, 0,
	 -EPERM, {500, 600, 700, 600}, 0, 0},
	{"setreuid both kept", {500, 600, 700, 600}, 0, 0, false, SETREUID, -1, -1, 0, 0,
	 {500, 600, 700, 600}, 0, 0},
	// Root becoming effective non-root keeps the permitted set while a real or saved uid is 0.
	{"setreuid root to effective user", {0, 0, 0, 0}, ALL, ALL, false, SETREUID, -1, 100, 0, 0,
	 {0, 100, 100, 100}, 0, ALL},
	{"setreuid back to effective root", {0, 100, 0, 100}, 0, ALL, false, SETREUID, -1, 0, 0, 0,
	 {0, 0, 0, 0}, ALL, ALL},
	// setresuid: each to one of the three current ids, unless privileged.
	{"setresuid rotate", {1, 2, 3, 2}, 0, 0, false, SETRESUID, 3, 1, 2, 0, {3, 1, 2, 1}, 0, 0},
	{"setresuid to a stranger", {1, 2, 3, 2}, 0, 0, false, SETRESUID, -1, 9, -1, -EPERM,
	 {1, 2, 3, 2}, 0, 0},
	{"setresuid privileged", {1, 2, 3, 2}, SETUID_CAP, SETUID_CAP, false, SETRESUID, 7, 8, 9, 0,
	 {7, 8, 9, 8}, SETUID_CAP, SETUID_CAP},
	// setfsuid returns the old filesystem uid, changed or not.
	{"setfsuid refused", {500, 500, 500, 500}, 0, 0, false, SETFSUID, 12345, 0, 0, 500,
	 {500, 500, 500, 500}, 0, 0},
	{"setfsuid to the saved uid", {500, 600, 700, 600}, 0, 0, false, SETFSUID, 700, 0, 0, 600,
	 {500, 600, 700, 700}, 0, 0},
	// Filesystem uid 0 -> non-0 clears the five filesystem capabilities; back restores them.
	{"setfsuid away from root", {0, 0, 0, 0}, ALL, ALL, false, SETFSUID, 5, 0, 0, 0, {0, 0, 0, 5},
	 ~0x1fu, ALL},
	{"setfsuid back to root", {0, 0, 0, 5}, ~0x1fu, ALL, false, SETFSUID, 0, 0, 0, 5,
	 {0, 0, 0, 0}, ALL, ALL},
};

int run_uid_case(void *arg)
{
	const uid_case &c = *static_cast<const uid_case *>(arg);
	task *t = current;
	// The child's account moves with its real uid: start it in the record of `before.r`.
	if (t->uid != c.before.r) {
		user_account *u = alloc_uid(c.before.r);
		KT_EXPECT(u != nullptr);
		if (!u)
			return 1;
		t->user->processes--;
		u->processes++;
		free_uid(t->user);
		t->user = u;
	}
	t->uid = c.before.r;
	t->euid = c.before.e;
	t->suid = c.before.s;
	t->fsuid = c.before.fs;
	t->cap_effective = c.effective;
	t->cap_permitted = c.permitted;
	t->keep_capabilities = c.keep;
	long r = 0;
	switch (c.call) {
	case SETUID:
		r = sys_setuid(c.a);
		break;
	case SETREUID:
		r = sys_setreuid(c.a, c.b);
		break;
	case SETRESUID:
		r = sys_setresuid(c.a, c.b, c.c);
		break;
	case SETFSUID:
		r = sys_setfsuid(c.a);
		break;
	}
	if (r != c.result || t->uid != c.after.r || t->euid != c.after.e || t->suid != c.after.s ||
	    t->fsuid != c.after.fs || t->cap_effective != c.effective_after ||
	    t->cap_permitted != c.permitted_after)
		ktest_fail(__FILE__, __LINE__,
			   "%s: %ld ids %d %d %d %d caps %08x %08x; expected %ld ids %d %d %d %d caps "
			   "%08x %08x",
			   c.name, r, t->uid, t->euid, t->suid, t->fsuid, t->cap_effective,
			   t->cap_permitted, c.result, c.after.r, c.after.e, c.after.s, c.after.fs,
			   c.effective_after, c.permitted_after);
	// The task's record is its real uid's.
	KT_EXPECT_EQ(t->user->uid, t->uid);
	return 0;
}

} // namespace

KTEST(user_id_calls_follow_the_transition_rules)
{
	for (const uid_case &c : uid_cases)
		in_child(run_uid_case, const_cast<uid_case *>(&c));
}

namespace {
int group_calls(void *)
{
	task *t = current;
	t->gid = 10;
	t->egid = 20;
	t->sgid = 30;
	t->fsgid = 20;
	t->cap_effective = 0;
	KT_EXPECT_EQ(sys_setgid(30), 0); // to the saved gid
	KT_EXPECT_EQ(t->egid, 30);
	KT_EXPECT_EQ(t->fsgid, 30);
	KT_EXPECT_EQ(t->gid, 10);
	KT_EXPECT_EQ(sys_setgid(99), -EPERM);
	KT_EXPECT_EQ(sys_setregid(30, 10), 0);
	KT_EXPECT_EQ(t->gid, 30);
	KT_EXPECT_EQ(t->egid, 10);
	KT_EXPECT_EQ(t->sgid, 10);
	KT_EXPECT_EQ(sys_setresgid(-1, 99, -1), -EPERM);
	KT_EXPECT_EQ(sys_setfsgid(77), 10);
	KT_EXPECT_EQ(t->fsgid, 10);
	int r = 0, e = 0, s = 0;
	KT_EXPECT_EQ(sys_getresgid((unsigned long)&r, (unsigned long)&e, (unsigned long)&s), 0);
	KT_EXPECT(r == 30 && e == 10 && s == 10);
	KT_EXPECT_EQ(sys_getresgid(0, (unsigned long)&e, (unsigned long)&s), -EFAULT);

	// Supplementary groups need capability 6 to set.
	int list[4] = {4, 5, 6, 7};
	KT_EXPECT_EQ(sys_setgroups(3, (unsigned long)list), -EPERM);
	t->cap_effective = 1u << CAP_SETGID;
	KT_EXPECT_EQ(sys_setgroups(33, (unsigned long)list), -EINVAL);
	KT_EXPECT_EQ(sys_setgroups(3, (unsigned long)list), 0);
	KT_EXPECT_EQ(sys_getgroups(0, 0), 3);
	int out[4] = {};
	KT_EXPECT_EQ(sys_getgroups(2, (unsigned long)out), -EINVAL);
	KT_EXPECT_EQ(sys_getgroups(4, (unsigned long)out), 3);
	KT_EXPECT(out[0] == 4 && out[1] == 5 && out[2] == 6 && out[3] == 0);
	KT_EXPECT_EQ(sys_getgroups(-1, (unsigned long)out), -EINVAL);
	KT_EXPECT_EQ(in_group_p(5), 1);
	KT_EXPECT_EQ(in_group_p(t->fsgid), 1);
	KT_EXPECT_EQ(in_group_p(t->egid + 1000), 0);
	KT_EXPECT_EQ(in_egroup_p(t->egid), 1);
	return 0;
}
} // namespace

KTEST(group_id_and_supplementary_group_calls)
{
	in_child(group_calls, nullptr);
}

namespace {
volatile bool sleeper_may_end;

int sleeper(void *)
{
	// Stays until the priority tests that act on it are done.
	while (!sleeper_may_end) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	return 0;
}

int priority_calls(void *arg)
{
	int other = *static_cast<int *>(arg);
	task *t = current;
	t->cap_effective = 0;
	t->uid = t->euid = 1000;
	KT_EXPECT_EQ(sys_setpriority(3, 0, 0), -EINVAL);
	// Another user's process without capability 23.
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, other, 5), -EPERM);
	// Lowering one's own nice value needs the capability too.
	t->nice = 5;
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 2), -EACCES);
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 40), 0); // clamped to 19
	KT_EXPECT_EQ(t->nice, 19);
	KT_EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 1);
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 32000, 0), -ESRCH);
	KT_EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 32000), -ESRCH);
	t->cap_effective = 1u << CAP_SYS_NICE;
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, -25), 0);
	KT_EXPECT_EQ(t->nice, -20);
	KT_EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 40);
	return 0;
}
} // namespace

KTEST(priority_calls_check_owner_capability_and_match)
{
	sleeper_may_end = false;
	int other = kernel_thread(sleeper, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(other > 0);
	in_child(priority_calls, &other);
	sleeper_may_end = true;
	unsigned status;
	KT_EXPECT_EQ(sys_wait4(other, &status, 0, nullptr), other);
}

namespace {
int session_calls(void *)
{
	task *t = current;
	// A process-group leader cannot start a session.
	t->pgrp = t->pid;
	KT_EXPECT_EQ(sys_setsid(), -EPERM);
	t->pgrp = 1;
	long sid = sys_setsid();
	KT_EXPECT_EQ(sid, t->pid);
	KT_EXPECT_EQ(t->session, t->pid);
	KT_EXPECT_EQ(t->pgrp, t->pid);
	KT_EXPECT_EQ(t->leader, 1);
	KT_EXPECT_EQ(sys_getsid(0), t->pid);
	KT_EXPECT_EQ(sys_getpgid(0), t->pid);
	KT_EXPECT_EQ(sys_getpgrp(), t->pid);
	KT_EXPECT_EQ(sys_getsid(32000), -ESRCH);
	KT_EXPECT_EQ(sys_getpgid(32000), -ESRCH);
	// A session leader cannot change its group; a negative group is invalid.
	KT_EXPECT_EQ(sys_setpgid(0, 0), -EPERM);
	KT_EXPECT_EQ(sys_setpgid(0, -1), -EINVAL);
	KT_EXPECT_EQ(sys_setpgid(32000, 0), -ESRCH);
	// Process 1 is neither this task nor its child.
	KT_EXPECT_EQ(sys_setpgid(1, 0), -ESRCH);
	return 0;
}
} // namespace

KTEST(sessions_and_process_groups)
{
	in_child(session_calls, nullptr);
}

namespace {
int host_name_calls(void *)
{
	char name[80];
	memset(name, 'h', sizeof(name));
	current->cap_effective = 0;
	KT_EXPECT_EQ(sys_sethostname((unsigned long)name, 3), -EPERM);
	current->cap_effective = 1u << CAP_SYS_ADMIN;
	KT_EXPECT_EQ(sys_sethostname((unsigned long)name, 65), -EINVAL);
	KT_EXPECT_EQ(sys_sethostname((unsigned long)name, -1), -EINVAL);
	KT_EXPECT_EQ(sys_sethostname((unsigned long)name, 64), 0);
	KT_EXPECT_EQ(strlen(system_utsname.nodename), 64);
	KT_EXPECT_EQ(sys_setdomainname((unsigned long)"lan", 3), 0);
	new_utsname u;
	KT_EXPECT_EQ(sys_newuname((unsigned long)&u), 0);
	KT_EXPECT(strcmp(u.sysname, "Tavro") == 0);
	KT_EXPECT(strcmp(u.release, "2.4.18-mips") == 0);
	KT_EXPECT(strcmp(u.machine, "mips") == 0);
	KT_EXPECT(strcmp(u.domainname, "lan") == 0);
	KT_EXPECT_EQ(sys_newuname(0), -EFAULT);
	return 0;
}
} // namespace

KTEST(host_identity_calls)
{
	new_utsname saved = system_utsname;
	in_child(host_name_calls, nullptr);
	system_utsname = saved;
	KT_EXPECT(strcmp(system_utsname.nodename, "(none)") == 0);
	KT_EXPECT(strcmp(system_utsname.version, "#190 Mon Dec 9 04:00:44 EST 2002") == 0);
}

namespace {
int limit_calls(void *)
{
	task *t = current;
	rlimit r;
	KT_EXPECT_EQ(sys_getrlimit(11, (unsigned long)&r), -EINVAL);
	KT_EXPECT_EQ(sys_getrlimit(RLIMIT_STACK, (unsigned long)&r), 0);
	KT_EXPECT_EQ(r.rlim_cur, 8388608u);
	// Open files above 1048576 are refused even with the resource capability.
	t->cap_effective = 1u << CAP_SYS_RESOURCE;
	rlimit files = {2000000, 2000000};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, (unsigned long)&files), -EPERM);
	// A current value above the maximum is refused.
	rlimit upside = {100, 50};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, (unsigned long)&upside), -EINVAL);
	// Lowering is free; raising past the old maximum needs the capability.
	rlimit low = {10, 20};
	t->cap_effective = 0;
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, (unsigned long)&low), 0);
	KT_EXPECT(t->rlim[RLIMIT_CORE].rlim_cur == 10 && t->rlim[RLIMIT_CORE].rlim_max == 20);
	rlimit high = {10, 30};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, (unsigned long)&high), -EPERM);
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, 0), -EFAULT);

	// Usage: ticks as seconds and microseconds, the three fault counters. Masked, so that no
	// tick changes the times between the stores and the reads.
	{
		irq_guard g;
		t->utime = 250;
		t->stime = 7;
		t->min_flt = 11;
		t->maj_flt = 12;
		t->nswap = 13;
		rusage ru;
		memset(&ru, 0xff, sizeof(ru));
		KT_EXPECT_EQ(sys_getrusage(1, (unsigned long)&ru), -EINVAL);
		KT_EXPECT_EQ(sys_getrusage(RUSAGE_SELF, (unsigned long)&ru), 0);
		KT_EXPECT(ru.ru_utime.tv_sec == 2 && ru.ru_utime.tv_usec == 500000);
		KT_EXPECT(ru.ru_stime.tv_sec == 0 && ru.ru_stime.tv_usec == 70000);
		KT_EXPECT(ru.ru_minflt == 11 && ru.ru_majflt == 12 && ru.ru_nswap == 13);
		KT_EXPECT(ru.ru_maxrss == 0 && ru.ru_nivcsw == 0);
		tms tm;
		KT_EXPECT_EQ(sys_times((unsigned long)&tm), (long)jiffies);
		KT_EXPECT(tm.tms_utime == 250 && tm.tms_stime == 7);
		KT_EXPECT_EQ(sys_times(0), (long)jiffies);
	}

	// prctl
	KT_EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 129, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 9, 0, 0, 0), 0);
	int sig = 0;
	KT_EXPECT_EQ(sys_prctl(PR_GET_PDEATHSIG, (unsigned long)&sig, 0, 0, 0), 0);
	KT_EXPECT_EQ(sig, 9);
	KT_EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	KT_EXPECT_EQ(sys_prctl(99, 0, 0, 0, 0), -EINVAL);

	// umask keeps the permission bits only and returns the old mask; the child's filesystem
	// context is its own (no CLONE_FS), so the parent's stays.
	int old = sys_umask(0);
	KT_EXPECT_EQ(sys_umask(077777), 0);
	KT_EXPECT_EQ(sys_umask(022), 0777);
	KT_EXPECT_EQ(current->fs->umask, 022);
	(void)old;
	return 0;
}
} // namespace

KTEST(limits_usage_times_and_prctl)
{
	int umask = current->fs->umask;
	in_child_own_fs(limit_calls, nullptr);
	KT_EXPECT_EQ(current->fs->umask, umask);
}

namespace {
int calls_seen[4];
int note(notifier_block *self, unsigned long, void *)
{
	calls_seen[self->priority & 3]++;
	return self->priority == 2 ? NOTIFY_STOP_MASK : NOTIFY_DONE;
}
} // namespace

KTEST(notifier_chains_keep_priority_order_and_stop)
{
	notifier_block a = {note, nullptr, 1}, b = {note, nullptr, 2}, c = {note, nullptr, 3},
		       d = {note, nullptr, 1};
	notifier_block *chain = nullptr;
	KT_EXPECT_EQ(notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
	notifier_chain_register(&chain, &a);
	notifier_chain_register(&chain, &b);
	notifier_chain_register(&chain, &c);
	notifier_chain_register(&chain, &d);
	// Descending priority, equal ones in registration order.
	KT_EXPECT(chain == &c && c.next == &b && b.next == &a && a.next == &d && !d.next);
	memset(calls_seen, 0, sizeof(calls_seen));
	// b stops the walk.
	KT_EXPECT_EQ(notifier_call_chain(&chain, 0, nullptr), NOTIFY_STOP_MASK);
	KT_EXPECT(calls_seen[3] == 1 && calls_seen[2] == 1 && calls_seen[1] == 0);
	KT_EXPECT_EQ(notifier_chain_unregister(&chain, &b), 0);
	KT_EXPECT_EQ(notifier_chain_unregister(&chain, &b), -ENOENT);
	KT_EXPECT_EQ(notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
	KT_EXPECT_EQ(calls_seen[1], 2);
}

namespace {
int reboot_calls(void *)
{
	current->cap_effective = 0;
	KT_EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, 0), -EPERM);
	current->cap_effective = 1u << CAP_SYS_BOOT;
	KT_EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, 12345, REBOOT_CMD_CAD_ON, 0), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(0, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, 0), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2B, 0x12345678, 0), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2A, REBOOT_CMD_CAD_OFF, 0), 0);
	KT_EXPECT_EQ(C_A_D, 0);
	KT_EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_ON, 0), 0);
	KT_EXPECT_EQ(C_A_D, 1);
	// The command text must be readable before anything happens.
	KT_EXPECT_EQ(sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART2, 0xfffff000),
		     -EFAULT);
	return 0;
}
} // namespace

KTEST(reboot_checks_capability_guard_words_and_commands)
{
	in_child(reboot_calls, nullptr);
}
