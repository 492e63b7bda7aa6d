// The pure decisions of the device layer, kept apart so that they can be checked on the host:
// device names (patterns, validity, the numbered candidates), the receive backlog's admission
// and congestion arithmetic, and the classification of a received Ethernet frame.
#pragma once

#include <abi/if.h>
#include <tavro/types.h>

// --- names ------------------------------------------------------------------------------------

// A naming pattern holds at most one '%', and that one is followed by 'd'.
inline bool dev_name_pattern_ok(const char *pattern)
{
	const char *p = pattern;
	while (*p && *p != '%')
		p++;
	if (!*p)
		return true;
	if (p[1] != 'd')
		return false;
	for (p += 2; *p; p++)
		if (*p == '%')
			return false;
	return true;
}

// Formats the candidate name number i of a valid pattern into out (IFNAMSIZ bytes): the
// pattern with its "%d" replaced by i, or the pattern itself when it has none. False when the
// result would not fit in 15 bytes and a NUL (out is then left an empty string): such a name
// is never given, since names become /proc and sysctl paths and the name field is 16 bytes.
inline bool dev_name_candidate(char *out, const char *pattern, int i)
{
	char digits[12];
	int nd = 0;
	unsigned v = (unsigned)i;
	do {
		digits[nd++] = (char)('0' + v % 10);
		v /= 10;
	} while (v && nd < 11);
	int n = 0;
	for (const char *p = pattern; *p; p++) {
		if (p[0] == '%' && p[1] == 'd') {
			for (int k = nd - 1; k >= 0; k--) {
				if (n >= IFNAMSIZ - 1)
					goto too_long;
				out[n++] = digits[k];
			}
			p++;
			continue;
		}
		if (n >= IFNAMSIZ - 1)
			goto too_long;
		out[n++] = *p;
	}
	out[n] = 0;
	return true;
too_long:
	out[0] = 0;
	return false;
}

// The naming loop of dev_alloc_name: the first candidate 0..99 of the pattern that `taken`
// (called with each candidate) refuses, formatted into out: its number. -EINVAL (-22) for a bad
// pattern or one whose first candidate does not fit; -ENFILE (-23) when every candidate that
// fits is taken.
template <typename Taken>
inline int dev_name_pick(char *out, const char *pattern, Taken taken)
{
	if (!dev_name_pattern_ok(pattern))
		return -22;
	for (int i = 0; i < 100; i++) {
		if (!dev_name_candidate(out, pattern, i))
			return i == 0 ? -22 : -23;
		if (!taken(out))
			return i;
	}
	return -23;
}

// Whether a device may bear this name: 1 to 15 bytes, no '/', neither "." nor "..".
inline bool dev_name_valid(const char *name)
{
	if (!name[0])
		return false;
	if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
		return false;
	for (int i = 0; i < IFNAMSIZ; i++) {
		if (!name[i])
			return true;
		if (name[i] == '/')
			return false;
	}
	return false; // no NUL within 16 bytes: 16 or more
}

// --- the receive backlog ----------------------------------------------------------------------

// The part of the receive record that the admission decision reads and writes.
struct backlog_state {
	s32 throttle;         // 1 after an overflow until the queue has been emptied
	s32 congestion_level; // NET_RX_* level of the last enqueue
	s32 avg_backlog;      // running average of the queue length
};

enum backlog_verdict { backlog_enqueue, backlog_drop, backlog_drop_throttled };

// The admission of one packet that finds qlen packets queued: enqueue, drop, or drop and
// start throttling (the caller counts `throttled` then).
inline backlog_verdict backlog_admit(backlog_state &s, u32 qlen, int max_backlog)
{
	if (qlen <= (u32)max_backlog) {
		if (s.throttle) {
			if (qlen > 0)
				return backlog_drop;
			s.throttle = 0;
		}
		return backlog_enqueue;
	}
	if (!s.throttle) {
		s.throttle = 1;
		return backlog_drop_throttled;
	}
	return backlog_drop;
}

// The congestion level after an enqueue that left qlen packets queued: the average moves half
// way towards the length; 4, 3, 2 above the three thresholds, else 0.
inline int backlog_congestion(backlog_state &s, u32 qlen, int no_cong, int lo_cong, int mod_cong)
{
	s.avg_backlog = (s.avg_backlog >> 1) + ((s32)qlen >> 1);
	if (s.avg_backlog > mod_cong)
		s.congestion_level = 4;
	else if (s.avg_backlog > lo_cong)
		s.congestion_level = 3;
	else if (s.avg_backlog > no_cong)
		s.congestion_level = 2;
	else
		s.congestion_level = 0;
	return s.congestion_level;
}

// --- Ethernet classification -------------------------------------------------------------------

// Packet classes of a received frame (skbuff::pkt_type; the packet-buffer header has the same).
#ifndef PACKET_HOST
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#endif

struct eth_class {
	bool ok;     // false: shorter than the header, nothing was read past its end
	u8 pkt_type; // PACKET_*
	u16 proto;   // host order: the protocol field, or ETH_P_802_3 / ETH_P_802_2 for a length
};

// Classifies a frame of len linear bytes whose link-layer header is header_len bytes (14 for
// Ethernet and loopback) by its destination against the device's broadcast and own address (6
// bytes each) and by its protocol field; a length field (below 0x600) is told apart by the
// first two payload bytes (ff ff: raw 802.3, otherwise 802.2 LLC).
inline eth_class eth_classify(const u8 *frame, u32 len, u32 header_len, const u8 *broadcast,
			      const u8 *own)
{
	eth_class c{false, PACKET_OTHERHOST, 0};
	if (len < header_len || header_len < ETH_HLEN)
		return c;
	c.ok = true;
	const u8 *dest = frame;
	// Addresses at even addresses (a frame's as received, a device's) compare as three
	// halfwords; others byte by byte.
	auto same6 = [](const u8 *a, const u8 *b) {
		if (!(((unsigned long)a | (unsigned long)b) & 1)) {
			const void *pa = __builtin_assume_aligned(a, 2);
			const void *pb = __builtin_assume_aligned(b, 2);
			u16 x[3], y[3];
			__builtin_memcpy(x, pa, sizeof x);
			__builtin_memcpy(y, pb, sizeof y);
			return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2])) == 0;
		}
		for (int i = 0; i < ETH_ALEN; i++)
			if (a[i] != b[i])
				return false;
		return true;
	};
	if (dest[0] & 1)
		c.pkt_type = same6(dest, broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
	else
		c.pkt_type = same6(dest, own) ? PACKET_HOST : PACKET_OTHERHOST;
	u16 field = (u16)(frame[12] << 8 | frame[13]);
	// The field is 1536 (0x600) or more exactly when its first byte is 6 or more: tested so,
	// the caller's conversion back to network order takes the two bytes as they are.
	if (frame[12] >= 1536 >> 8)
		c.proto = field;
	else if (len >= header_len + 2 && frame[header_len] == 0xff && frame[header_len + 1] == 0xff)
		c.proto = ETH_P_802_3;
	else
		c.proto = ETH_P_802_2;
	return c;
}
