// In-kernel tests of the IPv4 route cache and the FIB's address routes: start-up sizing, output
// lookups that miss then hit, the local routes of the loopback address, the empty destination,
// unreachable destinations left uncached, flushes, path MTU reports, the redirect gap's
// saturation, the route message of a cached route and the /proc texts.
#include "ipv4_fixture.h"
#include "ktest.h"

#include <abi/netlink.h>
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <abi/route.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/net.h>
#include <tavro/net/netlink.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/sock.h>
#include <tavro/net/route.h>
#include <tavro/net/skbuff.h>
#include <tavro/string.h>

namespace {

const u32 LOOPBACK = htonl(0x7f000001);

// The loopback device's IPv4 state as the address code would make it for 127.0.0.1/8, with its
// routes made through the FIB's address path.
in_device lo_in;
inet_ifa lo_ifa;

void route_up()
{
	ipv4_test_start();
	rt_cache_flush(0);
	memset(&lo_in, 0, sizeof lo_in);
	memset(&lo_ifa, 0, sizeof lo_ifa);
	lo_in.dev = &loopback_dev;
	lo_in.refcnt = 1;
	lo_in.ifa_list = &lo_ifa;
	lo_ifa.ifa_dev = &lo_in;
	lo_ifa.ifa_local = lo_ifa.ifa_address = LOOPBACK;
	lo_ifa.ifa_mask = htonl(0xff000000);
	lo_ifa.ifa_prefixlen = 8;
	lo_ifa.ifa_scope = RT_SCOPE_HOST;
	strcpy(lo_ifa.ifa_label, "lo");
	loopback_dev.ip_ptr = &lo_in;
	fib_add_ifaddr(&lo_ifa);
}

void route_down()
{
	lo_in.ifa_list = nullptr;
	fib_del_ifaddr(&lo_ifa);
	fib_flush();
	rt_cache_flush(0);
	loopback_dev.ip_ptr = nullptr;
}

int cached_entries()
{
	int n = 0;
	for (unsigned i = 0; i <= rt_hash_mask; i++)
		for (rt_cache_entry *rt = rt_hash_table[i].chain; rt; rt = rt_next(rt))
			n++;
	return n;
}

} // namespace

KTEST(route_cache_is_sized_for_the_machine)
{
	ipv4_test_start();
	KT_EXPECT_EQ(rt_hash_mask + 1, 512);
	KT_EXPECT_EQ(rt_hash_log, 9);
	KT_EXPECT_EQ(ipv4_dst_ops.gc_thresh, 512);
	KT_EXPECT_EQ(ip_rt_max_size, 8192);
	KT_EXPECT_EQ(ipv4_dst_ops.entry_size, 152);
}

KTEST(route_loopback_address_makes_local_and_broadcast_routes)
{
	route_up();
	KT_EXPECT_EQ(inet_addr_type(LOOPBACK), RTN_LOCAL);
	KT_EXPECT_EQ(inet_addr_type(htonl(0x7f010203)), RTN_UNICAST); // lo is down: the /32 only
	route_down();
	// An up device also gets the prefix route (local on a loopback device) and the network's
	// broadcast routes.
	u16 flags = loopback_dev.flags;
	loopback_dev.flags |= IFF_UP;
	route_up();
	loopback_dev.flags = flags;
	KT_EXPECT_EQ(inet_addr_type(LOOPBACK), RTN_LOCAL);
	KT_EXPECT_EQ(inet_addr_type(htonl(0x7f010203)), RTN_LOCAL);
	KT_EXPECT_EQ(inet_addr_type(htonl(0x7fffffff)), RTN_BROADCAST);
	KT_EXPECT_EQ(inet_addr_type(htonl(0x7f000000)), RTN_BROADCAST);
	KT_EXPECT_EQ(inet_addr_type(htonl(0x0a000001)), RTN_UNICAST);
	KT_EXPECT_EQ(inet_addr_type(htonl(0xe0000001)), RTN_MULTICAST);
	net_device *dev = ip_dev_find(LOOPBACK);
	KT_EXPECT(dev == &loopback_dev);
	if (dev)
		dev_unref(dev);
	route_down();
	KT_EXPECT_EQ(inet_addr_type(LOOPBACK), RTN_UNICAST);
	KT_EXPECT(ip_dev_find(LOOPBACK) == nullptr);
}

KTEST(route_output_misses_once_then_hits)
{
	route_up();
	rt_cache_stats before = rt_cache_stat;
	rt_cache_entry *rt = nullptr, *again = nullptr, *tos_bits = nullptr, *other_tos = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, LOOPBACK, 0, 0, 0), 0);
	KT_EXPECT(rt != nullptr);
	if (rt) {
		KT_EXPECT_EQ(rt->route_type, RTN_LOCAL);
		KT_EXPECT(rt->route_flags & ROUTE_F_LOCAL);
		KT_EXPECT(rt->u.dev == &loopback_dev);
		KT_EXPECT_EQ(rt->path_src, LOOPBACK);
		KT_EXPECT_EQ(rt->specific_dst, LOOPBACK);
		KT_EXPECT(rt->u.input == ip_local_deliver);
		KT_EXPECT_EQ(rt->u.pmtu, loopback_dev.mtu);
	}
	KT_EXPECT_EQ(rt_cache_stat.out_slow_tot, before.out_slow_tot + 1);
	KT_EXPECT_EQ(ip_route_output(&again, LOOPBACK, 0, 0, 0), 0);
	KT_EXPECT(again == rt);
	KT_EXPECT_EQ(rt_cache_stat.out_hit, before.out_hit + 1);
	KT_EXPECT_EQ(rt_cache_stat.out_slow_tot, before.out_slow_tot + 1);
	// TOS bits outside the output mask change nothing; bits inside make another entry.
	KT_EXPECT_EQ(ip_route_output(&tos_bits, LOOPBACK, 0, 0x02, 0), 0);
	KT_EXPECT(tos_bits == rt);
	KT_EXPECT_EQ(ip_route_output(&other_tos, LOOPBACK, 0, 0x10, 0), 0);
	KT_EXPECT(other_tos != rt);
	KT_EXPECT_EQ(cached_entries(), 2);
	ip_rt_put(rt);
	ip_rt_put(again);
	ip_rt_put(tos_bits);
	ip_rt_put(other_tos);
	route_down();
	KT_EXPECT_EQ(cached_entries(), 0);
}

KTEST(route_output_without_addresses_is_local_loopback)
{
	route_up();
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, 0, 0, 0, 0), 0);
	if (rt) {
		KT_EXPECT_EQ(rt->path_dst, LOOPBACK);
		KT_EXPECT_EQ(rt->path_src, LOOPBACK);
		KT_EXPECT(rt->u.dev == &loopback_dev);
		KT_EXPECT(rt->route_flags & ROUTE_F_LOCAL);
		KT_EXPECT_EQ(rt->key.dst, 0);
		ip_rt_put(rt);
	}
	route_down();
}

KTEST(route_output_to_an_unrouted_destination_fails_uncached)
{
	route_up();
	int entries = ipv4_dst_ops.entries;
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, htonl(0x0a010203), 0, 0, 0), -ENETUNREACH);
	KT_EXPECT_EQ(ip_route_output(&rt, htonl(0x0a010203), 0, 0, 77), -ENODEV);
	KT_EXPECT_EQ(ip_route_output(&rt, htonl(0x0a010203), htonl(0x0a000009), 0, 0), -EINVAL);
	KT_EXPECT_EQ(ip_route_output(&rt, htonl(0xf0000001), 0, 0, 0), -ENETUNREACH);
	KT_EXPECT_EQ(ipv4_dst_ops.entries, entries);
	KT_EXPECT_EQ(cached_entries(), 0);
	route_down();
}

KTEST(route_flush_empties_the_cache_and_held_entries_wait_for_their_users)
{
	route_up();
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, LOOPBACK, 0, 0, 0), 0);
	int entries = ipv4_dst_ops.entries;
	rt_cache_flush(0);
	KT_EXPECT_EQ(cached_entries(), 0);
	KT_EXPECT_EQ(ipv4_dst_ops.entries, entries); // still held: parked, not destroyed
	if (rt) {
		KT_EXPECT_EQ(rt->u.obsolete, 2);
		ip_rt_put(rt);
	}
	// A delayed flush leaves the cache alone until its timer runs.
	rt_cache_entry *rt2 = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt2, LOOPBACK, 0, 0, 0), 0);
	ip_rt_put(rt2);
	rt_cache_flush(-1);
	KT_EXPECT_EQ(cached_entries(), 1);
	rt_cache_flush(0);
	KT_EXPECT_EQ(cached_entries(), 0);
	route_down();
}

KTEST(route_frag_needed_lowers_then_locks_the_path_mtu)
{
	route_up();
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, LOOPBACK, 0, 0, 0), 0);
	if (rt) {
		rt->u.pmtu = 1500;
		iphdr iph = {};
		iph.ver_ihl = 0x45;
		iph.tot_len = htons(1500);
		iph.saddr = iph.daddr = LOOPBACK;
		KT_EXPECT_EQ(ip_rt_frag_needed(&iph, 0), 576); // the plateau below 1480
		KT_EXPECT_EQ(rt->u.pmtu, 576);
		KT_EXPECT(rt->u.expires != 0);
		KT_EXPECT_EQ(ip_rt_frag_needed(&iph, 300), 552);
		KT_EXPECT_EQ(rt->u.pmtu, 552);
		KT_EXPECT(rt->u.metric_locks & (1u << RTAX_MTU));
		// Locked: later reports leave it, the estimate is the report itself.
		KT_EXPECT_EQ(ip_rt_frag_needed(&iph, 400), 400);
		KT_EXPECT_EQ(rt->u.pmtu, 552);
		ip_rt_put(rt);
	}
	route_down();
}

KTEST(route_redirect_gap_saturates_for_large_settings)
{
	KT_EXPECT_EQ(ip_rt_redirect_gap(2, 0), 2);
	KT_EXPECT_EQ(ip_rt_redirect_gap(2, 8), 512);
	KT_EXPECT_EQ(ip_rt_redirect_gap(2, 29), 0x40000000);
	KT_EXPECT_EQ(ip_rt_redirect_gap(2, 30), 0x7fffffff);
	KT_EXPECT_EQ(ip_rt_redirect_gap(2, 40), 0x7fffffff);
	KT_EXPECT_EQ(ip_rt_redirect_gap(0x40000000, 1), 0x7fffffff);
	KT_EXPECT_EQ(ip_rt_redirect_gap(0, 100), 0x7fffffff);
	KT_EXPECT_EQ(ip_rt_redirect_gap(1, 31), 0x7fffffff);
	KT_EXPECT_EQ(ip_rt_redirect_gap(1, 30), 0x40000000);
}

KTEST(route_message_of_a_local_output_route)
{
	route_up();
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, LOOPBACK, 0, 0, 0), 0);
	skbuff *skb = alloc_skb(NLMSG_GOODSIZE, (int)gfp_kernel);
	if (rt && skb) {
		skb->dst = &rt->u;
		int len = rt_fill_info(skb, 0, 7, RTNL_NEW_ROUTE, 0);
		KT_EXPECT(len > 0);
		auto *h = reinterpret_cast<netlink_header *>(skb->data);
		auto *m = reinterpret_cast<rtmsg *>(h + 1);
		KT_EXPECT_EQ(h->type, RTNL_NEW_ROUTE);
		KT_EXPECT_EQ(h->sequence, 7);
		KT_EXPECT_EQ(h->length, (u32)len);
		KT_EXPECT_EQ(m->rtm_family, 2);
		KT_EXPECT_EQ(m->rtm_dst_len, 32);
		KT_EXPECT_EQ(m->rtm_src_len, 0);
		KT_EXPECT_EQ(m->rtm_type, RTN_LOCAL);
		KT_EXPECT_EQ(m->rtm_table, RT_TABLE_MAIN);
		KT_EXPECT_EQ(m->rtm_flags, 0x80000000u | RTM_F_CLONED);
		// The attributes in order, each found once.
		u32 dst = 0, prefsrc = 0;
		s32 oif = 0;
		bool gateway = false, cacheinfo = false;
		u8 *p = reinterpret_cast<u8 *>(m + 1), *end = skb->data + len;
		while (p + 4 <= end) {
			auto *a = reinterpret_cast<rtattr *>(p);
			if (a->length < 4)
				break;
			if (a->type == RTA_DST)
				memcpy(&dst, a + 1, 4);
			if (a->type == RTA_OIF)
				memcpy(&oif, a + 1, 4);
			if (a->type == RTA_PREFSRC)
				memcpy(&prefsrc, a + 1, 4);
			gateway |= a->type == RTA_GATEWAY;
			if (a->type == RTA_CACHEINFO) {
				cacheinfo = true;
				KT_EXPECT_EQ(a->length, 4 + 32);
			}
			p += RTA_ALIGN(a->length);
		}
		KT_EXPECT(p == end);
		KT_EXPECT_EQ(dst, LOOPBACK);
		KT_EXPECT_EQ(oif, loopback_dev.ifindex);
		KT_EXPECT_EQ(prefsrc, LOOPBACK);
		KT_EXPECT(!gateway);
		KT_EXPECT(cacheinfo);
		// No room: the buffer is cut back to where the message began.
		skbuff *small = alloc_skb(40, (int)gfp_kernel);
		if (small) {
			small->dst = dst_clone(&rt->u);
			KT_EXPECT_EQ(rt_fill_info(small, 0, 7, RTNL_NEW_ROUTE, 0), -1);
			KT_EXPECT_EQ(small->len, 0);
			kfree_skb(small);
		}
		kfree_skb(skb); // drops the route with the buffer
	} else {
		ip_rt_put(rt);
		if (skb)
			kfree_skb(skb);
	}
	route_down();
}

KTEST(route_proc_texts_have_their_lines)
{
	route_up();
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, LOOPBACK, 0, 0, 0), 0);
	static char page[4096];
	char *start = nullptr;
	int n = rt_cache_get_info(page, &start, 0, 3072);
	KT_EXPECT_EQ(n, 256);
	const char *header = "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU"
			     "\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst";
	KT_EXPECT(strncmp(start, header, strlen(header)) == 0);
	KT_EXPECT_EQ(start[127], '\n');
	KT_EXPECT_EQ(start[255], '\n');
	// Held once by us, never looked up again: 1 reference, no use counted yet.
	const char *line = "lo\t0100007F\t0100007F\t80000000\t1\t0\t0\t0100007F\t";
	if (strncmp(start + 128, line, strlen(line)) != 0)
		ktest_fail(__FILE__, __LINE__, "line: %.60s", start + 128);
	// Read again in pieces of one line: the same bytes.
	static char whole[256];
	memcpy(whole, start, 256);
	for (int off = 0; off < 256; off += 128) {
		n = rt_cache_get_info(page, &start, off, 128);
		KT_EXPECT_EQ(n, 128);
		KT_EXPECT(memcmp(start, whole + off, 128) == 0);
	}
	KT_EXPECT_EQ(rt_cache_get_info(page, &start, 256, 128), 0);

	n = rt_cache_stat_get_info(page, &start, 0, 3072);
	KT_EXPECT_EQ(n, 8 + 2 + 7 * 9 + 1 + 8 + 2 * 9 + 1);
	unsigned entries = 0;
	for (int i = 0; i < 8; i++)
		entries = entries * 16 + (unsigned)(start[i] <= '9' ? start[i] - '0' : start[i] - 'a' + 10);
	KT_EXPECT_EQ(entries, (unsigned)ipv4_dst_ops.entries);
	KT_EXPECT(start[8] == ' ' && start[9] == ' ' && start[n - 1] == '\n');

	// /proc/net/route lists the main table only: the loopback routes are all local.
	n = fib_get_procinfo(page, &start, 0, 3072);
	KT_EXPECT_EQ(n, 128);
	ip_rt_put(rt);
	route_down();
}

namespace {

// A routing-netlink get request as the dispatcher hands it over: the buffer with the sender's
// pid, its header, and the attributes by type.
struct get_request {
	netlink_header h;
	rtmsg m;
	u8 attrs[24];
};

int send_get(u32 pid, u32 dst, s32 iif, u32 rtm_flags)
{
	skbuff *skb = alloc_skb(sizeof(get_request), (int)gfp_kernel);
	if (!skb)
		return -ENOBUFS;
	auto *req = reinterpret_cast<get_request *>(skb_put(skb, sizeof(get_request)));
	memset(req, 0, sizeof *req);
	req->h.length = sizeof *req;
	req->h.type = RTNL_GET_ROUTE;
	req->h.flags = NETLINK_F_REQUEST;
	req->h.sequence = 9;
	req->h.pid = pid;
	req->m.rtm_family = 2;
	req->m.rtm_flags = rtm_flags;
	nl_cb(skb)->pid = pid;
	rtattr *rta[RTA_MAX] = {};
	auto *a = reinterpret_cast<rtattr *>(req->attrs);
	a->length = 8;
	a->type = RTA_DST;
	memcpy(a + 1, &dst, 4);
	rta[RTA_DST - 1] = a;
	if (iif) {
		auto *b = reinterpret_cast<rtattr *>(req->attrs + 8);
		b->length = 8;
		b->type = RTA_IIF;
		memcpy(b + 1, &iif, 4);
		rta[RTA_IIF - 1] = b;
	}
	int err = inet_rtm_getroute(skb, &req->h, rta);
	kfree_skb(skb);
	return err;
}

int receive(socket *sock, void *buf, int len)
{
	iovec iov = {(u32)(unsigned long)buf, (u32)len};
	msg_header m = {nullptr, 0, &iov, 1, nullptr, 0, MSG_DONTWAIT};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = sock_recvmsg(sock, &m, len, MSG_DONTWAIT);
	set_fs(old);
	return r;
}

} // namespace

KTEST(route_get_request_answers_with_the_cached_route)
{
	route_up();
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s), 0);
	if (!s) {
		route_down();
		return;
	}
	netlink_address a = {AF_NETLINK, 0, 0, 0};
	KT_EXPECT_EQ(s->ops->bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	u32 pid = nl_sk(s->sk)->pid;

	KT_EXPECT_EQ(send_get(pid, LOOPBACK, 0, RTM_F_NOTIFY), 0);
	static u8 buf[512];
	int n = receive(s, buf, sizeof buf);
	KT_EXPECT(n > (int)(sizeof(netlink_header) + sizeof(rtmsg)));
	if (n > 0) {
		auto *h = reinterpret_cast<netlink_header *>(buf);
		auto *m = reinterpret_cast<rtmsg *>(h + 1);
		KT_EXPECT_EQ(h->type, RTNL_NEW_ROUTE);
		KT_EXPECT_EQ(h->sequence, 9);
		KT_EXPECT_EQ(h->pid, pid);
		KT_EXPECT_EQ(m->rtm_type, RTN_LOCAL);
		KT_EXPECT_EQ(m->rtm_src_len, 0);
		KT_EXPECT_EQ(m->rtm_flags,
			     0x80000000u | ROUTE_F_NOTIFY | RTM_F_CLONED | RTM_F_NOTIFY);
		bool gateway = false;
		s32 oif = 0;
		u32 prefsrc = 0;
		for (u8 *p = reinterpret_cast<u8 *>(m + 1); p + 4 <= buf + h->length;) {
			auto *at = reinterpret_cast<rtattr *>(p);
			if (at->length < 4)
				break;
			gateway |= at->type == RTA_GATEWAY;
			if (at->type == RTA_OIF)
				memcpy(&oif, at + 1, 4);
			if (at->type == RTA_PREFSRC)
				memcpy(&prefsrc, at + 1, 4);
			p += RTA_ALIGN(at->length);
		}
		KT_EXPECT_EQ(oif, loopback_dev.ifindex);
		KT_EXPECT_EQ(prefsrc, LOOPBACK);
		KT_EXPECT(!gateway);
	}
	// Routing errors come back as the request's answer, and nothing is queued.
	KT_EXPECT_EQ(send_get(pid, htonl(0x0a010203), 0, 0), -ENETUNREACH);
	KT_EXPECT_EQ(send_get(pid, htonl(0x0a010203), 77, 0), -ENODEV);
	KT_EXPECT_EQ(send_get(pid, htonl(0x0a010203), loopback_dev.ifindex, 0), -EINVAL);
	KT_EXPECT_EQ(receive(s, buf, sizeof buf), -EAGAIN);
	sock_release(s);
	route_down();
}

KTEST(route_unreachable_errors_leave_five_in_a_burst)
{
	// An entry of an unroutable destination, long unused: its bucket fills to the burst.
	static rt_cache_entry rt;
	memset(&rt, 0, sizeof rt);
	rt.u.refcount = 100; // the test's own: no packet releases the last one
	rt.u.error = EHOSTUNREACH;
	rt.u.rate_last = (u32)jiffies - 100000;
	// Without a tick in between, the tokens go 500 (the burst) less one cost per send: five
	// sends, then none.
	static const u32 want[7] = {400, 300, 200, 100, 0, 0, 0};
	u32 got[7] = {};
	unsigned long start = jiffies;
	for (int i = 0; i < 7; i++) {
		skbuff *skb = alloc_skb(64, (int)gfp_kernel);
		if (!skb)
			break;
		skb->dst = dst_clone(&rt.u);
		KT_EXPECT_EQ(ip_error(skb), 0);
		got[i] = rt.u.rate_tokens;
	}
	if (jiffies == start)
		for (int i = 0; i < 7; i++)
			KT_EXPECT_EQ(got[i], want[i]);
	KT_EXPECT_EQ(rt.u.rate_tokens, 0);
	KT_EXPECT_EQ(rt.u.refcount, 100);
	// Errors that map to no ICMP code spend nothing.
	rt.u.error = EINVAL;
	rt.u.rate_tokens = 300;
	skbuff *skb = alloc_skb(64, (int)gfp_kernel);
	if (skb) {
		skb->dst = dst_clone(&rt.u);
		ip_error(skb);
	}
	KT_EXPECT_EQ(rt.u.rate_tokens, 300);
}

namespace {

skbuff *ip_packet()
{
	skbuff *skb = alloc_skb(64, (int)gfp_kernel);
	if (skb) {
		skb->protocol = htons(ETH_P_IP);
		skb->dev = &loopback_dev;
	}
	return skb;
}

} // namespace

KTEST(route_input_local_delivery_misses_once_then_hits)
{
	route_up();
	// A second address on the device: input to a loopback destination is a martian.
	static inet_ifa own;
	memset(&own, 0, sizeof own);
	own.ifa_dev = &lo_in;
	own.ifa_local = own.ifa_address = htonl(0xc0a80701);
	own.ifa_mask = htonl(0xffffff00);
	own.ifa_prefixlen = 24;
	strcpy(own.ifa_label, "lo");
	lo_ifa.ifa_next = &own;
	fib_add_ifaddr(&own);
	const u32 LOCAL = own.ifa_local;
	const u32 peer = htonl(0x0a000002);
	rt_cache_stats before = rt_cache_stat;
	skbuff *a = ip_packet(), *b = ip_packet();
	if (a && b) {
		KT_EXPECT_EQ(ip_route_input(a, LOCAL, peer, 0x10, &loopback_dev), 0);
		rt_cache_entry *rt = rt_entry(a->dst);
		KT_EXPECT(rt != nullptr);
		if (rt) {
			KT_EXPECT_EQ(rt->route_type, RTN_LOCAL);
			KT_EXPECT(rt->route_flags & ROUTE_F_LOCAL);
			KT_EXPECT(rt->u.input == ip_local_deliver);
			KT_EXPECT(rt->u.output == ip_rt_bug);
			KT_EXPECT_EQ(rt->key.iif, loopback_dev.ifindex);
			KT_EXPECT_EQ(rt->specific_dst, LOCAL);
		}
		KT_EXPECT_EQ(rt_cache_stat.in_slow_tot, before.in_slow_tot + 1);
		// The same key, TOS bits outside the input mask aside: a hit.
		KT_EXPECT_EQ(ip_route_input(b, LOCAL, peer, 0x11, &loopback_dev), 0);
		KT_EXPECT(b->dst == a->dst);
		KT_EXPECT_EQ(rt_cache_stat.in_hit, before.in_hit + 1);
		KT_EXPECT_EQ(rt_cache_stat.in_slow_tot, before.in_slow_tot + 1);
	}
	if (a)
		kfree_skb(a);
	if (b)
		kfree_skb(b);
	lo_ifa.ifa_next = nullptr;
	fib_del_ifaddr(&own);
	route_down();
}

KTEST(route_input_martians_are_counted_and_never_cached)
{
	route_up();
	rt_cache_stats before = rt_cache_stat;
	const u32 peer = htonl(0x0a000002);
	struct {
		u32 dst, src;
		bool source;
	} cases[] = {
		{LOOPBACK, LOOPBACK, true},                // a loopback source
		{LOOPBACK, htonl(0xe0000001), true},       // a multicast source
		{LOOPBACK, htonl(0xf0000001), true},       // a bad-class source
		{LOOPBACK, htonl(0x00000005), true},       // a zero-net source
		{htonl(0xf0000001), peer, false},          // a bad-class destination
		{htonl(0x00000005), peer, false},          // a zero-net destination
		{htonl(0x7f000002), peer, false},          // a loopback destination
	};
	int sources = 0, dests = 0;
	for (auto &c : cases) {
		skbuff *skb = ip_packet();
		if (!skb)
			continue;
		KT_EXPECT_EQ(ip_route_input(skb, c.dst, c.src, 0, &loopback_dev), -EINVAL);
		KT_EXPECT(skb->dst == nullptr);
		kfree_skb(skb);
		(c.source ? sources : dests)++;
	}
	KT_EXPECT_EQ(rt_cache_stat.in_martian_src, before.in_martian_src + (u32)sources);
	KT_EXPECT_EQ(rt_cache_stat.in_martian_dst, before.in_martian_dst + (u32)dests);
	KT_EXPECT_EQ(cached_entries(), 0);
	route_down();
}

KTEST(route_input_without_a_route_depends_on_forwarding)
{
	route_up();
	const u32 foreign = htonl(0x0b000001), peer = htonl(0x0a000002);
	skbuff *skb = ip_packet();
	if (skb) {
		KT_EXPECT_EQ(ip_route_input(skb, foreign, peer, 0, &loopback_dev), -EINVAL);
		KT_EXPECT_EQ(cached_entries(), 0);
		kfree_skb(skb);
	}
	// Forwarding on: an unreachable entry is cached, and later packets hit it.
	lo_in.cnf.forwarding = 1;
	rt_cache_stats before = rt_cache_stat;
	skbuff *a = ip_packet(), *b = ip_packet();
	if (a && b) {
		KT_EXPECT_EQ(ip_route_input(a, foreign, peer, 0, &loopback_dev), 0);
		rt_cache_entry *rt = rt_entry(a->dst);
		if (rt) {
			KT_EXPECT_EQ(rt->u.error, ENETUNREACH);
			KT_EXPECT_EQ(rt->route_type, RTN_UNREACHABLE);
			KT_EXPECT(rt->u.input == ip_error);
			KT_EXPECT(!(rt->route_flags & ROUTE_F_LOCAL));
		}
		KT_EXPECT_EQ(rt_cache_stat.in_no_route, before.in_no_route + 1);
		KT_EXPECT_EQ(ip_route_input(b, foreign, peer, 0, &loopback_dev), 0);
		KT_EXPECT(b->dst == a->dst);
		KT_EXPECT_EQ(rt_cache_stat.in_hit, before.in_hit + 1);
	}
	if (a)
		kfree_skb(a);
	if (b)
		kfree_skb(b);
	lo_in.cnf.forwarding = 0;
	route_down();
}

KTEST(route_expiry_takes_expired_and_idle_entries_and_the_collector_leaves_a_small_cache)
{
	route_up();
	rt_cache_entry *expired = nullptr, *idle = nullptr, *fresh = nullptr;
	KT_EXPECT_EQ(ip_route_output(&expired, LOOPBACK, 0, 0x04, 0), 0);
	KT_EXPECT_EQ(ip_route_output(&idle, LOOPBACK, 0, 0x08, 0), 0);
	KT_EXPECT_EQ(ip_route_output(&fresh, LOOPBACK, 0, 0x0c, 0), 0);
	KT_EXPECT_EQ(cached_entries(), 3);
	// Below the elasticity and the threshold the collector frees nothing.
	KT_EXPECT_EQ(rt_garbage_collect(), 0);
	KT_EXPECT_EQ(cached_entries(), 3);
	if (expired && idle && fresh) {
		// The expired one goes even though it is held; the idle one once unreferenced.
		expired->u.expires = (u32)jiffies - 1;
		idle->u.lastuse = (u32)jiffies - (u32)ip_rt_gc_timeout - 1;
		ip_rt_put(idle);
		ip_rt_put(fresh);
		// One run visits every bucket when a bucket costs what the period holds (a run that a
		// tick cuts short is followed by another from where it stopped).
		int timeout = ip_rt_gc_timeout;
		ip_rt_gc_timeout = ip_rt_gc_interval;
		idle->u.lastuse = (u32)jiffies - (u32)ip_rt_gc_timeout - 1;
		for (int i = 0; i < 4 && cached_entries() > 1; i++)
			rt_check_expire(0);
		ip_rt_gc_timeout = timeout;
		KT_EXPECT_EQ(cached_entries(), 1);
		KT_EXPECT_EQ(expired->u.obsolete, 2);
		ip_rt_put(expired);
	}
	route_down();
}

KTEST(route_redirects_back_off_stop_after_nine_and_restart_after_silence)
{
	route_up();
	lo_in.cnf.send_redirects = 1;
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, LOOPBACK, 0, 0, 0), 0);
	skbuff *skb = alloc_skb(64, (int)gfp_kernel);
	if (rt && skb) {
		skb->dst = dst_clone(&rt->u);
		u32 now = (u32)jiffies;
		// The gap after n redirects is 2 << n ticks: 3 ticks after none, a send.
		rt->u.rate_last = now - 3;
		ip_rt_send_redirect(skb);
		KT_EXPECT_EQ(rt->u.rate_tokens, 1);
		// 3 ticks after one: too soon (4 needed).
		rt->u.rate_last = (u32)jiffies - 3;
		ip_rt_send_redirect(skb);
		KT_EXPECT_EQ(rt->u.rate_tokens, 1);
		rt->u.rate_last = (u32)jiffies - 5;
		ip_rt_send_redirect(skb);
		KT_EXPECT_EQ(rt->u.rate_tokens, 2);
		// After nine, silence; each packet pushes the quiet window on.
		rt->u.rate_tokens = 9;
		rt->u.rate_last = (u32)jiffies - 1500;
		ip_rt_send_redirect(skb);
		KT_EXPECT_EQ(rt->u.rate_tokens, 9);
		KT_EXPECT((s32)((u32)jiffies - rt->u.rate_last) < 2);
		// 2048 quiet ticks restart the back-off.
		rt->u.rate_last = (u32)jiffies - 2049;
		ip_rt_send_redirect(skb);
		KT_EXPECT_EQ(rt->u.rate_tokens, 1);
		// A load so large that its shift would overflow: the gap saturates, nothing is sent.
		int load = ip_rt_redirect_load;
		ip_rt_redirect_load = 0x40000000;
		rt->u.rate_tokens = 3;
		rt->u.rate_last = (u32)jiffies - 2000;
		ip_rt_send_redirect(skb);
		KT_EXPECT_EQ(rt->u.rate_tokens, 3);
		ip_rt_redirect_load = load;
	}
	if (skb)
		kfree_skb(skb);
	ip_rt_put(rt);
	lo_in.cnf.send_redirects = 0;
	route_down();
}
