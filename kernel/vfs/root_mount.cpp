// Mounting the root filesystem at the end of start-up: ROOT_DEV mounted over the rootfs root
// and made the init thread's root and working directory (mount_root), and the change from an
// initial RAM disk root to the real one (change_root).
#include <asm/irqflags.h>
#include <tavro/blkdev.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>

#include "vfs_internal.h"

namespace {
char *root_mount_data; // "rootflags=": the option text handed to the filesystem
char *root_fs_names;   // "rootfstype=": the types to try, comma-separated

// The magic of the device filesystem that may sit on /dev of an old root.
constexpr u32 devfs_super_magic = 0x1373;
} // namespace

int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}

int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}

// The types to try, as NUL-terminated names ending with an empty one: the "rootfstype=" list,
// else every registered type that needs a device, in registration order. The page holds
// PAGE_SIZE bytes.
void __init get_fs_names(char *page)
{
	char *s = page;
	if (root_fs_names) {
		strncpy(page, root_fs_names, PAGE_SIZE - 2);
		page[PAGE_SIZE - 2] = 0;
		for (; *s; s++)
			if (*s == ',')
				*s = 0;
		s[1] = 0;
		return;
	}
	// The list text: one "nodev\tNAME\n" or "\tNAME\n" line per type. It is built in the
	// page itself, and the names are moved to its start: they never overtake the reading.
	int len = get_filesystem_list(page);
	page[len] = 0;
	const char *p = page;
	while (*p) {
		const char *line_end = strchr(p, '\n');
		if (!line_end)
			break;
		if (*p == '\t') {
			size_t n = (size_t)(line_end - p - 1);
			memmove(s, p + 1, n);
			s += n;
			*s++ = 0;
		}
		p = line_end + 1;
	}
	*s = 0;
}

namespace {

[[noreturn]] void __init cannot_open_root()
{
	printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_name,
	       kdevname(ROOT_DEV));
	printk("Please append a correct \"root=\" boot option\n");
	panic("VFS: Unable to mount root fs on %s", kdevname(ROOT_DEV));
}

void __init set_pair(dentry **d, vfsmount **mnt, dentry *new_d, vfsmount *new_mnt)
{
	dentry *old_d = *d;
	vfsmount *old_mnt = *mnt;
	*d = dget(new_d);
	*mnt = mntget(new_mnt);
	dput(old_d);
	mntput(old_mnt);
}

} // namespace

void __init mount_root()
{
	root_mountflags |= MS_VERBOSE;
	auto *fs_names = static_cast<char *>(kmem_cache_alloc(names_cachep, gfp_kernel));
	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", kdevname(ROOT_DEV));
	get_fs_names(fs_names);
	if (!ROOT_DEV)
		panic("I have no root and I want to scream");

	bdev *bd;
	unsigned mode;
	for (;;) {
		bd = bdget(ROOT_DEV);
		if (!bd)
			panic("mount_root: unable to allocate root device");
		bd->bd_ops = nullptr; // do_open takes the registered driver's
		mode = (root_mountflags & MS_RDONLY) ? FMODE_READ : FMODE_READ | FMODE_WRITE;
		int err = blkdev_get(bd, mode, 0, bdev_fs);
		if (err == -EROFS) { // the failed open released the bdev
			root_mountflags |= MS_RDONLY;
			continue;
		}
		if (err)
			cannot_open_root();
		break;
	}
	check_disk_change(ROOT_DEV);

	// The open above is the mount's own while it looks for the superblock, and goes once it
	// has one: a superblock holds an open and a reference of its own.
	const char *type_name = nullptr;
	bool already_mounted = false;
	super_block *sb = get_super(ROOT_DEV);
	if (sb) {
		type_name = sb->s_type->name;
		{
			irq_guard g;
			sb->s_active++;
			// The mount holds the superblock from now on: get_super's hold goes (the
			// count stays biased while the superblock is active).
			sb->s_count--;
		}
		up_read(&sb->s_umount);
		down_write(&sb->s_umount);
		already_mounted = true;
	} else {
		for (char *p = fs_names; *p; p += strlen(p) + 1) {
			fs_type *type = get_fs_type(p);
			if (!type)
				continue;
			{
				irq_guard g;
				bd->bd_count++;
			}
			if (blkdev_get(bd, mode, 0, bdev_fs))
				cannot_open_root();
			// Each try opens the device once more, with a reference of its own: a
			// refused read releases both, a superblock read keeps the open and takes a
			// reference besides.
			sb = read_super(ROOT_DEV, bd, type, (int)root_mountflags, root_mount_data);
			if (sb) {
				blkdev_put(bd, bdev_fs);
				type_name = type->name;
				break;
			}
		}
		if (!sb)
			panic("VFS: Unable to mount root fs on %s", kdevname(ROOT_DEV));
	}

	up_write(&sb->s_umount);
	printk("VFS: Mounted root (%s filesystem)%s.\n", type_name,
	       (sb->s_flags & MS_RDONLY) ? " readonly" : "");
	kmem_cache_free(names_cachep, fs_names);

	vfsmount *mnt = alloc_vfsmnt("/dev/root");
	if (!mnt)
		panic("VFS: alloc_vfsmnt failed for root fs");
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(sb->s_root);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	if (already_mounted)
		blkdev_put(bd, bdev_fs);
	else
		bdput(bd); // the successful try's reference

	graft_tree(mnt, root_vfsmnt->mnt_root, root_vfsmnt);

	fs_struct *fs = current->fs;
	set_pair(&fs->root, &fs->rootmnt, mnt->mnt_root, mnt);
	set_pair(&fs->pwd, &fs->pwdmnt, mnt->mnt_root, mnt);
	mntput(mnt);
}

int __init change_root(kdev new_root_dev, const char *put_old)
{
	static const char old_name[] = "/dev/root.old";
	auto *new_devname = static_cast<char *>(kmalloc(sizeof(old_name), gfp_kernel));
	if (new_devname)
		memcpy(new_devname, old_name, sizeof(old_name));
	vfsmount *old_rootmnt = mntget(current->fs->rootmnt);

	// A device filesystem mounted on the old root's /dev goes first.
	lookup_state devfs_nd;
	int devfs_err = 0;
	if (path_init("/dev", LOOKUP_FOLLOW | LOOKUP_POSITIVE, &devfs_nd))
		devfs_err = path_walk("/dev", &devfs_nd);
	if (!devfs_err) {
		if (devfs_nd.mnt->mnt_sb->s_magic == devfs_super_magic &&
		    devfs_nd.dentry == devfs_nd.mnt->mnt_root)
			do_umount(devfs_nd.mnt, 0); // takes mount_sem itself
		path_release(&devfs_nd);
	}

	dentry *parent_point;
	vfsmount *parent_mnt;
	{
		semaphore_guard g(&mount_sem);
		detach_mnt(old_rootmnt, &parent_point, &parent_mnt);
	}
	ROOT_DEV = new_root_dev;
	mount_root();
	prune_dcache(0);
	printk("change_root: old root has d_count=%d\n", old_rootmnt->mnt_root->d_count);

	lookup_state nd;
	int error = 0;
	if (path_init(put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_POSITIVE, &nd))
		error = path_walk(put_old, &nd);
	if (!error) {
		{
			semaphore_guard g(&mount_sem);
			attach_mnt(old_rootmnt, nd.dentry, nd.mnt);
		}
		if (new_devname) {
			kfree(old_rootmnt->mnt_devname);
			old_rootmnt->mnt_devname = new_devname;
		}
		// attach_mnt took its own references of the point and the parent.
		dput(parent_point);
		mntput(parent_mnt);
		mntput(old_rootmnt);
		path_release(&nd);
		return 0;
	}

	// No place for the old root: it is dropped, and its device's memory with it.
	bdev *bd = old_rootmnt->mnt_sb->s_bdev;
	int err = -ENODEV;
	if (bd) {
		{
			irq_guard g;
			bd->bd_count++;
		}
		err = blkdev_get(bd, FMODE_READ, 0, bdev_fs);
	}
	printk(KERN_NOTICE "Trying to unmount old root ... ");
	if (!err) {
		{
			semaphore_guard g(&mount_sem);
			old_rootmnt->mnt_list.unlink();
			old_rootmnt->mnt_list.init();
		}
		mntput(old_rootmnt); // the tree's reference
		mntput(old_rootmnt); // ours: the mount goes, and its superblock with it
		err = ioctl_by_bdev(bd, BLKFLSBUF, 0);
		blkdev_put(bd, bdev_fs);
	} else {
		mntput(old_rootmnt);
	}
	dput(parent_point);
	mntput(parent_mnt);
	kfree(new_devname);
	if (err) {
		printk(KERN_ERR "error %d\n", err);
		return error;
	}
	printk("okay\n");
	return 0;
}
