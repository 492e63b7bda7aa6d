// The rest of the kernel as a host unit test sees it: one set of stand-ins (host_kernel.cpp,
// linked as the library host_kernel) for the calls kernel code makes outside the sources under
// test, with records the test reads and hooks it sets.
//
// A new test target links host_kernel (which brings the kernel library, kernel/lib, built for
// the host) and names its kernel sources with host_kernel_code() so they see the library
// unqualified (see CMakeLists.txt here). Its fixture calls host::reset() in SetUp, then sets up
// what its subsystem needs on top.
//
// Changing a stand-in's behaviour, from the lightest to the heaviest:
//   - Set a record or hook for one test: host::kmalloc_fails = true; host::on_schedule = [&] {...}.
//     host::reset() puts them back.
//   - Replace a stand-in for a whole test binary: define the function in one of its own
//     files. Every stand-in is a weak definition, so the binary's own (or the real kernel
//     source, when it is under test: printk.cpp, softirq.cpp's in_interrupt) wins at link time
//     without further ado.
//   - Stand-ins for calls no other test needs stay in the test's own directory.
//
// No kernel header is included here: the task record's header cannot share a translation unit
// with the host's <signal.h>, which the test framework brings in.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct task;

// The running task after host::reset (pid 1, runnable, alone in its lists); the boot task,
// init_task, is reset too (pid 0), and child_reaper points at it.
extern task host_task;

// What BUG() and panic() become in a host test: exceptions the test can expect.
struct host_bug_error {
	std::string file;
	int line;
};
struct host_panic_error {
	std::string message;
};
// A BUG in the kernel code: throws host_bug_error with the same file and line.
[[noreturn]] void host_bug(const char *file, int line);

namespace host {
// Everything printk formatted since the last reset.
extern std::string log;
// When set, kmalloc returns null.
extern bool kmalloc_fails;
// What in_interrupt() reports (unless the binary builds the real one).
extern bool in_interrupt;
// Calls of schedule() since the last reset. Each call runs on_schedule; without a hook the
// call throws std::logic_error, since nothing else could run and the caller would wait for ever.
extern int schedule_calls;
extern std::function<void()> on_schedule;
// Tasks woken with wake_up_process, in order (each is made runnable too).
extern std::vector<task *> woken;
// Signals sent with send_sig, as {signal, task}.
extern std::vector<std::pair<int, task *>> signals;
// User memory is host memory: a copy stops at the first byte at or above user_fault_at (an
// unmapped page) and reports the bytes it did not do; access_ok refuses a range that reaches past
// user_limit. Both are all ones (nowhere) after reset. Kernel sources that make single accesses
// (get_user, put_user, strncpy_from_user) are built with host_uaccess.h (CMakeLists.txt here).
extern unsigned long user_fault_at;
extern unsigned long user_limit;

// Clears the records and hooks, resets host_task and init_task, and makes host_task current.
void reset();
// A zeroed task record with the given pid (and thread group), runnable, alone in the all-task
// list and its thread group, with no processor-time limit.
void task_init(task *t, int pid);
} // namespace host
