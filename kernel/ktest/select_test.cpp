// In-kernel tests of select and poll on pipes: the time-outs in ticks of virtual time, the
// remaining time written back (or not, with the sticky personality), closed and negative
// descriptors, a wake-up from a registered queue, interruption by a signal, records spread
// over several pages, and the registrations all gone when the call returns.
#include "ktest.h"

#include <abi/poll.h>
#include <abi/resource.h>
#include <abi/signal.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/file.h>
#include <tavro/pipe.h>
#include <tavro/poll.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/timer.h>

namespace {

void sleep_ticks(long n)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(n);
}

// Returns at the start of a tick, so that a sleep of n ticks measures n.
void tick_edge()
{
	unsigned long j = jiffies;
	while (jiffies == j)
		;
}

void in_child(int (*fn)(void *))
{
	int pid = kernel_thread(fn, nullptr, CLONE_FS | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

pipe_state *state_of(int fd)
{
	file *f = fget((unsigned)fd);
	pipe_state *p = f->f_dentry->d_inode->i_pipe;
	fput(f);
	return p;
}

// A file of no filesystem and no poll operation, at the lowest free descriptor.
int plain_file()
{
	file *f = get_empty_filp();
	int fd = get_unused_fd();
	fd_install((unsigned)fd, f);
	return fd;
}

inline u32 bit(int fd)
{
	return 1u << fd;
}

// --- select --------------------------------------------------------------------------------------

struct select_case {
	long sec, usec;
	unsigned long ticks; // slept, with nothing to wait for
	long left_sec, left_usec;
};

int select_timeouts(void *)
{
	const select_case cases[] = {
		{0, 5000, 1, 0, 0},     // half a tick rounds up to one
		{0, 10000, 1, 0, 0},    // exactly one
		{0, 10001, 2, 0, 0},
		{0, 30000, 3, 0, 0},
		{0, 0, 0, 0, 0},        // no wait at all
	};
	for (const select_case &c : cases) {
		timeval tv = {c.sec, c.usec};
		tick_edge();
		unsigned long start = jiffies;
		KT_EXPECT_EQ(sys_select(0, nullptr, nullptr, nullptr, &tv), 0);
		unsigned long slept = jiffies - start;
		if (slept != c.ticks)
			ktest_fail(__FILE__, __LINE__, "select %ld.%06ld slept %lu ticks, not %lu", c.sec,
				   c.usec, slept, c.ticks);
		KT_EXPECT_EQ(tv.tv_sec, c.left_sec);
		KT_EXPECT_EQ(tv.tv_usec, c.left_usec);
	}
	timeval bad = {0, -1};
	KT_EXPECT_EQ(sys_select(0, nullptr, nullptr, nullptr, &bad), -EINVAL);
	bad = {-1, 0};
	KT_EXPECT_EQ(sys_select(0, nullptr, nullptr, nullptr, &bad), -EINVAL);
	KT_EXPECT_EQ(sys_select(-1, nullptr, nullptr, nullptr, nullptr), -EINVAL);
	return 0;
}

KTEST(select_timeouts_sleep_whole_ticks_and_write_back)
{
	in_child(select_timeouts);
}

int writer_after_three_ticks(void *arg)
{
	sleep_ticks(3);
	sys_write((unsigned)(long)arg, "x", 1);
	return 0;
}

int select_on_pipes(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	int plain = plain_file();
	u32 in, out, ex;

	// A closed descriptor refuses the whole call, even when others are ready.
	sys_close(20);
	in = bit(fd[0]) | bit(20);
	out = bit(fd[1]);
	timeval zero = {0, 0};
	KT_EXPECT_EQ(sys_select(21, &in, &out, nullptr, &zero), -EBADF);
	KT_EXPECT_EQ(in, bit(fd[0]) | bit(20)); // the sets are left alone

	// A file without poll operation is readable and writable: it counts twice.
	in = out = bit(plain);
	ex = bit(plain);
	KT_EXPECT_EQ(sys_select(plain + 1, &in, &out, &ex, &zero), 2);
	KT_EXPECT_EQ(in, bit(plain));
	KT_EXPECT_EQ(out, bit(plain));
	KT_EXPECT_EQ(ex, 0);

	// An empty pipe: only its write end is ready.
	in = bit(fd[0]);
	out = bit(fd[1]);
	KT_EXPECT_EQ(sys_select(fd[1] + 1, &in, &out, nullptr, &zero), 1);
	KT_EXPECT_EQ(in, 0);
	KT_EXPECT_EQ(out, bit(fd[1]));

	// Waiting on the read end: a write from another thread after three ticks wakes the
	// caller, and the time left is written back.
	int pid = kernel_thread(writer_after_three_ticks, (void *)(long)fd[1],
				CLONE_FS | CLONE_FILES | SIGCHLD);
	in = bit(fd[0]);
	timeval tv = {1, 0};
	tick_edge();
	KT_EXPECT_EQ(sys_select(fd[0] + 1, &in, nullptr, nullptr, &tv), 1);
	KT_EXPECT_EQ(in, bit(fd[0]));
	KT_EXPECT_EQ(tv.tv_sec, 0);
	KT_EXPECT(tv.tv_usec >= 960000 && tv.tv_usec <= 970000 && tv.tv_usec % 10000 == 0);
	// Every registration is gone with the call.
	KT_EXPECT(!waitqueue_active(&state_of(fd[0])->wait));
	sys_wait4(pid, nullptr, 0, nullptr);

	// With the sticky personality the time-out stays as given.
	u32 saved = current->personality;
	current->personality |= 0x4000000;
	tv = {1, 250000};
	in = bit(fd[0]);
	KT_EXPECT_EQ(sys_select(fd[0] + 1, &in, nullptr, nullptr, &tv), 1);
	KT_EXPECT_EQ(tv.tv_sec, 1);
	KT_EXPECT_EQ(tv.tv_usec, 250000);
	current->personality = saved;

	// The largest time-out in seconds with a huge microsecond count is clamped to the
	// longest sleep, never wrapped round to a negative one.
	tv = {21474834, 0x7fffffff};
	in = bit(fd[0]);
	KT_EXPECT_EQ(sys_select(fd[0] + 1, &in, nullptr, nullptr, &tv), 1);
	KT_EXPECT_EQ(tv.tv_sec, 21474836);
	KT_EXPECT_EQ(tv.tv_usec, 470000);
	// Beyond it there is no limit at all: the same clamped value.
	tv = {21474835, 0};
	in = bit(fd[0]);
	KT_EXPECT_EQ(sys_select(fd[0] + 1, &in, nullptr, nullptr, &tv), 1);
	KT_EXPECT_EQ(tv.tv_sec, 21474836);

	// No writer: the read end reports hang-up as readable.
	char c;
	sys_read((unsigned)fd[0], &c, 1);
	sys_close((unsigned)fd[1]);
	in = bit(fd[0]);
	KT_EXPECT_EQ(sys_select(fd[0] + 1, &in, nullptr, nullptr, &zero), 1);
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)plain);
	return 0;
}

KTEST(select_on_pipes_bad_descriptors_and_wake_up)
{
	in_child(select_on_pipes);
}

// --- poll ----------------------------------------------------------------------------------------

struct poll_case {
	long timeout;
	unsigned long ticks;
};

int poll_timeouts(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	pollfd p = {fd[0], POLLIN, 0x7777};
	// Milliseconds round up to ticks, plus one.
	const poll_case cases[] = {{0, 0}, {1, 2}, {10, 2}, {11, 3}, {30, 4}};
	for (const poll_case &c : cases) {
		tick_edge();
		unsigned long start = jiffies;
		KT_EXPECT_EQ(sys_poll(&p, 1, c.timeout), 0);
		unsigned long slept = jiffies - start;
		if (slept != c.ticks)
			ktest_fail(__FILE__, __LINE__, "poll %ld ms slept %lu ticks, not %lu", c.timeout,
				   slept, c.ticks);
		KT_EXPECT_EQ(p.revents, 0);
	}
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
	return 0;
}

KTEST(poll_timeouts_round_up_to_ticks_plus_one)
{
	in_child(poll_timeouts);
}

int poll_records(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	sys_close(30);
	pollfd p[4] = {
		{fd[0], POLLIN, 0},
		{-1, POLLIN, 0x5555},            // ignored: no events, not counted
		{30, POLLIN, 0},                 // closed: POLLNVAL, counted
		{fd[1], POLLIN | POLLOUT, 0},
	};
	KT_EXPECT_EQ(sys_poll(p, 4, -1), 2);
	KT_EXPECT_EQ(p[0].revents, 0);
	KT_EXPECT_EQ(p[1].revents, 0);
	KT_EXPECT_EQ(p[2].revents, POLLNVAL);
	KT_EXPECT_EQ(p[3].revents, POLLOUT);
	KT_EXPECT_EQ(p[0].fd, fd[0]); // only the returned events are written back
	KT_EXPECT_EQ(p[3].events, POLLIN | POLLOUT);

	// Hang-up and error are reported though nobody asked for them.
	sys_write((unsigned)fd[1], "ab", 2);
	sys_close((unsigned)fd[1]);
	pollfd q = {fd[0], POLLPRI, 0};
	KT_EXPECT_EQ(sys_poll(&q, 1, 0), 1);
	KT_EXPECT_EQ(q.revents, POLLHUP);

	// 1000 records take two pages, the second one partly; the last is a closed descriptor.
	static pollfd many[1000];
	for (pollfd &m : many)
		m = {fd[0], POLLIN, 0};
	many[999].fd = 30;
	KT_EXPECT_EQ(sys_poll(many, 1000, 100), 1000);
	int readable = 0;
	for (int k = 0; k < 999; k++)
		readable += many[k].revents == (POLLIN | POLLHUP);
	KT_EXPECT_EQ(readable, 999);
	KT_EXPECT_EQ(many[999].revents, POLLNVAL);

	// More records than the task may have files: refused before anything is allocated.
	unsigned limit = current->rlim[RLIMIT_NOFILE].rlim_cur;
	KT_EXPECT_EQ(sys_poll(nullptr, limit + 1, 0), -EINVAL);
	KT_EXPECT_EQ(sys_poll(nullptr, 1048577, 0), -EINVAL);
	KT_EXPECT_EQ(sys_poll(nullptr, 0, 0), 0);
	sys_close((unsigned)fd[0]);
	return 0;
}

KTEST(poll_records_closed_negative_and_spread_over_pages)
{
	in_child(poll_records);
}

// --- interruption ------------------------------------------------------------------------------

struct waiter_args {
	int fd;
	bool use_poll;
	task *volatile tsk;
	volatile long result;
};

int waiter(void *arg)
{
	auto *a = static_cast<waiter_args *>(arg);
	a->tsk = current;
	if (a->use_poll) {
		pollfd p = {a->fd, POLLIN, 0};
		a->result = sys_poll(&p, 1, -1);
	} else {
		u32 in = bit(a->fd);
		a->result = sys_select(a->fd + 1, &in, nullptr, nullptr, nullptr);
	}
	return 0;
}

int interrupted(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	for (int k = 0; k < 2; k++) {
		bool use_poll = k == 1;
		static waiter_args a;
		a = {fd[0], use_poll, nullptr, 99};
		int pid = kernel_thread(waiter, &a, CLONE_FS | CLONE_FILES | SIGCHLD);
		sleep_ticks(3);
		KT_EXPECT(a.tsk && a.tsk->state == TASK_INTERRUPTIBLE);
		KT_EXPECT_EQ(a.result, 99);
		// Registered on the pipe's queue while it sleeps.
		KT_EXPECT(waitqueue_active(&state_of(fd[0])->wait));
		send_sig(SIGUSR1, a.tsk, 1);
		unsigned status = 1;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		// select asks for a restart when no handler runs; poll gives EINTR.
		KT_EXPECT_EQ(a.result, use_poll ? -EINTR : -ERESTARTNOHAND);
		KT_EXPECT(!waitqueue_active(&state_of(fd[0])->wait));
	}
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
	return 0;
}

KTEST(select_and_poll_interrupted_by_a_signal)
{
	in_child(interrupted);
}

} // namespace
