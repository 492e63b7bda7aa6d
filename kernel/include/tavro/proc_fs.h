// The process filesystem: the tree of named entries that subsystems register under /proc, the
// filesystem that turns them into inodes, and the per-process directories beside them.
#pragma once

#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/types.h>

struct dentry;
struct file;
struct inode;
struct inode_operations;
struct file_operations;
struct module;
struct task;
struct vfsmount;
struct lookup_state;

// The text hooks of an entry, called by proc_file_read / proc_file_write in the reading or
// writing task's context (they may sleep).
// - get_info (page, start place, offset, length at most 3072): the older producer; bytes
//   produced or -errno. Fewer bytes than asked end the read.
// - read_proc (page, start place, offset, count at most 3072, end-of-file place, data): bytes
//   produced or -errno; sets *eof when the text ends.
//   For both: *start left null means the whole text from offset 0 was written into the page;
//   set inside the page, the bytes to return start there; set to a small number (below the
//   page's address), the bytes start at the page's beginning and the position advances by that
//   number.
// - write_proc (open file, user buffer, count, data): bytes consumed or -errno. Empty: EIO.
typedef int get_info_t(char *page, char **start, long offset, int length);
typedef int read_proc_t(char *page, char **start, long offset, int count, int *eof, void *data);
typedef int write_proc_t(file *f, const char *buffer, unsigned long count, void *data);

// One node of the tree. A created entry is one kmalloc block: the record, then its name.
struct proc_entry {
	u16 inode_number; // 0 unregistered; 1 the root; 4096..8191 registered
	u16 name_length;
	const char *name;
	u32 mode;
	u32 link_count; // a directory starts at 2 and counts its subdirectories
	u32 uid;
	u32 gid;
	u32 size;
	const inode_operations *inode_ops; // filled by default on registration
	const file_operations *file_ops;   // filled by default on registration
	get_info_t *get_info;
	module *owner;    // never set
	proc_entry *next; // next sibling (newest first)
	proc_entry *parent;
	proc_entry *first_child;
	void *data; // the hooks' context; a symbolic link's target text
	read_proc_t *read_proc;
	write_proc_t *write_proc;
	s32 use_count; // inode references (de_get/de_put), changed with interrupts masked
	s32 deleted;   // 1 once removed while still referenced
	kdev device;   // of a device-node entry
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(proc_entry) == 80);
static_assert(__builtin_offsetof(proc_entry, data) == 56);
#endif

// The proc part of every inode of the filesystem (inside inode::u).
struct proc_inode_state {
	union {
		proc_entry *entry; // a fixed-entry inode
		task *t;           // a per-process inode (a task reference held)
	};
	u32 type; // left 0: the type lives in the inode number
	union {
		int (*proc_get_link)(inode *i, dentry **d, vfsmount **mnt);
		int (*proc_read)(task *t, char *page);
	} op;
	file *filp; // the open file of a descriptor link, a reference held
};
static_assert(sizeof(proc_inode_state) <= INODE_FS_PART_SIZE);

inline proc_inode_state *proc_i(inode *i)
{
	return reinterpret_cast<proc_inode_state *>(&i->u);
}

#define PROC_SUPER_MAGIC 0x9fa0
#define PROC_DYNAMIC_FIRST 4096
#define PROC_NDYNAMIC 4096
#define PROC_ROOT_INO 1

extern proc_entry proc_root;
extern proc_entry *proc_net, *proc_sys_root, *proc_root_fs, *proc_root_driver, *proc_bus;
extern proc_entry *proc_root_kcore;
extern proc_entry *proc_tty_ldisc, *proc_tty_driver;
extern vfsmount *proc_mnt;
extern fs_type proc_fs_type;
extern u32 proc_alloc_map[PROC_NDYNAMIC / 32];

// The entry tree.
proc_entry *create_proc_entry(const char *name, u32 mode, proc_entry *parent);
proc_entry *proc_mkdir(const char *name, proc_entry *parent);
proc_entry *proc_symlink(const char *name, proc_entry *parent, const char *target);
proc_entry *proc_mknod(const char *name, u32 mode, proc_entry *parent, kdev device);
void remove_proc_entry(const char *name, proc_entry *parent);
int proc_register(proc_entry *dir, proc_entry *entry);
proc_entry *proc_create(proc_entry **parent, const char *name, u32 mode, u32 nlink);
int xlate_proc_name(const char *name, proc_entry **ret, const char **residual);
int proc_match(int len, const char *name, const proc_entry *de);
proc_entry *de_get(proc_entry *de);
void de_put(proc_entry *de);
void free_proc_entry(proc_entry *de);
int make_inode_number();
// A read_proc entry under parent in one step (null when creation failed).
proc_entry *create_proc_read_entry(const char *name, u32 mode, proc_entry *parent,
				   read_proc_t *read_proc, void *data);

// Operations of registered entries.
extern const file_operations proc_file_operations, proc_dir_operations;
extern const inode_operations proc_dir_inode_operations, proc_link_inode_operations;
long proc_file_read(file *f, char *buf, size_t nbytes, s64 *ppos);
long proc_file_write(file *f, const char *buffer, size_t count, s64 *ppos);
s64 proc_file_lseek(file *f, s64 offset, int origin);
int proc_readdir(file *f, void *dirent, filldir_t filldir);
dentry *proc_lookup(inode *dir, dentry *d);

// The filesystem (inode.cpp, root.cpp).
inode *proc_get_inode(super_block *sb, u32 ino, proc_entry *de);
int parse_options(char *options, u32 *uid, u32 *gid);
// Boot: registers and mounts the filesystem and makes the top-level entries.
void proc_root_init();
// Boot, once the final root is in place: /proc mounted on the root's /proc directory (nothing
// happens when the root has none).
void mount_proc_root();
void proc_misc_init();
void proc_tty_init();
// The texts of /proc/tty/ldiscs and /proc/tty/drivers, from the terminal layer's lists.
read_proc_t tty_ldiscs_read_proc, tty_drivers_read_proc;
// A sequence-file entry under the root.
proc_entry *create_seq_entry(const char *name, u32 mode, const file_operations *f);
// The common ending of producers that build the whole text into the page.
int proc_calc_metrics(char *page, char **start, long off, int count, int *eof, int len);

// The per-process directories (base.cpp) and their status texts (array.cpp).
dentry *proc_pid_lookup(inode *dir, dentry *d);
int proc_pid_readdir(file *f, void *dirent, filldir_t filldir);
void proc_pid_delete_inode(inode *i);
int proc_pid_status(task *t, char *buffer);
int proc_pid_stat(task *t, char *buffer);
int proc_pid_statm(task *t, char *buffer);
long proc_pid_read_maps(task *t, file *f, char *buf, size_t count, s64 *ppos);

// A task reference: keeps the task record (not the process) alive.
void proc_task_get(task *t);
void proc_task_put(task *t);

// /proc/kcore (kcore.cpp): its file operations, the file size and the header area.
extern const file_operations proc_kcore_operations;
size_t get_kcore_size(int *nphdr, size_t *elf_buflen);
void elf_kcore_store_hdr(char *bufp, int nphdr, int dataoff);
