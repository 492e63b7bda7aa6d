// What the memory allocators' tests add to host_kernel: a simulated RAM of 16 MiB, scriptable
// reclaim with kswapd, cache and TLB flush counts, and the running task's fields the allocators
// use.
#pragma once

#include <functional>

#include <tavro/mmzone.h>

#include "host_kernel.h"

constexpr unsigned long host_ram_bytes = 16UL << 20;

namespace host {
extern int reclaim_calls;
extern int kswapd_wakeups;
extern int cache_flushes;
extern int tlb_flushes;
// Called by try_to_free_pages; its result is the call's (default: nothing freed).
extern std::function<int(zone *, u32, unsigned)> on_reclaim;

// host::reset, then zeroes the RAM and every allocator global.
void reset_memory();

// The running task's fields the allocators use. (The task record's header cannot share a
// translation unit with the host's <signal.h>, which the test framework brings in.)
constexpr u32 pf_memalloc = 0x800;    // allocating for reclaim
constexpr u32 pf_memdie = 0x1000;     // chosen by the out-of-memory killer
constexpr u32 pf_free_pages = 0x2000; // keeps the first block freed during reclaim
constexpr u32 sched_yield = 0x10;
u32 &task_flags();
u32 task_policy();
long task_state();
u32 task_allocation_order();
u32 task_nr_local_pages();
bool task_local_pages_empty();
} // namespace host
