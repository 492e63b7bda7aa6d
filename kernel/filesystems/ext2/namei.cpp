// ext2 name operations: lookup, and the creation, linking, removal and renaming of names, each a
// directory-page change (dir.cpp) with the link counts kept in step and written back.
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/pagemap.h>
#include <tavro/string.h>
#include <tavro/time.h>

#include <abi/stat.h>

#include "ext2.h"

namespace {

// Creates, finds, links, removes and renames directory entries while keeping each inode's link
// count equal to the names that point at it. A count is raised before the matching entry is
// written and lowered after an entry is gone, so a name on disk is not left without a link behind
// it; error paths take the early increments back. The operations reach the VFS through the table
// at the end.
constexpr s32 link_max = 32000;

void inc_count(inode *i)
{
	i->i_nlink++;
	mark_inode_dirty(i);
}

void dec_count(inode *i)
{
	i->i_nlink--;
	mark_inode_dirty(i);
}

// Takes over the caller's inode reference and the link already counted for the new name: success
// hands the reference to the dentry, failure drops both.
int add_nondir(dentry *d, inode *i)
{
	int err = ext2_add_link(d, i);
	if (!err) {
		d_instantiate(d, i);
		return 0;
	}
	dec_count(i);
	iput(i);
	return err;
}

void set_file_ops(inode *i)
{
	i->i_op = &ext2_file_inode_operations;
	i->i_fop = &ext2_file_operations;
	i->i_mapping->a_ops = &ext2_aops;
}

dentry *ext2_lookup(inode *dir, dentry *d)
{
	if (d->d_name.len > EXT2_NAME_LEN)
		return err_ptr<dentry>(-ENAMETOOLONG);
	inode *i = nullptr;
	// Inode number 0 means the name is absent; the dentry is then hashed with a null inode, which
	// caches the absence.
	if (u32 ino = ext2_inode_by_name(dir, d)) {
		i = iget(dir->i_sb, ino);
		if (!i)
			return err_ptr<dentry>(-EACCES);
	}
	d_instantiate(d, i);
	d_rehash(d);
	return nullptr;
}

int ext2_create(inode *dir, dentry *d, int mode)
{
	inode *i = ext2_new_inode(dir, mode);
	if (is_err(i))
		return (int)ptr_err(i);
	set_file_ops(i);
	mark_inode_dirty(i);
	return add_nondir(d, i);
}

int ext2_mknod(inode *dir, dentry *d, int mode, int rdev)
{
	inode *i = ext2_new_inode(dir, mode);
	if (is_err(i))
		return (int)ptr_err(i);
	init_special_inode(i, (u16)mode, (kdev)rdev);
	mark_inode_dirty(i);
	return add_nondir(d, i);
}

int ext2_symlink(inode *dir, dentry *d, const char *target)
{
	super_block *sb = dir->i_sb;
	u32 l = strlen(target) + 1; // with its terminating zero
	if (l > sb->s_blocksize)
		return -ENAMETOOLONG;
	inode *i = ext2_new_inode(dir, S_IFLNK | 0777);
	if (is_err(i))
		return (int)ptr_err(i);
	// The length includes the terminating zero. Short targets are stored in the inode's own
	// block-pointer area and need no data block; longer ones go through the page cache.
	if (l > EXT2_FAST_LINK_BYTES) {
		i->i_op = &page_symlink_inode_operations;
		i->i_mapping->a_ops = &ext2_aops;
		int err = block_symlink(i, target, (int)l);
		if (err) {
			dec_count(i);
			iput(i);
			return err;
		}
	} else {
		i->i_op = &ext2_fast_symlink_inode_operations;
		memcpy(EXT2_I(i)->i_data, target, l);
		i->i_size = l - 1;
	}
	mark_inode_dirty(i);
	return add_nondir(d, i);
}

int ext2_link(dentry *old, inode *dir, dentry *d)
{
	inode *i = old->d_inode;
	if (S_ISDIR(i->i_mode))
		return -EPERM;
	if (i->i_nlink >= link_max)
		return -EMLINK;
	i->i_ctime = (u32)xtime.tv_sec;
	inc_count(i);
	igrab(i); // the new name's reference; add_nondir drops it on failure
	return add_nondir(d, i);
}

int ext2_unlink(inode *dir, dentry *d)
{
	inode *i = d->d_inode;
	page *p;
	ext2_dir_entry *de = ext2_find_entry(dir, d, &p);
	if (!de)
		return -ENOENT;
	int err = ext2_delete_entry(de, p);
	if (err)
		return err;
	i->i_ctime = dir->i_ctime;
	dec_count(i);
	return 0;
}

int ext2_mkdir(inode *dir, dentry *d, int mode)
{
	if (dir->i_nlink >= link_max)
		return -EMLINK;
	// The child's ".." will point at the parent, so the parent's link is counted first and taken
	// back on both failure paths.
	inc_count(dir);
	inode *i = ext2_new_inode(dir, S_IFDIR | mode);
	if (is_err(i)) {
		dec_count(dir);
		return (int)ptr_err(i);
	}
	i->i_op = &ext2_dir_inode_operations;
	i->i_fop = &ext2_dir_operations;
	i->i_mapping->a_ops = &ext2_aops;
	// A directory has two links, its name and its own ".", which is why the failure path below
	// lowers the count twice.
	inc_count(i);
	int err = ext2_make_empty(i, dir);
	if (!err)
		err = ext2_add_link(d, i);
	if (!err) {
		d_instantiate(d, i);
		return 0;
	}
	dec_count(i);
	dec_count(i);
	iput(i);
	dec_count(dir);
	return err;
}

int ext2_rmdir(inode *dir, dentry *d)
{
	inode *i = d->d_inode;
	if (!ext2_empty_dir(i))
		return -ENOTEMPTY;
	int err = ext2_unlink(dir, d);
	if (err)
		return err;
	i->i_size = 0;
	// ext2_unlink removed the link of the name; this one is for ".", and the next is the parent's,
	// for the lost "..".
	dec_count(i);
	dec_count(dir);
	return 0;
}

int ext2_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	inode *old_inode = old_dentry->d_inode;
	inode *new_inode = new_dentry->d_inode;
	page *dir_page = nullptr, *old_page;
	ext2_dir_entry *dir_de = nullptr;
	int err = -ENOENT;
	ext2_dir_entry *old_de = ext2_find_entry(old_dir, old_dentry, &old_page);
	if (!old_de)
		return err;
	// From here on a non-null dir_de also serves as the mark that a directory is being moved.
	if (S_ISDIR(old_inode->i_mode)) {
		err = -EIO;
		dir_de = ext2_dotdot(old_inode, &dir_page);
		if (!dir_de)
			goto out_old;
	}
	if (new_inode) {
		err = -ENOTEMPTY;
		if (dir_de && !ext2_empty_dir(new_inode))
			goto out_dir;
		err = -ENOENT;
		page *new_page;
		ext2_dir_entry *new_de = ext2_find_entry(new_dir, new_dentry, &new_page);
		if (!new_de)
			goto out_dir;
		// The inode has two names until the old entry is deleted, so it carries an extra link that
		// is dropped after that.
		inc_count(old_inode);
		ext2_set_link(new_dir, new_de, new_page, old_inode);
		new_inode->i_ctime = (u32)xtime.tv_sec;
		// A replaced directory loses its "." link here and its name's link in dec_count. The new
		// parent's count stays: one ".." goes and another arrives.
		if (dir_de)
			new_inode->i_nlink--;
		dec_count(new_inode);
	} else {
		if (dir_de) {
			err = -EMLINK;
			if (new_dir->i_nlink >= link_max)
				goto out_dir;
		}
		inc_count(old_inode);
		err = ext2_add_link(new_dentry, old_inode);
		if (err) {
			dec_count(old_inode);
			goto out_dir;
		}
		// Within a single directory this increment and the later decrement of old_dir cancel out.
		if (dir_de)
			inc_count(new_dir);
	}
	ext2_delete_entry(old_de, old_page);
	dec_count(old_inode);
	if (dir_de) {
		ext2_set_link(old_inode, dir_de, dir_page, new_dir);
		dec_count(old_dir);
	}
	return 0;

out_dir:
	if (dir_de)
		put_page(dir_page);
out_old:
	put_page(old_page);
	return err;
}

} // namespace

const inode_operations ext2_dir_inode_operations = {
	.create = ext2_create,
	.lookup = ext2_lookup,
	.link = ext2_link,
	.unlink = ext2_unlink,
	.symlink = ext2_symlink,
	.mkdir = ext2_mkdir,
	.rmdir = ext2_rmdir,
	.mknod = ext2_mknod,
	.rename = ext2_rename,
};
