// Ethernet framing: the header routines a device plugs into its slots (build, rebuild, parse,
// cache), the receive classifier, the Ethernet defaults and the driver helpers that allocate,
// name and register a device; and the static Ethernet slots probed at boot, which no driver
// claims on this system.
#include "dev_internal.h"
#include "net_rules.h"

#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/net/neighbour.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/net/arp.h>
#include <tavro/net/layers.h>

int eth_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr,
	       u32 len)
{
	u8 *eth = skb_push(skb, ETH_HLEN);
	u16 field = type == ETH_P_802_3 ? (u16)len : type;
	eth[12] = (u8)(field >> 8);
	eth[13] = (u8)field;
	memcpy(eth + 6, saddr ? saddr : dev->hw_addr, dev->addr_len);
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth, 0, dev->addr_len);
		return dev->header_len;
	}
	if (daddr) {
		memcpy(eth, daddr, dev->addr_len);
		return dev->header_len;
	}
	return -dev->header_len;
}

int eth_rebuild_header(skbuff *skb)
{
	u8 *eth = skb->data;
	net_device *dev = skb->dev;
	u16 stored;
	memcpy(&stored, eth + 12, 2);
	if (stored == net_be16(ETH_P_IP))
		return arp_find(eth, skb);
	printk("<7>%s: unable to resolve type %X addresses.\n", dev->name, stored);
	memcpy(eth + 6, dev->hw_addr, dev->addr_len);
	return 0;
}

u16 eth_type_trans(skbuff *skb, net_device *dev)
{
	return eth_type_trans_inline(skb, dev);
}

int eth_header_parse(skbuff *skb, u8 *haddr)
{
	memcpy(haddr, skb->mac + 6, ETH_ALEN);
	return ETH_ALEN;
}

int eth_header_cache(neighbour *n, header_cache *hh)
{
	if (hh->type == net_be16(ETH_P_802_3))
		return -1;
	u8 *eth = reinterpret_cast<u8 *>(hh->data) + 2;
	net_device *dev = n->dev;
	memcpy(eth + 12, &hh->type, 2);
	memcpy(eth + 6, dev->hw_addr, dev->addr_len);
	memcpy(eth, n->ha, dev->addr_len);
	hh->len = ETH_HLEN;
	return 0;
}

void eth_header_cache_update(header_cache *hh, net_device *dev, const u8 *haddr)
{
	memcpy(reinterpret_cast<u8 *>(hh->data) + 2, haddr, dev->addr_len);
}

int eth_mac_addr(net_device *dev, void *p)
{
	if (netif_running(dev))
		return -EBUSY;
	memcpy(dev->hw_addr, static_cast<if_sockaddr *>(p)->data, dev->addr_len);
	return 0;
}

int eth_change_mtu(net_device *dev, int mtu)
{
	if (mtu < 68 || mtu > 1500)
		return -EINVAL;
	dev->mtu = (u32)mtu;
	return 0;
}

void ether_setup(net_device *dev)
{
	dev->change_mtu = eth_change_mtu;
	dev->header = eth_header;
	dev->rebuild_header = eth_rebuild_header;
	dev->mac_addr = eth_mac_addr;
	dev->build_header_cache = eth_header_cache;
	dev->header_cache_update = eth_header_cache_update;
	dev->header_parse = eth_header_parse;
	dev->type = ARPHRD_ETHER;
	dev->header_len = ETH_HLEN;
	dev->mtu = 1500;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 100;
	memset(dev->broadcast, 0xff, ETH_ALEN);
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

// --- driver helpers ---------------------------------------------------------------------------

static net_device *init_alloc_dev(int priv_size)
{
	size_t size = sizeof(net_device) + (size_t)priv_size + 31;
	auto *dev = static_cast<net_device *>(kmalloc(size, gfp_kernel));
	if (!dev) {
		printk("<3>alloc_dev: Unable to allocate device memory.\n");
		return nullptr;
	}
	memset(dev, 0, size);
	if (priv_size)
		dev->priv = reinterpret_cast<void *>(
			((unsigned long)(dev + 1) + 31) & ~31ul);
	return dev;
}

net_device *alloc_netdev(int priv_size, const char *pattern, void (*setup)(net_device *))
{
	net_device *dev = init_alloc_dev(priv_size);
	if (!dev)
		return nullptr;
	setup(dev);
	strncpy(dev->name, pattern, IFNAMSIZ - 1);
	return dev;
}

net_device *alloc_etherdev(int priv_size)
{
	return alloc_netdev(priv_size, "eth%d", ether_setup);
}

static net_device *init_netdev(net_device *dev, int priv_size, const char *pattern,
			       void (*setup)(net_device *))
{
	bool fresh = false;
	if (!dev) {
		dev = init_alloc_dev(priv_size);
		if (!dev)
			return nullptr;
		fresh = true;
	}
	if (dev->name[0] == 0 || dev->name[0] == ' ') {
		strncpy(dev->name, pattern, IFNAMSIZ - 1);
		if (dev_alloc_name(dev, pattern) < 0) {
			if (fresh)
				kfree(dev);
			return nullptr;
		}
	}
	netdev_boot_setup_check(dev);
	setup(dev);
	if (fresh) {
		rtnl_lock();
		int err = register_netdevice(dev);
		rtnl_unlock();
		if (err < 0) {
			kfree(dev);
			return nullptr;
		}
	}
	return dev;
}

net_device *init_etherdev(net_device *dev, int priv_size)
{
	return init_netdev(dev, priv_size, "eth%d", ether_setup);
}

int register_netdev(net_device *dev)
{
	rtnl_lock();
	int err = 0;
	if (strchr(dev->name, '%')) {
		char pattern[IFNAMSIZ];
		memcpy(pattern, dev->name, IFNAMSIZ);
		pattern[IFNAMSIZ - 1] = 0;
		err = dev_alloc_name(dev, pattern);
	} else if (dev->name[0] == 0 || dev->name[0] == ' ') {
		err = dev_alloc_name(dev, "eth%d");
	}
	if (err >= 0)
		err = register_netdevice(dev);
	rtnl_unlock();
	return err < 0 ? err : 0;
}

void unregister_netdev(net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

// Interrupt auto-probing of the old drivers: start, and after the wait the line that fired.
static unsigned long irq2dev_probe_mask;

void autoirq_setup(int waittime)
{
	irq2dev_probe_mask = probe_irq_on();
}

int autoirq_report(int waittime)
{
	unsigned long until = jiffies + (unsigned long)waittime;
	while (time_before(jiffies, until))
		;
	return probe_irq_off(irq2dev_probe_mask);
}

// --- 802.3 clients ------------------------------------------------------------------------------

static void p8023_datalink_header(datalink_proto *, skbuff *skb, const u8 *dest)
{
	net_device *dev = skb->dev;
	dev->header(skb, dev, ETH_P_802_3, dest, nullptr, skb->len);
}

datalink_proto *make_8023_client()
{
	auto *proto = static_cast<datalink_proto *>(kmalloc(sizeof(datalink_proto), gfp_atomic));
	if (proto) {
		memset(proto, 0, sizeof *proto);
		proto->name = "802.3";
		proto->datalink_header = p8023_datalink_header;
	}
	return proto;
}

void destroy_8023_client(datalink_proto *dl)
{
	kfree(dl);
}

// --- the static slots and the boot probe ------------------------------------------------------

// A boot probe table: {probe, status} pairs ended by an empty probe. Every table is empty here:
// no network hardware exists on this board.
struct devprobe {
	int (*probe)(net_device *dev);
	int status; // 0 until an auto-probe ran
};

static devprobe no_probes[] = {{nullptr, 0}};
// Five architecture and bus tables, the ISA table and the parallel-port table, in the order
// ethif_probe consults them; and the PCI table of net_device_init.
static devprobe *const arch_tables[5] = {no_probes, no_probes, no_probes, no_probes, no_probes};
static devprobe *const isa_probes = no_probes;
static devprobe *const parport_probes = no_probes;
static devprobe pci_probes[] = {{nullptr, 0}};

static int probe_list(net_device *dev, devprobe *p)
{
	for (; p->probe; p++) {
		if (dev->base_addr && p->probe(dev) == 0)
			return 0;
		if (p->status == 0) {
			p->status = p->probe(dev);
			if (p->status == 0)
				return 0;
		}
	}
	return -ENODEV;
}

int ethif_probe(net_device *dev)
{
	if (dev->base_addr == 1)
		return 1;
	for (devprobe *t : arch_tables)
		if (probe_list(dev, t) == 0)
			return 0;
	if (dev->base_addr != 0xffe0 && probe_list(dev, isa_probes) == 0)
		return 0;
	if (probe_list(dev, parport_probes) == 0)
		return 0;
	return -ENODEV;
}

static void network_probe()
{
	for (devprobe *p = pci_probes; p->probe; p++)
		p->status = p->probe(nullptr);
}

// The hooks of line disciplines and special devices that start with the network drivers:
// nothing of either kind exists here.
static void network_ldisc_init() {}
static void special_device_init() {}

void net_device_init()
{
	network_probe();
	network_ldisc_init();
	special_device_init();
}

// The static records name only what differs from zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define ETH_SLOT(n, next_dev, base)                                                     \
	net_device eth##n##_dev = {.name = "eth%d", .base_addr = (base), .next = (next_dev), \
				   .init = ethif_probe}
extern net_device eth1_dev, eth2_dev, eth3_dev, eth4_dev, eth5_dev, eth6_dev, eth7_dev;
ETH_SLOT(7, nullptr, 0xffe0);
ETH_SLOT(6, &eth7_dev, 0xffe0);
ETH_SLOT(5, &eth6_dev, 0xffe0);
ETH_SLOT(4, &eth5_dev, 0xffe0);
ETH_SLOT(3, &eth4_dev, 0xffe0);
ETH_SLOT(2, &eth3_dev, 0xffe0);
ETH_SLOT(1, &eth2_dev, 0xffe0);
ETH_SLOT(0, &eth1_dev, 0);
