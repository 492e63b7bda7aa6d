// The hand-made filesystem instance of the cache tests (vfs_fixture.h).
#include "vfs_fixture.h"

#include <tavro/dcache.h>

// Builds a superblock, dentries and a mount by hand: test_super comes first, then test_root on it,
// then names under that root or a mount of it. The operations that test_super installs add to one
// global set of counters, which no function here resets, so a test zeroes them or compares
// differences. free_test_super comes last, as it releases the structure alone.
vfs_counts vfs_calls;
void (*vfs_read_hook)(inode *i);

namespace {

const sops test_sops = {
	.read_inode =
		[](inode *i) {
			vfs_calls.read_inode++;
			i->i_mode = S_IFREG | 0644;
			i->i_size = i->i_ino;
			if (vfs_read_hook)
				vfs_read_hook(i);
		},
	.write_inode = [](inode *, int) { vfs_calls.write_inode++; },
	.put_inode = [](inode *) { vfs_calls.put_inode++; },
	.delete_inode =
		[](inode *i) {
			vfs_calls.delete_inode++;
			clear_inode(i);
		},
	.clear_inode = [](inode *) { vfs_calls.clear_inode++; },
};

// The result points into s, so s must outlive it.
hashed_name name_of(const char *s)
{
	auto *p = reinterpret_cast<const unsigned char *>(s);
	u32 len = strlen(s);
	return {p, len, full_name_hash(p, len)};
}

} // namespace

super_block *test_super()
{
	auto *sb = static_cast<super_block *>(kmalloc(sizeof(super_block), gfp_kernel));
	memset(sb, 0, sizeof(*sb));
	sb->s_list.init();
	sb->s_dirty.init();
	sb->s_locked_inodes.init();
	sb->s_files.init();
	sb->s_instances.init();
	init_rwsem(&sb->s_umount);
	init_MUTEX(&sb->s_lock);
	sb->s_op = &test_sops;
	sb->s_flags = MS_ACTIVE;
	sb->s_blocksize = 1024;
	// The shift matching s_blocksize, 1 << 10 = 1024; change both together.
	sb->s_blocksize_bits = 10;
	sb->s_count = S_BIAS;
	sb->s_active = 1;
	return sb;
}

void free_test_super(super_block *sb)
{
	kfree(sb);
}

dentry *test_child(dentry *parent, const char *name, u16 mode)
{
	hashed_name n = name_of(name);
	dentry *d = d_alloc(parent, &n);
	inode *i = new_inode(parent->d_sb);
	i->i_mode = mode;
	// Done before hashing, so that no lookup finds the name still negative.
	d_instantiate(d, i);
	d_rehash(d);
	return d;
}

dentry *test_negative(dentry *parent, const char *name)
{
	hashed_name n = name_of(name);
	dentry *d = d_alloc(parent, &n);
	d_rehash(d);
	return d;
}

dentry *test_root(super_block *sb)
{
	inode *i = new_inode(sb);
	i->i_mode = S_IFDIR | 0755;
	dentry *root = d_alloc_root(i);
	sb->s_root = root;
	return root;
}

vfsmount *test_mount(dentry *root)
{
	vfsmount *mnt = alloc_vfsmnt("test");
	mnt->mnt_root = dget(root);
	// Borrowed: only mnt_root takes a reference here.
	mnt->mnt_mountpoint = root;
	mnt->mnt_parent = mnt;
	mnt->mnt_sb = root->d_sb;
	mnt->mnt_sb->s_active++; // the mount's own, dropped by its last mntput
	return mnt;
}
