// In-kernel tests of the page-table side of address spaces, run by kernel threads that own an
// address space: copy on write and the reuse of a page its last user writes, shared anonymous
// memory across a fork, page pinning across regions, and that a space and its copies give back
// every page they took.
#include "ktest.h"
#include "user_mode.h"

#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>

namespace {

constexpr unsigned long base = 0x20000000;
constexpr unsigned long rw = prot_read | prot_write;

pte_t pte_of(mm_struct *mm, unsigned long addr)
{
	pgd_t *dir = pgd_offset(mm, addr);
	return pgd_none(*dir) ? 0 : *pte_offset(dir, addr);
}

bool map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long type)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, addr, len, prot, type | map_fixed | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	return a == addr;
}

bool store(unsigned long addr, u32 v)
{
	return put_user(v, user_ptr<u32>(addr)) == 0;
}

u32 load(unsigned long addr)
{
	u32 v = 0;
	get_user(v, user_ptr<u32>(addr));
	return v;
}

// --- copy on write ----------------------------------------------------------------------

int cow_body(void *)
{
	mm_struct *mm = current->mm;
	KT_EXPECT(map(base, 2 * PAGE_SIZE, rw, map_private));
	KT_EXPECT(store(base, 11) && store(base + PAGE_SIZE, 22));
	const pte_t before[2] = {pte_of(mm, base), pte_of(mm, base + PAGE_SIZE)};

	mm_struct *copy = fork_space(mm);
	KT_EXPECT(copy);
	if (!copy)
		return 1;
	for (int i = 0; i < 2; i++) {
		unsigned long a = base + i * PAGE_SIZE;
		pte_t mine = pte_of(mm, a), theirs = pte_of(copy, a);
		// Both sides map the same frame, write-protected; the copy's entry is old.
		KT_EXPECT_EQ(pte_pfn(mine), pte_pfn(before[i]));
		KT_EXPECT_EQ(pte_pfn(theirs), pte_pfn(before[i]));
		KT_EXPECT(!(mine & (pte_write_bit | pte_dirty_bit)));
		KT_EXPECT(!(theirs & (pte_write_bit | pte_dirty_bit | pte_accessed_bit)));
		KT_EXPECT_EQ(pte_page(mine)->count, 2);
	}
	KT_EXPECT_EQ(copy->rss, 2);
	KT_EXPECT_EQ(copy->map_count, 1);

	// A write while the copy still maps the page copies it.
	KT_EXPECT(store(base, 33));
	KT_EXPECT(pte_pfn(pte_of(mm, base)) != pte_pfn(before[0]));
	KT_EXPECT_EQ(pte_pfn(pte_of(copy, base)), pte_pfn(before[0]));
	KT_EXPECT_EQ(pte_page(before[0])->count, 1);
	KT_EXPECT_EQ(*(u32 *)page_address(pte_page(before[0])), 11); // the copy's data stays
	KT_EXPECT_EQ(load(base), 33);

	// Once the copy is gone, the last user's write takes the page over in place.
	mmput(copy);
	KT_EXPECT_EQ(pte_page(before[1])->count, 1);
	KT_EXPECT(store(base + PAGE_SIZE, 44));
	pte_t e = pte_of(mm, base + PAGE_SIZE);
	KT_EXPECT_EQ(pte_pfn(e), pte_pfn(before[1]));
	KT_EXPECT((e & pte_write_bit) && (e & pte_dirty_bit));
	KT_EXPECT_EQ(load(base + PAGE_SIZE), 44);
	KT_EXPECT_EQ(mm->rss, 2);
	return 0;
}

KTEST(copy_on_write_copies_while_shared_and_reuses_the_page_of_its_last_user)
{
	KT_EXPECT_EQ(run_in_new_space(cow_body, nullptr), 0);
}

// --- shared anonymous memory ------------------------------------------------------------

int shared_body(void *)
{
	mm_struct *mm = current->mm;
	KT_EXPECT(map(base, 2 * PAGE_SIZE, rw, map_shared));
	vm_area_struct *vma = find_vma(mm, base);
	KT_EXPECT(vma && (vma->vm_flags & vm_shared));
	if (!vma)
		return 1;
	KT_EXPECT(store(base, 5)); // before the fork
	mm_struct *copy = fork_space(mm);
	KT_EXPECT(copy);
	if (!copy)
		return 1;
	// Shared: no copy on write, both sides keep writing the same page.
	KT_EXPECT_EQ(pte_pfn(pte_of(copy, base)), pte_pfn(pte_of(mm, base)));
	KT_EXPECT(pte_of(mm, base) & pte_write_bit);
	KT_EXPECT(store(base, 6));
	KT_EXPECT_EQ(pte_pfn(pte_of(copy, base)), pte_pfn(pte_of(mm, base)));

	// A page first touched after the fork is still one page for both.
	KT_EXPECT(store(base + PAGE_SIZE, 7));
	vm_area_struct *theirs = find_vma(copy, base);
	KT_EXPECT(theirs);
	if (theirs)
		KT_EXPECT_EQ(handle_mm_fault(copy, theirs, base + PAGE_SIZE, 0), 2);
	pte_t e = pte_of(copy, base + PAGE_SIZE);
	KT_EXPECT(pte_present(e));
	KT_EXPECT_EQ(pte_pfn(e), pte_pfn(pte_of(mm, base + PAGE_SIZE)));
	if (pte_present(e))
		KT_EXPECT_EQ(*(u32 *)page_address(pte_page(e)), 7);
	mmput(copy);
	KT_EXPECT_EQ(load(base + PAGE_SIZE), 7);
	return 0;
}

KTEST(shared_anonymous_memory_stays_one_memory_across_a_fork)
{
	KT_EXPECT_EQ(run_in_new_space(shared_body, nullptr), 0);
}

// --- pinning --------------------------------------------------------------------------------

int pin_body(void *)
{
	mm_struct *mm = current->mm;
	// Two adjacent regions, a hole of one page, one more region.
	KT_EXPECT(map(base, 2 * PAGE_SIZE, rw, map_private));
	KT_EXPECT(map(base + 2 * PAGE_SIZE, 2 * PAGE_SIZE, prot_read, map_private));
	KT_EXPECT(map(base + 5 * PAGE_SIZE, PAGE_SIZE, rw, map_private));
	page *pages[6];
	vm_area_struct *vmas[6];

	struct {
		const char *what;
		int write, force, want;
	} cases[] = {
		{"read: both regions, up to the hole", 0, 0, 4},
		{"write: the read-only region stops it", 1, 0, 2},
		{"forced write: may-write is enough", 1, 1, 4},
	};
	for (auto &c : cases) {
		int got = get_user_pages(current, mm, base, 6, c.write, c.force, pages, vmas);
		if (got != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: %d pages, not %d", c.what, got, c.want);
		for (int i = 0; i < got; i++) {
			KT_EXPECT(vmas[i] == find_vma(mm, base + i * PAGE_SIZE));
			put_page(pages[i]);
		}
	}
	KT_EXPECT_EQ(get_user_pages(current, mm, base + 4 * PAGE_SIZE, 1, 0, 0, nullptr, nullptr),
		     -EFAULT);

	// A read-faulted page is the zero page: found for reading, not for writing.
	KT_EXPECT_EQ(load(base + 5 * PAGE_SIZE), 0);
	KT_EXPECT(follow_page(mm, base + 5 * PAGE_SIZE, 0) == virt_to_page(empty_zero_page));
	KT_EXPECT(follow_page(mm, base + 5 * PAGE_SIZE, 1) == nullptr);

	// Unmapping more than the resident count leaves it at 0.
	mm->rss = 0;
	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(do_munmap(mm, base, 6 * PAGE_SIZE), 0);
	up_write(&mm->mmap_sem);
	KT_EXPECT_EQ(mm->rss, 0);
	KT_EXPECT(!mm->mmap);
	return 0;
}

KTEST(get_user_pages_crosses_regions_and_stops_at_a_hole)
{
	KT_EXPECT_EQ(run_in_new_space(pin_body, nullptr), 0);
}

// --- nothing is kept ----------------------------------------------------------------------

int churn_body(void *)
{
	KT_EXPECT(map(base, 8 * PAGE_SIZE, rw, map_private));
	KT_EXPECT(map(base + 0x800000, 2 * PAGE_SIZE, rw, map_shared)); // another page table
	for (unsigned long a = base; a < base + 8 * PAGE_SIZE; a += PAGE_SIZE)
		store(a, 1);
	store(base + 0x800000, 1);
	mm_struct *copy = fork_space(current->mm);
	KT_EXPECT(copy);
	for (unsigned long a = base; a < base + 4 * PAGE_SIZE; a += PAGE_SIZE)
		store(a, 2);
	down_write(&current->mm->mmap_sem);
	do_munmap(current->mm, base + 2 * PAGE_SIZE, PAGE_SIZE);
	up_write(&current->mm->mmap_sem);
	if (copy)
		mmput(copy);
	return 0;
}

KTEST(an_address_space_and_its_copies_give_back_every_page)
{
	// The first round may grow the slab caches and the page-table cache for good.
	KT_EXPECT_EQ(run_in_new_space(churn_body, nullptr), 0);
	KT_EXPECT_EQ(run_in_new_space(churn_body, nullptr), 0);
	unsigned long before = nr_free_pages() + cpu_data.pgtable_cache_size;
	KT_EXPECT_EQ(run_in_new_space(churn_body, nullptr), 0);
	unsigned long after = nr_free_pages() + cpu_data.pgtable_cache_size;
	KT_EXPECT_EQ(after, before);
}

} // namespace
