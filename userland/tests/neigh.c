/* The neighbour tables as a program sees them. The parameter directories
   /proc/sys/net/ipv4/neigh/default (sixteen entries) and .../lo (twelve) with ARP's values, the
   times in seconds where the directory says so and in ticks elsewhere (also through the sysctl
   call); and the routing service's neighbour requests on "lo": add with its create, exclusive and
   replace flags and each refusal, delete (the entry becomes FAILED), a dump of every entry across
   batches with its body, attributes and cache information, /proc/net/arp's flags for each state,
   and the states the periodic pass moves entries through in virtual time (REACHABLE to STALE
   after the reachable time, away once unused for gc_stale_time, a FAILED one at the next pass);
   and lo's own neighbour 0.0.0.0, through which every route over lo resolves, driven by datagrams
   to 127.0.0.1 through DELAY (a confirmation making it REACHABLE), PROBE with its six ARP
   requests a second apart after five seconds, FAILED, and INCOMPLETE, watched every tenth of a
   second of virtual time with the requests lo carries, and made NOARP again. The table's hard
   limit gc_thresh3 too: an entry made at it, the next refused with ENOBUFS.
   Under qemu-mipsel the values the host agrees on are compared there too (a modern host has more
   entries, a longer unresolved queue and, on the test machines, larger collection thresholds);
   the requests change the host's table and are made only when /proc/version shows this system.
   Two of the dumps are printed as "# rtmon:" lines in the file format of `ip monitor file`, for
   the host's decoder. */
#include <abi/if.h>
#include <abi/netlink.h>
#include <abi/packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

static int here;

/* The old getdents record. */
struct dirent {
    unsigned long d_ino, d_off;
    unsigned short d_reclen;
    char d_name[1];
};

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static char text[16384];

static int slurp(const char *path)
{
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0)
        return -errno;
    int n = 0, k;
    while (n < (int)sizeof text - 62 && (k = read(fd, text + n, 61)) > 0)
        n += k;
    close(fd);
    text[n] = 0;
    return n;
}

static int write_text(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY, 0);
    if (fd < 0)
        return -errno;
    int n = write(fd, value, strlen(value));
    close(fd);
    return n == (int)strlen(value) ? 0 : -1;
}

/* The integer an entry of the directory reads as, or -1000 - errno. */
static int entry_value(const char *dir, const char *name)
{
    char path[128];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/neigh/%s/%s", dir, name);
    int n = slurp(path);
    if (n < 0)
        return -1000 + n;
    int v = 0, neg = text[0] == '-';
    for (const char *p = text + neg; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return neg ? -v : v;
}

/* How many entries a directory lists (without "." and ".."). */
static int entries_of(const char *path)
{
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    static char buf[2048];
    int n, count = 0;
    while ((n = getdents(fd, (struct dirent *)buf, sizeof buf)) > 0)
        for (int at = 0; at < n;) {
            struct dirent *d = (struct dirent *)(buf + at);
            count += strcmp(d->d_name, ".") && strcmp(d->d_name, "..");
            at += d->d_reclen;
        }
    close(fd);
    return count;
}

/* The entries, their sysctl numbers, ARP's defaults, and whether a modern host agrees. */
static const struct parm {
    const char *name;
    int number;
    int value;
    int host;
} parms[] = {
    {"mcast_solicit", 1, 3, 1},
    {"ucast_solicit", 2, 3, 1},
    {"app_solicit", 3, 0, 1},
    {"retrans_time", 4, 100, 1},          /* ticks */
    {"base_reachable_time", 5, 30, 1},    /* seconds */
    {"delay_first_probe_time", 6, 5, 1},  /* seconds */
    {"gc_stale_time", 7, 60, 1},          /* seconds */
    {"unres_qlen", 8, 3, 0},
    {"proxy_qlen", 9, 64, 1},
    {"anycast_delay", 10, 100, 1},        /* ticks */
    {"proxy_delay", 11, 80, 1},           /* ticks */
    {"locktime", 12, 100, 1},             /* ticks */
    {"gc_interval", 13, 30, 1},           /* seconds, default directory only */
    {"gc_thresh1", 14, 128, 1},
    {"gc_thresh2", 15, 512, 0},
    {"gc_thresh3", 16, 1024, 0},
};
#define DEVICE_PARMS 12

static int sysctl_read(int dir, int number, int *value)
{
    int name[5] = {3, 5, 17, dir, number}; /* net, ipv4, neigh */
    size_t len = sizeof *value;
    struct sysctl_args a = {name, 5, value, &len, 0, 0, {0}};
    return _sysctl(&a) < 0 ? -errno : (int)len;
}

static void parameters(void)
{
    if (here) {
        is_int(entries_of("/proc/sys/net/ipv4/neigh/default"), 16,
               "the default directory has sixteen entries");
        is_int(entries_of("/proc/sys/net/ipv4/neigh/lo"), DEVICE_PARMS,
               "lo's directory has twelve");
    } else {
        skip(2, "a modern host has more entries");
    }
    for (unsigned i = 0; i < sizeof parms / sizeof parms[0]; i++) {
        const struct parm *p = &parms[i];
        if (!here && !p->host) {
            skip(1 + (i < DEVICE_PARMS), "%s: the host has its own", p->name);
            continue;
        }
        is_int(entry_value("default", p->name), p->value, "default/%s", p->name);
        if (i < DEVICE_PARMS)
            is_int(entry_value("lo", p->name), p->value, "lo/%s", p->name);
    }
    if (here) {
        int gone = entry_value("lo", "gc_thresh1");
        ok(gone == -1000 - ENOENT, "lo's directory has no gc_thresh1 (%d)", gone);
    } else {
        skip(1, "a modern host has other entries");
    }

    /* The times in seconds are held in ticks: the sysctl call reads them in seconds too, the
       others as they are. A value written to lo's set is not the default's. */
    if (!here) {
        skip(6, "the sysctl call and writes only on this system");
        return;
    }
    int v = -1;
    ok(sysctl_read(-3, 5, &v) == 4 && v == 30, "the sysctl call reads base_reachable_time as 30 (%d)", v);
    ok(sysctl_read(-3, 4, &v) == 4 && v == 100, "and retrans_time as 100 ticks (%d)", v);
    ok(sysctl_read(1, 7, &v) == 4 && v == 60, "lo's (number 1) gc_stale_time as 60 (%d)", v);
    ok(write_text("/proc/sys/net/ipv4/neigh/lo/base_reachable_time", "7\n") == 0 &&
           entry_value("lo", "base_reachable_time") == 7 && sysctl_read(1, 5, &v) == 4 && v == 7,
       "7 written to lo's base_reachable_time reads 7 both ways (%d)", v);
    is_int(entry_value("default", "base_reachable_time"), 30, "the default's stays 30");
    write_text("/proc/sys/net/ipv4/neigh/lo/base_reachable_time", "30\n");
    ok(write_text("/proc/sys/net/ipv4/neigh/lo/retrans_time", "250\n") == 0 &&
           entry_value("lo", "retrans_time") == 250 && sysctl_read(1, 4, &v) == 4 && v == 250,
       "retrans_time takes 250 ticks as they are (%d)", v);
    write_text("/proc/sys/net/ipv4/neigh/lo/retrans_time", "100\n");
}

/* --- the routing service's neighbour requests ------------------------------------------------ */

#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
#define NTF_PROXY 0x08
#define F_REPLACE NETLINK_F_REPLACE
#define F_EXCL NETLINK_F_EXCLUSIVE
#define F_CREATE NETLINK_F_CREATE

static int nl_fd;
static unsigned seq = 100;

struct neigh_req {
    int type, flags, family, ifindex, state, nflags;
    const unsigned char *dst;
    int dlen;
    const unsigned char *ll;
    int llen;
};

static int send_neigh(int fd, const struct neigh_req *q)
{
    struct {
        struct netlink_header h;
        unsigned char body[12];
        unsigned char attrs[32];
    } r;
    memset(&r, 0, sizeof r);
    r.h.type = (unsigned short)q->type;
    r.h.flags = (unsigned short)(NETLINK_F_REQUEST | NETLINK_F_ACK | q->flags);
    r.h.sequence = ++seq;
    r.body[0] = (unsigned char)q->family;
    memcpy(r.body + 4, &q->ifindex, 4);
    unsigned short st = (unsigned short)q->state;
    memcpy(r.body + 8, &st, 2);
    r.body[10] = (unsigned char)q->nflags;
    unsigned at = 0;
    if (q->dst) {
        struct rtattr a = {(unsigned short)(4 + q->dlen), 1};
        memcpy(r.attrs, &a, 4);
        memcpy(r.attrs + 4, q->dst, (size_t)q->dlen);
        at += RTA_ALIGN(4 + q->dlen);
    }
    if (q->ll) {
        struct rtattr a = {(unsigned short)(4 + q->llen), 2};
        memcpy(r.attrs + at, &a, 4);
        memcpy(r.attrs + at + 4, q->ll, (size_t)q->llen);
        at += RTA_ALIGN(4 + q->llen);
    }
    r.h.length = 16 + 12 + at;
    struct netlink_address to = {NETLINK_FAMILY, 0, 0, 0};
    if (sendto(fd, &r, r.h.length, 0, (struct sockaddr *)&to, sizeof to) < 0)
        return -10000 - errno;
    unsigned char buf[256];
    int n = recv(fd, buf, sizeof buf, 0);
    struct netlink_header *h = (struct netlink_header *)buf;
    if (n < 20 || h->type != NETLINK_MSG_ERROR || h->sequence != seq)
        return -20000;
    return *(int *)(h + 1);
}

/* One entry as the dump gave it. */
struct seen {
    unsigned key;
    int family, ifindex, state, flags, type;
    int has_ll;
    unsigned char ll[6];
    unsigned cache[4]; /* ticks since confirmed, used, updated; references less the table's */
    int msg_flags;
};

static struct seen seen[256];
static int nseen, batches, dump_dups;
/* Whether dump() prints the messages of the entries 10.9.9.x as "# rtmon:" lines, in the file
   format of `ip monitor file`, for the host's decoder. */
static int save_for_monitor;

/* Dumps the tables of family (0 all) into seen[]; the message type that ended it. */
static int dump(int family)
{
    struct {
        struct netlink_header h;
        unsigned char body[4];
    } r;
    memset(&r, 0, sizeof r);
    r.h.type = RTNL_GET_NEIGHBOUR;
    r.h.flags = NETLINK_F_REQUEST | NETLINK_F_DUMP;
    r.h.sequence = ++seq;
    r.h.length = sizeof r;
    r.body[0] = (unsigned char)family;
    struct netlink_address to = {NETLINK_FAMILY, 0, 0, 0};
    sendto(nl_fd, &r, sizeof r, 0, (struct sockaddr *)&to, sizeof to);
    nseen = batches = dump_dups = 0;
    static unsigned char buf[8192];
    for (int k = 0; k < 64; k++) {
        int n = recv(nl_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        batches++;
        for (int at = 0; at + 16 <= n;) {
            struct netlink_header *h = (struct netlink_header *)(buf + at);
            if (h->length < 16 || at + (int)h->length > n)
                return -2;
            if (h->type != RTNL_NEW_NEIGHBOUR)
                return h->type;
            struct seen e;
            memset(&e, 0, sizeof e);
            const unsigned char *b = (const unsigned char *)(h + 1);
            e.family = b[0];
            memcpy(&e.ifindex, b + 4, 4);
            e.state = b[8] | b[9] << 8;
            e.flags = b[10];
            e.type = b[11];
            e.msg_flags = h->flags;
            for (unsigned a = 28; a + 4 <= h->length;) {
                struct rtattr ra;
                memcpy(&ra, (char *)h + a, 4);
                if (ra.length < 4)
                    break;
                const char *d = (const char *)h + a + 4;
                if (ra.type == 1 && ra.length == 8)
                    memcpy(&e.key, d, 4);
                if (ra.type == 2 && ra.length == 10) {
                    e.has_ll = 1;
                    memcpy(e.ll, d, 6);
                }
                if (ra.type == 3 && ra.length == 20)
                    memcpy(e.cache, d, 16);
                a += RTA_ALIGN(ra.length);
            }
            if (save_for_monitor && (e.key & 0xffffff) == 0x09090a)
                diag_hex("rtmon", h, (int)NETLINK_ALIGN(h->length));
            for (int i = 0; i < nseen; i++)
                dump_dups += seen[i].key == e.key;
            if (nseen < 256)
                seen[nseen++] = e;
            at += NETLINK_ALIGN(h->length);
        }
    }
    return -3;
}

static const struct seen *find(const unsigned char *key)
{
    unsigned k;
    memcpy(&k, key, 4);
    for (int i = 0; i < nseen; i++)
        if (seen[i].key == k)
            return &seen[i];
    return 0;
}

/* The Flags column of key's /proc/net/arp line on lo, or -1 without one. The columns: address,
   hardware type, flags, hardware address, mask, device. */
static int arp_flags(const char *dotted)
{
    slurp("/proc/net/arp");
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        char *col[6];
        int n = 0;
        for (char *c = line; *c && n < 6;) {
            while (*c == ' ')
                *c++ = 0;
            if (!*c)
                break;
            col[n++] = c;
            while (*c && *c != ' ')
                c++;
        }
        if (n == 6 && !strcmp(col[0], dotted) && !strcmp(col[5], "lo") && !strncmp(col[2], "0x", 2)) {
            int v = 0;
            for (const char *h = col[2] + 2; *h; h++)
                v = v * 16 + (*h <= '9' ? *h - '0' : (*h | 0x20) - 'a' + 10);
            return v;
        }
        line = end + 1;
    }
    return -1;
}

static void sleep_seconds(int n)
{
    struct timespec t = {n, 0};
    nanosleep(&t, NULL);
}

static const unsigned char K1[4] = {10, 9, 9, 9}, K2[4] = {10, 9, 9, 10}, K3[4] = {10, 9, 9, 11};
static const unsigned char MAC[6] = {2, 0, 0, 0, 0, 1};

static void requests(void)
{
    /* Each request and its answer, in order; lo (index 1) makes every new entry NOARP with its
       zero address, so an address given without replace is a change refused. */
    static const struct {
        const char *what;
        struct neigh_req q;
        int err;
    } cases[] = {
        {"create and exclusive with an address: the new NOARP entry refuses the change",
         {28, F_CREATE | F_EXCL, 2, 1, NUD_PERMANENT, 0, K1, 4, MAC, 6}, -EPERM},
        {"the same with replace: PERMANENT",
         {28, F_CREATE | F_REPLACE, 2, 1, NUD_PERMANENT, 0, K1, 4, MAC, 6}, 0},
        {"exclusive on an existing entry", {28, F_CREATE | F_EXCL, 2, 1, NUD_PERMANENT, 0, K1, 4, MAC, 6},
         -EEXIST},
        {"an absent entry without create", {28, 0, 2, 1, NUD_PERMANENT, 0, K2, 4, MAC, 6}, -ENOENT},
        {"an index no device has", {28, F_CREATE, 2, 99, NUD_PERMANENT, 0, K2, 4, MAC, 6}, -ENODEV},
        {"no device", {28, F_CREATE, 2, 0, NUD_PERMANENT, 0, K2, 4, MAC, 6}, -EINVAL},
        {"no destination", {28, F_CREATE, 2, 1, NUD_PERMANENT, 0, 0, 0, MAC, 6}, -EINVAL},
        {"a destination of two bytes", {28, F_CREATE, 2, 1, NUD_PERMANENT, 0, K2, 2, MAC, 6}, -EINVAL},
        {"an address of five bytes", {28, F_CREATE, 2, 1, NUD_PERMANENT, 0, K2, 4, MAC, 5}, -EINVAL},
        {"a family without a table", {28, F_CREATE, 1, 1, NUD_PERMANENT, 0, K2, 4, MAC, 6}, -EADDRNOTAVAIL},
        {"family 0", {28, F_CREATE, 0, 1, NUD_PERMANENT, 0, K2, 4, MAC, 6}, -EADDRNOTAVAIL},
        {"REACHABLE without an address keeps the entry's",
         {28, F_CREATE, 2, 1, NUD_REACHABLE, 0, K2, 4, 0, 0}, 0},
        {"STALE with a new address and replace", {28, F_REPLACE, 2, 1, NUD_STALE, 0, K2, 4, MAC, 6}, 0},
        {"a proxy entry for any device", {28, F_CREATE, 2, 0, 0, NTF_PROXY, K3, 4, 0, 0}, 0},
        {"its deletion", {29, 0, 2, 0, 0, NTF_PROXY, K3, 4, 0, 0}, 0},
        {"its deletion again", {29, 0, 2, 0, 0, NTF_PROXY, K3, 4, 0, 0}, -ENOENT},
        {"deleting an absent entry", {29, 0, 2, 1, 0, 0, K3, 4, 0, 0}, -EINVAL},
        {"deleting without a device", {29, 0, 2, 0, 0, 0, K1, 4, 0, 0}, -EINVAL},
        {"deleting from a family without a table", {29, 0, 1, 1, 0, 0, K1, 4, 0, 0}, -EADDRNOTAVAIL},
        {"a get request without dump", {30, 0, 2, 1, 0, 0, K1, 4, 0, 0}, -EINVAL},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int got = send_neigh(nl_fd, &cases[i].q);
        ok(got == cases[i].err, "%s: %d (%d wanted)", cases[i].what, got, cases[i].err);
    }

    save_for_monitor = 1;
    int end = dump(0);
    save_for_monitor = 0;
    const struct seen *p = find(K1), *s = find(K2);
    ok(end == NETLINK_MSG_DONE && p && s, "a dump lists both entries and ends with done (%d)", end);
    ok(p && p->family == 2 && p->ifindex == 1 && p->state == NUD_PERMANENT && p->flags == 0 &&
           p->type == 1 && p->msg_flags == 0,
       "10.9.9.9: family 2, lo, PERMANENT, a unicast address, message flags 0");
    ok(p && p->has_ll && !memcmp(p->ll, MAC, 6) && p->cache[0] < 500 && p->cache[3] == 0,
       "  with its address, confirmed %u ticks ago, no reference but the table's (%u)",
       p ? p->cache[0] : 0, p ? p->cache[3] : 0);
    ok(s && s->state == NUD_STALE && s->has_ll && !memcmp(s->ll, MAC, 6),
       "10.9.9.10: STALE with the new address");
    ok(s && s->cache[0] >= 6000 && s->cache[0] < 6500,
       "  and taken for unconfirmed: twice the base reachable time ago (%u)", s ? s->cache[0] : 0);
    is_int(arp_flags("10.9.9.9"), 0x6, "/proc/net/arp: PERMANENT is complete and permanent");
    is_int(arp_flags("10.9.9.10"), 0x2, "/proc/net/arp: STALE is complete");
    end = dump(1);
    ok(end == NETLINK_MSG_DONE && nseen == 0, "a dump of family 1 is empty (%d, %d)", end, nseen);

    /* Deleted, an entry is FAILED: without its address in the dump. */
    struct neigh_req del = {29, 0, 2, 1, 0, 0, K1, 4, 0, 0};
    is_int(send_neigh(nl_fd, &del), 0, "deleting 10.9.9.9");
    save_for_monitor = 1;
    dump(2);
    save_for_monitor = 0;
    p = find(K1);
    ok(p && p->state == NUD_FAILED && !p->has_ll, "it is FAILED, without an address");
    is_int(arp_flags("10.9.9.9"), 0, "/proc/net/arp: FAILED has no flags");

    /* Many entries: each comes once, over several batches. */
    int added = 0;
    for (int i = 0; i < 150; i++) {
        unsigned char k[4] = {10, 8, (unsigned char)(i >> 4), (unsigned char)i};
        struct neigh_req q = {28, F_CREATE | F_REPLACE, 2, 1, NUD_PERMANENT, 0, k, 4, MAC, 6};
        added += send_neigh(nl_fd, &q) == 0;
    }
    end = dump(0);
    int of_ours = 0;
    for (int i = 0; i < nseen; i++)
        of_ours += (seen[i].key & 0xffff) == 0x080a;
    ok(added == 150 && end == NETLINK_MSG_DONE && of_ours == 150 && !dump_dups && batches > 1,
       "150 entries are dumped once each over %d batches (%d added, %d seen, %d twice)", batches,
       added, of_ours, dump_dups);
    int removed = 0;
    for (int i = 0; i < 150; i++) {
        unsigned char k[4] = {10, 8, (unsigned char)(i >> 4), (unsigned char)i};
        struct neigh_req q = {29, 0, 2, 1, 0, 0, k, 4, 0, 0};
        removed += send_neigh(nl_fd, &q) == 0;
    }
    is_int(removed, 150, "and deleted");

    /* Without the administration capability changes are refused; a dump is not. */
    int status = -1;
    pid_t child = fork();
    if (child == 0) {
        if (setgid(1000) < 0 || setuid(1000) < 0)
            _exit(2);
        int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
        struct neigh_req add = {28, F_CREATE | F_REPLACE, 2, 1, NUD_PERMANENT, 0, K3, 4, MAC, 6};
        struct neigh_req gone = {29, 0, 2, 1, 0, 0, K2, 4, 0, 0};
        int bad = (send_neigh(fd, &add) != -EPERM) | (send_neigh(fd, &gone) != -EPERM) << 1;
        nl_fd = fd;
        bad |= (dump(0) != NETLINK_MSG_DONE) << 2;
        _exit(bad ? 3 : 0);
    }
    waitpid(child, &status, 0);
    ok(status == 0, "a user's add and delete are EPERM, its dump is answered (status %#x)", status);
}

/* The periodic pass, every gc_interval (here made one second): a REACHABLE entry becomes STALE
   once its reachable time (15 to 45 seconds from a base of 30) has passed, an unreferenced
   FAILED one goes, and a STALE one goes once unused for gc_stale_time. */
static int state_of(const unsigned char *key)
{
    dump(2);
    const struct seen *e = find(key);
    return e ? e->state : -1;
}

static void aging(void)
{
    static const unsigned char K4[4] = {10, 9, 9, 12};
    write_text("/proc/sys/net/ipv4/neigh/lo/gc_stale_time", "200\n");
    ok(write_text("/proc/sys/net/ipv4/neigh/default/gc_interval", "1\n") == 0,
       "gc_interval made one second");
    struct neigh_req add = {28, F_CREATE | F_REPLACE, 2, 1, NUD_REACHABLE, 0, K4, 4, MAC, 6};
    is_int(send_neigh(nl_fd, &add), 0, "10.9.9.12 added REACHABLE");
    is_int(state_of(K4), NUD_REACHABLE, "it is REACHABLE");
    is_int(arp_flags("10.9.9.12"), 0x2, "/proc/net/arp: REACHABLE is complete");
    int t = 0, st = NUD_REACHABLE;
    while (t < 120 && (st = state_of(K4)) == NUD_REACHABLE) {
        sleep_seconds(1);
        t++;
    }
    ok(st == NUD_STALE && t >= 14 && t <= 80, "STALE after %d seconds (%#x)", t, st);
    is_int(state_of(K1), -1, "the FAILED entry, unreferenced, has gone");
    sleep_seconds(3);
    is_int(state_of(K4), NUD_STALE, "the STALE one stays while gc_stale_time is 200 seconds");
    write_text("/proc/sys/net/ipv4/neigh/lo/gc_stale_time", "1\n");
    t = 0;
    while (t < 10 && (st = state_of(K4)) != -1) {
        sleep_seconds(1);
        t++;
    }
    ok(st == -1, "with gc_stale_time 1 it goes within %d seconds", t);
    write_text("/proc/sys/net/ipv4/neigh/lo/gc_stale_time", "60\n");
    write_text("/proc/sys/net/ipv4/neigh/default/gc_interval", "30\n");
    is_int(state_of(K2), -1, "and so has 10.9.9.10, STALE and unused as long");
    is_int(entry_value("default", "gc_interval"), 30, "gc_interval is 30 again");
}

/* The table's hard limit: an entry is made while the table holds gc_thresh3 entries or fewer
   (entries unlinked but still referenced, by cached routes say, count too), and refused once it
   holds more and nothing can be collected. gc_thresh3 is raised from 0 until one permanent entry
   is made: the table held that many; a second is then refused, and made once the limit is one
   higher. */
static int add_permanent(int i)
{
    unsigned char k[4] = {10, 7, 0, (unsigned char)i};
    struct neigh_req q = {28, F_CREATE | F_REPLACE, 2, 1, NUD_PERMANENT, 0, k, 4, MAC, 6};
    return send_neigh(nl_fd, &q);
}

static void set_thresh3(int v)
{
    char value[16];
    snprintf(value, sizeof value, "%d\n", v);
    write_text("/proc/sys/net/ipv4/neigh/default/gc_thresh3", value);
}

static void limit(void)
{
    dump(0);
    int listed = nseen, t = 0, first = -1;
    for (; t <= 64 && first != 0; t++) {
        set_thresh3(t);
        first = add_permanent(0);
        if (first != 0 && first != -ENOBUFS)
            break;
    }
    t--;
    diag("the table held %d entries, %d listed", t, listed);
    ok(first == 0 && t >= listed, "one entry is made once gc_thresh3 is %d (refused below)", t);
    int second = add_permanent(1);
    is_int(second, -ENOBUFS, "a second, beyond the limit with nothing to collect: ENOBUFS");
    set_thresh3(t + 1);
    is_int(add_permanent(1), 0, "made with the limit one higher");
    set_thresh3(1024);
    int gone = 0;
    for (int i = 0; i < 2; i++) {
        unsigned char k[4] = {10, 7, 0, (unsigned char)i};
        struct neigh_req q = {29, 0, 2, 1, 0, 0, k, 4, 0, 0};
        gone += send_neigh(nl_fd, &q) == 0;
    }
    is_int(gone, 2, "both deleted");
}

/* --- resolution over lo ---------------------------------------------------------------------- */

static unsigned long now_ms(void)
{
    struct timeval t;
    gettimeofday(&t, NULL);
    return (unsigned long)t.tv_sec * 1000 + (unsigned long)(t.tv_usec / 1000);
}

/* lo's one neighbour, 0.0.0.0 (every route over lo resolves through it), put through the states
   by traffic to 127.0.0.1 and watched every tenth of a second of virtual time, with the ARP
   requests lo carries meanwhile. */
struct watch {
    int states[8];      /* the states seen, in order, each once */
    unsigned long at[8]; /* ms after the start when each was first seen */
    int nstates;
    unsigned long req[16]; /* ms of each ARP request for 0.0.0.0 */
    unsigned char sender[16][4];
    int nreq;
};

static void watch(struct watch *w, int arp, unsigned long t0, int until_state, int ms)
{
    static const unsigned char K0[4] = {0, 0, 0, 0};
    for (int k = 0; k <= ms / 100; k++) {
        int st = state_of(K0);
        unsigned long t = now_ms() - t0;
        if ((!w->nstates || w->states[w->nstates - 1] != st) && w->nstates < 8) {
            w->states[w->nstates] = st;
            w->at[w->nstates++] = t;
        }
        struct pollfd p = {arp, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            unsigned char f[64];
            int n = recv(arp, f, sizeof f, 0);
            if (n >= 28 && f[7] == 1 && !memcmp(f + 24, K0, 4) && w->nreq < 16) {
                memcpy(w->sender[w->nreq], f + 14, 4);
                w->req[w->nreq++] = t;
            }
        }
        if (st == until_state)
            break;
        struct timespec d = {0, 100000000};
        nanosleep(&d, NULL);
    }
}

static int spaced(const struct watch *w, int from, int to)
{
    for (int i = from + 1; i < to; i++)
        if (w->req[i] - w->req[i - 1] < 900 || w->req[i] - w->req[i - 1] > 1100)
            return 0;
    return 1;
}

/* lo up with 127.0.0.1 on it, whatever the programs before left. */
static void lo_up(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, "lo");
    if (ioctl(u, SIOCGIFFLAGS, &r) == 0 && !(r.u.flags & IFF_UP)) {
        r.u.flags |= IFF_UP;
        ioctl(u, SIOCSIFFLAGS, &r);
    }
    if (ioctl(u, SIOCGIFADDR, &r) != 0) {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = 0x0100007f;
        memcpy(&r.u.addr, &a, sizeof a);
        ioctl(u, SIOCSIFADDR, &r);
    }
    close(u);
}

static void resolution(void)
{
    static const unsigned char K0[4] = {0, 0, 0, 0};
    static const unsigned char ZERO[6] = {0};
    lo_up();
    int arp = socket(AF_PACKET, SOCK_DGRAM, 0x0608); /* ARP, network order */
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = 0x3930; /* 12345, a port nobody binds */
    to.sin_addr.s_addr = 0x0100007f;
    connect(u, (struct sockaddr *)&to, sizeof to);
    is_int(state_of(K0), NUD_NOARP, "lo's neighbour 0.0.0.0 needs no resolution");

    /* Made STALE, a use delays; a confirmation meanwhile makes it REACHABLE at once. */
    struct neigh_req stale = {28, F_REPLACE, 2, 1, NUD_STALE, 0, K0, 4, MAC, 6};
    struct neigh_req reach = {28, F_REPLACE, 2, 1, NUD_REACHABLE, 0, K0, 4, MAC, 6};
    int made = send_neigh(nl_fd, &stale);
    send(u, "a", 1, 0);
    int st = state_of(K0);
    ok(made == 0 && st == 0x08, "STALE, a datagram through it makes it DELAY (%#x)", st);
    made = send_neigh(nl_fd, &reach);
    struct watch w;
    memset(&w, 0, sizeof w);
    unsigned long t0 = now_ms();
    watch(&w, arp, t0, -2, 6000);
    ok(made == 0 && w.nstates == 1 && w.states[0] == NUD_REACHABLE && w.nreq == 0,
       "confirmed during the delay: REACHABLE at once, no request in six seconds (%#x, %d states, %d requests)",
       w.states[0], w.nstates, w.nreq);

    /* Unconfirmed: PROBE after delay_first_probe_time (5 s), a request a second (retrans_time),
       six in all, then FAILED. (STALE with the same address would leave a REACHABLE entry as it
       is: another address makes it STALE.) */
    static const unsigned char MAC2[6] = {2, 0, 0, 0, 0, 2};
    struct neigh_req stale2 = {28, F_REPLACE, 2, 1, NUD_STALE, 0, K0, 4, MAC2, 6};
    is_int(send_neigh(nl_fd, &stale), 0, "STALE with the same address: nothing changes");
    is_int(state_of(K0), NUD_REACHABLE, "  it stays REACHABLE");
    send_neigh(nl_fd, &stale2);
    char c;
    recv(u, &c, 1, MSG_DONTWAIT); /* the port-unreachable report of the first datagram */
    send(u, "b", 1, 0);
    memset(&w, 0, sizeof w);
    t0 = now_ms();
    watch(&w, arp, t0, NUD_FAILED, 15000);
    ok(w.nstates == 3 && w.states[0] == 0x08 && w.states[1] == 0x10 && w.states[2] == NUD_FAILED,
       "DELAY, PROBE, FAILED (%d states: %#x %#x %#x)", w.nstates, w.states[0], w.states[1],
       w.states[2]);
    ok(w.at[1] >= 4900 && w.at[1] <= 5200, "PROBE after 5 seconds (%lu ms)", w.at[1]);
    ok(w.nreq == 6 && w.req[0] >= 4900 && w.req[0] <= 5200 && spaced(&w, 0, 6),
       "six requests, the first at 5 seconds, a second apart (%d: %lu .. %lu ms)", w.nreq,
       w.req[0], w.nreq ? w.req[w.nreq - 1] : 0);
    ok(w.at[2] >= 10900 && w.at[2] <= 11300, "FAILED after 11 seconds (%lu ms)", w.at[2]);
    is_int(arp_flags("0.0.0.0"), 0, "/proc/net/arp: FAILED, no flags");

    /* A datagram while FAILED: INCOMPLETE at once with a request from its source, then one a
       second until FAILED again. */
    recv(u, &c, 1, MSG_DONTWAIT);
    send(u, "c", 1, 0);
    memset(&w, 0, sizeof w);
    t0 = now_ms();
    watch(&w, arp, t0, NUD_FAILED, 10000);
    static const unsigned char LOCAL[4] = {127, 0, 0, 1};
    ok(w.nstates == 2 && w.states[0] == 0x01 && w.states[1] == NUD_FAILED,
       "INCOMPLETE, then FAILED (%d states: %#x %#x)", w.nstates, w.states[0], w.states[1]);
    int early = 0;
    for (int i = 0; i < w.nreq; i++)
        early += w.req[i] < 2500;
    ok(w.nreq >= 3 && early == 3 && w.req[0] < 200 && !memcmp(w.sender[0], LOCAL, 4) &&
           spaced(&w, 0, 3) && w.at[1] >= 2900,
       "a request at once from the waiting datagram's 127.0.0.1, then a second apart (three in "
       "the first 2.5 seconds), FAILED after %lu ms (%d requests: the host-unreachable report "
       "of the datagram resolves once more)", w.at[1], w.nreq);

    /* NOARP again with lo's zero address: lo carries traffic as before. */
    struct neigh_req back = {28, F_REPLACE, 2, 1, NUD_NOARP, 0, K0, 4, ZERO, 6};
    is_int(send_neigh(nl_fd, &back), 0, "lo's neighbour made NOARP again");
    recv(u, &c, 1, MSG_DONTWAIT);
    send(u, "d", 1, 0);
    errno = 0;
    struct pollfd p = {u, POLLIN, 0};
    poll(&p, 1, 1000);
    ok(recv(u, &c, 1, MSG_DONTWAIT) == -1 && errno == ECONNREFUSED,
       "a datagram to a closed port over lo is refused again (errno %d)", errno);
    close(u);
    close(arp);
}

/* The ARP ioctls' request record. */
struct arpreq {
    struct sockaddr_in arp_pa;
    struct {
        unsigned short sa_family;
        unsigned char sa_data[14];
    } arp_ha;
    int arp_flags;
    struct sockaddr_in arp_netmask;
    char arp_dev[16];
};
#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955
#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40
#define ARPHRD_LOOPBACK 772

static struct arpreq arp_request(const unsigned char *ip, int flags, const char *dev)
{
    struct arpreq r;
    memset(&r, 0, sizeof r);
    r.arp_pa.sin_family = AF_INET;
    memcpy(&r.arp_pa.sin_addr, ip, 4);
    r.arp_flags = flags;
    strcpy(r.arp_dev, dev);
    return r;
}

static int arp_ioctl(unsigned cmd, void *r)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    errno = 0;
    int res = ioctl(u, cmd, r);
    int e = errno;
    close(u);
    return res < 0 ? -e : res;
}

static const unsigned char A1[4] = {10, 9, 8, 7}, A2[4] = {10, 9, 8, 20};

/* As a user: the changes need the network-administration capability, checked before the record
   is read; a look-up does not. Returns the number of the first row that failed, 0 if none. */
static int arp_as_user(void)
{
    struct arpreq r = arp_request(A1, ATF_PERM | ATF_COM, "lo");
    if (arp_ioctl(SIOCSARP, &r) != -EPERM)
        return 1;
    if (arp_ioctl(SIOCDARP, &r) != -EPERM)
        return 2;
    if (arp_ioctl(SIOCGARP, &r) != -ENXIO)
        return 3;
    /* qemu-mipsel reads the record before the call: EFAULT there. */
    if (here && arp_ioctl(SIOCSARP, (void *)8) != -EPERM)
        return 4;
    return 0;
}


/* Equal but for the case of letters. */
static int same_but_case(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a | 0x20) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b | 0x20) : *b;
        if (x != y)
            return 0;
    }
    return *a == *b;
}

/* /proc/net/arp against its format: the header exactly, then every line as
   "%-16s 0x%-10x0x%-10x%s     *        %s" printed again from its own fields. A modern host
   (under qemu-mipsel the file is the host's) prints the hardware address in lower case, this
   system in upper case as the format's digits are; the case is compared only here. */
static void proc_arp_format(const char *when)
{
    slurp("/proc/net/arp");
    static const char header[] =
        "IP address       HW type     Flags       HW address            Mask     Device\n";
    ok(!strncmp(text, header, sizeof header - 1), "/proc/net/arp starts with its header (%s)", when);
    int lines = 0, bad = 0;
    for (char *line = strchr(text, '\n'); line && line[1];) {
        line++;
        char *end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        char ip[20] = "", hw[40] = "", dev[20] = "";
        unsigned type = 0, flags = 0;
        char *p = line;
        int n = 0;
        while (*p && *p != ' ' && n < 19)
            ip[n++] = *p++;
        while (*p == ' ')
            p++;
        if (p[0] == '0' && p[1] == 'x')
            for (p += 2; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
                type = type * 16 + (unsigned)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
        while (*p == ' ')
            p++;
        if (p[0] == '0' && p[1] == 'x')
            for (p += 2; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
                flags = flags * 16 + (unsigned)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
        while (*p == ' ')
            p++;
        for (n = 0; *p && *p != ' ' && n < 39;)
            hw[n++] = *p++;
        while (*p == ' ' || *p == '*')
            p++;
        for (n = 0; *p && n < 19;)
            dev[n++] = *p++;
        char again[160];
        snprintf(again, sizeof again, "%-16s 0x%-10x0x%-10x%s     *        %s", ip, type, flags, hw, dev);
        int same = here ? !strcmp(again, line) : same_but_case(again, line);
        if (here)
            for (const char *h = hw; *h; h++)
                same &= !(*h >= 'a' && *h <= 'f');
        if (!same) {
            bad++;
            diag("line %d: \"%s\", printed again \"%s\"", lines + 1, line, again);
        }
        lines++;
        *end = '\n';
        line = end;
    }
    ok(!bad, "its %d lines are in the format (%s)", lines, when);
}

/* The ARP ioctls: each refusal in the order of the checks (what is looked at first decides);
   rows that change the table run on this system only. */
static void arp_ioctls(void)
{
    proc_arp_format("at the start");
    is_int(in_child_as_user(arp_as_user), 0,
           "as a user: SIOCSARP and SIOCDARP EPERM (before reading the record), SIOCGARP ENXIO");
    static const struct row {
        const char *what;
        unsigned cmd;
        int pa_family, ha_family, flags;
        unsigned char mask[4];
        const char *dev;
        int err;
        int here_only; /* qemu-mipsel answers otherwise (the host itself as here) */
    } rows[] = {
        {"a protocol family other than 2, an unknown device", SIOCSARP, 1, 0, ATF_PERM, {0}, "nosuch0",
         EPFNOSUPPORT, 0},
        {"the same through get", SIOCGARP, 10, 0, 0, {0}, "", EPFNOSUPPORT, 0},
        {"ATF_DONTPUB without ATF_PUBL, an unknown device", SIOCSARP, AF_INET, 0, ATF_DONTPUB, {0},
         "nosuch0", EINVAL, 0},
        {"ATF_NETMASK without ATF_PUBL", SIOCDARP, AF_INET, 0, ATF_NETMASK, {0}, "lo", EINVAL, 0},
        {"an unknown device before a hardware type that does not match", SIOCSARP, AF_INET, 1,
         ATF_COM, {0}, "nosuch0", ENODEV, 0},
        {"get without a device", SIOCGARP, AF_INET, 0, 0, {0}, "", ENODEV, 0},
        {"ATF_COM with the Ethernet type on lo", SIOCSARP, AF_INET, 1, ATF_COM | ATF_PERM, {0}, "lo",
         EINVAL, 0},
        {"the Ethernet type on lo without ATF_COM", SIOCSARP, AF_INET, 1, 0, {0}, "lo", EINVAL, 0},
        {"a proxy entry with the mask 255.255.0.0", SIOCSARP, AF_INET, 0, ATF_PUBL | ATF_NETMASK,
         {255, 255, 0, 0}, "lo", EINVAL, 0},
        {"deleting a proxy entry with the mask 255.0.0.0", SIOCDARP, AF_INET, 0,
         ATF_PUBL | ATF_NETMASK, {255, 0, 0, 0}, "lo", EINVAL, 0},
        {"a complete proxy entry without a device for an address no device has", SIOCSARP, AF_INET, 1,
         ATF_PUBL | ATF_COM, {0}, "", ENODEV, 0},
        {"get of an address without entry", SIOCGARP, AF_INET, 0, 0, {0}, "lo", ENXIO, 1},
        {"delete of an address without entry", SIOCDARP, AF_INET, 0, 0, {0}, "lo", ENXIO, 0},
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const struct row *w = &rows[i];
        if (w->here_only && !here) {
            skip(1, "qemu-mipsel answers %s otherwise", w->what);
            continue;
        }
        struct arpreq r = arp_request(A1, w->flags, w->dev);
        r.arp_pa.sin_family = w->pa_family;
        r.arp_ha.sa_family = w->ha_family;
        static const unsigned char nobody[6] = {2, 0, 0, 0, 0x77, 0x77};
        memcpy(r.arp_ha.sa_data, nobody, 6);
        memcpy(&r.arp_netmask.sin_addr, w->mask, 4);
        is_int(arp_ioctl(w->cmd, &r), -w->err, "ARP ioctl: %s", w->what);
    }
    if (!here) {
        skip(31, "the ARP entries made here would change the host's table");
        return;
    }
    is_int(arp_ioctl(SIOCGARP, (void *)8), -EFAULT, "SIOCGARP of an unmapped record: EFAULT");
    /* Without a device the output route decides: an address nothing routes to. */
    static const unsigned char far[4] = {203, 0, 113, 9};
    struct arpreq r = arp_request(far, ATF_PERM | ATF_COM, "");
    r.arp_ha.sa_family = ARPHRD_LOOPBACK;
    is_int(arp_ioctl(SIOCSARP, &r), -ENETUNREACH, "SIOCSARP without a device, no route: ENETUNREACH");

    /* A permanent entry on lo (the hardware type taken from the device when 0). */
    static const unsigned char ha[6] = {2, 0, 0, 0, 0, 7};
    r = arp_request(A1, ATF_PERM, "lo");
    memcpy(r.arp_ha.sa_data, ha, 6);
    is_int(arp_ioctl(SIOCSARP, &r), 0, "SIOCSARP of 10.9.8.7 on lo, ATF_PERM, hardware type 0");
    struct arpreq g = arp_request(A1, 0, "lo");
    is_int(arp_ioctl(SIOCGARP, &g), 0, "SIOCGARP of it");
    ok(g.arp_flags == (ATF_PERM | ATF_COM) && g.arp_ha.sa_family == ARPHRD_LOOPBACK &&
           !memcmp(g.arp_ha.sa_data, ha, 6) && !strcmp(g.arp_dev, "lo"),
       "it reads back ATF_PERM|ATF_COM, type 772, 02:00:00:00:00:07, lo (flags %#x, type %u)",
       g.arp_flags, g.arp_ha.sa_family);
    slurp("/proc/net/arp");
    ok(strstr(text, "10.9.8.7         0x304       0x6         02:00:00:00:00:07     *        lo\n") != NULL,
       "/proc/net/arp lists it: type 0x304, flags 0x6, its address, mask *, lo");
    proc_arp_format("with a permanent entry");
    is_int(arp_ioctl(SIOCDARP, &g), 0, "SIOCDARP of it");
    g = arp_request(A1, 0, "lo");
    is_int(arp_ioctl(SIOCGARP, &g), 0, "SIOCGARP still finds the entry, now FAILED");
    is_int(g.arp_flags, 0, "with flags 0");
    is_int(arp_flags("10.9.8.7"), 0, "/proc/net/arp shows flags 0x0 for it");

    /* lo's own neighbour 0.0.0.0 needs no resolution (NOARP): a look-up finds it complete, it is
       never listed and never deleted. */
    static const unsigned char zero[4] = {0, 0, 0, 0};
    g = arp_request(zero, 0, "lo");
    is_int(arp_ioctl(SIOCGARP, &g), 0, "SIOCGARP of lo's 0.0.0.0");
    is_int(g.arp_flags, ATF_COM, "complete (a modern host answers ENXIO for such an entry)");
    is_int(arp_ioctl(SIOCDARP, &g), -ENXIO, "SIOCDARP of it: ENXIO");
    is_int(arp_flags("0.0.0.0"), -1, "/proc/net/arp does not list it");

    /* A proxy entry for 10.9.8.20 on lo, listed with flags 0xc, deleted once. */
    r = arp_request(A2, ATF_PUBL, "lo");
    is_int(arp_ioctl(SIOCSARP, &r), 0, "SIOCSARP of a proxy entry for 10.9.8.20 on lo");
    slurp("/proc/net/arp");
    ok(strstr(text, "10.9.8.20        0x304       0xc         00:00:00:00:00:00     *        lo\n") != NULL,
       "/proc/net/arp lists it: type 0x304, flags 0xc, zero address, lo");
    is_int(arp_ioctl(SIOCDARP, &r), 0, "SIOCDARP of the proxy entry");
    is_int(arp_ioctl(SIOCDARP, &r), -ENOENT, "and again: ENOENT");
    /* The mask 0: proxy ARP of the device switched on and off. */
    r = arp_request(A2, ATF_PUBL | ATF_NETMASK, "lo");
    is_int(arp_ioctl(SIOCSARP, &r), 0, "SIOCSARP with ATF_PUBL and the mask 0 on lo");
    slurp("/proc/sys/net/ipv4/conf/lo/proxy_arp");
    is_str(text, "1\n", "switches lo's proxy_arp on");
    is_int(arp_ioctl(SIOCDARP, &r), 0, "SIOCDARP of the same");
    slurp("/proc/sys/net/ipv4/conf/lo/proxy_arp");
    is_str(text, "0\n", "switches it off");
    /* Without a device: a proxy entry for every device, and the switch of all. */
    r = arp_request(A2, ATF_PUBL, "");
    is_int(arp_ioctl(SIOCSARP, &r), 0, "SIOCSARP of a proxy entry for 10.9.8.20 without a device");
    slurp("/proc/net/arp");
    ok(strstr(text, "10.9.8.20        0x0         0xc         00:00:00:00:00:00     *        *\n") != NULL,
       "/proc/net/arp lists it with type 0x0 and device *");
    is_int(arp_ioctl(SIOCDARP, &r), 0, "SIOCDARP of it");
    r = arp_request(A2, ATF_PUBL | ATF_NETMASK, "");
    is_int(arp_ioctl(SIOCSARP, &r), 0, "SIOCSARP with ATF_PUBL and the mask 0 without a device");
    slurp("/proc/sys/net/ipv4/conf/all/proxy_arp");
    is_str(text, "1\n", "switches proxy_arp of all on");
    is_int(arp_ioctl(SIOCDARP, &r), 0, "SIOCDARP of the same");
    slurp("/proc/sys/net/ipv4/conf/all/proxy_arp");
    is_str(text, "0\n", "switches it off");
}

int main(void)
{
    here = on_this_system();
    diag("%s", here ? "on this system" : "on a host");
    parameters();
    nl_fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (here) {
        requests();
        aging();
        limit();
        resolution();
    } else {
        skip(62, "neighbour requests change the host's table");
    }
    arp_ioctls();
    return done_testing();
}
