// The proc filesystem: its type and superblock, the inodes of fixed entries, the mount options,
// the root directory (fixed entries joined with the per-process directories) and the boot step.
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/time.h>

namespace {

void proc_read_inode(inode *i)
{
	i->i_mtime = i->i_atime = i->i_ctime = (u32)xtime.tv_sec;
}

void proc_delete_inode(inode *i)
{
	// Entry numbers are stored in 16 bits, so anything larger belongs to a per-process inode. For
	// the rest, de_put returns the reference taken in proc_get_inode and may free an entry already
	// removed.
	if (i->i_ino > 0xffff)
		proc_pid_delete_inode(i);
	else if (proc_entry *de = proc_i(i)->entry)
		de_put(de);
	clear_inode(i);
}

int proc_statfs(super_block *, statfs *buf)
{
	buf->f_type = PROC_SUPER_MAGIC;
	buf->f_bsize = 1024;
	buf->f_bfree = 0;
	buf->f_bavail = 0;
	buf->f_ffree = 0;
	buf->f_namelen = 255;
	return 0;
}

const sops proc_sops = {
	.read_inode = proc_read_inode,
	.put_inode = force_delete,
	.delete_inode = proc_delete_inode,
	.statfs = proc_statfs,
};

super_block *proc_read_super(super_block *s, void *data, int)
{
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	inode *root = proc_get_inode(s, PROC_ROOT_INO, &proc_root);
	if (root) {
		task *p;
		// Each task with a non-zero pid appears as a directory in the root, so it adds a link.
		// proc_root_lookup later refreshes the count from nr_threads.
		for_each_task (p)
			if (p->pid)
				root->i_nlink++;
		s->s_root = d_alloc_root(root);
		if (s->s_root) {
			parse_options(static_cast<char *>(data), &root->i_uid, &root->i_gid);
			return s;
		}
	}
	printk("proc_read_super: get root inode failed\n");
	// Root is non-null here only if d_alloc_root failed, and then the inode reference must be
	// dropped.
	if (root)
		iput(root);
	return nullptr;
}

dentry *proc_root_lookup(inode *dir, dentry *d)
{
	if (dir->i_ino == PROC_ROOT_INO)
		dir->i_nlink = (s32)proc_root.link_count + nr_threads;
	// Registered entries take precedence over per-process names. A successful lookup returns null,
	// which is_err does not treat as an error, so only failures fall through to proc_pid_lookup.
	dentry *r = proc_lookup(dir, d);
	if (!is_err(r))
		return r;
	return proc_pid_lookup(dir, d);
}

int proc_root_readdir(file *f, void *dirent, filldir_t filldir)
{
	u32 nr = (u32)f->f_pos;
	// Positions below 256 belong to the registered entries, those from 256 up to proc_pid_readdir.
	// A full buffer or an error returns early and leaves the position in the first range, so the
	// next call continues there.
	if (nr < 256) {
		int r = proc_readdir(f, dirent, filldir);
		if (r <= 0)
			return r;
		f->f_pos = 256;
	}
	return proc_pid_readdir(f, dirent, filldir);
}

const file_operations proc_root_operations = {
	.read = generic_read_dir,
	.readdir = proc_root_readdir,
};
const inode_operations proc_root_inode_operations = {.lookup = proc_root_lookup};
} // namespace

// The static top of the tree, where xlate_proc_name starts its walk. Its link_count grows with
// each top-level directory registered.
proc_entry proc_root = {
	.inode_number = PROC_ROOT_INO,
	.name_length = 5,
	.name = "/proc",
	.mode = S_IFDIR | 0555,
	.link_count = 2,
	.uid = 0,
	.gid = 0,
	.size = 0,
	.inode_ops = &proc_root_inode_operations,
	.file_ops = &proc_root_operations,
	.get_info = nullptr,
	.owner = nullptr,
	.next = nullptr,
	.parent = &proc_root,
	.first_child = nullptr,
	.data = nullptr,
	.read_proc = nullptr,
	.write_proc = nullptr,
	.use_count = 0,
	.deleted = 0,
	.device = 0,
};

proc_entry *proc_net, *proc_sys_root, *proc_root_fs, *proc_root_driver, *proc_bus;
vfsmount *proc_mnt;
fs_type proc_fs_type = {"proc", FS_SINGLE, proc_read_super, nullptr, nullptr, {}};

inode *proc_get_inode(super_block *sb, u32 ino, proc_entry *de)
{
	// The reference is taken before iget, so the entry cannot be freed while the inode is being
	// set up. It stays with the inode until proc_delete_inode drops it.
	de_get(de);
	if (de && de->deleted)
		printk("proc_iget: using deleted entry %s, count=%d\n", de->name, de->use_count);
	inode *i = iget(sb, ino);
	if (!i) {
		de_put(de);
		return nullptr;
	}
	proc_i(i)->entry = de;
	if (de) {
		// Zero or null fields leave what iget set up untouched; a zero mode also skips the owner
		// and group.
		if (de->mode) {
			i->i_mode = (u16)de->mode;
			i->i_uid = de->uid;
			i->i_gid = de->gid;
		}
		if (de->size)
			i->i_size = de->size;
		if (de->link_count)
			i->i_nlink = (s32)de->link_count;
		if (de->inode_ops)
			i->i_op = de->inode_ops;
		if (de->file_ops)
			i->i_fop = de->file_ops;
		else if (S_ISBLK(de->mode) || S_ISCHR(de->mode) || S_ISFIFO(de->mode))
			init_special_inode(i, (u16)de->mode, de->device);
	}
	return i;
}

// A value that simple_strtoul consumes whole (base 0), else false.
static bool option_number(const char *value, u32 *out)
{
	if (!value || !*value)
		return false;
	char *end;
	// Base 0 lets the prefix choose the base, so "0x10" gives 16. For "12x" the parse stops at the
	// x, and the false result leaves out unchanged.
	u32 v = simple_strtoul(value, &end, 0);
	if (*end)
		return false;
	*out = v;
	return true;
}

// Starts from the current task's ids and overrides them from a list such as "uid=5,gid=7". The
// string is cut up in place, so it must be writable. A malformed number returns 0.
int parse_options(char *options, u32 *uid, u32 *gid)
{
	*uid = (u32)current->uid;
	*gid = (u32)current->gid;
	if (!options)
		return 1;
	char *piece = options;
	while (piece) {
		char *comma = strchr(piece, ',');
		if (comma)
			*comma = 0;
		char *value = strchr(piece, '=');
		if (value)
			*value++ = 0;
		if (!strcmp(piece, "uid")) {
			if (!option_number(value, uid))
				return 0;
		} else if (!strcmp(piece, "gid")) {
			if (!option_number(value, gid))
				return 0;
		} else {
			// An unknown name ends parsing but counts as success: "uid=5,foo,gid=7" sets only the
			// uid.
			return 1;
		}
		piece = comma ? comma + 1 : nullptr;
	}
	return 1;
}

void proc_root_init()
{
	if (register_filesystem(&proc_fs_type))
		return;
	vfsmount *m = kern_mount(&proc_fs_type);
	if (is_err(m)) {
		// Undoes the registration, leaving proc_mnt null and no entries created.
		unregister_filesystem(&proc_fs_type);
		return;
	}
	proc_mnt = m;
	proc_misc_init();
	proc_net = proc_mkdir("net", nullptr);
	// The result need not be kept, since a path starting with "sysvipc/" finds the directory
	// through xlate_proc_name.
	proc_mkdir("sysvipc", nullptr);
	proc_sys_root = proc_mkdir("sys", nullptr);
	proc_root_fs = proc_mkdir("fs", nullptr);
	proc_root_driver = proc_mkdir("driver", nullptr);
	proc_tty_init();
	proc_bus = proc_mkdir("bus", nullptr);
}

void mount_proc_root()
{
	char dev[] = "proc", dir[] = "/proc", type[] = "proc";
	do_mount(dev, dir, type, 0, nullptr);
}
