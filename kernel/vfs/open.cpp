// Opening and closing: names and dentries made into open files and descriptors and back, and
// the calls that change attributes through a name or a descriptor: truncation, times, access,
// the working and root directories, modes, owners and filesystem statistics; and vhangup.
#include "vfs_internal.h"

#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/iobuf.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/tty.h>
#include <tavro/user.h>

namespace {

// The file's inode, if it has one.
inode *filp_inode(file *f)
{
	return f->f_dentry ? f->f_dentry->d_inode : nullptr;
}

// filp_close of a file with a flush operation, or on a directory or an inode with locks.
// Out of line, so that the usual close saves only its return address.
__attribute__((noinline)) int filp_close_steps(file *f, files_struct *owner)
{
	int retval = 0;
	if (f->f_op && f->f_op->flush)
		retval = f->f_op->flush(f);
	// Both steps find nothing to do unless the inode is a directory (notifications) or has
	// locks: the tests are made here, sparing the usual close two calls.
	inode *i = filp_inode(f);
	if (i && S_ISDIR(i->i_mode))
		fcntl_dirnotify(0, f, 0);
	if (i && i->i_flock)
		locks_remove_posix(f, owner);
	fput(f);
	return retval;
}

} // namespace

int filp_close(file *f, files_struct *owner)
{
	if (!f->f_count) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	inode *i = filp_inode(f);
	if ((f->f_op && f->f_op->flush) || (i && (S_ISDIR(i->i_mode) || i->i_flock)))
		return filp_close_steps(f, owner);
	fput(f);
	return 0;
}

extern "C" long sys_close(unsigned fd)
{
	files_struct *files = current->files;
	// The slot and the bitmaps change without a sleep between the test and the update; no
	// interrupt handler reads them, so nothing is masked.
	file *f;
	if (fd >= (unsigned)files->max_fds || !(f = files->fd[fd]))
		return -EBADF;
	files->fd[fd] = nullptr;
	fd_clear_bit(fd, files->close_on_exec);
	fd_clear_bit(fd, files->open_fds);
	if (fd < (unsigned)files->next_fd)
		files->next_fd = fd;
	return filp_close(f, files);
}

// --- opening --------------------------------------------------------------------------------

file *dentry_open(dentry *d, vfsmount *mnt, int flags)
{
	int error = -ENFILE;
	file *f = get_empty_filp();
	if (!f) {
		dput(d);
		mntput(mnt);
		return err_ptr<file>(error);
	}
	f->f_flags = (u32)flags;
	f->f_mode = (u32)(flags + 1) & 3;
	inode *i = d->d_inode;
	if (f->f_mode & FMODE_WRITE) {
		error = get_write_access(i);
		if (error) {
			put_filp(f);
			dput(d);
			mntput(mnt);
			return err_ptr<file>(error);
		}
	}
	f->f_dentry = d;
	f->f_vfsmnt = mnt;
	f->f_pos = 0;
	f->f_ra.f_reada = 0;
	f->f_op = i->i_fop;
	if (i->i_sb)
		file_move(f, &i->i_sb->s_files);
	f->f_iobuf = nullptr;
	f->f_iobuf_lock = 0;
	error = 0;
	if (f->f_flags & O_DIRECT)
		error = alloc_kiovec(1, &f->f_iobuf);
	if (!error && f->f_op && f->f_op->open)
		error = f->f_op->open(i, f);
	if (!error) {
		f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
		return f;
	}
	if (f->f_iobuf)
		free_kiovec(1, &f->f_iobuf);
	if (f->f_mode & FMODE_WRITE)
		put_write_access(i);
	file_move(f, &kill_list);
	f->f_dentry = nullptr;
	f->f_vfsmnt = nullptr;
	put_filp(f);
	dput(d);
	mntput(mnt);
	return err_ptr<file>(error);
}

file *filp_open(const char *filename, int flags, int mode)
{
	int namei_flags = flags;
	if ((namei_flags + 1) & O_ACCMODE)
		namei_flags++;
	if (namei_flags & O_TRUNC)
		namei_flags |= 2;
	lookup_state nd;
	int error = open_namei(filename, namei_flags, mode, &nd);
	if (error)
		return err_ptr<file>(error);
	return dentry_open(nd.dentry, nd.mnt, flags);
}

int generic_file_open(inode *i, file *f)
{
	if (!(f->f_flags & O_LARGEFILE) && i->i_size > 0x7fffffff)
		return -EFBIG;
	return 0;
}

extern "C" long sys_open(const char *filename, int flags, int mode)
{
	char *tmp = getname(reinterpret_cast<unsigned long>(filename));
	if (is_err(tmp))
		return ptr_err(tmp);
	int fd = get_unused_fd();
	if (fd >= 0) {
		file *f = filp_open(tmp, flags, mode);
		if (is_err(f)) {
			put_unused_fd((unsigned)fd);
			fd = (int)ptr_err(f);
		} else {
			fd_install((unsigned)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

extern "C" long sys_creat(const char *pathname, int mode)
{
	return sys_open(pathname, O_CREAT | O_TRUNC | O_WRONLY, mode);
}

// --- truncation -----------------------------------------------------------------------------

namespace {

bool read_only(inode *i)
{
	return i->i_sb && (i->i_sb->s_flags & MS_RDONLY);
}

bool mandatory_candidate(inode *i)
{
	return i->i_sb && (i->i_sb->s_flags & MS_MANDLOCK) &&
	       (i->i_mode & (S_ISGID | 0010)) == S_ISGID;
}

// The byte range between the old and the new size must be free of others' locks for writing.
int truncate_locks(inode *i, file *f, s64 length)
{
	if (!mandatory_candidate(i))
		return 0;
	s64 start = length < i->i_size ? length : i->i_size;
	s64 span = length < i->i_size ? i->i_size - length : length - i->i_size;
	return locks_mandatory_area(2, i, f, start, (size_t)span);
}

long do_sys_truncate(const char *path, s64 length)
{
	if (length < 0)
		return -EINVAL;
	lookup_state nd;
	int error = user_path_walk(path, &nd);
	if (error)
		return error;
	inode *i = nd.dentry->d_inode;
	if (S_ISDIR(i->i_mode))
		error = -EISDIR;
	else if (!S_ISREG(i->i_mode))
		error = -EINVAL;
	if (!error)
		error = permission(i, MAY_WRITE);
	if (!error && read_only(i))
		error = -EROFS;
	if (!error && (i->i_flags & (S_IMMUTABLE | S_APPEND)))
		error = -EPERM;
	if (!error && i->i_flock && lock_is_lease(i->i_flock))
		error = __get_lease(i, FMODE_WRITE);
	if (!error)
		error = get_write_access(i);
	if (!error) {
		error = truncate_locks(i, nullptr, length);
		if (!error)
			error = do_truncate(nd.dentry, length);
		put_write_access(i);
	}
	path_release(&nd);
	return error;
}

long do_sys_ftruncate(unsigned fd, s64 length, bool small)
{
	if (length < 0)
		return -EINVAL;
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long error = -EINVAL;
	inode *i = f->f_dentry->d_inode;
	if (S_ISREG(i->i_mode) && (f->f_mode & FMODE_WRITE)) {
		// The 32-bit call on a file opened without the large-file flag.
		if (small && !(f->f_flags & O_LARGEFILE) && length > 0x7fffffff)
			error = -EINVAL;
		else if (i->i_flags & S_APPEND)
			error = -EPERM;
		else {
			error = truncate_locks(i, f, length);
			if (!error)
				error = do_truncate(f->f_dentry, length);
		}
	}
	fput(f);
	return error;
}

} // namespace

int do_truncate(dentry *d, s64 length)
{
	if (length < 0)
		return -EINVAL;
	inode *i = d->d_inode;
	attr_change attr = {};
	attr.ia_size = length;
	attr.ia_valid = ATTR_SIZE | ATTR_CTIME;
	semaphore_guard g(&i->i_sem);
	return notify_change(d, &attr);
}

extern "C" long sys_truncate(const char *path, long length)
{
	return do_sys_truncate(path, length);
}

extern "C" long sys_ftruncate(unsigned fd, unsigned long length)
{
	return do_sys_ftruncate(fd, length, true);
}

// The 64-bit length takes an aligned register pair: a word the caller leaves unused follows the
// path or descriptor.
extern "C" long sys_truncate64(const char *path, s64 length)
{
	return do_sys_truncate(path, length);
}

extern "C" long sys_ftruncate64(unsigned fd, s64 length)
{
	return do_sys_ftruncate(fd, length, false);
}

// --- times, access, directories -------------------------------------------------------------

extern "C" long sys_utime(const char *filename, const u32 *times)
{
	lookup_state nd;
	int error = user_path_walk(filename, &nd);
	if (error)
		return error;
	inode *i = nd.dentry->d_inode;
	attr_change attr = {};
	error = read_only(i) ? -EROFS : 0;
	attr.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	if (!error && times) {
		u32 t[2];
		if (copy_from_user(t, user_ptr<const void>(times), sizeof(t))) {
			error = -EFAULT;
		} else {
			attr.ia_atime = t[0];
			attr.ia_mtime = t[1];
			attr.ia_valid |= ATTR_ATIME_SET | ATTR_MTIME_SET;
		}
	} else if (!error && (u32)current->fsuid != i->i_uid) {
		error = permission(i, MAY_WRITE);
	}
	if (!error)
		error = notify_change(nd.dentry, &attr);
	path_release(&nd);
	return error;
}

// With the real ids: a set-user-id program asks what its caller may do.
extern "C" long sys_access(const char *filename, int mode)
{
	if (mode & ~7)
		return -EINVAL;
	int old_fsuid = current->fsuid, old_fsgid = current->fsgid;
	u32 old_cap = current->cap_effective;
	current->fsuid = current->uid;
	current->fsgid = current->gid;
	current->cap_effective = current->uid ? 0 : current->cap_permitted;
	lookup_state nd;
	int res = user_path_walk(filename, &nd);
	if (!res) {
		inode *i = nd.dentry->d_inode;
		res = permission(i, mode);
		if (!res && (mode & MAY_WRITE) && read_only(i) && !S_ISCHR(i->i_mode) &&
		    !S_ISBLK(i->i_mode) && !S_ISFIFO(i->i_mode) && !S_ISSOCK(i->i_mode))
			res = -EROFS;
		path_release(&nd);
	}
	current->fsuid = old_fsuid;
	current->fsgid = old_fsgid;
	current->cap_effective = old_cap;
	return res;
}

namespace {

// The pair replaces (*d, *mnt), the old references dropped.
void set_pair(dentry **d, vfsmount **mnt, dentry *nd_dentry, vfsmount *nd_mnt)
{
	dentry *old = *d;
	vfsmount *oldmnt = *mnt;
	*d = dget(nd_dentry);
	*mnt = mntget(nd_mnt);
	if (old) {
		dput(old);
		mntput(oldmnt);
	}
}

} // namespace

extern "C" long sys_chdir(const char *filename)
{
	lookup_state nd;
	int error = __user_walk(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_POSITIVE, &nd);
	if (error)
		return error;
	error = permission(nd.dentry->d_inode, MAY_EXEC);
	if (!error)
		set_pair(&current->fs->pwd, &current->fs->pwdmnt, nd.dentry, nd.mnt);
	path_release(&nd);
	return error;
}

extern "C" long sys_fchdir(unsigned fd)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	inode *i = f->f_dentry->d_inode;
	long error = -ENOTDIR;
	if (S_ISDIR(i->i_mode)) {
		error = permission(i, MAY_EXEC);
		if (!error)
			set_pair(&current->fs->pwd, &current->fs->pwdmnt, f->f_dentry, f->f_vfsmnt);
	}
	fput(f);
	return error;
}

extern "C" long sys_chroot(const char *filename)
{
	lookup_state nd;
	int error = __user_walk(filename,
				LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_POSITIVE | LOOKUP_NOALT, &nd);
	if (error)
		return error;
	error = permission(nd.dentry->d_inode, MAY_EXEC);
	if (!error && !capable(CAP_SYS_CHROOT))
		error = -EPERM;
	if (!error) {
		set_pair(&current->fs->root, &current->fs->rootmnt, nd.dentry, nd.mnt);
		set_fs_altroot();
	}
	path_release(&nd);
	return error;
}

// --- the controlling terminal ------------------------------------------------------------------

// Hangs up the caller's controlling terminal, so that every file open on it is cut off (what
// a login program does before it hands a line to a new user).
extern "C" long sys_vhangup()
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	// Without a controlling terminal there is nothing to hang up.
	if (current->tty)
		tty_vhangup(current->tty);
	return 0;
}

// --- modes and owners -----------------------------------------------------------------------

namespace {

long chmod_common(dentry *d, u32 mode)
{
	inode *i = d->d_inode;
	if (read_only(i))
		return -EROFS;
	if (i->i_flags & (S_IMMUTABLE | S_APPEND))
		return -EPERM;
	if (mode == 0xffffffff)
		mode = i->i_mode;
	attr_change attr = {};
	attr.ia_mode = (u16)((mode & 07777) | (i->i_mode & S_IFMT));
	attr.ia_valid = ATTR_MODE | ATTR_CTIME;
	return notify_change(d, &attr);
}

long chown_common(dentry *d, u32 user, u32 group)
{
	inode *i = d->d_inode;
	if (!i) {
		printk(KERN_ERR "chown_common: NULL inode\n");
		return -ENOENT;
	}
	if (read_only(i))
		return -EROFS;
	if (i->i_flags & (S_IMMUTABLE | S_APPEND))
		return -EPERM;
	attr_change attr = {};
	attr.ia_uid = user == 0xffffffff ? i->i_uid : user;
	attr.ia_gid = group == 0xffffffff ? i->i_gid : group;
	attr.ia_mode = i->i_mode;
	attr.ia_valid = ATTR_UID | ATTR_GID | ATTR_CTIME;
	if (!S_ISDIR(i->i_mode)) {
		if (i->i_mode & S_ISUID) {
			attr.ia_mode &= ~S_ISUID;
			attr.ia_valid |= ATTR_MODE;
		}
		if ((i->i_mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) {
			attr.ia_mode &= ~S_ISGID;
			attr.ia_valid |= ATTR_MODE;
		}
	}
	return notify_change(d, &attr);
}

template <class F> long on_path(const char *name, u32 flags, F fn)
{
	lookup_state nd;
	int error = __user_walk(name, flags, &nd);
	if (error)
		return error;
	long result = fn(nd.dentry);
	path_release(&nd);
	return result;
}

template <class F> long on_descriptor(unsigned fd, F fn)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long result = fn(f->f_dentry);
	fput(f);
	return result;
}

} // namespace

extern "C" long sys_chmod(const char *filename, unsigned mode)
{
	return on_path(filename, LOOKUP_FOLLOW | LOOKUP_POSITIVE,
		       [=](dentry *d) { return chmod_common(d, mode); });
}

extern "C" long sys_fchmod(unsigned fd, unsigned mode)
{
	return on_descriptor(fd, [=](dentry *d) { return chmod_common(d, mode); });
}

extern "C" long sys_chown(const char *filename, unsigned user, unsigned group)
{
	return on_path(filename, LOOKUP_FOLLOW | LOOKUP_POSITIVE,
		       [=](dentry *d) { return chown_common(d, user, group); });
}

extern "C" long sys_lchown(const char *filename, unsigned user, unsigned group)
{
	return on_path(filename, LOOKUP_POSITIVE,
		       [=](dentry *d) { return chown_common(d, user, group); });
}

extern "C" long sys_fchown(unsigned fd, unsigned user, unsigned group)
{
	return on_descriptor(fd, [=](dentry *d) { return chown_common(d, user, group); });
}

// --- filesystem statistics ------------------------------------------------------------------

namespace {

long statfs_out(super_block *sb, ::statfs *buf)
{
	::statfs tmp;
	int error = vfs_statfs(sb, &tmp);
	if (!error && copy_to_user(user_ptr<void>(buf), &tmp, sizeof(tmp)))
		error = -EFAULT;
	return error;
}

} // namespace

extern "C" long sys_statfs(const char *path, ::statfs *buf)
{
	return on_path(path, LOOKUP_FOLLOW | LOOKUP_POSITIVE,
		       [=](dentry *d) { return statfs_out(d->d_inode->i_sb, buf); });
}

extern "C" long sys_fstatfs(unsigned fd, ::statfs *buf)
{
	return on_descriptor(fd, [=](dentry *d) { return statfs_out(d->d_inode->i_sb, buf); });
}
