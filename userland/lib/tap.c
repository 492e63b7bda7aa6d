/* TAP output for guest tests: one write per line, so a line never mixes with other output. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

/* Prints numbered test results and keeps counters that done_testing turns into an exit status. ok,
   is_int and is_str go through report, which counts and then hands the text to line; skip counts
   for itself, while diag and bail_out use line without counting. plan may be called first or left
   to done_testing, which comes after the last test. The other helpers read figures from /proc or
   run work in a forked child. */
static int planned = -1;
static int run;
static int failed;

/* Write "head" + the caller's text as one line on fd 1; an overlong text is cut, never the newline. */
static void line(const char *head, const char *fmt, va_list ap)
{
    char buf[512];
    size_t room = sizeof buf - 1; /* one byte stays for the newline */
    size_t n = snprintf(buf, room, "%s", head);

    if (fmt && n < room)
        vsnprintf(buf + n, room - n, fmt, ap);
    /* Measured afresh because vsnprintf returns the uncut length, which could lie past the buffer. */
    n = strlen(buf);
    buf[n++] = '\n';
    write(1, buf, n);
}

void plan(int count)
{
    planned = count;
    printf("1..%d\n", count);
}

static int report(int cond, const char *fmt, va_list ap)
{
    char head[32];

    run++;
    if (!cond)
        failed++;
    snprintf(head, sizeof head, "%sok %d%s", cond ? "" : "not ", run, fmt && *fmt ? " - " : "");
    line(head, fmt, ap);
    return cond;
}

int ok(int cond, const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    report(cond, fmt, ap);
    va_end(ap);
    return cond;
}

int is_int(long long got, long long expected, const char *fmt, ...)
{
    va_list ap;
    int cond = got == expected;

    va_start(ap, fmt);
    report(cond, fmt, ap);
    va_end(ap);
    if (!cond)
        printf("#   got: %lld\n#   expected: %lld\n", got, expected);
    return cond;
}

int is_str(const char *got, const char *expected, const char *fmt, ...)
{
    va_list ap;
    /* Two nulls are equal, a null and a string are not, and strcmp is called only with two
       strings. */
    int cond = got && expected ? strcmp(got, expected) == 0 : got == expected;

    va_start(ap, fmt);
    report(cond, fmt, ap);
    va_end(ap);
    if (!cond)
        printf("#   got: \"%s\"\n#   expected: \"%s\"\n", got, expected);
    return cond;
}

void diag(const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    line("# ", fmt, ap);
    va_end(ap);
}

void diag_hex(const char *tag, const void *data, int len)
{
    const unsigned char *p = data;
    char hex[2 * 96 + 1];
    for (int at = 0; at < len; at += 96) {
        int n = len - at < 96 ? len - at : 96;
        /* Each step writes two digits and a NUL that the next step overwrites; 200 bytes make
           lines of 96, 96 and 8. */
        for (int i = 0; i < n; i++)
            snprintf(hex + 2 * i, 3, "%02x", p[at + i]);
        diag("%s: %s", tag, hex);
    }
}

void diag_lines(const char *tag, const char *text)
{
    while (*text) {
        const char *end = strchr(text, '\n');
        int n = end ? (int)(end - text) : (int)strlen(text);
        /* The precision ends the piece at its newline, since it has no NUL there. */
        diag("%s: %.*s", tag, n, text);
        if (!end)
            break;
        text = end + 1;
    }
}

void skip(int count, const char *fmt, ...)
{
    va_list ap;

    while (count-- > 0) {
        char head[32];
        run++;
        snprintf(head, sizeof head, "ok %d # skip ", run);
        /* line uses up ap, so it is started again for each skipped test. */
        va_start(ap, fmt);
        line(head, fmt, ap);
        va_end(ap);
    }
}

void bail_out(const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    line("Bail out! ", fmt, ap);
    va_end(ap);
    exit(255);
}

int done_testing(void)
{
    if (planned < 0)
        plan(run);
    else if (run != planned)
        diag("planned %d tests but ran %d", planned, run);
    if (failed)
        diag("failed %d of %d tests", failed, run);
    /* Failures take precedence and stop at 254: 300 failed tests give 254, while 255 stands for a
       wrong number of tests. */
    return failed ? (failed < 254 ? failed : 254) : run != planned ? 255 : 0;
}

int read_text(const char *path, char *buf, int size)
{
    int fd = open(path, O_RDONLY, 0);
    /* Done before the open is checked, so the caller has an empty string even when -1 comes back. */
    buf[0] = 0;
    if (fd < 0)
        return -1;
    int len = 0, n;
    /* Stops at the end, at an error or at size - 1 bytes; what was read before an error is still
       returned. */
    while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
        len += n;
    close(fd);
    buf[len] = 0;
    return len;
}

long snmp_counter(const char *group, const char *name)
{
    static char text[4096];
    char head[16];
    const int hl = snprintf(head, sizeof head, "%s: ", group);
    if (read_text("/proc/net/snmp", text, sizeof text) <= 0)
        return -1;
    /* A group has two lines with the same head, names and then values, so the search past the
       first head finds the second. */
    char *names = strstr(text, head);
    char *values = names ? strstr(names + hl, head) : NULL;
    if (!values)
        return -1;
    const int want = (int)strlen(name);
    /* Both lines are walked in step: to find B in "A B" over "1 20", A and 1 are skipped and 20 is
       returned. */
    for (char *n = names + hl, *v = values + hl; *n && *n != '\n';) {
        const int len = (int)strcspn(n, " \n");
        if (len == want && !strncmp(n, name, (size_t)len)) {
            long x = 0;
            while (*v >= '0' && *v <= '9')
                x = x * 10 + (*v++ - '0');
            return x;
        }
        n += len;
        while (*n == ' ')
            n++;
        v += strcspn(v, " \n");
        while (*v == ' ')
            v++;
    }
    return -1;
}

int in_child_as_user(int (*body)(void))
{
    pid_t pid = fork();
    if (pid == 0) {
        setuid(1000);
        /* Counters that body changes stay in the child's copy, so its result has to come back as
           the exit status. */
        _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    /* This is the raw wait status, so a body that returns 1 gives 256. */
    return status;
}

long meminfo_kb(const char *key)
{
    static char text[1024];
    if (read_text("/proc/meminfo", text, sizeof text) <= 0)
        return -1;
    const size_t kl = strlen(key);
    for (const char *line = text; *line;) {
        /* The colon keeps a key from matching a longer one that begins with it. */
        if (!strncmp(line, key, kl) && line[kl] == ':') {
            const char *p = line + kl + 1;
            while (*p == ' ')
                p++;
            long kb = 0;
            while (*p >= '0' && *p <= '9')
                kb = kb * 10 + (*p++ - '0');
            return kb;
        }
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

long free_memory_pages(void)
{
    const long kb = meminfo_kb("MemFree");
    /* A page is 4 kB, so 1234 kB make 308 pages. */
    return kb < 0 ? -1 : kb / 4;
}

void reclaim_into_free_memory(long pages)
{
    pid_t pid = fork();
    if (pid == 0) {
        volatile char *m = mmap(NULL, (size_t)pages * 4096, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            _exit(2);
        /* Writing one byte in each page makes the kernel supply real memory, which becomes free
           when the child exits. */
        for (long i = 0; i < pages; i++)
            m[i * 4096] = 1;
        _exit(0);
    }
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (pid < 0 || status != 0)
        diag("the child making room for %ld pages ended with status %#x", pages, status);
}

int on_this_system(void)
{
    char version[64] = { 0 };
    int fd = open("/proc/version", O_RDONLY, 0);
    if (fd >= 0) {
        /* Reading one byte less than the array holds keeps the last zero as terminator; if nothing
           is read, the comparison fails and the result is 0. */
        read(fd, version, sizeof version - 1);
        close(fd);
    }
    return !strncmp(version, "Tavro version ", 14);
}
