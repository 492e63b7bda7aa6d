// The regions of an address space: lookup through the lookup cache and the region tree,
// linking and merging, new mappings and the search for free space, unmapping with its splits,
// the program break, the copy of the regions at fork and the tear-down at exit, and the
// overcommit check for private mappings.
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/swap.h>

#include "internal.h"
#include "regions.h"

// A region in use sits in an address-ordered list and in a red-black tree, and one with a file
// also in a list of that file's regions, so a change has to reach all of them. A new mapping or a
// higher break finds its place, unmaps what lies there, checks the limits, then merges with an
// anonymous neighbour or links a new record. Unmapping takes whole regions out first and puts back
// the parts that stay. The system calls here hold mmap_sem for writing throughout.
int sysctl_overcommit_memory;

int vm_enough_memory(long pages)
{
	if (sysctl_overcommit_memory)
		return 1;
	unsigned long free = page_cache_size + nr_free_pages() + nr_swap_pages +
			     swap_cache_pages() + unused_dentry_pages() + unused_inode_pages();
	return free > (unsigned long)pages;
}

// --- lookup -------------------------------------------------------------------------------

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
	vm_area_struct *vma = mm->mmap_cache;
	if (vma && vma->vm_end > addr && vma->vm_start <= addr)
		return vma;
	vma = nullptr;
	// Finds the lowest region that ends above addr, going left from each candidate in search of a
	// lower one. The result need not contain addr: with regions 0x1000-0x3000 and 0x5000-0x6000,
	// address 0x4000 gives the second, so callers compare vm_start themselves.
	for (rb_tree_node *n = mm->mm_rb.node; n;) {
		vm_area_struct *t = rb_entry(n, vm_area_struct, vm_rb);
		if (t->vm_end > addr) {
			vma = t;
			if (t->vm_start <= addr)
				break;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	if (vma)
		mm->mmap_cache = vma;
	return vma;
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
	vm_area_struct *vma = nullptr;
	rb_tree_node *prev = nullptr;
	for (rb_tree_node *n = mm->mm_rb.node; n;) {
		vm_area_struct *t = rb_entry(n, vm_area_struct, vm_rb);
		if (addr < t->vm_end) {
			vma = t;
			if (t->vm_start <= addr)
				break;
			n = n->left;
		} else {
			prev = n;
			n = n->right;
		}
	}
	*pprev = nullptr;
	if (!vma)
		return nullptr;
	// The predecessor is the rightmost region of vma's left subtree if there is one, else the last
	// node where the walk turned right. The list must agree, which the BUG below checks.
	if (rb_tree_node *l = vma->vm_rb.left) {
		while (l->right)
			l = l->right;
		prev = l;
	}
	if (prev)
		*pprev = rb_entry(prev, vm_area_struct, vm_rb);
	if ((prev ? (*pprev)->vm_next : mm->mmap) != vma)
		BUG();
	return vma;
}

vm_area_struct *find_vma_prepare(mm_struct *mm, unsigned long addr, vm_area_struct **pprev,
				 rb_tree_node ***rb_link, rb_tree_node **rb_parent)
{
	vm_area_struct *vma = nullptr;
	rb_tree_node **link = &mm->mm_rb.node, *parent = nullptr, *prev = nullptr;
	while (*link) {
		parent = *link;
		vm_area_struct *t = rb_entry(parent, vm_area_struct, vm_rb);
		if (t->vm_end > addr) {
			vma = t;
			// addr is already taken. The three outputs stay unset here, so a caller may use them
			// only after finding that its range is free.
			if (t->vm_start <= addr)
				return vma;
			link = &parent->left;
		} else {
			prev = parent;
			link = &parent->right;
		}
	}
	*pprev = prev ? rb_entry(prev, vm_area_struct, vm_rb) : nullptr;
	*rb_link = link;
	*rb_parent = parent;
	return vma;
}

namespace {
// The first region overlapping [start, end), or null.
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
	vm_area_struct *vma = find_vma(mm, start);
	return vma && end > vma->vm_start ? vma : nullptr;
}
} // namespace

// --- linking ------------------------------------------------------------------------------

void __remove_shared_vm_struct(vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	if (vma->vm_flags & vm_denywrite)
		file_writecount_add(vma->vm_file, 1);
	if (vma->vm_next_share)
		vma->vm_next_share->vm_pprev_share = vma->vm_pprev_share;
	*vma->vm_pprev_share = vma->vm_next_share;
}

void __vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_tree_node **rb_link,
		rb_tree_node *rb_parent)
{
	if (prev) {
		vma->vm_next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		// With no predecessor the new region is the lowest, so its slot is the left child of the
		// leftmost node, and that parent is the next region in the list.
		vma->vm_next = rb_parent ? rb_entry(rb_parent, vm_area_struct, vm_rb) : nullptr;
	}
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	rb_insert_color(&vma->vm_rb, &mm->mm_rb);
	if (file *f = vma->vm_file) {
		if (vma->vm_flags & vm_denywrite)
			file_writecount_add(f, -1);
		vm_area_struct **head = file_region_list(f, vma->vm_flags & vm_shared);
		if ((vma->vm_next_share = *head) != nullptr)
			(*head)->vm_pprev_share = &vma->vm_next_share;
		*head = vma;
		vma->vm_pprev_share = head;
	}
	mm->map_count++;
}

// Takes the region out of list and tree only. map_count, the file's list and the record itself are
// left to the caller, which suits vma_merge, where the region that goes has no file.
void __vma_unlink(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev)
{
	if (prev)
		prev->vm_next = vma->vm_next;
	else
		mm->mmap = vma->vm_next;
	rb_erase(&vma->vm_rb, &mm->mm_rb);
	if (mm->mmap_cache == vma)
		mm->mmap_cache = prev;
}

void __insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
	vm_area_struct *prev = nullptr;
	rb_tree_node **rb_link = nullptr, *rb_parent = nullptr;
	vm_area_struct *found = find_vma_prepare(mm, vma->vm_start, &prev, &rb_link, &rb_parent);
	if (found && found->vm_start < vma->vm_end)
		BUG();
	__vma_link(mm, vma, prev, rb_link, rb_parent);
}

void insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
	__insert_vm_struct(mm, vma);
}

namespace {
// A new piece of a split region: a copy of vma with no read-ahead window of its own yet. The
// caller sets its bounds, then opens it.
vm_area_struct *copy_piece(const vm_area_struct *vma)
{
	auto *n = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
	if (!n)
		return nullptr;
	*n = *vma;
	n->vm_raend = 0;
	return n;
}

// One more file reference for the piece, and its open operation.
void open_piece(vm_area_struct *n)
{
	if (n->vm_file)
		get_file(n->vm_file);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
}
} // namespace

// start and end must lie within vma and not both match its bounds; split_for_lock, for one,
// handles the whole region itself. Null means that no memory was had and vma is unchanged, since
// the records are allocated before anything is altered. The result is the piece that covers the
// range: a new record when the range touches one end, else vma itself. total_vm and locked_vm are
// not adjusted.
vm_area_struct *split_vma_range(vm_area_struct *vma, unsigned long start, unsigned long end,
				u32 newflags, pte_t prot)
{
	mm_struct *mm = vma->vm_mm;
	if (start == vma->vm_start) {
		// The head becomes a new record; vma keeps the tail.
		vm_area_struct *n = copy_piece(vma);
		if (!n)
			return nullptr;
		n->vm_end = end;
		n->vm_flags = newflags;
		n->vm_page_prot = prot;
		open_piece(n);
		vma->vm_pgoff += (end - vma->vm_start) >> PAGE_SHIFT;
		// vma has to shrink before the insert, as __insert_vm_struct stops with BUG on an overlap.
		// Its place in the tree still holds, because the new bounds lie within the old ones.
		vma->vm_start = end;
		__insert_vm_struct(mm, n);
		return n;
	}
	if (end == vma->vm_end) {
		vm_area_struct *n = copy_piece(vma);
		if (!n)
			return nullptr;
		n->vm_start = start;
		n->vm_pgoff += (start - vma->vm_start) >> PAGE_SHIFT;
		n->vm_flags = newflags;
		n->vm_page_prot = prot;
		open_piece(n);
		vma->vm_end = start;
		__insert_vm_struct(mm, n);
		return n;
	}
	// Both ends inside: new records on either side, vma keeps the middle.
	vm_area_struct *left = copy_piece(vma);
	if (!left)
		return nullptr;
	vm_area_struct *right = copy_piece(vma);
	if (!right) {
		kmem_cache_free(vm_area_cachep, left);
		return nullptr;
	}
	left->vm_end = start;
	right->vm_start = end;
	right->vm_pgoff += (end - vma->vm_start) >> PAGE_SHIFT;
	open_piece(left);
	open_piece(right);
	vma->vm_raend = 0;
	// With 4 KiB pages, cutting 0x2000-0x4000 out of a region 0x1000-0x5000 at page offset 0 gives
	// the left piece offset 0, vma offset 1 and the right piece offset 3, so each address keeps
	// its page of the file. The shifts must be worked out before vm_start moves.
	vma->vm_pgoff += (start - vma->vm_start) >> PAGE_SHIFT;
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_flags = newflags;
	vma->vm_page_prot = prot;
	__insert_vm_struct(mm, left);
	__insert_vm_struct(mm, right);
	return vma;
}

void build_mmap_rb(mm_struct *mm)
{
	mm->mm_rb.node = nullptr;
	rb_tree_node **rb_link = &mm->mm_rb.node, *rb_parent = nullptr;
	// The list is in address order, so each region lies above all before it and goes in as the
	// right child of the last one. That slot is empty even after rebalancing, since the highest
	// node has no right child.
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		rb_link_node(&vma->vm_rb, rb_parent, rb_link);
		rb_insert_color(&vma->vm_rb, &mm->mm_rb);
		rb_parent = &vma->vm_rb;
		rb_link = &rb_parent->right;
	}
}

bool can_vma_merge(const vm_area_struct *vma, u32 vm_flags)
{
	// Only anonymous memory merges: no file, and no backing object behind operations.
	return !vma->vm_file && !vma->vm_ops && vma->vm_flags == vm_flags;
}

// Returns 1 when the new range was absorbed: the caller then links no record but still has to
// count the pages. The range must already be free, so that growing a region into it keeps the
// order among neighbours and the tree needs no relinking.
int vma_merge(mm_struct *mm, vm_area_struct *prev, rb_tree_node *rb_parent, unsigned long addr,
	      unsigned long end, u32 vm_flags)
{
	vm_area_struct *next;
	if (prev) {
		if (prev->vm_end == addr && can_vma_merge(prev, vm_flags)) {
			prev->vm_end = end;
			next = prev->vm_next;
			// The new range may close the gap to the next region: 0x1000-0x3000 grown by
			// 0x3000-0x5000 meets 0x5000-0x8000, and one region 0x1000-0x8000 is left.
			if (next && prev->vm_end == next->vm_start && can_vma_merge(next, vm_flags)) {
				prev->vm_end = next->vm_end;
				__vma_unlink(mm, next, prev);
				mm->map_count--;
				kmem_cache_free(vm_area_cachep, next);
			}
			return 1;
		}
		next = prev->vm_next;
	} else {
		next = rb_parent ? rb_entry(rb_parent, vm_area_struct, vm_rb) : nullptr;
	}
	if (next && can_vma_merge(next, vm_flags) && end == next->vm_start) {
		next->vm_start = addr;
		return 1;
	}
	return 0;
}

// --- new mappings -------------------------------------------------------------------------

unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags)
{
	if (flags & map_fixed) {
		if (addr > task_size - len)
			return (unsigned long)-ENOMEM;
		if (addr & ~PAGE_MASK)
			return (unsigned long)-EINVAL;
		return addr;
	}
	if (f && file_has_get_unmapped_area(f))
		return file_get_unmapped_area(f, addr, len, pgoff, flags);
	if (len > task_size)
		return (unsigned long)-ENOMEM;
	if (addr) {
		addr = page_align(addr);
		vm_area_struct *vma = find_vma(current->mm, addr);
		if (task_size - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	addr = page_align(task_unmapped_base);
	// First fit from task_unmapped_base upwards: addr moves from one region's end to the next
	// until a gap takes len or the rest of user space is too short.
	for (vm_area_struct *vma = find_vma(current->mm, addr);; vma = vma->vm_next) {
		if (task_size - len < addr)
			return (unsigned long)-ENOMEM;
		if (!vma || addr + len <= vma->vm_start)
			return addr;
		addr = vma->vm_end;
	}
}

unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff)
{
	mm_struct *mm = current->mm;
	bool correct_wcount = false;
	int error;

	if (f && !file_has_mmap(f))
		return (unsigned long)-ENODEV;
	if ((len = page_align(len)) == 0)
		return addr;
	if (len > task_size)
		return (unsigned long)-EINVAL;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return (unsigned long)-EINVAL;
	if (mm->map_count > max_map_count)
		return (unsigned long)-ENOMEM;

	addr = get_unmapped_area(f, addr, len, pgoff, flags);
	// An error comes back as a negative number in an unsigned long. -ENOMEM, for instance, is -12,
	// whose low bits are not all zero, so the alignment test tells it from an address.
	if (addr & ~PAGE_MASK)
		return addr;

	// After mlockall with mcl_future, def_flags holds vm_locked and the new mapping is born
	// locked. The may- bits set what sys_mprotect can grant later.
	u32 vm_flags = calc_vm_flags(prot, flags) | mm->def_flags | vm_mayread | vm_maywrite |
		       vm_mayexec;
	if (vm_flags & vm_locked) {
		unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + len;
		if (locked > current->rlim[RLIMIT_MEMLOCK].rlim_cur)
			return (unsigned long)-EAGAIN;
	}

	if (f) {
		switch (flags & map_type) {
		case map_shared:
			if ((prot & prot_write) && !(file_mode(f) & fmode_write))
				return (unsigned long)-EACCES;
			if ((file_mode(f) & fmode_write) && file_append_only(f))
				return (unsigned long)-EACCES;
			if (file_mandatory_locked(f))
				return (unsigned long)-EAGAIN;
			vm_flags |= vm_shared | vm_mayshare;
			// A shared mapping of a file not open for writing loses vm_shared but keeps
			// vm_mayshare. Without vm_maywrite, a later sys_mprotect that asks for writing fails
			// with -EACCES.
			if (!(file_mode(f) & fmode_write))
				vm_flags &= ~(vm_maywrite | vm_shared);
			[[fallthrough]];
		case map_private:
			if (!(file_mode(f) & fmode_read))
				return (unsigned long)-EACCES;
			break;
		default:
			return (unsigned long)-EINVAL;
		}
	} else {
		vm_flags |= vm_shared | vm_mayshare;
		switch (flags & map_type) {
		case map_private:
			vm_flags &= ~(vm_shared | vm_mayshare);
			break;
		case map_shared:
			break;
		default:
			return (unsigned long)-EINVAL;
		}
	}

	vm_area_struct *vma, *prev = nullptr;
	rb_tree_node **rb_link = nullptr, *rb_parent = nullptr;
	for (;;) {
		// Looked up afresh after each do_munmap, which reshapes the tree and leaves the earlier
		// link pointers stale. The loop ends once nothing overlaps the range.
		vma = find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
		if (!vma || vma->vm_start >= addr + len)
			break;
		if (do_munmap(mm, addr, len))
			return (unsigned long)-ENOMEM;
	}

	if ((mm->total_vm << PAGE_SHIFT) + len > current->rlim[RLIMIT_AS].rlim_cur)
		return (unsigned long)-ENOMEM;
	// Only private writable mappings are tested here, since writing to them needs pages of their
	// own.
	if ((vm_flags & (vm_shared | vm_write)) == vm_write && !(flags & map_noreserve) &&
	    !vm_enough_memory(len >> PAGE_SHIFT))
		return (unsigned long)-ENOMEM;

	if (!f && !(vm_flags & vm_shared) && rb_parent &&
	    vma_merge(mm, prev, rb_parent, addr, addr + len, vm_flags))
		goto out;

	vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
	if (!vma)
		return (unsigned long)-ENOMEM;
	*vma = vm_area_struct{};
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = protection_map[vm_flags & 0xf];
	vma->vm_pgoff = pgoff;

	if (f) {
		error = -EINVAL;
		if (vm_flags & (vm_growsdown | vm_growsup))
			goto free_vma;
		// Writers are kept out while the driver's mmap runs. __vma_link then takes the region's
		// own hold, and only after that is this one given back, so there is no gap between the
		// two.
		if (vm_flags & vm_denywrite) {
			error = deny_write_access(f);
			if (error)
				goto free_vma;
			correct_wcount = true;
		}
		vma->vm_file = f;
		get_file(f);
		error = file_mmap(f, vma);
		if (error)
			goto unmap_and_free_vma;
	} else if (vm_flags & vm_shared) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	}

	// A driver's mmap may have moved the start.
	addr = vma->vm_start;
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	if (correct_wcount)
		file_writecount_add(f, 1);

out:
	mm->total_vm += len >> PAGE_SHIFT;
	if (vm_flags & vm_locked) {
		mm->locked_vm += len >> PAGE_SHIFT;
		make_pages_present(addr, addr + len);
	}
	return addr;

unmap_and_free_vma:
	if (correct_wcount)
		file_writecount_add(f, 1);
	vma->vm_file = nullptr;
	fput(f);
	// Whatever the driver mapped before it failed.
	zap_page_range(mm, vma->vm_start, vma->vm_end - vma->vm_start);
free_vma:
	kmem_cache_free(vm_area_cachep, vma);
	return (unsigned long)error;
}

// --- unmapping ------------------------------------------------------------------------------

namespace {

// The part [addr, addr + len) of area is gone: area shrinks, is split (using the spare), or is
// freed whole. Returns the spare when it was not used.
vm_area_struct *unmap_fixup(mm_struct *mm, vm_area_struct *area, unsigned long addr,
			    unsigned long len, vm_area_struct *extra)
{
	// area has already left the list, the tree and its file's list. What stays of it is linked
	// again by __insert_vm_struct at the end, which also restores the map_count that __do_munmap
	// took off.
	const unsigned long end = addr + len;
	mm->total_vm -= len >> PAGE_SHIFT;
	if (area->vm_flags & vm_locked)
		mm->locked_vm -= len >> PAGE_SHIFT;

	if (addr == area->vm_start && end == area->vm_end) {
		if (area->vm_ops && area->vm_ops->close)
			area->vm_ops->close(area);
		if (area->vm_file)
			fput(area->vm_file);
		kmem_cache_free(vm_area_cachep, area);
		return extra;
	}
	if (end == area->vm_end) {
		area->vm_end = addr;
	} else if (addr == area->vm_start) {
		area->vm_pgoff += (end - area->vm_start) >> PAGE_SHIFT;
		area->vm_start = end;
	} else {
		// A hole in the middle: the spare becomes the upper piece.
		vm_area_struct *upper = extra;
		// One spare is enough for a whole unmapping: a hole arises only when a region reaches past
		// the range on both sides, and then it is the sole region taken out.
		extra = nullptr;
		*upper = *area;
		upper->vm_start = end;
		upper->vm_raend = 0;
		upper->vm_pgoff = area->vm_pgoff + ((end - area->vm_start) >> PAGE_SHIFT);
		if (upper->vm_file)
			get_file(upper->vm_file);
		if (upper->vm_ops && upper->vm_ops->open)
			upper->vm_ops->open(upper);
		area->vm_end = addr;
		__insert_vm_struct(mm, upper);
	}
	__insert_vm_struct(mm, area);
	return extra;
}

// Gives back the page tables that only [start, end) used: whole 4 MiB spans between the
// region before the range and the region after it.
void free_pgtables(mm_struct *mm, vm_area_struct *prev, unsigned long start, unsigned long end)
{
	// Rounding outward can take in tables that a neighbour still uses, so both ends are pulled in
	// below. For 0x500000 to 0xc00000 with a region before it ending at 0x480000, first goes from
	// 0x400000 to 0x87ffff, which shifts to entry 2, while last shifts to entry 3, so one entry is
	// cleared.
	unsigned long first = start & pgdir_mask;
	unsigned long last = (end + pgdir_size - 1) & pgdir_mask;
	if (!prev) {
		prev = mm->mmap;
		if (!prev)
			goto no_mmaps;
		// prev was null on entry, so the lowest region left is either above the range, where it
		// bounds last, or the lower part of a region that was cut, where it serves as prev.
		if (prev->vm_end > start) {
			if (last > prev->vm_start)
				last = prev->vm_start;
			goto no_mmaps;
		}
	}
	for (;;) {
		vm_area_struct *next = prev->vm_next;
		if (next) {
			if (next->vm_start < start) {
				prev = next;
				continue;
			}
			if (last > next->vm_start)
				last = next->vm_start;
		}
		if (prev->vm_end > first)
			first = prev->vm_end + pgdir_size - 1;
		break;
	}
no_mmaps:
	if (last < first)
		return;
	first >>= pgdir_shift;
	last >>= pgdir_shift;
	if (last > first)
		clear_page_tables(mm, first, last - first);
}

} // namespace

int do_munmap(mm_struct *mm, unsigned long addr, unsigned long len)
{
	if ((addr & ~PAGE_MASK) || addr > task_size || len > task_size - addr)
		return -EINVAL;
	if ((len = page_align(len)) == 0)
		return -EINVAL;
	vm_area_struct *prev;
	vm_area_struct *mpnt = find_vma_prev(mm, addr, &prev);
	if (!mpnt || mpnt->vm_start >= addr + len)
		return 0;
	// A hole inside one region adds a region.
	if (mpnt->vm_start < addr && mpnt->vm_end > addr + len && mm->map_count >= max_map_count)
		return -ENOMEM;
	// Allocated whether or not it will be needed, before any region is touched, so that
	// __do_munmap never has to stop halfway for want of memory.
	vm_area_struct *extra =
		static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
	if (!extra)
		return -ENOMEM;
	__do_munmap(mm, addr, len, extra);
	return 0;
}

// The caller has checked the range and gives up extra, which becomes a region or is freed here. It
// must not be null when the range punches a hole in one region.
void __do_munmap(mm_struct *mm, unsigned long addr, unsigned long len, vm_area_struct *extra)
{
	vm_area_struct *prev;
	vm_area_struct *mpnt = find_vma_prev(mm, addr, &prev);
	// Take every region that starts below the end out of list and tree, highest first.
	vm_area_struct **npp = prev ? &prev->vm_next : &mm->mmap;
	vm_area_struct *free = nullptr;
	for (; mpnt && mpnt->vm_start < addr + len; mpnt = *npp) {
		*npp = mpnt->vm_next;
		mpnt->vm_next = free;
		free = mpnt;
		rb_erase(&mpnt->vm_rb, &mm->mm_rb);
	}
	mm->mmap_cache = nullptr;

	while ((mpnt = free) != nullptr) {
		free = free->vm_next;
		unsigned long st = addr < mpnt->vm_start ? mpnt->vm_start : addr;
		unsigned long end = addr + len > mpnt->vm_end ? mpnt->vm_end : addr + len;
		unsigned long size = end - st;
		// A partly removed deny-write region keeps its hold through the fix-up.
		file *f = nullptr;
		if ((mpnt->vm_flags & vm_denywrite) && (st != mpnt->vm_start || end != mpnt->vm_end) &&
		    mpnt->vm_file) {
			f = mpnt->vm_file;
			// The count goes down here, up in __remove_shared_vm_struct, down again as each
			// staying piece is linked, and up at the end, so the denial of writers is not
			// interrupted.
			file_writecount_add(f, -1);
		}
		__remove_shared_vm_struct(mpnt);
		mm->map_count--;
		// The pages go while the record and its file reference are still there, since unmap_fixup
		// may give up both.
		zap_page_range(mm, st, size);
		extra = unmap_fixup(mm, mpnt, st, size, extra);
		if (f)
			file_writecount_add(f, 1);
	}
	if (extra)
		kmem_cache_free(vm_area_cachep, extra);
	free_pgtables(mm, prev, addr, addr + len);
}

long sys_munmap(unsigned long addr, unsigned long len)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int ret = do_munmap(mm, addr, len);
	up_write(&mm->mmap_sem);
	return ret;
}

// --- the program break ----------------------------------------------------------------------

unsigned long do_brk(unsigned long addr, unsigned long len)
{
	mm_struct *mm = current->mm;
	len = page_align(len);
	if (!len)
		return addr;
	// The range must lie in user space: a break whose rounding wrapped to 0 would otherwise
	// make a region that ends below its start, over every other one.
	if (addr + len < addr || addr + len > task_size)
		return (unsigned long)-EINVAL;
	if (mm->def_flags & vm_locked) {
		unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + len;
		if (locked > current->rlim[RLIMIT_MEMLOCK].rlim_cur)
			return (unsigned long)-EAGAIN;
	}

	vm_area_struct *vma, *prev = nullptr;
	rb_tree_node **rb_link = nullptr, *rb_parent = nullptr;
	for (;;) {
		vma = find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
		if (!vma || vma->vm_start >= addr + len)
			break;
		if (do_munmap(mm, addr, len))
			return (unsigned long)-ENOMEM;
	}

	if ((mm->total_vm << PAGE_SHIFT) + len > current->rlim[RLIMIT_AS].rlim_cur)
		return (unsigned long)-ENOMEM;
	if (mm->map_count > max_map_count)
		return (unsigned long)-ENOMEM;
	if (!vm_enough_memory(len >> PAGE_SHIFT))
		return (unsigned long)-ENOMEM;

	u32 flags = vm_data_default_flags | mm->def_flags;
	// When the region below ends at addr with the same flags, it just grows longer and no record
	// is added. A null rb_parent means an empty tree, with nothing to merge with.
	if (!rb_parent || !vma_merge(mm, prev, rb_parent, addr, addr + len, flags)) {
		vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
		if (!vma)
			return (unsigned long)-ENOMEM;
		*vma = vm_area_struct{};
		vma->vm_mm = mm;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_flags = flags;
		vma->vm_page_prot = protection_map[flags & 0xf];
		__vma_link(mm, vma, prev, rb_link, rb_parent);
	}

	mm->total_vm += len >> PAGE_SHIFT;
	if (flags & vm_locked) {
		mm->locked_vm += len >> PAGE_SHIFT;
		make_pages_present(addr, addr + len);
	}
	return addr;
}

long sys_brk(unsigned long brk)
{
	mm_struct *mm = current->mm;
	unsigned long retval;
	down_write(&mm->mmap_sem);
	if (brk < mm->end_code)
		goto out;
	{
		unsigned long newbrk = page_align(brk);
		unsigned long oldbrk = page_align(mm->brk);
		// Two breaks that round to the same page need no change of mapping: 0x804a123 and
		// 0x804a800 both round up to 0x804b000, and just mm->brk moves.
		if (oldbrk == newbrk)
			goto set_brk;
		if (brk <= mm->brk) {
			if (!do_munmap(mm, newbrk, oldbrk - newbrk))
				goto set_brk;
			goto out;
		}
		unsigned long rlim = current->rlim[RLIMIT_DATA].rlim_cur;
		if (rlim < RLIM_INFINITY && brk - mm->start_data > rlim)
			goto out;
		// One guard page must stay free above the new break.
		if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
			goto out;
		if (!vm_enough_memory((newbrk - oldbrk) >> PAGE_SHIFT))
			goto out;
		if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
			goto out;
	}
set_brk:
	mm->brk = brk;
out:
	// Success and refusal both return the break now in force, so a caller learns of a refusal by
	// getting the old value back.
	retval = mm->brk;
	up_write(&mm->mmap_sem);
	return retval;
}

// --- stacks -----------------------------------------------------------------------------

int expand_stack(vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
	mm_struct *mm = vma->vm_mm;
	if (vma->vm_end - address > current->rlim[RLIMIT_STACK].rlim_cur ||
	    ((mm->total_vm + grow) << PAGE_SHIFT) > current->rlim[RLIMIT_AS].rlim_cur)
		return -ENOMEM;
	// The page offset moves down with the start, so pages already mapped keep their offsets;
	// growing by two pages takes 2 from vm_pgoff. address must lie below the old start, as grow
	// would wrap otherwise.
	vma->vm_start = address;
	vma->vm_pgoff -= grow;
	mm->total_vm += grow;
	if (vma->vm_flags & vm_locked)
		mm->locked_vm += grow;
	return 0;
}

vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & vm_growsdown))
		return nullptr;
	// Saved because expand_stack moves vm_start; only the new part, from addr up to here, needs
	// faulting in.
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	if (vma->vm_flags & vm_locked)
		make_pages_present(addr, start);
	return vma;
}

// --- fork and exit ----------------------------------------------------------------------

int dup_mmap(mm_struct *mm, mm_struct *oldmm)
{
	// Only the list is built here, not the tree, which build_mmap_rb can make from it. On an error
	// the copies made so far stay linked for exit_mmap.
	vm_area_struct **pprev = &mm->mmap;
	for (vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & vm_dontcopy)
			continue;
		vm_area_struct *tmp =
			static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
		if (!tmp)
			return -ENOMEM;
		*tmp = *mpnt;
		tmp->vm_flags &= ~vm_locked;
		tmp->vm_mm = mm;
		tmp->vm_next = nullptr;
		if (file *f = tmp->vm_file) {
			get_file(f);
			if (tmp->vm_flags & vm_denywrite)
				file_writecount_add(f, -1);
			// The copy joins the file's list right after its original.
			if ((tmp->vm_next_share = mpnt->vm_next_share) != nullptr)
				mpnt->vm_next_share->vm_pprev_share = &tmp->vm_next_share;
			mpnt->vm_next_share = tmp;
			tmp->vm_pprev_share = &mpnt->vm_next_share;
		}
		// Linked and opened even when the copy fails, so that exit_mmap's close of the
		// half-made space balances the open.
		*pprev = tmp;
		pprev = &tmp->vm_next;
		mm->map_count++;
		int retval = copy_page_range(mm, oldmm, tmp);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			return retval;
	}
	return 0;
}

void exit_mmap(mm_struct *mm)
{
	vm_area_struct *mpnt = mm->mmap;
	// The space is emptied at the top first, so the regions can then be freed one by one without
	// unlinking each from list and tree.
	mm->mmap = mm->mmap_cache = nullptr;
	mm->mm_rb.node = nullptr;
	mm->rss = 0;
	mm->total_vm = 0;
	mm->locked_vm = 0;
	flush_cache_mm(mm);
	while (mpnt) {
		vm_area_struct *next = mpnt->vm_next;
		if (mpnt->vm_ops && mpnt->vm_ops->close)
			mpnt->vm_ops->close(mpnt);
		mm->map_count--;
		// This reads vm_file and changes the file's region list, so it has to come before the fput
		// below.
		__remove_shared_vm_struct(mpnt);
		zap_page_range(mm, mpnt->vm_start, mpnt->vm_end - mpnt->vm_start);
		if (mpnt->vm_file)
			fput(mpnt->vm_file);
		kmem_cache_free(vm_area_cachep, mpnt);
		mpnt = next;
	}
	flush_tlb_mm(mm);
	if (mm->map_count)
		BUG();
	// With every region gone, the whole user part of the page directory can be cleared without the
	// search for neighbours that free_pgtables makes.
	clear_page_tables(mm, 0, user_ptrs_per_pgd);
}
