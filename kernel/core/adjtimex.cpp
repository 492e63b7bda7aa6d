// The clock discipline's call: adjtimex reads the state the once-a-second step of the timer
// bottom half works on and sets the parts its modes name (the offset the phase- or
// frequency-lock loop slews away, the frequency, the error estimates, the status, the tick).
//
// The state changes with interrupts masked, as the bottom half's step does.
#include <asm/irqflags.h>
#include <tavro/stubs.h>
#include <tavro/time.h>
#include <tavro/timex.h>

namespace {
// The magnitude of v shifted right by s, with v's sign; a shift past the word leaves 0.
long shift_magnitude(long v, long s)
{
	if (s >= 31)
		return 0;
	return v < 0 ? -((-v) >> s) : v >> s;
}

// A new phase offset o (microseconds): the loop slews it away over the next seconds, and the
// time since the last offset steers the frequency. Interrupts masked. Returns TIME_ERROR when
// the interval does not suit the loop's mode, else `result`.
int set_offset(long o, int result)
{
	if (o > MAXPHASE)
		time_offset = MAXPHASE << SHIFT_UPDATE;
	else if (o < -MAXPHASE)
		time_offset = -(MAXPHASE << SHIFT_UPDATE);
	else
		time_offset = o << SHIFT_UPDATE;

	if ((time_status & STA_FREQHOLD) || time_reftime == 0)
		time_reftime = xtime.tv_sec;
	long interval = xtime.tv_sec - time_reftime;
	time_reftime = xtime.tv_sec;

	if (time_status & STA_FLL) {
		// Frequency lock: the offset over the interval is a frequency error.
		if (interval >= MINSEC)
			time_freq += shift_magnitude((time_offset / interval) << (SHIFT_USEC - SHIFT_UPDATE), 2);
		else
			result = TIME_ERROR;
	} else {
		// Phase lock: the offset integrated over the interval, weighted by the time constant.
		// The constant is bounded only below: twice a large one would pass the word (and
		// wrap), where the shift leaves nothing.
		if (interval < MAXSEC)
			time_freq += shift_magnitude(o * interval,
						     time_constant >= 16 ? 31 : 2 * time_constant);
		else
			result = TIME_ERROR;
	}
	if (time_freq > time_tolerance)
		time_freq = time_tolerance;
	else if (time_freq < -time_tolerance)
		time_freq = -time_tolerance;
	return result;
}
} // namespace

int do_adjtimex(timex *t)
{
	unsigned int modes = t->modes;
	if (modes && !capable(CAP_SYS_TIME))
		return -EPERM;
	// Every named field is checked before the first one is applied: a refused call changes
	// nothing.
	int err = adjtimex_check(*t);
	if (err)
		return err;

	long old_adjust;
	int result;
	{
		irq_guard g;
		result = time_state;
		old_adjust = time_adjust;

		if (modes & ADJ_STATUS)
			time_status = (t->status & ~STA_RONLY) | (time_status & STA_RONLY);
		if (modes & ADJ_FREQUENCY)
			time_freq = t->freq - pps_freq;
		if (modes & ADJ_MAXERROR)
			time_maxerror = t->maxerror;
		if (modes & ADJ_ESTERROR)
			time_esterror = t->esterror;
		if (modes & ADJ_TIMECONST)
			time_constant = t->constant;
		if (modes & ADJ_OFFSET) {
			if (modes == ADJ_OFFSET_SINGLESHOT) {
				time_adjust = t->offset;
			} else if (time_status & (STA_PLL | STA_PPSTIME)) {
				bool pps = (time_status & (STA_PPSTIME | STA_PPSSIGNAL)) ==
					   (STA_PPSTIME | STA_PPSSIGNAL);
				result = set_offset(pps ? pps_offset : t->offset, result);
			}
		}
		if (modes & ADJ_TICK)
			tick = t->tick;

		// An unsynchronised clock, or pulse-per-second discipline without a usable signal.
		int s = time_status;
		if ((s & (STA_UNSYNC | STA_CLOCKERR)) ||
		    ((s & (STA_PPSFREQ | STA_PPSTIME)) && !(s & STA_PPSSIGNAL)) ||
		    (s & (STA_PPSTIME | STA_PPSJITTER)) == (STA_PPSTIME | STA_PPSJITTER) ||
		    ((s & STA_PPSFREQ) && (s & (STA_PPSWANDER | STA_PPSERROR))))
			result = TIME_ERROR;

		if ((modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT)
			t->offset = old_adjust;
		else
			t->offset = shift_magnitude(time_offset, SHIFT_UPDATE);
		t->freq = time_freq + pps_freq;
		t->maxerror = time_maxerror;
		t->esterror = time_esterror;
		t->status = time_status;
		t->constant = time_constant;
		t->precision = time_precision;
		t->tolerance = time_tolerance;
		t->tick = tick;
		t->ppsfreq = pps_freq;
		t->jitter = pps_jitter >> 2;
		t->shift = pps_shift;
		t->stabil = pps_stabil;
		t->jitcnt = pps_jitcnt;
		t->calcnt = pps_calcnt;
		t->errcnt = pps_errcnt;
		t->stbcnt = pps_stbcnt;
	}
	do_gettimeofday(&t->time);
	return result;
}
