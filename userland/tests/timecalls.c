/* The time calls as a program sees them: time and gettimeofday with their faults, settimeofday
   and stime with their checks in order, adjtimex's faults, ranges and privilege, the interval
   timers' faults and their rounding to ticks, alarm's seconds left, nanosleep's checks and the
   time left when a signal cuts it short, and sysinfo. Under qemu-mipsel the host kernel answers
   the same calls; nothing here may set the host's clock, so every call that would succeed in
   changing the clock runs only on this system.

   Where a modern host differs (checked only on this system): it keeps times and timers in finer
   units than the 10 ms tick, so the values read back are not whole ticks; it refuses interval
   timer values with microseconds outside 0..999999 and clamps adjtimex's out-of-range offsets
   and frequencies where this system refuses them; it reads stime's argument before it checks
   the caller's privilege; and its alarm rounds the seconds left to the nearest one (from half a
   second up) where this system counts any part of a second as one. qemu-mipsel itself answers
   nanosleep with a request or rem in page 0 otherwise than a host kernel, and stops on
   settimeofday with neither record: those rows too run only on this system. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

struct timezone {
    int minuteswest;
    int dsttime;
};

struct itimerval {
    long interval_sec, interval_usec, value_sec, value_usec;
};

/* The clock discipline's record, 128 bytes. */
struct timex {
    unsigned modes;
    long offset, freq, maxerror, esterror;
    int status;
    long constant, precision, tolerance;
    struct timeval time;
    long tick, ppsfreq, jitter;
    int shift;
    long stabil, jitcnt, calcnt, errcnt, stbcnt;
    int reserved[12];
};

struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned mem_unit;
    char reserved[8];
};

struct tms {
    long utime, stime, cutime, cstime;
};

#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define STA_UNSYNC 0x0040
#define TIME_ERROR 5

#define BAD ((void *)16) /* an address in page 0, never mapped */

/* The result of a call, or minus errno. */
static long res(long r)
{
    return r == -1 ? -errno : r;
}

static struct timex read_clock(long *result)
{
    struct timex t;
    memset(&t, 0, sizeof t);
    *result = res(adjtimex(&t));
    return t;
}

static struct timex with_modes(unsigned modes)
{
    struct timex t;
    memset(&t, 0, sizeof t);
    t.modes = modes;
    return t;
}

static long adjtimex_of(struct timex t)
{
    return res(adjtimex(&t));
}

/* --- reading the clock --------------------------------------------------------------------- */

static void reading(void)
{
    struct timeval tv;
    struct timezone tz;
    long t = -1;
    long got = res(time(&t));
    ok(got > 946684800 && got == t, "time returns the seconds and stores them (%ld, %ld)", got, t);
    is_int(res(gettimeofday(&tv, NULL)), 0, "gettimeofday");
    ok(tv.tv_sec == got || tv.tv_sec == got + 1, "gettimeofday's seconds are time's");
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(time(BAD)), -EFAULT, "time into page 0: EFAULT" },
        { res(gettimeofday(NULL, NULL)), 0, "gettimeofday with neither record" },
        { res(gettimeofday(BAD, NULL)), -EFAULT, "gettimeofday's time into page 0: EFAULT" },
        { res(gettimeofday(&tv, BAD)), -EFAULT, "gettimeofday's zone into page 0: EFAULT" },
        { res(gettimeofday(NULL, &tz)), 0, "gettimeofday of the zone alone" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);

    /* Read back to back, the clock never steps back and its microseconds stay in range. */
    struct timeval last = { 0, 0 };
    int bad = 0;
    for (int i = 0; i < 300; i++) {
        gettimeofday(&tv, NULL);
        if (tv.tv_usec < 0 || tv.tv_usec > 999999 || tv.tv_sec < last.tv_sec ||
            (tv.tv_sec == last.tv_sec && tv.tv_usec < last.tv_usec))
            bad++;
        last = tv;
    }
    is_int(bad, 0, "300 readings in a row: none steps back or leaves 0..999999 microseconds");
}

/* --- setting the clock --------------------------------------------------------------------- */

static void setting(int here)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    struct timeval usec_high = { now.tv_sec, 1000000 }, usec_low = { now.tv_sec, -1 };
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(settimeofday(BAD, NULL)), -EFAULT, "settimeofday from page 0: EFAULT" },
        { res(settimeofday(NULL, BAD)), -EFAULT, "settimeofday's zone from page 0: EFAULT" },
        { res(settimeofday(&usec_high, NULL)), -EINVAL, "settimeofday of 1000000 microseconds: EINVAL" },
        { res(settimeofday(&usec_low, NULL)), -EINVAL, "settimeofday of -1 microseconds: EINVAL" },
        { res(stime(BAD)), -EFAULT, "stime from page 0: EFAULT" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);
    struct timeval after;
    gettimeofday(&after, NULL);
    ok(after.tv_sec - now.tv_sec < 5 && after.tv_sec >= now.tv_sec, "the refused calls left the clock alone");

    if (!here) {
        skip(7, "sets the clock: only on this system");
        return;
    }
    /* Set to what it reads, the clock runs on from there and is no longer synchronised. */
    gettimeofday(&now, NULL);
    is_int(res(settimeofday(&now, NULL)), 0, "settimeofday of the clock's own time");
    gettimeofday(&after, NULL);
    long us = (after.tv_sec - now.tv_sec) * 1000000 + after.tv_usec - now.tv_usec;
    ok(us >= 0 && us < 100000, "and it runs on from there (%ld microseconds later)", us);
    long result;
    struct timex t = read_clock(&result);
    is_int(result, TIME_ERROR, "adjtimex then reports the clock error");
    ok((t.status & STA_UNSYNC) && t.maxerror == 16384000 && t.esterror == 16384000,
       "with the clock unsynchronised and both errors at their largest");

    long seconds = now.tv_sec + 1;
    is_int(res(stime(&seconds)), 0, "stime of the next second");
    gettimeofday(&after, NULL);
    ok(after.tv_sec == seconds && after.tv_usec < 100000,
       "the clock reads that second and few microseconds (%ld.%06ld)", after.tv_sec, after.tv_usec);
    t = read_clock(&result);
    ok(result == TIME_ERROR && (t.status & STA_UNSYNC), "stime leaves the clock unsynchronised");
}

/* --- adjtimex ------------------------------------------------------------------------------ */

static void discipline(int here)
{
    struct timex low_tick = with_modes(ADJ_TICK), high_tick = with_modes(ADJ_TICK);
    low_tick.tick = 8999;
    high_tick.tick = 11001;
    is_int(res(adjtimex(BAD)), -EFAULT, "adjtimex of page 0: EFAULT");
    is_int(adjtimex_of(low_tick), -EINVAL, "adjtimex of tick 8999: EINVAL");
    is_int(adjtimex_of(high_tick), -EINVAL, "adjtimex of tick 11001: EINVAL");
    struct timex back = low_tick;
    adjtimex(&back);
    ok(back.tick == 8999 && back.modes == ADJ_TICK, "a refused record comes back as it was given");
    long result;
    struct timex t = read_clock(&result);
    ok(result >= 0 && result <= TIME_ERROR, "reading the clock gives its state (%ld)", result);
    is_int(t.modes, 0, "and leaves the modes 0");

    if (!here) {
        skip(13, "the ranges refused here are clamped by a modern host, and the read-back values are its own");
        return;
    }
    is_int(result, TIME_ERROR, "the clock is not synchronised: the clock error");
    ok(t.status & STA_UNSYNC, "its status says so");
    ok(t.tick == 10000 && t.precision == 1 && t.tolerance == 33554432,
       "tick 10000, precision 1, tolerance 512 ppm (%ld %ld %ld)", t.tick, t.precision, t.tolerance);
    ok(t.jitter == 200 && t.shift == 2 && t.stabil == 33554432 && t.ppsfreq == 0,
       "the pulse figures at their start (%ld %d %ld %ld)", t.jitter, t.shift, t.stabil, t.ppsfreq);

    /* Every field the modes name is checked at its limits, and a refusal changes nothing. */
    static const struct {
        unsigned modes;
        long value;
        long want;
    } limits[] = {
        { ADJ_OFFSET, 512000, -EINVAL },       { ADJ_OFFSET, -512000, -EINVAL },
        { ADJ_FREQUENCY, 33554433, -EINVAL },  { ADJ_FREQUENCY, -33554433, -EINVAL },
        { ADJ_MAXERROR, -1, -EINVAL },         { ADJ_MAXERROR, 16384000, -EINVAL },
        { ADJ_ESTERROR, -1, -EINVAL },         { ADJ_ESTERROR, 16384000, -EINVAL },
        { ADJ_TIMECONST, -1, -EINVAL },
    };
    int wrong = 0;
    for (unsigned i = 0; i < sizeof limits / sizeof limits[0]; i++) {
        /* The estimated error rides along in every call: it must stay as it was. */
        struct timex c = with_modes(limits[i].modes | (limits[i].modes == ADJ_ESTERROR ? 0 : ADJ_ESTERROR));
        c.esterror = 5;
        c.offset = c.freq = c.maxerror = c.constant = limits[i].value;
        if (limits[i].modes == ADJ_ESTERROR)
            c.esterror = limits[i].value;
        long r = adjtimex_of(c);
        struct timex now = read_clock(&result);
        if (r != limits[i].want || now.esterror != 16384000) {
            diag("modes %#x value %ld: %ld, esterror %ld", limits[i].modes, limits[i].value, r, now.esterror);
            wrong++;
        }
    }
    is_int(wrong, 0, "offset, frequency, errors and constant out of range: EINVAL, nothing changed");

    /* The single-shot slew takes any offset and reads back the slew that was left. */
    struct timex slew = with_modes(ADJ_OFFSET_SINGLESHOT);
    slew.offset = 1000000;
    ok(adjtimex_of(slew) >= 0, "a single-shot slew of a whole second is taken");
    slew.offset = 0;
    long r = res(adjtimex(&slew));
    ok(r >= 0 && slew.offset > 0 && slew.offset <= 1000000, "cancelled, it reads back the slew left (%ld)",
       slew.offset);
    slew.offset = 0;
    adjtimex(&slew);
    is_int(slew.offset, 0, "and nothing is left after the cancel");

    struct timex tick = with_modes(ADJ_TICK);
    tick.tick = 9000;
    r = res(adjtimex(&tick));
    ok(r >= 0 && tick.tick == 9000, "tick 9000 is taken and read back");
    tick.tick = 11000;
    r = res(adjtimex(&tick));
    ok(r >= 0 && tick.tick == 11000, "tick 11000 is taken and read back");
    tick.tick = 10000;
    adjtimex(&tick);
    is_int(tick.tick, 10000, "and back to 10000");

    /* Errors and constant are stored; the status keeps its read-only bits. */
    struct timex set = with_modes(ADJ_MAXERROR | ADJ_ESTERROR | ADJ_TIMECONST | ADJ_STATUS);
    set.maxerror = 16383999;
    set.esterror = 0;
    set.constant = 4;
    set.status = STA_UNSYNC | 0x1f00;
    r = res(adjtimex(&set));
    ok(r == TIME_ERROR && set.maxerror >= 16383999 && set.esterror == 0 && set.constant == 4 &&
           (set.status & 0x1f00) == 0,
       "errors and constant stored, the read-only status bits not (%ld, %#x)", r, set.status);
    set = with_modes(ADJ_ESTERROR | ADJ_TIMECONST);
    set.esterror = 16383999;
    set.constant = 2;
    adjtimex(&set);
    is_int(set.constant, 2, "the constant back at 2");
}

/* --- privilege ----------------------------------------------------------------------------- */

/* In a child that gave up root: what each setting call answers. Its exit status counts the
   rows that went wrong, each printed as a diagnostic. */
static int unprivileged_rows(int here)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    struct timeval usec_high = { now.tv_sec, 1000000 };
    struct timex tick = with_modes(ADJ_TICK), low_tick = with_modes(ADJ_TICK), none = with_modes(0);
    tick.tick = 10000;
    low_tick.tick = 8999;
    long seconds = now.tv_sec;
    struct sysinfo info;
    const struct {
        long result, want;
        const char *what;
        int everywhere;
    } cases[] = {
        { res(settimeofday(&now, NULL)), -EPERM, "settimeofday: EPERM", 1 },
        { here ? res(settimeofday(NULL, NULL)) : -EPERM, -EPERM, "settimeofday of nothing: EPERM", 0 },
        { res(settimeofday(BAD, NULL)), -EFAULT, "settimeofday from page 0: EFAULT first", 1 },
        { res(settimeofday(&usec_high, NULL)), -EINVAL, "settimeofday out of range: EINVAL first", 1 },
        { res(stime(&seconds)), -EPERM, "stime: EPERM", 1 },
        { res(stime(BAD)), -EPERM, "stime from page 0: EPERM first", 0 },
        { adjtimex_of(tick), -EPERM, "adjtimex setting the tick: EPERM", 1 },
        { adjtimex_of(low_tick), -EPERM, "adjtimex of a refused tick: EPERM first", 1 },
        { res(adjtimex(BAD)), -EFAULT, "adjtimex of page 0: EFAULT", 1 },
        { adjtimex_of(none) >= 0, 1, "adjtimex reading the clock needs no privilege", 1 },
        { res(sysinfo(&info)), 0, "sysinfo needs no privilege", 1 },
    };
    int wrong = 0;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        if ((here || cases[i].everywhere) && cases[i].result != cases[i].want) {
            diag("%s: got %ld", cases[i].what, cases[i].result);
            wrong++;
        }
    return wrong;
}

static void privilege(int here)
{
    pid_t child = fork();
    if (child == 0) {
        if (setuid(65534) != 0)
            _exit(100);
        _exit(unprivileged_rows(here));
    }
    int status = -1;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100) {
        skip(1, "the program may not change its uid");
        return;
    }
    is_int(status, 0, "without privilege: the setting calls refused, each with its errno in order");
}

/* --- interval timers and alarm ------------------------------------------------------------- */

static struct itimerval timer_of(long interval_sec, long interval_usec, long value_sec, long value_usec)
{
    struct itimerval v = { interval_sec, interval_usec, value_sec, value_usec };
    return v;
}

static const struct itimerval disarmed = { 0, 0, 0, 0 };

static void interval_timers(int here)
{
    struct itimerval five = timer_of(0, 0, 5, 0), old;
    is_int(res(getitimer(0, BAD)), -EFAULT, "getitimer into page 0: EFAULT");
    is_int(res(setitimer(0, BAD, NULL)), -EFAULT, "setitimer from page 0: EFAULT");
    is_int(res(setitimer(0, &five, BAD)), -EFAULT, "setitimer with the old value into page 0: EFAULT");
    getitimer(0, &old);
    ok(old.value_sec == 4 || (old.value_sec == 5 && old.value_usec == 0),
       "but the timer was set (%ld.%06ld left)", old.value_sec, old.value_usec);
    setitimer(0, &disarmed, &old);
    ok(old.value_sec == 4 || old.value_sec == 5, "the old value comes back when it is replaced");
    getitimer(0, &old);
    ok(old.value_sec == 0 && old.value_usec == 0 && old.interval_sec == 0 && old.interval_usec == 0,
       "a disarmed timer reads all zero");

    /* alarm: whatever part of a second is left counts as one. */
    struct itimerval half = timer_of(0, 0, 0, 500000);
    setitimer(0, &half, NULL);
    is_int(alarm(0), 1, "alarm(0) with half a second left: 1");
    if (!here) {
        skip(10, "the values read back are whole ticks only on this system");
        return;
    }
    struct itimerval two_and_a_bit = timer_of(0, 0, 2, 100000);
    setitimer(0, &two_and_a_bit, NULL);
    is_int(alarm(0), 3, "alarm(0) with 2.1 seconds left: 3");

    /* Values and intervals round up to whole ticks of 10 ms; the virtual and profiling timers
       get one tick more for the tick already begun. */
    static const struct {
        int which;
        struct itimerval set;
        long interval_usec;
        long value_usec[2]; /* before and after one tick passes */
    } rounding[] = {
        { 0, { 0, 1, 3, 1 }, 10000, { 10000, 0 } },
        { 1, { 0, 15000, 5, 1 }, 20000, { 20000, 10000 } },
        { 2, { 0, 10001, 7, 10001 }, 20000, { 30000, 20000 } },
    };
    for (unsigned i = 0; i < sizeof rounding / sizeof rounding[0]; i++) {
        setitimer(rounding[i].which, &rounding[i].set, NULL);
        getitimer(rounding[i].which, &old);
        setitimer(rounding[i].which, &disarmed, NULL);
        long sec = rounding[i].set.value_sec;
        ok(old.interval_sec == 0 && old.interval_usec == rounding[i].interval_usec &&
               old.value_sec == sec &&
               (old.value_usec == rounding[i].value_usec[0] || old.value_usec == rounding[i].value_usec[1]),
           "timer %d set to %ld.%06ld every %ld us reads %ld.%06ld every %ld.%06ld", rounding[i].which, sec,
           rounding[i].set.value_usec, rounding[i].set.interval_usec, old.value_sec, old.value_usec,
           old.interval_sec, old.interval_usec);
    }

    /* A value beyond 42949672 seconds is the most ticks there are; the real timer is armed
       with the largest signed count of them. */
    struct itimerval far = timer_of(50000000, 0, 50000000, 0);
    setitimer(0, &far, NULL);
    getitimer(0, &old);
    setitimer(0, &disarmed, NULL);
    ok(old.interval_sec == 42949672 && old.interval_usec == 950000,
       "an interval of 50000000 seconds reads 0xffffffff ticks (%ld.%06ld)", old.interval_sec, old.interval_usec);
    ok(old.value_sec == 21474836 && old.value_usec <= 470000 && old.value_usec >= 450000,
       "its value reads 0x7fffffff ticks at most (%ld.%06ld)", old.value_sec, old.value_usec);
    /* The virtual and profiling timers keep the most ticks there are (and stay armed), and
       the last second's microseconds do not carry a value past them. */
    struct itimerval last_second = timer_of(0, 0, 42949672, 999999);
    for (int which = 1; which <= 2; which++) {
        setitimer(which, &far, NULL);
        getitimer(which, &old);
        setitimer(which, &disarmed, NULL);
        ok(old.value_sec == 42949672 && old.value_usec >= 940000,
           "timer %d set to 50000000 seconds stays armed (%ld.%06ld)", which, old.value_sec, old.value_usec);
        setitimer(which, &last_second, NULL);
        getitimer(which, &old);
        setitimer(which, &disarmed, NULL);
        ok(old.value_sec == 42949672 && old.value_usec >= 940000,
           "timer %d set to 42949672.999999 seconds reads the most ticks (%ld.%06ld)", which, old.value_sec,
           old.value_usec);
    }
}

/* The virtual and profiling timers fire on the task's own time: each signal comes from the
   kernel, and a repeating timer fires again at its interval. */
static volatile int timer_signals[2], timer_codes[2];

static void on_timer(int sig, siginfo_t *info, void *uc)
{
    (void)uc;
    int i = sig == SIGPROF;
    timer_signals[i]++;
    timer_codes[i] = info->si_code;
}

static void cpu_timers(void)
{
    static const struct {
        int which, sig;
        const char *name;
    } timers[] = { { 1, SIGVTALRM, "virtual" }, { 2, SIGPROF, "profiling" } };
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)on_timer;
    sa.sa_flags = SA_SIGINFO;
    for (unsigned i = 0; i < 2; i++) {
        rt_sigaction(timers[i].sig, &sa, NULL, sizeof(sigset_t));
        struct itimerval every_20ms = timer_of(0, 20000, 0, 20000);
        struct tms start, now;
        times(&start);
        setitimer(timers[i].which, &every_20ms, NULL);
        /* Spin in user mode for at least 150 ms of the task's time (bounded in passes). */
        long spent = 0;
        for (long pass = 0; pass < 400000000 && spent < 15 && timer_signals[i] < 3; pass++)
            if (pass % 4096 == 0) {
                times(&now);
                spent = now.utime + now.stime - start.utime - start.stime;
            }
        setitimer(timers[i].which, &disarmed, NULL);
        ok(timer_signals[i] >= 3, "the %s timer fired again at its interval (%d times)", timers[i].name,
           timer_signals[i]);
        is_int(timer_codes[i], 0x80, "its signal comes from the kernel");
        sa.sa_handler = 0;
        sa.sa_flags = 0;
        rt_sigaction(timers[i].sig, &sa, NULL, sizeof(sigset_t));
        sa.sa_handler = (unsigned long)on_timer;
        sa.sa_flags = SA_SIGINFO;
    }
}

/* --- nanosleep ----------------------------------------------------------------------------- */

static volatile int alarms;

static void on_alarm(int sig)
{
    (void)sig;
    alarms++;
}

static void sleeping(int here)
{
    struct timespec minus_one_ns = { 0, -1 }, rem = { -1, -1 };
    is_int(res(nanosleep(&minus_one_ns, NULL)), -EINVAL, "nanosleep of -1 nanoseconds: EINVAL");
    if (here)
        is_int(res(nanosleep(BAD, NULL)), -EFAULT, "nanosleep from page 0: EFAULT");
    else
        skip(1, "qemu-mipsel answers a request in page 0 with EINVAL");

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)on_alarm;
    rt_sigaction(SIGALRM, &sa, NULL, sizeof(sigset_t));
    struct itimerval soon = timer_of(0, 0, 0, 100000);
    struct timespec second = { 1, 0 };
    setitimer(0, &soon, NULL);
    long r = res(nanosleep(&second, &rem));
    is_int(r, -EINTR, "nanosleep cut short by a signal: EINTR");
    ok(alarms == 1, "after the handler ran");
    ok(rem.tv_sec == 0 && rem.tv_nsec >= 700000000 && rem.tv_nsec <= 1000000000,
       "with what was left of the second in rem (%ld.%09ld)", rem.tv_sec, rem.tv_nsec);
    if (here)
        is_int(rem.tv_nsec % 10000000, 0, "in whole ticks");
    else
        skip(1, "the time left is whole ticks only on this system");

    if (here) {
        setitimer(0, &soon, NULL);
        is_int(res(nanosleep(&second, BAD)), -EFAULT, "cut short with rem in page 0: EFAULT");
        ok(alarms == 2, "after the handler ran");
    } else {
        skip(2, "qemu-mipsel leaves a rem in page 0 unwritten and reports EINTR");
    }
    sa.sa_handler = 0;
    rt_sigaction(SIGALRM, &sa, NULL, sizeof(sigset_t));
}

/* --- sysinfo ------------------------------------------------------------------------------- */

static void figures(int here)
{
    struct sysinfo info;
    is_int(res(sysinfo(BAD)), -EFAULT, "sysinfo into page 0: EFAULT");
    struct tms tm;
    long t0 = res(times(&tm));
    is_int(res(sysinfo(&info)), 0, "sysinfo");
    long t1 = res(times(&tm));
    /* A modern host's figures pass through qemu-mipsel's 32-bit copy, which can leave the free
       memory above the total. */
    ok(info.totalram > 0 && (!here || info.freeram <= info.totalram) && info.procs >= 1,
       "memory and processes (%lu of %lu free, %u processes)", info.freeram, info.totalram, info.procs);
    if (!here) {
        skip(4, "the figures are this system's");
        return;
    }
    ok(info.uptime >= t0 / 100 && info.uptime <= t1 / 100, "uptime %ld is the ticks since boot / 100", info.uptime);
    ok(info.mem_unit == 1 && info.totalram <= 16u << 20 && info.totalram % 4096 == 0 && info.totalhigh == 0,
       "memory in bytes (unit %u), no high memory", info.mem_unit);
    ok((info.loads[0] | info.loads[1] | info.loads[2]) % 32 == 0,
       "the load averages carry 16 fraction bits from 11 (%lu %lu %lu)", info.loads[0], info.loads[1], info.loads[2]);
    int pipefd[2];
    pipe(pipefd);
    pid_t child = fork();
    if (child == 0) {
        char c;
        close(pipefd[1]);
        read(pipefd[0], &c, 1);
        _exit(0);
    }
    close(pipefd[0]);
    struct sysinfo with_child;
    sysinfo(&with_child);
    close(pipefd[1]);
    waitpid(child, NULL, 0);
    is_int(with_child.procs, info.procs + 1, "a living child counts one process more");
}

int main(void)
{
    int here = on_this_system();
    reading();
    setting(here);
    discipline(here);
    privilege(here);
    interval_timers(here);
    cpu_timers();
    sleeping(here);
    figures(here);
    return done_testing();
}
