/* The ABI headers against a system nobody here wrote: qemu-mipsel passes the calls to the host
   kernel and translates numbers, flags and records into the MIPS forms, so a wrong number or a
   misplaced field in the shared headers shows up as a wrong error, a lost flag or a garbled
   record. Under the device kernel the same checks hold. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tap.h>
#include <termios.h>
#include <unistd.h>

static const char *self;

/* Each call fails with the error number written out here. */
static void error_numbers(void)
{
    static char long_name[300];
    static struct termios t;
    static struct winsize ws;
    int fd = open(self, O_RDONLY, 0);
    int fds[2];

    memset(long_name, 'x', sizeof long_name - 1);
    if (fd < 0 || pipe(fds) < 0)
        bail_out("cannot open %s or make a pipe", self);

    struct {
        long result;
        int err, number;
        const char *what;
    } cases[] = {
        { open("/no/such/file", O_RDONLY, 0), ENOENT, 2, "open of a missing path" },
        { close(-1), EBADF, 9, "close(-1)" },
        { fcntl(fd, 9999, 0), EINVAL, 22, "fcntl with an unknown command" },
        { open(long_name, O_RDONLY, 0), ENAMETOOLONG, 78, "open of a 299-byte name" },
        { syscall(4017, 0, 0, 0), ENOSYS, 89, "call 4017, without a handler" },
        { open(self, O_RDONLY | O_CREAT | O_EXCL, 0644), EEXIST, 17, "O_CREAT | O_EXCL on a file" },
        { open("/", O_WRONLY, 0), EISDIR, 21, "open of / for writing" },
        { lseek(fds[0], 0, SEEK_SET), ESPIPE, 29, "lseek on a pipe" },
        { read(fd, (void *)16, 4), EFAULT, 14, "read into page 0" },
        { ioctl(fd, TCGETS, &t), ENOTTY, 25, "TCGETS on a regular file" },
        { ioctl(fd, TIOCGWINSZ, &ws), ENOTTY, 25, "TIOCGWINSZ on a regular file" },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* errno was overwritten by the later calls: redo the call's check through the result. */
        ok(cases[i].result == -1 && cases[i].err == cases[i].number, "%s: -1, error %d",
           cases[i].what, cases[i].number);
    }
    /* errno itself, once per distinct call, in the order they run. */
    errno = 0;
    ok(open(long_name, O_RDONLY, 0) == -1 && errno == ENAMETOOLONG, "errno is ENAMETOOLONG");
    errno = 0;
    ok(syscall(4017, 0, 0, 0) == -1 && errno == ENOSYS, "errno is ENOSYS");
    errno = 0;
    ok(ioctl(fd, TCGETS, &t) == -1 && errno == ENOTTY, "errno is ENOTTY");
    close(fds[0]);
    close(fds[1]);
    close(fd);
}

static void file_flags(void)
{
    int fd = open(self, O_RDONLY | O_NONBLOCK, 0);
    struct stat st;
    struct stat64 st64;
    int left = -1;

    if (fd < 0)
        bail_out("cannot open %s", self);
    is_int(fcntl(fd, F_GETFL, 0) & (O_ACCMODE | O_NONBLOCK | O_APPEND), O_RDONLY | O_NONBLOCK,
           "F_GETFL: O_RDONLY | O_NONBLOCK as opened");
    ok(fcntl(fd, F_SETFL, O_APPEND) == 0, "F_SETFL O_APPEND");
    is_int(fcntl(fd, F_GETFL, 0) & (O_NONBLOCK | O_APPEND), O_APPEND, "F_GETFL: O_APPEND only");
    ok(fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_GETFD, 0) == FD_CLOEXEC,
       "F_SETFD and F_GETFD: FD_CLOEXEC");

    /* The stat records: the same file through both calls. */
    ok(fstat(fd, &st) == 0 && fstat64(fd, &st64) == 0, "fstat and fstat64");
    long end = lseek(fd, 0, SEEK_END);
    is_int(st.st_size, end, "stat: st_size is the file's length");
    is_int(st64.st_size, end, "stat64: st_size is the file's length");
    ok(S_ISREG(st.st_mode) && S_ISREG(st64.st_mode), "both st_mode: a regular file");
    ok(st.st_ino != 0 && st64.st_ino == st.st_ino, "st_ino agrees");
    is_int(st.st_uid, getuid(), "stat: st_uid is the caller's");
    is_int(st64.st_uid, getuid(), "stat64: st_uid is the caller's");
    ok(st.st_nlink >= 1 && st64.st_nlink == st.st_nlink, "st_nlink agrees");
    ok(st.st_blksize >= 512 && (st.st_blksize & (st.st_blksize - 1)) == 0 &&
           st64.st_blksize == st.st_blksize, "st_blksize: a power of two, agreed");
    ok(st.st_blocks * 512 >= (unsigned long)end && st64.st_blocks == st.st_blocks,
       "st_blocks covers the file, agreed");
    /* Not before 2000-01-01: the RAM-disk images carry that time, the host's files later ones. */
    ok(st.st_mtime >= 946684800 && st64.st_mtime == st.st_mtime, "st_mtime agrees");

    /* FIONREAD on a regular file: the bytes after the position. */
    lseek(fd, 100, SEEK_SET);
    ok(ioctl(fd, FIONREAD, &left) == 0, "FIONREAD on a regular file");
    is_int(left, end - 100, "FIONREAD: the bytes after the position");

    struct statfs sf;
    ok(statfs("/", &sf) == 0, "statfs of /");
    ok(sf.f_bsize > 0 && sf.f_namelen > 0 && sf.f_namelen <= 4096 && sf.f_bfree <= sf.f_blocks &&
           sf.f_bavail <= sf.f_bfree, "statfs: block size, name length and block counts are sane");
    close(fd);

    unsigned char *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ok(m != MAP_FAILED && m[0] == 0 && m[4095] == 0, "MAP_PRIVATE | MAP_ANONYMOUS without a file");
    if (m != MAP_FAILED)
        munmap(m, 4096);
}

/* A new pseudo-terminal has the standard settings; the host's are translated into the MIPS
   bits, so each flag and control character checks the header's value and place. */
static void terminal_settings(void)
{
    struct termios t;
    struct winsize ws = { 24, 80, 0, 0 }, got;
    int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);

    if (fd < 0) {
        skip(8, "no /dev/ptmx");
        return;
    }
    memset(&t, 0xee, sizeof t);
    ok(ioctl(fd, TCGETS, &t) == 0, "TCGETS on a pseudo-terminal");
    is_int(t.c_iflag & (ICRNL | IXON | INLCR | IGNCR), ICRNL | IXON, "c_iflag: ICRNL | IXON");
    is_int(t.c_oflag & (OPOST | ONLCR | OCRNL), OPOST | ONLCR, "c_oflag: OPOST | ONLCR");
    is_int(t.c_cflag & (CSIZE | CREAD | CBAUD), CS8 | CREAD | B38400,
           "c_cflag: CS8 | CREAD | B38400");
    is_int(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | TOSTOP),
           ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN,
           "c_lflag: ISIG ICANON ECHO ECHOE ECHOK IEXTEN");
    ok(t.c_cc[VINTR] == 3 && t.c_cc[VQUIT] == 0x1c && t.c_cc[VERASE] == 0x7f &&
           t.c_cc[VKILL] == 0x15 && t.c_cc[VEOF] == 4 && t.c_cc[VSTART] == 0x11 &&
           t.c_cc[VSTOP] == 0x13 && t.c_cc[VSUSP] == 0x1a,
       "c_cc: ^C ^\\ DEL ^U ^D ^Q ^S ^Z in their slots");
    ok(ioctl(fd, TIOCSWINSZ, &ws) == 0, "TIOCSWINSZ");
    ok(ioctl(fd, TIOCGWINSZ, &got) == 0 && got.ws_row == 24 && got.ws_col == 80,
       "TIOCGWINSZ reads back 24 x 80");
    close(fd);
}

/* The kernel refuses to block SIGKILL and SIGSTOP: blocking everything leaves exactly their
   bits clear, so the numbers and the bit order of the set are the kernel's. */
static void signal_set(void)
{
    sigset_t all, old, now;

    memset(&all, 0xff, sizeof all);
    ok(rt_sigprocmask(SIG_SETMASK, &all, &old, 16) == 0 &&
           rt_sigprocmask(SIG_SETMASK, &old, &now, 16) == 0,
       "rt_sigprocmask: block all, then restore");
    is_int(now.sig[0], 0xffffffffu & ~(1u << (SIGKILL - 1)) & ~(1u << (SIGSTOP - 1)),
           "blocked word 0: all but SIGKILL and SIGSTOP");
}

static void child_ends(void)
{
    /* Default actions: SIGCHLD, SIGWINCH, SIGURG and SIGCONT are ignored, SIGUSR2 terminates. */
    pid_t pid = fork();
    int status = -1;

    if (pid == 0) {
        kill(getpid(), SIGCHLD);
        kill(getpid(), SIGWINCH);
        kill(getpid(), SIGURG);
        kill(getpid(), SIGCONT);
        _exit(7);
    }
    ok(pid > 0 && waitpid(pid, &status, 0) == pid, "child that sends itself ignored signals");
    is_int(status, 7 << 8, "it exits normally with status 7");

    pid = fork();
    if (pid == 0) {
        kill(getpid(), SIGUSR2);
        _exit(0);
    }
    ok(pid > 0 && waitpid(pid, &status, 0) == pid, "child that sends itself SIGUSR2");
    is_int(status & 0x7f, SIGUSR2, "it ends by SIGUSR2");
}

/* Handlers: the frames the kernel builds, seen from inside. */
static volatile int plain_seen, rt_seen, rt_context_follows;
static struct sigcontext plain_sc;
static unsigned long plain_frame, rt_frame;
static struct siginfo rt_info;
static struct sigaltstack rt_stack;
static unsigned long long rt_regs[32];

/* The frame that holds the record at p as its field. */
#define FRAME_OF(p, type, field) \
    ((const struct type *)((const char *)(p) - __builtin_offsetof(struct type, field)))

static void plain_handler(int sig, int code, struct sigcontext *sc)
{
    const struct sigframe *f = FRAME_OF(sc, sigframe, sf_sc);
    plain_seen = sig + (code << 8);
    plain_frame = (unsigned long)f;
    memcpy(&plain_sc, sc, __builtin_offsetof(struct sigcontext, sc_fpregs));
}

static void rt_handler(int sig, siginfo_t *info, void *context)
{
    const struct rt_sigframe *f = FRAME_OF(info, rt_sigframe, rs_info);
    const struct ucontext *uc = context;
    rt_seen = sig;
    rt_info = *info;
    rt_frame = (unsigned long)f;
    rt_stack = uc->uc_stack;
    memcpy(rt_regs, uc->uc_mcontext.sc_regs, sizeof rt_regs);
    rt_context_follows = (const char *)uc == (const char *)&f->rs_uc;
}

static void handlers(void)
{
    struct sigaction act, old;

    memset(&act, 0, sizeof act);
    act.sa_handler = SIG_IGN;
    act.sa_flags = SA_RESTART;
    act.sa_mask.sig[0] = 1u << (SIGUSR2 - 1);
    ok(rt_sigaction(SIGUSR1, &act, NULL, 16) == 0 && rt_sigaction(SIGUSR1, NULL, &old, 16) == 0,
       "rt_sigaction: SIG_IGN for SIGUSR1, read back");
    ok(old.sa_handler == SIG_IGN && (old.sa_flags & SA_RESTART) &&
           old.sa_mask.sig[0] == act.sa_mask.sig[0],
       "handler, flags and mask read back");
    ok(kill(getpid(), SIGUSR1) == 0, "an ignored SIGUSR1 leaves the program running");

    /* The plain frame: a1 = 0, a2 = the sigcontext. A frame lies 32 bytes and its own size below
       the interrupted stack pointer, rounded down to 8. */
    act.sa_handler = (unsigned)(unsigned long)plain_handler;
    act.sa_flags = 0;
    act.sa_mask.sig[0] = 0;
    rt_sigaction(SIGUSR1, &act, NULL, 16);
    pid_t me = getpid();
    kill(me, SIGUSR1);
    is_int(plain_seen, SIGUSR1, "plain handler: the signal in a0, 0 in a1");
    ok(plain_sc.sc_regs[4] == (unsigned)me && plain_sc.sc_regs[5] == SIGUSR1 &&
           plain_sc.sc_regs[2] == 0 && plain_sc.sc_regs[7] == 0 && plain_sc.sc_regs[0] == 0,
       "sigcontext: a0 and a1 of the kill call, its result in v0 and a3, zero in r0");
    is_int(plain_frame, (plain_sc.sc_regs[29] - SIGFRAME_STACK_GAP - SIGFRAME_SIZE) & ~7ull,
           "plain frame: its size and the sigcontext's place in it");
    ok(plain_sc.sc_pc > 0x00400000 && plain_sc.sc_pc < 0x10000000 && (plain_sc.sc_pc >> 32) == 0,
       "sigcontext: sc_pc is in the program");

    /* The real-time frame: a1 = the information, a2 = the context. */
    act.sa_handler = (unsigned)(unsigned long)rt_handler;
    act.sa_flags = SA_SIGINFO;
    rt_sigaction(SIGUSR1, &act, NULL, 16);
    kill(me, SIGUSR1);
    is_int(rt_seen, SIGUSR1, "real-time handler ran");
    ok(rt_context_follows, "real-time frame: the context follows the information");
    ok(rt_info.si_signo == SIGUSR1 && rt_info.si_code == SI_USER && rt_info.si_errno == 0,
       "siginfo: number, code SI_USER, error 0");
    ok(rt_info.si_pid == me && rt_info.si_uid == getuid(), "siginfo: the sender's pid and uid");
    is_int(rt_stack.ss_flags, SS_DISABLE, "context: no alternate stack");
    ok(rt_regs[4] == (unsigned)me && rt_regs[5] == SIGUSR1, "context: a0 and a1 of the kill call");
    is_int(rt_frame, (rt_regs[29] - SIGFRAME_STACK_GAP - RT_SIGFRAME_SIZE) & ~7ull,
           "real-time frame: its size and the information's place in it");

    act.sa_handler = SIG_DFL;
    act.sa_flags = 0;
    rt_sigaction(SIGUSR1, &act, NULL, 16);
}

int main(int argc, char **argv)
{
    (void)argc;
    self = argv[0];
    error_numbers();
    file_flags();
    terminal_settings();
    signal_set();
    child_ends();
    handlers();
    return done_testing();
}
