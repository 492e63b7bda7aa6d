// In-kernel tests of forwarding between two of the test image's Ethernet devices: a datagram
// routed through the host leaves by the other device with its TTL lowered and its header sum
// right, TTL 1 and a DF datagram too large for the next hop are answered with ICMP to the
// sender, a datagram without DF is cut to the next hop's MTU (only copied options after the
// first piece), a record-route option gets the outgoing address, source routes are followed or
// refused, and with ip_forward 0 nothing passes; also a group's datagram looped back or not.
// Through the same devices: the receive checks and counters of frames for this host, link
// broadcasts and strict routes through a gateway refused, redirects, router-alert delivery,
// the ICMP errors a raw socket hears, and raw sends without routing or with a source route.
#include "ipv4_fixture.h"
#include "ktest.h"
#include "teth.h"

#include <abi/in.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/net/arp.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/ip.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/net/net.h>
#include <tavro/sched.h>
#include <tavro/softirq.h>
#include <tavro/string.h>

namespace {

constexpr u32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24;
}

const u8 mac_a_peer[6] = {2, 0, 0, 0, 0, 0xa2};
const u8 mac_b_peer[6] = {2, 0, 0, 0, 0, 0xb2};
constexpr u32 a_local = ip(192, 168, 7, 1), a_peer = ip(192, 168, 7, 2);
constexpr u32 b_local = ip(192, 168, 8, 1), b_peer = ip(192, 168, 8, 2);

struct kernel_space {
	mm_segment_t old = get_fs();
	kernel_space() { set_fs(KERNEL_DS); }
	~kernel_space() { set_fs(old); }
};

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

// A permanent neighbour, so that nothing waits for ARP.
void set_neighbour(net_device *dev, u32 addr, const u8 *mac)
{
	arpreq r;
	memset(&r, 0, sizeof r);
	r.arp_pa.sa_family = AF_INET;
	memcpy(r.arp_pa.sa_data + 2, &addr, 4);
	r.arp_ha.sa_family = 1;
	memcpy(r.arp_ha.sa_data, mac, 6);
	r.arp_flags = ATF_PERM | ATF_COM;
	strcpy(r.arp_dev, dev->name);
	kernel_space ks;
	KT_EXPECT_EQ(arp_ioctl(SIOCSARP, user_ptr<void>(&r)), 0);
}

u32 ip_count(u32 ip_mib::*field)
{
	return ip_statistics[0].*field + ip_statistics[1].*field;
}

// Two devices with a peer each, forwarding on; everything undone at the end.
struct router {
	net_device *a, *b;
	int old_forward = ipv4_devconf.forwarding;
	int old_ratelimit = sysctl_icmp_ratelimit;
	router()
	{
		ipv4_test_start();
		a = teth_create(0x71);
		b = teth_create(0x81);
		set_addr(a, a_local);
		set_addr(b, b_local);
		set_neighbour(a, a_peer, mac_a_peer);
		set_neighbour(b, b_peer, mac_b_peer);
		forwarding(1);
		sysctl_icmp_ratelimit = 0;
	}
	~router()
	{
		forwarding(old_forward);
		sysctl_icmp_ratelimit = old_ratelimit;
		teth_destroy(b);
		teth_destroy(a);
		rt_cache_flush(0);
	}
	void forwarding(int on)
	{
		rtnl_lock();
		ipv4_devconf.forwarding = on;
		__in_dev_get(a)->cnf.forwarding = on;
		__in_dev_get(b)->cnf.forwarding = on;
		rtnl_unlock();
		rt_cache_flush(0);
	}
};

// A UDP datagram from A's peer to B's peer, as an Ethernet frame addressed to device a.
unsigned frame(u8 *f, net_device *a, u8 ttl, bool df, unsigned payload, u16 id,
	       const u8 *opt = nullptr, unsigned optlen = 0)
{
	memcpy(f, a->hw_addr, 6);
	memcpy(f + 6, mac_a_peer, 6);
	f[12] = 0x08;
	f[13] = 0x00;
	u8 *h = f + 14;
	unsigned hl = 20 + optlen;
	memset(h, 0, hl + 8 + payload);
	h[0] = (u8)(0x40 | hl / 4);
	u16 tot = htons((u16)(hl + 8 + payload)), idn = htons(id), frag = df ? htons(IP_DF) : 0;
	memcpy(h + 2, &tot, 2);
	memcpy(h + 4, &idn, 2);
	memcpy(h + 6, &frag, 2);
	h[8] = ttl;
	h[9] = 17;
	memcpy(h + 12, &a_peer, 4);
	memcpy(h + 16, &b_peer, 4);
	if (optlen)
		memcpy(h + 20, opt, optlen);
	u16 sum = ip_fast_csum(h, hl / 4);
	memcpy(h + 10, &sum, 2);
	u8 *u = h + hl;
	u16 sport = htons(4000), dport = htons(4001), ulen = htons((u16)(8 + payload));
	memcpy(u, &sport, 2);
	memcpy(u + 2, &dport, 2);
	memcpy(u + 4, &ulen, 2);
	for (unsigned i = 0; i < payload; i++)
		u[8 + i] = (u8)(i * 13);
	return 14 + hl + 8 + payload;
}

// The IP header of a sent Ethernet frame.
const iphdr *sent_ip(skbuff *skb)
{
	return reinterpret_cast<const iphdr *>(skb->data + 14);
}

} // namespace

KTEST(ipforward_lowers_ttl_with_a_right_checksum)
{
	router r;
	static u8 f[1600];
	u32 forwarded = ip_count(&ip_mib::IpForwDatagrams);
	unsigned len = frame(f, r.a, 2, false, 100, 0x101);
	teth_receive(r.a, f, len);
	KT_EXPECT_EQ(teth_sent_count(r.a), 0);
	KT_EXPECT_EQ(teth_sent_count(r.b), 1);
	if (teth_sent_count(r.b) != 1)
		return;
	skbuff *skb = teth_sent(r.b);
	const iphdr *iph = sent_ip(skb);
	KT_EXPECT(!memcmp(skb->data, mac_b_peer, 6));
	KT_EXPECT(!memcmp(skb->data + 6, r.b->hw_addr, 6));
	KT_EXPECT_EQ(iph->ttl, 1);
	KT_EXPECT_EQ(iph->daddr, b_peer);
	// The incremental update equals a full recomputation.
	iphdr copy = *iph;
	ip_send_check(&copy);
	KT_EXPECT_EQ(copy.check, iph->check);
	KT_EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	KT_EXPECT_EQ(skb->len, len);
	KT_EXPECT(!memcmp(skb->data + 14 + 20, f + 14 + 20, len - 34));
	KT_EXPECT_EQ(ip_count(&ip_mib::IpForwDatagrams), forwarded + 1);
	kfree_skb(skb);

	// The update at the end of the sum: the sent checksum whose increment reaches 0xffff (and
	// must wrap to 0) and the one below it, each equal to a full recomputation after forwarding.
	// A computed checksum is never 0xffff.
	int tried = 0;
	for (u32 id = 0; id < 0x10000 && tried < 2; id++) {
		len = frame(f, r.a, 64, false, 8, (u16)id);
		u16 sent_check;
		memcpy(&sent_check, f + 14 + 10, 2);
		if (sent_check < 0xfffd)
			continue;
		tried++;
		teth_receive(r.a, f, len);
		skb = teth_sent(r.b);
		KT_EXPECT(skb != nullptr);
		if (!skb)
			return;
		iphdr again = *sent_ip(skb);
		ip_send_check(&again);
		KT_EXPECT_EQ(sent_ip(skb)->check, again.check);
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(tried, 2);
}

KTEST(ipforward_ttl_1_is_answered_with_time_exceeded)
{
	router r;
	static u8 f[1600];
	unsigned len = frame(f, r.a, 1, false, 40, 0x102);
	teth_receive(r.a, f, len);
	KT_EXPECT_EQ(teth_sent_count(r.b), 0);
	KT_EXPECT_EQ(teth_sent_count(r.a), 1);
	if (teth_sent_count(r.a) != 1)
		return;
	skbuff *skb = teth_sent(r.a);
	const iphdr *iph = sent_ip(skb);
	KT_EXPECT(!memcmp(skb->data, mac_a_peer, 6));
	KT_EXPECT_EQ(iph->protocol, 1);
	KT_EXPECT_EQ(iph->daddr, a_peer);
	KT_EXPECT_EQ(iph->saddr, a_local);
	const u8 *icmp = reinterpret_cast<const u8 *>(iph) + 20;
	KT_EXPECT_EQ(icmp[0], ICMP_TIME_EXCEEDED);
	KT_EXPECT_EQ(icmp[1], ICMP_EXC_TTL);
	// It quotes the datagram's header as it arrived.
	KT_EXPECT(!memcmp(icmp + 8, f + 14, 20));
	kfree_skb(skb);
}

KTEST(ipforward_df_too_large_gets_fragmentation_needed_else_it_is_cut)
{
	router r;
	// The next hop's MTU; the routes made from now on carry it.
	r.b->mtu = 576;
	rt_cache_flush(0);
	static u8 f[1600];
	u32 fails = ip_count(&ip_mib::IpFragFails);
	unsigned len = frame(f, r.a, 64, true, 1000, 0x103);
	teth_receive(r.a, f, len);
	KT_EXPECT_EQ(teth_sent_count(r.b), 0);
	KT_EXPECT_EQ(ip_count(&ip_mib::IpFragFails), fails + 1);
	KT_EXPECT_EQ(teth_sent_count(r.a), 1);
	if (teth_sent_count(r.a) != 1)
		return;
	skbuff *skb = teth_sent(r.a);
	const u8 *icmp = reinterpret_cast<const u8 *>(sent_ip(skb)) + 20;
	KT_EXPECT_EQ(icmp[0], ICMP_DEST_UNREACH);
	KT_EXPECT_EQ(icmp[1], ICMP_FRAG_NEEDED);
	KT_EXPECT_EQ(icmp[6] << 8 | icmp[7], 576);
	// The quoted header is the one that would have left: its TTL lowered, its sum right.
	KT_EXPECT_EQ(icmp[8 + 8], 63);
	KT_EXPECT_EQ(ip_fast_csum(icmp + 8, 5), 0);
	KT_EXPECT(!memcmp(icmp + 8 + 12, f + 14 + 12, 8));
	kfree_skb(skb);

	// Without DF: pieces of at most 576 bytes whose payloads join up to the datagram.
	u32 oks = ip_count(&ip_mib::IpFragOKs), creates = ip_count(&ip_mib::IpFragCreates);
	u32 forwarded = ip_count(&ip_mib::IpForwDatagrams);
	len = frame(f, r.a, 64, false, 1000, 0x104);
	teth_receive(r.a, f, len);
	KT_EXPECT_EQ(ip_count(&ip_mib::IpFragOKs), oks + 1);
	KT_EXPECT_EQ(ip_count(&ip_mib::IpFragCreates), creates + 2);
	KT_EXPECT_EQ(ip_count(&ip_mib::IpForwDatagrams), forwarded + 1);
	KT_EXPECT_EQ(ip_count(&ip_mib::IpFragFails), fails + 1);
	KT_EXPECT_EQ(teth_sent_count(r.a), 0);
	int pieces = 0;
	unsigned next = 0;
	bool last_seen = false;
	while ((skb = teth_sent(r.b))) {
		const iphdr *iph = sent_ip(skb);
		unsigned tot = ntohs(iph->tot_len), frag = ntohs(iph->frag_off);
		KT_EXPECT(tot <= 576);
		KT_EXPECT_EQ(ip_fast_csum(iph, 5), 0);
		KT_EXPECT_EQ((frag & IP_OFFSET) * 8, next);
		KT_EXPECT(!memcmp(skb->data + 14 + 20, f + 14 + 20 + next, tot - 20));
		next += tot - 20;
		last_seen = !(frag & IP_MF);
		pieces++;
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(pieces, 2);
	KT_EXPECT_EQ(next, 1008u);
	KT_EXPECT(last_seen);
}

KTEST(ipforward_record_route_gets_the_outgoing_address)
{
	router r;
	static u8 f[1600];
	const u8 rr[8] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END};
	unsigned len = frame(f, r.a, 9, false, 16, 0x105, rr, sizeof rr);
	teth_receive(r.a, f, len);
	KT_EXPECT_EQ(teth_sent_count(r.b), 1);
	if (teth_sent_count(r.b) != 1)
		return;
	skbuff *skb = teth_sent(r.b);
	const u8 *h = reinterpret_cast<const u8 *>(sent_ip(skb));
	KT_EXPECT_EQ(h[0], 0x47);
	KT_EXPECT_EQ(h[8], 8);
	KT_EXPECT_EQ(h[22], 8);
	u32 slot;
	memcpy(&slot, h + 23, 4);
	KT_EXPECT_EQ(slot, b_local);
	KT_EXPECT_EQ(ip_fast_csum(h, 7), 0);
	kfree_skb(skb);
}

KTEST(ipforward_off_lets_nothing_through)
{
	router r;
	r.forwarding(0);
	static u8 f[1600];
	u32 forwarded = ip_count(&ip_mib::IpForwDatagrams);
	unsigned len = frame(f, r.a, 64, false, 40, 0x106);
	teth_receive(r.a, f, len);
	KT_EXPECT_EQ(teth_sent_count(r.b), 0);
	KT_EXPECT_EQ(ip_count(&ip_mib::IpForwDatagrams), forwarded);
	while (skbuff *skb = teth_sent(r.a))
		kfree_skb(skb);
}

// Errors to one destination leave in a burst of six, then one a period: seven datagrams to a
// port nobody has bring six port-unreachable answers; a period later one more leaves, and the
// next at once does not. (Over lo nothing is limited, hence the test device.) The period is
// 10 ticks here instead of the second by default, so that the test takes little of the boot's
// virtual time, which later tests count on.
KTEST(icmp_errors_to_one_destination_leave_in_a_burst_of_six)
{
	router r;
	constexpr long period = 10;
	sysctl_icmp_ratelimit = period;
	rt_cache_flush(0);
	static u8 f[1600];
	// A datagram from A's peer to this host's own address on A, to a port with no socket.
	auto send_one = [&](u16 id) {
		unsigned len = frame(f, r.a, 64, false, 16, id);
		u8 *h = f + 14;
		memcpy(h + 16, &a_local, 4);
		memset(h + 10, 0, 2);
		u16 sum = ip_fast_csum(h, 5);
		memcpy(h + 10, &sum, 2);
		teth_receive(r.a, f, len);
	};
	auto answers = [&] {
		int n = 0;
		while (skbuff *skb = teth_sent(r.a)) {
			const u8 *icmp = reinterpret_cast<const u8 *>(sent_ip(skb)) + 20;
			n += sent_ip(skb)->protocol == 1 && icmp[0] == ICMP_DEST_UNREACH &&
			     icmp[1] == ICMP_PORT_UNREACH && sent_ip(skb)->daddr == a_peer;
			kfree_skb(skb);
		}
		return n;
	};
	auto sleep = [](long ticks) {
		current->state = TASK_UNINTERRUPTIBLE;
		schedule_timeout(ticks);
	};
	// A new route's bucket fills with the time since the boot (its last use reads 0): six
	// periods of it are a full bucket.
	if (jiffies < 7 * period)
		sleep((long)(7 * period - jiffies));
	for (u16 i = 0; i < 7; i++)
		send_one((u16)(0x200 + i));
	KT_EXPECT_EQ(answers(), 6);
	sleep(period);
	send_one(0x210);
	send_one(0x211);
	KT_EXPECT_EQ(answers(), 1);
}

// A local UDP datagram larger than the device's MTU of 1500 leaves in pieces of 1480 payload
// bytes, the last piece first: 2000 bytes of IP payload as 520 (at 1480) then 1480, 2960 as two
// of 1480; each piece a right header sum, one identification, and the pieces joined up the
// datagram as sent.
KTEST(ip_output_sends_the_pieces_of_a_large_datagram_last_first)
{
	router r;
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &s), 0);
	if (!s)
		return;
	static const struct {
		unsigned ip_payload;
		unsigned pieces[2];
	} cases[] = {{2000, {520, 1480}}, {2960, {1480, 1480}}};
	static u8 data[3000], joined[3000];
	for (unsigned i = 0; i < sizeof data; i++)
		data[i] = (u8)(i * 7 + 1);
	for (const auto &c : cases) {
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(4001);
		to.sin_addr.s_addr = a_peer;
		const int len = (int)c.ip_payload - 8;
		int sent;
		{
			kernel_space ks;
			iovec iov = {reinterpret_cast<unsigned long>(data), (u32)len};
			msg_header m = {};
			m.msg_name = &to;
			m.msg_namelen = sizeof to;
			m.msg_iov = &iov;
			m.msg_iovlen = 1;
			sent = sock_sendmsg(s, &m, len);
		}
		KT_EXPECT_EQ(sent, len);
		KT_EXPECT_EQ(teth_sent_count(r.a), 2);
		u16 id = 0;
		unsigned covered = 0;
		for (int k = 0; k < 2; k++) {
			skbuff *skb = teth_sent(r.a);
			if (!skb) {
				ktest_fail(__FILE__, __LINE__, "piece %d of %u bytes not sent", k,
					   c.ip_payload);
				break;
			}
			const iphdr *iph = sent_ip(skb);
			const unsigned tot = ntohs(iph->tot_len), frag = ntohs(iph->frag_off);
			const unsigned offset = (frag & IP_OFFSET) * 8, plen = tot - 20;
			KT_EXPECT_EQ(ip_fast_csum(iph, 5), 0);
			KT_EXPECT_EQ(plen, c.pieces[k]);
			// The last piece first (offset 1480, no more-fragments bit), then the first.
			KT_EXPECT_EQ(offset, k == 0 ? 1480u : 0u);
			KT_EXPECT_EQ((frag & IP_MF) != 0, k == 1);
			if (k == 0)
				id = iph->id;
			KT_EXPECT_EQ(iph->id, id);
			if (offset + plen <= sizeof joined)
				memcpy(joined + offset, reinterpret_cast<const u8 *>(iph) + 20, plen);
			covered += plen;
			kfree_skb(skb);
		}
		KT_EXPECT_EQ(covered, c.ip_payload);
		// The UDP header, then the data as sent.
		KT_EXPECT_EQ((unsigned)(joined[4] << 8 | joined[5]), c.ip_payload);
		KT_EXPECT(!memcmp(joined + 8, data, (size_t)len));
	}
	sock_release(s);
}

// A datagram to a group this host joined on a device leaves through that device and, for a
// sender that keeps multicast loop-back on, comes back to the members here as well; one with
// TTL 0 only comes back and is not sent; with loop-back off it is only sent.
KTEST(ip_mc_output_loops_a_group_datagram_back_and_keeps_ttl_0_at_home)
{
	router r;
	constexpr u32 group = ip(224, 0, 0, 77);
	socket *rx = nullptr, *tx = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &rx), 0);
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &tx), 0);
	if (!rx || !tx)
		return;
	kernel_space ks;
	sockaddr_in any = {};
	any.sin_family = AF_INET;
	any.sin_port = htons(4100);
	KT_EXPECT_EQ(rx->ops->bind(rx, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
	mc_request join = {group, 0, r.a->ifindex};
	KT_EXPECT_EQ(rx->ops->setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP,
					 user_ptr<const void>(&join), sizeof join),
		     0);
	mc_request via = {0, 0, r.a->ifindex};
	KT_EXPECT_EQ(tx->ops->setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF,
					 user_ptr<const void>(&via), sizeof via),
		     0);
	static const struct {
		int ttl, loop;
		int sent, looped;
	} cases[] = {{0, 1, 0, 1}, {1, 1, 1, 1}, {1, 0, 1, 0}, {3, 1, 1, 1}};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(tx->ops->setsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL,
						 user_ptr<const void>(&c.ttl), sizeof c.ttl),
			     0);
		KT_EXPECT_EQ(tx->ops->setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP,
						 user_ptr<const void>(&c.loop), sizeof c.loop),
			     0);
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(4100);
		to.sin_addr.s_addr = group;
		char data[4] = {'m', 'c', (char)c.ttl, (char)c.loop};
		iovec iov = {reinterpret_cast<unsigned long>(data), sizeof data};
		msg_header m = {};
		m.msg_name = &to;
		m.msg_namelen = sizeof to;
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		KT_EXPECT_EQ(sock_sendmsg(tx, &m, sizeof data), (int)sizeof data);
		// The copy looped back waits in the receive backlog for the softirq.
		local_bh_disable();
		local_bh_enable();
		int sent = 0;
		while (skbuff *skb = teth_sent(r.a)) {
			const iphdr *iph = sent_ip(skb);
			// To the group's Ethernet address 01:00:5e:00:00:4d, with the TTL asked for.
			static const u8 mac[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x4d};
			KT_EXPECT(!memcmp(skb->data, mac, 6));
			KT_EXPECT_EQ((int)iph->ttl, c.ttl);
			KT_EXPECT_EQ(iph->daddr, group);
			sent++;
			kfree_skb(skb);
		}
		int looped = 0;
		char got[8];
		for (;;) {
			iovec riov = {reinterpret_cast<unsigned long>(got), sizeof got};
			msg_header rm = {};
			sockaddr_in from;
			rm.msg_name = &from;
			rm.msg_namelen = sizeof from;
			rm.msg_iov = &riov;
			rm.msg_iovlen = 1;
			int n = sock_recvmsg(rx, &rm, sizeof got, MSG_DONTWAIT);
			if (n < 0)
				break;
			KT_EXPECT_EQ(n, (int)sizeof data);
			KT_EXPECT(!memcmp(got, data, sizeof data));
			looped++;
		}
		KT_EXPECT_EQ(sent, c.sent);
		KT_EXPECT_EQ(looped, c.looped);
	}
	sock_release(tx);
	sock_release(rx);
}

// Source routes through the host (source routing allowed): a strict route that this host is
// not the next hop of is refused with a parameter problem pointing at the destination field
// (16), a loose one passes as it is; a route addressed to this host that names B's peer next
// goes there, its slot taking the outgoing address and its pointer the next slot.
KTEST(ipforward_source_routes_through_the_host)
{
	router r;
	int old_accept = ipv4_devconf.accept_source_route;
	ipv4_devconf.accept_source_route = 1;
	rt_cache_flush(0);
	static u8 f[1600];
	static const struct {
		u8 type;
		bool to_us;
		int on_b, param_problems;
	} cases[] = {
		{IPOPT_SSRR, false, 0, 1},
		{IPOPT_LSRR, false, 1, 0},
		{IPOPT_SSRR, true, 1, 0},
		{IPOPT_LSRR, true, 1, 0},
	};
	for (const auto &c : cases) {
		u8 opt[8] = {c.type, 7, 4, 0, 0, 0, 0, IPOPT_END};
		memcpy(opt + 3, &b_peer, 4);
		unsigned len = frame(f, r.a, 9, false, 16, 0x120, opt, sizeof opt);
		u8 *h = f + 14;
		if (c.to_us) {
			memcpy(h + 16, &a_local, 4);
			memset(h + 10, 0, 2);
			u16 sum = ip_fast_csum(h, 7);
			memcpy(h + 10, &sum, 2);
		}
		teth_receive(r.a, f, len);
		int problems = 0;
		while (skbuff *skb = teth_sent(r.a)) {
			const u8 *icmp = reinterpret_cast<const u8 *>(sent_ip(skb)) + 20;
			if (sent_ip(skb)->protocol == 1 && icmp[0] == ICMP_PARAMETERPROB) {
				KT_EXPECT_EQ(icmp[4], 16);
				KT_EXPECT_EQ(sent_ip(skb)->daddr, a_peer);
				problems++;
			}
			kfree_skb(skb);
		}
		KT_EXPECT_EQ(problems, c.param_problems);
		KT_EXPECT_EQ(teth_sent_count(r.b), c.on_b);
		while (skbuff *skb = teth_sent(r.b)) {
			const u8 *out = reinterpret_cast<const u8 *>(sent_ip(skb));
			u32 slot;
			memcpy(&slot, out + 23, 4);
			KT_EXPECT_EQ(sent_ip(skb)->daddr, b_peer);
			KT_EXPECT_EQ(out[8], 8);
			KT_EXPECT_EQ(out[20], c.type);
			// Through us as a hop: our address in the slot, the pointer past it.
			KT_EXPECT_EQ(out[22], c.to_us ? 8 : 4);
			KT_EXPECT_EQ(slot, c.to_us ? b_local : b_peer);
			KT_EXPECT_EQ(ip_fast_csum(out, 7), 0);
			kfree_skb(skb);
		}
	}
	ipv4_devconf.accept_source_route = old_accept;
	rt_cache_flush(0);
}

// A forwarded datagram cut for a smaller next hop: every piece keeps the options whose copied
// bit is set (the router alert), only the first keeps the record route (with the outgoing
// address), the later ones carry NOOPs in its place; the header length stays.
KTEST(ipforward_pieces_carry_only_the_copied_options_after_the_first)
{
	router r;
	r.b->mtu = 576;
	rt_cache_flush(0);
	static u8 f[1600];
	const u8 opt[12] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_RA, 4, 0, 0, IPOPT_END};
	unsigned len = frame(f, r.a, 64, false, 1000, 0x130, opt, sizeof opt);
	teth_receive(r.a, f, len);
	int pieces = 0;
	unsigned next = 0;
	while (skbuff *skb = teth_sent(r.b)) {
		const u8 *h = reinterpret_cast<const u8 *>(sent_ip(skb));
		const unsigned tot = ntohs(sent_ip(skb)->tot_len), frag = ntohs(sent_ip(skb)->frag_off);
		KT_EXPECT_EQ(h[0], 0x48);
		KT_EXPECT(tot <= 576);
		KT_EXPECT_EQ(ip_fast_csum(h, 8), 0);
		KT_EXPECT_EQ((frag & IP_OFFSET) * 8, next);
		if (next == 0) {
			u32 slot;
			memcpy(&slot, h + 23, 4);
			KT_EXPECT_EQ(h[20], IPOPT_RR);
			KT_EXPECT_EQ(h[22], 8);
			KT_EXPECT_EQ(slot, b_local);
		} else {
			static const u8 noops[7] = {1, 1, 1, 1, 1, 1, 1};
			KT_EXPECT(!memcmp(h + 20, noops, 7));
		}
		KT_EXPECT(!memcmp(h + 27, opt + 7, 5)); // the router alert and the END byte
		KT_EXPECT(!memcmp(h + 32, f + 14 + 32 + next, tot - 32));
		next += tot - 32;
		pieces++;
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(pieces, 2);
	KT_EXPECT_EQ(next, 1008u);
	while (skbuff *skb = teth_sent(r.a))
		kfree_skb(skb);
}

namespace {

// A raw socket's next datagram (header included), or a negative errno.
int raw_read(socket *s, u8 *buf, int len)
{
	kernel_space ks;
	iovec iov = {reinterpret_cast<unsigned long>(buf), (u32)len};
	msg_header m = {};
	sockaddr_in from;
	m.msg_name = &from;
	m.msg_namelen = sizeof from;
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	return sock_recvmsg(s, &m, len, MSG_DONTWAIT);
}

// The log written since `start`, without level prefixes, in `text`.
void log_since(u32 start, char *text, unsigned size)
{
	unsigned n = 0;
	for (u32 i = start; i != log_end && n < size - 1; i++)
		text[n++] = log_buf[i & LOG_BUF_MASK];
	text[n] = 0;
}

} // namespace

// What IP receive makes of frames from A's peer to this host's address on A, one per row: how
// many datagrams of protocol 253 a raw socket then holds and their length, and the growth of
// InReceives and InHdrErrors. A frame for another host's Ethernet address is dropped before it
// is counted; link-layer padding past the total length is trimmed; a header of 6 words whose
// option area is END bytes is delivered; a loose source route is dropped uncounted unless both
// the global and the device's accept_source_route are set, and reported when log_martians is;
// broadcasts and datagrams of a group the device joined are this host's, others' groups not;
// one for another host on a device that does not forward is dropped uncounted, a martian source
// counted by the route cache alone and not logged (log_martians is set). None is answered.
KTEST(ip_rcv_checks_frames_from_an_ethernet_device)
{
	router r;
	socket *raw = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, 253, &raw), 0);
	if (!raw)
		return;
	in_device *in_dev = __in_dev_get(r.a);
	const int old_accept = ipv4_devconf.accept_source_route;
	const int old_dev_accept = in_dev->cnf.accept_source_route;
	const int old_log = in_dev->cnf.log_martians;
	enum {
		PLAIN,
		OTHER_MAC,
		VERSION_6,
		IHL_4,
		PADDED,
		SHORT_FRAME,
		END_OPTIONS,
		LSRR,
		SUBNET_BROADCAST,
		ALL_BROADCAST,
		ALL_HOSTS,
		OTHER_GROUP,
		NOT_FORWARDING,
		LOOPBACK_SOURCE,
		GROUP_SOURCE
	};
	static const struct {
		const char *what;
		int kind;
		int global_accept, dev_accept; // accept_source_route, for LSRR rows
		int delivered;
		unsigned len; // of the datagram delivered
		u32 receives, hdr_errors;
	} rows[] = {
		{"a plain datagram", PLAIN, 0, 1, 1, 48, 1, 0},
		{"a frame for another Ethernet address", OTHER_MAC, 0, 1, 0, 0, 0, 0},
		{"version 6", VERSION_6, 0, 1, 0, 0, 1, 1},
		{"a header length of 4", IHL_4, 0, 1, 0, 0, 1, 1},
		{"total length 100 in 120 bytes: trimmed", PADDED, 0, 1, 1, 100, 1, 0},
		{"total length 100 in 90 bytes", SHORT_FRAME, 0, 1, 0, 0, 1, 1},
		{"6 words of header, END bytes after 20", END_OPTIONS, 0, 1, 1, 52, 1, 0},
		{"a loose source route, global 0 and device 1", LSRR, 0, 1, 0, 0, 1, 0},
		{"a loose source route, global 1 and device 0", LSRR, 1, 0, 0, 0, 1, 0},
		{"a loose source route, both 1", LSRR, 1, 1, 1, 56, 1, 0},
		{"to 192.168.7.255, A's subnet broadcast", SUBNET_BROADCAST, 0, 1, 1, 48, 1, 0},
		{"to 255.255.255.255", ALL_BROADCAST, 0, 1, 1, 48, 1, 0},
		{"to 224.0.0.1, which every device joins", ALL_HOSTS, 0, 1, 1, 48, 1, 0},
		{"to 224.5.5.5, a group nobody joined", OTHER_GROUP, 0, 1, 0, 0, 1, 0},
		{"to B's peer with forwarding off", NOT_FORWARDING, 0, 1, 0, 0, 1, 0},
		{"from 127.0.0.1, a martian source", LOOPBACK_SOURCE, 0, 1, 0, 0, 1, 0},
		{"from 224.1.1.1, a martian source", GROUP_SOURCE, 0, 1, 0, 0, 1, 0},
	};
	static u8 f[256];
	static char text[1024];
	u8 buf[256];
	for (const auto &row : rows) {
		ipv4_devconf.accept_source_route = row.global_accept;
		in_dev->cnf.accept_source_route = row.dev_accept;
		in_dev->cnf.log_martians = 1;
		rt_cache_flush(0);
		// A datagram of 28 payload bytes (48 with the plain header) to a_local.
		unsigned hl = row.kind == END_OPTIONS ? 24 : row.kind == LSRR ? 28 : 20;
		unsigned tot = row.kind == PADDED || row.kind == SHORT_FRAME ? 100 : hl + 28;
		unsigned iplen = row.kind == PADDED ? 120 : row.kind == SHORT_FRAME ? 90 : tot;
		memset(f, 0, sizeof f);
		memcpy(f, r.a->hw_addr, 6);
		if (row.kind == OTHER_MAC)
			f[5] ^= 0x40;
		memcpy(f + 6, mac_a_peer, 6);
		f[12] = 0x08;
		u8 *h = f + 14;
		h[0] = (u8)(0x40 | hl / 4);
		if (row.kind == VERSION_6)
			h[0] = 0x65;
		if (row.kind == IHL_4)
			h[0] = 0x44;
		h[2] = (u8)(tot >> 8);
		h[3] = (u8)tot;
		h[8] = 64;
		h[9] = 253;
		u32 saddr = row.kind == LOOPBACK_SOURCE ? ip(127, 0, 0, 1)
			    : row.kind == GROUP_SOURCE	  ? ip(224, 1, 1, 1)
							  : a_peer;
		memcpy(h + 12, &saddr, 4);
		u32 daddr = a_local;
		if (row.kind == SUBNET_BROADCAST || row.kind == ALL_BROADCAST) {
			daddr = row.kind == ALL_BROADCAST ? 0xffffffffu : ip(192, 168, 7, 255);
			memset(f, 0xff, 6);
		} else if (row.kind == ALL_HOSTS || row.kind == OTHER_GROUP) {
			daddr = row.kind == ALL_HOSTS ? ip(224, 0, 0, 1) : ip(224, 5, 5, 5);
			const u8 group_mac[6] = {0x01, 0x00, 0x5e, (u8)(daddr >> 8 & 0x7f),
						 (u8)(daddr >> 16), (u8)(daddr >> 24)};
			memcpy(f, group_mac, 6);
		}
		if (row.kind == NOT_FORWARDING)
			daddr = b_peer;
		r.forwarding(row.kind == NOT_FORWARDING ? 0 : 1);
		memcpy(h + 16, &daddr, 4);
		if (row.kind == LSRR) {
			// Through this host's address on A (the destination) and on to nowhere further:
			// the route's one slot is used up, so the datagram is this host's.
			const u8 lsrr[8] = {IPOPT_LSRR, 7, 8, 0, 0, 0, 0, IPOPT_END};
			memcpy(h + 20, lsrr, 8);
			memcpy(h + 23, &a_peer, 4);
		}
		for (unsigned i = hl; i < iplen; i++)
			h[i] = (u8)(i * 7);
		u16 sum = ip_fast_csum(h, (h[0] & 15) < 5 ? 5 : h[0] & 15);
		memcpy(h + 10, &sum, 2);
		u32 receives = ip_count(&ip_mib::IpInReceives);
		u32 hdr_errors = ip_count(&ip_mib::IpInHdrErrors);
		u32 start = log_end;
		u32 martians = rt_cache_stat.in_martian_src;
		teth_receive(r.a, f, 14 + iplen);
		// Martians are counted by the route cache only, and never logged.
		const bool martian = row.kind == LOOPBACK_SOURCE || row.kind == GROUP_SOURCE;
		if (rt_cache_stat.in_martian_src != martians + martian)
			ktest_fail(__FILE__, __LINE__, "%s: in_martian_src + %u", row.what,
				   rt_cache_stat.in_martian_src - martians);
		int delivered = 0;
		unsigned len = 0;
		for (int n; (n = raw_read(raw, buf, sizeof buf)) >= 0; delivered++)
			len = (unsigned)n;
		if (delivered != row.delivered || (row.delivered && len != row.len))
			ktest_fail(__FILE__, __LINE__, "%s: %d delivered of %u bytes", row.what,
				   delivered, len);
		if (ip_count(&ip_mib::IpInReceives) != receives + row.receives ||
		    ip_count(&ip_mib::IpInHdrErrors) != hdr_errors + row.hdr_errors)
			ktest_fail(__FILE__, __LINE__, "%s: InReceives + %u, InHdrErrors + %u", row.what,
				   ip_count(&ip_mib::IpInReceives) - receives,
				   ip_count(&ip_mib::IpInHdrErrors) - hdr_errors);
		log_since(start, text, sizeof text);
		bool reported = strstr(text, "source route option 192.168.7.2 -> 192.168.7.1\n");
		if (reported != (row.kind == LSRR && !row.delivered) || (martian && text[0]))
			ktest_fail(__FILE__, __LINE__, "%s: the log has \"%s\"", row.what, text);
		// Nothing answers any of them, nothing passes through.
		if (teth_sent_count(r.a) || teth_sent_count(r.b))
			ktest_fail(__FILE__, __LINE__, "%s: %d frames sent on A, %d on B", row.what,
				   teth_sent_count(r.a), teth_sent_count(r.b));
		while (skbuff *skb = teth_sent(r.a))
			kfree_skb(skb);
		while (skbuff *skb = teth_sent(r.b))
			kfree_skb(skb);
	}
	r.forwarding(1);
	ipv4_devconf.accept_source_route = old_accept;
	in_dev->cnf.accept_source_route = old_dev_accept;
	in_dev->cnf.log_martians = old_log;
	rt_cache_flush(0);
	sock_release(raw);
}

namespace {

// 10.0.0.0/8 through B's peer, for a next hop that is not on a link of this host.
void add_route_via_b_peer()
{
	route_ioctl_record rt;
	memset(&rt, 0, sizeof rt);
	rt.dst.family = AF_INET;
	rt.dst.addr = htonl(0x0a000000u);
	rt.gateway.family = AF_INET;
	rt.gateway.addr = b_peer;
	rt.genmask.family = AF_INET;
	rt.genmask.addr = htonl(0xff000000u);
	rt.flags = RTF_UP | RTF_GATEWAY;
	kernel_space ks;
	KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, (unsigned long)&rt), 0);
}

// Sets the header's destination and sum again after a change.
void readdress(u8 *f, u32 daddr)
{
	u8 *h = f + 14;
	memcpy(h + 16, &daddr, 4);
	memset(h + 10, 0, 2);
	u16 sum = ip_fast_csum(h, h[0] & 15);
	memcpy(h + 10, &sum, 2);
}

// The ICMP messages device a sent to A's peer, as type << 8 | code, at most four; the rest of
// what it sent is counted in `others`.
int icmp_to_a_peer(net_device *a, int *kinds, int *others)
{
	int n = 0;
	*others = 0;
	while (skbuff *skb = teth_sent(a)) {
		const iphdr *iph = sent_ip(skb);
		const u8 *icmp = reinterpret_cast<const u8 *>(iph) + ip_hdr_ihl(iph) * 4;
		if (iph->protocol == 1 && iph->daddr == a_peer && n < 4)
			kinds[n++] = icmp[0] << 8 | icmp[1];
		else
			++*others;
		kfree_skb(skb);
	}
	return n;
}

} // namespace

// What forwarding refuses or answers, a row each: a frame sent to the link's broadcast address
// is not passed on; a strict source route whose next hop is not on a link of this host is
// answered with destination unreachable, code 5 (source route failed), a loose one is passed to
// the gateway. Source routing is allowed here.
KTEST(ipforward_refuses_link_broadcasts_and_strict_routes_through_a_gateway)
{
	router r;
	int old_accept = ipv4_devconf.accept_source_route;
	ipv4_devconf.accept_source_route = 1;
	add_route_via_b_peer();
	constexpr u32 far = ip(10, 1, 1, 1);
	enum { BROADCAST, SSRR, LSRR };
	static const struct {
		const char *what;
		int kind;
		int on_b;       // frames sent on B, to B's peer
		int icmp;       // the answer to A's peer (type << 8 | code), or -1
		u32 forwarded;  // ForwDatagrams growth
	} rows[] = {
		{"a link-layer broadcast to B's peer", BROADCAST, 0, -1, 0},
		{"a strict route to 10.1.1.1 through a gateway", SSRR, 0, ICMP_DEST_UNREACH << 8 | ICMP_SR_FAILED, 0},
		{"a loose route to 10.1.1.1 through a gateway", LSRR, 1, -1, 1},
	};
	static u8 f[1600];
	for (const auto &row : rows) {
		rt_cache_flush(0);
		unsigned len;
		if (row.kind == BROADCAST) {
			len = frame(f, r.a, 64, false, 16, 0x140);
			memset(f, 0xff, 6);
		} else {
			// To this host, the route naming 10.1.1.1 next.
			u8 opt[8] = {(u8)(row.kind == SSRR ? IPOPT_SSRR : IPOPT_LSRR), 7, 4, 0, 0, 0, 0, IPOPT_END};
			memcpy(opt + 3, &far, 4);
			len = frame(f, r.a, 64, false, 16, 0x141, opt, sizeof opt);
			readdress(f, a_local);
		}
		u32 forwarded = ip_count(&ip_mib::IpForwDatagrams);
		teth_receive(r.a, f, len);
		int kinds[4], others;
		int n = icmp_to_a_peer(r.a, kinds, &others);
		if (row.icmp < 0 ? n != 0 : n != 1 || kinds[0] != row.icmp)
			ktest_fail(__FILE__, __LINE__, "%s: %d ICMP messages to A's peer, the first %#x",
				   row.what, n, n ? kinds[0] : 0);
		KT_EXPECT_EQ(others, 0);
		KT_EXPECT_EQ(teth_sent_count(r.b), row.on_b);
		KT_EXPECT_EQ(ip_count(&ip_mib::IpForwDatagrams), forwarded + row.forwarded);
		while (skbuff *skb = teth_sent(r.b)) {
			KT_EXPECT(!memcmp(skb->data, mac_b_peer, 6));
			KT_EXPECT_EQ(sent_ip(skb)->daddr, far);
			kfree_skb(skb);
		}
	}
	ipv4_devconf.accept_source_route = old_accept;
	rt_cache_flush(0);
}

// A datagram that leaves by the device it came in on, towards a host on the sender's own link,
// is passed on and the sender is told of the better first hop with a host redirect (type 5
// code 1) naming that host; one carrying a source route gets no redirect.
KTEST(ipforward_redirects_a_sender_to_a_host_on_its_own_link)
{
	router r;
	int old_accept = ipv4_devconf.accept_source_route;
	ipv4_devconf.accept_source_route = 1;
	constexpr u32 a_other = ip(192, 168, 7, 3);
	const u8 mac_a_other[6] = {2, 0, 0, 0, 0, 0xa3};
	set_neighbour(r.a, a_other, mac_a_other);
	static const struct {
		const char *what;
		bool lsrr;
		int redirects;
	} rows[] = {
		// The source-routed one first: the plain one's redirect would otherwise hold back a
		// second on the same route, and the row could not fail.
		{"with a loose source route", true, 0},
		{"plain", false, 1},
	};
	static u8 f[1600];
	for (const auto &row : rows) {
		rt_cache_flush(0);
		// A loose route whose one slot is used up: the datagram goes to its destination.
		u8 opt[8] = {IPOPT_LSRR, 7, 8, 0, 0, 0, 0, IPOPT_END};
		memcpy(opt + 3, &a_local, 4);
		unsigned len = frame(f, r.a, 64, false, 16, 0x150, row.lsrr ? opt : nullptr,
				     row.lsrr ? sizeof opt : 0);
		readdress(f, a_other);
		teth_receive(r.a, f, len);
		int redirects = 0, passed = 0;
		while (skbuff *skb = teth_sent(r.a)) {
			const iphdr *iph = sent_ip(skb);
			const u8 *icmp = reinterpret_cast<const u8 *>(iph) + 20;
			if (iph->protocol == 1 && icmp[0] == ICMP_REDIRECT) {
				u32 gw;
				memcpy(&gw, icmp + 4, 4);
				KT_EXPECT_EQ(icmp[1], ICMP_REDIR_HOST);
				KT_EXPECT_EQ(gw, a_other);
				KT_EXPECT_EQ(iph->daddr, a_peer);
				KT_EXPECT(!memcmp(skb->data, mac_a_peer, 6));
				redirects++;
			} else if (iph->daddr == a_other) {
				KT_EXPECT(!memcmp(skb->data, mac_a_other, 6));
				KT_EXPECT_EQ(iph->ttl, 63);
				passed++;
			}
			kfree_skb(skb);
		}
		if (redirects != row.redirects || passed != 1)
			ktest_fail(__FILE__, __LINE__, "%s: %d redirects, %d passed on", row.what,
				   redirects, passed);
	}
	KT_EXPECT_EQ(teth_sent_count(r.b), 0);
	ipv4_devconf.accept_source_route = old_accept;
	rt_cache_flush(0);
}

// A datagram passing through with a router-alert option goes to the raw socket of its protocol
// that asked for such datagrams, whole, and is not passed on; without the option it is passed
// on and the socket gets nothing; a raw socket that did not ask gets nothing either way. A
// fragmented one reaches the socket reassembled.
KTEST(ipforward_gives_router_alert_datagrams_to_the_sockets_that_asked)
{
	router r;
	socket *asked = nullptr, *other = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, IPPROTO_UDP, &asked), 0);
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, IPPROTO_UDP, &other), 0);
	if (!asked || !other)
		return;
	{
		int on = 1;
		kernel_space ks;
		KT_EXPECT_EQ(asked->ops->setsockopt(asked, IPPROTO_IP, IP_ROUTER_ALERT,
						    user_ptr<const void>(&on), sizeof on),
			     0);
	}
	static u8 f[1600];
	u8 buf[256];
	for (int alert = 1; alert >= 0; alert--) {
		const u8 ra[4] = {IPOPT_RA, 4, 0, 0};
		unsigned len = frame(f, r.a, 64, false, 16, 0x160, alert ? ra : nullptr, alert ? 4 : 0);
		teth_receive(r.a, f, len);
		int n = raw_read(asked, buf, sizeof buf);
		if (alert) {
			KT_EXPECT_EQ(n, (int)len - 14);
			KT_EXPECT(n > 0 && !memcmp(buf, f + 14, 20));
			KT_EXPECT_EQ(teth_sent_count(r.b), 0);
		} else {
			KT_EXPECT_EQ(n, -EAGAIN);
			KT_EXPECT_EQ(teth_sent_count(r.b), 1);
		}
		KT_EXPECT_EQ(raw_read(asked, buf, sizeof buf), -EAGAIN);
		KT_EXPECT_EQ(raw_read(other, buf, sizeof buf), -EAGAIN);
		while (skbuff *skb = teth_sent(r.b))
			kfree_skb(skb);
		while (skbuff *skb = teth_sent(r.a))
			kfree_skb(skb);
	}
	// In two pieces, each with the option (it is copied into every fragment): the socket gets
	// the datagram once, whole, after the second; nothing is passed on.
	const u8 ra[4] = {IPOPT_RA, 4, 0, 0};
	unsigned len = frame(f, r.a, 64, false, 32, 0x161, ra, 4);
	static u8 piece[1600];
	const unsigned hl = 24, data = len - 14 - hl, first = 24;
	for (int k = 0; k < 2; k++) {
		unsigned from = k ? first : 0, size = k ? data - first : first;
		memcpy(piece, f, 14 + hl);
		memcpy(piece + 14 + hl, f + 14 + hl + from, size);
		u8 *h = piece + 14;
		u16 tot = htons((u16)(hl + size)), frag = htons((u16)(from / 8 | (k ? 0 : IP_MF)));
		memcpy(h + 2, &tot, 2);
		memcpy(h + 6, &frag, 2);
		memset(h + 10, 0, 2);
		u16 sum = ip_fast_csum(h, hl / 4);
		memcpy(h + 10, &sum, 2);
		teth_receive(r.a, piece, 14 + hl + size);
		int n = raw_read(asked, buf, sizeof buf);
		if (k == 0) {
			KT_EXPECT_EQ(n, -EAGAIN);
		} else {
			KT_EXPECT_EQ(n, (int)(hl + data));
			KT_EXPECT(n > 0 && !memcmp(buf + hl, f + 14 + hl, data));
			KT_EXPECT(n > 0 && !(buf[6] & 0x3f) && !buf[7]);
		}
	}
	KT_EXPECT_EQ(raw_read(asked, buf, sizeof buf), -EAGAIN);
	KT_EXPECT_EQ(teth_sent_count(r.b), 0);
	sock_release(other);
	sock_release(asked);
}

// A raw send to a host reached only through a gateway leaves for the gateway, but with
// MSG_DONTROUTE or SO_DONTROUTE only hosts on a link can be reached: ENETUNREACH. A host on
// B's link is reached either way.
KTEST(raw_send_without_routing_reaches_only_hosts_on_a_link)
{
	router r;
	add_route_via_b_peer();
	rt_cache_flush(0);
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, 253, &s), 0);
	if (!s)
		return;
	static const struct {
		u32 to;
		int flags, dontroute_option;
		int result;
	} rows[] = {
		{ip(10, 1, 1, 1), 0, 0, 4},
		{ip(10, 1, 1, 1), MSG_DONTROUTE, 0, -ENETUNREACH},
		{ip(10, 1, 1, 1), 0, 1, -ENETUNREACH},
		{b_peer, MSG_DONTROUTE, 0, 4},
		{b_peer, 0, 1, 4},
	};
	for (const auto &row : rows) {
		kernel_space ks;
		KT_EXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_DONTROUTE,
						user_ptr<const void>(&row.dontroute_option),
						sizeof row.dontroute_option),
			     0);
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = row.to;
		iovec iov = {reinterpret_cast<unsigned long>("data"), 4};
		msg_header m = {};
		m.msg_name = &to;
		m.msg_namelen = sizeof to;
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_flags = (unsigned)row.flags;
		int sent = sock_sendmsg(s, &m, 4);
		if (sent != row.result)
			ktest_fail(__FILE__, __LINE__, "to %08x, flags %#x, SO_DONTROUTE %d: %d",
				   ntohl(row.to), row.flags, row.dontroute_option, sent);
		int on_b = 0;
		while (skbuff *skb = teth_sent(r.b)) {
			KT_EXPECT(!memcmp(skb->data, mac_b_peer, 6));
			KT_EXPECT_EQ(sent_ip(skb)->daddr, row.to);
			on_b++;
			kfree_skb(skb);
		}
		KT_EXPECT_EQ(on_b, row.result > 0 ? 1 : 0);
	}
	sock_release(s);
	rt_cache_flush(0);
}

// ICMP errors about a raw socket's datagram, sent by B's peer about one the socket sent it: what
// the socket hears, a row each. Without IP_RECVERR only a connected socket hears, and only hard
// errors (protocol unreachable, parameter problem, fragmentation needed unless path-MTU
// discovery is off); with it every error is queued and pending, except a source quench.
KTEST(raw_socket_hears_icmp_errors_by_their_hardness)
{
	router r;
	static const struct {
		u8 type, code;
		bool connected, recverr, pmtu_off;
		int err; // pending afterwards, 0: none
		bool queued;
	} rows[] = {
		{ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, true, false, false, ENOPROTOOPT, false},
		{ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, false, false, false, 0, false},
		{ICMP_DEST_UNREACH, ICMP_NET_UNREACH, true, false, false, 0, false},
		{ICMP_DEST_UNREACH, ICMP_NET_UNREACH, false, true, false, ENETUNREACH, true},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, false, false, EMSGSIZE, false},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, false, true, 0, false},
		{ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, true, false, false, 0, false},
		{ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, false, true, false, EHOSTUNREACH, true},
		{ICMP_PARAMETERPROB, 0, true, false, false, EPROTO, false},
		{ICMP_PARAMETERPROB, 0, false, true, false, EPROTO, true},
		{ICMP_SOURCE_QUENCH, 0, true, true, false, 0, false},
	};
	static u8 f[128];
	for (const auto &row : rows) {
		rt_cache_flush(0);
		socket *s = nullptr;
		KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, 253, &s), 0);
		if (!s)
			return;
		{
			kernel_space ks;
			sockaddr_in peer = {};
			peer.sin_family = AF_INET;
			peer.sin_addr.s_addr = b_peer;
			if (row.connected)
				KT_EXPECT_EQ(s->ops->connect(s, reinterpret_cast<sockaddr *>(&peer),
							     sizeof peer, 0),
					     0);
			int on = 1, dont = IP_PMTUDISC_DONT;
			if (row.recverr)
				KT_EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_IP, IP_RECVERR,
								user_ptr<const void>(&on), sizeof on),
					     0);
			if (row.pmtu_off)
				KT_EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER,
								user_ptr<const void>(&dont),
								sizeof dont),
					     0);
			// The datagram the error is about, sent for real (its route is then cached).
			iovec iov = {reinterpret_cast<unsigned long>("12345678"), 8};
			msg_header m = {};
			m.msg_name = &peer;
			m.msg_namelen = sizeof peer;
			m.msg_iov = &iov;
			m.msg_iovlen = 1;
			KT_EXPECT_EQ(sock_sendmsg(s, &m, 8), 8);
		}
		skbuff *sent = teth_sent(r.b);
		KT_EXPECT(sent != nullptr);
		if (!sent) {
			sock_release(s);
			return;
		}
		// B's peer answers with an error quoting the datagram's header and 8 bytes.
		memset(f, 0, sizeof f);
		memcpy(f, r.b->hw_addr, 6);
		memcpy(f + 6, mac_b_peer, 6);
		f[12] = 0x08;
		u8 *h = f + 14;
		h[0] = 0x45;
		h[3] = 20 + 8 + 28;
		h[8] = 64;
		h[9] = IPPROTO_ICMP;
		memcpy(h + 12, &b_peer, 4);
		memcpy(h + 16, &b_local, 4);
		u16 sum = ip_fast_csum(h, 5);
		memcpy(h + 10, &sum, 2);
		u8 *icmp = h + 20;
		icmp[0] = row.type;
		icmp[1] = row.code;
		if (row.type == ICMP_DEST_UNREACH && row.code == ICMP_FRAG_NEEDED)
			icmp[6] = 1000 >> 8, icmp[7] = 1000 & 0xff;
		if (row.type == ICMP_PARAMETERPROB)
			icmp[4] = 1;
		memcpy(icmp + 8, skb_ip_header(sent), 28);
		kfree_skb(sent);
		sum = csum_fold(csum_partial(icmp, 8 + 28, 0));
		memcpy(icmp + 2, &sum, 2);
		teth_receive(r.b, f, 14 + 20 + 8 + 28);
		sock *sk = s->sk;
		const int queued = (int)skb_queue_len(&sk->error_queue);
		if (sk->err != row.err || queued != (row.queued ? 1 : 0))
			ktest_fail(__FILE__, __LINE__,
				   "type %d code %d%s%s%s: error %d pending, %d queued", row.type,
				   row.code, row.connected ? ", connected" : "",
				   row.recverr ? ", IP_RECVERR" : "", row.pmtu_off ? ", no PMTU" : "",
				   sk->err, queued);
		while (skbuff *skb = teth_sent(r.b))
			kfree_skb(skb);
		sock_release(s);
	}
	rt_cache_flush(0);
}

// A raw socket whose options carry a loose source route sends to the route's first hop, the
// final destination in the route's last slot; with no destination the send is refused.
KTEST(raw_send_with_a_source_route_goes_to_its_first_hop)
{
	router r;
	add_route_via_b_peer();
	rt_cache_flush(0);
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, 253, &s), 0);
	if (!s)
		return;
	constexpr u32 far = ip(10, 1, 1, 1);
	kernel_space ks;
	u8 lsrr[8] = {IPOPT_LSRR, 7, 4, 0, 0, 0, 0, IPOPT_END};
	memcpy(lsrr + 3, &b_peer, 4);
	KT_EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_IP, IP_OPTIONS, user_ptr<const void>(lsrr),
					sizeof lsrr),
		     0);
	static const u32 targets[] = {0, far};
	for (u32 to_addr : targets) {
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = to_addr;
		iovec iov = {reinterpret_cast<unsigned long>("data"), 4};
		msg_header m = {};
		m.msg_name = &to;
		m.msg_namelen = sizeof to;
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		KT_EXPECT_EQ(sock_sendmsg(s, &m, 4), to_addr ? 4 : -EINVAL);
	}
	KT_EXPECT_EQ(teth_sent_count(r.b), 1);
	if (skbuff *skb = teth_sent(r.b)) {
		const u8 *h = reinterpret_cast<const u8 *>(sent_ip(skb));
		u32 slot;
		memcpy(&slot, h + 23, 4);
		KT_EXPECT(!memcmp(skb->data, mac_b_peer, 6));
		KT_EXPECT_EQ(h[0], 0x47);
		KT_EXPECT_EQ(sent_ip(skb)->daddr, b_peer);
		KT_EXPECT_EQ(h[20], IPOPT_LSRR);
		KT_EXPECT_EQ(h[22], 4);
		KT_EXPECT_EQ(slot, far);
		KT_EXPECT_EQ(ip_fast_csum(h, 7), 0);
		KT_EXPECT(!memcmp(h + 28, "data", 4));
		kfree_skb(skb);
	}
	sock_release(s);
	rt_cache_flush(0);
}

// Datagrams whose TTL runs out here that no error may be sent about: a fragment other than the
// first and an ICMP error; an ICMP echo request does get its time-exceeded answer, as does a
// datagram that arrives with TTL 0, quoting the whole datagram as it arrived (it is shorter
// than what an answer may quote).
KTEST(ipforward_sends_no_time_exceeded_about_later_fragments_or_icmp_errors)
{
	router r;
	enum { LATER_FRAGMENT, AN_ICMP_ERROR, AN_ECHO_REQUEST, TTL_0 };
	static const struct {
		const char *what;
		int kind;
		int answers;
	} rows[] = {
		{"a fragment at offset 8", LATER_FRAGMENT, 0},
		{"an ICMP destination unreachable", AN_ICMP_ERROR, 0},
		{"an ICMP echo request", AN_ECHO_REQUEST, 1},
		{"a datagram arriving with TTL 0", TTL_0, 1},
	};
	static u8 f[1600];
	for (const auto &row : rows) {
		rt_cache_flush(0);
		unsigned len = frame(f, r.a, row.kind == TTL_0 ? 0 : 1, false, 40, 0x170);
		u8 *h = f + 14;
		if (row.kind == LATER_FRAGMENT) {
			h[6] = 0;
			h[7] = 1; // offset 8 bytes, the last piece
		} else if (row.kind != TTL_0) {
			// 48 bytes of ICMP in place of the UDP datagram; an error quotes a header.
			h[9] = IPPROTO_ICMP;
			u8 *icmp = h + 20;
			memset(icmp, 0, 48);
			icmp[0] = row.kind == AN_ICMP_ERROR ? ICMP_DEST_UNREACH : ICMP_ECHO;
			icmp[1] = row.kind == AN_ICMP_ERROR ? ICMP_PORT_UNREACH : 0;
			icmp[8] = 0x45;
			u16 sum = csum_fold(csum_partial(icmp, 48, 0));
			memcpy(icmp + 2, &sum, 2);
		}
		memset(h + 10, 0, 2);
		u16 sum = ip_fast_csum(h, 5);
		memcpy(h + 10, &sum, 2);
		teth_receive(r.a, f, len);
		int answers = 0;
		while (skbuff *skb = teth_sent(r.a)) {
			const u8 *icmp = reinterpret_cast<const u8 *>(sent_ip(skb)) + 20;
			if (sent_ip(skb)->protocol == 1 && icmp[0] == ICMP_TIME_EXCEEDED) {
				answers++;
				const unsigned quoted = ntohs(sent_ip(skb)->tot_len) - 28;
				KT_EXPECT_EQ(quoted, len - 14);
				KT_EXPECT(!memcmp(icmp + 8, h, len - 14));
			}
			kfree_skb(skb);
		}
		if (answers != row.answers)
			ktest_fail(__FILE__, __LINE__, "%s: %d answers", row.what, answers);
		KT_EXPECT_EQ(teth_sent_count(r.b), 0);
	}
}

// A datagram of a protocol nobody here takes is answered with protocol unreachable when it was
// sent to this host's address, but not when it was sent to a broadcast or group address.
KTEST(ip_local_delivery_answers_an_unknown_protocol_only_for_its_own_address)
{
	router r;
	static const struct {
		u32 daddr;
		u8 mac[6];
		int answers;
	} rows[] = {
		{a_local, {2, 0, 0, 0, 0, 0x71}, 1},
		{ip(192, 168, 7, 255), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
		{0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
		{ip(224, 0, 0, 1), {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0},
	};
	static u8 f[1600];
	for (const auto &row : rows) {
		rt_cache_flush(0);
		unsigned len = frame(f, r.a, 64, false, 20, 0x180);
		memcpy(f, row.mac, 6);
		f[14 + 9] = 252;
		readdress(f, row.daddr);
		teth_receive(r.a, f, len);
		int answers = 0;
		while (skbuff *skb = teth_sent(r.a)) {
			const u8 *icmp = reinterpret_cast<const u8 *>(sent_ip(skb)) + 20;
			answers += sent_ip(skb)->protocol == 1 && icmp[0] == ICMP_DEST_UNREACH &&
				   icmp[1] == ICMP_PROT_UNREACH && sent_ip(skb)->daddr == a_peer;
			kfree_skb(skb);
		}
		if (answers != row.answers)
			ktest_fail(__FILE__, __LINE__, "to %08x: %d answers", ntohl(row.daddr), answers);
	}
}
