// In-kernel tests of what the root mount tries: the "rootfstype=" list as given, and without it
// every registered type that needs a device, in registration order; and the hold a superblock
// read from a block device keeps on it (what the root mount's counts rest on).
#include "ktest.h"

#include <tavro/blkdev.h>
#include <tavro/bootopt.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/page.h>
#include <tavro/rwsem.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {
super_block *never_read(super_block *, void *, int)
{
	return nullptr;
}
fs_type dev_a = {"rootdev_a", FS_REQUIRES_DEV, never_read, nullptr, nullptr, {}};
fs_type nodev = {"rootnodev", 0, never_read, nullptr, nullptr, {}};
fs_type dev_b = {"rootdev_b", FS_REQUIRES_DEV, never_read, nullptr, nullptr, {}};

// The names of a type list, joined with '|', or null when the page holds no terminated list.
const char *joined(const char *page, char *out, unsigned room)
{
	unsigned n = 0;
	for (const char *p = page; *p; p += strlen(p) + 1) {
		if ((unsigned)(p - page) >= PAGE_SIZE)
			return nullptr;
		n += snprintf(out + n, room - n, "%s%s", n ? "|" : "", p);
	}
	return out;
}
} // namespace

KTEST(root_mount_type_list_given)
{
	auto *page = static_cast<char *>(kmalloc(PAGE_SIZE, gfp_kernel));
	KT_EXPECT(page);
	if (!page)
		return;
	struct {
		const char *option;
		const char *names;
	} cases[] = {
		{"ext2,proc", "ext2|proc"},
		{"ext2", "ext2"},
		{"proc,ext2,", "proc|ext2"},
		{"a,,b", "a"}, // an empty name ends the list
	};
	static char option[32], out[64];
	for (auto &c : cases) {
		strcpy(option, c.option);
		KT_EXPECT_EQ(fs_names_setup(option), 1);
		memset(page, 0x55, PAGE_SIZE);
		get_fs_names(page);
		const char *got = joined(page, out, sizeof(out));
		if (!got || strcmp(got, c.names))
			ktest_fail(__FILE__, __LINE__, "rootfstype=%s: %s", c.option, got ? got : "?");
	}
	KT_EXPECT_EQ(fs_names_setup(nullptr), 1);
	kfree(page);
}

KTEST(root_mount_type_list_of_registered_device_types)
{
	auto *page = static_cast<char *>(kmalloc(PAGE_SIZE, gfp_kernel));
	KT_EXPECT(page);
	if (!page)
		return;
	KT_EXPECT_EQ(register_filesystem(&dev_a), 0);
	KT_EXPECT_EQ(register_filesystem(&nodev), 0);
	KT_EXPECT_EQ(register_filesystem(&dev_b), 0);
	memset(page, 0x55, PAGE_SIZE);
	get_fs_names(page);
	static char out[256];
	const char *got = joined(page, out, sizeof(out));
	KT_EXPECT(got);
	if (got) {
		const char *a = strstr(got, "rootdev_a"), *b = strstr(got, "rootdev_b");
		KT_EXPECT(a && b && a < b);
		KT_EXPECT(!strstr(got, "rootnodev"));
		KT_EXPECT(!strstr(got, "bdev")); // the block devices' own type mounts nowhere
		// Every name is a registered type that needs a device.
		for (const char *p = page; *p; p += strlen(p) + 1) {
			fs_type *t = get_fs_type(p);
			if (!t || !(t->fs_flags & FS_REQUIRES_DEV))
				ktest_fail(__FILE__, __LINE__, "%s is no device type", p);
		}
	}
	KT_EXPECT_EQ(unregister_filesystem(&dev_a), 0);
	KT_EXPECT_EQ(unregister_filesystem(&nodev), 0);
	KT_EXPECT_EQ(unregister_filesystem(&dev_b), 0);
	kfree(page);
}

namespace {
constexpr unsigned held_major = 241; // no driver has it
const bd_op held_ops = {};
bool refuse_read;
super_block *held_read_super(super_block *sb, void *, int)
{
	if (refuse_read)
		return nullptr;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	inode *root = new_inode(sb);
	if (!root)
		return nullptr;
	root->i_mode = S_IFDIR | 0755;
	sb->s_root = d_alloc_root(root);
	return sb->s_root ? sb : nullptr;
}
fs_type held_type = {"rootheld", FS_REQUIRES_DEV, held_read_super, nullptr, nullptr, {}};
} // namespace

// A refused read releases the caller's open of the device; a superblock read keeps it and
// takes a reference of its own, both released when the superblock goes.
KTEST(root_mount_superblock_holds_its_device)
{
	KT_EXPECT_EQ(register_blkdev(held_major, "rootheld", &held_ops), 0);
	KT_EXPECT_EQ(register_filesystem(&held_type), 0);
	kdev dev = MKDEV(held_major, 3);
	bdev *bd = bdget(dev);
	KT_EXPECT(bd);
	if (!bd) {
		unregister_filesystem(&held_type);
		unregister_blkdev(held_major, "rootheld");
		return;
	}
	KT_EXPECT_EQ(blkdev_get(bd, FMODE_READ, 0, bdev_fs), 0); // the caller's own open
	s32 count = bd->bd_count;
	KT_EXPECT_EQ(bd->bd_openers, 1);

	bd->bd_count++;
	KT_EXPECT_EQ(blkdev_get(bd, FMODE_READ, 0, bdev_fs), 0);
	refuse_read = true;
	KT_EXPECT(read_super(dev, bd, &held_type, MS_RDONLY, nullptr) == nullptr);
	KT_EXPECT_EQ(bd->bd_openers, 1);
	KT_EXPECT_EQ(bd->bd_count, count);

	bd->bd_count++;
	KT_EXPECT_EQ(blkdev_get(bd, FMODE_READ, 0, bdev_fs), 0);
	refuse_read = false;
	super_block *sb = read_super(dev, bd, &held_type, MS_RDONLY, nullptr);
	KT_EXPECT(sb);
	if (sb) {
		KT_EXPECT(sb->s_bdev == bd);
		KT_EXPECT_EQ(bd->bd_openers, 2);
		KT_EXPECT_EQ(bd->bd_count, count + 2);
		up_write(&sb->s_umount);
		kill_super(sb);
		KT_EXPECT_EQ(bd->bd_openers, 1);
		KT_EXPECT_EQ(bd->bd_count, count + 1);
		bdput(bd); // the superblock's own reference has no other holder left
	}
	KT_EXPECT_EQ(bd->bd_count, count);
	blkdev_put(bd, bdev_fs); // the caller's open, and the reference of bdget
	KT_EXPECT_EQ(unregister_filesystem(&held_type), 0);
	KT_EXPECT_EQ(unregister_blkdev(held_major, "rootheld"), 0);
}
