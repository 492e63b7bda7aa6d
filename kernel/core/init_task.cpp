// The boot task's block: the first task record, the stack the kernel starts on, and later the
// idle task. Constant-initialised, since nothing runs before kernel_entry has its stack.
#include <tavro/file.h>
#include <tavro/mm.h>
#include <tavro/sched.h>
#include <tavro/sigqueue.h>
#include <tavro/timer.h>
#include <tavro/user.h>

// The record lists only what is not zero; every other field starts as zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define SELF(field) {&init_task_union.task.field, &init_task_union.task.field}

// In its own section so the link script can give it its 8 KiB alignment at the head of the
// initialised data.
__attribute__((section(".data.init_task"), aligned(TASK_UNION_SIZE))) task_union init_task_union = {
	.task = {
		.state = TASK_RUNNING,
		.exec_domain = &default_exec_domain,
		.lock_depth = -1,
		.counter = 10,
		.nice = 0,
		.policy = SCHED_OTHER,
		.mm = nullptr,
		.cpus_runnable = ~0u,
		.cpus_allowed = ~0u,
		// Pointing at itself, the link reads as queued, so the boot task is never put on
		// the run queue: it runs only when nothing else can.
		.run_list = SELF(run_list),
		.next_task = &init_task_union.task,
		.prev_task = &init_task_union.task,
		.active_mm = &init_mm,
		.local_pages = SELF(local_pages),
		.p_opptr = &init_task_union.task,
		.p_pptr = &init_task_union.task,
		.thread_group = SELF(thread_group),
		.wait_chldexit = {SELF(wait_chldexit.head)},
		// Every task inherits its real interval timer from here through fork.
		.real_timer = TIMER_INITIALIZER(it_real_fn, 0, (unsigned long)&init_task_union.task),
		.cap_effective = 0xfffffeff, // all but capability 8 (set capabilities)
		.cap_inheritable = 0,
		.cap_permitted = 0xffffffff,
		.user = &root_user,
		.rlim = {
			{RLIM_INFINITY, RLIM_INFINITY}, // CPU time
			{RLIM_INFINITY, RLIM_INFINITY}, // file size
			{RLIM_INFINITY, RLIM_INFINITY}, // data
			{8388608, RLIM_INFINITY},       // stack
			{0, RLIM_INFINITY},             // core file
			{1024, 1024},                   // open files
			{RLIM_INFINITY, RLIM_INFINITY}, // address space
			{RLIM_INFINITY, RLIM_INFINITY}, // resident set
			{0, 0},                         // processes: set by fork_init
			{RLIM_INFINITY, RLIM_INFINITY}, // locked memory
			{RLIM_INFINITY, RLIM_INFINITY}, // file locks
		},
		.comm = "swapper",
		.fs = &init_fs,
		.files = &init_files,
		.sig = &init_signals,
		.pending = {nullptr, &init_task_union.task.pending.head, {}},
	},
};
