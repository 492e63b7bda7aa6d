// The process table: the pid hash, the all-task list with the family links, and pid
// allocation with its wrap-around.
#include "host_kernel.h"

#include <tavro/sched.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

class process_table : public testing::Test {
protected:
	static constexpr int ntasks = 6;
	task tasks[ntasks];

	void SetUp() override
	{
		host::task_init(&init_task, 0);
		init_task.p_pptr = init_task.p_opptr = &init_task;
		for (pid_chain &b : pidhash)
			b.init();
		for (int i = 0; i < ntasks; i++)
			host::task_init(&tasks[i], 0);
		current = &init_task;
	}

	std::vector<task *> all_tasks()
	{
		std::vector<task *> v;
		task *p;
		for_each_task(p)
			v.push_back(p);
		return v;
	}
	void adopt(task *child, task *parent)
	{
		child->p_pptr = child->p_opptr = parent;
		link_task(child);
	}
};

TEST_F(process_table, pid_hash_buckets)
{
	EXPECT_EQ(pid_hashfn(1024), 4u);
	EXPECT_EQ(pid_hashfn(300), 301u);
	EXPECT_EQ(pid_hashfn(1), 1u);
	EXPECT_EQ(pid_hashfn(32767), (127u ^ 32767u) & 1023u);
}

TEST_F(process_table, hash_chain_insert_find_remove)
{
	// 4 and 1024 share bucket 4.
	tasks[0].pid = 4;
	tasks[1].pid = 1024;
	tasks[2].pid = 7;
	for (int i = 0; i < 3; i++)
		pid_hash_insert(&tasks[i]);
	EXPECT_EQ(pidhash[4].first, &tasks[1]) << "new entries go at the head";
	EXPECT_EQ(task_by_pid(4), &tasks[0]);
	EXPECT_EQ(task_by_pid(1024), &tasks[1]);
	EXPECT_EQ(task_by_pid(7), &tasks[2]);
	EXPECT_EQ(task_by_pid(5), nullptr);

	pid_hash_remove(&tasks[1]); // the head of a two-entry chain
	EXPECT_EQ(pidhash[4].first, &tasks[0]);
	EXPECT_EQ(task_by_pid(1024), nullptr);
	EXPECT_EQ(task_by_pid(4), &tasks[0]);
	pid_hash_remove(&tasks[0]);
	EXPECT_EQ(pidhash[4].first, nullptr) << "removing the only entry empties the bucket";
	pid_hash_remove(&tasks[2]);
	EXPECT_EQ(pidhash[7].first, nullptr);
}

TEST_F(process_table, family_links)
{
	EXPECT_TRUE(all_tasks().empty()) << "a walk with only the boot task visits nothing";

	task *parent = &tasks[0], *a = &tasks[1], *b = &tasks[2], *c = &tasks[3];
	adopt(parent, &init_task);
	adopt(a, parent);
	adopt(b, parent);
	adopt(c, parent);
	EXPECT_EQ(all_tasks(), (std::vector<task *>{parent, a, b, c})) << "new tasks at the tail";
	EXPECT_EQ(parent->p_cptr, c);
	EXPECT_EQ(c->p_osptr, b);
	EXPECT_EQ(b->p_osptr, a);
	EXPECT_EQ(a->p_osptr, nullptr);
	EXPECT_EQ(a->p_ysptr, b);
	EXPECT_EQ(c->p_ysptr, nullptr);

	unlink_task(b); // a middle child
	EXPECT_EQ(c->p_osptr, a);
	EXPECT_EQ(a->p_ysptr, c);
	unlink_task(c); // the youngest
	EXPECT_EQ(parent->p_cptr, a);
	EXPECT_EQ(a->p_ysptr, nullptr);
	EXPECT_EQ(all_tasks(), (std::vector<task *>{parent, a}));
	unlink_task(a); // the only one
	EXPECT_EQ(parent->p_cptr, nullptr);
}

TEST_F(process_table, reparent_to_init_moves_the_caller_to_the_reaper)
{
	task *reaper = &tasks[0], *creator = &tasks[1], *me = &tasks[2];
	adopt(reaper, &init_task);
	adopt(creator, &init_task);
	adopt(me, creator);
	me->nice = 5;
	me->policy = SCHED_RR;
	me->ptrace = PT_PTRACED;
	me->exit_signal = 0;
	me->rlim[RLIMIT_NOFILE] = {1, 1};
	init_task.rlim[RLIMIT_NOFILE] = {1024, 1024};
	child_reaper = reaper;
	current = me;

	reparent_to_init();
	EXPECT_EQ(me->p_pptr, reaper);
	EXPECT_EQ(me->p_opptr, reaper);
	EXPECT_EQ(reaper->p_cptr, me);
	EXPECT_EQ(creator->p_cptr, nullptr);
	EXPECT_EQ(me->exit_signal, 18); // SIGCHLD in this kernel's numbering
	EXPECT_EQ(me->nice, 0);
	EXPECT_EQ(me->policy, (u32)SCHED_OTHER);
	EXPECT_EQ(me->ptrace, 0u);
	EXPECT_EQ(me->cap_effective, 0xfffffeffu);
	EXPECT_EQ(me->rlim[RLIMIT_NOFILE].rlim_cur, 1024u);
	child_reaper = &init_task;
}

TEST_F(process_table, pid_allocation_wraps_past_ids_in_use)
{
	// Each of pid, process group, thread group and session keeps an id in use.
	struct {
		int pid, pgrp, tgid, session;
	} users[] = {{300, 1, 1, 1}, {1, 301, 1, 1}, {1, 1, 302, 1}, {1, 1, 1, 303}, {305, 1, 1, 1}};
	for (unsigned i = 0; i < sizeof(users) / sizeof(users[0]); i++) {
		tasks[i].pid = users[i].pid;
		tasks[i].pgrp = users[i].pgrp;
		tasks[i].tgid = users[i].tgid;
		tasks[i].session = users[i].session;
		adopt(&tasks[i], &init_task);
	}
	last_pid = 32767;
	EXPECT_EQ(get_pid(0), 304);
	EXPECT_EQ(get_pid(0), 306) << "305 is a pid";
	EXPECT_EQ(get_pid(0), 307);
}

TEST_F(process_table, pid_allocation_wraps_to_300_when_free)
{
	adopt(&tasks[0], &init_task);
	tasks[0].pid = tasks[0].pgrp = tasks[0].tgid = tasks[0].session = 1;
	last_pid = 32767;
	EXPECT_EQ(get_pid(0), 300);
	last_pid = 41;
	EXPECT_EQ(get_pid(CLONE_PID), 0) << "CLONE_PID gives the caller's own pid";
}

TEST_F(process_table, a_bounded_run_steps_over_a_higher_id)
{
	// After a walk, ids below the lowest one in use above last_pid are handed out without a
	// walk; reaching it starts a walk that skips it.
	adopt(&tasks[0], &init_task);
	tasks[0].pid = tasks[0].pgrp = tasks[0].tgid = tasks[0].session = 303;
	last_pid = 32767;
	EXPECT_EQ(get_pid(0), 300);
	EXPECT_EQ(get_pid(0), 301);
	EXPECT_EQ(get_pid(0), 302);
	EXPECT_EQ(get_pid(0), 304);
}

TEST_F(process_table, a_thread_group_id_in_use_is_never_handed_out)
{
	// The group's first task has gone; its id lives on as the others' thread-group id. The
	// bound found by the walk must stop short of it too, or the run after the walk hands it
	// out without looking.
	adopt(&tasks[0], &init_task);
	tasks[0].pid = tasks[0].pgrp = tasks[0].session = 1;
	tasks[0].tgid = 303;
	last_pid = 32767;
	EXPECT_EQ(get_pid(0), 300);
	EXPECT_EQ(get_pid(0), 301);
	EXPECT_EQ(get_pid(0), 302);
	EXPECT_EQ(get_pid(0), 304);
}

} // namespace
