// Helpers of the in-kernel tests that reach user memory: user pages mapped into the kernel's
// directory (which a kernel thread runs on) and byte patterns to fill and compare them with.
#pragma once

#include <asm/memory.h>
#include <asm/tlbflush.h>
#include <tavro/mm.h>

#include "ktest.h"

// Maps the kernel page `page` at user address `uaddr` through the page table `table`, which
// becomes the directory entry of uaddr: present, readable, writable, accessed, modified,
// valid, dirty, cacheable. The caller flushes the TLB.
inline void map_user_page(pte_t *table, unsigned long uaddr, unsigned long page)
{
	table[pte_index(uaddr)] = (pte_t)((virt_to_phys(page) >> PAGE_SHIFT) << pte_pfn_shift) | 0x79f;
	swapper_pg_dir[pgd_index(uaddr)] = (pgd_t)table;
}

class user_window {
public:
	static constexpr unsigned long user_base = 0x00400000;
	static constexpr unsigned long boundary = user_base + PAGE_SIZE;

	user_window()
	{
		table_ = (pte_t *)get_zeroed_page(gfp_kernel);
		data_ = get_zeroed_page(gfp_kernel);
		KT_EXPECT(table_ && data_);
		if (!table_ || !data_)
			return;
		map_user_page(table_, user_base, data_);
		local_flush_tlb_all();
	}
	~user_window()
	{
		pgd_clear(&swapper_pg_dir[pgd_index(user_base)]);
		local_flush_tlb_all();
		free_page((unsigned long)table_);
		free_page(data_);
	}
	bool ok() const { return table_ && data_; }
	// The kernel's view of the user page.
	u8 *kernel_view() const { return (u8 *)data_; }

private:
	pte_t *table_ = nullptr;
	unsigned long data_ = 0;
};

inline void fill(u8 *p, unsigned n, u8 seed)
{
	for (unsigned i = 0; i < n; i++)
		p[i] = (u8)(seed + i * 7);
}

// The number of bytes in [p, p + n) that differ from `value`.
inline unsigned count_not(const u8 *p, unsigned n, u8 value)
{
	unsigned c = 0;
	for (unsigned i = 0; i < n; i++)
		c += p[i] != value;
	return c;
}
