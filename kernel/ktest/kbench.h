// In-kernel benchmarks of the bench image (kernel-bench.elf, never the default or the test
// image): each KBENCH body measures one kernel path and returns its cost in emulated
// instructions per round; the runner prints "# bench: NAME INSTRUCTIONS" for each on the
// kernel log, in registration order, and `make bench` reads those lines.
//
//	#include "kbench.h"
//	KBENCH(clear_page)
//	{
//		return kbench_calls(64, [&] { clear_page(page); });
//	}
//
// Count advances once per 8 instructions, so every figure comes from many rounds.
#pragma once

#include <asm/mipsregs.h>
#include <tavro/types.h>

struct kbench_case {
	const char *name;
	u32 (*fn)();
};

// The registration table: the linker gathers every kbench_case between these two symbols.
extern "C" const kbench_case __kbench_start[], __kbench_end[];

#define KBENCH(name)                                                                    \
	static u32 kbench_fn_##name();                                                  \
	__attribute__((section(".kbench_cases"), used, aligned(4)))                     \
	static const kbench_case kbench_case_##name = {#name, kbench_fn_##name};       \
	static u32 kbench_fn_##name()

// Set by "kbench_base" on the command line: every slope runs its low round count at both ends,
// so that a profile of such a run, taken off one of the same figures run normally, leaves
// exactly five times (hi - lo) rounds of the path measured.
extern bool kbench_base;

// The round count of a slope's high end: hi, or lo in a base run.
inline unsigned kbench_high(unsigned lo, unsigned hi)
{
	return kbench_base ? lo : hi;
}

namespace kbench_detail {
// The emulated instructions `run(n)` takes: the least of five tries, so that a timer
// interrupt that lands in one of them does not count.
template <class F> u32 least_of_tries(F &run, unsigned n)
{
	u32 best = ~0u;
	for (int i = 0; i < 5; i++) {
		u32 start = read_c0_count();
		run(n);
		u32 took = (read_c0_count() - start) * 8;
		if (took < best)
			best = took;
	}
	return best;
}
} // namespace kbench_detail

// Instructions per round of run(n), which does n rounds of something: the slope between n =
// lo and n = hi, so that what run costs once (start-up, the end) drops out.
template <class F> u32 kbench_slope(unsigned lo, unsigned hi, F run)
{
	u32 a = kbench_detail::least_of_tries(run, lo);
	u32 b = kbench_detail::least_of_tries(run, kbench_high(lo, hi));
	return (b - a + (hi - lo) / 2) / (hi - lo);
}

// Instructions per call of body(), without the instructions of the loop that repeats it
// (measured with an empty body and taken off).
template <class F> u32 kbench_calls(unsigned rounds, F body)
{
	auto loop = [&](unsigned n) {
		for (unsigned i = 0; i < n; i++) {
			body();
			__asm__ volatile("" ::: "memory");
		}
	};
	auto empty = [](unsigned n) {
		for (unsigned i = 0; i < n; i++)
			__asm__ volatile("" ::: "memory");
	};
	return kbench_slope(rounds / 4, rounds, loop) - kbench_slope(rounds / 4, rounds, empty);
}
