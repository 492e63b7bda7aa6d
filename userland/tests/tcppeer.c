/* The scripted TCP peer: runs the scripts of tcp_scripts/ against the kernel's TCP, one TAP test
   a script. 10.0.0.1/32 on lo and a route 10.0.0.0/8 through lo make what the kernel sends to
   10.0.0.2 loop back; IP input drops it there (lo does not forward), but a packet socket on lo
   sees it, and the peer answers from 10.0.0.2 with whole frames it builds and sends on lo
   through the same packet socket. A script says line by line which segment the kernel must send
   and which one the peer sends, and drives the local socket with calls; a mismatch fails the
   script with both segments printed.

   A line starts with its time after the previous line, "+SECONDS" or "+SECONDS~TOLERANCE" (the
   default tolerance is 20 ms, "tolerance SECONDS" changes it), or "*" for an expectation that
   may come at any time. Then:
     > FLAGS START:END(LENGTH) [ack N] [win N] [urg N] [tos N] [<OPTIONS>] [[ANALYSIS]]
                      the kernel's next segment; sequence numbers are relative to the kernel's
                      initial one (learned from its SYN), acknowledgements to the peer's; what is
                      left out is not compared, "<>" is no options; tos is the IP header's
                      type of service byte (its low two bits the ECN field)
     < FLAGS START:END(LENGTH) ...   the peer's segment (window 65535 unless given, tos 0)
     > icmp TYPE CODE, < icmp TYPE CODE [tcp SEQ [mtu N] [iplen N]], < udp PORT LENGTH
                      (with tcp: an error quoting the kernel's segment of relative sequence SEQ
                      and total length iplen, 40 unless given)
     CALL [ARGS] [= RESULT]  socket, setsockopt NAME VALUE, bind, listen [BACKLOG], connect,
                      accept, write N [oob], read N [oob], shutdown rd|wr|rdwr, close, soerror, wait,
                      sysctl NAME VALUE (under net/ipv4 unless NAME holds a '/'; restored at
                      the end; "1:2:3" for an entry of several integers), dump FILE|counters|diag..., synflood N; the result is a number
                      or an errno name, success (all N bytes) when left out
   A START written "=N" is the sequence number N as sent, not relative to the initial one.
   FLAGS are letters of F S R P . (ACK) U E W; OPTIONS are mss N, wscale N, sackOK, nop, eol,
   TS val N|* ecr N|*|*-N ("*" the kernel's latest TSval, or any value when expecting), sack
   START:END...; ANALYSIS names the flags the host's tshark must give the frame (retransmission,
   dup-ack, zero-window, keep-alive ...). Lines "#ss ..." and "#nstat ..." are for the host.

   Every script's frames (one copy of each) are printed as a capture file ("# capture: NAME",
   then "# pcap:" lines) with the analysis flags the script provoked ("# analysis: NAME
   FRAME:FLAGS..."), and the /proc/net files and diagnostics a script dumps as "# proc NAME
   DUMP: FILE: LINE" and "# diag NAME DUMP: HEX" lines, for the host's decoders
   (tests/guest/net_decoders.py). Only on this system: on a host the run would give the host's
   lo an address and a route of its own. */
#include <abi/if.h>
#include <abi/netlink.h>
#include <abi/packet.h>
#include <abi/route.h>
#include <stdarg.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#include "tcp_scripts.h"

#define LOCAL_ADDR 0x0a000001u  /* 10.0.0.1, the kernel's side */
#define REMOTE_ADDR 0x0a000002u /* 10.0.0.2, the peer's side */
#define PEER_ISN 1000000000u
#define ETH_P_IP 0x0800
#define SOL_TCP 6

/* TCP header flags, and the letters scripts write them with. */
#define TH_FIN 0x01
#define TH_SYN 0x02
#define TH_RST 0x04
#define TH_PSH 0x08
#define TH_ACK 0x10
#define TH_URG 0x20
#define TH_ECE 0x40
#define TH_CWR 0x80
static const char flag_letters[] = "FSRP.UEW";

static int here;
static int dry_run; /* lines are only parsed: every script is checked, run or not */

/* ---- time ------------------------------------------------------------------------------------ */

/* Virtual time in microseconds (the emulator skips idle time, so long waits cost little). */
static long long now_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, 0);
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* ---- the capture ----------------------------------------------------------------------------- */

#define CAPTURE_MAX (256 * 1024)
static unsigned char capture[CAPTURE_MAX];
static int capture_len;
static int capture_frames;
static int capture_full;
static int capture_snap; /* when not 0, longer frames are kept only up to this length */

static void put32(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static void capture_start(void)
{
    static const unsigned char global[24] = { 0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0 };
    memcpy(capture, global, sizeof global);
    capture_len = sizeof global;
    capture_frames = 0;
    capture_full = 0;
}

/* One frame as it left, stamped with the virtual time it was read at. */
static void capture_add(const unsigned char *f, int len, long long t)
{
    int kept = capture_snap && len > capture_snap ? capture_snap : len;
    if (capture_len + 16 + kept > CAPTURE_MAX) {
        capture_full = 1;
        return;
    }
    unsigned char *r = capture + capture_len;
    put32(r, (unsigned)(t / 1000000));
    put32(r + 4, (unsigned)(t % 1000000));
    put32(r + 8, (unsigned)kept);
    put32(r + 12, (unsigned)len);
    memcpy(r + 16, f, (size_t)kept);
    capture_len += 16 + kept;
    capture_frames++;
}

/* ---- packets --------------------------------------------------------------------------------- */

static unsigned get16(const unsigned char *p)
{
    return (unsigned)(p[0] << 8 | p[1]);
}

static unsigned get32(const unsigned char *p)
{
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}

static void set16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static void set32(unsigned char *p, unsigned v)
{
    set16(p, v >> 16);
    set16(p + 2, v & 0xffff);
}

static unsigned long sum_add(unsigned long s, const unsigned char *b, int len)
{
    for (int i = 0; i + 1 < len; i += 2)
        s += (unsigned)(b[i] << 8 | b[i + 1]);
    if (len & 1)
        s += (unsigned)b[len - 1] << 8;
    return s;
}

static unsigned sum_fold(unsigned long s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned)(~s & 0xffff);
}

/* The transport checksum over the pseudo-header and the segment. */
static unsigned transport_sum(const unsigned char *ip, const unsigned char *seg, int len)
{
    unsigned char pseudo[12];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = ip[9];
    set16(pseudo + 10, (unsigned)len);
    return sum_fold(sum_add(sum_add(0, pseudo, 12), seg, len));
}

/* A datagram between the two addresses, IP header first. */
struct pkt {
    unsigned char b[2048];
    int len;
    long long t;
};

static int pkt_hl(const struct pkt *p)
{
    return (p->b[0] & 15) * 4;
}

static unsigned pkt_src(const struct pkt *p)
{
    return get32(p->b + 12);
}

/* ---- the script's state ---------------------------------------------------------------------- */

#define MAX_FDS 8
#define MAX_SYSCTLS 8

struct run {
    const struct peer_script *script;
    int lineno;
    const char *line;     /* the line being run, for messages */
    int failed;
    unsigned local_port;  /* the kernel's port: the listener's, or learned from its SYN */
    unsigned remote_port; /* the peer's */
    unsigned kernel_isn;  /* learned from the kernel's first SYN; 0 before */
    int kernel_isn_known;
    unsigned peer_isn;
    unsigned last_tsval;  /* the kernel's latest timestamp, for a TS echo of "*" */
    unsigned peer_next;   /* the peer's next sequence number (absolute), for the reset at the end */
    int synchronized;     /* a connection the peer took part in may still be open */
    long long base;       /* virtual time of the previous line */
    long long tolerance;
    int fds[MAX_FDS];
    int nfds;
    struct {
        char name[48];
        char value[32];
    } sysctls[MAX_SYSCTLS];
    int nsysctls;
    char analysis[2048];  /* "FRAME:flag,flag FRAME:flag" */
    int dumps;
    char inject_note[64]; /* the flags of the peer's segment in flight: "[flag,flag]" */
};

static int pk_fd = -1;

static void fail(struct run *r, const char *fmt, ...) __printf_like(2, 3);
static void fail(struct run *r, const char *fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (!r->failed)
        diag("%s line %d: %s", r->script->name, r->lineno, r->line);
    diag("  %s", msg);
    r->failed = 1;
}

/* A datagram of this script: between our two addresses, and for TCP and UDP on the peer's port
   (a connection of an earlier script may still be sending). */
static int ours(const struct run *r, const struct pkt *p)
{
    unsigned src = pkt_src(p), dst = get32(p->b + 16);
    if (!((src == LOCAL_ADDR && dst == REMOTE_ADDR) || (src == REMOTE_ADDR && dst == LOCAL_ADDR)))
        return 0;
    int proto = p->b[9], hl = pkt_hl(p);
    if (proto != IPPROTO_TCP && proto != IPPROTO_UDP)
        return 1;
    if (p->len < hl + 4)
        return 1;
    unsigned peer = get16(p->b + hl + (src == REMOTE_ADDR ? 0 : 2));
    return peer == r->remote_port;
}

static void note_analysis(struct run *r, const char *s);

/* Each frame once: the kernel's as it left, the peer's as it came in (a tap never sees its own
   frames leave). */
static int one_copy(const struct packet_address *from, const unsigned char *ip)
{
    return get32(ip + 12) == LOCAL_ADDR ? from->pkttype == PACKET_OUTGOING
                                        : from->pkttype == PACKET_HOST;
}

/* The next datagram the kernel sent to the peer before the deadline (0: do not wait); 1 when one
   came, 0 when none. Every frame of the script read on the way goes into the capture. */
static int next_from_kernel(struct run *r, struct pkt *p, long long deadline)
{
    for (;;) {
        unsigned char f[2048 + 14];
        struct packet_address from;
        socklen_t fl = sizeof from;
        int n = recvfrom(pk_fd, f, sizeof f, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
        if (n < 0) {
            long long left = deadline - now_us();
            if (left <= 0)
                return 0;
            struct pollfd pf = { pk_fd, POLLIN, 0 };
            int ms = (int)((left + 999) / 1000);
            poll(&pf, 1, ms);
            continue;
        }
        if (n < 14 + 20 || get16(f + 12) != ETH_P_IP)
            continue;
        memcpy(p->b, f + 14, (size_t)(n - 14));
        p->len = n - 14;
        p->t = now_us();
        if (!ours(r, p) || !one_copy(&from, p->b))
            continue;
        capture_add(f, n, p->t);
        if (pkt_src(p) == LOCAL_ADDR)
            return 1;
        if (r->inject_note[0]) {
            note_analysis(r, r->inject_note);
            r->inject_note[0] = 0;
        }
    }
}

/* ---- reading a script line ------------------------------------------------------------------- */

static const char *skip_space(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

/* A word: up to a space, ',' or '>' (inside options) or the end. */
static const char *word(const char *s, char *out, int size)
{
    s = skip_space(s);
    int n = 0;
    while (*s && *s != ' ' && *s != '\t' && *s != ',' && *s != '>' && n < size - 1)
        out[n++] = *s++;
    out[n] = 0;
    return s;
}

static int number(const char *s, const char **end, long *v)
{
    int neg = 0;
    long x = 0;
    const char *p = s;
    if (*p == '-') {
        neg = 1;
        p++;
    }
    if (*p < '0' || *p > '9')
        return 0;
    if (p[0] == '0' && p[1] == 'x') {
        p += 2;
        for (;; p++) {
            int d = *p >= '0' && *p <= '9' ? *p - '0'
                  : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
            if (d < 0)
                break;
            x = x * 16 + d;
        }
    } else {
        while (*p >= '0' && *p <= '9')
            x = x * 10 + (*p++ - '0');
    }
    *v = neg ? -x : x;
    if (end)
        *end = p;
    return 1;
}

/* Seconds with up to six decimals, as microseconds. */
static int seconds(const char *s, const char **end, long long *us)
{
    long whole;
    if (!number(s, &s, &whole))
        return 0;
    long long v = (long long)whole * 1000000;
    if (*s == '.') {
        long long scale = 100000;
        for (s++; *s >= '0' && *s <= '9'; s++, scale /= 10)
            v += (*s - '0') * scale;
    }
    *us = v;
    *end = s;
    return 1;
}

static const struct {
    const char *name;
    int value;
} errnos[] = {
    { "EAGAIN", EAGAIN }, { "EINPROGRESS", EINPROGRESS }, { "ECONNREFUSED", ECONNREFUSED },
    { "ECONNRESET", ECONNRESET }, { "ETIMEDOUT", ETIMEDOUT }, { "EPIPE", EPIPE },
    { "ENOTCONN", ENOTCONN }, { "EINVAL", EINVAL }, { "EADDRINUSE", EADDRINUSE },
    { "EISCONN", EISCONN }, { "EALREADY", EALREADY }, { "ECONNABORTED", ECONNABORTED },
    { "EHOSTUNREACH", EHOSTUNREACH },
};

static const char *errno_name(int e)
{
    static char buf[16];
    for (unsigned i = 0; i < sizeof errnos / sizeof errnos[0]; i++)
        if (errnos[i].value == e)
            return errnos[i].name;
    snprintf(buf, sizeof buf, "errno %d", e);
    return buf;
}

/* A segment as a script writes it (for both directions) and as the kernel sent it. */
struct seg {
    unsigned flags;
    unsigned seq;
    int len;
    int has_ack;
    unsigned ack;
    int has_win;
    unsigned win;
    int has_opts;
    unsigned char opts[40];
    unsigned char wild[40]; /* option bytes any value matches */
    int optlen;
    int has_urp;
    unsigned urp;
    int has_tos;
    unsigned tos; /* the IP header's type of service (its low two bits the ECN field) */
};

/* "<mss 1460,sackOK,TS val 100 ecr *,nop,wscale 7,sack 1:100 200:300,eol>": the option bytes.
   Sequence numbers in SACK blocks are relative to base; a TS echo of "*" is the kernel's latest
   timestamp when sending, any value when expecting. */
static const char *parse_options(struct run *r, const char *s, struct seg *g, int sending,
                                 unsigned sack_base)
{
    s++; /* '<' */
    g->has_opts = 1;
    g->optlen = 0;
    memset(g->wild, 0, sizeof g->wild);
    for (;;) {
        char w[16];
        s = word(s, w, sizeof w);
        long v;
        int at = g->optlen;
        unsigned char *o = g->opts + at;
        if (!strcmp(w, "nop")) {
            o[0] = 1;
            g->optlen += 1;
        } else if (!strcmp(w, "eol")) {
            o[0] = 0;
            g->optlen += 1;
        } else if (!strcmp(w, "mss")) {
            s = skip_space(s);
            if (!number(s, &s, &v))
                return 0;
            o[0] = 2;
            o[1] = 4;
            set16(o + 2, (unsigned)v);
            g->optlen += 4;
        } else if (!strcmp(w, "wscale")) {
            s = skip_space(s);
            if (!number(s, &s, &v))
                return 0;
            o[0] = 3;
            o[1] = 3;
            o[2] = (unsigned char)v;
            g->optlen += 3;
        } else if (!strcmp(w, "sackOK")) {
            o[0] = 4;
            o[1] = 2;
            g->optlen += 2;
        } else if (!strcmp(w, "TS")) {
            o[0] = 8;
            o[1] = 10;
            for (int k = 0; k < 2; k++) {
                char name[8];
                s = word(s, name, sizeof name);
                s = skip_space(s);
                unsigned val = 0;
                if (*s == '*') {
                    /* "*-N": N ticks before the kernel's latest, an echo of an earlier one. */
                    long back = 0;
                    s++;
                    if (*s == '-' && !number(s + 1, &s, &back))
                        return 0;
                    if (sending)
                        val = r->last_tsval - (unsigned)back;
                    else
                        memset(g->wild + at + 2 + 4 * k, 1, 4);
                } else if (number(s, &s, &v)) {
                    val = (unsigned)v;
                } else {
                    return 0;
                }
                set32(o + 2 + 4 * k, val);
            }
            g->optlen += 10;
        } else if (!strcmp(w, "sack")) {
            int n = 0;
            for (;;) {
                s = skip_space(s);
                long a, b;
                if (!number(s, &s, &a))
                    break;
                if (*s++ != ':' || !number(s, &s, &b))
                    return 0;
                set32(o + 2 + 8 * n, sack_base + (unsigned)a);
                set32(o + 6 + 8 * n, sack_base + (unsigned)b);
                n++;
            }
            o[0] = 5;
            o[1] = (unsigned char)(2 + 8 * n);
            g->optlen += 2 + 8 * n;
        } else if (w[0]) {
            fail(r, "unknown option %s", w);
            return 0;
        }
        if (g->optlen > 40)
            return 0;
        s = skip_space(s);
        if (*s == ',') {
            s++;
            continue;
        }
        if (*s == '>')
            return s + 1;
        return 0;
    }
}

/* "FLAGS SEQ:END(LEN) [ack N] [win N] [urg N] [<options>]" after the direction. */
static const char *parse_segment(struct run *r, const char *s, struct seg *g, int sending)
{
    memset(g, 0, sizeof *g);
    char w[16];
    s = word(s, w, sizeof w);
    for (const char *c = w; *c; c++) {
        const char *at = strchr(flag_letters, *c);
        if (!at) {
            fail(r, "unknown flag %c", *c);
            return 0;
        }
        g->flags |= 1u << (at - flag_letters);
    }
    long a, b, l;
    s = skip_space(s);
    /* "=START": a sequence number as it is on the wire, not relative to the initial one. */
    int absolute = *s == '=';
    s += absolute;
    if (!number(s, &s, &a) || *s++ != ':' || !number(s, &s, &b) || *s++ != '(' ||
        !number(s, &s, &l) || *s++ != ')' || b - a != l) {
        fail(r, "a segment needs START:END(LENGTH)");
        return 0;
    }
    g->seq = (unsigned)a - (absolute ? (sending ? r->peer_isn : r->kernel_isn) : 0u);
    g->len = (int)l;
    for (;;) {
        s = skip_space(s);
        if (*s == '<') {
            /* SACK blocks name the other side's data. */
            unsigned base = sending ? r->kernel_isn : r->peer_isn;
            s = parse_options(r, s, g, sending, base);
            if (!s) {
                fail(r, "bad options");
                return 0;
            }
            continue;
        }
        if (!*s || *s == '[')
            return s;
        s = word(s, w, sizeof w);
        s = skip_space(s);
        long v;
        if (!number(s, &s, &v)) {
            fail(r, "%s needs a number", w);
            return 0;
        }
        if (!strcmp(w, "ack")) {
            g->has_ack = 1;
            g->ack = (unsigned)v;
        } else if (!strcmp(w, "win")) {
            g->has_win = 1;
            g->win = (unsigned)v;
        } else if (!strcmp(w, "urg")) {
            g->has_urp = 1;
            g->urp = (unsigned)v;
        } else if (!strcmp(w, "tos")) {
            g->has_tos = 1;
            g->tos = (unsigned)v;
        } else {
            fail(r, "unknown field %s", w);
            return 0;
        }
    }
}

/* ---- printing segments ----------------------------------------------------------------------- */

static void format_options(char *out, int size, const unsigned char *o, int len, unsigned sack_base)
{
    int n = 0;
    out[0] = 0;
    for (int i = 0; i < len && n < size - 40;) {
        const char *sep = n ? "," : "";
        if (o[i] == 1) {
            n += snprintf(out + n, size - n, "%snop", sep);
            i++;
        } else if (o[i] == 0) {
            n += snprintf(out + n, size - n, "%seol", sep);
            i++;
        } else if (i + 1 < len && o[i + 1] >= 2 && i + o[i + 1] <= len) {
            int ol = o[i + 1];
            if (o[i] == 2 && ol == 4)
                n += snprintf(out + n, size - n, "%smss %u", sep, get16(o + i + 2));
            else if (o[i] == 3 && ol == 3)
                n += snprintf(out + n, size - n, "%swscale %u", sep, o[i + 2]);
            else if (o[i] == 4 && ol == 2)
                n += snprintf(out + n, size - n, "%ssackOK", sep);
            else if (o[i] == 8 && ol == 10)
                n += snprintf(out + n, size - n, "%sTS val %u ecr %u", sep, get32(o + i + 2),
                              get32(o + i + 6));
            else if (o[i] == 5) {
                n += snprintf(out + n, size - n, "%ssack", sep);
                for (int k = i + 2; k + 8 <= i + ol && n < size - 24; k += 8)
                    n += snprintf(out + n, size - n, " %u:%u", get32(o + k) - sack_base,
                                  get32(o + k + 4) - sack_base);
            } else
                n += snprintf(out + n, size - n, "%skind %u len %u", sep, o[i], ol);
            i += ol;
        } else {
            n += snprintf(out + n, size - n, "%sbad byte %u", sep, o[i]);
            break;
        }
    }
}

static void format_seg(char *out, int size, const struct seg *g, unsigned sack_base)
{
    char f[9];
    int k = 0;
    for (int i = 0; i < 8; i++)
        if (g->flags & (1u << i))
            f[k++] = flag_letters[i];
    f[k] = 0;
    int n = snprintf(out, size, "%s %u:%u(%d)", f, g->seq, g->seq + (unsigned)g->len, g->len);
    if (g->has_ack)
        n += snprintf(out + n, size - n, " ack %u", g->ack);
    if (g->has_win)
        n += snprintf(out + n, size - n, " win %u", g->win);
    if (g->has_urp)
        n += snprintf(out + n, size - n, " urg %u", g->urp);
    if (g->has_tos)
        n += snprintf(out + n, size - n, " tos %u", g->tos);
    if (g->has_opts) {
        char o[160];
        format_options(o, sizeof o, g->opts, g->optlen, sack_base);
        snprintf(out + n, size - n, " <%s>", o);
    }
}

/* The segment the kernel sent, in the script's terms (relative sequence numbers). */
static int decode_tcp(struct run *r, const struct pkt *p, struct seg *g)
{
    int hl = pkt_hl(p);
    const unsigned char *t = p->b + hl;
    int thl = (t[12] >> 4) * 4;
    if (p->b[9] != IPPROTO_TCP || p->len < hl + 20 || thl < 20 || hl + thl > p->len)
        return 0;
    memset(g, 0, sizeof *g);
    g->flags = t[13];
    if ((g->flags & TH_SYN) && !r->kernel_isn_known) {
        r->kernel_isn = get32(t + 4);
        r->kernel_isn_known = 1;
    }
    if (!r->local_port)
        r->local_port = get16(t);
    g->seq = get32(t + 4) - r->kernel_isn;
    g->len = p->len - hl - thl;
    g->has_ack = (g->flags & TH_ACK) != 0;
    g->ack = get32(t + 8) - r->peer_isn;
    g->has_win = 1;
    g->win = get16(t + 14);
    g->has_urp = (g->flags & TH_URG) != 0;
    g->urp = get16(t + 18);
    g->has_tos = 1;
    g->tos = p->b[1];
    g->has_opts = 1;
    g->optlen = thl - 20;
    memcpy(g->opts, t + 20, (size_t)g->optlen);
    for (int i = 0; i + 9 < g->optlen;) {
        if (g->opts[i] <= 1) {
            i++;
            continue;
        }
        if (g->opts[i] == 8 && g->opts[i + 1] == 10)
            r->last_tsval = get32(g->opts + i + 2);
        if (g->opts[i + 1] < 2)
            break;
        i += g->opts[i + 1];
    }
    return 1;
}

/* ---- the line kinds -------------------------------------------------------------------------- */

/* Fails on a segment the kernel sent that the script did not expect before now. */
static void no_unexpected(struct run *r)
{
    struct pkt p;
    while (next_from_kernel(r, &p, 0)) {
        struct seg g;
        char got[256];
        if (decode_tcp(r, &p, &g))
            format_seg(got, sizeof got, &g, r->peer_isn);
        else
            snprintf(got, sizeof got, "protocol %u, %d bytes", p.b[9], p.len);
        fail(r, "unexpected: %s", got);
    }
}

/* Waits until the line's time, failing on anything the kernel sends meanwhile. */
static void wait_until(struct run *r, long long t)
{
    for (;;) {
        no_unexpected(r);
        long long left = t - now_us();
        if (left <= 0)
            return;
        struct pollfd pf = { pk_fd, POLLIN, 0 };
        poll(&pf, 1, (int)((left + 999) / 1000));
    }
}

static void note_analysis(struct run *r, const char *s)
{
    /* "[retransmission,dup-ack]": the flags the host's analysis must give this frame. */
    s = skip_space(s);
    if (*s != '[')
        return;
    const char *end = strchr(s, ']');
    if (!end)
        return;
    int n = (int)strlen(r->analysis);
    snprintf(r->analysis + n, sizeof r->analysis - n, "%s%d:%.*s", n ? " " : "", capture_frames,
             (int)(end - s - 1), s + 1);
}

static int seg_matches(const struct seg *want, const struct seg *got)
{
    if (want->flags != got->flags || want->seq != got->seq || want->len != got->len)
        return 0;
    if (want->has_ack && (!got->has_ack || want->ack != got->ack))
        return 0;
    if (want->has_win && want->win != got->win)
        return 0;
    if (want->has_urp && want->urp != got->urp)
        return 0;
    if (want->has_tos && want->tos != got->tos)
        return 0;
    if (want->has_opts) {
        if (want->optlen != got->optlen)
            return 0;
        for (int i = 0; i < want->optlen; i++)
            if (!want->wild[i] && want->opts[i] != got->opts[i])
                return 0;
    }
    return 1;
}

/* "> SEGMENT" or "> icmp TYPE CODE": what the kernel must send next, at the line's time. */
static void expect_line(struct run *r, const char *s, long long at, long long tol, int any_time)
{
    struct seg want;
    long type = -1, code = -1;
    char w[8];
    const char *after = word(s, w, sizeof w);
    int icmp = !strcmp(w, "icmp");
    if (icmp) {
        after = skip_space(after);
        if (!number(after, &after, &type) || !number(skip_space(after), &after, &code)) {
            fail(r, "icmp needs a type and a code");
            return;
        }
    } else if (!(after = parse_segment(r, s, &want, 0))) {
        return;
    }
    if (dry_run)
        return;
    long long deadline = any_time ? r->base + 600000000LL : at + tol;
    struct pkt p;
    if (!next_from_kernel(r, &p, deadline)) {
        char text[256];
        if (icmp)
            snprintf(text, sizeof text, "icmp %ld %ld", type, code);
        else
            format_seg(text, sizeof text, &want, r->kernel_isn);
        fail(r, "expected %s by %+lld us; nothing came", text, deadline - r->base);
        return;
    }
    note_analysis(r, after);
    if (!any_time && p.t < at - tol)
        fail(r, "came %+lld us after the previous line, expected %+lld us (+-%lld)",
             p.t - r->base, at - r->base, tol);
    r->base = p.t;
    if (icmp) {
        int hl = pkt_hl(&p);
        if (p.b[9] != IPPROTO_ICMP || p.b[hl] != type || p.b[hl + 1] != code)
            fail(r, "expected icmp %ld %ld, got protocol %u type %u code %u", type, code, p.b[9],
                 p.b[hl], p.b[hl + 1]);
        return;
    }
    struct seg got;
    if (!decode_tcp(r, &p, &got)) {
        fail(r, "expected a TCP segment, got protocol %u (%d bytes)", p.b[9], p.len);
        return;
    }
    /* An expectation without options or window accepts any. */
    if (!want.has_opts)
        got.has_opts = 0;
    if (!want.has_win)
        got.has_win = 0;
    if (!want.has_ack)
        got.has_ack = got.has_ack && (want.flags & TH_ACK) ? 0 : got.has_ack;
    if (!want.has_urp)
        got.has_urp = 0;
    if (!want.has_tos)
        got.has_tos = 0;
    if (!seg_matches(&want, &got)) {
        char a[256], b[256];
        format_seg(a, sizeof a, &want, r->kernel_isn);
        struct seg full;
        decode_tcp(r, &p, &full);
        format_seg(b, sizeof b, &full, r->kernel_isn);
        fail(r, "expected %s", a);
        fail(r, "     got %s", b);
    }
}

/* The peer's datagram, its header built here, goes out on lo as a whole frame. A raw IP send
   would do as well but for one thing: the frame would keep the sender's route across lo, and
   what the kernel answers from the input route (a reset for nobody, a TIME-WAIT bucket's ACK,
   an echo reply) would go back to the route's source, 10.0.0.1. */
static void send_datagram(struct run *r, unsigned char *d, int len)
{
    static unsigned char f[14 + 2048];
    memset(f, 0, 12);
    set16(f + 12, ETH_P_IP);
    memcpy(f + 14, d, (size_t)len);
    struct packet_address to;
    memset(&to, 0, sizeof to);
    to.family = AF_PACKET;
    to.protocol = htons(ETH_P_IP);
    to.ifindex = 1;
    if (sendto(pk_fd, f, 14 + len, 0, (struct sockaddr *)&to, sizeof to) != 14 + len)
        fail(r, "the peer's frame was not sent: %s", errno_name(errno));
}

static int ip_header(unsigned char *d, int proto, int len)
{
    static unsigned id = 1;
    memset(d, 0, 20);
    d[0] = 0x45;
    set16(d + 2, (unsigned)len);
    set16(d + 4, id++);
    d[8] = 64;
    d[9] = (unsigned char)proto;
    set32(d + 12, REMOTE_ADDR);
    set32(d + 16, LOCAL_ADDR);
    set16(d + 10, sum_fold(sum_add(0, d, 20)));
    return 20;
}

/* "< SEGMENT", "< udp PORT LENGTH" or "< icmp TYPE CODE": the peer's datagram. */
static void inject_line(struct run *r, const char *s)
{
    unsigned char d[2048];
    char w[8];
    const char *after = word(s, w, sizeof w);
    long a, b;
    if (!strcmp(w, "udp") || !strcmp(w, "icmp")) {
        after = skip_space(after);
        if (!number(after, &after, &a) || !number(skip_space(after), &after, &b) || b < 0 ||
            b > 1000) {
            fail(r, "%s needs two numbers", w);
            return;
        }
        int udp = w[0] == 'u';
        /* "icmp TYPE CODE tcp SEQ [mtu N]": an error quoting the kernel's IPv4 header and the
           first 8 bytes of its segment with sequence SEQ (relative). */
        char q[8];
        long quote_seq = 0, mtu = 0, iplen = 40;
        const char *rest = word(after, q, sizeof q);
        int quote = !udp && !strcmp(q, "tcp");
        if (quote) {
            if (!number(skip_space(rest), &rest, &quote_seq)) {
                fail(r, "icmp tcp needs a sequence number");
                return;
            }
            for (char m[8]; *(rest = word(rest, m, sizeof m)) || m[0];) {
                long *v = !strcmp(m, "mtu") ? &mtu : !strcmp(m, "iplen") ? &iplen : 0;
                if (!v || !number(skip_space(rest), &rest, v)) {
                    fail(r, "icmp tcp takes mtu N and iplen N");
                    return;
                }
            }
        }
        int hlen = 8, plen = udp ? (int)b : quote ? 28 : 16;
        int len = 20 + hlen + plen;
        ip_header(d, udp ? IPPROTO_UDP : IPPROTO_ICMP, len);
        unsigned char *t = d + 20;
        memset(t, 0, (size_t)(hlen + plen));
        for (int i = 0; i < plen; i++)
            t[hlen + i] = (unsigned char)('a' + i % 26);
        if (quote) {
            unsigned char *o = t + hlen;
            memset(o, 0, 28);
            o[0] = 0x45;
            set16(o + 2, (unsigned)iplen);
            o[8] = 64;
            o[9] = IPPROTO_TCP;
            set32(o + 12, LOCAL_ADDR);
            set32(o + 16, REMOTE_ADDR);
            set16(o + 10, sum_fold(sum_add(0, o, 20)));
            set16(o + 20, r->local_port);
            set16(o + 22, r->remote_port);
            set32(o + 24, r->kernel_isn + (unsigned)quote_seq);
        }
        if (udp) {
            set16(t, r->remote_port);
            set16(t + 2, (unsigned)a);
            set16(t + 4, (unsigned)(hlen + plen));
            unsigned sum = transport_sum(d, t, hlen + plen);
            set16(t + 6, sum ? sum : 0xffff);
        } else {
            t[0] = (unsigned char)a;
            t[1] = (unsigned char)b;
            if (quote) {
                set16(t + 6, (unsigned)mtu);
            } else {
                set16(t + 4, r->remote_port);
                set16(t + 6, 1);
            }
            set16(t + 2, sum_fold(sum_add(0, t, hlen + plen)));
        }
        if (!dry_run)
            send_datagram(r, d, len);
        return;
    }
    struct seg g;
    if (!(after = parse_segment(r, s, &g, 1)) || dry_run)
        return;
    int thl = 20 + ((g.has_opts ? g.optlen : 0) + 3) / 4 * 4;
    int len = 20 + thl + g.len;
    if (len > (int)sizeof d) {
        fail(r, "segment too long");
        return;
    }
    ip_header(d, IPPROTO_TCP, len);
    if (g.has_tos) {
        d[1] = (unsigned char)g.tos;
        set16(d + 10, 0);
        set16(d + 10, sum_fold(sum_add(0, d, 20)));
    }
    unsigned char *t = d + 20;
    memset(t, 0, (size_t)thl);
    set16(t, r->remote_port);
    set16(t + 2, r->local_port);
    set32(t + 4, r->peer_isn + g.seq);
    set32(t + 8, g.has_ack ? r->kernel_isn + g.ack : 0);
    t[12] = (unsigned char)((thl / 4) << 4);
    t[13] = (unsigned char)g.flags;
    set16(t + 14, g.has_win ? g.win : 65535);
    if (g.has_urp)
        set16(t + 18, g.urp);
    if (g.has_opts)
        memcpy(t + 20, g.opts, (size_t)g.optlen); /* padded with end-of-list bytes */
    for (int i = 0; i < g.len; i++)
        t[thl + i] = (unsigned char)('A' + (g.seq + (unsigned)i) % 26);
    set16(t + 16, transport_sum(d, t, thl + g.len));
    unsigned end = r->peer_isn + g.seq + (unsigned)g.len + ((g.flags & (TH_SYN | TH_FIN)) ? 1 : 0);
    if (end - r->peer_next < 0x80000000u)
        r->peer_next = end;
    if (g.flags & TH_RST)
        r->synchronized = 0;
    else if (g.flags & TH_ACK)
        r->synchronized = 1;
    send_datagram(r, d, len);
    /* The analysis flags of the frame just sent go with it when it is read back. */
    after = skip_space(after);
    if (*after == '[')
        snprintf(r->inject_note, sizeof r->inject_note, "%s", after);
}

/* ---- the local socket's calls ---------------------------------------------------------------- */

static int current_fd(struct run *r)
{
    return r->nfds ? r->fds[r->nfds - 1] : -1;
}

static void push_fd(struct run *r, int fd)
{
    if (r->nfds < MAX_FDS)
        r->fds[r->nfds++] = fd;
}

static int wait_readable(int fd)
{
    struct pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, 1000) == 1;
}

static struct sockaddr_in address(unsigned addr, unsigned port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(addr);
    return a;
}

static const struct {
    const char *name;
    int level, option;
} options[] = {
    { "rcvbuf", SOL_SOCKET, SO_RCVBUF },      { "sndbuf", SOL_SOCKET, SO_SNDBUF },
    { "keepalive", SOL_SOCKET, SO_KEEPALIVE }, { "reuseaddr", SOL_SOCKET, SO_REUSEADDR },
    { "oobinline", SOL_SOCKET, SO_OOBINLINE }, { "nodelay", SOL_TCP, 1 },
    { "maxseg", SOL_TCP, 2 },                  { "cork", SOL_TCP, 3 },
    { "keepidle", SOL_TCP, 4 },                { "keepintvl", SOL_TCP, 5 },
    { "keepcnt", SOL_TCP, 6 },                 { "syncnt", SOL_TCP, 7 },
    { "linger2", SOL_TCP, 8 },                 { "quickack", SOL_TCP, 12 },
    { "deferaccept", SOL_TCP, 9 },
};

static int set_sysctl(struct run *r, const char *name, const char *value)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/%s%s", strchr(name, '/') ? "" : "ipv4/", name);
    int fd = open(path, O_RDWR, 0);
    if (fd < 0)
        return -errno;
    if (r->nsysctls < MAX_SYSCTLS) {
        int n = read(fd, r->sysctls[r->nsysctls].value, sizeof r->sysctls[0].value - 1);
        if (n > 0) {
            r->sysctls[r->nsysctls].value[n] = 0;
            snprintf(r->sysctls[r->nsysctls].name, sizeof r->sysctls[0].name, "%s", name);
            r->nsysctls++;
        }
    }
    lseek(fd, 0, SEEK_SET);
    int n = write(fd, value, strlen(value));
    close(fd);
    return n < 0 ? -errno : 0;
}

/* The lines of a /proc file, tagged for the host: "# proc SCRIPT DUMP: FILE: LINE", DUMP
   counting the script's dumps. */
static void dump_proc(struct run *r, const char *file)
{
    r->dumps++;
    static char text[32768];
    char path[64];
    snprintf(path, sizeof path, "/proc/%s", file);
    int fd = open(path, O_RDONLY, 0);
    int n = 0, k;
    while (fd >= 0 && n < (int)sizeof text - 1 && (k = read(fd, text + n, sizeof text - 1 - n)) > 0)
        n += k;
    if (fd >= 0)
        close(fd);
    if (fd < 0) {
        fail(r, "%s cannot be read: %s", path, errno_name(errno));
        return;
    }
    text[n] = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        /* A long line (the counter names) goes in pieces, the later ones marked "FILE+". */
        int len = (int)strlen(line);
        for (int at = 0; at == 0 || at < len; at += 200)
            diag("proc %s %d: %s%s: %.200s", r->script->name, r->dumps, file, at ? "+" : "",
                 line + at);
        if (!end)
            break;
        line = end + 1;
    }
}

/* The TCP diagnostics dump of every socket in every state, tagged for the host's ss: "# diag
   SCRIPT DUMP: HEX", one netlink message a line, the closing one included. */
static int dump_diag(struct run *r)
{
    int fd = socket(NETLINK_FAMILY, SOCK_RAW, NETLINK_TCPDIAG);
    if (fd < 0)
        return -errno;
    unsigned char req[76];
    memset(req, 0, sizeof req);
    put32(req, sizeof req);
    req[4] = 18; /* the diagnostics request */
    unsigned flags = NETLINK_F_REQUEST | NETLINK_F_ROOT | NETLINK_F_MATCH;
    req[6] = (unsigned char)flags;
    req[7] = (unsigned char)(flags >> 8);
    put32(req + 8, 1);
    req[16] = AF_INET;
    memset(req + 60, 0xff, 8); /* no cookie */
    put32(req + 68, 0xfff);    /* every state */
    struct netlink_address to = { NETLINK_FAMILY, 0, 0, 0 };
    if (sendto(fd, req, sizeof req, 0, (struct sockaddr *)&to, sizeof to) != (int)sizeof req) {
        close(fd);
        return -errno;
    }
    r->dumps++;
    static unsigned char buf[8192];
    char tag[64];
    snprintf(tag, sizeof tag, "diag %s %d", r->script->name, r->dumps);
    for (int done = 0; !done;) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 1000) != 1)
            break;
        int n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        for (int at = 0; at + 16 <= n;) {
            unsigned len = buf[at] | buf[at + 1] << 8 | buf[at + 2] << 16 | (unsigned)buf[at + 3] << 24;
            unsigned type = buf[at + 4] | buf[at + 5] << 8;
            if (len < 16 || at + (int)len > n)
                break;
            diag_hex(tag, buf + at, (int)len);
            if (type == NETLINK_MSG_DONE || type == NETLINK_MSG_ERROR)
                done = 1;
            at += (int)NETLINK_ALIGN(len);
        }
    }
    close(fd);
    return 0;
}

/* SYNs to the listener from COUNT ports of the peer's (FLOOD_PORT on): the number of them the
   kernel answers with a SYN-ACK. Every frame of theirs goes into the capture; the frames are read
   after each SYN, so that the packet socket's queue never overflows. */
#define FLOOD_PORT 50000u
static int flood_read(int count, long long until)
{
    int answered = 0;
    for (;;) {
        unsigned char f[2048 + 14];
        struct packet_address from;
        socklen_t fl = sizeof from;
        int n = recvfrom(pk_fd, f, sizeof f, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
        if (n < 0) {
            long long left = until - now_us();
            if (left <= 0)
                return answered;
            struct pollfd pf = { pk_fd, POLLIN, 0 };
            poll(&pf, 1, (int)((left + 999) / 1000));
            continue;
        }
        if (n < 14 + 40 || get16(f + 12) != ETH_P_IP || f[14 + 9] != IPPROTO_TCP ||
            !one_copy(&from, f + 14))
            continue;
        const unsigned char *ip = f + 14, *t = ip + (ip[0] & 15) * 4;
        unsigned port = get16(t + (get32(ip + 12) == LOCAL_ADDR ? 2 : 0));
        if (port < FLOOD_PORT || port >= FLOOD_PORT + (unsigned)count)
            continue;
        capture_add(f, n, now_us());
        if (get32(ip + 12) == LOCAL_ADDR && (t[13] & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK))
            answered++;
    }
}

static int syn_flood(struct run *r, int count)
{
    int answered = 0;
    for (int i = 0; i < count; i++) {
        /* MSS and a timestamp: a peer known by its timestamps may use the last quarter of the
           queue when recycling is on. */
        unsigned char d[56];
        ip_header(d, IPPROTO_TCP, 56);
        unsigned char *t = d + 20;
        memset(t, 0, 36);
        set16(t, FLOOD_PORT + (unsigned)i);
        set16(t + 2, r->local_port);
        set32(t + 4, r->peer_isn + 1000u * (unsigned)i);
        t[12] = 0x90;
        t[13] = TH_SYN;
        set16(t + 14, 65535);
        t[20] = 2;
        t[21] = 4;
        set16(t + 22, 1460);
        t[24] = 1;
        t[25] = 1;
        t[26] = 8;
        t[27] = 10;
        set32(t + 28, 1000u + (unsigned)i);
        set16(t + 16, transport_sum(d, t, 36));
        send_datagram(r, d, 56);
        answered += flood_read(count, 0);
    }
    /* Within a second, before any SYN-ACK is sent again. */
    return answered + flood_read(count, now_us() + 1000000);
}

/* A call on the latest socket: its result, or -errno. */
static int call(struct run *r, const char *name, const char *args, int *default_ok)
{
    int fd = current_fd(r);
    char w[24];
    long v = 0;
    const char *s = skip_space(args);
    *default_ok = 0;
    if (!strcmp(name, "socket")) {
        int n = socket(AF_INET, SOCK_STREAM, 0);
        if (n < 0)
            return -errno;
        fcntl(n, F_SETFL, fcntl(n, F_GETFL, 0) | O_NONBLOCK);
        push_fd(r, n);
        return 0;
    }
    if (!strcmp(name, "sysctl")) {
        char value[32];
        s = word(s, w, sizeof w);
        word(s, value, sizeof value);
        /* "1:2:3" is an entry of several integers: the file takes them separated by blanks. */
        for (char *c = value; *c; c++)
            if (*c == ':')
                *c = ' ';
        return set_sysctl(r, w, value);
    }
    if (!strcmp(name, "dump")) {
        /* "dump counters": the two counter files at once. */
        for (s = word(s, w, sizeof w); w[0]; s = word(s, w, sizeof w)) {
            if (!strcmp(w, "diag")) {
                int e = dump_diag(r);
                if (e < 0)
                    fail(r, "the diagnostics dump failed: %s", errno_name(-e));
            } else if (!strcmp(w, "counters")) {
                dump_proc(r, "net/snmp");
                r->dumps--;
                dump_proc(r, "net/netstat");
            } else {
                dump_proc(r, w);
            }
        }
        return 0;
    }
    if (!strcmp(name, "setsockopt")) {
        s = word(s, w, sizeof w);
        s = skip_space(s);
        if (!number(s, &s, &v))
            return -EINVAL;
        if (!strcmp(w, "linger")) {
            int l[2] = { 1, (int)v };
            return setsockopt(fd, SOL_SOCKET, SO_LINGER, l, sizeof l) < 0 ? -errno : 0;
        }
        for (unsigned i = 0; i < sizeof options / sizeof options[0]; i++)
            if (!strcmp(options[i].name, w)) {
                int x = (int)v;
                return setsockopt(fd, options[i].level, options[i].option, &x, sizeof x) < 0
                         ? -errno : 0;
            }
        fail(r, "unknown option %s", w);
        return 0;
    }
    if (!strcmp(name, "bind") || !strcmp(name, "listen")) {
        struct sockaddr_in a = address(LOCAL_ADDR, r->local_port);
        if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
            return -errno;
        if (name[0] == 'b')
            return 0;
        if (!number(s, &s, &v))
            v = 5;
        return listen(fd, (int)v) < 0 ? -errno : 0;
    }
    if (!strcmp(name, "connect")) {
        struct sockaddr_in a = address(REMOTE_ADDR, r->remote_port);
        /* Its port is learned from the SYN. */
        r->local_port = 0;
        return connect(fd, (struct sockaddr *)&a, sizeof a) < 0 ? -errno : 0;
    }
    if (!strcmp(name, "accept")) {
        wait_readable(fd);
        int n = accept(fd, 0, 0);
        if (n < 0)
            return -errno;
        fcntl(n, F_SETFL, fcntl(n, F_GETFL, 0) | O_NONBLOCK);
        push_fd(r, n);
        return 0;
    }
    if (!strcmp(name, "write")) {
        static char data[65536];
        if (!number(s, &s, &v) || v < 0 || v > (long)sizeof data)
            return -EINVAL;
        for (long i = 0; i < v; i++)
            data[i] = (char)('a' + i % 26);
        *default_ok = (int)v;
        /* "write N oob": the bytes go as urgent data, the last of them the urgent byte. */
        word(s, w, sizeof w);
        int oob = !strcmp(w, "oob") ? MSG_OOB : 0;
        int n = send(fd, data, (size_t)v, MSG_NOSIGNAL | oob);
        return n < 0 ? -errno : n;
    }
    if (!strcmp(name, "read")) {
        static char data[65536];
        if (!number(s, &s, &v) || v < 0 || v > (long)sizeof data)
            return -EINVAL;
        *default_ok = (int)v;
        /* "read N oob": the urgent byte, which does not wait for data. */
        word(s, w, sizeof w);
        if (!strcmp(w, "oob")) {
            int n = recv(fd, data, (size_t)v, MSG_OOB);
            return n < 0 ? -errno : n;
        }
        wait_readable(fd);
        int n = read(fd, data, (size_t)v);
        return n < 0 ? -errno : n;
    }
    if (!strcmp(name, "shutdown")) {
        word(s, w, sizeof w);
        int how = !strcmp(w, "rd") ? SHUT_RD : !strcmp(w, "rdwr") ? SHUT_RDWR : SHUT_WR;
        return shutdown(fd, how) < 0 ? -errno : 0;
    }
    if (!strcmp(name, "close")) {
        if (r->nfds)
            r->nfds--;
        return close(fd) < 0 ? -errno : 0;
    }
    if (!strcmp(name, "soerror")) {
        int e = -1;
        socklen_t l = sizeof e;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) < 0)
            return -errno;
        return -e;
    }
    if (!strcmp(name, "synflood")) {
        if (!number(s, &s, &v) || v < 1 || v > 1000)
            return -EINVAL;
        return syn_flood(r, (int)v);
    }
    if (!strcmp(name, "wait"))
        return 0;
    fail(r, "unknown call %s", name);
    return 0;
}

/* "NAME [ARGS] [= RESULT]": RESULT a number or an errno name; without one the call must succeed
   (write and read: move all the bytes asked for). */
static void call_line(struct run *r, const char *s)
{
    char name[16], args[96];
    s = word(s, name, sizeof name);
    const char *eq = strchr(s, '=');
    int n = eq ? (int)(eq - s) : (int)strlen(s);
    if (n >= (int)sizeof args)
        n = sizeof args - 1;
    memcpy(args, s, (size_t)n);
    args[n] = 0;
    int full = 0;
    if (dry_run) {
        static const char *const calls[] = { "socket", "sysctl", "dump", "setsockopt", "bind",
                                             "listen", "connect", "accept", "write", "read",
                                             "shutdown", "close", "soerror", "synflood", "wait" };
        int known = 0;
        for (unsigned i = 0; i < sizeof calls / sizeof calls[0]; i++)
            known |= !strcmp(calls[i], name);
        if (!known)
            fail(r, "unknown call %s", name);
    }
    int got = dry_run ? 0 : call(r, name, args, &full);
    if (eq) {
        char want[16];
        word(eq + 1, want, sizeof want);
        long v;
        int expected = 0, known = 0;
        if (number(want, 0, &v)) {
            expected = (int)v;
            known = 1;
        }
        for (unsigned i = 0; !known && i < sizeof errnos / sizeof errnos[0]; i++)
            if (!strcmp(errnos[i].name, want)) {
                expected = -errnos[i].value;
                known = 1;
            }
        if (!known)
            fail(r, "unknown result %s", want);
        else if (!dry_run && got != expected)
            fail(r, "%s returned %d (%s), expected %s", name, got, got < 0 ? errno_name(-got) : "",
                 want);
    } else if (!dry_run && (got < 0 || (full && got != full))) {
        fail(r, "%s returned %d (%s)", name, got, got < 0 ? errno_name(-got) : "");
    }
}

/* ---- running a script ------------------------------------------------------------------------ */

static void end_script(struct run *r)
{
    /* A connection the peer left open is reset, so that it sends nothing into later scripts. */
    if (r->synchronized && r->local_port) {
        unsigned char d[40];
        ip_header(d, IPPROTO_TCP, 40);
        unsigned char *t = d + 20;
        memset(t, 0, 20);
        set16(t, r->remote_port);
        set16(t + 2, r->local_port);
        set32(t + 4, r->peer_next);
        t[12] = 0x50;
        t[13] = TH_RST;
        set16(t + 16, transport_sum(d, t, 20));
        send_datagram(r, d, 40);
    }
    while (r->nfds) {
        int l[2] = { 1, 0 };
        int fd = r->fds[--r->nfds];
        setsockopt(fd, SOL_SOCKET, SO_LINGER, l, sizeof l);
        close(fd);
    }
    for (int i = r->nsysctls - 1; i >= 0; i--) {
        char path[96];
        snprintf(path, sizeof path, "/proc/sys/net/%s%s", strchr(r->sysctls[i].name, '/') ? "" : "ipv4/",
                 r->sysctls[i].name);
        int fd = open(path, O_WRONLY, 0);
        if (fd >= 0) {
            write(fd, r->sysctls[i].value, strlen(r->sysctls[i].value));
            close(fd);
        }
    }
}

static int run_script(const struct peer_script *sc, int index)
{
    static struct run r;
    memset(&r, 0, sizeof r);
    r.script = sc;
    r.remote_port = 40000 + (unsigned)index;
    r.local_port = 8000 + (unsigned)index;
    r.peer_isn = PEER_ISN;
    r.peer_next = PEER_ISN;
    r.tolerance = 20000;
    /* What earlier scripts left in the packet socket's queue is not ours. */
    unsigned char f[2048];
    while (recv(pk_fd, f, sizeof f, MSG_DONTWAIT) > 0)
        ;
    capture_start();
    r.base = now_us();
    const char *text = sc->text;
    char line[256];
    for (const char *next; *text && !r.failed; text = next) {
        next = strchr(text, '\n');
        int n = next ? (int)(next - text) : (int)strlen(text);
        next = next ? next + 1 : text + n;
        r.lineno++;
        if (n >= (int)sizeof line)
            n = sizeof line - 1;
        memcpy(line, text, (size_t)n);
        line[n] = 0;
        char *hash = strstr(line, " #");
        if (hash)
            *hash = 0;
        const char *s = skip_space(line);
        if (!*s || *s == '#')
            continue;
        r.line = line;
        if (!strncmp(s, "tolerance ", 10)) {
            seconds(skip_space(s + 10), &s, &r.tolerance);
            continue;
        }
        /* "+T[~TOL]" after the previous line, or "*" at any time (expectations only). */
        long long at = 0, tol = r.tolerance;
        int any_time = 0;
        if (*s == '*') {
            any_time = 1;
            s++;
        } else if (*s == '+' && seconds(s + 1, &s, &at)) {
            if (*s == '~' && !seconds(s + 1, &s, &tol)) {
                fail(&r, "bad tolerance");
                break;
            }
        } else {
            fail(&r, "a line starts with +SECONDS or *");
            break;
        }
        s = skip_space(s);
        at += r.base;
        if (*s == '>') {
            expect_line(&r, s + 1, at, tol, any_time);
            continue;
        }
        if (!dry_run) {
            wait_until(&r, at);
            r.base = now_us();
        }
        if (*s == '<')
            inject_line(&r, s + 1);
        else
            call_line(&r, s);
    }
    if (dry_run) {
        if (r.failed)
            diag("%s does not parse", sc->name);
        return !r.failed;
    }
    if (!r.failed)
        no_unexpected(&r);
    end_script(&r);
    ok(!r.failed, "%s: %s", sc->name, sc->title);
    if (capture_full)
        diag("the capture of %s was cut at %d frames", sc->name, capture_frames);
    diag("capture: %s", sc->name);
    diag_hex("pcap", capture, capture_len);
    if (r.analysis[0])
        diag("analysis: %s %s", sc->name, r.analysis);
    return !r.failed;
}

/* ---- the real-socket programs under capture ------------------------------------------------- */

/* Runs PATH (its output discarded) while capturing every IPv4 frame that leaves lo, one copy
   each, the longer ones cut to their headers; prints the capture as "program:NAME". */
static void capture_program(const char *path)
{
    const char *name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    unsigned char f[2048 + 14];
    while (recv(pk_fd, f, sizeof f, MSG_DONTWAIT) > 0)
        ;
    capture_start();
    capture_snap = 160;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY, 0);
        dup2(null, 1);
        dup2(null, 2);
        char *argv[] = { (char *)path, 0 };
        execve(path, argv, environ);
        _exit(127);
    }
    /* The program's own limit under init, so that one that hangs does not hold the peer. */
    long long deadline = now_us() + 20 * 1000000LL;
    int status = -1, seen = 0;
    for (int running = pid > 0; running;) {
        if (now_us() > deadline) {
            kill(pid, SIGKILL);
            deadline = now_us() + 3600 * 1000000LL;
        }
        struct packet_address from;
        socklen_t fl = sizeof from;
        int n = recvfrom(pk_fd, f, sizeof f, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
        if (n < 0) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                running = 0;
            else {
                struct pollfd pf = { pk_fd, POLLIN, 0 };
                poll(&pf, 1, 50);
            }
            continue;
        }
        if (from.pkttype == PACKET_OUTGOING && n >= 14 + 20 && get16(f + 12) == ETH_P_IP) {
            capture_add(f, n, now_us());
            seen++;
        }
    }
    capture_snap = 0;
    ok(pid > 0 && seen > 0 && !capture_full, "%s run again under capture: %d frames (status %#x)",
       name, seen, status);
    diag("capture: program:%s", name);
    diag_hex("pcap", capture, capture_len);
}

/* The TCP programs of the test list besides this one. */
static int tcp_programs(char names[][32], int max)
{
    static char list[4096];
    int fd = open("/tests/list", O_RDONLY, 0);
    int n = fd >= 0 ? read(fd, list, sizeof list - 1) : 0;
    if (fd >= 0)
        close(fd);
    list[n > 0 ? n : 0] = 0;
    int count = 0;
    for (char *line = list; *line && count < max;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (!strncmp(line, "/tests/tcp", 10) && strcmp(line, "/tests/tcppeer") &&
            strlen(line) < 32)
            strcpy(names[count++], line);
        if (!end)
            break;
        line = end + 1;
    }
    return count;
}

/* ---- setting up the two addresses ------------------------------------------------------------ */

static int addr_ioctl(int u, unsigned cmd, const char *name, unsigned addr)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    struct sockaddr_in a = address(addr, 0);
    memcpy(&ifr.u.addr, &a, sizeof a);
    return ioctl(u, cmd, &ifr) < 0 ? -errno : 0;
}

static int setup(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(u, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.u.flags & IFF_UP)) {
        ifr.u.flags |= IFF_UP;
        ioctl(u, SIOCSIFFLAGS, &ifr);
    }
    if (ioctl(u, SIOCGIFADDR, &ifr) != 0)
        addr_ioctl(u, SIOCSIFADDR, "lo", INADDR_LOOPBACK);
    int a = addr_ioctl(u, SIOCSIFADDR, "lo:1", LOCAL_ADDR);
    int m = addr_ioctl(u, SIOCSIFNETMASK, "lo:1", 0xffffffffu);
    ok(a == 0 && m == 0, "10.0.0.1/32 on lo (%d, %d)", a, m);
    /* The route to the peer's network through lo, with the MSS of an Ethernet path. */
    struct route_ioctl_record rt;
    memset(&rt, 0, sizeof rt);
    rt.dst.family = AF_INET;
    rt.dst.addr = htonl(0x0a000000u);
    rt.genmask.family = AF_INET;
    rt.genmask.addr = htonl(0xff000000u);
    rt.flags = RTF_UP | RTF_MTU;
    rt.mtu = 1500;
    static char lo[] = "lo";
    rt.dev = (unsigned)(unsigned long)lo;
    int rr = ioctl(u, SIOCADDRT, &rt) < 0 ? -errno : 0;
    ok(rr == 0, "a route 10.0.0.0/8 through lo, MSS 1460 (%d)", rr);
    close(u);

    /* Only a tap of every protocol sees the frames going out. */
    pk_fd = socket(AF_PACKET, SOCK_RAW, htons(PACKET_ALL_PROTOCOLS));
    struct packet_address pa;
    memset(&pa, 0, sizeof pa);
    pa.family = AF_PACKET;
    pa.protocol = htons(PACKET_ALL_PROTOCOLS);
    pa.ifindex = 1;
    int big = 256 * 1024;
    setsockopt(pk_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    int pb = pk_fd >= 0 ? bind(pk_fd, (struct sockaddr *)&pa, sizeof pa) : -1;
    ok(pk_fd >= 0 && pb == 0, "a packet socket on lo sees the frames and sends the peer's");
    return a == 0 && m == 0 && rr == 0 && pk_fd >= 0 && pb == 0;
}

int main(void)
{
    here = on_this_system();
    int count = 0, parsed = 1;
    dry_run = 1;
    for (int i = 0; peer_scripts[i].name; i++) {
        count += peer_scripts[i].listed;
        parsed &= run_script(&peer_scripts[i], i);
    }
    dry_run = 0;
    ok(parsed, "every script parses, the ones run and the ones kept for later");
    if (!here) {
        skip(3 + count, "on a host: the peer would give the host's lo an address and a route");
        return done_testing();
    }
    if (!setup()) {
        skip(count, "without its addresses the peer cannot run");
        return done_testing();
    }
    for (int i = 0; peer_scripts[i].name; i++)
        if (peer_scripts[i].listed)
            run_script(&peer_scripts[i], i);
    char programs[4][32];
    int np = tcp_programs(programs, 4);
    for (int i = 0; i < np; i++)
        capture_program(programs[i]);
    return done_testing();
}
