// The queueing rules of pending signals: one pending instance of an ordinary signal with its
// first info, one entry per sending of a real-time signal, what a full queue drops and what it
// refuses, the info bytes an entry carries, and the discards of stop and continue.
#include "host_sigqueue.h"

#include <gtest/gtest.h>

namespace {
using namespace hq;

class signal_queue : public testing::Test {
protected:
	void SetUp() override
	{
		cache_dry = false;
		set_max_queued(1024);
	}
	void TearDown() override
	{
		q.reset();
		EXPECT_EQ(entries_live, 0);
		EXPECT_EQ(queued(), 0);
	}
	std::unique_ptr<hq::list> q = std::make_unique<hq::list>();
	int length()
	{
		bool tail_ok = false;
		int n = q->length(&tail_ok);
		EXPECT_TRUE(tail_ok) << "the tail points at the last entry's next field";
		return n;
	}
};

info from_pid(int pid, int code = si_user)
{
	info i;
	i.code = code;
	i.pid = pid;
	i.uid = 500;
	return i;
}

TEST_F(signal_queue, a_second_ordinary_signal_keeps_the_first_senders_info)
{
	EXPECT_EQ(q->queue(sigint, from::record, from_pid(101)), 0);
	EXPECT_EQ(q->queue(sigint, from::record, from_pid(202)), 1);
	EXPECT_EQ(length(), 1);

	info got;
	EXPECT_EQ(q->collect(sigint, got), 1);
	EXPECT_EQ(got.pid, 101);
	EXPECT_FALSE(q->pending(sigint));
	EXPECT_EQ(q->collect(sigint, got), 0);
}

TEST_F(signal_queue, a_real_time_signal_sent_twice_is_delivered_twice_in_order)
{
	EXPECT_EQ(q->queue(40, from::record, from_pid(101, -1)), 0);
	EXPECT_EQ(q->queue(40, from::record, from_pid(202, -1)), 0);
	EXPECT_EQ(length(), 2);
	EXPECT_EQ(queued(), 2);

	info got;
	ASSERT_EQ(q->collect(40, got), 1);
	EXPECT_EQ(got.pid, 101);
	EXPECT_TRUE(q->pending(40)) << "the bit stays while an entry remains";
	ASSERT_EQ(q->collect(40, got), 1);
	EXPECT_EQ(got.pid, 202);
	EXPECT_FALSE(q->pending(40));
	EXPECT_EQ(length(), 0);
}

TEST_F(signal_queue, the_sender_forms_of_the_info)
{
	struct {
		from f;
		int code, pid, uid;
	} cases[] = {
		{from::current_task, si_user, 77, 1000},
		{from::kernel, si_kernel, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.code);
		ASSERT_EQ(q->send(sigusr1, c.f), 0);
		info got;
		ASSERT_EQ(q->collect(sigusr1, got, 0x5a), 1);
		EXPECT_EQ(got.signo, sigusr1);
		EXPECT_EQ(got.code, c.code);
		EXPECT_EQ(got.err, 0);
		EXPECT_EQ(got.pid, c.pid);
		EXPECT_EQ(got.uid, c.uid);
	}
}

// Only a user-queued info (negative code) is all the sender's; any other carries 32 bytes.
TEST_F(signal_queue, an_entry_carries_128_bytes_only_for_a_user_queued_info)
{
	for (int code : {-1, si_user, si_kernel}) {
		SCOPED_TRACE(code);
		info i = from_pid(5, code);
		i.pad10 = 0x1234; // offset 52
		ASSERT_EQ(q->send(sigusr2, from::record, i), 0);
		info got;
		ASSERT_EQ(q->collect(sigusr2, got), 1);
		EXPECT_EQ(got.pid, 5);
		EXPECT_EQ(got.pad10, code < 0 ? 0x1234 : 0);
	}
}

TEST_F(signal_queue, a_full_queue_drops_the_info_of_kill_but_refuses_a_queued_real_time_info)
{
	set_max_queued(0);
	// kill of signal 40: still pending, read back as number only.
	EXPECT_EQ(q->send(40, from::current_task), 0);
	EXPECT_TRUE(q->pending(40));
	info got;
	ASSERT_EQ(q->collect(40, got, 0x5a), 1);
	EXPECT_EQ(got.signo, 40);
	EXPECT_EQ(got.code, 0);
	EXPECT_EQ(got.pid, 0);
	EXPECT_FALSE(q->pending(40));

	// sigqueueinfo of signal 40 (a negative code): refused, the set unchanged.
	EXPECT_EQ(q->send(40, from::record, from_pid(3, -1)), -eagain);
	EXPECT_FALSE(q->pending(40));
	// A kernel-made record of a real-time signal too; an ordinary signal never fails.
	EXPECT_EQ(q->send(41, from::record, from_pid(0, si_kernel)), -eagain);
	EXPECT_EQ(q->send(sigterm, from::record, from_pid(3, -1)), 0);
	EXPECT_TRUE(q->pending(sigterm));
	EXPECT_EQ(length(), 0);
}

TEST_F(signal_queue, an_allocation_failure_is_treated_as_a_full_queue)
{
	cache_dry = true;
	EXPECT_EQ(q->send(50, from::record, from_pid(3, -1)), -eagain);
	EXPECT_EQ(q->send(50, from::kernel), 0);
	EXPECT_TRUE(q->pending(50));
	EXPECT_EQ(queued(), 0);
}

// Taking entries from the middle and the end keeps the tail right, so later sends append.
TEST_F(signal_queue, removal_keeps_the_tail_for_later_sends)
{
	for (int sig : {40, 41, 40, 42})
		ASSERT_EQ(q->send(sig, from::kernel), 0);
	EXPECT_EQ(q->remove(40), 1);
	EXPECT_EQ(length(), 2);
	EXPECT_EQ(q->remove(40), 0);
	info got;
	ASSERT_EQ(q->collect(42, got), 1); // the last entry
	EXPECT_EQ(length(), 1);
	ASSERT_EQ(q->send(43, from::kernel), 0);
	EXPECT_EQ(length(), 2);
	ASSERT_EQ(q->collect(41, got), 1); // the head
	ASSERT_EQ(q->collect(43, got), 1);
	EXPECT_EQ(got.signo, 43);
	EXPECT_EQ(length(), 0);
}

TEST_F(signal_queue, continue_discards_the_stops_and_a_stop_discards_continue)
{
	for (int sig : {sigstop, sigtstp, sigttin, sigttou, sigusr1})
		q->send(sig, from::kernel);
	q->discard_for_stop(sigcont);
	for (int sig : {sigstop, sigtstp, sigttin, sigttou})
		EXPECT_FALSE(q->pending(sig)) << sig;
	EXPECT_TRUE(q->pending(sigusr1));
	EXPECT_EQ(length(), 1);

	for (int stop : {sigstop, sigtstp, sigttin, sigttou}) {
		q->send(sigcont, from::kernel);
		q->discard_for_stop(stop);
		EXPECT_FALSE(q->pending(sigcont)) << stop;
	}
	q->send(sigstop, from::kernel);
	q->discard_for_stop(sigkill);
	EXPECT_FALSE(q->pending(sigstop));
}

// The sender's view of an action: 0 dropped, 1 sent, -1 a default that kills or stops.
TEST(signal_type, by_action_and_number)
{
	struct {
		int sig;
		unsigned handler;
		int type;
	} cases[] = {
		{sigusr1, 0x400000, 1}, {sigchld, sig_ign, 1},  {sigusr1, sig_ign, 0},
		{sigcont, sig_dfl, 0},  {sigwinch, sig_dfl, 0}, {sigchld, sig_dfl, 0},
		{sigurg, sig_dfl, 0},   {sigtstp, sig_dfl, 1},  {sigttin, sig_dfl, 1},
		{sigttou, sig_dfl, 1},  {sigstop, sig_dfl, -1}, {sigterm, sig_dfl, -1},
		{sigpwr, sig_dfl, -1},  {40, sig_dfl, -1},      {128, sig_ign, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(signal_type(c.sig, c.handler), c.type) << c.sig << " " << c.handler;
	EXPECT_EQ(signal_type(sigterm, ~0u), 0) << "no table";
}

} // namespace
