// The controller half of interrupt handling on the VR41xx: the processor's eight lines, the
// two system-interrupt groups of the interrupt control unit and the 32 GPIO pins, the
// dispatch from the interrupt exception, and init_IRQ. The controller operations run with
// interrupts masked (the interrupt layer calls them so), which also covers the
// read-modify-writes of the mask and enable registers.
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/irq.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/time.h>

#include "vr41xx.h"

// Turns a raised processor line into a call of the interrupt layer, and gives that layer the mask
// and acknowledge operations for each kind of source. vr41xx_irq_dispatch picks one line; the
// interrupt unit's line goes on to icu_irqdispatch, which picks a SYSINT source or a GPIO pin, and
// pins pass through giuint_do_IRQ, where a cascaded pin is swapped for the interrupt behind it.
// The register bases and mips_cpu_irq_base are set during init_IRQ, so no ICU or GPIO register may
// be touched before select_bases_or_panic has run.
u32 vr41xx_icu1_base, vr41xx_icu2_base, vr41xx_giu_base;
int mips_cpu_irq_base;
void (*board_irq_init)();

namespace {
// The cascade actions do nothing: registering them claims the summary line, while the real source
// is found by icu_irqdispatch and giuint_do_IRQ.
irqaction icu_cascade = {no_action, 0, 0, "cascade", nullptr, nullptr};
irqaction giu_cascade = {no_action, 0, 0, "cascade", nullptr, nullptr};

int no_irq_number(int)
{
	return -EINVAL;
}

// A GPIO pin that is itself a cascade: the function names the interrupt behind it.
struct giuint_cascade_entry {
	u32 enabled;
	int (*get_irq_number)(int irq);
};
giuint_cascade_entry giuint_cascade[32];

bool disabled_or_in_progress(unsigned irq)
{
	// The end operations ask this before unmasking, so a line that its handler disabled stays
	// masked.
	return irq_desc[irq].status & (IRQ_DISABLED | IRQ_INPROGRESS);
}

inline void set_bits16(u32 addr, u16 bits)
{
	vr41xx_write16(addr, vr41xx_read16(addr) | bits);
}
inline void clear_bits16(u32 addr, u16 bits)
{
	vr41xx_write16(addr, vr41xx_read16(addr) & ~bits);
}

// ---- the processor's lines: Status IM bits, Cause IP bits -----------------------------------

u32 cpu_line_bit(unsigned irq)
{
	return 0x100u << (irq - mips_cpu_irq_base);
}
void mips_cpu_irq_enable(unsigned irq)
{
	// On MIPS only the software bits IP0 and IP1 can be written in Cause; for the hardware lines
	// this clear has no effect.
	write_c0_cause(read_c0_cause() & ~cpu_line_bit(irq));
	write_c0_status(read_c0_status() | cpu_line_bit(irq));
}
void mips_cpu_irq_disable(unsigned irq)
{
	write_c0_status(read_c0_status() & ~cpu_line_bit(irq));
}
unsigned mips_cpu_irq_startup(unsigned irq)
{
	mips_cpu_irq_enable(irq);
	return 0;
}
void mips_cpu_irq_ack(unsigned irq)
{
	write_c0_cause(read_c0_cause() & ~cpu_line_bit(irq));
	mips_cpu_irq_disable(irq);
}
void mips_cpu_irq_end(unsigned irq)
{
	if (!disabled_or_in_progress(irq))
		mips_cpu_irq_enable(irq);
}

// ---- SYSINT1 and SYSINT2: one mask register each ----------------------------------------------

template <u32 *Base, u32 Mask, unsigned First>
struct sysint {
	static u16 bit(unsigned irq) { return (u16)(1u << (irq - First)); }
	// Base is the address of the variable, not its value, because the base is chosen only at boot;
	// it is read at each access.
	static void enable(unsigned irq) { set_bits16(*Base + Mask, bit(irq)); }
	static void disable(unsigned irq) { clear_bits16(*Base + Mask, bit(irq)); }
	static unsigned startup(unsigned irq)
	{
		enable(irq);
		return 0;
	}
	static void end(unsigned irq)
	{
		if (!disabled_or_in_progress(irq))
			enable(irq);
	}
};
using sysint1 = sysint<&vr41xx_icu1_base, MSYSINT1REG, SYSINT1_IRQ_BASE>;
using sysint2 = sysint<&vr41xx_icu2_base, MSYSINT2REG, SYSINT2_IRQ_BASE>;

// ---- GPIO pins: the GPIO unit's enable and status, and the ICU's pin mask ---------------------

// The register of a low/high pair that holds `pin`, and the pin's bit in it.
u32 giu_reg(u32 low_offset, unsigned pin)
{
	return vr41xx_giu_base + low_offset + (pin < 16 ? 0 : 2);
}
// Pin 20 is bit 4 (0x10) of the high register, which giu_reg finds 2 bytes above the low one.
u16 pin_bit(unsigned pin)
{
	return (u16)(1u << (pin & 15));
}
// The ICU keeps the two pin masks in different blocks, so the +2 rule of giu_reg does not apply
// here.
u32 icu_pin_mask_reg(unsigned pin)
{
	return pin < 16 ? vr41xx_icu1_base + MGIUINTLREG : vr41xx_icu2_base + MGIUINTHREG;
}

void giuint_enable(unsigned irq)
{
	unsigned pin = irq - GIU_IRQ_BASE;
	set_bits16(icu_pin_mask_reg(pin), pin_bit(pin));
	vr41xx_enable_giuint((u8)pin);
}
void giuint_disable(unsigned irq)
{
	unsigned pin = irq - GIU_IRQ_BASE;
	vr41xx_disable_giuint((u8)pin);
	clear_bits16(icu_pin_mask_reg(pin), pin_bit(pin));
}
unsigned giuint_startup(unsigned irq)
{
	// Drops a latch left from before the pin was in use, which could otherwise fire as soon as the
	// pin is enabled.
	vr41xx_clear_giuint((u8)(irq - GIU_IRQ_BASE));
	giuint_enable(irq);
	return 0;
}
void giuint_ack(unsigned irq)
{
	// Masking comes before the clear, so an edge held after it stays latched until giuint_end
	// unmasks the pin.
	giuint_disable(irq);
	vr41xx_clear_giuint((u8)(irq - GIU_IRQ_BASE));
}
void giuint_end(unsigned irq)
{
	if (!disabled_or_in_progress(irq))
		giuint_enable(irq);
}

void select_bases_or_panic(const char *msg)
{
	switch (mips_cpu.cputype) {
	case CPU_VR4111:
	case CPU_VR4121:
		vr41xx_icu1_base = 0xab000080;
		vr41xx_icu2_base = 0xab000200;
		vr41xx_giu_base = 0xab000100;
		break;
	case CPU_VR4122:
	case CPU_VR4131:
		vr41xx_icu1_base = 0xaf000080;
		vr41xx_icu2_base = 0xaf0000a0;
		vr41xx_giu_base = 0xaf000140;
		break;
	default:
		panic("%s", msg);
	}
}
} // namespace

const irq_type mips_cpu_irq_controller = {
	"MIPS", mips_cpu_irq_startup, mips_cpu_irq_disable, mips_cpu_irq_enable,
	mips_cpu_irq_disable, mips_cpu_irq_ack, mips_cpu_irq_end, nullptr,
};
// Disable also stands in the acknowledge slot: masking is the whole acknowledgement for these
// groups, with no latch cleared as in giuint_ack.
const irq_type sysint1_irq_type = {
	"SYSINT1", sysint1::startup, sysint1::disable, sysint1::enable,
	sysint1::disable, sysint1::disable, sysint1::end, nullptr,
};
const irq_type sysint2_irq_type = {
	"SYSINT2", sysint2::startup, sysint2::disable, sysint2::enable,
	sysint2::disable, sysint2::disable, sysint2::end, nullptr,
};
const irq_type giuint_irq_type = {
	"GIUINT", giuint_startup, giuint_disable, giuint_enable,
	giuint_disable, giuint_ack, giuint_end, nullptr,
};

void vr41xx_enable_giuint(u8 pin)
{
	set_bits16(giu_reg(GIUINTENL, pin), pin_bit(pin));
}

void vr41xx_disable_giuint(u8 pin)
{
	clear_bits16(giu_reg(GIUINTENL, pin), pin_bit(pin));
}

void vr41xx_clear_giuint(u8 pin)
{
	// This is a plain write and not set_bits16: writing back the latched bits just read would
	// clear the other pins' pending interrupts too.
	vr41xx_write16(giu_reg(GIUINTSTATL, pin), pin_bit(pin));
}

void vr41xx_set_irq_trigger(u8 pin, int trigger, int hold)
{
	if (trigger == TRIGGER_EDGE) {
		set_bits16(giu_reg(GIUINTTYPL, pin), pin_bit(pin));
		if (hold == SIGNAL_HOLD)
			set_bits16(giu_reg(GIUINTHTSELL, pin), pin_bit(pin));
		else
			clear_bits16(giu_reg(GIUINTHTSELL, pin), pin_bit(pin));
	} else {
		clear_bits16(giu_reg(GIUINTTYPL, pin), pin_bit(pin));
		clear_bits16(giu_reg(GIUINTHTSELL, pin), pin_bit(pin));
	}
	// Drops whatever the pin latched under its old trigger type.
	vr41xx_clear_giuint(pin);
}

void vr41xx_set_irq_level(u8 pin, int level)
{
	if (level == LEVEL_HIGH)
		set_bits16(giu_reg(GIUINTALSELL, pin), pin_bit(pin));
	else
		clear_bits16(giu_reg(GIUINTALSELL, pin), pin_bit(pin));
	vr41xx_clear_giuint(pin);
}

int vr41xx_cascade_irq(unsigned irq, int (*irq_number)(int irq))
{
	if (irq < GIU_IRQ_BASE || irq > GIU_IRQ_LAST || !irq_number)
		return -EINVAL;
	giuint_cascade_entry &c = giuint_cascade[irq - GIU_IRQ_BASE];
	const giuint_cascade_entry before = c;
	// The entry is filled before setup_irq, since the pin may interrupt as soon as it is
	// registered and giuint_do_IRQ then needs the function.
	c.enabled = 1;
	c.get_irq_number = irq_number;
	int retval = setup_irq(irq, &giu_cascade);
	// A refused registration leaves the pin as it was: a pin already made a cascade keeps
	// its function (resetting the entry would turn that cascade off behind its owner).
	if (retval)
		c = before;
	return retval;
}

int giuint_do_IRQ(int pin, pt_regs *regs)
{
	// With the GPIO summary masked, no other pin nests inside this one's handlers.
	disable_irq(GIUINT_CASCADE_IRQ);
	int irq = GIU_IRQ(pin);
	int retval = 0;
	const giuint_cascade_entry &c = giuint_cascade[pin];
	if (c.enabled) {
		// The number is asked for before the pin is masked; a result of 0 or less, such as the
		// -EINVAL of no_irq_number, runs nothing and leaves retval 0.
		int n = c.get_irq_number(irq);
		disable_irq((unsigned)irq);
		if (n > 0)
			retval = do_IRQ(n, regs);
		enable_irq((unsigned)irq);
	} else {
		retval = do_IRQ(irq, regs);
	}
	enable_irq(GIUINT_CASCADE_IRQ);
	return retval;
}

void icu_irqdispatch(pt_regs *regs)
{
	// A status register can show a source that is masked, so each is ANDed with its mask to keep
	// such sources out of the choice.
	u16 s1 = vr41xx_read16(vr41xx_icu1_base + SYSINT1REG) &
		 vr41xx_read16(vr41xx_icu1_base + MSYSINT1REG);
	u16 gl = vr41xx_read16(vr41xx_icu1_base + GIUINTLREG) &
		 vr41xx_read16(vr41xx_icu1_base + MGIUINTLREG);
	u16 gh = vr41xx_read16(vr41xx_icu2_base + GIUINTHREG) &
		 vr41xx_read16(vr41xx_icu2_base + MGIUINTHREG);
	u16 s2 = vr41xx_read16(vr41xx_icu2_base + SYSINT2REG) &
		 vr41xx_read16(vr41xx_icu2_base + MSYSINT2REG);
	icu_choice c = icu_choose(s1, gl, gh, s2);
	if (c.kind == icu_choice::giu_pin)
		giuint_do_IRQ(c.n, regs);
	else if (c.kind == icu_choice::irq)
		do_IRQ(c.n, regs);
}

int vr41xx_irq_dispatch(u32 pending, pt_regs *regs)
{
	cpu_line_choice c = vr41xx_choose_cpu_line(pending);
	switch (c.kind) {
	case cpu_line_choice::timer:
		ll_timer_interrupt(mips_cpu_irq_base + c.line, regs);
		return 1;
	case cpu_line_choice::do_irq:
		do_IRQ(mips_cpu_irq_base + c.line, regs);
		return 1;
	case cpu_line_choice::icu:
		icu_irqdispatch(regs);
		return 1;
	case cpu_line_choice::spurious:
		break;
	}
	return 0;
}

void mips_cpu_irq_init(int base)
{
	for (int i = base; i < base + 8; i++) {
		irq_desc[i].status = IRQ_DISABLED;
		irq_desc[i].action = nullptr;
		irq_desc[i].depth = 1;
		irq_desc[i].handler = &mips_cpu_irq_controller;
	}
	mips_cpu_irq_base = base;
}

void vr41xx_icu_init()
{
	select_bases_or_panic("Unexpected CPU of NEC VR4100 series");
	// All four masks are closed before the handlers are installed and the cascade is registered,
	// so no source comes through half set up.
	vr41xx_write16(vr41xx_icu1_base + MSYSINT1REG, 0);
	vr41xx_write16(vr41xx_icu1_base + MGIUINTLREG, 0);
	vr41xx_write16(vr41xx_icu2_base + MSYSINT2REG, 0);
	vr41xx_write16(vr41xx_icu2_base + MGIUINTHREG, 0);

	for (int i = SYSINT1_IRQ_BASE; i < SYSINT2_IRQ_BASE; i++)
		irq_desc[i].handler = &sysint1_irq_type;
	for (int i = SYSINT2_IRQ_BASE; i < GIU_IRQ_BASE; i++)
		irq_desc[i].handler = &sysint2_irq_type;
	for (int i = GIU_IRQ_BASE; i <= GIU_IRQ_LAST; i++)
		irq_desc[i].handler = &giuint_irq_type;

	setup_irq(ICU_CASCADE_IRQ, &icu_cascade);
}

void vr41xx_giuint_init()
{
	select_bases_or_panic("GIU: Unexpected CPU of NEC VR4100 series");
	for (int pin = 0; pin < 32; pin++) {
		vr41xx_disable_giuint((u8)pin);
		giuint_cascade[pin] = {0, no_irq_number};
	}
	if (setup_irq(GIUINT_CASCADE_IRQ, &giu_cascade))
		printk("GIUINT: Can not cascade IRQ %d.\n", GIUINT_CASCADE_IRQ);
	// The board hook runs last because it may call vr41xx_cascade_irq, whose entries the loop
	// above would wipe.
	if (board_irq_init)
		board_irq_init();
}

void init_IRQ()
{
	// Zeroing must come first, since the later steps fill irq_desc. The vector is installed last,
	// so that this dispatch path is not entered before the tables and register bases are ready.
	memset(irq_desc, 0, sizeof(irq_desc));
	init_generic_irq();
	mips_cpu_irq_init(0);
	vr41xx_icu_init();
	vr41xx_giuint_init();
	set_except_vector(0, (void *)vr41xx_handle_interrupt);
}
