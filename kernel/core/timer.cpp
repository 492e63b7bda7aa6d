// Kernel timers and time keeping: the tick count, the charge of each tick to the running task,
// the timer bottom half (wall clock, load averages, the timer wheel), the clock-discipline
// state it steps once a second, and the time of day with its calendar conversion.
//
// The wheel, xtime and the clock-discipline state change only with interrupts masked.
#ifndef TAVRO_HOST_TEST
// The file's variables are reached from a shared anchor: mod_timer and do_gettimeofday read
// several of them (timer_jiffies and the wheel; jiffies, wall_jiffies and xtime), and each
// took an address load of its own.
#pragma GCC optimize("section-anchors")
#endif
#include <asm/irq_leaf.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <tavro/irq.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/softirq.h>
#include <tavro/stubs.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>

volatile unsigned long jiffies;
unsigned long wall_jiffies;
unsigned long timer_jiffies;
unsigned long avenrun[3];

timeval xtime;
// The tick's Count base and the fixed-rate scale (set by the tick and by time_init in
// kernel/cpu/time.cpp): defined here so that do_gettimeofday reads them from the anchor of
// jiffies and xtime, not with an address load each.
u32 sll32_usecs_per_cycle;
u32 timerhi, timerlo;
long tick = 1000000 / HZ;
int tickadj = 5;

// Clock discipline (the time calls set these).
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
long time_offset;
long time_constant = 2;
long time_tolerance = MAXFREQ;
long time_precision = 1;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
long time_phase;
long time_freq;
long time_adj;
long time_reftime;
long time_adjust;
long time_adjust_step;
long pps_offset;
long pps_jitter = 800;
long pps_freq;
long pps_stabil = MAXFREQ;
long pps_valid = PPS_VALID;
int pps_shift = 2;
long pps_jitcnt, pps_calcnt, pps_errcnt, pps_stbcnt;

namespace {

void send_kernel_signal(int sig, task *p)
{
	send_sig(sig, p, 1);
}

// ---- the wheel ----------------------------------------------------------------------------

constexpr int TVN_SIZE = 64;
constexpr int TVR_SIZE = 256;

struct timer_vec {
	int index;
	list_node vec[TVN_SIZE];
};
struct timer_vec_root {
	int index;
	list_node vec[TVR_SIZE];
};
timer_vec tv5, tv4, tv3, tv2;
timer_vec_root tv1;
// The four upper levels in order; level 1 is tv1.
timer_vec *const tvecs[] = {&tv2, &tv3, &tv4, &tv5};

using timer_list = list<timer, &timer::list>;

// Interrupts masked. The arithmetic is on 32-bit tick values, so it wraps where jiffies does.
// Inlined into add_timer and mod_timer (which runs several times a segment, and the call cost
// a frame there); the cascade calls it, which keeps the tick's timer walk small.
__attribute__((always_inline)) inline void internal_add_timer(timer *t)
{
	u32 expires = (u32)t->expires;
	u32 idx = expires - (u32)timer_jiffies;
	list_node *vec;
	if (idx < TVR_SIZE)
		vec = tv1.vec + (expires & 255);
	else if (idx < 1u << 14)
		vec = tv2.vec + ((expires >> 8) & 63);
	else if (idx < 1u << 20)
		vec = tv3.vec + ((expires >> 14) & 63);
	else if (idx < 1u << 26)
		vec = tv4.vec + ((expires >> 20) & 63);
	else if ((s32)idx < 0)
		// Already due: the slot the wheel processes next, after the timers already there.
		vec = tv1.vec + tv1.index;
	else
		vec = tv5.vec + (expires >> 26);
	// At the slot's tail, linked by hand: link_before reads the tail's next back to find the
	// slot it already has in a register.
	list_node *tail = vec->prev;
	t->list.next = vec;
	t->list.prev = tail;
	tail->next = &t->list;
	vec->prev = &t->list;
}

// Interrupts masked. Unlinks t if it is pending; its links are left as they were.
int detach_timer(timer *t)
{
	if (!timer_pending(t))
		return 0;
	t->list.unlink();
	return 1;
}

__attribute__((noinline)) void relink_timer(timer *t)
{
	internal_add_timer(t);
}

// Moves every timer of tv's current slot one level down and steps its index.
void cascade_timers(timer_vec *tv)
{
	list_node *head = tv->vec + tv->index;
	for (list_node *curr = head->next; curr != head;) {
		list_node *next = curr->next;
		relink_timer(timer_list::item_of(curr));
		curr = next;
	}
	head->init();
	tv->index = (tv->index + 1) & (TVN_SIZE - 1);
}

// ---- load averages ------------------------------------------------------------------------

long load_countdown = 500;

void calc_load(unsigned long ticks)
{
	static const unsigned long exp[3] = {EXP_1, EXP_5, EXP_15};
	load_countdown -= (long)ticks;
	if (load_countdown >= 0)
		return;
	load_countdown += 500;
	unsigned long active = count_active_tasks();
	for (int i = 0; i < 3; i++)
		avenrun[i] = (avenrun[i] * exp[i] + active * (FIXED_1 - exp[i])) >> FSHIFT;
}

// The magnitude of v shifted right by s, with v's sign.
long shift_magnitude(long v, int s)
{
	return v < 0 ? -((-v) >> s) : v >> s;
}
} // namespace

void init_timervecs()
{
	for (timer_vec *tv : tvecs) {
		tv->index = 0;
		for (list_node &head : tv->vec)
			head.init();
	}
	tv1.index = 0;
	for (list_node &head : tv1.vec)
		head.init();
}

void add_timer(timer *t)
{
	irq_guard g;
	if (timer_pending(t)) {
		printk("bug: kernel timer added twice at %p.\n", __builtin_return_address(0));
		return;
	}
	internal_add_timer(t);
}

int mod_timer(timer *t, unsigned long expires)
{
	// Only the timer's links and the wheel's lists change in the stretch.
	irq_leaf_guard g;
	t->expires = expires;
	int ret = detach_timer(t);
	internal_add_timer(t);
	return ret;
}

int del_timer(timer *t)
{
	// A timer that is not pending has both links clear already (every path that takes one
	// out clears them), so there is nothing to mask for; an interrupt that adds it now is
	// one that came after this call.
	if (!timer_pending(t))
		return 0;
	irq_leaf_guard g;
	int ret = detach_timer(t);
	t->list.next = t->list.prev = nullptr;
	return ret;
}

void run_timer_list()
{
	u32 flags = irq_save();
	while ((long)(jiffies - timer_jiffies) >= 0) {
		if (!tv1.index) {
			// Each level's slot feeds the level below once per turn of that level.
			for (timer_vec *tv : tvecs) {
				cascade_timers(tv);
				if (tv->index != 1)
					break;
			}
		}
		list_node *head = tv1.vec + tv1.index;
		while (head->next != head) {
			timer *t = timer_list::item_of(head->next);
			void (*fn)(unsigned long) = t->function;
			unsigned long data = t->data;
			t->list.unlink();
			t->list.next = t->list.prev = nullptr;
			irq_restore(irqs_enabled);
			fn(data);
			irq_save();
		}
		++timer_jiffies;
		tv1.index = (tv1.index + 1) & (TVR_SIZE - 1);
	}
	irq_restore(flags);
}

// ---- the tick -----------------------------------------------------------------------------

void update_one_process(task *p, unsigned long user, unsigned long system, int cpu)
{
	p->per_cpu_utime[cpu] += user;
	p->per_cpu_stime[cpu] += system;
	p->utime += user;
	p->stime += system;

	unsigned long total = p->utime + p->stime;
	unsigned long secs = total / HZ;
	if (secs > p->rlim[RLIMIT_CPU].rlim_cur) {
		// Once a second past the soft limit; at every tick past the hard one.
		if (total % HZ == 0)
			send_kernel_signal(SIGXCPU, p);
		if (secs > p->rlim[RLIMIT_CPU].rlim_max)
			send_kernel_signal(SIGKILL, p);
	}

	if (p->it_virt_value) {
		p->it_virt_value -= user;
		if (!p->it_virt_value) {
			p->it_virt_value = p->it_virt_incr;
			send_kernel_signal(SIGVTALRM, p);
		}
	}
	if (p->it_prof_value) {
		if (!--p->it_prof_value) {
			p->it_prof_value = p->it_prof_incr;
			send_kernel_signal(SIGPROF, p);
		}
	}
}

void update_process_times(int user)
{
	task *p = current;
	int cpu = 0;
	int system = user ^ 1;
	update_one_process(p, user, system, cpu);
	if (p->pid) {
		p->counter = p->counter - 1;
		if (p->counter <= 0) {
			p->counter = 0;
			p->need_resched = 1;
		}
		if (p->nice > 0)
			kstat.per_cpu_nice[cpu] += user;
		else
			kstat.per_cpu_user[cpu] += user;
		kstat.per_cpu_system[cpu] += system;
	} else if (local_bh_count(cpu) || local_irq_count(cpu) > 1) {
		// The idle task's time is system time only while it serves interrupt work.
		kstat.per_cpu_system[cpu] += system;
	}
}

void do_timer(pt_regs *regs)
{
	jiffies = jiffies + 1;
	update_process_times(user_mode(regs));
	mark_bh(TIMER_BH);
	if (!tq_timer.empty())
		mark_bh(TQUEUE_BH);
}

unsigned long count_active_tasks()
{
	unsigned long nr = 0;
	task *p;
	for_each_task(p) {
		if (p->state == TASK_RUNNING || (p->state & TASK_UNINTERRUPTIBLE))
			nr += FIXED_1;
	}
	return nr;
}

void timer_bh()
{
	unsigned long ticks;
	{
		irq_guard g;
		ticks = jiffies - wall_jiffies;
		if (ticks) {
			wall_jiffies += ticks;
			update_wall_time(ticks);
		}
	}
	calc_load(ticks);
	run_timer_list();
}

// ---- the wall clock -----------------------------------------------------------------------

void second_overflow()
{
	time_maxerror += time_tolerance >> SHIFT_USEC;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	}

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS)
			time_state = TIME_INS;
		else if (time_status & STA_DEL)
			time_state = TIME_DEL;
		break;
	case TIME_INS:
		if (xtime.tv_sec % 86400 == 0) {
			xtime.tv_sec--;
			time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if ((xtime.tv_sec + 1) % 86400 == 0) {
			xtime.tv_sec++;
			time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	// Phase: a share of the remaining offset is slewed in over the next second.
	long ltemp = time_offset < 0 ? -time_offset : time_offset;
	if (!(time_status & STA_FLL)) {
		// adjtimex bounds the time constant only below: a shift past the word leaves 0
		// (the constant is compared alone, as adding to the largest ones would wrap).
		ltemp = time_constant < 31 - SHIFT_KG ? ltemp >> (SHIFT_KG + time_constant) : 0;
	}
	if (ltemp > (MAXPHASE / MINSEC) << SHIFT_UPDATE)
		ltemp = (MAXPHASE / MINSEC) << SHIFT_UPDATE;
	if (time_offset < 0) {
		time_offset += ltemp;
		time_adj = -ltemp << (SHIFT_SCALE - SHIFT_HZ - SHIFT_UPDATE);
	} else {
		time_offset -= ltemp;
		time_adj = ltemp << (SHIFT_SCALE - SHIFT_HZ - SHIFT_UPDATE);
	}

	// Without pulses for PPS_VALID seconds the pulse-per-second figures fall back.
	pps_valid++;
	if (pps_valid == PPS_VALID) {
		pps_jitter = MAXTIME;
		pps_stabil = MAXFREQ;
		time_status &= ~(STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR);
	}

	long f = time_freq + pps_freq;
	time_adj += shift_magnitude(f, SHIFT_USEC + SHIFT_HZ - SHIFT_SCALE);

	// A second of 100 ticks of 2^-SHIFT_HZ each is 100/128 of the span time_adj was scaled
	// for: scale it up by 1 + 1/4 + 1/32.
	time_adj += shift_magnitude(time_adj, 2) + shift_magnitude(time_adj, 5);
}

void update_wall_time_one_tick()
{
	long step = time_adjust;
	if (step) {
		if (step > tickadj)
			step = tickadj;
		else if (step < -tickadj)
			step = -tickadj;
		time_adjust -= step;
	}
	time_adjust_step = step;
	xtime.tv_usec += tick + step;

	time_phase += time_adj;
	if (time_phase <= -FINEUSEC) {
		long n = (-time_phase) >> SHIFT_SCALE;
		time_phase += n << SHIFT_SCALE;
		xtime.tv_usec -= n;
	} else if (time_phase >= FINEUSEC) {
		long n = time_phase >> SHIFT_SCALE;
		time_phase -= n << SHIFT_SCALE;
		xtime.tv_usec += n;
	}
}

void update_wall_time(unsigned long ticks)
{
	do {
		ticks--;
		update_wall_time_one_tick();
	} while (ticks);
	if (xtime.tv_usec >= 1000000) {
		xtime.tv_usec -= 1000000;
		xtime.tv_sec++;
		second_overflow();
	}
}

namespace {

// The time of day with `usecs` as the offset since the tick, under the caller's mask.
__attribute__((always_inline)) inline void time_of_day(timeval *tv, long usecs)
{
	tv->tv_sec = xtime.tv_sec;
	tv->tv_usec = xtime.tv_usec + usecs;
	// Ticks the bottom half has not yet added: one tick's worth, however many there are.
	if (jiffies != wall_jiffies)
		tv->tv_usec += tick;
}

// After the mask: a microsecond count past the second carries into the seconds.
__attribute__((always_inline)) inline void carry_second(timeval *tv)
{
	if (tv->tv_usec >= 1000000) {
		tv->tv_usec -= 1000000;
		tv->tv_sec++;
	}
}

// Any other offset routine: called through the pointer.
__attribute__((noinline)) void time_of_day_through_offset(timeval *tv)
{
	{
		irq_guard g;
		time_of_day(tv, (long)do_gettimeoffset());
	}
	carry_second(tv);
}

} // namespace

void do_gettimeofday(timeval *tv)
{
#ifndef TAVRO_HOST_TEST
	// The fixed-rate offset, the one this board uses, is computed in place as
	// fixed_rate_gettimeoffset does, with no frame for a call through the pointer, and
	// without a mask: the tick interrupt changes timerlo only with jiffies, and xtime changes
	// (with interrupts masked) only with wall_jiffies or in process context, so a pass during
	// which neither count moved read what a masked pass would have read at one instant. A
	// pass that an interrupt cut into that way is read again.
	if (do_gettimeoffset == fixed_rate_gettimeoffset) {
		const volatile unsigned long &wall = wall_jiffies;
		unsigned long j, wj;
		long sec, usec;
		do {
			j = jiffies;
			wj = wall;
			__asm__ __volatile__("" ::: "memory");
			usec = (long)usecs_from_cycles(read_c0_count() - timerlo,
						       sll32_usecs_per_cycle);
			sec = xtime.tv_sec;
			usec += xtime.tv_usec;
			__asm__ __volatile__("" ::: "memory");
		} while (j != jiffies || wj != wall);
		// Ticks the bottom half has not yet added: one tick's worth, however many.
		if (j != wj)
			usec += tick;
		tv->tv_sec = sec;
		tv->tv_usec = usec;
		carry_second(tv);
		return;
	}
#endif
	time_of_day_through_offset(tv);
}

void do_settimeofday(timeval *tv)
{
	irq_guard g;
	tv->tv_usec -= (long)do_gettimeoffset();
	if (tv->tv_usec < 0) {
		tv->tv_usec += 1000000;
		tv->tv_sec--;
	}
	xtime = *tv;
	time_status |= STA_UNSYNC;
	time_adjust = 0;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
}

void to_tm(unsigned long t, rtc_time *tm)
{
	static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	unsigned long days = t / 86400;
	unsigned long rest = t % 86400;
	tm->tm_hour = (int)(rest / 3600);
	rest %= 3600;
	tm->tm_min = (int)(rest / 60);
	tm->tm_sec = (int)(rest % 60);

	// Every fourth year is a leap year, the only rule (2100 included).
	int year = 1970;
	for (;;) {
		unsigned long len = year % 4 == 0 ? 366 : 365;
		if (days < len)
			break;
		days -= len;
		year++;
	}
	tm->tm_year = year;

	int month = 0;
	for (;; month++) {
		unsigned long len = month_days[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
		if (days < len)
			break;
		days -= len;
	}
	tm->tm_mon = month;
	tm->tm_mday = (int)days + 1;
	tm->tm_wday = (int)((t / 86400 + 4) % 7);
}

// The real interval timer of a task: SIGALRM, then the next period when the timer repeats.
void it_real_fn(unsigned long data)
{
	task *p = reinterpret_cast<task *>(data);
	send_kernel_signal(SIGALRM, p);
	unsigned long interval = p->it_real_incr;
	if (interval) {
		if (interval > 0x7fffffff)
			interval = 0x7fffffff;
		p->real_timer.expires = jiffies + interval;
		add_timer(&p->real_timer);
	}
}
