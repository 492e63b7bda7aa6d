// The network device registry: the device list and its lookups, names and indexes,
// registration and unregistration, opening, closing and the flag word, the device event chain,
// the boot-time start of the device layer and the "netdev=" / "ether=" boot settings.
#include "dev_internal.h"
#include "net_rules.h"

#include <tavro/cred.h>
#include <tavro/kernel.h>
#include <tavro/net/dst.h>
#include <tavro/net/pkt_sched.h>
#include <tavro/proc_fs.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>
#include <tavro/task.h>

// The static list: "lo" and the eight Ethernet slots behind it (loopback.cpp, eth.cpp). Read
// anywhere, even in softirqs, without a lock; changed only with bottom halves off.
net_device *dev_base = &loopback_dev;
// Called with a NETDEV_ event and the device after registration, at unregistration, around open
// and close, and on flag changes. The interface requests in dev_ioctl.cpp raise their events on
// this chain too.
notifier_block *netdev_chain;
// Nonzero until net_dev_init is nearly through. While it is set, register_netdevice starts the
// layer first and unregister_netdevice skips the scheduler, event and multicast steps.
int dev_boot_phase = 1;
// The number handed out last; starting from 0, the first device gets index 1.
static int ifindex_counter;

// A slot whose name begins with a zero byte or a space is free.
netdev_boot_setup_slot dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

void rtnl_assert_held(const char *file, int line)
{
	// A successful try-take returns 0 and leaves this task holding the semaphore, so it must be
	// given back. The check can't tell who holds it: a hold by another task passes as well.
	if (down_trylock(&rtnl_sem) == 0) {
		up(&rtnl_sem);
		printk("RTNL: assertion failed at %s(%d)\n", file, line);
	}
}

const char *net_device_name(const net_device *dev)
{
	return dev ? dev->name : "<NULL>";
}

// --- lookups ----------------------------------------------------------------------------------

net_device *__dev_get_by_name(const char *name)
{
	for (net_device *dev = dev_base; dev; dev = dev->next)
		if (strncmp(dev->name, name, IFNAMSIZ) == 0)
			return dev;
	return nullptr;
}

// The caller owns the reference taken here and must drop it with dev_unref. __dev_get_by_name
// takes none, so its result is good only while something else keeps the device.
net_device *dev_get_by_name(const char *name)
{
	net_device *dev = __dev_get_by_name(name);
	if (dev)
		dev_ref(dev);
	return dev;
}

// Answers only whether the name exists: 1 or 0, and no reference is taken.
int dev_get(const char *name)
{
	return __dev_get_by_name(name) != nullptr;
}

net_device *__dev_get_by_index(int ifindex)
{
	for (net_device *dev = dev_base; dev; dev = dev->next)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}

net_device *dev_get_by_index(int ifindex)
{
	net_device *dev = __dev_get_by_index(ifindex);
	if (dev)
		dev_ref(dev);
	return dev;
}

// The first device of the type wins. `ha` must hold at least as many bytes as the addr_len of the
// devices compared. No reference is taken, so the result is to be used under rtnl_sem.
net_device *dev_getbyhwaddr(u16 type, const u8 *ha)
{
	ASSERT_RTNL();
	for (net_device *dev = dev_base; dev; dev = dev->next)
		if (dev->type == type && memcmp(dev->hw_addr, ha, dev->addr_len) == 0)
			return dev;
	return nullptr;
}

// --- names and indexes ------------------------------------------------------------------------

bool dev_valid_name(const char *name)
{
	return dev_name_valid(name);
}

// The name is built in a local buffer and copied only on success, so a negative result leaves
// dev->name as it was.
int dev_alloc_name(net_device *dev, const char *pattern)
{
	char buf[IFNAMSIZ];
	int i = dev_name_pick(buf, pattern, [](const char *n) { return __dev_get_by_name(n) != nullptr; });
	if (i >= 0)
		memcpy(dev->name, buf, IFNAMSIZ);
	return i;
}

// The new record is zeroed and named but not on the device list, so its name is not reserved until
// register_netdevice links it. On success *err holds the non-negative result of dev_alloc_name,
// which need not be 0.
net_device *dev_alloc(const char *pattern, int *err)
{
	auto *dev = static_cast<net_device *>(kmalloc(sizeof(net_device), gfp_kernel));
	if (!dev) {
		*err = -ENOBUFS;
		return nullptr;
	}
	memset(dev, 0, sizeof *dev);
	*err = dev_alloc_name(dev, pattern);
	if (*err < 0) {
		kfree(dev);
		return nullptr;
	}
	return dev;
}

// A released number is not handed out again at once: if the counter stands at 3 and device 3 goes
// away, the next call gives 4. The result is not reserved until the caller stores it in a listed
// device.
int dev_new_index()
{
	for (;;) {
		if (++ifindex_counter <= 0) // passed the largest positive integer
			ifindex_counter = 1;
		if (!__dev_get_by_index(ifindex_counter))
			return ifindex_counter;
	}
}

// --- registration -----------------------------------------------------------------------------

int register_netdevice_notifier(notifier_block *nb)
{
	return notifier_chain_register(&netdev_chain, nb);
}

int unregister_netdevice_notifier(notifier_block *nb)
{
	return notifier_chain_unregister(&netdev_chain, nb);
}

// Stands in for devices that bring no rebuild_header of their own. The buffer is freed here, so
// the caller must not touch it afterwards.
int default_rebuild_header(skbuff *skb)
{
	printk("<7>%s: default_rebuild_header called -- BUG!\n", skb->dev ? skb->dev->name : "NULL!!!");
	kfree_skb(skb);
	return 1;
}

int register_netdevice(net_device *dev)
{
	dev->xmit_owner = -1;
	if (dev_boot_phase)
		net_dev_init();
	// -1 marks "not set": init may store the index of another device, otherwise the device's own
	// index is filled in below.
	dev->iflink = -1;
	// Whatever nonzero value init returns, the caller sees -EIO.
	if (dev->init && dev->init(dev) != 0)
		return -EIO;
	dev->ifindex = dev_new_index();
	if (dev->iflink == -1)
		dev->iflink = dev->ifindex;

	// Besides looking for a duplicate, the walk leaves dp at the next field of the last device,
	// which is where the new one is linked.
	net_device **dp = &dev_base;
	for (net_device *d; (d = *dp) != nullptr; dp = &d->next)
		if (d == dev || strncmp(d->name, dev->name, IFNAMSIZ) == 0)
			return -EEXIST;

	if (!dev->rebuild_header)
		dev->rebuild_header = default_rebuild_header;
	netif_set_bit(dev, LINK_STATE_PRESENT);
	// Must be cleared before the device is linked, because readers walk the list without a lock
	// and stop at the null.
	dev->next = nullptr;
	dev_init_scheduler(dev);
	local_bh_disable();
	*dp = dev;
	// The list's own reference; unregister_netdevice drops it last.
	dev_ref(dev);
	dev->deadbeaf = 0;
	local_bh_enable();
	// Raised once the device is listed and bottom halves are back on, so handlers can look it up
	// by name or index.
	notifier_call_chain(&netdev_chain, NETDEV_REGISTER, dev);
	return 0;
}

// Final release of a record that unregister_netdevice has marked with deadbeaf. Protocol data
// still attached is reported, but doesn't stop the release.
void netdev_finish_unregister(net_device *dev)
{
	DEV_ASSERT(!dev->ip_ptr, "dev->ip_ptr==NULL");
	DEV_ASSERT(!dev->ip6_ptr, "dev->ip6_ptr==NULL");
	DEV_ASSERT(!dev->dn_ptr, "dev->dn_ptr==NULL");
	if (!dev->deadbeaf) {
		printk("<3>Freeing alive device %p, %s\n", dev, dev->name);
		return;
	}
	// The destructor still needs the record, so it runs before the kfree. With NETIF_F_DYNALLOC
	// set it must not free the record itself.
	if (dev->destructor)
		dev->destructor(dev);
	if (dev->features & NETIF_F_DYNALLOC)
		kfree(dev);
}

int unregister_netdevice(net_device *dev)
{
	// Closed while still on the list, so that handlers of the closing events can still find the
	// device.
	if (dev->flags & IFF_UP)
		dev_close(dev);
	DEV_ASSERT(dev->deadbeaf == 0, "dev->deadbeaf==0");
	dev->deadbeaf = 1;

	bool found = false;
	local_bh_disable();
	for (net_device **dp = &dev_base; *dp; dp = &(*dp)->next)
		if (*dp == dev) {
			*dp = dev->next;
			found = true;
			break;
		}
	local_bh_enable();
	if (!found) {
		printk("<7>unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
		return -ENODEV;
	}

	if (!dev_boot_phase) {
		dev_shutdown(dev);
		notifier_call_chain(&netdev_chain, NETDEV_UNREGISTER, dev);
		dev_mc_discard(dev);
	}
	if (dev->uninit)
		dev->uninit(dev);
	DEV_ASSERT(!dev->master, "dev->master==NULL");

	// An allocated record needs no wait here: the list's reference is dropped and other holders
	// may let go later.
	if (dev->features & NETIF_F_DYNALLOC) {
		dev_unref(dev);
		return 0;
	}

	// A static record must not be released while anybody still holds it.
	unsigned long start = jiffies, warning = jiffies;
	// One reference is the list's own; anything above it belongs to somebody else.
	while (dev->refcount != 1) {
		// The event is repeated so that holders who kept or gained a reference get another chance
		// to drop it; handlers must therefore bear seeing it more than once. If each sleep lasts
		// its full 25 ticks, the rounds up to tick 100 are quiet and the one at 125 is the first
		// to repeat.
		if (time_after(jiffies, start + 100))
			notifier_call_chain(&netdev_chain, NETDEV_UNREGISTER, dev);
		// Set before schedule_timeout, which would otherwise return without sleeping out its time.
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(25);
		if (time_after(jiffies, warning + 1000)) {
			printk("<0>unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
			       dev->name, dev->refcount);
			warning = jiffies;
		}
	}
	dev_unref(dev);
	return 0;
}

// --- open, close, flags -----------------------------------------------------------------------

int dev_open(net_device *dev)
{
	if (dev->flags & IFF_UP)
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	// No device of this system has an owner whose use count could refuse.
	if (dev->open) {
		// On failure the driver's error is returned before any flag or state bit changes, so the
		// device stays down.
		int ret = dev->open(dev);
		if (ret)
			return ret;
	}
	dev->flags |= IFF_UP;
	netif_set_bit(dev, LINK_STATE_RUNNING);
	dev_mc_upload(dev);
	dev_activate(dev);
	notifier_call_chain(&netdev_chain, NETDEV_UP, dev);
	return 0;
}

int dev_close(net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return 0;
	// Handlers hear of the closing while the device is still up and its queue active; NETDEV_DOWN
	// follows when all is stopped.
	notifier_call_chain(&netdev_chain, NETDEV_GOING_DOWN, dev);
	dev_deactivate(dev);
	netif_clear_bit(dev, LINK_STATE_RUNNING);
	// The driver's result is ignored: the device counts as down from here on.
	if (dev->close)
		dev->close(dev);
	dev->flags &= ~IFF_UP;
	notifier_call_chain(&netdev_chain, NETDEV_DOWN, dev);
	return 0;
}

// Requests are counted, and the flag stays set while the count is not zero. From 0, two calls with
// +1 give 2 and set the flag once; the first -1 leaves it set, and the second brings the count to
// 0 and clears it. Callers must pair each +1 with a -1.
void dev_set_promiscuity(net_device *dev, int inc)
{
	u16 old = dev->flags;
	dev->flags |= IFF_PROMISC;
	{
		irq_guard g;
		dev->promiscuity += inc;
		if (dev->promiscuity == 0)
			dev->flags &= ~IFF_PROMISC;
	}
	// Only a real change of the flag reaches the device and the log, not each change of the count.
	if (dev->flags != old) {
		dev_mc_upload(dev);
		printk("<6>device %s %s promiscuous mode\n", dev->name,
		       (dev->flags & IFF_PROMISC) ? "entered" : "left");
	}
}

// Counted in the same way as dev_set_promiscuity, but without a log message.
void dev_set_allmulti(net_device *dev, int inc)
{
	u16 old = dev->flags;
	dev->flags |= IFF_ALLMULTI;
	{
		irq_guard g;
		dev->allmulti += inc;
		if (dev->allmulti == 0)
			dev->flags &= ~IFF_ALLMULTI;
	}
	if (dev->flags != old)
		dev_mc_upload(dev);
}

int dev_change_flags(net_device *dev, unsigned flags)
{
	u16 old_flags = dev->flags;
	// Bits in iff_kept stay as the device has them; of the caller's word only those in
	// iff_settable are taken.
	dev->flags = (u16)((old_flags & iff_kept) | (flags & iff_settable));
	dev_mc_upload(dev);

	int ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		ret = (old_flags & IFF_UP) ? dev_close(dev) : dev_open(dev);
		if (ret == 0)
			dev_mc_upload(dev);
	}
	// Changes in the kept bits alone raise no NETDEV_CHANGE, and neither does a device that is
	// down.
	if ((dev->flags & IFF_UP) && ((old_flags ^ dev->flags) & ~iff_kept & 0xffff))
		notifier_call_chain(&netdev_chain, NETDEV_CHANGE, dev);

	// user_flags remembers what this path asked for, so it holds at most one count. Asking for
	// promiscuous mode twice adds 1 only the first time; the second time the bits agree and
	// nothing happens.
	if ((flags ^ dev->user_flags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		dev->user_flags ^= IFF_PROMISC;
		dev_set_promiscuity(dev, inc);
	}
	if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->user_flags ^= IFF_ALLMULTI;
		dev_set_allmulti(dev, inc);
	}

	if (old_flags ^ dev->flags)
		rtmsg_ifinfo(rtm_newlink_type, dev, old_flags ^ dev->flags);
	// The result of the open or close; the other flag changes stay in force even if that failed.
	return ret;
}

void netdev_state_change(net_device *dev)
{
	// A device that is down changes silently.
	if (dev->flags & IFF_UP) {
		notifier_call_chain(&netdev_chain, NETDEV_CHANGE, dev);
		rtmsg_ifinfo(rtm_newlink_type, dev, 0);
	}
}

// A null master releases the slave. Moving to another master takes two calls, because a slave that
// has one is refused with -EBUSY before anything changes.
int netdev_set_master(net_device *slave, net_device *master)
{
	net_device *old = slave->master;
	ASSERT_RTNL();
	if (master) {
		if (old)
			return -EBUSY;
		// Taken before the pointer is stored, and the old one is dropped after it is replaced, so
		// slave->master never points to a device without a reference.
		dev_ref(master);
	}
	local_bh_disable();
	slave->master = master;
	local_bh_enable();
	if (old)
		dev_unref(old);
	if (master)
		slave->flags |= IFF_SLAVE;
	else
		slave->flags &= ~IFF_SLAVE;
	rtmsg_ifinfo(rtm_newlink_type, slave, IFF_SLAVE);
	return 0;
}

// --- boot -------------------------------------------------------------------------------------

int netdev_boot_setup_add(const char *name, const ifmap *map)
{
	for (auto &s : dev_boot_setup)
		if (s.name[0] == 0 || s.name[0] == ' ') {
			// Zeroing the whole name supplies the terminator that strncpy leaves out when it
			// copies all 15 bytes.
			memset(s.name, 0, sizeof s.name);
			// A longer name is cut to the 15 bytes a device name can have.
			strncpy(s.name, name, IFNAMSIZ - 1);
			s.map = *map;
			return 1;
		}
	return 0;
}

// Copies the first matching slot into the device and returns 1, or returns 0 and leaves the device
// alone. It must run before the device's init for the driver to see the settings.
int netdev_boot_setup_check(net_device *dev)
{
	for (auto &s : dev_boot_setup) {
		if (s.name[0] == 0 || s.name[0] == ' ')
			continue;
		if (strncmp(dev->name, s.name, strlen(s.name)) == 0) {
			dev->irq = s.map.irq;
			dev->base_addr = s.map.base_addr;
			dev->mem_start = s.map.mem_start;
			dev->mem_end = s.map.mem_end;
			return 1;
		}
	}
	return 0;
}

// "netdev=" and "ether=": up to four integers (irq, base address, memory start and end), then
// the device name.
int netdev_boot_setup(char *str)
{
	int ints[5];
	// ints[0] receives the count of numbers read, and the rest of the string is the name.
	// "5,0x300,eth0" gives a count of 2, irq 5, base address 0x300 and both memory bounds 0.
	char *name = get_options(str, 5, ints);
	if (!name || !*name)
		return 0;
	ifmap map;
	memset(&map, 0, sizeof map);
	if (ints[0] > 0)
		map.irq = (u8)ints[1];
	if (ints[0] > 1)
		map.base_addr = (u16)ints[2];
	if (ints[0] > 2)
		map.mem_start = (u32)ints[3];
	if (ints[0] > 3)
		map.mem_end = (u32)ints[4];
	return netdev_boot_setup_add(name, &map);
}

int net_dev_init()
{
	if (!dev_boot_phase)
		return 0;

	struct softnet_data *sd = &softnet_data[0];
	skb_queue_head_init(&sd->input_queue);
	sd->throttle = 0;
	sd->congestion_level = 0;
	sd->avg_backlog = 10;
	sd->output_queue = nullptr;
	sd->completion_queue = nullptr;

	// Devices that can't be named or initialized are only marked in this pass; the next one
	// unlinks them, so this walk never loses its place.
	for (net_device *dev = dev_base; dev; dev = dev->next) {
		dev->xmit_owner = -1;
		dev->iflink = -1;
		// The list's reference, given back below if the device is dropped.
		dev_ref(dev);
		// A static name may be a pattern, which is replaced by a free name before the boot
		// settings are matched against it.
		if (strchr(dev->name, '%')) {
			char pattern[IFNAMSIZ];
			memcpy(pattern, dev->name, IFNAMSIZ);
			pattern[IFNAMSIZ - 1] = 0;
			if (dev_alloc_name(dev, pattern) < 0) {
				dev->deadbeaf = 1;
				continue;
			}
		}
		netdev_boot_setup_check(dev);
		if (dev->init && dev->init(dev)) {
			dev->deadbeaf = 1;
			continue;
		}
		dev->ifindex = dev_new_index();
		if (dev->iflink == -1)
			dev->iflink = dev->ifindex;
		if (!dev->rebuild_header)
			dev->rebuild_header = default_rebuild_header;
		dev_init_scheduler(dev);
		netif_set_bit(dev, LINK_STATE_PRESENT);
	}

	// dp moves on only past devices that stay. After a removal *dp is already the next candidate,
	// so neighbouring failures are both caught.
	for (net_device **dp = &dev_base; *dp;) {
		net_device *dev = *dp;
		if (!dev->deadbeaf) {
			dp = &dev->next;
			continue;
		}
		local_bh_disable();
		*dp = dev->next;
		local_bh_enable();
		dev_unref(dev);
	}

	if (proc_entry *e = create_proc_entry("dev", 0, proc_net))
		e->get_info = dev_get_info;
	create_proc_read_entry("net/softnet_stat", 0, nullptr, dev_proc_stats, nullptr);

	// Cleared before the calls below: a device registered from one of them would otherwise enter
	// this function again.
	dev_boot_phase = 0;
	open_softirq(NET_TX_SOFTIRQ, net_tx_action, nullptr);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action, nullptr);

	dst_init();
	dev_mcast_init();
	net_device_init();
	return 0;
}
