// Figures of ext2 with warm caches: an open and a close of a three-component name, and a
// 4096-byte read of a cached file, copy included, on the "files" test image written into RAM
// disk 1 and mounted read-only; names from kernel memory, walked from the mount's root.
#include "ext2_image_fixture.h"
#include "kbench.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <abi/stat.h>
#include <asm/irqflags.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/namei.h>

namespace {

// The test filesystem in the tree, with a node of RAM disk 1 and a mount point.
struct grafted {
	explicit grafted(namespace_fixture &ns) : mnt(ns.mnt)
	{
		{
			semaphore_guard g(&mount_sem);
			graft_tree(mnt, root_vfsmnt->mnt_root, root_vfsmnt);
		}
		sys_mknod("/ram1", S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, 1));
		sys_mkdir("/mnt", 0755);
	}
	~grafted()
	{
		semaphore_guard g(&mount_sem);
		umount_tree(mnt);
	}
	vfsmount *mnt;
};

// The image mounted on /mnt, which is the working directory meanwhile.
struct ext2_mounted {
	namespace_fixture ns;
	grafted tree{ns};
	ram_image img{1, "/ram1", "files"};
	bool ok = img.ok && sys_mount("/ram1", "/mnt", "ext2", MS_MGC_VAL | MS_RDONLY, nullptr) == 0 &&
		  sys_chdir("/mnt") == 0;
	~ext2_mounted()
	{
		sys_chdir("/");
		sys_umount("/mnt", 0);
	}
};

} // namespace

KBENCH(ext2_open_close_three_components_warm)
{
	ext2_mounted m;
	// The first round warms the caches; a name that cannot be opened gives the figure 0.
	long fd = m.ok ? sys_open("sub/deeper/file", O_RDONLY, 0) : -1;
	if (fd < 0)
		return 0;
	sys_close((unsigned)fd);
	return kbench_calls(256, [] { sys_close((unsigned)sys_open("sub/deeper/file", O_RDONLY, 0)); });
}

KBENCH(ext2_read_4k_cached)
{
	ext2_mounted m;
	static char buf[4096];
	// "odd" has 4097 bytes: its first page is a whole one.
	long fd = m.ok ? sys_open("odd", O_RDONLY, 0) : -1;
	if (fd < 0)
		return 0;
	file *f = current->files->fd[fd];
	s64 pos = 0;
	u32 figure = 0;
	if (f->f_op->read(f, buf, sizeof(buf), &pos) == (long)sizeof(buf)) {
		irq_guard g;
		figure = kbench_calls(64, [&] {
			s64 at = 0;
			f->f_op->read(f, buf, sizeof(buf), &at);
		});
	}
	sys_close((unsigned)fd);
	return figure;
}
