// Zones and the buddy allocator: the set-up and its boot log, the watermark passes, kswapd and
// direct reclaim, splitting and merging against a model of free frames, and the report.
#include <cstring>
#include <random>

#include <tavro/bootmem.h>

#include "machine.h"

namespace {

// Starts each test from a zone of 4095 pages after the hand-over, with the frames below
// kernel_end_pfn still reserved. The zone begins at frame 0, so index gives the frame number.
class BuddyTest : public MemoryTest {
protected:
	void SetUp() override
	{
		MemoryTest::SetUp();
		boot_memory();
	}
	unsigned long index(const page *p) { return p - dma_zone()->zone_mem_map; }
};

TEST_F(MemoryTest, SetUpPrintsTheNodeAndZoneSizes)
{
	boot_memory();
	EXPECT_NE(host::log.find("On node 0 totalpages: 4095\n"
				 "zone(0): 4095 pages.\n"
				 "zone(1): 0 pages.\n"
				 "zone(2): 0 pages.\n"),
		  std::string::npos)
		<< host::log;
}

// A zone size and the watermarks it must lead to; low and high come out as two and three times
// min.
struct watermark_case {
	unsigned long pages;
	unsigned long min, low, high;
};

class WatermarkTest : public MemoryTest, public ::testing::WithParamInterface<watermark_case> {};

TEST_P(WatermarkTest, FollowTheBalanceRatio)
{
	const watermark_case c = GetParam();
	boot_memory(c.pages, 16);
	const zone *z = dma_zone();
	EXPECT_EQ(z->pages_min, c.min);
	EXPECT_EQ(z->pages_low, c.low);
	EXPECT_EQ(z->pages_high, c.high);
}

// 4095 / 128 = 31; 1000 / 128 = 7, raised to the minimum 20.
INSTANTIATE_TEST_SUITE_P(Zones, WatermarkTest,
			 ::testing::Values(watermark_case{4095, 31, 62, 93}, watermark_case{1000, 20, 40, 60}),
			 [](const auto &info) { return std::to_string(info.param.pages) + "_pages"; });

TEST_F(BuddyTest, PageRecordsAndFallBackLists)
{
	EXPECT_EQ((reinterpret_cast<unsigned long>(mem_map) - kernel_segment_start()) % sizeof(page), 0u);
	zone *z = dma_zone();
	EXPECT_STREQ(z->name, "DMA");
	EXPECT_STREQ(contig_page_data.node_zones[1].name, "Normal");
	EXPECT_STREQ(contig_page_data.node_zones[2].name, "HighMem");
	EXPECT_EQ(contig_page_data.nr_zones, 1);
	for (unsigned long i = 0; i < device_pages; i += 1000) {
		EXPECT_EQ(mem_map[i].zone, z);
		EXPECT_EQ(page_address(mem_map + i), phys_to_virt(i * PAGE_SIZE));
	}
	for (const zone_fallback_list &zl : contig_page_data.node_zonelists) {
		EXPECT_EQ(zl.zones[0], z);
		// Zones 1 and 2 have no pages, so each list ends right after the DMA zone.
		EXPECT_EQ(zl.zones[1], nullptr);
	}
	// Pages above the high watermark.
	EXPECT_EQ(nr_free_buffer_pages(), 4095u - 93u);
}

TEST_F(BuddyTest, HandOverMergesIntoMaximalBlocks)
{
	std::vector<bool> free = free_frames(dma_zone());
	EXPECT_FALSE(free[0]);
	EXPECT_TRUE(free[kernel_end_pfn]); // the bitmap page
	EXPECT_TRUE(free[device_pages - 1]);
	// The model is read from the free lists themselves, so this checks their shape: no two free
	// buddies left unmerged, and pair bits and free count in agreement with the lists.
	expect_buddy_state(dma_zone(), free);
	EXPECT_EQ(dma_zone()->free_pages, totalram_pages);
}

// Random allocations and frees of mixed orders against a model of the free frames: blocks are
// aligned, inside the zone and disjoint; the free lists, counts and pair bits always match
// the model; freeing everything gives back the state after boot.
TEST_F(BuddyTest, RandomRunsMatchAModelOfFreeFrames)
{
	zone *z = dma_zone();
	const std::vector<bool> initial = free_frames(z);
	const std::set<block> initial_blocks = free_blocks(z);
	std::vector<bool> model = initial;
	std::vector<std::pair<page *, unsigned>> held;
	// The fixed seed gives the same sequence in every run, so a failing step can be reproduced.
	std::mt19937 rng(12345);
	unsigned long held_pages = 0;

	// Asks the model and not the allocator's lists, so a damaged list cannot hide itself; -1 means
	// no frame is free.
	auto largest_free_order = [&] {
		int best = -1;
		for (const block &b : canonical_blocks(model, z->size))
			best = std::max(best, static_cast<int>(b.second));
		return best;
	};

	for (int step = 0; step < 3000; step++) {
		// Allocations are slightly favoured until 3000 pages are held, then only frees follow
		// until the total drops again. The limit is tested before the request, so the total can
		// reach 2999 + 32 = 3031.
		const bool do_alloc = held.empty() || (rng() % 100 < 55 && held_pages < 3000);
		if (do_alloc) {
			const unsigned order = rng() % 6;
			// Orders up to 3 that may sleep wait for ever when no block exists.
			if (order <= 3 && largest_free_order() < static_cast<int>(order))
				continue;
			page *p = __alloc_pages(gfp_kernel, order, contig_page_data.node_zonelists);
			if (!p) {
				// A refusal is right only for orders 4 and 5, and only when the model has no block
				// that large either.
				ASSERT_GT(order, 3u);
				ASSERT_LT(largest_free_order(), static_cast<int>(order));
				continue;
			}
			const unsigned long idx = index(p);
			ASSERT_EQ(idx % (1UL << order), 0u);
			ASSERT_LE(idx + (1UL << order), z->size);
			ASSERT_EQ(p->count, 1);
			for (unsigned long i = idx; i < idx + (1UL << order); i++) {
				ASSERT_TRUE(model[i]) << "frame " << i << " handed out twice";
				model[i] = false;
			}
			held.push_back({p, order});
			held_pages += 1UL << order;
		} else {
			const size_t k = rng() % held.size();
			// The pair is copied out, so p and order stay valid when the last entry overwrites
			// slot k.
			auto [p, order] = held[k];
			held[k] = held.back();
			held.pop_back();
			held_pages -= 1UL << order;
			for (unsigned long i = index(p); i < index(p) + (1UL << order); i++)
				model[i] = true;
			__free_pages(p, order);
		}
		ASSERT_EQ(z->free_pages, std::count(model.begin(), model.end(), true));
		// Comparing all lists and pair bits is slow, so it is done on some steps only, while the
		// free count above is compared after each completed operation. expect_buddy_state reports
		// without stopping the test, hence the HasFailure check.
		if (step % 50 == 0) {
			expect_buddy_state(z, model);
			ASSERT_FALSE(HasFailure()) << "step " << step;
		}
	}
	for (auto [p, order] : held)
		__free_pages(p, order);
	expect_buddy_state(z, initial);
	// The maximal blocks depend only on which frames are free, so the order of the frees must
	// leave no trace.
	EXPECT_EQ(free_blocks(z), initial_blocks);
}

// Everything allocated except one aligned block of 512 frames, [512, 1024).
class SingleBlockTest : public BuddyTest {
protected:
	void SetUp() override
	{
		BuddyTest::SetUp();
		// The zone is emptied completely, then 512 pages go back one at a time and must merge up
		// to a single block of order 9. Afterwards held still lists those freed pages, so a test
		// must not free everything in it.
		held = drain_to(0);
		for (page *p : held)
			if (index(p) >= 512 && index(p) < 1024)
				__free_pages(p, 0);
		ASSERT_EQ(free_blocks(dma_zone()), (std::set<block>{{512, 9}}));
	}
	std::vector<page *> held;
};

TEST_F(SingleBlockTest, SplittingHandsOutTheLastPage)
{
	host::task_flags() |= host::pf_memalloc;
	page *p = _alloc_pages(gfp_kernel, 0);
	// Each split leaves the lower half on a free list and goes on with the upper half, so nine
	// splits of [512, 1024) end at frame 1023.
	EXPECT_EQ(index(p), 1023u);
	std::set<block> expected;
	// The lower halves left behind are {1022, 0}, {1020, 1} and so on up to {512, 8}, together 511
	// frames.
	for (unsigned order = 0; order < 9; order++)
		expected.insert({1024 - (2UL << order), order});
	EXPECT_EQ(free_blocks(dma_zone()), expected);
	std::vector<bool> free(dma_zone()->size, false);
	for (unsigned long i = 512; i < 1023; i++)
		free[i] = true;
	expect_buddy_state(dma_zone(), free);
}

class HalvesTest : public SingleBlockTest, public ::testing::WithParamInterface<bool> {};

// Freeing the first page finds its buddy still in use and leaves it at order 0; freeing the second
// joins them into {1022, 1}. The merge must stop there, because the order-1 buddy at 1020 is still
// held. The parameter swaps which half is freed first.
TEST_P(HalvesTest, FreeingBothHalvesOfABlockWithABusyBuddyMergesOnce)
{
	host::task_flags() |= host::pf_memalloc;
	page *a = _alloc_pages(gfp_kernel, 0); // 1023
	page *b = _alloc_pages(gfp_kernel, 0); // 1022
	page *buddy = _alloc_pages(gfp_kernel, 1);
	ASSERT_EQ(index(a), 1023u);
	ASSERT_EQ(index(b), 1022u);
	ASSERT_EQ(index(buddy), 1020u);
	if (GetParam())
		std::swap(a, b);
	__free_pages(a, 0);
	__free_pages(b, 0);
	zone *z = dma_zone();
	EXPECT_EQ(z->free_area[1].free_list.first(), z->zone_mem_map + 1022);
	EXPECT_EQ(z->free_area[0].free_list.count(), 0u);
	// Frames 1022 and 1023 are pair 511 of order 0, which is bit 31 of word 15. After the merge
	// neither is free as a single page, so the bit must be clear.
	EXPECT_FALSE((z->free_area[0].map[1022 >> 6] >> ((1022 >> 1) & 31)) & 1);
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, HalvesTest, ::testing::Bool(),
			 [](const auto &info) {
				 return std::string(info.param ? "lower_first" : "upper_first");
			 });

TEST_F(BuddyTest, FreeingAReservedPageChangesNothing)
{
	// Frame 10 lies below kernel_end_pfn and was never handed over. Freeing it by record or by
	// address, or freeing address 0, must leave its count and the free total alone.
	page *kernel_page = mem_map + 10;
	const unsigned long before = nr_free_pages();
	__free_pages(kernel_page, 0);
	free_pages(page_address(kernel_page), 0);
	free_pages(0, 0);
	EXPECT_EQ(kernel_page->count, 0);
	EXPECT_TRUE(page_test(kernel_page, pg_reserved));
	EXPECT_EQ(nr_free_pages(), before);
}

TEST_F(BuddyTest, OrderTenIsRefusedWithoutTouchingTheZone)
{
	const std::set<block> before = free_blocks(dma_zone());
	// Blocks go up to order 9, so 10 is the first order out of range. It must be turned down
	// before any watermark pass, which would mark the zone and wake kswapd.
	EXPECT_EQ(__get_free_pages(gfp_kernel, 10), 0u);
	EXPECT_EQ(alloc_pages_node(0, gfp_kernel, 10), nullptr);
	EXPECT_EQ(free_blocks(dma_zone()), before);
	EXPECT_EQ(dma_zone()->need_balance, 0);
	EXPECT_EQ(host::kswapd_wakeups, 0);
}

// One request made with a given number of free pages, and the traces it must leave.
struct pass_case {
	unsigned long free;
	u32 gfp;
	unsigned order;
	bool granted;
	bool kswapd_woken; // and the zone marked for balancing
	int reclaims;
};

class WatermarkPassTest : public BuddyTest, public ::testing::WithParamInterface<pass_case> {};

// An order-0 request with 64 pages free passes the easy test, 64 > 1 + 62. With 63 it fails that,
// wakes kswapd and succeeds on the minimum, 63 > 1 + 31. An atomic request still succeeds at 9 > 1
// + 7 and fails at 8. An order-4 request with 20 free needs more than 16 + 31, so it tries reclaim
// once and gives up without yielding.
TEST_P(WatermarkPassTest, DecidesByTheSummedWatermarks)
{
	const pass_case c = GetParam();
	drain_to(c.free);
	ASSERT_EQ(dma_zone()->free_pages, c.free);
	// Draining takes the zone below its low watermark and can itself mark the zone and wake
	// kswapd, so both traces are cleared before the request under test.
	dma_zone()->need_balance = 0;
	host::kswapd_wakeups = 0;
	page *p = _alloc_pages(c.gfp, c.order);
	EXPECT_EQ(p != nullptr, c.granted);
	EXPECT_EQ(dma_zone()->free_pages, c.free - (p ? 1UL << c.order : 0));
	EXPECT_EQ(dma_zone()->need_balance, c.kswapd_woken ? 1 : 0);
	EXPECT_EQ(host::kswapd_wakeups, c.kswapd_woken ? 1 : 0);
	EXPECT_EQ(host::reclaim_calls, c.reclaims);
	EXPECT_EQ(host::schedule_calls, 0);
}

// Watermarks 31, 62, 93. Easy pass: free > 2^order + 62. Minimum pass: free > 2^order + 31,
// or + 31/4 = 7 for requests that may not sleep.
INSTANTIATE_TEST_SUITE_P(Passes, WatermarkPassTest,
			 ::testing::Values(pass_case{64, gfp_kernel, 0, true, false, 0},
					   pass_case{63, gfp_kernel, 0, true, true, 0},
					   pass_case{20, gfp_atomic, 0, true, true, 0},
					   pass_case{9, gfp_atomic, 0, true, true, 0},
					   pass_case{8, gfp_atomic, 0, false, true, 0},
					   pass_case{20, gfp_kernel, 4, false, true, 1}),
			 [](const auto &info) {
				 const pass_case &c = info.param;
				 return std::to_string(c.free) + "_free_order_" + std::to_string(c.order) +
					(c.gfp == gfp_atomic ? "_atomic" : "_kernel");
			 });

TEST_F(BuddyTest, ReclaimersAndTheOutOfMemoryVictimIgnoreTheWatermarks)
{
	std::vector<page *> held = drain_to(1);
	host::task_flags() = host::pf_memalloc;
	EXPECT_NE(_alloc_pages(gfp_atomic, 0), nullptr);
	EXPECT_EQ(_alloc_pages(gfp_kernel, 0), nullptr); // nothing left: no waiting either
	// Puts one page back in the zone, so that the second flag is also tried with a single page
	// left.
	__free_pages(held.back(), 0);
	host::task_flags() = host::pf_memdie;
	EXPECT_NE(_alloc_pages(gfp_atomic, 0), nullptr);
	EXPECT_EQ(host::reclaim_calls, 0);
}

TEST_F(BuddyTest, ASleepingRequestYieldsUntilMemoryIsFreed)
{
	std::vector<page *> held = drain_to(20);
	// Stands in for other tasks freeing memory while the allocator yields. The 40 pages raise the
	// zone from 20 to 60: enough for the minimum pass, 60 > 1 + 31, but not for the easy one,
	// which needs more than 63.
	host::on_schedule = [&] {
		EXPECT_TRUE(host::task_policy() & host::sched_yield);
		EXPECT_EQ(host::task_state(), 0);
		for (int i = 0; i < 40; i++) {
			__free_pages(held.back(), 0);
			held.pop_back();
		}
	};
	EXPECT_NE(_alloc_pages(gfp_kernel, 0), nullptr);
	EXPECT_EQ(host::schedule_calls, 1);
	// Reclaim is tried once before the yield and once after it; the request then takes one of the
	// 60 pages and leaves 59.
	EXPECT_EQ(host::reclaim_calls, 2);
	EXPECT_EQ(dma_zone()->free_pages, 59u);
}

TEST_F(BuddyTest, TheFirstBlockReclaimFreesGoesToTheReclaimer)
{
	std::vector<page *> held = drain_to(20);
	page *x = held[0];
	page *y = held[1];
	// Runs in the middle of the allocation, while the task is flagged as reclaiming and the wanted
	// order is recorded. The first page freed is held back for the task, and the second goes to
	// the zone as usual.
	host::on_reclaim = [&](zone *classzone, u32 gfp, unsigned order) {
		EXPECT_EQ(classzone, dma_zone());
		EXPECT_EQ(host::task_flags() & (host::pf_memalloc | host::pf_free_pages), host::pf_memalloc | host::pf_free_pages);
		EXPECT_EQ(host::task_allocation_order(), 0u);
		__free_pages(x, 0); // kept for the reclaimer
		__free_pages(y, 0); // to the zone
		return 1;
	};
	EXPECT_EQ(_alloc_pages(gfp_kernel, 0), x);
	EXPECT_EQ(x->count, 1);
	// Only y reached the zone, 20 + 1 = 21; x went straight to the caller and was never counted as
	// free.
	EXPECT_EQ(dma_zone()->free_pages, 21u);
	EXPECT_EQ(host::task_flags() & (host::pf_memalloc | host::pf_free_pages), 0u);
	EXPECT_EQ(host::task_nr_local_pages(), 0u);
}

TEST_F(BuddyTest, AKeptBlockOfTheWrongOrderGoesBackToTheZone)
{
	std::vector<page *> held = drain_to(20);
	// The single page freed here is held back for the task but cannot serve an order-4 request, so
	// it must return to the zone, 20 + 1 = 21. The request then fails, as 21 is not above 16 + 31.
	host::on_reclaim = [&](zone *, u32, unsigned) {
		__free_pages(held[0], 0);
		return 1;
	};
	EXPECT_EQ(_alloc_pages(gfp_kernel, 4), nullptr);
	EXPECT_EQ(dma_zone()->free_pages, 21u);
	EXPECT_EQ(host::task_nr_local_pages(), 0u);
	EXPECT_TRUE(host::task_local_pages_empty());
}

TEST_F(BuddyTest, ZeroedPagesAreCleared)
{
	// The RAM is all zero after a reset, so without this fill the test would pass even if the page
	// were never cleared.
	dirty_free_pages(0xee);
	const unsigned long addr = get_zeroed_page(gfp_kernel);
	ASSERT_NE(addr, 0u);
	const unsigned char *p = reinterpret_cast<const unsigned char *>(addr);
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(p[i], 0) << i;
	free_page(addr);
}

TEST_F(MemoryTest, MemfracKeepsThreeRatios)
{
	char option[] = "1,2,3,4";
	EXPECT_EQ(setup_mem_frac(option), 1);
	EXPECT_EQ(zone_balance_ratio[0], 1);
	EXPECT_EQ(zone_balance_ratio[1], 2);
	// There are three zones, so the fourth number in the option is ignored.
	EXPECT_EQ(zone_balance_ratio[2], 3);
	EXPECT_EQ(zone_balance_min[0], 20);
	EXPECT_EQ(host::log, "setup_mem_frac: 1  2  3  \n");

	char one[] = "64";
	host::log.clear();
	// A shorter list changes only the ratios it names; 2 and 3 remain from the call above.
	setup_mem_frac(one);
	EXPECT_EQ(host::log, "setup_mem_frac: 64  2  3  \n");
}

TEST_F(MemoryTest, AZoneNotOnA512PageBoundaryIsReported)
{
	// The node covers frames 1 to 99 with its bitmap in frame 1, so 98 frames are freed and the
	// zone has 99 pages. It starts at PAGE_SIZE, which is not a multiple of 512 pages.
	init_bootmem_core(&contig_page_data, 1, 1, 100);
	free_bootmem(2 * PAGE_SIZE, 98 * PAGE_SIZE);
	unsigned long zones[max_nr_zones] = {99, 0, 0};
	free_area_init_node(0, &contig_page_data, nullptr, zones, PAGE_SIZE, nullptr);
	EXPECT_NE(host::log.find("zone(0): 99 pages.\nBUG: wrong zone alignment, it will crash\n"),
		  std::string::npos)
		<< host::log;
}

TEST_F(SingleBlockTest, TheReportListsZonesAndBlocks)
{
	// Drops the boot messages so that the whole log can be compared. At 4 kB a page, 512 free
	// pages show as 2048kB and the watermarks 31, 62 and 93 as 124, 248 and 372kB; zones without
	// pages print just their total in the block list.
	host::log.clear();
	show_free_areas();
	EXPECT_EQ(host::log,
		  "Free pages:        2048kB (     0kB HighMem)\n"
		  "Zone:DMA freepages:  2048kB min:   124kB low:   248kB high:   372kB\n"
		  "Zone:Normal freepages:     0kB min:     0kB low:     0kB high:     0kB\n"
		  "Zone:HighMem freepages:     0kB min:     0kB low:     0kB high:     0kB\n"
		  "( Active: 0, inactive: 0, free: 512 )\n"
		  "0*4kB 0*8kB 0*16kB 0*32kB 0*64kB 0*128kB 0*256kB 0*512kB 0*1024kB 1*2048kB = 2048kB)\n"
		  "= 0kB)\n"
		  "= 0kB)\n");
}

} // namespace
