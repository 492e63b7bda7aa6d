/* The memory devices as programs see them: /dev/null, /dev/zero, /dev/full and /dev/urandom.
   The same answers are expected from the host's devices under qemu-mipsel. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <unistd.h>

static int all_zero(const char *p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return 0;
    return 1;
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
    return done_testing();
}
