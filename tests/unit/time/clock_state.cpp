// The clock-discipline state and the wall clock that adjtimex works on, defined here as the
// timer code defines them, with the calls adjtimex makes: capable() and do_gettimeofday().
#include "clock_state.h"

#include <tavro/stubs.h>
#include <tavro/timex.h>

int time_state;
int time_status;
long time_offset, time_constant, time_tolerance, time_precision, time_maxerror, time_esterror;
long time_phase, time_freq, time_adj, time_reftime, time_adjust, time_adjust_step;
long pps_offset, pps_jitter, pps_freq, pps_stabil, pps_valid;
int pps_shift;
long pps_jitcnt, pps_calcnt, pps_errcnt, pps_stbcnt;
long tick;
int tickadj;
timeval xtime;

bool host_may_set_time = true;

void clock_reset(long seconds)
{
	time_state = TIME_OK;
	time_status = STA_UNSYNC;
	time_offset = time_phase = time_freq = time_adj = time_reftime = 0;
	time_adjust = time_adjust_step = 0;
	time_constant = 2;
	time_tolerance = 33554432;
	time_precision = 1;
	time_maxerror = time_esterror = 16384000;
	pps_offset = pps_freq = 0;
	pps_jitter = 800;
	pps_shift = 2;
	pps_stabil = 33554432;
	pps_valid = 120;
	pps_jitcnt = pps_calcnt = pps_errcnt = pps_stbcnt = 0;
	tick = 10000;
	tickadj = 5;
	xtime.tv_sec = seconds;
	xtime.tv_usec = 0;
	host_may_set_time = true;
}

bool capable(int cap)
{
	return cap == CAP_SYS_TIME && host_may_set_time;
}

void do_gettimeofday(timeval *tv)
{
	*tv = xtime;
	tv->tv_usec += 1234; // as if part of a tick had gone by
}
