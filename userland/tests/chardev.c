/* The memory devices as programs see them: /dev/null, /dev/zero, /dev/full and /dev/urandom,
   their seeks, /dev/zero's shared mapping and a large read over data, and a socket's node,
   which does not open. The same answers are expected from the host's devices under
   qemu-mipsel, except for /dev/random's estimate and the pool's files, a /dev/zero read cut
   short by the buffer, /dev/mem (refused to a user, and mapped), the minors nobody serves, a
   major nobody registered, the misc registry and the raw devices, checked only here. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

/* The nodes are mode 0640 of group 0, which the user of in_child_as_user keeps: the mode lets
   it read, and the open refuses it for want of the raw-I/O capability. */
static int mem_as_a_user(void)
{
    errno = 0;
    if (open("/dev/mem", O_RDONLY, 0) != -1 || errno != EPERM)
        return 1;
    errno = 0;
    if (open("/dev/kmem", O_RDONLY, 0) != -1 || errno != EPERM)
        return 2;
    errno = 0;
    if (open("/dev/mem", O_WRONLY, 0) != -1 || errno != EACCES)
        return 3; /* the mode refuses writing first */
    return 0;
}

/* Seeks of null, zero and full all end at position 0; /dev/zero shared between a parent and
   its child; a read of more than four pages over data zeroes exactly its range. */
static void seeks_and_mappings(void)
{
    static const char *const devices[] = { "/dev/null", "/dev/zero", "/dev/full" };
    static const struct {
        long offset;
        int whence;
    } seeks[] = { { 100, SEEK_SET }, { 7, SEEK_CUR }, { 0, SEEK_END }, { -50, SEEK_END }, { -1, SEEK_SET } };
    for (unsigned d = 0; d < 3; d++) {
        int fd = open(devices[d], O_RDWR, 0), all = fd >= 0;
        for (unsigned i = 0; i < sizeof seeks / sizeof seeks[0]; i++)
            all &= lseek(fd, seeks[i].offset, seeks[i].whence) == 0;
        ok(all, "%s: every seek (set, current, end, negative) reports 0", devices[d]);
        close(fd);
    }
    int fd = open("/dev/zero", O_RDWR, 0);
    int *shared = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    int status = -1;
    if (shared != MAP_FAILED) {
        pid_t pid = fork();
        if (pid == 0) {
            _exit(shared[1500] == 0 ? (shared[1500] = 0x5eed, 0) : 1);
        }
        waitpid(pid, &status, 0);
    }
    ok(shared != MAP_FAILED && WIFEXITED(status) && WEXITSTATUS(status) == 0 && shared[1500] == 0x5eed,
       "a shared mapping of /dev/zero starts as zeros and is shared with a child");
    static char data[6 * 4096];
    memset(data, 0x33, sizeof data);
    fd = open("/dev/zero", O_RDONLY, 0);
    int n = read(fd, data + 100, 20000);
    close(fd);
    ok(n == 20000 && data[99] == 0x33 && all_zero(data + 100, 20000) && data[20100] == 0x33,
       "a read of 20000 bytes over data zeroes those bytes only (%d)", n);
    data[5000] = 9; /* the pages stay the program's own */
    ok(data[5000] == 9 && data[5001] == 0, "and the zeroed pages take writes");
    /* A large read that runs into a page it may not write, or into a hole: the bytes before
       it, which are zeros. This system only: qemu-mipsel checks the whole buffer itself and
       fails the read before the host's kernel sees it. */
    if (!on_this_system()) {
        skip(2, "qemu-mipsel refuses the buffer as a whole");
        return;
    }
    for (int hole = 0; hole < 2; hole++) {
        char *m = mmap(NULL, 8 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            ok(0, "no mapping for the read");
            continue;
        }
        memset(m, 0x44, 8 * 4096);
        int cut = hole ? munmap(m + 5 * 4096, 4096) : mprotect(m + 5 * 4096, 4096, PROT_READ);
        fd = open("/dev/zero", O_RDONLY, 0);
        n = cut ? -2 : read(fd, m + 100, 7 * 4096);
        close(fd);
        ok(n == 5 * 4096 - 100 && m[99] == 0x44 && all_zero(m + 100, n) &&
               (hole || m[5 * 4096] == 0x44),
           "a read of 7 pages of /dev/zero into a buffer whose sixth page is %s: %d bytes (%d)",
           hole ? "not mapped" : "read-only", 5 * 4096 - 100, n);
        munmap(m, 8 * 4096);
    }
}

/* /dev/mem refused to a user, and a shared mapping of it showing the physical memory a read at
   the same offset gives; this system only (a host's /dev/mem, if it has one, is not the
   program's). */
static void mem_mapping(void)
{
    if (!on_this_system()) {
        skip(2, "the host's physical memory is not the program's");
        return;
    }
    is_int(in_child_as_user(mem_as_a_user), 0,
           "a user may not open /dev/mem or /dev/kmem: EPERM, EACCES for writing by the mode");
    static char page[4096];
    int fd = open("/dev/mem", O_RDONLY, 0);
    char *m = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0x1000);
    int n = pread(fd, page, sizeof page, 0x1000);
    ok(m != MAP_FAILED && n == 4096 && !memcmp(m, page, 4096),
       "/dev/mem mapped at 0x1000 holds what a read there gives");
    close(fd);
}

/* Nodes made in /tmp for the devices the image has no node for. */
static int open_node(const char *name, unsigned major, unsigned minor, int flags)
{
    unlink(name);
    if (mknod(name, S_IFCHR | 0600, major << 8 | minor) < 0)
        return -2;
    errno = 0;
    return open(name, flags, 0);
}

/* The raw control device's request: raw minor, a reserved word, the block device's major and
   minor as 64-bit numbers. */
struct raw_request {
    int raw_minor;
    int reserved;
    unsigned long long block_major, block_minor;
};
#define RAW_SETBIND 0x2000ac00
#define RAW_GETBIND 0x2000ac01

static int bind_as_a_user(void)
{
    int ctl = open("/tmp/chardev.rawctl", O_RDWR, 0);
    struct raw_request rq = { 5, 0, 1, 10 };
    errno = 0;
    if (ctl < 0 || ioctl(ctl, RAW_SETBIND, &rq) != -1 || errno != EPERM)
        return 1;
    rq.block_major = rq.block_minor = 99;
    return ioctl(ctl, RAW_GETBIND, &rq) == 0 && rq.block_major == 1 && rq.block_minor == 10 ? 0 : 2;
}

/* Minors nobody serves, the misc registry with no driver, and the raw devices' control
   requests and sector rules on a RAM-disk unit; this system only (nodes it makes itself). */
static void device_minors(void)
{
    if (!on_this_system()) {
        skip(11, "the host's devices differ");
        return;
    }
    static const unsigned unserved[] = { 0, 4, 6, 10 };
    int all = 1;
    for (unsigned i = 0; i < sizeof unserved / sizeof unserved[0]; i++)
        all &= open_node("/tmp/chardev.node", 1, unserved[i], O_RDONLY) == -1 && errno == ENXIO;
    ok(all, "major 1 minors 0, 4, 6 and 10: ENXIO");
    char text[64];
    int n = open_node("/tmp/chardev.node", 10, 1, O_RDONLY);
    ok(n == -1 && errno == ENODEV && read_file("/proc/misc", text, sizeof text) == 0,
       "no misc driver: /proc/misc is empty and major 10 minor 1 gives ENODEV");
    /* A major nobody registered: ENODEV (a modern host answers ENXIO). */
    static char devices[2048];
    read_file("/proc/devices", devices, sizeof devices);
    n = open_node("/tmp/chardev.node", 120, 0, O_RDONLY);
    ok(!strstr(devices, "\n120 ") && n == -1 && errno == ENODEV,
       "major 120, not in /proc/devices: ENODEV");
    unlink("/tmp/chardev.node");

    int ctl = open_node("/tmp/chardev.rawctl", 162, 0, O_RDWR);
    chmod("/tmp/chardev.rawctl", 0666);
    struct raw_request rq = { 5, 0, 7, 7 };
    ok(ctl >= 0 && ioctl(ctl, RAW_GETBIND, &rq) == 0 && rq.raw_minor == 5 && rq.block_major == 0 &&
           rq.block_minor == 0,
       "raw minor 5 unbound reads back as 0:0");
    int raw = open_node("/tmp/chardev.raw5", 162, 5, O_RDWR);
    ok(raw == -1 && errno == ENODEV, "and does not open: ENODEV");
    static const struct raw_request bad[] = {
        { 0, 0, 1, 10 }, { 256, 0, 1, 10 }, { 5, 0, 0, 3 }, { 5, 0, 256, 0 }, { 5, 0, 1, 256 },
    };
    all = 1;
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        rq = bad[i];
        errno = 0;
        all &= ioctl(ctl, RAW_SETBIND, &rq) == -1 && errno == EINVAL;
    }
    errno = 0;
    all &= ioctl(ctl, RAW_SETBIND, (void *)0x7ffff000) == -1 && errno == EFAULT;
    ok(all, "binds of raw minors 0 and 256, to 0:3, 256:0 and 1:256: EINVAL; an unreadable request: EFAULT");
    rq = (struct raw_request){ 5, 0, 1, 10 };
    int bound = ioctl(ctl, RAW_SETBIND, &rq);
    rq.block_major = rq.block_minor = 0;
    ok(bound == 0 && ioctl(ctl, RAW_GETBIND, &rq) == 0 && rq.block_major == 1 && rq.block_minor == 10,
       "bound to RAM disk 1:10, it reads back so");
    is_int(in_child_as_user(bind_as_a_user), 0, "a user may read a binding but not bind (EPERM)");
    /* Whole sectors of the unit (1024 bytes) only: position, length and buffer. */
    static char sectors[3 * 4096] __attribute__((aligned(4096)));
    raw = open("/tmp/chardev.raw5", O_RDWR, 0);
    int whole = (int)pread(raw, sectors, 2048, 1024);
    int e1 = (int)pread(raw, sectors, 1024, 512) == -1 && errno == EINVAL;
    int e2 = (int)pread(raw, sectors, 1000, 0) == -1 && errno == EINVAL;
    int e3 = (int)pread(raw, sectors + 512, 1024, 0) == -1 && errno == EINVAL;
    /* The buffer's pages are pinned up to the first one that cannot take the transfer: what
       moved through the pages before it is the result, and a buffer whose first page cannot
       take it gives EFAULT. A write only reads the buffer, so a read-only page takes it. The
       buffer: a writable page, a read-only one, a writable one and a hole. */
    char *pins = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int to_ro = -2, into_ro = -2, ro_errno = 0, to_hole = -2, from_ro = -2;
    if (pins != MAP_FAILED && mprotect(pins + 4096, 4096, PROT_READ) == 0 &&
        munmap(pins + 3 * 4096, 4096) == 0) {
        to_ro = (int)pread(raw, pins, 8192, 0);
        errno = 0;
        into_ro = (int)pread(raw, pins + 4096, 2048, 0);
        ro_errno = errno;
        to_hole = (int)pread(raw, pins + 2 * 4096, 8192, 0);
        from_ro = (int)pwrite(raw, pins + 4096, 4096, 0);
    }
    ok(to_ro == 4096 && into_ro == -1 && ro_errno == EFAULT && to_hole == 4096 && from_ro == 4096,
       "a read of 8192 bytes into a buffer whose second page is read-only moves 4096 (%d), one into "
       "that page EFAULT (%d, errno %d), one running into a hole 4096 (%d); a write from the "
       "read-only page moves it (%d)", to_ro, into_ro, ro_errno, to_hole, from_ro);
    if (pins != MAP_FAILED)
        munmap(pins, 3 * 4096);
    rq = (struct raw_request){ 5, 0, 1, 3 };
    errno = 0;
    int busy = ioctl(ctl, RAW_SETBIND, &rq) == -1 && errno == EBUSY;
    close(raw);
    ok(raw >= 0 && whole == 2048 && e1 && e2 && e3 && busy,
       "it moves whole sectors (EINVAL for a position, length or buffer that is not) and cannot be "
       "bound again while open (EBUSY)");
    rq = (struct raw_request){ 5, 0, 0, 0 };
    int unbound = ioctl(ctl, RAW_SETBIND, &rq);
    rq.block_major = rq.block_minor = 9;
    ok(unbound == 0 && ioctl(ctl, RAW_GETBIND, &rq) == 0 && rq.block_major == 0 &&
           rq.block_minor == 0 && open("/tmp/chardev.raw5", O_RDWR, 0) == -1,
       "bound to 0:0 it reads back unbound and opens no more");
    close(ctl);
    unlink("/tmp/chardev.raw5");
    unlink("/tmp/chardev.rawctl");
    /* The unit gives back what the reads made it hold, for the programs after this one. */
    unlink("/tmp/chardev.ram10");
    if (mknod("/tmp/chardev.ram10", S_IFBLK | 0600, 1 << 8 | 10) == 0) {
        int unit = open("/tmp/chardev.ram10", O_RDWR, 0);
        ioctl(unit, 0x1261, 0); /* BLKFLSBUF */
        close(unit);
        unlink("/tmp/chardev.ram10");
    }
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
    /* A socket's node opens nowhere, by its name: ENXIO. */
    char sock[40];
    snprintf(sock, sizeof sock, "/tmp/chardev.sock.%d", (int)getpid());
    unlink(sock);
    errno = 0;
    n = mknod(sock, S_IFSOCK | 0600, 0) < 0 ? -2 : open(sock, O_RDWR, 0);
    ok(n == -1 && errno == ENXIO, "opening a socket's node: ENXIO (%d, errno %d)", n, errno);
    unlink(sock);
    random_device();
    seeks_and_mappings();
    mem_mapping();
    device_minors();
    return done_testing();
}
