// The destination cache's family-independent part: the dst record that begins every family's
// cache entry (IPv4's route cache entry), allocation against the family's limits, deferred
// freeing of entries still referenced, and their repair when their device goes away.
#pragma once

#include <asm/irq_leaf.h>
#include <tavro/types.h>

struct net_device;
struct neighbour;
struct header_cache;
struct skbuff;
struct kmem_cache;
struct dst_ops;

// One destination. A family's entry appends its own fields. Entries are read by the packet
// paths in softirq context; the garbage list changes with bottom halves off, counts with
// interrupts masked.
struct dst {
	dst *next; // the family's hash chain while cached; the garbage list after __dst_free
	s32 refcount;
	s32 use;
	net_device *dev; // a device reference is held
	s32 obsolete;    // 0 valid, 2 freed (on the garbage list)
	s32 flags;       // DST_HOST
	u32 lastuse;
	u32 expires; // 0 never
	u32 metric_locks;
	u32 pmtu;
	u32 window;
	u32 rtt;
	u32 rttvar;
	u32 ssthresh;
	u32 cwnd;
	u32 advmss;
	u32 reordering;
	u32 rate_last;
	u32 rate_tokens;
	s32 error;
	struct neighbour *neighbour; // a reference is held
	header_cache *hh;     // a reference is held
	int (*input)(skbuff *skb);
	int (*output)(skbuff *skb);
	dst_ops *ops;
};

constexpr s32 DST_HOST = 1;

// A family's descriptor. gc: shrink the family's cache, nonzero = the allocation must fail;
// check, reroute, negative_advice, link_failure: the family's answers to its users; destroy:
// release the family's own fields of an entry. Empty slots: nothing to do.
struct dst_ops {
	u16 family;
	u16 protocol; // network order
	s32 gc_thresh;
	int (*gc)();
	dst *(*check)(dst *d, u32 cookie);
	dst *(*reroute)(dst *d, skbuff *skb);
	void (*destroy)(dst *d);
	dst *(*negative_advice)(dst *d);
	void (*link_failure)(skbuff *skb);
	s32 entry_size;
	s32 entries;
	kmem_cache *entry_cache;
};

extern s32 dst_total;
extern dst *dst_garbage_list;

dst *dst_alloc(dst_ops *ops);
void __dst_free(dst *d);
dst *dst_destroy(dst *d);
int dst_discard(skbuff *skb);
int dst_blackhole(skbuff *skb);
void dst_init();

// A reference more (d may be null), and one less: the last is collected by the garbage timer or
// destroyed by the family, never here. Inline: every packet takes and drops a few.
inline dst *dst_clone(dst *d)
{
	if (d) {
		irq_leaf_guard g;
		d->refcount++;
	}
	return d;
}
inline void dst_release(dst *d)
{
	if (d) {
		irq_leaf_guard g;
		d->refcount--;
	}
}
// The family dropped the entry from its cache: destroyed at once when nobody holds it, else
// left to the garbage collector.
inline void dst_free(dst *d)
{
	if (d->obsolete > 1)
		return;
	if (!d->refcount) {
		dst_destroy(d);
		return;
	}
	__dst_free(d);
}
