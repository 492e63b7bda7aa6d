// IP receive: the checks of every arriving datagram, its input route and options, and local
// delivery through reassembly to the raw sockets and the inet protocol table.
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/raw.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/printk.h>
#include <tavro/softirq.h>

#include "ip_rules.h"

inet_protocol *inet_protos[MAX_INET_PROTOS];
ip_ra_entry *ip_ra_chain;

// --- the protocol table -----------------------------------------------------------------------

void inet_add_protocol(inet_protocol *p)
{
	unsigned hash = p->protocol & (MAX_INET_PROTOS - 1);
	local_bh_disable();
	p->next = inet_protos[hash];
	inet_protos[hash] = p;
	p->copy = 0;
	for (inet_protocol *q = p->next; q; q = q->next) {
		if (q->protocol == p->protocol) {
			p->copy = 1;
			break;
		}
	}
	local_bh_enable();
}

int inet_del_protocol(inet_protocol *p)
{
	unsigned hash = p->protocol & (MAX_INET_PROTOS - 1);
	local_bh_disable();
	if (inet_protos[hash] == p) {
		inet_protos[hash] = p->next;
		local_bh_enable();
		return 0;
	}
	inet_protocol *lastp = nullptr;
	for (inet_protocol **pp = &inet_protos[hash]; *pp; pp = &(*pp)->next) {
		inet_protocol *q = *pp;
		if (q == p) {
			// The last earlier record of this number no longer has one below it.
			if (!(p->copy & 1) && lastp)
				lastp->copy = 0;
			*pp = p->next;
			local_bh_enable();
			return 0;
		}
		if (q->protocol == p->protocol)
			lastp = q;
	}
	local_bh_enable();
	return -1;
}

// --- local delivery ---------------------------------------------------------------------------

namespace {

// Every handler of the datagram's number gets it: a clone where a later taker still needs it.
bool ip_run_ipprot(skbuff *skb, const iphdr *iph, inet_protocol *chain, bool raw_wants)
{
	bool ran = false;
	for (inet_protocol *p = chain; p; p = p->next) {
		if (p->protocol != iph->protocol)
			continue;
		skbuff *skb2 = skb;
		if ((p->copy & 1) || raw_wants) {
			skb2 = skb_clone(skb, (int)gfp_atomic);
			if (!skb2)
				continue;
		}
		ran = true;
		p->rcv(skb2);
	}
	return ran;
}

// Every step of ip_local_deliver below, for any datagram; the fast path's refusals start here
// afresh.
[[gnu::noinline]] int ip_local_deliver_general(skbuff *skb)
{
	iphdr *iph = skb_ip_header(skb);
	if (iph->frag_off & htons(IP_MF | IP_OFFSET)) {
		skb = ip_defrag(skb);
		if (!skb)
			return 0;
		iph = skb_ip_header(skb);
	}
	unsigned ihl = ip_hdr_ihl(iph) * 4;
	if (!pskb_may_pull(skb, ihl)) {
		kfree_skb(skb);
		return 0;
	}
	iph = skb_ip_header(skb);
	if (skb->len < skb->data_len + ihl)
		BUG();
	__skb_pull(skb, ihl);
	skb->h = skb->data;

	int protocol = iph->protocol;
	int hash = protocol & (MAX_INET_PROTOS - 1);
	sock *raw_sk = nullptr;
	if (raw_v4_htable[hash])
		raw_sk = raw_v4_input(skb, iph, hash);

	bool ran = false;
	if (inet_protocol *chain = inet_protos[hash]) {
		if (!raw_sk && !chain->next && chain->protocol == protocol)
			return chain->rcv(skb);
		ran = ip_run_ipprot(skb, iph, chain, raw_sk != nullptr);
	}
	if (raw_sk) {
		raw_rcv(raw_sk, skb);
		sock_put(raw_sk);
		return 0;
	}
	// A handler that ran owns the datagram: the last of its number got it itself (the earlier
	// ones clones), so it is freed here only when no handler took it.
	if (!ran) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
		kfree_skb(skb);
	}
	return 0;
}

} // namespace

// The usual datagram (whole, not a fragment, its header in the linear part, no raw socket of
// its number and one handler of it) goes to that handler without a frame or a call: the same
// steps as the general path, which every other datagram takes from its start, before anything
// here has been changed.
int ip_local_deliver(skbuff *skb)
{
	const iphdr *iph = skb_ip_header(skb);
	const unsigned ihl = ip_hdr_ihl(iph) * 4;
	const int protocol = iph->protocol;
	const int hash = protocol & (MAX_INET_PROTOS - 1);
	inet_protocol *chain = inet_protos[hash];
	if (!(iph->frag_off & htons(IP_MF | IP_OFFSET)) && ihl <= skb_headlen(skb) &&
	    !raw_v4_htable[hash] && chain && !chain->next && chain->protocol == protocol) {
		__skb_pull(skb, ihl);
		skb->h = skb->data;
		return chain->rcv(skb);
	}
	return ip_local_deliver_general(skb);
}

int ip_call_ra_chain(skbuff *skb)
{
	u8 protocol = skb_ip_header(skb)->protocol;
	sock *last = nullptr;
	for (ip_ra_entry *ra = ip_ra_chain; ra; ra = ra->next) {
		sock *sk = ra->sk;
		if (!sk || sk->num != protocol ||
		    (sk->bound_ifindex && sk->bound_ifindex != skb->dev->ifindex))
			continue;
		if (skb_ip_header(skb)->frag_off & htons(IP_MF | IP_OFFSET)) {
			skb = ip_defrag(skb);
			if (!skb)
				return 1;
		}
		if (last) {
			if (skbuff *skb2 = skb_clone(skb, (int)gfp_atomic))
				raw_rcv(last, skb2);
		}
		last = sk;
	}
	if (last) {
		raw_rcv(last, skb);
		return 1;
	}
	return 0;
}

// --- receive ----------------------------------------------------------------------------------

namespace {

int ip_rcv_finish(skbuff *skb)
{
	net_device *dev = skb->dev;
	iphdr *iph = skb_ip_header(skb);

	if (!skb->dst) {
		if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, dev))
			goto drop;
	}

	if (ip_hdr_ihl(iph) > 5) {
		// The options are rewritten in place: the header must be the buffer's own, with room to
		// grow in front.
		if (skb_cloned(skb) || skb_headroom(skb) < 16) {
			unsigned room = skb_headroom(skb) < 16 ? 16 : (unsigned)skb_headroom(skb);
			room = (room + 15) & ~15u;
			if (pskb_expand_head(skb, (int)(room - skb_headroom(skb)), 0, (int)gfp_atomic))
				goto drop;
		}
		iph = skb_ip_header(skb);
		// The rewritten header has lost any verified sum of the whole datagram; what was
		// verified of the transport stays so, since the options are outside it.
		if (skb->ip_summed == CHECKSUM_HW)
			skb->ip_summed = CHECKSUM_NONE;
		if (ip_options_compile(nullptr, skb))
			goto inhdr_error;
		ip_options *opt = &IPCB(skb)->opt;
		if (opt->srr_offset) {
			in_device *in_dev = static_cast<in_device *>(dev->ip_ptr);
			if (in_dev && !IN_DEV_SOURCE_ROUTE(in_dev)) {
				if ((IN_DEV_LOG_MARTIANS(in_dev)) && net_ratelimit()) {
					const u8 *s = reinterpret_cast<const u8 *>(&iph->saddr);
					const u8 *d = reinterpret_cast<const u8 *>(&iph->daddr);
					printk("<6>source route option %u.%u.%u.%u -> %u.%u.%u.%u\n", s[0], s[1],
					       s[2], s[3], d[0], d[1], d[2], d[3]);
				}
				goto drop;
			}
			if (ip_options_rcv_srr(skb))
				goto drop;
		}
	}
	return skb->dst->input(skb);

inhdr_error:
	IP_INC_STATS_BH(IpInHdrErrors);
drop:
	kfree_skb(skb);
	return 1;
}

} // namespace

namespace {

// Every check of ip_rcv below, for any buffer; the fast path's refusals start here afresh.
[[gnu::noinline]] int ip_rcv_general(skbuff *skb)
{
	if (skb->pkt_type == PACKET_OTHERHOST)
		goto drop;
	IP_INC_STATS_BH(IpInReceives);

	if (skb_shared(skb)) {
		skbuff *nskb = skb_clone(skb, (int)gfp_atomic);
		kfree_skb(skb);
		if (!nskb)
			return 1;
		skb = nskb;
	}

	{
		if (!pskb_may_pull(skb, sizeof(iphdr)))
			goto inhdr_error;
		iphdr *iph = reinterpret_cast<iphdr *>(skb->data);
		if (ip_hdr_ihl(iph) < 5 || ip_hdr_version(iph) != 4)
			goto inhdr_error;
		if (!pskb_may_pull(skb, ip_hdr_ihl(iph) * 4))
			goto inhdr_error;
		iph = reinterpret_cast<iphdr *>(skb->data);
		skb->nh = skb->data;
		if (ip_header_csum(iph, ip_hdr_ihl(iph)) != 0) // ip_fast_csum, inline here
			goto inhdr_error;
		unsigned len = ntohs(iph->tot_len);
		if (skb->len < len || len < ip_hdr_ihl(iph) * 4)
			goto inhdr_error;
		if (skb->len > len) {
			// The general trim: page fragments shared with a clone (this buffer is one when
			// it was shared) are cut only in a private copy. Its result is not looked at.
			pskb_trim(skb, len);
			if (skb->ip_summed == CHECKSUM_HW)
				skb->ip_summed = CHECKSUM_NONE;
		}
	}
	return ip_rcv_finish(skb);

inhdr_error:
	IP_INC_STATS_BH(IpInHdrErrors);
drop:
	kfree_skb(skb);
	return 1;
}

} // namespace

// The usual datagram (for this host, unshared, a plain 20-byte header in the linear part with
// a right sum, a length that fills the buffer, a route already attached, as over loopback)
// passes the same checks without a frame or a call; anything else takes the general path from
// its start, before anything here has been changed or counted.
int ip_rcv(skbuff *skb, net_device *, packet_type *)
{
	const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
	if (skb->pkt_type != PACKET_OTHERHOST && !skb_shared(skb) && skb->dst &&
	    skb_headlen(skb) >= sizeof(iphdr) && iph->ver_ihl == 0x45 &&
	    ntohs(iph->tot_len) == skb->len && ip_header_csum(iph, 5) == 0) {
		IP_INC_STATS_BH(IpInReceives);
		skb->nh = skb->data;
		return skb->dst->input(skb);
	}
	return ip_rcv_general(skb);
}

// The handler accepts buffers shared with other handlers (the non-null private word).
packet_type ip_packet_type = {
	htons(ETH_P_IP), nullptr, ip_rcv, reinterpret_cast<void *>(1), nullptr,
};

// The protocols inet_init registers, in this order: ICMP, UDP, TCP.
inet_protocol *inet_protocol_base = &icmp_protocol;
