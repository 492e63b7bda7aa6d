// What the FIB and the route cache share among themselves: prefix masks, the address classes,
// the bottom-half guard of chain changes, the route request's attribute payloads and the
// 128-byte lines of their /proc files.
#pragma once

#include <abi/route.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/ip_fib.h>
#include <tavro/softirq.h>
#include <tavro/types.h>

struct net_device;

// The mask of a prefix length, network order; 0 for length 0.
inline u32 fib_prefix_mask(int len)
{
	return len ? htonl(~0u << (32 - len)) : 0;
}

// Address classes by the first octet (the low byte of a network-order word here).
inline u8 ip_first_octet(u32 a)
{
	return (u8)(a & 0xff);
}
inline bool ip_multicast(u32 a)
{
	return (ip_first_octet(a) & 0xf0) == 0xe0;
}
inline bool ip_badclass(u32 a)
{
	return (ip_first_octet(a) & 0xf0) == 0xf0;
}
inline bool ip_zeronet(u32 a)
{
	return ip_first_octet(a) == 0;
}
inline bool ip_loopback(u32 a)
{
	return ip_first_octet(a) == 127;
}
inline bool ip_local_mcast(u32 a) // 224.0.0.x
{
	return (a & 0x00ffffffu) == 0x000000e0u;
}

// Chains and the zone list change as single stores with bottom halves off.
struct bh_guard {
	bh_guard() { local_bh_disable(); }
	~bh_guard() { local_bh_enable(); }
	bh_guard(const bh_guard &) = delete;
	bh_guard &operator=(const bh_guard &) = delete;
};

// A checked request's attributes point at their payloads (RTA_METRICS and RTA_MULTIPATH at the
// attribute itself). The payloads of addresses and numbers are 4 bytes, possibly unaligned.
inline const void *fib_attr(rtattr *const *rta, int type)
{
	return rta ? rta[type - 1] : nullptr;
}
inline u32 fib_attr_u32(rtattr *const *rta, int type)
{
	const u8 *p = static_cast<const u8 *>(fib_attr(rta, type));
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
inline void fib_attr_set(rtattr **rta, int type, const void *payload)
{
	rta[type - 1] = static_cast<rtattr *>(const_cast<void *>(payload));
}

// One /proc/net/route line: text padded with spaces to 127 characters and a newline.
void fib_pad_line(char *buf, int len);
constexpr int FIB_LINE = 128;
