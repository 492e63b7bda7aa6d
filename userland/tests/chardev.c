/* The memory devices as programs see them: /dev/null, /dev/zero, /dev/full and /dev/urandom.
   The same answers are expected from the host's devices under qemu-mipsel, except for
   /dev/random's estimate and the pool's files, checked only here. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

static int all_zero(const char *p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return 0;
    return 1;
}

static int read_file(const char *path, char *buf, int size)
{
    int fd = open(path, O_RDONLY, 0);
    int n = fd < 0 ? -1 : read(fd, buf, size - 1);
    buf[n > 0 ? n : 0] = 0;
    close(fd);
    return n;
}

/* The entropy estimate's requests as a user of no privilege: the count may be read, nothing
   else done. */
static int random_requests_as_a_user(void *arg)
{
    (void)arg;
    int fd = open("/dev/urandom", O_RDONLY, 0), n = 0;
    if (fd < 0 || setuid(1000) < 0)
        return 10;
    int code = ioctl(fd, 0x40045200, &n) == 0 ? 0 : 1; /* RNDGETENTCNT */
    errno = 0;
    n = 8;
    if (ioctl(fd, 0x80045201, &n) != -1 || errno != EPERM) /* RNDADDTOENTCNT */
        code |= 2;
    errno = 0;
    if (ioctl(fd, 0x20005204, NULL) != -1 || errno != EPERM) /* RNDZAPENTCNT */
        code |= 4;
    return code;
}

/* /dev/random without entropy: a non-blocking read hears EAGAIN and poll sees nothing to
   read; a blocking reader sleeps until the estimate is credited, then gets what it covers.
   The pool's files in /proc/sys/kernel/random. This system only (the host's /dev/random no
   longer counts). */
static void random_device(void)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(random_requests_as_a_user(NULL));
    int status = -1;
    waitpid(pid, &status, 0);
    ok(WIFEXITED(status) && WEXITSTATUS(status) == 0,
       "a user reads the entropy count and may not change it (EPERM)");
    if (!on_this_system()) {
        skip(8, "the host's random devices and pool files differ by design");
        return;
    }
    int fd = open("/dev/random", O_RDONLY | O_NONBLOCK, 0), n = -1;
    char buf[40], text[64];
    ok(fd >= 0 && ioctl(fd, 0x20005204, NULL) == 0 && ioctl(fd, 0x40045200, &n) == 0 && n == 0,
       "RNDZAPENTCNT empties the estimate");
    errno = 0;
    struct pollfd pfd = { fd, POLLIN | POLLOUT, 0 };
    ok(read(fd, buf, 16) == -1 && errno == EAGAIN && poll(&pfd, 1, 0) == 1 && pfd.revents == POLLOUT,
       "without entropy: EAGAIN, and poll shows it writable only");
    ok(read_file("/proc/sys/kernel/random/entropy_avail", text, sizeof text) > 0 && !strcmp(text, "0\n"),
       "entropy_avail reads 0");
    pid = fork();
    if (pid == 0) {
        int rfd = open("/dev/random", O_RDONLY, 0);
        _exit(read(rfd, buf, 16));
    }
    int ms = 0;
    while (ms < 200 && waitpid(pid, &status, WNOHANG) == 0) {
        poll(NULL, 0, 10);
        ms += 10;
    }
    ok(ms >= 200, "a blocking reader waits for entropy");
    n = 80;
    ioctl(fd, 0x80045201, &n); /* 80 bits: 10 bytes */
    waitpid(pid, &status, 0);
    is_int(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 10,
           "80 bits credited: the reader of 16 bytes gets 10");
    static const struct {
        const char *name, *text;
    } files[] = {
        { "poolsize", "512" },
        { "read_wakeup_threshold", "8" },
        { "write_wakeup_threshold", "128" },
    };
    for (unsigned i = 0; i < sizeof files / sizeof files[0]; i++) {
        char path[64];
        snprintf(path, sizeof path, "/proc/sys/kernel/random/%s", files[i].name);
        int len = strlen(files[i].text);
        ok(read_file(path, text, sizeof text) == len + 1 && !memcmp(text, files[i].text, len) &&
               text[len] == '\n',
           "%s reads %s and a newline", files[i].name, files[i].text);
    }
    close(fd);
}

int main(void)
{
    static char buf[8192];
    static const struct {
        const char *path;
        int read_result; /* -1: the buffer's length */
        int write_result, write_errno;
    } devices[] = {
        { "/dev/null", 0, 100, 0 },
        { "/dev/zero", -1, 100, 0 },
        { "/dev/full", -1, -1, ENOSPC },
    };
    for (unsigned i = 0; i < sizeof devices / sizeof devices[0]; i++) {
        int fd = open(devices[i].path, O_RDWR, 0);
        memset(buf, 0x55, sizeof buf);
        int n = read(fd, buf, sizeof buf);
        int want = devices[i].read_result < 0 ? (int)sizeof buf : devices[i].read_result;
        ok(fd >= 0 && n == want && all_zero(buf, n) && (n == sizeof buf || buf[0] == 0x55),
           "%s reads %d bytes%s", devices[i].path, want, n ? " of zeros" : "");
        errno = 0;
        int w = write(fd, buf, 100);
        ok(w == devices[i].write_result && (w >= 0 || errno == devices[i].write_errno),
           "%s takes a write of 100: %d (errno %d)", devices[i].path, w, errno);
        close(fd);
    }
    /* A private mapping of /dev/zero is zero-filled memory of its own. */
    int fd = open("/dev/zero", O_RDWR, 0);
    char *m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ok(m != MAP_FAILED && all_zero(m, 8192), "a private mapping of /dev/zero reads zeros");
    if (m != MAP_FAILED) {
        m[5000] = 7;
        ok(m[5000] == 7 && read(fd, buf, 16) == 16 && all_zero(buf, 16),
           "and takes writes without changing the device");
    } else {
        skip(1, "no mapping");
    }
    close(fd);

    char a[16], b[16];
    fd = open("/dev/urandom", O_RDONLY, 0);
    ok(fd >= 0 && read(fd, a, sizeof a) == 16 && read(fd, b, sizeof b) == 16 && memcmp(a, b, 16),
       "two reads of /dev/urandom give different bytes");
    close(fd);
    /* A read that runs into an unmapped page fails as a whole. */
    char *two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fd = open("/dev/urandom", O_RDONLY, 0);
    errno = 0;
    int n = two == MAP_FAILED || munmap(two + 4096, 4096) ? -2 : read(fd, two + 4096 - 5, 100);
    ok(n == -1 && errno == EFAULT, "/dev/urandom read running into an unmapped page: EFAULT (%d)", n);
    close(fd);
    fd = open("/dev/random", O_RDONLY | O_NONBLOCK, 0);
    errno = 0;
    n = fd < 0 ? -2 : read(fd, a, sizeof a);
    ok(n > 0 || (n == -1 && errno == EAGAIN), "/dev/random without blocking: bytes or EAGAIN (%d)", n);
    close(fd);
    errno = 0;
    fd = open("/dev/null", O_RDONLY, 0);
    ok(lseek(fd, 100, SEEK_SET) == 0, "a seek on /dev/null leaves it at 0");
    close(fd);
    random_device();
    return done_testing();
}
