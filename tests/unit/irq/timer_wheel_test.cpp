// The timer wheel: each timer runs at exactly its expiry, wherever it was placed (the 256-slot
// level or one of the 64-slot levels it cascades down from), in the order the rules give, and
// add_timer, mod_timer and del_timer keep the wheel consistent.
#include "host_irq.h"

#include <gtest/gtest.h>
#include <tavro/timer.h>

#include <string>
#include <vector>

namespace {
struct fired {
	unsigned long tick; // the wheel's tick when the timer ran
	unsigned long data;
};
std::vector<fired> log;

void note(unsigned long data)
{
	log.push_back({timer_jiffies, data});
}

class TimerWheel : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::reset_irq();
		jiffies = 0;
		timer_jiffies = 0;
		init_timervecs();
		log.clear();
	}
	// The wheel catches up with the tick count, as the timer bottom half does.
	void advance_to(unsigned long tick)
	{
		jiffies = tick;
		run_timer_list();
	}
	// The data of the timers that ran, in the order they ran.
	static std::vector<unsigned long> run_order()
	{
		std::vector<unsigned long> v;
		for (const fired &f : log)
			v.push_back(f.data);
		return v;
	}
	void arm(timer &t, unsigned long expires, unsigned long data)
	{
		init_timer(&t);
		t.expires = expires;
		t.function = note;
		t.data = data;
		add_timer(&t);
	}
};

TEST_F(TimerWheel, ThreeHundredTicksRunsExactlyAtExpiry)
{
	timer t;
	arm(t, 300, 1);
	advance_to(299);
	EXPECT_TRUE(log.empty());
	EXPECT_TRUE(timer_pending(&t));
	advance_to(300);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].tick, 300u);
	EXPECT_FALSE(timer_pending(&t));
}

TEST_F(TimerWheel, AcrossLevelBoundaries)
{
	// Distances at the edges of the levels: 256 ticks, 2^14 and 2^20, from a start that is
	// not a multiple of any level's span.
	const unsigned long start = 1000;
	const unsigned long distances[] = {1,          255,        256,         257,
					   16383,      16384,      16385,       (1ul << 20) - 1,
					   1ul << 20,  (1ul << 20) + 1, 3000000};
	advance_to(start - 1);
	std::vector<timer> timers(std::size(distances));
	for (size_t i = 0; i < timers.size(); i++)
		arm(timers[i], start + distances[i], i);

	advance_to(start + 3000000);
	ASSERT_EQ(log.size(), timers.size());
	for (size_t i = 0; i < log.size(); i++) {
		SCOPED_TRACE(distances[log[i].data]);
		EXPECT_EQ(log[i].tick, start + distances[log[i].data]);
		if (i) {
			EXPECT_LT(log[i - 1].tick, log[i].tick);
		}
	}
}

TEST_F(TimerWheel, FarTimerFromTheTopLevel)
{
	// 2^26 ticks and more ahead: the top level, cascaded through all four.
	timer t;
	arm(t, (1ul << 26) + 77, 7);
	advance_to((1ul << 26) + 76);
	EXPECT_TRUE(log.empty());
	advance_to((1ul << 26) + 77);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].tick, (1ul << 26) + 77);
}

TEST_F(TimerWheel, SameExpiryRunsInAddOrder)
{
	timer a, b, c;
	arm(a, 400, 1);
	arm(b, 400, 2);
	arm(c, 400, 3);
	advance_to(400);
	EXPECT_EQ(run_order(), (std::vector<unsigned long>{1, 2, 3}));
}

TEST_F(TimerWheel, PassedExpiryRunsNextAfterThoseAlreadyThere)
{
	advance_to(9); // the wheel's next tick is 10
	timer on_slot, late;
	arm(on_slot, 10, 1);
	arm(late, 3, 2);
	advance_to(10);
	EXPECT_EQ(run_order(), (std::vector<unsigned long>{1, 2}));
	EXPECT_EQ(log.back().tick, 10u);
}

TEST_F(TimerWheel, ModTimer)
{
	timer t;
	init_timer(&t);
	t.function = note;
	t.data = 1;
	EXPECT_EQ(mod_timer(&t, 50), 0); // not pending: added
	EXPECT_EQ(mod_timer(&t, 700), 1); // moved, not copied
	advance_to(699);
	EXPECT_TRUE(log.empty());
	advance_to(700);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].tick, 700u);
}

TEST_F(TimerWheel, DelTimer)
{
	timer t, other;
	arm(t, 20000, 1);
	arm(other, 20000, 2);
	EXPECT_EQ(del_timer(&t), 1);
	EXPECT_FALSE(timer_pending(&t));
	EXPECT_EQ(del_timer(&t), 0);
	advance_to(30000);
	EXPECT_EQ(run_order(), (std::vector<unsigned long>{2}));
}

TEST_F(TimerWheel, AddingAPendingTimerIsRefused)
{
	timer t;
	arm(t, 100, 1);
	t.expires = 5000;
	add_timer(&t);
	EXPECT_EQ(host::log.rfind("bug: kernel timer added twice at ", 0), 0u) << host::log;
	advance_to(6000);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].tick, 100u);
}

// A timer function may add itself again.
timer self_timer;
void rearm(unsigned long data)
{
	note(data);
	if (log.size() < 3)
		mod_timer(&self_timer, timer_jiffies + 1000);
}

TEST_F(TimerWheel, FunctionReaddsItself)
{
	init_timer(&self_timer);
	self_timer.function = rearm;
	self_timer.expires = 10;
	add_timer(&self_timer);
	advance_to(5000);
	ASSERT_EQ(log.size(), 3u);
	EXPECT_EQ(log[0].tick, 10u);
	EXPECT_EQ(log[1].tick, 1010u);
	EXPECT_EQ(log[2].tick, 2010u);
}
} // namespace
