// IP output: the datagram builder of UDP, raw sockets and ICMP with its fragment layout, TCP's
// per-segment path, fragmentation of a built datagram, the output operations of routes, and
// the start of the IP layer.
#include <asm/checksum.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inet.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/ip.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/printk.h>
#include <tavro/softirq.h>
#include <tavro/string.h>

#include "ip_rules.h"

u16 ip_fast_csum(const void *iph, unsigned ihl)
{
	return ip_header_csum(iph, ihl);
}

void ip_send_check(iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, ip_hdr_ihl(iph));
}

namespace {

constexpr u32 metric_lock_mtu = 4;

// Don't fragment: always in mode 2, in mode 1 unless the route's path MTU is locked.
bool ip_dont_fragment(sock *sk, dst *d)
{
	af_inet *inet = inet_sk(sk);
	return inet->pmtu_mode == IP_PMTUDISC_DO ||
	       (inet->pmtu_mode == IP_PMTUDISC_WANT && !(d->metric_locks & metric_lock_mtu));
}

// The identification of a datagram sent whole.
void ip_select_ident(iphdr *iph, dst *d, sock *sk)
{
	if (iph->frag_off & htons(IP_DF)) {
		// A connected socket numbers its own; nobody reassembles the others.
		iph->id = (sk && sk->daddr) ? htons(inet_sk(sk)->ip_id++) : 0;
	} else {
		__ip_select_ident(iph, d);
	}
}

unsigned headroom_of(const net_device *dev)
{
	return ((unsigned)dev->header_len + 15) & ~15u;
}

// A positive queueing verdict is success, unless the sender wants to hear of drops.
int output_verdict(sock *sk, int err)
{
	if (err > 0)
		err = (inet_sk(sk)->recv_errors && err != 2) ? -ENOBUFS : 0;
	return err;
}

// The cached link-layer header (whole words) in front of a packet: as four word stores when
// the place is word-aligned, as it is for every header this stack builds; a call otherwise.
typedef u32 __attribute__((may_alias)) hh_word;
[[gnu::always_inline]] inline void hh_copy_to(u8 *to, const header_cache *hh)
{
	static_assert(sizeof(hh->data) == 16);
	if ((reinterpret_cast<unsigned long>(to) & 3) == 0) {
		const hh_word *from = reinterpret_cast<const hh_word *>(hh->data);
		hh_word *w = reinterpret_cast<hh_word *>(to);
		w[0] = from[0];
		w[1] = from[1];
		w[2] = from[2];
		w[3] = from[3];
	} else {
		memcpy(to, hh->data, sizeof(hh->data));
	}
}

void ip_dev_loopback_xmit(skbuff *newskb)
{
	newskb->mac = newskb->data;
	__skb_pull(newskb, (unsigned)(newskb->nh - newskb->data));
	newskb->pkt_type = PACKET_LOOPBACK;
	newskb->ip_summed = CHECKSUM_UNNECESSARY;
	if (!newskb->dst)
		printk("KERNEL: assertion (newskb->dst) failed at ip_output(%d)\n", __LINE__);
	netif_rx(newskb);
}

} // namespace

// --- the output operations of routes ----------------------------------------------------------

namespace {

// Every case of ip_finish_output below: no header cache or one to copy to an unaligned place,
// too little headroom for it, a neighbour's output.
[[gnu::noinline]] int ip_finish_output_general(skbuff *skb)
{
	dst *d = skb->dst;
	skb->dev = d->dev;
	skb->protocol = htons(ETH_P_IP);
	if (header_cache *hh = d->hh) {
		local_bh_disable();
		hh_copy_to(skb->data - sizeof(hh->data), hh);
		local_bh_enable();
		skb_push(skb, (unsigned)hh->len);
		return hh->output(skb);
	}
	if (d->neighbour)
		return d->neighbour->output(skb);
	if (net_ratelimit())
		printk("<7>ip_finish_output2: No header cache and no neighbour!\n");
	kfree_skb(skb);
	return -EINVAL;
}

// The rest of the usual case when enabling bottom halves again found softirqs to run.
[[gnu::noinline]] int ip_finish_output_after_softirq(skbuff *skb, header_cache *hh)
{
	do_softirq();
	__skb_push(skb, (unsigned)hh->len);
	return hh->output(skb);
}

} // namespace

// The usual datagram (a header cache, a word-aligned place for it, headroom for its length)
// is sent without a frame, the output as a tail call; the headroom is checked before the copy,
// so the push needs no check of its own. Anything else goes the general way from the start.
// Inline here and in ip_output and in TCP's segment path, whose routes' output this is.
[[gnu::always_inline]] inline int ip_finish_output_inline(skbuff *skb, dst *d)
{
	header_cache *hh = d->hh;
	u8 *to = skb->data - sizeof(hh->data);
	if (!hh || (reinterpret_cast<unsigned long>(to) & 3) ||
	    (unsigned)skb_headroom(skb) < (unsigned)hh->len)
		return ip_finish_output_general(skb);
	skb->dev = d->dev;
	skb->protocol = htons(ETH_P_IP);
	local_bh_disable();
	hh_copy_to(to, hh);
	if (--local_bh_count(0) == 0 && softirq_pending(0)) // local_bh_enable's own test
		return ip_finish_output_after_softirq(skb, hh);
	__skb_push(skb, (unsigned)hh->len);
	return hh->output(skb);
}

int ip_finish_output(skbuff *skb)
{
	return ip_finish_output_inline(skb, skb->dst);
}

int ip_output(skbuff *skb)
{
	IP_INC_STATS(IpOutRequests);
	return ip_finish_output_inline(skb, skb->dst);
}

int ip_mc_output(skbuff *skb)
{
	sock *sk = skb->sk;
	rt_cache_entry *rt = rt_entry(skb->dst);
	IP_INC_STATS(IpOutRequests);
	skb->dev = rt->u.dev;
	skb->protocol = htons(ETH_P_IP);
	if (rt->route_flags & ROUTE_F_MULTICAST) {
		if (!sk || inet_sk(sk)->mcast_loop) {
			if (skbuff *newskb = skb_clone(skb, (int)gfp_atomic))
				ip_dev_loopback_xmit(newskb);
		}
		if (skb_ip_header(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->route_flags & ROUTE_F_BROADCAST) {
		if (skbuff *newskb = skb_clone(skb, (int)gfp_atomic))
			ip_dev_loopback_xmit(newskb);
	}
	return ip_finish_output(skb);
}

// --- the datagram builder ---------------------------------------------------------------------

namespace {

int ip_build_xmit_slow(sock *sk, get_fragment_fn getfrag, const void *frag, unsigned length,
		       ipc_info *ipc, rt_cache_entry *rt, int flags)
{
	af_inet *inet = inet_sk(sk);
	net_device *dev = rt->u.dev;
	unsigned hh_len = headroom_of(dev);
	ip_options *opt = ipc->opt;
	unsigned mtu = rt->u.pmtu;
	bool df = ip_dont_fragment(sk, &rt->u);
	unsigned optlen = opt ? opt->opt_len : 0;

	int payload = (int)length - (int)sizeof(iphdr);
	int fragheaderlen = (int)sizeof(iphdr) + (int)optlen;
	int maxfraglen = (int)(((mtu - sizeof(iphdr) - optlen) & ~7u) + fragheaderlen);
	if (payload + fragheaderlen > IP_MAX_PACKET) {
		ip_local_error(sk, EMSGSIZE, rt->path_dst, sk->dport, mtu);
		return -EMSGSIZE;
	}

	int step = maxfraglen - fragheaderlen;
	int offset, lastsize;
	ip_last_fragment(payload, step, &offset, &lastsize);
	int fraglen = lastsize + fragheaderlen;
	if (offset > 0 && inet->pmtu_mode == IP_PMTUDISC_DO) {
		ip_local_error(sk, EMSGSIZE, rt->path_dst, sk->dport, mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		return 0;

	u16 id = inet->ip_id++;
	u16 mf = 0;
	int nfrags = 0;
	int err = 0;
	do {
		skbuff *skb = sock_alloc_send_skb(sk, fraglen + hh_len + 15, flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto error;
		skb->priority = sk->priority;
		skb->dst = dst_clone(&rt->u);
		skb_reserve(skb, hh_len);
		u8 *data = skb_put(skb, (unsigned)fraglen);
		skb->nh = data;
		iphdr *iph = reinterpret_cast<iphdr *>(data);
		iph->ver_ihl = 0x45;
		if (opt) {
			iph->ver_ihl = (u8)(0x40 | (5 + optlen / 4));
			ip_options_build(skb, opt, ipc->addr, rt, offset);
		}
		iph->tos = (u8)inet->tos;
		iph->tot_len = htons((u16)fraglen);
		iph->frag_off = htons((u16)((offset >> 3) | mf | (df ? IP_DF : 0)));
		iph->id = id;
		if (!mf) {
			if (offset || !df) {
				__ip_select_ident(iph, &rt->u);
				id = iph->id;
			}
			mf = IP_MF;
		}
		iph->ttl = (u8)(rt->route_type == RTN_MULTICAST ? inet->mcast_ttl : inet->ttl);
		iph->protocol = sk->protocol;
		iph->saddr = rt->path_src;
		iph->daddr = rt->path_dst;
		ip_send_check(iph);
		unsigned hl = ip_hdr_ihl(iph) * 4;
		if (getfrag(frag, data + hl, (unsigned)offset, (unsigned)(fraglen - fragheaderlen))) {
			err = -EFAULT;
			kfree_skb(skb);
			goto error;
		}
		offset -= step;
		fraglen = maxfraglen;
		nfrags++;
		err = output_verdict(sk, rt->u.output(skb));
		if (err)
			goto error;
	} while (offset >= 0);

	if (nfrags > 1)
		SNMP_ADD_STATS_USER(ip_statistics, IpFragCreates, nfrags);
	return 0;

error:
	IP_INC_STATS(IpOutDiscards);
	if (nfrags > 1)
		SNMP_ADD_STATS_USER(ip_statistics, IpFragCreates, nfrags);
	return err;
}

} // namespace

int ip_build_xmit(sock *sk, get_fragment_fn getfrag, const void *frag, int length, ipc_info *ipc,
		  rt_cache_entry *rt, int flags)
{
	af_inet *inet = inet_sk(sk);
	net_device *dev = rt->u.dev;

	if (!inet->header_include) {
		length += (int)sizeof(iphdr);
		if ((unsigned)length > rt->u.pmtu || ipc->opt)
			return ip_build_xmit_slow(sk, getfrag, frag, (unsigned)length, ipc, rt, flags);
	} else if ((unsigned)length > dev->mtu) {
		ip_local_error(sk, EMSGSIZE, rt->path_dst, sk->dport, dev->mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		return 0;

	bool df = ip_dont_fragment(sk, &rt->u);
	unsigned hh_len = headroom_of(dev);
	int err;
	skbuff *skb = sock_alloc_send_skb(sk, length + hh_len + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, hh_len);
	skb->priority = sk->priority;
	skb->dst = dst_clone(&rt->u);
	skb->nh = skb_put(skb, (unsigned)length);

	{
		iphdr *iph = skb_ip_header(skb);
		if (!inet->header_include) {
			iph->ver_ihl = 0x45;
			iph->tos = (u8)inet->tos;
			iph->tot_len = htons((u16)length);
			iph->frag_off = df ? htons(IP_DF) : 0;
			ip_select_ident(iph, &rt->u, sk);
			iph->ttl = (u8)(rt->route_type == RTN_MULTICAST ? inet->mcast_ttl : inet->ttl);
			iph->protocol = sk->protocol;
			iph->saddr = rt->path_src;
			iph->daddr = rt->path_dst;
			iph->check = 0;
			iph->check = ip_header_csum(iph, 5); // ip_send_check, inline on this path
			err = getfrag(frag, skb->nh + sizeof(iphdr), 0, (unsigned)length - sizeof(iphdr));
		} else {
			err = getfrag(frag, skb->nh, 0, (unsigned)length);
		}
	}
	if (err) {
		err = -EFAULT;
		kfree_skb(skb);
		goto error;
	}
	err = output_verdict(sk, rt->u.output(skb));
	if (err)
		goto error;
	return 0;

error:
	IP_INC_STATS(IpOutDiscards);
	return err;
}

// --- fragmenting a built datagram -------------------------------------------------------------

int ip_fragment(skbuff *skb, int (*output)(skbuff *))
{
	iphdr *iph = skb_ip_header(skb);
	rt_cache_entry *rt = rt_entry(skb->dst);
	net_device *dev = rt->u.dev;
	unsigned hlen = ip_hdr_ihl(iph) * 4;
	int left = (int)skb->len - (int)hlen;
	int mtu = (int)rt->u.pmtu - (int)hlen;
	unsigned frag_field = ntohs(iph->frag_off);
	int offset = (int)(frag_field & IP_OFFSET) << 3;
	bool not_last_frag = frag_field & IP_MF;
	int ptr = (int)hlen;
	int err = 0;

	while (left > 0) {
		int len = left;
		if (len > mtu)
			len = mtu;
		if (len < left)
			len &= ~7;
		skbuff *skb2 = alloc_skb(len + hlen + dev->header_len + 15, (int)gfp_atomic);
		if (!skb2) {
			printk("<6>IP: frag: no memory for new fragment!\n");
			err = -ENOMEM;
			goto fail;
		}
		skb2->pkt_type = skb->pkt_type;
		skb2->priority = skb->priority;
		skb_reserve(skb2, headroom_of(dev));
		skb_put(skb2, len + hlen);
		skb2->nh = skb2->data;
		skb2->h = skb2->data + hlen;
		skb2->protocol = skb->protocol;
		if (skb->sk)
			skb_charge_send(skb2, skb->sk);
		skb2->dst = dst_clone(skb->dst);
		skb2->dev = skb->dev;
		memcpy(skb2->nh, skb->nh, hlen);
		if (skb_copy_bits(skb, ptr, skb2->h, len))
			BUG();
		left -= len;
		iphdr *iph2 = skb_ip_header(skb2);
		iph2->frag_off = htons((u16)(offset >> 3));
		// The options that only the first fragment carries go from the header the later
		// fragments copy.
		if (offset == 0)
			ip_options_fragment(skb);
		IPCB(skb2)->flags = IPCB(skb)->flags;
		if (left > 0 || not_last_frag)
			iph2->frag_off |= htons(IP_MF);
		ptr += len;
		offset += len;
		IP_INC_STATS(IpFragCreates);
		iph2->tot_len = htons((u16)(len + hlen));
		ip_send_check(iph2);
		err = output(skb2);
		if (err)
			goto fail;
	}
	kfree_skb(skb);
	IP_INC_STATS(IpFragOKs);
	return err;

fail:
	kfree_skb(skb);
	IP_INC_STATS(IpFragFails);
	return err;
}

// --- TCP's segment path -----------------------------------------------------------------------

namespace {

// Every case of ip_queue_xmit below: a route to find or check, options, too little headroom,
// a datagram to fragment.
[[gnu::noinline]] int ip_queue_xmit_general(skbuff *skb)
{
	sock *sk = skb->sk;
	af_inet *inet = inet_sk(sk);
	ip_options *opt = inet->options;
	rt_cache_entry *rt = rt_entry(skb->dst);

	if (!rt) {
		dst *d = sk->dst_cache;
		// A refusing check has released the sock's reference itself.
		if (d && d->obsolete && (!d->ops->check || !d->ops->check(d, 0))) {
			sk->dst_cache = nullptr;
			d = nullptr;
		}
		rt = rt_entry(d);
		if (!rt) {
			u32 daddr = sk->daddr;
			if (opt && opt->srr_offset)
				daddr = opt->first_hop;
			if (ip_route_output(&rt, daddr, sk->saddr,
					    (u8)((inet->tos & IPTOS_TOS_MASK) | sk->dont_route),
					    sk->bound_ifindex))
				goto no_route;
			dst *old = sk->dst_cache;
			sk->dst_cache = &rt->u;
			if (old)
				dst_release(old);
			sk->route_features = (s32)rt->u.dev->features;
		}
		skb->dst = dst_clone(&rt->u);
	}
	if (opt && (opt->flags & IPOPT_F_STRICT_ROUTE) && rt->path_dst != rt->gateway)
		goto no_route;

	{
		unsigned optlen = opt ? opt->opt_len : 0;
		iphdr *iph = reinterpret_cast<iphdr *>(skb_push(skb, sizeof(iphdr) + optlen));
		iph->ver_ihl = 0x45;
		iph->tos = (u8)inet->tos;
		iph->tot_len = htons((u16)skb->len);
		iph->frag_off = 0;
		iph->ttl = (u8)inet->ttl;
		iph->protocol = sk->protocol;
		iph->saddr = rt->path_src;
		iph->daddr = rt->path_dst;
		skb->nh = reinterpret_cast<u8 *>(iph);
		if (optlen) {
			iph->ver_ihl = (u8)(0x40 | (5 + optlen / 4));
			ip_options_build(skb, opt, sk->daddr, rt, 0);
		}
		net_device *dev = rt->u.dev;
		if ((unsigned)skb_headroom(skb) < dev->header_len && dev->header) {
			skbuff *skb2 = skb_realloc_headroom(skb, headroom_of(dev));
			kfree_skb(skb);
			if (!skb2)
				return -ENOMEM;
			if (sk)
				skb_charge_send(skb2, sk);
			skb = skb2;
			iph = skb_ip_header(skb);
		}
		if (skb->len > rt->u.pmtu) {
			if (ip_dont_fragment(sk, &rt->u)) {
				iph->frag_off |= htons(IP_DF);
				printk("<7>sending pkt_too_big to self\n");
				icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(rt->u.pmtu));
				kfree_skb(skb);
				return -EMSGSIZE;
			}
			ip_select_ident(iph, &rt->u, sk);
			if (skb->ip_summed == CHECKSUM_HW) {
				skb = skb_checksum_help(skb);
				if (!skb)
					return -ENOMEM;
			}
			return ip_fragment(skb, skb->dst->output);
		}
		if (ip_dont_fragment(sk, &rt->u))
			iph->frag_off |= htons(IP_DF);
		ip_select_ident(iph, &rt->u, sk);
		ip_send_check(iph);
		skb->priority = sk->priority;
		return skb->dst->output(skb);
	}

no_route:
	IP_INC_STATS(IpOutNoRoutes);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}

} // namespace

// The plain 20-byte header of a datagram sent with don't-fragment (so numbered by its sock)
// pushed in front of skb's data, with its sum: ip_select_ident and ip_send_check inline, the
// sum made from the values stored, the fields' part taken before the addresses are loaded.
[[gnu::always_inline]] static inline void ip_push_df_header(skbuff *skb, sock *sk,
							    const rt_cache_entry *rt)
{
	af_inet *inet = inet_sk(sk);
	iphdr *iph = reinterpret_cast<iphdr *>(__skb_push(skb, sizeof(iphdr)));
	u8 tos = (u8)inet->tos, ttl = (u8)inet->ttl, protocol = sk->protocol;
	u16 tot_len = htons((u16)skb->len);
	u16 id = sk->daddr ? htons(inet->ip_id++) : 0;
	iph->ver_ihl = 0x45;
	iph->tos = tos;
	iph->tot_len = tot_len;
	iph->id = id;
	iph->frag_off = htons(IP_DF);
	iph->ttl = ttl;
	iph->protocol = protocol;
	u32 fields = ip_header_csum_df_fields(tos, tot_len, id, ttl, protocol);
	u32 saddr = rt->path_src, daddr = rt->path_dst;
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb->nh = reinterpret_cast<u8 *>(iph);
	iph->check = ip_header_csum_df_end(fields, saddr, daddr);
}

// The usual segment (a sock with a valid cached route and no options, room for the header and
// the device's, a datagram within the path MTU sent with don't-fragment, so numbered by its
// sock) is sent without a frame or a call, with the output as a tail call; anything else goes
// the general way, which finds the route attached here (as it would have attached it itself)
// and nothing else changed.
int ip_queue_xmit(skbuff *skb)
{
	sock *sk = skb->sk;
	af_inet *inet = inet_sk(sk);
	dst *d = skb->dst;
	if (!d) {
		d = sk->dst_cache;
		if (!d || d->obsolete)
			return ip_queue_xmit_general(skb);
		skb->dst = dst_clone(d);
	}
	net_device *dev = d->dev;
	if (inet->options || skb->len + sizeof(iphdr) > d->pmtu ||
	    (unsigned)skb_headroom(skb) < sizeof(iphdr) + dev->header_len || !ip_dont_fragment(sk, d))
		return ip_queue_xmit_general(skb);

	rt_cache_entry *rt = rt_entry(d);
	ip_push_df_header(skb, sk, rt);
	skb->priority = sk->priority;
	if (d->output == ip_output) {
		// A unicast route's output, inline: the datagram and its route are at hand.
		IP_INC_STATS(IpOutRequests);
		return ip_finish_output_inline(skb, d);
	}
	return d->output(skb);
}

namespace {

// Every case of ip_build_and_send_pkt below: options, a datagram IP may fragment, too little
// headroom for the header.
[[gnu::noinline]] int ip_build_and_send_pkt_general(skbuff *skb, sock *sk, u32 daddr,
						   ip_options *opt)
{
	af_inet *inet = inet_sk(sk);
	rt_cache_entry *rt = rt_entry(skb->dst);
	unsigned optlen = opt ? opt->opt_len : 0;
	iphdr *iph = reinterpret_cast<iphdr *>(skb_push(skb, sizeof(iphdr) + optlen));
	iph->ver_ihl = 0x45;
	iph->tos = (u8)inet->tos;
	iph->frag_off = ip_dont_fragment(sk, &rt->u) ? htons(IP_DF) : 0;
	iph->ttl = (u8)inet->ttl;
	iph->daddr = rt->path_dst;
	iph->saddr = rt->path_src;
	iph->protocol = sk->protocol;
	iph->tot_len = htons((u16)skb->len);
	ip_select_ident(iph, &rt->u, sk);
	skb->nh = reinterpret_cast<u8 *>(iph);
	if (optlen) {
		iph->ver_ihl = (u8)(0x40 | (5 + optlen / 4));
		ip_options_build(skb, opt, daddr, rt, 0);
	}
	ip_send_check(iph);
	return rt->u.output(skb);
}

} // namespace

// The usual datagram (no options, sent with don't-fragment, so numbered by its sock, room for
// the header) is built and sent without a frame; anything else goes the general way, nothing
// changed yet.
int ip_build_and_send_pkt(skbuff *skb, sock *sk, u32, u32 daddr, ip_options *opt)
{
	rt_cache_entry *rt = rt_entry(skb->dst);
	if (opt || (unsigned)skb_headroom(skb) < sizeof(iphdr) || !ip_dont_fragment(sk, &rt->u))
		return ip_build_and_send_pkt_general(skb, sk, daddr, opt);
	ip_push_df_header(skb, sk, rt);
	return rt->u.output(skb);
}

// --- replies through a control socket ---------------------------------------------------------

namespace {

int ip_reply_glue_bits(const void *dptr, u8 *to, unsigned offset, unsigned fraglen)
{
	auto *dp = static_cast<reply_arg *>(const_cast<void *>(dptr));
	unsigned len = (unsigned)dp->iov[0].len;
	u8 *dest = to;
	bool in_first = offset < len;
	const u8 *pdata;
	if (!in_first) {
		pdata = static_cast<const u8 *>(dp->iov[1].base) + (offset - len);
	} else {
		pdata = static_cast<const u8 *>(dp->iov[0].base) + offset;
		if (fraglen > len - offset) {
			unsigned first = len - offset;
			dp->csum = csum_partial_copy(pdata, to, (int)first, dp->csum);
			to += first;
			fraglen -= first;
			pdata = static_cast<const u8 *>(dp->iov[1].base);
		}
	}
	dp->csum = csum_partial_copy(pdata, to, (int)fraglen, dp->csum);
	if (in_first && dp->csum_offset) {
		u16 sum = csum_fold(dp->csum);
		memcpy(dest + 2 * dp->csum_offset, &sum, sizeof(sum));
	}
	return 0;
}

} // namespace

void ip_send_reply(sock *sk, skbuff *skb, reply_arg *arg, unsigned len)
{
	rt_cache_entry *rt = rt_entry(skb->dst);
	ip_options_room replyopts;
	if (ip_options_echo(&replyopts.opt, skb))
		return;
	ipc_info ipc;
	u32 daddr = ipc.addr = rt->path_src;
	ipc.opt = nullptr;
	ipc.oif = 0;
	if (replyopts.opt.opt_len) {
		ipc.opt = &replyopts.opt;
		if (replyopts.opt.srr_offset)
			daddr = replyopts.opt.first_hop;
	}
	iphdr *iph = skb_ip_header(skb);
	rt_cache_entry *out;
	if (ip_route_output(&out, daddr, rt->specific_dst, (u8)(iph->tos & IPTOS_TOS_MASK), 0))
		return;
	inet_sk(sk)->tos = iph->tos;
	sk->priority = skb->priority;
	sk->protocol = iph->protocol;
	ip_build_xmit(sk, ip_reply_glue_bits, arg, (int)len, &ipc, out, MSG_DONTWAIT);
	ip_rt_put(out);
}

// --- start-up ---------------------------------------------------------------------------------

void ip_init()
{
	dev_add_pack(&ip_packet_type);
	ip_rt_init();
	inet_initpeers();
}
