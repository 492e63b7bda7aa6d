// The destination cache's common part: entries allocated against a family's limits, the
// garbage list of entries a family dropped while they were still referenced with its back-off
// timer, destruction, and the repair of freed entries whose device goes down or away.
#include "dev_internal.h"

#include <tavro/cred.h>
#include <tavro/kernel.h>
#include <tavro/net/dst.h>
#include <tavro/net/neighbour.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/timer.h>

s32 dst_total;
dst *dst_garbage_list;

// The collector's delays (ticks): first pass 100 after a free, growing by 500 more each pass up
// to 12000; an increment above 500 means the collector is idle or has slowed down.
constexpr unsigned long DST_GC_MIN = 100;
constexpr unsigned long DST_GC_INC = 500;
constexpr unsigned long DST_GC_MAX = 12000;

static void dst_run_gc(unsigned long);
static timer dst_gc_timer = TIMER_INITIALIZER(dst_run_gc, 0, 0);
unsigned long dst_gc_timer_expires;
unsigned long dst_gc_timer_inc = DST_GC_MAX;

int dst_discard(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}

int dst_blackhole(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}

dst *dst_alloc(dst_ops *ops)
{
	if (ops->gc && ops->entries > ops->gc_thresh && ops->gc())
		return nullptr;
	auto *d = static_cast<dst *>(kmem_cache_alloc(ops->entry_cache, gfp_atomic));
	if (!d)
		return nullptr;
	memset(d, 0, (size_t)ops->entry_size);
	d->ops = ops;
	d->lastuse = (u32)jiffies;
	d->input = dst_discard;
	d->output = dst_blackhole;
	irq_guard g;
	dst_total++;
	ops->entries++;
	return d;
}

void __dst_free(dst *d)
{
	local_bh_disable();
	if (!d->dev || !(d->dev->flags & IFF_UP)) {
		d->input = dst_discard;
		d->output = dst_blackhole;
	}
	d->obsolete = 2;
	d->next = dst_garbage_list;
	dst_garbage_list = d;
	if (dst_gc_timer_inc > DST_GC_INC) {
		del_timer(&dst_gc_timer);
		dst_gc_timer_inc = DST_GC_INC;
		dst_gc_timer_expires = DST_GC_MIN;
		dst_gc_timer.expires = jiffies + dst_gc_timer_expires;
		add_timer(&dst_gc_timer);
	}
	local_bh_enable();
}

dst *dst_destroy(dst *d)
{
	if (header_cache *hh = d->hh) {
		d->hh = nullptr;
		hh_release(hh);
	}
	if (struct neighbour *n = d->neighbour) {
		d->neighbour = nullptr;
		neigh_release(n);
	}
	{
		irq_guard g;
		d->ops->entries--;
	}
	if (d->ops->destroy)
		d->ops->destroy(d);
	if (d->dev)
		dev_unref(d->dev);
	{
		irq_guard g;
		dst_total--;
	}
	kmem_cache_free(d->ops->entry_cache, d);
	return nullptr;
}

static void dst_run_gc(unsigned long)
{
	del_timer(&dst_gc_timer);
	for (dst **dp = &dst_garbage_list; *dp;) {
		dst *d = *dp;
		if (d->refcount) {
			dp = &d->next;
			continue;
		}
		*dp = d->next;
		dst_destroy(d);
	}
	if (!dst_garbage_list) {
		dst_gc_timer_inc = DST_GC_MAX;
		return;
	}
	dst_gc_timer_expires += dst_gc_timer_inc;
	if (dst_gc_timer_expires > DST_GC_MAX)
		dst_gc_timer_expires = DST_GC_MAX;
	dst_gc_timer_inc += DST_GC_INC;
	dst_gc_timer.expires = jiffies + dst_gc_timer_expires;
	add_timer(&dst_gc_timer);
}

// Moves a reference from the departing device to "lo".
static void move_to_loopback(net_device **slot)
{
	dev_ref(&loopback_dev);
	net_device *old = *slot;
	*slot = &loopback_dev;
	dev_unref(old);
}

static int dst_dev_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = static_cast<net_device *>(ptr);
	if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
		return 0;
	local_bh_disable();
	for (dst *d = dst_garbage_list; d; d = d->next) {
		if (d->dev != dev)
			continue;
		if (event == NETDEV_UNREGISTER && !(dev->features & NETIF_F_DYNALLOC) &&
		    d->output == dst_blackhole) {
			move_to_loopback(&d->dev);
			d->output = dst_discard;
			if (d->neighbour && d->neighbour->dev == dev)
				move_to_loopback(&d->neighbour->dev);
		} else {
			d->input = dst_discard;
			d->output = dst_blackhole;
		}
	}
	local_bh_enable();
	return 0;
}

static notifier_block dst_dev_notifier = {dst_dev_event, nullptr, 0};

void dst_init()
{
	register_netdevice_notifier(&dst_dev_notifier);
}
