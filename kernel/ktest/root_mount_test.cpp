// In-kernel tests of what the root mount tries: the "rootfstype=" list as given, and without it
// every registered type that needs a device, in registration order.
#include "ktest.h"

#include <tavro/bootopt.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/page.h>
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
