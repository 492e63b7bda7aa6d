// The VR41xx on-chip units as the interrupt and clock code sees them: register offsets, the
// 16-bit register accessors, and the pure decisions (which line an interrupt exception serves,
// which source the interrupt unit dispatches, what the clock-speed register says), kept free
// of device access so that they can be checked on the host.
#pragma once

#include <tavro/types.h>

// Interrupt control unit, first block.
#define SYSINT1REG 0x00  // SYSINT1 status
#define GIUINTLREG 0x08  // GPIO pins 0-15 status
#define MSYSINT1REG 0x0c // SYSINT1 mask: bit n enables IRQ 8 + n
#define MGIUINTLREG 0x14 // GPIO pins 0-15 mask
// Second block.
#define SYSINT2REG 0x00  // SYSINT2 status
#define GIUINTHREG 0x02  // GPIO pins 16-31 status
#define MSYSINT2REG 0x06 // SYSINT2 mask: bit n enables IRQ 24 + n
#define MGIUINTHREG 0x08 // GPIO pins 16-31 mask
// GPIO unit: each register pair holds pins 0-15 (low) and 16-31 (high, +2).
#define GIUINTSTATL 0x08 // latched interrupts; writing 1 clears
#define GIUINTENL 0x0c   // interrupt enable
#define GIUINTTYPL 0x10  // 1 = edge, 0 = level
#define GIUINTALSELL 0x14 // active level
#define GIUINTHTSELL 0x18 // 1 = hold (latch) an edge

#define SYSINT1_GIU_BIT 8 // the GPIO unit's summary in SYSINT1

#ifndef TAVRO_HOST_TEST
inline u16 vr41xx_read16(u32 addr)
{
	return *(volatile u16 *)addr;
}
inline void vr41xx_write16(u32 addr, u16 value)
{
	*(volatile u16 *)addr = value;
}
#endif

extern u32 vr41xx_icu1_base, vr41xx_icu2_base, vr41xx_giu_base;

// Lowest set bit of a non-zero value.
inline int vr41xx_lowest_bit(u32 v)
{
	return __builtin_ctz(v);
}

// --- the interrupt exception -----------------------------------------------------------------

// What one interrupt exception runs, from the raised and unmasked lines (Cause AND Status AND
// 0xff00): the timer first, then IP3-IP6, then the interrupt unit (IP2), then the software
// lines IP0 and IP1; nothing pending is a spurious interrupt.
struct cpu_line_choice {
	enum kind_t { spurious, timer, do_irq, icu } kind;
	int line; // the processor line, 0-7
};
inline cpu_line_choice vr41xx_choose_cpu_line(u32 pending)
{
	if (pending & 0x8000)
		return {cpu_line_choice::timer, 7};
	for (int line = 3; line <= 6; line++)
		if (pending & (0x100u << line))
			return {cpu_line_choice::do_irq, line};
	if (pending & 0x0400)
		return {cpu_line_choice::icu, 2};
	if (pending & 0x0100)
		return {cpu_line_choice::do_irq, 0};
	if (pending & 0x0200)
		return {cpu_line_choice::do_irq, 1};
	return {cpu_line_choice::spurious, -1};
}

// --- the interrupt control unit ------------------------------------------------------------

// What icu_irqdispatch serves, from the status registers ANDed with their masks. Lower bits
// win, SYSINT1 wins over SYSINT2, and the GPIO summary (SYSINT1 bit 8, when it is the lowest
// of bits 0-8) is turned into the lowest pending pin, low half first. A summary with no pin
// behind it must not hide the sources after it: the next pending SYSINT1 bit, or else SYSINT2,
// is served instead, so that a stale summary cannot starve the UART.
struct icu_choice {
	enum kind_t { none, irq, giu_pin } kind;
	int n; // the interrupt number, or the pin 0-31
};
inline icu_choice icu_choose(u16 sysint1, u16 giu_low, u16 giu_high, u16 sysint2)
{
	u32 s1 = sysint1;
	if (s1) {
		if ((s1 & 0x1ff) == 1u << SYSINT1_GIU_BIT) {
			if (giu_low)
				return {icu_choice::giu_pin, vr41xx_lowest_bit(giu_low)};
			if (giu_high)
				return {icu_choice::giu_pin, 16 + vr41xx_lowest_bit(giu_high)};
			s1 &= ~(1u << SYSINT1_GIU_BIT);
		}
		if (s1)
			return {icu_choice::irq, 8 + vr41xx_lowest_bit(s1)};
	}
	if (sysint2)
		return {icu_choice::irq, 24 + vr41xx_lowest_bit(sysint2)};
	return {icu_choice::none, 0};
}

// --- the clock-speed register -----------------------------------------------------------------

struct vr41xx_clocks {
	u32 pclock;
	u32 vtclock;
	u32 tclock;
	u32 counter;      // the Count rate; 0 = unknown
	bool known_cpu;   // one of the types 50-53
	u32 zero_divisor; // VR41XX_*CLOCK bits: the clocks whose divisor field was 0
};
#define VR41XX_PCLOCK 1
#define VR41XX_VTCLOCK 2
#define VR41XX_TCLOCK 4

// The clocks of processor type `cputype` (50 VR4111, 51 VR4121, 52 VR4122, 53 VR4131) with
// processor revision `revision` (low byte of PRId) from clock-speed register value r. A
// divisor field of 0 leaves that clock (and those derived from it) unknown, 0.
vr41xx_clocks vr41xx_decode_clocks(int cputype, u32 revision, u16 r);

// --- controllers -------------------------------------------------------------------------------

struct pt_regs;
struct irq_type;
extern const irq_type mips_cpu_irq_controller, sysint1_irq_type, sysint2_irq_type,
	giuint_irq_type;
void mips_cpu_irq_init(int base);
void vr41xx_icu_init();
void vr41xx_giuint_init();
void icu_irqdispatch(pt_regs *regs);
int giuint_do_IRQ(int pin, pt_regs *regs);
// The C half of the interrupt exception: serves one line; 0 when none was pending.
extern "C" int vr41xx_irq_dispatch(u32 pending, pt_regs *regs);
// The handler of exception code 0 (assembly).
extern "C" void vr41xx_handle_interrupt();
