// The memory of the device brought up as the start-up code does it, and checks of the buddy
// system's shape against a plain model of which frames are free.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include <tavro/mmzone.h>

#include "host_memory.h"

// 16 MiB less 4 KiB, as on the device.
constexpr unsigned long device_pages = 4095;
// Frames below this hold the kernel image; the boot-time bitmap sits at this frame.
constexpr unsigned long kernel_end_pfn = 256;

// setup_arch and paging_init for `pages` frames of RAM from 0: the boot-time allocator over
// everything from first_free up (its bitmap at first_free), then the zones, and mem_init's
// memory globals; the pages are not handed over yet.
void set_up_zones(unsigned long pages = device_pages, unsigned long first_free = kernel_end_pfn);
// set_up_zones and the hand-over of mem_init. Returns what free_all_bootmem handed over.
unsigned long boot_memory(unsigned long pages = device_pages, unsigned long first_free = kernel_end_pfn);
// The slab allocator as start_kernel leaves it (kmem_cache_init, kmem_cache_sizes_init).
void boot_slab();

inline zone *dma_zone()
{
	return &contig_page_data.node_zones[zone_dma];
}

// Allocates order-0 pages, watermarks ignored, until free_pages(zone) == left.
std::vector<page *> drain_to(unsigned long left);

// A block on a free list: {first page index in the zone, order}.
using block = std::pair<unsigned long, unsigned>;
std::set<block> free_blocks(zone *z);
// The blocks a buddy system must hold when exactly the frames in `free` are free: each
// maximal aligned block (up to order 9) of free frames inside the zone.
std::set<block> canonical_blocks(const std::vector<bool> &free, unsigned long zone_size);
// Free lists, free count and pair bitmaps of the zone agree with `free`.
void expect_buddy_state(zone *z, const std::vector<bool> &free);
// Fills every free page with `byte` (the page records themselves live in RAM too).
void dirty_free_pages(unsigned char byte);
// Which frames of the zone the free lists hold.
std::vector<bool> free_frames(zone *z);

class MemoryTest : public ::testing::Test {
protected:
	void SetUp() override { host::reset_memory(); }
};

// Memory as start_kernel leaves it: the page allocator and the slab caches, the log cleared.
class BootedTest : public MemoryTest {
protected:
	void SetUp() override
	{
		MemoryTest::SetUp();
		boot_memory();
		boot_slab();
		host::log.clear();
	}
};
