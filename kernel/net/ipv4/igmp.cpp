// IPv4 multicast membership: the groups joined on each device, counted by their users and kept
// in the device's link-layer filter while it is up (every device that is up holds the all-hosts
// group), and the memberships of each socket. Nothing is sent on the network for a join or a
// leave.
#include <tavro/errno.h>
#include <tavro/net/arp.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inet.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/sock.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

int sysctl_igmp_max_memberships = 20;

// Membership changes require rtnl_sem: a free semaphore is reported with this file's name.
#undef ASSERT_RTNL
#define ASSERT_RTNL()                                              \
	do {                                                       \
		if (!down_trylock(&rtnl_sem)) {                    \
			up(&rtnl_sem);                             \
			rtnl_assert_failed(__FILE_NAME__, __LINE__); \
		}                                                  \
	} while (0)

namespace {

// The group's link-layer address in the device's filter, or out of it.
void igmp_filter(mc_group *im, bool add)
{
	u8 buf[8];
	net_device *dev = im->interface->dev;
	if (arp_mc_map(im->group_addr, buf, dev, 0) != 0)
		return;
	if (add)
		dev_mc_add(dev, buf, dev->addr_len, 0);
	else
		dev_mc_delete(dev, buf, dev->addr_len, 0);
}

void igmp_group_added(mc_group *im)
{
	if (!im->loaded) {
		im->loaded = 1;
		igmp_filter(im, true);
	}
}

void igmp_group_dropped(mc_group *im)
{
	if (im->loaded) {
		im->loaded = 0;
		igmp_filter(im, false);
	}
}

void ip_ma_put(mc_group *im)
{
	bool last;
	{
		irq_guard g;
		last = --im->refcnt == 0;
	}
	if (last) {
		in_dev_put(im->interface);
		kfree(im);
	}
}

} // namespace

// A join that could not be counted for want of memory says so: the caller must not believe
// the device holds the group.
int ip_mc_inc_group(in_device *idev, u32 group)
{
	ASSERT_RTNL();
	for (mc_group *im = idev->mc_list; im; im = im->next)
		if (im->group_addr == group) {
			im->users++;
			return 0;
		}
	auto *im = static_cast<mc_group *>(kmalloc(sizeof(mc_group), gfp_kernel));
	if (!im)
		return -ENOMEM;
	im->users = 1;
	im->interface = idev;
	in_dev_hold(idev);
	im->group_addr = group;
	im->refcnt = 1;
	im->loaded = 0;
	local_bh_disable();
	im->next = idev->mc_list;
	idev->mc_list = im;
	local_bh_enable();
	igmp_group_added(im);
	if (idev->dev->flags & IFF_UP)
		ip_rt_multicast_event(idev);
	return 0;
}

int ip_mc_dec_group(in_device *idev, u32 group)
{
	ASSERT_RTNL();
	for (mc_group **imp = &idev->mc_list; mc_group *im = *imp; imp = &im->next) {
		if (im->group_addr != group)
			continue;
		if (--im->users != 0)
			return -ESRCH;
		local_bh_disable();
		*imp = im->next;
		local_bh_enable();
		igmp_group_dropped(im);
		if (idev->dev->flags & IFF_UP)
			ip_rt_multicast_event(idev);
		ip_ma_put(im);
		return 0;
	}
	return -ESRCH;
}

void ip_mc_up(in_device *idev)
{
	ASSERT_RTNL();
	ip_mc_inc_group(idev, IGMP_ALL_HOSTS);
	for (mc_group *im = idev->mc_list; im; im = im->next)
		igmp_group_added(im);
}

void ip_mc_down(in_device *idev)
{
	ASSERT_RTNL();
	for (mc_group *im = idev->mc_list; im; im = im->next)
		igmp_group_dropped(im);
	ip_mc_dec_group(idev, IGMP_ALL_HOSTS);
}

void ip_mc_destroy_dev(in_device *idev)
{
	ASSERT_RTNL();
	while (mc_group *im = idev->mc_list) {
		local_bh_disable();
		idev->mc_list = im->next;
		local_bh_enable();
		igmp_group_dropped(im);
		ip_ma_put(im);
	}
}

int ip_check_mc(in_device *idev, u32 group)
{
	for (mc_group *im = idev->mc_list; im; im = im->next)
		if (im->group_addr == group)
			return 1;
	return 0;
}

// --- memberships of sockets -------------------------------------------------------------------

namespace {

bool ipv4_is_multicast(u32 addr)
{
	return (ntohl(addr) & 0xf0000000) == 0xe0000000;
}

// The device a request names by address, or the one the group is routed out of; the request
// learns its index.
in_device *ip_mc_find_dev(mc_request *req)
{
	net_device *dev = nullptr;
	if (req->local_addr) {
		dev = ip_dev_find(req->local_addr);
	} else {
		route_key key = {};
		key.dst = req->group;
		rt_cache_entry *rt;
		if (ip_route_output_key(&rt, &key) == 0) {
			dev = rt->u.dev;
			dev_ref(dev);
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	req->ifindex = dev->ifindex;
	in_device *idev = __in_dev_get(dev);
	dev_unref(dev);
	return idev;
}

} // namespace

int ip_mc_join_group(sock *sk, mc_request *req)
{
	af_inet *inet = inet_sk(sk);
	if (!ipv4_is_multicast(req->group))
		return -EINVAL;

	rtnl_lock();
	int err;
	mc_socket_entry *iml = nullptr;
	in_device *idev;
	if (req->ifindex) {
		idev = inetdev_by_index(req->ifindex);
		if (idev)
			in_dev_put(idev); // rtnl_sem keeps it
	} else {
		idev = ip_mc_find_dev(req);
	}
	if (!idev) {
		err = -ENODEV;
		goto out;
	}
	iml = static_cast<mc_socket_entry *>(sock_kmalloc(sk, sizeof(*iml), (int)gfp_kernel));
	{
		int count = 0;
		for (mc_socket_entry *i = inet->mcast_groups; i; i = i->next) {
			if (memcmp(&i->request, req, sizeof(*req)) == 0) {
				// A join by interface only is counted; one by address is held once.
				if (!req->local_addr) {
					i->count++;
					err = 0;
				} else {
					err = -EADDRINUSE;
				}
				goto out;
			}
			count++;
		}
		if (!iml || count >= sysctl_igmp_max_memberships) {
			err = -ENOBUFS;
			goto out;
		}
	}
	// The device's record first: a join it could not count is no membership.
	err = ip_mc_inc_group(idev, req->group);
	if (err)
		goto out;
	memcpy(&iml->request, req, sizeof(*req));
	iml->count = 1;
	iml->next = inet->mcast_groups;
	inet->mcast_groups = iml;
	iml = nullptr;
out:
	rtnl_unlock();
	if (iml)
		sock_kfree_s(sk, iml, sizeof(*iml));
	return err;
}

int ip_mc_leave_group(sock *sk, mc_request *req)
{
	af_inet *inet = inet_sk(sk);
	rtnl_lock();
	for (mc_socket_entry **imlp = &inet->mcast_groups; mc_socket_entry *iml = *imlp;
	     imlp = &iml->next) {
		if (iml->request.group != req->group || iml->request.local_addr != req->local_addr ||
		    (req->ifindex && iml->request.ifindex != req->ifindex))
			continue;
		if (--iml->count) {
			rtnl_unlock();
			return 0;
		}
		*imlp = iml->next;
		if (in_device *idev = inetdev_by_index(iml->request.ifindex)) {
			ip_mc_dec_group(idev, req->group);
			in_dev_put(idev);
		}
		rtnl_unlock();
		sock_kfree_s(sk, iml, sizeof(*iml));
		return 0;
	}
	rtnl_unlock();
	return -EADDRNOTAVAIL;
}

void ip_mc_drop_socket(sock *sk)
{
	af_inet *inet = inet_sk(sk);
	if (!inet->mcast_groups)
		return;
	rtnl_lock();
	while (mc_socket_entry *iml = inet->mcast_groups) {
		inet->mcast_groups = iml->next;
		if (in_device *idev = inetdev_by_index(iml->request.ifindex)) {
			ip_mc_dec_group(idev, iml->request.group);
			in_dev_put(idev);
		}
		sock_kfree_s(sk, iml, sizeof(*iml));
	}
	rtnl_unlock();
}
