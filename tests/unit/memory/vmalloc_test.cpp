// Kernel virtual areas: placement with guard pages, reuse of gaps, the kernel page-table
// entries, unwinding on failure, the reports of vfree, and copies through areas and gaps.
#include <cstring>
#include <regex>
#include <vector>

#include <tavro/pgtable.h>
#include <tavro/slab.h>
#include <tavro/vmalloc.h>

#include "machine.h"

namespace {

constexpr unsigned long base = vmalloc_start;

pte_t *entry(unsigned long addr)
{
	pgd_t *dir = pgd_offset_k(addr);
	return pgd_none(*dir) ? nullptr : pte_offset(dir, addr);
}

void *at(unsigned long addr)
{
	return reinterpret_cast<void *>(addr);
}
unsigned long addr_of(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

class VmallocTest : public BootedTest {
protected:
	// One area made and freed: the page table of the first 4 MiB and a slab for the list
	// entries exist from then on.
	void warm_up()
	{
		vfree(vmalloc(1));
		host::log.clear();
		host::cache_flushes = host::tlb_flushes = 0;
	}
};

TEST_F(VmallocTest, TheFirstAreaStartsTheRangeWithAGuardPage)
{
	void *p = vmalloc(1);
	EXPECT_EQ(addr_of(p), base);
	ASSERT_NE(vmlist, nullptr);
	EXPECT_EQ(vmlist->size, 2 * PAGE_SIZE);
	EXPECT_EQ(vmlist->flags, vmlist_alloc);

	const pte_t e = *entry(base);
	EXPECT_EQ(e & ~(~0u << pte_pfn_shift), pte_kernel_prot);
	ASSERT_LT(pte_pfn(e), max_mapnr);
	EXPECT_EQ(pte_page(e)->count, 1);
	EXPECT_FALSE(page_test(pte_page(e), pg_reserved));
	EXPECT_EQ(*entry(base + PAGE_SIZE), 0u); // the guard page

	EXPECT_EQ(addr_of(vmalloc(1)), base + 2 * PAGE_SIZE);
}

TEST_F(VmallocTest, GapsAreReusedFirstFit)
{
	EXPECT_EQ(addr_of(vmalloc(PAGE_SIZE)), base);              // to base + 0x2000
	void *b = vmalloc(2 * PAGE_SIZE);                           // to base + 0x5000
	EXPECT_EQ(addr_of(b), base + 0x2000);
	EXPECT_EQ(addr_of(vmalloc(PAGE_SIZE)), base + 0x5000);     // to base + 0x7000
	vfree(b);
	void *same = vmalloc(2 * PAGE_SIZE);
	EXPECT_EQ(same, b);
	vfree(same);
	EXPECT_EQ(addr_of(vmalloc(PAGE_SIZE)), base + 0x2000);     // to base + 0x4000
	EXPECT_EQ(addr_of(vmalloc(3 * PAGE_SIZE)), base + 0x7000); // the 4 KiB gap is too small
}

TEST_F(VmallocTest, FreeingGivesThePagesBack)
{
	warm_up();
	const unsigned long before = nr_free_pages();
	void *p = vmalloc(5 * PAGE_SIZE);
	EXPECT_EQ(nr_free_pages(), before - 5);
	EXPECT_GE(host::cache_flushes, 1);
	vfree(p);
	EXPECT_EQ(nr_free_pages(), before);
	EXPECT_EQ(vmlist, nullptr);
	for (unsigned long a = base; a < base + 6 * PAGE_SIZE; a += PAGE_SIZE)
		EXPECT_EQ(*entry(a), 0u);
	EXPECT_GE(host::cache_flushes, 2);
	EXPECT_EQ(host::tlb_flushes, 1);
}

TEST_F(VmallocTest, SizesOfNothingOrMoreThanRamAreRefused)
{
	EXPECT_EQ(__vmalloc(0, gfp_kernel_highmem, pte_kernel_prot), nullptr);
	EXPECT_EQ(vmalloc((device_pages + 1) * PAGE_SIZE), nullptr);
	EXPECT_EQ(vmlist, nullptr);
	EXPECT_EQ(host::log, "");
}

TEST_F(VmallocTest, RunningOutOfPagesUndoesTheArea)
{
	warm_up();
	drain_to(2);
	host::task_flags() |= host::pf_memalloc; // fail instead of waiting for reclaim
	EXPECT_EQ(vmalloc(3 * PAGE_SIZE), nullptr);
	EXPECT_EQ(vmlist, nullptr);
	EXPECT_EQ(dma_zone()->free_pages, 2u);
	for (unsigned long a = base; a < base + 3 * PAGE_SIZE; a += PAGE_SIZE)
		EXPECT_EQ(*entry(a), 0u);
}

TEST_F(VmallocTest, AnEntryInTheWayIsReportedAndReplaced)
{
	warm_up();
	*entry(base) = swp_entry_to_pte(make_swp_entry(1, 3));
	void *p = vmalloc(1);
	EXPECT_EQ(host::log, "<3>alloc_area_pte: page already exists\n");
	EXPECT_TRUE(pte_present(*entry(addr_of(p))));
}

TEST_F(VmallocTest, VfreeReportsWhatItCannotFree)
{
	vfree(nullptr);
	EXPECT_EQ(host::log, "");
	vfree(at(base + 4));
	EXPECT_EQ(host::log, "<3>Trying to vfree() bad address (c0000004)\n");
	host::log.clear();
	vfree(at(base + 0x5000));
	EXPECT_EQ(host::log, "<3>Trying to vfree() nonexistent vm area (c0005000)\n");
}

TEST_F(VmallocTest, ASwapEntryInTheKernelTablesIsReported)
{
	void *p = vmalloc(1);
	*entry(base + PAGE_SIZE) = swp_entry_to_pte(make_swp_entry(1, 3)); // in the guard page
	vfree(p);
	EXPECT_EQ(host::log, "<2>Whee.. Swapped out page in kernel page table\n");
	EXPECT_EQ(*entry(base + PAGE_SIZE), 0u);
}

TEST_F(VmallocTest, ABadDirectoryEntryIsReportedAndReset)
{
	void *p = vmalloc(1);
	pgd_t *dir = pgd_offset_k(base);
	*dir = 0x01234000; // not a kernel address of RAM
	vfree(p);
	EXPECT_TRUE(std::regex_match(host::log, std::regex("vmalloc\\.cpp:[0-9]+: bad pmd 01234000\\.\n")))
		<< host::log;
	EXPECT_TRUE(pgd_none(*dir));
}

TEST_F(VmallocTest, DeviceMappingsKeepTheirFrames)
{
	vmlist_entry *area = get_vm_area(2 * PAGE_SIZE, vmlist_ioremap);
	ASSERT_NE(area, nullptr);
	const unsigned long a = addr_of(area->addr);
	pte_t *pte = pte_alloc(&init_mm, pgd_offset_k(a), a);
	ASSERT_NE(pte, nullptr);
	pte[0] = (0x0a000 << pte_pfn_shift) | 0x1df; // a device frame, no page record
	pte[1] = (10 << pte_pfn_shift) | 0x1df;      // a reserved frame of the kernel
	const unsigned long before = nr_free_pages();
	vfree(area->addr);
	EXPECT_EQ(nr_free_pages(), before);
	EXPECT_EQ(mem_map[10].count, 0);
	EXPECT_TRUE(page_test(mem_map + 10, pg_reserved));
	EXPECT_EQ(pte[0], 0u);
	EXPECT_EQ(host::log, "");
}

TEST_F(VmallocTest, CopiesReadGapsAsZerosAndSkipThemOnWrites)
{
	void *a = vmalloc(PAGE_SIZE);  // [base, +0x1000), guard to +0x2000
	void *gap = vmalloc(PAGE_SIZE); // freed below: [+0x2000, +0x4000)
	void *b = vmalloc(PAGE_SIZE);  // [+0x4000, +0x5000), guard to +0x6000
	vfree(gap);
	std::vector<char> pattern(0x6000);
	for (size_t i = 0; i < pattern.size(); i++)
		pattern[i] = static_cast<char>(i % 251 + 1);

	EXPECT_EQ(vwrite(pattern.data(), static_cast<char *>(a), pattern.size()), 0x5000);
	std::vector<char> back(0x6000, 'x');
	EXPECT_EQ(vread(back.data(), static_cast<char *>(a), back.size()), 0x5000);
	for (size_t i = 0; i < 0x5000; i++) {
		const bool in_area = i < 0x1000 || i >= 0x4000;
		ASSERT_EQ(back[i], in_area ? pattern[i] : 0) << i;
	}
	EXPECT_EQ(back[0x5000], 'x'); // nothing past the last area

	// From inside the first area: the rest of it, then the guard page and gap as zeros.
	EXPECT_EQ(vread(back.data(), static_cast<char *>(a) + 0xff0, 0x20), 0x20);
	EXPECT_EQ(std::memcmp(back.data(), pattern.data() + 0xff0, 0x10), 0);
	EXPECT_EQ(back[0x10], 0);
	EXPECT_EQ(vread(back.data(), static_cast<char *>(b) + 0x1000, 0x100), 0);
}

TEST_F(VmallocTest, AreasNeverReachPastTheEndOfTheRange)
{
	// Exactly up to 0xffffc000, guard page included.
	vmlist_entry *whole = get_vm_area(vmalloc_end - base - PAGE_SIZE, vmlist_ioremap);
	ASSERT_NE(whole, nullptr);
	EXPECT_EQ(get_vm_area(PAGE_SIZE, vmlist_ioremap), nullptr);
	vmlist = nullptr;
	EXPECT_EQ(get_vm_area(vmalloc_end - base, vmlist_ioremap), nullptr);
	EXPECT_EQ(get_vm_area(0x50000000, vmlist_ioremap), nullptr);
	EXPECT_EQ(get_vm_area(~0UL - 100, vmlist_ioremap), nullptr);
	EXPECT_EQ(vmlist, nullptr);
}

} // namespace
