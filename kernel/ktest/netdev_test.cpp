// In-kernel tests of the network devices: the boot list ("lo" alone at index 1), registration,
// naming and the device events, flag changes and promiscuity, the interface requests through
// dev_ioctl (flags, MTU, index, names and renaming, aliases, the interface list, multicast
// lists), loopback transmit to receive through the receive softirq, the backlog throttle,
// the scheduler's bands, and the /proc/net texts (dumped for the host's format check).
#include "ktest.h"

#include <asm/irqflags.h>

#include <asm/uaccess.h>
#include <tavro/cred.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/pkt_sched.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/sched.h>
#include <tavro/printk.h>
#include <tavro/semaphore.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>
#include <tavro/task.h>

int dev_get_info(char *buffer, char **start, long offset, int length);
int dev_proc_stats(char *buffer, char **start, long offset, int length, int *eof, void *data);
int dev_mc_read_proc(char *buffer, char **start, long offset, int length, int *eof, void *data);

namespace {

constexpr u16 be16(u16 v)
{
	return (u16)(v << 8 | v >> 8);
}

// The events of netdev_chain, in order, for one device.
struct event_log {
	notifier_block nb;
	net_device *dev;
	int events[32];
	int n;
};
event_log *the_log;

int log_event(notifier_block *, unsigned long event, void *data)
{
	if (the_log && data == the_log->dev && the_log->n < 32)
		the_log->events[the_log->n++] = (int)event;
	return 0;
}

struct logged {
	event_log log{{log_event, nullptr, 0}, nullptr, {}, 0};
	explicit logged(net_device *dev)
	{
		log.dev = dev;
		the_log = &log;
		register_netdevice_notifier(&log.nb);
	}
	~logged()
	{
		unregister_netdevice_notifier(&log.nb);
		the_log = nullptr;
	}
	template <int N> bool saw(const int (&want)[N])
	{
		if (N != log.n)
			return false;
		for (int i = 0; i < N; i++)
			if (log.events[i] != want[i])
				return false;
		return true;
	}
	bool saw_none() { return log.n == 0; }
	void clear() { log.n = 0; }
};

// A software device with a queue, a multicast filter and counted opens and uploads.
struct test_priv {
	int opens, closes, uploads, xmits;
	bool refuse; // xmit reports busy
};

int test_open(net_device *dev)
{
	static_cast<test_priv *>(dev->priv)->opens++;
	return 0;
}
int test_close(net_device *dev)
{
	static_cast<test_priv *>(dev->priv)->closes++;
	return 0;
}
void test_upload(net_device *dev)
{
	static_cast<test_priv *>(dev->priv)->uploads++;
}
int test_xmit(skbuff *skb, net_device *dev)
{
	auto *p = static_cast<test_priv *>(dev->priv);
	if (p->refuse) {
		// Busy: the driver stops its queue until it can take packets again.
		netif_set_bit(dev, LINK_STATE_QUEUE_STOPPED);
		return 1;
	}
	p->xmits++;
	kfree_skb(skb);
	return 0;
}
void test_setup(net_device *dev)
{
	ether_setup(dev);
	dev->open = test_open;
	dev->close = test_close;
	dev->mc_upload = test_upload;
	dev->xmit = test_xmit;
	dev->features |= NETIF_F_DYNALLOC;
}

net_device *new_test_dev(const char *pattern = "tst%d")
{
	net_device *dev = alloc_netdev(sizeof(test_priv), pattern, test_setup);
	KT_EXPECT(dev != nullptr);
	return dev;
}

// Names the device after its pattern and registers it, under rtnl_sem.
int reg(net_device *dev)
{
	return register_netdev(dev);
}
void unreg(net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

// dev_ioctl on a kernel copy of a request.
int ioctl_k(unsigned cmd, void *arg)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = dev_ioctl(cmd, reinterpret_cast<unsigned long>(arg));
	set_fs(old);
	return r;
}

ifreq req(const char *name)
{
	ifreq r;
	memset(&r, 0, sizeof r);
	strncpy(r.ifr_name, name, IFNAMSIZ);
	return r;
}

} // namespace

KTEST(netdev_boot_list_is_lo_alone_at_index_1)
{
	KT_EXPECT(dev_base == &loopback_dev);
	KT_EXPECT(strcmp(loopback_dev.name, "lo") == 0);
	KT_EXPECT_EQ(loopback_dev.ifindex, 1);
	KT_EXPECT_EQ(loopback_dev.iflink, 1);
	KT_EXPECT(loopback_dev.next == nullptr);
	KT_EXPECT(__dev_get_by_name("eth0") == nullptr);
	KT_EXPECT(__dev_get_by_name("eth7") == nullptr);
	KT_EXPECT(__dev_get_by_index(1) == &loopback_dev);
	KT_EXPECT_EQ(loopback_dev.mtu, 16436);
	KT_EXPECT_EQ(loopback_dev.type, ARPHRD_LOOPBACK);
	KT_EXPECT_EQ(loopback_dev.flags & IFF_LOOPBACK, IFF_LOOPBACK);
	KT_EXPECT(netif_device_present(&loopback_dev));
	KT_EXPECT_EQ(dev_boot_phase, 0);
	KT_EXPECT_EQ(loopback_dev.refcount, 1); // the registry's own
}

KTEST(netdev_registration_names_indexes_and_events)
{
	net_device *a = new_test_dev(), *b = new_test_dev(), *c = new_test_dev();
	{
		logged l(a);
		KT_EXPECT_EQ(reg(a), 0);
		KT_EXPECT(l.saw({NETDEV_REGISTER}));
	}
	KT_EXPECT_EQ(reg(b), 0);
	KT_EXPECT(strcmp(a->name, "tst0") == 0);
	KT_EXPECT(strcmp(b->name, "tst1") == 0);
	KT_EXPECT(a->ifindex > 1 && b->ifindex > a->ifindex);
	KT_EXPECT_EQ(a->iflink, a->ifindex);
	KT_EXPECT(a->rebuild_header == eth_rebuild_header);
	KT_EXPECT(a->qdisc == &noop_qdisc && a->qdisc_attached == &noop_qdisc);
	KT_EXPECT(dev_get_by_name("tst1") == b);
	KT_EXPECT_EQ(b->refcount, 2);
	dev_unref(b);

	// A hole in the numbers is filled first; a bad pattern and a full set are refused.
	unreg(a);
	KT_EXPECT_EQ(reg(c), 0);
	KT_EXPECT(strcmp(c->name, "tst0") == 0);
	net_device probe;
	memset(&probe, 0, sizeof probe);
	KT_EXPECT_EQ(dev_alloc_name(&probe, "tst%d"), 2);
	KT_EXPECT(strcmp(probe.name, "tst2") == 0);
	KT_EXPECT_EQ(dev_alloc_name(&probe, "tst%s"), -EINVAL);
	KT_EXPECT_EQ(dev_alloc_name(&probe, "t%d%d"), -EINVAL);
	KT_EXPECT_EQ(dev_alloc_name(&probe, "lo"), -ENFILE);
	// A pattern whose names would not fit the 16-byte field names nothing and writes nothing
	// past it.
	memset(&probe, 0x55, sizeof probe);
	KT_EXPECT_EQ(dev_alloc_name(&probe, "abcdefghijklmnopqrstuvwxyz%d"), -EINVAL);
	KT_EXPECT_EQ((u8)probe.name[0], 0x55);
	KT_EXPECT_EQ(probe.mem_end, 0x55555555u);

	// The same name twice: refused, the index consumed.
	net_device *dup = new_test_dev("tst1");
	int before = b->ifindex;
	KT_EXPECT_EQ(reg(dup), -EEXIST);
	kfree(dup);
	net_device *next = new_test_dev();
	KT_EXPECT_EQ(reg(next), 0);
	KT_EXPECT(next->ifindex > before + 1);

	// Unregistering a device that is up closes it first, then announces it.
	KT_EXPECT_EQ(dev_open(b), 0);
	KT_EXPECT_EQ(static_cast<test_priv *>(b->priv)->opens, 1);
	{
		logged l(b);
		unreg(b);
		KT_EXPECT(l.saw({NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER}));
	}
	KT_EXPECT(__dev_get_by_name("tst1") == nullptr);
	rtnl_lock();
	KT_EXPECT_EQ(unregister_netdevice(c), 0);
	rtnl_unlock();
	unreg(next);
}

KTEST(netdev_open_close_flags_and_promiscuity)
{
	net_device *d = new_test_dev();
	KT_EXPECT_EQ(reg(d), 0);
	auto *p = static_cast<test_priv *>(d->priv);
	logged l(d);
	rtnl_lock();
	// Only debug on a down device: no change event.
	KT_EXPECT_EQ(dev_change_flags(d, d->flags | IFF_DEBUG), 0);
	KT_EXPECT(l.saw_none());
	KT_EXPECT(d->flags & IFF_DEBUG);
	// Up: open, the pfifo_fast discipline, the event.
	KT_EXPECT_EQ(dev_change_flags(d, d->flags | IFF_UP), 0);
	KT_EXPECT(l.saw({NETDEV_UP}));
	KT_EXPECT(netif_running(d));
	KT_EXPECT(d->qdisc == d->qdisc_attached && d->qdisc->ops == &pfifo_fast_ops);
	KT_EXPECT(p->uploads >= 1);
	l.clear();
	// Debug changed on an up device: an event. The running flag a request asks for is
	// never stored.
	KT_EXPECT_EQ(dev_change_flags(d, (d->flags & ~IFF_DEBUG) | IFF_RUNNING), 0);
	KT_EXPECT(l.saw({NETDEV_CHANGE}));
	KT_EXPECT(!(d->flags & IFF_RUNNING));
	// Promiscuity requested twice counts once; cleared once, back to 0.
	KT_EXPECT_EQ(dev_change_flags(d, d->flags | IFF_PROMISC), 0);
	KT_EXPECT_EQ(dev_change_flags(d, d->flags | IFF_PROMISC), 0);
	KT_EXPECT_EQ(d->promiscuity, 1);
	dev_set_promiscuity(d, 1); // a protocol's own use
	KT_EXPECT_EQ(d->promiscuity, 2);
	KT_EXPECT_EQ(dev_change_flags(d, d->flags & ~IFF_PROMISC), 0);
	KT_EXPECT_EQ(d->promiscuity, 1);
	KT_EXPECT(d->flags & IFF_PROMISC);
	dev_set_promiscuity(d, -1);
	KT_EXPECT_EQ(d->promiscuity, 0);
	KT_EXPECT(!(d->flags & IFF_PROMISC));
	// Down: close and the two events in order; the discipline is kept for the next open.
	qdisc *kept = d->qdisc_attached;
	l.clear();
	KT_EXPECT_EQ(dev_change_flags(d, d->flags & ~IFF_UP), 0);
	KT_EXPECT(l.saw({NETDEV_GOING_DOWN, NETDEV_DOWN}));
	KT_EXPECT_EQ(p->closes, 1);
	KT_EXPECT(d->qdisc == &noop_qdisc && d->qdisc_attached == kept);
	KT_EXPECT_EQ(dev_open(d), 0);
	KT_EXPECT(d->qdisc == kept);
	rtnl_unlock();
	unreg(d);
}

KTEST(netdev_pfifo_fast_bands_and_limit)
{
	net_device *d = new_test_dev();
	d->tx_queue_len = 2;
	KT_EXPECT_EQ(reg(d), 0);
	auto *p = static_cast<test_priv *>(d->priv);
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(d), 0);
	rtnl_unlock();
	// With the driver busy the packets stay queued: three of priority 0 fit the band
	// (length 2 still admits one), the fourth is dropped.
	p->refuse = true;
	int results[4];
	for (int i = 0; i < 4; i++) {
		skbuff *skb = alloc_skb(64, gfp_kernel);
		skb_put(skb, 20);
		skb->dev = d;
		skb->priority = 0;
		results[i] = dev_queue_xmit(skb);
	}
	KT_EXPECT_EQ(results[0], 0);
	KT_EXPECT_EQ(results[2], 0);
	KT_EXPECT_EQ(results[3], NET_XMIT_DROP);
	KT_EXPECT_EQ(d->qdisc->drops, 1);
	KT_EXPECT_EQ(d->qdisc->q.qlen, 3);
	// Closing frees the queue.
	rtnl_lock();
	dev_close(d);
	KT_EXPECT_EQ(d->qdisc_attached->q.qlen, 0);
	rtnl_unlock();
	p->refuse = false;
	netif_clear_bit(d, LINK_STATE_QUEUE_STOPPED);
	unreg(d);
}

KTEST(netdev_ioctls_on_lo_and_a_test_device)
{
	ifreq r = req("lo");
	KT_EXPECT_EQ(ioctl_k(SIOCGIFMTU, &r), 0);
	KT_EXPECT_EQ(r.u.ivalue, 16436);
	r = req("lo");
	KT_EXPECT_EQ(ioctl_k(SIOCGIFINDEX, &r), 0);
	KT_EXPECT_EQ(r.u.ivalue, 1);
	r = req("lo:1"); // an alias: acts on lo, answers with the alias
	KT_EXPECT_EQ(ioctl_k(SIOCGIFFLAGS, &r), 0);
	KT_EXPECT(strcmp(r.ifr_name, "lo:1") == 0);
	KT_EXPECT_EQ(r.u.flags & IFF_LOOPBACK, IFF_LOOPBACK);
	r = req("none0");
	KT_EXPECT_EQ(ioctl_k(SIOCGIFFLAGS, &r), -ENODEV);
	r = req("lo");
	KT_EXPECT_EQ(ioctl_k(0x891f, &r), -EINVAL);
	r = req("");
	r.u.ivalue = 1;
	KT_EXPECT_EQ(ioctl_k(SIOCGIFNAME, &r), 0);
	KT_EXPECT(strcmp(r.ifr_name, "lo") == 0);
	r.u.ivalue = 9999;
	KT_EXPECT_EQ(ioctl_k(SIOCGIFNAME, &r), -ENODEV);
	// No family formats interface addresses yet: the list is empty.
	ifconf ifc = {100, 0};
	KT_EXPECT_EQ(ioctl_k(SIOCGIFCONF, &ifc), 0);
	KT_EXPECT_EQ(ifc.ifc_len, 0);
	// A fault on the request itself.
	{
		mm_segment_t old = get_fs();
		set_fs(USER_DS);
		KT_EXPECT_EQ(dev_ioctl(SIOCGIFMTU, 0x80000000ul), -EFAULT);
		// The record is read first, whatever the request: an unknown one faults too.
		KT_EXPECT_EQ(dev_ioctl(SIOCSIFLINK, 0x80000000ul), -EFAULT);
		KT_EXPECT_EQ(dev_ioctl(0x89a0, 0x80000000ul), -EFAULT);
		set_fs(old);
	}

	net_device *d = new_test_dev();
	KT_EXPECT_EQ(reg(d), 0);
	// Up with carrier: running is reported though flags never hold it.
	r = req(d->name);
	r.u.flags = IFF_UP;
	KT_EXPECT_EQ(ioctl_k(SIOCSIFFLAGS, &r), 0);
	r = req(d->name);
	KT_EXPECT_EQ(ioctl_k(SIOCGIFFLAGS, &r), 0);
	KT_EXPECT_EQ(r.u.flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
	KT_EXPECT(!(d->flags & IFF_RUNNING));
	// MTU: the current value is no change, Ethernet's range is enforced, the event sent.
	{
		logged l(d);
		r = req(d->name);
		r.u.ivalue = 1500;
		KT_EXPECT_EQ(ioctl_k(SIOCSIFMTU, &r), 0);
		KT_EXPECT(l.saw_none());
		r.u.ivalue = 1400;
		KT_EXPECT_EQ(ioctl_k(SIOCSIFMTU, &r), 0);
		KT_EXPECT_EQ(d->mtu, 1400);
		KT_EXPECT(l.saw({NETDEV_CHANGEMTU}));
		r.u.ivalue = 60;
		KT_EXPECT_EQ(ioctl_k(SIOCSIFMTU, &r), -EINVAL);
		r.u.ivalue = -5;
		KT_EXPECT_EQ(ioctl_k(SIOCSIFMTU, &r), -EINVAL);
		KT_EXPECT_EQ(d->mtu, 1400);
	}
	// Without the administration capability a change is refused.
	const u32 caps = current->cap_effective;
	current->cap_effective = caps & ~(1u << CAP_NET_ADMIN);
	r = req(d->name);
	r.u.ivalue = 1300;
	KT_EXPECT_EQ(ioctl_k(SIOCSIFMTU, &r), -EPERM);
	r = req(d->name);
	KT_EXPECT_EQ(ioctl_k(SIOCGIFMTU, &r), 0); // queries need none
	current->cap_effective = caps;

	// Multicast: the real results, the administrator counted once.
	const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	r = req(d->name);
	memcpy(r.u.addr.data, group, 6);
	KT_EXPECT_EQ(ioctl_k(SIOCDELMULTI, &r), -ENOENT);
	KT_EXPECT_EQ(ioctl_k(SIOCADDMULTI, &r), 0);
	KT_EXPECT_EQ(ioctl_k(SIOCADDMULTI, &r), 0);
	KT_EXPECT(d->mc_list && d->mc_list->dmi_users == 1 && d->mc_list->global_use == 1);
	KT_EXPECT_EQ(dev_mc_add(d, group, 6, 0), 0);
	KT_EXPECT_EQ(d->mc_list->dmi_users, 2);
	KT_EXPECT_EQ(ioctl_k(SIOCDELMULTI, &r), 0);
	KT_EXPECT_EQ(d->mc_list->dmi_users, 1);
	KT_EXPECT_EQ(ioctl_k(SIOCDELMULTI, &r), -ENOENT); // the administrator holds none now
	KT_EXPECT_EQ(d->mc_count, 1);
	char page[512];
	char *start = nullptr;
	int eof = 0;
	int n = dev_mc_read_proc(page, &start, 0, 500, &eof, nullptr);
	page[n] = 0;
	char want[80];
	snprintf(want, sizeof want, "%-4d %-15s %-5d %-5d 01005e000001\n", d->ifindex, d->name, 1, 0);
	KT_EXPECT(n > 0 && strcmp(start, want) == 0);
	KT_EXPECT_EQ(dev_mc_delete(d, group, 6, 0), 0);
	KT_EXPECT(d->mc_list == nullptr && d->mc_count == 0);
	r = req("lo");
	KT_EXPECT_EQ(ioctl_k(SIOCADDMULTI, &r), -EINVAL); // lo has no filter

	// Renaming: refused while up, then only proper names.
	r = req(d->name);
	strcpy(r.u.newname, "renamed");
	KT_EXPECT_EQ(ioctl_k(SIOCSIFNAME, &r), -EBUSY);
	r.u.flags = 0;
	KT_EXPECT_EQ(ioctl_k(SIOCSIFFLAGS, &r), 0);
	const char *bad[] = {"", ".", "..", "a/b", "lo"};
	int want_err[] = {-EINVAL, -EINVAL, -EINVAL, -EINVAL, -EEXIST};
	for (int i = 0; i < 5; i++) {
		r = req(d->name);
		strcpy(r.u.newname, bad[i]);
		KT_EXPECT_EQ(ioctl_k(SIOCSIFNAME, &r), want_err[i]);
	}
	r = req(d->name);
	memset(r.u.newname, 'x', 16); // cut to 15 bytes
	{
		logged l(d);
		KT_EXPECT_EQ(ioctl_k(SIOCSIFNAME, &r), 0);
		KT_EXPECT(l.saw({NETDEV_CHANGENAME}));
	}
	KT_EXPECT(strcmp(d->name, "xxxxxxxxxxxxxxx") == 0);
	KT_EXPECT(__dev_get_by_name("xxxxxxxxxxxxxxx") == d);
	unreg(d);
}

namespace {

// A receive handler that keeps what it was given.
struct catcher {
	packet_type pt;
	int count;
	u8 data[64];
	u32 len;
	u8 pkt_type;
	net_device *dev;
	s32 users_seen;
};

int catch_rcv(skbuff *skb, net_device *dev, packet_type *pt)
{
	auto *c = static_cast<catcher *>(pt->data);
	c->count++;
	c->len = skb->len;
	c->pkt_type = skb->pkt_type;
	c->dev = dev;
	c->users_seen = skb->users;
	memcpy(c->data, skb->data, skb->len < 64 ? skb->len : 64);
	kfree_skb(skb);
	return 0;
}

void catcher_init(catcher *c, u16 type)
{
	memset(c, 0, sizeof *c);
	c->pt.type = be16(type);
	c->pt.rcv = catch_rcv;
	c->pt.data = c;
}

skbuff *frame(u16 type, const char *payload)
{
	u32 n = (u32)strlen(payload);
	skbuff *skb = alloc_skb(16 + n, gfp_kernel);
	skb_reserve(skb, 16);
	memcpy(skb_put(skb, n), payload, n);
	skb->nh = skb->data;
	skb->dev = &loopback_dev;
	skb->protocol = be16(type);
	KT_EXPECT_EQ(loopback_dev.header(skb, &loopback_dev, type, nullptr, nullptr, n), 14);
	return skb;
}

} // namespace

KTEST(netdev_loopback_transmit_reaches_receive_through_the_softirq)
{
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(&loopback_dev), 0);
	rtnl_unlock();
	KT_EXPECT(loopback_dev.qdisc == &noqueue_qdisc);

	catcher a, b, tap;
	catcher_init(&a, 0x88b5);
	catcher_init(&b, 0x88b5);
	catcher_init(&tap, ETH_P_ALL);
	dev_add_pack(&a.pt);
	netdev_stats before = *loopback_dev.get_stats(&loopback_dev);
	skbuff *skb = frame(0x88b5, "hello, loopback");
	u32 sent = skb->len;
	// The softirq runs when dev_queue_xmit turns bottom halves back on.
	KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	KT_EXPECT_EQ(a.count, 1);
	KT_EXPECT_EQ(a.len, sent - 14);
	KT_EXPECT(memcmp(a.data, "hello, loopback", 15) == 0);
	KT_EXPECT_EQ(a.pkt_type, 0); // the zero destination is lo's own zero address
	KT_EXPECT(a.dev == &loopback_dev);
	netdev_stats after = *loopback_dev.get_stats(&loopback_dev);
	KT_EXPECT_EQ(after.tx_packets - before.tx_packets, 1);
	KT_EXPECT_EQ(after.rx_packets - before.rx_packets, 1);
	KT_EXPECT_EQ(after.tx_bytes - before.tx_bytes, sent - 14); // counted after the header is taken off
	KT_EXPECT_EQ(after.rx_bytes - before.rx_bytes, sent - 14);
	KT_EXPECT_EQ(loopback_dev.refcount, 1); // the queued packet's reference was dropped

	// Three matching handlers: two see the count raised, the last gets the packet as is.
	dev_add_pack(&b.pt);
	dev_add_pack(&tap.pt);
	KT_EXPECT_EQ(netdev_nit, 1);
	KT_EXPECT_EQ(dev_queue_xmit(frame(0x88b5, "three")), 0);
	KT_EXPECT_EQ(a.count, 2);
	KT_EXPECT_EQ(b.count, 1);
	KT_EXPECT_EQ(tap.count, 2); // the outgoing copy and the received frame
	KT_EXPECT_EQ(a.users_seen, 1); // last registered in its chain, first offered: a is last
	KT_EXPECT_EQ(b.users_seen, 2);

	// No handler of the protocol: only the tap sees it; freed, device reference dropped.
	dev_remove_pack(&a.pt);
	dev_remove_pack(&b.pt);
	KT_EXPECT_EQ(dev_queue_xmit(frame(0x88b6, "nobody")), 0);
	KT_EXPECT_EQ(tap.count, 4);
	KT_EXPECT_EQ(loopback_dev.refcount, 1);
	dev_remove_pack(&tap.pt);
	KT_EXPECT_EQ(netdev_nit, 0);

	// A frame shorter than its link-layer header is dropped before classification.
	dev_add_pack(&a.pt);
	skbuff *tiny = alloc_skb(32, gfp_kernel);
	memset(skb_put(tiny, 10), 0xff, 10);
	tiny->dev = &loopback_dev;
	before = *loopback_dev.get_stats(&loopback_dev);
	KT_EXPECT_EQ(dev_queue_xmit(tiny), 0);
	after = *loopback_dev.get_stats(&loopback_dev);
	KT_EXPECT_EQ(a.count, 2);
	KT_EXPECT_EQ(after.rx_dropped - before.rx_dropped, 1);
	KT_EXPECT_EQ(after.rx_packets, before.rx_packets);
	dev_remove_pack(&a.pt);

	rtnl_lock();
	dev_close(&loopback_dev);
	rtnl_unlock();
	// Down: the no-op discipline drops and reports congestion.
	KT_EXPECT_EQ(dev_queue_xmit(frame(0x88b5, "down")), NET_XMIT_CN);
}

namespace {

// What a sending sock's callbacks saw, in order: 'w' for the writers told, 'd' for the free.
char charge_events[4];
int charge_event_count;

void note_event(char e)
{
	if (charge_event_count < 4)
		charge_events[charge_event_count] = e;
	charge_event_count++;
}
void note_write_space(sock *) { note_event('w'); }
void note_destruct(sock *) { note_event('d'); }

struct sk_catcher {
	catcher c;
	sock *sk_seen;
	void (*destructor_seen)(skbuff *);
};

int catch_detached(skbuff *skb, net_device *dev, packet_type *pt)
{
	auto *c = static_cast<sk_catcher *>(pt->data);
	c->sk_seen = skb->sk;
	c->destructor_seen = skb->destructor;
	return catch_rcv(skb, dev, &c->c.pt);
}

} // namespace

// A frame charged to its sending sock is detached from it as the loopback takes it: the charge
// and the reference go back, the writers are told unless the protocol tells them itself, and a
// sock whose last reference the frame held is freed after that. Interrupts are unmasked again
// whichever way the transmit went.
KTEST(netdev_loopback_transmit_gives_the_senders_charge_back)
{
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(&loopback_dev), 0);
	rtnl_unlock();
	sk_catcher a;
	memset(&a, 0, sizeof a);
	catcher_init(&a.c, 0x88b8);
	a.c.pt.rcv = catch_detached;
	a.c.pt.data = &a;
	dev_add_pack(&a.c.pt);

	struct {
		u8 own_write_space;
		bool last; // the frame holds the sock's last reference
		const char *events;
	} cases[] = {
		{1, false, ""},   // a TCP sock's usual segment
		{0, false, "w"},  // a datagram sock's
		{1, true, "d"},
		{0, true, "wd"},
	};
	for (auto &t : cases) {
		sock *sk = sk_alloc(PF_INET, gfp_kernel, 1);
		KT_EXPECT(sk != nullptr);
		if (!sk)
			break;
		sk->write_space = note_write_space;
		sk->destruct = note_destruct;
		sk->own_write_space = t.own_write_space;
		sk->refcount = t.last ? 0 : 1;
		charge_event_count = 0;
		skbuff *skb = frame(0x88b8, "charged");
		skb_charge_send(skb, sk);
		KT_EXPECT_EQ(sk->wmem_alloc, (s32)skb->truesize);
		int count = a.c.count;
		KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
		KT_EXPECT_EQ(read_c0_status() & ST0_IE, ST0_IE);
		KT_EXPECT_EQ(a.c.count, count + 1);
		KT_EXPECT(memcmp(a.c.data, "charged", 7) == 0);
		KT_EXPECT(a.sk_seen == nullptr && a.destructor_seen == nullptr);
		KT_EXPECT_EQ(charge_event_count, (int)strlen(t.events));
		KT_EXPECT(memcmp(charge_events, t.events, strlen(t.events)) == 0);
		if (!t.last) {
			KT_EXPECT_EQ(sk->wmem_alloc, 0);
			KT_EXPECT_EQ(sk->refcount, 1);
			sk_free(sk);
		}
	}
	dev_remove_pack(&a.c.pt);
	rtnl_lock();
	dev_close(&loopback_dev);
	rtnl_unlock();
}

KTEST(netdev_backlog_throttle_drops_the_302nd)
{
	catcher a;
	catcher_init(&a, 0x88b7);
	dev_add_pack(&a.pt);
	u32 dropped = netdev_rx_stat[0].dropped, throttled = netdev_rx_stat[0].throttled;
	local_bh_disable();
	int last = 0;
	for (int i = 0; i < 305; i++) {
		skbuff *skb = alloc_skb(32, gfp_atomic);
		if (!skb) {
			KT_EXPECT(skb != nullptr);
			break;
		}
		skb_put(skb, 4);
		skb->dev = &loopback_dev;
		skb->protocol = be16(0x88b7);
		last = netif_rx(skb);
		if (i == 300)
			KT_EXPECT_EQ(last, NET_RX_CN_HIGH);
	}
	KT_EXPECT_EQ(last, NET_RX_DROP);
	KT_EXPECT_EQ(netdev_rx_stat[0].dropped - dropped, 4);
	KT_EXPECT_EQ(netdev_rx_stat[0].throttled - throttled, 1);
	KT_EXPECT_EQ(loopback_dev.refcount, 1 + 301);
	local_bh_enable(); // the receive softirq drains it (in more than one pass if it must)
	for (int i = 0; i < 10 && a.count < 301; i++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	KT_EXPECT_EQ(a.count, 301);
	KT_EXPECT_EQ(loopback_dev.refcount, 1);
	dev_remove_pack(&a.pt);
}

KTEST(netdev_proc_texts)
{
	// Some local traffic first, so that the counts of lo are not all zero.
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(&loopback_dev), 0);
	rtnl_unlock();
	KT_EXPECT_EQ(dev_queue_xmit(frame(0x88b8, "counted")), 0);
	rtnl_lock();
	dev_close(&loopback_dev);
	rtnl_unlock();

	char *page = static_cast<char *>(kmalloc(4096, gfp_kernel));
	char *start = nullptr;
	int n = dev_get_info(page, &start, 0, 3072);
	KT_EXPECT(n > 0 && start == page);
	page[n] = 0;
	// For the host's check of the format: every line, prefixed.
	for (char *line = page; *line;) {
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		*nl = 0;
		printk("netproc dev %s\n", line);
		*nl = '\n';
		line = nl + 1;
	}
	// Read in small windows, the text is the same.
	char *whole = static_cast<char *>(kmalloc(4096, gfp_kernel));
	memcpy(whole, page, (size_t)n + 1);
	int got = 0;
	for (;;) {
		int k = dev_get_info(page, &start, got, 7);
		if (k <= 0)
			break;
		KT_EXPECT(memcmp(start, whole + got, (size_t)k) == 0);
		got += k;
	}
	KT_EXPECT_EQ(got, n);

	int eof = 0;
	n = dev_proc_stats(page, &start, 0, 3072, &eof, nullptr);
	page[n] = 0;
	KT_EXPECT_EQ(eof, 1);
	KT_EXPECT(n > 0 && page[n - 1] == '\n');
	page[n - 1] = 0;
	printk("netproc softnet_stat %s\n", page);
	kfree(whole);
	kfree(page);
}

namespace {

int timeouts;
void test_timeout(net_device *)
{
	timeouts++;
}

} // namespace

KTEST(netdev_watchdog_fires_only_on_a_stopped_queue_past_its_period)
{
	// Without a timeout hook no watchdog runs.
	net_device *plain = new_test_dev();
	KT_EXPECT_EQ(reg(plain), 0);
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(plain), 0);
	KT_EXPECT(!timer_pending(&plain->watchdog_timer));
	rtnl_unlock();
	unreg(plain);

	net_device *d = new_test_dev();
	d->timeout = test_timeout;
	KT_EXPECT_EQ(reg(d), 0);
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(d), 0);
	rtnl_unlock();
	KT_EXPECT_EQ(d->watchdog_timeout, 500); // 0 becomes the default period
	KT_EXPECT(timer_pending(&d->watchdog_timer));
	KT_EXPECT_EQ(d->refcount, 2); // the armed timer holds one
	d->watchdog_timeout = 10;
	mod_timer(&d->watchdog_timer, jiffies + 10);
	timeouts = 0;
	// A running queue never times out.
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(25);
	KT_EXPECT_EQ(timeouts, 0);
	KT_EXPECT(timer_pending(&d->watchdog_timer));
	// Stopped, and the last transmit longer ago than the period: the hook runs.
	netif_set_bit(d, LINK_STATE_QUEUE_STOPPED);
	d->trans_start = (u32)jiffies;
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(25);
	KT_EXPECT(timeouts >= 1);
	netif_clear_bit(d, LINK_STATE_QUEUE_STOPPED);
	rtnl_lock();
	dev_close(d);
	rtnl_unlock();
	KT_EXPECT(!timer_pending(&d->watchdog_timer));
	KT_EXPECT_EQ(d->refcount, 1);
	unreg(d);
}

KTEST(netdev_boot_option_applies_to_every_device_of_the_prefix)
{
	char opt[] = "5,0x300,eth";
	KT_EXPECT_EQ(netdev_boot_setup(opt), 1);
	char noname[] = "7,0x200";
	KT_EXPECT_EQ(netdev_boot_setup(noname), 0); // no name: ignored
	net_device dev;
	memset(&dev, 0, sizeof dev);
	strcpy(dev.name, "eth3");
	dev.mem_start = 0x1234;
	KT_EXPECT_EQ(netdev_boot_setup_check(&dev), 1);
	KT_EXPECT_EQ(dev.irq, 5);
	KT_EXPECT_EQ(dev.base_addr, 0x300);
	KT_EXPECT_EQ(dev.mem_start, 0);
	KT_EXPECT_EQ(dev.mem_end, 0);
	strcpy(dev.name, "et0");
	dev.irq = 0;
	KT_EXPECT_EQ(netdev_boot_setup_check(&dev), 0);
	KT_EXPECT_EQ(dev.irq, 0);
	// A name longer than a device's is cut to 15 bytes, never written past its slot.
	char longname[] = "1,2,3,4,abcdefghijklmnopqrstuvwxyz";
	int free_slots = 0;
	for (auto &s : dev_boot_setup)
		free_slots += s.name[0] == 0;
	KT_EXPECT_EQ(netdev_boot_setup(longname), 1);
	strcpy(dev.name, "abcdefghijklmno");
	KT_EXPECT_EQ(netdev_boot_setup_check(&dev), 1);
	KT_EXPECT_EQ(dev.mem_start, 3);
	KT_EXPECT_EQ(dev.mem_end, 4);
	// All eight taken: ignored.
	for (int i = 1; i < free_slots; i++) {
		char more[] = "1,x";
		KT_EXPECT_EQ(netdev_boot_setup(more), 1);
	}
	char full[] = "1,y";
	KT_EXPECT_EQ(netdev_boot_setup(full), 0);
	for (auto &s : dev_boot_setup) // leave the table as the boot had it
		if (strcmp(s.name, "x") == 0 || strcmp(s.name, "eth") == 0 ||
		    strcmp(s.name, "abcdefghijklmno") == 0)
			memset(&s, 0, sizeof s);
}

namespace {

// A family's interface-list formatter: one 32-byte record per device, its name first.
int test_gifconf(net_device *dev, unsigned long buf, int len)
{
	if (!buf)
		return 32;
	if (len < 32)
		return 0;
	ifreq r;
	memset(&r, 0, sizeof r);
	memcpy(r.ifr_name, dev->name, IFNAMSIZ);
	if (copy_to_user(user_ptr<void>(buf), &r, sizeof r))
		return -EFAULT;
	return 32;
}

} // namespace

KTEST(netdev_interface_list_and_the_remaining_requests)
{
	KT_EXPECT_EQ(register_gifconf(32, test_gifconf), -EINVAL);
	KT_EXPECT_EQ(register_gifconf(30, test_gifconf), 0);
	net_device *d = new_test_dev();
	KT_EXPECT_EQ(reg(d), 0);
	// No buffer: the size needed; a buffer: the records, in list order.
	ifconf ifc = {0, 0};
	KT_EXPECT_EQ(ioctl_k(SIOCGIFCONF, &ifc), 0);
	KT_EXPECT_EQ(ifc.ifc_len, 64);
	ifreq recs[3];
	memset(recs, 0, sizeof recs);
	ifc = {(s32)sizeof recs, (u32) reinterpret_cast<unsigned long>(recs)};
	KT_EXPECT_EQ(ioctl_k(SIOCGIFCONF, &ifc), 0);
	KT_EXPECT_EQ(ifc.ifc_len, 64);
	KT_EXPECT(strcmp(recs[0].ifr_name, "lo") == 0 && strcmp(recs[1].ifr_name, d->name) == 0);
	// A buffer with room for one record only.
	ifc = {40, (u32) reinterpret_cast<unsigned long>(recs)};
	KT_EXPECT_EQ(ioctl_k(SIOCGIFCONF, &ifc), 0);
	KT_EXPECT_EQ(ifc.ifc_len, 32);
	register_gifconf(30, nullptr);

	// The hardware address: the device's type and bytes; set refused while running.
	ifreq r = req(d->name);
	r.u.addr.family = ARPHRD_ETHER;
	const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(r.u.addr.data, mac, 6);
	KT_EXPECT_EQ(ioctl_k(SIOCSIFHWADDR, &r), 0);
	r = req(d->name);
	KT_EXPECT_EQ(ioctl_k(SIOCGIFHWADDR, &r), 0);
	KT_EXPECT(r.u.addr.family == ARPHRD_ETHER && memcmp(r.u.addr.data, mac, 6) == 0);
	r.u.addr.family = ARPHRD_LOOPBACK;
	KT_EXPECT_EQ(ioctl_k(SIOCSIFHWADDR, &r), -EINVAL);
	rtnl_lock();
	dev_open(d);
	rtnl_unlock();
	r = req(d->name);
	r.u.addr.family = ARPHRD_ETHER;
	KT_EXPECT_EQ(ioctl_k(SIOCSIFHWADDR, &r), -EBUSY);
	r = req("lo");
	r.u.addr.family = ARPHRD_LOOPBACK;
	KT_EXPECT_EQ(ioctl_k(SIOCSIFHWADDR, &r), -EOPNOTSUPP); // lo has no mac_addr

	struct {
		unsigned cmd;
		s32 value;
		int result;
	} cases[] = {
		{SIOCSIFMETRIC, 1, -EOPNOTSUPP},
		{SIOCSIFMAP, 0, -EOPNOTSUPP},
		{SIOCDEVPRIVATE, 0, -EOPNOTSUPP},
		{SIOCDEVPRIVATE + 15, 0, -EOPNOTSUPP},
		{SIOCETHTOOL, 0, -EOPNOTSUPP},
		{SIOCBOND_FIRST + 2, 0, -EOPNOTSUPP},
		{SIOCSIFTXQLEN, -1, -EINVAL},
		{SIOCSIFTXQLEN, 7, 0},
		{SIOCSIFLINK, 0, -EINVAL},
		{SIOCSIFMEM, 0, -EINVAL},
		{0x89a0, 0, -EINVAL},
	};
	for (auto &c : cases) {
		r = req(d->name);
		r.u.ivalue = c.value;
		int got = ioctl_k(c.cmd, &r);
		if (got != c.result)
			ktest_fail(__FILE__, __LINE__, "request %#x: %d, not %d", c.cmd, got, c.result);
	}
	r = req(d->name);
	KT_EXPECT_EQ(ioctl_k(SIOCGIFTXQLEN, &r), 0);
	KT_EXPECT_EQ(r.u.ivalue, 7);
	r = req(d->name);
	KT_EXPECT_EQ(ioctl_k(SIOCGIFMETRIC, &r), 0);
	KT_EXPECT_EQ(r.u.ivalue, 0);
	// The map as the device has it.
	d->mem_start = 0xa0000;
	d->base_addr = 0x12300;
	d->irq = 0x105;
	d->dma = 3;
	d->if_port = 2;
	r = req(d->name);
	KT_EXPECT_EQ(ioctl_k(SIOCGIFMAP, &r), 0);
	KT_EXPECT(r.u.map.mem_start == 0xa0000 && r.u.map.base_addr == 0x2300 &&
		  r.u.map.irq == 5 && r.u.map.dma == 3 && r.u.map.port == 2);
	// The broadcast address: the family must be the device's type.
	r = req(d->name);
	r.u.addr.family = ARPHRD_ETHER;
	memset(r.u.addr.data, 0xee, 8);
	KT_EXPECT_EQ(ioctl_k(SIOCSIFHWBROADCAST, &r), 0);
	KT_EXPECT_EQ(d->broadcast[7], 0xee);
	// A lookup by hardware address outside rtnl_sem still answers (and says so in the log).
	KT_EXPECT(dev_getbyhwaddr(ARPHRD_ETHER, mac) == d);
	rtnl_lock();
	KT_EXPECT(dev_getbyhwaddr(ARPHRD_ETHER, mac) == d);
	rtnl_unlock();
	unreg(d);
}

KTEST(netdev_ethernet_headers_and_the_802_3_client)
{
	net_device *d = new_test_dev();
	KT_EXPECT_EQ(reg(d), 0);
	const u8 own[6] = {0x02, 0, 0, 0, 0, 0x07}, peer[6] = {0x02, 0, 0, 0, 0, 0x09};
	memcpy(d->hw_addr, own, 6);
	// A raw 802.3 header carries the length; the source is the device's own address.
	skbuff *skb = alloc_skb(96, gfp_kernel);
	skb_reserve(skb, 32);
	skb_put(skb, 46);
	skb->dev = d;
	KT_EXPECT_EQ(eth_header(skb, d, ETH_P_802_3, peer, nullptr, 46), 14);
	KT_EXPECT(skb->data[12] == 0x00 && skb->data[13] == 0x2e);
	KT_EXPECT(memcmp(skb->data, peer, 6) == 0 && memcmp(skb->data + 6, own, 6) == 0);
	// No destination yet: the negative length, to be finished by rebuild_header.
	KT_EXPECT_EQ(eth_header(skb, d, ETH_P_IP, nullptr, nullptr, 60), -14);
	KT_EXPECT(skb->data[12] == 0x08 && skb->data[13] == 0x00);
	// The parse of a received header gives its source.
	skb->mac = skb->data;
	u8 from[6];
	KT_EXPECT_EQ(eth_header_parse(skb, from), 6);
	KT_EXPECT(memcmp(from, own, 6) == 0);
	kfree_skb(skb);

	datalink_proto *dl = make_8023_client();
	KT_EXPECT(dl && strcmp(dl->name, "802.3") == 0 && dl->header_length == 0);
	skb = alloc_skb(96, gfp_kernel);
	skb_reserve(skb, 32);
	skb_put(skb, 20);
	skb->dev = d;
	dl->datalink_header(dl, skb, peer);
	KT_EXPECT_EQ(skb->len, 34);
	KT_EXPECT(skb->data[12] == 0 && skb->data[13] == 20);
	KT_EXPECT(memcmp(skb->data, peer, 6) == 0);
	kfree_skb(skb);
	destroy_8023_client(dl);
	destroy_8023_client(nullptr);

	// Ethernet's MTU bounds.
	KT_EXPECT_EQ(eth_change_mtu(d, 67), -EINVAL);
	KT_EXPECT_EQ(eth_change_mtu(d, 1501), -EINVAL);
	KT_EXPECT_EQ(eth_change_mtu(d, 68), 0);
	KT_EXPECT_EQ(d->mtu, 68);
	unreg(d);
}

namespace {

// Objects in use in a cache, counted over its slabs; *free gets the objects they have free.
u32 cache_objects_in_use(kmem_cache *c, u32 *free = nullptr)
{
	irq_guard g;
	u32 n = 0, slabs = 0;
	for (slab *s : c->slabs_full)
		n += s->inuse, slabs++;
	for (slab *s : c->slabs_partial)
		n += s->inuse, slabs++;
	for (slab *s : c->slabs_free)
		n += s->inuse, slabs++;
	if (free)
		*free = slabs * c->num - n;
	return n;
}

} // namespace

// Buffers of 1000 bytes take their data areas from the general cache of their size, whether a
// slab had a free object (taken in the allocation's own masked stretch) or the cache had to
// grow; freeing them all gives every object back.
KTEST(skb_data_areas_come_from_their_general_cache_while_it_grows_and_go_back)
{
	constexpr unsigned size = 1000;
	constexpr int n = 40;
	const u32 area = SKB_DATA_ALIGN(size) + sizeof(skbuff_data_info);
	kmem_cache *c = nullptr;
	for (cache_size_row *row = cache_sizes; row->cs_size; row++)
		if (area <= row->cs_size) {
			c = row->cs_cachep;
			break;
		}
	KT_EXPECT(c != nullptr);
	if (!c)
		return;
	u32 free_before;
	const u32 before = cache_objects_in_use(c, &free_before);
	KT_EXPECT(free_before < (u32)n);
	skbuff *bufs[n];
	for (int i = 0; i < n; i++) {
		bufs[i] = alloc_skb(size, gfp_atomic);
		KT_EXPECT(bufs[i] != nullptr);
		if (!bufs[i])
			return;
		// The page record of a slab object names its cache.
		page *p = virt_to_page(reinterpret_cast<unsigned long>(bufs[i]->head));
		KT_EXPECT(reinterpret_cast<kmem_cache *>(p->list.next) == c);
		KT_EXPECT_EQ((u32)(bufs[i]->end - bufs[i]->head), SKB_DATA_ALIGN(size));
		KT_EXPECT_EQ(bufs[i]->len, 0u);
		KT_EXPECT_EQ(bufs[i]->users, 1);
		KT_EXPECT_EQ(skb_shinfo(bufs[i])->dataref, 1);
		for (int j = 0; j < i; j++)
			KT_EXPECT(bufs[j]->head != bufs[i]->head);
	}
	// More objects than the slabs had free before: the cache grew on the way.
	KT_EXPECT_EQ(cache_objects_in_use(c), before + n);
	for (skbuff *b : bufs)
		kfree_skb(b);
	KT_EXPECT_EQ(cache_objects_in_use(c), before);
}
