// Mounts: the mount records with their references, and the mount hash that finds the mount on
// (parent mount, mount point). The tree changes under mount_sem.
#include <asm/irqflags.h>
#include <tavro/dcache.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

#include "cache_rules.h"

DECLARE_MUTEX(mount_sem);
vfsmount *root_vfsmnt;
list_node vfsmntlist = {&vfsmntlist, &vfsmntlist};

namespace {

kmem_cache *mnt_cache;
list_node *mount_hashtable;
u32 hash_bits, hash_mask;

} // namespace

vfsmount *mntget(vfsmount *mnt)
{
	if (mnt) {
		irq_guard g;
		mnt->mnt_count++;
	}
	return mnt;
}

vfsmount *alloc_vfsmnt(const char *name)
{
	auto *mnt = static_cast<vfsmount *>(kmem_cache_alloc(mnt_cache, gfp_kernel));
	if (!mnt)
		return nullptr;
	memset(mnt, 0, sizeof(*mnt));
	mnt->mnt_count = 1;
	mnt->mnt_hash.init();
	mnt->mnt_child.init();
	mnt->mnt_mounts.init();
	mnt->mnt_list.init();
	if (name) {
		size_t size = strlen(name) + 1;
		char *copy = static_cast<char *>(kmalloc(size, gfp_kernel));
		if (copy) {
			memcpy(copy, name, size);
			mnt->mnt_devname = copy;
		}
	}
	return mnt;
}

void free_vfsmnt(vfsmount *mnt)
{
	kfree(mnt->mnt_devname);
	kmem_cache_free(mnt_cache, mnt);
}

void mntput(vfsmount *mnt)
{
	if (!mnt)
		return;
	{
		irq_guard g;
		if (--mnt->mnt_count)
			return;
	}
	super_block *sb = mnt->mnt_sb;
	dput(mnt->mnt_root);
	free_vfsmnt(mnt);
	deactivate_super(sb);
}

void mnt_init(unsigned long mempages)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0, cache_line_align, nullptr,
				      nullptr);
	if (!mnt_cache)
		panic("Cannot create vfsmount cache");
	unsigned order = table_order((mempages >> 4) * sizeof(list_node));
	unsigned long table;
	while (!(table = __get_free_pages(gfp_atomic, order)) && order)
		order--;
	if (!table)
		panic("Failed to allocate mount hash table\n");
	mount_hashtable = reinterpret_cast<list_node *>(table);
	// The largest power of two of chains that fits the block.
	u32 entries = 1;
	while (entries * 2 <= (4096ul << order) / sizeof(list_node))
		entries *= 2;
	hash_bits = log2_of(entries);
	hash_mask = entries - 1;
	printk("Mount-cache hash table entries: %d (order: %ld, %ld bytes)\n", (int)entries,
	       (long)order, 4096l << order);
	for (u32 i = 0; i < entries; i++)
		mount_hashtable[i].init();
	init_mount_tree();
}
