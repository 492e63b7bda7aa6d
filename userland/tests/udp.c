/* UDP sockets over the loopback interface as a program sees them: the bind rules (automatic
   ports, a port in use, reuse, an address that is not local), an echo between two sockets over
   127.0.0.1 with the sender's address reported, peeking and truncation, a connected socket whose
   peer has no socket (the port-unreachable answer reported as ECONNREFUSED), the size limit, the
   IP-level TTL option, and the socket's line in /proc/net/udp. Under qemu-mipsel the host
   kernel answers the same; the automatic port numbers, the errors of an unconnected send and of
   a datagram socket of the TCP protocol are checked only here. Also: the names of a connected
   socket and their lengths, the association and its end, broadcast and shared ports, short
   reads and the queue ioctls; here only, how many datagrams of a size a receive buffer holds,
   what each line of /proc/net/sockstat counts, and the names and values lines of /proc/net/snmp
   and /proc/net/netstat. Here lo is brought up first and left up for the programs after this
   one. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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

static int udp_socket(void)
{
    return socket(AF_INET, SOCK_DGRAM, 0);
}

/* A socket bound to 127.0.0.1 on an automatic port; its port in *port. */
static int bound_socket(unsigned short *port)
{
    int fd = udp_socket();
    struct sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

static int readable(int fd)
{
    struct pollfd p = { fd, POLLIN | POLLERR, 0 };
    return poll(&p, 1, 2000) == 1;
}

/* lo up, which gives it 127.0.0.1/8, and that address on it. */
static void lo_up(void)
{
    int u = udp_socket();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(u, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.u.flags & IFF_UP)) {
        ifr.u.flags |= IFF_UP;
        ioctl(u, SIOCSIFFLAGS, &ifr);
    }
    /* An earlier program may have left lo up without its address. */
    if (ioctl(u, SIOCGIFADDR, &ifr) != 0) {
        struct sockaddr_in a = loopback(0);
        memcpy(&ifr.u.addr, &a, sizeof a);
        ioctl(u, SIOCSIFADDR, &ifr);
    }
    close(u);
}

static void creation(void)
{
    int fd = udp_socket();
    ok(fd >= 0, "an IPv4 datagram socket");
    close(fd);
    fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ok(fd >= 0, "an IPv4 datagram socket of protocol 17");
    close(fd);
    if (here) {
        errno = 0;
        ok(socket(AF_INET, SOCK_DGRAM, IPPROTO_TCP) == -1 && errno == ESOCKTNOSUPPORT,
           "a datagram socket of protocol 6: ESOCKTNOSUPPORT");
    } else {
        skip(1, "the host answers EPROTONOSUPPORT");
    }
    errno = 0;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    ok(fd >= 0, "a stream socket: TCP's entry answers protocol 0");
    if (fd >= 0)
        close(fd);
}

static void binding(void)
{
    int a = udp_socket(), b = udp_socket();
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    ok(bind(a, (struct sockaddr *)&any, sizeof any) == 0 &&
           bind(b, (struct sockaddr *)&any, sizeof any) == 0,
       "two binds of port 0");
    struct sockaddr_in na, nb;
    socklen_t la = sizeof na, lb = sizeof nb;
    getsockname(a, (struct sockaddr *)&na, &la);
    getsockname(b, (struct sockaddr *)&nb, &lb);
    if (here)
        ok(ntohs(na.sin_port) == 3072 && ntohs(nb.sin_port) == 3073,
           "automatic ports: 3072, then 3073 (TCP's start-up narrowed the range) (got %u, %u)", ntohs(na.sin_port), ntohs(nb.sin_port));
    else
        ok(na.sin_port != 0 && nb.sin_port != 0 && na.sin_port != nb.sin_port,
           "automatic ports: two different ones");
    ok(la == sizeof na && na.sin_family == AF_INET && na.sin_addr.s_addr == 0,
       "the local name: 16 bytes, family 2, address 0");

    errno = 0;
    ok(bind(a, (struct sockaddr *)&any, sizeof any) == -1 && errno == EINVAL,
       "a second bind of one socket: EINVAL");

    int c = udp_socket();
    struct sockaddr_in taken = loopback(ntohs(na.sin_port));
    errno = 0;
    ok(bind(c, (struct sockaddr *)&taken, sizeof taken) == -1 && errno == EADDRINUSE,
       "a port bound to any address, asked for on 127.0.0.1: EADDRINUSE");
    close(c);

    int r1 = udp_socket(), r2 = udp_socket(), one = 1;
    setsockopt(r1, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(r2, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in shared = loopback(5301);
    ok(bind(r1, (struct sockaddr *)&shared, sizeof shared) == 0 &&
           bind(r2, (struct sockaddr *)&shared, sizeof shared) == 0,
       "two sockets that both allow reuse share a port");
    /* A socket without reuse cannot join the two. */
    int r3 = udp_socket();
    errno = 0;
    ok(bind(r3, (struct sockaddr *)&shared, sizeof shared) == -1 && errno == EADDRINUSE,
       "a third socket without reuse: EADDRINUSE");
    close(r3);
    close(r1);
    close(r2);
    /* Reuse needs both: either order of one socket with it and one without conflicts. */
    for (int order = 0; order < 2; order++) {
        int first = udp_socket(), second = udp_socket();
        setsockopt(order ? second : first, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        errno = 0;
        ok(bind(first, (struct sockaddr *)&shared, sizeof shared) == 0 &&
               bind(second, (struct sockaddr *)&shared, sizeof shared) == -1 && errno == EADDRINUSE,
           "reuse on the %s socket only: the second bind EADDRINUSE", order ? "second" : "first");
        close(first);
        close(second);
    }
    /* Two addresses that do not overlap share a port without reuse. */
    int l1 = udp_socket(), l2 = udp_socket();
    struct sockaddr_in second_lo = loopback(5302), first_lo = loopback(5302);
    second_lo.sin_addr.s_addr = htonl(0x7f000002);
    ok(bind(l1, (struct sockaddr *)&first_lo, sizeof first_lo) == 0 &&
           bind(l2, (struct sockaddr *)&second_lo, sizeof second_lo) == 0,
       "127.0.0.1:5302 and 127.0.0.2:5302 both bound");
    close(l1);
    close(l2);

    int d = udp_socket();
    struct sockaddr_in foreign = loopback(0);
    foreign.sin_addr.s_addr = htonl(0x0a010203);
    errno = 0;
    ok(bind(d, (struct sockaddr *)&foreign, sizeof foreign) == -1 && errno == EADDRNOTAVAIL,
       "binding 10.1.2.3, not an address of this host: EADDRNOTAVAIL");
    errno = 0;
    ok(bind(d, (struct sockaddr *)&foreign, 8) == -1 && errno == EINVAL,
       "an address of 8 bytes: EINVAL");
    close(d);
    close(a);
    close(b);
}

static void echo(void)
{
    unsigned short pa = 0, pb = 0;
    int a = bound_socket(&pa), b = bound_socket(&pb);
    struct sockaddr_in to_b = loopback(pb), from;
    socklen_t flen = sizeof from;
    ok(sendto(a, "ping", 4, 0, (struct sockaddr *)&to_b, sizeof to_b) == 4,
       "four bytes sent to 127.0.0.1");
    char buf[64];
    int n = readable(b) ? (int)recvfrom(b, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen)
                        : -1;
    ok(n == 4 && !memcmp(buf, "ping", 4), "they arrive whole");
    static const unsigned char zero[8];
    ok(flen == sizeof from && from.sin_family == AF_INET && ntohs(from.sin_port) == pa &&
           from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && !memcmp(from.sin_zero, zero, 8),
       "from the sender's port on 127.0.0.1, padding zero");
    ok(sendto(b, "pong!", 5, 0, (struct sockaddr *)&from, flen) == 5, "the reply sent back");
    n = readable(a) ? (int)recv(a, buf, sizeof buf, 0) : -1;
    ok(n == 5 && !memcmp(buf, "pong!", 5), "the reply arrives");

    /* Peeking leaves the datagram; a short buffer truncates it and says so. */
    char big[100];
    for (int i = 0; i < 100; i++)
        big[i] = (char)i;
    sendto(a, big, sizeof big, 0, (struct sockaddr *)&to_b, sizeof to_b);
    readable(b);
    n = (int)recv(b, buf, 10, MSG_PEEK);
    ok(n == 10 && !memcmp(buf, big, 10), "MSG_PEEK: the first 10 bytes");
    struct iovec iov = { buf, 10 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    n = (int)recvmsg(b, &m, 0);
    ok(n == 10 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, big, 10),
       "the same datagram read into 10 bytes: 10, MSG_TRUNC");
    errno = 0;
    ok(recv(b, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN,
       "the rest of it is gone");

    errno = 0;
    static char huge[70000];
    ok(sendto(a, huge, sizeof huge, 0, (struct sockaddr *)&to_b, sizeof to_b) == -1 &&
           errno == EMSGSIZE,
       "a 70000-byte datagram: EMSGSIZE");
    /* A destination's checks: its length, its family (2, or 0 taken as 2), its port. */
    struct sockaddr_in bad = to_b;
    errno = 0;
    ok(sendto(a, "x", 1, 0, (struct sockaddr *)&bad, 15) == -1 && errno == EINVAL,
       "a destination of 15 bytes: EINVAL");
    bad.sin_port = 0;
    errno = 0;
    ok(sendto(a, "x", 1, 0, (struct sockaddr *)&bad, sizeof bad) == -1 && errno == EINVAL,
       "a destination port 0: EINVAL");
    bad = to_b;
    bad.sin_family = AF_UNSPEC;
    ok(sendto(a, "unspec", 6, 0, (struct sockaddr *)&bad, sizeof bad) == 6 && readable(b) &&
           recv(b, buf, sizeof buf, 0) == 6,
       "a destination of family 0 is taken as IPv4");
    bad.sin_family = AF_UNIX;
    errno = 0;
    if (here)
        ok(sendto(a, "x", 1, 0, (struct sockaddr *)&bad, sizeof bad) == -1 && errno == EINVAL,
           "a destination of family 1: EINVAL");
    else
        skip(1, "the host answers EAFNOSUPPORT");
    errno = 0;
    ok(connect(a, (struct sockaddr *)&bad, sizeof bad) == -1 && errno == EAFNOSUPPORT,
       "a connect to family 1: EAFNOSUPPORT");
    errno = 0;
    ok(connect(a, (struct sockaddr *)&to_b, 15) == -1 && errno == EINVAL,
       "a connect with 15 bytes: EINVAL");

    errno = 0;
    ok(sendto(a, "x", 1, MSG_OOB, (struct sockaddr *)&to_b, sizeof to_b) == -1 &&
           errno == EOPNOTSUPP,
       "MSG_OOB: EOPNOTSUPP");
    if (here) {
        errno = 0;
        ok(send(a, "x", 1, 0) == -1 && errno == ENOTCONN,
           "an unconnected send without an address: ENOTCONN");
    } else {
        skip(1, "the host answers EDESTADDRREQ");
    }
    close(a);
    close(b);
}

static void refused(void)
{
    /* The sender holds its own port first: the one freed next is nobody's (an automatic port
       could otherwise be that very one, and the datagram would come back to the sender). */
    unsigned short mine = 0, gone = 0;
    int c = bound_socket(&mine);
    int g = bound_socket(&gone);
    close(g);
    struct sockaddr_in to = loopback(gone);
    ok(connect(c, (struct sockaddr *)&to, sizeof to) == 0, "connect to a port nobody uses");
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    ok(getpeername(c, (struct sockaddr *)&peer, &plen) == 0 && ntohs(peer.sin_port) == gone &&
           peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
       "its peer name is that port on 127.0.0.1");
    ok(send(c, "anyone?", 7, 0) == 7, "a datagram sent there");
    readable(c);
    char buf[16];
    errno = 0;
    ok(recv(c, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == ECONNREFUSED,
       "the port-unreachable answer: ECONNREFUSED");
    errno = 0;
    ok(recv(c, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN,
       "reported once, then EAGAIN");
    struct sockaddr unspec;
    memset(&unspec, 0, sizeof unspec);
    unspec.sa_family = AF_UNSPEC;
    connect(c, &unspec, sizeof unspec);
    /* Unconnected, the same answer is not reported (no extended errors asked for). The sender
       has a fixed port: an automatic one could be the very port just freed. */
    int u = udp_socket();
    struct sockaddr_in fixed = loopback(5309);
    bind(u, (struct sockaddr *)&fixed, sizeof fixed);
    sendto(u, "anyone?", 7, 0, (struct sockaddr *)&to, sizeof to);
    struct pollfd p = { u, POLLIN, 0 };
    poll(&p, 1, 300);
    errno = 0;
    int r = (int)recv(u, buf, sizeof buf, MSG_DONTWAIT);
    ok(r == -1 && errno == EAGAIN,
       "an unconnected socket's datagram to that port: no error reported (got %d, errno %d)", r,
       errno);
    close(u);
    struct sockaddr_in name;
    socklen_t nlen = sizeof name;
    getsockname(c, (struct sockaddr *)&name, &nlen);
    ok(name.sin_port == 0 && name.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
       "the socket, bound to 127.0.0.1:0 before its connect, lost its port, kept its address");
    plen = sizeof peer;
    errno = 0;
    ok(getpeername(c, (struct sockaddr *)&peer, &plen) == -1 && errno == ENOTCONN,
       "after a connect to AF_UNSPEC: no peer");
    close(c);
}

/* The names of a connected socket: a short length truncates the address and reports the full
   16; a negative one is refused. Sending to another address past the association; connecting
   to AF_UNSPEC dissolves it, keeping only what bind fixed. */
static void association(void)
{
    unsigned short pa = 0, pb = 0, pc = 0;
    int a = bound_socket(&pa), b = bound_socket(&pb), c = bound_socket(&pc);
    struct sockaddr_in to_b = loopback(pb), to_c = loopback(pc), name;
    ok(connect(a, (struct sockaddr *)&to_b, sizeof to_b) == 0, "connect to the second socket");

    unsigned char raw[16];
    memset(raw, 0xee, sizeof raw);
    socklen_t len = 4;
    ok(getsockname(a, (struct sockaddr *)raw, &len) == 0 && len == 16 && raw[0] == AF_INET &&
           raw[1] == 0 && raw[2] == (pa >> 8) && raw[3] == (pa & 0xff) && raw[4] == 0xee,
       "getsockname into 4 bytes: family and port only, length 16 reported (got %u)",
       (unsigned)len);
    memset(raw, 0xee, sizeof raw);
    len = 6;
    ok(getpeername(a, (struct sockaddr *)raw, &len) == 0 && len == 16 && raw[3] == (pb & 0xff) &&
           raw[4] == 127 && raw[5] == 0 && raw[6] == 0xee,
       "getpeername into 6 bytes: cut after 6, length 16 reported (got %u)", (unsigned)len);
    memset(raw, 0xee, sizeof raw);
    len = 0;
    ok(getsockname(a, (struct sockaddr *)raw, &len) == 0 && len == 16 && raw[0] == 0xee,
       "getsockname with length 0: nothing written, length 16 reported");
    int neg = -1;
    errno = 0;
    ok(getsockname(a, (struct sockaddr *)raw, (socklen_t *)&neg) == -1 && errno == EINVAL &&
           neg == -1,
       "getsockname with length -1: EINVAL, the length left as it was");

    /* An explicit address goes past the association; the connected peer still filters. */
    ok(sendto(a, "side", 4, 0, (struct sockaddr *)&to_c, sizeof to_c) == 4,
       "a connected socket sends to a third address");
    char buf[32];
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    int n = readable(c) ? (int)recvfrom(c, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen)
                        : -1;
    ok(n == 4 && !memcmp(buf, "side", 4) && ntohs(from.sin_port) == pa,
       "it arrives there, from the connected socket's port");
    errno = 0;
    ok(recv(b, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN,
       "and not at the connected peer");
    struct sockaddr_in to_a = loopback(pa);
    sendto(c, "stranger", 8, 0, (struct sockaddr *)&to_a, sizeof to_a);
    sendto(b, "peer", 4, 0, (struct sockaddr *)&to_a, sizeof to_a);
    n = readable(a) ? (int)recv(a, buf, sizeof buf, 0) : -1;
    ok(n == 4 && !memcmp(buf, "peer", 4), "the connected socket takes only its peer's datagram");
    errno = 0;
    ok(recv(a, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN,
       "the stranger's was not delivered to it");

    /* A socket bound to any address on a fixed port and then connected takes its source from
       the route; AF_UNSPEC gives back the bind's any address and keeps the port. */
    int d = udp_socket();
    struct sockaddr_in any = loopback(5303);
    any.sin_addr.s_addr = 0;
    bind(d, (struct sockaddr *)&any, sizeof any);
    connect(d, (struct sockaddr *)&to_b, sizeof to_b);
    len = sizeof name;
    getsockname(d, (struct sockaddr *)&name, &len);
    ok(name.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(name.sin_port) == 5303,
       "bound to 0.0.0.0:5303 and connected: its name is 127.0.0.1:5303");
    struct sockaddr unspec;
    memset(&unspec, 0, sizeof unspec);
    unspec.sa_family = AF_UNSPEC;
    ok(connect(d, &unspec, sizeof unspec) == 0, "connect to AF_UNSPEC");
    len = sizeof name;
    getsockname(d, (struct sockaddr *)&name, &len);
    ok(name.sin_addr.s_addr == 0 && ntohs(name.sin_port) == 5303,
       "its name is 0.0.0.0:5303 again");
    struct sockaddr_in to_d = loopback(5303);
    sendto(c, "free", 4, 0, (struct sockaddr *)&to_d, sizeof to_d);
    n = readable(d) ? (int)recv(d, buf, sizeof buf, 0) : -1;
    ok(n == 4 && !memcmp(buf, "free", 4), "it takes datagrams from anybody again");
    close(d);

    /* A port the connect chose automatically is given up again. */
    int e = udp_socket();
    connect(e, (struct sockaddr *)&to_b, sizeof to_b);
    len = sizeof name;
    getsockname(e, (struct sockaddr *)&name, &len);
    ok(name.sin_port != 0 && name.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
       "an unbound socket connected: an automatic port on 127.0.0.1");
    connect(e, &unspec, sizeof unspec);
    len = sizeof name;
    getsockname(e, (struct sockaddr *)&name, &len);
    ok(name.sin_port == 0 && name.sin_addr.s_addr == 0,
       "after AF_UNSPEC it has no port and no address");
    close(e);
    close(a);
    close(b);
    close(c);
}

/* Broadcast: sending to or connecting to a broadcast address needs SO_BROADCAST; a bind to a
   broadcast address is allowed (its name stays that address), a bind to an address that is
   not local is not, unless ip_nonlocal_bind is set. A broadcast reaches each socket bound to
   any address on the port; two sockets that share a port by reuse: the later bound one takes
   a unicast datagram. */
static void broadcast(void)
{
    int s = udp_socket();
    struct sockaddr_in bc = loopback(5305);
    bc.sin_addr.s_addr = htonl(0x7fffffff);
    errno = 0;
    ok(sendto(s, "all", 3, 0, (struct sockaddr *)&bc, sizeof bc) == -1 && errno == EACCES,
       "a send to 127.255.255.255 without SO_BROADCAST: EACCES");
    errno = 0;
    ok(connect(s, (struct sockaddr *)&bc, sizeof bc) == -1 && errno == EACCES,
       "a connect to 127.255.255.255 without SO_BROADCAST: EACCES");
    int one = 1, v = 0;
    socklen_t vl = sizeof v;
    getsockopt(s, SOL_SOCKET, SO_BROADCAST, &v, &vl);
    ok(v == 0, "SO_BROADCAST is off at first");
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);

    int r1 = udp_socket(), r2 = udp_socket(), r3 = udp_socket();
    setsockopt(r1, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(r2, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(r3, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in any = loopback(5305), lo = loopback(5305);
    any.sin_addr.s_addr = 0;
    bind(r1, (struct sockaddr *)&any, sizeof any);
    bind(r2, (struct sockaddr *)&any, sizeof any);
    bind(r3, (struct sockaddr *)&lo, sizeof lo);
    ok(sendto(s, "all", 3, 0, (struct sockaddr *)&bc, sizeof bc) == 3,
       "with SO_BROADCAST the send to 127.255.255.255 goes");
    char buf[16];
    int n1 = readable(r1) ? (int)recv(r1, buf, sizeof buf, MSG_DONTWAIT) : -1;
    int n2 = readable(r2) ? (int)recv(r2, buf, sizeof buf, MSG_DONTWAIT) : -1;
    errno = 0;
    int n3 = (int)recv(r3, buf, sizeof buf, MSG_DONTWAIT);
    ok(n1 == 3 && n2 == 3, "both sockets bound to 0.0.0.0:5305 get a copy (%d, %d)", n1, n2);
    ok(n3 == -1 && errno == EAGAIN, "the one bound to 127.0.0.1:5305 gets none");
    close(r3);

    struct sockaddr_in to = loopback(5305);
    sendto(s, "one", 3, 0, (struct sockaddr *)&to, sizeof to);
    n2 = readable(r2) ? (int)recv(r2, buf, sizeof buf, MSG_DONTWAIT) : -1;
    errno = 0;
    n1 = (int)recv(r1, buf, sizeof buf, MSG_DONTWAIT);
    ok(n2 == 3 && n1 == -1 && errno == EAGAIN,
       "a datagram to 127.0.0.1:5305 goes to the later of the two sharing sockets only");
    close(r1);
    close(r2);
    close(s);

    /* The limited broadcast from a bound source goes out of that source's interface, a
       broadcast route as well. */
    unsigned short mine = 0;
    s = bound_socket(&mine);
    struct sockaddr_in limited = loopback(5305);
    limited.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    errno = 0;
    ok(sendto(s, "all", 3, 0, (struct sockaddr *)&limited, sizeof limited) == -1 &&
           errno == EACCES,
       "a send to 255.255.255.255 from 127.0.0.1 without SO_BROADCAST: EACCES (errno %d)", errno);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ok(sendto(s, "all", 3, 0, (struct sockaddr *)&limited, sizeof limited) == 3,
       "with SO_BROADCAST it goes");
    close(s);

    int b = udp_socket();
    struct sockaddr_in name;
    socklen_t len = sizeof name;
    struct sockaddr_in all = loopback(5306);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ok(bind(b, (struct sockaddr *)&all, sizeof all) == 0 &&
           getsockname(b, (struct sockaddr *)&name, &len) == 0 &&
           name.sin_addr.s_addr == htonl(INADDR_BROADCAST),
       "bind to 255.255.255.255: allowed, and its name is that address");
    close(b);

    if (here) {
        int f = open("/proc/sys/net/ipv4/ip_nonlocal_bind", O_RDWR, 0);
        ok(f >= 0 && write(f, "1\n", 2) == 2, "ip_nonlocal_bind set");
        int d = udp_socket();
        struct sockaddr_in foreign = loopback(5307);
        foreign.sin_addr.s_addr = htonl(0x0a010203);
        len = sizeof name;
        ok(bind(d, (struct sockaddr *)&foreign, sizeof foreign) == 0 &&
               getsockname(d, (struct sockaddr *)&name, &len) == 0 &&
               name.sin_addr.s_addr == htonl(0x0a010203),
           "with it a bind to 10.1.2.3 succeeds and names that address");
        close(d);
        if (f >= 0) {
            lseek(f, 0, SEEK_SET);
            write(f, "0\n", 2);
            close(f);
        }
    } else {
        skip(2, "setting ip_nonlocal_bind needs the host's root");
    }
}

/* What a short read reports: MSG_PEEK into a short buffer sets MSG_TRUNC and leaves the
   datagram; recvmsg's msg_namelen is 16 whatever room was offered (a short room is cut: qemu-mipsel
   writes past it, so the byte after the room is looked at only here); the queue ioctls,
   the time stamp of the last read and the owner. */
static void reading(void)
{
    unsigned short pa = 0, pb = 0;
    int a = bound_socket(&pa), b = bound_socket(&pb);
    struct sockaddr_in to_b = loopback(pb);
    int v = -1;
    ok(ioctl(b, FIONREAD, &v) == 0 && v == 0, "FIONREAD on an empty queue: 0");
    char big[100];
    memset(big, 'x', sizeof big);
    sendto(a, "short", 5, 0, (struct sockaddr *)&to_b, sizeof to_b);
    sendto(a, big, sizeof big, 0, (struct sockaddr *)&to_b, sizeof to_b);
    readable(b);
    for (int i = 0; i < 50; i++) {
        struct pollfd p = { b, POLLIN, 0 };
        poll(&p, 1, 10);
    }
    v = -1;
    ok(ioctl(b, FIONREAD, &v) == 0 && v == 5,
       "FIONREAD with 5 and 100 bytes queued: the first datagram's 5 (got %d)", v);
    v = -1;
    ok(ioctl(a, TIOCOUTQ, &v) == 0 && v == 0, "SIOCOUTQ of the sender: 0 once sent (got %d)", v);
    errno = 0;
    ok(ioctl(b, FIONREAD, (int *)0) == -1 && errno == EFAULT, "FIONREAD to a null address: EFAULT");

    /* The time stamp of the last datagram read (none yet: ENOENT), and the socket's owner. */
    unsigned stamp[2] = { 0, 0 };
    errno = 0;
    ok(ioctl(b, 0x8906, stamp) == -1 && errno == ENOENT, "SIOCGSTAMP before a read: ENOENT");
    int me = getpid(), owner = -1;
    ok(ioctl(b, 0x8004667c, &me) == 0 && ioctl(b, 0x4004667b, &owner) == 0 && owner == me,
       "FIOSETOWN to this process, FIOGETOWN gives it back (%d)", owner);
    owner = -1;
    ok(ioctl(b, 0x40047309, &owner) == 0 && owner == me, "SIOCGPGRP gives the same owner");
    /* A command neither UDP nor the socket family knows goes on to the interface requests,
       which read a 32-byte request first and then refuse it (the host answers ENOTTY). */
    if (here) {
        char request[32];
        memset(request, 0, sizeof request);
        errno = 0;
        ok(ioctl(b, 0x12345, request) == -1 && errno == EINVAL, "an unknown command: EINVAL");
        errno = 0;
        ok(ioctl(b, 0x12345, (void *)0) == -1 && errno == EFAULT,
           "an unknown command with a null argument: EFAULT, the request is read first");
    } else {
        skip(2, "the host answers ENOTTY");
    }

    char buf[128];
    struct iovec iov = { buf, 3 };
    struct msghdr m;
    struct sockaddr_in from;
    unsigned char room[64];
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_name = room;
    m.msg_namelen = sizeof room;
    int n = (int)recvmsg(b, &m, MSG_PEEK);
    ok(n == 3 && (m.msg_flags & MSG_TRUNC) && m.msg_namelen == 16,
       "MSG_PEEK into 3 bytes: 3, MSG_TRUNC, msg_namelen 16 of 64");
    memset(room, 0xee, sizeof room);
    iov.iov_len = sizeof buf;
    m.msg_namelen = 8;
    m.msg_flags = 0;
    n = (int)recvmsg(b, &m, 0);
    memcpy(&from, room, 8);
    ok(n == 5 && !memcmp(buf, "short", 5) && !(m.msg_flags & MSG_TRUNC) && m.msg_namelen == 16 &&
           ntohs(from.sin_port) == pa && (room[8] == 0xee || !here),
       "then the whole of it, the name cut to 8 bytes and msg_namelen 16 (got %d, flags %#x, "
       "namelen %u, port %u, byte 8 %#x)", n, (unsigned)m.msg_flags, (unsigned)m.msg_namelen,
       ntohs(from.sin_port), room[8]);
    struct timeval now;
    gettimeofday(&now, NULL);
    ok(ioctl(b, 0x8906, stamp) == 0 && stamp[0] <= (unsigned)now.tv_sec &&
           stamp[0] + 5 >= (unsigned)now.tv_sec && stamp[1] < 1000000,
       "after a read SIOCGSTAMP gives its arrival time (%u.%06u, now %u)", stamp[0], stamp[1],
       (unsigned)now.tv_sec);
    m.msg_name = NULL;
    m.msg_namelen = 77;
    iov.iov_len = 10;
    if (here) {
        n = (int)recv(b, buf, 10, MSG_TRUNC);
        ok(n == 10, "recv of 10 bytes with MSG_TRUNC asked: 10, the copied length (got %d)", n);
    } else {
        n = (int)recvmsg(b, &m, 0);
        skip(1, "the host answers the datagram's whole length");
    }
    (void)n;
    errno = 0;
    ok(recv(b, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN, "both read");
    close(a);
    close(b);
}

static void options(void)
{
    int fd = udp_socket();
    int v = 0;
    socklen_t len = sizeof v;
    ok(getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 64 && len == 4,
       "IP_TTL is 64 at first");
    v = 0;
    errno = 0;
    ok(setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v) == -1 && errno == EINVAL,
       "IP_TTL 0: EINVAL");
    v = 256;
    errno = 0;
    ok(setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v) == -1 && errno == EINVAL,
       "IP_TTL 256: EINVAL");
    v = 7;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v);
    v = -1;
    ok(setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v) == 0, "IP_TTL -1 is accepted");
    len = sizeof v;
    getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len);
    ok(v == 64, "and means the default, 64");
    errno = 0;
    len = sizeof v;
    if (here)
        ok(getsockopt(fd, IPPROTO_IP, IP_MTU, &v, &len) == -1 && errno == ENOTCONN,
           "IP_MTU of an unconnected socket: ENOTCONN");
    else
        skip(1, "qemu-mipsel does not pass IP_MTU on");
    close(fd);
}

/* How many datagrams a receive buffer holds. Each is charged its buffer's true size: the sender's
   buffer of payload + 8 + 20 + 16 (lo's header room) + 15 bytes, rounded up to 32, and the
   144-byte head record; the next one is refused when the charge would reach the buffer's size
   (not only pass it). SO_RCVBUF 2048 gives a buffer of 4096: 13 datagrams of 100 bytes (304
   each), 3 of 1000 (1232), 1 of 3000 (3216), 19 of 1 (208); SO_RCVBUF 1520 gives 3040, which
   ten of 100 bytes would fill exactly: 9. Under a host kernel the sizes are its own. */
static void receive_buffer(void)
{
    static const struct {
        int payload, so_rcvbuf, fit;
    } cases[] = {
        { 100, 2048, 13 }, { 1000, 2048, 3 }, { 3000, 2048, 1 }, { 1, 2048, 19 }, { 100, 1520, 9 },
    };
    if (!here) {
        skip((int)(sizeof cases / sizeof cases[0]), "the host charges datagrams its own sizes");
        return;
    }
    static char payload[3000];
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unsigned short port = 0;
        int r = bound_socket(&port), s = udp_socket();
        int want = cases[i].so_rcvbuf;
        setsockopt(r, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
        struct sockaddr_in to = loopback(port);
        int sent = 0;
        for (int k = 0; k < cases[i].fit + 5; k++)
            sent += sendto(s, payload, (size_t)cases[i].payload, 0, (struct sockaddr *)&to,
                           sizeof to) == cases[i].payload;
        int got = 0;
        while (recv(r, payload, sizeof payload, MSG_DONTWAIT) == cases[i].payload)
            got++;
        is_int(got, cases[i].fit, "a receive buffer of %d holds %d datagrams of %d bytes (%d sent)",
               2 * cases[i].so_rcvbuf, cases[i].fit, cases[i].payload, sent);
        close(r);
        close(s);
    }
}

static char text[16384];

static void proc_net_udp(void)
{
    unsigned short port = 0;
    int fd = bound_socket(&port);
    int f = open("/proc/net/udp", O_RDONLY, 0);
    int n = 0, k;
    while (f >= 0 && n < (int)sizeof text - 1 && (k = (int)read(f, text + n, 300)) > 0)
        n += k;
    if (f >= 0)
        close(f);
    text[n > 0 ? n : 0] = 0;
    char *nl = strchr(text, '\n');
    ok(nl && strstr(text, "sl  local_address rem_address   st tx_queue") &&
           strstr(text, "sl  local_address") < nl,
       "/proc/net/udp starts with its header");
    /* For the host's ss (tests/guest/check_ss_udp_raw.py). */
    diag("udp port: %u", port);
    diag_lines("proc: net/udp", text);
    char want[32];
    snprintf(want, sizeof want, ": 0100007F:%04X 00000000:0000 07 ", port);
    ok(strstr(text, want) != NULL, "a line for 127.0.0.1:%u, unconnected", port);
    if (here) {
        int lines_ok = n > 0 && n % 128 == 0;
        for (int i = 127; lines_ok && i < n; i += 128)
            lines_ok = text[i] == '\n';
        ok(lines_ok, "every line 128 bytes");
    } else {
        skip(1, "the host pads its lines differently");
    }
    close(fd);
}

/* The fields of one /proc/net/udp line, split at blanks. */
static int line_fields(const char *line, char field[12][24])
{
    int n = 0;
    while (*line && *line != '\n' && n < 12) {
        while (*line == ' ')
            line++;
        int k = 0;
        while (*line && *line != ' ' && *line != '\n') {
            if (k < 23)
                field[n][k++] = *line;
            line++;
        }
        field[n][k] = 0;
        if (k)
            n++;
    }
    return n;
}

static unsigned long number(const char *s, int base)
{
    unsigned long v = 0;
    for (; *s; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'A' && *s <= 'F' ? *s - 'A' + 10 : -1;
        if (d < 0 || d >= base)
            break;
        v = v * (unsigned long)base + (unsigned long)d;
    }
    return v;
}

static void read_proc_net_udp(void)
{
    int f = open("/proc/net/udp", O_RDONLY, 0);
    int n = 0, k;
    while (f >= 0 && n < (int)sizeof text - 1 && (k = (int)read(f, text + n, 300)) > 0)
        n += k;
    if (f >= 0)
        close(f);
    text[n > 0 ? n : 0] = 0;
}

/* The line of the socket whose local part is `local` ("0100007F:0C07"), in field; 0 if none. */
static int udp_line(const char *local, char field[12][24])
{
    for (char *l = strchr(text, '\n'); l && l[1]; l = strchr(l + 1, '\n'))
        if (line_fields(l + 1, field) >= 10 && !strcmp(field[1], local))
            return 1;
    return 0;
}

/* A bound socket with a datagram waiting and a connected one: queues, state, peer, owner and
   inode in their lines. */
static void proc_net_udp_lines(void)
{
    unsigned short pa = 0, pc = 0;
    int a = bound_socket(&pa), c = bound_socket(&pc);
    struct sockaddr_in to_a = loopback(pa);
    connect(c, (struct sockaddr *)&to_a, sizeof to_a);
    send(c, "queued", 6, 0);
    readable(a);
    read_proc_net_udp();
    char field[12][24], want[32];
    struct stat st;
    fstat(a, &st);
    snprintf(want, sizeof want, "0100007F:%04X", pa);
    int found = udp_line(want, field);
    ok(found && !strcmp(field[2], "00000000:0000") && !strcmp(field[3], "07") &&
           !strncmp(field[4], "00000000:", 9) && number(field[4] + 9, 16) > 6 &&
           number(field[7], 10) == (unsigned long)getuid() &&
           number(field[8], 10) == 0 && number(field[9], 10) == (unsigned long)st.st_ino,
       "the bound socket: state 07, tx 0, rx its datagram, owner uid %u, inode %lu",
       (unsigned)getuid(), (unsigned long)st.st_ino);
    if (here && found)
        ok(number(field[0], 10) == (unsigned long)(pa & 127) &&
               field[0][strlen(field[0]) - 1] == ':' && strlen(field[4]) == 17,
           "its slot is its chain, port & 127 (%s)", field[0]);
    else
        skip(1, "the host numbers its slots by its own hash");
    fstat(c, &st);
    snprintf(want, sizeof want, "0100007F:%04X", pc);
    char peer[16];
    snprintf(peer, sizeof peer, "0100007F:%04X", pa);
    found = udp_line(want, field);
    ok(found && !strcmp(field[2], peer) && !strcmp(field[3], "01") &&
           !strcmp(field[4], "00000000:00000000") &&
           number(field[9], 10) == (unsigned long)st.st_ino,
       "the connected socket: its peer, state 01, queues empty, its inode");
    close(a);
    close(c);
}

/* /proc/net/sockstat's counts, read back to back with the changes (this system only: on a host
   other programs open sockets meanwhile). -1 where a figure is missing. */
struct sockstat {
    int used, tcp_inuse, tcp_alloc, udp, raw;
};

/* The number after key in s, or -1. */
static int number_after(const char *s, const char *key)
{
    const char *p = strstr(s, key);
    if (!p)
        return -1;
    p += strlen(key);
    int v = 0;
    if (*p < '0' || *p > '9')
        return -1;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

static struct sockstat sockstat(void)
{
    static char s[512];
    struct sockstat c = { -1, -1, -1, -1, -1 };
    if (read_text("/proc/net/sockstat", s, sizeof s) <= 0)
        return c;
    c.used = number_after(s, "sockets: used ");
    c.tcp_inuse = number_after(s, "\nTCP: inuse ");
    c.tcp_alloc = number_after(s, " alloc ");
    c.udp = number_after(s, "\nUDP: inuse ");
    c.raw = number_after(s, "\nRAW: inuse ");
    return c;
}

/* What each line counts: every socket in "sockets: used"; a UDP socket once it has a port; a
   raw socket at once (its protocol is its number); a TCP socket in "alloc" from its creation and
   in "inuse" once hashed (listening). */
static void sockstat_counts(void)
{
    if (!here) {
        skip(6, "the host's other programs change its counts");
        return;
    }
    struct sockstat a = sockstat();
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockstat b = sockstat();
    ok(b.used == a.used + 1 && b.udp == a.udp, "a new UDP socket: sockets used %d -> %d, UDP in use %d -> %d",
       a.used, b.used, a.udp, b.udp);
    struct sockaddr_in any = loopback(0);
    bind(u, (struct sockaddr *)&any, sizeof any);
    struct sockstat c = sockstat();
    is_int(c.udp, a.udp + 1, "bound to a port, it is in use");
    int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    struct sockstat d = sockstat();
    ok(r >= 0 && d.raw == c.raw + 1 && d.used == c.used + 1, "a raw ICMP socket is in use at once (%d -> %d)",
       c.raw, d.raw);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    struct sockstat e = sockstat();
    ok(e.tcp_alloc == d.tcp_alloc + 1 && e.tcp_inuse == d.tcp_inuse,
       "a new TCP socket is allocated (%d -> %d), not in use (%d -> %d)", d.tcp_alloc, e.tcp_alloc,
       d.tcp_inuse, e.tcp_inuse);
    struct sockaddr_in l = loopback(0);
    bind(t, (struct sockaddr *)&l, sizeof l);
    listen(t, 1);
    struct sockstat f = sockstat();
    is_int(f.tcp_inuse, e.tcp_inuse + 1, "listening, it is in use");
    close(t);
    close(r);
    close(u);
    struct sockstat g = sockstat();
    ok(g.used == a.used && g.udp == a.udp && g.raw == a.raw && g.tcp_inuse == a.tcp_inuse &&
           g.tcp_alloc == a.tcp_alloc,
       "closed, every count is as before (%d %d %d %d %d)", g.used, g.udp, g.raw, g.tcp_inuse, g.tcp_alloc);
}

/* The names lines of /proc/net/snmp and /proc/net/netstat, each followed by a values line of as
   many numbers. Here every line is exactly the one below; a modern host (under qemu-mipsel)
   has appended counters to the Ip, Tcp and Udp lines, whose names start as these, and has
   changed the Icmp and TcpExt lines, which are checked here only. */
static const struct {
    const char *file, *names;
    int host_prefix;
} snmp_lines[] = {
    { "/proc/net/snmp",
      "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos "
      "InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs "
      "ReasmFails FragOKs FragFails FragCreates", 1 },
    { "/proc/net/snmp",
      "Icmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos "
      "InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors "
      "OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps "
      "OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps", 0 },
    { "/proc/net/snmp",
      "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
      "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts", 1 },
    { "/proc/net/snmp", "Udp: InDatagrams NoPorts InErrors OutDatagrams", 1 },
    { "/proc/net/netstat",
      "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned "
      "OfoPruned OutOfWindowIcmps LockDroppedIcmps ArpFilter TW TWRecycled TWKilled PAWSPassive "
      "PAWSActive PAWSEstab DelayedACKs DelayedACKLocked DelayedACKLost ListenOverflows ListenDrops "
      "TCPPrequeued TCPDirectCopyFromBacklog TCPDirectCopyFromPrequeue TCPPrequeueDropped TCPHPHits "
      "TCPHPHitsToUser TCPPureAcks TCPHPAcks TCPRenoRecovery TCPSackRecovery TCPSACKReneging "
      "TCPFACKReorder TCPSACKReorder TCPRenoReorder TCPTSReorder TCPFullUndo TCPPartialUndo "
      "TCPDSACKUndo TCPLossUndo TCPLoss TCPLostRetransmit TCPRenoFailures TCPSackFailures "
      "TCPLossFailures TCPFastRetrans TCPForwardRetrans TCPSlowStartRetrans TCPTimeouts "
      "TCPRenoRecoveryFail TCPSackRecoveryFail TCPSchedulerFailed TCPRcvCollapsed TCPDSACKOldSent "
      "TCPDSACKOfoSent TCPDSACKRecv TCPDSACKOfoRecv TCPAbortOnSyn TCPAbortOnData TCPAbortOnClose "
      "TCPAbortOnMemory TCPAbortOnTimeout TCPAbortOnLinger TCPAbortFailed TCPMemoryPressures", 0 },
};

static int words_in(const char *s, const char *end)
{
    int n = 0;
    for (; s < end; s++)
        n += *s == ' ';
    return n;
}

static void snmp_texts(void)
{
    static char text[4096];
    for (unsigned i = 0; i < sizeof snmp_lines / sizeof snmp_lines[0]; i++) {
        const char *names = snmp_lines[i].names;
        const char *colon = strchr(names, ':');
        if (!here && !snmp_lines[i].host_prefix) {
            skip(2, "a modern host's %.*s line differs", (int)(colon - names), names);
            continue;
        }
        read_text(snmp_lines[i].file, text, sizeof text);
        /* The group's names line (the first line starting with the group). */
        const char *line = text;
        size_t glen = (size_t)(colon - names) + 1;
        while (line && strncmp(line, names, glen))
            line = (line = strchr(line, '\n')) ? line + 1 : NULL;
        const char *end = line ? strchr(line, '\n') : NULL;
        size_t len = strlen(names);
        int same = end && (here ? (size_t)(end - line) == len : (size_t)(end - line) >= len) &&
                   !strncmp(line, names, len) && (here || end - line == (long)len || line[len] == ' ');
        ok(same, "%s: the %.*s names", snmp_lines[i].file, (int)(colon - names), names);
        /* Then the values: the group again, as many numbers as names. */
        const char *values = end ? end + 1 : NULL;
        const char *vend = values ? strchr(values, '\n') : NULL;
        ok(vend && !strncmp(values, names, glen) && words_in(values, vend) == words_in(line, end),
           "%s: as many %.*s values as names", snmp_lines[i].file, (int)(colon - names), names);
    }
    if (!here) {
        skip(1, "the host's forwarding and TTL are its own");
        return;
    }
    read_text("/proc/net/snmp", text, sizeof text);
    const char *v = strstr(text, "\nIp: "); /* the values line: the names line is the first */
    ok(v && !strncmp(v, "\nIp: 2 64 ", 10), "the Ip values begin with 2 (not forwarding) and 64");
}

int main(void)
{
    here = on_this_system();
    if (here)
        lo_up();
    creation();
    binding();
    echo();
    refused();
    association();
    broadcast();
    reading();
    options();
    receive_buffer();
    proc_net_udp();
    proc_net_udp_lines();
    sockstat_counts();
    snmp_texts();
    return done_testing();
}
