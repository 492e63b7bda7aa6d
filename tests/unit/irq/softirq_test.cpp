// The softirq run (which raised softirqs run in the same call and which are left to
// ksoftirqd), tasklets (scheduling once, disabled tasklets kept queued, list order), bottom
// halves, and task queues.
#include "host_irq.h"

#include <gtest/gtest.h>
#include <tavro/softirq.h>
#include <tavro/tqueue.h>

#include <string>
#include <vector>

namespace {
std::string ran;

void softirq_self(softirq_entry *) // raises itself from its own action
{
	ran += "s";
	raise_softirq(5);
}
void softirq_other(softirq_entry *) // raises softirq 7, not pending yet
{
	ran += "o";
	raise_softirq(7);
}
void softirq_seven(softirq_entry *)
{
	ran += "7";
}

class Softirq : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::reset_irq();
		ran.clear();
		host::task_init(&softirqd, 3);
		softirqd.state = TASK_INTERRUPTIBLE;
	}
	task softirqd;
};

TEST_F(Softirq, SelfRaisingRunsOncePerCallAndWakesKsoftirqd)
{
	open_softirq(5, softirq_self, nullptr);
	ksoftirqd_task(0) = &softirqd;
	local_irq_count(0)++; // raised from an interrupt: no wake-up yet
	raise_softirq(5);
	local_irq_count(0)--;
	EXPECT_TRUE(host::woken.empty());
	do_softirq();
	EXPECT_EQ(ran, "s");
	EXPECT_EQ(softirq_pending(0), 1u << 5);
	ASSERT_EQ(host::woken.size(), 1u);
	EXPECT_EQ(host::woken[0], &softirqd);
	EXPECT_EQ(local_bh_count(0), 0u);
}

TEST_F(Softirq, NewlyRaisedSoftirqRunsInTheSameCall)
{
	open_softirq(6, softirq_other, nullptr);
	open_softirq(7, softirq_seven, nullptr);
	local_irq_count(0)++;
	raise_softirq(6);
	local_irq_count(0)--;
	do_softirq();
	EXPECT_EQ(ran, "o7");
	EXPECT_EQ(softirq_pending(0), 0u);
	EXPECT_TRUE(host::woken.empty()); // no ksoftirqd yet: nothing to wake
}

// Every pending softirq runs once, lowest number first, whatever nibbles the pending bits
// fall in; each action is handed its own entry.
TEST_F(Softirq, EveryPendingSoftirqRunsOnceInNumberOrder)
{
	static std::vector<int> order;
	for (int nr = 0; nr < 32; nr++)
		open_softirq(nr, [](softirq_entry *h) { order.push_back((int)(h - softirq_vec)); },
			     nullptr);
	for (u32 pending : {0x1u, 0x4u, 0x6u, 0xfu, 0x10u, 0x90u, 0x100u, 0x8421u, 0x80000000u,
			    0x80000001u, 0xf0f0f0f0u, 0xffffffffu}) {
		SCOPED_TRACE(testing::Message() << std::hex << pending);
		order.clear();
		softirq_pending(0) = pending;
		do_softirq();
		std::vector<int> want;
		for (int nr = 0; nr < 32; nr++)
			if (pending & (1u << nr))
				want.push_back(nr);
		EXPECT_EQ(order, want);
		EXPECT_EQ(softirq_pending(0), 0u);
	}
}

TEST_F(Softirq, NothingRunsInInterruptContext)
{
	open_softirq(7, softirq_seven, nullptr);
	local_irq_count(0)++;
	raise_softirq(7);
	do_softirq();
	EXPECT_EQ(ran, "");
	local_irq_count(0)--;
	local_bh_disable();
	do_softirq();
	EXPECT_EQ(ran, "");
	local_bh_enable(); // re-enabling runs what waited
	EXPECT_EQ(ran, "7");
}

void tasklet_fn(unsigned long data)
{
	ran += (char)data;
}

TEST_F(Softirq, TaskletRunsOnceHowOftenScheduled)
{
	tasklet a, b;
	tasklet_init(&a, tasklet_fn, 'a');
	tasklet_init(&b, tasklet_fn, 'b');
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	tasklet_schedule(&a);
	EXPECT_TRUE(softirq_pending(0) & (1u << TASKLET_SOFTIRQ));
	do_softirq();
	EXPECT_EQ(ran, "ba"); // pushed at the head: the last scheduled runs first
	EXPECT_EQ(a.state, 0u);
	tasklet_schedule(&a);
	do_softirq();
	EXPECT_EQ(ran, "baa");
}

TEST_F(Softirq, DisabledTaskletStaysQueuedUntilEnabled)
{
	tasklet a;
	tasklet_init(&a, tasklet_fn, 'a');
	tasklet_disable(&a);
	tasklet_schedule(&a);
	do_softirq();
	EXPECT_EQ(ran, "");
	// Still scheduled, and the softirq raised again for a later pass.
	EXPECT_TRUE(a.state & 1);
	EXPECT_EQ(tasklet_vec[0].list, &a);
	EXPECT_TRUE(softirq_pending(0) & (1u << TASKLET_SOFTIRQ));
	tasklet_enable(&a);
	do_softirq();
	EXPECT_EQ(ran, "a");
	EXPECT_EQ(tasklet_vec[0].list, nullptr);
}

int bh_runs;
void count_bh()
{
	bh_runs++;
}

TEST_F(Softirq, BottomHalfMarkedTwiceRunsOnce)
{
	bh_runs = 0;
	init_bh(TIMER_BH, count_bh);
	local_irq_count(0)++; // marked from the tick interrupt, twice before it runs
	mark_bh(TIMER_BH);
	mark_bh(TIMER_BH);
	local_irq_count(0)--;
	do_softirq();
	EXPECT_EQ(bh_runs, 1);
	do_softirq();
	EXPECT_EQ(bh_runs, 1);
	remove_bh(TIMER_BH);
	EXPECT_EQ(bh_base[TIMER_BH], nullptr);
}

std::string queue_log;
tq_entry *requeue_entry;
task_queue *requeue_queue;
void tq_note(void *data)
{
	queue_log += *(const char *)data;
}
void tq_requeue(void *data)
{
	tq_note(data);
	queue_task(requeue_entry, requeue_queue);
}

TEST_F(Softirq, TaskQueueRunsEachEntryOnceInOrder)
{
	DECLARE_TASK_QUEUE(q);
	static const char a = 'a', b = 'b', c = 'c';
	tq_entry ea = TQ_ENTRY_INITIALIZER(tq_note, (void *)&a);
	tq_entry eb = TQ_ENTRY_INITIALIZER(tq_requeue, (void *)&b);
	tq_entry ec = TQ_ENTRY_INITIALIZER(tq_note, (void *)&c);
	requeue_entry = &eb;
	requeue_queue = &q;
	queue_log.clear();
	EXPECT_EQ(queue_task(&ea, &q), 1);
	EXPECT_EQ(queue_task(&eb, &q), 1);
	EXPECT_EQ(queue_task(&ea, &q), 0); // already queued
	EXPECT_EQ(queue_task(&ec, &q), 1);
	run_task_queue(&q);
	EXPECT_EQ(queue_log, "abc");
	// b queued itself again: it waits for the next run.
	EXPECT_EQ(q.count(), 1u);
	EXPECT_EQ(ea.sync, 0u);
	EXPECT_EQ(eb.sync, 1u);
	requeue_entry = &ea; // from now on b queues a instead
	run_task_queue(&q);
	EXPECT_EQ(queue_log, "abcb");
	run_task_queue(&q);
	EXPECT_EQ(queue_log, "abcba");
	EXPECT_TRUE(q.empty());
}

TEST_F(Softirq, TimerQueueRunsFromItsBottomHalf)
{
	init_bh(TQUEUE_BH, tqueue_bh);
	static const char t = 't';
	tq_entry e = TQ_ENTRY_INITIALIZER(tq_note, (void *)&t);
	queue_log.clear();
	queue_task(&e, &tq_timer);
	mark_bh(TQUEUE_BH);
	do_softirq();
	EXPECT_EQ(queue_log, "t");
	EXPECT_TRUE(tq_timer.empty());
}
} // namespace
