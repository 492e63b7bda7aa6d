/* The TCP sockets of a program as /proc/net/tcp lists them: a listener on 127.0.0.1 in state
   0A with its socket's inode and owner, the two ends of an accepted connection in state 01 with
   the unread bytes in the receiving end's queue, the closing end's line in TIME-WAIT (06) once
   both have closed, every line 150 bytes long, the same bytes whatever the size of the reads,
   and the lines numbered one after another. Under qemu-mipsel the host kernel lists the same
   lines among its own sockets. Here, besides, the TCP line of /proc/net/sockstat counts in use
   the full sockets /proc/net/tcp lists (not the TIME-WAIT buckets), whatever the sockets of
   earlier programs still do, and /proc/net/snmp counts the connection's two ends in CurrEstab
   while established and neither once one end has closed (CLOSE-WAIT is not established here),
   with one active and one passive open. Here lo is brought up first. */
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
#include <tap.h>
#include <unistd.h>

#define LINE 150

static int here;
static char text[256 * 1024];
static char again[256 * 1024];

static struct sockaddr_in loopback(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static void lo_up(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(u, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.u.flags & IFF_UP)) {
        ifr.u.flags |= IFF_UP;
        ioctl(u, SIOCSIFFLAGS, &ifr);
    }
    if (ioctl(u, SIOCGIFADDR, &ifr) != 0) {
        struct sockaddr_in a = loopback(0);
        memcpy(&ifr.u.addr, &a, sizeof a);
        ioctl(u, SIOCSIFADDR, &ifr);
    }
    close(u);
}

/* The whole file in reads of `step` bytes; its length. */
static int read_all(const char *name, char *buf, int size, int step)
{
    int f = open(name, O_RDONLY, 0);
    int n = 0, k;
    while (f >= 0 && n < size - 1) {
        int want = size - 1 - n < step ? size - 1 - n : step;
        if ((k = (int)read(f, buf + n, want)) <= 0)
            break;
        n += k;
    }
    if (f >= 0)
        close(f);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

/* The line of /proc/net/tcp with this local and remote end (host order; 0.0.0.0:0 for a
   listener's remote end) copied to out; 0 when there is none. */
static int find_line(const char *buf, unsigned short lport, unsigned raddr, unsigned short rport,
                     char *out)
{
    char want[64];
    snprintf(want, sizeof want, ": 0100007F:%04X %08X:%04X ", lport, htonl(raddr), rport);
    const char *p = strstr(buf, want);
    if (!p)
        return 0;
    while (p > buf && p[-1] != '\n')
        p--;
    const char *e = strchr(p, '\n');
    int len = e ? (int)(e - p) : (int)strlen(p);
    memcpy(out, p, (size_t)len);
    out[len] = 0;
    return 1;
}

/* Field i (0: "sl:", 1: local, 2: remote, 3: st, 4: tx:rx, ...) of a line. */
static const char *field(const char *line, int i, char *out)
{
    const char *p = line;
    for (int k = 0;; k++) {
        while (*p == ' ')
            p++;
        const char *e = p;
        while (*e && *e != ' ')
            e++;
        if (k == i) {
            memcpy(out, p, (size_t)(e - p));
            out[e - p] = 0;
            return out;
        }
        if (!*e)
            return "";
        p = e;
    }
}

/* The decimal number at the start of s (after blanks). */
static unsigned long num(const char *s)
{
    unsigned long v = 0;
    while (*s == ' ')
        s++;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (unsigned long)(*s++ - '0');
    return v;
}

static int port_of(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

static int sockstat_tcp_inuse(void)
{
    static char s[2048];
    read_all("/proc/net/sockstat", s, sizeof s, 512);
    const char *p = strstr(s, "TCP: inuse ");
    return p ? (int)num(p + 11) : -1;
}

/* The full sockets of /proc/net/tcp: its lines but for the header, TIME-WAIT buckets (timer 3)
   and open requests (state 03). */
static int full_sockets(void)
{
    char f[64];
    int n = 0;
    read_all("/proc/net/tcp", again, sizeof again, 4096);
    for (char *p = strchr(again, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
        char line[LINE + 1];
        memcpy(line, p + 1, LINE);
        line[LINE] = 0;
        if (strncmp(field(line, 5, f), "03:", 3) && strcmp(field(line, 3, f), "03"))
            n++;
    }
    return n;
}

/* sockstat's count against the listing, read back to back; sockets of earlier programs may
   end between the two reads, so a difference is looked at three times. */
static void check_in_use(const char *when)
{
    if (!here) {
        skip(1, "the host's count covers the sockets of every namespace");
        return;
    }
    int inuse = -1, listed = -2;
    for (int i = 0; i < 3 && inuse != listed; i++) {
        inuse = sockstat_tcp_inuse();
        listed = full_sockets();
    }
    is_int(inuse, listed, "sockstat's TCP sockets in use are the full ones listed, %s", when);
}

static void wait_ms(int ms)
{
    poll(NULL, 0, ms);
}

int main(void)
{
    here = on_this_system();
    if (here)
        lo_up();

    char line[512], f[64];

    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(0);
    ok(l >= 0 && bind(l, (struct sockaddr *)&a, sizeof a) == 0 && listen(l, 5) == 0,
       "a listener on 127.0.0.1");
    int lport = port_of(l);
    struct stat st;
    fstat(l, &st);

    int n = read_all("/proc/net/tcp", text, sizeof text, 4096);
    ok(!strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                      "retrnsmt   uid  timeout inode",
                94),
       "/proc/net/tcp starts with its header");
    int lines_ok = n > 0 && n % LINE == 0;
    for (int i = LINE - 1; lines_ok && i < n; i += LINE)
        lines_ok = text[i] == '\n';
    ok(lines_ok, "every line, the header too, is %d bytes (%d bytes)", LINE, n);
    ok(find_line(text, (unsigned short)lport, 0, 0, line), "the listener's line");
    ok(!strcmp(field(line, 3, f), "0A"), "state 0A, listening (%s)", f);
    ok(num(field(line, 9, f)) == (unsigned long)st.st_ino, "its socket's inode (%s, %lu)", f,
       (unsigned long)st.st_ino);
    ok(num(field(line, 7, f)) == (unsigned long)getuid(), "its owner's uid (%s)", f);
    check_in_use("with the listener");

    long estab = snmp_counter("Tcp", "CurrEstab"), active = snmp_counter("Tcp", "ActiveOpens"),
         passive = snmp_counter("Tcp", "PassiveOpens");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    a = loopback((unsigned short)lport);
    int cr = connect(c, (struct sockaddr *)&a, sizeof a);
    int s = accept(l, NULL, NULL);
    ok(cr == 0 && s >= 0, "a connection accepted");
    /* /proc/net/snmp's connection counts; the host's count every namespace's connections. */
    if (here) {
        is_int((int)(snmp_counter("Tcp", "CurrEstab") - estab), 2, "both ends count in CurrEstab");
        ok(snmp_counter("Tcp", "ActiveOpens") == active + 1 &&
               snmp_counter("Tcp", "PassiveOpens") == passive + 1,
           "one active and one passive open counted");
    } else {
        skip(2, "the host counts its own connections too");
    }
    int cport = port_of(c);
    ok(write(c, "12345", 5) == 5, "five bytes sent, not read");
    wait_ms(50);

    read_all("/proc/net/tcp", text, sizeof text, 4096);
    ok(find_line(text, (unsigned short)cport, INADDR_LOOPBACK, (unsigned short)lport, line) &&
           !strcmp(field(line, 3, f), "01"),
       "the connecting end: established (%s)", f);
    ok(!strcmp(field(line, 4, f), "00000000:00000000"), "with nothing queued (%s)", f);
    ok(find_line(text, (unsigned short)lport, INADDR_LOOPBACK, (unsigned short)cport, line) &&
           !strcmp(field(line, 3, f), "01"),
       "the accepted end: established (%s)", f);
    ok(!strcmp(field(line, 4, f), "00000000:00000005"), "with 5 bytes to read (%s)", f);
    check_in_use("with the connection");

    /* The same bytes in reads of 1024 and of any other size, but for the timers' remaining
       times (columns 58 to 65), which run on between the reads; lines numbered in order. */
    int n1 = read_all("/proc/net/tcp", text, sizeof text, 1024);
    int n2 = read_all("/proc/net/tcp", again, sizeof again, 37);
    if (here) {
        for (int i = LINE; i + 66 <= n1 && i + 66 <= n2; i += LINE) {
            memset(text + i + 58, '-', 8);
            memset(again + i + 58, '-', 8);
        }
        ok(n1 == n2 && !memcmp(text, again, (size_t)n1), "reads of 1024 and of 37 bytes agree");
    } else {
        skip(1, "the host's own sockets change between the reads");
    }
    int numbered = 1, expect = 0;
    for (const char *p = strchr(text, '\n'); p && p[1]; p = strchr(p + 1, '\n'), expect++)
        numbered = numbered && num(p + 1) == (unsigned long)expect;
    ok(numbered, "the lines are numbered from 0 (%d lines)", expect);

    /* The connecting end closes first: its pair waits in TIME-WAIT after both closed (the
       other end reads its bytes first: closing with unread data would reset). */
    char got[8];
    ok(read(s, got, sizeof got) == 5, "the accepted end reads the five bytes");
    close(c);
    wait_ms(50);
    /* Only ESTABLISHED counts as established here: the end that has the peer's FIN (CLOSE-WAIT)
       is out of CurrEstab with the one waiting for it (FIN-WAIT-2); a modern host keeps
       counting CLOSE-WAIT. */
    if (here)
        is_int((int)(snmp_counter("Tcp", "CurrEstab") - estab), 0,
               "after one end closed, neither FIN-WAIT-2 nor CLOSE-WAIT counts in CurrEstab");
    else
        skip(1, "the host counts CLOSE-WAIT as established, and every namespace's connections");
    close(s);
    wait_ms(50);
    read_all("/proc/net/tcp", text, sizeof text, 4096);
    ok(find_line(text, (unsigned short)cport, INADDR_LOOPBACK, (unsigned short)lport, line) &&
           !strcmp(field(line, 3, f), "06"),
       "the end that closed first: TIME-WAIT (%s)", f);
    ok(!strncmp(field(line, 5, f), "03:", 3), "its timer: 3, the TIME-WAIT one (%s)", f);
    if (here) {
        unsigned long left = 0;
        for (const char *h = f + 3; *h; h++)
            left = left * 16 + (unsigned long)(*h <= '9' ? *h - '0' : (*h | 0x20) - 'a' + 10);
        ok(left > 0 && left <= 6000, "due within the 60 s wait (%lu ticks)", left);
    } else {
        skip(1, "the host counts in its own ticks");
    }
    ok(!strcmp(field(line, 6, f), "00000000") && num(field(line, 7, f)) == 0 &&
           num(field(line, 8, f)) == 0 && num(field(line, 9, f)) == 0,
       "no retransmissions, owner, timeout or inode: the bucket has no socket");
    ok(!find_line(text, (unsigned short)lport, INADDR_LOOPBACK, (unsigned short)cport, line),
       "the other end is gone");
    close(l);
    read_all("/proc/net/tcp", text, sizeof text, 4096);
    ok(!find_line(text, (unsigned short)lport, 0, 0, line), "the closed listener is gone");
    check_in_use("after the closes");
    return done_testing();
}
