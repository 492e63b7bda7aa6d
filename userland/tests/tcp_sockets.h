/* What the TCP guest programs share: two sockets over 127.0.0.1 (a listener on an automatic port,
   a connect, a connected pair), short waits, and the TcpExt counters of /proc/net/netstat. The
   program sets `here` when it runs on this system rather than under a host kernel. */
#ifndef TCP_SOCKETS_H
#define TCP_SOCKETS_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static int here; /* on this system, not under a host kernel */

static inline void pause_ms(int ms)
{
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, NULL);
}

static inline struct sockaddr_in loopback(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static inline int tcp_socket(void)
{
    return socket(AF_INET, SOCK_STREAM, 0);
}

static inline unsigned short port_of(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, (struct sockaddr *)&a, &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

/* A listener on 127.0.0.1 and an automatic port; the port in *port. */
static inline int listener(unsigned short *port, int backlog)
{
    int fd = tcp_socket();
    struct sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, backlog) != 0)
        return -1;
    *port = port_of(fd);
    return fd;
}

static inline int connect_to(unsigned short port)
{
    int fd = tcp_socket();
    struct sockaddr_in a = loopback(port);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

static inline int wait_for(int fd, short events, int ms)
{
    struct pollfd p = { fd, events, 0 };
    if (poll(&p, 1, ms) != 1)
        return 0;
    return p.revents;
}

/* A connected pair: *c the connecting side, *s the accepted one. */
static inline int pair(int *c, int *s)
{
    unsigned short port = 0;
    int l = listener(&port, 4);
    *c = *s = -1;
    if (l < 0)
        return -1;
    *c = connect_to(port);
    if (*c >= 0)
        *s = accept(l, NULL, NULL);
    close(l);
    return *c >= 0 && *s >= 0 ? 0 : -1;
}

static inline void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

static inline int recv_errno(int fd, int flags)
{
    char b[16];
    errno = 0;
    int n = (int)recv(fd, b, sizeof b, flags);
    return n < 0 ? errno : 0;
}

/* A counter of the "TcpExt:" lines of /proc/net/netstat (names, then values); -1 when absent. */
static inline long netstat(const char *name)
{
    static char text[4096];
    int f = open("/proc/net/netstat", O_RDONLY, 0), n = 0, k;
    if (f < 0)
        return -1;
    while (n < (int)sizeof text - 1 && (k = (int)read(f, text + n, sizeof text - 1 - n)) > 0)
        n += k;
    close(f);
    text[n] = 0;
    char *names = strstr(text, "TcpExt:");
    char *values = names ? strstr(names + 7, "TcpExt:") : NULL;
    if (!values)
        return -1;
    names += 7;
    values += 7;
    size_t len = strlen(name);
    while (*names && *names != '\n') {
        while (*names == ' ')
            names++;
        while (*values == ' ')
            values++;
        char *end = names;
        while (*end && *end != ' ' && *end != '\n')
            end++;
        if ((size_t)(end - names) == len && !strncmp(names, name, len)) {
            long v = 0;
            while (*values >= '0' && *values <= '9')
                v = v * 10 + (*values++ - '0');
            return v;
        }
        names = end;
        while (*values && *values != ' ' && *values != '\n')
            values++;
    }
    return -1;
}

#endif
