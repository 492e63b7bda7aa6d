// The interval timers of a task (real: wall-clock ticks in the task's real timer; virtual: the
// task's user ticks; profiling: its user and system ticks) and alarm, the single-shot real one.
// The tick counts the virtual and profiling ones down and the real timer's function re-arms
// the real one.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/sched.h>
#include <tavro/timer.h>
#include <tavro/timex.h>

int do_getitimer(int which, itimerval *value)
{
	task *p = current;
	unsigned long val, interval;
	switch (which) {
	case ITIMER_REAL: {
		irq_guard g;
		interval = p->it_real_incr;
		val = timer_pending(&p->real_timer) ? itimer_real_left(p->real_timer.expires, jiffies)
						     : 0;
		break;
	}
	case ITIMER_VIRTUAL:
		val = p->it_virt_value;
		interval = p->it_virt_incr;
		break;
	case ITIMER_PROF:
		val = p->it_prof_value;
		interval = p->it_prof_incr;
		break;
	default:
		return -EINVAL;
	}
	value->it_value = jiffies_to_timeval(val);
	value->it_interval = jiffies_to_timeval(interval);
	return 0;
}

int do_setitimer(int which, itimerval *value, itimerval *ovalue)
{
	task *p = current;
	unsigned long interval = timeval_to_jiffies(value->it_interval);
	unsigned long val = timeval_to_jiffies(value->it_value);
	if (ovalue) {
		int err = do_getitimer(which, ovalue);
		if (err)
			return err;
	}
	switch (which) {
	case ITIMER_REAL:
		del_timer_sync(&p->real_timer);
		p->it_real_value = val;
		p->it_real_incr = interval;
		if (val) {
			p->real_timer.expires = jiffies + itimer_real_delay(val);
			add_timer(&p->real_timer);
		}
		break;
	case ITIMER_VIRTUAL:
		p->it_virt_value = itimer_task_start(val);
		p->it_virt_incr = interval;
		break;
	case ITIMER_PROF:
		p->it_prof_value = itimer_task_start(val);
		p->it_prof_incr = interval;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

long sys_getitimer(int which, user_ptr<itimerval> value)
{
	if (!value)
		return -EFAULT;
	itimerval v;
	int err = do_getitimer(which, &v);
	if (err)
		return err;
	return copy_to_user(value, &v, sizeof(v)) ? -EFAULT : 0;
}

long sys_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> ovalue)
{
	itimerval v = {}, old;
	// No value disarms the timer.
	if (value && copy_from_user(&v, value, sizeof(v)))
		return -EFAULT;
	int err = do_setitimer(which, &v, ovalue ? &old : nullptr);
	if (err || !ovalue)
		return err;
	return copy_to_user(ovalue, &old, sizeof(old)) ? -EFAULT : 0;
}

long sys_alarm(unsigned int seconds)
{
	itimerval v = {}, old;
	v.it_value.tv_sec = (long)seconds;
	do_setitimer(ITIMER_REAL, &v, &old);
	// Whole seconds left, a started one counting as whole.
	return old.it_value.tv_sec + (old.it_value.tv_usec ? 1 : 0);
}
