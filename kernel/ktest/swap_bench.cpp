// The cost of a page that goes to swap and comes back: reclaim takes a program's anonymous
// pages out to a swap area on a RAM disk, and a fault on each brings it back in.
#include "kbench.h"
#include "swap_fixture.h"
#include "user_mode.h"

#include <asm/uaccess.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>
#include <tavro/swap.h>

namespace {

constexpr unsigned long swap_base = 0x20000000;
constexpr unsigned swap_pages = 64;

// Pages of the region still mapped by present entries.
unsigned resident(mm_struct *mm)
{
	unsigned n = 0;
	for (unsigned i = 0; i < swap_pages; i++)
		if (follow_page(mm, swap_base + i * PAGE_SIZE, 0))
			n++;
	return n;
}

// One try in the current (fresh) space: the region's pages are written, reclaim runs until
// none of them is resident, and a load from each brings it back; instructions per page from
// the first reclaim call to the last load, or ~0u when something failed.
u32 swap_try()
{
	mm_struct *mm = current->mm;
	zone *z = contig_page_data.node_zonelists[gfp_user & gfp_zone_mask].zones[0];
	const unsigned long len = swap_pages * PAGE_SIZE;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, swap_base, len, prot_read | prot_write,
					map_private | map_fixed | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	if (a != swap_base)
		return ~0u;
	bool ok = true;
	for (unsigned i = 0; i < swap_pages; i++)
		ok &= put_user(i + 1, user_ptr<u32>(swap_base + i * PAGE_SIZE)) == 0;
	const u32 t0 = read_count();
	for (int calls = 0; ok && resident(mm) && calls < 1000; calls++)
		try_to_free_pages(z, gfp_user, 0);
	ok &= !resident(mm);
	for (unsigned i = 0; i < swap_pages && ok; i++) {
		u32 v = 0;
		ok &= get_user(v, user_ptr<const u32>(swap_base + i * PAGE_SIZE)) == 0 &&
		      v == i + 1;
	}
	const u32 took = (read_count() - t0) * 8;
	down_write(&mm->mmap_sem);
	do_munmap(mm, swap_base, len);
	up_write(&mm->mmap_sem);
	return ok ? took / swap_pages : ~0u;
}

int swap_tries(void *arg)
{
	u32 *best = static_cast<u32 *>(arg);
	for (int i = 0; i < 3; i++) {
		u32 t = swap_try();
		if (t == ~0u)
			return 1;
		if (t < *best)
			*best = t;
	}
	return 0;
}

} // namespace

// Per page: reclaim's scan, the unmapping and the swap cache, the write to the RAM disk and
// the page's release, then the fault that reads it back and maps it again.
KBENCH(page_swapped_out_and_back_in)
{
	swap_disk d(256);
	if (sys_swapon("/swap", 0))
		return 0;
	u32 best = ~0u;
	const unsigned r = run_in_new_space(swap_tries, &best);
	sys_swapoff("/swap");
	return r == 0 && best != ~0u ? best : 0;
}
