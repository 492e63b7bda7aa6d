// devpts: one superblock for all mounts, a root directory whose entries come from a table of
// 256 slots, and a character-device node per open Unix98 pseudo-terminal slave.
#include <abi/stat.h>
#include <tavro/dcache.h>
#include <tavro/devpts.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/time.h>

// Keeps the nodes of the terminal slaves in a table on the superblock and answers directory
// requests from it. devpts_pty_new puts a node into a slot and devpts_pty_kill takes it out;
// lookup, revalidation and readdir read the same slots, so the directory stores no entries of its
// own. Slot n has the decimal name n and inode number n + 2, as the root directory is inode 1. The
// table owns one reference to each node, apart from those the dentries hold. Nodes can be added
// only after init_devpts_fs has mounted the file system.
vfsmount *devpts_mnt;

namespace {

constexpr unsigned DT_CHR = 2, DT_DIR = 4;

inline devpts_mount_info *SBI(super_block *sb)
{
	return static_cast<devpts_mount_info *>(sb->u.generic_sbp);
}

void stamp(inode *i)
{
	i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
}

int devpts_revalidate(dentry *d, int)
{
	// A negative dentry is refused, so a name tried before its terminal existed is looked up
	// afresh.
	if (!d->d_inode)
		return 0;
	devpts_mount_info *sbi = SBI(d->d_inode->i_sb);
	// Inode number 5 is slot 3; a number below 2 wraps to a huge slot and fails the range test.
	// Comparing the inode itself rejects a dentry whose slot was emptied or reused.
	u32 slot = d->d_inode->i_ino - 2;
	return slot < sbi->max_ptys && sbi->inodes[slot] == d->d_inode;
}

const dentry_operations devpts_dentry_operations = {.d_revalidate = devpts_revalidate};

dentry *devpts_root_lookup(inode *dir, dentry *d)
{
	devpts_mount_info *sbi = SBI(dir->i_sb);
	d->d_op = &devpts_dentry_operations;
	const unsigned char *p = d->d_name.name;
	u32 len = d->d_name.len;
	if (len == 0)
		return nullptr;
	u32 entry = 0;
	// Only one spelling is accepted, 0 alone or digits without a leading zero, so 07 is not a
	// second name for 7.
	if (len == 1 && p[0] == '0') {
		entry = 0;
	} else if (p[0] >= '1' && p[0] <= '9') {
		for (u32 i = 0; i < len; i++) {
			// Stopping at 429496729 keeps the next step within 32 bits: the largest value let
			// through gives at most 429496728 * 10 + 9 = 4294967289.
			if (p[i] < '0' || p[i] > '9' || entry >= 429496729)
				return nullptr;
			entry = entry * 10 + (p[i] - '0');
		}
	} else {
		return nullptr;
	}
	if (entry >= sbi->max_ptys)
		return nullptr;
	inode *i = sbi->inodes[entry];
	if (i)
		i->i_count++;
	d_instantiate(d, i);
	d_rehash(d);
	return nullptr;
}

int devpts_root_readdir(file *f, void *dirent, filldir_t filldir)
{
	inode *dir = f->f_dentry->d_inode;
	devpts_mount_info *sbi = SBI(dir->i_sb);
	s64 nr = f->f_pos;
	switch (nr) {
	case 0:
		if (filldir(dirent, ".", 1, nr, dir->i_ino, DT_DIR) < 0)
			return 0;
		f->f_pos = ++nr;
		[[fallthrough]];
	case 1:
		if (filldir(dirent, "..", 2, nr, dir->i_ino, DT_DIR) < 0)
			return 0;
		f->f_pos = ++nr;
		[[fallthrough]];
	default:
		// The position moves on only after filldir accepts an entry, so a full buffer resumes at
		// the same one; empty slots are stepped over. Position 5 is terminal 3, with inode number
		// 5.
		while (nr - 2 < sbi->max_ptys) {
			int ptynr = (int)nr - 2;
			if (sbi->inodes[ptynr]) {
				char numbuf[16];
				int len = sprintf(numbuf, "%d", ptynr);
				if (filldir(dirent, numbuf, len, nr, (u32)nr, DT_CHR) < 0)
					return 0;
			}
			f->f_pos = ++nr;
		}
		break;
	}
	return 0;
}

const inode_operations devpts_root_inode_operations = {.lookup = devpts_root_lookup};
const file_operations devpts_root_operations = {.read = generic_read_dir,
						.readdir = devpts_root_readdir};

void devpts_put_super(super_block *sb)
{
	devpts_mount_info *sbi = SBI(sb);
	for (u32 i = 0; i < sbi->max_ptys; i++) {
		inode *node = sbi->inodes[i];
		if (!node)
			continue;
		// Only the table's own reference should remain by now; another count is reported, and the
		// table's reference is dropped all the same.
		if (node->i_count != 1)
			printk("devpts_put_super: badness: entry %u count %d\n", i, node->i_count);
		node->i_nlink--;
		iput(node);
	}
	kfree(sbi->inodes);
	kfree(sbi);
}

int devpts_statfs(super_block *, ::statfs *buf)
{
	buf->f_type = DEVPTS_SUPER_MAGIC;
	buf->f_bsize = 1024;
	buf->f_namelen = 255;
	return 0;
}

int devpts_remount(super_block *sb, int *, char *data)
{
	// The parser stores nothing on failure, so a refused remount keeps the old settings. New
	// settings apply only to nodes created later.
	if (devpts_parse_options(data, SBI(sb))) {
		printk("devpts: called with bogus options\n");
		return -EINVAL;
	}
	return 0;
}

const sops devpts_sops = {
	.put_super = devpts_put_super,
	.statfs = devpts_statfs,
	.remount_fs = devpts_remount,
};

super_block *devpts_read_super(super_block *s, void *data, int silent)
{
	auto *sbi = static_cast<devpts_mount_info *>(kmalloc(sizeof(devpts_mount_info), gfp_kernel));
	if (!sbi)
		return nullptr;
	// Defaults for a silent mount whose options were bad: what the parser starts from.
	*sbi = {DEVPTS_SBI_MAGIC, 0, 0, 0, 0, 0600, DEVPTS_NR_NODES, nullptr};
	sbi->inodes = static_cast<inode **>(kmalloc(sizeof(inode *) * DEVPTS_NR_NODES, gfp_kernel));
	if (!sbi->inodes) {
		kfree(sbi);
		return nullptr;
	}
	memset(sbi->inodes, 0, sizeof(inode *) * DEVPTS_NR_NODES);

	if (devpts_parse_options(static_cast<char *>(data), sbi) && !silent) {
		printk("devpts: called with bogus options\n");
		kfree(sbi->inodes);
		kfree(sbi);
		return nullptr;
	}

	inode *root = new_inode(s);
	if (!root) {
		kfree(sbi->inodes);
		kfree(sbi);
		return nullptr;
	}
	root->i_ino = 1;
	stamp(root);
	root->i_blocks = 0;
	root->i_blksize = 1024;
	root->i_uid = root->i_gid = 0;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &devpts_root_inode_operations;
	root->i_fop = &devpts_root_operations;
	root->i_nlink = 2;

	s->u.generic_sbp = sbi;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_root = d_alloc_root(root);
	if (!s->s_root) {
		printk("devpts: get root dentry failed\n");
		iput(root);
		s->u.generic_sbp = nullptr;
		kfree(sbi->inodes);
		kfree(sbi);
		return nullptr;
	}
	return s;
}

fs_type devpts_fs_type = {"devpts", FS_SINGLE, devpts_read_super, nullptr, nullptr, {}};

} // namespace

// Returns 0 for good options and 1 for bad ones. It works in place, overwriting separators with
// NUL, and collects into locals, so sbi changes only when the whole string is good. Null or empty
// data succeeds, and options left out go back to their defaults: uid=5,mode=620 gives owner 5, the
// creator's group and mode 0620.
int devpts_parse_options(char *data, devpts_mount_info *sbi)
{
	int setuid = 0, setgid = 0;
	u32 uid = 0, gid = 0;
	u16 mode = 0600;
	for (char *opt = data; opt && *opt;) {
		char *next = strchr(opt, ',');
		if (next)
			*next++ = '\0';
		char *value = strchr(opt, '=');
		if (value)
			*value++ = '\0';
		if (!value || !*value)
			return 1;
		char *end;
		if (!strcmp(opt, "uid")) {
			uid = simple_strtoul(value, &end, 0);
			setuid = 1;
		} else if (!strcmp(opt, "gid")) {
			gid = simple_strtoul(value, &end, 0);
			setgid = 1;
		} else if (!strcmp(opt, "mode")) {
			mode = simple_strtoul(value, &end, 8) & 07777;
		} else {
			return 1;
		}
		if (*end)
			return 1;
		opt = next;
	}
	sbi->setuid = setuid;
	sbi->setgid = setgid;
	sbi->uid = uid;
	sbi->gid = gid;
	sbi->mode = mode;
	return 0;
}

int init_devpts_fs()
{
	int err = register_filesystem(&devpts_fs_type);
	if (err)
		return err;
	vfsmount *mnt = kern_mount(&devpts_fs_type);
	if (is_err(mnt))
		return ptr_err(mnt);
	// This is set only on success; devpts_pty_new and devpts_pty_kill do nothing while it is null.
	devpts_mnt = mnt;
	return 0;
}

void devpts_pty_new(int number, kdev device)
{
	// Without the boot mount there is nowhere to put the node; the pseudo-terminal still opens.
	if (!devpts_mnt)
		return;
	super_block *sb = devpts_mnt->mnt_sb;
	devpts_mount_info *sbi = SBI(sb);
	// number indexes the table directly, so the caller must keep it between 0 and max_ptys - 1. An
	// occupied slot keeps its node.
	if (sbi->inodes[number])
		return;
	inode *i = new_inode(sb);
	if (!i)
		return;
	i->i_ino = number + 2;
	i->i_blocks = 0;
	i->i_blksize = 1024;
	i->i_uid = sbi->setuid ? sbi->uid : current->fsuid;
	i->i_gid = sbi->setgid ? sbi->gid : current->fsgid;
	stamp(i);
	init_special_inode(i, S_IFCHR | sbi->mode, device);
	// Taking the inode may have slept: another creator may have filled the slot meanwhile.
	if (sbi->inodes[number])
		iput(i);
	else
		sbi->inodes[number] = i;
}

void devpts_pty_kill(int number)
{
	if (!devpts_mnt)
		return;
	devpts_mount_info *sbi = SBI(devpts_mnt->mnt_sb);
	inode *i = sbi->inodes[number];
	if (!i)
		return;
	// Once the slot is empty, devpts_revalidate refuses any cached dentry for this node; such a
	// dentry's own reference keeps the inode alive until it is dropped.
	sbi->inodes[number] = nullptr;
	i->i_nlink--;
	iput(i);
}
