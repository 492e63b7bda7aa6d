// Which line an interrupt exception serves, and which source the interrupt control unit
// dispatches, from the raised-and-unmasked words.
#include "vr41xx.h"

#include <gtest/gtest.h>

namespace {
struct cpu_case {
	u32 pending;
	cpu_line_choice::kind_t kind;
	int line;
};

TEST(CpuLine, FixedOrder)
{
	using c = cpu_line_choice;
	const cpu_case cases[] = {
		{0x8000 | 0x0400, c::timer, 7}, // the timer goes first
		{0xff00, c::timer, 7},
		{0x0800 | 0x0400, c::do_irq, 3}, // IP3 before the interrupt unit
		{0x4000 | 0x2000, c::do_irq, 5},
		{0x4000 | 0x0100, c::do_irq, 6},
		{0x0400 | 0x0100 | 0x0200, c::icu, 2},
		{0x0300, c::do_irq, 0},
		{0x0200, c::do_irq, 1},
		{0x0000, c::spurious, -1},
	};
	for (const cpu_case &t : cases) {
		SCOPED_TRACE(t.pending);
		cpu_line_choice got = vr41xx_choose_cpu_line(t.pending);
		EXPECT_EQ(got.kind, t.kind);
		EXPECT_EQ(got.line, t.line);
	}
}

struct icu_case {
	const char *what;
	u16 s1, gl, gh, s2;
	icu_choice::kind_t kind;
	int n;
};

TEST(IcuDispatch, LowestSourceWins)
{
	using c = icu_choice;
	const icu_case cases[] = {
		{"SYSINT1 bits 0 and 8: bit 0", 0x0101, 0x0008, 0, 0, c::irq, 8},
		{"bits 8 and 11 with a pin: the GPIO unit", 0x0900, 0x0008, 0, 0, c::giu_pin, 3},
		{"only bit 11: the UART", 0x0800, 0, 0, 0, c::irq, 19},
		{"pins 3 and 20: pin 3", 0x0100, 0x0008, 0x0010, 0, c::giu_pin, 3},
		{"only pin 20", 0x0100, 0, 0x0010, 0, c::giu_pin, 20},
		{"pin 15 before pin 16", 0x0100, 0x8000, 0x0001, 0, c::giu_pin, 15},
		{"bit 9 with the summary lowest: pin", 0x0300, 0x0001, 0, 0, c::giu_pin, 0},
		{"SYSINT1 before SYSINT2", 0x0400, 0, 0, 0x0001, c::irq, 18},
		{"SYSINT2 lowest bit", 0, 0, 0, 0x0006, c::irq, 25},
		{"SYSINT2 bit 15", 0, 0, 0, 0x8000, c::irq, 39},
		{"nothing", 0, 0, 0, 0, c::none, 0},
		// A summary with no pin behind it does not hide the sources after it.
		{"summary without pin, UART pending", 0x0900, 0, 0, 0, c::irq, 19},
		{"summary without pin, bit 9 pending", 0x0300, 0, 0, 0, c::irq, 17},
		{"summary without pin, SYSINT2 pending", 0x0100, 0, 0, 0x0004, c::irq, 26},
		{"summary without pin, nothing else", 0x0100, 0, 0, 0, c::none, 0},
	};
	for (const icu_case &t : cases) {
		SCOPED_TRACE(t.what);
		icu_choice got = icu_choose(t.s1, t.gl, t.gh, t.s2);
		EXPECT_EQ(got.kind, t.kind);
		if (t.kind != c::none) {
			EXPECT_EQ(got.n, t.n);
		}
	}
}
} // namespace
