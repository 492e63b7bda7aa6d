// Packet buffers on the host: allocation sizes and the head pool, put/push/pull and their bounds,
// queues, clones and copies, growing the head, trimming and pulling non-linear buffers, and the
// byte-range walks (copy, checksum) over linear part, page fragments and fragment list, each
// checked against the same bytes laid out flat.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavro/mmzone.h>
#include <tavro/net/dst.h>
#include <tavro/net/skbuff.h>

#include "host_kernel.h"
#include "host_net.h"

namespace {

constexpr int atomic = 0x20;

class Skbuff : public testing::Test {
protected:
	void SetUp() override
	{
		host::reset();
		hostnet::reset();
		// Once per binary: the head pool carries over from test to test, as it does in the
		// kernel, and nothing it holds is lost.
		static bool started = (skb_init(), true);
		(void)started;
	}
};

// A buffer of headroom, then linear bytes, then page fragments, then a fragment list, with the
// bytes it carries in order in `flat`.
struct layout {
	int headroom;
	int linear;
	std::vector<int> frags;     // sizes
	std::vector<int> fraglist;  // lengths of the members (each linear)
};

struct built {
	skbuff *skb;
	std::vector<uint8_t> flat;      // the packet's bytes
	std::vector<uint8_t> headbytes; // the headroom's bytes
	std::vector<page *> pages;
};

built build(const layout &l)
{
	built b;
	b.skb = alloc_skb((unsigned)(l.headroom + l.linear), atomic);
	skb_reserve(b.skb, (unsigned)l.headroom);
	for (int i = 0; i < l.headroom; i++) {
		b.skb->head[i] = (uint8_t)(0xe0 + i);
		b.headbytes.push_back((uint8_t)(0xe0 + i));
	}
	u8 *p = skb_put(b.skb, (unsigned)l.linear);
	for (int i = 0; i < l.linear; i++) {
		p[i] = (uint8_t)(7 * i + 1);
		b.flat.push_back(p[i]);
	}
	skbuff_data_info *info = skb_shinfo(b.skb);
	for (size_t i = 0; i < l.frags.size(); i++) {
		page *pg = hostnet::new_page((uint8_t)(0x40 + 16 * i));
		b.pages.push_back(pg);
		int off = 3 + (int)i; // fragments do not start at the page's start
		info->frags[i] = {pg, (u16)off, (u16)l.frags[i]};
		info->nr_frags++;
		const uint8_t *bytes = static_cast<uint8_t *>(pg->virtual_address) + off;
		b.flat.insert(b.flat.end(), bytes, bytes + l.frags[i]);
		b.skb->len += (u32)l.frags[i];
		b.skb->data_len += (u32)l.frags[i];
	}
	skbuff **link = &info->frag_list;
	for (size_t i = 0; i < l.fraglist.size(); i++) {
		skbuff *m = alloc_skb((unsigned)l.fraglist[i], atomic);
		u8 *q = skb_put(m, (unsigned)l.fraglist[i]);
		for (int j = 0; j < l.fraglist[i]; j++) {
			q[j] = (uint8_t)(0x90 + 11 * i + 3 * j);
			b.flat.push_back(q[j]);
		}
		*link = m;
		link = &m->next;
		b.skb->len += (u32)l.fraglist[i];
		b.skb->data_len += (u32)l.fraglist[i];
	}
	return b;
}

std::vector<uint8_t> bytes_of(const skbuff *skb)
{
	std::vector<uint8_t> out(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, out.data(), (int)skb->len), 0);
	return out;
}

const layout all_kinds = {16, 9, {5, 7}, {3, 6}};

TEST_F(Skbuff, DataAreaIsRoundedTo32AndChargedWithTheHead)
{
	skbuff *a = alloc_skb(0, atomic), *b = alloc_skb(1, atomic), *c = alloc_skb(33, atomic);
	EXPECT_EQ(b->end - b->head, 32);
	EXPECT_EQ(a->end - a->head, 0);
	EXPECT_EQ(c->end - c->head, 64);
	EXPECT_EQ(b->truesize, a->truesize + 32);
	EXPECT_EQ(a->truesize, sizeof(skbuff));
	EXPECT_EQ(b->len, 0u);
	EXPECT_EQ(b->users, 1);
	EXPECT_EQ(skb_shinfo(b)->dataref, 1);
	EXPECT_EQ(skb_shinfo(b)->nr_frags, 0u);
	EXPECT_EQ(b->head, b->data);
	EXPECT_EQ(b->data, b->tail);
	kfree_skb(a);
	kfree_skb(b);
	kfree_skb(c);
}

// A sleeping allocation (flag 0x10) asked in interrupt context is a caller's fault: the first
// four are reported with the caller's address and fatal; after that the flag is dropped and the
// buffer made without sleeping, with no more reports.
TEST_F(Skbuff, ASleepingAllocationInAnInterruptIsFatalFourTimesThenMadeAtomic)
{
	constexpr int sleeping = 0x10 | atomic;
	host::in_interrupt = true;
	for (int i = 0; i < 4; i++) {
		host::log.clear();
		EXPECT_THROW(alloc_skb(8, sleeping), host_bug_error) << i;
		EXPECT_EQ(host::log.find("<3>alloc_skb called nonatomically from interrupt "), 0u)
			<< host::log;
	}
	host::log.clear();
	skbuff *b = alloc_skb(8, sleeping);
	host::in_interrupt = false;
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(host::log, "");
	EXPECT_EQ(b->end - b->head, 32);
	kfree_skb(b);
}

TEST_F(Skbuff, NoMemoryForTheDataGivesNullAndKeepsTheHead)
{
	skbuff *a = alloc_skb(10, atomic);
	kfree_skb(a); // one head in the pool, with its 32-byte data area
	host::kmalloc_fails = true;
	EXPECT_EQ(alloc_skb(100, atomic), nullptr); // more than the area it kept
	host::kmalloc_fails = false;
	// The head went back to the pool: the next allocation finds it without the cache.
	int allocs = hostnet::cache_allocs;
	skbuff *b = alloc_skb(10, atomic);
	EXPECT_EQ(b, a);
	EXPECT_EQ(hostnet::cache_allocs, allocs);
	kfree_skb(b);
}

// A pooled head keeps a small data area of its own and hands it to the next buffer that fits
// (no kmalloc); the buffer is still exactly the size asked for. A shared or large area is not
// kept.
TEST_F(Skbuff, APooledHeadKeepsASmallDataAreaForTheNextBufferThatFits)
{
	skbuff *a = alloc_skb(40, atomic);
	u8 *area = a->head;
	kfree_skb(a);
	host::kmalloc_fails = true;
	skbuff *b = alloc_skb(1, atomic);
	ASSERT_EQ(b, a);
	EXPECT_EQ(b->head, area);
	EXPECT_EQ(skb_tailroom(b), 32u);
	EXPECT_EQ(b->truesize, 32u + sizeof(skbuff));
	EXPECT_EQ(skb_shinfo(b)->dataref, 1);
	EXPECT_EQ(skb_shinfo(b)->nr_frags, 0u);
	host::kmalloc_fails = false;
	kfree_skb(b);

	struct {
		const char *what;
		int size;
		bool clone;
	} cases[] = {{"an area over 64 bytes", 100, false}, {"an area shared with a clone", 10, true}};
	for (auto &c : cases) {
		skbuff *x = alloc_skb((unsigned)c.size, atomic);
		skbuff *y = c.clone ? skb_clone(x, atomic) : nullptr;
		kfree_skb(x);
		if (y)
			kfree_skb(y);
		host::kmalloc_fails = true;
		EXPECT_EQ(alloc_skb((unsigned)c.size, atomic), nullptr) << c.what;
		host::kmalloc_fails = false;
	}
}

TEST_F(Skbuff, ThePoolKeeps128HeadsAndHandsOutTheLastFreedFirst)
{
	std::vector<skbuff *> v;
	for (int i = 0; i < 200; i++)
		v.push_back(alloc_skb(8, atomic));
	for (skbuff *b : v)
		kfree_skb(b);
	EXPECT_EQ(hostnet::cache_frees, 200 - 128);
	skbuff *again = alloc_skb(8, atomic);
	// The 128th freed went to the pool last; the ones after it went to the cache.
	EXPECT_EQ(again, v[127]);
	EXPECT_EQ(again->next, nullptr);
	EXPECT_EQ(again->list, nullptr);
	kfree_skb(again);
}

// Leaves in a buffer what a layer holding it sets: each of these must be gone when its head is
// used again, whichever way it is.
static dst used_route;
static char used_dev;
void dirty(skbuff *a)
{
	a->cb[5] = 9;
	a->cb[47] = 7;
	a->pkt_type = PACKET_OTHERHOST;
	a->ip_summed = CHECKSUM_UNNECESSARY;
	a->priority = 3;
	a->stamp = {11, 12};
	a->dev = reinterpret_cast<net_device *>(&used_dev);
	used_route.refcount = 1;
	a->dst = &used_route;
}

void expect_reset(const skbuff *b)
{
	EXPECT_EQ(b->cb[5], 0);
	EXPECT_EQ(b->cb[47], 0);
	EXPECT_EQ(b->pkt_type, 0);
	EXPECT_EQ(b->ip_summed, 0);
	EXPECT_EQ(b->priority, 0u);
	EXPECT_EQ(b->stamp.tv_sec, 0);
	EXPECT_EQ(b->dev, nullptr);
	EXPECT_EQ(b->dst, nullptr);
	EXPECT_EQ(b->sk, nullptr);
	EXPECT_EQ(b->destructor, nullptr);
}

TEST_F(Skbuff, AFreedHeadIsResetForItsNextUse)
{
	skbuff *a = alloc_skb(8, atomic);
	dirty(a);
	static int destructed;
	destructed = 0;
	a->destructor = [](skbuff *) { destructed++; };
	kfree_skb(a);
	EXPECT_EQ(destructed, 1);
	EXPECT_EQ(used_route.refcount, 0);
	skbuff *b = alloc_skb(8, atomic);
	ASSERT_EQ(b, a);
	expect_reset(b);
	kfree_skb(b);

	// A head of a clone, freed and then taken by an allocation, is as fresh.
	skbuff *o = alloc_skb(100, atomic);
	dirty(o);
	skbuff *c = skb_clone(o, atomic);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(used_route.refcount, 2);
	kfree_skb(o);
	kfree_skb(c);
	EXPECT_EQ(used_route.refcount, 0);
	skbuff *d = alloc_skb(100, atomic);
	ASSERT_EQ(d, c);
	expect_reset(d);
	kfree_skb(d);
}

// Every kind of buffer, with and without a destructor, alone or with a clone, freed through
// kfree_skb and through __kfree_skb: the destructor runs once, the route's reference goes with
// the head, the pages and the fragment list go with the last data reference, and the head
// comes back reset.
TEST_F(Skbuff, EveryWayOfFreeingRunsTheDestructorOnceAndReleasesWhatTheBufferHolds)
{
	static int destructed;
	const struct {
		const char *what;
		layout l;
	} kinds[] = {{"small linear", {0, 20, {}, {}}},
		     {"large linear", {16, 200, {}, {}}},
		     {"page fragments", {0, 10, {6, 4}, {}}},
		     {"fragment list", {0, 10, {}, {5}}}};
	for (const auto &k : kinds)
		for (bool with_destructor : {false, true})
			for (bool clone : {false, true})
				for (bool direct : {false, true}) {
					SCOPED_TRACE(testing::Message()
						     << k.what << (with_destructor ? ", destructor" : "")
						     << (clone ? ", clone" : "") << (direct ? ", __kfree_skb" : ""));
					built b = build(k.l);
					dirty(b.skb);
					destructed = 0;
					if (with_destructor)
						b.skb->destructor = [](skbuff *) { destructed++; };
					skbuff *c = clone ? skb_clone(b.skb, atomic) : nullptr;
					const int pages_before = hostnet::pages_freed;
					if (direct)
						__kfree_skb(b.skb);
					else
						kfree_skb(b.skb);
					EXPECT_EQ(destructed, with_destructor ? 1 : 0);
					if (c) {
						EXPECT_EQ(used_route.refcount, 1);
						EXPECT_EQ(hostnet::pages_freed, pages_before);
						EXPECT_EQ(bytes_of(c), b.flat);
						kfree_skb(c);
					}
					EXPECT_EQ(used_route.refcount, 0);
					EXPECT_EQ(hostnet::pages_freed, pages_before + (int)k.l.frags.size());
					skbuff *again = alloc_skb(8, atomic);
					ASSERT_EQ(again, c ? c : b.skb);
					expect_reset(again);
					EXPECT_EQ(again->next, nullptr);
					EXPECT_EQ(again->list, nullptr);
					kfree_skb(again);
				}
}

TEST_F(Skbuff, AHeadGivenBackToTheCacheIsInItsConstructedState)
{
	std::vector<skbuff *> v;
	for (int i = 0; i < 129; i++)
		v.push_back(alloc_skb(8, atomic));
	for (int i = 0; i < 128; i++)
		kfree_skb(v[i]);
	// The pool is full: the last one goes to the cache.
	dirty(v[128]);
	kfree_skb(v[128]);
	EXPECT_EQ(hostnet::cache_frees, 1);
	ASSERT_EQ(hostnet::last_cache_free.size(), sizeof(skbuff));
	skbuff freed;
	std::memcpy(static_cast<void *>(&freed), hostnet::last_cache_free.data(), sizeof(skbuff));
	expect_reset(&freed);
	EXPECT_EQ(freed.next, nullptr);
	EXPECT_EQ(freed.prev, nullptr);
	EXPECT_EQ(freed.list, nullptr);
}

TEST_F(Skbuff, PutPushPullAndTheirRooms)
{
	skbuff *b = alloc_skb(64, atomic);
	skb_reserve(b, 16);
	EXPECT_EQ(skb_headroom(b), 16);
	EXPECT_EQ(skb_tailroom(b), 48);
	u8 *t = skb_put(b, 10);
	EXPECT_EQ(t, b->head + 16);
	EXPECT_EQ(b->len, 10u);
	u8 *d = skb_push(b, 14);
	EXPECT_EQ(d, b->head + 2);
	EXPECT_EQ(b->len, 24u);
	EXPECT_EQ(skb_pull(b, 25), nullptr);
	EXPECT_EQ(skb_pull(b, 4), b->head + 6);
	EXPECT_EQ(b->len, 20u);
	skb_trim(b, 30); // longer than the buffer: nothing
	EXPECT_EQ(b->len, 20u);
	skb_trim(b, 5);
	EXPECT_EQ(b->tail, b->data + 5);
	kfree_skb(b);
}

TEST_F(Skbuff, PuttingPastTheEndOrPushingBeforeTheHeadIsFatal)
{
	skbuff *b = alloc_skb(32, atomic);
	skb_put(b, 30);
	EXPECT_THROW(skb_put(b, 3), host_bug_error);
	EXPECT_NE(host::log.find("skput:over: "), std::string::npos);
	EXPECT_NE(host::log.find(":33 put:3 dev:<NULL>"), std::string::npos) << host::log;
	skbuff *c = alloc_skb(32, atomic);
	skb_reserve(c, 4);
	EXPECT_THROW(skb_push(c, 5), host_bug_error);
	EXPECT_NE(host::log.find("skput:under: "), std::string::npos);
	EXPECT_NE(host::log.find(":5 put:5 dev:<NULL>"), std::string::npos) << host::log;
	kfree_skb(b);
	kfree_skb(c);
}

// A non-linear buffer takes no skb_put, and skb_pull may not reach into its fragments (pskb_pull
// is the one that may); a pull of more than the whole buffer is only refused.
TEST_F(Skbuff, PuttingOnOrPullingIntoANonLinearBufferIsFatal)
{
	built b = build({16, 9, {5, 7}, {}});
	EXPECT_THROW(skb_put(b.skb, 1), host_bug_error);
	EXPECT_EQ(skb_pull(b.skb, b.skb->len + 1), nullptr);
	EXPECT_EQ(b.skb->len, 21u);
	EXPECT_NE(skb_pull(b.skb, 9), nullptr); // the whole linear part
	EXPECT_EQ(b.skb->len, 12u);
	EXPECT_THROW(skb_pull(b.skb, 1), host_bug_error);
	b.skb->len += 1; // what the refused pull had taken off
	kfree_skb(b.skb);
}

TEST_F(Skbuff, AQueuedBufferCannotBeFreed)
{
	skb_queue q;
	skb_queue_head_init(&q);
	skbuff *b = alloc_skb(8, atomic);
	skb_queue_tail(&q, b);
	EXPECT_THROW(kfree_skb(b), host_bug_error);
	EXPECT_NE(host::log.find("<4>Warning: kfree_skb passed an skb still on a list"),
		  std::string::npos);
	skb_unlink(b);
	kfree_skb(b);
}

TEST_F(Skbuff, QueueOperationsKeepOrderCountAndOwner)
{
	skb_queue q;
	skb_queue_head_init(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_peek(&q), nullptr);
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	skbuff *a = alloc_skb(8, atomic), *b = alloc_skb(8, atomic), *c = alloc_skb(8, atomic),
	       *d = alloc_skb(8, atomic), *e = alloc_skb(8, atomic);
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_queue_tail(&q, d);
	skb_insert(d, c);  // c before d
	skb_append(d, e);  // e after d
	EXPECT_EQ(skb_queue_len(&q), 5u);
	EXPECT_EQ(skb_peek(&q), a);
	EXPECT_EQ(skb_peek_tail(&q), e);
	EXPECT_EQ(c->list, &q);
	skb_unlink(c);
	EXPECT_EQ(c->list, nullptr);
	skb_unlink(c); // on no queue: nothing
	EXPECT_EQ(skb_queue_len(&q), 4u);
	EXPECT_EQ(skb_dequeue_tail(&q), e);
	std::vector<skbuff *> order;
	while (skbuff *x = skb_dequeue(&q)) {
		EXPECT_EQ(x->next, nullptr);
		EXPECT_EQ(x->list, nullptr);
		order.push_back(x);
	}
	EXPECT_EQ(order, (std::vector<skbuff *>{a, b, d}));
	EXPECT_TRUE(skb_queue_empty(&q));
	for (skbuff *x : {a, b, c, d, e})
		skb_queue_tail(&q, x);
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_queue_len(&q), 0u);
}

TEST_F(Skbuff, CopyBitsReachesIntoTheHeadroomAndRefusesRangesPastTheEnd)
{
	built b = build({16, 20, {}, {}});
	uint8_t out[14];
	ASSERT_EQ(skb_copy_bits(b.skb, -14, out, 14), 0);
	EXPECT_EQ(0, std::memcmp(out, b.headbytes.data() + 2, 14));
	uint8_t untouched[8];
	std::memset(untouched, 0x55, sizeof(untouched));
	EXPECT_EQ(skb_copy_bits(b.skb, 15, untouched, 6), -EFAULT);
	for (uint8_t x : untouched)
		EXPECT_EQ(x, 0x55);
	kfree_skb(b.skb);
}

// Every range of a buffer with all three kinds of storage reads as the flat bytes do.
TEST_F(Skbuff, CopyBitsOfEveryRangeMatchesTheFlatBytes)
{
	built b = build(all_kinds);
	int n = (int)b.flat.size();
	ASSERT_EQ((int)b.skb->len, n);
	for (int off = 0; off <= n; off++)
		for (int len = 0; off + len <= n; len++) {
			std::vector<uint8_t> out(len + 1, 0xcc);
			ASSERT_EQ(skb_copy_bits(b.skb, off, out.data(), len), 0) << off << "+" << len;
			ASSERT_EQ(0, std::memcmp(out.data(), b.flat.data() + off, len)) << off << "+" << len;
			ASSERT_EQ(out[len], 0xcc);
		}
	std::vector<uint8_t> out(n + 1);
	EXPECT_EQ(skb_copy_bits(b.skb, 1, out.data(), n), -EFAULT);
	kfree_skb(b.skb);
	EXPECT_EQ(hostnet::pages_freed, 2);
}

// The sum of pieces that start at odd positions is the sum of the flat bytes.
TEST_F(Skbuff, ChecksumOfEveryRangeMatchesTheFlatSum)
{
	built b = build(all_kinds); // linear 9 bytes: the first fragment starts at an odd position
	int n = (int)b.flat.size();
	for (int off = 0; off <= n; off++)
		for (int len = 0; off + len <= n; len++) {
			u32 sum = skb_checksum(b.skb, off, len, 0);
			ASSERT_EQ(hostnet::fold(sum), hostnet::rfc1071_sum(b.flat.data() + off, len))
				<< off << "+" << len;
			std::vector<uint8_t> out(len + 1, 0xcc);
			u32 sum2 = skb_copy_and_csum_bits(b.skb, off, out.data(), len, 0);
			ASSERT_EQ(hostnet::fold(sum2), hostnet::fold(sum));
			ASSERT_EQ(0, std::memcmp(out.data(), b.flat.data() + off, len));
		}
	EXPECT_THROW(skb_checksum(b.skb, 1, n, 0), host_bug_error);
	kfree_skb(b.skb);
}

TEST_F(Skbuff, CopyAndChecksumForADeviceFillsTheDeferredChecksum)
{
	built b = build({16, 24, {8}, {}});
	b.skb->ip_summed = CHECKSUM_HW;
	b.skb->h = b.skb->data + 4; // the transport header
	b.skb->csum = 6;            // its checksum field, from the transport header
	b.skb->data[10] = b.skb->data[11] = 0;
	b.flat[10] = b.flat[11] = 0;
	std::vector<uint8_t> out(b.skb->len);
	skb_copy_and_csum_dev(b.skb, out.data());
	uint16_t stored;
	std::memcpy(&stored, &out[10], 2);
	EXPECT_EQ(stored, (uint16_t)~hostnet::rfc1071_sum(b.flat.data() + 4, b.flat.size() - 4));
	// With the stored sum the range sums to all ones, as a receiver checks it.
	EXPECT_EQ(hostnet::rfc1071_sum(out.data() + 4, out.size() - 4), 0xffff);
	kfree_skb(b.skb);
}

TEST_F(Skbuff, ACloneKeepsTheSharedDataAliveUntilItGoes)
{
	built b = build({0, 10, {6}, {}});
	skbuff *c = skb_clone(b.skb, atomic);
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(skb_cloned(b.skb));
	EXPECT_TRUE(skb_cloned(c));
	EXPECT_EQ(c->data, b.skb->data);
	EXPECT_EQ(skb_shinfo(c)->dataref, 2);
	kfree_skb(b.skb);
	EXPECT_EQ(hostnet::pages_freed, 0);
	EXPECT_FALSE(skb_cloned(c)); // the only head left
	EXPECT_EQ(bytes_of(c), b.flat);
	kfree_skb(c);
	EXPECT_EQ(hostnet::pages_freed, 1);
}

TEST_F(Skbuff, ACloneCopiesTheHeaderButNotTheOwnerOrDestructor)
{
	skbuff *b = alloc_skb(32, atomic);
	skb_put(b, 12);
	b->cb[0] = 42;
	b->protocol = 0x0008;
	b->sk = reinterpret_cast<sock *>(0x1234);
	b->destructor = [](skbuff *s) { s->sk = nullptr; };
	skbuff *c = skb_clone(b, atomic);
	EXPECT_EQ(c->cb[0], 42);
	EXPECT_EQ(c->protocol, 0x0008);
	EXPECT_EQ(c->sk, nullptr);
	EXPECT_EQ(c->destructor, nullptr);
	EXPECT_EQ(c->users, 1);
	kfree_skb(c);
	kfree_skb(b);
}

// Every field of the head but the queue links, the owner, the users and the destructor is the
// clone's too, whatever head (pooled with or without a kept data area, or a fresh one) it gets.
TEST_F(Skbuff, ACloneCopiesEveryOtherFieldOfTheHead)
{
	std::vector<skbuff *> pooled;
	for (int kept = 0; kept < 3; kept++) {
		SCOPED_TRACE(testing::Message() << "case " << kept);
		if (kept == 1) {
			// The next pooled head keeps a small data area.
			kfree_skb(alloc_skb(16, atomic));
		} else if (kept == 2) {
			// The pool is empty: the clone's head comes from the cache.
			while (skbuff *h = alloc_skb(0, atomic))
				if (pooled.push_back(h), pooled.size() > 200)
					break;
		}
		skbuff *b = alloc_skb(64, atomic);
		skb_reserve(b, 8);
		skb_put(b, 20);
		b->stamp = {0x1234, 0x5678};
		b->dev = reinterpret_cast<net_device *>(0x1010);
		b->h = b->data + 4;
		b->nh = b->data + 2;
		b->mac = b->data + 1;
		for (unsigned i = 0; i < sizeof(b->cb); i++)
			b->cb[i] = (char)(i * 5 + 1);
		dst route{};
		route.refcount = 1;
		b->dst = &route;
		b->csum = 0xdeadbeef;
		b->pkt_type = PACKET_LOOPBACK;
		b->ip_summed = CHECKSUM_UNNECESSARY;
		b->priority = 6;
		b->protocol = 0x0608;
		b->truesize += 3;
		b->sk = reinterpret_cast<sock *>(0x2020);
		b->destructor = [](skbuff *s) { s->sk = nullptr; };
		skb_get(b);

		skbuff *c = skb_clone(b, atomic);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->next, nullptr);
		EXPECT_EQ(c->prev, nullptr);
		EXPECT_EQ(c->list, nullptr);
		EXPECT_EQ(c->sk, nullptr);
		EXPECT_EQ(c->stamp.tv_sec, 0x1234);
		EXPECT_EQ(c->stamp.tv_usec, 0x5678);
		EXPECT_EQ(c->dev, b->dev);
		EXPECT_EQ(c->h, b->h);
		EXPECT_EQ(c->nh, b->nh);
		EXPECT_EQ(c->mac, b->mac);
		EXPECT_EQ(c->dst, &route);
		EXPECT_EQ(route.refcount, 2); // the clone holds a reference of its own
		EXPECT_EQ(std::memcmp(c->cb, b->cb, sizeof(b->cb)), 0);
		EXPECT_EQ(c->len, 20u);
		EXPECT_EQ(c->data_len, 0u);
		EXPECT_EQ(c->csum, 0xdeadbeefu);
		EXPECT_EQ(c->cloned, 1);
		EXPECT_EQ(b->cloned, 1);
		EXPECT_EQ(c->pkt_type, PACKET_LOOPBACK);
		EXPECT_EQ(c->ip_summed, CHECKSUM_UNNECESSARY);
		EXPECT_EQ(c->priority, 6u);
		EXPECT_EQ(c->users, 1);
		EXPECT_EQ(b->users, 2);
		EXPECT_EQ(c->protocol, 0x0608);
		EXPECT_EQ(c->truesize, b->truesize);
		EXPECT_EQ(c->head, b->head);
		EXPECT_EQ(c->data, b->data);
		EXPECT_EQ(c->tail, b->tail);
		EXPECT_EQ(c->end, b->end);
		EXPECT_EQ(c->destructor, nullptr);
		EXPECT_EQ(skb_shinfo(b)->dataref, 2);
		b->destructor = nullptr;
		b->sk = nullptr;
		kfree_skb(c);
		kfree_skb(b);
		kfree_skb(b);
	}
	for (skbuff *h : pooled)
		kfree_skb(h);
}

TEST_F(Skbuff, CopiesAreLinearAndPrivateOrShareWhatTheySay)
{
	built b = build(all_kinds);
	b.skb->nh = b.skb->data + 2;
	skbuff *full = skb_copy(b.skb, atomic);
	EXPECT_EQ(full->data_len, 0u);
	EXPECT_EQ(skb_headroom(full), 16);
	EXPECT_EQ(bytes_of(full), b.flat);
	EXPECT_EQ(0, std::memcmp(full->head, b.headbytes.data(), 16));
	EXPECT_EQ(full->nh, full->data + 2);

	skbuff *part = pskb_copy(b.skb, atomic);
	EXPECT_EQ(part->data_len, b.skb->data_len);
	EXPECT_NE(part->data, b.skb->data);
	EXPECT_EQ(skb_shinfo(part)->frags[0].page, b.pages[0]);
	EXPECT_EQ(hostnet::page_refs(b.pages[0]), 2);
	EXPECT_EQ(skb_shinfo(part)->frag_list, skb_shinfo(b.skb)->frag_list);
	EXPECT_EQ(skb_shinfo(b.skb)->frag_list->users, 2);
	EXPECT_EQ(bytes_of(part), b.flat);

	skbuff *wide = skb_copy_expand(b.skb, 40, 10, atomic);
	EXPECT_EQ(skb_headroom(wide), 40);
	EXPECT_GE(skb_tailroom(wide), 10);
	EXPECT_EQ(bytes_of(wide), b.flat);

	kfree_skb(b.skb);
	EXPECT_EQ(hostnet::pages_freed, 0); // the partial copy still holds them
	kfree_skb(part);
	EXPECT_EQ(hostnet::pages_freed, 2);
	kfree_skb(full);
	kfree_skb(wide);
}

TEST_F(Skbuff, ExpandingTheHeadMovesThePointersAndMakesTheDataPrivate)
{
	built b = build({8, 12, {4}, {}});
	b.skb->h = b.skb->data + 3;
	skbuff *c = skb_clone(b.skb, atomic);
	ASSERT_EQ(pskb_expand_head(b.skb, 32, 16, atomic), 0);
	EXPECT_FALSE(b.skb->cloned);
	EXPECT_EQ(skb_headroom(b.skb), 40);
	EXPECT_EQ(b.skb->h, b.skb->data + 3);
	EXPECT_NE(b.skb->data, c->data);
	EXPECT_EQ(bytes_of(b.skb), b.flat);
	EXPECT_EQ(bytes_of(c), b.flat);
	EXPECT_EQ(skb_shinfo(c)->dataref, 1);
	EXPECT_EQ(hostnet::page_refs(b.pages[0]), 2);
	kfree_skb(c);
	EXPECT_THROW(
		{
			skb_get(b.skb);
			pskb_expand_head(b.skb, 0, 0, atomic);
		},
		host_bug_error);
	kfree_skb(b.skb);
	kfree_skb(b.skb);
	EXPECT_EQ(hostnet::pages_freed, 1);
}

TEST_F(Skbuff, ReallocatingHeadroomCopiesOrExpandsAClone)
{
	built b = build({16, 10, {}, {}});
	skbuff *same = skb_realloc_headroom(b.skb, 8);
	EXPECT_EQ(skb_headroom(same), 16);
	EXPECT_NE(same->data, b.skb->data);
	EXPECT_EQ(bytes_of(same), b.flat);
	skbuff *more = skb_realloc_headroom(b.skb, 20);
	EXPECT_EQ(skb_headroom(more), 16 + 32); // the missing 4 rounded up to 32
	EXPECT_EQ(bytes_of(more), b.flat);
	EXPECT_EQ(skb_shinfo(b.skb)->dataref, 1); // the clone made its own data
	for (skbuff *x : {b.skb, same, more})
		kfree_skb(x);
}

TEST_F(Skbuff, LinearizeGathersEveryByteIntoOneArea)
{
	built b = build(all_kinds);
	ASSERT_EQ(skb_linearize(b.skb, atomic), 0);
	EXPECT_EQ(b.skb->data_len, 0u);
	EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 0u);
	EXPECT_EQ(skb_shinfo(b.skb)->frag_list, nullptr);
	EXPECT_EQ(skb_headroom(b.skb), 16);
	EXPECT_EQ(b.skb->tail - b.skb->data, (long)b.flat.size());
	EXPECT_EQ(0, std::memcmp(b.skb->data, b.flat.data(), b.flat.size()));
	EXPECT_EQ(hostnet::pages_freed, 2);
	kfree_skb(b.skb);
}

struct trim_case {
	const char *name;
	layout l;
	unsigned to;
	unsigned frags_left;
	bool fraglist_left;
};

class SkbuffTrim : public Skbuff, public testing::WithParamInterface<trim_case> {};

TEST_P(SkbuffTrim, KeepsExactlyTheFirstBytes)
{
	const trim_case &t = GetParam();
	built b = build(t.l);
	ASSERT_EQ(pskb_trim(b.skb, t.to), 0);
	EXPECT_EQ(b.skb->len, t.to);
	EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, t.frags_left);
	EXPECT_EQ(skb_shinfo(b.skb)->frag_list != nullptr, t.fraglist_left);
	std::vector<uint8_t> want(b.flat.begin(), b.flat.begin() + t.to);
	EXPECT_EQ(bytes_of(b.skb), want);
	EXPECT_EQ(hostnet::pages_freed, (int)(t.l.frags.size() - t.frags_left));
	kfree_skb(b.skb);
	EXPECT_EQ(hostnet::pages_freed, (int)t.l.frags.size());
}

// all_kinds: linear 9, fragments 5 and 7 (bytes 9..21), fragment list 3 and 6 (21..30).
const trim_case trim_cases[] = {
	{"InsideTheLinearPart", all_kinds, 4, 0, false},
	{"AtTheEndOfTheLinearPart", all_kinds, 9, 0, false},
	{"InsideTheFirstFragment", all_kinds, 11, 1, true},
	{"AtAFragmentBoundary", all_kinds, 14, 1, true},
	{"InsideTheSecondFragment", all_kinds, 20, 2, true},
	{"InsideTheFragmentList", all_kinds, 25, 2, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, SkbuffTrim, testing::ValuesIn(trim_cases),
			 [](const testing::TestParamInfo<trim_case> &i) { return std::string(i.param.name); });

TEST_F(Skbuff, TrimmingInsideTheLinearPartLeavesALinearBuffer)
{
	built b = build(all_kinds);
	ASSERT_EQ(___pskb_trim(b.skb, 4, 0), 0);
	EXPECT_EQ(b.skb->data_len, 0u);
	EXPECT_EQ(b.skb->tail, b.skb->data + 4);
	EXPECT_EQ(skb_tailroom(b.skb), (int)(b.skb->end - b.skb->tail));
	kfree_skb(b.skb);
}

TEST_F(Skbuff, TrimmingSharedDataMakesItPrivateFirst)
{
	built b = build({0, 9, {5, 7}, {}});
	skbuff *c = skb_clone(b.skb, atomic);
	ASSERT_EQ(pskb_trim(b.skb, 11), 0);
	EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 1u);
	EXPECT_EQ(skb_shinfo(b.skb)->frags[0].size, 2);
	// The clone still sees all of it.
	EXPECT_EQ(skb_shinfo(c)->nr_frags, 2u);
	EXPECT_EQ(bytes_of(c), b.flat);
	// Without permission to reallocate, trimming shared data is a caller's error.
	skbuff *d = skb_clone(c, atomic);
	EXPECT_THROW(___pskb_trim(c, 12, 0), host_bug_error);
	kfree_skb(d);
	kfree_skb(c);
	kfree_skb(b.skb);
	EXPECT_EQ(hostnet::pages_freed, 2);
}

TEST_F(Skbuff, TrimmingSharedDataWithoutMemoryChangesNothing)
{
	built b = build({0, 9, {5, 7}, {}});
	skbuff *c = skb_clone(b.skb, atomic);
	host::kmalloc_fails = true;
	EXPECT_EQ(pskb_trim(b.skb, 11), -ENOMEM);
	host::kmalloc_fails = false;
	EXPECT_EQ(b.skb->len, 21u);
	EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 2u);
	EXPECT_EQ(bytes_of(b.skb), b.flat);
	kfree_skb(c);
	kfree_skb(b.skb);
}

TEST_F(Skbuff, PullingTheTailReallocatesWithSpareRoom)
{
	built b = build({0, 22, {30}, {}}); // area of 32: 10 bytes of tailroom
	long before = b.skb->end - b.skb->head;
	ASSERT_EQ(b.skb->end - b.skb->tail, 10);
	ASSERT_NE(__pskb_pull_tail(b.skb, 20), nullptr);
	EXPECT_EQ(b.skb->end - b.skb->head, SKB_DATA_ALIGN(before + 10 + 128));
	EXPECT_EQ(skb_headlen(b.skb), 42u);
	EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 1u);
	EXPECT_EQ(skb_shinfo(b.skb)->frags[0].size, 10);
	EXPECT_EQ(bytes_of(b.skb), b.flat);
	kfree_skb(b.skb);
	EXPECT_EQ(hostnet::pages_freed, 1);
}

TEST_F(Skbuff, PullingDropsWholeFragmentsAndShiftsThePartOne)
{
	built b = build({0, 4, {5, 7, 3}, {}});
	ASSERT_TRUE(pskb_may_pull(b.skb, 12)); // 4 linear, 5 whole, 3 of 7
	EXPECT_EQ(skb_headlen(b.skb), 12u);
	EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 2u);
	EXPECT_EQ(skb_shinfo(b.skb)->frags[0].size, 4);
	EXPECT_EQ(skb_shinfo(b.skb)->frags[0].page_offset, 4 + 3);
	EXPECT_EQ(bytes_of(b.skb), b.flat);
	EXPECT_EQ(hostnet::pages_freed, 1);
	EXPECT_FALSE(pskb_may_pull(b.skb, 20));
	ASSERT_NE(pskb_pull(b.skb, 13), nullptr);
	EXPECT_EQ(b.skb->len, 6u);
	std::vector<uint8_t> rest(b.flat.begin() + 13, b.flat.end());
	EXPECT_EQ(bytes_of(b.skb), rest);
	kfree_skb(b.skb);
}

TEST_F(Skbuff, PullingIntoTheFragmentListClonesASharedMember)
{
	built b = build({0, 2, {3}, {4, 6}});
	skbuff *second = skb_shinfo(b.skb)->frag_list->next;
	skb_get(second); // someone else holds it too
	ASSERT_NE(__pskb_pull_tail(b.skb, 3 + 4 + 2), nullptr);
	EXPECT_EQ(skb_headlen(b.skb), 11u);
	EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 0u);
	skbuff *m = skb_shinfo(b.skb)->frag_list;
	ASSERT_NE(m, nullptr);
	EXPECT_NE(m, second);          // a clone took its place
	EXPECT_EQ(m->len, 4u);
	EXPECT_EQ(second->len, 6u);    // the shared member is untouched
	EXPECT_EQ(second->users, 1);   // the list's reference went with the clone
	EXPECT_EQ(bytes_of(b.skb), b.flat);
	kfree_skb(b.skb);
	kfree_skb(second);
}

} // namespace
