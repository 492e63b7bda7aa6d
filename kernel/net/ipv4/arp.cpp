// ARP: IPv4's neighbour table with its hash, constructor and method tables, the solicitation,
// the receive handler (answers for local and proxied addresses, cache updates from what it
// hears), the administrator's ioctls, the multicast mapping and /proc/net/arp.
#include "ipv4_rules.h"

#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/arp.h>
#include <tavro/net/dst.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/route.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

// Keeps the IPv4-to-hardware address mappings in arp_tbl, asks the network for unknown ones and
// answers requests that this host should answer. When an entry is made, arp_constructor decides
// whether it needs resolving and picks its method table; arp_solicit then sends the questions and
// arp_process takes in the answers. Received packets pass the checks in arp_rcv first, and delayed
// proxy requests come back in there through parp_redo. The ioctls change the same table under the
// rtnl lock. arp_init has to fill and start the table before it registers the packet handler.
neigh_output_ops arp_generic_ops = {AF_INET, nullptr, arp_solicit, arp_error_report,
				    neigh_resolve_output, neigh_connected_output, dev_queue_xmit,
				    dev_queue_xmit};
// Chosen by arp_constructor for devices that have build_header_cache. The connected output is
// neigh_resolve_output here too, where arp_generic_ops uses neigh_connected_output.
neigh_output_ops arp_hh_ops = {AF_INET, nullptr, arp_solicit, arp_error_report,
			       neigh_resolve_output, neigh_resolve_output, dev_queue_xmit,
			       dev_queue_xmit};
// For devices without a header function. Their entries are marked NUD_NOARP, so there is nothing
// to solicit or report, and each output goes straight to the device queue.
neigh_output_ops arp_direct_ops = {AF_INET, nullptr, nullptr, nullptr, dev_queue_xmit,
				   dev_queue_xmit, dev_queue_xmit, dev_queue_xmit};
neigh_output_ops arp_broken_ops = {AF_INET, nullptr, arp_solicit, arp_error_report,
				   neigh_compat_output, neigh_compat_output, dev_queue_xmit,
				   dev_queue_xmit};

// Filled by arp_init before the table is started (constant initialisation only: no global
// constructor).
neigh_table arp_tbl;

namespace {

// Link-layer protocol numbers are network order in the records.
constexpr u16 be16(u16 host)
{
	// Swaps the two bytes: ETH_P_ARP, 0x0806, becomes 0x0608. The swap is its own inverse, so
	// arp_process also uses it to bring received fields back to host order.
	return (u16)((host >> 8) | (host << 8));
}

// Route types as the FIB answers them.
constexpr unsigned rtn_unicast = RTN_UNICAST, rtn_local = RTN_LOCAL,
		   rtn_broadcast = RTN_BROADCAST, rtn_multicast = RTN_MULTICAST;

// The device of the output route to daddr on link (held), or the lookup's error.
int output_dev_on_link(u32 daddr, net_device **dev)
{
	rt_cache_entry *rt;
	int err = ip_route_output(&rt, daddr, 0, ROUTE_TOS_ONLINK, 0);
	if (err)
		return err;
	*dev = rt->u.dev;
	// The device gets its own reference before the route is given back, since the route may be all
	// that keeps the pointer valid. The caller drops it with dev_unref.
	if (*dev)
		dev_ref(*dev);
	ip_rt_put(rt);
	return 0;
}

void arp_tbl_setup(neigh_table &t)
{
	t.family = AF_INET;
	t.entry_size = 96;
	t.key_len = 4;
	t.hash = arp_hash;
	t.constructor = arp_constructor;
	t.pconstructor = nullptr;
	t.pdestructor = nullptr;
	t.proxy_redo = parp_redo;
	t.id = "arp_cache";
	// These are the table's own parameters. arp_constructor switches an entry to the arp_parms of
	// its device's in_device when there are some.
	t.parms.tbl = &t;
	t.parms.base_reachable_time = 3000;
	t.parms.retrans_time = 100;
	t.parms.gc_stale_time = 6000;
	t.parms.reachable_time = 3000;
	t.parms.delay_first_probe_time = 500;
	t.parms.unres_qlen = 3;
	t.parms.ucast_solicit = 3;
	t.parms.app_solicit = 0;
	t.parms.mcast_solicit = 3;
	t.parms.anycast_delay = 100;
	t.parms.proxy_delay = 80;
	t.parms.proxy_qlen = 64;
	t.parms.locktime = 100;
	t.gc_interval = 3000;
	t.gc_thresh1 = 128;
	t.gc_thresh2 = 512;
	t.gc_thresh3 = 1024;
}

} // namespace

// The interface index goes into the hash with the address, because an entry belongs to one device
// and the same address may be known on several.
u32 arp_hash(const void *pkey, const net_device *dev)
{
	return arp_hash_of(static_cast<const u8 *>(pkey), dev->ifindex);
}

// A nonzero dir lets a device type without a multicast mapping fall back to its broadcast address,
// which still reaches the group. With dir zero the same case fails with -EINVAL.
int arp_mc_map(u32 addr, u8 *haddr, const net_device *dev, int dir)
{
	int r = arp_mc_map_of(addr, haddr, dev->type);
	if (r == 0)
		return 0;
	if (dir) {
		memcpy(haddr, dev->broadcast, dev->addr_len);
		return 0;
	}
	return -EINVAL;
}

// Runs for a new entry and fails with -EINVAL when the device has no in_device. It sets the
// address type, parameters, state, methods and output. Entries whose hardware address can be told
// without asking get it here and become NUD_NOARP; the others keep their initial state and wait
// for arp_solicit.
int arp_constructor(neighbour *n)
{
	u32 addr;
	memcpy(&addr, n->primary_key, 4);
	net_device *dev = n->dev;
	in_device *idev = in_dev_get(dev);
	if (!idev)
		return -EINVAL;
	n->type = (u8)inet_addr_type(addr);
	if (idev->arp_parms)
		n->parms = idev->arp_parms;
	in_dev_put(idev);

	if (!dev->header) {
		n->nud_state = NUD_NOARP;
		n->ops = &arp_direct_ops;
		n->output = n->ops->queue_xmit;
		return 0;
	}
	// Multicast is tested first, so a group address gets its mapped hardware address even on a
	// loopback or point-to-point device.
	if (n->type == rtn_multicast) {
		n->nud_state = NUD_NOARP;
		arp_mc_map(addr, n->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->hw_addr, dev->addr_len);
	} else if (n->type == rtn_broadcast || (dev->flags & IFF_POINTOPOINT)) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->broadcast, dev->addr_len);
	}
	n->ops = dev->build_header_cache ? &arp_hh_ops : &arp_generic_ops;
	// This has to follow the state choice above: an entry that is already valid starts on the
	// connected output, the others on the resolving one.
	n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
	return 0;
}

// --- sending ----------------------------------------------------------------------------------

void arp_fill_packet(u8 *buf, u16 hw_type, u8 hln, u16 op, const u8 *src_hw, u32 src_ip,
		     const u8 *target_hw, u32 dest_ip)
{
	arp_fill(buf, hw_type, hln, op, src_hw, src_ip, target_hw, dest_ip);
}

// Builds a complete request or reply, or returns null if the device does not do ARP, memory is
// short or the header cannot be built. A null dest_hw means broadcast and a null src_hw means the
// device's own address.
skbuff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip,
		   const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw)
{
	if (dev->flags & IFF_NOARP)
		return nullptr;
	// The 31 covers up to 15 bytes of rounding and the 16 fixed bytes of the packet. For Ethernet,
	// with a 14-byte header and 6-byte addresses, 57 bytes are allocated and 16 reserved, which
	// leaves 41 for the 28-byte packet.
	skbuff *skb = alloc_skb(dev->header_len + 31u + 2u * dev->addr_len, gfp_atomic);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (dev->header_len + 15u) & ~15u);
	skb->nh = skb->data;
	u8 *p = skb_put(skb, (unsigned)arp_packet_len(dev->addr_len));
	skb->dev = dev;
	skb->protocol = be16(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->hw_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev->header && dev->header(skb, dev, (u16)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	arp_fill(p, dev->type, dev->addr_len, (u16)type, src_hw, src_ip, target_hw, dest_ip);
	return skb;
}

void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip,
	      const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw)
{
	if (skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw))
		dev_queue_xmit(skb);
}

// Sends one probe for the entry; n->probes decides how. With the table defaults of 3 unicast and 0
// application probes, counts 0 to 2 give -3 to -1 and go to the address already on record, while
// count 3 gives 0 and is broadcast.
void arp_solicit(neighbour *n, skbuff *skb)
{
	net_device *dev = n->dev;
	u32 target;
	memcpy(&target, n->primary_key, 4);
	u32 saddr = 0;
	if (skb) {
		u32 src;
		// Offset 12 is the source address in the IPv4 header. It is used only if it is local,
		// because a forwarded packet carries another host's address, which must not be announced
		// as ours.
		memcpy(&src, skb->nh + 12, 4);
		if ((unsigned)inet_addr_type(src) == rtn_local)
			saddr = src;
	}
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
	int probes = n->probes - n->parms->ucast_solicit;
	const u8 *dst_ha = nullptr;
	if (probes < 0) {
		if (!(n->nud_state & NUD_VALID))
			printk("<7>trying to ucast probe in NUD_INVALID\n");
		dst_ha = n->ha;
	} else if (probes - n->parms->app_solicit < 0) {
		return; // a user-space resolver's turn; none exists
	}
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_ha, dev->hw_addr, nullptr);
}

// Takes over the packet: the route's link_failure hook, if there is one, sees it before it is
// freed.
void arp_error_report(neighbour *n, skbuff *skb)
{
	if (skb->dst && skb->dst->ops && skb->dst->ops->link_failure)
		skb->dst->ops->link_failure(skb);
	kfree_skb(skb);
}

// Attaches a neighbour to a route once; a second call finds it set and returns 0. The reference
// from the lookup or creation stays with d->neighbour, so it is not released here.
int arp_bind_neighbour(dst *d)
{
	net_device *dev = d->dev;
	if (!dev)
		return -EINVAL;
	if (!d->neighbour) {
		u32 nexthop = rt_entry(d)->gateway;
		// All routes over a loopback or point-to-point device share the entry with key 0, since
		// the next hop makes no difference to the hardware address there.
		if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
			nexthop = 0;
		neighbour *n = neigh_lookup(&arp_tbl, &nexthop, dev);
		if (!n)
			n = neigh_create(&arp_tbl, &nexthop, dev);
		if (is_err(n))
			return ptr_err(n);
		d->neighbour = n;
	}
	return 0;
}

namespace {

// Addresses whose link-layer address needs no resolution: 1 when haddr was filled.
int arp_set_predefined(unsigned addr_hint, u8 *haddr, u32 paddr, net_device *dev)
{
	switch (addr_hint) {
	case rtn_local:
		printk("<7>ARP: arp called for own IP address\n");
		memcpy(haddr, dev->hw_addr, dev->addr_len);
		return 1;
	case rtn_multicast:
		arp_mc_map(paddr, haddr, dev, 1);
		return 1;
	case rtn_broadcast:
		memcpy(haddr, dev->broadcast, dev->addr_len);
		return 1;
	}
	return 0;
}

} // namespace

// Returns 0 with haddr filled and the packet still the caller's. On 1 the packet has been freed or
// handed to neigh_event_send, so the caller must not touch it again.
int arp_find(u8 *haddr, skbuff *skb)
{
	net_device *dev = skb->dev;
	if (!skb->dst) {
		printk("<7>arp_find is called with dst==NULL\n");
		kfree_skb(skb);
		return 1;
	}
	u32 paddr = rt_entry(skb->dst)->gateway;
	if (arp_set_predefined((unsigned)inet_addr_type(paddr), haddr, paddr, dev))
		return 0;
	neighbour *n = neigh_lookup(&arp_tbl, &paddr, dev);
	if (!n)
		n = neigh_create(&arp_tbl, &paddr, dev);
	if (is_err(n)) {
		kfree_skb(skb);
		return 1;
	}
	n->used = (u32)jiffies;
	if ((n->nud_state & NUD_VALID) || neigh_event_send(n, skb) == 0) {
		// Holding off bottom halves keeps a received ARP packet from changing the address halfway
		// through the copy.
		local_bh_disable();
		memcpy(haddr, n->ha, dev->addr_len);
		local_bh_enable();
		neigh_release(n);
		return 0;
	}
	neigh_release(n);
	return 1;
}

void arp_ifdown(net_device *dev)
{
	neigh_ifdown(&arp_tbl, dev);
}

// --- receiving --------------------------------------------------------------------------------

namespace {

// 1: do not answer (the reply would leave through another device).
int arp_filter(u32 sip, u32 tip, net_device *dev)
{
	rt_cache_entry *rt;
	if (ip_route_output(&rt, sip, tip, 0, 0) < 0)
		return 1;
	int flag = 0;
	if (rt->u.dev != dev) {
		NET_INC_STATS(ArpFilter);
		flag = 1;
	}
	ip_rt_put(rt);
	return flag;
}

// Owns the packet: it is freed at out, except when it is queued for a delayed proxy answer.
// arp_rcv must have checked the lengths already, as the fields are read here without further
// tests.
int arp_process(skbuff *skb)
{
	net_device *dev = skb->dev;
	in_device *idev = in_dev_get(dev);
	auto *arp = reinterpret_cast<arphdr *>(skb->nh);
	int hln = dev->addr_len;
	if (!idev)
		goto out;
	if (arp->ar_pro != be16(ETH_P_IP) || be16(arp->ar_hrd) != dev->type)
		goto out;
	{
		// The inner block keeps these initialised locals out of scope at the out label; C++ does
		// not allow a goto to jump past an initialisation into their scope.
		u16 op = be16(arp->ar_op);
		if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
			goto out;
		u8 *p = reinterpret_cast<u8 *>(arp + 1);
		const u8 *sha = p;
		u32 sip, tip;
		// The body is sender hardware, sender IP, target hardware, target IP. With 6-byte
		// addresses sip is at offset 6 and tip at 2 * 6 + 4 = 16.
		memcpy(&sip, p + hln, 4);
		memcpy(&tip, p + 2 * hln + 4, 4);
		if (ipv4_loopback(tip) || ipv4_multicast(tip))
			goto out;
		if (dev->type == 15)
			sha = dev->broadcast;

		// Leaving here keeps address 0 from becoming a key in the table. The reply names tip as
		// both its source and its target.
		if (sip == 0) {
			// An address-conflict probe: answered for a local address, never cached.
			if (op == ARPOP_REQUEST && (unsigned)inet_addr_type(tip) == rtn_local)
				arp_send(ARPOP_REPLY, ETH_P_ARP, tip, dev, tip, sha, dev->hw_addr,
					 dev->hw_addr);
			goto out;
		}

		if (op == ARPOP_REQUEST) {
			// Routing the request as if it were a packet from sip to tip tells whether tip is
			// local or reached through another device, which are the two cases that can be
			// answered.
			if (ip_route_input(skb, tip, sip, 0, dev) == 0) {
				rt_cache_entry *rt = rt_entry(skb->dst);
				unsigned rtype = rt->route_type;
				net_device *rdev = rt->u.dev;
				if (rtype == rtn_local) {
					// The requester is recorded before the answer goes out, as it will probably be
					// talked to next. Without an entry no reply is sent.
					neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
					if (n) {
						bool dont_send = IN_DEV_ARPFILTER(idev) &&
								 arp_filter(sip, tip, dev);
						if (!dont_send)
							arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha,
								 dev->hw_addr, sha);
						neigh_release(n);
					}
					goto out;
				}
				// A proxy answer needs forwarding on, a unicast route that leaves by another
				// device, and either proxy_arp for this interface or a published entry for this
				// very address.
				if (IN_DEV_FORWARD(idev) && rtype == rtn_unicast && rdev != dev &&
				    (IN_DEV_PROXY_ARP(idev) || pneigh_lookup(&arp_tbl, &tip, dev, 0))) {
					if (neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev))
						neigh_release(n);
					if (skb->stamp.tv_sec == 0 || skb->pkt_type == PACKET_HOST ||
					    idev->arp_parms->proxy_delay == 0) {
						arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha,
							 dev->hw_addr, sha);
					} else {
						// The queue owns the packet from here, so this path returns without
						// passing the kfree_skb at out. It does have to drop the in_device
						// reference itself.
						pneigh_enqueue(&arp_tbl, idev->arp_parms, skb);
						in_dev_put(idev);
						return 0;
					}
					goto out;
				}
			}
		}

		// Only an existing entry is updated; traffic between other hosts does not create one. A
		// reply addressed to this host proves the sender reachable, while anything else leaves the
		// entry merely stale. With a locktime of 100, an entry updated 40 jiffies ago gets
		// override 0 and one updated 100 ago gets 1.
		if (neighbour *n = neigh_lookup(&arp_tbl, &sip, dev)) {
			u8 state = skb->pkt_type == PACKET_HOST && op == ARPOP_REPLY ? NUD_REACHABLE
										   : NUD_STALE;
			// Of several replies in quick succession the first wins.
			int override = (long)(jiffies - n->updated) >= (long)n->parms->locktime;
			neigh_update(n, sha, state, override, 1);
			neigh_release(n);
		}
	}
out:
	if (idev)
		in_dev_put(idev);
	kfree_skb(skb);
	return 0;
}

} // namespace

// Checks a packet and makes it private before arp_process reads it. The packet is consumed on each
// path. pt is not used, which is what lets parp_redo pass null.
int arp_rcv(skbuff *skb, net_device *dev, packet_type *pt)
{
	if (skb->len < sizeof(arphdr))
		goto drop;
	{
		auto *arp = reinterpret_cast<arphdr *>(skb->nh);
		// The address length must equal the device's, because arp_process computes its field
		// offsets from dev->addr_len and not from the packet.
		if (arp->ar_hln != dev->addr_len || (dev->flags & IFF_NOARP) ||
		    skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK ||
		    arp->ar_pln != 4 || !__in_dev_get(dev))
			goto drop;
	}
	// Other holders may still be reading a shared packet, and linearizing or routing it would
	// change it under them. The original is released even when the clone fails.
	if (skb_shared(skb)) {
		skbuff *c = skb_clone(skb, gfp_atomic);
		kfree_skb(skb);
		if (!c)
			return 0;
		skb = c;
	}
	if (skb_is_nonlinear(skb) && skb_linearize(skb, gfp_atomic) != 0)
		goto drop;
	// The first test covered only the fixed header. This one covers the addresses too, 28 bytes in
	// all for Ethernet.
	if (skb->len < (unsigned)arp_packet_len(dev->addr_len))
		goto drop;
	return arp_process(skb);
drop:
	kfree_skb(skb);
	return 0;
}

void parp_redo(skbuff *skb)
{
	arp_rcv(skb, skb->dev, nullptr);
}

// --- the ARP ioctls ---------------------------------------------------------------------------

namespace {

// Skips the two port bytes with which sockaddr_in begins its data; the address follows in network
// order.
u32 req_ip(const arpreq_sockaddr &a)
{
	u32 v;
	memcpy(&v, a.sa_data + 2, 4);
	return v;
}

// Runs under the rtnl lock. With ATF_PUBL a full mask publishes one address and a zero mask turns
// on proxy_arp for the device, or globally without one. Otherwise it sets an ordinary entry,
// finding the device through the route when none was named.
int arp_req_set(arpreq *r, net_device *dev)
{
	u32 ip = req_ip(r->arp_pa);
	if (r->arp_flags & ATF_PUBL) {
		u32 mask = req_ip(r->arp_netmask);
		if (mask && mask != 0xffffffffu)
			return -EINVAL;
		if (!dev && (r->arp_flags & ATF_COM)) {
			dev = dev_getbyhwaddr(r->arp_ha.sa_family, r->arp_ha.sa_data);
			if (!dev)
				return -ENODEV;
		}
		if (mask) {
			if (!pneigh_lookup(&arp_tbl, &ip, dev, 1))
				return -ENOBUFS;
			return 0;
		}
		if (dev) {
			in_device *idev = __in_dev_get(dev);
			if (!idev)
				return -ENXIO;
			idev->cnf.proxy_arp = 1;
			return 0;
		}
		ipv4_devconf.proxy_arp = 1;
		return 0;
	}
	// A permanent entry is pointless without a hardware address, so this makes neigh_update below
	// receive the caller's address and not null.
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	net_device *held = nullptr;
	if (!dev) {
		int err = output_dev_on_link(ip, &held);
		if (err < 0)
			return err;
		if (!held)
			return -EINVAL;
		dev = held;
	}
	int err;
	if (r->arp_ha.sa_family != dev->type) {
		err = -EINVAL;
	} else {
		neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
		if (!n)
			n = neigh_create(&arp_tbl, &ip, dev);
		if (is_err(n)) {
			err = ptr_err(n);
		} else {
			err = neigh_update(n, (r->arp_flags & ATF_COM) ? r->arp_ha.sa_data : nullptr,
					   (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE, 1, 0);
			neigh_release(n);
		}
	}
	if (held)
		dev_unref(held);
	return err;
}

// dev cannot be null here, because arp_ioctl refuses SIOCGARP without a device name.
int arp_req_get(arpreq *r, net_device *dev)
{
	u32 ip = req_ip(r->arp_pa);
	neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n)
		return -ENXIO;
	{
		// The address and the state are read together, so the answer does not mix values from
		// before and after an update.
		local_bh_disable();
		memcpy(r->arp_ha.sa_data, n->ha, dev->addr_len);
		r->arp_flags = arp_state_to_flags(n->nud_state);
		local_bh_enable();
	}
	r->arp_ha.sa_family = dev->type;
	memcpy(r->arp_dev, dev->name, IFNAMSIZ);
	neigh_release(n);
	return 0;
}

int arp_req_delete(arpreq *r, net_device *dev)
{
	u32 ip = req_ip(r->arp_pa);
	if (r->arp_flags & ATF_PUBL) {
		u32 mask = req_ip(r->arp_netmask);
		if (mask == 0xffffffffu)
			return pneigh_delete(&arp_tbl, &ip, dev);
		if (mask)
			return -EINVAL;
		if (dev) {
			in_device *idev = __in_dev_get(dev);
			if (!idev)
				return -ENXIO;
			idev->cnf.proxy_arp = 0;
			return 0;
		}
		ipv4_devconf.proxy_arp = 0;
		return 0;
	}
	net_device *held = nullptr;
	if (!dev) {
		int err = output_dev_on_link(ip, &held);
		if (err < 0)
			return err;
		if (!held)
			return -EINVAL;
		dev = held;
	}
	// This value stands when there is no entry and also when the entry is NUD_NOARP.
	int err = -ENXIO;
	if (neighbour *n = neigh_lookup(&arp_tbl, &ip, dev)) {
		// Only an address that needs no resolution is not the administrator's to fail; an
		// entry nothing has used yet (state none) is failed like any other.
		if (n->nud_state != NUD_NOARP)
			err = neigh_update(n, nullptr, NUD_FAILED, 1, 0);
		neigh_release(n);
	}
	if (held)
		dev_unref(held);
	return err;
}

} // namespace

int arp_ioctl(unsigned cmd, user_ptr<void> arg)
{
	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCGARP:
		break;
	default:
		return -EINVAL;
	}
	arpreq r;
	if (copy_from_user(&r, arg, sizeof r))
		return -EFAULT;
	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	// The netmask and do-not-publish flags have a meaning only for published entries.
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	// Without an explicit mask the request is for one address. The two helpers therefore see a
	// zero mask only when the caller asked for it.
	if (!(r.arp_flags & ATF_NETMASK)) {
		u32 all = 0xffffffffu;
		memcpy(r.arp_netmask.sa_data + 2, &all, 4);
	}
	// __dev_get_by_name is not paired with a release here; the device found is used only while
	// this lock is held.
	rtnl_lock();
	int err = 0;
	net_device *dev = nullptr;
	r.arp_dev[IFNAMSIZ - 1] = 0;
	if (r.arp_dev[0]) {
		dev = __dev_get_by_name(r.arp_dev);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
		if (!r.arp_ha.sa_family)
			r.arp_ha.sa_family = dev->type;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type) {
			err = -EINVAL;
			goto out;
		}
	} else if (cmd == SIOCGARP) {
		err = -ENODEV;
		goto out;
	}
	switch (cmd) {
	case SIOCDARP:
		err = arp_req_delete(&r, dev);
		break;
	case SIOCSARP:
		err = arp_req_set(&r, dev);
		break;
	case SIOCGARP:
		err = arp_req_get(&r, dev);
		if (!err && copy_to_user(arg, &r, sizeof r))
			err = -EFAULT;
		break;
	}
out:
	rtnl_unlock();
	return err;
}

// --- /proc/net/arp ----------------------------------------------------------------------------

int arp_get_info(char *buffer, char **start, long offset, int length)
{
	int len = sprintf(buffer, "IP address       HW type     Flags       HW address            "
				  "Mask     Device\n");
	long pos = len;
	long begin = 0;
	char hw[28];
	char ip[16];
	// Tracks the window of the listing that was asked for. begin is the file position of the
	// buffer's start, and text wholly before offset is dropped. With offset 200, length 30 and
	// 80-byte lines, position 160 empties the buffer; the next line reaches 240, beyond 230, and
	// ends the walk. The result starts 40 bytes into the buffer and is cut to 30.
	auto emit = [&](int n) {
		len += n;
		pos = begin + len;
		if (pos < offset) {
			len = 0;
			begin = pos;
		}
		return pos > offset + length;
	};
	local_bh_disable();
	bool full = false;
	for (int i = 0; i <= NEIGH_HASHMASK && !full; i++) {
		for (neighbour *n = arp_tbl.hash_buckets[i]; n && !full; n = n->next) {
			if (n->nud_state == NUD_NONE || (n->nud_state & NUD_NOARP))
				continue;
			net_device *dev = n->dev;
			arp_format_hw(hw, n->ha, dev->addr_len);
			u32 key;
			memcpy(&key, n->primary_key, 4);
			ipv4_format(ip, key);
			full = emit(sprintf(buffer + len, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip,
					    dev->type, arp_state_to_flags(n->nud_state), hw, dev->name));
		}
	}
	// Published entries have no hardware address of their own, so zeros are shown; one without a
	// device is listed with "*".
	for (int i = 0; i <= PNEIGH_HASHMASK && !full; i++) {
		for (pneigh_entry *p = arp_tbl.phash_buckets[i]; p && !full; p = p->next) {
			u32 key;
			memcpy(&key, p->key, 4);
			ipv4_format(ip, key);
			full = emit(sprintf(buffer + len, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip,
					    p->dev ? p->dev->type : 0, ATF_PERM | ATF_PUBL,
					    "00:00:00:00:00:00", p->dev ? p->dev->name : "*"));
		}
	}
	local_bh_enable();
	*start = buffer + (offset - begin);
	len -= (int)(offset - begin);
	if (len > length)
		len = length;
	// A read beyond the end of the listing gives a negative length; 0 tells the reader that there
	// is no more.
	if (len < 0)
		len = 0;
	return len;
}

// --- start-up ---------------------------------------------------------------------------------

namespace {
int arp_rcv_handler(skbuff *skb, net_device *dev, packet_type *pt)
{
	return arp_rcv(skb, dev, pt);
}
int arp_new_style; // the handler's data: a new-style handler, served the shared packet
packet_type arp_packet_type = {be16(ETH_P_ARP), nullptr, arp_rcv_handler, &arp_new_style,
			       nullptr};
} // namespace

// The table is filled before neigh_table_init uses it, and both come before dev_add_pack, after
// which packets can arrive at once.
void arp_init()
{
	arp_tbl_setup(arp_tbl);
	neigh_table_init(&arp_tbl);
	dev_add_pack(&arp_packet_type);
	if (proc_entry *e = create_proc_entry("arp", 0, proc_net))
		e->get_info = arp_get_info;
	neigh_sysctl_register(nullptr, &arp_tbl.parms, 5, 17, "ipv4");
}
