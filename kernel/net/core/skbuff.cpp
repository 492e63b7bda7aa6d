// Packet buffers: allocation with a pool of recycled heads, freeing with destructors, clones and
// copies, growing and trimming, and the byte-range walks (copy, checksum) over the linear part,
// the page fragments and the fragment list.
#include <asm/checksum.h>
#include <asm/irq_leaf.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/net/dst.h>
#include <tavro/net/skbuff.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/slab_masked.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>

int sysctl_hot_list_len = 128;

namespace {

kmem_cache *skbuff_head_cache;
// Free heads for reuse, most recently freed first. A head whose data area was small, whole and
// its own keeps it there (head not null, end - head its size), so that the next buffer of that
// size or less costs neither a kmalloc nor a kfree; every other pooled head has head null.
skb_queue skb_head_pool;
// The largest data area a pooled head keeps: the pool then holds at most a few KiB of data.
constexpr unsigned pooled_data_max = 64;

// The sleeping bit of an allocation priority, and the DMA bit that heads never need.
constexpr int gfp_wait = 0x10;
constexpr int gfp_dma = 0x1;

// Both pool steps are inlined into the allocation and the free: every buffer passes them.
[[gnu::always_inline]] inline skbuff *skb_head_from_pool()
{
	irq_leaf_guard g;
	if (skb_queue_empty(&skb_head_pool))
		return nullptr;
	return __skb_dequeue(&skb_head_pool);
}

// A head the pool has no room for goes back to the cache with its data area.
[[gnu::always_inline]] inline void skb_head_to_cache(skbuff *skb)
{
	skb->next = skb->prev = nullptr;
	if (skb->head)
		kfree(skb->head);
	kmem_cache_free(skbuff_head_cache, skb);
}

[[gnu::always_inline]] inline void skb_head_to_pool(skbuff *skb)
{
	{
		irq_leaf_guard g;
		if (skb_queue_len(&skb_head_pool) < (u32)sysctl_hot_list_len) {
			__skb_queue_head(&skb_head_pool, skb);
			return;
		}
	}
	skb_head_to_cache(skb);
}

// A new head from the cache.
[[gnu::always_inline]] inline skbuff *skb_head_new(int priority)
{
	return static_cast<skbuff *>(kmem_cache_alloc(skbuff_head_cache, (u32)(priority & ~gfp_dma)));
}

// A head from the pool, or a new one, with a data area of at least size bytes kept from its
// last use in *data (else null); without want_data any kept area is given back.
[[gnu::always_inline]] inline skbuff *skb_head_get(int priority, unsigned size, u8 **data)
{
	*data = nullptr;
	skbuff *skb = skb_head_from_pool();
	if (!skb)
		return skb_head_new(priority);
	if (skb->head) {
		if (size && (unsigned)(skb->end - skb->head) >= size)
			*data = skb->head;
		else
			kfree(skb->head);
	}
	return skb;
}

void skb_data_init(skbuff *skb, u8 *data, unsigned size)
{
	skb->head = skb->data = skb->tail = data;
	skb->end = data + size;
	skbuff_data_info *info = skb_shinfo(skb);
	info->dataref = 1;
	info->nr_frags = 0;
	info->frag_list = nullptr;
}

template <class T> T *shifted(T *p, long delta)
{
	return p ? reinterpret_cast<T *>(reinterpret_cast<unsigned long>(p) + delta) : nullptr;
}

void skb_drop_fraglist(skbuff *skb)
{
	skbuff *list = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	while (list) {
		skbuff *next = list->next;
		kfree_skb(list);
		list = next;
	}
}

// Every buffer in the fragment list gets one more user: the new data area shares them.
void skb_clone_fraglist(skbuff *skb)
{
	for (skbuff *list = skb_shinfo(skb)->frag_list; list; list = list->next)
		skb_get(list);
}

void copy_skb_header(skbuff *n, const skbuff *old)
{
	long offset = (long)(n->data - old->data);
	n->list = nullptr;
	n->sk = nullptr;
	n->dev = old->dev;
	n->priority = old->priority;
	n->protocol = old->protocol;
	n->pkt_type = old->pkt_type;
	n->stamp = old->stamp;
	n->dst = dst_clone(old->dst);
	n->h = shifted(old->h, offset);
	n->nh = shifted(old->nh, offset);
	n->mac = shifted(old->mac, offset);
	memcpy(n->cb, old->cb, sizeof(old->cb));
	n->users = 1;
	n->destructor = nullptr;
}

u8 *frag_address(const skb_frag *f)
{
	return reinterpret_cast<u8 *>(page_address(f->page)) + f->page_offset;
}

u16 csum_fold_inverted(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

} // namespace

namespace {

// The constructed state of a head but for its queue links and list, which the pool's own link
// (or skb_headerinit) sets; the destructor too unless the caller knows it is null already.
template <bool destructor_set = true> [[gnu::always_inline]] inline void skb_head_reset(skbuff *skb)
{
	skb->sk = nullptr;
	skb->stamp.tv_sec = 0;
	skb->dev = nullptr;
	skb->dst = nullptr;
	// The control block is word-aligned: a known alignment lets the compiler clear it with
	// word stores inline instead of a call (this runs for every buffer freed).
	static_assert(offsetof(skbuff, cb) % 4 == 0 && sizeof(skb->cb) % 4 == 0);
	__builtin_memset(__builtin_assume_aligned(skb->cb, 4), 0, sizeof(skb->cb));
	skb->pkt_type = 0;
	skb->ip_summed = 0;
	skb->priority = 0;
	if (destructor_set)
		skb->destructor = nullptr;
}

} // namespace

void skb_headerinit(void *p, kmem_cache *, unsigned long)
{
	skbuff *skb = static_cast<skbuff *>(p);
	skb->next = skb->prev = nullptr;
	skb->list = nullptr;
	skb_head_reset(skb);
}

namespace {

// A buffer's head and data area made a fresh buffer of size bytes.
[[gnu::always_inline]] inline skbuff *skb_fresh(skbuff *skb, u8 *data, unsigned size)
{
	skb->truesize = size + sizeof(skbuff);
	skb_data_init(skb, data, size);
	skb->len = 0;
	skb->data_len = 0;
	skb->csum = 0;
	skb->cloned = 0;
	skb->users = 1;
	skb->h = skb->nh = skb->mac = nullptr;
	skb->protocol = 0;
	return skb;
}

// What the masked stretch of alloc_skb left to do: a kept area too small to give back (stale),
// no head from the pool (skb null), or no data area yet (data null). Out of line, so that the
// common case saves no registers.
[[gnu::noinline]] skbuff *alloc_skb_rest(skbuff *skb, u8 *data, u8 *stale, unsigned size,
					 int priority)
{
	if (stale)
		kfree(stale);
	if (!skb) {
		skb = skb_head_new(priority);
		if (!skb)
			return nullptr;
	}
	if (!data)
		data = static_cast<u8 *>(kmalloc(size + sizeof(skbuff_data_info), priority));
	if (!data) {
		skb->head = nullptr;
		skb_head_to_pool(skb);
		return nullptr;
	}
	return skb_fresh(skb, data, size);
}

} // namespace

namespace {

// A sleeping allocation asked from interrupt or bottom-half context: reported, then made
// without sleeping. alloc_skb jumps here without a frame of its own, so the return address is
// its caller's.
[[gnu::noinline]] skbuff *alloc_skb_nonatomic(unsigned size, int priority)
{
	static int warned;
	if (warned < 4) {
		warned++;
		printk("<3>alloc_skb called nonatomically from interrupt %p\n",
		       __builtin_return_address(0));
		BUG();
	}
	return alloc_skb(size, priority & ~gfp_wait);
}

} // namespace

skbuff *alloc_skb(unsigned size, int priority)
{
	if (__builtin_expect((priority & gfp_wait) && in_interrupt(), 0))
		return alloc_skb_nonatomic(size, priority);

	size = SKB_DATA_ALIGN(size);
	u8 *data = nullptr;
	u8 *stale = nullptr;
	skbuff *skb = nullptr;
	{
		// A pooled head and, unless it keeps an area large enough, its data area from a slab
		// that needs no growing: one masked stretch without a call.
		irq_leaf_guard g;
		if (!skb_queue_empty(&skb_head_pool)) {
			// The pool's first head, unlinked without asking again whether there is one.
			skb = skb_head_pool.next;
			__skb_unlink(skb, &skb_head_pool);
			u8 *kept = skb->head;
			if (!kept)
				data = static_cast<u8 *>(kmalloc_masked(size + sizeof(skbuff_data_info), priority));
			else if (size && (unsigned)(skb->end - kept) >= size)
				data = kept;
			else
				stale = kept;
		}
	}
	// A data area is only had with a head from the pool: data alone tells the common case.
	if (__builtin_expect(!data, 0))
		return alloc_skb_rest(skb, data, stale, size, priority);
	return skb_fresh(skb, data, size);
}

void skb_release_data(skbuff *skb)
{
	if (skb->cloned) {
		irq_leaf_guard g;
		if (--skb_shinfo(skb)->dataref > 0)
			return;
	}
	skbuff_data_info *info = skb_shinfo(skb);
	for (u32 i = 0; i < info->nr_frags; i++)
		put_page(info->frags[i].page);
	if (info->frag_list)
		skb_drop_fraglist(skb);
	kfree(skb->head);
}

namespace {

// A buffer freed while still on a list: reported, then fatal. __kfree_skb jumps here without
// a frame, so the return address is its caller's; kept apart from the inference that would
// find it never returns and make that jump a call.
[[gnu::noinline, gnu::noipa, gnu::cold]] void kfree_skb_on_list()
{
	printk("<4>Warning: kfree_skb passed an skb still on a list (from %p).\n",
	       __builtin_return_address(0));
	BUG();
}

// The general release, for a buffer with pages or further buffers to free: the dst reference
// and the data reference are dropped in one masked stretch, the last data reference frees the
// pages, the further buffers and the data area as skb_release_data does.
[[gnu::noinline]] void kfree_skb_general(skbuff *skb)
{
	dst *d = skb->dst;
	skbuff_data_info *info = skb_shinfo(skb);
	skb_headerinit(skb, nullptr, 0);
	bool last;
	{
		irq_leaf_guard g;
		if (d)
			d->refcount--;
		last = !skb->cloned || --info->dataref == 0;
	}
	if (last) {
		for (u32 i = 0; i < info->nr_frags; i++)
			put_page(info->frags[i].page);
		if (info->frag_list)
			skb_drop_fraglist(skb);
		kfree(skb->head);
	}
	skb->head = nullptr;
	skb_head_to_pool(skb);
}

// A head the pool has no room for, out of line: its data area and the head to their caches.
[[gnu::noinline]] void kfree_skb_to_cache(skbuff *skb)
{
	skb_head_to_cache(skb);
}

// The free once the destructor (if any) has run: the dst reference, the data reference and the
// pool take one masked stretch, and the data area goes back to its slab inside it without a
// call. The rarer ends (pages or further buffers to free, the pool full) are tail calls, so
// that the common free needs no frame, and the destructor's caller keeps only the buffer in
// its own. Without a destructor (destructor_set false) the head's field is null already.
template <bool destructor_set> [[gnu::always_inline]] inline void kfree_skb_released(skbuff *skb)
{
	skbuff_data_info *info = skb_shinfo(skb);
	if (info->nr_frags || info->frag_list)
		return kfree_skb_general(skb);
	dst *d = skb->dst;
	// The queue links are set by the pool's link below, or cleared on the way to the cache.
	skb_head_reset<destructor_set>(skb);
	{
		irq_leaf_guard g;
		if (d)
			d->refcount--;
		if (skb->cloned) {
			if (--info->dataref == 0)
				kfree_masked(skb->head);
			skb->head = nullptr;
		} else if ((unsigned)(skb->end - skb->head) > pooled_data_max) {
			kfree_masked(skb->head);
			skb->head = nullptr;
		}
		if (skb_queue_len(&skb_head_pool) < (u32)sysctl_hot_list_len) {
			__skb_queue_head(&skb_head_pool, skb);
			return;
		}
	}
	return kfree_skb_to_cache(skb);
}

} // namespace

// A buffer with a destructor: it runs first (no destructor looks at the dst), in the frame only
// this half needs, then the free as without one.
void __kfree_skb_with_destructor(skbuff *skb, void (*destructor)(skbuff *skb))
{
	if (__builtin_expect(skb->list != nullptr, 0))
		return kfree_skb_on_list();
	if (__builtin_expect(in_irq(), 0)) {
		printk("<4>Warning: kfree_skb on hard IRQ %p\n", __builtin_return_address(0));
		// Read again, so that the argument need not be kept across the report.
		destructor = skb->destructor;
	}
	destructor(skb);
	kfree_skb_released<true>(skb);
}

// Both whole, not split into their first tests and a part they jump to.
__attribute__((optimize("no-partial-inlining"))) void __kfree_skb_no_destructor(skbuff *skb)
{
	if (__builtin_expect(skb->list != nullptr, 0))
		return kfree_skb_on_list();
	kfree_skb_released<false>(skb);
}

__attribute__((optimize("no-partial-inlining"))) void __kfree_skb(skbuff *skb)
{
	if (__builtin_expect(skb->list != nullptr, 0))
		return kfree_skb_on_list();
	if (void (*destructor)(skbuff *) = skb->destructor)
		return __kfree_skb_with_destructor(skb, destructor);
	kfree_skb_released<false>(skb);
}

namespace {

// The words of a head from stamp up to destructor: what a clone copies whole. The words before
// (queue links, list, sock) and the destructor stay as every free or fresh head has them, null.
constexpr unsigned clone_copy_from = offsetof(skbuff, stamp);
constexpr unsigned clone_copy_words = (offsetof(skbuff, destructor) - clone_copy_from) / 4;
static_assert(offsetof(skbuff, stamp) == 4 * sizeof(void *) && offsetof(skbuff, list) < clone_copy_from &&
	      offsetof(skbuff, sk) < clone_copy_from && clone_copy_from % 4 == 0 &&
	      offsetof(skbuff, destructor) == sizeof(skbuff) - sizeof(void *),
	      "a clone copies everything but the four leading words and the destructor");
typedef u32 __attribute__((may_alias)) head_word;

// Fills a reset head n as the clone of skb; interrupts masked (the dst and data counts change).
[[gnu::always_inline]] inline void skb_clone_fill(skbuff *n, skbuff *skb)
{
	const head_word *from = reinterpret_cast<const head_word *>(reinterpret_cast<char *>(skb) + clone_copy_from);
	head_word *to = reinterpret_cast<head_word *>(reinterpret_cast<char *>(n) + clone_copy_from);
	// The use count is set below, not copied.
	constexpr unsigned users_word = (offsetof(skbuff, users) - clone_copy_from) / 4;
	static_assert(offsetof(skbuff, users) % 4 == 0 && sizeof(skb->users) == 4);
#pragma GCC unroll 32
	for (unsigned i = 0; i < clone_copy_words; i++)
		if (i != users_word)
			to[i] = from[i];
	n->users = 1;
	n->cloned = 1;
	if (dst *d = n->dst)
		d->refcount++;
	skb_shinfo(skb)->dataref++;
	skb->cloned = 1;
}

} // namespace

namespace {

// A clone whose head comes from the cache (the pool empty, or its first head keeping a data
// area to give back).
[[gnu::noinline]] skbuff *skb_clone_slow(skbuff *skb, int priority)
{
	u8 *none;
	skbuff *n = skb_head_get(priority, 0, &none);
	if (!n)
		return nullptr;
	irq_leaf_guard g;
	skb_clone_fill(n, skb);
	return n;
}

} // namespace

skbuff *skb_clone(skbuff *skb, int priority)
{
	{
		// The common case in one masked stretch without a frame: a pooled head without a
		// kept data area.
		irq_leaf_guard g;
		if (!skb_queue_empty(&skb_head_pool) && !skb_head_pool.next->head) {
			skbuff *n = __skb_dequeue(&skb_head_pool);
			skb_clone_fill(n, skb);
			return n;
		}
	}
	return skb_clone_slow(skb, priority);
}

skbuff *skb_copy(const skbuff *skb, int priority)
{
	int headerlen = skb_headroom(skb);
	skbuff *n = alloc_skb((unsigned)(skb->end - skb->head) + skb->data_len, priority);
	if (!n)
		return nullptr;
	skb_reserve(n, (unsigned)headerlen);
	skb_put(n, skb->len);
	n->csum = skb->csum;
	n->ip_summed = skb->ip_summed;
	if (skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len))
		BUG();
	copy_skb_header(n, skb);
	return n;
}

skbuff *pskb_copy(skbuff *skb, int priority)
{
	skbuff *n = alloc_skb((unsigned)(skb->end - skb->head), priority);
	if (!n)
		return nullptr;
	skb_reserve(n, (unsigned)skb_headroom(skb));
	skb_put(n, skb_headlen(skb));
	memcpy(n->data, skb->data, n->len);
	n->csum = skb->csum;
	n->ip_summed = skb->ip_summed;
	n->data_len = skb->data_len;
	n->len = skb->len;

	skbuff_data_info *from = skb_shinfo(skb), *to = skb_shinfo(n);
	for (u32 i = 0; i < from->nr_frags; i++) {
		to->frags[i] = from->frags[i];
		get_page(to->frags[i].page);
	}
	to->nr_frags = from->nr_frags;
	if (from->frag_list) {
		to->frag_list = from->frag_list;
		skb_clone_fraglist(n);
	}
	copy_skb_header(n, skb);
	return n;
}

skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, int priority)
{
	skbuff *n = alloc_skb((unsigned)(newheadroom + (int)skb->len + newtailroom), priority);
	if (!n)
		return nullptr;
	skb_reserve(n, (unsigned)newheadroom);
	skb_put(n, skb->len);
	if (skb_copy_bits(skb, 0, n->data, (int)skb->len))
		BUG();
	copy_skb_header(n, skb);
	return n;
}

int pskb_expand_head(skbuff *skb, int nhead, int ntail, int priority)
{
	if (skb_shared(skb))
		BUG();
	unsigned size = SKB_DATA_ALIGN((unsigned)(nhead + (skb->end - skb->head) + ntail));
	u8 *data = static_cast<u8 *>(kmalloc(size + sizeof(skbuff_data_info), priority));
	if (!data)
		return -ENOMEM;

	memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
	skbuff_data_info *info = skb_shinfo(skb);
	memcpy(data + size, info, sizeof(*info));
	for (u32 i = 0; i < info->nr_frags; i++)
		get_page(info->frags[i].page);
	if (info->frag_list)
		skb_clone_fraglist(skb);

	skb_release_data(skb);

	long off = (long)((data + nhead) - skb->head);
	skb->head = data;
	skb->end = data + size;
	skb->data += off;
	skb->tail += off;
	skb->h = shifted(skb->h, off);
	skb->nh = shifted(skb->nh, off);
	skb->mac = shifted(skb->mac, off);
	skb->cloned = 0;
	skb_shinfo(skb)->dataref = 1;
	return 0;
}

skbuff *skb_realloc_headroom(skbuff *skb, unsigned headroom)
{
	int delta = (int)headroom - skb_headroom(skb);
	if (delta <= 0)
		return pskb_copy(skb, gfp_atomic);
	skbuff *skb2 = skb_clone(skb, gfp_atomic);
	if (skb2 && pskb_expand_head(skb2, (int)SKB_DATA_ALIGN((unsigned)delta), 0, gfp_atomic)) {
		kfree_skb(skb2);
		skb2 = nullptr;
	}
	return skb2;
}

int skb_linearize(skbuff *skb, int priority)
{
	if (skb_shared(skb))
		BUG();
	long expand = (long)((skb->tail + skb->data_len) - skb->end);
	if (expand <= 0)
		expand = 0;
	unsigned size = SKB_DATA_ALIGN((unsigned)((skb->end - skb->head) + expand));
	u8 *data = static_cast<u8 *>(kmalloc(size + sizeof(skbuff_data_info), priority));
	if (!data)
		return -ENOMEM;

	int headroom = skb_headroom(skb);
	if (skb_copy_bits(skb, -headroom, data, headroom + (int)skb->len))
		BUG();

	skb_release_data(skb);

	long offset = (long)(data + headroom - skb->data);
	skb->head = data;
	skb->data = data + headroom;
	skb->end = data + size;
	skb->tail += offset;
	skb->h = shifted(skb->h, offset);
	skb->nh = shifted(skb->nh, offset);
	skb->mac = shifted(skb->mac, offset);
	skbuff_data_info *info = skb_shinfo(skb);
	info->dataref = 1;
	info->nr_frags = 0;
	info->frag_list = nullptr;

	skb->tail += skb->data_len;
	skb->data_len = 0;
	skb->cloned = 0;
	return 0;
}

int ___pskb_trim(skbuff *skb, unsigned len, int realloc)
{
	unsigned offset = skb_headlen(skb);
	u32 nfrags = skb_shinfo(skb)->nr_frags;
	for (u32 i = 0; i < nfrags; i++) {
		unsigned end = offset + skb_shinfo(skb)->frags[i].size;
		if (end > len) {
			if (skb_cloned(skb)) {
				if (!realloc)
					BUG();
				// The trailer moves with the data: read the fragments again after this.
				if (pskb_expand_head(skb, 0, 0, gfp_atomic))
					return -ENOMEM;
			}
			skb_frag *f = &skb_shinfo(skb)->frags[i];
			if (len <= offset) {
				put_page(f->page);
				skb_shinfo(skb)->nr_frags--;
			} else {
				f->size = (u16)(len - offset);
			}
		}
		offset = end;
	}

	if (offset < len) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else if (len <= skb_headlen(skb)) {
		skb->len = len;
		skb->data_len = 0;
		skb->tail = skb->data + len;
		if (skb_shinfo(skb)->frag_list && !skb_cloned(skb))
			skb_drop_fraglist(skb);
	} else {
		skb->data_len -= skb->len - len;
		skb->len = len;
	}
	return 0;
}

u8 *__pskb_pull_tail(skbuff *skb, int delta)
{
	// Spare room beyond what is pulled now, so that later pulls need no reallocation.
	long eat = (long)((skb->tail + delta) - skb->end);
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? (int)eat + 128 : 0, gfp_atomic))
			return nullptr;
	}
	if (skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta))
		BUG();

	skbuff_data_info *info = skb_shinfo(skb);
	if (info->frag_list) {
		int left = delta;
		bool in_pages = false;
		for (u32 i = 0; i < info->nr_frags; i++) {
			if (info->frags[i].size >= left) {
				in_pages = true;
				break;
			}
			left -= info->frags[i].size;
		}
		if (!in_pages) {
			// The rest comes from the fragment list: members eaten whole are freed, the
			// first one eaten in part is pulled (a private clone of it when shared).
			skbuff *list = info->frag_list, *clone = nullptr, *insp = nullptr;
			do {
				if (!list)
					BUG();
				if ((int)list->len <= left) {
					left -= (int)list->len;
					list = list->next;
					insp = list;
				} else {
					if (skb_shared(list)) {
						clone = skb_clone(list, gfp_atomic);
						if (!clone)
							return nullptr;
						insp = list->next;
						list = clone;
					} else {
						insp = list;
					}
					if (!pskb_pull(list, (unsigned)left)) {
						if (clone)
							kfree_skb(clone);
						return nullptr;
					}
					break;
				}
			} while (left);

			while ((list = info->frag_list) != insp) {
				info->frag_list = list->next;
				kfree_skb(list);
			}
			if (clone) {
				clone->next = list;
				info->frag_list = clone;
			}
		}
	}

	int left = delta;
	u32 k = 0;
	for (u32 i = 0; i < info->nr_frags; i++) {
		if (info->frags[i].size <= left) {
			put_page(info->frags[i].page);
			left -= info->frags[i].size;
		} else {
			info->frags[k] = info->frags[i];
			if (left) {
				info->frags[k].page_offset = (u16)(info->frags[k].page_offset + left);
				info->frags[k].size = (u16)(info->frags[k].size - left);
				left = 0;
			}
			k++;
		}
	}
	info->nr_frags = k;

	skb->tail += delta;
	skb->data_len -= (unsigned)delta;
	return skb->tail;
}

int skb_copy_bits(const skbuff *skb, int offset, void *to_, int len)
{
	u8 *to = static_cast<u8 *>(to_);
	if (offset > (int)skb->len - len)
		return -EFAULT;

	int start = (int)skb_headlen(skb);
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		memcpy(to, skb->data + offset, (size_t)copy);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		to += copy;
	}

	const skbuff_data_info *info = skb_shinfo(skb);
	for (u32 i = 0; i < info->nr_frags; i++) {
		NET_ASSERT("skbuff", start <= offset + len);
		int end = start + info->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			memcpy(to, frag_address(&info->frags[i]) + offset - start, (size_t)copy);
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			to += copy;
		}
		start = end;
	}

	for (const skbuff *list = info->frag_list; list; list = list->next) {
		NET_ASSERT("skbuff", start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_copy_bits(list, offset - start, to, copy))
				return -EFAULT;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			to += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum)
{
	int start = (int)skb_headlen(skb);
	int pos = 0;
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		csum = csum_partial(skb->data + offset, copy, csum);
		if ((len -= copy) == 0)
			return csum;
		offset += copy;
		pos = copy;
	}

	const skbuff_data_info *info = skb_shinfo(skb);
	for (u32 i = 0; i < info->nr_frags; i++) {
		NET_ASSERT("skbuff", start <= offset + len);
		int end = start + info->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			u32 csum2 = csum_partial(frag_address(&info->frags[i]) + offset - start, copy, 0);
			csum = csum_block_add(csum, csum2, pos);
			if ((len -= copy) == 0)
				return csum;
			offset += copy;
			pos += copy;
		}
		start = end;
	}

	for (const skbuff *list = info->frag_list; list; list = list->next) {
		NET_ASSERT("skbuff", start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			u32 csum2 = skb_checksum(list, offset - start, copy, 0);
			csum = csum_block_add(csum, csum2, pos);
			if ((len -= copy) == 0)
				return csum;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	if (len)
		BUG();
	return csum;
}

u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum)
{
	int start = (int)skb_headlen(skb);
	int pos = 0;
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		csum = csum_partial_copy(skb->data + offset, to, copy, csum);
		if ((len -= copy) == 0)
			return csum;
		offset += copy;
		to += copy;
		pos = copy;
	}

	const skbuff_data_info *info = skb_shinfo(skb);
	for (u32 i = 0; i < info->nr_frags; i++) {
		NET_ASSERT("skbuff", start <= offset + len);
		int end = start + info->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			u32 csum2 = csum_partial_copy(frag_address(&info->frags[i]) + offset - start, to,
						      copy, 0);
			csum = csum_block_add(csum, csum2, pos);
			if ((len -= copy) == 0)
				return csum;
			offset += copy;
			to += copy;
			pos += copy;
		}
		start = end;
	}

	for (const skbuff *list = info->frag_list; list; list = list->next) {
		NET_ASSERT("skbuff", start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			u32 csum2 = skb_copy_and_csum_bits(list, offset - start, to, copy, 0);
			csum = csum_block_add(csum, csum2, pos);
			if ((len -= copy) == 0)
				return csum;
			offset += copy;
			to += copy;
			pos += copy;
		}
		start = end;
	}
	if (len)
		BUG();
	return csum;
}

void skb_copy_and_csum_dev(const skbuff *skb, u8 *to)
{
	unsigned csstart = skb->ip_summed == CHECKSUM_HW ? (unsigned)(skb->h - skb->data)
							 : skb_headlen(skb);
	if (csstart > skb_headlen(skb))
		BUG();
	memcpy(to, skb->data, csstart);
	u32 csum = 0;
	if (csstart != skb->len)
		csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart,
					      (int)(skb->len - csstart), 0);
	if (skb->ip_summed == CHECKSUM_HW) {
		u16 folded = csum_fold_inverted(csum);
		memcpy(to + csstart + skb->csum, &folded, sizeof(folded));
	}
}

void skb_over_panic(skbuff *skb, int sz, void *here)
{
	printk("skput:over: %p:%d put:%d dev:%s", here, (int)skb->len, sz, net_device_name(skb->dev));
	BUG();
}

void skb_under_panic(skbuff *skb, int sz, void *here)
{
	printk("skput:under: %p:%d put:%d dev:%s", here, (int)skb->len, sz,
	       net_device_name(skb->dev));
	BUG();
}

void skb_init()
{
	skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0,
					      cache_line_align, skb_headerinit, nullptr);
	if (!skbuff_head_cache)
		panic("cannot create skbuff cache");
	skb_queue_head_init(&skb_head_pool);
}
