/* The system-call stubs: errno from a3, numbers without a handler, the fifth and sixth arguments
   on the stack, a 64-bit argument in a register pair, pipe's second result in v1, and the calls
   that are absent (the module calls, three of other architectures). The program reads its own
   file (argv[0]) as a fixture. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tap.h>
#include <unistd.h>

static void errors(void)
{
    static const struct {
        long number;
        const char *what;
    } unassigned[] = {
        { 4017, "4017, a number without a handler" },
        { 17, "17, below the table" },
    };

    errno = 0;
    ok(open("/no/such/file", O_RDONLY, 0) == -1 && errno == ENOENT, "open of a missing path: ENOENT");
    errno = 0;
    ok(close(-1) == -1 && errno == EBADF, "close(-1): EBADF");
    errno = 0;
    ok(read(-1, NULL, 0) == -1 && errno == EBADF, "read(-1): EBADF");
    for (size_t i = 0; i < sizeof unassigned / sizeof unassigned[0]; i++) {
        errno = 0;
        long r = syscall(unassigned[i].number, 1, 2, 3);
        ok(r == -1 && errno == ENOSYS, "call %s: ENOSYS", unassigned[i].what);
    }
    errno = 0;
    ok(syscall(SYS_getpid) == getpid() && errno == 0, "syscall() passes the number through");
}

/* syscall() moves every argument down one place: its seventh becomes the call's sixth. */
static void generic_call(int fd)
{
    errno = 0;
    ok(syscall(SYS_mmap, 0, 4096, PROT_READ, MAP_PRIVATE, fd, 1) == -1 && errno == EINVAL,
       "syscall(SYS_mmap, ..., offset 1): EINVAL");
    long m = syscall(SYS_mmap, 0, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ok(m != -1 && memcmp((void *)m, "\177ELF", 4) == 0, "syscall(SYS_mmap, ..., offset 0) maps the file");
    munmap((void *)m, 4096);
}

static void stack_arguments(const char *self)
{
    int fd = open(self, O_RDONLY, 0);
    char buf[8] = "";

    if (fd < 0)
        bail_out("cannot open %s", self);

    /* mmap's offset is its sixth argument: a misaligned one is refused. */
    errno = 0;
    ok(mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 1) == MAP_FAILED && errno == EINVAL,
       "mmap with offset 1 (the sixth argument): EINVAL");
    unsigned char *m = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ok(m != MAP_FAILED && memcmp(m, "\177ELF", 4) == 0, "mmap of the file at offset 0");
    ok(munmap(m, 4096) == 0, "munmap");

    /* pread's 64-bit position fills the fifth and sixth words; a3 is padding. */
    ok(pread(fd, buf, 3, 1) == 3 && memcmp(buf, "ELF", 3) == 0, "pread at position 1");
    ok(pread(fd, buf, 3, 0x100000000LL) == 0, "pread beyond 4 GiB reads nothing");
    ok(lseek(fd, 0, SEEK_CUR) == 0, "pread leaves the file position alone");

    /* _llseek's whence is the fifth argument. */
    long long end = -1;
    struct stat st;
    ok(fstat(fd, &st) == 0 && S_ISREG(st.st_mode), "fstat: a regular file");
    ok(_llseek(fd, 0, 0, &end, SEEK_END) == 0 && end == st.st_size && end > 4096,
       "_llseek to the end gives st_size");
    generic_call(fd);
    close(fd);
}

static void two_results(void)
{
    int fds[2] = { -1, -1 };
    char buf[4] = "";

    ok(pipe(fds) == 0 && fds[0] >= 0 && fds[1] >= 0 && fds[0] != fds[1], "pipe gives two descriptors");
    ok(write(fds[1], "abc", 3) == 3 && read(fds[0], buf, 3) == 3 && memcmp(buf, "abc", 3) == 0,
       "bytes written to the second come out of the first");
    close(fds[0]);
    close(fds[1]);
}

/* The module calls (this system loads no modules) and three calls of other architectures. Each
   fails with ENOSYS without looking at its arguments, here as on a modern host; query_module
   with which 0, the probe for the call itself, answers 0 here, where the host has no such call
   (ENOSYS). init_module and delete_module are real calls on a host and are asked here only. */
static void absent_calls(int here)
{
    static const struct {
        long number, which;
        int here_only;
        const char *what;
    } rows[] = {
        { 4127, 0, 0, "create_module" },
        { 4128, 0, 1, "init_module" },
        { 4129, 0, 1, "delete_module" },
        { 4130, 0, 0, "get_kernel_syms" },
        { 4187, 1, 0, "query_module, which 1" },
        { 4187, 5, 0, "query_module, which 5" },
        { 4101, 0, 0, "ioperm" },
        { 4110, 0, 0, "iopl" },
        { 4113, 0, 0, "vm86" },
    };

    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        if (rows[i].here_only && !here) {
            skip(1, "%s is a real call on a host", rows[i].what);
            continue;
        }
        errno = 0;
        long r = syscall(rows[i].number, 0x1000, rows[i].which, 0, 0, 0);
        ok(r == -1 && errno == ENOSYS, "%s (%ld): ENOSYS", rows[i].what, rows[i].number);
    }
    if (here) {
        errno = 0;
        ok(syscall(4187, 0, 0, 0, 0, 0) == 0 && errno == 0, "query_module, which 0: 0");
        ok(syscall(4187, 0x1000, 0, 0x2000, 16, 0x3000) == 0, "query_module, which 0, arguments unread: 0");
    } else {
        skip(2, "the host has no query_module");
    }
}

int main(int argc, char **argv)
{
    (void)argc;
    char version[16] = "";
    int fd = open("/proc/version", O_RDONLY, 0);
    int here = fd >= 0 && read(fd, version, 14) == 14 && !memcmp(version, "Tavro version ", 14);
    if (fd >= 0)
        close(fd);
    errors();
    stack_arguments(argv[0]);
    two_results();
    absent_calls(here);
    return done_testing();
}
