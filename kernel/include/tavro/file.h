// Open files and what a task holds of the filesystem: the file record with the operations every
// filesystem and driver fills, the per-task descriptor table (files_struct) and filesystem
// context (fs_struct), and the asynchronous-I/O subscriptions.
#pragma once

#include <asm/uaccess.h>
#include <tavro/list.h>
#include <tavro/types.h>

struct dentry;
struct file;
struct inode;
struct iovec;
struct kiobuf;
struct module;
struct page;
struct poll_wait_table;
struct vfsmount;
struct vm_area_struct;
struct file_lock;
struct task;

// The filler that readdir hands each entry to: (opaque buffer, name, length, offset, inode
// number, type) → 0 to go on, negative to stop.
typedef int (*filldir_t)(void *buf, const char *name, int len, s64 offset, u32 ino, unsigned type);

// Every slot defaults to empty, so a table names only the slots it fills (designated
// initializers in slot order).
//
// The operations of an open file. The inode's i_fop is copied into the file at open; a driver's
// open may replace it. All slots are called in process context and may sleep, except as said.
// Who calls each slot, and what an empty slot means:
// - owner: the owning module; open takes a use reference and the last fput drops it. Every
//   table of this system leaves it empty.
// - llseek (file, offset, origin): lseek and _llseek; new position or -errno. Empty:
//   default_llseek.
// - read / write (file, user buffer, count, position): read, pread, readv's fallback (write
//   alike); bytes or -errno. Empty: EINVAL.
// - readdir (file, opaque buffer, filler): vfs_readdir; 0 or -errno. Empty: ENOTDIR.
// - poll (file, table or null): select and poll; the poll mask. Empty: ready for reading and
//   writing (0x45).
// - ioctl (inode, file, command, argument): sys_ioctl and file_ioctl. Empty: ENOTTY.
// - mmap (file, region): memory mapping; 0 or -errno. Empty: ENODEV.
// - open (inode, file): dentry_open, init_private_file, chrdev_open; 0 or -errno. Empty:
//   success.
// - flush (file): filp_close, on every close of a descriptor even when other references
//   remain; its result is close's. Empty: close returns 0.
// - release (inode, file): once, by the fput that drops the last reference; result ignored.
//   Empty: nothing.
// - fsync (file, dentry, data only): fsync and fdatasync under the inode semaphore; 0 or -errno.
//   Empty: EINVAL.
// - fasync (descriptor, file, on): F_SETFL and the async ioctl when the async flag changes;
//   -errno, else 0 or 1. Empty: the ioctl gives ENOTTY, F_SETFL changes the flag without a call.
// - lock (file, command, lock record): the record-lock calls consult it. Empty: the generic
//   lock code only.
// - readv / writev (file, iovec array, count, position): bytes or -errno. Empty: read or write
//   once per segment.
// - sendpage (file, page, offset, size, position, more follows): sendfile's output side; bytes
//   or -errno. Empty: the page's bytes go to write with the user-address limit lifted.
// - get_unmapped_area (file, address, length, page offset, flags): address or -errno. Empty:
//   the default address search.
struct file_operations {
	module *owner = nullptr;
	s64 (*llseek)(file *f, s64 offset, int origin) = nullptr;
	long (*read)(file *f, char *buf, size_t count, s64 *pos) = nullptr;
	long (*write)(file *f, const char *buf, size_t count, s64 *pos) = nullptr;
	int (*readdir)(file *f, void *buf, filldir_t filler) = nullptr;
	unsigned (*poll)(file *f, poll_wait_table *wait) = nullptr;
	int (*ioctl)(inode *i, file *f, unsigned cmd, unsigned long arg) = nullptr;
	int (*mmap)(file *f, vm_area_struct *vma) = nullptr;
	int (*open)(inode *i, file *f) = nullptr;
	int (*flush)(file *f) = nullptr;
	int (*release)(inode *i, file *f) = nullptr;
	int (*fsync)(file *f, dentry *d, int datasync) = nullptr;
	int (*fasync)(int fd, file *f, int on) = nullptr;
	int (*lock)(file *f, int cmd, file_lock *fl) = nullptr;
	long (*readv)(file *f, const iovec *vec, unsigned long count, s64 *pos) = nullptr;
	long (*writev)(file *f, const iovec *vec, unsigned long count, s64 *pos) = nullptr;
	long (*sendpage)(file *f, page *pg, int offset, size_t size, s64 *pos, int more) = nullptr;
	unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags) = nullptr;
};

// f_mode bits.
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

// The read-ahead state of an open file, owned by the page cache; all zero at open, and the
// first word is cleared by every seek that changes the position.
struct file_ra_state {
	u32 f_reada;
	u32 f_ramax;
	u32 f_raend;
	u32 f_ralen;
	u32 f_rawin;
};

// The target of a file's asynchronous-I/O signal.
struct fown_struct {
	s32 pid;         // > 0 a process, < 0 minus a process group, 0 nobody
	u32 uid, euid;   // real and effective uid of the task that set the owner
	u32 signum;      // 0: SIGIO
};

// One open file. A live record is on exactly one of its superblock's s_files, anon_list (not
// yet attached), free_list (released, kept for reuse) or kill_list (its open failed).
struct file {
	list_node f_list;
	dentry *f_dentry;        // holds a reference while the file is live
	vfsmount *f_vfsmnt;      // holds a mount reference
	const file_operations *f_op;
	s32 f_count;             // changed in process context only
	u32 f_flags;             // the O_ flags less the creation-only bits
	u32 f_mode;              // FMODE_*
	s64 f_pos;
	file_ra_state f_ra;
	fown_struct f_owner;
	u32 f_uid;               // the opener's filesystem ids
	u32 f_gid;
	s32 f_error;
	u32 f_version;           // a fresh event at creation and at each seek that moves
	void *private_data;      // the driver's or filesystem's
	kiobuf *f_iobuf;         // the direct-I/O buffer, once O_DIRECT was set
	u32 f_iobuf_lock;
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(file) == 104); // the "filp" cache's object size
#endif

// Records in existence, records on the free list, the limit (file-max).
enum { FSTAT_NR_FILES = 0, FSTAT_NR_FREE = 1, FSTAT_MAX_FILES = 2 };
extern int files_stat[3];
#define NR_RESERVED_FILES 10 // free records only the superuser may take

// --- descriptor tables ----------------------------------------------------------------------

#define NR_OPEN_DEFAULT 32   // slots of the embedded descriptor array
#define NR_FDSET_DEFAULT 1024 // bits of the embedded bitmaps
#define NR_OPEN (1024 * 1024) // no table grows beyond this

// A bitmap of descriptors, read and written a 32-bit word at a time.
struct fd_set_bits {
	u32 fds_bits[NR_FDSET_DEFAULT / 32];
};

// A task's descriptor table; clone flag 0x400 shares it. A non-null slot has its open bit set;
// an open bit with a null slot is an open in progress. The arrays are the embedded ones until
// the table first grows; the switch to grown storage is made with interrupts masked.
struct files_struct {
	s32 count;
	s32 max_fds;              // slots in fd
	s32 max_fdset;            // bits in each bitmap; never below max_fds
	s32 next_fd;              // no descriptor below it is free
	file **fd;
	fd_set_bits *close_on_exec;
	fd_set_bits *open_fds;
	fd_set_bits close_on_exec_init;
	fd_set_bits open_fds_init;
	file *fd_array[NR_OPEN_DEFAULT];
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(files_struct) == 412); // the "files_cache" object size
#endif

// A grown bitmap is longer than the record type says: reach its words through these.
inline u32 *fd_words(fd_set_bits *set)
{
	return reinterpret_cast<u32 *>(set);
}
inline const u32 *fd_words(const fd_set_bits *set)
{
	return reinterpret_cast<const u32 *>(set);
}
inline bool fd_isset(unsigned fd, const fd_set_bits *set)
{
	return (fd_words(set)[fd / 32] >> (fd % 32)) & 1;
}
inline void fd_set_bit(unsigned fd, fd_set_bits *set)
{
	fd_words(set)[fd / 32] |= 1u << (fd % 32);
}
inline void fd_clear_bit(unsigned fd, fd_set_bits *set)
{
	fd_words(set)[fd / 32] &= ~(1u << (fd % 32));
}

// A task's filesystem context; clone flag 0x200 shares it. Each non-null dentry and mount pair
// holds one reference on each.
struct fs_struct {
	s32 count;
	s32 umask;
	dentry *root, *pwd, *altroot;
	vfsmount *rootmnt, *pwdmnt, *altrootmnt;
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(fs_struct) == 32); // the "fs_cache" object size
#endif

extern files_struct init_files;
extern fs_struct init_fs;
// Their slab caches ("files_cache", "fs_cache"), made by the process caches' set-up.
struct kmem_cache;
extern kmem_cache *files_cachep, *fs_cachep;

// --- asynchronous I/O -----------------------------------------------------------------------

#define FASYNC_MAGIC 0x4601

// One subscription to a driver's asynchronous-I/O signal; the driver keeps the list head.
struct fasync_struct {
	u32 magic;
	s32 fa_fd;
	fasync_struct *fa_next;
	file *fa_file;
};

// --- reading, writing and seeking ----------------------------------------------------------

// The stock operations of the llseek slot: origin 0 set, 1 from the position, 2 from the size;
// the new position or -EINVAL for a negative one. generic_file_llseek also refuses a position
// past the filesystem's largest file; no_llseek is ESPIPE for unseekable files.
s64 default_llseek(file *f, s64 offset, int origin);
s64 generic_file_llseek(file *f, s64 offset, int origin);
s64 no_llseek(file *f, s64 offset, int origin);
// The read operation of directories: EISDIR.
long generic_read_dir(file *f, char *buf, size_t count, s64 *ppos);
// The read and write operations of files kept in the page cache (regular files, block
// devices), and the mmap operation of such files (kernel/memory/filemap_rw.cpp,
// filemap_mmap.cpp).
long generic_file_read(file *f, char *buf, size_t count, s64 *ppos);
long generic_file_write(file *f, const char *buf, size_t count, s64 *ppos);
int generic_file_mmap(file *f, vm_area_struct *vma);

extern "C" {
long sys_read(unsigned fd, char *buf, size_t count);
long sys_write(unsigned fd, const char *buf, size_t count);
long sys_readv(unsigned fd, const iovec *vector, unsigned long count);
long sys_writev(unsigned fd, const iovec *vector, unsigned long count);
long sys_pread(unsigned fd, char *buf, size_t count, long pad, s64 pos);
long sys_pwrite(unsigned fd, const char *buf, size_t count, long pad, s64 pos);
long sys_lseek(unsigned fd, long offset, unsigned origin);
long sys_llseek(unsigned fd, unsigned long offset_high, unsigned long offset_low, s64 *result,
		unsigned origin);
// The page cache's: the input file's pages written to the output file, and read-ahead on
// request (the 64-bit offset in the aligned register pair after an unused word).
long sys_sendfile(int out_fd, int in_fd, s32 *offset, size_t count);
long sys_readahead(unsigned fd, long pad, s64 offset, size_t count);
}

// --- stat and directory reading -----------------------------------------------------------

// A directory's readdir under its inode and removal semaphores: ENOTDIR without the operation,
// ENOENT for a removed directory.
int vfs_readdir(file *f, filldir_t filler, void *buf);
// The readdir of directories whose children live only in the dentry cache: ".", "..", then
// the positive hashed children, one position each.
int dcache_readdir(file *f, void *dirent, filldir_t filler);

struct old_stat;
struct stat;
struct stat64;
extern "C" {
long sys_stat(const char *filename, old_stat *buf);
long sys_lstat(const char *filename, old_stat *buf);
long sys_fstat(unsigned fd, old_stat *buf);
long sys_newstat(const char *filename, struct stat *buf);
long sys_newlstat(const char *filename, struct stat *buf);
long sys_newfstat(unsigned fd, struct stat *buf);
long sys_stat64(const char *filename, stat64 *buf);
long sys_lstat64(const char *filename, stat64 *buf);
long sys_fstat64(unsigned fd, stat64 *buf);
long sys_readlink(const char *path, char *buf, int bufsiz);
long old_readdir(unsigned fd, char *dirent, unsigned count);
long sys_getdents(unsigned fd, char *dirent, unsigned count);
long sys_getdents64(unsigned fd, char *dirent, unsigned count);
}

// --- file records and descriptors -----------------------------------------------------------

file *get_empty_filp();
int init_private_file(file *f, dentry *d, int mode);
extern u32 event; // a counter of changes: file versions, inode versions
file *fget(unsigned fd);
void fput(file *f);
void put_filp(file *f);
void file_move(file *f, list_node *list);
void get_file(file *f); // another reference on a live file
int get_unused_fd();
void put_unused_fd(unsigned fd);
void fd_install(unsigned fd, file *f);
int filp_close(file *f, files_struct *owner);
int expand_files(files_struct *files, int nr);
int expand_fdset(files_struct *files, int nr);
int expand_fd_array(files_struct *files, int nr);
int dupfd(file *f, unsigned start);
int count_open_files(const files_struct *files, int size);
// Give back grown storage of a table (the embedded array and bitmaps are left alone).
void free_fd_array(file **array, int num);
void free_fdset(fd_set_bits *set, int num);
void put_files_struct(files_struct *files);
void put_fs_struct(fs_struct *fs);
fs_struct *copy_fs_struct(fs_struct *old);
inline int fs_struct_count(fs_struct *fs)
{
	return fs->count;
}

int fasync_init(); // the initcall that makes the subscriptions' cache
int fasync_helper(int fd, file *f, int on, fasync_struct **head);
void kill_fasync(fasync_struct **head, int sig, int band);
void __kill_fasync(fasync_struct *first, int sig, int band);
void send_sigio(fown_struct *fown, int fd, int band);
// Asynchronous-I/O reasons (the band argument of send_sigio and kill_fasync; the low half is
// the signal's code).
constexpr int sigio_in = 0x20001, sigio_out = 0x20002, sigio_msg = 0x20003, sigio_err = 0x20004,
	      sigio_pri = 0x20005, sigio_hup = 0x20006;

// The growth rules of a descriptor table, pure arithmetic: the size the descriptor array (or the
// bitmaps) takes to hold descriptor nr, growing from the current size; 0 when nr is out of
// range (EMFILE).
int fd_array_new_size(int current_size, int nr);
int fdset_new_size(int current_size, int nr);
// The first clear bit of a bitmap of `size` bits at or above `start`, or `size` when none.
int find_next_zero_fd(const u32 *bits, int size, int start);
// The descriptors fork copies from a bitmap of `size` bits: up to and including the highest
// non-zero word, at least NR_OPEN_DEFAULT.
int open_fds_extent(const u32 *bits, int size);

extern "C" {
long sys_close(unsigned fd);
long sys_dup(unsigned fd);
long sys_dup2(unsigned oldfd, unsigned newfd);
long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg);
long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg);
long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg);
}
