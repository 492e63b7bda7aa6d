// Process identities and system administration: notifier chains, reboot and ctrl-alt-del,
// scheduling priorities, user and group ids with their capability rules, process groups and
// sessions, supplementary groups, the host identity, resource limits and usage, and prctl.
#include <tavro/cred.h>

#include <abi/reboot.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/board.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>
#include <tavro/tqueue.h>
#include <tavro/user.h>
#include <tavro/version.h>

// Keeps the identity, limits and reboot state behind a group of system calls, most of which read
// or write fields of `current` directly. The uid calls save the old ids first, move the task to
// the new user's record through set_user when the real uid changes, and finish with
// cap_emulate_setxuid, which compares old and new ids to adjust the capability sets. Searches of
// the task list run with interrupts masked from the search to the last use of the task found. The
// restart, halt and power-off commands run the reboot notifier chain before they call the machine
// routine. The host names sit in one structure guarded by uts_sem.
new_utsname system_utsname = {TAVRO_SYSNAME, "(none)", TAVRO_RELEASE, TAVRO_VERSION, "mips",
			      "(none)"};
// Taken shared by sys_newuname while it copies the structure and exclusive by set_uts_field while
// it changes a name, so uname cannot return a half-written one. Both may sleep, so neither belongs
// in interrupt context.
rwsem uts_sem = RWSEM_INITIALIZER(uts_sem);

// Nonzero makes ctrl_alt_del restart the machine, zero makes it signal cad_pid instead. Written by
// sys_reboot and through the ctrl-alt-del sysctl entry.
int C_A_D = 1;
int cad_pid = 1;
// Both overflow ids can be changed through sysctl, within 0 to 65535.
int overflowuid = 65534;
int overflowgid = 65534;

// The chain runs through the blocks themselves, highest priority first, so a block must stay valid
// for as long as it is registered.
notifier_block *reboot_notifier_list;
notifier_block *panic_notifier_list;

// --- notifier chains --------------------------------------------------------------------------

int notifier_chain_register(notifier_block **list, notifier_block *n)
{
	irq_guard g;
	// After every block of the same or a higher priority: equal ones keep their order.
	while (*list && (*list)->priority >= n->priority)
		list = &(*list)->next;
	// The new block gets its successor before anything points to it. With priorities 10, 5, 5, 0
	// on the chain, a new 5 passes the first three and lands before the 0.
	n->next = *list;
	*list = n;
	return 0;
}

int notifier_chain_unregister(notifier_block **list, notifier_block *n)
{
	irq_guard g;
	// `list` moves from one link to the next, not from block to block, so removing the first block
	// needs no case of its own: the link that is rewritten is then the head.
	for (; *list; list = &(*list)->next)
		if (*list == n) {
			*list = n->next;
			return 0;
		}
	return -ENOENT;
}

// Returns what the last routine called returned, or NOTIFY_DONE for an empty chain. A result with
// a bit of NOTIFY_STOP_MASK keeps the blocks of lower priority from being called.
int notifier_call_chain(notifier_block **list, unsigned long event, void *data)
{
	int ret = NOTIFY_DONE;
	for (notifier_block *nb = *list; nb;) {
		notifier_block *next = nb->next; // the routine may unregister itself
		ret = nb->notifier_call(nb, event, data);
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
	}
	return ret;
}

int register_reboot_notifier(notifier_block *n)
{
	return notifier_chain_register(&reboot_notifier_list, n);
}

int unregister_reboot_notifier(notifier_block *n)
{
	return notifier_chain_unregister(&reboot_notifier_list, n);
}

// --- reboot and ctrl-alt-del --------------------------------------------------------------------

extern "C" long sys_reboot(int magic1, int magic2, unsigned cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	// The first magic number has one valid value and the second has three. They arrive as signed
	// ints and are compared as u32, so constants with the top bit set still match.
	if ((u32)magic1 != REBOOT_MAGIC1 ||
	    ((u32)magic2 != REBOOT_MAGIC2 && (u32)magic2 != REBOOT_MAGIC2A &&
	     (u32)magic2 != REBOOT_MAGIC2B))
		return -EINVAL;

	switch (cmd) {
	case REBOOT_CMD_RESTART:
		notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
		printk(KERN_EMERG "Restarting system.\n");
		machine_restart(nullptr);
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		return 0;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		return 0;
	case REBOOT_CMD_HALT:
		notifier_call_chain(&reboot_notifier_list, SYS_HALT, nullptr);
		printk(KERN_EMERG "System halted.\n");
		machine_halt();
	case REBOOT_CMD_POWER_OFF:
		notifier_call_chain(&reboot_notifier_list, SYS_POWER_OFF, nullptr);
		printk(KERN_EMERG "Power down.\n");
		machine_power_off();
	case REBOOT_CMD_RESTART2: {
		char buffer[256];
		if (strncpy_from_user(buffer, user_ptr<const char>(arg), sizeof(buffer) - 1) < 0)
			return -EFAULT;
		// A string of 255 characters or more fills the copy without a terminator, so the last byte
		// is set here before the buffer is printed and handed on.
		buffer[sizeof(buffer) - 1] = 0;
		notifier_call_chain(&reboot_notifier_list, SYS_RESTART, buffer);
		printk(KERN_EMERG "Restarting system with command '%s'.\n", buffer);
		machine_restart(buffer);
	}
	default:
		return -EINVAL;
	}
}

namespace {
// Runs from the queue entry below and not inside ctrl_alt_del, so the notifiers are not called in
// the context that reported the keys.
void deferred_cad(void *)
{
	notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
	machine_restart(nullptr);
}

// Starts with sync 0, which queue_task takes as not queued.
tq_entry cad_tq = {{nullptr, nullptr}, 0, deferred_cad, nullptr};
} // namespace

void ctrl_alt_del()
{
	if (C_A_D)
		schedule_task(&cad_tq);
	else
		kill_proc(cad_pid, 2, 1);
}

// --- scheduling priorities ------------------------------------------------------------------------

namespace {
// A `who` of 0 stands for the caller's own process, group or user. User 0 can therefore be
// selected only by a caller whose real uid is 0.
bool proc_sel(const task *p, int which, int who)
{
	// Tasks with pid 0 are never selected, whatever the rule.
	if (!p->pid)
		return false;
	switch (which) {
	case PRIO_PROCESS:
		return p->pid == (who ? who : current->pid);
	case PRIO_PGRP:
		return p->pgrp == (who ? who : current->pgrp);
	case PRIO_USER:
		return p->uid == (who ? who : current->uid);
	}
	return false;
}
} // namespace

// Goes through all matching tasks even after a refusal, so allowed ones are changed although an
// error is returned. The result starts as -ESRCH, becomes 0 at the first task the caller may
// touch, and a refusal is not cleared by later successes.
extern "C" long sys_setpriority(int which, int who, int niceval)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	// Values out of range are clamped, not refused: -100 becomes -20 and 50 becomes 19.
	if (niceval < -20)
		niceval = -20;
	if (niceval > 19)
		niceval = 19;
	long error = -ESRCH;
	irq_guard g;
	task *p;
	for_each_task(p) {
		if (!proc_sel(p, which, who))
			continue;
		// The target's real uid must equal the caller's real or effective uid, unless the caller
		// has CAP_SYS_NICE.
		if (p->uid != current->euid && p->uid != current->uid && !capable(CAP_SYS_NICE)) {
			error = -EPERM;
			continue;
		}
		if (error == -ESRCH)
			error = 0;
		// Raising nice is open to the owner, lowering it is not: from 5 to 10 passes, from 5 to 0
		// needs the capability.
		if (niceval < p->nice && !capable(CAP_SYS_NICE)) {
			error = -EACCES;
			continue;
		}
		p->nice = niceval;
	}
	return error;
}

// 20 - nice of the best matching task (1 to 40), so that no result looks like an error.
extern "C" long sys_getpriority(int which, int who)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	// Negative, so the first match replaces it: nice -20 gives 40 and nice 19 gives 1.
	long retval = -ESRCH;
	irq_guard g;
	task *p;
	for_each_task(p) {
		if (!proc_sel(p, which, who))
			continue;
		long niceval = 20 - p->nice;
		if (niceval > retval)
			retval = niceval;
	}
	return retval;
}

// --- user and group ids -------------------------------------------------------------------------

namespace {
void clear_dumpable()
{
	// Kernel threads have no mm of their own.
	if (current->mm)
		current->mm->dumpable = 0;
}

// Moves the task to uid's record, one process count with it.
int set_user(int new_ruid, bool dumpclear)
{
	// The only step that can fail comes before any change, so on -EAGAIN the task still has its
	// old uid, record and count.
	user_account *u = alloc_uid(new_ruid);
	if (!u)
		return -EAGAIN;
	user_account *old = current->user;
	{
		irq_guard g;
		old->processes--;
		u->processes++;
	}
	// Done before the uid changes, so the task does not hold the new uid while its memory still
	// counts as dumpable.
	if (dumpclear)
		clear_dumpable();
	current->uid = new_ruid;
	current->user = u;
	// Released last, when current->user no longer points to it.
	free_uid(old);
	return 0;
}

// The capability sets after the real, effective or saved uid changed.
void cap_emulate_setxuid(int old_ruid, int old_euid, int old_suid)
{
	task *t = current;
	// Applies when one of the old ids was 0 and none of the new ones is: from 0/0/0 to
	// 1000/1000/1000 both sets are emptied. Setting keep_capabilities through prctl beforehand
	// skips this step.
	if ((old_ruid == 0 || old_euid == 0 || old_suid == 0) &&
	    (t->uid != 0 && t->euid != 0 && t->suid != 0) && !t->keep_capabilities) {
		t->cap_permitted = 0;
		t->cap_effective = 0;
	}
	// Also applies with keep_capabilities, which thus saves only the permitted set. From 0/0/0 to
	// real 0 and effective 1000, the permitted set stays and the effective one is emptied; going
	// back to effective 0 refills it below.
	if (old_euid == 0 && t->euid != 0)
		t->cap_effective = 0;
	if (old_euid != 0 && t->euid == 0)
		t->cap_effective = t->cap_permitted;
}

// The filesystem capabilities (chown, access overrides, owner, set-id) follow the filesystem uid.
constexpr u32 cap_fs_mask = 0x1f;

// Touches only the bits of cap_fs_mask and leaves the other effective capabilities alone.
// Regaining them is limited to what is still permitted, and an unchanged fsuid passes both tests
// without effect.
void cap_emulate_setfsuid(int old_fsuid)
{
	task *t = current;
	if (old_fsuid == 0 && t->fsuid != 0)
		t->cap_effective &= ~cap_fs_mask;
	if (old_fsuid != 0 && t->fsuid == 0)
		t->cap_effective |= t->cap_permitted & cap_fs_mask;
}
} // namespace

extern "C" long sys_setreuid(int ruid, int euid)
{
	task *t = current;
	// Saved before any id changes, as cap_emulate_setxuid needs the values from before the call.
	int old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
	int new_ruid = old_ruid, new_euid = old_euid;
	if (ruid != -1) {
		new_ruid = ruid;
		// Without CAP_SETUID the real uid can only become the current real or effective one; the
		// effective uid below may also return to the saved one.
		if (old_ruid != ruid && old_euid != ruid && !capable(CAP_SETUID))
			return -EPERM;
	}
	if (euid != -1) {
		new_euid = euid;
		if (old_euid != euid && old_ruid != euid && old_suid != euid && !capable(CAP_SETUID))
			return -EPERM;
	}
	// Comes before the other ids are written, so a failure leaves all of them as they were.
	if (new_ruid != old_ruid && set_user(new_ruid, new_euid != old_euid) < 0)
		return -EAGAIN;
	if (new_euid != old_euid)
		clear_dumpable();
	t->fsuid = t->euid = new_euid;
	// With real 1000 and saved 0, setreuid(-1, 1000) keeps saved 0, so the caller can go back.
	// setreuid(1000, 1000) names a real uid, so the saved one becomes 1000 too and that way is
	// closed.
	if (ruid != -1 || (euid != -1 && euid != old_ruid))
		t->suid = t->euid;
	cap_emulate_setxuid(old_ruid, old_euid, old_suid);
	return 0;
}

extern "C" long sys_setuid(int uid)
{
	task *t = current;
	int old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
	int new_suid = old_suid;
	// With the capability the real, effective, saved and filesystem uids all become `uid`. Without
	// it only the effective and filesystem ones do, and only to the real or saved uid, so the
	// switch can be undone.
	if (capable(CAP_SETUID)) {
		if (uid != old_ruid && set_user(uid, old_euid != uid) < 0)
			return -EAGAIN;
		new_suid = uid;
	} else if (uid != t->uid && uid != t->suid) {
		return -EPERM;
	}
	if (old_euid != uid)
		clear_dumpable();
	t->fsuid = t->euid = uid;
	t->suid = new_suid;
	cap_emulate_setxuid(old_ruid, old_euid, old_suid);
	return 0;
}

extern "C" long sys_setresuid(int ruid, int euid, int suid)
{
	task *t = current;
	int old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
	if (!capable(CAP_SETUID)) {
		// Each id may be -1 (leave it) or any of the three current ids, so an unprivileged caller
		// can permute them but bring in no new one.
		auto one_of = [&](int id) { return id == -1 || id == old_ruid || id == old_euid || id == old_suid; };
		if (!one_of(ruid) || !one_of(euid) || !one_of(suid))
			return -EPERM;
	}
	// Compares with t->euid before it is changed below; the order matters for the dumpable flag.
	if (ruid != -1 && ruid != t->uid && set_user(ruid, euid != -1 && euid != t->euid) < 0)
		return -EAGAIN;
	if (euid != -1) {
		if (euid != t->euid)
			clear_dumpable();
		t->euid = euid;
		// The filesystem uid follows only when an effective uid is given; changing the real or
		// saved uid alone leaves it.
		t->fsuid = euid;
	}
	if (suid != -1)
		t->suid = suid;
	cap_emulate_setxuid(old_ruid, old_euid, old_suid);
	return 0;
}

extern "C" long sys_getresuid(unsigned long ruid, unsigned long euid, unsigned long suid)
{
	task *t = current;
	if (put_user(t->uid, user_ptr<int>(ruid)) || put_user(t->euid, user_ptr<int>(euid)) ||
	    put_user(t->suid, user_ptr<int>(suid)))
		return -EFAULT;
	return 0;
}

// The old filesystem uid, changed or not.
extern "C" long sys_setfsuid(int uid)
{
	task *t = current;
	int old_fsuid = t->fsuid;
	// A refusal is not reported: the old uid comes back either way. A caller learns the outcome by
	// calling again and looking at the result.
	if (uid == t->uid || uid == t->euid || uid == t->suid || uid == t->fsuid ||
	    capable(CAP_SETUID)) {
		if (uid != old_fsuid)
			clear_dumpable();
		t->fsuid = uid;
	}
	cap_emulate_setfsuid(old_fsuid);
	return old_fsuid;
}

extern "C" long sys_setregid(int rgid, int egid)
{
	task *t = current;
	int old_rgid = t->gid, old_egid = t->egid;
	int new_rgid = old_rgid, new_egid = old_egid;
	if (rgid != -1) {
		if (old_rgid != rgid && old_egid != rgid && !capable(CAP_SETGID))
			return -EPERM;
		new_rgid = rgid;
	}
	if (egid != -1) {
		if (old_rgid != egid && old_egid != egid && t->sgid != egid && !capable(CAP_SETGID))
			return -EPERM;
		new_egid = egid;
	}
	if (new_egid != old_egid)
		clear_dumpable();
	// The same rule as for the saved uid in sys_setreuid. No capability step follows in the group
	// calls, as the sets depend on uids only.
	if (rgid != -1 || (egid != -1 && egid != old_rgid))
		t->sgid = new_egid;
	// All permission checks are over by now, so a refused call has changed nothing.
	t->fsgid = new_egid;
	t->egid = new_egid;
	t->gid = new_rgid;
	return 0;
}

extern "C" long sys_setgid(int gid)
{
	task *t = current;
	int old_egid = t->egid;
	if (capable(CAP_SETGID)) {
		if (old_egid != gid)
			clear_dumpable();
		t->gid = t->egid = t->sgid = t->fsgid = gid;
	} else if (gid == t->gid || gid == t->sgid) {
		if (old_egid != gid)
			clear_dumpable();
		t->egid = t->fsgid = gid;
	} else {
		return -EPERM;
	}
	return 0;
}

extern "C" long sys_setresgid(int rgid, int egid, int sgid)
{
	task *t = current;
	if (!capable(CAP_SETGID)) {
		// Called for all three arguments before any field is written, so it compares with the ids
		// from before the call.
		auto one_of = [&](int id) { return id == -1 || id == t->gid || id == t->egid || id == t->sgid; };
		if (!one_of(rgid) || !one_of(egid) || !one_of(sgid))
			return -EPERM;
	}
	if (egid != -1) {
		if (egid != t->egid)
			clear_dumpable();
		t->egid = egid;
		t->fsgid = egid;
	}
	if (rgid != -1)
		t->gid = rgid;
	if (sgid != -1)
		t->sgid = sgid;
	return 0;
}

extern "C" long sys_getresgid(unsigned long rgid, unsigned long egid, unsigned long sgid)
{
	task *t = current;
	if (put_user(t->gid, user_ptr<int>(rgid)) || put_user(t->egid, user_ptr<int>(egid)) ||
	    put_user(t->sgid, user_ptr<int>(sgid)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_setfsgid(int gid)
{
	task *t = current;
	int old_fsgid = t->fsgid;
	if (gid == t->gid || gid == t->egid || gid == t->sgid || gid == t->fsgid ||
	    capable(CAP_SETGID)) {
		if (gid != old_fsgid)
			clear_dumpable();
		t->fsgid = gid;
	}
	return old_fsgid;
}

// Membership by the filesystem gid or a supplementary group; in_egroup_p differs only in starting
// from the effective gid.
int in_group_p(int gid)
{
	if (gid == current->fsgid)
		return 1;
	for (int i = 0; i < current->ngroups; i++)
		if (current->groups[i] == gid)
			return 1;
	return 0;
}

int in_egroup_p(int gid)
{
	if (gid == current->egid)
		return 1;
	for (int i = 0; i < current->ngroups; i++)
		if (current->groups[i] == gid)
			return 1;
	return 0;
}

extern "C" long sys_getgroups(int size, unsigned long list)
{
	if (size < 0)
		return -EINVAL;
	int n = current->ngroups;
	// A size of 0 asks only for the count. A list that is too short is refused, not filled partly.
	if (size) {
		if (size < n)
			return -EINVAL;
		if (copy_to_user(user_ptr<void>(list), current->groups, n * sizeof(int)))
			return -EFAULT;
	}
	return n;
}

extern "C" long sys_setgroups(int size, unsigned long list)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	// As unsigned, a negative size is huge and fails the same test, which also keeps the copy
	// within the array below.
	if ((unsigned)size > NGROUPS)
		return -EINVAL;
	// Read into a local array first, so a fault on the caller's list leaves the old groups in
	// place.
	int groups[NGROUPS];
	if (copy_from_user(groups, user_ptr<const void>(list), size * sizeof(int)))
		return -EFAULT;
	memcpy(current->groups, groups, size * sizeof(int));
	current->ngroups = size;
	return 0;
}

// --- times, process groups and sessions -------------------------------------------------------------

extern "C" long sys_times(unsigned long tbuf)
{
	// A null buffer asks for the tick count only.
	if (tbuf) {
		tms t = {(s32)current->utime, (s32)current->stime, (s32)current->cutime,
			 (s32)current->cstime};
		if (copy_to_user(user_ptr<void>(tbuf), &t, sizeof(t)))
			return -EFAULT;
	}
	return (long)jiffies;
}

extern "C" long sys_setpgid(int pid, int pgid)
{
	// Zero means the caller for pid, and the target's own pid for pgid, so setpgid(0, 0) puts the
	// caller in a group of its own.
	if (!pid)
		pid = current->pid;
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	irq_guard g;
	task *p = task_by_pid(pid);
	if (!p)
		return -ESRCH;
	// The target must be the caller or its child by either parent link. A child must also share
	// the caller's session and not have called exec yet.
	if (p->p_pptr == current || p->p_opptr == current) {
		if (p->session != current->session)
			return -EPERM;
		if (p->did_exec)
			return -EACCES;
	} else if (p != current) {
		return -ESRCH;
	}
	if (p->leader)
		return -EPERM;
	// Joining a group needs a member of it in the caller's session; a group numbered by the
	// target's own pid may be new.
	if (pgid != pid) {
		task *tmp;
		bool found = false;
		for_each_task(tmp)
			if (tmp->pgrp == pgid && tmp->session == current->session) {
				found = true;
				break;
			}
		if (!found)
			return -EPERM;
	}
	p->pgrp = pgid;
	return 0;
}

extern "C" long sys_getpgid(int pid)
{
	if (!pid)
		return current->pgrp;
	irq_guard g;
	task *p = task_by_pid(pid);
	return p ? p->pgrp : -ESRCH;
}

extern "C" long sys_getpgrp()
{
	return current->pgrp;
}

extern "C" long sys_getsid(int pid)
{
	if (!pid)
		return current->session;
	irq_guard g;
	task *p = task_by_pid(pid);
	return p ? p->session : -ESRCH;
}

extern "C" long sys_setsid()
{
	irq_guard g;
	task *p;
	// The new session and group take the caller's pid as their number, so no task may still be in
	// a group with it. A group leader therefore has to fork and let the child call this.
	for_each_task(p)
		if (p->pgrp == current->pid)
			return -EPERM;
	current->leader = 1;
	current->session = current->pgrp = current->pid;
	// A new session starts without a controlling terminal.
	current->tty = nullptr;
	current->tty_old_pgrp = 0;
	return current->pgrp;
}

// --- the host identity --------------------------------------------------------------------------

extern "C" long sys_newuname(unsigned long name)
{
	down_read(&uts_sem);
	unsigned long left = copy_to_user(user_ptr<void>(name), &system_utsname, sizeof(system_utsname));
	up_read(&uts_sem);
	return left ? -EFAULT : 0;
}

namespace {
long set_uts_field(char *field, unsigned long name, int len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// As unsigned this refuses negative lengths too, and it leaves a byte for the terminator.
	if ((unsigned)len > UTSNAME_LENGTH - 1)
		return -EINVAL;
	char text[UTSNAME_LENGTH];
	// Copied before the semaphore is taken: the copy may sleep on a fault.
	if (copy_from_user(text, user_ptr<const void>(name), len))
		return -EFAULT;
	down_write(&uts_sem);
	memcpy(field, text, len);
	// The caller's text needs no terminator; length 0 sets an empty name.
	field[len] = 0;
	up_write(&uts_sem);
	return 0;
}
} // namespace

extern "C" long sys_sethostname(unsigned long name, int len)
{
	return set_uts_field(system_utsname.nodename, name, len);
}

extern "C" long sys_setdomainname(unsigned long name, int len)
{
	return set_uts_field(system_utsname.domainname, name, len);
}

// --- resource limits and usage ---------------------------------------------------------------------

extern "C" long sys_getrlimit(unsigned resource, unsigned long rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	return copy_to_user(user_ptr<void>(rlim), &current->rlim[resource], sizeof(rlimit)) ? -EFAULT
											      : 0;
}

// A current value above the maximum is refused: it would be a limit nobody can reach.
extern "C" long sys_setrlimit(unsigned resource, unsigned long rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	rlimit new_rlim;
	if (copy_from_user(&new_rlim, user_ptr<const void>(rlim), sizeof(new_rlim)))
		return -EFAULT;
	if (new_rlim.rlim_cur > new_rlim.rlim_max)
		return -EINVAL;
	rlimit *old = &current->rlim[resource];
	// With a maximum of 4096, setting 2048/4096 is open to everyone, while 4096/8192 needs
	// CAP_SYS_RESOURCE. Lowering the maximum needs no capability, but raising it again does.
	if ((new_rlim.rlim_cur > old->rlim_max || new_rlim.rlim_max > old->rlim_max) &&
	    !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// Holds for privileged callers too.
	if (resource == RLIMIT_NOFILE && (new_rlim.rlim_cur > 1048576 || new_rlim.rlim_max > 1048576))
		return -EPERM;
	*old = new_rlim;
	return 0;
}

namespace {
rusage_time ticks_to_time(u32 ticks)
{
	// With HZ 100, 250 ticks give 2 seconds and 50 * 10000 = 500000 microseconds.
	return {(s32)(ticks / HZ), (s32)((ticks % HZ) * (1000000 / HZ))};
}
} // namespace

int getrusage(task *p, int who, rusage *ru)
{
	// Fields not filled below read as 0, and sys_getrusage copies no leftover stack bytes to the
	// caller.
	memset(ru, 0, sizeof(*ru));
	u32 utime, stime;
	switch (who) {
	case RUSAGE_SELF:
		utime = p->utime;
		stime = p->stime;
		ru->ru_minflt = (s32)p->min_flt;
		ru->ru_majflt = (s32)p->maj_flt;
		ru->ru_nswap = (s32)p->nswap;
		break;
	case RUSAGE_CHILDREN:
		utime = p->cutime;
		stime = p->cstime;
		ru->ru_minflt = (s32)p->cmin_flt;
		ru->ru_majflt = (s32)p->cmaj_flt;
		ru->ru_nswap = (s32)p->cnswap;
		break;
	// Any other `who` gives the task and its waited-for children together. Only kernel callers get
	// here, as sys_getrusage refuses such values.
	default:
		utime = p->utime + p->cutime;
		stime = p->stime + p->cstime;
		ru->ru_minflt = (s32)(p->min_flt + p->cmin_flt);
		ru->ru_majflt = (s32)(p->maj_flt + p->cmaj_flt);
		ru->ru_nswap = (s32)(p->nswap + p->cnswap);
		break;
	}
	ru->ru_utime = ticks_to_time(utime);
	ru->ru_stime = ticks_to_time(stime);
	return 0;
}

extern "C" long sys_getrusage(int who, unsigned long ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN)
		return -EINVAL;
	rusage r;
	getrusage(current, who, &r);
	return copy_to_user(user_ptr<void>(ru), &r, sizeof(r)) ? -EFAULT : 0;
}

// --- umask ------------------------------------------------------------------------------------

// The permission bits new files do not get, kept in the filesystem context: the old value.
extern "C" long sys_umask(int mask)
{
	fs_struct *fs = current->fs;
	int old = fs->umask;
	// Only the nine permission bits are kept. Tasks that share the filesystem context see the new
	// mask too.
	fs->umask = mask & 0777;
	return old;
}

// --- prctl ------------------------------------------------------------------------------------------

extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long, unsigned long,
			  unsigned long)
{
	task *t = current;
	switch (option) {
	case PR_SET_PDEATHSIG:
		// Unsigned, so a negative argument is refused as too large.
		if (arg2 > 128)
			return -EINVAL;
		t->pdeath_signal = (int)arg2;
		return 0;
	case PR_GET_PDEATHSIG:
		// Stores its answer through the pointer in arg2, unlike the other two queries, which
		// return theirs.
		return put_user(t->pdeath_signal, user_ptr<int>(arg2));
	case PR_GET_DUMPABLE:
		return t->mm && t->mm->dumpable ? 1 : 0;
	case PR_SET_DUMPABLE:
		if (arg2 != 0 && arg2 != 1)
			return -EINVAL;
		if (t->mm)
			t->mm->dumpable = arg2;
		return 0;
	case PR_GET_KEEPCAPS:
		return t->keep_capabilities ? 1 : 0;
	case PR_SET_KEEPCAPS:
		if (arg2 != 0 && arg2 != 1)
			return -EINVAL;
		// Read by cap_emulate_setxuid when the task gives up its last uid of 0.
		t->keep_capabilities = arg2;
		return 0;
	}
	return -EINVAL;
}
