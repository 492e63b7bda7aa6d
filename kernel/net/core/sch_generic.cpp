// The default packet scheduler: the noop, noqueue and pfifo_fast disciplines, the
// dequeue-and-transmit step, attaching and detaching disciplines as devices open, close and
// unregister, and the transmit watchdog.
#include "dev_internal.h"

#include <tavro/kernel.h>
#include <tavro/net/net.h>
#include <tavro/net/pkt_sched.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/task.h>

// --- noop and noqueue -------------------------------------------------------------------------

static int noop_enqueue(skbuff *skb, qdisc *)
{
	// An enqueue owns the packet it is given, so even this discard has to free it.
	kfree_skb(skb);
	return NET_XMIT_CN;
}

static skbuff *noop_dequeue(qdisc *)
{
	return nullptr;
}

static int noop_requeue(skbuff *skb, qdisc *)
{
	if (net_ratelimit())
		printk("<7>%s deferred output. It is buggy.\n", skb->dev->name);
	kfree_skb(skb);
	return NET_XMIT_CN;
}

qdisc_ops noop_qdisc_ops = {nullptr, nullptr, "noop", 0, noop_enqueue, noop_dequeue, noop_requeue,
			    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
qdisc_ops noqueue_qdisc_ops = {nullptr, nullptr, "noqueue", 0, noop_enqueue, noop_dequeue,
			       noop_requeue, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// TCQ_F_BUILTIN marks a static object, which keeps qdisc_destroy from passing it to kfree.
qdisc noop_qdisc = {noop_enqueue, noop_dequeue, TCQ_F_BUILTIN, &noop_qdisc_ops, 0, {}, nullptr, 0};
// The enqueue pointer is null here although the ops name noop_enqueue, so a caller going through
// the qdisc must test it first.
qdisc noqueue_qdisc = {nullptr, noop_dequeue, TCQ_F_BUILTIN, &noqueue_qdisc_ops, 0, {}, nullptr, 0};

// --- pfifo_fast -------------------------------------------------------------------------------

const u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

static skb_queue *bands(qdisc *q)
{
	return static_cast<skb_queue *>(q->priv());
}

static int pfifo_fast_enqueue(skbuff *skb, qdisc *q)
{
	// Only the low four bits of the priority choose the band: priority 6 gives band 0, priority 0
	// gives band 1, and 22 lands with 6.
	skb_queue *list = bands(q) + prio2band[skb->priority & 15];
	// The limit holds per band and is tested before adding: with tx_queue_len 100, a band of 100
	// still accepts a packet and one of 101 drops it.
	if (skb_queue_len(list) > q->dev->tx_queue_len) {
		q->drops++;
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	skb_queue_tail(list, skb);
	q->q.qlen++;
	return NET_XMIT_SUCCESS;
}

// Strict priority: a band is looked at only when those before it are empty, so steady traffic in
// band 0 holds back the others.
static skbuff *pfifo_fast_dequeue(qdisc *q)
{
	for (int band = 0; band < 3; band++) {
		skbuff *skb = skb_dequeue(bands(q) + band);
		if (skb) {
			q->q.qlen--;
			return skb;
		}
	}
	return nullptr;
}

// The packet returns to the head of its band, so it leaves before later ones, and no limit is
// applied.
static int pfifo_fast_requeue(skbuff *skb, qdisc *q)
{
	skb_queue_head(bands(q) + prio2band[skb->priority & 15], skb);
	q->q.qlen++;
	return NET_XMIT_SUCCESS;
}

static void pfifo_fast_reset(qdisc *q)
{
	for (int band = 0; band < 3; band++)
		skb_queue_purge(bands(q) + band);
	// The purge empties the band lists but does not touch this separate total.
	q->q.qlen = 0;
}

static int pfifo_fast_init(qdisc *q, void *)
{
	for (int band = 0; band < 3; band++)
		skb_queue_head_init(bands(q) + band);
	return 0;
}

// The private size covers the three band queues that qdisc_create_dflt allocates behind the qdisc.
qdisc_ops pfifo_fast_ops = {nullptr, nullptr, "pfifo_fast", 3 * (s32)sizeof(skb_queue),
			    pfifo_fast_enqueue, pfifo_fast_dequeue, pfifo_fast_requeue, nullptr,
			    pfifo_fast_init, pfifo_fast_reset, nullptr, nullptr, nullptr};

// --- the transmit step ------------------------------------------------------------------------

int qdisc_restart(net_device *dev)
{
	// Returns the queue length when nothing was dequeued, -1 when the driver took the packet, and
	// 1 when it was put back.
	qdisc *q = dev->qdisc;
	skbuff *skb = q->dequeue(q);
	if (!skb)
		return (int)q->q.qlen;

	dev->xmit_owner = 0;
	if (!netif_queue_stopped(dev)) {
		if (netdev_nit)
			dev_queue_xmit_nit(skb, dev);
		// Zero means the driver now owns the packet; after any other result it is still ours to
		// requeue.
		if (dev->xmit(skb, dev) == 0) {
			dev->xmit_owner = -1;
			return -1;
		}
	}
	dev->xmit_owner = -1;
	// Read again, since the discipline may have been replaced meanwhile; if it is now noop_qdisc,
	// the requeue frees the packet.
	q = dev->qdisc;
	q->ops->requeue(skb, q);
	if (!netif_queue_stopped(dev))
		netif_schedule(dev);
	return 1;
}

qdisc *qdisc_create_dflt(net_device *dev, qdisc_ops *ops)
{
	size_t size = sizeof(qdisc) + (size_t)ops->priv_size;
	auto *q = static_cast<qdisc *>(kmalloc(size, gfp_kernel));
	if (!q)
		return nullptr;
	memset(q, 0, size);
	skb_queue_head_init(&q->q);
	q->ops = ops;
	q->enqueue = ops->enqueue;
	q->dequeue = ops->dequeue;
	q->refcount = 1;
	q->dev = dev;
	if (ops->init && ops->init(q, nullptr) != 0) {
		kfree(q);
		return nullptr;
	}
	return q;
}

void qdisc_reset(qdisc *q)
{
	if (q->ops->reset)
		q->ops->reset(q);
}

void qdisc_destroy(qdisc *q)
{
	{
		// Decrement and test form one step, so two releases cannot both see zero; the guard ends
		// before the teardown.
		irq_guard g;
		if (--q->refcount != 0)
			return;
	}
	if (q->ops->reset)
		q->ops->reset(q);
	if (q->ops->destroy)
		q->ops->destroy(q);
	if (!(q->flags & TCQ_F_BUILTIN))
		kfree(q);
}

// --- attaching --------------------------------------------------------------------------------

void dev_init_scheduler(net_device *dev)
{
	local_bh_disable();
	dev->qdisc = &noop_qdisc;
	local_bh_enable();
	dev->qdisc_attached = &noop_qdisc;
	dev->qdisc_list = nullptr;
	init_timer(&dev->watchdog_timer);
	dev->watchdog_timer.data = (unsigned long)dev;
	dev->watchdog_timer.function = dev_watchdog;
}

void dev_activate(net_device *dev)
{
	// A discipline kept from an earlier activation is reused. If creation fails, noop stays
	// attached and the next activation tries again.
	if (dev->qdisc_attached == &noop_qdisc) {
		qdisc *q;
		if (dev->tx_queue_len) {
			q = qdisc_create_dflt(dev, &pfifo_fast_ops);
			if (!q) {
				printk("<6>%s: activation failed\n", dev->name);
				return;
			}
		} else {
			q = &noqueue_qdisc;
		}
		dev->qdisc_attached = q;
	}
	local_bh_disable();
	dev->qdisc = dev->qdisc_attached;
	if (dev->qdisc != &noqueue_qdisc) {
		// Starting the clock now keeps idle time before activation from counting as a stalled
		// transmit.
		dev->trans_start = jiffies;
		dev_watchdog_up(dev);
	}
	local_bh_enable();
}

void dev_deactivate(net_device *dev)
{
	local_bh_disable();
	qdisc *q = dev->qdisc;
	// New packets must meet noop before the old queue is emptied, or they could be left in it.
	// qdisc_attached stays for the next dev_activate.
	dev->qdisc = &noop_qdisc;
	qdisc_reset(q);
	local_bh_enable();
	dev_watchdog_down(dev);
	// Waits until no transmit run is pending for the device; this may sleep, so bottom halves are
	// enabled again first.
	while (netif_test_bit(dev, LINK_STATE_SCHEDULED)) {
		current->policy |= SCHED_YIELD;
		schedule();
	}
}

void dev_shutdown(net_device *dev)
{
	local_bh_disable();
	qdisc *q = dev->qdisc_attached;
	// Both pointers leave the discipline before its memory can be freed. The watchdog must already
	// be down, as dev_deactivate leaves it.
	dev->qdisc = &noop_qdisc;
	dev->qdisc_attached = &noop_qdisc;
	qdisc_destroy(q);
	DEV_ASSERT(!dev->qdisc_list, "dev->qdisc_list == NULL");
	DEV_ASSERT(!timer_pending(&dev->watchdog_timer), "!timer_pending(&dev->watchdog_timer)");
	dev->qdisc_list = nullptr;
	local_bh_enable();
}

// --- the watchdog -----------------------------------------------------------------------------

void __netdev_watchdog_up(net_device *dev)
{
	if (!dev->timeout)
		return;
	if (dev->watchdog_timeout <= 0)
		dev->watchdog_timeout = 500;
	// The armed timer holds a reference.
	if (!mod_timer(&dev->watchdog_timer, jiffies + (unsigned long)dev->watchdog_timeout))
		dev_ref(dev);
}

void dev_watchdog_up(net_device *dev)
{
	local_bh_disable();
	__netdev_watchdog_up(dev);
	local_bh_enable();
}

void dev_watchdog_down(net_device *dev)
{
	local_bh_disable();
	// Only a timer that was still pending gives its reference back here; one that has fired drops
	// it in dev_watchdog.
	if (del_timer(&dev->watchdog_timer))
		__dev_unref(dev);
	local_bh_enable();
}

void dev_watchdog(unsigned long data)
{
	auto *dev = reinterpret_cast<net_device *>(data);
	if (dev->qdisc != &noop_qdisc && netif_device_present(dev) && netif_running(dev) &&
	    netif_carrier_ok(dev)) {
		// The signed difference survives a wrap of jiffies. With a timeout of 500 and trans_start
		// 1000, 1500 is not yet late and 1501 is.
		if (netif_queue_stopped(dev) &&
		    (long)(jiffies - dev->trans_start) > (long)dev->watchdog_timeout) {
			printk("<6>NETDEV WATCHDOG: %s: transmit timed out\n", dev->name);
			dev->timeout(dev);
		}
		if (!mod_timer(&dev->watchdog_timer, jiffies + (unsigned long)dev->watchdog_timeout))
			dev_ref(dev);
	}
	// Drops the reference of the timer that just fired; a rearmed one has taken its own above. It
	// comes last because the device may go with it.
	dev_unref(dev);
}
