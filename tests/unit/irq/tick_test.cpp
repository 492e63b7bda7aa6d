// What each tick does besides the wheel: the tick count, the slice and time accounting of the
// running task, the CPU-time limit and interval-timer signals, the bottom-half marks, and the
// load averages of the timer bottom half.
#include "host_irq.h"

#include <gtest/gtest.h>
// The kernel's frame layout, not the host's <asm/ptrace.h>, which comes first on the path.
#include <tavro/../asm/ptrace.h>
#include <tavro/irq.h>
#include <tavro/softirq.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>

#include <vector>

namespace {
pt_regs user_regs()
{
	pt_regs r = {};
	r.cp0_status = 0x10;
	return r;
}
pt_regs kernel_regs()
{
	return pt_regs{};
}

class Tick : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::reset_irq();
		jiffies = 0;
		wall_jiffies = 0;
	}
	// What the tick interrupt does around do_timer.
	void tick(pt_regs regs)
	{
		local_irq_count(0)++;
		do_timer(&regs);
		local_irq_count(0)--;
	}
	bool bh_marked(int nr) { return bh_task_vec[nr].state & 1; }
};

TEST_F(Tick, SliceRunsOutAndAsksForReschedule)
{
	host_task.counter = 2;
	tick(user_regs());
	EXPECT_EQ(host_task.counter, 1);
	EXPECT_EQ(host_task.need_resched, 0u);
	tick(kernel_regs());
	EXPECT_EQ(host_task.counter, 0);
	EXPECT_EQ(host_task.need_resched, 1u);
	tick(kernel_regs());
	EXPECT_EQ(host_task.counter, 0);

	EXPECT_EQ(jiffies, 3u);
	EXPECT_EQ(host_task.utime, 1u);
	EXPECT_EQ(host_task.stime, 2u);
	EXPECT_EQ(host_task.per_cpu_utime[0], 1u);
	EXPECT_EQ(host_task.per_cpu_stime[0], 2u);
	EXPECT_EQ(kstat.per_cpu_user[0], 1u);
	EXPECT_EQ(kstat.per_cpu_system[0], 2u);
	EXPECT_EQ(kstat.per_cpu_nice[0], 0u);
}

TEST_F(Tick, NiceTaskUserTicksCountAsNice)
{
	host_task.nice = 5;
	host_task.counter = 10;
	tick(user_regs());
	tick(kernel_regs());
	EXPECT_EQ(kstat.per_cpu_nice[0], 1u);
	EXPECT_EQ(kstat.per_cpu_user[0], 0u);
	EXPECT_EQ(kstat.per_cpu_system[0], 1u);
}

TEST_F(Tick, IdleTaskSystemTimeOnlyWhileServingInterruptWork)
{
	current = &init_task;
	init_task.counter = 1;
	tick(kernel_regs()); // the tick alone: nesting count 1
	EXPECT_EQ(kstat.per_cpu_system[0], 0u);
	EXPECT_EQ(init_task.counter, 1); // the idle task's slice is not charged
	local_irq_count(0)++; // the tick arrived inside another interrupt's handler
	tick(kernel_regs());
	local_irq_count(0)--;
	EXPECT_EQ(kstat.per_cpu_system[0], 1u);
	local_bh_count(0)++; // ... or inside a bottom half
	tick(kernel_regs());
	local_bh_count(0)--;
	EXPECT_EQ(kstat.per_cpu_system[0], 2u);
	EXPECT_EQ(init_task.stime, 3u);
}

TEST_F(Tick, MarksTheTimerAndTaskQueueBottomHalves)
{
	tick(kernel_regs());
	EXPECT_TRUE(bh_marked(TIMER_BH));
	EXPECT_FALSE(bh_marked(TQUEUE_BH));
	EXPECT_TRUE(softirq_pending(0) & (1u << HI_SOFTIRQ));

	tq_entry e = TQ_ENTRY_INITIALIZER(nullptr, nullptr);
	queue_task(&e, &tq_timer);
	tick(kernel_regs());
	EXPECT_TRUE(bh_marked(TQUEUE_BH));
	tq_timer.init();
}

TEST_F(Tick, CpuTimeLimitSignals)
{
	// Soft limit 1 second, hard limit 3 seconds.
	host_task.rlim[RLIMIT_CPU] = {1, 3};
	std::vector<unsigned> xcpu_at, kill_at;
	for (unsigned total = 1; total <= 450; total++) {
		update_one_process(&host_task, total & 1, (total & 1) ^ 1, 0);
		for (auto &[sig, p] : host::signals) {
			EXPECT_EQ(p, &host_task);
			(sig == 30 ? xcpu_at : kill_at).push_back(total);
			EXPECT_TRUE(sig == 30 || sig == 9);
		}
		host::signals.clear();
	}
	EXPECT_EQ(xcpu_at, (std::vector<unsigned>{200, 300, 400}));
	ASSERT_EQ(kill_at.size(), 51u); // every tick from 400 (4 whole seconds) on
	EXPECT_EQ(kill_at.front(), 400u);
	EXPECT_EQ(kill_at.back(), 450u);
}

TEST_F(Tick, IntervalTimers)
{
	host_task.it_virt_value = 2;
	host_task.it_virt_incr = 5;
	host_task.it_prof_value = 3;
	host_task.it_prof_incr = 0;
	update_one_process(&host_task, 0, 1, 0); // system tick: the virtual timer does not move
	EXPECT_EQ(host_task.it_virt_value, 2u);
	EXPECT_EQ(host_task.it_prof_value, 2u);
	update_one_process(&host_task, 1, 0, 0);
	EXPECT_TRUE(host::signals.empty());
	update_one_process(&host_task, 1, 0, 0);
	ASSERT_EQ(host::signals.size(), 2u);
	EXPECT_EQ(host::signals[0].first, 28);
	EXPECT_EQ(host_task.it_virt_value, 5u); // reloaded
	EXPECT_EQ(host::signals[1].first, 29);
	EXPECT_EQ(host_task.it_prof_value, 0u); // no interval: stopped
	update_one_process(&host_task, 1, 0, 0);
	EXPECT_EQ(host::signals.size(), 2u);
}

TEST_F(Tick, LoadAveragesEveryFiveSeconds)
{
	// One runnable task besides the boot task; a sleeping one does not count.
	task sleeper;
	host::task_init(&sleeper, 2);
	sleeper.state = TASK_INTERRUPTIBLE;
	init_task.next_task = &host_task;
	host_task.next_task = &sleeper;
	sleeper.next_task = &init_task;
	EXPECT_EQ(count_active_tasks(), (unsigned long)FIXED_1);

	avenrun[0] = avenrun[1] = avenrun[2] = 0;
	init_timervecs();
	jiffies = 501;
	timer_jiffies = 501;
	wall_jiffies = 0;
	timer_bh();
	// a = (a * e + 2048 * (2048 - e)) >> 11 once, with e = 1884, 2014, 2037.
	EXPECT_EQ(avenrun[0], 164u);
	EXPECT_EQ(avenrun[1], 34u);
	EXPECT_EQ(avenrun[2], 11u);
	EXPECT_EQ(wall_jiffies, 501u);
}
} // namespace
