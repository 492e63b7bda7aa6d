// In-kernel test of the overcommit check's sum: the unused dentries and inodes of the caches
// count as the whole pages of their records, added to the free and cached pages.
#include "ktest.h"

#include <asm/irqflags.h>
#include <tavro/dcache.h>
#include <tavro/fs.h>
#include <tavro/mm.h>

namespace {

// The smallest request the check refuses: the sum itself (a request must be strictly less).
long refused_from()
{
	long lo = 0, hi = 1l << 26;
	while (lo < hi) {
		long mid = lo + (hi - lo) / 2;
		if (vm_enough_memory(mid))
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

} // namespace

// With the unused counts set to known figures (interrupts masked, so that nothing allocates or
// frees meanwhile), the refusal point moves by exactly their records' whole pages.
KTEST(overcommit_counts_unused_dentries_and_inodes)
{
	irq_guard g;
	int saved_overcommit = sysctl_overcommit_memory;
	int saved_dentries = dentry_stat[DSTAT_UNUSED], saved_inodes = inodes_stat[1];
	sysctl_overcommit_memory = 0;
	dentry_stat[DSTAT_UNUSED] = 0;
	inodes_stat[1] = 0;
	long base = refused_from();
	KT_EXPECT(base > 0);
	const long d = (long)sizeof(dentry), i = (long)sizeof(inode);
	static_assert(sizeof(dentry) < 4096 && sizeof(inode) < 4096);
	const struct {
		int dentries, inodes;
		long more;
	} cases[] = {
		{1, 1, 0},                 // a record is less than a page
		{4096, 0, d},              // 4096 records are their size in pages
		{0, 4096, i},
		{4096 + 4095, 0, d + (4095 * d) / 4096}, // rounding down
		{8192, 4096, 2 * d + i},
		{-5, -5, 0},               // a count below zero adds nothing
	};
	for (const auto &c : cases) {
		dentry_stat[DSTAT_UNUSED] = c.dentries;
		inodes_stat[1] = c.inodes;
		long got = refused_from() - base;
		if (got != c.more)
			ktest_fail(__FILE__, __LINE__, "%d unused dentries and %d inodes add %ld pages, not %ld",
				   c.dentries, c.inodes, got, c.more);
	}
	// Overcommit on: every request is allowed.
	sysctl_overcommit_memory = 1;
	KT_EXPECT_EQ(vm_enough_memory(1l << 30), 1);
	sysctl_overcommit_memory = saved_overcommit;
	dentry_stat[DSTAT_UNUSED] = saved_dentries;
	inodes_stat[1] = saved_inodes;
}
