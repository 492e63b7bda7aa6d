/* Terminals as programs see them, through pseudo-terminals from /dev/ptmx: the settings ioctls
   and their errors, canonical reading with erase and kill, tables of editing, echo and output
   processing under each flag, the VMIN/VTIME combinations of raw reading and polling, the
   signal characters, job control (SIGTTOU with TOSTOP, SIGTTIN, TIOCSPGRP across sessions,
   /dev/tty without a controlling terminal), packet mode (flushes, typed STOP and START, the
   flow-control switch), flow requests, poll and select on both ends, a master's close and a
   slave's, a write from a buffer running into a hole, TIOCSTI, window sizes, FIONREAD, and the
   controlling terminal's requests (taking, stealing and giving it up), and a seeded random
   sequence whose log the host compares with its own run. Under qemu-mipsel the
   host's terminals answer the same; what differs by design (a slave's read after the master's
   close, TCSETSW's wait, a switch to canonical mode with input pending, the serial line's
   settings, devpts names and nodes) is checked only when /proc/version shows this system. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <termios.h>
#include <unistd.h>

#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431

static int here;

struct pty {
    int master, slave, n;
};

/* A new pair; the slave opened with `slave_flags` (O_NOCTTY unless it is to become the
   caller's controlling terminal). 0 or -1. */
static int open_pty(struct pty *p, int slave_flags)
{
    char name[32];
    int lock = 0;
    p->slave = -1;
    p->master = open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
    if (p->master < 0 || ioctl(p->master, TIOCGPTN, &p->n) < 0 ||
        ioctl(p->master, TIOCSPTLCK, &lock) < 0)
        return -1;
    snprintf(name, sizeof name, "/dev/pts/%d", p->n);
    p->slave = open(name, O_RDWR | slave_flags, 0);
    return p->slave < 0 ? -1 : 0;
}

static void close_pty(struct pty *p)
{
    close(p->slave);
    close(p->master);
}

/* Readable within ms milliseconds: the poll result's events, 0 when none. */
static int events(int fd, short want, int ms)
{
    struct pollfd pfd = { fd, want, 0 };
    return poll(&pfd, 1, ms) == 1 ? pfd.revents : 0;
}

/* Reads what is there within a second, ample for a host that is busy (nothing: 0). */
static int take(int fd, char *buf, int size)
{
    if (!(events(fd, POLLIN, 1000) & POLLIN))
        return 0;
    int n = read(fd, buf, size - 1);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

/* Reads until want bytes have come or none come for a second: a host terminal hands the output of
   one write on in pieces, so one read may see only its start. */
static int take_len(int fd, char *buf, int size, int want)
{
    int n = 0;
    while (n < want && n < size - 1 && (events(fd, POLLIN, 1000) & POLLIN)) {
        int got = read(fd, buf + n, size - 1 - n);
        if (got <= 0)
            break;
        n += got;
    }
    buf[n] = 0;
    return n;
}

/* Reads and drops whatever comes until nothing has come for 50 ms. */
static void drain(int fd)
{
    char buf[64];
    while ((events(fd, POLLIN, 50) & POLLIN) && read(fd, buf, sizeof buf) > 0)
        ;
}

static int set_action(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)handler;
    return rt_sigaction(sig, &sa, NULL, sizeof(sigset_t));
}

static volatile int caught;
static void catch(int sig)
{
    caught = sig;
}

/* Runs fn in a child; its exit status, or 100 + the signal that ended it. */
static int in_child(int (*fn)(void *), void *arg)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

static void pair_opens(void)
{
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY, 0), n = -1;
    ok(m >= 0 && ioctl(m, TIOCGPTN, &n) == 0 && n >= 0, "/dev/ptmx gives a master and its number");
    char name[32];
    snprintf(name, sizeof name, "/dev/pts/%d", n);
    errno = 0;
    ok(open(name, O_RDWR | O_NOCTTY, 0) == -1 && errno == EIO, "its slave is locked until unlocked: EIO");
    int lock = 0;
    int s = ioctl(m, TIOCSPTLCK, &lock) == 0 ? open(name, O_RDWR | O_NOCTTY, 0) : -1;
    ok(s >= 0, "unlocked, the slave opens");
    int on = 1;
    errno = 0;
    ok(ioctl(s, TIOCPKT, &on) == -1 && errno == ENOTTY, "TIOCPKT on a slave: ENOTTY");
    close(s);
    close(m);
}

static void settings(void)
{
    struct pty p;
    if (!ok(open_pty(&p, O_NOCTTY) == 0, "a pair for the settings")) {
        skip(10, "no pair");
        return;
    }
    struct termios t;
    memset(&t, 0xff, sizeof t);
    ok(ioctl(p.slave, TCGETS, &t) == 0, "TCGETS on the slave");
    /* ICRNL|IXON, OPOST|ONLCR, B38400|CS8|CREAD; ISIG ICANON ECHO ECHOE ECHOK ECHOCTL ECHOKE
       IEXTEN. */
    ok(t.c_iflag == 0x500 && t.c_oflag == 5 && t.c_cflag == 0xbf && t.c_lflag == 0xb3b,
       "a new slave's settings: iflag 0x500 oflag 05 cflag 0xbf lflag 0xb3b (%#x %#x %#x %#x)",
       t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag);
    ok(t.c_cc[VINTR] == 3 && t.c_cc[VERASE] == 0x7f && t.c_cc[VKILL] == 0x15 && t.c_cc[VEOF] == 4 &&
           t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0,
       "its control characters: ^C, DEL, ^U, ^D, VMIN 1, VTIME 0");
    /* Each setter, and the old record of TCGETA, see what the others set. */
    static const struct {
        unsigned long set;
        const char *name;
    } setters[] = { { TCSETS, "TCSETS" }, { TCSETSW, "TCSETSW" }, { TCSETSF, "TCSETSF" } };
    for (unsigned i = 0; i < sizeof setters / sizeof setters[0]; i++) {
        struct termios u = t, v;
        u.c_lflag &= ~(ECHO | ICANON);
        u.c_cc[VMIN] = (cc_t)(2 + i);
        memset(&v, 0, sizeof v);
        ok(ioctl(p.slave, setters[i].set, &u) == 0 && ioctl(p.master, TCGETS, &v) == 0 &&
               v.c_lflag == u.c_lflag && v.c_cc[VMIN] == 2 + i,
           "%s then TCGETS on the master: the slave's settings", setters[i].name);
    }
    struct termio old;
    memset(&old, 0, sizeof old);
    if (here)
        ok(ioctl(p.slave, TCGETA, &old) == 0 && old.c_lflag == (t.c_lflag & ~(ECHO | ICANON)) &&
               old.c_cc[VMIN] == 4,
           "TCGETA gives the low flags and the first control characters (%#x, %d)", old.c_lflag,
           old.c_cc[VMIN]);
    else
        skip(1, "qemu-mipsel does not convert the old settings record");
    ioctl(p.slave, TCSETS, &t);

    int fds[2];
    pipe(fds);
    static const struct {
        int which; /* 0 a pipe, 1 a closed descriptor, 2 the slave with a bad address */
        unsigned long cmd;
        int err;
        const char *what;
    } errors[] = {
        /* A pipe's own ioctl refuses every command but FIONREAD with EINVAL here; the host
           says ENOTTY. */
        { 0, TCGETS, -1, "TCGETS on a pipe" },
        { 0, TCSETS, -1, "TCSETS on a pipe" },
        { 1, TCGETS, EBADF, "TCGETS on a closed descriptor" },
        { 2, TCGETS, EFAULT, "TCGETS to a bad address" },
        { 2, TCSETS, EFAULT, "TCSETS from a bad address" },
    };
    for (unsigned i = 0; i < sizeof errors / sizeof errors[0]; i++) {
        int fd = errors[i].which == 0 ? fds[0] : errors[i].which == 1 ? 99 : p.slave;
        void *arg = errors[i].which == 2 ? (void *)16 : (void *)&t;
        errno = 0;
        int r = ioctl(fd, errors[i].cmd, arg);
        int err = errors[i].err >= 0 ? errors[i].err : here ? EINVAL : ENOTTY;
        ok(r == -1 && errno == err, "%s: errno %d (%d)", errors[i].what, err, errno);
    }
    errno = 0;
    ok(ioctl(p.slave, TCFLSH, (void *)7) == -1 && errno == EINVAL, "TCFLSH of 7: EINVAL");
    errno = 0;
    ok(ioctl(p.slave, TCXONC, (void *)9) == -1 && errno == EINVAL, "TCXONC of 9: EINVAL");
    close(fds[0]);
    close(fds[1]);
    close_pty(&p);
}

static void canonical_and_echo(void)
{
    struct pty p;
    char buf[64];
    open_pty(&p, O_NOCTTY);
    static const struct {
        const char *typed, *line, *echo;
    } lines[] = {
        { "hello\n", "hello\n", "hello\r\n" },
        { "ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n" },
        { "xyz\x15ok\n", "ok\n", NULL },
        { "tab\tend\n", "tab\tend\n", "tab\tend\r\n" },
    };
    for (unsigned i = 0; i < sizeof lines / sizeof lines[0]; i++) {
        write(p.master, lines[i].typed, strlen(lines[i].typed));
        int n = take(p.slave, buf, sizeof buf);
        ok(n == (int)strlen(lines[i].line) && !strcmp(buf, lines[i].line), "typed %d: the slave reads the edited line", i);
        if (!lines[i].echo) {
            drain(p.master);
            continue;
        }
        n = take_len(p.master, buf, sizeof buf, strlen(lines[i].echo));
        ok(n == (int)strlen(lines[i].echo) && !strcmp(buf, lines[i].echo), "typed %d: the master reads its echo", i);
    }
    write(p.master, "par", 3);
    ok(!(events(p.slave, POLLIN, 50) & POLLIN), "half a line is not readable in canonical mode");
    write(p.master, "t\n", 2);
    ok(take(p.slave, buf, sizeof buf) == 5 && !strcmp(buf, "part\n"), "the line ends with the newline");
    take_len(p.master, buf, sizeof buf, 6); /* "part\r\n" */
    ok(write(p.slave, "a\nb", 3) == 3 && take_len(p.master, buf, sizeof buf, 4) == 4 && !strcmp(buf, "a\r\nb"),
       "the slave's \"a\\nb\" reaches the master as \"a\\r\\nb\"");
    struct termios t;
    ioctl(p.slave, TCGETS, &t);
    t.c_lflag &= ~ECHO;
    ioctl(p.slave, TCSETS, &t);
    write(p.master, "quiet\n", 6);
    ok(take(p.slave, buf, sizeof buf) == 6 && take(p.master, buf, sizeof buf) == 0,
       "without ECHO the line is read and nothing comes back");
    write(p.master, "\x04", 1);
    ok(take(p.slave, buf, sizeof buf) == 0 && (events(p.slave, POLLIN, 0) == 0),
       "^D at the start of a line reads as the end of the file");
    write(p.master, "kept\n", 5);
    events(p.slave, POLLIN, 1000);
    errno = 0;
    ok(read(p.slave, (void *)16, 8) == -1 && errno == EFAULT, "a line read into a bad address: EFAULT");
    ok(take(p.slave, buf, sizeof buf) == 5 && !strcmp(buf, "kept\n"), "and the line stays to be read");
    /* A line holds 4095 characters: what is typed beyond is dropped, and the line still ends. */
    static char big[5000], line[4200];
    memset(big, 'x', sizeof big);
    write(p.master, big, sizeof big);
    write(p.master, "\n", 1);
    int got = take_len(p.slave, line, sizeof line, 4096);
    ok(got == 4096 && line[0] == 'x' && line[4094] == 'x' && line[4095] == '\n',
       "5000 characters and a newline read as 4095 and the newline (%d)", got);
    close_pty(&p);
}

/* Raw reads: VMIN and VTIME, the bytes typed before the read, what the read returns. */
static void vmin_vtime(void)
{
    static const struct {
        int vmin, vtime, typed, want;
    } cases[] = {
        { 0, 0, 0, 0 }, /* a poll: nothing there, 0 at once */
        { 0, 0, 3, 3 },
        { 1, 0, 3, 3 }, /* all that is there, up to the count */
        { 2, 0, 3, 3 },
        { 0, 2, 0, 0 }, /* a time-out of 0.2 s with nothing typed */
        { 0, 2, 2, 2 },
        { 4, 2, 1, 1 }, /* fewer than VMIN: the gap timer ends the read */
        { 2, 1, 5, 5 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct pty p;
        char buf[16];
        open_pty(&p, O_NOCTTY);
        struct termios t;
        ioctl(p.slave, TCGETS, &t);
        t.c_lflag &= ~(ICANON | ECHO);
        t.c_cc[VMIN] = (cc_t)cases[i].vmin;
        t.c_cc[VTIME] = (cc_t)cases[i].vtime;
        ioctl(p.slave, TCSETS, &t);
        write(p.master, "abcde", (size_t)cases[i].typed);
        if (cases[i].typed)
            events(p.slave, POLLIN, 1000);
        int n = read(p.slave, buf, 8);
        ok(n == cases[i].want, "VMIN %d VTIME %d with %d typed: read gives %d (%d)", cases[i].vmin,
           cases[i].vtime, cases[i].typed, cases[i].want, n);
        close_pty(&p);
    }
}

/* A raw slave polls readable once VMIN bytes are there (one with VTIME set). */
static void poll_by_vmin(void)
{
    static const struct {
        int vmin, vtime, typed, readable;
    } cases[] = {
        { 3, 0, 2, 0 }, { 3, 0, 3, 1 }, { 3, 1, 1, 1 }, { 0, 0, 1, 1 }, { 1, 0, 0, 0 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct pty p;
        open_pty(&p, O_NOCTTY);
        struct termios t;
        ioctl(p.slave, TCGETS, &t);
        t.c_lflag &= ~(ICANON | ECHO);
        t.c_cc[VMIN] = (cc_t)cases[i].vmin;
        t.c_cc[VTIME] = (cc_t)cases[i].vtime;
        ioctl(p.slave, TCSETS, &t);
        write(p.master, "abc", (size_t)cases[i].typed);
        int got = (events(p.slave, POLLIN, 200) & POLLIN) != 0;
        ok(got == cases[i].readable, "VMIN %d VTIME %d with %d typed: %s", cases[i].vmin,
           cases[i].vtime, cases[i].typed, cases[i].readable ? "readable" : "not readable");
        close_pty(&p);
    }
}

/* --- job control: each case in a child that starts a session of its own on a new slave ------- */

struct session {
    struct pty p;
    int ok;
};

/* The child's side: a new session whose controlling terminal is a new pair's slave. */
static int own_session(struct pty *p)
{
    if (setsid() < 0)
        return -1;
    return open_pty(p, 0);
}

static int intr_to_foreground(void *arg)
{
    (void)arg;
    struct pty p;
    if (own_session(&p) < 0)
        return 10;
    set_action(SIGINT, catch);
    caught = 0;
    write(p.master, "\x03", 1);
    for (int i = 0; i < 50 && !caught; i++)
        events(p.slave, POLLIN, 10);
    return caught == SIGINT ? 0 : 1;
}

static int no_controlling_tty(void *arg)
{
    (void)arg;
    if (setsid() < 0)
        return 10;
    errno = 0;
    return open("/dev/tty", O_RDWR, 0) == -1 && errno == ENXIO ? 0 : 1;
}

static int tty_is_the_controlling_one(void *arg)
{
    (void)arg;
    struct pty p;
    if (own_session(&p) < 0)
        return 10;
    int fd = open("/dev/tty", O_RDWR, 0);
    char buf[16];
    /* What goes to /dev/tty comes out of this session's master. */
    return fd >= 0 && write(fd, "via", 3) == 3 && take(p.master, buf, sizeof buf) == 3 ? 0 : 1;
}

static int pgrp_of_another_session(void *arg)
{
    pid_t other = *(pid_t *)arg;
    struct pty p;
    if (own_session(&p) < 0)
        return 10;
    pid_t mine = getpgrp(), fg = -1;
    errno = 0;
    if (ioctl(p.slave, TIOCSPGRP, &other) != -1 || errno != EPERM)
        return 1;
    return ioctl(p.slave, TIOCGPGRP, &fg) == 0 && fg == mine ? 0 : 2;
}

/* A background group of the session: writes with and without TOSTOP, and a read. */
static int background_access(void *arg)
{
    (void)arg;
    struct pty p;
    if (own_session(&p) < 0)
        return 10;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); /* a group of its own, not the terminal's */
        set_action(SIGTTOU, catch);
        set_action(SIGTTIN, catch);
        int code = 0;
        caught = 0;
        if (write(p.slave, "w", 1) != 1 || caught)
            code |= 1; /* without TOSTOP a background write goes through */
        struct termios t;
        ioctl(p.slave, TCGETS, &t);
        t.c_lflag |= TOSTOP;
        caught = 0;
        /* Changing the settings is itself job-controlled: SIGTTOU. */
        errno = 0;
        if (ioctl(p.slave, TCSETS, &t) != -1 || errno != EINTR || caught != SIGTTOU)
            code |= 2;
        _exit(code);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        return 20 + (WIFEXITED(status) ? WEXITSTATUS(status) : 50);

    struct termios t;
    ioctl(p.slave, TCGETS, &t);
    t.c_lflag |= TOSTOP;
    ioctl(p.slave, TCSETS, &t);
    pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        set_action(SIGTTOU, catch);
        set_action(SIGTTIN, catch);
        int code = 0;
        char c;
        caught = 0;
        errno = 0;
        if (write(p.slave, "w", 1) != -1 || errno != EINTR || caught != SIGTTOU)
            code |= 1; /* with TOSTOP: SIGTTOU, and the write is interrupted */
        caught = 0;
        errno = 0;
        if (read(p.slave, &c, 1) != -1 || errno != EINTR || caught != SIGTTIN)
            code |= 2;
        set_action(SIGTTOU, (void (*)(int))1); /* ignored: the write goes through */
        if (write(p.slave, "i", 1) != 1)
            code |= 4;
        _exit(code);
    }
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 50;
}

/* Asynchronous input notice turned on without F_SETOWN: the signal goes to the terminal's
   foreground group, or to the caller when the terminal has none. */
static int async_owner(void *arg)
{
    (void)arg;
    struct pty p, q;
    if (own_session(&p) < 0 || open_pty(&q, O_NOCTTY) < 0)
        return 10;
    set_action(SIGIO, catch);
    caught = 0;
    if (fcntl(q.slave, F_SETFL, fcntl(q.slave, F_GETFL, 0) | FASYNC) < 0 ||
        fcntl(q.slave, F_GETOWN, 0) != getpid())
        return 1;
    write(q.master, "x\n", 2);
    for (int i = 0; i < 50 && !caught; i++)
        events(q.slave, POLLIN, 10);
    if (caught != SIGIO)
        return 2;
    /* (F_GETOWN would answer the group negated, which reads as an error on this processor.) */
    caught = 0;
    if (fcntl(p.slave, F_SETFL, fcntl(p.slave, F_GETFL, 0) | FASYNC) < 0)
        return 3;
    write(p.master, "y\n", 2);
    for (int i = 0; i < 50 && !caught; i++)
        events(p.slave, POLLIN, 10);
    return caught == SIGIO ? 0 : 4;
}

/* The signal characters: each its signal to the foreground group, the pending input dropped
   unless NOFLSH. */
static int signal_characters(void *arg)
{
    (void)arg;
    struct pty p;
    char buf[16];
    if (own_session(&p) < 0)
        return 10;
    static const struct {
        char c;
        int sig, noflsh;
        const char *line;
    } cases[] = {
        { 0x03, SIGINT, 0, "d\n" },
        { 0x1c, SIGQUIT, 0, "d\n" },
        { 0x1a, SIGTSTP, 0, "d\n" },
        { 0x03, SIGINT, 1, "abcd\n" },
    };
    int code = 0;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct termios t;
        ioctl(p.slave, TCGETS, &t);
        t.c_lflag = cases[i].noflsh ? t.c_lflag | NOFLSH : t.c_lflag & ~NOFLSH;
        t.c_lflag &= ~ECHO;
        ioctl(p.slave, TCSETS, &t);
        set_action(cases[i].sig, catch);
        caught = 0;
        write(p.master, "abc", 3);
        events(p.slave, POLLPRI, 20);
        write(p.master, &cases[i].c, 1);
        for (int k = 0; k < 50 && !caught; k++)
            events(p.slave, POLLPRI, 10);
        write(p.master, "d\n", 2);
        int n = take(p.slave, buf, sizeof buf);
        if (caught != cases[i].sig || n != (int)strlen(cases[i].line) || strcmp(buf, cases[i].line))
            code |= 1 << i;
    }
    return code;
}

static void job_control(void)
{
    is_int(in_child(intr_to_foreground, NULL), 0, "^C from the master sends SIGINT to the foreground group");
    is_int(in_child(signal_characters, NULL), 0,
           "^C, ^\\ and ^Z: their signals, and the pending input dropped unless NOFLSH");
    is_int(in_child(no_controlling_tty, NULL), 0, "/dev/tty without a controlling terminal: ENXIO");
    is_int(in_child(tty_is_the_controlling_one, NULL), 0, "/dev/tty is the session's terminal");
    pid_t mine = getpgrp();
    is_int(in_child(pgrp_of_another_session, &mine), 0, "TIOCSPGRP to a group of another session: EPERM");
    is_int(in_child(background_access, NULL), 0,
           "background: a write goes through without TOSTOP, with it SIGTTOU; a read SIGTTIN");
    is_int(in_child(async_owner, NULL), 0,
           "FASYNC without an owner: SIGIO to the caller, or to the foreground group of its terminal");
}

static void packet_mode(void)
{
    struct pty p;
    char buf[16];
    open_pty(&p, O_NOCTTY);
    int on = 1;
    ok(ioctl(p.master, TIOCPKT, &on) == 0, "TIOCPKT on the master");
    write(p.slave, "d", 1);
    ok(take(p.master, buf, sizeof buf) == 2 && buf[0] == 0 && buf[1] == 'd', "data comes after a 0 byte");
    static const struct {
        unsigned long cmd;
        int arg;
        char status;
        const char *what;
    } events_table[] = {
        { TCFLSH, TCOFLUSH, 0x02, "the output flushed" },
        { TCFLSH, TCIFLUSH, 0x01, "the input flushed" },
        { TCFLSH, TCIOFLUSH, 0x03, "both flushed" },
        { TCXONC, TCOOFF, 0x04, "output stopped" },
        { TCXONC, TCOON, 0x08, "output started" },
    };
    for (unsigned i = 0; i < sizeof events_table / sizeof events_table[0]; i++) {
        ioctl(p.slave, events_table[i].cmd, (void *)(long)events_table[i].arg);
        ok(events(p.master, POLLPRI, 1000) & POLLPRI, "%s: the master polls POLLPRI", events_table[i].what);
        ok(take(p.master, buf, sizeof buf) == 1 && buf[0] == events_table[i].status,
           "%s: one status byte %#x (%#x)", events_table[i].what, events_table[i].status, buf[0]);
    }
    /* STOP and START typed at the master stop and restart the slave's output; a stopped
       slave takes no output, and a non-blocking writer hears EAGAIN. */
    write(p.master, "\x13", 1);
    ok(take(p.master, buf, sizeof buf) == 1 && buf[0] == 0x04, "^S typed: the status 0x04 (%#x)", buf[0]);
    int fl = fcntl(p.slave, F_GETFL, 0);
    fcntl(p.slave, F_SETFL, fl | O_NONBLOCK);
    errno = 0;
    ok(write(p.slave, "z", 1) == -1 && errno == EAGAIN, "a stopped slave's non-blocking write: EAGAIN");
    fcntl(p.slave, F_SETFL, fl);
    write(p.master, "\x11", 1);
    ok(take(p.master, buf, sizeof buf) == 1 && buf[0] == 0x08, "^Q typed: the status 0x08 (%#x)", buf[0]);
    struct termios t;
    ioctl(p.slave, TCGETS, &t);
    t.c_iflag &= ~IXON;
    ioctl(p.slave, TCSETS, &t);
    ok(take(p.master, buf, sizeof buf) == 1 && buf[0] == 0x10, "IXON off: the no-stop status 0x10");
    t.c_iflag |= IXON;
    ioctl(p.slave, TCSETS, &t);
    ok(take(p.master, buf, sizeof buf) == 1 && buf[0] == 0x20, "IXON on: the stop status 0x20");
    on = 0;
    ioctl(p.master, TIOCPKT, &on);
    write(p.slave, "e", 1);
    ok(take(p.master, buf, sizeof buf) == 1 && buf[0] == 'e', "packet mode off: the data alone");
    close_pty(&p);
}

static void poll_and_select(void)
{
    struct pty p;
    char buf[16];
    open_pty(&p, O_NOCTTY);
    ok((events(p.slave, POLLIN | POLLOUT, 0) & (POLLIN | POLLOUT)) == POLLOUT,
       "an idle slave polls writable, not readable");
    write(p.master, "x\n", 2);
    ok(events(p.slave, POLLIN, 1000) & POLLIN, "a typed line makes it readable");
    events(p.master, POLLIN, 1000); /* its echo, which a host may deliver a little later */
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(p.slave, &r);
    FD_SET(p.master, &r);
    FD_SET(p.master, &w);
    struct timeval tv = { 0, 0 };
    int n = select((p.slave > p.master ? p.slave : p.master) + 1, &r, &w, NULL, &tv);
    /* The slave's line and the master's echo are both readable; the master takes more. */
    ok(n == 3 && FD_ISSET(p.slave, &r) && FD_ISSET(p.master, &r) && FD_ISSET(p.master, &w),
       "select sees both ends readable and the master writable (%d)", n);
    take(p.slave, buf, sizeof buf);
    take(p.master, buf, sizeof buf);
    FD_ZERO(&r);
    FD_SET(p.slave, &r);
    tv.tv_sec = 0;
    tv.tv_usec = 50000;
    n = select(p.slave + 1, &r, NULL, NULL, &tv);
    ok(n == 0 && !FD_ISSET(p.slave, &r) && tv.tv_sec == 0 && tv.tv_usec == 0,
       "select on an idle slave times out with the time left at 0");
    close_pty(&p);
}

static void master_close(void)
{
    struct pty p;
    open_pty(&p, O_NOCTTY);
    close(p.master);
    char c;
    if (here) {
        is_int(read(p.slave, &c, 1), 0, "after the master's close the slave reads 0");
        errno = 0;
        ok(write(p.slave, "x", 1) == -1 && errno == EIO, "and its write gives EIO");
        /* Asked for every event: poll passes on all the hung-up file reports. */
        is_int(events(p.slave, POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLRDBAND, 0), 0x5d,
               "and it polls 0x5d");
        struct termios t;
        pid_t g = getpgrp();
        errno = 0;
        int r1 = ioctl(p.slave, TCGETS, &t), e1 = errno;
        errno = 0;
        int r2 = ioctl(p.slave, TIOCSPGRP, &g), e2 = errno;
        errno = 0;
        int r3 = pread(p.slave, &c, 1, 0), e3 = errno;
        ok(r1 == -1 && e1 == EIO && r2 == -1 && e2 == ENOTTY && r3 == -1 && e3 == ESPIPE,
           "its ioctls give EIO (TIOCSPGRP ENOTTY), a read at a position ESPIPE");
    } else {
        /* The host leaves the slave hung up without the file's operations replaced. */
        errno = 0;
        ok(read(p.slave, &c, 1) <= 0, "after the master's close the slave reads nothing");
        skip(3, "the host keeps the slave's own operations");
    }
    close(p.slave);
}

/* The slave's last close: the master reads what is left, then EIO, and polls a hang-up. */
static void slave_close(void)
{
    struct pty p;
    char buf[16];
    open_pty(&p, O_NOCTTY);
    write(p.slave, "a\nb", 3);
    events(p.master, POLLIN, 1000);
    int n = -1;
    /* The host may still be moving the bytes to the master: wait until all four are there. */
    for (int i = 0; i < 100 && (ioctl(p.master, FIONREAD, &n) != 0 || n < 4); i++)
        events(p.master, POLLPRI, 10);
    is_int(n, 4, "FIONREAD on the master counts the slave's processed output");
    close(p.slave);
    ok(take_len(p.master, buf, sizeof buf, 4) == 4 && !memcmp(buf, "a\r\nb", 4),
       "after the slave's close the master reads its data");
    errno = 0;
    ok(read(p.master, buf, sizeof buf) == -1 && errno == EIO, "then EIO");
    ok(events(p.master, POLLIN, 0) & POLLHUP, "and polls a hang-up");
    close(p.master);
}

/* A write whose buffer runs into an unmapped page: the bytes before it or EFAULT, and never a
   byte that was not written. */
static void write_into_a_hole(void)
{
    struct pty p;
    static char buf[256];
    open_pty(&p, O_NOCTTY);
    char *two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (two == MAP_FAILED || munmap(two + 4096, 4096)) {
        skip(1, "no mapping");
        close_pty(&p);
        return;
    }
    memset(two + 4096 - 80, 'w', 80);
    errno = 0;
    int w = write(p.slave, two + 4096 - 80, 100);
    int e = errno;
    int n = w > 0 ? take_len(p.master, buf, sizeof buf, w + 1) : take(p.master, buf, sizeof buf);
    int all_w = 1;
    for (int i = 0; i < n; i++)
        all_w &= buf[i] == 'w';
    ok(((w == -1 && e == EFAULT) || (w > 0 && w <= 80)) && (w > 0 ? n == w : n == 0) && all_w,
       "a write running into a hole: %d (errno %d), %d bytes reach the master", w, e, n);
    munmap(two, 4096);
    close_pty(&p);
}

/* --- the controlling terminal's requests, each in a child with a session of its own ------- */

static int ctty_requests(void *arg)
{
    (void)arg;
    struct pty p, q;
    if (setsid() < 0 || open_pty(&q, O_NOCTTY) < 0 || open_pty(&p, O_NOCTTY) < 0)
        return 10;
    int code = 0;
    pid_t got = -1;
    if (ioctl(q.slave, TIOCSCTTY, (void *)0) != 0)
        code |= 1;
    if (ioctl(q.master, TIOCGPGRP, &got) != 0 || got != getpgrp())
        code |= 2; /* through the master: the slave's group */
    /* (The session's number is asked for only here: qemu-mipsel does not pass TIOCGSID on.) */
    if (here && (ioctl(q.slave, TIOCGSID, &got) != 0 || got != getpid()))
        code |= 4;
    if (ioctl(q.slave, TIOCSCTTY, (void *)0) != 0)
        code |= 8; /* its own again: nothing to do */
    errno = 0;
    if (ioctl(p.slave, TIOCSCTTY, (void *)0) != -1 || errno != EPERM)
        code |= 16; /* it has one already */
    errno = 0;
    if (ioctl(p.slave, TIOCNOTTY, NULL) != -1 || errno != ENOTTY)
        code |= 32; /* not its controlling terminal */
    set_action(SIGHUP, (void (*)(int))1);
    if (ioctl(q.slave, TIOCNOTTY, NULL) != 0)
        code |= 64;
    errno = 0;
    if (ioctl(q.slave, TIOCGPGRP, &got) != -1 || errno != ENOTTY)
        code |= 128; /* given up */
    if (ioctl(p.slave, TIOCSCTTY, (void *)0) != 0)
        code |= 256; /* and another taken */
    return code;
}

/* A leader of a new session takes another session's terminal: EPERM, unless stolen with 1 by
   the administrator; the old session no longer has it. */
static int steal_it(void *arg)
{
    int slave = *(int *)arg;
    if (setsid() < 0)
        return 10;
    int code = 0;
    errno = 0;
    if (ioctl(slave, TIOCSCTTY, (void *)0) != -1 || errno != EPERM)
        code |= 1;
    if (ioctl(slave, TIOCSCTTY, (void *)1) != 0)
        code |= 2;
    pid_t got = -1;
    if (ioctl(slave, TIOCGPGRP, &got) != 0 || got != getpgrp())
        code |= 4;
    return code;
}

static int stolen_from(void *arg)
{
    int slave = *(int *)arg;
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, (void *)0) != 0)
        return 10;
    int code = in_child(steal_it, arg);
    pid_t got;
    errno = 0;
    if (ioctl(slave, TIOCGPGRP, &got) != -1 || errno != ENOTTY)
        code |= 64;
    return code;
}

static void controlling_terminal(void)
{
    is_int(in_child(ctty_requests, NULL), 0,
           "TIOCSCTTY, TIOCGPGRP through the master, TIOCNOTTY and their refusals");
    struct pty p;
    open_pty(&p, O_NOCTTY);
    is_int(in_child(stolen_from, &p.slave), 0,
           "another session's terminal: EPERM, taken with 1 by the administrator");
    close_pty(&p);
}

/* This system only: the serial line and devpts' names. */
static void serial_and_names(void)
{
    if (!here) {
        skip(12, "the serial line and devpts names are this system's");
        return;
    }
    int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    struct termios t;
    ok(fd >= 0 && ioctl(fd, TCGETS, &t) == 0 && t.c_cflag == 0xcbd,
       "TCGETS on ttyS0: cflag 0xcbd (%#x)", fd >= 0 ? t.c_cflag : 0);
    /* The line has no break operation, no modem lines and no serial information: the break
       requests succeed without a break, the others are refused with EINVAL. */
    static const struct {
        unsigned long cmd;
        const char *name;
        int err; /* 0: succeeds */
    } serial[] = {
        { 0x5481, "TIOCGSOFTCAR", 0 },    { 0x5405, "TCSBRK", 0 },
        { 0x5486, "TCSBRKP", 0 },         { 0x5427, "TIOCSBRK", EINVAL },
        { 0x5428, "TIOCCBRK", EINVAL },   { 0x741d, "TIOCMGET", EINVAL },
        { 0x5484, "TIOCGSERIAL", EINVAL },
    };
    for (unsigned i = 0; i < sizeof serial / sizeof serial[0]; i++) {
        int arg[16] = { 0 };
        errno = 0;
        int r = ioctl(fd, serial[i].cmd, serial[i].cmd == 0x5405 ? (void *)1 : (void *)arg);
        if (serial[i].err)
            ok(r == -1 && errno == serial[i].err, "%s on ttyS0: errno %d (%d, %d)", serial[i].name,
               serial[i].err, r, errno);
        else
            ok(r == 0 && (serial[i].cmd != 0x5481 || arg[0] == 1), "%s on ttyS0: 0 (%d, %d)",
               serial[i].name, r, arg[0]);
    }
    close(fd);
    static const char *const names[] = { "00", "01", "-1", "1a", "256" };
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/pts/%s", names[i]);
        errno = 0;
        ok(open(path, O_RDWR | O_NOCTTY, 0) == -1 && errno == ENOENT, "%s is not found", path);
    }
}

/* devpts as a program sees it: the filesystem's statistics and root, a slave's node with the
   owner, group and mode the mount's options give (remounted with them, and without), its
   entry in the listing, no node once the pair is closed, and a remount with a bad option
   refused with the earlier options kept. This system only. */
#define MS_REMOUNT 0x20
static int node_of(int n, struct stat *st)
{
    char name[32];
    snprintf(name, sizeof name, "/dev/pts/%d", n);
    errno = 0;
    return stat(name, st);
}

static int listed(int n)
{
    static char buf[4096];
    char want[16];
    snprintf(want, sizeof want, "%d", n);
    int fd = open("/dev/pts", O_RDONLY, 0), found = 0, got;
    while (fd >= 0 && (got = getdents64(fd, (struct dirent64 *)buf, sizeof buf)) > 0)
        for (int at = 0; at < got;) {
            unsigned long long ino;
            unsigned short reclen;
            memcpy(&ino, buf + at, 8);
            memcpy(&reclen, buf + at + 16, 2);
            if (!strcmp(buf + at + 19, want))
                found = ino == (unsigned long long)n + 2 && buf[at + 18] == 2;
            at += reclen;
        }
    close(fd);
    return found;
}

static void devpts_nodes(void)
{
    if (!here) {
        skip(9, "devpts nodes are this system's");
        return;
    }
    struct statfs sf;
    struct stat st;
    ok(statfs("/dev/pts", &sf) == 0 && sf.f_type == 0x1cd1 && sf.f_bsize == 1024 &&
           sf.f_namelen == 255 && sf.f_blocks == 0 && sf.f_files == 0,
       "statfs of /dev/pts: type 0x1cd1, blocks of 1024, names of 255, nothing counted");
    ok(stat("/dev/pts", &st) == 0 && st.st_mode == (S_IFDIR | 0755) && st.st_nlink == 2 &&
           st.st_ino == 1 && st.st_uid == 0 && st.st_gid == 0,
       "its root: inode 1, mode 040755, 2 links, root's");
    static const struct {
        const char *options;
        unsigned mode, uid, gid;
    } mounts[] = {
        { "uid=5,gid=6,mode=620", S_IFCHR | 0620, 5, 6 },
        { NULL, S_IFCHR | 0600, 0, 0 },
    };
    for (unsigned i = 0; i < 2; i++) {
        struct pty p;
        int r = mount("devpts", "/dev/pts", "devpts", MS_REMOUNT, mounts[i].options);
        int opened = open_pty(&p, O_NOCTTY);
        int found = node_of(p.n, &st);
        ok(r == 0 && opened == 0 && found == 0 && st.st_mode == mounts[i].mode &&
               st.st_uid == mounts[i].uid && st.st_gid == mounts[i].gid &&
               st.st_rdev == (136u << 8 | (unsigned)p.n) && st.st_ino == (unsigned)p.n + 2,
           "with %s the slave's node is mode %#o, owner %u, group %u, its device 136:N",
           mounts[i].options ? mounts[i].options : "no options", mounts[i].mode, mounts[i].uid,
           mounts[i].gid);
        ok(listed(p.n), "the listing names it with its inode and the character-device type");
        close_pty(&p);
        ok(node_of(p.n, &st) == -1 && errno == ENOENT, "closed, the pair leaves no node");
    }
    errno = 0;
    int r = mount("devpts", "/dev/pts", "devpts", MS_REMOUNT, "mode=8");
    int e = errno;
    struct pty p;
    open_pty(&p, O_NOCTTY);
    ok(r == -1 && e == EINVAL && node_of(p.n, &st) == 0 && st.st_mode == (S_IFCHR | 0600),
       "a remount with mode=8 is refused (EINVAL) and the earlier options stay");
    close_pty(&p);
}

/* TCXONC on a slave: the STOP and START characters sent to the master, and output held and
   let go by request. */
static void flow_requests(void)
{
    struct pty p;
    char buf[16];
    open_pty(&p, O_NOCTTY);
    ok(ioctl(p.slave, TCXONC, (void *)TCIOFF) == 0 && take(p.master, buf, sizeof buf) == 1 &&
           buf[0] == 0x13, "TCIOFF: the master reads STOP");
    ok(ioctl(p.slave, TCXONC, (void *)TCION) == 0 && take(p.master, buf, sizeof buf) == 1 &&
           buf[0] == 0x11, "TCION: the master reads START");
    int fl = fcntl(p.slave, F_GETFL, 0);
    fcntl(p.slave, F_SETFL, fl | O_NONBLOCK);
    ioctl(p.slave, TCXONC, (void *)TCOOFF);
    errno = 0;
    ok(write(p.slave, "h", 1) == -1 && errno == EAGAIN, "TCOOFF: output held");
    write(p.master, "\x11", 1); /* START typed does not undo a stop by request */
    events(p.slave, POLLIN, 50);
    errno = 0;
    ok(write(p.slave, "h", 1) == -1 && errno == EAGAIN, "and START typed does not let it go");
    ok(ioctl(p.slave, TCXONC, (void *)TCOON) == 0 && write(p.slave, "g", 1) == 1 &&
           take(p.master, buf, sizeof buf) == 1 && buf[0] == 'g',
       "TCOON: output goes again");
    fcntl(p.slave, F_SETFL, fl);
    close_pty(&p);
}

/* TCSETSW on a slave waits until the master has read the slave's output; TCSETSF does not
   wait and drops the slave's unread input. This system only: the host's pseudo-terminals
   count no output as queued and never wait. */
static void drain_and_flush(void)
{
    if (!here) {
        skip(3, "the host's pseudo-terminals do not wait for the master to read");
        return;
    }
    struct pty p;
    char buf[16];
    open_pty(&p, O_NOCTTY);
    struct termios t;
    ioctl(p.slave, TCGETS, &t);
    write(p.slave, "abc", 3);
    pid_t pid = fork();
    if (pid == 0)
        _exit(ioctl(p.slave, TCSETSW, &t) == 0 ? 0 : 1);
    int status = 0;
    events(p.master, POLLPRI, 100);
    ok(waitpid(pid, &status, WNOHANG) == 0, "TCSETSW waits while the master has not read");
    ok(take(p.master, buf, sizeof buf) == 3 && waitpid(pid, &status, 0) == pid &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0,
       "and returns once it has");
    write(p.master, "typed", 5);
    events(p.slave, POLLPRI, 50);
    write(p.slave, "out", 3);
    t.c_lflag &= ~ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    int r = ioctl(p.slave, TCSETSF, &t);
    ok(r == 0 && read(p.slave, buf, sizeof buf) == 0 && take(p.master, buf, sizeof buf) == 8,
       "TCSETSF drops the typed input at once, the output stays for the master");
    close_pty(&p);
}

/* TIOCSTI as a user of no privilege: EPERM on another terminal, taken on its controlling one;
   the administrator may push input into any terminal. */
static int push_input_as_a_user(void *arg)
{
    int other = *(int *)arg;
    struct pty p;
    char c = 'q', buf[8];
    if (own_session(&p) < 0 || setuid(1000) < 0)
        return 10;
    int code = 0;
    errno = 0;
    if (ioctl(other, TIOCSTI, &c) != -1 || errno != EPERM)
        code |= 1;
    if (ioctl(p.slave, TIOCSTI, &c) != 0)
        code |= 2;
    write(p.master, "\n", 1);
    if (take(p.slave, buf, sizeof buf) != 2 || memcmp(buf, "q\n", 2))
        code |= 4;
    errno = 0;
    if (ioctl(p.slave, TIOCSTI, (void *)16) != -1 || errno != EFAULT)
        code |= 8;
    return code;
}

static void push_input(void)
{
    struct pty p;
    char c = 'r', buf[8];
    open_pty(&p, O_NOCTTY);
    is_int(in_child(push_input_as_a_user, &p.slave), 0,
           "TIOCSTI of a user: EPERM on another terminal, taken on its own");
    ok(ioctl(p.slave, TIOCSTI, &c) == 0 && write(p.master, "\n", 1) == 1 &&
           take(p.slave, buf, sizeof buf) == 2 && !memcmp(buf, "r\n", 2),
       "TIOCSTI of the administrator on a terminal not its own");
    close_pty(&p);
}

/* A new window size set through the master: SIGWINCH to the slave's foreground group, the
   size read on the slave; the same size again sends nothing. */
static int window_size(void *arg)
{
    (void)arg;
    struct pty p;
    if (own_session(&p) < 0)
        return 10;
    set_action(SIGWINCH, catch);
    int code = 0;
    struct winsize w = { 24, 80, 0, 0 }, g;
    caught = 0;
    if (ioctl(p.master, TIOCSWINSZ, &w) != 0)
        code |= 1;
    for (int i = 0; i < 50 && !caught; i++)
        events(p.slave, POLLIN, 10);
    if (caught != SIGWINCH)
        code |= 2;
    memset(&g, 0, sizeof g);
    if (ioctl(p.slave, TIOCGWINSZ, &g) != 0 || g.ws_row != 24 || g.ws_col != 80)
        code |= 4;
    caught = 0;
    ioctl(p.master, TIOCSWINSZ, &w);
    events(p.slave, POLLIN, 50);
    if (caught)
        code |= 8;
    errno = 0;
    if (ioctl(p.slave, TIOCGWINSZ, (void *)16) != -1 || errno != EFAULT)
        code |= 16;
    return code;
}

/* The master's close hangs the slave up: the session leader whose controlling terminal it is
   gets SIGHUP and has none any more. */
static int hung_up_leader(void *arg)
{
    int *fds = arg; /* the slave's number, the pipe to say it is ready, the master */
    char name[32];
    close(fds[2]); /* the parent's close is the last */
    if (setsid() < 0)
        return 10;
    set_action(SIGHUP, catch);
    caught = 0;
    snprintf(name, sizeof name, "/dev/pts/%d", fds[0]);
    int slave = open(name, O_RDWR, 0);
    if (slave < 0)
        return 11;
    write(fds[1], "r", 1);
    for (int i = 0; i < 100 && !caught; i++)
        events(slave, POLLPRI, 10);
    int code = caught == SIGHUP ? 0 : 1;
    errno = 0;
    if (open("/dev/tty", O_RDWR, 0) != -1 || errno != ENXIO)
        code |= 2;
    return code;
}

static void hangup_signals_the_leader(void)
{
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY, 0), n = -1, lock = 0, ready[2];
    if (m < 0 || ioctl(m, TIOCGPTN, &n) < 0 || ioctl(m, TIOCSPTLCK, &lock) < 0 || pipe(ready) < 0) {
        skip(1, "no pair");
        return;
    }
    int arg[3] = { n, ready[1], m };
    pid_t pid = fork();
    if (pid == 0)
        _exit(hung_up_leader(arg));
    char c;
    read(ready[0], &c, 1);
    close(m);
    int status = 0;
    waitpid(pid, &status, 0);
    is_int(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status), 0,
           "the master's close: SIGHUP to the slave's session leader, which loses its terminal");
    close(ready[0]);
    close(ready[1]);
}

/* FIONREAD on a canonical slave counts the complete lines only, an end of file not counted;
   on a raw slave every byte. */
static void bytes_to_read(void)
{
    static const struct {
        int raw;
        const char *typed;
        int count;
    } cases[] = {
        { 0, "ab\ncd", 3 },
        { 0, "ab\x04", 2 },
        { 0, "ab\x04" "cd\n", 5 },
        { 0, "\x04", 0 },
        { 0, "xyz", 0 },
        { 1, "xyz", 3 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct pty p;
        open_pty(&p, O_NOCTTY);
        struct termios t;
        ioctl(p.slave, TCGETS, &t);
        t.c_lflag &= ~ECHO;
        if (cases[i].raw)
            t.c_lflag &= ~ICANON;
        ioctl(p.slave, TCSETS, &t);
        write(p.master, cases[i].typed, strlen(cases[i].typed));
        int n = -1;
        /* The host hands typed bytes on a little later: wait until the count is reached. */
        for (int k = 0; k < 20 && (ioctl(p.slave, FIONREAD, &n) != 0 || n < cases[i].count); k++)
            events(p.slave, POLLPRI, 10);
        events(p.slave, POLLPRI, 20);
        ioctl(p.slave, FIONREAD, &n);
        is_int(n, cases[i].count, "FIONREAD row %u", i);
        close_pty(&p);
    }
}

/* Switching canonical mode with input pending: a partial line is readable at once in raw mode;
   raw input pending when canonical mode begins becomes the start of the next line (here; a
   modern host makes it a line of its own). */
static void mode_switch_with_input(void)
{
    struct pty p;
    char buf[16];
    open_pty(&p, O_NOCTTY);
    struct termios t, raw;
    ioctl(p.slave, TCGETS, &t);
    t.c_lflag &= ~ECHO;
    ioctl(p.slave, TCSETS, &t);
    raw = t;
    raw.c_lflag &= ~ICANON;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    write(p.master, "par", 3);
    events(p.slave, POLLPRI, 50);
    ioctl(p.slave, TCSETS, &raw);
    ok(take(p.slave, buf, sizeof buf) == 3 && !strcmp(buf, "par"), "raw mode: the partial line is read");
    write(p.master, "xyz", 3);
    events(p.slave, POLLIN, 1000);
    ioctl(p.slave, TCSETS, &t);
    if (here) {
        ok(!(events(p.slave, POLLIN, 50) & POLLIN), "canonical again: no line yet");
        write(p.master, "\n", 1);
        ok(take(p.slave, buf, sizeof buf) == 4 && !strcmp(buf, "xyz\n"),
           "the raw input starts the next line");
    } else {
        skip(2, "the host makes pending input a line of its own");
    }
    close_pty(&p);
}

/* A terminal has no position: a read or write at one, and a seek, give ESPIPE. */
static void no_positions(void)
{
    struct pty p;
    char c = 'x';
    open_pty(&p, O_NOCTTY);
    write(p.master, "x\n", 2);
    events(p.slave, POLLIN, 1000);
    errno = 0;
    ok(pread(p.slave, &c, 1, 0) == -1 && errno == ESPIPE, "pread of a terminal: ESPIPE");
    errno = 0;
    ok(pwrite(p.slave, &c, 1, 0) == -1 && errno == ESPIPE, "pwrite of a terminal: ESPIPE");
    errno = 0;
    ok(lseek(p.slave, 0, SEEK_SET) == -1 && errno == ESPIPE, "lseek of a slave: ESPIPE");
    errno = 0;
    ok(lseek(p.master, 0, SEEK_CUR) == -1 && errno == ESPIPE, "lseek of a master: ESPIPE");
    ok(read(p.slave, &c, 1) == 1 && c == 'x', "and the line is still there to read");
    close_pty(&p);
}

/* Output processing under each output flag, on both systems: what the slave writes and what
   the master reads, with the column that tabs expand from. */
static void output_by_flag(void)
{
    static const struct {
        unsigned oflag;
        const char *written, *sent;
    } cases[] = {
        { OPOST | ONLCR, "a\nb", "a\r\nb" },
        { OPOST, "a\nb", "a\nb" },
        { 0, "a\n\tb", "a\n\tb" },
        { OPOST | XTABS, "abc\tx", "abc     x" },
        { OPOST | OLCUC, "Hi\n", "HI\n" },
        { OPOST | OCRNL, "a\rb", "a\nb" },
        { OPOST | ONOCR, "\rab\r", "ab\r" },
        { OPOST | XTABS, "ab\ncd\tx", "ab\ncd    x" },         /* a newline keeps the column */
        { OPOST | XTABS | ONLRET, "ab\ncd\tx", "ab\ncd      x" }, /* unless ONLRET */
        { OPOST | OCRNL | XTABS, "ab\rc\tx", "ab\nc     x" },
        { OPOST | ONOCR | XTABS, "ab\r\rc\t", "ab\rc       " },
        { OPOST | ONLCR | XTABS, "\t\n\t", "        \r\n        " },
        { OPOST | XTABS, "a\bb\tc", "a\bb       c" },
        { OPOST | OLCUC | XTABS, "ab\tc", "AB      C" },
        { OPOST | XTABS, "\x01\tx", "\x01        x" },       /* a control character takes no cell */
        { OPOST | OLCUC, "\xe9t\xe0\xf7\xfe\n", "\xc9T\xc0\xf7\xde\n" }, /* Latin-1 letters */
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct pty p;
        char buf[64];
        open_pty(&p, O_NOCTTY);
        struct termios t;
        ioctl(p.slave, TCGETS, &t);
        t.c_oflag = cases[i].oflag;
        ioctl(p.slave, TCSETS, &t);
        int len = strlen(cases[i].written), want = strlen(cases[i].sent);
        int w = write(p.slave, cases[i].written, len);
        int n = take_len(p.master, buf, sizeof buf, want);
        ok(w == len && n == want && !memcmp(buf, cases[i].sent, want),
           "output row %u, oflag %#o: %d bytes sent as the host sends them (%d)", i, cases[i].oflag,
           want, n);
        close_pty(&p);
    }
}

/* Editing and echo under each local, input and output flag, on both systems: what the master
   reads back as echo, and the line the slave reads. */
static void echo_by_flag(void)
{
    static const struct {
        unsigned lon, loff, ion, ioff, oon;
        const char *in, *echo, *line;
    } cases[] = {
#define EDIT(lon, loff, ion, ioff, oon, in, echo, line) {lon, loff, ion, ioff, oon, in, echo, line},
#include "tty_edit_cases.h"
#undef EDIT
        {0, 0, INLCR, 0, 0, "a\n\x04", "a^M", "a\r"},      /* a newline made a return: no line end */
        {0, 0, ISTRIP, 0, 0, "a\x8a", "a\r\n", "a\n"},     /* stripped, then a newline */
        {0, 0, ISTRIP | IUCLC, 0, 0, "\xc1\n", "a\r\n", "a\n"},
        {0, 0, 0, 0, 0, "ab\x7f\x7f\x7f" "c\n", "ab\b \b\b \bc\r\n", "c\n"},
        {0, 0, 0, 0, 0, "  ab  \x17\x17\n", "  ab  \b \b\b \b\b \b\b \b\b \b\b \b\r\n", "\n"},
        {0, ECHOCTL, 0, 0, 0, "a\x01\x7f\n", "a\x01\r\n", "a\n"}, /* shown in no cell */
        {0, 0, 0, 0, ONLRET | XTABS, "\t\x7f\n", "        \b\b\b\b\b\b\b\b\r\n", "\n"},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct pty p;
        char buf[128];
        open_pty(&p, O_NOCTTY);
        struct termios t;
        ioctl(p.slave, TCGETS, &t);
        t.c_lflag = (t.c_lflag | cases[i].lon) & ~cases[i].loff;
        t.c_iflag = (t.c_iflag | cases[i].ion) & ~cases[i].ioff;
        t.c_oflag |= cases[i].oon;
        ioctl(p.slave, TCSETS, &t);
        write(p.master, cases[i].in, strlen(cases[i].in));
        int want = strlen(cases[i].echo);
        int n = take_len(p.master, buf, sizeof buf, want);
        int same = n == want && !memcmp(buf, cases[i].echo, want);
        if (!same) {
            char hex[400];
            int k = 0;
            for (int j = 0; j < n && k < 390; j++)
                k += snprintf(hex + k, sizeof hex - k, "%02x ", (unsigned char)buf[j]);
            diag("row %u echoed %d bytes: %s", i, n, hex);
        }
        ok(same, "row %u: the echo", i);
        int m = take(p.slave, buf, sizeof buf);
        int lw = strlen(cases[i].line);
        ok(m == lw && !memcmp(buf, cases[i].line, lw), "row %u: the line read (%d bytes)", i, m);
        close_pty(&p);
    }
}

/* A seeded random run on one pair, compared step by step with the host's pseudo-terminals by
   tests/guest/tty_sequence_check.py: settings changes (TCSETSF, so no input is pending across
   them), bytes typed into the master, bytes written by the slave, each followed by non-blocking
   reads of the slave until it has nothing and of the master until it has nothing. Each step is
   one "# seq SEED.N ..." line of hex results. Kept out because they differ by design or need more
   than one program: IXON and IXANY (flow control stops the echo on a host in its own way), ISIG
   with ECHO (below), IUTF8 (never set), packet mode, and reads that wait. A host clears a
   pending literal next when ICANON changes and this system keeps it, so before canonical mode
   ends a plain letter is typed, which takes any literal next. The output column is the other
   state that outlives a settings change, and ECHOPRT's closing slash moves it by two here (one
   cell on a host): before each change a return is written, and XTABS is not set with ECHOPRT. */
#define SEQ_STEPS 1000
/* The seeds each run takes, in turn (a new pair for each). */
static const unsigned seq_seeds[] = { 20261227, 0x5eed0001, 0x7a5c0de, 424242 };
static unsigned seq_state, seq_seed;

static unsigned seq_rand(unsigned n)
{
    seq_state ^= seq_state << 13;
    seq_state ^= seq_state >> 17;
    seq_state ^= seq_state << 5;
    return seq_state % n;
}

/* Appends " TAG" and n bytes in hex, or " TAG-E" for an error. */
static int seq_hex(char *line, int at, int size, const char *tag, const unsigned char *buf, int n)
{
    if (at > size - 16)
        return at;
    at += snprintf(line + at, size - at, " %s", tag);
    if (n < 0)
        return at + snprintf(line + at, size - at, "-%d", errno);
    at += snprintf(line + at, size - at, "%d:", n);
    for (int i = 0; i < n && at < size - 3; i++)
        at += snprintf(line + at, size - at, "%02x", buf[i]);
    return at;
}

/* Reads each end until it has nothing: each read of the slave on its own (a canonical read ends
   at a line), the master's reads joined (a host hands its output on in pieces). A host moves
   typed bytes into the slave's discipline, and its echo to the master, a little later; only a
   read that finds nothing waits for that, so the slave is read until it has nothing before the
   master is read. A quarter of the time the slave's reads take 1 to 4 bytes, so that a line is
   read in parts. */
static int seq_reads(char *line, int at, int size, const struct pty *p, int canonical)
{
    unsigned char buf[256], all[1024];
    int n = 0, got = 0, want = seq_rand(4) ? (int)sizeof buf : 1 + (int)seq_rand(4);
    for (int i = 0; i < 64; i++) {
        int r = read(p->slave, buf, want);
        if (r <= 0 && !(r == 0 && canonical)) {
            at = seq_hex(line, at, size, "s", buf, r); /* non-canonical VMIN 0: 0 */
            break;
        }
        at = seq_hex(line, at, size, "s", buf, r);
    }
    while ((got = read(p->master, all + n, sizeof all - n)) > 0 && n < (int)sizeof all)
        n += got;
    return seq_hex(line, at, size, got < 0 && errno == EAGAIN ? "m" : "m?", all, n);
}

/* The bytes typed: letters, digits and punctuation, the editing characters, returns and line
   feeds, tabs, other control bytes and 8-bit ones. In canonical mode a string ends after an
   end-of-file character (0x04, or 0x84 that ISTRIP makes one): this system's reader passes over
   an empty line of EOF alone when an EOF ended a later non-empty line before the read (its push
   rule), where a host returns the empty line first, so each EOF line is read before the next.
   With OLCUC, 0xDF and 0xFF are left out: Latin-1 has no capital of either and this system
   leaves them, where a host's table makes them 0xBF and 0xDF. With ECHO but not OPOST a tab is
   typed as a space: this system moves the output column back for an erase and forward for
   ECHOPRT's marks without OPOST too, a host does not, and the erase of a tab backs up from it. */
static int seq_bytes(unsigned char *buf, int canonical, int upper, int plain, int max)
{
    static const unsigned char special[] = { '\r', '\n', '\t', 0x7f, 0x08, 0x15, 0x17, 0x16, 0x12,
                                             0x04, '!', '#', ' ', '_', 0x00, 0x01, 0x03, 0x1b,
                                             0x13, 0x11, 0xff, 0x8a, 0xc1, 0xe9 };
    int n = 1 + seq_rand(max);
    for (int i = 0; i < n; i++) {
        unsigned k = seq_rand(10);
        if (k < 4)
            buf[i] = (unsigned char)("aZm9.q_W"[seq_rand(8)]);
        else if (k < 8)
            buf[i] = special[seq_rand(sizeof special)];
        else if (k < 9)
            buf[i] = (unsigned char)seq_rand(32);
        else
            buf[i] = (unsigned char)(0x80 + seq_rand(128));
        if (upper && (buf[i] == 0xdf || buf[i] == 0xff))
            buf[i] = 0xfe;
        if (plain && buf[i] == '\t')
            buf[i] = ' ';
        if (canonical && (buf[i] & 0x7f) == 0x04)
            return i + 1;
    }
    return n;
}

static void seq_type(const struct pty *p, int canonical, unsigned step, const unsigned char *buf,
                     int n)
{
    char line[4096];
    int at = snprintf(line, sizeof line, "seq %x.%u", seq_seed, step);
    int w = write(p->master, buf, n);
    at = seq_hex(line, at, sizeof line, "t", buf, n);
    at += snprintf(line + at, sizeof line - at, " w%d", w);
    seq_reads(line, at, sizeof line, p, canonical);
    diag("%s", line);
}

static void random_sequence(unsigned seed)
{
    struct pty p;
    if (!ok(open_pty(&p, O_NOCTTY) == 0, "a pair for the random sequence of seed %u", seed))
        return;
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL, 0) | O_NONBLOCK);
    fcntl(p.slave, F_SETFL, fcntl(p.slave, F_GETFL, 0) | O_NONBLOCK);
    static const unsigned iflags[] = { ICRNL, INLCR, IGNCR, ISTRIP, IUCLC, PARMRK };
    static const unsigned lflags[] = { ICANON, ECHO, ECHOE, ECHOK, ECHONL, ECHOCTL, ECHOKE,
                                       ECHOPRT, IEXTEN };
    static const unsigned oflags[] = { OPOST, ONLCR, OCRNL, ONOCR, ONLRET, OLCUC, XTABS };
    struct termios t;
    ioctl(p.slave, TCGETS, &t);
    t.c_iflag &= ~IXON;
    t.c_lflag &= ~ISIG;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ioctl(p.slave, TCSETSF, &t);
    seq_state = seq_seed = seed;
    unsigned same = 0, sets = 0;
    for (unsigned step = 0; step < SEQ_STEPS; step++) {
        unsigned kind = seq_rand(20);
        unsigned char buf[128];
        int canonical = (t.c_lflag & ICANON) != 0;
        int upper = (t.c_oflag & (OPOST | OLCUC)) == (OPOST | OLCUC);
        int plain = !(t.c_oflag & OPOST) && (t.c_lflag & ECHO);
        if (kind < 3) {
            struct termios u = t, v;
            u.c_iflag &= ~(ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | PARMRK);
            u.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ECHOPRT |
                           IEXTEN);
            u.c_oflag &= ~(OPOST | ONLCR | OCRNL | ONOCR | ONLRET | OLCUC | XTABS);
            for (unsigned i = 0; i < sizeof iflags / sizeof iflags[0]; i++)
                u.c_iflag |= seq_rand(3) ? 0 : iflags[i];
            for (unsigned i = 0; i < sizeof lflags / sizeof lflags[0]; i++)
                u.c_lflag |= seq_rand(2) ? lflags[i] : 0;
            for (unsigned i = 0; i < sizeof oflags / sizeof oflags[0]; i++)
                u.c_oflag |= seq_rand(2) ? oflags[i] : 0;
            u.c_cc[VERASE] = seq_rand(2) ? 0x7f : 0x08;
            u.c_cc[VEOL] = seq_rand(2) ? 0 : '!';
            u.c_cc[VEOL2] = seq_rand(2) ? 0 : '#';
            /* Some editing characters disabled (0) or moved onto a letter. */
            u.c_cc[VKILL] = seq_rand(4) ? 0x15 : 0;
            u.c_cc[VWERASE] = (cc_t)"\x17\x17\x17_"[seq_rand(4)];
            u.c_cc[VLNEXT] = seq_rand(4) ? 0x16 : 0;
            u.c_cc[VREPRINT] = seq_rand(4) ? 0x12 : 0;
            /* Reads never wait (O_NONBLOCK), so VMIN and VTIME decide only what a read
               returns when nothing or too little is there. */
            u.c_cc[VMIN] = (cc_t)"\0\0\1\3"[seq_rand(4)];
            u.c_cc[VTIME] = seq_rand(3) ? 0 : 2;
            /* The signal characters only without ECHO: a host echoes them, this system does
               not. The pair is nobody's controlling terminal, so no signal is sent; what is
               seen is the flush of the input, or none with NOFLSH. */
            u.c_lflag &= ~(ISIG | NOFLSH);
            if (!(u.c_lflag & ECHO) && seq_rand(2))
                u.c_lflag |= ISIG | (seq_rand(2) ? NOFLSH : 0);
            if ((u.c_lflag & (ECHO | ECHOPRT)) == (ECHO | ECHOPRT))
                u.c_oflag &= ~XTABS;
            if (canonical && !(u.c_lflag & ICANON)) {
                buf[0] = 'z';
                seq_type(&p, canonical, step, buf, 1);
            }
            /* A return written under OPOST alone: the output column starts at 0 on both. */
            struct termios c = t;
            unsigned char cr[8];
            c.c_oflag = OPOST;
            ioctl(p.slave, TCSETS, &c);
            int wc = write(p.slave, "\r", 1), nc = read(p.master, cr, sizeof cr);
            /* Input pending across the change only when ICANON stays as it was. */
            int flush = (u.c_lflag & ICANON) != (t.c_lflag & ICANON) || seq_rand(2);
            int r = ioctl(p.slave, flush ? TCSETSF : TCSETS, &u);
            memset(&v, 0, sizeof v);
            ioctl(p.slave, TCGETS, &v);
            t = u;
            sets++;
            diag("seq %x.%u set%s %d i%x o%x l%x cc%02x%02x%02x%02x%02x%02x%02x%d.%d got i%x o%x "
                 "l%x cr%d:%d:%02x",
                 seq_seed, step, flush ? "f" : "", r, u.c_iflag, u.c_oflag, u.c_lflag,
                 u.c_cc[VERASE], u.c_cc[VEOL], u.c_cc[VEOL2], u.c_cc[VKILL], u.c_cc[VWERASE],
                 u.c_cc[VLNEXT], u.c_cc[VREPRINT], u.c_cc[VMIN], u.c_cc[VTIME], v.c_iflag,
                 v.c_oflag, v.c_lflag, wc, nc, nc > 0 ? cr[0] : 0);
            same += v.c_iflag == u.c_iflag && v.c_oflag == u.c_oflag && v.c_lflag == u.c_lflag;
        } else if (kind < 15) {
            seq_type(&p, canonical, step, buf, seq_bytes(buf, canonical, upper, plain, 8));
        } else {
            char line[4096];
            int n = seq_bytes(buf, 0, upper, 0, seq_rand(8) ? 8 : 120);
            int w = write(p.slave, buf, n);
            int at = snprintf(line, sizeof line, "seq %x.%u", seq_seed, step);
            at = seq_hex(line, at, sizeof line, "o", buf, n);
            at += snprintf(line + at, sizeof line - at, " w%d", w);
            seq_reads(line, at, sizeof line, &p, canonical);
            diag("%s", line);
        }
    }
    ok(sets > 0 && same == sets, "random sequence of seed %u: %u settings read back as set (%u)",
       seed, sets, same);
    close_pty(&p);
}

int main(int argc, char **argv)
{
    here = on_this_system();
    /* `tty sequence` alone: the host's half of the comparison. */
    if (argc > 1 && !strcmp(argv[1], "sequence")) {
        for (unsigned i = 0; i < sizeof seq_seeds / sizeof seq_seeds[0]; i++)
            random_sequence(seq_seeds[i]);
        return done_testing();
    }
    /* The test image mounts nothing on /dev/pts: the slaves' names need it. */
    if (here && mount("devpts", "/dev/pts", "devpts", 0, NULL) < 0 && errno != EBUSY)
        diag("mount of devpts: errno %d", errno);
    pair_opens();
    settings();
    canonical_and_echo();
    echo_by_flag();
    output_by_flag();
    vmin_vtime();
    poll_by_vmin();
    job_control();
    packet_mode();
    poll_and_select();
    master_close();
    hangup_signals_the_leader();
    slave_close();
    write_into_a_hole();
    no_positions();
    bytes_to_read();
    mode_switch_with_input();
    flow_requests();
    drain_and_flush();
    push_input();
    is_int(in_child(window_size, NULL), 0,
           "TIOCSWINSZ on the master: SIGWINCH to the foreground group once, the size on the slave");
    controlling_terminal();
    serial_and_names();
    devpts_nodes();
    for (unsigned i = 0; i < sizeof seq_seeds / sizeof seq_seeds[0]; i++)
        random_sequence(seq_seeds[i]);
    return done_testing();
}
