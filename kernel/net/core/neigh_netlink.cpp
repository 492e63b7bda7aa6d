// The routing-netlink neighbour messages (types 28 new, 29 delete, 30 get): the message of one
// entry, the dump of the tables resumed across batches, and the add and delete requests. The
// routing service hands a request's 16-byte header and its table of 12 attribute slots (slot i:
// the request's last attribute of type i + 1, or none) and its dump progress words.
#include "dev_internal.h"

#include <tavro/err_ptr.h>
#include <tavro/kernel.h>
#include <tavro/net/neighbour.h>
#include <tavro/softirq.h>
#include <tavro/string.h>

namespace {

// The wire records, host byte order.
struct nd_header {
	// Counts the header, the body and the padded attributes, so neigh_fill_info can store it only
	// once the last attribute is in place.
	u32 length;
	u16 type;
	u16 flags;
	u32 sequence;
	u32 pid;
};
static_assert(sizeof(nd_header) == 16);

struct nd_attr {
	u16 length; // the 4-byte header included
	u16 type;
};
static_assert(sizeof(nd_attr) == 4);

// The neighbour message body after the header.
struct nd_body {
	u8 family;
	u8 pad1;
	u16 pad2;
	// Zero names no device: neigh_add and neigh_delete then skip the device lookup, which only
	// proxy requests may do.
	s32 ifindex;
	u16 state;
	u8 flags;
	u8 type;
};
static_assert(sizeof(nd_body) == 12);
static_assert(__builtin_offsetof(nd_body, ifindex) == 4);
static_assert(__builtin_offsetof(nd_body, state) == 8);
static_assert(__builtin_offsetof(nd_body, flags) == 10);

// The first three fields are ages in jiffies at the moment of the dump, not time stamps.
struct nd_cacheinfo {
	u32 confirmed;
	u32 used;
	u32 updated;
	u32 refcnt;
};
static_assert(sizeof(nd_cacheinfo) == 16);

constexpr u16 NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400;
constexpr int NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3;

// Rounds up to a multiple of 4: 10 becomes 13 with the low two bits cleared, which is 12.
constexpr u32 align4(u32 n)
{
	return (n + 3) & ~3u;
}

// Appends one attribute; false (nothing appended) when the tailroom is short.
bool put_attr(skbuff *skb, int type, u32 len, const void *data)
{
	// The stored length leaves the padding out while the space taken includes it. A 6-byte address
	// gives length 10 and room 12, and the last 2 bytes are zeroed so that no stale buffer
	// contents reach the reader.
	u32 room = align4(len + 4);
	if ((u32)skb_tailroom(skb) < room)
		return false;
	u8 *p = skb_put(skb, room);
	nd_attr a = {(u16)(len + 4), (u16)type};
	memcpy(p, &a, 4);
	memcpy(p + 4, data, len);
	memset(p + 4 + len, 0, room - 4 - len);
	return true;
}

const u8 *attr_data(const void *a)
{
	return static_cast<const u8 *>(a) + 4;
}
// The subtraction is unsigned, so a length below 4 wraps to a huge value and fails the callers'
// equality tests instead of passing as a short payload. A length of 8 gives 4.
u32 attr_payload(const void *a)
{
	nd_attr h;
	memcpy(&h, a, 4);
	return h.length - 4u;
}

neigh_table *table_of(int family)
{
	for (neigh_table *t = neigh_tables; t; t = t->next)
		if (t->family == family)
			return t;
	return nullptr;
}

} // namespace

// Appends one complete message or nothing, and returns the buffer's total length, or -1 when the
// tailroom runs out. The dump relies on this: a failed entry leaves no half message behind and can
// be sent again in the next batch.
int neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type)
{
	u8 *start = skb->tail;
	u32 need = sizeof(nd_header) + sizeof(nd_body);
	if ((u32)skb_tailroom(skb) < need)
		return -1;
	auto *h = reinterpret_cast<nd_header *>(skb_put(skb, need));
	h->type = (u16)type;
	h->flags = 0;
	h->sequence = seq;
	h->pid = pid;
	// Zeroing the whole body also clears its two pad fields, which are copied out with the rest.
	nd_body body = {};
	body.family = (u8)n->ops->family;
	body.flags = n->flags;
	body.type = n->type;
	body.ifindex = n->dev->ifindex;
	body.state = n->nud_state;
	memcpy(h + 1, &body, sizeof body);

	bool ok = put_attr(skb, NDA_DST, (u32)n->tbl->key_len, n->primary_key);
	// The link-layer address means something only in a valid state, so an unresolved entry is
	// reported without one.
	if (ok && (n->nud_state & NUD_VALID))
		ok = put_attr(skb, NDA_LLADDR, n->dev->addr_len, n->ha);
	if (ok) {
		nd_cacheinfo ci;
		unsigned long now = jiffies;
		local_bh_disable();
		ci.confirmed = (u32)(now - n->confirmed);
		ci.used = (u32)(now - n->used);
		ci.updated = (u32)(now - n->updated);
		// The table's own reference is left out, so an otherwise unused entry shows 0.
		ci.refcnt = (u32)(n->refcount - 1);
		local_bh_enable();
		ok = put_attr(skb, NDA_CACHEINFO, sizeof ci, &ci);
	}
	if (!ok) {
		// Cuts the buffer back to where this message began, dropping the header and whatever
		// attributes did fit.
		skb_trim(skb, (unsigned)(start - skb->data));
		return -1;
	}
	h->length = (u32)(skb->tail - start);
	return (int)skb->len;
}

// One table from the saved chain (args[1]) and position in it (args[2]); both are saved again
// when a message does not fit.
int neigh_dump_table(neigh_table *tbl, skbuff *skb, u32 pid, u32 seq, s32 *args)
{
	// The chain number and the index within it are the whole resume state, so entries added or
	// removed between two batches can shift what is repeated or skipped.
	int s_h = args[1];
	for (int h = 0; h <= NEIGH_HASHMASK; h++) {
		if (h < s_h)
			continue;
		// The saved index applies to the chain where the last batch stopped; later chains start at
		// their first entry.
		int s_idx = h > s_h ? 0 : args[2];
		int idx = 0;
		local_bh_disable();
		for (neighbour *n = tbl->hash_buckets[h]; n; n = n->next, idx++) {
			if (idx < s_idx)
				continue;
			if (neigh_fill_info(skb, n, pid, seq, 28) <= 0) {
				local_bh_enable();
				// The entry that did not fit is itself the resume point, as nothing of it was
				// kept.
				args[1] = h;
				args[2] = idx;
				return -1;
			}
		}
		local_bh_enable();
	}
	// One past the last chain: a further call for this table skips every chain and adds nothing.
	args[1] = NEIGH_HASHMASK + 1;
	args[2] = 0;
	return (int)skb->len;
}

// Walks the tables from number args[0], where family 0 selects them all. A table that does not fit
// ends the walk and its number is saved; after a full walk the number saved is the count of
// tables, so the next call adds nothing.
int neigh_dump_tables(skbuff *skb, u8 family, u32 pid, u32 seq, s32 *args)
{
	int s_t = args[0];
	int t = 0;
	for (neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next, t++) {
		if (t < s_t || (family && tbl->family != family))
			continue;
		// The saved chain and index belong to the table the last batch stopped in, so they are
		// cleared for any later one.
		if (t > s_t)
			args[1] = args[2] = args[3] = 0;
		if (neigh_dump_table(tbl, skb, pid, seq, args) < 0)
			break;
	}
	args[0] = t;
	return (int)skb->len;
}

// The checks run from table to key length to device, and the first failure decides the error. The
// device reference from dev_get_by_index is held over all branches and dropped once at the end.
int neigh_add(skbuff *, const void *header, void *const *attrs)
{
	nd_header h;
	memcpy(&h, header, sizeof h);
	nd_body body;
	memcpy(&body, static_cast<const u8 *>(header) + sizeof h, sizeof body);
	const void *dst_attr = attrs[NDA_DST - 1], *ll_attr = attrs[NDA_LLADDR - 1];

	net_device *dev = nullptr;
	if (body.ifindex && !(dev = dev_get_by_index(body.ifindex)))
		return -ENODEV;
	int err;
	neigh_table *tbl = table_of(body.family);
	if (!tbl) {
		err = -EADDRNOTAVAIL;
	} else if (!dst_attr || attr_payload(dst_attr) != (u32)tbl->key_len) {
		err = -EINVAL;
	} else if (body.flags & NTF_PROXY) {
		// A proxy entry may be made without a device; pneigh_lookup then lets it match on any
		// device.
		err = pneigh_lookup(tbl, attr_data(dst_attr), dev, 1) ? 0 : -ENOBUFS;
	} else if (!dev || (ll_attr && attr_payload(ll_attr) != dev->addr_len)) {
		err = -EINVAL;
	} else {
		err = 0;
		neighbour *n = neigh_lookup(tbl, attr_data(dst_attr), dev);
		if (n && (h.flags & NLM_F_EXCL)) {
			err = -EEXIST;
			neigh_release(n);
			n = nullptr;
		} else if (!n && !(h.flags & NLM_F_CREATE)) {
			// Without the create flag a request may only change an entry that exists.
			err = -ENOENT;
		} else if (!n) {
			n = neigh_lookup(tbl, attr_data(dst_attr), dev);
			if (!n) {
				n = neigh_create(tbl, attr_data(dst_attr), dev);
				if (is_err(n)) {
					err = (int)ptr_err(n);
					n = nullptr;
				}
			}
		}
		if (n) {
			// The last argument 0 marks an administrative change, which may alter permanent and
			// no-ARP entries too. Without the replace flag, a different address for a valid entry
			// is refused with -EPERM.
			err = neigh_update(n, ll_attr ? attr_data(ll_attr) : nullptr,
					   (u8)body.state, (h.flags & NLM_F_REPLACE) != 0, 0);
			neigh_release(n);
		}
	}
	if (dev)
		dev_unref(dev);
	return err;
}

// Removes a proxy entry at once, but merely marks an ordinary one as failed.
int neigh_delete(skbuff *, const void *header, void *const *attrs)
{
	nd_body body;
	memcpy(&body, static_cast<const u8 *>(header) + sizeof(nd_header), sizeof body);
	const void *dst_attr = attrs[NDA_DST - 1];

	net_device *dev = nullptr;
	if (body.ifindex && !(dev = dev_get_by_index(body.ifindex)))
		return -ENODEV;
	int err;
	neigh_table *tbl = table_of(body.family);
	if (!tbl) {
		err = -EADDRNOTAVAIL;
	} else if (!dst_attr || attr_payload(dst_attr) != (u32)tbl->key_len) {
		err = -EINVAL;
	} else if (body.flags & NTF_PROXY) {
		err = pneigh_delete(tbl, attr_data(dst_attr), dev);
	} else if (!dev) {
		err = -EINVAL;
	} else {
		neighbour *n = neigh_lookup(tbl, attr_data(dst_attr), dev);
		if (n) {
			// The entry stays in its chain as NUD_FAILED; garbage collection unlinks it when the
			// table's reference is the last one.
			err = neigh_update(n, nullptr, NUD_FAILED, 1, 0);
			neigh_release(n);
		} else {
			err = -EINVAL;
		}
	}
	if (dev)
		dev_unref(dev);
	return err;
}
