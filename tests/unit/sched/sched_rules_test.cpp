// The scheduler's weight and slice rules.
#include "host_kernel.h"

#include <tavro/sched.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Pins the scheduler's arithmetic to worked numbers: nice_to_ticks turns a nice value into ticks,
// refill_counter adds those to half of what is left, and goodness weighs a task against a loaded
// address space.
TEST(sched_rules, fresh_slice_by_nice)
{
	// The values fit (20 - nice) / 4 + 1 in whole numbers: nice 10 gives 10 / 4 + 1 = 3.
	EXPECT_EQ(nice_to_ticks(-20), 11);
	EXPECT_EQ(nice_to_ticks(0), 6);
	EXPECT_EQ(nice_to_ticks(19), 1);
	EXPECT_EQ(nice_to_ticks(10), 3);
}

TEST(sched_rules, a_sleeping_task_gains_slice_at_each_refill)
{
	// A nice-0 task asleep through successive refills: 0, 6, 9, 10, 11, then 11 for good.
	s32 counter = 0;
	std::vector<s32> seen{counter};
	for (int i = 0; i < 6; i++) {
		counter = refill_counter(counter, 0);
		seen.push_back(counter);
	}
	EXPECT_EQ(seen, (std::vector<s32>{0, 6, 9, 10, 11, 11, 11}));

	// nice 19 settles at 1: (1 >> 1) + 1.
	counter = 0;
	for (int i = 0; i < 5; i++)
		counter = refill_counter(counter, 19);
	EXPECT_EQ(counter, 1);
	// nice -20 settles at 21: (21 >> 1) + 11.
	counter = 0;
	for (int i = 0; i < 10; i++)
		counter = refill_counter(counter, -20);
	EXPECT_EQ(counter, 21);
}

TEST(sched_rules, weights)
{
	// Made-up addresses: the cases need two distinct spaces, and nothing may read through them.
	mm_struct *loaded = reinterpret_cast<mm_struct *>(0x1000);
	mm_struct *other = reinterpret_cast<mm_struct *>(0x2000);
	struct {
		const char *what;
		u32 policy;
		u32 rt_priority;
		s32 counter, nice;
		mm_struct *mm;
		int weight;
	} cases[] = {
		{"real time", SCHED_FIFO, 5, 0, 0, other, 1005},
		{"real time round robin", SCHED_RR, 99, 3, 0, other, 1099},
		{"yielding real time", SCHED_RR | SCHED_YIELD, 99, 3, 0, loaded, -1},
		{"yielding time sharing", SCHED_OTHER | SCHED_YIELD, 0, 6, 0, loaded, -1},
		{"used-up slice", SCHED_OTHER, 0, 0, -20, loaded, 0},
		{"loaded space", SCHED_OTHER, 0, 6, 0, loaded, 27},
		{"other space", SCHED_OTHER, 0, 6, 0, other, 26},
		{"kernel thread", SCHED_OTHER, 0, 6, 0, nullptr, 27},
		{"nice 19", SCHED_OTHER, 0, 1, 19, other, 2},
		{"nice -20", SCHED_OTHER, 0, 11, -20, other, 51},
		{"the idle task", SCHED_OTHER, 0, -100, 20, nullptr, -99},
	};
	// A time-sharing weight is counter + 20 - nice, plus 1 for the loaded space or none: 6 + 20 +
	// 1 = 27. An empty slice gives 0 even at nice -20.
	for (const auto &c : cases) {
		task t;
		host::task_init(&t, 2);
		t.policy = c.policy;
		t.rt_priority = c.rt_priority;
		t.counter = c.counter;
		t.nice = c.nice;
		t.mm = c.mm;
		EXPECT_EQ(goodness(&t, loaded), c.weight) << c.what;
	}
}

} // namespace
