// In-kernel tests of filesystem types, superblocks and mounts, on test-only filesystem types
// registered here: the registry's rules and texts, anonymous devices, kernel mounts of a
// per-mount and a single-instance type, a failing read_super, remount checks, the release of a
// superblock with an inode still held, grafting onto the rootfs root, /proc/mounts lines,
// unmounting, and copying a tree.
#include "ktest.h"
#include "vfs_fixture.h"

#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/seq_file.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

int put_supers, remounts, read_supers;
bool fail_read;

const sops tfs_ops = {
	.put_super = [](super_block *) { put_supers++; },
	.statfs =
		[](super_block *, statfs *b) {
			b->f_bfree = 123;
			b->f_ffree = 45;
			return 0;
		},
	.remount_fs =
		[](super_block *, int *, char *) {
			remounts++;
			return 0;
		},
};

super_block *tfs_read_super(super_block *sb, void *, int)
{
	read_supers++;
	if (fail_read)
		return nullptr;
	sb->s_op = &tfs_ops;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	inode *root = new_inode(sb);
	root->i_mode = S_IFDIR | 0755;
	sb->s_root = d_alloc_root(root);
	return sb;
}

fs_type tfs_type = {"testfs", 0, tfs_read_super, nullptr, nullptr, {}};
fs_type tfs_single = {"testsingle", FS_SINGLE, tfs_read_super, nullptr, nullptr, {}};
fs_type tfs_dup_name = {"testfs", 0, tfs_read_super, nullptr, nullptr, {}};
fs_type tfs_dev = {"testdev", FS_REQUIRES_DEV, tfs_read_super, nullptr, nullptr, {}};

void setup_types()
{
	static bool done;
	if (done)
		return;
	done = true;
	register_filesystem(&tfs_type);
	register_filesystem(&tfs_single);
}

bool on_super_blocks(super_block *sb)
{
	for (list_node *n = super_blocks.next; n != &super_blocks; n = n->next)
		if (n == &sb->s_list)
			return true;
	return false;
}

KTEST(fs_type_registry_rules_and_texts)
{
	setup_types();
	KT_EXPECT_EQ(register_filesystem(&tfs_type), -EBUSY);     // already registered
	KT_EXPECT_EQ(register_filesystem(&tfs_dup_name), -EBUSY); // a name in use
	KT_EXPECT_EQ(register_filesystem(nullptr), -EINVAL);
	KT_EXPECT_EQ(register_filesystem(&tfs_dev), 0);
	KT_EXPECT(get_fs_type("testfs") == &tfs_type);
	KT_EXPECT(get_fs_type("testf") == nullptr);
	static char page[4096];
	int len = get_filesystem_list(page);
	KT_EXPECT_EQ(len, (int)strlen(page));
	// rootfs, bdev, proc, sockfs, tmpfs, pipefs, ext2 and devpts first (registered at boot),
	// then the test types in registration order.
	const char *expect = "nodev\trootfs\nnodev\tbdev\nnodev\tproc\nnodev\tsockfs\nnodev\ttmpfs\n"
			     "nodev\tpipefs\n"
			     "\text2\nnodev\tdevpts\nnodev\ttestfs\n"
			     "nodev\ttestsingle\n\ttestdev\n";
	if (strcmp(page, expect))
		ktest_fail(__FILE__, __LINE__, "filesystems: %s", page);
	KT_EXPECT_EQ(sys_sysfs(3, 0, 0), 11);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	char name[16];
	KT_EXPECT_EQ(sys_sysfs(2, 9, (unsigned long)name), 0);
	KT_EXPECT(!strcmp(name, "testsingle"));
	KT_EXPECT_EQ(sys_sysfs(2, 11, (unsigned long)name), -EINVAL);
	// A kernel address with the user limit: refused before anything is written.
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_sysfs(2, 0, 0x80000000), -EFAULT);
	set_fs(old);
	KT_EXPECT_EQ(sys_sysfs(4, 0, 0), -EINVAL);
	KT_EXPECT_EQ(unregister_filesystem(&tfs_dev), 0);
	KT_EXPECT_EQ(unregister_filesystem(&tfs_dev), -EINVAL);
	KT_EXPECT(tfs_dev.next == nullptr);
	KT_EXPECT_EQ(sys_sysfs(3, 0, 0), 10);
}

KTEST(fs_anonymous_devices_run_out_after_255)
{
	kdev taken[256];
	int n = 0;
	while (n < 256 && (taken[n] = get_unnamed_dev()))
		n++;
	// rootfs, the bdev filesystem, proc, sockfs, tmpfs, pipefs and devpts hold one each
	// already.
	KT_EXPECT_EQ(n, 248);
	setup_types();
	vfsmount *mnt = kern_mount(&tfs_type);
	KT_EXPECT_EQ(ptr_err(mnt), -EMFILE);
	for (int i = 0; i < n; i++)
		put_unnamed_dev(taken[i]);
	u32 start = log_end;
	put_unnamed_dev(taken[0]);
	KT_EXPECT_EQ(count_in_log(start, "VFS: put_unnamed_dev: freeing unused device 00:08"), 1);
	put_unnamed_dev(MKDEV(3, 1)); // not anonymous: ignored
	KT_EXPECT_EQ(count_in_log(start, "put_unnamed_dev"), 1);
}

KTEST(fs_kernel_mount_and_its_release)
{
	setup_types();
	put_supers = read_supers = 0;
	vfsmount *mnt = kern_mount(&tfs_type);
	KT_EXPECT(!is_err(mnt));
	if (is_err(mnt))
		return;
	super_block *sb = mnt->mnt_sb;
	KT_EXPECT(on_super_blocks(sb));
	KT_EXPECT(sb->s_flags & MS_ACTIVE);
	KT_EXPECT_EQ(sb->s_count, S_BIAS);
	KT_EXPECT_EQ(sb->s_active, 1);
	KT_EXPECT(mnt->mnt_root == sb->s_root && mnt->mnt_parent == mnt);
	KT_EXPECT(!strcmp(mnt->mnt_devname, "testfs"));
	KT_EXPECT_EQ(MAJOR(sb->s_dev), 0);
	KT_EXPECT(sb->s_dev != 0);
	// A second mount of a per-mount type is another instance.
	vfsmount *other = kern_mount(&tfs_type);
	KT_EXPECT(other->mnt_sb != sb);
	KT_EXPECT_EQ(read_supers, 2);
	kdev dev = sb->s_dev;
	mntput(other);
	mntput(mnt);
	KT_EXPECT_EQ(put_supers, 2);
	// The device went back: the next instance gets it again.
	KT_EXPECT_EQ(get_unnamed_dev(), dev);
	put_unnamed_dev(dev);
}

KTEST(fs_failed_read_super_leaves_nothing)
{
	setup_types();
	kdev next = get_unnamed_dev();
	put_unnamed_dev(next);
	fail_read = true;
	vfsmount *mnt = kern_mount(&tfs_type);
	fail_read = false;
	KT_EXPECT_EQ(ptr_err(mnt), -EINVAL);
	KT_EXPECT(tfs_type.fs_supers.empty());
	KT_EXPECT_EQ(get_unnamed_dev(), next);
	put_unnamed_dev(next);
	KT_EXPECT_EQ(ptr_err(do_kern_mount("nosuchfs", 0, "x", nullptr)), -ENODEV);
	KT_EXPECT_EQ(ptr_err(do_kern_mount(nullptr, 0, "x", nullptr)), -EINVAL);
	KT_EXPECT_EQ(ptr_err(do_kern_mount("testdev", 0, "/dev/x", nullptr)), -ENODEV);
}

KTEST(fs_single_instance_is_shared_and_remounted)
{
	setup_types();
	remounts = read_supers = put_supers = 0;
	vfsmount *a = kern_mount(&tfs_single);
	vfsmount *b = kern_mount(&tfs_single);
	KT_EXPECT(a->mnt_sb == b->mnt_sb);
	KT_EXPECT_EQ(read_supers, 1);
	KT_EXPECT_EQ(remounts, 1);
	KT_EXPECT_EQ(a->mnt_sb->s_active, 2);
	mntput(b);
	KT_EXPECT_EQ(put_supers, 0);
	mntput(a);
	KT_EXPECT_EQ(put_supers, 1);
	KT_EXPECT(tfs_single.fs_supers.empty());
}

KTEST(fs_remount_checks)
{
	setup_types();
	vfsmount *mnt = kern_mount(&tfs_type);
	super_block *sb = mnt->mnt_sb;
	// A regular file open for writing keeps it writable.
	inode *i = new_inode(sb);
	i->i_mode = S_IFREG | 0644;
	hashed_name n = {reinterpret_cast<const unsigned char *>("f"), 1, 0};
	dentry *d = d_alloc(sb->s_root, &n);
	d_instantiate(d, i);
	file *f = get_empty_filp();
	f->f_dentry = d;
	f->f_mode = FMODE_WRITE;
	file_move(f, &sb->s_files);
	KT_EXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr), -EBUSY);
	KT_EXPECT(!(sb->s_flags & MS_RDONLY));
	f->f_mode = FMODE_READ;
	// Only the remount bits change.
	KT_EXPECT_EQ(do_remount_sb(sb, MS_RDONLY | MS_NOSUID | MS_NOATIME, nullptr), 0);
	KT_EXPECT_EQ(sb->s_flags & (MS_RDONLY | MS_NOSUID | MS_NOATIME),
		     MS_RDONLY | MS_NOATIME);
	KT_EXPECT_EQ(do_remount_sb(sb, 0, nullptr), 0);
	KT_EXPECT(!(sb->s_flags & MS_RDONLY));
	f->f_dentry = nullptr;
	fput(f);
	dput(d);
	mntput(mnt);
}

KTEST(fs_busy_inode_after_unmount_is_reported_and_kept)
{
	setup_types();
	vfsmount *mnt = kern_mount(&tfs_type);
	super_block *sb = mnt->mnt_sb;
	inode *held = iget(sb, 99);
	u32 start = log_end;
	mntput(mnt);
	KT_EXPECT_EQ(count_in_log(start, "VFS: Busy inodes after unmount."), 1);
	// The inode and its superblock are still there for their holder.
	KT_EXPECT(held->i_sb == sb);
	KT_EXPECT(sb->s_count > 0);
	KT_EXPECT(!on_super_blocks(sb));
	KT_EXPECT_EQ(held->i_ino, 99);
	int nr = inodes_stat[0];
	iput(held); // the filesystem is gone: freed now, without calling into it
	KT_EXPECT_EQ(inodes_stat[0], nr - 1);
}

KTEST(fs_ustat_reports_free_blocks_and_inodes)
{
	setup_types();
	vfsmount *mnt = kern_mount(&tfs_type);
	kdev dev = mnt->mnt_sb->s_dev;
	u32 rec[5];
	memset(rec, 0xff, sizeof(rec));
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_ustat(dev, (unsigned long)rec), 0);
	KT_EXPECT(rec[0] == 123 && rec[1] == 45 && !rec[2] && !rec[3] && !rec[4]);
	KT_EXPECT_EQ(sys_ustat(MKDEV(0, 250), (unsigned long)rec), -EINVAL);
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_ustat(dev, 0x80000000), -EFAULT);
	set_fs(old);
	// The rootfs instance has no statfs operation.
	KT_EXPECT_EQ(sys_ustat(root_vfsmnt->mnt_sb->s_dev, (unsigned long)rec), -ENOSYS);
	mntput(mnt);
}

KTEST(fs_invalidate_device_drops_the_caches_and_reports_busy)
{
	setup_types();
	vfsmount *mnt = kern_mount(&tfs_type);
	super_block *sb = mnt->mnt_sb;
	inode *held = iget(sb, 5);
	iput(iget(sb, 6));
	int nr = inodes_stat[0];
	// A mounted filesystem is always busy: its root dentry holds the root inode.
	KT_EXPECT_EQ(invalidate_device(sb->s_dev, 1), 1);
	KT_EXPECT_EQ(inodes_stat[0], nr - 1); // inode 6 went, the held one stays
	iput(held);
	KT_EXPECT_EQ(invalidate_device(sb->s_dev, 0), 1);
	KT_EXPECT_EQ(inodes_stat[0], nr - 2);
	KT_EXPECT_EQ(invalidate_device(MKDEV(0, 250), 0), 0); // no filesystem on it
	mntput(mnt);
}

// The /proc/mounts text, read through the sequence file.
int read_mounts(char *buf, int size)
{
	file f{};
	seq_open(&f, &mounts_op);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int n = 0;
	for (long r; (r = seq_read(&f, buf + n, size - 1 - n, &f.f_pos)) > 0;)
		n += r;
	set_fs(old);
	buf[n] = 0;
	seq_release(nullptr, &f);
	return n;
}

KTEST(mount_graft_list_and_unmount)
{
	setup_types();
	vfsmount *mnt = do_kern_mount("testfs", 0, "my dev", nullptr);
	KT_EXPECT(!is_err(mnt));
	mnt->mnt_flags = MNT_NODEV;
	{
		semaphore_guard g(&mount_sem);
		KT_EXPECT_EQ(graft_tree(mnt, root_vfsmnt->mnt_root, root_vfsmnt), 0);
	}
	KT_EXPECT(lookup_mnt(root_vfsmnt, root_vfsmnt->mnt_root) == mnt);
	KT_EXPECT(check_mnt(mnt));
	KT_EXPECT_EQ(root_vfsmnt->mnt_root->d_mounted, 1);
	static char text[1024];
	read_mounts(text, sizeof(text));
	if (strcmp(text, "my\\040dev / testfs rw,nodev 0 0\n"))
		ktest_fail(__FILE__, __LINE__, "mounts: %s", text);
	// The tree's reference and ours: it can go. One more holder: busy, unless detached.
	mntget(mnt);
	KT_EXPECT_EQ(do_umount(mnt, 0), -EBUSY);
	mntput(mnt);
	KT_EXPECT_EQ(do_umount(mnt, 0), 0);
	KT_EXPECT(lookup_mnt(root_vfsmnt, root_vfsmnt->mnt_root) == nullptr);
	KT_EXPECT_EQ(root_vfsmnt->mnt_root->d_mounted, 0);
	KT_EXPECT_EQ(mnt->mnt_count, 1);
	read_mounts(text, sizeof(text));
	KT_EXPECT(text[0] == 0);
	mntput(mnt);
}

KTEST(mount_add_refuses_the_same_superblock_on_its_root_and_nomount_types)
{
	setup_types();
	vfsmount *a = kern_mount(&tfs_single);
	{
		semaphore_guard g(&mount_sem);
		KT_EXPECT_EQ(graft_tree(a, root_vfsmnt->mnt_root, root_vfsmnt), 0);
	}
	// The single instance again, on the root of its own mount: busy.
	KT_EXPECT_EQ(do_add_mount(a->mnt_root, a, "testsingle", 0, 0, "again", nullptr), -EBUSY);
	// On the rootfs root, now covered by a: goes on top of a, which is its own root.
	KT_EXPECT_EQ(do_add_mount(root_vfsmnt->mnt_root, root_vfsmnt, "testsingle", 0, 0, "again",
				  nullptr),
		     -EBUSY);
	// A type users cannot mount.
	vfsmount *r = do_kern_mount("rootfs", 0, "r", nullptr);
	KT_EXPECT(!is_err(r));
	{
		semaphore_guard g(&mount_sem);
		KT_EXPECT_EQ(graft_tree(r, a->mnt_root, a), -EINVAL);
	}
	mntput(r);
	// A directory onto a regular file.
	hashed_name n = {reinterpret_cast<const unsigned char *>("file"), 4, 0};
	dentry *f = d_alloc(a->mnt_root, &n);
	inode *fi = new_inode(a->mnt_sb);
	fi->i_mode = S_IFREG | 0644;
	d_instantiate(f, fi);
	d_rehash(f);
	vfsmount *b = kern_mount(&tfs_type);
	{
		semaphore_guard g(&mount_sem);
		KT_EXPECT_EQ(graft_tree(b, f, a), -ENOTDIR);
	}
	mntput(b);
	dput(f);
	KT_EXPECT_EQ(do_umount(a, MNT_DETACH), 0);
	mntput(a);
}

KTEST(mount_copy_tree_copies_the_submounts)
{
	setup_types();
	vfsmount *a = kern_mount(&tfs_type);
	dentry *sub = test_child(a->mnt_root, "sub");
	vfsmount *b = kern_mount(&tfs_type);
	attach_mnt(b, sub, a);
	KT_EXPECT(next_mnt(a, a) == b);
	KT_EXPECT(next_mnt(b, a) == nullptr);
	vfsmount *copy = copy_tree(a, a->mnt_root);
	KT_EXPECT(copy != nullptr && copy != a);
	KT_EXPECT(copy->mnt_sb == a->mnt_sb);
	vfsmount *child = lookup_mnt(copy, sub);
	KT_EXPECT(child != nullptr && child->mnt_sb == b->mnt_sb && child->mnt_parent == copy);
	KT_EXPECT_EQ(sub->d_mounted, 2);
	umount_tree(copy);
	KT_EXPECT_EQ(sub->d_mounted, 1);
	KT_EXPECT(lookup_mnt(a, sub) == b);
	// b's mount point keeps sub; the tree's teardown releases b and then a.
	dput(sub);
	umount_tree(a);
}

} // namespace
