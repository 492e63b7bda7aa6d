// Network byte order on this little-endian machine (and on the little-endian hosts the unit
// tests run on), and the Internet checksum's folding and pseudo-header sum.
#pragma once

#include <tavro/types.h>

constexpr u16 htons(u16 v)
{
	return (u16)((v << 8) | (v >> 8));
}
constexpr u16 ntohs(u16 v)
{
	return htons(v);
}
// Shifts, not the byte-swap builtin: MIPS II has no such instruction and the builtin becomes a
// call into the compiler's helper library, which the kernel does not link.
constexpr u32 htonl(u32 v)
{
	return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}
constexpr u32 ntohl(u32 v)
{
	return htonl(v);
}

// A 32-bit partial sum folded to 16 bits and complemented: the checksum to store (0 when the
// sum over data that carries its checksum comes out right).
inline u16 csum_fold(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

// The partial sum of the pseudo-header of UDP and TCP (addresses in network order, length and
// protocol in host order) added to sum.
inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, unsigned len, unsigned proto, u32 sum)
{
	u64 s = (u64)sum + saddr + daddr + htons((u16)len) + htons((u16)proto);
	s = (s & 0xffffffff) + (s >> 32);
	s = (s & 0xffffffff) + (s >> 32);
	return (u32)s;
}
inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, unsigned len, unsigned proto, u32 sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
