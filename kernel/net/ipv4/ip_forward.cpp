// Forwarding: the input operation of routes through this host. It enforces the hop limit and
// strict source routes, may redirect the sender, lowers the TTL and sends the datagram on,
// fragmented when it does not fit the path and may be cut.
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/ip.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>

const s8 ip_tos2prio[16] = {0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

// TTL - 1 with the header checksum updated in place: + 0x0100 in network order, end-around carry.
void ip_decrease_ttl(iphdr *iph)
{
	u32 check = iph->check;
	check += htons(0x0100);
	iph->check = (u16)(check + (check >= 0xffff));
	iph->ttl--;
}

} // namespace

int ip_forward(skbuff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;
	if (opt->ra_offset && ip_call_ra_chain(skb))
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		goto drop;
	// The header is about to change: a verified sum of it no longer holds.
	skb->ip_summed = CHECKSUM_NONE;
	{
		iphdr *iph = skb_ip_header(skb);
		rt_cache_entry *rt = rt_entry(skb->dst);
		if (iph->ttl <= 1) {
			icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
			goto drop;
		}
		if ((opt->flags & IPOPT_F_STRICT_ROUTE) && rt->gateway != rt->path_dst) {
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
			goto drop;
		}
		skb->priority = (u32)ip_tos2prio[(iph->tos & IPTOS_TOS_MASK) >> 1];

		if ((rt->route_flags & ROUTE_F_DOREDIRECT) && !opt->srr_offset)
			ip_rt_send_redirect(skb);

		// A private header with room for the output device's link header in front.
		net_device *dev = rt->u.dev;
		int hh_len = dev->header_len > 16 ? dev->header_len : 16;
		if (skb_headroom(skb) < hh_len || skb_cloned(skb)) {
			int grow = hh_len - skb_headroom(skb);
			grow = grow > 0 ? (grow + 15) & ~15 : 0;
			if (pskb_expand_head(skb, grow, 0, (int)gfp_atomic))
				goto drop;
		}
		iph = skb_ip_header(skb);
		ip_decrease_ttl(iph);

		unsigned mtu = rt->u.pmtu;
		if (skb->len > mtu && (iph->frag_off & htons(IP_DF))) {
			IP_INC_STATS_BH(IpFragFails);
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
			goto drop;
		}
		IP_INC_STATS_BH(IpForwDatagrams);
		if (opt->opt_len)
			ip_forward_options(skb);
		if (skb->len > mtu)
			return ip_fragment(skb, ip_finish_output);
		return ip_finish_output(skb);
	}

drop:
	kfree_skb(skb);
	return 1;
}
