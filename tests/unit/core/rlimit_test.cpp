// The resource-limit calls: which pairs setrlimit accepts from whom, and getrlimit's checks.
#include "core_fakes.h"

#include <tavro/cred.h>
#include <tavro/sched.h>
#include <tavro/user.h>

#include <gtest/gtest.h>

namespace {

// Smaller than 0x80000000 in this kernel: the row that asks for that maximum against an old one of
// inf is refused as a raise.
constexpr u32 inf = RLIM_INFINITY;

class rlimits : public ::testing::Test {
protected:
	void SetUp() override
	{
		core_fakes::reset();
		// An ordinary user without capabilities; the table test grants the resource capability row
		// by row.
		core_fakes::make_current(&host_task, 500, 500, 500, 500, 0);
	}
	void TearDown() override { core_fakes::release_current(); }
	// The pair is passed by value, so the call reads a local copy whose address is valid until it
	// returns.
	long set(unsigned resource, rlimit pair)
	{
		return sys_setrlimit(resource, reinterpret_cast<unsigned long>(&pair));
	}
};

// Each pair is the current value, then the maximum. A refused row expects the old pair to be still
// in place.
struct rlimit_case {
	const char *what;
	unsigned resource;
	rlimit old;
	bool privileged; // holds the resource capability
	rlimit wanted;
	long result;
};

// A current value above the maximum gives EINVAL even with the capability: {3000, 2500} fails that
// way although the holder may raise the old 2000. The open-file ceiling applies to the maximum
// too, so {1024, 1048577} is refused for its second value alone, while exactly 1048576 passes.
const rlimit_case cases[] = {
	{"lowering both", RLIMIT_DATA, {1000, 2000}, false, {500, 1500}, 0},
	{"raising the current value up to the maximum", RLIMIT_DATA, {1000, 2000}, false,
	 {2000, 2000}, 0},
	{"raising the maximum", RLIMIT_DATA, {1000, 2000}, false, {1000, 2001}, -K_EPERM},
	{"raising the maximum with the capability",
	 RLIMIT_DATA, {1000, 2000}, true, {1000, 5000}, 0},
	{"raising both past the old maximum",
	 RLIMIT_DATA, {1000, 2000}, false, {3000, 3000}, -K_EPERM},
	{"a current value above the maximum",
	 RLIMIT_DATA, {1000, 2000}, false, {1500, 1000}, -K_EINVAL},
	{"a current value above the maximum, privileged",
	 RLIMIT_DATA, {1000, 2000}, true, {3000, 2500},
	 -K_EINVAL},
	// The comparison is unsigned: a maximum with the top bit set is a raise.
	{"a maximum of 0x80000000", RLIMIT_DATA, {1000, inf}, false, {1000, 0x80000000u}, -K_EPERM},
	{"the last resource", RLIMIT_LOCKS, {1, 2}, false, {0, 1}, 0},
	{"a resource past the last", RLIM_NLIMITS, {1, 2}, true, {0, 1}, -K_EINVAL},
	// Open files: never above 1048576, whoever asks.
	{"2000000 open files", RLIMIT_NOFILE, {1024, inf}, true, {2000000, inf}, -K_EPERM},
	{"an open-file maximum of 1048577",
	 RLIMIT_NOFILE, {1024, inf}, true, {1024, 1048577}, -K_EPERM},
	{"1048576 open files", RLIMIT_NOFILE, {1024, inf}, true, {1048576, 1048576}, 0},
	{"2000000 of another resource", RLIMIT_CORE, {0, inf}, true, {2000000, inf}, 0},
};

TEST_F(rlimits, setrlimit_rules)
{
	for (const rlimit_case &c : cases) {
		SCOPED_TRACE(c.what);
		current->cap_effective = c.privileged ? 1u << CAP_SYS_RESOURCE : 0;
		// RLIM_NLIMITS is no valid index into rlim, so that row watches the data limit instead and
		// checks that it stays as it was.
		unsigned slot = c.resource < RLIM_NLIMITS ? c.resource : RLIMIT_DATA;
		current->rlim[slot] = c.old;
		EXPECT_EQ(set(c.resource, c.wanted), c.result);
		const rlimit expected = c.result == 0 ? c.wanted : c.old;
		EXPECT_EQ(current->rlim[slot].rlim_cur, expected.rlim_cur);
		EXPECT_EQ(current->rlim[slot].rlim_max, expected.rlim_max);
	}
}

TEST_F(rlimits, an_unreadable_pair_gives_efault_and_changes_nothing)
{
	current->rlim[RLIMIT_DATA] = {1000, 2000};
	// Both values are below the old ones, so the pair would be accepted if it could be read; only
	// the fault can make the call fail.
	rlimit pair = {100, 200};
	// The pair's second word lies on an unmapped page.
	host::user_fault_at = reinterpret_cast<unsigned long>(&pair) + 4;
	EXPECT_EQ(sys_setrlimit(RLIMIT_DATA, reinterpret_cast<unsigned long>(&pair)), -K_EFAULT);
	// The first word was readable, yet the current value must not be stored on its own.
	EXPECT_EQ(current->rlim[RLIMIT_DATA].rlim_cur, 1000u);
	EXPECT_EQ(current->rlim[RLIMIT_DATA].rlim_max, 2000u);
}

TEST_F(rlimits, getrlimit_copies_the_pair)
{
	current->rlim[RLIMIT_STACK] = {8192, inf};
	// Starts with values that differ from the limit, so that the copy is visible.
	rlimit out = {1, 1};
	EXPECT_EQ(sys_getrlimit(RLIMIT_STACK, reinterpret_cast<unsigned long>(&out)), 0);
	EXPECT_EQ(out.rlim_cur, 8192u);
	EXPECT_EQ(out.rlim_max, inf);
	EXPECT_EQ(sys_getrlimit(RLIM_NLIMITS, reinterpret_cast<unsigned long>(&out)), -K_EINVAL);
	// The limit falls on the second word of the pair, so a destination that only half fits has to
	// be refused.
	host::user_limit = reinterpret_cast<unsigned long>(&out) + 4;
	EXPECT_EQ(sys_getrlimit(RLIMIT_STACK, reinterpret_cast<unsigned long>(&out)), -K_EFAULT);
}

} // namespace
