/* The memory calls as a program sees them: mmap's argument checks and their errors, MAP_FIXED
   over a mapping, shared and private file mappings after writes and the bus error beyond the end
   of the file, munmap's splits, mprotect over holes and read-only files, mremap's shrink, growth
   in place and moves, the break, mlock and mlockall with their limits and privilege, msync,
   madvise and mincore with their range walk, file offsets kept through splits and moves, the
   signals faults raise, the very next access after a mapping change, more processes than there
   are address-space numbers, a tracer's reads, direct I/O, sendfile, the locked-page count,
   overcommit, and the stack and address-space limits.
   Under qemu-mipsel the host kernel answers the portable rows (qemu-mipsel itself keeps the
   guest's map for mprotect, mremap, madvise and the break, so those rows are checked here only).
   Where a modern host differs by design (checked only when /proc/version shows this system): a
   length of 0 returns the hint, a range without a mapping is EFAULT for mprotect and msync, msync
   takes MS_SYNC with MS_ASYNC, mlock needs the capability whatever the limit, madvise
   (MADV_WILLNEED) wants a file it can read, mincore answers only for file mappings, user space
   ends at 0x7fff8000 and free space is searched from 0x2aaa8000 up, the break keeps one free page
   below the next mapping, locking does not merge regions, every non-zero overcommit value allows
   everything, and a tracer reads past the end of a file mapping. */
#include <abi/ipc.h>
#include <abi/resource.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#define PAGE 4096
#define FAIL MAP_FAILED

static int here;
static char path[64];

/* A file of two pages: page 0 all 'a', page 1 all 'b'; opened with mode. */
static int two_page_file(int mode)
{
    return open(path, mode, 0);
}

static void make_file(void)
{
    char buf[PAGE];
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        bail_out("cannot create %s: errno %d", path, errno);
    memset(buf, 'a', PAGE);
    write(fd, buf, PAGE);
    memset(buf, 'b', PAGE);
    write(fd, buf, PAGE);
    close(fd);
}

/* Runs fn(arg) in a child with core files off; returns the signal that ended it (0 when it
   exited, then *code holds its exit code). */
static int in_child(void (*fn)(void *), void *arg, int *code)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = { 0, 0 };
        setrlimit(RLIMIT_CORE, &none);
        fn(arg);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (code)
        *code = WEXITSTATUS(status);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

static void read_byte(void *p)
{
    volatile char c = *(volatile char *)p;
    (void)c;
}

static void write_byte(void *p)
{
    *(volatile char *)p = 1;
}

/* write() of ten bytes from p to a pipe; exits with the errno of a failure. */
static void write_from(void *p)
{
    int fds[2];
    pipe(fds);
    errno = 0;
    long n = write(fds[1], p, 10);
    _exit(n < 0 ? errno : 0);
}

static void *anon(void *addr, size_t len, int prot, int flags)
{
    return mmap(addr, len, prot, flags | MAP_ANONYMOUS, -1, 0);
}

/* --- mmap's checks --------------------------------------------------------------------------- */

enum { ANON, RDONLY, WRONLY, RDWR, APPEND, PIPE, BADFD, DIR, PROC };

static void mmap_checks(void)
{
    static const struct {
        unsigned long addr, len;
        int prot, flags, fd, err;
        int here_only;
        const char *what;
        long off;
    } cases[] = {
        { 0x20000001, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, ANON, EINVAL, 0, "a fixed address not page aligned", 0 },
        { 0, PAGE, PROT_READ, 0, ANON, EINVAL, 0, "mapping type 0", 0 },
        { 0, PAGE, PROT_READ, 4, ANON, EINVAL, 0, "mapping type 4", 0 },
        { 0, PAGE, PROT_READ, MAP_PRIVATE, WRONLY, EACCES, 0, "a private mapping of a file open only for writing", 0 },
        { 0, PAGE, PROT_READ, MAP_SHARED, WRONLY, EACCES, 0, "a shared mapping of a file open only for writing", 0 },
        { 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, RDONLY, EACCES, 0, "a shared writable mapping of a read-only file", 0 },
        { 0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, RDONLY, 0, 0, "a private writable mapping of a read-only file", 0 },
        { 0, PAGE, PROT_READ, MAP_SHARED, RDONLY, 0, 0, "a shared read-only mapping of a read-only file", 0 },
        { 0, PAGE, PROT_READ, MAP_PRIVATE, PIPE, ENODEV, 0, "a pipe", 0 },
        { 0, PAGE, PROT_READ, MAP_PRIVATE, BADFD, EBADF, 0, "a descriptor that is not open", 0 },
        { 0, 0x80000000, PROT_READ, MAP_PRIVATE, ANON, EINVAL, 1, "a length above the user limit", 0 },
        { 0x7fff8000, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, ANON, ENOMEM, 1, "a fixed page at the user limit", 0 },
        { 0x7fff7000, 2 * PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, ANON, ENOMEM, 1, "two pages reaching past the user limit", 0 },
        { 0, PAGE, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, RDONLY, EINVAL, 1, "a file mapping that grows down", 0 },
        /* The search for free space starts at 0x2aaa8000 and never looks below it. */
        { 0, 0x56000000, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE, ANON, ENOMEM, 1, "more than fits above 0x2aaa8000", 0 },
        { 0x2aaa8000, 0x55000000, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE, ANON, 0, 1, "what fits below the stack, with a hint", 0 },
        { 0, PAGE, PROT_READ, MAP_PRIVATE, RDONLY, EINVAL, 0, "an offset not page aligned", 100 },
        { 0, PAGE, PROT_NONE, MAP_SHARED, WRONLY, EACCES, 0, "a PROT_NONE shared mapping of a file open only for writing", 0 },
        { 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, APPEND, 0, 0, "a shared writable mapping of a file open for appending", 0 },
        /* The host takes MAP_SHARED | MAP_PRIVATE for MAP_SHARED_VALIDATE. */
        { 0, PAGE, PROT_READ, MAP_SHARED | MAP_PRIVATE, ANON, EINVAL, 1, "MAP_SHARED and MAP_PRIVATE together", 0 },
        { 0, PAGE, PROT_READ, MAP_SHARED | MAP_PRIVATE, RDWR, EINVAL, 1, "a file with MAP_SHARED and MAP_PRIVATE together", 0 },
        /* The host refuses a length of 0 first; here the mmap operation is asked for first. */
        { 0, 0, PROT_READ, MAP_PRIVATE, PIPE, ENODEV, 1, "a pipe, for a length of 0", 0 },
        /* The offset -4096 is page -1 (divided as a signed value): two pages from it wrap around
           (the host says EOVERFLOW). */
        { 0, 2 * PAGE, PROT_READ, MAP_PRIVATE, RDONLY, EINVAL, 1, "an offset whose pages wrap around", -PAGE },
        { 0, PAGE, PROT_READ, MAP_PRIVATE, DIR, ENODEV, 0, "a directory", 0 },
        { 0, PAGE, PROT_READ, MAP_PRIVATE, PROC, ENODEV, 0, "a /proc file", 0 },
    };
    int pipe_fd[2];
    pipe(pipe_fd);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (cases[i].here_only && !here) {
            skip(1, "where this system differs from the host: %s", cases[i].what);
            continue;
        }
        int fd = -1, flags = cases[i].flags;
        switch (cases[i].fd) {
        case ANON: flags |= MAP_ANONYMOUS; break;
        case RDONLY: fd = two_page_file(O_RDONLY); break;
        case WRONLY: fd = two_page_file(O_WRONLY); break;
        case RDWR: fd = two_page_file(O_RDWR); break;
        case APPEND: fd = two_page_file(O_RDWR | O_APPEND); break;
        case PIPE: fd = pipe_fd[0]; break;
        case BADFD: fd = 99; break;
        case DIR: fd = open("/tmp", O_RDONLY, 0); break;
        case PROC: fd = open("/proc/self/status", O_RDONLY, 0); break;
        }
        errno = 0;
        void *m = mmap((void *)cases[i].addr, cases[i].len, cases[i].prot, flags, fd, cases[i].off);
        int err = m == FAIL ? errno : 0;
        ok(err == cases[i].err, "mmap of %s: errno %d (got %d)", cases[i].what, cases[i].err, err);
        if (m != FAIL)
            munmap(m, cases[i].len);
        if (fd >= 0 && cases[i].fd != PIPE)
            close(fd);
    }
    close(pipe_fd[0]);
    close(pipe_fd[1]);

    if (here) {
        errno = 0;
        void *m = mmap((void *)0x12345, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ok(m == (void *)0x12345, "a length of 0 maps nothing and returns the hint unchanged");
        /* The program's own image is mapped deny-write; a child's copy and exit keep it so. */
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, NULL, 0);
        errno = 0;
        int fd = open("/tests/mm", O_WRONLY, 0);
        ok(fd == -1 && errno == ETXTBSY, "the running program's file cannot be opened for writing: ETXTBSY");
        if (fd >= 0)
            close(fd);
        /* Where a mapping without MAP_FIXED goes: the hint rounded up to a page when the range
           there is free and below the user limit, else the first gap from 0x2aaa8000 up. */
        char *first = anon(NULL, PAGE, PROT_READ, MAP_PRIVATE);
        munmap(first, PAGE);
        char *hinted = anon((void *)0x30000123, PAGE, PROT_READ, MAP_PRIVATE);
        char *on_data = anon((void *)((unsigned long)&here & ~(PAGE - 1UL)), PAGE, PROT_READ, MAP_PRIVATE);
        munmap(on_data, PAGE);
        char *too_high = anon((void *)0x7fff7000, 2 * PAGE, PROT_READ, MAP_PRIVATE);
        munmap(too_high, 2 * PAGE);
        munmap(hinted, PAGE);
        ok((unsigned long)first >= 0x2aaa8000 && hinted == (char *)0x30001000 && on_data == first,
           "a free hint is rounded up to a page (%p); one over a mapping gives the first gap from "
           "0x2aaa8000 (%p, %p)", hinted, first, on_data);
        ok(too_high == first, "so does a hint whose range would pass the user limit (%p)", too_high);
    } else {
        skip(4, "the host refuses a length of 0, places mappings its own way, and qemu-mipsel maps "
             "the program without denying writes");
    }
    /* mmap2 takes the offset in pages. */
    int pfd = two_page_file(O_RDONLY);
    char *second = mmap2(NULL, PAGE, PROT_READ, MAP_PRIVATE, pfd, 1);
    ok(second != FAIL && second[0] == 'b', "mmap2 with page offset 1 maps the file's second page");
    if (second != FAIL)
        munmap(second, PAGE);
    if (here) {
        /* (The host maps page 0xffffffff far past the end of the file.) */
        errno = 0;
        ok(mmap2(NULL, PAGE, PROT_READ, MAP_PRIVATE, pfd, -1) == FAIL && errno == EINVAL,
           "mmap2 with a page offset whose page wraps around: EINVAL");
    } else {
        skip(1, "the host maps a page offset of 0xffffffff far past the end of the file");
    }
    close(pfd);
    /* MAP_DENYWRITE is not the program's to ask for: the file stays open for writers. */
    int fd = two_page_file(O_RDONLY);
    char *m = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, fd, 0);
    errno = 0;
    int writer = open(path, O_WRONLY, 0);
    ok(m != FAIL && writer >= 0, "with MAP_DENYWRITE from a program the file can still be opened for writing (%d)", errno);
    if (writer >= 0)
        close(writer);
    if (m != FAIL)
        munmap(m, PAGE);
    close(fd);
}

/* --- MAP_FIXED, file mappings after writes, beyond the end ------------------------------------ */

static void fixed_and_files(void)
{
    char *m = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    memset(m, 0x5a, 3 * PAGE);
    char *f = anon(m + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
    ok(f == m + PAGE && f[0] == 0 && f[PAGE - 1] == 0, "MAP_FIXED over a mapping gives fresh zero pages");
    ok(m[0] == 0x5a && m[2 * PAGE] == 0x5a, "the pages on either side keep their contents");
    munmap(m, 3 * PAGE);

    int fd = two_page_file(O_RDWR);
    char *sh = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    char *pr = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (!ok(sh != FAIL && pr != FAIL, "a shared and a private mapping of one file")) {
        close(fd);
        return;
    }
    char c = 0;
    sh[10] = 'S';
    pread(fd, &c, 1, 10);
    ok(c == 'S', "a store through the shared mapping reaches the file");
    ok(pr[10] == 'S', "the private mapping sees it while it has not written the page");
    pr[PAGE + 10] = 'P';
    pread(fd, &c, 1, PAGE + 10);
    ok(c == 'b' && sh[PAGE + 10] == 'b', "a store through the private mapping stays private");
    pwrite(fd, "W", 1, PAGE + 20);
    ok(sh[PAGE + 20] == 'W' && pr[PAGE + 20] == 'b', "a write() shows in the shared mapping, not in the copied page");
    ok(msync(sh, 2 * PAGE, MS_SYNC) == 0, "msync(MS_SYNC) of the shared mapping");
    munmap(sh, 2 * PAGE);
    munmap(pr, 2 * PAGE);

    /* A file of 100 bytes mapped for two pages: the rest of page 0 reads zeros, page 1 is
       beyond the end. */
    ftruncate(fd, 100);
    char *e = mmap(NULL, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
    if (ok(e != FAIL, "a two-page mapping of a 100-byte file")) {
        ok(e[99] == 'a' && e[100] == 0 && e[PAGE - 1] == 0, "the first page holds the file and then zeros");
        is_int(in_child(read_byte, e + PAGE, NULL), SIGBUS, "a load from the page beyond the end of the file: SIGBUS");
        /* The kernel's own load from there fails the call and still sends SIGBUS, which the
           program gets on its way back (the host only fails the call with EFAULT). */
        int code = -1, sig = in_child(write_from, e + PAGE, &code);
        ok(here ? sig == SIGBUS : sig == 0 && code == EFAULT,
           "a write() from that page: %s (%d, %d)", here ? "SIGBUS" : "EFAULT", sig, code);
        munmap(e, 2 * PAGE);
    }
    close(fd);
    make_file();
}

/* --- munmap ---------------------------------------------------------------------------------- */

static void munmap_checks(void)
{
    char *m = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    memset(m, 7, 3 * PAGE);
    errno = 0;
    ok(munmap(m + 1, PAGE) == -1 && errno == EINVAL, "munmap of an address not page aligned: EINVAL");
    errno = 0;
    ok(munmap(m, 0) == -1 && errno == EINVAL, "munmap of length 0: EINVAL");
    ok(munmap(m + PAGE, PAGE) == 0, "munmap of the middle page");
    is_int(in_child(read_byte, m + PAGE, NULL), SIGSEGV, "the middle page is gone: SIGSEGV");
    ok(m[0] == 7 && m[2 * PAGE] == 7, "both neighbours stay");
    ok(munmap(m + PAGE, PAGE) == 0, "munmap of a range with no mapping: 0");
    munmap(m, 3 * PAGE);
    if (here) {
        errno = 0;
        ok(munmap((void *)0x7fff8000, PAGE) == -1 && errno == EINVAL, "munmap at the user limit: EINVAL");
    } else {
        skip(1, "the host's user limit is elsewhere");
    }
}

/* --- mprotect -------------------------------------------------------------------------------- */

static void mprotect_checks(void)
{
    char *m = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    errno = 0;
    ok(mprotect(m + 1, PAGE, PROT_READ) == -1 && errno == EINVAL, "mprotect of an address not page aligned: EINVAL");
    if (here) {
        errno = 0;
        ok(mprotect(m, PAGE, 0x10) == -1 && errno == EINVAL, "mprotect with an unknown protection bit: EINVAL");
        ok(mprotect(m, 0, PROT_READ) == 0, "mprotect of length 0: 0");
    } else {
        skip(2, "qemu-mipsel checks mprotect's arguments itself");
    }
    ok(mprotect(m + PAGE, PAGE, PROT_NONE) == 0, "mprotect of the middle page to PROT_NONE");
    is_int(in_child(read_byte, m + PAGE, NULL), SIGSEGV, "a load from it: SIGSEGV");
    is_int(in_child(write_byte, m + 2 * PAGE, NULL), 0, "the page after it stays writable");
    munmap(m + PAGE, PAGE);
    if (here) {
        /* [m, m + 3 pages) with a hole in the middle. */
        errno = 0;
        ok(mprotect(m, 3 * PAGE, PROT_READ) == -1 && errno == EFAULT, "mprotect over a hole: EFAULT");
        is_int(in_child(write_byte, m, NULL), SIGSEGV, "the part before the hole is read-only now");
        is_int(in_child(write_byte, m + 2 * PAGE, NULL), 0, "the part after the hole is unchanged");
        errno = 0;
        ok(mprotect(m + PAGE, PAGE, PROT_READ) == -1 && errno == EFAULT, "mprotect of a range with no mapping: EFAULT");
    } else {
        skip(4, "the host answers ENOMEM for a range without a mapping");
    }
    munmap(m, 3 * PAGE);

    int fd = two_page_file(O_RDONLY);
    char *sh = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, 0);
    char *pr = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
    errno = 0;
    ok(mprotect(sh, PAGE, PROT_READ | PROT_WRITE) == -1 && errno == EACCES,
       "making a shared mapping of a read-only file writable: EACCES");
    ok(mprotect(pr, PAGE, PROT_READ | PROT_WRITE) == 0, "making a private one writable: 0");
    pr[0] = 'x';
    char c = 0;
    pread(fd, &c, 1, 0);
    ok(c == 'a' && sh[0] == 'a', "its store stays private");
    munmap(sh, PAGE);
    munmap(pr, PAGE);
    close(fd);
}

/* --- mremap ---------------------------------------------------------------------------------- */

static void mremap_checks(void)
{
    char *m = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    memset(m, 3, 4 * PAGE);
    munmap(m + 2 * PAGE, 2 * PAGE);
    static const struct {
        long off, old_len, new_len;
        int flags;
        long new_off;
        int err;
        int here_only; /* qemu-mipsel remaps for the guest itself and answers otherwise */
        const char *what;
    } cases[] = {
        { 1, PAGE, 2 * PAGE, MREMAP_MAYMOVE, 0, EINVAL, 0, "an address not page aligned" },
        { 0, PAGE, 2 * PAGE, 8, 0, EINVAL, 1, "an unknown flag" },
        { 0, PAGE, 2 * PAGE, MREMAP_FIXED, 8 * PAGE, EINVAL, 0, "MREMAP_FIXED without MREMAP_MAYMOVE" },
        { 0, PAGE, 2 * PAGE, MREMAP_FIXED | MREMAP_MAYMOVE, 8 * PAGE + 1, EINVAL, 0, "a new address not page aligned" },
        { 0, 2 * PAGE, 2 * PAGE, MREMAP_FIXED | MREMAP_MAYMOVE, PAGE, EINVAL, 0, "a new range overlapping the old" },
        { 0, 2 * PAGE, 0, MREMAP_MAYMOVE, 0, EINVAL, 1, "a new length of 0" },
        { 2 * PAGE, PAGE, 2 * PAGE, MREMAP_MAYMOVE, 0, EFAULT, 1, "an address with no mapping" },
        { 0, 3 * PAGE, 4 * PAGE, MREMAP_MAYMOVE, 0, EFAULT, 0, "an old length past the region's end" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (cases[i].here_only && !here) {
            skip(1, "qemu-mipsel answers mremap with %s itself", cases[i].what);
            continue;
        }
        errno = 0;
        void *r = mremap(m + cases[i].off, cases[i].old_len, cases[i].new_len, cases[i].flags,
                         m + cases[i].new_off);
        int err = r == FAIL ? errno : 0;
        ok(err == cases[i].err, "mremap with %s: errno %d (got %d)", cases[i].what, cases[i].err, err);
    }

    if (!here) {
        skip(12, "qemu-mipsel grows and moves mappings for the guest itself");
        munmap(m, 2 * PAGE);
        return;
    }
    ok(mremap(m, 2 * PAGE, 4 * PAGE, 0, NULL) == m, "growing into the free pages after it stays in place");
    ok(m[3 * PAGE] == 0 && m[PAGE] == 3, "the new pages read zeros, the old ones keep theirs");
    ok(mremap(m, 4 * PAGE, PAGE, 0, NULL) == m, "a shrink returns the old address");
    is_int(in_child(read_byte, m + PAGE, NULL), SIGSEGV, "the pages given up are gone");

    char *wall = anon(m + PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    errno = 0;
    ok(wall == m + PAGE && mremap(m, PAGE, 2 * PAGE, 0, NULL) == FAIL && errno == ENOMEM,
       "growing against the next mapping without MREMAP_MAYMOVE: ENOMEM");
    char *moved = mremap(m, PAGE, 2 * PAGE, MREMAP_MAYMOVE, NULL);
    ok(moved != FAIL && moved != m && moved[0] == 3 && moved[PAGE] == 0,
       "with MREMAP_MAYMOVE it moves and keeps its contents");
    is_int(in_child(read_byte, m, NULL), SIGSEGV, "the old range is gone");
    /* A destination of our own, which the move replaces. */
    char *dest = anon(NULL, 2 * PAGE, PROT_NONE, MAP_PRIVATE);
    char *fixed = mremap(moved, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, dest);
    ok(dest != FAIL && fixed == dest && fixed[0] == 3 && fixed[PAGE] == 0,
       "MREMAP_FIXED moves it to the address asked for, over what was there");
    munmap(dest, 2 * PAGE);
    munmap(wall, PAGE);

    /* An old length of 0 moves nothing: the new range is a second mapping of the region's
       backing (fresh zero pages for private memory, the same pages for shared memory) and the
       old range stays as it was, also from the middle of a region (the host refuses it for
       private memory with EINVAL). */
    char *three = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    memset(three, 4, 3 * PAGE);
    char *again = mremap(three + PAGE, 0, PAGE, MREMAP_MAYMOVE, NULL);
    ok(again != FAIL && again[0] == 0 && three[0] == 4 && three[PAGE] == 4 && three[2 * PAGE] == 4,
       "mremap of an old length of 0 from the middle of a private region maps fresh pages and "
       "keeps the region");
    if (again != FAIL)
        munmap(again, PAGE);
    munmap(three, 3 * PAGE);
    char *sh = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED);
    sh[PAGE] = 6;
    char *alias = mremap(sh + PAGE, 0, PAGE, MREMAP_MAYMOVE, NULL);
    if (alias != FAIL)
        alias[1] = 7;
    ok(alias != FAIL && alias[0] == 6 && sh[PAGE + 1] == 7,
       "mremap of an old length of 0 of shared memory maps the same page a second time");
    if (alias != FAIL)
        munmap(alias, PAGE);
    munmap(sh, 2 * PAGE);
    /* A shrink with MREMAP_FIXED elsewhere moves what is left. */
    char *two = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    two[0] = 8;
    char *to = anon(NULL, PAGE, PROT_NONE, MAP_PRIVATE);
    char *shrunk = mremap(two, 2 * PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, to);
    ok(shrunk == to && to[0] == 8 && in_child(read_byte, two, NULL) == SIGSEGV &&
       in_child(read_byte, two + PAGE, NULL) == SIGSEGV,
       "a shrink with MREMAP_FIXED to another address moves the part kept");
    munmap(to, PAGE);
    errno = 0;
    ok(mremap(m, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, (void *)0x7fff8000) == FAIL &&
       errno == EINVAL, "MREMAP_FIXED to the user limit: EINVAL");
}

/* --- the break ------------------------------------------------------------------------------- */

static unsigned long sys_brk(unsigned long a)
{
    return (unsigned long)syscall(SYS_brk, a);
}

static void brk_data_limit(void *unused)
{
    (void)unused;
    struct rlimit small = { 0, 0 };
    unsigned long cur = sys_brk(0);
    setrlimit(RLIMIT_DATA, &small);
    _exit(sys_brk(cur + 2 * PAGE) == cur ? 0 : 1);
}

static void brk_checks(void)
{
    /* Nothing here may allocate while the break is moved: the results are reported after. */
    unsigned long cur = sys_brk(0);
    unsigned long again = sys_brk(0);
    unsigned long grown = sys_brk(cur + 3 * PAGE);
    unsigned long back = sys_brk(cur);
    ok(cur != 0 && again == cur, "brk(0) leaves the break where it is");
    ok(grown == cur + 3 * PAGE, "the break grows");
    ok(back == cur, "and shrinks back");
    if (!here) {
        skip(4, "qemu-mipsel keeps the break itself");
        return;
    }
    unsigned long top = (cur + PAGE - 1) & ~(PAGE - 1);
    is_int(in_child(write_byte, (void *)(top + 2 * PAGE), NULL), SIGSEGV, "the pages given back are gone");
    void *w = anon((void *)(top + 2 * PAGE), PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    unsigned long touching = sys_brk(top + 2 * PAGE);
    unsigned long short_of_it = sys_brk(top + PAGE);
    sys_brk(cur);
    munmap(w, PAGE);
    ok(w == (void *)(top + 2 * PAGE) && touching == cur,
       "the break does not grow to touch the next mapping (one page stays free)");
    ok(short_of_it == top + PAGE, "it grows to leave that page");
    int code = -1;
    ok(in_child(brk_data_limit, NULL, &code) == 0 && code == 0, "past RLIMIT_DATA the break stays");
}

/* --- mlock ----------------------------------------------------------------------------------- */

static void unprivileged_locks(void *unused)
{
    (void)unused;
    char *m = anon(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    if (setuid(65534) != 0)
        _exit(10);
    int bad = 0;
    bad |= (mlock(m, PAGE) != -1 || errno != EPERM) << 0;
    bad |= (mlockall(MCL_CURRENT) != -1 || errno != EPERM) << 1;
    bad |= (munlockall() != -1 || errno != EPERM) << 2;
    bad |= (munlock(m, PAGE) != 0) << 3;
    _exit(bad);
}

static void lock_limit(void *unused)
{
    (void)unused;
    char *m = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    struct rlimit one = { PAGE, PAGE };
    setrlimit(RLIMIT_MEMLOCK, &one);
    int bad = 0;
    bad |= (mlock(m, 2 * PAGE) != -1 || errno != ENOMEM) << 0;
    bad |= (mlock(m, PAGE) != 0) << 1;
    bad |= (mlockall(MCL_CURRENT) != -1 || errno != ENOMEM) << 2;
    /* The locked page may not grow past the limit either. */
    errno = 0;
    bad |= (mremap(m, PAGE, 2 * PAGE, MREMAP_MAYMOVE, NULL) != FAIL || errno != EAGAIN) << 3;
    _exit(bad);
}

static long status_kb(const char *name);

static void mlock_checks(void)
{
    errno = 0;
    ok(mlockall(0) == -1 && errno == EINVAL, "mlockall(0): EINVAL");
    errno = 0;
    ok(mlockall(8) == -1 && errno == EINVAL, "mlockall with an unknown flag: EINVAL");
    if (!here) {
        skip(8, "the host lets anybody lock within RLIMIT_MEMLOCK and root beyond it");
        return;
    }
    char *m = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    munmap(m + PAGE, PAGE);
    errno = 0;
    ok(mlock(m + PAGE, PAGE) == -1 && errno == ENOMEM, "mlock of a range with no mapping: ENOMEM");
    errno = 0;
    ok(mlock(m, 3 * PAGE) == -1 && errno == ENOMEM, "mlock over a hole: ENOMEM");
    ok(mlock(m + 2 * PAGE, PAGE) == 0 && munlock(m + 2 * PAGE, PAGE) == 0, "mlock and munlock of a mapped page");
    /* Locking faults the pages in: they are resident before anything touches them. */
    char *u = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    status_kb("VmRSS"); /* its buffer's page is there for the next reading */
    long rss = status_kb("VmRSS");
    int locked = mlock(u, 4 * PAGE);
    long rss_locked = status_kb("VmRSS");
    munlock(u, 4 * PAGE);
    munmap(u, 4 * PAGE);
    ok(locked == 0 && rss_locked == rss + 16, "mlock of four untouched pages makes them resident (%ld kB more)",
       rss_locked - rss);
    /* Loads map the zero page, which is not counted; stores count a page each; MADV_DONTNEED
       takes them off again. */
    u = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    rss = status_kb("VmRSS");
    for (int k = 0; k < 4; k++)
        (void)*(volatile char *)(u + k * PAGE);
    long loaded = status_kb("VmRSS");
    for (int k = 0; k < 4; k++)
        u[k * PAGE] = 1;
    long stored = status_kb("VmRSS");
    madvise(u, 4 * PAGE, MADV_DONTNEED);
    long dropped = status_kb("VmRSS");
    munmap(u, 4 * PAGE);
    ok(loaded == rss && stored == rss + 16 && dropped == rss,
       "VmRSS: loads of fresh pages add nothing, stores 16 kB, MADV_DONTNEED takes it off (%ld %ld %ld)",
       loaded - rss, stored - rss, dropped - rss);
    munmap(m, 3 * PAGE);
    int code = -1;
    ok(in_child(unprivileged_locks, NULL, &code) == 0 && code == 0,
       "without the capability mlock, mlockall and munlockall give EPERM, munlock 0 (%d)", code);
    code = -1;
    ok(in_child(lock_limit, NULL, &code) == 0 && code == 0,
       "past RLIMIT_MEMLOCK mlock and mlockall give ENOMEM, mremap of a locked page EAGAIN (%d)", code);
    /* More than half of the memory (16 MiB here) is refused before anything is locked. */
    size_t half = 2049 * PAGE;
    char *big = anon(NULL, half, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE);
    errno = 0;
    ok(big != FAIL && mlock(big, half) == -1 && errno == ENOMEM, "mlock of more than half of the memory: ENOMEM");
    if (big != FAIL)
        munmap(big, half);
}

/* --- msync, madvise, mincore ------------------------------------------------------------------ */

static void range_calls(void)
{
    int fd = two_page_file(O_RDWR);
    char *f = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    char *a = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    munmap(a + PAGE, PAGE);
    errno = 0;
    ok(msync(f + 1, PAGE, MS_ASYNC) == -1 && errno == EINVAL, "msync of an address not page aligned: EINVAL");
    errno = 0;
    ok(msync(f, PAGE, 8) == -1 && errno == EINVAL, "msync with an unknown flag: EINVAL");
    ok(msync(f, 2 * PAGE, MS_INVALIDATE) == 0, "msync(MS_INVALIDATE)");
    ok(msync(f, 2 * PAGE, MS_ASYNC | MS_INVALIDATE) == 0 && msync(f, 2 * PAGE, MS_SYNC | MS_INVALIDATE) == 0,
       "msync with MS_INVALIDATE and MS_ASYNC or MS_SYNC");
    ok(msync(a, PAGE, MS_SYNC) == 0, "msync of anonymous memory: 0");
    ok(madvise(a, PAGE, MADV_SEQUENTIAL) == 0 && madvise(a, PAGE, MADV_RANDOM) == 0 &&
       madvise(f, 2 * PAGE, MADV_WILLNEED) == 0, "sequential and random advice of anonymous memory, "
       "MADV_WILLNEED of a file mapping");
    errno = 0;
    ok(madvise(f + 1, PAGE, MADV_NORMAL) == -1 && errno == EINVAL, "madvise of an address not page aligned: EINVAL");
    ok(madvise(f, 2 * PAGE, MADV_SEQUENTIAL) == 0 && madvise(f, PAGE, MADV_RANDOM) == 0 &&
       madvise(f, 2 * PAGE, MADV_NORMAL) == 0, "madvise normal, sequential and random");
    a[0] = 9;
    ok(madvise(a, PAGE, MADV_DONTNEED) == 0 && a[0] == 0, "MADV_DONTNEED drops an anonymous page: it reads zero");

    unsigned char vec[4] = { 0xee, 0xee, 0xee, 0xee };
    errno = 0;
    ok(mincore(f + 1, PAGE, vec) == -1 && errno == EINVAL, "mincore of an address not page aligned: EINVAL");
    errno = 0;
    ok(mincore(a + PAGE, PAGE, vec) == -1 && errno == ENOMEM, "mincore of a range with no mapping: ENOMEM");
    ok(mincore(f, 2 * PAGE, vec) == 0 && (vec[0] & 1) && (vec[1] & 1) && vec[2] == 0xee,
       "mincore of two cached file pages fills two bytes");
    char *ro = anon(NULL, PAGE, PROT_READ, MAP_PRIVATE);
    errno = 0;
    ok(mincore(f, 2 * PAGE, (unsigned char *)ro) == -1 && errno == EFAULT, "mincore into a read-only vector: EFAULT");
    /* The cache-flush call flushes everything and looks at none of its arguments. */
    ok(cacheflush(ro, 3 * PAGE, 99) == 0 && cacheflush((void *)0x7fff8000, -1, 0) == 0,
       "cacheflush of a range past its mapping or at the user limit, with an unknown cache: 0");
    munmap(ro, PAGE);

    if (here) {
        errno = 0;
        ok(msync(f, 2 * PAGE, MS_SYNC | MS_ASYNC) == 0, "msync takes MS_SYNC with MS_ASYNC");
        errno = 0;
        ok(msync(a + PAGE, PAGE, MS_ASYNC) == -1 && errno == EFAULT, "msync of a range with no mapping: EFAULT");
        errno = 0;
        ok(msync(a, 3 * PAGE, MS_ASYNC) == -1 && errno == EFAULT, "msync over a hole: EFAULT");
        errno = 0;
        ok(madvise(a, PAGE, MADV_WILLNEED) == -1 && errno == EBADF, "MADV_WILLNEED of anonymous memory: EBADF");
        ok(mlock(a, PAGE) == 0, "a locked anonymous page");
        errno = 0;
        ok(madvise(a, PAGE, MADV_DONTNEED) == -1 && errno == EINVAL, "MADV_DONTNEED of it: EINVAL");
        ok(msync(a, PAGE, MS_INVALIDATE) == 0, "msync(MS_INVALIDATE) of it: 0");
        munlock(a, PAGE);
        errno = 0;
        ok(mincore(a, PAGE, vec) == -1 && errno == ENOMEM, "mincore of anonymous memory: ENOMEM");
        errno = 0;
        ok(madvise(a, 3 * PAGE, MADV_NORMAL) == -1 && errno == ENOMEM, "madvise over a hole: ENOMEM");
        /* qemu-mipsel answers every madvise with 0 without asking the host. */
        errno = 0;
        ok(madvise(f, PAGE, 5) == -1 && errno == EINVAL, "madvise with advice 5: EINVAL");
        errno = 0;
        ok(madvise(a + PAGE, PAGE, MADV_NORMAL) == -1 && errno == ENOMEM, "madvise of a range with no mapping: ENOMEM");
    } else {
        skip(11, "where this system differs from the host, and madvise, which qemu-mipsel ignores");
    }
    munmap(a, 3 * PAGE);
    munmap(f, 2 * PAGE);
    close(fd);
}

/* --- file offsets through splits and moves, shared anonymous memory ---------------------------- */

static void offsets(void)
{
    int fd = two_page_file(O_RDWR);
    /* Page 0 of the file at m, page 1 at m + PAGE. */
    char *m = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ok(m != FAIL && munmap(m, PAGE) == 0 && m[PAGE] == 'b', "after unmapping the head the tail still shows file page 1");
    munmap(m + PAGE, PAGE);

    m = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ok(m != FAIL && mprotect(m + PAGE, PAGE, PROT_READ) == 0 && m[0] == 'a' && m[PAGE] == 'b',
       "mprotect of the tail keeps both pages at their file offsets");
    m[0] = 'p';
    ok(madvise(m, PAGE, MADV_DONTNEED) == 0 && m[0] == 'a',
       "MADV_DONTNEED drops the private copy: the file's page shows again");
    munmap(m, 2 * PAGE);

    m = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, PAGE);
    if (here) {
        char *moved = m == FAIL ? FAIL : mremap(m, PAGE, 3 * PAGE, MREMAP_MAYMOVE, NULL);
        ok(moved != FAIL && moved[0] == 'b', "a file mapping of page 1 grown by mremap still starts at page 1");
        if (moved != FAIL) {
            is_int(in_child(read_byte, moved + PAGE, NULL), SIGBUS, "its page past the end of the file: SIGBUS");
            munmap(moved, 3 * PAGE);
        }
    } else {
        skip(2, "qemu-mipsel remaps for the guest itself");
        munmap(m, PAGE);
    }
    close(fd);

    /* Shared anonymous memory is one object of the size first asked for. */
    char *sh = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!ok(sh != FAIL, "a shared anonymous mapping"))
        return;
    sh[0] = 1;
    int code = -1;
    pid_t pid = fork();
    if (pid == 0)
        _exit(sh[0] == 1 && (sh[PAGE] = 2) == 2 ? 0 : 1);
    waitpid(pid, &code, 0);
    ok(code == 0 && sh[PAGE] == 2, "parent and child share it both ways");
    unsigned char vec[2] = { 0xee, 0xee };
    ok(mincore(sh, 2 * PAGE, vec) == 0 && (vec[0] & 1) && (vec[1] & 1), "mincore of it: both pages are there");
    ok(msync(sh, 2 * PAGE, MS_SYNC) == 0 && madvise(sh, 2 * PAGE, MADV_DONTNEED) == 0 && sh[0] == 1 && sh[PAGE] == 2,
       "msync(MS_SYNC) and MADV_DONTNEED of it keep its contents");
    if (here) {
        /* Its pages live in the cache of an internal file that cannot be read from: the advice
           has nothing to read, as for anonymous memory. */
        char *fresh = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED);
        errno = 0;
        ok(madvise(fresh, 2 * PAGE, MADV_WILLNEED) == -1 && errno == EBADF,
           "MADV_WILLNEED of untouched shared anonymous memory: EBADF");
        munmap(fresh, 2 * PAGE);
        int z = open("/dev/zero", O_RDONLY, 0);
        char *zm = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE, z, 0);
        errno = 0;
        ok(zm != FAIL && madvise(zm, PAGE, MADV_WILLNEED) == -1 && errno == EBADF,
           "MADV_WILLNEED of a mapping of /dev/zero: EBADF");
        munmap(zm, PAGE);
        close(z);
        /* A device's memory: no page cache behind it at all. */
        int fb = open("/dev/fb0", O_RDWR, 0);
        char *fm = fb < 0 ? FAIL : mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
        unsigned char fv = 0xee;
        errno = 0;
        ok(fm != FAIL && madvise(fm, PAGE, MADV_WILLNEED) == -1 && errno == EBADF &&
           mincore(fm, PAGE, &fv) == 0 && fv == 0 && msync(fm, PAGE, MS_SYNC) == 0,
           "a mapping of the frame buffer: MADV_WILLNEED EBADF, mincore 0, msync 0");
        if (fm != FAIL)
            munmap(fm, PAGE);
        if (fb >= 0)
            close(fb);
        char *g = mremap(sh, 2 * PAGE, 3 * PAGE, MREMAP_MAYMOVE, NULL);
        ok(g != FAIL && g[PAGE] == 2, "grown by mremap it keeps its pages");
        if (g != FAIL) {
            is_int(in_child(read_byte, g + 2 * PAGE, NULL), SIGBUS, "the page beyond the object's size: SIGBUS");
            sh = g;
        }
        munmap(sh, 3 * PAGE);
    } else {
        skip(5, "the host reads shared memory ahead; qemu-mipsel remaps for the guest itself");
        munmap(sh, 2 * PAGE);
    }
}

/* --- what a fault's signal carries ----------------------------------------------------------- */

static char *fault_at;

static void report_fault(int sig, siginfo_t *info, void *ctx)
{
    (void)ctx;
    /* The signal, its code and whether the address is the one touched, in the exit code. Only
       the code's low 16 bits reach the program, not the kernel's class above them, with an
       error number of 0 (0xf when anything else came). */
    int code = info->si_code >= 0 && info->si_code < 0xf && info->si_errno == 0 ? info->si_code : 0xf;
    _exit((sig == SIGBUS ? 0x40 : 0) | code |
          ((char *)(unsigned long)info->si_addr == fault_at ? 0x20 : 0));
}

static void touch_for_signal(void *write)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)report_fault;
    sa.sa_flags = SA_SIGINFO;
    rt_sigaction(SIGSEGV, &sa, NULL, sizeof(sigset_t));
    rt_sigaction(SIGBUS, &sa, NULL, sizeof(sigset_t));
    if (write)
        *(volatile char *)fault_at = 1;
    else
        (void)*(volatile char *)fault_at;
    _exit(0x7f);
}

static void fault_codes(void)
{
    int fd = two_page_file(O_RDWR);
    char *f = mmap(NULL, 3 * PAGE, PROT_READ, MAP_SHARED, fd, 0); /* page 2 is past the end */
    char *m = anon(NULL, 3 * PAGE, PROT_READ, MAP_PRIVATE);
    char *wo = anon(NULL, 2 * PAGE, PROT_WRITE, MAP_PRIVATE);
    mprotect(m + PAGE, PAGE, PROT_NONE);
    munmap(m + 2 * PAGE, PAGE);
    munmap(wo + PAGE, PAGE);
    static const struct {
        int which, off, write, code;
        const char *what;
    } cases[] = {
        { 0, 2 * PAGE + 12, 0, 0x20 | 1, "a load from an unmapped page: SIGSEGV, SEGV_MAPERR" },
        { 0, PAGE + 12, 0, 0x20 | 2, "a load from a PROT_NONE page: SIGSEGV, SEGV_ACCERR" },
        { 0, 12, 1, 0x20 | 2, "a store to a read-only page: SIGSEGV, SEGV_ACCERR" },
        { 1, 2 * PAGE + 12, 0, 0x40 | 0x20 | 2, "a load past the end of the file: SIGBUS, BUS_ADRERR" },
        /* The host lets a load from write-only memory through. */
        { 2, 12, 0, 0x20 | 2, "a load from an untouched write-only page: SIGSEGV, SEGV_ACCERR" },
        { 2, PAGE + 12, 0, 0x20 | 1, "a load from the page after it: SIGSEGV, SEGV_MAPERR" },
        { 3, 100, 1, 0x20 | 1, "a store to the lowest page, page 0: SIGSEGV, SEGV_MAPERR" },
    };
    char *const bases[] = { m, f, wo, NULL };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (cases[i].which == 2 && !here) {
            skip(1, "the host lets a load from write-only memory through");
            continue;
        }
        fault_at = bases[cases[i].which] + cases[i].off;
        int code = -1;
        int sig = in_child(touch_for_signal, cases[i].write ? (void *)1 : NULL, &code);
        int want = cases[i].code;
        /* qemu-mipsel does not pass the host's address of a bus error on. */
        if (!here && cases[i].which == 1)
            want &= ~0x20, code &= ~0x20;
        ok(sig == 0 && code == want, "%s, at the address touched (%d, %#x)", cases[i].what, sig, code);
    }
    munmap(m, 2 * PAGE);
    munmap(f, 3 * PAGE);
    munmap(wo, PAGE);
    close(fd);
    if (here) {
        /* Execute permission lets loads through; page 0 is there for a fixed mapping. */
        char *x = anon(NULL, PAGE, PROT_EXEC, MAP_PRIVATE);
        is_int(in_child(read_byte, x, NULL), 0, "a load from an execute-only page: no fault");
        munmap(x, PAGE);
        char *zero = anon(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
        ok(zero == NULL && in_child(write_byte, zero, NULL) == 0, "MAP_FIXED at address 0 maps page 0");
        if (zero == NULL)
            munmap(zero, PAGE);
    } else {
        skip(2, "the host keeps execute-only pages from loads and page 0 from programs");
    }
}

/* --- a changed mapping is seen by the very next access ------------------------------------ */

/* The pages are stored into and read back first, so that the old translations are loaded;
   then [first, first + count) is changed and page `at` is touched once. 32 pages are 16
   page pairs, flushed pair by pair; 40 are more pairs than the translation buffer holds
   entries for half of, flushed by a new address-space number. */
enum { TO_READ_ONLY, TO_NONE, UNMAPPED_NOW, READ_ONLY_AND_BACK, MOVED_AWAY };

struct change_case {
    int pages, op, first, count, at, sig;
    const char *what;
};

static void change_then_touch(void *arg)
{
    const struct change_case *c = arg;
    char *m = anon(NULL, (size_t)c->pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    if (m == FAIL)
        _exit(10);
    for (int i = 0; i < c->pages; i++)
        m[i * PAGE] = (char)(i + 1);
    for (int i = 0; i < c->pages; i++)
        if (((volatile char *)m)[i * PAGE] != (char)(i + 1))
            _exit(11);
    char *from = m + c->first * PAGE;
    size_t len = (size_t)c->count * PAGE;
    int r;
    if (c->op == MOVED_AWAY) {
        /* Moved over a mapping of its own size: the pages are there, and gone from here. */
        char *to = anon(NULL, len, PROT_READ, MAP_PRIVATE);
        r = to == FAIL || mremap(from, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, to) != to;
        for (int i = 0; !r && i < c->count; i++)
            r = to[i * PAGE] != (char)(c->first + i + 1);
    } else if (c->op == UNMAPPED_NOW) {
        r = munmap(from, len);
    } else {
        r = mprotect(from, len, c->op == TO_NONE ? PROT_NONE : PROT_READ);
    }
    if (r == 0 && c->op == READ_ONLY_AND_BACK)
        r = mprotect(from, len, PROT_READ | PROT_WRITE);
    if (r)
        _exit(12);
    volatile char *p = m + c->at * PAGE;
    if (c->op == TO_READ_ONLY || c->op == READ_ONLY_AND_BACK)
        *p = 99;
    else if (*p != (char)(c->at + 1))
        _exit(13);
    _exit(0);
}

static void changes_seen_at_once(void)
{
    static const struct change_case cases[] = {
        { 2, TO_READ_ONLY, 0, 1, 0, SIGSEGV, "a store to a written page just made read-only" },
        { 2, TO_READ_ONLY, 0, 1, 1, 0, "a store to the page after it, left writable" },
        { 2, TO_NONE, 1, 1, 1, SIGSEGV, "a load from a read page just made PROT_NONE" },
        { 3, UNMAPPED_NOW, 1, 1, 1, SIGSEGV, "a load from a read page just unmapped" },
        { 3, UNMAPPED_NOW, 1, 1, 0, 0, "a load from the page before it" },
        { 3, UNMAPPED_NOW, 1, 1, 2, 0, "a load from the page after it" },
        { 32, TO_READ_ONLY, 0, 32, 31, SIGSEGV, "a store to the last of 32 pages made read-only" },
        { 32, TO_READ_ONLY, 0, 32, 0, SIGSEGV, "a store to the first of them" },
        { 40, TO_READ_ONLY, 0, 40, 39, SIGSEGV, "a store to the last of 40 pages made read-only" },
        { 40, TO_READ_ONLY, 0, 40, 0, SIGSEGV, "a store to the first of them" },
        { 40, TO_READ_ONLY, 0, 39, 39, 0, "a store to the one page of 40 left writable" },
        { 40, UNMAPPED_NOW, 0, 40, 20, SIGSEGV, "a load from one of 40 pages just unmapped" },
        { 40, TO_NONE, 4, 36, 3, 0, "a load from a page before 36 made PROT_NONE" },
        { 3, MOVED_AWAY, 1, 1, 1, SIGSEGV, "a load from a read page just moved away by mremap" },
        { 40, MOVED_AWAY, 0, 40, 39, SIGSEGV, "a load from the last of 40 pages just moved away" },
        { 3, READ_ONLY_AND_BACK, 0, 3, 1, 0, "a store to a page made read-only and writable again" },
        { 40, READ_ONLY_AND_BACK, 0, 40, 30, 0, "a store to one of 40 made read-only and writable again" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int code = -1;
        int sig = in_child(change_then_touch, (void *)&cases[i], &code);
        ok(sig == cases[i].sig && (sig || code == 0), "%s: %s (signal %d, code %d)", cases[i].what,
           cases[i].sig ? "SIGSEGV" : "no fault", sig, code);
    }
}

/* More processes than there are address-space numbers: a few long-lived children keep their
   own value at one address and check it each time they are woken, while 300 short-lived ones
   each store their own there and check it; the parent checks its own after each. */
static volatile int own_word;

static void asid_generations(void)
{
    enum { KEEPERS = 6, PASSERS = 300 };
    int wake[2], bad[2];
    pipe(wake);
    pipe(bad);
    own_word = 0x5a5a;
    pid_t keepers[KEEPERS];
    for (int k = 0; k < KEEPERS; k++) {
        keepers[k] = fork();
        if (keepers[k] == 0) {
            close(wake[1]);
            own_word = 100 + k;
            char c;
            while (read(wake[0], &c, 1) == 1 && c != 'q')
                if (own_word != 100 + k)
                    write(bad[1], "k", 1);
            _exit(own_word == 100 + k ? 0 : 1);
        }
    }
    int failed = 0, parent_bad = 0;
    for (int i = 0; i < PASSERS; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            own_word = 1000 + i;
            char *page = anon(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
            if (page == FAIL)
                _exit(2);
            page[0] = (char)i;
            _exit(own_word == 1000 + i && page[0] == (char)i ? 0 : 1);
        }
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
            failed++;
        parent_bad += own_word != 0x5a5a;
        write(wake[1], "w", 1);
    }
    for (int k = 0; k < KEEPERS; k++)
        write(wake[1], "q", 1);
    int keepers_bad = 0;
    for (int k = 0; k < KEEPERS; k++) {
        int status = -1;
        if (keepers[k] < 0 || waitpid(keepers[k], &status, 0) != keepers[k] || status != 0)
            keepers_bad++;
    }
    close(bad[1]);
    char c;
    int wrong_reads = 0;
    while (read(bad[0], &c, 1) == 1)
        wrong_reads++;
    ok(failed == 0 && parent_bad == 0 && keepers_bad == 0 && wrong_reads == 0,
       "%d short-lived children and %d long-lived ones each see their own value at one address, "
       "and so does the parent (%d, %d, %d, %d wrong)", PASSERS, KEEPERS, failed, parent_bad,
       keepers_bad, wrong_reads);
    close(wake[0]);
    close(wake[1]);
    close(bad[0]);
}

/* --- which faults count as minor and which as major ---------------------------------------- */

/* The minor and major faults of touching fresh mappings: a load and a store of one anonymous
   page and a store to another, a load of one page of a private file mapping and a store to its
   other page. */
static void touch_and_count(int fd, long counts[4])
{
    struct rusage ru;
    char *a = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    char *f = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    getrusage(RUSAGE_SELF, &ru);
    long min0 = ru.ru_minflt, maj0 = ru.ru_majflt;
    (void)*(volatile char *)a;
    *(volatile char *)a = 1;
    *(volatile char *)(a + PAGE) = 1;
    getrusage(RUSAGE_SELF, &ru);
    long min1 = ru.ru_minflt, maj1 = ru.ru_majflt;
    (void)*(volatile char *)f;
    *(volatile char *)(f + PAGE) = 1;
    *(volatile char *)(f + PAGE + 1) = 1;
    getrusage(RUSAGE_SELF, &ru);
    counts[0] = min1 - min0;
    counts[1] = maj1 - maj0;
    counts[2] = ru.ru_minflt - min1;
    counts[3] = ru.ru_majflt - maj1;
    munmap(a, 2 * PAGE);
    munmap(f, 2 * PAGE);
}

static void fault_counts(void)
{
    if (!here) {
        skip(2, "the host counts a fault that finds its page in the cache as minor");
        return;
    }
    int fd = two_page_file(O_RDWR);
    long counts[4];
    touch_and_count(fd, counts); /* once for the code and stack pages it runs on */
    touch_and_count(fd, counts);
    close(fd);
    /* The zero page for the load, a copy of it for the store, a fresh page for the other
       store: three minor faults. */
    ok(counts[0] == 3 && counts[1] == 0, "anonymous memory: three minor faults, no major one (%ld %ld)",
       counts[0], counts[1]);
    /* Every fault that reaches the file's pages is major, even when the page is cached, and
       the store to a private file page copies it in that one fault. */
    ok(counts[2] == 0 && counts[3] == 2, "a private file mapping: two major faults, no minor one (%ld %ld)",
       counts[2], counts[3]);
}

/* --- a tracer reading past the end of a traced program's file mapping ---------------------- */

#define TRACED_AT ((char *)0x50000000)

static void traced_mapping(void)
{
    if (!here) {
        skip(3, "the host's tracer gets EIO past the end of the file");
        return;
    }
    int fd = two_page_file(O_RDWR);
    ftruncate(fd, 100);
    pid_t pid = fork();
    if (pid == 0) {
        char *m = mmap(TRACED_AT, 2 * PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
        if (m != TRACED_AT || ptrace(0, 0, NULL, NULL) != 0)
            _exit(1);
        kill(getpid(), SIGSTOP);
        _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    unsigned long word = 0xeeeeeeee, beyond = 0xeeeeeeee;
    long in_file = ptrace(2, pid, TRACED_AT, &word);
    unsigned long first = word;
    /* The program itself would get SIGBUS here; its tracer gets the page. */
    long past_end = ptrace(2, pid, TRACED_AT + PAGE + 8, &beyond);
    errno = 0;
    long unmapped = ptrace(2, pid, TRACED_AT + 2 * PAGE, &word);
    int unmapped_errno = errno;
    ptrace(8, pid, NULL, NULL);
    waitpid(pid, &status, 0);
    ok((status & 0xff) != 0x7f && in_file == 0 && first == 0x61616161, "the tracer reads a word of the traced program's file mapping");
    ok(past_end == 0 && beyond == 0, "and a word past the end of the file: 0 (%ld, %#lx)", past_end, beyond);
    ok(unmapped == -1 && unmapped_errno == EIO, "a word where nothing is mapped: EIO");
    close(fd);
    make_file();
}

/* --- direct I/O: user pages pinned for the transfer ----------------------------------------- */

static void direct_io(void)
{
    if (!here) {
        skip(13, "the host's direct I/O has its own block and buffer rules");
        return;
    }
    int fd = open(path, O_RDWR | O_DIRECT, 0);
    char *buf = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    char *ro = anon(NULL, PAGE, PROT_READ, MAP_PRIVATE);
    errno = 0;
    ok(pread(fd, buf, 1000, 0) == -1 && errno == EINVAL, "a direct read of 1000 bytes (not whole blocks): EINVAL");
    ok(pread(fd, buf, 1024, PAGE) == 1024 && buf[0] == 'b' && buf[1023] == 'b', "a direct read of one block");
    ok(pread(fd, buf, 1024, 2 * PAGE) == 0, "a direct read at the end of the file: 0");
    errno = 0;
    ok(pread(fd, ro, 1024, 0) == -1 && errno == EFAULT, "a direct read into read-only memory: EFAULT");
    /* The pages up to the first one that cannot be written are pinned and filled. */
    mprotect(buf + PAGE, PAGE, PROT_READ);
    memset(buf, 0, PAGE);
    long part = pread(fd, buf, 2 * PAGE, 0);
    ok(part == PAGE && buf[0] == 'a' && buf[PAGE - 1] == 'a' && buf[PAGE] == 0,
       "a direct read into a buffer whose second page is read-only fills the first: %ld", part);
    mprotect(buf + PAGE, PAGE, PROT_READ | PROT_WRITE);
    memset(buf, 'z', 1024);
    char c = 0;
    int plain = open(path, O_RDONLY, 0);
    pread(plain, &c, 1, 1024); /* cache the page first */
    ok(pwrite(fd, buf, 1024, 1024) == 1024 && pread(plain, &c, 1, 1024) == 1 && c == 'z',
       "a direct write reaches a later buffered read");
    close(plain);
    /* The pages are pinned across regions; a hole ends the transfer after the pages before it. */
    char *two = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    mprotect(two + PAGE, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC);
    long across = pread(fd, two, 2 * PAGE, 0);
    munmap(two + PAGE, PAGE);
    long to_hole = pread(fd, two, 2 * PAGE, 0);
    munmap(two, PAGE);
    ok(across == 2 * PAGE && to_hole == PAGE, "a direct read into a buffer over two regions fills both; "
       "one over a hole stops at it (%ld %ld)", across, to_hole);
    /* Whole blocks: the offset and the buffer's place in its page too. */
    errno = 0;
    ok(pread(fd, buf, 1024, 512) == -1 && errno == EINVAL, "a direct read at an offset inside a block: EINVAL");
    errno = 0;
    ok(pwrite(fd, buf, 1000, 0) == -1 && errno == EINVAL, "a direct write of 1000 bytes: EINVAL");
    errno = 0;
    ok(pread(fd, buf + 1, 1024, PAGE) == -1 && errno == EINVAL, "a direct read into a buffer not aligned to a block: EINVAL");
    memset(buf, 0, 2100);
    ok(pread(fd, buf + 1024, 1024, PAGE) == 1024 && buf[1023] == 0 && buf[1024] == 'b' && buf[2047] == 'b' &&
       buf[2048] == 0, "a direct read into a buffer at a block boundary inside its page");
    ok(pread(fd, buf, 2048, 2 * PAGE - 1024) == 1024, "a direct read across the end of the file is cut there");
    /* Cut at an end inside a block, the count is no longer whole blocks. */
    ftruncate(fd, 100);
    errno = 0;
    ok(pread(fd, buf, 1024, 0) == -1 && errno == EINVAL, "a direct read of a file of 100 bytes: EINVAL");
    close(fd);
    munmap(buf, 2 * PAGE);
    munmap(ro, PAGE);
    make_file();
}

/* --- regions as /proc/self/maps counts them; the range calls' less travelled rows ----------- */

static char maps_text[8192];

/* The lines of /proc/self/maps, or -1. */
static int maps_lines(void)
{
    if (read_text("/proc/self/maps", maps_text, sizeof maps_text) <= 0)
        return -1;
    int n = 0;
    for (char *c = maps_text; *c; c++)
        n += *c == '\n';
    return n;
}

/* The hexadecimal number at text. */
static unsigned long maps_hex(const char *text)
{
    unsigned long v = 0;
    for (;; text++) {
        int d = *text >= '0' && *text <= '9' ? *text - '0' : *text >= 'a' && *text <= 'f' ? *text - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + (unsigned)d;
    }
}

/* The maps line that starts at addr, or NULL. */
static const char *maps_line(const void *addr)
{
    char want[16];
    snprintf(want, sizeof want, "%08lx-", (unsigned long)addr);
    read_text("/proc/self/maps", maps_text, sizeof maps_text);
    const char *line = strstr(maps_text, want);
    return line && (line == maps_text || line[-1] == '\n') ? line : NULL;
}

/* With RLIMIT_RSS below what is resident, MADV_WILLNEED reads nothing: EIO. */
static void willneed_past_rss(void *f)
{
    struct rlimit small = { 4, 4 };
    setrlimit(RLIMIT_RSS, &small);
    errno = 0;
    _exit(madvise(f, PAGE, MADV_WILLNEED) == -1 && errno == EIO ? 0 : 1);
}

static void regions_and_ranges(void)
{
    if (!here) {
        skip(20, "qemu-mipsel lists and splits the guest's mappings itself, and the host reads "
             "ahead, advises and counts residency its own way");
        return;
    }
    /* mprotect of the middle page splits one region into three; its old protection again
       merges them back (the region before the range joins, the one after is absorbed). */
    char *m = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    m[0] = 1;
    int before = maps_lines();
    mprotect(m + PAGE, PAGE, PROT_READ);
    int split = maps_lines();
    mprotect(m + PAGE, PAGE, PROT_READ | PROT_WRITE);
    int merged = maps_lines();
    ok(split == before + 2 && merged == before, "mprotect of a middle page: %d regions more, then back (%d %d %d)",
       split - before, before, split, merged);
    /* Advice splits too, and never merges. */
    madvise(m + PAGE, PAGE, MADV_RANDOM);
    int advised = maps_lines();
    madvise(m + PAGE, PAGE, MADV_NORMAL);
    ok(advised == before + 2 && maps_lines() == before + 2, "madvise of a middle page leaves three regions (%d)",
       advised - before);
    errno = 0;
    ok(mprotect(m, 0, 0x10) == -1 && errno == EINVAL, "mprotect checks the protection before a length of 0");
    ok(madvise(m, 0, 5) == 0, "madvise of a length of 0 is 0 before the advice is looked at");
    munmap(m, 3 * PAGE);

    /* Across two regions: mprotect of the tail of one and the head of the next makes one
       region of the two pieces; munmap of such a range trims both. */
    m = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    memset(m, 2, 4 * PAGE);
    mprotect(m + 2 * PAGE, 2 * PAGE, PROT_READ);
    before = maps_lines();
    mprotect(m + PAGE, 2 * PAGE, PROT_NONE);
    int across = maps_lines();
    const char *mid = maps_line(m + PAGE);
    ok(across == before + 1 && mid && maps_hex(mid + 9) == (unsigned long)(m + 3 * PAGE) && !strncmp(mid + 18, "---p", 4),
       "mprotect of the tail of one region and the head of the next: one ---p region between them (%d)",
       across - before);
    mprotect(m + PAGE, 2 * PAGE, PROT_READ);
    munmap(m + PAGE, 2 * PAGE);
    ok(maps_lines() == before && m[0] == 2 && m[3 * PAGE] == 2 && in_child(write_byte, m + 3 * PAGE, NULL) == SIGSEGV &&
       in_child(read_byte, m + PAGE, NULL) == SIGSEGV && in_child(read_byte, m + 2 * PAGE, NULL) == SIGSEGV,
       "munmap across two regions trims both and keeps what is left of each as it was");
    munmap(m, 4 * PAGE);

    /* Adjacent anonymous private mappings with equal flags are one region; file mappings,
       even of consecutive pages, and shared anonymous ones never merge. */
    /* (A page kept free on either side, so that nothing else joins in.) */
    char *w = anon(NULL, 10 * PAGE, PROT_NONE, MAP_PRIVATE);
    munmap(w, 10 * PAGE);
    w += PAGE;
    before = maps_lines();
    anon(w, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    anon(w + PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    int anon_lines = maps_lines();
    int pfd = two_page_file(O_RDONLY);
    mmap(w + 3 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, pfd, 0);
    mmap(w + 4 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, pfd, PAGE);
    int file_lines = maps_lines();
    anon(w + 6 * PAGE, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED);
    anon(w + 7 * PAGE, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED);
    int shared_lines = maps_lines();
    close(pfd);
    munmap(w, 8 * PAGE);
    /* The next region moves its start down to a new one just before it; one that fills the
       gap between two joins all three. */
    anon(w + PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    anon(w, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    anon(w + 3 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    int gap_lines = maps_lines();
    anon(w + 2 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    int filled_lines = maps_lines();
    const char *joined = maps_line(w);
    munmap(w, 4 * PAGE);
    ok(gap_lines == before + 2 && filled_lines == before + 1 && joined &&
       maps_hex(joined + 9) == (unsigned long)(w + 4 * PAGE),
       "a mapping just below a region joins it, and one that fills a gap joins both sides (%d %d)",
       gap_lines - before, filled_lines - before);
    ok(anon_lines == before + 1 && file_lines == anon_lines + 2 && shared_lines == file_lines + 2,
       "two adjacent private anonymous mappings are one region, two file or shared ones two (%d %d %d)",
       anon_lines - before, file_lines - anon_lines, shared_lines - file_lines);

    /* A file mapping split by mprotect: each piece's line gives its own file offset. */
    int ffd = two_page_file(O_RDONLY);
    char *fm = mmap(NULL, 2 * PAGE, PROT_READ, MAP_SHARED, ffd, 0);
    mprotect(fm + PAGE, PAGE, PROT_NONE);
    const char *tail = maps_line(fm + PAGE);
    ok(tail && !strncmp(tail + 18, "---s 00001000 ", 14), "the tail of a file mapping made PROT_NONE is ---s at file offset 0x1000");
    munmap(fm, 2 * PAGE);
    close(ffd);

    /* A file of one page mapped for eight: the pages past the end are not in the cache, and a
       read-ahead from a cluster wholly past the end reads nothing (EIO). */
    int fd = two_page_file(O_RDWR);
    ftruncate(fd, PAGE);
    char *f = mmap(NULL, 8 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
    unsigned char vec[8];
    memset(vec, 0xee, sizeof vec);
    ok(f != FAIL && mincore(f, 8 * PAGE, vec) == 0 && vec[0] == 1 && vec[1] == 0 && vec[7] == 0,
       "mincore: 1 for the cached page, 0 for those past the end of the file (%d %d %d)", vec[0], vec[1], vec[7]);
    ok(madvise(f, PAGE, MADV_WILLNEED) == 0, "MADV_WILLNEED of the file's page: 0");
    int code = -1;
    ok(in_child(willneed_past_rss, f, &code) == 0 && code == 0,
       "MADV_WILLNEED past RLIMIT_RSS (the resident pages and those asked for): EIO (%d)", code);
    errno = 0;
    ok(madvise(f + 4 * PAGE, 4 * PAGE, MADV_WILLNEED) == -1 && errno == EIO,
       "MADV_WILLNEED of pages wholly past the end of the file: EIO");
    /* Holes take no bytes of the vector: the region after the hole fills the byte after the
       region before it, and the hole's error comes at the end. */
    munmap(f + 2 * PAGE, PAGE);
    memset(vec, 0xee, sizeof vec);
    errno = 0;
    ok(mincore(f, 4 * PAGE, vec) == -1 && errno == ENOMEM && vec[0] == 1 && vec[1] == 0 && vec[2] == 0 &&
       vec[3] == 0xee, "mincore over a hole: ENOMEM, the vector filled without a byte for the hole "
       "(%x %x %x %x)", vec[0], vec[1], vec[2], vec[3]);
    munmap(f, 8 * PAGE);
    close(fd);
    make_file();

    /* munlock walks the range as mlock does; msync refuses unknown flags even for nothing. */
    char *a = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    munmap(a + PAGE, PAGE);
    errno = 0;
    ok(munlock(a, 3 * PAGE) == -1 && errno == ENOMEM, "munlock over a hole: ENOMEM");
    errno = 0;
    ok(msync(a, 0, 8) == -1 && errno == EINVAL, "msync of a length of 0 with an unknown flag: EINVAL");
    errno = 0;
    ok(msync(a, 0xfffff000, MS_ASYNC) == -1 && errno == EINVAL, "msync of a range that wraps: EINVAL");
    munmap(a, 3 * PAGE);

    /* Shared memory lives in unlinked files of the internal memory filesystem: a shared
       anonymous mapping in one named dev/zero, a segment in one named after its key. */
    char *sh = anon(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED);
    const char *line = maps_line(sh);
    const char *name = line ? strchr(line, '/') : NULL;
    ok(name && !strncmp(name, "/dev/zero (deleted)\n", 20) && !strncmp(line + 18, "rw-s 00000000 ", 14),
       "maps shows a shared anonymous mapping as rw-s of /dev/zero (deleted)");
    if (line && !(name && !strncmp(name, "/dev/zero (deleted)\n", 20)))
        diag("%.80s", line);
    munmap(sh, PAGE);
    int id = syscall(SYS_ipc, SHMGET, 0x1234abcd, 5000, IPC_CREAT | 0600, 0, 0);
    unsigned long at = 0;
    long r = id < 0 ? -1 : syscall(SYS_ipc, SHMAT, id, SHM_RDONLY, (long)&at, 0, 0);
    line = r == 0 ? maps_line((void *)at) : NULL;
    name = line ? strchr(line, '/') : NULL;
    ok(name && !strncmp(name, "/SYSV1234abcd (deleted)\n", 24) && !strncmp(line + 18, "r--s 00000000 ", 14) &&
       maps_hex(line + 9) - at == 2 * PAGE,
       "maps shows a read-only segment of 5000 bytes as two r--s pages of /SYSV1234abcd (deleted)");
    if (line && !(name && !strncmp(name, "/SYSV1234abcd (deleted)\n", 24)))
        diag("%.80s", line);
    if (r == 0)
        syscall(SYS_ipc, SHMDT, 0, 0, 0, (void *)at, 0);
    if (id >= 0)
        syscall(SYS_ipc, SHMCTL, id, IPC_RMID, 0, 0, 0);
    /* That filesystem is the kernel's own: the mount call refuses it, even to root. */
    char dir[72];
    snprintf(dir, sizeof dir, "%s-dir", path);
    mkdir(dir, 0755);
    errno = 0;
    int mounted = mount("none", dir, "tmpfs", 0, NULL);
    int mount_errno = errno;
    if (mounted == 0)
        umount(dir);
    rmdir(dir);
    ok(mounted == -1 && mount_errno == EINVAL, "mount of tmpfs: EINVAL (got %d)", mount_errno);
}

/* --- a seeded run of mappings, unmappings, protections and stores against a model ---------- */

enum { WINDOW = 16, UNMAPPED = 0, P_NONE, P_READ, P_RW };
enum { K_ANON, K_SHARED_ANON, K_FILE, K_SHARED_FILE };

static const int model_prots[] = { 0, PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE };

static unsigned long model_seed = 12345;

static unsigned model_rand(unsigned n)
{
    model_seed = model_seed * 1103515245 + 12345;
    return (unsigned)(model_seed >> 16) % n;
}

/* What the model knows of the window: each page's protection and kind, the file page it
   maps, its own byte (anonymous memory, a private file page once copied), and the first byte
   of each page of the file. */
struct model {
    unsigned char prot[WINDOW], kind[WINDOW], fpage[WINDOW], own[WINDOW], copied[WINDOW];
    unsigned char file[WINDOW];
};

static unsigned char model_byte(const struct model *m, int j)
{
    int from_file = m->kind[j] == K_SHARED_FILE || (m->kind[j] == K_FILE && !m->copied[j]);
    return from_file ? m->file[m->fpage[j]] : m->own[j];
}

/* A store of v into page j: a shared file page's byte is the file's, a private one gets a
   copy of its own. */
static void model_store(struct model *m, int j, unsigned char v)
{
    if (m->kind[j] == K_SHARED_FILE) {
        m->file[m->fpage[j]] = v;
        return;
    }
    m->own[j] = v;
    m->copied[j] = 1;
}

/* Every page of the window: readable (through a pipe) with its byte, writable (a read() into
   it of the byte it holds, which copies a private file page), or refused with EFAULT, as the
   model says. What differs first, or NULL. */
static const char *model_probe(char *w, struct model *m, const int p[2], int bytes_fd, int *bad_page)
{
    for (int j = 0; j < WINDOW; j++) {
        char *page = w + j * PAGE, got = 0;
        unsigned char want = model_byte(m, j);
        int readable = m->prot[j] == P_READ || m->prot[j] == P_RW;
        *bad_page = j;
        errno = 0;
        long r = write(p[1], page, 1);
        if (readable ? r != 1 || read(p[0], &got, 1) != 1 || (unsigned char)got != want
                     : r != -1 || errno != EFAULT)
            return "a page's readability or byte";
        errno = 0;
        r = pread(bytes_fd, page, 1, want);
        if (m->prot[j] == P_RW ? r != 1 : r != -1 || errno != EFAULT)
            return "a page's writability";
        if (m->prot[j] == P_RW)
            model_store(m, j, want);
    }
    *bad_page = -1;
    return NULL;
}

/* What a child does to its copy: it probes, then stores one more than each writable page's
   byte into it. */
static void model_child_stores(char *w, struct model *m)
{
    for (int j = 0; j < WINDOW; j++)
        if (m->prot[j] == P_RW) {
            unsigned char v = (unsigned char)(model_byte(m, j) + 1);
            if (w)
                w[j * PAGE] = (char)v;
            model_store(m, j, v);
        }
}

static void model_run(void)
{
    /* A file whose page k starts as the byte 'A' + k, and one whose byte v is v (a read of
       one byte from it stores a chosen value). */
    char name[72], bytes_name[72];
    snprintf(name, sizeof name, "%s-pages", path);
    snprintf(bytes_name, sizeof bytes_name, "%s-bytes", path);
    int pages_fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    int bytes_fd = open(bytes_name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    static char buf[PAGE];
    static struct model m;
    for (int k = 0; k < WINDOW; k++) {
        memset(buf, 'A' + k, PAGE);
        write(pages_fd, buf, PAGE);
        m.file[k] = (unsigned char)('A' + k);
    }
    for (int v = 0; v < 256; v++)
        buf[v] = (char)v;
    write(bytes_fd, buf, 256);
    int p[2];
    pipe(p);
    char *w = anon(NULL, WINDOW * PAGE, PROT_NONE, MAP_PRIVATE);
    munmap(w, WINDOW * PAGE);
    int step, bad_page = -1;
    const char *bad = NULL;
    for (step = 0; step < 80 && !bad; step++) {
        unsigned i = model_rand(WINDOW), n = 1 + model_rand(WINDOW - i < 4 ? WINDOW - i : 4);
        unsigned prot = P_NONE + model_rand(3), op = model_rand(7), share = model_rand(2);
        unsigned char v = (unsigned char)(1 + model_rand(200));
        char *at = w + i * PAGE;
        int flags = (share ? MAP_SHARED : MAP_PRIVATE) | MAP_FIXED;
        switch (op) {
        case 0: /* fresh anonymous pages over whatever was there */
            if (anon(at, n * PAGE, model_prots[prot], flags) != at)
                bad = "anonymous MAP_FIXED";
            for (unsigned j = i; j < i + n; j++) {
                m.prot[j] = (unsigned char)prot;
                m.kind[j] = share ? K_SHARED_ANON : K_ANON;
                m.own[j] = 0;
                if (prot == P_RW) {
                    at[(j - i) * PAGE] = (char)v;
                    model_store(&m, (int)j, v);
                }
            }
            break;
        case 1: { /* a mapping of file pages k.. */
            unsigned k = model_rand(WINDOW - n + 1);
            if (mmap(at, n * PAGE, model_prots[prot], flags, pages_fd, k * PAGE) != at)
                bad = "file MAP_FIXED";
            for (unsigned j = i; j < i + n; j++) {
                m.prot[j] = (unsigned char)prot;
                m.kind[j] = share ? K_SHARED_FILE : K_FILE;
                m.fpage[j] = (unsigned char)(k + j - i);
                m.copied[j] = 0;
            }
            break;
        }
        case 2:
            if (munmap(at, n * PAGE) != 0)
                bad = "munmap";
            memset(m.prot + i, UNMAPPED, n);
            break;
        case 3: { /* up to the first hole; the regions before it keep the change */
            unsigned done = 0;
            while (done < n && m.prot[i + done] != UNMAPPED)
                done++;
            /* qemu-mipsel changes the protection of the guest's unmapped pages too. */
            if (done < n && !here)
                break;
            memset(m.prot + i, prot, done);
            errno = 0;
            int r = mprotect(at, n * PAGE, model_prots[prot]);
            if (done == n ? r != 0 : r != -1 || errno != (here ? EFAULT : ENOMEM))
                bad = "mprotect's result";
            break;
        }
        case 4:
            if (m.prot[i] == P_RW) {
                at[0] = (char)v;
                model_store(&m, (int)i, v);
            }
            break;
        case 5: { /* one mapped page moved over another page of the window */
            unsigned to = model_rand(WINDOW);
            if (m.prot[i] == UNMAPPED || to == i)
                break;
            if (mremap(at, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, w + to * PAGE) != w + to * PAGE)
                bad = "mremap";
            m.prot[to] = m.prot[i];
            m.kind[to] = m.kind[i];
            m.fpage[to] = m.fpage[i];
            m.own[to] = m.own[i];
            m.copied[to] = m.copied[i];
            m.prot[i] = UNMAPPED;
            break;
        }
        case 6: /* a write() into the file: its shared pages and uncopied private ones show it */
            if (pwrite(pages_fd, &v, 1, (long)i * PAGE) != 1)
                bad = "pwrite";
            m.file[i] = v;
            break;
        }
        if (!bad)
            bad = model_probe(w, &m, p, bytes_fd, &bad_page);
        /* Now and then a child finds the same pages and stores into every writable one; the
           parent then finds its private pages as they were and its shared ones, and the
           file, with the child's bytes. */
        if (!bad && step % 10 == 9) {
            pid_t pid = fork();
            if (pid == 0) {
                int page_at;
                if (model_probe(w, &m, p, bytes_fd, &page_at))
                    _exit(1);
                model_child_stores(w, &m);
                _exit(0);
            }
            int status = -1;
            waitpid(pid, &status, 0);
            static struct model child;
            child = m;
            for (int j = 0; j < WINDOW; j++)
                if (child.prot[j] == P_RW)
                    model_store(&child, j, model_byte(&child, j));
            model_child_stores(NULL, &child);
            memcpy(m.file, child.file, sizeof m.file);
            for (int j = 0; j < WINDOW; j++)
                if (m.kind[j] == K_SHARED_ANON)
                    m.own[j] = child.own[j];
            if (status != 0)
                bad = "the child's view";
            else
                bad = model_probe(w, &m, p, bytes_fd, &bad_page);
        }
    }
    ok(!bad, "%d seeded steps of anonymous and file MAP_FIXED (private and shared), munmap, mprotect, "
       "mremap, stores and file writes over %d pages, with a child storing into its copy now and then, "
       "agree with the model (%s at step %d, page %d)", step, WINDOW, bad ? bad : "none", step, bad_page);
    munmap(w, WINDOW * PAGE);
    close(p[0]);
    close(p[1]);
    close(pages_fd);
    close(bytes_fd);
    unlink(name);
    unlink(bytes_name);
}

/* --- what a fault reads around it, as mincore sees the file's cache ------------------------- */

/* A mapping of a file of 64 pages that are all holes, none of them cached yet. */
static char *holes(int *fd, const char *suffix)
{
    char name[72];
    snprintf(name, sizeof name, "%s-%s", path, suffix);
    *fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    unlink(name);
    ftruncate(*fd, 64 * PAGE);
    return mmap(NULL, 64 * PAGE, PROT_READ, MAP_SHARED, *fd, 0);
}

/* The cached pages of the 64 as a bit mask of pages [0, 32) and a count of those above. */
static unsigned long cached(char *m, int *above)
{
    unsigned char vec[64];
    memset(vec, 0xee, sizeof vec);
    mincore(m, 64 * PAGE, vec);
    unsigned long mask = 0;
    *above = 0;
    for (int k = 0; k < 64; k++)
        if (vec[k] == 1) {
            if (k < 32)
                mask |= 1ul << k;
            else
                ++*above;
        }
    return mask;
}

static void read_around(void)
{
    if (!here) {
        skip(5, "the host reads its own amount around a fault");
        return;
    }
    int fd, above;
    char *m = holes(&fd, "around");
    unsigned long none = cached(m, &above);
    (void)*(volatile char *)(m + 9 * PAGE);
    unsigned long after = cached(m, &above);
    ok(none == 0 && after == 0xf00 && above == 0,
       "a fault on page 9 reads the cluster of 4 pages around it, pages 8 to 11 (%#lx)", after);
    munmap(m, 64 * PAGE);
    close(fd);

    m = holes(&fd, "random");
    madvise(m, 64 * PAGE, MADV_RANDOM);
    (void)*(volatile char *)(m + 9 * PAGE);
    after = cached(m, &above);
    ok(after == 0x200 && above == 0, "with MADV_RANDOM only page 9 (%#lx)", after);
    ok(madvise(m, 16 * PAGE, MADV_WILLNEED) == 0 && cached(m, &above) == 0xffff && above == 0,
       "MADV_WILLNEED of a random region reads just its pages");
    munmap(m, 64 * PAGE);
    close(fd);

    /* A vector of more than a page's worth of bytes is filled in pieces of 4096 pages. */
    char name[72];
    snprintf(name, sizeof name, "%s-long", path);
    int lfd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    unlink(name);
    ftruncate(lfd, 5000 * PAGE);
    char *l = mmap(NULL, 5000 * PAGE, PROT_READ, MAP_SHARED, lfd, 0);
    static unsigned char vec[5000];
    int right = l != FAIL;
    if (right) {
        (void)*(volatile char *)(l + 4097 * PAGE);
        memset(vec, 0xee, sizeof vec);
        right = mincore(l, 5000 * PAGE, vec) == 0;
        for (int k = 0; k < 5000; k++)
            right &= vec[k] == (k >= 4096 && k < 4100);
        munmap(l, 5000 * PAGE);
    }
    close(lfd);
    ok(right, "mincore of 5000 pages: only the cluster of a page past the first 4096 is cached");

    /* Sequential: the next window is read while the reader is half way through this one. */
    m = holes(&fd, "sequential");
    madvise(m, 64 * PAGE, MADV_SEQUENTIAL);
    (void)*(volatile char *)m;
    unsigned long first = cached(m, &above);
    int above_first = above;
    for (int k = 1; k < 32; k++)
        (void)*(volatile char *)(m + k * PAGE);
    cached(m, &above);
    /* The window: the read-ahead maximum (31 pages) rounded up to clusters. */
    ok(first == 0xf && above_first == 0 && above == 32,
       "with MADV_SEQUENTIAL page 0 reads its cluster, and page 16 the whole next window of 32 pages "
       "(%#lx, %d above page 31)", first, above);
    munmap(m, 64 * PAGE);
    close(fd);
}

/* --- a file truncated under its mapping; a private file mapping after fork ------------------- */

static void truncated_and_forked(void)
{
    int fd = two_page_file(O_RDWR);
    char *s = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (!ok(s != FAIL && s[PAGE] == 'b', "a shared mapping of both pages, the second one touched")) {
        close(fd);
        return;
    }
    ftruncate(fd, 100);
    is_int(in_child(read_byte, s + PAGE, NULL), SIGBUS, "truncated to 100 bytes: the mapped second page gives SIGBUS");
    ok(s[99] == 'a' && s[100] == 0 && s[PAGE - 1] == 0, "the first page's bytes past the new end read 0");
    ftruncate(fd, 2 * PAGE);
    ok(s[PAGE] == 0 && s[100] == 0, "grown again, the pages read zeros");
    munmap(s, 2 * PAGE);
    make_file();

    /* A private mapping written before fork: each side's later stores are its own. */
    char *p = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    p[0] = 'P';
    pid_t pid = fork();
    if (pid == 0) {
        int seen = p[0] == 'P' && p[PAGE] == 'b';
        p[0] = 'C';
        p[PAGE] = 'C';
        _exit(seen ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    char c = 0;
    pread(fd, &c, 1, PAGE);
    ok(status == 0 && p[0] == 'P' && p[PAGE] == 'b' && c == 'b',
       "after fork the child sees the parent's private copy, and its own stores stay its own");
    p[PAGE] = 'Q';
    pread(fd, &c, 1, PAGE);
    ok(c == 'b', "the parent's store after fork reaches no file");
    munmap(p, 2 * PAGE);
    close(fd);
}

/* --- sendfile and readahead: offsets, counts and which descriptor is refused first ---------- */

static void sendfile_checks(void)
{
    char out_path[72];
    snprintf(out_path, sizeof out_path, "%s-out", path);
    int in = two_page_file(O_RDONLY);
    int wr = two_page_file(O_WRONLY);
    int out = open(out_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    int p[2];
    pipe(p);
    off_t off = 100;
    long n = sendfile(out, in, &off, 50);
    ok(n == 50 && off == 150 && lseek(in, 0, SEEK_CUR) == 0,
       "sendfile from an offset: the bytes sent, the offset written back, the input's position kept (%ld %ld)",
       n, (long)off);
    n = sendfile(out, in, NULL, 10);
    ok(n == 10 && lseek(in, 0, SEEK_CUR) == 10, "without an offset it sends from the input's position and advances it");
    char buf[64];
    memset(buf, 0, sizeof buf);
    int all_a = pread(out, buf, 60, 0) == 60;
    for (int i = 0; i < 60; i++)
        all_a &= buf[i] == 'a';
    ok(all_a && lseek(out, 0, SEEK_CUR) == 60, "the output file holds them and its position moved on");
    off = 2 * PAGE - 10;
    n = sendfile(out, in, &off, 100);
    ok(n == 10 && off == 2 * PAGE, "a count past the end of the input stops there (%ld)", n);
    n = sendfile(out, in, &off, 100);
    ok(n == 0 && off == 2 * PAGE, "from the end of the input: 0");
    ok(sendfile(out, in, NULL, 0) == 0, "a count of 0: 0");
    off = PAGE;
    memset(buf, 0, sizeof buf);
    ok(sendfile(p[1], in, &off, 20) == 20 && read(p[0], buf, sizeof buf) == 20 && buf[0] == 'b' && buf[19] == 'b',
       "to a pipe");
    enum { IN, OUT, WR, NOT_OPEN };
    static const struct {
        int out, in, err;
        const char *what;
    } refusals[] = {
        { OUT, WR, EBADF, "an input open only for writing" },
        { IN, IN, EBADF, "an output open only for reading" },
        { OUT, NOT_OPEN, EBADF, "an input that is not open" },
        { NOT_OPEN, IN, EBADF, "an output that is not open" },
    };
    const int fds[] = { in, out, wr, 99 };
    for (unsigned i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
        errno = 0;
        ok(sendfile(fds[refusals[i].out], fds[refusals[i].in], NULL, 10) == -1 && errno == refusals[i].err,
           "sendfile with %s: errno %d (got %d)", refusals[i].what, refusals[i].err, errno);
    }
    off_t *gone = anon(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    munmap(gone, PAGE);
    errno = 0;
    ok(sendfile(out, in, gone, 10) == -1 && errno == EFAULT, "an offset that cannot be read: EFAULT");
    if (here) {
        /* A pipe has no pages to send from; the input is refused before the output is looked
           at (the host looks the output up first and then answers EBADF). */
        errno = 0;
        ok(sendfile(out, p[0], NULL, 10) == -1 && errno == EINVAL, "sendfile from a pipe: EINVAL");
        errno = 0;
        ok(sendfile(99, p[0], NULL, 10) == -1 && errno == EINVAL,
           "from a pipe to a descriptor that is not open: EINVAL (got %d)", errno);
    } else {
        skip(2, "the host sends from pipes and looks at the output first");
    }

    /* readahead: pages of a file open for reading; nothing to read is no error. */
    ok(readahead(in, 0, 3000) == 0 && readahead(in, 64 * PAGE, PAGE) == 0,
       "readahead of a file's pages and of pages past its end: 0");
    static const struct {
        int which, err;
        const char *what;
    } ahead[] = {
        { WR, EBADF, "a file open only for writing" },
        { NOT_OPEN, EBADF, "a descriptor that is not open" },
        { -1, EINVAL, "a pipe" },
    };
    for (unsigned i = 0; i < sizeof ahead / sizeof ahead[0]; i++) {
        errno = 0;
        ok(readahead(ahead[i].which < 0 ? p[0] : fds[ahead[i].which], 0, PAGE) == -1 && errno == ahead[i].err,
           "readahead of %s: errno %d (got %d)", ahead[i].what, ahead[i].err, errno);
    }
    close(p[0]);
    close(p[1]);
    close(in);
    close(wr);
    close(out);
    unlink(out_path);
}

/* --- the file read and write paths' first checks -------------------------------------------- */

/* RLIMIT_FSIZE of 5000 bytes, SIGXFSZ ignored: a write across the limit is cut to end at it
   without the signal, one at the limit fails with EFBIG and the signal (pending, ignored);
   without the large-file flag nothing is written at 2 GiB - 1 (only here: the host opens every
   file of its own 64-bit process with that flag). Bits of what went otherwise, as the exit
   code; with the signal's default action the write at the limit ends the child. */
static void size_limits(void *ignore)
{
    struct rlimit lim = { 5000, 5000 };
    setrlimit(RLIMIT_FSIZE, &lim);
    if (ignore) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_IGN;
        rt_sigaction(SIGXFSZ, &sa, NULL, sizeof(sigset_t));
    }
    int fd = two_page_file(O_RDWR), bad = 0;
    static char buf[100];
    bad |= (pwrite(fd, buf, 100, 4990) != 10) << 0;
    errno = 0;
    bad |= (pwrite(fd, buf, 1, 5000) != -1 || errno != EFBIG) << 1;
    if (here) {
        lim.rlim_cur = lim.rlim_max = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &lim);
        errno = 0;
        bad |= (pwrite(fd, buf, 1, 0x7fffffff) != -1 || errno != EFBIG) << 2;
    }
    _exit(bad);
}

static void read_write_checks(void)
{
    /* With O_APPEND the data goes to the end whatever the position, pwrite's too. */
    int ap = two_page_file(O_RDWR | O_APPEND);
    lseek(ap, 0, SEEK_SET);
    char c = 0;
    ok(write(ap, "x", 1) == 1 && lseek(ap, 0, SEEK_CUR) == 2 * PAGE + 1 && pwrite(ap, "y", 1, 0) == 1 &&
       pread(ap, &c, 1, 2 * PAGE + 1) == 1 && c == 'y' && pread(ap, &c, 1, 0) == 1 && c == 'a',
       "writes through O_APPEND, write's and pwrite's, land at the end");
    close(ap);
    make_file();
    int rw = two_page_file(O_RDWR);
    errno = 0;
    ok(pread(rw, &c, 1, -1) == -1 && errno == EINVAL, "pread at a negative offset: EINVAL");
    errno = 0;
    ok(pwrite(rw, &c, 1, -4096) == -1 && errno == EINVAL, "pwrite at a negative offset: EINVAL");
    ok(pread(rw, &c, 1, 3 * PAGE) == 0 && pwrite(rw, "z", 1, 3 * PAGE) == 1 && lseek(rw, 0, SEEK_CUR) == 0 &&
       lseek(rw, 0, SEEK_END) == 3 * PAGE + 1, "past the end pread gives 0, pwrite extends the file, "
       "and neither moves the position");
    close(rw);
    make_file();
    int code = -1;
    ok(in_child(size_limits, (void *)1, &code) == 0 && code == 0,
       "RLIMIT_FSIZE cuts a write short at the limit and refuses one there with EFBIG (%d)", code);
    ok(in_child(size_limits, NULL, &code) == SIGXFSZ, "and its SIGXFSZ ends a program that did not ignore it");
    make_file();
    if (!here) {
        skip(6, "the host cuts a count above 2 GiB short and lets a count of 0 through first");
        return;
    }
    int fd = two_page_file(O_RDWR);
    int direct = open(path, O_RDWR | O_DIRECT, 0);
    static char buf[16];
    static const struct {
        int write, direct;
        void *buf;
        size_t count;
        int err;
        const char *what;
    } cases[] = {
        /* A count negative as a signed number, before anything else. */
        { 0, 0, buf, 0x80000000u, EINVAL, "a read of 2 GiB" },
        { 1, 0, buf, 0x80000000u, EINVAL, "a write of 2 GiB" },
        { 0, 1, buf, 0x80000000u, EINVAL, "a direct read of 2 GiB" },
        /* The buffer's range is checked before a count of 0 returns. */
        { 0, 0, (void *)0x80000000, 0, EFAULT, "a read of nothing into kernel space" },
        { 1, 0, (void *)0x80000000, 0, EFAULT, "a write of nothing from kernel space" },
        { 0, 0, (void *)0x7ffff000, 0x2000, EFAULT, "a read into a buffer that runs into kernel space" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int d = cases[i].direct ? direct : fd;
        errno = 0;
        long n = cases[i].write ? pwrite(d, cases[i].buf, cases[i].count, 0) : pread(d, cases[i].buf, cases[i].count, 0);
        ok(n == -1 && errno == cases[i].err, "%s: errno %d (%ld, %d)", cases[i].what, cases[i].err, n, errno);
    }
    close(direct);
    close(fd);
}

/* --- which calls set a file's access time --------------------------------------------------- */

struct utimbuf {
    time_t actime, modtime;
};

/* Whether what() sets the file's access time: it is first put far in the future, so that any
   update (to the present) shows. */
static int sets_atime(int fd, int (*what)(int fd))
{
    struct utimbuf later = { time(NULL) + 100000, time(NULL) + 100000 };
    utime(path, &later);
    struct stat st;
    memset(&st, 0, sizeof st);
    if (what(fd) < 0 || fstat(fd, &st) != 0)
        return -1;
    return st.st_atime != later.actime;
}

static int map_it(int fd)
{
    void *m = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, 0);
    return m == FAIL ? -1 : munmap(m, PAGE);
}

static char *atime_buf; /* a page: direct reads want whole blocks */

static int read_it(int fd)
{
    return pread(fd, atime_buf, 1024, 0) == 1024 ? 0 : -1;
}

static int read_nothing(int fd)
{
    static char buf[1];
    return (int)pread(fd, buf, 0, 0);
}

static void access_times(void)
{
    if (!here) {
        skip(4, "the host's relatime rules decide otherwise");
        return;
    }
    int fd = two_page_file(O_RDONLY);
    int direct = open(path, O_RDONLY | O_DIRECT, 0);
    atime_buf = anon(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    ok(sets_atime(fd, map_it) == 1, "mmap of a file sets its access time");
    ok(sets_atime(fd, read_it) == 1, "a read sets it");
    ok(sets_atime(direct, read_it) == 1, "a direct read sets it");
    ok(sets_atime(direct, read_nothing) == 0 && sets_atime(fd, read_nothing) == 0, "a read of nothing leaves it, direct or not");
    munmap(atime_buf, PAGE);
    close(direct);
    close(fd);
}

/* --- a write drops the set-id bits of a file unless the writer may keep them ---------------- */

static int set_id_fd;

static int write_a_byte(void)
{
    return write(set_id_fd, "w", 1) == 1 ? 0 : 1;
}

static void set_id_writes(void)
{
    if (getuid() != 0) {
        skip(5, "not run by root");
        return;
    }
    /* Set-group-id without group execute marks mandatory locking and stays. */
    static const struct {
        unsigned mode, after;
        int as_user;
    } cases[] = {
        { 06777, 00777, 1 }, { 04777, 00777, 1 }, { 02777, 00777, 1 }, { 02767, 02767, 1 }, { 06777, 06777, 0 },
    };
    char name[72];
    snprintf(name, sizeof name, "%s-set-id", path);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        set_id_fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
        fchmod(set_id_fd, cases[i].mode);
        int status = cases[i].as_user ? in_child_as_user(write_a_byte) : write_a_byte();
        struct stat st;
        memset(&st, 0, sizeof st);
        fstat(set_id_fd, &st);
        close(set_id_fd);
        unlink(name);
        ok(status == 0 && (st.st_mode & 07777) == cases[i].after, "a write by %s to a file of mode %04o leaves %04o (%04o)",
           cases[i].as_user ? "a user" : "root", cases[i].mode, cases[i].after, (unsigned)(st.st_mode & 07777));
    }
}

/* --- the locked-page count, MCL_FUTURE, overcommit ------------------------------------------ */

/* A "Name:  N kB" field of /proc/self/status, or -1. */
static long status_kb(const char *name)
{
    static char buf[1024];
    int fd = open("/proc/self/status", O_RDONLY, 0);
    int n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    char *at = strstr(buf, name);
    if (!at)
        return -1;
    at += strlen(name);
    while (*at == ':' || *at == ' ' || *at == '\t')
        at++;
    long v = 0;
    while (*at >= '0' && *at <= '9')
        v = v * 10 + (*at++ - '0');
    return v;
}

static void future_locks(void *unused)
{
    (void)unused;
    int bad = 0;
    long before = status_kb("VmLck");
    bad |= (mlockall(MCL_FUTURE) != 0) << 0;
    char *m = anon(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    bad |= (m == FAIL || status_kb("VmLck") != before + 8) << 1;
    /* The break's new pages are locked too, and given back unlocked. */
    unsigned long cur = sys_brk(0);
    long grown = sys_brk(((cur + PAGE - 1) & ~(PAGE - 1UL)) + 2 * PAGE) != cur ? status_kb("VmLck") : -1;
    sys_brk(cur);
    bad |= (grown != before + 16 || status_kb("VmLck") != before + 8) << 6;
    /* Resident at once: the pages are there before anything touches them. */
    unsigned long rss = status_kb("VmRSS");
    char *n = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    bad |= (n == FAIL || (unsigned long)status_kb("VmRSS") < rss + 16) << 2;
    struct rlimit lim = { (unsigned)(status_kb("VmLck") * 1024 + PAGE), (unsigned)-1 };
    setrlimit(RLIMIT_MEMLOCK, &lim);
    errno = 0;
    bad |= (anon(NULL, 2 * PAGE, PROT_READ, MAP_PRIVATE) != FAIL || errno != EAGAIN) << 3;
    bad |= (anon(NULL, PAGE, PROT_READ, MAP_PRIVATE) == FAIL) << 4;
    bad |= (munlockall() != 0 || status_kb("VmLck") != 0) << 5;
    _exit(bad);
}

static void lock_counts(void)
{
    if (!here) {
        skip(5, "the host lets anybody lock within RLIMIT_MEMLOCK");
        return;
    }
    long before = status_kb("VmLck");
    char *m = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    mlock(m + PAGE, 2 * PAGE);
    mlock(m, 3 * PAGE); /* two of them again */
    long locked = status_kb("VmLck");
    munlock(m + 2 * PAGE, 2 * PAGE);
    long partly = status_kb("VmLck");
    /* Locking does not merge: [m, m + PAGE) is a region of its own, followed by the locked
       [m + PAGE, m + 2 * PAGE), so growing it moves it. */
    char *g = mremap(m, PAGE, 2 * PAGE, MREMAP_MAYMOVE, NULL);
    long moved = status_kb("VmLck");
    pid_t pid = fork();
    if (pid == 0)
        _exit(status_kb("VmLck") == 0 ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    ok(locked == before + 12 && partly == before + 8 && g != FAIL && moved == before + 12 && status == 0,
       "VmLck counts each locked page once, through munlock and mremap, and a child starts at 0 "
       "(%ld %ld %ld %ld, status %d)", locked - before, partly - before, moved - before, before, status);
    munlockall();
    munmap(g, 2 * PAGE);
    munmap(m + PAGE, 3 * PAGE);
    int code = -1;
    ok(in_child(future_locks, NULL, &code) == 0 && code == 0,
       "MCL_FUTURE locks and faults in new mappings and the break's new pages, and RLIMIT_MEMLOCK then "
       "refuses them with EAGAIN (%d)", code);

    /* Overcommit: 0 checks private writable and shared anonymous mappings, the break and
       mremap against the memory there is; any other value lets everything through. */
    static const char *const values[] = { "0\n", "1\n", "2\n" };
    char old[16] = { 0 };
    int fd = open("/proc/sys/vm/overcommit_memory", O_RDWR, 0);
    read(fd, old, sizeof old - 1);
    const size_t huge = 64 << 20;
    int results[3][5], unwritable = -1, shared_noreserve = -1;
    for (int v = 0; v < 3; v++) {
        lseek(fd, 0, SEEK_SET);
        write(fd, values[v], 2);
        char *p = anon(NULL, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE);
        results[v][0] = p != FAIL;
        if (p != FAIL)
            munmap(p, huge);
        p = anon(NULL, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE);
        results[v][1] = p != FAIL;
        if (p != FAIL)
            munmap(p, huge);
        p = anon(NULL, huge, PROT_READ | PROT_WRITE, MAP_SHARED);
        results[v][2] = p != FAIL;
        if (p != FAIL)
            munmap(p, huge);
        unsigned long cur = sys_brk(0);
        results[v][3] = sys_brk(cur + huge) == cur + huge;
        sys_brk(cur);
        p = anon(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
        char *q = mremap(p, PAGE, huge, MREMAP_MAYMOVE, NULL);
        results[v][4] = q != FAIL;
        munmap(q != FAIL ? q : p, q != FAIL ? huge : PAGE);
        if (v == 0) {
            /* Memory nobody can write needs none; a shared object is counted whatever the
               mapping's flags say. */
            p = anon(NULL, huge, PROT_READ, MAP_PRIVATE);
            unwritable = p != FAIL;
            if (p != FAIL)
                munmap(p, huge);
            p = anon(NULL, huge, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE);
            shared_noreserve = p != FAIL;
            if (p != FAIL)
                munmap(p, huge);
        }
    }
    /* Still allowing everything: a break past the end of user space, or one whose rounding
       wraps to 0, is refused however much is mapped (8 MiB more here). */
    char *big = anon(NULL, 8 << 20, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE);
    unsigned long cur = sys_brk(0);
    unsigned long wrapped = sys_brk(0xffffffff);
    unsigned long beyond = sys_brk(0xfffff000);
    unsigned long kernel = sys_brk(0x80000000);
    sys_brk(cur);
    if (big != FAIL)
        munmap(big, 8 << 20);
    lseek(fd, 0, SEEK_SET);
    write(fd, old, strlen(old));
    close(fd);
    ok(big != FAIL && wrapped == cur && beyond == cur && kernel == cur,
       "a break at 0xffffffff, 0xfffff000 or 0x80000000 leaves the break (%lx %lx %lx, %lx)",
       wrapped, beyond, kernel, cur);
    int fine = 1;
    for (int v = 0; v < 3; v++)
        for (int k = 0; k < 5; k++)
            fine &= results[v][k] == (v != 0 || k == 1);
    ok(fine, "overcommit 0 refuses 64 MiB of private, shared and break memory and mremap (not "
       "MAP_NORESERVE); 1 and 2 allow all: %d%d%d%d%d %d%d%d%d%d %d%d%d%d%d",
       results[0][0], results[0][1], results[0][2], results[0][3], results[0][4],
       results[1][0], results[1][1], results[1][2], results[1][3], results[1][4],
       results[2][0], results[2][1], results[2][2], results[2][3], results[2][4]);
    ok(unwritable == 1 && shared_noreserve == 0,
       "overcommit 0 allows 64 MiB of read-only private memory and refuses 64 MiB of shared memory even "
       "with MAP_NORESERVE (%d %d)", unwritable, shared_noreserve);
}

/* --- the stack and address-space limits ---------------------------------------------------- */

static void deep_stack(void *unused)
{
    (void)unused;
    struct rlimit s = { 64 * 1024, 64 * 1024 };
    setrlimit(RLIMIT_STACK, &s);
    char on_stack;
    unsigned long sp = (unsigned long)&on_stack;
    /* Within the limit, then past it. */
    *(volatile char *)(sp - 32 * 1024) = 1;
    *(volatile char *)(sp - 128 * 1024) = 1;
}

static void address_space(void *unused)
{
    (void)unused;
    struct rlimit s = { 0, 0 };
    getrlimit(RLIMIT_AS, &s);
    /* What is mapped now plus one page. VmSize counts every mapped page; statm's size only
       those with an entry, which leaves out code pages the program never ran. */
    unsigned long pages = (unsigned long)status_kb("VmSize") / 4;
    s.rlim_cur = (pages + 1) * PAGE;
    setrlimit(RLIMIT_AS, &s);
    int bad = 0;
    errno = 0;
    bad |= (anon(NULL, 2 * PAGE, PROT_READ, MAP_PRIVATE) != FAIL || errno != ENOMEM) << 0;
    char *one = anon(NULL, PAGE, PROT_READ, MAP_PRIVATE);
    bad |= (one == FAIL) << 1;
    /* Full now: neither the break nor mremap may add a page. */
    unsigned long cur = sys_brk(0);
    bad |= (sys_brk(((cur + PAGE - 1) & ~(PAGE - 1)) + PAGE) != cur) << 2;
    errno = 0;
    bad |= (mremap(one, PAGE, 2 * PAGE, MREMAP_MAYMOVE, NULL) != FAIL || errno != ENOMEM) << 3;
    bad |= (mremap(one, PAGE, PAGE, MREMAP_MAYMOVE, NULL) != one) << 4;
    _exit(bad);
}

/* A mapping that grows down: a store just below it grows it, a read() into the page below
   that grows it again from kernel mode, and a store further below than RLIMIT_STACK allows
   is refused. */
static void grows_down(void *unused)
{
    (void)unused;
    struct rlimit s = { 64 * 1024, 64 * 1024 };
    setrlimit(RLIMIT_STACK, &s);
    char *top = (char *)0x40000000;
    char *m = anon(top, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN);
    if (m != top)
        _exit(1);
    top[-1] = 5;
    int fd = open(path, O_RDONLY, 0);
    if (read(fd, top - PAGE - 16, 16) != 16 || top[-PAGE - 16] != 'a' || top[-1] != 5)
        _exit(2);
    close(fd);
    *(volatile char *)(top - 128 * 1024) = 1;
    _exit(3);
}

static void unprivileged_swap(void *unused)
{
    (void)unused;
    if (setuid(65534) != 0)
        _exit(10);
    int bad = 0;
    /* The capability is checked before the path is looked at. */
    errno = 0;
    bad |= (swapon("/nosuch", 0) != -1 || errno != EPERM) << 0;
    errno = 0;
    bad |= (swapoff("/nosuch") != -1 || errno != EPERM) << 1;
    _exit(bad);
}

static void limits(void)
{
    int code = -1;
    int sig = in_child(unprivileged_swap, NULL, &code);
    if (sig == 0 && code == 10)
        skip(1, "no other user to be");
    else
        ok(sig == 0 && code == 0, "without the capability swapon and swapoff give EPERM (%d)", code);
    if (!here) {
        skip(3, "qemu-mipsel keeps the guest's stack and address space itself");
        return;
    }
    is_int(in_child(deep_stack, NULL, NULL), SIGSEGV, "a store past RLIMIT_STACK below the stack: SIGSEGV");
    code = -1;
    ok(in_child(grows_down, NULL, &code) == SIGSEGV,
       "a MAP_GROWSDOWN mapping grows for stores and reads below it, not past RLIMIT_STACK (%d)", code);
    code = -1;
    ok(in_child(address_space, NULL, &code) == 0 && code == 0, "RLIMIT_AS: one page more fits, two do not, nor a page more of break or mremap (%d)", code);
}

int main(void)
{
    here = on_this_system();
    snprintf(path, sizeof path, "/tmp/mm-%d", getpid());
    make_file();
    mmap_checks();
    fixed_and_files();
    munmap_checks();
    mprotect_checks();
    mremap_checks();
    brk_checks();
    mlock_checks();
    range_calls();
    offsets();
    regions_and_ranges();
    truncated_and_forked();
    model_run();
    read_around();
    fault_codes();
    changes_seen_at_once();
    asid_generations();
    fault_counts();
    traced_mapping();
    direct_io();
    sendfile_checks();
    read_write_checks();
    access_times();
    set_id_writes();
    lock_counts();
    limits();
    unlink(path);
    return done_testing();
}
