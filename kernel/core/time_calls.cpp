// The calls that read and set the wall clock and the time zone, and the clock discipline's
// adjtimex.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/stubs.h>
#include <tavro/time.h>
#include <tavro/timex.h>

struct timezone sys_tz;

long sys_time(user_ptr<long> t)
{
	timeval now;
	do_gettimeofday(&now);
	if (t && put_user(now.tv_sec, t))
		return -EFAULT;
	return now.tv_sec;
}

long sys_stime(user_ptr<const long> t)
{
	if (!capable(CAP_SYS_TIME))
		return -EPERM;
	long seconds;
	if (get_user(seconds, t))
		return -EFAULT;
	irq_guard g;
	xtime.tv_sec = seconds;
	xtime.tv_usec = 0;
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
	return 0;
}

long sys_gettimeofday(user_ptr<timeval> tv, user_ptr<struct timezone> tz)
{
	if (tv) {
		timeval now;
		do_gettimeofday(&now);
		if (copy_to_user(tv, &now, sizeof(now)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

int do_sys_settimeofday(timeval *tv, struct timezone *tz)
{
	// Only the first call that names a zone may shift the clock.
	static bool first_zone = true;
	if (!capable(CAP_SYS_TIME))
		return -EPERM;
	if (tz) {
		sys_tz = *tz;
		if (first_zone) {
			first_zone = false;
			// Without a time, the clock is taken to have run on local time.
			if (!tv) {
				irq_guard g;
				xtime.tv_sec += sys_tz.tz_minuteswest * 60;
			}
		}
	}
	if (tv)
		do_settimeofday(tv);
	return 0;
}

long sys_settimeofday(user_ptr<const timeval> tv, user_ptr<const struct timezone> tz)
{
	timeval new_tv;
	struct timezone new_tz;
	if (tv && copy_from_user(&new_tv, tv, sizeof(new_tv)))
		return -EFAULT;
	// The clock keeps its microseconds below a second: a value outside that is no time.
	if (tv && (new_tv.tv_usec < 0 || new_tv.tv_usec >= (long)USEC_PER_SEC))
		return -EINVAL;
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday(tv ? &new_tv : nullptr, tz ? &new_tz : nullptr);
}

long sys_adjtimex(user_ptr<timex> t)
{
	timex k;
	if (copy_from_user(&k, t, sizeof(k)))
		return -EFAULT;
	int result = do_adjtimex(&k);
	return copy_to_user(t, &k, sizeof(k)) ? -EFAULT : result;
}
