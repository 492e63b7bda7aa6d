// FIB tables: each table is a set of zones, one per prefix length, searched from the longest
// prefix down; a zone hashes its routes by prefix into sorted chains. Insertion and deletion
// follow the routing requests' replace, exclusive, create and append rules; deleting the last
// route of a prefix leaves a zombie that the next flush collects.
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/arp.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/netlink.h>
#include <tavro/net/route.h>
#include <tavro/net/skbuff.h>
#include <tavro/slab.h>
#include <tavro/string.h>

#include "fib_internal.h"

// One route. The node holds one tree reference of its information record.
struct fib_node {
	// Chains ascend by key and, within a key, by the priority of the information record. Keys are
	// compared as stored, so the order need not follow the numeric order of addresses, but all
	// scans must compare the same way.
	fib_node *next;
	fib_info *info;
	u32 key; // destination & zone mask, network order
	u8 tos;  // always 0
	u8 type;
	u8 scope;
	u8 state;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(fib_node) == 16, "ip_fib_hash objects");
#endif
// A deleted route that is still linked. It is the only node of its key, because only the last
// route becomes one and a new route replaces it.
constexpr u8 FN_S_ZOMBIE = 0x01;
// Set when a lookup reaches the node's key, so the routing cache may hold a result that depended
// on it. Removing a node without this mark needs no cache flush.
constexpr u8 FN_S_ACCESSED = 0x02;

// The routes of one prefix length. Made on the first route of that length, never freed.
struct fn_zone {
	fn_zone *next; // the next shorter prefix
	fib_node **hash;
	s32 nent; // nodes, zombies included
	s32 divisor;
	u32 hashmask;
	// The prefix length, 0 to 32. It does not give the size of the hash, which is divisor.
	s32 order;
	u32 mask; // network order
};

struct fn_hash {
	// Indexed by prefix length; an entry is null until its first route arrives.
	fn_zone *zones[33];
	fn_zone *zone_list; // longest prefix first
};

// One count for both tables, which works because fib_flush goes through both.
s32 fib_hash_zombies;
// Position of the default gateway chosen last, or -1. fib_detect_death uses it to move on from a
// gateway that is not confirmed.
static int fn_hash_last_dflt = -1;
static kmem_cache *fn_hash_kmem;

// Nodes whose deletion left a zombie beyond this make the next delete flush the whole FIB.
constexpr int FIB_MAX_ZOMBIES = 128;

static fn_hash *table_hash(fib_route_table *tb)
{
	return static_cast<fn_hash *>(tb->data);
}

static unsigned fn_bucket(u32 key, const fn_zone *fz)
{
	// A /0 zone has one bucket, and a shift by 32 would be undefined.
	if (!fz->order)
		return 0;
	u32 h = ntohl(key) >> (32 - fz->order);
	h ^= h >> 20;
	h ^= h >> 10;
	h ^= h >> 5;
	return h & fz->hashmask;
}

static fib_node **fz_chain(fn_zone *fz, u32 key)
{
	return &fz->hash[fn_bucket(key, fz)];
}

// The node must already be unlinked, as this drops its reference on the record and returns the
// memory.
static void fn_free_node(fib_node *f)
{
	fib_release_info(f->info);
	kmem_cache_free(fn_hash_kmem, f);
}

static fn_zone *fn_new_zone(fn_hash *table, int z)
{
	auto *fz = static_cast<fn_zone *>(kmalloc(sizeof(fn_zone), (int)gfp_kernel));
	if (!fz)
		return nullptr;
	memset(fz, 0, sizeof *fz);
	fz->divisor = z ? 16 : 1;
	fz->hashmask = (u32)fz->divisor - 1;
	fz->hash = static_cast<fib_node **>(
		kmalloc(sizeof(fib_node *) * (size_t)fz->divisor, (int)gfp_kernel));
	if (!fz->hash) {
		kfree(fz);
		return nullptr;
	}
	memset(fz->hash, 0, sizeof(fib_node *) * (size_t)fz->divisor);
	fz->order = z;
	fz->mask = fib_prefix_mask(z);

	// Behind the nearest longer prefix, so that the list stays longest first.
	int i;
	// With /24 and /8 present, a new /16 searches upward from 17, stops at 24 and is linked
	// between the two. The zone is complete before it is linked, so a reader never meets a
	// half-built one.
	for (i = z + 1; i <= 32; i++)
		if (table->zones[i])
			break;
	bh_guard g;
	if (i > 32) {
		fz->next = table->zone_list;
		table->zone_list = fz;
	} else {
		fz->next = table->zones[i]->next;
		table->zones[i]->next = fz;
	}
	table->zones[z] = fz;
	return fz;
}

// Returns 0 with the result filled in, 1 if nothing matched, or the negative error of a matching
// route. Since zones run longest first, the first acceptable node is the most specific route.
static int fn_hash_lookup(fib_route_table *tb, const route_key *key, fib_result *res)
{
	for (fn_zone *fz = table_hash(tb)->zone_list; fz; fz = fz->next) {
		u32 k = key->dst & fz->mask;
		for (fib_node *f = *fz_chain(fz, k); f; f = f->next) {
			// The chain ascends, so smaller keys are skipped and the first larger one ends the
			// search of this zone.
			if (k > f->key)
				continue;
			if (k < f->key)
				break;
			// Marked before the zombie test on purpose: passing over a zombie sends the lookup on
			// to a shorter prefix, and that cached answer must go when a new route takes the
			// zombie's place.
			f->state |= FN_S_ACCESSED;
			if (f->state & FN_S_ZOMBIE)
				continue;
			if (f->scope < key->scope)
				continue;
			int err = fib_semantic_match(f->type, f->info, key, res);
			if (err == 0) {
				res->type = f->type;
				res->scope = f->scope;
				res->prefixlen = (u8)fz->order;
				return 0;
			}
			if (err < 0)
				return err;
		}
	}
	return 1;
}

// The ARP state of a default gateway: 0 alive; 1 dead, recording it as the last resort when
// it is the best of the dead so far.
static int fib_detect_death(fib_info *fi, int order, fib_info **last_resort, int *last_idx)
{
	u8 state = NUD_NONE;
	if (neighbour *n = neigh_lookup(&arp_tbl, &fi->nh.nh_gw, fi->nh.dev)) {
		state = n->nud_state;
		neigh_release(n);
	}
	// A reachable neighbour always counts as alive. One that is merely valid does too, unless it
	// was the last choice; then it is only kept as a fallback so that another gateway gets a try.
	if (state == NUD_REACHABLE)
		return 0;
	if ((state & NUD_VALID) && order != fn_hash_last_dflt)
		return 0;
	// With no valid neighbour at all, the first gateway after the last choice is recorded, so
	// repeated calls step through the list.
	if ((state & NUD_VALID) || (*last_idx < 0 && order > fn_hash_last_dflt)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

static void fib_result_take(fib_result *res, fib_info *fi)
{
	if (res->fi)
		fib_info_put(res->fi);
	res->fi = fi;
	irq_guard g;
	fi->clntref++;
}

// Chooses among default routes of equal standing by the state of their gateways. Each candidate is
// judged only when the next one is found, so a lone default route is never tested and the lookup's
// result stands.
static void fn_hash_select_default(fib_route_table *tb, const route_key *, fib_result *res)
{
	fn_zone *fz = table_hash(tb)->zones[0];
	if (!fz)
		return;
	int order = -1, last_idx = -1;
	fib_info *last_resort = nullptr, *fi = nullptr;

	for (fib_node *f = fz->hash[0]; f; f = f->next) {
		fib_info *next_fi = f->info;
		if ((f->state & FN_S_ZOMBIE) || f->scope != res->scope || f->type != RTN_UNICAST)
			continue;
		// The chain is sorted by priority, so no equal or better route can follow.
		if (next_fi->priority > res->fi->priority)
			break;
		if (!next_fi->nh.nh_gw || next_fi->nh.nh_scope != RT_SCOPE_LINK)
			continue;
		f->state |= FN_S_ACCESSED;
		if (!fi) {
			// The lookup's own result must be the first candidate; otherwise the list does not
			// start where the lookup did and the result is left alone.
			if (next_fi != res->fi)
				break;
		} else if (!fib_detect_death(fi, order, &last_resort, &last_idx)) {
			fib_result_take(res, fi);
			fn_hash_last_dflt = order;
			return;
		}
		fi = next_fi;
		order++;
	}
	// Order is 0 for a single candidate and -1 for none, so there is nothing to choose between.
	if (order <= 0 || !fi) {
		fn_hash_last_dflt = -1;
		return;
	}
	// The loop leaves its last candidate unjudged, so it is tested here.
	if (!fib_detect_death(fi, order, &last_resort, &last_idx)) {
		fib_result_take(res, fi);
		fn_hash_last_dflt = order;
		return;
	}
	if (last_idx >= 0)
		fib_result_take(res, last_resort);
	fn_hash_last_dflt = last_idx;
}

// Adds a route at its place in the sorted chain. The reference from fib_create_info passes to the
// new node on success and is released at out on failure.
static int fn_hash_insert(fib_route_table *tb, rtmsg *r, rtattr **rta, netlink_header *n,
			  netlink_buffer_info *req)
{
	fn_hash *table = table_hash(tb);
	int z = r->rtm_dst_len;
	if (z > 32)
		return -EINVAL;
	fn_zone *fz = table->zones[z];
	if (!fz && !(fz = fn_new_zone(table, z)))
		return -ENOBUFS;

	u32 key = 0;
	if (fib_attr(rta, RTA_DST)) {
		u32 dst = fib_attr_u32(rta, RTA_DST);
		// A destination with bits beyond the prefix length is refused, not silently trimmed.
		if (dst & ~fz->mask)
			return -EINVAL;
		key = dst & fz->mask;
	}

	int err;
	fib_info *fi = fib_create_info(r, rta, n, &err);
	if (!fi)
		return err;

	fib_node **fp = fz_chain(fz, key), **del_fp = nullptr, *f;
	for (; (f = *fp) != nullptr; fp = &f->next)
		if (key <= f->key)
			break;

	if (f && (f->state & FN_S_ZOMBIE) && f->key == key) {
		// The new route takes the zombie's place.
		del_fp = fp;
		fp = &f->next;
		f = *fp;
		goto create;
	}
	for (; (f = *fp) != nullptr && f->key == key; fp = &f->next)
		if (fi->priority <= f->info->priority)
			break;

	// The same prefix and priority exist already. Exclusive fails, replace swaps out the first
	// such route, append goes behind the group, and otherwise the new route goes in front. An
	// identical route gives -EEXIST in the last two cases.
	if (f && f->key == key && fi->priority == f->info->priority) {
		err = -EEXIST;
		if (n->flags & NETLINK_F_EXCLUSIVE)
			goto out;
		if (n->flags & NETLINK_F_REPLACE) {
			del_fp = fp;
			fp = &f->next;
			f = *fp;
			// Jumps past the create check, so replacing an existing route does not need the create
			// flag.
			goto replace;
		}
		fib_node **ins_fp = fp;
		for (; (f = *fp) != nullptr && f->key == key; fp = &f->next) {
			if (f->info->priority != fi->priority)
				break;
			if (f->type == r->rtm_type && f->scope == r->rtm_scope && f->info == fi)
				goto out;
		}
		if (!(n->flags & NETLINK_F_APPEND)) {
			fp = ins_fp;
			f = *fp;
		}
	}

create:
	err = -ENOENT;
	if (!(n->flags & NETLINK_F_CREATE))
		goto out;

replace: {
	err = -ENOBUFS;
	auto *new_f = static_cast<fib_node *>(kmem_cache_alloc(fn_hash_kmem, gfp_kernel));
	if (!new_f)
		goto out;
	memset(new_f, 0, sizeof *new_f);
	new_f->key = key;
	new_f->type = r->rtm_type;
	new_f->scope = r->rtm_scope;
	new_f->info = fi;
	// The node is filled in completely before the guarded store makes it visible.
	new_f->next = f;
	{
		bh_guard g;
		*fp = new_f;
	}
	fz->nent++;

	if (del_fp) {
		// The new node was linked directly behind the old one, so unlinking the old one now leaves
		// no moment in which readers find neither.
		f = *del_fp;
		{
			bh_guard g;
			*del_fp = f->next;
		}
		if (!(f->state & FN_S_ZOMBIE))
			rtmsg_fib(RTNL_DEL_ROUTE, f->key, f->type, f->scope, z, f->tos, f->info,
				  tb->id, n, req);
		if (f->state & FN_S_ACCESSED)
			rt_cache_flush(-1);
		fn_free_node(f);
		fz->nent--;
	} else {
		rt_cache_flush(-1);
	}
	rtmsg_fib(RTNL_NEW_ROUTE, new_f->key, new_f->type, new_f->scope, z, new_f->tos, fi,
		  tb->id, n, req);
	return 0;
}

out:
	fib_release_info(fi);
	return err;
}

// Zero type, zero protocol and RT_SCOPE_NOWHERE act as wildcards, and the first route that fits is
// removed. The scan still covers the whole key, because matched must tell whether it is the only
// one.
static int fn_hash_delete(fib_route_table *tb, rtmsg *r, rtattr **rta, netlink_header *n,
			  netlink_buffer_info *req)
{
	fn_hash *table = table_hash(tb);
	int z = r->rtm_dst_len;
	if (z > 32)
		return -EINVAL;
	fn_zone *fz = table->zones[z];
	if (!fz)
		return -ESRCH;

	u32 key = 0;
	if (fib_attr(rta, RTA_DST)) {
		u32 dst = fib_attr_u32(rta, RTA_DST);
		if (dst & ~fz->mask)
			return -EINVAL;
		key = dst & fz->mask;
	}

	fib_node **fp = fz_chain(fz, key), *f;
	for (; (f = *fp) != nullptr; fp = &f->next)
		if (key <= f->key)
			break;
	if (!f || f->key != key)
		return -ESRCH;

	fib_node **del_fp = nullptr;
	int matched = 0;
	for (; (f = *fp) != nullptr && f->key == key; fp = &f->next) {
		fib_info *fi = f->info;
		if (f->state & FN_S_ZOMBIE)
			return -ESRCH;
		matched++;
		if (!del_fp && (!r->rtm_type || f->type == r->rtm_type) &&
		    (r->rtm_scope == RT_SCOPE_NOWHERE || f->scope == r->rtm_scope) &&
		    (!r->rtm_protocol || fi->protocol == r->rtm_protocol) &&
		    fib_nh_match(r, n, rta, fi) == 0)
			del_fp = fp;
	}
	if (!del_fp)
		return -ESRCH;

	// The notification is sent first, while the node and its record are still intact.
	f = *del_fp;
	rtmsg_fib(RTNL_DEL_ROUTE, f->key, f->type, f->scope, z, f->tos, f->info, tb->id, n, req);
	if (matched != 1) {
		{
			bh_guard g;
			*del_fp = f->next;
		}
		if (f->state & FN_S_ACCESSED)
			rt_cache_flush(-1);
		fn_free_node(f);
		fz->nent--;
	} else {
		// The last route of its key stays in place for readers; the next flush takes it.
		f->state |= FN_S_ZOMBIE;
		if (f->state & FN_S_ACCESSED) {
			f->state &= (u8)~FN_S_ACCESSED;
			rt_cache_flush(-1);
		}
		// The test follows the increment, so the 129th zombie triggers the flush.
		if (++fib_hash_zombies > FIB_MAX_ZOMBIES)
			fib_flush();
	}
	return 0;
}

// Works through the address of the link, so the head and the middle of a chain unlink alike. After
// a removal fp stays put, because it already points at the next node.
static int fn_flush_list(fib_node **fp)
{
	int found = 0;
	fib_node *f;
	while ((f = *fp) != nullptr) {
		if ((f->state & FN_S_ZOMBIE) || (f->info->flags & RTNH_F_DEAD)) {
			{
				bh_guard g;
				*fp = f->next;
			}
			fn_free_node(f);
			found++;
			continue;
		}
		fp = &f->next;
	}
	return found;
}

static int fn_hash_flush(fib_route_table *tb)
{
	int found = 0;
	fib_hash_zombies = 0;
	for (fn_zone *fz = table_hash(tb)->zone_list; fz; fz = fz->next) {
		int tmp = 0;
		for (int i = fz->divisor - 1; i >= 0; i--)
			tmp += fn_flush_list(&fz->hash[i]);
		// nent counts zombies too, so each node taken out here was included in it.
		fz->nent -= tmp;
		found += tmp;
	}
	return found;
}

static int fn_hash_dump_bucket(skbuff *skb, netlink_dump_callback *cb, fib_route_table *tb,
			       fn_zone *fz, fib_node *f)
{
	int s_i = cb->args[3], i = 0;
	for (; f; f = f->next, i++) {
		// Zombies are left out of the dump but still counted in i, so that the saved index matches
		// the chain position.
		if (i < s_i || (f->state & FN_S_ZOMBIE))
			continue;
		if (fib_dump_info(skb, nl_cb(cb->request)->pid, cb->header->sequence, RTNL_NEW_ROUTE,
				  tb->id, f->type, f->scope, f->key, fz->order, f->tos, f->info) < 0) {
			// Saves the node that did not fit, so the next call starts by trying it again.
			cb->args[3] = i;
			return -1;
		}
	}
	cb->args[3] = i;
	return (int)skb->len;
}

static int fn_hash_dump_zone(skbuff *skb, netlink_dump_callback *cb, fib_route_table *tb,
			     fn_zone *fz)
{
	int s_h = cb->args[2], h;
	for (h = 0; h < fz->divisor; h++) {
		if (h < s_h)
			continue;
		// The saved node index applies only to the bucket where the last call stopped.
		if (h > s_h)
			cb->args[3] = 0;
		if (!fz->hash[h])
			continue;
		if (fn_hash_dump_bucket(skb, cb, tb, fz, fz->hash[h]) < 0) {
			cb->args[2] = h;
			return -1;
		}
	}
	cb->args[2] = h;
	return (int)skb->len;
}

static int fn_hash_dump(fib_route_table *tb, skbuff *skb, netlink_dump_callback *cb)
{
	int s_m = cb->args[1], m = 0;
	for (fn_zone *fz = table_hash(tb)->zone_list; fz; fz = fz->next, m++) {
		if (m < s_m)
			continue;
		if (m > s_m)
			cb->args[2] = cb->args[3] = 0;
		if (fn_hash_dump_zone(skb, cb, tb, fz) < 0) {
			cb->args[1] = m;
			return -1;
		}
	}
	cb->args[1] = m;
	return (int)skb->len;
}

// Writes at most count lines starting at route number first, and returns how many were written.
// Whole zones are skipped by their nent: with first 5, a zone of 3 moves pos to 3, and in a
// following zone of 4 two nodes are passed before the first line is written.
static int fn_hash_get_info(fib_route_table *tb, char *buffer, int first, int count)
{
	int pos = 0, n = 0;
	for (fn_zone *fz = table_hash(tb)->zone_list; fz; fz = fz->next) {
		if (!fz->nent)
			continue;
		if (pos + fz->nent <= first) {
			pos += fz->nent;
			continue;
		}
		for (int i = 0; i < fz->divisor; i++) {
			for (fib_node *f = fz->hash[i]; f; f = f->next) {
				if (++pos <= first)
					continue;
				// Zombies get a line as well, since nent includes them and the numbering has to
				// agree.
				fib_node_get_info(f->type, f->state & FN_S_ZOMBIE, f->info, f->key,
						  fz->mask, buffer);
				buffer += FIB_LINE;
				if (++n >= count)
					return n;
			}
		}
	}
	return n;
}

// Makes an empty table, or returns null if memory runs out. The node cache is made on the first
// call and shared by later tables.
fib_route_table *fib_hash_init(int id)
{
	if (!fn_hash_kmem) {
		fn_hash_kmem = kmem_cache_create("ip_fib_hash", sizeof(fib_node), 0,
						 cache_line_align, nullptr, nullptr);
		if (!fn_hash_kmem)
			return nullptr;
	}
	// Table and zone index share one allocation, with the index directly behind the table; data
	// points there.
	size_t size = sizeof(fib_route_table) + sizeof(fn_hash);
	auto *tb = static_cast<fib_route_table *>(kmalloc(size, (int)gfp_kernel));
	if (!tb)
		return nullptr;
	memset(tb, 0, size);
	tb->id = (u8)id;
	tb->lookup = fn_hash_lookup;
	tb->insert = fn_hash_insert;
	tb->remove = fn_hash_delete;
	tb->dump = fn_hash_dump;
	tb->flush = fn_hash_flush;
	tb->get_info = fn_hash_get_info;
	tb->select_default = fn_hash_select_default;
	tb->data = tb + 1;
	return tb;
}
