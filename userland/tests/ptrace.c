/* Process tracing as a tracer sees it: the stop a traced program makes after execve, the
   user-area register numbers (general registers, pc, Cause, BadVAddr, hi, lo, the
   floating-point registers and control words, EIO for the others and for the read-only ones),
   a word of the traced program's text and data read and written, the system-call stops with and
   without the 0x80 mark (the call number and the pc after the syscall instruction at entry, the
   result at exit, a result the tracer changes seen by the program), the signal stops and what
   the tracer's choice of signal does (dropped, replaced with information naming the tracer,
   queued again when blocked, SIGSTOP dropped), PTRACE_KILL, and the errors: ESRCH for an
   untraced, running or missing task, EPERM for init, the caller itself, a second attach,
   another user's task and one whose identities changed, EIO for an unknown request or a signal
   above 128. Each traced stop is seen by the tracer's waitpid without WUNTRACED.
   qemu-mipsel does not trace its guests, so every row runs only when /proc/version shows this
   system.
   A set-user-id program executed by a task traced without the tracing capability runs with
   its caller's identities; attached by a tracer that holds it, with the owner's.
   Started with an argument, the program is one of its own traced children: "exit" ends at
   once, "sys" runs the system-call row's program, "pause" waits for a signal, "ids" reports
   its effective uid. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#define TRACEME 0
#define PEEKTEXT 1
#define PEEKDATA 2
#define PEEKUSR 3
#define POKETEXT 4
#define POKEDATA 5
#define POKEUSR 6
#define CONT 7
#define KILL 8
#define SINGLESTEP 9
#define ATTACH 16
#define DETACH 17
#define SETOPTIONS 21
#define SYSCALL 24

#define NR_GETPID 4020

struct timespec {
    long tv_sec, tv_nsec;
};

/* A stop's wait status: the signal in bits 8-15, 0x7f below. */
#define STOPPED(sig) (((sig) << 8) | 0x7f)

static char *self;
/* What the traced program's data word holds until the tracer writes it. */
static volatile unsigned long data_word = 0x5a5a0001;

/* The result of a call, or minus errno. */
static long res(long r)
{
    return r == -1 ? -errno : r;
}

static long req(long request, pid_t pid, unsigned long addr, unsigned long data)
{
    return res(ptrace(request, pid, (void *)addr, (void *)data));
}

/* The user-area register n of a stopped traced task, or 0xdead0000 | errno. */
static unsigned long peekusr(pid_t pid, long n)
{
    unsigned long v = 0xeeeeeeee;
    long r = req(PEEKUSR, pid, n, (unsigned long)&v);
    return r ? 0xdead0000 | -r : v;
}

static int wait_status(pid_t pid)
{
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

static void short_sleep(void)
{
    struct timespec t = { 0, 200000000 };
    nanosleep(&t, NULL);
}

/* A child that asks to be traced and then executes this program with `mode`. */
static pid_t traced_exec(const char *mode)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(TRACEME, 0, NULL, NULL) != 0)
            _exit(100);
        /* A second request of a traced task is refused. */
        if (ptrace(TRACEME, 0, NULL, NULL) != -1 || errno != EPERM)
            _exit(101);
        char *argv[] = { self, (char *)mode, NULL };
        char *envp[] = { NULL };
        execve(self, argv, envp);
        _exit(102);
    }
    return pid;
}

/* --- the execve stop and the user area -------------------------------------------------- */

static void exec_stop_and_user_area(void)
{
    pid_t pid = traced_exec("exit");
    is_int(wait_status(pid), STOPPED(SIGTRAP), "a traced execve stops the new program with SIGTRAP");

    /* The program starts at its entry (the same file as this one) with the general
       registers cleared but for the stack pointer, and has never used floating point. */
    unsigned long entry = getauxval(AT_ENTRY);
    is_int(peekusr(pid, 64), entry, "register 64: the pc, at the entry point");
    unsigned long sp = peekusr(pid, 29);
    ok(sp >= 0x7ffd8000 && sp < 0x7fff8000 && sp % 16 == 0, "register 29: the stack pointer, in the stack region (%#lx)", sp);
    static const int zero[] = { 0, 1, 2, 4, 7, 16, 25, 28, 31, 67, 68 };
    int nonzero = 0;
    for (unsigned i = 0; i < sizeof zero / sizeof zero[0]; i++)
        if (peekusr(pid, zero[i]) != 0) {
            diag("register %d: %#lx", zero[i], peekusr(pid, zero[i]));
            nonzero++;
        }
    is_int(nonzero, 0, "registers 0-31 but the stack pointer, hi and lo are 0 at the start");
    is_int(peekusr(pid, 32), 0xffffffff, "register 32 of a task that never used floating point: all ones");
    is_int(peekusr(pid, 33), 0xffffffff, "register 33 of such a task: all ones");
    is_int(peekusr(pid, 63), 0xffffffff, "register 63 of such a task: all ones");
    is_int(peekusr(pid, 70), 0, "register 70, the implementation register: 0 without a unit");
    ok(peekusr(pid, 65) < 0xdead0000 && peekusr(pid, 66) < 0xdead0000, "registers 65 and 66, Cause and BadVAddr, can be read");

    static const long bad[] = { 71, 72, 100, 1000, -1, 0x80000000 };
    int not_eio = 0;
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++)
        if (peekusr(pid, bad[i]) != (0xdead0000 | EIO) || req(POKEUSR, pid, bad[i], 0) != -EIO) {
            diag("register %ld: %#lx", bad[i], peekusr(pid, bad[i]));
            not_eio++;
        }
    is_int(not_eio, 0, "registers past 70 and negative numbers: EIO, read and written");
    is_int(req(POKEUSR, pid, 65, 1), -EIO, "register 65 (Cause) cannot be written: EIO");
    is_int(req(POKEUSR, pid, 66, 1), -EIO, "register 66 (BadVAddr) cannot be written: EIO");
    is_int(req(POKEUSR, pid, 70, 1), -EIO, "register 70 (implementation) cannot be written: EIO");

    /* Writing the high word of floating-point register 0 (number 33) gives the task the state
       of all ones first, and each half is written alone. */
    is_int(req(POKEUSR, pid, 33, 0x12345678), 0, "register 33 written");
    is_int(peekusr(pid, 33), 0x12345678, "register 33 reads back");
    is_int(peekusr(pid, 32), 0xffffffff, "register 32 keeps the all-ones low word");
    is_int(peekusr(pid, 34), 0xffffffff, "register 34 is all ones too");
    is_int(peekusr(pid, 69), 0, "register 69, the control/status word: 0 after that first write");
    is_int(req(POKEUSR, pid, 32, 0x80000000), 0, "register 32 written");
    is_int(peekusr(pid, 33), 0x12345678, "writing register 32 leaves register 33");
    is_int(peekusr(pid, 32), 0x80000000, "register 32 reads back");
    is_int(req(POKEUSR, pid, 69, 0x01000003), 0, "register 69 written");
    is_int(peekusr(pid, 69), 0x01000003, "register 69 reads back");
    is_int(req(POKEUSR, pid, 67, 0x11), 0, "register 67 (hi) written");
    is_int(req(POKEUSR, pid, 68, 0x22), 0, "register 68 (lo) written");
    ok(peekusr(pid, 67) == 0x11 && peekusr(pid, 68) == 0x22, "hi and lo read back");

    /* The text word at the entry is this program's own. */
    unsigned long word = 0;
    is_int(req(PEEKTEXT, pid, entry, (unsigned long)&word), 0, "PEEKTEXT at the entry point");
    is_int(word, *(const unsigned long *)entry, "gives the program's first instruction");
    is_int(req(PEEKTEXT, pid, entry + 2, (unsigned long)&word), 0, "PEEKTEXT of an unaligned address reads the word there");
    unsigned long want = (*(const unsigned long *)entry >> 16) | (*(const unsigned long *)(entry + 4) << 16);
    is_int(word, want, "the two halves of the words around it");
    is_int(req(PEEKDATA, pid, 0x7fff8000, (unsigned long)&word), -EIO, "PEEKDATA above the stack: EIO");
    is_int(req(PEEKDATA, pid, (unsigned long)&data_word, 0), -EFAULT, "PEEKDATA into a null pointer: EFAULT");
    is_int(req(SINGLESTEP, pid, 0, 0), -EIO, "request 9 (single step): EIO");
    is_int(req(CONT, pid, 0, 129), -EIO, "PTRACE_CONT with a signal above 128: EIO");
    is_int(req(DETACH, pid, 0, 129), -EIO, "PTRACE_DETACH with a signal above 128: EIO");
    is_int(req(5000, pid, 0, 0), -EIO, "an unknown request: EIO");

    /* Continued without a signal, the SIGTRAP is dropped and the program ends normally. */
    is_int(req(CONT, pid, 0, 0), 0, "PTRACE_CONT with no signal");
    is_int(wait_status(pid), 0, "the program runs to its end");
}

/* --- the system-call stops --------------------------------------------------------------- */

/* The program the row traces: the tracer writes its data word and the result of getpid. */
static int sys_program(void)
{
    syscall(4064);
    long r = syscall(NR_GETPID);
    _exit(r == 12345 ? (data_word == 0x42424242 ? 0 : 2) : 1);
}

static void syscall_stops(void)
{
    pid_t pid = traced_exec("sys");
    is_int(wait_status(pid), STOPPED(SIGTRAP), "the traced program stops after execve");
    unsigned long word = 0;
    is_int(req(PEEKDATA, pid, (unsigned long)&data_word, (unsigned long)&word), 0, "PEEKDATA of its data word");
    is_int(word, 0x5a5a0001, "reads the initial value");
    is_int(req(POKEDATA, pid, (unsigned long)&data_word, 0x42424242), 0, "POKEDATA of its data word");
    is_int(req(SETOPTIONS, pid, 0, 1), 0, "PTRACE_SETOPTIONS asks for the 0x80 mark");

    /* Entry and exit stops alternate; the program's start-up calls come first. */
    int stops = 0, marked = 1, at_entry = 0;
    unsigned long pc = 0, insn = 0, number = 0, result = 0, a3 = 1, at = ~0ul;
    while (stops < 400) {
        if (req(SYSCALL, pid, 0, 0) != 0)
            break;
        int st = wait_status(pid);
        stops++;
        if (st != STOPPED(SIGTRAP | 0x80)) {
            diag("stop %d: status %#x", stops, st);
            marked = 0;
            break;
        }
        if (!(stops & 1))
            continue;
        /* Register 1 is the program's own: written back at getpid's entry, the value read
           at getppid's does not choose the call that runs. */
        if (peekusr(pid, 2) == 4064)
            at = peekusr(pid, 1);
        if (peekusr(pid, 2) == NR_GETPID) {
            req(POKEUSR, pid, 1, at);
            at_entry = 1;
            number = NR_GETPID;
            pc = peekusr(pid, 64);
            req(PEEKTEXT, pid, pc - 4, (unsigned long)&insn);
            break;
        }
    }
    ok(marked && at_entry, "system-call stops: SIGTRAP | 0x80 (%d stops)", stops);
    is_int(number, NR_GETPID, "at the entry register 2 holds the call's number");
    is_int(insn, 0x0000000c, "register 64 is the address after the syscall instruction");
    is_int(req(SYSCALL, pid, 0, 0), 0, "PTRACE_SYSCALL on to the exit");
    is_int(wait_status(pid), STOPPED(SIGTRAP | 0x80), "the exit stop");
    result = peekusr(pid, 2);
    a3 = peekusr(pid, 7);
    ok(at < 0x80000000, "register 1 at a stop is no kernel address (%#lx)", at);
    is_int(result, pid, "at the exit register 2 holds the result (the pid)");
    is_int(a3, 0, "and register 7 the success flag 0");
    is_int(peekusr(pid, 64), pc, "the pc stays after the syscall instruction");
    is_int(req(POKEUSR, pid, 2, 12345), 0, "POKEUSR of register 2 at the exit");

    /* Without the mark the next stop (the entry of exit) is a plain SIGTRAP. */
    is_int(req(SETOPTIONS, pid, 0, 0), 0, "PTRACE_SETOPTIONS takes the mark away");
    is_int(req(SYSCALL, pid, 0, 0), 0, "PTRACE_SYSCALL");
    is_int(wait_status(pid), STOPPED(SIGTRAP), "the next stop is SIGTRAP without 0x80");
    is_int(peekusr(pid, 2), 4001, "at the entry of exit");
    is_int(req(CONT, pid, 0, 0), 0, "PTRACE_CONT stops the system-call stops");
    is_int(wait_status(pid), 0, "the program saw the changed result and data word");
}

/* An execve between system-call stops: its entry, its exit (in the new program) and then the
   SIGTRAP of the traced execve. */
static void syscall_stops_around_execve(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(TRACEME, 0, NULL, NULL) != 0)
            _exit(100);
        kill(getpid(), SIGSTOP);
        char *argv[] = { self, "exit", NULL };
        char *envp[] = { NULL };
        execve(self, argv, envp);
        _exit(102);
    }
    int stop = wait_status(pid);
    req(SETOPTIONS, pid, 0, 1);
    req(SYSCALL, pid, 0, 0);
    int entry = wait_status(pid);
    unsigned long number = peekusr(pid, 2);
    req(SYSCALL, pid, 0, 0);
    int exit = wait_status(pid);
    unsigned long result = peekusr(pid, 2), pc = peekusr(pid, 64);
    req(SYSCALL, pid, 0, 0);
    int trap = wait_status(pid);
    if (!ok(stop == STOPPED(SIGSTOP) && entry == STOPPED(SIGTRAP | 0x80) && number == 4011 &&
            exit == STOPPED(SIGTRAP | 0x80) && result == 0 && pc == getauxval(AT_ENTRY) &&
            trap == STOPPED(SIGTRAP),
            "execve under PTRACE_SYSCALL: entry stop, exit stop at the new entry, then SIGTRAP"))
        diag("stops %#x %#x (%lu) %#x (%lu, pc %#lx) %#x", stop, entry, number, exit, result, pc, trap);
    req(CONT, pid, 0, 0);
    is_int(wait_status(pid), 0, "the new program runs to its end");
}

/* The return of a handler under PTRACE_SYSCALL: sigreturn and rt_sigreturn each make an entry
   stop (the call's number in register 2) and an exit stop, where register 2 is the
   interrupted call's result again (kill's, 0), before the next call's entry. */
static void plain_handler(int sig)
{
    (void)sig;
}

static void info_handler(int sig, siginfo_t *info, void *uc)
{
    (void)sig;
    (void)info;
    (void)uc;
}

static void syscall_stops_around_sigreturn(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = (unsigned long)plain_handler;
        rt_sigaction(SIGUSR1, &sa, NULL, sizeof(sigset_t));
        sa.sa_handler = (unsigned long)info_handler;
        sa.sa_flags = SA_SIGINFO;
        rt_sigaction(SIGUSR2, &sa, NULL, sizeof(sigset_t));
        if (ptrace(TRACEME, 0, NULL, NULL) != 0)
            _exit(100);
        kill(getpid(), SIGUSR1);
        kill(getpid(), SIGUSR2);
        _exit(0);
    }
    static const struct {
        long number;
        const char *what;
    } calls[] = {
        { 4119, "sigreturn" },
        { 4193, "rt_sigreturn" },
    };
    unsigned long after[2] = { 1, 1 };
    int after_status[2] = { 0, 0 }, stops = 0, st = wait_status(pid);
    req(SETOPTIONS, pid, 0, 1);
    /* Each signal stop is answered with its own signal, so that the handler runs. */
    while (stops++ < 100 && (st & 0xff) == 0x7f) {
        long sig = st == STOPPED(SIGUSR1) || st == STOPPED(SIGUSR2) ? (st >> 8) : 0;
        unsigned long v0 = peekusr(pid, 2);
        req(SYSCALL, pid, 0, sig);
        st = wait_status(pid);
        for (unsigned i = 0; i < 2; i++)
            if (!sig && v0 == (unsigned long)calls[i].number && after[i] == 1) {
                after[i] = peekusr(pid, 2);
                after_status[i] = st;
            }
    }
    is_int(st, 0, "the handlers ran and the program ended");
    for (unsigned i = 0; i < 2; i++)
        if (!ok(after_status[i] == STOPPED(SIGTRAP | 0x80) && after[i] == 0,
                "%s: an exit stop with the interrupted call's result", calls[i].what))
            diag("next stop %#x, register 2 %#lx", after_status[i], after[i]);
}

/* --- signal stops ------------------------------------------------------------------------ */

static volatile int usr2_code = -1, usr2_pid = -1, usr2_uid = -1;

static void usr2_info(int sig, siginfo_t *info, void *uc)
{
    (void)sig;
    (void)uc;
    usr2_code = info->si_code;
    usr2_pid = info->si_pid;
    usr2_uid = info->si_uid;
}

/* Children for the signal rows: each asks to be traced, sends itself SIGUSR1 (the tracer sees
   it first) and reports what became of it. */
static int signal_child(int row)
{
    if (ptrace(TRACEME, 0, NULL, NULL) != 0)
        return 100;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)usr2_info;
    sa.sa_flags = SA_SIGINFO;
    rt_sigaction(SIGUSR2, &sa, NULL, sizeof(sigset_t));
    unsigned long block = 1ul << (SIGUSR2 - 1), pending = 0;
    if (row == 2)
        old_sigprocmask(SIG_BLOCK, &block, NULL);
    kill(getpid(), SIGUSR1);
    switch (row) {
    case 0: /* dropped: the program goes on */
    case 3: /* SIGSTOP chosen: dropped as well */
        return 7;
    case 1: /* replaced by SIGUSR2: information as sent by the tracer */
        return usr2_code == 0 && usr2_pid == getppid() && usr2_uid == (int)getuid() ? 8 : 1;
    case 2: /* replaced by a blocked SIGUSR2: queued again */
        old_sigpending(&pending);
        return usr2_code == -1 && (pending & block) ? 9 : 1;
    }
    return 1;
}

static void signal_stops(void)
{
    static const struct {
        int sig, status;
        const char *what;
    } rows[] = {
        { 0, 7 << 8, "continued with no signal: SIGUSR1 is dropped" },
        { SIGUSR2, 8 << 8, "continued with SIGUSR2: code 0, the tracer's pid and uid" },
        { SIGUSR2, 9 << 8, "continued with a blocked SIGUSR2: it is queued again" },
        { SIGSTOP, 7 << 8, "continued with SIGSTOP: dropped" },
        { SIGUSR1, SIGUSR1, "continued with SIGUSR1: its default action ends the program" },
        { -1, SIGKILL, "PTRACE_KILL ends the stopped program with SIGKILL" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(signal_child(i));
        int stop = wait_status(pid);
        long r = rows[i].sig < 0 ? req(KILL, pid, 0, 0) : req(CONT, pid, 0, rows[i].sig);
        int st = wait_status(pid);
        if (!ok(stop == STOPPED(SIGUSR1) && r == 0 && st == rows[i].status, "%s", rows[i].what))
            diag("stop %#x, request %ld, status %#x (want %#x)", stop, r, st, rows[i].status);
    }
}

/* --- attach, detach and the errors ------------------------------------------------------ */

/* A child that waits for signals (SIGTERM ends it). */
static pid_t pausing_child(uid_t uid, int exec_after)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (uid && setresuid(uid, uid, uid) != 0)
            _exit(100);
        if (exec_after) {
            char *argv[] = { self, "pause", NULL };
            char *envp[] = { NULL };
            execve(self, argv, envp);
            _exit(101);
        }
        for (;;)
            pause();
    }
    short_sleep();
    return pid;
}

/* In a child of its own with the given uid: the result of attaching to `target`, then (after
   a successful attach) of waiting for its stop, a second attach and the detach, as a code:
   0 all as expected, else the first that was not. */
static int attach_from(pid_t target, uid_t uid)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (uid && setresuid(uid, uid, uid) != 0)
            _exit(100);
        long r = req(ATTACH, target, 0, 0);
        if (r)
            _exit(r == -EPERM ? 50 : 51);
        int status = -1;
        if (waitpid(target, &status, 0) != target || status != STOPPED(SIGSTOP))
            _exit(2);
        if (req(ATTACH, target, 0, 0) != -EPERM)
            _exit(3);
        /* Stopped in pause: the frame holds the call's restart code (514) in registers 0
           and 2, and the error flag in register 7. */
        unsigned long v = 1, v2 = 1, a3 = 0;
        if (req(PEEKUSR, target, 0, (unsigned long)&v) != 0 || v != 514 ||
            req(PEEKUSR, target, 2, (unsigned long)&v2) != 0 || v2 != 514 ||
            req(PEEKUSR, target, 7, (unsigned long)&a3) != 0 || a3 != 1)
            _exit(4);
        if (req(DETACH, target, 0, 0) != 0)
            _exit(5);
        /* Detached, the task is no longer this process's to ask about. */
        if (req(PEEKUSR, target, 0, (unsigned long)&v) != -ESRCH)
            _exit(6);
        _exit(0);
    }
    int st = wait_status(pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

static void attach_rules(void)
{
    unsigned long v;
    is_int(req(ATTACH, 1, 0, 0), -EPERM, "PTRACE_ATTACH to init: EPERM");
    is_int(req(PEEKUSR, 1, 0, (unsigned long)&v), -EPERM, "PTRACE_PEEKUSR of init: EPERM");
    is_int(req(KILL, 1, 0, 0), -EPERM, "PTRACE_KILL of init: EPERM");
    is_int(req(ATTACH, getpid(), 0, 0), -EPERM, "PTRACE_ATTACH to itself: EPERM");
    is_int(req(ATTACH, 32766, 0, 0), -ESRCH, "PTRACE_ATTACH to no task: ESRCH");
    is_int(req(PEEKUSR, 32766, 0, (unsigned long)&v), -ESRCH, "PTRACE_PEEKUSR of no task: ESRCH");

    /* An untraced child, running or stopped, is not the caller's to ask about. */
    pid_t pid = pausing_child(0, 0);
    is_int(req(PEEKUSR, pid, 0, (unsigned long)&v), -ESRCH, "PEEKUSR of an untraced child: ESRCH");
    is_int(req(KILL, pid, 0, 0), -ESRCH, "PTRACE_KILL of an untraced child: ESRCH");
    kill(pid, SIGSTOP);
    int st = -1;
    waitpid(pid, &st, WUNTRACED);
    is_int(req(PEEKUSR, pid, 0, (unsigned long)&v), -ESRCH, "PEEKUSR of a stopped untraced child: ESRCH");
    is_int(req(CONT, pid, 0, 0), -ESRCH, "PTRACE_CONT of a stopped untraced child: ESRCH");
    kill(pid, SIGCONT);

    /* A sibling attaches, becomes the parent for the time and gives the task back. */
    is_int(attach_from(pid, 0), 0, "a sibling attaches, cannot attach twice, reads the restart code of a pause, detaches");
    kill(pid, SIGKILL);
    is_int(wait_status(pid), SIGKILL, "after the detach the task's own parent waits for it again");

    /* A sibling that traces the task to its end learns how it ended; the task's own parent
       then still waits for it. */
    pid = pausing_child(0, 0);
    pid_t tracer = fork();
    if (tracer == 0) {
        int code = 0;
        if (req(ATTACH, pid, 0, 0) != 0 || wait_status(pid) != STOPPED(SIGSTOP))
            _exit(1);
        req(CONT, pid, 0, 0);
        kill(pid, SIGTERM);
        if (wait_status(pid) != STOPPED(SIGTERM))
            code = 2;
        req(CONT, pid, 0, SIGTERM);
        if (!code && wait_status(pid) != SIGTERM)
            code = 3;
        _exit(code);
    }
    is_int(wait_status(tracer), 0, "a sibling tracer sees the stop at SIGTERM and the end by it");
    is_int(wait_status(pid), SIGTERM, "and the task's own parent then waits for it too");

    /* Attached by this process: running, only PTRACE_KILL is answered. */
    pid = pausing_child(0, 0);
    is_int(req(ATTACH, pid, 0, 0), 0, "PTRACE_ATTACH to a child");
    is_int(wait_status(pid), STOPPED(SIGSTOP), "the attached child stops with SIGSTOP");
    is_int(req(CONT, pid, 0, 0), 0, "PTRACE_CONT");
    short_sleep();
    is_int(req(PEEKUSR, pid, 0, (unsigned long)&v), -ESRCH, "PEEKUSR of a running traced child: ESRCH");
    is_int(req(CONT, pid, 0, 0), -ESRCH, "PTRACE_CONT of a running traced child: ESRCH");
    is_int(req(KILL, pid, 0, 0), 0, "PTRACE_KILL of a running traced child");
    kill(pid, SIGKILL);
    is_int(wait_status(pid), SIGKILL, "ends it with SIGKILL");

    if (getuid() != 0) {
        skip(3, "the identity rows need uid 0");
        return;
    }
    /* Another user's task; a task of the same user that changed its identities (not
       dumpable) and one that executed a program since (dumpable again). */
    pid = pausing_child(1000, 0);
    is_int(attach_from(pid, 1001), 50, "PTRACE_ATTACH to another user's task: EPERM");
    is_int(attach_from(pid, 1000), 50, "PTRACE_ATTACH to a task whose identities changed: EPERM");
    kill(pid, SIGKILL);
    wait_status(pid);
    pid = pausing_child(1000, 1);
    is_int(attach_from(pid, 1000), 0, "PTRACE_ATTACH to the same user's task after an execve");
    kill(pid, SIGKILL);
    wait_status(pid);
}

/* --- a set-user-id program executed while traced --------------------------------------- */

/* A copy of this program, owned by root and set-user-id. */
static char setuid_copy[64];

static int make_setuid_copy(void)
{
    static char buf[4096];
    snprintf(setuid_copy, sizeof setuid_copy, "/tmp/ptrace-%d-suid", getpid());
    unlink(setuid_copy);
    int in = open(self, O_RDONLY, 0), out = open(setuid_copy, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    int n, good = in >= 0 && out >= 0;
    while (good && (n = read(in, buf, sizeof buf)) > 0)
        good = write(out, buf, n) == n;
    close(in);
    close(out);
    return good && chown(setuid_copy, 0, 0) == 0 && chmod(setuid_copy, 04755) == 0 ? 0 : -1;
}

/* The copy's report: 10 when it runs as root, 11 when as its caller, 20 more when the
   auxiliary vector's effective uid is not its own. */
static int report_ids(void)
{
    return (geteuid() == 0 ? 10 : 11) + (getauxval(AT_EUID) == geteuid() ? 0 : 20);
}

/* As uid 1000, executes the copy: untraced (0), traced at its own request (1), or attached by
   this process, which holds the tracing capability (2). The copy's report, or 200 and more. */
static int setuid_exec(int how)
{
    int go[2];
    pipe(go);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (setresuid(1000, 1000, 1000) != 0)
            _exit(200);
        if (how == 1 && ptrace(TRACEME, 0, NULL, NULL) != 0)
            _exit(201);
        if (read(go[0], &c, 1) != 1)
            _exit(202);
        char *argv[] = { setuid_copy, "ids", NULL };
        char *envp[] = { NULL };
        execve(setuid_copy, argv, envp);
        _exit(203);
    }
    close(go[0]);
    if (how == 2) {
        req(ATTACH, pid, 0, 0);
        wait_status(pid); /* the stop of the attach */
        req(CONT, pid, 0, 0);
    }
    write(go[1], "x", 1);
    close(go[1]);
    int st = wait_status(pid);
    if (how && st == STOPPED(SIGTRAP)) {
        req(CONT, pid, 0, 0);
        st = wait_status(pid);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 250;
}

static void setuid_while_traced(void)
{
    if (getuid() != 0 || make_setuid_copy() != 0) {
        skip(3, "a set-user-id copy needs uid 0");
        return;
    }
    is_int(setuid_exec(0), 10, "an untraced set-user-id program runs as its owner");
    is_int(setuid_exec(1), 11, "traced at its own request it runs as its caller");
    is_int(setuid_exec(2), 10, "traced by a tracer with the tracing capability it runs as its owner");
    unlink(setuid_copy);
}

int main(int argc, char **argv)
{
    self = argv[0];
    if (argc > 1 && !strcmp(argv[1], "exit"))
        return 0;
    if (argc > 1 && !strcmp(argv[1], "ids"))
        return report_ids();
    if (argc > 1 && !strcmp(argv[1], "sys"))
        return sys_program();
    if (argc > 1 && !strcmp(argv[1], "pause")) {
        for (;;)
            pause();
    }
    if (!on_this_system()) {
        skip(1, "qemu-mipsel does not trace its guests");
        return done_testing();
    }
    exec_stop_and_user_area();
    syscall_stops();
    syscall_stops_around_execve();
    syscall_stops_around_sigreturn();
    signal_stops();
    attach_rules();
    setuid_while_traced();
    return done_testing();
}
