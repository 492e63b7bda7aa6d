// The IP layer's pure arithmetic, shared by the kernel and its host unit tests: the header
// checksum, the fragment layout of the datagram builder, and ICMP's token bucket.
#pragma once

#include <tavro/types.h>

// The one's-complement sum of a header of ihl 32-bit words, folded and complemented: 0 over a
// header that carries its right checksum. Byte order does not matter to the fold.
// A header at an even address is summed as halfwords, the fixed 20 bytes unrolled (this runs
// twice per datagram); an odd one byte by byte. At most 30 halfwords: two folds take the carries.
inline u16 ip_header_csum(const void *iph, unsigned ihl)
{
	using u16_alias = u16 __attribute__((may_alias));
	u32 sum = 0;
	unsigned i = 0;
	if (((unsigned long)iph & 1) == 0) {
		const u16_alias *h = static_cast<const u16_alias *>(iph);
		if (ihl >= 5) {
			sum = (u32)h[0] + h[1] + h[2] + h[3] + h[4] + h[5] + h[6] + h[7] + h[8] + h[9];
			i = 10;
		}
		for (; i < ihl * 2; i++)
			sum += h[i];
	} else {
		const u8 *p = static_cast<const u8 *>(iph);
		for (; i < ihl * 4; i += 2)
			sum += (u32)(p[i] | p[i + 1] << 8);
	}
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

// ip_header_csum of the header the usual sender builds (version 4, five words, no fragment
// offset, don't-fragment set, the checksum field zero), from the values it has just stored and
// still holds instead of from memory, in two steps so that a sender can take the fields' part
// as it stores them. tot_len and id are as stored (network order). The fields are at most seven
// halfwords; the two addresses are added as words with the carry brought round, which folds to
// the same sum as their four halfwords; so two folds take the carries.
inline u32 ip_header_csum_df_fields(u8 tos, u16 tot_len, u16 id, u8 ttl, u8 protocol)
{
	// 0x45 is the first byte, 0x40 the don't-fragment halfword as it lies in memory.
	return (0x45 + 0x40) + ttl + ((u32)(tos + protocol) << 8) + tot_len + id;
}

inline u16 ip_header_csum_df_end(u32 fields, u32 saddr, u32 daddr)
{
	u32 a = saddr + daddr;
	a += a < saddr;
	u32 sum = fields + (a & 0xffff) + (a >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

inline u16 ip_header_csum_df(u8 tos, u16 tot_len, u16 id, u8 ttl, u8 protocol, u32 saddr,
			     u32 daddr)
{
	return ip_header_csum_df_end(ip_header_csum_df_fields(tos, tot_len, id, ttl, protocol),
				     saddr, daddr);
}

// Where the datagram builder's fragments start: a payload cut into pieces of step bytes (a
// multiple of 8) is built from its end, so the last piece, sent first, is the remainder at
// *offset of *size payload bytes; a payload that divides evenly ends in a full piece. An empty
// payload (a raw datagram of no bytes with IP options) is one empty piece at offset 0.
inline void ip_last_fragment(int payload, int step, int *offset, int *size)
{
	*offset = payload - payload % step;
	*size = payload - *offset;
	if (*size == 0 && payload > 0) {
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

// Reassembly's flags of a queue (ipq::last_in).
constexpr u8 IPFRAG_LAST_IN = 1;
constexpr u8 IPFRAG_FIRST_IN = 2;
constexpr u8 IPFRAG_COMPLETE = 4;

// The end rules of a fragment [offset, end) of payload bytes joining a queue: the last fragment
// (more clear) fixes the datagram's length, which no fragment may then exceed and which a second
// last fragment must repeat; any other fragment ends on a multiple of 8. The accepted end, or -1
// when the fragment is refused; *last_in and *total_len take the fragment's news.
inline int ipfrag_accept_end(int offset, int end, bool more, u8 *last_in, s32 *total_len)
{
	if (!more) {
		if (end < *total_len || ((*last_in & IPFRAG_LAST_IN) && end != *total_len))
			return -1;
		*last_in |= IPFRAG_LAST_IN;
		*total_len = end;
	} else {
		end &= ~7;
		if (end > *total_len) {
			if (*last_in & IPFRAG_LAST_IN)
				return -1;
			*total_len = end;
		}
	}
	return end == offset ? -1 : end;
}

// The reassembly queue's bucket of a datagram: the key's fields as stored (network order) read
// as native integers, folded into 64 buckets.
inline unsigned ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
	unsigned h = saddr ^ daddr;
	h ^= (h >> 16) ^ id;
	h ^= (h >> 8) ^ prot;
	return h & 63;
}
