/* IPv4 addresses and routes as the administrator sets them: routes through routing netlink
   (the flag rules, zombies in /proc/net/route, a table of refusals, notifications to the route
   group with and without echo, an overrun member, dumps over several batches) and through
   SIOCADDRT/SIOCDELRT (a table of refusals, metrics, gateways, alias labels); addresses through
   the interface requests on aliases of lo (class prefixes, broadcast and destination addresses,
   refusals, the interface list, an ordinary user) and through routing netlink (a table of
   refusals, labels, secondaries, the local table's routes each address makes and what its
   deletion leaves). The route cache through routing netlink (get requests and the cache's
   dump), /proc/net/route, rt_cache, rt_cache_stat and netlink read in pieces, the tunables under
   net/ipv4/route (defaults, flushes now and delayed, the size limit) and the settings under
   net/ipv4/conf. The dumps of the addresses and routes are printed as "# rtmon:" lines for the
   host's `ip monitor file` (tests/guest/check_route_dumps.py), /proc/net/route and rt_cache as
   "# proc:" lines for the host's format check (tests/guest/net_decoders.py). Everything added
   is removed again. These change the machine's configuration: they run on the system only,
   never on the host under qemu-mipsel. */
#include <abi/if.h>
#include <abi/netlink.h>
#include <abi/route.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

/* The number of tests the whole program reports, used in the two skips of main when nothing can
   run. Each row of the tables counts as one test, so a row added to route_rows, ioctl_rows,
   addr_rows or tunables changes this number just as a new ok() does. */
#define TESTS 155
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define IFA_F_SECONDARY 0x01

/* The requester's socket, opened in main and shared by the helpers. It blocks, so a helper must
   read the answer to its request to the end: what it leaves queued is met by the next one. It
   joins no multicast group, so notifications to groups do not mix with the answers. */
static int nl;
/* Raised before each request and compared with the sequence of each answer. It is also what a
   route notification carries, so address_routes passes it to heard() straight after the request,
   before another one raises it. */
static unsigned seq = 100;
/* Route messages of the request's own sequence that came before its acknowledgement. */
static int echoes;

/* The body of an address message, after the netlink header. */
struct addr_body {
    /* Four bytes and an int make 8 bytes, so the attributes of an address message start at 16 + 8
       = 24. dump() relies on the family being the first byte here, as it is in struct rtmsg. */
    unsigned char family, prefixlen, flags, scope;
    int index;
};

struct request {
    /* The length in the header counts the header itself, the fixed body and the attributes so far.
       The senders zero the whole request first, so padding and fields not set go out as 0. */
    struct netlink_header h;
    unsigned char body[128];
};

/* Appends an attribute at the aligned end of the message and moves the end. The caller has set
   h.length to the header and fixed body, and keeps the sum within the 128 bytes of body, as no
   room is checked here. With a length of 28, an attribute of 4 bytes goes to offset 28 and the
   length becomes 36. */
static void put_attr(struct request *r, int type, const void *data, int len)
{
    struct rtattr *a = (struct rtattr *)((char *)r + NETLINK_ALIGN(r->h.length));
    a->type = (unsigned short)type;
    /* The attribute's own length counts its 4-byte header and the data without padding, while the
       message grows by the padded size. The two-byte RTA_DST of route_request thus has length 6
       but takes 8 bytes. */
    a->length = (unsigned short)(4 + len);
    memcpy(a + 1, data, len);
    r->h.length = NETLINK_ALIGN(r->h.length) + RTA_ALIGN(4 + len);
}

/* Sends a request and returns the error code of its acknowledgement (0 done). */
static int transact(struct request *r)
{
    /* The acknowledgement is what ends the loop below: a request that succeeds is answered by an
       error message of code 0 only when it asks for one. Without the flag a success would leave
       recv waiting. */
    r->h.flags |= NETLINK_F_REQUEST | NETLINK_F_ACK;
    r->h.sequence = ++seq;
    struct netlink_address kernel = { NETLINK_FAMILY, 0, 0, 0 };
    /* Failures on this side get values of their own, below -1000 for the send and -2000 for a
       short receive, so that they cannot pass for an errno the kernel answered with. */
    if (sendto(nl, r, r->h.length, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0)
        return -1000 - errno;
    static unsigned char buf[4096];
    /* Counted anew for each request. A caller that wants the number must copy it before the next
       request, as address_routes does with `echoed`. */
    echoes = 0;
    for (;;) {
        int n = (int)recv(nl, buf, sizeof buf, 0);
        if (n < 16)
            return -2000;
        /* One receive may hold several messages. An echoed route message carries the request's
           sequence but is not its acknowledgement, so it is counted and passed over; messages of
           other sequences are passed over without being counted. */
        for (int at = 0; at + 16 <= n;) {
            struct netlink_header *h = (struct netlink_header *)(buf + at);
            if (h->type == NETLINK_MSG_ERROR && h->sequence == seq)
                return ((struct netlink_error *)(h + 1))->error;
            echoes += h->type == RTNL_NEW_ROUTE && h->sequence == seq;
            at += NETLINK_ALIGN(h->length);
        }
    }
}

/* A route message for 10.0.0.0/8 (or `dst`/`len`) through lo in the main table. */
static struct request route(int type, unsigned flags, unsigned dst, int len)
{
    struct request r;
    memset(&r, 0, sizeof r);
    /* 16 is the size of the netlink header; put_attr continues from this length, so it has to be
       set before the first attribute. */
    r.h.length = 16 + sizeof(struct rtmsg);
    r.h.type = (unsigned short)type;
    r.h.flags = (unsigned short)flags;
    struct rtmsg *m = (struct rtmsg *)r.body;
    m->rtm_family = AF_INET;
    m->rtm_dst_len = (unsigned char)len;
    m->rtm_table = RT_TABLE_MAIN;
    m->rtm_protocol = RTPROT_BOOT;
    m->rtm_scope = 0;
    m->rtm_type = RTN_UNICAST;
    unsigned d = htonl(dst);
    /* The tests take lo to be interface 1 throughout: here, in the address messages' index and in
       the checks of match.oif. */
    int lo = 1;
    put_attr(&r, RTA_DST, &d, 4);
    put_attr(&r, RTA_OIF, &lo, 4);
    return r;
}

/* Sends one route request with route()'s defaults. A negative priority leaves RTA_PRIORITY out,
   which is different from sending a priority of 0; the callers pass -1 unless the priority is the
   point of the test. The result is transact's. */
static int route_op(int type, unsigned flags, unsigned dst, int len, int priority)
{
    struct request r = route(type, flags, dst, len);
    if (priority >= 0)
        put_attr(&r, RTA_PRIORITY, &priority, 4);
    return transact(&r);
}

/* Adds or deletes an address of lo without a peer: IFA_LOCAL and IFA_ADDRESS carry the same
   address. addr_request below is the form that can leave either out or set a label and scope. */
static int address_op(int type, unsigned flags, unsigned addr, int prefix)
{
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 16 + sizeof(struct addr_body);
    r.h.type = (unsigned short)type;
    r.h.flags = (unsigned short)flags;
    struct addr_body *b = (struct addr_body *)r.body;
    b->family = AF_INET;
    b->prefixlen = (unsigned char)prefix;
    b->index = 1;
    unsigned a = htonl(addr);
    put_attr(&r, IFA_LOCAL, &a, 4);
    put_attr(&r, IFA_ADDRESS, &a, 4);
    return transact(&r);
}

/* Prints a message for the host's decoder. */
static void save_for_monitor(const struct netlink_header *h)
{
    /* The padded length is printed, so the dumped message ends on the 4-byte boundary where a
       following one would start. */
    diag_hex("rtmon", h, (int)NETLINK_ALIGN(h->length));
}

/* The attribute `type` of a message whose body is `body` bytes, or null. */
static const struct rtattr *attr(const struct netlink_header *h, unsigned body, int type)
{
    /* Attributes follow the 16-byte header and the fixed body, so the caller passes the size of
       the body its message type has. The result points into the caller's buffer and is good until
       that buffer is received into again, which is why callers copy the value out. */
    unsigned at = 16 + body;
    while (at + 4 <= h->length) {
        const struct rtattr *a = (const struct rtattr *)((const char *)h + at);
        /* A length below 4 cannot cover the attribute's own header, and a length of 0 would keep
           the walk in place for ever. Such an attribute, or one that runs past the message, ends
           the search as if the type were absent. */
        if (a->length < 4 || at + a->length > h->length)
            return NULL;
        if (a->type == type)
            return a;
        at += RTA_ALIGN(a->length);
    }
    return NULL;
}

/* The table and route type (0: any) a route dump counts, and what its last match carried. */
static int want_table = RT_TABLE_MAIN, want_type;
static struct {
    /* Written only when a route matches, so after a dump that counts 0 these still hold an older
       match: callers check the count first. With several matches the last one stays. prefsrc is in
       network order, hence the comparisons with htonl(). */
    int scope, protocol, oif;
    unsigned prefsrc;
} match;

/* Dumps routes (or addresses) and counts the messages that match: a route to dst/len of the
   table and type wanted, or an address `addr` (its flags in *flags). Every message is saved
   when `save`. */
static int dump(int type, unsigned key, int len, int *flags, int save)
{
    struct request r;
    memset(&r, 0, sizeof r);
    /* The two kinds of dump differ in the size of their fixed body. For routes, rtm_flags stays 0,
       which asks for the routing table; cache_requests sets RTM_F_CLONED there to get the cache
       instead. */
    r.h.length = 16 + (type == RTNL_GET_ROUTE ? sizeof(struct rtmsg) : sizeof(struct addr_body));
    r.h.type = (unsigned short)type;
    r.h.flags = NETLINK_F_REQUEST | NETLINK_F_DUMP;
    r.h.sequence = ++seq;
    /* The first byte of the body is the family in both struct rtmsg and struct addr_body. */
    r.body[0] = AF_INET;
    struct netlink_address kernel = { NETLINK_FAMILY, 0, 0, 0 };
    if (sendto(nl, &r, r.h.length, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0)
        return -1;
    static unsigned char buf[8192];
    int count = 0;
    for (;;) {
        /* A dump comes as several datagrams of several messages each, so receiving goes on until
           NETLINK_MSG_DONE. A caller sees -1 for an error message, a short receive or a malformed
           length, never a partial count. */
        int n = (int)recv(nl, buf, sizeof buf, 0);
        if (n < 16)
            return -1;
        for (int at = 0; at + 16 <= n;) {
            struct netlink_header *h = (struct netlink_header *)(buf + at);
            if (h->length < 16 || at + (int)h->length > n)
                return -1;
            /* The position moves on before any `continue`, so a message that is skipped cannot be
               met again; h still points at the current one. */
            at += NETLINK_ALIGN(h->length);
            /* A message of another sequence is not part of this dump and must not be counted or
               printed. */
            if (h->sequence != seq)
                continue;
            if (h->type == NETLINK_MSG_DONE)
                return count;
            if (h->type == NETLINK_MSG_ERROR)
                return -1;
            if (save)
                save_for_monitor(h);
            if (type == RTNL_GET_ROUTE) {
                const struct rtmsg *m = (const struct rtmsg *)(h + 1);
                const struct rtattr *d = attr(h, sizeof *m, RTA_DST);
                unsigned v = 0;
                if (d)
                    memcpy(&v, d + 1, 4);
                /* Table, type, prefix length and destination must agree, while the priority is not
                   looked at: two routes to the same prefix with different priorities count as 2. A
                   route without RTA_DST, a default route, does not match. */
                if (m->rtm_table == want_table && (!want_type || m->rtm_type == want_type) &&
                    m->rtm_dst_len == len && d && v == htonl(key)) {
                    count++;
                    const struct rtattr *ps = attr(h, sizeof *m, RTA_PREFSRC);
                    const struct rtattr *oif = attr(h, sizeof *m, RTA_OIF);
                    match.scope = m->rtm_scope;
                    match.protocol = m->rtm_protocol;
                    /* Cleared first, so a route that lacks the attribute reads as 0 and not as the
                       value of an earlier match. */
                    match.prefsrc = 0;
                    match.oif = 0;
                    if (ps)
                        memcpy(&match.prefsrc, ps + 1, 4);
                    if (oif)
                        memcpy(&match.oif, oif + 1, 4);
                }
            } else {
                const struct addr_body *b = (const struct addr_body *)(h + 1);
                const struct rtattr *a = attr(h, sizeof *b, IFA_LOCAL);
                unsigned v = 0;
                if (a)
                    memcpy(&v, a + 1, 4);
                /* An address is matched by IFA_LOCAL alone. The prefix length argument plays no
                   part here, and the callers pass 0 for it. */
                if (a && v == htonl(key)) {
                    count++;
                    if (flags)
                        *flags = b->flags;
                }
            }
        }
    }
}

/* The fields of the /proc/net/route line for destination/mask after its flags (reference
   count, use, metric, mask, MTU, window, IRTT), filled by proc_route_flags. */
static char route_fields[11][16];

/* The flags of the /proc/net/route line for destination/mask (network order, as printed), or
   -1 when there is none. */
static int proc_route_flags(unsigned dst, unsigned mask)
{
    /* Holds the whole table at once: with lines of 128 bytes, 255 of them fit, above the 100
       routes proc_pieces adds. A file that cannot be opened leaves the text empty and the result
       is -1. */
    static char text[32768];
    int fd = open("/proc/net/route", O_RDONLY, 0);
    int len = 0, n;
    /* A read may give less than was asked for, so reading goes on until the end of the file or
       until one byte is left for the terminator. */
    while (fd >= 0 && len < (int)sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += n;
    close(fd);
    text[len] = 0;
    char want_dst[9], want_mask[9];
    snprintf(want_dst, sizeof want_dst, "%08X", htonl(dst));
    snprintf(want_mask, sizeof want_mask, "%08X", htonl(mask));
    /* Fields are separated by tabs (and padding blanks): interface, destination, gateway,
       flags, reference count, use, metric, mask, ... */
    for (char *line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        char (*field)[16] = route_fields;
        /* The search starts at the first newline, which passes over the heading line. Each `line`
           points at the newline before the text it stands for, and the newline that ends the file,
           with nothing after it, ends the loop. */
        const char *c = line + 1;
        int k = 0;
        for (; k < 11 && *c && *c != '\n'; k++) {
            while (*c == ' ' || *c == '\t')
                c++;
            int n = 0;
            /* Stops at 15 characters, so the terminator below still fits in the 16 bytes of a
               field. */
            while (*c && *c != '\t' && *c != ' ' && *c != '\n' && n < 15)
                field[k][n++] = *c++;
            field[k][n] = 0;
        }
        /* Field 1 is the destination and field 7 the mask. Returning at the first match leaves
           route_fields with that line's texts; after -1 they hold whatever line was split last, so
           they mean something only when the flags were found. */
        if (k == 11 && !strcmp(field[1], want_dst) && !strcmp(field[7], want_mask)) {
            unsigned fl = 0;
            /* Reads the flags as hexadecimal; setting bit 0x20 makes a capital letter small.
               "0201" goes 0, 2, 32, 513, which is 0x201, the up and reject flags that
               route_requests expects. */
            for (const char *h = field[3]; *h; h++)
                fl = fl * 16 + (unsigned)(*h <= '9' ? *h - '0' : (*h | 0x20) - 'a' + 10);
            return (int)fl;
        }
    }
    return -1;
}

static int if_addr_req(int u, unsigned cmd, const char *name, unsigned addr, unsigned *out);
static void route_ioctls(void);
static void route_requests(void);
static int get_route(unsigned dst, int iif, unsigned flags);
static int local_routes(unsigned dst, int len, int type);
static int datagram_to(unsigned addr);
static int route_write(const char *name, const char *text);

/* Works through one prefix in sequence: each test needs the route as the one before left it, so
   the steps cannot be reordered or dropped alone. It ends by running the tables of ioctl and
   netlink requests, which expect their prefixes to be free. */
static void routes(void)
{
    const unsigned net10 = 0x0a000000;
    /* Create and exclusive together mean "add, but only if it is not there": the second identical
       request is then refused with EEXIST instead of changing the route. */
    const unsigned excl = NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE;
    is_int(route_op(RTNL_NEW_ROUTE, excl, net10, 8, -1), 0, "RTM_NEWROUTE 10.0.0.0/8 dev lo");
    is_int(route_op(RTNL_NEW_ROUTE, excl, net10, 8, -1), -EEXIST, "the same route again: EEXIST");
    is_int(route_op(RTNL_NEW_ROUTE, excl, 0x0a010000, 8, -1), -EINVAL,
           "10.1.0.0 with prefix 8: bits beyond the prefix, EINVAL");
    ok(route_op(RTNL_NEW_ROUTE, NETLINK_F_CREATE | NETLINK_F_REPLACE, net10, 8, -1) == 0 &&
           dump(RTNL_GET_ROUTE, net10, 8, NULL, 0) == 1,
       "replace keeps one route of the prefix");
    /* The first route was made without a priority and this one has 5, so both can stand. The dump
       is made with `save` set, which prints its messages for the host while there are two routes
       to see. */
    ok(route_op(RTNL_NEW_ROUTE, NETLINK_F_CREATE | NETLINK_F_APPEND, net10, 8, 5) == 0 &&
           dump(RTNL_GET_ROUTE, net10, 8, NULL, 1) == 2,
       "append with another priority adds a second");
    /* The declarators are evaluated in order: the route of priority 5 goes first, named by it,
       then the one that is left, with no priority given. */
    int d1 = route_op(RTNL_DEL_ROUTE, 0, net10, 8, 5), d2 = route_op(RTNL_DEL_ROUTE, 0, net10, 8, -1);
    ok(d1 == 0 && d2 == 0 && dump(RTNL_GET_ROUTE, net10, 8, NULL, 0) == 0,
       "both deleted, the dump has none (%d, %d)", d1, d2);
    is_int(route_op(RTNL_DEL_ROUTE, 0, net10, 8, -1), -ESRCH, "deleting it again: ESRCH");
    /* A deleted route's line may stay in the file with its up flag cleared. A test for a live
       route therefore has to look at RTF_UP and not just at whether a line is found. */
    int fl = proc_route_flags(net10, 0xff000000);
    ok(fl >= 0 && !(fl & RTF_UP), "/proc/net/route still lists the prefix, without RTF_UP (%d)", fl);
    ok(route_op(RTNL_NEW_ROUTE, excl, net10, 8, -1) == 0 &&
           (proc_route_flags(net10, 0xff000000) & RTF_UP),
       "added again, it is up in /proc/net/route");
    route_op(RTNL_DEL_ROUTE, 0, net10, 8, -1);

    /* The ioctl form. */
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct route_ioctl_record rt;
    memset(&rt, 0, sizeof rt);
    rt.dst.family = rt.genmask.family = rt.gateway.family = AF_INET;
    rt.dst.addr = htonl(0x0a140000);
    rt.genmask.addr = htonl(0xffff0000);
    rt.flags = RTF_UP;
    char dev[] = "lo";
    /* The record carries the name's address as a 32-bit number. The kernel reads the name during
       the call, so the array has to be alive and hold the name at each ioctl that uses the record. */
    rt.dev = (unsigned)(unsigned long)dev;
    ok(ioctl(u, SIOCADDRT, &rt) == 0 && (proc_route_flags(0x0a140000, 0xffff0000) & RTF_UP),
       "SIOCADDRT 10.20.0.0/16 dev lo: listed and up");
    /* The && keeps the order: the first deletion must succeed before the second is tried, and
       errno is looked at directly after the call that failed. */
    ok(ioctl(u, SIOCDELRT, &rt) == 0 && ioctl(u, SIOCDELRT, &rt) < 0 && errno == ESRCH,
       "SIOCDELRT, then again: ESRCH");
    rt.genmask.addr = htonl(0xff00ff00);
    ok(ioctl(u, SIOCADDRT, &rt) < 0 && errno == EINVAL, "SIOCADDRT with a mask with holes: EINVAL");
    close(u);
    route_ioctls();
    route_requests();
}

/* Does one interface request and returns 0 or the negative errno. `addr` is the value to set; for
   a request that reads, it goes in as well and can select among the addresses of a label, as the
   netmask test in addresses() shows. `out` may be null. */
static int if_addr_req(int u, unsigned cmd, const char *name, unsigned addr, unsigned *out)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    /* Copies at most 15 characters into a zeroed record, so the name is terminated whatever its
       length. */
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    memcpy(&ifr.u.addr, &a, sizeof a);
    int r = ioctl(u, cmd, &ifr) < 0 ? -errno : 0;
    /* The address is copied out whether or not the request succeeded. Callers chain the result
       with && before they trust the value. */
    if (out) {
        memcpy(&a, &ifr.u.addr, sizeof a);
        *out = ntohl(a.sin_addr.s_addr);
    }
    return r;
}

/* --- route requests through routing netlink --------------------------------------------------- */

/* A route request: 10.40.0.0/16 through lo in the main table unless the row says otherwise. */
struct route_spec {
    const char *what;
    /* The rows are initialised by position, so the order of the members is the order of the
       columns below. scope 255 with protocol 0 and type 0 is how a deletion leaves these three
       open. */
    int msg, type, scope, len, table, protocol;
    unsigned flags;
    /* 0 leaves RTA_OIF out, so that the kernel has to find the device from the gateway or, in a
       deletion, does not compare it. */
    int oif;
    /* In host order. A gateway or preferred source of 0 leaves its attribute out; the destination
       is put in for every row. */
    unsigned dst, gateway, prefsrc;
    /* metric_type, when nonzero, adds the metrics and is itself the type of the first of them, so
       a row can give a type that is refused. multipath adds one next hop, and short_dst cuts
       RTA_DST to two bytes. */
    int metric_type, multipath, short_dst;
    int want;
};

/* Turns a row into a message and returns transact's result. Unlike route(), it sends nothing the
   row does not ask for beyond the fixed body and RTA_DST, so rows can test what a missing
   attribute does. */
static int route_request(const struct route_spec *q)
{
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 16 + sizeof(struct rtmsg);
    r.h.type = (unsigned short)q->msg;
    r.h.flags = (unsigned short)q->flags;
    struct rtmsg *m = (struct rtmsg *)r.body;
    m->rtm_family = AF_INET;
    m->rtm_dst_len = (unsigned char)q->len;
    m->rtm_table = (unsigned char)q->table;
    m->rtm_protocol = (unsigned char)q->protocol;
    m->rtm_scope = (unsigned char)q->scope;
    m->rtm_type = (unsigned char)q->type;
    unsigned d = htonl(q->dst), g = htonl(q->gateway), p = htonl(q->prefsrc);
    put_attr(&r, RTA_DST, &d, q->short_dst ? 2 : 4);
    if (q->oif)
        put_attr(&r, RTA_OIF, &q->oif, 4);
    if (q->gateway)
        put_attr(&r, RTA_GATEWAY, &g, 4);
    if (q->prefsrc)
        put_attr(&r, RTA_PREFSRC, &p, 4);
    if (q->metric_type) {
        /* A nest of the advertised MSS (or the row's type) and the window. */
        struct {
            /* Each inner attribute is 8 bytes, a 4-byte header and a 4-byte value. The two
               together are the 16 bytes of data of RTA_METRICS, whose own length then is 20. */
            struct rtattr a;
            unsigned v;
        } nest[2] = { { { 8, (unsigned short)q->metric_type }, 1460 },
                       { { 8, RTAX_WINDOW }, 8192 } };
        put_attr(&r, RTA_METRICS, nest, sizeof nest);
    }
    if (q->multipath) {
        /* One next hop of 8 bytes: its length 8 as a little-endian 16-bit number, flags and hops
           0, and interface 1 as a little-endian 32-bit number. */
        unsigned char hop[8] = { 8, 0, 0, 0, 1, 0, 0, 0 };
        put_attr(&r, RTA_MULTIPATH, hop, sizeof hop);
    }
    return transact(&r);
}

/* Stands for two columns of a row, the message type and the route type, so a row that begins with
   it has one item fewer written out. */
#define NEW RTNL_NEW_ROUTE, RTN_UNICAST
#define C_X (NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE)
static const struct route_spec route_rows[] = {
    { "a LOCAL route of universe scope: EINVAL",
      RTNL_NEW_ROUTE, RTN_LOCAL, 0, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0, 0, 0, 0, -EINVAL },
    { "an UNREACHABLE route with an interface: EINVAL",
      RTNL_NEW_ROUTE, RTN_UNREACHABLE, 0, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0, 0, 0, 0, -EINVAL },
    { "scope 255 for a route with a device: EINVAL",
      NEW, 255, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0, 0, 0, 0, -EINVAL },
    { "a host-scope route with a gateway: EINVAL",
      NEW, 254, 16, 254, 3, C_X, 1, 0x0a280000, 0x7f000001, 0, 0, 0, 0, -EINVAL },
    { "a gateway no route reaches: ENETUNREACH",
      NEW, 0, 16, 254, 3, C_X, 0, 0x0a280000, 0x0a630001, 0, 0, 0, 0, -ENETUNREACH },
    { "a preferred source that is not local: EINVAL",
      NEW, 0, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0x0a630002, 0, 0, 0, -EINVAL },
    { "a metric of type 10: EINVAL",
      NEW, 0, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0, 10, 0, 0, -EINVAL },
    { "a multipath attribute: EINVAL",
      NEW, 0, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0, 0, 1, 0, -EINVAL },
    { "route type 12: EINVAL",
      RTNL_NEW_ROUTE, 12, 0, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0, 0, 0, 0, -EINVAL },
    { "an interface nobody has: ENODEV",
      NEW, 0, 16, 254, 3, C_X, 99, 0x0a280000, 0, 0, 0, 0, 0, -ENODEV },
    { "a new route without NLM_F_CREATE: ENOENT",
      NEW, 0, 16, 254, 3, NETLINK_F_EXCLUSIVE, 1, 0x0a280000, 0, 0, 0, 0, 0, -ENOENT },
    { "prefix length 33: EINVAL",
      NEW, 0, 33, 254, 3, C_X, 1, 0x0a280000, 0, 0, 0, 0, 0, -EINVAL },
    { "an RTA_DST of two bytes: EINVAL",
      NEW, 0, 16, 254, 3, C_X, 1, 0x0a280000, 0, 0, 0, 0, 1, -EINVAL },
    { "an UNREACHABLE route of 10.41.0.0/16",
      RTNL_NEW_ROUTE, RTN_UNREACHABLE, 0, 16, 254, 3, C_X, 0, 0x0a290000, 0, 0, 0, 0, 0, 0 },
    { "10.40.0.0/16 with metrics, in table 7",
      NEW, 0, 16, 7, 3, C_X, 1, 0x0a280000, 0, 0, RTAX_ADVMSS, 0, 0, 0 },
    { "deleting it with another protocol: ESRCH",
      RTNL_DEL_ROUTE, 0, 255, 16, 254, 4, 0, 0, 0x0a280000, 0, 0, 0, 0, 0, -ESRCH },
    { "or another type: ESRCH",
      RTNL_DEL_ROUTE, RTN_LOCAL, 255, 16, 254, 0, 0, 0, 0x0a280000, 0, 0, 0, 0, 0, -ESRCH },
    { "or another scope: ESRCH",
      RTNL_DEL_ROUTE, 0, 253, 16, 254, 0, 0, 0, 0x0a280000, 0, 0, 0, 0, 0, -ESRCH },
};
#undef NEW
#undef C_X

static void route_requests(void)
{
    /* Each row is sent as it stands and compared with its errno. The checks below this loop work
       on the two routes the table leaves in place. */
    for (unsigned i = 0; i < sizeof route_rows / sizeof route_rows[0]; i++)
        is_int(route_request(&route_rows[i]), route_rows[i].want, "%s", route_rows[i].what);

    int fl = proc_route_flags(0x0a290000, 0xffff0000);
    /* The flags are compared as a whole, so any further flag would fail the test. An unreachable
       route has no device, and the file shows "*" in that column. */
    ok(fl == (RTF_UP | RTF_REJECT) && !strcmp(route_fields[0], "*"),
       "the UNREACHABLE route: /proc/net/route lists it with the reject flag and no device (%#x)",
       fl);
    is_int(get_route(0x0a290001, 0, 0), -ENETUNREACH, "and a route asked through it: ENETUNREACH");
    fl = proc_route_flags(0x0a280000, 0xffff0000);
    /* The MTU column is the advertised MSS plus 40 bytes for the IP and TCP headers: 1460 + 40 =
       1500. The window is shown as it was given. */
    ok(fl == RTF_UP && !strcmp(route_fields[8], "1500") && !strcmp(route_fields[9], "8192"),
       "table 7 is the main table; the advertised MSS 1460 lists as MTU 1500, the window 8192");
    /* The row asked for table 7, yet the route is looked for in the main table, which is the table
       dump() wants by default. One match there is the proof that both are the same. */
    int listed = dump(RTNL_GET_ROUTE, 0x0a280000, 16, NULL, 0);
    ok(listed == 1 && match.protocol == RTPROT_BOOT && match.scope == 0,
       "the dump has it once in the main table, of its protocol and scope");
    /* Scope 255, type 0 and protocol 0 match any route to the prefix, in contrast to the three
       rows above, which name a wrong value and find none. */
    struct route_spec del = { "", RTNL_DEL_ROUTE, 0, 255, 16, 254, 0, 0, 0, 0x0a280000, 0, 0,
                              0, 0, 0, 0 };
    is_int(route_request(&del), 0, "deleted with no type, protocol or scope given");
    del.type = RTN_UNREACHABLE;
    del.dst = 0x0a290000;
    is_int(route_request(&del), 0, "the UNREACHABLE one deleted by its type");
}

/* --- the route ioctls ------------------------------------------------------------------------- */

static char dev_lo[] = "lo", dev_none[] = "nosuch", dev_alias[] = "lo:7", dev_alias2[] = "lo:2";

/* SIOCADDRT of 10.30.0.0/16 dev lo, changed by the row. */
static const struct ioctl_row {
    /* The text is appended to "SIOCADDRT, " as the name of the test. */
    const char *what;
    unsigned short flags;
    unsigned dst, gateway, mask;
    unsigned short dst_family, mask_family;
    /* The address of the name goes into the record as it is; NULL means that no device is named
       and the gateway has to lead to one. */
    char *dev;
    int want; /* errno, 0 for success */
} ioctl_rows[] = {
    { "an unknown device: ENODEV", RTF_UP, 0x0a1e0000, 0, 0xffff0000, AF_INET, AF_INET, dev_none,
      ENODEV },
    { "an alias label without an address: ENODEV", RTF_UP, 0x0a1e0000, 0, 0xffff0000, AF_INET,
      AF_INET, dev_alias, ENODEV },
    { "the gateway flag without a gateway: EINVAL", RTF_UP | RTF_GATEWAY, 0x0a1e0000, 0,
      0xffff0000, AF_INET, AF_INET, NULL, EINVAL },
    { "a gateway no route reaches: ENETUNREACH", RTF_UP | RTF_GATEWAY, 0x0a1e0000, 0x0a630001,
      0xffff0000, AF_INET, AF_INET, NULL, ENETUNREACH },
    { "a destination of another family: EAFNOSUPPORT", RTF_UP, 0x0a1e0000, 0, 0xffff0000, AF_UNIX,
      AF_INET, dev_lo, EAFNOSUPPORT },
    { "a mask of another family: EAFNOSUPPORT", RTF_UP, 0x0a1e0000, 0, 0xffff0000, AF_INET, AF_UNIX,
      dev_lo, EAFNOSUPPORT },
    { "a mask of family 0 and no mask: a default route, bits beyond it: EINVAL", RTF_UP,
      0x0a1e0000, 0, 0, AF_INET, 0, dev_lo, EINVAL },
    { "a destination with bits beyond the mask: EINVAL", RTF_UP, 0x0a1e0100, 0, 0xffff0000,
      AF_INET, AF_INET, dev_lo, EINVAL },
};

/* Fills a record from a row and does the request. Despite its name, `out` is only read: its
   metric, MTU, window and initial RTT are put into the record and its flags added to the row's.
   The result is 0 or a positive errno, where the netlink helpers and if_addr_req give negative
   ones. */
static int route_ioctl(int u, unsigned cmd, const struct ioctl_row *row,
                       struct route_ioctl_record *out)
{
    struct route_ioctl_record rt;
    memset(&rt, 0, sizeof rt);
    rt.dst.family = row->dst_family;
    rt.dst.addr = htonl(row->dst);
    rt.genmask.family = row->mask_family;
    rt.genmask.addr = htonl(row->mask);
    rt.gateway.family = AF_INET;
    rt.gateway.addr = htonl(row->gateway);
    rt.flags = row->flags;
    /* As in routes(), the name travels as a 32-bit address. */
    rt.dev = (unsigned)(unsigned long)row->dev;
    if (out) {
        rt.metric = out->metric;
        rt.mtu = out->mtu;
        rt.window = out->window;
        rt.irtt = out->irtt;
        rt.flags |= out->flags;
    }
    return ioctl(u, cmd, &rt) < 0 ? errno : 0;
}

static const struct ioctl_row plain = { "", RTF_UP, 0x0a1e0000, 0, 0xffff0000, AF_INET, AF_INET,
                                        dev_lo, 0 };

/* Runs in the child as an ordinary user, and its result is the child's exit status: 0 when adding
   and deleting are both refused with EPERM. The route exists at that time, so the deletion is
   refused for the user and not for want of a route. */
static int add_as_user(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    return route_ioctl(u, SIOCADDRT, &plain, NULL) == EPERM &&
                   route_ioctl(u, SIOCDELRT, &plain, NULL) == EPERM
               ? 0
               : 1;
}

static void route_ioctls(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    for (unsigned i = 0; i < sizeof ioctl_rows / sizeof ioctl_rows[0]; i++)
        is_int(route_ioctl(u, SIOCADDRT, &ioctl_rows[i], NULL), ioctl_rows[i].want,
               "SIOCADDRT, %s", ioctl_rows[i].what);

    /* The metric is the priority + 1; MTU, window and initial RTT are metrics of the route. */
    struct route_ioctl_record extra;
    memset(&extra, 0, sizeof extra);
    extra.metric = 5;
    extra.mtu = 1500;
    extra.window = 8192;
    extra.irtt = 100;
    /* The MTU, window and RTT come with a flag each. The listing afterwards is expected to show
       RTF_UP alone, so these flags belong to the request and not to the route. */
    extra.flags = RTF_MTU | RTF_WINDOW | RTF_IRTT;
    int added = route_ioctl(u, SIOCADDRT, &plain, &extra);
    int fl = proc_route_flags(0x0a1e0000, 0xffff0000);
    /* Columns 6, 8, 9 and 10 are the metric, MTU, window and initial RTT. A metric of 5 is stored
       as priority 4, and 4 is what the file lists. */
    ok(added == 0 && fl == RTF_UP && !strcmp(route_fields[0], "lo") &&
           !strcmp(route_fields[6], "4") && !strcmp(route_fields[8], "1500") &&
           !strcmp(route_fields[9], "8192") && !strcmp(route_fields[10], "100"),
       "metric 5, MTU 1500, window 8192, IRTT 100: listed as metric 4 and those (%s %s %s %s)",
       route_fields[6], route_fields[8], route_fields[9], route_fields[10]);
    is_int(route_ioctl(u, SIOCADDRT, &plain, &extra), EEXIST, "the same route again: EEXIST");
    int code = in_child_as_user(add_as_user);
    ok(WIFEXITED(code) && WEXITSTATUS(code) == 0, "an ordinary user's SIOCADDRT, SIOCDELRT: EPERM");
    /* Passing `extra` again gives the deletion the same metric of 5, so it names the priority the
       route was added with. */
    is_int(route_ioctl(u, SIOCDELRT, &plain, &extra), 0, "SIOCDELRT with the metric");

    /* A gateway that is a local address, without the universe scope the flag would give a
       remote one: listed with the gateway flag. */
    struct ioctl_row via = plain;
    via.flags = RTF_UP | RTF_GATEWAY;
    via.gateway = 0x7f000001;
    /* With no device named, the kernel has to find one by looking up the route to the gateway. */
    via.dev = NULL;
    added = route_ioctl(u, SIOCADDRT, &via, NULL);
    fl = proc_route_flags(0x0a1e0000, 0xffff0000);
    ok(added == 0 && fl == (RTF_UP | RTF_GATEWAY), "a gateway route via 127.0.0.1 (flags %#x)", fl);
    route_ioctl(u, SIOCDELRT, &via, NULL);

    /* A gateway on a link-scope route: reached with the gateway flag (a universe route); without
       it the route is of link scope itself and its gateway needs a host-scope route. */
    struct route_spec on_link = { "", RTNL_NEW_ROUTE, RTN_UNICAST, 253, 16, 254, 3,
                                  NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE, 1, 0x0a620000, 0, 0,
                                  0, 0, 0, 0 };
    int link_added = route_request(&on_link);
    via.gateway = 0x0a620001;
    via.flags = RTF_UP;
    /* The attempt that must fail comes first. Were it to succeed, the same route asked for with
       the flag would already exist. */
    int without = route_ioctl(u, SIOCADDRT, &via, NULL);
    via.flags = RTF_UP | RTF_GATEWAY;
    added = route_ioctl(u, SIOCADDRT, &via, NULL);
    fl = proc_route_flags(0x0a1e0000, 0xffff0000);
    ok(link_added == 0 && without == ENETUNREACH && added == 0 && fl == (RTF_UP | RTF_GATEWAY),
       "a gateway reached by a link-scope route: without the flag ENETUNREACH (%d), with it "
       "added", without);
    route_ioctl(u, SIOCDELRT, &via, NULL);
    /* The specification that added the route now deletes it: its type, scope, protocol and
       interface are unchanged, so they match, and the flags for creating are dropped. */
    on_link.msg = RTNL_DEL_ROUTE;
    on_link.flags = 0;
    route_request(&on_link);

    /* An alias label names the device and, by its address, the preferred source. */
    struct ioctl_row alias = plain;
    alias.dev = dev_alias2;
    int set = if_addr_req(u, SIOCSIFADDR, "lo:2", 0x0a4d0001, NULL);
    added = route_ioctl(u, SIOCADDRT, &alias, NULL);
    int listed = dump(RTNL_GET_ROUTE, 0x0a1e0000, 16, NULL, 0);
    ok(set == 0 && added == 0 && listed == 1 && match.prefsrc == htonl(0x0a4d0001) &&
           match.oif == 1,
       "SIOCADDRT dev lo:2: lo, with lo:2's address as preferred source");
    route_ioctl(u, SIOCDELRT, &alias, NULL);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo:2");
    /* The record was zeroed, so this sets flags without IFF_UP on lo:2. Taking an alias down
       removes its address, as addresses() checks with lo:1, so nothing of the alias is left. */
    ioctl(u, SIOCSIFFLAGS, &ifr);
    errno = 0;
    /* The number right after SIOCDELRT. errno is cleared first, so the EINVAL can only come from
       this call. */
    ok(ioctl(u, 0x890D, &ifr) < 0 && errno == EINVAL, "another route command, 0x890D: EINVAL");
    close(u);
}

/* An ordinary user's address requests: reading lo's address works, each set is EACCES. */
static int address_requests_as_user(void)
{
    /* Each check sets a bit of the result, which becomes the exit status of the child, so a
       failure shows which request it was: 0x04, for example, is the netmask. The refusals are
       EACCES here, where the route ioctls give EPERM. */
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned got = 0;
    int bad = !(if_addr_req(u, SIOCGIFADDR, "lo", 0, &got) == 0 && got == 0x7f000001);
    bad |= (if_addr_req(u, SIOCSIFADDR, "lo:3", 0x0a030303, NULL) != -EACCES) << 1;
    bad |= (if_addr_req(u, SIOCSIFNETMASK, "lo", 0xffff0000, NULL) != -EACCES) << 2;
    bad |= (if_addr_req(u, SIOCSIFBRDADDR, "lo", 0x7fffffff, NULL) != -EACCES) << 3;
    bad |= (if_addr_req(u, SIOCSIFDSTADDR, "lo", 0x7f000002, NULL) != -EACCES) << 4;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo:3");
    /* The ! is applied before the shift, so bit 5 is set when the request succeeds or fails with
       another errno. */
    bad |= !(ioctl(u, SIOCSIFFLAGS, &ifr) < 0 && errno == EACCES) << 5;
    return bad;
}

static void addresses(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned mask = 0, brd = 0, got = 0;
    /* Setting an address gives it the mask of its class: 10.x is class A, 255.0.0.0. No broadcast
       address is made on lo, so 0 is read back. */
    ok(if_addr_req(u, SIOCSIFADDR, "lo:1", 0x0a010203, NULL) == 0 &&
           if_addr_req(u, SIOCGIFNETMASK, "lo:1", 0, &mask) == 0 &&
           if_addr_req(u, SIOCGIFBRDADDR, "lo:1", 0, &brd) == 0 && mask == 0xff000000 &&
           brd == 0,
       "10.1.2.3 on lo:1: class A's mask %08x, no broadcast on lo (%08x)", mask, brd);
    /* A second SIOCSIFADDR on the label replaces the address: the interface list below shows one
       record for lo:1, not two. */
    ok(if_addr_req(u, SIOCSIFADDR, "lo:1", 0xc0a80101, NULL) == 0 &&
           if_addr_req(u, SIOCGIFNETMASK, "lo:1", 0, &mask) == 0 && mask == 0xffffff00,
       "192.168.1.1 on lo:1: class C's mask %08x", mask);
    /* The interface list has a record an address, named by its label: lo's, then lo:1's. */
    static struct ifreq list[8];
    /* With a null buffer the call stores nothing and returns the size the whole list needs: two
       records of 32 bytes, 64. */
    struct ifconf ifc = { 0, 0 };
    int need = ioctl(u, SIOCGIFCONF, &ifc) == 0 ? ifc.ifc_len : -1;
    ifc.ifc_len = sizeof list;
    ifc.ifc_buf = (unsigned)(unsigned long)list;
    int listed = ioctl(u, SIOCGIFCONF, &ifc) == 0 ? ifc.ifc_len : -1, found = 0;
    /* A failed call left -1 in `listed`, and -1 / 32 is 0, so the loop does not run. `found`
       counts the two expected records by name and address together, so a label with the other's
       address is not counted. */
    for (int i = 0; i < listed / 32; i++) {
        struct sockaddr_in a;
        memcpy(&a, &list[i].u.addr, sizeof a);
        found += (!strcmp(list[i].ifr_name, "lo") && a.sin_addr.s_addr == htonl(0x7f000001)) ||
                 (!strcmp(list[i].ifr_name, "lo:1") && a.sin_addr.s_addr == htonl(0xc0a80101) &&
                  a.sin_family == AF_INET);
    }
    ok(need == 64 && listed == 64 && found == 2,
       "SIOCGIFCONF: 64 bytes, lo with 127.0.0.1 and lo:1 with 192.168.1.1 (%d, %d, %d)", need,
       listed, found);
    /* 40 bytes hold one record of 32 and 8 bytes more. Only whole records are stored, and the
       returned length says 32. */
    ifc.ifc_len = 40;
    ok(ioctl(u, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len == 32 && !strcmp(list[0].ifr_name, "lo"),
       "with room for one and a half records: the first only, 32 bytes");
    /* Its broadcast and destination (peer) addresses. */
    unsigned peer = 0, local = 0;
    /* The broadcast address is checked twice: as the request reads it back, and by the route that
       setting it makes in the local table. */
    ok(if_addr_req(u, SIOCSIFBRDADDR, "lo:1", 0xc0a801ff, NULL) == 0 &&
           if_addr_req(u, SIOCGIFBRDADDR, "lo:1", 0, &brd) == 0 && brd == 0xc0a801ff &&
           local_routes(0xc0a801ff, 32, RTN_BROADCAST) == 1,
       "SIOCSIFBRDADDR 192.168.1.255: read back, and a BROADCAST route in the local table");
    ok(if_addr_req(u, SIOCSIFDSTADDR, "lo:1", 0xc0a80163, NULL) == 0 &&
           if_addr_req(u, SIOCGIFDSTADDR, "lo:1", 0, &peer) == 0 && peer == 0xc0a80163 &&
           if_addr_req(u, SIOCGIFADDR, "lo:1", 0, &local) == 0 && local == 0xc0a80101,
       "SIOCSIFDSTADDR 192.168.1.99: read back, the local address kept (%08x)", local);
    is_int(if_addr_req(u, SIOCSIFDSTADDR, "lo:1", 0xf0000001, NULL), -EINVAL,
           "a destination address of class E: EINVAL");
    is_int(if_addr_req(u, SIOCSIFADDR, "lo:1", 0xe0000001, NULL), -EINVAL,
           "224.0.0.1 is refused: EINVAL");
    is_int(if_addr_req(u, SIOCSIFNETMASK, "lo:1", 0xff00ff00, NULL), -EINVAL,
           "a netmask with a hole, 255.0.255.0: EINVAL");
    is_int(if_addr_req(u, SIOCGIFADDR, "lo:9", 0, NULL), -EADDRNOTAVAIL,
           "a label without an address: EADDRNOTAVAIL");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo:1");
    /* The comma gives the middle term the value 1 whatever flags remain, so the chain goes on to
       the request that sets them. The other flags are kept as they were read, and only IFF_UP is
       cleared. */
    int down = ioctl(u, SIOCGIFFLAGS, &ifr) == 0 && (ifr.u.flags &= ~IFF_UP, 1) &&
               ioctl(u, SIOCSIFFLAGS, &ifr) == 0;
    ok(down && if_addr_req(u, SIOCGIFADDR, "lo:1", 0, NULL) == -EADDRNOTAVAIL &&
           if_addr_req(u, SIOCGIFADDR, "lo", 0, &got) == 0 && got == 0x7f000001,
       "lo:1 taken down loses its address; lo keeps 127.0.0.1 (%08x)", got);
    close(u);

    const unsigned excl = NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE;
    is_int(address_op(RTNL_NEW_ADDRESS, excl, 0xc0a80701, 24), 0, "RTM_NEWADDR 192.168.7.1/24");
    is_int(address_op(RTNL_NEW_ADDRESS, excl, 0xc0a80701, 24), -EEXIST, "the same again: EEXIST");
    int f1 = -1, f2 = -1;
    ok(address_op(RTNL_NEW_ADDRESS, excl, 0xc0a80702, 24) == 0 &&
           dump(RTNL_GET_ADDRESS, 0xc0a80701, 0, &f1, 1) == 1 &&
           dump(RTNL_GET_ADDRESS, 0xc0a80702, 0, &f2, 0) == 1 && !(f1 & IFA_F_SECONDARY) &&
           (f2 & IFA_F_SECONDARY),
       "192.168.7.2/24 after it is a secondary (flags %#x, %#x)", f1, f2);
    ok(address_op(RTNL_DEL_ADDRESS, 0, 0xc0a80701, 24) == 0 &&
           dump(RTNL_GET_ADDRESS, 0xc0a80701, 0, NULL, 0) == 0 &&
           dump(RTNL_GET_ADDRESS, 0xc0a80702, 0, NULL, 0) == 0,
       "deleting the primary takes the secondary with it");

    /* Two addresses labelled lo: a get of family 2 picks the one of the address it names,
       else the label's first. */
    u = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned m1 = 0, m2 = 0;
    ok(address_op(RTNL_NEW_ADDRESS, excl, 0xac140001, 16) == 0 &&
           if_addr_req(u, SIOCGIFNETMASK, "lo", 0xac140001, &m2) == 0 && m2 == 0xffff0000 &&
           if_addr_req(u, SIOCGIFNETMASK, "lo", 0x01020304, &m1) == 0 && m1 == 0xff000000,
       "lo's netmask by 172.20.0.1: its /16 (%08x); by another address: 127.0.0.1's /8 (%08x)",
       m2, m1);
    address_op(RTNL_DEL_ADDRESS, 0, 0xac140001, 16);
    is_int(if_addr_req(u, SIOCGIFADDR, "nosuch0", 0, NULL), -ENODEV, "an unknown device: ENODEV");
    close(u);
    int code = in_child_as_user(address_requests_as_user);
    ok(WIFEXITED(code) && WEXITSTATUS(code) == 0,
       "an ordinary user reads lo's address, and its sets are refused with EACCES (%#x)",
       WIFEXITED(code) ? WEXITSTATUS(code) : -1);
}

/* --- address requests through routing netlink ------------------------------------------------- */

#define IFA_LABEL 3

/* An address request on interface `index`: IFA_LOCAL when local, IFA_ADDRESS when address,
   IFA_LABEL when label, an attribute of type 7 when odd, the message cut to `cut` bytes when
   nonzero. */
/* The scope of the next address added by addr_request. */
static int addr_scope;

/* Sends an address message built from optional parts: `local` or `address` of 0 and a null label
   leave their attributes out. `odd` adds an attribute of type 7. The scope comes from addr_scope,
   which stays set from call to call until it is changed back. Deletions carry no flags besides the
   two transact adds. */
static int addr_request(int type, int prefix, int index, unsigned local, unsigned address,
                        const char *label, int odd, int cut)
{
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 16 + sizeof(struct addr_body);
    r.h.type = (unsigned short)type;
    r.h.flags = type == RTNL_NEW_ADDRESS ? NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE : 0;
    struct addr_body *b = (struct addr_body *)r.body;
    b->family = AF_INET;
    b->prefixlen = (unsigned char)prefix;
    b->scope = (unsigned char)addr_scope;
    b->index = index;
    unsigned l = htonl(local), a = htonl(address);
    if (local)
        put_attr(&r, IFA_LOCAL, &l, 4);
    if (address)
        put_attr(&r, IFA_ADDRESS, &a, 4);
    /* The terminator is sent with the label, hence the 1 added to its length. */
    if (label)
        put_attr(&r, IFA_LABEL, label, (int)strlen(label) + 1);
    if (odd)
        put_attr(&r, 7, &l, 4);
    /* Comes last because put_attr has raised the length by then. A cut of 20 leaves the 16-byte
       header and 4 of the 8 bytes of the body. */
    if (cut)
        r.h.length = (unsigned)cut;
    return transact(&r);
}

/* The local addresses of lo in an address dump, in its order, as hexadecimal words. */
static const char *lo_addresses(void)
{
    /* The text is static and overwritten by the next call. When the dump breaks off, what was
       gathered so far is returned, and the comparison in address_requests shows what is missing. */
    static char order[256];
    order[0] = 0;
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 16 + sizeof(struct addr_body);
    r.h.type = RTNL_GET_ADDRESS;
    r.h.flags = NETLINK_F_REQUEST | NETLINK_F_DUMP;
    r.h.sequence = ++seq;
    r.body[0] = AF_INET;
    struct netlink_address kernel = { NETLINK_FAMILY, 0, 0, 0 };
    sendto(nl, &r, r.h.length, 0, (struct sockaddr *)&kernel, sizeof kernel);
    static unsigned char buf[8192];
    for (;;) {
        int n = (int)recv(nl, buf, sizeof buf, 0);
        if (n < 16)
            return order;
        for (int at = 0; at + 16 <= n;) {
            struct netlink_header *h = (struct netlink_header *)(buf + at);
            if (h->length < 16 || at + (int)h->length > n)
                return order;
            at += NETLINK_ALIGN(h->length);
            if (h->sequence != seq)
                continue;
            /* The end of the dump and an error both arrive as another message type, and either
               ends the list. */
            if (h->type != RTNL_NEW_ADDRESS)
                return order;
            const struct addr_body *b = (const struct addr_body *)(h + 1);
            const struct rtattr *a = attr(h, sizeof *b, IFA_LOCAL);
            unsigned v = 0;
            if (a)
                memcpy(&v, a + 1, 4);
            /* An entry needs at most 10 bytes: a blank, eight digits and the terminator. One that
               would not fit is left out instead of being cut. */
            if (b->index == 1 && strlen(order) + 10 < sizeof order)
                snprintf(order + strlen(order), 10, "%s%08x", order[0] ? " " : "", ntohl(v));
        }
    }
}

static const struct addr_row {
    const char *what;
    /* For the deletions, what is left at 0 or NULL is not compared: the row with label lo:6 names
       no address at all, so it is the label that keeps it from matching. */
    int type, prefix, index;
    unsigned local, address;
    const char *label;
    int odd, cut, want;
} addr_rows[] = {
    { "RTM_NEWADDR without IFA_LOCAL: EINVAL", RTNL_NEW_ADDRESS, 16, 1, 0, 0x0a370001, NULL, 0, 0,
      -EINVAL },
    { "RTM_NEWADDR with prefix length 33: EINVAL", RTNL_NEW_ADDRESS, 33, 1, 0x0a370001, 0, NULL, 0,
      0, -EINVAL },
    { "RTM_NEWADDR on an interface nobody has: ENODEV", RTNL_NEW_ADDRESS, 16, 99, 0x0a370001, 0,
      NULL, 0, 0, -ENODEV },
    { "an address message shorter than its body: EINVAL", RTNL_NEW_ADDRESS, 16, 1, 0, 0, NULL, 0,
      20, -EINVAL },
    { "an attribute of type 7, past the addresses' highest: EINVAL", RTNL_NEW_ADDRESS, 16, 1,
      0x0a370001, 0, NULL, 1, 0, -EINVAL },
    { "RTM_DELADDR on an interface without IPv4: EADDRNOTAVAIL", RTNL_DEL_ADDRESS, 16, 99,
      0x0a370001, 0, NULL, 0, 0, -EADDRNOTAVAIL },
    { "RTM_DELADDR of an address lo has not: EADDRNOTAVAIL", RTNL_DEL_ADDRESS, 16, 1, 0x0a370001,
      0, NULL, 0, 0, -EADDRNOTAVAIL },
    { "RTM_NEWADDR 10.55.0.1/16 labelled lo:5", RTNL_NEW_ADDRESS, 16, 1, 0x0a370001, 0, "lo:5", 0,
      0, 0 },
    { "RTM_DELADDR by another label: EADDRNOTAVAIL", RTNL_DEL_ADDRESS, 16, 1, 0, 0, "lo:6", 0, 0,
      -EADDRNOTAVAIL },
    { "RTM_DELADDR by an address of its subnet with another prefix length: EADDRNOTAVAIL",
      RTNL_DEL_ADDRESS, 24, 1, 0, 0x0a370101, NULL, 0, 0, -EADDRNOTAVAIL },
};

static void address_requests(void)
{
    for (unsigned i = 0; i < sizeof addr_rows / sizeof addr_rows[0]; i++) {
        const struct addr_row *a = &addr_rows[i];
        is_int(addr_request(a->type, a->prefix, a->index, a->local, a->address, a->label, a->odd,
                            a->cut),
               a->want, "%s", a->what);
    }
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned got = 0, mask = 0;
    ok(if_addr_req(u, SIOCGIFADDR, "lo:5", 0, &got) == 0 && got == 0x0a370001 &&
           if_addr_req(u, SIOCGIFNETMASK, "lo:5", 0, &mask) == 0 && mask == 0xffff0000,
       "the label is the alias the address requests name (%08x/%08x)", got, mask);
    is_int(addr_request(RTNL_DEL_ADDRESS, 16, 1, 0, 0x0a370101, NULL, 0, 0), 0,
           "RTM_DELADDR by an address of its subnet and its prefix length");
    is_int(addr_request(RTNL_NEW_ADDRESS, 16, 1, 0x0a380001, 0, "lo:abcdefghijklmnop", 0, 0), 0,
           "RTM_NEWADDR with a label of 19 characters");
    /* A label holds 15 characters and a terminator. Of "lo:abcdefghijklmnop" that leaves "lo:" and
       the twelve letters up to l, the name asked for here. */
    ok(if_addr_req(u, SIOCGIFADDR, "lo:abcdefghijkl", 0, &got) == 0 && got == 0x0a380001,
       "which keeps its first 15");
    addr_request(RTNL_DEL_ADDRESS, 16, 1, 0x0a380001, 0, NULL, 0, 0);
    close(u);

    /* Primaries are kept by scope, the widest number first: 127.0.0.1 (host), then one of link
       scope added after one of universe scope, then that one; a secondary last. */
    addr_request(RTNL_NEW_ADDRESS, 16, 1, 0x0a3c0001, 0, NULL, 0, 0);
    addr_scope = 253;
    addr_request(RTNL_NEW_ADDRESS, 16, 1, 0x0a3d0001, 0, NULL, 0, 0);
    addr_scope = 0;
    addr_request(RTNL_NEW_ADDRESS, 16, 1, 0x0a3c0002, 0, NULL, 0, 0);
    const char *order = lo_addresses();
    is_str(order, "7f000001 0a3d0001 0a3c0001 0a3c0002", "lo's addresses in the dump's order");
    addr_request(RTNL_DEL_ADDRESS, 16, 1, 0x0a3d0001, 0, NULL, 0, 0);
    addr_request(RTNL_DEL_ADDRESS, 16, 1, 0x0a3c0001, 0, NULL, 0, 0);
}

/* --- the routes of an address, and the notifications ------------------------------------------ */

#define IFA_BROADCAST 4
/* The groups are given to bind as a mask of bits: 0x10 is bit 4 and 0x40 bit 6, the fifth and the
   seventh group. */
#define GROUP_IPV4_IFADDR 0x10
#define GROUP_IPV4_ROUTE 0x40

/* What a member of the address and route groups has been told since the last call: the
   messages of each type, and whether every one was the kernel's own (pid 0, sequence 0) or the
   requester's (`pid`, `sequence`); route messages are also checked for table and protocol. */
struct told {
    /* `good` starts at 1 and is cleared by any message that does not fit. It stays 1 when nothing
       was heard, so the tests check the counts beside it. */
    int newaddr, deladdr, newroute, delroute, other, good;
};

/* Empties the queue of `mon` without waiting and counts what was in it. The notifications of a
   request are expected to be queued by the time its acknowledgement has been read, so a call right
   after the request sees them all, and the next call starts from an empty queue. */
static struct told heard(int mon, unsigned pid, unsigned sequence, int table, int protocol)
{
    struct told t = { 0, 0, 0, 0, 0, 1 };
    static unsigned char buf[8192];
    int n;
    while ((n = (int)recv(mon, buf, sizeof buf, MSG_DONTWAIT)) >= 16) {
        for (int at = 0; at + 16 <= n;) {
            struct netlink_header *h = (struct netlink_header *)(buf + at);
            /* Leaves the current datagram only; the outer loop goes on with the next. */
            if (h->length < 16 || at + (int)h->length > n)
                break;
            at += NETLINK_ALIGN(h->length);
            t.good &= h->pid == pid && h->sequence == sequence && h->flags == 0;
            if (h->type == RTNL_NEW_ROUTE || h->type == RTNL_DEL_ROUTE) {
                const struct rtmsg *m = (const struct rtmsg *)(h + 1);
                /* Only route messages have a table and protocol to compare; for address messages
                   the pid, sequence and flags above are the whole check. */
                t.good &= m->rtm_table == table && m->rtm_protocol == protocol;
                if (h->type == RTNL_NEW_ROUTE)
                    t.newroute++;
                else
                    t.delroute++;
            } else if (h->type == RTNL_NEW_ADDRESS) {
                t.newaddr++;
            } else if (h->type == RTNL_DEL_ADDRESS) {
                t.deladdr++;
            } else {
                t.other++;
            }
        }
    }
    return t;
}

/* An address of 192.168.9.0/24 on lo, with broadcast address 192.168.9.255. */
static int address_with_broadcast(int type, unsigned addr)
{
    /* IFA_ADDRESS is not sent, so the address has no peer of its own. A deletion leaves the
       broadcast address out and matches by the local address. */
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 16 + sizeof(struct addr_body);
    r.h.type = (unsigned short)type;
    r.h.flags = type == RTNL_NEW_ADDRESS ? NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE : 0;
    struct addr_body *b = (struct addr_body *)r.body;
    b->family = AF_INET;
    b->prefixlen = 24;
    b->index = 1;
    unsigned a = htonl(addr), brd = htonl(0xc0a809ff);
    put_attr(&r, IFA_LOCAL, &a, 4);
    if (type == RTNL_NEW_ADDRESS)
        put_attr(&r, IFA_BROADCAST, &brd, 4);
    return transact(&r);
}

/* The routes of the local table to dst/len of the type, as a dump lists them. */
static int local_routes(unsigned dst, int len, int type)
{
    /* dump() takes the table and type from these two variables, and its other callers count on the
       main table and any type, so both are put back before returning. `match` keeps the details of
       the route found until the next dump that matches. */
    want_table = RT_TABLE_LOCAL;
    want_type = type;
    int n = dump(RTNL_GET_ROUTE, dst, len, NULL, 0);
    want_table = RT_TABLE_MAIN;
    want_type = 0;
    return n;
}

static void address_routes(void)
{
    /* A separate socket joins the groups, so that the notifications do not land among the answers
       read from `nl`. */
    int mon = socket(AF_NETLINK, SOCK_RAW, 0);
    struct netlink_address groups = { NETLINK_FAMILY, 0, 0, GROUP_IPV4_IFADDR | GROUP_IPV4_ROUTE };
    ok(mon >= 0 && bind(mon, (struct sockaddr *)&groups, sizeof groups) == 0,
       "a member of the address and route groups");
    const unsigned a1 = 0xc0a80901, a2 = 0xc0a80902, net = 0xc0a80900, brd = 0xc0a809ff;

    is_int(address_with_broadcast(RTNL_NEW_ADDRESS, a1), 0,
           "RTM_NEWADDR 192.168.9.1/24 broadcast 192.168.9.255 on lo");
    struct told t = heard(mon, 0, 0, RT_TABLE_LOCAL, RTPROT_KERNEL);
    ok(t.good && t.newaddr == 1 && t.newroute == 4 && t.deladdr + t.delroute + t.other == 0,
       "the members hear the address and four kernel routes of the local table (%d, %d)",
       t.newaddr, t.newroute);
    int l1 = local_routes(a1, 32, RTN_LOCAL);
    /* The details in `match` belong to the last dump that matched, so each lookup is checked
       before the next one is made. */
    ok(l1 == 1 && match.scope == 254 && match.protocol == RTPROT_KERNEL &&
           match.prefsrc == htonl(a1) && match.oif == 1,
       "LOCAL 192.168.9.1/32: host scope, kernel-made, preferred source itself, lo");
    int b1 = local_routes(brd, 32, RTN_BROADCAST);
    ok(b1 == 1 && match.scope == 253 && match.prefsrc == htonl(a1),
       "BROADCAST 192.168.9.255/32, link scope, once although asked for twice");
    ok(local_routes(net, 32, RTN_BROADCAST) == 1 && local_routes(net, 24, RTN_LOCAL) == 1 &&
           match.scope == 254 && dump(RTNL_GET_ROUTE, net, 24, NULL, 0) == 0,
       "BROADCAST 192.168.9.0/32, and the prefix as LOCAL in the local table (lo is loopback)");

    is_int(address_with_broadcast(RTNL_NEW_ADDRESS, a2), 0, "192.168.9.2/24, a secondary");
    t = heard(mon, 0, 0, RT_TABLE_LOCAL, RTPROT_KERNEL);
    ok(t.good && t.newaddr == 1 && t.newroute == 1 && local_routes(a2, 32, RTN_LOCAL) == 1 &&
           match.prefsrc == htonl(a1),
       "a secondary adds its LOCAL route only, made on behalf of the primary (%d)", t.newroute);
    is_int(address_with_broadcast(RTNL_DEL_ADDRESS, a2), 0, "RTM_DELADDR of the secondary");
    t = heard(mon, 0, 0, RT_TABLE_LOCAL, RTPROT_KERNEL);
    ok(t.good && t.deladdr == 1 && t.delroute == 1 && local_routes(a2, 32, RTN_LOCAL) == 0 &&
           local_routes(brd, 32, RTN_BROADCAST) == 1,
       "its LOCAL route goes; the broadcast route the primary shares stays (%d)", t.delroute);
    is_int(address_with_broadcast(RTNL_DEL_ADDRESS, a1), 0, "RTM_DELADDR of the primary");
    t = heard(mon, 0, 0, RT_TABLE_LOCAL, RTPROT_KERNEL);
    ok(t.good && t.deladdr == 1 && t.delroute == 4 && local_routes(a1, 32, RTN_LOCAL) == 0 &&
           local_routes(brd, 32, RTN_BROADCAST) == 0 && local_routes(net, 32, RTN_BROADCAST) == 0 &&
           local_routes(net, 24, RTN_LOCAL) == 0,
       "with the primary all four routes go (%d)", t.delroute);

    /* A route request's notification names the requester; with echo it gets one too. */
    struct netlink_address me;
    socklen_t len = sizeof me;
    /* Gives the address the kernel chose for `nl`. Its pid is what notifications of this socket's
       requests carry, in place of the 0 seen for the address routes. */
    getsockname(nl, (struct sockaddr *)&me, &len);
    int r = route_op(RTNL_NEW_ROUTE, NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE | NETLINK_F_ECHO,
                     0x0a000000, 8, -1);
    int echoed = echoes;
    /* `seq` still is the sequence of the route request just made. Another request in between would
       change it and make a right notification look wrong. */
    t = heard(mon, me.pid, seq, RT_TABLE_MAIN, RTPROT_BOOT);
    ok(r == 0 && echoed == 1 && t.good && t.newroute == 1 && t.newaddr + t.delroute == 0,
       "RTM_NEWROUTE with echo: the requester and the members are told, with its pid and "
       "sequence (%d, %d)", echoed, t.newroute);
    r = route_op(RTNL_DEL_ROUTE, 0, 0x0a000000, 8, -1);
    echoed = echoes;
    t = heard(mon, me.pid, seq, RT_TABLE_MAIN, RTPROT_BOOT);
    ok(r == 0 && echoed == 0 && t.good && t.delroute == 1,
       "RTM_DELROUTE without echo: the members only (%d)", t.delroute);
    close(mon);

    /* A member that does not read is overrun: one ENOBUFS, then what its queue held; while
       that is not read to its end nothing more is delivered, afterwards deliveries resume. */
    mon = socket(AF_NETLINK, SOCK_RAW, 0);
    struct netlink_address routes_only = { NETLINK_FAMILY, 0, 0, GROUP_IPV4_ROUTE };
    bind(mon, (struct sockaddr *)&routes_only, sizeof routes_only);
    int small = 1024;
    /* The small receive buffer is what makes the 20 notifications below overrun the socket: fewer
       than 20 are expected to be queued. */
    setsockopt(mon, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const unsigned excl = NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE;
    for (int i = 0; i < 20; i++)
        route_op(RTNL_NEW_ROUTE, excl, 0x0a320000 | (unsigned)i << 8, 24, -1);
    static unsigned char buf[512];
    errno = 0;
    /* The overrun is reported once, as an error of the first receive. errno is copied in the same
       declaration, before the next receive can change it. */
    int first = (int)recv(mon, buf, sizeof buf, MSG_DONTWAIT), first_errno = errno;
    /* Takes one message and leaves the rest, so that the route added on the next line comes while
       the queue still has unread messages. */
    int queued = recv(mon, buf, sizeof buf, MSG_DONTWAIT) > 0;
    route_op(RTNL_NEW_ROUTE, excl, 0x0a330000, 24, -1); /* while congested: lost */
    int lost_came = 0;
    while (recv(mon, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        const struct rtattr *l = attr((struct netlink_header *)buf, sizeof(struct rtmsg), RTA_DST);
        unsigned lv = 0;
        if (l)
            memcpy(&lv, l + 1, 4);
        lost_came |= lv == htonl(0x0a330000);
        queued++;
    }
    route_op(RTNL_NEW_ROUTE, excl, 0x0a340000, 24, -1); /* after the queue emptied */
    int after = (int)recv(mon, buf, sizeof buf, MSG_DONTWAIT);
    const struct rtattr *d =
        after > 0 ? attr((struct netlink_header *)buf, sizeof(struct rtmsg), RTA_DST) : NULL;
    unsigned v = 0;
    if (d)
        memcpy(&v, d + 1, 4);
    ok(first == -1 && first_errno == ENOBUFS && queued >= 1 && queued < 20 && !lost_came &&
           v == htonl(0x0a340000) && recv(mon, buf, sizeof buf, MSG_DONTWAIT) == -1,
       "an overrun member: ENOBUFS once, the %d queued, none while those were unread, then "
       "the next", queued);
    for (int i = 0; i < 20; i++)
        route_op(RTNL_DEL_ROUTE, 0, 0x0a320000 | (unsigned)i << 8, 24, -1);
    route_op(RTNL_DEL_ROUTE, 0, 0x0a330000, 24, -1);
    route_op(RTNL_DEL_ROUTE, 0, 0x0a340000, 24, -1);
    close(mon);
}

/* --- /proc texts read in pieces --------------------------------------------------------------- */

/* The file read `piece` bytes a call equals the file read in one go. */
static int same_in_pieces(const char *path, int piece)
{
    static char whole[16384], parts[16384];
    /* Two separate readings are compared, so the file must not change between them. A file that is
       empty or cannot be read counts as a failure. */
    int n = read_text(path, whole, sizeof whole);
    int fd = open(path, O_RDONLY, 0);
    if (n <= 0 || fd < 0)
        return 0;
    int len = 0, r;
    /* Asks for `piece` bytes each time and stops before a piece could run past the buffer. */
    while (len + piece < (int)sizeof parts && (r = read(fd, parts + len, piece)) > 0)
        len += r;
    close(fd);
    if (len != n || memcmp(whole, parts, n) != 0) {
        diag("%s in pieces of %d: %d bytes, at once %d", path, piece, len, n);
        return 0;
    }
    return 1;
}

/* 100 routes over two prefix lengths: 10.N.0.0/16 for N below 60, 10.60.N.0/24 after. */
#define MANY 100
static unsigned many_dst(int i, int *len)
{
    *len = i < 60 ? 16 : 24;
    return i < 60 ? 0x0a000000 | (unsigned)i << 16 : 0x0a3c0000 | (unsigned)(i - 60) << 8;
}

/* A route dump of `family` in the main table: how many of the MANY routes it lists, whether
   any came twice or another message broke in, and the receive calls it took. */
static int dump_many(int family, int *twice, int *calls)
{
    /* How often each of the routes has been seen, indexed by the i of many_dst. */
    static unsigned char seen[MANY];
    memset(seen, 0, sizeof seen);
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 16 + sizeof(struct rtmsg);
    r.h.type = RTNL_GET_ROUTE;
    r.h.flags = NETLINK_F_REQUEST | NETLINK_F_DUMP;
    r.h.sequence = ++seq;
    r.body[0] = (unsigned char)family;
    struct netlink_address kernel = { NETLINK_FAMILY, 0, 0, 0 };
    if (sendto(nl, &r, r.h.length, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0)
        return -1;
    static unsigned char buf[8192];
    int count = 0;
    *twice = 0;
    *calls = 0;
    for (;;) {
        int n = (int)recv(nl, buf, sizeof buf, 0);
        /* Each receive is one batch of the dump, so the count shows whether the kernel had to go
           on with the dump where it left off. */
        ++*calls;
        if (n < 16)
            return -1;
        for (int at = 0; at + 16 <= n;) {
            struct netlink_header *h = (struct netlink_header *)(buf + at);
            if (h->length < 16 || at + (int)h->length > n)
                return -1;
            at += NETLINK_ALIGN(h->length);
            /* A message that does not belong to the dump is added to `twice` as well, so one check
               for 0 covers both duplicates and strays. */
            if (h->sequence != seq || h->type == NETLINK_MSG_ERROR) {
                ++*twice;
                continue;
            }
            if (h->type == NETLINK_MSG_DONE)
                return count;
            const struct rtmsg *m = (const struct rtmsg *)(h + 1);
            const struct rtattr *d = attr(h, sizeof *m, RTA_DST);
            unsigned v = 0;
            if (d)
                memcpy(&v, d + 1, 4);
            for (int i = 0; i < MANY; i++) {
                int len;
                /* many_dst stores `len` while the second term is evaluated, and && guarantees that
                   this is before the third reads it. */
                if (m->rtm_table == RT_TABLE_MAIN && v == htonl(many_dst(i, &len)) &&
                    m->rtm_dst_len == len) {
                    *twice += seen[i]++ != 0;
                    count++;
                }
            }
        }
    }
}

/* Adds the 100 routes once and uses them for the dumps, for the listing in /proc/net/route and for
   the readings in pieces, then deletes them. A table this long is what makes the dump need more
   than one receive. */
static void proc_pieces(void)
{
    /* Routes of the main table, so that /proc/net/route has lines over two zones and a dump
       needs several batches. */
    int added = 0;
    for (int i = 0; i < MANY; i++) {
        int len;
        unsigned d = many_dst(i, &len);
        /* The comparison binds before the assignment, so this counts the requests answered with 0. */
        added += route_op(RTNL_NEW_ROUTE, NETLINK_F_CREATE | NETLINK_F_EXCLUSIVE, d, len, -1) == 0;
    }
    int twice = 0, calls = 0;
    int listed = dump_many(AF_INET, &twice, &calls);
    ok(added == MANY && listed == MANY && !twice && calls > 1,
       "%d routes over /16 and /24 dumped once each over %d receives", listed, calls);
    listed = dump_many(0, &twice, &calls);
    ok(listed == MANY && !twice && calls > 1, "the same through a dump of family 0 (%d, %d)",
       listed, calls);
    /* Both fixed-line files as they are now, for the host's check of their formats. */
    static char text[16384];
    /* Sends a datagram so that the route cache has an entry to print besides its heading. */
    datagram_to(0x7f000001);
    int n = read_text("/proc/net/route", text, sizeof text);
    /* Both files have lines of exactly 128 bytes. Byte 127 of each is the newline, which is
       replaced by a terminator so that the line can be printed alone; the step of 128 does not
       depend on it. */
    for (int at = 0; at + 128 <= n; at += 128) {
        text[at + 127] = 0;
        diag("proc: net/route: %s", text + at);
    }
    n = read_text("/proc/net/rt_cache", text, sizeof text);
    for (int at = 0; at + 128 <= n; at += 128) {
        text[at + 127] = 0;
        diag("proc: net/rt_cache: %s", text + at);
    }
    int up = 0;
    for (int i = 0; i < MANY; i++) {
        int len;
        unsigned d = many_dst(i, &len);
        up += (proc_route_flags(d, len == 16 ? 0xffff0000 : 0xffffff00) & RTF_UP) != 0;
    }
    is_int(up, MANY, "/proc/net/route lists every one of them up");
    static const char *const files[] = { "/proc/net/route", "/proc/net/rt_cache",
                                         "/proc/net/netlink", "/proc/net/rt_cache_stat" };
    /* With lines of 128 bytes, 1 stops at every offset within a line, 100 ends at changing places
       inside them, 128 takes one line a call and 200 crosses from one line into the next. */
    static const int pieces[] = { 1, 100, 128, 200 };
    for (unsigned f = 0; f < sizeof files / sizeof files[0]; f++) {
        int good = 1;
        for (unsigned p = 0; p < sizeof pieces / sizeof pieces[0]; p++)
            good &= same_in_pieces(files[f], pieces[p]);
        ok(good, "%s read 1, 100, 128 and 200 bytes a call: the same text", files[f]);
    }
    for (int i = 0; i < MANY; i++) {
        int len;
        unsigned d = many_dst(i, &len);
        route_op(RTNL_DEL_ROUTE, 0, d, len, -1);
    }
}

/* --- the route cache through routing netlink -------------------------------------------------- */

static unsigned char reply[1024];
/* The RTA_SRC and RTA_OIF of the next get request, 0 for none. */
static unsigned get_src;
/* Both are set just before a get_route call and put back to 0 right after it; left set, they would
   change the key of the requests that follow. */
static int get_oif;

/* A get request for dst (RTA_IIF when iif, rtm_flags as given): the error of its answer, the
   route message kept in `reply`. */
static int get_route(unsigned dst, int iif, unsigned flags)
{
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.length = 16 + sizeof(struct rtmsg);
    r.h.type = RTNL_GET_ROUTE;
    struct rtmsg *m = (struct rtmsg *)r.body;
    m->rtm_family = AF_INET;
    m->rtm_flags = flags;
    unsigned d = htonl(dst);
    put_attr(&r, RTA_DST, &d, 4);
    if (iif)
        put_attr(&r, RTA_IIF, &iif, 4);
    unsigned src = htonl(get_src);
    if (get_src)
        put_attr(&r, RTA_SRC, &src, 4);
    if (get_oif)
        put_attr(&r, RTA_OIF, &get_oif, 4);
    /* Neither an acknowledgement nor a dump is asked for, so there is one answer: the route
       message or an error message. One receive is enough, provided the earlier requests were read
       to their end. */
    r.h.flags = NETLINK_F_REQUEST;
    r.h.sequence = ++seq;
    /* Cleared for each request, so after an error the message in `reply` has length 0, and attr()
       finds nothing in it instead of the attributes of an older answer. */
    memset(reply, 0, sizeof reply);
    struct netlink_address kernel = { NETLINK_FAMILY, 0, 0, 0 };
    if (sendto(nl, &r, r.h.length, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0)
        return -1000 - errno;
    static unsigned char buf[4096];
    int n = (int)recv(nl, buf, sizeof buf, 0);
    struct netlink_header *h = (struct netlink_header *)buf;
    if (n < 16 || h->sequence != seq)
        return -2000;
    if (h->type == NETLINK_MSG_ERROR)
        return ((struct netlink_error *)(h + 1))->error;
    /* An answer too long for `reply` is not kept; the result is still 0 and `reply` stays zeroed. */
    if (h->length <= sizeof reply)
        memcpy(reply, h, h->length);
    return 0;
}

/* Asks for single routes first and then dumps the cache those requests filled. The order counts:
   the first request, made with RTM_F_NOTIFY, leaves the entry that the first dump looks for. */
static void cache_requests(void)
{
    struct netlink_address me;
    socklen_t len = sizeof me;
    getsockname(nl, (struct sockaddr *)&me, &len);
    int r = get_route(0x7f000001, 0, RTM_F_NOTIFY);
    /* h and m point into `reply`, so after each get_route they show the new answer. The attribute
       pointers do not follow and are looked up again after a request. */
    const struct netlink_header *h = (const struct netlink_header *)reply;
    const struct rtmsg *m = (const struct rtmsg *)(h + 1);
    const struct rtattr *oif = attr(h, sizeof *m, RTA_OIF), *ps = attr(h, sizeof *m, RTA_PREFSRC);
    const struct rtattr *ci = attr(h, sizeof *m, RTA_CACHEINFO);
    int o = 0;
    unsigned p = 0;
    if (oif)
        memcpy(&o, oif + 1, 4);
    if (ps)
        memcpy(&p, ps + 1, 4);
    ok(r == 0 && h->type == RTNL_NEW_ROUTE && h->pid == me.pid && h->flags == 0 &&
           m->rtm_family == AF_INET && m->rtm_dst_len == 32 && m->rtm_src_len == 0 &&
           m->rtm_table == RT_TABLE_MAIN && m->rtm_type == RTN_LOCAL && m->rtm_scope == 0 &&
           m->rtm_protocol == 0 &&
           m->rtm_flags == (0x80000000u | 0x10000 | RTM_F_CLONED | RTM_F_NOTIFY),
       "RTM_GETROUTE 127.0.0.1 with RTM_F_NOTIFY: a LOCAL cached route, flags %#x", m->rtm_flags);
    /* The attribute's length is its 4-byte header and the whole structure of cache information.
       RTA_IIF is absent because the request named no input interface. */
    ok(o == 1 && p == htonl(0x7f000001) && !attr(h, sizeof *m, RTA_GATEWAY) && ci &&
           ci->length == 4 + sizeof(struct route_cacheinfo) && !attr(h, sizeof *m, RTA_IIF),
       "with lo as RTA_OIF, 127.0.0.1 as RTA_PREFSRC, its cache information, no gateway");
    r = get_route(0xffffffff, 0, 0);
    get_oif = 1;
    int r2 = get_route(0xffffffff, 0, 0);
    get_oif = 0;
    ok(r == -ENETUNREACH && r2 == 0 && m->rtm_type == RTN_BROADCAST &&
           m->rtm_flags == (0x80000000u | 0x10000000 | RTM_F_CLONED),
       "RTM_GETROUTE 255.255.255.255: without RTA_OIF no route (%d); through lo BROADCAST, "
       "flags %#x", r, m->rtm_flags);
    /* With a source given, that address is part of the cache key and is answered as RTA_SRC with a
       source length of 32; RTA_PREFSRC would repeat it and is left out. */
    get_src = 0x7f000001;
    r = get_route(0x7f000001, 0, 0);
    get_src = 0;
    const struct rtattr *sa = attr(h, sizeof *m, RTA_SRC);
    unsigned sv = 0;
    if (sa)
        memcpy(&sv, sa + 1, 4);
    ok(r == 0 && m->rtm_src_len == 32 && sv == htonl(0x7f000001) &&
           !attr(h, sizeof *m, RTA_PREFSRC),
       "with RTA_SRC 127.0.0.1: rtm_src_len 32, the source, no RTA_PREFSRC (it is the key's)");
    is_int(get_route(0x0a630001, 0, 0), -ENETUNREACH,
           "RTM_GETROUTE to an unrouted address: ENETUNREACH");
    is_int(get_route(0x0a630001, 99, 0), -ENODEV, "with RTA_IIF of no device: ENODEV");
    is_int(get_route(0x0a630001, 1, 0), -EINVAL,
           "with RTA_IIF of lo, which does not forward, to a foreign address: EINVAL");

    /* The cache's dump: a route dump whose body asks for cloned routes. */
    struct request q;
    /* Kept for both dumps below: the second changes the sequence and sends the same request again. */
    memset(&q, 0, sizeof q);
    q.h.length = 16 + sizeof(struct rtmsg);
    q.h.type = RTNL_GET_ROUTE;
    q.h.flags = NETLINK_F_REQUEST | NETLINK_F_DUMP;
    q.h.sequence = ++seq;
    ((struct rtmsg *)q.body)->rtm_family = AF_INET;
    ((struct rtmsg *)q.body)->rtm_flags = RTM_F_CLONED;
    struct netlink_address kernel = { NETLINK_FAMILY, 0, 0, 0 };
    sendto(nl, &q, q.h.length, 0, (struct sockaddr *)&kernel, sizeof kernel);
    static unsigned char buf[8192];
    int entries = 0, all_cloned = 1, notified = 0, done = 0;
    /* `done` is set only by the message that ends the dump. A receive that fails leaves it 0, and
       the test then fails whatever was counted. */
    while (!done) {
        int n = (int)recv(nl, buf, sizeof buf, 0);
        if (n < 16)
            break;
        for (int at = 0; at + 16 <= n;) {
            const struct netlink_header *e = (const struct netlink_header *)(buf + at);
            if (e->length < 16 || at + (int)e->length > n)
                break;
            at += NETLINK_ALIGN(e->length);
            if (e->sequence != seq)
                continue;
            if (e->type == NETLINK_MSG_DONE) {
                done = 1;
                break;
            }
            const struct rtmsg *em = (const struct rtmsg *)(e + 1);
            const struct rtattr *d = attr(e, sizeof *em, RTA_DST);
            unsigned v = 0;
            if (d)
                memcpy(&v, d + 1, 4);
            entries++;
            /* Every entry must pass, so one that lacks the multi-part flag, the cloned flag or the
               cache information clears this for good. The pid is the requester's, as in the single
               answers. */
            all_cloned &= e->type == RTNL_NEW_ROUTE && (e->flags & NETLINK_F_MULTI) &&
                          e->pid == me.pid && (em->rtm_flags & RTM_F_CLONED) &&
                          attr(e, sizeof *em, RTA_CACHEINFO) != NULL;
            /* The same two marks the first request was answered with, now found on an entry of the
               dump. */
            notified |= v == htonl(0x7f000001) && (em->rtm_flags & RTM_F_NOTIFY) &&
                        (em->rtm_flags & 0x10000);
        }
    }
    ok(done && entries >= 1 && all_cloned && notified,
       "a dump with RTM_F_CLONED lists the cache (%d entries, multi-part, cloned), the "
       "notified route among them", entries);

    /* 150 routes to 127.0.1.0 .. 127.0.1.149: the cache's dump takes several batches and
       lists each output route of theirs once. */
    for (int i = 0; i < 150; i++)
        datagram_to(0x7f000100 + i);
    static unsigned char seen[150];
    memset(seen, 0, sizeof seen);
    q.h.sequence = ++seq;
    sendto(nl, &q, q.h.length, 0, (struct sockaddr *)&kernel, sizeof kernel);
    int calls = 0, twice = 0, distinct = 0;
    done = 0;
    while (!done) {
        int n = (int)recv(nl, buf, sizeof buf, 0);
        calls++;
        if (n < 16)
            break;
        for (int at = 0; at + 16 <= n;) {
            const struct netlink_header *e = (const struct netlink_header *)(buf + at);
            if (e->length < 16 || at + (int)e->length > n)
                break;
            at += NETLINK_ALIGN(e->length);
            if (e->sequence != seq || e->type == NETLINK_MSG_DONE) {
                done |= e->type == NETLINK_MSG_DONE;
                continue;
            }
            const struct rtmsg *em = (const struct rtmsg *)(e + 1);
            const struct rtattr *d = attr(e, sizeof *em, RTA_DST);
            unsigned v = 0;
            if (d)
                memcpy(&v, d + 1, 4);
            v = ntohl(v);
            /* The datagrams' own routes only (no source, no input interface): the answers
               made routes to the same destinations under other keys. */
            if (v >= 0x7f000100 && v < 0x7f000100 + 150 && !attr(e, sizeof *em, RTA_IIF) &&
                !attr(e, sizeof *em, RTA_SRC)) {
                /* On the first sight of a route its count goes from 0 to 1, which adds nothing to
                   `twice` and 1 to `distinct`. On a second it goes from 1 to 2, which adds 1 to
                   `twice` and nothing to `distinct`. */
                twice += seen[v - 0x7f000100]++ != 0;
                distinct += seen[v - 0x7f000100] == 1;
            }
        }
    }
    ok(done && distinct == 150 && !twice && calls > 2,
       "150 cached routes dumped once each over %d receives (%d, %d twice)", calls, distinct,
       twice);
    /* Empties the cache at once, so that the 150 entries do not stay for the tests that follow. */
    route_write("flush", "0\n");
}

/* --- the route cache's tunables --------------------------------------------------------------- */

/* net/ipv4/route: the file, its number and its value as the files show it (ticks shown in
   seconds where the entry is kept in ticks, 16 MiB of memory: 512 buckets). */
static const struct {
    const char *name;
    /* The last part of the name in the sysctl call. Number 1 is flush, which is missing from the
       table because it has no value to read. */
    int number;
    int value;
} tunables[] = {
    { "min_delay", 2, 2 },        { "max_delay", 3, 10 },        { "gc_thresh", 4, 512 },
    { "max_size", 5, 8192 },      { "gc_min_interval", 6, 5 },   { "gc_timeout", 7, 300 },
    { "gc_interval", 8, 60 },     { "redirect_load", 9, 2 },     { "redirect_number", 10, 9 },
    { "redirect_silence", 11, 2048 }, { "error_cost", 12, 100 }, { "error_burst", 13, 500 },
    { "gc_elasticity", 14, 8 },   { "mtu_expires", 15, 600 },    { "min_pmtu", 16, 552 },
    { "min_adv_mss", 17, 256 },
};
#define TUNABLES (int)(sizeof tunables / sizeof tunables[0])

/* Holds the path route_path made last; the next call overwrites it. */
static char route_file[96];

static const char *route_path(const char *name)
{
    snprintf(route_file, sizeof route_file, "/proc/sys/net/ipv4/route/%s", name);
    return route_file;
}

/* The integer a file of the directory reads as, or -1000 - errno. */
static int route_value(const char *name)
{
    char text[32];
    int fd = open(route_path(name), O_RDONLY, 0);
    if (fd < 0)
        return -1000 - errno;
    int n = read(fd, text, sizeof text - 1);
    /* Saved before close, which may change errno. */
    int e = errno;
    close(fd);
    if (n < 0)
        return -1000 - e;
    text[n] = 0;
    int v = 0, neg = text[0] == '-';
    for (const char *c = text + neg; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    /* A value counts only if a newline ends it; otherwise the result is -2000. "300\n" is read as
       4 bytes, and the digits go 3, 30, 300. */
    return n >= 2 && text[n - 1] == '\n' ? (neg ? -v : v) : -2000;
}

/* Writes the text in one call, since each write is a request of its own to the kernel. 0 means all
   of it was taken, -1 that the write failed or was short, and -1000 - errno that the file could
   not be opened. */
static int route_write(const char *name, const char *text)
{
    int fd = open(route_path(name), O_WRONLY, 0);
    if (fd < 0)
        return -1000 - errno;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n == (int)strlen(text) ? 0 : -1;
}

/* The sysctl call on net (3) / ipv4 (5) / route (18) / number: 0 or -errno. */
static int route_sysctl(int number, int *oldval, void *newval, size_t newlen)
{
    int name[4] = { 3, 5, 18, number };
    /* The length of the old value is passed only when there is a place for it, so a call that just
       writes gives null for both. */
    size_t len = sizeof(int);
    struct sysctl_args a = { name, 4, oldval, oldval ? &len : 0, newval, newlen, { 0 } };
    return _sysctl(&a) < 0 ? -errno : 0;
}

/* Lines of /proc/net/rt_cache, the header included. */
static int cache_lines(void)
{
    /* A line is 128 bytes, so the size gives the count. An empty cache still has its heading: the
       tests look for 1 after a flush and at least 2 before it. */
    static char text[65536];
    int n = read_text("/proc/net/rt_cache", text, sizeof text);
    return n < 0 ? -1 : n / 128;
}

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static void sleep_ms(int ms)
{
    /* 1500 ms become 1 s and 500000000 ns; the nanoseconds stay below one second. */
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, NULL);
}

/* A datagram to `addr` (port 9): 0 or the errno of its send. */
static int datagram_to(unsigned addr)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(addr);
    /* errno is taken before close can change it. Nobody needs to listen on the port: what matters
       is the route looked up for the send, and a failure to make one shows as the errno of the
       send. */
    int r = sendto(u, "x", 1, 0, (struct sockaddr *)&to, sizeof to) == 1 ? 0 : errno;
    close(u);
    return r;
}

/* A datagram to 127.0.0.1 makes a route: the cache has at least one entry. */
static int make_a_route(void)
{
    /* Returns the number of lines, heading included, for later comparison, or -1 when the datagram
       could not be sent. The callers ask for at least 2, so a flush is tested on a cache that had
       something in it. */
    return datagram_to(0x7f000001) == 0 ? cache_lines() : -1;
}

/* Checks the defaults before it writes any of them, and puts back min_delay, max_delay, gc_thresh
   and max_size after each group of tests that changes them. A tunable left changed would alter the
   timing or the room of the tests after it. */
static void route_tunables(void)
{
    int sysctl_ok = 1;
    for (int i = 0; i < TUNABLES; i++) {
        is_int(route_value(tunables[i].name), tunables[i].value, "route/%s reads %d",
               tunables[i].name, tunables[i].value);
        /* Starts at -1, which is no default in the table, so a call that stores nothing is
           noticed. */
        int v = -1;
        int r = route_sysctl(tunables[i].number, &v, NULL, 0);
        if (r != 0 || v != tunables[i].value) {
            diag("the sysctl call on route/%d: %d, value %d", tunables[i].number, r, v);
            sysctl_ok = 0;
        }
    }
    ok(sysctl_ok, "the sysctl call by number reads the same values");
    int three = 3, got = 0;
    /* The value 3 is written through the file and read both ways. The write by number then stores
       the same 3 again, so it checks that the call is accepted. */
    ok(route_write("min_delay", "3\n") == 0 && route_value("min_delay") == 3 &&
           route_sysctl(2, &got, NULL, 0) == 0 && got == 3 && route_sysctl(2, NULL, &three, 4) == 0,
       "min_delay is written and read in seconds, by file and by number (%d)", got);
    route_write("min_delay", "2\n");

    is_int(route_value("flush"), -1000 - EINVAL, "route/flush cannot be read: EINVAL");
    int before = make_a_route();
    ok(before >= 2 && route_write("flush", "0\n") == 0 && cache_lines() == 1,
       "writing 0 to route/flush empties the cache at once (%d lines before)", before);
    int zero = 0;
    /* Eight bytes where the entry takes an int of four, to have the length refused. */
    long long eight = 0;
    before = make_a_route();
    is_int(route_sysctl(1, NULL, &eight, sizeof eight), -EINVAL,
           "the sysctl call on flush with 8 bytes: EINVAL");
    /* The first comparison shows that the refused call flushed nothing; only then is the accepted
       one made. */
    ok(before >= 2 && cache_lines() == before && route_sysctl(1, NULL, &zero, sizeof zero) == 0 &&
           cache_lines() == 1,
       "the sysctl call with 0 in 4 bytes flushes (%d lines before)", before);
    is_int(route_sysctl(1, NULL, (void *)16, sizeof zero), -EFAULT,
           "the sysctl call on flush from an unreadable address: EFAULT");

    /* Delayed flushes, with min_delay 1 s and max_delay 3 s: a negative delay is min_delay; a
       request again close to the deadline (within max_delay - min_delay) flushes at once;
       one further off is never put later than max_delay after the first. */
    route_write("min_delay", "1\n");
    route_write("max_delay", "3\n");
    before = make_a_route();
    /* A negative delay is replaced by min_delay, now 1 s. The cache is looked at right away, at
       0.5 s and at 1.2 s, so the flush has to fall between the last two. */
    route_write("flush", "-1\n");
    int kept = cache_lines();
    sleep_ms(500);
    int half = cache_lines();
    sleep_ms(700);
    ok(before >= 2 && kept == before && half == before && cache_lines() == 1,
       "flush -1: the cache kept at once and after 0.5 s, empty after 1.2 s (%d %d %d)", before,
       kept, half);
    before = make_a_route();
    /* 200 ticks are 2 s, so at 1.5 s the cache must still be there. The deadline is 3 s after this
       request, 1.5 s away when the second one is made. That is within max_delay - min_delay = 2 s,
       so the second flushes at once. */
    route_write("flush", "200\n");
    sleep_ms(1500);
    kept = cache_lines();
    route_write("flush", "200\n");
    ok(before >= 2 && kept == before && cache_lines() == 1,
       "flush 200 ticks, again 1.5 s later, 1.5 s before its deadline: flushed at once");
    before = make_a_route();
    /* 280 ticks are 2.8 s. The repeat at 0.5 s has 2.5 s to the deadline, more than 2 s, so it
       does not flush at once. Counted from the repeat the flush would fall at 3.3 s, but the
       deadline holds it to 3 s: kept at 2.9 s, empty at 3.2 s. */
    route_write("flush", "280\n");
    sleep_ms(500);
    route_write("flush", "280\n");
    sleep_ms(2400);
    kept = cache_lines();
    sleep_ms(300);
    ok(before >= 2 && kept == before && cache_lines() == 1,
       "flush 280 ticks, again 0.5 s later: not pushed past the deadline 3 s after the first "
       "(kept at 2.9 s, empty at 3.2 s)");
    route_write("min_delay", "2\n");
    route_write("max_delay", "10\n");

    /* The size limit: with max_size 8 (and gc_thresh 4, so that every allocation asks the
       collector first) routes to new destinations, all in use this very tick, soon find no
       room: the send fails with ENOBUFS. */
    route_write("flush", "0\n");
    route_write("gc_thresh", "4\n");
    route_write("max_size", "8\n");
    int sent = 0, err = 0;
    /* Stops at the first send that fails, with `sent` as the number that went through and `err` as
       the reason. Each address is new, so no send can use an entry made by an earlier one. */
    while (sent < 40 && (err = datagram_to(0x7f000100 + sent)) == 0)
        sent++;
    /* The limits are put back and the cache emptied before the result is checked, because the
       check itself sends a datagram that needs a cache entry. */
    route_write("max_size", "8192\n");
    route_write("gc_thresh", "512\n");
    route_write("flush", "0\n");
    ok(err == ENOBUFS && sent < 20 && datagram_to(0x7f000001) == 0,
       "max_size 8: a route to a new destination soon finds no room, ENOBUFS (after %d, %d)",
       sent, err);
}

/* --- the per-device settings under net/ipv4/conf ---------------------------------------------- */

struct dirent {
    /* The record getdents fills in. The name runs on past the declared one byte up to its
       terminator, so the next record is found by d_reclen and not by the size of the structure. */
    unsigned long d_ino, d_off;
    unsigned short d_reclen;
    char d_name[1];
};

/* The names a directory lists, blank-separated in its order, without "." and "..". */
static const char *names_of(const char *path)
{
    /* The result is static and overwritten by the next call. A directory that cannot be opened
       gives an empty text, the same as an empty one. */
    static char names[1024];
    static char buf[2048];
    names[0] = 0;
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0)
        return "";
    int n;
    while ((n = getdents(fd, (struct dirent *)buf, sizeof buf)) > 0)
        for (int at = 0; at < n;) {
            struct dirent *d = (struct dirent *)(buf + at);
            /* The 2 is for the blank before the name and the terminator after it; a name that
               would not fit is left out. */
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") &&
                strlen(names) + strlen(d->d_name) + 2 < sizeof names) {
                if (names[0])
                    strcat(names, " ");
                strcat(names, d->d_name);
            }
            at += d->d_reclen;
        }
    close(fd);
    return names;
}

/* The files of a directory, their numbers and the values of "all" and "default". */
static const struct {
    const char *name;
    int number;
    /* What "all" and "default" hold before any test writes them. lo is expected to have the values
       of default. */
    int all, dflt;
} conf_files[] = {
    { "forwarding", 1, 0, 0 },        { "mc_forwarding", 2, 0, 0 },
    { "accept_redirects", 4, 1, 1 },  { "secure_redirects", 5, 1, 1 },
    { "shared_media", 7, 1, 1 },      { "rp_filter", 8, 0, 0 },
    { "send_redirects", 6, 1, 1 },    { "accept_source_route", 9, 0, 1 },
    { "proxy_arp", 3, 0, 0 },         { "bootp_relay", 10, 0, 0 },
    { "log_martians", 11, 0, 0 },     { "tag", 12, 0, 0 },
    { "arp_filter", 13, 0, 0 },
};
#define CONF_FILES (int)(sizeof conf_files / sizeof conf_files[0])

/* The directory lists the 13 files and nothing else (in the order the /proc directory keeps). */
static int has_conf_files(const char *path)
{
    static char names[1024];
    /* A blank before and after the list lets each name be searched for as " name ". Without them
       "forwarding" would also be found inside "mc_forwarding". */
    strcpy(names, " ");
    strcat(names, names_of(path));
    strcat(names, " ");
    int words = 0;
    /* Begins after the leading blank, so each name is counted by the blank that follows it.
       Together with finding all 13, a count of 13 shows that there is no other file. */
    for (const char *c = names + 1; *c; c++)
        words += *c == ' ';
    for (int i = 0; i < CONF_FILES; i++) {
        char word[40];
        snprintf(word, sizeof word, " %s ", conf_files[i].name);
        if (!strstr(names, word)) {
            diag("%s lacks %s: %s", path, conf_files[i].name, names);
            return 0;
        }
    }
    return words == CONF_FILES;
}

/* Reads one setting of a directory under conf. The result is -1000 if the file cannot be read or
   does not end in a newline, a value no setting in the table has. */
static int conf_value(const char *dir, const char *name)
{
    char path[96], text[32];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/%s", dir, name);
    int n = read_text(path, text, sizeof text);
    if (n < 2 || text[n - 1] != '\n')
        return -1000;
    int v = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    return v;
}

/* Writes one setting and returns 0 or a negative errno, from the open or from the write, so the
   caller sees the refusal of a read-only file whichever of the two makes it. */
static int conf_write(const char *dir, const char *name, const char *text)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/%s", dir, name);
    int fd = open(path, O_WRONLY, 0);
    if (fd < 0)
        return -errno;
    int n = write(fd, text, strlen(text));
    int e = errno;
    close(fd);
    return n == (int)strlen(text) ? 0 : -e;
}

/* The sysctl call on net (3) / ipv4 (5) / conf (16) / dir / number: the value or -1000 - errno. */
static int conf_sysctl(int dir, int number)
{
    /* `dir` is -2 for all, -3 for default, or the index of an interface. */
    int name[5] = { 3, 5, 16, dir, number };
    int v = -1;
    size_t len = sizeof v;
    struct sysctl_args a = { name, 5, &v, &len, 0, 0, { 0 } };
    return _sysctl(&a) < 0 ? -1000 - errno : v;
}

static int ip_forward(void)
{
    char text[16];
    /* The file holds a single digit, so its first character is the value; -1 stands for a file
       that could not be read. */
    return read_text("/proc/sys/net/ipv4/ip_forward", text, sizeof text) > 0 ? text[0] - '0' : -1;
}

/* Compares the settings of all, default and lo with the table before it changes any, then follows
   the forwarding switch through the three places. Each change is undone before the next, since the
   later checks expect forwarding to be 0 elsewhere. */
static void conf_settings(void)
{
    const char *dirs = names_of("/proc/sys/net/ipv4/conf");
    /* Uses the text of names_of before has_conf_files calls it again and overwrites it. */
    ok(strstr(dirs, "all") && strstr(dirs, "default") && strstr(dirs, "lo"),
       "net/ipv4/conf has all, default and lo (%s)", dirs);
    ok(has_conf_files("/proc/sys/net/ipv4/conf/all"), "all lists the 13 files");
    ok(has_conf_files("/proc/sys/net/ipv4/conf/lo"), "and so does lo");
    int all_ok = 1, dflt_ok = 1, lo_ok = 1, numbers_ok = 1;
    for (int i = 0; i < CONF_FILES; i++) {
        int a = conf_value("all", conf_files[i].name);
        int d = conf_value("default", conf_files[i].name);
        int l = conf_value("lo", conf_files[i].name);
        if (a != conf_files[i].all || d != conf_files[i].dflt || l != conf_files[i].dflt)
            diag("%s: all %d, default %d, lo %d", conf_files[i].name, a, d, l);
        all_ok &= a == conf_files[i].all;
        dflt_ok &= d == conf_files[i].dflt;
        lo_ok &= l == conf_files[i].dflt;
        /* The calls by number are compared with what the files just gave, not with the table, so a
           wrong default fails its own test and not this one. */
        numbers_ok &= conf_sysctl(-2, conf_files[i].number) == a &&
                      conf_sysctl(-3, conf_files[i].number) == d &&
                      conf_sysctl(1, conf_files[i].number) == l;
    }
    ok(all_ok, "all: accept, secure and send redirects and shared media 1, the rest 0");
    ok(dflt_ok, "default: as all, and accept_source_route 1");
    ok(lo_ok, "lo started as a copy of default");
    ok(numbers_ok, "the sysctl call by number (all -2, default -3, lo its index) reads the same");
    is_int(conf_write("all", "mc_forwarding", "1\n"), -EACCES,
           "mc_forwarding is read-only: EACCES");

    /* The forwarding switch of all reaches every device and default, and flips all's
       acceptance of redirects; a device's own flushes the route cache. */
    int before = make_a_route();
    /* The write comes before the readings, and && keeps it so. The cache was filled just before: a
       single line afterwards shows that the switch flushed it. */
    ok(before >= 2 && conf_write("all", "forwarding", "1\n") == 0 &&
           conf_value("lo", "forwarding") == 1 &&
           conf_value("default", "forwarding") == 1 && conf_value("all", "accept_redirects") == 0 &&
           ip_forward() == 1 && cache_lines() == 1,
       "all/forwarding 1: lo, default and ip_forward 1, all/accept_redirects 0, the cache flushed");
    ok(conf_write("all", "forwarding", "0\n") == 0 && conf_value("lo", "forwarding") == 0 &&
           conf_value("default", "forwarding") == 0 && conf_value("all", "accept_redirects") == 1 &&
           ip_forward() == 0,
       "all/forwarding 0 puts them back, all/accept_redirects 1");
    /* The other direction: a write to default must reach neither lo nor all, although a write to
       all reached both lo and default. */
    ok(conf_write("default", "forwarding", "1\n") == 0 && conf_value("lo", "forwarding") == 0 &&
           conf_value("all", "forwarding") == 0,
       "default/forwarding changes default only");
    conf_write("default", "forwarding", "0\n");
    before = make_a_route();
    ok(before >= 2 && conf_write("lo", "forwarding", "1\n") == 0 && cache_lines() == 1 &&
           conf_value("all", "forwarding") == 0 && conf_value("default", "forwarding") == 0,
       "lo/forwarding 1 changes lo only, and flushes the cache");
    conf_write("lo", "forwarding", "0\n");
}

int main(void)
{
    int here = on_this_system();
    if (!here) {
        skip(TESTS, "these change the machine's addresses and routes: here only");
        return done_testing();
    }
    nl = socket(AF_NETLINK, SOCK_RAW, 0);
    /* Pid 0 lets the kernel choose an address for the socket, which the tests read back with
       getsockname. Groups of 0 keep notifications away from it. */
    struct netlink_address me = { NETLINK_FAMILY, 0, 0, 0 };
    if (nl < 0 || bind(nl, (struct sockaddr *)&me, sizeof me) < 0) {
        skip(TESTS, "no routing netlink socket (errno %d)", errno);
        return done_testing();
    }
    /* Each part removes the addresses and routes it made and puts back the settings it changed,
       and the later ones rely on it: the interface list in addresses() expects two records, and
       the tunables are first read as defaults. */
    routes();
    addresses();
    address_requests();
    address_routes();
    proc_pieces();
    cache_requests();
    route_tunables();
    conf_settings();
    close(nl);
    return done_testing();
}
