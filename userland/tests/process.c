/* Processes as a program sees them: wait's options, status words and usage record, an ignored
   SIGCHLD, clone children (their signal at the end, __WCLONE and __WALL, CLONE_PARENT, after an
   execve), vfork, the signal state execve keeps, process groups and sessions, resource limits and usage, the interval timers and
   nanosleep's checks, prctl, the descriptors a fork copies, the scheduling calls, personality and
   capget, the host identity, supplementary groups, reboot's and capset's refusals, the user-
   and group-id rules with their capability effects. Under
   qemu-mipsel the host kernel answers the same calls.

   Where a modern host differs (not checked here): it reaps a zombie even when wait's status
   or usage address faults, where this system leaves the zombie for the next wait; it takes
   wait's option 8 as WCONTINUED and fills more usage counters; getitimer with a null
   address succeeds there; getrusage(1) is a valid request there; and the checks that need a
   second user run only where the program may change its uid. */
#include <abi/reboot.h>
#include <abi/resource.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

struct itimerval {
    long interval_sec, interval_usec, value_sec, value_usec;
};

/* The result of a call, or minus errno. */
static long res(long r)
{
    return r == -1 ? -errno : r;
}

static void pause_a_little(void)
{
    struct timespec t = { 0, 50000000 };
    nanosleep(&t, NULL);
}

/* A child that does nothing but wait a little and exit with `code`. */
static pid_t lingering_child(int code)
{
    pid_t child = fork();
    if (child == 0) {
        pause_a_little();
        _exit(code);
    }
    return child;
}

/* --- wait ---------------------------------------------------------------------------------- */

static void exit_statuses(void)
{
    static const int codes[] = { 0, 1, 255, 256, 300, -1 };
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        pid_t child = fork();
        if (child == 0)
            _exit(codes[i]);
        int status = -1;
        ok(waitpid(child, &status, 0) == child && status == (codes[i] & 0xff) << 8,
           "_exit(%d): status %#x", codes[i], (codes[i] & 0xff) << 8);
    }
}

static void wait_options(int here)
{
    int status;
    errno = 0;
    ok(waitpid(-1, &status, 0) == -1 && errno == ECHILD, "no children: ECHILD");
    errno = 0;
    ok(waitpid(-1, &status, 0x10) == -1 && errno == EINVAL, "an unknown option bit: EINVAL");
    errno = 0;
    ok(waitpid(-1, &status, 0x10 | WNOHANG) == -1 && errno == EINVAL,
       "an unknown bit with WNOHANG: EINVAL");
    is_int(res(waitpid(-1, &status, 4)), -EINVAL, "option 4: EINVAL");
    /* The host takes 8 as WCONTINUED; here it is no option. */
    if (here)
        is_int(res(waitpid(-1, &status, 8)), -EINVAL, "option 8: EINVAL");
    else
        skip(1, "8 is an option on the host");

    pid_t child = lingering_child(1);
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(waitpid(child, &status, WNOHANG)), 0, "WNOHANG while it runs: 0" },
        { res(waitpid(child + 1000, &status, WNOHANG)), -ECHILD, "another pid: ECHILD" },
        { res(waitpid(-child, &status, WNOHANG)), -ECHILD, "a group it is not in: ECHILD" },
        { res(waitpid(0, &status, WNOHANG)), 0, "the caller's group: 0" },
        { res(waitpid(-1, &status, WNOHANG)), 0, "any child: 0" },
        { res(waitpid(child, &status, 0x80000000)), -ECHILD, "__WCLONE: not a clone child, ECHILD" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);
    ok(waitpid(child, &status, 0x40000000) == child && status == 1 << 8, "__WALL reaps it");

    /* A stopped child: only with WUNTRACED, and only once. */
    child = fork();
    if (child == 0) {
        kill(getpid(), SIGSTOP);
        _exit(4);
    }
    pause_a_little();
    is_int(res(waitpid(child, &status, WNOHANG)), 0, "a stop without WUNTRACED: 0");
    /* A status that cannot be stored leaves the stop to be reported (the host drops it). */
    if (here)
        is_int(res(waitpid(child, (int *)16, WNOHANG | WUNTRACED)), -EFAULT,
               "with a status address in page 0: EFAULT, the stop kept for the next wait");
    else
        skip(1, "the host drops the stop's report when its status cannot be stored");
    ok(waitpid(child, &status, WNOHANG | WUNTRACED) == child && status == (SIGSTOP << 8 | 0x7f),
       "with WUNTRACED: (SIGSTOP << 8) | 0x7f");
    is_int(res(waitpid(child, &status, WNOHANG | WUNTRACED)), 0, "the stop is reported once");
    kill(child, SIGKILL);
    ok(waitpid(child, &status, 0) == child && status == SIGKILL, "SIGKILL ends the stopped child");
}

/* The usage wait4 reports is the child's own and its reaped children's: the processor time it
   used (here at least 3 ticks by its own times) and its minor faults (40 fresh pages at least,
   of the 41 it touches after the break);
   the reaped child's figures then count in the parent's RUSAGE_CHILDREN. A usage record that
   cannot be written is EFAULT. This system fills no other counter. */
static void wait_usage(int here)
{
    struct rusage before, ru, after;
    getrusage(RUSAGE_CHILDREN, &before);
    pid_t child = fork();
    if (child == 0) {
        volatile char *pages = sbrk(41 * 4096);
        for (int i = 0; i < 41; i++)
            pages[i * 4096] = 1;
        struct tms t;
        do
            times(&t);
        while (t.tms_utime + t.tms_stime < 3);
        _exit(2);
    }
    int status = -1;
    memset(&ru, 0x5a, sizeof ru);
    is_int(res(wait4(child, &status, 0, &ru)), child, "wait4 with a usage record");
    is_int(status, 2 << 8, "and the status");
    long used_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L +
                   (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
    ok(used_ms >= 30, "the child's processor time: at least 3 ticks (%ld ms)", used_ms);
    ok(ru.ru_utime.tv_usec >= 0 && ru.ru_utime.tv_usec < 1000000 && ru.ru_stime.tv_usec >= 0 &&
           ru.ru_stime.tv_usec < 1000000, "microseconds below a second");
    ok(ru.ru_minflt >= 40, "its minor faults: at least its 40 fresh pages (%d)", ru.ru_minflt);
    if (here)
        ok(!ru.ru_maxrss && !ru.ru_ixrss && !ru.ru_idrss && !ru.ru_isrss && !ru.ru_inblock &&
               !ru.ru_oublock && !ru.ru_msgsnd && !ru.ru_msgrcv && !ru.ru_nsignals && !ru.ru_nvcsw &&
               !ru.ru_nivcsw,
           "no counter but the three fault counts is filled");
    else
        skip(1, "the host fills more counters");
    getrusage(RUSAGE_CHILDREN, &after);
    ok(after.ru_minflt - before.ru_minflt >= ru.ru_minflt && after.ru_utime.tv_sec * 1000000L +
           after.ru_utime.tv_usec + after.ru_stime.tv_sec * 1000000L + after.ru_stime.tv_usec -
           (before.ru_utime.tv_sec * 1000000L + before.ru_utime.tv_usec +
            before.ru_stime.tv_sec * 1000000L + before.ru_stime.tv_usec) >= used_ms * 1000L,
       "RUSAGE_CHILDREN counts the reaped child");

    /* A child's record includes the children it reaped itself. */
    child = fork();
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            struct tms t;
            do
                times(&t);
            while (t.tms_utime + t.tms_stime < 3);
            _exit(0);
        }
        waitpid(grandchild, NULL, 0);
        _exit(0);
    }
    memset(&ru, 0x5a, sizeof ru);
    wait4(child, &status, 0, &ru);
    used_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L +
              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
    ok(used_ms >= 30, "a child's usage includes the grandchild it reaped (%ld ms)", used_ms);

    child = fork();
    if (child == 0)
        _exit(0);
    pause_a_little();
    is_int(res(wait4(child, &status, 0, (void *)16)), -EFAULT, "wait4 with the usage in page 0: EFAULT");
    if (here)
        is_int(res(wait4(child, &status, 0, NULL)), child, "the child stays for the next wait");
    else
        skip(1, "the host reaps it all the same");
}

/* A parent whose SIGCHLD action is SIG_IGN keeps no zombie: the child is reaped when the signal
   is taken, and a wait then finds no child. */
static void ignored_child_signal(int here)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    rt_sigaction(SIGCHLD, &sa, &old, sizeof(sigset_t));
    pid_t child = fork();
    if (child == 0)
        _exit(3);
    pause_a_little();
    pause_a_little();
    int status = -1;
    is_int(res(waitpid(child, &status, WNOHANG)), -ECHILD, "SIGCHLD ignored: the ended child is reaped");
    is_int(res(waitpid(-1, &status, 0)), -ECHILD, "a wait for any child: ECHILD at once");

    /* The ignored signal does not cut a slow call short: a read of a pipe goes on through a
       child's end and gets what another child writes later. */
    int fds[2];
    if (pipe(fds))
        bail_out("cannot make a pipe");
    pid_t writer = fork();
    if (writer == 0) {
        for (int i = 0; i < 6; i++)
            pause_a_little();
        write(fds[1], "w", 1);
        _exit(0);
    }
    child = fork();
    if (child == 0) {
        pause_a_little();
        _exit(0);
    }
    char c = 0;
    is_int(res(read(fds[0], &c, 1)), 1, "a read through a child's end with SIGCHLD ignored");
    ok(c == 'w', "gets the byte written after it");
    close(fds[0]);
    close(fds[1]);
    for (int i = 0; i < 10 && res(waitpid(-1, NULL, WNOHANG)) != -ECHILD; i++)
        pause_a_little();

    /* Ignored, SIGCHLD is still sent: blocked, it waits pending (a modern host sends none), and
       taken once unblocked it reaps the child. */
    sigset_t chld = { { 1u << (SIGCHLD - 1), 0, 0, 0 } }, pending;
    rt_sigprocmask(SIG_BLOCK, &chld, NULL, sizeof chld);
    child = fork();
    if (child == 0)
        _exit(3);
    pause_a_little();
    pause_a_little();
    rt_sigpending(&pending, sizeof pending);
    if (here)
        is_int(pending.sig[0] & chld.sig[0], chld.sig[0], "ignored and blocked, SIGCHLD is pending");
    else
        skip(1, "the host sends no ignored SIGCHLD");
    rt_sigprocmask(SIG_UNBLOCK, &chld, NULL, sizeof chld);
    is_int(res(waitpid(child, &status, WNOHANG)), -ECHILD, "once unblocked, the child is reaped");
    rt_sigaction(SIGCHLD, &old, NULL, sizeof(sigset_t));
}

/* --- clone children ------------------------------------------------------------------------ */

/* clone (4120) without a new stack or CLONE_VM: the child runs on a copy of the caller's memory,
   as after fork, and returns 0 here too. */
static long clone_flags(unsigned long flags)
{
    return res(syscall(4120, flags, 0));
}

static volatile int usr1_count;
static siginfo_t usr1_info;

static void usr1_handler(int sig, siginfo_t *info, void *uc)
{
    (void)sig;
    (void)uc;
    usr1_info = *info;
    usr1_count++;
}

static void set_usr1_handler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)usr1_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    rt_sigaction(SIGUSR1, &sa, NULL, sizeof(sigset_t));
}

static volatile int ending_signal;

static void note_ending_signal(int sig)
{
    ending_signal = sig;
}

/* In a program executed while a clone child made with SIGUSR1 runs: waits for the child and
   returns the signal its end sent (0 for none). */
static int await_clone_child(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)note_ending_signal;
    sa.sa_flags = SA_RESTART;
    rt_sigaction(SIGUSR1, &sa, NULL, sizeof(sigset_t));
    rt_sigaction(SIGCHLD, &sa, NULL, sizeof(sigset_t));
    waitpid(-1, NULL, 0x40000000);
    return ending_signal;
}

/* The low byte of clone's flags is the signal the child sends at its end; a child whose signal
   is not SIGCHLD is a clone child, found only by __WCLONE or __WALL. CLONE_PARENT makes a
   sibling, CLONE_PID is the boot task's alone, and a child that executes a program, or whose
   caller does, ends with SIGCHLD unless it holds the kill capability. qemu-mipsel refuses a
   clone without CLONE_VM whose signal is not SIGCHLD, and the host has no CLONE_PID: this
   system only. */
static void clone_children(const char *self)
{
    int status = -1;
    set_usr1_handler();
    usr1_count = 0;
    long child = clone_flags(SIGUSR1);
    if (child == 0) {
        pause_a_little();
        _exit(5);
    }
    for (int i = 0; i < 100 && !usr1_count; i++)
        pause_a_little();
    is_int(usr1_count, 1, "a child made with SIGUSR1 as its signal sends it at its end");
    ok(usr1_info.si_code == 1 && usr1_info.si_pid == child && usr1_info.si_status == 5,
       "with the child class's information: CLD_EXITED, its pid and status 5");
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(waitpid(child, &status, WNOHANG)), -ECHILD, "a wait without __WCLONE does not see it: ECHILD" },
        { res(waitpid(-1, &status, WNOHANG)), -ECHILD, "nor a wait for any child" },
        { res(waitpid(child, &status, WNOHANG | 0x80000000)), child, "__WCLONE reaps it" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);
    is_int(status, 5 << 8, "its status: exit 5");

    usr1_count = 0;
    child = clone_flags(0);
    if (child == 0)
        _exit(6);
    pause_a_little();
    pause_a_little();
    is_int(res(waitpid(-1, &status, WNOHANG)), -ECHILD, "a child with no signal at its end: only a clone child");
    status = -1;
    ok(waitpid(-1, &status, 0x40000000) == child && status == 6 << 8 && usr1_count == 0,
       "__WALL reaps it, and no signal came");

    is_int(clone_flags(0x1000 | SIGCHLD), -EPERM, "CLONE_PID from a process: EPERM");
    is_int(res(waitpid(-1, &status, WNOHANG)), -ECHILD, "and there is no child");

    /* CLONE_PARENT from a child: the new task is the caller's sibling, this program's child. */
    pid_t me = getpid();
    child = fork();
    if (child == 0) {
        long sibling = clone_flags(0x8000 | SIGCHLD);
        if (sibling == 0)
            _exit(getppid() == me ? 11 : 12);
        _exit(res(waitpid(-1, NULL, WNOHANG)) == -ECHILD ? 20 : 21);
    }
    ok(waitpid(child, &status, 0) == child && status == 20 << 8,
       "CLONE_PARENT: the caller has no child to wait for");
    status = -1;
    ok(waitpid(-1, &status, 0) > 0 && status == 11 << 8,
       "the caller's parent reaps it, which getppid named");

    /* A clone child that executes a program: its signal stays for a caller that holds the kill
       capability (root), and becomes SIGCHLD for an ordinary user's. */
    for (int user = 0; user < 2; user++) {
        child = fork();
        if (child == 0) {
            if (user && setresuid(79, 79, 79))
                _exit(100);
            set_usr1_handler();
            usr1_count = 0;
            long grandchild = clone_flags(SIGUSR1);
            if (grandchild == 0) {
                char *args[] = { (char *)self, "exit", NULL }, *env[] = { NULL };
                execve(self, args, env);
                _exit(99);
            }
            int st = -1, bits = 0;
            for (int i = 0; i < 100 && res(waitpid(grandchild, &st, WNOHANG | 0x40000000)) == 0; i++)
                pause_a_little();
            bits |= st == 9 << 8;
            bits |= (usr1_count == (user ? 0 : 1)) << 1;
            _exit(bits);
        }
        waitpid(child, &status, 0);
        if (status >> 8 == 100) {
            skip(2, "no other user for this program");
            continue;
        }
        ok((status >> 8 & 1) != 0, "%s: the clone child executed a program and ended", user ? "user" : "root");
        ok((status >> 8 & 2) != 0, "%s: its signal at the end was %s", user ? "user" : "root",
           user ? "SIGCHLD, not SIGUSR1" : "still SIGUSR1");
    }

    /* The same when the caller executes a program before the clone child ends: the program
       (this one, "clone-ended") reports which signal came. */
    for (int user = 0; user < 2; user++) {
        child = fork();
        if (child == 0) {
            if (user && setresuid(79, 79, 79))
                _exit(100);
            long grandchild = clone_flags(SIGUSR1);
            if (grandchild == 0) {
                for (int i = 0; i < 6; i++)
                    pause_a_little();
                _exit(0);
            }
            char *args[] = { (char *)self, "clone-ended", NULL }, *env[] = { NULL };
            execve(self, args, env);
            _exit(99);
        }
        waitpid(child, &status, 0);
        if (status >> 8 == 100) {
            skip(1, "no other user for this program");
            continue;
        }
        is_int(status, (user ? SIGCHLD : SIGUSR1) << 8,
               "%s: after the caller's execve the clone child's signal was %s", user ? "user" : "root",
               user ? "SIGCHLD" : "still SIGUSR1");
    }
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    rt_sigaction(SIGUSR1, &dfl, NULL, sizeof(sigset_t));
}

/* vfork's clone (CLONE_VFORK | CLONE_VM | SIGCHLD) with the child on a stack of its own, all in
   registers: the child sleeps 100 ms (so that a parent that did not wait would come back first),
   stores 1 at `flag`, and then executes `path` with `argv` or, without a path, exits with 6. The
   child's pid, or minus errno. */
static long vfork_child(volatile int *flag, const char *path, char *const *argv)
{
    static char stack[2048] __attribute__((aligned(16)));
    static const struct timespec nap = { 0, 100000000 };
    static char *const no_env[] = { NULL };
    register long v0 __asm__("$2") = 4120;
    register long a0 __asm__("$4") = 0x4000 | 0x100 | SIGCHLD;
    register long a1 __asm__("$5") = (long)(stack + sizeof stack - 32);
    register long a3 __asm__("$7");
    register long s0 __asm__("$16") = (long)path;
    register long s1 __asm__("$17") = (long)argv;
    register long s2 __asm__("$18") = (long)flag;
    register long s3 __asm__("$19") = (long)&nap;
    register long s4 __asm__("$20") = (long)no_env;
    __asm__ volatile(".set push\n.set noreorder\n"
                     "syscall\n"
                     "bnez $7, 1f\n"
                     "nop\n"
                     "bnez $2, 1f\n"
                     "nop\n"
                     /* the child: nanosleep(&nap, 0) */
                     "move $4, $19\n"
                     "move $5, $0\n"
                     "li $2, 4166\n"
                     "syscall\n"
                     "li $8, 1\n"
                     "sw $8, 0($18)\n"
                     "beqz $16, 2f\n"
                     "nop\n"
                     "move $4, $16\n"
                     "move $5, $17\n"
                     "move $6, $20\n"
                     "li $2, 4011\n" /* execve */
                     "syscall\n"
                     "2:\n"
                     "li $4, 6\n"
                     "li $2, 4001\n" /* exit */
                     "syscall\n"
                     "1:\n"
                     ".set pop"
                     : "+r"(v0), "+r"(a0), "+r"(a1), "=r"(a3)
                     : "r"(s0), "r"(s1), "r"(s2), "r"(s3), "r"(s4)
                     : "$1", "$3", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
                       "$24", "$25", "hi", "lo", "memory");
    return a3 ? -v0 : v0;
}

/* vfork: the caller goes on only once the child has given up the memory they share, by
   executing a program (which then still runs) or by its end. qemu-mipsel makes a vfork an
   ordinary fork: this system only. */
static void vfork_waits(const char *self)
{
    static volatile int flag;
    char *args[] = { (char *)self, "nap", NULL };
    int status = -1;
    flag = 0;
    long child = vfork_child(&flag, NULL, NULL);
    ok(child > 0 && flag == 1, "vfork and exit: the parent goes on after the child's end");
    ok(waitpid(child, &status, WNOHANG) == child && status == 6 << 8, "which it can reap at once");
    flag = 0;
    child = vfork_child(&flag, self, args);
    ok(child > 0 && flag == 1, "vfork and execve: the parent goes on after the child's execve");
    is_int(res(waitpid(child, &status, WNOHANG)), 0, "while the program it executed still runs");
    ok(waitpid(child, &status, 0) == child && status == 9 << 8, "which then ends");
}

/* --- what execve keeps of the signal state ------------------------------------------------- */

static void caught(int sig)
{
    (void)sig;
}

/* In the program executed by exec_keeps_signal_state: one bit for each thing that is as it
   should be. */
static int signals_after_execve(void)
{
    struct sigaction usr1, usr2;
    sigset_t blocked, pending;
    rt_sigaction(SIGUSR1, NULL, &usr1, sizeof(sigset_t));
    rt_sigaction(SIGUSR2, NULL, &usr2, sizeof(sigset_t));
    rt_sigprocmask(SIG_BLOCK, NULL, &blocked, sizeof blocked);
    rt_sigpending(&pending, sizeof pending);
    const unsigned hup = 1u << (SIGHUP - 1);
    int bits = usr1.sa_handler == SIG_DFL && !usr1.sa_flags && !usr1.sa_mask.sig[0];
    bits |= (usr2.sa_handler == SIG_IGN && !usr2.sa_flags && !usr2.sa_mask.sig[0]) << 1;
    bits |= (blocked.sig[0] == hup) << 2;
    bits |= (pending.sig[0] == hup) << 3;
    return bits;
}

/* execve sets a caught signal's action back to the default and keeps an ignored one ignored,
   both without flags or mask; the blocked mask and a pending signal stay (qemu-mipsel starts
   the new program with a mask of its own and nothing pending, where the host's kernel keeps
   them: checked here only). */
static void exec_keeps_signal_state(const char *self, int here)
{
    pid_t child = fork();
    if (child == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = (unsigned long)caught;
        sa.sa_flags = SA_RESTART;
        sa.sa_mask.sig[0] = 1u << (SIGINT - 1);
        rt_sigaction(SIGUSR1, &sa, NULL, sizeof(sigset_t));
        sa.sa_handler = SIG_IGN;
        rt_sigaction(SIGUSR2, &sa, NULL, sizeof(sigset_t));
        sigset_t hup = { { 1u << (SIGHUP - 1), 0, 0, 0 } };
        rt_sigprocmask(SIG_BLOCK, &hup, NULL, sizeof hup);
        kill(getpid(), SIGHUP);
        char *args[] = { (char *)self, "signals", NULL }, *env[] = { NULL };
        execve(self, args, env);
        _exit(99);
    }
    int status = -1;
    waitpid(child, &status, 0);
    static const char *const rows[] = {
        "after execve a caught signal has the default action, no flags, no mask",
        "an ignored one stays ignored, without flags or mask",
        "the blocked mask stays",
        "and so does the pending signal",
    };
    for (int i = 0; i < 4; i++) {
        if (i >= 2 && !here)
            skip(1, "qemu starts a program with its own mask");
        else
            ok(WIFEXITED(status) && (status >> 8 & 1 << i) != 0, "%s", rows[i]);
    }
}

/* --- process groups and sessions ------------------------------------------------------------ */

static void groups_and_sessions(void)
{
    const pid_t nobody = 0x7ffffff0;
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(setpgid(0, -1)), -EINVAL, "setpgid to group -1: EINVAL" },
        { res(setpgid(nobody, -1)), -EINVAL, "setpgid of a missing pid to -1: EINVAL first" },
        { res(setpgid(nobody, 0)), -ESRCH, "setpgid of a missing pid: ESRCH" },
        { res(getpgid(nobody)), -ESRCH, "getpgid of a missing pid: ESRCH" },
        { res(getsid(nobody)), -ESRCH, "getsid of a missing pid: ESRCH" },
        { res(getpgid(0)), getpgrp(), "getpgid(0) is getpgrp" },
        { res(getsid(0)), getsid(getpid()), "getsid(0) is the caller's" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);

    /* setsid makes the child a leader of a new session; a leader can do neither again. */
    int status;
    pid_t child = fork();
    if (child == 0) {
        int bits = res(setsid()) == getpid();
        bits |= (res(setsid()) == -EPERM) << 1;
        bits |= (res(setpgid(0, 0)) == -EPERM) << 2;
        bits |= (getsid(0) == getpid() && getpgrp() == getpid()) << 3;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    ok((status >> 8 & 1) != 0, "setsid: the new session is the pid");
    ok((status >> 8 & 2) != 0, "setsid by a session leader: EPERM");
    ok((status >> 8 & 4) != 0, "setpgid of a session leader: EPERM");
    ok((status >> 8 & 8) != 0, "session and group are the pid");

    child = lingering_child(0);
    is_int(res(setpgid(child, child)), 0, "setpgid of a child to a group of its own");
    is_int(res(getpgid(child)), child, "getpgid sees it");
    is_int(res(setpgid(child, nobody)), -EPERM, "to a group nobody has: EPERM");
    is_int(res(setpgid(child, getpgrp())), 0, "back to the caller's group");
    waitpid(child, &status, 0);

    /* A child that has made a session of its own is out of the caller's reach. */
    int ready[2], done[2];
    if (pipe(ready) || pipe(done))
        bail_out("cannot make a pipe");
    child = fork();
    if (child == 0) {
        char c = (char)(setsid() == getpid());
        write(ready[1], &c, 1);
        read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    read(ready[0], &c, 1);
    ok(c == 1, "the child leads a session of its own");
    is_int(res(setpgid(child, child)), -EPERM, "setpgid of a child in another session: EPERM");
    is_int(res(setpgid(child, getpgrp())), -EPERM, "also to the caller's group");
    is_int(res(getsid(child)), child, "getsid of it reads its session");
    write(done[1], &c, 1);
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    close(done[0]);
    close(done[1]);
}

/* --- limits and usage ------------------------------------------------------------------------ */

static void limits(int here)
{
    struct rlimit r, old;
    const struct rlimit reversed = { 10, 5 };
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(getrlimit(RLIMIT_RSS, &old)), 0, "getrlimit" },
        { res(getrlimit(100, &r)), -EINVAL, "getrlimit of resource 100: EINVAL" },
        { res(setrlimit(100, &old)), -EINVAL, "setrlimit of resource 100: EINVAL" },
        { res(getrlimit(RLIMIT_RSS, (void *)16)), -EFAULT, "getrlimit into page 0: EFAULT" },
        { res(setrlimit(RLIMIT_RSS, (void *)16)), -EFAULT, "setrlimit from page 0: EFAULT" },
        { res(setrlimit(RLIMIT_RSS, &reversed)), -EINVAL, "a current value above the maximum: EINVAL" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);
    ok(getrlimit(RLIMIT_RSS, &r) == 0 && r.rlim_cur == old.rlim_cur && r.rlim_max == old.rlim_max,
       "the refused calls changed nothing");
    struct rlimit files, many = { 2000000, 2000000 };
    getrlimit(RLIMIT_NOFILE, &files);
    is_int(res(setrlimit(RLIMIT_NOFILE, &many)), -EPERM, "open files above 1048576, even for root: EPERM");
    ok(getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur == files.rlim_cur && r.rlim_max == files.rlim_max,
       "and the limit is unchanged");

    char usage[72];
    is_int(res(getrusage(0, (void *)usage)), 0, "getrusage of the caller");
    is_int(res(getrusage(-1, (void *)usage)), 0, "getrusage of the reaped children");
    is_int(res(getrusage(2, (void *)usage)), -EINVAL, "getrusage(2): EINVAL");
    is_int(res(getrusage(-2, (void *)usage)), -EINVAL, "getrusage(-2): EINVAL");
    is_int(res(getrusage(0, (void *)16)), -EFAULT, "getrusage into page 0: EFAULT");
    is_int(res(times((void *)16)), -EFAULT, "times into page 0: EFAULT");

    /* An ordinary user may lower a maximum but not raise it again. */
    int status;
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(77, 77, 77))
            _exit(100);
        struct rlimit core;
        getrlimit(RLIMIT_CORE, &core);
        struct rlimit lower = { 0, core.rlim_max > 1000 ? 1000 : core.rlim_max - 1 };
        struct rlimit higher = { 0, lower.rlim_max + 1 };
        int bits = res(setrlimit(RLIMIT_CORE, &lower)) == 0;
        bits |= (res(setrlimit(RLIMIT_CORE, &higher)) == -EPERM) << 1;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    if (status >> 8 == 100) {
        skip(2, "no other user for this program");
    } else {
        ok((status >> 8 & 1) != 0, "an ordinary user lowers a maximum");
        ok((status >> 8 & 2) != 0, "and raising it again: EPERM");
    }

    /* A user at its process limit cannot fork; the refused fork leaves no child. A zombie
       still counts until it is reaped. */
    child = fork();
    if (child == 0) {
        if (setresuid(78, 78, 78))
            _exit(100);
        struct rlimit two = { 2, 2 }, one = { 1, 1 };
        if (setrlimit(RLIMIT_NPROC, &two))
            _exit(101);
        int bits = 0;
        /* qemu's own threads count against the host's limit: a child there aborts. */
        if (here) {
            pid_t zombie = fork();
            if (zombie == 0)
                _exit(0);
            pause_a_little();
            pid_t refused = fork();
            if (refused == 0)
                _exit(0);
            bits |= (zombie > 0 && refused == -1 && errno == EAGAIN) << 2;
            waitpid(zombie, NULL, 0);
            pid_t again = fork();
            if (again == 0)
                _exit(0);
            bits |= (again > 0 && waitpid(again, NULL, 0) == again) << 3;
        }
        if (setrlimit(RLIMIT_NPROC, &one))
            _exit(101);
        pid_t grandchild = fork();
        if (grandchild == 0)
            _exit(0);
        bits |= grandchild == -1 && errno == EAGAIN;
        bits |= (res(waitpid(-1, NULL, WNOHANG)) == -ECHILD) << 1;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    if (status >> 8 == 100) {
        skip(4, "no other user for this program");
    } else {
        ok((status >> 8 & 1) != 0, "fork at the user's process limit: EAGAIN");
        ok((status >> 8 & 2) != 0, "and there is no child to wait for");
        if (here) {
            ok((status >> 8 & 4) != 0, "with a limit of 2 and a zombie child: EAGAIN");
            ok((status >> 8 & 8) != 0, "once the zombie is reaped the fork succeeds");
        } else {
            skip(2, "qemu's own threads count against the host's process limit");
        }
    }
}

/* --- timers and sleeping ------------------------------------------------------------------- */

static void timers(void)
{
    struct timespec bad_ns = { 0, 1000000000 }, negative = { -1, 0 };
    struct itimerval zero = { 0, 0, 0, 0 }, old;
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(nanosleep(&bad_ns, NULL)), -EINVAL, "nanosleep of 10^9 nanoseconds: EINVAL" },
        { res(nanosleep(&negative, NULL)), -EINVAL, "nanosleep of -1 seconds: EINVAL" },
        { res(setitimer(3, &zero, NULL)), -EINVAL, "setitimer of timer 3: EINVAL" },
        { res(setitimer(-1, &zero, NULL)), -EINVAL, "setitimer of timer -1: EINVAL" },
        { res(getitimer(3, &old)), -EINVAL, "getitimer of timer 3: EINVAL" },
        { res(setitimer(0, NULL, &old)), 0, "setitimer without a value disarms" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);
    is_int(alarm(5), 0, "alarm(5) with none pending: 0");
    is_int(alarm(0), 5, "alarm(0): the 5 seconds left, rounded up");
    struct itimerval one_second = { 0, 0, 1, 0 };
    setitimer(0, &one_second, NULL);
    getitimer(0, &old);
    ok((old.value_sec == 0 && old.value_usec > 0) || (old.value_sec == 1 && old.value_usec == 0),
       "getitimer: what is left of the second, more than 0");
    setitimer(0, &zero, NULL);
}

/* --- prctl, and what a fork copies ---------------------------------------------------------- */

static int report_fd;
static volatile int reported;

static void report_handler(int sig)
{
    char c = (char)sig;
    write(report_fd, &c, 1);
    reported = 1;
}

static void parent_death_signal(void)
{
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(prctl(1 /* PR_SET_PDEATHSIG */, 129, 0, 0, 0)), -EINVAL, "parent-death signal 129: EINVAL" },
        { res(prctl(4 /* PR_SET_DUMPABLE */, 2, 0, 0, 0)), -EINVAL, "dumpable 2: EINVAL" },
        { res(prctl(3 /* PR_GET_DUMPABLE */, 0, 0, 0, 0)), 1, "a plain program is dumpable" },
        { res(prctl(8 /* PR_SET_KEEPCAPS */, 2, 0, 0, 0)), -EINVAL, "keep-capabilities 2: EINVAL" },
        { res(prctl(99, 0, 0, 0, 0)), -EINVAL, "option 99: EINVAL" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);

    /* The grandchild asks for SIGUSR2 when its parent exits, reads the request back and
       reports both through a pipe. Its parent exits only once the request is made (a byte on
       a second pipe), and the grandchild waits for the signal for up to twenty seconds (a
       loaded host running it under an emulator can take seconds). */
    int fds[2], ready[2];
    if (pipe(fds) || pipe(ready))
        bail_out("cannot make a pipe");
    pid_t parent = fork();
    if (parent == 0) {
        if (fork() == 0) {
            report_fd = fds[1];
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = (unsigned long)report_handler;
            rt_sigaction(SIGUSR2, &sa, NULL, sizeof(sigset_t));
            prctl(1, SIGUSR2, 0, 0, 0);
            int asked = -1;
            prctl(2 /* PR_GET_PDEATHSIG */, (unsigned long)&asked, 0, 0, 0);
            char c = (char)asked;
            write(fds[1], &c, 1);
            write(ready[1], &c, 1);
            for (int i = 0; i < 400 && !reported; i++)
                pause_a_little();
            _exit(0);
        }
        char c;
        read(ready[0], &c, 1);
        _exit(0);
    }
    close(ready[0]);
    close(ready[1]);
    int status;
    waitpid(parent, &status, 0);
    close(fds[1]);
    char got[4] = { 0 };
    int n = 0, r;
    while (n < 4 && (r = read(fds[0], got + n, sizeof got - n)) > 0)
        n += r;
    close(fds[0]);
    if (n != 2)
        diag("the grandchild reported %d bytes: %d %d", n, got[0], got[1]);
    ok(n == 2 && got[0] == SIGUSR2, "PR_GET_PDEATHSIG reads back SIGUSR2");
    ok(n == 2 && got[1] == SIGUSR2, "the parent's exit sends it");
}

/* A fork copies every open descriptor, past the first 32, with its close-on-exec flag; the
   first free number in the child is the parent's. */
static void fork_copies_descriptors(void)
{
    int fds[60];
    for (int i = 0; i < 60; i++)
        fds[i] = dup(1);
    if (fds[59] < 0)
        bail_out("cannot open 60 descriptors");
    fcntl(fds[40], F_SETFD, FD_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        int bad = 0;
        for (int i = 0; i < 60; i++)
            bad += fcntl(fds[i], F_GETFD, 0) != (i == 40 ? FD_CLOEXEC : 0);
        int next = fds[59] + 1;
        if (fcntl(next, F_GETFD, 0) != -1 || errno != EBADF)
            bad += 100;
        if (dup(1) != next)
            bad += 1000;
        _exit(bad > 255 ? 255 : bad);
    }
    int status;
    waitpid(child, &status, 0);
    is_int(status, 0, "the child has all 60 descriptors, close-on-exec kept, nothing beyond");
    for (int i = 0; i < 60; i++)
        close(fds[i]);
}

/* --- scheduling ---------------------------------------------------------------------------- */

struct sched_param {
    int sched_priority;
};

/* The real-time policies as root sets them (in a child, which then ends): the policy and
   priority read back, setparam's range under first-in-first-out, the interval of a
   first-in-first-out task (none) and of a round-robin one (here the nice value's slice), and a
   negative nice value through nice and setpriority, clamped at -20 (here an 11-tick slice). */
static void real_time_policies(int here)
{
    int status;
    pid_t child = fork();
    if (child == 0) {
        struct sched_param p50 = { 50 }, p0 = { 0 }, p99 = { 99 }, p100 = { 100 }, p1 = { 1 };
        struct sched_param got = { -1 };
        struct timespec ts = { -1, -1 }, rr = { -1, -1 }, fast = { -1, -1 };
        int bits = res(sched_setscheduler(0, 1, &p50)) == 0;
        bits |= (res(sched_getscheduler(0)) == 1 && res(sched_getparam(0, &got)) == 0 &&
                 got.sched_priority == 50) << 1;
        bits |= (res(sched_rr_get_interval(0, &ts)) == 0 && ts.tv_sec == 0 && ts.tv_nsec == 0) << 2;
        bits |= (res(sched_setparam(0, &p0)) == -EINVAL && res(sched_setparam(0, &p100)) == -EINVAL) << 3;
        bits |= (res(sched_setparam(0, &p99)) == 0 && res(sched_getparam(0, &got)) == 0 &&
                 got.sched_priority == 99) << 4;
        bits |= (res(sched_setscheduler(0, 2, &p1)) == 0 && res(sched_getscheduler(0)) == 2 &&
                 res(sched_rr_get_interval(0, &rr)) == 0 &&
                 (!here || (rr.tv_sec == 0 && rr.tv_nsec == 60000000))) << 5;
        bits |= (res(sched_setscheduler(0, 0, &p0)) == 0 && res(sched_getscheduler(0)) == 0) << 6;
        long niced = res(nice(-5));
        bits |= ((here ? niced == 0 : niced >= -5) && res(getpriority(0, 0)) == 25 &&
                 res(setpriority(0, 0, -30)) == 0 && res(getpriority(0, 0)) == 40 &&
                 res(sched_rr_get_interval(0, &fast)) == 0 &&
                 (!here || (fast.tv_sec == 0 && fast.tv_nsec == 110000000))) << 7;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    static const char *const rows[] = {
        "root: sched_setscheduler(first-in-first-out, 50)",
        "which sched_getscheduler and sched_getparam read back",
        "a first-in-first-out task's interval: 0",
        "sched_setparam of 0 and of 100 under first-in-first-out: EINVAL",
        "sched_setparam of 99 under first-in-first-out",
        "round-robin, 1: its interval the nice value's slice (6 ticks here)",
        "back to time-sharing",
        "nice(-5) gives 25 from getpriority, setpriority(-30) 40 (here an 11-tick slice)",
    };
    for (int i = 0; i < 8; i++)
        ok((status >> 8 & 1 << i) != 0, "%s", rows[i]);
}

/* The scheduling calls' checks, and nice and the priority calls as an ordinary user sees them.
   The round-robin interval of a time-sharing task is this system's slice (6 ticks at nice 0,
   1 tick at nice 19); the host's scheduler answers with its own figure. */
static void scheduling(int here)
{
    struct sched_param zero = { 0 }, five = { 5 }, high = { 100 }, got = { -1 };
    struct timespec ts = { -1, -1 };
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(sched_get_priority_max(1)), 99, "sched_get_priority_max(first-in-first-out)" },
        { res(sched_get_priority_max(2)), 99, "sched_get_priority_max(round-robin)" },
        { res(sched_get_priority_max(0)), 0, "sched_get_priority_max(time-sharing)" },
        { res(sched_get_priority_max(-1)), -EINVAL, "sched_get_priority_max(-1): EINVAL" },
        { res(sched_get_priority_min(1)), 1, "sched_get_priority_min(first-in-first-out)" },
        { res(sched_get_priority_min(2)), 1, "sched_get_priority_min(round-robin)" },
        { res(sched_get_priority_min(0)), 0, "sched_get_priority_min(time-sharing)" },
        { res(sched_get_priority_min(-1)), -EINVAL, "sched_get_priority_min(-1): EINVAL" },
        { res(sched_getscheduler(0)), 0, "sched_getscheduler: time-sharing" },
        { res(sched_getscheduler(-1)), -EINVAL, "sched_getscheduler(-1): EINVAL" },
        { res(sched_getscheduler(0x3fffffff)), -ESRCH, "sched_getscheduler of no task: ESRCH" },
        { res(sched_getparam(0, &got)), 0, "sched_getparam" },
        { res(sched_getparam(0, NULL)), -EINVAL, "sched_getparam into a null address: EINVAL" },
        { res(sched_getparam(-1, &got)), -EINVAL, "sched_getparam(-1): EINVAL" },
        { res(sched_getparam(0x3fffffff, &got)), -ESRCH, "sched_getparam of no task: ESRCH" },
        { res(sched_getparam(0, (void *)16)), -EFAULT, "sched_getparam into page 0: EFAULT" },
        { res(sched_setscheduler(0, 0, &five)), -EINVAL, "time-sharing with priority 5: EINVAL" },
        { res(sched_setscheduler(0, 1, &zero)), -EINVAL, "first-in-first-out with priority 0: EINVAL" },
        { res(sched_setscheduler(0, 2, &high)), -EINVAL, "round-robin with priority 100: EINVAL" },
        { res(sched_setscheduler(0, 7, &zero)), -EINVAL, "policy 7: EINVAL" },
        { res(sched_setscheduler(0, 0, NULL)), -EINVAL, "sched_setscheduler from a null address: EINVAL" },
        { res(sched_setscheduler(-1, 0, &zero)), -EINVAL, "sched_setscheduler(-1): EINVAL" },
        { res(sched_setscheduler(0, 0, (void *)16)), -EFAULT, "sched_setscheduler from page 0: EFAULT" },
        { res(sched_setscheduler(0x3fffffff, 0, &zero)), -ESRCH, "sched_setscheduler of no task: ESRCH" },
        { res(sched_setscheduler(0, 0, &zero)), 0, "sched_setscheduler(time-sharing, 0)" },
        { res(sched_setparam(0, &five)), -EINVAL, "sched_setparam(5) of a time-sharing task: EINVAL" },
        { res(sched_setparam(0, &zero)), 0, "sched_setparam(0) of a time-sharing task" },
        { res(sched_yield()), 0, "sched_yield" },
        { res(sched_rr_get_interval(-1, &ts)), -EINVAL, "sched_rr_get_interval(-1): EINVAL" },
        { res(sched_rr_get_interval(0x3fffffff, &ts)), -ESRCH, "sched_rr_get_interval of no task: ESRCH" },
        { res(sched_rr_get_interval(0, (void *)16)), -EFAULT, "sched_rr_get_interval into page 0: EFAULT" },
        { res(getpriority(3, 0)), -EINVAL, "getpriority(3): EINVAL" },
        { res(setpriority(3, 0, 0)), -EINVAL, "setpriority(3): EINVAL" },
        { res(getpriority(0, 0x3fffffff)), -ESRCH, "getpriority of no task: ESRCH" },
        { res(setpriority(0, 0x3fffffff, 0)), -ESRCH, "setpriority of no task: ESRCH" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);
    is_int(got.sched_priority, 0, "a time-sharing task's priority is 0");

    if (here) {
        is_int(res(sched_rr_get_interval(0, &ts)), 0, "sched_rr_get_interval");
        ok(ts.tv_sec == 0 && ts.tv_nsec == 60000000, "the interval at nice 0 is 6 ticks (got %ld.%09ld)",
           ts.tv_sec, ts.tv_nsec);
    } else {
        skip(2, "the host's interval is its own");
    }
    real_time_policies(here);

    /* An ordinary user: raising its priority is refused, lowering it is clamped at 19. */
    int status;
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(77, 77, 77))
            _exit(100);
        long before = res(getpriority(0, 0));
        int bits = res(nice(-1)) == -EPERM;
        bits |= (res(getpriority(0, 0)) == before) << 1;
        long niced = res(nice(100)); /* the host's C library answers with the new nice value */
        bits |= ((here ? niced == 0 : niced >= 0) && res(getpriority(0, 0)) == 1) << 2;
        bits |= (res(setpriority(0, 0, 18)) == -EACCES) << 3;
        bits |= (res(setpriority(0, 1, 19)) == -EPERM) << 4;
        bits |= (res(sched_setscheduler(0, 2, &five)) == -EPERM) << 5;
        bits |= (res(sched_setscheduler(1, 0, &zero)) == -EPERM) << 6;
        if (here) {
            struct timespec slow = { -1, -1 };
            bits |= (res(sched_rr_get_interval(0, &slow)) == 0 && slow.tv_sec == 0 &&
                     slow.tv_nsec == 10000000) << 7;
        } else {
            bits |= 1 << 7;
        }
        _exit(bits);
    }
    waitpid(child, &status, 0);
    if (status >> 8 == 100) {
        skip(8, "no other user for this program");
    } else {
        static const char *const what[] = {
            "nice(-1) as an ordinary user: EPERM",
            "and the nice value is unchanged",
            "nice(100) sets nice 19 (getpriority gives 1)",
            "setpriority below the own nice value: EACCES",
            "setpriority of process 1, another user's: EPERM",
            "sched_setscheduler(round-robin) as an ordinary user: EPERM",
            "sched_setscheduler of another user's process 1: EPERM",
            "the interval at nice 19 is 1 tick",
        };
        for (int i = 0; i < 8; i++)
            ok((status >> 8 & 1 << i) != 0, "%s", what[i]);
    }
}

/* --- personality and capabilities -------------------------------------------------------- */

static void personality_and_capabilities(int here)
{
    is_int(res(personality(0xffffffff)), 0, "personality(0xffffffff) reads the native personality");
    is_int(res(personality(0x04100001)), 0, "a new personality: the call returns the old one");
    is_int(res(personality(0xffffffff)), 0x04100001, "and the task has the new one");
    is_int(res(personality(0)), 0x04100001, "back to the native personality");
    is_int(res(personality(0xffffffff)), 0, "which the task has again");

    /* A wrong version is answered with the right one; the host's right one is newer. */
    unsigned header[2] = { 0, 0 }, data[3] = { 0, 0, 0 };
    is_int(res(capget(header, data)), -EINVAL, "capget with version 0: EINVAL");
    if (here)
        is_int(header[0], 0x19980330, "and the header now holds version 0x19980330");
    else
        ok(header[0] != 0, "and the header now holds the version the kernel wants");
    is_int(res(capget((void *)16, data)), -EFAULT, "capget with the header in page 0: EFAULT");
    header[0] = 0x19980330;
    header[1] = 0;
    is_int(res(capget(header, data)), 0, "capget of the caller");
    ok((data[0] & ~data[1]) == 0, "its effective set lies within its permitted set");
}

/* --- user ids and capabilities ------------------------------------------------------------- */

/* The three capability sets of the caller: effective, permitted, inheritable. */
static void caps_of_caller(unsigned caps[3])
{
    unsigned header[2] = { 0x19980330, 0 };
    capget(header, caps);
}

static int ids_are(uid_t r, uid_t e, uid_t s)
{
    uid_t gr = 1, ge = 1, gs = 1;
    return getresuid(&gr, &ge, &gs) == 0 && gr == r && ge == e && gs == s;
}

static int gids_are(gid_t r, gid_t e, gid_t s)
{
    gid_t gr = 1, ge = 1, gs = 1;
    return getresgid(&gr, &ge, &gs) == 0 && gr == r && ge == e && gs == s;
}

/* The user-id rules, each in a child of root: an ordinary user with three different ids may
   setuid to its saved id (only the effective and filesystem ids move) but not to a fourth;
   setfsuid of a stranger changes nothing and returns the old id; a set-user-id-root program's
   setuid to its real user sets all the ids and empties its capabilities, or with
   keep-capabilities only the effective set; setreuid's saved id follows a given real id. */
static void user_id_rules(void)
{
    int status;
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(500, 600, 700))
            _exit(100);
        unsigned caps[3];
        caps_of_caller(caps);
        int bits = caps[0] == 0 && caps[1] == 0;
        bits |= (res(setuid(700)) == 0 && ids_are(500, 700, 700) && res(setfsuid(-1)) == 700) << 1;
        bits |= (res(setuid(800)) == -EPERM && ids_are(500, 700, 700)) << 2;
        bits |= (res(setfsuid(12345)) == 700 && res(setfsuid(-1)) == 700) << 3;
        bits |= (res(setreuid(700, 500)) == 0 && ids_are(700, 500, 500)) << 4;
        bits |= (res(setresuid(-1, 600, -1)) == -EPERM && ids_are(700, 500, 500)) << 5;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    static const char *const unprivileged[] = {
        "setresuid(500, 600, 700) from root: no capability left",
        "setuid to the saved uid 700: effective and filesystem 700, real and saved kept",
        "setuid(800): EPERM, nothing changed",
        "setfsuid(12345): the old filesystem uid, nothing changed",
        "setreuid(700, 500): the saved uid follows the effective",
        "setresuid to an id it does not hold: EPERM",
    };
    if (status >> 8 == 100) {
        skip(6, "no other user for this program");
    } else {
        for (int i = 0; i < 6; i++)
            ok((status >> 8 & 1 << i) != 0, "%s", unprivileged[i]);
    }

    /* The group ids follow the same rules, with the setgid capability. The gids are set first,
       while the child is still root; the uid change then drops its capabilities. */
    child = fork();
    if (child == 0) {
        if (setresgid(50, 60, 70) || setresuid(500, 500, 500))
            _exit(100);
        int bits = res(setgid(70)) == 0 && gids_are(50, 70, 70) && res(setfsgid(-1)) == 70;
        bits |= (res(setgid(80)) == -EPERM && gids_are(50, 70, 70)) << 1;
        bits |= (res(setfsgid(12345)) == 70 && res(setfsgid(-1)) == 70) << 2;
        bits |= (res(setregid(70, 50)) == 0 && gids_are(70, 50, 50)) << 3;
        bits |= (res(setregid(-1, 70)) == 0 && gids_are(70, 70, 50)) << 4;
        bits |= (res(setresgid(-1, 60, -1)) == -EPERM && gids_are(70, 70, 50)) << 5;
        bits |= (res(getresgid((gid_t *)16, NULL, NULL)) == -EFAULT) << 6;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    static const char *const groups[] = {
        "setgid to the saved gid 70: effective and filesystem 70, real and saved kept",
        "setgid(80): EPERM, nothing changed",
        "setfsgid(12345): the old filesystem gid, nothing changed",
        "setregid(70, 50): the saved gid follows the effective",
        "setregid(-1, 70) to the real gid: the saved gid stays",
        "setresgid to a gid it does not hold: EPERM",
        "getresgid into page 0: EFAULT",
    };
    if (status >> 8 == 100) {
        skip(7, "no other user for this program");
    } else {
        for (int i = 0; i < 7; i++)
            ok((status >> 8 & 1 << i) != 0, "%s", groups[i]);
    }

    for (int keep = 0; keep < 2; keep++) {
        child = fork();
        if (child == 0) {
            unsigned before[3], after[3];
            caps_of_caller(before);
            if (setresuid(500, 0, 0) || prctl(8 /* PR_SET_KEEPCAPS */, keep, 0, 0, 0))
                _exit(100);
            int bits = res(setuid(500)) == 0 && ids_are(500, 500, 500);
            caps_of_caller(after);
            bits |= (after[0] == 0) << 1;
            bits |= (after[1] == (keep ? before[1] : 0)) << 2;
            bits |= (res(setuid(0)) == -EPERM) << 3;
            _exit(bits);
        }
        waitpid(child, &status, 0);
        if (status >> 8 == 100) {
            skip(4, "no other user for this program");
            continue;
        }
        const char *how = keep ? "with keep-capabilities" : "without keep-capabilities";
        ok((status >> 8 & 1) != 0, "setuid(500) with real 500, effective 0 (%s): all ids 500", how);
        ok((status >> 8 & 2) != 0, "%s: no effective capability", how);
        ok((status >> 8 & 4) != 0, "%s: the permitted set %s", how, keep ? "kept" : "emptied");
        ok((status >> 8 & 8) != 0, "%s: setuid(0) then EPERM", how);
    }
}

/* --- the host identity, supplementary groups, reboot and capset ----------------------------- */

/* A field of uname's record: six texts of 65 bytes. */
static const char *uts_field(const char *record, int i)
{
    return record + 65 * i;
}

/* Rows that keep the machine's state: the setting calls are made here only where they fail,
   or, for the host names, on this system (a host's name is not this program's to change). */
static void identities(int here)
{
    char u[390];
    memset(u, 0x5a, sizeof u);
    is_int(res(uname((void *)u)), 0, "uname");
    is_str(uts_field(u, 4), "mips", "the fifth field, at byte 260: the machine, mips");
    if (here) {
        static const char *const want[] = { "Tavro", "(none)", "2.4.18-mips",
                                            "#190 Mon Dec 9 04:00:44 EST 2002", "mips", "(none)" };
        int same = 1;
        for (int i = 0; i < 6; i++)
            same &= !strcmp(uts_field(u, i), want[i]);
        ok(same, "the six fields: %s, %s, %s, %s, %s, %s", uts_field(u, 0), uts_field(u, 1),
           uts_field(u, 2), uts_field(u, 3), uts_field(u, 4), uts_field(u, 5));
    } else {
        skip(1, "the host's own names");
    }
    is_int(res(uname((void *)16)), -EFAULT, "uname into page 0: EFAULT");

    /* /proc/execdomains: the one native domain, named as the system. */
    char text[256], want[64];
    snprintf(want, sizeof want, "0-0\t%-16s\t[kernel]\n", uts_field(u, 0));
    read_text("/proc/execdomains", text, sizeof text);
    is_str(text, want, "/proc/execdomains lists the native domain");
    /* The abi directory only keeps what is written to it: its initial values. */
    static const struct {
        const char *file, *text;
    } abi[] = {
        { "defhandler_coff", "117440515\n" }, { "defhandler_elf", "0\n" },
        { "defhandler_lcall7", "68157441\n" }, { "defhandler_libcso", "68157441\n" },
        { "trace", "0\n" },                    { "fake_utsname", "0\n" },
    };
    for (unsigned i = 0; i < sizeof abi / sizeof abi[0]; i++) {
        if (!here) {
            skip(1, "the host's abi directory is its own");
            continue;
        }
        char path[64];
        snprintf(path, sizeof path, "/proc/sys/abi/%s", abi[i].file);
        read_text(path, text, sizeof text);
        is_str(text, abi[i].text, "%s", path);
    }

    char name[80];
    memset(name, 'n', sizeof name);
    const struct {
        long result, want;
        const char *what;
    } cases[] = {
        { res(sethostname(name, 65)), -EINVAL, "sethostname of 65 bytes: EINVAL" },
        { res(sethostname(name, -1)), -EINVAL, "sethostname of -1 bytes: EINVAL" },
        { res(sethostname((void *)16, 3)), -EFAULT, "sethostname from page 0: EFAULT" },
        { res(setdomainname(name, 65)), -EINVAL, "setdomainname of 65 bytes: EINVAL" },
        { res(setdomainname((void *)16, 3)), -EFAULT, "setdomainname from page 0: EFAULT" },
        { res(reboot(0x1234, REBOOT_MAGIC2, 0x12345678, 0)), -EINVAL, "reboot with a wrong first guard word: EINVAL" },
        { res(reboot(REBOOT_MAGIC1, 0x1234, 0x12345678, 0)), -EINVAL, "with a wrong second one: EINVAL" },
        { res(reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, 0x12345678, 0)), -EINVAL, "with no command: EINVAL" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].want, "%s", cases[i].what);
    if (here) {
        is_int(res(sethostname(name, 64)), 0, "sethostname of 64 bytes");
        uname((void *)u);
        ok(strlen(uts_field(u, 1)) == 64 && !memcmp(uts_field(u, 1), name, 64), "uname reads them back");
        is_int(res(sethostname("(none)", 6)), 0, "and the name (none) again");
        is_int(res(setdomainname("lan", 3)), 0, "setdomainname");
        uname((void *)u);
        is_str(uts_field(u, 5), "lan", "uname reads it back");
        setdomainname("(none)", 6);
    } else {
        skip(5, "the host's names are not this program's");
    }

    /* Supplementary groups, in a child (the list is the caller's). */
    int status;
    pid_t child = fork();
    if (child == 0) {
        gid_t list[40] = { 5, 6, 7 }, got[4] = { 0, 0, 0, 0 };
        int bits = res(setgroups(3, list)) == 0;
        bits |= (res(getgroups(0, got)) == 3) << 1;
        bits |= (res(getgroups(2, got)) == -EINVAL) << 2;
        bits |= (res(getgroups(4, got)) == 3 && got[0] == 5 && got[1] == 6 && got[2] == 7 && !got[3]) << 3;
        bits |= (res(getgroups(-1, got)) == -EINVAL) << 4;
        bits |= (res(setgroups(-1, list)) == -EINVAL) << 5;
        bits |= (res(setgroups(2, (void *)16)) == -EFAULT && res(getgroups(0, got)) == 3) << 6;
        /* The host's limit is far above 32. */
        bits |= (!here || res(setgroups(33, list)) == -EINVAL) << 7;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    static const char *const group_rows[] = {
        "setgroups of three groups",
        "getgroups(0) counts them",
        "getgroups with room for 2: EINVAL",
        "getgroups copies the three",
        "getgroups(-1): EINVAL",
        "setgroups(-1): EINVAL",
        "setgroups from page 0: EFAULT, the list unchanged",
        "setgroups of 33: EINVAL (here)",
    };
    for (int i = 0; i < 8; i++)
        ok((status >> 8 & 1 << i) != 0, "%s", group_rows[i]);

    /* capset: a version word other than the one the kernel wants is answered with that one; a pid
       other than 0 needs the capability to set capabilities, which even root lacks here (the
       host lets a task name itself). */
    unsigned header[2] = { 0, 0 }, data[3] = { 0, 0, 0 };
    is_int(res(capset(header, data)), -EINVAL, "capset with version 0: EINVAL");
    ok(here ? header[0] == 0x19980330 : header[0] != 0, "and the header holds the version");
    header[0] = 0x19980330;
    capget(header, data);
    header[1] = 1;
    is_int(res(capset(header, data)), -EPERM, "capset of process 1: EPERM");
    header[1] = getpid();
    if (here)
        is_int(res(capset(header, data)), -EPERM, "capset naming the caller's own pid: EPERM");
    else
        skip(1, "the host lets a task name itself");
    header[1] = 0;
    is_int(res(capset(header, (void *)16)), -EFAULT, "capset from page 0: EFAULT");
    is_int(res(capset(header, data)), 0, "capset of the caller's own sets");

    /* An ordinary user: the privileged calls say EPERM before they look at their arguments. */
    child = fork();
    if (child == 0) {
        if (setresuid(80, 80, 80))
            _exit(100);
        gid_t list[1] = { 0 };
        unsigned h[2] = { 0x19980330, 0 }, none[3] = { 0, 0, 0 }, grant[3] = { 0, 1, 0 },
                 beyond[3] = { 1, 0, 0 };
        int bits = res(sethostname(name, 65)) == -EPERM;
        bits |= (res(setdomainname(name, 3)) == -EPERM) << 1;
        bits |= (res(setgroups(0, list)) == -EPERM) << 2;
        bits |= (res(reboot(0, 0, 0, 0)) == -EPERM) << 3;
        bits |= (res(reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, 0)) == -EPERM) << 4;
        bits |= (res(capset(h, none)) == 0) << 5;
        bits |= (res(capset(h, grant)) == -EPERM) << 6;
        bits |= (res(capset(h, beyond)) == -EPERM) << 7;
        _exit(bits);
    }
    waitpid(child, &status, 0);
    static const char *const user_rows[] = {
        "an ordinary user's sethostname of 65 bytes: EPERM",
        "its setdomainname: EPERM",
        "its setgroups: EPERM",
        "its reboot with wrong guard words: EPERM",
        "and with the right ones: EPERM",
        "its capset of empty sets",
        "its capset granting itself a permitted capability: EPERM",
        "its capset of an effective capability it does not permit: EPERM",
    };
    if (status >> 8 == 100) {
        skip(8, "no other user for this program");
    } else {
        for (int i = 0; i < 8; i++)
            ok((status >> 8 & 1 << i) != 0, "%s", user_rows[i]);
    }
}

int main(int argc, char **argv)
{
    /* The program a clone child executes: it only ends. */
    if (argc > 1 && !strcmp(argv[1], "exit"))
        _exit(9);
    if (argc > 1 && !strcmp(argv[1], "clone-ended"))
        _exit(await_clone_child());
    if (argc > 1 && !strcmp(argv[1], "signals"))
        _exit(signals_after_execve());
    if (argc > 1 && !strcmp(argv[1], "nap")) {
        struct timespec t = { 0, 300000000 };
        nanosleep(&t, NULL);
        _exit(9);
    }
    int here = on_this_system();
    exit_statuses();
    wait_options(here);
    wait_usage(here);
    ignored_child_signal(here);
    exec_keeps_signal_state(argv[0], here);
    if (here) {
        clone_children(argv[0]);
        vfork_waits(argv[0]);
    } else {
        skip(18, "qemu-mipsel has no clone with a signal of its own");
        skip(5, "qemu-mipsel makes a vfork a fork");
    }
    groups_and_sessions();
    limits(here);
    timers();
    parent_death_signal();
    fork_copies_descriptors();
    scheduling(here);
    personality_and_capabilities(here);
    identities(here);
    user_id_rules();
    return done_testing();
}
