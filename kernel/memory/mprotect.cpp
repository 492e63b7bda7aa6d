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

vm_area_struct *copy_vma(const vm_area_struct *vma)
{
	auto *n = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
	if (n)
		*n = *vma;
	return n;
}

// A new piece of a split region: one more file reference, and its open operation.
void open_piece(vm_area_struct *n)
{
	n->vm_raend = 0;
	if (n->vm_file)
		get_file(n->vm_file);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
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
	vm_area_struct *n = copy_vma(vma);
	if (!n)
		return -ENOMEM;
	n->vm_end = end;
	n->vm_flags = newflags;
	n->vm_page_prot = prot;
	open_piece(n);
	vma->vm_pgoff += (end - vma->vm_start) >> PAGE_SHIFT;
	vma->vm_start = end;
	__insert_vm_struct(current->mm, n);
	return 0;
}

int fixup_end(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, u32 newflags,
	      pte_t prot)
{
	vm_area_struct *n = copy_vma(vma);
	if (!n)
		return -ENOMEM;
	n->vm_start = start;
	n->vm_pgoff += (start - vma->vm_start) >> PAGE_SHIFT;
	n->vm_flags = newflags;
	n->vm_page_prot = prot;
	open_piece(n);
	vma->vm_end = start;
	__insert_vm_struct(current->mm, n);
	*pprev = n;
	return 0;
}

int fixup_middle(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
		 unsigned long end, u32 newflags, pte_t prot)
{
	vm_area_struct *left = copy_vma(vma);
	if (!left)
		return -ENOMEM;
	vm_area_struct *right = copy_vma(vma);
	if (!right) {
		kmem_cache_free(vm_area_cachep, left);
		return -ENOMEM;
	}
	left->vm_end = start;
	right->vm_start = end;
	right->vm_pgoff += (end - vma->vm_start) >> PAGE_SHIFT;
	open_piece(left);
	open_piece(right);
	vma->vm_pgoff += (start - vma->vm_start) >> PAGE_SHIFT;
	vma->vm_raend = 0;
	vma->vm_page_prot = prot;
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_flags = newflags;
	__insert_vm_struct(current->mm, left);
	__insert_vm_struct(current->mm, right);
	*pprev = right;
	return 0;
}

int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
		   unsigned long end, u32 newflags)
{
	if (newflags == vma->vm_flags) {
		*pprev = vma;
		return 0;
	}
	pte_t newprot = protection_map[newflags & 0xf];
	int error;
	if (start == vma->vm_start)
		error = end == vma->vm_end ? fixup_all(vma, pprev, newflags, newprot)
					   : fixup_start(vma, pprev, end, newflags, newprot);
	else if (end == vma->vm_end)
		error = fixup_end(vma, pprev, start, newflags, newprot);
	else
		error = fixup_middle(vma, pprev, start, end, newflags, newprot);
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
