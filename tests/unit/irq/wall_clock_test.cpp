// The wall clock: the per-tick advance with its slew, the once-a-second step of the clock
// discipline (error growth, leap seconds, the phase and frequency adjustment), the time of day
// between ticks, setting the clock, and the calendar conversion.
#include "host_irq.h"

#include <gtest/gtest.h>
#include <tavro/time.h>
#include <tavro/timer.h>

namespace {
class WallClock : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::reset_irq();
		jiffies = wall_jiffies = 0;
		xtime = {RTC_PLACEHOLDER_TIME, 0};
		// The state at boot.
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		time_offset = time_freq = time_adj = time_phase = 0;
		time_constant = 2;
		time_tolerance = 33554432;
		time_maxerror = time_esterror = 16384000;
		time_adjust = 0;
		pps_freq = 0;
		pps_valid = 120;
		pps_jitter = 800;
		pps_stabil = 33554432;
	}
};

TEST_F(WallClock, HundredTicksMakeASecond)
{
	update_wall_time(99);
	EXPECT_EQ(xtime.tv_sec, (long)RTC_PLACEHOLDER_TIME);
	EXPECT_EQ(xtime.tv_usec, 990000);
	update_wall_time(1);
	EXPECT_EQ(xtime.tv_sec, (long)RTC_PLACEHOLDER_TIME + 1);
	EXPECT_EQ(xtime.tv_usec, 0);
	// The once-a-second step ran: the error estimate grew past its limit and was capped.
	EXPECT_EQ(time_maxerror, 16384000);
}

TEST_F(WallClock, SlewIsAtMostFiveMicrosecondsPerTick)
{
	time_adjust = 12;
	update_wall_time(3);
	EXPECT_EQ(xtime.tv_usec, 30012);
	EXPECT_EQ(time_adjust, 0);

	xtime.tv_usec = 0;
	time_adjust = -7;
	update_wall_time(1);
	EXPECT_EQ(xtime.tv_usec, 9995);
	EXPECT_EQ(time_adjust, -2);
	EXPECT_EQ(time_adjust_step, -5);
}

TEST_F(WallClock, PhaseAccumulatorMovesWholeMicroseconds)
{
	time_adj = 3 << 21; // 1.5 microseconds per tick
	update_wall_time(2);
	EXPECT_EQ(xtime.tv_usec, 20003);
	EXPECT_EQ(time_phase, 0);
	time_adj = -(3 << 21);
	update_wall_time(1);
	EXPECT_EQ(xtime.tv_usec, 30002);
	EXPECT_EQ(time_phase, -(1 << 21));
}

TEST_F(WallClock, SecondOverflowPhaseAndFrequency)
{
	time_status = STA_PLL;
	time_maxerror = 1000;
	time_offset = 1000 << 12;
	second_overflow();
	EXPECT_EQ(time_maxerror, 1000 + 512);
	EXPECT_EQ(time_status, STA_PLL);
	// 4096000 >> (2 + 6) = 16000 taken off the offset; (16000 << 3) * (1 + 1/4 + 1/32).
	EXPECT_EQ(time_offset, 4080000);
	EXPECT_EQ(time_adj, 164000);

	time_offset = -(1000 << 12);
	second_overflow();
	EXPECT_EQ(time_offset, -4080000);
	EXPECT_EQ(time_adj, -164000);

	// Frequency alone: 1 ppm (65536) adds 32768, then the same scaling.
	time_offset = 0;
	time_freq = 65536;
	second_overflow();
	EXPECT_EQ(time_adj, 32768 + 8192 + 1024);

	// A large offset is slewed at most 131072000 (<< 3) per second.
	time_freq = 0;
	time_status = STA_FLL;
	time_offset = 200000000;
	second_overflow();
	EXPECT_EQ(time_offset, 200000000 - 131072000);
}

TEST_F(WallClock, PpsFiguresFallBackAfterTwoMinutes)
{
	pps_valid = 119;
	pps_jitter = 5;
	time_status = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_PLL;
	second_overflow();
	EXPECT_EQ(pps_jitter, 800);
	EXPECT_EQ(pps_stabil, 33554432);
	EXPECT_EQ(time_status, STA_PLL | STA_UNSYNC);
}

TEST_F(WallClock, LeapSecondInsertion)
{
	time_status = STA_INS;
	xtime.tv_sec = 86400 * 11000 - 1;
	second_overflow();
	EXPECT_EQ(time_state, TIME_INS);
	xtime.tv_sec++; // midnight
	second_overflow();
	EXPECT_EQ(time_state, TIME_OOP);
	EXPECT_EQ(xtime.tv_sec, 86400 * 11000 - 1); // 23:59:60 shows as 23:59:59 again
	EXPECT_EQ(host::log, "<5>Clock: inserting leap second 23:59:60 UTC\n");
	second_overflow();
	EXPECT_EQ(time_state, TIME_WAIT);
	second_overflow();
	EXPECT_EQ(time_state, TIME_WAIT); // until the request is withdrawn
	time_status = 0;
	second_overflow();
	EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(WallClock, LeapSecondDeletion)
{
	time_status = STA_DEL;
	second_overflow();
	EXPECT_EQ(time_state, TIME_DEL);
	xtime.tv_sec = 86400 * 11000 - 1; // 23:59:59 is skipped
	second_overflow();
	EXPECT_EQ(time_state, TIME_WAIT);
	EXPECT_EQ(xtime.tv_sec, 86400 * 11000);
	EXPECT_EQ(host::log, "<5>Clock: deleting leap second 23:59:59 UTC\n");
}

TEST_F(WallClock, GettimeofdayAddsOneTickForAnUnprocessedTick)
{
	xtime = {100, 985000};
	host::time_offset = 2500;
	timeval tv;
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 100);
	EXPECT_EQ(tv.tv_usec, 987500);

	jiffies = 1; // the tick came, its bottom half has not run
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 100);
	EXPECT_EQ(tv.tv_usec, 997500);

	jiffies = 3; // however many are outstanding: one tick's worth
	host::time_offset = 9999;
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 101);
	EXPECT_EQ(tv.tv_usec, 4999);
}

TEST_F(WallClock, SettimeofdayTakesOffTheOffset)
{
	host::time_offset = 2500;
	time_status = STA_PLL;
	time_adjust = 40;
	time_maxerror = time_esterror = 7;
	timeval tv = {50, 1000};
	do_settimeofday(&tv);
	EXPECT_EQ(xtime.tv_sec, 49); // borrowed a second
	EXPECT_EQ(xtime.tv_usec, 998500);
	EXPECT_EQ(tv.tv_sec, 49);
	EXPECT_EQ(time_status, STA_PLL | STA_UNSYNC);
	EXPECT_EQ(time_adjust, 0);
	EXPECT_EQ(time_maxerror, 16384000);
	EXPECT_EQ(time_esterror, 16384000);

	tv = {60, 2500};
	do_settimeofday(&tv);
	EXPECT_EQ(xtime.tv_sec, 60);
	EXPECT_EQ(xtime.tv_usec, 0);
}

struct calendar_case {
	unsigned long t;
	int year, mon, mday, hour, min, sec, wday;
};

TEST(ToTm, Calendar)
{
	const calendar_case cases[] = {
		{0, 1970, 0, 1, 0, 0, 0, 4},
		{946684800, 2000, 0, 1, 0, 0, 0, 6},
		// 2000-02-29 23:59:59: day 11016 since 1970.
		{951868799, 2000, 1, 29, 23, 59, 59, 2},
		// Every fourth year is a leap year, 2100 too: day 47541 is 2100-02-29.
		{4107585600ul, 2100, 1, 29, 12, 0, 0, 1},
		{4107585600ul + 86400, 2100, 2, 1, 12, 0, 0, 2},
		// 1971-12-31 23:59:59, the last second of a common year.
		{63071999, 1971, 11, 31, 23, 59, 59, 5},
	};
	for (const calendar_case &c : cases) {
		SCOPED_TRACE(c.t);
		rtc_time tm;
		to_tm(c.t, &tm);
		EXPECT_EQ(tm.tm_year, c.year);
		EXPECT_EQ(tm.tm_mon, c.mon);
		EXPECT_EQ(tm.tm_mday, c.mday);
		EXPECT_EQ(tm.tm_hour, c.hour);
		EXPECT_EQ(tm.tm_min, c.min);
		EXPECT_EQ(tm.tm_sec, c.sec);
		EXPECT_EQ(tm.tm_wday, c.wday);
	}
}
} // namespace
