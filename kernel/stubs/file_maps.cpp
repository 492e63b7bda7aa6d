// Stand-ins for what the region code needs of the caches and of the shared-memory filesystem,
// which are not in the kernel yet: the unused dentries and inodes counted for the overcommit
// check (none), and the object behind a shared anonymous mapping.
//
// A shared anonymous mapping still has to work: until the shared-memory filesystem gives it a
// file, shmem_zero_setup backs the region with a small object of its own, a table of the
// object's pages filled with zeroed pages on first touch. Every region made from the mapping
// (fork, splits) shares it; the last region's close frees it.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>

unsigned long unused_dentry_pages()
{
	return 0;
}

unsigned long unused_inode_pages()
{
	return 0;
}

// --- the shared-memory filesystem ---------------------------------------------------------------

// No tmpfs instance yet: nothing to register.
int init_shmem_fs()
{
	return 0;
}

// The stand-in's objects below are never swapped, so no swap entry is ever held by one.
void shmem_unuse(swp_entry, page *) {}

// --- shared anonymous memory ------------------------------------------------------------------

namespace {

struct zero_object {
	int users;           // regions that map the object
	unsigned long pages; // its size
	page *page_of[];     // null until first touched
};

zero_object *object_of(vm_area_struct *vma)
{
	return static_cast<zero_object *>(vma->vm_private_data);
}

void zero_open(vm_area_struct *vma)
{
	object_of(vma)->users++;
}

void zero_close(vm_area_struct *vma)
{
	zero_object *obj = object_of(vma);
	if (--obj->users)
		return;
	for (unsigned long i = 0; i < obj->pages; i++)
		if (obj->page_of[i])
			put_page(obj->page_of[i]);
	kfree(obj);
}

page *zero_nopage(vm_area_struct *vma, unsigned long address, int)
{
	zero_object *obj = object_of(vma);
	unsigned long idx = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (idx >= obj->pages)
		return nullptr; // beyond the object: SIGBUS
	if (!obj->page_of[idx]) {
		page *p = _alloc_pages(gfp_highuser, 0);
		if (!p)
			return reinterpret_cast<page *>(-1);
		memset(reinterpret_cast<void *>(page_address(p)), 0, PAGE_SIZE);
		// The allocation may have slept while another region filled the slot.
		if (obj->page_of[idx])
			put_page(p);
		else
			obj->page_of[idx] = p;
	}
	get_page(obj->page_of[idx]);
	return obj->page_of[idx];
}

const vm_ops zero_vm_ops = {zero_open, zero_close, zero_nopage};

} // namespace

int shmem_zero_setup(vm_area_struct *vma)
{
	unsigned long pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	auto *obj = static_cast<zero_object *>(
		kmalloc(sizeof(zero_object) + pages * sizeof(page *), gfp_kernel));
	if (!obj)
		return -ENOMEM;
	obj->users = 1;
	obj->pages = pages;
	memset(obj->page_of, 0, pages * sizeof(page *));
	vma->vm_private_data = obj;
	vma->vm_ops = &zero_vm_ops;
	return 0;
}
