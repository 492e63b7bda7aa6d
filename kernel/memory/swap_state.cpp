// The swap-cache questions of demand paging and of freeing pages: whether a page is shared
// with the swap cache or other mappings, the cached page of a swap entry, and the release of a
// page together with its cache copy. The slot side (areas, maps, I/O) answers through the calls
// of <tavro/swap.h>.
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/swap.h>

#include "internal.h"

namespace {
inline bool page_swap_cache(const page *p)
{
	return p->mapping == &swapper_space;
}
} // namespace

// One mapping only: the page can take the write in place. A swap-cache page also needs its
// slot used by this mapping alone.
int can_share_swap_page(page *p)
{
	BUG_ON(!page_test(p, pg_locked));
	switch (p->count) {
	case 1:
		return !page_test(p, pg_reserved);
	case 3:
		if (!p->buffers)
			return 0;
		[[fallthrough]];
	case 2:
		return page_swap_cache(p) ? exclusive_swap_page(p) : 0;
	default:
		return 0;
	}
}

page *lookup_swap_cache(swp_entry entry)
{
	return find_get_page(&swapper_space, entry.val);
}

void free_page_and_swap_cache(page *p)
{
	if (page_swap_cache(p) && try_lock_page(p)) {
		remove_exclusive_swap_page(p);
		unlock_page(p);
	}
	put_page(p);
}
