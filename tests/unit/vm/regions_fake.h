// The small fake under the region code of the host tests: a task with an address space, a
// region cache of malloc'd records, and a record of the page-table calls the region code makes
// (the page tables themselves do not exist here).
#pragma once

// The host's headers first: the kernel's define names the C++ library uses.
#include <string>
#include <vector>

#include <tavro/mm.h>

namespace fake {

struct range {
	unsigned long start, end;
	bool operator==(const range &o) const { return start == o.start && end == o.end; }
};

struct protection_change {
	unsigned long start, end;
	pte_t prot;
};

struct move {
	unsigned long new_addr, old_addr, len;
};

extern std::vector<range> zapped;
extern std::vector<protection_change> protections;
extern std::vector<move> moves;
extern std::vector<range> made_present;
extern int move_result;       // what move_page_tables answers
extern int fail_allocs_after; // region allocations that succeed before one fails; -1 never
extern int live_regions;      // region records allocated and not freed
extern unsigned long free_pages; // what nr_free_pages answers (the only memory counted)

// A fresh address space for the current task, every limit infinite, every record cleared.
void reset();
// Frees the region records still linked in the address space (a test's end); afterwards no
// record may be alive, or the region code lost one.
void release();
mm_struct *mm();
// The current value of one of the task's resource limits.
void set_limit(int resource, unsigned long value);
constexpr int limit_data = 2, limit_memlock = 9;

// The regions as (start, end, flags), checked against the tree, the region count, the records
// alive and the lookup cache; a broken invariant is described in problems.
struct region {
	unsigned long start, end;
	u32 flags;
	bool operator==(const region &o) const
	{
		return start == o.start && end == o.end && flags == o.flags;
	}
};
std::vector<region> regions(std::string &problems);
std::string describe(const std::vector<region> &rs);

} // namespace fake
