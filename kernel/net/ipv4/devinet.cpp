// IPv4 on each device: the in_device made and destroyed with the device's events, the ordered
// list of interface addresses with its notifier chain, the address ioctls and interface list,
// the routing-netlink address messages, source-address choice, and the conf/* sysctl entries.
#include "ipv4_rules.h"

#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/net/arp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/route.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>
#include <tavro/tqueue.h>

// Ties IPv4 configuration to network devices through an in_device, which holds the settings, the
// ARP parameters and the address list. Address changes from the ioctls, netlink and device events
// meet in inet_insert_ifa and inet_del_ifa, which keep the list ordered and then tell netlink
// listeners and the notifier chain. Primaries stand before secondaries, so several walks simply
// stop at the first secondary. Changes require the rtnl lock; bottom halves are held off while
// links are rewritten, because the receive path walks them. An in_device is counted and outlives
// its removal from the device until its last holder lets go.
struct ipv4_devconf ipv4_devconf = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr};
// inetdev_init copies these values into each new in_device. They differ from the set above in the
// fifth word, accept_source_route, which is 1 here and 0 there.
struct ipv4_devconf ipv4_devconf_dflt = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr};

// Count the live address records and in_devices. They change only where such a record is allocated
// or freed.
s32 inet_ifa_count;
s32 inet_dev_count;
// Called with NETDEV_UP_ADDR after an address is linked and with NETDEV_DOWN_ADDR after one is
// unlinked, while the record is still valid.
notifier_block *inetaddr_chain;

// Broken invariants are reported with the condition's text and processing goes on.
#define DEVINET_ASSERT(cond, text)                                               \
	do {                                                                     \
		if (!(cond))                                                     \
			net_assert_failed(text, __FILE_NAME__, __LINE__);        \
	} while (0)

// Configuration code requires rtnl_sem: a free semaphore is reported with this file's name.
#undef ASSERT_RTNL
// down_trylock returns 0 when it gets the semaphore, which means that nobody held it, so it is
// given back and reported. The check cannot tell whether the holder is the caller.
#define ASSERT_RTNL()                                              \
	do {                                                       \
		if (!down_trylock(&rtnl_sem)) {                    \
			up(&rtnl_sem);                             \
			rtnl_assert_failed(__FILE_NAME__, __LINE__); \
		}                                                  \
	} while (0)

namespace {

// The links the receive path walks change with bottom halves held off.
struct bh_guard {
	bh_guard() { local_bh_disable(); }
	~bh_guard() { local_bh_enable(); }
	// A copy would run the destructor twice and enable bottom halves once too often.
	bh_guard(const bh_guard &) = delete;
	bh_guard &operator=(const bh_guard &) = delete;
};

bool in_subnet(u32 a, const inet_ifa *ifa)
{
	return ((a ^ ifa->ifa_address) & ifa->ifa_mask) == 0;
}

bool same_subnet_as_primary(const inet_ifa *ifa, const inet_ifa *primary)
{
	return ifa->ifa_mask == primary->ifa_mask && in_subnet(ifa->ifa_address, primary);
}

} // namespace

// --- records ----------------------------------------------------------------------------------

inet_ifa *inet_alloc_ifa()
{
	auto *ifa = static_cast<inet_ifa *>(kmalloc(sizeof(inet_ifa), gfp_kernel));
	if (ifa) {
		memset(ifa, 0, sizeof *ifa);
		inet_ifa_count++;
	}
	return ifa;
}

// The record must already be off the list. A record that was never attached has a null ifa_dev and
// holds no in_device reference to drop.
void inet_free_ifa(inet_ifa *ifa)
{
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
	inet_ifa_count--;
}

// The guard spans both the pointer read and the plain increment, so the in_device cannot be
// detached and freed between them. The caller owes an in_dev_put if the result is not null.
in_device *in_dev_get(const net_device *dev)
{
	irq_guard g;
	in_device *idev = __in_dev_get(dev);
	if (idev)
		idev->refcnt++;
	return idev;
}

// The final step for an in_device: it gives back the device reference taken in inetdev_init. A
// record not marked dead did not come through inetdev_destroy, so it is reported and its memory is
// kept.
void in_dev_finish_destroy(in_device *idev)
{
	DEVINET_ASSERT(idev->ifa_list == nullptr, "idev->ifa_list==NULL");
	DEVINET_ASSERT(idev->mc_list == nullptr, "idev->mc_list==NULL");
	dev_unref(idev->dev);
	if (!idev->dead) {
		printk("Freeing alive in_device %p\n", idev);
		return;
	}
	inet_dev_count--;
	kfree(idev);
}

// Builds the in_device completely before dev->ip_ptr makes it visible to the receive path. Returns
// null when memory runs out, with nothing left attached to the device.
in_device *inetdev_init(net_device *dev)
{
	ASSERT_RTNL();
	auto *idev = static_cast<in_device *>(kmalloc(sizeof(in_device), gfp_kernel));
	if (!idev)
		return nullptr;
	memset(idev, 0, sizeof *idev);
	idev->cnf = ipv4_devconf_dflt;
	// The copied pointer belongs to the default directory. If it stayed and this device's
	// registration failed, inetdev_destroy would unregister and free the default's files.
	idev->cnf.sysctl = nullptr;
	idev->dev = dev;
	idev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!idev->arp_parms) {
		kfree(idev);
		return nullptr;
	}
	inet_dev_count++;
	dev_ref(dev);
	neigh_sysctl_register(dev, idev->arp_parms, 5, 17, "ipv4");
	{
		bh_guard g;
		dev->ip_ptr = idev;
		// The count starts at 0 from the memset; this first reference stands for dev->ip_ptr and
		// is dropped at the end of inetdev_destroy.
		in_dev_hold(idev);
	}
	devinet_sysctl_register(idev, &idev->cnf);
	// A device that is already up will not send another NETDEV_UP for this, so multicast is
	// started here.
	if (dev->flags & IFF_UP)
		ip_mc_up(idev);
	return idev;
}

// Takes the in_device off its device and drops the reference held for ip_ptr. Others that still
// hold one keep the memory alive until their own in_dev_put.
void inetdev_destroy(in_device *idev)
{
	ASSERT_RTNL();
	idev->dead = 1;
	ip_mc_destroy_dev(idev);
	// The head is read afresh on each pass because deleting a primary also frees its secondaries.
	// With destroy set to 0, inet_del_ifa does not call back into this function when the list runs
	// empty.
	while (inet_ifa *ifa = idev->ifa_list) {
		inet_del_ifa(idev, &idev->ifa_list, 0);
		inet_free_ifa(ifa);
	}
	devinet_sysctl_unregister(&idev->cnf);
	{
		bh_guard g;
		idev->dev->ip_ptr = nullptr;
	}
	// The sysctl entries were registered on these parameters, so they go before the parameters are
	// released.
	neigh_sysctl_unregister(idev->arp_parms);
	neigh_parms_release(&arp_tbl, idev->arp_parms);
	in_dev_put(idev);
}

// --- the address list -------------------------------------------------------------------------

int inet_addr_onlink(in_device *idev, u32 a, u32 b)
{
	// Only primaries need checking, since a secondary shares its subnet with a primary. With b
	// zero, a alone decides; otherwise both must lie in the same subnet.
	for (inet_ifa *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
	     ifa = ifa->ifa_next)
		if (in_subnet(a, ifa) && (b == 0 || in_subnet(b, ifa)))
			return 1;
	return 0;
}

// Unlinks *ifap: the routing-netlink message first, then the chain.
static void unlink_ifa(inet_ifa **ifap, inet_ifa *ifa)
{
	{
		bh_guard g;
		*ifap = ifa->ifa_next;
	}
	// The message is built from the record, including its ifa_dev, so the caller may free it only
	// after this function returns.
	rtmsg_ifa(RTM_DELADDR, ifa);
	notifier_call_chain(&inetaddr_chain, NETDEV_DOWN_ADDR, ifa);
}

// Removes the address at *ifap. With destroy 0 the record stays with the caller, who can change it
// and insert it again. With destroy 1 it is freed, and if the list is then empty the in_device is
// destroyed as well, so the caller must use neither afterwards.
void inet_del_ifa(in_device *idev, inet_ifa **ifap, int destroy)
{
	ASSERT_RTNL();
	inet_ifa *ifa1 = *ifap;
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		// A primary takes the secondaries of its subnet with it.
		inet_ifa **p = &ifa1->ifa_next;
		while (inet_ifa *ifa = *p) {
			if ((ifa->ifa_flags & IFA_F_SECONDARY) && same_subnet_as_primary(ifa, ifa1)) {
				// p stays where it is, because *p now points at the record after the removed one.
				unlink_ifa(p, ifa);
				inet_free_ifa(ifa);
			} else {
				p = &ifa->ifa_next;
			}
		}
	}
	// The secondaries removed above all came after ifa1, so ifap still points at the link that
	// leads to it.
	unlink_ifa(ifap, ifa1);
	if (destroy) {
		inet_free_ifa(ifa1);
		if (!idev->ifa_list)
			inetdev_destroy(idev);
	}
}

// Takes over the record on each path: it is linked, or freed when the local address is 0 (reported
// as success), a duplicate, or of a scope other than its subnet's. The caller must not use it
// after an error.
int inet_insert_ifa(inet_ifa *ifa)
{
	ASSERT_RTNL();
	in_device *idev = ifa->ifa_dev;
	if (ifa->ifa_local == 0) {
		inet_free_ifa(ifa);
		return 0;
	}
	// Whether the address is secondary depends on the list as it is now, so a flag from the caller
	// or an earlier insertion is discarded.
	ifa->ifa_flags &= (u8)~IFA_F_SECONDARY;
	inet_ifa **last_primary = &idev->ifa_list;
	inet_ifa **ifap;
	for (ifap = &idev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
		inet_ifa *ifa1 = *ifap;
		// Primaries stay in descending order of scope value. With 254 and 0 on the list, a new 253
		// passes the test for 254 but not for 0 and lands between them.
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && in_subnet(ifa->ifa_address, ifa1)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	// A secondary keeps ifap from the end of the loop and is appended at the tail. A primary goes
	// to the remembered place, which is ahead of the secondaries.
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		net_srandom(ifa->ifa_local);
		ifap = last_primary;
	}
	{
		bh_guard g;
		ifa->ifa_next = *ifap;
		*ifap = ifa;
	}
	rtmsg_ifa(RTM_NEWADDR, ifa);
	notifier_call_chain(&inetaddr_chain, NETDEV_UP_ADDR, ifa);
	return 0;
}

// Attaches the record to the device, making the in_device if there is none yet, and takes over the
// record like inet_insert_ifa.
int inet_set_ifa(net_device *dev, inet_ifa *ifa)
{
	ASSERT_RTNL();
	in_device *idev = __in_dev_get(dev);
	if (!idev) {
		idev = inetdev_init(dev);
		if (!idev) {
			inet_free_ifa(ifa);
			return -ENOBUFS;
		}
	}
	// ifa_dev carries a reference that inet_free_ifa drops. A record taken off this same device
	// and reused still has its own, so no second one is taken.
	if (ifa->ifa_dev != idev) {
		DEVINET_ASSERT(ifa->ifa_dev == nullptr, "ifa->ifa_dev==NULL");
		in_dev_hold(idev);
		ifa->ifa_dev = idev;
	}
	if (ipv4_loopback(ifa->ifa_local))
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_insert_ifa(ifa);
}

// The device reference is needed only while its in_device is fetched. The result carries a
// reference that the caller must put.
in_device *inetdev_by_index(int ifindex)
{
	in_device *idev = nullptr;
	if (net_device *dev = dev_get_by_index(ifindex)) {
		idev = in_dev_get(dev);
		dev_unref(dev);
	}
	return idev;
}

// Finds the primary whose mask is exactly this one and whose subnet holds prefix; a longer or
// shorter mask does not match. No reference is taken.
inet_ifa *inet_ifa_byprefix(in_device *idev, u32 prefix, u32 mask)
{
	ASSERT_RTNL();
	for (inet_ifa *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
	     ifa = ifa->ifa_next)
		if (ifa->ifa_mask == mask && in_subnet(prefix, ifa))
			return ifa;
	return nullptr;
}

u32 inet_select_addr(const net_device *dev, u32 dst, int scope)
{
	u32 addr = 0;
	if (in_device *idev = __in_dev_get(dev)) {
		for (inet_ifa *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
		     ifa = ifa->ifa_next) {
			if (ifa->ifa_scope > scope)
				continue;
			if (!dst || in_subnet(dst, ifa))
				return ifa->ifa_local;
			if (!addr)
				addr = ifa->ifa_local;
		}
	}
	if (addr)
		return addr;
	// Any address of any device that is not link-local, the loopback device first.
	for (net_device *d = dev_base; d; d = d->next) {
		in_device *idev = __in_dev_get(d);
		if (!idev)
			continue;
		for (inet_ifa *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
		     ifa = ifa->ifa_next)
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
				return ifa->ifa_local;
	}
	return 0;
}

int register_inetaddr_notifier(notifier_block *nb)
{
	return notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(notifier_block *nb)
{
	return notifier_chain_unregister(&inetaddr_chain, nb);
}

// --- the address ioctls -----------------------------------------------------------------------

namespace {

u32 req_addr(const ifreq &r)
{
	u32 a;
	memcpy(&a, r.u.addr.data + 2, 4);
	return a;
}

// The whole address field is cleared first, so no leftover bytes go back to user space.
void set_req_addr(ifreq &r, u32 a)
{
	memset(&r.u.addr, 0, sizeof r.u.addr);
	r.u.addr.family = AF_INET;
	memcpy(r.u.addr.data + 2, &a, 4);
}

} // namespace

// The permission and family checks come before any lock. Afterwards the device, its in_device and
// the address are looked up once, and ifap is left at the link to the address found, which is what
// inet_del_ifa needs.
int devinet_ioctl(unsigned cmd, user_ptr<void> arg)
{
	ifreq ifr;
	if (copy_from_user(&ifr, arg, sizeof ifr))
		return -EFAULT;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	// The full name is the label to match; a ':' ends the device's own name.
	char devname[IFNAMSIZ];
	// For "eth0:1" the device looked up is "eth0", while ifr_name keeps the full text to compare
	// with the labels.
	memcpy(devname, ifr.ifr_name, IFNAMSIZ);
	char *colon = strchr(devname, ':');
	if (colon)
		*colon = 0;
	u32 sin_addr = req_addr(ifr);
	bool by_addr = false;

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		// Several addresses can share a label. A caller that fills in an IPv4 address asks for
		// that one; if it is not found, the first address with the label is used.
		by_addr = ifr.u.addr.family == AF_INET;
		break;
	case SIOCSIFFLAGS:
		if (!capable(CAP_NET_ADMIN))
			return -EACCES;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		if (!capable(CAP_NET_ADMIN))
			return -EACCES;
		if (ifr.u.addr.family != AF_INET)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	dev_probe_lock();
	rtnl_lock();
	int ret = 0;
	net_device *dev = __dev_get_by_name(devname);
	in_device *idev = nullptr;
	inet_ifa **ifap = nullptr;
	inet_ifa *ifa = nullptr;
	if (!dev) {
		ret = -ENODEV;
		goto done;
	}
	if (colon)
		*colon = ':';
	idev = __in_dev_get(dev);
	if (idev) {
		if (by_addr)
			for (ifap = &idev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next)
				if (!strcmp(ifr.ifr_name, ifa->ifa_label) && ifa->ifa_address == sin_addr)
					break;
		if (!ifa)
			for (ifap = &idev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next)
				if (!strcmp(ifr.ifr_name, ifa->ifa_label))
					break;
	}
	// Setting an address may create one, and setting flags may concern the device itself. The
	// other commands need an existing address, so the cases below can use ifa unchecked.
	if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS) {
		ret = -EADDRNOTAVAIL;
		goto done;
	}

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK: {
		u32 v = cmd == SIOCGIFADDR      ? ifa->ifa_local
			: cmd == SIOCGIFBRDADDR ? ifa->ifa_broadcast
			: cmd == SIOCGIFDSTADDR ? ifa->ifa_address
						: ifa->ifa_mask;
		set_req_addr(ifr, v);
		rtnl_unlock();
		dev_probe_unlock();
		return copy_to_user(arg, &ifr, sizeof ifr) ? -EFAULT : 0;
	}
	case SIOCSIFFLAGS:
		// Without a colon the flags are the device's own. With one, the request concerns a single
		// address: clearing IFF_UP deletes it, and other flags are ignored.
		if (!colon) {
			ret = dev_change_flags(dev, (u16)ifr.u.flags);
			break;
		}
		if (!ifa) {
			ret = -EADDRNOTAVAIL;
			break;
		}
		if (!(ifr.u.flags & IFF_UP))
			inet_del_ifa(idev, ifap, 1);
		break;
	case SIOCSIFADDR: {
		int prefix = ipv4_class_prefix(sin_addr);
		if (prefix < 0) {
			ret = -EINVAL;
			break;
		}
		if (!ifa) {
			ifa = inet_alloc_ifa();
			if (!ifa) {
				ret = -ENOBUFS;
				break;
			}
			memcpy(ifa->ifa_label, colon ? ifr.ifr_name : dev->name, IFNAMSIZ);
		} else {
			if (ifa->ifa_local == sin_addr)
				break;
			// The record is taken off the list and put back because the new address may belong to
			// another subnet and so need another place. Secondaries of the old subnet are freed
			// with it.
			inet_del_ifa(idev, ifap, 0);
			ifa->ifa_broadcast = 0;
			ifa->ifa_anycast = 0;
		}
		ifa->ifa_address = ifa->ifa_local = sin_addr;
		// The other end of a point-to-point link is a single host, hence the 32-bit mask and no
		// broadcast address.
		if (dev->flags & IFF_POINTOPOINT) {
			ifa->ifa_prefixlen = 32;
			ifa->ifa_mask = ipv4_prefix_mask(32);
		} else {
			ifa->ifa_prefixlen = (u8)prefix;
			ifa->ifa_mask = ipv4_prefix_mask(prefix);
			if ((dev->flags & IFF_BROADCAST) && prefix < 31)
				ifa->ifa_broadcast = sin_addr | ~ifa->ifa_mask;
		}
		ret = inet_set_ifa(dev, ifa);
		break;
	}
	case SIOCSIFBRDADDR:
		if (ifa->ifa_broadcast != sin_addr) {
			// Removing and reinserting, rather than changing the field in place, lets netlink
			// listeners and the notifier chain hear of the change.
			inet_del_ifa(idev, ifap, 0);
			ifa->ifa_broadcast = sin_addr;
			ret = inet_insert_ifa(ifa);
		}
		break;
	case SIOCSIFDSTADDR:
		if (ifa->ifa_address != sin_addr) {
			if (ipv4_class_prefix(sin_addr) < 0) {
				ret = -EINVAL;
				break;
			}
			inet_del_ifa(idev, ifap, 0);
			ifa->ifa_address = sin_addr;
			ret = inet_insert_ifa(ifa);
		}
		break;
	case SIOCSIFNETMASK:
		if (!ipv4_mask_contiguous(sin_addr)) {
			ret = -EINVAL;
			break;
		}
		if (ifa->ifa_mask != sin_addr) {
			inet_del_ifa(idev, ifap, 0);
			ifa->ifa_mask = sin_addr;
			ifa->ifa_prefixlen = (u8)ipv4_mask_len(sin_addr);
			ret = inet_insert_ifa(ifa);
		}
		break;
	}
done:
	rtnl_unlock();
	dev_probe_unlock();
	return ret;
}

// With a null buffer it returns the space needed. Otherwise it writes whole records only: room for
// two and a half gets two. The result is the number of bytes, 0 for a device without IPv4, or
// -EFAULT.
int inet_gifconf(net_device *dev, unsigned long buf, int len)
{
	in_device *idev = __in_dev_get(dev);
	if (!idev)
		return 0;
	int done = 0;
	for (inet_ifa *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!buf) {
			done += (int)sizeof(ifreq);
			continue;
		}
		if (len < (int)sizeof(ifreq))
			break;
		ifreq r;
		memset(&r, 0, sizeof r);
		memcpy(r.ifr_name, ifa->ifa_label, IFNAMSIZ);
		set_req_addr(r, ifa->ifa_local);
		if (copy_to_user(user_ptr<void>(buf + (unsigned long)done), &r, sizeof r))
			return -EFAULT;
		done += (int)sizeof r;
		len -= (int)sizeof r;
	}
	return done;
}

// --- routing netlink --------------------------------------------------------------------------

namespace {

const void *rta_data(const rtattr *a)
{
	return a + 1;
}
int rta_payload(const rtattr *a)
{
	return (int)a->length - (int)sizeof(rtattr);
}
// Leaves *out alone when the attribute is missing or too short, which lets inet_rtm_newaddr set a
// default beforehand.
bool rta_u32(const rtattr *a, u32 *out)
{
	if (!a || rta_payload(a) < 4)
		return false;
	memcpy(out, rta_data(a), 4);
	return true;
}

} // namespace

// Adds an address from a netlink request. The attribute array starts at type 1, hence the - 1 in
// each index. IFA_LOCAL is required; the others are optional.
int inet_rtm_newaddr(skbuff *skb, netlink_header *nlh, rtattr **rta)
{
	ASSERT_RTNL();
	auto *ifm = reinterpret_cast<ifaddrmsg *>(nlh + 1);
	u32 local;
	if (ifm->ifa_prefixlen > 32 || !rta_u32(rta[IFA_LOCAL - 1], &local))
		return -EINVAL;
	net_device *dev = __dev_get_by_index(ifm->ifa_index);
	if (!dev)
		return -ENODEV;
	in_device *idev = __in_dev_get(dev);
	if (!idev) {
		idev = inetdev_init(dev);
		if (!idev)
			return -ENOBUFS;
	}
	inet_ifa *ifa = inet_alloc_ifa();
	if (!ifa)
		return -ENOBUFS;
	// Without IFA_ADDRESS the address equals the local one; a point-to-point link gives its peer
	// there.
	u32 address = local;
	rta_u32(rta[IFA_ADDRESS - 1], &address);
	ifa->ifa_local = local;
	ifa->ifa_address = address;
	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = ipv4_prefix_mask(ifm->ifa_prefixlen);
	rta_u32(rta[IFA_BROADCAST - 1], &ifa->ifa_broadcast);
	rta_u32(rta[IFA_ANYCAST - 1], &ifa->ifa_anycast);
	ifa->ifa_flags = ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	in_dev_hold(idev);
	ifa->ifa_dev = idev;
	if (const rtattr *l = rta[IFA_LABEL - 1]) {
		int n = rta_payload(l);
		// A longer label is cut so that the terminating zero still fits.
		if (n > IFNAMSIZ - 1)
			n = IFNAMSIZ - 1;
		if (n < 0)
			n = 0;
		memcpy(ifa->ifa_label, rta_data(l), (size_t)n);
		ifa->ifa_label[n] = 0;
	} else {
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	}
	return inet_insert_ifa(ifa);
}

// Deletes the first address that agrees with each attribute given; one that is absent matches
// anything, so a request with none of them removes the first address.
int inet_rtm_deladdr(skbuff *skb, netlink_header *nlh, rtattr **rta)
{
	ASSERT_RTNL();
	auto *ifm = reinterpret_cast<ifaddrmsg *>(nlh + 1);
	in_device *idev = inetdev_by_index(ifm->ifa_index);
	if (!idev)
		return -EADDRNOTAVAIL;
	// The record remains usable after this, because dev->ip_ptr has its own reference and the rtnl
	// lock keeps inetdev_destroy away.
	in_dev_put(idev);
	const rtattr *local = rta[IFA_LOCAL - 1];
	const rtattr *label = rta[IFA_LABEL - 1];
	const rtattr *address = rta[IFA_ADDRESS - 1];
	for (inet_ifa **ifap = &idev->ifa_list; inet_ifa *ifa = *ifap; ifap = &ifa->ifa_next) {
		u32 v;
		if (local && (!rta_u32(local, &v) || v != ifa->ifa_local))
			continue;
		if (label) {
			char text[IFNAMSIZ] = {};
			int n = rta_payload(label);
			memcpy(text, rta_data(label), (size_t)(n < IFNAMSIZ - 1 ? (n < 0 ? 0 : n) : IFNAMSIZ - 1));
			if (strcmp(text, ifa->ifa_label))
				continue;
		}
		if (address && (!rta_u32(address, &v) || ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
				!in_subnet(v, ifa)))
			continue;
		// The walk must end here: the call frees ifa and possibly the in_device as well.
		inet_del_ifa(idev, ifap, 1);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

// Appends one message to skb and returns the skb's length, or -1 if it does not fit. Half-written
// attributes are then trimmed off, so a dump can still send the messages before it. Zero fields
// are left out.
int inet_fill_ifaddr(skbuff *skb, inet_ifa *ifa, u32 pid, u32 seq, int event)
{
	u8 *start = skb->tail;
	netlink_header *h = netlink_put_header(skb, pid, seq, event, sizeof(ifaddrmsg));
	if (!h)
		return -1;
	auto *ifm = reinterpret_cast<ifaddrmsg *>(h + 1);
	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	ifm->ifa_flags = ifa->ifa_flags | IFA_F_PERMANENT;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = ifa->ifa_dev->dev->ifindex;
	bool fits = true;
	if (ifa->ifa_address)
		fits = rta_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address);
	if (fits && ifa->ifa_local)
		fits = rta_put(skb, IFA_LOCAL, 4, &ifa->ifa_local);
	if (fits && ifa->ifa_broadcast)
		fits = rta_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast);
	if (fits && ifa->ifa_anycast)
		fits = rta_put(skb, IFA_ANYCAST, 4, &ifa->ifa_anycast);
	if (fits && ifa->ifa_label[0])
		fits = rta_put(skb, IFA_LABEL, IFNAMSIZ, ifa->ifa_label);
	if (!fits) {
		skb_trim(skb, (unsigned)(start - skb->data));
		return -1;
	}
	// Measured from this message's own start, because in a dump the skb already holds earlier
	// ones.
	h->length = (u32)(skb->tail - start);
	return (int)skb->len;
}

// Continues where the last call stopped, using the device and address positions in cb->args. With
// 2 and 3 stored, devices 0 and 1 are skipped, device 2 resumes at its address 3 and device 3
// starts at 0. An address that did not fit is the first one tried next time.
int inet_dump_ifaddr(skbuff *skb, netlink_dump_callback *cb)
{
	int s_idx = cb->args[0];
	int s_ip_idx = cb->args[1];
	int idx = 0, ip_idx = 0;
	for (net_device *dev = dev_base; dev; dev = dev->next, idx++) {
		if (idx < s_idx)
			continue;
		if (idx > s_idx)
			s_ip_idx = 0;
		in_device *idev = __in_dev_get(dev);
		if (!idev)
			continue;
		ip_idx = 0;
		for (inet_ifa *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
			if (ip_idx < s_ip_idx)
				continue;
			if (inet_fill_ifaddr(skb, ifa, nl_cb(cb->request)->pid, cb->header->sequence,
					     RTM_NEWADDR) <= 0)
				goto out;
		}
	}
out:
	cb->args[0] = idx;
	cb->args[1] = ip_idx;
	return (int)skb->len;
}

void rtmsg_ifa(int event, inet_ifa *ifa)
{
	if (!rtnl)
		return; // no routing-netlink socket: nobody to tell
	skbuff *skb = alloc_skb(152, gfp_kernel);
	if (!skb) {
		// Listeners cannot be sent the change itself, so an error on the group tells them that
		// they have missed something.
		netlink_set_err(rtnl, 0, RTMGRP_IPV4_IFADDR, ENOBUFS);
		return;
	}
	if (inet_fill_ifaddr(skb, ifa, 0, 0, event) < 0) {
		kfree_skb(skb);
		netlink_set_err(rtnl, 0, RTMGRP_IPV4_IFADDR, EINVAL);
		return;
	}
	nl_cb(skb)->dst_groups = RTMGRP_IPV4_IFADDR;
	netlink_broadcast(rtnl, skb, 0, RTMGRP_IPV4_IFADDR, (int)gfp_kernel);
}

// The handlers of family 2 by message type - 16; the route entries are the FIB's.
rtnetlink_link inet_rtnetlink_table[32] = {
	{}, {}, {}, {},
	{inet_rtm_newaddr, nullptr},
	{inet_rtm_deladdr, nullptr},
	{nullptr, inet_dump_ifaddr},
	{},
	{inet_rtm_newroute, nullptr},
	{inet_rtm_delroute, nullptr},
	{inet_rtm_getroute, inet_dump_fib},
};

// --- device events ----------------------------------------------------------------------------

namespace {

// Runs under the rtnl lock and ignores devices without an in_device, which are given one only when
// an address is set.
int inetdev_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = static_cast<net_device *>(ptr);
	in_device *idev = __in_dev_get(dev);
	ASSERT_RTNL();
	if (!idev)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_REGISTER:
		printk("<7>inetdev_event: bug\n");
		dev->ip_ptr = nullptr;
		break;
	case NETDEV_UP:
		// 68 bytes is the smallest MTU that IPv4 allows; below it the protocol is not started on
		// the device.
		if (dev->mtu < 68)
			break;
		if (dev->flags & IFF_LOOPBACK) {
			if (inet_ifa *ifa = inet_alloc_ifa()) {
				ifa->ifa_local = ifa->ifa_address = ipv4_htonl(0x7f000001);
				ifa->ifa_prefixlen = 8;
				ifa->ifa_mask = ipv4_prefix_mask(8);
				in_dev_hold(idev);
				ifa->ifa_dev = idev;
				ifa->ifa_scope = RT_SCOPE_HOST;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				// When the loopback device comes up again with its address still present, this
				// returns -EEXIST and frees the new record, so the result needs no check.
				inet_insert_ifa(ifa);
			}
		}
		ip_mc_up(idev);
		break;
	case NETDEV_DOWN:
		ip_mc_down(idev);
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu >= 68)
			break;
		// An MTU that has dropped below 68 ends IPv4 on the device just as unregistering does.
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(idev);
		break;
	case NETDEV_CHANGENAME:
		// Each label becomes the plain device name, so the suffix of an alias such as "eth0:1" is
		// lost.
		for (inet_ifa *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
			memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		break;
	}
	return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {inetdev_event, nullptr, 0};

} // namespace

// --- the conf sysctl directories --------------------------------------------------------------

namespace {

// The sysctl numbers of the files, which are not their positions in ipv4_devconf. The two negative
// ones name the "all" and "default" directories and so cannot collide with an interface index.
enum {
	NET_IPV4_CONF_FORWARDING = 1,
	NET_IPV4_CONF_MC_FORWARDING = 2,
	NET_IPV4_CONF_PROXY_ARP = 3,
	NET_IPV4_CONF_ACCEPT_REDIRECTS = 4,
	NET_IPV4_CONF_SECURE_REDIRECTS = 5,
	NET_IPV4_CONF_SEND_REDIRECTS = 6,
	NET_IPV4_CONF_SHARED_MEDIA = 7,
	NET_IPV4_CONF_RP_FILTER = 8,
	NET_IPV4_CONF_ACCEPT_SOURCE_ROUTE = 9,
	NET_IPV4_CONF_BOOTP_RELAY = 10,
	NET_IPV4_CONF_LOG_MARTIANS = 11,
	NET_IPV4_CONF_TAG = 12,
	NET_IPV4_CONF_ARPFILTER = 13,
	NET_PROTO_CONF_ALL = -2,
	NET_PROTO_CONF_DEFAULT = -3,
};

// One registered directory: net / ipv4 / conf / <dir> / the 13 files.
struct devinet_sysctl_dir {
	// The tables point at one another and at name inside this single allocation, so it must stay
	// in place until unregistered. Each array has one more element than it uses, left zero as the
	// end mark.
	sysctl_table_header *header;
	sysctl_table vars[14];
	sysctl_table dev_dir[2];
	sysctl_table conf_dir[2];
	sysctl_table proto_dir[2];
	sysctl_table net_dir[2];
	char name[IFNAMSIZ];
};

struct conf_var {
	int number;
	const char *name;
	int index; // word of ipv4_devconf
	u32 mode;
};
// "forwarding" has to stay first, because registration gives entry 0 the special handler. The
// third column must follow the field order of ipv4_devconf: proxy_arp has number 3 but is word 6.
const conf_var conf_vars[13] = {
	{NET_IPV4_CONF_FORWARDING, "forwarding", 9, 0644},
	{NET_IPV4_CONF_MC_FORWARDING, "mc_forwarding", 10, 0444},
	{NET_IPV4_CONF_ACCEPT_REDIRECTS, "accept_redirects", 0, 0644},
	{NET_IPV4_CONF_SECURE_REDIRECTS, "secure_redirects", 2, 0644},
	{NET_IPV4_CONF_SHARED_MEDIA, "shared_media", 3, 0644},
	{NET_IPV4_CONF_RP_FILTER, "rp_filter", 5, 0644},
	{NET_IPV4_CONF_SEND_REDIRECTS, "send_redirects", 1, 0644},
	{NET_IPV4_CONF_ACCEPT_SOURCE_ROUTE, "accept_source_route", 4, 0644},
	{NET_IPV4_CONF_PROXY_ARP, "proxy_arp", 6, 0644},
	{NET_IPV4_CONF_BOOTP_RELAY, "bootp_relay", 7, 0644},
	{NET_IPV4_CONF_LOG_MARTIANS, "log_martians", 8, 0644},
	{NET_IPV4_CONF_TAG, "tag", 11, 0644},
	{NET_IPV4_CONF_ARPFILTER, "arp_filter", 12, 0644},
};

} // namespace

// Compares the value before and after the write, so writing the same value again costs nothing. A
// change to "all" goes to each device, one to a single device flushes the route cache, and one to
// "default" needs neither, as it affects only devices set up later.
int devinet_sysctl_forward(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
			   size_t *lenp)
{
	int *valp = static_cast<int *>(table->data);
	int val = *valp;
	int ret = proc_dointvec(table, write, ppos, buffer, lenp);
	if (write && *valp != val) {
		if (valp == &ipv4_devconf.forwarding)
			inet_forward_change();
		else if (valp != &ipv4_devconf_dflt.forwarding)
			rt_cache_flush(0);
	}
	return ret;
}

// Copies the global switch to the default and to each existing in_device, and sets the global
// accept_redirects to its opposite. The route cache is flushed last, so new lookups see the
// finished state.
void inet_forward_change()
{
	int on = ipv4_devconf.forwarding;
	ipv4_devconf.accept_redirects = !on;
	ipv4_devconf_dflt.forwarding = on;
	for (net_device *dev = dev_base; dev; dev = dev->next)
		if (in_device *idev = in_dev_get(dev)) {
			idev->cnf.forwarding = on;
			in_dev_put(idev);
		}
	rt_cache_flush(0);
}

// Builds the directory for a device, or for "all" or "default" when idev is null. Failure is
// silent: p->sysctl stays null and devinet_sysctl_unregister then does nothing.
void devinet_sysctl_register(in_device *idev, struct ipv4_devconf *p)
{
	auto *t = static_cast<devinet_sysctl_dir *>(kmalloc(sizeof(devinet_sysctl_dir), gfp_kernel));
	if (!t)
		return;
	memset(t, 0, sizeof *t);
	// Treats the settings as an array of 13 consecutive s32 words that begins at accept_redirects;
	// the index column in conf_vars relies on that layout.
	s32 *words = &p->accept_redirects;
	for (int i = 0; i < 13; i++) {
		sysctl_table &e = t->vars[i];
		e.ctl_name = conf_vars[i].number;
		e.procname = conf_vars[i].name;
		e.data = &words[conf_vars[i].index];
		e.maxlen = sizeof(int);
		e.mode = conf_vars[i].mode;
		e.proc_handler = i == 0 ? devinet_sysctl_forward : proc_dointvec;
	}
	net_device *dev = idev ? idev->dev : nullptr;
	if (dev) {
		memcpy(t->name, dev->name, IFNAMSIZ);
		t->dev_dir[0].ctl_name = dev->ifindex;
	} else {
		strcpy(t->name, p == &ipv4_devconf ? "all" : "default");
		t->dev_dir[0].ctl_name = p == &ipv4_devconf ? NET_PROTO_CONF_ALL : NET_PROTO_CONF_DEFAULT;
	}
	auto dir = [](sysctl_table &e, int number, const char *name, sysctl_table *child) {
		e.ctl_name = number;
		e.procname = name;
		e.mode = 0555;
		e.child = child;
	};
	// The chain is linked from the innermost directory outwards, and only the outermost table,
	// net_dir, is registered.
	dir(t->dev_dir[0], t->dev_dir[0].ctl_name, t->name, t->vars);
	dir(t->conf_dir[0], 16, "conf", t->dev_dir);
	dir(t->proto_dir[0], 5, "ipv4", t->conf_dir);
	dir(t->net_dir[0], CTL_NET, "net", t->proto_dir);
	t->header = register_sysctl_table(t->net_dir, 0);
	if (!t->header) {
		kfree(t);
		return;
	}
	p->sysctl = t;
}

void devinet_sysctl_unregister(struct ipv4_devconf *p)
{
	if (auto *t = static_cast<devinet_sysctl_dir *>(p->sysctl)) {
		p->sysctl = nullptr;
		// The header is unregistered before the block is freed, since the registered tables lie
		// inside that block.
		unregister_sysctl_table(t->header);
		kfree(t);
	}
}

// Connects the handlers above to the interface list, the device events and routing netlink, then
// creates the two conf directories that belong to no device.
void devinet_init()
{
	register_gifconf(AF_INET, inet_gifconf);
	register_netdevice_notifier(&ip_netdev_notifier);
	rtnetlink_links[AF_INET] = inet_rtnetlink_table;
	devinet_sysctl_register(nullptr, &ipv4_devconf);
	devinet_sysctl_register(nullptr, &ipv4_devconf_dflt);
}
