// The region code's shared steps, used by mmap, mprotect, mlock and mremap: the tree descent
// that finds where a region links in, linking and unlinking, the file-list unlink, and the
// merge rule of anonymous regions.
#pragma once

#include <tavro/mm.h>

// The lowest region ending above addr; when it does not contain addr, also the previous
// region, the tree link where a node for addr would hang and that link's parent.
vm_area_struct *find_vma_prepare(mm_struct *mm, unsigned long addr, vm_area_struct **pprev,
				 rb_tree_node ***rb_link, rb_tree_node **rb_parent);
// Puts vma into list (after prev, else at the head), tree and file list; counts it.
void __vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_tree_node **rb_link,
		rb_tree_node *rb_parent);
// Takes vma out of list and tree (prev is its predecessor); the lookup cache moves to prev.
void __vma_unlink(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev);
// Takes vma off its file's region list, giving back its deny-write hold.
void __remove_shared_vm_struct(vm_area_struct *vma);
// Anonymous regions with exactly these flags can take a neighbouring range.
bool can_vma_merge(const vm_area_struct *vma, u32 vm_flags);
// Lets a neighbour of [addr, end) take it over; 1 when one did.
int vma_merge(mm_struct *mm, vm_area_struct *prev, rb_tree_node *rb_parent, unsigned long addr,
	      unsigned long end, u32 vm_flags);

// Splits vma so that [start, end), inside it and not all of it, becomes a region of its own with
// newflags and prot; the pieces outside keep vma's. Returns the region now covering [start, end)
// (the pieces sorted: a middle region's right neighbour is its vm_next), or null when a record
// could not be allocated, with nothing changed. Used by mprotect and mlock; nothing merges.
vm_area_struct *split_vma_range(vm_area_struct *vma, unsigned long start, unsigned long end,
				u32 newflags, pte_t prot);

// The commit half of do_munmap for a page-aligned, non-empty range whose checks passed, with
// a spare region for a split (freed when not used); it cannot fail.
void __do_munmap(mm_struct *mm, unsigned long addr, unsigned long len, vm_area_struct *extra);

// Region flags of a new mapping from its protection and mapping flags.
inline u32 calc_vm_flags(unsigned long prot, unsigned long flags)
{
	u32 f = prot & (prot_read | prot_write | prot_exec); // the same bits as vm_read..vm_exec
	if (flags & map_growsdown)
		f |= vm_growsdown;
	if (flags & map_denywrite)
		f |= vm_denywrite;
	if (flags & map_executable)
		f |= vm_executable;
	return f;
}
