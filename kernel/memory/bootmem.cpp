// The boot-time page allocator: a bitmap of the node's page frames, first-fit allocation with
// small blocks packed into the previous allocation's last page, and the hand-over of what is
// left to the buddy allocator.
#include <tavro/bootmem.h>

#include "internal.h"

// Hands out zeroed memory before the buddy allocator runs. A node's bitmap starts with each page
// reserved; free calls open usable ranges, reserve calls close parts again, and allocations claim
// clear bits. The last_pos and last_offset fields carry state from one allocation to the next so
// that small blocks can share a page. The final hand-over gives up the bitmap itself, so
// reserving, freeing and allocating must be finished on that node by then.
bootmem_data contig_bootmem_data;
unsigned long min_low_pfn;
unsigned long max_low_pfn;

static u32 *bootmem_map(bootmem_data *bdata)
{
	return static_cast<u32 *>(bdata->node_bootmem_map);
}

// Bits of the node, counted from its first page.
static unsigned long node_pages(const bootmem_data *bdata)
{
	// node_low_pfn is an absolute frame number, one past the node's last page, while bitmap
	// indexes start at the node's first page.
	return bdata->node_low_pfn - (bdata->node_boot_start >> PAGE_SHIFT);
}

__init unsigned long bootmem_bootmap_pages(unsigned long pages)
{
	// Rounds up twice, to bytes and then to pages: with 4096-byte pages, 32768 frames fit one
	// bitmap page and 32769 need two.
	const unsigned long bytes = (pages + 7) / 8;
	return (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
}

__init unsigned long init_bootmem_core(pgdat *node, unsigned long mapstart, unsigned long start,
				       unsigned long end)
{
	bootmem_data *bdata = node->bdata;
	// Nodes are pushed at the head, so __alloc_bootmem tries the latest one first. Initialise a
	// node once: pushed again while at the head, it would become its own successor.
	node->node_next = pgdat_list;
	pgdat_list = node;

	// Rounded up to whole 32-bit words, the unit in which the bitmap is accessed: 33 pages need 5
	// bytes and get 8.
	const unsigned long mapsize = (((end - start) + 7) / 8 + 3) & ~3UL;
	bdata->node_bootmem_map = reinterpret_cast<void *>(phys_to_virt(mapstart << PAGE_SHIFT));
	bdata->node_boot_start = start << PAGE_SHIFT;
	bdata->node_low_pfn = end;
	bdata->last_offset = 0;
	bdata->last_pos = 0;
	// Everything reserved until the architecture frees what the RAM map reports usable.
	memset(bdata->node_bootmem_map, 0xff, mapsize);
	return mapsize;
}

__init unsigned long init_bootmem(unsigned long start, unsigned long pages)
{
	max_low_pfn = pages;
	min_low_pfn = start;
	// The node starts at frame 0, so the page count doubles as its end frame; start says where the
	// bitmap goes, not where memory begins.
	return init_bootmem_core(&contig_page_data, start, 0, pages);
}

__init unsigned long init_bootmem_node(pgdat *node, unsigned long mapstart, unsigned long start,
				       unsigned long end)
{
	return init_bootmem_core(node, mapstart, start, end);
}

static __init void reserve_bootmem_core(bootmem_data *bdata, unsigned long addr,
					unsigned long size)
{
	// Rounds outward, so a partly covered page is reserved whole. With 4096-byte pages and a node
	// at 0, 0x1800 plus 0x1000 bytes reserves pages 1 and 2; freeing that same range frees
	// neither.
	const unsigned long sidx = (addr - bdata->node_boot_start) / PAGE_SIZE;
	const unsigned long eidx = (addr + size - bdata->node_boot_start + PAGE_SIZE - 1) / PAGE_SIZE;
	const unsigned long end = (addr + size + PAGE_SIZE - 1) / PAGE_SIZE;

	BUG_ON(!size);
	BUG_ON(sidx >= eidx);
	BUG_ON((addr >> PAGE_SHIFT) >= bdata->node_low_pfn);
	BUG_ON(end > bdata->node_low_pfn);
	for (unsigned long i = sidx; i < eidx; i++)
		if (test_and_set_bit(i, bootmem_map(bdata)))
			printk("hm, page %08lx reserved twice.\n", i * PAGE_SIZE);
}

static __init void free_bootmem_core(bootmem_data *bdata, unsigned long addr, unsigned long size)
{
	BUG_ON(!size);
	BUG_ON((addr + size) / PAGE_SIZE > bdata->node_low_pfn);

	// Only pages wholly inside the range become free.
	const unsigned long start = (addr + PAGE_SIZE - 1) / PAGE_SIZE;
	const unsigned long sidx = start - bdata->node_boot_start / PAGE_SIZE;
	const unsigned long eidx = (addr + size - bdata->node_boot_start) / PAGE_SIZE;
	// Freeing a page that is already free is fatal, whereas reserving twice is just reported. The
	// bit is cleared inside BUG_ON, so that macro must evaluate its argument in every build.
	for (unsigned long i = sidx; i < eidx; i++)
		BUG_ON(!test_and_clear_bit(i, bootmem_map(bdata)));
}

// Is every page of [i, i + areasize) inside the node and free?
static bool area_free(bootmem_data *bdata, unsigned long i, unsigned long areasize,
		      unsigned long eidx)
{
	for (unsigned long j = i; j < i + areasize; j++)
		if (j >= eidx || test_bit(j, bootmem_map(bdata)))
			return false;
	return true;
}

static __init void *__alloc_bootmem_core(bootmem_data *bdata, unsigned long size,
					 unsigned long align, unsigned long goal)
{
	BUG_ON(!size);
	// Passes zero and powers of two, which the mask arithmetic below relies on.
	BUG_ON(align & (align - 1));

	const unsigned long eidx = node_pages(bdata);
	// Alignment 0 means none.
	const unsigned long al = align ? align : 1;

	// Pages to skip so that the node's start plus the offset is aligned.
	unsigned long offset = 0;
	// Example: a node at 0x5000 with alignment 0x4000 gives 0x3000, so the scan starts 3 pages in,
	// at address 0x8000.
	if (bdata->node_boot_start & (al - 1))
		offset = al - (bdata->node_boot_start & (al - 1));
	offset >>= PAGE_SHIFT;

	unsigned long preferred = 0;
	// A goal outside this node is ignored, not refused, so __alloc_bootmem can pass the same goal
	// to each node.
	if (goal && goal >= bdata->node_boot_start && (goal >> PAGE_SHIFT) < bdata->node_low_pfn)
		preferred = goal - bdata->node_boot_start;
	preferred = ((preferred + al - 1) & ~(al - 1)) >> PAGE_SHIFT;
	preferred += offset;

	unsigned long areasize = (size + PAGE_SIZE - 1) / PAGE_SIZE;
	const unsigned long incr = (al >> PAGE_SHIFT) ? (al >> PAGE_SHIFT) : 1;

	unsigned long start = 0;
	bool found = false;
	for (;;) {
		for (unsigned long i = preferred; i < eidx; i += incr) {
			if (area_free(bdata, i, areasize, eidx)) {
				start = i;
				found = true;
				break;
			}
		}
		// A scan that began at or below offset has already covered every candidate, so a second
		// one would find nothing new.
		if (found || preferred <= offset)
			break;
		// Nothing at or after the goal: once more from the lowest aligned page.
		preferred = offset;
	}
	if (!found)
		return nullptr;

	unsigned long ret;
	// Example with 4096-byte pages: the last block ended 100 bytes into page 5 and the scan found
	// page 6. A request for 200 bytes aligned to 16 gets offset 112 of page 5 and claims no new
	// page; one for 5000 bytes takes the 3984 bytes left there and puts 1016 in page 6.
	if (al <= PAGE_SIZE && bdata->last_offset && bdata->last_pos + 1 == start) {
		// The block starts inside the previous allocation's last page.
		const unsigned long q = (bdata->last_offset + al - 1) & ~(al - 1);
		BUG_ON(q > PAGE_SIZE);
		ret = phys_to_virt(bdata->last_pos * PAGE_SIZE + q + bdata->node_boot_start);
		const unsigned long room = PAGE_SIZE - q;
		if (size < room) {
			areasize = 0;
			bdata->last_offset = q + size;
		} else {
			const unsigned long rest = size - room;
			areasize = (rest + PAGE_SIZE - 1) / PAGE_SIZE;
			bdata->last_pos = start + areasize - 1;
			bdata->last_offset = rest;
		}
		// A completely filled page yields 0, which the test above reads as nothing left to share.
		bdata->last_offset &= ~PAGE_MASK;
	} else {
		bdata->last_pos = start + areasize - 1;
		bdata->last_offset = size & ~PAGE_MASK;
		ret = phys_to_virt(start * PAGE_SIZE + bdata->node_boot_start);
	}

	// Runs zero times when the block fitted in the shared page, whose bit is already set.
	for (unsigned long i = start; i < start + areasize; i++)
		BUG_ON(test_and_set_bit(i, bootmem_map(bdata)));
	// Clears exactly size bytes from ret, since a shared page also holds the previous block.
	memset(reinterpret_cast<void *>(ret), 0, size);
	return reinterpret_cast<void *>(ret);
}

static __init unsigned long free_all_bootmem_core(pgdat *node)
{
	bootmem_data *bdata = node->bdata;
	BUG_ON(!bdata->node_bootmem_map);

	const unsigned long idx = node_pages(bdata);
	unsigned long count = 0;
	page *p = node->node_mem_map;
	for (unsigned long i = 0; i < idx; i++, p++) {
		if (test_bit(i, bootmem_map(bdata)))
			continue;
		count++;
		page_clear(p, pg_reserved);
		set_page_count(p, 1);
		__free_pages(p, 0);
	}

	// The bitmap's own pages; a node of fewer than 8 pages gives none.
	p = virt_to_page(reinterpret_cast<unsigned long>(bdata->node_bootmem_map));
	// These pages are released after the scan above because it still reads the bitmap.
	const unsigned long map_pages = (idx / 8 + PAGE_SIZE - 1) / PAGE_SIZE;
	for (unsigned long i = 0; i < map_pages; i++, p++) {
		count++;
		page_clear(p, pg_reserved);
		set_page_count(p, 1);
		__free_pages(p, 0);
	}
	// Makes a second hand-over of this node stop at the BUG_ON at the top.
	bdata->node_bootmem_map = nullptr;
	return count;
}

__init void reserve_bootmem_node(pgdat *node, unsigned long addr, unsigned long size)
{
	reserve_bootmem_core(node->bdata, addr, size);
}

__init void reserve_bootmem(unsigned long addr, unsigned long size)
{
	reserve_bootmem_core(contig_page_data.bdata, addr, size);
}

__init void free_bootmem_node(pgdat *node, unsigned long addr, unsigned long size)
{
	free_bootmem_core(node->bdata, addr, size);
}

__init void free_bootmem(unsigned long addr, unsigned long size)
{
	free_bootmem_core(contig_page_data.bdata, addr, size);
}

__init unsigned long free_all_bootmem_node(pgdat *node)
{
	return free_all_bootmem_core(node);
}

__init unsigned long free_all_bootmem()
{
	return free_all_bootmem_core(&contig_page_data);
}

[[noreturn]] static __init void bootmem_failed(unsigned long size)
{
	printk("<1>bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

__init void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	// A node that cannot satisfy the request returns null and the next is tried; callers never see
	// null, because running out of nodes panics.
	for (pgdat *node = pgdat_list; node; node = node->node_next)
		if (void *ptr = __alloc_bootmem_core(node->bdata, size, align, goal))
			return ptr;
	bootmem_failed(size);
}

__init void *__alloc_bootmem_node(pgdat *node, unsigned long size, unsigned long align,
				  unsigned long goal)
{
	// Tries this node alone and panics on failure, even if another node has room.
	if (void *ptr = __alloc_bootmem_core(node->bdata, size, align, goal))
		return ptr;
	bootmem_failed(size);
}
