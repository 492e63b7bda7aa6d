// New access rights for a range of regions: the regions are split at the range's ends, given
// the new flags and page protection, merged with an anonymous neighbour that now matches, and
// their present page-table entries rewritten.
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/sched.h>
#include <tavro/slab.h>

#include "internal.h"
#include "regions.h"

namespace {

// Whether vma can join the region before it under new flags.
bool joins_prev(const vm_area_struct *prev, const vm_area_struct *vma, u32 newflags)
{
	return prev && prev->vm_end == vma->vm_start && can_vma_merge(prev, newflags) &&
	       !vma->vm_file && !(vma->vm_flags & vm_shared);
}

int fixup_all(vm_area_struct *vma, vm_area_struct **pprev, u32 newflags, pte_t prot)
{
	vm_area_struct *prev = *pprev;
	mm_struct *mm = vma->vm_mm;
	if (joins_prev(prev, vma, newflags)) {
		prev->vm_end = vma->vm_end;
		__vma_unlink(mm, vma, prev);
		kmem_cache_free(vm_area_cachep, vma);
		mm->map_count--;
		return 0;
	}
	vma->vm_flags = newflags;
	vma->vm_page_prot = prot;
	*pprev = vma;
	return 0;
}

// The head of vma takes the new rights: it joins the region before when that one now matches,
// else it becomes a region of its own.
int fixup_start(vm_area_struct *vma, vm_area_struct **pprev, unsigned long end, u32 newflags,
		pte_t prot)
{
	vm_area_struct *prev = *pprev;
	*pprev = vma;
	if (joins_prev(prev, vma, newflags)) {
		prev->vm_end = end;
		vma->vm_start = end;
		return 0;
	}
	return split_vma_range(vma, vma->vm_start, end, newflags, prot) ? 0 : -ENOMEM;
}

int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
		   unsigned long end, u32 newflags)
{
	if (newflags == vma->vm_flags) {
		*pprev = vma;
		return 0;
	}
	pte_t newprot = protection_map[newflags & 0xf];
	int error = 0;
	bool tail = end == vma->vm_end;
	if (start == vma->vm_start)
		error = tail ? fixup_all(vma, pprev, newflags, newprot)
			     : fixup_start(vma, pprev, end, newflags, newprot);
	else if (vm_area_struct *piece = split_vma_range(vma, start, end, newflags, newprot))
		// The last region of the range: the new tail, or the middle's right neighbour.
		*pprev = tail ? piece : piece->vm_next;
	else
		error = -ENOMEM;
	if (error)
		return error;
	change_protection(start, end, newprot);
	return 0;
}

} // namespace

long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	len = page_align(len);
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (prot & ~(prot_read | prot_write | prot_exec))
		return -EINVAL;
	if (end == start)
		return 0;

	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	vm_area_struct *prev, *next = nullptr;
	vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	int error = -EFAULT;
	if (!vma || vma->vm_start > start)
		goto out;

	for (unsigned long nstart = start;;) {
		u32 newflags = prot | (vma->vm_flags & ~(vm_read | vm_write | vm_exec));
		// Every right asked for needs its may- bit.
		if ((newflags & ~(newflags >> 4)) & 0xf) {
			error = -EACCES;
			goto out;
		}
		if (vma->vm_end > end) {
			error = mprotect_fixup(vma, &prev, nstart, end, newflags);
			goto out;
		}
		bool last = vma->vm_end == end;
		unsigned long tmp = vma->vm_end;
		next = vma->vm_next;
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		if (last)
			break;
		nstart = tmp;
		vma = next;
		if (!vma || vma->vm_start != nstart) {
			error = -EFAULT;
			goto out;
		}
	}
	// The region after the range may now match the last one changed.
	if (next && prev->vm_end == next->vm_start && can_vma_merge(next, prev->vm_flags) &&
	    !prev->vm_file && !(prev->vm_flags & vm_shared)) {
		prev->vm_end = next->vm_end;
		__vma_unlink(mm, next, prev);
		kmem_cache_free(vm_area_cachep, next);
		mm->map_count--;
	}
out:
	up_write(&mm->mmap_sem);
	return error;
}
