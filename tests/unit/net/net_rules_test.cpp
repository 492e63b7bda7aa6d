// The device layer's rules: naming patterns and candidates, valid names, the backlog throttle
// (300 allowed in the queue, so 301 queued and the 302nd dropped), the congestion levels, and
// the Ethernet classification table. Expected values are worked out by hand from the rules.
#include "../../../kernel/net/core/net_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST(dev_names, patterns)
{
	struct {
		const char *pattern;
		bool ok;
	} cases[] = {
		{"eth%d", true}, {"lo", true}, {"%d", true}, {"a%db", true},
		{"eth%s", false}, {"eth%", false}, {"eth%d%d", false}, {"e%dx%", false},
		{"%%d", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(dev_name_pattern_ok(c.pattern), c.ok) << c.pattern;
}

TEST(dev_names, candidates_fit_the_name_field)
{
	char out[IFNAMSIZ];
	memset(out, 'x', sizeof out);
	ASSERT_TRUE(dev_name_candidate(out, "eth%d", 7));
	EXPECT_STREQ(out, "eth7");
	ASSERT_TRUE(dev_name_candidate(out, "a%db", 42));
	EXPECT_STREQ(out, "a42b");
	ASSERT_TRUE(dev_name_candidate(out, "lo", 3));
	EXPECT_STREQ(out, "lo");
	// 13 letters and one digit: 14 bytes fit; two digits make 15, still fit; a 14-letter
	// pattern with two digits makes 16, which would overrun the field.
	ASSERT_TRUE(dev_name_candidate(out, "abcdefghijklm%d", 9));
	EXPECT_STREQ(out, "abcdefghijklm9");
	ASSERT_TRUE(dev_name_candidate(out, "abcdefghijklm%d", 99));
	EXPECT_STREQ(out, "abcdefghijklm99");
	// Guard bytes after the field must survive every refusal.
	char guarded[IFNAMSIZ + 8];
	memset(guarded, 'G', sizeof guarded);
	EXPECT_FALSE(dev_name_candidate(guarded, "abcdefghijklmn%d", 10));
	EXPECT_EQ(guarded[0], 0);
	for (size_t i = IFNAMSIZ; i < sizeof guarded; i++)
		EXPECT_EQ(guarded[i], 'G') << i;
	EXPECT_FALSE(dev_name_candidate(guarded, "abcdefghijklmnopqrstuvwxyz", 0));
	for (size_t i = IFNAMSIZ; i < sizeof guarded; i++)
		EXPECT_EQ(guarded[i], 'G') << i;
}

TEST(dev_names, validity)
{
	struct {
		const char *name;
		bool ok;
	} cases[] = {
		{"eth0", true}, {"lo", true}, {"a.b", true}, {"...", true}, {".x", true},
		{"abcdefghijklmno", true},   // 15 bytes
		{"abcdefghijklmnop", false}, // 16 bytes
		{"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(dev_name_valid(c.name), c.ok) << '"' << c.name << '"';
}

// dev_alloc_name's loop against a set of taken names.
int pick(const char *pattern, const std::set<std::string> &taken, std::string *name)
{
	char buf[IFNAMSIZ];
	int r = dev_name_pick(buf, pattern, [&](const char *n) { return taken.count(n) != 0; });
	if (r >= 0)
		*name = buf;
	return r;
}

TEST(dev_names, allocation)
{
	std::string name;
	EXPECT_EQ(pick("eth%d", {"eth0", "eth2"}, &name), 1);
	EXPECT_EQ(name, "eth1");
	EXPECT_EQ(pick("lo", {"lo"}, &name), -23);
	EXPECT_EQ(pick("lo", {}, &name), 0);
	EXPECT_EQ(name, "lo");
	EXPECT_EQ(pick("eth%x", {}, &name), -22);
	char buf[32];
	std::set<std::string> all;
	for (int i = 0; i < 100; i++) {
		snprintf(buf, sizeof buf, "d%d", i);
		all.insert(buf);
	}
	EXPECT_EQ(pick("d%d", all, &name), -23);
	// Ten names of 15 bytes exist; the eleventh would be 16 bytes: none is given.
	std::set<std::string> ten;
	for (int i = 0; i < 10; i++) {
		snprintf(buf, sizeof buf, "abcdefghijklmn%d", i);
		ten.insert(buf);
	}
	EXPECT_EQ(pick("abcdefghijklmn%d", ten, &name), -23);
	EXPECT_EQ(pick("abcdefghijklmnopq%d", {}, &name), -22);
}

TEST(backlog, three_hundred_and_one_queued_the_next_dropped_until_emptied)
{
	backlog_state s{0, 0, 10};
	u32 qlen = 0;
	int throttled = 0;
	for (int i = 0; i < 301; i++) {
		ASSERT_EQ(backlog_admit(s, qlen, 300), backlog_enqueue) << i;
		qlen++;
	}
	EXPECT_EQ(qlen, 301u);
	EXPECT_EQ(backlog_admit(s, qlen, 300), backlog_drop_throttled);
	throttled++;
	EXPECT_EQ(s.throttle, 1);
	// Further packets are dropped without counting again, even once the queue is shorter.
	EXPECT_EQ(backlog_admit(s, qlen, 300), backlog_drop);
	EXPECT_EQ(backlog_admit(s, 150, 300), backlog_drop);
	EXPECT_EQ(backlog_admit(s, 1, 300), backlog_drop);
	EXPECT_EQ(s.throttle, 1);
	EXPECT_EQ(throttled, 1);
	// Once the queue was emptied, the next packet is queued and the throttle is off.
	EXPECT_EQ(backlog_admit(s, 0, 300), backlog_enqueue);
	EXPECT_EQ(s.throttle, 0);
	EXPECT_EQ(backlog_admit(s, 1, 300), backlog_enqueue);
}

TEST(backlog, congestion_decays_by_halves)
{
	// A burst leaves the average high; short queues then halve it step by step:
	// 300 -> levels 4, 3, 2 and finally 0 with the thresholds 20, 100, 290.
	backlog_state s{0, 0, 10};
	EXPECT_EQ(backlog_congestion(s, 600, 20, 100, 290), 4); // 5 + 300 = 305
	EXPECT_EQ(s.avg_backlog, 305);
	EXPECT_EQ(backlog_congestion(s, 1, 20, 100, 290), 3);   // 152
	EXPECT_EQ(backlog_congestion(s, 1, 20, 100, 290), 2);   // 76
	EXPECT_EQ(backlog_congestion(s, 1, 20, 100, 290), 2);   // 38
	EXPECT_EQ(backlog_congestion(s, 1, 20, 100, 290), 0);   // 19
	EXPECT_EQ(s.avg_backlog, 19);
	EXPECT_EQ(s.congestion_level, 0);
	// Boundaries: strictly greater than each threshold.
	backlog_state b{0, 0, 0};
	EXPECT_EQ(backlog_congestion(b, 40, 20, 100, 290), 0); // 20
	b.avg_backlog = 0;
	EXPECT_EQ(backlog_congestion(b, 42, 20, 100, 290), 2); // 21
}

TEST(eth_classify, table)
{
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const u8 own[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	struct {
		u8 dest[6];
		u8 proto[2];
		u8 payload[2];
		u8 pkt_type;
		u16 proto_out;
	} cases[] = {
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x08, 0x00}, {0x45, 0}, PACKET_BROADCAST, 0x0800},
		{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x08, 0x00}, {0x45, 0}, PACKET_MULTICAST, 0x0800},
		{{0x00, 0x11, 0x22, 0x33, 0x44, 0x56}, {0x08, 0x06}, {0, 1}, PACKET_OTHERHOST, 0x0806},
		{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x08, 0x06}, {0, 1}, PACKET_HOST, 0x0806},
		{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x05, 0xdc}, {0xff, 0xff}, PACKET_HOST, 0x0001},
		{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x05, 0xdc}, {0xaa, 0xaa}, PACKET_HOST, 0x0004},
		{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x05, 0xff}, {0xff, 0xff}, PACKET_HOST, 0x0001},
		{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x06, 0x00}, {0xff, 0xff}, PACKET_HOST, 0x0600},
		// A group address that is not all ones is multicast even with ff elsewhere.
		{{0x03, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x08, 0x00}, {0, 0}, PACKET_MULTICAST, 0x0800},
	};
	for (auto &c : cases) {
		u8 frame[16];
		memcpy(frame, c.dest, 6);
		memcpy(frame + 6, own, 6);
		memcpy(frame + 12, c.proto, 2);
		memcpy(frame + 14, c.payload, 2);
		eth_class r = eth_classify(frame, sizeof frame, 14, bcast, own);
		EXPECT_TRUE(r.ok);
		EXPECT_EQ(r.pkt_type, c.pkt_type) << std::hex << (int)c.dest[0] << " " << (int)c.dest[5];
		EXPECT_EQ(r.proto, c.proto_out) << std::hex << (int)c.proto[0] << (int)c.proto[1];
	}
}

// The destination is this host's only when all six bytes match, whether the frame and the
// device's address lie at even addresses (compared as halfwords) or not.
TEST(eth_classify, each_address_byte_counts_at_any_alignment)
{
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const u8 addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	alignas(4) u8 own_buf[8], buf[20];
	for (int own_at = 0; own_at < 2; own_at++)
		for (int frame_at = 0; frame_at < 2; frame_at++)
			for (int differ = -1; differ < 6; differ++) {
				u8 *own = own_buf + own_at;
				memcpy(own, addr, 6);
				u8 *frame = buf + frame_at;
				memcpy(frame, addr, 6);
				if (differ >= 0)
					frame[differ] ^= 0x04;
				memcpy(frame + 6, addr, 6);
				frame[12] = 0x08;
				frame[13] = 0x00;
				eth_class r = eth_classify(frame, 16, 14, bcast, own);
				EXPECT_EQ(r.pkt_type, differ < 0 ? PACKET_HOST : PACKET_OTHERHOST)
					<< "own at " << own_at << ", frame at " << frame_at << ", byte "
					<< differ;
			}
}

TEST(eth_classify, short_frames_are_refused_without_reading_past_them)
{
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const u8 own[6] = {0};
	// The frame sits at the very end of the buffer so that any read past len lands beyond
	// the array (which the sanitizer build reports).
	for (u32 len = 0; len < 14; len++) {
		u8 *frame = new u8[len ? len : 1];
		memset(frame, 0xff, len);
		// Hidden from the compiler's bounds analysis, which cannot tell the guarded reads
		// from real ones; the sanitizer still sees every access.
		u8 *opaque = frame;
		asm volatile("" : "+r"(opaque));
		eth_class r = eth_classify(opaque, len, 14, bcast, own);
		EXPECT_FALSE(r.ok) << len;
		delete[] frame;
	}
	// Exactly a header with a length field and no payload: 802.2, the payload is not read.
	u8 *hdr = new u8[14];
	memset(hdr, 0, 14);
	hdr[13] = 0x2e;
	u8 *opaque = hdr;
	asm volatile("" : "+r"(opaque));
	eth_class r = eth_classify(opaque, 14, 14, bcast, own);
	EXPECT_TRUE(r.ok);
	EXPECT_EQ(r.pkt_type, PACKET_HOST);
	EXPECT_EQ(r.proto, 0x0004);
	delete[] hdr;
}

} // namespace
