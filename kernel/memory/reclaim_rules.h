// The arithmetic of reclaim and of the out-of-memory killer, kept apart so that it can be
// checked on the host: how much of the inactive list one pass looks at, how many mapped pages
// it tolerates before it unmaps pages from processes, the badness score and the rate rule.
#pragma once

#include <tavro/types.h>

// --- page reclaim ------------------------------------------------------------------------------

// The pages one reclaim call tries to free, and the number swap_out unmaps per call.
constexpr int reclaim_cluster = 32;
constexpr int reclaim_top_priority = 6;

// Pages to age from the active to the inactive list for a reclaim target of n: keeps the
// active list near two thirds of the cache.
inline int refill_count(int n, int nr_active, int nr_inactive)
{
	return static_cast<int>(static_cast<long long>(n) * nr_active /
				((static_cast<long long>(nr_inactive) + 1) * 2));
}

// The bounds of one shrink_cache pass at priority p for a target of n pages: it looks at no
// more than 1/p of the inactive list, and once more than a tenth of that (or n << (10 - p))
// turned out to be mapped by processes, it stops and unmaps pages instead.
struct shrink_scan {
	int budget; // pages still to look at; the step that takes it below 0 ends the pass
	int mapped_allowance;

	shrink_scan(int n, int nr_inactive, int priority) : budget(nr_inactive / priority)
	{
		const int by_target = n << (10 - priority);
		const int by_scan = budget / 10;
		mapped_allowance = by_target < by_scan ? by_target : by_scan;
	}
	// Before each page: whether the pass may look at one more.
	bool next() { return --budget >= 0; }
	// A page that is mapped (or otherwise not freeable): true when it is one too many and
	// the pass should call swap_out now.
	bool mapped() { return --mapped_allowance < 0; }
};

// --- out-of-memory killer ------------------------------------------------------------------------

// A coarse square root, at least 1: int_sqrt(100) = 9, int_sqrt(128) = 8 (not monotonic).
inline unsigned long int_sqrt(unsigned long x)
{
	unsigned long out = x;
	while (x & ~1ul) {
		x >>= 2;
		out >>= 1;
	}
	if (x)
		out -= out >> 2;
	return out ? out : 1;
}

// What the score looks at in a task.
struct oom_facts {
	unsigned long total_vm; // pages mapped by its address space; 0 without one
	bool has_mm;
	u32 cpu_ticks; // user + system
	u32 run_ticks; // jiffies since it started
	s32 nice;
	bool privileged; // administrator capability, uid 0 or effective uid 0
	bool raw_io;     // raw-I/O capability
};

// Large, young, low-priority and unprivileged processes score highest.
inline unsigned long oom_badness(const oom_facts &t)
{
	if (!t.has_mm)
		return 0;
	unsigned long points = t.total_vm;
	const unsigned long cpu = t.cpu_ticks >> 10;
	const unsigned long run = t.run_ticks >> 17;
	points /= int_sqrt(cpu);
	points /= int_sqrt(int_sqrt(run));
	if (t.nice > 0)
		points *= 2;
	if (t.privileged)
		points /= 4;
	if (t.raw_io)
		points /= 4;
	return points;
}

// The rate rule: a kill needs no free swap and ten calls made at least one second (100 ticks)
// into a burst of failures with no gap above five seconds between two calls.
struct oom_rate {
	u32 first = 0, last = 0, count = 0;

	// One call at time now: true when the killer should choose a victim now (the burst then
	// starts again).
	bool call(u32 now)
	{
		const u32 since = now - last;
		last = now;
		if (since > 500) {
			restart(now);
			return false;
		}
		if (now - first < 100)
			return false;
		if (++count < 10)
			return false;
		restart(now);
		return true;
	}
	void restart(u32 now)
	{
		first = now;
		count = 0;
	}
};

// --- the tmpfs swap vector -----------------------------------------------------------------------

// Where page index i of a tmpfs file keeps its swap entry: one of 16 direct entries, an entry
// page reached through the indirect page (single), or through a middle page hanging off the
// indirect page's upper half (double).
constexpr unsigned long shmem_nr_direct = 16;
constexpr unsigned long shmem_entries_per_page = 1024;
constexpr unsigned long shmem_single_end = shmem_nr_direct + 512 * shmem_entries_per_page; // 524304
constexpr unsigned long shmem_max_index = 0x20080010;

struct shmem_vector_slot {
	int level;         // 0 direct, 1 single indirect, 2 double indirect, -1 beyond the file
	unsigned indirect; // slot of the indirect page (levels 1 and 2)
	unsigned middle;   // slot of the middle page (level 2)
	unsigned entry;    // slot of the entry page, or the direct entry (level 0)
};

inline shmem_vector_slot shmem_vector_of(unsigned long index)
{
	if (index < shmem_nr_direct)
		return {0, 0, 0, static_cast<unsigned>(index)};
	if (index >= shmem_max_index)
		return {-1, 0, 0, 0};
	const unsigned long e = index - shmem_nr_direct;
	const unsigned long p = e / shmem_entries_per_page;
	const unsigned o = e % shmem_entries_per_page;
	if (p < 512)
		return {1, static_cast<unsigned>(p), 0, o};
	const unsigned long q = p - 512;
	return {2, static_cast<unsigned>(512 + q / shmem_entries_per_page),
		static_cast<unsigned>(q % shmem_entries_per_page), o};
}
