// The wall clock's advance against a model written from its description, not from the code:
// seeded random runs of the per-tick step (slew, phase accumulator) and the once-a-second step
// (error growth, the leap-second states near midnight, the phase and frequency adjustment, the
// pulse watchdog), from random clock-discipline states; after every advance the clock, the
// whole state and the messages must agree.
#include "host_irq.h"

#include <gtest/gtest.h>
#include <tavro/time.h>
#include <tavro/timer.h>

#include <random>
#include <string>

namespace {

// Keeps a separate copy of the clock-discipline state and steps it beside the kernel's. Each run
// draws a random state, loads it into the kernel's globals once, then moves both sides by the same
// ticks and compares them as text, so the first step that differs ends the test. The fields stand
// in the order in which kernel_wall fills them by position; as all but the log are long, a swapped
// pair would still compile.
struct wall_model {
	long sec, usec;
	long state, status, offset, freq, constant, tolerance, maxerror;
	long phase, adj, adjust, adjust_step, tick, tickadj;
	long pps_freq, pps_valid, pps_jitter, pps_stabil;
	std::string log;
};

long sign_of(long v)
{
	return v < 0 ? -1 : 1;
}

long magnitude(long v)
{
	return v < 0 ? -v : v;
}

void model_one_tick(wall_model &m)
{
	long step = m.adjust;
	if (step) {
		if (step > m.tickadj)
			step = m.tickadj;
		if (step < -m.tickadj)
			step = -m.tickadj;
		m.adjust -= step;
	}
	m.adjust_step = step;
	m.usec += m.tick + step;
	m.phase += m.adj;
	// The phase counts in units of 2^-22 microsecond. Negating before the shift rounds toward
	// zero: -(3 << 21), or -1.5, takes off 1 and leaves -0.5.
	if (m.phase <= -(1L << 22)) {
		long n = (-m.phase) >> 22;
		m.phase += n << 22;
		m.usec -= n;
	} else if (m.phase >= 1L << 22) {
		long n = m.phase >> 22;
		m.phase -= n << 22;
		m.usec += n;
	}
}

void model_second(wall_model &m)
{
	m.maxerror += m.tolerance >> 16;
	if (m.maxerror > 16384000) {
		m.maxerror = 16384000;
		m.status |= 0x40;
	}
	switch (m.state) {
	case 0:
		if (m.status & 0x10)
			m.state = 1;
		else if (m.status & 0x20)
			m.state = 2;
		break;
	case 1:
		// The second has already been counted when this runs, so a multiple of 86400 is midnight
		// just reached, and stepping back repeats 23:59:59.
		if (m.sec % 86400 == 0) {
			m.sec -= 1;
			m.state = 3;
			m.log += "<5>Clock: inserting leap second 23:59:60 UTC\n";
		}
		break;
	case 2:
		if ((m.sec + 1) % 86400 == 0) {
			m.sec += 1;
			m.state = 4;
			m.log += "<5>Clock: deleting leap second 23:59:59 UTC\n";
		}
		break;
	case 3:
		m.state = 4;
		break;
	case 4:
		if (!(m.status & (0x10 | 0x20)))
			m.state = 0;
		break;
	}
	long take = magnitude(m.offset);
	if (!(m.status & 0x8)) {
		// Constants up to 70 are drawn, and shifting a 64-bit long by 64 or more is undefined,
		// hence the cut-off. With constant 2, an offset of -4096000 gives 16000 to take.
		long shift = m.constant + 6;
		take = shift >= 63 ? 0 : take >> shift;
	}
	if (take > 131072000)
		take = 131072000;
	long s = sign_of(m.offset);
	m.offset = s * (magnitude(m.offset) - take);
	m.adj = s * (take << 3);
	// The test is for equality, so the fallback happens on reaching 120 and not again as the count
	// goes on.
	if (++m.pps_valid == 120) {
		m.pps_jitter = 800;
		m.pps_stabil = 33554432;
		m.status &= ~(0x100L | 0x200 | 0x400 | 0x800);
	}
	long f = m.freq + m.pps_freq;
	// Halves the magnitude, so -3 gives -1 where a plain shift would give -2. It is added before
	// the scaling below, which must cover phase and frequency together.
	m.adj += f < 0 ? -((-f) >> 1) : f >> 1;
	m.adj += sign_of(m.adj) * ((magnitude(m.adj) >> 2) + (magnitude(m.adj) >> 5));
}

void model_advance(wall_model &m, unsigned long ticks)
{
	for (unsigned long i = 0; i < ticks; i++)
		model_one_tick(m);
	// One check is enough: the test's four ticks of at most 11000 microseconds cannot cross two
	// seconds.
	if (m.usec >= 1000000) {
		m.usec -= 1000000;
		m.sec += 1;
		model_second(m);
	}
}

wall_model kernel_wall()
{
	return {xtime.tv_sec, xtime.tv_usec, time_state,  time_status, time_offset,
		time_freq,   time_constant, time_tolerance, time_maxerror, time_phase,
		time_adj,    time_adjust,  time_adjust_step, tick,	 tickadj,
		pps_freq,    pps_valid,	   pps_jitter,	  pps_stabil,  host::log};
}

void set_kernel_wall(const wall_model &m)
{
	xtime.tv_sec = m.sec;
	xtime.tv_usec = m.usec;
	time_state = (int)m.state;
	time_status = (int)m.status;
	time_offset = m.offset;
	time_freq = m.freq;
	time_constant = m.constant;
	time_tolerance = m.tolerance;
	time_maxerror = m.maxerror;
	time_phase = m.phase;
	time_adj = m.adj;
	time_adjust = m.adjust;
	time_adjust_step = m.adjust_step;
	tick = m.tick;
	tickadj = (int)m.tickadj;
	pps_freq = m.pps_freq;
	pps_valid = m.pps_valid;
	pps_jitter = m.pps_jitter;
	pps_stabil = m.pps_stabil;
	host::log = m.log;
}

// Leaves out the fields that the model's steps only read, such as constant and tick. The log is
// appended outside the fixed buffer, so its length does not matter.
std::string describe(const wall_model &m)
{
	char b[512];
	snprintf(b, sizeof b,
		 "%ld.%06ld state %ld status %#lx offset %ld freq %ld maxerror %ld phase %ld adj %ld "
		 "adjust %ld/%ld pps %ld %ld %ld",
		 m.sec, m.usec, m.state, m.status, m.offset, m.freq, m.maxerror, m.phase, m.adj,
		 m.adjust, m.adjust_step, m.pps_valid, m.pps_jitter, m.pps_stabil);
	return b + ("\n" + m.log);
}

// Both ends are included. The generator gives 32 bits, so the span must stay below 2^32; the
// widest here, for the offset, is 4194304000.
long pick(std::mt19937 &rng, long lo, long hi)
{
	return lo + (long)(rng() % (unsigned long)(hi - lo + 1));
}

TEST(WallClockModel, RandomAdvancesAgreeWithTheDescription)
{
	std::mt19937 rng(271227);
	int seconds = 0, leaps = 0;
	for (int run = 0; run < 1000; ++run) {
		host::reset_irq();
		host::log.clear();
		wall_model m;
		// Near a midnight, where the leap seconds fall, or anywhere.
		m.sec = rng() % 2 ? 86400L * pick(rng, 10000, 12000) + pick(rng, -3, 2)
				  : pick(rng, 0, 0x7fff0000);
		// At most 100000 microseconds short of a second, which 30 steps of at least one
		// 9000-microsecond tick always cross.
		m.usec = pick(rng, 900000, 999999);
		m.state = pick(rng, 0, 4);
		m.status = (long)(rng() & 0x1fff);
		m.offset = pick(rng, -(512000L << 12), 512000L << 12);
		m.freq = pick(rng, -33554432, 33554432);
		m.constant = rng() % 8 ? pick(rng, 0, 10) : pick(rng, 20, 70);
		m.tolerance = rng() % 2 ? 33554432 : pick(rng, 0, 33554432);
		// Half the runs start within 2000 of the cap, where growth of up to 512 a second can pass
		// it.
		m.maxerror = rng() % 2 ? 16384000 - pick(rng, 0, 2000) : pick(rng, 0, 16384000);
		m.phase = pick(rng, -(1L << 22) + 1, (1L << 22) - 1);
		m.adj = pick(rng, -(3L << 22), 3L << 22);
		m.adjust = rng() % 2 ? pick(rng, -20, 20) : pick(rng, -1000000, 1000000);
		m.adjust_step = 0;
		m.tick = pick(rng, 9000, 11000);
		m.tickadj = 5;
		m.pps_freq = pick(rng, -100000, 100000);
		m.pps_valid = pick(rng, 110, 125);
		m.pps_jitter = pick(rng, 0, 4000);
		m.pps_stabil = pick(rng, 0, 33554432);
		set_kernel_wall(m);
		const long start = m.sec;

		for (int step = 0; step < 30; ++step) {
			unsigned long ticks = (unsigned long)pick(rng, 1, 4);
			model_advance(m, ticks);
			update_wall_time(ticks);
			wall_model k = kernel_wall();
			SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step));
			ASSERT_EQ(describe(k), describe(m));
			// A few flips of the leap requests on the way.
			if (rng() % 10 == 0) {
				// Flipped on both sides after the comparison; changing one alone would fail the
				// next step.
				m.status ^= rng() % 2 ? 0x10 : 0x20;
				time_status = (int)m.status;
			}
		}
		// A run whose only second was an inserted leap ends where it began and is not counted
		// here.
		seconds += m.sec != start;
		leaps += !m.log.empty();
	}
	EXPECT_GT(seconds, 800); // the once-a-second step ran
	EXPECT_GT(leaps, 25); // inserted and deleted seconds were reached
}

} // namespace
