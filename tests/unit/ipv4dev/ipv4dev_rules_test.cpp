// IPv4's device-side rules: every counter group prints as many values as names, each value the
// sum of both copies under its own name (the ICMP group has 26 of each); class prefixes, masks
// and the dotted text; the inet peer ttl and period from an empty pool to a full one, with a
// zero threshold taken as full instead of divided by; the peer threshold scaled to the memory.
// Expected values are worked out by hand from the rules.
#include "../../../kernel/net/ipv4/ipv4_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splitting on whitespace drops the newline at the end of a line, so the result holds only the
// label and the columns.
std::vector<std::string> words(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> w;
	for (std::string s; in >> s;)
		w.push_back(s);
	return w;
}

struct group_case {
	const char *group;
	const char *const *names;
	int n;
};

TEST(counter_groups, names_and_values_line_up)
{
	const group_case groups[] = {
		{"Ip", ip_mib_names, 17},   {"Icmp", icmp_mib_names, 26}, {"Tcp", tcp_mib_names, 14},
		{"Udp", udp_mib_names, 4}, {"TcpExt", net_mib_names, 65},
	};
	for (const group_case &g : groups) {
		// Both copies lie in one flat array, copy 0 at [0, n) and copy 1 at [n, 2n). The sum for
		// counter i is 1001 + 8 * i, different for each i, so a value printed under a neighbour's
		// name shows up: counter 2 must print 1002 + 15 = 1017.
		std::vector<u32> copies(2 * g.n);
		for (int i = 0; i < g.n; i++) {
			copies[i] = 1000 + i;         // copy 0
			copies[g.n + i] = 7 * i + 1;  // copy 1
		}
		char buf[4096];
		ipv4_text t{buf, sizeof buf, 0};
		ipv4_put_group(t, g.group, g.names, g.n, copies.data(), nullptr, nullptr, 0);
		std::string text(buf, t.len);
		auto nl = text.find('\n');
		ASSERT_NE(nl, std::string::npos) << g.group;
		auto names = words(text.substr(0, nl));
		auto values = words(text.substr(nl + 1));
		ASSERT_EQ(names.size(), values.size()) << g.group;
		// The extra word is the group's label, which leads both lines.
		ASSERT_EQ((int)names.size(), g.n + 1) << g.group;
		EXPECT_EQ(names[0], std::string(g.group) + ":");
		EXPECT_EQ(values[0], std::string(g.group) + ":");
		for (int i = 0; i < g.n; i++) {
			EXPECT_EQ(names[i + 1], g.names[i]);
			EXPECT_EQ(values[i + 1], std::to_string(1000 + i + 7 * i + 1)) << g.names[i];
		}
	}
}

TEST(counter_groups, the_ip_group_leads_with_forwarding_and_ttl)
{
	// Two copies of 17 counters, so index 17 is the first counter of copy 1. The sum 4000000005
	// still fits in 32 bits but lies above 2^31, where signed printing would turn it negative.
	u32 copies[34] = {};
	copies[0] = 4000000000u; // printed unsigned
	copies[17] = 5;
	long head[2] = {2, 64};
	char buf[2048];
	ipv4_text t{buf, sizeof buf, 0};
	ipv4_put_group(t, "Ip", ip_mib_names, 17, copies, "Forwarding DefaultTTL", head, 2);
	std::string text(buf, t.len);
	EXPECT_EQ(text.rfind("Ip: Forwarding DefaultTTL InReceives InHdrErrors ", 0), 0u);
	auto values = text.substr(text.find('\n') + 1);
	EXPECT_EQ(values.rfind("Ip: 2 64 4000000005 0 ", 0), 0u);
	// One label, two leading values and 17 counters.
	EXPECT_EQ(words(values).size(), 20u);
}

TEST(counter_groups, a_short_buffer_is_never_overrun)
{
	u32 copies[130] = {};
	char buf[40];
	std::memset(buf, 'x', sizeof buf);
	// The text is told of 32 bytes although buf has 40, and the last 8 keep their 'x' as a guard.
	// The length grows past the limit when the text is cut, so t.len must not be used as the
	// number of bytes stored here.
	ipv4_text t{buf, 32, 0};
	ipv4_put_group(t, "TcpExt", net_mib_names, 65, copies, nullptr, nullptr, 0);
	EXPECT_GT(t.len, 32);
	for (int i = 32; i < 40; i++)
		EXPECT_EQ(buf[i], 'x');
}

u32 a(int b0, int b1, int b2, int b3)
{
	return (u32)b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24;
}

TEST(addresses, class_prefixes_masks_and_text)
{
	struct {
		u32 addr;
		int prefix;
	} classes[] = {
		{a(0, 1, 2, 3), 0},    {a(1, 0, 0, 1), 8},     {a(10, 1, 2, 3), 8},
		{a(127, 0, 0, 1), 8},  {a(128, 0, 0, 1), 16},  {a(191, 255, 0, 1), 16},
		{a(192, 168, 1, 1), 24}, {a(223, 1, 1, 1), 24}, {a(224, 0, 0, 1), -1},
		{a(255, 255, 255, 255), -1},
	};
	for (auto &c : classes)
		EXPECT_EQ(ipv4_class_prefix(c.addr), c.prefix) << std::hex << c.addr;
	EXPECT_EQ(ipv4_prefix_mask(0), 0u);
	EXPECT_EQ(ipv4_prefix_mask(8), a(255, 0, 0, 0));
	EXPECT_EQ(ipv4_prefix_mask(20), a(255, 255, 240, 0));
	EXPECT_EQ(ipv4_prefix_mask(32), a(255, 255, 255, 255));
	struct {
		u32 mask;
		bool ok;
		int len;
	} masks[] = {
		{a(255, 0, 0, 0), true, 8},     {a(255, 255, 255, 0), true, 24},
		{a(255, 0, 255, 0), false, 16}, {a(0, 0, 0, 0), true, 0},
		{a(255, 255, 255, 255), true, 32}, {a(0, 255, 255, 255), false, 24},
		{a(255, 255, 254, 0), true, 23},
	};
	for (auto &m : masks) {
		EXPECT_EQ(ipv4_mask_contiguous(m.mask), m.ok) << std::hex << m.mask;
		EXPECT_EQ(ipv4_mask_len(m.mask), m.len);
	}
	// Exactly enough for the longest text, 15 characters and the terminator. The returned length
	// leaves the terminator out.
	char text[16];
	EXPECT_EQ(ipv4_format(text, a(127, 0, 0, 1)), 9);
	EXPECT_STREQ(text, "127.0.0.1");
	ipv4_format(text, a(255, 255, 255, 255));
	EXPECT_STREQ(text, "255.255.255.255");
	// Missing octets are zeros on the right, unlike inet_aton, which reads "10.1" as 10.0.0.1.
	EXPECT_EQ(ipv4_parse("10.1"), a(10, 1, 0, 0));
	EXPECT_EQ(ipv4_parse("192.168.1.20"), a(192, 168, 1, 20));
	EXPECT_EQ(ipv4_parse(""), 0u);
	EXPECT_TRUE(ipv4_multicast(a(239, 1, 1, 1)));
	EXPECT_FALSE(ipv4_multicast(a(240, 1, 1, 1)));
}

TEST(inet_peers, ttl_and_period_fall_as_the_pool_fills)
{
	const int minttl = 12000, maxttl = 60000, gcmin = 1000, gcmax = 12000, thr = 16416;
	EXPECT_EQ(inet_peer_ttl_for(0, thr, minttl, maxttl), 60000);
	EXPECT_EQ(inet_peer_period_for(0, thr, gcmin, gcmax), 12000);
	EXPECT_EQ(inet_peer_ttl_for(thr, thr, minttl, maxttl), 12000);
	EXPECT_EQ(inet_peer_period_for(thr + 5, thr, gcmin, gcmax), 1000);
	// Half full: 60000 - 480 * 8208 / 16416 * 100 = 60000 - 240 * 100.
	EXPECT_EQ(inet_peer_ttl_for(thr / 2, thr, minttl, maxttl), 36000);
	// The same rule as the ttl: the span of 11000 is 110 units of 100, half of them are taken off,
	// and 6500 remains.
	EXPECT_EQ(inet_peer_period_for(thr / 2, thr, gcmin, gcmax), 12000 - 55 * 100);
	int prev = maxttl + 1;
	// The threshold is 32 * 513, so the steps end exactly on the full pool.
	for (int total = 0; total <= thr; total += 513) {
		int ttl = inet_peer_ttl_for(total, thr, minttl, maxttl);
		EXPECT_LE(ttl, prev);
		EXPECT_GE(ttl, minttl);
		prev = ttl;
	}
}

TEST(inet_peers, a_zero_threshold_counts_as_full_and_never_divides)
{
	// An empty pool with threshold 0 gets the shortest ttl and period, not the longest, and a
	// negative threshold is treated the same way.
	for (int total : {0, 1, 100}) {
		EXPECT_EQ(inet_peer_ttl_for(total, 0, 12000, 60000), 12000);
		EXPECT_EQ(inet_peer_period_for(total, 0, 1000, 12000), 1000);
		EXPECT_EQ(inet_peer_ttl_for(total, -5, 12000, 60000), 12000);
	}
}

TEST(inet_peers, threshold_scaled_to_memory)
{
	// The pairs straddle each limit, which belongs to the smaller side: 8193 pages keep the full
	// 65664 while 8192 halve it. From 4096 pages down it is a quarter, and from 2048 down a
	// sixteenth, 4104.
	struct {
		unsigned long pages;
		int want;
	} cases[] = {
		{65536, 65664}, {8193, 65664}, {8192, 32832}, {4097, 32832},
		{4096, 16416},  {2049, 16416}, {2048, 4104},  {1024, 4104},
	};
	for (auto &c : cases)
		EXPECT_EQ(inet_peer_scaled_threshold(65664, c.pages), c.want) << c.pages;
}

TEST(arp, multicast_mapping_by_hardware_type)
{
	u8 ha[6];
	EXPECT_EQ(arp_mc_map_of(a(239, 129, 2, 3), ha, 1), 0);
	const u8 eth[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	EXPECT_EQ(std::memcmp(ha, eth, 6), 0);
	EXPECT_EQ(arp_mc_map_of(a(224, 1, 2, 3), ha, 774), 0);
	EXPECT_EQ(std::memcmp(ha, eth, 6), 0);
	EXPECT_EQ(arp_mc_map_of(a(224, 1, 2, 3), ha, 800), 0);
	const u8 tr[6] = {0xc0, 0, 0, 4, 0, 0};
	EXPECT_EQ(std::memcmp(ha, tr, 6), 0);
	EXPECT_EQ(arp_mc_map_of(a(224, 1, 2, 3), ha, 772), 1); // the caller's fallback
}

TEST(arp, hardware_text_is_upper_case_and_capped_at_nine_bytes)
{
	char out[32];
	// Ten bytes are given, so the cap must drop the last one, 6. Nine bytes make 9 * 3 - 1 = 26
	// characters and a terminator.
	const u8 ha[10] = {0x0a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6};
	arp_format_hw(out, ha, 6);
	EXPECT_STREQ(out, "0A:BC:DE:F0:01:02");
	arp_format_hw(out, ha, 10);
	EXPECT_STREQ(out, "0A:BC:DE:F0:01:02:03:04:05");
	arp_format_hw(out, ha, 0);
	EXPECT_STREQ(out, "");
}

} // namespace
