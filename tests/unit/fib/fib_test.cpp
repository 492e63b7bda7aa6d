// The FIB's tables and route information on the host: lookups against a brute-force
// longest-prefix reference over random route sets, the request rules of insertion and deletion,
// zombies and flushes, scopes and priorities, the metrics attribute (refused when an entry is
// shorter than its value), the route ioctl record's conversion and /proc/net/route's lines.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_fib.h"
#include "host_kernel.h"

#include <abi/route.h>
#include <tavro/errno.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>

// Drives the FIB through the same tables the kernel code uses: add and del pack a route_req into a
// netlink-style request in submit, which calls the table's insert or remove, and lookup copies
// what a route_key finds into an answer. Tables, devices and the zombie count are global, so the
// fixture resets them around each test and a test's steps depend on the ones before. Tests that
// need the record itself, for its nexthop or metrics, call main_table->lookup directly and must
// then call fib_res_put. Addresses are written in host order and converted with htonl where they
// enter a request, key or ioctl record.
void kernel_free(const void *p);

namespace {

// The header and the message lie back to back, so sizeof request is the length that goes in
// h.length.
struct request {
	netlink_header h;
	rtmsg m;
};

// One route request to a table: addresses in host order here, network order in the request.
struct route_req {
	u32 dst = 0;
	int len = 0;
	// Zero leaves RTA_OIF out of the request, just as a zero priority or gw leaves out its own
	// attribute.
	int oif = 2;
	u32 priority = 0;
	u16 flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
	u8 type = RTN_UNICAST;
	// Suits insertion of a directly connected route. Deletions here pass RT_SCOPE_NOWHERE instead,
	// which stands for any scope.
	u8 scope = RT_SCOPE_LINK;
	u32 gw = 0;
	u8 protocol = RTPROT_BOOT;
	// Borrowed, not owned: a whole attribute with its length and type in front, which must stay
	// alive until submit returns.
	const rtattr *metrics = nullptr;
};

// The slots of rta hold pointers to the bare values, cast to rtattr, and not to attributes with
// headers; that is the form in which insert and remove take them. RTA_METRICS is the exception: it
// keeps its header, because its length bounds the walk over the nested entries.
int submit(fib_route_table *tb, const route_req &s, bool insert)
{
	request req = {};
	req.h.length = sizeof req;
	req.h.type = insert ? RTNL_NEW_ROUTE : RTNL_DEL_ROUTE;
	req.h.flags = s.flags;
	req.m.rtm_family = 2;
	req.m.rtm_dst_len = (u8)s.len;
	req.m.rtm_table = tb->id;
	req.m.rtm_type = s.type;
	req.m.rtm_scope = s.scope;
	req.m.rtm_protocol = s.protocol;
	// Only the addresses change byte order; priority and interface index travel in host order. The
	// locals have to outlive the call below, since the slots point at them.
	u32 dst = htonl(s.dst), gw = htonl(s.gw), prio = s.priority;
	s32 oif = s.oif;
	// Attribute types count from 1, so type T sits in slot T - 1; a null slot means the attribute
	// is absent.
	rtattr *rta[RTA_MAX] = {};
	rta[RTA_DST - 1] = reinterpret_cast<rtattr *>(&dst);
	if (s.oif)
		rta[RTA_OIF - 1] = reinterpret_cast<rtattr *>(&oif);
	if (s.priority)
		rta[RTA_PRIORITY - 1] = reinterpret_cast<rtattr *>(&prio);
	if (s.gw)
		rta[RTA_GATEWAY - 1] = reinterpret_cast<rtattr *>(&gw);
	if (s.metrics)
		rta[RTA_METRICS - 1] = const_cast<rtattr *>(s.metrics);
	return insert ? tb->insert(tb, &req.m, rta, &req.h, nullptr)
		      : tb->remove(tb, &req.m, rta, &req.h, nullptr);
}

// A null table means main_table. Returns 0 or a negative errno, as does del.
int add(const route_req &s, fib_route_table *tb = nullptr)
{
	return submit(tb ? tb : main_table, s, true);
}
// Type, protocol and interface are matched too, so the defaults of route_req find routes that were
// added with the same defaults.
int del(const route_req &s, fib_route_table *tb = nullptr)
{
	return submit(tb ? tb : main_table, s, false);
}

// Plain copies of the result, usable after the reference to the route's record is given back.
struct answer {
	// 0 for a route found, 1 when nothing matches, or the negative errno of an error route such as
	// an unreachable one.
	int err;
	int prefixlen;
	u32 priority;
	int type;
};
// An oif of 0 accepts routes of any interface, and the default scope lets routes of every scope
// match.
answer lookup(u32 dst, int oif = 0, u8 scope = RT_SCOPE_UNIVERSE, fib_route_table *tb = nullptr)
{
	tb = tb ? tb : main_table;
	route_key key = {htonl(dst), 0, 0, oif, 0, scope};
	fib_result res = {};
	int err = tb->lookup(tb, &key, &res);
	// A prefix length of 0 is a real answer, the default route, so -1 marks "none found".
	answer a = {err, -1, 0, -1};
	if (err == 0) {
		a.prefixlen = res.prefixlen;
		a.priority = res.fi->priority;
		a.type = res.type;
		// A successful lookup holds a reference to the record. It is dropped only after the fields
		// are copied, and only on success, where there is a record to release.
		fib_res_put(&res);
	}
	return a;
}

// Host-order mask for lengths 0 to 32: 24 gives ~0u << 8, which is 0xffffff00. Zero is handled
// apart because shifting a 32-bit value by 32 is undefined.
u32 mask_of(int len)
{
	return len ? ~0u << (32 - len) : 0;
}

class Fib : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::reset();
		hostfib::reset();
	}
	// Runs even when an ASSERT has left the test early, so the routes of a failed test do not
	// reach the next one.
	void TearDown() override { hostfib::reset(); }
};

// --- longest prefix ------------------------------------------------------------------------

TEST_F(Fib, LookupsMatchALongestPrefixReferenceOverRandomRouteSets)
{
	// A fixed seed lets a failing run be repeated.
	std::mt19937 rng(20261227);
	for (int round = 0; round < 20; round++) {
		hostfib::reset();
		// Prefixes clustered in a few /8s so that they nest, with every length present.
		std::map<std::pair<u32, int>, u32> routes; // (prefix, len) -> priority tag
		u32 bases[3] = {0x0a000000u, 0xc0a80000u, 0xac100000u};
		// Starts at 1 because submit leaves out a priority of 0, which would make the first route
		// indistinguishable from one without a tag.
		u32 tag = 1;
		while (routes.size() < 120) {
			int len = (int)(rng() % 33);
			// Varies either the low 24 or the low 16 bits; the narrower choice crowds addresses
			// together, so that long prefixes fall inside shorter ones.
			u32 addr = bases[rng() % 3] ^ (rng() & (rng() % 2 ? 0x00ffffffu : 0x0000ffffu));
			// Host bits are cleared first, since insertion answers -EINVAL for a destination with
			// bits outside its prefix.
			u32 prefix = addr & mask_of(len);
			// A prefix already drawn is skipped and uses up no tag. Each prefix thus has one
			// route, and its priority tells which route a lookup returned.
			if (routes.emplace(std::make_pair(prefix, len), tag).second) {
				route_req s;
				s.dst = prefix;
				s.len = len;
				s.priority = tag++;
				ASSERT_EQ(0, add(s)) << std::hex << prefix << "/" << std::dec << len;
			}
		}
		// Delete a third: zombies and unlinked nodes both must stay invisible.
		for (auto it = routes.begin(); it != routes.end();) {
			if (rng() % 3 == 0) {
				route_req s;
				s.dst = it->first.first;
				s.len = it->first.second;
				// Neither scope nor priority is given, which is enough here: the prefix has a
				// single route, so no other can be taken by mistake.
				s.scope = RT_SCOPE_NOWHERE;
				ASSERT_EQ(0, del(s));
				it = routes.erase(it);
			} else {
				++it;
			}
		}
		for (int q = 0; q < 400; q++) {
			// Of each four queries one is fully random and mostly misses the clusters, one is near
			// a base, and the two odd ones are replaced below by an address inside a known route.
			u32 addr = q % 4 ? bases[rng() % 3] ^ (rng() & 0x00ffffffu) : (u32)rng();
			if (q % 2 && !routes.empty()) {
				// Inside one route's prefix, so that every length is asked.
				auto it = routes.begin();
				std::advance(it, rng() % routes.size());
				// Keeps the route's prefix and randomises the host bits; for a /24 that is the
				// last 8 bits, for a /32 none. A longer route may still cover the result, which
				// the reference scan accounts for.
				addr = it->first.first | (rng() & ~mask_of(it->first.second));
			}
			// Below 0, so that a default route of length 0 can still win the scan.
			int best = -1;
			u32 want = 0;
			// The reference is a plain scan. The strict comparison needs no tie-break, as two
			// different prefixes of equal length cannot both contain one address.
			for (auto &[key, prio] : routes)
				if ((addr & mask_of(key.second)) == key.first && key.second > best) {
					best = key.second;
					want = prio;
				}
			answer a = lookup(addr);
			if (best < 0) {
				EXPECT_EQ(1, a.err) << std::hex << addr;
			} else {
				ASSERT_EQ(0, a.err) << std::hex << addr;
				EXPECT_EQ(best, a.prefixlen) << std::hex << addr;
				EXPECT_EQ(want, a.priority) << std::hex << addr;
			}
		}
	}
}

TEST_F(Fib, ASlash24BeatsASlash16BeatsTheDefaultRoute)
{
	ASSERT_EQ(0, add({.dst = 0, .len = 0, .priority = 3}));
	ASSERT_EQ(0, add({.dst = 0x0a010000, .len = 16, .priority = 2}));
	ASSERT_EQ(0, add({.dst = 0x0a010200, .len = 24, .priority = 1}));
	EXPECT_EQ(24, lookup(0x0a010203).prefixlen);
	EXPECT_EQ(16, lookup(0x0a01ff03).prefixlen);
	EXPECT_EQ(0, lookup(0x0b000001).prefixlen);
}

TEST_F(Fib, AmongRoutesOfOnePrefixTheLowestPriorityIsTriedFirstAndTheOifFilters)
{
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .oif = 3, .priority = 20}));
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .oif = 2, .priority = 10}));
	EXPECT_EQ(10u, lookup(0x0a000001).priority);
	// The route of priority 10 uses interface 2, so a key for interface 3 passes over it and goes
	// on to priority 20. With interface 4 both are passed over and the lookup answers 1.
	EXPECT_EQ(20u, lookup(0x0a000001, 3).priority);
	EXPECT_EQ(1, lookup(0x0a000001, 4).err);
}

// The key's scope is a lower bound on the route's scope number. A link key therefore skips the
// universe route but finds the link one, and a host key skips both.
TEST_F(Fib, ARouteOfASmallerScopeNumberIsInvisibleToANarrowerKey)
{
	ASSERT_EQ(0, add({.dst = 0xc0a80100, .len = 24, .oif = 2, .scope = RT_SCOPE_LINK}));
	// Has no interface of its own; it comes from the route to the gateway, so the /24 above has to
	// be in the table first.
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .oif = 0, .scope = RT_SCOPE_UNIVERSE,
			  .gw = 0xc0a80101}));
	EXPECT_EQ(0, lookup(0x0a000001, 0, RT_SCOPE_UNIVERSE).err);
	EXPECT_EQ(1, lookup(0x0a000001, 0, RT_SCOPE_LINK).err) << "a link-scope key";
	EXPECT_EQ(0, lookup(0xc0a80105, 0, RT_SCOPE_LINK).err);
	EXPECT_EQ(1, lookup(0xc0a80105, 0, RT_SCOPE_HOST).err);
}

// --- insertion and deletion rules ------------------------------------------------------------

TEST_F(Fib, ADestinationWithBitsOutsideItsPrefixIsRefused)
{
	EXPECT_EQ(-EINVAL, add({.dst = 0x0a010000, .len = 8}));
	EXPECT_EQ(-EINVAL, add({.dst = 0x0a000000, .len = 33}));
	EXPECT_EQ(-EINVAL, del({.dst = 0x0a010000, .len = 8}));
	// Well formed but absent: -ESRCH, as against -EINVAL for a malformed destination.
	EXPECT_EQ(-ESRCH, del({.dst = 0x0a000000, .len = 9, .scope = RT_SCOPE_NOWHERE}));
}

TEST_F(Fib, TheRequestFlagsDecideBetweenExistsAppendReplaceAndCreate)
{
	const u16 create = NETLINK_F_REQUEST | NETLINK_F_CREATE;
	route_req a = {.dst = 0xc0a80100, .len = 24, .oif = 2, .priority = 5, .flags = create};
	ASSERT_EQ(0, add(a));
	EXPECT_EQ(-EEXIST, add(a)) << "the same route twice";
	route_req excl = a;
	// A different interface makes this a new route, so the refusal comes from the exclusive flag;
	// the same route with append is accepted further down.
	excl.oif = 3;
	excl.flags = create | NETLINK_F_EXCLUSIVE;
	EXPECT_EQ(-EEXIST, add(excl)) << "exclusive with one of that priority present";
	route_req nocreate = a;
	nocreate.dst = 0xc0a80200;
	nocreate.flags = NETLINK_F_REQUEST;
	EXPECT_EQ(-ENOENT, add(nocreate)) << "a new key without create";

	route_req app = a;
	app.oif = 3;
	app.flags = create | NETLINK_F_APPEND;
	ASSERT_EQ(0, add(app));
	EXPECT_EQ(2, lookup(0xc0a80101).err == 0 ? 2 : 0);
	EXPECT_EQ(0, lookup(0xc0a80101, 2).err);
	EXPECT_EQ(0, lookup(0xc0a80101, 3).err);
	// Appended behind: the first stays the one a lookup without oif finds.
	{
		// Asked directly because answer does not carry the interface.
		route_key key = {htonl(0xc0a80101), 0, 0, 0, 0, 0};
		fib_result res = {};
		ASSERT_EQ(0, main_table->lookup(main_table, &key, &res));
		EXPECT_EQ(2, res.fi->nh.nh_oif);
		fib_res_put(&res);
	}
	// Without append a new route of the same priority goes in front.
	route_req front = a;
	front.oif = 4;
	ASSERT_EQ(0, add(front));
	{
		route_key key = {htonl(0xc0a80101), 0, 0, 0, 0, 0};
		fib_result res = {};
		ASSERT_EQ(0, main_table->lookup(main_table, &key, &res));
		EXPECT_EQ(4, res.fi->nh.nh_oif);
		fib_res_put(&res);
	}
	// Replace takes the first of that priority's place.
	route_req rep = a;
	// The order by now is interface 4, 2, 3. Replacing the first leaves 1, 2, 3, so only interface
	// 4 stops answering.
	rep.oif = 1;
	rep.flags = create | NETLINK_F_REPLACE;
	ASSERT_EQ(0, add(rep));
	EXPECT_EQ(0, lookup(0xc0a80101, 1).err);
	EXPECT_EQ(1, lookup(0xc0a80101, 4).err) << "the replaced route is gone";
	EXPECT_EQ(0, lookup(0xc0a80101, 3).err);
}

// The two routes differ only in destination, which is not part of fib_info, so both point at one
// record and treeref is 2.
TEST_F(Fib, IdenticalRoutesShareOneRecordAndDeletingOneLeavesItAlive)
{
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .priority = 7}));
	ASSERT_EQ(0, add({.dst = 0x0b000000, .len = 8, .priority = 7}));
	route_key key = {htonl(0x0a000001), 0, 0, 0, 0, 0};
	fib_result res = {};
	ASSERT_EQ(0, main_table->lookup(main_table, &key, &res));
	fib_info *fi = res.fi;
	EXPECT_EQ(2, fi->treeref);
	fib_res_put(&res);
	ASSERT_EQ(0, del({.dst = 0x0a000000, .len = 8, .scope = RT_SCOPE_NOWHERE}));
	// Removes the zombie the deletion left behind, so that the count is read once the deleted
	// route is wholly gone.
	fib_flush();
	EXPECT_EQ(1, fi->treeref);
	EXPECT_EQ(0, fi->dead);
	EXPECT_EQ(0, lookup(0x0b000001).err);
}

TEST_F(Fib, DeletingTheOnlyRouteOfAPrefixLeavesAZombieThatIsReusedAndFlushed)
{
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .priority = 1}));
	// Counted as a difference, so nodes freed earlier do not matter.
	int freed = hostfib::nodes_freed;
	ASSERT_EQ(0, del({.dst = 0x0a000000, .len = 8, .scope = RT_SCOPE_NOWHERE}));
	EXPECT_EQ(freed, hostfib::nodes_freed) << "the node stays in place";
	EXPECT_EQ(1, fib_hash_zombies);
	EXPECT_EQ(1, lookup(0x0a000001).err);
	EXPECT_EQ(-ESRCH, del({.dst = 0x0a000000, .len = 8, .scope = RT_SCOPE_NOWHERE}))
		<< "a zombie is not deleted twice";
	// A new route of that prefix takes the zombie's place.
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .priority = 2}));
	// The one node freed is the zombie that the new route displaced.
	EXPECT_EQ(freed + 1, hostfib::nodes_freed);
	EXPECT_EQ(2u, lookup(0x0a000001).priority);
}

// Each route has its own /24, since only deleting the last route of a prefix leaves a zombie. 128
// of them are tolerated; the next deletion flushes them all and the count returns to 0.
TEST_F(Fib, The129thZombieFlushesTheWholeFib)
{
	for (u32 i = 0; i < 129; i++)
		ASSERT_EQ(0, add({.dst = 0x0a000000 | (i << 8), .len = 24}));
	for (u32 i = 0; i < 128; i++)
		ASSERT_EQ(0, del({.dst = 0x0a000000 | (i << 8), .len = 24, .scope = RT_SCOPE_NOWHERE}));
	EXPECT_EQ(128, fib_hash_zombies);
	ASSERT_EQ(0, del({.dst = 0x0a000000 | (128u << 8), .len = 24, .scope = RT_SCOPE_NOWHERE}));
	EXPECT_EQ(0, fib_hash_zombies);
	EXPECT_EQ(1, lookup(0x0a000001).err);
}

// Each refused deletion is wrong in one respect. From the second on, oif is 0, which takes the
// interface out of the comparison so that the priority, type or protocol alone decides.
TEST_F(Fib, DeletionMatchesTypeScopeProtocolPriorityAndNexthop)
{
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .oif = 2, .priority = 1}));
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .oif = 3, .priority = 2}));
	EXPECT_EQ(-ESRCH, del({.dst = 0x0a000000, .len = 8, .oif = 4, .scope = RT_SCOPE_NOWHERE}));
	EXPECT_EQ(-ESRCH, del({.dst = 0x0a000000, .len = 8, .oif = 0, .priority = 9,
			       .scope = RT_SCOPE_NOWHERE}));
	EXPECT_EQ(-ESRCH, del({.dst = 0x0a000000, .len = 8, .oif = 0, .type = RTN_LOCAL,
			       .scope = RT_SCOPE_NOWHERE}));
	EXPECT_EQ(-ESRCH, del({.dst = 0x0a000000, .len = 8, .oif = 0, .scope = RT_SCOPE_NOWHERE,
			       .protocol = RTPROT_KERNEL}));
	// No priority is given, so the interface picks the route of priority 2 and the other one
	// stays.
	EXPECT_EQ(0, del({.dst = 0x0a000000, .len = 8, .oif = 3, .scope = RT_SCOPE_NOWHERE}));
	EXPECT_EQ(1, lookup(0x0a000001, 3).err);
	EXPECT_EQ(0, lookup(0x0a000001, 2).err);
}

// --- route information ------------------------------------------------------------------------

TEST_F(Fib, RouteTypesCheckTheirScopeAndErrorRoutesAnswerTheirError)
{
	EXPECT_EQ(-EINVAL, add({.dst = 0x0a000001, .len = 32, .type = RTN_LOCAL,
				.scope = RT_SCOPE_UNIVERSE}));
	EXPECT_EQ(-EINVAL, add({.dst = 0x0a000001, .len = 32, .type = RTN_LOCAL,
				.scope = RT_SCOPE_HOST, .gw = 0x0a000002}));
	EXPECT_EQ(-EINVAL, add({.dst = 0x0a000000, .len = 8, .oif = 2, .type = RTN_UNREACHABLE,
				.scope = RT_SCOPE_UNIVERSE}))
		<< "an error route has no interface";
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .oif = 0, .type = RTN_UNREACHABLE,
			  .scope = RT_SCOPE_UNIVERSE}));
	// The route is found, but its type turns the answer into an errno, so the remaining fields of
	// answer keep their "none" values.
	EXPECT_EQ(-EHOSTUNREACH, lookup(0x0a000001).err);
	ASSERT_EQ(0, add({.dst = 0x0b000000, .len = 8, .oif = 0, .type = RTN_PROHIBIT,
			  .scope = RT_SCOPE_UNIVERSE}));
	EXPECT_EQ(-EACCES, lookup(0x0b000001).err);
	EXPECT_EQ(-EINVAL, add({.dst = 0x0c000000, .len = 8, .type = 12, .scope = 0}));
}

// A device that is down gives -ENETDOWN; one without IPv4 state gives -ENODEV, the same as an
// index that has no device.
TEST_F(Fib, ANexthopNeedsAnUpDeviceWithIpv4State)
{
	hostfib::device(3)->flags &= (u16)~IFF_UP;
	EXPECT_EQ(-ENETDOWN, add({.dst = 0x0a000000, .len = 8, .oif = 3}));
	hostfib::device(4)->ip_ptr = nullptr;
	EXPECT_EQ(-ENODEV, add({.dst = 0x0a000000, .len = 8, .oif = 4}));
	EXPECT_EQ(-ENODEV, add({.dst = 0x0a000000, .len = 8, .oif = 9}));
}

TEST_F(Fib, AGatewayGetsTheScopeOfTheRouteThatReachesIt)
{
	// No route to the gateway: unreachable.
	EXPECT_EQ(-ENETUNREACH, add({.dst = 0, .len = 0, .oif = 0, .scope = RT_SCOPE_UNIVERSE,
				     .gw = 0xc0a80101}));
	ASSERT_EQ(0, add({.dst = 0xc0a80100, .len = 24, .oif = 2, .scope = RT_SCOPE_LINK}));
	ASSERT_EQ(0, add({.dst = 0, .len = 0, .oif = 0, .scope = RT_SCOPE_UNIVERSE,
			  .gw = 0xc0a80101}));
	route_key key = {htonl(0x08080808), 0, 0, 0, 0, 0};
	fib_result res = {};
	ASSERT_EQ(0, main_table->lookup(main_table, &key, &res));
	EXPECT_EQ(RT_SCOPE_LINK, res.fi->nh.nh_scope);
	EXPECT_EQ(2, res.fi->nh.nh_oif);
	EXPECT_EQ(hostfib::device(2), res.fi->nh.dev);
	fib_res_put(&res);
	// A gateway behind that gateway is not near enough: only link and host routes reach it.
	EXPECT_EQ(-ENETUNREACH, add({.dst = 0x0a000000, .len = 8, .oif = 0,
				     .scope = RT_SCOPE_UNIVERSE, .gw = 0x0b000001}));
	// A link-scope gateway route through a local address gets the local route's host scope,
	// and a route through a gateway inside it the link scope of that route.
	ASSERT_EQ(0, add({.dst = 0xc0a80102, .len = 32, .oif = 2, .type = RTN_LOCAL,
			  .scope = RT_SCOPE_HOST},
			 local_table));
	// The gateway is covered by the link-scope /24 and by the local /32. A link-scope route needs
	// a gateway of narrower scope, so only the /32 will do, and it is in local_table: resolving a
	// gateway looks beyond the main table.
	ASSERT_EQ(0, add({.dst = 0xac100000, .len = 16, .oif = 0, .scope = RT_SCOPE_LINK,
			  .gw = 0xc0a80102}));
	// key and res are used again, which is fine once the previous reference has been put.
	key.dst = htonl(0xac100001);
	ASSERT_EQ(0, main_table->lookup(main_table, &key, &res));
	EXPECT_EQ(RT_SCOPE_HOST, res.fi->nh.nh_scope);
	fib_res_put(&res);
	ASSERT_EQ(0, add({.dst = 0x0c000000, .len = 8, .oif = 0, .scope = RT_SCOPE_UNIVERSE,
			  .gw = 0xac100001}));
	key.dst = htonl(0x0c000001);
	ASSERT_EQ(0, main_table->lookup(main_table, &key, &res));
	EXPECT_EQ(RT_SCOPE_LINK, res.fi->nh.nh_scope);
	fib_res_put(&res);
}

// fib_sync_down returns how many records it newly marks. Without force it takes the link-scope one
// and with force the host-scope one; the first is already dead and not counted again. The flush
// then removes one route from each table, and the route over device 3 is untouched.
TEST_F(Fib, FibSyncDownMarksRecordsOfADeviceDeadAndTheFlushRemovesThem)
{
	ASSERT_EQ(0, add({.dst = 0x0a000000, .len = 8, .oif = 2}));
	ASSERT_EQ(0, add({.dst = 0x0a000001, .len = 32, .oif = 2, .type = RTN_LOCAL,
			  .scope = RT_SCOPE_HOST},
			 local_table));
	ASSERT_EQ(0, add({.dst = 0x0b000000, .len = 8, .oif = 3}));
	EXPECT_EQ(1, fib_sync_down(0, hostfib::device(2), 0)) << "the host-scope one survives";
	EXPECT_EQ(1, fib_sync_down(0, hostfib::device(2), 1)) << "force takes it too";
	EXPECT_EQ(2, fib_flush());
	EXPECT_EQ(1, lookup(0x0a000001).err);
	EXPECT_EQ(0, lookup(0x0b000001).err);
}

struct metrics_case {
	const char *what;
	std::vector<u8> nest; // the RTA_METRICS attribute's payload
	int err;
	// Compared only when err is 0; a value of 0 means the metric was not set.
	u32 mtu, advmss;
};

// Builds one nested entry: 2 bytes of length, 2 of type, then the value. len is what the header
// claims and bytes is what is really stored, so the two can disagree to form a malformed entry.
std::vector<u8> metric(u16 len, u16 type, u32 value, size_t bytes = 8)
{
	std::vector<u8> v(bytes, 0);
	std::memcpy(v.data(), &len, 2);
	std::memcpy(v.data() + 2, &type, 2);
	if (bytes >= 8)
		std::memcpy(v.data() + 4, &value, 4);
	return v;
}
std::vector<u8> cat(std::vector<u8> a, const std::vector<u8> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST_F(Fib, TheMetricsAttributeIsParsedAndAShortEntryIsRefusedNotReadPast)
{
	// The last case claims 40 bytes where 8 are left. That ends the walk without an error and
	// keeps the MTU of 900 already read, while an entry too short for its value refuses the whole
	// attribute.
	const metrics_case cases[] = {
		{"MTU and advertised MSS", cat(metric(8, RTAX_MTU, 1400), metric(8, RTAX_ADVMSS, 1360)),
		 0, 1400, 1360},
		{"type 0 is passed over", cat(metric(8, 0, 7), metric(8, RTAX_MTU, 1000)), 0, 1000, 0},
		{"a type above 9", metric(8, 10, 1), -EINVAL, 0, 0},
		{"an entry of 6 bytes carries half a value", metric(6, RTAX_MTU, 0, 8), -EINVAL, 0, 0},
		{"an entry of 4 bytes carries none", metric(4, RTAX_MTU, 0, 4), -EINVAL, 0, 0},
		{"an entry longer than what is left ends the walk",
		 cat(metric(8, RTAX_MTU, 900), metric(40, RTAX_ADVMSS, 1)), 0, 900, 0},
	};
	for (const metrics_case &c : cases) {
		// Each case adds the same destination, so a route left from the case before could turn the
		// result into -EEXIST.
		hostfib::reset();
		std::vector<u8> attr(4);
		// The length covers the 4 header bytes too: two entries of 8 bytes give 4 + 16 = 20.
		u16 len = (u16)(4 + c.nest.size()), type = RTA_METRICS;
		std::memcpy(attr.data(), &len, 2);
		std::memcpy(attr.data() + 2, &type, 2);
		attr = cat(attr, c.nest);
		u32 parsed[RTAX_MAX] = {};
		// The parser alone and a full insertion have to agree on the error.
		EXPECT_EQ(c.err, fib_parse_metrics(reinterpret_cast<rtattr *>(attr.data()), parsed))
			<< c.what;
		EXPECT_EQ(c.err, add({.dst = 0x0a000000, .len = 8,
				      .metrics = reinterpret_cast<rtattr *>(attr.data())}))
			<< c.what;
		if (c.err)
			continue;
		route_key key = {htonl(0x0a000001), 0, 0, 0, 0, 0};
		fib_result res = {};
		ASSERT_EQ(0, main_table->lookup(main_table, &key, &res)) << c.what;
		EXPECT_EQ(c.mtu, res.fi->metrics[RTAX_MTU - 1]) << c.what;
		EXPECT_EQ(c.advmss, res.fi->metrics[RTAX_ADVMSS - 1]) << c.what;
		fib_res_put(&res);
	}
}

// Unlike submit, this passes real attributes with headers, because inet_rtm_newroute checks each
// length before it hands the values on.
TEST_F(Fib, ARequestAttributeShorterThanFourBytesIsRefused)
{
	struct {
		netlink_header h;
		rtmsg m;
		u8 attrs[16];
	} req = {};
	req.h.length = sizeof req;
	req.h.flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
	req.m.rtm_dst_len = 8;
	req.m.rtm_scope = RT_SCOPE_LINK;
	req.m.rtm_type = RTN_UNICAST;
	auto *a = reinterpret_cast<rtattr *>(req.attrs);
	// 4 bytes of header and 2 of payload, half an address.
	a->length = 6;
	a->type = RTA_DST;
	rtattr *rta[RTA_MAX] = {};
	rta[RTA_DST - 1] = a;
	EXPECT_EQ(-EINVAL, inet_rtm_newroute(nullptr, &req.h, rta));
	// Long enough: accepted, the slot now points at the payload.
	a->length = 8;
	u32 dst = htonl(0x0a000000);
	std::memcpy(a + 1, &dst, 4);
	// The first attribute takes 8 bytes, 4 of header and 4 of address, so the second begins there.
	auto *b = reinterpret_cast<rtattr *>(req.attrs + 8);
	b->length = 8;
	b->type = RTA_OIF;
	s32 oif = 2;
	std::memcpy(b + 1, &oif, 4);
	// Set again because inet_rtm_newroute changes the slots in place; a slot must point at a
	// header when the call starts.
	rta[RTA_DST - 1] = a;
	rta[RTA_OIF - 1] = b;
	EXPECT_EQ(0, inet_rtm_newroute(nullptr, &req.h, rta));
	// The request names no table, its rtm_table being 0, and the route is still found in the main
	// one.
	EXPECT_EQ(0, lookup(0x0a000001).err);
}

// --- the route ioctl record ----------------------------------------------------------------------

route_ioctl_record rtentry(u32 dst, u32 mask, u32 gw, u16 flags)
{
	// Starts zeroed, so a test fills in only the optional values it needs, such as metric or mtu.
	route_ioctl_record r = {};
	r.dst.family = 2;
	r.dst.addr = htonl(dst);
	r.genmask.family = 2;
	r.genmask.addr = htonl(mask);
	r.gateway.family = 2;
	r.gateway.addr = htonl(gw);
	r.flags = flags;
	return r;
}

TEST_F(Fib, TheIoctlRecordConvertsToARouteRequest)
{
	// Neither req nor rta is cleared, so the values checked below have to be written by the
	// conversion itself.
	request req;
	rtattr *rta[RTA_MAX];
	route_ioctl_record r = rtentry(0x0a000000, 0xff000000, 0, RTF_UP);
	r.metric = 3;
	r.flags |= RTF_MTU | RTF_IRTT;
	r.mtu = 1400;
	r.irtt = 30;
	ASSERT_EQ(0, fib_convert_rtentry(SIOCADDRT, &req.h, &req.m, rta, &r));
	EXPECT_EQ(RTNL_NEW_ROUTE, req.h.type);
	EXPECT_EQ(NETLINK_F_REQUEST | NETLINK_F_CREATE, req.h.flags);
	EXPECT_EQ(8, req.m.rtm_dst_len);
	EXPECT_EQ(RTPROT_BOOT, req.m.rtm_protocol);
	EXPECT_EQ(RT_SCOPE_LINK, req.m.rtm_scope);
	// The record's metric is one more than the priority: 3 becomes 2.
	EXPECT_EQ(2u, *reinterpret_cast<u32 *>(rta[RTA_PRIORITY - 1]));
	ASSERT_NE(nullptr, rta[RTA_METRICS - 1]);
	u32 m[RTAX_MAX] = {};
	// A 4-byte header and two entries of 8 bytes. The window flag is not set, so there is no third
	// entry and the window reads as 0 below.
	EXPECT_EQ(20, rta[RTA_METRICS - 1]->length);
	EXPECT_EQ(0, fib_parse_metrics(rta[RTA_METRICS - 1], m));
	// The record's MTU is turned into a segment size by taking off 40 bytes of headers: 1400 - 40.
	EXPECT_EQ(1360u, m[RTAX_ADVMSS - 1]);
	// The round-trip time is stored times 8: 30 becomes 240.
	EXPECT_EQ(240u, m[RTAX_RTT - 1]);
	EXPECT_EQ(0u, m[RTAX_WINDOW - 1]);
	// The conversion allocates the metrics attribute and leaves it to the caller, so it is freed
	// here once its contents have been checked.
	kernel_free(rta[RTA_METRICS - 1]);

	struct bad {
		const char *what;
		route_ioctl_record r;
		int err;
	} bads[] = {
		{"a mask with a hole", rtentry(0x0a000000, 0xff00ff00, 0, 0), -EINVAL},
		{"bits outside the mask", rtentry(0x0a000001, 0xff000000, 0, 0), -EINVAL},
		{"the gateway flag without a gateway", rtentry(0x0a000000, 0xff000000, 0, RTF_GATEWAY),
		 -EINVAL},
	};
	for (bad &b : bads)
		EXPECT_EQ(b.err, fib_convert_rtentry(SIOCADDRT, &req.h, &req.m, rta, &b.r)) << b.what;
	route_ioctl_record fam = rtentry(0x0a000000, 0xff000000, 0, 0);
	fam.dst.family = 1;
	EXPECT_EQ(-EAFNOSUPPORT, fib_convert_rtentry(SIOCADDRT, &req.h, &req.m, rta, &fam));
	fam = rtentry(0, 0, 0, 0);
	// With an address of 0 the missing mask family is accepted and gives length 0.
	fam.genmask.family = 0;
	EXPECT_EQ(0, fib_convert_rtentry(SIOCADDRT, &req.h, &req.m, rta, &fam))
		<< "a default route without a mask family";
	EXPECT_EQ(0, req.m.rtm_dst_len);
	// The host flag overrides the mask: it is 0 here, yet the length comes out as 32.
	route_ioctl_record host = rtentry(0x0a000001, 0, 0, RTF_HOST);
	ASSERT_EQ(0, fib_convert_rtentry(SIOCDELRT, &req.h, &req.m, rta, &host));
	EXPECT_EQ(32, req.m.rtm_dst_len);
	EXPECT_EQ(RTNL_DEL_ROUTE, req.h.type);
	EXPECT_EQ(RT_SCOPE_NOWHERE, req.m.rtm_scope) << "delete: any scope";
	route_ioctl_record rej = rtentry(0x0a000000, 0xff000000, 0, RTF_REJECT);
	ASSERT_EQ(0, fib_convert_rtentry(SIOCADDRT, &req.h, &req.m, rta, &rej));
	EXPECT_EQ(RTN_UNREACHABLE, req.m.rtm_type);
	EXPECT_EQ(RT_SCOPE_HOST, req.m.rtm_scope);
}

TEST_F(Fib, TheIoctlAddsAndDeletesAGatewayRoute)
{
	ASSERT_EQ(0, add({.dst = 0xc0a80100, .len = 24, .oif = 2, .scope = RT_SCOPE_LINK}));
	route_ioctl_record r = rtentry(0x0a000000, 0xff000000, 0xc0a80101, RTF_UP | RTF_GATEWAY);
	ASSERT_EQ(0, ip_rt_ioctl(SIOCADDRT, (unsigned long)&r));
	answer a = lookup(0x0a000001);
	ASSERT_EQ(0, a.err);
	EXPECT_EQ(8, a.prefixlen);
	EXPECT_EQ(-EEXIST, ip_rt_ioctl(SIOCADDRT, (unsigned long)&r));
	ASSERT_EQ(0, ip_rt_ioctl(SIOCDELRT, (unsigned long)&r));
	EXPECT_EQ(1, lookup(0x0a000001).err);
	EXPECT_EQ(-ESRCH, ip_rt_ioctl(SIOCDELRT, (unsigned long)&r));
	EXPECT_EQ(-EINVAL, ip_rt_ioctl(0x890D, (unsigned long)&r));
	// Makes the copy from user space fail 10 bytes into the record. It comes last because the
	// setting would make later calls with this record fail as well.
	host::user_fault_at = (unsigned long)&r + 10;
	EXPECT_EQ(-EFAULT, ip_rt_ioctl(SIOCADDRT, (unsigned long)&r));
}

// Without RTF_GATEWAY the request keeps link scope, and such a route needs its gateway behind a
// route of host scope. The connected /24 has link scope, so insertion fails even though the
// address is covered.
TEST_F(Fib, AGatewayInTheIoctlRecordWithoutTheFlagNeedsAHostScopeRouteToIt)
{
	route_ioctl_record r = rtentry(0x0a000000, 0xff000000, 0xc0a80101, RTF_UP);
	request req;
	rtattr *rta[RTA_MAX];
	ASSERT_EQ(0, fib_convert_rtentry(SIOCADDRT, &req.h, &req.m, rta, &r));
	EXPECT_EQ(RT_SCOPE_LINK, req.m.rtm_scope);
	ASSERT_EQ(0, add({.dst = 0xc0a80100, .len = 24, .oif = 2, .scope = RT_SCOPE_LINK}));
	EXPECT_EQ(-ENETUNREACH, main_table->insert(main_table, &req.m, rta, &req.h, nullptr))
		<< "a link-scope route is not near enough";
}

// --- /proc/net/route -------------------------------------------------------------------------------

std::string read_route(long offset, int length)
{
	static char page[4096];
	// Set by fib_get_procinfo to where the text for this offset begins inside page, which need not
	// be the start of the buffer.
	char *start = nullptr;
	int n = fib_get_procinfo(page, &start, offset, length);
	return std::string(start, (size_t)n);
}

TEST_F(Fib, ProcNetRouteHasFixedLinesTheHeaderAndTheMainTableOnly)
{
	ASSERT_EQ(0, add({.dst = 0xc0a80100, .len = 24, .oif = 2, .priority = 5}));
	ASSERT_EQ(0, add({.dst = 0x0a000001, .len = 32, .oif = 1, .type = RTN_LOCAL,
			  .scope = RT_SCOPE_HOST},
			 local_table));
	ASSERT_EQ(0, add({.dst = 0x0b000000, .len = 8, .oif = 0, .type = RTN_UNREACHABLE,
			  .scope = RT_SCOPE_UNIVERSE}));
	// Room for 24 lines of 128 bytes, far more than the three expected, so one read returns
	// everything.
	std::string all = read_route(0, 3072);
	ASSERT_EQ(3u * 128, all.size());
	for (size_t i = 0; i < all.size(); i += 128) {
		EXPECT_EQ('\n', all[i + 127]);
		EXPECT_EQ(std::string::npos, all.substr(i, 127).find('\n'));
	}
	// Lines are padded with blanks up to the newline at byte 127; searching back from 126 cuts the
	// padding off.
	EXPECT_EQ("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT",
		  all.substr(0, all.find_last_not_of(' ', 126) + 1));
	std::string lines = all.substr(128);
	std::string eth = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t5\t00FFFFFF\t40\t0\t0";
	// An error route has no device, so its name is a star, and its flags carry the reject bit 0200
	// beside the up bit.
	std::string rej = "*\t0000000B\t00000000\t0201\t0\t0\t0\t000000FF\t40\t0\t0";
	EXPECT_NE(std::string::npos, lines.find(eth)) << lines;
	EXPECT_NE(std::string::npos, lines.find(rej)) << lines;
	// Read in small pieces, the same text.
	std::string pieces;
	// 50 does not divide 128, so reads begin and end in the middle of lines. The offset advances
	// by what was returned, which may be less than asked for.
	for (long off = 0; off < 3 * 128;) {
		std::string piece = read_route(off, 50);
		ASSERT_FALSE(piece.empty()) << off;
		ASSERT_LE(piece.size(), 50u);
		pieces += piece;
		off += (long)piece.size();
	}
	EXPECT_EQ("", read_route(3 * 128, 50)) << "nothing past the end";
	EXPECT_EQ(all, pieces);
	// A zombie shows without the up flag.
	ASSERT_EQ(0, del({.dst = 0xc0a80100, .len = 24, .scope = RT_SCOPE_NOWHERE}));
	EXPECT_NE(std::string::npos, read_route(0, 3072).find("eth0\t0001A8C0\t00000000\t0000\t"));
}

} // namespace
