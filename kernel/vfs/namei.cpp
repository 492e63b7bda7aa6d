// Path lookup: names copied in from user space, walked component by component through the
// dentry cache and the filesystems' lookups, across mount points both ways and through symbolic
// links within fixed limits; the permission checks and an inode's write-access counter.
#include "vfs_internal.h"
#include "walk_rules.h"

#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/cred.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/user.h>

// --- names ----------------------------------------------------------------------------------

char *getname(unsigned long filename)
{
	auto *tmp = static_cast<char *>(kmem_cache_alloc(names_cachep, gfp_kernel));
	if (!tmp)
		return err_ptr<char>(-ENOMEM);
	long limit = name_copy_limit(filename, get_fs() == KERNEL_DS);
	int err = (int)limit;
	if (limit > 0) {
		long copied = strncpy_from_user(tmp, user_ptr<const char>(filename), limit);
		err = name_copy_result(copied, limit);
	}
	if (err) {
		putname(tmp);
		return err_ptr<char>(err);
	}
	return tmp;
}

void putname(char *name)
{
	kmem_cache_free(names_cachep, name);
}

// --- permission -----------------------------------------------------------------------------

int vfs_permission(inode *i, int mask)
{
	u32 mode = i->i_mode;
	if (mask & MAY_WRITE) {
		// Device files, FIFOs and sockets stay writable on a read-only filesystem.
		if (i->i_sb && (i->i_sb->s_flags & MS_RDONLY) &&
		    (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (i->i_flags & S_IMMUTABLE)
			return -EACCES;
	}
	if ((u32)current->fsuid == i->i_uid)
		mode >>= 6;
	else if (in_group_p((int)i->i_gid))
		mode >>= 3;
	if ((mode & mask & 7) == (u32)mask)
		return 0;
	if ((mask & (MAY_READ | MAY_WRITE)) || (i->i_mode & 0111))
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
	if (mask == MAY_READ || (S_ISDIR(i->i_mode) && !(mask & MAY_WRITE)))
		if (capable(CAP_DAC_READ_SEARCH))
			return 0;
	return -EACCES;
}

int permission(inode *i, int mask)
{
	if (i->i_op && i->i_op->permission)
		return i->i_op->permission(i, mask);
	return vfs_permission(i, mask);
}

int get_write_access(inode *i)
{
	irq_guard g;
	if (i->i_writecount < 0)
		return -ETXTBSY;
	i->i_writecount++;
	return 0;
}

int deny_write_access(file *f)
{
	irq_guard g;
	inode *i = f->f_dentry->d_inode;
	if (i->i_writecount > 0)
		return -ETXTBSY;
	i->i_writecount--;
	return 0;
}

void put_write_access(inode *i)
{
	irq_guard g;
	i->i_writecount--;
}

void allow_write_access(file *f)
{
	irq_guard g;
	f->f_dentry->d_inode->i_writecount++;
}

// The region code's steps of the counter (a private writable mapping holds writers off).
void file_writecount_add(file *f, int delta)
{
	irq_guard g;
	f->f_dentry->d_inode->i_writecount += delta;
}

// --- component lookup -----------------------------------------------------------------------

namespace {

// A cached entry that fails revalidation and can be dropped counts as a miss.
dentry *cached_lookup(dentry *parent, hashed_name *name, int flags)
{
	dentry *d = d_lookup(parent, name);
	if (d && d->d_op && d->d_op->d_revalidate) {
		if (!d->d_op->d_revalidate(d, flags) && !d_invalidate(d)) {
			dput(d);
			d = nullptr;
		}
	}
	return d;
}

// The filesystem asked, under the directory's semaphore; the cache is searched again after the
// semaphore is taken, so two tasks looking up one uncached name end with one entry.
dentry *real_lookup(dentry *parent, hashed_name *name, int flags)
{
	inode *dir = parent->d_inode;
	down(&dir->i_sem);
	dentry *result = d_lookup(parent, name);
	if (!result) {
		dentry *d = d_alloc(parent, name);
		result = err_ptr<dentry>(-ENOMEM);
		if (d) {
			result = dir->i_op->lookup(dir, d);
			if (result)
				dput(d);
			else
				result = d;
		}
		up(&dir->i_sem);
		return result;
	}
	up(&dir->i_sem);
	if (result->d_op && result->d_op->d_revalidate) {
		if (!result->d_op->d_revalidate(result, flags) && !d_invalidate(result)) {
			dput(result);
			result = err_ptr<dentry>(-ENOENT);
		}
	}
	return result;
}

// One more link inside the walk; the link's operation moves the walk to its target.
int do_follow_link(dentry *d, lookup_state *nd)
{
	int err = link_follow_allowed(current->link_count, current->total_link_count);
	if (err) {
		path_release(nd);
		return err;
	}
	if (current->need_resched) {
		current->state = TASK_RUNNING;
		schedule();
	}
	current->link_count++;
	current->total_link_count++;
	update_atime(d->d_inode);
	err = d->d_inode->i_op->follow_link(d, nd);
	current->link_count--;
	return err;
}

// Down through every mount stacked on the found entry.
void follow_mounts(vfsmount **mnt, dentry **d)
{
	while ((*d)->d_mounted && follow_down(mnt, d))
		;
}

// "..": stays at the task's root, goes to the parent inside a mount, and from a mount's root to
// the mount point in the parent mount (and on up while that is a root too).
void follow_dotdot(lookup_state *nd)
{
	for (;;) {
		fs_struct *fs = current->fs;
		if (nd->dentry == fs->root && nd->mnt == fs->rootmnt)
			return;
		if (nd->dentry != nd->mnt->mnt_root) {
			dentry *parent = dget(nd->dentry->d_parent);
			dput(nd->dentry);
			nd->dentry = parent;
			return;
		}
		if (!follow_up(&nd->mnt, &nd->dentry))
			return;
	}
}

int hash_component(dentry *dir, hashed_name *name)
{
	if (dir->d_op && dir->d_op->d_hash)
		return dir->d_op->d_hash(dir, name);
	return 0;
}

} // namespace

int follow_up(vfsmount **mnt, dentry **d)
{
	vfsmount *parent = (*mnt)->mnt_parent;
	if (parent == *mnt)
		return 0;
	mntget(parent);
	dentry *mountpoint = dget((*mnt)->mnt_mountpoint);
	dput(*d);
	*d = mountpoint;
	mntput(*mnt);
	*mnt = parent;
	return 1;
}

int follow_down(vfsmount **mnt, dentry **d)
{
	vfsmount *mounted = lookup_mnt(*mnt, *d);
	if (!mounted)
		return 0;
	mntget(mounted);
	mntput(*mnt);
	*mnt = mounted;
	dput(*d);
	*d = dget(mounted->mnt_root);
	return 1;
}

// --- the walk -------------------------------------------------------------------------------

int link_path_walk(const char *name, lookup_state *nd)
{
	name = walk_skip_slashes(name);
	if (!*name)
		return 0;
	u32 flags = nd->flags;
	if (current->link_count)
		flags = LOOKUP_FOLLOW; // inside a link only "follow" counts
	inode *in = nd->dentry->d_inode;
	int err;
	dentry *d;
	for (;;) {
		err = permission(in, MAY_EXEC);
		if (err)
			break;
		walk_component c = walk_scan(name);
		hashed_name comp = c.name;
		name = c.next;
		int type = component_type(comp);
		if (c.last) {
			if (c.trailing_slash)
				flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
			if (flags & LOOKUP_PARENT) {
				nd->last = comp;
				nd->last_type = type;
				return 0;
			}
			if (type == LAST_DOT)
				return 0;
			if (type == LAST_DOTDOT) {
				follow_dotdot(nd);
				return 0;
			}
			err = hash_component(nd->dentry, &comp);
			if (err < 0)
				break;
			d = cached_lookup(nd->dentry, &comp, 0);
			if (!d) {
				d = real_lookup(nd->dentry, &comp, 0);
				if (is_err(d)) {
					err = (int)ptr_err(d);
					break;
				}
			}
			follow_mounts(&nd->mnt, &d);
			in = d->d_inode;
			if ((flags & LOOKUP_FOLLOW) && in && in->i_op && in->i_op->follow_link) {
				err = do_follow_link(d, nd);
				dput(d);
				if (err)
					return err;
				in = nd->dentry->d_inode;
			} else {
				dput(nd->dentry);
				nd->dentry = d;
			}
			if (!in) {
				if (flags & (LOOKUP_POSITIVE | LOOKUP_DIRECTORY)) {
					err = -ENOENT;
					break;
				}
				return 0;
			}
			if ((flags & LOOKUP_DIRECTORY) && (!in->i_op || !in->i_op->lookup)) {
				err = -ENOTDIR;
				break;
			}
			return 0;
		}
		if (type == LAST_DOT)
			continue;
		if (type == LAST_DOTDOT) {
			follow_dotdot(nd);
			in = nd->dentry->d_inode;
			continue;
		}
		err = hash_component(nd->dentry, &comp);
		if (err < 0)
			break;
		d = cached_lookup(nd->dentry, &comp, LOOKUP_CONTINUE);
		if (!d) {
			d = real_lookup(nd->dentry, &comp, LOOKUP_CONTINUE);
			if (is_err(d)) {
				err = (int)ptr_err(d);
				break;
			}
		}
		follow_mounts(&nd->mnt, &d);
		in = d->d_inode;
		if (!in || !in->i_op) {
			err = in ? -ENOTDIR : -ENOENT;
			dput(d);
			break;
		}
		if (in->i_op->follow_link) {
			err = do_follow_link(d, nd);
			dput(d);
			if (err)
				return err;
			in = nd->dentry->d_inode;
			if (!in || !in->i_op) {
				err = in ? -ENOTDIR : -ENOENT;
				break;
			}
		} else {
			dput(nd->dentry);
			nd->dentry = d;
		}
		if (!in->i_op->lookup) {
			err = -ENOTDIR;
			break;
		}
	}
	path_release(nd);
	return err;
}

int path_walk(const char *name, lookup_state *nd)
{
	current->total_link_count = 0;
	return link_path_walk(name, nd);
}

void path_release(lookup_state *nd)
{
	dput(nd->dentry);
	mntput(nd->mnt);
}

namespace {

// The walk under an alternate root: 1 when it completed the walk, 0 when the normal root
// must be used.
int __emul_lookup_dentry(const char *name, lookup_state *nd)
{
	if (path_walk(name, nd))
		return 0;
	inode *in = nd->dentry->d_inode;
	if (!in || S_ISDIR(in->i_mode)) {
		fs_struct *fs = current->fs;
		lookup_state normal;
		normal.last_type = LAST_ROOT;
		normal.flags = nd->flags;
		normal.mnt = mntget(fs->rootmnt);
		normal.dentry = dget(fs->root);
		if (path_walk(name, &normal) == 0) {
			if (normal.dentry->d_inode) {
				path_release(nd);
				*nd = normal;
			} else {
				path_release(&normal);
			}
		}
	}
	return 1;
}

} // namespace

int path_init(const char *name, u32 flags, lookup_state *nd)
{
	nd->last_type = LAST_ROOT;
	nd->flags = flags;
	fs_struct *fs = current->fs;
	if (*name == '/') {
		if (fs->altroot && !(flags & LOOKUP_NOALT)) {
			nd->mnt = mntget(fs->altrootmnt);
			nd->dentry = dget(fs->altroot);
			if (__emul_lookup_dentry(name, nd))
				return 0;
		}
		nd->mnt = mntget(fs->rootmnt);
		nd->dentry = dget(fs->root);
	} else {
		nd->mnt = mntget(fs->pwdmnt);
		nd->dentry = dget(fs->pwd);
	}
	return 1;
}

int __user_walk(const char *name, u32 flags, lookup_state *nd)
{
	char *tmp = getname(reinterpret_cast<unsigned long>(name));
	if (is_err(tmp))
		return (int)ptr_err(tmp);
	int err = 0;
	if (path_init(tmp, flags, nd))
		err = path_walk(tmp, nd);
	putname(tmp);
	return err;
}

void set_fs_altroot()
{
	fs_struct *fs = current->fs;
	dentry *old = fs->altroot;
	vfsmount *oldmnt = fs->altrootmnt;
	fs->altroot = nullptr;
	fs->altrootmnt = nullptr;
	if (old) {
		dput(old);
		mntput(oldmnt);
	}
}

dentry *lookup_hash(hashed_name *name, dentry *base)
{
	inode *in = base->d_inode;
	int err = permission(in, MAY_EXEC);
	if (err)
		return err_ptr<dentry>(err);
	err = hash_component(base, name);
	if (err < 0)
		return err_ptr<dentry>(err);
	dentry *d = cached_lookup(base, name, 0);
	if (d)
		return d;
	dentry *fresh = d_alloc(base, name);
	if (!fresh)
		return err_ptr<dentry>(-ENOMEM);
	d = in->i_op->lookup(in, fresh);
	if (!d)
		return fresh;
	dput(fresh);
	return d;
}

dentry *lookup_one_len(const char *name, dentry *base, int len)
{
	if (!len)
		return err_ptr<dentry>(-EACCES);
	auto *s = reinterpret_cast<const unsigned char *>(name);
	u32 hash = 0;
	for (int n = 0; n < len; n++) {
		if (s[n] == '/' || !s[n])
			return err_ptr<dentry>(-EACCES);
		hash = partial_name_hash(s[n], hash);
	}
	hashed_name this_name = {s, (u32)len, hash};
	return lookup_hash(&this_name, base);
}

// --- symbolic links whose text the filesystem keeps ----------------------------------------

int vfs_readlink(dentry *, char *buffer, int buflen, const char *link)
{
	if (is_err(link))
		return (int)ptr_err(link);
	u32 len = strlen(link);
	if (len > (u32)buflen)
		len = (u32)buflen;
	if (copy_to_user(user_ptr<void>(buffer), link, len))
		return -EFAULT;
	return (int)len;
}

int vfs_follow_link(lookup_state *nd, const char *link)
{
	if (is_err(link)) {
		path_release(nd);
		return (int)ptr_err(link);
	}
	if (*link == '/') {
		path_release(nd);
		if (!path_init(link, nd->flags, nd))
			goto done; // the alternate root completed it
	}
	{
		int err = link_path_walk(link, nd);
		if (err)
			return err;
	}
done:
	// At nesting 0 (open with O_CREAT) the last component points into the text, which the
	// caller releases: it gets a copy of its own.
	if (current->link_count || nd->last_type != LAST_NORM)
		return 0;
	{
		auto *copy = static_cast<char *>(kmem_cache_alloc(names_cachep, gfp_kernel));
		if (!copy) {
			path_release(nd);
			return -ENOMEM;
		}
		strcpy(copy, reinterpret_cast<const char *>(nd->last.name));
		nd->last.name = reinterpret_cast<const unsigned char *>(copy);
	}
	return 0;
}

// --- symbolic links whose text is in the page cache --------------------------------------------

namespace {
// Page 0 of the link, read and kept (the caller releases it), or an error pointer.
page *link_page(dentry *d)
{
	page_mapping *m = d->d_inode->i_mapping;
	auto filler = [](void *mapping, page *pg) {
		return static_cast<page_mapping *>(mapping)->a_ops->readpage(nullptr, pg);
	};
	page *p = read_cache_page(m, 0, filler, m);
	if (is_err(p))
		return p;
	wait_on_page(p);
	if (!page_test(p, pg_uptodate)) {
		put_page(p);
		return err_ptr<page>(-EIO);
	}
	return p;
}
} // namespace

int page_readlink(dentry *d, char *buffer, int buflen)
{
	page *p = link_page(d);
	if (is_err(p))
		return (int)ptr_err(p);
	int res = vfs_readlink(d, buffer, buflen, reinterpret_cast<char *>(page_address(p)));
	put_page(p);
	return res;
}

int page_follow_link(dentry *d, lookup_state *nd)
{
	page *p = link_page(d);
	if (is_err(p)) {
		path_release(nd);
		return (int)ptr_err(p);
	}
	int res = vfs_follow_link(nd, reinterpret_cast<char *>(page_address(p)));
	put_page(p);
	return res;
}

const inode_operations page_symlink_inode_operations = {.readlink = page_readlink,
							 .follow_link = page_follow_link};
