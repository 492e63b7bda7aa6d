// The interface requests that every socket family passes on (flags, MTU, names, addresses,
// maps, multicast lists, the interface list) and the per-interface statistics of /proc/net/dev.
// Queries run without locks; changes run under the probe semaphore and rtnl_sem, in that order.
#include "dev_internal.h"
#include "net_rules.h"

#include <asm/uaccess.h>
#include <tavro/cred.h>
#include <tavro/kernel.h>
#include <tavro/semaphore.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>
#include <tavro/tqueue.h>
#include <tavro/user.h>

// Requests enter at dev_ioctl, which sends the interface list and the index-to-name query to
// handlers of their own and copies any other request record into the kernel. There classify picks
// a kind, which decides the capability test, the locks and whether the record goes back to the
// user; dev_ifsioc then does the work on the named device and leaves its results in the record.
// Successful changes that others must know of are announced on netdev_chain. The interface list is
// put together by the per-family functions in this table. The statistics text is separate and is
// cut to the reader's window by proc_window.
static gifconf_func_t *gifconf_list[32];

// A later registration replaces the earlier one, and a null function empties the slot, which
// dev_ifconf then skips.
int register_gifconf(unsigned family, gifconf_func_t *fn)
{
	if (family > 31)
		return -EINVAL;
	gifconf_list[family] = fn;
	return 0;
}

static int dev_ifname(unsigned long arg)
{
	ifreq req;
	if (copy_from_user(&req, user_ptr<const void>(arg), sizeof req))
		return -EFAULT;
	// The index comes in through the record, and the name goes back in the same record. No
	// reference is taken, since only the name is copied out.
	net_device *dev = __dev_get_by_index(req.u.ivalue);
	if (!dev)
		return -ENODEV;
	memcpy(req.ifr_name, dev->name, IFNAMSIZ);
	if (copy_to_user(user_ptr<void>(arg), &req, sizeof req))
		return -EFAULT;
	return 0;
}

// With a null buffer the family functions are only asked for sizes, so a caller can learn the
// length it needs and come back with a buffer.
static int dev_ifconf(unsigned long arg)
{
	ifconf ifc;
	if (copy_from_user(&ifc, user_ptr<const void>(arg), sizeof ifc))
		return -EFAULT;
	int total = 0;
	for (net_device *dev = dev_base; dev; dev = dev->next)
		for (unsigned family = 0; family < 32; family++) {
			if (!gifconf_list[family])
				continue;
			// Each function gets the place after the bytes already written and the room left. With
			// a length of 100 and 32 bytes from each call, the second sees offset 32 and room 68,
			// the third offset 64 and room 36.
			int done = ifc.ifc_buf ? gifconf_list[family](dev, ifc.ifc_buf + (u32)total,
								      ifc.ifc_len - total)
					       : gifconf_list[family](dev, 0, 0);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	ifc.ifc_len = total;
	if (copy_to_user(user_ptr<void>(arg), &ifc, sizeof ifc))
		return -EFAULT;
	return 0;
}

// Works on the kernel's copy of the record; copying back is up to dev_ioctl. The cases that change
// something rely on the locks taken there.
static int dev_ifsioc(ifreq *ifr, unsigned cmd)
{
	net_device *dev = __dev_get_by_name(ifr->ifr_name);
	if (!dev)
		return -ENODEV;

	switch (cmd) {
	case SIOCGIFFLAGS: {
		// The two mode bits show what was asked for through the flag word, not the counts:
		// promiscuous mode raised only by dev_set_promiscuity is not reported. IFF_RUNNING is
		// worked out afresh from the device's state and carrier.
		unsigned f = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING)) |
			     (dev->user_flags & (IFF_PROMISC | IFF_ALLMULTI));
		if (netif_running(dev) && netif_carrier_ok(dev))
			f |= IFF_RUNNING;
		ifr->u.flags = (s16)f;
		return 0;
	}
	case SIOCSIFFLAGS:
		// The cast keeps a set top bit of the signed 16-bit field from spreading into the upper
		// half of the flag word.
		return dev_change_flags(dev, (u16)ifr->u.flags);
	case SIOCGIFMETRIC:
		ifr->u.ivalue = 0;
		return 0;
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCGIFMTU:
		ifr->u.ivalue = (s32)dev->mtu;
		return 0;
	case SIOCSIFMTU: {
		s32 mtu = ifr->u.ivalue;
		if ((u32)mtu == dev->mtu)
			return 0;
		if (mtu < 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		int err = 0;
		// A driver with its own change_mtu has to store the new value itself; here it is stored
		// only for devices without one.
		if (dev->change_mtu)
			err = dev->change_mtu(dev, mtu);
		else
			dev->mtu = (u32)mtu;
		if (!err && (dev->flags & IFF_UP))
			notifier_call_chain(&netdev_chain, NETDEV_CHANGEMTU, dev);
		return err;
	}
	case SIOCSIFNAME: {
		// A device that is up keeps its name; it has to be closed first.
		if (dev->flags & IFF_UP)
			return -EBUSY;
		char name[IFNAMSIZ];
		memcpy(name, ifr->u.newname, IFNAMSIZ);
		name[IFNAMSIZ - 1] = 0;
		// Names become /proc and sysctl paths: only a proper one is taken.
		if (!dev_name_valid(name))
			return -EINVAL;
		// The device itself is on the list too, so renaming it to its present name also gives
		// -EEXIST.
		if (__dev_get_by_name(name))
			return -EEXIST;
		memcpy(dev->name, name, IFNAMSIZ);
		notifier_call_chain(&netdev_chain, NETDEV_CHANGENAME, dev);
		return 0;
	}
	case SIOCSIFHWADDR: {
		if (!dev->mac_addr)
			return -EOPNOTSUPP;
		// The address must be of the device's own hardware type, unlike the multicast requests
		// below, which want family 0.
		if (ifr->u.addr.family != dev->type)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		int err = dev->mac_addr(dev, &ifr->u.addr);
		if (!err)
			notifier_call_chain(&netdev_chain, NETDEV_CHANGEADDR, dev);
		return err;
	}
	case SIOCGIFHWADDR:
		memcpy(ifr->u.addr.data, dev->hw_addr, 8);
		ifr->u.addr.family = dev->type;
		return 0;
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (!dev->mc_upload || ifr->u.addr.family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		// The list operation's own result: an address deleted that was never added, or
		// an add without memory, is reported.
		if (cmd == SIOCADDMULTI)
			return dev_mc_add(dev, ifr->u.addr.data, dev->addr_len, 1);
		return dev_mc_delete(dev, ifr->u.addr.data, dev->addr_len, 1);
	case SIOCGIFINDEX:
		ifr->u.ivalue = dev->ifindex;
		return 0;
	case SIOCSIFHWBROADCAST:
		if (ifr->u.addr.family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->u.addr.data, 8);
		notifier_call_chain(&netdev_chain, NETDEV_CHANGEADDR, dev);
		return 0;
	case SIOCGIFTXQLEN:
		ifr->u.ivalue = (s32)dev->tx_queue_len;
		return 0;
	case SIOCSIFTXQLEN:
		if (ifr->u.ivalue < 0)
			return -EINVAL;
		dev->tx_queue_len = (u32)ifr->u.ivalue;
		return 0;
	case SIOCGIFMAP:
		ifr->u.map.mem_start = dev->mem_start;
		ifr->u.map.mem_end = dev->mem_end;
		ifr->u.map.base_addr = (u16)dev->base_addr;
		ifr->u.map.irq = (u8)dev->irq;
		ifr->u.map.dma = dev->dma;
		ifr->u.map.port = dev->if_port;
		return 0;
	case SIOCSIFMAP:
		if (!dev->set_map)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev->set_map(dev, &ifr->u.map);
	default:
		// These ranges go to the driver with the record as it is, and the driver's result is
		// returned unchanged.
		if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST) ||
		    (cmd >= SIOCETHTOOL && cmd <= SIOCSMIIREG) ||
		    (cmd >= SIOCBOND_FIRST && cmd <= SIOCBOND_LAST)) {
			if (!dev->ioctl)
				return -EOPNOTSUPP;
			if (!netif_device_present(dev))
				return -ENODEV;
			return dev->ioctl(dev, ifr, (int)cmd);
		}
		return -EINVAL;
	}
}

// Gets run without capability or locks and copy the record back. Driver queries need CAP_NET_ADMIN
// and the locks, and copy back. Sets need the same but copy nothing back. Private requests take
// the locks and copy back, without a capability test in dev_ioctl. Bad ones end in -EINVAL.
enum ioctl_kind { ioctl_get, ioctl_driver_query, ioctl_set, ioctl_private, ioctl_bad };

static ioctl_kind classify(unsigned cmd)
{
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFSLAVE:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFMAP:
		return ioctl_get;
	case SIOCETHTOOL:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
		return ioctl_driver_query;
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFNAME:
	case SIOCSIFHWADDR:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSIFTXQLEN:
	case SIOCSMIIREG:
	case SIOCSIFMAP:
		return ioctl_set;
	default:
		// The whole bonding range counts as a change, so its record is not copied back.
		if (cmd >= SIOCBOND_FIRST && cmd <= SIOCBOND_LAST)
			return ioctl_set;
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST)
			return ioctl_private;
		return ioctl_bad;
	}
}

int dev_ioctl(unsigned cmd, unsigned long arg)
{
	if (cmd == SIOCGIFCONF) {
		// Held for the whole walk, so devices can't come or go, under rtnl_sem, between one family
		// function and the next.
		rtnl_lock();
		int ret = dev_ifconf(arg);
		rtnl_unlock();
		return ret;
	}
	if (cmd == SIOCGIFNAME)
		return dev_ifname(arg);

	// The record is read before the request is looked at: an unknown request on an unreadable
	// record is a fault.
	ifreq ifr;
	if (copy_from_user(&ifr, user_ptr<const void>(arg), sizeof ifr))
		return -EFAULT;
	ioctl_kind kind = classify(cmd);
	if (kind == ioctl_bad)
		return -EINVAL;
	// Terminated before strchr and the name lookup read it.
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	// An alias is looked up as its device: "eth0:1" becomes "eth0" for the request, and the colon
	// is put back before the copy so that the caller finds its own name again.
	char *colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;

	int ret;
	if (kind == ioctl_get) {
		ret = dev_ifsioc(&ifr, cmd);
	} else {
		if (kind != ioctl_private && !capable(CAP_NET_ADMIN))
			return -EPERM;
		dev_probe_lock();
		rtnl_lock();
		ret = dev_ifsioc(&ifr, cmd);
		rtnl_unlock();
		dev_probe_unlock();
	}
	if (ret == 0 && kind != ioctl_set) {
		if (colon && kind != ioctl_private)
			*colon = ':';
		if (copy_to_user(user_ptr<void>(arg), &ifr, sizeof ifr))
			return -EFAULT;
	}
	return ret;
}

// --- /proc/net/dev ----------------------------------------------------------------------------

static int sprintf_stats(char *buffer, net_device *dev)
{
	// A device without the hook, or whose hook gives no record, still gets a line.
	netdev_stats *s = dev->get_stats ? dev->get_stats(dev) : nullptr;
	if (!s)
		return sprintf(buffer, "%6s: No statistics available.\n", dev->name);
	// Some columns are sums: receive drop includes missed frames, frame adds length, overrun, CRC
	// and framing errors, and carrier adds carrier, aborted, window and heartbeat errors.
	return sprintf(buffer,
		       "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
		       dev->name, (unsigned long)s->rx_bytes, (unsigned long)s->rx_packets,
		       (unsigned long)s->rx_errors,
		       (unsigned long)(s->rx_dropped + s->rx_missed_errors),
		       (unsigned long)s->rx_fifo_errors,
		       (unsigned long)(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors +
				       s->rx_frame_errors),
		       (unsigned long)s->rx_compressed, (unsigned long)s->multicast,
		       (unsigned long)s->tx_bytes, (unsigned long)s->tx_packets,
		       (unsigned long)s->tx_errors, (unsigned long)s->tx_dropped,
		       (unsigned long)s->tx_fifo_errors, (unsigned long)s->collisions,
		       (unsigned long)(s->tx_carrier_errors + s->tx_aborted_errors +
				       s->tx_window_errors + s->tx_heartbeat_errors),
		       (unsigned long)s->tx_compressed);
}

int dev_get_info(char *buffer, char **start, long offset, int length)
{
	proc_window w{buffer, offset, length};
	// Both heading lines count as one piece for the window.
	w.len = sprintf(buffer, "Inter-|   Receive                                                |  Transmit\n"
				" face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n");
	bool more = w.line();
	for (net_device *dev = dev_base; dev && more; dev = dev->next) {
		w.len += sprintf_stats(w.at(), dev);
		// Pieces that end at or before the offset are overwritten by the next. If pieces end at
		// 200 and 320 and the offset is 250, the first is dropped, the second is kept from
		// position 200, and finish skips its first 50 bytes. The loop stops once the window is
		// full.
		more = w.line();
	}
	return w.finish(start);
}
