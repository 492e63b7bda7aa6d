// Packet buffers: the head record, its data area with the shared trailer of page fragments and
// fragment list, the queue of buffers, and the small operations every network layer uses.
#pragma once

#include <asm/irq_leaf.h>
#include <tavro/time.h>
#include <tavro/types.h>

#ifndef TAVRO_HOST_TEST
#include <asm/bug.h>
#else
// A host unit test catches a BUG as a call, with the same file and line (tests/unit/host).
[[noreturn]] void host_bug(const char *file, int line);
#ifndef BUG
#define BUG() host_bug(__FILE_NAME__, __LINE__)
#endif
#endif

struct dst;
struct net_device;
struct page;
struct sock;
struct skbuff;
struct skb_queue;

// Page fragments one data area can carry.
#define MAX_SKB_FRAGS 6
// Data sizes are rounded to this, so that the trailer after them is aligned.
#define SKB_DATA_ALIGN_BYTES 32
#define SKB_DATA_ALIGN(n) (((n) + (SKB_DATA_ALIGN_BYTES - 1)) & ~(SKB_DATA_ALIGN_BYTES - 1))

// pkt_type: who the packet is for.
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4 // a copy of an outgoing frame, seen by a tap
#define PACKET_LOOPBACK 5

// ip_summed: what is known of the checksum.
#define CHECKSUM_NONE 0
#define CHECKSUM_HW 1 // received: the sum is in csum; sent: the device is to fill it in
#define CHECKSUM_UNNECESSARY 2

// One page fragment of a data area.
struct skb_frag {
	struct page *page;
	u16 page_offset;
	u16 size;
};

// The trailer at `end` of every data area; shared by the heads that share the data.
struct skbuff_data_info {
	s32 dataref;        // heads that share this data area; changed with interrupts masked
	u32 nr_frags;       // page fragments in use, 0 to MAX_SKB_FRAGS
	skbuff *frag_list;  // further buffers carrying the rest of the data, linked by next
	skb_frag frags[MAX_SKB_FRAGS];
};

// A packet buffer's head. The packet's bytes, in order: the linear part (data to tail), the
// page fragments in index order, the buffers of the fragment list in chain order. Invariants:
// head <= data <= tail <= end, and tail - data == len - data_len.
struct skbuff {
	skbuff *next;        // queue links: the first two words, as in skb_queue
	skbuff *prev;
	skb_queue *list;     // the queue the buffer is on; a queued buffer must not be freed
	struct sock *sk;     // the sock it is charged to
	timeval stamp;       // time of reception
	net_device *dev;     // the device it arrived on or leaves by
	u8 *h;               // transport header
	u8 *nh;              // network header
	u8 *mac;             // link-layer header
	struct dst *dst;     // destination entry; the buffer holds one reference
	char cb[48];         // control block of the layer that holds the buffer
	u32 len;             // bytes in all: linear, page fragments and fragment list
	u32 data_len;        // bytes outside the linear part
	u32 csum;            // see ip_summed
	u8 cloned;           // the data area may be shared with another head
	u8 pkt_type;         // PACKET_*
	u8 ip_summed;        // CHECKSUM_*
	u32 priority;        // queueing priority
	s32 users;           // references to this head; changed with interrupts masked
	u16 protocol;        // link-layer protocol, network order
	u32 truesize;        // bytes charged for it: data area, head record, page data
	u8 *head;            // the data area
	u8 *data;
	u8 *tail;
	u8 *end;             // where the trailer starts
	void (*destructor)(skbuff *skb); // run once when the head is freed
};
static_assert(sizeof(((skbuff *)nullptr)->cb) == 48);
static_assert(__builtin_offsetof(skbuff, next) == 0);

// A queue of buffers: a ring anchored at the queue itself, whose first two words sit where a
// buffer's next and prev do. Its operations mask interrupts (the __ forms leave that to the
// caller), since the receive softirq and interrupt handlers queue buffers too.
struct skb_queue {
	skbuff *next; // first buffer, or the queue itself
	skbuff *prev; // last buffer, or the queue itself
	u32 qlen;
};
static_assert(__builtin_offsetof(skb_queue, prev) == __builtin_offsetof(skbuff, prev));

// The two link words as both records have them: the ring operations reach either record through
// this, so an anchor may stand at either end of a link.
struct __attribute__((may_alias)) skb_ring {
	skbuff *next;
	skbuff *prev;
};
inline skb_ring *skb_ring_of(skbuff *b)
{
	return reinterpret_cast<skb_ring *>(b);
}
// The queue as a member of its own ring.
inline skbuff *skb_queue_anchor(skb_queue *q)
{
	return reinterpret_cast<skbuff *>(q);
}

// The trailer of a buffer's data area.
inline skbuff_data_info *skb_shinfo(const skbuff *skb)
{
	return reinterpret_cast<skbuff_data_info *>(skb->end);
}

// --- allocation and release (skbuff.cpp) ---------------------------------------------------------

// The heads kept for reuse: at most sysctl_hot_list_len (net.core "hot_list_length").
extern int sysctl_hot_list_len;

// A buffer of size bytes (rounded up to 32) of empty data area, len 0, one user; null when
// either allocation fails. A sleeping priority from interrupt or bottom-half context is a
// caller's error (reported, then the allocation goes on without sleeping).
skbuff *alloc_skb(unsigned size, int priority);
// Frees a head whose users reached 0: its dst reference, destructor, data and the head itself.
void __kfree_skb(skbuff *skb);
// __kfree_skb for a caller that has looked at the destructor: only a buffer with one needs a
// frame for its call, the other is freed without; destructor is skb's, as the caller read it.
void __kfree_skb_with_destructor(skbuff *skb, void (*destructor)(skbuff *skb));
void __kfree_skb_no_destructor(skbuff *skb);
// The slab constructor of heads, and the reset of every head that is freed.
void skb_headerinit(void *p, struct kmem_cache *cache, unsigned long flags);
// Drops the data area's reference: the last one frees page fragments, fragment list and data.
void skb_release_data(skbuff *skb);
// Boot: the head cache and the pool.
void skb_init();

// Sharing and copying; each returns null (or -ENOMEM) and changes nothing on failure.
skbuff *skb_clone(skbuff *skb, int priority);
skbuff *skb_copy(const skbuff *skb, int priority);
skbuff *pskb_copy(skbuff *skb, int priority);
skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, int priority);
skbuff *skb_realloc_headroom(skbuff *skb, unsigned headroom);
int pskb_expand_head(skbuff *skb, int nhead, int ntail, int priority);
int skb_linearize(skbuff *skb, int priority);

// Trimming and pulling of non-linear buffers.
int ___pskb_trim(skbuff *skb, unsigned len, int realloc);
u8 *__pskb_pull_tail(skbuff *skb, int delta);

// Byte ranges from data + offset (offset may be negative, into the headroom).
int skb_copy_bits(const skbuff *skb, int offset, void *to, int len);
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum);
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to);

// Fatal reports of the bounds checks below (caller: the address of the offending call).
[[noreturn]] void skb_over_panic(skbuff *skb, int len, void *here);
[[noreturn]] void skb_under_panic(skbuff *skb, int len, void *here);

// --- the small operations -----------------------------------------------------------------------

// __kfree_skb, its half chosen here: the test costs the call no more than it saves there.
[[gnu::always_inline]] inline void kfree_skb_last(skbuff *skb)
{
	if (void (*destructor)(skbuff *) = skb->destructor)
		__kfree_skb_with_destructor(skb, destructor);
	else
		__kfree_skb_no_destructor(skb);
}

inline void kfree_skb(skbuff *skb)
{
	if (skb->users == 1) {
		kfree_skb_last(skb);
		return;
	}
	bool last;
	{
		irq_leaf_guard g;
		last = --skb->users == 0;
	}
	if (last)
		__kfree_skb(skb);
}

inline skbuff *skb_get(skbuff *skb)
{
	irq_leaf_guard g;
	skb->users++;
	return skb;
}

inline bool skb_shared(const skbuff *skb)
{
	return skb->users != 1;
}
inline bool skb_cloned(const skbuff *skb)
{
	return skb->cloned && skb_shinfo(skb)->dataref != 1;
}
inline bool skb_is_nonlinear(const skbuff *skb)
{
	return skb->data_len != 0;
}
inline unsigned skb_headlen(const skbuff *skb)
{
	return skb->len - skb->data_len;
}
inline int skb_headroom(const skbuff *skb)
{
	return (int)(skb->data - skb->head);
}
inline int skb_tailroom(const skbuff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
inline void skb_reserve(skbuff *skb, unsigned len)
{
	skb->data += len;
	skb->tail += len;
}

inline u8 *__skb_put(skbuff *skb, unsigned len)
{
	u8 *tmp = skb->tail;
	if (skb_is_nonlinear(skb))
		BUG();
	skb->tail += len;
	skb->len += len;
	return tmp;
}
inline u8 *skb_put(skbuff *skb, unsigned len)
{
	u8 *tmp = skb->tail;
	if (skb_is_nonlinear(skb))
		BUG();
	skb->tail += len;
	skb->len += len;
	if (skb->tail > skb->end)
		skb_over_panic(skb, (int)len, __builtin_return_address(0));
	return tmp;
}

inline u8 *__skb_push(skbuff *skb, unsigned len)
{
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
inline u8 *skb_push(skbuff *skb, unsigned len)
{
	skb->data -= len;
	skb->len += len;
	if (skb->data < skb->head)
		skb_under_panic(skb, (int)len, __builtin_return_address(0));
	return skb->data;
}

inline u8 *__skb_pull(skbuff *skb, unsigned len)
{
	skb->len -= len;
	if (skb->len < skb->data_len)
		BUG();
	return skb->data += len;
}
inline u8 *skb_pull(skbuff *skb, unsigned len)
{
	return len > skb->len ? nullptr : __skb_pull(skb, len);
}

inline u8 *__pskb_pull(skbuff *skb, unsigned len)
{
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
		return nullptr;
	skb->len -= len;
	return skb->data += len;
}
inline u8 *pskb_pull(skbuff *skb, unsigned len)
{
	return len > skb->len ? nullptr : __pskb_pull(skb, len);
}
inline bool pskb_may_pull(skbuff *skb, unsigned len)
{
	if (len <= skb_headlen(skb))
		return true;
	if (len > skb->len)
		return false;
	return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}

inline void __skb_trim(skbuff *skb, unsigned len)
{
	if (!skb_is_nonlinear(skb)) {
		skb->len = len;
		skb->tail = skb->data + len;
	} else {
		___pskb_trim(skb, len, 0);
	}
}
inline void skb_trim(skbuff *skb, unsigned len)
{
	if (skb->len > len)
		__skb_trim(skb, len);
}
inline int __pskb_trim(skbuff *skb, unsigned len)
{
	if (!skb_is_nonlinear(skb)) {
		skb->len = len;
		skb->tail = skb->data + len;
		return 0;
	}
	return ___pskb_trim(skb, len, 1);
}
inline int pskb_trim(skbuff *skb, unsigned len)
{
	return len < skb->len ? __pskb_trim(skb, len) : 0;
}

// --- queues -------------------------------------------------------------------------------------

inline void skb_queue_head_init(skb_queue *q)
{
	q->prev = q->next = skb_queue_anchor(q);
	q->qlen = 0;
}
inline bool skb_queue_empty(const skb_queue *q)
{
	return q->next == reinterpret_cast<const skbuff *>(q);
}
inline u32 skb_queue_len(const skb_queue *q)
{
	return q->qlen;
}
inline skbuff *skb_peek(skb_queue *q)
{
	skbuff *b = q->next;
	return b == skb_queue_anchor(q) ? nullptr : b;
}
inline skbuff *skb_peek_tail(skb_queue *q)
{
	skbuff *b = q->prev;
	return b == skb_queue_anchor(q) ? nullptr : b;
}

// Links b between prev and next (either may be the anchor).
inline void __skb_link(skbuff *b, skbuff *prev, skbuff *next, skb_queue *q)
{
	b->list = q;
	b->next = next;
	b->prev = prev;
	skb_ring_of(next)->prev = b;
	skb_ring_of(prev)->next = b;
	q->qlen++;
}
inline void __skb_unlink(skbuff *b, skb_queue *q)
{
	q->qlen--;
	skbuff *next = b->next, *prev = b->prev;
	b->next = b->prev = nullptr;
	b->list = nullptr;
	skb_ring_of(next)->prev = prev;
	skb_ring_of(prev)->next = next;
}

inline void __skb_queue_head(skb_queue *q, skbuff *b)
{
	__skb_link(b, skb_queue_anchor(q), q->next, q);
}
inline void skb_queue_head(skb_queue *q, skbuff *b)
{
	irq_leaf_guard g;
	__skb_queue_head(q, b);
}
inline void __skb_queue_tail(skb_queue *q, skbuff *b)
{
	__skb_link(b, q->prev, skb_queue_anchor(q), q);
}
inline void skb_queue_tail(skb_queue *q, skbuff *b)
{
	irq_leaf_guard g;
	__skb_queue_tail(q, b);
}

inline skbuff *__skb_dequeue(skb_queue *q)
{
	skbuff *b = skb_peek(q);
	if (b)
		__skb_unlink(b, q);
	return b;
}
inline skbuff *skb_dequeue(skb_queue *q)
{
	// A queue seen empty is answered without masking interrupts: one word read is whole, and
	// a buffer queued just after is the same as one queued just after the masked look.
	if (skb_queue_empty(q))
		return nullptr;
	irq_leaf_guard g;
	return __skb_dequeue(q);
}
inline skbuff *__skb_dequeue_tail(skb_queue *q)
{
	skbuff *b = skb_peek_tail(q);
	if (b)
		__skb_unlink(b, q);
	return b;
}
inline skbuff *skb_dequeue_tail(skb_queue *q)
{
	irq_leaf_guard g;
	return __skb_dequeue_tail(q);
}

// New before / after old, on old's queue.
inline void __skb_insert(skbuff *newsk, skbuff *old)
{
	__skb_link(newsk, old->prev, old, old->list);
}
inline void skb_insert(skbuff *old, skbuff *newsk)
{
	irq_leaf_guard g;
	__skb_insert(newsk, old);
}
inline void __skb_append(skbuff *old, skbuff *newsk)
{
	__skb_link(newsk, old, old->next, old->list);
}
inline void skb_append(skbuff *old, skbuff *newsk)
{
	irq_leaf_guard g;
	__skb_append(old, newsk);
}

// Unlinks b from the queue it is on; nothing when it is on none.
inline void skb_unlink(skbuff *b)
{
	irq_leaf_guard g;
	if (b->list)
		__skb_unlink(b, b->list);
}

inline void __skb_queue_purge(skb_queue *q)
{
	while (skbuff *b = __skb_dequeue(q))
		kfree_skb(b);
}
inline void skb_queue_purge(skb_queue *q)
{
	// skb_dequeue answers an empty queue without masking: most purged queues are empty.
	while (skbuff *b = skb_dequeue(q))
		kfree_skb(b);
}

// The 16-bit ones'-complement addition of two partial sums, the second taken over bytes that
// start at offset of the range: an odd start swaps its bytes within each half.
inline u32 csum_block_add(u32 csum, u32 csum2, int offset)
{
	if (offset & 1)
		csum2 = ((csum2 & 0x00FF00FF) << 8) + ((csum2 >> 8) & 0x00FF00FF);
	csum += csum2;
	return csum + (csum < csum2);
}

// The walks of skb_copy_bits and its kin (and of the datagram copies) report a broken fragment
// geometry with the network code's non-fatal assertion message, naming the file as given, and
// go on.
void net_assert_failed(const char *cond, const char *where, int line);
#define NET_ASSERT(where, cond)                                                \
	do {                                                                   \
		if (!(cond))                                                   \
			net_assert_failed(#cond, where, __LINE__);             \
	} while (0)
