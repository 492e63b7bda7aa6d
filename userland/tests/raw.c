/* Raw IPv4 sockets over the loopback interface as a program sees them: an ICMP echo request sent
   on a raw socket of protocol 1 and its reply, both seen whole (IP header first), the ICMP type
   filter, datagrams sent with a header the program built (its blanks filled in by the kernel:
   source, identification, total length, checksum), the refusal of a built header whose length
   field is short or beyond the data or whose total length is not the data's, the raw-level
   option's errors, and /proc/net/raw. Under qemu-mipsel the host answers the portable part; the
   header refusals and the protocol-0 error are checked only here. Without the capability for raw
   sockets everything is skipped. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <tap.h>
#include <unistd.h>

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
    return done_testing();
}
