// The clock state of the host tests: the clock-discipline variables as at boot, the wall clock,
// and the two calls adjtimex makes (the capability check and the time of day).
#pragma once

#include <tavro/time.h>

// Whether the caller holds the time-setting capability (the fake capable() answers this).
extern bool host_may_set_time;
// Puts every clock variable back to its boot value and the wall clock at `seconds`.
void clock_reset(long seconds = 946684800);
