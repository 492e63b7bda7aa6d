/* Memory under pressure as programs see it: swap areas turned on and off from user space (a
   RAM-disk unit with a header the host's mkswap made, and a swap file in an ext2 of its own),
   anonymous memory twice what is free going out to swap and coming back intact, with
   /proc/meminfo and /proc/swaps agreeing; many hogs at once; a shared anonymous mapping between
   parent and child through swap; swapoff bringing a living program's pages back; and with no
   swap the out-of-memory killer ending the hog while this program goes on. The areas are
   printed at the end ("# swapdump" lines) for the host to check with its own tools. Turning
   swap on needs this system's own test image (its units and data files): under another kernel
   the program skips. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#define PAGE 4096
#define WORDS (PAGE / 4)
#define STEP 64
#define BLKFLSBUF _IO(0x12, 97)
#define SWAP_FLAG_PREFER 0x8000

#define PARTITION "/dev/ram1"
#define FS_UNIT "/dev/ram2"
#define SWAPFILE "/mnt/swapfile"
#define SWAPFS "/tests/data/swapfs.img"
#define UNIT_PAGES 1024 /* a RAM-disk unit of 4096K */
/* The partition's area: the host's mkswap made it 448 pages of the unit. */
#define AREA_PAGES 448
#define SWAPFS_BYTES (512 * 1024)
/* The working set of a hog is twice what is left free; ballast (RAM-disk pages, which nothing
   reclaims) keeps that within what the areas hold. */
#define TARGET_FREE_PAGES 256
/* What the allocator keeps from programs: above the high watermark of the 16 MiB zone
   (3 x 4095 / 128 = 93 pages). */
#define RESERVE_PAGES 96
/* What the swapoff case's hog needs at the least beyond that reserve: more than the swap
   file's 62 slots, so that its pages reach the partition too. */
#define MIN_HOG_PAGES 80
/* The areas' own pages (the partition's unit, the swap file's ext2) and room for the hogs
   beside them; with less free the swap-area cases are skipped. */
#define SWAP_CASES_PAGES (AREA_PAGES + SWAPFS_BYTES / PAGE + RESERVE_PAGES + MIN_HOG_PAGES)
/* The tests of the swap-area cases, counted for their skip. */
#define SWAP_CASES_TESTS 26

static char page_buf[PAGE];

/* The decimal number at *p (after spaces and tabs), moving *p past it. */
static long decimal(char **p)
{
    long v = 0;
    while (**p == ' ' || **p == '\t')
        (*p)++;
    while (**p >= '0' && **p <= '9')
        v = v * 10 + (*(*p)++ - '0');
    return v;
}

/* Pages written to swap since boot: the second figure of /proc/stat's swap line. */
static long swapped_out(void)
{
    static char buf[4096];
    if (read_text("/proc/stat", buf, sizeof buf) <= 0)
        return -1;
    char *p = strstr(buf, "\nswap ");
    if (!p)
        return -1;
    p += 6;
    decimal(&p);
    return decimal(&p);
}

/* The line of /proc/swaps for path: its type, size and used (kB); 0 when it is not listed. */
struct swaps_line {
    char type[16];
    long size, used;
};
static int swaps_line(const char *path, struct swaps_line *out)
{
    static char buf[1024];
    if (read_text("/proc/swaps", buf, sizeof buf) <= 0)
        return 0;
    for (char *line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        char *p = line + 1;
        size_t n = strlen(path);
        if (strncmp(p, path, n) || p[n] != ' ')
            continue;
        p += n;
        while (*p == ' ')
            p++;
        size_t t = strcspn(p, "\t");
        if (t >= sizeof out->type)
            return 0;
        memcpy(out->type, p, t);
        out->type[t] = 0;
        p += t;
        out->size = decimal(&p);
        out->used = decimal(&p);
        return 1;
    }
    return 0;
}

static unsigned pattern(unsigned page, unsigned word, unsigned seed)
{
    return (page * 0x9e3779b1u) ^ (word << 20) ^ seed;
}

static void fill(volatile unsigned *m, unsigned pages, unsigned seed)
{
    for (unsigned i = 0; i < pages; i++)
        for (unsigned w = 0; w < WORDS; w += STEP)
            m[i * WORDS + w] = pattern(i, w, seed);
}

/* Pages whose pattern is not the one written. */
static unsigned count_bad(volatile unsigned *m, unsigned pages, unsigned seed)
{
    unsigned bad = 0;
    for (unsigned i = 0; i < pages; i++)
        for (unsigned w = 0; w < WORDS; w += STEP)
            if (m[i * WORDS + w] != pattern(i, w, seed)) {
                bad++;
                break;
            }
    return bad;
}

/* A child that maps `pages` of private anonymous memory and writes every page; with a pair of
   pipes it then says so and waits to be told to go on; then it checks every page. Exit 0 when
   none was lost, 1 when some was, 2 when the mapping failed. */
struct hog {
    pid_t pid;
    int ready, go; /* the parent's ends */
};
static int start_hog(struct hog *h, unsigned pages, int wait)
{
    int up[2] = { -1, -1 }, down[2] = { -1, -1 };
    if (wait && (pipe(up) < 0 || pipe(down) < 0))
        return -1;
    h->pid = fork();
    if (h->pid < 0)
        return -1;
    if (h->pid == 0) {
        volatile unsigned *m = mmap(NULL, (size_t)pages * PAGE, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            _exit(2);
        const unsigned seed = (unsigned)getpid() * 77u;
        fill(m, pages, seed);
        if (wait) {
            char c = 'r';
            write(up[1], &c, 1);
            read(down[0], &c, 1);
        }
        _exit(count_bad(m, pages, seed) ? 1 : 0);
    }
    if (wait) {
        close(up[1]);
        close(down[0]);
        h->ready = up[0];
        h->go = down[1];
    }
    return 0;
}
/* Waits until the hog has written all its pages; 1 when it did. */
static int hog_ready(struct hog *h)
{
    char c;
    return read(h->ready, &c, 1) == 1;
}
/* Lets the hog check its pages and waits for it; its status word. */
static int finish_hog(struct hog *h, int waited)
{
    int status = -1;
    if (waited) {
        char c = 'g';
        write(h->go, &c, 1);
        close(h->go);
        close(h->ready);
    }
    if (waitpid(h->pid, &status, 0) != h->pid)
        return -1;
    return status;
}

/* Ballast: RAM-disk pages that stay in memory, written 16 at a time to the two units in turn. */
static int ballast_fd[2] = { -1, -1 };
static int ballast_pages;
/* 16 more pages of ballast; 0 when both units are full or a write fails. */
static int add_ballast(void)
{
    static const char *const units[] = { "/dev/ram3", "/dev/ram4" };
    const int u = ballast_pages / UNIT_PAGES;
    if (u >= 2)
        return 0;
    if (ballast_fd[u] < 0 && (ballast_fd[u] = open(units[u], O_RDWR, 0)) < 0)
        return 0;
    memset(page_buf, 0x5a, sizeof page_buf);
    for (int k = 0; k < 16; k++)
        if (write(ballast_fd[u], page_buf, PAGE) != PAGE)
            return 0;
    ballast_pages += 16;
    return 1;
}
/* Ballast until what is left free is about `target`. */
static void pin_memory(long target)
{
    while (free_memory_pages() > target && add_ballast())
        ;
}
static void release_memory(void)
{
    diag("free %ld pages before the ballast goes", free_memory_pages());
    for (int u = 0; u < 2; u++)
        if (ballast_fd[u] >= 0) {
            if (ioctl(ballast_fd[u], BLKFLSBUF, NULL) < 0)
                diag("BLKFLSBUF: errno %d", errno);
            close(ballast_fd[u]);
            ballast_fd[u] = -1;
        }
    ballast_pages = 0;
    diag("free %ld pages after", free_memory_pages());
}

/* Writes `pages` pages to a unit: first `first` (a header), then zeros, so that the unit's own
   pages exist before memory gets short. */
static int write_unit(const char *dev, const char *first, int first_len, int pages)
{
    int fd = open(dev, O_RDWR, 0);
    if (fd < 0)
        return -1;
    int good = write(fd, first, first_len) == first_len;
    memset(page_buf, 0, sizeof page_buf);
    for (int i = first_len / PAGE; good && i < pages; i++)
        good = write(fd, page_buf, PAGE) == PAGE;
    close(fd);
    return good ? 0 : -1;
}

/* Copies a file of the image to a unit; its length or -1. */
static int copy_to_unit(const char *src, const char *dev)
{
    int in = open(src, O_RDONLY, 0), out = open(dev, O_RDWR, 0), len = 0, n;
    while (in >= 0 && out >= 0 && (n = read(in, page_buf, PAGE)) > 0 && write(out, page_buf, n) == n)
        len += n;
    close(in);
    close(out);
    return in >= 0 && out >= 0 ? len : -1;
}

static void swapon_errors(void)
{
    static const struct {
        const char *path;
        int err;
        const char *what;
    } cases[] = {
        { "/nosuch", ENOENT, "a path that does not exist" },
        { PARTITION, EINVAL, "a unit with no swap signature" },
        { "/tests", EINVAL, "a directory" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        errno = 0;
        int r = swapon(cases[i].path, 0);
        ok(r == -1 && errno == cases[i].err, "swapon of %s gives errno %d (%d, %d)",
           cases[i].what, cases[i].err, r, errno);
    }
    errno = 0;
    ok(swapoff(PARTITION) == -1 && errno == EINVAL, "swapoff of an area that is not on: EINVAL");
    /* Without the administrator capability both calls are refused before the path is looked
       at: a path that does not exist gives EPERM too. */
    static const char *const unprivileged[] = { PARTITION, "/nosuch" };
    for (unsigned i = 0; i < 2; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setuid(1000) < 0)
                _exit(1);
            errno = 0;
            if (swapon(unprivileged[i], 0) != -1 || errno != EPERM)
                _exit(2);
            errno = 0;
            if (swapoff(unprivileged[i]) != -1 || errno != EPERM)
                _exit(3);
            _exit(0);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ok(WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "as uid 1000, swapon and swapoff of %s give EPERM (status %#x)", unprivileged[i],
           (unsigned)status);
    }
}

/* The swap partition: mkswap's header and the rest of its area on a unit. */
static int partition_on(void)
{
    static char header[PAGE + 1];
    if (!ok(read_text("/tests/data/swap-header", header, sizeof header) == PAGE,
            "the image carries the host's swap header page")) {
        return 0;
    }
    ok(write_unit(PARTITION, header, PAGE, AREA_PAGES) == 0, "the area is written whole");
    const long total_before = meminfo_kb("SwapTotal");
    if (!ok(swapon(PARTITION, 0) == 0, "swapon of the partition (errno %d)", errno))
        return 0;
    errno = 0;
    ok(swapon(PARTITION, 0) == -1 && errno == EBUSY, "the same area again: EBUSY");
    struct swaps_line l;
    /* mkswap's last page is 447 on an area of 448 pages: slots 1 to 446, 1784 kB. */
    ok(swaps_line(PARTITION, &l) && !strcmp(l.type, "partition") && l.size == 1784 && l.used == 0,
       "/proc/swaps lists it: partition, 1784 kB, none used");
    is_int(meminfo_kb("SwapTotal") - total_before, 1784, "SwapTotal grew by the area's 1784 kB");
    is_int(meminfo_kb("SwapFree"), meminfo_kb("SwapTotal"), "all of it free");
    return 1;
}

/* A hog twice the size of free memory, looked at while its pages are out. */
static void twice_free_memory(void)
{
    /* What the caches hold would otherwise make room for much of the hog: a first hog larger
       than free memory takes their pages, and what it leaves free at its exit is free. */
    struct hog first;
    if (start_hog(&first, (unsigned)(free_memory_pages() + 400), 1) == 0) {
        hog_ready(&first);
        finish_hog(&first, 1);
    }
    pin_memory(TARGET_FREE_PAGES);
    const long free = free_memory_pages();
    const long out_before = swapped_out();
    const unsigned pages = (unsigned)(2 * free);
    diag("free %ld pages, hog of %u pages, cached %ld kB buffers %ld kB", free, pages, meminfo_kb("Cached"), meminfo_kb("Buffers"));
    struct hog h;
    if (!ok(start_hog(&h, pages, 1) == 0 && hog_ready(&h), "a hog of twice the free memory wrote all its pages")) {
        skip(4, "no hog");
        return;
    }
    struct swaps_line l;
    const long total = meminfo_kb("SwapTotal"), sfree = meminfo_kb("SwapFree");
    const int listed = swaps_line(PARTITION, &l);
    ok(listed && l.used >= (long)(pages - free) * 4 / 2,
       "/proc/swaps shows the pages out (%ld kB used)", listed ? l.used : -1);
    ok(listed && total - sfree == l.used, "meminfo's SwapTotal - SwapFree (%ld) is /proc/swaps' used",
       total - sfree);
    ok(swapped_out() - out_before >= (long)(pages - free) / 2, "/proc/stat counts the pages written out");
    is_int(finish_hog(&h, 1), 0, "the hog found every page as it wrote it");
    ok(swaps_line(PARTITION, &l) && l.used * 2 < total - sfree,
       "its slots are given back at its exit (%ld kB used)", l.used);
}

static void many_hogs(void)
{
    enum { N = 4 };
    const unsigned pages = (unsigned)(2 * free_memory_pages() / N);
    struct hog h[N];
    int started = 0;
    for (int i = 0; i < N; i++)
        started += start_hog(&h[i], pages, 0) == 0;
    int good = 0;
    for (int i = 0; i < started; i++)
        good += finish_hog(&h[i], 0) == 0;
    ok(started == N && good == N, "%d hogs of %u pages at once each find all their pages (%d)", N,
       pages, good);
}

/* Parent and child share an anonymous mapping; a hog pushes it out between their turns. */
static void shared_through_swap(void)
{
    const unsigned pages = 64;
    volatile unsigned *m = mmap(NULL, pages * PAGE, PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (!ok(m != MAP_FAILED, "a shared anonymous mapping")) {
        skip(3, "no mapping");
        return;
    }
    fill(m, pages, 1);
    const long out_before = swapped_out();
    struct hog h;
    /* One and a half times what is free: enough to push the mapping out, within the areas. */
    start_hog(&h, (unsigned)(3 * free_memory_pages() / 2), 0);
    ok(finish_hog(&h, 0) == 0 && swapped_out() - out_before >= (long)pages,
       "a hog pushed memory out (%ld pages written)", swapped_out() - out_before);
    pid_t child = fork();
    if (child == 0) {
        unsigned bad = count_bad(m, pages, 1);
        fill(m, pages, 2);
        _exit(bad ? 1 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    is_int(status, 0, "the child reads the parent's data");
    is_int(count_bad(m, pages, 2), 0, "the parent reads the child's");
    munmap((void *)m, pages * PAGE);
}

/* The swap file: its ext2 is copied to a unit and mounted; the file goes on at a higher
   priority than the partition. Then, with a hog's pages out on both, swapoff of both. */
static void swap_file_and_swapoff(void)
{
    ok(copy_to_unit(SWAPFS, FS_UNIT) == SWAPFS_BYTES && mount(FS_UNIT, "/mnt", "ext2", 0, NULL) == 0,
       "the ext2 holding the swap file is mounted (errno %d)", errno);
    if (!ok(swapon(SWAPFILE, SWAP_FLAG_PREFER | 10) == 0, "swapon of the swap file (errno %d)", errno)) {
        skip(5, "no swap file");
        return;
    }
    struct swaps_line l;
    /* 64 pages, last page 63: slots 1 to 62. */
    ok(swaps_line(SWAPFILE, &l) && !strcmp(l.type, "file") && l.size == 248 && l.used == 0,
       "/proc/swaps lists it: file, 248 kB, none used");

    /* The hog fits in what is free without ballast, less the allocator's reserve, so that its
       pages can all come back when the ballast goes; then ballast pushes them out until they
       fill the file and reach the partition (what the cache gives up first is not known). */
    release_memory();
    long room = free_memory_pages();
    if (room < RESERVE_PAGES + MIN_HOG_PAGES) {
        /* Earlier programs leave caches (slab, inodes, dentries) that only reclaim gives back. */
        reclaim_into_free_memory(RESERVE_PAGES + MIN_HOG_PAGES + 16);
        room = free_memory_pages();
        diag("free %ld pages once the caches gave back what they could", room);
    }
    struct swaps_line p;
    const long partition_before = swaps_line(PARTITION, &p) ? p.used : -1;
    if (room < RESERVE_PAGES + MIN_HOG_PAGES) {
        skip(4, "only %ld pages free for the hog of the swapoff case, it needs %d", room,
             RESERVE_PAGES + MIN_HOG_PAGES);
        swapoff(SWAPFILE);
        swapoff(PARTITION);
        ok(umount("/mnt") == 0, "the swap file's filesystem is unmounted");
        return;
    }
    struct hog h;
    const unsigned pages = (unsigned)(room - RESERVE_PAGES);
    int ready = start_hog(&h, pages, 1) == 0 && hog_ready(&h);
    long file_most = 0; /* the most of the file seen in use */
    while (ready && swaps_line(PARTITION, &p) && p.used <= partition_before && add_ballast())
        if (swaps_line(SWAPFILE, &l) && l.used > file_most)
            file_most = l.used;
    if (swaps_line(SWAPFILE, &l) && l.used > file_most)
        file_most = l.used;
    diag("free %ld pages of %ld, hog of %u pages, ballast of %d", free_memory_pages(), room, pages,
         ballast_pages);
    /* The file's slots go first. A few of its pages may come back in meanwhile (how many
       depends on when reclaim runs against the ballast), so the most seen in use is what
       counts: all of the file but four pages. */
    ok(ready && file_most >= 232 && swaps_line(PARTITION, &p) && p.used > partition_before,
       "the hog's pages fill the file and go on to the partition (file at most %ld kB, "
       "partition %ld kB from %ld)", file_most, p.used, partition_before);
    /* Room for the pages to come back. */
    release_memory();
    ok(swapoff(SWAPFILE) == 0 && swapoff(PARTITION) == 0, "swapoff of both with the pages out");
    ok(!swaps_line(SWAPFILE, &l) && !swaps_line(PARTITION, &l) && meminfo_kb("SwapTotal") == 0,
       "neither is listed and SwapTotal is 0");
    is_int(ready ? finish_hog(&h, 1) : -1, 0, "the hog finds every page back");
    ok(umount("/mnt") == 0, "the swap file's filesystem is unmounted");
}

/* With no swap the killer ends the hog: asked to end (SIGTERM) while it holds the raw-I/O
   capability (root), killed when it does not. */
static void out_of_memory(void)
{
    char old[16] = "0\n";
    read_text("/proc/sys/vm/overcommit_memory", old, sizeof old);
    int fd = open("/proc/sys/vm/overcommit_memory", O_WRONLY, 0);
    ok(fd >= 0 && write(fd, "1\n", 2) == 2, "overcommit allowed, so the mapping is made");
    close(fd);
    const long before = free_memory_pages();
    pin_memory(TARGET_FREE_PAGES);
    static const struct {
        uid_t uid;
        int sig;
    } cases[] = { { 0, SIGTERM }, { 1000, SIGKILL } };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* All of memory: more than reclaim can make room for, whatever the caches hold. */
        const unsigned pages = (unsigned)(meminfo_kb("MemTotal") / 4);
        pid_t pid = fork();
        if (pid == 0) {
            if (cases[i].uid && setuid(cases[i].uid) < 0)
                _exit(3);
            volatile unsigned *m = mmap(NULL, (size_t)pages * PAGE, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                _exit(2);
            fill(m, pages, 3);
            _exit(0);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ok(WIFSIGNALED(status) && WTERMSIG(status) == cases[i].sig,
           "uid %u: the hog of %u pages ends by signal %d (status %#x)", (unsigned)cases[i].uid,
           pages, cases[i].sig, status);
        /* The killer's own report names its victim: the hog, no other process. */
        static char log[16384];
        char want[64];
        int n = syslog_ctl(3, log, sizeof log - 1);
        log[n > 0 ? n : 0] = 0;
        snprintf(want, sizeof want, "Out of Memory: Killed process %d (swap).", pid);
        char *last = NULL;
        for (char *q = strstr(log, "Out of Memory: Killed process"); q; q = strstr(q + 1, "Out of Memory: Killed process"))
            last = q;
        ok(last && !strncmp(last, want, strlen(want)), "the kernel's log names the hog, %d, as the last one killed", pid);
    }
    release_memory();
    /* What reclaim took from the caches for the hogs may come back; the hogs' pages must. */
    ok(free_memory_pages() >= before - 32, "the hogs' memory is free again (%ld pages, %ld before)",
       free_memory_pages(), before);
    fd = open("/proc/sys/vm/overcommit_memory", O_WRONLY, 0);
    write(fd, old, strlen(old));
    close(fd);
}

/* A unit's first bytes as "# swapdump NAME OFFSET HEX" lines of 1 kB: only the blocks that
   differ from the file `base` when one is given. */
static void dump(const char *name, const char *dev, const char *base, int bytes)
{
    static const char hex[] = "0123456789abcdef";
    static char line[2 * 1024 + 1];
    int fd = open(dev, O_RDONLY, 0), bfd = base ? open(base, O_RDONLY, 0) : -1;
    for (int off = 0; fd >= 0 && off < bytes; off += 1024) {
        char block[1024], was[1024];
        if (read(fd, block, sizeof block) != (ssize_t)sizeof block)
            break;
        if (bfd >= 0 && read(bfd, was, sizeof was) == (ssize_t)sizeof was &&
            !memcmp(block, was, sizeof block))
            continue;
        for (int k = 0; k < 1024; k++) {
            line[2 * k] = hex[(unsigned char)block[k] >> 4];
            line[2 * k + 1] = hex[block[k] & 15];
        }
        line[2048] = 0;
        printf("# swapdump %s %d %s\n", name, off, line);
    }
    printf("# swapdump %s end\n", name);
    close(fd);
    close(bfd);
}

int main(void)
{
    char version[64];
    int here = read_text("/proc/version", version, sizeof version) > 0 &&
               !strncmp(version, "Tavro version ", 14) && getpid() > 1 &&
               access("/tests/data/swap-header", R_OK) == 0;
    if (!here) {
        plan(1);
        skip(1, "swap areas need this system's test image");
        return done_testing();
    }
    /* A hog that something killed gives a failed test at its pipe, not the end of this
       program. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    rt_sigaction(SIGPIPE, &sa, NULL, sizeof(sigset_t));
    swapon_errors();
    long free = free_memory_pages();
    diag("free %ld pages at the start", free);
    if (free < SWAP_CASES_PAGES) {
        reclaim_into_free_memory(SWAP_CASES_PAGES + 16);
        free = free_memory_pages();
        diag("free %ld pages once the caches gave back what they could", free);
    }
    static char short_of_memory[128];
    if (free < SWAP_CASES_PAGES) {
        /* Only the test image runs this part, and its memory is known: too little free is a
           fault of the image (something earlier kept pages), not a reason to lose the cases
           silently. */
        snprintf(short_of_memory, sizeof short_of_memory, "only %ld pages free: the swap areas "
                 "on RAM-disk units and their hogs need %d", free, (int)SWAP_CASES_PAGES);
        ok(0, "%s", short_of_memory);
        skip(SWAP_CASES_TESTS - 1, "%s", short_of_memory);
    } else if (partition_on()) {
        twice_free_memory();
        many_hogs();
        shared_through_swap();
        swap_file_and_swapoff();
    }
    release_memory();
    out_of_memory();
    if (short_of_memory[0]) {
        printf("# swapdump skipped: %s\n", short_of_memory);
    } else {
        dump("partition", PARTITION, NULL, PAGE);
        dump("swapfs", FS_UNIT, SWAPFS, SWAPFS_BYTES);
    }
    /* The units' memory goes back for the programs after this one. */
    static const char *const units[] = { PARTITION, FS_UNIT };
    for (unsigned i = 0; i < 2; i++) {
        int fd = open(units[i], O_RDONLY, 0);
        ok(fd >= 0 && ioctl(fd, BLKFLSBUF, NULL) == 0, "%s is emptied", units[i]);
        close(fd);
    }
    return done_testing();
}
