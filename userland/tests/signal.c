/* Signals as a program sees them: the numbers a handler gets, the two frames (the trampoline
   words, where the information, the context and the registers lie), restart or EINTR of an
   interrupted wait, the alternate stack with a nested handler, sigsuspend, and stop and continue
   of a child. Under qemu-mipsel the host kernel answers, through qemu's MIPS signal frames.

   Where a modern host differs (not checked here): its MIPS kernel keeps the return trampoline
   in the vDSO and qemu in a page of its own, so the frame's code words stay 0 there and the
   handler returns elsewhere (the words are checked only when the handler returns through
   them, as on the device); its sigcontext carries DSP
   accumulators where this system keeps Cause and BadVAddr (0x238, 0x23c); and a program run as
   root there cannot see kill's EPERM across users. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static volatile int count;
static volatile unsigned long seen[9];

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

int main(void)
{
    frames();
    interrupted_wait(SA_RESTART, 1);
    interrupted_wait(0, 0);
    alternate_stack();
    suspend();
    stop_and_continue();
    return done_testing();
}
