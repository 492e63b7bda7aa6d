// What the VR41xx clock-speed register says about the bus clocks. All arithmetic is unsigned
// 32-bit and truncates, as the hardware documentation's formulas do.
#include <tavro/init.h>

#include "vr41xx.h"

namespace {
// r / d, or 0 (unknown) noted in `zero` when the divisor field d is 0.
u32 divide(u32 r, u32 d, u32 which, u32 &zero)
{
	// The flags add up in zero, so one decode can report several zero fields.
	if (!d) {
		zero |= which;
		return 0;
	}
	return r / d;
}

u32 pclock_constant(int cputype)
{
	switch (cputype) {
	case CPU_VR4111:
	case CPU_VR4121:
		return 1179648000;
	case CPU_VR4122:
		return 1806336000;
	case CPU_VR4131:
		return 1990656000;
	default:
		return 0;
	}
}

u32 vtclock_of(int cputype, u32 pclock, u16 r, u32 &zero)
{
	u32 d;
	switch (cputype) {
	case CPU_VR4121:
		d = (r >> 8) & 0xf;
		// Codes 9 and 10 mean ratios of 1.5 and 2.5: pclock * 6 / 9 is pclock / 1.5, and pclock *
		// 4 / 10 is pclock / 2.5.
		if (d == 9)
			return pclock * 6 / d;
		if (d == 10)
			return pclock * 4 / d;
		return divide(pclock, d, VR41XX_VTCLOCK, zero);
	case CPU_VR4122:
		d = (r >> 8) & 7;
		if (d == 7)
			return pclock;
		if (d == 1)
			return pclock / 2;
		return divide(pclock, d, VR41XX_VTCLOCK, zero);
	case CPU_VR4131:
		return divide(pclock, (r >> 8) & 7, VR41XX_VTCLOCK, zero);
	default:
		return 0;
	}
}

u32 tclock_of(int cputype, u32 pclock, u32 vtclock, u16 r, u32 &zero)
{
	switch (cputype) {
	case CPU_VR4111:
		// These select bits are active low and tested from the top: the highest clear one wins,
		// and with all three set the result is 0 without a zero_divisor bit.
		if (!(r & 0x8000))
			return pclock / 2;
		if (!(r & 0x4000))
			return pclock / 3;
		if (!(r & 0x2000))
			return pclock / 4;
		return 0;
	case CPU_VR4121:
		return divide(pclock, r >> 12, VR41XX_TCLOCK, zero);
	case CPU_VR4122:
	case CPU_VR4131:
		return (r & 0x1000) ? vtclock / 4 : vtclock / 2;
	default:
		return 0;
	}
}
} // namespace

vr41xx_clocks vr41xx_decode_clocks(int cputype, u32 revision, u16 r)
{
	vr41xx_clocks c = {};
	c.known_cpu = cputype >= CPU_VR4111 && cputype <= CPU_VR4131;
	if (!c.known_cpu)
		r = 0;
	// An unknown type skips the division, so it reports 0 without marking a zero divisor.
	c.pclock = c.known_cpu ? divide(pclock_constant(cputype), r & 0x1f, VR41XX_PCLOCK,
					c.zero_divisor)
			       : 0;
	c.vtclock = vtclock_of(cputype, c.pclock, r, c.zero_divisor);
	c.tclock = tclock_of(cputype, c.pclock, c.vtclock, r, c.zero_divisor);
	bool fast_counter = cputype == CPU_VR4131 && (revision == 0x81 || revision == 0x82);
	// For example, a VR4131 with r = 0x020a has pclock 1990656000 / 10 = 199065600, vtclock
	// 99532800, tclock 49766400 and counter 12441600, or 24883200 on revisions 0x81 and 0x82.
	c.counter = fast_counter ? c.tclock / 2 : c.tclock / 4;
	return c;
}
