// IPv4 multicast membership on each device: the groups joined there, counted by their users,
// kept in the device's link-layer filter while it is up; every device that is up holds the
// all-hosts group. Nothing is sent on the network for a join or a leave.
#include <tavro/errno.h>
#include <tavro/net/arp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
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
