// The scheduler as the host tests see it: `current` is a test-owned variable, wake-ups are
// recorded instead of queued, and nothing may sleep.
#pragma once

#include <tavro/sched.h>

#include <vector>

// The tasks woken since the last reset, in order.
extern std::vector<task *> host_woken;
// A fresh task record (zeroed, runnable, alone in its lists), for fixtures.
void host_task_init(task *t, int pid);
