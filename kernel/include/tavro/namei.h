// Path lookup's state: the position of one walk with the references it holds, and the last
// component it stopped at. Owned by the caller, normally on its stack.
#pragma once

#include <tavro/dcache.h>
#include <tavro/types.h>

struct vfsmount;

// Lookup flags.
#define LOOKUP_FOLLOW 1     // follow a trailing symbolic link
#define LOOKUP_DIRECTORY 2  // the result must be a directory
#define LOOKUP_CONTINUE 4   // passed to revalidate for components that are not the last
#define LOOKUP_POSITIVE 8   // the result must exist
#define LOOKUP_PARENT 16    // stop at the parent of the last component
#define LOOKUP_NOALT 32     // do not use the alternate root

// lookup_state.last_type.
enum { LAST_NORM = 0, LAST_ROOT = 1, LAST_DOT = 2, LAST_DOTDOT = 3, LAST_BIND = 4 };

struct lookup_state {
	struct dentry *dentry; // the position; one reference
	vfsmount *mnt;       // its mount; one reference
	hashed_name last;    // the last component, pointing into the walked name
	u32 flags;           // LOOKUP_*
	s32 last_type;       // LAST_*
};

// Permission masks.
#define MAY_EXEC 1
#define MAY_WRITE 2
#define MAY_READ 4

struct file;
struct inode;

// Names from user space: a copy in a 4096-byte "names_cache" buffer, or an error pointer
// (EFAULT, ENOENT for an empty name, ENAMETOOLONG, ENOMEM); putname gives the buffer back.
char *getname(unsigned long filename);
void putname(char *name);

// 0 or -errno for access `mask` (MAY_*) to an inode: its permission operation, else the
// standard check of mode bits, read-only filesystems, immutability and capabilities 1 and 2.
int permission(inode *i, int mask);
int vfs_permission(inode *i, int mask);

// The write-access counter: writers count up, deniers (programs being run) count down; each
// refuses the other with ETXTBSY. The releases are plain steps back.
int get_write_access(inode *i);
int deny_write_access(file *f);
void put_write_access(inode *i);
void allow_write_access(file *f);

// The walk. path_init positions the state (1: go on with path_walk; 0: done, under an
// alternate root); path_walk and link_path_walk give 0, or -errno with the state released.
// __user_walk does all three on a user name; the caller releases a success with path_release.
int path_init(const char *name, u32 flags, lookup_state *nd);
int path_walk(const char *name, lookup_state *nd);
int link_path_walk(const char *name, lookup_state *nd);
int __user_walk(const char *name, u32 flags, lookup_state *nd);
inline int user_path_walk(const char *name, lookup_state *nd)
{
	return __user_walk(name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, nd);
}
inline int user_path_walk_link(const char *name, lookup_state *nd)
{
	return __user_walk(name, LOOKUP_POSITIVE, nd);
}
void path_release(lookup_state *nd);
// A child of base (whose inode semaphore the caller holds), positive or negative, with a
// reference, or an error pointer.
dentry *lookup_hash(hashed_name *name, dentry *base);
dentry *lookup_one_len(const char *name, dentry *base, int len);
// Across a mount point: up to the mount point in the parent mount, or down onto what is mounted
// on (mnt, d); 1 when the pair moved (the references move with it), 0 when not.
int follow_up(vfsmount **mnt, dentry **d);
int follow_down(vfsmount **mnt, dentry **d);
// The alternate root of the execution domain: cleared (none is ever set here).
void set_fs_altroot();

// Symbolic links whose text the filesystem keeps: readlink copies up to buflen bytes of the
// text to the user buffer (no NUL); follow_link moves the walk to the text's target. A text may
// be an error pointer, whose error is passed on.
int vfs_readlink(dentry *d, char *buffer, int buflen, const char *link);
int vfs_follow_link(lookup_state *nd, const char *link);
// Links whose text is file data: NUL-terminated at the start of page 0 of the link's own page
// cache (written by block_symlink). page_symlink_inode_operations holds only these two.
int page_readlink(dentry *d, char *buffer, int buflen);
int page_follow_link(dentry *d, lookup_state *nd);
struct inode_operations;
extern const inode_operations page_symlink_inode_operations;

// Creating, opening and removing names (the directory inode first, as the slots take them).
int vfs_create(inode *dir, dentry *d, int mode);
int vfs_mknod(inode *dir, dentry *d, int mode, int dev);
int vfs_mkdir(inode *dir, dentry *d, int mode);
int vfs_symlink(inode *dir, dentry *d, const char *target);
int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry);
int vfs_unlink(inode *dir, dentry *d);
int vfs_rmdir(inode *dir, dentry *d);
int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
// After a parent walk: the last component's dentry with the parent's inode semaphore held in
// every case (the caller releases it), or an error pointer.
dentry *lookup_create(lookup_state *nd, int is_dir);
// The path half of open: 0 with the state on the object to open, or -errno, state released.
int open_namei(const char *name, int flag, int mode, lookup_state *nd);

extern "C" {
long sys_mknod(const char *name, int mode, unsigned dev);
long sys_mkdir(const char *name, int mode);
long sys_rmdir(const char *name);
long sys_unlink(const char *name);
long sys_symlink(const char *oldname, const char *newname);
long sys_link(const char *oldname, const char *newname);
long sys_rename(const char *oldname, const char *newname);
}
