// File mappings: the region operations of mapped files, whose faults are served from the page
// cache with read-around and, for regions advised sequential, a moving read-ahead window; and
// the calls on mapped ranges: msync, madvise and mincore. Also what the region code asks of an
// open file (its mmap slot, mode and region lists).
#include <abi/resource.h>
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>
#include <tavro/tqueue.h>

#include "internal.h"
#include "regions.h"

// --- what the region code asks of a file ---------------------------------------------------------

bool file_has_mmap(file *f)
{
	return f->f_op && f->f_op->mmap;
}

int file_mmap(file *f, vm_area_struct *vma)
{
	return f->f_op->mmap(f, vma);
}

bool file_has_get_unmapped_area(file *f)
{
	return f->f_op && f->f_op->get_unmapped_area;
}

unsigned long file_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags)
{
	return f->f_op->get_unmapped_area(f, addr, len, pgoff, flags);
}

unsigned file_mode(file *f)
{
	return f->f_mode;
}

bool file_append_only(file *f)
{
	return f->f_dentry->d_inode->i_flags & S_APPEND;
}

bool file_mandatory_locked(file *f)
{
	inode *i = f->f_dentry->d_inode;
	if (!i->i_sb || !(i->i_sb->s_flags & MS_MANDLOCK) ||
	    (i->i_mode & (S_ISGID | 0010)) != S_ISGID)
		return false;
	return locks_mandatory_locked(i) != 0;
}

vm_area_struct **file_region_list(file *f, bool shared)
{
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	return shared ? &m->i_mmap_shared : &m->i_mmap;
}

// --- faults ----------------------------------------------------------------------------------------

namespace {

unsigned long cluster_pages()
{
	return 1ul << page_cluster;
}

unsigned long cluster_offset(unsigned long x)
{
	return x & ~(cluster_pages() - 1);
}

u32 region_max_readahead(inode *i)
{
	kdev dev = i->i_dev;
	if (!dev || MAJOR(dev) >= 255 || !max_readahead[MAJOR(dev)])
		return (u32)vm_max_readahead;
	return (u32)max_readahead[MAJOR(dev)][MINOR(dev)];
}

page *filemap_nopage(vm_area_struct *area, unsigned long address, int unused);

const vm_ops generic_file_vm_ops = {nullptr, nullptr, filemap_nopage};

} // namespace

// The window after the current one is read while the reader is half way through it, and the
// window before the previous one is written back and released.
void nopage_sequential_readahead(vm_area_struct *vma, unsigned long pgoff, unsigned long filesize)
{
	inode *i = vma->vm_file->f_dentry->d_inode;
	unsigned long ra_window = region_max_readahead(i);
	ra_window = cluster_offset(ra_window + cluster_pages() - 1);
	if (vma->vm_raend == 0)
		vma->vm_raend = vma->vm_pgoff + ra_window;
	if (pgoff + (ra_window >> 1) != vma->vm_raend)
		return;
	unsigned long start = vma->vm_pgoff + vma->vm_raend;
	unsigned long end = start + ra_window;
	if (end > (vma->vm_end >> PAGE_SHIFT) + vma->vm_pgoff)
		end = (vma->vm_end >> PAGE_SHIFT) + vma->vm_pgoff;
	if (start > end)
		return;
	while (start < end && start < filesize) {
		if (read_cluster_nonblocking(vma->vm_file, start, filesize) < 0)
			break;
		start += cluster_pages();
	}
	run_task_queue(&tq_disk);
	if (vma->vm_raend > vma->vm_pgoff + 2 * ra_window) {
		unsigned long window = ra_window << PAGE_SHIFT;
		unsigned long wend = vma->vm_start + (vma->vm_raend << PAGE_SHIFT) - 2 * window;
		filemap_sync(vma, wend - window, window, 2);
	}
	vma->vm_raend += ra_window;
}

namespace {

page *filemap_nopage(vm_area_struct *area, unsigned long address, int)
{
	file *f = area->vm_file;
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	inode *i = m->host;
	unsigned long pgoff = ((address - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;
	unsigned long endoff = ((area->vm_end - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;

retry_all:
	unsigned long size = (unsigned long)((i->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	// Beyond the end of the file the owner gets SIGBUS; a tracer reaching into another
	// task's space still gets the page.
	if (pgoff >= size && area->vm_mm == current->mm)
		return nullptr;
	if (size > endoff)
		size = endoff;
	page **hash = page_hash(m, pgoff);

	for (;;) {
		page *p = __find_get_page(m, pgoff, hash);
		if (!p) {
			int error;
			if (pgoff < size && !(area->vm_flags & vm_rand_read))
				error = read_cluster_nonblocking(f, pgoff, size);
			else
				error = page_cache_read(f, pgoff);
			if (error >= 0)
				continue;
			return error == -ENOMEM ? reinterpret_cast<page *>(-1) : nullptr;
		}
		if (!page_test(p, pg_uptodate)) {
			bool ok = false;
			for (int attempt = 0; attempt < 2 && !ok; attempt++) {
				lock_page(p);
				if (!p->mapping) {
					unlock_page(p);
					put_page(p);
					goto retry_all;
				}
				if (page_test(p, pg_uptodate)) {
					unlock_page(p);
					ok = true;
					break;
				}
				if (attempt)
					page_clear(p, pg_error);
				if (!m->a_ops->readpage(f, p)) {
					wait_on_page(p);
					ok = page_test(p, pg_uptodate);
				}
			}
			if (!ok) {
				put_page(p);
				return nullptr;
			}
		}
		if (area->vm_flags & vm_seq_read)
			nopage_sequential_readahead(area, pgoff, size);
		mark_page_accessed(p);
		flush_page_to_ram(p);
		return p;
	}
}

} // namespace

int generic_file_mmap(file *f, vm_area_struct *vma)
{
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	inode *i = m->host;
	if ((vma->vm_flags & vm_shared) && (vma->vm_flags & vm_maywrite)) {
		if (!m->a_ops->writepage)
			return -EINVAL;
	}
	if (!m->a_ops->readpage)
		return -ENOEXEC;
	update_atime(i);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

// --- writing mapped pages back -----------------------------------------------------------------

// Moves the modified bit of every present entry in range to the page (set_page_dirty), so
// that the page cache writes it back. The flags are not used.
int filemap_sync(vm_area_struct *vma, unsigned long address, size_t size, unsigned)
{
	mm_struct *mm = vma->vm_mm;
	unsigned long start = address, end = address + size;
	BUG_ON(end <= start);
	flush_cache_range(mm, start, end);
	while (address && address < end) {
		pgd_t *dir = pgd_offset(mm, address);
		unsigned long next = (address + pgdir_size) & pgdir_mask;
		unsigned long span_end = (next - 1 < end - 1) ? next : end;
		if (pgd_none(*dir)) {
			address = span_end;
			continue;
		}
		if (pgd_bad(*dir)) {
			pgd_ERROR(*dir);
			pgd_clear(dir);
			address = span_end;
			continue;
		}
		pte_t *ptep = pte_offset(dir, address);
		for (; address < span_end; address += PAGE_SIZE, ptep++) {
			pte_t e = *ptep;
			if (!pte_present(e) || pte_pfn(e) >= max_mapnr)
				continue;
			page *p = pte_page(e);
			if (page_test(p, pg_reserved) || !(e & pte_modified_bit))
				continue;
			*ptep = pte_mkclean(e);
			flush_tlb_page(vma, address);
			set_page_dirty(p);
		}
	}
	flush_tlb_range(mm, start, end);
	return 0;
}

namespace {

constexpr unsigned ms_async = 1, ms_invalidate = 2, ms_sync = 4;

int msync_interval(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned flags)
{
	file *f = vma->vm_file;
	if (!f || !(vma->vm_flags & vm_shared))
		return 0;
	int ret = filemap_sync(vma, start, end - start, flags);
	if (ret || !(flags & (ms_async | ms_sync)))
		return ret;
	inode *i = f->f_dentry->d_inode;
	semaphore_guard g(&i->i_sem);
	ret = filemap_fdatasync(i->i_mapping);
	if (flags & ms_sync) {
		if (f->f_op && f->f_op->fsync) {
			int err = f->f_op->fsync(f, f->f_dentry, 1);
			if (err && !ret)
				ret = err;
		}
		int err = filemap_fdatawait(i->i_mapping);
		if (err && !ret)
			ret = err;
	}
	return ret;
}

// The walk the three range calls share: act(region, start, end) on each mapped piece of
// [start, start + len); a hole gives hole_error once the mapped parts are done. The caller
// holds the map semaphore.
template <typename Act> long walk_range(unsigned long start, size_t len, int hole_error, Act act)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vm_area_struct *vma = find_vma(current->mm, start);
	int unmapped_error = 0;
	for (;;) {
		if (!vma)
			return hole_error;
		if (start < vma->vm_start) {
			unmapped_error = hole_error;
			start = vma->vm_start;
		}
		if (end <= vma->vm_end) {
			if (start < end)
				if (int error = act(vma, start, end))
					return error;
			return unmapped_error;
		}
		if (int error = act(vma, start, vma->vm_end))
			return error;
		start = vma->vm_end;
		vma = vma->vm_next;
	}
}

} // namespace

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
	mm_struct *mm = current->mm;
	if (flags & ~(int)(ms_async | ms_invalidate | ms_sync))
		return -EINVAL;
	down_read(&mm->mmap_sem);
	long error = walk_range(start, len, -EFAULT,
				[flags](vm_area_struct *vma, unsigned long s, unsigned long e) {
					return msync_interval(vma, s, e, (unsigned)flags);
				});
	up_read(&mm->mmap_sem);
	return error;
}

// --- advice --------------------------------------------------------------------------------------

namespace {

constexpr int madv_normal = 0, madv_random = 1, madv_sequential = 2, madv_willneed = 3,
	      madv_dontneed = 4;

u32 advised_flags(u32 flags, int behavior)
{
	flags &= ~(vm_seq_read | vm_rand_read);
	if (behavior == madv_random)
		flags |= vm_rand_read;
	else if (behavior == madv_sequential)
		flags |= vm_seq_read;
	return flags;
}

int madvise_behavior(vm_area_struct *vma, unsigned long start, unsigned long end, int behavior)
{
	if (vma->vm_mm->map_count > max_map_count)
		return -ENOMEM;
	u32 flags = advised_flags(vma->vm_flags, behavior);
	if (start == vma->vm_start && end == vma->vm_end) {
		vma->vm_flags = flags;
		vma->vm_raend = 0;
		return 0;
	}
	// The advised part becomes a region of its own; the pieces outside keep the old advice.
	vm_area_struct *piece = split_vma_range(vma, start, end, flags, vma->vm_page_prot);
	if (!piece)
		return -EAGAIN;
	piece->vm_raend = 0;
	return 0;
}

int madvise_willneed(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	file *f = vma->vm_file;
	if (!f)
		return -EBADF;
	// Shared anonymous memory (tmpfs) and device mappings have a file but nothing to read
	// ahead from: a page missing from their cache would be handed to an empty readpage slot.
	// To the program they are memory without a file, as anonymous memory is.
	const aops *ops = f->f_dentry->d_inode->i_mapping->a_ops;
	if (!ops || !ops->readpage)
		return -EBADF;
	if (end > vma->vm_end)
		end = vma->vm_end;
	start = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	end = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	inode *i = f->f_dentry->d_inode->i_mapping->host;
	unsigned long size = (unsigned long)((i->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int error = -EIO;
	if (vma->vm_mm->rss + (end - start) > current->rlim[RLIMIT_RSS].rlim_cur)
		return error;
	if (!(vma->vm_flags & vm_rand_read)) {
		start = cluster_offset(start);
		end = cluster_offset(end + cluster_pages() - 1);
		while (start < end && start < size) {
			error = read_cluster_nonblocking(f, start, size);
			start += cluster_pages();
			if (error < 0)
				break;
		}
	} else {
		while (start < end && start < size) {
			error = page_cache_read(f, start);
			start++;
			if (error < 0)
				break;
		}
	}
	run_task_queue(&tq_disk);
	return error;
}

int madvise_dontneed(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if (vma->vm_flags & vm_locked)
		return -EINVAL;
	zap_page_range(vma->vm_mm, start, end - start);
	return 0;
}

int madvise_vma(vm_area_struct *vma, unsigned long start, unsigned long end, int behavior)
{
	switch (behavior) {
	case madv_normal:
	case madv_random:
	case madv_sequential:
		return madvise_behavior(vma, start, end, behavior);
	case madv_willneed:
		return madvise_willneed(vma, start, end);
	case madv_dontneed:
		return madvise_dontneed(vma, start, end);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" long sys_madvise(unsigned long start, size_t len, int behavior)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	long error = walk_range(start, len, -ENOMEM,
				[behavior](vm_area_struct *vma, unsigned long s, unsigned long e) {
					return madvise_vma(vma, s, e, behavior);
				});
	up_write(&mm->mmap_sem);
	return error;
}

// --- residency -----------------------------------------------------------------------------------

namespace {

// 1 when the file page is in the page cache and up to date.
unsigned char mincore_page(vm_area_struct *vma, unsigned long pgoff)
{
	page_mapping *m = vma->vm_file->f_dentry->d_inode->i_mapping;
	page *p = find_get_page(m, pgoff);
	if (!p)
		return 0;
	unsigned char present = page_test(p, pg_uptodate);
	put_page(p);
	return present;
}

int mincore_vma(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned char *vec)
{
	if (!vma->vm_file)
		return -ENOMEM;
	start = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	end = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(gfp_kernel));
	if (!tmp)
		return -EAGAIN;
	int error = 0;
	for (unsigned long done = 0; done < end - start; done += PAGE_SIZE) {
		unsigned long piece = end - start - done;
		if (piece > PAGE_SIZE)
			piece = PAGE_SIZE;
		for (unsigned long j = 0; j < piece; j++)
			tmp[j] = mincore_page(vma, start + done + j);
		if (copy_to_user(user_ptr<void>(vec + done), tmp, piece)) {
			error = -EFAULT;
			break;
		}
	}
	free_page(reinterpret_cast<unsigned long>(tmp));
	return error;
}

} // namespace

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char *vec)
{
	mm_struct *mm = current->mm;
	down_read(&mm->mmap_sem);
	// Holes take no bytes of the vector: each region's part starts where the last one ended.
	unsigned long index = 0;
	long error =
		walk_range(start, len, -ENOMEM,
			   [&index, vec](vm_area_struct *vma, unsigned long s, unsigned long e) {
				   int err = mincore_vma(vma, s, e, vec + index);
				   index += (e - s) >> PAGE_SHIFT;
				   return err;
			   });
	up_read(&mm->mmap_sem);
	return error;
}
