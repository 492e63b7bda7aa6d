// Swap I/O: one page read from or written to its slot, by device block on a swap partition and
// through the file's block map on a swap file, by way of the buffer layer's brw_page.
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/fs.h>
#include <tavro/irq.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/swap.h>

#include "internal.h"
#include "swap_area.h"

namespace {

// Starts the transfer; the buffer layer unlocks the page when it completes. 0 when it could
// not start (the page is still locked then).
int rw_swap_page_base(int rw, swp_entry entry, page *p)
{
	if (rw == READ) {
		page_clear(p, pg_uptodate);
		kstat.pswpin++;
	} else {
		kstat.pswpout++;
	}
	unsigned long offset;
	kdev dev = 0;
	inode *swapf = nullptr;
	if (!get_swaphandle_info(entry, &offset, &dev, &swapf))
		return 0;
	int zones[PAGE_SIZE / 512];
	int block_size;
	if (dev) {
		zones[0] = static_cast<int>(offset);
		block_size = PAGE_SIZE;
	} else if (swapf) {
		const unsigned shift = PAGE_SHIFT - swapf->i_sb->s_blocksize_bits;
		const int per_page = 1 << shift;
		int block = static_cast<int>(offset << shift);
		for (int j = 0; j < per_page; j++) {
			zones[j] = mapping_bmap(swapf, block++);
			if (!zones[j]) {
				printk("rw_swap_page: bad swap file\n");
				return 0;
			}
		}
		block_size = PAGE_SIZE / per_page;
		dev = swapf->i_dev;
	} else {
		return 0;
	}
	brw_page(rw, p, dev, zones, block_size);
	return 1;
}

} // namespace

void rw_swap_page(int rw, page *p)
{
	BUG_ON(!page_test(p, pg_locked));
	BUG_ON(p->mapping != &swapper_space);
	const swp_entry entry = {p->index};
	if (!rw_swap_page_base(rw, entry, p)) {
		// A write that could not even start keeps its data: the page stays dirty, so
		// reclaim will not free it as if it were on disk.
		if (rw == WRITE)
			page_set(p, pg_dirty);
		unlock_page(p);
	}
}

void rw_swap_page_nolock(int rw, swp_entry entry, char *buf)
{
	page *p = virt_to_page(reinterpret_cast<unsigned long>(buf));
	BUG_ON(!page_test(p, pg_locked));
	BUG_ON(p->mapping);
	// For the duration the page looks like a swap-cache page to the I/O path.
	p->mapping = &swapper_space;
	if (!rw_swap_page_base(rw, entry, p))
		unlock_page(p);
	wait_on_page(p);
	p->mapping = nullptr;
}
