/* /proc as a program sees it: the self link, names that are not process ids, the stat line, the
   maps file read in small pieces, descriptor links, the filesystem type, and the shapes of
   loadavg, uptime and status. Under qemu-mipsel the host kernel answers where its formats agree;
   the exact values of this system (the 39 fields of stat, its state, size and command name, the
   column of a maps line's path, the idle time below the uptime) are checked only when
   /proc/version shows it running here. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <tap.h>
#include <unistd.h>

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

int main(void)
{
    char version[256];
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
    return done_testing();
}
