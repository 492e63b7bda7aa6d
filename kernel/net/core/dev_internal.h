// What the files of the device layer share among themselves: the per-processor receive record,
// the non-fatal assertion and the configuration-lock check, byte order of link-layer numbers.
#pragma once

#include <asm/bug.h>
#include <asm/irq_leaf.h>
#include <tavro/errno.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/skbuff.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/time.h>

#include "net_rules.h"

// The receive and transmit record of the one processor. input_queue and completion_queue are
// shared with interrupt handlers (netif_rx, drivers completing packets): changed with interrupts
// masked. output_queue is changed with interrupts masked too (the scheduling step of a driver's
// wake-up may run in an interrupt).
struct softnet_data {
	s32 throttle;
	s32 congestion_level;
	s32 avg_backlog;
	skb_queue input_queue;
	net_device *output_queue; // through next_sched
	skbuff *completion_queue; // through next
};
extern softnet_data softnet_data[1];

// Broken invariants are reported (the packet-buffer header's non-fatal assertion, naming this
// source file) and processing goes on.
// The text is the condition as the message shows it.
#define DEV_ASSERT(cond, text)                                                  \
	do {                                                                    \
		if (!(cond))                                                    \
			net_assert_failed(text, __FILE_NAME__, __LINE__);       \
	} while (0)

// Code that requires rtnl_sem: when a try-take succeeds nobody held it.
#define ASSERT_RTNL() rtnl_assert_held(__FILE_NAME__, __LINE__)
void rtnl_assert_held(const char *file, int line);

// Link-layer protocol numbers are stored in network order (big-endian) in the records.
constexpr u16 net_be16(u16 host)
{
	return (u16)(host << 8 | host >> 8);
}

// The read window of a /proc text produced line by line (the contract of get_info and
// read_proc): call line() after each line; stop producing when it returns false; finish()
// returns the bytes from *start.
struct proc_window {
	char *buffer;
	long offset;
	int length;
	int len = 0;   // bytes in buffer
	long begin = 0; // text position of buffer[0]

	bool line()
	{
		long pos = begin + len;
		if (pos <= offset) {
			begin = pos;
			len = 0;
		}
		return pos < offset + length;
	}
	char *at() { return buffer + len; }
	int finish(char **start)
	{
		long skip = offset - begin;
		if (skip < 0)
			skip = 0;
		*start = buffer + skip;
		long n = len - skip;
		if (n > length)
			n = length;
		return n < 0 ? 0 : (int)n;
	}
};

// The loopback device's statistics and the static Ethernet slots.
extern net_device eth0_dev;
int ethif_probe(net_device *dev);

// The /proc texts and the softirq actions of the device layer.
int dev_get_info(char *buffer, char **start, long offset, int length);
int dev_proc_stats(char *buffer, char **start, long offset, int length, int *eof, void *data);
int dev_mc_read_proc(char *buffer, char **start, long offset, int length, int *eof, void *data);
struct softirq_entry;
void net_tx_action(softirq_entry *h);
void net_rx_action(softirq_entry *h);

// Routing-netlink message type of a link change.
constexpr int rtm_newlink_type = 16;

// eth_type_trans inline, for the loopback's transmit (every frame it carries passes it); the
// exported function is this. The frame's link-layer header is classified against the device's
// addresses; a frame shorter than a header gets protocol 0, which no handler takes.
[[gnu::always_inline]] inline u16 eth_type_trans_inline(skbuff *skb, net_device *dev)
{
	skb->mac = skb->data;
	eth_class c = eth_classify(skb->data, skb_headlen(skb), dev->header_len, dev->broadcast,
				   dev->hw_addr);
	if (!c.ok) {
		// Nothing past the frame is read; callers drop such frames before they get here.
		skb->pkt_type = PACKET_OTHERHOST;
		return 0;
	}
	// The classifier found the whole header in the linear part: the pull needs no checks.
	skb->len -= dev->header_len;
	skb->data += dev->header_len;
	skb->pkt_type = c.pkt_type;
	return net_be16(c.proto);
}

// The raise's wake-up of ksoftirqd (a receive outside interrupts and bottom halves) and the end
// of the masked stretch it is made in, which wrote back `saved`: out of line, so that the usual
// receive, from a transmit with bottom halves disabled, keeps no Status across a call.
int netif_rx_wake_unmasked(u32 saved, int level);

// netif_rx's steps after the stamp, in a masked stretch that the caller began and that wrote
// back `saved` (interrupts were masked with the Status read then).
[[gnu::always_inline]] inline int netif_rx_masked(skbuff *skb, u32 saved)
{
	struct softnet_data *sd = &softnet_data[0];
	netdev_rx_stat[0].total++;
	backlog_state b{sd->throttle, sd->congestion_level, sd->avg_backlog};
	u32 qlen = skb_queue_len(&sd->input_queue);
	backlog_verdict v = backlog_admit(b, qlen, netdev_max_backlog);
	sd->throttle = b.throttle;
	if (v == backlog_enqueue) {
		skb->dev->refcount++; // dev_ref's count, under the mask already held
		__skb_queue_tail(&sd->input_queue, skb);
		// The estimate is a few instructions: updated in the same masked stretch, before
		// the raise, whose possible wake-up call then has only the level to keep.
		int level = backlog_congestion(b, qlen + 1, no_cong, lo_cong, mod_cong);
		sd->avg_backlog = b.avg_backlog;
		sd->congestion_level = level;
		// cpu_raise_softirq's steps, its wake-up out of line.
		softirq_pending(0) |= 1u << NET_RX_SOFTIRQ;
		if (!in_interrupt())
			return netif_rx_wake_unmasked(saved, level);
		if (saved & ST0_IE)
			write_c0_status(saved);
		return level;
	}
	if (v == backlog_drop_throttled)
		netdev_rx_stat[0].throttled++;
	netdev_rx_stat[0].dropped++;
	if (saved & ST0_IE)
		write_c0_status(saved);
	kfree_skb(skb);
	return NET_RX_DROP;
}

// The start of a masked stretch that changes no other Status bit and writes back the Status
// it returns (irq_leaf_guard's steps, by hand where the stretch ends in another step).
[[gnu::always_inline]] inline u32 leaf_mask()
{
	u32 saved = read_c0_status();
	if (saved & ST0_IE)
		write_c0_status(saved & ~ST0_IE);
	return saved;
}

// netif_rx inline, for the loopback's transmit (every frame it carries passes it); the exported
// function is this. Nothing in its masked stretch changes Status (raising the softirq at most
// wakes ksoftirqd, whose own guards nest).
[[gnu::always_inline]] inline int netif_rx_inline(skbuff *skb)
{
	if (skb->stamp.tv_sec == 0)
		do_gettimeofday(&skb->stamp);
	return netif_rx_masked(skb, leaf_mask());
}
