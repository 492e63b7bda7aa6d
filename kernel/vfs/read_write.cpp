// Reading, writing and seeking on descriptors: the plain, vectored and positioned transfers
// with their mode and mandatory-lock checks, the three stock positioning operations, lseek and
// _llseek, and the read operation of directories.
#include <abi/uio.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/file_light.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/slab.h>
#include <tavro/stubs.h>

namespace {

// The mandatory-lock test of a transfer (kind 1 read, 2 write) on an inode known to have locks:
// only on a filesystem mounted with mandatory locking whose mode makes the inode a candidate.
int locks_mandatory_candidate(int kind, inode *i, file *f, s64 pos, size_t count)
{
	if (i->i_sb && (i->i_sb->s_flags & MS_MANDLOCK) && (i->i_mode & (S_ISGID | 0010)) == S_ISGID)
		return locks_mandatory_area(kind, i, f, pos, count);
	return 0;
}

// The same test for any inode: none without locks.
int locks_verify_area(int kind, inode *i, file *f, s64 pos, size_t count)
{
	return i->i_flock ? locks_mandatory_candidate(kind, i, f, pos, count) : 0;
}

void dnotify_parent(dentry *d, u32 event)
{
	inode *dir = d->d_parent->d_inode;
	if (dir && (dir->i_dnotify_mask & event))
		__inode_dir_notify(dir, event);
}

inode *inode_of(file *f)
{
	return f->f_dentry->d_inode;
}

} // namespace

s64 default_llseek(file *f, s64 offset, int origin)
{
	if (origin == 1)
		offset += f->f_pos;
	else if (origin == 2)
		offset += inode_of(f)->i_size;
	if (offset < 0)
		return -EINVAL;
	if (offset != f->f_pos) {
		f->f_pos = offset;
		f->f_ra.f_reada = 0;
		f->f_version = ++event;
	}
	return offset;
}

s64 generic_file_llseek(file *f, s64 offset, int origin)
{
	if (origin == 1)
		offset += f->f_pos;
	else if (origin == 2)
		offset += inode_of(f)->i_size;
	if (offset < 0 || (inode_of(f)->i_sb && offset > inode_of(f)->i_sb->s_maxbytes))
		return -EINVAL;
	if (offset != f->f_pos) {
		f->f_pos = offset;
		f->f_ra.f_reada = 0;
		f->f_version = ++event;
	}
	return offset;
}

s64 no_llseek(file *, s64, int)
{
	return -ESPIPE;
}

long generic_read_dir(file *, char *, size_t, s64 *)
{
	return -EISDIR;
}

namespace {

s64 llseek(file *f, s64 offset, int origin)
{
	auto fn = f->f_op && f->f_op->llseek ? f->f_op->llseek : default_llseek;
	return fn(f, offset, origin);
}

} // namespace

// A result that does not fit the 32-bit call is refused, and the position (with what a move
// of it changes) is put back as it was.
extern "C" long sys_lseek(unsigned fd, long offset, unsigned origin)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long retval = -EINVAL;
	if (origin <= 2) {
		s64 old_pos = f->f_pos;
		u32 old_reada = f->f_ra.f_reada, old_version = f->f_version;
		s64 res = llseek(f, offset, (int)origin);
		retval = (long)res;
		if (res != (s64)(long)res) {
			f->f_pos = old_pos;
			f->f_ra.f_reada = old_reada;
			f->f_version = old_version;
			retval = -EOVERFLOW;
		}
	}
	fput(f);
	return retval;
}

extern "C" long sys_llseek(unsigned fd, unsigned long offset_high, unsigned long offset_low,
			   s64 *result, unsigned origin)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long retval = -EINVAL;
	if (origin <= 2) {
		s64 offset = (s64)(((u64)offset_high << 32) | (u32)offset_low);
		s64 res = llseek(f, offset, (int)origin);
		retval = (long)res;
		if (res >= 0) {
			retval = copy_to_user(user_ptr<void>(result), &res, sizeof(res)) ? -EFAULT : 0;
		}
	}
	fput(f);
	return retval;
}

namespace {

// The file's read or write operation, -EINVAL when it has none.
template <bool writing>
__attribute__((always_inline)) inline long call_transfer_op(file *f, char *buf, size_t count,
							    s64 *ppos)
{
	if (f->f_op && writing && f->f_op->write)
		return f->f_op->write(f, buf, count, ppos);
	if (f->f_op && !writing && f->f_op->read)
		return f->f_op->read(f, buf, count, ppos);
	return -EINVAL;
}

// A transfer on an inode that has locks: the mandatory-lock test first. Out of line, so that
// the usual transfer keeps the buffer and count in no saved register.
template <bool writing>
__attribute__((noinline)) long transfer_with_locks(file *f, char *buf, size_t count, s64 *ppos,
						    bool bad_pos)
{
	if (long ret = locks_mandatory_candidate(writing ? 2 : 1, inode_of(f), f, *ppos, count))
		return ret;
	if (bad_pos)
		return -EINVAL;
	return call_transfer_op<writing>(f, buf, count, ppos);
}

// One read or write on descriptor fd: at the file's own position, or for pread and pwrite at a
// copy of `*at` (a negative one is invalid), which leaves the file's position where it is.
// Inlined into each call with its direction and position kind known, so read and write pay
// for neither test.
template <bool writing>
__attribute__((always_inline)) inline long transfer(unsigned fd, char *buf, size_t count,
						     const s64 *at)
{
	bool counted;
	file *f = fget_light(fd, &counted);
	if (!f)
		return -EBADF;
	long ret = -EBADF;
	if (f->f_mode & (writing ? FMODE_WRITE : FMODE_READ)) {
		s64 pos = at ? *at : 0;
		s64 *ppos = at ? &pos : &f->f_pos;
		bool bad_pos = at && pos < 0;
		if (inode_of(f)->i_flock)
			ret = transfer_with_locks<writing>(f, buf, count, ppos, bad_pos);
		else if (bad_pos)
			ret = -EINVAL;
		else
			ret = call_transfer_op<writing>(f, buf, count, ppos);
	}
	if (ret > 0)
		dnotify_parent(f->f_dentry, writing ? DN_MODIFY : DN_ACCESS);
	fput_light(f, counted);
	return ret;
}
} // namespace

extern "C" long sys_read(unsigned fd, char *buf, size_t count)
{
	return transfer<false>(fd, buf, count, nullptr);
}

extern "C" long sys_write(unsigned fd, const char *buf, size_t count)
{
	return transfer<true>(fd, const_cast<char *>(buf), count, nullptr);
}

// The position is a copy: the file's own does not move.
extern "C" long sys_pread(unsigned fd, char *buf, size_t count, long, s64 pos)
{
	return transfer<false>(fd, buf, count, &pos);
}

extern "C" long sys_pwrite(unsigned fd, const char *buf, size_t count, long, s64 pos)
{
	return transfer<true>(fd, const_cast<char *>(buf), count, &pos);
}

namespace {

constexpr unsigned UIO_FASTIOV = 8; // elements held on the stack

// The total of a vector's lengths in *total (it may exceed 2 GiB), or -EINVAL for an element
// negative as a 32-bit value or a total that wraps.
int iov_total(const iovec *vec, unsigned long count, u32 *total)
{
	u32 tot_len = 0;
	for (unsigned long n = 0; n < count; n++) {
		u32 len = vec[n].iov_len;
		if ((s32)len < 0)
			return -EINVAL;
		u32 tmp = tot_len;
		tot_len += len;
		if (tot_len < tmp || tot_len < len)
			return -EINVAL;
	}
	*total = tot_len;
	return 0;
}

long do_readv_writev(int kind, file *f, const iovec *uvector, unsigned long count)
{
	if (!count)
		return 0;
	if (count > UIO_MAXIOV)
		return -EINVAL;
	if (!f->f_op)
		return -EINVAL;
	iovec iovstack[UIO_FASTIOV];
	iovec *iov = iovstack;
	if (count > UIO_FASTIOV) {
		iov = static_cast<iovec *>(kmalloc(count * sizeof(iovec), gfp_kernel));
		if (!iov)
			return -ENOMEM;
	}
	long ret = -EFAULT;
	if (copy_from_user(iov, user_ptr<const void>(uvector), count * sizeof(iovec)))
		goto out;
	{
		u32 total;
		ret = iov_total(iov, count, &total);
		if (ret)
			goto out;
		ret = locks_verify_area(kind == 1 ? 1 : 2, inode_of(f), f, f->f_pos, total);
		if (ret)
			goto out;
	}
	if (kind == 1 && f->f_op->readv) {
		ret = f->f_op->readv(f, iov, count, &f->f_pos);
		goto out;
	}
	if (kind == 2 && f->f_op->writev) {
		ret = f->f_op->writev(f, iov, count, &f->f_pos);
		goto out;
	}
	// One element at a time, stopping at the first short transfer.
	ret = 0;
	for (unsigned long n = 0; n < count; n++) {
		char *base = reinterpret_cast<char *>(iov[n].iov_base);
		size_t len = iov[n].iov_len;
		long nr = kind == 1 ? f->f_op->read(f, base, len, &f->f_pos)
				    : f->f_op->write(f, base, len, &f->f_pos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if ((size_t)nr != len)
			break;
	}
out:
	if (iov != iovstack)
		kfree(iov);
	if (ret > 0)
		dnotify_parent(f->f_dentry, kind == 1 ? DN_ACCESS : DN_MODIFY);
	return ret;
}

} // namespace

extern "C" long sys_readv(unsigned fd, const iovec *vector, unsigned long count)
{
	bool counted;
	file *f = fget_light(fd, &counted);
	if (!f)
		return -EBADF;
	long ret = -EBADF;
	if (f->f_op && (f->f_mode & FMODE_READ) && (f->f_op->readv || f->f_op->read))
		ret = do_readv_writev(1, f, vector, count);
	fput_light(f, counted);
	return ret;
}

extern "C" long sys_writev(unsigned fd, const iovec *vector, unsigned long count)
{
	bool counted;
	file *f = fget_light(fd, &counted);
	if (!f)
		return -EBADF;
	long ret = -EBADF;
	if (f->f_op && (f->f_mode & FMODE_WRITE) && (f->f_op->writev || f->f_op->write))
		ret = do_readv_writev(2, f, vector, count);
	fput_light(f, counted);
	return ret;
}
