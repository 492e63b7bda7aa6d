// The FIB's face to the rest of the system: the local and main tables, route lookup and
// reverse-path validation, the type and owner of an address, route requests from routing
// netlink and the route ioctls, the kernel's own routes for interface addresses kept in step with
// addresses and devices, and /proc/net/route.
#include <abi/if.h>
#include <asm/uaccess.h>
#include <tavro/cred.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/arp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/netlink.h>
#include <tavro/net/route.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/skbuff.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/user.h>

#include "fib_internal.h"

// Answers address and route questions from two tables, local first and main second, and turns
// requests and events into inserts, removals and flushes on them. Netlink requests arrive with
// their attributes ready, ioctl records are converted into that same form, and fib_magic builds it
// for interface addresses, so all three end in a table's insert and remove hooks. The address and
// device notifiers drive the add, delete and disable functions, where fib_sync_down followed by
// fib_flush clears dead routes. ip_fib_init sets both table pointers, which can be null and are
// tested before use. A successful lookup leaves a reference in the result that the caller must
// put.
fib_route_table *local_table;
fib_route_table *main_table;

// Any nonzero answer from the local table, an error as much as a plain miss, moves on to main, so
// a table's own error code is not passed on: the caller sees 0 or -ENETUNREACH.
int fib_lookup_route(const route_key *key, fib_result *res)
{
	if (local_table && local_table->lookup(local_table, key, res) == 0)
		return 0;
	if (main_table && main_table->lookup(main_table, key, res) == 0)
		return 0;
	return -ENETUNREACH;
}

// Classifies by fixed address ranges first and then by the local table alone. RTN_UNICAST
// therefore means only that the address is not one of ours or a known broadcast; it does not say
// that a route to it exists.
int inet_addr_type(u32 addr)
{
	if (ip_zeronet(addr) || ip_badclass(addr))
		return RTN_BROADCAST;
	if (ip_multicast(addr))
		return RTN_MULTICAST;
	if (!local_table)
		return RTN_BROADCAST;
	route_key key = {addr, 0, 0, 0, 0, 0};
	fib_result res = {};
	if (local_table->lookup(local_table, &key, &res) == 0) {
		// The type is copied out before the put, because the result must not be used once its
		// reference is gone.
		int type = res.type;
		fib_res_put(&res);
		return type;
	}
	return RTN_UNICAST;
}

// Returns the device that owns a local address with a reference held for the caller, or null if
// the address is not local.
net_device *ip_dev_find(u32 addr)
{
	if (!local_table)
		return nullptr;
	route_key key = {addr, 0, 0, 0, 0, 0};
	fib_result res = {};
	if (local_table->lookup(local_table, &key, &res))
		return nullptr;
	net_device *dev = nullptr;
	// The device pointer comes from the route's information record, so its own reference is taken
	// before the record is put.
	if (res.type == RTN_LOCAL && (dev = res.fi->nh.dev) != nullptr)
		dev_ref(dev);
	fib_res_put(&res);
	return dev;
}

// Looks up the route back to the sender and compares its device with the one the packet came in
// on. Returns a negative error to reject, 1 if the next hop's scope is host or narrower, and 0
// otherwise. The preferred local address goes to spec_dst, which stays unwritten on the early
// rejections.
int fib_validate_source(u32 src, u32 dst, u8 tos, int oif, net_device *dev, u32 *spec_dst,
			u32 *itag)
{
	in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return -EINVAL;
	// Both facts are read while the reference is held, since in_dev must not be touched after the
	// put.
	bool no_addr = !in_dev->ifa_list;
	bool rpf = IN_DEV_RPFILTER(in_dev);
	in_dev_put(in_dev);

	// The roles are swapped: the packet's source becomes the destination to look up, because the
	// question is how a reply would travel.
	route_key key = {src, dst, oif, 0, tos, RT_SCOPE_UNIVERSE};
	fib_result res = {};
	if (fib_lookup_route(&key, &res) == 0) {
		// A source that resolves to a local, broadcast or unreachable route cannot belong to a
		// real sender.
		if (res.type != RTN_UNICAST) {
			fib_res_put(&res);
			return -EINVAL;
		}
		*spec_dst = fib_res_prefsrc(&res);
		if (itag)
			*itag = 0;
		if (res.fi->nh.dev == dev) {
			int direct = res.fi->nh.nh_scope >= RT_SCOPE_HOST;
			fib_res_put(&res);
			return direct;
		}
		fib_res_put(&res);
		// The best route back leaves through another device. With filtering on, that is a
		// rejection; without it, a second lookup tied to the incoming device tries to find a
		// better spec_dst. If that one fails, the spec_dst of the first lookup stands and 0 is
		// returned.
		if (!no_addr) {
			if (rpf)
				return -EINVAL;
			key.oif = dev->ifindex;
			int ret = 0;
			if (fib_lookup_route(&key, &res) == 0) {
				if (res.type == RTN_UNICAST) {
					*spec_dst = fib_res_prefsrc(&res);
					ret = res.fi->nh.nh_scope >= RT_SCOPE_HOST;
				}
				fib_res_put(&res);
			}
			return ret;
		}
	}
	// The last resort: no route back, or a device without addresses.
	if (rpf)
		return -EINVAL;
	*spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
	if (itag)
		*itag = 0;
	return 0;
}

// --- route requests ------------------------------------------------------------------------------

// Every attribute present must carry at least 4 bytes; then the slots point at the payloads
// (the nested ones at the attribute).
static int inet_check_attr(rtattr **rta)
{
	// Attribute numbers start at 1 while the array starts at 0, hence the i - 1. The length is
	// checked before the slot is moved past the header, as the header can no longer be reached
	// through the slot afterwards.
	for (int i = 1; i <= RTA_MAX; i++) {
		rtattr *attr = rta[i - 1];
		if (!attr)
			continue;
		if (attr->length < sizeof(rtattr) + 4)
			return -EINVAL;
		if (i != RTA_METRICS && i != RTA_MULTIPATH)
			rta[i - 1] = attr + 1;
	}
	return 0;
}

// A missing table means there is nothing to delete, so the answer is -ESRCH, where the insert path
// reports -ENOBUFS. inet_check_attr rewrites the slots in place and so must run just once per
// request.
int inet_rtm_delroute(skbuff *skb, netlink_header *nlh, rtattr **rta)
{
	auto *r = reinterpret_cast<rtmsg *>(nlh + 1);
	if (inet_check_attr(rta))
		return -EINVAL;
	fib_route_table *tb = fib_get_table(r->rtm_table);
	if (!tb)
		return -ESRCH;
	return tb->remove(tb, r, rta, nlh, skb ? nl_cb(skb) : nullptr);
}

int inet_rtm_newroute(skbuff *skb, netlink_header *nlh, rtattr **rta)
{
	auto *r = reinterpret_cast<rtmsg *>(nlh + 1);
	if (inet_check_attr(rta))
		return -EINVAL;
	fib_route_table *tb = fib_get_table(r->rtm_table);
	if (!tb)
		return -ENOBUFS;
	return tb->insert(tb, r, rta, nlh, skb ? nl_cb(skb) : nullptr);
}

// Dumps the tables over several calls, keeping its place in cb->args: table in 0, zone in 1,
// bucket in 2 and node in 3. A request with RTM_F_CLONED set asks for the routing cache instead;
// its length is checked first because the flags lie behind the netlink header.
int inet_dump_fib(skbuff *skb, netlink_dump_callback *cb)
{
	if (cb->header->length >= NETLINK_HDRLEN + sizeof(rtmsg) &&
	    (reinterpret_cast<rtmsg *>(cb->header + 1)->rtm_flags & RTM_F_CLONED))
		return ip_rt_dump(skb, cb);
	int s_t = cb->args[0];
	if (s_t == 0)
		s_t = cb->args[0] = RT_TABLE_MAIN;
	int t;
	for (t = s_t; t <= RT_TABLE_LOCAL; t++) {
		if (t < s_t)
			continue;
		// The saved zone, bucket and node belong to the table where the last call stopped, so they
		// are cleared on moving to a later one.
		if (t > s_t)
			cb->args[1] = cb->args[2] = cb->args[3] = 0;
		fib_route_table *tb = fib_get_table(t);
		if (!tb)
			continue;
		if (tb->dump(tb, skb, cb) < 0)
			break;
	}
	// After a full buffer this is the table to resume; after a complete run it is one past
	// RT_TABLE_LOCAL, so the next call adds nothing and the dump ends.
	cb->args[0] = t;
	return (int)skb->len;
}

// --- the route ioctls -----------------------------------------------------------------------------

static int bit_count(u32 m)
{
	// Each m & (m - 1) clears the lowest set bit, so the loop runs once per set bit, and byte
	// order does not matter.
	int n = 0;
	for (; m; m &= m - 1)
		n++;
	return n;
}

// Rewrites an ioctl record as a netlink request. The attribute slots point into *r, the device and
// its address entry instead of holding copies, so the record must outlive the request and the rtnl
// lock must be held until the table call is done. The metrics block is the one allocation, and the
// caller frees it.
int fib_convert_rtentry(int cmd, netlink_header *nl, rtmsg *rtm, rtattr **rta,
			route_ioctl_record *r)
{
	memset(rtm, 0, sizeof *rtm);
	// Cleared before the first return, since ip_rt_ioctl frees the metrics slot on failure as
	// well.
	memset(rta, 0, sizeof(rtattr *) * RTA_MAX);
	if (r->dst.family != 2)
		return -EAFNOSUPPORT;

	int plen = 32;
	if (!(r->flags & RTF_HOST)) {
		u32 mask = r->genmask.addr;
		if (r->genmask.family != 2 && (r->genmask.family || mask))
			return -EAFNOSUPPORT;
		u32 inv = ~ntohl(mask);
		if ((inv & (inv + 1)) != 0 || (r->dst.addr & ~mask))
			return -EINVAL;
		plen = bit_count(mask);
	}

	nl->length = NETLINK_HDRLEN + sizeof(rtmsg);
	nl->pid = 0;
	nl->sequence = 0;
	if (cmd == SIOCDELRT) {
		nl->type = RTNL_DEL_ROUTE;
		nl->flags = 0;
	} else {
		nl->type = RTNL_NEW_ROUTE;
		nl->flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
		rtm->rtm_protocol = RTPROT_BOOT;
	}
	rtm->rtm_dst_len = (u8)plen;
	fib_attr_set(rta, RTA_DST, &r->dst.addr);
	if (r->metric) {
		// The ioctl metric is one higher than the priority, so 0 can mean "not given" and 1
		// becomes priority 0. The value is parked in pad3 because the attribute needs storage that
		// lives as long as the record.
		r->pad3 = (u32)(r->metric - 1);
		fib_attr_set(rta, RTA_PRIORITY, &r->pad3);
	}
	// A reject route needs neither device nor gateway, so the rest of the record is ignored.
	if (r->flags & RTF_REJECT) {
		rtm->rtm_scope = RT_SCOPE_HOST;
		rtm->rtm_type = RTN_UNREACHABLE;
		return 0;
	}
	// RT_SCOPE_NOWHERE marks the scope as undecided. An add settles it below, while a delete can
	// leave it, and fn_hash_delete then accepts a route of whatever scope.
	rtm->rtm_scope = RT_SCOPE_NOWHERE;
	rtm->rtm_type = RTN_UNICAST;

	if (r->dev) {
		char devname[IFNAMSIZ];
		if (copy_from_user(devname, user_ptr<const void>((unsigned long)r->dev),
				   IFNAMSIZ - 1))
			return -EFAULT;
		// At most IFNAMSIZ - 1 bytes were copied, so the last byte is free for the terminator.
		devname[IFNAMSIZ - 1] = 0;
		// For a name like "eth0:1" the device is looked up as "eth0", and the full label is then
		// restored to search the address list.
		char *colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		net_device *dev = __dev_get_by_name(devname);
		if (!dev)
			return -ENODEV;
		fib_attr_set(rta, RTA_OIF, &dev->ifindex);
		if (colon) {
			// An alias label names the preferred source.
			*colon = ':';
			in_device *in_dev = __in_dev_get(dev);
			if (!in_dev)
				return -ENODEV;
			inet_ifa *ifa;
			for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
				if (strcmp(ifa->ifa_label, devname) == 0)
					break;
			if (!ifa)
				return -ENODEV;
			fib_attr_set(rta, RTA_PREFSRC, &ifa->ifa_local);
		}
	}

	if (r->gateway.family == 2 && r->gateway.addr) {
		fib_attr_set(rta, RTA_GATEWAY, &r->gateway.addr);
		// Only a gateway that is neither local, broadcast nor multicast widens the scope to
		// universe.
		if ((r->flags & RTF_GATEWAY) && inet_addr_type(r->gateway.addr) == RTN_UNICAST)
			rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	}
	if (cmd == SIOCDELRT)
		return 0;
	if ((r->flags & RTF_GATEWAY) && !fib_attr(rta, RTA_GATEWAY))
		return -EINVAL;
	// No usable gateway was named, so the destination is taken to be directly on the link.
	if (rtm->rtm_scope == RT_SCOPE_NOWHERE)
		rtm->rtm_scope = RT_SCOPE_LINK;

	if (r->flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		// Room for three metrics; what is not given stays out.
		auto *mx = static_cast<rtattr *>(kmalloc(4 + 3 * 8, (int)gfp_kernel));
		if (!mx)
			return -ENOMEM;
		mx->type = RTA_METRICS;
		mx->length = sizeof(rtattr);
		// Appends one 8 byte metric, a 4 byte header and a 4 byte value, at the current end of the
		// block. The length grows from 4 to 12, 20 and at most 28, which is exactly the space
		// allocated.
		auto put = [mx](u16 type, u32 value) {
			auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<u8 *>(mx) + mx->length);
			a->type = type;
			a->length = 8;
			memcpy(a + 1, &value, 4);
			mx->length = (u16)(mx->length + 8);
		};
		if (r->flags & RTF_MTU)
			put(RTAX_ADVMSS, r->mtu - 40);
		if (r->flags & RTF_WINDOW)
			put(RTAX_WINDOW, r->window);
		if (r->flags & RTF_IRTT)
			put(RTAX_RTT, (u32)r->irtt << 3);
		rta[RTA_METRICS - 1] = mx;
	}
	return 0;
}

// Needs CAP_NET_ADMIN for both commands. Conversion and table change share one hold of the rtnl
// lock, because the converted request points into live device data.
int ip_rt_ioctl(unsigned cmd, unsigned long arg)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	route_ioctl_record r;
	if (copy_from_user(&r, user_ptr<const void>(arg), sizeof r))
		return -EFAULT;

	struct {
		netlink_header h;
		rtmsg m;
	} req;
	rtattr *rta[RTA_MAX];
	rtnl_lock();
	int err = fib_convert_rtentry((int)cmd, &req.h, &req.m, rta, &r);
	if (err == 0) {
		fib_route_table *tb = fib_get_table(req.m.rtm_table);
		if (cmd == SIOCDELRT)
			err = tb ? tb->remove(tb, &req.m, rta, &req.h, nullptr) : -ESRCH;
		else
			err = tb ? tb->insert(tb, &req.m, rta, &req.h, nullptr) : -ENOBUFS;
	}
	// The slot is null unless metrics were built, and kfree accepts null.
	kfree(rta[RTA_METRICS - 1]);
	rtnl_unlock();
	return err;
}

// --- the kernel's routes of interface addresses --------------------------------------------------

void fib_magic(int cmd, int type, u32 dst, int dst_len, inet_ifa *ifa)
{
	// Unicast network routes go to main; local and broadcast ones go to the local table, where
	// inet_addr_type and ip_dev_find look for them.
	fib_route_table *tb = type == RTN_UNICAST ? main_table : local_table;
	if (!tb)
		return;
	struct {
		netlink_header h;
		rtmsg m;
	} req = {};
	rtattr *rta[RTA_MAX] = {};
	req.h.length = NETLINK_HDRLEN + sizeof(rtmsg);
	req.h.type = (u16)cmd;
	// With the append flag a new route lands behind others of equal prefix and priority. The
	// table's result is dropped, so an -EEXIST for a route already present is ignored.
	req.h.flags = NETLINK_F_REQUEST | NETLINK_F_CREATE | NETLINK_F_APPEND;
	req.m.rtm_dst_len = (u8)dst_len;
	req.m.rtm_table = tb->id;
	// On removal type, scope and protocol are all given, so fn_hash_delete passes over routes that
	// were added under another protocol.
	req.m.rtm_protocol = RTPROT_KERNEL;
	req.m.rtm_scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
	req.m.rtm_type = (u8)type;
	fib_attr_set(rta, RTA_DST, &dst);
	fib_attr_set(rta, RTA_PREFSRC, &ifa->ifa_local);
	fib_attr_set(rta, RTA_OIF, &ifa->ifa_dev->dev->ifindex);
	if (cmd == RTNL_NEW_ROUTE)
		tb->insert(tb, &req.m, rta, &req.h, nullptr);
	else
		tb->remove(tb, &req.m, rta, &req.h, nullptr);
}

void fib_add_ifaddr(inet_ifa *ifa)
{
	in_device *in_dev = ifa->ifa_dev;
	net_device *dev = in_dev->dev;
	inet_ifa *prim = ifa;
	u32 mask = ifa->ifa_mask;
	u32 addr = ifa->ifa_local;
	u32 prefix = ifa->ifa_address & mask;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, prefix, mask);
		if (!prim) {
			printk("<7>fib_add_ifaddr: bug: prim == NULL\n");
			return;
		}
	}
	fib_magic(RTNL_NEW_ROUTE, RTN_LOCAL, addr, 32, prim);
	// On a device that is down only the local route is made. NETDEV_UP calls this again for each
	// address and adds the others.
	if (!(dev->flags & IFF_UP))
		return;
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xFFFFFFFFu)
		fib_magic(RTNL_NEW_ROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!ip_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		fib_magic(RTNL_NEW_ROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST,
			  prefix, ifa->ifa_prefixlen, prim);
		// The network's own broadcast routes, unless the net is too small to have them.
		if (ifa->ifa_prefixlen < 31) {
			fib_magic(RTNL_NEW_ROUTE, RTN_BROADCAST, prefix, 32, prim);
			fib_magic(RTNL_NEW_ROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

void fib_del_ifaddr(inet_ifa *ifa)
{
	in_device *in_dev = ifa->ifa_dev;
	net_device *dev = in_dev->dev;
	inet_ifa *prim = ifa;
	u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	u32 any = ifa->ifa_address & ifa->ifa_mask;
	constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
	unsigned ok = 0;

	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		fib_magic(RTNL_DEL_ROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any,
			  ifa->ifa_prefixlen, prim);
	} else {
		// The routes were added with the primary as preferred source, so the removal has to name
		// the same one.
		prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
		if (!prim) {
			printk("<7>fib_del_ifaddr: bug: prim == NULL\n");
			return;
		}
	}

	// What the remaining addresses still use.
	for (inet_ifa *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1 == ifa)
			continue;
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
		// A remaining primary also has its network's broadcast routes (all-zeros and all-ones
		// host), which no broadcast field records: a secondary going must not take them.
		u32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
		u32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_prefixlen < 31 &&
		    !ip_zeronet(any1)) {
			if (ifa->ifa_broadcast == any1 || ifa->ifa_broadcast == brd1)
				ok |= BRD_OK;
			if (brd == any1 || brd == brd1)
				ok |= BRD1_OK;
			if (any == any1 || any == brd1)
				ok |= BRD0_OK;
		}
	}
	if (!(ok & BRD_OK))
		fib_magic(RTNL_DEL_ROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!(ok & BRD1_OK))
		fib_magic(RTNL_DEL_ROUTE, RTN_BROADCAST, brd, 32, prim);
	if (!(ok & BRD0_OK))
		fib_magic(RTNL_DEL_ROUTE, RTN_BROADCAST, any, 32, prim);
	if (!(ok & LOCAL_OK)) {
		fib_magic(RTNL_DEL_ROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
		// The address may still be local elsewhere; if not, routes preferring it are dead.
		if (inet_addr_type(ifa->ifa_local) != RTN_LOCAL &&
		    fib_sync_down(ifa->ifa_local, nullptr, 0))
			fib_flush();
	}
}

// Removes dead routes and zombies from both tables and returns how many went. The routing cache is
// flushed only if something was removed.
int fib_flush()
{
	int flushed = 0;
	if (main_table)
		flushed += main_table->flush(main_table);
	if (local_table)
		flushed += local_table->flush(local_table);
	if (flushed)
		rt_cache_flush(-1);
	return flushed;
}

// Takes IP routing off a device: routes through it are marked dead and flushed, then its ARP
// entries are dropped. The cache is flushed here even if no route died.
void fib_disable_ip(net_device *dev, int force)
{
	if (fib_sync_down(0, dev, force))
		fib_flush();
	rt_cache_flush(0);
	arp_ifdown(dev);
}

static int fib_inetaddr_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *ifa = static_cast<inet_ifa *>(ptr);
	switch (event) {
	case NETDEV_UP_ADDR:
		fib_add_ifaddr(ifa);
		rt_cache_flush(-1);
		break;
	case NETDEV_DOWN_ADDR:
		fib_del_ifaddr(ifa);
		// An empty list means the last address has gone, so everything routed through the device
		// goes as well.
		if (!ifa->ifa_dev->ifa_list)
			fib_disable_ip(ifa->ifa_dev->dev, 1);
		else
			rt_cache_flush(-1);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = static_cast<net_device *>(ptr);
	in_device *in_dev = __in_dev_get(dev);
	if (!in_dev)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_UP:
		for (inet_ifa *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			fib_add_ifaddr(ifa);
		rt_cache_flush(-1);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, 0);
		break;
	case NETDEV_UNREGISTER:
		fib_disable_ip(dev, 1);
		break;
	// The routes stay as they are; only cached results are discarded.
	case NETDEV_CHANGE:
	case NETDEV_CHANGEMTU:
		rt_cache_flush(0);
		break;
	}
	return NOTIFY_DONE;
}

static notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};
static notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

// --- /proc/net/route ------------------------------------------------------------------------------

int fib_get_procinfo(char *buffer, char **start, long offset, int length)
{
	int first = (int)(offset / FIB_LINE);
	// Rounded up, so that a partial last line is still produced.
	int count = (length + FIB_LINE - 1) / FIB_LINE;
	char *ptr = buffer;
	if (count <= 0)
		return 0;
	if (first == 0) {
		int len = snprintf(ptr, FIB_LINE, "%s",
				   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
				   "\tWindow\tIRTT");
		fib_pad_line(ptr, len);
		ptr += FIB_LINE;
		count--;
	} else {
		first--;
	}
	if (main_table && count > 0)
		ptr += main_table->get_info(main_table, ptr, first, count) * FIB_LINE;
	*start = buffer + offset % FIB_LINE;
	int len = (int)(ptr - *start);
	if (len > length)
		len = length;
	// When no line was produced, a start offset inside a line lies beyond ptr and the difference
	// is negative; that counts as end of file.
	return len < 0 ? 0 : len;
}

void ip_fib_init()
{
	if (proc_entry *e = create_proc_entry("route", 0, proc_net))
		e->get_info = fib_get_procinfo;
	// The tables are made before the notifiers are registered, because fib_magic silently drops
	// routes while a table is missing.
	local_table = fib_hash_init(RT_TABLE_LOCAL);
	main_table = fib_hash_init(RT_TABLE_MAIN);
	register_netdevice_notifier(&fib_netdev_notifier);
	register_inetaddr_notifier(&fib_inetaddr_notifier);
}
