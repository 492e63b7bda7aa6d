// In-kernel tests of the time calls against the running tick: nanosleep's length in ticks,
// interval timers firing and re-arming on their tick, alarm, the wall clock read across a set,
// the time zone, the slew adjtimex starts being taken in at every tick, and sysinfo. They run
// in the init thread (the kernel's user-access limit, so kernel buffers pass as user memory).
// Once programs can be executed, the plain POSIX parts of these checks (nanosleep, setitimer,
// alarm, gettimeofday, sysinfo) also become guest programs.
#include "ktest.h"

#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/irq.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/timer.h>
#include <tavro/timex.h>

namespace {

template <class T> user_ptr<T> up(T *p)
{
	return user_ptr<T>(p);
}

timeval tv(long sec, long usec)
{
	timeval v;
	v.tv_sec = sec;
	v.tv_usec = usec;
	return v;
}

// Spins with interrupts enabled until the tick count reaches `tick` (or a generous bound). The
// tick changes the task's counters behind the compiler's back: they are read afresh after it.
void spin_until_tick(unsigned long tick)
{
	unsigned long start = jiffies;
	while ((long)(jiffies - tick) < 0 && jiffies - start < 1000)
		;
	asm volatile("" ::: "memory");
}

// The real timer's expiry as the timer bottom half leaves it.
unsigned long real_expiry()
{
	irq_guard g;
	return current->real_timer.expires;
}

bool real_pending()
{
	irq_guard g;
	return timer_pending(&current->real_timer);
}

// Sets timer `which` to {value, interval} in microseconds with interrupts masked, so that no
// tick comes between the call and the tick count returned.
unsigned long set_timer(int which, long value_us, long interval_us, itimerval *old = nullptr)
{
	itimerval v;
	v.it_value = tv(value_us / 1000000, value_us % 1000000);
	v.it_interval = tv(interval_us / 1000000, interval_us % 1000000);
	irq_guard g;
	long r = old ? sys_setitimer(which, up<const itimerval>(&v), up(old))
		     : sys_setitimer(which, up<const itimerval>(&v), user_ptr<itimerval>());
	KT_EXPECT_EQ(r, 0);
	return jiffies;
}

// The signals the timers sent are not for the test runner to take: they would cut its later
// sleeps short.
void drop_timer_signals()
{
	flush_signals(current);
}

void disarm(int which)
{
	KT_EXPECT_EQ(sys_setitimer(which, user_ptr<const itimerval>(), user_ptr<itimerval>()), 0);
}

// --- nanosleep ----------------------------------------------------------------------------------

KTEST(nanosleep_sleeps_the_rounded_up_ticks_plus_one)
{
	const struct {
		long sec, nsec;
		long ticks;
	} cases[] = {{0, 1, 2}, {0, 10000000, 2}, {0, 10000001, 3}, {0, 25000000, 4}};
	for (const auto &c : cases) {
		timespec req = {c.sec, c.nsec}, rem = {7, 7};
		unsigned long start = jiffies;
		KT_EXPECT_EQ(sys_nanosleep(up<const timespec>(&req), up(&rem)), 0);
		KT_EXPECT_EQ(jiffies - start, c.ticks);
		// Not interrupted: the rest is left alone.
		KT_EXPECT_EQ(rem.tv_sec, 7);
	}

	timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
	for (const timespec &b : bad)
		KT_EXPECT_EQ(sys_nanosleep(up<const timespec>(&b), user_ptr<timespec>()), -EINVAL);

	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	timespec req = {0, 1};
	KT_EXPECT_EQ(sys_nanosleep(up<const timespec>(&req), user_ptr<timespec>()), -EFAULT);
	set_fs(old);
}

// --- interval timers ----------------------------------------------------------------------------

KTEST(real_interval_timer_fires_on_its_tick_and_rearms)
{
	// 30 ms, then every 20 ms: due 3 ticks on, then every 2.
	unsigned long armed = set_timer(ITIMER_REAL, 30000, 20000);
	KT_EXPECT_EQ(real_expiry(), armed + 3);
	itimerval now;
	{
		irq_guard g;
		KT_EXPECT_EQ(sys_getitimer(ITIMER_REAL, up(&now)), 0);
	}
	KT_EXPECT_EQ(now.it_value.tv_usec, 30000);
	KT_EXPECT_EQ(now.it_interval.tv_usec, 20000);

	// Each firing re-arms an interval on from the tick it ran at.
	unsigned long expiry = armed + 3;
	for (int i = 0; i < 3; i++) {
		unsigned long start = jiffies;
		while (real_expiry() == expiry && jiffies - start < 100)
			;
		unsigned long next = real_expiry();
		KT_EXPECT_EQ(next - 2, expiry);
		expiry = next;
	}

	// Disarming reports what was left and stops it.
	itimerval old;
	set_timer(ITIMER_REAL, 0, 0, &old);
	KT_EXPECT(old.it_value.tv_sec == 0 && old.it_value.tv_usec >= 10000 &&
		  old.it_value.tv_usec <= 20000);
	KT_EXPECT_EQ(old.it_interval.tv_usec, 20000);
	KT_EXPECT(!real_pending());
	drop_timer_signals();
}

KTEST(a_one_microsecond_real_timer_fires_at_the_next_tick)
{
	unsigned long armed = set_timer(ITIMER_REAL, 1, 0);
	// The tick count and the timer's state, read together: the last tick it was pending at and
	// the first it was not.
	unsigned long seen = armed, fired;
	for (;;) {
		irq_guard g;
		fired = jiffies;
		if (!timer_pending(&current->real_timer) || fired - armed > 100)
			break;
		seen = fired;
	}
	KT_EXPECT_EQ(fired, armed + 1);
	KT_EXPECT_EQ(seen, armed);
	// A single shot stays disarmed.
	itimerval v;
	KT_EXPECT_EQ(sys_getitimer(ITIMER_REAL, up(&v)), 0);
	KT_EXPECT(v.it_value.tv_sec == 0 && v.it_value.tv_usec == 0);
	drop_timer_signals();
}

KTEST(a_due_real_timer_not_yet_run_reports_one_tick)
{
	itimerval v;
	{
		irq_guard g;
		set_timer(ITIMER_REAL, 20000, 0);
		// Held back while the tick count passes its expiry.
		current->real_timer.expires = jiffies - 1;
		KT_EXPECT_EQ(sys_getitimer(ITIMER_REAL, up(&v)), 0);
		KT_EXPECT_EQ(del_timer(&current->real_timer), 1);
	}
	KT_EXPECT_EQ(v.it_value.tv_sec, 0);
	KT_EXPECT_EQ(v.it_value.tv_usec, 10000);
}

KTEST(profiling_timer_counts_the_ticks_the_task_runs)
{
	// 30 ms is 3 ticks, and one more for the tick already under way; then every 2.
	unsigned long armed = set_timer(ITIMER_PROF, 30000, 20000);
	KT_EXPECT_EQ(current->it_prof_value, 4);
	spin_until_tick(armed + 3);
	KT_EXPECT_EQ(current->it_prof_value, 1);
	spin_until_tick(armed + 4);
	KT_EXPECT_EQ(current->it_prof_value, 2); // reloaded
	spin_until_tick(armed + 6);
	KT_EXPECT_EQ(current->it_prof_value, 2); // and again
	disarm(ITIMER_PROF);
	KT_EXPECT_EQ(current->it_prof_value, 0);
	drop_timer_signals();
}

KTEST(virtual_timer_counts_only_user_ticks)
{
	// {0, 1 us}: one tick, counted as two. A kernel thread runs no user ticks at all.
	unsigned long armed = set_timer(ITIMER_VIRTUAL, 1, 0);
	KT_EXPECT_EQ(current->it_virt_value, 2);
	spin_until_tick(armed + 3);
	KT_EXPECT_EQ(current->it_virt_value, 2);
	itimerval v;
	KT_EXPECT_EQ(sys_getitimer(ITIMER_VIRTUAL, up(&v)), 0);
	KT_EXPECT_EQ(v.it_value.tv_usec, 20000);
	disarm(ITIMER_VIRTUAL);
}

KTEST(interval_timer_call_errors)
{
	itimerval v = {};
	KT_EXPECT_EQ(sys_getitimer(3, up(&v)), -EINVAL);
	KT_EXPECT_EQ(sys_getitimer(-1, up(&v)), -EINVAL);
	KT_EXPECT_EQ(sys_getitimer(ITIMER_REAL, user_ptr<itimerval>()), -EFAULT);
	KT_EXPECT_EQ(sys_setitimer(3, up<const itimerval>(&v), user_ptr<itimerval>()), -EINVAL);
	KT_EXPECT_EQ(sys_setitimer(3, up<const itimerval>(&v), up(&v)), -EINVAL);

	// A bad old-value pointer: the timer is set all the same, the call says EFAULT.
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	long r = sys_setitimer(ITIMER_PROF, user_ptr<const itimerval>(), user_ptr<itimerval>(&v));
	set_fs(old);
	KT_EXPECT_EQ(r, -EFAULT);
}

KTEST(alarm_returns_the_seconds_left_rounded_up)
{
	KT_EXPECT_EQ(sys_alarm(10), 0);
	KT_EXPECT_EQ(real_expiry() - jiffies <= 1000, true);
	// 10 s or just under: whole seconds, a started one counting.
	KT_EXPECT_EQ(sys_alarm(3), 10);
	unsigned long start = jiffies;
	spin_until_tick(start + 2);
	KT_EXPECT_EQ(sys_alarm(0), 3);
	KT_EXPECT(!real_pending());
	KT_EXPECT_EQ(sys_alarm(0), 0);
	// An alarm disarms a periodic real timer's period as well.
	set_timer(ITIMER_REAL, 100000, 100000);
	KT_EXPECT_EQ(sys_alarm(0), 1);
	KT_EXPECT_EQ(current->it_real_incr, 0);
}

// --- the wall clock -----------------------------------------------------------------------------

// Reads the clock through the call.
timeval now()
{
	timeval t;
	KT_EXPECT_EQ(sys_gettimeofday(up(&t), user_ptr<struct timezone>()), 0);
	return t;
}

long usec_between(const timeval &a, const timeval &b)
{
	return (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
}

KTEST(gettimeofday_runs_on_from_a_set_time_and_never_back)
{
	timeval before = now();
	timeval target = tv(before.tv_sec + 100, 250000);
	KT_EXPECT_EQ(sys_settimeofday(up<const timeval>(&target), user_ptr<const struct timezone>()), 0);
	timeval after = now();
	KT_EXPECT(usec_between(target, after) >= 0);
	KT_EXPECT(usec_between(target, after) < 10000);
	KT_EXPECT(time_status & STA_UNSYNC);

	// Over several ticks, every reading is at or after the one before, microseconds in range.
	unsigned long start = jiffies;
	timeval last = after;
	int backwards = 0, out_of_range = 0;
	while (jiffies - start < 3) {
		timeval t = now();
		if (usec_between(last, t) < 0)
			backwards++;
		if (t.tv_usec < 0 || t.tv_usec > 999999)
			out_of_range++;
		last = t;
	}
	KT_EXPECT_EQ(backwards, 0);
	KT_EXPECT_EQ(out_of_range, 0);
	long ran = usec_between(after, last);
	KT_EXPECT(ran >= 20000 && ran <= 40000);

	// time agrees, and stime sets whole seconds.
	long t = 0;
	long secs = sys_time(up(&t));
	KT_EXPECT_EQ(secs, t);
	KT_EXPECT(secs - last.tv_sec >= 0 && secs - last.tv_sec <= 1);
	long set = before.tv_sec + 1;
	{
		irq_guard g;
		KT_EXPECT_EQ(sys_stime(up<const long>(&set)), 0);
		KT_EXPECT_EQ(xtime.tv_sec, set);
		KT_EXPECT_EQ(xtime.tv_usec, 0);
	}
	KT_EXPECT_EQ(sys_time(user_ptr<long>()), set);

	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_time(up(&t)), -EFAULT);
	KT_EXPECT_EQ(sys_stime(up<const long>(&set)), -EFAULT);
	KT_EXPECT_EQ(sys_gettimeofday(up(&after), user_ptr<struct timezone>()), -EFAULT);
	KT_EXPECT_EQ(sys_settimeofday(up<const timeval>(&target), user_ptr<const struct timezone>()),
		     -EFAULT);
	set_fs(old);
}

unsigned long offset_of_1234()
{
	return 1234;
}

s64 usecs_of(long sec, long usec)
{
	return (s64)sec * 1000000 + usec;
}

// do_gettimeofday is xtime plus the offset routine in use (plus a tick while the bottom half
// lags). The board's fixed-rate routine, computed in place, lands between two calls of the
// routine itself made around it; another routine is called as it is. Masked, so that xtime and
// the ticks stay still while Count runs on.
KTEST(gettimeofday_adds_the_offset_routine_in_use)
{
	KT_EXPECT(do_gettimeoffset == fixed_rate_gettimeoffset);
	irq_guard g;
	long lag = jiffies != wall_jiffies ? tick : 0;
	s64 base = usecs_of(xtime.tv_sec, xtime.tv_usec + lag);
	for (int n = 0; n < 4; n++) {
		s64 lo = base + (long)fixed_rate_gettimeoffset();
		timeval t;
		do_gettimeofday(&t);
		s64 hi = base + (long)fixed_rate_gettimeoffset();
		KT_EXPECT(t.tv_usec >= 0 && t.tv_usec <= 999999);
		KT_EXPECT(usecs_of(t.tv_sec, t.tv_usec) >= lo);
		KT_EXPECT(usecs_of(t.tv_sec, t.tv_usec) <= hi);
	}
	unsigned long (*saved)() = do_gettimeoffset;
	do_gettimeoffset = offset_of_1234;
	timeval t;
	do_gettimeofday(&t);
	do_gettimeoffset = saved;
	KT_EXPECT(t.tv_usec >= 0 && t.tv_usec <= 999999);
	KT_EXPECT_EQ(usecs_of(t.tv_sec, t.tv_usec), base + 1234);
}

// do_gettimeofday reads the clock without masking interrupts: a reading that a tick cuts into
// must not mix the new tick's Count base with the old xtime (a step back of a tick) or the
// reverse (a step forward of one). Readings back to back over many ticks, so that ticks land
// at every point of the reading, go neither back nor forward by more than the loop's own time.
KTEST(gettimeofday_read_across_ticks_never_steps)
{
	timeval last;
	do_gettimeofday(&last);
	unsigned long start = jiffies;
	int backwards = 0, jumps = 0, readings = 0;
	while (jiffies - start < 40) {
		timeval t;
		do_gettimeofday(&t);
		long step = usec_between(last, t);
		if (step < 0)
			backwards++;
		if (step > tick / 2)
			jumps++;
		last = t;
		readings++;
	}
	KT_EXPECT_EQ(backwards, 0);
	KT_EXPECT_EQ(jumps, 0);
	KT_EXPECT(readings > 40 * 20);
}

KTEST(the_first_time_zone_without_a_time_shifts_the_clock_once)
{
	struct timezone east = {-60, 0}, back = {0, 0}, got = {1, 1};
	long before, first, second;
	{
		irq_guard g;
		before = xtime.tv_sec;
		KT_EXPECT_EQ(sys_settimeofday(user_ptr<const timeval>(), up<const struct timezone>(&east)), 0);
		first = xtime.tv_sec;
		KT_EXPECT_EQ(sys_settimeofday(user_ptr<const timeval>(), up<const struct timezone>(&east)), 0);
		second = xtime.tv_sec;
	}
	KT_EXPECT_EQ(first - before, -3600);
	KT_EXPECT_EQ(second, first);
	KT_EXPECT_EQ(sys_gettimeofday(user_ptr<timeval>(), up(&got)), 0);
	KT_EXPECT_EQ(got.tz_minuteswest, -60);
	KT_EXPECT_EQ(got.tz_dsttime, 0);

	// Back to Greenwich and to the time before.
	timeval t = now();
	t.tv_sec += 3600;
	KT_EXPECT_EQ(sys_settimeofday(up<const timeval>(&t), up<const struct timezone>(&back)), 0);
	KT_EXPECT_EQ(sys_tz.tz_minuteswest, 0);
}

KTEST(adjtimex_slew_is_taken_in_at_every_tick)
{
	timex t = {};
	t.modes = ADJ_OFFSET_SINGLESHOT;
	t.offset = 1000;
	long left0, wall0;
	{
		irq_guard g;
		long r = sys_adjtimex(up(&t));
		KT_EXPECT(r >= 0 && r <= TIME_ERROR);
		left0 = time_adjust;
		wall0 = wall_jiffies;
	}
	KT_EXPECT_EQ(left0, 1000);
	KT_EXPECT_EQ(t.offset, 0); // no slew was left before
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(3);
	long left1, wall1;
	{
		irq_guard g;
		left1 = time_adjust;
		wall1 = wall_jiffies;
	}
	KT_EXPECT(wall1 - wall0 >= 3);
	KT_EXPECT_EQ(left0 - left1, 5 * (wall1 - wall0));

	// Cancelled, it reads back what was left.
	t = {};
	t.modes = ADJ_OFFSET_SINGLESHOT;
	t.offset = 0;
	KT_EXPECT(sys_adjtimex(up(&t)) >= 0);
	KT_EXPECT(t.offset <= left1 && t.offset > 0);
	KT_EXPECT_EQ(time_adjust, 0);

	// A refused tick leaves the tick as it was; the record comes back as given.
	t = {};
	t.modes = ADJ_TICK;
	t.tick = 8999;
	KT_EXPECT_EQ(sys_adjtimex(up(&t)), -EINVAL);
	KT_EXPECT_EQ(tick, 10000);
	KT_EXPECT_EQ(t.tick, 8999);

	// Reading: the clock is not synchronised (it was set), so the result is the clock error.
	t = {};
	KT_EXPECT_EQ(sys_adjtimex(up(&t)), TIME_ERROR);
	KT_EXPECT(t.status & STA_UNSYNC);
	KT_EXPECT_EQ(t.tick, 10000);

	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_adjtimex(up(&t)), -EFAULT);
	set_fs(old);
}

KTEST(a_time_constant_past_the_word_slews_no_phase)
{
	// A phase-lock loop with time constant 26: the once-a-second step shifts the offset by
	// 32 bits, which leaves nothing to slew (not, as the processor's shift would have it, all).
	// Neither do the largest constants, whose shift would wrap the word when added up.
	static const long constants[] = {26, 0x7ffffffb, 0x7fffffff};
	for (long constant : constants) {
		timex t = {};
		t.modes = ADJ_STATUS | ADJ_TIMECONST | ADJ_OFFSET;
		t.status = STA_PLL;
		t.constant = constant;
		t.offset = 1000;
		KT_EXPECT_EQ(sys_adjtimex(up(&t)), TIME_OK);
		irq_guard g;
		KT_EXPECT_EQ(time_offset, 1000 << 12);
		long adj = time_adj;
		second_overflow();
		KT_EXPECT_EQ(time_offset, 1000 << 12);
		KT_EXPECT_EQ(time_adj, 0);
		time_adj = adj;
	}

	timex t = {};
	// Back to an unsynchronised clock without a loop.
	t.modes = ADJ_STATUS | ADJ_TIMECONST;
	t.status = STA_UNSYNC;
	t.constant = 2;
	KT_EXPECT_EQ(sys_adjtimex(up(&t)), TIME_ERROR);
	irq_guard g;
	time_offset = 0;
	time_reftime = 0;
}

KTEST(a_time_constant_past_half_the_word_steers_no_frequency)
{
	// The phase-lock loop's frequency step shifts the offset over the interval by twice the
	// time constant: for 0x40000000 and up that is past the word, so nothing is added (twice
	// the constant wraps to a shift the processor takes as 0, which added it all).
	static const long constants[] = {16, 0x40000000, 0x50000000, 0x7fffffff};
	for (long constant : constants) {
		timex t = {};
		t.modes = ADJ_STATUS | ADJ_TIMECONST;
		t.status = STA_PLL;
		t.constant = constant;
		KT_EXPECT_EQ(sys_adjtimex(up(&t)), TIME_OK);
		long freq;
		{
			irq_guard g;
			time_reftime = xtime.tv_sec - 100;
			freq = time_freq;
		}
		t = {};
		t.modes = ADJ_OFFSET;
		t.offset = 1000;
		KT_EXPECT_EQ(sys_adjtimex(up(&t)), TIME_OK);
		KT_EXPECT_EQ(t.freq, freq);
		KT_EXPECT_EQ(t.constant, constant);
	}

	// Back to an unsynchronised clock without a loop.
	timex t = {};
	t.modes = ADJ_STATUS | ADJ_TIMECONST;
	t.status = STA_UNSYNC;
	t.constant = 2;
	KT_EXPECT_EQ(sys_adjtimex(up(&t)), TIME_ERROR);
	irq_guard g;
	time_offset = 0;
	time_reftime = 0;
}

// --- sysinfo ------------------------------------------------------------------------------------

KTEST(sysinfo_reports_in_bytes_with_a_unit_of_one)
{
	sysinfo raw;
	si_meminfo(&raw);
	sysinfo s;
	unsigned long tick_then;
	unsigned long loads[3];
	{
		irq_guard g;
		KT_EXPECT_EQ(sys_sysinfo(up(&s)), 0);
		tick_then = jiffies;
		for (int i = 0; i < 3; i++)
			loads[i] = avenrun[i];
	}
	KT_EXPECT_EQ(s.uptime, tick_then / HZ);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(s.loads[i], loads[i] << 5);
	KT_EXPECT_EQ(s.mem_unit, 1);
	KT_EXPECT_EQ(raw.mem_unit, PAGE_SIZE);
	KT_EXPECT_EQ(s.totalram, raw.totalram * PAGE_SIZE);
	KT_EXPECT(s.totalram > 8u << 20 && s.totalram <= 16u << 20);
	KT_EXPECT(s.freeram > 0 && s.freeram < s.totalram && s.freeram % PAGE_SIZE == 0);
	KT_EXPECT_EQ(s.totalswap, 0);
	KT_EXPECT_EQ(s.freeswap, 0);
	KT_EXPECT_EQ(s.totalhigh, 0);
	KT_EXPECT_EQ(s.procs, nr_threads - 1);

	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_sysinfo(up(&s)), -EFAULT);
	set_fs(old);
}

} // namespace
