// The link-layer multicast address list of each device (held by IPv4 group membership, packet
// sockets and the administrator's requests) and its text /proc/net/dev_mcast. The lists change
// with bottom halves off, so the receive path never sees one half linked.
#include "dev_internal.h"

#include <tavro/kernel.h>
#include <tavro/proc_fs.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>

// Keeps a counted list of link-layer addresses on each device and has the driver reload it when an
// entry appears or goes. dev_mc_add and dev_mc_delete call __dev_mc_upload within the same
// bottom-half-off stretch as their change; dev_mc_upload wraps it for other callers. A device that
// is down, absent or without the hook is skipped, though its list still changes. dev_mc_discard
// empties the list without telling the driver.
void __dev_mc_upload(net_device *dev)
{
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev) || !dev->mc_upload)
		return;
	dev->mc_upload(dev);
}

void dev_mc_upload(net_device *dev)
{
	local_bh_disable();
	__dev_mc_upload(dev);
	local_bh_enable();
}

static bool same_addr(const dev_mc_entry *e, const void *addr, int alen)
{
	return e->addr_len == alen && memcmp(e->addr, addr, (size_t)alen) == 0;
}

int dev_mc_add(net_device *dev, const void *addr, int alen, int global)
{
	if (alen < 0 || alen > 8)
		return -EINVAL;
	// Allocated before the search, so failure matters only for a new address: a repeat is still
	// counted and returns 0.
	auto *fresh = static_cast<dev_mc_entry *>(kmalloc(sizeof(dev_mc_entry), gfp_atomic));
	local_bh_disable();
	for (dev_mc_entry *e = dev->mc_list; e; e = e->next)
		if (same_addr(e, addr, alen)) {
			if (global) {
				// The administrator counts once however often it asks.
				if (!e->global_use) {
					e->global_use = 1;
					e->dmi_users++;
				}
			} else {
				e->dmi_users++;
			}
			local_bh_enable();
			kfree(fresh);
			return 0;
		}
	if (!fresh) {
		local_bh_enable();
		return -ENOMEM;
	}
	memset(fresh, 0, sizeof *fresh);
	memcpy(fresh->addr, addr, (size_t)alen);
	fresh->addr_len = (u8)alen;
	fresh->dmi_users = 1;
	fresh->global_use = global ? 1 : 0;
	fresh->next = dev->mc_list;
	dev->mc_list = fresh;
	dev->mc_count++;
	__dev_mc_upload(dev);
	local_bh_enable();
	return 0;
}

int dev_mc_delete(net_device *dev, const void *addr, int alen, int global)
{
	local_bh_disable();
	// ep addresses the link leading to the entry, so the head unlinks like any other.
	for (dev_mc_entry **ep = &dev->mc_list; *ep; ep = &(*ep)->next) {
		dev_mc_entry *e = *ep;
		if (!same_addr(e, addr, alen))
			continue;
		// Two global adds and one plain add give dmi_users 2; one global delete leaves 1, and a
		// second ends in -ENOENT.
		if (global) {
			if (!e->global_use)
				break;
			e->global_use = 0;
		}
		if (--e->dmi_users == 0) {
			*ep = e->next;
			dev->mc_count--;
			__dev_mc_upload(dev);
			local_bh_enable();
			kfree(e);
			return 0;
		}
		local_bh_enable();
		return 0;
	}
	local_bh_enable();
	return -ENOENT;
}

void dev_mc_discard(net_device *dev)
{
	local_bh_disable();
	while (dev_mc_entry *e = dev->mc_list) {
		dev->mc_list = e->next;
		// The global request accounts for one user, so 1 and 1 passes silently; the entry is freed
		// either way.
		if (e->dmi_users > e->global_use)
			printk("dev_mc_discard: multicast leakage! dmi_users=%d\n", e->dmi_users);
		kfree(e);
	}
	dev->mc_count = 0;
	local_bh_enable();
}

int dev_mc_read_proc(char *buffer, char **start, long offset, int length, int *eof, void *)
{
	proc_window w{buffer, offset, length};
	bool more = true;
	for (net_device *dev = dev_base; dev && more; dev = dev->next)
		for (dev_mc_entry *e = dev->mc_list; e && more; e = e->next) {
			w.len += sprintf(w.at(), "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name,
					 e->dmi_users, e->global_use);
			for (int i = 0; i < e->addr_len; i++)
				w.len += sprintf(w.at(), "%02x", e->addr[i]);
			w.len += sprintf(w.at(), "\n");
			more = w.line();
		}
	// Set only when the walk reached the end of the devices, not when w.line() stopped it.
	if (more)
		*eof = 1;
	return w.finish(start);
}

void dev_mcast_init()
{
	create_proc_read_entry("net/dev_mcast", 0, nullptr, dev_mc_read_proc, nullptr);
}
