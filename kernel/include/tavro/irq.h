// The interrupt layer: one descriptor per interrupt number (128), the handlers registered on
// each, the controller operations of each line, and the kernel statistics the dispatch counts
// into. Descriptors change only with interrupts masked.
//
// Interrupt numbers of the VR41xx: 0-7 the processor's lines IP0-IP7, 8-23 SYSINT1 bits
// 0-15 and 24-39 SYSINT2 bits 0-15 of the interrupt control unit, 40-71 the GPIO unit's pins
// 0-31; 72-127 are not wired.
#pragma once

#include <tavro/types.h>

struct pt_regs;

#define NR_IRQS 128

// irq_desc_t.status bits.
#define IRQ_INPROGRESS 0x01 // handlers are running
#define IRQ_DISABLED 0x02
#define IRQ_PENDING 0x04    // arrived while disabled or in progress
#define IRQ_REPLAY 0x08     // a pending interrupt was re-raised on enable
#define IRQ_AUTODETECT 0x10 // taking part in a probe
#define IRQ_WAITING 0x20    // probe: not seen yet

// irqaction.flags.
#define SA_INTERRUPT 0x20000000     // run the handler with interrupts masked
#define SA_SAMPLE_RANDOM 0x10000000 // feed the interrupt times to the entropy pool
#define SA_SHIRQ 0x02000000         // the line may be shared

// One registered handler. request_irq allocates it; setup_irq takes a caller's record.
struct irqaction {
	void (*handler)(int irq, void *dev_id, pt_regs *regs);
	unsigned long flags; // SA_*
	unsigned long mask;  // always 0
	const char *name;    // shown in /proc/interrupts
	void *dev_id;        // passed to the handler; names the registration to free_irq
	irqaction *next;     // the next handler of the same line
};

// The operations of one interrupt controller. The interrupt layer calls every slot with
// interrupts masked; none may be empty except reserved7, which is never set or called.
// - name: the /proc/interrupts column;
// - startup: unmask and prepare the line when its first handler registers; non-zero means an
//   interrupt was already pending (used by probing);
// - shutdown: mask the line when its last handler goes;
// - enable / disable: unmask / mask (enable_irq, disable_irq);
// - ack: at the start of a dispatch (as a rule: mask and clear the source);
// - end: at the end of a dispatch (as a rule: unmask unless the line is now disabled or
//   in progress).
struct irq_type {
	const char *name;
	unsigned (*startup)(unsigned irq);
	void (*shutdown)(unsigned irq);
	void (*enable)(unsigned irq);
	void (*disable)(unsigned irq);
	void (*ack)(unsigned irq);
	void (*end)(unsigned irq);
	void *reserved7;
};

struct irq_desc_t {
	u32 status;              // IRQ_*
	const irq_type *handler; // the controller of the line
	irqaction *action;       // the handlers, in registration order
	u32 depth;               // outstanding disables; 0 = enabled
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(irq_desc_t) == 16);
static_assert(sizeof(irqaction) == 24 && sizeof(irq_type) == 32);
#endif

extern irq_desc_t irq_desc[NR_IRQS];
extern const irq_type no_irq_type;
// Interrupts that no line claimed (the spurious exit of the interrupt entry counts them).
extern "C" volatile u32 irq_err_count;
extern u32 prof_cpu_mask;

// Kernel statistics: tick accounting, the disk and paging counters of the block layer, one
// counter per interrupt number (every dispatch, the tick included) and the context switches.
#define DK_MAX_MAJOR 16
#define DK_MAX_DISK 16
struct kernel_stat {
	u32 per_cpu_user[1], per_cpu_nice[1], per_cpu_system[1];
	u32 dk_drive[DK_MAX_MAJOR][DK_MAX_DISK];
	u32 dk_drive_rio[DK_MAX_MAJOR][DK_MAX_DISK];
	u32 dk_drive_wio[DK_MAX_MAJOR][DK_MAX_DISK];
	u32 dk_drive_rblk[DK_MAX_MAJOR][DK_MAX_DISK];
	u32 dk_drive_wblk[DK_MAX_MAJOR][DK_MAX_DISK];
	u32 pgpgin, pgpgout;
	u32 pswpin, pswpout;
	u32 irqs[1][NR_IRQS];
	u32 context_swtch;
};
extern kernel_stat kstat;

// 0 or -EINVAL (bad number or no handler), -ENOMEM, -EBUSY (line taken and not shared).
int request_irq(unsigned irq, void (*handler)(int, void *, pt_regs *), unsigned long flags,
		const char *name, void *dev_id);
// Removes the first registration of dev_id and kfree()s its record.
void free_irq(unsigned irq, void *dev_id);
// Appends a caller's record; 0 or -EBUSY.
int setup_irq(unsigned irq, irqaction *action);
void disable_irq_nosync(unsigned irq);
// Also waits for running handlers of the line, unless called from a hard interrupt handler.
void disable_irq(unsigned irq);
void enable_irq(unsigned irq);
// The dispatch of one interrupt, interrupts masked; returns 1.
int do_IRQ(int irq, pt_regs *regs);
// Runs a handler list; returns the OR of their flags (with bit 0 set).
int handle_IRQ_event(unsigned irq, pt_regs *regs, irqaction *action);
void no_action(int irq, void *dev_id, pt_regs *regs);

// Probing for the line of a device (serialised by probe_sem, taken by probe_irq_on).
unsigned long probe_irq_on();
unsigned probe_irq_mask(unsigned long mask);
int probe_irq_off(unsigned long mask);

// The /proc/interrupts text; returns its length. buf must hold a page.
int get_irq_list(char *buf);
// Adds the line's /proc/irq directory, once /proc/irq exists.
void register_irq_proc(unsigned irq);
// Makes /proc/irq with prof_cpu_mask and the directories of the lines registered so far.
void init_irq_proc();
void init_generic_irq();

// --- the VR41xx lines --------------------------------------------------------------------------

#define MIPS_CPU_IRQ_BASE 0
#define SYSINT1_IRQ_BASE 8
#define SYSINT2_IRQ_BASE 24
#define GIU_IRQ_BASE 40
#define GIU_IRQ_LAST 71
#define GIU_IRQ(pin) (GIU_IRQ_BASE + (pin))
#define SYSINT1_IRQ(bit) (SYSINT1_IRQ_BASE + (bit))
#define SYSINT2_IRQ(bit) (SYSINT2_IRQ_BASE + (bit))

#define ICU_CASCADE_IRQ 2   // IP2: the interrupt control unit
#define MIPS_COUNTER_IRQ 7  // IP7: count/compare
#define GIUINT_CASCADE_IRQ 16 // SYSINT1 bit 8: the GPIO unit
#define SIU_IRQ 19          // SYSINT1 bit 11: the UART

extern int mips_cpu_irq_base;
// Optional board hook at the end of the GPIO set-up (none on this board).
extern void (*board_irq_init)();

void init_IRQ();

// GPIO pin helpers for board code (pin 0-31).
#define TRIGGER_LEVEL 0
#define TRIGGER_EDGE 1
#define SIGNAL_THROUGH 0
#define SIGNAL_HOLD 1
#define LEVEL_LOW 0
#define LEVEL_HIGH 1
void vr41xx_enable_giuint(u8 pin);
void vr41xx_disable_giuint(u8 pin);
void vr41xx_clear_giuint(u8 pin);
void vr41xx_set_irq_trigger(u8 pin, int trigger, int hold);
void vr41xx_set_irq_level(u8 pin, int level);
// Makes GPIO interrupt irq (40-71) a secondary cascade: irq_number(irq) names the interrupt to
// serve (> 0) or none. 0 or -EINVAL, or the error of setup_irq.
int vr41xx_cascade_irq(unsigned irq, int (*irq_number)(int irq));
