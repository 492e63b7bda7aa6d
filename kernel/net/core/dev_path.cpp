// The packet path between the protocols and the devices: the receive-handler registry,
// dev_queue_xmit with the transmit taps, netif_rx with its backlog and congestion estimate, the
// two network softirqs and /proc/net/softnet_stat.
#include "dev_internal.h"
#include "net_rules.h"

#include <asm/checksum.h>
#include <asm/irq_leaf.h>
#include <tavro/kernel.h>
#include <tavro/net/pkt_sched.h>
#include <tavro/net/sock.h>
#include <tavro/proc_fs.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>

packet_type *ptype_all;
packet_type *ptype_base[16];
int netdev_nit;

struct softnet_data softnet_data[1];
struct netdev_rx_stat netdev_rx_stat[1];

int netdev_max_backlog = 300;
int no_cong_thresh = 10;
int no_cong = 20;
int lo_cong = 100;
int mod_cong = 290;

// --- handlers ---------------------------------------------------------------------------------

void dev_add_pack(packet_type *pt)
{
	local_bh_disable();
	if (pt->type == net_be16(ETH_P_ALL)) {
		netdev_nit++;
		pt->next = ptype_all;
		ptype_all = pt;
	} else {
		unsigned hash = net_be16(pt->type) & 15;
		pt->next = ptype_base[hash];
		ptype_base[hash] = pt;
	}
	local_bh_enable();
}

void dev_remove_pack(packet_type *pt)
{
	packet_type **pp = pt->type == net_be16(ETH_P_ALL) ? &ptype_all
							  : &ptype_base[net_be16(pt->type) & 15];
	local_bh_disable();
	for (; *pp; pp = &(*pp)->next)
		if (*pp == pt) {
			*pp = pt->next;
			if (pt->type == net_be16(ETH_P_ALL))
				netdev_nit--;
			local_bh_enable();
			return;
		}
	local_bh_enable();
	printk("<4>dev_remove_pack: %p not found.\n", pt);
}

// --- transmit ---------------------------------------------------------------------------------

void dev_queue_xmit_nit(skbuff *skb, net_device *dev)
{
	do_gettimeofday(&skb->stamp);
	for (packet_type *pt = ptype_all; pt; pt = pt->next) {
		if ((pt->dev && pt->dev != dev) || pt->data == (void *)skb->sk)
			continue;
		skbuff *c = skb_clone(skb, gfp_atomic);
		if (!c)
			break;
		c->mac = c->data;
		if (c->nh < c->data || c->nh > c->tail) {
			if (net_ratelimit())
				printk("<7>protocol %04x is buggy, dev %s\n", c->protocol, dev->name);
			c->nh = c->data;
		}
		c->h = c->nh;
		c->pkt_type = PACKET_OUTGOING;
		pt->rcv(c, skb->dev, pt);
	}
}

skbuff *skb_checksum_help(skbuff *skb)
{
	u32 offset = (u32)(skb->h - skb->data);
	if (offset > skb->len)
		BUG();
	u32 csum = skb_checksum(skb, (int)offset, (int)(skb->len - offset), 0);
	u32 linear = (u32)(skb->tail - skb->h);
	if (linear == 0 || skb->csum + 2 > linear)
		BUG();
	csum = (csum & 0xffff) + (csum >> 16);
	csum = (csum & 0xffff) + (csum >> 16);
	*(u16 *)(skb->h + skb->csum) = (u16)~csum;
	skb->ip_summed = 0;
	return skb;
}

// Runs the device's queue: restart while the driver takes packets. Bottom halves off.
static void qdisc_run(net_device *dev)
{
	while (!netif_queue_stopped(dev) && qdisc_restart(dev) < 0)
		;
}

namespace {

// The device's queue or its driver, bottom halves disabled by the caller and enabled here.
[[gnu::noinline]] int dev_queue_xmit_locked(skbuff *skb, net_device *dev)
{
	struct qdisc *q = dev->qdisc;
	if (q->enqueue) {
		int ret = q->enqueue(skb, q);
		qdisc_run(dev);
		local_bh_enable();
		return ret == NET_XMIT_BYPASS ? NET_XMIT_SUCCESS : ret;
	}

	// No queue: straight to the driver.
	if (dev->flags & IFF_UP) {
		if (dev->xmit_owner != 0) {
			dev->xmit_owner = 0;
			if (!netif_queue_stopped(dev)) {
				if (netdev_nit)
					dev_queue_xmit_nit(skb, dev);
				if (dev->xmit(skb, dev) == 0) {
					dev->xmit_owner = -1;
					local_bh_enable();
					return 0;
				}
			}
			dev->xmit_owner = -1;
			local_bh_enable();
			if (net_ratelimit())
				printk("<7>Virtual device %s asks to queue packet!\n", dev->name);
			kfree_skb(skb);
			return -ENETDOWN;
		}
		if (net_ratelimit())
			printk("<7>Dead loop on virtual device %s, fix it urgently!\n", dev->name);
	}
	local_bh_enable();
	kfree_skb(skb);
	return -ENETDOWN;
}

// Whether the device cannot take the packet as it is: fragments it cannot gather, a checksum it
// cannot fill in.
bool dev_xmit_needs_help(const skbuff *skb, const net_device *dev)
{
	return (skb_shinfo(skb)->frag_list && !(dev->features & NETIF_F_FRAGLIST)) ||
	       (skb_shinfo(skb)->nr_frags && !(dev->features & NETIF_F_SG)) ||
	       (skb->ip_summed == 1 && !(dev->features & (NETIF_F_HW_CSUM | NETIF_F_NO_CSUM)) &&
		(!(dev->features & NETIF_F_IP_CSUM) || skb->protocol != net_be16(ETH_P_IP)));
}

// Every case of dev_queue_xmit below from the start: the data made linear or its checksum
// filled in where the device cannot take it as it is, then the queue or the driver.
[[gnu::noinline]] int dev_queue_xmit_general(skbuff *skb)
{
	net_device *dev = skb->dev;

	if (skb_shinfo(skb)->frag_list && !(dev->features & NETIF_F_FRAGLIST) &&
	    skb_linearize(skb, gfp_atomic) != 0) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	if (skb_shinfo(skb)->nr_frags && !(dev->features & NETIF_F_SG) &&
	    skb_linearize(skb, gfp_atomic) != 0) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	if (skb->ip_summed == 1 && !(dev->features & (NETIF_F_HW_CSUM | NETIF_F_NO_CSUM)) &&
	    (!(dev->features & NETIF_F_IP_CSUM) || skb->protocol != net_be16(ETH_P_IP))) {
		if (!skb_checksum_help(skb)) {
			kfree_skb(skb);
			return -ENOMEM;
		}
	}
	local_bh_disable();
	return dev_queue_xmit_locked(skb, dev);
}

// The driver refused what dev_queue_xmit handed it.
[[gnu::noinline]] int dev_queue_xmit_refused(skbuff *skb, net_device *dev)
{
	dev->xmit_owner = -1;
	local_bh_enable();
	if (net_ratelimit())
		printk("<7>Virtual device %s asks to queue packet!\n", dev->name);
	kfree_skb(skb);
	return -ENETDOWN;
}

} // namespace

// The usual packet (one the device takes as it is: linear, or with fragments it gathers, no
// checksum left to fill in or one it fills in itself) for a device without a queue that is
// up, not stopped, not already transmitting, with no tap to see it, goes to the driver with
// only the device kept across the call; anything else goes the general way, from the start or
// (bottom halves disabled) from the queue's check.
int dev_queue_xmit(skbuff *skb)
{
	net_device *dev = skb->dev;
	skbuff_data_info *info = skb_shinfo(skb);
	if ((info->frag_list || info->nr_frags || skb->ip_summed == 1) &&
	    dev_xmit_needs_help(skb, dev))
		return dev_queue_xmit_general(skb);
	local_bh_disable();
	if (dev->qdisc->enqueue || !(dev->flags & IFF_UP) || dev->xmit_owner == 0 ||
	    netif_queue_stopped(dev) || netdev_nit)
		return dev_queue_xmit_locked(skb, dev);
	dev->xmit_owner = 0;
	if (dev->xmit(skb, dev) != 0)
		return dev_queue_xmit_refused(skb, dev);
	dev->xmit_owner = -1;
	// local_bh_enable, the count and the pending bits read from one address: the state's
	// address kept across the driver's call, not a second register for the pending bits' own.
	irq_cpustat *st = &irq_stat[0];
	asm("" : "+r"(st));
	if (--st->__local_bh_count == 0 && st->__softirq_pending)
		do_softirq();
	return 0;
}

// --- receive ----------------------------------------------------------------------------------

[[gnu::noinline]] int netif_rx_wake_unmasked(u32 saved, int level)
{
	wakeup_softirqd(0);
	if (saved & ST0_IE)
		write_c0_status(saved);
	return level;
}

int netif_rx(skbuff *skb)
{
	return netif_rx_inline(skb);
}

// An old-style handler gets a private, linear packet and runs with the timer bottom half held
// off.
static int deliver_to_old_ones(packet_type *pt, skbuff *skb, bool last)
{
	if (!last) {
		skb = skb_clone(skb, gfp_atomic);
		if (!skb)
			return NET_RX_DROP;
	}
	if (skb->data_len && skb_linearize(skb, gfp_atomic) != 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	tasklet_disable(&bh_task_vec[TIMER_BH]);
	int ret = pt->rcv(skb, skb->dev, pt);
	tasklet_enable(&bh_task_vec[TIMER_BH]);
	return ret;
}

// Inline: every received packet passes it once or more.
[[gnu::always_inline]] static inline void deliver(packet_type *pt, skbuff *skb, bool last)
{
	if (!pt->data) {
		deliver_to_old_ones(pt, skb, last);
		return;
	}
	if (!last)
		skb_get(skb);
	pt->rcv(skb, skb->dev, pt);
}

// The receive run used up its budget or its time: the rest waits for the next run.
[[gnu::noinline]] static void net_rx_squeeze(net_device *done)
{
	{
		irq_guard g;
		netdev_rx_stat[0].time_squeeze++;
		cpu_raise_softirq(0, NET_RX_SOFTIRQ);
	}
	dev_unref(done);
}

// The device reference of the packet just delivered dropped in the masked stretch that takes
// the next one; the queue found empty clears the throttle in it too. The next packet, or null.
[[gnu::always_inline]] static inline skbuff *net_rx_next(net_device *dev, struct softnet_data *sd)
{
	s32 left;
	skbuff *skb;
	{
		irq_leaf_guard g;
		left = --dev->refcount;
		skb = __skb_dequeue(&sd->input_queue);
		if (!skb)
			sd->throttle = 0;
	}
	if (left == 0)
		netdev_finish_unregister(dev);
	return skb;
}

// The receive run from the delivery of skb (just taken from the queue) on, for any packet: a
// device's master, taps, several handlers or an old-style one.
[[gnu::noinline]] static void net_rx_run(skbuff *skb, unsigned long start, int budget)
{
	struct softnet_data *sd = &softnet_data[0];
	for (;;) {
		net_device *rx_dev = skb->dev;
		if (rx_dev->master) {
			dev_ref(rx_dev->master);
			skb->dev = rx_dev->master;
			dev_unref(rx_dev);
		}
		net_device *dev = skb->dev;
		skb->h = skb->nh = skb->data;

		packet_type *held = nullptr;
		for (packet_type *pt = ptype_all; pt; pt = pt->next) {
			if (pt->dev && pt->dev != dev)
				continue;
			if (held)
				deliver(held, skb, false);
			held = pt;
		}
		u16 type = skb->protocol;
		for (packet_type *pt = ptype_base[net_be16(type) & 15]; pt; pt = pt->next) {
			if (pt->type != type || (pt->dev && pt->dev != dev))
				continue;
			if (held)
				deliver(held, skb, false);
			held = pt;
		}
		if (held)
			deliver(held, skb, true);
		else
			kfree_skb(skb);

		if (budget < 0 || jiffies - start > 1) {
			net_rx_squeeze(dev);
			return;
		}
		budget--;

		skb = net_rx_next(dev, sd);
		if (!skb)
			return;
	}
}

// The one handler of a packet that goes to exactly one, a new-style one, on a device without
// a master and with no taps; else null.
[[gnu::always_inline]] static inline packet_type *net_rx_sole_handler(const skbuff *skb,
								  const net_device *dev)
{
	if (dev->master || ptype_all)
		return nullptr;
	u16 type = skb->protocol;
	packet_type *found = nullptr;
	for (packet_type *pt = ptype_base[net_be16(type) & 15]; pt; pt = pt->next) {
		if (pt->type != type || (pt->dev && pt->dev != dev))
			continue;
		if (found)
			return nullptr;
		found = pt;
	}
	return found && found->data ? found : nullptr;
}

// A packet for its one handler (as net_rx_sole_handler found it) delivered, then the budget
// and time check, its device reference dropped and the next packet taken in one masked
// stretch, as in the general run; the next packet, or null when the run is over.
[[gnu::always_inline]] static inline skbuff *net_rx_usual(skbuff *skb, net_device *dev,
							  packet_type *pt, unsigned long start,
							  int budget)
{
	skb->h = skb->nh = skb->data;
	pt->rcv(skb, dev, pt);

	if (budget < 0 || jiffies - start > 1) {
		net_rx_squeeze(dev);
		return nullptr;
	}
	// The record's address made anew rather than kept in a saved register across the call.
	struct softnet_data *sd = &softnet_data[0];
	asm("" : "+r"(sd));
	return net_rx_next(dev, sd);
}

// The run from its second packet on while the packets are usual ones.
[[gnu::noinline]] static void net_rx_more(skbuff *skb, unsigned long start, int budget)
{
	do {
		net_device *dev = skb->dev;
		packet_type *pt = net_rx_sole_handler(skb, dev);
		if (!pt) {
			net_rx_run(skb, start, budget);
			return;
		}
		skb = net_rx_usual(skb, dev, pt, start, budget);
		budget--;
	} while (skb);
}

// The usual run, one packet for one handler, keeps only the device, the start and the budget
// across the handler's call; any other packet continues in the general run, which takes the
// same steps.
void net_rx_action(softirq_entry *)
{
	struct softnet_data *sd = &softnet_data[0];
	unsigned long start = jiffies;
	int budget = netdev_max_backlog;

	skbuff *skb;
	{
		irq_leaf_guard g;
		skb = __skb_dequeue(&sd->input_queue);
		if (!skb)
			sd->throttle = 0;
	}
	if (!skb)
		return;
	net_device *dev = skb->dev;
	packet_type *pt = net_rx_sole_handler(skb, dev);
	if (!pt) {
		net_rx_run(skb, start, budget);
		return;
	}
	skb = net_rx_usual(skb, dev, pt, start, budget);
	if (skb)
		net_rx_more(skb, start, budget - 1);
}

void net_tx_action(softirq_entry *)
{
	struct softnet_data *sd = &softnet_data[0];
	if (sd->completion_queue) {
		skbuff *clist;
		{
			irq_guard g;
			clist = sd->completion_queue;
			sd->completion_queue = nullptr;
		}
		while (clist) {
			skbuff *skb = clist;
			clist = clist->next;
			DEV_ASSERT(skb->users == 0, "atomic_read(&skb->users) == 0");
			__kfree_skb(skb);
		}
	}
	if (sd->output_queue) {
		net_device *head;
		{
			irq_guard g;
			head = sd->output_queue;
			sd->output_queue = nullptr;
		}
		while (head) {
			net_device *dev = head;
			head = head->next_sched;
			netif_clear_bit(dev, LINK_STATE_SCHEDULED);
			qdisc_run(dev);
		}
	}
}

void netif_schedule(net_device *dev)
{
	if (netif_test_and_set_bit(dev, LINK_STATE_SCHEDULED))
		return;
	irq_guard g;
	dev->next_sched = softnet_data[0].output_queue;
	softnet_data[0].output_queue = dev;
	cpu_raise_softirq(0, NET_TX_SOFTIRQ);
}

void net_call_rx_atomic(void (*fn)())
{
	local_bh_disable();
	fn();
	local_bh_enable();
}

int dev_proc_stats(char *buffer, char **start, long offset, int length, int *eof, void *)
{
	const struct netdev_rx_stat &s = netdev_rx_stat[0];
	int len = sprintf(buffer, "%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", s.total,
			  s.dropped, s.time_squeeze, s.throttled, s.unused[0], s.unused[1],
			  s.unused[2], s.unused[3], s.unused[4]);
	return proc_calc_metrics(buffer, start, offset, length, eof, len);
}
