// What the interrupt and time tests add to host_kernel: the time since the tick is a value the
// test sets, and a reset of the interrupt state.
#pragma once

#include "host_kernel.h"

#include <tavro/sched.h>

namespace host {
// What do_gettimeoffset returns.
extern unsigned long time_offset;
// host::reset, then the interrupt state: irq_stat, the softirq table, the tasklet lists and
// the bottom halves as softirq_init sets them up, and the kernel statistics.
void reset_irq();
} // namespace host
