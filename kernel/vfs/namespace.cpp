// Mounts: the mount records with their references, the mount hash that finds the mount on
// (parent mount, mount point), grafting, detaching and unmounting subtrees, /proc/mounts, and
// rootfs, the filesystem at the root of the tree. The tree changes under mount_sem.
#include <asm/irqflags.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/page.h>
#include <tavro/sched.h>
#include <tavro/seq_file.h>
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
	kill_super(sb);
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

// --- the tree -------------------------------------------------------------------------------

namespace {

vfsmount *of_hash(list_node *n)
{
	return list<vfsmount, &vfsmount::mnt_hash>::item_of(n);
}
vfsmount *of_child(list_node *n)
{
	return list<vfsmount, &vfsmount::mnt_child>::item_of(n);
}
vfsmount *of_mntlist(list_node *n)
{
	return list<vfsmount, &vfsmount::mnt_list>::item_of(n);
}

list_node *mnt_chain(vfsmount *mnt, dentry *d)
{
	return &mount_hashtable[mnt_hash_bucket(reinterpret_cast<unsigned long>(mnt),
						reinterpret_cast<unsigned long>(d), hash_bits,
						hash_mask)];
}

bool is_root_of(dentry *d, vfsmount *mnt)
{
	return d == mnt->mnt_root;
}

} // namespace

vfsmount *lookup_mnt(vfsmount *mnt, dentry *d)
{
	list_node *head = mnt_chain(mnt, d);
	for (list_node *n = head->next; n != head; n = n->next) {
		vfsmount *p = of_hash(n);
		if (p->mnt_parent == mnt && p->mnt_mountpoint == d)
			return p;
	}
	return nullptr;
}

bool check_mnt(vfsmount *mnt)
{
	while (mnt->mnt_parent != mnt)
		mnt = mnt->mnt_parent;
	return mnt == root_vfsmnt;
}

void attach_mnt(vfsmount *mnt, dentry *d, vfsmount *parent)
{
	mnt->mnt_parent = mntget(parent);
	mnt->mnt_mountpoint = dget(d);
	mnt->mnt_hash.link_after(mnt_chain(parent, d));
	mnt->mnt_child.link_after(&parent->mnt_mounts);
	d->d_mounted++;
}

void detach_mnt(vfsmount *mnt, dentry **old_point, vfsmount **old_parent)
{
	*old_point = mnt->mnt_mountpoint;
	*old_parent = mnt->mnt_parent;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_child.unlink();
	mnt->mnt_child.init();
	mnt->mnt_hash.unlink();
	mnt->mnt_hash.init();
	(*old_point)->d_mounted--;
}

vfsmount *next_mnt(vfsmount *p, vfsmount *root)
{
	if (!p->mnt_mounts.empty())
		return of_child(p->mnt_mounts.next);
	for (;;) {
		if (p == root)
			return nullptr;
		list_node *next = p->mnt_child.next;
		if (next != &p->mnt_parent->mnt_mounts)
			return of_child(next);
		p = p->mnt_parent;
	}
}

vfsmount *clone_mnt(vfsmount *old, dentry *root)
{
	vfsmount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return nullptr;
	super_block *sb = old->mnt_sb;
	sb->s_active++;
	mnt->mnt_sb = sb;
	mnt->mnt_flags = old->mnt_flags;
	mnt->mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	return mnt;
}

void umount_tree(vfsmount *mnt)
{
	list_node kill = {&kill, &kill};
	// Reverse pre-order: children before their parents.
	for (vfsmount *p = mnt; p; p = next_mnt(p, mnt)) {
		p->mnt_list.unlink();
		p->mnt_list.link_after(&kill);
	}
	while (!kill.empty()) {
		vfsmount *p = of_mntlist(kill.next);
		p->mnt_list.unlink();
		p->mnt_list.init();
		if (p->mnt_parent != p) {
			dentry *old_point;
			vfsmount *old_parent;
			detach_mnt(p, &old_point, &old_parent);
			dput(old_point);
			mntput(old_parent);
		}
		mntput(p);
	}
}

vfsmount *copy_tree(vfsmount *mnt, dentry *d)
{
	vfsmount *res = clone_mnt(mnt, d);
	if (!res)
		return nullptr;
	res->mnt_mountpoint = mnt->mnt_mountpoint;
	vfsmount *p = mnt, *q = res;
	for (vfsmount *r = mnt->mnt_mounts.empty() ? nullptr : of_child(mnt->mnt_mounts.next); r;
	     r = next_mnt(r, mnt)) {
		// Climb the copy in step with the source, to the copy of r's parent.
		while (p != r->mnt_parent) {
			p = p->mnt_parent;
			q = q->mnt_parent;
		}
		p = r;
		vfsmount *parent = q;
		q = clone_mnt(p, p->mnt_root);
		if (!q) {
			umount_tree(res);
			return nullptr;
		}
		q->mnt_list.link_before(&res->mnt_list);
		attach_mnt(q, p->mnt_mountpoint, parent);
	}
	return res;
}

int graft_tree(vfsmount *mnt, dentry *d, vfsmount *parent)
{
	if (mnt->mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;
	if (S_ISDIR(d->d_inode->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
		return -ENOTDIR;
	semaphore_guard g(&d->d_inode->i_zombie);
	if (d->d_inode->i_flags & S_DEAD)
		return -ENOENT;
	if (!d->is_root() && !d->hashed())
		return -ENOENT;
	attach_mnt(mnt, d, parent);
	// The mount, then those copy_tree linked to it, at the tail of the grafted list.
	list_node *n = mnt->mnt_list.next;
	bool others = n != &mnt->mnt_list;
	mnt->mnt_list.unlink();
	mnt->mnt_list.link_before(&vfsmntlist);
	while (others) {
		list_node *next = n->next;
		others = next != n; // n is the last of the ring when it links to itself
		n->unlink();
		n->link_before(&vfsmntlist);
		n = next;
	}
	mntget(mnt);
	return 0;
}

int may_umount(vfsmount *mnt)
{
	return mnt->mnt_count > 2 ? -EBUSY : 0;
}

int do_umount(vfsmount *mnt, int flags)
{
	super_block *sb = mnt->mnt_sb;
	if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);
	// The caller's own root is not taken away: it becomes read-only instead.
	if (current->fs && mnt == current->fs->rootmnt && !(flags & MNT_DETACH)) {
		down_write(&sb->s_umount);
		int retval = 0;
		if (!(sb->s_flags & MS_RDONLY))
			retval = do_remount_sb(sb, MS_RDONLY, nullptr);
		up_write(&sb->s_umount);
		return retval;
	}
	semaphore_guard g(&mount_sem);
	// The tree's reference and the caller's: nobody else is inside.
	if (mnt->mnt_count != 2 && !(flags & MNT_DETACH))
		return -EBUSY;
	if (!mnt->mnt_list.empty())
		umount_tree(mnt);
	return 0;
}

int do_add_mount(dentry *d, vfsmount *mnt, const char *type, int flags, int mnt_flags,
		 const char *name, void *data)
{
	vfsmount *newmnt = do_kern_mount(type, flags, name, data);
	if (is_err(newmnt))
		return ptr_err(newmnt);
	semaphore_guard g(&mount_sem);
	d = dget(d);
	mnt = mntget(mnt);
	// Something may have been mounted on the target meanwhile: go to the top of it.
	while (d->d_mounted) {
		vfsmount *above = lookup_mnt(mnt, d);
		if (!above)
			break;
		mntget(above);
		dput(d);
		mntput(mnt);
		mnt = above;
		d = dget(above->mnt_root);
	}
	int err = -EINVAL;
	if (check_mnt(mnt)) {
		err = -EBUSY;
		if (!(mnt->mnt_sb == newmnt->mnt_sb && is_root_of(d, mnt))) {
			newmnt->mnt_flags = mnt_flags;
			err = graft_tree(newmnt, d, mnt);
		}
	}
	dput(d);
	mntput(mnt);
	mntput(newmnt);
	return err;
}

// --- /proc/mounts -----------------------------------------------------------------------------

namespace {

void *m_start(seq_file *, s64 *pos)
{
	down(&mount_sem);
	s64 n = *pos;
	for (list_node *p = vfsmntlist.next; p != &vfsmntlist; p = p->next)
		if (!n--)
			return of_mntlist(p);
	return nullptr;
}

void *m_next(seq_file *, void *v, s64 *pos)
{
	++*pos;
	list_node *next = static_cast<vfsmount *>(v)->mnt_list.next;
	return next == &vfsmntlist ? nullptr : of_mntlist(next);
}

void m_stop(seq_file *, void *)
{
	up(&mount_sem);
}

const char mount_escapes[] = " \t\n\\";

int show_vfsmnt(seq_file *m, void *v)
{
	auto *mnt = static_cast<vfsmount *>(v);
	unsigned long page = __get_free_page(gfp_kernel);
	if (!page)
		return -ENOMEM;
	fs_struct *fs = current->fs;
	char *path = __d_path(mnt->mnt_root, mnt, fs ? fs->root : nullptr,
			      fs ? fs->rootmnt : nullptr, reinterpret_cast<char *>(page), PAGE_SIZE);
	seq_escape(m, mnt->mnt_devname ? mnt->mnt_devname : "none", mount_escapes);
	seq_putc(m, ' ');
	seq_escape(m, path, mount_escapes);
	seq_putc(m, ' ');
	seq_escape(m, mnt->mnt_sb->s_type->name, mount_escapes);
	u32 sflags = mnt->mnt_sb->s_flags;
	seq_puts(m, (sflags & MS_RDONLY) ? " ro" : " rw");
	static const struct {
		u32 flag;
		const char *text;
	} sb_options[] = {{MS_SYNCHRONOUS, ",sync"},
			  {MS_MANDLOCK, ",mand"},
			  {MS_NOATIME, ",noatime"},
			  {MS_NODIRATIME, ",nodiratime"}},
	  mnt_options[] = {{MNT_NOSUID, ",nosuid"}, {MNT_NODEV, ",nodev"}, {MNT_NOEXEC, ",noexec"}};
	for (const auto &o : sb_options)
		if (sflags & o.flag)
			seq_puts(m, o.text);
	for (const auto &o : mnt_options)
		if (mnt->mnt_flags & o.flag)
			seq_puts(m, o.text);
	int err = 0;
	if (mnt->mnt_sb->s_op && mnt->mnt_sb->s_op->show_options)
		err = mnt->mnt_sb->s_op->show_options(m, mnt);
	seq_puts(m, " 0 0\n");
	free_page(page);
	return err;
}

} // namespace

const seq_ops mounts_op = {m_start, m_stop, m_next, show_vfsmnt};

// --- rootfs: the tree's root ------------------------------------------------------------------

namespace {

// Every name looked up in rootfs is absent: the entry is entered negative.
dentry *rootfs_lookup(inode *, dentry *d)
{
	d_instantiate(d, nullptr);
	d_rehash(d);
	return nullptr;
}

const inode_operations rootfs_dir_inode_operations = {.lookup = rootfs_lookup};
const file_operations rootfs_dir_operations = {.read = generic_read_dir,
					       .readdir = dcache_readdir};
const sops rootfs_ops = {};

super_block *rootfs_read_super(super_block *sb, void *, int)
{
	sb->s_op = &rootfs_ops;
	inode *root = new_inode(sb);
	if (!root)
		return nullptr;
	root->i_mode = S_IFDIR | 0555;
	root->i_uid = root->i_gid = 0;
	root->i_op = &rootfs_dir_inode_operations;
	root->i_fop = &rootfs_dir_operations;
	dentry *d = d_alloc_root(root);
	if (!d) {
		iput(root);
		return nullptr;
	}
	sb->s_root = d;
	return sb;
}

fs_type root_fs_type = {"rootfs", FS_NOMOUNT, rootfs_read_super, nullptr, nullptr, {}};

} // namespace

void init_mount_tree()
{
	register_filesystem(&root_fs_type);
	root_vfsmnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
	if (is_err(root_vfsmnt))
		panic("can't allocate root vfsmount");
}
