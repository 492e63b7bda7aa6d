// The IP layer's pure arithmetic, shared by the kernel and its host unit tests: the header
// checksum, the fragment layout of the datagram builder, and ICMP's token bucket.
#pragma once

#include <tavro/types.h>

// The one's-complement sum of a header of ihl 32-bit words, folded and complemented: 0 over a
// header that carries its right checksum. Byte order does not matter to the fold.
inline u16 ip_header_csum(const void *iph, unsigned ihl)
{
	const u8 *p = static_cast<const u8 *>(iph);
	u32 sum = 0;
	for (unsigned i = 0; i < ihl * 4; i += 2)
		sum += (u32)(p[i] | p[i + 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

// Where the datagram builder's fragments start: a payload cut into pieces of step bytes (a
// multiple of 8) is built from its end, so the last piece, sent first, is the remainder at
// *offset of *size payload bytes; a payload that divides evenly ends in a full piece.
inline void ip_last_fragment(int payload, int step, int *offset, int *size)
{
	*offset = payload - payload % step;
	*size = payload - *offset;
	if (*size == 0) {
		*size = step;
		*offset -= step;
	}
}

// ICMP's token bucket: credit grows by the ticks since the last message, up to six messages'
// worth; a message costs timeout ticks of it. 1 allow, 0 refuse.
inline int icmp_bucket_allow(u32 *tokens, u32 *last, u32 now, u32 timeout)
{
	*tokens += now - *last;
	*last = now;
	if (*tokens > 6 * timeout)
		*tokens = 6 * timeout;
	if (*tokens >= timeout) {
		*tokens -= timeout;
		return 1;
	}
	return 0;
}
