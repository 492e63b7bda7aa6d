// The rest of the kernel as the interrupt and time tests see it: printk output is captured,
// kmalloc can be made to fail, wake-ups and signals are recorded, `current` is a test-owned
// task, and the time offset since the tick is a value the test sets.
#pragma once

#include <tavro/sched.h>

#include <string>
#include <utility>
#include <vector>

// Everything printk printed since the last host_reset.
extern std::string host_log;
// When set, kmalloc returns null.
extern bool host_kmalloc_fails;
// Tasks woken with wake_up_process, and signals sent with send_sig ({signal, task}).
extern std::vector<task *> host_woken;
extern std::vector<std::pair<int, task *>> host_signals;
// What do_gettimeoffset returns.
extern unsigned long host_time_offset;
// A task that is `current` after host_reset: pid 1, nice 0, runnable.
extern task host_task;

// Clears the log and the records, makes host_task current, and resets the interrupt state
// (irq_stat, the softirq table, the tasklet lists and bottom halves set up by softirq_init).
void host_reset();
// A zeroed task record with the given pid, alone in its lists.
void host_task_init(task *t, int pid);
