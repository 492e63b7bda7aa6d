// Stand-ins for what the region code needs of the caches and of the shared-memory filesystem,
// which are not in the kernel yet: the unused dentries and inodes counted for the overcommit
// check (none), the object behind a shared anonymous mapping, and the files behind System V
// shared-memory segments.
//
// A shared anonymous mapping still has to work: until the shared-memory filesystem gives it a
// file, shmem_zero_setup backs the region with a small object of its own, a table of the
// object's pages filled with zeroed pages on first touch. Every region made from the mapping
// (fork, splits) shares it; the last region's close frees it.
//
// A System V segment needs a file whose inode holds its pages: shmem_file_setup makes an
// unlinked regular file of no filesystem (its own name, no mount), whose inode carries the same
// kind of table of pages (filled on first touch by shmem_nopage, freed when the name drops the
// inode). Nothing of it can be swapped, so locking it only records the state.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <abi/fcntl.h>
#include <abi/stat.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

unsigned long unused_dentry_pages()
{
	return 0;
}

unsigned long unused_inode_pages()
{
	return 0;
}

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

// --- the files of System V segments -------------------------------------------------------------

namespace {

// The pages of one segment file, reached through its inode.
struct shm_object {
	bool locked;
	unsigned long pages;
	page *page_of[];
};

shm_object *&object_of(inode *i)
{
	return reinterpret_cast<shm_object *&>(i->u.generic_ip);
}

// The file's name drops its inode: the pages go with it.
void shm_stub_iput(dentry *, inode *i)
{
	shm_object *obj = object_of(i);
	object_of(i) = nullptr;
	for (unsigned long k = 0; obj && k < obj->pages; k++)
		if (obj->page_of[k])
			put_page(obj->page_of[k]);
	kfree(obj);
	iput(i);
}

int shm_stub_delete_dentry(dentry *)
{
	return 1; // an unlinked file's name: nothing can look it up again
}
const dentry_operations shm_stub_dentry_operations = {.d_delete = shm_stub_delete_dentry,
						      .d_iput = shm_stub_iput};

const file_operations shm_stub_file_operations = {};

} // namespace

file *shmem_file_setup(const char *name, s64 size, unsigned long)
{
	if (size < 0 || size > 0x7fffffffLL)
		return err_ptr<file>(-EINVAL);
	unsigned long pages = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	auto *obj = static_cast<shm_object *>(
		kmalloc(sizeof(shm_object) + pages * sizeof(page *), gfp_kernel));
	if (!obj)
		return err_ptr<file>(-ENOMEM);
	obj->locked = false;
	obj->pages = pages;
	memset(obj->page_of, 0, pages * sizeof(page *));
	file *f = get_empty_filp();
	if (!f) {
		kfree(obj);
		return err_ptr<file>(-ENFILE);
	}
	inode *i = get_empty_inode();
	if (!i) {
		kfree(obj);
		put_filp(f);
		return err_ptr<file>(-ENOSPC);
	}
	object_of(i) = obj;
	i->i_mode = S_IFREG | 0777;
	i->i_uid = (u32)current->fsuid;
	i->i_gid = (u32)current->fsgid;
	i->i_size = size;
	i->i_nlink = 0; // unlinked: the last reference frees it
	i->i_state = I_DIRTY; // never on a dirty list: there is nowhere to write it
	i->i_atime = i->i_mtime = i->i_ctime = (u32)xtime.tv_sec;
	i->i_blksize = PAGE_SIZE;
	hashed_name this_name = {reinterpret_cast<const unsigned char *>(name), (u32)strlen(name), 0};
	dentry *d = d_alloc(nullptr, &this_name);
	if (!d) {
		shm_stub_iput(nullptr, i);
		put_filp(f);
		return err_ptr<file>(-ENOMEM);
	}
	d->d_parent = d; // a name of its own, under no directory
	d->d_op = &shm_stub_dentry_operations;
	d_instantiate(d, i);
	f->f_vfsmnt = nullptr;
	f->f_dentry = d;
	f->f_pos = 0;
	f->f_flags = 2; // read and write
	f->f_mode = fmode_read | fmode_write;
	f->f_op = &shm_stub_file_operations;
	return f;
}

page *shmem_nopage(vm_area_struct *vma, unsigned long address, int)
{
	shm_object *obj = object_of(vma->vm_file->f_dentry->d_inode);
	unsigned long idx = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (idx >= obj->pages)
		return nullptr; // beyond the file: SIGBUS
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

void shmem_lock(file *f, int lock)
{
	object_of(f->f_dentry->d_inode)->locked = lock != 0;
}

void shmem_file_usage(file *f, unsigned long *resident, unsigned long *swapped)
{
	shm_object *obj = object_of(f->f_dentry->d_inode);
	unsigned long n = 0;
	for (unsigned long k = 0; k < obj->pages; k++)
		if (obj->page_of[k])
			n++;
	*resident = n;
	*swapped = 0;
}
