/* Core files as a fatal signal leaves them on a real filesystem: the file "core" in the dying
   program's working directory (core.PID when /proc/sys/kernel/core_uses_pid is 1), a regular
   file of mode 0600 owned by the program's user, an ELF core file whose status and information
   notes name the program, the signal and its pid; an older, longer "core" is cut to the new
   dump. No dump (and no core bit in the wait status) for a core-size limit of 0 or below a
   page, into a "core" that is a symbolic link (its target is not created), has a second link,
   or is a directory, into a directory the program cannot write, for a program that changed its
   identities, a set-user-id program or one its user cannot read. The first dump is printed as
   "# core guest ..." lines, which tests/boot/core_check.py rebuilds and judges with readelf and
   gdb-multiarch. qemu-mipsel writes core files of its own, so every row runs only when
   /proc/version shows this system.
   Started with "segv" the program stores through a null pointer in crash_here, called from
   main; with "drop-ids segv" it first takes uid 1000 for all its ids. A task that shares the
   address space (clone with CLONE_VM) dumps into core.PID. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#include <abi/resource.h>

#define DIR "/tmp/coretest"

/* Zero, read at run time: the compiler cannot see the store below is through a null pointer. */
volatile long null_address;

/* Kept out of line: the core file's backtrace must name it. */
__attribute__((noinline)) void crash_here(volatile int *where)
{
    *where = 0x5a;
}

static char *self;

/* How a child that executes `path` ("core segv", or "core drop-ids segv") in DIR as `uid`
   with the core-size limit `limit` ended: its wait status. */
static int crash(const char *path, unsigned long limit, uid_t uid, int drop_ids)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit r = { limit, RLIM_INFINITY };
        if (chdir(DIR) != 0 || setrlimit(RLIMIT_CORE, &r) != 0)
            _exit(100);
        if (uid && setresuid(uid, uid, uid) != 0)
            _exit(101);
        char *argv[] = { "core", drop_ids ? "drop-ids" : "segv", "segv", NULL };
        char *envp[] = { NULL };
        if (!drop_ids)
            argv[2] = NULL;
        execve(path, argv, envp);
        _exit(102);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

static long file_size(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* A copy of this program in DIR with the given mode, owned by root. */
static int copy_self(const char *to, int mode)
{
    static char buf[4096];
    unlink(to);
    int in = open(self, O_RDONLY, 0), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    int n, good = in >= 0 && out >= 0;
    while (good && (n = read(in, buf, sizeof buf)) > 0)
        good = write(out, buf, n) == n;
    close(in);
    close(out);
    return good && chown(to, 0, 0) == 0 && chmod(to, mode) == 0 ? 0 : -1;
}

static int set_core_uses_pid(const char *v)
{
    int fd = open("/proc/sys/kernel/core_uses_pid", O_WRONLY, 0);
    int good = fd >= 0 && write(fd, v, 2) == 2;
    close(fd);
    return good ? 0 : -1;
}

/* The file's first page (headers and notes) and the next bytes, for the cut of an older file. */
static unsigned char image[8192];

/* The first bytes of the file, the count read. */
static long read_core(const char *path)
{
    int fd = open(path, O_RDONLY, 0);
    long n = fd < 0 ? -1 : read(fd, image, sizeof image);
    close(fd);
    return n;
}

static unsigned long word(long at)
{
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | (unsigned long)image[at + 3] << 24;
}

/* The dump as lines for the host: "# core guest begin SIZE", "# core guest OFFSET HEX" for
   each 256-byte part that is not all zeros, "# core guest end". */
static void print_core(const char *path, long size)
{
    static unsigned char part[256];
    static char line[600];
    static const char hex[] = "0123456789abcdef";
    int fd = open(path, O_RDONLY, 0);
    printf("# core guest begin %ld\n", size);
    long n;
    for (long off = 0; fd >= 0 && (n = read(fd, part, sizeof part)) > 0; off += n) {
        long k;
        for (k = 0; k < n && !part[k]; k++)
            ;
        if (k == n)
            continue;
        int m = 0;
        for (k = 0; k < n; k++) {
            line[m++] = hex[part[k] >> 4];
            line[m++] = hex[part[k] & 15];
        }
        line[m] = 0;
        printf("# core guest %ld %s\n", off, line);
    }
    printf("# core guest end\n");
    close(fd);
}

static void the_core_file(void)
{
    /* An older, longer file of that name is cut to the new dump. */
    int fd = open(DIR "/core", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 80; i++)
        write(fd, image, 2048);
    close(fd);
    int st = crash(self, RLIM_INFINITY, 0, 0);
    is_int(st, 0x80 | SIGSEGV, "SIGSEGV with no core-size limit: the core bit in the wait status");
    struct stat s;
    memset(&s, 0, sizeof s);
    lstat(DIR "/core", &s);
    ok(S_ISREG(s.st_mode) && s.st_nlink == 1 && s.st_uid == 0, "\"core\" in the working directory, a regular file of the program's user");
    long size = s.st_size, got = read_core(DIR "/core");
    ok(size > 4096 && size < 40 * 4096 && size % 4096 == 0,
       "the older file is cut to the dump: %ld bytes, whole pages", size);
    if (got < 4096) {
        skip(4, "no core file to read");
        return;
    }
    print_core(DIR "/core", size);
    ok(!memcmp(image, "\177ELF\1\1\1", 7) && word(16) == (8 << 16 | 4), "an ELF32 little-endian core file for MIPS");
    /* The notes: the process status first, the process information next. */
    long phnum = image[44] | image[45] << 8, notes = 52 + 32 * phnum;
    long status = notes + 16, info = status + 256 + 16;
    ok(word(notes) == 4 && word(notes + 4) == 256 && word(notes + 8) == 1 && !memcmp(image + notes + 12, "CORE", 4) &&
       word(status) == SIGSEGV && (word(status + 12) & 0xffff) == SIGSEGV,
       "the status note: SIGSEGV");
    ok(word(status + 28) == (unsigned long)getpid() && word(info + 16) == word(status + 24) && word(status + 24) > 1,
       "its pid, and this program as its parent, in both notes");
    ok(!strcmp((char *)image + info + 32, "core") && !strcmp((char *)image + info + 48, "core segv "),
       "the information note: command \"core\", arguments \"core segv \"");
}

static void refusals(void)
{
    static const struct {
        unsigned long limit;
        const char *what;
    } limits[] = {
        { 0, "a core-size limit of 0" },
        { 4095, "a core-size limit below a page" },
    };
    for (unsigned i = 0; i < sizeof limits / sizeof limits[0]; i++) {
        unlink(DIR "/core");
        int st = crash(self, limits[i].limit, 0, 0);
        ok(st == SIGSEGV && file_size(DIR "/core") == -1, "%s: no dump (status %#x)", limits[i].what, st);
    }

    /* A symbolic link is not followed; a second link or a directory is no core file. */
    unlink(DIR "/core");
    unlink(DIR "/target");
    symlink("target", DIR "/core");
    int st = crash(self, RLIM_INFINITY, 0, 0);
    ok(st == SIGSEGV && file_size(DIR "/target") == -1, "\"core\" a symbolic link: no dump, its target not created (status %#x)", st);
    unlink(DIR "/core");
    int fd = open(DIR "/core", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write(fd, "keep", 4);
    close(fd);
    link(DIR "/core", DIR "/other");
    st = crash(self, RLIM_INFINITY, 0, 0);
    ok(st == SIGSEGV && file_size(DIR "/other") == 4, "\"core\" with a second link: no dump, the file kept (status %#x)", st);
    unlink(DIR "/other");
    unlink(DIR "/core");
    mkdir(DIR "/core", 0755);
    st = crash(self, RLIM_INFINITY, 0, 0);
    is_int(st, SIGSEGV, "\"core\" a directory: no dump");
    rmdir(DIR "/core");

    if (getuid() != 0) {
        skip(4, "the identity rows need uid 0");
        return;
    }
    /* The user's own program dumps as that user; the same in a directory it cannot write
       does not; nor a program that dropped its ids, a set-user-id program or one its user
       cannot read. */
    chmod(DIR, 0777);
    st = crash(self, RLIM_INFINITY, 1000, 0);
    struct stat s;
    memset(&s, 0, sizeof s);
    stat(DIR "/core", &s);
    ok(st == (0x80 | SIGSEGV) && s.st_uid == 1000 && (s.st_mode & 07777) == 0600, "uid 1000: a dump of mode 0600 owned by uid 1000 (status %#x, mode %o, uid %d)", st, (unsigned)s.st_mode, (int)s.st_uid);
    unlink(DIR "/core");
    chmod(DIR, 0755);
    st = crash(self, RLIM_INFINITY, 1000, 0);
    ok(st == SIGSEGV && file_size(DIR "/core") == -1, "uid 1000 in a directory it cannot write: no dump (status %#x)", st);
    chmod(DIR, 0777);
    st = crash(self, RLIM_INFINITY, 0, 1);
    ok(st == SIGSEGV && file_size(DIR "/core") == -1, "a program that changed its ids: no dump (status %#x)", st);
    static const struct {
        int mode;
        const char *what;
    } copies[] = {
        { 04755, "a set-user-id program" },
        { 0711, "a program its user cannot read" },
    };
    for (unsigned i = 0; i < sizeof copies / sizeof copies[0]; i++) {
        unlink(DIR "/core");
        if (copy_self(DIR "/copy", copies[i].mode) != 0) {
            ok(0, "%s: a copy of the program", copies[i].what);
            continue;
        }
        st = crash(DIR "/copy", RLIM_INFINITY, 1000, 0);
        ok(st == SIGSEGV && file_size(DIR "/core") == -1, "%s: no dump (status %#x)", copies[i].what, st);
    }
    /* The same copy readable by all dumps. */
    chmod(DIR "/copy", 0755);
    st = crash(DIR "/copy", RLIM_INFINITY, 1000, 0);
    is_int(st, 0x80 | SIGSEGV, "the copy readable by its user: a dump");
    unlink(DIR "/copy");
    unlink(DIR "/core");
    chmod(DIR, 0755);
}

static void core_uses_pid(void)
{
    unlink(DIR "/core");
    if (set_core_uses_pid("1\n") != 0) {
        ok(0, "core_uses_pid written");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit r = { RLIM_INFINITY, RLIM_INFINITY };
        setrlimit(RLIMIT_CORE, &r);
        chdir(DIR);
        crash_here((volatile int *)null_address);
        _exit(1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    set_core_uses_pid("0\n");
    char name[64];
    snprintf(name, sizeof name, DIR "/core.%d", (int)pid);
    ok(st == (0x80 | SIGSEGV) && file_size(name) > 4096 && file_size(DIR "/core") == -1,
       "with core_uses_pid 1 the file is core.PID (status %#x)", st);
    unlink(name);
}

/* A child that shares this program's address space (clone with CLONE_VM) and stores through
   a null pointer at once, on a stack of its own: its pid, or -1. */
static long clone_and_crash(void)
{
    static char stack[4096] __attribute__((aligned(16)));
    register long v0 __asm__("$2") = 4120;                  /* clone */
    register long a0 __asm__("$4") = 0x100 | SIGCHLD;       /* CLONE_VM, SIGCHLD at exit */
    register long a1 __asm__("$5") = (long)(stack + sizeof stack - 32);
    register long a3 __asm__("$7");
    __asm__ volatile(".set push\n.set noreorder\n"
                     "syscall\n"
                     "bnez $7, 1f\n"
                     "nop\n"
                     "bnez $2, 1f\n"
                     "nop\n"
                     "sw $0, 0($0)\n" /* the child */
                     "1:\n"
                     ".set pop"
                     : "+r"(v0), "+r"(a0), "+r"(a1), "=r"(a3)
                     :
                     : "$1", "$3", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
                       "$24", "$25", "hi", "lo", "memory");
    return a3 ? -1 : v0;
}

/* A dump of a task whose address space has another user is named core.PID. It is the last
   row: one dump per address space, and this program's is then spent. */
static void shared_address_space(void)
{
    unlink(DIR "/core");
    struct rlimit r = { RLIM_INFINITY, RLIM_INFINITY }, old;
    getrlimit(RLIMIT_CORE, &old);
    setrlimit(RLIMIT_CORE, &r);
    chdir(DIR);
    long pid = clone_and_crash();
    int st = -1;
    if (pid > 0)
        waitpid(pid, &st, 0);
    chdir("/");
    setrlimit(RLIMIT_CORE, &old);
    char name[64];
    snprintf(name, sizeof name, DIR "/core.%ld", pid);
    ok(pid > 0 && st == (0x80 | SIGSEGV) && file_size(name) > 4096 && file_size(DIR "/core") == -1,
       "a task sharing its address space dumps into core.PID (status %#x)", st);
    unlink(name);
}

int main(int argc, char **argv)
{
    self = argv[0];
    if (argc > 2 && !strcmp(argv[1], "drop-ids")) {
        if (setresuid(1000, 1000, 1000) != 0)
            return 1;
        crash_here((volatile int *)null_address);
        return 1;
    }
    if (argc > 1 && !strcmp(argv[1], "segv")) {
        crash_here((volatile int *)null_address);
        return 1;
    }
    if (!on_this_system()) {
        skip(1, "qemu-mipsel writes core files of its own");
        return done_testing();
    }
    mkdir(DIR, 0755);
    the_core_file();
    refusals();
    core_uses_pid();
    shared_address_space();
    rmdir(DIR);
    return done_testing();
}
