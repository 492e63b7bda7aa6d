/* TCP between two real sockets over 127.0.0.1, as a program sees it: connect, accept and close
   in every order, a refused connect, a non-blocking connect finished through poll, half-close,
   the resets of a close with unread data and of a zero linger, a 1 MiB transfer both ways with
   checksums (three processes), urgent data with the mark, EPIPE with SIGPIPE, MSG_WAITALL and
   the low-water mark, the send-buffer rules of a non-blocking sender, the poll bits and calls
   after each shutdown, a peer's end or reset, and connect's, bind's and listen's own
   errors, MSG_TRUNC, urgent reads that peek or have no room, FIONREAD before a FIN and TCP_INFO
   after a transfer, a listener with backlog 0, and a disconnect by AF_UNSPEC followed by a new
   connect from the same named port, TIOCOUTQ of a sender whose peer reads nothing and the
   lingering close that waits its time out. Under qemu-mipsel the host kernel answers the
   same, except that it polls a shut sending side writable; the counters of /proc/net/netstat
   are checked only on this system.
   The options, bind conflicts and the port range are tcp_opts's. */
#include "tcp_sockets.h"
#include <sys/time.h>

/* --- connect, accept and close in every order ------------------------------------------- */

enum order {
    CLIENT_CLOSES_AFTER_ACCEPT,
    SERVER_CLOSES_AFTER_ACCEPT,
    CLIENT_CLOSES_BEFORE_ACCEPT,
    LISTENER_CLOSES_BEFORE_ACCEPT,
    ACCEPT_WAITS_FOR_CONNECT,
};

static const struct {
    enum order order;
    const char *what;
} orders[] = {
    { CLIENT_CLOSES_AFTER_ACCEPT, "client closes after accept: the server reads the end" },
    { SERVER_CLOSES_AFTER_ACCEPT, "server closes after accept: the client reads the end" },
    { CLIENT_CLOSES_BEFORE_ACCEPT, "client closes before accept: the accepted socket reads the bytes, then the end" },
    { LISTENER_CLOSES_BEFORE_ACCEPT, "listener closes with the connection unaccepted: the client sees ECONNRESET" },
    { ACCEPT_WAITS_FOR_CONNECT, "accept blocks until a connect from another process" },
};

static int run_order(enum order o)
{
    unsigned short port = 0;
    int l = listener(&port, 4);
    char buf[8];
    int good = 0;
    if (l < 0)
        return 0;
    switch (o) {
    case CLIENT_CLOSES_AFTER_ACCEPT: {
        int c = connect_to(port), s = accept(l, NULL, NULL);
        close(c);
        good = c >= 0 && s >= 0 && wait_for(s, POLLIN, 2000) && recv(s, buf, sizeof buf, 0) == 0;
        close(s);
        break;
    }
    case SERVER_CLOSES_AFTER_ACCEPT: {
        int c = connect_to(port), s = accept(l, NULL, NULL);
        close(s);
        good = c >= 0 && s >= 0 && wait_for(c, POLLIN, 2000) && recv(c, buf, sizeof buf, 0) == 0;
        close(c);
        break;
    }
    case CLIENT_CLOSES_BEFORE_ACCEPT: {
        int c = connect_to(port);
        good = c >= 0 && send(c, "hi", 2, 0) == 2;
        close(c);
        pause_ms(20);
        int s = accept(l, NULL, NULL);
        good = good && s >= 0 && recv(s, buf, sizeof buf, MSG_WAITALL) == 2 && !memcmp(buf, "hi", 2) &&
               recv(s, buf, sizeof buf, 0) == 0;
        close(s);
        break;
    }
    case LISTENER_CLOSES_BEFORE_ACCEPT: {
        int c = connect_to(port);
        pause_ms(20);
        close(l);
        l = -1;
        good = c >= 0 && wait_for(c, POLLIN, 2000) && recv_errno(c, 0) == ECONNRESET;
        close(c);
        break;
    }
    case ACCEPT_WAITS_FOR_CONNECT: {
        pid_t child = fork();
        if (child == 0) {
            pause_ms(50);
            int c = connect_to(port);
            int r = c >= 0 && send(c, "x", 1, 0) == 1;
            close(c);
            _exit(r ? 0 : 1);
        }
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        int s = accept(l, (struct sockaddr *)&from, &flen);
        int st = -1;
        waitpid(child, &st, 0);
        good = s >= 0 && flen == sizeof from && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
               recv(s, buf, sizeof buf, MSG_WAITALL) == 1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        close(s);
        break;
    }
    }
    if (l >= 0)
        close(l);
    return good;
}

static void connect_orders(void)
{
    for (unsigned i = 0; i < sizeof orders / sizeof orders[0]; i++)
        ok(run_order(orders[i].order), "%s", orders[i].what);
}

/* --- refused, non-blocking connect, names ------------------------------------------------ */

static void connecting(void)
{
    /* A port that was just in use and is free now. */
    unsigned short gone = 0;
    int g = listener(&gone, 1);
    close(g);
    int c = tcp_socket();
    struct sockaddr_in to = loopback(gone);
    errno = 0;
    ok(connect(c, (struct sockaddr *)&to, sizeof to) == -1 && errno == ECONNREFUSED,
       "connect to a port without a listener: ECONNREFUSED");
    close(c);

    unsigned short port = 0;
    int l = listener(&port, 4);
    c = tcp_socket();
    set_nonblocking(c);
    to = loopback(port);
    errno = 0;
    int r = connect(c, (struct sockaddr *)&to, sizeof to);
    ok(r == 0 || errno == EINPROGRESS, "a non-blocking connect: 0 or EINPROGRESS");
    int ev = wait_for(c, POLLOUT, 2000);
    ok((ev & POLLOUT) && !(ev & (POLLERR | POLLHUP)), "poll reports it writable, without error");
    int soerr = -1;
    socklen_t len = sizeof soerr;
    ok(getsockopt(c, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0, "SO_ERROR is 0");
    ok(connect(c, (struct sockaddr *)&to, sizeof to) == 0,
       "connecting again once it is established: 0, the connect is finished");
    errno = 0;
    ok(connect(c, (struct sockaddr *)&to, sizeof to) == -1 && errno == EISCONN,
       "and once more: EISCONN");
    ok(wait_for(l, POLLIN, 2000) & POLLIN, "the listener polls readable with a connection queued");
    int s = accept(l, NULL, NULL);
    struct sockaddr_in peer, mine;
    socklen_t pl = sizeof peer, ml = sizeof mine;
    ok(s >= 0 && getpeername(s, (struct sockaddr *)&peer, &pl) == 0 &&
           getsockname(c, (struct sockaddr *)&mine, &ml) == 0 && peer.sin_port == mine.sin_port &&
           peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
       "the accepted socket's peer is the connecting socket's name");
    set_nonblocking(l);
    errno = 0;
    ok(accept(l, NULL, NULL) == -1 && errno == EAGAIN,
       "a non-blocking accept with nothing queued: EAGAIN");
    close(s);
    close(c);

    /* A non-blocking connect that is refused reports the error through poll and SO_ERROR. */
    close(l);
    c = tcp_socket();
    set_nonblocking(c);
    errno = 0;
    r = connect(c, (struct sockaddr *)&to, sizeof to);
    if (r == -1 && errno == EINPROGRESS) {
        ev = wait_for(c, POLLOUT, 2000);
        len = sizeof soerr;
        getsockopt(c, SOL_SOCKET, SO_ERROR, &soerr, &len);
        /* qemu-mipsel hands SO_ERROR over in the host's numbering (111). */
        ok((ev & POLLERR) && (soerr == ECONNREFUSED || (!here && soerr == 111)),
           "a refused non-blocking connect: POLLERR and SO_ERROR ECONNREFUSED (%#x, %d)", ev, soerr);
    } else {
        ok(r == -1 && errno == ECONNREFUSED, "a refused non-blocking connect: ECONNREFUSED at once");
    }
    close(c);

    int u = tcp_socket();
    errno = 0;
    ok(listen(u, 1) == 0 && port_of(u) != 0, "listen without bind takes an automatic port");
    char b[4];
    errno = 0;
    ok(recv(u, b, sizeof b, 0) == -1 && errno == ENOTCONN, "recv on a listener: ENOTCONN");
    close(u);
}

/* --- half-close, resets ------------------------------------------------------------------ */

static void closing(void)
{
    int c, s;
    char buf[32];
    pair(&c, &s);
    ok(shutdown(c, SHUT_WR) == 0, "shutdown of the client's sending side");
    ok(wait_for(s, POLLIN, 2000) && recv(s, buf, sizeof buf, 0) == 0, "the server reads the end");
    ok(send(s, "reply", 5, 0) == 5, "the server still sends");
    ok(recv(c, buf, 5, MSG_WAITALL) == 5 && !memcmp(buf, "reply", 5),
       "the half-closed client still receives");
    close(s);
    ok(recv(c, buf, sizeof buf, 0) == 0, "then the end of the server's stream");
    close(c);

    /* Unread data at close is not dropped silently: a reset, not a FIN. */
    pair(&c, &s);
    send(s, "unread", 6, 0);
    wait_for(c, POLLIN, 2000);
    long aborts = netstat("TCPAbortOnClose");
    close(c);
    ok(wait_for(s, POLLIN, 2000) && recv_errno(s, 0) == ECONNRESET,
       "closing with unread data resets: the peer sees ECONNRESET");
    if (here)
        is_int(netstat("TCPAbortOnClose"), aborts + 1, "and TCPAbortOnClose counts it");
    else
        skip(1, "the host's counters are the whole host's");
    close(s);

    /* Linger on with a zero time: the close aborts. */
    pair(&c, &s);
    struct linger lg = { 1, 0 };
    ok(setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0, "SO_LINGER on, time 0");
    aborts = netstat("TCPAbortOnData");
    close(c);
    ok(wait_for(s, POLLIN, 2000) && recv_errno(s, 0) == ECONNRESET,
       "the close aborts: the peer sees ECONNRESET");
    if (here)
        is_int(netstat("TCPAbortOnData"), aborts + 1, "and TCPAbortOnData counts it");
    else
        skip(1, "the host's counters are the whole host's");
    close(s);

    /* Linger with a time: the close waits for the FIN's acknowledgement, which comes at once. */
    pair(&c, &s);
    lg.l_linger = 5;
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    send(c, "bye", 3, 0);
    ok(close(c) == 0, "a lingering close of a connection the peer acknowledges returns 0");
    ok(recv(s, buf, 3, MSG_WAITALL) == 3 && recv(s, buf, sizeof buf, 0) == 0,
       "the peer reads the data, then the end");
    close(s);
}

/* --- a 1 MiB transfer both ways ---------------------------------------------------------- */

#define BULK (1024 * 1024)

/* The bytes of one direction: a generator seeded per direction, summed by FNV-1a. */
static unsigned next_byte(unsigned *state)
{
    *state = *state * 1103515245u + 12345u;
    return (*state >> 16) & 0xff;
}

static unsigned fnv(unsigned h, const unsigned char *p, int n)
{
    for (int i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static unsigned expected_sum(unsigned seed)
{
    static unsigned char chunk[4096];
    unsigned h = 2166136261u;
    for (int done = 0; done < BULK; done += (int)sizeof chunk) {
        for (unsigned i = 0; i < sizeof chunk; i++)
            chunk[i] = (unsigned char)next_byte(&seed);
        h = fnv(h, chunk, (int)sizeof chunk);
    }
    return h;
}

/* Sends the direction's bytes in uneven pieces, then shuts the sending side. */
static int send_bulk(int fd, unsigned seed)
{
    static unsigned char chunk[7001];
    int done = 0;
    while (done < BULK) {
        int n = BULK - done < (int)sizeof chunk ? BULK - done : (int)sizeof chunk;
        for (int i = 0; i < n; i++)
            chunk[i] = (unsigned char)next_byte(&seed);
        int off = 0;
        while (off < n) {
            int k = (int)send(fd, chunk + off, (size_t)(n - off), 0);
            if (k <= 0)
                return -1;
            off += k;
        }
        done += n;
    }
    return shutdown(fd, SHUT_WR);
}

/* Reads to the end; the byte count and the sum. */
static int recv_bulk(int fd, unsigned *sum)
{
    static unsigned char buf[5000];
    unsigned h = 2166136261u;
    int total = 0, n;
    while ((n = (int)recv(fd, buf, sizeof buf, 0)) > 0) {
        h = fnv(h, buf, n);
        total += n;
    }
    *sum = h;
    return n < 0 ? -1 : total;
}

static void bulk(void)
{
    int c, s;
    if (pair(&c, &s) != 0) {
        ok(0, "a pair for the transfer");
        return;
    }
    const unsigned seed_cs = 17, seed_sc = 4242;
    unsigned want_cs = expected_sum(seed_cs), want_sc = expected_sum(seed_sc);

    /* The client's process sends its 1 MiB, then reads the server's; a second process sends
       the server's while this one reads the client's. */
    pid_t client = fork();
    if (client == 0) {
        close(s);
        unsigned sum = 0;
        if (send_bulk(c, seed_cs) != 0)
            _exit(2);
        int n = recv_bulk(c, &sum);
        _exit(n == BULK && sum == want_sc ? 0 : 3);
    }
    pid_t sender = fork();
    if (sender == 0) {
        close(c);
        _exit(send_bulk(s, seed_sc) == 0 ? 0 : 2);
    }
    close(c);
    unsigned sum = 0;
    int n = recv_bulk(s, &sum);
    int st_client = -1, st_sender = -1;
    waitpid(sender, &st_sender, 0);
    waitpid(client, &st_client, 0);
    close(s);
    ok(n == BULK, "1 MiB arrives from the client (got %d)", n);
    ok(sum == want_cs, "its checksum matches the bytes sent");
    ok(WIFEXITED(st_sender) && WEXITSTATUS(st_sender) == 0, "the server's sender queued 1 MiB");
    ok(WIFEXITED(st_client) && WEXITSTATUS(st_client) == 0,
       "1 MiB arrives at the client with a matching checksum (status %d)", st_client);
}

/* --- urgent data ------------------------------------------------------------------------- */

static void urgent(void)
{
    int c, s, v = 0;
    char buf[16];
    pair(&c, &s);
    send(c, "ab", 2, 0);
    ok(send(c, "c", 1, MSG_OOB) == 1, "one byte sent out of band");
    send(c, "de", 2, 0);
    pause_ms(20);
    int ev = wait_for(s, POLLPRI, 2000);
    ok(ev & POLLPRI, "the receiver polls POLLPRI");
    ok(ioctl(s, SIOCATMARK, &v) == 0 && v == 0, "SIOCATMARK before the mark: 0");
    if (here) {
        v = -1;
        ok(ioctl(s, FIONREAD, &v) == 0 && v == 2,
           "FIONREAD counts only the bytes before an out-of-line urgent byte (%d)", v);
    } else {
        skip(1, "the host counts every unread byte");
    }
    int n = (int)recv(s, buf, sizeof buf, 0);
    ok(n == 2 && !memcmp(buf, "ab", 2), "a normal read stops at the mark (got %d)", n);
    ok(ioctl(s, SIOCATMARK, &v) == 0 && v == 1, "SIOCATMARK at the mark: 1");
    n = (int)recv(s, buf, sizeof buf, MSG_OOB);
    ok(n == 1 && buf[0] == 'c', "MSG_OOB reads the urgent byte");
    errno = 0;
    ok(recv(s, buf, sizeof buf, MSG_OOB) == -1 && errno == EINVAL, "a second MSG_OOB read: EINVAL");
    n = (int)recv(s, buf, sizeof buf, 0);
    ok(n == 2 && !memcmp(buf, "de", 2), "the stream goes on after the mark, without the byte");
    errno = 0;
    ok(recv(s, buf, sizeof buf, MSG_OOB) == -1 && errno == EINVAL,
       "MSG_OOB without urgent data: EINVAL");
    close(c);
    close(s);

    /* An urgent byte alone is no normal data: priority, not in. */
    pair(&c, &s);
    send(c, "u", 1, MSG_OOB);
    ev = wait_for(s, POLLPRI, 2000);
    ev = wait_for(s, POLLIN | POLLPRI, 0);
    ok((ev & POLLPRI) && !(ev & POLLIN), "an unread urgent byte alone polls POLLPRI, not POLLIN (%#x)", ev);
    close(c);
    close(s);

    /* Inline, the urgent byte stays in the stream. */
    pair(&c, &s);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    send(c, "x", 1, 0);
    send(c, "y", 1, MSG_OOB);
    pause_ms(20);
    n = (int)recv(s, buf, sizeof buf, MSG_WAITALL | MSG_DONTWAIT);
    if (n == 1)
        n += (int)recv(s, buf + 1, sizeof buf - 1, 0);
    ok(n == 2 && !memcmp(buf, "xy", 2), "SO_OOBINLINE: the urgent byte is read in the stream");
    close(c);
    close(s);
}

/* --- EPIPE and SIGPIPE ------------------------------------------------------------------- */

static volatile int pipes;

static void on_pipe(int sig)
{
    (void)sig;
    pipes++;
}

static void epipe(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)on_pipe;
    rt_sigaction(SIGPIPE, &sa, NULL, sizeof(sigset_t));

    int c, s;
    pair(&c, &s);
    shutdown(c, SHUT_WR);
    pipes = 0;
    errno = 0;
    ok(send(c, "x", 1, 0) == -1 && errno == EPIPE && pipes == 1,
       "send after shutting the sending side: EPIPE and SIGPIPE");
    errno = 0;
    ok(send(c, "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && pipes == 1,
       "with MSG_NOSIGNAL: EPIPE, no signal");
    ok(send(c, "", 0, MSG_NOSIGNAL) == -1 && errno == EPIPE, "even a send of 0 bytes: EPIPE");
    close(c);
    close(s);

    pair(&c, &s);
    ok(send(c, "", 0, 0) == 0, "a send of 0 bytes on an open connection: 0");
    close(s);
    wait_for(c, POLLIN, 2000);
    pipes = 0;
    int first = (int)send(c, "one", 3, 0);
    pause_ms(20);
    errno = 0;
    int second = (int)send(c, "two", 3, 0);
    ok(first == 3 && second == -1 && errno == EPIPE && pipes == 1,
       "after the peer closed: the first send is taken, the reset makes the second EPIPE with SIGPIPE");
    close(c);
    sa.sa_handler = 0;
    rt_sigaction(SIGPIPE, &sa, NULL, sizeof(sigset_t));
}

/* --- receiving: MSG_WAITALL, peek, low-water mark, FIONREAD ------------------------------- */

static void receiving(void)
{
    int c, s;
    char buf[32];
    pair(&c, &s);
    pid_t child = fork();
    if (child == 0) {
        send(c, "four", 4, 0);
        pause_ms(50);
        send(c, "sixsix", 6, 0);
        _exit(0);
    }
    long direct = netstat("TCPDirectCopyFromPrequeue") + netstat("TCPDirectCopyFromBacklog");
    int n = (int)recv(s, buf, 10, MSG_WAITALL);
    waitpid(child, NULL, 0);
    ok(n == 10 && !memcmp(buf, "foursixsix", 10), "MSG_WAITALL gathers 10 bytes from two sends");
    /* The reader slept for the last six bytes: they were copied straight to its buffer. */
    if (here)
        ok(netstat("TCPDirectCopyFromPrequeue") + netstat("TCPDirectCopyFromBacklog") >= direct + 6,
           "the bytes that came while the reader slept were copied to it directly");
    else
        skip(1, "the host's counters are the whole host's");

    send(c, "peek", 4, 0);
    wait_for(s, POLLIN, 2000);
    int v = -1;
    ok(ioctl(s, FIONREAD, &v) == 0 && v == 4, "FIONREAD: 4 bytes readable");
    n = (int)recv(s, buf, sizeof buf, MSG_PEEK);
    ok(n == 4 && !memcmp(buf, "peek", 4), "MSG_PEEK returns the bytes");
    n = (int)recv(s, buf, sizeof buf, 0);
    ok(n == 4 && !memcmp(buf, "peek", 4), "and leaves them for the next read");

    int lowat = 10;
    setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    send(c, "1234", 4, 0);
    wait_for(s, POLLIN, 2000);
    ok(recv(s, buf, sizeof buf, MSG_DONTWAIT) == 4, "below SO_RCVLOWAT a non-blocking read takes what is there");

    send(c, "abc", 3, 0);
    close(c);
    pause_ms(50);
    v = -1;
    ok(ioctl(s, FIONREAD, &v) == 0 && v == 3,
       "FIONREAD with the peer's end queued: the 3 bytes, the end not counted (%d)", v);
    n = (int)recv(s, buf, sizeof buf, MSG_WAITALL);
    ok(n == 3, "MSG_WAITALL returns early at the end of the stream (got %d)", n);
    ok(recv(s, buf, sizeof buf, 0) == 0 && recv(s, buf, sizeof buf, 0) == 0,
       "the end reads as 0, and again");
    int ev = wait_for(s, POLLIN, 0);
    ok(ev & POLLIN, "a socket whose peer closed polls readable");
    close(s);

    /* Single bytes that come while the reader sleeps land one after another, across the
       pieces of its vector (an empty piece included), and a last segment fills the rest. */
    pair(&c, &s);
    child = fork();
    if (child == 0) {
        for (int i = 0; i < 5; i++) {
            pause_ms(20);
            send(c, &"01234"[i], 1, 0);
        }
        pause_ms(20);
        send(c, "abcdefgh", 8, 0);
        _exit(0);
    }
    memset(buf, '.', sizeof buf);
    struct iovec pieces[3] = { { buf, 3 }, { buf + 3, 0 }, { buf + 3, 10 } };
    struct msghdr m = { 0 };
    m.msg_iov = pieces;
    m.msg_iovlen = 3;
    n = (int)recvmsg(s, &m, MSG_WAITALL);
    waitpid(child, NULL, 0);
    ok(n == 13 && !memcmp(buf, "01234abcdefgh.", 14),
       "bytes copied while the reader slept fill its vector in order (got %d: %.14s)", n, buf);
    close(c);
    close(s);

    pair(&c, &s);
    set_nonblocking(s);
    errno = 0;
    ok(recv(s, buf, sizeof buf, 0) == -1 && errno == EAGAIN, "a non-blocking read of nothing: EAGAIN");
    close(c);
    close(s);
}

/* --- the send buffer of a non-blocking sender --------------------------------------------- */

static void send_buffer(void)
{
    int c, s;
    static char block[65536];
    pair(&c, &s);
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    set_nonblocking(c);
    int total = 0, n = 0, rounds = 0;
    errno = 0;
    while (rounds++ < 1000 && (n = (int)send(c, block, sizeof block, 0)) > 0)
        total += n;
    ok(n == -1 && errno == EAGAIN && total > 0,
       "a non-blocking sender fills the buffers, then gets EAGAIN (%d bytes queued)", total);
    int ev = wait_for(c, POLLOUT, 0);
    ok(!(ev & POLLOUT), "a full send buffer does not poll writable");

    /* The reader drains everything; the sender becomes writable again. */
    static char sink[8192];
    int got = 0;
    while (got < total && wait_for(s, POLLIN, 2000) && (n = (int)recv(s, sink, sizeof sink, 0)) > 0)
        got += n;
    ok(got == total, "the reader gets every queued byte");
    ok(wait_for(c, POLLOUT, 2000) & POLLOUT, "then the sender polls writable");
    n = (int)send(c, block, sizeof block, 0);
    ok(n > 0 && n < (int)sizeof block, "a large non-blocking send queues part and returns the count (%d)", n);
    close(c);
    close(s);
}

/* --- calls in the wrong state ------------------------------------------------------------ */

enum sock_kind { NEVER_CONNECTED, LISTENING, CONNECTED };

enum wrong_call { ACCEPT, RECV_NONBLOCK, RECV_OOB, SEND, INQ, OUTQ };

/* Each call's errno on a socket in that state; the check that comes first decides. */
static const struct {
    enum sock_kind kind;
    enum wrong_call call;
    int err;
    const char *what;
} wrong_state[] = {
    { NEVER_CONNECTED, ACCEPT, EINVAL, "accept on a socket that does not listen: EINVAL" },
    { NEVER_CONNECTED, RECV_NONBLOCK, ENOTCONN,
      "a non-blocking recv on a never-connected socket: ENOTCONN, not EAGAIN" },
    { NEVER_CONNECTED, RECV_OOB, EINVAL, "MSG_OOB on a never-connected socket: EINVAL (no urgent data)" },
    { NEVER_CONNECTED, SEND, EPIPE, "send on a never-connected socket: EPIPE" },
    { LISTENING, INQ, EINVAL, "FIONREAD on a listener: EINVAL" },
    { LISTENING, OUTQ, EINVAL, "TIOCOUTQ on a listener: EINVAL" },
    { LISTENING, SEND, EPIPE, "send on a listener: EPIPE" },
    { CONNECTED, RECV_OOB, EINVAL, "MSG_OOB with no urgent data: EINVAL" },
    { CONNECTED, ACCEPT, EINVAL, "accept on a connected socket: EINVAL" },
};

static int wrong_state_errno(int fd, enum wrong_call call)
{
    char b[4];
    int v = -1;
    int r = 0;
    errno = 0;
    switch (call) {
    case ACCEPT:
        set_nonblocking(fd);
        r = accept(fd, NULL, NULL);
        break;
    case RECV_NONBLOCK:
        r = (int)recv(fd, b, sizeof b, MSG_DONTWAIT);
        break;
    case RECV_OOB:
        r = (int)recv(fd, b, sizeof b, MSG_OOB | MSG_DONTWAIT);
        break;
    case SEND:
        r = (int)send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
    case INQ:
        r = ioctl(fd, FIONREAD, &v);
        break;
    case OUTQ:
        r = ioctl(fd, TIOCOUTQ, &v);
        break;
    }
    return r < 0 ? errno : 0;
}

static void wrong_states(void)
{
    for (unsigned i = 0; i < sizeof wrong_state / sizeof wrong_state[0]; i++) {
        int fd = -1, c = -1, s = -1;
        unsigned short port = 0;
        switch (wrong_state[i].kind) {
        case NEVER_CONNECTED:
            fd = tcp_socket();
            break;
        case LISTENING:
            fd = listener(&port, 1);
            break;
        case CONNECTED:
            pair(&c, &s);
            fd = s;
            break;
        }
        is_int(wrong_state_errno(fd, wrong_state[i].call), wrong_state[i].err, "%s",
               wrong_state[i].what);
        if (fd != s)
            close(fd);
        if (c >= 0)
            close(c);
        if (s >= 0)
            close(s);
    }

    /* An empty connection's queues are 0 both ways; the bytes sent are counted until acknowledged. */
    int c, s, v = -1;
    pair(&c, &s);
    ok(ioctl(c, TIOCOUTQ, &v) == 0 && v == 0, "TIOCOUTQ of an idle connection: 0 (%d)", v);
    v = -1;
    ok(ioctl(s, FIONREAD, &v) == 0 && v == 0, "FIONREAD of an idle connection: 0 (%d)", v);
    close(c);
    close(s);
}

/* --- shutdown each way, a peer's end and a reset: poll bits and the calls after ---------- */

enum after { SHUT_READ, SHUT_WRITE, SHUT_BOTH, PEER_FIN, PEER_FIN_SHUT_WRITE, PEER_RESET };

/* What the client's socket polls (in, out, error, hang-up, read-normal asked for), then what a
   non-blocking recv and a send of one byte answer (a count, or minus the errno). Hang-up comes
   only when both directions are closed; a shut sending side no longer polls writable here. A
   modern host reports a shut sending side writable (so that a writer wakes to its EPIPE): the
   host column is what qemu-mipsel answers, the events column this system's. */
#define SHUT_OUT (POLLOUT) /* what a modern host adds when the sending side is shut */
static const struct {
    enum after how;
    int events;
    int host;
    int recv;
    int send;
    const char *what;
} after_cases[] = {
    { SHUT_READ, POLLIN | POLLRDNORM | POLLOUT, POLLIN | POLLRDNORM | POLLOUT, 0, 1, "SHUT_RD" },
    { SHUT_WRITE, 0, SHUT_OUT, -EAGAIN, -EPIPE, "SHUT_WR" },
    { SHUT_BOTH, POLLIN | POLLRDNORM | POLLHUP, POLLIN | POLLRDNORM | POLLHUP | SHUT_OUT, 0,
      -EPIPE, "SHUT_RDWR" },
    { PEER_FIN, POLLIN | POLLRDNORM | POLLOUT, POLLIN | POLLRDNORM | POLLOUT, 0, 1,
      "the peer's FIN" },
    { PEER_FIN_SHUT_WRITE, POLLIN | POLLRDNORM | POLLHUP,
      POLLIN | POLLRDNORM | POLLHUP | SHUT_OUT, 0, -EPIPE, "the peer's FIN, then SHUT_WR" },
    { PEER_RESET, POLLIN | POLLRDNORM | POLLERR | POLLHUP,
      POLLIN | POLLRDNORM | POLLERR | POLLHUP | SHUT_OUT, -ECONNRESET, -EPIPE, "the peer's reset" },
};

static int call_result(long n)
{
    return n < 0 ? -errno : (int)n;
}

static void after_shutdown(void)
{
    const short asked = POLLIN | POLLRDNORM | POLLOUT | POLLPRI;
    for (unsigned i = 0; i < sizeof after_cases / sizeof after_cases[0]; i++) {
        int c, s;
        char b[8];
        struct linger lg = { 1, 0 };
        pair(&c, &s);
        switch (after_cases[i].how) {
        case SHUT_READ:
            shutdown(c, SHUT_RD);
            break;
        case SHUT_WRITE:
            shutdown(c, SHUT_WR);
            break;
        case SHUT_BOTH:
            shutdown(c, SHUT_RDWR);
            break;
        case PEER_FIN:
        case PEER_FIN_SHUT_WRITE:
            shutdown(s, SHUT_WR);
            wait_for(c, POLLIN, 2000);
            if (after_cases[i].how == PEER_FIN_SHUT_WRITE)
                shutdown(c, SHUT_WR);
            break;
        case PEER_RESET:
            setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(s);
            s = -1;
            wait_for(c, POLLERR, 2000);
            break;
        }
        pause_ms(20);
        int ev = wait_for(c, asked, 0);
        int want = here ? after_cases[i].events : after_cases[i].host;
        is_int(ev, want, "after %s: poll reports %#x", after_cases[i].what, want);
        errno = 0;
        is_int(call_result(recv(c, b, sizeof b, MSG_DONTWAIT)), after_cases[i].recv,
               "after %s: a non-blocking recv gives %d", after_cases[i].what, after_cases[i].recv);
        errno = 0;
        is_int(call_result(send(c, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT)), after_cases[i].send,
               "after %s: a send gives %d", after_cases[i].what, after_cases[i].send);
        close(c);
        if (s >= 0)
            close(s);
    }

    /* The reset's error is reported once: SO_ERROR takes it, then reads 0; a recv then sees
       the end of the stream. */
    int c, s, e = -1;
    socklen_t len = sizeof e;
    struct linger lg = { 1, 0 };
    pair(&c, &s);
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
    wait_for(c, POLLERR, 2000);
    getsockopt(c, SOL_SOCKET, SO_ERROR, &e, &len);
    /* qemu-mipsel hands SO_ERROR over in the host's numbering (104). */
    ok(e == ECONNRESET || (!here && e == 104), "after a reset SO_ERROR gives ECONNRESET (%d)", e);
    e = -1;
    len = sizeof e;
    ok(getsockopt(c, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e == 0, "and then 0: it was cleared");
    ok(!(wait_for(c, POLLIN, 0) & POLLERR), "poll no longer reports the error");
    char b[4];
    ok(recv(c, b, sizeof b, MSG_DONTWAIT) == 0, "a recv then reads the end of the stream");
    struct sockaddr_in back = loopback(port_of(c));
    errno = 0;
    ok(connect(c, (struct sockaddr *)&back, sizeof back) == -1 && errno == EISCONN,
       "a connect on the reset socket: EISCONN, it stays a connected socket");
    close(c);
}

/* --- connect's, bind's and listen's own errors -------------------------------------------- */

static void connect_errors(void)
{
    unsigned short port = 0;
    int l = listener(&port, 4);
    struct sockaddr_in to = loopback(port);

    int c = tcp_socket();
    errno = 0;
    ok(connect(c, (struct sockaddr *)&to, sizeof to - 1) == -1 && errno == EINVAL,
       "connect with an address of 15 bytes: EINVAL");
    struct sockaddr_in other = to;
    other.sin_family = AF_UNIX;
    errno = 0;
    ok(connect(c, (struct sockaddr *)&other, sizeof other) == -1 && errno == EAFNOSUPPORT,
       "connect to a family other than AF_INET: EAFNOSUPPORT");
    ok(connect(c, (struct sockaddr *)&to, sizeof to) == 0, "after those the socket still connects");
    int s = accept(l, NULL, NULL);
    errno = 0;
    ok(listen(c, 4) == -1 && errno == EINVAL, "listen on a connected socket: EINVAL");
    struct sockaddr_in any = loopback(0);
    errno = 0;
    ok(bind(c, (struct sockaddr *)&any, sizeof any) == -1 && errno == EINVAL,
       "bind on a connected socket: EINVAL");
    errno = 0;
    ok(connect(l, (struct sockaddr *)&to, sizeof to) == -1 && errno == EISCONN,
       "connect on a listener: EISCONN");
    close(c);
    close(s);

    /* shutdown of a listener: the sending side alone changes nothing, the receiving side stops
       it listening. */
    ok(shutdown(l, SHUT_WR) == 0, "SHUT_WR on a listener: 0");
    c = connect_to(port);
    set_nonblocking(l);
    s = accept(l, NULL, NULL);
    ok(c >= 0 && s >= 0, "it still takes connections");
    close(c);
    close(s);
    ok(shutdown(l, SHUT_RD) == 0, "SHUT_RD on a listener: 0");
    errno = 0;
    ok(accept(l, NULL, NULL) == -1 && errno == EINVAL, "then accept: EINVAL, it no longer listens");
    c = tcp_socket();
    errno = 0;
    ok(connect(c, (struct sockaddr *)&to, sizeof to) == -1 && errno == ECONNREFUSED,
       "and a connect to its port: ECONNREFUSED");
    close(c);
    c = tcp_socket();
    errno = 0;
    ok(shutdown(c, SHUT_RDWR) == -1 && errno == ENOTCONN, "shutdown of a never-connected socket: ENOTCONN");
    errno = 0;
    ok(shutdown(c, 3) == -1 && errno == EINVAL, "shutdown with how 3: EINVAL");
    close(c);

    int b = tcp_socket();
    ok(bind(b, (struct sockaddr *)&any, sizeof any) == 0, "a first bind to port 0");
    errno = 0;
    ok(bind(b, (struct sockaddr *)&any, sizeof any) == -1 && errno == EINVAL,
       "a second bind of the same socket: EINVAL");
    close(b);
    close(l);
}

/* --- MSG_TRUNC, urgent reads that peek or have no room, FIONREAD before a FIN, TCP_INFO ----- */

static void flags_and_counts(void)
{
    int c, s, v = -1;
    char buf[16];
    pair(&c, &s);
    send(c, "truncated", 9, 0);
    wait_for(s, POLLIN, 2000);
    pause_ms(20);
    memset(buf, '-', sizeof buf);
    int n = (int)recv(s, buf, 4, MSG_TRUNC);
    ok(n == 4 && buf[0] == '-', "MSG_TRUNC consumes 4 bytes without copying them (%d)", n);
    n = (int)recv(s, buf, sizeof buf, 0);
    ok(n == 5 && !memcmp(buf, "cated", 5), "the next read starts after them (%d)", n);

    /* Peeking leaves the urgent byte; a read with no room takes it and says truncated. */
    send(c, "u", 1, MSG_OOB);
    wait_for(s, POLLPRI, 2000);
    buf[0] = 0;
    ok(recv(s, buf, 1, MSG_OOB | MSG_PEEK) == 1 && buf[0] == 'u', "MSG_OOB|MSG_PEEK returns the byte");
    struct iovec iov = { buf, 0 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    n = (int)recvmsg(s, &m, MSG_OOB);
    ok(n == 0 && (m.msg_flags & (MSG_OOB | MSG_TRUNC)) == (MSG_OOB | MSG_TRUNC),
       "an urgent read into no room: 0, with MSG_OOB and MSG_TRUNC (%d, %#x)", n, m.msg_flags);
    errno = 0;
    ok(recv(s, buf, 1, MSG_OOB) == -1 && errno == EINVAL, "and it took the byte: then EINVAL");
    v = -1;
    ok(ioctl(s, SIOCATMARK, &v) == 0 && v == 1, "the read position is at the mark");

    close(c);
    close(s);

    /* The end of the stream takes a sequence number but is no byte to read. */
    pair(&c, &s);
    send(c, "abc", 3, 0);
    shutdown(c, SHUT_WR);
    pause_ms(50);
    v = -1;
    ok(ioctl(s, FIONREAD, &v) == 0 && v == 3, "FIONREAD before the peer's FIN: 3, not 4 (%d)", v);
    recv(s, buf, sizeof buf, 0);

    /* After a transfer: the record's segment size is TCP_MAXSEG's, nothing is left unacknowledged,
       the retransmission time is at least 200 ms, and no ACK time is kept. */
    char block[3000];
    memset(block, 'b', sizeof block);
    send(s, block, sizeof block, 0);
    n = 0;
    while (n < (int)sizeof block && wait_for(c, POLLIN, 2000)) {
        int r = (int)recv(c, block, sizeof block, 0);
        if (r <= 0)
            break;
        n += r;
    }
    pause_ms(50);
    struct tcp_info ti;
    memset(&ti, 0xee, sizeof ti);
    socklen_t len = sizeof ti;
    int mss = -1;
    socklen_t ml = sizeof mss;
    getsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, &ml);
    if (!here) {
        /* qemu-mipsel hands the host's record over as a single int. */
        skip(8, "TCP_INFO under qemu-mipsel");
        close(c);
        close(s);
        return;
    }
    ok(getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && len == sizeof ti,
       "TCP_INFO after a transfer");
    is_int(ti.tcpi_state, 8, "its state: CLOSE-WAIT, the peer shut its side");
    is_int(ti.tcpi_snd_mss, mss, "its segment size is TCP_MAXSEG's");
    is_int(ti.tcpi_unacked, 0, "nothing is left unacknowledged");
    ok(ti.tcpi_rto >= 200000, "the retransmission time is at least 200 ms (%u us)", ti.tcpi_rto);
    is_int(ti.tcpi_last_ack_sent, 0, "the time of the last ACK sent is not kept");
    ok(ti.tcpi_snd_cwnd >= 2 && ti.tcpi_rcv_mss > 0, "a window of at least 2 segments (%u)",
       ti.tcpi_snd_cwnd);
    ok(ti.tcpi_rto % 10000 == 0 && ti.tcpi_last_data_sent % 10 == 0 && ti.tcpi_pad == 0,
       "times in whole ticks of 10 ms (%u us, %u ms)", ti.tcpi_rto, ti.tcpi_last_data_sent);
    close(c);
    close(s);
}

/* --- a listener with backlog 0 -------------------------------------------------------------- */

/* Backlog 0 still queues one connection; with it queued the queue is full, so the handshake of
   a second is not completed into a child (ListenOverflows) and accept finds only the first. A
   modern host drops the second SYN instead, so this is checked only here. */
static void backlog_zero(void)
{
    if (!here) {
        skip(4, "a modern host drops the SYN at a full accept queue");
        return;
    }
    unsigned short port = 0;
    int l = listener(&port, 0);
    int c1 = connect_to(port);
    ok(c1 >= 0 && (wait_for(l, POLLIN, 2000) & POLLIN), "backlog 0 takes one connection");
    long over = netstat("ListenOverflows");
    int c2 = tcp_socket();
    set_nonblocking(c2);
    struct sockaddr_in to = loopback(port);
    connect(c2, (struct sockaddr *)&to, sizeof to);
    pause_ms(100);
    ok(netstat("ListenOverflows") > over, "a second one finds the accept queue full: ListenOverflows");
    set_nonblocking(l);
    int s = accept(l, NULL, NULL);
    ok(s >= 0, "accept takes the first");
    errno = 0;
    ok(accept(l, NULL, NULL) == -1 && errno == EAGAIN, "and finds no second child queued");
    close(s);
    close(c2);
    close(c1);
    close(l);
}

/* --- disconnect by connect to AF_UNSPEC, then a new connect on the same socket ---------------- */

static void disconnect_again(void)
{
    unsigned short port = 0;
    int l = listener(&port, 4);
    struct sockaddr_in to = loopback(port);
    struct sockaddr_in mine = loopback(0);
    /* A port chosen by bind's port 0 is the system's to release; one named to bind is kept. */
    int c = tcp_socket();
    bind(c, (struct sockaddr *)&mine, sizeof mine);
    unsigned short bound = port_of(c);
    close(c);
    c = tcp_socket();
    mine = loopback(bound);
    ok(bind(c, (struct sockaddr *)&mine, sizeof mine) == 0, "a client bound to a port it names");
    connect(c, (struct sockaddr *)&to, sizeof to);
    int s = accept(l, NULL, NULL);
    struct sockaddr_in un;
    memset(&un, 0, sizeof un);
    un.sin_family = AF_UNSPEC;
    ok(connect(c, (struct sockaddr *)&un, sizeof un) == 0, "connect to AF_UNSPEC disconnects: 0");
    ok(wait_for(s, POLLIN, 2000) && recv_errno(s, 0) == ECONNRESET, "the peer is reset");
    close(s);
    struct sockaddr_in peer;
    socklen_t pl = sizeof peer;
    errno = 0;
    ok(getpeername(c, (struct sockaddr *)&peer, &pl) == -1 && errno == ENOTCONN,
       "the disconnected socket has no peer: ENOTCONN");
    is_int(port_of(c), bound, "it keeps the port bind gave it");
    ok(connect(c, (struct sockaddr *)&to, sizeof to) == 0, "and connects again");
    s = accept(l, (struct sockaddr *)&peer, &pl);
    ok(s >= 0 && ntohs(peer.sin_port) == bound, "from the same port (%d)", ntohs(peer.sin_port));
    char b[4];
    ok(send(c, "ok", 2, 0) == 2 && recv(s, b, 2, MSG_WAITALL) == 2 && !memcmp(b, "ok", 2),
       "the new connection carries data");
    close(c);
    close(s);
    close(l);
}

/* --- TIOCOUTQ of a sender whose peer reads nothing ------------------------------------------ */

/* Every byte queued and not yet acknowledged counts, sent or not: what the sender queued is
   what its peer holds unread plus the sender's TIOCOUTQ. Once the peer reads it all, 0. */
static void unacknowledged(void)
{
    int c, s, total = 0, n;
    static char block[4096];
    memset(block, 'q', sizeof block);
    /* A small receive buffer on the listener (its children inherit it) closes the window soon. */
    unsigned short port = 0;
    int l = tcp_socket(), small = 4096;
    struct sockaddr_in a = loopback(0);
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bind(l, (struct sockaddr *)&a, sizeof a);
    listen(l, 1);
    port = port_of(l);
    c = connect_to(port);
    s = accept(l, NULL, NULL);
    close(l);
    set_nonblocking(c);
    for (int i = 0; i < 400 && (n = (int)send(c, block, sizeof block, 0)) > 0; i++)
        total += n;
    pause_ms(400);
    int outq = -1, inq = -1;
    ok(ioctl(c, TIOCOUTQ, &outq) == 0 && ioctl(s, FIONREAD, &inq) == 0 && outq > 0,
       "a sender stopped by its peer's full window has bytes outstanding (%d of %d, errno %d)", outq, total, errno);
    is_int(outq + inq, total, "the peer's unread bytes and the sender's TIOCOUTQ make what was sent");
    /* A modern host grows the send buffer as acknowledgements come, so it polls writable. */
    if (here)
        ok(!(wait_for(c, POLLOUT, 0) & POLLOUT), "the full sender does not poll writable");
    else
        skip(1, "the host's send buffer grows");
    int got = 0;
    while (got < total && wait_for(s, POLLIN, 2000)) {
        n = (int)recv(s, block, sizeof block, 0);
        if (n <= 0)
            break;
        got += n;
    }
    pause_ms(100);
    outq = -1;
    ok(got == total && ioctl(c, TIOCOUTQ, &outq) == 0 && outq == 0,
       "once the peer read everything: TIOCOUTQ 0 (%d)", outq);
    ok(wait_for(c, POLLOUT, 0) & POLLOUT, "and the drained sender polls writable again");
    close(c);
    close(s);

    /* A lingering close whose data and FIN cannot leave (the peer's window is closed) waits
       for the linger time, 1 s, and then returns 0 all the same. */
    l = tcp_socket();
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bind(l, (struct sockaddr *)&a, sizeof a);
    listen(l, 1);
    c = connect_to(port_of(l));
    s = accept(l, NULL, NULL);
    close(l);
    set_nonblocking(c);
    for (int i = 0; i < 400 && send(c, block, sizeof block, 0) > 0; i++)
        ;
    pause_ms(100);
    struct linger lg = { 1, 1 };
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    struct timeval t0, t1;
    gettimeofday(&t0, NULL);
    int r = close(c);
    gettimeofday(&t1, NULL);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000;
    ok(r == 0 && ms >= 900 && ms < 3000, "a lingering close that cannot finish waits its 1 s (%ld ms)", ms);
    close(s);
}

/* accept's address: a short length cuts the peer's name and reports its full 16 bytes; a
   negative length is refused after the connection was taken (it is gone, the client reads
   the end; checked here only, qemu-mipsel refuses the length itself); recvfrom naming no
   sender; a peer name reported even when the client has closed before the accept. */
static void accept_names(void)
{
    unsigned short port = 0;
    int l = listener(&port, 4);
    int c = connect_to(port);
    unsigned char raw[16];
    memset(raw, 0xee, sizeof raw);
    socklen_t len = 4;
    int s = accept(l, (struct sockaddr *)raw, &len);
    unsigned short cport = port_of(c);
    ok(s >= 0 && len == 16 && raw[0] == AF_INET && raw[1] == 0 && raw[2] == (cport >> 8) &&
           raw[3] == (cport & 0xff) && raw[4] == 0xee,
       "accept into 4 bytes: family and port, the rest untouched, length 16 (got %u)",
       (unsigned)len);
    /* A stream names no sender: recvfrom leaves the caller's name and its length alone (the
       host writes length 0). */
    write(c, "x", 1);
    char one;
    memset(raw, 0xee, sizeof raw);
    len = sizeof raw;
    int got = (int)recvfrom(s, &one, 1, 0, (struct sockaddr *)raw, &len);
    if (here)
        ok(got == 1 && len == 16 && raw[0] == 0xee,
           "recvfrom on a stream: the name and its length untouched (got %u)", (unsigned)len);
    else
        skip(1, "the host reports length 0");
    close(s);
    close(c);

    c = connect_to(port);
    int neg = -1;
    errno = 0;
    ok(accept(l, (struct sockaddr *)raw, (socklen_t *)&neg) == -1 && errno == EINVAL,
       "accept with length -1: EINVAL");
    if (here) {
        set_nonblocking(l);
        errno = 0;
        ok(accept(l, NULL, NULL) == -1 && errno == EAGAIN, "the connection was taken and is gone");
        char b;
        ok(wait_for(c, POLLIN, 2000) && read(c, &b, 1) <= 0, "its client reads the end");
        fcntl(l, F_SETFL, fcntl(l, F_GETFL, 0) & ~O_NONBLOCK);
    } else {
        skip(2, "qemu-mipsel refuses the length itself, before the host's accept");
        int s2 = accept(l, NULL, NULL);
        if (s2 >= 0)
            close(s2);
    }
    close(c);

    c = connect_to(port);
    struct sockaddr_in me;
    socklen_t ml = sizeof me;
    getsockname(c, (struct sockaddr *)&me, &ml);
    close(c);
    wait_for(l, POLLIN, 2000);
    struct sockaddr_in peer;
    len = sizeof peer;
    s = accept(l, (struct sockaddr *)&peer, &len);
    ok(s >= 0 && len == 16 && peer.sin_port == me.sin_port &&
           peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
       "a connection its client has closed: accept still names the client");
    if (s >= 0)
        close(s);
    close(l);
}

int main(void)
{
    here = on_this_system();
    connect_orders();
    connecting();
    closing();
    bulk();
    urgent();
    epipe();
    receiving();
    send_buffer();
    wrong_states();
    accept_names();
    after_shutdown();
    connect_errors();
    flags_and_counts();
    backlog_zero();
    disconnect_again();
    unacknowledged();
    return done_testing();
}
