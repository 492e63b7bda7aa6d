// What the memory allocators use from the rest of the kernel, gathered in one place: failure
// reports, the running task and the scheduler, interrupt context, the cache and TLB routines,
// and the reclaim side (kswapd and the LRU lists) that a later part of memory management
// provides. Host unit tests supply their own definitions of the functions and objects.
#pragma once

#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/tlbflush.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/softirq.h> // in_interrupt
#include <tavro/types.h>
#include <tavro/wait.h>

#ifdef TAVRO_HOST_TEST
#include <string.h> // the host's memset, memcpy, strcmp stand in for the kernel's
using kernel::get_option;
using kernel::sprintf;
// A host test sees a BUG as a call it can catch, with the same file and line.
[[noreturn]] void host_bug(const char *file, int line);
#define BUG() host_bug(__FILE_NAME__, __LINE__)
#define BUG_ON(condition)                                                                 \
	do {                                                                              \
		if (condition)                                                            \
			BUG();                                                            \
	} while (0)
#else
#include <asm/bug.h>
#include <tavro/string.h>
#endif

// --- reclaim -----------------------------------------------------------------------------------

// Where kswapd sleeps.
extern wait_queue kswapd_wait;
// Takes a page off the active or inactive list.
void lru_cache_del(page *p);
extern list_node active_list;
extern list_node inactive_list;
extern int nr_active_pages;
extern int nr_inactive_pages;
// The swap-cache statistics line of the free-memory report.
void show_swap_cache_info();
// Reclaim failed at every priority: the out-of-memory killer may choose a victim. -ENOMEM when
// it found nobody it may kill (the allocation should fail then), else 0.
int out_of_memory();
// The killer's record of the current burst of reclaim failures (reclaim_rules.h).
struct oom_rate;
extern oom_rate oom_burst;

// --- bitmaps of 32-bit words (bit i = bit i % 32 of word i / 32) -------------------------------

inline bool test_bit(unsigned long nr, const u32 *map)
{
	return (map[nr >> 5] >> (nr & 31)) & 1;
}
// The caller masks interrupts.
inline bool __test_and_change_bit(unsigned long nr, u32 *map)
{
	const u32 mask = 1u << (nr & 31);
	const bool old = map[nr >> 5] & mask;
	map[nr >> 5] ^= mask;
	return old;
}
inline bool test_and_set_bit(unsigned long nr, u32 *map)
{
	irq_guard g;
	const u32 mask = 1u << (nr & 31);
	const bool old = map[nr >> 5] & mask;
	map[nr >> 5] |= mask;
	return old;
}
inline bool test_and_clear_bit(unsigned long nr, u32 *map)
{
	irq_guard g;
	const u32 mask = 1u << (nr & 31);
	const bool old = map[nr >> 5] & mask;
	map[nr >> 5] &= ~mask;
	return old;
}
