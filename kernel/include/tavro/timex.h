// The time calls: the records user space passes (time zone, interval timer value, the clock
// discipline's timex, sysinfo), the conversions between user time values and ticks, the checks
// adjtimex makes before it changes anything, and the interval timers.
//
// Every conversion to ticks rounds up, so a timer or a sleep never ends early; ticks convert
// back exactly. The arithmetic is on 32-bit words, as the device's.
#pragma once

#include <tavro/errno.h>
#include <tavro/time.h>
#include <tavro/types.h>

#include <tavro/user.h> // the time-setting capability

// --- user records (o32: 32-bit words) -------------------------------------------------------

#ifndef TAVRO_HOST_TEST
struct timezone {
	int tz_minuteswest; // minutes west of Greenwich
	int tz_dsttime;     // type of daylight-saving correction
};
struct itimerval {
	timeval it_interval; // the reload, 0 for a single shot
	timeval it_value;    // the time to the next expiry, 0 when disarmed
};
#else
// Host unit tests see the host's records of the same names and fields (<sys/time.h>).
#include <sys/time.h>
#endif

// The clock-discipline record of adjtimex: the fields named by `modes` are set, all are read
// back. (Host unit tests see the host's record of the same name and fields, from <time.h>.)
#ifndef TAVRO_HOST_TEST
struct timex {
	unsigned int modes;
	long offset;    // microseconds
	long freq;      // parts per million << 16
	long maxerror;  // microseconds
	long esterror;  // microseconds
	int status;     // STA_ bits
	long constant;  // the loop's time constant
	long precision; // microseconds, read-only
	long tolerance; // largest frequency error, ppm << 16, read-only
	timeval time;   // read-only
	long tick;      // microseconds per tick
	long ppsfreq;   // the rest read-only: the pulse-per-second figures
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int reserved[12];
};
#endif

// The figures of sysinfo. Sizes are counted in units of mem_unit bytes.
struct sysinfo {
	long uptime;             // seconds since boot
	unsigned long loads[3];  // 1, 5 and 15 minute load averages, 16 fraction bits
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;    // tasks, the idle task not counted
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
	char _f[8];
};

#ifndef TAVRO_HOST_TEST
static_assert(offsetof(timeval, tv_sec) == 0 && offsetof(timeval, tv_usec) == 4);
static_assert(offsetof(timespec, tv_sec) == 0 && offsetof(timespec, tv_nsec) == 4);
static_assert(sizeof(timezone) == 8 && offsetof(timezone, tz_dsttime) == 4);
static_assert(sizeof(itimerval) == 16 && offsetof(itimerval, it_interval) == 0 &&
	      offsetof(itimerval, it_value) == 8);
static_assert(sizeof(timex) == 128);
static_assert(offsetof(timex, modes) == 0 && offsetof(timex, offset) == 4 &&
	      offsetof(timex, freq) == 8 && offsetof(timex, maxerror) == 12 &&
	      offsetof(timex, esterror) == 16 && offsetof(timex, status) == 20 &&
	      offsetof(timex, constant) == 24 && offsetof(timex, precision) == 28 &&
	      offsetof(timex, tolerance) == 32 && offsetof(timex, time) == 36 &&
	      offsetof(timex, tick) == 44 && offsetof(timex, ppsfreq) == 48 &&
	      offsetof(timex, jitter) == 52 && offsetof(timex, shift) == 56 &&
	      offsetof(timex, stabil) == 60 && offsetof(timex, jitcnt) == 64 &&
	      offsetof(timex, calcnt) == 68 && offsetof(timex, errcnt) == 72 &&
	      offsetof(timex, stbcnt) == 76 && offsetof(timex, reserved) == 80);
static_assert(sizeof(sysinfo) == 64);
static_assert(offsetof(sysinfo, uptime) == 0 && offsetof(sysinfo, loads) == 4 &&
	      offsetof(sysinfo, totalram) == 16 && offsetof(sysinfo, freeram) == 20 &&
	      offsetof(sysinfo, sharedram) == 24 && offsetof(sysinfo, bufferram) == 28 &&
	      offsetof(sysinfo, totalswap) == 32 && offsetof(sysinfo, freeswap) == 36 &&
	      offsetof(sysinfo, procs) == 40 && offsetof(sysinfo, totalhigh) == 44 &&
	      offsetof(sysinfo, freehigh) == 48 && offsetof(sysinfo, mem_unit) == 52);
#endif

// --- ticks and user time values ---------------------------------------------------------------

// Rounded up to whole ticks; beyond 42949672 seconds, 0xffffffff (as good as never).
inline unsigned long timeval_to_jiffies(const timeval &v)
{
	u32 sec = (u32)v.tv_sec, usec = (u32)v.tv_usec;
	if (sec > 0xffffffffu / HZ)
		return 0xffffffffu;
	u32 ticks = sec * HZ + (usec + USEC_PER_SEC / HZ - 1) / (USEC_PER_SEC / HZ);
	// The last whole second's microseconds may carry the count past the word: the most
	// ticks there are, not a few.
	return ticks < sec * HZ ? 0xffffffffu : ticks;
}

inline timeval jiffies_to_timeval(unsigned long ticks)
{
	u32 t = (u32)ticks;
	timeval v;
	v.tv_sec = t / HZ;
	v.tv_usec = (t % HZ) * (USEC_PER_SEC / HZ);
	return v;
}

// A sleep's length, rounded up; from 21474836 seconds on, 0x7ffffffe (the longest sleep).
inline unsigned long timespec_to_jiffies(const timespec &t)
{
	u32 sec = (u32)t.tv_sec, nsec = (u32)t.tv_nsec;
	if (sec >= 0x7ffffffeu / HZ)
		return 0x7ffffffe;
	return sec * HZ + (nsec + NSEC_PER_SEC / HZ - 1) / (NSEC_PER_SEC / HZ);
}

inline timespec jiffies_to_timespec(unsigned long ticks)
{
	u32 t = (u32)ticks;
	timespec v;
	v.tv_sec = t / HZ;
	v.tv_nsec = (long)(t % HZ) * (NSEC_PER_SEC / HZ);
	return v;
}

// --- interval timers --------------------------------------------------------------------------

#ifdef TAVRO_HOST_TEST // the host's headers name them too; the kernel's values hold
#undef ITIMER_REAL
#undef ITIMER_VIRTUAL
#undef ITIMER_PROF
#undef STA_RONLY
#endif
#define ITIMER_REAL 0    // wall-clock ticks, SIGALRM
#define ITIMER_VIRTUAL 1 // the task's user ticks, SIGVTALRM
#define ITIMER_PROF 2    // the task's user and system ticks, SIGPROF

// Ticks left of a pending real timer due at `expires`: one at least, since a timer that is due
// but has not yet run still runs.
inline unsigned long itimer_real_left(unsigned long expires, unsigned long now)
{
	s32 left = (s32)(u32)(expires - now);
	return left > 0 ? (unsigned long)left : 1;
}

// The delay a real timer is armed with: a value beyond the signed range of ticks is cut to it.
inline unsigned long itimer_real_delay(unsigned long value)
{
	return value > 0x7fffffffu ? 0x7fffffffu : value;
}

// The count a virtual or profiling timer starts from: a non-zero value gets one tick more, for
// the part of the current tick that is already gone (the most ticks there are stays that: one
// more would wrap to 0, a disarmed timer).
inline unsigned long itimer_task_start(unsigned long value)
{
	if ((u32)value == 0xffffffffu)
		return value;
	return value ? value + 1 : 0;
}

// The task's timer `which` as a user record: -EINVAL for an unknown timer.
int do_getitimer(int which, itimerval *value);
// Sets timer `which` (the old setting into ovalue when given, first): -EINVAL for an unknown
// timer.
int do_setitimer(int which, itimerval *value, itimerval *ovalue);

// --- the clock discipline ---------------------------------------------------------------------

// adjtimex mode bits: which fields of the record are set.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001 // the old adjtime: slew by offset microseconds
// The status bits only the kernel sets.
#define STA_RONLY (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR)

#define MAXSEC 1200 // the longest interval the phase-lock loop's frequency step spans

// 0 when every field that the modes name lies in its range, else -EINVAL: the check adjtimex
// makes before it changes anything, so a refused call leaves the clock as it was.
inline int adjtimex_check(const timex &t)
{
	unsigned int modes = t.modes;
	if ((modes & ADJ_OFFSET) && modes != ADJ_OFFSET_SINGLESHOT &&
	    (t.offset <= -MAXPHASE || t.offset >= MAXPHASE))
		return -EINVAL;
	if ((modes & ADJ_FREQUENCY) && (t.freq > MAXFREQ || t.freq < -MAXFREQ))
		return -EINVAL;
	if ((modes & ADJ_MAXERROR) && (t.maxerror < 0 || t.maxerror >= NTP_PHASE_LIMIT))
		return -EINVAL;
	if ((modes & ADJ_ESTERROR) && (t.esterror < 0 || t.esterror >= NTP_PHASE_LIMIT))
		return -EINVAL;
	if ((modes & ADJ_TIMECONST) && t.constant < 0)
		return -EINVAL;
	if ((modes & ADJ_TICK) && (t.tick < 900000 / HZ || t.tick > 1100000 / HZ))
		return -EINVAL;
	return 0;
}

// Reads and (with capability 25 for non-zero modes) sets the clock discipline: the leap-second
// state (TIME_OK .. TIME_WAIT), TIME_ERROR when the clock is not synchronised, or -EPERM or
// -EINVAL (nothing changed; t left as given). t is filled with the state afterwards.
int do_adjtimex(timex *t);

// The system's time zone, only kept and reported.
extern struct timezone sys_tz;
// Sets the clock and the time zone (either may be null): capability 25 (-EPERM). The first call
// that gives a time zone and no time shifts the clock by the zone: the hardware clock kept
// local time.
int do_sys_settimeofday(timeval *tv, struct timezone *tz);

// --- figures --------------------------------------------------------------------------------

// The eight memory figures of `info` in bytes, with a unit of 1, when the total of RAM and swap
// in bytes fits 32 bits; otherwise they are left in their unit.
inline void sysinfo_to_bytes(sysinfo *info)
{
	u32 total = (u32)(info->totalram + info->totalswap);
	if (total < (u32)info->totalram || total < (u32)info->totalswap)
		return;
	int bits = 0;
	for (u32 unit = info->mem_unit; unit > 1; unit >>= 1) {
		if (total & 0x80000000u)
			return;
		total <<= 1;
		bits++;
	}
	info->mem_unit = 1;
	info->totalram <<= bits;
	info->freeram <<= bits;
	info->sharedram <<= bits;
	info->bufferram <<= bits;
	info->totalswap <<= bits;
	info->freeswap <<= bits;
	info->totalhigh <<= bits;
	info->freehigh <<= bits;
}

template <class T> class user_ptr;
extern "C" {
long sys_time(user_ptr<long> t);
long sys_stime(user_ptr<const long> t);
long sys_gettimeofday(user_ptr<timeval> tv, user_ptr<struct timezone> tz);
long sys_settimeofday(user_ptr<const timeval> tv, user_ptr<const struct timezone> tz);
long sys_adjtimex(user_ptr<timex> t);
long sys_getitimer(int which, user_ptr<itimerval> value);
long sys_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> ovalue);
long sys_alarm(unsigned int seconds);
long sys_sysinfo(user_ptr<sysinfo> info);
}
