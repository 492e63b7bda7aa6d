// In-kernel tests of interrupts and time: a kernel timer and tasklets firing, keventd running
// scheduled work, the /proc/interrupts text of the running system, handlers and probing on a
// software interrupt, and the dispatch order of interrupts raised by the emulator's test hooks.
//
// The dispatch tests need the emulator to raise the sources of irq_raise.def at the times given
// there (the boot test of the in-kernel tests passes them as --raise-at arguments). A source
// that was not raised fails the test. The lines of the raised sources are disabled until the
// test wants them served, so that everything raised is pending at once.
#include "ktest.h"

#include "../cpu/vr41xx/vr41xx.h"

#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/interrupt.h>
#include <tavro/printk.h>
#include <tavro/random.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/timer.h>

namespace {
// --- the raised sources (irq_raise.def) -------------------------------------------------------

enum raise_group { raise_order, raise_summary };
enum raise_source { raise_sysint1, raise_pin };

struct raised_source {
	raise_group group;
	u32 at;   // instruction count (Count runs at 1/8 of it)
	raise_source source;
	unsigned bit;
	u32 held; // instructions a level is held; 0 for a pin's latch
};

constexpr raised_source raises[] = {
#define KTEST_RAISE(group, at, source, bit, held) {raise_##group, at, raise_##source, bit, held},
#include "irq_raise.def"
#undef KTEST_RAISE
};

// The first raise time of a group, and the shortest time a level of it is held.
constexpr u32 raise_at(raise_group g)
{
	u32 at = ~0u;
	for (const raised_source &r : raises)
		if (r.group == g && r.at < at)
			at = r.at;
	return at;
}
constexpr u32 raise_held(raise_group g)
{
	u32 held = ~0u;
	for (const raised_source &r : raises)
		if (r.group == g && r.held && r.held < held)
			held = r.held;
	return held;
}
constexpr unsigned raise_irq(const raised_source &r)
{
	return r.source == raise_sysint1 ? SYSINT1_IRQ(r.bit) : GIU_IRQ(r.bit);
}

constexpr u32 RAISE_ORDER_AT = raise_at(raise_order);
constexpr u32 RAISE_ORDER_LEN = raise_held(raise_order);
constexpr u32 RAISE_SUMMARY_AT = raise_at(raise_summary);
constexpr u32 RAISE_SUMMARY_LEN = raise_held(raise_summary);

// The handlers below are written for these sources: a table that names others must change
// the test with it.
constexpr bool order_sources_are(unsigned a, unsigned b, unsigned c)
{
	unsigned want[] = {a, b, c};
	int n = 0;
	for (const raised_source &r : raises)
		if (r.group == raise_order && (n >= 3 || raise_irq(r) != want[n++]))
			return false;
	return n == 3;
}
static_assert(order_sources_are(SYSINT1_IRQ(0), GIU_IRQ(3), GIU_IRQ(20)),
	      "the dispatch-order test serves SYSINT1 bit 0 and pins 3 and 20");
constexpr bool summary_sources_are(unsigned a, unsigned b)
{
	int n = 0;
	for (const raised_source &r : raises)
		if (r.group == raise_summary &&
		    (n++ >= 2 || r.source != raise_sysint1 || (raise_irq(r) != a && raise_irq(r) != b)))
			return false;
	return n == 2;
}
static_assert(summary_sources_are(GIUINT_CASCADE_IRQ, SIU_IRQ),
	      "the GPIO-summary test raises the GPIO unit's and the UART's SYSINT1 bits");
static_assert(RAISE_ORDER_AT + RAISE_ORDER_LEN < RAISE_SUMMARY_AT,
	      "the dispatch-order sources drop before the GPIO summary is raised");

u32 count_now()
{
	return read_c0_count();
}

// Sleeps through ticks (the spin on jiffies costs the emulator nothing) until `cond` holds or
// `ticks` ticks have passed; returns cond's last value.
template <class F> bool wait_ticks_until(unsigned long ticks, F cond)
{
	unsigned long end = jiffies + ticks;
	while (!cond() && time_before(jiffies, end)) {
		unsigned long j = jiffies;
		while (jiffies == j)
			;
	}
	return cond();
}

// Until instruction `insns` (and two ticks more) has passed.
void wait_past_instruction(u32 insns)
{
	u32 target = insns / 8 + 2 * cycles_per_jiffy;
	wait_ticks_until(1000000, [&] { return (s32)(count_now() - target) >= 0; });
}

bool before_instruction(u32 insns)
{
	return (s32)(count_now() - insns / 8) < 0;
}

// --- kernel timers --------------------------------------------------------------------------

volatile unsigned long timer_fired_at;
volatile int timer_runs;
void note_timer(unsigned long)
{
	timer_fired_at = jiffies;
	timer_runs = timer_runs + 1;
}

// --- tasklets ---------------------------------------------------------------------------------

volatile int tasklet_runs;
volatile bool tasklet_in_interrupt;
void note_tasklet(unsigned long data)
{
	tasklet_runs = tasklet_runs + (int)data;
	tasklet_in_interrupt = in_interrupt();
}
DECLARE_TASKLET(test_tasklet, note_tasklet, 1);
DECLARE_TASKLET(test_hi_tasklet, note_tasklet, 10);

// A tasklet scheduled from a kernel timer: the usual way interrupt work defers itself.
void schedule_from_timer(unsigned long)
{
	tasklet_schedule(&test_tasklet);
}

// --- keventd ------------------------------------------------------------------------------------

volatile int context_runs;
volatile bool context_in_keventd;
task *volatile context_runner;
void note_context(void *)
{
	context_in_keventd = current_is_keventd();
	context_runner = current;
	// Work given to keventd may sleep.
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(2);
	context_runs = context_runs + 1;
}

// --- dispatch order ---------------------------------------------------------------------------

struct served {
	int irq;
	unsigned long jiffies;
};
served order[8];
volatile int served_count;

void note_served(int irq)
{
	if (served_count < 8)
		order[served_count] = {irq, jiffies};
	served_count = served_count + 1;
}

// SYSINT1 bit 0 is a level held by the emulator: the handler masks it after the first call.
void level_handler(int irq, void *, pt_regs *)
{
	note_served(irq);
	disable_irq_nosync((unsigned)irq);
}

// A GPIO pin's latch is cleared when the interrupt is acknowledged.
void pin_handler(int irq, void *, pt_regs *)
{
	note_served(irq);
}

// The UART line while the GPIO summary is raised with no pin behind it: both are held levels,
// so both are masked until they drop.
void summary_handler(int irq, void *, pt_regs *)
{
	note_served(irq);
	disable_irq_nosync((unsigned)irq);
	disable_irq_nosync(GIUINT_CASCADE_IRQ);
}

int cookie;

u16 sysint1_raised()
{
	return vr41xx_read16(vr41xx_icu1_base + SYSINT1REG);
}

// Whether every source of the group is raised now (SYSINT1 bits and GPIO pin latches,
// whatever their masks).
bool sources_raised(raise_group g)
{
	u32 pins = vr41xx_read16(vr41xx_giu_base + GIUINTSTATL) |
		   (u32)vr41xx_read16(vr41xx_giu_base + GIUINTSTATL + 2) << 16;
	u16 sysint1 = sysint1_raised();
	for (const raised_source &r : raises) {
		if (r.group != g)
			continue;
		bool up = r.source == raise_sysint1 ? (sysint1 >> r.bit) & 1 : (pins >> r.bit) & 1;
		if (!up)
			return false;
	}
	return true;
}

// Unmasks the lines at once with interrupts masked, then waits for the next tick, so that IP7
// and IP2 are pending together when interrupts come back on; returns the tick count before.
template <size_t N> unsigned long unmask_together(const unsigned (&lines)[N])
{
	irq_guard g;
	for (unsigned irq : lines)
		enable_irq(irq);
	while ((read_c0_cause() & 0x8400) != 0x8400)
		;
	return jiffies;
}
} // namespace

// --- masking -------------------------------------------------------------------------------
// Each case enters a stretch with IE on or off and changes IM0 inside (software interrupt 0,
// which nothing raises here), as code that changes a mask on purpose does: on exit IE is as
// it was on entry and IM0 stays as the stretch left it.

namespace {
struct mask_case {
	bool entered_on;    // IE when the stretch begins
	bool unmask_inside; // the stretch unmasks before it ends
};
constexpr mask_case mask_cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};

// Enters the case's state from a masked one.
void enter(const mask_case &c)
{
	if (c.entered_on)
		irq_restore(irqs_enabled);
}

// Checks IE against the entry and IM0 as set inside, then clears IM0 and masks again.
void check_exit(const mask_case &c)
{
	u32 s = read_c0_status();
	KT_EXPECT_EQ(s & ST0_IE, c.entered_on ? ST0_IE : 0);
	KT_EXPECT(s & ST0_IM0);
	write_c0_status(s & ~(ST0_IM0 | ST0_IE));
}
} // namespace

KTEST(irq_restore_puts_back_ie_and_nothing_else)
{
	u32 outer = irq_save();
	for (const mask_case &c : mask_cases) {
		enter(c);
		u32 flags = irq_save();
		KT_EXPECT(!(read_c0_status() & ST0_IE));
		write_c0_status(read_c0_status() | ST0_IM0);
		if (c.unmask_inside)
			irq_restore(irqs_enabled);
		irq_restore(flags);
		check_exit(c);
	}
	irq_restore(outer);
}

KTEST(irq_guard_masks_its_scope_and_puts_back_only_ie)
{
	u32 outer = irq_save();
	for (const mask_case &c : mask_cases) {
		if (c.unmask_inside)
			continue; // a guard's scope stays masked
		enter(c);
		{
			irq_guard g;
			KT_EXPECT(!(read_c0_status() & ST0_IE));
			{
				irq_guard nested;
			}
			KT_EXPECT(!(read_c0_status() & ST0_IE)); // a nested guard leaves it masked
			write_c0_status(read_c0_status() | ST0_IM0);
		}
		check_exit(c);
	}
	irq_restore(outer);
}

KTEST(kernel_timer_fires_at_its_expiry)
{
	timer t, deleted;
	init_timer(&t);
	init_timer(&deleted);
	t.function = deleted.function = note_timer;
	timer_runs = 0;
	unsigned long expires = jiffies + 3;
	t.expires = expires;
	add_timer(&t);
	KT_EXPECT_EQ(mod_timer(&deleted, jiffies + 2), 0);
	KT_EXPECT_EQ(del_timer(&deleted), 1);

	KT_EXPECT(wait_ticks_until(50, [] { return timer_runs != 0; }));
	KT_EXPECT_EQ(timer_fired_at, expires);
	wait_ticks_until(3, [] { return false; });
	KT_EXPECT_EQ(timer_runs, 1); // the deleted one never ran
	KT_EXPECT(!timer_pending(&t));
}

KTEST(tasklets_run_in_softirq_context)
{
	tasklet_runs = 0;
	tasklet_schedule(&test_tasklet);
	tasklet_schedule(&test_tasklet); // once, however often scheduled
	tasklet_hi_schedule(&test_hi_tasklet);
	KT_EXPECT(wait_ticks_until(10, [] { return tasklet_runs == 11; }));
	KT_EXPECT(tasklet_in_interrupt);

	tasklet_runs = 0;
	timer t;
	init_timer(&t);
	t.function = schedule_from_timer;
	t.expires = jiffies + 1;
	add_timer(&t);
	KT_EXPECT(wait_ticks_until(10, [] { return tasklet_runs == 1; }));

	tasklet_runs = 0;
	tasklet_disable(&test_tasklet);
	tasklet_schedule(&test_tasklet);
	wait_ticks_until(3, [] { return false; });
	KT_EXPECT_EQ(tasklet_runs, 0);
	tasklet_enable(&test_tasklet);
	KT_EXPECT(wait_ticks_until(10, [] { return tasklet_runs == 1; }));
}

KTEST(keventd_runs_scheduled_work)
{
	KT_EXPECT(keventd_running);
	KT_EXPECT(ksoftirqd_task(0) != nullptr);
	context_runs = 0;
	tq_entry e = TQ_ENTRY_INITIALIZER(note_context, nullptr);
	KT_EXPECT_EQ(schedule_task(&e), 1);
	KT_EXPECT_EQ(schedule_task(&e), 0); // already queued: runs once
	flush_scheduled_tasks();
	KT_EXPECT_EQ(context_runs, 1);
	KT_EXPECT(context_in_keventd);
	KT_EXPECT(!current_is_keventd());

	// The daemon as it set itself up: the first thread the init thread starts, named, in
	// session and group 1, every signal blocked but the child signal, which it takes with an
	// ignoring action of its own (mask: the child signal).
	task *k = context_runner;
	KT_EXPECT(k && k->pid == 2 && !strcmp(k->comm, "keventd"));
	if (!k)
		return;
	KT_EXPECT(k->p_pptr && k->p_pptr->pid == 1);
	KT_EXPECT_EQ(k->session, 1);
	KT_EXPECT_EQ(k->pgrp, 1);
	KT_EXPECT_EQ(k->blocked.sig[0], 0xfffdffffu);
	for (int i = 1; i < 4; i++)
		KT_EXPECT_EQ(k->blocked.sig[i], 0xffffffffu);
	KT_EXPECT(k->sig != current->sig);
	const sigaction &chld = k->sig->action[SIGCHLD - 1];
	KT_EXPECT_EQ(chld.sa_handler, SIG_IGN);
	KT_EXPECT_EQ(chld.sa_flags, 0);
	KT_EXPECT_EQ(chld.sa_mask.sig[0], 1u << (SIGCHLD - 1));
	// Detached: no memory or terminal, the boot task's filesystem context and descriptors.
	KT_EXPECT(!k->mm && !k->tty);
	KT_EXPECT(k->fs == init_task.fs && k->files == init_task.files);
}

// A boot whose keventd thread could not be started still gets past its flush (after the
// initcalls): the flusher runs the queue itself instead of sleeping for a thread that is not
// there.
KTEST(flush_without_keventd_runs_the_queue_in_the_caller)
{
	context_runs = 0;
	context_runner = nullptr;
	tq_entry e = TQ_ENTRY_INITIALIZER(note_context, nullptr);
	// The thread stays, but by the flag that says it runs, it does not.
	u32 start = log_end;
	keventd_running = 0;
	KT_EXPECT_EQ(schedule_task(&e), 1);
	// Queued all the same, with a word on the log.
	KT_EXPECT(logged_since(start, "<3>schedule_task(): keventd has not started\n"));
	KT_EXPECT_EQ(count_in_log(start, "keventd has not started"), 1);
	flush_scheduled_tasks();
	keventd_running = 1;
	KT_EXPECT_EQ(context_runs, 1);
	KT_EXPECT(context_runner == current);
	// keventd, woken by the queueing, finds nothing left: the routine ran once.
	flush_scheduled_tasks();
	KT_EXPECT_EQ(context_runs, 1);
}

KTEST(time_of_day_advances)
{
	timeval a, b;
	do_gettimeofday(&a);
	wait_ticks_until(2, [] { return false; });
	do_gettimeofday(&b);
	KT_EXPECT(a.tv_sec >= (long)RTC_PLACEHOLDER_TIME);
	KT_EXPECT(a.tv_usec >= 0 && a.tv_usec < 1000000 && b.tv_usec >= 0 && b.tv_usec < 1000000);
	long elapsed = (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
	// Two ticks and the time the tick edges took: at least 10000 microseconds, below 30000.
	KT_EXPECT(elapsed >= 10000 && elapsed < 30000);
	KT_EXPECT_EQ(mips_counter_frequency, 16384000);
	KT_EXPECT_EQ(cycles_per_jiffy, 163840);
	KT_EXPECT_EQ(sll32_usecs_per_cycle, 263494920);
}

KTEST(proc_interrupts_lists_the_registered_lines)
{
	static char page[4096];
	int len = get_irq_list(page);
	KT_EXPECT(len > 0 && len < (int)sizeof(page));
	KT_EXPECT(!strncmp(page, "           CPU0       \n", 23));
	// The cascades and the timer, each with its controller and action name.
	KT_EXPECT(strstr(page, "\n  2: ") && strstr(page, "           MIPS  cascade\n"));
	KT_EXPECT(strstr(page, "           MIPS  timer\n"));
	KT_EXPECT(strstr(page, "\n 16: ") && strstr(page, "        SYSINT1  cascade\n"));
	KT_EXPECT(strstr(page, "\n\nERR: "));
	KT_EXPECT(kstat.irqs[0][MIPS_COUNTER_IRQ] > 0);
}

// --- the interrupt units' registers --------------------------------------------------------------
// What the controllers write, read back from the device's registers: a line is unmasked at its
// unit (and a GPIO pin enabled at the GPIO unit) exactly while it has handlers and depth 0.

namespace {
struct unit_line {
	unsigned irq;
	u32 mask_reg;   // offset of the line's mask register in its ICU block
	bool second;    // in the ICU's second block
	int giu_enable; // offset of the pin's enable register in the GPIO unit; -1 for a SYSINT line
	u16 bit;
};

// Whether the line is unmasked at the ICU, and (for a pin) enabled at the GPIO unit: both
// must agree with `on`.
void expect_line_unmasked(const unit_line &l, bool on, int step)
{
	u32 base = l.second ? vr41xx_icu2_base : vr41xx_icu1_base;
	bool icu = vr41xx_read16(base + l.mask_reg) & l.bit;
	if (icu != on)
		ktest_fail(__FILE__, __LINE__, "irq %u step %d: ICU mask bit %s", l.irq, step,
			   icu ? "set" : "clear");
	if (l.giu_enable >= 0) {
		bool giu = vr41xx_read16(vr41xx_giu_base + (u32)l.giu_enable) & l.bit;
		if (giu != on)
			ktest_fail(__FILE__, __LINE__, "irq %u step %d: GPIO enable bit %s", l.irq,
				   step, giu ? "set" : "clear");
	}
}

void note_cascaded(int irq, void *, pt_regs *)
{
	note_served(irq);
}

int cascade_target; // what the cascade function answers
int cascade_asked;  // the interrupt it was asked about
int cascade_to_target(int irq)
{
	cascade_asked = irq;
	return cascade_target;
}
int cascade_elsewhere(int)
{
	return SYSINT2_IRQ(7);
}

// Serves GPIO pin `pin` as the interrupt exception would, interrupts masked.
void serve_pin(int pin)
{
	irq_guard g;
	giuint_do_IRQ(pin, nullptr);
}
} // namespace

// The board's own registrations (the two cascades, the timer, the UART) do not share their
// lines: a request for one is refused and leaves it as it was.
KTEST(the_board_lines_refuse_a_second_handler)
{
	const unsigned lines[] = {ICU_CASCADE_IRQ, MIPS_COUNTER_IRQ, GIUINT_CASCADE_IRQ, SIU_IRQ};
	for (unsigned irq : lines) {
		irqaction *first = irq_desc[irq].action;
		KT_EXPECT(first != nullptr);
		KT_EXPECT_EQ(request_irq(irq, pin_handler, SA_SHIRQ, "ktest", &cookie), -EBUSY);
		KT_EXPECT(irq_desc[irq].action == first && first && !first->next);
		KT_EXPECT_EQ(irq_desc[irq].depth, 0);
	}
	KT_EXPECT_EQ(request_irq(NR_IRQS, pin_handler, 0, "ktest", &cookie), -EINVAL);
	KT_EXPECT_EQ(request_irq(SYSINT1_IRQ(3), nullptr, 0, "ktest", &cookie), -EINVAL);
	KT_EXPECT(irq_desc[SYSINT1_IRQ(3)].action == nullptr);
}

KTEST(a_line_is_unmasked_at_its_unit_only_while_registered_and_enabled)
{
	const unit_line lines[] = {
		{SYSINT1_IRQ(3), MSYSINT1REG, false, -1, 1u << 3},
		{SYSINT2_IRQ(6), MSYSINT2REG, true, -1, 1u << 6},
		{GIU_IRQ(5), MGIUINTLREG, false, GIUINTENL, 1u << 5},
		{GIU_IRQ(21), MGIUINTHREG, true, GIUINTENL + 2, 1u << 5},
	};
	for (const unit_line &l : lines) {
		expect_line_unmasked(l, false, 0);
		KT_EXPECT_EQ(request_irq(l.irq, pin_handler, SA_INTERRUPT, "ktest", &cookie), 0);
		expect_line_unmasked(l, true, 1);
		disable_irq(l.irq);
		expect_line_unmasked(l, false, 2);
		disable_irq_nosync(l.irq);
		enable_irq(l.irq); // depth 2 -> 1: still masked
		expect_line_unmasked(l, false, 3);
		enable_irq(l.irq);
		expect_line_unmasked(l, true, 4);
		free_irq(l.irq, &cookie);
		expect_line_unmasked(l, false, 5);
	}
}

// The board helpers of the GPIO unit: trigger, hold and level selections per pin.
KTEST(gpio_trigger_and_level_selections)
{
	struct {
		u8 pin;
		int trigger, hold, level;
		bool edge, held, high;
	} cases[] = {
		{2, TRIGGER_EDGE, SIGNAL_HOLD, LEVEL_HIGH, true, true, true},
		{2, TRIGGER_EDGE, SIGNAL_THROUGH, LEVEL_LOW, true, false, false},
		{2, TRIGGER_LEVEL, SIGNAL_HOLD, LEVEL_HIGH, false, false, true},
		{18, TRIGGER_EDGE, SIGNAL_HOLD, LEVEL_HIGH, true, true, true},
		{18, 7, SIGNAL_HOLD, 7, false, false, false}, // anything else is level, low
	};
	for (auto &c : cases) {
		u32 half = c.pin < 16 ? 0 : 2;
		u16 bit = (u16)(1u << (c.pin & 15));
		vr41xx_set_irq_trigger(c.pin, c.trigger, c.hold);
		vr41xx_set_irq_level(c.pin, c.level);
		u16 type = vr41xx_read16(vr41xx_giu_base + GIUINTTYPL + half);
		u16 hold = vr41xx_read16(vr41xx_giu_base + GIUINTHTSELL + half);
		u16 level = vr41xx_read16(vr41xx_giu_base + GIUINTALSELL + half);
		KT_EXPECT_EQ(type, c.edge ? bit : 0);
		KT_EXPECT_EQ(hold, c.held ? bit : 0);
		KT_EXPECT_EQ(level, c.high ? bit : 0);
	}
	vr41xx_set_irq_trigger(2, TRIGGER_LEVEL, SIGNAL_THROUGH);
	vr41xx_set_irq_level(2, LEVEL_LOW);
	vr41xx_set_irq_trigger(18, TRIGGER_LEVEL, SIGNAL_THROUGH);
	vr41xx_set_irq_level(18, LEVEL_LOW);
}

// A GPIO pin made a secondary cascade is served as the interrupt its function names, with the
// pin's line and the GPIO summary held disabled meanwhile; a second cascade of the same pin is
// refused and leaves the first in place.
KTEST(a_gpio_cascade_serves_the_interrupt_its_function_names)
{
	const unsigned pin = 5, line = GIU_IRQ(pin), target = SYSINT2_IRQ(6);
	KT_EXPECT_EQ(vr41xx_cascade_irq(GIU_IRQ_BASE - 1, cascade_to_target), -EINVAL);
	KT_EXPECT_EQ(vr41xx_cascade_irq(GIU_IRQ_LAST + 1, cascade_to_target), -EINVAL);
	KT_EXPECT_EQ(vr41xx_cascade_irq(line, nullptr), -EINVAL);
	KT_EXPECT(irq_desc[line].action == nullptr);

	KT_EXPECT_EQ(request_irq(target, note_cascaded, SA_INTERRUPT, "ktest", &cookie), 0);
	KT_EXPECT_EQ(vr41xx_cascade_irq(line, cascade_to_target), 0);
	KT_EXPECT(irq_desc[line].action && !strcmp(irq_desc[line].action->name, "cascade"));
	static char page[4096];
	get_irq_list(page);
	KT_EXPECT(strstr(page, "\n 45: ") && strstr(page, "         GIUINT  cascade\n"));

	served_count = 0;
	cascade_target = (int)target;
	u32 pin_count = kstat.irqs[0][line];
	serve_pin((int)pin);
	KT_EXPECT_EQ(cascade_asked, (int)line);
	KT_EXPECT_EQ(served_count, 1);
	KT_EXPECT_EQ(order[0].irq, (int)target);
	KT_EXPECT_EQ(kstat.irqs[0][line], pin_count); // the pin itself is not dispatched
	KT_EXPECT_EQ(irq_desc[line].depth, 0);
	KT_EXPECT_EQ(irq_desc[GIUINT_CASCADE_IRQ].depth, 0);

	// An answer of 0 or less serves nothing.
	cascade_target = 0;
	serve_pin((int)pin);
	KT_EXPECT_EQ(served_count, 1);

	// The pin is taken: the second cascade fails, and the first still answers.
	KT_EXPECT_EQ(vr41xx_cascade_irq(line, cascade_elsewhere), -EBUSY);
	cascade_target = (int)target;
	cascade_asked = 0;
	serve_pin((int)pin);
	KT_EXPECT_EQ(cascade_asked, (int)line);
	KT_EXPECT_EQ(served_count, 2);

	// The cascade's action is a static record that free_irq would hand to kfree: unlink it
	// by hand, as the line was before.
	{
		irq_guard g;
		irq_desc[line].action = nullptr;
		irq_desc[line].status |= IRQ_DISABLED;
		irq_desc[line].handler->shutdown(line);
	}
	free_irq(target, &cookie);
}

// --- handlers on a software interrupt -------------------------------------------------------
// Software interrupt 1 (Cause IP1, interrupt 1) is raised by a write of the Cause register and
// is served as any processor line is, so the tests below can make a line fire at will. Nothing
// else uses it.

namespace {
constexpr unsigned SOFT_IRQ = 1;

// Raises IP1 with interrupts masked; it is taken once they are on again.
void raise_soft_irq()
{
	irq_guard g;
	write_c0_cause(read_c0_cause() | 0x200);
}

struct handler_view {
	char name;
	bool ie;        // interrupts enabled while it ran
	u32 nesting;    // the hard-interrupt nesting count
};
handler_view seen[4];
volatile int seen_count;

void note_view(char name)
{
	if (seen_count < 4)
		seen[seen_count] = {name, (read_c0_status() & ST0_IE) != 0, local_irq_count(0)};
	seen_count = seen_count + 1;
}
void view_a(int, void *, pt_regs *)
{
	note_view('a');
}
void view_b(int, void *, pt_regs *)
{
	note_view('b');
}

// A handler that masks its own line with the waiting form: from inside a handler it must
// return at once (the handler it would wait for is itself).
void disables_itself(int irq, void *, pt_regs *)
{
	note_view('d');
	disable_irq((unsigned)irq);
}

int cookie_a, cookie_b;
} // namespace

// The entropy pool hears of a line whose handlers' flags, together, ask for it: setup_irq gives
// the line its timing state, and each of its interrupts leaves one sample in the pool's ring.
namespace {
// Takes software interrupt 1 with the timer and the interrupt unit masked, so that nothing
// else runs (no tick, no bottom half to empty the ring) before it has been served; returns
// how many samples it left in the ring.
int samples_of_one_soft_irq()
{
	u32 flags = irq_save();
	batch_entropy_process(random_state);
	int head = batch_head;
	u32 others = read_c0_status() & (ST0_IM2 | ST0_IM7);
	write_c0_status(read_c0_status() & ~others);
	write_c0_cause(read_c0_cause() | 0x200);
	irq_restore(irqs_enabled); // taken here
	irq_save();
	int added = (batch_head - head) & (batch_max - 1);
	write_c0_status(read_c0_status() | others);
	irq_restore(flags);
	return added;
}
} // namespace

KTEST(a_sampling_handler_feeds_its_line_to_the_entropy_pool)
{
	struct {
		unsigned long first, second;
		bool sampled;
	} cases[] = {
		{SA_SHIRQ, SA_SHIRQ, false},
		{SA_SHIRQ, SA_SHIRQ | SA_SAMPLE_RANDOM, true}, // the second's flag counts too
	};
	KT_EXPECT(random_state && batch_max > 0);
	if (!random_state || !batch_max)
		return;
	KT_EXPECT(!irq_timer_state[SOFT_IRQ]);
	for (auto &c : cases) {
		KT_EXPECT_EQ(request_irq(SOFT_IRQ, view_a, c.first, "soft-a", &cookie_a), 0);
		KT_EXPECT_EQ(request_irq(SOFT_IRQ, view_b, c.second, "soft-b", &cookie_b), 0);
		KT_EXPECT_EQ(irq_timer_state[SOFT_IRQ] != nullptr, c.sampled);
		seen_count = 0;
		KT_EXPECT_EQ(samples_of_one_soft_irq(), c.sampled ? 1 : 0);
		KT_EXPECT_EQ(seen_count, 2);
		free_irq(SOFT_IRQ, &cookie_a);
		free_irq(SOFT_IRQ, &cookie_b);
	}
}

// The first action's flag alone decides whether the whole list runs with interrupts enabled;
// the actions run in registration order inside the hard-interrupt count.
KTEST(a_line_runs_its_handlers_as_the_first_asks)
{
	struct {
		unsigned long first, second;
		bool ie;
	} cases[] = {
		{SA_SHIRQ, SA_SHIRQ | SA_INTERRUPT, true},
		{SA_SHIRQ | SA_INTERRUPT, SA_SHIRQ, false},
	};
	for (auto &c : cases) {
		seen_count = 0;
		u32 count = kstat.irqs[0][SOFT_IRQ];
		KT_EXPECT_EQ(request_irq(SOFT_IRQ, view_a, c.first, "soft-a", &cookie_a), 0);
		KT_EXPECT_EQ(request_irq(SOFT_IRQ, view_b, c.second, "soft-b", &cookie_b), 0);
		KT_EXPECT(read_c0_status() & ST0_IM1); // the first registration started the line
		raise_soft_irq();
		KT_EXPECT_EQ(seen_count, 2);
		KT_EXPECT_EQ(seen[0].name, 'a');
		KT_EXPECT_EQ(seen[1].name, 'b');
		for (int i = 0; i < 2; i++) {
			KT_EXPECT_EQ(seen[i].ie, c.ie);
			KT_EXPECT_EQ(seen[i].nesting, 1);
		}
		KT_EXPECT_EQ(kstat.irqs[0][SOFT_IRQ], count + 1);
		// Acknowledged at the controller, and unmasked again at the end.
		KT_EXPECT(!(read_c0_cause() & 0x200));
		KT_EXPECT(read_c0_status() & ST0_IM1);
		KT_EXPECT_EQ(local_irq_count(0), 0);

		static char page[4096];
		get_irq_list(page);
		KT_EXPECT(strstr(page, "\n  1: ") && strstr(page, "           MIPS  soft-a, soft-b\n"));

		free_irq(SOFT_IRQ, &cookie_a);
		free_irq(SOFT_IRQ, &cookie_b);
		KT_EXPECT(!(read_c0_status() & ST0_IM1)); // the last removal masks the line
		KT_EXPECT(irq_desc[SOFT_IRQ].status & IRQ_DISABLED);
	}
}

// disable_irq from inside a handler of the same line does not wait for the handler to end,
// and the line stays masked after the dispatch until it is enabled again.
KTEST(disable_irq_inside_a_handler_returns_at_once)
{
	seen_count = 0;
	KT_EXPECT_EQ(request_irq(SOFT_IRQ, disables_itself, 0, "soft", &cookie_a), 0);
	raise_soft_irq();
	KT_EXPECT_EQ(seen_count, 1);
	KT_EXPECT_EQ(irq_desc[SOFT_IRQ].depth, 1);
	KT_EXPECT(irq_desc[SOFT_IRQ].status & IRQ_DISABLED);
	KT_EXPECT(!(irq_desc[SOFT_IRQ].status & IRQ_INPROGRESS));
	KT_EXPECT(!(read_c0_status() & ST0_IM1));
	raise_soft_irq(); // masked: not taken
	KT_EXPECT_EQ(seen_count, 1);
	enable_irq(SOFT_IRQ);
	KT_EXPECT_EQ(irq_desc[SOFT_IRQ].depth, 0);
	KT_EXPECT(read_c0_status() & ST0_IM1);
	raise_soft_irq();
	KT_EXPECT_EQ(seen_count, 2);
	enable_irq(SOFT_IRQ);
	free_irq(SOFT_IRQ, &cookie_a);
}

// --- probing ------------------------------------------------------------------------------------
// The lines a probe offers on this board: 1 to 31 less those with handlers (the interrupt unit
// 2, the timer 7, the GPIO unit 16 and the UART 19); number 0 is never probed.
namespace {
constexpr unsigned long probed_lines =
	0xfffffffeul & ~(1ul << ICU_CASCADE_IRQ | 1ul << MIPS_COUNTER_IRQ |
			 1ul << GIUINT_CASCADE_IRQ | 1ul << SIU_IRQ);

void raise_soft_irq_from_timer(unsigned long)
{
	raise_soft_irq();
}

// After a probe every line it started is masked again at its unit.
void expect_probe_left_lines_masked()
{
	KT_EXPECT(!(read_c0_status() & (ST0_IM0 | ST0_IM1 | ST0_IM3 | ST0_IM4 | ST0_IM5 |
					ST0_IM6)));
	KT_EXPECT_EQ(vr41xx_read16(vr41xx_icu1_base + MSYSINT1REG),
		     1u << SYSINT1_GIU_BIT | 1u << (SIU_IRQ - SYSINT1_IRQ_BASE));
	KT_EXPECT_EQ(vr41xx_read16(vr41xx_icu2_base + MSYSINT2REG), 0);
	KT_EXPECT_EQ(vr41xx_read16(vr41xx_icu1_base + MGIUINTLREG), 0);
	KT_EXPECT_EQ(vr41xx_read16(vr41xx_icu2_base + MGIUINTHREG), 0);
	int still_probed = 0;
	for (const irq_desc_t &d : irq_desc)
		if (d.status & IRQ_AUTODETECT)
			still_probed++;
	KT_EXPECT_EQ(still_probed, 0);
}
} // namespace

KTEST(a_probe_finds_the_line_that_fired)
{
	unsigned long mask = probe_irq_on();
	KT_EXPECT_EQ(mask, probed_lines);
	KT_EXPECT(read_c0_status() & ST0_IM1); // the probed lines are started
	raise_soft_irq();
	KT_EXPECT_EQ(probe_irq_off(mask), (int)SOFT_IRQ);
	expect_probe_left_lines_masked();

	// The same through probe_irq_mask, which answers in a mask of the lines below 16.
	mask = probe_irq_on();
	raise_soft_irq();
	KT_EXPECT_EQ(probe_irq_mask(~0ul), 1ul << SOFT_IRQ);
	expect_probe_left_lines_masked();

	// Nothing fired; and the probes above gave the semaphore back, or this one would sleep
	// for ever.
	probe_irq_on();
	KT_EXPECT_EQ(probe_irq_off(0), 0);
	expect_probe_left_lines_masked();
}

// A line that fires during the probe's own wait is spurious: it is left out of the mask and
// out of the answer.
KTEST(a_line_firing_during_the_probe_wait_is_left_out)
{
	timer t;
	init_timer(&t);
	t.function = raise_soft_irq_from_timer;
	// Past the first wait (2 ticks), inside the second (10 more).
	t.expires = jiffies + 6;
	add_timer(&t);
	unsigned long mask = probe_irq_on();
	KT_EXPECT(!timer_pending(&t));
	KT_EXPECT_EQ(mask, probed_lines & ~(1ul << SOFT_IRQ));
	raise_soft_irq();
	KT_EXPECT_EQ(probe_irq_off(mask), 0);
	write_c0_cause(read_c0_cause() & ~0x200); // masked and never served: drop it
	expect_probe_left_lines_masked();
}

// The timer before the interrupt unit, SYSINT1 bit 0 before bit 8 (the GPIO unit), pin 3
// before pin 20.
static void check_dispatch_order()
{
	KT_EXPECT(before_instruction(RAISE_ORDER_AT));
	served_count = 0;
	// The order the table gives them in (pinned by order_sources_are above).
	const unsigned lines[] = {SYSINT1_IRQ(0), GIU_IRQ(3), GIU_IRQ(20)};
	KT_EXPECT_EQ(request_irq(lines[0], level_handler, SA_INTERRUPT, "ktest", &cookie), 0);
	KT_EXPECT_EQ(request_irq(lines[1], pin_handler, SA_INTERRUPT, "ktest", &cookie), 0);
	KT_EXPECT_EQ(request_irq(lines[2], pin_handler, SA_INTERRUPT, "ktest", &cookie), 0);
	for (unsigned irq : lines)
		disable_irq(irq);

	wait_past_instruction(RAISE_ORDER_AT);
	if (!sources_raised(raise_order)) {
		ktest_fail(__FILE__, __LINE__,
			   "dispatch order: the sources were not raised by instruction %u (boot with "
			   "the --raise-at arguments of irq_raise.def)",
			   RAISE_ORDER_AT);
	} else {
		KT_EXPECT(before_instruction(RAISE_ORDER_AT + RAISE_ORDER_LEN));
		unsigned long before = unmask_together(lines);
		KT_EXPECT(wait_ticks_until(10, [] { return served_count >= 3; }));
		KT_EXPECT_EQ(served_count, 3);
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(order[i].irq, lines[i]);
		// The tick went first: every handler saw it counted.
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(order[i].jiffies, before + 1);
	}
	for (unsigned irq : lines)
		free_irq(irq, &cookie);
}

// A GPIO summary with no pin behind it does not keep the UART (SYSINT1 bit 11) waiting.
static void check_summary_without_pin()
{
	KT_EXPECT(before_instruction(RAISE_SUMMARY_AT));
	served_count = 0;
	// The UART's driver holds the line: the test borrows it and gives it back at the end.
	irqaction *uart_driver;
	{
		irq_guard g;
		uart_driver = irq_desc[SIU_IRQ].action;
		irq_desc[SIU_IRQ].action = nullptr;
	}
	KT_EXPECT_EQ(request_irq(SIU_IRQ, summary_handler, SA_INTERRUPT, "ktest", &cookie), 0);
	const unsigned lines[] = {GIUINT_CASCADE_IRQ, SIU_IRQ};
	for (unsigned irq : lines)
		disable_irq(irq);

	wait_ticks_until(1000000, [&] {
		return sources_raised(raise_summary) ||
		       !before_instruction(RAISE_SUMMARY_AT + RAISE_SUMMARY_LEN / 2);
	});
	if (!sources_raised(raise_summary)) {
		ktest_fail(__FILE__, __LINE__,
			   "GPIO summary: the sources were not raised by instruction %u (boot with "
			   "the --raise-at arguments of irq_raise.def)",
			   RAISE_SUMMARY_AT + RAISE_SUMMARY_LEN / 2);
		enable_irq(GIUINT_CASCADE_IRQ);
	} else {
		// No GPIO pin is pending behind the summary: the UART must be served all the same.
		unmask_together(lines);
		KT_EXPECT(wait_ticks_until(10, [] { return served_count != 0; }));
		KT_EXPECT_EQ(served_count, 1);
		KT_EXPECT_EQ(order[0].irq, SIU_IRQ);
		wait_past_instruction(RAISE_SUMMARY_AT + RAISE_SUMMARY_LEN);
		enable_irq(GIUINT_CASCADE_IRQ);
	}
	free_irq(SIU_IRQ, &cookie);
	if (uart_driver)
		KT_EXPECT_EQ(setup_irq(SIU_IRQ, uart_driver), 0);
}

// One test, so that the two raise times are met in order.
KTEST(interrupt_dispatch_order)
{
	check_dispatch_order();
	check_summary_without_pin();
}

