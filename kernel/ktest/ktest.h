// In-kernel tests of the test image (never the default one): each KTEST body is one TAP test,
// run in registration order by ktest_run, which prints the plan and one "ok N - name" or
// "not ok N - name" line per test on the kernel log (the serial line). A failed check prints a
// "# file:line: text" diagnostic and marks the test failed; the body goes on.
//
//	#include "ktest.h"
//	KTEST(semaphore_wakes_sleeper)
//	{
//		KT_EXPECT(sem.count == 0);
//		KT_EXPECT_EQ(woken, 1);
//	}
#pragma once

#include <tavro/types.h>

struct ktest_case {
	const char *name;
	void (*fn)();
};

// The registration table: the linker gathers every ktest_case between these two symbols.
extern "C" const ktest_case __ktest_start[], __ktest_end[];

#define KTEST(name)                                                                     \
	static void ktest_fn_##name();                                                  \
	__attribute__((section(".ktest_cases"), used, aligned(4)))                      \
	static const ktest_case ktest_case_##name = {#name, ktest_fn_##name};          \
	static void ktest_fn_##name()

// Whether text was logged since log position start (log_end when it was taken; the log is a
// ring), and how many times. The copy of the log they search is one buffer for all tests.
bool logged_since(u32 start, const char *text);
unsigned count_in_log(u32 start, const char *text);

// Marks the running test failed and prints the diagnostic.
void ktest_fail(const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

#define KT_EXPECT(cond)                                                                 \
	do {                                                                            \
		if (!(cond))                                                            \
			ktest_fail(__FILE__, __LINE__, "%s", #cond);                    \
	} while (0)

#define KT_EXPECT_EQ(a, b)                                                              \
	do {                                                                            \
		long ktest_a_ = (long)(a), ktest_b_ = (long)(b);                       \
		if (ktest_a_ != ktest_b_)                                               \
			ktest_fail(__FILE__, __LINE__, "%s == %s: %ld != %ld", #a, #b,  \
				   ktest_a_, ktest_b_);                                 \
	} while (0)

// Runs every registered test; returns the number that failed.
int ktest_run();
