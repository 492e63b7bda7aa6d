// In-kernel tests of the IP paths over the loopback device, through kernel sockets: a UDP
// datagram from send to receive with its header as built, local delivery to raw sockets and the
// protocol table (clones and the protocol-unreachable answer), the receive checks that drop a
// broken header, the port-unreachable answer reaching a connected socket, the protocol table's
// copy flags, and local delivery to the handler of a datagram's number (freed once) or the
// protocol-unreachable answer; raw sockets' full receive buffers, names of another family and
// shared delivery with UDP, and the trim of padding in a shared page fragment.
#include "ktest.h"
#include "lo_fixture.h"

#include <abi/in.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inetdevice.h>
#include <abi/if.h>
#include <tavro/net/inet.h>
#include <tavro/net/ip.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/net/tcp.h>
#include <tavro/net/udp.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/task.h>
#include <tavro/softirq.h>
#include <tavro/net/layers.h>
#include <tavro/string.h>

namespace {

sockaddr_in lo_addr(u16 port)
{
	sockaddr_in a;
	memset(&a, 0, sizeof a);
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

socket *make(int type, int protocol)
{
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, type, protocol, &s), 0);
	return s;
}

int send_to(socket *s, const void *data, int len, const sockaddr_in *to)
{
	kernel_space ks;
	iovec iov = {reinterpret_cast<unsigned long>(data), (u32)len};
	msg_header m = {};
	m.msg_name = const_cast<sockaddr_in *>(to);
	m.msg_namelen = to ? (int)sizeof(*to) : 0;
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	return sock_sendmsg(s, &m, len);
}

int recv_from(socket *s, void *data, int len, sockaddr_in *from, int flags, u32 *mflags = nullptr)
{
	kernel_space ks;
	iovec iov = {reinterpret_cast<unsigned long>(data), (u32)len};
	msg_header m = {};
	sockaddr_in junk;
	m.msg_name = from ? from : &junk;
	m.msg_namelen = sizeof(sockaddr_in);
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	int n = sock_recvmsg(s, &m, len, flags | MSG_DONTWAIT);
	if (mflags)
		*mflags = m.msg_flags;
	return n;
}

u32 fold_ip(unsigned idx)
{
	return reinterpret_cast<u32 *>(&ip_statistics[0])[idx] +
	       reinterpret_cast<u32 *>(&ip_statistics[1])[idx];
}
constexpr unsigned ip_in_hdr_errors = 1;

} // namespace

// A new IPv4 socket's sock starts with every field clear, even in a record the cache last gave
// out filled with a pattern: the first and last field of each stretch that holds fields (the
// generic ones with TCP's record, the ones after TCP's area with IPv4's record, the ones after
// the private area) that creation itself leaves alone.
KTEST(ipv4ip_a_new_socket_starts_from_a_cleared_sock)
{
	static const int types[] = {SOCK_STREAM, SOCK_DGRAM};
	for (int type : types) {
		sock *junk = sk_alloc(AF_INET, gfp_kernel, 0);
		KT_EXPECT(junk != nullptr);
		if (!junk)
			continue;
		memset(junk, 0xa5, sizeof *junk);
		junk->destruct = nullptr;
		junk->optmem_alloc = 0;
		sk_free(junk);
		socket *s = make(type, 0);
		if (!s)
			continue;
		sock *sk = s->sk;
		KT_EXPECT(sk == junk);
		tcp_sock *tp = tcp_sk(sk);
		af_inet *inet = inet_sk(sk);
		KT_EXPECT_EQ(sk->daddr, 0u);
		KT_EXPECT_EQ(sk->bound_addr, 0u);
		KT_EXPECT_EQ(sk->bound_ifindex, 0);
		KT_EXPECT_EQ(sk->linger_time, 0);
		KT_EXPECT_EQ(sk->lock.users, 0u);
		KT_EXPECT(sk->backlog.head == nullptr && sk->backlog.tail == nullptr);
		KT_EXPECT_EQ(tp->srtt, 0u);
		KT_EXPECT_EQ(tp->keepalive_intvl, 0u);
		KT_EXPECT_EQ(tp->fin_wait2_timeout, 0);
		KT_EXPECT_EQ(sk->err, 0);
		KT_EXPECT_EQ(sk->err_soft, 0);
		KT_EXPECT_EQ(sk->ack_backlog, 0);
		KT_EXPECT_EQ(sk->priority, 0u);
		KT_EXPECT_EQ(inet->tos, 0);
		KT_EXPECT(inet->options == nullptr);
		KT_EXPECT_EQ(inet->cmsg_flags, 0u);
		KT_EXPECT_EQ(inet->icmp_filter, 0u);
		KT_EXPECT_EQ(sk->stamp.tv_sec, 0);
		KT_EXPECT_EQ(sk->stamp.tv_usec, 0);
		KT_EXPECT(!timer_pending(&sk->timer));
		sock_release(s);
	}
}

KTEST(ipv4ip_udp_over_loopback_and_the_header_as_built)
{
	lo_up up;
	socket *a = make(SOCK_DGRAM, 0), *b = make(SOCK_DGRAM, 0);
	// A raw socket of protocol 17 sees the whole datagram, header included.
	socket *r = make(SOCK_RAW, IPPROTO_UDP);
	sockaddr_in ba = lo_addr(4001), bb = lo_addr(4002);
	KT_EXPECT_EQ(a->ops->bind(a, reinterpret_cast<sockaddr *>(&ba), sizeof ba), 0);
	KT_EXPECT_EQ(b->ops->bind(b, reinterpret_cast<sockaddr *>(&bb), sizeof bb), 0);

	static const char payload[] = "datagram over lo";
	int plen = (int)sizeof payload - 1;
	KT_EXPECT_EQ(send_to(a, payload, plen, &bb), plen);
	settle();

	char buf[128];
	sockaddr_in from;
	KT_EXPECT_EQ(recv_from(b, buf, sizeof buf, &from, 0), plen);
	KT_EXPECT(!memcmp(buf, payload, (size_t)plen));
	KT_EXPECT_EQ(from.sin_port, htons(4001));
	KT_EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

	int n = recv_from(r, buf, sizeof buf, nullptr, 0);
	KT_EXPECT_EQ(n, 20 + 8 + plen);
	auto *iph = reinterpret_cast<iphdr *>(buf);
	KT_EXPECT_EQ(iph->ver_ihl, 0x45);
	KT_EXPECT_EQ(ntohs(iph->tot_len), 20 + 8 + plen);
	KT_EXPECT_EQ(iph->ttl, 64);
	KT_EXPECT_EQ(iph->protocol, IPPROTO_UDP);
	KT_EXPECT_EQ(iph->saddr, htonl(INADDR_LOOPBACK));
	KT_EXPECT_EQ(iph->daddr, htonl(INADDR_LOOPBACK));
	// Path-MTU discovery is wanted by default: don't fragment, and an unconnected sender
	// numbers nothing.
	KT_EXPECT_EQ(ntohs(iph->frag_off), IP_DF);
	KT_EXPECT_EQ(iph->id, 0);
	KT_EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	auto *uh = reinterpret_cast<udp_header *>(buf + 20);
	KT_EXPECT_EQ(ntohs(uh->source), 4001);
	KT_EXPECT_EQ(ntohs(uh->dest), 4002);
	KT_EXPECT_EQ(ntohs(uh->len), 8 + plen);
	// The UDP checksum over the pseudo-header comes out right.
	u32 sum = csum_tcpudp_nofold(iph->saddr, iph->daddr, 8 + (unsigned)plen, IPPROTO_UDP, 0);
	KT_EXPECT_EQ(csum_fold(csum_partial(uh, 8 + plen, sum)), 0);
	KT_EXPECT(uh->check != 0);

	sock_release(r);
	sock_release(a);
	sock_release(b);
}

KTEST(ipv4ip_port_unreachable_reaches_a_connected_socket)
{
	lo_up up;
	socket *c = make(SOCK_DGRAM, 0);
	sockaddr_in to = lo_addr(4099);
	KT_EXPECT_EQ(c->ops->connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to, 0), 0);
	// An ICMP raw socket sees the error as it comes back.
	socket *icmp = make(SOCK_RAW, IPPROTO_ICMP);
	KT_EXPECT_EQ(send_to(c, "x", 1, nullptr), 1);
	settle();
	char buf[128];
	KT_EXPECT_EQ(recv_from(c, buf, sizeof buf, nullptr, 0), -ECONNREFUSED);
	KT_EXPECT_EQ(recv_from(c, buf, sizeof buf, nullptr, 0), -EAGAIN);
	int n = recv_from(icmp, buf, sizeof buf, nullptr, 0);
	// Header, ICMP header, then the offending datagram: its header and the UDP header and byte.
	KT_EXPECT_EQ(n, 20 + 8 + 20 + 8 + 1);
	auto *icmph = reinterpret_cast<icmp_header *>(buf + 20);
	KT_EXPECT_EQ(icmph->type, ICMP_DEST_UNREACH);
	KT_EXPECT_EQ(icmph->code, ICMP_PORT_UNREACH);
	KT_EXPECT_EQ(csum_fold(csum_partial(icmph, n - 20, 0)), 0);
	auto *quoted = reinterpret_cast<udp_header *>(buf + 20 + 8 + 20);
	KT_EXPECT_EQ(ntohs(quoted->dest), 4099);
	sock_release(icmp);
	sock_release(c);
}

KTEST(ipv4ip_receive_drops_broken_headers)
{
	lo_up up;
	// Frames handed straight to the receive path: each is counted as a header error, both
	// without a route and with one already attached (as a frame over loopback arrives).
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, htonl(INADDR_LOOPBACK), 0, 0, 0), 0);
	if (!rt)
		return;
	struct {
		unsigned len;
		u8 ver_ihl;
		u16 tot_len;
		bool bad_sum;
	} cases[] = {
		{19, 0x45, 19, false},  // shorter than the header
		{40, 0x44, 40, false},  // header length 4
		{40, 0x65, 40, false},  // version 6
		{40, 0x45, 40, true},   // checksum wrong
		{90, 0x45, 100, false}, // total length beyond the frame
		{40, 0x46, 20, false},  // total length below the header's
	};
	for (int routed = 0; routed < 2; routed++) {
		for (auto &c : cases) {
			skbuff *skb = alloc_skb(128, (int)gfp_kernel);
			u8 *p = skb_put(skb, c.len);
			memset(p, 0, c.len);
			auto *iph = reinterpret_cast<iphdr *>(p);
			if (c.len >= 20) {
				iph->ver_ihl = c.ver_ihl;
				iph->tot_len = htons(c.tot_len);
				iph->ttl = 64;
				iph->protocol = IPPROTO_UDP;
				iph->saddr = iph->daddr = htonl(INADDR_LOOPBACK);
				iph->check = ip_fast_csum(iph, 5);
				if (c.bad_sum)
					iph->check ^= 1;
			}
			skb->dev = &loopback_dev;
			skb->pkt_type = PACKET_HOST;
			if (routed)
				skb->dst = dst_clone(&rt->u);
			u32 before = fold_ip(ip_in_hdr_errors);
			local_bh_disable();
			KT_EXPECT_EQ(ip_rcv(skb, &loopback_dev, &ip_packet_type), 1);
			local_bh_enable();
			KT_EXPECT_EQ(fold_ip(ip_in_hdr_errors), before + 1);
		}
	}
	ip_rt_put(rt);
}

KTEST(ipv4ip_protocol_table_copy_flags)
{
	inet_protocol first = {nullptr, nullptr, nullptr, 200, 0, nullptr, "first"};
	inet_protocol second = {nullptr, nullptr, nullptr, 200, 0, nullptr, "second"};
	inet_protocol other = {nullptr, nullptr, nullptr, 200 + 32, 0, nullptr, "other"};
	inet_add_protocol(&first);
	KT_EXPECT_EQ(first.copy, 0);
	inet_add_protocol(&other);
	KT_EXPECT_EQ(other.copy, 0);
	inet_add_protocol(&second);
	// The later record of the same number gets clones.
	KT_EXPECT_EQ(second.copy, 1);
	// Removing the earlier one (not the head) makes the later one the last of its number.
	KT_EXPECT_EQ(inet_del_protocol(&first), 0);
	KT_EXPECT_EQ(second.copy, 0);
	KT_EXPECT_EQ(inet_del_protocol(&first), -1);
	KT_EXPECT_EQ(inet_del_protocol(&second), 0);
	KT_EXPECT_EQ(inet_del_protocol(&other), 0);
}

namespace {

// Handlers that count what reaches them: the datagram's length and whether its data stands at
// the transport header, which local delivery pulls the IP header off to.
struct seen_by {
	int count;
	unsigned len;
	bool at_transport;
};
seen_by seen_first, seen_other;

int count_into(seen_by &s, skbuff *skb)
{
	s.count++;
	s.len = skb->len;
	s.at_transport = skb->h == skb->data && skb->data == skb->nh + 20;
	kfree_skb(skb);
	return 0;
}
int rcv_first(skbuff *skb)
{
	return count_into(seen_first, skb);
}
int rcv_other(skbuff *skb)
{
	return count_into(seen_other, skb);
}

u32 fold_icmp_out_dest_unreachs()
{
	return icmp_statistics[0].IcmpOutDestUnreachs + icmp_statistics[1].IcmpOutDestUnreachs;
}

// A datagram of the given protocol number from and to 127.0.0.1 with payload bytes, handed to
// the receive queue as the loopback device hands it on (its route attached), and the softirq
// run.
void receive_datagram(rt_cache_entry *rt, u8 protocol, unsigned payload)
{
	skbuff *skb = alloc_skb(128, (int)gfp_kernel);
	skb_reserve(skb, 16);
	u8 *p = skb_put(skb, 20 + payload);
	memset(p, 0x5a, 20 + payload);
	auto *iph = reinterpret_cast<iphdr *>(p);
	iph->ver_ihl = 0x45;
	iph->tos = 0;
	iph->tot_len = htons((u16)(20 + payload));
	iph->id = 0;
	iph->frag_off = 0;
	iph->ttl = 64;
	iph->protocol = protocol;
	iph->saddr = iph->daddr = htonl(INADDR_LOOPBACK);
	iph->check = 0;
	iph->check = ip_fast_csum(iph, 5);
	skb->dev = &loopback_dev;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	skb->dst = dst_clone(&rt->u);
	local_bh_disable();
	netif_rx(skb);
	local_bh_enable();
	settle();
}

} // namespace

KTEST(ipv4ip_local_delivery_goes_to_the_handler_of_the_number)
{
	lo_up up;
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, htonl(INADDR_LOOPBACK), 0, 0, 0), 0);
	if (!rt)
		return;
	// 200 and 232 share a slot of the table; 33 shares ICMP's (1) and has no handler.
	inet_protocol first = {rcv_first, nullptr, nullptr, 200, 0, nullptr, "first"};
	inet_protocol other = {rcv_other, nullptr, nullptr, 200 + 32, 0, nullptr, "other"};
	struct {
		bool with_other; // the slot holds both records, else "first" alone
		u8 protocol;
		int first, other, unreachable; // deliveries expected, protocol-unreachable answers
	} cases[] = {
		{false, 200, 1, 0, 0},
		{false, 232, 0, 0, 1}, // the slot's one record is of another number
		{true, 200, 1, 0, 0},  // the handler that ran owns the datagram: freed once
		{true, 232, 0, 1, 0},
		{false, 33, 0, 0, 1}, // ICMP's slot, not its number
	};
	for (auto &c : cases) {
		inet_add_protocol(&first);
		if (c.with_other)
			inet_add_protocol(&other);
		seen_first = seen_other = {};
		u32 before = fold_icmp_out_dest_unreachs();
		receive_datagram(rt, c.protocol, 12);
		KT_EXPECT_EQ(seen_first.count, c.first);
		KT_EXPECT_EQ(seen_other.count, c.other);
		KT_EXPECT_EQ(fold_icmp_out_dest_unreachs(), before + (u32)c.unreachable);
		seen_by *seen[] = {&seen_first, &seen_other};
		for (seen_by *s : seen) {
			if (s->count) {
				KT_EXPECT_EQ(s->len, 12u);
				KT_EXPECT(s->at_transport);
			}
		}
		if (c.with_other)
			KT_EXPECT_EQ(inet_del_protocol(&other), 0);
		KT_EXPECT_EQ(inet_del_protocol(&first), 0);
	}
	ip_rt_put(rt);
}

// IP_OPTIONS on a stream socket: its segments carry the options, so TCP's segment size leaves
// room for them at once (a full segment would otherwise outgrow the path MTU), and gives the
// room back when they are cleared.
KTEST(ipv4ip_ip_options_on_a_stream_socket_resize_its_segments)
{
	socket *s = make(SOCK_STREAM, 0);
	if (!s)
		return;
	tcp_sock *tp = tcp_sk(s->sk);
	// As a connection over a 1500-byte path without TCP options has it.
	tp->last_pmtu = 1500;
	tp->mss_clamp = 1460;
	tp->header_len = 20;
	int before = tcp_sync_mss(s->sk, 1500);
	static const u8 rr[12] = {7, 11, 4};
	kernel_space ks;
	KT_EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_IP, IP_OPTIONS, user_ptr<const void>(rr), 12), 0);
	KT_EXPECT_EQ(tp->ip_opt_len, 12);
	KT_EXPECT_EQ((int)tp->cur_mss, before - 12);
	KT_EXPECT_EQ(tp->last_pmtu, 1500u);
	KT_EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_IP, IP_OPTIONS, user_ptr<const void>(rr), 0), 0);
	KT_EXPECT_EQ(tp->ip_opt_len, 0);
	KT_EXPECT_EQ((int)tp->cur_mss, before);
	// A refused block changes nothing.
	static const u8 bad[4] = {7, 2, 4, 0};
	KT_EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_IP, IP_OPTIONS, user_ptr<const void>(bad), 4),
		     -EINVAL);
	KT_EXPECT_EQ(tp->ip_opt_len, 0);
	KT_EXPECT_EQ((int)tp->cur_mss, before);
	sock_release(s);
}

namespace {

// Objects in use in the general caches (kmalloc's), for a leak check.
unsigned long general_objects()
{
	unsigned long n = 0;
	down(&cache_chain_sem);
	using ring = list<kmem_cache, &kmem_cache::next>;
	for (kmem_cache *c = ring::item_of(cache_cache.next.next); c != &cache_cache;
	     c = ring::item_of(c->next.next)) {
		if (strncmp(c->name, "size-", 5) != 0)
			continue;
		irq_guard g;
		for (slab *s : c->slabs_full)
			n += s->inuse;
		for (slab *s : c->slabs_partial)
			n += s->inuse;
	}
	up(&cache_chain_sem);
	return n;
}

// A control area of two level-0 messages with 4 bytes each.
struct two_cmsgs {
	cmsghdr first;
	u8 first_data[4];
	cmsghdr second;
	u8 second_data[4];
};
static_assert(sizeof(two_cmsgs) == 2 * CMSG_SPACE(4));

} // namespace

// The options block a send's control message makes is freed when a later message of the same
// send is refused (the caller never sees it) or replaces it.
KTEST(ipv4ip_send_control_messages_leave_no_options_block_behind)
{
	two_cmsgs area;
	memset(&area, 0, sizeof area);
	area.first = {CMSG_LEN(4), IPPROTO_IP, IP_RETOPTS};
	memset(area.first_data, IPOPT_NOOP, 4);
	area.second = {CMSG_LEN(4), IPPROTO_IP, 99};
	msg_header m = {};
	m.msg_control = &area;
	m.msg_controllen = sizeof area;

	unsigned long before = general_objects();
	for (int i = 0; i < 16; i++) {
		ipc_info ipc = {0, 0, nullptr};
		KT_EXPECT_EQ(ip_cmsg_send(&m, &ipc), -EINVAL);
		KT_EXPECT(ipc.opt == nullptr);
	}
	KT_EXPECT(general_objects() < before + 8);

	// Two option blocks: the second is the one sent, the first is gone.
	area.second.cmsg_type = IP_RETOPTS;
	area.second_data[0] = IPOPT_END;
	before = general_objects();
	for (int i = 0; i < 16; i++) {
		ipc_info ipc = {0, 0, nullptr};
		KT_EXPECT_EQ(ip_cmsg_send(&m, &ipc), 0);
		KT_EXPECT(ipc.opt != nullptr);
		if (ipc.opt)
			KT_EXPECT_EQ(ip_options_bytes(ipc.opt)[0], IPOPT_END);
		kfree(ipc.opt);
	}
	KT_EXPECT(general_objects() < before + 8);
}

// A raw socket whose receive buffer cannot take the next datagram drops it and counts
// InDiscards; each datagram it takes counts InDelivers. Room made by a read lets the next in.
KTEST(raw_socket_with_a_full_receive_buffer_drops_and_counts_in_discards)
{
	lo_up up;
	socket *rx = make(SOCK_RAW, 253);
	if (!rx)
		return;
	// The socket sends to 127.0.0.1 and takes its own datagrams.
	sockaddr_in to = lo_addr(0);
	char data[64];
	memset(data, 'r', sizeof data);
	KT_EXPECT_EQ(send_to(rx, data, sizeof data, &to), (int)sizeof data);
	settle();
	// Room for one datagram's buffer but not two.
	KT_EXPECT(rx->sk->rmem_alloc > 0);
	rx->sk->rcvbuf = rx->sk->rmem_alloc * 2 - 1;
	auto discards = [] { return ip_statistics[0].IpInDiscards + ip_statistics[1].IpInDiscards; };
	auto delivers = [] { return ip_statistics[0].IpInDelivers + ip_statistics[1].IpInDelivers; };
	u32 d0 = discards(), v0 = delivers();
	KT_EXPECT_EQ(send_to(rx, data, sizeof data, &to), (int)sizeof data);
	settle();
	// One queued already: the second would bring the sum past the limit and is refused.
	KT_EXPECT_EQ(discards(), d0 + 1);
	KT_EXPECT_EQ(delivers(), v0);
	char buf[128];
	KT_EXPECT_EQ(recv_from(rx, buf, sizeof buf, nullptr, 0), 20 + (int)sizeof data);
	KT_EXPECT_EQ(recv_from(rx, buf, sizeof buf, nullptr, 0), -EAGAIN);
	KT_EXPECT_EQ(send_to(rx, data, sizeof data, &to), (int)sizeof data);
	settle();
	KT_EXPECT_EQ(discards(), d0 + 1);
	KT_EXPECT_EQ(delivers(), v0 + 1);
	KT_EXPECT_EQ(recv_from(rx, buf, sizeof buf, nullptr, 0), 20 + (int)sizeof data);
	sock_release(rx);
}

// A raw send whose name is not of family 2: family 0 is taken as 2, any other refused with
// EINVAL; the complaint naming the program is printed the first time only (no earlier test
// sends such a name).
KTEST(raw_send_with_a_name_of_another_family_complains_once)
{
	lo_up up;
	socket *s = make(SOCK_RAW, 253);
	if (!s)
		return;
	char expected[64];
	sprintf(expected, "%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
	u32 start = log_end;
	sockaddr_in to = lo_addr(0);
	to.sin_family = 0;
	KT_EXPECT_EQ(send_to(s, "x", 1, &to), 1);
	to.sin_family = AF_UNIX;
	KT_EXPECT_EQ(send_to(s, "x", 1, &to), -EINVAL);
	to.sin_family = 0;
	KT_EXPECT_EQ(send_to(s, "x", 1, &to), 1);
	settle();
	char buf[64];
	KT_EXPECT_EQ(recv_from(s, buf, sizeof buf, nullptr, 0), 21);
	KT_EXPECT_EQ(recv_from(s, buf, sizeof buf, nullptr, 0), 21);
	KT_EXPECT_EQ(recv_from(s, buf, sizeof buf, nullptr, 0), -EAGAIN);
	static char text[2048];
	unsigned n = 0;
	for (u32 i = start; i != log_end && n < sizeof text - 1; i++)
		text[n++] = log_buf[i & LOG_BUF_MASK];
	text[n] = 0;
	int found = 0;
	for (const char *p = text; (p = strstr(p, expected)); p++)
		found++;
	KT_EXPECT_EQ(found, 1);
	const char *first = strstr(text, expected);
	KT_EXPECT(first && first >= text + 3 && !strncmp(first - 3, "<6>", 3));
	sock_release(s);
}

// A datagram padded past its total length whose padding lies in a page fragment, in a buffer
// another handler also holds (so receive works on a clone sharing the data): the trim gives the
// clone its own data before cutting the fragment, the datagram is delivered at its length, and
// the other holder's buffer is left whole.
KTEST(ipv4ip_receive_trims_padding_in_a_shared_page_fragment)
{
	lo_up up;
	rt_cache_entry *rt = nullptr;
	KT_EXPECT_EQ(ip_route_output(&rt, htonl(INADDR_LOOPBACK), 0, 0, 0), 0);
	socket *raw = make(SOCK_RAW, 253);
	page *pg = _alloc_pages(gfp_kernel, 0);
	KT_EXPECT(pg != nullptr);
	if (!rt || !raw || !pg)
		return;
	// 20 header bytes and 10 payload bytes in the linear part; 20 more payload bytes and 20 of
	// padding in the fragment.
	constexpr unsigned linear = 30, paged = 40, total = 50;
	skbuff *skb = alloc_skb(64, (int)gfp_kernel);
	skb_reserve(skb, 16);
	u8 *p = skb_put(skb, linear);
	u8 *q = reinterpret_cast<u8 *>(page_address(pg));
	for (unsigned i = 0; i < linear + paged; i++)
		(i < linear ? p[i] : q[i - linear]) = (u8)(i * 5 + 3);
	auto *iph = reinterpret_cast<iphdr *>(p);
	memset(iph, 0, 20);
	iph->ver_ihl = 0x45;
	iph->tot_len = htons(total);
	iph->ttl = 64;
	iph->protocol = 253;
	iph->saddr = iph->daddr = htonl(INADDR_LOOPBACK);
	iph->check = ip_fast_csum(iph, 5);
	skb_shinfo(skb)->frags[0] = {pg, 0, (u16)paged};
	skb_shinfo(skb)->nr_frags = 1;
	skb->len += paged;
	skb->data_len += paged;
	skb->truesize += paged;
	skb->dev = &loopback_dev;
	skb->pkt_type = PACKET_HOST;
	skb->dst = dst_clone(&rt->u);
	skb_get(skb); // the other holder
	local_bh_disable();
	ip_rcv(skb, &loopback_dev, &ip_packet_type);
	local_bh_enable();
	settle();
	KT_EXPECT_EQ(skb->len, linear + paged);
	KT_EXPECT_EQ(skb_shinfo(skb)->frags[0].size, paged);
	kfree_skb(skb);
	u8 buf[128];
	KT_EXPECT_EQ(recv_from(raw, buf, sizeof buf, nullptr, 0), (int)total);
	for (unsigned i = 20; i < total; i++) {
		if (buf[i] != (u8)(i * 5 + 3)) {
			ktest_fail(__FILE__, __LINE__, "byte %u of the datagram: %u", i, buf[i]);
			break;
		}
	}
	KT_EXPECT_EQ(recv_from(raw, buf, sizeof buf, nullptr, 0), -EAGAIN);
	sock_release(raw);
	ip_rt_put(rt);
}

// Two raw sockets of protocol 17 and a UDP socket: one datagram reaches all three, once each,
// and no protocol-unreachable answer is sent.
KTEST(ipv4ip_a_datagram_reaches_every_raw_socket_of_its_protocol_and_udp)
{
	lo_up up;
	socket *r1 = make(SOCK_RAW, IPPROTO_UDP), *r2 = make(SOCK_RAW, IPPROTO_UDP);
	socket *a = make(SOCK_DGRAM, 0), *b = make(SOCK_DGRAM, 0);
	if (!r1 || !r2 || !a || !b)
		return;
	sockaddr_in bb = lo_addr(4012);
	KT_EXPECT_EQ(b->ops->bind(b, reinterpret_cast<sockaddr *>(&bb), sizeof bb), 0);
	u32 unreachables = fold_icmp_out_dest_unreachs();
	KT_EXPECT_EQ(send_to(a, "three", 5, &bb), 5);
	settle();
	char buf[128];
	KT_EXPECT_EQ(recv_from(b, buf, sizeof buf, nullptr, 0), 5);
	KT_EXPECT_EQ(recv_from(b, buf, sizeof buf, nullptr, 0), -EAGAIN);
	socket *raws[] = {r1, r2};
	for (socket *r : raws) {
		KT_EXPECT_EQ(recv_from(r, buf, sizeof buf, nullptr, 0), 20 + 8 + 5);
		KT_EXPECT(!memcmp(buf + 28, "three", 5));
		KT_EXPECT_EQ(recv_from(r, buf, sizeof buf, nullptr, 0), -EAGAIN);
	}
	KT_EXPECT_EQ(fold_icmp_out_dest_unreachs(), unreachables);
	sock_release(b);
	sock_release(a);
	sock_release(r2);
	sock_release(r1);
}
