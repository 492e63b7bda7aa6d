// The page-table format: entry operations keep hardware and software bits paired, swap
// entries never look present, and page tables come from the free list first.
#include <cstring>

#include <tavro/pgtable.h>

#include "machine.h"

namespace {

TEST(PteBits, HardwareBitsFollowTheSoftwareBits)
{
	const pte_t read_only = pte_present_bit | pte_read_bit | pte_cacheable;
	// Dirtying a read-only entry does not let the hardware write: the next write faults.
	const pte_t dirty = pte_mkdirty(read_only);
	EXPECT_EQ(dirty, read_only | pte_modified_bit);
	EXPECT_EQ(pte_mkwrite(dirty), dirty | pte_write_bit | pte_dirty_bit);
	EXPECT_EQ(pte_mkwrite(read_only), read_only | pte_write_bit);
	EXPECT_EQ(pte_wrprotect(pte_mkwrite(dirty)), dirty);
	EXPECT_EQ(pte_mkclean(pte_mkwrite(dirty)), read_only | pte_write_bit);

	EXPECT_EQ(pte_mkyoung(read_only), read_only | pte_accessed_bit | pte_valid_bit);
	EXPECT_EQ(pte_mkyoung(pte_present_bit), pte_present_bit | pte_accessed_bit);
	EXPECT_EQ(pte_mkold(pte_mkyoung(read_only)), read_only);
}

TEST(PteBits, SwapEntriesAreNeverPresent)
{
	const swp_entry e = make_swp_entry(1, 3);
	EXPECT_EQ(e.val, 0x302u);
	EXPECT_FALSE(pte_present(swp_entry_to_pte(e)));
	EXPECT_FALSE(pte_none(swp_entry_to_pte(e)));
	const swp_entry far = make_swp_entry(63, 0xffffff);
	EXPECT_EQ(swp_type(far), 63u);
	EXPECT_EQ(swp_offset(far), 0xffffffu);
	EXPECT_EQ(far.val & 0x81, 0u);
}

TEST(PteBits, ProtectionsByRegionFlags)
{
	EXPECT_EQ(protection_map[0x3], 0x603u); // private writable: copy on write
	EXPECT_EQ(protection_map[0xb], 0x607u); // shared writable
	EXPECT_EQ(protection_map[0x4], 0x603u); // exec implies read
	EXPECT_EQ(protection_map[0x8], 0x601u);
}

class PteAllocTest : public MemoryTest {
protected:
	void SetUp() override
	{
		MemoryTest::SetUp();
		boot_memory();
	}
	static constexpr unsigned long addr = 0xc0403000; // directory slot 769, entry 3
	pgd_t *dir = pgd_offset_k(addr);
};

TEST_F(PteAllocTest, AMissingTableIsAFreshClearedPage)
{
	dirty_free_pages(0x33);
	const unsigned long before = nr_free_pages();
	pte_t *pte = pte_alloc(&init_mm, dir, addr);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(nr_free_pages(), before - 1);
	pte_t *table = pgd_page(*dir);
	EXPECT_EQ(pte, table + 3);
	for (unsigned i = 0; i < ptrs_per_pte; i++)
		ASSERT_EQ(table[i], 0u) << i;
	// Present now: no second allocation.
	EXPECT_EQ(pte_alloc(&init_mm, dir, addr + PAGE_SIZE), table + 4);
	EXPECT_EQ(nr_free_pages(), before - 1);
}

TEST_F(PteAllocTest, FreedTablesAreTakenFirst)
{
	pte_t *cached = reinterpret_cast<pte_t *>(__get_free_page(gfp_kernel));
	std::memset(cached, 0, PAGE_SIZE);
	unsigned long *words = reinterpret_cast<unsigned long *>(cached);
	words[1] = 0x5a5a;
	free_pte_fast(cached);
	EXPECT_EQ(cpu_data.pgtable_cache_size, 1u);
	const unsigned long before = nr_free_pages();
	pte_t *pte = pte_alloc(&init_mm, dir, addr);
	EXPECT_EQ(pte, cached + 3);
	EXPECT_EQ(nr_free_pages(), before);
	EXPECT_EQ(cpu_data.pgtable_cache_size, 0u);
	EXPECT_EQ(cpu_data.pte_quick, nullptr);
	// The link word is replaced by the second word.
	EXPECT_EQ(words[0], 0x5a5au);
}

TEST_F(PteAllocTest, NoPageNoTable)
{
	drain_to(0);
	host::task_flags() |= host::pf_memalloc;
	EXPECT_EQ(pte_alloc(&init_mm, dir, addr), nullptr);
	EXPECT_TRUE(pgd_none(*dir));
}

TEST_F(PteAllocTest, ATableSetWhileTheAllocationSleptIsUsed)
{
	std::vector<page *> held = drain_to(20);
	pte_t *other = reinterpret_cast<pte_t *>(page_address(held[0]));
	std::memset(other, 0, PAGE_SIZE);
	host::on_reclaim = [&](zone *, u32, unsigned) {
		// Another task gives the slot a table; reclaim frees a page for this one.
		*dir = reinterpret_cast<pgd_t>(other);
		__free_pages(held[1], 0);
		return 1;
	};
	EXPECT_EQ(pte_alloc(&init_mm, dir, addr), other + 3);
	EXPECT_EQ(cpu_data.pgtable_cache_size, 1u);
	EXPECT_EQ(reinterpret_cast<unsigned long>(cpu_data.pte_quick), page_address(held[1]));
}

} // namespace
