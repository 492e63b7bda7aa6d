// adjtimex against a model of the clock discipline written from its description, not from the
// code: seeded random runs of calls (any mix of mode bits, values at and past every limit,
// status words with the pulse-per-second and read-only bits, offsets over short and long
// intervals, the pulse figures as the kernel might hold them) with the clock moving between
// them; after every call the result, the record given back and the whole state must agree.
#include "clock_state.h"

#include <gtest/gtest.h>
#include <tavro/timex.h>

#include <random>
#include <string>

namespace {

// Everything adjtimex reads or writes.
struct clock_model {
	long state, status, offset, freq, constant, tolerance, precision, maxerror, esterror;
	long reftime, adjust, tick;
	long pps_offset, pps_freq, pps_jitter, pps_shift, pps_stabil;
	long jitcnt, calcnt, errcnt, stbcnt;
	long now;
	bool may_set;
};

// The magnitude of v shifted right by s, with v's sign (nothing is left past the word).
long signed_shift(long v, long s)
{
	long m = v < 0 ? -v : v;
	m = s >= 63 ? 0 : m >> s;
	return v < 0 ? -m : m;
}

bool outside(long v, long lo, long hi)
{
	return v < lo || v > hi;
}

// The call as described: the checks of every named field first, then the fields in order,
// the clock-error conditions, and the record filled from the state.
long model_adjtimex(clock_model &m, timex &t)
{
	const unsigned modes = t.modes;
	if (modes && !m.may_set)
		return -EPERM;
	if ((modes & 0x1) && modes != 0x8001 && outside(t.offset, -511999, 511999))
		return -EINVAL;
	if ((modes & 0x2) && outside(t.freq, -33554432, 33554432))
		return -EINVAL;
	if ((modes & 0x4) && outside(t.maxerror, 0, 16383999))
		return -EINVAL;
	if ((modes & 0x8) && outside(t.esterror, 0, 16383999))
		return -EINVAL;
	if ((modes & 0x20) && t.constant < 0)
		return -EINVAL;
	if ((modes & 0x4000) && outside(t.tick, 9000, 11000))
		return -EINVAL;

	long result = m.state;
	const long old_adjust = m.adjust;
	if (modes & 0x10)
		m.status = (t.status & ~0x1f00L) | (m.status & 0x1f00L);
	if (modes & 0x2)
		m.freq = t.freq - m.pps_freq;
	if (modes & 0x4)
		m.maxerror = t.maxerror;
	if (modes & 0x8)
		m.esterror = t.esterror;
	if (modes & 0x20)
		m.constant = t.constant;
	if (modes & 0x1) {
		if (modes == 0x8001) {
			m.adjust = t.offset;
		} else if (m.status & (0x1 | 0x4)) {
			long o = (m.status & 0x4) && (m.status & 0x100) ? m.pps_offset : t.offset;
			m.offset = o << 12;
			if (m.offset > 512000L << 12)
				m.offset = 512000L << 12;
			if (m.offset < -(512000L << 12))
				m.offset = -(512000L << 12);
			if ((m.status & 0x80) || m.reftime == 0)
				m.reftime = m.now;
			long interval = m.now - m.reftime;
			m.reftime = m.now;
			if (m.status & 0x8) {
				if (interval >= 16)
					m.freq += signed_shift((m.offset / interval) << 4, 2);
				else
					result = 5;
			} else {
				if (interval < 1200)
					m.freq += signed_shift(o * interval, 2 * m.constant);
				else
					result = 5;
			}
			if (m.freq > m.tolerance)
				m.freq = m.tolerance;
			if (m.freq < -m.tolerance)
				m.freq = -m.tolerance;
		}
	}
	if (modes & 0x4000)
		m.tick = t.tick;

	const long s = m.status;
	if ((s & 0x40) || (s & 0x1000) || ((s & (0x2 | 0x4)) && !(s & 0x100)) ||
	    ((s & 0x4) && (s & 0x200)) || ((s & 0x2) && (s & (0x400 | 0x800))))
		result = 5;

	t.offset = (modes & 0x8001) == 0x8001 ? old_adjust : signed_shift(m.offset, 12);
	t.freq = m.freq + m.pps_freq;
	t.maxerror = m.maxerror;
	t.esterror = m.esterror;
	t.status = (int)m.status;
	t.constant = m.constant;
	t.precision = m.precision;
	t.tolerance = m.tolerance;
	t.tick = m.tick;
	t.ppsfreq = m.pps_freq;
	t.jitter = m.pps_jitter >> 2;
	t.shift = (int)m.pps_shift;
	t.stabil = m.pps_stabil;
	t.jitcnt = m.jitcnt;
	t.calcnt = m.calcnt;
	t.errcnt = m.errcnt;
	t.stbcnt = m.stbcnt;
	t.time.tv_sec = m.now;
	t.time.tv_usec = 1234; // the host clock's time of day (clock_state.cpp)
	return result;
}

// The kernel's variables as the model holds them.
clock_model kernel_state()
{
	return {time_state,  time_status,	 time_offset, time_freq,  time_constant, time_tolerance,
		time_precision, time_maxerror, time_esterror, time_reftime, time_adjust, tick,
		pps_offset,  pps_freq,	 pps_jitter,  pps_shift,  pps_stabil,	pps_jitcnt,
		pps_calcnt,  pps_errcnt,	 pps_stbcnt,  xtime.tv_sec, host_may_set_time};
}

void set_kernel_state(const clock_model &m)
{
	time_state = (int)m.state;
	time_status = (int)m.status;
	time_offset = m.offset;
	time_freq = m.freq;
	time_constant = m.constant;
	time_reftime = m.reftime;
	time_adjust = m.adjust;
	pps_offset = m.pps_offset;
	pps_freq = m.pps_freq;
	pps_jitter = m.pps_jitter;
	pps_stabil = m.pps_stabil;
	pps_jitcnt = m.jitcnt;
	pps_calcnt = m.calcnt;
	pps_errcnt = m.errcnt;
	pps_stbcnt = m.stbcnt;
	xtime.tv_sec = m.now;
	host_may_set_time = m.may_set;
}

std::string describe(const clock_model &m)
{
	char b[512];
	snprintf(b, sizeof b,
		 "state %ld status %#lx offset %ld freq %ld constant %ld maxerror %ld esterror %ld "
		 "reftime %ld adjust %ld tick %ld",
		 m.state, m.status, m.offset, m.freq, m.constant, m.maxerror, m.esterror, m.reftime,
		 m.adjust, m.tick);
	return b;
}

bool same(const clock_model &a, const clock_model &b)
{
	return a.state == b.state && a.status == b.status && a.offset == b.offset &&
	       a.freq == b.freq && a.constant == b.constant && a.tolerance == b.tolerance &&
	       a.precision == b.precision && a.maxerror == b.maxerror &&
	       a.esterror == b.esterror && a.reftime == b.reftime && a.adjust == b.adjust &&
	       a.tick == b.tick;
}

bool same_record(const timex &a, const timex &b)
{
	return a.modes == b.modes && a.offset == b.offset && a.freq == b.freq &&
	       a.maxerror == b.maxerror && a.esterror == b.esterror && a.status == b.status &&
	       a.constant == b.constant && a.precision == b.precision &&
	       a.tolerance == b.tolerance && a.time.tv_sec == b.time.tv_sec &&
	       a.time.tv_usec == b.time.tv_usec && a.tick == b.tick && a.ppsfreq == b.ppsfreq &&
	       a.jitter == b.jitter && a.shift == b.shift && a.stabil == b.stabil &&
	       a.jitcnt == b.jitcnt && a.calcnt == b.calcnt && a.errcnt == b.errcnt &&
	       a.stbcnt == b.stbcnt;
}

// A value around one of the limits, or anywhere.
long near(std::mt19937 &rng, std::initializer_list<long> limits)
{
	const long *l = limits.begin() + rng() % limits.size();
	switch (rng() % 4) {
	case 0:
		return *l;
	case 1:
		return *l + (long)(rng() % 3) - 1;
	case 2:
		return (long)(rng() % 2000001) - 1000000;
	default:
		return (long)(int32_t)rng();
	}
}

TEST(AdjtimexModel, RandomRunsAgreeWithTheDescription)
{
	std::mt19937 rng(1227);
	static const unsigned mode_bits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x4000, 0x8000};
	int calls = 0, refused = 0, errors = 0, steered = 0;
	for (int run = 0; run < 200; ++run) {
		clock_reset(946684800 + (long)(rng() % 100000));
		// Pulse figures as the kernel might hold them, a reference time now and then.
		pps_offset = (long)(rng() % 1000001) - 500000;
		pps_freq = (long)(rng() % 2001) - 1000;
		pps_jitter = (long)(rng() % 4000);
		if (rng() % 2)
			time_reftime = xtime.tv_sec - (long)(rng() % 3000);
		clock_model m = kernel_state();
		m.status = (long)(rng() & 0x1fff);
		for (int i = 0; i < 60; ++i) {
			timex t{};
			switch (rng() % 8) {
			case 0:
				t.modes = 0;
				break;
			case 1:
				t.modes = 0x8001;
				break;
			default:
				for (unsigned bit : mode_bits)
					if (rng() % 3 == 0)
						t.modes |= bit;
			}
			t.offset = near(rng, {511999, -511999, 512000, 0});
			t.freq = near(rng, {33554432, -33554432, 0});
			t.maxerror = near(rng, {0, 16383999, 16384000});
			t.esterror = near(rng, {0, 16383999, 16384000});
			t.constant = rng() % 5 ? (long)(rng() % 12) : near(rng, {0, -1, 31, 40});
			t.tick = near(rng, {9000, 11000, 10000});
			// Any status, the pulse bits and the read-only ones included, or one of the
			// loops' usual ones.
			static const int usual[] = {0x1, 0x1 | 0x8, 0x4 | 0x100, 0x1 | 0x80, 0x1 | 0x10,
						    0x1 | 0x20, 0x5 | 0x100, 0x0};
			t.status = rng() % 2 ? (int)(rng() & 0x1fff) : usual[rng() % 8];
			// A third of the calls feed the loops an offset in range.
			if (rng() % 3 == 0) {
				t.modes = 0x1 | (rng() % 2 ? 0x10 : 0);
				t.offset = (long)(rng() % 1023999) - 511999;
			}
			if (rng() % 8 == 0)
				m.may_set = !m.may_set;
			// The once-a-second step takes part of the offset in, to any value.
			if (rng() % 4 == 0)
				m.offset = (long)(rng() % 4194304001u) - 2097152000;
			// The read-only bits change behind the call's back, as the kernel sets them.
			if (rng() % 4 == 0)
				m.status = (m.status & ~0x1f00L) | (long)(rng() & 0x1f00);
			// The clock moves on a little or a lot between calls.
			static const long steps[] = {0, 1, 15, 16, 17, 1199, 1200, 5000};
			m.now += steps[rng() % 8];
			set_kernel_state(m);

			timex want = t, got = t;
			const long freq_before = m.freq;
			long want_result = model_adjtimex(m, want);
			steered += (t.modes & 0x1) && !(t.modes & 0x2) && m.freq != freq_before;
			long got_result = do_adjtimex(&got);
			clock_model k = kernel_state();
			SCOPED_TRACE("run " + std::to_string(run) + " call " + std::to_string(i) +
				     " modes " + std::to_string(t.modes));
			ASSERT_EQ(got_result, want_result) << describe(m);
			ASSERT_TRUE(same(k, m)) << "kernel " << describe(k) << "\nmodel  " << describe(m);
			ASSERT_TRUE(same_record(got, want))
				<< "offset " << got.offset << "/" << want.offset << " freq " << got.freq
				<< "/" << want.freq << " status " << got.status << "/" << want.status;
			++calls;
			refused += got_result == -EINVAL || got_result == -EPERM;
			errors += got_result == 5;
		}
	}
	// The draw reaches every outcome often.
	EXPECT_GT(refused, 1000);
	EXPECT_GT(errors, 1000);
	EXPECT_GT(calls - refused - errors, 500);
	EXPECT_GT(steered, 300); // the loops' frequency steps
}

} // namespace
