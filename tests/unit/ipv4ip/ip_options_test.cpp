// The option walk (kernel/net/ipv4/ip_options_parse.h) on a table of option areas, received and
// a user's, with the offsets, flags and rewritten bytes worked out by hand from the option
// formats; a sweep of pseudo-random areas that the walk must survive without touching a byte
// outside them (the sanitizer build checks the accesses); and reassembly's end rules and bucket
// hash (ip_rules.h).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ip_options_parse.h"
#include "ip_rules.h"

namespace {

constexpr u32 spec_dst = 0x0d0c0b0a;     // 10.11.12.13 as stored
constexpr u32 now_ms = 0x44332211;       // the stamp the walk stores
constexpr u32 someone_else = 0x09090909; // the one address classified unicast

// The environment takes plain function pointers without a context argument, so may_raw can only
// read its answer from here. The walk helper sets it before each parse.
bool raw_allowed;
// Only someone_else counts as unicast, so a prespecified timestamp slot holding spec_dst is taken
// as ours and gets stamped.
bool is_unicast(u32 a)
{
	return a == someone_else;
}
bool may_raw()
{
	return raw_allowed;
}

// A result of 0 means the area was accepted; otherwise it is the offset of the faulty byte,
// counted from the start of the IP header. The first option byte is therefore 20.
struct parsed {
	int result;
	ip_options opt;
	std::vector<u8> bytes;
};

parsed walk(std::vector<u8> bytes, bool received, bool raw = false)
{
	parsed p;
	// Offsets, flags and first_hop start at zero, so a field the walk does not set reads as 0 in
	// the tables. The length must be set after this, since the walk learns the area's size from
	// opt_len.
	memset(&p.opt, 0, sizeof p.opt);
	p.opt.opt_len = (u8)bytes.size();
	raw_allowed = raw;
	ip_opt_env env{received, spec_dst, now_ms, is_unicast, may_raw};
	// An area of exactly its size on the heap, so that a stray access shows.
	std::unique_ptr<u8[]> area(new u8[bytes.size() + 1]);
	if (!bytes.empty())
		memcpy(area.get(), bytes.data(), bytes.size());
	p.result = ip_options_parse(&p.opt, area.get(), &env);
	p.bytes.assign(area.get(), area.get() + bytes.size());
	return p;
}

// Gives the bytes as a little-endian machine stores the word, so le32(spec_dst) is 10, 11, 12, 13.
std::vector<u8> le32(u32 v)
{
	return {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

TEST(IpOptionsParse, FaultyAreasPointAtTheFaultyByte)
{
	struct {
		const char *what;
		std::vector<u8> bytes;
		bool received;
		bool raw;
		// 20 plus the index of the byte at fault: the option's start, its length (+1), its pointer
		// (+2) or the timestamp's flag byte (+3). A second timestamp starting at index 4 gives 24.
		// The pair of flag 1 needs 8 bytes from index 4, which ends at 12 in an option of length
		// 8, so its pointer byte is reported, 22.
		int pointer;
	} cases[] = {
		{"length byte 1", {7, 1, 4, 0}, true, false, 20},
		{"an option cut by the area's end", {1, 1, 1, 7}, true, false, 23},
		{"an option longer than the area", {7, 9, 4, 0, 0, 0, 0, 0}, true, false, 20},
		{"a record route of length 2", {7, 2, 0, 0}, true, false, 21},
		{"a record route with pointer 3", {7, 7, 3, 0, 0, 0, 0, 0}, true, false, 22},
		{"a record route whose slot is cut", {7, 9, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false, 22},
		{"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, true, false, 23},
		{"two timestamps", {68, 4, 5, 0, 68, 4, 5, 0}, true, false, 24},
		{"a full timestamp with overflow 15", {68, 4, 5, 0xf0}, true, false, 23},
		{"a timestamp of length 3", {68, 3, 5, 0}, true, false, 21},
		{"a timestamp with pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, true, false, 22},
		{"an address and timestamp pair that does not fit", {68, 8, 5, 1, 0, 0, 0, 0}, true, false, 22},
		{"a source route of length 2", {131, 2, 0, 0}, true, false, 21},
		{"a source route with pointer 3", {137, 7, 3, 0, 0, 0, 0, 0}, true, false, 22},
		{"two source routes", {131, 3, 4, 137, 3, 4, 0, 0}, true, false, 23},
		{"a router alert of length 3", {148, 3, 0, 0}, true, false, 21},
		{"a user source route with pointer 8", {131, 11, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, 21},
		{"a user source route of length 9", {131, 9, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, 21},
		{"a user source route of length 3", {131, 3, 4, 0}, false, false, 21},
		{"a user's unknown option", {130, 4, 0, 0}, false, false, 20},
		{"a user timestamp of flag 2", {68, 8, 5, 2, 0, 0, 0, 0}, false, false, 23},
	};
	for (auto &c : cases) {
		parsed p = walk(c.bytes, c.received, c.raw);
		EXPECT_EQ(p.result, c.pointer) << c.what;
	}
}

TEST(IpOptionsParse, SoundAreas)
{
	struct {
		const char *what;
		std::vector<u8> bytes;
		bool received;
		bool raw;
		// Each offset is that of the option's type byte from the start of the IP header, with 0
		// for an option not recorded. In the last row the router alert at index 1 gives 21 and the
		// record route at index 5 gives 25. A timestamp of flag 2 is accepted but leaves its
		// offset 0.
		u8 srr, rr, ts, ra, flags;
		// Set only by a user's source route. Its first address is lifted out, the others move down
		// one slot and the last slot keeps its old value, so A B C leaves B C C. A received route
		// keeps its bytes and a first hop of 0.
		u32 first_hop;
		// The whole area after the walk. A filled slot moves the pointer on by its size, 4 to 8
		// for a record route. On a user's record route the pointer moves too, but the slot stays
		// zero and IPOPT_F_RR_NEED_ADDR tells that the address is still owed. An overflow is
		// counted in the upper half of the flag byte, 0x20 to 0x30.
		std::vector<u8> after;
	} cases[] = {
		{"NOOP NOOP, a full record route, END", {1, 1, 7, 3, 4, 0, 0, 0}, true, false,
		 0, 22, 0, 0, 0, 0, {1, 1, 7, 3, 4, 0, 0, 0}},
		{"END then other bytes: they become END", {0, 7, 3, 4}, true, false,
		 0, 0, 0, 0, IPOPT_F_CHANGED, 0, {0, 0, 0, 0}},
		{"a received record route takes our address", cat({{7, 7, 4}, le32(0), {0}}), true, false,
		 0, 20, 0, 0, IPOPT_F_CHANGED | IPOPT_F_RR_NEED_ADDR, 0,
		 cat({{7, 7, 8}, le32(spec_dst), {0}})},
		{"a user record route reserves the slot", cat({{7, 7, 4}, le32(0), {0}}), false, false,
		 0, 20, 0, 0, IPOPT_F_RR_NEED_ADDR, 0, cat({{7, 7, 8}, le32(0), {0}})},
		{"a received timestamp: the time", cat({{68, 8, 5, 0}, le32(0)}), true, false,
		 0, 0, 20, 0, IPOPT_F_CHANGED | IPOPT_F_TS_NEED_TIME, 0,
		 cat({{68, 8, 9, 0}, le32(now_ms)})},
		{"a received timestamp: address and time", cat({{68, 12, 5, 1}, le32(0), le32(0)}), true,
		 false, 0, 0, 20, 0,
		 IPOPT_F_CHANGED | IPOPT_F_TS_NEED_TIME | IPOPT_F_TS_NEED_ADDR, 0,
		 cat({{68, 12, 13, 1}, le32(spec_dst), le32(now_ms)})},
		{"a prespecified slot of someone else is left", cat({{68, 12, 5, 3}, le32(someone_else), le32(0)}),
		 true, false, 0, 0, 20, 0, 0, 0, cat({{68, 12, 5, 3}, le32(someone_else), le32(0)})},
		{"a prespecified slot of ours is stamped", cat({{68, 12, 5, 3}, le32(spec_dst), le32(0)}),
		 true, false, 0, 0, 20, 0, IPOPT_F_CHANGED | IPOPT_F_TS_NEED_TIME, 0,
		 cat({{68, 12, 13, 3}, le32(spec_dst), le32(now_ms)})},
		{"a full timestamp counts an overflow", {68, 4, 5, 0x20}, true, false,
		 0, 0, 20, 0, IPOPT_F_CHANGED, 0, {68, 4, 5, 0x30}},
		{"a user timestamp of flag 2 with the raw capability", cat({{68, 8, 5, 2}, le32(0)}),
		 false, true, 0, 0, 0, 0, 0, 0, cat({{68, 8, 5, 2}, le32(0)})},
		{"a received timestamp of flag 2", cat({{68, 8, 5, 2}, le32(0)}), true, false,
		 0, 0, 0, 0, 0, 0, cat({{68, 8, 5, 2}, le32(0)})},
		{"a user loose route A B C", cat({{131, 15, 4}, le32(0x01020304), le32(0x05060708), le32(0x090a0b0c), {0}}),
		 false, false, 20, 0, 0, 0, 0, 0x01020304,
		 cat({{131, 15, 4}, le32(0x05060708), le32(0x090a0b0c), le32(0x090a0b0c), {0}})},
		{"a received strict route", cat({{137, 7, 4}, le32(0x01020304), {0}}), true, false,
		 20, 0, 0, 0, IPOPT_F_STRICT_ROUTE, 0, cat({{137, 7, 4}, le32(0x01020304), {0}})},
		{"a router alert of value 0", {148, 4, 0, 0}, true, false, 0, 0, 0, 20, 0, 0, {148, 4, 0, 0}},
		{"a router alert of value 1 is ignored", {148, 4, 0, 1}, true, false, 0, 0, 0, 0, 0, 0,
		 {148, 4, 0, 1}},
		{"a received unknown option", {130, 4, 0, 0}, true, false, 0, 0, 0, 0, 0, 0, {130, 4, 0, 0}},
		{"a user's unknown option with the raw capability", {130, 4, 0, 0}, false, true, 0, 0, 0, 0,
		 0, 0, {130, 4, 0, 0}},
		{"offsets behind a NOOP", {1, 148, 4, 0, 0, 7, 3, 4}, true, false, 0, 25, 0, 21, 0, 0,
		 {1, 148, 4, 0, 0, 7, 3, 4}},
	};
	for (auto &c : cases) {
		parsed p = walk(c.bytes, c.received, c.raw);
		EXPECT_EQ(p.result, 0) << c.what;
		EXPECT_EQ(p.opt.srr_offset, c.srr) << c.what;
		EXPECT_EQ(p.opt.rr_offset, c.rr) << c.what;
		EXPECT_EQ(p.opt.ts_offset, c.ts) << c.what;
		EXPECT_EQ(p.opt.ra_offset, c.ra) << c.what;
		EXPECT_EQ(p.opt.flags, c.flags) << c.what;
		EXPECT_EQ(p.opt.first_hop, c.first_hop) << c.what;
		EXPECT_EQ(p.bytes, c.after) << c.what;
	}
}

// Every area of up to 40 bytes: the walk stays inside it, and what it records points into it.
TEST(IpOptionsParse, PseudoRandomAreasStayInside)
{
	// A fixed seed makes each run try the same areas. The bytes come from bits 16 to 23 because
	// the low bits of such a generator repeat after short periods.
	u32 state = 7;
	auto next = [&state] {
		state = state * 1103515245u + 12345u;
		return (u8)(state >> 16);
	};
	const u8 types[] = {0, 1, 7, 68, 131, 137, 148, 130};
	for (int n = 0; n < 20000; n++) {
		// At most 40 bytes, as an IP header is at most 60 long and 20 of them are fixed.
		std::vector<u8> b((size_t)(next() % 41));
		for (size_t i = 0; i < b.size(); i++) {
			// The low two bits choose the kind of byte: 0 gives a known option type, 1 a small
			// number from 0 to 15, and 2 or 3 keep r itself.
			u8 r = next();
			// Mostly plausible option starts, lengths and pointers.
			b[i] = (r & 3) == 0 ? types[next() % 8] : (r & 3) == 1 ? (u8)(next() % 16) : r;
		}
		// Bits 0 and 1 of n run through the four combinations of received and raw capability.
		bool received = n & 1;
		parsed p = walk(b, received, n & 2);
		int end = 20 + (int)b.size();
		// A fault must point at a byte of the area. For an empty area no such offset exists, so
		// the walk has to accept it.
		if (p.result) {
			EXPECT_GE(p.result, 20);
			EXPECT_LT(p.result, end);
			continue;
		}
		for (u8 off : {p.opt.srr_offset, p.opt.rr_offset, p.opt.ts_offset, p.opt.ra_offset}) {
			if (!off)
				continue;
			EXPECT_GE(off, 20);
			// The byte after the type is the option's length, so this checks that the whole
			// recorded option ends inside the area.
			EXPECT_LE(off + p.bytes[off - 20 + 1], end);
		}
	}
}

TEST(IpFragEnds, AcceptedEndsAndTheQueuesNews)
{
	struct {
		const char *what;
		int offset, end;
		bool more;
		u8 last_in;
		s32 total;
		// The end the fragment is accepted with, or -1 when it is refused. A middle fragment's end
		// is cut to a multiple of 8, 1203 to 1200; with offset 8 and end 15 the cut leaves 8, an
		// empty fragment, which is refused.
		int want_end;
		u8 want_last_in;
		s32 want_total;
	} cases[] = {
		{"a first fragment", 0, 1480, true, 0, 0, 1480, 0, 1480},
		{"the last fragment fixes the length", 1480, 2000, false, 0, 1480, 2000, IPFRAG_LAST_IN, 2000},
		{"a last fragment below what was seen", 0, 1000, false, 0, 1480, -1, 0, 1480},
		{"a second last fragment with another end", 1480, 1990, false, IPFRAG_LAST_IN, 2000, -1,
		 IPFRAG_LAST_IN, 2000},
		{"a second last fragment with the same end", 1480, 2000, false, IPFRAG_LAST_IN, 2000, 2000,
		 IPFRAG_LAST_IN, 2000},
		{"a middle fragment's odd end is cut", 800, 1203, true, 0, 0, 1200, 0, 1200},
		{"a middle fragment beyond the known end", 800, 2008, true, IPFRAG_LAST_IN, 2000, -1,
		 IPFRAG_LAST_IN, 2000},
		{"a middle fragment within the known end", 800, 1600, true, IPFRAG_LAST_IN, 2000, 1600,
		 IPFRAG_LAST_IN, 2000},
		{"a middle fragment of fewer than 8 bytes is empty", 8, 15, true, 0, 0, -1, 0, 8},
		{"an empty last fragment", 16, 16, false, 0, 0, -1, IPFRAG_LAST_IN, 16},
	};
	for (auto &c : cases) {
		// The call updates both through pointers, so it works on copies and the table keeps its
		// inputs.
		u8 last_in = c.last_in;
		s32 total = c.total;
		EXPECT_EQ(ipfrag_accept_end(c.offset, c.end, c.more, &last_in, &total), c.want_end)
			<< c.what;
		// After a refusal the queue's state is not compared, so the last two columns of those rows
		// are not checked.
		if (c.want_end >= 0) {
			EXPECT_EQ(last_in, c.want_last_in) << c.what;
			EXPECT_EQ(total, c.want_total) << c.what;
		}
	}
}

TEST(IpFragEnds, BucketsFoldTheWholeKey)
{
	// h = s ^ d; h ^= (h >> 16) ^ id; h ^= (h >> 8) ^ prot; & 63, worked by hand.
	EXPECT_EQ(ipqhashfn(0, 0, 0, 0), 0u);
	EXPECT_EQ(ipqhashfn(0, 0, 0, 17), 17u);
	// The identifier's high byte reaches the bucket only through the shift by 8: 0x0100 becomes
	// 0x0101, bucket 1.
	EXPECT_EQ(ipqhashfn(0x0100, 0, 0, 0), (0x0100u ^ 0x01u) & 63);
	// Equal addresses cancel out, leaving the bucket to the identifier and protocol.
	EXPECT_EQ(ipqhashfn(0, 0x0100007f, 0x0100007f, 0), 0u);
	u32 s = 0x0207a8c0, d = 0x0208a8c0;
	unsigned h = s ^ d;
	h ^= (h >> 16) ^ 0x1234;
	h ^= (h >> 8) ^ 17;
	EXPECT_EQ(ipqhashfn(0x1234, s, d, 17), h & 63);
	// Every bucket is reachable.
	std::vector<bool> seen(64);
	// With the addresses and protocol fixed, the identifiers 0 to 63 already fall into 64
	// different buckets, as their low six bits are only xored with a constant.
	for (u16 id = 0; id < 4096; id++)
		seen[ipqhashfn(id, s, d, 17)] = true;
	for (int i = 0; i < 64; i++)
		EXPECT_TRUE(seen[i]) << i;
}

} // namespace
