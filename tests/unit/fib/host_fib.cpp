// The stand-ins of host_fib.h, and the calls the FIB makes into the devices, the per-device
// IPv4 state, the neighbour cache, routing netlink, the route cache and the slab allocator.
#include "host_fib.h"

#include <cstdlib>
#include <cstring>

#include <tavro/net/arp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/netlink.h>
#include <tavro/net/route.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/proc_fs.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>

// Gives the FIB code a small host-side kernel to run in: a fixed array of devices with IPv4 state,
// an allocator over the C heap, and calls that do nothing or return a fixed answer. A test calls
// hostfib::reset() first, which rebuilds the devices and empties the routing tables, and then
// drives the FIB. Device lookups made by the FIB land in the same array the test sees through
// hostfib::device(), and route cache flushes and freed slab objects are tallied in two shared
// counters.
irq_cpustat irq_stat[1];
volatile unsigned long jiffies;
struct ipv4_devconf ipv4_devconf;
neigh_table arp_tbl;
proc_entry *proc_net;

namespace {
net_device devices[hostfib::DEVICES];
in_device in_devices[hostfib::DEVICES];
} // namespace

namespace hostfib {
int cache_flushes;
int nodes_freed;

net_device *device(int ifindex)
{
	// Interface indexes start at 1 and array slots at 0, so index 1 is devices[0]; index 0 and
	// anything above DEVICES give null.
	return ifindex >= 1 && ifindex <= DEVICES ? &devices[ifindex - 1] : nullptr;
}

void reset()
{
	cache_flushes = 0;
	nodes_freed = 0;
	for (int i = 0; i < DEVICES; i++) {
		std::memset(&devices[i], 0, sizeof devices[i]);
		std::memset(&in_devices[i], 0, sizeof in_devices[i]);
		// Slot 0 is "lo", whose format ignores the extra argument; slot 1, interface index 2,
		// becomes "eth0".
		snprintf(devices[i].name, sizeof devices[i].name, i ? "eth%d" : "lo", i - 1);
		devices[i].ifindex = i + 1;
		devices[i].flags = IFF_UP | (i ? 0 : IFF_LOOPBACK);
		devices[i].mtu = 1500;
		devices[i].refcount = 1;
		devices[i].ip_ptr = &in_devices[i];
		in_devices[i].dev = &devices[i];
		in_devices[i].refcnt = 1;
	}
	// The tables are made on the first call only; later calls reuse them and rely on the flush
	// below to empty them.
	if (!main_table) {
		main_table = fib_hash_init(RT_TABLE_MAIN);
		local_table = fib_hash_init(RT_TABLE_LOCAL);
	}
	// Everything goes dead, then the flush takes it.
	for (fib_info *fi = fib_info_list; fi; fi = fi->fib_next)
		fi->flags |= RTNH_F_DEAD;
	fib_flush();
	// Cleared again because the flush above can itself ask for route cache flushes, which are not
	// the test's.
	cache_flushes = 0;
}
} // namespace hostfib

void do_softirq() {}

kmem_cache *kmem_cache_create(const char *, u32 size, u32, u32, kmem_ctor, kmem_ctor)
{
	auto *c = static_cast<kmem_cache *>(std::calloc(1, sizeof(kmem_cache)));
	c->objsize = size;
	return c;
}
void *kmem_cache_alloc(kmem_cache *c, u32)
{
	void *p = std::malloc(c->objsize);
	// A nonzero fill makes code that forgets to initialise a field see garbage instead of a lucky
	// zero.
	std::memset(p, 0xa5, c->objsize);
	return p;
}
void kmem_cache_free(kmem_cache *, void *p)
{
	// Counts frees from whichever cache, since the cache argument is ignored.
	hostfib::nodes_freed++;
	std::free(p);
}

net_device *__dev_get_by_index(int ifindex)
{
	return hostfib::device(ifindex);
}
net_device *__dev_get_by_name(const char *name)
{
	for (int i = 1; i <= hostfib::DEVICES; i++)
		if (!std::strcmp(hostfib::device(i)->name, name))
			return hostfib::device(i);
	return nullptr;
}
void netdev_finish_unregister(net_device *) {}
int register_netdevice_notifier(notifier_block *) { return 0; }

in_device *in_dev_get(const net_device *dev)
{
	auto *in = static_cast<in_device *>(dev->ip_ptr);
	// Each successful call takes a reference that the caller has to drop; a device without IPv4
	// state gives null.
	if (in)
		in->refcnt++;
	return in;
}
void in_dev_finish_destroy(in_device *) {}
inet_ifa *inet_ifa_byprefix(in_device *, u32, u32) { return nullptr; }
u32 inet_select_addr(const net_device *, u32, int) { return 0; }
int register_inetaddr_notifier(notifier_block *) { return 0; }

neighbour *neigh_lookup(neigh_table *, const void *, net_device *) { return nullptr; }
void neigh_destroy(neighbour *) {}
void arp_ifdown(net_device *) {}

void rt_cache_flush(int) { hostfib::cache_flushes++; }
int ip_rt_dump(skbuff *skb, netlink_dump_callback *) { return 0; }

// Notifications are not built here: routing netlink is tested in the kernel.
skbuff *alloc_skb(unsigned, int) { return nullptr; }
void __kfree_skb(skbuff *) {}
void __kfree_skb_with_destructor(skbuff *, void (*)(skbuff *)) {}
void __kfree_skb_no_destructor(skbuff *) {}
int ___pskb_trim(skbuff *, unsigned, int) { return 0; }
void __rta_fill(skbuff *, int, int, const void *) {}
int rtnetlink_put_metrics(skbuff *, const u32 *) { return 0; }
int rtnetlink_send(skbuff *, u32, u32, int) { return 0; }

bool capable(int) { return true; }
void rtnl_lock() {}
void rtnl_unlock() {}
proc_entry *create_proc_entry(const char *, u32, proc_entry *) { return nullptr; }

// For the test's own translation unit, which cannot see the kernel's headers' kfree.
void kernel_free(const void *p)
{
	kfree(p);
}
void skb_over_panic(skbuff *, int, void *)
{
	std::abort();
}
