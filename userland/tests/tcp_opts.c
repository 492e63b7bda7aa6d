/* TCP sockets' settings as a program sees them: bind conflicts and SO_REUSEADDR past TIME-WAIT
   and between two sockets on one port (addresses, the wildcard, listening),
   the TCP-level options with their limits and read-back values (TCP_NODELAY, TCP_MAXSEG,
   TCP_CORK and MSG_MORE, the keepalive settings, TCP_INFO), SO_SNDBUF and SO_RCVBUF, and the
   automatic port range with its wrapping; the buffer settings of net/ipv4 (tcp_mem, tcp_rmem,
   tcp_wmem and the limits the boot sizing sets), what they give a new socket and an established
   connection, the pool's pages in /proc/net/sockstat while data waits and after the
   connection is over, and a transfer under memory pressure (marks of a few pages): counted
   once on entry, the send buffer moderated, EAGAIN, no byte lost, entered again after it
   ended. Under qemu-mipsel the host kernel answers the same; the limits and read-back values
   that a modern host changed, the defaults, the port range and the buffer settings are checked
   only on this system. */
#include "tcp_sockets.h"

/* --- bind conflicts and TIME-WAIT ---------------------------------------------------------- */

static int bind_port(int fd, unsigned short port)
{
    struct sockaddr_in a = loopback(port);
    return bind(fd, (struct sockaddr *)&a, sizeof a);
}

static void binding(void)
{
    /* The listener allows reuse, so that the TIME-WAIT left behind on its port does too. */
    int l = tcp_socket(), b = tcp_socket(), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind_port(l, 0);
    listen(l, 4);
    unsigned short port = port_of(l);
    errno = 0;
    ok(bind_port(b, port) == -1 && errno == EADDRINUSE, "binding a listener's port: EADDRINUSE");
    setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    errno = 0;
    ok(bind_port(b, port) == -1 && errno == EADDRINUSE,
       "SO_REUSEADDR does not share a port with a listener");
    close(b);

    /* The server closes first: its side of the connection lingers in TIME-WAIT on the port. */
    int c = connect_to(port), s = accept(l, NULL, NULL);
    close(l);
    close(s);
    char buf[4];
    wait_for(c, POLLIN, 2000);
    recv(c, buf, sizeof buf, 0);
    close(c);
    pause_ms(20);

    b = tcp_socket();
    errno = 0;
    ok(bind_port(b, port) == -1 && errno == EADDRINUSE,
       "the port of a connection in TIME-WAIT: EADDRINUSE without SO_REUSEADDR");
    close(b);
    b = tcp_socket();
    setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok(bind_port(b, port) == 0 && listen(b, 1) == 0,
       "with SO_REUSEADDR the port is bound and listened on again");
    c = connect_to(port);
    s = accept(b, NULL, NULL);
    ok(c >= 0 && s >= 0, "and takes new connections");
    close(c);
    close(s);
    close(b);

    int r = 0;
    socklen_t len = sizeof r;
    b = tcp_socket();
    setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok(getsockopt(b, SOL_SOCKET, SO_REUSEADDR, &r, &len) == 0 && r != 0, "SO_REUSEADDR reads back set");
    close(b);
}

/* Two sockets on one port: the first bound (listening or not), the second binding, each with
   or without SO_REUSEADDR and on 127.0.0.1, 127.0.0.2 or the wildcard. Sharing needs the flag
   on both and no listener; different addresses never conflict, the wildcard conflicts with
   every address. Then both listen in turn where both were bound: the first listens, the second
   finds a listener. */
enum { LO = 0x7f000001, LO2 = 0x7f000002, ANY = 0 };

static const struct {
    int reuse1, addr1, listen1;
    int reuse2, addr2;
    int err;
    const char *what;
} share_cases[] = {
    { 0, LO, 0, 0, LO, EADDRINUSE, "bound, bound: EADDRINUSE" },
    { 1, LO, 0, 0, LO, EADDRINUSE, "only the first reusing: EADDRINUSE" },
    { 0, LO, 0, 1, LO, EADDRINUSE, "only the second reusing: EADDRINUSE" },
    { 1, LO, 0, 1, LO, 0, "both reusing, neither listening: shared" },
    { 1, LO, 1, 1, LO, EADDRINUSE, "both reusing, the first listening: EADDRINUSE" },
    { 0, LO, 0, 0, LO2, 0, "another address: no conflict" },
    { 0, LO, 1, 0, LO2, 0, "a listener on another address: no conflict" },
    { 0, ANY, 0, 0, LO, EADDRINUSE, "the wildcard, then an address: EADDRINUSE" },
    { 0, LO, 0, 0, ANY, EADDRINUSE, "an address, then the wildcard: EADDRINUSE" },
    { 1, ANY, 0, 1, LO, 0, "the wildcard and an address, both reusing: shared" },
};

static int bind_addr(int fd, unsigned addr, unsigned short port)
{
    struct sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = htonl(addr);
    errno = 0;
    return bind(fd, (struct sockaddr *)&a, sizeof a) == 0 ? 0 : errno;
}

static void sharing(void)
{
    int one = 1;
    for (unsigned i = 0; i < sizeof share_cases / sizeof share_cases[0]; i++) {
        int a = tcp_socket(), b = tcp_socket();
        if (share_cases[i].reuse1)
            setsockopt(a, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (share_cases[i].reuse2)
            setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind_addr(a, (unsigned)share_cases[i].addr1, 0);
        unsigned short port = port_of(a);
        if (share_cases[i].listen1)
            listen(a, 1);
        is_int(bind_addr(b, (unsigned)share_cases[i].addr2, port), share_cases[i].err, "%s",
               share_cases[i].what);
        if (!share_cases[i].err && !share_cases[i].listen1) {
            int same = share_cases[i].addr1 == share_cases[i].addr2 ||
                       !share_cases[i].addr1 || !share_cases[i].addr2;
            ok(listen(a, 1) == 0, "%s: the first listens", share_cases[i].what);
            errno = 0;
            int r = listen(b, 1);
            if (same)
                ok(r == -1 && errno == EADDRINUSE, "%s: the second then finds a listener",
                   share_cases[i].what);
            else
                ok(r == 0, "%s: the second listens too", share_cases[i].what);
        }
        close(a);
        close(b);
    }
}

/* --- options ----------------------------------------------------------------------------- */

static int get_int(int fd, int level, int name)
{
    int v = -12345;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) != 0)
        return -99999;
    return v;
}

static int set_int(int fd, int level, int name, int v)
{
    errno = 0;
    return setsockopt(fd, level, name, &v, sizeof v) == 0 ? 0 : errno;
}

/* Set-value cases: what the setting answers. Entries marked local are this system's limits. */
static const struct {
    int name;
    int value;
    int err;
    int local;
    const char *what;
} set_cases[] = {
    { TCP_MAXSEG, 7, EINVAL, 0, "TCP_MAXSEG 7" },
    { TCP_MAXSEG, 32768, EINVAL, 0, "TCP_MAXSEG 32768" },
    { TCP_MAXSEG, 8, 0, 1, "TCP_MAXSEG 8" },
    { TCP_MAXSEG, 32767, 0, 1, "TCP_MAXSEG 32767" },
    { TCP_KEEPIDLE, 0, EINVAL, 0, "TCP_KEEPIDLE 0" },
    { TCP_KEEPIDLE, 32768, EINVAL, 0, "TCP_KEEPIDLE 32768" },
    { TCP_KEEPINTVL, 0, EINVAL, 0, "TCP_KEEPINTVL 0" },
    { TCP_KEEPCNT, 128, EINVAL, 0, "TCP_KEEPCNT 128" },
    { TCP_KEEPCNT, 127, 0, 0, "TCP_KEEPCNT 127" },
    { TCP_SYNCNT, 0, EINVAL, 0, "TCP_SYNCNT 0" },
    { TCP_SYNCNT, 3, 0, 0, "TCP_SYNCNT 3" },
    { TCP_INFO, 0, ENOPROTOOPT, 1, "TCP_INFO" },
    { 99, 1, ENOPROTOOPT, 0, "option 99" },
    { TCP_KEEPIDLE, 32767, 0, 0, "TCP_KEEPIDLE 32767" },
    { TCP_KEEPINTVL, 32768, EINVAL, 0, "TCP_KEEPINTVL 32768" },
    { TCP_KEEPINTVL, -1, EINVAL, 0, "TCP_KEEPINTVL -1" },
    { TCP_KEEPCNT, 0, EINVAL, 0, "TCP_KEEPCNT 0" },
    { TCP_SYNCNT, 128, EINVAL, 0, "TCP_SYNCNT 128" },
    { TCP_SYNCNT, 127, 0, 0, "TCP_SYNCNT 127" },
    { TCP_WINDOW_CLAMP, 0, 0, 0, "TCP_WINDOW_CLAMP 0 on a closed socket" },
    { 13, 1, ENOPROTOOPT, 1, "option 13, past the last" },
};

/* Set-then-get cases on an unconnected socket. */
static const struct {
    int level;
    int name;
    int value;
    int readback;
    int local;
    const char *what;
} readback_cases[] = {
    { IPPROTO_TCP, TCP_NODELAY, 5, 1, 0, "TCP_NODELAY" },
    { IPPROTO_TCP, TCP_KEEPIDLE, 60, 60, 0, "TCP_KEEPIDLE" },
    { IPPROTO_TCP, TCP_KEEPINTVL, 15, 15, 0, "TCP_KEEPINTVL" },
    { IPPROTO_TCP, TCP_KEEPCNT, 4, 4, 0, "TCP_KEEPCNT" },
    { IPPROTO_TCP, TCP_LINGER2, -5, -1, 0, "TCP_LINGER2 negative" },
    { IPPROTO_TCP, TCP_LINGER2, 10, 10, 0, "TCP_LINGER2 10" },
    { IPPROTO_TCP, TCP_LINGER2, 100, 60, 1, "TCP_LINGER2 above the system's 60" },
    { IPPROTO_TCP, TCP_DEFER_ACCEPT, 1, 3, 1, "TCP_DEFER_ACCEPT 1" },
    { IPPROTO_TCP, TCP_DEFER_ACCEPT, 4, 6, 1, "TCP_DEFER_ACCEPT 4" },
    { IPPROTO_TCP, TCP_DEFER_ACCEPT, 7, 12, 1, "TCP_DEFER_ACCEPT 7" },
    { IPPROTO_TCP, TCP_WINDOW_CLAMP, 50, 128, 1, "TCP_WINDOW_CLAMP 50" },
    { SOL_SOCKET, SO_KEEPALIVE, 1, 1, 0, "SO_KEEPALIVE" },
    { SOL_SOCKET, SO_SNDBUF, 8192, 16384, 0, "SO_SNDBUF 8192" },
    { SOL_SOCKET, SO_RCVBUF, 8192, 16384, 0, "SO_RCVBUF 8192" },
    { IPPROTO_TCP, TCP_NODELAY, 0, 0, 0, "TCP_NODELAY 0" },
    { IPPROTO_TCP, TCP_SYNCNT, 7, 7, 0, "TCP_SYNCNT" },
    { IPPROTO_TCP, TCP_LINGER2, 60, 60, 0, "TCP_LINGER2 at the system's 60" },
    { IPPROTO_TCP, TCP_LINGER2, 0, 60, 1, "TCP_LINGER2 0 (the system's)" },
    { IPPROTO_TCP, TCP_DEFER_ACCEPT, 0, 0, 0, "TCP_DEFER_ACCEPT 0" },
    { IPPROTO_TCP, TCP_DEFER_ACCEPT, -4, 0, 0, "TCP_DEFER_ACCEPT negative" },
    { IPPROTO_TCP, TCP_DEFER_ACCEPT, 3, 3, 1, "TCP_DEFER_ACCEPT 3" },
    { IPPROTO_TCP, TCP_DEFER_ACCEPT, 13, 24, 1, "TCP_DEFER_ACCEPT 13" },
    /* A modern host clamps to half its smallest receive buffer (1152); this system to 128. */
    { IPPROTO_TCP, TCP_WINDOW_CLAMP, 200, 200, 1, "TCP_WINDOW_CLAMP 200" },
    { IPPROTO_TCP, TCP_WINDOW_CLAMP, 0, 0, 0, "TCP_WINDOW_CLAMP 0" },
    { IPPROTO_TCP, TCP_QUICKACK, 0, 0, 0, "TCP_QUICKACK 0" },
    { IPPROTO_TCP, TCP_QUICKACK, 1, 1, 0, "TCP_QUICKACK 1" },
};

static void options(void)
{
    int fd = tcp_socket();
    for (unsigned i = 0; i < sizeof set_cases / sizeof set_cases[0]; i++) {
        if (set_cases[i].local && !here) {
            skip(1, "%s: the host's limits differ", set_cases[i].what);
            continue;
        }
        int err = set_int(fd, IPPROTO_TCP, set_cases[i].name, set_cases[i].value);
        is_int(err, set_cases[i].err, "setting %s: %s", set_cases[i].what,
               set_cases[i].err ? "refused" : "accepted");
    }
    close(fd);

    for (unsigned i = 0; i < sizeof readback_cases / sizeof readback_cases[0]; i++) {
        if (readback_cases[i].local && !here) {
            skip(1, "%s: the host keeps another unit", readback_cases[i].what);
            continue;
        }
        fd = tcp_socket();
        set_int(fd, readback_cases[i].level, readback_cases[i].name, readback_cases[i].value);
        is_int(get_int(fd, readback_cases[i].level, readback_cases[i].name),
               readback_cases[i].readback, "%s set to %d reads back %d", readback_cases[i].what,
               readback_cases[i].value, readback_cases[i].readback);
        close(fd);
    }

    fd = tcp_socket();
    if (here) {
        is_int(get_int(fd, SOL_SOCKET, SO_SNDBUF), 16384, "a new socket's send buffer: 16384");
        is_int(get_int(fd, SOL_SOCKET, SO_RCVBUF), 43689,
               "a new socket's receive buffer: 43689 (the boot sizing of this small machine)");
        is_int(get_int(fd, IPPROTO_TCP, TCP_MAXSEG), 536, "a new socket's TCP_MAXSEG: 536");
        is_int(get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7200, "the default keepalive idle time: 7200 s");
    } else {
        skip(4, "the host's defaults differ");
    }
    is_int(get_int(fd, IPPROTO_TCP, TCP_NODELAY), 0, "TCP_NODELAY is off at first");
    is_int(get_int(fd, IPPROTO_TCP, TCP_QUICKACK), 1, "TCP_QUICKACK is on at first");
    if (here) {
        is_int(get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL), 75, "the default keepalive interval: 75 s");
        is_int(get_int(fd, IPPROTO_TCP, TCP_KEEPCNT), 9, "the default keepalive probes: 9");
        is_int(get_int(fd, IPPROTO_TCP, TCP_SYNCNT), 5, "the default SYN retries: 5");
        is_int(get_int(fd, IPPROTO_TCP, TCP_LINGER2), 60, "the default FIN-WAIT-2 time: 60 s");
        is_int(get_int(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT), 0, "deferred accept is off at first");
    } else {
        skip(5, "the host's defaults differ");
    }
    {
        /* A value shorter than an int is refused; so is a negative length to read into. */
        int v = 1;
        socklen_t neg = (socklen_t)-1;
        errno = 0;
        ok(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, 3) == -1 && errno == EINVAL,
           "a 3-byte TCP_NODELAY value: EINVAL");
        errno = 0;
        ok(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &neg) == -1 && errno == EINVAL,
           "getsockopt with a negative length: EINVAL");
    }
    is_int(get_int(fd, IPPROTO_TCP, TCP_CORK), 0, "TCP_CORK is off at first");
    int e = set_int(fd, IPPROTO_TCP, TCP_CORK, 1);
    int cork = get_int(fd, IPPROTO_TCP, TCP_CORK);
    /* The host answers with its flag bit (2), this system with 1. */
    ok(e == 0 && (here ? cork == 1 : cork != 0), "TCP_CORK on reads back set (%d, %d)", e, cork);
    if (here) {
        is_int(set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1), EINVAL, "TCP_NODELAY while corked: EINVAL");
        set_int(fd, IPPROTO_TCP, TCP_CORK, 0);
        set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        is_int(set_int(fd, IPPROTO_TCP, TCP_CORK, 1), EINVAL, "TCP_CORK while TCP_NODELAY: EINVAL");
    } else {
        skip(2, "the host lets TCP_NODELAY and TCP_CORK be set together");
    }
    /* getsockopt gives as many bytes of the int as asked, at most 4. */
    unsigned char two[8];
    memset(two, 0xee, sizeof two);
    socklen_t len = 2;
    set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, 0x0102);
    ok(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, two, &len) != 0 || len == 2,
       "a 2-byte getsockopt reports length 2");
    len = 8;
    int four[2] = { -1, -1 };
    set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
    ok(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, four, &len) == 0 && len == 4 && four[0] == 9 &&
           four[1] == -1,
       "an 8-byte getsockopt writes 4 bytes and length 4");
    errno = 0;
    len = 4;
    ok(getsockopt(fd, IPPROTO_TCP, 99, four, &len) == -1 && errno == ENOPROTOOPT,
       "getting option 99: ENOPROTOOPT");
    close(fd);

    /* On a connected pair: the segment size below the user's limit, the state in TCP_INFO. */
    unsigned short port = 0;
    int l = listener(&port, 2);
    int c = tcp_socket();
    set_int(c, IPPROTO_TCP, TCP_MAXSEG, 1000);
    struct sockaddr_in to = loopback(port);
    connect(c, (struct sockaddr *)&to, sizeof to);
    int s = accept(l, NULL, NULL);
    int mss = get_int(c, IPPROTO_TCP, TCP_MAXSEG);
    ok(mss > 0 && mss <= 1000, "a connection limited to TCP_MAXSEG 1000 uses segments of at most 1000 (%d)", mss);
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    len = 200;
    unsigned char big[256];
    memset(big, 0, sizeof big);
    ok(getsockopt(c, IPPROTO_TCP, TCP_INFO, big, &len) == 0 && big[0] == 1,
       "TCP_INFO: state 1, established");
    if (here)
        is_int(big[5], 7, "TCP_INFO: timestamps, SACK and window scaling agreed on loopback, no ECN");
    else
        skip(1, "the host's options depend on its settings");
    if (here)
        is_int(len, 92, "TCP_INFO of 200 bytes asked: 92 given");
    else
        skip(1, "the host's record is longer");
    if (here) {
        is_int(set_int(c, IPPROTO_TCP, TCP_WINDOW_CLAMP, 0), EINVAL,
               "TCP_WINDOW_CLAMP 0 on a connected socket: EINVAL");
    } else {
        skip(1, "the host accepts a window clamp of 0");
    }

    /* Corked, a short send waits; uncorking sends it at once. */
    set_int(c, IPPROTO_TCP, TCP_CORK, 1);
    send(c, "held", 4, 0);
    ok(!(wait_for(s, POLLIN, 50) & POLLIN), "TCP_CORK holds a short send back");
    set_int(c, IPPROTO_TCP, TCP_CORK, 0);
    ok(wait_for(s, POLLIN, 2000) & POLLIN, "clearing TCP_CORK sends it");
    char buf[8];
    recv(s, buf, sizeof buf, 0);

    /* MSG_MORE likewise corks one send. */
    send(c, "more", 4, MSG_MORE);
    ok(!(wait_for(s, POLLIN, 50) & POLLIN), "MSG_MORE holds a short send back");
    send(c, "!", 1, 0);
    int n = wait_for(s, POLLIN, 2000) ? (int)recv(s, buf, 5, MSG_WAITALL) : -1;
    ok(n == 5 && !memcmp(buf, "more!", 5), "the next send without it pushes both");

    set_int(c, IPPROTO_TCP, TCP_NODELAY, 1);
    ok(send(c, "z", 1, 0) == 1 && (wait_for(s, POLLIN, 2000) & POLLIN),
       "with TCP_NODELAY a single byte arrives at once");
    ok(set_int(c, SOL_SOCKET, SO_KEEPALIVE, 1) == 0 && set_int(c, IPPROTO_TCP, TCP_KEEPIDLE, 30) == 0 &&
           get_int(c, IPPROTO_TCP, TCP_KEEPIDLE) == 30,
       "keepalive on a live connection: the idle time reads back");
    close(c);
    close(s);
    close(l);
}

/* --- the automatic port range (this system) ----------------------------------------------- */

static int read_range(int *lo, int *hi)
{
    char text[64] = { 0 };
    int f = open("/proc/sys/net/ipv4/ip_local_port_range", O_RDONLY, 0);
    if (f < 0)
        return -1;
    int n = (int)read(f, text, sizeof text - 1);
    close(f);
    if (n <= 0)
        return -1;
    char *p = text;
    int *out[2] = { lo, hi };
    for (int k = 0; k < 2; k++) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p < '0' || *p > '9')
            return -1;
        *out[k] = 0;
        while (*p >= '0' && *p <= '9')
            *out[k] = *out[k] * 10 + (*p++ - '0');
    }
    return 0;
}

static int write_range(int lo, int hi)
{
    char text[32];
    int f = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY, 0);
    if (f < 0)
        return -1;
    int n = snprintf(text, sizeof text, "%d %d\n", lo, hi);
    int r = (int)write(f, text, (size_t)n) == n ? 0 : -1;
    close(f);
    return r;
}

static int auto_port(int fd)
{
    struct sockaddr_in a = loopback(0);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return -errno;
    return port_of(fd);
}

static void port_range(void)
{
    if (!here) {
        skip(7, "the host's automatic port range is its own");
        return;
    }
    int lo = 0, hi = 0;
    ok(read_range(&lo, &hi) == 0 && lo == 3072 && hi == 4999,
       "the automatic ports run from 3072 to 4999 (got %d %d)", lo, hi);
    int fd = tcp_socket();
    int p = auto_port(fd);
    ok(p >= 3072 && p <= 4999, "an automatic port lies in the range (%d)", p);
    close(fd);

    /* Ten ports, twelve binds one after the other: the rover wraps from 4999 to 4990. */
    write_range(4990, 4999);
    int seq[12], in_range = 1, steps = 1, wrapped = 0;
    for (int i = 0; i < 12; i++) {
        fd = tcp_socket();
        seq[i] = auto_port(fd);
        close(fd);
        if (seq[i] < 4990 || seq[i] > 4999)
            in_range = 0;
        if (i > 0) {
            int want = seq[i - 1] == 4999 ? 4990 : seq[i - 1] + 1;
            if (seq[i] != want)
                steps = 0;
            if (seq[i - 1] == 4999 && seq[i] == 4990)
                wrapped = 1;
        }
    }
    ok(in_range && steps && wrapped, "each bind takes the next port, 4999 is followed by 4990 (%d %d ... %d %d)",
       seq[0], seq[1], seq[10], seq[11]);

    int held[10], all = 1;
    for (int i = 0; i < 10; i++) {
        held[i] = tcp_socket();
        if (auto_port(held[i]) <= 0)
            all = 0;
    }
    fd = tcp_socket();
    int r = auto_port(fd);
    ok(all && r == -EADDRINUSE, "with all ten held the next automatic bind fails: EADDRINUSE (%d)", r);
    close(fd);
    /* The automatic binds of connect and listen fail too: connect with EAGAIN (it found no
       port to send from), listen with EADDRINUSE. */
    unsigned short lport = 0;
    write_range(3072, 4999);
    int l = listener(&lport, 1);
    write_range(4990, 4999);
    fd = tcp_socket();
    struct sockaddr_in to = loopback(lport);
    errno = 0;
    ok(connect(fd, (struct sockaddr *)&to, sizeof to) == -1 && errno == EAGAIN,
       "a connect with no automatic port left: EAGAIN");
    close(fd);
    fd = tcp_socket();
    errno = 0;
    ok(listen(fd, 1) == -1 && errno == EADDRINUSE, "a listen with no automatic port left: EADDRINUSE");
    close(fd);
    close(l);
    for (int i = 0; i < 10; i++)
        close(held[i]);
    ok(write_range(3072, 4999) == 0 && read_range(&lo, &hi) == 0 && lo == 3072 && hi == 4999,
       "the range is put back");
}

/* --- the buffer settings and the memory pool (this system) ------------------------------- */

static int write_setting(const char *name, const char *text)
{
    char path[80];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    int f = open(path, O_WRONLY, 0);
    if (f < 0)
        return -1;
    int n = (int)strlen(text);
    int r = (int)write(f, text, (size_t)n) == n ? 0 : -1;
    close(f);
    return r;
}

static const char *setting(const char *name)
{
    static char text[64];
    char path[80];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    if (read_text(path, text, sizeof text) < 0)
        return "";
    return text;
}

/* The figures of /proc/net/sockstat's TCP line "TCP: inuse %d orphan %d tw %d alloc %d mem %d",
   in that order; 0 when the line is there in exactly that form. */
static int sockstat_tcp(long v[5])
{
    static char text[1024];
    static const char *const names[5] = { "inuse", "orphan", "tw", "alloc", "mem" };
    read_text("/proc/net/sockstat", text, sizeof text);
    const char *p = strstr(text, "\nTCP: ");
    if (!p)
        return -1;
    p += 6;
    for (int i = 0; i < 5; i++) {
        size_t l = strlen(names[i]);
        if (strncmp(p, names[i], l) || p[l] != ' ' || p[l + 1] < '0' || p[l + 1] > '9')
            return -1;
        p += l + 1;
        v[i] = 0;
        while (*p >= '0' && *p <= '9')
            v[i] = v[i] * 10 + (*p++ - '0');
        if (*p != (i < 4 ? ' ' : '\n'))
            return -1;
        p++;
    }
    return 0;
}

/* Rounds of a non-blocking sender filling its buffer and the receiver reading everything that
   was taken; the bytes that came across, or -1 when some went missing. */
static int exchange(int c, int s, int rounds)
{
    static char chunk[40000];
    int sent = 0, got = 0, n;
    for (int r = 0; r < rounds; r++) {
        while ((n = (int)send(c, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            sent += n;
        for (int i = 0; i < 100 && got < sent; i++) {
            while ((n = (int)recv(s, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                got += n;
            if (got < sent)
                pause_ms(10);
        }
    }
    return got == sent ? got : -1;
}

static void buffers(void)
{
    if (!here) {
        skip(27, "the host sizes its buffers and memory pool for its own memory");
        return;
    }
    /* The boot sizing of this 16 MiB machine: pool marks 768, 1024 and 1536 pages, receive
       buffers of at most 87378 bytes, send buffers of at most 65536. */
    static const struct {
        const char *name, *text, *shown;
    } defaults[] = {
        { "tcp_mem", "768\t1024\t1536\n", "768, 1024, 1536" },
        { "tcp_rmem", "4096\t43689\t87378\n", "4096, 43689, 87378" },
        { "tcp_wmem", "4096\t16384\t65536\n", "4096, 16384, 65536" },
        { "tcp_max_orphans", "1024\n", "1024" },
        { "tcp_max_tw_buckets", "2048\n", "2048" },
        { "tcp_max_syn_backlog", "128\n", "128" },
    };
    for (unsigned i = 0; i < sizeof defaults / sizeof defaults[0]; i++) {
        const char *t = setting(defaults[i].name);
        ok(!strcmp(t, defaults[i].text), "%s reads %s (tab-separated)", defaults[i].name,
           defaults[i].shown);
    }

    /* A new socket takes the middle figures as they are when it is made. */
    write_setting("tcp_rmem", "4096 30000 87378\n");
    write_setting("tcp_wmem", "4096 20000 65536\n");
    int fd = tcp_socket();
    is_int(get_int(fd, SOL_SOCKET, SO_RCVBUF), 30000,
           "with tcp_rmem 4096 30000 87378 a new socket's receive buffer is 30000");
    is_int(get_int(fd, SOL_SOCKET, SO_SNDBUF), 20000,
           "with tcp_wmem 4096 20000 65536 a new socket's send buffer is 20000");
    close(fd);
    write_setting("tcp_rmem", "4096\t43689\t87378\n");
    write_setting("tcp_wmem", "4096\t16384\t65536\n");

    /* An established connection over lo (MSS 16396) raises its buffers to what four and three
       segments need, within the maximum: receive 4 x 21964 = 87856, held to 87378; send
       3 x (16396 + 320) = 50148. */
    int c = -1, s = -1;
    pair(&c, &s);
    is_int(get_int(c, SOL_SOCKET, SO_RCVBUF), 87378,
           "an established connection's receive buffer: 87378, the maximum");
    is_int(get_int(c, SOL_SOCKET, SO_SNDBUF), 50148,
           "an established connection's send buffer: 50148");
    is_int(get_int(s, SOL_SOCKET, SO_RCVBUF), 87378, "the accepted end's receive buffer: 87378");
    is_int(get_int(s, SOL_SOCKET, SO_SNDBUF), 50148, "the accepted end's send buffer: 50148");
    close(c);
    close(s);
    /* A lower maximum holds the send buffer to it. */
    write_setting("tcp_wmem", "4096 16384 40000\n");
    pair(&c, &s);
    is_int(get_int(c, SOL_SOCKET, SO_SNDBUF), 40000,
           "with a send maximum of 40000 the connection's send buffer is 40000");
    close(c);
    close(s);
    write_setting("tcp_wmem", "4096\t16384\t65536\n");
    ok(!strcmp(setting("tcp_wmem"), "4096\t16384\t65536\n"), "tcp_wmem is put back");

    /* The pool as /proc/net/sockstat shows it: unread data holds pages, and they all come back
       once the connection is over. */
    long before[5], during[5], after[5];
    ok(sockstat_tcp(before) == 0, "/proc/net/sockstat's TCP line: inuse, orphan, tw, alloc, mem");
    pair(&c, &s);
    static char data[20000];
    memset(data, 'm', sizeof data);
    int sent = (int)send(c, data, sizeof data, 0);
    pause_ms(50);
    sockstat_tcp(during);
    ok(sent == (int)sizeof data && during[4] >= before[4] + 5,
       "20000 unread bytes hold at least 5 pages (mem %ld, was %ld)", during[4], before[4]);
    is_int((int)(during[3] - before[3]), 2, "the two ends count as allocated sockets");
    while (recv(s, data, sizeof data, MSG_DONTWAIT) > 0)
        ;
    close(c);
    close(s);
    /* The orphan ends its closing and leaves a TIME-WAIT bucket, which holds no memory. */
    for (int i = 0; i < 40; i++) {
        sockstat_tcp(after);
        if (after[1] == before[1] && after[4] == before[4] && after[3] == before[3])
            break;
        pause_ms(50);
    }
    ok(after[3] == before[3] && after[1] == before[1] && after[4] == before[4],
       "after both ends close, sockets, orphans and memory are as they were "
       "(alloc %ld orphan %ld mem %ld, were %ld %ld %ld)",
       after[3], after[1], after[4], before[3], before[1], before[4]);


    /* Marks of 2, 4 and 8 pages: the first segment takes the pool past the pressure mark, once
       counted. Each sock may still queue and hold 4096 bytes, so the data goes on arriving;
       the sender, refused beyond that, moderates its send buffer down to half its queue (at
       least 2048), and a non-blocking send then waits for room: EAGAIN. */
    long pressures = netstat("TCPMemoryPressures");
    write_setting("tcp_mem", "2 4 8\n");
    pair(&c, &s);
    set_nonblocking(c);
    static char big[40000];
    memset(big, 'p', sizeof big);
    int total = 0, n;
    while ((n = (int)send(c, big, sizeof big, 0)) > 0)
        total += n;
    int e = errno;
    ok(total > 0 && e == EAGAIN,
       "under memory pressure a non-blocking send takes %d bytes, then EAGAIN", total);
    int moderated = get_int(c, SOL_SOCKET, SO_SNDBUF);
    ok(moderated >= 2048 && moderated < 16384,
       "the send buffer is moderated below its 16384 bytes, not below 2048 (%d)", moderated);
    is_int((int)(netstat("TCPMemoryPressures") - pressures), 1,
           "entering memory pressure counts once");
    int got = 0;
    for (int i = 0; i < 50 && got < total; i++) {
        while ((n = (int)recv(s, big, sizeof big, MSG_DONTWAIT)) > 0)
            got += n;
        pause_ms(20);
    }
    is_int(got, total, "every byte sent under pressure arrives");
    close(c);
    close(s);
    /* Back to the boot marks: a new connection's first charge finds the pool below the low
       mark, which ends the pressure (a sock that still has pages charged ahead may go on
       without a charge, and the pressure with it, until a reclaim); marks of 2, 4 and 8 once
       more make the next connection's first segment enter it again, and count again. */
    write_setting("tcp_mem", "768\t1024\t1536\n");
    pair(&c, &s);
    int moved = exchange(c, s, 4);
    ok(moved > 4 * 16384 && get_int(c, SOL_SOCKET, SO_SNDBUF) >= 16384,
       "with the boot marks back a new connection moves %d bytes with its send buffer whole (%d)",
       moved, get_int(c, SOL_SOCKET, SO_SNDBUF));
    close(c);
    close(s);
    write_setting("tcp_mem", "2 4 8\n");
    pair(&c, &s);
    moved = exchange(c, s, 2);
    write_setting("tcp_mem", "768\t1024\t1536\n");
    is_int((int)(netstat("TCPMemoryPressures") - pressures), 2,
           "pressure left below the low mark is entered, and counted, once more");
    ok(moved > 0, "and the data still arrives (%d bytes)", moved);
    ok(!strcmp(setting("tcp_mem"), "768\t1024\t1536\n"), "tcp_mem is put back");
    close(c);
    close(s);
    for (int i = 0; i < 40; i++) {
        sockstat_tcp(after);
        if (after[1] == before[1] && after[4] == before[4] && after[3] == before[3])
            break;
        pause_ms(50);
    }
    ok(after[3] == before[3] && after[1] == before[1] && after[4] == before[4],
       "and after that connection too, sockets, orphans and memory are as they were "
       "(alloc %ld orphan %ld mem %ld)",
       after[3], after[1], after[4]);
}

int main(void)
{
    here = on_this_system();
    binding();
    options();
    port_range();
    sharing();
    buffers();
    return done_testing();
}
