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

int __init change_root(kdev new_root_dev, const char *put_old)
{
	static const char old_name[] = "/dev/root.old";
	auto *new_devname = static_cast<char *>(kmalloc(sizeof(old_name), gfp_kernel));
	if (new_devname)
		memcpy(new_devname, old_name, sizeof(old_name));
	vfsmount *old_rootmnt = mntget(current->fs->rootmnt);

	// A device filesystem mounted on the old root's /dev goes first.
	lookup_state devfs_nd;
	if (path_init("/dev", LOOKUP_FOLLOW | LOOKUP_POSITIVE, &devfs_nd) &&
	    !path_walk("/dev", &devfs_nd)) {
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
