// Keeping pages resident: mlock and munlock set or clear the locked flag of the regions of a
// range, splitting them at the range's ends, and fault the locked pages in; mlockall and
// munlockall do it for every region and for the regions still to come.
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/stubs.h> // capable

#include "internal.h"
#include "regions.h"

namespace {

// Each system call takes mmap_sem for writing and walks the current process's regions, handing
// each one to mlock_fixup, through which the flags, the locked_vm count and the presence of the
// pages change together. sys_mlock and sys_mlockall test the limits, the rlimit and half of
// physical memory, before the walk starts. An error in the middle of a walk leaves the regions
// already passed changed.
constexpr int cap_ipc_lock = 14;
constexpr int mcl_current = 1;
constexpr int mcl_future = 2;

// The page protection stays, and nothing merges.
int split_for_lock(vm_area_struct *vma, unsigned long start, unsigned long end, u32 newflags)
{
	if (start == vma->vm_start && end == vma->vm_end) {
		vma->vm_flags = newflags;
		return 0;
	}
	return split_vma_range(vma, start, end, newflags, vma->vm_page_prot) ? 0 : -EAGAIN;
}

int mlock_fixup(vm_area_struct *vma, unsigned long start, unsigned long end, u32 newflags)
{
	// A region already in the wanted state is skipped, so locking a range twice counts its pages
	// in locked_vm once.
	if (newflags == vma->vm_flags)
		return 0;
	int retval = split_for_lock(vma, start, end, newflags);
	if (retval)
		return retval;
	// After a split vma may stand for the other part of the region, so from here on only start,
	// end and vm_mm are used.
	unsigned long pages = (end - start) >> PAGE_SHIFT;
	if (newflags & vm_locked) {
		vma->vm_mm->locked_vm += pages;
		make_pages_present(start, end);
	} else {
		vma->vm_mm->locked_vm -= pages;
	}
	return 0;
}

int do_mlock(unsigned long start, unsigned long len, int on)
{
	if (on && !capable(cap_ipc_lock))
		return -EPERM;
	len = page_align(len);
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vm_area_struct *vma = find_vma(current->mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;

	// Locking 0x2000 to 0x6000 over regions 0x1000-0x4000 and 0x4000-0x8000 takes two passes,
	// splitting the first at 0x2000 and the second at 0x6000.
	for (unsigned long nstart = start;;) {
		u32 newflags = on ? vma->vm_flags | vm_locked : vma->vm_flags & ~vm_locked;
		if (vma->vm_end >= end)
			return mlock_fixup(vma, nstart, end, newflags);
		unsigned long tmp = vma->vm_end;
		// Read before the fix-up: a tail split links the new piece right behind vma, and
		// vma->vm_next would then lead back into the part just done.
		vm_area_struct *next = vma->vm_next;
		int error = mlock_fixup(vma, nstart, tmp, newflags);
		if (error)
			return error;
		nstart = tmp;
		vma = next;
		if (!vma || vma->vm_start != nstart)
			return -ENOMEM;
	}
}

int do_mlockall(int flags)
{
	if (!capable(cap_ipc_lock))
		return -EPERM;
	mm_struct *mm = current->mm;
	mm->def_flags = (flags & mcl_future) ? vm_locked : 0;
	for (vm_area_struct *vma = mm->mmap; vma;) {
		// A split (there is none over a whole region) would not move the next pointer.
		vm_area_struct *next = vma->vm_next;
		u32 newflags = (flags & mcl_current) ? vma->vm_flags | vm_locked
						     : vma->vm_flags & ~vm_locked;
		int error = mlock_fixup(vma, vma->vm_start, vma->vm_end, newflags);
		if (error)
			return error;
		vma = next;
	}
	return 0;
}

} // namespace

long sys_mlock(unsigned long start, unsigned long len)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	// The offset into the first page joins the length before rounding: start 0x1800 with length
	// 0x1000 touches two 4 KiB pages, so len becomes 0x2000 and start 0x1000.
	len = page_align(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
	unsigned long lock_limit = current->rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
	int error = -ENOMEM;
	if (locked <= lock_limit && locked <= num_physpages / 2)
		error = do_mlock(start, len, 1);
	up_write(&mm->mmap_sem);
	return error;
}

long sys_munlock(unsigned long start, unsigned long len)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	len = page_align(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	int ret = do_mlock(start, len, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

long sys_mlockall(int flags)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int ret = -EINVAL;
	if (flags && !(flags & ~(mcl_current | mcl_future))) {
		unsigned long lock_limit = current->rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
		ret = -ENOMEM;
		if (mm->total_vm <= lock_limit && mm->total_vm <= num_physpages / 2)
			ret = do_mlockall(flags);
	}
	up_write(&mm->mmap_sem);
	return ret;
}

long sys_munlockall()
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	// Zero clears def_flags too, so later mappings are no longer born locked.
	int ret = do_mlockall(0);
	up_write(&mm->mmap_sem);
	return ret;
}
