/* The files of /proc/sys as a program sees them, one table row per entry: every entry reads as
   its integers (tab-separated, a line feed at the end) or its text; a writable one takes its own
   text back unchanged, takes a new value and reads it back, refuses text that is no number with
   EINVAL and keeps its value; a bounded one ignores a value out of its range; a read-only one
   refuses writes even to root. The values are put back after each row. The sysctl call by
   numbers: a table of names, old and new values with each refusal, the string copied out with
   and without room for its terminating 0, and a user's write refused. The tables are this
   system's: under another kernel the program skips. Texts written to kernel/printk: blanks,
   more numbers than the entry holds, bad ones, signs and bases, a second write and reads in
   pieces. The net/ipv4 directory: each file's mode and value at start, the same by its numbers,
   nothing else listed but its three directories, and the bounded entries' ranges. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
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
    return read_text(path, buf, size);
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

/* Texts written to kernel/printk (four integers, no bounds) from the levels 7 4 1 7: what the
   write answers and what the file reads afterwards. */
static void printk_writes(void)
{
    static const struct {
        const char *text;
        int result; /* characters consumed, or -errno */
        const char *after;
    } rows[] = {
        { "  5 6", 5, "5\t6\t1\t7\n" },           /* leading blanks; the rest unchanged */
        { "5 6 7 8 9 10", 8, "5\t6\t7\t8\n" },    /* four taken, the rest not consumed */
        { "5\n6\n", 4, "5\t6\t1\t7\n" },          /* a line feed is white space */
        { "5 7x", 2, "5\t4\t1\t7\n" },            /* a bad number ends the parsing */
        { "-3 4", 4, "-3\t4\t1\t7\n" },
        { "0x10 010", 8, "16\t8\t1\t7\n" },       /* hexadecimal and octal */
        { "6   ", 4, "6\t4\t1\t7\n" },            /* trailing blanks consumed */
        { "12x", -EINVAL, "7\t4\t1\t7\n" },
        { "\t\n", -EINVAL, "7\t4\t1\t7\n" },
        { "-", -EINVAL, "7\t4\t1\t7\n" },
    };
    const struct row printk_row = { "kernel/printk", INTS, 4, NULL, NULL };
    char now[64];
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        put(&printk_row, "7 4 1 7");
        errno = 0;
        int n = put(&printk_row, rows[i].text);
        int r = n < 0 ? -errno : n;
        get(&printk_row, now, sizeof now);
        if (!ok(r == rows[i].result && !strcmp(now, rows[i].after), "kernel/printk takes row %u as %d",
                i, rows[i].result))
            diag("%d, then %s", r, now);
    }
    /* The write side does not look at the position: a second write on the same descriptor
       starts at the first level again. The read side gives text only at position 0. */
    put(&printk_row, "7 4 1 7");
    int fd = open("/proc/sys/kernel/printk", O_RDWR, 0);
    int w1 = write(fd, "6", 1), w2 = write(fd, "3", 1);
    close(fd);
    get(&printk_row, now, sizeof now);
    ok(w1 == 1 && w2 == 1 && !strcmp(now, "3\t4\t1\t7\n"), "a second write sets the first level again");
    put(&printk_row, "7 4 1 7");
    char piece[16];
    fd = open("/proc/sys/kernel/printk", O_RDONLY, 0);
    int a = read(fd, piece, 3), b = read(fd, piece + 3, 10);
    int c = pread(fd, piece, 10, 1);
    close(fd);
    ok(a == 3 && !memcmp(piece, "7\t4", 3) && b == 0 && c == 0,
       "a read of 3 bytes gives \"7\\t4\", the next read and one at position 1 nothing");
}

static int by_number(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
    struct sysctl_args b = { name, nlen, oldval, oldlenp, newval, newlen, { 0 } };
    errno = 0;
    return _sysctl(&b) == 0 ? 0 : -errno;
}

static int hostname_as_a_user(void)
{
    int name[] = { 1, 7 }; /* kernel.hostname */
    char out[72];
    size_t len = sizeof out;
    if (by_number(name, 2, out, &len, NULL, 0) != 0 || len == 0)
        return 1;
    return by_number(name, 2, NULL, NULL, "user", 4) == -EPERM ? 0 : 2;
}

static void by_numbers(void)
{
    int ostype[] = { 1, 1 }, kernel[] = { 1 }, nowhere[] = { 1, 9999 }, printk[] = { 1, 23 };
    int overflowuid[] = { 5, 11 }, panic[] = { 1, 15 }, ten[10] = { 1, 1 };
    char text[16];
    int vals[6];
    size_t len;
    const int big = 70000, small = 100;
    const struct {
        const char *what;
        int *name, nlen, want;
        int old;      /* 1: an old value and its length, 2: an old value without a length */
        size_t oldlen;
        const void *newval;
        size_t newlen;
    } rows[] = {
        { "a name of 0 numbers", ostype, 0, -ENOTDIR, 1, 8, NULL, 0 },
        { "a name of 10 numbers", ten, 10, -ENOTDIR, 1, 8, NULL, 0 },
        { "a directory (kernel)", kernel, 1, -ENOTDIR, 1, 8, NULL, 0 },
        { "a number no table has", nowhere, 2, -ENOTDIR, 1, 8, NULL, 0 },
        { "an old value without its length", ostype, 2, -EFAULT, 2, 8, NULL, 0 },
        { "a new value for read-only kernel.ostype", ostype, 2, -EPERM, 0, 0, "x", 1 },
        { "70000 for fs.overflowuid (above its bound)", overflowuid, 2, -EINVAL, 0, 0,
          &big, 4 },
        { "3 bytes for an integer of fs.overflowuid", overflowuid, 2, -EINVAL, 0, 0,
          &small, 3 },
        { "9 numbers, the first two kernel.ostype", ten, 9, 0, 1, 8, NULL, 0 },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        len = rows[i].oldlen;
        int r = by_number(rows[i].name, rows[i].nlen, rows[i].old ? text : NULL,
                          rows[i].old == 1 ? &len : NULL, (void *)rows[i].newval, rows[i].newlen);
        is_int(r, rows[i].want, "sysctl call on %s", rows[i].what);
    }
    /* Strings: the first 3 characters with an old length of 3 (no byte written past them),
       the whole with a 0 after it when there is room. */
    memset(text, 'z', sizeof text);
    len = 3;
    ok(by_number(ostype, 2, text, &len, NULL, 0) == 0 && len == 3 && !memcmp(text, "Tavz", 4),
       "kernel.ostype with an old length of 3: \"Tav\", the length 3, nothing after");
    memset(text, 'z', sizeof text);
    len = sizeof text;
    ok(by_number(ostype, 2, text, &len, NULL, 0) == 0 && len == 5 && !memcmp(text, "Tavro\0z", 7),
       "kernel.ostype with room: \"Tavro\", a 0 after it, the length 5");
    memset(text, 'z', sizeof text);
    len = 0;
    ok(by_number(ostype, 2, text, &len, NULL, 0) == 0 && len == 0 && text[0] == 'z',
       "an old length of 0 copies nothing");
    /* Integers: the four levels; a shorter length copies fewer; a new value read back. */
    memset(vals, 0xff, sizeof vals);
    len = sizeof vals;
    ok(by_number(printk, 2, vals, &len, NULL, 0) == 0 && len == 16 && vals[0] == 7 && vals[1] == 4 &&
           vals[2] == 1 && vals[3] == 7 && vals[4] == -1,
       "kernel.printk: its 16 bytes, 7 4 1 7 (%u: %d %d %d %d)", (unsigned)len, vals[0], vals[1],
       vals[2], vals[3]);
    memset(vals, 0xff, sizeof vals);
    len = 6;
    ok(by_number(printk, 2, vals, &len, NULL, 0) == 0 && len == 6 && vals[0] == 7 &&
           (vals[1] & 0xffff) == 4 && (unsigned)vals[1] >> 16 == 0xffff,
       "kernel.printk with an old length of 6: 6 bytes");
    int old_panic = -1, new_panic = 9, now = -1;
    char panic_text[16];
    const struct row panic_row = { "kernel/panic", INTS, 1, NULL, NULL };
    get(&panic_row, panic_text, sizeof panic_text);
    int boot_panic = panic_text[0] - '0'; /* panic= of the boot, one digit */
    len = sizeof old_panic;
    int r = by_number(panic, 2, &old_panic, &len, &new_panic, sizeof new_panic);
    len = sizeof now;
    by_number(panic, 2, &now, &len, NULL, 0);
    ok(r == 0 && old_panic == boot_panic && now == 9,
       "kernel.panic: the old value out, 9 in (%d %d)", old_panic, now);
    get(&panic_row, panic_text, sizeof panic_text);
    is_str(panic_text, "9\n", "and /proc/sys/kernel/panic reads it");
    by_number(panic, 2, NULL, NULL, &old_panic, sizeof old_panic);
    is_int(in_child_as_user(hostname_as_a_user), 0,
           "a user reads kernel.hostname by its numbers and may not write it (EPERM)");
}

/* --- net/ipv4 ------------------------------------------------------------------------------ */

/* The old getdents record. */
struct dirent {
    unsigned long d_ino, d_off;
    unsigned short d_reclen;
    char d_name[1];
};

/* Every entry of net/ipv4 with its number and its value at start on this machine (16 MiB: the
   TCP and inet peer start-up have scaled some; times kept in ticks read in seconds). */
static const struct ipv4_entry {
    const char *name;
    int number;
    const char *text;
    int seconds; /* read and written in seconds, stored in ticks */
} ipv4_entries[] = {
    { "tcp_timestamps", 33, "1\n", 0 },
    { "tcp_window_scaling", 34, "1\n", 0 },
    { "tcp_sack", 35, "1\n", 0 },
    { "tcp_retrans_collapse", 36, "1\n", 0 },
    { "ip_forward", 8, "0\n", 0 },
    { "ip_default_ttl", 37, "64\n", 0 },
    { "ip_autoconfig", 38, "0\n", 0 },
    { "ip_no_pmtu_disc", 39, "0\n", 0 },
    { "ip_nonlocal_bind", 88, "0\n", 0 },
    { "tcp_syn_retries", 40, "5\n", 0 },
    { "tcp_synack_retries", 76, "5\n", 0 },
    { "tcp_max_orphans", 77, "1024\n", 0 },      /* 8192 >> 3 */
    { "tcp_max_tw_buckets", 78, "2048\n", 0 },   /* 16384 >> 3 */
    { "ipfrag_high_thresh", 41, "262144\n", 0 },
    { "ipfrag_low_thresh", 42, "196608\n", 0 },
    { "ip_dynaddr", 9, "0\n", 0 },
    { "ipfrag_time", 43, "30\n", 1 },
    { "tcp_keepalive_time", 45, "7200\n", 1 },
    { "tcp_keepalive_probes", 46, "9\n", 0 },
    { "tcp_keepalive_intvl", 68, "75\n", 1 },
    { "tcp_retries1", 47, "3\n", 0 },
    { "tcp_retries2", 48, "15\n", 0 },
    { "tcp_fin_timeout", 49, "60\n", 1 },
    { "tcp_tw_recycle", 66, "0\n", 0 },
    { "tcp_abort_on_overflow", 75, "0\n", 0 },
    { "tcp_stdurg", 52, "0\n", 0 },
    { "tcp_rfc1337", 53, "0\n", 0 },
    { "tcp_max_syn_backlog", 55, "128\n", 0 },
    { "ip_local_port_range", 56, "3072\t4999\n", 0 },
    { "icmp_echo_ignore_all", 57, "0\n", 0 },
    { "icmp_echo_ignore_broadcasts", 58, "0\n", 0 },
    { "icmp_ignore_bogus_error_responses", 64, "0\n", 0 },
    { "inet_peer_threshold", 69, "16416\n", 0 }, /* 65664 / 4 */
    { "inet_peer_minttl", 70, "120\n", 1 },
    { "inet_peer_maxttl", 71, "600\n", 1 },
    { "inet_peer_gc_mintime", 72, "10\n", 1 },
    { "inet_peer_gc_maxtime", 73, "120\n", 1 },
    { "tcp_orphan_retries", 74, "0\n", 0 },
    { "tcp_fack", 79, "1\n", 0 },
    { "tcp_reordering", 80, "3\n", 0 },
    { "tcp_ecn", 81, "0\n", 0 },
    { "tcp_dsack", 82, "1\n", 0 },
    { "tcp_mem", 83, "768\t1024\t1536\n", 0 },
    { "tcp_wmem", 84, "4096\t16384\t65536\n", 0 },
    { "tcp_rmem", 85, "4096\t43689\t87378\n", 0 },
    { "tcp_app_win", 86, "31\n", 0 },
    { "tcp_adv_win_scale", 87, "2\n", 0 },
    { "icmp_ratelimit", 89, "100\n", 0 },
    { "icmp_ratemask", 90, "6168\n", 0 },
};

/* Whether name is one of the directories of net/ipv4 (route here, conf and neigh registered
   by the device side and the neighbour tables). */
static int ipv4_directory(const char *name)
{
    return !strcmp(name, "route") || !strcmp(name, "conf") || !strcmp(name, "neigh");
}

static void ipv4_directory_entries(void)
{
    char text[64], entry[96];
    unsigned n = sizeof ipv4_entries / sizeof ipv4_entries[0];
    for (unsigned i = 0; i < n; i++) {
        const struct ipv4_entry *e = &ipv4_entries[i];
        snprintf(entry, sizeof entry, "/proc/sys/net/ipv4/%s", e->name);
        struct stat st;
        int found = stat(entry, &st) == 0;
        ok(found && st.st_mode == (S_IFREG | 0644), "net/ipv4/%s is a file of mode 0644 (%#o)", e->name,
           found ? (unsigned)st.st_mode : 0);
        read_text(entry, text, sizeof text);
        is_str(text, e->text, "net/ipv4/%s starts as its default", e->name);
        /* The same value by its numbers, net (3), ipv4 (5); seconds where the file shows them. */
        int name[3] = { 3, 5, e->number }, vals[3] = { -1, -1, -1 };
        size_t len = e->seconds ? sizeof(int) : sizeof vals;
        int r = by_number(name, 3, vals, &len, NULL, 0);
        char again[64];
        if (len == 4)
            snprintf(again, sizeof again, "%d\n", vals[0]);
        else if (len == 8)
            snprintf(again, sizeof again, "%d\t%d\n", vals[0], vals[1]);
        else
            snprintf(again, sizeof again, "%d\t%d\t%d\n", vals[0], vals[1], vals[2]);
        ok(r == 0 && !strcmp(again, e->text), "net.ipv4 number %d reads the same (%d, %u bytes)",
           e->number, r, (unsigned)len);
    }
    struct stat st;
    ok(stat("/proc/sys/net/ipv4/route", &st) == 0 && st.st_mode == (S_IFDIR | 0555),
       "net/ipv4/route is a directory of mode 0555");
    /* Nothing else is listed: the files above, route, conf and neigh, each once. */
    int fd = open("/proc/sys/net/ipv4", O_RDONLY, 0);
    static char buf[4096];
    int listed = 0, unknown = 0, dirs = 0, got;
    static int seen[64];
    memset(seen, 0, sizeof seen);
    while (fd >= 0 && (got = getdents(fd, (struct dirent *)buf, sizeof buf)) > 0)
        for (int at = 0; at < got;) {
            struct dirent *d = (struct dirent *)(buf + at);
            at += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            listed++;
            if (ipv4_directory(d->d_name)) {
                dirs++;
                continue;
            }
            unsigned i = 0;
            while (i < n && strcmp(ipv4_entries[i].name, d->d_name))
                i++;
            if (i < n)
                seen[i]++;
            else
                unknown++, diag("net/ipv4 lists %s", d->d_name);
        }
    if (fd >= 0)
        close(fd);
    int once = 1;
    for (unsigned i = 0; i < n; i++)
        once &= seen[i] == 1;
    ok(listed == (int)n + 3 && dirs == 3 && !unknown && once,
       "net/ipv4 lists its %u files and route, conf, neigh, each once (%d listed, %d unknown)", n, listed,
       unknown);

    /* Bounded entries: a value out of range is dropped by the file (the others are taken) and
       refused by the call. */
    static const struct {
        const char *name, *in, *out, *after;
        int number;
        int bad[2];
        int count;
    } bounded[] = {
        { "tcp_retries1", "255\n", "256\n", "255\n", 47, { 256, 0 }, 1 },
        { "ip_local_port_range", "1\t65535\n", "0\t4999\n", "1\t4999\n", 56, { 1024, 65536 }, 2 },
        { "inet_peer_threshold", "1\n", "0\n", "1\n", 69, { 0, 0 }, 1 },
    };
    for (unsigned i = 0; i < sizeof bounded / sizeof bounded[0]; i++) {
        char path_[96], was[64], now[64];
        snprintf(path_, sizeof path_, "/proc/sys/net/ipv4/%s", bounded[i].name);
        read_text(path_, was, sizeof was);
        const struct row r = { path_ + 10, BOUNDED, 0, NULL, NULL };
        int in = put(&r, bounded[i].in) == (int)strlen(bounded[i].in);
        read_text(path_, now, sizeof now);
        ok(in && !strcmp(now, bounded[i].in), "net/ipv4/%s takes its bound", bounded[i].name);
        int out = put(&r, bounded[i].out) == (int)strlen(bounded[i].out);
        read_text(path_, now, sizeof now);
        ok(out && !strcmp(now, bounded[i].after), "net/ipv4/%s drops what of %.*s is out of its range",
           bounded[i].name, (int)strlen(bounded[i].out) - 1, bounded[i].out);
        int name[3] = { 3, 5, bounded[i].number };
        is_int(by_number(name, 3, NULL, NULL, (void *)bounded[i].bad, sizeof(int) * bounded[i].count), -EINVAL,
               "the call refuses %d for net.ipv4 number %d", bounded[i].bad[0] == 1024 ? bounded[i].bad[1]
                                                                                     : bounded[i].bad[0],
               bounded[i].number);
        put(&r, was);
        read_text(path_, now, sizeof now);
        ok(!strcmp(now, was), "net/ipv4/%s is put back", bounded[i].name);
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
    printk_writes();
    by_numbers();
    ipv4_directory_entries();
    return done_testing();
}
