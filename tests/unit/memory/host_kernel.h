// The rest of the kernel as the memory allocators see it, for host tests: a simulated RAM of
// 16 MiB, printk into a string, BUG and panic as exceptions, and scriptable reclaim, scheduler
// and interrupt context.
#pragma once

#include <functional>
#include <string>

#include <tavro/mmzone.h>

constexpr unsigned long host_ram_bytes = 16UL << 20;

struct host_bug_error {
	std::string file;
	int line;
};
struct host_panic_error {
	std::string message;
};

namespace host {
extern std::string log;           // everything printk formatted since the last reset
extern bool in_interrupt;         // what in_interrupt() reports
extern int schedule_calls;
extern int reclaim_calls;
extern int kswapd_wakeups;
extern int cache_flushes;
extern int tlb_flushes;
// Called by schedule (a test without one fails: the allocator would wait for ever).
extern std::function<void()> on_schedule;
// Called by try_to_free_pages; its result is the call's (default: nothing freed).
extern std::function<int(zone *, u32, unsigned)> on_reclaim;

// Zeroes the RAM and every allocator global, gives the running task a fresh record.
void reset();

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
