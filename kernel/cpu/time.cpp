// The 100 Hz tick from the processor's Count/Compare pair, the microseconds since the last
// tick (interpolated from Count), time_init and the real-time-clock placeholders. The tick runs
// with interrupts masked from entry to exit.
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <tavro/board.h>
#include <tavro/init.h>
#include <tavro/int64.h>
#include <tavro/irq.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/softirq.h>
#include <tavro/time.h>
#include <tavro/timer.h>

u32 mips_counter_frequency;
u32 cycles_per_jiffy;
// sll32_usecs_per_cycle, timerhi and timerlo are defined in kernel/core/timer.cpp, beside
// jiffies and xtime: do_gettimeofday reaches all of them from one anchor there.
u32 last_rtc_update;
u32 cached_quotient, last_jiffies;
u32 vr41xx_rtc_base;

unsigned long (*do_gettimeoffset)() = null_gettimeoffset;
unsigned long (*rtc_get_time)() = null_rtc_get_time;
int (*rtc_set_time)(unsigned long) = null_rtc_set_time;

irqaction timer_irqaction = {timer_interrupt, SA_INTERRUPT, 0, "timer", nullptr, nullptr};

extern "C" char _stext[];

namespace {

bool has_counter()
{
	return mips_cpu.options & CPU_OPT_COUNTER;
}

// Microseconds since the tick by a quotient measured from the ticks so far: (10000 * 2^32)
// / (counter cycles per tick), recomputed once per tick.
unsigned long calibrated_gettimeoffset()
{
	if (jiffies != last_jiffies) {
		last_jiffies = jiffies;
		if (last_jiffies) {
			u64 cycles = ((u64)timerhi << 32) | timerlo;
			u32 per_jiffy = (u32)(cycles / last_jiffies);
			if (per_jiffy)
				cached_quotient = (u32)((10000ull << 32) / per_jiffy);
		}
	}
	return usecs_from_cycles(read_c0_count() - timerlo, cached_quotient);
}

// Nothing calls through rtc_ops; the first call that does is reported.
unsigned shouldnt_happen()
{
	static int called;
	if (!called) {
		called = 1;
		printk(KERN_DEBUG "RTC functions called - shouldn't happen\n");
	}
	return 0;
}

u8 rtc_read_nothing(unsigned long)
{
	return (u8)shouldnt_happen();
}
void rtc_write_nothing(u8, unsigned long)
{
	shouldnt_happen();
}
int rtc_bcd_nothing()
{
	return (int)shouldnt_happen();
}
} // namespace

rtc_ops_t no_rtc_ops = {rtc_read_nothing, rtc_write_nothing, rtc_bcd_nothing};
rtc_ops_t *rtc_ops;

unsigned long null_rtc_get_time()
{
	return RTC_PLACEHOLDER_TIME;
}

int null_rtc_set_time(unsigned long)
{
	return 0;
}

unsigned long null_gettimeoffset()
{
	return 0;
}

unsigned long fixed_rate_gettimeoffset()
{
	return usecs_from_cycles(read_c0_count() - timerlo, sll32_usecs_per_cycle);
}

// Both forms give the same value; this processor has no 64-bit instructions for the second.
unsigned long calibrate_div32_gettimeoffset()
{
	return calibrated_gettimeoffset();
}

unsigned long calibrate_div64_gettimeoffset()
{
	return calibrated_gettimeoffset();
}

void local_timer_interrupt(int, void *, pt_regs *regs)
{
	if (user_mode(regs) || !prof_buffer || !current->pid)
		return;
	u32 pc = (regs->cp0_epc - (u32)_stext) >> prof_shift;
	if (pc > (u32)prof_len - 1)
		pc = (u32)prof_len - 1;
	irq_guard g;
	prof_buffer[pc]++;
}

void timer_interrupt(int irq, void *, pt_regs *regs)
{
	if (has_counter()) {
		// The next tick is measured from now: latency stretches ticks but never loses one.
		u32 count = read_c0_count();
		if (count < timerlo)
			timerhi++;
		timerlo = count;
		write_c0_compare(count + cycles_per_jiffy);
	}

	do_timer(regs);

	// Write the clock back to the real-time clock every 11 minutes, half-way through a
	// second, while the clock is synchronised.
	if (!(time_status & STA_UNSYNC) && (u32)xtime.tv_sec > last_rtc_update + 660 &&
	    xtime.tv_usec >= 500000 - tick / 2 && xtime.tv_usec <= 500000 + tick / 2) {
		if (rtc_set_time((unsigned long)xtime.tv_sec) == 0)
			last_rtc_update = (u32)xtime.tv_sec;
		else
			last_rtc_update = (u32)xtime.tv_sec - 600;
	}

	if (!jiffies)
		timerhi = timerlo = 0;

	local_timer_interrupt(0, nullptr, regs);
}

// The tick's own dispatch, without the controller's ack and end: counted, run as a hard
// interrupt with interrupts masked throughout, then the softirqs.
static void ll_tick(int irq, pt_regs *regs, void (*handler)(int, void *, pt_regs *))
{
	kstat.irqs[0][irq]++;
	local_irq_count(0)++;
	handler(irq, nullptr, regs);
	local_irq_count(0)--;
	if (softirq_pending(0))
		do_softirq();
}

void ll_timer_interrupt(int irq, pt_regs *regs)
{
	ll_tick(irq, regs, timer_interrupt);
}

void ll_local_timer_interrupt(int irq, pt_regs *regs)
{
	ll_tick(irq, regs, local_timer_interrupt);
}

void time_init()
{
	if (board_time_init)
		board_time_init();

	xtime.tv_sec = (long)rtc_get_time();
	xtime.tv_usec = 0;

	if (!has_counter())
		do_gettimeoffset = null_gettimeoffset;
	else if (mips_counter_frequency)
		do_gettimeoffset = fixed_rate_gettimeoffset;
	else if (mips_cpu.isa_level == 1 || mips_cpu.isa_level == 2 || mips_cpu.isa_level == 32)
		do_gettimeoffset = calibrate_div32_gettimeoffset;
	else
		do_gettimeoffset = calibrate_div64_gettimeoffset;

	// With the rate unknown the offset routines calibrate themselves; the tick still needs a
	// length.
	cycles_per_jiffy = tick_cycles(mips_counter_frequency);
	if (u32 per_10us = mips_counter_frequency / 100000)
		sll32_usecs_per_cycle = (0xffffffffu / per_10us) * 10;

	if (board_timer_setup)
		board_timer_setup(&timer_irqaction);
}

void vr41xx_time_init()
{
	switch (mips_cpu.cputype) {
	case CPU_VR4111:
	case CPU_VR4121:
		vr41xx_rtc_base = 0xab0000c0;
		break;
	case CPU_VR4122:
	case CPU_VR4131:
		vr41xx_rtc_base = 0xaf000100;
		break;
	default:
		panic("Unexpected CPU of NEC VR4100 series");
	}
}

void vr41xx_timer_setup(irqaction *irq)
{
	setup_irq(MIPS_COUNTER_IRQ, irq);
	write_c0_compare(read_c0_count() + tick_cycles(mips_counter_frequency));
}
