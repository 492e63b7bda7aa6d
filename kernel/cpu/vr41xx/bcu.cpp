// The bus-control unit's clock-speed register, read once at boot to learn the bus clocks and
// the Count rate, and the clock-mask unit helpers offered to drivers.
#include <tavro/init.h>
#include <tavro/printk.h>
#include <tavro/time.h>

#include "vr41xx.h"

u32 vr41xx_vtclock;
u32 vr41xx_cmu_base;
u16 cmuclkmsk;

namespace {
constexpr const char *unexpected_cpu = KERN_INFO "Unexpected CPU of NEC VR4100 series\n";

// A zero divisor field is a configuration error: the clock stays unknown (0).
void warn_zero_divisor(const vr41xx_clocks &c, u32 which, const char *name, u16 r)
{
	if (c.zero_divisor & which)
		printk(KERN_WARNING "%s: divisor 0 in clock-speed register 0x%04x, frequency "
				    "unknown\n",
		       name, r);
}
} // namespace

void vr41xx_bcu_init()
{
	int type = mips_cpu.cputype;
	u16 r = 0;
	switch (type) {
	case CPU_VR4111:
	case CPU_VR4121:
		r = vr41xx_read16(0xab000014);
		break;
	case CPU_VR4122:
	case CPU_VR4131:
		r = vr41xx_read16(0xaf000014);
		break;
	default:
		printk("%s", unexpected_cpu);
	}
	vr41xx_clocks c = vr41xx_decode_clocks(type, mips_cpu.processor_id & 0xff, r);

	if (!c.known_cpu)
		printk("%s", unexpected_cpu);
	warn_zero_divisor(c, VR41XX_PCLOCK, "PClock", r);
	printk(KERN_INFO "PClock: %ldHz\n", (long)c.pclock);
	if (type != CPU_VR4111) {
		vr41xx_vtclock = c.vtclock;
		warn_zero_divisor(c, VR41XX_VTCLOCK, "VTClock", r);
		printk(KERN_INFO "VTClock: %ldHz\n", (long)c.vtclock);
	}
	if (!c.known_cpu)
		printk("%s", unexpected_cpu);
	warn_zero_divisor(c, VR41XX_TCLOCK, "TClock", r);
	printk(KERN_INFO "TClock: %ldHz\n", (long)c.tclock);

	mips_counter_frequency = c.counter;
}

void vr41xx_cmu_init(u16 mask)
{
	switch (mips_cpu.cputype) {
	case CPU_VR4111:
	case CPU_VR4121:
		vr41xx_cmu_base = 0xab000060;
		break;
	case CPU_VR4122:
	case CPU_VR4131:
		vr41xx_cmu_base = 0xaf000060;
		break;
	default:
		panic("Unexpected CPU of NEC VR4100 series");
	}
	cmuclkmsk = mask;
}

void vr41xx_clock_supply(u16 clock)
{
	cmuclkmsk |= clock;
	vr41xx_write16(vr41xx_cmu_base, cmuclkmsk);
}

void vr41xx_clock_mask(u16 clock)
{
	cmuclkmsk &= ~clock;
	vr41xx_write16(vr41xx_cmu_base, cmuclkmsk);
}
