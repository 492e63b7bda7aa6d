// Filesystem types and superblocks: the type registry, every mounted filesystem instance on
// super_blocks, the anonymous devices of filesystems without one, the ways a mount obtains its
// superblock, remounting, the release of a superblock at its last mount, and do_kern_mount.
//
// The umount rwsem is the long-term guard of a superblock (written from allocation until set
// up and by unmount, read by get_super users); s_lock serialises write_super, remount and
// read_super. The lists and the anonymous-device map change without sleeping.
#include <abi/stat.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/namei.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/stubs.h>
#include <tavro/user.h>

#include "vfs_internal.h"

int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

list_node super_blocks = {&super_blocks, &super_blocks};

namespace {

fs_type *file_systems;
u32 unnamed_dev_in_use[256 / 32];

super_block *of_list(list_node *n)
{
	return list<super_block, &super_block::s_list>::item_of(n);
}

// The link that points at a type of that name, or at the end of the list.
fs_type **find_filesystem(const char *name)
{
	fs_type **p = &file_systems;
	while (*p && strcmp((*p)->name, name))
		p = &(*p)->next;
	return p;
}

void lock_super(super_block *sb)
{
	down(&sb->s_lock);
}
void unlock_super(super_block *sb)
{
	up(&sb->s_lock);
}

super_block *alloc_super()
{
	auto *s = static_cast<super_block *>(kmalloc(sizeof(super_block), gfp_kernel));
	if (!s)
		return nullptr;
	memset(s, 0, sizeof(*s));
	s->s_list.init();
	s->s_dirty.init();
	s->s_locked_inodes.init();
	s->s_files.init();
	s->s_instances.init();
	init_rwsem(&s->s_umount);
	init_MUTEX(&s->s_lock);
	init_MUTEX(&s->s_vfs_rename_sem);
	init_MUTEX(&s->s_nfsd_free_path_sem);
	init_MUTEX(&s->s_dquot.dqio_sem);
	init_MUTEX(&s->s_dquot.dqoff_sem);
	down_write(&s->s_umount);
	s->s_count = S_BIAS;
	s->s_active = 1;
	s->s_maxbytes = 0x7fffffff;
	return s;
}

void put_super(super_block *sb)
{
	if (!--sb->s_count)
		kfree(sb);
}

void insert_super(super_block *s, fs_type *type)
{
	s->s_type = type;
	s->s_list.link_before(&super_blocks);
	s->s_instances.link_after(&type->fs_supers);
	// No type has an owning module: nothing to pin.
}

void remove_super(super_block *s)
{
	kdev dev = s->s_dev;
	bdev *bd = s->s_bdev;
	s->s_list.unlink();
	s->s_list.init();
	s->s_instances.unlink();
	s->s_instances.init();
	up_write(&s->s_umount);
	put_super(s);
	if (bd)
		blkdev_put(bd, 2);
	else
		put_unnamed_dev(dev);
}

// The active reference of a mount goes; at the last one only the record reference that
// remove_super drops is left.
bool deactivate(super_block *s)
{
	if (--s->s_active)
		return false;
	s->s_count -= S_BIAS - 1;
	return true;
}

// Another mount of an existing superblock: 1 with its umount lock held for writing.
int grab_super(super_block *s)
{
	s->s_count++;
	down_write(&s->s_umount);
	if (s->s_root && s->s_count > S_BIAS) {
		s->s_active++;
		s->s_count--;
		return 1;
	}
	up_write(&s->s_umount);
	put_super(s);
	return 0;
}

// Reads a fresh superblock: locked, read_super of the type; null (and nothing left behind) on
// failure.
super_block *fill_super(super_block *s, fs_type *type, int flags, void *data)
{
	insert_super(s, type);
	lock_super(s);
	if (!type->read_super(s, data, (flags & MS_VERBOSE) ? 1 : 0)) {
		unlock_super(s);
		deactivate(s);
		remove_super(s);
		return nullptr;
	}
	s->s_flags |= MS_ACTIVE;
	unlock_super(s);
	return s;
}

} // namespace

// --- reading a superblock from a device -------------------------------------------------------

super_block *read_super(kdev dev, bdev *bd, fs_type *type, int flags, void *data)
{
	super_block *s = alloc_super();
	if (!s) {
		if (bd)
			blkdev_put(bd, bdev_fs);
		return nullptr;
	}
	s->s_dev = dev;
	s->s_bdev = bd;
	s->s_flags = flags;
	s = fill_super(s, type, flags, data);
	if (s && bd) {
		irq_guard g;
		bd->bd_count++;
	}
	return s;
}

namespace {

super_block *get_sb_nodev(fs_type *type, int flags, void *data)
{
	kdev dev = get_unnamed_dev();
	if (!dev)
		return err_ptr<super_block>(-EMFILE);
	super_block *s = read_super(dev, nullptr, type, flags, data);
	return s ? s : err_ptr<super_block>(-EINVAL);
}

super_block *get_sb_single(fs_type *type, int flags, void *data)
{
	super_block *s = alloc_super();
	if (!s)
		return err_ptr<super_block>(-ENOMEM);
	while (!type->fs_supers.empty()) {
		super_block *old = list<super_block, &super_block::s_instances>::item_of(
			type->fs_supers.next);
		if (!grab_super(old))
			continue;
		up_write(&s->s_umount);
		kfree(s);
		do_remount_sb(old, flags, data);
		return old;
	}
	kdev dev = get_unnamed_dev();
	if (!dev) {
		up_write(&s->s_umount);
		kfree(s);
		return err_ptr<super_block>(-EMFILE);
	}
	s->s_dev = dev;
	s->s_flags = flags;
	s = fill_super(s, type, flags, data);
	return s ? s : err_ptr<super_block>(-EINVAL);
}

// A superblock for a mount of the block device named by a path: the one already mounted from
// that device (same type and read-only flag), or a new one read from it.
super_block *get_sb_bdev(fs_type *type, const char *name, int flags, void *data)
{
	if (!name || !*name)
		return err_ptr<super_block>(-EINVAL);
	lookup_state nd;
	int error = 0;
	if (path_init(name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd))
		error = path_walk(name, &nd);
	if (error)
		return err_ptr<super_block>(error);
	inode *in = nd.dentry->d_inode;
	bdev *bd;
	kdev dev;
	super_block *s;
	error = -ENOTBLK;
	if (!S_ISBLK(in->i_mode))
		goto out;
	error = -EACCES;
	if (nd.mnt->mnt_flags & MNT_NODEV)
		goto out;
	error = bd_acquire(in);
	if (error)
		goto out;
	bd = in->i_bdev;
	dev = in->i_rdev;
	// blkdev_get drops the reference bd_acquire took when the open fails.
	error = blkdev_get(bd, (flags & MS_RDONLY) ? FMODE_READ : FMODE_READ | FMODE_WRITE, 0,
			   bdev_fs);
	if (error)
		goto out;
	check_disk_change(dev);
	error = -EACCES;
	if (!(flags & MS_RDONLY) && is_read_only(dev))
		goto out_put;
	error = -ENOMEM;
	s = alloc_super();
	if (!s)
		goto out_put;
restart:
	for (list_node *n = super_blocks.next; n != &super_blocks; n = n->next) {
		super_block *old = of_list(n);
		if (old->s_dev != dev)
			continue;
		if (old->s_type != type || ((flags ^ old->s_flags) & MS_RDONLY)) {
			up_write(&s->s_umount);
			kfree(s);
			error = -EBUSY;
			goto out_put;
		}
		if (!grab_super(old))
			goto restart;
		up_write(&s->s_umount);
		kfree(s);
		blkdev_put(bd, bdev_fs);
		path_release(&nd);
		return old;
	}
	s->s_dev = dev;
	s->s_bdev = bd;
	s->s_flags = flags;
	// On failure remove_super has released the block device.
	s = fill_super(s, type, flags, data);
	path_release(&nd);
	return s ? s : err_ptr<super_block>(-EINVAL);
out_put:
	blkdev_put(bd, bdev_fs);
out:
	path_release(&nd);
	return err_ptr<super_block>(error);
}

} // namespace

// --- the type registry ------------------------------------------------------------------------

int register_filesystem(fs_type *fs)
{
	if (!fs)
		return -EINVAL;
	if (fs->next)
		return -EBUSY;
	fs->fs_supers.init();
	fs_type **p = find_filesystem(fs->name);
	if (*p)
		return -EBUSY;
	*p = fs;
	return 0;
}

int unregister_filesystem(fs_type *fs)
{
	for (fs_type **p = &file_systems; *p; p = &(*p)->next) {
		if (*p == fs) {
			*p = fs->next;
			fs->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

fs_type *get_fs_type(const char *name)
{
	return *find_filesystem(name);
}

int get_filesystem_list(char *buf)
{
	int len = 0;
	for (fs_type *t = file_systems; t && len < 4016; t = t->next)
		len += sprintf(buf + len, "%s\t%s\n", (t->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev",
			       t->name);
	return len;
}

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1: {
		char *name = getname(arg1);
		if (is_err(name))
			return ptr_err(name);
		int index = 0;
		fs_type *t = file_systems;
		for (; t && strcmp(t->name, name); t = t->next)
			index++;
		putname(name);
		return t ? index : -EINVAL;
	}
	case 2: {
		fs_type *t = file_systems;
		for (unsigned long i = 0; t && i < arg1; i++)
			t = t->next;
		if (!t)
			return -EINVAL;
		size_t len = strlen(t->name) + 1;
		return copy_to_user(user_ptr<char>(arg2), t->name, len) ? -EFAULT : 0;
	}
	case 3: {
		int count = 0;
		for (fs_type *t = file_systems; t; t = t->next)
			count++;
		return count;
	}
	default:
		return -EINVAL;
	}
}

// --- anonymous devices --------------------------------------------------------------------------

kdev get_unnamed_dev()
{
	irq_guard g;
	for (int i = 1; i < 256; i++) {
		u32 bit = 1u << (i % 32);
		if (!(unnamed_dev_in_use[i / 32] & bit)) {
			unnamed_dev_in_use[i / 32] |= bit;
			return MKDEV(0, i);
		}
	}
	return 0;
}

void put_unnamed_dev(kdev dev)
{
	if (!dev || MAJOR(dev))
		return;
	unsigned i = MINOR(dev);
	u32 bit = 1u << (i % 32);
	bool was_set;
	{
		irq_guard g;
		was_set = unnamed_dev_in_use[i / 32] & bit;
		unnamed_dev_in_use[i / 32] &= ~bit;
	}
	if (!was_set)
		printk("VFS: put_unnamed_dev: freeing unused device %s\n", kdevname(dev));
}

// --- superblocks in use -------------------------------------------------------------------------

super_block *get_super(kdev dev)
{
	if (!dev)
		return nullptr;
restart:
	for (list_node *n = super_blocks.next; n != &super_blocks; n = n->next) {
		super_block *s = of_list(n);
		if (s->s_dev != dev)
			continue;
		s->s_count++;
		down_read(&s->s_umount);
		if (s->s_root)
			return s;
		drop_super(s); // being killed
		goto restart;
	}
	return nullptr;
}

void drop_super(super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

namespace {
void write_super_if_dirty(super_block *sb)
{
	lock_super(sb);
	if (sb->s_root && sb->s_dirt && sb->s_op && sb->s_op->write_super)
		sb->s_op->write_super(sb);
	unlock_super(sb);
}
} // namespace

void sync_supers(kdev dev)
{
	if (dev) {
		super_block *sb = get_super(dev);
		if (sb) {
			if (sb->s_dirt)
				write_super_if_dirty(sb);
			drop_super(sb);
		}
		return;
	}
	for (;;) {
		super_block *sb = nullptr;
		for (list_node *n = super_blocks.next; n != &super_blocks; n = n->next)
			if (of_list(n)->s_dirt) {
				sb = of_list(n);
				break;
			}
		if (!sb)
			return;
		sb->s_count++;
		down_read(&sb->s_umount);
		write_super_if_dirty(sb);
		drop_super(sb);
	}
}

int do_remount_sb(super_block *sb, int flags, void *data)
{
	if (!(flags & MS_RDONLY) && sb->s_dev && is_read_only(sb->s_dev))
		return -EACCES;
	shrink_dcache_sb(sb);
	fsync_super(sb);
	// A file open for writing keeps the filesystem writable.
	if ((flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY) && !fs_may_remount_ro(sb))
		return -EBUSY;
	if (sb->s_op && sb->s_op->remount_fs) {
		lock_super(sb);
		int retval = sb->s_op->remount_fs(sb, &flags, static_cast<char *>(data));
		unlock_super(sb);
		if (retval)
			return retval;
	}
	constexpr u32 remount_mask = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_NOATIME |
				     MS_NODIRATIME;
	static_assert(remount_mask == 0xc51);
	sb->s_flags = (sb->s_flags & ~remount_mask) | (flags & remount_mask);
	return 0;
}

namespace {
// The operations a superblock keeps when its filesystem has let it go while inodes of it are
// still held: their last puts free them without calling into the filesystem.
const sops released_sops = {};
} // namespace

void kill_super(super_block *sb)
{
	if (!deactivate(sb))
		return;
	down_write(&sb->s_umount);
	dentry *root = sb->s_root;
	sb->s_root = nullptr;
	if (sb->s_type->fs_flags & FS_LITTER)
		d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	fsync_super(sb);
	lock_super(sb);
	sb->s_flags &= ~MS_ACTIVE;
	invalidate_inodes(sb);
	if (const sops *op = sb->s_op) {
		if (op->write_super && sb->s_dirt)
			op->write_super(sb);
		if (op->put_super)
			op->put_super(sb);
	}
	if (invalidate_inodes(sb)) {
		// Inodes still held point at this record: it stays for them, with no operations
		// left to call, instead of being freed under them.
		printk("VFS: Busy inodes after unmount. "
		       "Self-destruct in 5 seconds.  Have a nice day...\n");
		sb->s_op = &released_sops;
		sb->s_count++;
	}
	unlock_super(sb);
	remove_super(sb);
}

void deactivate_super(super_block *sb)
{
	if (sb)
		kill_super(sb);
}

// --- kernel mounts --------------------------------------------------------------------------

vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data)
{
	if (!fstype || !memchr(fstype, 0, 4096))
		return err_ptr<vfsmount>(-EINVAL);
	if (!capable(CAP_SYS_ADMIN))
		return err_ptr<vfsmount>(-EPERM);
	fs_type *type = get_fs_type(fstype);
	if (!type)
		return err_ptr<vfsmount>(-ENODEV);
	vfsmount *mnt = alloc_vfsmnt(name);
	if (!mnt)
		return err_ptr<vfsmount>(-ENOMEM);
	super_block *sb;
	if (type->fs_flags & FS_REQUIRES_DEV)
		sb = get_sb_bdev(type, name, flags, data);
	else if (type->fs_flags & FS_SINGLE)
		sb = get_sb_single(type, flags, data);
	else
		sb = get_sb_nodev(type, flags, data);
	if (is_err(sb)) {
		free_vfsmnt(mnt);
		return err_ptr<vfsmount>(ptr_err(sb));
	}
	if (type->fs_flags & FS_NOMOUNT)
		sb->s_flags |= MS_NOUSER;
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(sb->s_root);
	mnt->mnt_mountpoint = sb->s_root;
	mnt->mnt_parent = mnt;
	up_write(&sb->s_umount);
	return mnt;
}

vfsmount *kern_mount(fs_type *type)
{
	return do_kern_mount(type->name, 0, type->name, nullptr);
}

int vfs_statfs(super_block *sb, statfs *buf)
{
	if (!sb)
		return -ENODEV;
	if (!sb->s_op || !sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	return sb->s_op->statfs(sb, buf);
}

// The 20-byte record of ustat: free blocks, free inodes, 12 zero bytes.
struct ustat_record {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(ustat_record) == 20);

extern "C" long sys_ustat(unsigned dev, unsigned long ubuf)
{
	super_block *sb = get_super(dev & 0xffff);
	if (!sb)
		return -EINVAL;
	statfs sf;
	int err = vfs_statfs(sb, &sf);
	drop_super(sb);
	if (err)
		return err;
	ustat_record tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = sf.f_bfree;
	tmp.f_tinode = sf.f_ffree;
	return copy_to_user(user_ptr<ustat_record>(ubuf), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

super_block *get_super_to_sync()
{
restart:
	for (list_node *n = super_blocks.next; n != &super_blocks; n = n->next) {
		super_block *s = of_list(n);
		if (s->s_dirty.empty() && s->s_locked_inodes.empty())
			continue;
		s->s_count++;
		down_read(&s->s_umount);
		if (s->s_root)
			return s;
		drop_super(s);
		goto restart;
	}
	return nullptr;
}

void sync_inodes(kdev dev)
{
	if (dev) {
		if (super_block *s = get_super(dev)) {
			sync_inodes_sb(s);
			drop_super(s);
		}
		return;
	}
	while (super_block *s = get_super_to_sync()) {
		sync_inodes_sb(s);
		drop_super(s);
	}
}

super_block *pseudo_fs_read_super(super_block *sb, u32 magic, const sops *ops, const char *root_name)
{
	inode *root = new_inode(sb);
	if (!root)
		return nullptr;
	root->i_mode = S_IFDIR | 0600;
	root->i_uid = root->i_gid = 0;
	root->i_atime = root->i_mtime = root->i_ctime = (u32)xtime.tv_sec;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	sb->s_magic = magic;
	sb->s_op = ops;
	hashed_name name = {reinterpret_cast<const unsigned char *>(root_name), (u32)strlen(root_name), 0};
	dentry *d = d_alloc(nullptr, &name);
	if (!d) {
		iput(root);
		return nullptr;
	}
	d->d_sb = sb;
	d->d_parent = d;
	d_instantiate(d, root);
	sb->s_root = d;
	return sb;
}
