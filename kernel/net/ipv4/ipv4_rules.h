// The pure parts of IPv4's device-side code, kept apart so that they can be checked on the host:
// the counter names of /proc/net/snmp and /proc/net/netstat with the printing of a group, the
// address helpers (class prefixes, masks, the dotted text), the inet peer ageing arithmetic,
// and the ARP packet layout, hash and multicast mapping.
#pragma once

#include <tavro/types.h>

// --- counter groups ---------------------------------------------------------------------------

// The names of each group in printing order; the block records of <tavro/net/snmp.h> hold
// exactly these words (their static_asserts count them), so names and values line up.
inline constexpr const char *ip_mib_names[] = {
	"InReceives", "InHdrErrors", "InAddrErrors", "ForwDatagrams", "InUnknownProtos",
	"InDiscards", "InDelivers", "OutRequests", "OutDiscards", "OutNoRoutes", "ReasmTimeout",
	"ReasmReqds", "ReasmOKs", "ReasmFails", "FragOKs", "FragFails", "FragCreates",
};
inline constexpr const char *icmp_mib_names[] = {
	"InMsgs", "InErrors", "InDestUnreachs", "InTimeExcds", "InParmProbs", "InSrcQuenchs",
	"InRedirects", "InEchos", "InEchoReps", "InTimestamps", "InTimestampReps", "InAddrMasks",
	"InAddrMaskReps", "OutMsgs", "OutErrors", "OutDestUnreachs", "OutTimeExcds",
	"OutParmProbs", "OutSrcQuenchs", "OutRedirects", "OutEchos", "OutEchoReps",
	"OutTimestamps", "OutTimestampReps", "OutAddrMasks", "OutAddrMaskReps",
};
inline constexpr const char *tcp_mib_names[] = {
	"RtoAlgorithm", "RtoMin", "RtoMax", "MaxConn", "ActiveOpens", "PassiveOpens",
	"AttemptFails", "EstabResets", "CurrEstab", "InSegs", "OutSegs", "RetransSegs", "InErrs",
	"OutRsts",
};
inline constexpr const char *udp_mib_names[] = {"InDatagrams", "NoPorts", "InErrors",
						"OutDatagrams"};
inline constexpr const char *net_mib_names[] = {
	"SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled",
	"RcvPruned", "OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW",
	"TWRecycled", "TWKilled", "PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs",
	"DelayedACKLocked", "DelayedACKLost", "ListenOverflows", "ListenDrops", "TCPPrequeued",
	"TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue", "TCPPrequeueDropped",
	"TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery",
	"TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder",
	"TCPRenoReorder", "TCPTSReorder", "TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo",
	"TCPLossUndo", "TCPLoss", "TCPLostRetransmit", "TCPRenoFailures", "TCPSackFailures",
	"TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans",
	"TCPTimeouts", "TCPRenoRecoveryFail", "TCPSackRecoveryFail", "TCPSchedulerFailed",
	"TCPRcvCollapsed", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv",
	"TCPDSACKOfoRecv", "TCPAbortOnSyn", "TCPAbortOnData", "TCPAbortOnClose",
	"TCPAbortOnMemory", "TCPAbortOnTimeout", "TCPAbortOnLinger", "TCPAbortFailed",
	"TCPMemoryPressures",
};
static_assert(sizeof ip_mib_names / sizeof *ip_mib_names == 17);
static_assert(sizeof icmp_mib_names / sizeof *icmp_mib_names == 26);
static_assert(sizeof tcp_mib_names / sizeof *tcp_mib_names == 14);
static_assert(sizeof udp_mib_names / sizeof *udp_mib_names == 4);
static_assert(sizeof net_mib_names / sizeof *net_mib_names == 65);

// A bounded text writer over a fixed buffer: what does not fit is dropped, the length says
// how much was asked for.
struct ipv4_text {
	char *buf;
	int size;
	int len;
	void put(char c)
	{
		if (len < size)
			buf[len] = c;
		len++;
	}
	void puts(const char *s)
	{
		while (*s)
			put(*s++);
	}
	void putu(unsigned long v)
	{
		char d[12];
		int n = 0;
		do {
			d[n++] = (char)('0' + v % 10);
			v /= 10;
		} while (v);
		while (n)
			put(d[--n]);
	}
	void putd(long v)
	{
		if (v < 0) {
			put('-');
			putu((unsigned long)-v);
		} else {
			putu((unsigned long)v);
		}
	}
};

// "<group>: name name...\n<group>:" then " %lu" per value: one group of /proc/net/snmp or the
// netstat file, names and values taken from tables of the same length. `values` holds the two
// copies one after the other (copy 0 then copy 1, n words each); each value is their sum.
inline void ipv4_put_group(ipv4_text &t, const char *group, const char *const *names, int n,
			   const u32 *values, const char *extra_names, const long *extra, int n_extra)
{
	t.puts(group);
	t.put(':');
	if (extra_names) {
		t.put(' ');
		t.puts(extra_names);
	}
	for (int i = 0; i < n; i++) {
		t.put(' ');
		t.puts(names[i]);
	}
	t.put('\n');
	t.puts(group);
	t.put(':');
	for (int i = 0; i < n_extra; i++) {
		t.put(' ');
		t.putd(extra[i]);
	}
	for (int i = 0; i < n; i++) {
		t.put(' ');
		t.putu((unsigned long)values[i] + values[n + i]);
	}
}

// --- addresses --------------------------------------------------------------------------------

// Addresses are network order in memory; on this little-endian machine the first octet is the
// low byte of the word.
inline u32 ipv4_ntohl(u32 a)
{
	return (a >> 24) | ((a >> 8) & 0xff00) | ((a << 8) & 0xff0000) | (a << 24);
}
inline u32 ipv4_htonl(u32 a)
{
	return ipv4_ntohl(a);
}
inline u32 ipv4_first_octet(u32 a)
{
	return a & 0xff;
}
inline bool ipv4_multicast(u32 a)
{
	return (ipv4_first_octet(a) & 0xf0) == 0xe0;
}
inline bool ipv4_loopback(u32 a)
{
	return ipv4_first_octet(a) == 127;
}

// The prefix of the address's class for an address given without a mask: 0 for 0.x.x.x, 8, 16
// or 24 for classes A, B and C; -1 for 224 and above (no unicast class).
inline int ipv4_class_prefix(u32 a)
{
	u32 o = ipv4_first_octet(a);
	if (o == 0)
		return 0;
	if (o <= 127)
		return 8;
	if (o <= 191)
		return 16;
	if (o <= 223)
		return 24;
	return -1;
}
// The network-order mask of a prefix length 0..32.
inline u32 ipv4_prefix_mask(int prefixlen)
{
	u32 h = prefixlen <= 0 ? 0 : prefixlen >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefixlen);
	return ipv4_htonl(h);
}
// A mask is contiguous when its one bits (host order) all lie before its zero bits.
inline bool ipv4_mask_contiguous(u32 mask)
{
	u32 inv = ~ipv4_ntohl(mask);
	return (inv & (inv + 1)) == 0;
}
inline int ipv4_mask_len(u32 mask)
{
	int n = 0;
	for (u32 h = ipv4_ntohl(mask); h; h &= h - 1)
		n++;
	return n;
}

// "%d.%d.%d.%d" of the bytes in memory order into out (at least 16 bytes); its length.
inline int ipv4_format(char *out, u32 addr)
{
	ipv4_text t{out, 16, 0};
	for (int i = 0; i < 4; i++) {
		if (i)
			t.put('.');
		t.putu((addr >> (8 * i)) & 0xff);
	}
	t.put('\0');
	return t.len - 1;
}
// The dotted text as a network-order address: four octets, each shifted in after the previous;
// an octet is the decimal value of the characters up to the next '.' or the end, unchecked;
// missing octets are 0.
inline u32 ipv4_parse(const char *str)
{
	u32 h = 0;
	for (int i = 0; i < 4; i++) {
		h <<= 8;
		if (*str) {
			u32 v = 0;
			while (*str && *str != '.')
				v = v * 10 + (u32)(*str++ - '0');
			h += v;
			if (*str == '.')
				str++;
		}
	}
	return ipv4_htonl(h);
}

// --- inet peers -------------------------------------------------------------------------------

// The unused-record ttl for a pool of `total` records: maxttl for an empty pool, falling towards
// minttl as the pool fills, minttl at or above the threshold. A threshold below 1 counts as a
// pool always full (the sysctl refuses it; the arithmetic never divides by it).
inline int inet_peer_ttl_for(int total, int threshold, int minttl, int maxttl)
{
	if (threshold < 1 || total >= threshold)
		return minttl;
	return maxttl - (maxttl - minttl) / 100 * total / threshold * 100;
}
inline int inet_peer_period_for(int total, int threshold, int gc_mintime, int gc_maxtime)
{
	if (threshold < 1 || total >= threshold)
		return gc_mintime;
	return gc_maxtime - (gc_maxtime - gc_mintime) / 100 * total / threshold * 100;
}
// The record threshold for a machine of `totalram` 4096-byte pages.
inline int inet_peer_scaled_threshold(int threshold, unsigned long totalram)
{
	if (totalram <= 8192)
		threshold >>= 1;
	if (totalram <= 4096)
		threshold >>= 1;
	if (totalram <= 2048)
		threshold >>= 2;
	return threshold;
}

// --- ARP --------------------------------------------------------------------------------------

// The chain of a key (4 network-order bytes) on a device.
inline u32 arp_hash_of(const u8 *key, int ifindex)
{
	u32 h = (u32)key[0] | (u32)key[1] << 8 | (u32)key[2] << 16 | (u32)key[3] << 24;
	h ^= h >> 16;
	h ^= h >> 8;
	h ^= h >> 3;
	return (h ^ (u32)ifindex) & 31;
}

// The link-layer multicast address of a group for a device of hardware type `type`: 0 written,
// 1 the caller's fallback applies (the device's broadcast with dir nonzero), -1 refused.
inline int arp_mc_map_of(u32 group, u8 *haddr, u16 type)
{
	if (type == 1 || type == 6 || type == 774) {
		const u8 *g = (const u8 *)&group;
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = g[1] & 0x7f;
		haddr[4] = g[2];
		haddr[5] = g[3];
		return 0;
	}
	if (type == 800) {
		const u8 fixed[6] = {0xc0, 0x00, 0x00, 0x04, 0x00, 0x00};
		for (int i = 0; i < 6; i++)
			haddr[i] = fixed[i];
		return 0;
	}
	return 1;
}

// Bytes of an ARP packet for hln-byte hardware addresses.
inline int arp_packet_len(int hln)
{
	return 8 + 2 * (hln + 4);
}
// Writes the packet (header, sender hardware and IPv4, target hardware and IPv4); target_hw
// null gives zeros. Addresses are network order as stored.
inline void arp_fill(u8 *p, u16 hw_type, u8 hln, u16 op, const u8 *src_hw, u32 src_ip,
		     const u8 *target_hw, u32 dest_ip)
{
	p[0] = (u8)(hw_type >> 8);
	p[1] = (u8)hw_type;
	p[2] = 0x08;
	p[3] = 0x00;
	p[4] = hln;
	p[5] = 4;
	p[6] = (u8)(op >> 8);
	p[7] = (u8)op;
	u8 *q = p + 8;
	for (int i = 0; i < hln; i++)
		*q++ = src_hw[i];
	for (int i = 0; i < 4; i++)
		*q++ = (u8)(src_ip >> (8 * i));
	for (int i = 0; i < hln; i++)
		*q++ = target_hw ? target_hw[i] : 0;
	for (int i = 0; i < 4; i++)
		*q++ = (u8)(dest_ip >> (8 * i));
}

// "XX:XX:..." of at most 9 bytes of a hardware address, upper case, into out (27 bytes).
inline void arp_format_hw(char *out, const u8 *ha, int len)
{
	const char hex[] = "0123456789ABCDEF";
	int k = 0;
	for (int i = 0; i < len && i < 9; i++) {
		if (i)
			out[k++] = ':';
		out[k++] = hex[ha[i] >> 4];
		out[k++] = hex[ha[i] & 15];
	}
	out[k] = 0;
}
