// The reader-writer semaphore's queue rules: who takes the lock at once, who queues, and whom
// a release grants the lock to. Each task's request goes through the queueing step of the down
// paths; a queued task is "asleep" until a release grants it and wakes it.
#include "host_kernel.h"

#include <tavro/sched.h>

#include <tavro/rwsem.h>

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

namespace {

class rwsem_queue : public testing::Test {
protected:
	static constexpr int ntasks = 8;
	rwsem sem;
	task tasks[ntasks];
	rwsem_waiter waiters[ntasks];

	void SetUp() override
	{
		init_rwsem(&sem);
		for (int i = 0; i < ntasks; i++)
			host::task_init(&tasks[i], 100 + i);
		host::woken.clear();
	}

	// Task i asks; true when it holds the lock at once.
	bool read(int i)
	{
		current = &tasks[i];
		return rwsem_read_or_queue(&sem, &waiters[i]);
	}
	bool write(int i)
	{
		current = &tasks[i];
		return rwsem_write_or_queue(&sem, &waiters[i]);
	}
	// The tasks the release woke, by index.
	std::vector<int> woken()
	{
		std::vector<int> v;
		for (task *t : host::woken)
			v.push_back(t - tasks);
		host::woken.clear();
		return v;
	}
	std::vector<int> queued()
	{
		std::vector<int> v;
		for (list_node *n = sem.wait_list.next; n != &sem.wait_list; n = n->next)
			v.push_back(rwsem_waiter_list::item_of(n) - waiters);
		return v;
	}
	bool granted(int i) { return waiters[i].flags == 0; }
};

TEST_F(rwsem_queue, a_queued_writer_holds_off_later_readers)
{
	ASSERT_TRUE(read(0));
	ASSERT_TRUE(read(1));
	EXPECT_EQ(sem.activity, 2);
	EXPECT_FALSE(write(2));
	EXPECT_EQ(tasks[2].state, TASK_UNINTERRUPTIBLE);
	EXPECT_FALSE(read(3)) << "a reader must not pass a queued writer";
	EXPECT_EQ(queued(), (std::vector<int>{2, 3}));

	__up_read(&sem);
	EXPECT_EQ(woken(), std::vector<int>{});
	EXPECT_EQ(sem.activity, 1);

	__up_read(&sem);
	EXPECT_EQ(woken(), std::vector<int>{2});
	EXPECT_TRUE(granted(2));
	EXPECT_EQ(sem.activity, -1);
	EXPECT_EQ(queued(), std::vector<int>{3});

	__up_write(&sem);
	EXPECT_EQ(woken(), std::vector<int>{3});
	EXPECT_EQ(sem.activity, 1);
	EXPECT_EQ(queued(), std::vector<int>{});
}

TEST_F(rwsem_queue, a_writer_release_wakes_the_readers_up_to_the_next_writer)
{
	ASSERT_TRUE(write(0));
	EXPECT_FALSE(read(1));
	EXPECT_FALSE(read(2));
	EXPECT_FALSE(write(3));
	EXPECT_FALSE(read(4));

	__up_write(&sem);
	EXPECT_EQ(woken(), (std::vector<int>{1, 2}));
	EXPECT_EQ(sem.activity, 2);
	EXPECT_EQ(queued(), (std::vector<int>{3, 4}));
	EXPECT_FALSE(granted(3));
	EXPECT_FALSE(granted(4));
}

TEST_F(rwsem_queue, a_writer_release_hands_over_to_a_queued_writer)
{
	ASSERT_TRUE(write(0));
	EXPECT_FALSE(write(1));
	EXPECT_FALSE(read(2));
	__up_write(&sem);
	EXPECT_EQ(woken(), std::vector<int>{1});
	EXPECT_EQ(sem.activity, -1);
	EXPECT_EQ(queued(), std::vector<int>{2});
}

TEST_F(rwsem_queue, a_writer_waits_for_a_reader_and_a_free_lock_is_taken_at_once)
{
	EXPECT_TRUE(write(0));
	EXPECT_EQ(sem.activity, -1);
	__up_write(&sem);
	EXPECT_EQ(sem.activity, 0);
	EXPECT_TRUE(read(1));
	EXPECT_FALSE(write(2));
	__up_read(&sem);
	EXPECT_EQ(woken(), std::vector<int>{2});
	EXPECT_EQ(sem.activity, -1);
}

// Random runs against a model that states the rules in terms of holders: a request is granted
// at once only when nobody waits and the holders allow it; when the lock becomes free, the
// first waiter gets it, and a reader brings along every reader behind it up to the next writer.
TEST_F(rwsem_queue, random_runs_follow_the_first_come_first_served_model)
{
	for (unsigned seed = 1; seed <= 50; seed++) {
		SetUp();
		std::mt19937 rng(seed);
		std::set<int> readers;
		int writer = -1;
		std::deque<std::pair<int, bool>> waiting; // task, wants to write
		enum { idle, holding, asleep } st[ntasks] = {};

		for (int step = 0; step < 200; step++) {
			int i = rng() % ntasks;
			if (st[i] == idle) {
				bool w = rng() % 3 == 0;
				bool now = w ? write(i) : read(i);
				bool expect_now = waiting.empty() &&
						  (w ? writer < 0 && readers.empty() : writer < 0);
				ASSERT_EQ(now, expect_now) << "seed " << seed << " step " << step;
				if (now) {
					st[i] = holding;
					if (w)
						writer = i;
					else
						readers.insert(i);
				} else {
					st[i] = asleep;
					waiting.push_back({i, w});
				}
			} else if (st[i] == holding) {
				if (writer == i) {
					writer = -1;
					__up_write(&sem);
				} else {
					readers.erase(i);
					__up_read(&sem);
				}
				st[i] = idle;
				std::vector<int> expect;
				if (writer < 0 && readers.empty() && !waiting.empty()) {
					if (waiting.front().second) {
						writer = waiting.front().first;
						expect.push_back(writer);
						waiting.pop_front();
					} else {
						while (!waiting.empty() && !waiting.front().second) {
							readers.insert(waiting.front().first);
							expect.push_back(waiting.front().first);
							waiting.pop_front();
						}
					}
				}
				std::vector<int> got = woken();
				ASSERT_EQ(got, expect) << "seed " << seed << " step " << step;
				for (int k : got) {
					ASSERT_TRUE(granted(k));
					st[k] = holding;
				}
			}
			int activity = writer >= 0 ? -1 : (int)readers.size();
			ASSERT_EQ(sem.activity, activity) << "seed " << seed << " step " << step;
		}
	}
}

} // namespace
