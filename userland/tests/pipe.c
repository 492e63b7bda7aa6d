/* Pipes, select and poll as a program sees them: the two descriptors, data in order, FIONREAD,
   ESPIPE, non-blocking EAGAIN, end of file, EPIPE with SIGPIPE ignored and death by SIGPIPE
   otherwise, a reader woken by another process, page-sized writes from two processes that are
   never interleaved, a 10000-byte write taken in 100-byte reads, and the readiness select and
   poll report, with their time-outs. Under qemu-mipsel the host kernel answers.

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
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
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

int main(void)
{
    plan(24);
    basics();
    no_reader();
    wake_up();
    atomic_pages();
    readiness();
    return done_testing();
}
