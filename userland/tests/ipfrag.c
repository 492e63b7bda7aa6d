/* Fragmentation and reassembly of IPv4 datagrams over the loopback interface: a UDP datagram
   larger than the interface's MTU arrives whole; fragments of a UDP datagram built by hand and
   sent on a header-include raw socket are put together whatever their order, with duplicates,
   overlaps, and a middle fragment whose odd tail is cut to a multiple of 8 (its tail carries
   bytes that would spoil the datagram if they were kept); a datagram whose first fragment alone
   arrived times out with ICMP time exceeded (code 1), one whose first fragment never came times
   out silently; above the memory budget's high mark the oldest queues go; pieces of a datagram
   longer than 65535 bytes are dropped. Under qemu-mipsel the host answers the portable part (it discards overlapping
   fragments, and its reassembly time stays as it is); the raw-socket part needs the raw-network
   capability. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <tap.h>
#include <unistd.h>

static int here;

static struct sockaddr_in loopback(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static unsigned long sum16(const unsigned char *b, int len, unsigned long s)
{
    for (int i = 0; i + 1 < len; i += 2)
        s += (unsigned)(b[i] << 8 | b[i + 1]);
    if (len & 1)
        s += (unsigned)b[len - 1] << 8;
    return s;
}

static unsigned short fold(unsigned long s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

static int readable(int fd, int ms)
{
    struct pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, ms) == 1;
}

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY, 0);
    if (fd < 0)
        return -1;
    int n = (int)write(fd, text, strlen(text));
    close(fd);
    return n;
}

static long decimal(const char *p)
{
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

/* One counter of the Ip lines of /proc/net/snmp, or -1. */
static long ip_counter(const char *name)
{
    return snmp_counter("Ip", name);
}

/* --- a datagram larger than the interface --------------------------------------------------- */

static unsigned char big[20000];

static void over_mtu(void)
{
    for (unsigned i = 0; i < sizeof big; i++)
        big[i] = (unsigned char)(i * 7 + i / 251);
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(7411);
    int rcvbuf = 65536;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    bind(rx, (struct sockaddr *)&a, sizeof a);
    long oks = ip_counter("ReasmOKs"), creates = ip_counter("FragCreates");
    int s = (int)sendto(tx, big, sizeof big, 0, (struct sockaddr *)&a, sizeof a);
    static unsigned char got[sizeof big + 16];
    int n = readable(rx, 2000) ? (int)recv(rx, got, sizeof got, MSG_DONTWAIT) : -1;
    ok(s == (int)sizeof big && n == (int)sizeof big && !memcmp(got, big, sizeof big),
       "20000 bytes of UDP over lo arrive whole (sent %d, received %d)", s, n);
    if (here) {
        /* lo's MTU of 16436: two fragments made, one datagram put together. */
        ok(ip_counter("FragCreates") == creates + 2 && ip_counter("ReasmOKs") == oks + 1,
           "FragCreates + 2 and ReasmOKs + 1");
    } else {
        skip(1, "the host's loopback MTU takes it whole");
    }
    close(rx);
    close(tx);
}

/* --- fragments built by hand ---------------------------------------------------------------- */

#define PAYLOAD 2000
#define UDPLEN (8 + PAYLOAD)

static unsigned char udp[UDPLEN];

/* The UDP datagram the fragments carry, with its checksum over the pseudo-header. */
static void build_udp(unsigned short port)
{
    unsigned lo = htonl(INADDR_LOOPBACK);
    unsigned short sport = htons(7500), dport = htons(port), len = htons(UDPLEN);
    memcpy(udp, &sport, 2);
    memcpy(udp + 2, &dport, 2);
    memcpy(udp + 4, &len, 2);
    memset(udp + 6, 0, 2);
    for (int i = 0; i < PAYLOAD; i++)
        udp[8 + i] = (unsigned char)(i ^ (i >> 8) ^ 0x5a);
    unsigned char pseudo[12];
    memcpy(pseudo, &lo, 4);
    memcpy(pseudo + 4, &lo, 4);
    pseudo[8] = 0;
    pseudo[9] = 17;
    memcpy(pseudo + 10, &len, 2);
    unsigned short check = htons(fold(sum16(udp, UDPLEN, sum16(pseudo, 12, 0))));
    memcpy(udp + 6, &check, 2);
}

struct piece {
    int offset, len; /* bytes of the UDP datagram */
    int more;
    int spoil; /* bytes at the end that carry garbage instead of the datagram's bytes */
};

static int send_piece(int raw, unsigned short id, const struct piece *p)
{
    unsigned char d[20 + 1600];
    memset(d, 0, 20);
    d[0] = 0x45;
    unsigned short tot = htons((unsigned short)(20 + p->len)), idn = htons(id);
    unsigned short frag = htons((unsigned short)((p->offset / 8) | (p->more ? 0x2000 : 0)));
    memcpy(d + 2, &tot, 2);
    memcpy(d + 4, &idn, 2);
    memcpy(d + 6, &frag, 2);
    d[8] = 64;
    d[9] = 17;
    unsigned lo = htonl(INADDR_LOOPBACK);
    memcpy(d + 12, &lo, 4);
    memcpy(d + 16, &lo, 4);
    memcpy(d + 20, udp + p->offset, (size_t)p->len);
    for (int i = 0; i < p->spoil; i++)
        d[20 + p->len - 1 - i] = (unsigned char)~d[20 + p->len - 1 - i];
    unsigned short sum = htons(fold(sum16(d, 20, 0)));
    memcpy(d + 10, &sum, 2);
    struct sockaddr_in a = loopback(0);
    return (int)sendto(raw, d, (size_t)(20 + p->len), 0, (struct sockaddr *)&a, sizeof a);
}

static void reassembly(void)
{
    int raw = socket(AF_INET, SOCK_RAW, 253);
    int on = 1;
    setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(7412);
    bind(rx, (struct sockaddr *)&a, sizeof a);
    build_udp(7412);

    static const struct {
        const char *what;
        struct piece p[6];
        int own; /* the host does otherwise */
    } cases[] = {
        { "1480 + 528 in order", { { 0, 1480, 1, 0 }, { 1480, 528, 0, 0 } }, 0 },
        { "the last fragment first", { { 1480, 528, 0, 0 }, { 0, 1480, 1, 0 } }, 0 },
        { "a duplicate first and a duplicate last",
          { { 0, 1480, 1, 0 }, { 0, 1480, 1, 0 }, { 1480, 528, 0, 0 }, { 1480, 528, 0, 0 } }, 0 },
        { "an odd middle fragment cut to a multiple of 8 (its spoilt tail dropped)",
          { { 0, 800, 1, 0 }, { 1200, 808, 0, 0 }, { 800, 403, 1, 3 } }, 0 },
        { "a fragment inside an earlier one is dropped",
          { { 0, 1480, 1, 0 }, { 8, 8, 1, 0 }, { 1480, 528, 0, 0 } }, 0 },
        /* The host discards a datagram whose fragments overlap partly or disagree on its end;
           these two are this system's own. */
        { "a fragment covering 0-31 after 8-15 and 24-39",
          { { 8, 8, 1, 0 }, { 24, 16, 1, 0 }, { 0, 32, 1, 0 }, { 40, 1440, 1, 0 },
            { 1480, 528, 0, 0 } }, 1 },
        { "a last fragment repeated with another end is refused",
          { { 1480, 528, 0, 0 }, { 1480, 520, 0, 0 }, { 0, 1480, 1, 0 } }, 1 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (cases[i].own && !here) {
            skip(2, "the host discards overlapping fragments");
            continue;
        }
        unsigned short id = (unsigned short)(0x6100 + i);
        int sent = 1;
        for (int k = 0; k < 6 && cases[i].p[k].len; k++)
            sent &= send_piece(raw, id, &cases[i].p[k]) == 20 + cases[i].p[k].len;
        static unsigned char got[PAYLOAD + 16];
        int n = readable(rx, 2000) ? (int)recv(rx, got, sizeof got, MSG_DONTWAIT) : -1;
        ok(sent && n == PAYLOAD && !memcmp(got, udp + 8, PAYLOAD),
           "reassembly: %s (received %d)", cases[i].what, n);
        /* Nothing more is delivered from the same pieces. A modern host has been seen to hand
           the datagram over a second time when a stray duplicate piece is left after it is
           complete: this check is the system's own. */
        if (here)
            ok(!readable(rx, 100), "and delivered once");
        else
            skip(1, "the host may deliver a datagram again after a stray duplicate piece");
    }
    close(rx);
    close(raw);
}

/* --- a queue that never completes ----------------------------------------------------------- */

static void time_out(void)
{
    char old[32];
    if (!here) {
        skip(3, "the host's reassembly time is not this program's to change");
        return;
    }
    if (read_text("/proc/sys/net/ipv4/ipfrag_time", old, sizeof old) <= 0 ||
        write_file("/proc/sys/net/ipv4/ipfrag_time", "1\n") <= 0) {
        skip(3, "ipfrag_time cannot be set here");
        return;
    }
    int raw = socket(AF_INET, SOCK_RAW, 253);
    int on = 1;
    setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    build_udp(7413);
    long timeouts = ip_counter("ReasmTimeout");

    /* Only the first fragment: the sender hears that time ran out, quoting it. */
    struct piece first = { 0, 1480, 1, 0 };
    send_piece(raw, 0x6200, &first);
    unsigned char buf[1600];
    int found = 0;
    for (int i = 0; i < 8 && !found && readable(icmp, 3000); i++) {
        int n = (int)recv(icmp, buf, sizeof buf, MSG_DONTWAIT);
        int hl = (buf[0] & 15) * 4;
        unsigned short id = htons(0x6200);
        found = n >= hl + 8 + 20 && buf[hl] == 11 && buf[hl + 1] == 1 &&
                !memcmp(buf + hl + 8 + 4, &id, 2);
    }
    ok(found, "only the first fragment: ICMP time exceeded, code 1, quoting it");

    /* Only a later fragment: the queue goes without a word. */
    struct piece later = { 1480, 528, 0, 0 };
    send_piece(raw, 0x6201, &later);
    found = 0;
    for (int i = 0; i < 8 && !found && readable(icmp, 3000); i++) {
        int n = (int)recv(icmp, buf, sizeof buf, MSG_DONTWAIT);
        int hl = (buf[0] & 15) * 4;
        unsigned short id = htons(0x6201);
        found = n >= hl + 8 + 20 && buf[hl] == 11 && !memcmp(buf + hl + 8 + 4, &id, 2);
    }
    ok(!found, "only a later fragment: no ICMP");
    if (here)
        ok(ip_counter("ReasmTimeout") == timeouts + 2, "ReasmTimeout + 2 (%ld then %ld)",
           timeouts, ip_counter("ReasmTimeout"));
    else
        skip(1, "the host counts other traffic too");
    write_file("/proc/sys/net/ipv4/ipfrag_time", old);
    close(icmp);
    close(raw);
}

/* --- the memory budget --------------------------------------------------------------------- */

/* The FRAG line of /proc/net/sockstat: queues and bytes; -1 if missing. */
static int frag_line(int *queues, int *memory)
{
    static char text[1024];
    if (read_text("/proc/net/sockstat", text, sizeof text) <= 0)
        return -1;
    char *f = strstr(text, "FRAG: inuse ");
    if (!f)
        return -1;
    *queues = (int)decimal(f + 12);
    char *m = strstr(f, " memory ");
    *memory = m ? (int)decimal(m + 8) : -1;
    return 0;
}

static void eviction(void)
{
    char high[32], low[32];
    if (!here || read_text("/proc/sys/net/ipv4/ipfrag_high_thresh", high, sizeof high) <= 0 ||
        read_text("/proc/sys/net/ipv4/ipfrag_low_thresh", low, sizeof low) <= 0) {
        skip(3, "the host's reassembly budget is not this program's to change");
        return;
    }
    int raw = socket(AF_INET, SOCK_RAW, 253);
    int on = 1;
    setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(7414);
    bind(rx, (struct sockaddr *)&a, sizeof a);
    build_udp(7414);

    /* Incomplete datagrams pile up within the budget ... */
    int q0, m0, q1, m1;
    frag_line(&q0, &m0);
    struct piece first = { 0, 1480, 1, 0 };
    for (int i = 0; i < 8; i++)
        send_piece(raw, (unsigned short)(0x6300 + i), &first);
    frag_line(&q1, &m1);
    ok(q1 == q0 + 8 && m1 > m0 + 8 * 1480,
       "eight incomplete datagrams: FRAG inuse %d -> %d, memory %d -> %d", q0, q1, m0, m1);

    /* ... until memory passes the high mark: the next fragment evicts queues down to the low
       mark, each counted as a failure. */
    long fails = ip_counter("ReasmFails");
    char text[32];
    snprintf(text, sizeof text, "%d\n", m1 - 1);
    write_file("/proc/sys/net/ipv4/ipfrag_high_thresh", text);
    snprintf(text, sizeof text, "%d\n", m1 / 2);
    write_file("/proc/sys/net/ipv4/ipfrag_low_thresh", text);
    send_piece(raw, 0x6310, &first);
    int q2, m2;
    frag_line(&q2, &m2);
    long evicted = ip_counter("ReasmFails") - fails;
    ok(m2 <= m1 / 2 + 4096 && q2 < q1 && evicted > 0 && q2 + evicted == q1 + 1,
       "above the high mark: %ld queues evicted, %d left, memory %d", evicted, q2, m2);
    write_file("/proc/sys/net/ipv4/ipfrag_high_thresh", high);
    write_file("/proc/sys/net/ipv4/ipfrag_low_thresh", low);

    /* The budget restored, a datagram is put together as before. */
    struct piece last = { 1480, 528, 0, 0 };
    send_piece(raw, 0x6320, &first);
    send_piece(raw, 0x6320, &last);
    static unsigned char got[PAYLOAD + 16];
    int n = readable(rx, 2000) ? (int)recv(rx, got, sizeof got, MSG_DONTWAIT) : -1;
    ok(n == PAYLOAD && !memcmp(got, udp + 8, PAYLOAD), "and reassembly goes on (%d)", n);
    /* The queues that stayed are completed, so that none times out after this program. */
    for (int i = 0; i <= 8; i++)
        send_piece(raw, (unsigned short)(i < 8 ? 0x6300 + i : 0x6310), &last);
    while (readable(rx, 200))
        recv(rx, got, sizeof got, MSG_DONTWAIT);
    close(rx);
    close(raw);
}

/* Fragments whose datagram would be longer than 65535 bytes: five pieces of 13104 bytes (65520
   bytes after a 20-byte header) are dropped when the last one arrives, as a failed reassembly,
   with the "Oversized" message naming the source. Here only: the message is this system's. */
static void oversized(void)
{
    if (!here) {
        skip(2, "the oversize message is this system's");
        return;
    }
    int raw = socket(AF_INET, SOCK_RAW, 253), rx = socket(AF_INET, SOCK_RAW, 252);
    int on = 1;
    setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    long fails = ip_counter("ReasmFails"), oks = ip_counter("ReasmOKs");
    static unsigned char d[20 + 13104];
    int sent = 0;
    for (int k = 0; k < 5; k++) {
        memset(d, 0, 20);
        d[0] = 0x45;
        unsigned short tot = htons(sizeof d), id = htons(0x6400);
        unsigned short frag = htons((unsigned short)(k * 13104 / 8 | (k < 4 ? 0x2000 : 0)));
        memcpy(d + 2, &tot, 2);
        memcpy(d + 4, &id, 2);
        memcpy(d + 6, &frag, 2);
        d[8] = 64;
        d[9] = 252;
        unsigned lo = htonl(INADDR_LOOPBACK);
        memcpy(d + 12, &lo, 4);
        memcpy(d + 16, &lo, 4);
        unsigned short sum = htons(fold(sum16(d, 20, 0)));
        memcpy(d + 10, &sum, 2);
        struct sockaddr_in a = loopback(0);
        sent += sendto(raw, d, sizeof d, 0, (struct sockaddr *)&a, sizeof a) == (int)sizeof d;
    }
    int delivered = readable(rx, 500);
    ok(sent == 5 && !delivered && ip_counter("ReasmFails") == fails + 1 &&
           ip_counter("ReasmOKs") == oks,
       "five pieces of 13104 bytes: nothing delivered, ReasmFails + 1 (%d sent)", sent);
    static char log[16384];
    int n = syslog_ctl(3, log, sizeof log - 1);
    log[n > 0 ? n : 0] = 0;
    ok(strstr(log, "Oversized IP packet from 127.0.0.1.\n") != NULL,
       "the log says \"Oversized IP packet from 127.0.0.1.\"");
    close(raw);
    close(rx);
}

int main(void)
{
    here = on_this_system();
    over_mtu();
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) {
        skip(1, "no raw-network capability here (errno %d)", errno);
        return done_testing();
    }
    close(probe);
    reassembly();
    eviction();
    time_out();
    oversized();
    return done_testing();
}
