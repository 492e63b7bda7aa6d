/* Netlink sockets as a program sees them: automatic pids, the bind and connect rules, messages
   between user sockets (truncation, peeking, credentials, gathering and scattering, refusal,
   the size limit of the send buffer less 32, a full receiver refusing senders without being
   overrun), the capability needed for groups, and the routing service on unit 0: the link
   dump with its done message, the acceptance table (types, families, lengths, privilege,
   acknowledgements and their layout). Under qemu-mipsel the host kernel answers the same
   standard calls. Here only: the character devices of major 36 (a modern host has none).

   Where a modern host differs by design (checked only when /proc/version shows this system):
   its further automatic pids are not -4097, -4098, ...; it knows many more message types and
   families (48 and family 32 are valid there), parses attributes by its own policies and has
   handlers where this system has none; a dump may end in the same batch; it refuses an empty
   message, which is delivered here as any other. The link notifications (lo's MTU changed and
   changed back) are provoked only here: the host's lo is not ours to change. The link dump and
   the notifications are printed as "# rtmon:" lines in the file format of `ip monitor file`,
   and /proc/net/netlink as "# proc:" lines, for the host's decoders. */
#include <abi/if.h>
#include <abi/netlink.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

/* The unit of the pid, bind and message tests: the routing unit, which every host has; its user
   sockets message each other by pid as on any unit. */
#define UNIT NETLINK_ROUTE
/* A unit whose groups need the capability on the host as here (and that qemu-mipsel passes). */
#define PRIVATE_UNIT 9
/* The family whose sockets hand device requests on by ioctl. */
#define DEVICE_REQUESTS AF_UNIX

static int here;
static int admin; /* the group-subscription capability is ours (probed) */

static int nl_socket(int unit)
{
    return socket(AF_NETLINK, SOCK_RAW, unit);
}

static int nl_bind(int fd, unsigned pid, unsigned groups)
{
    struct netlink_address a = { NETLINK_FAMILY, 0, pid, groups };
    return bind(fd, (struct sockaddr *)&a, sizeof a);
}

static struct netlink_address nl_name(int fd, int peer)
{
    struct netlink_address a;
    memset(&a, 0xee, sizeof a);
    socklen_t len = sizeof a;
    if ((peer ? getpeername(fd, (struct sockaddr *)&a, &len)
              : getsockname(fd, (struct sockaddr *)&a, &len)) != 0 || len != sizeof a)
        a.family = 0xffff;
    return a;
}

static int nl_sendto(int fd, const void *buf, size_t len, unsigned pid, unsigned groups)
{
    struct netlink_address a = { NETLINK_FAMILY, 0, pid, groups };
    return sendto(fd, buf, len, 0, (struct sockaddr *)&a, sizeof a);
}

static void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

/* --- automatic pids and bind rules ---------------------------------------------------------- */

static void pids_and_binding(void)
{
    int a = nl_socket(UNIT), b = nl_socket(UNIT), c = nl_socket(UNIT);
    ok(a >= 0 && b >= 0 && c >= 0, "three netlink sockets of one unit");
    ok(nl_bind(a, 0, 0) == 0 && nl_bind(b, 0, 0) == 0 && nl_bind(c, 0, 0) == 0,
       "binding each to pid 0 asks for an automatic pid");
    unsigned pa = nl_name(a, 0).pid, pb = nl_name(b, 0).pid, pc = nl_name(c, 0).pid;
    is_int(pa, getpid(), "the first gets the process id");
    if (here) {
        is_int((int)pb, -4097, "the second gets -4097");
        is_int((int)pc, -4098, "the third gets -4098");
    } else {
        ok(pb != pa && pc != pa && pb != pc && pb && pc, "the others get distinct pids");
        skip(1, "the host's further automatic pids are its own");
    }

    int d = nl_socket(UNIT);
    errno = 0;
    ok(nl_bind(d, pa, 0) == -1 && errno == EADDRINUSE, "a pid another socket holds: EADDRINUSE");
    errno = 0;
    ok(nl_bind(a, pa + 1000, 0) == -1 && errno == EINVAL, "a bound socket to another pid: EINVAL");
    ok(nl_bind(a, pa, 0) == 0, "the same pid again: 0");
    if (admin) {
        ok(nl_bind(a, pa, 5) == 0 && nl_name(a, 0).groups == 5,
           "the same pid with new groups changes the groups");
        nl_bind(a, pa, 0);
    } else {
        skip(1, "no group-subscription capability on this host");
    }
    struct netlink_address shortaddr = { NETLINK_FAMILY, 0, 0, 0 };
    errno = 0;
    ok(bind(d, (struct sockaddr *)&shortaddr, 8) == -1 && errno == EINVAL,
       "an address shorter than 12 bytes: EINVAL");
    struct netlink_address wrong = { AF_UNIX, 0, 0, 0 };
    errno = 0;
    ok(bind(d, (struct sockaddr *)&wrong, sizeof wrong) == -1 && errno == EINVAL,
       "another family: EINVAL");

    struct netlink_address peer = nl_name(d, 1);
    ok(peer.family == NETLINK_FAMILY && peer.pid == 0 && peer.groups == 0,
       "the peer of an unconnected socket: pid 0, groups 0, 12 bytes");
    struct netlink_address to = { NETLINK_FAMILY, 0, pa, 0 };
    ok(connect(d, (struct sockaddr *)&to, sizeof to) == 0 && nl_name(d, 0).pid != 0,
       "connect binds an unbound socket automatically");
    peer = nl_name(d, 1);
    ok(peer.pid == pa && peer.groups == 0, "and its peer is the address connected to");
    struct netlink_address unspec = { AF_UNSPEC, 0, 0, 0 };
    ok(connect(d, (struct sockaddr *)&unspec, sizeof unspec) == 0 && nl_name(d, 1).pid == 0,
       "connect with family 0 forgets the peer");
    close(a);
    close(b);
    close(c);
    close(d);
}

/* --- messages between programs ----------------------------------------------------------------- */

static void user_messages(void)
{
    int a = nl_socket(UNIT), b = nl_socket(UNIT);
    nl_bind(a, 0, 0);
    unsigned pa = nl_name(a, 0).pid;
    ok(nl_sendto(b, "hello", 5, pa, 0) == 5, "a message to another socket's pid");
    unsigned pb = nl_name(b, 0).pid;
    ok(pb != 0, "the first send bound the sender automatically");
    char buf[64];
    struct netlink_address from;
    socklen_t flen = sizeof from;
    memset(&from, 0, sizeof from);
    ok(recvfrom(a, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen) == 5 &&
           !memcmp(buf, "hello", 5) && flen == sizeof from && from.pid == pb,
       "the receiver gets the bytes and the sender's pid");

    nl_sendto(b, "0123456789", 10, pa, 0);
    struct iovec iov = { buf, 4 };
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    int n = recvmsg(a, &m, 0);
    ok(n == 4 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, "0123", 4),
       "a short buffer: the copy is cut and the truncation flag set");
    set_nonblock(a);
    errno = 0;
    ok(recv(a, buf, sizeof buf, 0) == -1 && errno == EAGAIN, "and the rest of the message is lost");

    errno = 0;
    ok(nl_sendto(b, "x", 1, pa + 7777, 0) == -1 && errno == ECONNREFUSED,
       "a pid nobody holds: ECONNREFUSED");
    struct netlink_address to = { NETLINK_FAMILY, 0, pa, 0 };
    errno = 0;
    ok(sendto(b, "x", 1, 0, (struct sockaddr *)&to, 8) == -1 && errno == EINVAL,
       "a destination shorter than 12 bytes: EINVAL");

    /* The size limit: a message may be the send buffer less 32 bytes. The receiver (the
       sender itself) takes one message of any size while its queue is empty. */
    int sndbuf = 0;
    socklen_t sl = sizeof sndbuf;
    getsockopt(b, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl);
    if (here)
        is_int(sndbuf, 32767, "the send buffer of a new socket is 32767 bytes on 16 MiB");
    else
        ok(sndbuf > 64, "the send buffer's size (%d)", sndbuf);
    char *big = malloc(sndbuf);
    memset(big, 'z', sndbuf);
    set_nonblock(b);
    is_int(nl_sendto(b, big, sndbuf - 32, pb, 0), sndbuf - 32, "exactly sndbuf - 32 bytes: sent");
    errno = 0;
    ok(nl_sendto(b, big, sndbuf - 31, pb, 0) == -1 && errno == EMSGSIZE,
       "one byte more: EMSGSIZE");
    is_int(recv(b, big, sndbuf, 0), sndbuf - 32, "and the big one arrives whole");
    free(big);

    /* A peek leaves the message queued; a short peek is cut like a receive. */
    nl_sendto(b, "peekaboo", 8, pa, 0);
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    n = recvmsg(a, &m, MSG_PEEK);
    int peek_flags = m.msg_flags;
    ok(n == 4 && (peek_flags & MSG_TRUNC) && recv(a, buf, sizeof buf, MSG_PEEK) == 8 &&
           recv(a, buf, sizeof buf, 0) == 8 && !memcmp(buf, "peekaboo", 8),
       "MSG_PEEK: the message stays queued, a short peek is cut with the truncation flag");

    /* With SO_PASSCRED the receiver learns the sender's process, user and group; an empty
       message is delivered as one; a message gathered from three pieces arrives whole and
       scatters into two. */
    int on = 1;
    setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    nl_sendto(b, "cred", 4, pa, 0);
    union {
        char space[CMSG_SPACE(sizeof(struct ucred))];
        struct cmsghdr align;
    } cu;
    memset(&m, 0, sizeof m);
    iov.iov_base = buf;
    iov.iov_len = sizeof buf;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cu.space;
    m.msg_controllen = sizeof cu.space;
    n = recvmsg(a, &m, 0);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    struct ucred cr = { -1, -1, -1 };
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        memcpy(&cr, CMSG_DATA(c), sizeof cr);
    ok(n == 4 && cr.pid == getpid() && cr.uid == (int)getuid() && cr.gid == (int)getgid(),
       "SO_PASSCRED: the sender's pid, uid and gid come with the message (%d %d %d)", cr.pid,
       cr.uid, cr.gid);
    on = 0;
    setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    /* The content is not looked at: an empty message is one. (A modern host refuses it.) */
    if (here)
        ok(nl_sendto(b, buf, 0, pa, 0) == 0 && recv(a, buf, sizeof buf, 0) == 0,
           "an empty message is sent and received as one of 0 bytes");
    else
        skip(1, "the host refuses an empty message");
    struct iovec three[3] = { { "ab", 2 }, { "cde", 3 }, { "fghij", 5 } };
    struct netlink_address dest = { NETLINK_FAMILY, 0, pa, 0 };
    struct msghdr sm;
    memset(&sm, 0, sizeof sm);
    sm.msg_name = &dest;
    sm.msg_namelen = sizeof dest;
    sm.msg_iov = three;
    sm.msg_iovlen = 3;
    char p1[4] = { 0 }, p2[16] = { 0 };
    struct iovec two[2] = { { p1, 4 }, { p2, sizeof p2 } };
    memset(&m, 0, sizeof m);
    m.msg_iov = two;
    m.msg_iovlen = 2;
    int sent3 = sendmsg(b, &sm, 0);
    n = recvmsg(a, &m, 0);
    ok(sent3 == 10 && n == 10 && !memcmp(p1, "abcd", 4) && !memcmp(p2, "efghij", 6),
       "three pieces gathered into one message of 10 bytes, scattered into 4 and 6");

    /* A receiver past its receive limit: a sender that does not wait is refused with EAGAIN and
       the receiver is not marked (its next receive is a message, no ENOBUFS); a sender that
       waits does so for its send timeout, then EAGAIN. */
    int small = 1024;
    setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int sent = 0;
    while (sent < 100000 && nl_sendto(b, buf, 48, pa, 0) == 48)
        sent++;
    int full_errno = errno;
    ok(sent > 0 && sent < 100000 && full_errno == EAGAIN,
       "a full receiver: a non-blocking sender gets EAGAIN (after %d)", sent);
    is_int(recv(a, buf, sizeof buf, 0), 48,
           "and the receiver was not overrun: a message, no ENOBUFS");
    while (nl_sendto(b, buf, 48, pa, 0) == 48)
        ;
    fcntl(b, F_SETFL, fcntl(b, F_GETFL, 0) & ~O_NONBLOCK);
    struct timeval tv = { 0, 200000 };
    setsockopt(b, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    errno = 0;
    ok(nl_sendto(b, buf, 48, pa, 0) == -1 && errno == EAGAIN,
       "a blocking sender with a send timeout waits it out: EAGAIN");
    close(a);
    close(b);
}

/* --- the routing service ---------------------------------------------------------------------- */

struct request {
    struct netlink_header h;
    unsigned char body[64];
};

/* Sends one request of `len` bytes to the routing service; the body starts with the family. */
static int rt_send(int fd, unsigned len, unsigned type, unsigned flags, unsigned seq,
                   unsigned char family)
{
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = len;
    r.h.type = type;
    r.h.flags = flags;
    r.h.sequence = seq;
    r.body[0] = family;
    return nl_sendto(fd, &r, NETLINK_ALIGN(len), 0, 0);
}

/* The next message received (one per call of recv is not guaranteed: a batch may hold several,
   so the reader keeps a buffer and walks it). */
struct reader {
    int fd;
    unsigned char buf[8192];
    int len, at;
};

static struct netlink_header *next_msg(struct reader *r, int wait)
{
    if (r->at >= r->len) {
        r->len = recv(r->fd, r->buf, sizeof r->buf, wait ? 0 : MSG_DONTWAIT);
        r->at = 0;
        if (r->len <= 0) {
            r->len = 0;
            return NULL;
        }
    }
    struct netlink_header *h = (struct netlink_header *)(r->buf + r->at);
    if (h->length < 16 || r->at + h->length > (unsigned)r->len) {
        r->len = 0;
        return NULL;
    }
    r->at += NETLINK_ALIGN(h->length);
    return h;
}

static int error_code(const struct netlink_header *h)
{
    return h && h->type == NETLINK_MSG_ERROR ? ((const struct netlink_error *)(h + 1))->error
                                               : 12345;
}

/* The attribute of a link message, or null. */
static const struct rtattr *link_attr(const struct netlink_header *h, int type)
{
    unsigned at = 16 + sizeof(struct link_message);
    while (at + 4 <= h->length) {
        const struct rtattr *a = (const struct rtattr *)((const char *)h + at);
        if (a->length < 4 || at + a->length > h->length)
            return NULL;
        if (a->type == type)
            return a;
        at += RTA_ALIGN(a->length);
    }
    return NULL;
}

/* Prints a message for the host's decoder. */
static void save_for_monitor(const struct netlink_header *h)
{
    diag_hex("rtmon", h, (int)NETLINK_ALIGN(h->length));
}

static void link_dump(void)
{
    struct reader r = { nl_socket(NETLINK_ROUTE), {0}, 0, 0 };
    ok(r.fd >= 0 && rt_send(r.fd, 17, RTNL_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP, 1000, 0) > 0,
       "a link dump request to the routing service");
    int links = 0, multi_seq = 1, saw_lo = 0, done_ok = 0;
    unsigned me = nl_name(r.fd, 0).pid;
    struct netlink_header *h;
    while ((h = next_msg(&r, 1))) {
        if (h->type == NETLINK_MSG_DONE) {
            done_ok = h->length == 20 && h->flags == NETLINK_F_MULTI && h->sequence == 1000 &&
                      h->pid == me && *(int *)(h + 1) == 0;
            break;
        }
        if (h->type != RTNL_NEW_LINK)
            break;
        links++;
        multi_seq &= (h->flags & NETLINK_F_MULTI) && h->sequence == 1000 && h->pid == me;
        const struct link_message *lm = (const struct link_message *)(h + 1);
        const struct rtattr *name = link_attr(h, LINK_ATTR_NAME);
        if (name && !strcmp((const char *)(name + 1), "lo")) {
            const struct rtattr *mtu = link_attr(h, LINK_ATTR_MTU);
            const struct rtattr *addr = link_attr(h, LINK_ATTR_ADDRESS);
            saw_lo = lm->ifindex == 1 && lm->type == 772 && (lm->flags & IFF_LOOPBACK) && mtu &&
                     mtu->length == 8 && addr && addr->length == 10 && lm->family == 0;
            if (here)
                saw_lo &= *(unsigned *)(mtu + 1) == 16436 && lm->change == 0 &&
                          !link_attr(h, LINK_ATTR_UNDERLYING);
            save_for_monitor(h);
        }
    }
    ok(links >= 1 && multi_seq, "one new_link message a device, multi-part, with the sequence");
    if (here)
        is_int(links, 1, "this system has one device");
    else
        skip(1, "the host has devices of its own");
    ok(saw_lo, "lo: index 1, type 772, loopback, its MTU and a 6-byte address");
    ok(done_ok, "the dump ends with done: length 20, multi, the sequence, code 0");
    close(r.fd);
}

/* One request and the acknowledgement or error it gets (12345 when none came). */
static int ask(int fd, unsigned len, unsigned type, unsigned flags, unsigned char family)
{
    static unsigned seq = 5000;
    seq++;
    if (rt_send(fd, len, type, flags, seq, family) < 0)
        return -errno - 10000;
    struct reader r = { fd, {0}, 0, 0 };
    struct netlink_header *h = next_msg(&r, 0);
    if (!h)
        return 12345;
    if (h->type == NETLINK_MSG_ERROR && h->sequence != seq)
        return 23456;
    return error_code(h);
}

static void acceptance(void)
{
    int fd = nl_socket(NETLINK_ROUTE);
    const unsigned RA = NETLINK_F_REQUEST | NETLINK_F_ACK;
    /* The routing service answers synchronously in the sender's call, so a reply is queued by
       the time sendto returns; a non-blocking read tells "nothing" from a reply. */
    is_int(ask(fd, 16, 15, RA, 0), 0, "type 15 with request and ack: acknowledged with 0");
    /* An acknowledgement's layout, on both systems (a modern host flags it as capped). */
    struct request q;
    memset(&q, 0, sizeof q);
    q.h.length = 16;
    q.h.type = 15;
    q.h.flags = RA;
    q.h.sequence = 1515;
    struct netlink_address from;
    socklen_t flen = sizeof from;
    unsigned char abuf[256];
    nl_sendto(fd, &q, 16, 0, 0);
    memset(&from, 0xee, sizeof from);
    int an = recvfrom(fd, abuf, sizeof abuf, MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
    const struct netlink_header *ah = (const struct netlink_header *)abuf;
    const struct netlink_error *ae = (const struct netlink_error *)(ah + 1);
    ok(an == 36 && ah->length == 36 && ah->type == NETLINK_MSG_ERROR && ah->sequence == 1515 &&
           ah->pid == nl_name(fd, 0).pid && ae->error == 0 && !memcmp(&ae->request, &q.h, 16) &&
           (!here || ah->flags == 0),
       "an acknowledgement: 36 bytes, the sequence, our pid, code 0, the request's header");
    ok(flen == sizeof from && from.family == NETLINK_FAMILY && from.pid == 0 && from.groups == 0,
       "it comes from pid 0, no group");
    is_int(ask(fd, 16, RTNL_NEW_LINK, RA, 0), 0, "16 bytes, no family byte: ignored, acked with 0");
    is_int(ask(fd, 16, RTNL_NEW_LINK, NETLINK_F_REQUEST, 0), 12345,
           "the same without ack: no answer at all");
    is_int(ask(fd, 32, RTNL_GET_LINK, NETLINK_F_ACK, 0), 0,
           "not a request: ignored, acked with 0");
    if (here) {
        is_int(ask(fd, 16, 48, RA, 0), -EINVAL, "type 48: EINVAL");
        /* The error message's layout: 36 bytes whatever the request's length, flags 0, the
           request's sequence, the requester's pid, the code and the request's header. */
        struct request big;
        memset(&big, 0, sizeof big);
        big.h.length = 48;
        big.h.type = 48;
        big.h.flags = RA;
        big.h.sequence = 4848;
        big.h.pid = 0x1234;
        nl_sendto(fd, &big, 48, 0, 0);
        struct reader er = { fd, {0}, 0, 0 };
        struct netlink_header *eh = next_msg(&er, 0);
        const struct netlink_error *ee = eh ? (const struct netlink_error *)(eh + 1) : NULL;
        ok(eh && er.len == 36 && eh->length == 36 && eh->type == NETLINK_MSG_ERROR &&
               eh->flags == 0 && eh->sequence == 4848 && eh->pid == nl_name(fd, 0).pid &&
               ee->error == -EINVAL && !memcmp(&ee->request, &big.h, sizeof big.h),
           "an error message: 36 bytes, flags 0, the sequence, our pid, the request's header");
        is_int(ask(fd, 32, RTNL_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP, 32), -EAFNOSUPPORT,
               "family 32: EAFNOSUPPORT");
        is_int(ask(fd, 32, RTNL_GET_LINK, RA, 0), -EINVAL, "a get without dump and no handler: EINVAL");
        /* A link request with an attribute of type 11, above the links' highest (10). */
        struct request rq;
        memset(&rq, 0, sizeof rq);
        rq.h.length = 40;
        rq.h.type = RTNL_GET_LINK;
        rq.h.flags = RA;
        rq.h.sequence = 77;
        struct rtattr a = { 8, 11 };
        memcpy(rq.body + 16, &a, sizeof a);
        nl_sendto(fd, &rq, 40, 0, 0);
        struct reader r = { fd, {0}, 0, 0 };
        is_int(error_code(next_msg(&r, 0)), -EINVAL, "an attribute type above the group's: EINVAL");

        /* Family 31 has no table of its own: family 0's serves it. */
        struct reader d = { fd, {0}, 0, 0 };
        rt_send(fd, 17, RTNL_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP, 31, 31);
        struct netlink_header *h1 = next_msg(&d, 0);
        int first = h1 ? h1->type : -1;
        struct netlink_header *h2 = next_msg(&d, 0);
        ok(first == RTNL_NEW_LINK && h2 && h2->type == NETLINK_MSG_DONE,
           "family 31 dumps links through family 0's table");

        /* A dump waits for the reader before it ends, so a second one meets the first: the
           first's batch, the second's refusal, then (once the batch was read) the done. */
        rt_send(fd, 17, RTNL_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP, 41, 0);
        rt_send(fd, 17, RTNL_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP | NETLINK_F_ACK, 42, 0);
        struct reader e = { fd, {0}, 0, 0 };
        struct netlink_header *h;
        int order = 0;
        while ((h = next_msg(&e, 0))) {
            if (order == 0 && h->type == RTNL_NEW_LINK && h->sequence == 41)
                order = 1;
            else if (order == 1 && h->sequence == 42 && error_code(h) == -EBUSY)
                order = 2;
            else if (order == 2 && h->type == NETLINK_MSG_DONE && h->sequence == 41)
                order = 3;
        }
        is_int(order, 3, "a second dump while one runs: EBUSY, and the first still ends with done");
    } else {
        skip(7, "the host knows types, families and handlers this system has not");
    }

    /* Two requests in one buffer, the first a dump: the second is still served. */
    struct request two[2];
    memset(two, 0, sizeof two);
    two[0].h.length = 17;
    two[0].h.type = RTNL_GET_LINK;
    two[0].h.flags = NETLINK_F_REQUEST | NETLINK_F_DUMP;
    two[0].h.sequence = 61;
    struct netlink_header *second = (struct netlink_header *)((char *)two + 20);
    second->length = 16;
    second->type = 15;
    second->flags = RA;
    second->sequence = 62;
    nl_sendto(fd, two, 36, 0, 0);
    struct reader r2 = { fd, {0}, 0, 0 };
    int got_link = 0, got_ack = 0, got_done = 0;
    for (int i = 0; i < 64; i++) {
        struct netlink_header *h = next_msg(&r2, 1);
        if (!h)
            break;
        if (h->type == RTNL_NEW_LINK && h->sequence == 61)
            got_link = 1;
        if (h->type == NETLINK_MSG_ERROR && h->sequence == 62 && error_code(h) == 0)
            got_ack = 1;
        if (h->type == NETLINK_MSG_DONE && h->sequence == 61) {
            got_done = 1;
            if (got_ack)
                break;
        }
        if (got_done && got_ack)
            break;
    }
    ok(got_link && got_ack && got_done, "a dump and an acked request in one buffer: both served");

    /* A malformed length drops the rest of the buffer without a reply. */
    struct request bad;
    memset(&bad, 0, sizeof bad);
    bad.h.length = 8;
    bad.h.type = 15;
    bad.h.flags = RA;
    nl_sendto(fd, &bad, 16, 0, 0);
    struct reader r3 = { fd, {0}, 0, 0 };
    ok(next_msg(&r3, 0) == NULL, "a message length below 16: dropped silently");
    close(fd);
}

/* In a child that has given up its capabilities by becoming an ordinary user. */
static void unprivileged(void)
{
    pid_t child = fork();
    if (child == 0) {
        int failures = 0;
        if (setuid(65534) != 0)
            _exit(100);
        int fd = nl_socket(PRIVATE_UNIT);
        int rt = nl_socket(NETLINK_ROUTE);
        errno = 0;
        failures += !(nl_bind(fd, 0, 1) == -1 && errno == EPERM);
        struct netlink_address to = { NETLINK_FAMILY, 0, 0, 1 };
        errno = 0;
        failures += (!(connect(fd, (struct sockaddr *)&to, sizeof to) == -1 && errno == EPERM)) << 1;
        errno = 0;
        failures += (!(nl_sendto(fd, "x", 1, 0, 1) == -1 && errno == EPERM)) << 2;
        /* A new-address request (type 20) needs network administration. */
        failures += (ask(rt, 24, RTNL_NEW_ADDRESS, NETLINK_F_REQUEST | NETLINK_F_ACK, 2) != -EPERM) << 3;
        /* A get needs none: on this system it reaches the (missing) handler: EINVAL. */
        if (here)
            failures += (ask(rt, 24, RTNL_GET_ADDRESS, NETLINK_F_REQUEST | NETLINK_F_ACK, 2) != -EINVAL) << 4;
        /* And an unprivileged link dump works. */
        rt_send(rt, 17, RTNL_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP, 9, 0);
        struct reader r = { rt, {0}, 0, 0 };
        struct netlink_header *h = next_msg(&r, 1);
        failures += (!(h && h->type == RTNL_NEW_LINK && h->sequence == 9)) << 5;
        _exit(failures);
    }
    int status = -1;
    waitpid(child, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    if (code)
        diag("the unprivileged child's failures: %#x", code);
    ok(code != 100, "the child became an ordinary user");
    ok(!(code & 1) && code != 100, "bind with groups without the capability: EPERM");
    ok(!(code & 2) && code != 100, "connect with groups without it: EPERM");
    ok(!(code & 4) && code != 100, "sendmsg to groups without it: EPERM");
    ok(!(code & 8) && code != 100, "a new-address request without it: error EPERM");
    ok(!(code & 16) && code != 100, "a get request needs no privilege");
    ok(!(code & 32) && code != 100, "an unprivileged link dump is answered");
}

/* Link notifications: lo brought up (when it is down) and its MTU changed and changed back, seen
   by a member of group 1. The device requests go through a Unix socket's ioctl. */
static void notifications(void)
{
    if (!here) {
        skip(4, "the host's lo is not ours to change");
        return;
    }
    int mon = nl_socket(NETLINK_ROUTE);
    ok(nl_bind(mon, 0, RTNL_GROUP_LINK) == 0, "a socket of the routing service joins group 1");
    int u = socket(DEVICE_REQUESTS, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    int up = ioctl(u, SIOCGIFFLAGS, &ifr);
    if (up == 0 && !(ifr.u.flags & IFF_UP)) {
        ifr.u.flags |= IFF_UP;
        up = ioctl(u, SIOCSIFFLAGS, &ifr);
    }
    ifr.u.ivalue = 1500;
    int set1 = ioctl(u, SIOCSIFMTU, &ifr);
    ifr.u.ivalue = 16436;
    int set2 = ioctl(u, SIOCSIFMTU, &ifr);
    ok(up == 0 && set1 == 0 && set2 == 0, "lo up, its MTU set to 1500 and back to 16436");
    struct reader r = { mon, {0}, 0, 0 };
    unsigned mtus[8];
    int count = 0, good = 1, up_seen = 0;
    struct netlink_header *h;
    while (count < 8 && (h = next_msg(&r, 0))) {
        if (h->type != RTNL_NEW_LINK) {
            good = 0;
            break;
        }
        const struct rtattr *mtu = link_attr(h, LINK_ATTR_MTU);
        const struct link_message *lm = (const struct link_message *)(h + 1);
        mtus[count++] = mtu ? *(unsigned *)(mtu + 1) : 0;
        up_seen |= (lm->flags & IFF_UP) != 0;
        good &= h->sequence == 0 && h->pid == 0 && !(h->flags & NETLINK_F_MULTI) && lm->ifindex == 1;
        save_for_monitor(h);
    }
    ok(good && count >= 2 && up_seen, "new_link notifications of lo: sequence 0, pid 0, lo up");
    ok(count >= 2 && mtus[count - 2] == 1500 && mtus[count - 1] == 16436,
       "the last two carry the new MTUs, 1500 then 16436");
    close(u);
    close(mon);
}

/* /proc/net/netlink: the header and a line per bound socket, printed for the host's check. */
static void proc_file(void)
{
    int fd = nl_socket(UNIT);
    nl_bind(fd, 0, 0);
    unsigned me = nl_name(fd, 0).pid;
    char text[4096];
    int f = open("/proc/net/netlink", O_RDONLY, 0);
    int n = f >= 0 ? read(f, text, sizeof text - 1) : -1;
    if (f >= 0)
        close(f);
    if (n < 0) {
        ok(0, "/proc/net/netlink can be read");
        skip(1, "no /proc/net/netlink");
        close(fd);
        return;
    }
    text[n] = 0;
    if (here)
        ok(!strncmp(text, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n", 62),
           "/proc/net/netlink starts with its header");
    else
        ok(!strncmp(text, "sk ", 3), "/proc/net/netlink starts with its header");
    char want[32];
    snprintf(want, sizeof want, " %-3d %-6d ", UNIT, (int)me);
    int found = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        diag("proc: net/netlink: %s", line);
        if (strstr(line, want))
            found = 1;
        line = end + 1;
    }
    if (here)
        ok(found, "a line for this socket: unit %d, pid %u", UNIT, me);
    else
        skip(1, "the host's columns differ");
    close(fd);
}

/* --- the character devices ------------------------------------------------------------------- */

/* Major 36, minor n: a socket of unit n, opened once at a time. A modern host has no such
   devices, so these run here only. The nodes are made in /tmp. */
#define NL_NODE "/tmp/netlink.node"
#define NL_NODE2 "/tmp/netlink.node2"

static int nl_node(const char *path, int minor)
{
    unlink(path);
    return mknod(path, S_IFCHR | 0600, (36 << 8) | minor);
}

/* An unprivileged open subscribes to no group: EPERM. */
static int open_device_as_user(void)
{
    int fd = open(NL_NODE2, O_RDWR, 0);
    return fd >= 0 ? 1 : errno == EPERM ? 0 : 2;
}

static void devices(void)
{
    if (!here) {
        skip(14, "a modern host has no netlink character devices");
        return;
    }
    static char devs[2048];
    read_text("/proc/devices", devs, sizeof devs);
    ok(strstr(devs, "\n 36 netlink\n") != NULL, "/proc/devices lists major 36 as netlink");
    ok(nl_node(NL_NODE, 0) == 0 && nl_node(NL_NODE2, 3) == 0, "nodes of major 36, minors 0 and 3");
    chmod(NL_NODE2, 0666);
    int fd = open(NL_NODE, O_RDWR, 0);
    errno = 0;
    int again = open(NL_NODE, O_RDWR, 0);
    ok(fd >= 0 && again == -1 && errno == EBUSY, "minor 0 opens once; a second open: EBUSY");
    errno = 0;
    ok(lseek(fd, 0, SEEK_SET) == -1 && errno == ESPIPE, "lseek: ESPIPE");
    errno = 0;
    ok(ioctl(fd, 0x7401, &again) == -1 && errno == EINVAL, "any ioctl: EINVAL");

    /* A link dump request written to the file is answered on it, a message a read. */
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 17;
    r.h.type = RTNL_GET_LINK;
    r.h.flags = NETLINK_F_REQUEST | NETLINK_F_DUMP;
    r.h.sequence = 3600;
    struct pollfd p = { fd, POLLIN, 0 };
    int quiet = poll(&p, 1, 0);
    is_int(write(fd, &r, 20), 20, "a request written whole: 20");
    p.revents = 0;
    int ready = poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    unsigned char buf[4096];
    struct netlink_header *h = (struct netlink_header *)buf;
    int n = read(fd, buf, sizeof buf);
    ok(quiet == 0 && ready && n >= 32 && h->type == RTNL_NEW_LINK && h->sequence == 3600 &&
           (int)h->length == n,
       "poll: readable once answered; a read gives lo's new_link (%d bytes)", n);
    n = read(fd, buf, 8);
    ok(n == 8 && h->type == NETLINK_MSG_DONE && h->length == 20,
       "a read of 8 bytes gets the first 8 of the done message");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    errno = 0;
    ok(read(fd, buf, sizeof buf) == -1 && errno == EAGAIN,
       "the rest was lost: a non-blocking read finds nothing, EAGAIN");
    close(fd);
    fd = open(NL_NODE, O_RDWR, 0);
    ok(fd >= 0, "closed, minor 0 opens again");
    close(fd);

    /* Minor 3: no kernel socket. Unprivileged it does not open, and stays closed. */
    int code = in_child_as_user(open_device_as_user);
    ok(WIFEXITED(code) && WEXITSTATUS(code) == 0, "an unprivileged open: EPERM");
    fd = open(NL_NODE2, O_RDWR | O_NONBLOCK, 0);
    errno = 0;
    ok(fd >= 0 && write(fd, &r, 20) == -1 && errno == ECONNREFUSED,
       "the minor opens afterwards; a write to a unit without kernel socket: ECONNREFUSED");
    /* The device's socket is the process's first of unit 3, bound to the process id and to
       every group: a message to that pid and one to group 4 reach it. */
    int s = nl_socket(3);
    nl_sendto(s, "to-pid", 6, getpid(), 0);
    errno = 0;
    int grp = nl_sendto(s, "to-group", 8, 0, 4);
    int grp_errno = errno;
    char a[16] = {0}, b[16] = {0};
    int na = read(fd, a, sizeof a), nb = read(fd, b, sizeof b);
    ok(na == 6 && !memcmp(a, "to-pid", 6) && grp == -1 && grp_errno == ECONNREFUSED && nb == 8 &&
           !memcmp(b, "to-group", 8),
       "another socket of the unit reaches it by the process id and by a group (%d %d %d)", na,
       nb, grp_errno);
    close(s);
    close(fd);
    unlink(NL_NODE2);
    nl_node(NL_NODE, 40);
    errno = 0;
    ok(open(NL_NODE, O_RDWR, 0) == -1 && errno == ENODEV, "minor 40: ENODEV");
    unlink(NL_NODE);
}

int main(void)
{
    here = on_this_system();
    diag("%s", here ? "on this system: its own values are checked too" : "on a host");
    /* The capability for groups: a probe bind. */
    int probe = nl_socket(UNIT);
    admin = nl_bind(probe, 0, 1) == 0;
    close(probe);
    pids_and_binding();
    user_messages();
    link_dump();
    acceptance();
    unprivileged();
    notifications();
    proc_file();
    devices();
    return done_testing();
}
