// Netlink's pure rules: the walk over a request buffer, the routing service's type, family,
// privilege and dump decisions, the attribute table, automatic pids and the error message's
// size. The expected values are worked out by hand from the rules.
#include "../../../kernel/net/netlink/netlink_rules.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr u32 net_admin = 1u << 12;

netlink_header hdr(u32 length, u16 type, u16 flags)
{
	netlink_header h = {length, type, flags, 7, 0};
	return h;
}

TEST(netlink_pids, automatic_sequence)
{
	// The process id first, then -4097, -4098, ...
	EXPECT_EQ(nl_autobind_next(57), -4097);
	EXPECT_EQ(nl_autobind_next(1), -4097);
	EXPECT_EQ(nl_autobind_next(-4097), -4098);
	EXPECT_EQ(nl_autobind_next(-4098), -4099);
	EXPECT_EQ((u32)nl_autobind_next(57), 0xffffefffu); // as stored in the unsigned pid
}

TEST(netlink_limits, message_size_and_ack_size)
{
	EXPECT_FALSE(nl_msg_too_big(32767 - 32, 32767));
	EXPECT_TRUE(nl_msg_too_big(32767 - 32 + 1, 32767));
	EXPECT_TRUE(nl_msg_too_big(0 + 1, 32)); // sndbuf 32: only empty messages
	// Below 32 the limit wraps to a huge unsigned value: the compare is unsigned, as stated.
	EXPECT_FALSE(nl_msg_too_big(1, 16));
	EXPECT_FALSE(nl_msg_too_big(1u << 31, 16));
	EXPECT_EQ(nl_ack_alloc_size(0, 100), 36u);
	EXPECT_EQ(nl_ack_alloc_size(-22, 33), 56u); // 36 padded to 4 plus 20
	EXPECT_EQ(nl_ack_alloc_size(-1, 32), 52u);
}

TEST(netlink_limits, wake_threshold_counts_buffers_against_half_the_bytes)
{
	EXPECT_TRUE(nl_wake_allowed(0, 0));
	EXPECT_TRUE(nl_wake_allowed(16383, 32767));
	EXPECT_FALSE(nl_wake_allowed(16384, 32767));
	EXPECT_FALSE(nl_wake_allowed(1, 1)); // 1 / 2 is 0
}

TEST(netlink_walk, steps_and_malformed_rest)
{
	struct {
		u32 length, remaining, step;
	} cases[] = {
		{16, 16, 16}, {17, 40, 20}, {17, 17, 17}, // padding capped at what remains
		{36, 100, 36}, {15, 100, 0},              // too short: the rest is dropped
		{41, 40, 0},                              // beyond the buffer
		{16, 15, 0},                              // fewer than 16 bytes left
	};
	for (auto &c : cases) {
		netlink_header h = hdr(c.length, 18, 1);
		EXPECT_EQ(nl_msg_step(&h, c.remaining), c.step) << c.length << " of " << c.remaining;
	}
}

// The table of the routing service's acceptance rules.
TEST(rtnl_accept, type_family_privilege_dump)
{
	struct {
		u32 length;
		u16 type, flags;
		u8 family;
		u32 caps;
		rtnl_action action;
		int error;
	} cases[] = {
		{32, 18, 0x0004, 0, 0, RTNL_IGNORE, 0},           // not a request: ignored (acked)
		{32, 15, 0x0005, 0, 0, RTNL_IGNORE, 0},           // control type 15: ignored
		{32, 48, 0x0001, 0, 0, RTNL_REJECT, -22},         // above 47
		{16, 16, 0x0005, 0, 0, RTNL_IGNORE, 0},           // no family byte
		{17, 18, 0x0301, 32, 0, RTNL_REJECT, -124},       // family 32
		{17, 18, 0x0301, 31, 0, RTNL_DUMP, 0},            // family 31 dumps (served by family 0)
		{32, 18, 0x0301, 0, 0, RTNL_DUMP, 0},             // unprivileged link dump
		{32, 18, 0x0101, 0, 0, RTNL_DUMP, 0},             // root alone is a dump
		{32, 18, 0x0201, 0, 0, RTNL_DUMP, 0},             // match alone too
		{32, 18, 0x0001, 0, 0, RTNL_HANDLE, 0},           // get without dump: handler
		{24, 20, 0x0001, 2, 0, RTNL_REJECT, -1},          // new address without the capability
		{24, 20, 0x0001, 2, net_admin, RTNL_HANDLE, 0},   // with it
		{24, 22, 0x0001, 2, 0, RTNL_HANDLE, 0},           // get address: no privilege needed
		{28, 25, 0x0001, 2, 0, RTNL_REJECT, -1},          // delete route
		{28, 27, 0x0301, 2, 0, RTNL_REJECT, -1},          // kind 3 with dump bits is no dump
		{36, 47, 0x0001, 0, 0, RTNL_REJECT, -1},          // the highest type, kind 3
	};
	for (auto &c : cases) {
		netlink_header h = hdr(c.length, c.type, c.flags);
		rtnl_verdict v = rtnl_classify(&h, c.family, c.caps);
		EXPECT_EQ(v.action, c.action) << "type " << c.type << " flags " << c.flags;
		EXPECT_EQ(v.error, c.error) << "type " << c.type << " flags " << c.flags;
	}
	netlink_header h = hdr(28, 30, 0x0301);
	rtnl_verdict v = rtnl_classify(&h, 2, 0);
	EXPECT_EQ(v.index, 14);
	EXPECT_EQ(v.group, 3);
	EXPECT_EQ(v.kind, 2);
	EXPECT_EQ(v.family, 2);
}

// A message made of a header, a body of `body` bytes and the given attributes.
struct message {
	alignas(4) u8 bytes[256] = {};
	size_t size = 0;
	message(u16 type, u32 body)
	{
		size = NETLINK_ALIGN(16 + body);
		set_length(16 + body);
		netlink_header *h = (netlink_header *)bytes;
		h->type = type;
		h->flags = 1;
	}
	void set_length(u32 n)
	{
		((netlink_header *)bytes)->length = n;
	}
	void attr(u16 type, u16 length)
	{
		rtattr a = {length, type};
		memcpy(bytes + size, &a, sizeof a);
		size += RTA_ALIGN(length < 4 ? 4 : length);
		set_length((u32)size);
	}
	const netlink_header *h() const
	{
		return (const netlink_header *)bytes;
	}
};

TEST(rtnl_attrs, table_slots_and_limits)
{
	const rtattr *slots[RTNL_ATTR_SLOTS];
	{
		message m(16, 16); // a link request: 32 bytes, attribute types up to 10
		m.attr(3, 7);      // a name of 3 bytes, padded to 8
		m.attr(0, 4);      // type 0 is skipped
		m.attr(4, 8);
		m.attr(3, 8); // a later one of the same type replaces the first
		ASSERT_EQ(rtnl_parse_attrs(m.h(), 0, slots), 0);
		ASSERT_NE(slots[2], nullptr);
		EXPECT_EQ((const u8 *)slots[2] - m.bytes, 32 + 8 + 4 + 8);
		ASSERT_NE(slots[3], nullptr);
		EXPECT_EQ((const u8 *)slots[3] - m.bytes, 32 + 8 + 4);
		for (int i : {0, 1, 4, 5, 6, 7, 8, 9, 10, 11})
			EXPECT_EQ(slots[i], nullptr) << i;
	}
	{
		message m(16, 16);
		m.attr(11, 4); // above rta_max of links
		EXPECT_EQ(rtnl_parse_attrs(m.h(), 0, slots), -22);
	}
	{
		message m(16, 16);
		m.attr(10, 8); // the highest link attribute
		EXPECT_EQ(rtnl_parse_attrs(m.h(), 0, slots), 0);
		EXPECT_NE(slots[9], nullptr);
	}
	{
		message m(16, 15); // one byte short of the link group's 32
		EXPECT_EQ(rtnl_parse_attrs(m.h(), 0, slots), -22);
	}
	{
		message m(20, 8); // addresses: 24 bytes exactly, no attributes
		EXPECT_EQ(rtnl_parse_attrs(m.h(), 1, slots), 0);
	}
	{
		// An attribute that claims more bytes than the message has left is not taken.
		message m(20, 8);
		m.attr(1, 8);
		m.set_length(m.h()->length - 2); // the attribute now claims more than remains
		EXPECT_EQ(rtnl_parse_attrs(m.h(), 1, slots), 0);
		EXPECT_EQ(slots[0], nullptr);
	}
	{
		// The walk stops at an attribute shorter than its own header; what follows is not read.
		message m(28, 12); // neighbours, rta_max 3
		m.attr(1, 8);
		m.attr(2, 2);
		m.attr(9, 8);
		EXPECT_EQ(rtnl_parse_attrs(m.h(), 3, slots), 0);
		EXPECT_NE(slots[0], nullptr);
		EXPECT_EQ(slots[1], nullptr);
	}
}

} // namespace
