// The boot-time allocator: bitmap set-up, reserve and free of partial pages, first-fit
// placement with goals and alignment, small blocks packed into the last page, exhaustion, and
// the hand-over to the buddy allocator.
#include <cstring>
#include <functional>

#include <tavro/bootmem.h>

#include "machine.h"

namespace {

bool reserved(unsigned long idx)
{
	const u32 *map = static_cast<const u32 *>(contig_bootmem_data.node_bootmem_map);
	return (map[idx >> 5] >> (idx & 31)) & 1;
}

unsigned long phys(void *p)
{
	return virt_to_phys(reinterpret_cast<unsigned long>(p));
}

void *alloc(unsigned long size, unsigned long align = bootmem_align, unsigned long goal = bootmem_goal)
{
	return __alloc_bootmem(size, align, goal);
}

// A node of 64 frames with its bitmap in frame 0 and frames 1..63 free.
class BootmemTest : public MemoryTest {
protected:
	void SetUp() override
	{
		MemoryTest::SetUp();
		init_bootmem(0, 64);
		free_bootmem(PAGE_SIZE, 63 * PAGE_SIZE);
	}
};

TEST(BootmemBootmapPages, RoundsBitsUpToWholePages)
{
	EXPECT_EQ(bootmem_bootmap_pages(0), 0u);
	EXPECT_EQ(bootmem_bootmap_pages(1), 1u);
	EXPECT_EQ(bootmem_bootmap_pages(4095), 1u);
	EXPECT_EQ(bootmem_bootmap_pages(32768), 1u);
	EXPECT_EQ(bootmem_bootmap_pages(32769), 2u);
}

TEST_F(MemoryTest, InitReservesTheWholeNodeAndLinksIt)
{
	std::memset(host_ram + PAGE_SIZE, 0x5a, 64);
	// 100 bits: 13 bytes, kept in whole words.
	EXPECT_EQ(init_bootmem(1, 100), 16u);
	EXPECT_EQ(min_low_pfn, 1u);
	EXPECT_EQ(max_low_pfn, 100u);
	EXPECT_EQ(pgdat_list, &contig_page_data);
	EXPECT_EQ(phys(contig_bootmem_data.node_bootmem_map), PAGE_SIZE);
	for (unsigned i = 0; i < 16; i++)
		EXPECT_EQ(host_ram[PAGE_SIZE + i], 0xff) << i;
	EXPECT_EQ(host_ram[PAGE_SIZE + 16], 0x5a);

	EXPECT_EQ(init_bootmem(0, 4095), 512u);
	EXPECT_EQ(init_bootmem(0, 33), 8u);
}

TEST_F(MemoryTest, ReservingOneByteReservesItsPage)
{
	init_bootmem(0, 64);
	free_bootmem(0, 64 * PAGE_SIZE);
	reserve_bootmem(5 * PAGE_SIZE + 100, 1);
	for (unsigned long i = 0; i < 64; i++)
		EXPECT_EQ(reserved(i), i == 5) << i;
}

TEST_F(MemoryTest, FreeingAPartialRangeKeepsBothEndPagesReserved)
{
	init_bootmem(0, 64);
	// [0x1064, 0x4064): pages 2 and 3 lie wholly inside, 1 and 4 only partly.
	free_bootmem(PAGE_SIZE + 100, 3 * PAGE_SIZE);
	for (unsigned long i = 0; i < 64; i++)
		EXPECT_EQ(reserved(i), i != 2 && i != 3) << i;
}

TEST_F(BootmemTest, ReservingTwiceIsReportedOncePerPage)
{
	reserve_bootmem(3 * PAGE_SIZE, 2 * PAGE_SIZE);
	EXPECT_EQ(host::log, "");
	reserve_bootmem(3 * PAGE_SIZE, 2 * PAGE_SIZE);
	EXPECT_EQ(host::log, "hm, page 00003000 reserved twice.\nhm, page 00004000 reserved twice.\n");
	EXPECT_TRUE(reserved(3) && reserved(4));
}

TEST_F(BootmemTest, InconsistentArgumentsAreBugs)
{
	const std::function<void()> cases[] = {
		[] { reserve_bootmem(PAGE_SIZE, 0); },
		[] { reserve_bootmem(64 * PAGE_SIZE, 1); },          // starts past the node
		[] { reserve_bootmem(63 * PAGE_SIZE, PAGE_SIZE + 1); }, // ends past the node
		[] { free_bootmem(PAGE_SIZE, 0); },
		[] { free_bootmem(63 * PAGE_SIZE, 2 * PAGE_SIZE); },  // ends past the node
		[] { free_bootmem(PAGE_SIZE, PAGE_SIZE); },           // already free
		[] { alloc(0); },
		[] { alloc(100, 48); },                               // not a power of two
	};
	for (const auto &c : cases)
		EXPECT_THROW(c(), host_bug_error);
}

TEST_F(BootmemTest, SmallBlocksShareThePreviousLastPage)
{
	std::memset(host_ram + PAGE_SIZE, 0xaa, 2 * PAGE_SIZE);
	void *first = alloc(100);
	void *second = alloc(100);
	EXPECT_EQ(phys(first), 1 * PAGE_SIZE);
	EXPECT_EQ(phys(second), 1 * PAGE_SIZE + 128);
	EXPECT_FALSE(reserved(2));
	EXPECT_EQ(contig_bootmem_data.last_offset, 228u);
	for (unsigned i = 0; i < 100; i++)
		ASSERT_EQ(static_cast<unsigned char *>(second)[i], 0) << i;
	EXPECT_EQ(host_ram[PAGE_SIZE + 228], 0xaa);
}

TEST_F(BootmemTest, ALargeBlockRunsOnFromThePartialPage)
{
	alloc(1000);
	void *big = alloc(5000);
	EXPECT_EQ(phys(big), 1 * PAGE_SIZE + 1024);
	EXPECT_TRUE(reserved(2));
	EXPECT_FALSE(reserved(3));
	EXPECT_EQ(contig_bootmem_data.last_pos, 2u);
	EXPECT_EQ(contig_bootmem_data.last_offset, 1928u);
	EXPECT_EQ(phys(alloc(10)), 2 * PAGE_SIZE + 1952);
}

TEST_F(BootmemTest, AlignmentZeroPacksBlocksWithoutOverlap)
{
	EXPECT_EQ(phys(alloc(100, 0, 0)), 1 * PAGE_SIZE);
	EXPECT_EQ(phys(alloc(100, 0, 0)), 1 * PAGE_SIZE + 100);
}

TEST_F(BootmemTest, AlignmentAboveAPageStepsByWholeAlignments)
{
	void *p = alloc(100, 2 * PAGE_SIZE, 0);
	EXPECT_EQ(phys(p), 2 * PAGE_SIZE); // frame 0 is the bitmap's
	// Larger alignments never join the previous page.
	EXPECT_EQ(phys(alloc(100, 2 * PAGE_SIZE, 0)), 4 * PAGE_SIZE);
	EXPECT_FALSE(reserved(3));
}

TEST_F(BootmemTest, AGoalInsideTheNodeIsWhereTheScanStarts)
{
	EXPECT_EQ(phys(alloc(PAGE_SIZE, bootmem_align, 40 * PAGE_SIZE)), 40 * PAGE_SIZE);
	// The goal is rounded up to the alignment.
	EXPECT_EQ(phys(alloc(PAGE_SIZE, PAGE_SIZE, 40 * PAGE_SIZE + 100)), 41 * PAGE_SIZE);
}

TEST_F(BootmemTest, NoRoomAfterTheGoalScansAgainFromTheStart)
{
	reserve_bootmem(50 * PAGE_SIZE, 14 * PAGE_SIZE);
	EXPECT_EQ(phys(alloc(2 * PAGE_SIZE, bootmem_align, 55 * PAGE_SIZE)), 1 * PAGE_SIZE);
}

TEST_F(BootmemTest, NoRunLongEnoughPanics)
{
	reserve_bootmem(32 * PAGE_SIZE, PAGE_SIZE); // runs of 31 free frames at most
	try {
		alloc(32 * PAGE_SIZE);
		FAIL() << "no panic";
	} catch (const host_panic_error &e) {
		EXPECT_EQ(e.message, "Out of memory");
	}
	EXPECT_EQ(host::log, "<1>bootmem alloc of 131072 bytes failed!\n");
	EXPECT_EQ(phys(alloc(31 * PAGE_SIZE)), 1 * PAGE_SIZE);
}

TEST_F(BootmemTest, NodesAreTriedNewestFirst)
{
	// A second node over frames 64..127, bitmap in frame 64, linked at the head of the list.
	static bootmem_data second_bdata;
	static pgdat second;
	second = {};
	second_bdata = {};
	second.bdata = &second_bdata;
	init_bootmem_node(&second, 64, 64, 128);
	EXPECT_EQ(pgdat_list, &second);
	free_bootmem_node(&second, 65 * PAGE_SIZE, 63 * PAGE_SIZE);

	EXPECT_EQ(phys(alloc(60 * PAGE_SIZE)), 65 * PAGE_SIZE);
	// The second node has 3 free frames left, so 4 come from the first.
	EXPECT_EQ(phys(alloc(4 * PAGE_SIZE)), 1 * PAGE_SIZE);
	EXPECT_EQ(phys(__alloc_bootmem_node(&second, 3 * PAGE_SIZE, PAGE_SIZE, 0)), 125 * PAGE_SIZE);
}

// --- hand-over ------------------------------------------------------------------------------

unsigned long clear_bits(unsigned long pages)
{
	unsigned long n = 0;
	for (unsigned long i = 0; i < pages; i++)
		n += !reserved(i);
	return n;
}

TEST_F(MemoryTest, HandOverCountsFreePagesAndTheBitmap)
{
	set_up_zones();
	const unsigned long clear = clear_bits(device_pages);

	const unsigned long handed = free_all_bootmem();
	EXPECT_EQ(handed, clear + 1); // 4095 bits fit one bitmap page
	EXPECT_EQ(nr_free_pages(), handed);
	EXPECT_EQ(contig_bootmem_data.node_bootmem_map, nullptr);
	const page *map_page = mem_map + kernel_end_pfn;
	EXPECT_FALSE(page_test(map_page, pg_reserved));
	EXPECT_EQ(map_page->count, 0);
	EXPECT_TRUE(page_test(mem_map + kernel_end_pfn - 1, pg_reserved));
	EXPECT_THROW(free_all_bootmem(), host_bug_error);
}

TEST_F(MemoryTest, ANodeOfFewerThanEightPagesKeepsItsBitmapPage)
{
	set_up_zones(7, 0); // the bitmap in frame 0
	const unsigned long clear = clear_bits(7);

	EXPECT_EQ(free_all_bootmem(), clear);
	EXPECT_TRUE(page_test(mem_map, pg_reserved));
}

} // namespace
