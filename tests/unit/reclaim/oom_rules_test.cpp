// The out-of-memory score and the rate rule that keeps a short burst of failures from killing.
// Expected values were worked out by hand from the rules.
#include "../../../kernel/memory/reclaim_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(oom, int_sqrt_is_coarse)
{
	struct row {
		unsigned long x, root;
	} rows[] = {{0, 1},  {1, 1},  {2, 1},   {4, 2},   {8, 2},
		    {16, 3}, {27, 5}, {100, 9}, {128, 8}, {10000, 78}};
	for (const row &r : rows)
		EXPECT_EQ(int_sqrt(r.x), r.root) << r.x;
}

TEST(oom, badness_table)
{
	const u32 hours = 100 * 3600;
	struct row {
		const char *what;
		oom_facts t;
		unsigned long score;
	} rows[] = {
		{"fresh", {1000, true, 0, 0, 0, false, false}, 1000},
		{"4096 ticks of cpu", {1000, true, 4096, 0, 0, false, false}, 500},
		{"ten hours old", {1000, true, 0, 10 * hours, 0, false, false}, 500},
		{"three hours old", {1000, true, 0, 3 * hours, 0, false, false}, 1000},
		{"root", {1000, true, 0, 0, 0, true, false}, 250},
		{"niced", {1000, true, 0, 0, 5, false, false}, 2000},
		{"nice below 0 is not halved", {1000, true, 0, 0, -5, false, false}, 1000},
		{"root with raw i/o", {1000, true, 0, 0, 0, true, true}, 62},
		{"niced root", {1000, true, 0, 0, 1, true, false}, 500},
		{"kernel thread", {0, false, 0, 0, 0, false, false}, 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(oom_badness(r.t), r.score) << r.what;
}

// Calls at a fixed interval from time start; the call number (1-based) that kills, 0 for none
// within max_calls.
int first_kill(u32 start, u32 interval, int max_calls)
{
	oom_rate rate;
	rate.first = rate.last = start; // the previous burst ended just now
	for (int i = 1; i <= max_calls; i++)
		if (rate.call(start + i * interval))
			return i;
	return 0;
}

TEST(oom, rate_rule)
{
	// Ten calls in 0.9 s: nothing.
	EXPECT_EQ(first_kill(1000, 9, 10), 0);
	// Every 0.2 s: calls 1..4 fall in the first second; from call 5 (1.0 s) on they count, so
	// the tenth counted one is call 14, 2.8 s into the burst.
	EXPECT_EQ(first_kill(1000, 20, 40), 14);
	// Gaps above five seconds keep starting new bursts.
	EXPECT_EQ(first_kill(1000, 501, 40), 0);
}

TEST(oom, a_pause_starts_a_new_burst)
{
	oom_rate rate;
	rate.first = rate.last = 0;
	u32 t = 0;
	for (int i = 0; i < 12; i++)
		EXPECT_FALSE(rate.call(t += 20)); // 0.2 .. 2.4 s: eight counted calls
	EXPECT_FALSE(rate.call(t += 600));        // the pause resets
	int calls = 0;
	while (!rate.call(t += 20))
		calls++;
	EXPECT_EQ(calls, 13); // again a full second and ten counted calls
}

} // namespace
