/* IPv4 addresses, protocol numbers and IP-level options, as the kernel defines them, with the
   byte-order conversions (this machine is little-endian). */
#ifndef _NETINET_IN_H
#define _NETINET_IN_H

#include <abi/in.h>
#include <stdint.h>
#include <sys/socket.h>

typedef uint32_t in_addr_t;
typedef uint16_t in_port_t;

static inline uint16_t htons(uint16_t v)
{
	return (uint16_t)((v << 8) | (v >> 8));
}
static inline uint16_t ntohs(uint16_t v)
{
	return htons(v);
}
static inline uint32_t htonl(uint32_t v)
{
	return (v << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}
static inline uint32_t ntohl(uint32_t v)
{
	return htonl(v);
}

#endif
