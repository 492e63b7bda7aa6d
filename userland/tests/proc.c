/* /proc as a program sees it: the self link, names that are not process ids, the stat line, the
   maps file read in small pieces, descriptor links, the filesystem type, and the shapes of
   loadavg, uptime and status. Under qemu-mipsel the host kernel answers where its formats agree;
   the exact values of this system (the 39 fields of stat, its state, size and command name, the
   column of a maps line's path, the idle time below the uptime) are checked only when
   /proc/version shows it running here, with the figures computed from what the program did:
   the last process id and task count of loadavg, the uptime across a sleep of a second, the
   interrupt counts of stat and the text of interrupts, a command name holding a line feed, a
   kernel thread's status and statm, the regions it mapped against maps, and the header of kcore. The stat and status texts
   are printed ("# proc-text" lines) for the host to parse by their format strings, and so are
   iomem, ioports and dma, which the host compares with the kernel image's addresses. Run with
   --hold the program only waits for its standard input to end. Other processes are read in
   each state they pass (sleeping, stopped, traced, zombie: session, terminal, signal masks,
   cmdline), the memory of a traced child through mem, and the link texts of descriptors
   (pipe, socket, file, removed file), cwd, root and exe; the terminal fields of a child whose
   controlling terminal is a pseudo-terminal; status's identity lines of a child with distinct
   ids and supplementary groups; a mem file read after its opener executed another program; the
   kernel log through kmsg (its owner's mode, a reader that waits and consumes for every reader,
   poll) and the console level that syslog's commands set as kernel/printk shows it; /proc's own
   listing read in pieces, its records' positions and types. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};
/* The old getdents record. */
struct dirent {
    unsigned long d_ino, d_off;
    unsigned short d_reclen;
    char d_name[1];
};

static int here;
/* The sum of the ranges /proc/self/maps lists, for stat's virtual size. */
static unsigned long mapped_bytes;

/* Reads a whole small /proc file into buf in one call; returns the length or -1. */
static int slurp(const char *path, char *buf, int size)
{
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    int n = read(fd, buf, size - 1);
    close(fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

/* Reads an unsigned decimal number at *p, moving *p past it; -1 when no digit is there. */
static long number(const char **p)
{
    const char *s = *p;
    long v = 0;
    if (*s < '0' || *s > '9')
        return -1;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    *p = s;
    return v;
}

/* Matches one literal character at *p. */
static int lit(const char **p, char c)
{
    if (**p != c)
        return 0;
    (*p)++;
    return 1;
}

/* "N.DD": a number with exactly two decimals; returns hundredths or -1. */
static long hundredths(const char **p)
{
    const char *s = *p;
    long whole = number(&s);
    if (whole < 0 || !lit(&s, '.') || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9')
        return -1;
    long v = whole * 100 + (s[0] - '0') * 10 + (s[1] - '0');
    *p = s + 2;
    return v;
}

static void self_link(void)
{
    char link[32] = { 0 }, want[16];
    snprintf(want, sizeof want, "%d", getpid());
    ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    ok(n == (ssize_t)strlen(want) && !memcmp(link, want, (size_t)n),
       "/proc/self is a link to the caller's id");
    if (n >= 0)
        link[n] = 0;
    diag("/proc/self -> %s, pid %s", link, want);
}

static void not_found(void)
{
    static const char *const names[] = {
        "/proc/0", "/proc/007", "/proc/12a", "/proc/self/fd/01", "/proc/self/nosuch",
    };
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        struct stat64 st;
        errno = 0;
        ok(lstat64(names[i], &st) == -1 && errno == ENOENT, "%s is not found", names[i]);
    }
}

static void stat_line(void)
{
    char buf[1024];
    int n = slurp("/proc/self/stat", buf, sizeof buf);
    if (!ok(n > 0 && buf[n - 1] == '\n', "/proc/self/stat is one line")) {
        skip(6, "no stat line");
        return;
    }
    const char *p = buf;
    is_int(number(&p), getpid(), "stat field 1 is the process id");
    const char *open_paren = p + 2, *close_paren = strrchr(buf, ')');
    ok(lit(&p, ' ') && lit(&p, '(') && close_paren && close_paren[1] == ' ',
       "field 2 is the command in parentheses");
    if (!close_paren) {
        skip(4, "no command field");
        return;
    }
    p = close_paren + 2;
    /* Fields from 3 on are separated by single spaces; count them after the command. */
    int fields = 2;
    for (const char *q = p; *q && *q != '\n'; q++)
        if (q == p || q[-1] == ' ')
            fields++;
    if (here) {
        is_int(fields, 39, "stat has 39 fields");
        ok(p[0] == 'R' && p[1] == ' ', "field 3 is the state letter of a running reader, R");
        const char *q = p;
        for (int field = 3; field < 23 && q; field++)
            q = strchr(q, ' ') ? strchr(q, ' ') + 1 : NULL;
        long vsize = q ? number(&q) : -1;
        is_int(vsize, (long long)mapped_bytes, "field 23, the virtual size, is the sum of the maps ranges");
        char status[1024], name[32];
        int len = (int)(close_paren - open_paren);
        snprintf(name, sizeof name, "Name:\t%.*s\n", len, open_paren);
        if (!ok(slurp("/proc/self/status", status, sizeof status) > 0 &&
                    !strncmp(status, name, strlen(name)), "stat's command is status's Name"))
            diag("stat: %sstatus: %.*s", buf, (int)strcspn(status, "\n"), status);
    } else {
        ok(fields >= 39, "stat has at least 39 fields (%d)", fields);
        skip(3, "the emulator writes 0 for the state and the size");
    }
}

static void maps(void)
{
    static char whole[4096], pieces[4096];
    int fd = open("/proc/self/maps", O_RDONLY, 0);
    int n = fd < 0 ? -1 : read(fd, whole, sizeof whole - 1);
    close(fd);
    fd = open("/proc/self/maps", O_RDONLY, 0);
    int total = 0, r;
    while (fd >= 0 && total + 10 < (int)sizeof pieces && (r = read(fd, pieces + total, 10)) > 0)
        total += r;
    close(fd);
    ok(n > 0 && total == n && !memcmp(whole, pieces, (size_t)n),
       "maps read 10 bytes at a time equals one read (%d bytes)", n);
    if (n < 0)
        n = 0;
    whole[n] = 0;

    /* The line whose range holds this function, executable. */
    unsigned long pc = (unsigned long)&maps;
    const char *text = NULL;
    for (const char *line = whole; *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : "") {
        unsigned long start = 0, end = 0;
        const char *p = line;
        while (*p && *p != '-')
            start = start * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10), p++;
        if (*p == '-')
            p++;
        while (*p && *p != ' ')
            end = end * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10), p++;
        mapped_bytes += end - start;
        if (start <= pc && pc < end && p[1] == 'r' && p[3] == 'x')
            text = line;
    }
    ok(text != NULL, "maps holds the program's text region (r-x) around %#lx", pc);
    if (here && text) {
        const char *eol = strchr(text, '\n');
        ok(eol && eol - text > 49 && text[49] == '/' && !strncmp(text + 49, "/tests/proc\n", 12),
           "its line names /tests/proc from column 49");
    } else {
        skip(1, "this system's column only here");
    }
}

static void fd_links(void)
{
    struct stat64 st;
    ok(lstat64("/proc/self/fd/0", &st) == 0 && S_ISLNK(st.st_mode), "/proc/self/fd/0 is a link");
    /* The mode follows how the descriptor was opened: 0500 for reading, 0300 for writing. */
    int p[2] = { -1, -1 };
    char file[32];
    snprintf(file, sizeof file, "/tmp/proc-fd-%d", getpid());
    pipe(p);
    int rw = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
    unlink(file);
    const struct {
        int fd;
        unsigned mode;
        const char *what;
    } cases[] = {
        { p[0], 0120500, "a pipe's read end" },
        { p[1], 0120300, "a pipe's write end" },
        { rw, 0120700, "a file open for reading and writing" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        char path[32];
        snprintf(path, sizeof path, "/proc/self/fd/%d", cases[i].fd);
        st.st_mode = 0;
        ok(cases[i].fd >= 0 && lstat64(path, &st) == 0 && st.st_mode == cases[i].mode,
           "the link of %s has mode 0%o (0%o)", cases[i].what, cases[i].mode, (unsigned)st.st_mode);
        close(cases[i].fd);
    }
}

static void filesystem_type(void)
{
    struct statfs sf;
    memset(&sf, 0, sizeof sf);
    ok(statfs("/proc", &sf) == 0 && sf.f_type == 0x9fa0, "statfs(\"/proc\") type 0x9fa0 (%#x)",
       (unsigned)sf.f_type);
}

static void loadavg(void)
{
    char buf[128];
    int good = slurp("/proc/loadavg", buf, sizeof buf) > 0;
    const char *p = buf;
    for (int i = 0; good && i < 3; i++)
        good = hundredths(&p) >= 0 && lit(&p, ' ');
    long running = good ? number(&p) : -1;
    good = good && running >= 1 && lit(&p, '/');
    long threads = good ? number(&p) : -1;
    good = good && threads >= running && lit(&p, ' ') && number(&p) >= 1 && lit(&p, '\n') && !*p;
    ok(good, "loadavg reads \"a.bc d.ef g.hi n/m pid\\n\" with 1 <= n <= m");
    if (!good)
        diag("loadavg: %s", buf);
}

static void uptime(void)
{
    char buf[128];
    long up[2] = { -1, -1 }, idle = -1;
    for (int i = 0; i < 2; i++) {
        int good = slurp("/proc/uptime", buf, sizeof buf) > 0;
        const char *p = buf;
        up[i] = good ? hundredths(&p) : -1;
        good = up[i] >= 0 && lit(&p, ' ');
        idle = good ? hundredths(&p) : -1;
        if (!(idle >= 0 && lit(&p, '\n') && !*p))
            up[i] = -1;
    }
    ok(up[0] >= 0 && up[1] >= 0, "uptime reads two numbers with two decimals");
    ok(up[1] >= up[0], "uptime does not go back (%ld then %ld)", up[0], up[1]);
    if (here)
        ok(idle <= up[1], "the idle time (%ld) is not above the uptime", idle);
    else
        skip(1, "a host with several processors idles longer than it is up");
}

static void status_lines(void)
{
    char buf[2048], want[24];
    int n = slurp("/proc/self/status", buf, sizeof buf);
    ok(n > 0 && !strncmp(buf, "Name:\t", 6), "status starts with a Name: line");
    snprintf(want, sizeof want, "\nPid:\t%d\n", getpid());
    ok(n > 0 && strstr(buf, want), "status has a Pid: line with the caller's id");
    if (here)
        ok(n > 0 && !strncmp(buf, "Name:\tproc\n", 11), "the name is the program's, proc");
    else
        skip(1, "under an emulator the host names the emulator");
}

/* A text as one "# proc-text NAME HEX" line, for the host's parser. */
static void print_text(const char *name, const char *text, int len)
{
    static const char hex[] = "0123456789abcdef";
    printf("# proc-text %s ", name);
    for (int i = 0; i < len; i++)
        printf("%c%c", hex[(unsigned char)text[i] >> 4], hex[text[i] & 15]);
    printf("\n");
}

/* The numeric entries of /proc: the tasks. */
static int count_tasks(void)
{
    static char buf[4096];
    int fd = open("/proc", O_RDONLY, 0), tasks = 0, n;
    while (fd >= 0 && (n = getdents(fd, (struct dirent *)buf, sizeof buf)) > 0)
        for (int off = 0; off < n;) {
            struct dirent *d = (struct dirent *)(buf + off);
            tasks += d->d_name[0] >= '0' && d->d_name[0] <= '9';
            off += d->d_reclen;
        }
    close(fd);
    return tasks;
}

static void loadavg_figures(void)
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, NULL, 0);
    char buf[128];
    slurp("/proc/loadavg", buf, sizeof buf);
    const char *p = strchr(buf, '/');
    long total = p ? (p++, number(&p)) : -1, last = -1;
    if (p && lit(&p, ' '))
        last = number(&p);
    is_int(last, child, "loadavg's last field is the last process id given, the child's");
    is_int(total, count_tasks(), "its task count is the number of process directories");
}

static void uptime_across_a_second(void)
{
    char buf[64];
    const char *p = buf;
    slurp("/proc/uptime", buf, sizeof buf);
    long before = hundredths(&p);
    struct timespec t = { 1, 0 };
    nanosleep(&t, NULL);
    slurp("/proc/uptime", buf, sizeof buf);
    p = buf;
    long after = hundredths(&p);
    ok(after - before >= 100 && after - before <= 102,
       "uptime across a sleep of a second grows by 100 ticks (%ld)", after - before);
}

static void interrupt_counts(void)
{
    static char buf[4096];
    slurp("/proc/stat", buf, sizeof buf);
    const char *p = strstr(buf, "\nintr ");
    long sum = 0, total = -1;
    int counts = 0;
    if (p) {
        p += 6;
        total = number(&p);
        while (lit(&p, ' ')) {
            long v = number(&p);
            if (v < 0)
                break;
            sum += v;
            counts++;
        }
    }
    is_int(counts, 128, "stat's intr line has 128 interrupt counts");
    is_int(sum, total, "their sum is its first figure");
}

/* The count of line `irq` in stat's intr line; -1 when it is not there. */
static long stat_intr_count(const char *stat, int irq)
{
    const char *p = strstr(stat, "\nintr ");
    if (!p)
        return -1;
    p += 6;
    if (number(&p) < 0)
        return -1;
    for (int i = 0; i <= irq; i++) {
        long v = lit(&p, ' ') ? number(&p) : -1;
        if (v < 0)
            return -1;
        if (i == irq)
            return v;
    }
    return -1;
}

/* /proc/interrupts of this board: the header, one line for each number with handlers (the
   interrupt unit's cascade, the timer, the GPIO unit's cascade and the UART), each with its
   count, controller and handler names in their columns, then the blank line and ERR. The
   counts agree with stat's: the timer's lies between the two reads of stat around it, and the
   cascades are never dispatched themselves. */
static void interrupts_text(void)
{
    static const struct {
        int irq;
        const char *chip, *names;
    } lines[] = {
        { 2, "MIPS", "cascade" },
        { 7, "MIPS", "timer" },
        { 16, "SYSINT1", "cascade" },
        { 19, "SYSINT1", "ZQ460Uart" },
    };
    static char text[4096], before[4096], after[4096], want[128];
    slurp("/proc/stat", before, sizeof before);
    int n = slurp("/proc/interrupts", text, sizeof text);
    slurp("/proc/stat", after, sizeof after);
    const char *p = text;
    is_int(strncmp(p, "           CPU0       \n", 23), 0, "interrupts starts with the CPU0 header");
    p += n >= 23 ? 23 : 0;
    int good = 1;
    long timer = -1;
    for (unsigned i = 0; i < sizeof lines / sizeof lines[0]; i++) {
        const char *q = p + (strlen(p) > 5 ? 5 : 0);
        while (*q == ' ')
            q++;
        long count = number(&q);
        if (lines[i].irq == 7)
            timer = count;
        snprintf(want, sizeof want, "%3d: %10ld  %14s  %s\n", lines[i].irq, count, lines[i].chip,
                 lines[i].names);
        size_t len = strlen(want);
        if (count < 0 || strncmp(p, want, len)) {
            diag("line %u: want \"%s\"", i, want);
            good = 0;
            break;
        }
        p += len;
    }
    ok(good, "one line for each line with handlers: number, count, controller, names");
    if (!ok(!strncmp(p, "\nERR: ", 6) && strlen(p) == 17 && p[16] == '\n',
            "then a blank line and ERR with its count in ten columns"))
        diag("the rest: \"%s\"", p);
    long t0 = stat_intr_count(before, 7), t1 = stat_intr_count(after, 7);
    ok(t0 > 0 && t0 <= timer && timer <= t1, "the timer's count lies between stat's (%ld %ld %ld)",
       t0, timer, t1);
    ok(stat_intr_count(after, 2) == 0 && stat_intr_count(after, 16) == 0,
       "the cascades count no interrupt of their own");
}

/* The program itself through a link named "a\nb", started with --hold. */
static void name_with_a_line_feed(void)
{
    static const char link[] = "/tmp/a\nb";
    unlink(link);
    int p[2] = { -1, -1 };
    if (!ok(symlink("/tests/proc", link) == 0 && pipe(p) == 0, "a link to this program named \"a\\nb\"")) {
        skip(2, "no link");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        char *argv[] = { (char *)link, "--hold", NULL };
        dup2(p[0], 0);
        close(p[1]);
        execve(link, argv, environ);
        _exit(127);
    }
    close(p[0]);
    char path[32], stat[512], status[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int n = 0;
    for (int tries = 0; tries < 100; tries++) {
        n = slurp(path, stat, sizeof stat);
        if (n > 0 && strchr(stat, '\n') != stat + n - 1)
            break; /* a second line feed: the new name */
        struct timespec t = { 0, 10000000 };
        nanosleep(&t, NULL);
    }
    char want[64];
    snprintf(want, sizeof want, "%d (a\nb) ", pid);
    ok(n > 0 && !strncmp(stat, want, strlen(want)), "stat writes the name unescaped in parentheses");
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    n = slurp(path, status, sizeof status);
    ok(n > 0 && !strncmp(status, "Name:\ta\\nb\n", 11), "status writes the line feed as \\n");
    print_text("stat-linefeed", stat, (int)strlen(stat));
    close(p[1]);
    waitpid(pid, NULL, 0);
    unlink(link);
}

static void kernel_thread(void)
{
    char path[32], status[1024], statm[64];
    int pid = 0;
    for (int i = 2; i < 40 && !pid; i++) {
        snprintf(path, sizeof path, "/proc/%d/status", i);
        if (slurp(path, status, sizeof status) > 0 && !strncmp(status, "Name:\tkswapd\n", 13))
            pid = i;
    }
    if (!ok(pid > 0, "kswapd's directory is found (%d)", pid)) {
        skip(2, "no kernel thread");
        return;
    }
    ok(!strstr(status, "\nVm"), "a kernel thread's status has no Vm lines");
    snprintf(path, sizeof path, "/proc/%d/statm", pid);
    slurp(path, statm, sizeof statm);
    is_str(statm, "0 0 0 0 0 0 0\n", "and its statm is seven zeros");
    print_text("status-kthread", status, (int)strlen(status));
}

/* Regions made here, each found in maps with its range, permissions and offset. */
static void maps_against_regions(void)
{
    int fd = open("/tests/proc", O_RDONLY, 0);
    if (fd < 0)
        fd = open("/proc/self/exe", O_RDONLY, 0);
    static const struct {
        int pages, prot, shared, file;
        const char *perms;
    } regions[] = {
        { 2, PROT_READ, 0, 0, "r--p" },
        { 3, PROT_READ | PROT_WRITE, 0, 0, "rw-p" },
        { 1, PROT_READ | PROT_WRITE, 1, 0, "rw-s" },
        { 1, PROT_READ | PROT_EXEC, 0, 1, "r-xp" },
        { 4, PROT_NONE, 0, 0, "---p" },
    };
    enum { N = sizeof regions / sizeof regions[0] };
    unsigned long start[N];
    for (int i = 0; i < N; i++) {
        int flags = (regions[i].shared ? MAP_SHARED : MAP_PRIVATE) | (regions[i].file ? 0 : MAP_ANONYMOUS);
        void *a = mmap(NULL, regions[i].pages * 4096, regions[i].prot, flags, regions[i].file ? fd : -1,
                       regions[i].file ? 4096 : 0);
        start[i] = a == MAP_FAILED ? 0 : (unsigned long)a;
    }
    static char text[8192];
    int n = slurp("/proc/self/maps", text, sizeof text);
    for (int i = 0; i < N; i++) {
        char want[64];
        snprintf(want, sizeof want, "%08lx-%08lx %s %08x ", start[i], start[i] + regions[i].pages * 4096UL,
                 regions[i].perms, regions[i].file ? 4096 : 0);
        const char *line = n > 0 && start[i] ? strstr(text, want) : NULL;
        ok(line && (line == text || line[-1] == '\n'), "maps lists the %d-page %s region made at %#lx",
           regions[i].pages, regions[i].perms, start[i]);
        if (line && regions[i].file && here)
            ok(strstr(line, "/tests/proc\n") == strchr(line, '/'), "its line ends with the file's path");
        else if (regions[i].file)
            skip(1, "the path of the mapped file only here");
    }
    close(fd);
}

static void kcore_header(void)
{
    unsigned char h[52 + 32];
    int fd = open("/proc/kcore", O_RDONLY, 0);
    int n = fd < 0 ? -1 : read(fd, h, sizeof h);
    close(fd);
    ok(n == (int)sizeof h && !memcmp(h, "\177ELF\1\1\1", 7), "kcore starts with a 32-bit little-endian ELF ident");
    unsigned type = h[16] | h[17] << 8, machine = h[18] | h[19] << 8, phoff = h[28] | h[29] << 8;
    unsigned phentsize = h[42] | h[43] << 8, phnum = h[44] | h[45] << 8, ptype = h[52];
    ok(type == 4 && machine == 8, "a core file (type 4) of a MIPS machine (8): %u %u", type, machine);
    ok(phoff == 52 && phentsize == 32 && phnum >= 2 && ptype == 4,
       "its program headers follow at 52, 32 bytes each, the first a note (%u %u %u %u)", phoff,
       phentsize, phnum, ptype);
}

static void texts_for_the_host(void)
{
    char buf[2048];
    int n = slurp("/proc/self/stat", buf, sizeof buf);
    print_text("stat", buf, n > 0 ? n : 0);
    n = slurp("/proc/self/status", buf, sizeof buf);
    print_text("status", buf, n > 0 ? n : 0);
    n = slurp("/proc/self/statm", buf, sizeof buf);
    print_text("statm", buf, n > 0 ? n : 0);
    n = slurp("/proc/self/maps", buf, sizeof buf);
    print_text("maps", buf, n > 0 ? n : 0);
}

/* The fields of /proc/PID/stat after the command, split at single spaces: fields[3] is the
   state, fields[4] the parent, up to fields[39]; the number of the last field, or -1. */
static int stat_fields(pid_t pid, char *buf, int size, char *fields[40])
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    int n = slurp(path, buf, size);
    char *close_paren = n > 0 ? strrchr(buf, ')') : NULL;
    if (!close_paren || close_paren[1] != ' ' || buf[n - 1] != '\n')
        return -1;
    buf[n - 1] = 0;
    int last = 2;
    for (char *p = close_paren + 2; last < 39; ) {
        fields[++last] = p;
        p = strchr(p, ' ');
        if (!p)
            break;
        *p++ = 0;
    }
    return last;
}

static long field_value(char *fields[40], int k)
{
    const char *s = fields[k];
    int neg = *s == '-';
    s += neg;
    long v = number(&s);
    return *s ? -999999 : neg ? -v : v;
}

/* Reads a link's text; the length, or -errno. */
static int link_text(const char *path, char *buf, int size)
{
    errno = 0;
    int n = readlink(path, buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = 0;
    return n;
}

static int sync_pipe[2], go_pipe[2];
static volatile int caught;
static void catch_usr2(int sig)
{
    caught = sig;
}
static long traced_word = 0x5a17c0de;

/* The child's life: a session of its own, SIGUSR1 blocked, SIGTERM ignored, SIGUSR2 caught;
   it reports ready and sleeps reading until the parent writes; then it exits with 7. With
   `traced` it first asks to be traced and stops itself. */
static void child_body(int traced)
{
    setsid();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = 1;
    rt_sigaction(SIGTERM, &sa, NULL, sizeof(sigset_t));
    sa.sa_handler = (unsigned long)catch_usr2;
    rt_sigaction(SIGUSR2, &sa, NULL, sizeof(sigset_t));
    sigset_t block = { { 1u << (SIGUSR1 - 1), 0, 0, 0 } };
    rt_sigprocmask(SIG_BLOCK, &block, NULL, sizeof block);
    if (traced) {
        ptrace(0, 0, NULL, NULL);
        kill(getpid(), SIGSTOP);
    }
    char c = 'r';
    write(sync_pipe[1], &c, 1);
    read(go_pipe[0], &c, 1);
    _exit(7);
}

static pid_t start_child(int traced)
{
    pipe(sync_pipe);
    pipe(go_pipe);
    pid_t pid = fork();
    if (pid == 0)
        child_body(traced);
    close(sync_pipe[1]);
    close(go_pipe[0]);
    return pid;
}

/* Waits until the child's stat shows the state letter (it may still be on its way there). */
static char state_of(pid_t pid, char want)
{
    char buf[1024], *f[40];
    char got = '?';
    for (int tries = 0; tries < 200; tries++) {
        if (stat_fields(pid, buf, sizeof buf, f) >= 3)
            got = f[3][0];
        if (got == want)
            break;
        struct timespec t = { 0, 10000000 };
        nanosleep(&t, NULL);
    }
    return got;
}

/* Another process's stat and status in each state it passes: sleeping, stopped, zombie, with
   its session, terminal, signal masks in decimal, exit signal; its cmdline once it is a zombie. */
static void other_process_states(void)
{
    pid_t pid = start_child(0);
    char c, buf[1024], *f[40];
    read(sync_pipe[0], &c, 1);
    is_int(state_of(pid, 'S'), 'S', "a child reading an empty pipe is S in its stat");
    int last = stat_fields(pid, buf, sizeof buf, f);
    if (is_int(last, here ? 39 : last, "the child's stat has its fields")) {
        /* The signal numbers are this system's; under the emulator the host's show. */
        const struct {
            int field;
            long value;
            int portable;
            const char *what;
        } rows[] = {
            { 5, pid, 1, "process group: its own id after setsid" },
            { 6, pid, 1, "session: its own id" },
            { 7, 0, 1, "no controlling terminal: device 0" },
            { 8, -1, 1, "no controlling terminal: its process group -1" },
            { 31, 0, 1, "pending signals" },
            { 32, 1L << (SIGUSR1 - 1), 0, "blocked signals, decimal" },
            { 33, 1L << (SIGTERM - 1), 0, "ignored signals, decimal" },
            { 34, 1L << (SIGUSR2 - 1), 0, "caught signals, decimal" },
            { 38, SIGCHLD, 0, "exit signal" },
        };
        is_int(field_value(f, 4), getpid(), "stat field 4 is the parent's id");
        for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
            if (!here && !rows[i].portable)
                skip(1, "stat field %d: this system's signal numbers", rows[i].field);
            else
                is_int(field_value(f, rows[i].field), rows[i].value, "stat field %d, %s",
                       rows[i].field, rows[i].what);
        }
    } else {
        skip(10, "no stat fields");
    }
    char path[40], status[2048];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    slurp(path, status, sizeof status);
    if (here) {
        ok(strstr(status, "State:\tS (sleeping)\n") != NULL, "its status reads S (sleeping)");
        char masks[160];
        snprintf(masks, sizeof masks,
                 "\nSigPnd:\t%032x\nSigBlk:\t%032x\nSigIgn:\t%032x\nSigCgt:\t%032x\n", 0,
                 1u << (SIGUSR1 - 1), 1u << (SIGTERM - 1), 1u << (SIGUSR2 - 1));
        ok(strstr(status, masks) != NULL, "its status shows the masks as 32 hexadecimal digits");
    } else {
        skip(2, "this system's status texts");
    }
    kill(pid, SIGSTOP);
    int st = 0;
    waitpid(pid, &st, WUNTRACED);
    is_int(state_of(pid, 'T'), 'T', "stopped by SIGSTOP it is T");
    slurp(path, status, sizeof status);
    ok(strstr(status, "State:\tT (stopped)\n") != NULL, "its status reads T (stopped)");
    kill(pid, SIGCONT);
    write(go_pipe[1], "g", 1);
    is_int(state_of(pid, 'Z'), 'Z', "exited and not waited for it is Z");
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
    is_int(slurp(path, buf, sizeof buf), 0, "a zombie's cmdline is empty");
    last = stat_fields(pid, buf, sizeof buf, f);
    if (here && last == 39) {
        int zeros = 0;
        static const int mm_fields[] = { 23, 24, 26, 27, 28, 29, 30 };
        for (unsigned i = 0; i < sizeof mm_fields / sizeof mm_fields[0]; i++)
            zeros += field_value(f, mm_fields[i]) == 0;
        is_int(zeros, 7, "a zombie's address-space fields 23, 24 and 26 to 30 are 0");
        snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
        slurp(path, status, sizeof status);
        ok(strstr(status, "State:\tZ (zombie)\n") && !strstr(status, "VmSize"),
           "a zombie's status reads Z (zombie), without Vm lines");
    } else {
        skip(2, "this system's zombie fields");
    }
    waitpid(pid, &st, 0);
    close(sync_pipe[0]);
    close(go_pipe[1]);
}

/* mem: another process's memory only when it is a stopped child traced by the reader. */
static void mem_through_tracing(void)
{
    pid_t pid = start_child(1);
    int st = 0;
    waitpid(pid, &st, WUNTRACED);
    is_int(state_of(pid, 'T'), 'T', "a traced child stopped by a signal is T");
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDONLY, 0);
    long word = 0;
    int n = fd < 0 ? -1 : (int)pread(fd, &word, sizeof word, (long long)(unsigned long)&traced_word);
    ok(n == (int)sizeof word && word == 0x5a17c0de, "its mem reads its word at %p (%d, %#lx)",
       (void *)&traced_word, n, word);
    ptrace(7, pid, NULL, NULL);
    char c;
    read(sync_pipe[0], &c, 1);
    errno = 0;
    n = (int)pread(fd, &word, sizeof word, (long long)(unsigned long)&traced_word);
    ok(n == -1 && errno == ESRCH, "once it runs again its mem answers ESRCH (%d, %d)", n, errno);
    close(fd);
    write(go_pipe[1], "g", 1);
    waitpid(pid, &st, 0);
    close(sync_pipe[0]);
    close(go_pipe[1]);
}

/* The link texts: descriptors of a pipe, a socket, a file and a removed file; cwd and root. */
static void link_texts(void)
{
    char link[256], want[256], path[64];
    int p[2] = { -1, -1 }, sv[2] = { -1, -1 };
    pipe(p);
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    char file[32];
    snprintf(file, sizeof file, "/tmp/proc-link-%d", getpid());
    int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
    struct stat64 st;
    snprintf(path, sizeof path, "/proc/self/fd/%d", p[0]);
    fstat64(p[0], &st);
    snprintf(want, sizeof want, "pipe:[%lu]", (unsigned long)st.st_ino);
    link_text(path, link, sizeof link);
    is_str(link, want, "a pipe's descriptor link reads pipe:[inode]");
    snprintf(path, sizeof path, "/proc/self/fd/%d", sv[0]);
    fstat64(sv[0], &st);
    snprintf(want, sizeof want, "socket:[%lu]", (unsigned long)st.st_ino);
    link_text(path, link, sizeof link);
    is_str(link, want, "a socket's descriptor link reads socket:[inode]");
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    link_text(path, link, sizeof link);
    is_str(link, file, "a file's descriptor link reads its path");
    unlink(file);
    snprintf(want, sizeof want, "%s (deleted)", file);
    link_text(path, link, sizeof link);
    is_str(link, want, "a removed file's link reads its path and \" (deleted)\"");
    is_int(readlink(path, link, 5), 5, "readlink with a short buffer gives that many bytes");
    ok(!memcmp(link, file, 5), "and they are the text's first bytes");
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    close(fd);
    char cwd[256];
    getcwd(cwd, sizeof cwd);
    chdir("/tmp");
    link_text("/proc/self/cwd", link, sizeof link);
    is_str(link, "/tmp", "cwd reads the working directory");
    chdir(cwd);
    link_text("/proc/self/root", link, sizeof link);
    is_str(link, "/", "root reads /");
    if (here) {
        link_text("/proc/self/exe", link, sizeof link);
        is_str(link, "/tests/proc", "exe reads the program's path");
    } else {
        skip(1, "the emulator's own program");
    }
}

/* cmdline: the arguments, each ended by a NUL. */
static void own_cmdline(int argc, char **argv)
{
    char buf[1024], want[1024];
    int len = 0;
    for (int i = 0; i < argc && len < 900; i++) {
        int n = (int)strlen(argv[i]) + 1;
        memcpy(want + len, argv[i], (size_t)n);
        len += n;
    }
    int n = slurp("/proc/self/cmdline", buf, sizeof buf);
    ok(n == len && !memcmp(buf, want, (size_t)len), "cmdline is the arguments with NULs (%d, %d)",
       n, len);
}

/* cmdline of a program that wrote over its arguments' last NUL: with no NUL left among them the
   text runs on into the environment up to its first NUL. */
static void rewritten_cmdline(int argc, char **argv)
{
    char buf[1024], want[1024];
    char *last = argv[argc - 1] + strlen(argv[argc - 1]);
    if (argc != 1) {
        /* A NUL is still among the arguments: the text ends at the first one. */
        *last = 'X';
        int n = slurp("/proc/self/cmdline", buf, sizeof buf);
        *last = 0;
        is_int(n, (long long)strlen(argv[0]), "rewritten arguments end at their first NUL");
        return;
    }
    snprintf(want, sizeof want, "%sX%s", argv[0], environ && environ[0] ? environ[0] : "");
    *last = 'X';
    int n = slurp("/proc/self/cmdline", buf, sizeof buf);
    *last = 0;
    ok(n == (int)strlen(want) && !memcmp(buf, want, (size_t)n),
       "an argument area without its last NUL runs on into the environment (%d, %d)", n,
       (int)strlen(want));
}

/* The list of terminal drivers, for the host to parse by its format. */
static void tty_drivers_for_the_host(void)
{
    static char buf[4096];
    int n = slurp("/proc/tty/drivers", buf, sizeof buf);
    print_text("tty-drivers", buf, n > 0 ? n : 0);
    n = slurp("/proc/devices", buf, sizeof buf);
    print_text("devices", buf, n > 0 ? n : 0);
}

/* Process 1 is the first program as the init thread executed it: its first argument is "init"
   whatever the path, and its environment begins with the kernel's two fixed strings; the
   command line's own words, if any, follow them (both printed for the boot tests). */
static void first_program_vectors(void)
{
    static const char args[] = "init", env[] = "HOME=/\0TERM=tavro";
    char buf[1024];
    int n = slurp("/proc/1/cmdline", buf, sizeof buf);
    ok(n >= (int)sizeof args && !memcmp(buf, args, sizeof args),
       "process 1's first argument is init (%d bytes)", n);
    print_text("init-cmdline", buf, n > 0 ? n : 0);
    n = slurp("/proc/1/environ", buf, sizeof buf);
    ok(n >= (int)sizeof env && !memcmp(buf, env, sizeof env),
       "process 1's environment begins with HOME=/ and TERM=tavro (%d bytes)", n);
    print_text("init-environ", buf, n > 0 ? n : 0);
}

/* The trees of claimed memory and I/O-port ranges and the DMA channels in use, for the host to
   parse by their formats and compare with the kernel image's own addresses. */
static void resource_texts_for_the_host(void)
{
    static char buf[4096];
    int n = slurp("/proc/iomem", buf, sizeof buf);
    print_text("iomem", buf, n > 0 ? n : 0);
    n = slurp("/proc/ioports", buf, sizeof buf);
    print_text("ioports", buf, n > 0 ? n : 0);
    n = slurp("/proc/dma", buf, sizeof buf);
    print_text("dma", buf, n > 0 ? n : 0);
}

#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431

/* The terminal fields of stat: a child in a session of its own opens a pseudo-terminal's slave,
   which becomes its controlling terminal; its stat then names the slave's device number (major
   136, minor the pair's number) and the terminal's process group, its own. The exit status
   holds one bit per field that differs. (The host's emulator gives its child no terminal.) */
static void controlling_terminal(void)
{
    if (mount("devpts", "/dev/pts", "devpts", 0, NULL) < 0 && errno != EBUSY)
        diag("mount of devpts: errno %d", errno);
    pid_t pid = fork();
    if (pid == 0) {
        char name[32], buf[1024], *f[40];
        int lock = 0, n = -1;
        if (setsid() < 0)
            _exit(64);
        int master = open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
        if (master < 0 || ioctl(master, TIOCGPTN, &n) < 0 || ioctl(master, TIOCSPTLCK, &lock) < 0)
            _exit(64);
        snprintf(name, sizeof name, "/dev/pts/%d", n);
        if (open(name, O_RDWR, 0) < 0 || stat_fields(getpid(), buf, sizeof buf, f) < 8)
            _exit(64);
        int bits = 0;
        bits |= (field_value(f, 7) != (136 << 8 | n)) << 0;
        bits |= (field_value(f, 8) != getpid()) << 1;
        _exit(bits);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    ok(WIFEXITED(st) && WEXITSTATUS(st) != 64, "a child in its own session opens a terminal");
    ok(WIFEXITED(st) && !(WEXITSTATUS(st) & 1),
       "stat field 7 is its controlling terminal's device number (%#x)", (unsigned)st);
    ok(WIFEXITED(st) && !(WEXITSTATUS(st) & 2),
       "stat field 8 is the terminal's process group, the child's own (%#x)", (unsigned)st);
}

/* status's identity lines: a child takes supplementary groups and distinct real, effective and
   saved ids (the filesystem ids follow the effective ones) and reads its own status. The exit
   status holds one bit per line that differs, 64 when the ids could not be set. */
static void identity_lines(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        static const gid_t groups[] = { 5, 7 };
        char status[2048];
        if (setgroups(2, groups) < 0 || setresgid(11, 12, 13) < 0 || setresuid(1, 2, 3) < 0)
            _exit(64);
        slurp("/proc/self/status", status, sizeof status);
        int bits = 0;
        bits |= !strstr(status, "\nUid:\t1\t2\t3\t2\n") << 0;
        bits |= !strstr(status, "\nGid:\t11\t12\t13\t12\n") << 1;
        bits |= !strstr(status, "\nGroups:\t5 7 \n") << 2;
        _exit(bits);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    if (!ok(WIFEXITED(st) && WEXITSTATUS(st) != 64, "a child takes distinct ids and groups")) {
        skip(3, "no ids");
        return;
    }
    ok(!(WEXITSTATUS(st) & 1), "status's Uid line: real, effective, saved, filesystem");
    ok(!(WEXITSTATUS(st) & 2), "status's Gid line: real, effective, saved, filesystem");
    ok(!(WEXITSTATUS(st) & 4), "status's Groups line: each group followed by a blank");
}

/* A mem file opened before its opener executes another program reads EIO afterwards: a child
   opens its own mem, reads from it, and executes this program again with the descriptor, which
   exits with 0 when the read answers EIO (1 otherwise). A status read past its end gives 0. */
static void mem_after_exec(const char *self)
{
    pid_t pid = fork();
    if (pid == 0) {
        char arg[16];
        long word = 0;
        int fd = open("/proc/self/mem", O_RDONLY, 0);
        if (fd < 0 || pread(fd, &word, sizeof word, (long long)(unsigned long)&traced_word) !=
                              (int)sizeof word || word != 0x5a17c0de)
            _exit(2);
        snprintf(arg, sizeof arg, "%d", fd);
        char *args[] = { (char *)self, (char *)"--mem-after-exec", arg, NULL };
        execve(self, args, environ);
        _exit(3);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    is_int(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0,
           "a mem file reads its own memory, and EIO once its opener executed a program");
    char buf[16];
    int fd = open("/proc/self/status", O_RDONLY, 0);
    is_int(pread(fd, buf, sizeof buf, 100000), 0, "a status read past its end gives 0");
    close(fd);
}


/* One listing of /proc through getdents64 with a buffer of `size` bytes: the names, the
   positions the records give and the types; the number of entries, or -1. */
struct listed {
    char name[24];
    long long off;
    int type;
};
static int list_root(int size, struct listed *e, int max)
{
    static char buf[4096];
    int fd = open("/proc", O_RDONLY, 0), count = 0, n;
    while (fd >= 0 && (n = getdents64(fd, (struct dirent64 *)buf, size)) > 0)
        for (int at = 0; at < n && count < max; count++) {
            unsigned short reclen;
            memcpy(&e[count].off, buf + at + 8, 8);
            memcpy(&reclen, buf + at + 16, 2);
            e[count].type = buf[at + 18];
            snprintf(e[count].name, sizeof e[count].name, "%s", buf + at + 19);
            at += reclen;
        }
    close(fd);
    return fd < 0 ? -1 : count;
}

/* /proc's listing read in pieces of every size gives the same entries as one read; each
   record's position resumes the listing after it, the fixed entries' positions run from 1 and
   the per-process ones from 256 on; the types are the entries' own. */
static void root_listing_in_pieces(void)
{
    static struct listed whole[128], piece[128];
    int n = list_root(4096, whole, 128), same = n > 30;
    static const int sizes[] = { 40, 64, 100, 300 };
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0] && same; i++) {
        int m = list_root(sizes[i], piece, 128);
        same = m == n && !memcmp(whole, piece, (size_t)n * sizeof whole[0]);
        if (!same)
            diag("a listing in pieces of %d bytes differs: %d entries of %d", sizes[i], m, n);
    }
    ok(same, "/proc read in pieces of 40, 64, 100 and 300 bytes lists its %d entries as one read", n);
    int self = -1, order = n > 0, types = 1;
    for (int k = 0; k < n && self < 0; k++)
        if (!strcmp(whole[k].name, "self"))
            self = k;
    for (int k = 0; k < n && self > 0; k++) {
        int pid = whole[k].name[0] >= '1' && whole[k].name[0] <= '9';
        int want_off = k < self ? k + 1 : 256 + (k - self) + 1;
        if (k == self - 1)
            want_off = 256; /* the last fixed entry hands on to the per-process ones */
        if (whole[k].off != want_off && order)
            diag("%s at %d: position %lld, %d expected", whole[k].name, k, whole[k].off, want_off);
        order &= whole[k].off == want_off;
        if (pid || k < 2)
            types &= whole[k].type == 4;
        else if (k == self)
            types &= whole[k].type == 10;
        else
            types &= whole[k].type == 4 || whole[k].type == 8;
    }
    ok(order && self > 2 && !strcmp(whole[self + 1].name, "1"),
       "the records' positions run 1, 2, ... over the fixed entries, then 256 on from self");
    ok(types, "the types: directories 4, files 8, self a link (10)");
    /* Resuming at a record's position gives the entries after it. */
    int fd = open("/proc", O_RDONLY, 0), resumed = 1;
    static char buf[4096];
    for (int k = 0; k < n - 1 && fd >= 0; k += 7) {
        lseek(fd, (long)whole[k].off, SEEK_SET);
        int got = getdents64(fd, (struct dirent64 *)buf, sizeof buf);
        resumed &= got > 0 && !strcmp(buf + 19, whole[k + 1].name);
    }
    close(fd);
    ok(resumed, "a listing resumed at a record's position goes on with the next entry");
}

/* kmsg and kcore are root's alone (mode 0400): a user is refused before their own checks. */
static int log_files_as_a_user(void)
{
    errno = 0;
    if (open("/proc/kmsg", O_RDONLY, 0) != -1 || errno != EACCES)
        return 1;
    errno = 0;
    if (open("/proc/kcore", O_RDONLY, 0) != -1 || errno != EACCES)
        return 2;
    return 0;
}

/* Reads kmsg until the text has come (each read waits for log text); 0 when it did. */
static int read_kmsg_until(const char *text)
{
    static char got[4096];
    int fd = open("/proc/kmsg", O_RDONLY, 0), len = 0, n;
    if (fd < 0)
        return 10;
    while (len < (int)sizeof got - 1 && (n = read(fd, got + len, sizeof got - 1 - len)) > 0) {
        len += n;
        got[len] = 0;
        if (strstr(got, text))
            return 0;
    }
    return 11;
}

/* A kmsg reader waiting for text is interrupted by a signal whose handler does not ask for
   restarting: EINTR. */
static void on_alarm(int sig)
{
    (void)sig;
}
static int kmsg_read_interrupted(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)on_alarm;
    rt_sigaction(SIGALRM, &sa, NULL, sizeof(sigset_t));
    int fd = open("/proc/kmsg", O_RDONLY, 0);
    static char buf[512];
    while (fd >= 0 && syslog_ctl(9, NULL, 0) > 0)
        read(fd, buf, sizeof buf);
    alarm(1);
    errno = 0;
    int n = read(fd, buf, sizeof buf);
    return n == -1 && errno == EINTR ? 0 : 1;
}

/* The kernel log as programs read it: kmsg and the console level of syslog's commands. */
static void kernel_log(void)
{
    is_int(in_child_as_user(log_files_as_a_user), 0, "a user may not open kmsg or kcore: EACCES");
    int fd = open("/proc/kmsg", O_RDONLY, 0);
    char buf[512];
    while (fd >= 0 && syslog_ctl(9, NULL, 0) > 0)
        read(fd, buf, sizeof buf);
    struct pollfd pfd = { fd, POLLIN | POLLRDNORM, 0 };
    ok(fd >= 0 && poll(&pfd, 1, 0) == 0 && syslog_ctl(9, NULL, 0) == 0,
       "kmsg read to the end: nothing unread, poll not readable");
    /* A second reader waits for text; a message (devpts refusing options, which it prints)
       wakes it, and what it takes is gone for every reader. */
    const char *text = "<4>devpts: called with bogus options\n";
    pid_t pid = fork();
    if (pid == 0)
        _exit(read_kmsg_until(text));
    int status = -1, ms = 0;
    while (ms < 200 && waitpid(pid, &status, WNOHANG) == 0) {
        poll(NULL, 0, 10);
        ms += 10;
    }
    ok(ms >= 200, "a kmsg reader waits while the log has nothing unread");
    if (mount("devpts", "/dev/pts", "devpts", 0, "mode=9") == 0)
        umount("/dev/pts");
    for (ms = 0; ms < 2000 && waitpid(pid, &status, WNOHANG) == 0; ms += 10)
        poll(NULL, 0, 10);
    if (ms >= 2000) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    is_int(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0,
           "a message wakes it with the message's text, its level in front");
    pfd.revents = 0;
    ok(poll(&pfd, 1, 0) == 0 && syslog_ctl(9, NULL, 0) == 0,
       "and the first reader finds nothing left of it");
    pid = fork();
    if (pid == 0)
        _exit(kmsg_read_interrupted());
    waitpid(pid, &status, 0);
    ok(WIFEXITED(status) && WEXITSTATUS(status) == 0,
       "a waiting kmsg reader interrupted by a signal without SA_RESTART: EINTR");
    if (mount("devpts", "/dev/pts", "devpts", 0, "mode=9") == 0)
        umount("/dev/pts");
    pfd.revents = 0;
    ok(poll(&pfd, 1, 0) == 1 && pfd.revents == (POLLIN | POLLRDNORM),
       "with text unread kmsg polls readable (%#x)", pfd.revents);
    close(fd);

    /* syslog's level commands as kernel/printk shows the four levels (console, default
       message, minimum console, default console) afterwards. */
    static const struct {
        const char *before;
        int command, level, result;
        const char *after;
    } levels[] = {
        { "7 4 1 7", 8, 3, 0, "3\t4\t1\t7\n" },
        { "7 4 1 7", 8, 8, 0, "8\t4\t1\t7\n" },
        { "7 4 2 7", 8, 1, 0, "2\t4\t2\t7\n" },  /* raised to the minimum */
        { "5 4 2 6", 6, 0, 0, "2\t4\t2\t6\n" },  /* off: the minimum */
        { "5 4 2 6", 7, 0, 0, "6\t4\t2\t6\n" },  /* on: the default console level */
        { "5 4 1 7", 8, 0, -1, "5\t4\t1\t7\n" }, /* 0 and 9 are refused, nothing changes */
        { "5 4 1 7", 8, 9, -1, "5\t4\t1\t7\n" },
    };
    for (unsigned i = 0; i < sizeof levels / sizeof levels[0]; i++) {
        int w = open("/proc/sys/kernel/printk", O_WRONLY, 0);
        write(w, levels[i].before, strlen(levels[i].before));
        close(w);
        errno = 0;
        int r = syslog_ctl(levels[i].command, NULL, levels[i].level);
        int e = errno;
        slurp("/proc/sys/kernel/printk", buf, sizeof buf);
        if (!ok(r == levels[i].result && (r == 0 || e == EINVAL) && !strcmp(buf, levels[i].after),
                "syslog %d with %d after \"%s\" gives %d, kernel/printk as it says",
                levels[i].command, levels[i].level, levels[i].before, levels[i].result))
            diag("%d (errno %d), printk: %s", r, e, buf);
    }
    int w = open("/proc/sys/kernel/printk", O_WRONLY, 0);
    write(w, "7 4 1 7", 7);
    close(w);
}

int main(int argc, char **argv)
{
    char version[256];
    if (argc > 1 && !strcmp(argv[1], "--hold")) {
        char c;
        while (read(0, &c, 1) > 0)
            ;
        return 0;
    }
    if (argc > 2 && !strcmp(argv[1], "--mem-after-exec")) {
        long word;
        const char *digits = argv[2];
        int fd = (int)number(&digits);
        errno = 0;
        int n = (int)pread(fd, &word, sizeof word, (long long)(unsigned long)&traced_word);
        return n == -1 && errno == EIO ? 0 : 1;
    }
    here = slurp("/proc/version", version, sizeof version) > 0 &&
           !strncmp(version, "Tavro version ", 14);
    diag("%s", here ? "on this system: its own values are checked too" : "on a host");
    self_link();
    not_found();
    maps();
    stat_line();
    fd_links();
    filesystem_type();
    loadavg();
    uptime();
    status_lines();
    maps_against_regions();
    other_process_states();
    if (here)
        mem_through_tracing();
    else
        skip(3, "the emulator does not trace");
    link_texts();
    own_cmdline(argc, argv);
    identity_lines();
    if (here)
        controlling_terminal();
    else
        skip(3, "the emulator's child has no terminal");
    if (here) {
        loadavg_figures();
        uptime_across_a_second();
        interrupt_counts();
        interrupts_text();
        name_with_a_line_feed();
        kernel_thread();
        kcore_header();
        texts_for_the_host();
        rewritten_cmdline(argc, argv);
        mem_after_exec(argv[0]);
        tty_drivers_for_the_host();
        resource_texts_for_the_host();
        first_program_vectors();
        kernel_log();
        root_listing_in_pieces();
    } else {
        skip(42, "this system's own figures");
    }
    return done_testing();
}
