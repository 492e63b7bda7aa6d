// A filesystem instance for the in-kernel tests of the caches: a superblock made by hand with
// operations that count their calls and fill inodes from a rule, a root dentry, and a mount of
// it. Nothing of it touches a disk.
#pragma once

#include <tavro/dcache.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/slab.h>
#include <tavro/string.h>

struct vfs_counts {
	int read_inode, write_inode, delete_inode, put_inode, clear_inode;
};
extern vfs_counts vfs_calls;
// Called by read_inode, when set, after the inode is filled (the inode is still locked).
extern void (*vfs_read_hook)(inode *i);

// An active superblock of the test operations (read_inode gives inode n the mode 0100644 and
// size n), not on super_blocks.
super_block *test_super();
void free_test_super(super_block *sb);

// A name under parent, positive with a fresh inode of the superblock (mode as given) or
// negative, hashed, with one reference held by the caller.
dentry *test_child(dentry *parent, const char *name, u16 mode = S_IFDIR | 0755);
dentry *test_negative(dentry *parent, const char *name);

// A root dentry with a fresh directory inode of sb, and a top-level mount of it.
dentry *test_root(super_block *sb);
vfsmount *test_mount(dentry *root);
