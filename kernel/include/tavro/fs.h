// The file objects of the virtual filesystem: the inode with its operations, the mounted
// filesystem instance (super_block) with its operations, the registered filesystem types, the
// attribute-change record and the character-device records. Files and descriptor tables are in
// <tavro/file.h>, names in <tavro/dcache.h>, mounts in <tavro/mount.h>.
#pragma once

#include <abi/fcntl.h>
#include <abi/stat.h>
#include <tavro/init.h>
#include <tavro/list.h>
#include <tavro/pagemap.h>
#include <tavro/rwsem.h>
#include <tavro/semaphore.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct aops;
struct bdev;
struct dentry;
struct dnotify_struct;
struct file;
struct file_lock;
struct inode;
struct file_operations;
struct lookup_state;
struct module;
struct page_mapping;
struct pipe_state;
struct seq_file;
struct statfs;
struct super_block;
struct vfsmount;
struct attr_change;

// --- inodes ---------------------------------------------------------------------------------

// Inode state bits (i_state).
#define I_DIRTY_SYNC 1
#define I_DIRTY_DATASYNC 2
#define I_DIRTY_PAGES 4
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)
#define I_LOCK 8
#define I_FREEING 0x10
#define I_CLEAR 0x20

// Inode flags (i_flags), set by the filesystem, except S_DEAD.
#define S_SYNC 1
#define S_NOATIME 2
#define S_APPEND 8
#define S_IMMUTABLE 0x10
#define S_DEAD 0x20 // a directory that rmdir or a rename over it removed

// The entry points of a filesystem for one kind of inode. Every slot may be empty; each is
// called in process context and may sleep. Who calls it, and what an empty slot means:
// - create (dir, negative dentry, mode): vfs_create; empty: EACCES.
// - lookup (dir, new negative dentry): real_lookup and lookup_hash, under the directory's inode
//   semaphore; the filesystem instantiates the dentry (positive or negative) and hashes it, and
//   returns null (use the given dentry), another dentry, or an error pointer. An inode without
//   the slot is not a directory for the walk (ENOTDIR) and is never asked.
// - link (old dentry, dir, new dentry), unlink (dir, dentry), symlink (dir, dentry, text),
//   mkdir (dir, dentry, mode), rmdir (dir, dentry), mknod (dir, dentry, mode, device),
//   rename (old dir, old dentry, new dir, new dentry): the vfs_ operation of the same name,
//   with the semaphores of the name operations held; 0 or -errno; empty: EPERM.
// - readlink (dentry, user buffer, size): readlink; length or -errno; empty: EINVAL.
// - follow_link (dentry, lookup state): the path walk; moves the walk's position to the link's
//   target; 0 or -errno. Its presence is what makes an inode a link to follow.
// - truncate (inode): vmtruncate, after the new size is set; empty: nothing more to do.
// - permission (inode, mask 1 exec, 2 write, 4 read): permission(); empty: vfs_permission.
// - revalidate (dentry): before stat and readlink read the inode; an error is returned to the
//   caller; empty: the inode is current.
// - setattr (dentry, change): notify_change; empty: the generic change (inode_setattr).
// - reserved15: never set or called.
struct inode_operations {
	int (*create)(inode *dir, dentry *d, int mode) = nullptr;
	dentry *(*lookup)(inode *dir, dentry *d) = nullptr;
	int (*link)(dentry *old_dentry, inode *dir, dentry *d) = nullptr;
	int (*unlink)(inode *dir, dentry *d) = nullptr;
	int (*symlink)(inode *dir, dentry *d, const char *target) = nullptr;
	int (*mkdir)(inode *dir, dentry *d, int mode) = nullptr;
	int (*rmdir)(inode *dir, dentry *d) = nullptr;
	int (*mknod)(inode *dir, dentry *d, int mode, int dev) = nullptr;
	int (*rename)(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry) = nullptr;
	int (*readlink)(dentry *d, char *buffer, int size) = nullptr; // buffer: a user address
	int (*follow_link)(dentry *d, lookup_state *nd) = nullptr;
	void (*truncate)(inode *i) = nullptr;
	int (*permission)(inode *i, int mask) = nullptr;
	int (*revalidate)(dentry *d) = nullptr;
	int (*setattr)(dentry *d, attr_change *attr) = nullptr;
	void *reserved15 = nullptr;
};


// Room for one filesystem's per-inode state (ext2's inode info, procfs, tmpfs, sockets). Each
// filesystem overlays its own record and static_asserts that it fits.
#define INODE_FS_PART_SIZE 192
union inode_fs_part {
	u8 bytes[INODE_FS_PART_SIZE];
	u32 words[INODE_FS_PART_SIZE / 4];
	void *generic_ip;
};

// One file object. The count changes with interrupts masked; the state list link is on exactly
// one of inode_in_use, inode_unused, the superblock's dirty or locked list, or a private
// disposal list.
struct inode {
	list_node i_hash;           // a chain of inode_hashtable or anon_hash_chain
	list_node i_list;           // the state list
	list_node i_dentry;         // head of the dentries bound to this inode
	list_node i_dirty_buffers;  // metadata buffers queued on the inode
	list_node i_dirty_data_buffers;
	u32 i_ino;
	s32 i_count;
	kdev i_dev;                 // the filesystem's device
	u16 i_mode;                 // S_IF* type and 07777
	s32 i_nlink;                // 0: the last iput deletes the object
	u32 i_uid;
	u32 i_gid;
	kdev i_rdev;                // the device of a device file
	s64 i_size;
	u32 i_atime;
	u32 i_mtime;
	u32 i_ctime;
	u32 i_blkbits;
	u32 i_blksize;              // 0: stat reports 1024 and computes the blocks from the size
	u32 i_blocks;               // 512-byte units
	u32 i_version;
	semaphore i_sem;            // namespace changes of a directory, writes and truncation
	semaphore i_zombie;         // the removal semaphore
	const inode_operations *i_op;
	const file_operations *i_fop;
	super_block *i_sb;          // null for an inode of no filesystem
	wait_queue i_wait;          // woken when I_LOCK clears
	file_lock *i_flock;
	page_mapping *i_mapping;    // normally &i_data
	page_mapping i_data;        // the inode's own page-cache index
	u32 i_dquot[2];             // always clear: no disk quotas
	list_node i_devices;        // on the bdev's list of inodes
	pipe_state *i_pipe;
	bdev *i_bdev;
	struct cdev *i_cdev;
	u32 i_dnotify_mask;
	dnotify_struct *i_dnotify;
	u32 i_state;                // I_*
	u32 i_flags;                // S_SYNC ... S_DEAD
	u8 i_sock;
	s32 i_writecount;           // > 0 writers, < 0 deny-write holders
	u32 i_attr_flags;
	u32 i_generation;
	inode_fs_part u;

	bool hashed_inode() const { return !i_hash.empty(); }
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(inode) == 472);
#endif

// The seven words of inode-nr and inode-state: inodes allocated, unused inodes, five spare.
extern int inodes_stat[7];

// The inode cache (the caller holds a reference where one is passed).
void inode_init(unsigned long mempages);
inode *new_inode(super_block *sb);
// new_inode with the private area u left unset, for a filesystem that sets the record it keeps
// there whole and reads nothing else of u (sockfs: a socket is a small part of it).
inode *new_inode_private_unset(super_block *sb);
inode *get_empty_inode();
inode *iget4(super_block *sb, u32 ino, int (*find)(inode *, u32, void *), void *opaque);
inline inode *iget(super_block *sb, u32 ino)
{
	return iget4(sb, ino, nullptr, nullptr);
}
inode *igrab(inode *i);
void iput(inode *i);
void clear_inode(inode *i);
void insert_inode_hash(inode *i);
void remove_inode_hash(inode *i);
void force_delete(inode *i);
void __mark_inode_dirty(inode *i, int flags);
inline void mark_inode_dirty(inode *i)
{
	__mark_inode_dirty(i, I_DIRTY);
}
int invalidate_inodes(super_block *sb);
void write_inode_now(inode *i, int sync);
void sync_inodes_sb(super_block *sb);
void sync_unlocked_inodes();
void prune_icache(int goal);
u32 iunique(super_block *sb, u32 max_reserved);
// generic_osync_inode's parts: the metadata buffers, the data buffers, the inode itself.
#define OSYNC_METADATA 1
#define OSYNC_DATA 2
#define OSYNC_INODE 4
int generic_osync_inode(inode *i, int what);
// Drops what the caches hold of a device's filesystem; 1 when inodes of it are still in use.
int invalidate_device(kdev dev, int do_sync);
// The device block of a file block through the mapping's block map, 0 without one.
int bmap(inode *i, int block);
extern list_node inode_in_use, inode_unused;
int shrink_icache_memory(int priority, unsigned gfp_mask);
void update_atime(inode *i);

// --- attribute changes ----------------------------------------------------------------------

// attr_change.ia_valid bits.
#define ATTR_MODE 0x1
#define ATTR_UID 0x2
#define ATTR_GID 0x4
#define ATTR_SIZE 0x8
#define ATTR_ATIME 0x10
#define ATTR_MTIME 0x20
#define ATTR_CTIME 0x40
#define ATTR_ATIME_SET 0x80
#define ATTR_MTIME_SET 0x100
#define ATTR_FORCE 0x200
#define ATTR_ATTR_FLAG 0x400

// The change that notify_change applies and an inode's setattr operation receives.
struct attr_change {
	u32 ia_valid;
	u16 ia_mode;
	u32 ia_uid;
	u32 ia_gid;
	s64 ia_size;
	u32 ia_atime;
	u32 ia_mtime;
	u32 ia_ctime;
	u32 ia_attr_flags;
};

// The one entry point of attribute changes: the times set, then the inode's setattr operation
// or the standard test and application; the parent directory's watchers told. Each 0 or -errno.
int notify_change(dentry *d, attr_change *attr);
int inode_change_ok(inode *i, attr_change *attr);
int inode_setattr(inode *i, attr_change *attr);
// The directory-notification events of a change's valid mask.
u32 setattr_mask(u32 valid);
// The size changed (length >= 0) under the inode semaphore, through notify_change.
int do_truncate(dentry *d, s64 length);

// --- opening --------------------------------------------------------------------------------

// A file open on a name (flags as open takes them), or an error pointer.
file *filp_open(const char *filename, int flags, int mode);
// A file open on (d, mnt), whose references it takes over, also on failure.
file *dentry_open(dentry *d, vfsmount *mnt, int flags);
// The open operation of regular files whose filesystem keeps 32-bit sizes for small files.
int generic_file_open(inode *i, file *f);

extern "C" {
long sys_open(const char *filename, int flags, int mode);
long sys_creat(const char *pathname, int mode);
long sys_truncate(const char *path, long length);
long sys_ftruncate(unsigned fd, unsigned long length);
long sys_truncate64(const char *path, s64 length);
long sys_ftruncate64(unsigned fd, s64 length);
long sys_utime(const char *filename, const u32 *times);
long sys_access(const char *filename, int mode);
long sys_chdir(const char *filename);
long sys_fchdir(unsigned fd);
long sys_chroot(const char *filename);
long sys_chmod(const char *filename, unsigned mode);
long sys_fchmod(unsigned fd, unsigned mode);
long sys_chown(const char *filename, unsigned user, unsigned group);
long sys_lchown(const char *filename, unsigned user, unsigned group);
long sys_fchown(unsigned fd, unsigned user, unsigned group);
long sys_statfs(const char *path, ::statfs *buf);
long sys_fstatfs(unsigned fd, ::statfs *buf);
long sys_vhangup();
}

// --- superblocks ----------------------------------------------------------------------------

// Superblock flags (s_flags): the mount flags plus the two kernel bits.
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_VERBOSE 0x8000
#define MS_ACTIVE 0x40000000
#define MS_NOUSER 0x80000000
#define MS_MGC_MSK 0xffff0000 // a top half of MS_MGC_VAL is discarded
#define MS_MGC_VAL 0xC0ED0000

// The operations of one mounted filesystem. Every slot may be empty; an empty slot is skipped
// by its caller unless said here. All are called in process context and may sleep.
// - read_inode (inode with number and superblock set): get_new_inode, for a new inode of the
//   cache; fills it from the filesystem.
// - read_inode_opaque (inode, iget4's opaque argument): used instead of read_inode whenever
//   filled.
// - dirty_inode (inode): __mark_inode_dirty, when an inode becomes dirty.
// - write_inode (inode, wait): inode write-back; writes the inode to its buffers.
// - put_inode (inode): iput, on every release, before the count drops.
// - delete_inode (inode): iput, when the last reference goes and the link count is 0; must end
//   with clear_inode. Empty: iput calls clear_inode itself.
// - put_super (sb): kill_super; releases the filesystem part.
// - write_super (sb): sync_supers, fsync_super, kill_super, file_fsync; writes the filesystem's
//   superblock data and clears s_dirt.
// - statfs (sb, zero-filled statfs record): vfs_statfs; 0 or -errno. Empty: ENOSYS.
// - remount_fs (sb, pointer to the new flags, option data): do_remount_sb; may change the
//   flags; a non-zero result aborts the remount.
// - clear_inode (inode): clear_inode, when an inode leaves the cache.
// - umount_begin (sb): do_umount, first in a forced unmount.
// - show_options (sequence file, mount): the /proc/mounts line; appends the filesystem's own
//   options; 0 or -errno.
// - reserved8, reserved9, reserved14, reserved15: never set or called.
struct sops {
	void (*read_inode)(inode *i) = nullptr;
	void (*read_inode_opaque)(inode *i, void *opaque) = nullptr;
	void (*dirty_inode)(inode *i) = nullptr;
	void (*write_inode)(inode *i, int wait) = nullptr;
	void (*put_inode)(inode *i) = nullptr;
	void (*delete_inode)(inode *i) = nullptr;
	void (*put_super)(super_block *sb) = nullptr;
	void (*write_super)(super_block *sb) = nullptr;
	void *reserved8 = nullptr;
	void *reserved9 = nullptr;
	int (*statfs)(super_block *sb, statfs *buf) = nullptr;
	int (*remount_fs)(super_block *sb, int *flags, char *data) = nullptr;
	void (*clear_inode)(inode *i) = nullptr;
	void (*umount_begin)(super_block *sb) = nullptr;
	void *reserved14 = nullptr;
	void *reserved15 = nullptr;
	int (*show_options)(seq_file *m, vfsmount *mnt) = nullptr;
};

#define S_BIAS 0x40000000 // the reference bias of an active superblock

// The bytes between the quota options and the last two semaphores: one filesystem's own
// superblock state (ext2's superblock info, devpts, tmpfs). Each filesystem overlays its record
// and static_asserts that it fits.
#define SUPER_FS_PART_SIZE 316
union super_fs_part {
	u8 bytes[SUPER_FS_PART_SIZE];
	u32 words[SUPER_FS_PART_SIZE / 4];
	void *generic_sbp;
};

// The quota options: initialised, otherwise unused (there are no disk quotas).
struct quota_mount_options {
	u32 flags;
	semaphore dqio_sem;
	semaphore dqoff_sem;
};

// One mounted filesystem instance (kmalloc, 512 bytes, zero-filled).
struct super_block {
	list_node s_list;           // on super_blocks, new ones at the tail
	kdev s_dev;                 // the block device or the anonymous device
	u32 s_blocksize;
	u8 s_blocksize_bits;
	u8 s_dirt;                  // the filesystem's own data needs writing
	s64 s_maxbytes;             // 0x7fffffff unless the filesystem raises it
	struct fs_type *s_type;
	const struct sops *s_op;
	const void *dq_op;          // always null
	u32 s_flags;                // MS_*
	u32 s_magic;
	dentry *s_root;
	rwsem s_umount;             // written from allocation until set up, and by unmount
	semaphore s_lock;           // write_super, remount, read_super
	s32 s_count;                // S_BIAS while active, plus temporary holders
	u32 s_active;               // one per mount
	list_node s_dirty;          // dirty inodes
	list_node s_locked_inodes;  // inodes being written
	list_node s_files;          // files open on this filesystem
	bdev *s_bdev;               // null without a block device
	list_node s_instances;      // on the type's fs_supers
	quota_mount_options s_dquot;
	super_fs_part u;
	semaphore s_vfs_rename_sem; // cross-directory renames
	semaphore s_nfsd_free_path_sem;
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(super_block) == 512);
#endif

// fs_type.fs_flags.
#define FS_REQUIRES_DEV 0x1
#define FS_SINGLE 0x8
#define FS_NOMOUNT 0x10
#define FS_LITTER 0x20

// A filesystem type, static in its filesystem. read_super (superblock with device, flags and
// block device set, option data, silent flag) is called with the superblock locked and its
// umount rwsem held for writing, in process context; it fills the operations, magic, block
// size and root dentry and returns the superblock, or null on failure (never empty).
struct fs_type {
	const char *name;
	u32 fs_flags; // FS_*
	super_block *(*read_super)(super_block *sb, void *data, int silent);
	module *owner; // null in every type here
	fs_type *next; // on file_systems; null at the end and when not registered
	list_node fs_supers;
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(fs_type) == 28);
#endif

extern list_node super_blocks;
kdev get_unnamed_dev();
void put_unnamed_dev(kdev dev);
super_block *get_super(kdev dev);
// A new superblock of the type read from the device (bd given for a block device, which the
// caller has opened): the superblock, returned with its umount lock held for writing, keeps that
// open and takes its own reference of bd; on failure (null) the open has been released.
super_block *read_super(kdev dev, bdev *bd, fs_type *type, int flags, void *data);
// The superblock of an internal filesystem that is never mounted (pipes, sockets): 1024-byte
// blocks, the magic and operations given, and a root directory of mode 0600 under a dentry of
// its own named root_name; null when the root cannot be made.
super_block *pseudo_fs_read_super(super_block *sb, u32 magic, const sops *ops,
				  const char *root_name);
void drop_super(super_block *sb);
void sync_supers(kdev dev);
int do_remount_sb(super_block *sb, int flags, void *data);
// At the last mount of a superblock: it is written back, released by its filesystem and
// unlinked. Inodes of it that are still held are reported and keep the record alive.
void kill_super(super_block *sb);
int vfs_statfs(super_block *sb, statfs *buf);
// The inodes of one device's filesystem written back, or of every filesystem for device 0.
void sync_inodes(kdev dev);
super_block *get_super_to_sync();
extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
extern "C" long sys_ustat(unsigned dev, unsigned long ubuf);
int register_filesystem(fs_type *fs);
int unregister_filesystem(fs_type *fs);
fs_type *get_fs_type(const char *name);
int get_filesystem_list(char *buf);

// --- character devices ----------------------------------------------------------------------

#define MAX_CHRDEV 255

// A character device number as an object that inodes share (cdget/cdput).
struct cdev {
	list_node cd_hash;
	s32 cd_count;
	u32 cd_dev; // a kdev
	s32 cd_openers; // stays 0
	semaphore cd_sem;
};

void cdev_cache_init();
cdev *cdget(kdev dev);
void cdput(cdev *cd);
int register_chrdev(unsigned major, const char *name, const file_operations *fops);
int unregister_chrdev(unsigned major, const char *name);
const file_operations *get_chrfops(unsigned major, unsigned minor);
int chrdev_open(inode *i, file *f);
void init_special_inode(inode *i, u16 mode, kdev dev);
const char *kdevname(kdev dev);
const char *cdevname(kdev dev);
int get_device_list(char *page);
int sock_no_open(inode *i, file *f);
extern const file_operations def_chr_fops, bad_sock_fops;

// --- bad inodes and directory notification -----------------------------------------------

void make_bad_inode(inode *i);
int is_bad_inode(inode *i);

#define DN_ACCESS 0x1
#define DN_MODIFY 0x2
#define DN_CREATE 0x4
#define DN_DELETE 0x8
#define DN_RENAME 0x10
#define DN_ATTRIB 0x20
#define DN_MULTISHOT 0x80000000
#define DNOTIFY_MAGIC 0x444e4f54

// One subscription to the events of a directory, made through fcntl on an open descriptor.
struct dnotify_struct {
	dnotify_struct *dn_next;
	u32 dn_magic;
	u32 dn_mask;
	s32 dn_fd;
	file *dn_filp;
};

int fcntl_dirnotify(int fd, file *f, unsigned long arg);
void __inode_dir_notify(inode *dir, u32 event);
int dnotify_init();
extern int dir_notify_enable;

struct char_device_entry {
	const char *name;
	const file_operations *fops; // null: the entry is free
};
extern char_device_entry chrdevs[MAX_CHRDEV];

extern "C" {
long sys_nfsservctl(); // not provided: ENOSYS
long sys_quotactl();   // no disk quotas: ENOSYS
}
