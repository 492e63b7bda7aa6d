// Stand-ins for page reclaim, which is not in the kernel yet: kswapd does not run, nothing can
// be freed on demand, and the swapper's scan of the address spaces never starts.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/mm.h>
#include <tavro/pgtable.h>
#include <tavro/stubs.h>

#include "../memory/internal.h"

int kswapd_init()
{
	return 0;
}

DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);

mm_struct *swap_mm = &init_mm;
int mmlist_nr;

int try_to_free_pages(zone *, u32, unsigned)
{
	return 0;
}


void show_swap_cache_info() {}

int pager_daemon[3] = {512, 32, 8};
