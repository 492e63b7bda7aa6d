// Prints the ARP packets, hash chains and multicast mappings of a fixed table of cases, one
// per line, for arp_struct_test.py to compare with what Python's struct and its own arithmetic
// give.
#include "../../../kernel/net/ipv4/ipv4_rules.h"

#include <cstdio>

namespace {

// Only the first hln bytes of src_hw and target_hw count, so a 3-byte address leaves the rest
// zero. Without has_target, arp_fill gets a null target pointer.
struct arp_case {
	u16 hw_type;
	u8 hln;
	u16 op;
	u8 src_hw[8];
	u8 src_ip[4];
	bool has_target;
	u8 target_hw[8];
	u8 dest_ip[4];
};

const arp_case cases[] = {
	{1, 6, 1, {2, 0, 0, 0, 0, 1}, {192, 168, 5, 1}, false, {}, {192, 168, 5, 2}},
	{1, 6, 2, {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, {10, 0, 0, 1}, true,
	 {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}, {10, 255, 0, 254}},
	{6, 6, 1, {1, 2, 3, 4, 5, 6}, {172, 16, 0, 9}, true, {6, 5, 4, 3, 2, 1}, {0, 0, 0, 0}},
	{15, 3, 2, {0xab, 0xcd, 0xef}, {1, 2, 3, 4}, true, {0x10, 0x20, 0x30}, {4, 3, 2, 1}},
	{800, 8, 1, {9, 8, 7, 6, 5, 4, 3, 2}, {224, 0, 0, 1}, false, {}, {255, 255, 255, 255}},
};

u32 addr_of(const u8 *b)
{
	return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

} // namespace

int main()
{
	for (const arp_case &c : cases) {
		u8 buf[64];
		arp_fill(buf, c.hw_type, c.hln, c.op, c.src_hw, addr_of(c.src_ip),
			 c.has_target ? c.target_hw : nullptr, addr_of(c.dest_ip));
		std::printf("packet %u %u %u ", c.hw_type, c.hln, c.op);
		// With IPv4 addresses an ARP packet takes 8 + 2 * (hln + 4) bytes: 28 for hln 6 and 32 for
		// hln 8, so buf holds the longest case.
		for (int i = 0; i < arp_packet_len(c.hln); i++)
			std::printf("%02x", buf[i]);
		std::printf("\n");
	}
	const u8 keys[][4] = {{192, 168, 5, 1}, {10, 0, 0, 1}, {127, 0, 0, 1}, {255, 255, 255, 255},
			      {1, 2, 3, 4}};
	const int ifindexes[] = {1, 2, 7, 40};
	for (const auto &k : keys)
		for (int ifindex : ifindexes)
			std::printf("hash %u.%u.%u.%u %d %u\n", k[0], k[1], k[2], k[3], ifindex,
				    arp_hash_of(k, ifindex));
	// The first two groups differ only above the low 23 bits, which are all that Ethernet's
	// mapping keeps, so they share one hardware address.
	const u8 groups[][4] = {{224, 1, 2, 3}, {239, 129, 2, 3}, {224, 0, 0, 1}, {239, 255, 255, 250}};
	for (const auto &g : groups) {
		u8 ha[6];
		arp_mc_map_of(addr_of(g), ha, 1);
		std::printf("mcast %u.%u.%u.%u ", g[0], g[1], g[2], g[3]);
		for (u8 b : ha)
			std::printf("%02x", b);
		std::printf("\n");
	}
	return 0;
}
