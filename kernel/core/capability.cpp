// Capabilities: the test every privileged operation makes, and the calls that read and set a
// task's three capability sets.
#include <tavro/user.h>

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/sched.h>

u32 securebits;

bool capable(int cap)
{
	if (current->cap_effective & (1u << cap)) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

namespace {
// The user records of both calls.
struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(cap_header) == 8 && sizeof(cap_data) == 12);

// Reads and checks the header's version (a wrong one is answered with the right one) and its
// pid: 0 or -errno.
int read_header(user_ptr<cap_header> header, int &pid)
{
	u32 version;
	if (get_user(version, user_ptr<u32>(header.addr())))
		return -EFAULT;
	if (version != CAPABILITY_VERSION) {
		if (put_user((u32)CAPABILITY_VERSION, user_ptr<u32>(header.addr())))
			return -EFAULT;
		return -EINVAL;
	}
	if (get_user(pid, user_ptr<int>(header.addr() + 4)))
		return -EFAULT;
	return 0;
}

void set_caps(task *t, const cap_data &d)
{
	t->cap_effective = d.effective;
	t->cap_inheritable = d.inheritable;
	t->cap_permitted = d.permitted;
}
} // namespace

extern "C" long sys_capget(unsigned long header, unsigned long data)
{
	int pid;
	int error = read_header(user_ptr<cap_header>(header), pid);
	if (error)
		return error;
	if (pid < 0)
		return -EINVAL;
	cap_data d;
	{
		irq_guard g;
		task *t = current;
		if (pid && pid != current->pid) {
			t = task_by_pid(pid);
			if (!t)
				return -ESRCH;
		}
		d = {t->cap_effective, t->cap_permitted, t->cap_inheritable};
	}
	if (copy_to_user(user_ptr<void>(data), &d, sizeof(d)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_capset(unsigned long header, unsigned long data)
{
	int pid;
	int error = read_header(user_ptr<cap_header>(header), pid);
	if (error)
		return error;
	if (pid && !capable(CAP_SETPCAP))
		return -EPERM;
	cap_data d;
	if (copy_from_user(&d, user_ptr<const void>(data), sizeof(d)))
		return -EFAULT;

	irq_guard g;
	task *target = current;
	if (pid > 0 && pid != current->pid) {
		target = task_by_pid(pid);
		if (!target)
			return -ESRCH;
	}
	const u32 caller_permitted = current->cap_permitted;
	if ((d.inheritable & ~(target->cap_inheritable | caller_permitted)) ||
	    (d.permitted & ~(target->cap_permitted | caller_permitted)) ||
	    (d.effective & ~d.permitted))
		return -EPERM;

	if (pid == -1) {
		// Every task but the caller and process 1.
		task *p;
		for_each_task(p)
			if (p != current && p->pid != 1)
				set_caps(p, d);
	} else if (pid < -1) {
		task *p;
		for_each_task(p)
			if (p->pgrp == -pid)
				set_caps(p, d);
	} else {
		set_caps(target, d);
	}
	return 0;
}
