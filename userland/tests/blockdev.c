/* A RAM-disk unit as a program sees it through its block special file: the block ioctls the RAM
   disk answers and those it refuses, the seek, read and write rules at the end of the device,
   read-only marking, the contents surviving the last close until BLKFLSBUF frees them (which
   needs the administration privilege and no other opener) and giving their memory back, fsync,
   direct transfers, the minors without a unit, a shared mapping of the device, the block lists
   of /proc, and the write-back parameters as /proc/sys/vm/bdflush and the bdflush call share
   them.

   The units are this system's own (the test image's /dev/ram3 and /dev/ram4): under another
   kernel the program skips. Both units are emptied at the end for the programs after it. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#define UNIT "/dev/ram3"
#define OTHER_UNIT "/dev/ram4"
#define UNIT_BYTES 4194304L /* a unit of 4096K */
#define BAD_ADDRESS ((void *)0x7ffff000)

#define BLKROSET _IO(0x12, 93)
#define BLKROGET _IO(0x12, 94)
#define BLKRRPART _IO(0x12, 95)
#define BLKGETSIZE _IO(0x12, 96)
#define BLKFLSBUF _IO(0x12, 97)
#define BLKRASET _IO(0x12, 98)
#define BLKRAGET _IO(0x12, 99)
#define BLKSSZGET _IO(0x12, 104)
#define BLKPG _IO(0x12, 105)
#define BLKELVGET _IOR(0x12, 106, int)
#define BLKELVSET _IOW(0x12, 107, int)
#define BLKBSZGET _IOR(0x12, 112, int)
#define BLKBSZSET _IOW(0x12, 113, int)
#define BLKGETSIZE64 _IOR(0x12, 114, int)
#define HDIO_GETGEO 0x0301
#define FIONREAD 0x467f

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static char buf[8192], back[8192];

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

static void is_count(long got, long expected, const char *what)
{
    if (!ok(got == expected, "%s: %ld", what, expected))
        diag("got %ld, errno %d", got, errno);
}

static void fill(char *p, int n, int seed)
{
    for (int i = 0; i < n; i++)
        p[i] = (char)(i * 13 + seed);
}

static int all_zero(const char *p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return 0;
    return 1;
}

/* --- ioctls ---------------------------------------------------------------------------------- */

static void ioctls(int fd)
{
    unsigned int sectors = 0;
    is_err(ioctl(fd, BLKGETSIZE, &sectors), 0, "BLKGETSIZE");
    is_int(sectors, 8192, "a 4096K unit has 8192 sectors");
    is_err(ioctl(fd, BLKGETSIZE, NULL), EINVAL, "BLKGETSIZE without an address");
    is_err(ioctl(fd, BLKGETSIZE, BAD_ADDRESS), EFAULT, "BLKGETSIZE into an unmapped word");
    unsigned long long bytes = 0;
    is_err(ioctl(fd, BLKGETSIZE64, &bytes), 0, "BLKGETSIZE64");
    ok(bytes == (unsigned long long)UNIT_BYTES, "the unit has 4194304 bytes");
    is_err(ioctl(fd, BLKGETSIZE64, BAD_ADDRESS), EFAULT, "BLKGETSIZE64 into an unmapped word");
    int value = -1;
    is_err(ioctl(fd, BLKSSZGET, &value), 0, "BLKSSZGET");
    is_int(value, 1024, "the sector size is the RAM disk's block size");
    value = -1;
    is_err(ioctl(fd, BLKROGET, &value), 0, "BLKROGET");
    is_int(value, 0, "the unit is not read-only");
    is_err(ioctl(fd, BLKROGET, BAD_ADDRESS), EFAULT, "BLKROGET into an unmapped word");

    /* The RAM disk passes only the read-only and sector-size commands to the common ones: the
       rest, and anything unknown, it refuses. */
    static const struct {
        unsigned long cmd;
        const char *name;
    } refused[] = {
        { BLKRRPART, "BLKRRPART" }, { BLKRASET, "BLKRASET" },   { BLKRAGET, "BLKRAGET" },
        { BLKPG, "BLKPG" },         { BLKELVGET, "BLKELVGET" }, { BLKELVSET, "BLKELVSET" },
        { BLKBSZGET, "BLKBSZGET" }, { BLKBSZSET, "BLKBSZSET" }, { HDIO_GETGEO, "HDIO_GETGEO" },
        { FIONREAD, "FIONREAD" },   { 0x1234, "an unknown command" },
    };
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        char what[64];
        value = 1024;
        snprintf(what, sizeof what, "%s on a RAM disk", refused[i].name);
        is_err(ioctl(fd, refused[i].cmd, &value), EINVAL, what);
    }
}

/* --- the end of the device ------------------------------------------------------------------- */

static void seeks(int fd)
{
    is_count(lseek(fd, 0, SEEK_END), UNIT_BYTES, "SEEK_END lands at the device's size");
    is_err(lseek(fd, 1, SEEK_END), EINVAL, "one byte past the end");
    is_count(lseek(fd, 0, SEEK_CUR), UNIT_BYTES, "and the position stays at the end");
    is_count(lseek(fd, -4096, SEEK_CUR), UNIT_BYTES - 4096, "SEEK_CUR back a page");
    is_err(lseek(fd, -1, SEEK_SET), EINVAL, "a negative position");
    is_err(lseek(fd, 0, 3), EINVAL, "an unknown origin");
    long long at = -1;
    is_err(_llseek(fd, 1, 0, &at, SEEK_SET), EINVAL, "_llseek to 4 GiB");
    is_err(_llseek(fd, 0, UNIT_BYTES, &at, SEEK_SET), 0, "_llseek to the end");
    ok(at == UNIT_BYTES, "_llseek reports the end");
    is_count(lseek(fd, UNIT_BYTES, SEEK_SET), UNIT_BYTES, "SEEK_SET to the exact size");
}

static void ends(int fd)
{
    fill(buf, 2048, 5);
    /* A write that crosses the end is cut there; at the end nothing fits. */
    is_count(pwrite(fd, buf, 2048, UNIT_BYTES - 512), 512, "a write across the end is cut to it");
    is_err(pwrite(fd, buf, 1, UNIT_BYTES), ENOSPC, "a write at the end");
    is_count(pwrite(fd, buf, 0, UNIT_BYTES), 0, "a write of nothing at the end");
    lseek(fd, UNIT_BYTES, SEEK_SET);
    is_err(write(fd, buf, 100), ENOSPC, "write at the end position");
    is_count(lseek(fd, 0, SEEK_CUR), UNIT_BYTES, "the refused write left the position");
    /* Reads end there too. */
    memset(back, 0x55, sizeof back);
    is_count(pread(fd, back, 2048, UNIT_BYTES - 512), 512, "a read across the end is cut to it");
    ok(!memcmp(back, buf, 512), "and gives the bytes written there");
    is_count(read(fd, back, 100), 0, "a read at the end gives 0");
    is_count(pread(fd, back, 100, UNIT_BYTES + 4096), 0, "a read past the end gives 0");

    /* Data anywhere else: a page across a page boundary, and zeros where nothing was written. */
    fill(buf, 5000, 9);
    is_count(pwrite(fd, buf, 5000, 10000), 5000, "5000 bytes at 10000");
    memset(back, 0, sizeof back);
    is_count(pread(fd, back, 5000, 10000), 5000, "read back");
    ok(!memcmp(back, buf, 5000), "the same bytes");
    memset(back, 0x55, sizeof back);
    is_count(pread(fd, back, 8192, 2 * 1024 * 1024), 8192, "8192 bytes never written");
    ok(all_zero(back, 8192), "read as zeros");

    /* The append flag means nothing on a block device. */
    int afd = open(UNIT, O_WRONLY | O_APPEND, 0);
    is_count(write(afd, "head", 4), 4, "a write through an O_APPEND descriptor");
    is_count(lseek(afd, 0, SEEK_CUR), 4, "went to the position, not the end");
    close(afd);
    is_count(pread(fd, back, 4, 0), 4, "read back at 0");
    ok(!memcmp(back, "head", 4), "it is at the start of the device");
}

/* --- read-only marking ------------------------------------------------------------------------ */

static int user_marks(void)
{
    int fd = open(UNIT, O_RDONLY, 0);
    int one = 1;
    if (fd < 0)
        return 1;
    if (ioctl(fd, BLKROSET, &one) != -1 || errno != EACCES)
        return 2;
    if (ioctl(fd, BLKFLSBUF, NULL) != -1 || errno != EACCES)
        return 3;
    int value = -1;
    if (ioctl(fd, BLKROGET, &value) || value != 0)
        return 4; /* reading the mark needs nothing */
    if (ioctl(fd, BLKGETSIZE, &value) || value != 8192)
        return 5;
    return 0;
}

static void read_only(int fd)
{
    int one = 1, zero = 0, value = -1;
    is_int(in_child_as_user(user_marks), 0,
           "as a user: BLKROSET and BLKFLSBUF give EACCES, BLKROGET and BLKGETSIZE answer");
    is_err(ioctl(fd, BLKROSET, &one), 0, "BLKROSET 1");
    ioctl(fd, BLKROGET, &value);
    is_int(value, 1, "BLKROGET then gives 1");
    is_err(pwrite(fd, "x", 1, 0), EPERM, "a write to the read-only device");
    is_count(pread(fd, back, 4, 0), 4, "reads still work");
    ok(!memcmp(back, "head", 4), "and the refused write changed nothing");
    is_err(ioctl(fd, BLKROSET, BAD_ADDRESS), EFAULT, "BLKROSET from an unmapped word");
    is_err(ioctl(fd, BLKROSET, &zero), 0, "BLKROSET 0");
    is_count(pwrite(fd, "y", 1, 0), 1, "writes work again");
}

/* --- contents across closes, and BLKFLSBUF ---------------------------------------------------- */

static void contents(int fd)
{
    fill(buf, 1024, 77);
    pwrite(fd, buf, 1024, 3 * 1024 * 1024);
    is_err(fsync(fd), 0, "fsync on the device");
    is_err(fdatasync(fd), 0, "fdatasync on the device");
    close(fd);

    fd = open(UNIT, O_RDWR, 0);
    memset(back, 0, sizeof back);
    is_count(pread(fd, back, 1024, 3 * 1024 * 1024), 1024, "after the last close and an open");
    ok(!memcmp(back, buf, 1024), "the unit still holds its bytes");

    int other = open(UNIT, O_RDONLY, 0);
    is_err(ioctl(fd, BLKFLSBUF, NULL), EBUSY, "BLKFLSBUF while another descriptor is open");
    close(other);
    is_count(pread(fd, back, 1024, 3 * 1024 * 1024), 1024, "the refused flush");
    ok(!memcmp(back, buf, 1024), "kept the bytes");
    is_err(ioctl(fd, BLKFLSBUF, NULL), 0, "BLKFLSBUF with this descriptor alone");
    memset(back, 0x55, sizeof back);
    is_count(pread(fd, back, 1024, 3 * 1024 * 1024), 1024, "after the flush");
    ok(all_zero(back, 1024), "the unit reads as zeros");
    is_count(pread(fd, back, 4, 0), 4, "and at its start");
    ok(all_zero(back, 4), "too");
    close(fd);

    /* The unit's memory is its pages: 256 written take about as many from the free memory,
       and the flush gives them back. */
    fd = open(OTHER_UNIT, O_RDWR, 0);
    const long before = free_memory_pages();
    /* A quarter of what is free, at most 256 pages; a few pages may move for other reasons. */
    const int pages = before > 1024 ? 256 : (int)(before / 4);
    fill(buf, 4096, 3);
    for (int i = 0; i < pages; i++)
        pwrite(fd, buf, 4096, (long long)i * 4096);
    const long written = free_memory_pages();
    ok(before - written >= pages - pages / 16, "%d pages written to a unit take their memory",
       pages);
    is_err(ioctl(fd, BLKFLSBUF, NULL), 0, "BLKFLSBUF of that unit");
    const long flushed = free_memory_pages();
    ok(flushed - written >= pages - pages / 16, "and gives it back");
    diag("free pages %ld, %ld written, %ld flushed", before, written, flushed);
    close(fd);
}

/* --- direct I/O, and minors without a unit ----------------------------------------------------- */

static void direct_and_minors(void)
{
    /* The RAM disk's pages are its storage: it has no direct transfer to offer. */
    int fd = open(UNIT, O_RDWR | O_DIRECT, 0);
    ok(fd >= 0, "an O_DIRECT open of the unit");
    is_err(pread(fd, buf, 1024, 0), EINVAL, "a direct read");
    is_err(pwrite(fd, buf, 1024, 0), EINVAL, "a direct write");
    is_count(pread(fd, buf, 1024, UNIT_BYTES), 0, "a direct read at the end gives 0");
    is_count(pread(fd, buf, 0, 0), 0, "a direct read of nothing gives 0");
    close(fd);

    static const struct {
        unsigned minor;
        int errno_wanted;
        const char *what;
    } minors[] = {
        { 15, 0, "minor 15, the last unit" },
        { 16, ENXIO, "minor 16, past the units" },
        { 249, ENXIO, "minor 249" },
        { 250, ENODEV, "minor 250, the boot image the loader has given back" },
    };
    for (unsigned i = 0; i < sizeof minors / sizeof minors[0]; i++) {
        char what[80];
        unlink("/tmp/blockdev.node");
        mknod("/tmp/blockdev.node", S_IFBLK | 0600, (1 << 8) | minors[i].minor);
        fd = open("/tmp/blockdev.node", O_RDONLY, 0);
        snprintf(what, sizeof what, "open of %s", minors[i].what);
        is_err(fd < 0 ? fd : 0, minors[i].errno_wanted, what);
        if (fd >= 0)
            close(fd);
    }
    unlink("/tmp/blockdev.node");
}

/* --- a mapping of the device ------------------------------------------------------------------ */

static void mapping(void)
{
    int fd = open(OTHER_UNIT, O_RDWR, 0);
    fill(buf, 8192, 21);
    pwrite(fd, buf, 8192, 8192);
    char *map = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 8192);
    if (!ok(map != MAP_FAILED, "a shared mapping of the device")) {
        diag("errno %d", errno);
        skip(4, "no mapping");
        ioctl(fd, BLKFLSBUF, NULL);
        close(fd);
        return;
    }
    ok(!memcmp(map, buf, 8192), "shows the bytes written through the file");
    memcpy(map + 100, "mapped", 6);
    is_err(msync(map, 8192, MS_SYNC), 0, "msync of the mapping");
    is_count(pread(fd, back, 6, 8192 + 100), 6, "read through the file");
    ok(!memcmp(back, "mapped", 6), "gives what the mapping wrote");
    munmap(map, 8192);
    ioctl(fd, BLKFLSBUF, NULL);
    close(fd);
}

/* --- mounting a device marked read-only ------------------------------------------------------- */

#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
#define EXT2_IMAGE "/tests/data/swapfs.img" /* a small ext2 the host's mke2fs made */

static void read_only_mounts(void)
{
    int img = open(EXT2_IMAGE, O_RDONLY, 0);
    int fd = open(OTHER_UNIT, O_RDWR, 0);
    long copied = 0, n;
    while (img >= 0 && (n = read(img, buf, sizeof buf)) > 0)
        copied += pwrite(fd, buf, n, copied);
    close(img);
    if (!ok(copied >= 65536, "an ext2 image copied onto %s", OTHER_UNIT)) {
        skip(6, "no image");
        close(fd);
        return;
    }
    int one = 1, zero = 0;
    ioctl(fd, BLKROSET, &one);
    mkdir("/tmp/blockdev.mnt", 0755);
    is_err(mount(OTHER_UNIT, "/tmp/blockdev.mnt", "ext2", 0, NULL), EACCES,
           "a read-write mount of a device marked read-only");
    is_err(mount(OTHER_UNIT, "/tmp/blockdev.mnt", "ext2", MS_RDONLY, NULL), 0,
           "a read-only mount of it");
    is_err(mount(OTHER_UNIT, "/tmp/blockdev.mnt", NULL, MS_REMOUNT, NULL), EACCES,
           "a remount read-write");
    is_err(ioctl(fd, BLKFLSBUF, NULL), EBUSY, "BLKFLSBUF while the unit is mounted");
    is_err(umount("/tmp/blockdev.mnt"), 0, "umount");
    ioctl(fd, BLKROSET, &zero);
    is_err(ioctl(fd, BLKFLSBUF, NULL), 0, "BLKFLSBUF once it is not");
    rmdir("/tmp/blockdev.mnt");
    close(fd);
}

/* --- the root's unit ---------------------------------------------------------------------------- */

/* The mounted root lives on RAM disk 0: its device file shows the ext2 superblock the
   filesystem reads through the buffer cache, and the unit cannot be flushed under it. */
static void root_unit(void)
{
    int fd = open("/dev/ram0", O_RDONLY, 0);
    unsigned char sb[1024];
    is_count(pread(fd, sb, sizeof sb, 1024), 1024, "the root's superblock read through /dev/ram0");
    ok(sb[56] == 0x53 && sb[57] == 0xef, "holds the ext2 magic");
    is_err(ioctl(fd, BLKFLSBUF, NULL), EBUSY, "BLKFLSBUF of the mounted root's unit");
    close(fd);
}

/* --- the block device lists ------------------------------------------------------------------ */

static void lists(void)
{
    static char text[2048];
    int fd = open("/proc/partitions", O_RDONLY, 0);
    int n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    /* No driver here registers a disk record: only the header. */
    is_str(text, "major minor  #blocks  name\n\n", "/proc/partitions holds its header alone");
    fd = open("/proc/devices", O_RDONLY, 0);
    n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    const char *block = strstr(text, "\nBlock devices:\n");
    is_str(block ? block : "", "\nBlock devices:\n  1 ramdisk\n",
           "/proc/devices ends with the RAM disk's major");
}

/* --- the write-back parameters through /proc and through bdflush ------------------------------ */

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY, 0);
    int n = fd >= 0 ? write(fd, text, strlen(text)) : -1;
    close(fd);
    return n;
}

static void writeback_parameters(void)
{
    static const char path[] = "/proc/sys/vm/bdflush";
    char text[128];
    read_text(path, text, sizeof text);
    is_str(text, "40\t0\t0\t0\t500\t3000\t60\t0\t0\n", "%s: the nine defaults", path);
    int v = -1;
    /* Each value is stored only within its bounds: the zeros of 1 to 3 (minimums 10, 5, 25)
       and 101 of the hard limit are dropped, the rest taken. */
    ok(write_text(path, "30 0 0 0 400 2000 101 0 0\n") > 0, "a write of nine values");
    read_text(path, text, sizeof text);
    is_str(text, "30\t0\t0\t0\t400\t2000\t60\t0\t0\n", "the values out of bounds were dropped");
    bdflush(2, (long)&v);
    is_int(v, 30, "bdflush 2 reads what /proc wrote");
    bdflush(12, (long)&v);
    is_int(v, 2000, "bdflush 12 too");
    is_err(bdflush(3, 55), 0, "bdflush 3 with 55");
    read_text(path, text, sizeof text);
    is_str(text, "55\t0\t0\t0\t400\t2000\t60\t0\t0\n", "/proc reads what bdflush set");
    write_text(path, "40 0 0 0 500 3000 60 0 0\n");
    read_text(path, text, sizeof text);
    is_str(text, "40\t0\t0\t0\t500\t3000\t60\t0\t0\n", "and the defaults are back");
}

/* --- kupdated and bdflush under signals ---------------------------------------------------------- */

/* The pid of the kernel thread called name, and its state letter from /proc/PID/stat. */
static int thread_named(const char *name, char *state)
{
    char path[32], text[256], want[32];
    snprintf(want, sizeof want, "(%s) ", name);
    for (int pid = 2; pid < 64; pid++) {
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        read_text(path, text, sizeof text);
        char *at = strstr(text, want);
        if (at) {
            *state = at[strlen(want)];
            return pid;
        }
    }
    return -1;
}

static void pause_a_moment(void)
{
    struct timespec t = { 0, 50 * 1000 * 1000 };
    nanosleep(&t, NULL);
}

static void writeback_threads(void)
{
    char state = '?';
    int kupdated = thread_named("kupdated", &state);
    int bdflushd = thread_named("bdflush", &state);
    if (!ok(kupdated > 0 && bdflushd > 0, "kupdated and bdflush are running")) {
        skip(6, "no write-back threads found");
        return;
    }
    /* An interval of 0 stops kupdated at the end of the sleep it is in (500 ticks at most),
       until a continue comes. */
    bdflush(11, 0);
    struct timespec t = { 6, 0 };
    nanosleep(&t, NULL);
    thread_named("kupdated", &state);
    is_int(state, 'T', "with interval 0 kupdated stops");
    bdflush(11, 500);
    kill(kupdated, SIGCONT);
    pause_a_moment();
    thread_named("kupdated", &state);
    ok(state != 'T', "a continue with the interval back wakes it (state %c)", state);
    /* Stop and continue reach it, as the pause and resume of the periodic write-back. */
    is_err(kill(kupdated, SIGSTOP), 0, "SIGSTOP to kupdated");
    pause_a_moment();
    thread_named("kupdated", &state);
    is_int(state, 'T', "stops it");
    kill(kupdated, SIGCONT);
    pause_a_moment();
    thread_named("kupdated", &state);
    ok(state != 'T', "and SIGCONT resumes it (state %c)", state);
    /* bdflush blocks every signal. */
    kill(bdflushd, SIGSTOP);
    pause_a_moment();
    thread_named("bdflush", &state);
    ok(state != 'T', "SIGSTOP does not stop bdflush (state %c)", state);
}

int main(void)
{
    struct stat st;
    if (!on_this_system() || stat(UNIT, &st) != 0) {
        plan(1);
        skip(1, "the RAM-disk units are this system's test image's");
        return done_testing();
    }
    ok(S_ISBLK(st.st_mode) && st.st_rdev == 0x0103, "%s is block device 1,3", UNIT);
    int fd = open(UNIT, O_RDWR, 0);
    if (fd < 0)
        bail_out("cannot open %s: errno %d", UNIT, errno);
    /* Offsets past 2 GiB are a device's own business: the open makes the file a large one. */
    ok(fcntl(fd, F_GETFL, 0) == (O_RDWR | O_LARGEFILE), "the open added O_LARGEFILE");
    ioctls(fd);
    seeks(fd);
    ends(fd);
    read_only(fd);
    contents(fd);
    direct_and_minors();
    mapping();
    read_only_mounts();
    root_unit();
    lists();
    writeback_parameters();
    writeback_threads();
    return done_testing();
}
