// The bounds of one reclaim pass and the tmpfs swap-vector arithmetic. Expected values come
// from the rules worked by hand (and Python's integers), not from this code.
#include "../../../kernel/memory/reclaim_rules.h"

#include <gtest/gtest.h>

namespace {

// Drives a pass over an inactive list of nr pages where `mapped(i)` says whether the i-th page
// looked at is mapped; returns how many pages were looked at and at which one swap_out came.
struct pass_result {
	int looked_at;
	int swap_out_at; // 0: the pass ended without calling swap_out
};
template <typename Mapped> pass_result run_pass(int n, int nr_inactive, int priority, Mapped mapped)
{
	shrink_scan scan(n, nr_inactive, priority);
	int looked = 0;
	while (scan.next() && looked < nr_inactive) {
		looked++;
		if (mapped(looked) && scan.mapped())
			return {looked, looked};
	}
	return {looked, 0};
}

TEST(shrink_scan, six_hundred_pages_at_priority_six)
{
	// Budget 600 / 6 = 100; mapped allowance min(32 << 4, 100 / 10) = 10.
	auto none = run_pass(32, 600, 6, [](int) { return false; });
	EXPECT_EQ(none.looked_at, 100);
	EXPECT_EQ(none.swap_out_at, 0);
	auto all = run_pass(32, 600, 6, [](int) { return true; });
	EXPECT_EQ(all.swap_out_at, 11);
	// Every other page mapped: the 11th mapped page is the 22nd looked at.
	auto half = run_pass(32, 600, 6, [](int i) { return i % 2 == 0; });
	EXPECT_EQ(half.swap_out_at, 22);
}

TEST(shrink_scan, bounds_by_priority_and_target)
{
	struct row {
		int n, nr_inactive, priority, budget, allowance;
	} rows[] = {
		{32, 600, 6, 100, 10},
		{32, 600, 1, 600, 60},     // 32 << 9 is far above a tenth of the list
		{1, 6000, 6, 1000, 16},    // a small target: 1 << 4 below 1000 / 10
		{2, 60000, 2, 30000, 512}, // 2 << 8
		{32, 5, 6, 0, 0},
	};
	for (const row &r : rows) {
		shrink_scan s(r.n, r.nr_inactive, r.priority);
		EXPECT_EQ(s.budget, r.budget) << r.n << " " << r.nr_inactive << " " << r.priority;
		EXPECT_EQ(s.mapped_allowance, r.allowance)
			<< r.n << " " << r.nr_inactive << " " << r.priority;
	}
}

TEST(refill_count, keeps_the_active_list_near_two_thirds)
{
	EXPECT_EQ(refill_count(32, 200, 99), 32); // 32 * 200 / 200
	EXPECT_EQ(refill_count(32, 100, 99), 16);
	EXPECT_EQ(refill_count(32, 0, 500), 0);
	EXPECT_EQ(refill_count(32, 1000, 0), 16000); // nothing inactive: age a lot
	// No overflow on large lists.
	EXPECT_EQ(refill_count(32, 4000000, 1999999), 32);
}

TEST(shmem_vector, direct_single_and_double_indirect)
{
	struct row {
		unsigned long index;
		int level;
		unsigned indirect, middle, entry;
	} rows[] = {
		{0, 0, 0, 0, 0},
		{15, 0, 0, 0, 15},
		{16, 1, 0, 0, 0},
		{16 + 1023, 1, 0, 0, 1023},
		{16 + 1024, 1, 1, 0, 0},
		{524303, 1, 511, 0, 1023}, // the last page of the single-indirect range
		{524304, 2, 512, 0, 0},    // the first that needs a middle page
		{524304 + 1024, 2, 512, 1, 0},
		{524304 + 1024 * 1024, 2, 513, 0, 0},
		{0x20080010 - 1, 2, 1023, 1023, 1023},
		{0x20080010, -1, 0, 0, 0}, // beyond the largest file
	};
	for (const row &r : rows) {
		shmem_vector_slot s = shmem_vector_of(r.index);
		EXPECT_EQ(s.level, r.level) << r.index;
		EXPECT_EQ(s.indirect, r.indirect) << r.index;
		EXPECT_EQ(s.middle, r.middle) << r.index;
		EXPECT_EQ(s.entry, r.entry) << r.index;
	}
	// The largest file: 16 + 512 * 1024 + 512 * 1024 * 1024 pages.
	EXPECT_EQ(shmem_max_index, 16ul + 512 * 1024 + 512ul * 1024 * 1024);
}

// The vector pages a fully swapped file of n pages needs: entry pages and middle pages.
struct vector_pages {
	unsigned long entry_pages, middle_pages;
	bool indirect;
};
vector_pages pages_for(unsigned long n)
{
	vector_pages v{0, 0, false};
	long last_entry = -1, last_middle = -1;
	for (unsigned long i = 0; i < n; i++) {
		shmem_vector_slot s = shmem_vector_of(i);
		if (s.level == 0)
			continue;
		v.indirect = true;
		const long entry_page = (long)s.indirect * 1024 + s.middle;
		if (entry_page != last_entry) {
			v.entry_pages++;
			last_entry = entry_page;
		}
		if (s.level == 2 && (long)s.indirect != last_middle) {
			v.middle_pages++;
			last_middle = s.indirect;
		}
	}
	return v;
}

TEST(shmem_vector, pages_a_fully_swapped_file_needs)
{
	vector_pages small = pages_for(16); // 64 KiB
	EXPECT_FALSE(small.indirect);
	EXPECT_EQ(small.entry_pages, 0u);
	vector_pages big = pages_for(25600); // 100 MiB
	EXPECT_TRUE(big.indirect);
	EXPECT_EQ(big.entry_pages, 25u);
	EXPECT_EQ(big.middle_pages, 0u);
	vector_pages past = pages_for(524304 + 1); // one page into the double-indirect range
	EXPECT_EQ(past.entry_pages, 513u);
	EXPECT_EQ(past.middle_pages, 1u);
}

} // namespace
