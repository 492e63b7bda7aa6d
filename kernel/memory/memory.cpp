// Page tables of user address spaces: page directories, the walks that copy, empty, protect and
// move entries, demand paging (zero page, fresh pages, copy on write, swap-in, a region's nopage
// operation), page pinning for direct access, and the zero and physical range mappers.
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <asm/tlbflush.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pgtable.h>
#include <tavro/sched.h>
#include <tavro/swap.h>

#include "internal.h"

// --- page directories ---------------------------------------------------------------------

// A directory from the free list (its user half already points at invalid_pte_table), or a
// fresh page whose user half is filled and whose kernel half is the kernel's.
pgd_t *pgd_alloc()
{
	unsigned long *ret = cpu_data.pgd_quick;
	if (ret) {
		cpu_data.pgd_quick = reinterpret_cast<unsigned long *>(ret[0]);
		ret[0] = ret[1];
		cpu_data.pgtable_cache_size--;
		return reinterpret_cast<pgd_t *>(ret);
	}
	unsigned long page = __get_free_page(gfp_kernel);
	if (!page)
		return nullptr;
	pgd_init(page);
	pgd_t *pgd = reinterpret_cast<pgd_t *>(page);
	memcpy(pgd + user_ptrs_per_pgd, swapper_pg_dir + user_ptrs_per_pgd,
	       (ptrs_per_pgd - user_ptrs_per_pgd) * sizeof(pgd_t));
	return pgd;
}

// The user half was emptied by exit_mmap, so the first two words are equal.
void pgd_free(pgd_t *pgd)
{
	unsigned long *p = reinterpret_cast<unsigned long *>(pgd);
	p[0] = reinterpret_cast<unsigned long>(cpu_data.pgd_quick);
	cpu_data.pgd_quick = p;
	cpu_data.pgtable_cache_size++;
}

namespace {

// The zero page of the cache colour of addr.
inline page *zero_page(unsigned long addr)
{
	return virt_to_page(empty_zero_page + (addr & zero_page_mask));
}

// The page record of a present entry, or null for a frame without one.
inline page *pte_page_or_null(pte_t e)
{
	return pte_pfn(e) < max_mapnr ? pte_page(e) : nullptr;
}

// A directory entry a walk may descend: none skips its 4 MiB, a bad one is reported and reset.
inline bool pgd_usable(pgd_t *dir)
{
	if (pgd_none(*dir))
		return false;
	if (pgd_bad(*dir)) {
		pgd_ERROR(*dir);
		pgd_clear(dir);
		return false;
	}
	return true;
}

// The end of the 4 MiB of addr, capped at end (a wrap to 0 stands for the top of memory).
inline unsigned long pgd_span_end(unsigned long addr, unsigned long end)
{
	unsigned long next = (addr + pgdir_size) & pgdir_mask;
	return (next - 1 < end - 1) ? next : end;
}

inline void establish_pte(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry)
{
	*ptep = entry;
	flush_tlb_page(vma, address);
	update_mmu_cache(vma, address, entry);
}

} // namespace

// --- freeing, copying and emptying ----------------------------------------------------------

void __free_pte(pte_t pte)
{
	page *p = pte_page_or_null(pte);
	if (!p || page_test(p, pg_reserved))
		return;
	if (pte & pte_modified_bit)
		page_set(p, pg_dirty);
	free_page_and_swap_cache(p);
}

namespace {
// The first entry of [dir, end) that has a table (or a bad value), else end. Most of a
// directory is empty (exit walks all 512 user entries), so empty ones go four a step.
pgd_t *next_used_pgd(pgd_t *dir, pgd_t *end)
{
	const pgd_t none = reinterpret_cast<pgd_t>(invalid_pte_table);
	while (end - dir >= 4 && dir[0] == none && dir[1] == none && dir[2] == none &&
	       dir[3] == none)
		dir += 4;
	while (dir < end && *dir == none)
		dir++;
	return dir;
}
} // namespace

void clear_page_tables(mm_struct *mm, unsigned long first, int nr)
{
	pgd_t *dir = mm->pgd + first;
	pgd_t *const end = dir + (nr > 0 ? nr : 0);
	while ((dir = next_used_pgd(dir, end)) < end) {
		if (pgd_usable(dir)) {
			pte_t *table = pgd_page(*dir);
			pgd_clear(dir);
			free_pte_fast(table);
		}
		dir++;
	}
	check_pgt_cache();
}

int copy_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *vma)
{
	const bool cow = (vma->vm_flags & (vm_shared | vm_maywrite)) == vm_maywrite;
	const bool shared = vma->vm_flags & vm_shared;
	unsigned long address = vma->vm_start;
	const unsigned long end = vma->vm_end;
	pgd_t *src_dir = pgd_offset(src, address);
	pgd_t *dst_dir = pgd_offset(dst, address);

	while (address && address < end) {
		unsigned long span_end = pgd_span_end(address, end);
		if (pgd_usable(src_dir)) {
			pte_t *dst_pte = pte_alloc(dst, dst_dir, address);
			if (!dst_pte)
				return -ENOMEM;
			pte_t *src_pte = pte_offset(src_dir, address);
			for (; address < span_end; address += PAGE_SIZE, src_pte++, dst_pte++) {
				pte_t e = *src_pte;
				if (pte_none(e))
					continue;
				if (!pte_present(e)) {
					swap_duplicate(pte_to_swp_entry(e));
				} else if (page *p = pte_page_or_null(e);
					   p && !page_test(p, pg_reserved)) {
					if (cow) {
						e = pte_wrprotect(e);
						*src_pte = e;
					}
					if (shared)
						e = pte_mkclean(e);
					e = pte_mkold(e);
					get_page(p);
					dst->rss++;
				}
				*dst_pte = e;
			}
		}
		address = span_end;
		src_dir++;
		dst_dir++;
	}
	return 0;
}

void zap_page_range(mm_struct *mm, unsigned long address, unsigned long size)
{
	const unsigned long start = address, end = address + size;
	BUG_ON(end <= start);
	pgd_t *dir = pgd_offset(mm, address);
	unsigned long freed = 0;
	flush_cache_range(mm, start, end);
	while (address && address < end) {
		unsigned long span_end = pgd_span_end(address, end);
		if (pgd_usable(dir)) {
			pte_t *ptep = pte_offset(dir, address);
			for (; address < span_end; address += PAGE_SIZE, ptep++) {
				pte_t e = *ptep;
				if (pte_none(e))
					continue;
				*ptep = 0;
				if (!pte_present(e)) {
					free_swap_and_cache(pte_to_swp_entry(e));
					continue;
				}
				page *p = pte_page_or_null(e);
				if (p && !page_test(p, pg_reserved))
					freed++;
				__free_pte(e);
			}
		}
		address = span_end;
		dir++;
	}
	flush_tlb_range(mm, start, end);
	mm->rss = mm->rss > freed ? mm->rss - freed : 0;
}

// --- demand paging ---------------------------------------------------------------------

namespace {

int do_wp_page(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *page_table,
	       pte_t pte)
{
	page *old_page = pte_page_or_null(pte);
	if (!old_page) {
		printk("do_wp_page: bogus page at address %08lx (page 0x%lx)\n", address,
		       (unsigned long)pte);
		return -1;
	}
	// The page-record work of a fault is done in a few masked stretches: the guards of the
	// routines inside nest, which costs far less than masking and unmasking in each.
	int reuse = 0;
	{
		irq_guard g;
		if (try_lock_page(old_page)) {
			reuse = can_share_swap_page(old_page);
			unlock_page(old_page);
		}
		if (!reuse)
			get_page(old_page);
	}
	if (reuse) {
		flush_cache_page(vma, address);
		irq_guard g;
		establish_pte(vma, address, page_table, pte_mkyoung(pte_mkdirty(pte_mkwrite(pte))));
		return 1;
	}

	page *new_page = _alloc_pages(gfp_highuser, 0);
	if (!new_page) {
		put_page(old_page);
		return -1;
	}
	if (old_page == zero_page(address))
		clear_page(reinterpret_cast<void *>(page_address(new_page)));
	else
		copy_page(reinterpret_cast<void *>(page_address(new_page)),
			  reinterpret_cast<void *>(page_address(old_page)));

	// The allocation may have slept while another task changed the entry.
	const bool unchanged = *page_table == pte;
	if (unchanged) {
		if (page_test(old_page, pg_reserved))
			mm->rss++;
		// The copy's lines at the kernel address go to memory, as for a fresh page; then
		// the old page's lines at the user address. flush_cache_page itself skips a space
		// that never ran and an entry that is not valid (nothing can be cached through it),
		// which is the child's side after fork, whose copied entries are made old; the side
		// that was copied keeps valid entries, so there both flushes happen.
		flush_page_to_ram(new_page);
		flush_cache_page(vma, address);
	}
	irq_guard g;
	if (unchanged) {
		establish_pte(vma, address, page_table,
			      pte_mkwrite(pte_mkdirty(mk_pte(new_page, vma->vm_page_prot))));
		lru_cache_add(new_page);
		new_page = old_page; // the mapping's reference on the old page goes
	}
	put_page(new_page);
	put_page(old_page);
	return 1;
}

// Out of line, as is the nopage path below: inlined, their registers would be saved and
// restored on every fault.
[[gnu::noinline]] int do_swap_page(mm_struct *mm, vm_area_struct *vma, unsigned long address,
				   pte_t *page_table, pte_t orig_pte, int write)
{
	swp_entry entry = pte_to_swp_entry(orig_pte);
	int ret = 1;
	page *p = lookup_swap_cache(entry);
	if (!p) {
		swapin_readahead(entry);
		p = read_swap_cache_async(entry);
		if (!p)
			return *page_table == orig_pte ? -1 : 1;
		ret = 2;
	}
	mark_page_accessed(p);
	lock_page(p);
	if (*page_table != orig_pte) {
		unlock_page(p);
		put_page(p);
		return 1;
	}
	swap_free(entry);
	if (2 * nr_swap_pages < total_swap_pages)
		remove_exclusive_swap_page(p);

	mm->rss++;
	pte_t pte = mk_pte(p, vma->vm_page_prot);
	if (write && can_share_swap_page(p))
		pte = pte_mkdirty(pte_mkwrite(pte));
	unlock_page(p);
	flush_page_to_ram(p);
	flush_icache_page(vma, p);
	*page_table = pte;
	update_mmu_cache(vma, address, pte);
	return ret;
}

int do_anonymous_page(mm_struct *mm, vm_area_struct *vma, pte_t *page_table, int write,
		      unsigned long addr)
{
	pte_t entry;
	page *p = nullptr;
	if (!write) {
		entry = pte_wrprotect(mk_pte(zero_page(addr), vma->vm_page_prot));
	} else {
		p = _alloc_pages(gfp_highuser, 0);
		if (!p)
			return -1;
		clear_page(reinterpret_cast<void *>(page_address(p)));
		// The allocation may have slept while another task filled the entry.
		if (!pte_none(*page_table)) {
			put_page(p);
			return 1;
		}
		mm->rss++;
		// The clear went through the page's kernel address. The data cache is indexed by
		// virtual address bits 4-12 (8 KiB, one way, 16-byte lines), so with 4 KiB pages
		// the user address may index the other half of the cache (bit 12) and would not
		// see lines left at the kernel address, whose later write-back could also overwrite
		// what the user stored: they go to memory and out of the cache before the page is
		// mapped. Nothing makes the two addresses agree in bit 12, so every fresh page
		// needs it.
		flush_page_to_ram(p);
		entry = pte_mkwrite(pte_mkdirty(mk_pte(p, vma->vm_page_prot)));
	}
	// One masked stretch for the page's list and flags and the TLB: the guards inside nest.
	irq_guard g;
	if (p) {
		lru_cache_add(p);
		mark_page_accessed(p);
	}
	*page_table = entry;
	update_mmu_cache(vma, addr, entry);
	return 1;
}

[[gnu::noinline]] int do_nopage_op(mm_struct *mm, vm_area_struct *vma, unsigned long address,
				   int write, pte_t *page_table)
{
	page *new_page = vma->vm_ops->nopage(vma, address & PAGE_MASK, 0);
	if (!new_page)
		return 0;
	if (new_page == reinterpret_cast<page *>(-1))
		return -1;

	// A write to a private mapping gets its own copy at once.
	if (write && !(vma->vm_flags & vm_shared)) {
		page *copy = _alloc_pages(gfp_highuser, 0);
		if (!copy) {
			put_page(new_page);
			return -1;
		}
		copy_page(reinterpret_cast<void *>(page_address(copy)),
			  reinterpret_cast<void *>(page_address(new_page)));
		put_page(new_page);
		lru_cache_add(copy);
		new_page = copy;
	}
	if (!pte_none(*page_table)) {
		put_page(new_page);
		return 1;
	}
	mm->rss++;
	flush_page_to_ram(new_page);
	flush_icache_page(vma, new_page);
	pte_t entry = mk_pte(new_page, vma->vm_page_prot);
	if (write)
		entry = pte_mkwrite(pte_mkdirty(entry));
	*page_table = entry;
	update_mmu_cache(vma, address, entry);
	return 2;
}

int do_no_page(mm_struct *mm, vm_area_struct *vma, unsigned long address, int write,
	       pte_t *page_table)
{
	if (!vma->vm_ops || !vma->vm_ops->nopage)
		return do_anonymous_page(mm, vma, page_table, write, address);
	return do_nopage_op(mm, vma, address, write, page_table);
}

} // namespace

int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, int write)
{
	current->state = TASK_RUNNING;
	// The table exists for all but the first fault of each 4 MiB: no call for those.
	pgd_t *dir = pgd_offset(mm, address);
	pte_t *ptep = pgd_none(*dir) ? pte_alloc(mm, dir, address) : pte_offset(dir, address);
	if (!ptep)
		return -1;
	pte_t entry = *ptep;
	if (!pte_present(entry)) {
		if (pte_none(entry))
			return do_no_page(mm, vma, address, write, ptep);
		return do_swap_page(mm, vma, address, ptep, entry, write);
	}
	if (write) {
		if (!(entry & pte_write_bit))
			return do_wp_page(mm, vma, address, ptep, entry);
		entry = pte_mkdirty(entry);
	}
	establish_pte(vma, address, ptep, pte_mkyoung(entry));
	return 1;
}

void swapin_readahead(swp_entry entry)
{
	unsigned long offset;
	int n = valid_swaphandles(entry, &offset);
	for (int i = 0; i < n; i++, offset++) {
		page *p = read_swap_cache_async(make_swp_entry(swp_type(entry), offset));
		if (!p)
			break;
		put_page(p);
	}
}

// --- looking up and pinning pages ------------------------------------------------------

page *follow_page(mm_struct *mm, unsigned long address, int write)
{
	pgd_t *dir = pgd_offset(mm, address);
	if (!pgd_usable(dir))
		return nullptr;
	pte_t e = *pte_offset(dir, address);
	if (!pte_present(e))
		return nullptr;
	// A write to a clean writable page still goes through the fault, which sets the dirty bits.
	if (write && (e & (pte_write_bit | pte_modified_bit)) != (pte_write_bit | pte_modified_bit))
		return nullptr;
	return pte_page(e);
}

int get_user_pages(task *tsk, mm_struct *mm, unsigned long start, int len, int write, int force,
		   page **pages, vm_area_struct **vmas)
{
	u32 flags = write ? (vm_write | vm_maywrite) : (vm_read | vm_mayread);
	flags &= force ? (vm_maywrite | vm_mayread) : (vm_write | vm_read);
	int i = 0;
	do {
		vm_area_struct *vma = find_extend_vma(mm, start);
		if (!vma || (pages && (vma->vm_flags & vm_io)) || !(flags & vma->vm_flags))
			return i ? i : -EFAULT;
		do {
			page *p;
			while (!(p = follow_page(mm, start, write))) {
				switch (handle_mm_fault(mm, vma, start, write)) {
				case 1:
					tsk->min_flt++;
					break;
				case 2:
					tsk->maj_flt++;
					break;
				case 0:
					return i ? i : -EFAULT;
				default:
					return i ? i : -ENOMEM;
				}
			}
			if (pages) {
				if (!valid_page(p)) {
					while (i--)
						put_page(pages[i]);
					return -EFAULT;
				}
				get_page(p);
				pages[i] = p;
			}
			if (vmas)
				vmas[i] = vma;
			i++;
			start += PAGE_SIZE;
			len--;
		} while (len && start < vma->vm_end);
	} while (len);
	return i;
}

int make_pages_present(unsigned long addr, unsigned long end)
{
	mm_struct *mm = current->mm;
	vm_area_struct *vma = find_vma(mm, addr);
	BUG_ON(!vma || end <= addr || end > vma->vm_end);
	int write = (vma->vm_flags & vm_write) != 0;
	int len = (end + PAGE_SIZE - 1) / PAGE_SIZE - addr / PAGE_SIZE;
	int ret = get_user_pages(current, mm, addr, len, write, 0, nullptr, nullptr);
	return ret == len ? 0 : -1;
}

// --- range mappers for drivers -----------------------------------------------------------

namespace {
// Calls fn(ptep, address) for every page of [address, end) of the current space, allocating
// the page tables; -ENOMEM when one cannot be had.
template <typename Fn> int for_each_new_pte(unsigned long address, unsigned long end, Fn fn)
{
	mm_struct *mm = current->mm;
	pgd_t *dir = pgd_offset(mm, address);
	while (address && address < end) {
		unsigned long span_end = pgd_span_end(address, end);
		pte_t *ptep = pte_alloc(mm, dir, address);
		if (!ptep)
			return -ENOMEM;
		for (; address < span_end; address += PAGE_SIZE, ptep++) {
			if (!pte_none(*ptep)) {
				printk("forget_pte: old mapping existed!\n");
				BUG();
			}
			fn(ptep, address);
		}
		dir++;
	}
	return 0;
}
} // namespace

int zeromap_page_range(unsigned long address, unsigned long size, pte_t prot)
{
	const unsigned long start = address, end = address + size;
	BUG_ON(end <= start);
	flush_cache_range(current->mm, start, end);
	int error = for_each_new_pte(start, end, [prot](pte_t *ptep, unsigned long a) {
		*ptep = pte_wrprotect(mk_pte(zero_page(a), prot));
	});
	flush_tlb_range(current->mm, start, end);
	return error;
}

int remap_page_range(unsigned long from, unsigned long phys_addr, unsigned long size, pte_t prot)
{
	const unsigned long start = from, end = from + size;
	BUG_ON(end <= start);
	const long delta = (long)(phys_addr - from);
	flush_cache_range(current->mm, start, end);
	int error = for_each_new_pte(start, end, [prot, delta](pte_t *ptep, unsigned long a) {
		unsigned long pfn = (a + delta) >> PAGE_SHIFT;
		*ptep = 0;
		// Ordinary RAM is left unmapped; device memory and reserved pages are mapped.
		if (pfn >= max_mapnr || page_test(mem_map + pfn, pg_reserved))
			*ptep = static_cast<pte_t>(pfn << pte_pfn_shift) | prot;
	});
	flush_tlb_range(current->mm, start, end);
	return error;
}

// --- protection changes and moves of whole ranges -----------------------------------------

void change_protection(unsigned long start, unsigned long end, pte_t newprot)
{
	mm_struct *mm = current->mm;
	flush_cache_range(mm, start, end);
	BUG_ON(start >= end);
	pgd_t *dir = pgd_offset(mm, start);
	unsigned long address = start;
	while (address && address < end) {
		unsigned long span_end = pgd_span_end(address, end);
		if (pgd_usable(dir)) {
			pte_t *ptep = pte_offset(dir, address);
			for (; address < span_end; address += PAGE_SIZE, ptep++) {
				// The frame, accessed, modified and cache bits stay; the hardware bits
				// are set again by the next fault.
				if (pte_present(*ptep))
					*ptep = (*ptep & ~static_cast<pte_t>(0x1e7)) | newprot;
			}
		}
		address = span_end;
		dir++;
	}
	flush_tlb_range(mm, start, end);
}

namespace {
// The entry of addr when a table holds it, else null (a bad directory entry is reset).
pte_t *get_one_pte(mm_struct *mm, unsigned long addr)
{
	pgd_t *dir = pgd_offset(mm, addr);
	if (!pgd_usable(dir))
		return nullptr;
	pte_t *ptep = pte_offset(dir, addr);
	return pte_none(*ptep) ? nullptr : ptep;
}

// 0, or 1 when no page table could be had at new_addr (the entry is back at its old place).
int move_one_page(mm_struct *mm, unsigned long old_addr, unsigned long new_addr)
{
	pte_t *src = get_one_pte(mm, old_addr);
	if (!src)
		return 0;
	pte_t *dst = pte_alloc(mm, pgd_offset(mm, new_addr), new_addr);
	// The allocation may have slept: take the entry again.
	src = get_one_pte(mm, old_addr);
	if (!src)
		return 0;
	pte_t e = *src;
	*src = 0;
	if (!dst) {
		*src = e;
		return 1;
	}
	*dst = e;
	return 0;
}
} // namespace

int move_page_tables(mm_struct *mm, unsigned long new_addr, unsigned long old_addr,
		     unsigned long len)
{
	flush_cache_range(mm, old_addr, old_addr + len);
	unsigned long offset = len;
	while (offset) {
		offset -= PAGE_SIZE;
		if (move_one_page(mm, old_addr + offset, new_addr + offset))
			goto oops_we_failed;
	}
	flush_tlb_range(mm, old_addr, old_addr + len);
	return 0;

oops_we_failed:
	// Every page moved so far goes back, and the new range is emptied.
	flush_cache_range(mm, new_addr, new_addr + len);
	while ((offset += PAGE_SIZE) < len)
		move_one_page(mm, new_addr + offset, old_addr + offset);
	zap_page_range(mm, new_addr, len);
	return -1;
}
