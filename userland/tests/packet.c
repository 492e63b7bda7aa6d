/* Packet sockets on "lo" as a program sees them: a SOCK_RAW socket gets frames with their
   link-layer header and a SOCK_DGRAM socket without it; a socket of every protocol sees outgoing
   frames too (packet type 4) but never its own; a socket of protocol 0 receives nothing until it
   binds; the statistics count and reset on each read; the truncation flag; the name of a bound
   socket. lo is brought up through a Unix socket's device ioctl. Under qemu-mipsel the host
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
#include <sys/ioctl.h>
#include <sys/socket.h>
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

static void hex_diag(const char *tag, const unsigned char *p, int len)
{
    char line[2 * 64 + 1];
    for (int at = 0; at < len; at += 64) {
        int n = len - at < 64 ? len - at : 64;
        for (int i = 0; i < n; i++)
            snprintf(line + 2 * i, 3, "%02x", p[at + i]);
        diag("%s: %s", tag, line);
    }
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
        hex_diag("sent", f[i], flen[i]);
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
    hex_diag("pcap", pcap, plen);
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
    char version[256] = { 0 };
    int vf = open("/proc/version", O_RDONLY, 0);
    if (vf >= 0) {
        read(vf, version, sizeof version - 1);
        close(vf);
    }
    here = !strncmp(version, "Tavro version ", 14);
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
    proc_file();
    return done_testing();
}
