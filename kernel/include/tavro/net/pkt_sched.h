// Queueing disciplines: the object between dev_queue_xmit and a driver's xmit. This system has
// three built-in ones and no way to configure others: noop (drops everything; a device that is
// down), noqueue (no queue; loopback and other devices with tx_queue_len 0) and pfifo_fast (three
// priority bands; the default for devices with a queue).
#pragma once

#include <tavro/net/netdevice.h>
#include <tavro/net/skbuff.h>

struct qdisc;

// A discipline's descriptor. Every slot runs with bottom halves off (dev_queue_xmit in process
// context, or net_tx_action). enqueue: NET_XMIT_* (the packet is consumed either way); dequeue:
// the next packet or null; requeue: put a packet back at the front; init (options null): 0 or
// an error that makes creation fail; reset: drop every queued packet; destroy: release private
// data. An empty slot: nothing to do. class_ops, drop, change and dump stay empty here.
struct qdisc_ops {
	qdisc_ops *next;
	void *class_ops;
	char id[16];
	s32 priv_size;
	int (*enqueue)(skbuff *skb, qdisc *q);
	skbuff *(*dequeue)(qdisc *q);
	int (*requeue)(skbuff *skb, qdisc *q);
	unsigned (*drop)(qdisc *q);
	int (*init)(qdisc *q, void *opt);
	void (*reset)(qdisc *q);
	void (*destroy)(qdisc *q);
	void *change;
	void *dump;
};

constexpr u32 TCQ_F_BUILTIN = 1; // a static instance, never freed

struct qdisc {
	int (*enqueue)(skbuff *skb, qdisc *q); // empty for noqueue
	skbuff *(*dequeue)(qdisc *q);
	u32 flags;
	qdisc_ops *ops;
	s32 refcount;
	skb_queue q; // pfifo_fast: only qlen, the packets of all bands
	net_device *dev;
	u32 drops;
	// The discipline's private data follows (ops->priv_size bytes).
	void *priv() { return this + 1; }
};

extern qdisc noop_qdisc, noqueue_qdisc;
extern qdisc_ops noop_qdisc_ops, noqueue_qdisc_ops, pfifo_fast_ops;
// The band of each packet priority 0..15 (band 0 is served first).
extern const u8 prio2band[16];

qdisc *qdisc_create_dflt(net_device *dev, qdisc_ops *ops);
void qdisc_reset(qdisc *q);
void qdisc_destroy(qdisc *q);
void dev_watchdog_down(net_device *dev);
void dev_watchdog(unsigned long data);
