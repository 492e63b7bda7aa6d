// The clock-speed register decode: register values of the four processor types against the
// bus clocks and Count rate worked out by hand from the register's fields.
#include "vr41xx.h"

#include <gtest/gtest.h>
#include <tavro/init.h>
#include <tavro/time.h>

namespace {
struct clock_case {
	const char *what;
	int type;
	u32 revision;
	u16 r;
	u32 pclock, vtclock, tclock, counter;
	u32 zero_divisor;
};

// PClock constants: 1179648000 (VR4111, VR4121), 1806336000 (VR4122), 1990656000 (VR4131).
const clock_case cases[] = {
	// The device: divisor 9, VTClock divisor 5, TClock divisor 2.
	{"VR4121 0x2509", CPU_VR4121, 0x60, 0x2509, 131072000, 26214400, 65536000, 16384000, 0},
	{"VR4121 VTClock 6/9", CPU_VR4121, 0x60, 0x2909, 131072000, 87381333, 65536000, 16384000, 0},
	{"VR4121 VTClock 4/10", CPU_VR4121, 0x60, 0x2a09, 131072000, 52428800, 65536000, 16384000, 0},
	{"VR4111 TClock 1/2", CPU_VR4111, 0x50, 0x0009, 131072000, 0, 65536000, 16384000, 0},
	{"VR4111 TClock 1/3", CPU_VR4111, 0x50, 0x8009, 131072000, 0, 43690666, 10922666, 0},
	{"VR4111 TClock 1/4", CPU_VR4111, 0x50, 0xc009, 131072000, 0, 32768000, 8192000, 0},
	{"VR4111 no TClock", CPU_VR4111, 0x50, 0xe009, 131072000, 0, 0, 0, 0},
	{"VR4122 VTClock = PClock", CPU_VR4122, 0x70, 0x070a, 180633600, 180633600, 90316800, 22579200, 0},
	{"VR4122 VTClock 1/2, TClock 1/4", CPU_VR4122, 0x70, 0x110a, 180633600, 90316800, 22579200, 5644800, 0},
	{"VR4122 VTClock 1/3", CPU_VR4122, 0x70, 0x030a, 180633600, 60211200, 30105600, 7526400, 0},
	{"VR4131", CPU_VR4131, 0x80, 0x120c, 165888000, 82944000, 20736000, 5184000, 0},
	// Revisions 0x81 and 0x82 of the VR4131 count at half TClock.
	{"VR4131 rev 0x81", CPU_VR4131, 0x81, 0x120c, 165888000, 82944000, 20736000, 10368000, 0},
	{"VR4131 rev 0x82", CPU_VR4131, 0x82, 0x120c, 165888000, 82944000, 20736000, 10368000, 0},
	// Zero divisor fields: that clock is unknown (0), and so is what derives from it.
	{"PClock divisor 0", CPU_VR4121, 0x60, 0x2500, 0, 0, 0, 0, VR41XX_PCLOCK},
	{"VR4121 VTClock divisor 0", CPU_VR4121, 0x60, 0x2009, 131072000, 0, 65536000, 16384000, VR41XX_VTCLOCK},
	{"VR4121 TClock divisor 0", CPU_VR4121, 0x60, 0x0509, 131072000, 26214400, 0, 0, VR41XX_TCLOCK},
	{"VR4122 VTClock divisor 0", CPU_VR4122, 0x70, 0x000a, 180633600, 0, 0, 0, VR41XX_VTCLOCK},
	{"VR4131 VTClock divisor 0", CPU_VR4131, 0x80, 0x100c, 165888000, 0, 0, 0, VR41XX_VTCLOCK},
	// Not a VR41xx: everything computes from 0.
	{"other processor", CPU_VR41XX, 0x00, 0x2509, 0, 0, 0, 0, 0},
};

TEST(ClockDecode, TableOfRegisterValues)
{
	for (const clock_case &c : cases) {
		SCOPED_TRACE(c.what);
		vr41xx_clocks got = vr41xx_decode_clocks(c.type, c.revision, c.r);
		EXPECT_EQ(got.pclock, c.pclock);
		EXPECT_EQ(got.vtclock, c.vtclock);
		EXPECT_EQ(got.tclock, c.tclock);
		EXPECT_EQ(got.counter, c.counter);
		EXPECT_EQ(got.zero_divisor, c.zero_divisor);
		EXPECT_EQ(got.known_cpu, c.type != CPU_VR41XX);
	}
}
} // namespace

namespace {
TEST(TickLength, NeverZeroCycles)
{
	EXPECT_EQ(tick_cycles(16384000), 163840u);
	EXPECT_EQ(tick_cycles(5184000), 51840u);
	// Unknown or below 100 Hz: the usual board's tick, not 0 cycles.
	EXPECT_EQ(tick_cycles(0), 163840u);
	EXPECT_EQ(tick_cycles(99), 163840u);
	EXPECT_EQ(tick_cycles(100), 1u);
}
} // namespace
