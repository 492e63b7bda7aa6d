// In-kernel tests of the mount calls by path, on the test-only filesystem of namefs_fixture.h
// grafted into the mount tree: new mounts, unmounting with its busy and root checks, bind,
// move with its loop check, remount read-only, the mount flags, and the capability they need;
// binds onto and of regular files, and the force and detach flags of unmounting.
#include "ktest.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/user.h>

namespace {

// The fixture's instance grafted onto the rootfs root, so that it is in the tree.
struct in_tree {
	namespace_fixture ns;
	in_tree()
	{
		semaphore_guard g(&mount_sem);
		graft_tree(ns.mnt, root_vfsmnt->mnt_root, root_vfsmnt);
	}
	~in_tree()
	{
		semaphore_guard g(&mount_sem);
		umount_tree(ns.mnt);
	}
};

vfsmount *mount_of(const char *name)
{
	lookup_state nd;
	if (user_path_walk(name, &nd))
		return nullptr;
	vfsmount *mnt = nd.mnt;
	path_release(&nd);
	return mnt;
}

bool exists(const char *name)
{
	lookup_state nd;
	if (user_path_walk(name, &nd))
		return false;
	path_release(&nd);
	return true;
}

KTEST(mount_new_umount_and_busy)
{
	in_tree t;
	KT_EXPECT_EQ(sys_mkdir("/m", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/file", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_mount("none", "/m", "namefs", MS_MGC_VAL, nullptr), 0);
	vfsmount *m = mount_of("/m");
	KT_EXPECT(m && m != t.ns.mnt && m->mnt_parent == t.ns.mnt);
	KT_EXPECT_EQ(sys_mkdir("/m/inner", 0755), 0);
	KT_EXPECT_EQ(sys_mount("none", "/file", "namefs", 0, nullptr), -ENOTDIR);
	KT_EXPECT_EQ(sys_mount("none", "/m", "nosuchfs", 0, nullptr), -ENODEV);
	KT_EXPECT_EQ(sys_mount("none", "", "namefs", 0, nullptr), -ENOENT);
	// Unmounting: only the root of a mount; not while it is in use.
	KT_EXPECT_EQ(sys_umount("/m/inner", 0), -EINVAL);
	long fd = sys_open("/m/inner", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_umount("/m", 0), -EBUSY);
	sys_close((unsigned)fd);
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_umount("/m", 0), -EPERM);
		KT_EXPECT_EQ(sys_mount("none", "/m", "namefs", 0, nullptr), -EPERM);
	}
	KT_EXPECT_EQ(sys_oldumount("/m"), 0);
	KT_EXPECT(!exists("/m/inner"));
	KT_EXPECT(mount_of("/m") == t.ns.mnt);
}

KTEST(mount_bind_move_and_remount)
{
	in_tree t;
	KT_EXPECT_EQ(sys_mkdir("/src", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/src/x", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/b", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/c", 0755), 0);
	// Bind: the same directory seen at a second place.
	KT_EXPECT_EQ(sys_mount("/src", "/b", nullptr, MS_BIND, nullptr), 0);
	KT_EXPECT(exists("/b/x"));
	KT_EXPECT_EQ(sys_mount(nullptr, "/b", nullptr, MS_BIND, nullptr), -EINVAL);
	// Move it; not under itself.
	KT_EXPECT_EQ(sys_mount("/b", "/b/x", nullptr, MS_MOVE, nullptr), -ELOOP);
	KT_EXPECT_EQ(sys_mount("/b", "/c", nullptr, MS_MOVE, nullptr), 0);
	KT_EXPECT(exists("/c/x"));
	KT_EXPECT(mount_of("/b") == t.ns.mnt && mount_of("/c") != t.ns.mnt);
	KT_EXPECT_EQ(sys_mount("/src", "/b", nullptr, MS_MOVE, nullptr), -EINVAL); // not a mount root
	KT_EXPECT_EQ(sys_umount("/c", 0), 0);
	KT_EXPECT(!exists("/c/x"));
	// A new mount with flags, then remounted read-only.
	KT_EXPECT_EQ(sys_mount("none", "/c", "namefs", MS_NODEV, nullptr), 0);
	KT_EXPECT_EQ(mount_of("/c")->mnt_flags, MNT_NODEV);
	KT_EXPECT_EQ(sys_mknod("/c/tty", S_IFCHR | 0666, 0x0500), 0);
	lookup_state nd;
	KT_EXPECT_EQ(open_namei("/c/tty", 1, 0, &nd), -EACCES); // no devices on this mount
	KT_EXPECT_EQ(sys_mount("none", "/c", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
	KT_EXPECT(mount_of("/c")->mnt_sb->s_flags & MS_RDONLY);
	KT_EXPECT_EQ(mount_of("/c")->mnt_flags, 0);
	KT_EXPECT_EQ(sys_mkdir("/c/new", 0755), -EROFS);
	KT_EXPECT_EQ(sys_mount("none", "/b", nullptr, MS_REMOUNT, nullptr), -EINVAL); // not a root
	KT_EXPECT_EQ(sys_umount("/c", 0), 0);
}

KTEST(mount_pivot_root_and_back)
{
	in_tree t;
	KT_EXPECT_EQ(sys_mkdir("/new", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/outside", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/marker", 0755), 0);
	KT_EXPECT_EQ(sys_mount("none", "/new", "namefs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_mkdir("/new/old", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/new/back", 0755), 0);
	vfsmount *inner = mount_of("/new");
	// Put-old on the current root's mount, then on a mount that is not under the new root.
	KT_EXPECT_EQ(sys_pivot_root("/new", "/outside"), -EBUSY);
	KT_EXPECT_EQ(sys_mount("none", "/outside", "namefs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_pivot_root("/new", "/outside"), -EINVAL);
	KT_EXPECT_EQ(sys_umount("/outside", 0), 0);
	KT_EXPECT_EQ(sys_pivot_root("/marker", "/new/old"), -EBUSY); // the new root on the root's mount
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_pivot_root("/new", "/new/old"), -EPERM);
	}
	KT_EXPECT_EQ(sys_pivot_root("/new", "/new/old"), 0);
	// The task's root moved with it; the old root is reached under /old.
	KT_EXPECT(current->fs->rootmnt == inner && current->fs->root == inner->mnt_root);
	KT_EXPECT(exists("/old/marker") && exists("/back"));
	KT_EXPECT(mount_of("/old") == t.ns.mnt);
	// And back, the other way round; then the visiting mount goes.
	KT_EXPECT_EQ(sys_pivot_root("/old", "/old/outside"), 0);
	KT_EXPECT(current->fs->rootmnt == t.ns.mnt);
	KT_EXPECT(exists("/marker") && exists("/outside/back"));
	KT_EXPECT_EQ(sys_umount("/outside", 0), 0);
	KT_EXPECT(!exists("/outside/back"));
}

// The test filesystem's operations with an umount_begin that counts its calls.
int umount_begins;
sops counting_ops;

KTEST(mount_binds_of_files_and_the_unmount_flags)
{
	in_tree t;
	KT_EXPECT_EQ(sys_mkdir("/d", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/d/x", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/file", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_mknod("/file2", S_IFREG | 0644, 0), 0);
	// A directory and a file do not cover each other, either way round; a file covers a file.
	KT_EXPECT_EQ(sys_mount("/d", "/file", nullptr, MS_BIND, nullptr), -ENOTDIR);
	KT_EXPECT_EQ(sys_mount("/file", "/d", nullptr, MS_BIND, nullptr), -ENOTDIR);
	KT_EXPECT(mount_of("/file") == t.ns.mnt && mount_of("/d") == t.ns.mnt);
	KT_EXPECT_EQ(sys_mount("/file", "/file2", nullptr, MS_BIND, nullptr), 0);
	vfsmount *fm = mount_of("/file2");
	KT_EXPECT(fm && fm != t.ns.mnt && !S_ISDIR(fm->mnt_root->d_inode->i_mode));
	KT_EXPECT_EQ(sys_umount("/file2", 0), 0);
	KT_EXPECT(mount_of("/file2") == t.ns.mnt);

	// The magic in the top half is dropped: 0xC0ED0001 is a read-only mount.
	KT_EXPECT_EQ(sys_mount("none", "/d", "namefs", MS_MGC_VAL | MS_RDONLY, nullptr), 0);
	vfsmount *m = mount_of("/d");
	KT_EXPECT(m && m != t.ns.mnt && (m->mnt_sb->s_flags & MS_RDONLY));
	KT_EXPECT_EQ(sys_mount("none", "/d", nullptr, MS_REMOUNT, nullptr), 0);
	KT_EXPECT_EQ(sys_mkdir("/d/inner", 0755), 0);

	// The force flag tells the filesystem first, busy or not; the busy mount stays.
	counting_ops = *m->mnt_sb->s_op;
	counting_ops.umount_begin = [](super_block *) { umount_begins++; };
	m->mnt_sb->s_op = &counting_ops;
	umount_begins = 0;
	long fd = sys_open("/d/inner", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_umount("/d", MNT_FORCE), -EBUSY);
	KT_EXPECT_EQ(umount_begins, 1);
	KT_EXPECT_EQ(sys_umount("/d", 0), -EBUSY);
	KT_EXPECT_EQ(umount_begins, 1);
	KT_EXPECT(mount_of("/d") == m);
	// Detached while busy: gone from the tree, the open directory still usable.
	KT_EXPECT_EQ(sys_umount("/d", MNT_DETACH), 0);
	KT_EXPECT(mount_of("/d") == t.ns.mnt && exists("/d/x") && !exists("/d/inner"));
	KT_EXPECT_EQ(sys_fchdir((unsigned)fd), 0);
	KT_EXPECT_EQ(sys_mkdir("deeper", 0755), 0);
	KT_EXPECT_EQ(sys_chdir("/"), 0);
	sys_close((unsigned)fd);
}

} // namespace
