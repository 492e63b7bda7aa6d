/*
 * Brings up the page allocator on the simulated RAM and checks its free lists against a model that
 * knows only which frames are free. The boot-time allocator comes first, then the zones, then the
 * hand-over that fills the free lists; BootedTest adds the slab caches after that. For a check,
 * free_blocks reads the real lists while canonical_blocks works out the expected ones from a
 * vector of frames, and expect_buddy_state compares the two. The helpers work on global allocator
 * state, so host::reset_memory has to run before each bring-up.
 */
#include "machine.h"

#include <cstring>

#include <tavro/bootmem.h>
#include <tavro/slab.h>

void set_up_zones(unsigned long pages, unsigned long first_free)
{
	const unsigned long map_bytes = init_bootmem(first_free, pages);
	free_bootmem(first_free << PAGE_SHIFT, (pages - first_free) << PAGE_SHIFT);
	// The range just freed includes the bitmap's own frames, so they are reserved again after it.
	// For 4095 pages the bitmap takes 512 bytes, which is the one frame at first_free.
	reserve_bootmem(first_free << PAGE_SHIFT, map_bytes);
	unsigned long zones[max_nr_zones] = {pages, 0, 0};
	free_area_init(zones);
	num_physpages = max_mapnr = pages;
	high_memory = phys_to_virt(pages << PAGE_SHIFT);
}

unsigned long boot_memory(unsigned long pages, unsigned long first_free)
{
	set_up_zones(pages, first_free);
	const unsigned long handed = free_all_bootmem();
	totalram_pages += handed;
	return handed;
}

void boot_slab()
{
	kmem_cache_init();
	kmem_cache_sizes_init();
}

std::vector<page *> drain_to(unsigned long left)
{
	std::vector<page *> taken;
	// With this flag the watermarks are ignored; an ordinary atomic request would already fail at
	// 8 free pages.
	host::task_flags() |= host::pf_memalloc;
	while (dma_zone()->free_pages > left) {
		page *p = _alloc_pages(gfp_atomic, 0);
		if (!p)
			break;
		taken.push_back(p);
	}
	host::task_flags() &= ~host::pf_memalloc;
	return taken;
}

std::set<block> free_blocks(zone *z)
{
	std::set<block> blocks;
	for (unsigned order = 0; order < max_order; order++)
		for (page *p : z->free_area[order].free_list)
			blocks.insert({static_cast<unsigned long>(p - z->zone_mem_map), order});
	return blocks;
}

std::vector<bool> free_frames(zone *z)
{
	// A block reaching past the end of the zone makes at() throw instead of writing outside the
	// vector.
	std::vector<bool> free(z->size, false);
	for (const block &b : free_blocks(z))
		for (unsigned long i = 0; i < (1UL << b.second); i++)
			free.at(b.first + i) = true;
	return free;
}

void dirty_free_pages(unsigned char byte)
{
	zone *z = dma_zone();
	for (const block &b : free_blocks(z))
		std::memset(reinterpret_cast<void *>(page_address(z->zone_mem_map + b.first)), byte,
			    PAGE_SIZE << b.second);
}

std::set<block> canonical_blocks(const std::vector<bool> &free, unsigned long zone_size)
{
	std::set<block> blocks;
	std::vector<bool> covered(zone_size, false);
	// Going from the largest order down, with taken frames marked as covered, makes each block
	// maximal. If frames 2 to 7 are free, {4, 2} is found first and then {2, 1}.
	for (unsigned order = max_order; order-- > 0;) {
		const unsigned long n = 1UL << order;
		for (unsigned long idx = 0; idx + n <= zone_size; idx += n) {
			if (covered[idx])
				continue;
			bool all_free = true;
			for (unsigned long i = idx; i < idx + n && all_free; i++)
				all_free = free[i];
			if (!all_free)
				continue;
			blocks.insert({idx, order});
			for (unsigned long i = idx; i < idx + n; i++)
				covered[i] = true;
		}
	}
	return blocks;
}

void expect_buddy_state(zone *z, const std::vector<bool> &free)
{
	const std::set<block> expected = canonical_blocks(free, z->size);
	EXPECT_EQ(free_blocks(z), expected);
	unsigned long nfree = 0;
	for (bool f : free)
		nfree += f;
	EXPECT_EQ(z->free_pages, nfree);

	// Pair bits: set exactly when one buddy of the pair is free as a whole block.
	for (unsigned order = 0; order + 1 < max_order; order++) {
		const u32 *map = z->free_area[order].map;
		// The last pair may lack its upper buddy: with 4095 pages, pair 2047 of order 0 is frames
		// 4094 and 4095. Frame 4095 is outside the zone and never in the expected set, so the bit
		// follows frame 4094 alone.
		for (unsigned long pair = 0; pair <= (z->size - 1) >> (order + 1); pair++) {
			const unsigned long lower = (pair * 2) << order;
			const unsigned long upper = lower + (1UL << order);
			const bool want = expected.count({lower, order}) != expected.count({upper, order});
			const bool bit = (map[pair >> 5] >> (pair & 31)) & 1;
			if (bit != want) {
				ADD_FAILURE() << "order " << order << " pair " << pair << ": bit " << bit;
				return;
			}
		}
	}
}
