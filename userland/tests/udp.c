/* UDP sockets over the loopback interface as a program sees them: the bind rules (automatic
   ports, a port in use, reuse, an address that is not local), an echo between two sockets over
   127.0.0.1 with the sender's address reported, peeking and truncation, a connected socket whose
   peer has no socket (the port-unreachable answer reported as ECONNREFUSED), the size limit, the
   IP-level TTL option, and the socket's line in /proc/net/udp. Under qemu-mipsel the host
   kernel answers the same; the automatic port numbers, the errors of an unconnected send and of
   a datagram socket of the TCP protocol are checked only here. Here lo is brought up
   first and left up for the programs after this one. */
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
    close(r1);
    close(r2);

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
    plen = sizeof peer;
    errno = 0;
    ok(getpeername(c, (struct sockaddr *)&peer, &plen) == -1 && errno == ENOTCONN,
       "after a connect to AF_UNSPEC: no peer");
    close(c);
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

int main(void)
{
    here = on_this_system();
    if (here)
        lo_up();
    creation();
    binding();
    echo();
    refused();
    options();
    proc_net_udp();
    return done_testing();
}
