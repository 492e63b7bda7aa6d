// Time values to ticks and back with their rounding, the interval-timer arithmetic and the
// sysinfo byte conversion.
#include <gtest/gtest.h>
#include <tavro/timex.h>

namespace {

TEST(TickConversions, TimeValuesRoundUpToWholeTicks)
{
	const struct {
		long sec, usec;
		unsigned long ticks;
	} cases[] = {
		{0, 0, 0},
		{0, 1, 1},
		{0, 10000, 1},
		{0, 10001, 2},
		{0, 999999, 100},
		{1, 0, 100},
		{2, 999999, 300},
		{42949672, 0, 4294967200u},
		{42949672, 950000, 4294967295u},
		// Past the word by the last second's microseconds: the most ticks, not a few.
		{42949672, 950001, 0xffffffffu},
		{42949672, 999999, 0xffffffffu},
		{42949673, 0, 0xffffffffu},
		{-1, 0, 0xffffffffu}, // as an unsigned count of seconds: far beyond the limit
	};
	for (const auto &c : cases) {
		timeval v{};
		v.tv_sec = c.sec;
		v.tv_usec = c.usec;
		EXPECT_EQ(timeval_to_jiffies(v), c.ticks) << c.sec << " s " << c.usec << " us";
	}
}

TEST(TickConversions, TicksConvertBackExactly)
{
	const struct {
		unsigned long ticks;
		long sec, usec;
	} cases[] = {{0, 0, 0}, {1, 0, 10000}, {99, 0, 990000}, {150, 1, 500000},
		     {0xffffffffu, 42949672, 950000}};
	for (const auto &c : cases) {
		timeval v = jiffies_to_timeval(c.ticks);
		EXPECT_EQ(v.tv_sec, c.sec) << c.ticks;
		EXPECT_EQ(v.tv_usec, c.usec) << c.ticks;
		EXPECT_EQ(timeval_to_jiffies(v), c.ticks) << c.ticks;
	}
}

TEST(TickConversions, SleepLengthsRoundUpAndStopBelowTheSignedLimit)
{
	const struct {
		long sec, nsec;
		unsigned long ticks;
	} cases[] = {
		{0, 0, 0},
		{0, 1, 1},
		{0, 10000000, 1},
		{0, 10000001, 2},
		{1, 999999999, 200},
		{21474835, 999999999, 2147483600u},
		{21474836, 0, 0x7ffffffe},
		{0x7fffffff, 0, 0x7ffffffe},
	};
	for (const auto &c : cases) {
		timespec t{};
		t.tv_sec = c.sec;
		t.tv_nsec = c.nsec;
		EXPECT_EQ(timespec_to_jiffies(t), c.ticks) << c.sec << " s " << c.nsec << " ns";
	}
	timespec left = jiffies_to_timespec(250);
	EXPECT_EQ(left.tv_sec, 2);
	EXPECT_EQ(left.tv_nsec, 500000000);
}

TEST(IntervalTimers, RealTimerLeftIsAtLeastOneTick)
{
	EXPECT_EQ(itimer_real_left(105, 100), 5u);
	// Due but not yet run by the bottom half, or even overdue: it still runs, one tick on.
	EXPECT_EQ(itimer_real_left(100, 100), 1u);
	EXPECT_EQ(itimer_real_left(98, 100), 1u);
	// Across the wrap of the tick count.
	EXPECT_EQ(itimer_real_left(5, 0xfffffffeu), 7u);
}

TEST(IntervalTimers, ArmingCutsAndTaskTimersGetATickMore)
{
	EXPECT_EQ(itimer_real_delay(1), 1u);
	EXPECT_EQ(itimer_real_delay(0x7fffffffu), 0x7fffffffu);
	EXPECT_EQ(itimer_real_delay(0x80000000u), 0x7fffffffu);
	EXPECT_EQ(itimer_real_delay(0xffffffffu), 0x7fffffffu);

	// {0, 1 us} is one tick, which a virtual timer counts as two: the current tick is partly
	// gone.
	timeval one_us{};
	one_us.tv_usec = 1;
	EXPECT_EQ(itimer_task_start(timeval_to_jiffies(one_us)), 2u);
	EXPECT_EQ(itimer_task_start(0), 0u);
	// The most ticks there are stay armed.
	EXPECT_EQ(itimer_task_start(0xfffffffeu), 0xffffffffu);
	EXPECT_EQ(itimer_task_start(0xffffffffu), 0xffffffffu);
}

sysinfo figures(unsigned long ram, unsigned long swap, unsigned unit)
{
	sysinfo s{};
	s.totalram = ram;
	s.freeram = ram / 2;
	s.sharedram = 3;
	s.bufferram = 5;
	s.totalswap = swap;
	s.freeswap = swap / 4;
	s.totalhigh = 0;
	s.freehigh = 0;
	s.mem_unit = unit;
	return s;
}

TEST(Sysinfo, FiguresInPagesBecomeBytes)
{
	// This device: 16 MiB of 4096-byte pages, no swap.
	sysinfo s = figures(4096, 0, 4096);
	sysinfo_to_bytes(&s);
	EXPECT_EQ(s.mem_unit, 1u);
	EXPECT_EQ(s.totalram, 16777216u);
	EXPECT_EQ(s.freeram, 8388608u);
	EXPECT_EQ(s.sharedram, 3u * 4096);
	EXPECT_EQ(s.bufferram, 5u * 4096);

	// 2 GiB in all still fits in 32 bits.
	s = figures(0x40000, 0x40000, 4096);
	sysinfo_to_bytes(&s);
	EXPECT_EQ(s.mem_unit, 1u);
	EXPECT_EQ(s.totalram, 0x40000000u);
	EXPECT_EQ(s.totalswap, 0x40000000u);
	EXPECT_EQ(s.freeswap, 0x10000000u);
}

TEST(Sysinfo, FiguresThatWouldNotFitStayInTheirUnit)
{
	const struct {
		const char *what;
		unsigned long ram, swap;
	} cases[] = {
		{"4 GiB of RAM", 0x100000, 0},
		{"3 GiB of RAM and 1 GiB of swap", 0xc0000, 0x40000},
		{"a page total that itself overflows", 0xffffffffu, 2},
	};
	for (const auto &c : cases) {
		sysinfo s = figures(c.ram, c.swap, 4096);
		sysinfo_to_bytes(&s);
		EXPECT_EQ(s.mem_unit, 4096u) << c.what;
		EXPECT_EQ(s.totalram, c.ram) << c.what;
		EXPECT_EQ(s.sharedram, 3u) << c.what;
	}
}

} // namespace
