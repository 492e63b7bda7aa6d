/* Signals as a program sees them: the numbers a handler gets, the two frames (the trampoline
   words, where the information, the context and the registers lie, what a handler that changes
   them gets back), the old sigaction call's one mask word, restart or EINTR of an
   interrupted wait, the alternate stack with a nested handler, sigsuspend, stop and continue
   of a child, SIGCHLD's information, the last signal (128), the old mask calls, timed waits,
   queued signals (rt_sigqueueinfo's refusals, the order they are taken in, the full queue),
   kill by an ordinary user (-1, another user's group, SIGCONT within the session) and both
   ways a stopped group is orphaned; then seeded random sequences of signal calls, whose steps
   tests/guest/signal_sequences.py compares with qemu-mipsel's. Under qemu-mipsel the host kernel answers, through qemu's
   MIPS signal frames.

   Where a modern host differs (not checked here): its MIPS kernel keeps the return trampoline
   in the vDSO and qemu in a page of its own, so the frame's code words stay 0 there and the
   handler returns elsewhere (the words are checked only when the handler returns through
   them, as on the device); its sigcontext carries DSP
   accumulators where this system keeps Cause and BadVAddr (0x238, 0x23c); and a program run as
   root there cannot see kill's EPERM across users. Its delivery order of several pending
   signals is qemu's own, so only what arrived is checked, not in which order; and qemu hands
   only SA_RESTART of an action's flags to the host, so SA_NOCLDSTOP is checked on the device
   only (known by the frame's own trampoline). A modern host also applies sa_mask under
   SA_NODEFER, where this system leaves the blocked set alone (not checked here). It lets a
   process queue a signal with any code to itself, where this system refuses every code from 0
   up; qemu copies only the first words of a queued signal's information; and the host bounds
   the pending signals of a user, not the system's entries (rtsig-max), so the full queue is
   checked here only. qemu's old sigprocmask sets the whole mask from its one word, where the
   host's kernel and this system keep the other three. */
#include <abi/resource.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static volatile int count;
static volatile unsigned long seen[9];
/* The handlers return through the frame's trampoline: the device, not the host. */
static int on_the_device;

/* The result of a call, or minus errno. */
static long res(long r)
{
    return r == -1 ? -errno : r;
}

static int set_action(int sig, void *handler, unsigned flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)handler;
    sa.sa_flags = flags;
    return rt_sigaction(sig, &sa, NULL, sizeof(sigset_t));
}

static void pause_a_little(void)
{
    struct timespec t = { 0, 100000000 };
    nanosleep(&t, NULL);
}

/* --- the frames --------------------------------------------------------------------------- */

static void plain_handler(int sig, int code, struct sigcontext *sc)
{
    const unsigned *frame = (const unsigned *)((char *)sc - 0x18);
    seen[0] = sig;
    seen[1] = code;
    seen[2] = frame[4];
    seen[3] = frame[5];
    seen[4] = (unsigned long)sc->sc_regs[2];  /* kill's result */
    seen[5] = (unsigned long)(sc->sc_regs[7] >> 32 | sc->sc_pc >> 32);
    seen[6] = ((const unsigned *)((char *)frame + 0x268))[0]; /* the mask to restore */
    seen[8] = (unsigned long)__builtin_return_address(0) == (unsigned long)&frame[4];
    count++;
}

static void rt_handler(int sig, siginfo_t *info, struct ucontext *uc)
{
    const unsigned *frame = (const unsigned *)((char *)info - 0x18);
    seen[0] = sig;
    seen[1] = info->si_code;
    seen[2] = frame[4];
    seen[3] = frame[5];
    seen[4] = info->si_pid;
    seen[5] = (char *)uc - (char *)info;
    seen[6] = uc->uc_stack.ss_flags;
    seen[7] = (unsigned long)uc->uc_mcontext.sc_regs[2];
    seen[8] = (unsigned long)__builtin_return_address(0) == (unsigned long)&frame[4];
    count++;
}

/* The code words at frame + 0x10, where the handler returns to. */
static void trampoline(unsigned li_v0, const char *what)
{
    if (!seen[8]) {
        skip(2, "the handler returns through the host's own trampoline page");
        return;
    }
    is_int(seen[2], li_v0, "%s", what);
    is_int(seen[3], 0x0000000c, "then syscall");
}

static void frames(void)
{
    count = 0;
    set_action(SIGUSR1, plain_handler, 0);
    kill(getpid(), SIGUSR1);
    is_int(count, 1, "the plain handler ran once");
    is_int(seen[0], 16, "SIGUSR1 is signal 16");
    is_int(seen[1], 0, "a plain handler's second argument is 0");
    on_the_device = seen[8];
    trampoline(0x24021017, "the plain frame's code: li v0, 4119");
    is_int(seen[4], 0, "sc_regs[2]: kill's result");
    is_int(seen[5], 0, "64-bit slots: high words 0");
    is_int(seen[6], 0, "the mask to restore at 0x268");

    count = 0;
    set_action(SIGUSR2, rt_handler, SA_SIGINFO);
    kill(getpid(), SIGUSR2);
    is_int(count, 1, "the real-time handler ran once");
    is_int(seen[0], 17, "SIGUSR2 is signal 17");
    is_int(seen[1], 0, "kill's information: SI_USER");
    trampoline(0x24021061, "the real-time frame's code: li v0, 4193");
    is_int(seen[4], getpid(), "si_pid is the sender");
    is_int(seen[5], 0x80, "the context lies 128 bytes after the information");
    is_int(seen[6], SS_DISABLE, "no alternate stack: SS_DISABLE");
    is_int(seen[7], 0, "uc_mcontext.sc_regs[2]: kill's result");
}

/* --- a handler that changes its frame ------------------------------------------------------ */

#define BIT(sig) (1ul << ((sig) - 1))

/* The registers the handler leaves in the sigcontext are the interrupted code's after the
   return: kill's result (v0) and its error flag (a3). */
static void edit_plain(int sig, int code, struct sigcontext *sc)
{
    (void)sig;
    (void)code;
    sc->sc_regs[2] = 1234;
    sc->sc_regs[7] = 0;
    /* The mask to restore, with the two that cannot be blocked. */
    unsigned *mask = (unsigned *)((char *)sc - 0x18 + 0x268);
    mask[0] |= BIT(SIGUSR2) | BIT(SIGKILL) | BIT(SIGSTOP);
}

static void edit_rt(int sig, siginfo_t *info, struct ucontext *uc)
{
    (void)sig;
    (void)info;
    uc->uc_mcontext.sc_regs[2] = 4321;
    uc->uc_mcontext.sc_regs[7] = 0;
    uc->uc_sigmask.sig[0] |= BIT(SIGALRM) | BIT(SIGKILL);
}

/* A handler that asks for kernel mode in the saved Status: the program goes on in user mode,
   where a load from kernel space fails. */
static void edit_status(int sig, int code, struct sigcontext *sc)
{
    (void)sig;
    (void)code;
    sc->sc_status = (sc->sc_status & ~0x1ful) | 0x7; /* KSU kernel, ERL, EXL, IE */
}

/* sigreturn (4119) or rt_sigreturn (4193) with the stack pointer where no frame can be. */
static void bad_sigreturn(long number)
{
    __asm__ volatile(".set push\n.set noreorder\n"
                     "move $2, %0\n"
                     "li $29, 0x10\n"
                     "syscall\n"
                     "nop\n"
                     ".set pop"
                     :
                     : "r"(number)
                     : "$2", "memory");
}

static void handler_changes_the_frame(void)
{
    unsigned long none = 0, blocked = 0;
    old_sigprocmask(SIG_SETMASK, &none, NULL);
    set_action(SIGUSR1, edit_plain, 0);
    is_int(res(kill(getpid(), SIGUSR1)), 1234, "registers a plain handler writes into its sigcontext are restored (v0, a3)");
    old_sigprocmask(SIG_BLOCK, NULL, &blocked);
    if (on_the_device) {
        is_int(blocked, BIT(SIGUSR2), "the mask it writes at 0x268 is the blocked set after sigreturn, less SIGKILL and SIGSTOP");
    } else {
        skip(1, "qemu's plain frame keeps its mask at another offset");
    }
    old_sigprocmask(SIG_SETMASK, &none, NULL);
    set_action(SIGUSR2, edit_rt, SA_SIGINFO);
    is_int(res(kill(getpid(), SIGUSR2)), 4321, "registers a real-time handler writes into uc_mcontext are restored");
    old_sigprocmask(SIG_BLOCK, NULL, &blocked);
    if (on_the_device) {
        is_int(blocked, BIT(SIGALRM), "uc_sigmask is the blocked set after rt_sigreturn, less SIGKILL");
    } else {
        skip(1, "qemu's real-time frame keeps its mask at another offset");
    }
    old_sigprocmask(SIG_SETMASK, &none, NULL);
    set_action(SIGUSR1, SIG_DFL, 0);
    set_action(SIGUSR2, SIG_DFL, 0);

    pid_t pid = fork();
    if (pid == 0) {
        set_action(SIGUSR1, edit_status, 0);
        kill(getpid(), SIGUSR1);
        _exit(*(volatile int *)0x80000000 == 0x12345678 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ok(WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS),
       "Status in the sigcontext is not restored: the program stays in user mode (status %#x)", status);

    static const struct {
        long number;
        const char *what;
    } calls[] = {
        { 4119, "sigreturn with no frame at the stack pointer: SIGSEGV" },
        { 4193, "rt_sigreturn with no frame at the stack pointer: SIGSEGV" },
    };
    for (unsigned i = 0; i < sizeof calls / sizeof calls[0]; i++) {
        pid = fork();
        if (pid == 0) {
            bad_sigreturn(calls[i].number);
            _exit(0);
        }
        status = 0;
        waitpid(pid, &status, 0);
        is_int(status, SIGSEGV, "%s", calls[i].what);
    }
}

/* --- the old sigaction call ----------------------------------------------------------------- */

static volatile unsigned long old_call_blocked[4];

static void old_call_handler(int sig)
{
    (void)sig;
    sigset_t now;
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    for (int i = 0; i < 4; i++)
        old_call_blocked[i] = now.sig[i];
}

/* The old call (4067) takes only the first mask word: the other three become 0, and are
   written back as 0; a record that cannot be read or written is EFAULT. */
static void old_sigaction_call(void)
{
    struct sigaction sa, got;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)old_call_handler;
    sa.sa_mask.sig[0] = BIT(SIGHUP) | BIT(SIGINT);
    sa.sa_mask.sig[1] = sa.sa_mask.sig[2] = sa.sa_mask.sig[3] = 0xffffffff;
    is_int(res(old_sigaction(SIGUSR1, &sa, NULL)), 0, "the old sigaction call installs a handler");
    memset(&got, 0xee, sizeof got);
    rt_sigaction(SIGUSR1, NULL, &got, sizeof(sigset_t));
    ok(got.sa_handler == sa.sa_handler && got.sa_mask.sig[0] == (BIT(SIGHUP) | BIT(SIGINT)) &&
       !got.sa_mask.sig[1] && !got.sa_mask.sig[2] && !got.sa_mask.sig[3],
       "with its first mask word, the other three 0 (%#lx %#lx %#lx %#lx)", (unsigned long)got.sa_mask.sig[0],
       (unsigned long)got.sa_mask.sig[1], (unsigned long)got.sa_mask.sig[2], (unsigned long)got.sa_mask.sig[3]);
    sa.sa_mask.sig[1] = 0x11111111;
    rt_sigaction(SIGUSR2, &sa, NULL, sizeof(sigset_t));
    memset(&got, 0xee, sizeof got);
    is_int(res(old_sigaction(SIGUSR2, NULL, &got)), 0, "the old call reads an action back");
    ok(got.sa_handler == sa.sa_handler && got.sa_mask.sig[0] == sa.sa_mask.sig[0] &&
       !got.sa_mask.sig[1] && !got.sa_mask.sig[2] && !got.sa_mask.sig[3],
       "its first mask word, the other three written as 0");
    unsigned long none[4] = { 0, 0, 0, 0 };
    rt_sigprocmask(SIG_SETMASK, (sigset_t *)none, NULL, sizeof(sigset_t));
    kill(getpid(), SIGUSR1);
    ok(old_call_blocked[0] == (BIT(SIGHUP) | BIT(SIGINT) | BIT(SIGUSR1)) && !old_call_blocked[1] &&
       !old_call_blocked[2] && !old_call_blocked[3],
       "the handler runs with that word and its own signal blocked, no other (%#lx %#lx)",
       old_call_blocked[0], old_call_blocked[1]);
    is_int(res(old_sigaction(SIGUSR1, (struct sigaction *)8, NULL)), -EFAULT, "an unreadable new record: EFAULT");
    is_int(res(old_sigaction(SIGUSR1, NULL, (struct sigaction *)8)), -EFAULT, "an unwritable old record: EFAULT");
    is_int(res(old_sigaction(SIGKILL, &sa, NULL)), -EINVAL, "a handler for SIGKILL: EINVAL");
    set_action(SIGUSR1, SIG_DFL, 0);
    set_action(SIGUSR2, SIG_DFL, 0);
}

/* --- restart ----------------------------------------------------------------------------- */

static void counting_handler(int sig)
{
    (void)sig;
    count++;
}

/* The child signals the waiting parent, then exits with 7. */
static void interrupted_wait(unsigned flags, int restarts)
{
    count = 0;
    set_action(SIGUSR1, counting_handler, flags);
    pid_t child = fork();
    if (child == 0) {
        pause_a_little();
        kill(getppid(), SIGUSR1);
        pause_a_little();
        _exit(7);
    }
    int status = 0;
    errno = 0;
    pid_t r = waitpid(child, &status, 0);
    is_int(count, 1, "the handler ran during the wait (flags %#x)", flags);
    if (restarts) {
        ok(r == child && status == 7 << 8, "SA_RESTART: the wait went on and reaped the child");
    } else {
        ok(r == -1 && errno == EINTR, "without SA_RESTART: the wait fails with EINTR (4)");
        is_int(EINTR, 4, "EINTR is 4");
        ok(waitpid(child, &status, 0) == child && status == 7 << 8, "a second wait reaps it");
    }
}

/* --- the alternate stack, sigsuspend, stop and continue ------------------------------------ */

static char alt[8192] __attribute__((aligned(8)));
static volatile unsigned long first_sp, nested_sp;

static void nested_handler(int sig)
{
    (void)sig;
    int local;
    nested_sp = (unsigned long)&local;
}

static void first_handler(int sig)
{
    (void)sig;
    int local;
    first_sp = (unsigned long)&local;
    stack_t oss;
    sigaltstack(NULL, &oss);
    seen[0] = oss.ss_flags;
    errno = 0;
    stack_t ss = { (unsigned long)alt, sizeof alt, 0 };
    seen[1] = sigaltstack(&ss, NULL) == -1 ? errno : 0;
    kill(getpid(), SIGUSR2);
}

static void alternate_stack(void)
{
    stack_t ss = { (unsigned long)alt, sizeof alt, 0 };
    ok(sigaltstack(&ss, NULL) == 0, "sigaltstack installs a stack");
    stack_t small = { (unsigned long)alt, 2047, 0 };
    errno = 0;
    ok(sigaltstack(&small, NULL) == -1 && errno == ENOMEM, "a stack below 2048 bytes: ENOMEM");
    set_action(SIGUSR1, first_handler, SA_ONSTACK);
    set_action(SIGUSR2, nested_handler, SA_ONSTACK);
    kill(getpid(), SIGUSR1);
    unsigned long lo = (unsigned long)alt, hi = lo + sizeof alt;
    ok(first_sp >= lo && first_sp < hi, "the handler runs on the alternate stack");
    ok(nested_sp >= lo && nested_sp < first_sp, "a nested handler stays on it, below the first");
    is_int(seen[0], SS_ONSTACK, "inside, sigaltstack reports SS_ONSTACK");
    is_int(seen[1], EPERM, "and refuses a change with EPERM");
    stack_t off = { 0, 0, SS_DISABLE };
    sigaltstack(&off, NULL);
}

static void suspend(void)
{
    count = 0;
    set_action(SIGUSR1, counting_handler, 0);
    sigset_t block = { { 1u << (SIGUSR1 - 1), 0, 0, 0 } }, none = { { 0 } }, old;
    rt_sigprocmask(SIG_BLOCK, &block, NULL, sizeof block);
    kill(getpid(), SIGUSR1);
    is_int(count, 0, "a blocked signal waits");
    errno = 0;
    ok(rt_sigsuspend(&none, sizeof none) == -1 && errno == EINTR, "sigsuspend returns EINTR");
    is_int(count, 1, "after the handler ran");
    rt_sigprocmask(SIG_BLOCK, NULL, &old, sizeof old);
    is_int(old.sig[0], 1u << (SIGUSR1 - 1), "and the mask before it is back");
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
    /* The checks before any wait: the mask size first, then the mask's memory. */
    is_int(res(rt_sigsuspend(&none, 8)), -EINVAL, "rt_sigsuspend with a mask size of 8: EINVAL");
    is_int(res(rt_sigsuspend((sigset_t *)8, 8)), -EINVAL, "the size is checked before the mask is read");
    is_int(res(rt_sigsuspend((sigset_t *)8, sizeof none)), -EFAULT, "rt_sigsuspend with an unreadable mask: EFAULT");
    is_int(res(old_sigsuspend((sigset_t *)8)), -EFAULT, "sigsuspend with an unreadable mask: EFAULT");
}

static void stop_and_continue(void)
{
    pid_t child = fork();
    if (child == 0) {
        kill(getpid(), SIGSTOP);
        _exit(3);
    }
    int status = 0;
    ok(waitpid(child, &status, 2 /* WUNTRACED */) == child && (status & 0xff) == 0x7f &&
           (status >> 8 & 0xff) == 23,
       "the child stops with SIGSTOP (23)");
    kill(child, SIGCONT);
    ok(waitpid(child, &status, 0) == child && status == 3 << 8, "SIGCONT lets it run to its exit");
}

/* --- default actions and what the parent learns -------------------------------------------- */

/* Each signal a child sends itself, and the wait status: the signal for the ones that end it
   (the core limit is 0 first, so no core is written), the exit status 99 for the ones whose
   default is to ignore them. */
static void default_actions(void)
{
    static const int ends[] = { SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGFPE,
                                SIGKILL, SIGBUS,  SIGSEGV, SIGSYS,  SIGPIPE, SIGALRM, SIGTERM,
                                SIGUSR1, SIGUSR2, SIGPWR,  SIGIO,   SIGVTALRM, SIGPROF, SIGXCPU,
                                SIGXFSZ };
    static const int ignored[] = { SIGCHLD, SIGWINCH, SIGURG, SIGCONT };
    for (unsigned i = 0; i < sizeof ends / sizeof ends[0] + sizeof ignored / sizeof ignored[0]; i++) {
        int n = sizeof ends / sizeof ends[0];
        int sig = (int)i < n ? ends[i] : ignored[i - n];
        int want = (int)i < n ? sig : 99 << 8;
        pid_t child = fork();
        if (child == 0) {
            struct rlimit none = { 0, 0 };
            setrlimit(RLIMIT_CORE, &none);
            set_action(sig, NULL, 0);
            kill(getpid(), sig);
            _exit(99);
        }
        int status = -1;
        ok(waitpid(child, &status, 0) == child && status == want, "signal %d by default: status %#x",
           sig, want);
    }
}

static void child_info(int sig, siginfo_t *info, void *uc)
{
    (void)uc;
    seen[0] = sig;
    seen[1] = info->si_code;
    seen[2] = info->si_pid;
    seen[3] = info->si_status;
    count++;
}

static volatile int alarmed;

static void alarm_handler(int sig)
{
    (void)sig;
    alarmed = 1;
}

/* The stop signals by default: each stops a child in a process group of its own (its parent,
   this program, being in another group of the session); SIGTSTP to a process whose group is
   orphaned (its parent gone, the new one outside the session) is ignored. */
static void default_stops(void)
{
    static const int stops[] = { SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU };
    for (unsigned i = 0; i < sizeof stops / sizeof stops[0]; i++) {
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            kill(getpid(), stops[i]);
            _exit(99);
        }
        int stopped = -1, ended = -1;
        waitpid(child, &stopped, WUNTRACED);
        kill(child, SIGCONT);
        waitpid(child, &ended, 0);
        ok(stopped == (stops[i] << 8 | 0x7f) && ended == 99 << 8,
           "signal %d by default stops the child until SIGCONT (%#x, then %#x)", stops[i], stopped, ended);
    }

    int fds[2];
    if (pipe(fds))
        bail_out("cannot make a pipe");
    pid_t parent = fork();
    if (parent == 0) {
        pid_t middle = getpid();
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            setpgid(0, 0);
            for (int tries = 0; getppid() == middle && tries < 20; tries++)
                pause_a_little();
            kill(getpid(), SIGTSTP);
            write(fds[1], "T", 1);
            _exit(0);
        }
        _exit(0);
    }
    int status;
    waitpid(parent, &status, 0);
    close(fds[1]);
    alarmed = 0;
    set_action(SIGALRM, alarm_handler, 0);
    alarm(5);
    char got = 0;
    int n = read(fds[0], &got, 1);
    alarm(0);
    close(fds[0]);
    ok(n == 1 && got == 'T', "SIGTSTP by default to a process of an orphaned group is ignored");
}

/* SIGCHLD's information: exited (1), killed (2), stopped (5), killed with a core written (3),
   with the child's pid and its status (the exit code, or the signal); with SA_NOCLDSTOP a stop
   sends nothing, but the parent's wait still learns of it at once (an alarm would end a wait
   that nothing woke). The status lies where this system's child class keeps it (offset 24; a
   modern host keeps it at 20), and whether a host writes a core is the host's own setting: those
   rows are checked on the device only. */
static void child_signals(void)
{
    static const struct {
        int how; /* 0 exits, 1 is killed by SIGTERM, 2 stops, 3 dumps core by SIGQUIT */
        unsigned flags;
        int signals, code, status;
    } cases[] = {
        { 0, 0, 1, 1, 4 }, { 1, 0, 1, 2, SIGTERM }, { 2, 0, 1, 5, SIGSTOP }, { 2, SA_NOCLDSTOP, 0, 0, 0 },
        { 3, 0, 1, 3, SIGQUIT },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if ((cases[i].flags & SA_NOCLDSTOP) && !on_the_device) {
            skip(2, "the host is not given SA_NOCLDSTOP");
            continue;
        }
        if (cases[i].how == 3 && !on_the_device) {
            skip(5, "a core on the host is the host's setting");
            continue;
        }
        set_action(SIGCHLD, child_info, SA_SIGINFO | SA_RESTART | cases[i].flags);
        count = 0;
        seen[1] = seen[2] = seen[3] = 0;
        pid_t child = fork();
        if (child == 0) {
            if (cases[i].how == 1)
                kill(getpid(), SIGTERM);
            if (cases[i].how == 2)
                kill(getpid(), SIGSTOP);
            if (cases[i].how == 3) {
                struct rlimit core = { RLIM_INFINITY, RLIM_INFINITY };
                setrlimit(RLIMIT_CORE, &core);
                chdir("/tmp");
                kill(getpid(), SIGQUIT);
            }
            _exit(4);
        }
        int status = 0;
        alarmed = 0;
        set_action(SIGALRM, alarm_handler, 0);
        alarm(2);
        pid_t r = waitpid(child, &status, WUNTRACED);
        alarm(0);
        set_action(SIGALRM, NULL, 0);
        ok(r == child && !alarmed, "case %u: the wait reports the child at once", i);
        is_int(count, cases[i].signals, "case %u: SIGCHLD %d time(s)", i, cases[i].signals);
        if (cases[i].signals) {
            is_int(seen[1], cases[i].code, "case %u: si_code %d", i, cases[i].code);
            is_int(seen[2], child, "case %u: si_pid is the child", i);
            if (on_the_device)
                is_int(seen[3], cases[i].status, "case %u: si_status %d", i, cases[i].status);
            else
                skip(1, "the host keeps the status elsewhere");
        }
        if (cases[i].how == 2) {
            set_action(SIGCHLD, NULL, 0);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        if (cases[i].how == 3) {
            char name[32];
            snprintf(name, sizeof name, "/tmp/core.%d", (int)child);
            unlink(name);
            unlink("/tmp/core");
        }
    }
    set_action(SIGCHLD, NULL, 0);
}

/* --- the flags of an action ---------------------------------------------------------------- */

static void mask_handler(int sig)
{
    sigset_t now;
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    seen[0] = sig;
    seen[1] = now.sig[0];
    count++;
}

static void action_flags(void)
{
    struct sigaction sa, old;
    static const struct {
        unsigned flags, mask, blocked;
        const char *what;
    } cases[] = {
        { 0, 0, 1u << (SIGUSR1 - 1), "the signal is blocked in its handler" },
        { SA_NODEFER, 0, 0, "SA_NODEFER: not blocked" },
        { 0, 1u << (SIGUSR2 - 1) | 1u << (SIGHUP - 1),
          1u << (SIGUSR1 - 1) | 1u << (SIGUSR2 - 1) | 1u << (SIGHUP - 1), "sa_mask is added" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = (unsigned long)mask_handler;
        sa.sa_flags = cases[i].flags;
        sa.sa_mask.sig[0] = cases[i].mask;
        rt_sigaction(SIGUSR1, &sa, NULL, sizeof(sigset_t));
        seen[1] = 0xdead;
        kill(getpid(), SIGUSR1);
        is_int(seen[1], cases[i].blocked, "%s", cases[i].what);
    }
    sigset_t now;
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    is_int(now.sig[0], 0, "the handlers' masks are gone after they return");

    count = 0;
    set_action(SIGUSR1, counting_handler, SA_RESETHAND);
    kill(getpid(), SIGUSR1);
    rt_sigaction(SIGUSR1, NULL, &old, sizeof(sigset_t));
    ok(count == 1 && old.sa_handler == SIG_DFL, "SA_RESETHAND: the handler ran once, then SIG_DFL");

    errno = 0;
    ok(rt_sigaction(SIGKILL, &sa, NULL, sizeof(sigset_t)) == -1 && errno == EINVAL,
       "SIGKILL cannot be caught: EINVAL");
    errno = 0;
    ok(rt_sigaction(SIGSTOP, &sa, NULL, sizeof(sigset_t)) == -1 && errno == EINVAL,
       "SIGSTOP cannot be caught: EINVAL");
    ok(rt_sigaction(SIGKILL, NULL, &old, sizeof(sigset_t)) == 0 && old.sa_handler == SIG_DFL,
       "SIGKILL's action can be read");
    errno = 0;
    ok(rt_sigaction(0, NULL, &old, sizeof(sigset_t)) == -1 && errno == EINVAL, "signal 0: EINVAL");
    errno = 0;
    ok(rt_sigaction(SIGUSR1, NULL, &old, 8) == -1 && errno == EINVAL, "a set size of 8: EINVAL");
    errno = 0;
    ok(rt_sigaction(SIGUSR1, (void *)16, NULL, sizeof(sigset_t)) == -1 && errno == EFAULT,
       "an action in page 0: EFAULT");
    set_action(SIGUSR1, NULL, 0);

    /* The last signal is 128: its action, its bit in the fourth mask word, and it is queued and
       taken as any other (qemu maps the target's signals to the host's 64). */
    if (!on_the_device) {
        skip(5, "qemu has no signal 128");
        return;
    }
    is_int(res(rt_sigaction(128, NULL, &old, sizeof(sigset_t))), 0, "signal 128's action can be read");
    is_int(res(rt_sigaction(129, NULL, &old, sizeof(sigset_t))), -EINVAL, "signal 129: EINVAL");
    sigset_t last = { { 0, 0, 0, 0x80000000u } }, pending, none = { { 0 } };
    rt_sigprocmask(SIG_BLOCK, &last, NULL, sizeof last);
    is_int(res(kill(getpid(), 128)), 0, "kill of signal 128");
    rt_sigpending(&pending, sizeof pending);
    ok(pending.sig[3] == 0x80000000u && !pending.sig[0] && !pending.sig[1] && !pending.sig[2],
       "pending: bit 31 of the fourth word");
    struct timespec zero = { 0, 0 };
    siginfo_t info;
    is_int(res(rt_sigtimedwait(&last, &info, &zero, sizeof last)), 128, "and rt_sigtimedwait takes it");
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
}

/* --- masks, pending signals and waiting for them ------------------------------------------- */

static void masks(void)
{
    sigset_t all, old, now, none = { { 0 } };
    sigset_t usr1 = { { 1u << (SIGUSR1 - 1) } };
    memset(&all, 0xff, sizeof all);
    memset(&old, 0x5a, sizeof old);
    errno = 0;
    ok(rt_sigprocmask(4, &all, &old, sizeof all) == -1 && errno == EINVAL, "how 4: EINVAL");
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    ok(old.sig[0] == 0x5a5a5a5a && now.sig[0] == 0, "and neither the mask nor oset changed");
    errno = 0;
    ok(rt_sigprocmask(SIG_BLOCK, &all, NULL, 8) == -1 && errno == EINVAL, "a set size of 8: EINVAL");
    rt_sigprocmask(SIG_BLOCK, &all, NULL, sizeof all);
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    is_int(now.sig[0], 0xffbffeff, "blocking everything leaves SIGKILL and SIGSTOP out");
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);

    set_action(SIGUSR1, counting_handler, 0);
    rt_sigprocmask(SIG_BLOCK, &usr1, NULL, sizeof usr1);
    kill(getpid(), SIGUSR1);
    ok(rt_sigpending(&now, sizeof now) == 0 && now.sig[0] == 1u << (SIGUSR1 - 1),
       "sigpending shows the blocked SIGUSR1");
    errno = 0;
    ok(rt_sigpending(&now, 17) == -1 && errno == EINVAL, "sigpending with 17 bytes: EINVAL");

    struct timespec zero = { 0, 0 }, bad_ns = { 0, 1000000000 }, negative = { -1, 0 };
    siginfo_t info;
    memset(&info, 0, sizeof info);
    errno = 0;
    ok(rt_sigtimedwait(&usr1, &info, &bad_ns, sizeof usr1) == -1 && errno == EINVAL,
       "sigtimedwait with 10^9 nanoseconds: EINVAL");
    errno = 0;
    ok(rt_sigtimedwait(&usr1, &info, &negative, sizeof usr1) == -1 && errno == EINVAL,
       "sigtimedwait with negative seconds: EINVAL");
    is_int(rt_sigtimedwait(&usr1, &info, &zero, sizeof usr1), SIGUSR1, "sigtimedwait takes it");
    ok(info.si_signo == SIGUSR1 && info.si_code == 0 && info.si_pid == getpid(),
       "with kill's information: SI_USER and the sender's pid");
    errno = 0;
    ok(rt_sigtimedwait(&usr1, &info, &zero, sizeof usr1) == -1 && errno == EAGAIN,
       "nothing pending and no time: EAGAIN");
    /* A time that runs out: EAGAIN after it (here its 10 ticks and one more); another
       signal, handled, cuts the wait short with EINTR. */
    struct timespec tenth = { 0, 100000000 }, two = { 2, 0 };
    struct tms t0, t1;
    clock_t start = times(&t0);
    errno = 0;
    ok(rt_sigtimedwait(&usr1, &info, &tenth, sizeof usr1) == -1 && errno == EAGAIN,
       "nothing comes within 100 ms: EAGAIN");
    long ticks = times(&t1) - start;
    /* A tick may fall between the reads of the clock and the call's start or end. */
    ok(ticks >= 10 && (!on_the_device || (ticks >= 11 && ticks <= 12)), "after the time (%ld ticks)", ticks);
    alarmed = 0;
    set_action(SIGALRM, alarm_handler, SA_RESTART);
    struct itimerval_words {
        long interval_sec, interval_usec, value_sec, value_usec;
    } soon = { 0, 0, 0, 200000 };
    setitimer(0, (void *)&soon, NULL);
    errno = 0;
    ok(rt_sigtimedwait(&usr1, &info, &two, sizeof usr1) == -1 && errno == EINTR && alarmed,
       "a handled SIGALRM cuts the wait short: EINTR, even with SA_RESTART");
    set_action(SIGALRM, NULL, 0);
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
    set_action(SIGUSR1, NULL, 0);

    /* The old calls reach the first mask word only: sigprocmask keeps the other three words,
       ssetmask clears them; both leave SIGKILL and SIGSTOP out. */
    sigset_t rt40 = { { 0, 1u << (40 - 33), 0, 0 } };
    unsigned long word = 1u << (SIGUSR1 - 1), oldword = 0x5a5a;
    rt_sigprocmask(SIG_SETMASK, &rt40, NULL, sizeof rt40);
    is_int(res(old_sigprocmask(SIG_SETMASK, &word, &oldword)), 0, "the old sigprocmask sets the first word");
    is_int(oldword, 0, "and reads the old first word");
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    if (on_the_device)
        ok(now.sig[0] == 1u << (SIGUSR1 - 1) && now.sig[1] == 1u << (40 - 33), "the other words stay");
    else
        skip(1, "qemu sets the whole mask from the one word");
    oldword = 0x5a5a;
    is_int(res(old_sigprocmask(4, &word, &oldword)), -EINVAL, "how 4: EINVAL");
    is_int(oldword, 0x5a5a, "and the old word is not written");
    is_int(res(old_sigprocmask(4, NULL, &oldword)), 0, "without a set the how is not looked at");
    is_int(oldword, 1u << (SIGUSR1 - 1), "and the word is read");
    is_int(sgetmask(), 1u << (SIGUSR1 - 1), "sgetmask reads the first word");
    is_int(ssetmask(0xffffffff), 1u << (SIGUSR1 - 1), "ssetmask returns the old one");
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    ok(now.sig[0] == 0xffbffeff && now.sig[1] == 0, "ssetmask: the word without SIGKILL and SIGSTOP, the rest cleared");
    unsigned long pending = 0x5a5a;
    is_int(res(old_sigpending(&pending)), 0, "the old sigpending");
    is_int(pending, 0, "nothing pending");
    is_int(res(old_sigpending((unsigned long *)16)), -EFAULT, "into page 0: EFAULT");
    ssetmask(0);
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
}

/* Stop signals cancel a pending continue and the reverse; setting an action that ignores
   discards what is pending; a blocked signal is kept even when its action ignores it. */
static void discards(void)
{
    sigset_t blocked = { { 1u << (SIGTSTP - 1) | 1u << (SIGCONT - 1) | 1u << (SIGWINCH - 1) |
                           1u << (SIGUSR2 - 1) } };
    sigset_t none = { { 0 } }, now;
    const unsigned cont = 1u << (SIGCONT - 1), tstp = 1u << (SIGTSTP - 1);
    rt_sigprocmask(SIG_BLOCK, &blocked, NULL, sizeof blocked);
    kill(getpid(), SIGCONT);
    kill(getpid(), SIGTSTP);
    rt_sigpending(&now, sizeof now);
    is_int(now.sig[0] & (cont | tstp), tstp, "SIGTSTP discards a pending SIGCONT");
    kill(getpid(), SIGCONT);
    rt_sigpending(&now, sizeof now);
    is_int(now.sig[0] & (cont | tstp), cont, "SIGCONT discards a pending SIGTSTP");
    set_action(SIGCONT, (void *)SIG_IGN, 0);
    rt_sigpending(&now, sizeof now);
    is_int(now.sig[0] & cont, 0, "SIG_IGN discards the pending SIGCONT");
    set_action(SIGCONT, NULL, 0);

    set_action(SIGWINCH, (void *)SIG_IGN, 0);
    kill(getpid(), SIGWINCH);
    rt_sigpending(&now, sizeof now);
    is_int(now.sig[0] & 1u << (SIGWINCH - 1), 1u << (SIGWINCH - 1),
           "a blocked SIGWINCH stays pending though ignored");
    set_action(SIGWINCH, NULL, 0);
    rt_sigpending(&now, sizeof now);
    is_int(now.sig[0] & 1u << (SIGWINCH - 1), 0, "SIG_DFL of SIGWINCH, ignored by default, discards it");
    set_action(SIGUSR2, (void *)SIG_IGN, 0);
    kill(getpid(), SIGUSR2);
    set_action(SIGUSR2, NULL, 0);
    rt_sigpending(&now, sizeof now);
    is_int(now.sig[0] & 1u << (SIGUSR2 - 1), 1u << (SIGUSR2 - 1),
           "SIG_DFL of SIGUSR2, which ends the task, keeps it pending");
    set_action(SIGUSR2, (void *)SIG_IGN, 0);
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
    set_action(SIGUSR2, NULL, 0);
}

/* --- kill ------------------------------------------------------------------------------------ */

/* Handlers that report their signal through a pipe. */
static int report_fd;

static void report_handler(int sig)
{
    char c = (char)sig;
    write(report_fd, &c, 1);
}

static volatile int usr1_seen;

static void note_usr1(int sig)
{
    (void)sig;
    usr1_seen++;
}

/* A root process that stays until it is killed: in a session of its own, or in a group of its
   own within this session. Its pid, once it has made the change. */
static pid_t root_sleeper(int own_session)
{
    int ready[2];
    if (pipe(ready))
        bail_out("cannot make a pipe");
    pid_t pid = fork();
    if (pid == 0) {
        if (own_session)
            setsid();
        else
            setpgid(0, 0);
        char c = 1;
        write(ready[1], &c, 1);
        for (;;)
            pause_a_little();
    }
    char c;
    read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

/* kill by an ordinary user (uid 4242): signal 0 probes the permission; -1 reaches the user's
   own processes but not the caller, and is not refused for the others it skips; a group of
   another user's is EPERM; SIGCONT may go to another user's process in the caller's session
   only. */
static void users_kill(void)
{
    pid_t other_session = root_sleeper(1), same_session = root_sleeper(0);
    int fds[2], results[2];
    if (pipe(fds) || pipe(results))
        bail_out("cannot make a pipe");
    pid_t user = fork();
    if (user == 0) {
        if (setresuid(4242, 4242, 4242) || getuid() != 4242)
            _exit(100);
        pid_t own = fork();
        if (own == 0) {
            report_fd = fds[1];
            set_action(SIGUSR1, report_handler, 0);
            for (int i = 0; i < 40; i++)
                pause_a_little();
            _exit(0);
        }
        usr1_seen = 0;
        set_action(SIGUSR1, note_usr1, 0);
        pause_a_little();
        long r[9] = {
            res(kill(1, 0)), res(kill(other_session, SIGUSR1)), res(kill(-1, 0)),
            res(kill(-1, SIGUSR1)), 0, res(kill(-other_session, 0)),
            res(kill(other_session, SIGCONT)), res(kill(same_session, SIGCONT)),
            res(kill(same_session, 0)),
        };
        pause_a_little();
        r[4] = usr1_seen;
        write(results[1], r, sizeof r);
        kill(own, SIGKILL);
        waitpid(own, NULL, 0);
        _exit(0);
    }
    close(fds[1]);
    close(results[1]);
    long r[9];
    int n = read(results[0], r, sizeof r);
    close(results[0]);
    char got = 0;
    int m = read(fds[0], &got, 1);
    close(fds[0]);
    int status = -1;
    waitpid(user, &status, 0);
    kill(other_session, SIGKILL);
    kill(same_session, SIGKILL);
    waitpid(other_session, NULL, 0);
    waitpid(same_session, NULL, 0);
    if (status != 0 || n != (int)sizeof r) {
        skip(10, "no other user for this program");
        return;
    }
    static const struct {
        long want;
        const char *what;
    } rows[9] = {
        { -EPERM, "an ordinary user's kill(1, 0): EPERM" },
        { -EPERM, "its SIGUSR1 to another user's process: EPERM" },
        { 0, "its kill(-1, 0): 0" },
        { 0, "its kill(-1, SIGUSR1): 0" },
        { 0, "which the caller itself does not get" },
        { -EPERM, "signal 0 to a group of another user's: EPERM" },
        { -EPERM, "SIGCONT to another user's process in another session: EPERM" },
        { 0, "SIGCONT to another user's process in the caller's session: 0" },
        { -EPERM, "though signal 0 to it is EPERM" },
    };
    for (int i = 0; i < 9; i++)
        is_int(r[i], rows[i].want, "%s", rows[i].what);
    ok(m == 1 && got == SIGUSR1, "kill(-1, SIGUSR1) reached the user's other process");
}

static void kill_rules(void)
{
    const pid_t nobody = 0x7ffffff0;
    const struct {
        long result;
        int err;
        const char *what;
    } cases[] = {
        { res(kill(getpid(), 0)), 0, "signal 0 to oneself: 0" },
        { res(kill(nobody, 0)), -ESRCH, "to a missing pid: ESRCH" },
        { res(kill(-nobody, 0)), -ESRCH, "to a missing group: ESRCH" },
        { res(kill(nobody, 200)), -ESRCH, "signal 200 to a missing pid: ESRCH (the pid is looked up first)" },
        { res(kill(getpid(), 200)), -EINVAL, "signal 200: EINVAL" },
        { res(kill(getpid(), -1)), -EINVAL, "signal -1: EINVAL" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        is_int(cases[i].result, cases[i].err, "kill %s", cases[i].what);
    users_kill();
}

/* --- queued signals --------------------------------------------------------------------------- */

#define RTBIT(sig) (1u << ((sig) - 33))

/* A user's information for rt_sigqueueinfo: SI_QUEUE (-1), a pid word and a value, and a word
   at the end that only a copy of all 128 bytes keeps. */
static void queue_info(siginfo_t *si, int code, int value)
{
    memset(si, 0, sizeof *si);
    si->si_code = code;
    si->sifields.pad[0] = 1234;
    si->sifields.pad[2] = value;
    si->sifields.pad[28] = value + 1000;
}

/* rt_sigqueueinfo takes only a code below 0 from a program, sent to any process (the host lets
   a process queue any code to itself); real-time signals are taken lowest number first and
   each number in the order sent, every sending with the whole information it was queued with
   (qemu copies only the first words of it). */
static void queued_signals(void)
{
    siginfo_t si, got;
    struct timespec zero = { 0, 0 };
    pid_t child = fork();
    if (child == 0) {
        pause_a_little();
        pause_a_little();
        _exit(0);
    }
    queue_info(&si, 0, 1);
    is_int(res(rt_sigqueueinfo(child, SIGUSR1, &si)), -EPERM, "rt_sigqueueinfo with SI_USER's code 0: EPERM");
    queue_info(&si, 0x80, 1);
    is_int(res(rt_sigqueueinfo(child, SIGUSR1, &si)), -EPERM, "with SI_KERNEL's code: EPERM");
    queue_info(&si, 0, 1);
    if (on_the_device)
        is_int(res(rt_sigqueueinfo(getpid(), SIGUSR1, &si)), -EPERM, "code 0 to the caller itself: EPERM");
    else
        skip(1, "the host lets a process queue any code to itself");
    queue_info(&si, -1, 1);
    is_int(res(rt_sigqueueinfo(0x7ffffff0, SIGUSR1, &si)), -ESRCH, "to a missing pid: ESRCH");
    is_int(res(rt_sigqueueinfo(getpid(), 200, &si)), -EINVAL, "signal 200: EINVAL");
    is_int(res(rt_sigqueueinfo(getpid(), SIGUSR1, (siginfo_t *)16)), -EFAULT, "information in page 0: EFAULT");
    int status;
    waitpid(child, &status, 0);

    sigset_t rt = { { 0, RTBIT(35) | RTBIT(40), 0, 0 } }, none = { { 0 } };
    rt_sigprocmask(SIG_BLOCK, &rt, NULL, sizeof rt);
    static const struct {
        int sig, value;
    } sent[] = { { 40, 100 }, { 35, 101 }, { 40, 102 } }, taken[] = { { 35, 101 }, { 40, 100 }, { 40, 102 } };
    for (unsigned i = 0; i < 3; i++) {
        queue_info(&si, -1, sent[i].value);
        is_int(res(rt_sigqueueinfo(getpid(), sent[i].sig, &si)), 0, "queue signal %d with value %d",
               sent[i].sig, sent[i].value);
    }
    for (unsigned i = 0; i < 3; i++) {
        memset(&got, 0x5a, sizeof got);
        long r = res(rt_sigtimedwait(&rt, &got, &zero, sizeof rt));
        ok(r == taken[i].sig && got.si_signo == taken[i].sig && got.si_code == -1 &&
               got.si_errno == 0 && got.sifields.pad[0] == 1234 && got.sifields.pad[2] == taken[i].value,
           "taken %u: signal %d, SI_QUEUE, value %d (got %ld, value %d)", i, taken[i].sig,
           taken[i].value, r, got.sifields.pad[2]);
        if (on_the_device)
            is_int(got.sifields.pad[28], taken[i].value + 1000, "with all 128 bytes");
        else
            skip(1, "qemu copies only the first words");
    }
    is_int(res(rt_sigtimedwait(&rt, &got, &zero, sizeof rt)), -EAGAIN, "then nothing is pending");

    kill(getpid(), 40);
    kill(getpid(), 40);
    for (int i = 0; i < 2; i++) {
        memset(&got, 0x5a, sizeof got);
        ok(rt_sigtimedwait(&rt, &got, &zero, sizeof rt) == 40 && got.si_code == 0 &&
               got.si_pid == getpid(),
           "kill of signal 40, twice: taken %d, with kill's information", i + 1);
    }
    is_int(res(rt_sigtimedwait(&rt, &got, &zero, sizeof rt)), -EAGAIN, "and only twice");
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
}

static long sysctl_number(const char *path)
{
    char text[32];
    if (read_text(path, text, sizeof text) <= 0)
        return -1;
    long n = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    return n;
}

/* The entries of queued signals are bounded system-wide (rtsig-max, 1024; rtsig-nr counts them).
   With the queue full, kill still makes a signal pending, with no information (code 0, pid 0),
   and so does a queued ordinary signal; a real-time signal queued with its own information
   fails with EAGAIN. The host bounds a user's pending signals instead: this system only. */
static void queue_limit(void)
{
    long max = sysctl_number("/proc/sys/kernel/rtsig-max");
    long before = sysctl_number("/proc/sys/kernel/rtsig-nr");
    is_int(max, 1024, "rtsig-max: 1024");
    sigset_t rt = { { 1u << (SIGUSR1 - 1), RTBIT(40) | RTBIT(41), 0, 0 } }, none = { { 0 } };
    sigset_t s40 = { { 0, RTBIT(40), 0, 0 } }, s41 = { { 0, RTBIT(41), 0, 0 } };
    sigset_t usr1 = { { 1u << (SIGUSR1 - 1), 0, 0, 0 } };
    rt_sigprocmask(SIG_BLOCK, &rt, NULL, sizeof rt);
    siginfo_t si, got;
    long queued = 0, r;
    for (;;) {
        queue_info(&si, -1, (int)queued);
        r = res(rt_sigqueueinfo(getpid(), 41, &si));
        if (r || queued > max)
            break;
        queued++;
    }
    ok(r == -EAGAIN && queued == max - before, "signal 41 queued %ld times, then EAGAIN (%ld)", queued, r);
    is_int(sysctl_number("/proc/sys/kernel/rtsig-nr"), max, "rtsig-nr: the queue is full");
    is_int(res(kill(getpid(), 40)), 0, "kill of signal 40 with the queue full");
    queue_info(&si, -1, 7);
    is_int(res(rt_sigqueueinfo(getpid(), 40, &si)), -EAGAIN, "rt_sigqueueinfo of signal 40: EAGAIN");
    is_int(res(rt_sigqueueinfo(getpid(), SIGUSR1, &si)), 0, "rt_sigqueueinfo of SIGUSR1 goes on");
    struct timespec zero = { 0, 0 };
    memset(&got, 0x5a, sizeof got);
    ok(rt_sigtimedwait(&s40, &got, &zero, sizeof s40) == 40 && got.si_code == 0 && got.si_pid == 0 &&
           got.si_errno == 0,
       "signal 40 is taken with code 0 and pid 0");
    is_int(res(rt_sigtimedwait(&s40, &got, &zero, sizeof s40)), -EAGAIN, "once");
    memset(&got, 0x5a, sizeof got);
    ok(rt_sigtimedwait(&usr1, &got, &zero, sizeof usr1) == SIGUSR1 && got.si_code == 0 && got.si_pid == 0,
       "so is SIGUSR1");
    long drained = 0, in_order = 1;
    while (rt_sigtimedwait(&s41, &got, &zero, sizeof s41) == 41) {
        in_order &= got.sifields.pad[2] == drained;
        drained++;
    }
    ok(drained == queued && in_order, "every queued signal 41 is taken, in order (%ld)", drained);
    is_int(sysctl_number("/proc/sys/kernel/rtsig-nr"), before, "rtsig-nr is back to %ld", before);
    rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
}

/* --- the kernel's own signals, and interrupted calls ---------------------------------------- */

static void info_handler(int sig, siginfo_t *info, void *uc)
{
    (void)uc;
    seen[0] = sig;
    seen[1] = info->si_code;
    seen[2] = info->si_pid;
    count++;
}

struct itimerval {
    long interval_sec, interval_usec, value_sec, value_usec;
};

/* An interval timer's SIGALRM comes from the kernel (SI_KERNEL, pid 0) and cuts nanosleep short
   with EINTR and the time left. */
static void timer_signal(void)
{
    count = 0;
    seen[1] = seen[2] = 0xdead;
    set_action(SIGALRM, info_handler, SA_SIGINFO | SA_RESTART);
    struct itimerval in_20ms = { 0, 0, 0, 20000 };
    setitimer(0 /* ITIMER_REAL */, &in_20ms, NULL);
    struct timespec two = { 2, 0 }, left = { -1, -1 };
    errno = 0;
    ok(nanosleep(&two, &left) == -1 && errno == EINTR, "nanosleep cut short: EINTR, even with SA_RESTART");
    ok(left.tv_sec == 1 && left.tv_nsec > 0 && left.tv_nsec < 1000000000, "the time left: 1.%09ld s",
       left.tv_nsec);
    is_int(count, 1, "SIGALRM ran its handler");
    is_int(seen[1], 0x80, "SIGALRM's information: SI_KERNEL");
    is_int(seen[2], 0, "and pid 0");
    set_action(SIGALRM, NULL, 0);
}

/* Which interrupted calls SA_RESTART restarts: reads of a pipe and a socket do; select and poll
   end with EINTR either way. The child signals the waiting parent, then makes a byte ready. */
static long slow_call(int kind, int fd)
{
    char byte;
    struct pollfd p = { fd, POLLIN, 0 };
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval two = { 2, 0 };
    switch (kind) {
    case 0:
    case 1:
        return res(read(fd, &byte, 1));
    case 2:
        return res(recv(fd, &byte, 1, 0));
    case 3:
        return res(poll(&p, 1, 2000));
    case 4:
        return res(select(fd + 1, &set, NULL, NULL, &two));
    default:
        return res(select(fd + 1, &set, NULL, NULL, NULL));
    }
}

static void slow_calls(void)
{
    static const struct {
        const char *call;
        long restarted;
    } kinds[] = {
        { "read of a pipe", 1 }, { "read of a socket", 1 }, { "recv", 1 },
        { "poll", -EINTR }, { "select with a timeout", -EINTR }, { "select without", -EINTR },
    };
    for (unsigned k = 0; k < sizeof kinds / sizeof kinds[0]; k++) {
        for (int restart = 1; restart >= 0; restart--) {
            int fds[2];
            if (k == 1 || k == 2 ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds))
                bail_out("cannot make a pipe or a socket pair");
            count = 0;
            set_action(SIGUSR1, counting_handler, restart ? SA_RESTART : 0);
            pid_t child = fork();
            if (child == 0) {
                pause_a_little();
                kill(getppid(), SIGUSR1);
                pause_a_little();
                write(fds[1], "x", 1);
                _exit(0);
            }
            long r = slow_call(k, fds[0]);
            long want = restart ? kinds[k].restarted : -EINTR;
            ok(r == want && count == 1, "%s %s SA_RESTART: %ld", kinds[k].call,
               restart ? "with" : "without", want);
            int status;
            waitpid(child, &status, 0);
            close(fds[0]);
            close(fds[1]);
        }
    }
    set_action(SIGUSR1, NULL, 0);
}

/* --- an orphaned process group ----------------------------------------------------------- */

/* A stopped child in a process group of its own: when its parent exits, nothing outside the
   group but in its session is left to continue it, so the group gets SIGHUP and SIGCONT. The
   same when the group is the exiting parent's own, which the child shares: the parent was what
   tied it to the session. The child reports the signals through a pipe. */
static void orphaned_group(int parents_group)
{
    int fds[2];
    if (pipe(fds))
        bail_out("cannot make a pipe");
    pid_t parent = fork();
    if (parent == 0) {
        if (parents_group)
            setpgid(0, 0);
        pid_t child = fork();
        if (child == 0) {
            report_fd = fds[1];
            set_action(SIGHUP, report_handler, 0);
            set_action(SIGCONT, report_handler, 0);
            if (!parents_group)
                setpgid(0, 0);
            kill(getpid(), SIGSTOP);
            _exit(0);
        }
        int status;
        waitpid(child, &status, WUNTRACED);
        _exit(0);
    }
    int status;
    waitpid(parent, &status, 0);
    close(fds[1]);
    char got[4] = { 0 };
    int n = 0, r;
    while (n < 4 && (r = read(fds[0], got + n, sizeof got - n)) > 0)
        n += r;
    close(fds[0]);
    ok(n == 2 && got[0] + got[1] == SIGHUP + SIGCONT && got[0] != got[1],
       "the orphaned stopped group (%s) got SIGHUP and SIGCONT",
       parents_group ? "the exiting parent's own" : "the child's own");
}

/* --- a seeded random sequence of signal calls ----------------------------------------------- */

/* From a seed, a sequence of signal calls on this process: actions (a handler, ignore, or the
   default of a signal that by default is ignored) with random flags and masks, the three ways
   of changing the mask, kill and rt_sigqueueinfo to itself, rt_sigpending, rt_sigtimedwait with
   no time, and a child waited for. Every step prints one "# sigseq SEED STEP" line: the call and
   its result, what the handlers saw (their signal, its code and value or sender, the mask they
   ran with), then the pending set and the mask. tests/guest/signal_sequences.py compares the
   lines of a run on the device with those of a run under qemu-mipsel. The seeds of a run come
   from SIGNAL_SEEDS (FIRST or FIRST:LAST) and its steps from SIGNAL_STEPS, when given.

   Kept out of the sequence, as they differ from a modern host by design: signals above 64 and
   a queued code from 0 up (see above); SIG_DFL of SIGURG, which ends the task here when it was
   pending and blocked, and SA_RESETHAND of a signal whose default ends the task; a mask in an
   action with SA_NODEFER (a modern host applies it); ignoring SIGCHLD while a child is waited
   for (here the delivery reaps the child, a modern host never makes it a zombie); and the
   status in SIGCHLD's information (another offset), rt_sigpending's words past the size asked
   for (qemu writes all four), SIGKILL and SIGSTOP in an action's mask (qemu gives them back),
   and the value of a queued SIGCHLD (qemu
   reads its words as a child's). This system delivers one signal each time
   it returns to a program, the lowest first, and the next after the handler's sigreturn; a
   modern host builds the frames of all deliverable signals at once, so the last one's handler
   runs first: the sequence never makes two signals (or two sendings of a real-time signal whose
   handler does not block it) deliverable at one time. */

static const int seq_signals[] = { SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH, SIGURG,
                                    SIGTSTP, SIGCONT, SIGTTIN, 35, 40 };
#define SEQ_SIGNALS (sizeof seq_signals / sizeof seq_signals[0])

static unsigned long seq_state;
static unsigned seq_random(unsigned n)
{
    /* xorshift32 */
    seq_state ^= seq_state << 13;
    seq_state &= 0xffffffffu;
    seq_state ^= seq_state >> 17;
    seq_state ^= seq_state << 5;
    seq_state &= 0xffffffffu;
    return (unsigned)(seq_state % n);
}

static int seq_pick(void)
{
    return seq_signals[seq_random(SEQ_SIGNALS)];
}

static void seq_add(sigset_t *s, int sig)
{
    s->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
}

static int seq_has(const sigset_t *s, int sig)
{
    return s->sig[(sig - 1) / 32] >> ((sig - 1) % 32) & 1;
}

/* A random set of the sequence's signals, now and then with SIGKILL or SIGSTOP (which every
   mask drops) when `unblockable`: not in an action's mask, which qemu gives back as it was
   given, where this system and the host's kernel drop the two. */
static sigset_t seq_set(int unblockable)
{
    sigset_t s = { { 0 } };
    for (unsigned i = 0; i < SEQ_SIGNALS; i++)
        if (seq_random(3) == 0)
            seq_add(&s, seq_signals[i]);
    if (unblockable && seq_random(8) == 0)
        seq_add(&s, seq_random(2) ? SIGKILL : SIGSTOP);
    return s;
}

/* Signals whose default action is to ignore them (SIGURG's is not, here: above). */
static int seq_default_ignores(int sig)
{
    return sig == SIGCHLD || sig == SIGWINCH || sig == SIGCONT;
}

#define SEQ_SEEN 32 /* the handler runs of a step that are logged */
static struct {
    int sig, depth, code, err, a, b;
    unsigned long mask0, mask1, pending0, pending1;
    int raised;
} seq_seen[SEQ_SEEN];
static volatile int seq_n, seq_depth, seq_raise;
static pid_t seq_children[64]; /* the children of the sequence, in order */
static int seq_forks;
static sigset_t seq_outer;     /* the mask a step's first handler returns to */
static unsigned seq_count[129]; /* the sendings of a real-time signal pending, as far as known */

static void seq_send_blocked(int sig, const sigset_t *mask)
{
    if (sig >= 32 && seq_has(mask, sig))
        seq_count[sig]++;
}

/* A sender as the same number on both systems: 1 this process, 2 + n the sequence's child n,
   else -1. */
static int seq_sender(pid_t pid)
{
    if (pid == getpid())
        return 1;
    for (int i = 0; i < seq_forks; i++)
        if (seq_children[i] == pid)
            return 2 + i;
    return -1;
}

static void seq_note(int sig, int code, const siginfo_t *info)
{
    int i = seq_n < SEQ_SEEN ? seq_n : SEQ_SEEN - 1;
    seq_n++;
    seq_depth++;
    sigset_t now;
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    seq_seen[i].sig = sig;
    seq_seen[i].depth = seq_depth;
    seq_seen[i].mask0 = now.sig[0];
    seq_seen[i].mask1 = now.sig[1];
    seq_seen[i].raised = 0;
    if (info) {
        seq_seen[i].code = info->si_code;
        seq_seen[i].err = info->si_errno;
        if (info->si_code < 0) {
            seq_seen[i].a = info->sifields.pad[0];
            seq_seen[i].b = info->sifields.pad[2];
        } else {
            seq_seen[i].a = info->si_pid; /* named by seq_sender when printed */
            seq_seen[i].b = 0;
        }
    } else {
        seq_seen[i].code = code;
        seq_seen[i].err = seq_seen[i].a = seq_seen[i].b = 0;
    }
    /* Once a step, the first handler may send another signal: at once when its mask lets it
       through, or for after its return when that makes it the only one then deliverable. */
    sigset_t pending;
    rt_sigpending(&pending, sizeof pending);
    seq_seen[i].pending0 = pending.sig[0];
    seq_seen[i].pending1 = pending.sig[1];
    int x = seq_raise;
    if (x) {
        seq_raise = 0;
        int go = !seq_has(&now, x);
        if (!go && !seq_has(&pending, x)) {
            go = 1;
            for (int w = 0; w < 4; w++)
                if (pending.sig[w] & ~seq_outer.sig[w])
                    go = 0;
        }
        if (go) {
            seq_send_blocked(x, &now);
            seq_seen[i].raised = x;
            kill(getpid(), x);
        } else {
            seq_seen[i].raised = -x;
        }
    }
    seq_depth--;
}

static void seq_plain(int sig, int code, struct sigcontext *sc)
{
    (void)sc;
    seq_note(sig, code, NULL);
}

static void seq_info(int sig, siginfo_t *info, struct ucontext *uc)
{
    (void)uc;
    seq_note(sig, 0, info);
}

static char seq_line[2048];
static int seq_len;

#define seq_print(...) \
    (seq_len += snprintf(seq_line + seq_len, sizeof seq_line - seq_len, __VA_ARGS__))

static void seq_print_action(const struct sigaction *sa)
{
    if (sa->sa_handler == SIG_DFL)
        seq_print("D");
    else if (sa->sa_handler == SIG_IGN)
        seq_print("I");
    else if (sa->sa_handler == (unsigned long)seq_plain)
        seq_print("P");
    else if (sa->sa_handler == (unsigned long)seq_info)
        seq_print("S");
    else
        seq_print("?%lx", (unsigned long)sa->sa_handler);
    seq_print("/%lx/%lx:%lx", (unsigned long)sa->sa_flags, (unsigned long)sa->sa_mask.sig[0],
              (unsigned long)sa->sa_mask.sig[1]);
}

static void seq_print_info(const siginfo_t *si)
{
    if (si->si_code < 0 && si->si_signo == SIGCHLD)
        seq_print(" {%d %d %d %d}", si->si_signo, si->si_code, si->si_errno, si->sifields.pad[0]);
    else if (si->si_code < 0)
        seq_print(" {%d %d %d %d %d}", si->si_signo, si->si_code, si->si_errno, si->sifields.pad[0],
                  si->sifields.pad[2]);
    else
        seq_print(" {%d %d %d %d}", si->si_signo, si->si_code, si->si_errno,
                  seq_sender(si->si_pid));
}

/* The deliverable signals when the mask becomes `next`: at most one is let through, the lowest,
   and none when it is a real-time signal queued more than once whose handler does not block it.
   The others stay blocked (added to `set`, or taken out of it for SIG_UNBLOCK). */
static void seq_let_one_through(int how, sigset_t *set, const sigset_t *now)
{
    sigset_t pending, next;
    rt_sigpending(&pending, sizeof pending);
    for (int w = 0; w < 4; w++)
        next.sig[w] = how == SIG_BLOCK ? now->sig[w] | set->sig[w]
                      : how == SIG_UNBLOCK ? now->sig[w] & ~set->sig[w]
                                           : set->sig[w];
    int kept = 0;
    for (int sig = 1; sig <= 64; sig++) {
        if (!seq_has(&pending, sig) || seq_has(&next, sig))
            continue;
        struct sigaction sa;
        rt_sigaction(sig, NULL, &sa, sizeof(sigset_t));
        int alone = !kept && !(sig >= 32 && (sa.sa_flags & SA_NODEFER) && seq_count[sig] > 1);
        if (alone) {
            kept = sig;
            continue;
        }
        if (how == SIG_UNBLOCK)
            set->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32));
        else
            seq_add(set, sig);
        seq_add(&next, sig);
    }
    /* What a handler run after the change returns to (SIGKILL and SIGSTOP are never pending). */
    seq_outer = next;
}

static int seq_step(unsigned long seed, int step)
{
    sigset_t now, pending;
    struct sigaction sa, old;
    siginfo_t si;
    long r = 0;
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    seq_outer = now;
    seq_n = 0;
    seq_len = 0;
    seq_print("# sigseq %lu %d ", seed, step);
    seq_raise = seq_random(3) == 0 ? seq_pick() : 0;
    int sig = seq_pick();
    switch (seq_random(17)) {
    case 0:
    case 1:
    case 2: {
        memset(&sa, 0, sizeof sa);
        unsigned kind = seq_random(4);
        if (kind == 3 && !seq_default_ignores(sig))
            kind = 0;
        static const unsigned flags[] = { SA_SIGINFO, SA_NODEFER, SA_RESETHAND, SA_RESTART };
        for (unsigned f = 0; f < 4; f++)
            if (seq_random(3) == 0)
                sa.sa_flags |= flags[f];
        if (!seq_default_ignores(sig))
            sa.sa_flags &= ~SA_RESETHAND;
        sa.sa_handler = kind == 3   ? SIG_DFL
                        : kind == 2 ? SIG_IGN
                        : (sa.sa_flags & SA_SIGINFO) ? (unsigned long)seq_info
                                                     : (unsigned long)seq_plain;
        if (!(sa.sa_flags & SA_NODEFER))
            sa.sa_mask = seq_set(0);
        if (seq_random(20) == 0)
            sig = seq_random(2) ? SIGKILL : SIGSTOP;
        memset(&old, 0x5a, sizeof old);
        r = res(rt_sigaction(sig, &sa, &old, sizeof(sigset_t)));
        seq_print("act %d ", sig);
        seq_print_action(&sa);
        seq_print(" = %ld ", r);
        seq_print_action(&old);
        if (!r && (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL))
            seq_count[sig] = 0;
        break;
    }
    case 3:
    case 4:
    case 5: {
        int how = seq_random(12) ? 1 + (int)seq_random(3) : seq_random(2) ? 0 : 4;
        sigset_t set = seq_set(1), oset;
        int size = seq_random(16) == 0 ? 8 : 16;
        int no_set = seq_random(10) == 0;
        if (!no_set)
            seq_let_one_through(how, &set, &now);
        memset(&oset, 0x5a, sizeof oset);
        r = res(rt_sigprocmask(how, no_set ? NULL : &set, &oset, size));
        seq_print("mask %d %lx:%lx %d = %ld %lx:%lx", how, no_set ? 0ul : (unsigned long)set.sig[0],
                  no_set ? 0ul : (unsigned long)set.sig[1], size, r, (unsigned long)oset.sig[0],
                  (unsigned long)oset.sig[1]);
        break;
    }
    case 6:
    case 7:
    case 8:
        seq_send_blocked(sig, &now);
        r = res(kill(getpid(), sig));
        seq_print("kill %d = %ld", sig, r);
        break;
    case 9:
    case 10: {
        int value = (int)seq_random(1000);
        memset(&si, 0, sizeof si);
        si.si_code = -1 - (int)seq_random(3);
        si.sifields.pad[0] = 1234;
        si.sifields.pad[2] = value;
        seq_send_blocked(sig, &now);
        r = res(rt_sigqueueinfo(getpid(), sig, &si));
        seq_print("queue %d %d %d = %ld", sig, si.si_code, value, r);
        break;
    }
    case 11:
        if (seq_random(2)) {
            /* The old calls of the first mask word: ssetmask clears the other words, so it is
               made only when nothing pending there would be let through. */
            unsigned long word = seq_set(1).sig[0], old_pending = 0x5a5a5a5a;
            sigset_t set = { { word, 0, 0, 0 } };
            seq_let_one_through(SIG_SETMASK, &set, &now);
            rt_sigpending(&pending, sizeof pending);
            if (set.sig[1] || pending.sig[1]) {
                r = res(sgetmask());
                seq_print("sgetmask = %lx", (unsigned long)r);
            } else {
                r = res(ssetmask((long)set.sig[0]));
                seq_print("ssetmask %lx = %lx", (unsigned long)set.sig[0], (unsigned long)r);
            }
            r = res(old_sigpending(&old_pending));
            seq_print(" sigpending = %ld %lx", r, old_pending);
            break;
        }
        /* fall through */
    case 15: {
        static const int sizes[] = { 4, 8, 16, 17 };
        int size = sizes[seq_random(4)];
        memset(&pending, 0x5a, sizeof pending);
        r = res(rt_sigpending(&pending, size));
        /* Only the words asked for: qemu writes the whole set whatever the size. */
        seq_print("pending %d = %ld %lx", size, r, (unsigned long)pending.sig[0]);
        if (size >= 8 && size <= 16)
            seq_print(":%lx", (unsigned long)pending.sig[1]);
        break;
    }
    case 12:
    case 13:
    case 14: {
        sigset_t set = seq_set(1);
        struct timespec zero = { 0, 0 };
        /* At most one pending signal waited for: qemu has the host's kernel take the lowest by
           the host's numbering, where this system takes the lowest by its own. */
        rt_sigpending(&pending, sizeof pending);
        for (int s = 1, kept = 0; s <= 64; s++)
            if (seq_has(&set, s) && seq_has(&pending, s) && kept++)
                set.sig[(s - 1) / 32] &= ~(1u << ((s - 1) % 32));
        memset(&si, 0, sizeof si);
        r = res(rt_sigtimedwait(&set, &si, &zero, sizeof set));
        seq_print("wait %lx:%lx = %ld", (unsigned long)set.sig[0], (unsigned long)set.sig[1], r);
        if (r > 0) {
            seq_print_info(&si);
            if (r >= 32 && seq_count[r])
                seq_count[r]--;
        }
        break;
    }
    default: {
        rt_sigaction(SIGCHLD, NULL, &old, sizeof(sigset_t));
        if (old.sa_handler == SIG_IGN || seq_forks == 64) {
            seq_print("fork -");
            break;
        }
        /* Now and then the child sends its parent a signal while the parent waits for it (a
           pause before and after, so that the signal and the child's end come apart): caught,
           it restarts the wait or ends it with EINTR, as its SA_RESTART says. */
        int code = (int)seq_random(4), x = seq_random(2) ? seq_pick() : 0;
        /* Only a signal with a handler: under qemu a signal the program ignores also ends the
           wait with EINTR, where the kernel drops it when it is sent. */
        if (x && (rt_sigaction(x, NULL, &old, sizeof(sigset_t)) || old.sa_handler == SIG_DFL ||
                  old.sa_handler == SIG_IGN))
            x = 0;
        seq_send_blocked(x, &now);
        pid_t child = fork();
        if (child == 0) {
            if (x) {
                struct timespec t = { 0, 20000000 };
                nanosleep(&t, NULL);
                kill(getppid(), x);
                nanosleep(&t, NULL);
            }
            _exit(code);
        }
        seq_children[seq_forks++] = child;
        int status = -1;
        r = res(waitpid(child, &status, 0));
        seq_print("fork %d %d = %ld", code, x, r == child ? 0 : r);
        if (r == -EINTR) {
            r = res(waitpid(child, &status, 0));
            seq_print(" %ld", r == child ? 0 : r);
        }
        seq_print(" %#x", status);
        break;
    }
    }
    rt_sigpending(&pending, sizeof pending);
    rt_sigprocmask(SIG_BLOCK, NULL, &now, sizeof now);
    int n = seq_n < SEQ_SEEN ? seq_n : SEQ_SEEN;
    seq_print(" |");
    for (int i = 0; i < n; i++) {
        seq_print(" %d.%d", seq_seen[i].sig, seq_seen[i].depth);
        if (seq_seen[i].code >= 0)
            seq_print("/%d/%d/%d", seq_seen[i].code, seq_seen[i].err, seq_sender(seq_seen[i].a));
        else if (seq_seen[i].sig != SIGCHLD)
            seq_print("/%d/%d/%d/%d", seq_seen[i].code, seq_seen[i].err, seq_seen[i].a, seq_seen[i].b);
        else /* qemu reads a queued SIGCHLD's words as a child's: not the value */
            seq_print("/%d/%d/%d", seq_seen[i].code, seq_seen[i].err, seq_seen[i].a);
        seq_print("/%lx:%lx/%lx:%lx", seq_seen[i].mask0, seq_seen[i].mask1, seq_seen[i].pending0,
                  seq_seen[i].pending1);
        if (seq_seen[i].raised)
            seq_print("/r%d", seq_seen[i].raised);
    }
    if (seq_n > SEQ_SEEN)
        seq_print(" +%d", seq_n - SEQ_SEEN);
    seq_print(" | %lx:%lx %lx:%lx", (unsigned long)pending.sig[0], (unsigned long)pending.sig[1],
              (unsigned long)now.sig[0], (unsigned long)now.sig[1]);
    printf("%s\n", seq_line);
    for (int s = 32; s <= 64; s++)
        if (!seq_has(&pending, s))
            seq_count[s] = 0;
        else if (!seq_count[s])
            seq_count[s] = 1;
    return seq_n <= SEQ_SEEN && !pending.sig[2] && !pending.sig[3];
}

static unsigned long seq_number(const char **text)
{
    unsigned long n = 0;
    while (**text >= '0' && **text <= '9')
        n = n * 10 + (unsigned long)(*(*text)++ - '0');
    return n;
}

static void random_sequences(void)
{
    unsigned long first = 1, last = 3;
    int steps = 600;
    const char *seeds = getenv("SIGNAL_SEEDS"), *count = getenv("SIGNAL_STEPS");
    if (seeds) {
        first = last = seq_number(&seeds);
        if (*seeds == ':') {
            seeds++;
            last = seq_number(&seeds);
        }
    }
    if (count)
        steps = (int)seq_number(&count);
    for (unsigned long seed = first; seed <= last; seed++) {
        sigset_t all = { { 0 } }, none = { { 0 } };
        for (unsigned i = 0; i < SEQ_SIGNALS; i++) {
            set_action(seq_signals[i], seq_plain, 0);
            seq_add(&all, seq_signals[i]);
        }
        memset(seq_count, 0, sizeof seq_count);
        seq_forks = 0;
        rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
        seq_state = seed * 2654435761u % 0xffffffffu + 1;
        int sound = 1;
        for (int step = 0; step < steps; step++)
            sound &= seq_step(seed, step);
        ok(sound, "seed %lu: %d steps of signal calls, at most %d handlers a step", seed, steps, SEQ_SEEN);
        /* Take what is left, then every action back to its default. */
        rt_sigprocmask(SIG_SETMASK, &all, NULL, sizeof all);
        for (unsigned i = 0; i < SEQ_SIGNALS; i++) {
            set_action(seq_signals[i], (void *)SIG_IGN, 0);
            set_action(seq_signals[i], NULL, 0);
        }
        rt_sigprocmask(SIG_SETMASK, &none, NULL, sizeof none);
    }
}

int main(void)
{
    if (getenv("SIGNAL_SEEDS")) {
        random_sequences();
        return done_testing();
    }
    frames();
    handler_changes_the_frame();
    old_sigaction_call();
    interrupted_wait(SA_RESTART, 1);
    interrupted_wait(0, 0);
    alternate_stack();
    suspend();
    stop_and_continue();
    default_actions();
    default_stops();
    child_signals();
    action_flags();
    masks();
    discards();
    kill_rules();
    queued_signals();
    if (on_the_device)
        queue_limit();
    else
        skip(11, "the host bounds pending signals by user");
    timer_signal();
    slow_calls();
    orphaned_group(0);
    orphaned_group(1);
    random_sequences();
    return done_testing();
}
