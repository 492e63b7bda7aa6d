/* File locks between processes: POSIX record locks split and merged (each case's resulting
   locks read back by a child with F_GETLK, which answers with the whole conflicting lock),
   F_GETLK's answers, EAGAIN, EDEADLK between two processes, the access-mode checks, flock
   with its conversions, and blocking waits cut short by a signal or restarted. Under
   qemu-mipsel the host's kernel answers the same; the access mode 3 (the host's emulator
   opens it read-only) and /proc/locks are checked only on this system. */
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
    long interval[2], value[2];
};

static int here;
static char path[64];

static int lock(int fd, int cmd, int type, long start, long len)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = (short)type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, cmd, (long)&fl);
}

/* One lock as F_GETLK reports it: type letter, start and length (0: to the end). */
struct seg {
    char type;
    long start, len;
};

/* What another process finds: walking from byte 0, each conflicting lock in turn. */
static int probe(struct seg *out, int max)
{
    int fd = open(path, O_RDWR, 0), n = 0;
    for (long pos = 0; fd >= 0 && pos < 200 && n < max;) {
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = pos;
        fl.l_len = 1;
        if (fcntl(fd, F_GETLK, (long)&fl) < 0)
            return -1;
        if (fl.l_type == F_UNLCK) {
            pos++;
            continue;
        }
        out[n].type = fl.l_type == F_RDLCK ? 'R' : 'W';
        out[n].start = fl.l_start;
        out[n].len = fl.l_len;
        n++;
        if (fl.l_len == 0)
            break;
        pos = fl.l_start + fl.l_len;
    }
    close(fd);
    return n;
}

/* Runs fn in a child and returns its exit status (100 + signal when killed). */
static int in_child(int (*fn)(void *), void *arg)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

struct probe_result {
    struct seg segs[8];
    int n;
};

/* The child writes what it found into a pipe for the parent. */
static int pipe_fd[2];
static int probe_child(void *arg)
{
    (void)arg;
    struct probe_result r;
    r.n = probe(r.segs, 8);
    return write(pipe_fd[1], &r, sizeof r) == sizeof r ? 0 : 1;
}

static void split_and_merge(void)
{
    struct req {
        char type; /* R, W or U */
        long start, len;
    };
    static const struct {
        const char *what;
        struct req reqs[3];
        struct seg want[4];
        int nwant;
    } cases[] = {
        { "an unlock in the middle splits a lock", { { 'W', 0, 10 }, { 'U', 3, 3 } },
          { { 'W', 0, 3 }, { 'W', 6, 4 } }, 2 },
        { "a write lock inside a read lock makes three", { { 'R', 0, 10 }, { 'W', 4, 2 } },
          { { 'R', 0, 4 }, { 'W', 4, 2 }, { 'R', 6, 4 } }, 3 },
        { "adjacent locks of one type merge", { { 'W', 0, 5 }, { 'W', 5, 5 } },
          { { 'W', 0, 10 } }, 1 },
        { "overlapping read locks merge", { { 'R', 0, 5 }, { 'R', 3, 7 } }, { { 'R', 0, 10 } }, 1 },
        { "a read lock over a write lock converts it", { { 'W', 0, 10 }, { 'R', 0, 10 } },
          { { 'R', 0, 10 } }, 1 },
        { "a lock to the end split by an unlock", { { 'W', 10, 0 }, { 'U', 20, 10 } },
          { { 'W', 10, 10 }, { 'W', 30, 0 } }, 2 },
        { "a larger lock swallows a smaller one", { { 'R', 5, 5 }, { 'W', 0, 20 } },
          { { 'W', 0, 20 } }, 1 },
        { "a different type next to a lock stays apart", { { 'R', 0, 5 }, { 'W', 5, 5 } },
          { { 'R', 0, 5 }, { 'W', 5, 5 } }, 2 },
        { "unlocking what is not locked changes nothing", { { 'R', 0, 5 }, { 'U', 8, 4 } },
          { { 'R', 0, 5 } }, 1 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int fd = open(path, O_RDWR, 0), good = fd >= 0;
        for (int k = 0; k < 3 && cases[i].reqs[k].type; k++) {
            const struct req *r = &cases[i].reqs[k];
            int type = r->type == 'R' ? F_RDLCK : r->type == 'W' ? F_WRLCK : F_UNLCK;
            good &= lock(fd, F_SETLK, type, r->start, r->len) == 0;
        }
        struct probe_result got;
        memset(&got, 0, sizeof got);
        pipe(pipe_fd);
        good &= in_child(probe_child, NULL) == 0 && read(pipe_fd[0], &got, sizeof got) == sizeof got;
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        good &= got.n == cases[i].nwant;
        for (int k = 0; good && k < got.n; k++)
            good = got.segs[k].type == cases[i].want[k].type &&
                   got.segs[k].start == cases[i].want[k].start && got.segs[k].len == cases[i].want[k].len;
        if (!ok(good, "%s", cases[i].what))
            for (int k = 0; k < got.n; k++)
                diag("found %c %ld+%ld", got.segs[k].type, got.segs[k].start, got.segs[k].len);
        close(fd); /* drops every lock of this process on the file */
    }
}

static int holder_pid;
static int getlk_child(void *arg)
{
    (void)arg;
    int fd = open(path, O_RDWR, 0);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_CUR;
    fl.l_start = 3;
    fl.l_len = 1;
    lseek(fd, 100, SEEK_SET);
    /* Byte 103 lies in the holder's write lock 100-109: its record comes back, from the start. */
    if (fcntl(fd, F_GETLK, (long)&fl) < 0)
        return 1;
    if (fl.l_type != F_WRLCK || fl.l_whence != SEEK_SET || fl.l_start != 100 || fl.l_len != 10 ||
        fl.l_pid != holder_pid)
        return 2;
    /* A read lock on the read lock at 200 does not conflict: F_UNLCK, the rest unchanged. */
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 200;
    fl.l_len = 5;
    if (fcntl(fd, F_GETLK, (long)&fl) < 0 || fl.l_type != F_UNLCK || fl.l_start != 200)
        return 3;
    /* A conflicting F_SETLK: EAGAIN. */
    errno = 0;
    if (lock(fd, F_SETLK, F_WRLCK, 200, 1) != -1 || errno != EAGAIN)
        return 4;
    errno = 0;
    if (lock(fd, F_SETLK, F_RDLCK, 105, 1) != -1 || errno != EAGAIN)
        return 5;
    return lock(fd, F_SETLK, F_RDLCK, 200, 1) == 0 ? 0 : 6;
}

static void getlk_answers(void)
{
    int fd = open(path, O_RDWR, 0);
    holder_pid = getpid();
    lock(fd, F_SETLK, F_WRLCK, 100, 10);
    lock(fd, F_SETLK, F_RDLCK, 200, 10);
    is_int(in_child(getlk_child, NULL), 0,
           "F_GETLK gives the holder's whole lock and pid, F_UNLCK when nothing conflicts; F_SETLK EAGAIN");
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_start = 100;
    fl.l_len = 1;
    ok(fcntl(fd, F_GETLK, (long)&fl) == 0 && fl.l_type == F_UNLCK, "a process's own lock never conflicts");
    static const struct {
        long start, len;
        int whence, err;
        const char *what;
    } bad[] = {
        { -1, 1, SEEK_SET, EINVAL, "a start before the file" },
        { 0, 1, 7, EINVAL, "an unknown whence" },
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_RDLCK;
        fl.l_whence = (short)bad[i].whence;
        fl.l_start = bad[i].start;
        fl.l_len = bad[i].len;
        errno = 0;
        ok(fcntl(fd, F_SETLK, (long)&fl) == -1 && errno == bad[i].err, "%s: EINVAL (%d)", bad[i].what, errno);
    }
    close(fd);
}

/* The child holds byte 1 and then waits for byte 0, which the parent holds; the parent's wait
   for byte 1 would close the cycle. */
static void deadlock(void)
{
    int fd = open(path, O_RDWR, 0), go[2], ready[2];
    pipe(go);
    pipe(ready);
    lock(fd, F_SETLK, F_WRLCK, 0, 1);
    pid_t pid = fork();
    if (pid == 0) {
        int cfd = open(path, O_RDWR, 0);
        char c = 'r';
        lock(cfd, F_SETLK, F_WRLCK, 1, 1);
        write(ready[1], &c, 1);
        _exit(lock(cfd, F_SETLKW, F_WRLCK, 0, 1) == 0 ? 0 : 1);
    }
    char c;
    read(ready[0], &c, 1);
    /* Give the child time to go to sleep on byte 0. */
    struct timespec t = { 0, 200000000 };
    nanosleep(&t, NULL);
    errno = 0;
    ok(lock(fd, F_SETLKW, F_WRLCK, 1, 1) == -1 && errno == EDEADLK, "the wait that closes a cycle: EDEADLK (%d)", errno);
    lock(fd, F_SETLK, F_UNLCK, 0, 1);
    int status = -1;
    waitpid(pid, &status, 0);
    is_int(status, 0, "the other waiter gets its lock once the byte is free");
    close(fd);
    close(go[0]);
    close(go[1]);
    close(ready[0]);
    close(ready[1]);
}

static void access_modes(void)
{
    static const struct {
        int mode, type;
        const char *what;
    } cases[] = {
        { O_RDONLY, F_WRLCK, "a write lock on a descriptor open for reading" },
        { O_WRONLY, F_RDLCK, "a read lock on a descriptor open for writing" },
        { 3, F_RDLCK, "a read lock on a descriptor of access mode 3" },
        { 3, F_WRLCK, "a write lock on a descriptor of access mode 3" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (cases[i].mode == 3 && !here) {
            skip(1, "qemu-mipsel opens access mode 3 for reading");
            continue;
        }
        int fd = open(path, cases[i].mode, 0);
        errno = 0;
        ok(fd >= 0 && lock(fd, F_SETLK, cases[i].type, 0, 1) == -1 && errno == EBADF, "%s: EBADF (%d)",
           cases[i].what, errno);
        close(fd);
    }
    errno = 0;
    ok(lock(99, F_SETLK, F_RDLCK, 0, 1) == -1 && errno == EBADF, "a closed descriptor: EBADF");
}

/* flock: another open file's try, after each of the holder's steps. */
static int flock_try(void *arg)
{
    int op = *(int *)arg;
    int fd = open(path, O_RDONLY, 0);
    errno = 0;
    int r = flock(fd, op | LOCK_NB);
    return r == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2;
}

static void flock_table(void)
{
    int fd = open(path, O_RDONLY, 0);
    static const struct {
        int holder; /* the holder's operation first (0: none) */
        int other, want;
        const char *what;
    } steps[] = {
        { LOCK_SH, LOCK_SH, 0, "shared: another shared lock is granted" },
        { 0, LOCK_EX, 1, "shared: an exclusive one would block" },
        { LOCK_EX, LOCK_SH, 1, "converted to exclusive: a shared one would block" },
        { LOCK_SH, LOCK_SH, 0, "converted back to shared: shared granted again" },
        { LOCK_UN, LOCK_EX, 0, "unlocked: exclusive granted" },
    };
    for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        int good = !steps[i].holder || flock(fd, steps[i].holder | LOCK_NB) == 0;
        int other = steps[i].other;
        ok(good && in_child(flock_try, &other) == steps[i].want, "flock %s", steps[i].what);
    }
    errno = 0;
    ok(flock(fd, 0) == -1 && errno == EINVAL, "flock with no operation: EINVAL");
    errno = 0;
    ok(flock(99, LOCK_SH) == -1 && errno == EBADF, "flock on a closed descriptor: EBADF");
    if (here) {
        /* The lock table's text: one FLOCK line for this holder. */
        flock(fd, LOCK_EX);
        char buf[1024], want[48];
        int pfd = open("/proc/locks", O_RDONLY, 0), n = pfd < 0 ? -1 : read(pfd, buf, sizeof buf - 1);
        close(pfd);
        buf[n > 0 ? n : 0] = 0;
        snprintf(want, sizeof want, "FLOCK  ADVISORY  WRITE %d ", getpid());
        ok(strstr(buf, want) != NULL, "/proc/locks lists the flock: \"%s\"", want);
    } else {
        skip(1, "/proc/locks is this system's text");
    }
    close(fd);
}

/* --- waits cut short by a signal -------------------------------------------------------------- */

static void on_alarm(int sig)
{
    (void)sig;
}

/* In a child with SIGALRM caught (SA_RESTART or not): alarms while it waits for the byte or
   the file the parent holds. Without SA_RESTART the wait ends with EINTR and
   leaves no request queued; with it the wait goes on and ends when the parent lets go. The
   exit status: 0 as expected, else 1 + what went wrong. */
static int held_fd;
static int interrupted_wait(void *arg)
{
    int kind = *(int *)arg; /* 0 F_SETLKW, 1 flock; +2 with SA_RESTART */
    close(held_fd); /* the parent's open file, whose BSD lock would outlive the parent's close */
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = (unsigned long)on_alarm;
    act.sa_flags = kind >= 2 ? SA_RESTART : 0;
    rt_sigaction(SIGALRM, &act, NULL, sizeof act.sa_mask);
    int fd = open(path, O_RDWR, 0);
    /* Every 100 ms: should the first alarm come before the wait starts, the next one comes
       during it. */
    struct itimerval t = { { 0, 100000 }, { 0, 100000 } };
    setitimer(0, &t, NULL);
    errno = 0;
    int r = kind % 2 ? flock(fd, LOCK_EX) : lock(fd, F_SETLKW, F_WRLCK, 0, 1);
    int e = errno;
    memset(&t, 0, sizeof t);
    setitimer(0, &t, NULL);
    errno = e;
    if (kind < 2)
        return r == -1 && errno == EINTR ? 0 : 1;
    return r == 0 ? 0 : 2;
}

static void interrupted_waits(void)
{
    static const char *const what[] = {
        "F_SETLKW cut short by a caught signal: EINTR",
        "flock cut short by a caught signal: EINTR",
        "F_SETLKW with SA_RESTART waits on and gets the lock",
        "flock with SA_RESTART waits on and gets the lock",
    };
    for (int kind = 0; kind < 4; kind++) {
        int fd = held_fd = open(path, O_RDWR, 0);
        if (kind % 2)
            flock(fd, LOCK_EX);
        else
            lock(fd, F_SETLK, F_WRLCK, 0, 1);
        pid_t pid = fork();
        if (pid == 0)
            _exit(interrupted_wait(&kind));
        if (kind >= 2) {
            /* Past the alarm: the waiter is back asleep; then the lock goes. */
            struct timespec t = { 0, 300000000 };
            nanosleep(&t, NULL);
            close(fd);
            fd = -1;
        }
        int status = -1;
        waitpid(pid, &status, 0);
        is_int(status, 0, "%s", what[kind]);
        if (fd >= 0) {
            /* The refused waiter left nothing queued: the lock is the only line. */
            if (here) {
                char buf[1024];
                int pfd = open("/proc/locks", O_RDONLY, 0);
                int n = pfd < 0 ? -1 : read(pfd, buf, sizeof buf - 1);
                close(pfd);
                buf[n > 0 ? n : 0] = 0;
                ok(!strstr(buf, " ->"), "and no request of it is left waiting in /proc/locks");
            } else {
                skip(1, "/proc/locks is this system's text");
            }
            close(fd);
        }
    }
}

int main(void)
{
    here = on_this_system();
    snprintf(path, sizeof path, "/tmp/locks-%d", getpid());
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        bail_out("cannot create %s: errno %d", path, errno);
    write(fd, "0123456789", 10);
    close(fd);
    split_and_merge();
    getlk_answers();
    deadlock();
    access_modes();
    flock_table();
    interrupted_waits();
    unlink(path);
    return done_testing();
}
