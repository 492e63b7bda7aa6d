// The per-process directories of /proc: /proc/self, /proc/<pid> with its eleven entries, the
// descriptor directory, the links to the working directory, root and program, the memory file,
// and the shared read operation of the information files.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/cred.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/ptrace.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/user.h>

// Turns tasks into directories, files and links that are built on lookup. An inode made by
// proc_pid_make_inode holds a counted reference to its task record, and a descriptor inode also
// holds the open file; proc_pid_delete_inode gives both back. The reference keeps the record's
// memory, not the process, so a pid of 0 is taken as the sign that the task is gone. Lookup picks
// the operations from the entry's type, after which reads run a text routine into a page and links
// fetch a dentry and mount pair. Access to links, the descriptor directory and the memory file
// also depends on the task's root lying within the caller's.
void proc_task_get(task *t)
{
	get_page(virt_to_page(reinterpret_cast<unsigned long>(t)));
}

void proc_task_put(task *t)
{
	// The order 1 stands for the two-page block that holds a task record. This drops one
	// reference, and the block is freed with the last.
	free_pages(reinterpret_cast<unsigned long>(t), 1);
}

namespace {
// These values form the low 16 bits of the inode number. Descriptor n uses PROC_PID_FD_DIR + n,
// which keeps it apart from the fixed entries.
enum pid_type {
	PROC_PID_INO = 2,
	PROC_PID_STATUS = 3,
	PROC_PID_MEM = 4,
	PROC_PID_CWD = 5,
	PROC_PID_ROOT = 6,
	PROC_PID_EXE = 7,
	PROC_PID_FD = 8,
	PROC_PID_ENVIRON = 9,
	PROC_PID_CMDLINE = 10,
	PROC_PID_STAT = 11,
	PROC_PID_STATM = 12,
	PROC_PID_MAPS = 13,
	PROC_PID_FD_DIR = 0x8000,
};

inline u32 fake_ino(int pid, u32 type)
{
	// Pid 5 with type 3 gives 0x50003, and descriptor 3 of the same task gives 0x58003.
	return ((u32)pid << 16) | type;
}

task *proc_task(inode *i)
{
	return proc_i(i)->t;
}

// The task's address space with a user reference, or null.
mm_struct *task_mm_get(task *t)
{
	irq_guard g;
	mm_struct *mm = t->mm;
	if (mm)
		mm->mm_users++;
	return mm;
}

bool task_dumpable(task *t)
{
	// With interrupts off the mm can be looked at without taking a reference. A task without one
	// counts as not dumpable.
	irq_guard g;
	return t->mm && t->mm->dumpable;
}

// One row of the table behind both listing and lookup. The mode carries the file type too, len
// excludes the NUL, and a null name ends the table.
struct pid_entry {
	u32 type;
	int len;
	const char *name;
	u32 mode;
};

// The name must be a string literal, since sizeof on a pointer would give the wrong length.
#define E(type, name, mode)                                                                        \
	{                                                                                          \
		(type), sizeof(name) - 1, (name), (mode)                                           \
	}
const pid_entry base_stuff[] = {
	E(PROC_PID_FD, "fd", S_IFDIR | 0500),
	E(PROC_PID_ENVIRON, "environ", S_IFREG | 0400),
	E(PROC_PID_STATUS, "status", S_IFREG | 0444),
	E(PROC_PID_CMDLINE, "cmdline", S_IFREG | 0444),
	E(PROC_PID_STAT, "stat", S_IFREG | 0444),
	E(PROC_PID_STATM, "statm", S_IFREG | 0444),
	E(PROC_PID_MAPS, "maps", S_IFREG | 0444),
	E(PROC_PID_MEM, "mem", S_IFREG | 0600),
	E(PROC_PID_CWD, "cwd", S_IFLNK | 0777),
	E(PROC_PID_ROOT, "root", S_IFLNK | 0777),
	E(PROC_PID_EXE, "exe", S_IFLNK | 0777),
	{0, 0, nullptr, 0},
};
#undef E
// Twelve here: eleven entries and the end row. A listing that has finished stands on the end row,
// which must therefore be a valid index.
constexpr unsigned base_rows = sizeof(base_stuff) / sizeof(base_stuff[0]); // with the end row

// --- links ------------------------------------------------------------------------------------

int fs_link(task *t, bool root, dentry **d, vfsmount **mnt)
{
	fs_struct *fs;
	{
		// The count is raised before interrupts return, so fs can't be freed while its dentry and
		// mount are referenced below. On success the caller owns both references.
		irq_guard g;
		fs = t->fs;
		if (fs)
			fs->count++;
	}
	if (!fs)
		return -ENOENT;
	*d = dget(root ? fs->root : fs->pwd);
	*mnt = mntget(root ? fs->rootmnt : fs->pwdmnt);
	put_fs_struct(fs);
	return 0;
}

int proc_cwd_link(inode *i, dentry **d, vfsmount **mnt)
{
	return fs_link(proc_task(i), false, d, mnt);
}

int proc_root_link(inode *i, dentry **d, vfsmount **mnt)
{
	return fs_link(proc_task(i), true, d, mnt);
}

int proc_exe_link(inode *i, dentry **d, vfsmount **mnt)
{
	mm_struct *mm = task_mm_get(proc_task(i));
	if (!mm)
		return -ENOENT;
	int result = -ENOENT;
	down_read(&mm->mmap_sem);
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		// The first file mapping flagged as the program supplies the link; without one the result
		// stays -ENOENT.
		if ((vma->vm_flags & vm_executable) && vma->vm_file) {
			*d = dget(vma->vm_file->f_dentry);
			*mnt = mntget(vma->vm_file->f_vfsmnt);
			result = 0;
			break;
		}
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	return result;
}

int proc_fd_link(inode *i, dentry **d, vfsmount **mnt)
{
	// The file was pinned by proc_lookupfd, so it stays valid even if the task has closed the
	// descriptor since.
	file *f = proc_i(i)->filp;
	if (!f)
		return -ENOENT;
	*d = dget(f->f_dentry);
	*mnt = mntget(f->f_vfsmnt);
	return 0;
}

// The task's root must lie inside the caller's root: a process confined to a subtree sees no
// further through another's links.
int proc_check_root(inode *i)
{
	dentry *de;
	vfsmount *mnt;
	if (proc_root_link(i, &de, &mnt))
		return -ENOENT;
	dentry *our_root = dget(current->fs->root);
	vfsmount *our_mnt = mntget(current->fs->rootmnt);
	// Second references, so that the climb can release de and vfsmnt at each step while base and
	// mnt keep the starting pair for the cleanup.
	dentry *base = dget(de);
	vfsmount *vfsmnt = mntget(mnt);
	int result = 0;
	// Climbs from the task's mount toward the caller's. If the task's root is on a mount attached
	// at /srv of the caller's mount, one step makes de the /srv dentry, which is_subdir then
	// compares with the caller's root.
	while (vfsmnt != our_mnt) {
		// A mount that is its own parent is the top of the tree, so the caller's mount does not
		// lie above the task's root.
		if (vfsmnt == vfsmnt->mnt_parent) {
			result = -EACCES;
			break;
		}
		// The parent's references are taken before the child's are dropped, because the child may
		// be what keeps them alive.
		dentry *up = dget(vfsmnt->mnt_mountpoint);
		vfsmount *upm = mntget(vfsmnt->mnt_parent);
		dput(de);
		mntput(vfsmnt);
		de = up;
		vfsmnt = upm;
	}
	if (!result && !is_subdir(de, our_root))
		result = -EACCES;
	dput(base);
	mntput(mnt);
	dput(de);
	mntput(vfsmnt);
	dput(our_root);
	mntput(our_mnt);
	return result;
}

// The mode bits are tested first, and any refusal is reported as -EACCES; then the root check
// applies.
int proc_permission(inode *i, int mask)
{
	if (vfs_permission(i, mask) != 0)
		return -EACCES;
	return proc_check_root(i);
}

// The link may be used by its owner, or by a holder of the access-override capability.
int link_allowed(inode *i)
{
	if ((u32)current->fsuid != i->i_uid && !capable(CAP_DAC_OVERRIDE))
		return -EACCES;
	return proc_check_root(i);
}

int proc_pid_follow_link(dentry *d, lookup_state *nd)
{
	inode *i = d->d_inode;
	// The path walked so far is given up before the checks, so on an error nd holds no references
	// from here.
	path_release(nd);
	int error = link_allowed(i);
	if (error)
		return error;
	dentry *target;
	vfsmount *mnt;
	error = proc_i(i)->op.proc_get_link(i, &target, &mnt);
	if (error)
		return error;
	// The references from proc_get_link pass to nd. LAST_BIND marks a direct jump to the object,
	// with no path name to walk.
	nd->dentry = target;
	nd->mnt = mnt;
	nd->last_type = LAST_BIND;
	return 0;
}

int do_proc_readlink(dentry *d, vfsmount *mnt, char *buffer, int buflen)
{
	char *page = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	if (!page)
		return -ENOMEM;
	char *path = __d_path(d, mnt, current->fs->root, current->fs->rootmnt, page, 4096);
	// The path is built backward and its NUL sits in the page's last byte. For /bin/sh it starts
	// at offset 4088, so len is 4095 - 4088 = 7, without the NUL.
	int len = (int)(page + 4096 - 1 - path);
	if (len > buflen)
		len = buflen;
	int result = len;
	if (copy_to_user(user_ptr<void>(buffer), path, (unsigned long)len))
		result = -EFAULT;
	free_page(reinterpret_cast<unsigned long>(page));
	return result;
}

int proc_pid_readlink(dentry *d, char *buffer, int buflen)
{
	inode *i = d->d_inode;
	int error = link_allowed(i);
	if (error)
		return error;
	dentry *target;
	vfsmount *mnt;
	error = proc_i(i)->op.proc_get_link(i, &target, &mnt);
	if (error)
		return error;
	error = do_proc_readlink(target, mnt, buffer, buflen);
	// Unlike in proc_pid_follow_link, nobody takes over the references, so they end here.
	dput(target);
	mntput(mnt);
	return error;
}

const inode_operations proc_pid_link_inode_operations = {
	.readlink = proc_pid_readlink,
	.follow_link = proc_pid_follow_link,
};

// --- the information files ---------------------------------------------------------------------

// A file whose text another user may not see (environ, mem) is checked again when it is read:
// the owner the inode had at open may no longer be the task's (it executed a set-user-id program
// since), so the test of open is made again with the task's identity of now.
int may_read_now(inode *i)
{
	task *t = proc_task(i);
	bool dumpable = task_dumpable(t);
	// The ids must be stored before proc_permission, which judges by the inode's owner. A task
	// that is not dumpable is treated as owned by 0.
	i->i_uid = dumpable ? (u32)t->euid : 0;
	i->i_gid = dumpable ? (u32)t->egid : 0;
	return proc_permission(i, MAY_READ);
}

// Builds the text anew on each read and hands out the part from the position on. A routine in
// op.proc_read gets one page and no size, so it must keep within 4096 bytes and return the length
// or a negative error.
long proc_info_read(file *f, char *buf, size_t count, s64 *ppos)
{
	inode *i = f->f_dentry->d_inode;
	if (count > 3072)
		count = 3072;
	// The low 16 bits of the inode number give the entry type.
	if ((i->i_ino & 0xffff) == PROC_PID_ENVIRON) {
		if (int error = may_read_now(i))
			return error;
	}
	char *page = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	if (!page)
		return -ENOMEM;
	long result;
	int length = proc_i(i)->op.proc_read(proc_task(i), page);
	if (length < 0) {
		result = length;
	} else if (*ppos >= length) {
		result = 0;
	} else {
		// With a length of 700, a position of 512 and a count of 1024, n is 188; the next read
		// finds the position at the length and returns 0.
		size_t n = (size_t)(length - *ppos);
		if (n > count)
			n = count;
		if (copy_to_user(user_ptr<void>(buf), page + *ppos, n)) {
			result = -EFAULT;
		} else {
			*ppos += (s64)n;
			result = (long)n;
		}
	}
	free_page(reinterpret_cast<unsigned long>(page));
	return result;
}

const file_operations proc_info_file_operations = {.read = proc_info_read};

int proc_pid_environ(task *t, char *buffer)
{
	mm_struct *mm = task_mm_get(t);
	if (!mm)
		return 0;
	unsigned long len = mm->env_end - mm->env_start;
	// The caller's buffer is one page, so a longer environment is cut.
	if (len > 4096)
		len = 4096;
	int res = access_process_vm(t, mm->env_start, buffer, (int)len, 0);
	mmput(mm);
	return res;
}

int proc_pid_cmdline(task *t, char *buffer)
{
	mm_struct *mm = task_mm_get(t);
	if (!mm)
		return 0;
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len > 4096)
		len = 4096;
	int res = access_process_vm(t, mm->arg_start, buffer, (int)len, 0);
	// The arguments were rewritten without their terminator: the text runs on into the
	// environment up to the first NUL.
	if (res > 0 && buffer[res - 1] != '\0') {
		// A NUL inside the argument area ends the text there. With none, up to the rest of the
		// page is added from the environment: after 20 argument bytes at most 4076 more, and
		// strnlen then cuts at the first NUL.
		int nul = (int)strnlen(buffer, (size_t)res);
		if (nul < res) {
			res = nul;
		} else {
			unsigned long more = mm->env_end - mm->env_start;
			if (more > 4096u - (unsigned)res)
				more = 4096u - (unsigned)res;
			res += access_process_vm(t, mm->env_start, buffer + res, (int)more, 0);
			res = (int)strnlen(buffer, (size_t)res);
		}
	}
	mmput(mm);
	return res;
}

long pid_maps_read(file *f, char *buf, size_t count, s64 *ppos)
{
	return proc_pid_read_maps(proc_task(f->f_dentry->d_inode), f, buf, count, ppos);
}

const file_operations proc_maps_operations = {.read = pid_maps_read};

// --- the memory file ----------------------------------------------------------------------------

int mem_open(inode *, file *f)
{
	// The opener's exec id is stored as a plain number in the pointer field, not as an address.
	// mem_read refuses with -EIO when the reader's id differs from it.
	f->private_data = reinterpret_cast<void *>((unsigned long)current->self_exec_id);
	return 0;
}

// Passes the task itself, or a parent that is tracing it while it is stopped.
bool may_ptrace_attach(task *t)
{
	if (t == current)
		return true;
	return t->p_pptr == current && (t->ptrace & PT_PTRACED) && t->state == TASK_STOPPED;
}

// Copies another task's memory through one kernel page, with the file position as the address. A
// count of 10000 goes in steps of 4096, 4096 and 1808.
long mem_read(file *f, char *buf, size_t count, s64 *ppos)
{
	inode *i = f->f_dentry->d_inode;
	task *t = proc_task(i);
	if (!may_ptrace_attach(t))
		return -ESRCH;
	if (int error = may_read_now(i))
		return error;
	char *page = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	if (!page)
		return -ENOMEM;
	long copied = 0;
	mm_struct *mm = task_mm_get(t);
	if (mm) {
		if ((unsigned long)current->self_exec_id != (unsigned long)f->private_data) {
			copied = -EIO;
		} else {
			unsigned long src = (unsigned long)*ppos;
			while (count > 0) {
				int this_len = count > 4096 ? 4096 : (int)count;
				int n = access_process_vm(t, src, page, this_len, 0);
				// Nothing could be read at this address: an error if it is the first step,
				// otherwise the bytes so far are returned.
				if (!n) {
					if (!copied)
						copied = -EIO;
					break;
				}
				if (copy_to_user(user_ptr<void>(buf), page, (unsigned long)n)) {
					copied = -EFAULT;
					break;
				}
				// Advances by n, not this_len, since a step may yield fewer bytes than asked for.
				src += (unsigned long)n;
				buf += n;
				copied += n;
				count -= (size_t)n;
			}
			*ppos = (s64)src;
		}
		mmput(mm);
	}
	free_page(reinterpret_cast<unsigned long>(page));
	return copied;
}

const file_operations proc_mem_operations = {.read = mem_read, .open = mem_open};
const inode_operations proc_mem_inode_operations = {.permission = proc_permission};

// --- inodes and dentries ------------------------------------------------------------------------

inode *proc_pid_make_inode(super_block *sb, task *t, u32 type)
{
	inode *i = get_empty_inode();
	if (!i)
		return nullptr;
	i->i_sb = sb;
	i->i_dev = sb->s_dev;
	i->i_mtime = i->i_atime = i->i_ctime = (u32)xtime.tv_sec;
	i->i_ino = fake_ino(t->pid, type);
	// A pid of 0 means the task has gone. The inode holds no task reference yet, so iput is
	// enough.
	if (!t->pid) {
		iput(i);
		return nullptr;
	}
	// This reference belongs to the inode and lasts until proc_pid_delete_inode.
	proc_task_get(t);
	proc_i(i)->t = t;
	i->i_uid = 0;
	i->i_gid = 0;
	// The task's own directory shows its ids regardless; the other entries fall to 0 when the task
	// is not dumpable.
	if (type == PROC_PID_INO || task_dumpable(t)) {
		i->i_uid = (u32)t->euid;
		i->i_gid = (u32)t->egid;
	}
	return i;
}

int pid_delete_dentry(dentry *)
{
	// Non-zero tells the dentry cache not to keep the entry once its last user has gone.
	return 1;
}

int pid_fd_revalidate(dentry *, int)
{
	// A descriptor number may mean another file at the next use, so a cached entry is never reused
	// and the lookup runs again.
	return 0;
}

int pid_base_revalidate(dentry *d, int)
{
	if (proc_task(d->d_inode)->pid)
		return 1;
	// The task has gone: the entry is unhashed so that its number can be looked up afresh for a
	// new task.
	d_drop(d);
	return 0;
}

const dentry_operations pid_fd_dentry_operations = {
	.d_revalidate = pid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};
const dentry_operations pid_dentry_operations = {.d_delete = pid_delete_dentry};
const dentry_operations pid_base_dentry_operations = {
	.d_revalidate = pid_base_revalidate,
	.d_delete = pid_delete_dentry,
};

// A decimal number without a leading zero (when leading_zero_ok is false, "0" alone too), or
// -1. Values that would pass 4294967280 are refused.
long name_to_int(const unsigned char *name, u32 len, bool zero_alone_ok)
{
	if (len == 0)
		return -1;
	if (len > 1 && name[0] == '0')
		return -1;
	u32 n = 0;
	for (u32 k = 0; k < len; ++k) {
		// Characters below '0' wrap to large unsigned values, so one comparison rejects both sides
		// of the digit range.
		unsigned c = name[k] - '0';
		if (c > 9)
			return -1;
		// Tested before the multiplication to rule out overflow: the largest n let through is
		// 429496727, giving at most 4294967279. Where long has 32 bits, results from 2147483648 on
		// turn negative, and both callers refuse negative values.
		if (n >= 429496728)
			return -1;
		n = n * 10 + c;
		if (!n && !zero_alone_ok)
			return -1;
	}
	return (long)n;
}

// --- the descriptor directory -------------------------------------------------------------------

files_struct *task_files_get(task *t)
{
	// Same pattern as task_mm_get: pointer and count are handled in one step, and the caller must
	// finish with put_files_struct.
	irq_guard g;
	files_struct *files = t->files;
	if (files)
		files->count++;
	return files;
}

int proc_readfd(file *f, void *dirent, filldir_t filldir)
{
	inode *i = f->f_dentry->d_inode;
	task *t = proc_task(i);
	int pid = t->pid;
	u32 fd = (u32)f->f_pos;
	// Positions 0 and 1 are the dot entries and descriptor n sits at n + 2, so a position of 5
	// resumes at descriptor 3. The cases fall through to let one call list everything that fits.
	switch (fd) {
	case 0:
		if (filldir(dirent, ".", 1, 0, i->i_ino, 4) < 0)
			return 0;
		// The position moves after the entry is accepted; a refused one is offered again by the
		// next call.
		f->f_pos = ++fd;
		[[fallthrough]];
	case 1:
		if (filldir(dirent, "..", 2, 1, fake_ino(pid, PROC_PID_INO), 4) < 0)
			return 0;
		f->f_pos = ++fd;
		[[fallthrough]];
	default: {
		files_struct *files = task_files_get(t);
		if (!files)
			return 0;
		// Both counters advance over empty slots too, keeping the position at fd + 2. The break
		// skips the increment, so the refused descriptor is repeated.
		for (fd = (u32)f->f_pos - 2; (int)fd < files->max_fds; fd++, f->f_pos++) {
			if (!files->fd[fd])
				continue;
			char buf[12];
			int len = sprintf(buf, "%u", fd);
			if (filldir(dirent, buf, len, fd + 2, fake_ino(pid, PROC_PID_FD_DIR + fd),
				    10) < 0)
				break;
		}
		put_files_struct(files);
	}
	}
	return 0;
}

dentry *proc_lookupfd(inode *dir, dentry *d)
{
	task *t = proc_task(dir);
	long fd = name_to_int(d->d_name.name, d->d_name.len, true);
	if (fd < 0)
		return err_ptr<dentry>(-ENOENT);
	inode *i = proc_pid_make_inode(dir->i_sb, t, PROC_PID_FD_DIR + (u32)fd);
	if (!i)
		return err_ptr<dentry>(-ENOENT);
	files_struct *files = task_files_get(t);
	if (!files) {
		iput(i);
		return err_ptr<dentry>(-ENOENT);
	}
	file *f = fd < files->max_fds ? files->fd[fd] : nullptr;
	if (!f) {
		put_files_struct(files);
		iput(i);
		return err_ptr<dentry>(-ENOENT);
	}
	// The file is referenced before the table is released, since a close could free it afterward.
	// The inode owns this reference.
	get_file(f);
	proc_i(i)->filp = f;
	put_files_struct(files);
	i->i_op = &proc_pid_link_inode_operations;
	i->i_size = 64;
	i->i_mode = S_IFLNK;
	proc_i(i)->op.proc_get_link = proc_fd_link;
	// The owner bits mirror how the file was opened: 0500 for reading, 0300 for writing, 0700 for
	// both.
	if (f->f_mode & FMODE_READ)
		i->i_mode |= 0500;
	if (f->f_mode & FMODE_WRITE)
		i->i_mode |= 0300;
	d->d_op = &pid_fd_dentry_operations;
	d_instantiate(d, i);
	d_rehash(d);
	return nullptr;
}

const file_operations proc_fd_operations = {.read = generic_read_dir, .readdir = proc_readfd};
const inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_permission,
};

// --- /proc/<pid> ----------------------------------------------------------------------------------

int proc_base_readdir(file *f, void *dirent, filldir_t filldir)
{
	inode *i = f->f_dentry->d_inode;
	int pid = proc_task(i)->pid;
	if (!pid)
		return -ENOENT;
	unsigned n = (unsigned)f->f_pos;
	switch (n) {
	case 0:
		if (filldir(dirent, ".", 1, 0, i->i_ino, 4) < 0)
			return 0;
		f->f_pos = ++n;
		[[fallthrough]];
	case 1:
		if (filldir(dirent, "..", 2, 1, PROC_ROOT_INO, 4) < 0)
			return 0;
		f->f_pos = ++n;
		[[fallthrough]];
	default:
		n -= 2;
		if (n >= base_rows)
			return 1;
		// The position is the row number plus 2. Shifting the mode right by 12 leaves the
		// directory entry type: 4 for a directory, 8 for a regular file, 10 for a link.
		for (const pid_entry *p = base_stuff + n; p->name; ++p) {
			if (filldir(dirent, p->name, p->len, f->f_pos, fake_ino(pid, p->type),
				    p->mode >> 12) < 0)
				return 0;
			f->f_pos++;
		}
	}
	// 1 reports that the listing reached its end, 0 that filldir ran out of room.
	return 1;
}

dentry *proc_base_lookup(inode *dir, dentry *d)
{
	const pid_entry *p = base_stuff;
	for (; p->name; ++p)
		if ((u32)p->len == d->d_name.len &&
		    !memcmp(d->d_name.name, p->name, (size_t)p->len))
			break;
	if (!p->name)
		return err_ptr<dentry>(-ENOENT);
	inode *i = proc_pid_make_inode(dir->i_sb, proc_task(dir), p->type);
	if (!i)
		return err_ptr<dentry>(-EINVAL);
	i->i_mode = (u16)p->mode;
	proc_inode_state *ei = proc_i(i);
	// A new row in base_stuff needs its case here; without one, lookup logs the type and fails
	// with -EINVAL.
	switch (p->type) {
	case PROC_PID_FD:
		i->i_nlink = 2;
		i->i_op = &proc_fd_inode_operations;
		i->i_fop = &proc_fd_operations;
		break;
	case PROC_PID_EXE:
		i->i_op = &proc_pid_link_inode_operations;
		ei->op.proc_get_link = proc_exe_link;
		break;
	case PROC_PID_CWD:
		i->i_op = &proc_pid_link_inode_operations;
		ei->op.proc_get_link = proc_cwd_link;
		break;
	case PROC_PID_ROOT:
		i->i_op = &proc_pid_link_inode_operations;
		ei->op.proc_get_link = proc_root_link;
		break;
	case PROC_PID_ENVIRON:
		i->i_fop = &proc_info_file_operations;
		ei->op.proc_read = proc_pid_environ;
		break;
	case PROC_PID_STATUS:
		i->i_fop = &proc_info_file_operations;
		ei->op.proc_read = proc_pid_status;
		break;
	case PROC_PID_STAT:
		i->i_fop = &proc_info_file_operations;
		ei->op.proc_read = proc_pid_stat;
		break;
	case PROC_PID_CMDLINE:
		i->i_fop = &proc_info_file_operations;
		ei->op.proc_read = proc_pid_cmdline;
		break;
	case PROC_PID_STATM:
		i->i_fop = &proc_info_file_operations;
		ei->op.proc_read = proc_pid_statm;
		break;
	case PROC_PID_MAPS:
		i->i_fop = &proc_maps_operations;
		break;
	case PROC_PID_MEM:
		i->i_op = &proc_mem_inode_operations;
		i->i_fop = &proc_mem_operations;
		break;
	default:
		printk("procfs: impossible type (%d)", (int)p->type);
		iput(i);
		return err_ptr<dentry>(-EINVAL);
	}
	d->d_op = &pid_dentry_operations;
	d_instantiate(d, i);
	d_rehash(d);
	return nullptr;
}

const file_operations proc_base_operations = {
	.read = generic_read_dir,
	.readdir = proc_base_readdir,
};
const inode_operations proc_base_inode_operations = {.lookup = proc_base_lookup};

// --- /proc/self ---------------------------------------------------------------------------------

int proc_self_readlink(dentry *d, char *buffer, int buflen)
{
	char tmp[30];
	// The text comes from the calling process each time, so one inode serves every caller.
	sprintf(tmp, "%d", current->pid);
	return vfs_readlink(d, buffer, buflen, tmp);
}

int proc_self_follow_link(dentry *, lookup_state *nd)
{
	char tmp[30];
	sprintf(tmp, "%d", current->pid);
	return vfs_follow_link(nd, tmp);
}

const inode_operations proc_self_inode_operations = {
	.readlink = proc_self_readlink,
	.follow_link = proc_self_follow_link,
};

// Up to 20 process ids after the first `index` tasks of the list (the boot task and tasks of
// id 0 not counted).
int get_pid_list(unsigned index, int *pids)
{
	int nr = 0;
	task *p;
	for_each_task (p) {
		if (!p->pid)
			continue;
		if (index) {
			--index;
			continue;
		}
		pids[nr++] = p->pid;
		// The caller's array must have room for 20 ids.
		if (nr >= 20)
			break;
	}
	return nr;
}
} // namespace

dentry *proc_pid_lookup(inode *dir, dentry *d)
{
	const unsigned char *name = d->d_name.name;
	u32 len = d->d_name.len;
	if (len == 4 && !memcmp(name, "self", 4)) {
		inode *i = get_empty_inode();
		if (!i)
			return err_ptr<dentry>(-ENOMEM);
		i->i_sb = dir->i_sb;
		i->i_dev = dir->i_sb->s_dev;
		i->i_mtime = i->i_atime = i->i_ctime = (u32)xtime.tv_sec;
		// This gives 2, the number proc_pid_readdir reports for the same name.
		i->i_ino = fake_ino(0, PROC_PID_INO);
		i->i_mode = S_IFLNK | 0777;
		i->i_uid = i->i_gid = 0;
		i->i_size = 64;
		i->i_op = &proc_self_inode_operations;
		d_instantiate(d, i);
		d_rehash(d);
		return nullptr;
	}
	long pid = name_to_int(name, len, false);
	if (pid <= 0)
		return err_ptr<dentry>(-ENOENT);
	task *t;
	{
		// Finding the task and referencing its record happen with interrupts off, so it can't be
		// freed in between.
		irq_guard g;
		t = task_by_pid((int)pid);
		if (t)
			proc_task_get(t);
	}
	if (!t)
		return err_ptr<dentry>(-ENOENT);
	inode *i = proc_pid_make_inode(dir->i_sb, t, PROC_PID_INO);
	// On success the inode has its own reference, so the one from the search is dropped either
	// way.
	proc_task_put(t);
	if (!i)
		return err_ptr<dentry>(-ENOENT);
	i->i_mode = S_IFDIR | 0555;
	i->i_op = &proc_base_inode_operations;
	i->i_fop = &proc_base_operations;
	i->i_nlink = 3;
	i->i_flags |= S_IMMUTABLE;
	d->d_op = &pid_base_dentry_operations;
	d_instantiate(d, i);
	d_rehash(d);
	return nullptr;
}

int proc_pid_readdir(file *f, void *dirent, filldir_t filldir)
{
	// Positions below 256 belong to other entries of /proc. Here 256 is "self" and tasks follow
	// from 257, so a position of 277 gives nr 21 and skips the first 20 tasks.
	u32 nr = (u32)f->f_pos - 256;
	if (!nr) {
		if (filldir(dirent, "self", 4, f->f_pos, 2, 10) < 0)
			return 0;
		f->f_pos++;
		nr = 1;
	}
	int pids[20];
	int n = get_pid_list(nr - 1, pids);
	for (int k = 0; k < n; ++k) {
		char buf[12];
		int len = sprintf(buf, "%d", pids[k]);
		if (filldir(dirent, buf, len, f->f_pos, fake_ino(pids[k], PROC_PID_INO), 4) < 0)
			break;
		f->f_pos++;
	}
	// At most 20 tasks are listed per call; the saved position lets the next call go on.
	return 0;
}

void proc_pid_delete_inode(inode *i)
{
	proc_inode_state *ei = proc_i(i);
	// Each field is tested because an inode may lack either: filp is set for descriptor links
	// alone, and the "self" inode gets no task.
	if (ei->filp)
		fput(ei->filp);
	if (ei->t)
		proc_task_put(ei->t);
}
