// The system calls of the timer code: the small identity calls and nanosleep.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/sched.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/timex.h>

namespace {
// The calibrated delay loop: loops = microseconds * 429496 * loops_per_jiffy >> 32
// (429496 is 2^32 / 10000, and a tick is 10000 microseconds).
void busy_wait_usecs(unsigned long usecs)
{
	__delay((unsigned long)(((u64)(usecs * 429496u) * loops_per_jiffy) >> 32));
}
} // namespace

long sys_getpid()
{
	return current->tgid;
}

long sys_getppid()
{
	return current->p_opptr->pid;
}

long sys_getuid()
{
	return current->uid;
}

long sys_geteuid()
{
	return current->euid;
}

long sys_getgid()
{
	return current->gid;
}

long sys_getegid()
{
	return current->egid;
}

long sys_gettid()
{
	return current->pid;
}

long sys_nanosleep(user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp)
{
	timespec t;
	if (copy_from_user(&t, rqtp, sizeof(t)))
		return -EFAULT;
	if ((unsigned long)t.tv_nsec >= (unsigned long)NSEC_PER_SEC || t.tv_sec < 0)
		return -EINVAL;

	// A real-time task's short sleep is a busy wait: a tick would be far too long.
	if (t.tv_sec == 0 && t.tv_nsec <= 2000000L && (current->policy & ~SCHED_YIELD) != SCHED_OTHER) {
		busy_wait_usecs(((unsigned long)t.tv_nsec + 999) / 1000);
		return 0;
	}

	unsigned long expire = timespec_to_jiffies(t) + (t.tv_sec || t.tv_nsec);
	current->state = TASK_INTERRUPTIBLE;
	expire = schedule_timeout((long)expire);
	if (expire) {
		if (rmtp) {
			t = jiffies_to_timespec(expire);
			if (copy_to_user(rmtp, &t, sizeof(t)))
				return -EFAULT;
		}
		return -EINTR;
	}
	return 0;
}
