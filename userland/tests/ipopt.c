/* IP header options and multicast memberships of IPv4 sockets over the loopback interface: the
   IP_OPTIONS socket option set and read back (padding, the user's source-route form, refusals),
   a UDP datagram carrying record-route and timestamp options delivered with both filled (the
   sender's slot and the receiver's), received headers with a faulty option answered by an ICMP
   parameter problem that points at the faulty byte (seen on a raw socket of protocol 1), and
   IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP with their errors. Under qemu-mipsel the host answers
   the parameter problems and the portable joins (qemu-mipsel does not pass IP_OPTIONS on); the
   raw-socket part needs the raw-network capability. The frames lo received meanwhile are
   printed as "# pcap:" lines for the host's decoder (tests/guest/net_decoders.py). */
#include <abi/packet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <tap.h>
#include <unistd.h>

#include "lo_capture.h"

/* Set once at the top of main from on_this_system(). When zero, the capture, the IP_OPTIONS tests,
   the rate-limit change and the joins by index are left out. */
static int here;

/* --- the capture for the host's decoder ---------------------------------------------------- */

/* The frames lo receives while the options are exercised (lo_capture.h). */
static unsigned char pcap[16384];
/* The fd of -1 stands until capture_open runs. Where tap_open opens nothing, faulty_options still
   passes this object to capture_drain and relies on that starting value. */
static struct lo_capture capture = { .fd = -1 };

static void tap_open(void)
{
    if (here)
        capture_open(&capture, pcap, sizeof pcap);
}

/* Takes the port in host order. The raw-socket senders pass 0, since a raw socket has no ports and
   needs just the address. */
static struct sockaddr_in loopback(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* The Internet checksum over big-endian 16-bit words, returned in host order, so callers apply
   htons before storing it. The checksum field must be zero while it is computed. */
static unsigned short inet_sum(const void *p, int len)
{
    const unsigned char *b = p;
    unsigned long s = 0;
    for (int i = 0; i + 1 < len; i += 2)
        s += (unsigned)(b[i] << 8 | b[i + 1]);
    /* An odd last byte counts as the high half of a word whose low half is zero. */
    if (len & 1)
        s += (unsigned)b[len - 1] << 8;
    /* Folding can carry again, hence a loop: 0x1ffff gives 0xffff + 1 = 0x10000, which a second
       round turns into 1. */
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

/* A timeout (0) and a failed poll (-1) both count as not readable, so a lost datagram costs the
   caller at most ms milliseconds instead of a hang. */
static int readable(int fd, int ms)
{
    struct pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, ms) == 1;
}

/* --- the socket option --------------------------------------------------------------------- */

static void set_and_read_back(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    /* The initialisers leave the rest of in and out zero, which supplies both the empty slots and
       the END padding. Lengths round up to a multiple of 4 because the header length is counted in
       4-byte words: 11 gives 12, 13 gives 16. The router alert has to stay last, because the check
       after the refusals expects to find it still set. */
    static const struct {
        const char *what;
        unsigned char in[40];
        int inlen;
        unsigned char out[40];
        int outlen;
    } cases[] = {
        { "record route, 2 slots, padded with END", { 7, 11, 4 }, 11, { 7, 11, 4 }, 12 },
        { "three END bytes padded to 4", { 0, 0, 0 }, 3, { 0, 0, 0, 0 }, 4 },
        { "NOOP then a timestamp of 2 slots", { 1, 68, 12, 5, 0 }, 13, { 1, 68, 12, 5, 0 }, 16 },
        { "a loose source route of 127.0.0.2 and 127.0.0.3 comes back as given",
          { 131, 11, 4, 127, 0, 0, 2, 127, 0, 0, 3, 0 }, 12,
          { 131, 11, 4, 127, 0, 0, 2, 127, 0, 0, 3, 0 }, 12 },
        { "a timestamp of 2 address and time pairs", { 68, 20, 5, 1 }, 20, { 68, 20, 5, 1 },
          20 },
        { "a timestamp prespecified for 127.0.0.1, then 10.0.0.9",
          { 68, 20, 5, 3, 127, 0, 0, 1, 0, 0, 0, 0, 10, 0, 0, 9 }, 20,
          { 68, 20, 5, 3, 127, 0, 0, 1, 0, 0, 0, 0, 10, 0, 0, 9 }, 20 },
        { "a router alert", { 148, 4, 0, 0 }, 4, { 148, 4, 0, 0 }, 4 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* One socket serves the whole table, so each successful set replaces the options of the
           case before. */
        int set = setsockopt(fd, IPPROTO_IP, IP_OPTIONS, cases[i].in, (socklen_t)cases[i].inlen);
        unsigned char got[40];
        socklen_t len = sizeof got;
        /* Filling with 0xee makes padding that was never written show up; a buffer of zeros would
           hide it. */
        memset(got, 0xee, sizeof got);
        int get = getsockopt(fd, IPPROTO_IP, IP_OPTIONS, got, &len);
        ok(set == 0 && get == 0 && (int)len == cases[i].outlen &&
               !memcmp(got, cases[i].out, (size_t)cases[i].outlen),
           "IP_OPTIONS: %s (set %d, get %d, length %d)", cases[i].what, set, get, (int)len);
    }

    /* Pointers count from 1 at the option's type byte, so the first slot of a route is at 4 and
       that of a timestamp at 5; 3 and 4 respectively fall inside the fixed part. A route's length
       must be 3 plus a multiple of 4, which 9 is not. The input array has 41 bytes to go one past
       the 40 that an IPv4 header can hold as options. */
    static const struct {
        const char *what;
        unsigned char in[41];
        int inlen;
    } bad[] = {
        { "a record route with pointer 3", { 7, 7, 3 }, 7 },
        { "a record route of length 2", { 7, 2, 0, 0 }, 4 },
        { "an option longer than the area", { 7, 12, 4, 0 }, 8 },
        { "two record routes", { 7, 3, 4, 7, 3, 4, 0, 0 }, 8 },
        { "a source route with pointer 8", { 131, 7, 8, 127, 0, 0, 1, 0 }, 8 },
        { "a source route of length 9", { 131, 9, 4, 127, 0, 0, 1, 0, 0, 0, 0, 0 }, 12 },
        { "a timestamp with pointer 4", { 68, 8, 4, 0 }, 8 },
        { "41 bytes", { 0 }, 41 },
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        /* Cleared each round so that EINVAL left by the previous refusal cannot satisfy this
           check. */
        errno = 0;
        int r = setsockopt(fd, IPPROTO_IP, IP_OPTIONS, bad[i].in, (socklen_t)bad[i].inlen);
        ok(r == -1 && errno == EINVAL, "IP_OPTIONS refuses %s with EINVAL (%d, errno %d)",
           bad[i].what, r, errno);
    }
    /* A refused area leaves the options as they were; an empty one clears them. */
    unsigned char got[40];
    socklen_t len = sizeof got;
    getsockopt(fd, IPPROTO_IP, IP_OPTIONS, got, &len);
    ok(len == 4 && got[0] == 148, "refusals kept the router alert (length %d)", (int)len);
    ok(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, NULL, 0) == 0, "an empty IP_OPTIONS is accepted");
    /* getsockopt takes the buffer size in len and returns the option length there, so the 4 from
       the previous call has to be replaced before the next one. */
    len = sizeof got;
    ok(getsockopt(fd, IPPROTO_IP, IP_OPTIONS, got, &len) == 0 && len == 0,
       "and reads back empty");
    close(fd);
}

/* --- options on a datagram ----------------------------------------------------------------- */

/* The received options of the next datagram on fd, or -1. */
static int recv_options(int fd, unsigned char *opts, int size, char *data, int dsize)
{
    /* Waiting happens here, so the recvmsg below can use MSG_DONTWAIT. A result of -1 means no
       datagram was read, while 0 means one came without an options message. */
    if (!readable(fd, 2000))
        return -1;
    char control[128];
    struct iovec iov = { data, (size_t)dsize };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(fd, &m, MSG_DONTWAIT) < 0)
        return -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVOPTS) {
            /* cmsg_len includes the control header; taking off CMSG_LEN(0) leaves the option
               bytes. The count is then cut to size, so a longer area is truncated rather than
               written past opts. */
            int n = (int)(c->cmsg_len - CMSG_LEN(0));
            if (n > size)
                n = size;
            memcpy(opts, CMSG_DATA(c), (size_t)n);
            return n;
        }
    }
    return 0;
}

/* Runs five exchanges over one pair of sockets. The options stay on tx until the next setsockopt
   replaces them, and each datagram is read before the next is sent, so what recv_options returns
   belongs to the options just set. */
static void datagram_with_options(void)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(7311);
    bind(rx, (struct sockaddr *)&a, sizeof a);
    int on = 1;
    /* Without this the kernel attaches no IP_RECVOPTS message, recv_options returns 0 and the
       length checks below fail. */
    setsockopt(rx, IPPROTO_IP, IP_RECVOPTS, &on, sizeof on);

    /* Record route of 2 slots: the sender's address on output, ours on receipt. */
    unsigned char rr[12] = { 7, 11, 4 };
    ok(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr) == 0, "record route set");
    sendto(tx, "rr", 2, 0, (struct sockaddr *)&a, sizeof a);
    unsigned char opts[40];
    char data[16];
    int n = recv_options(rx, opts, sizeof opts, data, sizeof data);
    /* The pointer moves from 4 to 8 at the sender and to 12 at the receiver. Being beyond the
       length of 11, it marks the route as full; the twelfth byte is END padding. */
    static const unsigned char rr_want[12] = { 7, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1, 0 };
    ok(n == 12 && !memcmp(opts, rr_want, 12) && !memcmp(data, "rr", 2),
       "the datagram arrives with both record-route slots filled by 127.0.0.1 (%d bytes)", n);

    /* Timestamps only, 2 slots: the sender's time, then ours; milliseconds since midnight. */
    unsigned char ts[12] = { 68, 12, 5, 0 };
    ok(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, ts, sizeof ts) == 0, "timestamp set");
    sendto(tx, "ts", 2, 0, (struct sockaddr *)&a, sizeof a);
    n = recv_options(rx, opts, sizeof opts, data, sizeof data);
    unsigned t1 = 0, t2 = 0;
    /* The stamps are read only from an area of the expected size. They are big-endian 32-bit
       values, copied out with memcpy so that alignment does not matter. */
    if (n == 12) {
        memcpy(&t1, opts + 4, 4);
        memcpy(&t2, opts + 8, 4);
        t1 = ntohl(t1);
        t2 = ntohl(t2);
    }
    /* Two 4-byte stamps move the pointer from 5 to 9 to 13, one past the length of 12. Byte 3
       holds the overflow count in its high nibble and the mode in its low one, so zero confirms
       both. */
    ok(n == 12 && opts[0] == 68 && opts[2] == 13 && opts[3] == 0,
       "the timestamp arrives full, pointer 13, no overflow (%d bytes, pointer %d)", n,
       n > 2 ? opts[2] : -1);
    /* 86400000 is 24 * 3600 * 1000, the milliseconds in a day. The smaller stamp is taken from the
       larger because an unsigned difference the other way would wrap to a huge number. */
    ok(t1 < 86400000u && t2 < 86400000u && (t2 >= t1 ? t2 - t1 : t1 - t2) < 10000,
       "both stamps are times of today, close together (%u, %u)", t1, t2);

    /* Address and time pairs: the sender's pair, then ours, 127.0.0.1 both. */
    unsigned char pairs[20] = { 68, 20, 5, 1 };
    /* A pair takes 8 bytes, so the pointer goes from 5 to 13 to 21. The addresses land at offsets
       4 and 12, each followed by its time, which is not checked here. */
    setsockopt(tx, IPPROTO_IP, IP_OPTIONS, pairs, sizeof pairs);
    sendto(tx, "tp", 2, 0, (struct sockaddr *)&a, sizeof a);
    n = recv_options(rx, opts, sizeof opts, data, sizeof data);
    static const unsigned char lo_addr[4] = { 127, 0, 0, 1 };
    ok(n == 20 && opts[2] == 21 && opts[3] == 1 && !memcmp(opts + 4, lo_addr, 4) &&
           !memcmp(opts + 12, lo_addr, 4),
       "pairs of address and time: both filled with 127.0.0.1, pointer 21 (%d bytes)", n);
    /* Prespecified: our slot is stamped, the one for 10.0.0.9 is left for that host. */
    unsigned char pre[20] = { 68, 20, 5, 3, 127, 0, 0, 1, 0, 0, 0, 0, 10, 0, 0, 9 };
    setsockopt(tx, IPPROTO_IP, IP_OPTIONS, pre, sizeof pre);
    sendto(tx, "tq", 2, 0, (struct sockaddr *)&a, sizeof a);
    n = recv_options(rx, opts, sizeof opts, data, sizeof data);
    static const unsigned char zero[4] = { 0, 0, 0, 0 };
    ok(n == 20 && opts[2] == 13 && memcmp(opts + 8, zero, 4) != 0 &&
           !memcmp(opts + 12, pre + 12, 4) && !memcmp(opts + 16, zero, 4),
       "prespecified addresses: 127.0.0.1's time filled, 10.0.0.9's left, pointer 13 (%d bytes, "
       "pointer %d)",
       n, n > 2 ? opts[2] : -1);

    /* A timestamp already full: the receiver counts itself in the overflow nibble. */
    unsigned char full[8] = { 68, 8, 9, 0x10 };
    /* Pointer 9 with length 8 leaves no room for a stamp. The count sits in the high nibble, so
       raising it from 1 to 2 turns 0x10 into 0x20 and leaves the mode nibble at 0. */
    setsockopt(tx, IPPROTO_IP, IP_OPTIONS, full, sizeof full);
    sendto(tx, "of", 2, 0, (struct sockaddr *)&a, sizeof a);
    n = recv_options(rx, opts, sizeof opts, data, sizeof data);
    capture_drain(&capture);
    ok(n == 8 && opts[2] == 9 && opts[3] == 0x20,
       "a full timestamp arrives with its overflow count raised to 2 (%d bytes, 0x%02x)", n,
       n > 3 ? opts[3] : 0);
    close(rx);
    close(tx);
}

/* A raw datagram of no bytes with options set is one empty datagram: its header and options. */
static void empty_raw_datagram_with_options(void)
{
    /* rx is open before the send, so the datagram is queued for it. Protocol 253 keeps the traffic
       apart from the ICMP and UDP of the other tests. */
    int tx = socket(AF_INET, SOCK_RAW, 253), rx = socket(AF_INET, SOCK_RAW, 253);
    unsigned char rr[12] = { 7, 11, 4 };
    setsockopt(tx, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr);
    struct sockaddr_in a = loopback(0);
    errno = 0;
    /* Success here is a return of 0, the number of payload bytes, so the check compares with 0 and
       not with a positive count. */
    int s = (int)sendto(tx, "", 0, 0, (struct sockaddr *)&a, sizeof a);
    unsigned char buf[64];
    int n = readable(rx, 1000) ? (int)recv(rx, buf, sizeof buf, MSG_DONTWAIT) : -1;
    static const unsigned char rr_want[12] = { 7, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1, 0 };
    /* A raw IPv4 socket receives the IP header too: 20 fixed bytes plus 12 of options make 32.
       That is 8 words, hence a first byte of 0x48, and the options begin at offset 20. */
    ok(s == 0 && n == 32 && buf[0] == 0x48 && !memcmp(buf + 20, rr_want, 12),
       "an empty raw datagram with a record route is sent: 32 bytes, both slots filled (sent %d, "
       "errno %d, received %d)",
       s, errno, n);
    capture_drain(&capture);
    close(tx);
    close(rx);
}

/* --- a faulty option in a received header -------------------------------------------------- */

/* The next ICMP parameter problem quoting a datagram of id, with its pointer; -1 if none. */
static int next_param_problem(int icmp, unsigned short id)
{
    unsigned char buf[256];
    /* A raw ICMP socket also sees unrelated ICMP messages, so up to eight are looked through. When
       no error is expected, the result normally comes from the one-second wait running out. */
    for (int i = 0; i < 8; i++) {
        if (!readable(icmp, 1000))
            return -1;
        int n = (int)recv(icmp, buf, sizeof buf, MSG_DONTWAIT);
        /* The low nibble of the first byte gives the outer header length in 4-byte words; the ICMP
           message starts there, not at a fixed offset of 20. */
        int hl = (buf[0] & 15) * 4;
        /* A usable message holds the outer header, 8 bytes of ICMP header and at least the 20
           fixed bytes of the quoted header. Shorter ones are passed over, so the reads below stay
           within what was received. */
        if (n < hl + 8 + 20)
            continue;
        const unsigned char *inner = buf + hl + 8;
        /* Type 12 with code 0 is the parameter problem that carries a pointer, in byte 4 of the
           ICMP header. The id is compared as raw bytes, so the caller passes it already in network
           order. */
        if (buf[hl] == 12 && buf[hl + 1] == 0 && !memcmp(inner + 4, &id, 2))
            return buf[hl + 4];
    }
    return -1;
}

/* Returns the count written, or -1 if the open or the write fails. Without O_CREAT a missing path
   is an error and no new file appears. */
static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY, 0);
    if (fd < 0)
        return -1;
    int n = (int)write(fd, text, strlen(text));
    close(fd);
    return n;
}

/* Sends hand-built headers through a raw socket, because IP_OPTIONS would refuse such options
   before they reached lo. For each one it looks for the ICMP error quoting that datagram's id,
   then checks that a well-formed header still gets through. */
static void faulty_options(void)
{
    /* Six errors in a row to one address: the rate limit must not hold any back. */
    char old[32] = { 0 };
    int rf = open("/proc/sys/net/ipv4/icmp_ratelimit", O_RDONLY, 0);
    /* Testing here first means that another system's setting is neither read nor changed. Reading
       one byte less than the buffer keeps the terminating zero that write_file needs when the old
       value is put back. */
    int have_old = here && rf >= 0 && read(rf, old, sizeof old - 1) > 0;
    if (rf >= 0)
        close(rf);
    if (have_old)
        write_file("/proc/sys/net/ipv4/icmp_ratelimit", "0\n");
    /* Opened before the first faulty datagram goes out, so that its error finds a socket to be
       queued on. */
    int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int raw = socket(AF_INET, SOCK_RAW, 253);
    int on = 1;
    /* With IP_HDRINCL the buffer given to sendto begins with the IP header itself, faulty options
       included. */
    setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    /* Pointers count from 0 at the start of the IP header, so an option at offset k of opt is at
       20 + k. The pointer byte of a first option gives 22, its length byte 21, and a second option
       after a 4-byte one gives 24. In frag_off the offset is in units of 8 bytes, so 1 means byte
       8; 0x2000 is the more-fragments flag with offset 0. */
    static const struct {
        const char *what;
        unsigned char opt[8];
        int pointer; /* -1: no parameter problem may come */
        int protocol; /* 0: 253 */
        unsigned char payload[4];
        int frag_off; /* the header's fragment field */
    } cases[] = {
        { "a record route with pointer 3: the pointer byte", { 7, 7, 3, 0, 0, 0, 0, 0 }, 22, 0,
          { 0 }, 0 },
        { "a record route of length 2: the length byte", { 7, 2, 0, 0, 0, 0, 0, 0 }, 21, 0,
          { 0 }, 0 },
        { "an option beyond the area: its type byte", { 1, 7, 9, 4, 0, 0, 0, 0 }, 21, 0, { 0 },
          0 },
        { "two timestamps: the second one's type byte", { 68, 4, 5, 0, 68, 4, 5, 0 }, 24, 0,
          { 0 }, 0 },
        { "a full timestamp with overflow 15: the overflow byte", { 68, 4, 5, 0xf0, 0, 0, 0, 0 },
          23, 0, { 0 }, 0 },
        { "a strict route through nowhere: its length byte", { 137, 2, 0, 0, 0, 0, 0, 0 }, 21, 0,
          { 0 }, 0 },
        /* Never an error about an ICMP error, nor about a fragment other than the first; an
           ICMP echo request is no error and gets one. */
        { "an ICMP echo request: the pointer byte", { 7, 7, 3, 0, 0, 0, 0, 0 }, 22, 1,
          { 8, 0, 0, 0 }, 0 },
        { "an ICMP destination unreachable: none", { 7, 7, 3, 0, 0, 0, 0, 0 }, -1, 1,
          { 3, 3, 0, 0 }, 0 },
        { "a fragment at offset 8: none", { 7, 7, 3, 0, 0, 0, 0, 0 }, -1, 0, { 0 }, 1 },
        { "a first fragment: the pointer byte", { 7, 7, 3, 0, 0, 0, 0, 0 }, 22, 0, { 0 },
          0x2000 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unsigned char d[28 + 4];
        memset(d, 0, sizeof d);
        /* Version 4 and a header of 7 words: 20 fixed bytes plus the 8 of opt make 28. */
        d[0] = 0x47; /* 8 option bytes */
        /* An id of its own for each case keeps a late error from an earlier datagram from being
           taken for this one's. */
        unsigned short tot = htons(sizeof d), id = htons((unsigned short)(0x5100 + i));
        memcpy(d + 2, &tot, 2);
        memcpy(d + 4, &id, 2);
        unsigned short frag = htons((unsigned short)cases[i].frag_off);
        memcpy(d + 6, &frag, 2);
        d[8] = 64;
        d[9] = (unsigned char)(cases[i].protocol ? cases[i].protocol : 253);
        unsigned lo = htonl(INADDR_LOOPBACK);
        memcpy(d + 12, &lo, 4);
        memcpy(d + 16, &lo, 4);
        memcpy(d + 20, cases[i].opt, 8);
        /* Computed after the other header bytes are in place and while bytes 10 and 11 are still
           zero from the memset. A header with a bad checksum is dropped without an ICMP error, so
           the options would go untested. */
        unsigned short sum = htons(inet_sum(d, 28));
        memcpy(d + 10, &sum, 2);
        /* For the ICMP cases the first payload byte is the message type, which decides whether an
           error may be sent: 8 is an echo request, 3 a destination unreachable. */
        memcpy(d + 28, cases[i].protocol ? (const char *)cases[i].payload : "bad!", 4);
        struct sockaddr_in a = loopback(0);
        int s = (int)sendto(raw, d, sizeof d, 0, (struct sockaddr *)&a, sizeof a);
        int p = next_param_problem(icmp, id);
        capture_drain(&capture);
        ok(s == (int)sizeof d && p == cases[i].pointer,
           "parameter problem for %s, pointer %d (got %d)", cases[i].what, cases[i].pointer, p);
    }
    /* A header of END bytes after a NOOP passes and reaches the raw socket of its protocol. */
    unsigned char d[24 + 4];
    memset(d, 0, sizeof d);
    /* Six words make a 24-byte header. Byte 20 becomes the NOOP below, and the three after it stay
       zero from the memset, which is END. */
    d[0] = 0x46;
    unsigned short tot = htons(sizeof d), id = htons(0x5200);
    memcpy(d + 2, &tot, 2);
    memcpy(d + 4, &id, 2);
    d[8] = 64;
    d[9] = 253;
    unsigned lo = htonl(INADDR_LOOPBACK);
    memcpy(d + 12, &lo, 4);
    memcpy(d + 16, &lo, 4);
    d[20] = 1;
    unsigned short sum = htons(inet_sum(d, 24));
    memcpy(d + 10, &sum, 2);
    memcpy(d + 24, "good", 4);
    struct sockaddr_in a = loopback(0);
    sendto(raw, d, sizeof d, 0, (struct sockaddr *)&a, sizeof a);
    unsigned char buf[128];
    int got = -1;
    /* The socket has been open through all the cases above and may hold other datagrams of
       protocol 253, so up to four are read until both size and id match. */
    for (int i = 0; i < 4 && readable(raw, 1000); i++) {
        int n = (int)recv(raw, buf, sizeof buf, MSG_DONTWAIT);
        if (n == (int)sizeof d && !memcmp(buf + 4, &id, 2)) {
            got = n;
            break;
        }
    }
    ok(got == (int)sizeof d && !memcmp(buf + 24, "good", 4),
       "a header with NOOP and END options is delivered (%d bytes)", got);
    close(raw);
    close(icmp);
    /* Put back only if a value was read earlier, as otherwise old is empty and nothing was
       changed. */
    if (have_old)
        write_file("/proc/sys/net/ipv4/icmp_ratelimit", old);
}

/* --- multicast memberships ----------------------------------------------------------------- */

/* A datagram to a group that two sockets of one port joined on lo reaches both, sent with the
   multicast TTL (1 unless set) and addressed to the group. */
static void delivery_to_two_members(void)
{
    int on = 1, rx[2];
    /* Both receivers bind to the wildcard address, which lets datagrams addressed to the group
       match the port. */
    struct sockaddr_in any = loopback(7420);
    any.sin_addr.s_addr = 0;
    struct ip_mreqn join;
    memset(&join, 0, sizeof join);
    join.imr_multiaddr.s_addr = htonl(0xe0010205); /* 224.1.2.5 */
    join.imr_ifindex = 1;
    int joined = 0;
    for (int i = 0; i < 2; i++) {
        rx[i] = socket(AF_INET, SOCK_DGRAM, 0);
        /* Has to come before bind, and on both sockets, or the second bind to port 7420 would
           fail. */
        setsockopt(rx[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        /* Adds 1 only when bind and join both succeed, so a total of 2 means both members are
           ready. */
        joined += bind(rx[i], (struct sockaddr *)&any, sizeof any) == 0 &&
                  setsockopt(rx[i], IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
        setsockopt(rx[i], IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        setsockopt(rx[i], IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct in_addr lo = { htonl(INADDR_LOOPBACK) };
    struct sockaddr_in group = loopback(7420);
    group.sin_addr = join.imr_multiaddr;
    /* The conditions run in order: the interface is chosen by its address before the send, so the
       datagram leaves through lo, where the members joined. If a join failed, nothing is sent and
       the receive checks below fail after their waits. */
    ok(joined == 2 && setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) == 0 &&
           sendto(tx, "mc", 2, 0, (struct sockaddr *)&group, sizeof group) == 2,
       "two sockets of port 7420 join 224.1.2.5 on lo; a datagram is sent to the group");
    for (int i = 0; i < 2; i++) {
        char data[8], control[128];
        struct iovec iov = { data, sizeof data };
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        int n = readable(rx[i], 1000) ? (int)recvmsg(rx[i], &m, MSG_DONTWAIT) : -1;
        /* -1 and the zeroed pi cannot match the expected values, so a missing control message
           fails the check. */
        int ttl = -1;
        struct in_pktinfo pi;
        memset(&pi, 0, sizeof pi);
        /* When nothing was received the walk is skipped, since control would hold no valid
           messages. */
        for (struct cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&m) : NULL; c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_type == IP_TTL)
                memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            else if (c->cmsg_type == IP_PKTINFO)
                memcpy(&pi, CMSG_DATA(c), sizeof pi);
        }
        /* The TTL of 1 is the multicast default, as tx never sets one. ipi_addr is the destination
           from the header, so it must be the group and not the address of lo. */
        ok(n == 2 && ttl == 1 && pi.ipi_addr.s_addr == group.sin_addr.s_addr &&
               pi.ipi_ifindex == 1,
           "member %d receives it with TTL 1, addressed to the group (%d, TTL %d)", i + 1, n,
           ttl);
    }
    close(tx);
    close(rx[0]);
    close(rx[1]);
}

/* The steps build on one another through the memberships fd holds: the second join fails because
   the first stands, and the second leave because the first removed it. */
static void memberships(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ip_mreq m;
    m.imr_multiaddr.s_addr = htonl(0xe0010203); /* 224.1.2.3 */
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ok(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0,
       "IP_ADD_MEMBERSHIP of 224.1.2.3 on 127.0.0.1");
    errno = 0;
    ok(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == -1 && errno == EADDRINUSE,
       "the same join again: EADDRINUSE (errno %d)", errno);
    ok(setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) == 0,
       "IP_DROP_MEMBERSHIP leaves it");
    errno = 0;
    ok(setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) == -1 &&
           errno == EADDRNOTAVAIL,
       "leaving it again: EADDRNOTAVAIL (errno %d)", errno);
    struct ip_mreq u = m;
    u.imr_multiaddr.s_addr = htonl(0x0a000001);
    errno = 0;
    ok(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &u, sizeof u) == -1 && errno == EINVAL,
       "joining 10.0.0.1: EINVAL (errno %d)", errno);

    if (here) {
        /* By interface index only: counted, so it takes two leaves. */
        struct ip_mreqn n;
        /* imr_address stays zero, leaving the index to select the interface. The larger ip_mreqn
           is told from ip_mreq by the length passed to setsockopt. */
        memset(&n, 0, sizeof n);
        n.imr_multiaddr.s_addr = htonl(0xe0010204);
        n.imr_ifindex = 1;
        ok(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &n, sizeof n) == 0 &&
               setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &n, sizeof n) == 0,
           "two joins of 224.1.2.4 by the index of lo");
        /* Evaluated left to right, so the third leave is tried after two have succeeded and must
           be the one that fails. */
        ok(setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &n, sizeof n) == 0 &&
               setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &n, sizeof n) == 0 &&
               setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &n, sizeof n) == -1,
           "take two leaves, and a third finds none");
        n.imr_ifindex = 77;
        errno = 0;
        ok(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &n, sizeof n) == -1 && errno == ENODEV,
           "a join on an index without a device: ENODEV (errno %d)", errno);
        /* At most 20 groups a socket. */
        int okays = 0, last = 0;
        for (int i = 0; i < 21; i++) {
            struct ip_mreq g = m;
            g.imr_multiaddr.s_addr = htonl(0xe0020000u + (unsigned)i);
            last = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &g, sizeof g);
            okays += last == 0;
            /* Saved at once, before another call can change errno. After the loop last belongs to
               the 21st try, as a success sets it to 0. */
            if (last)
                last = errno;
        }
        ok(okays == 20 && last == ENOBUFS, "twenty groups join, the 21st gets ENOBUFS (%d, %d)",
           okays, last);
        delivery_to_two_members();
    } else {
        /* Four checks in the branch above and three in delivery_to_two_members; the number has to
           follow any check added or removed there. */
        skip(7, "the counted join by index is this system's own");
    }
    close(fd); /* leaves every group it holds */
    /* Opened after fd is closed, so that the join would show up trouble left behind by a socket
       closed while still a member. */
    int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
    struct ip_mreq g = m;
    g.imr_multiaddr.s_addr = htonl(0xe0020000u);
    ok(setsockopt(fd2, IPPROTO_IP, IP_ADD_MEMBERSHIP, &g, sizeof g) == 0 &&
           setsockopt(fd2, IPPROTO_IP, IP_DROP_MEMBERSHIP, &g, sizeof g) == 0,
       "another socket joins and leaves a group the closed one held");
    close(fd2);
}

int main(void)
{
    /* Must come first, since tap_open and the tests read here. The capture is opened next so that
       it covers the frames of the tests. */
    here = on_this_system();
    tap_open();
    if (here) {
        set_and_read_back();
        datagram_with_options();
        empty_raw_datagram_with_options();
    } else {
        /* 18 checks in set_and_read_back (7 accepted, 8 refused, 3 after them), 8 in
           datagram_with_options and 1 for the empty raw datagram. */
        skip(27, "qemu-mipsel does not pass IP_OPTIONS on");
    }
    /* Opening a raw socket is the test for the capability; the probe is closed at once because
       faulty_options opens its own. */
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe >= 0) {
        close(probe);
        faulty_options();
    } else {
        /* Ten table cases plus the delivered header. errno still comes from the failed socket
           call. */
        skip(11, "no raw-network capability here (errno %d)", errno);
    }
    memberships();
    if (here)
        capture_print(&capture, 12);
    else
        skip(1, "the capture is checked for this system's frames");
    return done_testing();
}
