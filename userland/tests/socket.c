/* The socket layer's own answers, the ones that need no protocol family: families and types that
   are refused, descriptors that are not sockets, socketcall's call numbers and the exact size of
   its argument blocks, faults, and the network sysctl entries; and, beside them, what each
   family's create answers for the types and protocols it does not serve. Under qemu-mipsel the
   host kernel answers.

   Where a modern host differs (checked on this system only): the host serves IPv4 and more
   families, so only family numbers no kernel has are refused on both; socketcall has more calls
   there (18 and up), so only 0 and numbers past every table are refused on both; the host looks
   the descriptor up before it reads sendmsg's header or checks setsockopt's length; its buffer
   limits are its own. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <tap.h>
#include <unistd.h>

static int here; /* on this system, not under a host kernel */

static int fails_with(long result, int err)
{
    return result == -1 && errno == err;
}

static int slurp(const char *path, char *buf, int size)
{
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    int n = read(fd, buf, size - 1);
    close(fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

static void families_and_types(void)
{
    static const struct {
        int family, type;
        const char *what;
    } refused[] = {
        { 200, SOCK_DGRAM, "family 200" },
        { -1, SOCK_STREAM, "family -1" },
    };
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        errno = 0;
        ok(fails_with(socket(refused[i].family, refused[i].type, 0), EAFNOSUPPORT),
           "socket(%s): EAFNOSUPPORT (124)", refused[i].what);
    }
    errno = 0;
    ok(fails_with(socket(AF_UNIX, 11, 0), EINVAL), "socket type 11: EINVAL (22)");
    errno = 0;
    ok(fails_with(socketpair(200, SOCK_STREAM, 0, (int[2]){ 0, 0 }), EAFNOSUPPORT),
       "socketpair of family 200: EAFNOSUPPORT");

    if (!here) {
        skip(2, "the host serves other families");
        return;
    }
    static const struct {
        int family, type;
        const char *what;
    } unserved[] = {
        { 3, SOCK_DGRAM, "the free family 3" },
        { 32, SOCK_DGRAM, "family 32, past the table" },
    };
    for (unsigned i = 0; i < sizeof unserved / sizeof unserved[0]; i++) {
        errno = 0;
        ok(fails_with(socket(unserved[i].family, unserved[i].type, 0), EAFNOSUPPORT),
           "socket(%s): EAFNOSUPPORT", unserved[i].what);
    }
}

/* What each family's create answers for a type and protocol: a type the family has no operations
   for is ESOCKTNOSUPPORT (121) and a protocol it does not serve EPROTONOSUPPORT (120), the type
   being looked at first; IPv4 finds no switch entry for a stream of UDP's number or a datagram
   of ICMP's, so those are ESOCKTNOSUPPORT too. The families without a socket-pair operation
   refuse one with EOPNOTSUPP. The rows marked host_differs are checked only here: the host
   serves Unix sequenced-packet sockets and answers the unknown IPv4 type and protocol pairs with
   EPROTONOSUPPORT or EACCES. (IPv4's obsolete spelling of a packet socket is the packet
   program's: the kernel warns once, naming the first program that uses it.) */
static void family_create_answers(void)
{
    static const struct {
        int family, type, protocol;
        int err; /* 0: the socket is made */
        int host_differs;
        const char *what;
    } rows[] = {
        { AF_UNIX, SOCK_STREAM, 1, 0, 0, "Unix stream of protocol 1" },
        { AF_UNIX, SOCK_STREAM, 2, EPROTONOSUPPORT, 0, "Unix stream of protocol 2" },
        { AF_UNIX, 4, 0, ESOCKTNOSUPPORT, 0, "Unix type 4" },
        { AF_UNIX, 0, 0, ESOCKTNOSUPPORT, 0, "Unix type 0" },
        { AF_UNIX, SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT, 1, "Unix sequenced packet" },
        { AF_NETLINK, SOCK_STREAM, 0, ESOCKTNOSUPPORT, 0, "netlink stream" },
        { AF_NETLINK, SOCK_DGRAM, 32, EPROTONOSUPPORT, 0, "netlink unit 32" },
        { AF_NETLINK, SOCK_SEQPACKET, 32, ESOCKTNOSUPPORT, 1, "netlink sequenced packet of unit 32" },
        { AF_INET, SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT, 0, "IPv4 sequenced packet" },
        { AF_INET, 4, 0, ESOCKTNOSUPPORT, 0, "IPv4 type 4" },
        { AF_INET, 0, 0, ESOCKTNOSUPPORT, 0, "IPv4 type 0" },
        { AF_INET, SOCK_STREAM, 17, ESOCKTNOSUPPORT, 1, "IPv4 stream of protocol 17" },
        { AF_INET, SOCK_DGRAM, 1, ESOCKTNOSUPPORT, 1, "IPv4 datagram of protocol 1" },
        { AF_INET, SOCK_RAW, 256, 0, 0, "IPv4 raw of protocol 256" },
        { AF_PACKET, SOCK_STREAM, 0, ESOCKTNOSUPPORT, 0, "packet stream" },
        { AF_PACKET, SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT, 0, "packet sequenced packet" },
        { AF_PACKET, 10, 0x300, 0, 0, "packet of the obsolete type" },
        { 0, SOCK_DGRAM, 0, EAFNOSUPPORT, 0, "family 0" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        if (rows[i].host_differs && !here) {
            skip(1, "the host answers %s otherwise", rows[i].what);
            continue;
        }
        errno = 0;
        int fd = socket(rows[i].family, rows[i].type, rows[i].protocol);
        int got = fd >= 0 ? 0 : errno;
        if (fd >= 0)
            close(fd);
        /* Packet and raw sockets need the raw-network capability, which a host run may lack. */
        if (!here && got == EPERM && (rows[i].family == AF_PACKET || rows[i].type == SOCK_RAW)) {
            skip(1, "no raw-network capability on the host");
            continue;
        }
        is_int(got, rows[i].err, "socket(%s): %s", rows[i].what,
               rows[i].err ? "refused" : "made");
    }

    static const struct {
        int family, protocol, err;
        const char *what;
    } pairs[] = {
        { AF_INET, 0, EOPNOTSUPP, "IPv4" },
        { AF_NETLINK, 0, EOPNOTSUPP, "netlink" },
        { AF_PACKET, 0, EOPNOTSUPP, "packet" },
        { AF_UNIX, 3, EPROTONOSUPPORT, "Unix of protocol 3" },
    };
    for (unsigned i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
        int sv[2] = { -1, -1 };
        errno = 0;
        is_int(socketpair(pairs[i].family, SOCK_DGRAM, pairs[i].protocol, sv) == -1 ? errno : 0,
               pairs[i].err, "socketpair(%s): refused", pairs[i].what);
    }
}

static void not_sockets(void)
{
    int p[2];
    if (!ok(pipe(p) == 0, "a pipe to call on")) {
        skip(10, "no pipe");
        return;
    }
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/tmp/none");
    socklen_t len = sizeof a;
    int one = 1;
    char buf[4];
    errno = 0;
    ok(fails_with(bind(p[0], (struct sockaddr *)&a, sizeof a), ENOTSOCK), "bind on a pipe: ENOTSOCK (95)");
    errno = 0;
    ok(fails_with(connect(p[0], (struct sockaddr *)&a, sizeof a), ENOTSOCK), "connect on a pipe: ENOTSOCK");
    errno = 0;
    ok(fails_with(listen(p[0], 5), ENOTSOCK), "listen on a pipe: ENOTSOCK");
    errno = 0;
    ok(fails_with(accept(p[0], 0, 0), ENOTSOCK), "accept on a pipe: ENOTSOCK");
    errno = 0;
    ok(fails_with(getsockname(p[0], (struct sockaddr *)&a, &len), ENOTSOCK),
       "getsockname on a pipe: ENOTSOCK");
    errno = 0;
    ok(fails_with(send(p[1], "x", 1, 0), ENOTSOCK), "send on a pipe: ENOTSOCK");
    errno = 0;
    ok(fails_with(recv(p[0], buf, 1, MSG_DONTWAIT), ENOTSOCK), "recv on a pipe: ENOTSOCK");
    errno = 0;
    ok(fails_with(setsockopt(p[0], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), ENOTSOCK),
       "setsockopt on a pipe: ENOTSOCK");
    errno = 0;
    ok(fails_with(shutdown(p[0], SHUT_RD), ENOTSOCK), "shutdown on a pipe: ENOTSOCK");
    close(p[0]);
    close(p[1]);
    errno = 0;
    ok(fails_with(listen(p[0], 5), EBADF), "listen on a closed descriptor: EBADF (9)");
}

static void socketcall_numbers(void)
{
    int p[2];
    pipe(p);
    unsigned long args[6] = { (unsigned long)p[0], 5 };
    errno = 0;
    ok(fails_with(socketcall(0, args), EINVAL), "socketcall 0: EINVAL");
    errno = 0;
    ok(fails_with(socketcall(100, args), EINVAL), "socketcall 100: EINVAL");
    errno = 0;
    ok(fails_with(socketcall(SYS_LISTEN, args), ENOTSOCK), "socketcall listen reaches listen: ENOTSOCK");
    errno = 0;
    ok(fails_with(socketcall(SYS_LISTEN, (unsigned long *)0), EFAULT), "socketcall with a null block: EFAULT (14)");

    /* An argument block that ends where the mapping ends: each call reads exactly its own
       arguments, so one of 24 bytes fits the last 24 and one of 8 the last 8. */
    char *two = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!ok(two != MAP_FAILED && munmap(two + 4096, 4096) == 0, "a page with none after it")) {
        skip(3, "no mapping");
        return;
    }
    unsigned long *end = (unsigned long *)(two + 4096);
    unsigned long *sendto_args = end - 6;
    sendto_args[0] = (unsigned long)p[1];
    sendto_args[1] = (unsigned long)"x";
    sendto_args[2] = 1;
    sendto_args[3] = 0;
    sendto_args[4] = 0;
    sendto_args[5] = 0;
    errno = 0;
    ok(fails_with(socketcall(SYS_SENDTO, sendto_args), ENOTSOCK),
       "sendto's 24 bytes of arguments at a mapping's end are read whole: ENOTSOCK");
    unsigned long *listen_args = end - 2;
    listen_args[0] = (unsigned long)p[0];
    listen_args[1] = 1;
    errno = 0;
    ok(fails_with(socketcall(SYS_LISTEN, listen_args), ENOTSOCK),
       "listen's 8 bytes at a mapping's end: ENOTSOCK");
    errno = 0;
    ok(fails_with(socketcall(SYS_SENDTO, end - 5), EFAULT),
       "sendto's arguments running past the mapping: EFAULT");
    munmap(two, 4096);
    close(p[0]);
    close(p[1]);

    if (!here) {
        skip(4, "the host has socketcall numbers past 17 and checks the descriptor first");
        return;
    }
    errno = 0;
    ok(fails_with(socketcall(18, args), EINVAL), "socketcall 18, past the seventeen calls: EINVAL");
    errno = 0;
    ok(fails_with(sendmsg(99, (struct msghdr *)0, 0), EFAULT),
       "sendmsg reads its header before the descriptor: EFAULT");
    errno = 0;
    ok(fails_with(recvmsg(99, (struct msghdr *)0, 0), EFAULT),
       "recvmsg reads its header before the descriptor: EFAULT");
    int v = 1;
    errno = 0;
    ok(fails_with(setsockopt(99, SOL_SOCKET, SO_DEBUG, &v, -1), EINVAL),
       "setsockopt checks a negative length before the descriptor: EINVAL");
}

static void filesystems_and_sysctl(void)
{
    char buf[2048];
    int n = slurp("/proc/filesystems", buf, sizeof buf);
    ok(n > 0 && strstr(buf, "nodev\tsockfs\n"), "/proc/filesystems lists sockfs, not mountable");
    if (!here) {
        skip(8, "the host's network sysctl entries are its own");
        return;
    }
    static const struct {
        const char *path, *value;
    } entries[] = {
        { "/proc/sys/net/core/wmem_max", "32767\n" },
        { "/proc/sys/net/core/rmem_max", "32767\n" },
        { "/proc/sys/net/core/wmem_default", "32767\n" },
        { "/proc/sys/net/core/rmem_default", "32767\n" },
        { "/proc/sys/net/core/optmem_max", "10240\n" },
        { "/proc/sys/net/core/message_cost", "5\n" },
        { "/proc/sys/net/core/message_burst", "50\n" },
        { "/proc/sys/net/core/hot_list_length", "128\n" },
    };
    for (unsigned i = 0; i < sizeof entries / sizeof entries[0]; i++) {
        n = slurp(entries[i].path, buf, sizeof buf);
        is_str(n > 0 ? buf : "(unreadable)", entries[i].value, "%s", entries[i].path);
    }
}

int main(void)
{
    here = on_this_system();
    diag("%s", here ? "on this system: its own values are checked too" : "on a host");
    families_and_types();
    family_create_answers();
    not_sockets();
    socketcall_numbers();
    filesystems_and_sysctl();
    return done_testing();
}
