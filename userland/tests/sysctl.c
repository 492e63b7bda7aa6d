/* The files of /proc/sys as a program sees them, one table row per entry: every entry reads as
   its integers (tab-separated, a line feed at the end) or its text; a writable one takes its own
   text back unchanged, takes a new value and reads it back, refuses text that is no number with
   EINVAL and keeps its value; a bounded one ignores a value out of its range; a read-only one
   refuses writes even to root. The values are put back after each row. The tables are this
   system's: under another kernel the program skips. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <tap.h>
#include <unistd.h>

enum kind {
    RO,     /* read-only (0444): reads, refuses writes with EACCES */
    ROOT,   /* root's only (0600) or not to be changed by a test: reads */
    INTS,   /* writable integers */
    BOUNDED, /* writable integers with a range */
    TEXT,   /* a writable string */
    UUID,   /* a read-only UUID text */
};

static const struct row {
    const char *name;
    enum kind kind;
    int count;         /* integers on the line (-1: not checked; 0: text) */
    const char *value; /* a new value to write and read back (INTS, BOUNDED, TEXT) */
    const char *out;   /* out of range (BOUNDED) */
} rows[] = {
    { "kernel/ostype", RO, 0, NULL, NULL },
    { "kernel/osrelease", RO, 0, NULL, NULL },
    { "kernel/version", RO, 0, NULL, NULL },
    { "kernel/hostname", TEXT, 0, "guest-host", NULL },
    { "kernel/domainname", TEXT, 0, "guest-domain", NULL },
    { "kernel/panic", INTS, 1, "5", NULL },
    { "kernel/core_uses_pid", INTS, 1, "1", NULL },
    { "kernel/tainted", INTS, 1, "0", NULL },
    { "kernel/cap-bound", ROOT, 1, NULL, NULL },
    { "kernel/real-root-dev", INTS, 1, "769", NULL },
    { "kernel/ctrl-alt-del", INTS, 1, "1", NULL },
    { "kernel/printk", INTS, 4, "6\t4\t1\t7", NULL },
    { "kernel/rtsig-nr", RO, 1, NULL, NULL },
    { "kernel/rtsig-max", INTS, 1, "512", NULL },
    { "kernel/shmmax", INTS, 1, "16777216", NULL },
    { "kernel/shmall", INTS, 1, "4096", NULL },
    { "kernel/shmmni", INTS, 1, "64", NULL },
    { "kernel/msgmax", INTS, 1, "4096", NULL },
    { "kernel/msgmni", INTS, 1, "8", NULL },
    { "kernel/msgmnb", INTS, 1, "8192", NULL },
    { "kernel/sem", INTS, 4, "250\t32000\t32\t64", NULL },
    { "kernel/cad_pid", ROOT, 1, NULL, NULL },
    { "kernel/threads-max", INTS, 1, "200", NULL },
    { "kernel/random/poolsize", ROOT, 1, NULL, NULL },
    { "kernel/random/entropy_avail", RO, 1, NULL, NULL },
    { "kernel/random/read_wakeup_threshold", BOUNDED, 1, "64", "100000" },
    { "kernel/random/write_wakeup_threshold", BOUNDED, 1, "256", "100000" },
    { "kernel/random/boot_id", UUID, 0, NULL, NULL },
    { "kernel/random/uuid", UUID, 0, NULL, NULL },
    { "kernel/overflowuid", BOUNDED, 1, "65000", "70000" },
    { "kernel/overflowgid", BOUNDED, 1, "65000", "-1" },
    { "vm/bdflush", BOUNDED, 9, NULL, NULL },
    { "vm/overcommit_memory", INTS, 1, "1", NULL },
    { "vm/kswapd", INTS, -1, NULL, NULL },
    { "vm/pagetable_cache", INTS, -1, NULL, NULL },
    { "vm/page-cluster", INTS, 1, "3", NULL },
    { "vm/min-readahead", INTS, 1, "4", NULL },
    { "vm/max-readahead", INTS, 1, "16", NULL },
    { "fs/inode-nr", RO, 2, NULL, NULL },
    { "fs/inode-state", RO, 7, NULL, NULL },
    { "fs/file-nr", RO, 3, NULL, NULL },
    { "fs/file-max", INTS, 1, "4096", NULL },
    { "fs/dquot-nr", RO, -1, NULL, NULL },
    { "fs/dentry-state", RO, 6, NULL, NULL },
    { "fs/overflowuid", BOUNDED, 1, "65000", "70000" },
    { "fs/overflowgid", BOUNDED, 1, "65000", "70000" },
    { "fs/leases-enable", INTS, 1, "0", NULL },
    { "fs/dir-notify-enable", INTS, 1, "0", NULL },
    { "fs/lease-break-time", INTS, 1, "30", NULL },
};

static char path[96];

/* The entry's text; its length or -1 with errno. */
static int get(const struct row *r, char *buf, int size)
{
    snprintf(path, sizeof path, "/proc/sys/%s", r->name);
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    int len = 0, n;
    while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
        len += n;
    close(fd);
    buf[len] = 0;
    return len;
}

/* Writes text; write's result, or -1 with errno. */
static int put(const struct row *r, const char *text)
{
    snprintf(path, sizeof path, "/proc/sys/%s", r->name);
    int fd = open(path, O_WRONLY, 0);
    if (fd < 0)
        return -1;
    int n = write(fd, text, strlen(text));
    int saved = errno;
    close(fd);
    errno = saved;
    return n;
}

/* Integers separated by single tabs and a line feed at the end: how many, or -1. */
static int integers(const char *s)
{
    int n = 0;
    for (;;) {
        if (*s == '-')
            s++;
        if (*s < '0' || *s > '9')
            return -1;
        while (*s >= '0' && *s <= '9')
            s++;
        n++;
        if (*s == '\n')
            return s[1] ? -1 : n;
        if (*s++ != '\t')
            return -1;
    }
}

static int is_uuid(const char *s)
{
    for (int i = 0; i < 36; i++)
        if ((i == 8 || i == 13 || i == 18 || i == 23) ? s[i] != '-'
                                                      : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
            return 0;
    return s[36] == '\n' && !s[37];
}

static void check_row(const struct row *r)
{
    char was[256], now[256], want[128];
    int n = get(r, was, sizeof was);
    if (!ok(n > 0 && was[n - 1] == '\n', "%s reads one line", r->name)) {
        diag("errno %d", errno);
        return;
    }
    if (r->count > 0)
        is_int(integers(was), r->count, "%s holds %d integers", r->name, r->count);
    else if (r->count < 0)
        ok(integers(was) > 0, "%s holds integers", r->name);
    switch (r->kind) {
    case RO:
    case UUID:
        errno = 0;
        ok(put(r, "1\n") == -1 && errno == EACCES, "%s refuses a write: EACCES", r->name);
        if (r->kind == UUID) {
            get(r, now, sizeof now);
            ok(is_uuid(was) && is_uuid(now), "%s is a UUID", r->name);
            /* The boot's stays; a new one is made at every read. */
            ok(!strcmp(r->name, "kernel/random/uuid") ? strcmp(was, now) != 0 : !strcmp(was, now),
               "%s %s between reads", r->name, strcmp(r->name, "kernel/random/uuid") ? "stays" : "changes");
        }
        break;
    case ROOT:
        break;
    case TEXT:
        snprintf(want, sizeof want, "%s\n", r->value);
        ok(put(r, r->value) == (int)strlen(r->value) && get(r, now, sizeof now) > 0 && !strcmp(now, want),
           "%s takes \"%s\"", r->name, r->value);
        was[n - 1] = 0;
        put(r, was);
        was[n - 1] = '\n';
        get(r, now, sizeof now);
        ok(!strcmp(now, was), "%s is put back", r->name);
        break;
    case INTS:
    case BOUNDED:
        ok(put(r, was) == n && get(r, now, sizeof now) == n && !strcmp(now, was),
           "%s takes its own text back unchanged", r->name);
        errno = 0;
        ok(put(r, "x") == -1 && errno == EINVAL && get(r, now, sizeof now) == n && !strcmp(now, was),
           "%s refuses \"x\" with EINVAL and keeps its value", r->name);
        if (r->value) {
            snprintf(want, sizeof want, "%s\n", r->value);
            ok(put(r, r->value) == (int)strlen(r->value) && get(r, now, sizeof now) > 0 && !strcmp(now, want),
               "%s takes %s", r->name, r->value);
        }
        if (r->out) {
            put(r, r->value);
            ok(put(r, r->out) == (int)strlen(r->out) && get(r, now, sizeof now) > 0 && !strcmp(now, want),
               "%s ignores %s, out of its range", r->name, r->out);
        }
        put(r, was);
        get(r, now, sizeof now);
        ok(!strcmp(now, was), "%s is put back", r->name);
        break;
    }
}

int main(void)
{
    int here = on_this_system();
    if (!here) {
        plan(1);
        skip(1, "the sysctl tables are this system's");
        return done_testing();
    }
    /* Its boot value: the console, default, minimum and boot-time default levels. */
    char printk[32];
    const struct row printk_row = { "kernel/printk", RO, 4, NULL, NULL };
    get(&printk_row, printk, sizeof printk);
    is_str(printk, "7\t4\t1\t7\n", "kernel/printk reads \"7\\t4\\t1\\t7\\n\"");
    /* The System V IPC limits as the kernel starts with them. */
    static const struct { const char *name, *text; } ipc_limits[] = {
        { "kernel/shmmax", "33554432\n" }, { "kernel/shmall", "2097152\n" },
        { "kernel/shmmni", "4096\n" },     { "kernel/msgmax", "8192\n" },
        { "kernel/msgmni", "16\n" },       { "kernel/msgmnb", "16384\n" },
        { "kernel/sem", "250\t32000\t32\t128\n" },
    };
    for (unsigned i = 0; i < sizeof ipc_limits / sizeof ipc_limits[0]; i++) {
        char text[64];
        const struct row r = { ipc_limits[i].name, RO, 0, NULL, NULL };
        get(&r, text, sizeof text);
        is_str(text, ipc_limits[i].text, "%s starts as its default", ipc_limits[i].name);
    }
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++)
        check_row(&rows[i]);
    return done_testing();
}
