// The slab allocator on the host: the general caches and kmalloc's size classes, slab list
// movements, colouring, constructors, the caller errors that are BUGs, destruction, shrinking,
// the reaper and /proc/slabinfo.
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <tavro/errno.h>
#include <tavro/slab.h>

#include "machine.h"

namespace {

// The link fields of a page record double as back pointers, which lets the tests go from a plain
// object to its cache and its slab header. With these, the tests drive the allocator through its
// public calls and then look straight at its lists, counters and log. The general caches, kmalloc
// and the list movements come first, then constructors, caller errors and teardown. The reaper
// tests start from a smaller setup of their own, and the slabinfo checks come last.
kmem_cache *cache_of(const void *obj)
{
	// A slab page's list link holds its cache.
	return reinterpret_cast<kmem_cache *>(virt_to_page(reinterpret_cast<unsigned long>(obj))->list.next);
}
slab *slab_of(const void *obj)
{
	// The other half of the same link holds the slab header, which may lie in the slab itself or
	// in another cache.
	return reinterpret_cast<slab *>(virt_to_page(reinterpret_cast<unsigned long>(obj))->list.prev);
}
kmem_cache *next_cache(kmem_cache *c)
{
	// The chain links point at the link member inside each record, so item_of turns one back into
	// its cache. The chain is a ring through cache_cache, so walks stop when they meet it again.
	return list<kmem_cache, &kmem_cache::next>::item_of(c->next.next);
}

using SlabTest = BootedTest;

// New caches are linked in right behind cache_cache, so the walk meets them in reverse order of
// creation: largest size first, and within a size the DMA cache before the plain one.
TEST_F(SlabTest, GeneralCachesFollowCacheCacheNewestFirst)
{
	kmem_cache *c = next_cache(&cache_cache);
	for (unsigned row = nr_cache_sizes; row-- > 0;) {
		const std::string size = std::to_string(cache_sizes[row].cs_size);
		EXPECT_EQ(c->name, "size-" + size + "(DMA)");
		EXPECT_EQ(c, cache_sizes[row].cs_dmacachep);
		EXPECT_EQ(c->gfpflags, gfp_dma);
		c = next_cache(c);
		EXPECT_EQ(c->name, "size-" + size);
		EXPECT_EQ(c, cache_sizes[row].cs_cachep);
		EXPECT_EQ(c->gfpflags, 0u);
		c = next_cache(c);
	}
	EXPECT_EQ(c, &cache_cache);
	EXPECT_STREQ(cache_cache.name, "kmem_cache");
	// Set by the last general cache that keeps its header on the slab, "size-256" (116 with
	// the device's 24-byte header).
	EXPECT_EQ(offslab_limit, (256 - sizeof(slab)) / 2);
}

// One request and the name of the general cache that must serve it.
struct size_class {
	size_t size;
	u32 gfp;
	const char *cache;
};

class KmallocTest : public SlabTest, public ::testing::WithParamInterface<size_class> {};

TEST_P(KmallocTest, TakesTheFirstRowNotSmaller)
{
	const size_class c = GetParam();
	void *obj = kmalloc(c.size, c.gfp);
	ASSERT_NE(obj, nullptr);
	EXPECT_STREQ(cache_of(obj)->name, c.cache);
	EXPECT_EQ(kmem_find_general_cachep(c.size, c.gfp), cache_of(obj));
	EXPECT_EQ(reinterpret_cast<unsigned long>(obj) % 32, 0u); // line-aligned caches
	// Write the whole requested size, not just the first word, before the object goes back.
	std::memset(obj, 0x77, c.size);
	kfree(obj);
}

// The pairs 32/33 and 4096/4097 sit on both sides of a row's edge: 32 still fits size-32, while 33
// moves on to size-64. A request of 0 bytes still gets an object, from the smallest row.
INSTANTIATE_TEST_SUITE_P(Sizes, KmallocTest,
			 ::testing::Values(size_class{0, gfp_kernel, "size-32"},
					   size_class{32, gfp_kernel, "size-32"},
					   size_class{33, gfp_kernel, "size-64"},
					   size_class{4096, gfp_kernel, "size-4096"},
					   size_class{4097, gfp_atomic, "size-8192"},
					   size_class{131072, gfp_kernel, "size-131072"},
					   size_class{100, gfp_kernel | gfp_dma, "size-128(DMA)"}),
			 [](const auto &info) {
				 // gtest accepts only letters, digits and underscores in these names and needs
				 // them unique, so the cache name with its dash and brackets cannot be used.
				 const size_class &c = info.param;
				 std::string name = std::to_string(c.size) + "_bytes";
				 if (c.gfp & gfp_dma)
					 name += "_dma";
				 if (c.gfp == gfp_atomic)
					 name += "_atomic";
				 return name;
			 });

// Every row's edges, both allocation modes: the size found directly and the size found by
// walking the table must name the same row, the first whose size is not below the request.
TEST_F(SlabTest, EverySizeClassEdgeTakesTheFirstRowNotSmaller)
{
	for (unsigned r = 0; r < nr_cache_sizes; r++) {
		// The rows double from 32, so row r holds 32 << r: row 1 is tried with 63, 64 and 65
		// bytes, the last row with 131071, 131072 and 131073.
		const size_t row_size = size_t{32} << r;
		for (size_t size : {row_size - 1, row_size, row_size + 1}) {
			for (u32 gfp : {gfp_kernel, gfp_kernel | gfp_dma}) {
				SCOPED_TRACE(testing::Message() << size << " bytes, gfp " << gfp);
				void *obj = kmalloc(size, gfp);
				if (size > 131072) {
					EXPECT_EQ(obj, nullptr);
					continue;
				}
				ASSERT_NE(obj, nullptr);
				// For row 1, 63 and 64 stay in the row and 65 takes row 2, 128 bytes. The last
				// row's extra byte has already left through the check above, so want stays inside
				// the table.
				const unsigned want = size > row_size ? r + 1 : r;
				EXPECT_EQ(cache_of(obj), (gfp & gfp_dma) ? cache_sizes[want].cs_dmacachep
									  : cache_sizes[want].cs_cachep);
				EXPECT_EQ(cache_of(obj)->objsize, size_t{32} << want);
				kfree(obj);
			}
		}
	}
}

TEST_F(SlabTest, NothingAbove131072)
{
	EXPECT_EQ(kmalloc(131073, gfp_kernel), nullptr);
	EXPECT_EQ(kmem_find_general_cachep(131073, 0), nullptr);
	// Freeing null must simply return.
	kfree(nullptr);
	EXPECT_EQ(kmem_cpucache_init(), 0);
}

TEST_F(SlabTest, SlabsMoveBetweenTheirLists)
{
	kmem_cache *c = kmem_cache_create("lists", 256, 0, cache_line_align, nullptr, nullptr);
	ASSERT_NE(c, nullptr);
	std::vector<void *> objs;
	// Exactly num allocations fill one slab, which then has to leave the partial list for the full
	// one.
	for (u32 i = 0; i < c->num; i++)
		objs.push_back(kmem_cache_alloc(c, gfp_kernel));
	slab *first = slab_of(objs[0]);
	for (void *o : objs)
		EXPECT_EQ(slab_of(o), first);
	EXPECT_EQ(c->slabs_full.first(), first);
	EXPECT_TRUE(c->slabs_partial.empty());

	void *extra = kmem_cache_alloc(c, gfp_kernel);
	slab *second = slab_of(extra);
	EXPECT_NE(second, first);
	EXPECT_EQ(c->slabs_partial.first(), second);

	kmem_cache_free(c, extra); // empty: to the head of the free list
	EXPECT_EQ(c->slabs_free.first(), second);
	EXPECT_TRUE(c->slabs_partial.empty());
	// One free object makes the full slab partial again. The next allocation must prefer it to the
	// empty slab on the free list, and gets back the object freed here.
	kmem_cache_free(c, objs[3]); // no longer full
	EXPECT_EQ(c->slabs_partial.first(), first);
	EXPECT_TRUE(c->slabs_full.empty());
	// Last in, first out.
	EXPECT_EQ(kmem_cache_alloc(c, gfp_kernel), objs[3]);
}

// A one-object slab taken from the free list ends at the head of the full list, as if it had
// passed through the partial one; the free list keeps the others in order.
TEST_F(SlabTest, TheObjectOfAOneObjectFreeSlabFillsItAtOnce)
{
	kmem_cache *c = kmem_cache_create("single", 4096, 0, 0, nullptr, nullptr);
	ASSERT_NE(c, nullptr);
	// The checks below need one object per slab, so that every allocation fills a slab and every
	// free empties one.
	ASSERT_EQ(c->num, 1u);
	void *objs[3];
	for (void *&o : objs)
		o = kmem_cache_alloc(c, gfp_kernel);
	for (void *o : objs)
		kmem_cache_free(c, o);
	// Freed last, first on the free list.
	EXPECT_EQ(c->slabs_free.first(), slab_of(objs[2]));
	EXPECT_TRUE(c->slabs_full.empty());

	void *again = kmem_cache_alloc(c, gfp_kernel);
	EXPECT_EQ(again, objs[2]);
	EXPECT_EQ(c->slabs_full.first(), slab_of(again));
	EXPECT_EQ(c->slabs_full.count(), 1u);
	EXPECT_TRUE(c->slabs_partial.empty());
	// The slabs were freed in the order 0, 1, 2, each going to the head of the list, so with 2
	// taken again the list reads 1, 0.
	EXPECT_EQ(c->slabs_free.count(), 2u);
	EXPECT_EQ(c->slabs_free.first(), slab_of(objs[1]));
	EXPECT_EQ(slab_of(again)->inuse, 1u);
	kmem_cache_free(c, again);
	EXPECT_EQ(kmem_cache_destroy(c), 0);
}

TEST_F(SlabTest, TheLastObjectOfAOneObjectSlabFreesTheSlab)
{
	kmem_cache *c = kmem_cache_create("single", 4096, 0, 0, nullptr, nullptr);
	ASSERT_EQ(c->num, 1u);
	void *obj = kmem_cache_alloc(c, gfp_kernel);
	EXPECT_EQ(c->slabs_full.first(), slab_of(obj));
	// This free makes the slab both no longer full and empty, so it must go straight to the free
	// list and not stay on the partial one.
	kmem_cache_free(c, obj);
	EXPECT_EQ(c->slabs_free.first(), slab_of(obj));
	EXPECT_TRUE(c->slabs_partial.empty());
	EXPECT_TRUE(c->slabs_full.empty());
}

TEST_F(SlabTest, SuccessiveSlabsAreColoured)
{
	kmem_cache *c = kmem_cache_create("colours", 128, 0, cache_line_align, nullptr, nullptr);
	ASSERT_GE(c->colour, 2u);
	std::vector<unsigned long> first_offsets;
	// Two full rounds of colours and one slab more, so the wrap back to the first colour is seen
	// twice. With 3 colours the offsets from the first slab are 0, 32, 64, 0, 32, 64, 0.
	for (u32 s = 0; s < 2 * c->colour + 1; s++) {
		void *first = kmem_cache_alloc(c, gfp_kernel);
		first_offsets.push_back(reinterpret_cast<unsigned long>(first) & ~PAGE_MASK);
		// Use up the rest of the slab, so that the next round's first allocation has to make a new
		// one.
		for (u32 i = 1; i < c->num; i++)
			kmem_cache_alloc(c, gfp_kernel);
	}
	for (u32 s = 0; s < first_offsets.size(); s++)
		EXPECT_EQ(first_offsets[s] - first_offsets[0], (s % c->colour) * 32) << "slab " << s;
}

TEST_F(SlabTest, OffSlabHeadersComeFromAGeneralCache)
{
	void *obj = kmalloc(512, gfp_kernel);
	kmem_cache *c = cache_of(obj);
	ASSERT_TRUE(c->flags & cache_offslab);
	slab *header = slab_of(obj);
	// The header is itself an object of a general cache, so the page lookup works on it too.
	EXPECT_EQ(cache_of(header), c->slabp_cache);
	// The header needs 4 bytes per object besides the slab record, rounded up to a 32-byte line.
	// With 8 objects and a 24-byte record that is 32 + 24 = 56, so 64 bytes.
	EXPECT_EQ(c->slabp_cache, kmem_find_general_cachep(((c->num * 4 + sizeof(slab)) + 31) & ~31u, 0));
	// No colour: the objects start at the slab's first byte.
	EXPECT_EQ(reinterpret_cast<unsigned long>(obj) & ~PAGE_MASK, 0u);
}

struct ctor_log {
	int constructed = 0;
	int destroyed = 0;
	// Starts at a value no check expects, so flags nobody wrote cannot pass for real ones.
	unsigned long last_flags = 99;
};
// Global because the callbacks get no pointer of the test's own; a test that reads the counts has
// to reset them first.
ctor_log calls;

void count_ctor(void *, kmem_cache *, unsigned long flags)
{
	calls.constructed++;
	calls.last_flags = flags;
}
void count_dtor(void *, kmem_cache *, unsigned long flags)
{
	calls.destroyed++;
	calls.last_flags = flags;
}

TEST_F(SlabTest, ConstructorsRunWhenASlabIsMadeDestructorsWhenItGoes)
{
	calls = {};
	kmem_cache *c = kmem_cache_create("ctor", 64, 0, 0, count_ctor, count_dtor);
	std::vector<void *> objs;
	objs.push_back(kmem_cache_alloc(c, gfp_kernel));
	// A single allocation constructs all the objects of the new slab, including those not handed
	// out yet.
	EXPECT_EQ(calls.constructed, static_cast<int>(c->num));
	EXPECT_EQ(calls.last_flags, slab_ctor_constructor);
	objs.push_back(kmem_cache_alloc(c, gfp_kernel)); // same slab: no constructor
	EXPECT_EQ(calls.constructed, static_cast<int>(c->num));

	host::in_interrupt = true;
	// Two objects are held already, so the loop ends at num + 1. Only the last one needs a second
	// slab, which is then built under the atomic mask.
	while (objs.size() <= c->num)
		objs.push_back(kmem_cache_alloc(c, gfp_atomic));
	host::in_interrupt = false;
	EXPECT_EQ(calls.constructed, static_cast<int>(2 * c->num));
	EXPECT_EQ(calls.last_flags, slab_ctor_constructor | slab_ctor_atomic);

	EXPECT_EQ(kmem_cache_shrink(c), 1); // objects remain: nothing destroyed
	EXPECT_EQ(calls.destroyed, 0);
	for (void *o : objs)
		kmem_cache_free(c, o);
	EXPECT_EQ(kmem_cache_destroy(c), 0);
	// Both slabs are destroyed whole, so the destructor also sees the num - 1 objects of the
	// second slab that were never handed out.
	EXPECT_EQ(calls.destroyed, static_cast<int>(2 * c->num));
	EXPECT_EQ(calls.last_flags, 0u);
}

TEST_F(SlabTest, CallerErrorsAreBugs)
{
	kmem_cache_create("taken", 64, 0, 0, nullptr, nullptr);
	// Eighteen characters is the longest name accepted; the list below tries nineteen.
	EXPECT_NE(kmem_cache_create("eighteen-chars-ok!", 64, 0, 0, nullptr, nullptr), nullptr);
	kmem_cache *dma = cache_sizes[0].cs_dmacachep;
	kmem_cache *normal = cache_sizes[0].cs_cachep;
	// Each case breaks one rule: a name that is in use, too long or missing, a size below a word
	// or above 131072, a destructor without a constructor, an offset above the size, an unknown
	// flag, a mask that does not match the cache's zone, or a null cache.
	const std::function<void()> cases[] = {
		[] { kmem_cache_create("taken", 32, 0, 0, nullptr, nullptr); },
		[] { kmem_cache_create("size-32", 32, 0, 0, nullptr, nullptr); },
		[] { kmem_cache_create("nineteen-chars-long", 64, 0, 0, nullptr, nullptr); },
		[] { kmem_cache_create(nullptr, 64, 0, 0, nullptr, nullptr); },
		[] { kmem_cache_create("tiny", 2, 0, 0, nullptr, nullptr); },
		[] { kmem_cache_create("huge", 131076, 0, 0, nullptr, nullptr); },
		[] { kmem_cache_create("dtor", 64, 0, 0, nullptr, count_dtor); },
		[] { kmem_cache_create("offset", 64, 65, 0, nullptr, nullptr); },
		[] { kmem_cache_create("flags", 64, 0, 0x10000, nullptr, nullptr); },
		[=] { kmem_cache_alloc(dma, gfp_kernel); },
		[=] { kmem_cache_alloc(normal, gfp_kernel | gfp_dma); },
		[=] { kmem_cache_alloc(normal, gfp_kernel | gfp_highmem); },
		[] { kmem_cache_shrink(nullptr); },
		[] { kmem_cache_destroy(nullptr); },
	};
	for (const auto &c : cases) {
		EXPECT_THROW(c(), host_bug_error);
		// A BUG on a duplicate name leaves the chain semaphore taken.
		sema_init(&cache_chain_sem, 1);
	}

	// Set only after the loop, so that the cases above fail for their own error and not for the
	// context.
	host::in_interrupt = true;
	EXPECT_THROW(kmem_cache_create("irq", 64, 0, 0, nullptr, nullptr), host_bug_error);
}

TEST_F(SlabTest, GrowingInInterruptContextNeedsTheAtomicMask)
{
	kmem_cache *c = kmem_cache_create("irq-grow", 64, 0, 0, nullptr, nullptr);
	host::in_interrupt = true;
	// A new cache has no slab, so the very first allocation has to grow it, and growing with a
	// mask that may sleep is refused here.
	EXPECT_THROW(kmem_cache_alloc(c, gfp_kernel), host_bug_error);
	EXPECT_NE(kmem_cache_alloc(c, gfp_atomic), nullptr);
}

TEST_F(SlabTest, OddSizesAreRoundedToWords)
{
	kmem_cache *c = kmem_cache_create("odd", 10, 0, 0, nullptr, nullptr);
	// Rounded up to a multiple of 4: 10 becomes 12.
	EXPECT_EQ(c->objsize, 12u);
	EXPECT_EQ(host::log, "<3>kmem_create: Forcing size word alignment - odd\n");
}

TEST_F(SlabTest, NoPagesNoObject)
{
	// Created before the pages are drained, since the cache's own record has to be allocated too.
	kmem_cache *c = kmem_cache_create("starved", 64, 0, 0, nullptr, nullptr);
	drain_to(0);
	EXPECT_EQ(kmem_cache_alloc(c, gfp_atomic), nullptr);
	EXPECT_EQ(kmalloc(4096, gfp_atomic), nullptr);
	// A failed growth must take its count back, or the cache would look busy from then on.
	EXPECT_EQ(c->growing, 0u);
	EXPECT_TRUE(c->slabs_free.empty());
	EXPECT_EQ(kmem_cache_alloc(c, gfp_kernel | slab_no_grow), nullptr);
}

TEST_F(SlabTest, DestroyGivesEverythingBack)
{
	kmem_cache *c = kmem_cache_create("doomed", 2000, 0, 0, nullptr, nullptr);
	const unsigned long free_before = nr_free_pages();
	std::vector<void *> objs;
	for (int i = 0; i < 7; i++)
		objs.push_back(kmem_cache_alloc(c, gfp_kernel));

	host::log.clear();
	EXPECT_EQ(kmem_cache_destroy(c), 1);
	EXPECT_EQ(host::log.rfind("<3>kmem_cache_destroy: Can't free all objects ", 0), 0u) << host::log;
	// After the refusal the cache is still on the chain, so its objects can be freed and the
	// destroy tried again.
	EXPECT_EQ(next_cache(&cache_cache), c);

	for (void *o : objs)
		kmem_cache_free(c, o);
	EXPECT_EQ(kmem_cache_destroy(c), 0);
	EXPECT_EQ(nr_free_pages(), free_before);
	for (kmem_cache *p = next_cache(&cache_cache); p != &cache_cache; p = next_cache(p))
		EXPECT_NE(p, c);
}

TEST_F(SlabTest, ShrinkFreesTheFreeSlabs)
{
	kmem_cache *c = kmem_cache_create("shrink", 256, 0, 0, nullptr, nullptr);
	const unsigned long free_before = nr_free_pages();
	std::vector<void *> objs;
	for (u32 i = 0; i < 3 * c->num; i++)
		objs.push_back(kmem_cache_alloc(c, gfp_kernel));
	// The last object pins the third slab, while the other two become empty and can go.
	void *keep = objs.back();
	objs.pop_back();
	for (void *o : objs)
		kmem_cache_free(c, o);
	EXPECT_EQ(kmem_cache_shrink(c), 1);
	EXPECT_EQ(c->slabs_free.count(), 0u);
	// Only the pinned slab's pages are still missing. The result 1 above says slabs remain; it
	// turns to 0 once the last object is freed.
	EXPECT_EQ(nr_free_pages(), free_before - (1UL << c->gfporder));
	kmem_cache_free(c, keep);
	EXPECT_EQ(kmem_cache_shrink(c), 0);
	EXPECT_EQ(nr_free_pages(), free_before);
}

// --- the reaper ---------------------------------------------------------------------------------

class ReapTest : public MemoryTest {
protected:
	void SetUp() override
	{
		MemoryTest::SetUp();
		boot_memory();
		// Without the general caches, the caches a test makes are the reaper's only candidates,
		// which keeps its counts predictable.
		kmem_cache_init(); // only cache_cache, which is never reaped
	}
	// A cache with `slabs` free slabs of one page.
	kmem_cache *with_free_slabs(const char *name, u32 slabs, kmem_ctor ctor = nullptr)
	{
		kmem_cache *c = kmem_cache_create(name, 256, 0, 0, ctor, nullptr);
		std::vector<void *> objs;
		// Everything is allocated before anything is freed; freeing along the way would reuse the
		// same slab and never build up the wanted number.
		for (u32 i = 0; i < slabs * c->num; i++)
			objs.push_back(kmem_cache_alloc(c, gfp_kernel));
		for (void *o : objs)
			kmem_cache_free(c, o);
		EXPECT_EQ(c->slabs_free.count(), slabs);
		return c;
	}
};

TEST_F(ReapTest, AGrownCacheIsSkippedOnceThenHalved)
{
	kmem_cache *c = with_free_slabs("reap", 20);
	const unsigned long free_before = nr_free_pages();
	// Making the slabs marked the cache as grown. The first pass only clears that mark and frees
	// nothing; the second takes half of the 20 free slabs.
	EXPECT_EQ(kmem_cache_reap(gfp_kernel), 0);
	EXPECT_EQ(c->dflags & dflgs_grown, 0u);
	EXPECT_EQ(kmem_cache_reap(gfp_kernel), 10);
	EXPECT_EQ(c->slabs_free.count(), 10u);
	EXPECT_EQ(nr_free_pages(), free_before + 10);
	EXPECT_EQ(clock_searchp, &cache_cache); // the cache after the one reaped
}

TEST_F(ReapTest, ConstructedObjectsCountLess)
{
	kmem_cache *costly = with_free_slabs("costly", 6, count_ctor);
	kmem_cache *plain = with_free_slabs("plain", 5); // newest: looked at first
	kmem_cache_reap(gfp_kernel); // clears the grown flags
	// costly's 6 pages weigh (4 * 6 + 1) / 5 = 5, not more than plain's 5: plain is reaped,
	// half its slabs rounded up.
	EXPECT_EQ(kmem_cache_reap(gfp_kernel), 3);
	// Of 5 slabs (5 + 1) / 2 = 3 are freed, leaving 2.
	EXPECT_EQ(plain->slabs_free.count(), 2u);
	EXPECT_EQ(costly->slabs_free.count(), 6u);
}

TEST_F(ReapTest, WithoutSleepingTheReaperDoesNotWaitForTheChain)
{
	with_free_slabs("busy", 20);
	// Use up the pass that only clears the grown mark, so that the 0 below can come only from the
	// held semaphore.
	kmem_cache_reap(gfp_kernel);
	down(&cache_chain_sem);
	EXPECT_EQ(kmem_cache_reap(gfp_atomic), 0);
	// The failed attempt must leave the count as it found it: 0 means held with nobody waiting.
	EXPECT_EQ(cache_chain_sem.count, 0);
	up(&cache_chain_sem);
	EXPECT_EQ(kmem_cache_reap(gfp_atomic), 10);
}

// --- /proc/slabinfo ---------------------------------------------------------------------------

std::string read_slabinfo(int piece)
{
	std::string text;
	long off = 0;
	for (;;) {
		char page[PAGE_SIZE];
		char *start = nullptr;
		int eof = 0;
		// Each call sets start to where its bytes begin and returns how many there are; the offset
		// moves on by that number.
		const int n = slabinfo_read_proc(page, &start, off, piece, &eof, nullptr);
		EXPECT_GE(n, 0);
		text.append(start, n);
		off += n;
		// An end mark together with a full piece is not trusted to be the end: one more call is
		// made, which then returns 0 bytes.
		if (n == 0 || (eof && n < piece))
			break;
	}
	return text;
}

// Builds the expected line for a cache: objects in use and in total, object size, slabs in use and
// in total, and pages per slab.
std::string slabinfo_line(const char *name, unsigned long active, unsigned long total, u32 size,
			  unsigned long active_slabs, unsigned long slabs, u32 pages)
{
	char buf[128];
	snprintf(buf, sizeof(buf), "%-17s %6lu %6lu %6u %4lu %4lu %4u\n", name, active, total, size,
		 active_slabs, slabs, pages);
	return buf;
}

TEST_F(SlabTest, SlabinfoListsEveryCacheInChainOrder)
{
	kmem_cache *c = kmem_cache_create("info-test", 4096, 0, 0, nullptr, nullptr);
	for (int i = 0; i < 3; i++)
		kmem_cache_alloc(c, gfp_kernel);
	const std::string text = read_slabinfo(3000);
	EXPECT_EQ(text.rfind("slabinfo - version: 1.1\nkmem_cache ", 0), 0u) << text;
	// One object fills each slab, so 3 objects give 3 slabs of 1 page. The line of the largest DMA
	// cache must follow directly, as the next older on the chain; its order 5 slabs are 32 pages
	// each.
	EXPECT_NE(text.find("\n" + slabinfo_line("info-test", 3, 3, 4096, 3, 3, 1) +
			    slabinfo_line("size-131072(DMA)", 0, 0, 131072, 0, 0, 32)),
		  std::string::npos)
		<< text;
	// The text ends in a newline, so the search starts before it to find the end of the previous
	// line. The blank in "size-32 " rules out size-32768 and the DMA cache.
	const size_t last_line = text.rfind('\n', text.size() - 2) + 1;
	EXPECT_EQ(text.compare(last_line, 8, "size-32 "), 0) << text;

	// Small pieces cut lines in the middle, and the joined text must still equal the one read in
	// large pieces.
	for (int piece : {1, 7, 50, 51, 100, 1000})
		EXPECT_EQ(read_slabinfo(piece), text) << "pieces of " << piece;

	char page[PAGE_SIZE];
	char *start;
	int eof = 0;
	// An offset past the end gives no bytes and sets the end mark.
	EXPECT_EQ(slabinfo_read_proc(page, &start, text.size() + 10, 100, &eof, nullptr), 0);
	EXPECT_EQ(eof, 1);
	EXPECT_EQ(slabinfo_write_proc(nullptr, "x", 1, nullptr), -EINVAL);
}

} // namespace
