/* Packet sockets on "lo" as a program sees them: a SOCK_RAW socket gets frames with their
   link-layer header and a SOCK_DGRAM socket without it; a socket of every protocol sees outgoing
   frames too (packet type 4) but never its own; a socket of protocol 0 receives nothing until it
   binds; the statistics count and reset on each read; the truncation flag; the name of a bound
   socket; the membership requests and their errors, with the multicast list of lo; the older
   SOCK_PACKET type (bind and send errors, a frame received with its device's name); a few of the
   socket's own requests; and lo going down and up under a bound socket. lo is brought up through a Unix socket's device ioctl. Under qemu-mipsel the host
   kernel answers the same calls (as root: the raw-network capability).

   The frames a SOCK_RAW socket of every protocol captured are printed as "# pcap:" lines in the
   capture file format (global header, a record header a frame) and the frames sent as "# sent:"
   lines, for the host's decoder. Where a modern host differs: it pads or refuses a raw frame
   shorter than the link-layer header by its own rules (checked only when /proc/version shows this
   system), and its lo carries traffic of its own (frames are told apart by their protocol and a
   marker). */
#include <abi/if.h>
#include <abi/packet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <tap.h>
#include <unistd.h>

/* The family whose sockets hand device requests on by ioctl. */
#define DEVICE_REQUESTS AF_UNIX
#define PROTO 0x88b5 /* a local experimental Ethernet type */
#define HTONS(x) ((unsigned short)((((x) & 0xff) << 8) | (((x) >> 8) & 0xff)))

static int here;
static int lo_index = 1;
static char marker[16];

static int lo_mtu(void);

static int pk_socket(int type, int proto)
{
    return socket(AF_PACKET, type, HTONS(proto));
}

static int pk_bind(int fd, int proto, int ifindex)
{
    struct packet_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PACKET;
    a.protocol = HTONS(proto);
    a.ifindex = ifindex;
    return bind(fd, (struct sockaddr *)&a, sizeof a);
}

static void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

/* An Ethernet frame on lo: both addresses zero (lo's own), our type, the marker and a number. */
static int make_frame(unsigned char *f, int n)
{
    memset(f, 0, 14);
    f[12] = PROTO >> 8;
    f[13] = PROTO & 0xff;
    int len = 14 + snprintf((char *)f + 14, 64, "%s frame %d", marker, n);
    return len;
}

static int send_raw(int fd, const unsigned char *f, int len)
{
    struct packet_address to;
    memset(&to, 0, sizeof to);
    to.family = AF_PACKET;
    to.protocol = HTONS(PROTO);
    to.ifindex = lo_index;
    return sendto(fd, f, len, 0, (struct sockaddr *)&to, sizeof to);
}

/* The next frame of ours on fd (others' traffic skipped); its length, or -1. */
/* Waits up to a second for something to read (the host may deliver a moment later). */
static void wait_readable(int fd)
{
    struct pollfd p = { fd, POLLIN, 0 };
    poll(&p, 1, 1000);
}

static int recv_ours(int fd, unsigned char *buf, int size, struct packet_address *from, int offset)
{
    for (int tries = 0; tries < 200; tries++) {
        wait_readable(fd);
        socklen_t flen = sizeof *from;
        int n = recvfrom(fd, buf, size, MSG_DONTWAIT, (struct sockaddr *)from, &flen);
        if (n < 0)
            return -1;
        if (n >= offset + (int)strlen(marker) && !memcmp(buf + offset, marker, strlen(marker)))
            return n;
    }
    return -1;
}

static int lo_up(void)
{
    int u = socket(DEVICE_REQUESTS, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    int r = ioctl(u, SIOCGIFFLAGS, &ifr);
    if (r == 0 && !(ifr.u.flags & IFF_UP)) {
        ifr.u.flags |= IFF_UP;
        r = ioctl(u, SIOCSIFFLAGS, &ifr);
    }
    close(u);
    return r;
}

static void frames(void)
{
    int all_raw = pk_socket(SOCK_RAW, PACKET_ALL_PROTOCOLS);
    int all_dgram = pk_socket(SOCK_DGRAM, PACKET_ALL_PROTOCOLS);
    int raw = pk_socket(SOCK_RAW, PROTO);
    int dgram = pk_socket(SOCK_DGRAM, PROTO);
    int none = pk_socket(SOCK_RAW, 0);
    int sender = pk_socket(SOCK_RAW, PROTO);
    ok(all_raw >= 0 && all_dgram >= 0 && raw >= 0 && dgram >= 0 && none >= 0 && sender >= 0,
       "packet sockets of every protocol, of ours and of none");
    /* Clear what the protocol socket may have counted of others' frames before ours. */
    struct packet_stats st;
    socklen_t sl = sizeof st;
    getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    while (recv(raw, &st, sizeof st, MSG_DONTWAIT) > 0)
        ;
    sl = sizeof st;
    getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl);

    unsigned char f[3][96];
    int flen[3];
    int sent = 1;
    for (int i = 0; i < 3; i++) {
        flen[i] = make_frame(f[i], i);
        sent &= send_raw(sender, f[i], flen[i]) == flen[i];
        diag_hex("sent", f[i], flen[i]);
    }
    ok(sent, "three raw frames sent on lo");

    unsigned char buf[256];
    struct packet_address from;
    int n = recv_ours(raw, buf, sizeof buf, &from, 14);
    ok(n == flen[0] && !memcmp(buf, f[0], n), "SOCK_RAW of our protocol: the frame with its header");
    /* lo parses no header here (its sender's address is not given); the host's does. */
    int halen = here ? 0 : 6;
    if (!ok(from.family == AF_PACKET && from.protocol == HTONS(PROTO) &&
                from.ifindex == lo_index && from.hatype == 772 && from.pkttype == PACKET_HOST &&
                from.halen == halen,
            "its address: family 17, our protocol, lo, type 772, to us, %d address bytes", halen))
        diag("family %u protocol %#x ifindex %d hatype %u pkttype %u halen %u", from.family,
             from.protocol, from.ifindex, from.hatype, from.pkttype, from.halen);
    n = recv_ours(dgram, buf, sizeof buf, &from, 0);
    ok(n == flen[0] - 14 && !memcmp(buf, f[0] + 14, n), "SOCK_DGRAM: the same frame without its header");
    ok(n > 0 && from.family == AF_PACKET && from.protocol == HTONS(PROTO) &&
           from.ifindex == lo_index && from.hatype == 772 && from.pkttype == PACKET_HOST &&
           from.halen == halen,
       "its address: our protocol, lo, type 772, to us, %d address bytes", halen);

    /* The socket of every protocol sees each frame twice: outgoing, then received. */
    int outgoing = 0, incoming = 0;
    unsigned char pcap[1024];
    int plen = 0;
    static const unsigned char global[24] = { 0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0 };
    memcpy(pcap, global, sizeof global);
    plen = sizeof global;
    int captured = 0;
    for (int k = 0; k < 6; k++) {
        n = recv_ours(all_raw, buf, sizeof buf, &from, 14);
        if (n < 0)
            break;
        if (from.pkttype == PACKET_OUTGOING)
            outgoing++;
        else if (from.pkttype == PACKET_HOST)
            incoming++;
        /* Record header: seconds, microseconds, captured length, length on the wire. */
        unsigned rec[4] = { 0, (unsigned)k, (unsigned)n, (unsigned)n };
        if (from.pkttype == PACKET_HOST && plen + 16 + n <= (int)sizeof pcap) {
            memcpy(pcap + plen, rec, 16);
            memcpy(pcap + plen + 16, buf, n);
            plen += 16 + n;
            captured++;
        }
    }
    ok(outgoing == 3 && incoming == 3, "every protocol, SOCK_RAW: 3 outgoing and 3 received copies");
    diag_hex("pcap", pcap, plen);
    ok(captured == 3, "the received frames saved as a capture file");

    n = recv_ours(all_dgram, buf, sizeof buf, &from, 0);
    ok(n == flen[0] - 14 && from.pkttype == PACKET_OUTGOING && !memcmp(buf, f[0] + 14, n),
       "every protocol, SOCK_DGRAM: an outgoing frame without its header, packet type 4");
    /* The sender is bound to our protocol: it receives the frames coming in, and a tap that
       sends does not get the outgoing copy of its own frame. */
    int own = 0;
    while (recv_ours(sender, buf, sizeof buf, &from, 14) > 0)
        own += from.pkttype == PACKET_HOST ? 1 : 100;
    is_int(own, 3, "the sender of our protocol receives the 3 frames coming in, no outgoing copy");
    int tap = pk_socket(SOCK_RAW, PACKET_ALL_PROTOCOLS);
    unsigned char t[96];
    int tlen = make_frame(t, 7);
    send_raw(tap, t, tlen);
    int tap_in = 0, tap_out = 0;
    while (recv_ours(tap, buf, sizeof buf, &from, 14) > 0) {
        tap_in += from.pkttype == PACKET_HOST;
        tap_out += from.pkttype == PACKET_OUTGOING;
    }
    ok(tap_in == 1 && tap_out == 0, "a tap that sends sees its frame come in, never go out");
    close(tap);
    /* What the others saw of the tap's frame is not counted below. */
    while (recv_ours(all_raw, buf, sizeof buf, &from, 14) > 0)
        ;
    while (recv_ours(all_dgram, buf, sizeof buf, &from, 0) > 0)
        ;
    set_nonblock(none);
    errno = 0;
    ok(recv(none, buf, sizeof buf, 0) == -1 && errno == EAGAIN, "protocol 0: nothing received");

    /* Statistics: counted since the last read, and reset by reading. */
    sl = sizeof st;
    memset(&st, 0xee, sizeof st);
    int gr = getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    if (!here && gr == -1 && errno == EOPNOTSUPP) {
        skip(2, "qemu-mipsel passes no packet-level option to the host");
    } else {
        if (gr != 0 || st.packets != 4)
            diag("statistics: %d (errno %d), %u seen, %u dropped", gr, errno, st.packets, st.drops);
        ok(gr == 0 && sl == sizeof st &&
               st.packets == 4 && st.drops == 0,
           "statistics: 4 frames seen (3 and the tap's), none dropped");
        sl = sizeof st;
        ok(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && st.packets == 0 &&
               st.drops == 0,
           "read again: both zero");
    }

    /* Bound to our protocol now, the socket of protocol 0 receives. */
    ok(pk_bind(none, PROTO, lo_index) == 0, "protocol 0 socket bound to ours on lo");
    unsigned char g[96];
    int glen = make_frame(g, 9);
    send_raw(sender, g, glen);
    struct iovec iov = { buf, 8 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    wait_readable(none);
    int r = recvmsg(none, &m, MSG_TRUNC | MSG_DONTWAIT);
    ok(r == glen && (m.msg_flags & MSG_TRUNC), "MSG_TRUNC: the full length of a cut frame");
    errno = 0;
    ok(recvmsg(none, &m, MSG_OOB | MSG_DONTWAIT) == -1 && errno == EINVAL,
       "a receive flag outside peek, trunc and dontwait: EINVAL");
    errno = 0;
    ok(recvmsg(none, &m, MSG_WAITALL | MSG_DONTWAIT) == -1 && errno == EINVAL,
       "MSG_WAITALL too: EINVAL");

    struct packet_address name;
    socklen_t nl = sizeof name;
    memset(&name, 0xee, sizeof name);
    /* The host gives the length up to the address's end (18 here). */
    ok(getsockname(none, (struct sockaddr *)&name, &nl) == 0 && nl == (here ? 20u : 18u) &&
           name.family == AF_PACKET && name.ifindex == lo_index && name.protocol == HTONS(PROTO) &&
           name.hatype == 772 && name.halen == 6,
       "the name of a bound socket: lo, our protocol, type 772, 6-byte address");

    if (here) {
        errno = 0;
        ok(send_raw(sender, f[0], 10) == -1 && errno == EINVAL,
           "a raw frame shorter than the 14-byte header: EINVAL");
    } else {
        skip(1, "the host pads or refuses a short raw frame by its own rules");
    }
    int s[] = { all_raw, all_dgram, raw, dgram, none, sender };
    for (unsigned i = 0; i < sizeof s / sizeof s[0]; i++)
        close(s[i]);
}

/* Whether /proc/net/dev_mcast has a line for lo with this address (as hex digits). */
static int lo_mcast_listed(const char *hex)
{
    static char text[4096];
    int f = open("/proc/net/dev_mcast", O_RDONLY, 0);
    int n = f >= 0 ? read(f, text, sizeof text - 1) : -1;
    if (f >= 0)
        close(f);
    if (n < 0)
        return -1;
    text[n] = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (strstr(line, " lo ") && strstr(line, hex))
            return 1;
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

static int membership(int fd, int level, int opt, int ifindex, int type, int alen,
                      const unsigned char *addr, int optlen)
{
    struct packet_mreq m;
    memset(&m, 0, sizeof m);
    m.ifindex = ifindex;
    m.type = (unsigned short)type;
    m.alen = (unsigned short)alen;
    if (addr)
        memcpy(m.address, addr, alen < 8 ? (size_t)alen : 8);
    return setsockopt(fd, level, opt, &m, (socklen_t)optlen) < 0 ? -errno : 0;
}

/* The membership requests, in order on one socket: counted adds and drops, their errors, and a
   multicast address on lo's list while a member holds it (and not after the socket closes).
   Only here: the host's emulator answers ENOPROTOOPT for every packet-level option. */
static void memberships(void)
{
    static const unsigned char group[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x7b };
    static const struct {
        const char *what;
        int level, opt, ifindex, type, alen, optlen;
        int err;
    } cases[] = {
        { "promiscuous membership of lo", SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 16, 0 },
        { "the same again, counted", SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 16, 0 },
        { "dropped once", SOL_PACKET, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 16, 0 },
        { "dropped twice", SOL_PACKET, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 16, 0 },
        { "a third drop: EADDRNOTAVAIL", SOL_PACKET, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 16, -EADDRNOTAVAIL },
        { "all-multicast membership of lo", SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_ALLMULTI, 0, 16, 0 },
        { "a drop of another type: EADDRNOTAVAIL", SOL_PACKET, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 16, -EADDRNOTAVAIL },
        { "all-multicast dropped", SOL_PACKET, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_ALLMULTI, 0, 16, 0 },
        { "an unknown interface: ENODEV", SOL_PACKET, PACKET_ADD_MEMBERSHIP, 9999, PACKET_MR_PROMISC, 0, 16, -ENODEV },
        { "an address longer than lo's: EINVAL", SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 7, 16, -EINVAL },
        { "a request shorter than its record: EINVAL", SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 15, -EINVAL },
        { "another level: ENOPROTOOPT", SOL_SOCKET + 1000, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, 16, -ENOPROTOOPT },
        { "an unknown option: ENOPROTOOPT", SOL_PACKET, 99, 1, PACKET_MR_PROMISC, 0, 16, -ENOPROTOOPT },
        { "a multicast address on lo", SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, 16, 0 },
    };
    const int count = 4 + (int)(sizeof cases / sizeof cases[0]);
    if (!here) {
        skip(count, "the host's emulator passes no packet-level options on");
        return;
    }
    int fd = pk_socket(SOCK_RAW, PROTO);
    ok(fd >= 0, "a packet socket for memberships");
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int got = membership(fd, cases[i].level, cases[i].opt, cases[i].ifindex, cases[i].type,
                             cases[i].alen, group, cases[i].optlen);
        ok(got == cases[i].err, "%s: %d (%d wanted)", cases[i].what, got, cases[i].err);
    }
    ok(lo_mcast_listed("01005e00007b") == 1, "lo's multicast list holds the address");
    ok(membership(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, group, 16) == 0 &&
           lo_mcast_listed("01005e00007b") == 0,
       "dropped, it leaves the list");
    membership(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, group, 16);
    close(fd);
    ok(lo_mcast_listed("01005e00007b") == 0, "a closed socket's memberships are dropped with it");
}

/* The older socket type that names its device: bind and send rules and their errors, a frame
   sent to lo received whole with the device's name and type, and the name of a bound socket. */
static void sock_packet(void)
{
    int rx = socket(AF_PACKET, PACKET_SOCK_PACKET, HTONS(PROTO));
    int tx = socket(AF_PACKET, PACKET_SOCK_PACKET, HTONS(PROTO));
    ok(rx >= 0 && tx >= 0, "SOCK_PACKET sockets of our protocol");
    struct packet_spkt_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PACKET;
    strcpy((char *)a.device, "lo");
    a.protocol = HTONS(PROTO);
    struct packet_spkt_address bad = a;
    strcpy((char *)bad.device, "nosuchif9");
    static unsigned char big[70000];
    unsigned char f[80];
    int len = make_frame(f, 77);
    struct {
        const char *what;
        int err;
        int got;
    } cases[] = {
        { "bind with an address of 18 bytes: EINVAL", -EINVAL,
          bind(rx, (struct sockaddr *)&a, 18) < 0 ? -errno : 0 },
        { "bind to an unknown device: ENODEV", -ENODEV,
          bind(rx, (struct sockaddr *)&bad, 16) < 0 ? -errno : 0 },
        { "bind to lo", 0, bind(rx, (struct sockaddr *)&a, 16) < 0 ? -errno : 0 },
        { "send without an address: ENOTCONN", -ENOTCONN, send(tx, f, len, 0) < 0 ? -errno : 0 },
        { "send with an address under 16 bytes: EINVAL", -EINVAL,
          sendto(tx, f, len, 0, (struct sockaddr *)&a, 15) < 0 ? -errno : 0 },
        { "send to an unknown device: ENODEV", -ENODEV,
          sendto(tx, f, len, 0, (struct sockaddr *)&bad, 18) < 0 ? -errno : 0 },
        { "send beyond the MTU: EMSGSIZE", -EMSGSIZE,
          sendto(tx, big, sizeof big, 0, (struct sockaddr *)&a, 18) < 0 ? -errno : 0 },
        { "send of the MTU and the 14-byte header", 0,
          sendto(tx, big, lo_mtu() + 14, 0, (struct sockaddr *)&a, 18) < 0 ? -errno : 0 },
        { "send of one byte more: EMSGSIZE", -EMSGSIZE,
          sendto(tx, big, lo_mtu() + 15, 0, (struct sockaddr *)&a, 18) < 0 ? -errno : 0 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        ok(cases[i].got == cases[i].err, "%s: %d (%d wanted)", cases[i].what, cases[i].got,
           cases[i].err);

    /* The older type has no packet-level options; the host's emulator passes none on. */
    if (here) {
        struct packet_mreq mr;
        memset(&mr, 0, sizeof mr);
        mr.ifindex = lo_index;
        mr.type = PACKET_MR_PROMISC;
        struct packet_stats st;
        socklen_t sl = sizeof st;
        errno = 0;
        ok(setsockopt(rx, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) == -1 &&
               errno == EOPNOTSUPP,
           "SOCK_PACKET: no memberships (EOPNOTSUPP)");
        errno = 0;
        ok(getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == -1 && errno == EOPNOTSUPP,
           "SOCK_PACKET: no statistics (EOPNOTSUPP)");
    } else {
        skip(2, "the host's emulator passes no packet-level options on");
    }

    struct packet_spkt_address name;
    socklen_t nl = sizeof name;
    memset(&name, 0x55, sizeof name);
    ok(getsockname(rx, (struct sockaddr *)&name, &nl) == 0 && nl == 16 && name.family == AF_PACKET &&
           !strcmp((char *)name.device, "lo"),
       "a bound SOCK_PACKET socket is named by its device (%d bytes)", (int)nl);

    ok(sendto(tx, f, len, 0, (struct sockaddr *)&a, 18) == len, "a frame sent to lo by name");
    unsigned char buf[128];
    struct packet_spkt_address from;
    int n = -1;
    for (int tries = 0; tries < 50 && n < 0; tries++) {
        wait_readable(rx);
        socklen_t fl = sizeof from;
        memset(&from, 0, sizeof from);
        int k = recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
        if (k < 0)
            break;
        if (k == len && !memcmp(buf, f, (size_t)len)) {
            n = k;
            ok(fl == 18, "the sender's address is 18 bytes (%d)", (int)fl);
        }
    }
    if (n < 0)
        ok(0, "the sender's address is 18 bytes");
    ok(n == len, "the receiver gets it whole, link-layer header included (%d)", n);
    ok(n == len && from.family == ARPHRD_LOOPBACK && !strcmp((char *)from.device, "lo") &&
           from.protocol == HTONS(PROTO),
       "from lo, its hardware type and our protocol (%u, %.14s, %#x)", from.family,
       (char *)from.device, from.protocol);
    close(rx);
    close(tx);
}

/* The older spelling of that socket type, family AF_INET: the same packet socket, and the
   kernel's warning, once, naming the program. */
static void inet_sock_packet(void)
{
    if (!here) {
        skip(3, "the host refuses the old spelling without privilege");
        return;
    }
    int a = socket(AF_INET, PACKET_SOCK_PACKET, HTONS(PROTO));
    int b = socket(AF_INET, PACKET_SOCK_PACKET, HTONS(PROTO));
    ok(a >= 0 && b >= 0, "(AF_INET, SOCK_PACKET) makes sockets (%d, %d)", a, b);
    struct packet_spkt_address addr, name;
    memset(&addr, 0, sizeof addr);
    addr.family = AF_PACKET;
    strcpy((char *)addr.device, "lo");
    addr.protocol = HTONS(PROTO);
    socklen_t nl = sizeof name;
    memset(&name, 0x55, sizeof name);
    ok(bind(a, (struct sockaddr *)&addr, 16) == 0 &&
           getsockname(a, (struct sockaddr *)&name, &nl) == 0 && nl == 16 &&
           name.family == AF_PACKET && !strcmp((char *)name.device, "lo"),
       "they are the packet family's: bound by device name, named so (%d bytes)", (int)nl);
    static char log[16384];
    int n = syslog_ctl(3, log, sizeof log - 1);
    log[n > 0 ? n : 0] = 0;
    int warnings = 0;
    const char *first = NULL;
    for (char *q = strstr(log, "uses obsolete (PF_INET,SOCK_PACKET)"); q;
         q = strstr(q + 1, "uses obsolete (PF_INET,SOCK_PACKET)")) {
        if (!first)
            first = q;
        warnings++;
    }
    ok(warnings == 1 && first - log >= 7 && !strncmp(first - 7, "packet ", 7),
       "the kernel's log warns once, naming the program (%d warnings)", warnings);
    close(a);
    close(b);
}

/* A few of the packet socket's own requests, the same on the host. */
static void packet_ioctls(void)
{
    int fd = pk_socket(SOCK_RAW, PROTO);
    int tx = pk_socket(SOCK_RAW, PROTO);
    pk_bind(fd, PROTO, lo_index);
    int v = -1;
    ok(ioctl(fd, 0x467F, &v) == 0 && v == 0, "FIONREAD of an empty queue: 0");
    char stamp[8];
    ok(ioctl(fd, 0x8906, stamp) < 0 && errno == ENOENT, "SIOCGSTAMP before any frame: ENOENT");
    unsigned char f[80];
    int len = make_frame(f, 78);
    send_raw(tx, f, len);
    wait_readable(fd);
    ok(ioctl(fd, 0x467F, &v) == 0 && v == len, "FIONREAD: the first queued frame's length (%d)", v);
    ok(ioctl(tx, 0x7472, &v) == 0 && v == 0, "TIOCOUTQ once the frame is gone: 0 (%d)", v);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, "lo");
    ok(ioctl(fd, SIOCGIFINDEX, &r) == 0 && r.u.ivalue == 1, "a device request through it");

    /* A peek leaves the frame queued; the receive takes it and stamps the socket. */
    unsigned char buf[128];
    ok(recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) == len &&
           ioctl(fd, 0x467F, &v) == 0 && v == len,
       "a peek leaves the frame queued");
    struct timeval tv = { 0, 0 };
    ok(recv(fd, buf, sizeof buf, MSG_DONTWAIT) == len && ioctl(fd, 0x8906, &tv) == 0 &&
           tv.tv_sec > 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000,
       "SIOCGSTAMP after a receive: the frame's time (%ld.%06ld)", tv.tv_sec, tv.tv_usec);
    /* With SO_TIMESTAMP the time comes as a control message instead. */
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    len = make_frame(f, 80);
    send_raw(tx, f, len);
    wait_readable(fd);
    union {
        char space[CMSG_SPACE(sizeof(struct timeval))];
        struct cmsghdr align;
    } u;
    struct iovec iov = { buf, sizeof buf };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = sizeof u.space;
    int n = recvmsg(fd, &m, MSG_DONTWAIT);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    struct timeval got = { 0, 0 };
    if (c && c->cmsg_len == CMSG_LEN(sizeof got))
        memcpy(&got, CMSG_DATA(c), sizeof got);
    ok(n == len && c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP &&
           c->cmsg_len == CMSG_LEN(sizeof got) && got.tv_sec >= tv.tv_sec,
       "SO_TIMESTAMP: the receive time in a control message of type 29 (%ld)", got.tv_sec);
    close(fd);
    close(tx);
}

/* A device of a 13 and then a 14-character name (lo renamed while it is down): a SOCK_PACKET
   bind takes 14 name bytes, a send only 13. Only here: the host's lo is not renamed. */
static int rename_lo(const char *from, const char *to)
{
    int u = socket(DEVICE_REQUESTS, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, from);
    strcpy(r.u.newname, to);
    int e = ioctl(u, SIOCSIFNAME, &r) < 0 ? -errno : 0;
    close(u);
    return e;
}

static int set_lo_up(const char *name, int up)
{
    int u = socket(DEVICE_REQUESTS, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, name);
    int e = ioctl(u, SIOCGIFFLAGS, &r);
    if (up)
        r.u.flags |= IFF_UP;
    else
        r.u.flags &= ~IFF_UP;
    e |= ioctl(u, SIOCSIFFLAGS, &r);
    close(u);
    return e;
}

static void long_device_names(void)
{
    if (!here) {
        skip(7, "the host's lo is not renamed");
        return;
    }
    int s = socket(AF_PACKET, PACKET_SOCK_PACKET, HTONS(PROTO));
    struct packet_spkt_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PACKET;
    a.protocol = HTONS(PROTO);
    unsigned char f[80];
    int len = make_frame(f, 90);
    ok(set_lo_up("lo", 0) == 0 && rename_lo("lo", "lo34567890123") == 0,
       "lo down and renamed lo34567890123 (13 characters)");
    memcpy(a.device, "lo34567890123X", 14);
    errno = 0;
    ok(sendto(s, f, len, 0, (struct sockaddr *)&a, 18) == -1 && errno == ENETDOWN,
       "a send naming lo34567890123X finds it by 13 characters: ENETDOWN, it is down");
    errno = 0;
    ok(bind(s, (struct sockaddr *)&a, 16) == -1 && errno == ENODEV,
       "a bind naming lo34567890123X uses all 14: ENODEV");
    ok(rename_lo("lo34567890123", "lo345678901234") == 0, "renamed lo345678901234 (14)");
    ok(bind(s, (struct sockaddr *)&a, 16) == -1 && errno == ENODEV &&
           (memcpy(a.device, "lo345678901234", 14), bind(s, (struct sockaddr *)&a, 16) == 0),
       "a bind takes the 14-character name");
    struct packet_spkt_address name;
    socklen_t nl = sizeof name;
    memset(&name, 0x55, sizeof name);
    ok(getsockname(s, (struct sockaddr *)&name, &nl) == 0 && nl == 16 &&
           !memcmp(name.device, "lo345678901234", 14),
       "the socket's name holds the 14 characters, no terminating zero");
    errno = 0;
    ok(sendto(s, f, len, 0, (struct sockaddr *)&a, 18) == -1 && errno == ENODEV,
       "a send naming it uses 13 of them: ENODEV");
    close(s);
    if (rename_lo("lo345678901234", "lo") != 0 || set_lo_up("lo", 1) != 0)
        diag("lo could not be given back its name or brought up");
}

static int lo_mtu(void)
{
    int u = socket(DEVICE_REQUESTS, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    int r = ioctl(u, SIOCGIFMTU, &ifr);
    close(u);
    return r < 0 ? -1 : ifr.u.ivalue;
}

static int pk_sendto(int fd, const void *buf, int len, int proto, int ifindex, socklen_t alen,
                     const unsigned char *haddr)
{
    struct packet_address to;
    memset(&to, 0, sizeof to);
    to.family = AF_PACKET;
    to.protocol = HTONS(proto);
    to.ifindex = ifindex;
    if (haddr) {
        to.halen = 6;
        memcpy(to.addr, haddr, 6);
    }
    return sendto(fd, buf, len, 0, (struct sockaddr *)&to, alen) < 0 ? -errno : 0;
}

/* The refusals of bind and send on SOCK_RAW and SOCK_DGRAM sockets, lo's MTU as the size limit,
   the names of a bound and an unbound socket, and a SOCK_DGRAM send whose link-layer header the
   kernel builds. */
static void addresses(void)
{
    int raw = pk_socket(SOCK_RAW, 0);
    int dgram = pk_socket(SOCK_DGRAM, 0);
    int mtu = lo_mtu();
    ok(mtu > 0, "lo's MTU (%d)", mtu);
    static unsigned char big[70000];
    make_frame(big, 50);
    struct packet_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PACKET;
    a.protocol = HTONS(PROTO);
    a.ifindex = 9999;
    struct packet_address fam1 = a;
    fam1.family = AF_UNIX;
    fam1.ifindex = lo_index;
    struct {
        const char *what;
        int err;
        int got;
    } cases[] = {
        { "bind with an address of 19 bytes: EINVAL", -EINVAL,
          bind(raw, (struct sockaddr *)&fam1, 19) < 0 ? -errno : 0 },
        { "bind with family 1: EINVAL", -EINVAL,
          bind(raw, (struct sockaddr *)&fam1, sizeof fam1) < 0 ? -errno : 0 },
        { "bind to an interface that does not exist: ENODEV", -ENODEV,
          bind(raw, (struct sockaddr *)&a, sizeof a) < 0 ? -errno : 0 },
        { "a send without an address from an unbound socket: ENXIO", -ENXIO,
          send(raw, big, 20, 0) < 0 ? -errno : 0 },
        { "a send with an address of 19 bytes: EINVAL", -EINVAL,
          pk_sendto(raw, big, 20, PROTO, lo_index, 19, NULL) },
        { "a send to an interface that does not exist: ENXIO", -ENXIO,
          pk_sendto(raw, big, 20, PROTO, 9999, 20, NULL) },
        { "a send to interface 0: ENXIO", -ENXIO, pk_sendto(raw, big, 20, PROTO, 0, 20, NULL) },
        { "SOCK_RAW: the MTU and the 14-byte header", 0,
          pk_sendto(raw, big, mtu + 14, PROTO, lo_index, 20, NULL) },
        { "SOCK_RAW: one byte more: EMSGSIZE", -EMSGSIZE,
          pk_sendto(raw, big, mtu + 15, PROTO, lo_index, 20, NULL) },
        { "SOCK_DGRAM: the MTU", 0, pk_sendto(dgram, big, mtu, PROTO, lo_index, 20, NULL) },
        { "SOCK_DGRAM: one byte more: EMSGSIZE", -EMSGSIZE,
          pk_sendto(dgram, big, mtu + 1, PROTO, lo_index, 20, NULL) },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        ok(cases[i].got == cases[i].err, "%s: %d (%d wanted)", cases[i].what, cases[i].got,
           cases[i].err);

    /* What a packet socket does not do. */
    struct packet_address lo_addr = a;
    lo_addr.ifindex = lo_index;
    struct {
        const char *what;
        int got;
    } refused[] = {
        { "connect", connect(raw, (struct sockaddr *)&lo_addr, sizeof lo_addr) < 0 ? -errno : 0 },
        { "listen", listen(raw, 5) < 0 ? -errno : 0 },
        { "accept", accept(raw, NULL, NULL) < 0 ? -errno : 0 },
        { "shutdown", shutdown(raw, SHUT_RDWR) < 0 ? -errno : 0 },
    };
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++)
        ok(refused[i].got == -EOPNOTSUPP, "%s on a packet socket: EOPNOTSUPP (%d)", refused[i].what,
           refused[i].got);

    /* An unbound socket's name: no device, so no hardware type or address. The host gives the
       length up to the address, none here (12). */
    struct packet_address name;
    socklen_t nl = sizeof name;
    memset(&name, 0xee, sizeof name);
    ok(getsockname(dgram, (struct sockaddr *)&name, &nl) == 0 && nl == (here ? 20u : 12u) &&
           name.family == AF_PACKET && name.protocol == 0 && name.ifindex == 0 &&
           name.hatype == 0 && name.halen == 0 && name.pkttype == 0,
       "an unbound socket's name: protocol 0, interface 0, hardware type 0, no address (%d bytes)",
       (int)nl);
    nl = sizeof name;
    errno = 0;
    ok(getpeername(dgram, (struct sockaddr *)&name, &nl) == -1 && errno == EOPNOTSUPP,
       "a packet socket has no peer: EOPNOTSUPP");
    /* Bound with protocol 0, a socket keeps the protocol it has. */
    int keep = pk_socket(SOCK_RAW, PROTO);
    nl = sizeof name;
    ok(pk_bind(keep, 0, lo_index) == 0 && getsockname(keep, (struct sockaddr *)&name, &nl) == 0 &&
           name.protocol == HTONS(PROTO) && name.ifindex == lo_index,
       "bound to lo with protocol 0, a socket keeps its protocol");

    /* SOCK_DGRAM with a link-layer address: the kernel writes the header, lo's own address as
       the source and the type. lo's header has a zero destination whatever address is given;
       a modern host writes the given one. */
    static const unsigned char to[6] = { 2, 0, 0, 0, 0, 7 };
    static const unsigned char zero[6];
    unsigned char payload[64];
    int plen = snprintf((char *)payload, sizeof payload, "%s dgram", marker);
    ok(pk_sendto(dgram, payload, plen, PROTO, lo_index, 20, to) == 0,
       "SOCK_DGRAM send with a link-layer address");
    unsigned char buf[256];
    struct packet_address from;
    int n = recv_ours(keep, buf, sizeof buf, &from, 14);
    ok(n == plen + 14 && !memcmp(buf, here ? zero : to, 6) && !memcmp(buf + 6, zero, 6) &&
           buf[12] == (PROTO >> 8) && buf[13] == (PROTO & 0xff) && !memcmp(buf + 14, payload, plen),
       "the frame: destination %s, lo's source, our type, the data (%d bytes)",
       here ? "zero (lo's header)" : "as given", n);
    ok(n > 0 && from.pkttype == (here ? PACKET_HOST : PACKET_OTHERHOST),
       "received as %s (%u)", here ? "to us" : "another host's", n > 0 ? from.pkttype : 0);
    /* Bound, a SOCK_DGRAM socket sends without an address to its device and protocol. */
    ok(pk_bind(dgram, PROTO, lo_index) == 0 && send(dgram, payload, plen, 0) == plen,
       "a bound SOCK_DGRAM socket sends without an address");
    n = recv_ours(keep, buf, sizeof buf, &from, 14);
    ok(n == plen + 14 && !memcmp(buf, zero, 6) && buf[12] == (PROTO >> 8) &&
           !memcmp(buf + 14, payload, plen),
       "its frame: zero destination, our type, the data (%d bytes)", n);
    /* The 802.3 protocol number (0x0001) puts the data's length in the type field. */
    int tap = pk_socket(SOCK_RAW, PACKET_ALL_PROTOCOLS);
    int sender = pk_socket(SOCK_DGRAM, 0);
    ok(pk_sendto(sender, payload, plen, 0x0001, lo_index, 20, to) == 0,
       "SOCK_DGRAM send of protocol 0x0001 (802.3)");
    n = -1;
    for (int tries = 0; tries < 50; tries++) {
        wait_readable(tap);
        socklen_t fl = sizeof from;
        int k = recvfrom(tap, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
        if (k < 0)
            break;
        if (k == plen + 14 && !memcmp(buf + 14, payload, plen)) {
            n = k;
            break;
        }
    }
    ok(n == plen + 14 && buf[12] == 0 && buf[13] == plen,
       "its frame's type field is the data's length, %d (%02x%02x)", plen, buf[12], buf[13]);
    close(tap);
    close(sender);
    close(keep);
    close(raw);
    close(dgram);
}

/* The fields of a socket's /proc/net/packet line, found by its inode (the same on a host). */
static int packet_line(unsigned long ino, char fields[9][24])
{
    static char text[8192];
    int f = open("/proc/net/packet", O_RDONLY, 0);
    int n = f >= 0 ? read(f, text, sizeof text - 1) : -1;
    if (f >= 0)
        close(f);
    if (n <= 0)
        return 0;
    text[n] = 0;
    for (char *line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        char *p = line + 1;
        int k = 0;
        while (k < 9) {
            while (*p == ' ')
                p++;
            int w = 0;
            while (*p && *p != ' ' && *p != '\n' && w < 23)
                fields[k][w++] = *p++;
            fields[k][w] = 0;
            if (!w)
                break;
            k++;
        }
        unsigned long v = 0;
        for (const char *c = fields[8]; k == 9 && *c >= '0' && *c <= '9'; c++)
            v = v * 10 + (unsigned long)(*c - '0');
        if (k == 9 && v == ino)
            return 1;
    }
    return 0;
}

static unsigned long inode_of(int fd)
{
    struct stat st;
    fstat(fd, &st);
    return st.st_ino;
}

static void proc_fields(void)
{
    int bound_raw = pk_socket(SOCK_RAW, PROTO);
    pk_bind(bound_raw, PROTO, lo_index);
    int none = pk_socket(SOCK_DGRAM, 0);
    char f[9][24];
    memset(f, 0, sizeof f);
    int found = packet_line(inode_of(bound_raw), f);
    ok(found && !strcmp(f[2], "3") && !strcmp(f[3], "88b5") && !strcmp(f[4], "1") &&
           !strcmp(f[5], "1") && !strcmp(f[6], "0") && !strcmp(f[7], "0"),
       "/proc/net/packet: a SOCK_RAW socket bound to our protocol on lo: type 3, proto 88b5, "
       "interface 1, running, no memory, user 0 (%s %s %s %s %s %s)", f[2], f[3], f[4], f[5],
       f[6], f[7]);
    memset(f, 0, sizeof f);
    found = packet_line(inode_of(none), f);
    /* The host numbers SOCK_DGRAM 2 (qemu-mipsel translates the type), this system 1. */
    ok(found && !strcmp(f[2], here ? "1" : "2") && !strcmp(f[3], "0000") && !strcmp(f[4], "0") &&
           !strcmp(f[5], "0"),
       "a SOCK_DGRAM socket of protocol 0: its type, proto 0000, interface 0, not running "
       "(%s %s %s %s)", f[2], f[3], f[4], f[5]);
    close(bound_raw);
    close(none);
}

/* A receiver that does not read: frames past its receive budget are dropped and counted, and
   the statistics' first word counts them with the queued ones. Only here: the host's emulator
   passes no packet-level options on. */
static void receive_budget(void)
{
    if (!here) {
        skip(5, "the host's emulator passes no packet-level options on");
        return;
    }
    int rx = pk_socket(SOCK_RAW, PROTO);
    int tx = pk_socket(SOCK_RAW, 0);
    pk_bind(rx, PROTO, lo_index);
    int small = 1024;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct packet_stats st;
    socklen_t sl = sizeof st;
    getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    unsigned char f[96];
    for (int i = 0; i < 10; i++) {
        int len = make_frame(f, 100 + i);
        send_raw(tx, f, len);
    }
    unsigned char buf[128];
    int queued = 0;
    while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0)
        queued++;
    sl = sizeof st;
    int r = getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    ok(r == 0 && queued > 0 && queued < 10,
       "a receive buffer of 2048 bytes takes some of 10 frames (%d)", queued);
    ok(st.packets == 10 && st.drops == (unsigned)(10 - queued),
       "statistics: 10 seen, the %d not taken dropped (%u, %u)", 10 - queued, st.packets,
       st.drops);
    /* The statistics option: a length of 4 gives the first word, a negative one is refused. */
    send_raw(tx, f, make_frame(f, 120));
    unsigned words[2] = { 0xeeeeeeee, 0xeeeeeeee };
    sl = 4;
    ok(getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, words, &sl) == 0 && sl == 4 &&
           words[0] == 1 && words[1] == 0xeeeeeeee,
       "statistics read into 4 bytes: the first word only (%u)", words[0]);
    int neg = -1;
    errno = 0;
    ok(getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, words, (socklen_t *)&neg) == -1 &&
           errno == EINVAL,
       "a negative length: EINVAL");
    sl = sizeof words;
    errno = 0;
    ok(getsockopt(rx, SOL_PACKET, 99, words, &sl) == -1 && errno == ENOPROTOOPT,
       "another packet-level option: ENOPROTOOPT");
    close(rx);
    close(tx);
}

/* The kernel log's last two "device lo ... promiscuous mode" lines: the last one's verb
   ("entered" or "left") is returned, the one before it kept in previous_promiscuous. */
static char previous_promiscuous[8];
static int promiscuous_seen;

static const char *last_promiscuous_line(void)
{
    static char log[16384];
    static char last[8];
    int n = syslog_ctl(3, log, sizeof log - 1);
    log[n > 0 ? n : 0] = 0;
    last[0] = previous_promiscuous[0] = 0;
    promiscuous_seen = 0;
    for (char *q = strstr(log, "device lo "); q; q = strstr(q + 1, "device lo ")) {
        const char *verb = q + 10;
        const char *what = !strncmp(verb, "entered promiscuous mode", 24) ? "entered"
                           : !strncmp(verb, "left promiscuous mode", 21)  ? "left"
                                                                           : NULL;
        if (!what)
            continue;
        strcpy(previous_promiscuous, last);
        strcpy(last, what);
        promiscuous_seen++;
    }
    return last;
}

static int promiscuous_changes(void)
{
    return promiscuous_seen;
}

/* lo going down and up again under a bound socket: ENETDOWN once, then frames again. Only here:
   the host's lo is not taken down. */
static void device_events(void)
{
    if (!here) {
        skip(15, "the host's lo is not taken down");
        return;
    }
    static const unsigned char group[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x7c };
    int fd = pk_socket(SOCK_RAW, PROTO);
    int tx = pk_socket(SOCK_RAW, PROTO);
    pk_bind(fd, PROTO, lo_index);
    int joined = membership(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6,
                            group, 16);
    joined |= membership(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, NULL, 16);
    char promisc_joined[8];
    strcpy(promisc_joined, last_promiscuous_line());
    int changes_before = promiscuous_changes();
    int u = socket(DEVICE_REQUESTS, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, "lo");
    ioctl(u, SIOCGIFFLAGS, &r);
    r.u.flags &= ~IFF_UP;
    ok(joined == 0 && lo_mcast_listed("01005e00007c") == 1, "a socket's group on lo's list");
    ok(ioctl(u, SIOCSIFFLAGS, &r) == 0, "lo taken down");
    ok(lo_mcast_listed("01005e00007c") == 0, "the group leaves lo's list as lo goes down");
    unsigned char buf[128];
    errno = 0;
    int n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    int first = errno;
    errno = 0;
    int m = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ok(n < 0 && first == ENETDOWN && m < 0 && errno == EAGAIN,
       "the bound socket reports ENETDOWN once, then nothing (%d, %d)", first, errno);
    /* Sends to lo while it is down: the size is checked first. */
    static unsigned char big[20000];
    unsigned char f[80];
    int len = make_frame(f, 78);
    errno = 0;
    ok(send_raw(tx, f, len) == -1 && errno == ENETDOWN, "a frame sent to lo while down: ENETDOWN");
    errno = 0;
    ok(send_raw(tx, big, lo_mtu() + 15) == -1 && errno == EMSGSIZE,
       "one larger than lo's MTU: EMSGSIZE, before the device's state");
    /* A socket bound to lo while it is down: bound, not running, told ENETDOWN. */
    int late = pk_socket(SOCK_RAW, 0);
    ok(pk_bind(late, PROTO, lo_index) == 0, "binding to lo while it is down succeeds");
    char pf[9][24];
    memset(pf, 0, sizeof pf);
    ok(packet_line(inode_of(late), pf) && !strcmp(pf[4], "1") && !strcmp(pf[5], "0"),
       "bound to interface 1, not running (%s %s)", pf[4], pf[5]);
    errno = 0;
    ok(recv(late, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == ENETDOWN,
       "and its first receive says ENETDOWN");
    r.u.flags |= IFF_UP;
    ok(ioctl(u, SIOCSIFFLAGS, &r) == 0, "lo up again");
    ok(lo_mcast_listed("01005e00007c") == 1, "the group is back on lo's list");
    /* The promiscuous membership leaves lo's count as lo goes down and comes back with it: the
       kernel's log says so each time the count leaves or reaches 0. */
    const char *now = last_promiscuous_line();
    ok(!strcmp(promisc_joined, "entered") && !strcmp(now, "entered") &&
           !strcmp(previous_promiscuous, "left") && promiscuous_changes() == changes_before + 2,
       "a promiscuous membership: lo left promiscuous mode going down, entered it coming up");
    len = make_frame(f, 79);
    send_raw(tx, f, len);
    struct packet_address from;
    ok(recv_ours(fd, buf, sizeof buf, &from, 14) == len, "the socket receives again");
    ok(recv_ours(late, buf, sizeof buf, &from, 14) == len,
       "so does the one bound while lo was down");
    close(late);
    close(u);
    close(fd);
    ok(!strcmp(last_promiscuous_line(), "left"), "and left it when the socket closed");
    close(tx);
}

/* /proc/net/packet: the header and a line per socket, printed for the host's check. */
static void proc_file(void)
{
    int fd = pk_socket(SOCK_RAW, PROTO);
    char text[4096];
    int f = open("/proc/net/packet", O_RDONLY, 0);
    int n = f >= 0 ? read(f, text, sizeof text - 1) : -1;
    if (f >= 0)
        close(f);
    if (n < 0) {
        ok(0, "/proc/net/packet can be read");
        close(fd);
        return;
    }
    text[n] = 0;
    ok(!strncmp(text, "sk ", 3), "/proc/net/packet starts with its header");
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        diag("proc: net/packet: %s", line);
        line = end + 1;
    }
    close(fd);
}

int main(void)
{
    here = on_this_system();
    diag("%s", here ? "on this system: its own values are checked too" : "on a host");
    snprintf(marker, sizeof marker, "tavro%d", (int)getpid());
    int probe = pk_socket(SOCK_RAW, 0);
    if (probe < 0) {
        skip(1, "no raw-network capability here (errno %d)", errno);
        return done_testing();
    }
    close(probe);
    ok(lo_up() == 0, "lo is up");
    frames();
    memberships();
    sock_packet();
    inet_sock_packet();
    packet_ioctls();
    addresses();
    proc_fields();
    receive_budget();
    device_events();
    long_device_names();
    proc_file();
    return done_testing();
}
