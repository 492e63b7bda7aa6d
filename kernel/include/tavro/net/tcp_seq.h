// TCP's pure arithmetic on sequence numbers and hash keys, shared by the kernel and its host
// tests: comparisons modulo 2^32 and the chain of a connection or of an open request.
#pragma once

#include <tavro/types.h>

// a comes before b when a - b, read as signed 32-bit, is negative.
inline bool before(u32 a, u32 b)
{
	return (s32)(a - b) < 0;
}
inline bool after(u32 a, u32 b)
{
	return before(b, a);
}
// s lies in [low, high] going forward from low (low == high admits only s == low).
inline bool between(u32 s, u32 low, u32 high)
{
	return high - low >= s - low;
}

// The established hash of a connection before masking: addresses as stored (network order),
// the local port in host order, the remote port as stored. The shifts are arithmetic on the
// signed value, so a high bit smears into the folded bits.
inline int tcp_hashfn(u32 laddr, u16 lport, u32 faddr, u16 fport)
{
	s32 h = (s32)((laddr ^ lport) ^ (faddr ^ fport));
	h ^= h >> 16;
	h ^= h >> 8;
	return h;
}

// The SYN queue slot of a peer: logical shifts on the unsigned value, 512 slots.
inline unsigned tcp_v4_synq_hash(u32 raddr, u16 rport)
{
	u32 h = raddr ^ rport;
	h ^= h >> 16;
	h ^= h >> 8;
	return h & 511;
}
