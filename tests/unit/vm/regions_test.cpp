// The region rules as the calls apply them: merging of anonymous neighbours, splits and
// merges by mprotect, the pieces munmap leaves, the break, mlock's splits, and mremap growing
// in place, moving, shrinking and failing without changing anything.
#include <gtest/gtest.h>

#include "regions_fake.h"

#include <tavro/errno.h>
#include <tavro/mm.h>

namespace {

using fake::region;
using R = std::vector<region>;

constexpr unsigned long P = 4096;
constexpr unsigned long A = 0x20000000;
constexpr u32 may = vm_mayread | vm_maywrite | vm_mayexec;
constexpr u32 rw = vm_read | vm_write | may;  // a private anonymous read-write mapping
constexpr u32 ro = vm_read | may;
constexpr u32 none = may;

long map(unsigned long addr, unsigned long len, unsigned long prot = prot_read | prot_write,
	 unsigned long flags = map_private | map_fixed)
{
	return (long)do_mmap_pgoff(nullptr, addr, len, prot, flags | map_anonymous, 0);
}

class Regions : public ::testing::Test {
protected:
	void SetUp() override { fake::reset(); }
	void TearDown() override
	{
		fake::release();
		EXPECT_EQ(fake::live_regions, 0) << "region records neither linked nor freed";
	}
	mm_struct *mm() { return fake::mm(); }
	void expect(const R &want)
	{
		std::string problems;
		R got = fake::regions(problems);
		EXPECT_EQ(problems, "");
		EXPECT_EQ(got, want) << "got " << fake::describe(got) << "want " << fake::describe(want);
	}
};

// --- mmap ----------------------------------------------------------------------------------

TEST_F(Regions, AnonymousNeighboursWithEqualFlagsMerge)
{
	EXPECT_EQ(map(A, 2 * P), (long)A);
	EXPECT_EQ(map(A + 2 * P, 2 * P), (long)(A + 2 * P)); // after the previous one
	expect({{A, A + 4 * P, rw}});
	EXPECT_EQ(map(A + 5 * P, P), (long)(A + 5 * P));
	EXPECT_EQ(map(A + 7 * P, P, prot_read), (long)(A + 7 * P)); // other flags stay apart
	expect({{A, A + 4 * P, rw}, {A + 5 * P, A + 6 * P, rw}, {A + 7 * P, A + 8 * P, ro}});
	// Filling a gap joins both sides; the absorbed record is freed.
	EXPECT_EQ(map(A + 4 * P, P), (long)(A + 4 * P));
	expect({{A, A + 6 * P, rw}, {A + 7 * P, A + 8 * P, ro}});
	// A mapping just below the first region moves that region's start down.
	EXPECT_EQ(map(A - P, P), (long)(A - P));
	expect({{A - P, A + 6 * P, rw}, {A + 7 * P, A + 8 * P, ro}});
	EXPECT_EQ(mm()->total_vm, 8u);
}

TEST_F(Regions, MappingOverAMappingReplacesThatPart)
{
	map(A, 4 * P);
	EXPECT_EQ(map(A + P, P, prot_read), (long)(A + P));
	expect({{A, A + P, rw}, {A + P, A + 2 * P, ro}, {A + 2 * P, A + 4 * P, rw}});
	ASSERT_EQ(fake::zapped.size(), 1u);
	EXPECT_EQ(fake::zapped[0], (fake::range{A + P, A + 2 * P}));
	EXPECT_EQ(mm()->total_vm, 4u);
}

TEST_F(Regions, MmapArgumentsAndAddressChoice)
{
	struct {
		const char *what;
		unsigned long addr, len, flags;
		long want;
	} cases[] = {
		{"length 0 gives the hint back", 0x1234, 0, map_private, 0x1234},
		{"fixed on the last page", 0x7fff7000, P, map_private | map_fixed, 0x7fff7000},
		{"fixed past the top", 0x7fff7000, 2 * P, map_private | map_fixed, -ENOMEM},
		{"fixed and misaligned", A + 1, P, map_private | map_fixed, -EINVAL},
		{"no hint: the search base", 0, P, map_private, 0x2aaa8000},
		{"a free hint is taken, rounded up", 0x30000001, P, map_private, 0x30001000},
		{"neither shared nor private", 0, P, map_type, -EINVAL},
		{"longer than user space", 0, 0x7fff9000, map_private, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake::reset();
		EXPECT_EQ(map(c.addr, c.len, prot_read | prot_write, c.flags), c.want);
	}
	// A hint on a used range falls back to the search, which skips used space.
	fake::reset();
	map(0x2aaa8000, 2 * P);
	EXPECT_EQ(map(0x2aaa8000, P, prot_read, map_private), (long)(0x2aaa8000 + 2 * P));
}

// Without overcommit a request must stay below the free total; only private writable
// mappings without no-reserve are counted.
TEST_F(Regions, OvercommitRefusesARequestEqualToTheFreeTotal)
{
	fake::free_pages = 10;
	EXPECT_EQ(vm_enough_memory(10), 0);
	EXPECT_EQ(vm_enough_memory(9), 1);
	EXPECT_EQ(map(A, 10 * P), -ENOMEM);
	EXPECT_EQ(map(A, 10 * P, prot_read), (long)A);
	EXPECT_EQ(map(A + 16 * P, 10 * P, prot_read | prot_write, map_private | map_fixed | map_noreserve),
		  (long)(A + 16 * P));
	sysctl_overcommit_memory = 1;
	EXPECT_EQ(vm_enough_memory(1000), 1);
	EXPECT_EQ(map(A + 32 * P, 10 * P), (long)(A + 32 * P));
}

TEST_F(Regions, NewRegionsAreRefusedAboveTheRegionLimit)
{
	map(A, P);
	mm()->map_count += max_map_count; // 65537 regions
	long got = map(A + 2 * P, P);
	long brk_got = (long)do_brk(A + 4 * P, P);
	mm()->map_count -= max_map_count;
	EXPECT_EQ(got, -ENOMEM);
	EXPECT_EQ(brk_got, -ENOMEM);
	expect({{A, A + P, rw}});
}

// --- mprotect ----------------------------------------------------------------------------

TEST_F(Regions, MprotectOfAMiddlePageSplitsInThreeAndTheOldProtectionMergesThemBack)
{
	map(A, 3 * P);
	EXPECT_EQ(sys_mprotect(A + P, P, prot_read), 0);
	expect({{A, A + P, rw}, {A + P, A + 2 * P, ro}, {A + 2 * P, A + 3 * P, rw}});
	ASSERT_EQ(fake::protections.size(), 1u);
	EXPECT_EQ(fake::protections[0].start, A + P);
	EXPECT_EQ(fake::protections[0].end, A + 2 * P);
	EXPECT_EQ(fake::protections[0].prot, protection_map[1]);

	EXPECT_EQ(sys_mprotect(A + P, P, prot_read | prot_write), 0);
	expect({{A, A + 3 * P, rw}});
	EXPECT_EQ(mm()->total_vm, 3u);
}

TEST_F(Regions, MprotectOfHeadTailAndSeveralRegions)
{
	struct {
		const char *what;
		unsigned long start, len, prot;
		R want;
	} cases[] = {
		{"head", A, P, prot_read, {{A, A + P, ro}, {A + P, A + 4 * P, rw}}},
		{"tail", A + 3 * P, P, prot_read, {{A, A + 3 * P, rw}, {A + 3 * P, A + 4 * P, ro}}},
		{"whole", A, 4 * P, 0, {{A, A + 4 * P, none}}},
		{"unchanged", A, 4 * P, prot_read | prot_write, {{A, A + 4 * P, rw}}},
		{"length rounds up", A + P, 1, prot_read,
		 {{A, A + P, rw}, {A + P, A + 2 * P, ro}, {A + 2 * P, A + 4 * P, rw}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake::reset();
		map(A, 4 * P);
		EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), 0);
		expect(c.want);
	}
}

TEST_F(Regions, MprotectErrors)
{
	struct {
		const char *what;
		unsigned long start, len, prot;
		long want;
		R after;
	} cases[] = {
		{"misaligned start", A + 1, P, prot_read, -EINVAL, {{A, A + 2 * P, rw}, {A + 3 * P, A + 4 * P, rw}}},
		{"unknown protection bit", A, P, 8, -EINVAL, {{A, A + 2 * P, rw}, {A + 3 * P, A + 4 * P, rw}}},
		{"empty range", A, 0, prot_read, 0, {{A, A + 2 * P, rw}, {A + 3 * P, A + 4 * P, rw}}},
		{"nothing mapped at the start", A + 2 * P, P, prot_read, -EFAULT,
		 {{A, A + 2 * P, rw}, {A + 3 * P, A + 4 * P, rw}}},
		// The part before the hole keeps its new protection.
		{"a hole in the range", A + P, 3 * P, prot_read, -EFAULT,
		 {{A, A + P, rw}, {A + P, A + 2 * P, ro}, {A + 3 * P, A + 4 * P, rw}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake::reset();
		map(A, 2 * P);
		map(A + 3 * P, P);
		EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.want);
		expect(c.after);
	}
}

// --- munmap --------------------------------------------------------------------------------

TEST_F(Regions, MunmapLeavesThePiecesOutsideTheRange)
{
	struct {
		const char *what;
		unsigned long start, len;
		R want;
		std::vector<fake::range> zapped;
	} cases[] = {
		{"middle", A + P, P, {{A, A + P, rw}, {A + 2 * P, A + 4 * P, rw}}, {{A + P, A + 2 * P}}},
		{"head", A, P, {{A + P, A + 4 * P, rw}}, {{A, A + P}}},
		{"tail", A + 3 * P, P, {{A, A + 3 * P, rw}}, {{A + 3 * P, A + 4 * P}}},
		{"whole and beyond", A - P, 6 * P, {}, {{A, A + 4 * P}}},
		{"nothing there", A + 8 * P, P, {{A, A + 4 * P, rw}}, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake::reset();
		map(A, 4 * P);
		EXPECT_EQ(do_munmap(mm(), c.start, c.len), 0);
		expect(c.want);
		EXPECT_EQ(fake::zapped, c.zapped);
		unsigned long pages = 0;
		for (auto &r : c.want)
			pages += (r.end - r.start) / P;
		EXPECT_EQ(mm()->total_vm, pages);
	}
}

TEST_F(Regions, MunmapAcrossRegionsAndItsRefusals)
{
	map(A, 2 * P);
	map(A + 3 * P, 2 * P, prot_read);
	EXPECT_EQ(do_munmap(mm(), A + P, 3 * P), 0);
	expect({{A, A + P, rw}, {A + 4 * P, A + 5 * P, ro}});

	EXPECT_EQ(do_munmap(mm(), A + 1, P), -EINVAL);
	EXPECT_EQ(do_munmap(mm(), A, 0), -EINVAL);
	EXPECT_EQ(do_munmap(mm(), 0x7fff8000 - P, 2 * P), -EINVAL);

	// A hole in one region needs one more region: refused at the limit, with nothing changed.
	fake::reset();
	map(A, 3 * P);
	mm()->map_count += max_map_count;
	EXPECT_EQ(do_munmap(mm(), A + P, P), -ENOMEM);
	mm()->map_count -= max_map_count;
	expect({{A, A + 3 * P, rw}});
	EXPECT_TRUE(fake::zapped.empty());
}

// --- the break -----------------------------------------------------------------------------

TEST_F(Regions, BrkGrowsShrinksAndRefuses)
{
	constexpr unsigned long base = 0x10000000;
	constexpr u32 data = vm_data_default_flags;
	mm()->end_code = 0x00401000;
	mm()->start_data = mm()->start_brk = mm()->brk = base;
	map(base + 6 * P, P); // a mapping above the heap

	EXPECT_EQ(sys_brk(base + 0x2800), (long)(base + 0x2800));
	expect({{base, base + 3 * P, data}, {base + 6 * P, base + 7 * P, rw}});
	EXPECT_EQ(sys_brk(base + 0x2f00), (long)(base + 0x2f00)); // the same page: no change
	EXPECT_EQ(sys_brk(base + 0x1000), (long)(base + 0x1000));
	expect({{base, base + P, data}, {base + 6 * P, base + 7 * P, rw}});
	EXPECT_EQ(fake::zapped.back(), (fake::range{base + P, base + 3 * P}));

	// Up to the page below the guard page of the mapping, but not into it.
	EXPECT_EQ(sys_brk(base + 5 * P), (long)(base + 5 * P));
	EXPECT_EQ(sys_brk(base + 5 * P + 1), (long)(base + 5 * P));
	EXPECT_EQ(sys_brk(base + 7 * P), (long)(base + 5 * P));
	// Below the end of the code.
	EXPECT_EQ(sys_brk(0x00400000), (long)(base + 5 * P));
	// The data limit counts from the start of the data.
	fake::set_limit(fake::limit_data, 5 * P);
	EXPECT_EQ(sys_brk(base + 3 * P), (long)(base + 3 * P));
	EXPECT_EQ(sys_brk(base + 5 * P + 1), (long)(base + 3 * P));
	expect({{base, base + 3 * P, data}, {base + 6 * P, base + 7 * P, rw}});
}

// --- mlock ---------------------------------------------------------------------------------

TEST_F(Regions, MlockSplitsWithoutMergingAndFaultsThePagesIn)
{
	map(A, 4 * P);
	EXPECT_EQ(sys_mlock(A + P + 100, P), 0); // two pages touched
	expect({{A, A + P, rw}, {A + P, A + 3 * P, rw | vm_locked}, {A + 3 * P, A + 4 * P, rw}});
	EXPECT_EQ(mm()->locked_vm, 2u);
	EXPECT_EQ(fake::made_present, (std::vector<fake::range>{{A + P, A + 3 * P}}));
	EXPECT_EQ(sys_munlock(A + P, 2 * P), 0);
	expect({{A, A + P, rw}, {A + P, A + 3 * P, rw}, {A + 3 * P, A + 4 * P, rw}});
	EXPECT_EQ(mm()->locked_vm, 0u);

	EXPECT_EQ(sys_mlock(A + 5 * P, P), -ENOMEM); // nothing mapped there
	fake::set_limit(fake::limit_memlock, P);
	EXPECT_EQ(sys_mlock(A, 2 * P), -ENOMEM); // above the limit, before anything changed
	expect({{A, A + P, rw}, {A + P, A + 3 * P, rw}, {A + 3 * P, A + 4 * P, rw}});
}

TEST_F(Regions, MlockallLocksEveryRegionAndTheFutureOnes)
{
	map(A, P);
	map(A + 2 * P, P, prot_read);
	EXPECT_EQ(sys_mlockall(0), -EINVAL);
	EXPECT_EQ(sys_mlockall(4), -EINVAL);
	EXPECT_EQ(sys_mlockall(1 | 2), 0);
	expect({{A, A + P, rw | vm_locked}, {A + 2 * P, A + 3 * P, ro | vm_locked}});
	EXPECT_EQ(mm()->def_flags, vm_locked);
	EXPECT_EQ(map(A + 4 * P, P), (long)(A + 4 * P));
	expect({{A, A + P, rw | vm_locked}, {A + 2 * P, A + 3 * P, ro | vm_locked},
		{A + 4 * P, A + 5 * P, rw | vm_locked}});
	EXPECT_EQ(fake::made_present.back(), (fake::range{A + 4 * P, A + 5 * P}));
	EXPECT_EQ(mm()->locked_vm, 3u);
	EXPECT_EQ(sys_munlockall(), 0);
	EXPECT_EQ(mm()->def_flags, 0u);
	EXPECT_EQ(mm()->locked_vm, 0u);
	expect({{A, A + P, rw}, {A + 2 * P, A + 3 * P, ro}, {A + 4 * P, A + 5 * P, rw}});
}

// --- mremap --------------------------------------------------------------------------------

constexpr unsigned long maymove = 1, fixed = 2;

TEST_F(Regions, MremapGrowsInPlaceMovesOrFails)
{
	const unsigned long B = 0x2aaa8000; // where a moved range goes without a hint
	struct {
		const char *what;
		bool blocked; // a read-only page at A + 3P
		unsigned long old_len, new_len, flags, new_addr;
		int move_result;
		long want;
		R after;
		std::vector<fake::move> moves;
	} cases[] = {
		{"grow the last region in place", false, 2 * P, 4 * P, 0, 0, 0, (long)A,
		 {{A, A + 4 * P, rw}}, {}},
		{"grow up to a neighbour in place", true, 2 * P, 3 * P, 0, 0, 0, (long)A,
		 {{A, A + 3 * P, rw}, {A + 3 * P, A + 4 * P, ro}}, {}},
		{"blocked, may move", true, 2 * P, 4 * P, maymove, 0, 0, (long)B,
		 {{A + 3 * P, A + 4 * P, ro}, {B, B + 4 * P, rw}}, {{B, A, 2 * P}}},
		{"blocked, may not move", true, 2 * P, 4 * P, 0, 0, 0, -ENOMEM,
		 {{A, A + 2 * P, rw}, {A + 3 * P, A + 4 * P, ro}}, {}},
		{"the entries cannot be moved", true, 2 * P, 4 * P, maymove, 0, -1, -ENOMEM,
		 {{A, A + 2 * P, rw}, {A + 3 * P, A + 4 * P, ro}}, {{B, A, 2 * P}}},
		{"shrink", false, 2 * P, P, 0, 0, 0, (long)A, {{A, A + P, rw}}, {}},
		{"new length 0", false, 2 * P, 0, maymove, 0, 0, -EINVAL, {{A, A + 2 * P, rw}}, {}},
		{"beyond the region", false, 3 * P, 4 * P, maymove, 0, 0, -EFAULT,
		 {{A, A + 2 * P, rw}}, {}},
		{"fixed onto the blocker", true, 2 * P, 2 * P, maymove | fixed, A + 3 * P, 0,
		 (long)(A + 3 * P), {{A + 3 * P, A + 5 * P, rw}}, {{A + 3 * P, A, 2 * P}}},
		{"fixed over the old range", false, 2 * P, 2 * P, maymove | fixed, A + P, 0, -EINVAL,
		 {{A, A + 2 * P, rw}}, {}},
		{"fixed without may-move", false, 2 * P, 2 * P, fixed, B, 0, -EINVAL,
		 {{A, A + 2 * P, rw}}, {}},
		// What is left after the shrink moves to the fixed address.
		{"shrink and move", false, 2 * P, P, maymove | fixed, B, 0, (long)B,
		 {{B, B + P, rw}}, {{B, A, P}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake::reset();
		map(A, 2 * P);
		if (c.blocked)
			map(A + 3 * P, P, prot_read);
		fake::zapped.clear();
		fake::move_result = c.move_result;
		EXPECT_EQ(sys_mremap(A, c.old_len, c.new_len, c.flags, c.new_addr), c.want);
		expect(c.after);
		ASSERT_EQ(fake::moves.size(), c.moves.size());
		for (size_t i = 0; i < c.moves.size(); i++) {
			EXPECT_EQ(fake::moves[i].new_addr, c.moves[i].new_addr);
			EXPECT_EQ(fake::moves[i].old_addr, c.moves[i].old_addr);
			EXPECT_EQ(fake::moves[i].len, c.moves[i].len);
		}
		unsigned long pages = 0;
		for (auto &r : c.after)
			pages += (r.end - r.start) / P;
		EXPECT_EQ(mm()->total_vm, pages);
	}
}

TEST_F(Regions, MremapMovingNextToAMatchingRegionJoinsIt)
{
	const unsigned long B = 0x30000000;
	map(A, 2 * P);
	map(B, P);
	map(B + 3 * P, P);
	EXPECT_EQ(sys_mremap(A, 2 * P, 2 * P, maymove | fixed, B + P), (long)(B + P));
	expect({{B, B + 4 * P, rw}});
}

// A failed unmap of the destination leaves everything as it was: no range moves onto a
// region that is still there.
TEST_F(Regions, MremapPropagatesAFailedUnmapOfTheDestination)
{
	const unsigned long B = 0x30000000;
	map(A, 2 * P);
	map(B, 3 * P, prot_read);
	mm()->map_count += max_map_count;
	long got = sys_mremap(A, 2 * P, P, maymove | fixed, B + P); // a hole in the middle of B
	mm()->map_count -= max_map_count;
	EXPECT_EQ(got, -ENOMEM);
	expect({{A, A + 2 * P, rw}, {B, B + 3 * P, ro}});
	EXPECT_TRUE(fake::moves.empty());
}

// Regions run out while the new region is linked: the move backs out before any entry moves.
TEST_F(Regions, MremapBacksOutWhenTheOldRangeCouldNotBeUnmapped)
{
	map(A, 4 * P);
	map(A + 4 * P, P, prot_read);
	mm()->map_count += max_map_count - 3;
	// Moving the middle pages out needs a hole in the region and one new region.
	long got = sys_mremap(A + P, 2 * P, 3 * P, maymove, 0);
	mm()->map_count -= max_map_count - 3;
	EXPECT_EQ(got, -ENOMEM);
	expect({{A, A + 4 * P, rw}, {A + 4 * P, A + 5 * P, ro}});
	EXPECT_TRUE(fake::moves.empty());
}

} // namespace
