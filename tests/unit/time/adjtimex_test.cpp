// adjtimex: what it reports, who may change what, the range of every field, and the effect of
// each mode on the clock discipline, against hand-derived figures.
#include "clock_state.h"

#include <gtest/gtest.h>
#include <tavro/timex.h>

namespace {

// Checks do_adjtimex one rule at a time by setting the global clock variables, making a call and
// comparing the result, those variables and the returned record with fixed figures. The fixture
// resets the globals before each test, so a test starts unsynchronised at second 946684800 with
// the right to set the time. Within a test the state carries from call to call, so the order of
// calls and of direct assignments matters. Table-driven tests reset the clock again for each row.
class Adjtimex : public ::testing::Test {
protected:
	void SetUp() override { clock_reset(); }

	// adjtimex with the given modes and fields (the rest 0).
	int call(unsigned modes, timex t = {})
	{
		// Overwrites whatever modes the caller left in t. The record is taken by value, so a test
		// can reuse its own copy for a later call.
		t.modes = modes;
		// The same record carries the request in and the report out, so it must be examined before
		// the next call replaces it.
		out = t;
		return do_adjtimex(&out);
	}
	timex with_offset(long offset)
	{
		timex t{};
		t.offset = offset;
		return t;
	}
	// Sets the status through the call itself.
	void set_status(int status)
	{
		timex t{};
		t.status = status;
		// A status that leaves the clock in error returns TIME_ERROR, which is positive, so only a
		// negative errno counts as failure. The read-only pulse bits cannot be set this way; tests
		// assign them to time_status directly.
		ASSERT_GE(call(ADJ_STATUS, t), 0);
	}

	timex out{};
};

TEST_F(Adjtimex, ReadingNeedsNoPrivilegeAndReportsTheBootState)
{
	host_may_set_time = false;
	// time_state is TIME_OK here; the error comes from STA_UNSYNC alone.
	EXPECT_EQ(call(0), TIME_ERROR); // not synchronised at boot
	EXPECT_EQ(out.status, STA_UNSYNC);
	EXPECT_EQ(out.offset, 0);
	EXPECT_EQ(out.freq, 0);
	EXPECT_EQ(out.maxerror, 16384000);
	EXPECT_EQ(out.esterror, 16384000);
	EXPECT_EQ(out.constant, 2);
	EXPECT_EQ(out.precision, 1);
	EXPECT_EQ(out.tolerance, 33554432);
	EXPECT_EQ(out.tick, 10000);
	EXPECT_EQ(out.jitter, 200); // 800 >> 2
	EXPECT_EQ(out.shift, 2);
	EXPECT_EQ(out.stabil, 33554432);
	EXPECT_EQ(out.time.tv_sec, 946684800);
	// xtime holds 0 microseconds and do_gettimeofday adds 1234, so this figure shows that the time
	// was read through that call.
	EXPECT_EQ(out.time.tv_usec, 1234);
}

TEST_F(Adjtimex, ChangingNeedsTheTimeCapability)
{
	host_may_set_time = false;
	timex t{};
	// 10001 lies within 9000 to 11000, so only the missing privilege can refuse it.
	t.tick = 10001;
	EXPECT_EQ(call(ADJ_TICK, t), -EPERM);
	EXPECT_EQ(tick, 10000);
	EXPECT_EQ(call(ADJ_OFFSET_SINGLESHOT, with_offset(5)), -EPERM);
	EXPECT_EQ(time_adjust, 0);
}

TEST_F(Adjtimex, EveryNamedFieldIsCheckedAtItsLimits)
{
	// Rows pair the last accepted value with the first refused one; ok is 1 for acceptance. The
	// single-shot row passes 1000000 because the 511999 limit does not apply to that mode.
	const struct {
		const char *what;
		unsigned modes;
		timex t;
		int ok;
	} cases[] = {
		{"offset 511999", ADJ_OFFSET, {.offset = 511999}, 1},
		{"offset -511999", ADJ_OFFSET, {.offset = -511999}, 1},
		{"offset 512000", ADJ_OFFSET, {.offset = 512000}, 0},
		{"offset -512000", ADJ_OFFSET, {.offset = -512000}, 0},
		{"single-shot offset 1000000", ADJ_OFFSET_SINGLESHOT, {.offset = 1000000}, 1},
		{"frequency 33554432", ADJ_FREQUENCY, {.freq = 33554432}, 1},
		{"frequency -33554432", ADJ_FREQUENCY, {.freq = -33554432}, 1},
		{"frequency 33554433", ADJ_FREQUENCY, {.freq = 33554433}, 0},
		{"frequency -33554433", ADJ_FREQUENCY, {.freq = -33554433}, 0},
		{"maximum error 16383999", ADJ_MAXERROR, {.maxerror = 16383999}, 1},
		{"maximum error 16384000", ADJ_MAXERROR, {.maxerror = 16384000}, 0},
		{"maximum error -1", ADJ_MAXERROR, {.maxerror = -1}, 0},
		{"estimated error 0", ADJ_ESTERROR, {.esterror = 0}, 1},
		{"estimated error 16384000", ADJ_ESTERROR, {.esterror = 16384000}, 0},
		{"estimated error -1", ADJ_ESTERROR, {.esterror = -1}, 0},
		{"time constant 0", ADJ_TIMECONST, {.constant = 0}, 1},
		{"time constant -1", ADJ_TIMECONST, {.constant = -1}, 0},
		{"tick 9000", ADJ_TICK, {.tick = 9000}, 1},
		{"tick 11000", ADJ_TICK, {.tick = 11000}, 1},
		{"tick 8999", ADJ_TICK, {.tick = 8999}, 0},
		{"tick 11001", ADJ_TICK, {.tick = 11001}, 0},
		// Only the named fields count: the out-of-range ones here are not named.
		{"unnamed fields", ADJ_STATUS, {.offset = 9999999, .freq = -1 << 30, .tick = 1}, 1},
	};
	for (const auto &c : cases) {
		clock_reset();
		timex t = c.t;
		t.modes = c.modes;
		// The check runs on its own first, because do_adjtimex writes its report over t.
		EXPECT_EQ(adjtimex_check(t), c.ok ? 0 : -EINVAL) << c.what;
		int r = do_adjtimex(&t);
		// Accepted calls may still return TIME_ERROR, since most rows leave STA_UNSYNC set, so
		// only the sign is compared.
		EXPECT_EQ(r < 0, !c.ok) << c.what << ": " << r;
	}
}

TEST_F(Adjtimex, ARefusedCallChangesNothing)
{
	// Each pairs valid fields applied before the bad one in the order of processing.
	const struct {
		const char *what;
		unsigned modes;
		timex t;
	} cases[] = {
		{"frequency then a bad maximum error", ADJ_FREQUENCY | ADJ_MAXERROR,
		 {.freq = 65536, .maxerror = 16384000}},
		{"status then a bad time constant", ADJ_STATUS | ADJ_TIMECONST,
		 {.status = STA_PLL, .constant = -1}},
		{"errors and constant then a bad tick", ADJ_MAXERROR | ADJ_ESTERROR | ADJ_TIMECONST | ADJ_TICK,
		 {.maxerror = 5, .esterror = 6, .constant = 4, .tick = 8999}},
		{"status then a bad offset", ADJ_STATUS | ADJ_OFFSET, {.offset = 600000, .status = STA_PLL}},
	};
	for (const auto &c : cases) {
		clock_reset();
		timex t = c.t;
		t.modes = c.modes;
		EXPECT_EQ(do_adjtimex(&t), -EINVAL) << c.what;
		// The expected figures are those of clock_reset. Were fields stored as they are checked,
		// the first row would leave time_freq at 65536 before its maximum error was refused.
		EXPECT_EQ(time_status, STA_UNSYNC) << c.what;
		EXPECT_EQ(time_freq, 0) << c.what;
		EXPECT_EQ(time_maxerror, 16384000) << c.what;
		EXPECT_EQ(time_esterror, 16384000) << c.what;
		EXPECT_EQ(time_constant, 2) << c.what;
		EXPECT_EQ(time_offset, 0) << c.what;
		EXPECT_EQ(tick, 10000) << c.what;
		// The record comes back as it was given.
		EXPECT_EQ(t.tick, c.t.tick) << c.what;
		EXPECT_EQ(t.status, c.t.status) << c.what;
	}
}

TEST_F(Adjtimex, SingleShotSlewReadsBackTheSlewLeft)
{
	time_adjust = 250;
	// The call is accepted; TIME_ERROR only reflects that the clock is still unsynchronised.
	EXPECT_EQ(call(ADJ_OFFSET_SINGLESHOT, with_offset(1000000)), TIME_ERROR);
	EXPECT_EQ(time_adjust, 1000000);
	// The report gives the slew pending before the call, 250, not the 1000000 just stored.
	EXPECT_EQ(out.offset, 250);
	// It does not touch the loop's offset.
	EXPECT_EQ(time_offset, 0);
}

TEST_F(Adjtimex, StatusKeepsTheReadOnlyBits)
{
	time_status = STA_UNSYNC | STA_PPSSIGNAL | STA_PPSWANDER;
	timex t{};
	t.status = STA_PLL | STA_PPSJITTER | STA_PPSERROR | STA_CLOCKERR;
	// TIME_OK also shows that STA_UNSYNC was cleared and the requested STA_CLOCKERR dropped, as
	// either would give TIME_ERROR.
	EXPECT_EQ(call(ADJ_STATUS, t), TIME_OK);
	EXPECT_EQ(time_status, STA_PLL | STA_PPSSIGNAL | STA_PPSWANDER);
	EXPECT_EQ(out.status, STA_PLL | STA_PPSSIGNAL | STA_PPSWANDER);
}

TEST_F(Adjtimex, FrequencyIsKeptApartFromThePulseFrequency)
{
	pps_freq = 100;
	timex t{};
	t.freq = 1000;
	call(ADJ_FREQUENCY, t);
	// The pulse frequency is taken off on storing, 1000 - 100 = 900, and added back in the report.
	EXPECT_EQ(time_freq, 900);
	EXPECT_EQ(out.freq, 1000);
	EXPECT_EQ(out.ppsfreq, 100);
}

TEST_F(Adjtimex, OffsetIsIgnoredWithoutALoop)
{
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(1000)), TIME_ERROR);
	EXPECT_EQ(time_offset, 0);
	EXPECT_EQ(time_reftime, 0);
}

TEST_F(Adjtimex, PhaseLockSteersTheFrequencyByTheOffsetOverTheInterval)
{
	set_status(STA_PLL);
	// The first offset starts the reference: no interval, no frequency step.
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(1000)), TIME_OK);
	// The offset is held shifted left by 12 bits, 4096000 here, and shifted back for the report.
	EXPECT_EQ(time_offset, 1000 << 12);
	EXPECT_EQ(time_reftime, 946684800);
	EXPECT_EQ(time_freq, 0);
	EXPECT_EQ(out.offset, 1000);

	// 100 s later, -500 us with time constant 2: -((500 * 100) >> 4) = -3125.
	xtime.tv_sec += 100;
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(-500)), TIME_OK);
	EXPECT_EQ(time_offset, -(500 << 12));
	EXPECT_EQ(time_freq, -3125);
	EXPECT_EQ(out.offset, -500);
	EXPECT_EQ(out.freq, -3125);
	EXPECT_EQ(time_reftime, 946684900);

	// 1199 s later with time constant 0, a positive step: 300 * 1199 = 359700.
	timex k{};
	k.constant = 0;
	// Setting the constant leaves time_reftime alone, so the next interval still runs from the
	// last offset call. The shift is twice the constant, hence 0 now.
	call(ADJ_TIMECONST, k);
	xtime.tv_sec += 1199;
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(300)), TIME_OK);
	EXPECT_EQ(time_freq, -3125 + 359700);

	// 1200 s is too long an interval for the loop: the offset is taken, the frequency not.
	xtime.tv_sec += 1200;
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(7)), TIME_ERROR);
	EXPECT_EQ(time_offset, 7 << 12);
	EXPECT_EQ(time_freq, -3125 + 359700);
}

TEST_F(Adjtimex, FrequencyHoldRestartsTheReference)
{
	set_status(STA_PLL | STA_FREQHOLD);
	// A nonzero reference gives a 500 s interval; without the hold the step would be (1000 * 500)
	// >> 4 = 31250.
	time_reftime = 946684800 - 500;
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(1000)), TIME_OK);
	EXPECT_EQ(time_freq, 0);
	EXPECT_EQ(time_reftime, 946684800);
}

TEST_F(Adjtimex, FrequencyLockNeedsSixteenSeconds)
{
	set_status(STA_PLL | STA_FLL);
	time_reftime = 946684800 - 20;
	// (320 << 12) / 20 = 65536; << 4 >> 2: 262144.
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(320)), TIME_OK);
	EXPECT_EQ(time_freq, 262144);
	// Negative offsets step by magnitude: -((1310720 / 20) << 4 >> 2).
	xtime.tv_sec += 20;
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(-320)), TIME_OK);
	EXPECT_EQ(time_freq, 0);
	// 15 seconds are not enough.
	xtime.tv_sec += 15;
	// The clock is synchronised, so TIME_ERROR here comes from the short interval alone.
	EXPECT_EQ(call(ADJ_OFFSET, with_offset(320)), TIME_ERROR);
	EXPECT_EQ(time_freq, 0);
}

TEST_F(Adjtimex, TheLoopsFrequencyStaysWithinTheTolerance)
{
	set_status(STA_PLL);
	timex f{};
	// Starts 10 below the limit, so the large positive step must be cut back to 33554432.
	f.freq = 33554432 - 10;
	call(ADJ_FREQUENCY, f);
	time_reftime = 946684800 - 1000;
	timex k{};
	k.constant = 0;
	call(ADJ_TIMECONST, k);
	call(ADJ_OFFSET, with_offset(511999));
	EXPECT_EQ(time_freq, 33554432);
	// The previous offset call moved the reference to now. Without setting it back the interval
	// would be 0, the step 0, and the lower limit would go untested.
	time_reftime = 946684800 - 1000;
	f.freq = -33554432;
	call(ADJ_FREQUENCY, f);
	call(ADJ_OFFSET, with_offset(-1));
	EXPECT_EQ(time_freq, -33554432);
}

TEST_F(Adjtimex, ALargeTimeConstantLeavesTheFrequencyAlone)
{
	set_status(STA_PLL);
	timex k{};
	// Only negative constants are refused, so 40 is accepted and asks for a shift of 80, more than
	// a 64-bit long has. The step must come out as 0.
	k.constant = 40;
	call(ADJ_TIMECONST, k);
	time_reftime = 946684800 - 1000;
	call(ADJ_OFFSET, with_offset(511999));
	EXPECT_EQ(time_freq, 0);
}

TEST_F(Adjtimex, PulseTimeUsesThePulseOffset)
{
	// The signal bit is read-only to the call, so it is set first and set_status then preserves
	// it.
	time_status = STA_PPSSIGNAL;
	set_status(STA_PLL | STA_PPSTIME);
	pps_offset = 77;
	call(ADJ_OFFSET, with_offset(1000));
	EXPECT_EQ(time_offset, 77 << 12);
	// Pulse time without the pulse signal: the given offset.
	time_status = STA_PPSTIME;
	call(ADJ_OFFSET, with_offset(1000));
	EXPECT_EQ(time_offset, 1000 << 12);
}

TEST_F(Adjtimex, ResultIsTheLeapStateUnlessTheClockIsInError)
{
	const struct {
		int status;
		int result;
	} cases[] = {
		{STA_PLL, TIME_INS},
		{STA_UNSYNC, TIME_ERROR},
		{STA_CLOCKERR, TIME_ERROR},
		{STA_PPSFREQ, TIME_ERROR},
		{STA_PPSTIME, TIME_ERROR},
		{STA_PPSFREQ | STA_PPSSIGNAL, TIME_INS},
		{STA_PPSTIME | STA_PPSSIGNAL, TIME_INS},
		{STA_PPSTIME | STA_PPSSIGNAL | STA_PPSJITTER, TIME_ERROR},
		{STA_PPSFREQ | STA_PPSSIGNAL | STA_PPSJITTER, TIME_INS},
		{STA_PPSFREQ | STA_PPSSIGNAL | STA_PPSWANDER, TIME_ERROR},
		{STA_PPSFREQ | STA_PPSSIGNAL | STA_PPSERROR, TIME_ERROR},
		{STA_PPSTIME | STA_PPSSIGNAL | STA_PPSWANDER, TIME_INS},
	};
	for (const auto &c : cases) {
		clock_reset();
		// TIME_INS differs from both TIME_OK and TIME_ERROR, so a row shows whether the leap state
		// was passed through. It must follow clock_reset, which would overwrite it.
		time_state = TIME_INS;
		time_status = c.status;
		EXPECT_EQ(call(0), c.result) << std::hex << c.status;
	}
}

TEST_F(Adjtimex, ErrorsConstantAndTickAreStored)
{
	timex t{};
	t.maxerror = 100;
	t.esterror = 200;
	t.constant = 5;
	t.tick = 9500;
	// One call names four fields with distinct values, so storing one in another's place would
	// show.
	call(ADJ_MAXERROR | ADJ_ESTERROR | ADJ_TIMECONST | ADJ_TICK, t);
	EXPECT_EQ(time_maxerror, 100);
	EXPECT_EQ(time_esterror, 200);
	EXPECT_EQ(time_constant, 5);
	EXPECT_EQ(tick, 9500);
	EXPECT_EQ(out.maxerror, 100);
	EXPECT_EQ(out.esterror, 200);
	EXPECT_EQ(out.constant, 5);
	EXPECT_EQ(out.tick, 9500);
}

} // namespace
