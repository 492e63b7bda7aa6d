// Growing, shrinking and moving a range of a region: a shrink unmaps the tail, a growth extends
// the region in place when the gap after it allows, otherwise the range moves to new address
// space with its page-table entries.
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/sched.h>
#include <tavro/slab.h>

#include "internal.h"
#include "regions.h"

namespace {

constexpr unsigned long mremap_maymove = 1;
constexpr unsigned long mremap_fixed = 2;

// Moves [addr, addr + old_len) of vma to [new_addr, new_addr + new_len), a free range. The new
// range is taken (a neighbour grows over it, or a new region is linked there) and everything
// the unmapping of the old range needs is had before any entry moves, so a failure leaves the
// old range as it was and nothing can fail after the entries moved.
unsigned long move_vma(vm_area_struct *vma, unsigned long addr, unsigned long old_len,
		       unsigned long new_len, unsigned long new_addr)
{
	mm_struct *mm = current->mm;
	auto *spare = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
	if (!spare)
		return (unsigned long)-ENOMEM;
	auto *new_vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
	if (!new_vma) {
		kmem_cache_free(vm_area_cachep, spare);
		return (unsigned long)-ENOMEM;
	}

	enum { linked_new, grew_prev, grew_next } taken = linked_new;
	vm_area_struct *prev;
	vm_area_struct *next = find_vma_prev(mm, new_addr, &prev);
	if (!vma->vm_file && !(vma->vm_flags & vm_shared)) {
		if (!next)
			prev = find_vma(mm, new_addr - 1);
		if (prev && prev->vm_end == new_addr && can_vma_merge(prev, vma->vm_flags)) {
			if (next && next != prev->vm_next)
				BUG();
			prev->vm_end = new_addr + new_len;
			taken = grew_prev;
		} else if (next && next->vm_start == new_addr + new_len &&
			   can_vma_merge(next, vma->vm_flags)) {
			next->vm_start = new_addr;
			taken = grew_next;
		}
	}
	if (taken == linked_new) {
		*new_vma = *vma;
		new_vma->vm_start = new_addr;
		new_vma->vm_end = new_addr + new_len;
		new_vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
		new_vma->vm_raend = 0;
		__insert_vm_struct(mm, new_vma);
	}

	// A hole punched into one region by the unmapping adds a region (vma may have grown). An
	// old length of 0 punches none.
	bool hole = old_len && addr > vma->vm_start && addr + old_len < vma->vm_end;
	if ((hole && mm->map_count >= max_map_count) ||
	    move_page_tables(mm, new_addr, addr, old_len)) {
		switch (taken) {
		case grew_prev:
			prev->vm_end = new_addr;
			break;
		case grew_next:
			next->vm_start = new_addr + new_len;
			break;
		case linked_new: {
			vm_area_struct *before;
			find_vma_prev(mm, new_addr, &before);
			__vma_unlink(mm, new_vma, before);
			__remove_shared_vm_struct(new_vma);
			mm->map_count--;
			kmem_cache_free(vm_area_cachep, new_vma);
			new_vma = nullptr;
			break;
		}
		}
		if (new_vma)
			kmem_cache_free(vm_area_cachep, new_vma);
		kmem_cache_free(vm_area_cachep, spare);
		return (unsigned long)-ENOMEM;
	}

	if (taken == linked_new) {
		if (new_vma->vm_file)
			get_file(new_vma->vm_file);
		if (new_vma->vm_ops && new_vma->vm_ops->open)
			new_vma->vm_ops->open(new_vma);
	} else {
		kmem_cache_free(vm_area_cachep, new_vma);
	}

	// Takes the old pages off the counts. An old length of 0 moved nothing and leaves the old
	// range as it was: the new range is a second mapping of the region's backing.
	if (old_len)
		__do_munmap(mm, addr, old_len, spare);
	else
		kmem_cache_free(vm_area_cachep, spare);

	// A previous region that grew over the range may now touch the next one.
	vm_area_struct *r = find_vma(mm, new_addr);
	if (taken == grew_prev) {
		vm_area_struct *n = r->vm_next;
		if (n && r->vm_end == n->vm_start && can_vma_merge(n, r->vm_flags)) {
			r->vm_end = n->vm_end;
			__vma_unlink(mm, n, r);
			mm->map_count--;
			kmem_cache_free(vm_area_cachep, n);
		}
	}
	mm->total_vm += new_len >> PAGE_SHIFT;
	if (r->vm_flags & vm_locked) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		make_pages_present(r->vm_start, r->vm_end);
	}
	return new_addr;
}

} // namespace

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr)
{
	mm_struct *mm = current->mm;
	if (flags & ~(mremap_fixed | mremap_maymove))
		return (unsigned long)-EINVAL;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	old_len = page_align(old_len);
	new_len = page_align(new_len);
	// No region may be empty.
	if (!new_len)
		return (unsigned long)-EINVAL;

	if (flags & mremap_fixed) {
		if (new_addr & ~PAGE_MASK)
			return (unsigned long)-EINVAL;
		if (!(flags & mremap_maymove))
			return (unsigned long)-EINVAL;
		if (new_len > task_size || new_addr > task_size - new_len)
			return (unsigned long)-EINVAL;
		// The new range may not overlap the old one.
		if (new_addr <= addr && new_addr + new_len > addr)
			return (unsigned long)-EINVAL;
		if (addr <= new_addr && addr + old_len > new_addr)
			return (unsigned long)-EINVAL;
		// The destination must be free before anything moves there.
		if (int error = do_munmap(mm, new_addr, new_len))
			return (unsigned long)error;
	}

	// A shrink only unmaps the pages no longer wanted.
	if (old_len >= new_len) {
		if (old_len > new_len)
			if (int error = do_munmap(mm, addr + new_len, old_len - new_len))
				return (unsigned long)error;
		if (!(flags & mremap_fixed) || new_addr == addr)
			return addr;
		old_len = new_len; // what is left moves
	}

	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return (unsigned long)-EFAULT;
	// A move never spans regions.
	if (old_len > vma->vm_end - addr)
		return (unsigned long)-EFAULT;
	if ((vma->vm_flags & vm_dontexpand) && new_len > old_len)
		return (unsigned long)-EFAULT;
	if (vma->vm_flags & vm_locked) {
		unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
		if (locked > current->rlim[RLIMIT_MEMLOCK].rlim_cur)
			return (unsigned long)-EAGAIN;
	}
	if ((mm->total_vm << PAGE_SHIFT) + (new_len - old_len) > current->rlim[RLIMIT_AS].rlim_cur)
		return (unsigned long)-ENOMEM;
	if ((vma->vm_flags & (vm_shared | vm_write)) == vm_write &&
	    !vm_enough_memory((new_len - old_len) >> PAGE_SHIFT))
		return (unsigned long)-ENOMEM;

	// The old range reaches the region's end and stays where it is: grow in place if the
	// gap allows.
	if (old_len == vma->vm_end - addr && !((flags & mremap_fixed) && addr != new_addr) &&
	    (old_len != new_len || !(flags & mremap_maymove))) {
		unsigned long max_addr = vma->vm_next ? vma->vm_next->vm_start : task_size;
		if (max_addr - addr >= new_len) {
			unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
			vma->vm_end = addr + new_len;
			mm->total_vm += pages;
			if (vma->vm_flags & vm_locked) {
				mm->locked_vm += pages;
				make_pages_present(addr + old_len, addr + new_len);
			}
			return addr;
		}
	}

	if (!(flags & mremap_maymove))
		return (unsigned long)-ENOMEM;
	if (!(flags & mremap_fixed)) {
		new_addr = get_unmapped_area(vma->vm_file, 0, new_len, vma->vm_pgoff,
					     (vma->vm_flags & vm_shared) ? map_shared : 0);
		if (new_addr & ~PAGE_MASK)
			return new_addr;
	}
	return move_vma(vma, addr, old_len, new_len, new_addr);
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		unsigned long flags, unsigned long new_addr)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	long ret = (long)do_mremap(addr, old_len, new_len, flags, new_addr);
	up_write(&mm->mmap_sem);
	return ret;
}
