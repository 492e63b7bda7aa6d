// Inet peers: one long-lived record per remote address in an AVL tree, with the unused list
// that the periodic cleanup ages out. The tree and the unused list change with bottom halves
// held off; reference counts with interrupts masked.
#include "ipv4_rules.h"

#include <asm/bug.h>
#include <asm/irqflags.h>
#include <tavro/mmzone.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/net.h>
#include <tavro/random.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/timer.h>

inet_peer peer_fake_node = {&peer_fake_node, &peer_fake_node, nullptr, nullptr, 0, 0, 0, 0, 0,
			    0, 0};
inet_peer *peer_root = &peer_fake_node;
s32 peer_total;
inet_peer *inet_peer_unused_head;
inet_peer **inet_peer_unused_tailp = &inet_peer_unused_head;

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * 100;
int inet_peer_maxttl = 10 * 60 * 100;
int inet_peer_gc_mintime = 10 * 100;
int inet_peer_gc_maxtime = 120 * 100;

namespace {

kmem_cache *peer_cachep;
timer peer_periodic_timer;

constexpr int PEER_MAXDEPTH = 40;
#define peer_avl_empty (&peer_fake_node)

struct bh_guard {
	bh_guard() { local_bh_disable(); }
	~bh_guard() { local_bh_enable(); }
	bh_guard(const bh_guard &) = delete;
	bh_guard &operator=(const bh_guard &) = delete;
};

// The lookup path: the links followed from the root (the root link first).
struct peer_stack {
	inet_peer **links[PEER_MAXDEPTH];
	int depth;
};

// Finds daddr; the stack ends with the link that holds the record (or the sentinel where it
// would go).
inet_peer *lookup(u32 daddr, peer_stack &st)
{
	st.depth = 0;
	inet_peer **link = &peer_root;
	st.links[st.depth++] = link;
	for (inet_peer *u = *link; u != peer_avl_empty; u = *link) {
		if (daddr == u->addr)
			return u;
		link = daddr < u->addr ? &u->left : &u->right;
		if (st.depth >= PEER_MAXDEPTH)
			BUG();
		st.links[st.depth++] = link;
	}
	return nullptr;
}

int node_height(const inet_peer *p)
{
	return p->height;
}

// Restores the AVL property along the stack, deepest link first.
void peer_avl_rebalance(peer_stack &st)
{
	while (st.depth > 0) {
		inet_peer **nodep = st.links[--st.depth];
		inet_peer *node = *nodep;
		inet_peer *l = node->left, *r = node->right;
		int lh = node_height(l), rh = node_height(r);
		if (lh > rh + 1) {
			inet_peer *ll = l->left, *lr = l->right;
			int lrh = node_height(lr);
			if (lrh <= node_height(ll)) {
				node->left = lr;
				node->height = (u16)(lrh + 1);
				l->right = node;
				l->height = (u16)(node->height + 1);
				*nodep = l;
			} else {
				inet_peer *lrl = lr->left, *lrr = lr->right;
				node->left = lrr;
				node->height = (u16)(rh + 1);
				l->right = lrl;
				l->height = (u16)(rh + 1);
				lr->left = l;
				lr->right = node;
				lr->height = (u16)(rh + 2);
				*nodep = lr;
			}
		} else if (rh > lh + 1) {
			inet_peer *rr = r->right, *rl = r->left;
			int rlh = node_height(rl);
			if (rlh <= node_height(rr)) {
				node->right = rl;
				node->height = (u16)(rlh + 1);
				r->left = node;
				r->height = (u16)(node->height + 1);
				*nodep = r;
			} else {
				inet_peer *rlr = rl->right, *rll = rl->left;
				node->right = rll;
				node->height = (u16)(lh + 1);
				r->left = rlr;
				r->height = (u16)(lh + 1);
				rl->right = r;
				rl->left = node;
				rl->height = (u16)(lh + 2);
				*nodep = rl;
			}
		} else {
			node->height = (u16)((lh > rh ? lh : rh) + 1);
		}
	}
}

void unlink_from_unused(inet_peer *p)
{
	bh_guard g;
	if (p->unused_prevp) {
		*p->unused_prevp = p->unused_next;
		if (p->unused_next)
			p->unused_next->unused_prevp = p->unused_prevp;
		else
			inet_peer_unused_tailp = p->unused_prevp;
		p->unused_prevp = nullptr;
	}
}

void unlink_from_pool(inet_peer *p)
{
	bool do_free = false;
	{
		bh_guard g;
		if (p->refcount == 1) {
			peer_stack st;
			if (lookup(p->addr, st) != p)
				BUG();
			inet_peer **delp = st.links[st.depth - 1];
			if (p->left == peer_avl_empty) {
				*delp = p->right;
				st.depth--; // the record's own link holds its right child now
			} else {
				// The in-order predecessor t takes the record's place.
				int rec_index = st.depth; // where the record's left link will be
				inet_peer **link = &p->left;
				st.links[st.depth++] = link;
				inet_peer *t = *link;
				while (t->right != peer_avl_empty) {
					link = &t->right;
					if (st.depth >= PEER_MAXDEPTH)
						BUG();
					st.links[st.depth++] = link;
					t = *link;
				}
				*link = t->left;
				st.depth--; // t's own link: now t's left child, rebalanced from above
				t->left = p->left;
				t->right = p->right;
				t->height = p->height;
				*delp = t;
				// The stack's entry for the record's left link now names t's.
				if (rec_index < st.depth) {
					if (st.links[rec_index] != &p->left)
						BUG();
					st.links[rec_index] = &t->left;
				}
			}
			peer_avl_rebalance(st);
			peer_total--;
			do_free = true;
		}
	}
	if (do_free)
		kmem_cache_free(peer_cachep, p);
	else
		inet_putpeer(p);
}

// Frees the oldest unused record when it has been unused for ttl: 0; -1 when nothing is due.
int cleanup_once(unsigned long ttl)
{
	inet_peer *p;
	{
		bh_guard g;
		p = inet_peer_unused_head;
		if (!p || (long)(jiffies - (p->unused_since + ttl)) < 0)
			return -1;
		inet_peer_unused_head = p->unused_next;
		if (p->unused_next)
			p->unused_next->unused_prevp = p->unused_prevp;
		else
			inet_peer_unused_tailp = p->unused_prevp;
		p->unused_prevp = nullptr;
		irq_guard ig;
		p->refcount++;
	}
	unlink_from_pool(p);
	return 0;
}

} // namespace

// The record of daddr with a reference taken, under bottom halves held off; null if absent.
static inet_peer *find_and_hold(u32 daddr, peer_stack &st)
{
	bh_guard g;
	inet_peer *p = lookup(daddr, st);
	if (p) {
		irq_guard ig;
		p->refcount++;
	}
	return p;
}

inet_peer *inet_getpeer(u32 daddr, int create)
{
	peer_stack st;
	if (inet_peer *p = find_and_hold(daddr, st)) {
		unlink_from_unused(p);
		return p;
	}
	if (!create)
		return nullptr;
	auto *n = static_cast<inet_peer *>(kmem_cache_alloc(peer_cachep, gfp_atomic));
	if (!n)
		return nullptr;
	n->addr = daddr;
	n->refcount = 1;
	n->ip_id_next = (u16)secure_ip_id(daddr);
	n->ts_recent_stamp = 0;
	n->ts_recent = 0;
	n->unused_since = 0;
	n->unused_next = nullptr;
	n->unused_prevp = nullptr;
	inet_peer *existing = nullptr;
	{
		// The tree may have changed while allocating.
		bh_guard g;
		existing = lookup(daddr, st);
		if (existing) {
			irq_guard ig;
			existing->refcount++;
		} else {
			n->height = 1;
			n->left = n->right = peer_avl_empty;
			*st.links[st.depth - 1] = n;
			peer_avl_rebalance(st);
			peer_total++;
		}
	}
	if (existing) {
		unlink_from_unused(existing);
		kmem_cache_free(peer_cachep, n);
		return existing;
	}
	if (peer_total >= inet_peer_threshold)
		cleanup_once(0);
	return n;
}

void inet_putpeer(inet_peer *p)
{
	bool last;
	{
		irq_guard g;
		last = --p->refcount == 0;
	}
	if (!last)
		return;
	bh_guard g;
	p->unused_next = nullptr;
	p->unused_prevp = inet_peer_unused_tailp;
	*inet_peer_unused_tailp = p;
	inet_peer_unused_tailp = &p->unused_next;
	p->unused_since = (u32)jiffies;
}

int inet_peer_ttl(int total, int threshold, int minttl, int maxttl)
{
	return inet_peer_ttl_for(total, threshold, minttl, maxttl);
}

int inet_peer_gc_period(int total, int threshold, int gc_mintime, int gc_maxtime)
{
	return inet_peer_period_for(total, threshold, gc_mintime, gc_maxtime);
}

void peer_check_expire(unsigned long)
{
	int ttl = inet_peer_ttl(peer_total, inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl);
	for (int i = 0; i < 30 && !cleanup_once((unsigned long)ttl); i++) {
	}
	peer_periodic_timer.expires =
		jiffies + (unsigned long)inet_peer_gc_period(peer_total, inet_peer_threshold,
							     inet_peer_gc_mintime, inet_peer_gc_maxtime);
	add_timer(&peer_periodic_timer);
}

void inet_initpeers()
{
	inet_peer_threshold = inet_peer_scaled_threshold(inet_peer_threshold, totalram_pages);
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, cache_line_align,
					nullptr, nullptr);
	init_timer(&peer_periodic_timer);
	peer_periodic_timer.function = peer_check_expire;
	peer_periodic_timer.expires =
		jiffies + net_random() % (unsigned long)inet_peer_gc_maxtime +
		(unsigned long)inet_peer_gc_maxtime;
	add_timer(&peer_periodic_timer);
}
