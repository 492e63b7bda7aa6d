// Mounts: one record per grafting of a filesystem's tree onto a point of another, found by
// (parent mount, mount point) through the mount hash; the tree changes under mount_sem.
#pragma once

#include <tavro/init.h>
#include <tavro/list.h>
#include <tavro/semaphore.h>
#include <tavro/types.h>

struct dentry;
struct super_block;
struct fs_type;
struct seq_ops;

// vfsmount.mnt_flags.
#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4

// Unmount flags.
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2

struct vfsmount {
	list_node mnt_hash;       // a chain of mount_hashtable
	vfsmount *mnt_parent;     // itself when detached, and for the tree root
	dentry *mnt_mountpoint;   // covered in the parent; the root itself when detached
	dentry *mnt_root;         // holds a dentry reference
	super_block *mnt_sb;      // holds an active reference of the superblock
	list_node mnt_mounts;     // the mounts attached here, newest first
	list_node mnt_child;      // on the parent's mnt_mounts
	s32 mnt_count;            // destroyed at 0
	u32 mnt_flags;            // MNT_NOSUID ...
	char *mnt_devname;        // kmalloc copy of the name given at mount time, or null
	list_node mnt_list;       // on vfsmntlist, in the order of grafting
};

// Another reference on a mount the caller already reaches (counts change with interrupts
// masked); null passes through.
vfsmount *mntget(vfsmount *mnt);
void mntput(vfsmount *mnt);

extern semaphore mount_sem;
extern vfsmount *root_vfsmnt;
extern list_node vfsmntlist;
extern const seq_ops mounts_op;

void mnt_init(unsigned long mempages);
vfsmount *alloc_vfsmnt(const char *name);
void free_vfsmnt(vfsmount *mnt);
vfsmount *lookup_mnt(vfsmount *mnt, dentry *d);
vfsmount *do_kern_mount(const char *type, int flags, const char *name, void *data);
vfsmount *kern_mount(fs_type *type);
int may_umount(vfsmount *mnt);
bool check_mnt(vfsmount *mnt);
void attach_mnt(vfsmount *mnt, dentry *d, vfsmount *parent);
void detach_mnt(vfsmount *mnt, dentry **old_point, vfsmount **old_parent);
vfsmount *next_mnt(vfsmount *p, vfsmount *root);
vfsmount *clone_mnt(vfsmount *old, dentry *root);
vfsmount *copy_tree(vfsmount *mnt, dentry *d);
int graft_tree(vfsmount *mnt, dentry *d, vfsmount *parent);
void umount_tree(vfsmount *mnt);
int do_umount(vfsmount *mnt, int flags);
// Mounts a new instance of a type on (d, mnt), or on what is mounted on top of it.
int do_add_mount(dentry *d, vfsmount *mnt, const char *type, int flags, int mnt_flags,
		 const char *name, void *data);
void init_mount_tree();
// The root at the end of start-up: ROOT_DEV mounted over the rootfs root and made the calling
// task's root and working directory; every failure panics.
void mount_root();
// The real root (device) mounted in place of the initial RAM disk's, which moves to put_old or,
// when that is missing, is dropped with its memory: 0 or -errno.
int change_root(kdev new_root_dev, const char *put_old);
// The filesystem types mount_root tries, as NUL-terminated names ending with an empty one.
void get_fs_names(char *page);
// The mount call's work on kernel copies: remount, bind (recursive with MS_REC), move, or a new
// mount of a type on the directory; 0 or -errno.
long do_mount(char *dev_name, char *dir_name, char *type_page, unsigned long flags, void *data_page);

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
	       const void *data);
long sys_umount(const char *name, int flags);
long sys_oldumount(const char *name);
long sys_pivot_root(const char *new_root, const char *put_old);
}
