/* The network devices as a program sees them: /proc/net/dev (its header, one line of sixteen
   counters per interface, "lo" receiving what it sends), /proc/net/dev_mcast and
   /proc/net/softnet_stat, and the interface requests on a socket (index and name of "lo", its
   flags and MTU, an unknown interface, the size of the interface list). Under qemu-mipsel the host
   kernel answers: where its texts and values differ by design (column widths beyond seven
   digits, the MTU of "lo", more softnet columns) the exact forms are checked only when
   /proc/version shows this system. The requests need a socket family; while none is registered
   here they are skipped, and "lo"'s MTU is changed only here, never on the host. */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

static int request(int fd, unsigned long cmd, struct ifreq *r, const char *name)
{
    memset(r, 0, sizeof *r);
    if (name)
        strncpy(r->ifr_name, name, IFNAMSIZ);
    return ioctl(fd, cmd, r) < 0 ? -errno : 0;
}

static void interface_requests(void)
{
    const int count = 9;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0 && errno == EAFNOSUPPORT && here) {
        skip(count, "no socket family is registered here yet");
        return;
    }
    ok(fd >= 0, "a socket to ask through");
    struct ifreq r;
    ok(request(fd, SIOCGIFINDEX, &r, "lo") == 0 && r.u.ivalue == 1, "lo has index 1");
    memset(&r, 0, sizeof r);
    r.u.ivalue = 1;
    ok(ioctl(fd, SIOCGIFNAME, &r) == 0 && !strcmp(r.ifr_name, "lo"), "index 1 is named lo");
    ok(request(fd, SIOCGIFFLAGS, &r, "lo") == 0 && (r.u.flags & IFF_LOOPBACK),
       "lo's flags say loopback");
    ok(request(fd, SIOCGIFFLAGS, &r, "nosuchif9") == -ENODEV, "an unknown interface: ENODEV");
    int mtu = request(fd, SIOCGIFMTU, &r, "lo") == 0 ? r.u.ivalue : -1;
    ok(mtu > 0, "lo has an MTU (%d)", mtu);
    struct ifconf ifc = {0, 0};
    ok(ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len >= 0 && ifc.ifc_len % 32 == 0,
       "the interface list's size comes in whole records (%d bytes)", ifc.ifc_len);
    if (here) {
        ok(mtu == 16436, "lo's MTU is 16436");
        request(fd, SIOCGIFMTU, &r, "lo");
        r.u.ivalue = 9000;
        int set = ioctl(fd, SIOCSIFMTU, &r);
        int now = request(fd, SIOCGIFMTU, &r, "lo") == 0 ? r.u.ivalue : -1;
        r.u.ivalue = 16436;
        ioctl(fd, SIOCSIFMTU, &r);
        ok(set == 0 && now == 9000, "lo's MTU can be set");
    } else {
        skip(2, "the host's lo has its own MTU and is not changed from here");
    }
    close(fd);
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
    interface_requests();
    return done_testing();
}
