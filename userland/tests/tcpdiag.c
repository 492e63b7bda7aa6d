/* TCP socket diagnostics over netlink unit 4, as a program asks for them: the exact lookup of
   one connection (its record, the memory and connection-information attributes, the cookie
   that names it, ENOENT and ESTALE), the malformed requests answered with EINVAL (75 bytes, a
   family other than 2, another type, a filter program that fails the audit), a message that is
   no request left unanswered, dumps by state (listeners only; SYN-RECV alone reports nothing)
   and through filter programs (ports, an address prefix, a failing branch that jumps past the
   end), a TIME-WAIT entry with its timer and no attributes, and a dump too long for one buffer
   resumed where it stopped. Only on this system: a host kernel answers these old requests with
   records and errno values of its own. */
#include <arpa/inet.h>
#include <abi/netlink.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tcp_sockets.h"

#define DIAG_REQ 76
#define DIAG_REC 88 /* netlink header and the 72-byte record */
#define ST(s) (1u << (s))
#define S_ESTABLISHED 1
#define S_SYN_RECV 3
#define S_TIME_WAIT 6
#define S_LISTEN 10

static unsigned seq_no = 100;

static void put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
static void put32(unsigned char *p, unsigned v)
{
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}
static unsigned get16(const unsigned char *p)
{
    return p[0] | p[1] << 8;
}
static unsigned get32(const unsigned char *p)
{
    return get16(p) | get16(p + 2) << 16;
}

/* A request: which socket (ports in network order, addresses as stored), what to add, which
   states; code is the filter program (or null). */
struct diag_req {
    unsigned flags;
    unsigned type;
    unsigned char family;
    unsigned char ext;
    unsigned short sport, dport; /* network order */
    unsigned src, dst;
    unsigned cookie[2];
    unsigned states;
    const unsigned char *code;
    int code_len;
    int length; /* 0: as built */
};

static struct diag_req request(unsigned flags)
{
    struct diag_req r;
    memset(&r, 0, sizeof r);
    r.flags = NETLINK_F_REQUEST | flags;
    r.type = 18;
    r.family = AF_INET;
    r.cookie[0] = r.cookie[1] = 0xffffffffu;
    r.states = 0xfff;
    return r;
}

static int nl_send(int fd, const struct diag_req *q)
{
    static unsigned char b[512];
    memset(b, 0, sizeof b);
    int len = DIAG_REQ;
    if (q->code) {
        put16(b + DIAG_REQ, (unsigned)(4 + q->code_len));
        put16(b + DIAG_REQ + 2, 1);
        memcpy(b + DIAG_REQ + 4, q->code, (size_t)q->code_len);
        len += 4 + q->code_len;
    }
    if (q->length)
        len = q->length;
    put32(b, (unsigned)len);
    put16(b + 4, q->type);
    put16(b + 6, q->flags);
    put32(b + 8, ++seq_no);
    b[16] = q->family;
    b[19] = q->ext;
    memcpy(b + 20, &q->sport, 2);
    memcpy(b + 22, &q->dport, 2);
    memcpy(b + 24, &q->src, 4);
    memcpy(b + 40, &q->dst, 4);
    put32(b + 60, q->cookie[0]);
    put32(b + 64, q->cookie[1]);
    put32(b + 68, q->states);
    struct netlink_address to = { NETLINK_FAMILY, 0, 0, 0 };
    return sendto(fd, b, (size_t)len, 0, (struct sockaddr *)&to, sizeof to) == len ? 0 : -errno;
}

/* The answers to one request: up to max messages copied one after another into msgs (each at
   a 256-byte slot); the count, or -1 when nothing came within 200 ms. The final error or done
   message is among them. */
#define SLOT 256
#define SLOTS 512
static unsigned char msgs[SLOTS * SLOT];

static int collect(int fd, int max)
{
    static unsigned char buf[8192];
    int count = 0;
    for (;;) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 200) != 1)
            return count ? count : -1;
        int n = (int)recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return count ? count : -1;
        for (int at = 0; at + 16 <= n;) {
            unsigned len = get32(buf + at), type = get16(buf + at + 4);
            if (len < 16 || at + (int)len > n)
                break;
            if (count < max) {
                memcpy(msgs + count * SLOT, buf + at, len < SLOT ? len : SLOT);
                count++;
            }
            if (type == NETLINK_MSG_DONE || type == NETLINK_MSG_ERROR)
                return count;
            at += (int)NETLINK_ALIGN(len);
        }
    }
}

static const unsigned char *msg(int i)
{
    return msgs + i * SLOT;
}

/* The request's error code (negative errno, 0 for an acknowledgement), or 1 when the answer
   was not an error message. */
static int answer_error(int fd, const struct diag_req *q)
{
    if (nl_send(fd, q) < 0)
        return 1;
    int n = collect(fd, SLOTS);
    if (n < 1 || get16(msg(n - 1) + 4) != NETLINK_MSG_ERROR)
        return 1;
    return (int)get32(msg(n - 1) + 16);
}

/* A dump's records (type 18) before its done message; -1 when it did not end that way. */
static int dump(int fd, const struct diag_req *q)
{
    if (nl_send(fd, q) < 0)
        return -1;
    int n = collect(fd, SLOTS);
    if (n < 1 || get16(msg(n - 1) + 4) != NETLINK_MSG_DONE)
        return -1;
    for (int i = 0; i < n - 1; i++)
        if (get16(msg(i) + 4) != 18)
            return -1;
    return n - 1;
}

/* The record among the first n with this local and remote port (network order); -1 if none. */
static int find(int n, unsigned short sport, unsigned short dport)
{
    for (int i = 0; i < n; i++)
        if (!memcmp(msg(i) + 20, &sport, 2) && !memcmp(msg(i) + 22, &dport, 2))
            return i;
    return -1;
}

static unsigned short peer_port(int fd)
{
    struct sockaddr_in a;
    socklen_t l = sizeof a;
    getpeername(fd, (struct sockaddr *)&a, &l);
    return a.sin_port;
}

static unsigned short own_port(int fd)
{
    struct sockaddr_in a;
    socklen_t l = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &l);
    return a.sin_port;
}

/* --- the exact lookup -------------------------------------------------------------------- */

static void exact(int nl, int s)
{
    unsigned lo = htonl(INADDR_LOOPBACK);
    struct diag_req q = request(0);
    q.sport = own_port(s);
    q.dport = peer_port(s);
    q.src = q.dst = lo;
    q.ext = 3;
    int n = nl_send(nl, &q) == 0 ? collect(nl, 4) : -1;
    const unsigned char *m = msg(0);
    ok(n == 1 && get16(m + 4) == 18, "an exact lookup is answered with one record");
    is_int(get32(m), DIAG_REC + 20 + 96, "its length covers the record and both attributes");
    ok(get16(m + 6) == 0 && get32(m + 8) == seq_no, "flags 0, the request's sequence number");
    ok(m[16] == AF_INET && m[17] == S_ESTABLISHED && !memcmp(m + 20, &q.sport, 2) &&
           !memcmp(m + 22, &q.dport, 2) && get32(m + 24) == lo && get32(m + 40) == lo,
       "family 2, ESTABLISHED, the ports and addresses of the connection");
    ok(!get32(m + 28) && !get32(m + 44), "the address words after the first are 0");
    is_int(get32(m + 72), 5, "rqueue: the 5 bytes unread");
    is_int(get32(m + 76), 0, "wqueue: nothing unacknowledged");
    struct stat st;
    fstat(s, &st);
    ok(get32(m + 84) == (unsigned)st.st_ino && get32(m + 80) == (unsigned)getuid(),
       "uid and inode of the socket (%u, %u)", get32(m + 80), get32(m + 84));
    ok(get32(m + 60) != 0 && get32(m + 64) == 0, "a cookie in the first word, 0 in the second");
    ok(get16(m + 88) == 20 && get16(m + 90) == 1, "the memory attribute first: type 1, length 20");
    ok(get16(m + 108) == 96 && get16(m + 110) == 2,
       "then the connection information: type 2, length 96");
    const unsigned char *info = m + 112;
    ok(info[0] == S_ESTABLISHED && !(info[5] & 8) && info[7] == 0,
       "the information's state, no ECN bit, byte 7 zero");
    unsigned char opt[92];
    socklen_t ol = sizeof opt;
    getsockopt(s, IPPROTO_TCP, TCP_INFO, opt, &ol);
    ok(!memcmp(info + 8, opt + 8, 8) && !memcmp(info + 16, opt + 16, 8) &&
           !memcmp(info + 60, opt + 60, 8) && !memcmp(info + 68, opt + 68, 24),
       "rto, ato, the segment sizes, pmtu, rcv_ssthresh, rtt, ssthresh, cwnd, advmss and reordering as TCP_INFO gives them");

    unsigned cookie = get32(m + 60);
    q.ext = 0;
    q.cookie[0] = cookie;
    q.cookie[1] = 0;
    n = nl_send(nl, &q) == 0 ? collect(nl, 4) : -1;
    ok(n == 1 && get16(msg(0) + 4) == 18 && get32(msg(0)) == DIAG_REC,
       "the same lookup with its cookie: the record alone, no attribute unasked");
    q.cookie[0] = cookie ^ 0x10;
    is_int(answer_error(nl, &q), -ESTALE, "a cookie naming another sock: ESTALE");
    q.cookie[0] = q.cookie[1] = 0xffffffffu;
    /* The lookup falls back to the port's listener; without one there is nothing. */
    q.dport = htons((unsigned short)(ntohs(q.dport) + 1));
    n = nl_send(nl, &q) == 0 ? collect(nl, 4) : -1;
    ok(n == 1 && get16(msg(0) + 4) == 18 && msg(0)[17] == S_LISTEN && get16(msg(0) + 22) == 0,
       "no connection of that pair on a listening port: the listener's record");
    q.sport = htons(1);
    is_int(answer_error(nl, &q), -ENOENT, "no connection and no listener: ENOENT");
}

/* --- malformed requests ------------------------------------------------------------------ */

static void malformed(int nl, unsigned short port)
{
    struct diag_req q = request(0);
    q.sport = port;
    q.src = htonl(INADDR_LOOPBACK);
    q.family = 10;
    is_int(answer_error(nl, &q), -EINVAL, "an exact lookup of family 10: EINVAL");

    q = request(NETLINK_F_DUMP);
    q.length = 75;
    is_int(answer_error(nl, &q), -EINVAL, "a request of 75 bytes: EINVAL");
    q.length = 0;
    q.type = 19;
    is_int(answer_error(nl, &q), -EINVAL, "a request of type 19: EINVAL");

    static const unsigned char yes2[] = { 0, 2, 4, 0 };
    q = request(NETLINK_F_DUMP);
    q.code = yes2;
    q.code_len = sizeof yes2;
    is_int(answer_error(nl, &q), -EINVAL, "a filter program with a yes step of 2: EINVAL");
    static const unsigned char nop[] = { 0, 4, 4, 0 };
    q.code = nop;
    q.code_len = sizeof nop;
    q.length = DIAG_REQ + 8;
    int answered = answer_error(nl, &q);
    ok(answered == 1, "a well-formed program of one NOP is no error (%d)", answered);

    /* A message without the request flag is not answered at all. */
    q = request(NETLINK_F_DUMP);
    q.flags &= ~NETLINK_F_REQUEST;
    ok(nl_send(nl, &q) == 0 && collect(nl, 4) == -1, "a message without the request flag: no answer");
}

/* --- dumps ------------------------------------------------------------------------------- */

static void dumps(int nl, int l, int s)
{
    unsigned short lport = own_port(l), cport = peer_port(s);
    struct diag_req q = request(NETLINK_F_DUMP);
    q.states = ST(S_LISTEN);
    int n = dump(nl, &q);
    int only_listeners = n >= 1;
    for (int i = 0; i < n; i++)
        only_listeners = only_listeners && msg(i)[17] == S_LISTEN;
    ok(only_listeners && find(n, lport, 0) >= 0,
       "a dump of LISTEN lists listeners only, ours among them (%d)", n);

    q.states = ST(S_SYN_RECV);
    is_int(dump(nl, &q), 0, "a dump of SYN-RECV alone reports nothing");

    q.states = 0xfff;
    int all = dump(nl, &q);
    ok(find(all, lport, 0) >= 0 && find(all, lport, cport) >= 0,
       "a dump of every state lists the listener and the accepted end");

    /* One JMP of yes 4 and no 4: every socket lands on the end. */
    static const unsigned char jmp[] = { 1, 4, 4, 0 };
    q.code = jmp;
    q.code_len = sizeof jmp;
    is_int(dump(nl, &q), all, "a program of one JMP (yes 4, no 4) accepts every socket");

    /* S_GE and S_LE of our port: the listener and the accepted end, nothing else. */
    unsigned char range[16] = { 2, 8, 20, 0, 0, 0, 0, 0, 3, 8, 12, 0, 0, 0, 0, 0 };
    put16(range + 6, ntohs(lport));
    put16(range + 14, ntohs(lport));
    q.code = range;
    q.code_len = sizeof range;
    n = dump(nl, &q);
    int same = n >= 2;
    for (int i = 0; i < n; i++)
        same = same && !memcmp(msg(i) + 20, &lport, 2);
    ok(same && find(n, lport, 0) >= 0 && find(n, lport, cport) >= 0,
       "S_GE and S_LE of the listener's port: its sockets only (%d)", n);

    /* A failing S_GE whose no step is the bytes left + 4 jumps past the end: rejected. */
    unsigned char past[8] = { 2, 8, 12, 0, 0, 0, 0, 0 };
    put16(past + 6, 65535);
    q.code = past;
    q.code_len = sizeof past;
    is_int(dump(nl, &q), 0, "S_GE 65535 failing with no = left + 4: every socket rejected");

    /* S_COND: a prefix of the local address, any port. */
    unsigned char cond[16] = { 7, 16, 20, 0, AF_INET, 24, 0, 0, 0xff, 0xff, 0xff, 0xff, 127, 0, 0, 0 };
    q.code = cond;
    q.code_len = sizeof cond;
    n = dump(nl, &q);
    int in_net = n >= 2;
    for (int i = 0; i < n; i++)
        in_net = in_net && msg(i)[24] == 127;
    ok(in_net && find(n, lport, cport) >= 0, "S_COND 127.0.0.0/24, any port: bound to 127.0.0.x only");
    cond[12] = 10;
    cond[13] = 1;
    cond[14] = 2;
    n = dump(nl, &q);
    ok(n >= 0 && find(n, lport, cport) < 0 && find(n, lport, 0) < 0,
       "S_COND 10.1.2.0/24: not the sockets of 127.0.0.1");
    /* The port of the condition must match when it is not -1. */
    cond[12] = 127;
    cond[13] = 0;
    cond[14] = 0;
    put32(cond + 8, ntohs(cport));
    n = dump(nl, &q);
    ok(n >= 0 && find(n, lport, cport) < 0 && find(n, cport, lport) >= 0,
       "S_COND with the client's port: the client's end, not the server's");
}

/* --- a dump over several buffers -------------------------------------------------------- */

#define MANY 40

/* Every record of a dump of every state with both attributes, of sockets on lport: the
   accepted ends counted by their peer's port, in seen (seen[i] for cports[i]); -1 when the dump
   did not end with its done message. */
static int dump_many(int nl, unsigned short lport, const unsigned short *cports, int *seen)
{
    static unsigned char buf[8192];
    struct diag_req q = request(NETLINK_F_DUMP);
    q.ext = 3;
    if (nl_send(nl, &q) < 0)
        return -1;
    int records = 0, reads = 0;
    for (;;) {
        struct pollfd p = { nl, POLLIN, 0 };
        if (poll(&p, 1, 500) != 1)
            return -1;
        int n = (int)recv(nl, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return -1;
        reads++;
        for (int at = 0; at + 16 <= n;) {
            unsigned len = get32(buf + at), type = get16(buf + at + 4);
            if (len < 16 || at + (int)len > n)
                return -1;
            if (type == NETLINK_MSG_DONE)
                return reads;
            if (type != 18)
                return -1;
            records++;
            if (!memcmp(buf + at + 20, &lport, 2))
                for (int i = 0; i < MANY; i++)
                    if (!memcmp(buf + at + 22, &cports[i], 2))
                        seen[i]++;
            at += (int)NETLINK_ALIGN(len);
        }
    }
}

static void many(int nl)
{
    unsigned short port = 0;
    int l = listener(&port, MANY);
    int c[MANY], s[MANY], seen[MANY];
    unsigned short cports[MANY];
    for (int i = 0; i < MANY; i++) {
        c[i] = connect_to(port);
        s[i] = accept(l, NULL, NULL);
        cports[i] = own_port(c[i]);
        seen[i] = 0;
    }
    int reads = dump_many(nl, htons(port), cports, seen);
    int once = 1;
    for (int i = 0; i < MANY; i++)
        once = once && seen[i] == 1;
    ok(reads > 1 && once,
       "a dump of %d connections with both attributes spans %d reads and lists each once", MANY,
       reads);
    for (int i = 0; i < MANY; i++) {
        close(c[i]);
        close(s[i]);
    }
    close(l);
}

/* --- TIME-WAIT --------------------------------------------------------------------------- */

static void time_wait(int nl, int c, int s)
{
    unsigned short cport = own_port(c), sport = own_port(s);
    char buf[16];
    recv(s, buf, sizeof buf, 0);
    close(c);
    wait_for(s, POLLIN, 2000);
    close(s);
    pause_ms(50);
    struct diag_req q = request(0);
    q.sport = cport;
    q.dport = sport;
    q.src = q.dst = htonl(INADDR_LOOPBACK);
    q.ext = 3;
    int n = nl_send(nl, &q) == 0 ? collect(nl, 4) : -1;
    const unsigned char *m = msg(0);
    ok(n == 1 && get16(m + 4) == 18, "the closed client's pair is found");
    is_int(get32(m), DIAG_REC, "a TIME-WAIT entry: no attributes, though both were asked for");
    ok(m[17] == S_TIME_WAIT && m[18] == 3 && m[19] == 0,
       "its substate TIME-WAIT, timer 3, no retransmissions");
    unsigned expires = get32(m + 68);
    ok(expires > 0 && expires <= 60000, "expires within the 60 s wait (%u ms)", expires);
    ok(!get32(m + 72) && !get32(m + 76) && !get32(m + 80) && !get32(m + 84),
       "no queues, owner or inode");

    q = request(NETLINK_F_DUMP);
    q.states = ST(S_TIME_WAIT);
    n = dump(nl, &q);
    int i = find(n, cport, sport);
    ok(i >= 0 && msg(i)[17] == S_TIME_WAIT && get32(msg(i)) == DIAG_REC,
       "a dump of TIME-WAIT lists the bucket");
    q.states = ST(S_ESTABLISHED);
    n = dump(nl, &q);
    ok(n >= 0 && find(n, cport, sport) < 0, "a dump of ESTABLISHED does not");
}

int main(void)
{
    here = on_this_system();
    if (!here) {
        skip(1, "the host answers these requests in its own way");
        return done_testing();
    }
    int nl = socket(NETLINK_FAMILY, SOCK_RAW, NETLINK_TCPDIAG);
    ok(nl >= 0, "a netlink socket of unit 4");
    unsigned short port = 0;
    int l = listener(&port, 2);
    int c = connect_to(port);
    int s = accept(l, NULL, NULL);
    send(c, "hello", 5, 0);
    wait_for(s, POLLIN, 2000);
    pause_ms(20);
    exact(nl, s);
    malformed(nl, htons(port));
    dumps(nl, l, s);
    time_wait(nl, c, s);
    many(nl);
    close(l);
    close(nl);
    return done_testing();
}
