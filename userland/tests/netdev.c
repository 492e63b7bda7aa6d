/* The network devices as a program sees them: /proc/net/dev (its header, one line of sixteen
   counters per interface, "lo" receiving what it sends), /proc/net/dev_mcast and
   /proc/net/softnet_stat, and the interface requests on a socket (index and name of "lo", its
   flags, MTU and name changes, multicast list requests, unknown interfaces, the interface list,
   EPERM without privilege), and the classes and protocols frames sent on "lo" through a packet
   socket are received with (by destination, and 802.3 lengths with their payload's first bytes).
   Under qemu-mipsel the host
   kernel answers: where its texts and values differ by design (column widths beyond seven
   digits, the MTU of "lo", more softnet columns) the exact forms are checked only when
   /proc/version shows this system. The requests go through a Unix socket, as a table of cases with
   their errors; a change is asked of the host only where it leaves "lo" as it was, while here
   "lo" is also taken down, renamed and given another MTU, and then put back. */
#include <abi/packet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

static int here;
static char text[8192];

static int slurp(const char *path)
{
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    int n = 0, k;
    /* In small pieces: the read window of each call must join up. */
    while (n < (int)sizeof text - 1 && (k = read(fd, text + n, 61)) > 0)
        n += k;
    close(fd);
    text[n < 0 ? 0 : n] = 0;
    return n;
}

/* The next line of *p into line (NUL-terminated, without its newline); 0 at the end. */
static int next_line(char **p, char *line, int size)
{
    char *nl = strchr(*p, '\n');
    if (!nl)
        return 0;
    int n = (int)(nl - *p);
    if (n >= size)
        n = size - 1;
    memcpy(line, *p, (size_t)n);
    line[n] = 0;
    *p = nl + 1;
    return 1;
}

static const char header1[] =
    "Inter-|   Receive                                                |  Transmit";
static const char header2[] =
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed";

static void proc_net_dev(void)
{
    int n = slurp("/proc/net/dev");
    ok(n > 0, "/proc/net/dev can be read");
    char *p = text, line[256];
    ok(next_line(&p, line, sizeof line) && !strcmp(line, header1), "first header line");
    ok(next_line(&p, line, sizeof line) && !strcmp(line, header2), "second header line");
    int lines = 0, bad = 0, exact = 1, lo = 0;
    unsigned long lo_c[16];
    while (next_line(&p, line, sizeof line)) {
        char *colon = strchr(line, ':');
        if (!colon) {
            bad++;
            continue;
        }
        *colon = 0;
        char *name = line;
        while (*name == ' ')
            name++;
        unsigned long c[16];
        int fields = 0;
        char *s = colon + 1;
        while (fields < 16) {
            while (*s == ' ')
                s++;
            if (*s < '0' || *s > '9')
                break;
            unsigned long v = 0;
            while (*s >= '0' && *s <= '9')
                v = v * 10 + (unsigned long)(*s++ - '0');
            c[fields++] = v;
        }
        lines++;
        if (fields != 16 || *s) {
            bad++;
            diag("unparsed line for %s", name);
            continue;
        }
        char again[256];
        snprintf(again, sizeof again,
                 "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu",
                 name, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11],
                 c[12], c[13], c[14], c[15]);
        int is_lo = !strcmp(name, "lo");
        *colon = ':';
        if (strcmp(again, line)) {
            exact = 0;
            diag("as formatted here: %s", again);
            diag("as read:           %s", line);
        }
        if (is_lo) {
            lo = 1;
            memcpy(lo_c, c, sizeof c);
        }
    }
    ok(lines > 0 && !bad, "every interface line holds a name and sixteen counters (%d lines)", lines);
    ok(lo, "lo is listed");
    ok(lo && lo_c[0] == lo_c[8] && lo_c[1] == lo_c[9],
       "lo has received exactly what it sent (%lu bytes, %lu packets)", lo ? lo_c[8] : 0,
       lo ? lo_c[9] : 0);
    if (here)
        ok(exact, "each line is exactly its format");
    else
        skip(1, "the host widens its columns its own way");
}

static int hexword(const char **p, unsigned long *v)
{
    const char *s = *p;
    int n = 0;
    *v = 0;
    for (; (*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f'); s++, n++)
        *v = *v * 16 + (unsigned long)(*s <= '9' ? *s - '0' : *s - 'a' + 10);
    *p = s;
    return n;
}

static void softnet_stat(void)
{
    int n = slurp("/proc/net/softnet_stat");
    ok(n > 0, "/proc/net/softnet_stat can be read");
    const char *s = text;
    int cols = 0, eight = 1;
    unsigned long v[16];
    while (cols < 16) {
        int digits = hexword(&s, &v[cols]);
        if (!digits)
            break;
        eight &= digits == 8;
        cols++;
        if (*s != ' ')
            break;
        s++;
    }
    ok(cols >= 9 && eight && *s == '\n', "the first line is columns of eight hex digits (%d)", cols);
    ok(cols >= 2 && v[0] >= v[1], "no more dropped than offered");
    if (here)
        ok(cols == 9 && v[4] == 0 && v[8] == 0 && s[1] == 0,
           "one line of nine columns, the last five zero");
    else
        skip(1, "the host has columns of its own");
}

static void dev_mcast(void)
{
    int n = slurp("/proc/net/dev_mcast");
    ok(n >= 0, "/proc/net/dev_mcast can be read");
    char *p = text, line[128];
    int bad = 0, lines = 0;
    while (next_line(&p, line, sizeof line)) {
        lines++;
        /* index, name, users, global use: three numbers and a word; then the address. */
        char *tok[6];
        int ntok = 0;
        for (char *t = line; *t && ntok < 6;) {
            while (*t == ' ')
                *t++ = 0;
            if (!*t)
                break;
            tok[ntok++] = t;
            while (*t && *t != ' ')
                t++;
        }
        int good = ntok == 5;
        for (int i = 0; good && i < 5; i++) {
            if (i == 1)
                continue;
            for (const char *c = tok[i]; *c; c++)
                good &= i == 4 ? ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))
                               : (*c >= '0' && *c <= '9') || (*c == '-' && c == tok[i]);
        }
        if (!good || strlen(tok[4]) % 2)
            bad++;
    }
    ok(!bad, "each multicast line: index, name, users, global use, address (%d lines)", lines);
}

/* lo's lines of /proc/net/dev_mcast, in order, joined. */
static const char *lo_mcast_lines(void)
{
    static char out[512];
    out[0] = 0;
    slurp("/proc/net/dev_mcast");
    char *p = text, line[128];
    while (next_line(&p, line, sizeof line))
        if (!strncmp(line + 5, "lo ", 3) && strlen(out) + strlen(line) + 2 < sizeof out) {
            strcat(out, line);
            strcat(out, "|");
        }
    return out;
}

static int join(int fd, int opt, unsigned char last)
{
    struct packet_mreq m;
    memset(&m, 0, sizeof m);
    m.ifindex = 1;
    m.type = PACKET_MR_MULTICAST;
    m.alen = 6;
    const unsigned char group[6] = {1, 0, 0x5e, 0, 0, last};
    memcpy(m.address, group, 6);
    return setsockopt(fd, SOL_PACKET, opt, &m, sizeof m);
}

/* The exact lines of lo's link-layer groups as packet sockets join them: the newest first, each
   with its count of holders and no administrator's use. */
static void dev_mcast_lines(void)
{
    if (!here) {
        skip(4, "the host's emulator passes no packet-level options on");
        return;
    }
    int a = socket(AF_PACKET, SOCK_RAW, 0), b = socket(AF_PACKET, SOCK_RAW, 0);
    ok(a >= 0 && b >= 0 && join(a, PACKET_ADD_MEMBERSHIP, 0xf1) == 0 &&
           join(b, PACKET_ADD_MEMBERSHIP, 0xf2) == 0 && join(b, PACKET_ADD_MEMBERSHIP, 0xf1) == 0,
       "two packet sockets join 01:00:5e:00:00:f1, one also ...:f2");
    is_str(lo_mcast_lines(),
           "1    lo              1     0     01005e0000f2|1    lo              2     0     01005e0000f1|",
           "lo's lines: the newer group first, the shared one held twice");
    /* The same text in pieces of every size joins up. */
    static const char *files[] = {"/proc/net/dev_mcast", "/proc/net/dev", "/proc/net/softnet_stat"};
    static char whole[4096], pieces[4096];
    int joined = 1;
    for (int f = 0; f < 3; f++) {
        int fd = open(files[f], O_RDONLY, 0);
        int n = fd >= 0 ? read(fd, whole, sizeof whole - 1) : -1;
        close(fd);
        for (int size = 1; size <= 64 && n > 0; size += size < 8 ? 1 : 13) {
            fd = open(files[f], O_RDONLY, 0);
            int got = 0, k;
            while (got + size < (int)sizeof pieces && (k = read(fd, pieces + got, (size_t)size)) > 0)
                got += k;
            close(fd);
            if (got != n || memcmp(whole, pieces, (size_t)n)) {
                diag("%s read %d bytes at a time: %d bytes, %d whole", files[f], size, got, n);
                joined = 0;
            }
        }
    }
    ok(joined, "dev_mcast, dev and softnet_stat read in pieces of 1 to 64 bytes give the whole text");
    join(b, PACKET_DROP_MEMBERSHIP, 0xf1);
    close(a);
    is_str(lo_mcast_lines(), "1    lo              1     0     01005e0000f2|",
           "dropped by one and closed by the other, the shared one goes");
    close(b);
}

static int request(int fd, unsigned long cmd, struct ifreq *r, const char *name)
{
    memset(r, 0, sizeof *r);
    if (name)
        strncpy(r->ifr_name, name, IFNAMSIZ);
    return ioctl(fd, cmd, r) < 0 ? -errno : 0;
}

/* One interface request and the error it must meet. A change is asked for only where it leaves
   the interface as it was, so the host answers it too; without privilege a change is EPERM
   before anything else is looked at, on both systems. */
struct req_case {
    const char *what;
    unsigned long cmd;
    const char *name;
    int arg_kind; /* 0 none, 1 ivalue, 2 flags, 3 newname, 4 address family */
    long arg;     /* the value; for flags, added to lo's own; for ivalue -2 means lo's MTU */
    const char *newname;
    int change;   /* a change: EPERM without privilege */
    int err;      /* the error wanted (0 or -errno) */
};

enum { ARG_NONE, ARG_IVALUE, ARG_FLAGS, ARG_NEWNAME, ARG_FAMILY };
#define LO_MTU (-2)

static const struct req_case shared_cases[] = {
    {"SIOCGIFFLAGS of lo", SIOCGIFFLAGS, "lo", ARG_NONE, 0, 0, 0, 0},
    {"SIOCGIFFLAGS of an unknown interface", SIOCGIFFLAGS, "nosuchif9", ARG_NONE, 0, 0, 0, -ENODEV},
    {"SIOCGIFFLAGS of an alias name of lo", SIOCGIFFLAGS, "lo:7", ARG_NONE, 0, 0, 0, 0},
    {"SIOCGIFMTU of an unknown interface", SIOCGIFMTU, "nosuchif9", ARG_NONE, 0, 0, 0, -ENODEV},
    {"SIOCGIFINDEX of an unknown interface", SIOCGIFINDEX, "nosuchif9", ARG_NONE, 0, 0, 0, -ENODEV},
    {"SIOCSIFFLAGS of lo with its own flags", SIOCSIFFLAGS, "lo", ARG_FLAGS, 0, 0, 1, 0},
    {"SIOCSIFFLAGS of an unknown interface", SIOCSIFFLAGS, "nosuchif9", ARG_FLAGS, 0, 0, 1, -ENODEV},
    {"SIOCSIFMTU of lo to its own MTU", SIOCSIFMTU, "lo", ARG_IVALUE, LO_MTU, 0, 1, 0},
    {"SIOCSIFMTU of lo to -1", SIOCSIFMTU, "lo", ARG_IVALUE, -1, 0, 1, -EINVAL},
    {"SIOCSIFMTU of an unknown interface", SIOCSIFMTU, "nosuchif9", ARG_IVALUE, 1500, 0, 1, -ENODEV},
    {"SIOCADDMULTI on lo, which keeps no multicast list", SIOCADDMULTI, "lo", ARG_FAMILY, 0, 0, 1,
     -EINVAL},
    {"SIOCDELMULTI on lo, which keeps no multicast list", SIOCDELMULTI, "lo", ARG_FAMILY, 0, 0, 1,
     -EINVAL},
    {"SIOCADDMULTI with an address family", SIOCADDMULTI, "lo", ARG_FAMILY, 1, 0, 1, -EINVAL},
    {"SIOCADDMULTI on an unknown interface", SIOCADDMULTI, "nosuchif9", ARG_FAMILY, 0, 0, 1, -ENODEV},
    {"SIOCGIFHWADDR of lo", SIOCGIFHWADDR, "lo", ARG_NONE, 0, 0, 0, 0},
    {"SIOCGIFMAP of lo", SIOCGIFMAP, "lo", ARG_NONE, 0, 0, 0, 0},
    {"SIOCGIFMETRIC of lo", SIOCGIFMETRIC, "lo", ARG_NONE, 0, 0, 0, 0},
    {"SIOCSIFMETRIC of lo", SIOCSIFMETRIC, "lo", ARG_IVALUE, 0, 0, 1, -EOPNOTSUPP},
    {"SIOCGIFTXQLEN of an unknown interface", SIOCGIFTXQLEN, "nosuchif9", ARG_NONE, 0, 0, 0, -ENODEV},
    {"SIOCSIFTXQLEN of lo to -1", SIOCSIFTXQLEN, "lo", ARG_IVALUE, -1, 0, 1, -EINVAL},
    {"SIOCSIFHWADDR of an unknown interface", SIOCSIFHWADDR, "nosuchif9", ARG_FAMILY, 1, 0, 1, -ENODEV},
};

/* The same, changing lo for real: only on this system, in this order, and lo is left as found.
   (The host's emulator passes no SIOCSIFNAME on, so names are asked only here.) */
static const struct req_case own_cases[] = {
    {"SIOCSIFHWBROADCAST of lo with the Ethernet type", SIOCSIFHWBROADCAST, "lo", ARG_FAMILY, 1, 0, 1,
     -EINVAL},
    {"SIOCSIFMTU of lo to 9000", SIOCSIFMTU, "lo", ARG_IVALUE, 9000, 0, 1, 0},
    {"SIOCSIFMTU of lo back to 16436", SIOCSIFMTU, "lo", ARG_IVALUE, 16436, 0, 1, 0},
    {"SIOCSIFNAME of lo while it is up", SIOCSIFNAME, "lo", ARG_NEWNAME, 0, "lo9", 1, -EBUSY},
    {"SIOCSIFNAME of an unknown interface", SIOCSIFNAME, "nosuchif9", ARG_NEWNAME, 0, "x0", 1, -ENODEV},
    {"SIOCSIFFLAGS takes lo down", SIOCSIFFLAGS, "lo", ARG_FLAGS, -IFF_UP, 0, 1, 0},
    {"SIOCSIFNAME to a name with a slash", SIOCSIFNAME, "lo", ARG_NEWNAME, 0, "a/b", 1, -EINVAL},
    {"SIOCSIFNAME to \".\"", SIOCSIFNAME, "lo", ARG_NEWNAME, 0, ".", 1, -EINVAL},
    {"SIOCSIFNAME to \"..\"", SIOCSIFNAME, "lo", ARG_NEWNAME, 0, "..", 1, -EINVAL},
    {"SIOCSIFNAME to the empty name", SIOCSIFNAME, "lo", ARG_NEWNAME, 0, "", 1, -EINVAL},
    {"SIOCSIFNAME to a name in use", SIOCSIFNAME, "lo", ARG_NEWNAME, 0, "lo", 1, -EEXIST},
    {"SIOCSIFNAME to loop0", SIOCSIFNAME, "lo", ARG_NEWNAME, 0, "loop0", 1, 0},
    {"the old name is gone", SIOCGIFINDEX, "lo", ARG_NONE, 0, 0, 0, -ENODEV},
    {"the new name has index 1", SIOCGIFINDEX, "loop0", ARG_NONE, 0, 0, 0, 0},
    {"a sixteenth byte of a new name is cut", SIOCSIFNAME, "loop0", ARG_NEWNAME, 0,
     "abcdefghijklmnop", 1, 0},
    {"so the name is its first fifteen", SIOCGIFINDEX, "abcdefghijklmno", ARG_NONE, 0, 0, 0, 0},
    {"SIOCSIFNAME back to lo", SIOCSIFNAME, "abcdefghijklmno", ARG_NEWNAME, 0, "lo", 1, 0},
    {"SIOCSIFFLAGS brings lo up", SIOCSIFFLAGS, "lo", ARG_FLAGS, IFF_UP, 0, 1, 0},
};

static short lo_flags;
static int lo_mtu;

/* Runs one case; the request record is left in *r. */
static int run_case(int fd, const struct req_case *c, struct ifreq *r, int admin)
{
    memset(r, 0, sizeof *r);
    strncpy(r->ifr_name, c->name, IFNAMSIZ);
    switch (c->arg_kind) {
    case ARG_IVALUE:
        r->u.ivalue = c->arg == LO_MTU ? lo_mtu : (int)c->arg;
        break;
    case ARG_FLAGS:
        r->u.flags = (short)(c->arg < 0 ? lo_flags & ~(short)-c->arg : lo_flags | (short)c->arg);
        break;
    case ARG_NEWNAME:
        memcpy(r->u.newname, c->newname, strlen(c->newname) < IFNAMSIZ ? strlen(c->newname) + 1
                                                                        : IFNAMSIZ);
        break;
    case ARG_FAMILY:
        r->u.addr.family = (unsigned short)c->arg;
        break;
    }
    int got = ioctl(fd, c->cmd, r) < 0 ? -errno : 0;
    int want = c->change && !admin ? -EPERM : c->err;
    ok(got == want, "%s: %d (%d wanted)", c->what, got, want);
    return got;
}

static void interface_requests(void)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ok(fd >= 0, "a Unix socket to ask through");
    struct ifreq r;
    ok(request(fd, SIOCGIFINDEX, &r, "lo") == 0 && r.u.ivalue == 1, "lo has index 1");
    memset(&r, 0, sizeof r);
    r.u.ivalue = 1;
    ok(ioctl(fd, SIOCGIFNAME, &r) == 0 && !strcmp(r.ifr_name, "lo"), "index 1 is named lo");
    memset(&r, 0, sizeof r);
    r.u.ivalue = 9999;
    ok(ioctl(fd, SIOCGIFNAME, &r) < 0 && errno == ENODEV, "no interface has index 9999: ENODEV");
    int err = request(fd, SIOCGIFFLAGS, &r, "lo");
    lo_flags = r.u.flags;
    ok(!err && (lo_flags & IFF_LOOPBACK), "lo's flags say loopback (%#x)",
       (unsigned)(unsigned short)lo_flags);
    /* What SIOCGIFFLAGS reports is not all settable: the running bit is dropped again. */
    lo_flags &= (short)~IFF_RUNNING;
    lo_mtu = request(fd, SIOCGIFMTU, &r, "lo") == 0 ? r.u.ivalue : -1;
    ok(lo_mtu > 0, "lo has an MTU (%d)", lo_mtu);
    if (here)
        ok(lo_mtu == 16436, "lo's MTU is 16436");
    else
        skip(1, "the host's lo has its own MTU");

    /* Privilege as the host grants it: a change that changes nothing tells. */
    r.u.flags = lo_flags;
    int admin = request(fd, SIOCGIFFLAGS, &r, "lo") == 0 &&
                (r.u.flags = lo_flags, ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    diag("%s", admin ? "changes are allowed" : "changes are refused");

    /* Nothing here has brought lo up yet at this point of the run; the host's is up. */
    int was_down = !(lo_flags & IFF_UP);
    if (here && admin && was_down) {
        r.u.flags = (short)(lo_flags | IFF_UP);
        ok(ioctl(fd, SIOCSIFFLAGS, &r) == 0, "lo is brought up for the requests");
        lo_flags |= IFF_UP;
    } else {
        skip(1, "lo is up already or may not be changed");
    }
    ok(request(fd, SIOCGIFFLAGS, &r, "lo") == 0 &&
           (r.u.flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING),
       "lo up is also running (%#x)", (unsigned)(unsigned short)r.u.flags);

    for (unsigned i = 0; i < sizeof shared_cases / sizeof shared_cases[0]; i++) {
        run_case(fd, &shared_cases[i], &r, admin);
        if (shared_cases[i].cmd == SIOCGIFFLAGS && !shared_cases[i].err)
            ok(!strcmp(r.ifr_name, shared_cases[i].name) && (r.u.flags & IFF_LOOPBACK),
               "  it answers for lo under the name asked (%s)", r.ifr_name);
        static const unsigned char zero[14];
        if (shared_cases[i].cmd == SIOCGIFHWADDR)
            ok(r.u.addr.family == ARPHRD_LOOPBACK && !memcmp(r.u.addr.data, zero, 6),
               "  the loopback type and the zero address (%u)", r.u.addr.family);
        if (shared_cases[i].cmd == SIOCGIFMAP)
            ok(!r.u.map.mem_start && !r.u.map.mem_end && !r.u.map.base_addr && !r.u.map.irq &&
                   !r.u.map.dma && !r.u.map.port,
               "  an empty map");
    }

    /* Without privilege every change is refused, even one that changes nothing. */
    int status = -1;
    pid_t child = fork();
    if (child == 0) {
        if (getuid() == 0 && (setgid(1000) < 0 || setuid(1000) < 0))
            _exit(2);
        int bad = 0;
        for (unsigned i = 0; i < sizeof shared_cases / sizeof shared_cases[0]; i++) {
            const struct req_case *c = &shared_cases[i];
            if (!c->change)
                continue;
            memset(&r, 0, sizeof r);
            strncpy(r.ifr_name, c->name, IFNAMSIZ);
            r.u.flags = lo_flags;
            if (ioctl(fd, c->cmd, &r) == 0 || errno != EPERM)
                bad |= 1 << (i & 15);
        }
        _exit(bad ? 3 : 0);
    }
    waitpid(child, &status, 0);
    ok(status == 0, "without privilege each change is EPERM (child status %#x)", status);

    struct ifconf ifc = {0, 0};
    ok(ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len >= 0 && ifc.ifc_len % 32 == 0,
       "the interface list's size comes in whole records (%d bytes)", ifc.ifc_len);
    int size = ifc.ifc_len;
    static struct ifreq list[8];
    ifc.ifc_len = sizeof list;
    ifc.ifc_buf = (unsigned)(unsigned long)list;
    int known = ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len == size;
    for (int i = 0; known && i < ifc.ifc_len / 32; i++)
        known = request(fd, SIOCGIFINDEX, &r, list[i].ifr_name) == 0;
    ok(known, "the list fills as much as it said, each record a known interface");
    ifc.ifc_len = 31;
    ok(ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len == 0,
       "a buffer smaller than one record holds none");

    if (here && admin) {
        for (unsigned i = 0; i < sizeof own_cases / sizeof own_cases[0]; i++) {
            run_case(fd, &own_cases[i], &r, admin);
            const char *now = own_cases[i].cmd == SIOCSIFFLAGS ? "lo" : 0;
            if (!now)
                continue;
            int up = own_cases[i].arg > 0;
            err = request(fd, SIOCGIFFLAGS, &r, now);
            ok(!err && !!(r.u.flags & IFF_UP) == up && !!(r.u.flags & IFF_RUNNING) == up,
               "  lo is %s (%#x)", up ? "up and running" : "down, not running",
               (unsigned)(unsigned short)r.u.flags);
        }
        ok(request(fd, SIOCGIFMTU, &r, "lo") == 0 && r.u.ivalue == 16436, "lo's MTU is 16436 again");
    } else {
        skip(3 + (int)(sizeof own_cases / sizeof own_cases[0]), "lo is changed only on this system");
    }
    if (here && admin && was_down) {
        request(fd, SIOCGIFFLAGS, &r, "lo");
        r.u.flags = (short)(lo_flags & ~IFF_UP);
        ok(ioctl(fd, SIOCSIFFLAGS, &r) == 0 && request(fd, SIOCGIFFLAGS, &r, "lo") == 0 &&
               !(r.u.flags & (IFF_UP | IFF_RUNNING)),
           "lo is left down as it was found");
    } else {
        skip(1, "lo was up");
    }
    close(fd);
}

/* What the flag query says of promiscuous and all-multicast mode is what the administrator asked
   for, not the device's use counts: a packet socket's membership makes lo promiscuous without the
   query showing it, and the administrator's requests count once however often they come. Only
   here: the host's emulator passes no packet-level options on. */
static void requested_modes(void)
{
    if (!here) {
        skip(4, "the host's emulator passes no packet-level options on");
        return;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    int pk = socket(AF_PACKET, SOCK_RAW, 0);
    struct packet_mreq m;
    memset(&m, 0, sizeof m);
    m.ifindex = 1;
    m.type = PACKET_MR_PROMISC;
    struct ifreq r;
    request(fd, SIOCGIFFLAGS, &r, "lo");
    short base = (short)(r.u.flags & ~(IFF_RUNNING | IFF_PROMISC | IFF_ALLMULTI));
    int joined = setsockopt(pk, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, sizeof m);
    m.type = PACKET_MR_ALLMULTI;
    joined |= setsockopt(pk, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, sizeof m);
    ok(joined == 0 && request(fd, SIOCGIFFLAGS, &r, "lo") == 0 &&
           !(r.u.flags & (IFF_PROMISC | IFF_ALLMULTI)),
       "a packet socket's promiscuous and all-multicast memberships do not show in lo's flags "
       "(%#x)", (unsigned)(unsigned short)r.u.flags);
    int set = 0;
    for (int k = 0; k < 2; k++) {
        request(fd, SIOCGIFFLAGS, &r, "lo");
        r.u.flags = (short)(base | IFF_PROMISC | IFF_ALLMULTI | (r.u.flags & IFF_UP));
        set |= ioctl(fd, SIOCSIFFLAGS, &r);
    }
    ok(set == 0 && request(fd, SIOCGIFFLAGS, &r, "lo") == 0 &&
           (r.u.flags & (IFF_PROMISC | IFF_ALLMULTI)) == (IFF_PROMISC | IFF_ALLMULTI),
       "asked for twice by the administrator, both show (%#x)", (unsigned)(unsigned short)r.u.flags);
    r.u.flags = (short)(base | (r.u.flags & IFF_UP));
    ok(ioctl(fd, SIOCSIFFLAGS, &r) == 0 && request(fd, SIOCGIFFLAGS, &r, "lo") == 0 &&
           !(r.u.flags & (IFF_PROMISC | IFF_ALLMULTI)),
       "cleared once, neither shows, though the socket still holds both (%#x)",
       (unsigned)(unsigned short)r.u.flags);
    close(pk);
    ok(request(fd, SIOCGIFFLAGS, &r, "lo") == 0 && (short)(r.u.flags & ~(IFF_RUNNING | IFF_UP)) ==
                                                       (short)(base & ~IFF_UP),
       "with the socket closed lo's flags are as they were (%#x)", (unsigned)(unsigned short)r.u.flags);
    close(fd);
}

/* --- frames on lo: the Ethernet classification ------------------------------------------- */

#define HTONS(x) ((unsigned short)((((x) & 0xff) << 8) | (((x) >> 8) & 0xff)))
#define FRAME_TAG "netdev-class"

/* One frame sent on lo through a raw packet socket, and how the receive side classes it. */
struct frame_case {
    const char *what;
    unsigned char dest[6];
    unsigned short type; /* the header's protocol field (a length below 1536) */
    unsigned char first[2]; /* the first two payload bytes */
    unsigned short protocol; /* what the receiver is told, host order */
    int pkttype;
};

static const struct frame_case frame_cases[] = {
    {"a frame to lo's own (zero) address", {0, 0, 0, 0, 0, 0}, 0x88b5, {'x', 'x'}, 0x88b5, PACKET_HOST},
    {"a frame to ff:ff:ff:ff:ff:ff, not lo's (zero) broadcast address",
     {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x88b5, {'x', 'x'}, 0x88b5, PACKET_MULTICAST},
    {"a frame to the group 01:00:5e:00:00:01", {1, 0, 0x5e, 0, 0, 1}, 0x88b5, {'x', 'x'}, 0x88b5,
     PACKET_MULTICAST},
    {"a frame to another host's address", {2, 0, 0, 0, 0, 7}, 0x88b5, {'x', 'x'}, 0x88b5, PACKET_OTHERHOST},
    {"an 802.3 frame (length 0x05dc) beginning ff ff", {0}, 0x05dc, {0xff, 0xff}, 0x0001, PACKET_HOST},
    {"an 802.3 frame (length 0x05dc) beginning aa aa", {0}, 0x05dc, {0xaa, 0xaa}, 0x0004, PACKET_HOST},
    {"an 802.3 frame (length 0x05ff) beginning ff aa", {0}, 0x05ff, {0xff, 0xaa}, 0x0004, PACKET_HOST},
    {"a frame whose protocol field is 0x0600, the first that is a type", {0}, 0x0600, {0xff, 0xff}, 0x0600,
     PACKET_HOST},
};

static int send_frame(int fd, const unsigned char *dest, unsigned short type,
                      const unsigned char *first, int n)
{
    unsigned char f[64];
    memset(f, 0, sizeof f);
    memcpy(f, dest, 6);
    f[12] = (unsigned char)(type >> 8);
    f[13] = (unsigned char)type;
    f[14] = first[0];
    f[15] = first[1];
    int len = 16 + snprintf((char *)f + 16, 40, "%s %d", FRAME_TAG, n);
    struct packet_address to;
    memset(&to, 0, sizeof to);
    to.family = AF_PACKET;
    to.protocol = HTONS(type);
    to.ifindex = 1;
    return sendto(fd, f, (size_t)len, 0, (struct sockaddr *)&to, sizeof to) == len ? 0 : -errno;
}

/* The next incoming frame of case n on fd (outgoing copies and other traffic skipped): its
   address record, or 0 after a second without one. */
static int receive_frame(int fd, int n, struct packet_address *from)
{
    char want[32];
    snprintf(want, sizeof want, "%s %d", FRAME_TAG, n);
    for (int tries = 0; tries < 2000; tries++) { /* a host's lo carries other traffic too */
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return 0;
        unsigned char f[128];
        socklen_t alen = sizeof *from;
        int got = recvfrom(fd, f, sizeof f - 1, 0, (struct sockaddr *)from, &alen);
        if (got < 16 || from->pkttype == PACKET_OUTGOING)
            continue;
        f[got] = 0;
        if (!strcmp((char *)f + 16, want))
            return 1;
    }
    return 0;
}

/* lo's sixteen counters of /proc/net/dev; 0 without its line. */
static int lo_counters(unsigned long c[16])
{
    slurp("/proc/net/dev");
    char *p = strstr(text, "    lo:");
    if (!p)
        return 0;
    p += 7;
    for (int i = 0; i < 16; i++) {
        while (*p == ' ')
            p++;
        c[i] = 0;
        while (*p >= '0' && *p <= '9')
            c[i] = c[i] * 10 + (unsigned long)(*p++ - '0');
    }
    return 1;
}

static void frame_classes(void)
{
    int rx = socket(AF_PACKET, SOCK_RAW, HTONS(ETH_P_ALL));
    int tx = socket(AF_PACKET, SOCK_RAW, 0);
    int count = (int)(sizeof frame_cases / sizeof frame_cases[0]) + 2;
    if (rx < 0 || tx < 0) {
        skip(count, "no packet sockets here (%d)", errno);
        if (rx >= 0)
            close(rx);
        if (tx >= 0)
            close(tx);
        return;
    }
    /* lo must be up to carry them: brought up here if it is down, and left as it was found. */
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq r;
    int was_down = request(fd, SIOCGIFFLAGS, &r, "lo") == 0 && !(r.u.flags & IFF_UP);
    short flags = (short)(r.u.flags & ~IFF_RUNNING);
    if (was_down) {
        r.u.flags = (short)(flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &r);
    }
    struct packet_address on_lo;
    memset(&on_lo, 0, sizeof on_lo);
    on_lo.family = AF_PACKET;
    on_lo.protocol = HTONS(ETH_P_ALL);
    on_lo.ifindex = 1;
    bind(rx, (struct sockaddr *)&on_lo, sizeof on_lo);
    for (unsigned i = 0; i < sizeof frame_cases / sizeof frame_cases[0]; i++) {
        const struct frame_case *c = &frame_cases[i];
        struct packet_address from;
        memset(&from, 0, sizeof from);
        int sent = send_frame(tx, c->dest, c->type, c->first, (int)i);
        int got = sent == 0 && receive_frame(rx, (int)i, &from);
        ok(got && from.protocol == HTONS(c->protocol) && from.pkttype == c->pkttype,
           "%s: protocol %#x, class %d (sent %d, received %d: %#x, %d)", c->what,
           c->protocol, c->pkttype, sent, got, HTONS(from.protocol), from.pkttype);
    }

    /* One frame of 16 + 15 bytes: lo counts it once each way, its bytes after the 14 of the
       link-layer header that the receive side takes off before counting (here only: a host's lo
       carries other traffic meanwhile). */
    unsigned long before[16], after[16];
    if (here && lo_counters(before)) {
        struct packet_address from;
        int sent = send_frame(tx, frame_cases[0].dest, 0x88b5, (const unsigned char *)"xx", 42);
        int got = sent == 0 && receive_frame(rx, 42, &from);
        int len = 16 + (int)strlen(FRAME_TAG " 42") - 14;
        ok(got && lo_counters(after) && after[0] - before[0] == (unsigned long)len &&
               after[1] - before[1] == 1 && after[8] - before[8] == (unsigned long)len &&
               after[9] - before[9] == 1,
           "a frame of %d bytes adds %d bytes and one packet to lo's receive and transmit "
           "counters (%lu %lu, %lu %lu)", len + 14, len, after[0] - before[0], after[1] - before[1],
           after[8] - before[8], after[9] - before[9]);
    } else {
        skip(1, "a host's lo carries other traffic");
    }

    /* lo given the broadcast address ff:ff:ff:ff:ff:ff: a frame to it is a broadcast. Only here,
       and lo is given its zero address back. */
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, "lo");
    r.u.addr.family = ARPHRD_LOOPBACK;
    memset(r.u.addr.data, 0xff, 8);
    if (here && ioctl(fd, SIOCSIFHWBROADCAST, &r) == 0) {
        static const unsigned char all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        struct packet_address from;
        memset(&from, 0, sizeof from);
        int sent = send_frame(tx, all, 0x88b5, (const unsigned char *)"xx", 99);
        int got = sent == 0 && receive_frame(rx, 99, &from);
        memset(r.u.addr.data, 0, 8);
        int back = ioctl(fd, SIOCSIFHWBROADCAST, &r);
        ok(got && from.pkttype == PACKET_BROADCAST && back == 0,
           "with lo's broadcast address set to it, a frame to ff:ff:ff:ff:ff:ff is a broadcast "
           "(class %d)", from.pkttype);
    } else {
        skip(1, "lo's broadcast address is set only on this system");
    }
    if (was_down) {
        request(fd, SIOCGIFFLAGS, &r, "lo");
        r.u.flags = flags;
        ioctl(fd, SIOCSIFFLAGS, &r);
    }
    close(fd);
    close(rx);
    close(tx);
}

int main(void)
{
    char version[256];
    int fd = open("/proc/version", O_RDONLY, 0);
    int n = fd >= 0 ? read(fd, version, sizeof version - 1) : -1;
    if (fd >= 0)
        close(fd);
    here = n > 14 && !strncmp(version, "Tavro version ", 14);
    diag("%s", here ? "on this system: its own values are checked too" : "on a host");
    proc_net_dev();
    softnet_stat();
    dev_mcast();
    dev_mcast_lines();
    interface_requests();
    requested_modes();
    frame_classes();
    return done_testing();
}
