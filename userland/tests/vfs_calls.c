/* The file-system calls around the caches and the mount tree as a program sees them: fsync and
   fdatasync on each kind of descriptor, sync, the syslog commands and their errors, bdflush's
   parameters, mount and umount with their flags, errors and the /proc/mounts lines they
   leave, which calls raise which directory-notification event, whom an owner's SIGIO
   reaches, and select's exceptional set.

   Under qemu-mipsel the host kernel answers the descriptor calls and the syslog errors it shares.
   Checked only here: bdflush (gone from modern kernels), syslog as an ordinary user, its
   command 10 (a modern kernel answers it with the ring's size) and its buffer checks (qemu makes
   its own before the host kernel's), and every mount call (the host's
   mount table is not the program's to change). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_REMOUNT 0x20
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_MGC_VAL 0xC0ED0000
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2

static int here;

/* The call's result, and errno when it failed: ok when both are as expected. */
static void is_err(long got, int expected_errno, const char *what)
{
    if (expected_errno == 0) {
        if (!ok(got == 0, "%s: 0", what))
            diag("got %ld, errno %d", got, errno);
        return;
    }
    if (!ok(got == -1 && errno == expected_errno, "%s: errno %d", what, expected_errno))
        diag("got %ld, errno %d", got, errno);
}

/* --- fsync and fdatasync --------------------------------------------------------------------- */

static void syncs(void)
{
    int p[2], s[2];
    pipe(p);
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    int file = open("/tmp/vfs_calls.file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(file, "data\n", 5);
    int dir = open("/tmp", O_RDONLY, 0);
    int null = open("/dev/null", O_RDWR, 0);
    int proc = open("/proc/version", O_RDONLY, 0);

    static const struct {
        const char *what;
        int which, errno_wanted;
    } cases[] = {
        { "a closed descriptor", 0, EBADF },
        { "a regular file", 1, 0 },
        { "a directory", 2, 0 },
        { "a pipe", 3, EINVAL },
        { "a socket", 4, EINVAL },
        { "/dev/null", 5, EINVAL },
        { "a /proc file", 6, EINVAL },
    };
    int fds[] = { 99, file, dir, p[0], s[0], null, proc };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        char what[80];
        snprintf(what, sizeof what, "fsync on %s", cases[i].what);
        is_err(fsync(fds[cases[i].which]), cases[i].errno_wanted, what);
        snprintf(what, sizeof what, "fdatasync on %s", cases[i].what);
        is_err(fdatasync(fds[cases[i].which]), cases[i].errno_wanted, what);
    }
    errno = 0;
    sync();
    is_int(errno, 0, "sync does not fail");
    close(p[0]), close(p[1]), close(s[0]), close(s[1]);
    close(file), close(dir), close(null), close(proc);
    unlink("/tmp/vfs_calls.file");
}

/* --- syslog ---------------------------------------------------------------------------------- */

static int user_syslog(void)
{
    char buf[16];
    if (syslog_ctl(3, buf, sizeof buf) < 0)
        return 1;
    if (syslog_ctl(2, buf, sizeof buf) != -1 || errno != EPERM)
        return 2;
    if (syslog_ctl(9, NULL, 0) != -1 || errno != EPERM)
        return 3;
    if (bdflush(2, (long)buf) != -1 || errno != EPERM)
        return 4;
    if (umount("/tmp") != -1 || errno != EINVAL)
        return 5; /* not a mount's root: refused before the privilege is asked for */
    if (umount("/proc") != -1 || errno != EPERM)
        return 6;
    /* The mount point is looked up first, then the privilege asked for, then the type. */
    if (mount("none", "/tmp/nonexistent", "proc", 0, NULL) != -1 || errno != ENOENT)
        return 7;
    if (mount("none", "/tmp", "nosuchfs", 0, NULL) != -1 || errno != EPERM)
        return 8;
    if (mount("/bin", "/tmp", NULL, MS_BIND, NULL) != -1 || errno != EPERM)
        return 9;
    if (mount("/bin", "/tmp", NULL, MS_MOVE, NULL) != -1 || errno != EPERM)
        return 10;
    if (mount("none", "/", NULL, MS_REMOUNT, NULL) != -1 || errno != EPERM)
        return 11;
    if (pivot_root("/tmp", "/tmp") != -1 || errno != EPERM)
        return 12;
    return 0;
}

static void syslog_commands(void)
{
    char buf[64];
    is_err(syslog_ctl(8, NULL, 0), EINVAL, "syslog 8 with level 0");
    is_err(syslog_ctl(8, NULL, 9), EINVAL, "syslog 8 with level 9");
    is_err(syslog_ctl(3, buf, 0), 0, "syslog 3 with length 0");
    is_err(syslog_ctl(3, (char *)0x7ffff000, 16), EFAULT, "syslog 3 into an unmapped buffer");
    /* Room for a whole message: a modern host copies only whole records, and its newest one
       may be longer than a line. */
    static char last[4096];
    int got = syslog_ctl(3, last, sizeof last);
    /* The host's log may be empty or closed to its users (a machine's policy, not the call's). */
    ok(here ? got > 0 : got >= 0 || errno == EPERM, "syslog 3 reads the last messages");
    if (!here) {
        skip(6, "checked on this system only");
        return;
    }
    /* qemu checks the buffer itself, before the kernel. */
    is_err(syslog_ctl(2, NULL, 10), EINVAL, "syslog 2 without a buffer");
    is_err(syslog_ctl(3, NULL, 10), EINVAL, "syslog 3 without a buffer");
    is_err(syslog_ctl(3, buf, -1), EINVAL, "syslog 3 with a negative length");
    is_err(syslog_ctl(10, NULL, 0), EINVAL, "syslog 10");
    /* A consuming read into a buffer that runs into an unmapped page gives what reached the
       buffer and leaves the rest unread; into no mapped byte at all it is EFAULT and takes
       nothing. Known text: devpts prints that it refuses an option. */
    static char drain[4096];
    while (syslog_ctl(9, NULL, 0) > 0)
        syslog_ctl(2, drain, sizeof drain);
    if (mount("devpts", "/dev/pts", "devpts", 0, "mode=9") == 0)
        umount("/dev/pts");
    const char *text = "<4>devpts: called with bogus options\n";
    int len = (int)strlen(text);
    char *two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int cut = two == MAP_FAILED ? -2 : munmap(two + 4096, 4096);
    /* (Each read waits for text: read only what is known to be there.) */
    int unread = syslog_ctl(9, NULL, 0), none = -2, e = 0, some = -2, rest = -2;
    if (!cut && unread == len) {
        errno = 0;
        none = syslog_ctl(2, two + 4096, 16);
        e = errno;
        some = syslog_ctl(2, two + 4096 - 3, 16);
        rest = syslog_ctl(2, drain, sizeof drain);
    }
    ok(unread == len && none == -1 && e == EFAULT && some == 3 && !memcmp(two + 4093, text, 3) &&
           rest == len - 3 && !memcmp(drain, text + 3, (size_t)(len - 3)),
       "syslog 2 into a buffer cut short: EFAULT with nothing taken, then 3 bytes and the rest "
       "unread");
    if (two != MAP_FAILED)
        munmap(two, 4096);
    is_int(in_child_as_user(user_syslog), 0,
           "as a user: syslog 3 works, 2 and 9, bdflush, mount, umount and pivot_root are EPERM "
           "after the path checks");
}

/* --- bdflush --------------------------------------------------------------------------------- */

static void bdflush_parameters(void)
{
    if (!here) {
        skip(9, "bdflush is checked on this system only");
        return;
    }
    int v = -1;
    is_err(bdflush(2, (long)&v), 0, "bdflush 2 reads the soft dirty limit");
    is_int(v, 40, "the soft dirty limit is 40");
    is_err(bdflush(3, 101), EINVAL, "bdflush 3 with 101");
    bdflush(2, (long)&v);
    is_int(v, 40, "and the limit stays 40");
    is_err(bdflush(20, 0), EINVAL, "bdflush 20 (index 9)");
    is_err(bdflush(0, 0), 0, "bdflush 0");
    is_err(bdflush(12, 0x7ffff000), EFAULT, "bdflush 12 into an unmapped word");
    is_err(bdflush(13, 99), EINVAL, "the buffer age below 100");
    v = 0;
    bdflush(12, (long)&v);
    is_int(v, 3000, "the buffer age is 3000");
}

/* --- filesystem types ------------------------------------------------------------------- */

/* sysfs against /proc/filesystems: the same types in the same order, the device-less ones
   marked "nodev". */
static void filesystem_types(void)
{
    static char text[1024];
    int fd = open("/proc/filesystems", O_RDONLY, 0);
    int n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    errno = 0;
    int count = sysfs(3, 0, 0);
    if (count < 0 && errno == ENOSYS) {
        skip(11, "the host has no sysfs call");
        return;
    }
    int lines = 0, agree = 1, ext2_at = -1, proc_at = -1;
    for (char *p = text; *p; lines++) {
        char *tab = strchr(p, '\t'), *end = strchr(p, '\n');
        if (!tab || !end || tab > end)
            break;
        *end = '\0';
        char name[32] = "";
        if (sysfs(2, lines, (unsigned long)name) != 0 || strcmp(name, tab + 1))
            agree = 0;
        if (sysfs(1, (unsigned long)(tab + 1), 0) != lines)
            agree = 0;
        if (!strcmp(tab + 1, "ext2"))
            ext2_at = tab == p ? lines : -2;
        if (!strcmp(tab + 1, "proc"))
            proc_at = tab - p == 5 && !strncmp(p, "nodev", 5) ? lines : -2;
        p = end + 1;
    }
    is_int(count, lines, "sysfs 3: as many types as /proc/filesystems has lines");
    ok(agree, "sysfs 1 and 2 name each line's type at its index");
    ok(ext2_at >= 0, "ext2 needs a device: an empty first column");
    ok(proc_at >= 0, "proc is \"nodev\"");
    char name[32];
    is_err(sysfs(2, count, (unsigned long)name), EINVAL, "sysfs 2 at the number of types");
    is_err(sysfs(1, (unsigned long)"nosuchfs", 0), EINVAL, "sysfs 1 of an unknown name");
    is_err(sysfs(2, 0, 0x7ffff000), EFAULT, "sysfs 2 into an unmapped buffer");
    is_err(sysfs(4, 0, 0), EINVAL, "sysfs 4");
    /* Option 1 takes its name as any path name is taken: empty is ENOENT, unreadable EFAULT. */
    is_err(sysfs(1, (unsigned long)"", 0), ENOENT, "sysfs 1 of an empty name");
    is_err(sysfs(1, 0x10, 0), EFAULT, "sysfs 1 of an unreadable name");
    is_err(sysfs(2, 0xffffffff, (unsigned long)name), EINVAL, "sysfs 2 at index 0xffffffff");
}

/* ustat of the root's device against statfs: its free blocks and inodes, then 12 zero bytes;
   a device with nothing mounted is EINVAL, an unwritable record EFAULT. */
static void device_usage(void)
{
    if (!here) {
        skip(4, "ustat is checked on this system only");
        return;
    }
    struct stat st;
    struct statfs sf;
    unsigned char rec[20];
    memset(rec, 0xff, sizeof rec);
    sync();
    long r = stat("/", &st) == 0 && statfs("/", &sf) == 0 ? syscall(4062, (long)st.st_dev, (long)rec) : -2;
    unsigned long words[2];
    memcpy(words, rec, sizeof words);
    int zeros = 1;
    for (int i = 8; i < 20; i++)
        zeros = zeros && rec[i] == 0;
    ok(r == 0 && words[0] == (unsigned long)sf.f_bfree && words[1] == (unsigned long)sf.f_ffree,
       "ustat of the root's device: statfs's free blocks and inodes (%lu %lu, %lu %lu)",
       words[0], words[1], (unsigned long)sf.f_bfree, (unsigned long)sf.f_ffree);
    ok(zeros, "and 12 zero bytes after them");
    is_err(syscall(4062, 0x0909L, (long)rec), EINVAL, "ustat of a device with nothing mounted");
    is_err(syscall(4062, (long)st.st_dev, 0x10L), EFAULT, "ustat into an unmapped record");
}

/* --- directory notification's sources ---------------------------------------------------- */

#define F_SETSIG 10
#define F_NOTIFY 1026
#define DN_MULTISHOT 0x80000000u
#define DN_SIGNAL 40 /* signal 40 + 6 * slot + event bit: the event bits one watch saw */
enum { DN_ACCESS = 1, DN_MODIFY = 2, DN_CREATE = 4, DN_DELETE = 8, DN_RENAME = 16, DN_ATTRIB = 32 };

static void dn_signals(int how)
{
    sigset_t set;
    memset(&set, 0, sizeof set);
    for (int sig = DN_SIGNAL; sig <= DN_SIGNAL + 12; sig++)
        set.sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
    rt_sigprocmask(how, &set, NULL, sizeof set);
}

/* The events the watch of slot 0 (directory A) or 1 (B) saw since the last look: each
   event bit is watched through a descriptor of its own with a signal of its own; the pending
   ones are discarded. */
static unsigned dn_seen(int slot)
{
    sigset_t pending;
    memset(&pending, 0, sizeof pending);
    rt_sigpending(&pending, sizeof pending);
    unsigned seen = 0;
    for (int k = 0; k < 6; k++) {
        int sig = DN_SIGNAL + 6 * slot + k;
        if (pending.sig[(sig - 1) / 32] & 1u << ((sig - 1) % 32)) {
            seen |= 1u << k;
            struct sigaction act;
            memset(&act, 0, sizeof act);
            act.sa_handler = (unsigned long)SIG_IGN;
            rt_sigaction(sig, &act, NULL, sizeof act.sa_mask);
            act.sa_handler = (unsigned long)SIG_DFL;
            rt_sigaction(sig, &act, NULL, sizeof act.sa_mask);
        }
    }
    return seen;
}

/* One operation of the table on the files of A and B. */
static void dn_operation(int op)
{
    static char buf[16];
    struct iovec v = { buf, 2 };
    long times[2] = { 1000, 2000 };
    int fd = open("A/f", O_RDWR, 0);
    switch (op) {
    case 0: read(fd, buf, 2); break;
    case 1: pread(fd, buf, 2, 0); break;
    case 2: readv(fd, &v, 1); break;
    case 3: read(fd, buf, 0); break;
    case 4: write(fd, "ab", 2); break;
    case 5: pwrite(fd, "ab", 2, 0); break;
    case 6: writev(fd, &v, 1); break;
    case 7: ftruncate(fd, 3); break;
    case 8: fchmod(fd, 0600); break;
    case 9: fchown(fd, 0, 0); break;
    case 10: truncate("A/f", 1); break;
    case 11: utime("A/f", NULL); break;
    case 12: utime("A/f", (void *)times); break;
    case 13: close(open("A/f", O_WRONLY | O_TRUNC, 0)); break;
    case 14: {
        struct stat st;
        lseek(fd, 1, SEEK_SET);
        fsync(fd);
        stat("A/f", &st);
        access("A/f", R_OK);
        break;
    }
    case 15: close(open("A/g", O_WRONLY | O_CREAT, 0644)); break;
    case 16: mkdir("A/sub", 0755); break;
    case 17: mknod("A/p", S_IFIFO | 0644, 0); break;
    case 18: symlink("f", "A/l"); break;
    case 19: link("A/f", "A/h"); break;
    case 20: unlink("A/h"); break;
    case 21: rmdir("A/sub"); break;
    case 22: rename("A/g", "A/g2"); break;
    case 23: rename("A/g2", "B/g3"); break;
    case 24: {
        static char records[512];
        int dir = open("A", O_RDONLY, 0);
        getdents64(dir, (void *)records, sizeof records);
        close(dir);
        break;
    }
    case 25: chmod("A", 0755); break;
    }
    close(fd);
}

/* Which event each operation raises on the directory that holds the name, as fcntl's
   notification command reports it: reads access, writes and truncations modify, attribute changes
   attribute (both times at once too), names made and removed create and delete, a rename in
   one directory rename, across two delete and create. The last rows differ from a modern
   host by design and are checked here only: a rename in one directory raises rename alone
   (there, delete and create as well), reading the directory itself raises nothing (there,
   access), and a change of the watched directory's own mode is raised on its parent. */
static void notification_sources(void)
{
    static const struct {
        const char *what;
        unsigned in_a, in_b;
    } cases[] = {
        { "read", DN_ACCESS, 0 },
        { "pread", DN_ACCESS, 0 },
        { "readv", DN_ACCESS, 0 },
        { "read of 0 bytes", 0, 0 },
        { "write", DN_MODIFY, 0 },
        { "pwrite", DN_MODIFY, 0 },
        { "writev", DN_MODIFY, 0 },
        { "ftruncate", DN_MODIFY, 0 },
        { "fchmod", DN_ATTRIB, 0 },
        { "fchown", DN_ATTRIB, 0 },
        { "truncate", DN_MODIFY, 0 },
        { "utime of now", DN_ATTRIB, 0 },
        { "utime of given times", DN_ATTRIB, 0 },
        { "open with O_TRUNC", DN_MODIFY, 0 },
        { "lseek, fsync, stat and access", 0, 0 },
        { "create", DN_CREATE, 0 },
        { "mkdir", DN_CREATE, 0 },
        { "mknod", DN_CREATE, 0 },
        { "symlink", DN_CREATE, 0 },
        { "link", DN_CREATE, 0 },
        { "unlink", DN_DELETE, 0 },
        { "rmdir", DN_DELETE, 0 },
        { "rename in one directory", DN_RENAME, 0 },
        { "rename to another directory", DN_DELETE, DN_CREATE },
        { "getdents of the directory", 0, 0 },
        { "chmod of the directory itself", 0, 0 },
    };
    enum { HERE_ONLY = 22, HERE_ONLY_TOO = 24 };
    /* In a directory of this process's own, A and B: another run of the program at the same
       time has other names. */
    char own[32];
    snprintf(own, sizeof own, "/tmp/vfs_calls-%d", getpid());
    mkdir(own, 0755);
    chdir(own);
    mkdir("A", 0755);
    mkdir("B", 0755);
    int fd = open("A/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(fd, "hello", 5);
    close(fd);
    dn_signals(SIG_BLOCK);
    int watch[12];
    for (int slot = 0; slot < 2; slot++)
        for (int k = 0; k < 6; k++) {
            int w = watch[6 * slot + k] = open(slot ? "B" : "A", O_RDONLY, 0);
            fcntl(w, F_SETSIG, DN_SIGNAL + 6 * slot + k);
            if (fcntl(w, F_NOTIFY, (1u << k) | DN_MULTISHOT) != 0)
                diag("F_NOTIFY of event %#x: errno %d", 1u << k, errno);
        }
    dn_seen(0);
    dn_seen(1);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        dn_operation((int)i);
        unsigned a = dn_seen(0), b = dn_seen(1);
        if ((i == HERE_ONLY || i >= HERE_ONLY_TOO) && !here) {
            skip(1, "%s: a modern host raises more", cases[i].what);
            continue;
        }
        if (!ok(a == cases[i].in_a && b == cases[i].in_b, "%s raises %#x in its directory, %#x in "
                "the other", cases[i].what, cases[i].in_a, cases[i].in_b))
            diag("raised %#x and %#x", a, b);
    }
    for (int k = 0; k < 12; k++)
        close(watch[k]);
    /* A second request through the same file adds its events to the first's. */
    int u = open("B", O_RDONLY, 0);
    fcntl(u, F_SETSIG, DN_SIGNAL + 6);
    is_err(fcntl(u, F_NOTIFY, DN_CREATE), 0, "F_NOTIFY create");
    is_err(fcntl(u, F_NOTIFY, DN_DELETE), 0, "F_NOTIFY delete through the same file");
    close(open("B/x", O_WRONLY | O_CREAT, 0644));
    is_int(dn_seen(1), 1, "a create is still signalled");
    close(u);
    dn_signals(SIG_UNBLOCK);
    unlink("A/f"), unlink("A/p"), unlink("A/l");
    unlink("B/g3"), unlink("B/x");
    rmdir("A"), rmdir("B");
    chdir("/");
    rmdir(own);
}

/* --- the owner's asynchronous-I/O signal ------------------------------------------------------ */

static int ready[2], go[2], sv[2];

static void sigio_blocked(void)
{
    sigset_t set;
    memset(&set, 0, sizeof set);
    set.sig[(SIGIO - 1) / 32] = 1u << ((SIGIO - 1) % 32);
    rt_sigprocmask(SIG_BLOCK, &set, NULL, sizeof set);
}

/* Whether SIGIO is pending (it is blocked); a pending one is discarded. */
static int sigio_was_sent(void)
{
    sigset_t pending;
    memset(&pending, 0, sizeof pending);
    rt_sigpending(&pending, sizeof pending);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = (unsigned long)SIG_IGN;
    rt_sigaction(SIGIO, &act, NULL, sizeof act.sa_mask);
    act.sa_handler = (unsigned long)SIG_DFL;
    rt_sigaction(SIGIO, &act, NULL, sizeof act.sa_mask);
    return (pending.sig[(SIGIO - 1) / 32] >> ((SIGIO - 1) % 32)) & 1;
}

/* A member of the caller's group running as uid (0: root), SIGIO blocked; with `own` it makes
   the group (negated) the owner of the socket's signal before it says it is ready. Told to go,
   it exits with 1 when SIGIO reached it, else 0. */
static pid_t member(int uid, int own)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (uid)
            setresuid(uid, uid, uid);
        if (own)
            fcntl(sv[1], F_SETOWN, -getpgrp());
        char c;
        write(ready[1], "r", 1);
        read(go[0], &c, 1);
        _exit(sigio_was_sent());
    }
    return pid;
}

/* Waits until both members are ready: a read may return one member's byte alone. */
static void both_ready(void)
{
    char c[2];
    for (int got = 0; got < 2;) {
        int n = read(ready[0], c, (unsigned)(2 - got));
        if (n <= 0)
            break;
        got += n;
    }
}

static int reached(pid_t pid)
{
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* One case in a process group of its own (the caller's child): two members, the socket's owner
   set by the caller (`owner`, unless 0: the first member sets the group itself), a byte that
   makes the socket signal, then who got SIGIO: bit 0 the caller, bits 1 and 2 the members. */
static int owner_case(int first_uid, int first_owns, int second_uid, int owner)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigio_blocked();
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) || pipe(ready) || pipe(go) ||
            fcntl(sv[1], F_SETFL, O_RDWR | FASYNC))
            _exit(100);
        pid_t first = member(first_uid, first_owns), second = member(second_uid, 0);
        both_ready();
        if (owner == 1)
            owner = -getpgrp();
        else if (owner == 2)
            owner = first;
        if (owner && fcntl(sv[1], F_SETOWN, owner))
            _exit(101);
        write(sv[0], "x", 1);
        int got = sigio_was_sent();
        write(go[1], "gg", 2);
        got |= reached(first) << 1;
        got |= reached(second) << 2;
        _exit(got);
    }
    return reached(pid);
}

/* The signal of an owner goes to one process or to each member of a process group, unless
   the owner's ids (those of the process that set it) are not root's and match neither the
   real nor the saved uid of the process. */
static void owner_signals(void)
{
    is_int(owner_case(0, 0, 1000, 1), 7,
           "a group set by root as the owner: each member is signalled, a user's process too");
    is_int(owner_case(1000, 1, 0, 0), 2,
           "a group set by user 1000 as the owner: only that user's process is signalled");
    is_int(owner_case(0, 0, 0, 2), 2, "one process as the owner: it alone is signalled");
}

/* --- select's exceptional set -------------------------------------------------------------- */

/* A descriptor is exceptional when its file polls POLLPRI: a pseudo-terminal master in packet
   mode with a status byte waiting (here the slave's input flushed). A pipe never is. */
#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431
#define TIOCPKT_FLUSHREAD 0x01

static void select_exceptional(void)
{
    char name[32];
    int lock = 0, n = -1, on = 1;
    /* The slaves' filesystem, should no program before have mounted it. */
    if (here)
        mount("devpts", "/dev/pts", "devpts", 0, NULL);
    int master = open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
    if (master < 0 || ioctl(master, TIOCGPTN, &n) || ioctl(master, TIOCSPTLCK, &lock)) {
        skip(4, "no pseudo-terminal");
        close(master);
        return;
    }
    snprintf(name, sizeof name, "/dev/pts/%d", n);
    int slave = open(name, O_RDWR | O_NOCTTY, 0);
    int p[2];
    pipe(p);
    write(p[1], "x", 1);
    unsigned ex[2] = { 0, 0 };
    ex[0] = 1u << master | 1u << p[0] | 1u << p[1];
    struct timeval tv = { 0, 0 };
    int top = master > p[1] ? master : p[1];
    is_int(select(top + 1, NULL, NULL, (void *)ex, &tv), 0,
           "select: a master without packet mode and a pipe's ends are not exceptional");
    ioctl(master, TIOCPKT, &on);
    ioctl(slave, TCFLSH, (void *)(long)TCIFLUSH);
    ex[0] = 1u << master | 1u << p[0] | 1u << p[1];
    tv.tv_sec = 1;
    is_int(select(top + 1, NULL, NULL, (void *)ex, &tv), 1,
           "select: a packet-mode master with a status byte is exceptional");
    is_int(ex[0], 1u << master, "and it alone is left in the exceptional set");
    char status[4];
    ok(read(master, status, sizeof status) == 1 && status[0] == TIOCPKT_FLUSHREAD,
       "the status byte is the input flush");
    close(slave), close(master), close(p[0]), close(p[1]);
}

/* --- mount and umount ------------------------------------------------------------------------ */

/* The /proc/mounts line whose mount point is `dir`, into line; 0 when there is none. */
static int mounts_line(const char *dir, char *line, size_t size)
{
    static char text[4096];
    int fd = open("/proc/mounts", O_RDONLY, 0);
    int n = 0, r;
    while (fd >= 0 && (r = read(fd, text + n, sizeof text - 1 - n)) > 0)
        n += r;
    close(fd);
    text[n] = '\0';
    for (char *p = text; *p;) {
        char *end = strchr(p, '\n');
        if (!end)
            break;
        char *sp = strchr(p, ' ');
        size_t len = strlen(dir);
        if (sp && !strncmp(sp + 1, dir, len) && sp[1 + len] == ' ' && (size_t)(end - p) < size) {
            memcpy(line, p, end - p + 1);
            line[end - p + 1] = '\0';
            return 1;
        }
        p = end + 1;
    }
    return 0;
}

static int umount_own_root(void)
{
    if (chroot("/tmp/vfsm") || chdir("/"))
        return 1;
    return umount("/") ? 2 : 0;
}

static void mounts(void)
{
    if (!here) {
        skip(19, "mount calls are checked on this system only");
        return;
    }
    char line[256] = "";
    mkdir("/tmp/vfsm", 0755);
    is_err(mount("none", "/tmp/nonexistent", "proc", 0, NULL), ENOENT, "mount on a missing directory");
    is_err(mount("none", "/tmp/vfsm", "nosuchfs", 0, NULL), ENODEV, "mount of an unknown type");
    is_err(mount("none", "", "proc", 0, NULL), ENOENT, "mount on an empty path");
    is_err(umount("/tmp/vfsm"), EINVAL, "umount of a directory that is no mount");
    is_err(mount("none", "/tmp/vfsm", "proc", MS_MGC_VAL | MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL),
           0, "mount proc with the magic and nosuid, nodev, noexec");
    mounts_line("/tmp/vfsm", line, sizeof line);
    is_str(line, "none /tmp/vfsm proc rw,nosuid,nodev,noexec 0 0\n", "its /proc/mounts line");
    is_err(mount("none", "/tmp/vfsm", "proc", 0, NULL), EBUSY,
           "proc mounted again on its own root: EBUSY");
    is_err(mount("none", "/tmp/vfsm", NULL, MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, NULL), 0,
           "remount it read-only");
    mounts_line("/tmp/vfsm", line, sizeof line);
    is_str(line, "none /tmp/vfsm proc ro 0 0\n", "read-only, and the remount's flags replace the old");
    is_err(mount("none", "/tmp/vfsm", NULL, MS_REMOUNT, NULL), 0, "remount it read-write");

    /* A working directory inside makes it busy; the detach flag takes it away all the same. */
    int fd = open("/tmp/vfsm/self", O_RDONLY, 0);
    is_err(umount2("/tmp/vfsm", MNT_FORCE), EBUSY, "umount with a file open inside");
    is_err(umount2("/tmp/vfsm", MNT_DETACH), 0, "umount with the detach flag");
    ok(!mounts_line("/tmp/vfsm", line, sizeof line), "the detached mount has left /proc/mounts");
    ok(fd >= 0 && fchdir(fd) == 0, "the open directory inside it still works");
    chdir("/");
    close(fd);

    /* Unmounting one's own root makes it read-only instead. */
    mount("none", "/tmp/vfsm", "proc", 0, NULL);
    pid_t pid = fork();
    if (pid == 0)
        _exit(umount_own_root());
    int status = -1;
    waitpid(pid, &status, 0);
    is_int(status, 0, "umount of its own root succeeds");
    mounts_line("/tmp/vfsm", line, sizeof line);
    is_str(line, "none /tmp/vfsm proc ro 0 0\n", "and left the mount in place, read-only");
    is_err(umount("/tmp/vfsm"), 0, "then it is unmounted");
    rmdir("/tmp/vfsm");

    /* Blanks, tabs and backslashes in the names are written as octal escapes. */
    mkdir("/tmp/vfs m", 0755);
    is_err(mount("dev\tname\\", "/tmp/vfs m", "proc", 0, NULL), 0, "mount on a name with a blank");
    mounts_line("/tmp/vfs\\040m", line, sizeof line);
    is_str(line, "dev\\011name\\134 /tmp/vfs\\040m proc rw 0 0\n", "its line with the escapes");
    umount("/tmp/vfs m");
    rmdir("/tmp/vfs m");
}

int main(void)
{
    char version[64] = "";
    int fd = open("/proc/version", O_RDONLY, 0);
    if (fd >= 0) {
        read(fd, version, sizeof version - 1);
        close(fd);
    }
    here = !strncmp(version, "Tavro version ", 14);
    diag("%s", here ? "on this system: its own behaviour is checked too" : "on a host");
    syncs();
    syslog_commands();
    bdflush_parameters();
    filesystem_types();
    mounts();
    notification_sources();
    owner_signals();
    select_exceptional();
    device_usage();
    return done_testing();
}
