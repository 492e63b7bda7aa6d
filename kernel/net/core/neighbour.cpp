// The neighbour tables: lookup and creation of entries, the reachability state machine and its
// timers, garbage collection, the queue of packets waiting for resolution, cached link-layer
// headers, the output functions; and the tables' start-up, parameter sets, proxy entries with
// their delay queue, and sysctl directories. Chains, states and queues change with bottom
// halves off; counts with interrupts masked; a pending state timer holds a reference.
#include "dev_internal.h"

#include <tavro/err_ptr.h>
#include <tavro/kernel.h>
#include <tavro/net/dst.h>
#include <tavro/net/net.h>
#include <tavro/net/neighbour.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>
#include <tavro/time.h>

// Maps a protocol address on a device to a link-layer address and decides for each outgoing packet
// whether it leaves now, waits or is dropped. neigh_resolve_output asks the state machine through
// neigh_event_send; an unresolved entry queues the packet and solicits, and neigh_update later
// stores the answer and sends the queue. State changes also swap the output pointers of the entry
// and its cached headers, so that confirmed entries take the short path. An entry lives by its
// reference count: the chain holds one, and so does whoever looked it up. A table must pass
// through neigh_table_init before its timers and proxy queue are used.
neigh_table *neigh_tables;
s32 neigh_glbl_allocs;

static void neigh_timer_handler(unsigned long arg);

static bool key_eq(const neighbour *n, const void *key, int key_len)
{
	return memcmp(n->primary_key, key, (size_t)key_len) == 0;
}

// Spreads the time over base/2 up to base/2 + base - 1, so that entries do not all expire
// together: a base of 3000 gives 1500 to 4499. Zero is returned early because the remainder would
// divide by it.
unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? (base >> 1) + (net_random() % base) : 0;
}

// Frees what nobody but the table holds, whatever its age, and tells whether anything went.
// Permanent entries stay, and an incomplete one stays until it has been unused for longer than
// retrans_time.
static bool neigh_forced_gc(neigh_table *tbl)
{
	bool shrunk = false;
	for (int i = 0; i <= NEIGH_HASHMASK; i++) {
		local_bh_disable();
		for (neighbour **np = &tbl->hash_buckets[i]; *np;) {
			neighbour *n = *np;
			if (n->refcount == 1 && !(n->nud_state & NUD_PERMANENT) &&
			    (n->nud_state != NUD_INCOMPLETE ||
			     (long)(jiffies - n->used) > n->parms->retrans_time)) {
				*np = n->next;
				// neigh_destroy refuses an entry not marked dead, so the mark must come before the
				// release that may be the last.
				n->dead = 1;
				shrunk = true;
				neigh_release(n);
				continue;
			}
			np = &n->next;
		}
		local_bh_enable();
	}
	// neigh_alloc reads this to hold back collections between the two upper thresholds.
	tbl->last_flush = (u32)jiffies;
	return shrunk;
}

// Cancels the state timer and drops the reference it held. If the handler has already been taken
// off the timer list, del_timer reports nothing and the handler drops that reference itself. The
// caller needs a reference of its own to go on using the entry.
static int neigh_del_timer(neighbour *n)
{
	if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

// With thresholds of 512 and 1024, 600 entries start a collection only if the last flush is more
// than 500 jiffies old, and the allocation goes on even when nothing was freed. With 1100 entries
// a collection always runs, and finding nothing to free makes the allocation fail.
static neighbour *neigh_alloc(neigh_table *tbl)
{
	int entries = tbl->entries;
	if (entries > tbl->gc_thresh3 ||
	    (entries > tbl->gc_thresh2 && (long)(jiffies - tbl->last_flush) > 500)) {
		if (!neigh_forced_gc(tbl) && entries > tbl->gc_thresh3)
			return nullptr;
	}
	auto *n = static_cast<neighbour *>(kmem_cache_alloc(tbl->entry_cache, gfp_atomic));
	if (!n)
		return nullptr;
	// Clears entry_size bytes, the table's own size for an entry, which neigh_table_init also uses
	// for the cache objects.
	memset(n, 0, (size_t)tbl->entry_size);
	skb_queue_head_init(&n->arp_queue);
	n->output = neigh_blackhole;
	n->updated = n->used = (u32)jiffies;
	n->parms = &tbl->parms;
	init_timer(&n->timer);
	n->timer.function = neigh_timer_handler;
	n->timer.data = (unsigned long)n;
	{
		irq_guard g;
		tbl->allocs++;
		neigh_glbl_allocs++;
		tbl->entries++;
	}
	n->tbl = tbl;
	n->refcount = 1;
	// Dead until neigh_create links it, so that a failed constructor can simply release the entry.
	n->dead = 1;
	return n;
}

// The entry found carries a new reference, which the caller must give back with neigh_release.
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev)
{
	u32 h = tbl->hash(pkey, dev);
	for (neighbour *n = tbl->hash_buckets[h]; n; n = n->next)
		if (n->dev == dev && key_eq(n, pkey, tbl->key_len))
			return neigh_clone(n);
	return nullptr;
}

// Returns a referenced entry or an error pointer, never null. The entry is built outside the
// chain, so the same key may be inserted meanwhile; the second search catches that and the
// finished duplicate is thrown away in favour of the one already there.
neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev)
{
	neighbour *n = neigh_alloc(tbl);
	if (!n)
		return err_ptr<neighbour>(-ENOBUFS);
	memcpy(n->primary_key, pkey, (size_t)tbl->key_len);
	n->dev = dev;
	dev_ref(dev);

	if (tbl->constructor) {
		int err = tbl->constructor(n);
		if (err < 0) {
			neigh_release(n);
			return err_ptr<neighbour>(err);
		}
	}
	if (n->parms->entry_setup) {
		int err = n->parms->entry_setup(n);
		if (err < 0) {
			neigh_release(n);
			return err_ptr<neighbour>(err);
		}
	}
	// Dated two base periods back so that a new entry does not count as confirmed. With a base of
	// 3000 it looks 6000 jiffies old, while the randomised reachable_time is at most 4499.
	n->confirmed = (u32)(jiffies - ((unsigned long)n->parms->base_reachable_time << 1));

	u32 h = tbl->hash(pkey, dev);
	local_bh_disable();
	for (neighbour *n1 = tbl->hash_buckets[h]; n1; n1 = n1->next)
		if (n1->dev == dev && key_eq(n1, pkey, tbl->key_len)) {
			neigh_clone(n1);
			local_bh_enable();
			neigh_release(n);
			return n1;
		}
	n->next = tbl->hash_buckets[h];
	tbl->hash_buckets[h] = n;
	n->dead = 0;
	// Allocation gave one reference; this second one makes one for the chain and one for the
	// caller.
	neigh_clone(n);
	local_bh_enable();
	return n;
}

void kfree_header_cache(header_cache *hh)
{
	kfree(hh);
}

// Runs when the last reference is gone, on an entry already unlinked and marked dead; a live one
// is reported and left alone, since its chain would still point at it.
void neigh_destroy(neighbour *n)
{
	if (!n->dead) {
		printk("Destroying alive neighbour %p from %08lx\n", n,
		       (unsigned long)__builtin_return_address(0));
		return;
	}
	// A pending timer would hold a reference, so finding one here means the count went wrong.
	if (neigh_del_timer(n))
		printk("Impossible event.\n");
	while (header_cache *hh = n->hh) {
		n->hh = hh->next;
		hh->next = nullptr;
		local_bh_disable();
		// A route may still hold this cached header after the entry is gone, so its output is
		// turned into a sink before the list's reference is dropped.
		hh->output = neigh_blackhole;
		local_bh_enable();
		hh_release(hh);
	}
	if (n->ops && n->ops->destructor)
		n->ops->destructor(n);
	skb_queue_purge(&n->arp_queue);
	dev_unref(n->dev);
	neigh_table *tbl = n->tbl;
	{
		irq_guard g;
		neigh_glbl_allocs--;
		tbl->entries--;
	}
	kmem_cache_free(tbl->entry_cache, n);
}

// Sends later packets through the ops' general output, for the entry and its cached headers alike;
// both must change together or cached routes would keep bypassing the state machine.
static void neigh_suspect(neighbour *n)
{
	n->output = n->ops->output;
	for (header_cache *hh = n->hh; hh; hh = hh->next)
		hh->output = n->ops->output;
}

// The counterpart of neigh_suspect: packets skip the state check, and cached headers are used
// directly.
static void neigh_connect(neighbour *n)
{
	n->output = n->ops->connected_output;
	for (header_cache *hh = n->hh; hh; hh = hh->next)
		hh->output = n->ops->header_cache_output;
}

// Brings the state in line with the age of the last confirmation, since nothing runs at the moment
// reachable_time passes. An old reachable entry becomes stale, and a recently confirmed valid one
// becomes reachable and loses its timer. Permanent and no-ARP entries do not age.
static void neigh_sync(neighbour *n)
{
	u8 state = n->nud_state;
	if (state & (NUD_NOARP | NUD_PERMANENT))
		return;
	long since = (long)(jiffies - n->confirmed);
	if (state & NUD_REACHABLE) {
		if (since > n->parms->reachable_time) {
			n->nud_state = NUD_STALE;
			neigh_suspect(n);
		}
	} else if (state & NUD_VALID) {
		if (since < n->parms->reachable_time) {
			neigh_del_timer(n);
			n->nud_state = NUD_REACHABLE;
			neigh_connect(n);
		}
	}
}

// Applies a new state and, if given, a new address. A null lladdr keeps the present address and
// needs a valid entry; override allows a different address to replace a valid one; arp marks news
// from the protocol, which may not touch permanent or no-ARP entries. Returns 0, -EPERM or
// -EINVAL.
int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, int override, int arp)
{
	net_device *dev = n->dev;
	local_bh_disable();
	u8 old = n->nud_state;
	if (arp && (old & (NUD_NOARP | NUD_PERMANENT))) {
		local_bh_enable();
		return -EPERM;
	}
	if (!(new_state & NUD_VALID)) {
		neigh_del_timer(n);
		// Entries outside the connected states already use the general output, so only these need
		// switching.
		if (old & NUD_CONNECTED)
			neigh_suspect(n);
		n->nud_state = new_state;
		local_bh_enable();
		return 0;
	}

	if (dev->addr_len == 0) {
		lladdr = n->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && memcmp(lladdr, n->ha, dev->addr_len) == 0) {
			// From here on, lladdr pointing at n->ha itself is the sign that the address is
			// unchanged; the tests below compare pointers, not bytes.
			lladdr = n->ha;
		} else if ((old & NUD_VALID) && !override) {
			local_bh_enable();
			return -EPERM;
		}
	} else {
		if (!(old & NUD_VALID)) {
			local_bh_enable();
			return -EINVAL;
		}
		lladdr = n->ha;
	}

	// The state is aged first, so that the comparison below sees what the entry is now and not
	// what it was when last touched.
	neigh_sync(n);
	old = n->nud_state;
	if (new_state & NUD_CONNECTED)
		n->confirmed = (u32)jiffies;
	n->updated = (u32)jiffies;

	// A report of staleness with the same address does not take a connected entry down; the entry
	// ages by its own confirmation time.
	if ((old & NUD_VALID) && lladdr == n->ha &&
	    (new_state == old || (new_state == NUD_STALE && (old & NUD_CONNECTED)))) {
		local_bh_enable();
		return 0;
	}
	neigh_del_timer(n);
	n->nud_state = new_state;
	if (lladdr != n->ha) {
		memcpy(n->ha, lladdr, dev->addr_len);
		if (dev->header_cache_update)
			for (header_cache *hh = n->hh; hh; hh = hh->next)
				dev->header_cache_update(hh, dev, n->ha);
		// A changed address without proof of reachability must not inherit the old confirmation,
		// or neigh_sync would soon call the entry reachable.
		if (!(new_state & NUD_CONNECTED))
			n->confirmed =
				(u32)(jiffies - ((unsigned long)n->parms->base_reachable_time << 1));
	}
	if (new_state == old) {
		local_bh_enable();
		return 0;
	}
	if (new_state & NUD_CONNECTED)
		neigh_connect(n);
	else
		neigh_suspect(n);
	if (!(old & NUD_VALID)) {
		// The address is known now: send what waited for it.
		skbuff *skb;
		// Bottom halves are let in around each send, so the state may change between packets and
		// is tested again every round. What is left when the entry stops being valid is purged
		// below.
		while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
			// The packet's route may by now point to another neighbour, whose output then has to
			// be used.
			neighbour *via = skb->dst && skb->dst->neighbour ? skb->dst->neighbour : n;
			local_bh_enable();
			via->output(skb);
			local_bh_disable();
		}
		skb_queue_purge(&n->arp_queue);
	}
	local_bh_enable();
	return 0;
}

// Records the sender of a solicitation as stale: its address is known, but not that it can be
// reached. A missing entry is created only if there is an address to store or the device uses
// none. Returns a referenced entry or null, and returns it even when the update was refused.
neighbour *neigh_event_ns(neigh_table *tbl, const u8 *lladdr, const void *saddr, net_device *dev)
{
	neighbour *n = neigh_lookup(tbl, saddr, dev);
	if (!n && (lladdr || !dev->addr_len)) {
		n = neigh_create(tbl, saddr, dev);
		if (is_err(n))
			n = nullptr;
	}
	if (n)
		neigh_update(n, lladdr, NUD_STALE, 1, 1);
	return n;
}

// Returns 0 when the caller may send the packet now and still owns it, and 1 when the packet was
// queued or freed here.
int __neigh_event_send(neighbour *n, skbuff *skb)
{
	local_bh_disable();
	if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) {
		local_bh_enable();
		return 0;
	}
	if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (n->parms->mcast_solicit + n->parms->app_solicit) {
			// Starting at ucast_solicit uses up the unicast share of the limit, since no address
			// is known to probe. With 3 unicast, 0 application and 3 multicast probes, the count
			// runs from 3 to 6: one solicitation here and two from the timer, then failure.
			n->probes = n->parms->ucast_solicit;
			n->nud_state = NUD_INCOMPLETE;
			// This is the timer's reference and must exist before the timer can fire.
			neigh_clone(n);
			n->timer.expires = jiffies + (unsigned long)n->parms->retrans_time;
			add_timer(&n->timer);
			local_bh_enable();
			n->ops->solicit(n, skb);
			local_bh_disable();
			n->probes++;
		} else {
			n->nud_state = NUD_FAILED;
			local_bh_enable();
			if (skb)
				kfree_skb(skb);
			return 1;
		}
	}
	// The state is read again because solicit ran with bottom halves on, and an answer may already
	// have come.
	if (n->nud_state == NUD_INCOMPLETE) {
		if (skb) {
			// A full queue gives up its oldest packet for the new one: with a limit of 3, the
			// fourth packet pushes out the first.
			if (skb_queue_len(&n->arp_queue) >= (u32)n->parms->unres_qlen) {
				skbuff *oldest = __skb_dequeue(&n->arp_queue);
				if (oldest)
					kfree_skb(oldest);
			}
			__skb_queue_tail(&n->arp_queue, skb);
		}
		local_bh_enable();
		return 1;
	}
	// A stale address is still used. The timer gives upper layers delay_first_probe_time to
	// confirm it before probing starts.
	if (n->nud_state == NUD_STALE) {
		neigh_clone(n);
		n->nud_state = NUD_DELAY;
		n->timer.expires = jiffies + (unsigned long)n->parms->delay_first_probe_time;
		add_timer(&n->timer);
	}
	local_bh_enable();
	return 0;
}

// Each run inherits the reference of the timer that fired. It either arms the timer again and
// passes the reference on, or leaves through out and drops it.
static void neigh_timer_handler(unsigned long arg)
{
	auto *n = reinterpret_cast<neighbour *>(arg);
	u8 state = n->nud_state;
	if (!(state & NUD_IN_TIMER)) {
		printk("neigh: timer & !nud_in_timer\n");
		goto out;
	}
	// A confirmation that arrived while the entry was delayed or probing ends the probing without
	// another solicitation.
	if ((state & NUD_VALID) && (long)(jiffies - n->confirmed) < n->parms->reachable_time) {
		n->nud_state = NUD_REACHABLE;
		neigh_connect(n);
		goto out;
	}
	if (state == NUD_DELAY) {
		n->nud_state = NUD_PROBE;
		// Probing a known address counts from 0, so unlike a first resolution it has the unicast
		// probes as well.
		n->probes = 0;
	}
	if (n->probes >= n->parms->ucast_solicit + n->parms->app_solicit + n->parms->mcast_solicit) {
		n->nud_state = NUD_FAILED;
		n->tbl->res_failed++;
		skbuff *skb;
		// error_report may lead to a new resolution of this entry; the state test then stops the
		// loop from failing further packets.
		while (n->nud_state == NUD_FAILED && (skb = skb_dequeue(&n->arp_queue)) != nullptr)
			n->ops->error_report(n, skb);
		skb_queue_purge(&n->arp_queue);
		goto out;
	}
	n->timer.expires = jiffies + (unsigned long)n->parms->retrans_time;
	add_timer(&n->timer);
	// The packet is only peeked at and stays queued; it is null when nothing waits.
	n->ops->solicit(n, skb_peek(&n->arp_queue));
	n->probes++;
	return;
out:
	neigh_release(n);
}

// Redraws the reachable times after more than 30000 jiffies, then sweeps all chains and arms
// itself again. Entries with a running state timer are left to that timer.
static void neigh_periodic_timer(unsigned long arg)
{
	auto *tbl = reinterpret_cast<neigh_table *>(arg);
	unsigned long now = jiffies;
	if (now - tbl->last_rand > 30000) {
		tbl->last_rand = (u32)now;
		for (neigh_parms *p = &tbl->parms; p; p = p->next)
			p->reachable_time = (s32)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
	}
	for (int i = 0; i <= NEIGH_HASHMASK; i++) {
		for (neighbour **np = &tbl->hash_buckets[i]; *np;) {
			neighbour *n = *np;
			u8 state = n->nud_state;
			if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
				np = &n->next;
				continue;
			}
			// Confirmation counts as use, so an entry confirmed recently does not go stale for
			// collection just because no packet used it.
			if ((long)(n->used - n->confirmed) < 0)
				n->used = n->confirmed;
			// Failed entries go at once, others after gc_stale_time without use, and neither while
			// somebody else holds a reference.
			if (n->refcount == 1 &&
			    (state == NUD_FAILED || (long)(now - n->used) > n->parms->gc_stale_time)) {
				*np = n->next;
				n->dead = 1;
				neigh_release(n);
				continue;
			}
			if ((n->nud_state & NUD_REACHABLE) &&
			    (long)(now - n->confirmed) > n->parms->reachable_time) {
				n->nud_state = NUD_STALE;
				neigh_suspect(n);
			}
			np = &n->next;
		}
	}
	mod_timer(&tbl->gc_timer, now + (unsigned long)tbl->gc_interval);
}

int neigh_blackhole(skbuff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}

// Gives the route a cached link-layer header, shared by all routes through this neighbour with the
// same protocol. If memory is short or the device cannot build one, d->hh is left as it was and
// packets keep having their header built one by one.
void neigh_hh_init(neighbour *n, dst *d, u16 protocol)
{
	header_cache *hh;
	for (hh = n->hh; hh; hh = hh->next)
		if (hh->type == protocol)
			break;
	if (!hh) {
		hh = static_cast<header_cache *>(kmalloc(sizeof(header_cache), gfp_atomic));
		if (hh) {
			memset(hh, 0, sizeof *hh);
			hh->type = protocol;
			if (d->dev->build_header_cache(n, hh)) {
				kfree(hh);
				hh = nullptr;
			} else {
				// This reference belongs to the neighbour's list; the one taken below belongs to
				// the route.
				hh->refcount = 1;
				hh->next = n->hh;
				n->hh = hh;
				hh->output = (n->nud_state & NUD_CONNECTED) ? n->ops->header_cache_output
									   : n->ops->output;
			}
		}
	}
	if (hh) {
		irq_guard g;
		hh->refcount++;
		d->hh = hh;
	}
}

// The general output: the packet is sent, queued or freed on every path, so the caller must not
// touch it afterwards.
int neigh_resolve_output(skbuff *skb)
{
	dst *d = skb->dst;
	neighbour *n;
	if (!d || !(n = d->neighbour)) {
		printk("neigh_resolve_output: dst=%p neigh=%p\n", d, d ? d->neighbour : nullptr);
		kfree_skb(skb);
		return -EINVAL;
	}
	// Strips whatever lies before the network header, so that a packet that already carries a
	// link-layer header does not get a second one.
	__skb_pull(skb, (unsigned)(skb->nh - skb->data));
	if (neigh_event_send(n, skb))
		return 0;
	net_device *dev = n->dev;
	int err;
	if (dev->build_header_cache && !d->hh) {
		local_bh_disable();
		// Tested again with bottom halves off, as one may have filled the cache since the first
		// test.
		if (!d->hh)
			neigh_hh_init(n, d, d->ops->protocol);
		err = dev->header(skb, dev, net_be16(skb->protocol), n->ha, nullptr, skb->len);
		local_bh_enable();
	} else {
		local_bh_disable();
		err = dev->header(skb, dev, net_be16(skb->protocol), n->ha, nullptr, skb->len);
		local_bh_enable();
	}
	if (err >= 0)
		return n->ops->queue_xmit(skb);
	kfree_skb(skb);
	return -EINVAL;
}

// The short path for connected entries: it does not ask the state machine, and relies on
// neigh_suspect to take this function out of use when the entry ages.
int neigh_connected_output(skbuff *skb)
{
	dst *d = skb->dst;
	neighbour *n = d->neighbour;
	net_device *dev = n->dev;
	__skb_pull(skb, (unsigned)(skb->nh - skb->data));
	local_bh_disable();
	int err = dev->header(skb, dev, net_be16(skb->protocol), n->ha, nullptr, skb->len);
	local_bh_enable();
	if (err >= 0)
		return n->ops->queue_xmit(skb);
	kfree_skb(skb);
	return -EINVAL;
}

// Works without a route or neighbour: the header is built with no destination address, and if that
// fails, rebuild_header tries to complete it. A nonzero result there means the packet is not to be
// sent from here.
int neigh_compat_output(skbuff *skb)
{
	net_device *dev = skb->dev;
	__skb_pull(skb, (unsigned)(skb->nh - skb->data));
	if (dev->header &&
	    dev->header(skb, dev, net_be16(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
	    dev->rebuild_header(skb))
		return 0;
	return dev_queue_xmit(skb);
}

// --- proxy entries ----------------------------------------------------------------------------

static u32 pneigh_hash(const void *key, int key_len)
{
	// Hashes the last 4 bytes of the key, so keys must be at least that long. The three folds
	// leave the XOR of all eight hex digits in the lowest one: 0x12345678 ends in 8.
	u32 h;
	memcpy(&h, static_cast<const u8 *>(key) + key_len - 4, 4);
	h ^= h >> 16;
	h ^= h >> 8;
	h ^= h >> 4;
	return h & PNEIGH_HASHMASK;
}

// An entry without a device matches every device, and such a match also satisfies a create
// request. Creating may sleep, because it allocates with gfp_kernel. The entry returned is not
// reference counted and stays owned by the table.
pneigh_entry *pneigh_lookup(neigh_table *tbl, const void *key, net_device *dev, int create)
{
	int key_len = tbl->key_len;
	u32 h = pneigh_hash(key, key_len);
	local_bh_disable();
	for (pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next)
		if (memcmp(n->key, key, (size_t)key_len) == 0 && (n->dev == dev || !n->dev)) {
			local_bh_enable();
			return n;
		}
	local_bh_enable();
	if (!create)
		return nullptr;
	auto *n = static_cast<pneigh_entry *>(kmalloc(sizeof(pneigh_entry) + (size_t)key_len,
						      gfp_kernel));
	if (!n)
		return nullptr;
	memcpy(n->key, key, (size_t)key_len);
	n->dev = dev;
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		kfree(n);
		return nullptr;
	}
	// The entry is complete before it is linked, so a bottom half walking the chain never meets a
	// half-built one.
	local_bh_disable();
	n->next = tbl->phash_buckets[h];
	tbl->phash_buckets[h] = n;
	local_bh_enable();
	return n;
}

// Unlike pneigh_lookup, this wants the exact device: an entry made for all devices is removed only
// by passing a null dev.
int pneigh_delete(neigh_table *tbl, const void *key, net_device *dev)
{
	int key_len = tbl->key_len;
	u32 h = pneigh_hash(key, key_len);
	for (pneigh_entry **np = &tbl->phash_buckets[h]; *np; np = &(*np)->next) {
		pneigh_entry *n = *np;
		if (memcmp(n->key, key, (size_t)key_len) == 0 && n->dev == dev) {
			local_bh_disable();
			*np = n->next;
			local_bh_enable();
			if (tbl->pdestructor)
				tbl->pdestructor(n);
			kfree(n);
			return 0;
		}
	}
	return -ENOENT;
}

static void pneigh_ifdown(neigh_table *tbl, net_device *dev)
{
	// A null dev removes everything; for a given device, entries without a device stay. After an
	// unlink np is not advanced, since it already points at the next entry.
	for (int h = 0; h <= PNEIGH_HASHMASK; h++)
		for (pneigh_entry **np = &tbl->phash_buckets[h]; *np;) {
			pneigh_entry *n = *np;
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			if (tbl->pdestructor)
				tbl->pdestructor(n);
			kfree(n);
		}
}

static void pneigh_queue_purge(skb_queue *list)
{
	while (skbuff *skb = skb_dequeue(list)) {
		// Gives back the device reference that pneigh_enqueue took for each waiting packet.
		dev_unref(skb->dev);
		kfree_skb(skb);
	}
}

// The due time of a proxied request waits in its time stamp's microseconds.
static void neigh_proxy_process(unsigned long arg)
{
	auto *tbl = reinterpret_cast<neigh_table *>(arg);
	long sched_next = 0;
	unsigned long now = jiffies;
	skbuff *skb = skb_peek(&tbl->proxy_queue);
	while (skb) {
		// The successor is read before the packet is unlinked or handed on, after which its links
		// are no longer usable.
		skbuff *next = skb->next == skb_queue_anchor(&tbl->proxy_queue) ? nullptr : skb->next;
		// The signed difference keeps the order right when jiffies wraps around.
		long tdif = (long)((unsigned long)skb->stamp.tv_usec - now);
		if (tdif <= 0) {
			// Kept apart because the packet is given away below, while the device reference has to
			// be dropped after that.
			net_device *dev = skb->dev;
			skb_unlink(skb);
			if (tbl->proxy_redo && netif_running(dev))
				tbl->proxy_redo(skb);
			else
				kfree_skb(skb);
			dev_unref(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
		skb = next;
	}
	del_timer(&tbl->proxy_timer);
	// Arms the timer for the nearest packet still waiting: with packets due 30 and 50 jiffies from
	// now, it is set 30 ahead. Zero means none is left.
	if (sched_next) {
		tbl->proxy_timer.expires = jiffies + (unsigned long)sched_next;
		add_timer(&tbl->proxy_timer);
	}
}

// Delays a proxied request by a random time below proxy_delay, so that several proxies do not
// answer at once. The packet now belongs to the queue, or is freed when the queue is too long.
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb)
{
	unsigned long now = jiffies;
	long sched_next = p->proxy_delay ? (long)(net_random() % (u32)p->proxy_delay) : 0;
	if (skb_queue_len(&tbl->proxy_queue) > (u32)p->proxy_qlen) {
		kfree_skb(skb);
		return;
	}
	skb->stamp.tv_sec = 0;
	skb->stamp.tv_usec = (long)(now + (unsigned long)sched_next);
	// One timer serves the whole queue, so it must keep the earlier deadline: with 5 jiffies left
	// and a new delay of 20, it still fires after 5.
	if (del_timer(&tbl->proxy_timer)) {
		long left = (long)(tbl->proxy_timer.expires - now);
		if (left < sched_next)
			sched_next = left;
	}
	dst_release(skb->dst);
	skb->dst = nullptr;
	// The packet holds no device reference of its own while it waits, so the queue takes one.
	dev_ref(skb->dev);
	skb_queue_tail(&tbl->proxy_queue, skb);
	tbl->proxy_timer.expires = now + (unsigned long)sched_next;
	add_timer(&tbl->proxy_timer);
}

// --- removal by device ------------------------------------------------------------------------

int neigh_ifdown(neigh_table *tbl, net_device *dev)
{
	// Unlinks the entries of one device, or all of them for a null dev, whatever their state or
	// reference count.
	local_bh_disable();
	for (int h = 0; h <= NEIGH_HASHMASK; h++)
		for (neighbour **np = &tbl->hash_buckets[h]; *np;) {
			neighbour *n = *np;
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			if (del_timer(&n->timer) && (n->nud_state & NUD_IN_TIMER))
				neigh_release(n);
			n->dead = 1;
			if (n->refcount != 1) {
				// Still held elsewhere: harmless until released.
				n->parms = &tbl->parms;
				skb_queue_purge(&n->arp_queue);
				n->output = neigh_blackhole;
				// Neither state runs a timer. NUD_NOARP keeps a known address usable for reading,
				// while an unresolved entry becomes NUD_NONE.
				n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
			}
			neigh_release(n);
		}
	pneigh_ifdown(tbl, dev);
	local_bh_enable();
	del_timer(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	return 0;
}

// --- tables and parameter sets ----------------------------------------------------------------

void neigh_table_init(neigh_table *tbl)
{
	// Sets up the timers and the proxy queue before the table goes on the global list. The
	// collection timer starts now; the proxy timer is armed by pneigh_enqueue.
	unsigned long now = jiffies;
	tbl->parms.reachable_time =
		(s32)neigh_rand_reach_time((unsigned long)tbl->parms.base_reachable_time);
	if (!tbl->entry_cache)
		tbl->entry_cache = kmem_cache_create(tbl->id, (u32)(tbl->entry_size + 15) & ~15u, 0,
						     cache_line_align, nullptr, nullptr);
	init_timer(&tbl->gc_timer);
	tbl->gc_timer.data = (unsigned long)tbl;
	tbl->gc_timer.function = neigh_periodic_timer;
	tbl->gc_timer.expires = now + (unsigned long)tbl->gc_interval +
				(unsigned long)tbl->parms.reachable_time;
	add_timer(&tbl->gc_timer);
	init_timer(&tbl->proxy_timer);
	tbl->proxy_timer.data = (unsigned long)tbl;
	tbl->proxy_timer.function = neigh_proxy_process;
	skb_queue_head_init(&tbl->proxy_queue);
	tbl->last_flush = (u32)now;
	tbl->last_rand = (u32)(now + (unsigned long)tbl->parms.reachable_time * 20);
	tbl->next = neigh_tables;
	neigh_tables = tbl;
}

int neigh_table_clear(neigh_table *tbl)
{
	// The timers are stopped before the chains are emptied, so that neither handler works on a
	// table being taken down.
	del_timer(&tbl->gc_timer);
	del_timer(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	neigh_ifdown(tbl, nullptr);
	// neigh_destroy lowers this count, so what remains are entries that others still hold.
	if (tbl->entries)
		printk("<2>neighbour leakage\n");
	for (neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->next)
		if (*tp == tbl) {
			*tp = tbl->next;
			break;
		}
	neigh_sysctl_unregister(&tbl->parms);
	return 0;
}

// Copies the table's defaults into a set for one device, which parms_setup may then adjust or
// reject. The set joins the list behind the table's own, where the periodic timer finds it to
// redraw its reachable time.
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl)
{
	auto *p = static_cast<neigh_parms *>(kmalloc(sizeof(neigh_parms), gfp_kernel));
	if (!p)
		return nullptr;
	memcpy(p, &tbl->parms, sizeof *p);
	p->tbl = tbl;
	// The copied pointer belongs to the default set's directory; keeping it would let the release
	// of this set free that one.
	p->sysctl_table = nullptr;
	p->reachable_time = (s32)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
	if (dev && dev->parms_setup && dev->parms_setup(dev, p)) {
		kfree(p);
		return nullptr;
	}
	local_bh_disable();
	p->next = tbl->parms.next;
	tbl->parms.next = p;
	local_bh_enable();
	return p;
}

void neigh_parms_release(neigh_table *tbl, neigh_parms *parms)
{
	// The default set is part of the table itself and must not be freed.
	if (!parms || parms == &tbl->parms)
		return;
	for (neigh_parms **p = &tbl->parms.next; *p; p = &(*p)->next)
		if (*p == parms) {
			local_bh_disable();
			*p = parms->next;
			local_bh_enable();
			// The directory's entries point into this set, so they must go before its memory does.
			neigh_sysctl_unregister(parms);
			kfree(parms);
			return;
		}
	printk("neigh_parms_release: not found\n");
}

// --- sysctl directories -----------------------------------------------------------------------

namespace {

// net/<proto>/neigh/<name>/: 16 entries for the defaults, 12 for a device, each directory
// level with its terminator.
struct neigh_sysctl_dir {
	// Needed to unregister. All table levels and the name share this one allocation, so a single
	// kfree ends them.
	sysctl_table_header *header;
	sysctl_table vars[17];
	sysctl_table dev_dir[2];
	sysctl_table neigh_dir[2];
	sysctl_table proto_dir[2];
	sysctl_table net_dir[2];
	char name[IFNAMSIZ];
};

struct var_spec {
	int number;
	const char *name;
	sysctl_handler *handler;
	sysctl_strategy *strategy;
};

// The order matters: neigh_sysctl_register pairs the first 12 by position with its list of
// parameter fields, and the last 4 with the fields behind the default set.
const var_spec neigh_vars[16] = {
	{1, "mcast_solicit", proc_dointvec, nullptr},
	{2, "ucast_solicit", proc_dointvec, nullptr},
	{3, "app_solicit", proc_dointvec, nullptr},
	{4, "retrans_time", proc_dointvec, nullptr},
	{5, "base_reachable_time", proc_dointvec_jiffies, sysctl_jiffies},
	{6, "delay_first_probe_time", proc_dointvec_jiffies, sysctl_jiffies},
	{7, "gc_stale_time", proc_dointvec_jiffies, sysctl_jiffies},
	{8, "unres_qlen", proc_dointvec, nullptr},
	{9, "proxy_qlen", proc_dointvec, nullptr},
	{10, "anycast_delay", proc_dointvec, nullptr},
	{11, "proxy_delay", proc_dointvec, nullptr},
	{12, "locktime", proc_dointvec, nullptr},
	{13, "gc_interval", proc_dointvec_jiffies, sysctl_jiffies},
	{14, "gc_thresh1", proc_dointvec, nullptr},
	{15, "gc_thresh2", proc_dointvec, nullptr},
	{16, "gc_thresh3", proc_dointvec, nullptr},
};

} // namespace

int neigh_sysctl_register(net_device *dev, neigh_parms *p, int p_id, int pdev_id,
			  const char *p_name)
{
	auto *t = static_cast<neigh_sysctl_dir *>(kmalloc(sizeof(neigh_sysctl_dir), gfp_kernel));
	if (!t)
		return -ENOBUFS;
	// Zeroing also makes the terminator of each directory level.
	memset(t, 0, sizeof *t);
	s32 *parm_vars[12] = {&p->mcast_solicit, &p->ucast_solicit, &p->app_solicit,
			      &p->retrans_time, &p->base_reachable_time,
			      &p->delay_first_probe_time, &p->gc_stale_time, &p->unres_qlen,
			      &p->proxy_qlen, &p->anycast_delay, &p->proxy_delay, &p->locktime};
	// The last four variables steer collection for the whole table, so a device directory leaves
	// them out.
	int n = dev ? 12 : 16;
	for (int i = 0; i < n; i++) {
		sysctl_table &e = t->vars[i];
		e.ctl_name = neigh_vars[i].number;
		e.procname = neigh_vars[i].name;
		e.maxlen = sizeof(int);
		e.mode = 0644;
		e.proc_handler = neigh_vars[i].handler;
		e.strategy = neigh_vars[i].strategy;
		// The table's four collection fields follow its default parameter set.
		e.data = i < 12 ? (void *)parm_vars[i] : (void *)(&reinterpret_cast<int *>(p + 1)[i - 12]);
	}
	if (dev) {
		// The name is copied because the directory entry points at it for as long as it is
		// registered.
		memcpy(t->name, dev->name, IFNAMSIZ);
		t->dev_dir[0].ctl_name = dev->ifindex;
	} else {
		strcpy(t->name, "default");
		t->dev_dir[0].ctl_name = -3;
	}
	t->dev_dir[0].procname = t->name;
	t->dev_dir[0].mode = 0555;
	t->dev_dir[0].child = t->vars;
	auto dir = [](sysctl_table &e, int number, const char *name, sysctl_table *child) {
		e.ctl_name = number;
		e.procname = name;
		e.mode = 0555;
		e.child = child;
	};
	// Linked from the inside out; registration receives the outermost level and reaches the
	// variables through the child pointers.
	dir(t->neigh_dir[0], pdev_id, "neigh", t->dev_dir);
	dir(t->proto_dir[0], p_id, p_name, t->neigh_dir);
	dir(t->net_dir[0], CTL_NET, "net", t->proto_dir);
	t->header = register_sysctl_table(t->net_dir, 0);
	if (!t->header) {
		kfree(t);
		return -ENOBUFS;
	}
	// Set only after success, so neigh_sysctl_unregister never meets a directory that was not
	// registered.
	p->sysctl_table = t;
	return 0;
}

// Does nothing for a set without a directory, and clearing the pointer makes a second call
// harmless. The tables lie inside t, so they are unregistered before it is freed.
void neigh_sysctl_unregister(neigh_parms *p)
{
	if (auto *t = static_cast<neigh_sysctl_dir *>(p->sysctl_table)) {
		p->sysctl_table = nullptr;
		unregister_sysctl_table(t->header);
		kfree(t);
	}
}
