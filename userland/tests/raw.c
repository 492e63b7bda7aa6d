/* Raw IPv4 sockets over the loopback interface as a program sees them: an ICMP echo request sent
   on a raw socket of protocol 1 and its reply, both seen whole (IP header first), the ICMP type
   filter, datagrams sent with a header the program built (its blanks filled in by the kernel:
   source, identification, total length, checksum), the refusal of a built header whose length
   field is short or beyond the data or whose total length is not the data's, the raw-level
   option's errors, and /proc/net/raw; then the socket calls' rules: a copy for every matching
   socket with bound and connected addresses as filters, the source named on receipt, truncation,
   the refusals of bind and send, the filter's partial set and read-back, a hard error reaching a
   connected socket, and the fields of a built header. Under qemu-mipsel the host answers the
   portable part; the header refusals, the protocol-0 error and the rows where a modern host
   answers otherwise by design are checked only here. Without the capability for raw sockets
   everything is skipped. */
#include <abi/packet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <tap.h>
#include <unistd.h>

#include "lo_capture.h"

#define TEST_PROTO 253 /* the protocol number kept for experiments */

static int here;

static struct sockaddr_in loopback(void)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static unsigned short inet_sum(const void *p, int len)
{
    const unsigned char *b = p;
    unsigned long s = 0;
    for (int i = 0; i + 1 < len; i += 2)
        s += (unsigned)(b[i] << 8 | b[i + 1]);
    if (len & 1)
        s += (unsigned)b[len - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

/* The next datagram within two seconds, or -1. */
static int next_datagram(int fd, unsigned char *buf, int size)
{
    struct pollfd p = { fd, POLLIN, 0 };
    if (poll(&p, 1, 2000) != 1)
        return -1;
    return (int)recv(fd, buf, size, MSG_DONTWAIT);
}

/* The next ICMP message of the given type and identifier, or -1. */
static int next_icmp(int fd, unsigned char *buf, int size, int type, unsigned short id)
{
    for (int i = 0; i < 8; i++) {
        int n = next_datagram(fd, buf, size);
        if (n < 0)
            return -1;
        int hl = (buf[0] & 15) * 4;
        if (n >= hl + 8 && buf[hl] == type && !memcmp(buf + hl + 4, &id, 2))
            return n;
    }
    return -1;
}

static void echo(void)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ok(fd >= 0, "a raw socket of protocol 1");
    unsigned short id = htons((unsigned short)getpid());
    unsigned char msg[8 + 16];
    memset(msg, 0, sizeof msg);
    msg[0] = 8; /* echo request */
    memcpy(msg + 4, &id, 2);
    msg[7] = 1;
    memcpy(msg + 8, "raw socket echo!", 16);
    unsigned short sum = htons(inet_sum(msg, sizeof msg));
    memcpy(msg + 2, &sum, 2);
    struct sockaddr_in to = loopback();
    ok(sendto(fd, msg, sizeof msg, 0, (struct sockaddr *)&to, sizeof to) == (int)sizeof msg,
       "an echo request sent to 127.0.0.1");
    unsigned char buf[256];
    int n = next_icmp(fd, buf, sizeof buf, 8, id);
    ok(n == 20 + (int)sizeof msg && buf[0] == 0x45 && buf[9] == IPPROTO_ICMP,
       "the request itself is seen whole, with its IP header");
    n = next_icmp(fd, buf, sizeof buf, 0, id);
    ok(n == 20 + (int)sizeof msg && !memcmp(buf + 28, msg + 8, 16) && buf[21] == 0,
       "the echo reply: type 0 code 0, the payload returned");
    ok(n > 0 && inet_sum(buf + 20, n - 20) == 0 && inet_sum(buf, 20) == 0,
       "its ICMP and IP checksums are right");

    /* Bit 8 of the filter drops echo requests; replies still come. */
    unsigned filter = 1u << 8;
    ok(setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0, "ICMP_FILTER set");
    msg[7] = 2;
    memset(msg + 2, 0, 2);
    sum = htons(inet_sum(msg, sizeof msg));
    memcpy(msg + 2, &sum, 2);
    sendto(fd, msg, sizeof msg, 0, (struct sockaddr *)&to, sizeof to);
    n = next_datagram(fd, buf, sizeof buf);
    ok(n > 20 && buf[20] == 0, "with requests filtered, the first message seen is the reply");
    unsigned got = 0;
    socklen_t len = sizeof got;
    if (here)
        ok(getsockopt(fd, SOL_RAW, ICMP_FILTER, &got, &len) == 0 && got == filter && len == 4,
           "the filter reads back");
    else
        skip(1, "qemu-mipsel does not read the raw-level option back");
    close(fd);
}

static void options(void)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    unsigned filter = 0;
    errno = 0;
    ok(setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == -1 && errno == EOPNOTSUPP,
       "ICMP_FILTER on a raw socket of protocol 17: EOPNOTSUPP");
    close(fd);
    fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    errno = 0;
    ok(setsockopt(fd, SOL_RAW, 2, &filter, sizeof filter) == -1 && errno == ENOPROTOOPT,
       "raw-level option 2: ENOPROTOOPT");
    close(fd);
    if (here) {
        errno = 0;
        ok(socket(AF_INET, SOCK_RAW, 0) == -1 && errno == ESOCKTNOSUPPORT,
           "a raw socket of protocol 0: ESOCKTNOSUPPORT");
    } else {
        skip(1, "the host answers EPROTONOSUPPORT");
    }
}

/* A header for TEST_PROTO from 0.0.0.0 to 127.0.0.1, identification and total length 0. */
static int build(unsigned char *d, int payload)
{
    memset(d, 0, 20);
    d[0] = 0x45;
    d[8] = 64;
    d[9] = TEST_PROTO;
    unsigned dst = htonl(INADDR_LOOPBACK);
    memcpy(d + 16, &dst, 4);
    for (int i = 0; i < payload; i++)
        d[20 + i] = (unsigned char)('a' + i);
    return 20 + payload;
}

static void header_include(void)
{
    int rx = socket(AF_INET, SOCK_RAW, TEST_PROTO);
    int tx = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int v = 0;
    socklen_t len = sizeof v;
    ok(getsockopt(tx, IPPROTO_IP, IP_HDRINCL, &v, &len) == 0 && v == 1,
       "protocol 255 builds its own headers");
    unsigned char d[64], buf[128];
    int dlen = build(d, 12);
    struct sockaddr_in to = loopback();
    ok(sendto(tx, d, dlen, 0, (struct sockaddr *)&to, sizeof to) == dlen,
       "a datagram with a built header sent");
    int n = next_datagram(rx, buf, sizeof buf);
    unsigned lo = htonl(INADDR_LOOPBACK);
    ok(n == dlen && !memcmp(buf + 12, &lo, 4), "it arrives with the source filled in");
    ok(n == dlen && buf[2] == 0 && buf[3] == dlen && inet_sum(buf, 20) == 0,
       "its total length and checksum filled in");
    ok(n == dlen && !memcmp(buf + 20, d + 20, 12), "the payload as built");

    if (here) {
        static const struct {
            unsigned char ver_ihl;
            int len;
            unsigned short tot_len;
            const char *what;
        } bad[] = {
            { 0x44, 32, 0, "a header length of 4 words" },
            { 0x4f, 32, 0, "a header length of 60 bytes in 32" },
            { 0x45, 16, 0, "16 bytes, shorter than a header" },
            { 0x45, 32, 40, "a total length of 40 for 32 bytes" },
        };
        for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
            build(d, 12);
            d[0] = bad[i].ver_ihl;
            d[2] = (unsigned char)(bad[i].tot_len >> 8);
            d[3] = (unsigned char)bad[i].tot_len;
            errno = 0;
            ok(sendto(tx, d, bad[i].len, 0, (struct sockaddr *)&to, sizeof to) == -1 &&
                   errno == EINVAL,
               "a built header with %s: EINVAL", bad[i].what);
        }
        errno = 0;
        ok(recv(rx, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN,
           "none of them was sent");
    } else {
        skip(5, "the host's checks of a built header differ");
    }
    close(tx);
    close(rx);
}

static char text[8192];

/* A raw socket bound to 127.0.0.2 sends to 127.0.0.1, where no socket takes its protocol: the
   protocol-unreachable answer reaches it as an error report (ENOPROTOOPT, type 3 code 2, from
   127.0.0.1), carrying the bytes after the datagram's IP header; one quoting fewer than 8 bytes
   after it is passed on to nobody. Here only: qemu-mipsel passes the host's report on
   unconverted. */
static void protocol_unreachable_report(void)
{
    if (!here) {
        skip(3, "qemu-mipsel does not convert the error report");
        return;
    }
    int fd = socket(AF_INET, SOCK_RAW, TEST_PROTO - 1);
    struct sockaddr_in me = loopback();
    me.sin_addr.s_addr = htonl(0x7f000002);
    int on = 1;
    ok(bind(fd, (struct sockaddr *)&me, sizeof me) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0,
       "a raw socket of protocol %d bound to 127.0.0.2 asks for error reports", TEST_PROTO - 1);
    struct sockaddr_in to = loopback();
    char none[8];
    sendto(fd, "nobody", 6, 0, (struct sockaddr *)&to, sizeof to);
    struct pollfd p = { fd, POLLIN, 0 };
    poll(&p, 1, 500);
    ok(recv(fd, none, sizeof none, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno == EAGAIN,
       "6 bytes: the answer quotes fewer than 8 after the header, and no report comes");
    sendto(fd, "nobody here", 11, 0, (struct sockaddr *)&to, sizeof to);
    poll(&p, 1, 2000);
    char data[32], control[128];
    struct iovec iov = { data, sizeof data };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    int n = (int)recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    struct sock_extended_err ee;
    struct sockaddr_in offender;
    memset(&ee, 0, sizeof ee);
    memset(&offender, 0, sizeof offender);
    struct cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&m) : NULL;
    if (c && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
        memcpy(&ee, CMSG_DATA(c), sizeof ee);
        memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
    }
    ok(n == 11 && !memcmp(data, "nobody here", 11) && ee.ee_errno == ENOPROTOOPT &&
           ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 && ee.ee_code == 2 &&
           offender.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
       "its report: the data sent, ENOPROTOOPT, type 3 code 2, from 127.0.0.1 (%d, errno %u)", n,
       (unsigned)ee.ee_errno);
    close(fd);
}

static void proc_net_raw(void)
{
    int fd = socket(AF_INET, SOCK_RAW, TEST_PROTO);
    int f = open("/proc/net/raw", O_RDONLY, 0);
    int n = 0, k;
    while (f >= 0 && n < (int)sizeof text - 1 && (k = (int)read(f, text + n, 100)) > 0)
        n += k;
    if (f >= 0)
        close(f);
    text[n > 0 ? n : 0] = 0;
    char *nl = strchr(text, '\n');
    ok(nl && strstr(text, "sl  local_address rem_address   st tx_queue") < nl,
       "/proc/net/raw starts with its header");
    /* For the host's ss (tests/guest/check_ss_udp_raw.py). */
    diag_lines("proc: net/raw", text);
    ok(strstr(text, ": 00000000:00FD 00000000:0000 07 ") != NULL,
       "a line for the socket of protocol 253, unbound and unconnected");
    if (here) {
        int lines_ok = n > 0 && n % 128 == 0;
        for (int i = 127; lines_ok && i < n; i += 128)
            lines_ok = text[i] == '\n';
        ok(lines_ok, "every line 128 bytes");
    } else {
        skip(1, "the host pads its lines differently");
    }
    /* Bound to 127.0.0.1 and connected to 127.0.0.2: both addresses as their bytes lie in
       memory, read as one word, and state 1. */
    int bc = socket(AF_INET, SOCK_RAW, TEST_PROTO);
    struct sockaddr_in one = loopback(), two = loopback();
    two.sin_addr.s_addr = htonl(0x7f000002);
    bind(bc, (struct sockaddr *)&one, sizeof one);
    connect(bc, (struct sockaddr *)&two, sizeof two);
    static char again[8192];
    read_text("/proc/net/raw", again, sizeof again);
    ok(strstr(again, ": 0100007F:00FD 0200007F:0000 01 ") != NULL,
       "a bound and connected socket's line: 0100007F:00FD 0200007F:0000 01");
    close(bc);
    /* A read from offset 128 starts at the first socket's line; a 100-byte read gives 100. */
    if (here) {
        char part[128];
        f = open("/proc/net/raw", O_RDONLY, 0);
        k = f >= 0 && lseek(f, 128, SEEK_SET) == 128 ? (int)read(f, part, 100) : -1;
        if (f >= 0)
            close(f);
        ok(k == 100 && n >= 256 && !memcmp(part, text + 128, 100),
           "100 bytes read at offset 128: the first socket's line (%d)", k);
    } else {
        skip(1, "the host's lines are not 128 bytes");
    }
    close(fd);
}

static int write_text_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY, 0);
    if (fd < 0)
        return -1;
    int n = (int)write(fd, text, strlen(text));
    close(fd);
    return n;
}

/* --- ICMP's other answers and its counters ----------------------------------------------- */

/* One counter of the Icmp lines of /proc/net/snmp, or -1. */
static long icmp_counter(const char *name)
{
    return snmp_counter("Icmp", name);
}

/* Sends an ICMP message of len bytes (its checksum filled in) to 127.0.0.1. */
static void send_icmp(int fd, unsigned char *m, int len)
{
    memset(m + 2, 0, 2);
    unsigned short sum = htons(inet_sum(m, len));
    memcpy(m + 2, &sum, 2);
    struct sockaddr_in to = loopback();
    sendto(fd, m, (size_t)len, 0, (struct sockaddr *)&to, sizeof to);
}

static void timestamp_and_counters(void)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned short id = htons((unsigned short)(getpid() + 1));
    /* A timestamp request: the reply keeps identifier, sequence and originate time and gives
       the receive and transmit times, milliseconds since midnight UT. */
    unsigned char ts[20] = { 13, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4 };
    memcpy(ts + 4, &id, 2);
    send_icmp(fd, ts, sizeof ts);
    unsigned char buf[256];
    int n = next_icmp(fd, buf, sizeof buf, 14, id);
    unsigned rx = 0, tx = 0;
    if (n == 40) {
        memcpy(&rx, buf + 32, 4);
        memcpy(&tx, buf + 36, 4);
        rx = ntohl(rx);
        tx = ntohl(tx);
    }
    ok(n == 40 && buf[21] == 0 && buf[27] == 7 && !memcmp(buf + 28, ts + 8, 4) &&
           rx < 86400000u && tx >= rx && tx - rx < 1000 && inet_sum(buf + 20, 20) == 0,
       "a timestamp request is answered: type 14, 20 bytes, originate kept, times of today "
       "(%d bytes, %u, %u)",
       n, rx, tx);
    if (!here) {
        skip(8, "the counters are this system's /proc/net/snmp");
        close(fd);
        return;
    }
    static const struct {
        const char *what;
        unsigned char msg[36];
        int len;
        const char *counter; /* the type's input counter, grown by one */
        int in_errors;       /* InErrors grows by one */
        int reply;           /* the type of an answer, or -1 */
    } rows[] = {
        { "a timestamp request without its times is refused",
          { 13, 0, 0, 0, 0, 0, 0, 8, 9, 9 }, 10, "InTimestamps", 1, 14 },
        { "type 19 is an error", { 19, 0, 0, 0, 0, 0, 0, 9 }, 8, NULL, 1, -1 },
        { "an address-mask request is counted, not answered",
          { 17, 0, 0, 0, 0, 0, 0, 10, 255, 0, 0, 0 }, 12, "InAddrMasks", 0, 18 },
        { "a destination unreachable of code 16 is counted and ignored",
          { 3, 16, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127,
            0, 0, 1, 0x1d, 0x4c, 0x1d, 0x4d, 0, 8, 0, 0 },
          36, "InDestUnreachs", 0, -1 },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        unsigned char m[36];
        memcpy(m, rows[i].msg, sizeof m);
        memcpy(m + 4, &id, 2);
        long msgs = icmp_counter("InMsgs"), errors = icmp_counter("InErrors");
        long in = rows[i].counter ? icmp_counter(rows[i].counter) : 0;
        send_icmp(fd, m, rows[i].len);
        int answered =
            rows[i].reply >= 0 && next_icmp(fd, buf, sizeof buf, rows[i].reply, id) > 0;
        if (rows[i].reply < 0) {
            struct pollfd p = { fd, POLLIN, 0 };
            poll(&p, 1, 300);
        }
        long in2 = rows[i].counter ? icmp_counter(rows[i].counter) : 0;
        ok(!answered && icmp_counter("InMsgs") == msgs + 1 &&
               icmp_counter("InErrors") == errors + rows[i].in_errors &&
               in2 == in + (rows[i].counter != NULL),
           "%s: InMsgs + 1, InErrors + %d%s%s", rows[i].what, rows[i].in_errors,
           rows[i].counter ? ", " : "", rows[i].counter ? rows[i].counter : "");
    }
    /* Echo requests ignored while icmp_echo_ignore_all is set, answered again after. */
    unsigned char echo[8] = { 8, 0, 0, 0, 0, 0, 0, 11 };
    memcpy(echo + 4, &id, 2);
    long ins = icmp_counter("InEchos"), reps = icmp_counter("OutEchoReps");
    int set = write_text_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1\n") > 0;
    send_icmp(fd, echo, sizeof echo);
    int answered = next_icmp(fd, buf, sizeof buf, 0, id) > 0;
    write_text_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0\n");
    ok(set && !answered && icmp_counter("InEchos") == ins + 1 &&
           icmp_counter("OutEchoReps") == reps,
       "icmp_echo_ignore_all 1: the request is counted and not answered");
    echo[7] = 12;
    send_icmp(fd, echo, sizeof echo);
    long msgs = icmp_counter("OutMsgs");
    answered = next_icmp(fd, buf, sizeof buf, 0, id) > 0;
    ok(answered && icmp_counter("InEchos") == ins + 2 && icmp_counter("OutEchoReps") == reps + 1 &&
           icmp_counter("InEchoReps") >= 1 && icmp_counter("OutMsgs") >= msgs,
       "icmp_echo_ignore_all 0: answered again, InEchos and OutEchoReps + 1");

    /* An echo request to lo's broadcast address is answered from 127.0.0.1, unless
       icmp_echo_ignore_broadcasts is set: then it is an error. */
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    struct sockaddr_in bcast = loopback();
    bcast.sin_addr.s_addr = htonl(0x7fffffff);
    for (int ignore = 1; ignore >= 0; ignore--) {
        write_text_file("/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts", ignore ? "1\n" : "0\n");
        echo[7] = (unsigned char)(13 + ignore);
        memset(echo + 2, 0, 2);
        unsigned short sum = htons(inet_sum(echo, sizeof echo));
        memcpy(echo + 2, &sum, 2);
        long errors = icmp_counter("InErrors");
        int s = (int)sendto(fd, echo, sizeof echo, 0, (struct sockaddr *)&bcast, sizeof bcast);
        int n = next_icmp(fd, buf, sizeof buf, 0, id);
        if (ignore)
            ok(s == (int)sizeof echo && n < 0 && icmp_counter("InErrors") == errors + 1,
               "icmp_echo_ignore_broadcasts 1: an echo to 127.255.255.255 is an error, unanswered");
        else
            ok(s == (int)sizeof echo && n == 28 && buf[12] == 127 && buf[15] == 1,
               "icmp_echo_ignore_broadcasts 0: answered from 127.0.0.1 (%d)", n);
    }
    close(fd);
}

/* --- the capture for the host's decoder ---------------------------------------------------- */

/* Here, the IPv4 frames lo receives while the later sections send (lo_capture.h), checked by
   the host's tshark with the IP and ICMP checksums validated (tests/guest/net_decoders.py raw). */
static unsigned char pcap[32768];
static struct lo_capture capture = { .fd = -1 };

/* --- the socket calls' rules ---------------------------------------------------------------- */

/* The protocol numbers of this run's sockets below, among the unassigned ones (144 to 243) and
   chosen by the process number, so that a copy of this program running at the same time on
   the host (whose loopback all share) is unlikely to see them or send on them. */
static int run_proto, unreachable_proto;

static struct sockaddr_in lo_host(unsigned last)
{
    struct sockaddr_in a = loopback();
    a.sin_addr.s_addr = htonl(0x7f000000u | last);
    return a;
}

/* Sends len bytes of a test pattern on fd to 127.0.0.last; the send's result. */
static int send_to(int fd, int len, unsigned last)
{
    static unsigned char pattern[128];
    for (int i = 0; i < (int)sizeof pattern; i++)
        pattern[i] = (unsigned char)(i * 3 + 1);
    struct sockaddr_in to = lo_host(last);
    return (int)sendto(fd, pattern, (size_t)len, 0, (struct sockaddr *)&to, sizeof to);
}

/* How many datagrams fd holds now (each read and dropped), waiting up to 300 ms for the first. */
static int drain(int fd)
{
    unsigned char buf[256];
    struct pollfd p = { fd, POLLIN, 0 };
    poll(&p, 1, 300);
    int n = 0;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        n++;
    return n;
}

/* Delivery to every matching socket, the addresses a socket is bound or connected to as
   filters, the datagram's source returned, and truncation. */
static void delivery(void)
{
    int a = socket(AF_INET, SOCK_RAW, run_proto), b = socket(AF_INET, SOCK_RAW, run_proto);
    int tx = socket(AF_INET, SOCK_RAW, run_proto);
    int to3 = socket(AF_INET, SOCK_RAW, run_proto), from2 = socket(AF_INET, SOCK_RAW, run_proto);
    struct sockaddr_in three = lo_host(3), two = lo_host(2), one = loopback();
    /* The connected one is bound first: connecting would bind it to the route's source, which
       this system takes from the destination (127.0.0.2) and the host from lo's route. */
    ok(bind(to3, (struct sockaddr *)&three, sizeof three) == 0 &&
           bind(from2, (struct sockaddr *)&one, sizeof one) == 0 &&
           connect(from2, (struct sockaddr *)&two, sizeof two) == 0,
       "one socket bound to 127.0.0.3, one bound to 127.0.0.1 and connected to 127.0.0.2");
    /* From 127.0.0.1 to 127.0.0.1: both unbound sockets and the sender itself. */
    send_to(tx, 40, 1);
    int got_a = drain(a), got_b = drain(b), got_tx = drain(tx);
    int got_3 = drain(to3), got_2 = drain(from2);
    ok(got_a == 1 && got_b == 1 && got_tx == 1 && got_3 == 0 && got_2 == 0,
       "to 127.0.0.1: a copy for each unbound socket, none for the bound or connected one "
       "(%d %d %d %d %d)", got_a, got_b, got_tx, got_3, got_2);
    send_to(tx, 40, 3);
    got_a = drain(a), got_b = drain(b), drain(tx), got_3 = drain(to3), got_2 = drain(from2);
    ok(got_a == 1 && got_b == 1 && got_3 == 1 && got_2 == 0,
       "to 127.0.0.3: the bound socket too (%d %d %d %d)", got_a, got_b, got_3, got_2);
    /* A sender bound to 127.0.0.2 sends from it: the connected socket takes that. */
    int tx2 = socket(AF_INET, SOCK_RAW, run_proto);
    bind(tx2, (struct sockaddr *)&two, sizeof two);
    send_to(tx2, 40, 1);
    unsigned char buf[256];
    struct sockaddr_in from;
    memset(&from, 0x55, sizeof from);
    socklen_t flen = sizeof from;
    struct pollfd p = { from2, POLLIN, 0 };
    poll(&p, 1, 2000);
    int n = (int)recvfrom(from2, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
    static const unsigned char zero[8];
    ok(n == 60 && flen == sizeof from && from.sin_family == AF_INET && from.sin_port == 0 &&
           from.sin_addr.s_addr == htonl(0x7f000002) && !memcmp(from.sin_zero, zero, 8),
       "from 127.0.0.2: the connected socket gets it, the source named as 127.0.0.2 port 0 "
       "(%d)", n);
    ok(n == 60 && !memcmp(buf + 12, &two.sin_addr, 4) && buf[9] == run_proto,
       "the datagram carries its IP header, its source 127.0.0.2");
    drain(a), drain(b), drain(tx), drain(tx2), drain(to3);
    /* A send without a name goes to the connected address. */
    ok(send(from2, "to the peer", 11, 0) == 11, "the connected socket sends without a name");
    n = next_datagram(a, buf, sizeof buf);
    ok(n == 31 && !memcmp(buf + 16, &two.sin_addr, 4) && !memcmp(buf + 20, "to the peer", 11),
       "it goes to 127.0.0.2 (%d)", n);
    drain(a), drain(b), drain(tx), drain(tx2), drain(from2);
    /* Connecting with family 0 disconnects, and like a datagram socket with no port of its own
       the socket leaves the table: it hears nothing more, its address given up. */
    struct sockaddr_in unspec;
    memset(&unspec, 0, sizeof unspec);
    ok(connect(from2, (struct sockaddr *)&unspec, sizeof unspec) == 0,
       "connect with family 0 disconnects");
    send_to(tx2, 40, 1);
    send_to(tx, 40, 1);
    got_a = drain(a), got_2 = drain(from2);
    ok(got_a == 2 && got_2 == 0, "the disconnected socket hears nothing more (%d %d)", got_a,
       got_2);
    drain(b), drain(tx), drain(tx2);

    /* A read shorter than the datagram: what fits, the truncate flag, the rest gone. */
    send_to(tx, 40, 1);
    send_to(tx, 8, 1);
    poll(&(struct pollfd){ a, POLLIN, 0 }, 1, 2000);
    unsigned char ten[10];
    struct iovec iov = { ten, sizeof ten };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    n = (int)recvmsg(a, &m, MSG_DONTWAIT);
    ok(n == 10 && (m.msg_flags & MSG_TRUNC) && ten[0] == 0x45,
       "10 bytes of a 60-byte datagram: 10, with MSG_TRUNC (%d, flags %#x, %#x)", n, ten[0],
       (unsigned)m.msg_flags);
    n = next_datagram(a, buf, sizeof buf);
    ok(n == 28, "the next read is the next datagram (%d)", n);

    /* A peek leaves the datagram queued; a read then tells its time through SIOCGSTAMP, or
       with SO_TIMESTAMP in a control message of level SOL_SOCKET, type 29. */
    send_to(tx, 40, 1);
    poll(&(struct pollfd){ a, POLLIN, 0 }, 1, 2000);
    unsigned char again[128];
    n = (int)recv(a, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    int m2 = (int)recv(a, again, sizeof again, MSG_DONTWAIT);
    struct timeval tv = { 0, 0 };
    ok(n == 60 && m2 == 60 && !memcmp(buf, again, 60), "a peek leaves the datagram queued");
    ok(ioctl(a, 0x8906, &tv) == 0 && tv.tv_sec > 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000,
       "SIOCGSTAMP after the read: its time (%ld.%06ld)", tv.tv_sec, tv.tv_usec);
    int on = 1;
    setsockopt(a, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    send_to(tx, 40, 1);
    poll(&(struct pollfd){ a, POLLIN, 0 }, 1, 2000);
    union {
        char space[CMSG_SPACE(sizeof(struct timeval))];
        struct cmsghdr align;
    } u;
    struct iovec biov = { buf, sizeof buf };
    memset(&m, 0, sizeof m);
    m.msg_iov = &biov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = sizeof u.space;
    n = (int)recvmsg(a, &m, MSG_DONTWAIT);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    struct timeval got = { 0, 0 };
    if (c && c->cmsg_len == CMSG_LEN(sizeof got))
        memcpy(&got, CMSG_DATA(c), sizeof got);
    ok(n == 60 && c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP &&
           got.tv_sec >= tv.tv_sec && got.tv_usec >= 0 && got.tv_usec < 1000000,
       "SO_TIMESTAMP: the time in a control message of type 29 (%ld)", got.tv_sec);
    drain(a);
    /* No bytes: an empty datagram, its header alone; with MSG_CONFIRM and MSG_PROBE nothing
       leaves and the call answers 0. */
    struct sockaddr_in lo = loopback();
    ok(sendto(tx, "", 0, 0, (struct sockaddr *)&lo, sizeof lo) == 0 &&
           next_datagram(a, buf, sizeof buf) == 20,
       "a send of no bytes: a datagram of its header alone");
    ok(sendto(tx, "", 0, MSG_CONFIRM | MSG_PROBE, (struct sockaddr *)&lo, sizeof lo) == 0 &&
           drain(a) == 0,
       "with MSG_CONFIRM and MSG_PROBE: 0, and nothing sent");
    ok(sendto(tx, "probe", 5, MSG_PROBE, (struct sockaddr *)&lo, sizeof lo) == 5 &&
           drain(a) == 0,
       "5 bytes with MSG_PROBE: 5, and nothing sent");
    close(tx2);
    close(from2);
    close(to3);
    close(tx);
    close(b);
    close(a);
}

/* The refusals of bind, connect and send, each row on a fresh socket. */
static void refusals(void)
{
    static unsigned char big[65536];
    enum { BIND, SEND, SEND_NONAME, BIND_AFTER_CONNECT, RECV };
    static const struct {
        const char *what;
        int op;
        unsigned addr;     /* host order */
        int family, alen;  /* of the name */
        int len, flags;
        int err;           /* 0: the call succeeds */
        int host_differs;  /* a modern host answers otherwise by design */
    } rows[] = {
        { "bind to 10.9.9.9, no address of this host", BIND, 0x0a090909, AF_INET, 16, 0, 0,
          EADDRNOTAVAIL, 0 },
        { "bind to 127.0.0.2", BIND, 0x7f000002, AF_INET, 16, 0, 0, 0, 0 },
        { "bind to 0.0.0.0", BIND, 0, AF_INET, 16, 0, 0, 0, 0 },
        { "bind with a 15-byte name", BIND, 0x7f000001, AF_INET, 15, 0, 0, EINVAL, 0 },
        { "bind after connect", BIND_AFTER_CONNECT, 0x7f000001, AF_INET, 16, 0, 0, EINVAL, 0 },
        { "send of 65536 bytes", SEND, 0x7f000001, AF_INET, 16, 65536, 0, EMSGSIZE, 0 },
        { "send of 65535 bytes, too long for a datagram with its header", SEND, 0x7f000001,
          AF_INET, 16, 65535, 0, EMSGSIZE, 0 },
        { "send with MSG_OOB", SEND, 0x7f000001, AF_INET, 16, 8, MSG_OOB, EOPNOTSUPP, 0 },
        { "send with a 15-byte name", SEND, 0x7f000001, AF_INET, 15, 8, 0, EINVAL, 0 },
        { "send to lo's broadcast address without SO_BROADCAST", SEND, 0x7fffffff, AF_INET, 16,
          8, 0, EACCES, 0 },
        { "send with a name of family 0", SEND, 0x7f000001, 0, 16, 8, 0, 0, 0 },
        /* The host answers EAFNOSUPPORT. */
        { "send with a name of family 1", SEND, 0x7f000001, AF_UNIX, 16, 8, 0, EINVAL, 1 },
        /* The host answers EDESTADDRREQ. */
        { "send without a name, unconnected", SEND_NONAME, 0, 0, 0, 8, 0, EINVAL, 1 },
        { "recv with MSG_OOB", RECV, 0, 0, 0, 8, MSG_OOB, EOPNOTSUPP, 0 },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        if (rows[i].host_differs && !here) {
            skip(1, "the host answers otherwise: %s", rows[i].what);
            continue;
        }
        int fd = socket(AF_INET, SOCK_RAW, run_proto);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = (sa_family_t)rows[i].family;
        a.sin_addr.s_addr = htonl(rows[i].addr);
        int r;
        errno = 0;
        switch (rows[i].op) {
        case BIND:
            r = bind(fd, (struct sockaddr *)&a, (socklen_t)rows[i].alen);
            break;
        case BIND_AFTER_CONNECT:
            r = connect(fd, (struct sockaddr *)&a, sizeof a);
            if (r == 0)
                r = bind(fd, (struct sockaddr *)&a, (socklen_t)rows[i].alen);
            break;
        case SEND:
            r = (int)sendto(fd, big, (size_t)rows[i].len, rows[i].flags, (struct sockaddr *)&a,
                            (socklen_t)rows[i].alen);
            break;
        case SEND_NONAME:
            r = (int)send(fd, big, (size_t)rows[i].len, rows[i].flags);
            break;
        default:
            r = (int)recv(fd, big, (size_t)rows[i].len, rows[i].flags | MSG_DONTWAIT);
            break;
        }
        int e = r < 0 ? errno : 0;
        if (rows[i].err)
            ok(r == -1 && e == rows[i].err, "%s: errno %d (%d, errno %d)", rows[i].what,
               rows[i].err, r, e);
        else
            ok(r >= 0, "%s: accepted (errno %d)", rows[i].what, e);
        close(fd);
    }
    /* The socket's name carries its protocol as the port; connected, it still has no peer
       name, having no peer port. */
    int named = socket(AF_INET, SOCK_RAW, run_proto);
    struct sockaddr_in me, peer = lo_host(3), two = lo_host(2);
    socklen_t mlen = sizeof me;
    memset(&me, 0x55, sizeof me);
    ok(getsockname(named, (struct sockaddr *)&me, &mlen) == 0 && mlen == sizeof me &&
           me.sin_family == AF_INET && me.sin_port == htons((unsigned short)run_proto) &&
           me.sin_addr.s_addr == 0,
       "getsockname: 0.0.0.0, the protocol as the port (%d)", ntohs(me.sin_port));
    bind(named, (struct sockaddr *)&two, sizeof two);
    connect(named, (struct sockaddr *)&peer, sizeof peer);
    mlen = sizeof me;
    ok(getsockname(named, (struct sockaddr *)&me, &mlen) == 0 &&
           me.sin_addr.s_addr == two.sin_addr.s_addr &&
           me.sin_port == htons((unsigned short)run_proto),
       "bound to 127.0.0.2: its address, the same port");
    mlen = sizeof me;
    errno = 0;
    ok(getpeername(named, (struct sockaddr *)&me, &mlen) == -1 && errno == ENOTCONN,
       "connected, getpeername: ENOTCONN (errno %d)", errno);
    close(named);
    /* With SO_BROADCAST the broadcast send leaves. */
    int fd = socket(AF_INET, SOCK_RAW, run_proto), on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ok(send_to(fd, 8, 0xffffff) == 8, "with SO_BROADCAST the broadcast send leaves");
    close(fd);
}

/* The ICMP filter: types 32 and above always pass; a shorter value sets only the filter's
   first bytes; the read-back's length rules (here only: qemu-mipsel does not pass the read on). */
static void icmp_filter(void)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned all = 0xffffffffu;
    ok(setsockopt(fd, SOL_RAW, ICMP_FILTER, &all, sizeof all) == 0, "a filter of every type");
    unsigned short id = htons((unsigned short)(getpid() + 2));
    unsigned char m[8] = { 40, 0, 0, 0, 0, 0, 0, 1 };
    memcpy(m + 4, &id, 2);
    send_icmp(fd, m, sizeof m);
    unsigned char buf[128];
    int n = next_icmp(fd, buf, sizeof buf, 40, id);
    ok(n == 28 && buf[20] == 40, "a message of type 40 still comes through (%d)", n);
    if (!here) {
        skip(4, "qemu-mipsel does not read the raw-level option back");
        close(fd);
        return;
    }
    unsigned short low = 0x0102;
    unsigned got = 0;
    socklen_t len = sizeof got;
    ok(setsockopt(fd, SOL_RAW, ICMP_FILTER, &low, sizeof low) == 0 &&
           getsockopt(fd, SOL_RAW, ICMP_FILTER, &got, &len) == 0 && len == 4 &&
           got == 0xffff0102u,
       "2 bytes set only the filter's first two (%#x)", got);
    unsigned char two[4] = { 0xee, 0xee, 0xee, 0xee };
    len = 2;
    ok(getsockopt(fd, SOL_RAW, ICMP_FILTER, two, &len) == 0 && len == 2 && two[0] == 0x02 &&
           two[1] == 0x01 && two[2] == 0xee,
       "a 2-byte read gives the first two bytes and length 2");
    len = 64;
    got = 0;
    ok(getsockopt(fd, SOL_RAW, ICMP_FILTER, &got, &len) == 0 && len == 4 && got == 0xffff0102u,
       "a 64-byte read gives 4");
    len = (socklen_t)-1;
    errno = 0;
    ok(getsockopt(fd, SOL_RAW, ICMP_FILTER, &got, &len) == -1 && errno == EINVAL,
       "a negative length: EINVAL");
    close(fd);
}

/* A connected socket hears of a hard error (protocol unreachable) on its next call without
   IP_RECVERR; an unconnected one without IP_RECVERR hears nothing. Each socket is bound to
   127.0.0.2 and sends to 127.0.0.1, so that it does not take its own datagram. */
static void errors_without_recverr(void)
{
    struct sockaddr_in two = lo_host(2), one = loopback();
    int c = socket(AF_INET, SOCK_RAW, unreachable_proto);
    ok(bind(c, (struct sockaddr *)&two, sizeof two) == 0 &&
           connect(c, (struct sockaddr *)&one, sizeof one) == 0 && send(c, "nobody here", 11, 0) == 11,
       "a socket of protocol %d connected to 127.0.0.1 sends", unreachable_proto);
    struct pollfd p = { c, POLLIN, 0 };
    poll(&p, 1, 2000);
    char buf[64];
    errno = 0;
    int r = (int)recv(c, buf, sizeof buf, MSG_DONTWAIT);
    ok(r == -1 && errno == ENOPROTOOPT, "its next read reports ENOPROTOOPT (%d, errno %d)", r,
       errno);
    errno = 0;
    r = (int)recv(c, buf, sizeof buf, MSG_DONTWAIT);
    ok(r == -1 && errno == EAGAIN, "once (errno %d)", errno);
    close(c);
    int u = socket(AF_INET, SOCK_RAW, unreachable_proto);
    bind(u, (struct sockaddr *)&two, sizeof two);
    sendto(u, "nobody here", 11, 0, (struct sockaddr *)&one, sizeof one);
    p.fd = u;
    poll(&p, 1, 300);
    errno = 0;
    r = (int)recv(u, buf, sizeof buf, MSG_DONTWAIT);
    ok(r == -1 && errno == EAGAIN, "unconnected, the same error is not reported (errno %d)",
       errno);
    close(u);
}

/* With IP_RECVERR, an error about a datagram whose header the program built reports that
   datagram from its IP header on; one about a datagram whose header the kernel built, from the
   byte after it (the program's own data). Each sender is bound to 127.0.0.2 and sends to
   127.0.0.1, where nobody takes the protocol. */
static void error_report_data(void)
{
    struct sockaddr_in two = lo_host(2), one = loopback();
    for (int built = 1; built >= 0; built--) {
        /* A socket of the datagram's own protocol, which reports are matched against. */
        int fd = socket(AF_INET, SOCK_RAW, unreachable_proto);
        int on = 1;
        bind(fd, (struct sockaddr *)&two, sizeof two);
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &built, sizeof built);
        unsigned char d[64];
        int dlen = 11;
        if (built) {
            dlen = build(d, 11);
            d[9] = (unsigned char)unreachable_proto;
        } else {
            memcpy(d, "nobody here", 11);
        }
        sendto(fd, d, (size_t)dlen, 0, (struct sockaddr *)&one, sizeof one);
        struct pollfd p = { fd, POLLIN, 0 };
        poll(&p, 1, 2000);
        unsigned char data[64], control[128];
        struct iovec iov = { data, sizeof data };
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        int n = (int)recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (built)
            ok(n == dlen && data[0] == 0x45 && data[9] == unreachable_proto &&
                   !memcmp(data + 12, &two.sin_addr, 4) && !memcmp(data + 20, d + 20, 11),
               "a built header: the report's data is the datagram from its header (%d)", n);
        else
            ok(n == dlen && !memcmp(data, "nobody here", 11),
               "a header of the kernel's: the report's data is what was sent (%d)", n);
        close(fd);
    }
}

/* A built header's fields: an identification given is kept, 0 stays 0 with DF and is chosen
   without it; a wrong checksum is replaced; options set on the socket refuse the send. */
static void header_fields(void)
{
    int rx = socket(AF_INET, SOCK_RAW, run_proto);
    int tx = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    struct sockaddr_in to = loopback();
    static const struct {
        const char *what;
        unsigned short id, frag_off, check;
    } rows[] = {
        { "identification 0x1234 is kept", 0x1234, 0, 0 },
        { "identification 0 with DF stays 0", 0, 0x4000, 0 },
        { "a wrong checksum is replaced", 0x4321, 0, 0xbeef },
    };
    unsigned char d[64], buf[128];
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int dlen = build(d, 8);
        d[9] = (unsigned char)run_proto;
        d[4] = (unsigned char)(rows[i].id >> 8);
        d[5] = (unsigned char)rows[i].id;
        d[6] = (unsigned char)(rows[i].frag_off >> 8);
        d[7] = (unsigned char)rows[i].frag_off;
        d[10] = (unsigned char)(rows[i].check >> 8);
        d[11] = (unsigned char)rows[i].check;
        sendto(tx, d, dlen, 0, (struct sockaddr *)&to, sizeof to);
        int n = next_datagram(rx, buf, sizeof buf);
        ok(n == dlen && (buf[4] << 8 | buf[5]) == rows[i].id &&
               (buf[6] << 8 | buf[7]) == rows[i].frag_off && inet_sum(buf, 20) == 0,
           "%s (%d, id %#x)", rows[i].what, n, n >= 6 ? buf[4] << 8 | buf[5] : 0);
    }
    /* Identification 0 without DF: each datagram gets one, and not the same twice running. */
    unsigned ids[2] = { 0, 0 };
    int n = 0;
    for (int k = 0; k < 2; k++) {
        int dlen = build(d, 8);
        d[9] = (unsigned char)run_proto;
        sendto(tx, d, dlen, 0, (struct sockaddr *)&to, sizeof to);
        n = next_datagram(rx, buf, sizeof buf);
        ids[k] = n == dlen ? (unsigned)(buf[4] << 8 | buf[5]) : 0;
    }
    ok(n > 0 && ids[0] != ids[1], "identification 0 without DF is chosen (%#x, %#x)", ids[0],
       ids[1]);
    static const unsigned char rr[8] = { 1, 7, 7, 4, 0, 0, 0, 0 };
    int dlen = build(d, 8);
    errno = 0;
    if (here)
        ok(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr) == 0 &&
               sendto(tx, d, dlen, 0, (struct sockaddr *)&to, sizeof to) == -1 && errno == EINVAL,
           "with IP options set, a built header is refused: EINVAL (errno %d)", errno);
    else
        skip(1, "qemu-mipsel does not pass IP_OPTIONS on");
    close(tx);
    /* A built header is sent whole or not at all: one byte past lo's MTU is refused. Here
       only: the host's lo takes any datagram. */
    if (here) {
        static unsigned char whole[65536];
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "lo");
        int mtu = ioctl(u, SIOCGIFMTU, &ifr) == 0 ? ifr.u.ivalue : -1;
        close(u);
        tx = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        build(whole, 0);
        whole[9] = (unsigned char)run_proto;
        errno = 0;
        ok(mtu > 0 && sendto(tx, whole, (size_t)mtu + 1, 0, (struct sockaddr *)&to, sizeof to) == -1 &&
               errno == EMSGSIZE,
           "a built datagram of lo's MTU + 1 (%d): EMSGSIZE (errno %d)", mtu + 1, errno);
        ok(mtu > 0 && sendto(tx, whole, (size_t)mtu, 0, (struct sockaddr *)&to, sizeof to) == mtu,
           "one of the MTU leaves");
        int waiting = -1;
        struct pollfd p = { rx, POLLIN, 0 };
        poll(&p, 1, 2000);
        ok(ioctl(rx, FIONREAD, &waiting) == 0 && waiting == mtu,
           "FIONREAD: the length of the datagram waiting, its header included (%d)", waiting);
        close(tx);
    } else {
        skip(3, "the host's lo takes any datagram");
    }
    close(rx);
}

int main(void)
{
    here = on_this_system();
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) {
        skip(1, "no raw-network capability here (errno %d)", errno);
        return done_testing();
    }
    close(probe);
    echo();
    options();
    header_include();
    protocol_unreachable_report();
    proc_net_raw();
    timestamp_and_counters();
    run_proto = 144 + getpid() % 100;
    unreachable_proto = 144 + (getpid() + 50) % 100;
    delivery();
    refusals();
    icmp_filter();
    if (here)
        capture_open(&capture, pcap, sizeof pcap);
    errors_without_recverr();
    capture_drain(&capture);
    header_fields();
    capture_drain(&capture);
    error_report_data();
    capture_print(&capture, 10);
    return done_testing();
}
