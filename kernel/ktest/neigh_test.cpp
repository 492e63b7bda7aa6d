// In-kernel tests of the neighbour and destination caches: the state machine with its timers
// (solicitations, giving up, the waiting queue and its bound, confirmation, DELAY and PROBE),
// the periodic and forced collection, entries made harmless when their device goes, and the
// destination garbage list with its growing delays and the move of referenced entries to "lo"
// when their device is unregistered. Each test has its own table with short times.
#include "ktest.h"

#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/net/dst.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/netdevice.h>
#include <tavro/proc_fs.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>
#include <tavro/task.h>

extern unsigned long dst_gc_timer_expires, dst_gc_timer_inc;

namespace {

void sleep_ticks(long n)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(n);
}

// What the family's methods saw.
struct seen {
	int solicits, errors, outputs, connected, xmits;
	u32 error_ids[8];
};
seen S;

void t_solicit(neighbour *, skbuff *)
{
	S.solicits++;
}
void t_error_report(neighbour *, skbuff *skb)
{
	if (S.errors < 8)
		S.error_ids[S.errors] = skb->priority;
	S.errors++;
	kfree_skb(skb);
}
int t_output(skbuff *skb)
{
	S.outputs++;
	kfree_skb(skb);
	return 0;
}
int t_connected(skbuff *skb)
{
	S.connected++;
	kfree_skb(skb);
	return 0;
}
int t_xmit(skbuff *skb)
{
	S.xmits++;
	kfree_skb(skb);
	return 0;
}

neigh_output_ops t_ops = {99, nullptr, t_solicit, t_error_report, t_output, t_connected,
			  t_connected, t_xmit};

u32 t_hash(const void *key, const net_device *)
{
	return *static_cast<const u8 *>(key) & NEIGH_HASHMASK;
}
int t_constructor(neighbour *n)
{
	n->ops = &t_ops;
	n->output = t_ops.output;
	return 0;
}

void table_init(neigh_table *t, const char *id)
{
	memset(t, 0, sizeof *t);
	t->family = 99;
	t->entry_size = sizeof(neighbour) + 4;
	t->key_len = 4;
	t->hash = t_hash;
	t->constructor = t_constructor;
	t->id = id;
	neigh_parms &p = t->parms;
	p.tbl = t;
	p.base_reachable_time = 40;
	p.retrans_time = 10;
	p.gc_stale_time = 100;
	p.delay_first_probe_time = 30;
	p.unres_qlen = 3;
	p.ucast_solicit = 3;
	p.app_solicit = 0;
	p.mcast_solicit = 3;
	p.proxy_delay = 80;
	p.proxy_qlen = 64;
	p.locktime = 100;
	t->gc_interval = 20;
	t->gc_thresh1 = 128;
	t->gc_thresh2 = 512;
	t->gc_thresh3 = 1024;
	neigh_table_init(t);
	memset(&S, 0, sizeof S);
}

// Static tables: their entry caches are made once, under their own names.
neigh_table tbl_fail, tbl_confirm, tbl_delay, tbl_periodic, tbl_forced, tbl_ifdown;

void dummy_setup(net_device *dev)
{
	ether_setup(dev);
	dev->features |= NETIF_F_DYNALLOC;
}

net_device *test_dev()
{
	net_device *dev = alloc_netdev(0, "nt%d", dummy_setup);
	KT_EXPECT(dev != nullptr);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	return dev;
}

void drop_dev(net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

skbuff *packet(u32 id)
{
	skbuff *skb = alloc_skb(32, gfp_kernel);
	skb->priority = id;
	return skb;
}

neighbour *entry(neigh_table *t, u32 key, net_device *dev)
{
	neighbour *n = neigh_create(t, &key, dev);
	KT_EXPECT(!is_err(n));
	return n;
}

const u8 mac1[6] = {2, 0, 0, 0, 0, 1}, mac2[6] = {2, 0, 0, 0, 0, 2};

} // namespace

KTEST(neigh_unresolved_entry_solicits_three_times_then_fails)
{
	net_device *dev = test_dev();
	table_init(&tbl_fail, "nt_fail");
	neighbour *n = entry(&tbl_fail, 0x0a000001, dev);
	KT_EXPECT_EQ(n->nud_state, NUD_NONE);
	KT_EXPECT_EQ(n->refcount, 2); // the table's and ours
	KT_EXPECT(neigh_lookup(&tbl_fail, "\x01\x00\x00\x0a", dev) == n);
	neigh_release(n);

	// The first use solicits at once; four packets wait, the oldest is dropped.
	KT_EXPECT_EQ(neigh_event_send(n, packet(1)), 1);
	KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	KT_EXPECT_EQ(S.solicits, 1);
	KT_EXPECT_EQ(n->refcount, 3); // the timer holds one
	for (u32 id = 2; id <= 4; id++)
		KT_EXPECT_EQ(neigh_event_send(n, packet(id)), 1);
	KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 3);
	KT_EXPECT_EQ(skb_peek(&n->arp_queue)->priority, 2);

	// One more solicitation each retrans_time; at the third expiry it gives up.
	sleep_ticks(15);
	KT_EXPECT_EQ(S.solicits, 2);
	KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	sleep_ticks(10);
	KT_EXPECT_EQ(S.solicits, 3);
	sleep_ticks(10);
	KT_EXPECT_EQ(S.solicits, 3);
	KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
	KT_EXPECT_EQ(tbl_fail.res_failed, 1);
	KT_EXPECT_EQ(S.errors, 3);
	KT_EXPECT(S.error_ids[0] == 2 && S.error_ids[1] == 3 && S.error_ids[2] == 4);
	KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 0);
	KT_EXPECT_EQ(n->refcount, 2); // the timer let go

	// With no solicitations allowed a use fails at once and the packet is dropped.
	neighbour *m = entry(&tbl_fail, 0x0a000002, dev);
	m->parms = neigh_parms_alloc(dev, &tbl_fail);
	KT_EXPECT(m->parms != nullptr && m->parms != &tbl_fail.parms);
	m->parms->mcast_solicit = 0;
	KT_EXPECT_EQ(neigh_event_send(m, packet(9)), 1);
	KT_EXPECT_EQ(m->nud_state, NUD_FAILED);
	KT_EXPECT_EQ(S.solicits, 3);
	neigh_parms *own = m->parms;
	neigh_release(n);
	neigh_release(m);
	neigh_table_clear(&tbl_fail);
	neigh_parms_release(&tbl_fail, own);
	KT_EXPECT_EQ(tbl_fail.entries, 0);
	drop_dev(dev);
}

KTEST(neigh_confirmation_sends_the_queue_and_update_rules)
{
	net_device *dev = test_dev();
	table_init(&tbl_confirm, "nt_confirm");
	neighbour *n = entry(&tbl_confirm, 0x0a000003, dev);
	KT_EXPECT_EQ(neigh_event_send(n, packet(1)), 1);
	KT_EXPECT_EQ(neigh_event_send(n, packet(2)), 1);
	// An answer: reachable, the timer stopped, the waiting packets sent connected.
	KT_EXPECT_EQ(neigh_update(n, mac1, NUD_REACHABLE, 1, 1), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	KT_EXPECT(memcmp(n->ha, mac1, 6) == 0);
	KT_EXPECT_EQ(S.connected, 2);
	KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 0);
	KT_EXPECT_EQ(n->refcount, 2);
	KT_EXPECT(n->output == t_connected);

	// The same address with STALE on a reachable entry changes nothing; another address
	// without override is refused.
	KT_EXPECT_EQ(neigh_update(n, mac1, NUD_STALE, 0, 1), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	KT_EXPECT_EQ(neigh_update(n, mac2, NUD_STALE, 0, 1), -EPERM);
	KT_EXPECT(memcmp(n->ha, mac1, 6) == 0);
	// With override it is taken, unconfirmed.
	KT_EXPECT_EQ(neigh_update(n, mac2, NUD_STALE, 1, 1), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_STALE);
	KT_EXPECT(memcmp(n->ha, mac2, 6) == 0);
	KT_EXPECT(n->output == t_output);
	// No address on an entry that has none is refused.
	neighbour *m = entry(&tbl_confirm, 0x0a000004, dev);
	KT_EXPECT_EQ(neigh_update(m, nullptr, NUD_REACHABLE, 1, 0), -EINVAL);
	// The administrator's entries are not changed by received packets.
	KT_EXPECT_EQ(neigh_update(m, mac1, NUD_PERMANENT, 1, 0), 0);
	KT_EXPECT_EQ(neigh_update(m, mac2, NUD_REACHABLE, 1, 1), -EPERM);
	KT_EXPECT_EQ(m->nud_state, NUD_PERMANENT);
	KT_EXPECT(memcmp(m->ha, mac1, 6) == 0);
	// A solicitation seen from a new neighbour creates it STALE.
	u32 key = 0x0a000005;
	neighbour *ns = neigh_event_ns(&tbl_confirm, mac1, &key, dev);
	KT_EXPECT(ns != nullptr && ns->nud_state == NUD_STALE);
	neigh_release(ns);
	neigh_release(m);
	neigh_release(n);
	neigh_table_clear(&tbl_confirm);
	drop_dev(dev);
}

KTEST(neigh_stale_use_delays_then_probes_or_is_confirmed)
{
	net_device *dev = test_dev();
	table_init(&tbl_delay, "nt_delay");
	// Reachable times of 100 to 300 ticks: a confirmation 30 ticks old still counts.
	tbl_delay.parms.base_reachable_time = 200;
	tbl_delay.parms.reachable_time = 200;
	neighbour *n = entry(&tbl_delay, 0x0a000006, dev);
	KT_EXPECT_EQ(neigh_update(n, mac1, NUD_STALE, 1, 1), 0);
	// A use of a stale entry goes out at once and starts the delay.
	KT_EXPECT_EQ(neigh_event_send(n, nullptr), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_DELAY);
	KT_EXPECT_EQ(S.solicits, 0);
	// Confirmed meanwhile: reachable when the delay ends.
	n->confirmed = (u32)jiffies;
	sleep_ticks(35);
	KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	KT_EXPECT_EQ(S.solicits, 0);
	KT_EXPECT_EQ(n->refcount, 2);

	// Not confirmed: probes from 0, one each retrans_time, six in all, then FAILED.
	neighbour *m = entry(&tbl_delay, 0x0a000007, dev);
	KT_EXPECT_EQ(neigh_update(m, mac2, NUD_STALE, 1, 1), 0);
	KT_EXPECT_EQ(neigh_event_send(m, nullptr), 0);
	sleep_ticks(35);
	KT_EXPECT_EQ(m->nud_state, NUD_PROBE);
	KT_EXPECT_EQ(S.solicits, 1);
	KT_EXPECT_EQ(m->probes, 1);
	sleep_ticks(80);
	KT_EXPECT_EQ(m->nud_state, NUD_FAILED);
	KT_EXPECT_EQ(S.solicits, 6);
	KT_EXPECT_EQ(m->refcount, 2);
	neigh_release(m);
	neigh_release(n);
	neigh_table_clear(&tbl_delay);
	drop_dev(dev);
}

KTEST(neigh_periodic_pass_ages_and_collects)
{
	net_device *dev = test_dev();
	table_init(&tbl_periodic, "nt_periodic");
	neighbour *r = entry(&tbl_periodic, 0x0a000008, dev);
	neighbour *f = entry(&tbl_periodic, 0x0a000009, dev);
	KT_EXPECT_EQ(neigh_update(r, mac1, NUD_REACHABLE, 1, 0), 0);
	KT_EXPECT_EQ(neigh_update(f, nullptr, NUD_FAILED, 1, 0), 0);
	// Long unconfirmed: the next pass makes it stale (its reachable time is below 60).
	r->confirmed = (u32)(jiffies - 1000);
	r->used = (u32)jiffies;
	neigh_release(f); // only the table holds the failed one: collected
	sleep_ticks(85); // the first pass comes after gc_interval plus the reachable time
	KT_EXPECT_EQ(r->nud_state, NUD_STALE);
	KT_EXPECT_EQ(tbl_periodic.entries, 1);
	u32 key = 0x0a000009;
	KT_EXPECT(neigh_lookup(&tbl_periodic, &key, dev) == nullptr);
	// Unreferenced and unused for longer than gc_stale_time (100): removed.
	neigh_release(r);
	sleep_ticks(150);
	KT_EXPECT_EQ(tbl_periodic.entries, 0);
	neigh_table_clear(&tbl_periodic);
	drop_dev(dev);
}

KTEST(neigh_forced_collection_at_the_thresholds)
{
	net_device *dev = test_dev();
	table_init(&tbl_forced, "nt_forced");
	tbl_forced.gc_thresh2 = 2;
	tbl_forced.gc_thresh3 = 3;
	neighbour *held[4];
	for (int i = 0; i < 4; i++) // the fourth still fits: the test is strictly greater
		held[i] = entry(&tbl_forced, 0x0b000000u + (u32)i, dev);
	KT_EXPECT_EQ(tbl_forced.entries, 4);
	u32 key = 0x0b000009;
	KT_EXPECT_EQ(ptr_err(neigh_create(&tbl_forced, &key, dev)), -ENOBUFS);
	// An entry whose resolution timer runs is held by it and survives; one that only the
	// table holds goes, and makes room.
	KT_EXPECT_EQ(neigh_event_send(held[0], packet(1)), 1);
	neigh_release(held[0]);
	neigh_release(held[1]);
	neighbour *n = neigh_create(&tbl_forced, &key, dev);
	KT_EXPECT(!is_err(n));
	u32 k1 = 0x0b000001;
	KT_EXPECT(neigh_lookup(&tbl_forced, &k1, dev) == nullptr);
	KT_EXPECT_EQ(tbl_forced.entries, 4);
	u32 k0 = 0x0b000000;
	neighbour *again = neigh_lookup(&tbl_forced, &k0, dev);
	KT_EXPECT(again == held[0]);
	if (again)
		neigh_release(again);
	if (!is_err(n))
		neigh_release(n);
	neigh_release(held[2]);
	neigh_release(held[3]);
	neigh_table_clear(&tbl_forced);
	drop_dev(dev);
}

KTEST(neigh_ifdown_makes_held_entries_harmless)
{
	net_device *dev = test_dev();
	table_init(&tbl_ifdown, "nt_ifdown");
	neighbour *v = entry(&tbl_ifdown, 0x0c000001, dev);
	neighbour *u = entry(&tbl_ifdown, 0x0c000002, dev);
	KT_EXPECT_EQ(neigh_update(v, mac1, NUD_REACHABLE, 1, 0), 0);
	KT_EXPECT_EQ(neigh_event_send(u, packet(1)), 1); // INCOMPLETE, timer running
	neigh_ifdown(&tbl_ifdown, dev);
	KT_EXPECT_EQ(v->dead, 1);
	KT_EXPECT_EQ(v->nud_state, NUD_NOARP);
	KT_EXPECT_EQ(u->nud_state, NUD_NONE);
	KT_EXPECT(v->output == neigh_blackhole && u->output == neigh_blackhole);
	KT_EXPECT_EQ(skb_queue_len(&u->arp_queue), 0);
	KT_EXPECT_EQ(v->refcount, 1);
	KT_EXPECT_EQ(u->refcount, 1); // the timer's reference went with the timer
	KT_EXPECT_EQ(tbl_ifdown.entries, 2);
	neigh_release(v);
	neigh_release(u);
	KT_EXPECT_EQ(tbl_ifdown.entries, 0);
	neigh_table_clear(&tbl_ifdown);
	drop_dev(dev);
}

namespace {

int gc_calls, destroyed;
int t_gc()
{
	gc_calls++;
	return 0;
}
void t_destroy(dst *)
{
	destroyed++;
}
int t_dst_out(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
dst_ops t_dst_ops = {99, 0, 2, t_gc, nullptr, nullptr, t_destroy, nullptr, nullptr,
		     (s32)sizeof(dst), 0, nullptr};

void ensure_dst_cache()
{
	if (!t_dst_ops.entry_cache)
		t_dst_ops.entry_cache = kmem_cache_create("dst_test", sizeof(dst), 0, cache_line_align,
							  nullptr, nullptr);
}

dst *new_dst(net_device *dev)
{
	ensure_dst_cache();
	dst *d = dst_alloc(&t_dst_ops);
	KT_EXPECT(d != nullptr);
	d->dev = dev;
	dev_ref(dev);
	return d;
}

bool on_garbage_list(dst *d)
{
	for (dst *g = dst_garbage_list; g; g = g->next)
		if (g == d)
			return true;
	return false;
}

// A record of the static kind: its unregistration waits until nobody holds it.
net_device static_dev;

} // namespace

KTEST(dst_alloc_calls_the_family_gc_above_its_threshold)
{
	ensure_dst_cache();
	gc_calls = 0;
	dst *d[4];
	for (int i = 0; i < 3; i++)
		d[i] = dst_alloc(&t_dst_ops);
	KT_EXPECT_EQ(gc_calls, 0); // the third found 2 entries: equal, no collection
	d[3] = dst_alloc(&t_dst_ops);
	KT_EXPECT_EQ(gc_calls, 1);
	KT_EXPECT_EQ(t_dst_ops.entries, 4);
	KT_EXPECT(d[0]->input == dst_discard && d[0]->output == dst_blackhole);
	s32 total = dst_total;
	for (dst *e : d)
		dst_destroy(e);
	KT_EXPECT_EQ(t_dst_ops.entries, 0);
	KT_EXPECT_EQ(dst_total, total - 4);
}

KTEST(dst_garbage_list_waits_for_the_last_reference)
{
	net_device *dev = test_dev();
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	destroyed = 0;
	dst *d = new_dst(dev);
	d->refcount = 2;
	d->output = t_dst_out;
	__dst_free(d);
	KT_EXPECT_EQ(d->obsolete, 2);
	KT_EXPECT(on_garbage_list(d));
	KT_EXPECT(d->output == t_dst_out); // its device is up: it keeps working for its holders
	KT_EXPECT_EQ(dst_gc_timer_expires, 100);
	KT_EXPECT_EQ(dst_gc_timer_inc, 500);
	sleep_ticks(105);
	KT_EXPECT(on_garbage_list(d));
	KT_EXPECT_EQ(dst_gc_timer_expires, 600);
	KT_EXPECT_EQ(dst_gc_timer_inc, 1000);
	// Taking the device down switches it to discard and blackhole.
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	KT_EXPECT(d->output == dst_blackhole && d->input == dst_discard);
	// A new free brings the next pass back to 100 ticks.
	dst *e = new_dst(dev);
	__dst_free(e);
	KT_EXPECT_EQ(dst_gc_timer_expires, 100);
	sleep_ticks(105);
	KT_EXPECT(!on_garbage_list(e)); // unreferenced: destroyed at the first pass
	KT_EXPECT_EQ(destroyed, 1);
	KT_EXPECT(on_garbage_list(d));
	dst_release(d);
	dst_release(d);
	sleep_ticks(620); // the pass after next: 600 ticks after the last
	KT_EXPECT(!on_garbage_list(d));
	KT_EXPECT_EQ(destroyed, 2);
	KT_EXPECT(dst_garbage_list == nullptr);
	KT_EXPECT_EQ(dst_gc_timer_inc, 12000);
	KT_EXPECT_EQ(dev->refcount, 1);
	drop_dev(dev);
}

KTEST(dst_entries_of_an_unregistered_device_move_to_lo)
{
	net_device *dev = &static_dev;
	memset(dev, 0, sizeof *dev);
	strcpy(dev->name, "ntstatic");
	ether_setup(dev);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	dst *d = new_dst(dev);
	d->refcount = 1; // a holder keeps it
	d->output = t_dst_out;
	__dst_free(d);
	s32 lo_refs = loopback_dev.refcount;
	KT_EXPECT_EQ(dev->refcount, 2);
	// Down first (discard and blackhole), then away: the entry moves to lo, so the device's
	// count reaches 1 and the unregistration completes.
	rtnl_lock();
	KT_EXPECT_EQ(unregister_netdevice(dev), 0);
	rtnl_unlock();
	KT_EXPECT(d->dev == &loopback_dev);
	KT_EXPECT(d->output == dst_discard);
	KT_EXPECT_EQ(loopback_dev.refcount, lo_refs + 1);
	KT_EXPECT_EQ(dev->refcount, 0);
	dst_release(d);
	sleep_ticks(105);
	KT_EXPECT(!on_garbage_list(d));
	KT_EXPECT_EQ(loopback_dev.refcount, lo_refs);
}

namespace {

neigh_table tbl_netlink;

// A request: 16-byte header, 12-byte body, then attributes; slots point into it.
struct request {
	u8 buf[96];
	u32 len = 28;
	void *slots[12] = {};
	request(u16 flags, int ifindex, u16 state, u8 ntf_flags)
	{
		memset(buf, 0, sizeof buf);
		memcpy(buf + 6, &flags, 2);
		buf[16] = 99;
		memcpy(buf + 20, &ifindex, 4);
		memcpy(buf + 24, &state, 2);
		buf[26] = ntf_flags;
	}
	void attr(u16 type, const void *data, u16 n)
	{
		u16 alen = (u16)(n + 4);
		memcpy(buf + len, &alen, 2);
		memcpy(buf + len + 2, &type, 2);
		memcpy(buf + len + 4, data, n);
		slots[type - 1] = buf + len;
		len += (alen + 3u) & ~3u;
	}
};

u32 rd32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}
u16 rd16(const u8 *p)
{
	u16 v;
	memcpy(&v, p, 2);
	return v;
}

} // namespace

KTEST(neigh_netlink_messages_requests_and_resumed_dumps)
{
	net_device *dev = test_dev();
	table_init(&tbl_netlink, "nt_netlink");
	u32 key = 0x0a0000c8;
	// Create (with create and exclusive); the same request again is refused unchanged.
	request add(0x400 | 0x200, dev->ifindex, NUD_REACHABLE, 0);
	add.attr(1, &key, 4);
	add.attr(2, mac1, 6);
	KT_EXPECT_EQ(neigh_add(nullptr, add.buf, add.slots), 0);
	neighbour *n = neigh_lookup(&tbl_netlink, &key, dev);
	KT_EXPECT(n && n->nud_state == NUD_REACHABLE && memcmp(n->ha, mac1, 6) == 0);
	request again(0x400 | 0x200, dev->ifindex, NUD_STALE, 0);
	again.attr(1, &key, 4);
	again.attr(2, mac2, 6);
	KT_EXPECT_EQ(neigh_add(nullptr, again.buf, again.slots), -EEXIST);
	KT_EXPECT(n->nud_state == NUD_REACHABLE && memcmp(n->ha, mac1, 6) == 0);
	// Without create an absent entry is not made; bad attributes and devices are refused.
	u32 other = 0x0a0000c9;
	request nocreate(0, dev->ifindex, NUD_REACHABLE, 0);
	nocreate.attr(1, &other, 4);
	KT_EXPECT_EQ(neigh_add(nullptr, nocreate.buf, nocreate.slots), -ENOENT);
	request shortkey(0x400, dev->ifindex, NUD_REACHABLE, 0);
	shortkey.attr(1, &other, 2);
	KT_EXPECT_EQ(neigh_add(nullptr, shortkey.buf, shortkey.slots), -EINVAL);
	request nodev(0x400, 9999, NUD_REACHABLE, 0);
	nodev.attr(1, &other, 4);
	KT_EXPECT_EQ(neigh_add(nullptr, nodev.buf, nodev.slots), -ENODEV);
	request nofamily(0x400, dev->ifindex, NUD_REACHABLE, 0);
	nofamily.buf[16] = 98;
	nofamily.attr(1, &other, 4);
	KT_EXPECT_EQ(neigh_add(nullptr, nofamily.buf, nofamily.slots), -EADDRNOTAVAIL);
	// A proxy entry.
	request proxy(0x400, 0, 0, NTF_PROXY);
	proxy.attr(1, &other, 4);
	KT_EXPECT_EQ(neigh_add(nullptr, proxy.buf, proxy.slots), 0);
	KT_EXPECT(pneigh_lookup(&tbl_netlink, &other, dev, 0) != nullptr);
	KT_EXPECT_EQ(neigh_delete(nullptr, proxy.buf, proxy.slots), 0);
	KT_EXPECT(pneigh_lookup(&tbl_netlink, &other, dev, 0) == nullptr);

	// The message of one entry: header, body, destination, address, cache information.
	skbuff *skb = alloc_skb(256, gfp_kernel);
	KT_EXPECT_EQ(neigh_fill_info(skb, n, 77, 5, 28), 16 + 12 + 8 + 12 + 20);
	const u8 *m = skb->data;
	KT_EXPECT_EQ(rd32(m), 68);
	KT_EXPECT_EQ(rd16(m + 4), 28);
	KT_EXPECT_EQ(rd32(m + 8), 5);
	KT_EXPECT_EQ(rd32(m + 12), 77);
	KT_EXPECT_EQ(m[16], 99);
	KT_EXPECT_EQ((s32)rd32(m + 20), dev->ifindex);
	KT_EXPECT_EQ(rd16(m + 24), NUD_REACHABLE);
	KT_EXPECT(rd16(m + 28) == 8 && rd16(m + 30) == 1 && rd32(m + 32) == key);
	KT_EXPECT(rd16(m + 36) == 10 && rd16(m + 38) == 2 && memcmp(m + 40, mac1, 6) == 0);
	KT_EXPECT(rd16(m + 48) == 20 && rd16(m + 50) == 3);
	KT_EXPECT_EQ(rd32(m + 64), 1); // references less the table's: ours
	kfree_skb(skb);

	// A buffer too small: nothing of the message stays.
	skb = alloc_skb(40, gfp_kernel);
	skb_put(skb, 4);
	KT_EXPECT_EQ(neigh_fill_info(skb, n, 77, 5, 28), -1);
	KT_EXPECT_EQ(skb->len, 4);
	kfree_skb(skb);

	// Deleting sets it FAILED.
	request del(0, dev->ifindex, 0, 0);
	del.attr(1, &key, 4);
	KT_EXPECT_EQ(neigh_delete(nullptr, del.buf, del.slots), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
	neigh_release(n);

	// Five entries in one chain (keys with the same low byte), dumped two messages a batch:
	// each batch resumes at the next entry, and every entry comes exactly once.
	for (u32 i = 0; i < 5; i++) {
		u32 k = 0x01000040u + (i << 8);
		neigh_release(entry(&tbl_netlink, k, dev));
	}
	s32 args[4] = {};
	u32 keys_seen[8];
	int seen_n = 0, batches = 0;
	for (;;) {
		skbuff *b = alloc_skb(2 * 48 + 20, gfp_kernel); // two messages without an address
		int len = neigh_dump_tables(b, 99, 1, 2, args);
		if (len <= 0) {
			kfree_skb(b);
			break;
		}
		batches++;
		for (u32 off = 0; off < b->len; off += rd32(b->data + off))
			if (rd16(b->data + off + 30) == 1 && seen_n < 8)
				keys_seen[seen_n++] = rd32(b->data + off + 32);
		kfree_skb(b);
		if (batches > 10)
			break;
	}
	KT_EXPECT_EQ(seen_n, 6); // the five and the FAILED one
	KT_EXPECT_EQ(batches, 3);
	for (int i = 0; i < seen_n; i++)
		for (int j = i + 1; j < seen_n; j++)
			KT_EXPECT(keys_seen[i] != keys_seen[j]);
	neigh_table_clear(&tbl_netlink);
	drop_dev(dev);
}

namespace {

neigh_table tbl_proxy, tbl_sysctl;
u32 redone_due[16];
u32 redone_ids[16];
int redone;

void t_proxy_redo(skbuff *skb)
{
	if (redone < 16) {
		redone_due[redone] = (u32)skb->stamp.tv_usec;
		redone_ids[redone] = skb->priority;
	}
	redone++;
	kfree_skb(skb);
}

proc_entry *child(proc_entry *dir, const char *name)
{
	for (proc_entry *e = dir ? dir->first_child : nullptr; e; e = e->next)
		if (e->name_length == strlen(name) && memcmp(e->name, name, e->name_length) == 0)
			return e;
	return nullptr;
}

int count_children(proc_entry *dir)
{
	int n = 0;
	for (proc_entry *e = dir ? dir->first_child : nullptr; e; e = e->next)
		n++;
	return n;
}

} // namespace

KTEST(neigh_proxied_requests_are_answered_in_due_order)
{
	net_device *dev = test_dev();
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	table_init(&tbl_proxy, "nt_proxy");
	tbl_proxy.proxy_redo = t_proxy_redo;
	redone = 0;
	for (u32 id = 1; id <= 8; id++) {
		skbuff *skb = packet(id);
		skb->dev = dev;
		pneigh_enqueue(&tbl_proxy, &tbl_proxy.parms, skb);
		KT_EXPECT((long)((u32)skb->stamp.tv_usec - jiffies) < tbl_proxy.parms.proxy_delay);
	}
	KT_EXPECT_EQ(dev->refcount, 1 + 8); // each waiting packet holds its device
	sleep_ticks(tbl_proxy.parms.proxy_delay + 5);
	KT_EXPECT_EQ(redone, 8);
	for (int i = 1; i < 8 && i < redone; i++)
		KT_EXPECT((long)(redone_due[i] - redone_due[i - 1]) >= 0);
	KT_EXPECT_EQ(skb_queue_len(&tbl_proxy.proxy_queue), 0);
	KT_EXPECT_EQ(dev->refcount, 1);
	// A device that is not running: the waiting request is dropped, not answered.
	skbuff *skb = packet(9);
	skb->dev = dev;
	pneigh_enqueue(&tbl_proxy, &tbl_proxy.parms, skb);
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	sleep_ticks(tbl_proxy.parms.proxy_delay + 5);
	KT_EXPECT_EQ(redone, 8);
	KT_EXPECT_EQ(dev->refcount, 1);
	neigh_table_clear(&tbl_proxy);
	drop_dev(dev);
}

KTEST(neigh_sysctl_directories_default_16_device_12)
{
	net_device *dev = test_dev();
	table_init(&tbl_sysctl, "nt_sysctl");
	neigh_parms *p = neigh_parms_alloc(dev, &tbl_sysctl);
	KT_EXPECT(p != nullptr);
	KT_EXPECT_EQ(neigh_sysctl_register(nullptr, &tbl_sysctl.parms, 9990, 9991, "nttest"), 0);
	KT_EXPECT_EQ(neigh_sysctl_register(dev, p, 9990, 9991, "nttest"), 0);
	proc_entry *neigh = child(child(child(proc_sys_root, "net"), "nttest"), "neigh");
	KT_EXPECT(neigh != nullptr);
	proc_entry *def = child(neigh, "default"), *own = child(neigh, dev->name);
	KT_EXPECT_EQ(count_children(def), 16);
	KT_EXPECT_EQ(count_children(own), 12);
	KT_EXPECT(child(def, "gc_thresh3") != nullptr && child(own, "gc_thresh3") == nullptr);
	proc_entry *rt = child(own, "retrans_time");
	KT_EXPECT(rt && rt->mode == (0100000u | 0644) && rt->data != nullptr);
	neigh_sysctl_unregister(p);
	KT_EXPECT(p->sysctl_table == nullptr);
	KT_EXPECT(child(neigh, dev->name) == nullptr || count_children(child(neigh, dev->name)) == 0);
	neigh_parms_release(&tbl_sysctl, p);
	neigh_table_clear(&tbl_sysctl); // also the default directory
	drop_dev(dev);
}

namespace {

neigh_table tbl_output;
dst_ops t_route_ops = {99, 0x0008, 1000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		       (s32)sizeof(dst), 0, nullptr}; // protocol 0x0800, network order

} // namespace

KTEST(neigh_resolve_output_builds_and_caches_the_header)
{
	net_device *dev = test_dev();
	const u8 own[6] = {0x02, 0, 0, 0, 0, 0x0a};
	memcpy(dev->hw_addr, own, 6);
	table_init(&tbl_output, "nt_output");
	if (!t_route_ops.entry_cache)
		t_route_ops.entry_cache = kmem_cache_create("dst_test_route", sizeof(dst), 0,
							    cache_line_align, nullptr, nullptr);
	neighbour *n = entry(&tbl_output, 0x0a000010, dev);
	dst *d = dst_alloc(&t_route_ops);
	d->dev = dev;
	dev_ref(dev);
	d->neighbour = neigh_clone(n);

	auto ip_packet = [&] {
		skbuff *skb = alloc_skb(96, gfp_kernel);
		skb_reserve(skb, 32);
		skb->nh = skb_put(skb, 20);
		skb->dev = dev;
		skb->protocol = 0x0008;
		skb->dst = dst_clone(d);
		return skb;
	};
	// Unresolved: the packet waits and a solicitation goes out.
	KT_EXPECT_EQ(neigh_resolve_output(ip_packet()), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	KT_EXPECT_EQ(S.solicits, 1);
	KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 1);
	// The answer sends it through the connected output (the test family's), and the next one
	// through resolve_output builds the header and the cache entry.
	KT_EXPECT_EQ(neigh_update(n, mac1, NUD_REACHABLE, 1, 1), 0);
	KT_EXPECT_EQ(S.connected, 1);
	skbuff *skb = ip_packet();
	int xmits = S.xmits;
	KT_EXPECT_EQ(neigh_resolve_output(skb), 0);
	KT_EXPECT_EQ(S.xmits, xmits + 1);
	header_cache *hh = d->hh;
	KT_EXPECT(hh != nullptr && hh == n->hh);
	if (hh) {
		const u8 *h = reinterpret_cast<const u8 *>(hh->data) + 2;
		KT_EXPECT_EQ(hh->len, 14);
		KT_EXPECT_EQ(hh->refcount, 2); // the neighbour's chain and the dst
		KT_EXPECT(memcmp(h, mac1, 6) == 0 && memcmp(h + 6, own, 6) == 0);
		KT_EXPECT(h[12] == 0x08 && h[13] == 0x00);
		KT_EXPECT(hh->output == t_connected); // connected: the family's cached-header output
		// A new address rewrites the cached header; unconfirmed, it sends unconnected.
		KT_EXPECT_EQ(neigh_update(n, mac2, NUD_STALE, 1, 1), 0);
		KT_EXPECT(memcmp(h, mac2, 6) == 0);
		KT_EXPECT(hh->output == t_output);
	}
	// A packet without a destination is refused.
	skbuff *lost = ip_packet();
	dst_release(lost->dst);
	lost->dst = nullptr;
	KT_EXPECT_EQ(neigh_resolve_output(lost), -EINVAL);

	// The entry goes: its cached header is detached and turns into a blackhole, still held by
	// the destination until that lets go.
	neigh_release(n);
	rtnl_lock();
	neigh_ifdown(&tbl_output, dev);
	rtnl_unlock();
	KT_EXPECT_EQ(n->refcount, 1); // the dst's
	dst_destroy(d);
	KT_EXPECT_EQ(tbl_output.entries, 0);
	neigh_table_clear(&tbl_output);
	drop_dev(dev);
}
