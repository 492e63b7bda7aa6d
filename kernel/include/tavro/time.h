// Time of day: the wall clock `xtime` (advanced by the timer bottom half, interpolated between
// ticks from the Count register), the clock-discipline state the per-second step reads, the
// count/compare tick set-up, the real-time-clock hooks and the VR41xx clock units.
//
// xtime and the counter state change with interrupts masked; readers mask them too.
#pragma once

#include <tavro/types.h>

struct irqaction;
struct pt_regs;

// User records (o32): 32-bit words.
#ifndef TAVRO_HOST_TEST
struct timeval {
	long tv_sec;
	long tv_usec;
};
struct timespec {
	long tv_sec;
	long tv_nsec;
};
static_assert(sizeof(timeval) == 8 && sizeof(timespec) == 8);
#else
// Host unit tests see the host's records of the same names and fields.
#include <sys/time.h>
#include <time.h>
#endif

#define HZ 100
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
// 2000-01-01 00:00:00 UTC: where the wall clock starts while the real-time clock is a
// placeholder.
#define RTC_PLACEHOLDER_TIME 946684800UL

extern timeval xtime;
extern long tick;    // microseconds per tick: 10000
extern int tickadj;  // largest slew per tick: 5 microseconds

// Clock discipline. time_status bits:
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
// time_state values.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

#define SHIFT_SCALE 22  // time_phase and time_adj: 2^22 per microsecond
#define SHIFT_UPDATE 12 // time_offset: microseconds << 12
#define SHIFT_USEC 16   // frequencies: ppm << 16
#define SHIFT_HZ 7      // log2 of HZ, rounded up: time_adj is scaled for 128 ticks a second
#define SHIFT_KG 6
#define FINEUSEC (1L << SHIFT_SCALE)
#define MAXPHASE 512000L
#define MINSEC 16
#define MAXFREQ (512L << SHIFT_USEC)
#define MAXTIME 800L
#define NTP_PHASE_LIMIT 16384000L // the largest error estimate, in microseconds
#define PPS_VALID 120

extern int time_state;
extern int time_status;
extern long time_offset;
extern long time_constant;
extern long time_tolerance;
extern long time_precision;
extern long time_maxerror;
extern long time_esterror;
extern long time_phase;
extern long time_freq;
extern long time_adj;
extern long time_reftime;
extern long time_adjust;
extern long time_adjust_step;
extern long pps_offset, pps_jitter, pps_freq, pps_stabil, pps_valid;
extern int pps_shift;
extern long pps_jitcnt, pps_calcnt, pps_errcnt, pps_stbcnt;

void update_wall_time(unsigned long ticks);
void update_wall_time_one_tick();
void second_overflow();

// --- the count/compare tick and the time of day ---------------------------------------------

extern u32 mips_counter_frequency; // Count rate in Hz; 0 = unknown
extern u32 cycles_per_jiffy;
extern u32 sll32_usecs_per_cycle;  // microseconds per cycle, 0.32 fixed point
extern u32 timerhi, timerlo;       // Count at the last tick, 64-bit
extern u32 last_rtc_update;
extern u32 cached_quotient, last_jiffies;

// Microseconds since the last tick, below 10000.
extern unsigned long (*do_gettimeoffset)();
unsigned long null_gettimeoffset();
unsigned long fixed_rate_gettimeoffset();
unsigned long calibrate_div32_gettimeoffset();
unsigned long calibrate_div64_gettimeoffset();

// Counter cycles from one tick to the next for a Count rate of `frequency` Hz. An unknown
// (0) or absurdly low rate gives the tick of this board's usual set-up (16384000 Hz) instead
// of 0 cycles, which would leave the system with one tick per wrap of Count.
#define FALLBACK_COUNTER_HZ 16384000u
inline u32 tick_cycles(u32 frequency)
{
	u32 cycles = frequency / HZ;
	return cycles ? cycles : FALLBACK_COUNTER_HZ / HZ;
}

// Microseconds for `cycles` counter cycles at a 0.32 fixed-point rate, capped below a tick.
inline u32 usecs_from_cycles(u32 cycles, u32 usecs_per_cycle)
{
	u32 usecs = (u32)(((u64)cycles * usecs_per_cycle) >> 32);
	return usecs >= 10000 ? 9999 : usecs;
}

void time_init();
void do_gettimeofday(timeval *tv);
// The argument is adjusted in place (the offset since the tick comes off).
void do_settimeofday(timeval *tv);

// Called by the interrupt entry for IP7 with interrupts masked.
void ll_timer_interrupt(int irq, pt_regs *regs);
void ll_local_timer_interrupt(int irq, pt_regs *regs);
void timer_interrupt(int irq, void *dev_id, pt_regs *regs);
void local_timer_interrupt(int irq, void *dev_id, pt_regs *regs);
extern irqaction timer_irqaction;

// Real-time-clock hooks: seconds since 1970, and writing them back (0 = done).
extern unsigned long (*rtc_get_time)();
extern int (*rtc_set_time)(unsigned long seconds);
unsigned long null_rtc_get_time();
int null_rtc_set_time(unsigned long seconds);

// Calendar record of to_tm.
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday; // 1-31
	int tm_mon;  // 0-11
	int tm_year; // full year
	int tm_wday; // 0 = Sunday
};
void to_tm(unsigned long t, rtc_time *tm);

// The placeholder operations record of the real-time clock: nothing calls through it.
struct rtc_ops_t {
	u8 (*rtc_read_data)(unsigned long addr);
	void (*rtc_write_data)(u8 data, unsigned long addr);
	int (*rtc_bcd_mode)();
};
extern rtc_ops_t *rtc_ops;
extern rtc_ops_t no_rtc_ops;

// --- VR41xx clock units ------------------------------------------------------------------------

// Measures the bus clocks from the clock-speed register (printing them) and sets
// mips_counter_frequency.
void vr41xx_bcu_init();
extern u32 vr41xx_vtclock;
extern u32 vr41xx_rtc_base;
extern u32 vr41xx_cmu_base;
extern u16 cmuclkmsk;
void vr41xx_time_init();
void vr41xx_timer_setup(irqaction *irq);
void vr41xx_cmu_init(u16 mask);
void vr41xx_clock_supply(u16 clock);
void vr41xx_clock_mask(u16 clock);
