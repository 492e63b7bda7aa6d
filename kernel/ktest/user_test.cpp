// In-kernel tests of the per-user records, the process limit of fork, capabilities and the
// execution domains.
#include "ktest.h"

#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>
#include <tavro/user.h>

namespace {
int quick_exit(void *)
{
	return 0;
}

int start_child()
{
	return kernel_thread(quick_exit, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
}

void reap(int pid)
{
	unsigned status;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
}
} // namespace

KTEST(alloc_uid_shares_one_record_per_uid)
{
	user_account *a = alloc_uid(4321);
	user_account *b = alloc_uid(4321);
	KT_EXPECT(a != nullptr);
	KT_EXPECT(a == b);
	if (!a)
		return;
	KT_EXPECT_EQ(a->count, 2);
	KT_EXPECT_EQ(a->uid, 4321);
	KT_EXPECT_EQ(a->processes, 0);
	// Another uid in the same bucket ((u ^ u >> 8) & 255) is another record.
	int twin = 4321 ^ (1 << 8) ^ 1; // (u ^ u>>8) unchanged: bits 8 and 0 flip together
	user_account *c = alloc_uid(twin);
	KT_EXPECT(c != nullptr && c != a);
	free_uid(c);
	free_uid(b);
	KT_EXPECT_EQ(a->count, 1);
	free_uid(a);
	// The last reference freed the record: the next one starts afresh.
	user_account *d = alloc_uid(4321);
	KT_EXPECT(d != nullptr);
	if (d) {
		KT_EXPECT_EQ(d->count, 1);
		free_uid(d);
	}
	free_uid(nullptr);
	// The super-user's record is found, not made.
	user_account *r = alloc_uid(0);
	KT_EXPECT(r == &root_user);
	free_uid(r);
}

KTEST(fork_counts_the_users_processes_and_refuses_past_the_limit)
{
	user_account *u = current->user;
	KT_EXPECT(u == &root_user);
	int before = u->processes, refs = u->count;
	int pid = start_child();
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(u->processes, before + 1);
	KT_EXPECT_EQ(u->count, refs + 1);
	reap(pid);
	KT_EXPECT_EQ(u->processes, before);
	KT_EXPECT_EQ(u->count, refs);

	// At the limit: only the administrator or the resource capability may go past it.
	rlimit saved = current->rlim[RLIMIT_NPROC];
	u32 caps = current->cap_effective;
	current->rlim[RLIMIT_NPROC].rlim_cur = (u32)u->processes;
	current->cap_effective = caps & ~((1u << CAP_SYS_ADMIN) | (1u << CAP_SYS_RESOURCE));
	KT_EXPECT_EQ(start_child(), -EAGAIN);
	KT_EXPECT_EQ(u->processes, before);
	KT_EXPECT_EQ(u->count, refs);
	current->cap_effective = caps & ~(1u << CAP_SYS_ADMIN);
	current->flags &= ~PF_SUPERPRIV;
	pid = start_child();
	KT_EXPECT(pid > 0);
	KT_EXPECT(current->flags & PF_SUPERPRIV);
	if (pid > 0)
		reap(pid);
	current->cap_effective = caps;
	current->rlim[RLIMIT_NPROC] = saved;
}

KTEST(capable_tests_the_effective_set_and_marks_its_use)
{
	u32 caps = current->cap_effective;
	current->flags &= ~PF_SUPERPRIV;
	current->cap_effective = 1u << CAP_SYS_NICE;
	KT_EXPECT(!capable(CAP_SYS_BOOT));
	KT_EXPECT(!(current->flags & PF_SUPERPRIV));
	KT_EXPECT(capable(CAP_SYS_NICE));
	KT_EXPECT(current->flags & PF_SUPERPRIV);
	current->cap_effective = caps;
}

KTEST(capget_and_capset_check_version_pid_and_sets)
{
	u32 header[2] = {0, 0};
	u32 data[3] = {};
	KT_EXPECT_EQ(sys_capget((unsigned long)header, (unsigned long)data), -EINVAL);
	KT_EXPECT_EQ(header[0], CAPABILITY_VERSION);
	KT_EXPECT_EQ(sys_capget((unsigned long)header, (unsigned long)data), 0);
	KT_EXPECT_EQ(data[0], current->cap_effective);
	KT_EXPECT_EQ(data[1], current->cap_permitted);
	KT_EXPECT_EQ(data[2], current->cap_inheritable);
	header[1] = (u32)-5;
	KT_EXPECT_EQ(sys_capget((unsigned long)header, (unsigned long)data), -EINVAL);
	header[1] = 32000;
	KT_EXPECT_EQ(sys_capget((unsigned long)header, (unsigned long)data), -ESRCH);

	u32 eff = current->cap_effective, perm = current->cap_permitted,
	    inh = current->cap_inheritable;
	header[1] = 0;
	// A permitted capability neither the target nor the caller has.
	current->cap_permitted = perm & ~(1u << CAP_SYS_TIME);
	u32 grant[3] = {0, perm, 0};
	KT_EXPECT_EQ(sys_capset((unsigned long)header, (unsigned long)grant), -EPERM);
	// Effective beyond the new permitted set.
	u32 beyond[3] = {1u << CAP_SYS_TIME, 0, 0};
	KT_EXPECT_EQ(sys_capset((unsigned long)header, (unsigned long)beyond), -EPERM);
	// Dropping is allowed.
	u32 drop[3] = {1u << CAP_KILL, 1u << CAP_KILL, 0};
	KT_EXPECT_EQ(sys_capset((unsigned long)header, (unsigned long)drop), 0);
	KT_EXPECT_EQ(current->cap_effective, 1u << CAP_KILL);
	KT_EXPECT_EQ(current->cap_permitted, 1u << CAP_KILL);
	// Another task's sets need capability 8, which this task lacks now.
	header[1] = 1;
	KT_EXPECT_EQ(sys_capset((unsigned long)header, (unsigned long)drop), -EPERM);
	current->cap_effective = eff;
	current->cap_permitted = perm;
	current->cap_inheritable = inh;
}

KTEST(personality_calls_and_the_domain_list)
{
	u32 old = current->personality;
	KT_EXPECT(current->exec_domain == &default_exec_domain);
	KT_EXPECT_EQ(sys_personality(0xffffffff), (long)old);
	KT_EXPECT_EQ(current->personality, old);
	// No domain serves personality 1: the default one is kept, only the word changes.
	u32 start = log_end;
	KT_EXPECT_EQ(sys_personality(0x04100001), (long)old);
	KT_EXPECT_EQ(current->personality, 0x04100001u);
	KT_EXPECT(current->exec_domain == &default_exec_domain);
	KT_EXPECT_EQ(log_end, start); // nothing printed
	KT_EXPECT_EQ(sys_personality(old), 0x04100001);
	KT_EXPECT_EQ(current->personality, old);

	char page[128];
	int len = get_exec_domain_list(page);
	KT_EXPECT_EQ(len, (int)strlen("0-0\tTavro           \t[kernel]\n"));
	KT_EXPECT(memcmp(page, "0-0\tTavro           \t[kernel]\n", len) == 0);

	// Registering twice, or nothing.
	static exec_domain other = {"other", nullptr, 5, 6, nullptr, nullptr, nullptr, nullptr,
				    nullptr, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
	KT_EXPECT_EQ(register_exec_domain(&other), 0);
	KT_EXPECT_EQ(register_exec_domain(&other), -EBUSY);
	KT_EXPECT(lookup_exec_domain(0x106) == &other);
	KT_EXPECT(lookup_exec_domain(0x107) == &default_exec_domain);
	KT_EXPECT_EQ(unregister_exec_domain(&other), 0);
	KT_EXPECT_EQ(unregister_exec_domain(&other), -EINVAL);
	KT_EXPECT(lookup_exec_domain(0x106) == &default_exec_domain);
}

KTEST(abi_sysctl_directory_holds_its_defaults)
{
	const int coff[] = {9, 1};
	unsigned long v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(do_sysctl(user_ptr<const int>(coff), 2, user_ptr<void>(&v), user_ptr<size_t>(&len),
			       user_ptr<const void>(), 0),
		     0);
	KT_EXPECT_EQ(v, 0x07000003ul);
	KT_EXPECT_EQ(len, 4);
}
