// Stand-ins for what the region code needs of files and of the shared-memory filesystem, which
// are not in the kernel yet. No file is ever open, so no file has an mmap operation and the
// other file calls are never reached with one.
//
// A shared anonymous mapping still has to work: until the shared-memory filesystem gives it a
// file, shmem_zero_setup backs the region with a small object of its own, a table of the
// object's pages filled with zeroed pages on first touch. Every region made from the mapping
// (fork, splits) shares it; the last region's close frees it.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/pagemap.h>
#include <tavro/semaphore.h>
#include <tavro/time.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

bool file_has_mmap(file *)
{
	return false;
}

int file_mmap(file *, vm_area_struct *)
{
	return -ENODEV;
}

bool file_has_get_unmapped_area(file *)
{
	return false;
}

unsigned long file_get_unmapped_area(file *, unsigned long, unsigned long, unsigned long,
				     unsigned long)
{
	return (unsigned long)-ENOMEM;
}

unsigned file_mode(file *)
{
	return 0;
}

bool file_append_only(file *)
{
	return false;
}

bool file_mandatory_locked(file *)
{
	return false;
}

vm_area_struct **file_region_list(file *, bool)
{
	static vm_area_struct *none;
	return &none;
}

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

// --- file data through the page cache ----------------------------------------------------------
//
// Until the page cache's own file read, write and mapping exist: a read copies from cached
// pages (read as needed, no read-ahead), a write goes through the mapping's prepare-write and
// commit-write a page at a time, committing only the bytes copied; no file can be mapped.

namespace {
int fill_page(void *mapping, page *p)
{
	return static_cast<page_mapping *>(mapping)->a_ops->readpage(nullptr, p);
}
} // namespace

long generic_file_read(file *f, char *buf, size_t count, s64 *ppos)
{
	inode *i = f->f_dentry->d_inode;
	page_mapping *m = i->i_mapping;
	long done = 0, err = 0;
	while (count && *ppos < i->i_size) {
		s64 pos = *ppos;
		unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
		size_t n = PAGE_SIZE - off;
		if (n > count)
			n = count;
		if ((s64)n > i->i_size - pos)
			n = (size_t)(i->i_size - pos);
		page *p = read_cache_page(m, (unsigned long)(pos >> PAGE_SHIFT), fill_page, m);
		if (is_err(p)) {
			err = ptr_err(p);
			break;
		}
		wait_on_page(p);
		bool bad = !page_test(p, pg_uptodate) ||
			   copy_to_user(user_ptr<void>(buf + done),
					reinterpret_cast<void *>(page_address(p) + off), n);
		if (bad)
			err = page_test(p, pg_uptodate) ? -EFAULT : -EIO;
		put_page(p);
		if (bad)
			break;
		done += (long)n;
		count -= n;
		*ppos += (s64)n;
	}
	update_atime(i);
	return done ? done : err;
}

long generic_file_write(file *f, const char *buf, size_t count, s64 *ppos)
{
	inode *i = f->f_dentry->d_inode;
	page_mapping *m = i->i_mapping;
	long done = 0, err = 0;
	semaphore_guard g(&i->i_sem);
	s64 pos = (f->f_flags & O_APPEND) ? i->i_size : *ppos;
	s64 limit = i->i_sb ? i->i_sb->s_maxbytes : 0x7fffffff;
	if (pos >= limit)
		return count ? -EFBIG : 0;
	if ((s64)count > limit - pos)
		count = (size_t)(limit - pos);
	while (count) {
		unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
		size_t n = PAGE_SIZE - off;
		if (n > count)
			n = count;
		page *p = grab_cache_page(m, (unsigned long)(pos >> PAGE_SHIFT));
		if (!p) {
			err = -ENOMEM;
			break;
		}
		err = m->a_ops->prepare_write(f, p, off, off + (unsigned)n);
		size_t copied = 0;
		if (!err) {
			copied = n - copy_from_user(reinterpret_cast<void *>(page_address(p) + off),
						    user_ptr<const void>(buf + done), n);
			m->a_ops->commit_write(f, p, off, off + (unsigned)copied);
			if (copied < n)
				err = -EFAULT;
		}
		unlock_page(p);
		put_page(p);
		done += (long)copied;
		pos += (s64)copied;
		count -= copied;
		if (err)
			break;
	}
	*ppos = pos;
	if (done) {
		i->i_ctime = i->i_mtime = (u32)xtime.tv_sec;
		mark_inode_dirty(i);
	}
	return done ? done : err;
}

int generic_file_mmap(file *, vm_area_struct *)
{
	return -ENODEV;
}
