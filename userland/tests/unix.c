/* Unix-domain sockets as a program sees them: socket pairs, the name rules of bind (length,
   filesystem and abstract names, automatic names), connect and accept with the backlog, datagram
   queue limits and truncation, credentials on every message and the rules for claiming them,
   passing descriptors, the collector of sockets that only messages keep alive, stream reads
   across buffers, shutdown with EPIPE, SIGPIPE and SIGIO, poll, /proc/net/unix (whose lines go
   to the log for the host's check of their format) and the net/unix sysctl entry. Under
   qemu-mipsel the host kernel answers.

   Where a modern host differs, the check runs only on this system (/proc/version says which):
   the first automatic name is "\0" "00001" here (the host's counter has moved on); the host
   passes at most 253 descriptors in one message where this system passes 255; the host's
   /proc/net/unix lists every socket of the machine with columns of its own; writing the sysctl
   entry would change the host; the size of a datagram and of a stream buffer follow other rules
   there; it checks a datagram's size before its peer and looks a name up before the size; and
   qemu-mipsel gives the host room for every passed descriptor, so a short control area is not
   seen to truncate. The datagram queue limit is read from the sysctl entry on both,
   so the same check holds for the host's own default. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static int here;

static void pause_a_little(void)
{
    struct timespec t = { 0, 50000000 };
    nanosleep(&t, NULL);
}

static int set_action(int sig, unsigned long handler)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    return rt_sigaction(sig, &sa, NULL, sizeof(sigset_t));
}

static void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

/* An address: a path (filesystem name) or, after a leading '@', an abstract name. */
/* On a host the abstract names are the whole machine's, and other runs of this program may be
   using them at the same time: there each name gets this run's tag (set once in main, so that
   children share it). */
static char run_tag[16];

static socklen_t make_addr(struct sockaddr_un *a, const char *name)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    size_t n = strlen(name);
    if (name[0] == '@') {
        memcpy(a->sun_path + 1, name + 1, n - 1);
        size_t t = strlen(run_tag);
        memcpy(a->sun_path + n, run_tag, t);
        return (socklen_t)(2 + n + t);
    }
    memcpy(a->sun_path, name, n);
    return (socklen_t)(2 + n + 1);
}

static int bound(int type, const char *name)
{
    int s = socket(AF_UNIX, type, 0);
    struct sockaddr_un a;
    socklen_t len = make_addr(&a, name);
    if (bind(s, (struct sockaddr *)&a, len) < 0) {
        close(s);
        return -1;
    }
    return s;
}

static int connect_to(int type, const char *name)
{
    int s = socket(AF_UNIX, type, 0);
    struct sockaddr_un a;
    socklen_t len = make_addr(&a, name);
    if (connect(s, (struct sockaddr *)&a, len) < 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

static void pairs(void)
{
    int sv[2];
    ok(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "a stream socket pair");
    char buf[16];
    ok(write(sv[0], "ping", 4) == 4 && read(sv[1], buf, 16) == 4 && !memcmp(buf, "ping", 4),
       "bytes written at one end are read at the other");
    ok(write(sv[1], "pong", 4) == 4 && read(sv[0], buf, 16) == 4 && !memcmp(buf, "pong", 4),
       "and the other way round");
    close(sv[0]);
    close(sv[1]);

    ok(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0, "a datagram socket pair");
    send(sv[0], "one", 3, 0);
    send(sv[0], "three", 5, 0);
    int a = recv(sv[1], buf, 16, 0);
    int b = recv(sv[1], buf + 8, 8, 0);
    ok(a == 3 && b == 5 && !memcmp(buf, "one", 3) && !memcmp(buf + 8, "three", 5),
       "datagrams keep their boundaries");
    close(sv[0]);
    close(sv[1]);

    errno = 0;
    ok(socketpair(AF_UNIX, SOCK_STREAM, 7, sv) == -1 && errno == EPROTONOSUPPORT,
       "protocol 7: EPROTONOSUPPORT");
}

static void bind_rules(void)
{
    char raw[128];
    memset(raw, 'a', sizeof raw);
    raw[0] = AF_UNIX;
    raw[1] = 0;
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    errno = 0;
    ok(bind(s, (struct sockaddr *)raw, 111) == -1 && errno == EINVAL, "bind with length 111: EINVAL");
    raw[0] = 2;
    errno = 0;
    ok(bind(s, (struct sockaddr *)raw, 10) == -1 && errno == EINVAL, "bind with family 2: EINVAL");

    /* Length 3 with a nonzero first byte: the one-character path "Q" in the working directory. */
    unlink("Q");
    raw[0] = AF_UNIX;
    raw[2] = 'Q';
    struct stat st;
    ok(bind(s, (struct sockaddr *)raw, 3) == 0 && stat("Q", &st) == 0 && S_ISSOCK(st.st_mode),
       "bind with length 3 names the one-character path");
    struct sockaddr_un a;
    socklen_t len = sizeof a;
    int r = getsockname(s, (struct sockaddr *)&a, &len);
    ok(r == 0 && len == 4 && a.sun_path[0] == 'Q' && a.sun_path[1] == 0,
       "its name is the path with the terminating zero (length %d)", (int)len);
    struct sockaddr_un other;
    socklen_t olen = make_addr(&other, "@another");
    errno = 0;
    ok(bind(s, (struct sockaddr *)&other, olen) == -1 && errno == EINVAL,
       "binding a named socket again: EINVAL");
    close(s);

    s = socket(AF_UNIX, SOCK_DGRAM, 0);
    errno = 0;
    ok(bind(s, (struct sockaddr *)raw, 3) == -1 && errno == EADDRINUSE,
       "the node left by a closed socket: EADDRINUSE");
    unlink("Q");
    ok(bind(s, (struct sockaddr *)raw, 3) == 0, "once removed, the name can be bound again");
    close(s);
    unlink("Q");

    int st1 = bound(SOCK_STREAM, "@abc");
    int dg1 = bound(SOCK_DGRAM, "@abc");
    ok(st1 >= 0 && dg1 >= 0, "a stream and a datagram socket share an abstract name");
    errno = 0;
    ok(bound(SOCK_DGRAM, "@abc") == -1 && errno == EADDRINUSE,
       "a second datagram socket of that name: EADDRINUSE");
    errno = 0;
    ok(connect_to(SOCK_STREAM, "@abc") == -1 && errno == ECONNREFUSED,
       "connecting to a stream socket that does not listen: ECONNREFUSED");
    close(st1);
    errno = 0;
    ok(connect_to(SOCK_STREAM, "@abc") == -1 && errno == ECONNREFUSED,
       "an abstract name bound only by a datagram socket: ECONNREFUSED for a stream");
    close(dg1);

    unlink("dgnode");
    int d = bound(SOCK_DGRAM, "dgnode");
    errno = 0;
    ok(d >= 0 && connect_to(SOCK_STREAM, "dgnode") == -1 && errno == EPROTOTYPE,
       "a stream connect to a datagram socket's node: EPROTOTYPE");
    close(d);
    unlink("dgnode");

    /* Automatic names: bind with the family alone. */
    s = socket(AF_UNIX, SOCK_STREAM, 0);
    len = sizeof a;
    ok(getsockname(s, (struct sockaddr *)&a, &len) == 0 && len == 2,
       "an unnamed socket's name has length 2");
    ok(bind(s, (struct sockaddr *)raw, 2) == 0, "bind with length 2");
    len = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &len);
    int hex = 1;
    for (int k = 1; k < 6; k++)
        hex &= (a.sun_path[k] >= '0' && a.sun_path[k] <= '9') ||
               (a.sun_path[k] >= 'a' && a.sun_path[k] <= 'f');
    ok(len == 8 && a.sun_path[0] == 0 && hex,
       "names it automatically: a zero byte and five hexadecimal digits");
    if (here)
        ok(!memcmp(a.sun_path, "\0" "00001", 6), "the first automatic name is \\0 00001");
    else
        skip(1, "the host's counter has moved on");
    close(s);
}

static void connections(void)
{
    int l = bound(SOCK_STREAM, "@listener");
    ok(listen(l, 0) == 0, "listen with backlog 0");
    set_nonblock(l);
    int c1 = socket(AF_UNIX, SOCK_STREAM, 0);
    set_nonblock(c1);
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@listener");
    ok(connect(c1, (struct sockaddr *)&a, alen) == 0, "backlog 0 still takes one connection");
    int c2 = socket(AF_UNIX, SOCK_STREAM, 0);
    set_nonblock(c2);
    errno = 0;
    ok(connect(c2, (struct sockaddr *)&a, alen) == -1 && errno == EAGAIN,
       "a non-blocking connect to a full listener: EAGAIN");
    struct sockaddr_un peer;
    socklen_t plen = sizeof peer;
    int s = accept(l, (struct sockaddr *)&peer, &plen);
    ok(s >= 0 && plen == 2, "accept gives the connection; the client is unnamed");
    plen = sizeof peer;
    ok(getpeername(c1, (struct sockaddr *)&peer, &plen) == 0 && plen == alen &&
           !memcmp(&peer, &a, alen),
       "the client's peer name is the listener's name");
    plen = sizeof peer;
    ok(getsockname(s, (struct sockaddr *)&peer, &plen) == 0 && plen == alen,
       "the accepted socket carries the listener's name");
    errno = 0;
    ok(accept(l, NULL, NULL) == -1 && errno == EAGAIN, "no more pending: EAGAIN");
    errno = 0;
    ok(connect(c1, (struct sockaddr *)&a, alen) == -1 && errno == EISCONN,
       "connecting a connected socket: EISCONN");
    char buf[8];
    ok(write(c1, "hi", 2) == 2 && read(s, buf, 8) == 2 && !memcmp(buf, "hi", 2),
       "data flows over the accepted connection");
    close(s);
    close(c1);

    /* A pending connection whose listener goes away. */
    int c3 = socket(AF_UNIX, SOCK_STREAM, 0);
    ok(connect(c3, (struct sockaddr *)&a, alen) == 0, "another connection waits");
    close(l);
    errno = 0;
    ok(read(c3, buf, 8) == -1 && errno == ECONNRESET,
       "closing the listener resets its pending connections: ECONNRESET");
    ok(read(c3, buf, 8) == 0, "then end of stream");
    close(c3);
    close(c2);

    /* An accepted connection keeps the listener's name after the listener is gone. */
    l = bound(SOCK_STREAM, "@outlived");
    listen(l, 5);
    int oc = connect_to(SOCK_STREAM, "@outlived");
    s = accept(l, NULL, NULL);
    close(l);
    alen = make_addr(&a, "@outlived");
    plen = sizeof peer;
    memset(&peer, 0, sizeof peer);
    ok(s >= 0 && getsockname(s, (struct sockaddr *)&peer, &plen) == 0 && plen == alen &&
           !memcmp(&peer, &a, alen) &&
           (plen = sizeof peer, getpeername(oc, (struct sockaddr *)&peer, &plen)) == 0 &&
           plen == alen && !memcmp(&peer, &a, alen),
       "with the listener closed, the connection's ends still name it");
    ok(write(oc, "on", 2) == 2 && read(s, buf, 8) == 2, "and the connection still carries data");
    close(s);
    close(oc);

    /* With SO_PASSCRED an unnamed client is named automatically when it connects. */
    l = bound(SOCK_STREAM, "@named-clients");
    listen(l, 5);
    int pc = socket(AF_UNIX, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(pc, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    alen = make_addr(&a, "@named-clients");
    connect(pc, (struct sockaddr *)&a, alen);
    s = accept(l, NULL, NULL);
    struct sockaddr_un mine;
    socklen_t mlen = sizeof mine;
    getsockname(pc, (struct sockaddr *)&mine, &mlen);
    plen = sizeof peer;
    getpeername(s, (struct sockaddr *)&peer, &plen);
    ok(mlen == 8 && mine.sun_path[0] == 0 && plen == mlen && !memcmp(&peer, &mine, mlen),
       "a client with SO_PASSCRED gets an automatic name, which its peer sees");
    close(s);
    close(pc);
    close(l);

    /* A peer that goes with unread data resets the survivor. */
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[0], "unread", 6);
    close(sv[1]);
    errno = 0;
    ok(read(sv[0], buf, 8) == -1 && errno == ECONNRESET,
       "a peer closed with unread data: ECONNRESET on the next receive");
    ok(read(sv[0], buf, 8) == 0, "then end of stream");
    close(sv[0]);

    /* With a backlog of 10, eleven connections wait. */
    l = bound(SOCK_STREAM, "@backlog10");
    listen(l, 10);
    alen = make_addr(&a, "@backlog10");
    int waiting[12], taken = 0;
    for (int k = 0; k < 12; k++) {
        waiting[k] = socket(AF_UNIX, SOCK_STREAM, 0);
        set_nonblock(waiting[k]);
        if (connect(waiting[k], (struct sockaddr *)&a, alen) == 0)
            taken++;
        else if (errno != EAGAIN)
            taken = -100;
    }
    is_int(taken, 11, "a listener with backlog 10 takes 11 connections, then EAGAIN");
    for (int k = 0; k < 12; k++)
        close(waiting[k]);
    close(l);

    int p = socket(AF_UNIX, SOCK_STREAM, 0);
    plen = sizeof peer;
    errno = 0;
    ok(getpeername(p, (struct sockaddr *)&peer, &plen) == -1 && errno == ENOTCONN,
       "the peer of an unconnected socket: ENOTCONN");
    errno = 0;
    ok(listen(p, 5) == -1 && errno == EINVAL, "listen on an unnamed socket: EINVAL");
    close(p);
}

static int read_int_file(const char *path)
{
    char buf[32];
    if (read_text(path, buf, sizeof buf) <= 0)
        return -1;
    int v = 0;
    for (char *c = buf; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    return v;
}

/* How many datagrams a fresh receiver takes from a sender that is not its peer. */
static int dgram_capacity(void)
{
    int r = bound(SOCK_DGRAM, "@queue");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@queue");
    int n = 0;
    while (n < 2000 && sendto(w, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, alen) == 1)
        n++;
    int e = errno;
    close(w);
    close(r);
    errno = e;
    return n;
}

static void datagrams(void)
{
    int qlen = read_int_file("/proc/sys/net/unix/max_dgram_qlen");
    if (here)
        is_int(qlen, 10, "net/unix/max_dgram_qlen is 10");
    else
        skip(1, "the host has its own default");
    errno = 0;
    int n = dgram_capacity();
    ok(n == qlen + 1 && errno == EAGAIN,
       "a queue takes max_dgram_qlen + 1 datagrams, then EAGAIN (%d taken, limit %d)", n, qlen);

    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    set_nonblock(sv[0]);
    int k = 0;
    while (k < 50 && send(sv[0], "x", 1, 0) == 1)
        k++;
    is_int(k, 50, "between the ends of a pair the queue length is not limited");
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    send(sv[0], "0123456789", 10, 0);
    send(sv[0], "next", 4, 0);
    char buf[16];
    struct iovec iov = { buf, 4 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ok(recvmsg(sv[1], &m, 0) == 4 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, "0123", 4),
       "a short buffer gets the start of the datagram and MSG_TRUNC");
    iov.iov_len = 16;
    m.msg_flags = 0;
    ok(recvmsg(sv[1], &m, 0) == 4 && !(m.msg_flags & MSG_TRUNC) && !memcmp(buf, "next", 4),
       "the rest of the datagram is lost");

    int sndbuf = 0;
    socklen_t ol = sizeof sndbuf;
    getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &ol);
    static char big[140000];
    if (here) {
        ok(send(sv[0], big, sndbuf - 32, 0) == sndbuf - 32, "a datagram of sndbuf - 32 bytes");
        errno = 0;
        ok(send(sv[0], big, sndbuf - 31, 0) == -1 && errno == EMSGSIZE,
           "one byte more: EMSGSIZE");
    } else {
        skip(2, "the host's datagram size limit has another rule");
    }
    close(sv[0]);
    close(sv[1]);

    /* A datagram socket whose peer is connected to someone else. */
    int srv = bound(SOCK_DGRAM, "@dgsrv");
    int other = bound(SOCK_DGRAM, "@dgother");
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@dgother");
    connect(srv, (struct sockaddr *)&a, alen);
    int cl = socket(AF_UNIX, SOCK_DGRAM, 0);
    alen = make_addr(&a, "@dgsrv");
    errno = 0;
    ok(sendto(cl, "x", 1, 0, (struct sockaddr *)&a, alen) == -1 && errno == EPERM,
       "sending to a socket connected to another: EPERM");
    errno = 0;
    struct sockaddr_un none_yet;
    socklen_t nl = sizeof none_yet;
    ok(connect(cl, (struct sockaddr *)&a, alen) == -1 && errno == EPERM &&
           getpeername(cl, (struct sockaddr *)&none_yet, &nl) == -1 && errno == ENOTCONN,
       "connecting to it: EPERM, and no peer is set");
    close(cl);
    close(srv);
    close(other);

    cl = socket(AF_UNIX, SOCK_DGRAM, 0);
    errno = 0;
    ok(send(cl, "x", 1, 0) == -1 && errno == ENOTCONN, "a send without a destination: ENOTCONN");

    /* recvmsg's msg_namelen: a named sender's name length (an abstract name of 7 bytes: 9);
       an unnamed sender gives 2, the family alone (the host leaves 0 for it). */
    {
        int rcv = bound(SOCK_DGRAM, "@dgname"), named = bound(SOCK_DGRAM, "@sender");
        alen = make_addr(&a, "@dgname");
        sendto(named, "n", 1, 0, (struct sockaddr *)&a, alen);
        sendto(cl, "u", 1, 0, (struct sockaddr *)&a, alen);
        struct sockaddr_un from;
        char c;
        struct iovec one = { &c, 1 };
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = &one;
        mh.msg_iovlen = 1;
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        struct sockaddr_un sender;
        socklen_t sender_len = make_addr(&sender, "@sender");
        ok(recvmsg(rcv, &mh, 0) == 1 && mh.msg_namelen == (int)sender_len && from.sun_family == AF_UNIX &&
               !memcmp(from.sun_path, "\0sender", 7),
           "from a named sender: msg_namelen is its name's length, the name (got %u)", (unsigned)mh.msg_namelen);
        mh.msg_namelen = sizeof from;
        memset(&from, 0xee, sizeof from);
        int n = (int)recvmsg(rcv, &mh, 0);
        if (here)
            ok(n == 1 && mh.msg_namelen == 2 && from.sun_family == AF_UNIX,
               "from an unnamed one: msg_namelen 2, family 1 (got %u)", (unsigned)mh.msg_namelen);
        else
            skip(1, "the host reports an unnamed sender with length 0");
        close(rcv);
        close(named);
    }

    /* The order of a datagram send's checks: the name (or, without one, the peer) first, then
       the size, and only then is the name looked up. The host checks the size before the peer
       and looks the name up before the size. */
    alen = make_addr(&a, "/tmp/unix-none-such");
    errno = 0;
    ok(sendto(cl, big, sndbuf, 0, (struct sockaddr *)&a, 1) == -1 && errno == EINVAL,
       "a datagram too large to a one-byte name: EINVAL first");
    if (here) {
        errno = 0;
        ok(send(cl, big, sndbuf, 0) == -1 && errno == ENOTCONN,
           "a datagram too large and no destination: ENOTCONN first");
        errno = 0;
        ok(sendto(cl, big, sndbuf, 0, (struct sockaddr *)&a, alen) == -1 && errno == EMSGSIZE,
           "a datagram too large to a name nobody has: EMSGSIZE before the name is looked up");
    } else {
        skip(2, "the host checks the size before the peer, the name before the size");
    }
    errno = 0;
    ok(sendto(cl, "x", 1, 0, (struct sockaddr *)&a, alen) == -1 && errno == ENOENT,
       "a small one to that name: the path walk's ENOENT");
    close(cl);

    /* A connected datagram socket whose peer has gone: ECONNREFUSED once, and the dead peer is
       forgotten, so the next send has no destination. */
    int gone = bound(SOCK_DGRAM, "@dg-gone");
    cl = socket(AF_UNIX, SOCK_DGRAM, 0);
    alen = make_addr(&a, "@dg-gone");
    connect(cl, (struct sockaddr *)&a, alen);
    close(gone);
    errno = 0;
    ok(send(cl, "x", 1, 0) == -1 && errno == ECONNREFUSED, "a send to a closed peer: ECONNREFUSED");
    errno = 0;
    ok(send(cl, "x", 1, 0) == -1 && errno == ENOTCONN, "and then no destination: ENOTCONN");
    close(cl);

    /* Changing the destination drops what is unread; a peer connected back is reset. */
    int x = bound(SOCK_DGRAM, "@dg-x"), y = bound(SOCK_DGRAM, "@dg-y");
    int z = bound(SOCK_DGRAM, "@dg-z");
    alen = make_addr(&a, "@dg-y");
    connect(x, (struct sockaddr *)&a, alen);
    alen = make_addr(&a, "@dg-x");
    connect(y, (struct sockaddr *)&a, alen);
    send(y, "lost", 4, 0);
    alen = make_addr(&a, "@dg-z");
    ok(connect(x, (struct sockaddr *)&a, alen) == 0, "a datagram socket connects elsewhere");
    errno = 0;
    ok(recv(x, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN,
       "the datagram it had not read is gone");
    errno = 0;
    ok(recv(y, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == ECONNRESET,
       "the old peer, connected back to it, gets ECONNRESET");
    close(x);
    close(y);
    close(z);
}

/* The credentials of a received message, with SO_PASSCRED on the receiver. */
static int recv_creds(int fd, char *buf, int size, struct ucred *cr)
{
    struct iovec iov = { buf, (size_t)size };
    union {
        char space[CMSG_SPACE(sizeof(struct ucred))];
        struct cmsghdr align;
    } u;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = sizeof u.space;
    int n = recvmsg(fd, &m, 0);
    memset(cr, 0, sizeof *cr);
    cr->pid = -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (n >= 0 && c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        memcpy(cr, CMSG_DATA(c), sizeof *cr);
    return n;
}

static int send_creds(int fd, const char *data, int len, const struct ucred *cr)
{
    struct iovec iov = { (void *)data, (size_t)len };
    union {
        char space[CMSG_SPACE(sizeof(struct ucred))];
        struct cmsghdr align;
    } u;
    memset(&u, 0, sizeof u);
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = CMSG_SPACE(sizeof(struct ucred));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    memcpy(CMSG_DATA(c), cr, sizeof *cr);
    return sendmsg(fd, &m, 0);
}

static void credentials(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    int on = 1;
    setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct ucred peer;
    socklen_t pl = sizeof peer;
    ok(getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &peer, &pl) == 0 && pl == sizeof peer &&
           peer.pid == getpid() && peer.uid == (int)geteuid() && peer.gid == (int)getegid(),
       "a pair's peer credentials are the creator's");

    /* Two writers on the same end: the child first, then this process. */
    pid_t child = fork();
    if (child == 0)
        _exit(write(sv[0], "child", 5) == 5 ? 0 : 1);
    waitpid(child, NULL, 0);
    write(sv[0], "parent", 6);
    char buf[32];
    struct ucred cr;
    int n = recv_creds(sv[1], buf, sizeof buf, &cr);
    ok(n == 5 && !memcmp(buf, "child", 5) && cr.pid == child,
       "a stream receive stops where another writer's data begins (%d bytes)", n);
    n = recv_creds(sv[1], buf, sizeof buf, &cr);
    ok(n == 6 && !memcmp(buf, "parent", 6) && cr.pid == getpid() && cr.uid == (int)getuid() &&
           cr.gid == (int)getgid(),
       "the next receive gets the other writer's data and credentials");

    struct ucred mine = { getpid(), (int)geteuid(), (int)getegid() };
    ok(send_creds(sv[0], "c", 1, &mine) == 1, "claiming one's own credentials is allowed");
    n = recv_creds(sv[1], buf, sizeof buf, &cr);
    ok(n == 1 && cr.pid == mine.pid, "and they arrive");

    /* Without privilege another process id is refused. */
    int status = -1;
    child = fork();
    if (child == 0) {
        if (getuid() == 0 && (setgid(1000) < 0 || setuid(1000) < 0))
            _exit(2);
        struct ucred other = { getppid(), (int)getuid(), (int)getgid() };
        errno = 0;
        int r = send_creds(sv[0], "x", 1, &other);
        if (r != -1 || errno != EPERM)
            _exit(3);
        struct ucred root_uid = { getpid(), 0, (int)getgid() };
        errno = 0;
        r = send_creds(sv[0], "x", 1, &root_uid);
        _exit(r == -1 && errno == EPERM ? 0 : 4);
    }
    waitpid(child, &status, 0);
    ok(status == 0, "without privilege another pid or uid: EPERM (child status %#x)", status);
    close(sv[0]);
    close(sv[1]);
}

/* Sends the descriptor fd n times in one rights message; the result of sendmsg. */
static int send_fds(int sock, int fd, int n)
{
    static union {
        char space[CMSG_SPACE(256 * sizeof(int))];
        struct cmsghdr align;
    } u;
    char byte = 'F';
    struct iovec iov = { &byte, 1 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = CMSG_SPACE(n * sizeof(int));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(n * sizeof(int));
    int *p = (int *)CMSG_DATA(c);
    for (int k = 0; k < n; k++)
        p[k] = fd;
    return sendmsg(sock, &m, 0);
}

/* Receives one message with up to `room` descriptors; stores them, returns how many came. */
static int recv_fds(int sock, int *fds, int room, int *flags)
{
    union {
        char space[CMSG_SPACE(8 * sizeof(int))];
        struct cmsghdr align;
    } u;
    char byte;
    struct iovec iov = { &byte, 1 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = CMSG_LEN(room * sizeof(int));
    if (recvmsg(sock, &m, 0) != 1)
        return -1;
    *flags = m.msg_flags;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return 0;
    int n = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    memcpy(fds, CMSG_DATA(c), n * sizeof(int));
    return n;
}

static void descriptors(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int p[2];
    pipe(p);
    ok(send_fds(sv[0], p[1], 1) == 1, "a pipe's write end travels in a rights message");
    close(p[1]);
    int got[8], flags = 0;
    ok(recv_fds(sv[1], got, 8, &flags) == 1 && write(got[0], "z", 1) == 1,
       "it arrives as a new descriptor of the same pipe");
    char c = 0;
    ok(read(p[0], &c, 1) == 1 && c == 'z', "what is written through it comes out of the pipe");
    close(got[0]);

    /* Three files into room for two: two descriptors, MSG_CTRUNC, the third one closed. Under
       qemu-mipsel the host gets room for all three from the emulator, which then reports two
       without the flag and leaves the third open: only this system is checked for that. */
    if (here) {
        pipe(p);
        send_fds(sv[0], p[1], 3);
        close(p[1]);
        int n = recv_fds(sv[1], got, 2, &flags);
        ok(n == 2 && (flags & MSG_CTRUNC), "room for two of three: two arrive, with MSG_CTRUNC");
        close(got[0]);
        close(got[1]);
        ok(read(p[0], &c, 1) == 0, "the third was closed: the pipe has no writer left");
        close(p[0]);
    } else {
        skip(2, "qemu-mipsel gives the host room for every descriptor");
    }

    if (here) {
        ok(send_fds(sv[0], sv[0], 255) == 1, "255 descriptors in one message");
        int n = recv_fds(sv[1], got, 0, &flags);
        ok(n == 0 && (flags & MSG_CTRUNC), "received without room they are closed (MSG_CTRUNC)");
        errno = 0;
        ok(send_fds(sv[0], sv[0], 256) == -1 && errno == EINVAL, "256: EINVAL");
    } else {
        skip(3, "the host passes at most 253");
    }
    errno = 0;
    ok(send_fds(sv[0], 200, 1) == -1 && errno == EBADF, "a descriptor that is not open: EBADF");

    /* Peeking at a message with a file gives a copy; the normal receive gives it again. */
    pipe(p);
    send_fds(sv[0], p[1], 1);
    close(p[1]);
    union {
        char space[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } u;
    struct iovec iov = { &c, 1 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = sizeof u.space;
    int peeked = -1;
    if (recvmsg(sv[1], &m, MSG_PEEK) == 1 && CMSG_FIRSTHDR(&m))
        memcpy(&peeked, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof(int));
    int n = recv_fds(sv[1], got, 1, &flags);
    ok(peeked >= 0 && n == 1 && got[0] != peeked, "a peek and then a receive give a descriptor each");
    close(peeked);
    close(got[0]);
    ok(read(p[0], &c, 1) == 0, "both were the pipe's write end: closing them leaves it without a writer");
    close(p[0]);
    close(sv[0]);
    close(sv[1]);

    /* Closing a socket whose queue holds a file closes that file. */
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pipe(p);
    send_fds(sv[0], p[1], 1);
    close(p[1]);
    close(sv[1]);
    ok(read(p[0], &c, 1) == 0, "a queued file is closed with the queue's socket");
    close(p[0]);
    close(sv[0]);
}

/* Files sent in a message that is refused are not kept anywhere: the pipe's write end they
   carried is closed with the sender's own descriptor. And a long stream write carries its
   files in its first buffer only. */
static int send_fds_flags(int sock, int fd, const void *data, int len, int flags)
{
    union {
        char space[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } u;
    memset(&u, 0, sizeof u);
    struct iovec iov = { (void *)data, (size_t)len };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = sizeof u.space;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &m, flags) < 0 ? -errno : 0;
}

static char long_out[40000], long_in[40000];

static void refused_descriptors(void)
{
    char c;
    int p[2];
    /* A full receiver, without waiting. */
    int r = bound(SOCK_DGRAM, "@fds-full");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@fds-full");
    connect(w, (struct sockaddr *)&a, alen);
    int n = 0;
    while (n < 2000 && send(w, "d", 1, MSG_DONTWAIT) == 1)
        n++;
    pipe(p);
    int got = send_fds_flags(w, p[1], "f", 1, MSG_DONTWAIT);
    close(p[1]);
    ok(got == -EAGAIN && read(p[0], &c, 1) == 0,
       "a file sent to a full receiver: EAGAIN, and the file is not kept (%d)", got);
    close(p[0]);
    close(w);
    close(r);

    /* A stream peer that shut its receiving side. */
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    shutdown(sv[1], SHUT_RD);
    pipe(p);
    got = send_fds_flags(sv[0], p[1], "f", 1, MSG_NOSIGNAL);
    close(p[1]);
    ok(got == -EPIPE && read(p[0], &c, 1) == 0,
       "a file sent to a peer that shut its receiving side: EPIPE, the file not kept (%d)", got);
    close(p[0]);
    close(sv[0]);
    close(sv[1]);

    /* A datagram too large for a send buffer of 8192. */
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int want = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    pipe(p);
    static char huge[10000];
    got = send_fds_flags(sv[0], p[1], huge, sizeof huge, 0);
    close(p[1]);
    ok(got == -EMSGSIZE && read(p[0], &c, 1) == 0,
       "a file in a datagram too large: EMSGSIZE, the file not kept (%d)", got);
    close(p[0]);
    close(sv[0]);
    close(sv[1]);

    /* A long stream write with a file: the file comes with the first buffer only. */
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    for (int k = 0; k < (int)sizeof long_out; k++)
        long_out[k] = (char)(k * 7 + k / 300);
    pipe(p);
    pid_t child = fork();
    if (child == 0)
        _exit(send_fds_flags(sv[0], p[1], long_out, sizeof long_out, 0) == 0 ? 0 : 1);
    close(p[1]);
    pause_a_little();
    int fds_seen = 0, first = -1, total = 0, received_fd = -1;
    while (total < (int)sizeof long_in) {
        union {
            char space[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } u;
        struct iovec iov = { long_in + total, sizeof long_in - total };
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = u.space;
        m.msg_controllen = sizeof u.space;
        int k = (int)recvmsg(sv[1], &m, 0);
        if (k <= 0)
            break;
        struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
        if (cm && cm->cmsg_type == SCM_RIGHTS) {
            fds_seen++;
            memcpy(&received_fd, CMSG_DATA(cm), sizeof received_fd);
        }
        if (first < 0)
            first = k;
        total += k;
    }
    int status = -1;
    waitpid(child, &status, 0);
    ok(status == 0 && total == (int)sizeof long_in && !memcmp(long_in, long_out, sizeof long_in),
       "a 40000-byte write with a file arrives whole");
    ok(fds_seen == 1 && first > 0 && first < (int)sizeof long_in && received_fd >= 0,
       "the file comes once, and the receive that brings it stops at its buffer's end (%d bytes)",
       first);
    if (received_fd >= 0)
        close(received_fd);
    ok(read(p[0], &c, 1) == 0, "every copy of the file is closed");
    close(p[0]);
    close(sv[0]);
    close(sv[1]);
}

/* Whether /proc/net/unix lists a socket of this inode number: the column after the address and
   the five fixed-width ones ("%08X %08X %08X %04X %02X "). */
static int listed(unsigned long ino)
{
    static char text[32768];
    read_text("/proc/net/unix", text, sizeof text);
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        char *col = strstr(line, ": ");
        if (col && strlen(col) > 2 + 35) {
            char *p = col + 2 + 35;
            while (*p == ' ')
                p++;
            unsigned long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (unsigned long)(*p++ - '0');
            if (v == ino && (*p == 0 || *p == ' '))
                return 1;
        }
        line = end + 1;
    }
    return 0;
}

/* Whether the socket is gone from /proc/net/unix after closing another Unix socket (which runs
   the collector); a host may collect a moment later, so look a few times. */
static int collected(unsigned long ino)
{
    int t = socket(AF_UNIX, SOCK_DGRAM, 0);
    close(t);
    for (int k = 0; k < 20 && listed(ino); k++)
        pause_a_little();
    return !listed(ino);
}

static unsigned long inode_of(int fd)
{
    struct stat st;
    fstat(fd, &st);
    return st.st_ino;
}

static void collector(void)
{
    /* A socket that holds itself in its own queue. */
    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    unsigned long ino = inode_of(sv[1]);
    ok(listed(ino), "/proc/net/unix lists the socket");
    send_fds(sv[0], sv[1], 1);
    close(sv[1]);
    close(sv[0]);
    ok(collected(ino), "a socket kept alive only by a message in its own queue is freed");

    /* Two sockets holding each other. */
    int a[2], b[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, a);
    socketpair(AF_UNIX, SOCK_STREAM, 0, b);
    unsigned long ia = inode_of(a[1]), ib = inode_of(b[1]);
    send_fds(a[0], b[1], 1);
    send_fds(b[0], a[1], 1);
    close(a[0]);
    close(b[0]);
    close(a[1]);
    close(b[1]);
    ok(collected(ia) && collected(ib), "two sockets holding each other are both freed");

    /* One that is in flight but still open stays, with what its queue carries. */
    socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
    socketpair(AF_UNIX, SOCK_DGRAM, 0, b);
    send_fds(a[0], a[1], 1); /* a[1] holds itself, but stays open */
    send_fds(a[0], b[1], 1); /* and carries b[1], closed below */
    ib = inode_of(b[1]);
    close(b[1]);
    ok(!collected(ib), "a socket carried in the queue of one still open is not touched");
    int got[2], flags;
    recv_fds(a[1], got, 1, &flags);
    int n = recv_fds(a[1], got + 1, 1, &flags);
    ok(n == 1 && write(b[0], "y", 1) == 1, "and can still be received and used");
    char c = 0;
    ok(recv(got[1], &c, 1, MSG_DONTWAIT) == 1 && c == 'y', "its queue still works");
    close(got[0]);
    close(got[1]);
    close(a[0]);
    close(a[1]);
    close(b[0]);

    /* A listener held open keeps its pending connections, and what was sent to them: a socket
       whose only reference waits on a connection not yet accepted is not touched. */
    int l = bound(SOCK_STREAM, "@gc-listener");
    listen(l, 5);
    int client = connect_to(SOCK_STREAM, "@gc-listener");
    socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
    ib = inode_of(a[1]);
    ok(send_fds(client, a[1], 1) == 1, "a descriptor sent to a connection not yet accepted");
    close(a[1]);
    ok(!collected(ib), "a socket queued on a pending connection of an open listener is not touched");
    int s = accept(l, 0, 0);
    n = s >= 0 ? recv_fds(s, got, 1, &flags) : -1;
    ok(n == 1 && write(a[0], "q", 1) == 1 && recv(got[0], &c, 1, MSG_DONTWAIT) == 1 && c == 'q',
       "accepted, the connection gives it back, and it still works");
    close(got[0]);
    close(s);
    close(client);
    close(a[0]);

    /* A listener whose only reference travels on its own pending connection is freed, and the
       connecting side sees its peer gone. */
    s = connect_to(SOCK_STREAM, "@gc-listener");
    unsigned long il = inode_of(l);
    ok(send_fds(s, l, 1) == 1, "a listener's descriptor sent to its own pending connection");
    close(l);
    ok(collected(il), "the listener, reachable only through that connection, is freed");
    errno = 0;
    int r = (int)recv(s, &c, 1, MSG_DONTWAIT);
    ok(r == -1 && errno == ECONNRESET,
       "and the connecting side's receive says its peer was reset (%d, errno %d)", r, errno);
    close(s);
}

static char big_out[40000], big_in[40000];

static void streams(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[0], "hello", 5);
    int avail = -1;
    ok(ioctl(sv[1], FIONREAD, &avail) == 0 && avail == 5, "FIONREAD counts the 5 bytes queued");
    int outq = -1;
    ok(ioctl(sv[0], TIOCOUTQ, &outq) == 0 && outq > 0,
       "TIOCOUTQ: the writer's bytes are charged until read (%d)", outq);
    char buf[16];
    read(sv[1], buf, sizeof buf);
    outq = -1;
    ok(ioctl(sv[0], TIOCOUTQ, &outq) == 0 && outq == 0, "and nothing once they are read");

    /* A receive waiting for all of its length takes three writes that come one after another. */
    pid_t child = fork();
    if (child == 0) {
        for (int k = 0; k < 3; k++) {
            pause_a_little();
            write(sv[0], "abc", 3);
        }
        _exit(0);
    }
    ok(recv(sv[1], buf, 9, MSG_WAITALL) == 9 && !memcmp(buf, "abcabcabc", 9),
       "MSG_WAITALL waits for the whole length");
    waitpid(child, NULL, 0);

    /* A buffer that carries a file ends the receive, however long it is. */
    int p[2];
    pipe(p);
    struct iovec iov = { "ab", 2 };
    union {
        char space[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } u;
    memset(&u, 0, sizeof u);
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = sizeof u.space;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &p[1], sizeof(int));
    sendmsg(sv[0], &m, 0);
    write(sv[0], "cd", 2);
    int fd = -1, flags = 0;
    struct iovec in = { buf, sizeof buf };
    memset(&m, 0, sizeof m);
    m.msg_iov = &in;
    m.msg_iovlen = 1;
    m.msg_control = u.space;
    m.msg_controllen = sizeof u.space;
    int n = recvmsg(sv[1], &m, 0);
    if (CMSG_FIRSTHDR(&m))
        memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
    ok(n == 2 && !memcmp(buf, "ab", 2) && fd >= 0,
       "a receive stops at the end of the buffer that brought a file (%d bytes)", n);
    ok(recv(sv[1], buf, sizeof buf, 0) == 2 && !memcmp(buf, "cd", 2), "the next one gets the rest");
    (void)flags;
    close(fd);
    close(p[0]);
    close(p[1]);

    /* A long write arrives whole, in pieces. */
    for (int k = 0; k < (int)sizeof big_out; k++)
        big_out[k] = (char)(k * 13 + k / 257);
    child = fork();
    if (child == 0)
        _exit(write(sv[0], big_out, sizeof big_out) == (int)sizeof big_out ? 0 : 1);
    pause_a_little();
    /* A peek stops at the end of the first buffer. */
    int first = recv(sv[1], big_in, sizeof big_in, MSG_PEEK);
    int total = 0;
    while (total < (int)sizeof big_in) {
        n = recv(sv[1], big_in + total, sizeof big_in - total, 0);
        if (n <= 0)
            break;
        total += n;
    }
    int status = -1;
    waitpid(child, &status, 0);
    ok(status == 0 && total == (int)sizeof big_in && !memcmp(big_in, big_out, sizeof big_in),
       "a 40000-byte write arrives whole and in order");
    if (here)
        is_int(first, 16319, "a peek shows one buffer of it: half the send buffer less 64 bytes");
    else
        skip(1, "the host cuts stream writes its own way");
    close(sv[0]);
    close(sv[1]);
}

static void shutdowns(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    ok(shutdown(sv[0], SHUT_WR) == 0, "shutdown of the sending side");
    char buf[4];
    ok(read(sv[1], buf, 4) == 0, "the peer reads end of stream");
    set_action(SIGPIPE, (unsigned long)SIG_IGN);
    errno = 0;
    ok(write(sv[0], "x", 1) == -1 && errno == EPIPE, "our own writes: EPIPE");
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    shutdown(sv[1], SHUT_RD);
    errno = 0;
    ok(write(sv[0], "x", 1) == -1 && errno == EPIPE, "the peer shut its receiving side: EPIPE");
    set_action(SIGPIPE, (unsigned long)SIG_DFL);
    errno = 0;
    ok(send(sv[0], "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE, "MSG_NOSIGNAL: EPIPE, no signal");
    pid_t child = fork();
    if (child == 0) {
        write(sv[0], "x", 1);
        _exit(0);
    }
    int status = 0;
    ok(waitpid(child, &status, 0) == child && (status & 0x7f) == SIGPIPE,
       "without MSG_NOSIGNAL the writer dies of SIGPIPE (status %#x)", status);
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    close(sv[1]);
    set_action(SIGPIPE, (unsigned long)SIG_IGN);
    errno = 0;
    ok(write(sv[0], "x", 1) == -1 && errno == EPIPE, "writing to a closed peer: EPIPE");
    set_action(SIGPIPE, (unsigned long)SIG_DFL);
    close(sv[0]);
}

static volatile int sigio_count;
static void count_sigio(int sig)
{
    (void)sig;
    sigio_count++;
}

/* The peer's owner is told of a shutdown through SIGIO. */
static void async_hangup(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    set_action(SIGIO, (unsigned long)count_sigio);
    ok(fcntl(sv[1], F_SETOWN, getpid()) == 0 && fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL, 0) | FASYNC) == 0,
       "the peer asks for SIGIO");
    sigio_count = 0;
    shutdown(sv[0], SHUT_RDWR);
    ok(sigio_count == 1, "shutdown of both sides signals the peer's owner (%d signals)", sigio_count);
    close(sv[1]);
    close(sv[0]);
    set_action(SIGIO, (unsigned long)SIG_DFL);
}

/* The reasons the peer's owner is told, with F_SETSIG naming SIGIO: each kind of shutdown and
   close, and data. */
static volatile int io_codes[4], io_bands[4], io_count;
static void record_sigio(int sig, siginfo_t *info, void *ctx)
{
    (void)sig;
    (void)ctx;
    if (io_count < 4) {
        io_codes[io_count] = info->si_code;
        io_bands[io_count] = info->sifields.sigpoll.band;
    }
    io_count++;
}

static void async_reasons(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)record_sigio;
    sa.sa_flags = SA_SIGINFO;
    rt_sigaction(SIGIO, &sa, NULL, sizeof(sigset_t));
    static const struct {
        const char *what;
        int how; /* a shutdown's, 3 for a close, 4 for a write */
        int count, code, band;
    } rows[] = {
        { "the peer shuts both sides: POLL_HUP", SHUT_RDWR, 1, 6, POLLHUP | POLLERR },
        { "the peer shuts its sending side: POLL_IN", SHUT_WR, 1, 1, POLLIN | POLLRDNORM },
        { "the peer shuts its receiving side: nothing", SHUT_RD, 0, 0, 0 },
        { "the peer closes: POLL_HUP", 3, 1, 6, POLLHUP | POLLERR },
        { "the peer writes: POLL_IN", 4, 1, 1, POLLIN | POLLRDNORM },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        fcntl(sv[1], F_SETOWN, getpid());
        fcntl(sv[1], F_SETSIG, SIGIO);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL, 0) | FASYNC);
        io_count = 0;
        io_codes[0] = io_bands[0] = 0;
        if (rows[i].how == 3)
            close(sv[0]);
        else if (rows[i].how == 4)
            write(sv[0], "x", 1);
        else
            shutdown(sv[0], rows[i].how);
        ok(io_count == rows[i].count && io_codes[0] == rows[i].code &&
               io_bands[0] == rows[i].band,
           "%s (%d signals, code %d, band %#x)", rows[i].what, io_count, io_codes[0], io_bands[0]);
        close(sv[1]);
        if (rows[i].how != 3)
            close(sv[0]);
    }
    set_action(SIGIO, (unsigned long)SIG_DFL);
}

static void polls(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    struct pollfd p = { sv[1], POLLIN | POLLOUT | POLLRDNORM, 0 };
    ok(poll(&p, 1, 0) == 1 && p.revents == POLLOUT, "empty: writable only (%#x)", p.revents);
    write(sv[0], "x", 1);
    p.revents = 0;
    ok(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM | POLLOUT),
       "data: readable and writable (%#x)", p.revents);
    char c;
    read(sv[1], &c, 1);
    close(sv[0]);
    p.revents = 0;
    poll(&p, 1, 0);
    ok((p.revents & (POLLIN | POLLHUP)) == (POLLIN | POLLHUP),
       "the peer closed: readable (end of stream) and hang-up (%#x)", p.revents);
    close(sv[1]);

    int l = bound(SOCK_STREAM, "@pollsrv");
    listen(l, 5);
    struct pollfd q = { l, POLLIN, 0 };
    ok(poll(&q, 1, 0) == 0, "a listener without connections is not readable");
    int cl = connect_to(SOCK_STREAM, "@pollsrv");
    q.revents = 0;
    ok(poll(&q, 1, 0) == 1 && (q.revents & POLLIN), "a pending connection makes it readable");
    close(cl);
    close(l);

    /* A blocked reader is woken by another process's write. */
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t child = fork();
    if (child == 0) {
        pause_a_little();
        write(sv[0], "late", 4);
        _exit(0);
    }
    char buf[8];
    ok(read(sv[1], buf, 8) == 4 && !memcmp(buf, "late", 4),
       "a blocked reader wakes with the other process's write");
    waitpid(child, NULL, 0);
    close(sv[0]);
    close(sv[1]);
}

/* A table of bind and connect cases on filesystem names, the same on a host: the path walk's
   errors, the names that are no ordinary last component, what exists already, a path of 108
   bytes without a terminating zero, a name cut at its first zero byte, symbolic links, and the
   node's type and mode under the process's umask. */
static int bind_path(int type, const char *path, int len)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path, (size_t)len - 2);
    int s = socket(AF_UNIX, type, 0);
    int r = bind(s, (struct sockaddr *)&a, (socklen_t)len);
    int e = errno;
    close(s);
    return r < 0 ? -e : 0;
}

static int connect_path(int type, const char *path)
{
    int s = connect_to(type, path);
    if (s < 0)
        return -errno;
    close(s);
    return 0;
}

#define LONG_PATH "/tmp/" \
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"

static void path_rules(void)
{
    unlink("/tmp/unix-file");
    unlink("/tmp/unix-sock");
    unlink("/tmp/unix-stale");
    unlink("/tmp/unix-link");
    unlink("/tmp/unix-dglink");
    unlink(LONG_PATH);
    unlink("/tmp/ab");
    rmdir("/tmp/unix-dir");
    close(creat("/tmp/unix-file", 0644));
    mkdir("/tmp/unix-dir", 0755);
    int stale = bound(SOCK_STREAM, "/tmp/unix-stale");
    close(stale);
    int lsn = bound(SOCK_STREAM, "/tmp/unix-sock");
    listen(lsn, 5);
    symlink("/tmp/unix-sock", "/tmp/unix-link");
    int dg = bound(SOCK_DGRAM, "/tmp/unix-dgnode");
    symlink("/tmp/unix-dgnode", "/tmp/unix-dglink");
    int unlistened = bound(SOCK_STREAM, "/tmp/unix-quiet");
    unlink("/tmp/unix-hard");
    unlink("/tmp/unix-renamed");
    unlink("/tmp/unix-renamed-from");
    link("/tmp/unix-sock", "/tmp/unix-hard");
    int moved = bound(SOCK_STREAM, "/tmp/unix-renamed-from");
    listen(moved, 5);
    rename("/tmp/unix-renamed-from", "/tmp/unix-renamed");

    static const struct {
        const char *what;
        int connect, type;
        const char *path;
        int err;
    } cases[] = {
        { "bind under a directory that does not exist: ENOENT", 0, SOCK_STREAM, "/tmp/unix-none/s", -ENOENT },
        { "bind under a regular file: ENOTDIR", 0, SOCK_STREAM, "/tmp/unix-file/s", -ENOTDIR },
        { "bind to an existing regular file: EADDRINUSE", 0, SOCK_STREAM, "/tmp/unix-file", -EADDRINUSE },
        { "bind to an existing directory: EADDRINUSE", 0, SOCK_DGRAM, "/tmp/unix-dir", -EADDRINUSE },
        { "bind to \"..\" as the last component: EADDRINUSE", 0, SOCK_STREAM, "/tmp/..", -EADDRINUSE },
        { "bind to \".\" as the last component: EADDRINUSE", 0, SOCK_STREAM, "/tmp/.", -EADDRINUSE },
        { "bind to the root: EADDRINUSE", 0, SOCK_STREAM, "/", -EADDRINUSE },
        { "bind to a new name ending in a slash: ENOENT", 0, SOCK_STREAM, "/tmp/unix-new/", -ENOENT },
        { "bind to a symbolic link's name: EADDRINUSE", 0, SOCK_STREAM, "/tmp/unix-link", -EADDRINUSE },
        { "connect to a path that does not exist: ENOENT", 1, SOCK_STREAM, "/tmp/unix-none", -ENOENT },
        { "connect to a regular file: ECONNREFUSED", 1, SOCK_STREAM, "/tmp/unix-file", -ECONNREFUSED },
        { "connect to a directory: ECONNREFUSED", 1, SOCK_STREAM, "/tmp/unix-dir", -ECONNREFUSED },
        { "connect to a node its closed socket left: ECONNREFUSED", 1, SOCK_STREAM, "/tmp/unix-stale", -ECONNREFUSED },
        { "a datagram connect to that node: ECONNREFUSED", 1, SOCK_DGRAM, "/tmp/unix-stale", -ECONNREFUSED },
        { "connect to a stream socket that does not listen: ECONNREFUSED", 1, SOCK_STREAM, "/tmp/unix-quiet", -ECONNREFUSED },
        { "connect through a symbolic link to a listener", 1, SOCK_STREAM, "/tmp/unix-link", 0 },
        { "connect through a hard link to a listener's node", 1, SOCK_STREAM, "/tmp/unix-hard", 0 },
        { "connect to the node's old name after a rename: ENOENT", 1, SOCK_STREAM, "/tmp/unix-renamed-from", -ENOENT },
        { "connect to its new name", 1, SOCK_STREAM, "/tmp/unix-renamed", 0 },
        { "a datagram connect to a stream listener's node: EPROTOTYPE", 1, SOCK_DGRAM, "/tmp/unix-sock", -EPROTOTYPE },
        { "a datagram connect through a link to a datagram socket", 1, SOCK_DGRAM, "/tmp/unix-dglink", 0 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int got = cases[i].connect
                      ? connect_path(cases[i].type, cases[i].path)
                      : bind_path(cases[i].type, cases[i].path, 2 + (int)strlen(cases[i].path) + 1);
        ok(got == cases[i].err, "%s (%d)", cases[i].what, got);
    }

    /* A named socket is refused a second name before anything else is looked at: no node is
       made for a new path, and a taken name gives EINVAL too (a modern host looks the path up
       first and says EADDRINUSE for that one). */
    int named = bound(SOCK_STREAM, "@already-named");
    struct sockaddr_un again;
    unlink("/tmp/unix-second");
    socklen_t again_len = make_addr(&again, "/tmp/unix-second");
    struct stat st;
    errno = 0;
    ok(bind(named, (struct sockaddr *)&again, again_len) == -1 && errno == EINVAL &&
           stat("/tmp/unix-second", &st) == -1,
       "a named socket bound to a new path: EINVAL, and no node is made");
    int other_named = bound(SOCK_STREAM, "@taken-name");
    again_len = make_addr(&again, "@taken-name");
    ok(bind(named, (struct sockaddr *)&again, again_len) == -1 && errno == EINVAL,
       "a named socket bound to an abstract name in use: EINVAL");
    again_len = make_addr(&again, "/tmp/unix-file");
    errno = 0;
    int r = bind(named, (struct sockaddr *)&again, again_len);
    if (here)
        ok(r == -1 && errno == EINVAL, "a named socket bound to an existing path: EINVAL");
    else
        skip(1, "a modern host looks the path up first (EADDRINUSE)");
    close(named);
    close(other_named);

    /* 108 path bytes fill the address: no terminating zero is needed, and the name keeps one. */
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, LONG_PATH, 108);
    ok(bind(s, (struct sockaddr *)&a, 110) == 0 && stat(LONG_PATH, &st) == 0 && S_ISSOCK(st.st_mode),
       "bind with 108 path bytes and no terminating zero");
    struct {
        struct sockaddr_un a;
        char more[16];
    } name;
    socklen_t len = sizeof name;
    memset(&name, 0x55, sizeof name);
    ok(getsockname(s, (struct sockaddr *)&name, &len) == 0 && len == 111 &&
           !memcmp(name.a.sun_path, LONG_PATH, 108) && name.more[0] == 0,
       "its name: the 108 bytes and the zero, length 111 (%d)", (int)len);
    close(s);
    unlink(LONG_PATH);

    /* A name ends at its first zero byte, whatever length the address gives. */
    s = socket(AF_UNIX, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, "/tmp/ab\0cd", 10);
    len = sizeof a;
    ok(bind(s, (struct sockaddr *)&a, 12) == 0 && stat("/tmp/ab", &st) == 0 &&
           getsockname(s, (struct sockaddr *)&a, &len) == 0 && len == 10,
       "a path with a zero byte inside binds what comes before it, length 10 (%d)", (int)len);
    close(s);
    unlink("/tmp/ab");

    /* The node is a socket with the permission bits 0777 less the umask. */
    static const int masks[] = { 022, 027, 0777, 0 };
    for (unsigned i = 0; i < sizeof masks / sizeof masks[0]; i++) {
        unlink("/tmp/unix-mode");
        mode_t old = umask(masks[i]);
        s = bound(SOCK_STREAM, "/tmp/unix-mode");
        umask(old);
        memset(&st, 0, sizeof st);
        ok(s >= 0 && stat("/tmp/unix-mode", &st) == 0 &&
               (st.st_mode & 0170000) == 0140000 && (st.st_mode & 07777) == (0777 & ~masks[i]),
           "under umask %03o the node is a socket of mode %03o (%06o)", masks[i],
           0777 & ~masks[i], (unsigned)st.st_mode);
        close(s);
    }
    unlink("/tmp/unix-mode");

    close(lsn);
    close(dg);
    close(unlistened);
    close(moved);
    unlink("/tmp/unix-hard");
    unlink("/tmp/unix-renamed");
    unlink("/tmp/unix-file");
    unlink("/tmp/unix-sock");
    unlink("/tmp/unix-stale");
    unlink("/tmp/unix-link");
    unlink("/tmp/unix-dglink");
    unlink("/tmp/unix-dgnode");
    unlink("/tmp/unix-quiet");
    rmdir("/tmp/unix-dir");
}

/* An ordinary user: no socket node in a directory it may not write, no connect to a node it may
   not write; a node of mode 0777 takes it. */
static int user_permissions(void)
{
    if (bind_path(SOCK_STREAM, "/tmp/unix-ro/s", 2 + 15) != -EACCES)
        return 1;
    if (connect_path(SOCK_STREAM, "/tmp/unix-0755") != -EACCES)
        return 2;
    if (connect_path(SOCK_DGRAM, "/tmp/unix-dg0755") != -EACCES)
        return 3;
    if (connect_path(SOCK_STREAM, "/tmp/unix-0777") != 0)
        return 4;
    return 0;
}

static void permissions(void)
{
    rmdir("/tmp/unix-ro");
    unlink("/tmp/unix-0755");
    unlink("/tmp/unix-dg0755");
    unlink("/tmp/unix-0777");
    mkdir("/tmp/unix-ro", 0755);
    chmod("/tmp/unix-ro", 0755);
    mode_t old = umask(022);
    int a = bound(SOCK_STREAM, "/tmp/unix-0755");
    int d = bound(SOCK_DGRAM, "/tmp/unix-dg0755");
    umask(0);
    int b = bound(SOCK_STREAM, "/tmp/unix-0777");
    umask(old);
    listen(a, 5);
    listen(b, 5);
    int status = in_child_as_user(user_permissions);
    ok(status == 0,
       "a user: EACCES binding in a directory it may not write and connecting to a node it may "
       "not write; a node of mode 0777 connects (child status %#x)", status);
    close(a);
    close(b);
    close(d);
    unlink("/tmp/unix-0755");
    unlink("/tmp/unix-dg0755");
    unlink("/tmp/unix-0777");
    rmdir("/tmp/unix-ro");
}

static volatile int sigpipe_count;
static void count_sigpipe(int sig)
{
    (void)sig;
    sigpipe_count++;
}

/* Calls made in a state that does not allow them, each with its errno. */
static void wrong_states(void)
{
    int sv[2], dsv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    socketpair(AF_UNIX, SOCK_DGRAM, 0, dsv);
    int lone = socket(AF_UNIX, SOCK_STREAM, 0);
    int lonedg = socket(AF_UNIX, SOCK_DGRAM, 0);
    int l = bound(SOCK_STREAM, "@states-listener");
    listen(l, 5);
    int l2 = bound(SOCK_STREAM, "@states-other");
    listen(l2, 5);
    struct sockaddr_un a, fam2_space;
    socklen_t alen = make_addr(&a, "@states-listener");
    char buf[8];
    int v = 0;
    socklen_t plen = sizeof fam2_space;
    set_action(SIGPIPE, (unsigned long)count_sigpipe);
    sigpipe_count = 0;
    struct sockaddr_un fam2;
    memset(&fam2, 0, sizeof fam2);
    fam2.sun_family = 2;
    fam2.sun_path[0] = 'x';
    struct {
        const char *what;
        int here_only;
        int err;
        int got;
    } cases[] = {
        { "read on an unconnected stream socket: EINVAL", 0, -EINVAL,
          read(lone, buf, 8) < 0 ? -errno : 0 },
        { "write on an unconnected stream socket: ENOTCONN", 0, -ENOTCONN,
          write(lone, "x", 1) < 0 ? -errno : 0 },
        { "sendto with a name on an unconnected stream socket: EOPNOTSUPP", 0, -EOPNOTSUPP,
          sendto(lone, "x", 1, 0, (struct sockaddr *)&a, alen) < 0 ? -errno : 0 },
        { "sendto with a name on a connected stream socket: EISCONN", 0, -EISCONN,
          sendto(sv[0], "x", 1, 0, (struct sockaddr *)&a, alen) < 0 ? -errno : 0 },
        { "connect with the family alone: EINVAL", 0, -EINVAL,
          connect(lone, (struct sockaddr *)&a, 2) < 0 ? -errno : 0 },
        { "connect with family 2: EINVAL", 0, -EINVAL,
          connect(lone, (struct sockaddr *)&fam2, 5) < 0 ? -errno : 0 },
        { "a listener connecting: EINVAL", 0, -EINVAL,
          connect(l2, (struct sockaddr *)&a, alen) < 0 ? -errno : 0 },
        { "connecting a socket of a pair: EISCONN", 0, -EISCONN,
          connect(sv[0], (struct sockaddr *)&a, alen) < 0 ? -errno : 0 },
        { "listen on a datagram socket: EOPNOTSUPP", 0, -EOPNOTSUPP,
          listen(dsv[0], 5) < 0 ? -errno : 0 },
        { "listen on a connected stream socket: EINVAL", 0, -EINVAL,
          listen(sv[0], 5) < 0 ? -errno : 0 },
        { "accept on a connected stream socket: EINVAL", 0, -EINVAL,
          accept(sv[0], NULL, NULL) < 0 ? -errno : 0 },
        { "accept on a datagram socket: EOPNOTSUPP", 0, -EOPNOTSUPP,
          accept(dsv[0], NULL, NULL) < 0 ? -errno : 0 },
        { "FIONREAD on a listener: EINVAL", 0, -EINVAL,
          ioctl(l, FIONREAD, &v) < 0 ? -errno : 0 },
        { "a datagram sent with MSG_OOB: EOPNOTSUPP", 0, -EOPNOTSUPP,
          send(dsv[0], "x", 1, MSG_OOB) < 0 ? -errno : 0 },
        { "a datagram received with MSG_OOB: EOPNOTSUPP", 0, -EOPNOTSUPP,
          recv(dsv[1], buf, 8, MSG_OOB | MSG_DONTWAIT) < 0 ? -errno : 0 },
        /* A modern host carries out-of-band bytes on Unix streams. */
        { "stream data sent with MSG_OOB: EOPNOTSUPP", 1, -EOPNOTSUPP,
          send(sv[0], "x", 1, MSG_OOB) < 0 ? -errno : 0 },
        { "stream data received with MSG_OOB: EOPNOTSUPP", 1, -EOPNOTSUPP,
          recv(sv[1], buf, 8, MSG_OOB | MSG_DONTWAIT) < 0 ? -errno : 0 },
        /* Other requests go to the device requests, which refuse what they do not know; a
           modern host answers ENOTTY. */
        { "an unknown request: the device requests' EINVAL", 1, -EINVAL,
          ioctl(sv[0], 0x1234, &v) < 0 ? -errno : 0 },
        { "SIOCGSTAMP on a Unix socket: EINVAL", 1, -EINVAL,
          ioctl(dsv[1], 0x8906, buf) < 0 ? -errno : 0 },
        { "the peer of an unconnected datagram socket: ENOTCONN", 0, -ENOTCONN,
          getpeername(lonedg, (struct sockaddr *)&fam2_space, &plen) < 0 ? -errno : 0 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (cases[i].here_only && !here)
            skip(1, "a modern host answers otherwise (out-of-band bytes, ENOTTY)");
        else
            ok(cases[i].got == cases[i].err, "%s (%d)", cases[i].what, cases[i].got);
    }
    is_int(sigpipe_count, 0, "none of them raised SIGPIPE");
    set_action(SIGPIPE, (unsigned long)SIG_DFL);
    close(sv[0]);
    close(sv[1]);
    close(dsv[0]);
    close(dsv[1]);
    close(lone);
    close(lonedg);
    close(l);
    close(l2);
}

/* What each end of a stream sees after each kind of shutdown, and a datagram socket's. */
static void shutdown_sides(void)
{
    int sv[2];
    char buf[8];
    /* The kind of shutdown is (how + 1) & 3: 3 and -1 change nothing, 4 shuts the receiving
       side. A modern host refuses every how outside 0..2 with EINVAL. */
    if (here) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        ok(shutdown(sv[0], 3) == 0 && shutdown(sv[0], -1) == 0 && write(sv[0], "a", 1) == 1 &&
               write(sv[1], "b", 1) == 1 && read(sv[0], buf, 8) == 1 && read(sv[1], buf, 8) == 1,
           "shutdown with how 3 or -1 succeeds and shuts nothing");
        ok(shutdown(sv[0], 4) == 0 && read(sv[0], buf, 8) == 0 && write(sv[0], "c", 1) == 1,
           "shutdown with how 4 shuts the receiving side");
        close(sv[0]);
        close(sv[1]);
    } else {
        skip(2, "a modern host refuses how outside 0..2");
    }

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    ok(shutdown(sv[0], SHUT_RD) == 0 && read(sv[0], buf, 8) == 0,
       "after shutting its receiving side a socket reads end of stream at once");
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[1], "left", 4);
    shutdown(sv[0], SHUT_RD);
    ok(read(sv[0], buf, 8) == 4 && !memcmp(buf, "left", 4) && read(sv[0], buf, 8) == 0,
       "what was queued before is still read, then end of stream");
    ok(write(sv[0], "ok", 2) == 2 && read(sv[1], buf, 8) == 2,
       "its sending side still works");
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    shutdown(sv[0], SHUT_WR);
    ok(write(sv[1], "back", 4) == 4 && read(sv[0], buf, 8) == 4,
       "the peer of a socket that shut its sending side still writes to it");
    close(sv[0]);
    close(sv[1]);

    int dv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, dv);
    set_action(SIGPIPE, (unsigned long)count_sigpipe);
    sigpipe_count = 0;
    shutdown(dv[1], SHUT_RD);
    errno = 0;
    ok(send(dv[0], "x", 1, 0) == -1 && errno == EPIPE,
       "a datagram to a socket that shut its receiving side: EPIPE");
    shutdown(dv[0], SHUT_WR);
    errno = 0;
    ok(send(dv[0], "x", 1, 0) == -1 && errno == EPIPE,
       "a datagram from a socket that shut its sending side: EPIPE");
    is_int(sigpipe_count, 0, "a datagram socket's EPIPE raises no SIGPIPE");
    set_action(SIGPIPE, (unsigned long)SIG_DFL);
    close(dv[0]);
    close(dv[1]);
}

/* poll's bits of a stream socket in each state: asked for reading and writing (hang-up and error
   come unasked). */
static int poll_bits(int fd)
{
    struct pollfd p = { fd, POLLIN | POLLRDNORM | POLLOUT, 0 };
    poll(&p, 1, 0);
    return p.revents;
}

struct poll_row {
    const char *what;
    int here_only;
    int want;
    int got;
};

static void poll_states(void)
{
    enum { RD = POLLIN | POLLRDNORM };
    int sv[2];
    char buf[8];
    struct poll_row rows[10];
    int n = 0;

    int lone = socket(AF_UNIX, SOCK_STREAM, 0);
    rows[n++] = (struct poll_row){ "unconnected: writable and hung up", 0, POLLOUT | POLLHUP,
                                   poll_bits(lone) };
    close(lone);

    /* A modern host does not call a listener writable. */
    int l = bound(SOCK_STREAM, "@poll-states");
    listen(l, 5);
    rows[n++] = (struct poll_row){ "a listener: writable", 1, POLLOUT, poll_bits(l) };
    close(l);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    shutdown(sv[0], SHUT_RD);
    rows[n++] = (struct poll_row){ "its receiving side shut: readable and writable", 0,
                                   RD | POLLOUT, poll_bits(sv[0]) };
    rows[n++] = (struct poll_row){ "the peer of that: writable only", 0, POLLOUT,
                                   poll_bits(sv[1]) };
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    shutdown(sv[0], SHUT_WR);
    rows[n++] = (struct poll_row){ "its sending side shut: writable", 0, POLLOUT,
                                   poll_bits(sv[0]) };
    rows[n++] = (struct poll_row){ "the peer of that: readable (end of stream) and writable", 0,
                                   RD | POLLOUT, poll_bits(sv[1]) };
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    shutdown(sv[0], SHUT_RDWR);
    rows[n++] = (struct poll_row){ "both sides shut: readable, writable, hung up", 0,
                                   RD | POLLOUT | POLLHUP, poll_bits(sv[0]) };
    rows[n++] = (struct poll_row){ "the peer of that: the same", 0, RD | POLLOUT | POLLHUP,
                                   poll_bits(sv[1]) };
    close(sv[0]);
    close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[0], "unread", 6);
    close(sv[1]);
    rows[n++] = (struct poll_row){ "the peer gone with unread data: an error as well", 0,
                                   POLLERR | RD | POLLOUT | POLLHUP, poll_bits(sv[0]) };
    close(sv[0]);

    /* A writer that the reader does not keep up with stops being writable. */
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    set_nonblock(sv[0]);
    static char chunk[4096];
    int k = 0;
    while (k < 200 && write(sv[0], chunk, sizeof chunk) > 0)
        k++;
    rows[n++] = (struct poll_row){ "a full sending side: nothing", 0, 0, poll_bits(sv[0]) };
    while (read(sv[1], chunk, sizeof chunk) > 0 && poll_bits(sv[1]) & POLLIN)
        ;
    (void)buf;
    for (int i = 0; i < n; i++) {
        if (rows[i].here_only && !here)
            skip(1, "a modern host does not call a listener writable");
        else
            ok(rows[i].got == rows[i].want, "poll, %s (%#x, %#x wanted)", rows[i].what,
               rows[i].got, rows[i].want);
    }
    ok(k > 0 && k < 200 && (poll_bits(sv[0]) & POLLOUT),
       "writable again once the reader took it all (%d writes)", k);
    close(sv[0]);
    close(sv[1]);

    /* Datagram sockets. Where a modern host differs: it takes writability away from a socket
       whose peer's queue is full, and keeps it for one whose sending side is shut. */
    n = 0;
    int dv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, dv);
    rows[n++] = (struct poll_row){ "a datagram socket: writable", 0, POLLOUT, poll_bits(dv[1]) };
    send(dv[0], "x", 1, 0);
    rows[n++] = (struct poll_row){ "with a datagram queued: readable and writable", 0, RD | POLLOUT,
                                   poll_bits(dv[1]) };
    shutdown(dv[1], SHUT_RD);
    rows[n++] = (struct poll_row){ "its receiving side shut: the same", 0, RD | POLLOUT,
                                   poll_bits(dv[1]) };
    shutdown(dv[1], SHUT_WR);
    rows[n++] = (struct poll_row){ "both sides shut: readable and hung up", 1, RD | POLLHUP,
                                   poll_bits(dv[1]) };
    rows[n++] = (struct poll_row){ "the peer of that: writable", 0, POLLOUT, poll_bits(dv[0]) };
    close(dv[0]);
    close(dv[1]);
    int r = bound(SOCK_DGRAM, "@poll-full");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@poll-full");
    connect(w, (struct sockaddr *)&a, alen);
    k = 0;
    while (k < 2000 && send(w, "d", 1, MSG_DONTWAIT) == 1)
        k++;
    rows[n++] = (struct poll_row){ "a datagram socket whose receiver is full: still writable", 1,
                                   POLLOUT, poll_bits(w) };
    close(w);
    close(r);
    for (int i = 0; i < n; i++) {
        if (rows[i].here_only && !here)
            skip(1, "a modern host's datagram writability has other rules");
        else
            ok(rows[i].got == rows[i].want, "poll, %s (%#x, %#x wanted)", rows[i].what,
               rows[i].got, rows[i].want);
    }

    /* FIONREAD of a stream counts the first buffer only; a modern host counts the queue. */
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[0], "ab", 2);
    write(sv[0], "cde", 3);
    int avail = -1;
    ioctl(sv[1], FIONREAD, &avail);
    if (here)
        is_int(avail, 2, "FIONREAD of a stream with two writes queued: the first one's 2 bytes");
    else
        skip(1, "a modern host counts the whole queue");
    close(sv[0]);
    close(sv[1]);
}

/* A blocking datagram send to a full receiver waits for room, or for its send time-out. */
static void full_receivers(void)
{
    int r = bound(SOCK_DGRAM, "@full");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@full");
    int n = 0;
    while (n < 2000 && sendto(w, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, alen) == 1)
        n++;
    struct timeval tv = { 0, 200000 };
    ok(setsockopt(w, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0, "a send time-out of 0.2 s");
    errno = 0;
    ok(sendto(w, "d", 1, 0, (struct sockaddr *)&a, alen) == -1 && errno == EAGAIN,
       "a send to the full receiver waits it out: EAGAIN");
    tv.tv_usec = 0;
    setsockopt(w, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    pid_t child = fork();
    if (child == 0) {
        pause_a_little();
        char c;
        _exit(recv(r, &c, 1, 0) == 1 ? 0 : 1);
    }
    ok(sendto(w, "e", 1, 0, (struct sockaddr *)&a, alen) == 1,
       "without a time-out it waits until the receiver reads one");
    int status = -1;
    waitpid(child, &status, 0);
    int avail = -1;
    ok(status == 0 && ioctl(r, FIONREAD, &avail) == 0 && avail == 1,
       "FIONREAD of a datagram socket: the first datagram's length (%d)", avail);
    close(w);
    close(r);

    /* Credentials travel with datagrams too. */
    int dv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, dv);
    int on = 1;
    setsockopt(dv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    child = fork();
    if (child == 0)
        _exit(send(dv[0], "cred", 4, 0) == 4 ? 0 : 1);
    waitpid(child, NULL, 0);
    char buf[8];
    struct ucred cr;
    int got = recv_creds(dv[1], buf, sizeof buf, &cr);
    ok(got == 4 && cr.pid == child && cr.uid == (int)geteuid() && cr.gid == (int)getegid(),
       "a datagram brings its sender's credentials (pid %d of %d)", cr.pid, (int)child);

    /* The family AF_UNSPEC takes the default destination away. */
    struct sockaddr none;
    memset(&none, 0, sizeof none);
    none.sa_family = AF_UNSPEC;
    socklen_t pl = sizeof a;
    ok(connect(dv[0], &none, sizeof none) == 0, "connect to AF_UNSPEC");
    errno = 0;
    ok(send(dv[0], "x", 1, 0) == -1 && errno == ENOTCONN, "then a send has no destination: ENOTCONN");
    errno = 0;
    ok(getpeername(dv[0], (struct sockaddr *)&a, &pl) == -1 && errno == ENOTCONN,
       "and no peer: ENOTCONN");
    ok(send(dv[1], "y", 1, 0) == 1, "the other end still sends to it");
    close(dv[0]);
    close(dv[1]);
}

/* SO_PEERCRED of a connection: the client sees the process that called listen, the accepted
   socket the process that connected. */
static void connection_credentials(void)
{
    int l = bound(SOCK_STREAM, "@peercred");
    listen(l, 5);
    pid_t child = fork();
    if (child == 0) {
        int c = connect_to(SOCK_STREAM, "@peercred");
        struct ucred cr;
        socklen_t len = sizeof cr;
        if (c < 0 || getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0)
            _exit(2);
        char byte;
        read(c, &byte, 1); /* until the parent has looked */
        _exit(cr.pid == getppid() && cr.uid == (int)geteuid() ? 0 : 3);
    }
    int s = accept(l, NULL, NULL);
    struct ucred cr;
    socklen_t len = sizeof cr;
    memset(&cr, 0, sizeof cr);
    ok(s >= 0 && getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && cr.pid == child &&
           cr.uid == (int)geteuid() && cr.gid == (int)getegid(),
       "the accepted socket's peer credentials are the connecting process's (%d of %d)", cr.pid,
       (int)child);
    write(s, "k", 1);
    int status = -1;
    waitpid(child, &status, 0);
    ok(status == 0, "the client's are those of the process that listened (status %#x)", status);
    close(s);
    close(l);
}

/* A blocking connect to a full listener waits until a connection is accepted. */
static void waiting_connect(void)
{
    int l = bound(SOCK_STREAM, "@wait-full");
    listen(l, 0);
    int first = connect_to(SOCK_STREAM, "@wait-full");
    pid_t child = fork();
    if (child == 0) {
        pause_a_little();
        pause_a_little();
        int s = accept(l, NULL, NULL);
        _exit(s >= 0 ? 0 : 1);
    }
    int second = connect_to(SOCK_STREAM, "@wait-full");
    int status = -1;
    waitpid(child, &status, 0);
    ok(first >= 0 && second >= 0 && status == 0,
       "a blocking connect to a full listener returns once the pending one is accepted");
    close(first);
    close(second);
    close(l);

    /* listen again with a larger backlog lets a waiting connect in. */
    l = bound(SOCK_STREAM, "@wait-relisten");
    listen(l, 0);
    first = connect_to(SOCK_STREAM, "@wait-relisten");
    child = fork();
    if (child == 0) {
        /* A connect nobody wakes gives up after 3 s instead of hanging the program. */
        struct timeval limit = { 3, 0 };
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        socklen_t alen = make_addr(&a, "@wait-relisten");
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        _exit(connect(c, (struct sockaddr *)&a, alen) == 0 ? 0 : 1);
    }
    for (int k = 0; k < 4; k++)
        pause_a_little();
    listen(l, 5);
    status = -1;
    int in_time = 0;
    for (int k = 0; k < 20 && !in_time; k++) {
        in_time = waitpid(child, &status, WNOHANG) == child;
        if (!in_time)
            pause_a_little();
    }
    if (!in_time)
        waitpid(child, &status, 0);
    ok(first >= 0 && in_time && status == 0,
       "a waiting connect gets in at once when listen raises the backlog");
    close(first);
    close(l);

    /* A listener that shut its receiving side: accept has nothing to wait for (EINVAL, at
       once); a connect is still queued here (a modern host refuses it). */
    l = bound(SOCK_STREAM, "@shut-listener");
    listen(l, 5);
    shutdown(l, SHUT_RD);
    errno = 0;
    ok(accept(l, NULL, NULL) == -1 && errno == EINVAL,
       "accept on a listener that shut its receiving side: EINVAL without waiting");
    int queued = connect_to(SOCK_STREAM, "@shut-listener");
    if (here)
        ok(queued >= 0, "a connect to it is still taken");
    else
        skip(1, "a modern host refuses a connect to a shut listener");
    if (queued >= 0)
        close(queued);
    close(l);

    /* listen's backlog is cut to 128, so 129 connections wait. A modern host cuts it
       elsewhere. */
    if (!here) {
        skip(2, "the host's listen takes a larger backlog");
        return;
    }
    l = bound(SOCK_STREAM, "@backlog-max");
    ok(listen(l, 1000) == 0, "listen with backlog 1000");
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@backlog-max");
    static int fds[140];
    int taken = 0, k;
    for (k = 0; k < 140; k++) {
        fds[k] = socket(AF_UNIX, SOCK_STREAM, 0);
        set_nonblock(fds[k]);
        if (connect(fds[k], (struct sockaddr *)&a, alen) != 0)
            break;
        taken++;
    }
    int e = errno;
    for (int j = 0; j <= k && j < 140; j++)
        close(fds[j]);
    close(l);
    ok(taken == 129 && e == EAGAIN, "it takes 129 connections, then EAGAIN (%d, errno %d)", taken, e);
}

/* The receive low-water mark, and what a writer may have in flight. */
static void stream_limits(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    int lowat = 5;
    ok(setsockopt(sv[1], SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0, "SO_RCVLOWAT 5");
    pid_t child = fork();
    if (child == 0) {
        write(sv[0], "abc", 3);
        pause_a_little();
        write(sv[0], "def", 3);
        _exit(0);
    }
    char buf[16];
    int n = recv(sv[1], buf, sizeof buf, 0);
    waitpid(child, NULL, 0);
    ok(n == 6 && !memcmp(buf, "abcdef", 6),
       "a receive waits past 3 bytes for the low-water mark of 5 (%d)", n);
    close(sv[0]);
    close(sv[1]);

    /* A non-blocking writer sends what its send buffer takes, then EAGAIN. */
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    set_nonblock(sv[0]);
    static char big[100000];
    int first = write(sv[0], big, sizeof big), again;
    n = first > 0 ? first : 0;
    errno = 0;
    while ((again = write(sv[0], big, sizeof big)) > 0)
        n += again;
    ok(first > 0 && again == -1 && errno == EAGAIN,
       "non-blocking writes send what the send buffer takes (%d bytes), then EAGAIN", n);
    /* Here the first write is already larger than the send buffer; the host's is larger. */
    if (here)
        ok(first < (int)sizeof big, "the first write returns the part it sent (%d)", first);
    else
        skip(1, "the host's send buffer takes the whole first write");
    int outq = -1;
    ioctl(sv[0], TIOCOUTQ, &outq);
    ok(outq >= n, "TIOCOUTQ counts at least the bytes in flight (%d)", outq);
    int total = 0, r;
    while ((r = recv(sv[1], big, sizeof big, MSG_DONTWAIT)) > 0)
        total += r;
    ioctl(sv[0], TIOCOUTQ, &outq);
    ok(total == n && outq == 0, "the reader gets exactly those bytes; nothing is charged after");
    close(sv[0]);
    close(sv[1]);

    /* SO_SNDBUF sets both limits: a stream buffer of half the send buffer less 64 bytes, a
       datagram of the send buffer less 32. The host has other rules for both. */
    if (!here) {
        skip(6, "the host cuts stream writes and sizes datagrams its own way");
        return;
    }
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    int want = 4096, sndbuf = 0;
    socklen_t ol = sizeof sndbuf;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &ol);
    is_int(sndbuf, 8192, "SO_SNDBUF 4096 gives a send buffer of 8192");
    child = fork();
    if (child == 0)
        _exit(write(sv[0], big, 20000) == 20000 ? 0 : 1);
    pause_a_little();
    n = recv(sv[1], big, sizeof big, MSG_PEEK);
    is_int(n, 8192 / 2 - 64, "a peek shows one buffer: half of it less 64 bytes");
    while (recv(sv[1], big, sizeof big, MSG_DONTWAIT) > 0 || waitpid(child, NULL, WNOHANG) == 0)
        ;
    close(sv[0]);
    close(sv[1]);

    /* The largest send buffer (twice 32767): half of it less 64 would be 32703, but a stream
       buffer holds at most 16320 bytes. */
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    want = 32767;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    ol = sizeof sndbuf;
    getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &ol);
    is_int(sndbuf, 65534, "SO_SNDBUF 32767 gives a send buffer of 65534");
    child = fork();
    if (child == 0)
        _exit(write(sv[0], big, 40000) == 40000 ? 0 : 1);
    pause_a_little();
    n = recv(sv[1], big, sizeof big, MSG_PEEK);
    is_int(n, 16320, "a peek shows one buffer: 16320 bytes, the largest");
    while (recv(sv[1], big, sizeof big, MSG_DONTWAIT) > 0 || waitpid(child, NULL, WNOHANG) == 0)
        ;
    close(sv[0]);
    close(sv[1]);

    want = 4096;
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    ok(send(sv[0], big, 8192 - 32, 0) == 8192 - 32,
       "with SO_SNDBUF 4096, a datagram of that send buffer less 32 bytes");
    errno = 0;
    ok(send(sv[0], big, 8192 - 31, 0) == -1 && errno == EMSGSIZE, "one byte more: EMSGSIZE");
    close(sv[0]);
    close(sv[1]);
}

/* A new socket's record as the socket options show it, and the options a Unix socket's state
   sets: the peer's name, a pending error taken once, SOCK_RAW made SOCK_DGRAM. The host sizes
   its buffers otherwise and gives an unconnected socket's peer credentials the overflow ids. */
static int get_int(int fd, int opt)
{
    int v = -1000;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, opt, &v, &len) < 0)
        return -1000 - errno;
    return v;
}

static void sock_defaults(void)
{
    int st = socket(AF_UNIX, SOCK_STREAM, 0);
    int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
    int raw = socket(AF_UNIX, SOCK_RAW, 0);
    static const struct {
        const char *what;
        int opt, here_only, want_stream, want_dgram;
    } rows[] = {
        { "SO_TYPE", SO_TYPE, 0, SOCK_STREAM, SOCK_DGRAM },
        { "SO_SNDBUF: 32767 on 16 MiB", SO_SNDBUF, 1, 32767, 32767 },
        { "SO_RCVBUF: 32767 on 16 MiB", SO_RCVBUF, 1, 32767, 32767 },
        { "SO_RCVLOWAT: 1", SO_RCVLOWAT, 0, 1, 1 },
        /* qemu-mipsel does not pass SO_SNDLOWAT on. */
        { "SO_SNDLOWAT: 1", SO_SNDLOWAT, 1, 1, 1 },
        { "SO_ERROR: 0", SO_ERROR, 0, 0, 0 },
        { "SO_ACCEPTCONN: 0", SO_ACCEPTCONN, 0, 0, 0 },
        { "SO_PASSCRED: 0", SO_PASSCRED, 0, 0, 0 },
        { "SO_PRIORITY: 0", SO_PRIORITY, 0, 0, 0 },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        if (rows[i].here_only && !here) {
            skip(1, "the host sizes its buffers otherwise");
            continue;
        }
        int a = get_int(st, rows[i].opt), b = get_int(dg, rows[i].opt);
        ok(a == rows[i].want_stream && b == rows[i].want_dgram,
           "a new socket's %s (stream %d, datagram %d)", rows[i].what, a, b);
    }
    is_int(get_int(raw, SO_TYPE), SOCK_DGRAM, "a Unix socket made as SOCK_RAW is SOCK_DGRAM");
    struct ucred cr;
    socklen_t len = sizeof cr;
    memset(&cr, 0x55, sizeof cr);
    if (here)
        ok(getsockopt(st, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && len == 12 && cr.pid == 0 &&
               cr.uid == -1 && cr.gid == -1,
           "an unconnected socket's peer credentials: pid 0, uid and gid -1 (%d %d %d)", cr.pid,
           cr.uid, cr.gid);
    else
        skip(1, "the host gives the overflow ids");

    int l = bound(SOCK_STREAM, "@defaults");
    listen(l, 5);
    is_int(get_int(l, SO_ACCEPTCONN), 1, "a listener's SO_ACCEPTCONN: 1");
    int c = connect_to(SOCK_STREAM, "@defaults");
    struct sockaddr_un peer, want;
    socklen_t wl = make_addr(&want, "@defaults");
    /* The length asked for may not exceed the name's; that many bytes are given. qemu-mipsel
       does not pass SO_PEERNAME on. */
    if (!here) {
        len = wl;
        errno = 0;
        int r = getsockopt(c, SOL_SOCKET, SO_PEERNAME, &peer, &len);
        skip(3, "qemu-mipsel does not pass SO_PEERNAME on (%d, errno %d)", r, errno);
    } else {
        len = wl;
        memset(&peer, 0, sizeof peer);
        ok(getsockopt(c, SOL_SOCKET, SO_PEERNAME, &peer, &len) == 0 && len == wl &&
               !memcmp(&peer, &want, wl),
           "SO_PEERNAME with the name's length: the listener's name (%d bytes)", (int)len);
        len = wl + 1;
        errno = 0;
        ok(getsockopt(c, SOL_SOCKET, SO_PEERNAME, &peer, &len) == -1 && errno == EINVAL,
           "SO_PEERNAME asking for more than the name: EINVAL");
        len = 4;
        memset(&peer, 0, sizeof peer);
        ok(getsockopt(c, SOL_SOCKET, SO_PEERNAME, &peer, &len) == 0 && len == 4 &&
               !memcmp(&peer, &want, 4) && peer.sun_path[2] == 0,
           "SO_PEERNAME asking for 4 bytes: the name's first 4");
    }
    close(c);
    close(l);

    /* A peer gone with unread data: the error is taken once, then end of stream. */
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[0], "unread", 6);
    close(sv[1]);
    int e1 = get_int(sv[0], SO_ERROR), e2 = get_int(sv[0], SO_ERROR);
    char buf[8];
    /* qemu-mipsel hands the host's own number of ECONNRESET back. */
    ok((here ? e1 == ECONNRESET : e1 > 0) && e2 == 0 && read(sv[0], buf, 8) == 0,
       "SO_ERROR takes the ECONNRESET once (%d, %d); the next read is end of stream", e1, e2);
    close(sv[0]);
    close(st);
    close(dg);
    close(raw);
}

/* A wait cut by a signal: with no time limit the call can be restarted (SA_RESTART restarts it,
   without it EINTR); under a time-out it ends with EINTR even with SA_RESTART. Each case runs in
   a child whose interval timer fires 0.2 s into the wait; the parent supplies what a restarted
   call waits for 0.4 s in. */
struct itimer_value {
    long interval_sec, interval_usec, value_sec, value_usec;
};

static void on_alarm(int sig)
{
    (void)sig;
}

enum { WAIT_READ, WAIT_CONNECT, WAIT_DGRAM };

static int interrupted_wait(int kind, int restart, int timeout, int fd)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)on_alarm;
    sa.sa_flags = restart ? SA_RESTART : 0;
    rt_sigaction(SIGALRM, &sa, NULL, sizeof(sigset_t));
    struct timeval tv = { 5, 0 };
    struct itimer_value in_200ms = { 0, 0, 0, 200000 };
    struct sockaddr_un a;
    char c;
    int r = -1;
    switch (kind) {
    case WAIT_READ:
        if (timeout)
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setitimer(0, (const struct itimerval *)&in_200ms, NULL);
        r = (int)read(fd, &c, 1);
        break;
    case WAIT_CONNECT: {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (timeout)
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        socklen_t alen = make_addr(&a, "@wait-signal");
        setitimer(0, (const struct itimerval *)&in_200ms, NULL);
        r = connect(s, (struct sockaddr *)&a, alen);
        break;
    }
    case WAIT_DGRAM: {
        if (timeout)
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        socklen_t alen = make_addr(&a, "@wait-full-dgram");
        setitimer(0, (const struct itimerval *)&in_200ms, NULL);
        r = (int)sendto(fd, "d", 1, 0, (struct sockaddr *)&a, alen);
        break;
    }
    }
    if (r >= 0)
        return 0;
    return errno == EINTR ? 1 : 2;
}

static void interrupted(void)
{
    static const struct {
        const char *what;
        int kind, restart, timeout, want; /* 0 done after the restart, 1 EINTR */
    } rows[] = {
        { "a stream read, SA_RESTART: restarted", WAIT_READ, 1, 0, 0 },
        { "a stream read without SA_RESTART: EINTR", WAIT_READ, 0, 0, 1 },
        { "a stream read under SO_RCVTIMEO, SA_RESTART: EINTR", WAIT_READ, 1, 1, 1 },
        { "a connect to a full listener, SA_RESTART: restarted", WAIT_CONNECT, 1, 0, 0 },
        { "a connect to a full listener without SA_RESTART: EINTR", WAIT_CONNECT, 0, 0, 1 },
        { "a connect under SO_SNDTIMEO, SA_RESTART: EINTR", WAIT_CONNECT, 1, 1, 1 },
        { "a datagram to a full receiver, SA_RESTART: restarted", WAIT_DGRAM, 1, 0, 0 },
        { "a datagram to a full receiver without SA_RESTART: EINTR", WAIT_DGRAM, 0, 0, 1 },
        { "a datagram under SO_SNDTIMEO, SA_RESTART: EINTR", WAIT_DGRAM, 1, 1, 1 },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int sv[2] = { -1, -1 }, l = -1, pending = -1, rcv = -1, snd = -1;
        if (rows[i].kind == WAIT_READ) {
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        } else if (rows[i].kind == WAIT_CONNECT) {
            l = bound(SOCK_STREAM, "@wait-signal");
            listen(l, 0);
            pending = connect_to(SOCK_STREAM, "@wait-signal");
        } else {
            rcv = bound(SOCK_DGRAM, "@wait-full-dgram");
            snd = socket(AF_UNIX, SOCK_DGRAM, 0);
            struct sockaddr_un a;
            socklen_t alen = make_addr(&a, "@wait-full-dgram");
            int n = 0;
            while (n < 2000 && sendto(snd, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, alen) == 1)
                n++;
        }
        pid_t child = fork();
        if (child == 0)
            _exit(interrupted_wait(rows[i].kind, rows[i].restart, rows[i].timeout,
                                   rows[i].kind == WAIT_READ ? sv[1] : snd));
        for (int k = 0; k < 8; k++)
            pause_a_little();
        /* What a restarted call waits for. */
        char c;
        if (rows[i].kind == WAIT_READ)
            write(sv[0], "z", 1);
        else if (rows[i].kind == WAIT_CONNECT)
            close(accept(l, NULL, NULL));
        else
            recv(rcv, &c, 1, 0);
        int status = -1;
        waitpid(child, &status, 0);
        ok(status == rows[i].want << 8, "%s (status %#x)", rows[i].what, status);
        int fds[] = { sv[0], sv[1], l, pending, rcv, snd };
        for (unsigned k = 0; k < 6; k++)
            if (fds[k] >= 0)
                close(fds[k]);
    }
}

/* A process waiting in a call when the other side goes away or shuts: what its call then
   returns. The parent acts 0.3 s into the child's wait. */
enum { GONE_READER, GONE_WRITER, GONE_DGRAM, GONE_LISTENER, SHUT_WRITER };

static int waiting_for_gone(int kind, int fd)
{
    set_action(SIGPIPE, (unsigned long)SIG_IGN);
    /* A wait nobody ends gives up after 3 s instead of hanging the program. */
    struct timeval limit = { 3, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    static char big[200000];
    struct sockaddr_un a;
    char c;
    int r;
    switch (kind) {
    case GONE_READER: /* reading when the writer closes */
    case SHUT_WRITER: /* reading when the writer shuts its sending side */
        return read(fd, &c, 1) == 0 ? 0 : 1;
    case GONE_WRITER: /* writing more than the reader takes when it closes */
        r = (int)write(fd, big, sizeof big);
        /* Here the write is far larger than the send buffer and ends short; a modern host's
           send buffer may take it whole, so it writes on until EPIPE. */
        if (here && (r <= 0 || r >= (int)sizeof big))
            return 1;
        while (r > 0)
            r = (int)write(fd, big, sizeof big);
        return r == -1 && errno == EPIPE ? 0 : 2;
    case GONE_DGRAM: { /* sending to a full receiver when it closes */
        socklen_t alen = make_addr(&a, "@gone-dgram");
        r = (int)sendto(fd, "d", 1, 0, (struct sockaddr *)&a, alen);
        return r == -1 && errno == ECONNREFUSED ? 0 : 1;
    }
    case GONE_LISTENER: { /* connecting to a full listener when it closes */
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        socklen_t alen = make_addr(&a, "@gone-listener");
        r = connect(s, (struct sockaddr *)&a, alen);
        return r == -1 && errno == ECONNREFUSED ? 0 : 1;
    }
    }
    return 3;
}

static void gone_while_waiting(void)
{
    static const struct {
        const char *what;
        int kind;
    } rows[] = {
        { "a blocked reader whose writer closes reads end of stream", GONE_READER },
        { "a blocked reader whose writer shuts its sending side reads end of stream", SHUT_WRITER },
        { "a blocked writer whose reader closes returns what it sent; then EPIPE", GONE_WRITER },
        { "a datagram waiting for a receiver that closes: ECONNREFUSED", GONE_DGRAM },
        { "a connect waiting for a listener that closes: ECONNREFUSED", GONE_LISTENER },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int sv[2] = { -1, -1 }, keep = -1, other = -1, pending = -1;
        int kind = rows[i].kind;
        if (kind == GONE_READER || kind == SHUT_WRITER || kind == GONE_WRITER) {
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        } else if (kind == GONE_DGRAM) {
            other = bound(SOCK_DGRAM, "@gone-dgram");
            keep = socket(AF_UNIX, SOCK_DGRAM, 0);
            struct sockaddr_un a;
            socklen_t alen = make_addr(&a, "@gone-dgram");
            int n = 0;
            while (n < 2000 && sendto(keep, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, alen) == 1)
                n++;
        } else {
            other = bound(SOCK_STREAM, "@gone-listener");
            listen(other, 0);
            pending = connect_to(SOCK_STREAM, "@gone-listener");
        }
        pid_t child = fork();
        if (child == 0) {
            int fd = kind == GONE_WRITER ? sv[0] : kind == GONE_DGRAM ? keep : sv[1];
            if (sv[0] >= 0)
                close(kind == GONE_WRITER ? sv[1] : sv[0]);
            if (other >= 0)
                close(other); /* the parent's to close */
            _exit(waiting_for_gone(kind, fd));
        }
        for (int k = 0; k < 6; k++)
            pause_a_little();
        if (kind == GONE_READER)
            close(sv[0]);
        else if (kind == SHUT_WRITER)
            shutdown(sv[0], SHUT_WR);
        else if (kind == GONE_WRITER)
            close(sv[1]);
        else
            close(other);
        int status = -1;
        waitpid(child, &status, 0);
        ok(status == 0, "%s (status %#x)", rows[i].what, status);
        int fds[] = { sv[0], sv[1], keep, pending, kind == GONE_DGRAM || kind == GONE_LISTENER ? -1 : other };
        for (unsigned k = 0; k < 5; k++)
            if (fds[k] >= 0)
                close(fds[k]);
    }
}

/* Abstract names are every byte of the given length; automatic names and a socket sending to
   itself. */
static socklen_t abstract(struct sockaddr_un *a, const char *bytes, int n)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, bytes, (size_t)n);
    return (socklen_t)(2 + n);
}

static void more_names(void)
{
    struct sockaddr_un a, got;
    socklen_t len;
    int s1 = socket(AF_UNIX, SOCK_DGRAM, 0), s2 = socket(AF_UNIX, SOCK_DGRAM, 0);
    int s3 = socket(AF_UNIX, SOCK_DGRAM, 0);
    ok(bind(s1, (struct sockaddr *)&a, abstract(&a, "\0ab", 3)) == 0 &&
           bind(s2, (struct sockaddr *)&a, abstract(&a, "\0ab\0", 4)) == 0,
       "\\0ab and \\0ab\\0 are two abstract names");
    len = sizeof got;
    ok(getsockname(s2, (struct sockaddr *)&got, &len) == 0 && len == 6 &&
           !memcmp(got.sun_path, "\0ab\0", 4),
       "the second one's name keeps its trailing zero (length %d)", (int)len);
    ok(bind(s3, (struct sockaddr *)&a, abstract(&a, "\0", 1)) == 0 &&
           (len = sizeof got, getsockname(s3, (struct sockaddr *)&got, &len)) == 0 && len == 3,
       "a lone zero byte (address length 3) is an abstract name too");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    char c = 0;
    ok(sendto(w, "1", 1, 0, (struct sockaddr *)&a, abstract(&a, "\0ab", 3)) == 1 &&
           recv(s1, &c, 1, MSG_DONTWAIT) == 1 && c == '1' &&
           recv(s2, &c, 1, MSG_DONTWAIT) == -1,
       "a datagram to \\0ab reaches only its socket");
    close(w);
    close(s1);
    close(s2);
    close(s3);

    /* A peek into a short buffer is cut too, and leaves the datagram; MSG_TRUNC asked for on a
       receive changes nothing here (a modern host then returns the datagram's full length). */
    int dv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, dv);
    send(dv[0], "0123456789", 10, 0);
    char buf[16];
    struct iovec iov = { buf, 4 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ok(recvmsg(dv[1], &m, MSG_PEEK) == 4 && (m.msg_flags & MSG_TRUNC),
       "a peek into 4 bytes of a 10-byte datagram: 4, MSG_TRUNC");
    m.msg_flags = 0;
    int got_len = (int)recvmsg(dv[1], &m, MSG_TRUNC);
    if (here)
        ok(got_len == 4 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, "0123", 4),
           "the datagram is still there; a receive with MSG_TRUNC returns the 4 bytes copied (%d)",
           got_len);
    else
        ok(got_len == 10 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, "0123", 4),
           "the datagram is still there; the host's MSG_TRUNC returns its full length (%d)",
           got_len);
    close(dv[0]);
    close(dv[1]);

    /* Copies to and from memory the process cannot reach: EFAULT. A stream keeps the data for
       the next read, a datagram is lost (only here: qemu-mipsel refuses the address itself,
       before the host sees the call). */
    void *nowhere = (void *)16;
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    errno = 0;
    ok(write(sv[0], nowhere, 4) == -1 && errno == EFAULT, "a stream write from nowhere: EFAULT");
    write(sv[0], "keep", 4);
    errno = 0;
    ok(read(sv[1], nowhere, 4) == -1 && errno == EFAULT && read(sv[1], buf, 16) == 4 &&
           !memcmp(buf, "keep", 4),
       "a stream read into nowhere: EFAULT, and the data waits for the next read");
    close(sv[0]);
    close(sv[1]);
    socketpair(AF_UNIX, SOCK_DGRAM, 0, dv);
    errno = 0;
    ok(send(dv[0], nowhere, 4, 0) == -1 && errno == EFAULT, "a datagram from nowhere: EFAULT");
    send(dv[0], "lost", 4, 0);
    send(dv[0], "next", 4, 0);
    errno = 0;
    int faulted = (int)recv(dv[1], nowhere, 4, 0);
    int e = errno;
    if (here)
        ok(faulted == -1 && e == EFAULT && recv(dv[1], buf, 16, 0) == 4 && !memcmp(buf, "next", 4),
           "a datagram received into nowhere: EFAULT, and that datagram is gone");
    else
        skip(1, "qemu-mipsel refuses the address before the host sees the call");
    close(dv[0]);
    close(dv[1]);

    /* A datagram sender with SO_PASSCRED is named automatically; its receiver sees the name. */
    int r = bound(SOCK_DGRAM, "@autoname-rx");
    int pc = socket(AF_UNIX, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(pc, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    socklen_t alen = make_addr(&a, "@autoname-rx");
    sendto(pc, "n", 1, 0, (struct sockaddr *)&a, alen);
    struct sockaddr_un mine;
    socklen_t ml = sizeof mine;
    getsockname(pc, (struct sockaddr *)&mine, &ml);
    len = sizeof got;
    ok(recvfrom(r, &c, 1, 0, (struct sockaddr *)&got, &len) == 1 && ml == 8 &&
           mine.sun_path[0] == 0 && len == 8 && !memcmp(&got, &mine, 8),
       "a datagram sender with SO_PASSCRED is named automatically, and seen so");
    close(pc);
    close(r);

    /* A socket connected to itself takes its own datagrams, without the queue limit. */
    int self = bound(SOCK_DGRAM, "@self");
    alen = make_addr(&a, "@self");
    connect(self, (struct sockaddr *)&a, alen);
    int k = 0;
    while (k < 30 && send(self, "s", 1, MSG_DONTWAIT) == 1)
        k++;
    ok(k == 30 && recv(self, &c, 1, MSG_DONTWAIT) == 1 && c == 's',
       "a datagram socket connected to itself takes 30 of its own (%d)", k);
    close(self);

    /* The automatic counter goes up by one and skips a name its type already has; a socket of
       the other type holding a name does not. A modern host starts each search elsewhere. */
    if (!here) {
        skip(2, "a modern host draws automatic names otherwise");
        return;
    }
    int first = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(first, (struct sockaddr *)&a, 2);
    ml = sizeof mine;
    getsockname(first, (struct sockaddr *)&mine, &ml);
    unsigned long n = 0;
    for (int i = 1; i < 6; i++) {
        char d = mine.sun_path[i];
        n = n * 16 + (unsigned long)(d <= '9' ? d - '0' : d - 'a' + 10);
    }
    char name[8];
    /* The next name held by a datagram socket, the one after it by a stream socket. */
    snprintf(name, sizeof name, "@%05lx", (n + 1) & 0xFFFFF);
    int taken = bound(SOCK_DGRAM, name);
    snprintf(name, sizeof name, "@%05lx", (n + 2) & 0xFFFFF);
    int other_type = bound(SOCK_STREAM, name);
    int second = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(second, (struct sockaddr *)&a, 2);
    ml = sizeof got;
    getsockname(second, (struct sockaddr *)&got, &ml);
    char want[8];
    snprintf(want, sizeof want, "%05lx", (n + 2) & 0xFFFFF);
    ok(taken >= 0 && other_type >= 0 && ml == 8 && !memcmp(got.sun_path + 1, want, 5),
       "after %05lx, with %05lx taken by a datagram socket, the next is %s (held by a stream "
       "socket only)", n, (n + 1) & 0xFFFFF, want);
    int third = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(third, (struct sockaddr *)&a, 2);
    ml = sizeof got;
    getsockname(third, (struct sockaddr *)&got, &ml);
    snprintf(want, sizeof want, "%05lx", (n + 3) & 0xFFFFF);
    ok(ml == 8 && !memcmp(got.sun_path + 1, want, 5), "and then %s", want);
    close(first);
    close(second);
    close(third);
    close(taken);
    close(other_type);
}

/* One line of /proc/net/unix: "%p: %08X %08X %08X %04X %02X %5ld" and an optional path. */
static int line_shape(const char *s)
{
    int k = 0;
    while (s[k] && s[k] != ':')
        k++;
    if (k == 0 || s[k] != ':' || s[k + 1] != ' ')
        return 0;
    s += k + 2;
    static const int widths[] = { 8, 8, 8, 4, 2 };
    for (int f = 0; f < 5; f++) {
        for (int d = 0; d < widths[f]; d++, s++)
            if (!((*s >= '0' && *s <= '9') || (*s >= 'A' && *s <= 'F')))
                return 0;
        if (*s++ != ' ')
            return 0;
    }
    for (int d = 0; d < 5; d++, s++)
        if (!((*s >= '0' && *s <= '9') || *s == ' '))
            return 0;
    return *s == 0 || *s == ' ';
}

static void proc_net_unix(void)
{
    if (!here) {
        skip(7, "the host's /proc/net/unix has columns of its own");
        return;
    }
    unlink("/tmp/s");
    int ab = bound(SOCK_STREAM, "@abc");
    listen(ab, 1);
    int fs = bound(SOCK_DGRAM, "/tmp/s");
    /* Abstract names of both types, for the host's check of the table's order (the chains of
       their hashes, then the unnamed). */
    static const char *const spread[] = { "@h0", "@h1", "@hash-2", "@h3", "@x", "@yy", "@zzz", "@0" };
    int spread_fd[8];
    for (int k = 0; k < 8; k++)
        spread_fd[k] = bound(k & 1 ? SOCK_STREAM : SOCK_DGRAM, spread[k]);
    /* A connection not yet accepted: its server end has no socket yet and carries the
       listener's name; the client end is connected and unnamed. */
    int client = connect_to(SOCK_STREAM, "@abc");
    unsigned long client_ino = inode_of(client);
    static char text[16384];
    read_text("/proc/net/unix", text, sizeof text);
    ok(!strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56),
       "the header line");
    int lines = 0, good = 0, saw_abc = 0, saw_path = 0, saw_embryo = 0, saw_client = 0;
    char client_tail[32];
    snprintf(client_tail, sizeof client_tail, " 00000000 0002 03 %5lu", client_ino);
    /* The whole text goes to the log too, for the host's check of the format. */
    char header[56];
    memcpy(header, text, 55);
    header[55] = 0;
    diag("/proc/net/unix: %s", header);
    for (char *line = text + 56; *line;) {
        char *end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        diag("/proc/net/unix: %s", line);
        lines++;
        good += line_shape(line);
        size_t n = strlen(line);
        if (n > 5 && !strcmp(line + n - 5, " @abc") && strstr(line, " 00010000 0002 01 "))
            saw_abc = 1;
        if (n > 7 && !strcmp(line + n - 7, " /tmp/s") && strstr(line, " 00000000 0001 01 "))
            saw_path = 1;
        if (n > 28 && !strcmp(line + n - 28, " 00000000 0002 02     0 @abc"))
            saw_embryo = 1;
        size_t ct = strlen(client_tail);
        if (n > ct && !strcmp(line + n - ct, client_tail))
            saw_client = 1;
        line = end + 1;
    }
    ok(lines > 0 && good == lines, "every socket line has the fixed columns (%d of %d)", good, lines);
    ok(saw_abc, "an abstract stream listener: flags 00010000, type 0002, state 01, name @abc");
    ok(saw_path, "a datagram socket's filesystem name: type 0001, its path");
    ok(saw_embryo, "a connection not accepted yet: flags 0, state 02, inode 0, the listener's name");
    ok(saw_client, "its client: connected (state 03), its inode, no name");

    /* Read in pieces of 7 bytes, the text comes out the same. */
    static char pieces[16384];
    int fd = open("/proc/net/unix", O_RDONLY, 0);
    int total = 0, r;
    while (total < (int)sizeof pieces - 7 && (r = read(fd, pieces + total, 7)) > 0)
        total += r;
    close(fd);
    static char whole[16384];
    int n = read_text("/proc/net/unix", whole, sizeof whole);
    ok(total == n && !memcmp(pieces, whole, n), "read 7 bytes at a time, the text is the same (%d of %d)",
       total, n);
    close(client);
    close(ab);
    close(fs);
    for (int k = 0; k < 8; k++)
        close(spread_fd[k]);
    unlink("/tmp/s");
}

/* net (3) / unix (4) / max_dgram_qlen (3) through the sysctl call. */
static int qlen_by_number(void)
{
    struct sysctl_args args;
    int name[3] = {3, 4, 3}, v = -1;
    size_t len = sizeof v;
    memset(&args, 0, sizeof args);
    args.name = name;
    args.nlen = 3;
    args.oldval = &v;
    args.oldlenp = &len;
    return _sysctl(&args) == 0 && len == sizeof v ? v : -1000 - errno;
}

static void sysctl_entry(void)
{
    if (!here) {
        skip(6, "writing the entry would change the host");
        return;
    }
    is_int(qlen_by_number(), 10, "the sysctl call reads net.unix.max_dgram_qlen (3.4.3) as 10");
    struct stat st;
    ok(stat("/proc/sys/net/unix/max_dgram_qlen", &st) == 0 && (st.st_mode & 0777) == 0600,
       "max_dgram_qlen has mode 0600");
    int before = bound(SOCK_DGRAM, "@before");
    int fd = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY, 0);
    ok(fd >= 0 && write(fd, "5\n", 2) == 2, "writing 5 to it");
    close(fd);
    is_int(qlen_by_number(), 5, "and 5 after the write");
    ok(dgram_capacity() == 6, "a socket created afterwards takes 6 datagrams");
    int w = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t alen = make_addr(&a, "@before");
    int n = 0;
    while (n < 100 && sendto(w, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, alen) == 1)
        n++;
    is_int(n, 11, "one created before keeps its limit");
    close(w);
    close(before);
    fd = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY, 0);
    write(fd, "10\n", 3);
    close(fd);
}

int main(void)
{
    here = on_this_system();
    if (!here)
        snprintf(run_tag, sizeof run_tag, ".%d", (int)getpid());
    diag("%s", here ? "on this system: its own values are checked too" : "on a host");
    bind_rules(); /* first: the first automatic name of the boot */
    pairs();
    sock_defaults();
    connections();
    path_rules();
    more_names();
    permissions();
    wrong_states();
    connection_credentials();
    waiting_connect();
    datagrams();
    full_receivers();
    credentials();
    descriptors();
    refused_descriptors();
    collector();
    streams();
    stream_limits();
    shutdowns();
    shutdown_sides();
    async_hangup();
    async_reasons();
    interrupted();
    gone_while_waiting();
    polls();
    poll_states();
    proc_net_unix();
    sysctl_entry();
    return done_testing();
}
