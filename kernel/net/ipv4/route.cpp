// The IPv4 route cache: every packet received or sent is bound to a cached route found by one
// hash and a short chain walk, or made by the slow paths from the FIB's answer. Also its upkeep
// (expiry, garbage collection, flushes, redirects, path MTU, unreachable errors) and its views
// (route messages, the get request and dump, /proc/net/rt_cache and rt_cache_stat, the route
// sysctl directory) and its start-up.
#include <abi/if.h>
#include <asm/irq_leaf.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/arp.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/netlink.h>
#include <tavro/net/route.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/random.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>
#include <tavro/time.h>
#include <tavro/timer.h>

#include "fib_internal.h"

// Routes sit in hash chains under the question that was asked (addresses, interfaces, TOS), so the
// same question finds the same entry again. The look-ups walk one chain. On a miss the slow paths
// check the addresses, consult the FIB, build an entry holding one reference and pass it to
// rt_intern_hash, which links it or hands back an equal one already there. Timers, the collector,
// flushes and rt_del take entries out again. Changes to a chain are made with bottom halves
// disabled, and ip_rt_init must have allocated the table before the first look-up.
static_assert(sizeof(rt_hash_bucket) == 8, "a bucket is 8 bytes");
// The nine metrics are copied from a route's information and into route messages as one array.
static_assert(__builtin_offsetof(dst, reordering) - __builtin_offsetof(dst, metric_locks) ==
		      (RTAX_MAX - 1) * sizeof(u32),
	      "the metrics of a dst are one array");

// --- tunables and state -------------------------------------------------------------------------

int ip_rt_min_delay = 2 * 100;
// The longest time, in jiffies, that repeated flush requests can put off a flush already pending.
int ip_rt_max_delay = 10 * 100;
// Set by ip_rt_init to 16 entries per bucket. The collector reports failure only when it cannot
// get the count below this.
int ip_rt_max_size;
// The collector returns at once if its last run is more recent than this, unless the cache has
// reached ip_rt_max_size.
int ip_rt_gc_min_interval = 5 * 100;
// Idle age in jiffies after which an unreferenced route may go. It also caps the collector's own
// adaptive age limit.
int ip_rt_gc_timeout = 300 * 100;
int ip_rt_gc_interval = 60 * 100;
// Base gap in jiffies between redirects for one route; it doubles with each one sent: 2, 4, 8 and
// so on.
int ip_rt_redirect_load = 2;
int ip_rt_redirect_number = 9;
// When no packet has called for a redirect on a route for longer than this, its count of redirects
// starts again from zero.
int ip_rt_redirect_silence = 2048;
// Price of one ICMP error in tokens. A route earns one token per jiffy up to the burst, so 500
// tokens at 100 each allow five errors in a row, then one every 100 jiffies.
int ip_rt_error_cost = 100;
int ip_rt_error_burst = 500;
// Average chain length the collector tolerates before it switches to its harder goal.
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 600 * 100;
// Floor of 552 for a learned path MTU. A smaller report is raised to this value and the metric is
// then locked.
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;
// Storage for the "flush" sysctl. The number is passed on as jiffies without conversion, and a
// negative one selects ip_rt_min_delay.
static int flush_delay;

static unsigned long rt_deadline; // latest run of a pending delayed flush; 0 none pending
static timer rt_flush_timer;
static timer rt_periodic_timer;

// Null until ip_rt_init; the number of buckets is a power of two so that rt_hash_mask can select
// one.
rt_hash_bucket *rt_hash_table;
unsigned rt_hash_mask;
int rt_hash_log;
rt_cache_stats rt_cache_stat;

// Must stay in descending order: guess_mtu takes the first value below the packet's size.
static const u16 mtu_plateau[] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};

static int rt_garbage_collect_op();
static dst *ipv4_dst_check(dst *d, u32 cookie);
static dst *ipv4_dst_reroute(dst *d, skbuff *skb);
static void ipv4_dst_destroy(dst *d);
static dst *ipv4_negative_advice(dst *d);
static void ipv4_link_failure(skbuff *skb);

// The initialisers are positional and must follow the field order of dst_ops. ip_rt_init fills in
// the entry cache and the collection threshold later.
dst_ops ipv4_dst_ops = {
	2,
	htons(ETH_P_IP),
	0,
	rt_garbage_collect_op,
	ipv4_dst_check,
	ipv4_dst_reroute,
	ipv4_dst_destroy,
	ipv4_negative_advice,
	ipv4_link_failure,
	sizeof(rt_cache_entry),
	0,
	nullptr,
};

static unsigned long now()
{
	return jiffies;
}

// Compares the full key, scope included, because rt_intern_hash treats two entries as
// interchangeable on this answer alone.
static bool rt_key_equal(const route_key &a, const route_key &b)
{
	return a.dst == b.dst && a.src == b.src && a.iif == b.iif && a.oif == b.oif &&
	       a.tos == b.tos && a.scope == b.scope;
}

// The new entry's single reference belongs to the caller and, once the entry is interned, becomes
// the reference held by the packet or socket. Returns null when dst_alloc fails.
static rt_cache_entry *rt_alloc()
{
	auto *rt = rt_entry(dst_alloc(&ipv4_dst_ops));
	if (rt) {
		rt->u.refcount = 1;
		rt->u.flags = DST_HOST;
	}
	return rt;
}

// For entries already taken off their chain. Someone may still hold a reference: rt_run_flush
// comes here without looking at the count.
static void rt_free(rt_cache_entry *rt)
{
	dst_free(&rt->u);
}

// For entries that were never linked: gives back the reference from rt_alloc, then frees.
static void rt_drop(rt_cache_entry *rt)
{
	ip_rt_put(rt);
	dst_free(&rt->u);
}

// Inline: every cache hit takes its reference here.
[[gnu::always_inline]] static inline void rt_hold(rt_cache_entry *rt, unsigned long t)
{
	irq_leaf_guard g;
	rt->u.refcount++;
	rt->u.use++;
	// Restarts the idle age that rt_may_expire measures, so a route in use stays young.
	rt->u.lastuse = (u32)t;
}

// --- upkeep rules ------------------------------------------------------------------------------

static bool rt_fast_clean(rt_cache_entry *rt)
{
	// Broadcast and multicast input routes are cheap to make again.
	return (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)) && rt->key.iif &&
	       rt->u.next;
}

// These routes carry something a new FIB look-up would not restore: a learned gateway, a learned
// MTU or a request for notification. rt_may_expire therefore holds them to the longer of its
// limits.
static bool rt_valuable(rt_cache_entry *rt)
{
	return (rt->route_flags & (ROUTE_F_REDIRECTED | ROUTE_F_NOTIFY)) || rt->u.expires;
}

// tmo1 is the limit the caller shrinks along a chain, tmo2 the fixed one. With an age of 10000,
// tmo1 of 7500 and tmo2 of 30000, a plain route may go while a redirected one stays. Broadcast and
// multicast input routes skip the tmo1 test if they have a successor in the chain.
static bool rt_may_expire(rt_cache_entry *rt, long tmo1, long tmo2)
{
	// A referenced route is kept here even when its expiry time has passed.
	if (rt->u.refcount)
		return false;
	long age = (long)(now() - rt->u.lastuse);
	// The signed difference keeps the comparison right when jiffies wraps.
	if (rt->u.expires && (long)(rt->u.expires - now()) <= 0)
		return true;
	return (age > tmo1 || rt_fast_clean(rt)) && (age > tmo2 || !rt_valuable(rt));
}

// Can set an expiry or bring it nearer, but not postpone it: with 5000 stored, 3000 replaces it
// and 7000 is ignored. Zero in the field means no expiry, so a computed time of 0 is stored as 1.
static void rt_set_expiry(rt_cache_entry *rt, int t)
{
	u32 e = (u32)(now() + (unsigned long)t);
	if (!e)
		e = 1;
	if (!rt->u.expires || (s32)(rt->u.expires - e) > 0)
		rt->u.expires = e;
}

// Timer function that sweeps part of the table and then arms itself again. Each bucket costs
// ip_rt_gc_timeout from a budget of ip_rt_gc_interval times the number of buckets; with 30000 and
// 6000 about a fifth of the table is visited per run, so a full sweep takes roughly one timeout.
void rt_check_expire(unsigned long)
{
	static unsigned rover;
	unsigned i = rover;
	long budget = (long)ip_rt_gc_interval << rt_hash_log;
	unsigned long start = now();
	while (budget >= 0) {
		long tmo = ip_rt_gc_timeout;
		i = (i + 1) & rt_hash_mask;
		{
			// Taken per bucket, so softirqs can run between one chain and the next.
			bh_guard g;
			rt_cache_entry **rtp = &rt_hash_table[i].chain;
			rt_cache_entry *rth;
			while ((rth = *rtp) != nullptr) {
				if (rth->u.expires) {
					// An entry with an expiry time is judged by that time alone. Once it has
					// passed, the entry is unlinked even if still referenced.
					if ((long)(now() - rth->u.expires) < 0) {
						tmo >>= 1;
						rtp = reinterpret_cast<rt_cache_entry **>(&rth->u.next);
						continue;
					}
				} else if (!rt_may_expire(rth, tmo, ip_rt_gc_timeout)) {
					// Each entry kept halves the limit for those behind it (30000, 15000, 7500),
					// so long chains are trimmed harder than short ones.
					tmo >>= 1;
					rtp = reinterpret_cast<rt_cache_entry **>(&rth->u.next);
					continue;
				}
				*rtp = rt_next(rth);
				rt_free(rth);
			}
		}
		// Stops as soon as a jiffy has gone by, to keep the timer short. The rover remembers where
		// the next run goes on.
		if (now() != start)
			break;
		budget -= ip_rt_gc_timeout;
	}
	rover = i;
	mod_timer(&rt_periodic_timer, now() + (unsigned long)ip_rt_gc_interval);
}

// Empties the table, from the timer or straight from rt_cache_flush. The deadline is cleared
// first, so a request arriving during the flush starts a new one.
void rt_run_flush(unsigned long)
{
	rt_deadline = 0;
	for (int i = (int)rt_hash_mask; i >= 0; i--) {
		rt_cache_entry *rth;
		{
			// Only detaching the chain needs bottom halves disabled; the detached list is private
			// to this loop.
			bh_guard g;
			rth = rt_hash_table[i].chain;
			rt_hash_table[i].chain = nullptr;
		}
		while (rth) {
			// Read before rt_free, after which the entry may no longer be touched.
			rt_cache_entry *next = rt_next(rth);
			rt_free(rth);
			rth = next;
		}
	}
}

// A negative delay means ip_rt_min_delay, zero flushes before returning, and a positive one arms
// the timer. Requests made while a flush is pending are merged into it, but the deadline set by
// the first bounds how long they can postpone it.
void rt_cache_flush(int delay)
{
	// Before ip_rt_init has made the table there is nothing to flush.
	if (!rt_hash_table)
		return;
	bool user_mode = !in_interrupt();
	if (delay < 0)
		delay = ip_rt_min_delay;
	{
		bh_guard g;
		// del_timer comes first in the test so that a request with zero delay also cancels the
		// pending timer and the table is not flushed twice.
		if (del_timer(&rt_flush_timer) && delay > 0 && rt_deadline) {
			// Time left to the deadline. With defaults of 200 and 1000, a request from interrupt
			// context 900 jiffies after the first has 100 left, so its delay of 200 is cut to 100.
			// A process gets delay 0 there, as 100 is below 800.
			long tmo = (long)(rt_deadline - now());
			// A process asking again close to the deadline gets its flush at once.
			if (user_mode && tmo < ip_rt_max_delay - ip_rt_min_delay)
				tmo = 0;
			if (delay > tmo)
				delay = (int)tmo;
		}
		if (delay > 0) {
			// Only the first request sets the deadline. Moving it each time would let a steady
			// stream of requests hold off the flush for ever.
			if (!rt_deadline)
				rt_deadline = now() + (unsigned long)ip_rt_max_delay;
			mod_timer(&rt_flush_timer, now() + (unsigned long)delay);
			return;
		}
	}
	rt_run_flush(0);
}

// Works out how many entries to drop, then sweeps the table with an age limit that adapts from
// call to call. Returns 1 only when the cache is still at ip_rt_max_size afterwards, otherwise 0,
// even if the goal was missed.
int rt_garbage_collect()
{
	// The age limit outlives the call: sweeps that fall short halve it, and reaching the goal
	// raises it again.
	static unsigned long expire = 300 * 100, last_gc;
	static unsigned rover;
	static int equilibrium;
	unsigned long t = now();
	int entries = ipv4_dst_ops.entries;
	int buckets = (int)rt_hash_mask + 1;

	// Frequent calls are cheap as long as the cache is not full.
	if ((long)(t - last_gc) < ip_rt_gc_min_interval && entries < ip_rt_max_size)
		return 0;
	// Entries beyond the tolerated chain length. With 1024 buckets, elasticity 8 and 10240 entries
	// this gives 2048.
	int goal = entries - (ip_rt_gc_elasticity << rt_hash_log);
	if (goal <= 0) {
		// Light load: entries above the equilibrium are dropped, but the equilibrium itself rises
		// by half the excess, at most one per bucket. With 1024 buckets, an equilibrium of 1024
		// and 3000 entries, the excess of 1976 moves it to 2012 and leaves a goal of 988.
		if ((unsigned)equilibrium < (unsigned)ipv4_dst_ops.gc_thresh)
			equilibrium = ipv4_dst_ops.gc_thresh;
		goal = entries - equilibrium;
		if (goal > 0) {
			unsigned half = (unsigned)goal / 2;
			equilibrium += (int)(half < (unsigned)buckets ? half : (unsigned)buckets);
			goal = entries - equilibrium;
		}
	} else {
		// Heavy load: drop half the excess but at least one entry per bucket. The 2048 above gives
		// a goal of 1024 and an equilibrium of 9216.
		unsigned half = (unsigned)goal / 2;
		goal = (int)(half > (unsigned)buckets ? half : (unsigned)buckets);
		equilibrium = entries - goal;
	}
	// A run forced early by a full cache leaves the time stamp alone.
	if ((long)(t - last_gc) >= ip_rt_gc_min_interval)
		last_gc = t;
	if (goal <= 0) {
		// Brings the equilibrium down to the present number of entries.
		equilibrium += goal;
		goto work_done;
	}

	// Each round covers at most the whole table. If the goal is still missed, the next round uses
	// half the age limit, but only outside interrupts and within the same jiffy.
	do {
		unsigned i = rover, k;
		for (k = 0; k <= rt_hash_mask; k++) {
			long tmo = (long)expire;
			i = (i + 1) & rt_hash_mask;
			bh_guard g;
			rt_cache_entry **rtp = &rt_hash_table[i].chain, *rth;
			while ((rth = *rtp) != nullptr) {
				if (!rt_may_expire(rth, tmo, (long)expire)) {
					tmo >>= 1;
					rtp = reinterpret_cast<rt_cache_entry **>(&rth->u.next);
					continue;
				}
				*rtp = rt_next(rth);
				rt_free(rth);
				goal--;
			}
			// Tested between buckets, so a chain once begun is finished and the goal may end below
			// zero.
			if (goal <= 0)
				break;
		}
		rover = i;
		if (goal <= 0)
			goto work_done;
		// A round with no age limit has already been made, so another would find nothing more.
		if (expire == 0)
			break;
		expire >>= 1;
		if (ipv4_dst_ops.entries < ip_rt_max_size)
			return 0;
	} while (!in_interrupt() && now() == t);

	if (ipv4_dst_ops.entries < ip_rt_max_size)
		return 0;
	if (net_ratelimit())
		printk("dst cache overflow\n");
	return 1;

work_done:
	// Relax the limit a little after success; with the cache below its threshold go straight back
	// to the full timeout.
	expire += (unsigned long)ip_rt_gc_min_interval;
	if (expire > (unsigned long)ip_rt_gc_timeout || ipv4_dst_ops.entries < ipv4_dst_ops.gc_thresh)
		expire = (unsigned long)ip_rt_gc_timeout;
	return 0;
}

static int rt_garbage_collect_op()
{
	return rt_garbage_collect();
}

// --- interning ---------------------------------------------------------------------------------

int rt_intern_hash(unsigned hash, rt_cache_entry *rt, rt_cache_entry **rp)
{
	// Takes over the caller's reference on rt. On success *rp holds one reference, to rt or to the
	// equal entry found; on failure rt has been dropped. Only process context gets the one retry
	// after collecting garbage.
	int attempts = !in_interrupt();
restart:
	unsigned long t = now();
	local_bh_disable();
	for (rt_cache_entry **rthp = &rt_hash_table[hash].chain, *rth; (rth = *rthp) != nullptr;
	     rthp = reinterpret_cast<rt_cache_entry **>(&rth->u.next)) {
		if (!rt_key_equal(rth->key, rt->key))
			continue;
		// Someone made the same route meanwhile: theirs moves to the head, ours goes.
		*rthp = rt_next(rth);
		// The chain is empty here if the match was its sole entry, hence the test before taking
		// the address of the embedded dst.
		rth->u.next = rt_hash_table[hash].chain ? &rt_hash_table[hash].chain->u : nullptr;
		rt_hash_table[hash].chain = rth;
		// The reference must be taken before bottom halves are enabled, or the collector could
		// free the entry first.
		rt_hold(rth, t);
		local_bh_enable();
		rt_drop(rt);
		*rp = rth;
		return 0;
	}
	// Routes that transmit need a neighbour: unicast ones and those for local output (iif 0).
	// Input routes that end on this host do not.
	if (rt->route_type == RTN_UNICAST || rt->key.iif == 0) {
		int err = arp_bind_neighbour(&rt->u);
		if (err) {
			local_bh_enable();
			// Only -ENOBUFS can be cured by freeing routes, which hold neighbours; other errors
			// are final.
			if (err != -ENOBUFS) {
				rt_drop(rt);
				return err;
			}
			if (attempts-- > 0) {
				// Make room in the neighbour table by dropping routes, once.
				int saved_elasticity = ip_rt_gc_elasticity;
				int saved_min_interval = ip_rt_gc_min_interval;
				// These two settings get the collector past its early return and make it aim at
				// one entry per bucket. They are put back straight after the call.
				ip_rt_gc_elasticity = 1;
				ip_rt_gc_min_interval = 0;
				rt_garbage_collect();
				ip_rt_gc_min_interval = saved_min_interval;
				ip_rt_gc_elasticity = saved_elasticity;
				// Starts from the top because bottom halves were enabled meanwhile and an equal
				// route may have been linked.
				goto restart;
			}
			if (net_ratelimit())
				printk("Neighbour table overflow.\n");
			rt_drop(rt);
			return -ENOBUFS;
		}
	}
	// Linked only after the neighbour is bound, so a look-up cannot find a half-made route.
	rt->u.next = rt_hash_table[hash].chain ? &rt_hash_table[hash].chain->u : nullptr;
	rt_hash_table[hash].chain = rt;
	local_bh_enable();
	*rp = rt;
	return 0;
}

// Consumes the caller's reference and unlinks the route. If a flush has already removed it the
// walk finds nothing, and rt is merely compared, not read. The guard keeps the collector away
// between the put and the unlinking.
void rt_del(unsigned hash, rt_cache_entry *rt)
{
	bh_guard g;
	ip_rt_put(rt);
	for (rt_cache_entry **rthp = &rt_hash_table[hash].chain; *rthp;
	     rthp = reinterpret_cast<rt_cache_entry **>(&(*rthp)->u.next)) {
		if (*rthp == rt) {
			*rthp = rt_next(rt);
			rt_free(rt);
			break;
		}
	}
}

// --- peers and identification ------------------------------------------------------------------

void rt_bind_peer(rt_cache_entry *rt, int create)
{
	// The look-up runs before the guard is taken, so two callers may both get here. The first to
	// attach wins and the other gives its peer back below.
	inet_peer *peer = inet_getpeer(rt->path_dst, create);
	bool attached = false;
	{
		bh_guard g;
		if (!rt->peer) {
			rt->peer = peer;
			attached = true;
		}
	}
	if (!attached && peer)
		inet_putpeer(peer);
}

// Used when there is no peer to count for. Each value is derived from the previous one and the
// destination, so the static state must be read and replaced under one guard.
void ip_select_fb_ident(iphdr *iph)
{
	static u32 ip_fallback_id;
	bh_guard g;
	u32 salt = secure_ip_id(ip_fallback_id ^ iph->daddr);
	iph->id = htons((u16)(salt & 0xFFFF));
	ip_fallback_id = salt;
}

// Identifications come from a counter per peer, which all routes to that address share. Without a
// route or a peer the fallback generator is used.
void __ip_select_ident(iphdr *iph, dst *d)
{
	rt_cache_entry *rt = rt_entry(d);
	if (rt) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		if (rt->peer) {
			// Reading and advancing the counter must be one step, or two packets could get the
			// same identification.
			bh_guard g;
			iph->id = htons(rt->peer->ip_id_next++);
			return;
		}
	} else {
		printk("<7>rt_bind_peer(0) @%p\n", __builtin_return_address(0));
	}
	ip_select_fb_ident(iph);
}

// --- next hop and small helpers --------------------------------------------------------------------

void rt_set_nexthop(rt_cache_entry *rt, const fib_result *res)
{
	// Expects u.dev, path_dst and gateway to be set already, since it reads all three. With no FIB
	// information the device's MTU is the only source for the path MTU.
	net_device *dev = rt->u.dev;
	if (fib_info *fi = res->fi) {
		// Only a gateway directly on the link replaces the next hop; otherwise the gateway stays
		// the destination itself.
		if (fi->nh.nh_gw && fi->nh.nh_scope == RT_SCOPE_LINK)
			rt->gateway = fi->nh.nh_gw;
		// Copies all metrics at once, relying on the layout asserted at the top. It overwrites
		// pmtu and advmss, so the defaults below must follow it.
		memcpy(&rt->u.metric_locks, fi->metrics, sizeof fi->metrics);
		if (fi->metrics[RTAX_MTU - 1] == 0) {
			rt->u.pmtu = dev->mtu;
			// The MTU is locked but has no value, so it cannot be learned later. Beyond a gateway
			// a cautious 576 is used instead of the device's MTU.
			if ((rt->u.metric_locks & (1u << RTAX_MTU)) && rt->gateway != rt->path_dst &&
			    rt->u.pmtu > 576)
				rt->u.pmtu = 576;
		}
	} else {
		rt->u.pmtu = dev->mtu;
	}
	if (rt->u.pmtu > 65520)
		rt->u.pmtu = 65520;
	if (!rt->u.advmss) {
		// The 40 bytes are the IP and TCP headers without options: an MTU of 1500 gives 1460. Tiny
		// MTUs give ip_rt_min_advmss rather than wrapping below zero.
		u32 mss = dev->mtu > 40 ? dev->mtu - 40 : 0;
		rt->u.advmss = mss > (u32)ip_rt_min_advmss ? mss : (u32)ip_rt_min_advmss;
	}
	if (rt->u.advmss > 65535 - 40)
		rt->u.advmss = 65535 - 40;
	rt->route_type = res->type;
}

// Finds the address this host would use towards the route's destination. An output route already
// holds it. For an input route path_src is the remote sender, so the FIB is asked, and if that
// fails an address of the device is chosen. The result is copied as bytes, so addr need not be
// aligned.
void ip_rt_get_source(u8 *addr, rt_cache_entry *rt)
{
	u32 src;
	if (rt->key.iif == 0) {
		src = rt->path_src;
	} else {
		fib_result res = {};
		if (fib_lookup_route(&rt->key, &res) == 0) {
			src = fib_res_prefsrc(&res);
			fib_res_put(&res);
		} else {
			src = inet_select_addr(rt->u.dev, rt->gateway, RT_SCOPE_UNIVERSE);
		}
	}
	memcpy(addr, &src, 4);
}

// Output handler of routes made for local delivery or errors, which have no way to transmit. It
// logs and consumes the packet.
int ip_rt_bug(skbuff *skb)
{
	const iphdr *iph = skb_ip_header(skb);
	const u8 *s = reinterpret_cast<const u8 *>(&iph->saddr);
	const u8 *d = reinterpret_cast<const u8 *>(&iph->daddr);
	printk("<7>ip_rt_bug: %u.%u.%u.%u -> %u.%u.%u.%u, %s\n", s[0], s[1], s[2], s[3], d[0], d[1],
	       d[2], d[3], skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	return 0;
}

// --- input -----------------------------------------------------------------------------------------

static u32 rt_in_mix(u32 saddr, int iif)
{
	// Look-up and interning must mix the interface in alike, or an entry would be filed in a chain
	// where it is not sought. Output routes use oif in the same way.
	return saddr ^ ((u32)iif << 5);
}

// Makes an input route for a group without asking the FIB for a way onward; only the source is
// validated. The reference on the interned route goes to the packet.
int ip_route_input_mc(skbuff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev, int our)
{
	in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return -EINVAL;
	u32 spec_dst = 0, itag = 0;
	int err = -EINVAL;
	if (ip_multicast(saddr) || ip_badclass(saddr) || ip_loopback(saddr) ||
	    skb->protocol != htons(ETH_P_IP))
		goto out;
	if (ip_zeronet(saddr)) {
		if (!ip_local_mcast(daddr))
			goto out;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else if (fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag) < 0) {
		goto out;
	}
	{
		rt_cache_entry *rth = rt_alloc();
		err = -ENOBUFS;
		if (!rth)
			goto out;
		rth->key = {daddr, saddr, dev->ifindex, 0, tos, 0};
		rth->path_dst = rth->gateway = daddr;
		rth->path_src = saddr;
		rth->path_iif = dev->ifindex;
		// Delivery is local, so the route's device is loopback; the interface the packet came in
		// on is kept in path_iif.
		rth->u.dev = &loopback_dev;
		dev_ref(rth->u.dev);
		rth->u.pmtu = loopback_dev.mtu;
		rth->specific_dst = spec_dst;
		rth->u.output = ip_rt_bug;
		rth->route_type = RTN_MULTICAST;
		rth->route_flags = ROUTE_F_MULTICAST;
		if (our) {
			rth->u.input = ip_local_deliver;
			rth->route_flags |= ROUTE_F_LOCAL;
		}
		rt_cache_stat.in_slow_mc++;
		// Released here because this path returns directly and does not pass through the exit
		// below.
		in_dev_put(in_dev);
		unsigned hash = route_hash(daddr, rt_in_mix(saddr, dev->ifindex), tos);
		rt_cache_entry *res;
		err = rt_intern_hash(hash, rth, &res);
		if (!err)
			skb->dst = &res->u;
		return err;
	}
out:
	in_dev_put(in_dev);
	return err;
}

// Decides between forwarding, local delivery, broadcast and an error route. The last three share
// the code at local_input, both kinds of entry are interned at one place, and every exit after the
// first check goes through done, which releases what was taken.
int ip_route_input_slow(skbuff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev)
{
	in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return -EINVAL;
	in_device *out_dev = nullptr;
	// Starts empty because done releases it even on paths that leave before the look-up.
	fib_result res = {};
	route_key key = {daddr, saddr, dev->ifindex, 0, tos, RT_SCOPE_UNIVERSE};
	u32 spec_dst = 0, itag = 0, flags = 0;
	unsigned hash = route_hash(daddr, rt_in_mix(saddr, dev->ifindex), tos);
	rt_cache_entry *rth, *result;
	int err;

	if (ip_multicast(saddr) || ip_badclass(saddr) || ip_loopback(saddr))
		goto martian_source;
	if (daddr == 0xFFFFFFFFu || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ip_zeronet(saddr))
		goto martian_source;
	if (ip_badclass(daddr) || ip_zeronet(daddr) || ip_loopback(daddr))
		goto martian_destination;

	// No route. A host that does not forward just refuses the packet; a router caches an
	// unreachable route, so later packets go straight to ip_error, which limits the replies.
	if (fib_lookup_route(&key, &res)) {
		if (!IN_DEV_FORWARD(in_dev)) {
			err = -EINVAL;
			goto done;
		}
		rt_cache_stat.in_no_route++;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
		res.type = RTN_UNREACHABLE;
		goto local_input;
	}
	rt_cache_stat.in_slow_tot++;
	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		int r = fib_validate_source(saddr, daddr, tos, loopback_dev.ifindex, dev, &spec_dst,
					    &itag);
		if (r < 0)
			goto martian_source;
		// A positive answer marks the sender as directly attached.
		if (r)
			flags |= ROUTE_F_DIRECTSRC;
		spec_dst = daddr;
		goto local_input;
	}
	if (!IN_DEV_FORWARD(in_dev)) {
		err = -EINVAL;
		goto done;
	}
	if (res.type != RTN_UNICAST)
		goto martian_destination;

	// This reference is kept until done, because the device's settings are read below.
	out_dev = in_dev_get(res.fi->nh.dev);
	if (!out_dev) {
		if (net_ratelimit())
			printk("<2>Bug in ip_route_input_slow(). Please, report\n");
		err = -EINVAL;
		goto done;
	}
	{
		int r = fib_validate_source(saddr, daddr, tos, res.fi->nh.nh_oif, dev, &spec_dst,
					    &itag);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= ROUTE_F_DIRECTSRC;
		// The packet leaves by the interface it came in on and the sender is attached to it, so
		// the sender could use the next hop directly. ip_rt_send_redirect is the sending side of
		// this.
		if (out_dev == in_dev && r &&
		    (IN_DEV_SHARED_MEDIA(out_dev) ||
		     inet_addr_onlink(out_dev, saddr, res.fi->nh.nh_gw)))
			flags |= ROUTE_F_DOREDIRECT;
	}
	if (skb->protocol != htons(ETH_P_IP)) {
		// Not IP (an ARP request about this destination): answered only across interfaces.
		if (out_dev == in_dev) {
			err = -EINVAL;
			goto done;
		}
	}
	rth = rt_alloc();
	if (!rth)
		goto e_nobufs;
	rth->key = {daddr, saddr, dev->ifindex, 0, tos, 0};
	rth->path_dst = rth->gateway = daddr;
	rth->path_src = saddr;
	rth->path_iif = dev->ifindex;
	rth->u.dev = out_dev->dev;
	dev_ref(rth->u.dev);
	rth->specific_dst = spec_dst;
	rth->u.input = ip_forward;
	rth->u.output = ip_output;
	// Must follow the device and gateway assignments above, which it reads.
	rt_set_nexthop(rth, &res);
	rth->route_flags = flags;
	goto intern;

// Reached before any look-up for the fixed broadcast addresses, or after one when the FIB says
// broadcast. Falls through into local delivery.
brd_input:
	if (skb->protocol != htons(ETH_P_IP)) {
		err = -EINVAL;
		goto done;
	}
	if (ip_zeronet(saddr)) {
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else {
		int r = fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= ROUTE_F_DIRECTSRC;
	}
	flags |= ROUTE_F_BROADCAST;
	res.type = RTN_BROADCAST;
	rt_cache_stat.in_brd++;

// Also serves unreachable routes, which swap the input handler below.
local_input:
	rth = rt_alloc();
	if (!rth)
		goto e_nobufs;
	rth->key = {daddr, saddr, dev->ifindex, 0, tos, 0};
	rth->path_dst = rth->gateway = daddr;
	rth->path_src = saddr;
	rth->path_iif = dev->ifindex;
	rth->u.dev = &loopback_dev;
	dev_ref(rth->u.dev);
	rth->u.pmtu = loopback_dev.mtu;
	rth->specific_dst = spec_dst;
	rth->u.input = ip_local_deliver;
	rth->u.output = ip_rt_bug;
	rth->route_flags = flags | ROUTE_F_LOCAL;
	if (res.type == RTN_UNREACHABLE) {
		rth->u.input = ip_error;
		rth->u.error = ENETUNREACH;
		// An error route is cached like the rest but must not count as a local address.
		rth->route_flags &= ~ROUTE_F_LOCAL;
	}
	rth->route_type = res.type;

intern:
	err = rt_intern_hash(hash, rth, &result);
	if (!err)
		skb->dst = &result->u;
	goto done;

martian_destination:
	rt_cache_stat.in_martian_dst++;
	err = -EINVAL;
	goto done;
martian_source:
	rt_cache_stat.in_martian_src++;
	err = -EINVAL;
	goto done;
e_nobufs:
	err = -ENOBUFS;
// out_dev is null unless the forwarding path took it.
done:
	in_dev_put(in_dev);
	if (out_dev)
		in_dev_put(out_dev);
	fib_res_put(&res);
	return err;
}

// The chain is walked without a guard of its own, so bottom halves must already be disabled, as
// inet_rtm_getroute does around its call. On success skb->dst holds a new reference.
int ip_route_input(skbuff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev)
{
	// Masked before hashing, because entries are stored under the masked value.
	tos &= ROUTE_TOS_MASK;
	int iif = dev->ifindex;
	unsigned hash = route_hash(daddr, rt_in_mix(saddr, iif), tos);
	for (rt_cache_entry *rth = rt_hash_table[hash].chain; rth; rth = rt_next(rth)) {
		if (rth->key.dst == daddr && rth->key.src == saddr && rth->key.iif == iif &&
		    rth->key.oif == 0 && rth->key.tos == tos) {
			rt_hold(rth, now());
			rt_cache_stat.in_hit++;
			skb->dst = &rth->u;
			return 0;
		}
	}
	if (ip_multicast(daddr)) {
		// Only groups joined on the device get an entry.
		if (in_device *in_dev = __in_dev_get(dev)) {
			// A packet to a group this device has not joined is refused with -EINVAL and leaves no
			// entry.
			int our = ip_check_mc(in_dev, daddr);
			if (our)
				return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
		}
		return -EINVAL;
	}
	return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

// --- output ----------------------------------------------------------------------------------------

int ip_route_output_slow(rt_cache_entry **rp, const route_key *oldkey)
{
	// key is the working question, completed step by step with source, device and destination.
	// oldkey stays as the caller wrote it and becomes the entry's key, so the same incomplete
	// question hits the cache next time.
	u8 tos = oldkey->tos & ROUTE_OUT_TOS_MASK;
	route_key key = {oldkey->dst, oldkey->src, loopback_dev.ifindex, oldkey->oif,
			 (u8)(tos & ROUTE_TOS_MASK),
			 (u8)((tos & ROUTE_TOS_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE)};
	fib_result res = {};
	u32 flags = 0;
	net_device *dev_out = nullptr;
	int err;
	rt_cache_entry *rth;
	in_device *in_dev;

	// A source chosen by the caller must be an address of this host.
	if (oldkey->src) {
		if (ip_multicast(oldkey->src) || ip_badclass(oldkey->src) ||
		    ip_zeronet(oldkey->src))
			return -EINVAL;
		dev_out = ip_dev_find(oldkey->src);
		if (!dev_out)
			return -EINVAL;
		// For a group or limited broadcast without an interface, the device owning the source
		// address is used and no FIB look-up is made.
		if (!oldkey->oif && (ip_multicast(oldkey->dst) || oldkey->dst == 0xFFFFFFFFu)) {
			key.oif = dev_out->ifindex;
			goto make_route;
		}
		dev_unref(dev_out);
		dev_out = nullptr;
	}
	if (oldkey->oif) {
		dev_out = dev_get_by_index(oldkey->oif);
		if (!dev_out)
			return -ENODEV;
		if (!__in_dev_get(dev_out)) {
			dev_unref(dev_out);
			return -ENODEV;
		}
		// Link-local groups and limited broadcast stay on the link, so the named interface is all
		// that is needed.
		if (ip_local_mcast(oldkey->dst) || oldkey->dst == 0xFFFFFFFFu) {
			if (!key.src)
				key.src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!key.src) {
			if (ip_multicast(oldkey->dst))
				key.src = inet_select_addr(dev_out, 0, key.scope);
			else if (!oldkey->dst)
				key.src = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	if (!key.dst) {
		key.dst = key.src;
		if (!key.dst)
			key.dst = key.src = htonl(0x7f000001);
		if (dev_out)
			dev_unref(dev_out);
		dev_out = &loopback_dev;
		dev_ref(dev_out);
		key.oif = loopback_dev.ifindex;
		res.type = RTN_LOCAL;
		flags |= ROUTE_F_LOCAL;
		goto make_route;
	}
	if (fib_lookup_route(&key, &res)) {
		// Without FIB information rt_set_nexthop uses the device's MTU and leaves the destination
		// as its own next hop.
		res.fi = nullptr;
		if (oldkey->oif) {
			// The caller named the interface: take the destination to be on link.
			if (!key.src)
				key.src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		if (dev_out)
			dev_unref(dev_out);
		return -ENETUNREACH;
	}
	if (res.type == RTN_NAT) {
		err = -EINVAL;
		goto out;
	}
	// An address of this host: the packet is sent through loopback, whichever interface was named.
	if (res.type == RTN_LOCAL) {
		if (!key.src)
			key.src = key.dst;
		if (dev_out)
			dev_unref(dev_out);
		dev_out = &loopback_dev;
		dev_ref(dev_out);
		key.oif = dev_out->ifindex;
		fib_res_put(&res);
		flags |= ROUTE_F_LOCAL;
		goto make_route;
	}
	// Only for a default route through a gateway with no interface asked for. select_default is
	// given res to change, so it runs before the source and device are taken from it.
	if (res.prefixlen == 0 && res.type == RTN_UNICAST && !key.oif && res.fi->nh.nh_gw &&
	    res.fi->nh.nh_scope == RT_SCOPE_LINK && main_table)
		main_table->select_default(main_table, &key, &res);
	if (!key.src)
		key.src = fib_res_prefsrc(&res);
	if (dev_out)
		dev_unref(dev_out);
	dev_out = res.fi->nh.dev;
	// From here on this function owns one reference on dev_out, whichever path set it, and
	// releases it at out.
	dev_ref(dev_out);
	key.oif = dev_out->ifindex;

make_route:
	// Loopback addresses must not appear on a real network.
	if (ip_loopback(key.src) && !(dev_out->flags & IFF_LOOPBACK)) {
		err = -EINVAL;
		goto out;
	}
	// The destination address itself outranks the type the FIB gave.
	if (key.dst == 0xFFFFFFFFu)
		res.type = RTN_BROADCAST;
	else if (ip_multicast(key.dst))
		res.type = RTN_MULTICAST;
	else if (ip_badclass(key.dst) || ip_zeronet(key.dst)) {
		err = -EINVAL;
		goto out;
	}
	if (dev_out->flags & IFF_LOOPBACK)
		flags |= ROUTE_F_LOCAL;
	if (res.type == RTN_BROADCAST) {
		flags |= ROUTE_F_BROADCAST | ROUTE_F_LOCAL;
		fib_res_put(&res);
	} else if (res.type == RTN_MULTICAST) {
		flags |= ROUTE_F_MULTICAST | ROUTE_F_LOCAL;
		in_dev = __in_dev_get(dev_out);
		// The host has not joined the group, so it gets no copy of its own packets.
		if (!in_dev || !ip_check_mc(in_dev, oldkey->dst))
			flags &= ~ROUTE_F_LOCAL;
		// A route to a group through a wide prefix lends its device, not its gateway.
		if (res.fi && res.prefixlen < 4)
			fib_res_put(&res);
	}

	rth = rt_alloc();
	if (!rth) {
		err = -ENOBUFS;
		goto out;
	}
	// The iif of 0 marks an output route; input and output entries share the same chains.
	rth->key = {oldkey->dst, oldkey->src, 0, oldkey->oif, tos, 0};
	rth->path_dst = rth->gateway = key.dst;
	rth->path_src = key.src;
	rth->path_iif = oldkey->oif ? oldkey->oif : dev_out->ifindex;
	rth->u.dev = dev_out;
	// The entry's own reference, separate from the one dropped at out.
	dev_ref(dev_out);
	rth->specific_dst = key.src;
	rth->u.output = ip_output;
	rt_cache_stat.out_slow_tot++;
	// Packets sent to this host come back in through the same route, so it needs an input handler
	// as well.
	if (flags & ROUTE_F_LOCAL) {
		rth->u.input = ip_local_deliver;
		rth->specific_dst = key.dst;
	}
	if (flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)) {
		rth->specific_dst = key.src;
		// Both a transmission and a local copy are needed here, which is the job of ip_mc_output.
		// On a loopback device plain output already returns the packet.
		if ((flags & ROUTE_F_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
			rth->u.output = ip_mc_output;
			rt_cache_stat.out_slow_mc++;
		}
	}
	rt_set_nexthop(rth, &res);
	rth->route_flags = flags;
	{
		// Must be the same mix as in ip_route_output_key.
		unsigned hash = route_hash(oldkey->dst, oldkey->src ^ ((u32)oldkey->oif << 5), tos);
		err = rt_intern_hash(hash, rth, rp);
	}
out:
	if (dev_out)
		dev_unref(dev_out);
	fib_res_put(&res);
	return err;
}

namespace {

// The ends of ip_route_output_key's look-up that call: softirqs found pending when bottom halves
// are enabled again after a hit, and a miss (bottom halves enabled again, then the slow way).
[[gnu::noinline]] int ip_route_output_hit_softirq()
{
	do_softirq();
	return 0;
}
[[gnu::noinline]] int ip_route_output_miss(rt_cache_entry **rp, const route_key *key)
{
	// Pairs with the disable in ip_route_output_key. The slow way takes its own guards where it
	// changes the cache.
	local_bh_enable();
	return ip_route_output_slow(rp, key);
}

} // namespace

// A cache hit takes no frame: both ends that call go out of line.
int ip_route_output_key(rt_cache_entry **rp, const route_key *key)
{
	u8 tos = key->tos & ROUTE_OUT_TOS_MASK;
	unsigned hash = route_hash(key->dst, key->src ^ ((u32)key->oif << 5), tos);
	local_bh_disable();
	for (rt_cache_entry *rth = rt_hash_table[hash].chain; rth; rth = rt_next(rth)) {
		// The iif test skips input routes that hashed to the same chain. Addresses are compared
		// with the caller's question, not with the resolved path.
		if (rth->key.dst == key->dst && rth->key.src == key->src && rth->key.iif == 0 &&
		    rth->key.oif == key->oif && ((rth->key.tos ^ tos) & ROUTE_OUT_TOS_MASK) == 0) {
			// Taken while bottom halves are still disabled, so the entry cannot be freed between
			// finding and holding it.
			rt_hold(rth, now());
			rt_cache_stat.out_hit++;
			*rp = rth;
			// local_bh_enable's own test.
			if (--local_bh_count(0) == 0 && softirq_pending(0))
				return ip_route_output_hit_softirq();
			return 0;
		}
	}
	return ip_route_output_miss(rp, key);
}

// --- redirects, errors, path MTU -----------------------------------------------------------------

void ip_rt_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, net_device *dev)
{
	// Replaces each matching cached output route by a copy that uses new_gw. A route can be filed
	// with or without a source and with or without an interface, so four keys are tried.
	in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return;
	tos &= ROUTE_TOS_MASK;
	int ikeys[2] = {dev->ifindex, 0};
	u32 skeys[2] = {saddr, 0};

	if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ip_multicast(new_gw) ||
	    ip_badclass(new_gw) || ip_zeronet(new_gw))
		goto reject;
	// On ordinary media the new gateway must be on the same link as the old one, and with secure
	// redirects it must also pass the check against the known default gateways.
	if (!IN_DEV_SHARED_MEDIA(in_dev)) {
		if (!inet_addr_onlink(in_dev, new_gw, old_gw))
			goto reject;
		if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
			goto reject;
	} else if (inet_addr_type(new_gw) != RTN_UNICAST) {
		goto reject;
	}

	for (int i = 0; i < 2; i++) {
		for (int k = 0; k < 2; k++) {
			unsigned hash = route_hash(daddr, skeys[i] ^ ((u32)ikeys[k] << 5), tos);
			rt_cache_entry *rth;
			for (rth = rt_hash_table[hash].chain; rth; rth = rt_next(rth))
				if (rth->key.dst == daddr && rth->key.src == skeys[i] &&
				    rth->key.tos == tos && rth->key.oif == ikeys[k] &&
				    rth->key.iif == 0)
					break;
			if (!rth)
				continue;
			// A redirect counts only if it fits the route in use: same path, same device, no
			// error, and the old gateway is the one it really uses.
			if (rth->path_dst != daddr || rth->path_src != saddr || rth->u.error ||
			    rth->gateway != old_gw || rth->u.dev != dev)
				continue;
			// Keeps the old route alive while its replacement is prepared.
			dst_clone(&rth->u);
			rt_cache_entry *rt = rt_alloc();
			if (!rt) {
				ip_rt_put(rth);
				in_dev_put(in_dev);
				return;
			}
			// A copy of the bytes also copies pointers whose references belong to the old route.
			// Those it must not share are cleared below; for the device and the peer references of
			// its own are taken.
			memcpy(reinterpret_cast<u8 *>(rt), reinterpret_cast<u8 *>(rth), sizeof *rt);
			rt->u.next = nullptr;
			rt->u.use = 1;
			rt->u.refcount = 1;
			dev_ref(rt->u.dev);
			rt->u.lastuse = (u32)now();
			rt->u.neighbour = nullptr;
			rt->u.hh = nullptr;
			rt->u.obsolete = 0;
			rt->route_flags |= ROUTE_F_REDIRECTED;
			rt->gateway = new_gw;
			if (rth->u.neighbour)
				rth->u.neighbour->confirmed = (u32)now();
			if (rt->peer) {
				irq_guard g;
				rt->peer->refcount++;
			}
			// Switch only to a gateway whose link address is already known. Otherwise its
			// resolution is started and the copy dropped, so the working route stays in use.
			if (arp_bind_neighbour(&rt->u) || !rt->u.neighbour ||
			    !(rt->u.neighbour->nud_state & NUD_VALID)) {
				if (neighbour *n = rt->u.neighbour) {
					n->used = (u32)now();
					if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
						__neigh_event_send(n, nullptr);
				}
				ip_rt_put(rth);
				rt_drop(rt);
				continue;
			}
			// Uses up the reference taken above and removes the old route first. The new one is
			// then linked and its reference returned, since no packet is waiting for it.
			rt_del(hash, rth);
			if (!rt_intern_hash(hash, rt, &rt))
				ip_rt_put(rt);
		}
	}
reject:
	in_dev_put(in_dev);
}

// Saturates at 0x7FFFFFFF: load 2 with 3 tokens gives 16, while 2 with 30 would reach the top bit
// and is capped. Shift counts of 32 and more are undefined, so they are caught first.
u32 ip_rt_redirect_gap(u32 load, u32 tokens)
{
	// load << tokens, kept from wrapping: sysctl values may be anything.
	if (tokens >= 32 || (load && (load >> (31 - tokens)) != 0))
		return 0x7FFFFFFFu;
	return load << tokens;
}

// Here rate_tokens counts the redirects already sent for the route. The packet is not consumed,
// since it is still being forwarded.
void ip_rt_send_redirect(skbuff *skb)
{
	rt_cache_entry *rt = rt_entry(skb->dst);
	in_device *in_dev = in_dev_get(rt->u.dev);
	if (!in_dev)
		return;
	bool send = IN_DEV_TX_REDIRECTS(in_dev);
	in_dev_put(in_dev);
	if (!send)
		return;
	unsigned long t = now();
	if ((long)(t - rt->u.rate_last) > ip_rt_redirect_silence)
		rt->u.rate_tokens = 0;
	// The limit is reached. Stamping the time on each further packet means that the count is
	// cleared only after a truly quiet period.
	if ((int)rt->u.rate_tokens >= ip_rt_redirect_number) {
		rt->u.rate_last = (u32)t;
		return;
	}
	if ((u32)(t - rt->u.rate_last) >
	    ip_rt_redirect_gap((u32)ip_rt_redirect_load, rt->u.rate_tokens)) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->gateway);
		rt->u.rate_last = (u32)t;
		rt->u.rate_tokens++;
	}
}

// Input handler of unreachable routes; it consumes the packet whether or not an error is sent.
// Here rate_tokens is a store that fills with time: 250 jiffies after running empty it holds 250,
// and one error leaves 150.
int ip_error(skbuff *skb)
{
	rt_cache_entry *rt = rt_entry(skb->dst);
	int code;
	switch (rt->u.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = 0;
		break;
	case EACCES:
		code = 13;
		break;
	default:
		kfree_skb(skb);
		return 0;
	}
	unsigned long t = now();
	u32 tokens = rt->u.rate_tokens + (u32)(t - rt->u.rate_last);
	// The cap keeps a long idle time from paying for an unlimited burst.
	if (tokens > (u32)ip_rt_error_burst)
		tokens = (u32)ip_rt_error_burst;
	rt->u.rate_tokens = tokens;
	rt->u.rate_last = (u32)t;
	if (rt->u.rate_tokens >= (u32)ip_rt_error_cost) {
		rt->u.rate_tokens -= (u32)ip_rt_error_cost;
		icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
	}
	kfree_skb(skb);
	return 0;
}

// Strictly below the old size, so the guess shrinks: 1500 gives 1492, and 128 or less gives 68.
static u16 guess_mtu(u16 old_mtu)
{
	for (u16 p : mtu_plateau)
		if (old_mtu > p)
			return p;
	return 68;
}

// iph is the header of the packet of ours that was too big. Output routes filed with its source
// and those filed with none are both lowered. Returns the MTU now in use, new_mtu if no route
// matched, or 0 with discovery turned off.
unsigned short ip_rt_frag_needed(const iphdr *iph, unsigned short new_mtu)
{
	if (ipv4_config.no_pmtu_disc)
		return 0;
	u16 old_mtu = ntohs(iph->tot_len);
	u16 est_mtu = 0;
	u8 tos = iph->tos & ROUTE_TOS_MASK;
	u32 skeys[2] = {iph->saddr, 0};
	for (u32 s : skeys) {
		unsigned hash = route_hash(iph->daddr, s, tos);
		bh_guard g;
		for (rt_cache_entry *rth = rt_hash_table[hash].chain; rth; rth = rt_next(rth)) {
			if (rth->key.dst != iph->daddr || rth->key.src != s ||
			    rth->path_dst != iph->daddr || rth->path_src != iph->saddr ||
			    rth->key.tos != tos || rth->key.iif != 0 ||
			    (rth->u.metric_locks & (1u << RTAX_MTU)))
				continue;
			u16 mtu = new_mtu;
			// The reported MTU is missing or no smaller than the packet that failed, so it has to
			// be guessed.
			if (new_mtu < 68 || new_mtu >= old_mtu) {
				// With no MTU reported and a length at or above the known path MTU, the header may
				// have been counted twice, so it is taken off. A 1500-byte packet with a 20-byte
				// header on a route of 1500 gives 1480, whose next plateau is 576.
				unsigned hl = ip_hdr_ihl(iph) * 4;
				if (new_mtu == 0 && old_mtu >= rth->u.pmtu && old_mtu >= 68 + hl)
					old_mtu = (u16)(old_mtu - hl);
				mtu = guess_mtu(old_mtu);
			}
			// A report cannot raise the path MTU. An equal value changes nothing but still counts
			// as the answer.
			if (mtu <= rth->u.pmtu) {
				if (mtu < rth->u.pmtu) {
					if (rth->u.neighbour)
						rth->u.neighbour->confirmed = (u32)now();
					if (mtu < ip_rt_min_pmtu) {
						mtu = (u16)ip_rt_min_pmtu;
						// Locked routes are skipped by the test above, so later reports cannot
						// push the value lower.
						rth->u.metric_locks |= 1u << RTAX_MTU;
					}
					rth->u.pmtu = mtu;
					// A learned MTU is temporary: when the route expires, the next look-up starts
					// from the FIB's value again.
					rt_set_expiry(rth, ip_rt_mtu_expires);
				}
				est_mtu = mtu;
			}
		}
	}
	return est_mtu ? est_mtu : new_mtu;
}

// The same rule as in ip_rt_frag_needed, for a caller that already holds the route. Values that
// are not smaller, are below 68 or meet a locked metric are ignored.
void ip_rt_update_pmtu(dst *d, unsigned mtu)
{
	if (mtu < d->pmtu && mtu >= 68 && !(d->metric_locks & (1u << RTAX_MTU))) {
		if (mtu < (unsigned)ip_rt_min_pmtu) {
			mtu = (unsigned)ip_rt_min_pmtu;
			d->metric_locks |= 1u << RTAX_MTU;
		}
		d->pmtu = mtu;
		rt_set_expiry(rt_entry(d), ip_rt_mtu_expires);
	}
}

// --- destination-cache operations --------------------------------------------------------------

static dst *ipv4_dst_check(dst *d, u32)
{
	// A stale route is not revived: the caller's reference is released, and null tells it to look
	// the route up again.
	dst_release(d);
	return nullptr;
}

static dst *ipv4_dst_reroute(dst *, skbuff *)
{
	return nullptr;
}

// Gives back the peer reference taken by rt_bind_peer or by the copy in ip_rt_redirect.
static void ipv4_dst_destroy(dst *d)
{
	rt_cache_entry *rt = rt_entry(d);
	if (inet_peer *peer = rt->peer) {
		rt->peer = nullptr;
		inet_putpeer(peer);
	}
}

// The caller reports that the route does not seem to work. Null means its reference is gone and it
// must look up again; getting d back means it keeps the route.
static dst *ipv4_negative_advice(dst *d)
{
	if (!d)
		return nullptr;
	rt_cache_entry *rt = rt_entry(d);
	if (d->obsolete) {
		ip_rt_put(rt);
		return nullptr;
	}
	// A learned gateway or MTU may be what is wrong, so such a route is removed and the next
	// look-up returns to the FIB.
	if ((rt->route_flags & ROUTE_F_REDIRECTED) || d->expires) {
		unsigned hash = route_hash(rt->key.dst, rt->key.src ^ ((u32)rt->key.oif << 5),
					   rt->key.tos);
		rt_del(hash, rt);
		return nullptr;
	}
	return d;
}

// Reports the host unreachable to the sender and makes the route due for expiry at once, so it
// will not be used for long.
static void ipv4_link_failure(skbuff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	if (skb->dst)
		rt_set_expiry(rt_entry(skb->dst), 0);
}

// --- views ---------------------------------------------------------------------------------------

int rt_fill_info(skbuff *skb, u32 pid, u32 seq, int event, int nowait)
{
	// The route comes from skb->dst and the message is appended at the tail. If something does not
	// fit, the buffer is trimmed back to start, so earlier messages in it stay whole, and -1 is
	// returned.
	rt_cache_entry *rt = rt_entry(skb->dst);
	u8 *start = skb->tail;
	netlink_header *h = netlink_put_header(skb, pid, seq, event, sizeof(rtmsg));
	if (!h)
		return -1;
	if (nowait && pid)
		h->flags |= NETLINK_F_MULTI;
	auto *r = reinterpret_cast<rtmsg *>(h + 1);
	r->rtm_family = 2;
	r->rtm_dst_len = 32;
	r->rtm_src_len = rt->key.src ? 32 : 0;
	r->rtm_tos = rt->key.tos;
	r->rtm_table = RT_TABLE_MAIN;
	r->rtm_type = (u8)rt->route_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = RTPROT_UNSPEC;
	// The upper half of the route's flags is shared with the message format; the lower half stays
	// internal.
	r->rtm_flags = (rt->route_flags & 0xFFFF0000u) | RTM_F_CLONED;
	if (rt->route_flags & ROUTE_F_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;

	bool fits = rta_put(skb, RTA_DST, 4, &rt->path_dst);
	if (fits && rt->key.src)
		fits = rta_put(skb, RTA_SRC, 4, &rt->key.src);
	if (fits && rt->u.dev)
		fits = rta_put(skb, RTA_OIF, 4, &rt->u.dev->ifindex);
	// For input routes the preferred source is this host's address towards the sender. For output
	// routes it is sent only if the kernel chose it, not the caller.
	if (fits && rt->key.iif)
		fits = rta_put(skb, RTA_PREFSRC, 4, &rt->specific_dst);
	else if (fits && rt->path_src != rt->key.src)
		fits = rta_put(skb, RTA_PREFSRC, 4, &rt->path_src);
	if (fits && rt->path_dst != rt->gateway)
		fits = rta_put(skb, RTA_GATEWAY, 4, &rt->gateway);
	if (fits)
		fits = rtnetlink_put_metrics(skb, &rt->u.metric_locks) == 0;
	if (fits) {
		route_cacheinfo ci = {};
		unsigned long t = now();
		ci.clntref = (u32)rt->u.refcount;
		// Times go out relative to now, since jiffies mean nothing to user space. The expiry is
		// negative if it has already passed.
		ci.lastuse = (u32)(t - rt->u.lastuse);
		ci.expires = rt->u.expires ? (s32)(rt->u.expires - t) : 0;
		ci.error = (u32)rt->u.error;
		ci.used = (u32)rt->u.use;
		if (rt->peer) {
			ci.id = rt->peer->ip_id_next;
			if (rt->peer->ts_recent_stamp) {
				ci.ts = rt->peer->ts_recent;
				ci.tsage = (u32)(xtime.tv_sec - rt->peer->ts_recent_stamp);
			}
		}
		fits = rta_put(skb, RTA_CACHEINFO, sizeof ci, &ci);
	}
	if (fits && rt->key.iif)
		fits = rta_put(skb, RTA_IIF, 4, &rt->key.iif);
	if (!fits) {
		skb_trim(skb, (unsigned)(start - skb->data));
		return -1;
	}
	// Known only after all attributes are in.
	h->length = (u32)(skb->tail - start);
	return (int)skb->len;
}

// Answers a route request by doing the look-up it describes: as a received packet if an input
// interface is given, otherwise as one to be sent. The buffer for the reply also stands in for
// that packet.
int inet_rtm_getroute(skbuff *in_skb, netlink_header *nlh, rtattr **rta)
{
	auto *rtm = reinterpret_cast<rtmsg *>(nlh + 1);
	skbuff *skb = alloc_skb(NLMSG_GOODSIZE, (int)gfp_kernel);
	if (!skb)
		return -ENOBUFS;
	// Room below for the IP header a routed input packet would carry.
	skb_reserve(skb, 52);
	skb->mac = skb->nh = skb->data;

	u32 src = 0, dst = 0;
	int iif = 0, err;
	if (rta[RTA_SRC - 1])
		memcpy(&src, rta[RTA_SRC - 1] + 1, 4);
	if (rta[RTA_DST - 1])
		memcpy(&dst, rta[RTA_DST - 1] + 1, 4);
	if (rta[RTA_IIF - 1])
		memcpy(&iif, rta[RTA_IIF - 1] + 1, 4);

	rt_cache_entry *rt = nullptr;
	if (iif) {
		net_device *dev = __dev_get_by_index(iif);
		if (!dev) {
			kfree_skb(skb);
			return -ENODEV;
		}
		skb->protocol = htons(ETH_P_IP);
		skb->dev = dev;
		// ip_route_input expects this, as it normally runs in softirq context.
		local_bh_disable();
		err = ip_route_input(skb, dst, src, rtm->rtm_tos, dev);
		local_bh_enable();
		rt = rt_entry(skb->dst);
		// Look-ups that end in a cached error route succeed, so the error is taken from the route
		// itself.
		if (!err && rt->u.error)
			err = -rt->u.error;
	} else {
		int oif = 0;
		if (rta[RTA_OIF - 1])
			memcpy(&oif, rta[RTA_OIF - 1] + 1, 4);
		route_key key = {dst, src, 0, oif, rtm->rtm_tos, 0};
		err = ip_route_output_key(&rt, &key);
		// Puts the route where rt_fill_info looks for it, and leaves the reference with the
		// buffer.
		if (!err)
			skb->dst = &rt->u;
	}
	if (err) {
		kfree_skb(skb);
		return err;
	}
	// The mark also makes the route valuable to rt_valuable, so it is kept longer.
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->route_flags |= ROUTE_F_NOTIFY;
	nl_cb(skb)->dst_pid = nl_cb(in_skb)->pid;
	err = rt_fill_info(skb, nl_cb(in_skb)->pid, nlh->sequence, RTNL_NEW_ROUTE, 0);
	if (err < 0) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	err = netlink_unicast(rtnl, skb, nl_cb(in_skb)->pid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

// Fills one buffer per call. The bucket and the position in its chain are kept in cb->args for the
// next call.
int ip_rt_dump(skbuff *skb, netlink_dump_callback *cb)
{
	int s_h = cb->args[0], s_idx = cb->args[1], h, idx = 0;
	for (h = 0; h <= (int)rt_hash_mask; h++) {
		if (h < s_h)
			continue;
		// The saved position applies only to the bucket where the last call stopped.
		if (h > s_h)
			s_idx = 0;
		bh_guard g;
		idx = 0;
		for (rt_cache_entry *rt = rt_hash_table[h].chain; rt; rt = rt_next(rt), idx++) {
			if (idx < s_idx)
				continue;
			// Lent to rt_fill_info for one call and released just after.
			skb->dst = dst_clone(&rt->u);
			int r = rt_fill_info(skb, nl_cb(cb->request)->pid, cb->header->sequence,
					     RTNL_NEW_ROUTE, 1);
			dst *d = skb->dst;
			skb->dst = nullptr;
			dst_release(d);
			if (r <= 0) {
				// Saves the entry that did not fit, so the next call begins with it.
				cb->args[0] = h;
				cb->args[1] = idx;
				return (int)skb->len;
			}
		}
	}
	// One past the last bucket, so the next call adds nothing and the dump ends.
	cb->args[0] = h;
	cb->args[1] = idx;
	return (int)skb->len;
}

// /proc/net/rt_cache: 128-byte lines, the header first, then the buckets from the last, each
// chain from its head. Lines wholly before offset are skipped.
int rt_cache_get_info(char *buffer, char **start, long offset, int length)
{
	// pos counts bytes in the whole file, header included, while len counts only those placed in
	// the buffer.
	long pos = FIB_LINE;
	int len = 0;
	if (offset < FIB_LINE) {
		int n = snprintf(buffer, FIB_LINE, "%s",
				 "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU"
				 "\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
		fib_pad_line(buffer, n);
		len = FIB_LINE;
	}
	for (int i = (int)rt_hash_mask; i >= 0 && pos < offset + length; i--) {
		bh_guard g;
		for (rt_cache_entry *r = rt_hash_table[i].chain; r; r = rt_next(r)) {
			pos += FIB_LINE;
			if (pos <= offset) {
				len = 0;
				continue;
			}
			// Formatted aside because a line may exceed 127 characters; it is cut before it
			// reaches the buffer.
			char line[FIB_LINE + 96];
			header_cache *hh = r->u.hh;
			int n = snprintf(line, sizeof line,
					 "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
					 r->u.dev ? r->u.dev->name : "*", (unsigned long)r->path_dst,
					 (unsigned long)r->gateway, r->route_flags, r->u.refcount,
					 (unsigned)r->u.use, 0, (unsigned long)r->path_src,
					 (int)(r->u.advmss + 40), r->u.window,
					 (r->u.rtt >> 3) + r->u.rttvar, r->key.tos,
					 hh ? hh->refcount : -1, hh ? (hh->output == dev_queue_xmit) : 0,
					 r->specific_dst);
			if (n > FIB_LINE - 1)
				n = FIB_LINE - 1;
			memcpy(buffer + len, line, (size_t)n);
			fib_pad_line(buffer + len, n);
			len += FIB_LINE;
			if (pos >= offset + length)
				break;
		}
	}
	*start = buffer + len - (pos - offset);
	// With offset 300 and length 256, the lines ending at 384, 512 and 640 are written. start then
	// points 44 bytes into the buffer, since the first of them begins at 256, and 256 of the 340
	// bytes available are returned.
	long avail = pos - offset;
	if (avail > length)
		avail = length;
	return avail < 0 ? 0 : (int)avail;
}

int rt_cache_stat_get_info(char *buffer, char **start, long offset, int length)
{
	// One line of hexadecimal counters, the first being the current number of entries.
	const rt_cache_stats &s = rt_cache_stat;
	int len = sprintf(buffer, "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x\n",
			  (unsigned)ipv4_dst_ops.entries, s.in_hit, s.in_slow_tot, s.in_slow_mc,
			  s.in_no_route, s.in_brd, s.in_martian_dst, s.in_martian_src, s.out_hit,
			  s.out_slow_tot, s.out_slow_mc);
	if (offset >= len) {
		*start = buffer;
		return 0;
	}
	*start = buffer + offset;
	len -= (int)offset;
	return len > length ? length : len;
}

// --- the route sysctl directory --------------------------------------------------------------

static int ipv4_sysctl_rtcache_flush(sysctl_table *table, int write, s64 *ppos,
				     user_ptr<void> buffer, size_t *lenp)
{
	// Writing is the whole purpose of this entry; reads are refused. The number written becomes
	// the delay of the flush.
	if (!write)
		return -EINVAL;
	int err = proc_dointvec(table, write, ppos, buffer, lenp);
	if (err == 0)
		rt_cache_flush(flush_delay);
	return err;
}

// The binary form takes the delay straight from the caller and leaves flush_delay unchanged.
static int ipv4_sysctl_rtcache_flush_strategy(sysctl_table *, user_ptr<const int>, int,
					      user_ptr<void>, user_ptr<size_t>,
					      user_ptr<const void> newval, size_t newlen, void **)
{
	int delay;
	if (newlen != sizeof(int))
		return -EINVAL;
	if (copy_from_user(&delay, newval, sizeof delay))
		return -EFAULT;
	rt_cache_flush(delay);
	return 0;
}

#define RT_INT(num, name, var, handler, strategy)                                            \
	{num, name, &var, sizeof(int), 0644, nullptr, handler, strategy, nullptr, nullptr, nullptr}

// Entries with the jiffies handlers are converted from seconds for the user; the rest, such as
// redirect_silence and error_cost, are raw numbers. The empty entry ends the table.
sysctl_table ipv4_route_table[] = {
	RT_INT(1, "flush", flush_delay, ipv4_sysctl_rtcache_flush,
	       ipv4_sysctl_rtcache_flush_strategy),
	RT_INT(2, "min_delay", ip_rt_min_delay, proc_dointvec_jiffies, sysctl_jiffies),
	RT_INT(3, "max_delay", ip_rt_max_delay, proc_dointvec_jiffies, sysctl_jiffies),
	RT_INT(4, "gc_thresh", ipv4_dst_ops.gc_thresh, proc_dointvec, nullptr),
	RT_INT(5, "max_size", ip_rt_max_size, proc_dointvec, nullptr),
	RT_INT(6, "gc_min_interval", ip_rt_gc_min_interval, proc_dointvec_jiffies, sysctl_jiffies),
	RT_INT(7, "gc_timeout", ip_rt_gc_timeout, proc_dointvec_jiffies, sysctl_jiffies),
	RT_INT(8, "gc_interval", ip_rt_gc_interval, proc_dointvec_jiffies, sysctl_jiffies),
	RT_INT(9, "redirect_load", ip_rt_redirect_load, proc_dointvec, nullptr),
	RT_INT(10, "redirect_number", ip_rt_redirect_number, proc_dointvec, nullptr),
	RT_INT(11, "redirect_silence", ip_rt_redirect_silence, proc_dointvec, nullptr),
	RT_INT(12, "error_cost", ip_rt_error_cost, proc_dointvec, nullptr),
	RT_INT(13, "error_burst", ip_rt_error_burst, proc_dointvec, nullptr),
	RT_INT(14, "gc_elasticity", ip_rt_gc_elasticity, proc_dointvec, nullptr),
	RT_INT(15, "mtu_expires", ip_rt_mtu_expires, proc_dointvec_jiffies, sysctl_jiffies),
	RT_INT(16, "min_pmtu", ip_rt_min_pmtu, proc_dointvec, nullptr),
	RT_INT(17, "min_adv_mss", ip_rt_min_advmss, proc_dointvec, nullptr),
	{},
};

// --- start-up ------------------------------------------------------------------------------------

void ip_rt_init()
{
	// Must exist before the first rt_alloc.
	ipv4_dst_ops.entry_cache = kmem_cache_create("ip_dst_cache", sizeof(rt_cache_entry), 0,
						     cache_line_align, nullptr, nullptr);
	if (!ipv4_dst_ops.entry_cache)
		panic("IP: failed to allocate ip_dst_cache\n");

	// One page of table for every 16384 pages of memory, rounded up to a power of two: 65536 pages
	// give 4, hence order 2. With 4096-byte pages that is 2048 buckets.
	unsigned long goal = num_physpages >> 14;
	int order;
	for (order = 0; (1UL << order) < goal; order++)
		;
	unsigned buckets;
	// If that many contiguous pages cannot be had, a table half the size is tried.
	do {
		buckets = (unsigned)((PAGE_SIZE << order) / sizeof(rt_hash_bucket));
		// Clears low bits until one is left, rounding down to the power of two that the mask
		// needs.
		while (buckets & (buckets - 1))
			buckets &= buckets - 1;
		rt_hash_table = reinterpret_cast<rt_hash_bucket *>(
			__get_free_pages(gfp_atomic, (unsigned)order));
	} while (!rt_hash_table && --order > 0);
	if (!rt_hash_table)
		panic("Failed to allocate IP route cache hash table\n");

	printk("IP: routing cache hash table of %u buckets, %ldKbytes\n", buckets,
	       (long)(buckets * sizeof(rt_hash_bucket)) / 1024);
	for (rt_hash_log = 0; (1u << rt_hash_log) != buckets; rt_hash_log++)
		;
	rt_hash_mask = buckets - 1;
	memset(rt_hash_table, 0, buckets * sizeof(rt_hash_bucket));
	// Collection begins to matter at one entry per bucket, and 16 per bucket is the hard limit.
	ipv4_dst_ops.gc_thresh = (s32)buckets;
	ip_rt_max_size = (int)buckets * 16;

	devinet_init();
	ip_fib_init();

	rt_flush_timer.function = rt_run_flush;
	rt_periodic_timer.function = rt_check_expire;
	// The first run falls at a random point between one and two intervals from now.
	rt_periodic_timer.expires =
		now() + net_random() % (unsigned)ip_rt_gc_interval + (unsigned long)ip_rt_gc_interval;
	add_timer(&rt_periodic_timer);

	if (proc_entry *e = create_proc_entry("rt_cache", 0, proc_net))
		e->get_info = rt_cache_get_info;
	if (proc_entry *e = create_proc_entry("rt_cache_stat", 0, proc_net))
		e->get_info = rt_cache_stat_get_info;
}

// A multicast membership changed: routes to groups may now be local or not.
void ip_rt_multicast_event(in_device *)
{
	// Flushed without delay, so the next packet to a group sees the new membership.
	rt_cache_flush(0);
}
