// Reading and writing files through the page cache: the read loop with its per-file read-ahead
// window, direct I/O that bypasses the cache through the file's kiobuf, sendfile and readahead,
// and the write path with its size limits and the prepare/commit protocol of the mapping's aops.
#include <abi/fcntl.h>
#include <abi/resource.h>
#include <abi/signal.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/iobuf.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/signal.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>
#include <tavro/time.h>
#include <tavro/user.h>

#include "internal.h"

int vm_min_readahead = 3;
int vm_max_readahead = 31;

namespace {

inode *host_of(file *f)
{
	return f->f_dentry->d_inode->i_mapping->host;
}

// The read-ahead limit of the device the inode lives on, in pages.
u32 get_max_readahead(inode *i)
{
	kdev dev = i->i_dev;
	if (!dev || MAJOR(dev) >= 255 || !max_readahead[MAJOR(dev)])
		return (u32)vm_max_readahead;
	return (u32)max_readahead[MAJOR(dev)][MINOR(dev)];
}

// The read-ahead state machine, run for every page a read reaches (see do_generic_file_read):
// a page still being read starts a new window at it; a reader inside the last batch pushes the
// window on; each batch that starts reads doubles the limit, up to the device's.
void generic_file_readahead(int reada_ok, file *f, inode *i, page *p)
{
	file_ra_state &ra = f->f_ra;
	unsigned long end_index = (unsigned long)(i->i_size >> PAGE_SHIFT);
	unsigned long index = p->index;
	unsigned long raend = ra.f_raend;
	unsigned long max_ahead = 0;

	if (page_test(p, pg_locked)) {
		if (!ra.f_ralen || index >= raend || index + ra.f_rawin < raend) {
			raend = index;
			if (raend < end_index)
				max_ahead = ra.f_ramax;
			ra.f_rawin = 0;
			ra.f_ralen = 1;
			if (!max_ahead) {
				ra.f_raend = (u32)(index + ra.f_ralen);
				ra.f_rawin += ra.f_ralen;
			}
		}
	} else if (reada_ok && ra.f_ramax && raend >= 1 && index <= raend &&
		   index + ra.f_ralen >= raend) {
		raend--;
		if (raend < end_index)
			max_ahead = ra.f_ramax + 1;
		if (max_ahead) {
			ra.f_rawin = ra.f_ralen;
			ra.f_ralen = 0;
		}
	}

	unsigned long ahead = 0;
	while (ahead < max_ahead) {
		ahead++;
		if (raend + ahead >= end_index || page_cache_read(f, raend + ahead) < 0)
			break;
	}
	if (ahead) {
		ra.f_ralen += (u32)ahead;
		ra.f_rawin += ra.f_ralen;
		ra.f_raend = (u32)(raend + ahead + 1);
		ra.f_ramax += ra.f_ramax;
		u32 limit = get_max_readahead(i);
		if (ra.f_ramax > limit)
			ra.f_ramax = limit;
	}
}

} // namespace

// --- reading -------------------------------------------------------------------------------------

void do_generic_file_read(file *f, s64 *ppos, read_descriptor *desc, read_actor_t actor)
{
	inode *i = host_of(f);
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	file_ra_state &ra = f->f_ra;
	page *cached_page = nullptr;
	unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));

	int reada_ok = 1;
	if (index > ra.f_raend || index + ra.f_rawin < ra.f_raend) {
		reada_ok = 0;
		ra.f_raend = ra.f_ralen = ra.f_ramax = ra.f_rawin = 0;
	}
	// Small reads at the start of a file read no more than they ask for.
	if (!index && offset + desc->count <= PAGE_SIZE / 2) {
		ra.f_ramax = 0;
	} else {
		u32 needed = (u32)((offset + desc->count) >> PAGE_SHIFT) + 1;
		if (ra.f_ramax < needed)
			ra.f_ramax = needed;
		if (reada_ok && ra.f_ramax < (u32)vm_min_readahead)
			ra.f_ramax = (u32)vm_min_readahead;
		u32 limit = get_max_readahead(i);
		if (ra.f_ramax > limit)
			ra.f_ramax = limit;
	}

	for (;;) {
		unsigned long end_index = (unsigned long)(i->i_size >> PAGE_SHIFT);
		if (index > end_index)
			break;
		unsigned long nr = PAGE_SIZE;
		if (index == end_index) {
			nr = (unsigned long)(i->i_size & (PAGE_SIZE - 1));
			if (nr <= offset)
				break;
		}
		nr -= offset;

		page **hash = page_hash(m, index);
		page *p = __find_get_page(m, index, hash);
		int error;
		if (!p) {
			if (!cached_page) {
				cached_page = _alloc_pages(m->gfp_mask, 0);
				if (!cached_page) {
					desc->error = -ENOMEM;
					break;
				}
				// The allocation may have slept while somebody else read the page in.
				p = __find_get_page(m, index, hash);
			}
			if (!p) {
				p = cached_page;
				cached_page = nullptr;
				// Locked; the allocation's reference is the reader's.
				add_to_page_cache(p, m, index);
				goto readpage;
			}
		}
		// A page still being read may have completed while the window was read ahead.
		generic_file_readahead(reada_ok, f, i, p);
		if (page_test(p, pg_uptodate))
			goto page_ok;
		lock_page(p);
		if (!p->mapping) { // truncated while we slept
			unlock_page(p);
			put_page(p);
			continue;
		}
		if (page_test(p, pg_uptodate)) {
			unlock_page(p);
			goto page_ok;
		}
	readpage:
		error = m->a_ops->readpage(f, p);
		if (!error) {
			if (!page_test(p, pg_uptodate)) {
				generic_file_readahead(reada_ok, f, i, p);
				wait_on_page(p);
			}
			if (page_test(p, pg_uptodate))
				goto page_ok;
			error = -EIO;
		}
		desc->error = error;
		put_page(p);
		break;

	page_ok : {
		if (!offset || !ra.f_reada)
			mark_page_accessed(p);
		int ret = actor(desc, p, offset, nr);
		offset += (unsigned long)ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		put_page(p);
		if ((unsigned long)ret == nr && desc->count)
			continue;
		break;
	}
	}

	*ppos = ((s64)index << PAGE_SHIFT) + offset;
	ra.f_reada = 1;
	if (cached_page)
		put_page(cached_page);
	update_atime(i);
}

int file_read_actor(read_descriptor *desc, page *p, unsigned long offset, unsigned long size)
{
	if (size > desc->count)
		size = desc->count;
	unsigned long left =
		__copy_to_user(user_ptr<void>(desc->buf),
			       reinterpret_cast<const char *>(page_address(p)) + offset, size);
	if (left) {
		size -= left;
		desc->error = -EFAULT;
	}
	desc->count -= size;
	desc->written += size;
	desc->buf += size;
	return (int)size;
}

long generic_file_read(file *f, char *buf, size_t count, s64 *ppos)
{
	if ((long)count < 0)
		return -EINVAL;
	if (f->f_flags & O_DIRECT) {
		if (!count)
			return 0;
		inode *i = host_of(f);
		s64 pos = *ppos;
		long ret = 0;
		if (pos < i->i_size) {
			if (pos + (s64)count > i->i_size)
				count = (size_t)(i->i_size - pos);
			ret = generic_file_direct_IO(0, f, buf, count, pos);
			if (ret > 0)
				*ppos = pos + ret;
		}
		update_atime(f->f_dentry->d_inode);
		return ret;
	}
	if (!access_ok(user_ptr<char>(buf), count))
		return -EFAULT;
	if (!count)
		return 0;
	read_descriptor desc;
	desc.written = 0;
	desc.count = count;
	desc.buf = buf;
	desc.error = 0;
	do_generic_file_read(f, ppos, &desc, file_read_actor);
	return desc.written ? (long)desc.written : desc.error;
}

// --- direct I/O ------------------------------------------------------------------------------------

long generic_file_direct_IO(int rw, file *f, char *buf, size_t count, s64 offset)
{
	inode *i = host_of(f);
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	kiobuf *iobuf = f->f_iobuf;
	bool new_iobuf = false;
	long retval;
	// The file's own kiobuf serves one transfer at a time; a second one brings its own.
	if (!iobuf || test_and_set_bit(0, &f->f_iobuf_lock)) {
		retval = alloc_kiovec(1, &iobuf);
		if (retval)
			return retval;
		new_iobuf = true;
	}
	int blocksize_bits = (int)i->i_blkbits;
	int blocksize = 1 << blocksize_bits;
	s64 progress = 0;

	retval = -EINVAL;
	if ((offset & (blocksize - 1)) || (count & (size_t)(blocksize - 1)))
		goto out;
	if (!m->a_ops->direct_IO)
		goto out;
	// What the cache holds dirty reaches the disk first, so the transfer sees it.
	retval = filemap_fdatasync(m);
	if (!retval)
		retval = fsync_inode_data_buffers(i);
	if (!retval)
		retval = filemap_fdatawait(m);
	if (retval < 0)
		goto out;

	while (count > 0) {
		size_t iosize = count < kio_max_atomic_io ? count : kio_max_atomic_io;
		retval = map_user_kiobuf(rw, iobuf, reinterpret_cast<unsigned long>(buf), iosize);
		if (retval)
			break;
		retval = m->a_ops->direct_IO(rw, i, iobuf,
					     (unsigned long)((offset + progress) >> blocksize_bits),
					     blocksize);
		if (rw == 0 && retval > 0)
			mark_dirty_kiobuf(iobuf, (int)retval);
		if (retval >= 0) {
			count -= (size_t)retval;
			buf += retval;
			progress += retval;
		}
		unmap_kiobuf(iobuf);
		if (retval != (long)iosize)
			break;
	}
	if (progress)
		retval = (long)progress;
out:
	if (new_iobuf)
		free_kiovec(1, &iobuf);
	else
		test_and_clear_bit(0, &f->f_iobuf_lock);
	return retval;
}

// --- sendfile and readahead --------------------------------------------------------------------

namespace {

int file_send_actor(read_descriptor *desc, page *p, unsigned long offset, unsigned long size)
{
	file *out = desc->data;
	if (size > desc->count)
		size = desc->count;
	char *kaddr = reinterpret_cast<char *>(page_address(p)) + offset;
	long written;
	if (out->f_op->sendpage) {
		written = out->f_op->sendpage(out, p, (int)offset, size, &out->f_pos,
					      size < desc->count);
	} else {
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		written = out->f_op->write(out, kaddr, size, &out->f_pos);
		set_fs(old_fs);
	}
	if (written < 0) {
		desc->error = (int)written;
		written = 0;
	}
	desc->count -= (size_t)written;
	desc->written += (size_t)written;
	return (int)written;
}

// The mandatory-lock test of a transfer (kind 1 read, 2 write) on a candidate inode.
int verify_area(int kind, inode *i, file *f, s64 pos, size_t count)
{
	if (i->i_flock && i->i_sb && (i->i_sb->s_flags & MS_MANDLOCK) &&
	    (i->i_mode & (S_ISGID | 0010)) == S_ISGID)
		return locks_mandatory_area(kind, i, f, pos, count);
	return 0;
}

// The input is checked whole before the output descriptor is looked at.
long check_sendfile_input(file *in, size_t count)
{
	inode *in_inode = in->f_dentry->d_inode;
	if (!(in->f_mode & FMODE_READ))
		return -EBADF;
	if (!in_inode || !in_inode->i_mapping->a_ops->readpage)
		return -EINVAL;
	return verify_area(1, in_inode, in, in->f_pos, count);
}

long do_sendfile(file *in, file *out, s32 *offset, size_t count)
{
	if (!(out->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!out->f_op || !out->f_op->write)
		return -EINVAL;
	inode *out_inode = out->f_dentry->d_inode;
	long ret = verify_area(2, out_inode, out, out->f_pos, count);
	if (ret)
		return ret;
	if (!count)
		return 0;

	s64 pos = in->f_pos, *ppos = &in->f_pos;
	if (offset) {
		s32 start;
		if (get_user(start, user_ptr<s32>(offset)))
			return -EFAULT;
		pos = start;
		ppos = &pos;
	}
	read_descriptor desc;
	desc.written = 0;
	desc.count = count;
	desc.data = out;
	desc.error = 0;
	do_generic_file_read(in, ppos, &desc, file_send_actor);
	ret = desc.written ? (long)desc.written : desc.error;
	// The caller continues from the offset it gets back: a lost store must not pass silently.
	if (offset && put_user((s32)pos, user_ptr<s32>(offset)))
		return -EFAULT;
	return ret;
}

} // namespace

extern "C" long sys_sendfile(int out_fd, int in_fd, s32 *offset, size_t count)
{
	file *in = fget((unsigned)in_fd);
	if (!in)
		return -EBADF;
	long ret = check_sendfile_input(in, count);
	if (!ret) {
		ret = -EBADF;
		if (file *out = fget((unsigned)out_fd)) {
			ret = do_sendfile(in, out, offset, count);
			fput(out);
		}
	}
	fput(in);
	return ret;
}

int do_readahead(file *f, unsigned long index, unsigned long nr)
{
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	if (!m || !m->a_ops || !m->a_ops->readpage)
		return -EINVAL;
	unsigned long end = (unsigned long)((host_of(f)->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (index > end)
		return 0;
	if (index + nr > end)
		nr = end - index;
	unsigned long max = (unsigned long)nr_inactive_pages / 2;
	if (nr > max)
		nr = max;
	for (; nr; nr--, index++)
		page_cache_read(f, index); // a page that fails is left to the read that needs it
	return 0;
}

extern "C" long sys_readahead(unsigned fd, long, s64 offset, size_t count)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long ret = -EBADF;
	if (f->f_mode & FMODE_READ) {
		// Every page the range touches, the partial last one included.
		unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
		unsigned long len =
			(unsigned long)(((offset & (PAGE_SIZE - 1)) + count + PAGE_SIZE - 1) >>
					PAGE_SHIFT);
		ret = do_readahead(f, start, len);
	}
	fput(f);
	return ret;
}

// --- writing ---------------------------------------------------------------------------------------

void remove_suid(inode *i)
{
	// Set-group-id without group execute marks mandatory locking and stays.
	unsigned mode = (i->i_mode & 0010u) * (S_ISGID / 0010u) | S_ISUID;
	mode &= i->i_mode;
	if (mode && !capable(CAP_FSETID)) {
		i->i_mode &= (u16)~mode;
		mark_inode_dirty(i);
	}
}

namespace {

bool user_range(const char *buf)
{
	return reinterpret_cast<unsigned long>(buf) < task_size && current->mm;
}

// How many of the n bytes at buf can be read: one byte of each user page they touch is read,
// which faults the page in where it can be. Runs before the page-cache page is locked, since
// the fault may need that very page (a write from a mapping of the same file).
size_t fault_in_readable(const char *buf, size_t n)
{
	unsigned long a = reinterpret_cast<unsigned long>(buf), end = a + n;
	char c;
	if (__get_user(c, user_ptr<const char>(a)))
		return 0;
	for (unsigned long pg = (a & PAGE_MASK) + PAGE_SIZE; pg < end; pg += PAGE_SIZE)
		if (__get_user(c, user_ptr<const char>(pg)))
			return pg - a;
	return n;
}

// How many of the n bytes at buf lie in pages that are mapped now, so that copying them cannot
// fault. Another thread of the space may have unmapped the source while the writer slept with
// the page locked; a faulting copy would zero the rest of the cached page.
size_t present_prefix(const char *buf, size_t n)
{
	if (!user_range(buf))
		return n;
	unsigned long a = reinterpret_cast<unsigned long>(buf), end = a + n;
	for (unsigned long pg = a & PAGE_MASK; pg < end; pg += PAGE_SIZE)
		if (!follow_page(current->mm, pg, 0))
			return pg > a ? pg - a : 0;
	return n;
}

} // namespace

long generic_file_write(file *f, const char *buf, size_t count, s64 *ppos)
{
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	inode *i = m->host;
	unsigned long limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
	page *cached_page = nullptr;
	long written = 0, status = 0;
	int err;

	if ((long)count < 0)
		return -EINVAL;
	if (!access_ok(user_ptr<const char>(buf), count))
		return -EFAULT;

	semaphore_guard guard(&i->i_sem);
	s64 pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (f->f_error) {
		err = f->f_error;
		f->f_error = 0;
		return err;
	}
	bool blockdev = S_ISBLK(i->i_mode);
	if (!blockdev && (f->f_flags & O_APPEND))
		pos = i->i_size;

	if (limit != RLIM_INFINITY) {
		if (pos >= (s64)limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if ((s64)count > (s64)limit - pos)
			count = (size_t)((s64)limit - pos);
	}
	if (!(f->f_flags & O_LARGEFILE) && pos + (s64)count > 0x7fffffff) {
		if (pos >= 0x7fffffff) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		count = (size_t)(0x7fffffff - pos);
	}
	if (!blockdev) {
		s64 maxbytes = i->i_sb ? i->i_sb->s_maxbytes : 0x7fffffff;
		if (pos >= maxbytes) {
			if (count || pos > maxbytes) {
				send_sig(SIGXFSZ, current, 0);
				return -EFBIG;
			}
		}
		if ((s64)count > maxbytes - pos)
			count = (size_t)(maxbytes - pos);
	} else {
		if (is_read_only(i->i_rdev))
			return -EPERM;
		if (pos >= i->i_size) {
			if (count || pos > i->i_size)
				return -ENOSPC;
		}
		if ((s64)count > i->i_size - pos)
			count = (size_t)(i->i_size - pos);
	}
	if (!count)
		return 0;

	remove_suid(i);
	i->i_ctime = i->i_mtime = (u32)xtime.tv_sec;
	__mark_inode_dirty(i, I_DIRTY_SYNC);

	if (f->f_flags & O_DIRECT) {
		written = generic_file_direct_IO(1, f, const_cast<char *>(buf), count, pos);
		if (written > 0) {
			s64 end = pos + written;
			if (end > i->i_size && !blockdev) {
				i->i_size = end;
				mark_inode_dirty(i);
			}
			*ppos = end;
			// Cached copies of what was written are stale now.
			invalidate_inode_pages2(m);
		}
		if (written >= 0 && (f->f_flags & O_SYNC))
			status = generic_osync_inode(i, OSYNC_METADATA);
		return written ? written : status;
	}

	while (count) {
		unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
		unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		size_t bytes = PAGE_SIZE - offset;
		if (bytes > count)
			bytes = count;
		// Only what can be read from the source is written: a fault part way makes the write
		// short, and no cached byte beyond what was copied changes.
		if (user_range(buf))
			bytes = fault_in_readable(buf, bytes);
		if (!bytes) {
			status = -EFAULT;
			break;
		}

		page **hash = page_hash(m, index);
		page *p = __find_lock_page(m, index, hash);
		if (!p) {
			if (!cached_page) {
				cached_page = _alloc_pages(m->gfp_mask, 0);
				if (!cached_page) {
					status = -ENOMEM;
					break;
				}
			}
			if (add_to_page_cache_unique(cached_page, m, index, hash))
				continue; // somebody else added it meanwhile: look again
			p = cached_page;
			cached_page = nullptr;
		}
		BUG_ON(!page_test(p, pg_locked));

		status =
			m->a_ops->prepare_write(f, p, (unsigned)offset, (unsigned)(offset + bytes));
		if (status) {
			unlock_page(p);
			put_page(p);
			// Blocks the failed prepare instantiated beyond the end of the file go again.
			if (pos + (s64)bytes > i->i_size)
				vmtruncate(i, i->i_size);
			break;
		}
		size_t copied = present_prefix(buf, bytes);
		char *kaddr = reinterpret_cast<char *>(page_address(p)) + offset;
		if (copied)
			copied -= __copy_from_user(kaddr, user_ptr<const void>(buf), copied);
		status =
			m->a_ops->commit_write(f, p, (unsigned)offset, (unsigned)(offset + copied));
		if (!status)
			status = (long)copied;
		if (status >= 0) {
			written += status;
			count -= (size_t)status;
			pos += status;
			buf += status;
		}
		page_set(p, pg_referenced);
		unlock_page(p);
		put_page(p);
		if (status < 0)
			break;
	}
	*ppos = pos;
	if (cached_page)
		put_page(cached_page);
	if (status >= 0 &&
	    ((f->f_flags & O_SYNC) || (i->i_sb && (i->i_sb->s_flags & MS_SYNCHRONOUS)) ||
	     (i->i_flags & S_SYNC)))
		status = generic_osync_inode(i, OSYNC_METADATA | OSYNC_DATA);
	return written ? written : status;
}
