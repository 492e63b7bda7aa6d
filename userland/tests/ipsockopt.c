/* The IP level of the socket options as a program sees it on UDP and raw sockets over lo: the
   TTL's range and its reading into short buffers, the router alert's rules, IP_MTU without a
   route, the option block's length limit, the received datagram's control messages (packet
   information, TTL, TOS), the control messages a send accepts and refuses, and the error queue:
   a port-unreachable answer queued as an ICMP report with its offender, and (here only, the
   host's lo being larger) a datagram too large for lo's MTU under IP_PMTUDISC_DO queued as a
   local report carrying that MTU. Under qemu-mipsel the host kernel answers the same; raw
   sockets need privilege there, and their rows are skipped without it; qemu-mipsel itself
   refuses IP_MTU and IP_OPTIONS and passes an error report on unconverted (the host's error
   number, no offender), so those checks run here only. */
#include <abi/packet.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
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

/* A UDP socket bound to an automatic port of 127.0.0.1; its address in *a. */
static int bound_udp(struct sockaddr_in *a)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    *a = loopback(0);
    socklen_t len = sizeof *a;
    if (fd < 0 || bind(fd, (struct sockaddr *)a, sizeof *a) < 0 ||
        getsockname(fd, (struct sockaddr *)a, &len) < 0)
        return -1;
    return fd;
}

static int setopt(int fd, int name, int value)
{
    return setsockopt(fd, IPPROTO_IP, name, &value, sizeof value) < 0 ? -errno : 0;
}

static int wait_readable(int fd)
{
    struct pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, 2000);
}

static void ttl_rules(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    static const struct {
        int value, result, read_back;
        const char *what;
    } rows[] = {
        { 200, 0, 200, "200 is kept" },
        { -1, 0, 64, "-1 means the default, 64" },
        { 0, -EINVAL, 64, "0 is refused" },
        { 256, -EINVAL, 64, "256 is refused" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int r = setopt(fd, IP_TTL, rows[i].value);
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len);
        ok(r == rows[i].result && v == rows[i].read_back, "IP_TTL %d: %s (%d, reads %d)",
           rows[i].value, rows[i].what, r, v);
    }
    unsigned char one[8];
    memset(one, 0x55, sizeof one);
    socklen_t len = 1;
    ok(getsockopt(fd, IPPROTO_IP, IP_TTL, one, &len) == 0 && len == 1 && one[0] == 64 && one[1] == 0x55,
       "IP_TTL into a 1-byte buffer: one byte, 64 (length %u)", (unsigned)len);
    len = 8;
    memset(one, 0x55, sizeof one);
    ok(getsockopt(fd, IPPROTO_IP, IP_TTL, one, &len) == 0 && len == 4 && one[0] == 64 && one[4] == 0x55,
       "IP_TTL into an 8-byte buffer: four bytes (length %u)", (unsigned)len);

    if (!here) {
        /* qemu-mipsel answers ENOPROTOOPT for both options without asking the host. */
        skip(3, "qemu-mipsel passes neither IP_MTU nor IP_OPTIONS on");
        is_int(setopt(fd, IP_ROUTER_ALERT, 1), -EINVAL, "IP_ROUTER_ALERT on a UDP socket: EINVAL");
        close(fd);
        return;
    }
    int mtu = 0;
    len = sizeof mtu;
    errno = 0;
    ok(getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) < 0 && errno == ENOTCONN,
       "IP_MTU of an unconnected socket: ENOTCONN (%d)", errno);
    is_int(setopt(fd, IP_ROUTER_ALERT, 1), -EINVAL, "IP_ROUTER_ALERT on a UDP socket: EINVAL");

    static unsigned char block[41];
    errno = 0;
    ok(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, block, 41) < 0 && errno == EINVAL,
       "IP_OPTIONS of 41 bytes: EINVAL (%d)", errno);
    len = sizeof block;
    ok(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, block, 0) == 0 &&
           getsockopt(fd, IPPROTO_IP, IP_OPTIONS, block, &len) == 0 && len == 0,
       "IP_OPTIONS of 0 bytes: none, read back with length 0 (%u)", (unsigned)len);
    close(fd);
}

static void router_alert(void)
{
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw < 0) {
        skip(2, "no raw socket (errno %d)", errno);
        return;
    }
    is_int(setopt(raw, IP_ROUTER_ALERT, 0), -ENOBUFS,
           "IP_ROUTER_ALERT off on a raw socket that never set it: ENOBUFS");
    ok(setopt(raw, IP_ROUTER_ALERT, 1) == 0 && setopt(raw, IP_ROUTER_ALERT, 1) == -EADDRINUSE &&
           setopt(raw, IP_ROUTER_ALERT, 0) == 0,
       "IP_ROUTER_ALERT on, on again (EADDRINUSE), off");
    close(raw);
}

/* The value an integer option reads back, or -errno. */
static int getopt_int(int fd, int name)
{
    int v = -12345;
    socklen_t len = sizeof v;
    return getsockopt(fd, IPPROTO_IP, name, &v, &len) < 0 ? -errno : v;
}

/* The rules of the other integer options: defaults, refusals, what stream sockets may not set,
   and the numbers that have no option. Each row sets a value on a fresh socket of its type and
   reads the option back. */
static void option_rules(void)
{
    static const struct {
        int type, name, value, result, read_back;
        int own; /* a modern host answers otherwise */
        const char *what;
    } rows[] = {
        { SOCK_DGRAM, IP_MULTICAST_TTL, -1, 0, 1, 0, "IP_MULTICAST_TTL -1 means 1" },
        { SOCK_DGRAM, IP_MULTICAST_TTL, 255, 0, 255, 0, "IP_MULTICAST_TTL 255 is kept" },
        { SOCK_DGRAM, IP_MULTICAST_TTL, 256, -EINVAL, 1, 0, "IP_MULTICAST_TTL 256: EINVAL" },
        { SOCK_STREAM, IP_MULTICAST_TTL, 3, -EINVAL, 1, 0, "IP_MULTICAST_TTL on TCP: EINVAL" },
        { SOCK_DGRAM, IP_MULTICAST_LOOP, 0, 0, 0, 0, "IP_MULTICAST_LOOP 0 (from 1)" },
        { SOCK_DGRAM, IP_MULTICAST_LOOP, 7, 0, 1, 0, "IP_MULTICAST_LOOP 7 reads 1" },
        { SOCK_STREAM, IP_TOS, 0x13, 0, 0x10, 0, "IP_TOS 0x13 on TCP keeps its ECN bits (0)" },
        { SOCK_DGRAM, IP_TOS, 0x13, 0, 0x13, 0, "IP_TOS 0x13 on UDP is kept whole" },
        { SOCK_DGRAM, IP_HDRINCL, 1, -ENOPROTOOPT, 0, 0, "IP_HDRINCL on UDP: ENOPROTOOPT" },
        { SOCK_DGRAM, 16, 1, -ENOPROTOOPT, -ENOPROTOOPT, 0, "option 16: ENOPROTOOPT" },
        { SOCK_DGRAM, IP_MTU_DISCOVER, 2, 0, 2, 0, "IP_MTU_DISCOVER 2 (from 1)" },
        { SOCK_DGRAM, IP_MTU_DISCOVER, 3, -EINVAL, 1, 1, "IP_MTU_DISCOVER 3: EINVAL" },
        { SOCK_DGRAM, IP_ROUTER_ALERT, 0, -EINVAL, -ENOPROTOOPT, 1,
          "IP_ROUTER_ALERT is not read back: ENOPROTOOPT" },
        { SOCK_DGRAM, IP_RECVERR, 5, 0, 1, 0, "IP_RECVERR 5 reads 1 (from 0)" },
        { SOCK_DGRAM, IP_FREEBIND, 1, 0, 1, 0, "IP_FREEBIND 1 (from 0)" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        if (rows[i].own && !here) {
            skip(1, "a modern host answers otherwise: %s", rows[i].what);
            continue;
        }
        int fd = socket(AF_INET, rows[i].type, 0);
        int r = setopt(fd, rows[i].name, rows[i].value);
        int v = getopt_int(fd, rows[i].name);
        ok(r == rows[i].result && v == rows[i].read_back, "%s (%d, reads %d)", rows[i].what, r, v);
        close(fd);
    }
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    is_int(getopt_int(u, IP_PKTOPTIONS), -ENOPROTOOPT,
           "IP_PKTOPTIONS of a UDP socket: ENOPROTOOPT");
    close(u);
}

/* A TOS of precedence 5 or more needs the network-administration capability: root sets 0xa0,
   a process of another user gets EPERM for it and for 0xe0 but may set 0x80 (precedence 4).
   Here only: a modern host no longer asks for the capability. */
static void tos_privilege(void)
{
    if (!here || getuid() != 0) {
        skip(2, "the precedence rule is this system's, checked from root");
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ok(setopt(fd, IP_TOS, 0xa0) == 0 && getopt_int(fd, IP_TOS) == 0xa0,
       "IP_TOS 0xa0 (precedence 5) as root");
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(1000) < 0 || setuid(1000) < 0)
            _exit(2);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int bad = setopt(fd, IP_TOS, 0xa0) != -EPERM || setopt(fd, IP_TOS, 0xe0) != -EPERM ||
                  getopt_int(fd, IP_TOS) != 0 || setopt(fd, IP_TOS, 0x80) != 0 ||
                  getopt_int(fd, IP_TOS) != 0x80;
        _exit(bad ? 3 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ok(status == 0, "another user: 0xa0 and 0xe0 EPERM (TOS unchanged), 0x80 taken (status %#x)",
       status);
}

/* IP_MULTICAST_IF by address and by index, and its refusals (qemu-mipsel passes it on to no
   socket); IP_PKTOPTIONS of a TCP socket with the packet-information and TTL bits. */
static void multicast_if_and_pktoptions(void)
{
    if (!here) {
        skip(6, "qemu-mipsel passes neither IP_MULTICAST_IF nor IP_PKTOPTIONS on");
        return;
    }
    int u = socket(AF_INET, SOCK_DGRAM, 0), t = socket(AF_INET, SOCK_STREAM, 0);
    struct in_addr lo = { htonl(INADDR_LOOPBACK) }, got = { 0 }, other = { htonl(0x0a090807) };
    socklen_t len = sizeof got;
    ok(setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) == 0 &&
           getsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &got, &len) == 0 && len == 4 &&
           got.s_addr == lo.s_addr,
       "IP_MULTICAST_IF 127.0.0.1 reads back (length %u)", (unsigned)len);
    errno = 0;
    ok(setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &other, sizeof other) < 0 &&
           errno == EADDRNOTAVAIL,
       "IP_MULTICAST_IF of an address of no device: EADDRNOTAVAIL (%d)", errno);
    struct ip_mreqn byindex = { { 0 }, { 0 }, 99 };
    errno = 0;
    ok(setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &byindex, sizeof byindex) < 0 &&
           errno == EADDRNOTAVAIL,
       "IP_MULTICAST_IF by index 99, no device: EADDRNOTAVAIL (%d)", errno);
    errno = 0;
    ok(setsockopt(t, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) < 0 && errno == EINVAL,
       "IP_MULTICAST_IF on TCP: EINVAL (%d)", errno);
    struct in_addr none = { 0 };
    len = sizeof got;
    ok(setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &none, sizeof none) == 0 &&
           getsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &got, &len) == 0 && got.s_addr == 0,
       "IP_MULTICAST_IF 0.0.0.0 clears it");

    /* Packet information of the socket (index 0, unbound) and its multicast TTL (1). */
    setopt(t, IP_PKTINFO, 1);
    setopt(t, IP_RECVTTL, 1);
    union {
        char bytes[64];
        struct cmsghdr align;
    } area;
    memset(&area, 0, sizeof area);
    len = sizeof area;
    int r = getsockopt(t, IPPROTO_IP, IP_PKTOPTIONS, area.bytes, &len);
    struct cmsghdr *c1 = (struct cmsghdr *)area.bytes;
    struct cmsghdr *c2 = (struct cmsghdr *)(area.bytes + CMSG_SPACE(sizeof(struct in_pktinfo)));
    int ttl = -1;
    if (len == CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(int)))
        memcpy(&ttl, CMSG_DATA(c2), sizeof ttl);
    ok(r == 0 && len == CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(int)) &&
           c1->cmsg_level == IPPROTO_IP && c1->cmsg_type == IP_PKTINFO &&
           c1->cmsg_len == CMSG_LEN(sizeof(struct in_pktinfo)) && c2->cmsg_type == IP_TTL &&
           ttl == 1,
       "IP_PKTOPTIONS of TCP: packet information, then the multicast TTL 1 (%d, length %u)", r,
       (unsigned)len);
    close(u);
    close(t);
}

/* The control messages a datagram over lo brings: packet information, TTL and TOS. */
static void receive_messages(void)
{
    struct sockaddr_in ra, sa;
    int rx = bound_udp(&ra), tx = bound_udp(&sa);
    ok(setopt(rx, IP_PKTINFO, 1) == 0 && setopt(rx, IP_RECVTTL, 1) == 0 &&
           setopt(rx, IP_RECVTOS, 1) == 0 && setopt(tx, IP_TOS, 0x10) == 0 &&
           setopt(tx, IP_TTL, 33) == 0,
       "the receiver asks for packet information, TTL and TOS; the sender sets TTL 33, TOS 0x10");
    sendto(tx, "cm", 2, 0, (struct sockaddr *)&ra, sizeof ra);
    char data[8], control[256];
    struct iovec iov = { data, sizeof data };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    wait_readable(rx);
    int n = (int)recvmsg(rx, &m, MSG_DONTWAIT);
    int seen = 0, ttl = -1, tos = -1;
    struct in_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IP)
            continue;
        if (c->cmsg_type == IP_PKTINFO && c->cmsg_len == CMSG_LEN(sizeof pi)) {
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            seen |= 1;
        } else if (c->cmsg_type == IP_TTL && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            seen |= 2;
        } else if (c->cmsg_type == IP_TOS && c->cmsg_len == CMSG_LEN(1)) {
            tos = *CMSG_DATA(c);
            seen |= 4;
        }
    }
    is_int(n, 2, "the datagram arrives");
    ok(seen == 7, "three control messages: packet information, TTL, TOS (%#x)", seen);
    ok(pi.ipi_ifindex == 1 && pi.ipi_spec_dst.s_addr == htonl(INADDR_LOOPBACK) &&
           pi.ipi_addr.s_addr == htonl(INADDR_LOOPBACK),
       "packet information: lo's index 1, 127.0.0.1 twice (%d)", pi.ipi_ifindex);
    ok(ttl == 33 && tos == 0x10, "the TTL (%d) and TOS (%#x) the sender set", ttl, tos);
    close(rx);
    close(tx);
}

/* A send with one control message of level 0; the sendmsg result or -errno. */
static int send_with(int fd, const struct sockaddr_in *to, int type, const void *data, int len)
{
    char control[64];
    memset(control, 0, sizeof control);
    struct cmsghdr *c = (struct cmsghdr *)control;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    memcpy(CMSG_DATA(c), data, len);
    struct iovec iov = { "sm", 2 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = (void *)to;
    m.msg_namelen = sizeof *to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(len);
    return sendmsg(fd, &m, 0) < 0 ? -errno : 0;
}

static void send_messages(void)
{
    struct sockaddr_in ra, sa;
    int rx = bound_udp(&ra), tx = bound_udp(&sa);
    struct in_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    pi.ipi_spec_dst.s_addr = htonl(0x7f000002);
    is_int(send_with(tx, &ra, IP_PKTINFO, &pi, 8), -EINVAL,
           "a packet-information message of 8 bytes of data: EINVAL");
    int any = 1;
    is_int(send_with(tx, &ra, IP_TTL + 100, &any, sizeof any), -EINVAL,
           "a level-0 message of an unknown type: EINVAL");
    is_int(send_with(tx, &ra, IP_PKTINFO, &pi, sizeof pi), 0,
           "a send with packet information naming 127.0.0.2 as the source");
    char buf[8];
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    memset(&from, 0, sizeof from);
    wait_readable(rx);
    int n = (int)recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
    ok(n == 2 && from.sin_addr.s_addr == htonl(0x7f000002) && from.sin_port == sa.sin_port,
       "it arrives from 127.0.0.2 and the sender's port (%d, %08x)", n,
       (unsigned)ntohl(from.sin_addr.s_addr));
    close(rx);
    close(tx);
}

/* The first report of the error queue: the data it quotes, its extended error and offender,
   the name area. */
struct report {
    int n, flags, found;
    char data[64];
    struct sock_extended_err ee;
    struct sockaddr_in offender, name;
};

static struct report read_report(int fd)
{
    struct report r;
    memset(&r, 0, sizeof r);
    char control[256];
    struct iovec iov = { r.data, sizeof r.data };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &r.name;
    m.msg_namelen = sizeof r.name;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    r.n = (int)recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (r.n < 0)
        r.n = -errno;
    r.flags = m.msg_flags;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); r.n >= 0 && c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR &&
            c->cmsg_len >= CMSG_LEN(sizeof r.ee + sizeof r.offender)) {
            memcpy(&r.ee, CMSG_DATA(c), sizeof r.ee);
            memcpy(&r.offender, CMSG_DATA(c) + sizeof r.ee, sizeof r.offender);
            r.found = 1;
        }
    return r;
}

static void error_queue(void)
{
    /* A port nobody has: one taken and let go after our own socket has its port. */
    struct sockaddr_in gone, a;
    int g = bound_udp(&gone);
    int fd = bound_udp(&a);
    close(g);
    ok(setopt(fd, IP_RECVERR, 1) == 0 && connect(fd, (struct sockaddr *)&gone, sizeof gone) == 0,
       "IP_RECVERR on a socket connected to a port with no socket");
    send(fd, "q", 1, 0);
    wait_readable(fd);
    struct report r = read_report(fd);
    ok(r.n >= 0 && (r.flags & MSG_ERRQUEUE) && r.found, "the error queue holds a report (%d, %#x)",
       r.n, r.flags);
    /* qemu-mipsel hands the report on as the host wrote it: the host's error number, and no
       offender after it. */
    ok((r.ee.ee_errno == ECONNREFUSED || !here) && r.ee.ee_origin == SO_EE_ORIGIN_ICMP &&
           r.ee.ee_type == 3 && r.ee.ee_code == 3,
       "ICMP port unreachable: errno %u, origin %u, type %u, code %u", (unsigned)r.ee.ee_errno,
       r.ee.ee_origin, r.ee.ee_type, r.ee.ee_code);
    if (!here)
        skip(1, "qemu-mipsel does not carry the offender's address");
    else
        ok(r.offender.sin_family == AF_INET &&
               r.offender.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
           "the offender: the ICMP sender, 127.0.0.1 (%u, %08x)", r.offender.sin_family,
           (unsigned)ntohl(r.offender.sin_addr.s_addr));
    ok(r.name.sin_family == AF_INET && r.name.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           r.name.sin_port == gone.sin_port,
       "the name area: the address and port the datagram went to");
    is_int(read_report(fd).n, -EAGAIN, "then the queue is empty: EAGAIN");
    close(fd);

    if (!here) {
        skip(2, "the host's lo carries any UDP datagram whole");
        return;
    }
    /* lo's MTU is 16436: 20000 bytes do not fit when fragments are refused. */
    fd = bound_udp(&a);
    static char big[20000];
    int sent = setopt(fd, IP_RECVERR, 1) == 0 && setopt(fd, IP_MTU_DISCOVER, IP_PMTUDISC_DO) == 0
                   ? (sendto(fd, big, sizeof big, 0, (struct sockaddr *)&a, sizeof a) < 0 ? -errno : 0)
                   : 1;
    is_int(sent, -EMSGSIZE, "20000 bytes with fragments refused: EMSGSIZE");
    r = read_report(fd);
    ok(r.found && r.ee.ee_errno == EMSGSIZE && r.ee.ee_origin == SO_EE_ORIGIN_LOCAL &&
           r.ee.ee_info == 16436 && r.offender.sin_family == 0,
       "a local report: errno %u, origin %u, MTU %u, offender of family %u",
       (unsigned)r.ee.ee_errno, r.ee.ee_origin, (unsigned)r.ee.ee_info, r.offender.sin_family);
    close(fd);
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

/* A UDP datagram from `from` to port 7802 of 127.0.0.1 carrying "oops", built whole and sent
   through a raw socket: with a record route of pointer 3 (a faulty option at byte 22), or
   without options as the first fragment of a larger datagram. */
static int send_crafted(int raw, const struct sockaddr_in *from, int faulty)
{
    unsigned char d[28 + 12];
    memset(d, 0, sizeof d);
    d[0] = faulty ? 0x47 : 0x45;
    int hl = (d[0] & 15) * 4, tl = hl + 12;
    unsigned short tot = htons((unsigned short)tl), id = htons(faulty ? 0x4401 : 0x4402);
    memcpy(d + 2, &tot, 2);
    memcpy(d + 4, &id, 2);
    if (!faulty)
        d[6] = 0x20; /* more fragments, offset 0 */
    d[8] = 64;
    d[9] = IPPROTO_UDP;
    unsigned lo = htonl(INADDR_LOOPBACK);
    memcpy(d + 12, &lo, 4);
    memcpy(d + 16, &lo, 4);
    if (faulty) {
        d[20] = 7;
        d[21] = 7;
        d[22] = 3;
    }
    unsigned short dport = htons(7802), ulen = htons(12);
    memcpy(d + hl, &from->sin_port, 2);
    memcpy(d + hl + 2, &dport, 2);
    memcpy(d + hl + 4, &ulen, 2);
    memcpy(d + hl + 8, "oops", 4);
    unsigned long sum = 0;
    for (int i = 0; i < hl; i += 2)
        sum += (unsigned)(d[i] << 8 | d[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    d[10] = (unsigned char)(~sum >> 8);
    d[11] = (unsigned char)~sum;
    struct sockaddr_in to = loopback(0);
    return (int)sendto(raw, d, (size_t)tl, 0, (struct sockaddr *)&to, sizeof to);
}

/* The reports of two more ICMP errors about a datagram of ours, here only (they need a raw
   socket and the reassembly time): a parameter problem pointing at a faulty option (EPROTO,
   info the pointer) and the time-out of a reassembly whose first fragment came (EHOSTUNREACH,
   type 11 code 1, info 0). */
static void error_queue_kinds(void)
{
    int raw = here ? socket(AF_INET, SOCK_RAW, IPPROTO_UDP) : -1;
    if (raw < 0) {
        skip(4, "raw sockets and ipfrag_time are this system's here");
        return;
    }
    int on = 1;
    setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    struct sockaddr_in a;
    int fd = bound_udp(&a);
    setopt(fd, IP_RECVERR, 1);

    send_crafted(raw, &a, 1);
    wait_readable(fd);
    struct report r = read_report(fd);
    ok(r.n == 4 && !memcmp(r.data, "oops", 4) && r.ee.ee_errno == EPROTO &&
           r.ee.ee_origin == SO_EE_ORIGIN_ICMP && r.ee.ee_type == 12 && r.ee.ee_code == 0 &&
           r.ee.ee_info == 22,
       "a parameter problem: the datagram's data, EPROTO, type 12, pointer 22 as info (%d, "
       "errno %u, type %u, info %u)",
       r.n, (unsigned)r.ee.ee_errno, r.ee.ee_type, (unsigned)r.ee.ee_info);
    ok(r.offender.sin_family == AF_INET && r.offender.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           r.name.sin_port == htons(7802) && r.name.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
       "from 127.0.0.1, about 127.0.0.1 port 7802");

    char old[16] = "30\n";
    int rf = open("/proc/sys/net/ipv4/ipfrag_time", O_RDONLY, 0);
    if (rf >= 0) {
        int k = (int)read(rf, old, sizeof old - 1);
        old[k > 0 ? k : 0] = 0;
        close(rf);
    }
    write_file("/proc/sys/net/ipv4/ipfrag_time", "1\n");
    send_crafted(raw, &a, 0);
    struct pollfd p = { fd, POLLIN, 0 };
    poll(&p, 1, 3000);
    write_file("/proc/sys/net/ipv4/ipfrag_time", old);
    r = read_report(fd);
    /* The first fragment's 12 payload bytes were cut to 8: only the UDP header was quoted. */
    ok(r.n == 0 && r.ee.ee_errno == EHOSTUNREACH && r.ee.ee_origin == SO_EE_ORIGIN_ICMP &&
           r.ee.ee_type == 11 && r.ee.ee_code == 1 && r.ee.ee_info == 0,
       "a lone first fragment timing out: EHOSTUNREACH, type 11 code 1, info 0 (%d, errno %u, "
       "type %u, code %u)",
       r.n, (unsigned)r.ee.ee_errno, r.ee.ee_type, r.ee.ee_code);
    is_int(read_report(fd).n, -EAGAIN, "and no more reports");
    close(fd);
    close(raw);
}

/* The identification and fragment field of the next IPv4 frame lo received for UDP port `port`,
   seen on a packet socket; 0 when there is none. */
static int next_header(int tap, unsigned short port, unsigned *id, unsigned *frag)
{
    static unsigned char buf[128];
    for (int i = 0; i < 16; i++) {
        struct pollfd p = { tap, POLLIN, 0 };
        if (poll(&p, 1, 1000) != 1)
            return 0;
        struct packet_address from;
        socklen_t fl = sizeof from;
        int n = (int)recvfrom(tap, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
        if (n < 14 + 28 || from.pkttype != PACKET_HOST || buf[12] != 0x08 || buf[13] != 0 ||
            buf[14 + 9] != IPPROTO_UDP || memcmp(buf + 14 + 20 + 2, &port, 2))
            continue;
        *id = (unsigned)(buf[18] << 8 | buf[19]);
        *frag = (unsigned)(buf[20] << 8 | buf[21]);
        return 1;
    }
    return 0;
}

/* Don't-fragment by path-MTU mode, and the identification of a datagram sent whole: with
   don't-fragment the socket's own count when it is connected, 0 when it is not; without, the
   count kept for the destination. Here only: the frames are seen on a packet socket. */
static void identifications(void)
{
    int tap = here ? socket(AF_PACKET, SOCK_RAW, htons(0x0003)) : -1;
    if (tap < 0) {
        skip(4, "the frames are watched on this system's packet socket");
        return;
    }
    struct sockaddr_in ra;
    int rx = bound_udp(&ra);
    static const struct {
        int mode, connected;
        const char *what;
    } rows[] = {
        { IP_PMTUDISC_WANT, 0, "the default mode, unconnected: don't-fragment, identification 0" },
        { IP_PMTUDISC_DO, 0, "IP_PMTUDISC_DO, unconnected: don't-fragment, identification 0" },
        { IP_PMTUDISC_DO, 1, "IP_PMTUDISC_DO, connected: don't-fragment, the socket's count" },
        { IP_PMTUDISC_DONT, 0, "IP_PMTUDISC_DONT: no don't-fragment, the destination's count" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (rows[i].mode != IP_PMTUDISC_WANT)
            setopt(fd, IP_MTU_DISCOVER, rows[i].mode);
        if (rows[i].connected)
            connect(fd, (struct sockaddr *)&ra, sizeof ra);
        unsigned id[2] = { 1, 1 }, frag[2] = { 0, 0 };
        int seen = 0;
        for (int k = 0; k < 2; k++) {
            sendto(fd, "id", 2, 0, (struct sockaddr *)&ra, sizeof ra);
            seen += next_header(tap, ra.sin_port, &id[k], &frag[k]);
        }
        int df = rows[i].mode != IP_PMTUDISC_DONT;
        int want_ids = rows[i].connected || !df ? id[1] == ((id[0] + 1) & 0xffff)
                                                : id[0] == 0 && id[1] == 0;
        ok(seen == 2 && frag[0] == (df ? 0x4000u : 0) && frag[1] == frag[0] && want_ids,
           "%s (fragment fields %#x %#x, identifications %u %u)", rows[i].what, frag[0], frag[1],
           id[0], id[1]);
        close(fd);
    }
    close(rx);
    close(tap);
}

/* A TCP connection over lo whose client carries IP options (record route) delivers its data:
   the options must not cost the segments their checked-checksum state on the way in. */
static void tcp_with_options(void)
{
    if (!here) {
        skip(3, "qemu-mipsel passes IP_OPTIONS on to no socket");
        return;
    }
    struct sockaddr_in a = loopback(0);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = sizeof a;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    static const unsigned char rr[8] = { 7, 7, 4, 0, 0, 0, 0, 0 }; /* record route, room for 1 */
    ok(l >= 0 && c >= 0 && bind(l, (struct sockaddr *)&a, sizeof a) == 0 &&
           getsockname(l, (struct sockaddr *)&a, &len) == 0 && listen(l, 1) == 0 &&
           setsockopt(c, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr) == 0,
       "a listener, and a client with a record-route option");
    int s = -1;
    errno = 0;
    if (connect(c, (struct sockaddr *)&a, sizeof a) == 0)
        s = accept(l, NULL, NULL);
    ok(s >= 0, "the connection opens (errno %d)", errno);
    static char out[3000], in[3000];
    for (unsigned i = 0; i < sizeof out; i++)
        out[i] = (char)(i * 31 + 7);
    int sent = s >= 0 ? (int)write(c, out, sizeof out) : -1, got = 0;
    while (s >= 0 && got < (int)sizeof in && wait_readable(s) > 0) {
        int n = (int)read(s, in + got, sizeof in - got);
        if (n <= 0)
            break;
        got += n;
    }
    ok(sent == (int)sizeof out && got == (int)sizeof in && !memcmp(in, out, sizeof in),
       "3000 bytes arrive whole (%d sent, %d received)", sent, got);
    close(s);
    close(c);
    close(l);
}

int main(void)
{
    here = on_this_system();
    ttl_rules();
    option_rules();
    tos_privilege();
    multicast_if_and_pktoptions();
    router_alert();
    receive_messages();
    send_messages();
    error_queue();
    error_queue_kinds();
    identifications();
    tcp_with_options();
    return done_testing();
}
