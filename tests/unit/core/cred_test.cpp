// The user and group id calls: who may change which id to what, how the saved and filesystem
// ids follow, and what happens to the capability sets after a change.
#include "core_fakes.h"

#include <tavro/cred.h>
#include <tavro/mm.h>
#include <tavro/sched.h>
#include <tavro/user.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr unsigned all_caps = 0xFFFFFEFF; // every capability but 8, as the boot task has them
constexpr unsigned no_caps = 0;
constexpr unsigned only_setuid = 1u << CAP_SETUID;
constexpr unsigned only_setgid = 1u << CAP_SETGID;
constexpr unsigned fs_caps = 0x1f; // chown, the two access overrides, owner, set-id

// The order is real, effective, saved, filesystem; the braced values in the tables below depend on
// it.
struct ids {
	int r, e, s, fs;
	bool operator==(const ids &) const = default;
};
// Comparing these strings instead of the structs makes a failed check print both states in
// readable form: {500, 600, 700, 600} shows as 500/600/700/600.
std::string show(const ids &i)
{
	return std::to_string(i.r) + "/" + std::to_string(i.e) + "/" + std::to_string(i.s) + "/" +
	       std::to_string(i.fs);
}

class cred : public ::testing::Test {
protected:
	void SetUp() override { core_fakes::reset(); }
	void TearDown() override
	{
		// A test that has already released its task leaves a null user, and a second release would
		// go through that pointer.
		if (current->user)
			core_fakes::release_current();
	}
	// Puts the same four ids on the user and the group side and the same bits in both capability
	// sets. A test that wants a different permitted set stores it afterwards.
	void start(ids i, unsigned caps, bool keep = false)
	{
		core_fakes::make_current(&host_task, i.r, i.e, i.s, i.fs, caps);
		// Has to follow make_current, which turns keep-capabilities off.
		host_task.keep_capabilities = keep;
	}
	ids uids() const { return {current->uid, current->euid, current->suid, current->fsuid}; }
	ids gids() const { return {current->gid, current->egid, current->sgid, current->fsgid}; }
};

// One call on a task in a given state, and the state it leaves.
struct uid_case {
	// A row is independent of its neighbours, because the whole starting state is given. For a
	// refused call the state after repeats the state before, so the row also proves that nothing
	// was half changed.
	const char *what;
	ids before;
	unsigned effective, permitted;
	bool keep;
	long (*call)(int, int, int);
	// An argument of -1 leaves that id alone in setreuid and setresuid. Arguments that the call
	// does not take are written as 0 and dropped by the wrapper.
	int a, b, c;
	long result;
	ids after;
	unsigned effective_after, permitted_after;
};

// The wrappers give the three calls one signature, so that a table row can hold any of them as a
// plain function pointer.
long setuid_(int a, int, int) { return sys_setuid(a); }
long setreuid_(int a, int b, int) { return sys_setreuid(a, b); }
long setresuid_(int a, int b, int c) { return sys_setresuid(a, b, c); }

// Two rules need care. In setreuid the saved uid takes the new effective uid if a real uid is
// given or the effective one is set to something other than the old real uid: from {500, 600, 700,
// 600}, (-1, 700) saves 700, but (-1, 500) keeps 700. The permitted set is lost when the last 0
// among real, effective and saved goes, unless keep-capabilities is on: from {500, 0, 0, 0}, (-1,
// 500) leaves a saved 0 and the set, while (500, 500) empties it.
const uid_case uid_cases[] = {
	// setuid without privilege: only to the real or saved uid; only effective and fs change.
	{"unprivileged setuid to the saved uid", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setuid_, 700, 0, 0, 0, {500, 700, 700, 700}, no_caps, no_caps},
	{"unprivileged setuid to the real uid", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setuid_, 500, 0, 0, 0, {500, 500, 700, 500}, no_caps, no_caps},
	{"unprivileged setuid to the effective uid alone",
	 {500, 600, 700, 600}, no_caps, no_caps, false,
	 setuid_, 600, 0, 0, -K_EPERM, {500, 600, 700, 600}, no_caps, no_caps},
	{"unprivileged setuid to another uid", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setuid_, 800, 0, 0, -K_EPERM, {500, 600, 700, 600}, no_caps, no_caps},
	// A set-user-id-root program giving up root.
	{"setuid by a set-user-id-root program", {500, 0, 0, 0}, all_caps, all_caps, false,
	 setuid_, 500, 0, 0, 0, {500, 500, 500, 500}, no_caps, no_caps},
	{"the same with keep-capabilities", {500, 0, 0, 0}, all_caps, all_caps, true,
	 setuid_, 500, 0, 0, 0, {500, 500, 500, 500}, no_caps, all_caps},
	{"root setuid to a user", {0, 0, 0, 0}, all_caps, all_caps, false,
	 setuid_, 1000, 0, 0, 0, {1000, 1000, 1000, 1000}, no_caps, no_caps},
	// Privilege without root: no id was 0, so the sets stay.
	{"setuid by a non-root holder of the setuid capability",
	 {500, 500, 500, 500}, only_setuid, only_setuid, false,
	 setuid_, 42, 0, 0, 0, {42, 42, 42, 42}, only_setuid, only_setuid},
	// Back to a saved root: the effective set becomes the permitted one.
	{"setuid back to a saved root", {500, 500, 0, 500}, no_caps, 0x1234, false,
	 setuid_, 0, 0, 0, 0, {500, 0, 0, 0}, 0x1234, 0x1234},
	// setreuid: real from real or effective, effective from any of the three.
	{"setreuid of the effective uid to the saved one",
	 {500, 600, 700, 600}, no_caps, no_caps, false,
	 setreuid_, -1, 700, 0, 0, {500, 700, 700, 700}, no_caps, no_caps},
	{"setreuid of the effective uid to the real one keeps the saved",
	 {500, 600, 700, 600}, no_caps, no_caps, false,
	 setreuid_, -1, 500, 0, 0, {500, 500, 700, 500}, no_caps, no_caps},
	{"setreuid of the real uid to the effective one sets the saved",
	 {500, 600, 700, 600}, no_caps, no_caps, false,
	 setreuid_, 600, -1, 0, 0, {600, 600, 600, 600}, no_caps, no_caps},
	{"setreuid swapping real and effective", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setreuid_, 600, 500, 0, 0, {600, 500, 500, 500}, no_caps, no_caps},
	{"setreuid of the real uid to the saved one", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setreuid_, 700, -1, 0, -K_EPERM, {500, 600, 700, 600}, no_caps, no_caps},
	{"setreuid of the effective uid to another", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setreuid_, -1, 800, 0, -K_EPERM, {500, 600, 700, 600}, no_caps, no_caps},
	{"setreuid -1 -1 changes nothing", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setreuid_, -1, -1, 0, 0, {500, 600, 700, 600}, no_caps, no_caps},
	// A saved root keeps the permitted set; only the effective set goes.
	{"set-user-id-root setreuid of the effective uid to the real one",
	 {500, 0, 0, 0}, all_caps, all_caps, false,
	 setreuid_, -1, 500, 0, 0, {500, 500, 0, 500}, no_caps, all_caps},
	{"set-user-id-root setreuid of both", {500, 0, 0, 0}, all_caps, all_caps, false,
	 setreuid_, 500, 500, 0, 0, {500, 500, 500, 500}, no_caps, no_caps},
	// setresuid: each to one of the three current ids unless privileged.
	{"unprivileged setresuid permuting the ids", {500, 600, 700, 600}, no_caps, no_caps, false,
	 setresuid_, 700, 500, 600, 0, {700, 500, 600, 500}, no_caps, no_caps},
	{"unprivileged setresuid of the saved uid to another",
	 {500, 600, 700, 600}, no_caps, no_caps, false,
	 setresuid_, -1, -1, 800, -K_EPERM, {500, 600, 700, 600}, no_caps, no_caps},
	{"root setresuid to three users", {0, 0, 0, 0}, all_caps, all_caps, false,
	 setresuid_, 1, 2, 3, 0, {1, 2, 3, 2}, no_caps, no_caps},
	{"the same with keep-capabilities", {0, 0, 0, 0}, all_caps, all_caps, true,
	 setresuid_, 1, 2, 3, 0, {1, 2, 3, 2}, no_caps, all_caps},
	{"root setresuid of the effective uid alone", {0, 0, 0, 0}, all_caps, all_caps, false,
	 setresuid_, -1, 5, -1, 0, {0, 5, 0, 5}, no_caps, all_caps},
	{"setresuid back to an effective root", {0, 5, 0, 5}, no_caps, 0x1234, false,
	 setresuid_, -1, 0, -1, 0, {0, 0, 0, 0}, 0x1234, 0x1234},
};

TEST_F(cred, uid_transitions)
{
	for (const uid_case &c : uid_cases) {
		SCOPED_TRACE(c.what);
		start(c.before, c.effective, c.keep);
		// start gave both sets the effective value; the rows that return to root need a permitted
		// set that differs, such as 0x1234 against none.
		current->cap_permitted = c.permitted;
		EXPECT_EQ(c.call(c.a, c.b, c.c), c.result);
		EXPECT_EQ(show(uids()), show(c.after));
		EXPECT_EQ(current->cap_effective, c.effective_after);
		EXPECT_EQ(current->cap_permitted, c.permitted_after);
		// The next start overwrites the user pointer, so without this release each row would leave
		// a process count behind on its last user's record.
		core_fakes::release_current();
	}
}

TEST_F(cred, a_real_uid_change_moves_the_process_count)
{
	start({0, 0, 0, 0}, all_caps);
	user_account *root = current->user;
	// Only the difference is checked below, so the test does not depend on what root's record
	// counted before.
	int root_processes = root->processes;
	ASSERT_EQ(sys_setuid(1000), 0);
	ASSERT_NE(current->user, root);
	EXPECT_EQ(current->user->uid, 1000);
	// A count left on uid 1000 by another test would show up here as more than 1.
	EXPECT_EQ(current->user->processes, 1);
	EXPECT_EQ(root->processes, root_processes - 1);
	// Uid 1000 is none of the task's ids, so the call needed the setuid capability, and using it
	// marks the task.
	EXPECT_TRUE(current->flags & PF_SUPERPRIV);
}

TEST_F(cred, no_user_record_gives_eagain_and_changes_nothing)
{
	// The plus sign turns each lambda into a function pointer, which gives the list a single
	// element type. Uid 1001 must have no record yet, since an existing one would be found without
	// asking the cache for memory.
	for (auto call : {+[] { return sys_setuid(1001); }, +[] { return sys_setreuid(1001, -1); },
			  +[] { return sys_setresuid(1001, 1001, 1001); }}) {
		start({0, 0, 0, 0}, all_caps);
		user_account *root = current->user;
		// Switched on only after start, which may itself need a new record, and off again before
		// the next round for the same reason.
		core_fakes::uid_cache_fails = true;
		EXPECT_EQ(call(), -K_EAGAIN);
		core_fakes::uid_cache_fails = false;
		EXPECT_EQ(show(uids()), show({0, 0, 0, 0}));
		EXPECT_EQ(current->user, root);
		EXPECT_EQ(current->cap_effective, all_caps);
		core_fakes::release_current();
	}
}

TEST_F(cred, only_an_effective_uid_change_clears_dumpable)
{
	start({500, 600, 700, 600}, no_caps);
	// 600 differs from the real uid 500, which is why it is stored as the saved uid. The task
	// changes, yet its effective uid does not, so dumpable has to survive.
	ASSERT_EQ(sys_setreuid(-1, 600), 0); // the saved uid becomes 600, the effective one stays
	EXPECT_EQ(current->mm->dumpable, 1u);
	// 500 is the real uid, so no privilege is needed, and the effective uid moves from 600 to 500.
	ASSERT_EQ(sys_setuid(500), 0);
	EXPECT_EQ(current->mm->dumpable, 0u);
}

TEST_F(cred, setfsuid_returns_the_old_filesystem_uid)
{
	start({500, 600, 700, 600}, no_caps);
	// 12345 is none of the task's ids, so the change is refused. The call reports no error: it
	// returns the old uid 600 either way, and only the ids show the refusal.
	EXPECT_EQ(sys_setfsuid(12345), 600);
	EXPECT_EQ(show(uids()), show({500, 600, 700, 600}));
	EXPECT_EQ(current->mm->dumpable, 1u);
	EXPECT_EQ(sys_setfsuid(700), 600);
	// The returned 700 proves that the call before it took effect.
	EXPECT_EQ(sys_setfsuid(500), 700);
	EXPECT_EQ(show(uids()), show({500, 600, 700, 500}));
	// Released by hand because the second start replaces the user pointer; TearDown releases the
	// second one.
	core_fakes::release_current();

	start({500, 500, 500, 500}, only_setuid);
	EXPECT_EQ(sys_setfsuid(12345), 500);
	EXPECT_EQ(current->fsuid, 12345);
}

TEST_F(cred, the_filesystem_capabilities_follow_the_filesystem_uid)
{
	start({0, 0, 0, 0}, all_caps);
	// Only the permitted set loses the bit. The effective set still has it, so the way back to 0
	// can show which set the bits are taken from.
	current->cap_permitted = all_caps & ~(1u << CAP_DAC_OVERRIDE);
	// The 0 here is the old filesystem uid, not a success code.
	EXPECT_EQ(sys_setfsuid(500), 0);
	// Leaving 0 strips the low five bits from the effective set, 0xFFFFFEFF becoming 0xFFFFFEE0;
	// the permitted set is not touched.
	EXPECT_EQ(current->cap_effective, all_caps & ~fs_caps);
	EXPECT_EQ(current->cap_permitted, all_caps & ~(1u << CAP_DAC_OVERRIDE));
	// Back to 0: the five bits come from the permitted set, the DAC override stays off.
	EXPECT_EQ(sys_setfsuid(0), 500);
	EXPECT_EQ(current->cap_effective, all_caps & ~(1u << CAP_DAC_OVERRIDE));
	// No change of the filesystem uid's rootness: the sets stay.
	current->cap_effective = 0x20;
	// The uid goes from 0 to 0. Had the call refilled the set from the permitted one, some of the
	// low five bits would join 0x20.
	EXPECT_EQ(sys_setfsuid(0), 0);
	EXPECT_EQ(current->cap_effective, 0x20u);
}

// The group calls: the same rules with the setgid capability, and no capability changes.
struct gid_case {
	// One capability word is enough, as it fills both sets before the call and is expected
	// unchanged in both after it.
	const char *what;
	ids before;
	unsigned caps;
	long (*call)(int, int, int);
	int a, b, c;
	long result;
	ids after;
};

long setgid_(int a, int, int) { return sys_setgid(a); }
long setregid_(int a, int b, int) { return sys_setregid(a, b); }
long setresgid_(int a, int b, int c) { return sys_setresgid(a, b, c); }

// The saved gid follows the setregid rule of the uid table: from {100, 200, 300, 200}, (-1, 300)
// saves 300, but (-1, 100) keeps the saved 300 because 100 is the real gid.
const gid_case gid_cases[] = {
	{"unprivileged setgid to the saved gid", {100, 200, 300, 200}, no_caps,
	 setgid_, 300, 0, 0, 0, {100, 300, 300, 300}},
	{"unprivileged setgid to the effective gid alone", {100, 200, 300, 200}, no_caps,
	 setgid_, 200, 0, 0, -K_EPERM, {100, 200, 300, 200}},
	{"setgid with the setgid capability", {100, 200, 300, 200}, only_setgid,
	 setgid_, 5, 0, 0, 0, {5, 5, 5, 5}},
	{"setgid with only the setuid capability", {100, 200, 300, 200}, only_setuid,
	 setgid_, 5, 0, 0, -K_EPERM, {100, 200, 300, 200}},
	{"setregid of the effective gid to the saved one", {100, 200, 300, 200}, no_caps,
	 setregid_, -1, 300, 0, 0, {100, 300, 300, 300}},
	{"setregid of the effective gid to the real one keeps the saved",
	 {100, 200, 300, 200}, no_caps,
	 setregid_, -1, 100, 0, 0, {100, 100, 300, 100}},
	{"setregid of the real gid to the effective one", {100, 200, 300, 200}, no_caps,
	 setregid_, 200, -1, 0, 0, {200, 200, 200, 200}},
	{"setregid of the real gid to the saved one", {100, 200, 300, 200}, no_caps,
	 setregid_, 300, -1, 0, -K_EPERM, {100, 200, 300, 200}},
	{"unprivileged setresgid permuting the gids", {100, 200, 300, 200}, no_caps,
	 setresgid_, 300, 100, 200, 0, {300, 100, 200, 100}},
	{"unprivileged setresgid to another gid", {100, 200, 300, 200}, no_caps,
	 setresgid_, 400, -1, -1, -K_EPERM, {100, 200, 300, 200}},
	{"setresgid with the setgid capability", {100, 200, 300, 200}, only_setgid,
	 setresgid_, 7, 8, 9, 0, {7, 8, 9, 8}},
};

TEST_F(cred, gid_transitions_leave_the_capabilities)
{
	for (const gid_case &c : gid_cases) {
		SCOPED_TRACE(c.what);
		start(c.before, c.caps);
		EXPECT_EQ(c.call(c.a, c.b, c.c), c.result);
		EXPECT_EQ(show(gids()), show(c.after));
		EXPECT_EQ(current->cap_effective, c.caps);
		EXPECT_EQ(current->cap_permitted, c.caps);
		core_fakes::release_current();
	}
	// Group 0 is nothing special: root's sets stay when it leaves group 0.
	start({0, 0, 0, 0}, all_caps);
	// start made the uids 0 as well, and they stay 0; only the gids leave 0.
	EXPECT_EQ(sys_setgid(5), 0);
	EXPECT_EQ(current->cap_effective, all_caps);
}

TEST_F(cred, setfsgid_returns_the_old_filesystem_gid)
{
	start({100, 200, 300, 200}, no_caps);
	EXPECT_EQ(sys_setfsgid(12345), 200);
	// The return value is 200 whether or not the change was made, so the id itself has to be
	// looked at.
	EXPECT_EQ(current->fsgid, 200);
	EXPECT_EQ(sys_setfsgid(100), 200);
	EXPECT_EQ(current->fsgid, 100);
	// Granted in the effective set alone; the permitted set stays empty, which shows that the
	// effective one decides.
	current->cap_effective = only_setgid;
	EXPECT_EQ(sys_setfsgid(12345), 100);
	EXPECT_EQ(current->fsgid, 12345);
}

TEST_F(cred, group_membership_tests)
{
	// Four different gids, so that a match tells which of them the function compared.
	start({100, 200, 300, 400}, no_caps);
	current->groups[0] = 7;
	// Group 0 sits in the second slot while the count is 1, so a search that ran past the count
	// would find it.
	current->groups[1] = 0;
	current->ngroups = 1;
	EXPECT_EQ(in_group_p(400), 1); // the filesystem gid
	EXPECT_EQ(in_group_p(200), 0);
	EXPECT_EQ(in_egroup_p(200), 1); // the effective gid
	EXPECT_EQ(in_egroup_p(400), 0);
	EXPECT_EQ(in_group_p(7), 1);
	EXPECT_EQ(in_egroup_p(7), 1);
	EXPECT_EQ(in_egroup_p(0), 0); // beyond the count
}

} // namespace
