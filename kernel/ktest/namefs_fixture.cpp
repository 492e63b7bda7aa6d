// The test-only filesystem of the path and file tests (namefs_fixture.h).
#include "namefs_fixture.h"

#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

// --- the test filesystem --------------------------------------------------------------------

extern const inode_operations mfs_dir_iops, mfs_link_iops;
const file_operations mfs_dir_fops = {.read = generic_read_dir, .readdir = dcache_readdir};

const char *link_text(inode *i)
{
	return static_cast<const char *>(i->u.generic_ip);
}

// Steps back from the embedded d_child link to its dentry, so n must be a real entry of a
// d_subdirs list and not the list head.
dentry *child_of(list_node *n)
{
	return reinterpret_cast<dentry *>(reinterpret_cast<char *>(n) - offsetof(dentry, d_child));
}

// A lookup of a missing name leaves a hashed negative entry among the children, so only children
// that are both positive and hashed count.
bool mfs_empty(dentry *d)
{
	for (list_node *n = d->d_subdirs.next; n != &d->d_subdirs; n = n->next) {
		dentry *c = child_of(n);
		if (c->d_inode && c->hashed())
			return false;
	}
	return true;
}

// Shared by create, mkdir, symlink and mknod. The type bits in mode choose the operations; a
// symlink leaves here without any, and its caller adds them.
int mfs_mknod(inode *dir, dentry *d, int mode, int dev)
{
	inode *i = new_inode(dir->i_sb);
	if (!i)
		return -ENOSPC;
	i->i_mode = (u16)mode;
	// A reused inode record keeps the preferred I/O size of its last filesystem: this one
	// reports none, so that stat computes the blocks from the size.
	i->i_blksize = 0;
	i->i_uid = current->fsuid;
	i->i_gid = current->fsgid;
	i->i_nlink = 1;
	if (S_ISDIR(mode)) {
		i->i_op = &mfs_dir_iops;
		i->i_fop = &mfs_dir_fops;
		// One for the name and one for its own "."; the parent's count is not raised for "..".
		i->i_nlink = 2;
	} else if (!S_ISREG(mode) && !S_ISLNK(mode)) {
		init_special_inode(i, (u16)mode, (kdev)dev);
	}
	d_instantiate(d, i);
	dget(d); // the pin that keeps the name
	return 0;
}

// Undoes one name of a positive entry. A directory starts at 2 links and goes straight to 0, while
// a file with two names goes from 2 to 1. The count changes first because d is not touched once
// its pin is gone.
void mfs_drop(dentry *d)
{
	d->d_inode->i_nlink = S_ISDIR(d->d_inode->i_mode) ? 0 : d->d_inode->i_nlink - 1;
	dput(d); // the pin
}

const inode_operations mfs_dir_iops = {
	.create = [](inode *dir, dentry *d, int mode) { return mfs_mknod(dir, d, mode, 0); },
	.lookup =
		[](inode *, dentry *d) -> dentry * {
			// There is no backing store, so a name that missed the cache does not exist: it is
			// hashed as a negative entry.
			d_instantiate(d, nullptr);
			d_rehash(d);
			return nullptr;
		},
	.link =
		[](dentry *old, inode *, dentry *d) {
			old->d_inode->i_nlink++;
			// Each name's dentry needs an inode reference of its own, hence igrab.
			d_instantiate(d, igrab(old->d_inode));
			dget(d);
			return 0;
		},
	.unlink =
		[](inode *, dentry *d) {
			mfs_drop(d);
			return 0;
		},
	.symlink =
		[](inode *dir, dentry *d, const char *target) {
			u32 len = strlen(target);
			auto *text = static_cast<char *>(kmalloc(len + 1, gfp_kernel));
			if (!text)
				return -ENOMEM;
			memcpy(text, target, len + 1);
			int err = mfs_mknod(dir, d, S_IFLNK | 0777, 0);
			if (err) {
				// No inode owns the text yet; after success clear_inode frees it.
				kfree(text);
				return err;
			}
			d->d_inode->i_op = &mfs_link_iops;
			d->d_inode->u.generic_ip = text;
			// The size leaves out the NUL: "/d/f" gives 4, with 5 bytes allocated.
			d->d_inode->i_size = len;
			return 0;
		},
	.mkdir = [](inode *dir, dentry *d, int mode) { return mfs_mknod(dir, d, mode | S_IFDIR, 0); },
	.rmdir =
		[](inode *, dentry *d) {
			if (!mfs_empty(d))
				return -ENOTEMPTY;
			mfs_drop(d);
			return 0;
		},
	.mknod = mfs_mknod,
	.rename =
		[](inode *, dentry *, inode *, dentry *target) {
			// Only a replaced target needs work, and the emptiness check precedes any change. The
			// moved name keeps its inode and pin.
			if (target->d_inode) {
				if (S_ISDIR(target->d_inode->i_mode) && !mfs_empty(target))
					return -ENOTEMPTY;
				mfs_drop(target);
			}
			return 0;
		},
};

const inode_operations mfs_link_iops = {
	.readlink = [](dentry *d, char *buf, int len) { return vfs_readlink(d, buf, len, link_text(d->d_inode)); },
	.follow_link = [](dentry *d, lookup_state *nd) { return vfs_follow_link(nd, link_text(d->d_inode)); },
};

const sops mfs_ops = {
	.clear_inode =
		[](inode *i) {
			if (S_ISLNK(i->i_mode))
				kfree(i->u.generic_ip);
		},
};

super_block *mfs_read_super(super_block *sb, void *, int)
{
	sb->s_op = &mfs_ops;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	inode *root = new_inode(sb);
	if (!root)
		return nullptr;
	root->i_mode = S_IFDIR | 0755;
	root->i_nlink = 2;
	root->i_op = &mfs_dir_iops;
	root->i_fop = &mfs_dir_fops;
	sb->s_root = d_alloc_root(root);
	return sb;
}

} // namespace

// Names still present at unmount keep their pins, as no operation here drops them; FS_LITTER marks
// a type whose tree lives in the dentry cache.
fs_type mfs_type = {"namefs", FS_LITTER, mfs_read_super, nullptr, nullptr, {}};

namespace_fixture::namespace_fixture()
{
	register_filesystem(&mfs_type);
	mnt = kern_mount(&mfs_type);
	fs_struct *fs = current->fs;
	// A plain copy: the old references stay owned by saved, so the new pointers take their own.
	saved = *fs;
	fs->root = dget(mnt->mnt_root);
	fs->pwd = dget(mnt->mnt_root);
	fs->rootmnt = mntget(mnt);
	fs->pwdmnt = mntget(mnt);
	fs->umask = 022;
	saved_ds = get_fs();
	set_fs(KERNEL_DS);
}

namespace_fixture::~namespace_fixture()
{
	set_fs(saved_ds);
	fs_struct *fs = current->fs;
	// These puts must precede the restore, which overwrites the pointers. A test that changes pwd
	// has to put the old one back first.
	dput(fs->root);
	dput(fs->pwd);
	mntput(fs->rootmnt);
	mntput(fs->pwdmnt);
	*fs = saved;
	mntput(mnt);
	unregister_filesystem(&mfs_type);
}

as_user::as_user(u32 with_caps)
{
	fsuid = current->fsuid;
	fsgid = current->fsgid;
	ngroups = current->ngroups;
	caps = current->cap_effective;
	current->fsuid = current->fsgid = 1000;
	// Hides the supplementary groups by count alone, so restoring the count is enough.
	current->ngroups = 0;
	current->cap_effective = with_caps;
}

as_user::~as_user()
{
	current->fsuid = fsuid;
	current->fsgid = fsgid;
	current->ngroups = ngroups;
	current->cap_effective = caps;
}
