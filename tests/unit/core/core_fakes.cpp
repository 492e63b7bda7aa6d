// Stand-ins for the subsystems that the identity calls, the limits and the sysctl tree name:
// their tunable variables (at their boot values), the per-user record cache, the /proc/sys
// nodes, keventd, signals and the board's restart.
#include "core_fakes.h"

#include <tavro/board.h>
#include <tavro/buffer.h>
#include <tavro/cred.h>
#include <tavro/init.h>
#include <tavro/mm.h>
#include <tavro/pgtable.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>
#include <tavro/user.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

// --- the variables of the kernel's tables ---------------------------------------------------

volatile unsigned long jiffies;
int panic_timeout, core_uses_pid, tainted, real_root_dev;
int cap_bset;
int console_printk[4];
int nr_queued_signals, max_queued_signals;
unsigned long shm_ctlmax, shm_ctlall;
int shm_ctlmni, msg_ctlmax, msg_ctlmni, msg_ctlmnb;
int sem_ctls[4];
int max_threads;
int bdf_prm[9];
int sysctl_overcommit_memory;
int pager_daemon[3];
int pgt_cache_water[2];
int page_cluster;
int vm_min_readahead, vm_max_readahead;
int inodes_stat[7];
int files_stat[3];
int dentry_stat[6];
int fs_overflowuid, fs_overflowgid;
int leases_enable, dir_notify_enable, lease_break_time;
// One zeroed entry each, so a walk that stops at ctl_name 0 finds no names here.
sysctl_table random_table[] = {{}};
sysctl_table net_table[] = {{}};

// --- the /proc/sys nodes: none on the host ----------------------------------------------------

proc_entry *proc_sys_root;
void register_proc_table(sysctl_table *, proc_entry *) {}
void unregister_proc_table(sysctl_table *, proc_entry *) {}
void init_irq_proc() {}

// --- the per-user record cache ----------------------------------------------------------------

namespace core_fakes {
bool uid_cache_fails;
}

namespace {
// Set by kmem_cache_create and read by kmem_cache_alloc, so the cache must be created before the
// first record. A second cache would change the size for both.
u32 uid_object_size;
char uid_cache_token;
} // namespace

// The constructors are ignored: a new record is just zero bytes from calloc. The returned handle
// is a non-null address that allocation and release here never look at.
kmem_cache *kmem_cache_create(const char *, u32 size, u32, u32, kmem_ctor, kmem_ctor)
{
	uid_object_size = size;
	return reinterpret_cast<kmem_cache *>(&uid_cache_token);
}
void *kmem_cache_alloc(kmem_cache *, u32)
{
	return core_fakes::uid_cache_fails ? nullptr : std::calloc(1, uid_object_size);
}
void kmem_cache_free(kmem_cache *, void *p)
{
	std::free(p);
}

// --- tasks, signals, keventd and the board ------------------------------------------------------

task *task_by_pid(int pid)
{
	if (init_task.pid == pid)
		return &init_task;
	task *p;
	for_each_task(p)
		if (p->pid == pid)
			return p;
	return nullptr;
}
int kill_proc(int pid, int sig, int)
{
	// The signal is recorded, not delivered. A pid that matches no task is recorded with a null
	// task, and the call still reports 0.
	host::signals.push_back({sig, task_by_pid(pid)});
	return 0;
}
int schedule_task(tq_entry *)
{
	return 1;
}
void machine_restart(char *)
{
	// An exception keeps control from returning to the caller; its text tells restart, halt and
	// power off apart.
	throw std::runtime_error("restart");
}
void machine_halt()
{
	throw std::runtime_error("halt");
}
void machine_power_off()
{
	throw std::runtime_error("power off");
}

// --- the fixture's helpers --------------------------------------------------------------------

namespace core_fakes {
void reset()
{
	host::reset();
	uid_cache_fails = false;
	// The cache is set up on the first reset only, and a reset releases no user records, so each
	// test has to release its own.
	static bool uid_cache_ready;
	if (!uid_cache_ready) {
		uid_cache_init();
		uid_cache_ready = true;
	}
	panic_timeout = core_uses_pid = tainted = real_root_dev = 0;
	cap_bset = (int)0xFFFFFEFF;
	const int printk_levels[4] = {7, 4, 1, 7};
	std::memcpy(console_printk, printk_levels, sizeof(console_printk));
	const int bdflush[9] = {40, 0, 0, 0, 500, 3000, 60, 0, 0};
	std::memcpy(bdf_prm, bdflush, sizeof(bdf_prm));
	shm_ctlmax = 33554432;
	shm_ctlall = 2097152;
	overflowuid = overflowgid = fs_overflowuid = fs_overflowgid = 65534;
	std::strcpy(system_utsname.sysname, "Tavro");
	std::strcpy(system_utsname.nodename, "(none)");
}

void make_current(task *t, int r, int e, int s, int fs, unsigned caps)
{
	// One address space serves every task made current: each call clears it and sets dumpable
	// again, also for a task that got it earlier.
	static mm_struct mm;
	if (t != &host_task)
		host::task_init(t, 100);
	t->uid = t->gid = r;
	t->euid = t->egid = e;
	t->suid = t->sgid = s;
	t->fsuid = t->fsgid = fs;
	t->cap_effective = t->cap_permitted = caps;
	t->keep_capabilities = 0;
	// A new uid needs uid_cache_fails off here. A record the task already holds is overwritten,
	// not released, so release_current comes first.
	t->user = alloc_uid(r);
	t->user->processes++;
	std::memset(static_cast<void *>(&mm), 0, sizeof(mm));
	mm.dumpable = 1;
	t->mm = &mm;
	current = t;
}

void release_current()
{
	// The count goes down before free_uid, which may free the record. The null pointer set last
	// tells a fixture's teardown that nothing is left to release.
	current->user->processes--;
	free_uid(current->user);
	current->user = nullptr;
}
} // namespace core_fakes
