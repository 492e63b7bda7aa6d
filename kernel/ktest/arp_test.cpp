// In-kernel tests of ARP on the wire, over the test image's Ethernet device: resolution of a
// next hop (the requests, the queue of datagrams waiting, what an answer or silence does), the
// probes of a stale entry, a broadcast next hop, proxy answers, the arp_filter switch and the
// answers to probes. Every ARP frame the kernel
// sends here is also printed as an "arpcap" line with the fields it must decode to, for the
// host's tshark (tests/boot/arp_frames_check.py).
#include "ipv4_fixture.h"
#include "ktest.h"
#include "lo_fixture.h"
#include "teth.h"

#include <abi/in.h>
#include <abi/route.h>
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/net/arp.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/ip.h>
#include <tavro/net/net.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/route.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>

namespace {

constexpr u32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24;
}

const u8 peer_mac[6] = {2, 0, 0, 0, 0, 0x39};
const u8 other_mac[6] = {2, 0, 0, 0, 0, 0x3a};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void sleep_ticks(long n)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(n);
}

// Sleeps until `ticks` after t0 (timers due meanwhile have run).
void sleep_until(unsigned long t0, long ticks)
{
	long left = (long)(t0 + (unsigned long)ticks - jiffies);
	if (left > 0)
		sleep_ticks(left);
}

void set_addr(net_device *dev, u32 addr)
{
	ifreq r;
	memset(&r, 0, sizeof r);
	strcpy(r.ifr_name, dev->name);
	r.u.addr.family = AF_INET;
	memcpy(r.u.addr.data + 2, &addr, 4);
	kernel_space ks;
	KT_EXPECT_EQ(devinet_ioctl(SIOCSIFADDR, user_ptr<void>(&r)), 0);
}

// The device's ARP times a tenth of the defaults (retransmission 10 ticks, first probe after
// 50, proxy answers within 8), so that the tests' waits stay short: the test image's idle time
// counts against the instruction budget of the tests after them.
void quick_times(net_device *dev)
{
	neigh_parms *p = __in_dev_get(dev)->arp_parms;
	p->retrans_time = 10;
	p->delay_first_probe_time = 50;
	p->proxy_delay = 8;
}

// An Ethernet frame with an ARP packet for 6-byte addresses, laid out field by field.
unsigned arp_frame(u8 *f, const u8 *eth_dst, u16 op, const u8 *sha, u32 sip, const u8 *tha,
		   u32 tip)
{
	memcpy(f, eth_dst, 6);
	memcpy(f + 6, sha, 6);
	f[12] = 0x08;
	f[13] = 0x06;
	const u8 head[8] = {0, 1, 8, 0, 6, 4, 0, (u8)op};
	memcpy(f + 14, head, 8);
	memcpy(f + 22, sha, 6);
	memcpy(f + 28, &sip, 4);
	if (tha)
		memcpy(f + 32, tha, 6);
	else
		memset(f + 32, 0, 6);
	memcpy(f + 38, &tip, 4);
	return 42;
}

const char *mac_text(char *out, const u8 *m)
{
	snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return out;
}

const char *ip_text(char *out, u32 a)
{
	snprintf(out, 16, "%u.%u.%u.%u", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24);
	return out;
}

// What an ARP frame must decode to: the Ethernet addresses and the packet's fields.
struct arp_expect {
	const u8 *eth_dst, *eth_src;
	u16 op;
	const u8 *sha;
	u32 sip;
	const u8 *tha; // null: zeros
	u32 tip;
};

// Checks a sent frame against what it must be, prints it for the host's decoder and frees it.
void check_arp_sent(skbuff *skb, const arp_expect &e, int line)
{
	if (!skb) {
		ktest_fail(__FILE__, line, "no ARP frame sent");
		return;
	}
	static const u8 zeros[6] = {};
	u8 want[42];
	arp_frame(want, e.eth_dst, e.op, e.sha, e.sip, e.tha ? e.tha : zeros, e.tip);
	memcpy(want + 6, e.eth_src, 6);
	if (skb->len != 42 || memcmp(skb->data, want, 42) != 0)
		ktest_fail(__FILE__, line, "ARP frame of %u bytes differs", skb->len);
	char hex[2 * 64 + 1];
	unsigned n = skb->len < 64 ? skb->len : 64;
	for (unsigned i = 0; i < n; i++)
		snprintf(hex + 2 * i, 3, "%02x", skb->data[i]);
	hex[2 * n] = 0;
	char m1[18], m2[18], m3[18], m4[18], i1[16], i2[16];
	printk("arpcap %s eth.dst=%s eth.src=%s eth.type=0x0806 arp.hw.type=1 arp.proto.type=0x0800 "
	       "arp.hw.size=6 arp.proto.size=4 arp.opcode=%u arp.src.hw_mac=%s "
	       "arp.src.proto_ipv4=%s arp.dst.hw_mac=%s arp.dst.proto_ipv4=%s\n",
	       hex, mac_text(m1, e.eth_dst), mac_text(m2, e.eth_src), e.op, mac_text(m3, e.sha),
	       ip_text(i1, e.sip), mac_text(m4, e.tha ? e.tha : zeros), ip_text(i2, e.tip));
	kfree_skb(skb);
}
#define CHECK_ARP_SENT(skb, ...) check_arp_sent((skb), arp_expect{__VA_ARGS__}, __LINE__)

neighbour *entry_of(u32 a, net_device *dev)
{
	return neigh_lookup(&arp_tbl, &a, dev);
}

void drain(net_device *dev)
{
	while (skbuff *s = teth_sent(dev))
		kfree_skb(s);
}

// A connected UDP socket to addr:4001.
socket *udp_to(u32 addr)
{
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &s), 0);
	if (!s)
		return nullptr;
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(4001);
	to.sin_addr.s_addr = addr;
	kernel_space ks;
	KT_EXPECT_EQ(s->ops->connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to, 0), 0);
	return s;
}

int udp_send(socket *s, const void *data, unsigned len)
{
	kernel_space ks;
	iovec iov = {reinterpret_cast<unsigned long>(data), len};
	msg_header m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	return sock_sendmsg(s, &m, (int)len);
}

// A text buffer from the allocator for the test's length (not the image's static data, which
// the guest programs after the tests would lack).
struct text_buffer {
	char *p;
	explicit text_buffer(unsigned n) : p(static_cast<char *>(kmalloc(n, gfp_kernel))) {}
	~text_buffer() { kfree(p); }
	text_buffer(const text_buffer &) = delete;
	text_buffer &operator=(const text_buffer &) = delete;
};

// An unconnected send to addr:4001.
int udp_send_to(socket *s, u32 addr, const void *data, unsigned len)
{
	kernel_space ks;
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(4001);
	to.sin_addr.s_addr = addr;
	iovec iov = {reinterpret_cast<unsigned long>(data), len};
	msg_header m = {};
	m.msg_name = &to;
	m.msg_namelen = sizeof to;
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	return sock_sendmsg(s, &m, (int)len);
}

u32 icmp_count(u32 icmp_mib::*field)
{
	return icmp_statistics[0].*field + icmp_statistics[1].*field;
}

} // namespace

// Datagrams to a next hop without entry: one broadcast request at once (from the datagram's
// source, target hardware address zero), the entry INCOMPLETE with at most three datagrams
// waiting (the oldest ones dropped); a unicast reply makes it REACHABLE and the three leave in
// order to the address it gave.
KTEST(arp_resolution_queues_three_datagrams_until_the_reply)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x31);
	const u32 local = ip(192, 168, 9, 1), peer = ip(192, 168, 9, 2);
	set_addr(dev, local);
	drain(dev);
	socket *s = udp_to(peer);
	if (!s) {
		teth_destroy(dev);
		return;
	}
	for (u8 i = 0; i < 5; i++) {
		const u8 data[2] = {'q', i};
		KT_EXPECT_EQ(udp_send(s, data, 2), 2);
	}
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	CHECK_ARP_SENT(teth_sent(dev), bcast, dev->hw_addr, ARPOP_REQUEST, dev->hw_addr, local,
		       nullptr, peer);
	neighbour *n = entry_of(peer, dev);
	KT_EXPECT(n != nullptr);
	if (n) {
		KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
		KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 3u);
	}
	u8 f[64];
	unsigned len = arp_frame(f, dev->hw_addr, ARPOP_REPLY, peer_mac, peer, dev->hw_addr, local);
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(teth_sent_count(dev), 3);
	for (u8 i = 2; i < 5; i++) {
		skbuff *skb = teth_sent(dev);
		if (!skb) {
			ktest_fail(__FILE__, __LINE__, "queued datagram %u not sent", i);
			break;
		}
		KT_EXPECT(!memcmp(skb->data, peer_mac, 6) && !memcmp(skb->data + 6, dev->hw_addr, 6));
		KT_EXPECT(skb->data[12] == 0x08 && skb->data[13] == 0x00);
		KT_EXPECT_EQ(skb->len, 14u + 20 + 8 + 2);
		if (skb->len >= 44)
			KT_EXPECT_EQ(skb->data[43], i);
		kfree_skb(skb);
	}
	if (n) {
		KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
		KT_EXPECT(!memcmp(n->ha, peer_mac, 6));
		KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
		neigh_release(n);
	}
	sock_release(s);
	teth_destroy(dev);
}

// Nobody answers: broadcast requests a retransmission time apart, three in all, then the entry
// FAILED and
// the waiting datagram reported to its sender as a host-unreachable ICMP error (EHOSTUNREACH in
// the error queue of the UDP socket that sent it).
KTEST(arp_unanswered_requests_fail_the_entry_and_report_host_unreachable)
{
	ipv4_test_start();
	lo_up up;
	net_device *dev = teth_create(0x32);
	const u32 local = ip(192, 168, 10, 1), peer = ip(192, 168, 10, 3);
	set_addr(dev, local);
	quick_times(dev);
	drain(dev);
	socket *s = udp_to(peer);
	if (!s) {
		teth_destroy(dev);
		return;
	}
	// Host unreachable is no hard error: a connected socket hears of it with IP_RECVERR.
	{
		const int on = 1;
		kernel_space ks;
		KT_EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_IP, IP_RECVERR, user_ptr<const void>(&on),
						sizeof on),
			     0);
	}
	const u32 unreach = icmp_count(&icmp_mib::IcmpOutDestUnreachs);
	const u8 data[3] = {'u', 'n', 'r'};
	const unsigned long t0 = jiffies; // the first request leaves with the datagram
	KT_EXPECT_EQ(udp_send(s, data, 3), 3);
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	CHECK_ARP_SENT(teth_sent(dev), bcast, dev->hw_addr, ARPOP_REQUEST, dev->hw_addr, local,
		       nullptr, peer);
	sleep_until(t0, 5);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	sleep_until(t0, 15);
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	CHECK_ARP_SENT(teth_sent(dev), bcast, dev->hw_addr, ARPOP_REQUEST, dev->hw_addr, local,
		       nullptr, peer);
	sleep_until(t0, 25);
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	CHECK_ARP_SENT(teth_sent(dev), bcast, dev->hw_addr, ARPOP_REQUEST, dev->hw_addr, local,
		       nullptr, peer);
	neighbour *n = entry_of(peer, dev);
	KT_EXPECT(n != nullptr && n->nud_state == NUD_INCOMPLETE);
	KT_EXPECT_EQ(s->sk->err, 0);
	sleep_until(t0, 35);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	if (n) {
		KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
		KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
		neigh_release(n);
	}
	KT_EXPECT_EQ(icmp_count(&icmp_mib::IcmpOutDestUnreachs), unreach + 1);
	KT_EXPECT_EQ(s->sk->err, EHOSTUNREACH);
	KT_EXPECT_EQ(skb_queue_len(&s->sk->error_queue), 1u);
	sock_release(s);
	teth_destroy(dev);
}

namespace {

// Two devices: requests arrive on a; b leads to 192.168.12.0/24.
struct two_links {
	net_device *a, *b;
	const u32 a_local = ip(192, 168, 11, 1), b_local = ip(192, 168, 12, 1);
	const u32 asker = ip(192, 168, 11, 2);
	int old_forward = ipv4_devconf.forwarding;
	two_links()
	{
		ipv4_test_start();
		a = teth_create(0x33);
		b = teth_create(0x34);
		set_addr(a, a_local);
		set_addr(b, b_local);
		quick_times(a);
		drain(a);
		drain(b);
	}
	~two_links()
	{
		rtnl_lock();
		ipv4_devconf.forwarding = old_forward;
		ipv4_devconf.proxy_arp = 0;
		ipv4_devconf.arp_filter = 0;
		rtnl_unlock();
		teth_destroy(b);
		teth_destroy(a);
		rt_cache_flush(0);
	}
	void set(int forwarding, int proxy_arp, int arp_filter)
	{
		rtnl_lock();
		in_device *ia = __in_dev_get(a);
		ia->cnf.forwarding = forwarding;
		ia->cnf.proxy_arp = proxy_arp;
		ia->cnf.arp_filter = arp_filter;
		rtnl_unlock();
		rt_cache_flush(0);
	}
	// A request on a, from `from` at peer_mac, for `target`.
	void ask(u32 from, u32 target, bool broadcast)
	{
		u8 f[64];
		unsigned len = arp_frame(f, broadcast ? bcast : a->hw_addr, ARPOP_REQUEST, peer_mac,
					 from, nullptr, target);
		teth_receive(a, f, len);
	}
};

} // namespace

// Requests for addresses this host reaches through another device are answered with the
// receiving device's address when proxy ARP is on for it (or for all devices) or a proxy entry
// names the address, and only while the device forwards; never for a target reached through
// the receiving device itself. A unicast request is answered at once, a broadcast one later,
// within the proxy delay.
KTEST(arp_proxy_answers_for_addresses_behind_another_device)
{
	two_links t;
	const u32 behind = ip(192, 168, 12, 5), listed = ip(192, 168, 12, 6);
	const u32 same_side = ip(192, 168, 11, 7);
	static const struct {
		const char *what;
		int forwarding, proxy_arp, all_proxy_arp;
		u32 target;
		bool answered;
	} cases[] = {
		{"proxy ARP on, target behind b", 1, 1, 0, behind, true},
		{"proxy ARP of all devices on", 1, 0, 1, behind, true},
		{"proxy ARP off, no proxy entry", 1, 0, 0, behind, false},
		{"proxy ARP on, not forwarding", 0, 1, 0, behind, false},
		{"proxy ARP on, target on the receiving side", 1, 1, 0, same_side, false},
		{"proxy entry on a for the target", 1, 0, 0, listed, true},
		{"proxy entry, not forwarding", 0, 0, 0, listed, false},
	};
	arpreq pr;
	memset(&pr, 0, sizeof pr);
	pr.arp_pa.sa_family = AF_INET;
	memcpy(pr.arp_pa.sa_data + 2, &listed, 4);
	pr.arp_flags = ATF_PUBL;
	strcpy(pr.arp_dev, t.a->name);
	{
		kernel_space ks;
		KT_EXPECT_EQ(arp_ioctl(SIOCSARP, user_ptr<void>(&pr)), 0);
	}
	for (const auto &c : cases) {
		t.set(c.forwarding, c.proxy_arp, 0);
		ipv4_devconf.proxy_arp = c.all_proxy_arp;
		t.ask(t.asker, c.target, false);
		int sent = teth_sent_count(t.a);
		if (sent != (c.answered ? 1 : 0))
			ktest_fail(__FILE__, __LINE__, "%s: %d frames sent", c.what, sent);
		if (c.answered && sent == 1)
			CHECK_ARP_SENT(teth_sent(t.a), peer_mac, t.a->hw_addr, ARPOP_REPLY,
				       t.a->hw_addr, c.target, peer_mac, t.asker);
		drain(t.a);
		KT_EXPECT_EQ(teth_sent_count(t.b), 0);
		ipv4_devconf.proxy_arp = 0;
	}
	// The asker became STALE with the answer.
	neighbour *n = entry_of(t.asker, t.a);
	KT_EXPECT(n != nullptr && n->nud_state == NUD_STALE);
	if (n)
		neigh_release(n);
	// A broadcast request is answered after a random delay below proxy_delay.
	t.set(1, 1, 0);
	t.ask(t.asker, behind, true);
	KT_EXPECT_EQ(teth_sent_count(t.a), 0);
	sleep_ticks(10);
	KT_EXPECT_EQ(teth_sent_count(t.a), 1);
	if (teth_sent_count(t.a) == 1)
		CHECK_ARP_SENT(teth_sent(t.a), peer_mac, t.a->hw_addr, ARPOP_REPLY, t.a->hw_addr,
			       behind, peer_mac, t.asker);
	drain(t.a);
	kernel_space ks;
	KT_EXPECT_EQ(arp_ioctl(SIOCDARP, user_ptr<void>(&pr)), 0);
}

// Requests for a local address: answered whatever device the address is on, unless arp_filter
// is on (for the device or for all) and the reply to the asker would leave by another device;
// such a refusal counts ArpFilter.
KTEST(arp_filter_answers_only_where_the_reply_would_leave)
{
	two_links t;
	const u32 b_side_asker = ip(192, 168, 12, 2);
	static const struct {
		const char *what;
		int filter, all_filter;
		bool b_side;
		bool answered;
	} cases[] = {
		{"filter off, asker on a's side", 0, 0, false, true},
		{"filter off, asker on b's side", 0, 0, true, true},
		{"filter on, asker on a's side", 1, 0, false, true},
		{"filter on, asker on b's side", 1, 0, true, false},
		{"filter of all devices, asker on b's side", 0, 1, true, false},
	};
	for (const auto &c : cases) {
		t.set(0, 0, c.filter);
		ipv4_devconf.arp_filter = c.all_filter;
		const u32 from = c.b_side ? b_side_asker : t.asker;
		const unsigned long filtered = fold_field(net_statistics, sizeof(tcpext_mib), 9);
		t.ask(from, t.b_local, true);
		int sent = teth_sent_count(t.a);
		if (sent != (c.answered ? 1 : 0))
			ktest_fail(__FILE__, __LINE__, "%s: %d frames sent", c.what, sent);
		if (c.answered && sent == 1)
			CHECK_ARP_SENT(teth_sent(t.a), peer_mac, t.a->hw_addr, ARPOP_REPLY,
				       t.a->hw_addr, t.b_local, peer_mac, from);
		drain(t.a);
		KT_EXPECT_EQ(teth_sent_count(t.b), 0);
		KT_EXPECT_EQ(fold_field(net_statistics, sizeof(tcpext_mib), 9),
			     filtered + (c.answered ? 0 : 1));
		ipv4_devconf.arp_filter = 0;
	}
}

// What a frame does to the cache: a request not for us only refreshes an existing entry (STALE
// with the address it carries, once locktime has passed since the last change), a reply nobody
// asked for makes no entry, and a probe (sender 0) for an address that is not ours is ignored.
KTEST(arp_frames_update_only_existing_entries)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x35);
	const u32 local = ip(192, 168, 13, 1), known = ip(192, 168, 13, 2);
	const u32 stranger = ip(192, 168, 13, 3);
	set_addr(dev, local);
	drain(dev);
	neighbour *n = neigh_create(&arp_tbl, &known, dev);
	KT_EXPECT(!is_err(n));
	if (is_err(n)) {
		teth_destroy(dev);
		return;
	}
	KT_EXPECT_EQ(neigh_update(n, peer_mac, NUD_REACHABLE, 1, 0), 0);
	// A gratuitous request (sender = target = the known host) with another address, at once:
	// within locktime, nothing changes.
	u8 f[64];
	unsigned len = arp_frame(f, bcast, ARPOP_REQUEST, other_mac, known, nullptr, known);
	teth_receive(dev, f, len);
	KT_EXPECT(!memcmp(n->ha, peer_mac, 6) && n->nud_state == NUD_REACHABLE);
	// Once locktime has passed: STALE with the new address. Nothing is sent.
	n->updated = jiffies - 200;
	teth_receive(dev, f, len);
	KT_EXPECT(!memcmp(n->ha, other_mac, 6));
	KT_EXPECT_EQ(n->nud_state, NUD_STALE);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	neigh_release(n);
	// A reply from a host without entry, a request from it for another host and its probe of
	// another host's address: no entry, nothing sent.
	len = arp_frame(f, dev->hw_addr, ARPOP_REPLY, peer_mac, stranger, dev->hw_addr, local);
	teth_receive(dev, f, len);
	len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, stranger, nullptr, known);
	teth_receive(dev, f, len);
	len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, 0, nullptr, known);
	teth_receive(dev, f, len);
	KT_EXPECT(entry_of(stranger, dev) == nullptr);
	KT_EXPECT(entry_of(0, dev) == nullptr);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	// A probe for our address is answered to the prober, our address on both sides.
	len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, 0, nullptr, local);
	teth_receive(dev, f, len);
	CHECK_ARP_SENT(teth_sent(dev), peer_mac, dev->hw_addr, ARPOP_REPLY, dev->hw_addr, local,
		       dev->hw_addr, local);
	// And a plain request for it from the stranger: one reply, the stranger STALE.
	len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, stranger, nullptr, local);
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	CHECK_ARP_SENT(teth_sent(dev), peer_mac, dev->hw_addr, ARPOP_REPLY, dev->hw_addr, local,
		       peer_mac, stranger);
	neighbour *s = entry_of(stranger, dev);
	KT_EXPECT(s != nullptr && s->nud_state == NUD_STALE);
	if (s)
		neigh_release(s);
	teth_destroy(dev);
}

// A STALE entry in use: a datagram goes out at once to the address known (DELAY); after the
// first-probe delay the entry is probed (PROBE): three requests to that address, then three
// broadcast, a retransmission time apart, each from the device's address with a zero target
// hardware address; then FAILED.
KTEST(arp_probe_of_a_stale_entry_asks_its_address_three_times_then_broadcasts_three)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x36);
	const u32 local = ip(192, 168, 14, 1), peer = ip(192, 168, 14, 2);
	set_addr(dev, local);
	quick_times(dev);
	drain(dev);
	neighbour *n = neigh_create(&arp_tbl, &peer, dev);
	KT_EXPECT(!is_err(n));
	if (is_err(n)) {
		teth_destroy(dev);
		return;
	}
	KT_EXPECT_EQ(neigh_update(n, peer_mac, NUD_STALE, 1, 0), 0);
	socket *s = udp_to(peer);
	if (!s) {
		neigh_release(n);
		teth_destroy(dev);
		return;
	}
	const u8 data[2] = {'p', 'r'};
	const unsigned long t0 = jiffies; // DELAY starts with the datagram
	KT_EXPECT_EQ(udp_send(s, data, 2), 2);
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	if (skbuff *skb = teth_sent(dev)) {
		KT_EXPECT(!memcmp(skb->data, peer_mac, 6) && skb->data[12] == 0x08 && skb->data[13] == 0);
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(n->nud_state, NUD_DELAY);
	sleep_until(t0, 45);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	for (int k = 0; k < 6; k++) {
		sleep_until(t0, 55 + 10 * k);
		KT_EXPECT_EQ(n->nud_state, NUD_PROBE);
		if (teth_sent_count(dev) != 1) {
			ktest_fail(__FILE__, __LINE__, "probe %d: %d frames", k, teth_sent_count(dev));
			break;
		}
		CHECK_ARP_SENT(teth_sent(dev), k < 3 ? peer_mac : bcast, dev->hw_addr, ARPOP_REQUEST,
			       dev->hw_addr, local, nullptr, peer);
	}
	sleep_until(t0, 115);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
	neigh_release(n);
	sock_release(s);
	teth_destroy(dev);
}

// A datagram to the subnet's broadcast address needs no resolution: its entry is NOARP with
// the broadcast address, the frame leaves at once to ff:ff:ff:ff:ff:ff without any request,
// and /proc/net/arp does not list the entry.
KTEST(arp_broadcast_next_hop_needs_no_request_and_is_not_listed)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x37);
	const u32 local = ip(192, 168, 15, 1), bcast_addr = ip(192, 168, 15, 255);
	set_addr(dev, local);
	drain(dev);
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &s), 0);
	if (!s) {
		teth_destroy(dev);
		return;
	}
	{
		const int on = 1;
		kernel_space ks;
		KT_EXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_BROADCAST, user_ptr<const void>(&on),
					     sizeof on),
			     0);
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(4001);
		to.sin_addr.s_addr = bcast_addr;
		KT_EXPECT_EQ(s->ops->connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to, 0), 0);
	}
	const u8 data[2] = {'b', 'c'};
	KT_EXPECT_EQ(udp_send(s, data, 2), 2);
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	if (skbuff *skb = teth_sent(dev)) {
		KT_EXPECT(!memcmp(skb->data, bcast, 6) && skb->data[12] == 0x08 && skb->data[13] == 0);
		kfree_skb(skb);
	}
	neighbour *n = entry_of(bcast_addr, dev);
	KT_EXPECT(n != nullptr);
	if (n) {
		KT_EXPECT_EQ(n->nud_state, NUD_NOARP);
		KT_EXPECT(!memcmp(n->ha, bcast, 6));
		neigh_release(n);
	}
	text_buffer page(4096);
	char *start;
	if (page.p) {
		int len = arp_get_info(page.p, &start, 0, 3072);
		page.p[len] = 0;
		KT_EXPECT(strstr(page.p, "192.168.15.255") == nullptr);
	}
	sock_release(s);
	teth_destroy(dev);
}

// Requests for our address that are not well-formed ARP for this device are dropped silently:
// no answer, no entry for the sender; so are requests for the subnet's broadcast or network
// address and requests from a multicast sender.
KTEST(arp_malformed_or_foreign_requests_are_dropped)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x38);
	const u32 local = ip(192, 168, 16, 1), asker = ip(192, 168, 16, 2);
	set_addr(dev, local);
	drain(dev);
	static const u8 someone[6] = {2, 0, 0, 0, 0x55, 0x55};
	static const struct {
		const char *what;
		int at; // byte of the frame changed (-1: none)
		u8 value;
		unsigned len; // frame length
		const u8 *eth_dst;
		u32 sip, tip; // 0: the asker, our address
	} rows[] = {
		{"hardware type 6", 15, 6, 42, nullptr, 0, 0},
		{"protocol type 0x86dd", 16, 0x86, 42, nullptr, 0, 0},
		{"hardware length 8", 18, 8, 42, nullptr, 0, 0},
		{"protocol length 6", 19, 6, 42, nullptr, 0, 0},
		{"operation 3", 21, 3, 42, nullptr, 0, 0},
		{"operation 0", 21, 0, 42, nullptr, 0, 0},
		{"cut to 41 bytes", -1, 0, 41, nullptr, 0, 0},
		{"cut to its header", -1, 0, 22, nullptr, 0, 0},
		{"addressed to another host", -1, 0, 42, someone, 0, 0},
		{"for the subnet's broadcast address", -1, 0, 42, nullptr, 0, ip(192, 168, 16, 255)},
		{"for the subnet's network address", -1, 0, 42, nullptr, 0, ip(192, 168, 16, 0)},
		{"from a multicast sender", -1, 0, 42, nullptr, ip(224, 0, 0, 9), 0},
		{"as sent (answered)", -1, 0, 42, nullptr, 0, 0},
	};
	for (const auto &r : rows) {
		u8 f[64];
		const u32 sip = r.sip ? r.sip : asker;
		arp_frame(f, r.eth_dst ? r.eth_dst : bcast, ARPOP_REQUEST, peer_mac, sip, nullptr,
			  r.tip ? r.tip : local);
		if (r.at >= 0)
			f[r.at] = r.value;
		teth_receive(dev, f, r.len);
		const bool answered = r.at < 0 && r.len == 42 && !r.eth_dst && !r.sip && !r.tip;
		neighbour *n = entry_of(sip, dev);
		if (teth_sent_count(dev) != (answered ? 1 : 0) || (n != nullptr) != answered)
			ktest_fail(__FILE__, __LINE__, "%s: %d frames sent, entry %s", r.what,
				   teth_sent_count(dev), n ? "made" : "not made");
		if (n)
			neigh_release(n);
		drain(dev);
	}
	teth_destroy(dev);
}

// /proc/net/arp read in pieces of any size gives the same text: the header once and every
// entry's line once, whatever the piece boundaries cut.
KTEST(arp_proc_file_reads_alike_in_any_piece_size)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x3b);
	set_addr(dev, ip(192, 168, 17, 1));
	constexpr int entries = 45;
	for (int i = 0; i < entries; i++) {
		arpreq r;
		memset(&r, 0, sizeof r);
		r.arp_pa.sa_family = AF_INET;
		u32 a = ip(192, 168, 17, (u8)(10 + i));
		memcpy(r.arp_pa.sa_data + 2, &a, 4);
		r.arp_ha.sa_family = 1;
		memcpy(r.arp_ha.sa_data, peer_mac, 6);
		r.arp_ha.sa_data[5] = (u8)i;
		r.arp_flags = ATF_PERM | ATF_COM;
		strcpy(r.arp_dev, dev->name);
		kernel_space ks;
		KT_EXPECT_EQ(arp_ioctl(SIOCSARP, user_ptr<void>(&r)), 0);
	}
	text_buffer page_buf(4096), whole_buf(8192), pieces_buf(8192);
	char *page = page_buf.p, *whole = whole_buf.p, *pieces = pieces_buf.p;
	if (!page || !whole || !pieces) {
		ktest_fail(__FILE__, __LINE__, "no memory for the texts");
		teth_destroy(dev);
		return;
	}
	auto read_all = [&](char *out, int chunk) {
		int total = 0;
		for (long offset = 0;;) {
			char *start = nullptr;
			int n = arp_get_info(page, &start, offset, chunk);
			if (n < 0 || n > chunk || total + n >= 8192)
				return -1;
			memcpy(out + total, start, (size_t)n);
			total += n;
			offset += n;
			if (n < chunk)
				break;
		}
		out[total] = 0;
		return total;
	};
	int len = read_all(whole, 3072);
	KT_EXPECT(len > 3072);
	int lines = 0;
	for (int i = 0; i < len; i++)
		lines += whole[i] == '\n';
	KT_EXPECT(lines >= 1 + entries);
	for (int i = 0; i < entries; i++) {
		char line[96];
		snprintf(line, sizeof line, "192.168.17.%-5d 0x1         0x6         02:00:00:00:00:%02X     *"
					    "        %s\n", 10 + i, i, dev->name);
		const char *at = strstr(whole, line);
		KT_EXPECT(at != nullptr && strstr(at + 1, line) == nullptr);
	}
	static const int chunks[] = {1, 7, 79, 80, 81, 100, 1024, 2999};
	for (int c : chunks) {
		int n = read_all(pieces, c);
		if (n != len || memcmp(pieces, whole, (size_t)len) != 0)
			ktest_fail(__FILE__, __LINE__, "pieces of %d: %d bytes, not the %d of one read", c,
				   n, len);
	}
	teth_destroy(dev);
}

namespace {

// A UDP datagram of 2 bytes from a's peer (t.asker) to dst, as a frame addressed to device a:
// 44 bytes.
void forwarded_udp(u8 *f, const two_links &t, u32 dst)
{
	memcpy(f, t.a->hw_addr, 6);
	memcpy(f + 6, peer_mac, 6);
	f[12] = 0x08;
	f[13] = 0x00;
	u8 *h = f + 14;
	memset(h, 0, 30);
	h[0] = 0x45;
	h[3] = 30;
	h[8] = 64;
	h[9] = 17;
	memcpy(h + 12, &t.asker, 4);
	memcpy(h + 16, &dst, 4);
	const u16 sum = ip_fast_csum(h, 5);
	memcpy(h + 10, &sum, 2);
	h[20] = 0x0f, h[21] = 0xa0, h[22] = 0x0f, h[23] = 0xa1, h[25] = 10;
}

// Forwarding on for both devices (undone by two_links).
void forward_both(two_links &t)
{
	t.set(1, 0, 0);
	rtnl_lock();
	ipv4_devconf.forwarding = 1;
	__in_dev_get(t.b)->cnf.forwarding = 1;
	rtnl_unlock();
	rt_cache_flush(0);
}

} // namespace

// The sender address of a request: the waiting datagram's source when that is an address of
// this host (even one of another device), else the device's own address for the target; a
// forwarded datagram's source is never taken.
KTEST(arp_request_sender_is_the_datagram_source_only_when_it_is_ours)
{
	two_links t;
	forward_both(t);
	const u32 far1 = ip(192, 168, 12, 9), far2 = ip(192, 168, 12, 10);
	// A datagram from a's side to far1, forwarded through b.
	u8 f[64];
	forwarded_udp(f, t, far1);
	teth_receive(t.a, f, 44);
	KT_EXPECT_EQ(teth_sent_count(t.a), 0);
	KT_EXPECT_EQ(teth_sent_count(t.b), 1);
	CHECK_ARP_SENT(teth_sent(t.b), bcast, t.b->hw_addr, ARPOP_REQUEST, t.b->hw_addr, t.b_local,
		       nullptr, far1);
	// A local datagram from a's address through b.
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &s), 0);
	if (s) {
		kernel_space ks;
		sockaddr_in from = {};
		from.sin_family = AF_INET;
		from.sin_addr.s_addr = t.a_local;
		KT_EXPECT_EQ(s->ops->bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(4001);
		to.sin_addr.s_addr = far2;
		KT_EXPECT_EQ(s->ops->connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to, 0), 0);
	}
	if (s) {
		const u8 data[1] = {'x'};
		KT_EXPECT_EQ(udp_send(s, data, 1), 1);
		KT_EXPECT_EQ(teth_sent_count(t.b), 1);
		CHECK_ARP_SENT(teth_sent(t.b), bcast, t.b->hw_addr, ARPOP_REQUEST, t.b->hw_addr,
			       t.a_local, nullptr, far2);
		sock_release(s);
	}
	KT_EXPECT_EQ(teth_sent_count(t.a), 0);
	drain(t.b);
}

// A forwarded datagram whose next hop never answers: after the three requests on b the sender
// on a's side is told with an ICMP host unreachable (type 3 code 1) from a's address, quoting
// the datagram; the reply first resolves the sender itself.
KTEST(arp_failed_next_hop_of_a_forwarded_datagram_answers_host_unreachable)
{
	two_links t;
	forward_both(t);
	quick_times(t.b);
	// Unlimited: a new route's bucket has only the time since boot in it.
	const int old_ratelimit = sysctl_icmp_ratelimit;
	sysctl_icmp_ratelimit = 0;
	const u32 far = ip(192, 168, 12, 11);
	u8 f[64];
	forwarded_udp(f, t, far);
	const unsigned long t0 = jiffies;
	teth_receive(t.a, f, 44);
	KT_EXPECT_EQ(teth_sent_count(t.b), 1);
	sleep_until(t0, 35);
	KT_EXPECT_EQ(teth_sent_count(t.b), 3);
	drain(t.b);
	// The error waits for the sender's address: a request on a for it.
	KT_EXPECT_EQ(teth_sent_count(t.a), 1);
	CHECK_ARP_SENT(teth_sent(t.a), bcast, t.a->hw_addr, ARPOP_REQUEST, t.a->hw_addr, t.a_local,
		       nullptr, t.asker);
	unsigned len = arp_frame(f, t.a->hw_addr, ARPOP_REPLY, peer_mac, t.asker, t.a->hw_addr,
				 t.a_local);
	teth_receive(t.a, f, len);
	KT_EXPECT_EQ(teth_sent_count(t.a), 1);
	skbuff *skb = teth_sent(t.a);
	if (!skb) {
		ktest_fail(__FILE__, __LINE__, "no ICMP error sent");
		sysctl_icmp_ratelimit = old_ratelimit;
		return;
	}
	const u8 *h = skb->data + 14;
	KT_EXPECT(!memcmp(skb->data, peer_mac, 6) && skb->data[12] == 0x08 && skb->data[13] == 0);
	u32 src, dst, inner_dst;
	memcpy(&src, h + 12, 4);
	memcpy(&dst, h + 16, 4);
	KT_EXPECT_EQ(h[9], 1);
	KT_EXPECT_EQ(src, t.a_local);
	KT_EXPECT_EQ(dst, t.asker);
	KT_EXPECT_EQ(h[20], 3); // destination unreachable
	KT_EXPECT_EQ(h[21], 1); // host
	memcpy(&inner_dst, h + 28 + 16, 4);
	KT_EXPECT_EQ(inner_dst, far);
	KT_EXPECT_EQ(ip_fast_csum(h, 5), 0);
	kfree_skb(skb);
	sysctl_icmp_ratelimit = old_ratelimit;
}

// ATF_PUBL with the mask 0 switches proxy ARP of the named device on (set) and off (delete);
// a device without IPv4 state gives ENXIO both ways and keeps none.
KTEST(arp_ioctl_proxy_switch_of_a_device_needs_its_ipv4_state)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x3c);
	arpreq r;
	memset(&r, 0, sizeof r);
	r.arp_pa.sa_family = AF_INET;
	r.arp_flags = ATF_PUBL | ATF_NETMASK;
	strcpy(r.arp_dev, dev->name);
	{
		kernel_space ks;
		KT_EXPECT_EQ(arp_ioctl(SIOCSARP, user_ptr<void>(&r)), -ENXIO);
		KT_EXPECT_EQ(arp_ioctl(SIOCDARP, user_ptr<void>(&r)), -ENXIO);
	}
	KT_EXPECT(__in_dev_get(dev) == nullptr);
	set_addr(dev, ip(192, 168, 18, 1));
	in_device *idev = __in_dev_get(dev);
	KT_EXPECT(idev != nullptr);
	if (idev) {
		kernel_space ks;
		KT_EXPECT_EQ(arp_ioctl(SIOCSARP, user_ptr<void>(&r)), 0);
		KT_EXPECT_EQ(idev->cnf.proxy_arp, 1);
		KT_EXPECT_EQ(ipv4_devconf.proxy_arp, 0);
		KT_EXPECT_EQ(arp_ioctl(SIOCDARP, user_ptr<void>(&r)), 0);
		KT_EXPECT_EQ(idev->cnf.proxy_arp, 0);
	}
	teth_destroy(dev);
}

// A device without ARP (IFF_NOARP): its next hops need no resolution (NOARP with the device's
// own address; the datagram leaves at once, the Ethernet header's destination zero as the
// Ethernet layer writes it for such a device) and requests arriving on it go unanswered.
KTEST(arp_noarp_device_neither_asks_nor_answers)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x3d);
	const u32 local = ip(192, 168, 19, 1), peer = ip(192, 168, 19, 2), asker = ip(192, 168, 19, 3);
	rtnl_lock();
	KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_NOARP), 0);
	rtnl_unlock();
	set_addr(dev, local);
	drain(dev);
	socket *s = udp_to(peer);
	if (s) {
		const u8 data[2] = {'n', 'a'};
		KT_EXPECT_EQ(udp_send(s, data, 2), 2);
		KT_EXPECT_EQ(teth_sent_count(dev), 1);
		if (skbuff *skb = teth_sent(dev)) {
			static const u8 zeros[6] = {};
			KT_EXPECT(!memcmp(skb->data, zeros, 6) && skb->data[12] == 0x08 &&
				  skb->data[13] == 0);
			kfree_skb(skb);
		}
		neighbour *n = entry_of(peer, dev);
		KT_EXPECT(n != nullptr && n->nud_state == NUD_NOARP);
		if (n) {
			KT_EXPECT(!memcmp(n->ha, dev->hw_addr, 6));
			neigh_release(n);
		}
		sock_release(s);
	}
	u8 f[64];
	unsigned len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, asker, nullptr, local);
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	KT_EXPECT(entry_of(asker, dev) == nullptr);
	teth_destroy(dev);
}

// Through a gateway the gateway is resolved, not the destination: one request for it, the
// datagram sent to its address once it answers, and a second destination behind it sent at
// once through the same entry; /proc/net/arp lists the gateway only.
KTEST(arp_resolves_the_gateway_of_a_route_not_the_destination)
{
	ipv4_test_start();
	net_device *dev = teth_create(0x3e);
	const u32 local = ip(192, 168, 20, 1), gw = ip(192, 168, 20, 254);
	const u32 far1 = ip(10, 20, 1, 1), far2 = ip(10, 20, 2, 2);
	set_addr(dev, local);
	drain(dev);
	{
		route_ioctl_record rt;
		memset(&rt, 0, sizeof rt);
		rt.dst.family = AF_INET;
		rt.dst.addr = ip(10, 20, 0, 0);
		rt.genmask.family = AF_INET;
		rt.genmask.addr = ip(255, 255, 0, 0);
		rt.gateway.family = AF_INET;
		rt.gateway.addr = gw;
		rt.flags = RTF_UP | RTF_GATEWAY;
		static char name[IFNAMSIZ];
		strcpy(name, dev->name);
		rt.dev = (u32)(unsigned long)name;
		kernel_space ks;
		KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, (unsigned long)&rt), 0);
	}
	// One unconnected socket for both: the automatic port is taken once and given back.
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &s), 0);
	if (s) {
		const u8 data[2] = {'g', 'w'};
		KT_EXPECT_EQ(udp_send_to(s, far1, data, 2), 2);
		KT_EXPECT_EQ(teth_sent_count(dev), 1);
		CHECK_ARP_SENT(teth_sent(dev), bcast, dev->hw_addr, ARPOP_REQUEST, dev->hw_addr, local,
			       nullptr, gw);
		KT_EXPECT(entry_of(far1, dev) == nullptr);
		u8 f[64];
		unsigned len = arp_frame(f, dev->hw_addr, ARPOP_REPLY, peer_mac, gw, dev->hw_addr, local);
		teth_receive(dev, f, len);
		KT_EXPECT_EQ(udp_send_to(s, far2, data, 2), 2);
		KT_EXPECT_EQ(teth_sent_count(dev), 2);
		const u32 want[2] = {far1, far2};
		for (int k = 0; k < 2; k++) {
			skbuff *skb = teth_sent(dev);
			if (!skb)
				break;
			u32 daddr;
			memcpy(&daddr, skb->data + 14 + 16, 4);
			KT_EXPECT(!memcmp(skb->data, peer_mac, 6));
			KT_EXPECT_EQ(daddr, want[k]);
			kfree_skb(skb);
		}
		text_buffer page(4096);
		char *start;
		if (page.p) {
			int n = arp_get_info(page.p, &start, 0, 3072);
			page.p[n] = 0;
			KT_EXPECT(strstr(page.p, "192.168.20.254   0x1         0x2         "
						 "02:00:00:00:00:39") != nullptr);
			KT_EXPECT(strstr(page.p, "10.20.") == nullptr);
		}
		sock_release(s);
	}
	teth_destroy(dev);
	rt_cache_flush(0);
}
