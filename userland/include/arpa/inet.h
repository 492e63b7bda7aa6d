/* Dotted-quad text and IPv4 addresses. */
#ifndef _ARPA_INET_H
#define _ARPA_INET_H

#include <netinet/in.h>
#include <tavro/cdefs.h>

__BEGIN_DECLS

/* 1 and the address in network order, or 0 for text that is not a dotted quad. */
int inet_aton(const char *text, struct in_addr *addr);
/* The address in network order, or INADDR_NONE. */
in_addr_t inet_addr(const char *text);
/* The dotted quad in a static buffer. */
char *inet_ntoa(struct in_addr addr);

__END_DECLS

#endif
