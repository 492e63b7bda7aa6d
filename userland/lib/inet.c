/* Dotted-quad text and IPv4 addresses. */
#include <arpa/inet.h>
#include <stdio.h>

int inet_aton(const char *text, struct in_addr *addr)
{
    uint32_t parts[4];
    int n = 0;
    const char *p = text;
    while (n < 4) {
        if (*p < '0' || *p > '9')
            return 0;
        uint32_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (uint32_t)(*p++ - '0');
            /* Checked after each digit, so v never exceeds 2559 and a long run of digits cannot
               overflow. */
            if (v > 255)
                return 0;
        }
        parts[n++] = v;
        if (n < 4 && *p++ != '.')
            return 0;
    }
    if (*p)
        return 0;
    addr->s_addr = htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
    return 1;
}

in_addr_t inet_addr(const char *text)
{
    struct in_addr a;
    return inet_aton(text, &a) ? a.s_addr : INADDR_NONE;
}

char *inet_ntoa(struct in_addr addr)
{
    static char buf[16];
    uint32_t h = ntohl(addr.s_addr);
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
    return buf;
}
