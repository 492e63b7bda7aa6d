// Builds IPv4/UDP datagrams the way the kernel's datagram builder does (header checksum by
// ip_header_csum, the UDP checksum over the pseudo-header by csum_tcpudp_magic, a computed 0
// sent as 0xffff) from a fixed pseudo-random sequence, and prints each as one hex line for
// ip_struct_test.py.
#include <cstdio>
#include <cstring>

#include <tavro/net/byteorder.h>

#include "ip_rules.h"

namespace {

u32 state = 12345;
u32 next()
{
	state = state * 1103515245u + 12345u;
	return state >> 8;
}

// The one's-complement partial sum of little-endian halfwords, as the kernel's csum_partial.
u32 partial(const u8 *p, int len, u32 sum)
{
	u64 s = sum;
	for (int i = 0; i + 1 < len; i += 2)
		s += (u32)(p[i] | p[i + 1] << 8);
	if (len & 1)
		s += p[len - 1];
	while (s >> 32)
		s = (s & 0xffffffff) + (s >> 32);
	return (u32)s;
}

} // namespace

int main()
{
	for (int n = 0; n < 200; n++) {
		u8 d[20 + 8 + 64];
		int payload = (int)(next() % 65);
		int len = 20 + 8 + payload;
		u32 saddr = next() | 1, daddr = next() | 2;
		u16 sport = (u16)next(), dport = (u16)next();
		for (int i = 0; i < payload; i++)
			d[28 + i] = (u8)next();
		// UDP header, then its checksum over the pseudo-header, as udp_getfrag does it.
		u8 *uh = d + 20;
		u16 f[4] = {htons(sport), htons(dport), htons((u16)(8 + payload)), 0};
		memcpy(uh, f, 8);
		u32 wcheck = partial(d + 28, payload, 0);
		wcheck = partial(uh, 8, wcheck);
		u16 check = csum_tcpudp_magic(saddr, daddr, 8 + (unsigned)payload, 17, wcheck);
		if (check == 0)
			check = 0xffff;
		memcpy(uh + 6, &check, 2);
		// IP header as the fast path writes it.
		d[0] = 0x45;
		d[1] = (u8)(next() & 0x1e);
		u16 tot = htons((u16)len), id = (u16)next(), frag = (n & 1) ? htons(0x4000) : 0;
		memcpy(d + 2, &tot, 2);
		memcpy(d + 4, &id, 2);
		memcpy(d + 6, &frag, 2);
		d[8] = (u8)(1 + next() % 255);
		d[9] = 17;
		d[10] = d[11] = 0;
		memcpy(d + 12, &saddr, 4);
		memcpy(d + 16, &daddr, 4);
		u16 hsum = ip_header_csum(d, 5);
		memcpy(d + 10, &hsum, 2);
		for (int i = 0; i < len; i++)
			printf("%02x", d[i]);
		printf("\n");
	}
	return 0;
}
