// Attributes reported to user space in the three stat layouts, and reading symbolic links.
#include "stat_rules.h"

#include <abi/stat.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

namespace {

// Runs before any inode field is reported, so a filesystem with a revalidate hook can bring the
// inode up to date first. Without a hook the result is 0; a nonzero result makes the callers skip
// the copy and return it.
int do_revalidate(dentry *d)
{
	inode *i = d->d_inode;
	if (i->i_op && i->i_op->revalidate)
		return i->i_op->revalidate(d);
	return 0;
}

// Warnings cp_old_stat may still print, counted over all callers rather than per process.
int warncount = 5;

// The fields the three layouts share: ids, mode, links, devices and the three times.
template <class R> void fill_stat(inode *i, R &tmp)
{
	// The whole record is later copied to user space, so padding and unset fields must not carry
	// old stack bytes.
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = (u16)i->i_dev;
	tmp.st_ino = i->i_ino;
	tmp.st_mode = i->i_mode;
	tmp.st_nlink = (u32)i->i_nlink;
	tmp.st_uid = i->i_uid;
	tmp.st_gid = i->i_gid;
	tmp.st_rdev = (u16)i->i_rdev;
	tmp.st_atime = (s32)i->i_atime;
	tmp.st_mtime = (s32)i->i_mtime;
	tmp.st_ctime = (s32)i->i_ctime;
}

int cp_old_stat(inode *i, old_stat *statbuf)
{
	if (warncount > 0) {
		warncount--;
		printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n",
		       current->comm);
	}
	// st_size is filled through a signed 32-bit cast: 2147483647 bytes still passes, one more is
	// refused before anything is copied out.
	if (i->i_size > 0x7fffffff)
		return -EOVERFLOW;
	old_stat tmp;
	fill_stat(i, tmp);
	tmp.st_size = (s32)i->i_size;
	return copy_to_user(user_ptr<void>(statbuf), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The block size and count: the inode's, or 1024 and the classic layout's count.
void blocks_of(inode *i, u32 *blksize, u32 *blocks)
{
	// i_blocks counts only when i_blksize is set. Otherwise a 10000-byte file gives 10 data blocks
	// plus 1 indirect block, reported as 22 units of 512 bytes.
	if (i->i_blksize) {
		*blksize = i->i_blksize;
		*blocks = i->i_blocks;
	} else {
		*blksize = 1024;
		*blocks = stat_blocks_for_size((u64)i->i_size);
	}
}

int cp_new_stat(inode *i, struct stat *statbuf)
{
	if (i->i_size > 0x7fffffff)
		return -EOVERFLOW;
	struct stat tmp;
	fill_stat(i, tmp);
	tmp.st_size = (s32)i->i_size;
	blocks_of(i, &tmp.st_blksize, &tmp.st_blocks);
	return copy_to_user(user_ptr<void>(statbuf), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_new_stat64(inode *i, stat64 *statbuf)
{
	stat64 tmp;
	fill_stat(i, tmp);
	// The full size is stored, so this layout needs no -EOVERFLOW check.
	tmp.st_size = i->i_size;
	u32 blocks;
	blocks_of(i, &tmp.st_blksize, &blocks);
	tmp.st_blocks = blocks;
	return copy_to_user(user_ptr<void>(statbuf), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The cp argument selects the layout. The lookup's references are held until cp has finished with
// the inode, and are dropped on failure too.
template <class R> long stat_path(const char *filename, u32 flags, R *buf, int (*cp)(inode *, R *))
{
	lookup_state nd;
	int error = __user_walk(filename, flags, &nd);
	if (error)
		return error;
	error = do_revalidate(nd.dentry);
	if (!error)
		error = cp(nd.dentry->d_inode, buf);
	path_release(&nd);
	return error;
}

// As stat_path, but the reference from fget keeps the file, and so its dentry, in place during the
// copy.
template <class R> long stat_fd(unsigned fd, R *buf, int (*cp)(inode *, R *))
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	int error = do_revalidate(f->f_dentry);
	if (!error)
		error = cp(f->f_dentry->d_inode, buf);
	fput(f);
	return error;
}

// Both demand an existing inode, because stat_path uses d_inode without a null test.
constexpr u32 follow = LOOKUP_FOLLOW | LOOKUP_POSITIVE, nofollow = LOOKUP_POSITIVE;

} // namespace

extern "C" {
long sys_stat(const char *filename, old_stat *buf)
{
	return stat_path(filename, follow, buf, cp_old_stat);
}
long sys_lstat(const char *filename, old_stat *buf)
{
	return stat_path(filename, nofollow, buf, cp_old_stat);
}
long sys_fstat(unsigned fd, old_stat *buf)
{
	return stat_fd(fd, buf, cp_old_stat);
}
long sys_newstat(const char *filename, struct stat *buf)
{
	return stat_path(filename, follow, buf, cp_new_stat);
}
long sys_newlstat(const char *filename, struct stat *buf)
{
	return stat_path(filename, nofollow, buf, cp_new_stat);
}
long sys_newfstat(unsigned fd, struct stat *buf)
{
	return stat_fd(fd, buf, cp_new_stat);
}
long sys_stat64(const char *filename, stat64 *buf)
{
	return stat_path(filename, follow, buf, cp_new_stat64);
}
long sys_lstat64(const char *filename, stat64 *buf)
{
	return stat_path(filename, nofollow, buf, cp_new_stat64);
}
long sys_fstat64(unsigned fd, stat64 *buf)
{
	return stat_fd(fd, buf, cp_new_stat64);
}

long sys_readlink(const char *path, char *buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	lookup_state nd;
	int error = user_path_walk_link(path, &nd);
	if (error)
		return error;
	inode *i = nd.dentry->d_inode;
	// Stays the result for an inode with no readlink operation, such as a regular file.
	error = -EINVAL;
	if (i->i_op && i->i_op->readlink) {
		error = do_revalidate(nd.dentry);
		if (!error) {
			// Comes before the read, so the access time is updated even if readlink then fails.
			update_atime(i);
			error = i->i_op->readlink(nd.dentry, buf, bufsiz);
		}
	}
	path_release(&nd);
	return error;
}
}
