// Reading directories: vfs_readdir under the directory's two semaphores, the three user record
// formats with their fillers, and the readdir of directories whose children live only in the
// dentry cache.
#include "stat_rules.h"

#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/semaphore.h>
#include <tavro/stubs.h>

// Lists a directory by having its readdir operation feed entries, one at a time, to a filler that
// writes user records. The system calls below set up a callback state, pass it with the matching
// filler through vfs_readdir, and turn what the filler left there into the result. A negative
// filler return stops the walk, and f_pos keeps the place where the next call resumes. Both
// semaphores are held throughout, and S_DEAD is tested under them because the directory may be
// removed while the call waits.
int vfs_readdir(file *f, filldir_t filler, void *buf)
{
	if (!f->f_op || !f->f_op->readdir)
		return -ENOTDIR;
	inode *i = f->f_dentry->d_inode;
	semaphore_guard sem(&i->i_sem);
	semaphore_guard zombie(&i->i_zombie);
	if (i->i_flags & S_DEAD)
		return -ENOENT;
	return f->f_op->readdir(f, buf, filler);
}

// Position 0 is ".", 1 is "..", and from 2 on it is an index into d_subdirs. A refused entry
// leaves f_pos on itself, so the next call offers it again. The filler's refusal is not passed on:
// the result is 0 and the reason stays in the filler's own state.
int dcache_readdir(file *f, void *dirent, filldir_t filler)
{
	dentry *d = f->f_dentry;
	s64 i = f->f_pos;
	if (i == 0) {
		if (filler(dirent, ".", 1, i, d->d_inode->i_ino, 4) < 0)
			return 0;
		f->f_pos = ++i;
	}
	if (i == 1) {
		if (filler(dirent, "..", 2, i, d->d_parent->d_inode->i_ino, 4) < 0)
			return 0;
		f->f_pos = ++i;
	}
	list_node *n = d->d_subdirs.next;
	// At f_pos 5, skip starts at 3 and the walk resumes at the fourth child.
	for (s64 skip = i - 2; skip > 0 && n != &d->d_subdirs; skip--)
		n = n->next;
	for (; n != &d->d_subdirs; n = n->next) {
		dentry *c = reinterpret_cast<dentry *>(reinterpret_cast<char *>(n) -
						       offsetof(dentry, d_child));
		if (c->hashed() && c->d_inode) {
			if (filler(dirent, reinterpret_cast<const char *>(c->d_name.name),
				   (int)c->d_name.len, f->f_pos, c->d_inode->i_ino, 0) < 0)
				break;
		}
		// Unhashed and negative children count too, otherwise the skip above would land on the
		// wrong child.
		f->f_pos++;
	}
	return 0;
}

namespace {

bool put_bytes(char *to, const void *from, size_t n)
{
	return copy_to_user(user_ptr<void>(to), from, n) == 0;
}

// The old format: one record per call.
struct readdir_callback {
	char *dirent;
	// Records taken so far, 0 or 1; it makes fillonedir refuse a second entry.
	int count;
};

int fillonedir(void *opaque, const char *name, int namlen, s64 offset, u32 ino, unsigned)
{
	auto *buf = static_cast<readdir_callback *>(opaque);
	if (buf->count)
		return -EINVAL;
	buf->count++;
	u32 head[2] = {ino, (u32)offset};
	u16 len = (u16)namlen;
	char zero = 0;
	if (!put_bytes(buf->dirent, head, 8) || !put_bytes(buf->dirent + 8, &len, 2) ||
	    !put_bytes(buf->dirent + 10, name, (size_t)namlen) ||
	    !put_bytes(buf->dirent + 10 + namlen, &zero, 1))
		return -EFAULT;
	return 0;
}

// getdents and getdents64: each record's offset field is written when the next one comes, so
// it holds the position of the record after it.
struct getdents_callback {
	char *current_dir;
	// Start of the last complete record, null until there is one.
	char *previous;
	// Bytes still free in the user buffer.
	int count;
	int error;
};

int filldir(void *opaque, const char *name, int namlen, s64 offset, u32 ino, unsigned)
{
	auto *buf = static_cast<getdents_callback *>(opaque);
	int reclen = (int)dirent_reclen((u32)namlen);
	// Preset for the size check: a buffer too small even for the first record ends in -EINVAL,
	// while after earlier records getdents_common replaces it with their byte count.
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	u32 off = (u32)offset;
	if (buf->previous && !put_bytes(buf->previous + 4, &off, 4))
		return buf->error = -EFAULT;
	char *d = buf->current_dir;
	u16 len = (u16)reclen;
	char zero = 0;
	if (!put_bytes(d, &ino, 4) || !put_bytes(d + 8, &len, 2) ||
	    !put_bytes(d + 10, name, (size_t)namlen) || !put_bytes(d + 10 + namlen, &zero, 1))
		return buf->error = -EFAULT;
	buf->error = 0;
	buf->previous = d;
	buf->current_dir = d + reclen;
	buf->count -= reclen;
	return 0;
}

int filldir64(void *opaque, const char *name, int namlen, s64 offset, u32 ino, unsigned type)
{
	auto *buf = static_cast<getdents_callback *>(opaque);
	int reclen = (int)dirent64_reclen((u32)namlen);
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	if (buf->previous && !put_bytes(buf->previous + 8, &offset, 8))
		return buf->error = -EFAULT;
	char *d = buf->current_dir;
	u64 ino64 = ino;
	u16 len = (u16)reclen;
	u8 t = (u8)type;
	char zero = 0;
	if (!put_bytes(d, &ino64, 8) || !put_bytes(d + 16, &len, 2) || !put_bytes(d + 18, &t, 1) ||
	    !put_bytes(d + 19, name, (size_t)namlen) || !put_bytes(d + 19 + namlen, &zero, 1))
		return buf->error = -EFAULT;
	buf->error = 0;
	buf->previous = d;
	buf->current_dir = d + reclen;
	buf->count -= reclen;
	return 0;
}

long getdents_common(unsigned fd, char *dirent, unsigned count, filldir_t filler, bool wide)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	getdents_callback buf = {dirent, nullptr, (int)count, 0};
	long error = vfs_readdir(f, filler, &buf);
	if (error >= 0) {
		error = buf.error;
		if (buf.previous) {
			// The last record has no successor to fill in its offset, so it gets the final f_pos.
			bool ok = wide ? put_bytes(buf.previous + 8, &f->f_pos, 8)
				       : put_bytes(buf.previous + 4, &f->f_pos, 4); // low word first
			// With count 100 and records of 24 and 28 bytes, 48 remain and 52 is returned.
			error = ok ? (long)(count - (unsigned)buf.count) : -EFAULT;
		}
	}
	fput(f);
	return error;
}

} // namespace

extern "C" {
long old_readdir(unsigned fd, char *dirent, unsigned)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	readdir_callback buf = {dirent, 0};
	long error = vfs_readdir(f, fillonedir, &buf);
	// 1 for an entry, 0 at the end of the directory.
	if (error >= 0)
		error = buf.count;
	fput(f);
	return error;
}

long sys_getdents(unsigned fd, char *dirent, unsigned count)
{
	return getdents_common(fd, dirent, count, filldir, false);
}

long sys_getdents64(unsigned fd, char *dirent, unsigned count)
{
	return getdents_common(fd, dirent, count, filldir64, true);
}
}
