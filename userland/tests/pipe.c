/* Pipes, select and poll as a program sees them: the two descriptors, data in order, FIONREAD,
   ESPIPE, non-blocking EAGAIN, end of file, EPIPE with SIGPIPE ignored and death by SIGPIPE
   otherwise, a reader woken by another process, page-sized writes from two processes that are
   never interleaved, a 10000-byte write taken in 100-byte reads, and the readiness select and
   poll report, with their time-outs; then seeded runs of pipe, FIFO and descriptor calls whose
   every step the host compares with its own run (the last section). Under qemu-mipsel the host
   kernel answers.

   Where a modern host differs (not checked here): its pipes hold 65536 bytes where this system's
   hold one page, so how much a non-blocking write takes of a long write, and when a write
   blocks, differ; only the page-sized atomicity that both promise is checked. And this system
   reports a pipe that holds data as readable but not writable (an empty one the other way
   round), where the host reports both ends ready: select is checked on the write end while the
   pipe is empty and on the read end once it holds data, where both agree. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static void pause_a_little(void)
{
    struct timespec t = { 0, 50000000 };
    nanosleep(&t, NULL);
}

static int set_action(int sig, unsigned long handler)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    return rt_sigaction(sig, &sa, NULL, sizeof(sigset_t));
}

static void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

static void basics(void)
{
    int fd[2];
    ok(pipe(fd) == 0 && fd[1] == fd[0] + 1, "pipe gives two descriptors, the read end first");
    is_int(write(fd[1], "hello", 5), 5, "a write goes in whole");
    int avail = -1;
    ok(ioctl(fd[0], FIONREAD, &avail) == 0 && avail == 5, "FIONREAD (0x467f) counts 5 bytes");
    errno = 0;
    ok(lseek(fd[0], 0, SEEK_SET) == -1 && errno == ESPIPE, "lseek on a pipe: ESPIPE (29)");
    /* The pipe's name is its inode number in square brackets under the pipe filesystem's
       root, which lies outside every process's root. */
    struct stat st;
    char link[32], name[40] = "", want[40] = "?";
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd[1]);
    long n = readlink(link, name, sizeof name - 1);
    if (n >= 0)
        name[n] = 0;
    if (fstat(fd[1], &st) == 0)
        snprintf(want, sizeof want, "pipe:[%lu]", (unsigned long)st.st_ino);
    is_str(name, want, "/proc names the pipe by its inode number");
    char buf[8] = { 0 };
    ok(read(fd[0], buf, 8) == 5 && !memcmp(buf, "hello", 5), "the bytes come out in order");
    errno = 0;
    ok(write(fd[0], "x", 1) == -1 && errno == EBADF, "the read end cannot be written: EBADF");
    set_nonblock(fd[0]);
    errno = 0;
    ok(read(fd[0], buf, 8) == -1 && errno == EAGAIN, "empty with a writer, non-blocking: EAGAIN");
    close(fd[1]);
    is_int(read(fd[0], buf, 8), 0, "no writer left: end of file");
    close(fd[0]);
}

static void no_reader(void)
{
    int fd[2];
    pipe(fd);
    close(fd[0]);
    set_action(SIGPIPE, (unsigned long)SIG_IGN);
    errno = 0;
    ok(write(fd[1], "x", 1) == -1 && errno == EPIPE, "no reader, SIGPIPE ignored: EPIPE (32)");
    set_action(SIGPIPE, (unsigned long)SIG_DFL);
    pid_t child = fork();
    if (child == 0) {
        write(fd[1], "x", 1);
        _exit(0);
    }
    int status = 0;
    ok(waitpid(child, &status, 0) == child && (status & 0x7f) == SIGPIPE,
       "no reader: the writer dies of SIGPIPE (status %#x)", status);
    close(fd[1]);
}

static void wake_up(void)
{
    int fd[2];
    pipe(fd);
    pid_t child = fork();
    if (child == 0) {
        pause_a_little();
        write(fd[1], "late", 4);
        _exit(0);
    }
    char buf[8];
    ok(read(fd[0], buf, 8) == 4 && !memcmp(buf, "late", 4),
       "a blocked reader wakes with the other process's write");
    waitpid(child, NULL, 0);
    close(fd[0]);
    close(fd[1]);
}

static char page_a[4096], page_b[4096], got[8192];
static char pattern[10000], got_big[10000];

static void atomic_pages(void)
{
    int fd[2];
    pipe(fd);
    memset(page_a, 'a', sizeof page_a);
    memset(page_b, 'b', sizeof page_b);
    pid_t ca = fork();
    if (ca == 0)
        _exit(write(fd[1], page_a, 4096) == 4096 ? 0 : 1);
    pid_t cb = fork();
    if (cb == 0)
        _exit(write(fd[1], page_b, 4096) == 4096 ? 0 : 1);
    pause_a_little();
    int total = 0;
    while (total < 8192) {
        int n = read(fd[0], got + total, 100);
        if (n <= 0)
            break;
        total += n;
    }
    int sa = -1, sb = -1;
    waitpid(ca, &sa, 0);
    waitpid(cb, &sb, 0);
    is_int(total, 8192, "two page-sized writes arrive whole");
    int mixed = 0;
    for (int k = 1; k < 4096; k++)
        mixed += (got[k] != got[0]) + (got[4096 + k] != got[4096]);
    ok(sa == 0 && sb == 0 && mixed == 0 && got[0] != got[4096],
       "writes of a page are never interleaved (%d mixed bytes)", mixed);

    for (int k = 0; k < 10000; k++)
        pattern[k] = (char)(k * 7 + k / 251);
    pid_t cw = fork();
    if (cw == 0)
        _exit(write(fd[1], pattern, 10000) == 10000 ? 0 : 1);
    total = 0;
    while (total < 10000) {
        int n = read(fd[0], got_big + total, 100);
        if (n <= 0)
            break;
        total += n;
    }
    int sw = -1;
    waitpid(cw, &sw, 0);
    ok(sw == 0 && total == 10000 && !memcmp(got_big, pattern, 10000),
       "a 10000-byte write completes in pieces, in order");
    close(fd[0]);
    close(fd[1]);
}

static void readiness(void)
{
    int fd[2];
    pipe(fd);
    close(40);
    struct pollfd p[4] = {
        { fd[0], POLLIN, 0 }, { -1, POLLIN, 0x55 }, { 40, POLLIN, 0 }, { fd[1], POLLOUT, 0 },
    };
    is_int(poll(p, 4, 1), 2, "poll counts the closed descriptor and the writable end");
    ok(p[0].revents == 0 && p[1].revents == 0 && p[2].revents == POLLNVAL && p[3].revents == POLLOUT,
       "POLLNVAL (0x20) for a closed descriptor, nothing for a negative one");

    fd_set in, out;
    FD_ZERO(&in);
    FD_ZERO(&out);
    FD_SET(fd[0], &in);
    FD_SET(fd[1], &out);
    struct timeval tv = { 1, 0 };
    int n = select(fd[1] + 1, &in, &out, NULL, &tv);
    if (!ok(n == 1 && !FD_ISSET(fd[0], &in) && FD_ISSET(fd[1], &out),
            "select on an empty pipe: only the write end is ready"))
        diag("select gave %d, read end %s, write end %s", n, FD_ISSET(fd[0], &in) ? "set" : "clear",
             FD_ISSET(fd[1], &out) ? "set" : "clear");

    write(fd[1], "x", 1);
    p[0].revents = 0;
    ok(poll(p, 1, -1) == 1 && p[0].revents == POLLIN, "data: the read end is readable");

    FD_ZERO(&in);
    FD_SET(fd[0], &in);
    tv.tv_sec = 1;
    n = select(fd[0] + 1, &in, NULL, NULL, &tv);
    if (!ok(n == 1 && FD_ISSET(fd[0], &in), "select finds the read end ready once it holds data"))
        diag("select gave %d, read end %s", n, FD_ISSET(fd[0], &in) ? "set" : "clear");
    FD_ZERO(&in);
    FD_SET(40, &in);
    errno = 0;
    tv.tv_sec = 0;
    ok(select(41, &in, NULL, NULL, &tv) == -1 && errno == EBADF, "select on a closed one: EBADF");
    tv.tv_sec = 0;
    tv.tv_usec = 5000;
    ok(select(0, NULL, NULL, NULL, &tv) == 0 && tv.tv_sec == 0 && tv.tv_usec == 0,
       "select with nothing to watch waits out its time-out and writes back 0");

    char c;
    read(fd[0], &c, 1);
    close(fd[1]);
    p[0].events = POLLIN;
    ok(poll(p, 1, 0) == 1 && (p[0].revents & POLLHUP), "no writer: hang-up, though not asked for");
    close(fd[0]);
    pipe(fd);
    close(fd[0]);
    p[3].fd = fd[1];
    ok(poll(p + 3, 1, 0) == 1 && (p[3].revents & POLLERR), "no reader: the write end has an error");
    close(fd[1]);
}


/* --- a seeded run of pipe calls, logged for the host to compare step by step ------------------

   From a seed alone, a few thousand steps over up to three pipes and a FIFO in /tmp: writes and
   reads of random lengths, closes, dup, dup2 and F_DUPFD onto descriptors of a window, F_SETFL,
   F_GETFL, F_GETFD, F_SETFD, FIOCLEX, FIONCLEX, FIONBIO, FIONREAD, lseek and pread, poll and
   select with no time-out, writes with no reader left (SIGPIPE ignored or caught) and the
   FIFO's non-blocking opens. Each step prints one line "# pd: SEED STEP what = result"; the same
   program under qemu-mipsel prints the same lines, and tests/guest/pipe_diff.py compares the
   kernel's with the host's. PIPE_SEEDS (seeds separated by commas) and PIPE_STEPS in the
   environment choose other runs.

   A model of the pipes, moved by the steps and never by their results, chooses what the next
   step may do: nothing that could block (a read of an empty pipe that still has a writer is
   made only on a non-blocking end, a FIFO is opened without waiting), and none of the cases
   where this system differs from a modern host by design:
   - a pipe holds one page here and 65536 bytes there: no pipe of the run ever holds more than
     4095 bytes, so every write fits whole on both, and a non-blocking one never meets EAGAIN;
   - this system's poll reports a pipe that holds data readable and not writable, an empty one
     writable and not readable, whichever end asks; the host reports POLLIN only to an end that
     reads and POLLOUT to an end that writes whenever there is room. So POLLIN and the readable
     set are asked only of ends that read, POLLOUT and the writable set only of ends that write
     and only while their pipe is empty (where both agree, an error from a lost reader too);
   - O_DIRECT makes a host pipe one of packets: F_SETFL sets and clears O_NONBLOCK, O_APPEND
     and O_ASYNC (with bits it does not change), never O_DIRECT;
   - pread and pwrite check the descriptor's mode before the position here (pread of a write
     end: EBADF), where a host answers ESPIPE first: they are made only of an end that reads,
     or writes;
   - a pipe here knows FIONREAD alone and refuses every other ioctl with EINVAL (a host:
     ENOTTY): no other request is made of it;
   - a pipe here has no asynchronous notification, so O_ASYNC with an owner raises SIGIO at
     each write on a host and nothing here: SIGIO is ignored during the run;
   - readv and writev move each element with a read or write of its own, so a blocking readv
     that empties the pipe before its last element waits there, where a host returns what it
     has: a blocking readv is made only when the pipe holds more than it asks, or has no
     writer;
   - a read into a buffer that ends in unmapped memory fails here with EFAULT where a host
     returns the bytes that fitted: a bad buffer is always a null one; and since qemu-mipsel
     refuses a buffer it cannot reach before the host's kernel sees the call, whatever the
     descriptor, one is given only where this system too reaches the copy (bytes to read,
     a reader and room to write).
   The run checks its own reads too: each read gives the next bytes of what the model wrote. */
/* The run's descriptors are PD_LOW.. PD_LOW + PD_FDS - 1, all below them held; the window
   spans descriptor 64, where the descriptor bitmaps and select's sets go on in a further word. */
#define PD_LOW 56
#define PD_FDS 16
#define PD_PIPES 4    /* three pipes and the FIFO, the last */
#define PD_FIFO 3
#define PD_MOST 4095  /* what a pipe of the run holds at most */
#define PD_FILES 32
#define PD_STEPS 1500

static const char pd_fifo_name[] = "/tmp/pipe.fifo";

struct pd_pipe {
    int readers, writers; /* open files that read, that write */
    unsigned length;      /* bytes held */
    unsigned wpos, rpos;  /* bytes of the pipe's stream written and read so far */
    unsigned gen;         /* a new stream for each new pipe (and each new life of the FIFO) */
};

struct pd_file {
    int refs; /* descriptors that share it; 0: unused */
    int pipe;
    int mode; /* 1 read, 2 write, 3 both */
    int nonblock;
};

static struct pd_pipe pd_pipes[PD_PIPES];
static struct pd_file pd_files[PD_FILES];
static int pd_fds[PD_FDS]; /* file index + 1; 0 for a free descriptor */
static unsigned pd_state, pd_seed, pd_step, pd_gen;
static unsigned pd_steps = PD_STEPS;
static volatile int pd_sigpipes;
static int pd_wrong;
static int pd_catching;
static unsigned char pd_buf[1024];
static char pd_line[512];
static int pd_len;

static unsigned pd_rand(unsigned n)
{
    pd_state ^= pd_state << 13;
    pd_state ^= pd_state >> 17;
    pd_state ^= pd_state << 5;
    return n ? pd_state % n : 0;
}

static unsigned char pd_byte(int p, unsigned gen, unsigned pos)
{
    unsigned x = (gen * 40503u + (unsigned)p * 7919u) ^ pos * 2654435761u;
    x ^= x >> 15;
    return (unsigned char)(x * 2246822519u >> 24);
}

static void pd_put(const char *fmt, ...) __printf_like(1, 2);
static void pd_put(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (pd_len < (int)sizeof pd_line)
        pd_len += vsnprintf(pd_line + pd_len, sizeof pd_line - pd_len, fmt, ap);
    va_end(ap);
}

static void pd_end_line(void)
{
    printf("# pd: %u %u %s\n", pd_seed, pd_step, pd_line);
    pd_len = 0;
    pd_line[0] = 0;
}

/* A call's result as the log shows it: the value, or the error number negated. */
static long pd_result(long r)
{
    return r < 0 ? -errno : r;
}

static void pd_on_sigpipe(int sig)
{
    (void)sig;
    pd_sigpipes++;
}

static struct pd_file *pd_file_of(int fd)
{
    int k = fd - PD_LOW;
    return k >= 0 && k < PD_FDS && pd_fds[k] ? &pd_files[pd_fds[k] - 1] : NULL;
}

/* The lowest free descriptor of the window at or above `from`, as the kernel finds it (every
   descriptor below the window is held); -1 when the window is full from there. */
static int pd_lowest(int from)
{
    for (int fd = from < PD_LOW ? PD_LOW : from; fd < PD_LOW + PD_FDS; fd++)
        if (!pd_fds[fd - PD_LOW])
            return fd;
    return -1;
}

/* A random open descriptor of the window, or now and then any of its numbers (closed ones give
   EBADF); -1 when none is open. */
static int pd_any_fd(void)
{
    int open[PD_FDS], n = 0;
    for (int k = 0; k < PD_FDS; k++)
        if (pd_fds[k])
            open[n++] = PD_LOW + k;
    if (pd_rand(12) == 0)
        return PD_LOW + (int)pd_rand(PD_FDS);
    return n ? open[pd_rand(n)] : -1;
}

static void pd_install(int fd, int file)
{
    pd_fds[fd - PD_LOW] = file + 1;
    pd_files[file].refs++;
}

static int pd_new_file(int pipe, int mode, int nonblock)
{
    for (int i = 0; i < PD_FILES; i++)
        if (!pd_files[i].refs) {
            pd_files[i] = (struct pd_file){ 0, pipe, mode, nonblock };
            struct pd_pipe *p = &pd_pipes[pipe];
            p->readers += mode & 1;
            p->writers += mode >> 1;
            return i;
        }
    return -1;
}

/* A descriptor goes; its file with its last descriptor, and the pipe's bytes with its last
   file (a FIFO starts a new stream at its next open). */
static void pd_drop(int fd)
{
    struct pd_file *f = pd_file_of(fd);
    pd_fds[fd - PD_LOW] = 0;
    if (!f || --f->refs)
        return;
    struct pd_pipe *p = &pd_pipes[f->pipe];
    p->readers -= f->mode & 1;
    p->writers -= f->mode >> 1;
    if (!p->readers && !p->writers) {
        p->length = 0;
        p->wpos = p->rpos = 0;
        p->gen = ++pd_gen;
    }
}

static int pd_live(int pipe)
{
    return pd_pipes[pipe].readers || pd_pipes[pipe].writers;
}

/* Each step kind returns 0 when the model rules it out now, and another is drawn. */
static int pd_pipe_step(void)
{
    int slot = -1;
    for (int i = 0; i < PD_FIFO; i++)
        if (!pd_live(i)) {
            slot = i;
            break;
        }
    int r = pd_lowest(0);
    int w = r < 0 ? -1 : pd_lowest(r + 1);
    if (slot < 0 || w < 0)
        return 0;
    int fd[2] = { -1, -1 };
    pd_put("pipe = %ld %d %d", pd_result(pipe(fd)), fd[0], fd[1]);
    pd_install(r, pd_new_file(slot, 1, 1));
    pd_install(w, pd_new_file(slot, 2, 0));
    pd_put(" nonblock %ld", pd_result(fcntl(r, F_SETFL, O_NONBLOCK)));
    return 1;
}

static int pd_write_step(void)
{
    int fd = pd_any_fd();
    if (fd < 0)
        return 0;
    struct pd_file *f = pd_file_of(fd);
    struct pd_pipe *p = f ? &pd_pipes[f->pipe] : NULL;
    unsigned room = p && (f->mode & 2) && p->readers ? PD_MOST - p->length : 300;
    unsigned len = pd_rand((room < 600 ? room : 600) + 1);
    for (unsigned k = 0; k < len; k++)
        pd_buf[k] = p ? pd_byte(f->pipe, p->gen, p->wpos + k) : 0;
    /* A null buffer where the call reaches the copy: EFAULT, and nothing goes in. */
    int bad = p && (f->mode & 2) && p->readers && len && pd_rand(16) == 0;
    pd_sigpipes = 0;
    long n = pd_result(write(fd, bad ? NULL : pd_buf, len));
    pd_put("write %d %u%s = %ld sigpipe %d", fd, len, bad ? " null" : "", n, pd_sigpipes);
    if (p && (f->mode & 2) && p->readers && !bad) {
        p->length += len;
        p->wpos += len;
    }
    return 1;
}

static int pd_read_step(void)
{
    int fd = pd_any_fd();
    if (fd < 0)
        return 0;
    struct pd_file *f = pd_file_of(fd);
    struct pd_pipe *p = f ? &pd_pipes[f->pipe] : NULL;
    unsigned len = pd_rand(8) ? 1 + pd_rand(700) : 0;
    if (p && (f->mode & 1) && len && !p->length && p->writers && !f->nonblock)
        return 0; /* it would wait for a write that never comes */
    /* A null buffer where the call reaches the copy: EFAULT, and the bytes stay. */
    int bad = p && (f->mode & 1) && p->length && len && pd_rand(16) == 0;
    long n = pd_result(read(fd, bad ? NULL : pd_buf, len));
    unsigned sum = 2166136261u;
    for (long k = 0; k < n && !bad; k++)
        sum = (sum ^ pd_buf[k]) * 16777619u;
    pd_put("read %d %u%s = %ld sum %08x", fd, len, bad ? " null" : "", n, sum);
    if (p && (f->mode & 1) && !bad) {
        unsigned want = len < p->length ? len : p->length;
        for (long k = 0; k < n && k < (long)want; k++)
            if (pd_buf[k] != pd_byte(f->pipe, p->gen, p->rpos + k)) {
                pd_wrong++;
                break;
            }
        if (n != (long)want && !(want == 0 && n == -EAGAIN))
            pd_wrong++;
        p->length -= want;
        p->rpos += want;
    }
    return 1;
}

/* readv and writev of up to three elements, now and then one too many (EINVAL). */
static int pd_vector_step(void)
{
    int fd = pd_any_fd();
    if (fd < 0)
        return 0;
    struct pd_file *f = pd_file_of(fd);
    struct pd_pipe *p = f ? &pd_pipes[f->pipe] : NULL;
    int writing = f ? f->mode == 2 || (f->mode == 3 && pd_rand(2)) : (int)pd_rand(2);
    /* No elements only where the call reaches them (0): qemu-mipsel answers 0 for an empty
       vector without asking the host, whatever the descriptor. */
    int n = f && (f->mode & (writing ? 2 : 1)) ? (int)pd_rand(4) : 1 + (int)pd_rand(3);
    unsigned most = 300, total = 0;
    if (writing && p && (f->mode & 2) && p->readers && (PD_MOST - p->length) / 3 < most)
        most = (PD_MOST - p->length) / 3;
    struct iovec v[3];
    for (int k = 0; k < n; k++) {
        unsigned len = pd_rand(most + 1);
        v[k] = (struct iovec){ pd_buf + total, len };
        total += len;
    }
    int count = n;
    if (f && (f->mode & (writing ? 2 : 1)) && pd_rand(20) == 0)
        count = UIO_MAXIOV + 1; /* refused before any element is looked at */
    if (writing) {
        for (unsigned k = 0; k < total; k++)
            pd_buf[k] = p ? pd_byte(f->pipe, p->gen, p->wpos + k) : 0;
        pd_sigpipes = 0;
        long r = pd_result(writev(fd, v, count));
        pd_put("writev %d %d %u = %ld sigpipe %d", fd, count, total, r, pd_sigpipes);
        if (p && (f->mode & 2) && p->readers && count == n) {
            p->length += total;
            p->wpos += total;
        }
        return 1;
    }
    if (p && (f->mode & 1) && !f->nonblock && p->writers && p->length <= total)
        return 0; /* it could wait, element by element */
    long r = pd_result(readv(fd, v, count));
    unsigned sum = 2166136261u;
    for (long k = 0; k < r; k++)
        sum = (sum ^ pd_buf[k]) * 16777619u;
    pd_put("readv %d %d %u = %ld sum %08x", fd, count, total, r, sum);
    if (p && (f->mode & 1) && count == n) {
        unsigned want = total < p->length ? total : p->length;
        for (long k = 0; k < r && k < (long)want; k++)
            if (pd_buf[k] != pd_byte(f->pipe, p->gen, p->rpos + k)) {
                pd_wrong++;
                break;
            }
        p->length -= want;
        p->rpos += want;
    }
    return 1;
}

static int pd_close_step(void)
{
    int fd = pd_any_fd();
    if (fd < 0)
        return 0;
    if (pd_rand(20) == 0) {
        static const int far[] = { -1, 1000, 0x100000 };
        int to = far[pd_rand(3)];
        pd_put("close %d = %ld", to, pd_result(close(to)));
        return 1;
    }
    pd_put("close %d = %ld", fd, pd_result(close(fd)));
    pd_drop(fd);
    return 1;
}

/* dup, dup2 and F_DUPFD: where the copy lands is the model's; it must stay in the window. */
static int pd_dup_step(void)
{
    int fd = pd_any_fd();
    if (fd < 0)
        return 0;
    struct pd_file *f = pd_file_of(fd);
    int kind = pd_rand(3), to = PD_LOW + pd_rand(PD_FDS), lands;
    if (kind == 0)
        lands = pd_lowest(0);
    else if (kind == 1)
        lands = to;
    else
        lands = pd_lowest(to);
    if (f && lands < 0)
        return 0;
    if (kind && pd_rand(12) == 0) {
        /* Past the descriptor limit (of a host too): dup2 EBADF, F_DUPFD EINVAL. */
        int far = pd_rand(2) ? -1 : 0x100000;
        if (kind == 1)
            pd_put("dup2 %d %d = %ld", fd, far, pd_result(dup2(fd, far)));
        else
            pd_put("dupfd %d %d = %ld", fd, far, pd_result(fcntl(fd, F_DUPFD, far)));
        return 1;
    }
    if (kind == 0)
        pd_put("dup %d = %ld", fd, pd_result(dup(fd)));
    else if (kind == 1)
        pd_put("dup2 %d %d = %ld", fd, to, pd_result(dup2(fd, to)));
    else
        pd_put("dupfd %d %d = %ld", fd, to, pd_result(fcntl(fd, F_DUPFD, to)));
    if (f && lands != fd) {
        int file = (int)(f - pd_files);
        f->refs++; /* held while the old file of `lands` goes */
        if (pd_fds[lands - PD_LOW])
            pd_drop(lands);
        pd_fds[lands - PD_LOW] = file + 1;
    }
    return 1;
}

static int pd_flags_step(void)
{
    int fd = pd_any_fd();
    if (fd < 0)
        return 0;
    struct pd_file *f = pd_file_of(fd);
    static const int bits[] = { O_NONBLOCK, O_APPEND, 0x1000 /* O_ASYNC */, O_RDWR, O_CREAT };
    int kind = pd_rand(8);
    if (kind == 7) {
        /* The owner: this process or nobody; shown as "self" so the two runs' pids agree. */
        if (pd_rand(2)) {
            int who = pd_rand(2) ? getpid() : 0;
            pd_put("setown %d %s = %ld", fd, who ? "self" : "0",
                   pd_result(fcntl(fd, F_SETOWN, who)));
        } else {
            long r = pd_result(fcntl(fd, F_GETOWN, 0));
            if (r > 0 && r == getpid())
                pd_put("getown %d = self", fd);
            else
                pd_put("getown %d = %ld", fd, r);
        }
    } else if (kind == 0) {
        int flags = 0;
        for (unsigned k = 0; k < sizeof bits / sizeof bits[0]; k++)
            if (pd_rand(2))
                flags |= bits[k];
        pd_put("setfl %d %#x = %ld", fd, flags, pd_result(fcntl(fd, F_SETFL, flags)));
        if (f)
            f->nonblock = !!(flags & O_NONBLOCK);
    } else if (kind == 1 || kind == 2) {
        pd_put("getfl %d = %#lx", fd, (unsigned long)pd_result(fcntl(fd, F_GETFL, 0)));
    } else if (kind == 3) {
        int arg = pd_rand(4);
        pd_put("setfd %d %d = %ld", fd, arg, pd_result(fcntl(fd, F_SETFD, arg)));
    } else if (kind == 4) {
        pd_put("getfd %d = %ld", fd, pd_result(fcntl(fd, F_GETFD, 0)));
    } else if (kind == 5) {
        int set = pd_rand(2);
        pd_put("%s %d = %ld", set ? "fioclex" : "fionclex", fd,
               pd_result(ioctl(fd, set ? FIOCLEX : FIONCLEX, 0)));
    } else {
        int on = pd_rand(3);
        pd_put("fionbio %d %d = %ld", fd, on, pd_result(ioctl(fd, FIONBIO, &on)));
        if (f)
            f->nonblock = on != 0;
    }
    return 1;
}

static int pd_ask_step(void)
{
    int fd = pd_any_fd();
    if (fd < 0)
        return 0;
    int kind = pd_rand(5);
    if (kind == 4) {
        /* The pipe's inode: type and permissions, links, size, device; its block size (one
           page) only for an anonymous pipe, a FIFO's being its filesystem's. */
        struct stat st;
        memset(&st, 0, sizeof st);
        struct pd_file *f = pd_file_of(fd);
        long r = pd_result(fstat(fd, &st));
        pd_put("fstat %d = %ld %lo %lu %ld %lu", fd, r, (unsigned long)st.st_mode,
               (unsigned long)st.st_nlink, (long)st.st_size, (unsigned long)st.st_rdev);
        if (f && f->pipe != PD_FIFO)
            pd_put(" %lu", (unsigned long)st.st_blksize);
    } else if (kind <= 1) {
        int avail = -1, bad = pd_rand(10) == 0;
        long r = pd_result(ioctl(fd, FIONREAD, bad ? NULL : &avail));
        pd_put("fionread %d = %ld %d", fd, r, avail);
    } else if (kind == 2) {
        long off = pd_rand(3) ? 0 : 100;
        int whence = pd_rand(3);
        pd_put("lseek %d %ld %d = %ld", fd, off, whence, pd_result(lseek(fd, off, whence)));
    } else {
        /* Only of an end that can move bytes that way: here the descriptor's mode is checked
           before the position (pread of a write end: EBADF), where a host answers ESPIPE. */
        struct pd_file *f = pd_file_of(fd);
        int writing = f ? f->mode == 2 || (f->mode == 3 && pd_rand(2)) : (int)pd_rand(2);
        unsigned len = pd_rand(3) ? 1 + pd_rand(100) : 0;
        long long at = pd_rand(2) * 8;
        if (writing)
            pd_put("pwrite %d %u = %ld", fd, len, pd_result(pwrite(fd, pd_buf, len, at)));
        else
            pd_put("pread %d %u = %ld", fd, len, pd_result(pread(fd, pd_buf, len, at)));
    }
    return 1;
}

/* The events a poll or select may ask of fd without meeting a difference by design. */
static int pd_may_ask(int fd, int *in, int *out)
{
    struct pd_file *f = pd_file_of(fd);
    *in = !f || (f->mode & 1);
    *out = !f || ((f->mode & 2) && !pd_pipes[f->pipe].length);
    return f != NULL;
}

static int pd_poll_step(void)
{
    struct pollfd p[4];
    int n = pd_rand(16) ? 1 + (int)pd_rand(4) : 0;
    for (int k = 0; k < n; k++) {
        int fd = pd_rand(10) ? pd_any_fd() : -1, in, out;
        pd_may_ask(fd, &in, &out);
        short ev = pd_rand(4) ? 0 : POLLPRI;
        if (in && pd_rand(3))
            ev |= POLLIN;
        if (out && pd_rand(3))
            ev |= POLLOUT;
        p[k] = (struct pollfd){ fd, ev, 0x7e };
    }
    long r = pd_result(poll(p, n, 0));
    pd_put("poll");
    for (int k = 0; k < n; k++)
        pd_put(" %d:%x", p[k].fd, p[k].events);
    pd_put(" = %ld", r);
    for (int k = 0; k < n; k++)
        pd_put(" %x", p[k].revents & 0xffff);
    return 1;
}

static int pd_select_step(void)
{
    fd_set sets[3];
    for (int s = 0; s < 3; s++)
        FD_ZERO(&sets[s]);
    int n = 1 + pd_rand(4), top = 0;
    unsigned asked[3] = { 0, 0, 0 };
    for (int k = 0; k < n; k++) {
        int fd = pd_any_fd(), in, out;
        if (fd < 0)
            return 0;
        int open = pd_may_ask(fd, &in, &out);
        if (!open && pd_rand(3))
            continue; /* a closed one now and then, for EBADF */
        int want[3] = { in && pd_rand(2), out && pd_rand(2), pd_rand(4) == 0 };
        for (int s = 0; s < 3; s++)
            if (want[s]) {
                FD_SET(fd, &sets[s]);
                asked[s] |= 1u << (fd - PD_LOW);
                if (fd + 1 > top)
                    top = fd + 1;
            }
    }
    struct timeval tv = { 0, 0 };
    int count = top ? top + (int)pd_rand(3) : (int)pd_rand(2) * PD_LOW;
    if (pd_rand(25) == 0)
        count = -1; /* EINVAL */
    else if (pd_rand(25) == 0)
        tv.tv_usec = -1; /* EINVAL */
    long r = pd_result(select(count, &sets[0], &sets[1], &sets[2], &tv));
    pd_put("select %d %x %x %x = %ld", count, asked[0], asked[1], asked[2], r);
    for (int s = 0; s < 3; s++) {
        unsigned got = 0;
        for (int k = 0; k < PD_FDS; k++)
            if (FD_ISSET(PD_LOW + k, &sets[s]))
                got |= 1u << k;
        pd_put(" %x", got);
    }
    return 1;
}

/* The FIFO: read only, write only (ENXIO without a reader when non-blocking) or both; a
   blocking open is made only where it finds its partner. */
static int pd_fifo_step(void)
{
    struct pd_pipe *p = &pd_pipes[PD_FIFO];
    int mode = 1 + pd_rand(3), nonblock = pd_rand(3) != 0;
    if ((mode == 1 && !p->writers) || (mode == 2 && !p->readers))
        nonblock = 1;
    int fd = pd_lowest(0);
    if (fd < 0)
        return 0;
    static const char *const names[] = { "", "rdonly", "wronly", "rdwr" };
    long r = pd_result(open(pd_fifo_name, (mode - 1) | (nonblock ? O_NONBLOCK : 0), 0));
    pd_put("fifo %s%s = %ld", names[mode], nonblock ? " nonblock" : "", r);
    if (mode == 2 && nonblock && !p->readers)
        return 1; /* ENXIO */
    pd_install(fd, pd_new_file(PD_FIFO, mode, nonblock));
    return 1;
}

static int pd_signal_step(void)
{
    pd_catching = pd_rand(2);
    pd_put("sigpipe %s = %d", pd_catching ? "catch" : "ignore",
           set_action(SIGPIPE, pd_catching ? (unsigned long)pd_on_sigpipe : (unsigned long)SIG_IGN));
    return 1;
}

static const struct {
    int (*step)(void);
    unsigned weight;
} pd_kinds[] = {
    { pd_pipe_step, 5 }, { pd_write_step, 22 }, { pd_read_step, 22 }, { pd_close_step, 6 },
    { pd_dup_step, 9 },  { pd_flags_step, 10 }, { pd_ask_step, 6 },   { pd_poll_step, 9 },
    { pd_select_step, 9 }, { pd_fifo_step, 5 }, { pd_signal_step, 2 },
    { pd_vector_step, 8 },
};

static void pd_run(unsigned seed)
{
    pd_seed = seed;
    pd_state = seed * 2654435761u + 1;
    pd_wrong = 0;
    memset(pd_pipes, 0, sizeof pd_pipes);
    memset(pd_files, 0, sizeof pd_files);
    memset(pd_fds, 0, sizeof pd_fds);
    unlink(pd_fifo_name);
    pd_step = 0;
    pd_put("start %d", mknod(pd_fifo_name, S_IFIFO | 0600, 0) == 0 ? 0 : -errno);
    pd_end_line();
    pd_put("sigpipe ignore = %d", set_action(SIGPIPE, (unsigned long)SIG_IGN));
    pd_end_line();
    set_action(SIGIO, (unsigned long)SIG_IGN);
    unsigned total = 0;
    for (unsigned k = 0; k < sizeof pd_kinds / sizeof pd_kinds[0]; k++)
        total += pd_kinds[k].weight;
    for (pd_step = 1; pd_step <= pd_steps; pd_step++) {
        for (;;) {
            unsigned w = pd_rand(total), k = 0;
            while (w >= pd_kinds[k].weight)
                w -= pd_kinds[k++].weight;
            if (pd_kinds[k].step())
                break;
        }
        pd_end_line();
    }
    for (int k = 0; k < PD_FDS; k++)
        if (pd_fds[k]) {
            close(PD_LOW + k);
            pd_drop(PD_LOW + k);
        }
    unlink(pd_fifo_name);
    set_action(SIGPIPE, (unsigned long)SIG_DFL);
    set_action(SIGIO, (unsigned long)SIG_DFL);
    ok(pd_wrong == 0, "seed %u: %u steps over pipes, their copies and a FIFO; every read gave the "
       "next bytes written (%d did not)", seed, pd_steps, pd_wrong);
}

static unsigned pd_number(const char **s)
{
    unsigned n = 0;
    while (**s >= '0' && **s <= '9')
        n = n * 10 + (unsigned)(*(*s)++ - '0');
    return n;
}

/* The seeds of PIPE_SEEDS, or the fixed ones; PIPE_STEPS steps each. */
static int pd_seeds(unsigned *seeds, int most)
{
    static const unsigned fixed[] = { 1, 2027, 40961 };
    const char *s = getenv("PIPE_SEEDS"), *steps = getenv("PIPE_STEPS");
    int n = 0;
    if (steps)
        pd_steps = pd_number(&steps);
    while (s && *s && n < most) {
        seeds[n++] = pd_number(&s);
        if (*s && *s++ != ',')
            break;
    }
    if (n == 0)
        for (; n < 3; n++)
            seeds[n] = fixed[n];
    return n;
}

/* Every descriptor below the window is held (by copies of standard output where free) so that
   new descriptors land in the window on this system and on a host alike. */
static void seeded_runs(int count, const unsigned *seeds)
{
    int held[PD_LOW], nheld = 0;
    for (int fd = 0; fd < PD_LOW; fd++)
        if (fcntl(fd, F_GETFD, 0) < 0 && dup2(1, fd) == fd)
            held[nheld++] = fd;
    for (int k = 0; k < count; k++)
        pd_run(seeds[k]);
    while (nheld)
        close(held[--nheld]);
}

int main(void)
{
    unsigned seeds[16];
    int count = pd_seeds(seeds, 16);
    plan(24 + count);
    basics();
    no_reader();
    wake_up();
    atomic_pages();
    readiness();
    seeded_runs(count, seeds);
    return done_testing();
}
