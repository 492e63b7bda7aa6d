// Mounts: the mount records with their references, the mount hash that finds the mount on
// (parent mount, mount point), grafting, detaching and unmounting subtrees, /proc/mounts, and
// rootfs, the filesystem at the root of the tree. The tree changes under mount_sem.
#include <asm/irq_leaf.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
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
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/user.h>

#include "cache_rules.h"

// Taken before a directory's i_zombie, as graft_tree's callers, do_move_mount and sys_pivot_root
// do; the other order could deadlock against them.
DECLARE_MUTEX(mount_sem);
vfsmount *root_vfsmnt;
// A ring with this node as its head, linking to itself while empty. graft_tree adds at the tail,
// so /proc/mounts shows mounts in the order they were grafted.
list_node vfsmntlist = {&vfsmntlist, &vfsmntlist};

namespace {

kmem_cache *mnt_cache;
list_node *mount_hashtable;
u32 hash_bits, hash_mask;

} // namespace

// A mount's count changes in a masked stretch that changes nothing else in Status, so it
// writes back the Status it read.
vfsmount *mntget(vfsmount *mnt)
{
	if (mnt) {
		irq_leaf_guard g;
		mnt->mnt_count++;
	}
	return mnt;
}

// The result has a count of 1, the caller's reference, and list nodes that link to themselves.
// Superblock, root and parent are still null and must be filled in before the last mntput, which
// uses the first two.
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
		// A failed copy of the name does not fail the mount: mnt_devname stays null and
		// show_vfsmnt prints "none".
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

namespace {

// The release at a mount's last put. Out of line, so that the usual put has no frame.
__attribute__((noinline)) void mntput_last(vfsmount *mnt)
{
	// Read first, because free_vfsmnt gives the record back before the superblock is let go. The
	// root dentry is put before kill_super, so this mount no longer holds on to the filesystem's
	// tree by then.
	super_block *sb = mnt->mnt_sb;
	dput(mnt->mnt_root);
	free_vfsmnt(mnt);
	kill_super(sb);
}

} // namespace

void mntput(vfsmount *mnt)
{
	if (!mnt)
		return;
	{
		// Decrement and test form one masked stretch, so a single caller sees the count reach
		// zero. The guard ends before mntput_last, which does far more work than belongs in that
		// stretch.
		irq_leaf_guard g;
		if (--mnt->mnt_count)
			return;
	}
	mntput_last(mnt);
}

void mnt_init(unsigned long mempages)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0, cache_line_align, nullptr,
				      nullptr);
	if (!mnt_cache)
		panic("Cannot create vfsmount cache");
	// One chain for every 16 pages: 65536 pages ask for 4096 nodes, or 32768 bytes at 8 bytes a
	// node. If no block of that order is free, smaller ones are tried, and only the failure of a
	// single page is fatal.
	unsigned order = table_order((mempages >> 4) * sizeof(list_node));
	unsigned long table;
	while (!(table = __get_free_pages(gfp_atomic, order)) && order)
		order--;
	if (!table)
		panic("Failed to allocate mount hash table\n");
	mount_hashtable = reinterpret_cast<list_node *>(table);
	// The largest power of two of chains that fits the block.
	u32 entries = 1;
	// Testing entries * 2 stops the loop at the last power that fits. One page of 8-byte nodes
	// holds 512, so hash_mask is 511; masking picks a chain only because the count is a power of
	// two.
	while (entries * 2 <= (4096ul << order) / sizeof(list_node))
		entries *= 2;
	hash_bits = log2_of(entries);
	hash_mask = entries - 1;
	printk("Mount-cache hash table entries: %d (order: %ld, %ld bytes)\n", (int)entries,
	       (long)order, 4096l << order);
	for (u32 i = 0; i < entries; i++)
		mount_hashtable[i].init();
	// Comes last, since a mount record can be allocated only once mnt_cache exists.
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
	// The chain depends on both addresses, so a mount whose parent or mount point changes must
	// leave its old chain and enter a new one, as detach_mnt and attach_mnt do.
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
	// A chain also holds mounts of other pairs, so parent and mount point are both compared.
	// attach_mnt links at the front, so of two mounts on one pair the newer is found. The result
	// carries no new reference; do_add_mount takes one itself.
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
	// A mount that is its own parent is the top of its tree. For one that was detached or not yet
	// grafted, the climb ends at another top than root_vfsmnt, and the answer is false.
	while (mnt->mnt_parent != mnt)
		mnt = mnt->mnt_parent;
	return mnt == root_vfsmnt;
}

// The child owns a reference on its parent and on the mount point, so a mount with others below it
// is busy for do_umount. The child's own count does not change here; where the tree needs a
// reference, as in graft_tree, the caller sees to it.
void attach_mnt(vfsmount *mnt, dentry *d, vfsmount *parent)
{
	mnt->mnt_parent = mntget(parent);
	mnt->mnt_mountpoint = dget(d);
	mnt->mnt_hash.link_after(mnt_chain(parent, d));
	mnt->mnt_child.link_after(&parent->mnt_mounts);
	d->d_mounted++;
}

// The two references that attach_mnt took pass to the caller, who must dput and mntput them. mnt
// is left as its own parent, the mark of a mount attached nowhere, and its own count stays as it
// was.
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

// A pre-order walk without recursion: the first child, else the next sibling, else the sibling of
// the nearest ancestor that has one. For root with children a and b, and c below a, it gives root,
// a, c, b and null. Testing for root before looking at siblings keeps the walk inside the subtree.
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
	// Each mount of a superblock counts in s_active, because mntput_last calls kill_super once for
	// each mount.
	sb->s_active++;
	mnt->mnt_sb = sb;
	mnt->mnt_flags = old->mnt_flags;
	mnt->mnt_root = dget(root);
	// No second dget for the mount point: while a mount is its own parent, this field carries no
	// reference, and umount_tree does not put it.
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	return mnt;
}

// Takes mnt and the mounts below it out of the tree and drops one reference on each, the one the
// tree held. A mount that is still in use disappears from the tree but lives on until its last
// mntput.
void umount_tree(vfsmount *mnt)
{
	list_node kill = {&kill, &kill};
	// Reverse pre-order: children before their parents.
	for (vfsmount *p = mnt; p; p = next_mnt(p, mnt)) {
		// The mounts are collected before any is detached, because detach_mnt breaks the child
		// links that next_mnt follows. This also takes them off vfsmntlist.
		p->mnt_list.unlink();
		p->mnt_list.link_after(&kill);
	}
	while (!kill.empty()) {
		vfsmount *p = of_mntlist(kill.next);
		p->mnt_list.unlink();
		p->mnt_list.init();
		// False for the top of a copy that was never grafted: it has no mount point or parent to
		// give back.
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
	// p is the source mount copied last and q is its copy; both move through their trees in step.
	// The copies are strung on the mnt_list ring of res, where graft_tree picks them up.
	vfsmount *res = clone_mnt(mnt, d);
	if (!res)
		return nullptr;
	// Copied without a reference, as res is its own parent until attach_mnt sets the field anew.
	res->mnt_mountpoint = mnt->mnt_mountpoint;
	vfsmount *p = mnt, *q = res;
	for (vfsmount *r = mnt->mnt_mounts.empty() ? nullptr : of_child(mnt->mnt_mounts.next); r;
	     r = next_mnt(r, mnt)) {
		// Climb the copy in step with the source, to the copy of r's parent.
		while (p != r->mnt_parent) {
			// If c below a was copied last and b below the root comes next, p climbs from c over a
			// to the root. q does the same among the copies and ends at the mount that b's copy
			// hangs from.
			p = p->mnt_parent;
			q = q->mnt_parent;
		}
		p = r;
		vfsmount *parent = q;
		q = clone_mnt(p, p->mnt_root);
		if (!q) {
			// The copies made so far are attached below res already, so this one call releases
			// them all.
			umount_tree(res);
			return nullptr;
		}
		q->mnt_list.link_before(&res->mnt_list);
		attach_mnt(q, p->mnt_mountpoint, parent);
	}
	return res;
}

// The refusals all come before attach_mnt, so after an error mnt is still unattached and the
// caller must release it. Success adds a reference for the tree, and the caller still has to put
// its own.
int graft_tree(vfsmount *mnt, dentry *d, vfsmount *parent)
{
	if (mnt->mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;
	if (S_ISDIR(d->d_inode->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
		return -ENOTDIR;
	// vfs_rmdir tests d_mounted and sets S_DEAD under the same semaphore, so the directory cannot
	// be removed between these tests and the attach.
	semaphore_guard g(&d->d_inode->i_zombie);
	if (d->d_inode->i_flags & S_DEAD)
		return -ENOENT;
	if (!d->is_root() && !d->hashed())
		return -ENOENT;
	attach_mnt(mnt, d, parent);
	// The mount, then those copy_tree linked to it, at the tail of the grafted list.
	list_node *n = mnt->mnt_list.next;
	// The ring has no head. For mnt, b and c, unlinking mnt leaves b and c linked; b moves to the
	// global list, c then links to itself, and that clears others after c has moved too.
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
	// The tree and the asker hold one reference each, so a third means that the mount is in use.
	// No semaphore is taken, so the answer can be out of date at once.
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
		// A filesystem that is read-only already needs no remount, and the call succeeds.
		if (!(sb->s_flags & MS_RDONLY))
			retval = do_remount_sb(sb, MS_RDONLY, nullptr);
		up_write(&sb->s_umount);
		return retval;
	}
	semaphore_guard g(&mount_sem);
	// The tree's reference and the caller's: nobody else is inside.
	if (mnt->mnt_count != 2 && !(flags & MNT_DETACH))
		return -EBUSY;
	// Another unmount may have detached the mount while this one waited for mount_sem. umount_tree
	// leaves mnt_list empty, so there is nothing more to do.
	if (!mnt->mnt_list.empty())
		umount_tree(mnt);
	return 0;
}

int do_add_mount(dentry *d, vfsmount *mnt, const char *type, int flags, int mnt_flags,
		 const char *name, void *data)
{
	// Made before mount_sem is taken, so a slow device does not hold up other changes to the tree.
	vfsmount *newmnt = do_kern_mount(type, flags, name, data);
	if (is_err(newmnt))
		return ptr_err(newmnt);
	semaphore_guard g(&mount_sem);
	// The loop below moves away from the caller's pair, so it works on references of its own; the
	// caller releases the originals.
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
		// A filesystem may be mounted in several places, but not directly on top of its own root:
		// the same device mounted twice on one directory gives EBUSY the second time.
		if (!(mnt->mnt_sb == newmnt->mnt_sb && is_root_of(d, mnt))) {
			newmnt->mnt_flags = mnt_flags;
			err = graft_tree(newmnt, d, mnt);
		}
	}
	dput(d);
	mntput(mnt);
	// Drops the reference from creation. After success the tree's reference keeps the mount; after
	// a failure this is the last one and the new mount goes away.
	mntput(newmnt);
	return err;
}

// --- /proc/mounts -----------------------------------------------------------------------------

namespace {

void *m_start(seq_file *, s64 *pos)
{
	// Held until m_stop, even when null is returned, so the list cannot change between the lines
	// of one stretch of output. The position counts mounts from the head: 0 is the first and 2 the
	// third.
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

// The characters that separate fields and lines, and the backslash that begins an escape. Without
// this, a space in a path would split one field into two.
const char mount_escapes[] = " \t\n\\";

int show_vfsmnt(seq_file *m, void *v)
{
	auto *mnt = static_cast<vfsmount *>(v);
	unsigned long page = __get_free_page(gfp_kernel);
	if (!page)
		return -ENOMEM;
	fs_struct *fs = current->fs;
	// path points into the page, so the page is freed only after the line is written. A task
	// without an fs_struct passes a null root.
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

// With no method but lookup, changes fail in the generic calls: vfs_create ends with EACCES and
// vfs_mkdir with EPERM at the latest.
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
		// Without a root dentry nobody else owns the inode, so it is put here; after a success the
		// dentry holds it.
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
	// check_mnt compares the top of a tree with this mount, so it must be set before the first
	// mount call.
	root_vfsmnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
	if (is_err(root_vfsmnt))
		panic("can't allocate root vfsmount");
}

// --- the mount calls --------------------------------------------------------------------------

namespace {

int mount_is_safe()
{
	return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int do_remount(lookup_state *nd, int flags, int mnt_flags, void *data)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Only the root of a mount in the tree can be remounted, not a directory inside it.
	if (!check_mnt(nd->mnt) || nd->dentry != nd->mnt->mnt_root)
		return -EINVAL;
	super_block *sb = nd->mnt->mnt_sb;
	down_write(&sb->s_umount);
	int err = do_remount_sb(sb, flags, data);
	// The superblock's flags are shared by all mounts of the filesystem, while mnt_flags belong to
	// this one. They change only when the superblock accepted its part.
	if (!err)
		nd->mnt->mnt_flags = (u32)mnt_flags;
	up_write(&sb->s_umount);
	return err;
}

int do_loopback(lookup_state *nd, const char *old_name, bool recurse)
{
	int err = mount_is_safe();
	if (err)
		return err;
	if (!old_name || !*old_name)
		return -EINVAL;
	lookup_state old_nd;
	err = path_init(old_name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &old_nd) ? path_walk(old_name, &old_nd) : 0;
	if (err)
		return err;
	{
		semaphore_guard g(&mount_sem);
		err = -EINVAL;
		// The target must be in the tree. The source must be too for a recursive copy, which reads
		// the mounts below it.
		if (check_mnt(nd->mnt) && (!recurse || check_mnt(old_nd.mnt))) {
			err = -ENOMEM;
			vfsmount *mnt = recurse ? copy_tree(old_nd.mnt, old_nd.dentry)
						: clone_mnt(old_nd.mnt, old_nd.dentry);
			if (mnt) {
				err = graft_tree(mnt, nd->dentry, nd->mnt);
				// A refused copy is still a tree of its own, which umount_tree takes apart. A
				// grafted one has the tree's reference, so only the one from creation is put.
				if (err)
					umount_tree(mnt);
				else
					mntput(mnt);
			}
		}
	}
	path_release(&old_nd);
	return err;
}

int do_move_mount(lookup_state *nd, const char *old_name)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!old_name || !*old_name)
		return -EINVAL;
	lookup_state old_nd;
	int err = path_init(old_name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &old_nd)
			  ? path_walk(old_name, &old_nd)
			  : 0;
	if (err)
		return err;
	dentry *parent_point = nullptr;
	vfsmount *parent_mnt = nullptr;
	{
		semaphore_guard g(&mount_sem);
		// Goes up to the topmost mount on the target. nd is changed in place, and do_mount later
		// releases whatever it then holds.
		while (nd->dentry->d_mounted && follow_down(&nd->mnt, &nd->dentry))
			;
		err = -EINVAL;
		if (check_mnt(nd->mnt) && check_mnt(old_nd.mnt)) {
			inode *target = nd->dentry->d_inode;
			semaphore_guard z(&target->i_zombie);
			err = -ENOENT;
			if (!(target->i_flags & S_DEAD) && (nd->dentry->is_root() || nd->dentry->hashed())) {
				err = -EINVAL;
				// The source must be the root of a mount that has a parent to be detached from,
				// and source and target must both be directories or both not.
				if (old_nd.dentry == old_nd.mnt->mnt_root &&
				    old_nd.mnt->mnt_parent != old_nd.mnt &&
				    S_ISDIR(target->i_mode) == S_ISDIR(old_nd.dentry->d_inode->i_mode)) {
					err = 0;
					// Climbs from the target to the top of the tree. Meeting the moved mount on
					// the way means that the target lies inside it: moving /mnt to /mnt/sub would
					// make the mount its own ancestor.
					for (vfsmount *p = nd->mnt; p->mnt_parent != p; p = p->mnt_parent)
						if (p == old_nd.mnt)
							err = -ELOOP;
					if (nd->mnt == old_nd.mnt)
						err = -ELOOP;
					if (!err) {
						detach_mnt(old_nd.mnt, &parent_point, &parent_mnt);
						attach_mnt(old_nd.mnt, nd->dentry, nd->mnt);
					}
				}
			}
		}
	}
	// Set only when the move was made. The old parent's references are put after both semaphores
	// are released, as a last put can do a lot of work.
	if (parent_point) {
		dput(parent_point);
		mntput(parent_mnt);
	}
	path_release(&old_nd);
	return err;
}

// A copy of a user option block in a fresh page: up to a page, or to the top of user space,
// stopping at the first fault; the rest of the page zeroed. Null stays null.
int copy_mount_options(const void *data, unsigned long *where)
{
	*where = 0;
	if (!data)
		return 0;
	unsigned long page = __get_free_page(gfp_kernel);
	if (!page)
		return -ENOMEM;
	unsigned long addr = reinterpret_cast<unsigned long>(data);
	unsigned long size = 4096;
	// For data at 0x7fff7f00 only 0x100 bytes lie below the limit, so 256 are copied and the
	// remaining 3840 are zeroed further down.
	if (addr < 0x7fff8000ul && 0x7fff8000ul - addr < size)
		size = 0x7fff8000ul - addr;
	unsigned long left = copy_from_user(reinterpret_cast<void *>(page), user_ptr<const void>(data), size);
	// A faulting copy zeroes the rest itself; only what came counts.
	if (left == size) {
		free_page(page);
		return -EFAULT;
	}
	if (size < 4096)
		memset(reinterpret_cast<char *>(page) + size, 0, 4096 - size);
	*where = page;
	return 0;
}

} // namespace

long do_mount(char *dev_name, char *dir_name, char *type_page, unsigned long flags, void *data_page)
{
	// An old calling convention marks the flags with a magic value in these bits; it is removed so
	// that it is not taken for options.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	// The names are used as strings, so a zero must come within the page; a block copied from user
	// space can fill it without one.
	if (!dir_name || !*dir_name || !memchr(dir_name, 0, 4096))
		return -EINVAL;
	if (dev_name && !memchr(dev_name, 0, 4096))
		return -EINVAL;
	int mnt_flags = 0;
	// These three options belong to the single mount, so they move to mnt_flags and are then
	// cleared from the flags meant for the superblock.
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV);
	lookup_state nd;
	int retval = path_init(dir_name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd) ? path_walk(dir_name, &nd) : 0;
	if (retval)
		return retval;
	// If several of these flags are set, remount wins over bind and bind over move.
	if (flags & MS_REMOUNT)
		retval = do_remount(&nd, (int)(flags & ~MS_REMOUNT), mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&nd, dev_name, flags & MS_REC);
	else if (flags & MS_MOVE)
		retval = do_move_mount(&nd, dev_name);
	else
		retval = do_add_mount(nd.dentry, nd.mnt, type_page, (int)flags, mnt_flags, dev_name,
				      data_page);
	path_release(&nd);
	return retval;
}

extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type,
			  unsigned long flags, const void *data)
{
	unsigned long type_page, dev_page, data_page;
	// copy_mount_options sets the page to 0 for a null argument and on failure, so the cleanup can
	// tell what there is to free. The labels undo the steps in reverse, and a failure jumps past
	// the steps not reached.
	int retval = copy_mount_options(type, &type_page);
	if (retval < 0)
		return retval;
	char *dir_page = getname(reinterpret_cast<unsigned long>(dir_name));
	retval = (int)ptr_err(dir_page);
	if (is_err(dir_page))
		goto out1;
	retval = copy_mount_options(dev_name, &dev_page);
	if (retval < 0)
		goto out2;
	retval = copy_mount_options(data, &data_page);
	if (retval < 0)
		goto out3;
	retval = (int)do_mount(reinterpret_cast<char *>(dev_page), dir_page,
			       reinterpret_cast<char *>(type_page), flags,
			       reinterpret_cast<void *>(data_page));
	if (data_page)
		free_page(data_page);
out3:
	if (dev_page)
		free_page(dev_page);
out2:
	putname(dir_page);
out1:
	if (type_page)
		free_page(type_page);
	return retval;
}

extern "C" long sys_umount(const char *name, int flags)
{
	lookup_state nd;
	int retval = __user_walk(name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd);
	if (retval)
		return retval;
	retval = -EINVAL;
	if (nd.dentry == nd.mnt->mnt_root && check_mnt(nd.mnt)) {
		retval = -EPERM;
		if (capable(CAP_SYS_ADMIN)) {
			vfsmount *mnt = nd.mnt;
			// Only the dentry is put here. do_umount expects a count of exactly 2, the tree's
			// reference and this one. The mntput afterwards is then the last, so the superblock is
			// released when mount_sem is no longer held.
			dput(nd.dentry);
			// The caller's reference stays until the unmount is done.
			retval = do_umount(mnt, flags);
			mntput(mnt);
			return retval;
		}
	}
	path_release(&nd);
	return retval;
}

extern "C" long sys_oldumount(const char *name)
{
	return sys_umount(name, 0);
}

// --- pivot_root -------------------------------------------------------------------------------

namespace {

void replace_pair(dentry **d, vfsmount **mnt, dentry *new_d, vfsmount *new_mnt)
{
	// The new pair is referenced and stored before the old one is put, so the fields do not point
	// to something already released.
	dentry *old_d = *d;
	vfsmount *old_mnt = *mnt;
	*d = dget(new_d);
	*mnt = mntget(new_mnt);
	dput(old_d);
	mntput(old_mnt);
}

// Every task whose root or working directory is the old pair gets the new one.
void chroot_fs_refs(dentry *old_root, vfsmount *old_mnt, dentry *new_root, vfsmount *new_mnt)
{
	task *p = &init_task;
	// The tasks form a ring, so the test comes at the end: init_task is handled too and stops the
	// loop when it comes round again.
	do {
		fs_struct *fs = p->fs;
		if (fs) {
			fs->count++; // held while the pairs change, as the task may exit meanwhile
			if (fs->root == old_root && fs->rootmnt == old_mnt)
				replace_pair(&fs->root, &fs->rootmnt, new_root, new_mnt);
			if (fs->pwd == old_root && fs->pwdmnt == old_mnt)
				replace_pair(&fs->pwd, &fs->pwdmnt, new_root, new_mnt);
			put_fs_struct(fs);
		}
		p = p->next_task;
	} while (p != &init_task);
}

bool hashed_or_root(dentry *d)
{
	return d->hashed() || d->is_root();
}

} // namespace

extern "C" long sys_pivot_root(const char *new_root, const char *put_old)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	lookup_state new_nd, old_nd;
	const u32 dir_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_POSITIVE;
	int error = __user_walk(new_root, dir_flags, &new_nd);
	if (error)
		return error;
	if (!check_mnt(new_nd.mnt)) {
		path_release(&new_nd);
		return -EINVAL;
	}
	error = __user_walk(put_old, dir_flags, &old_nd);
	if (error) {
		path_release(&new_nd);
		return error;
	}
	fs_struct *fs = current->fs;
	// References of this call's own, because chroot_fs_refs replaces the pair in fs and drops what
	// fs held while both are still needed below.
	vfsmount *root_mnt = mntget(fs->rootmnt);
	dentry *root = dget(fs->root);
	{
		semaphore_guard g(&mount_sem);
		// Keeps put_old from being removed between the tests and the attach, as in graft_tree.
		semaphore_guard z(&old_nd.dentry->d_inode->i_zombie);
		error = -EINVAL;
		if (!check_mnt(root_mnt))
			goto out;
		error = -ENOENT;
		if ((new_nd.dentry->d_inode->i_flags & S_DEAD) || !hashed_or_root(new_nd.dentry) ||
		    !hashed_or_root(old_nd.dentry))
			goto out;
		error = -EBUSY;
		// With put_old on the current root mount, that mount would be attached below itself. With
		// the new root there, no other mount would be left to take its place.
		if (new_nd.mnt == root_mnt || old_nd.mnt == root_mnt)
			goto out;
		error = -EINVAL;
		if (root != root_mnt->mnt_root || new_nd.dentry != new_nd.mnt->mnt_root)
			goto out;
		// put-old must lie under the new root.
		if (old_nd.mnt == new_nd.mnt) {
			if (!is_subdir(old_nd.dentry, new_nd.dentry))
				goto out;
		} else {
			vfsmount *p = old_nd.mnt;
			// Finds the mount on the way to put_old that sits directly on the new root's mount.
			// With mounts on /n/a and /n/a/b and put_old on the latter, p ends at /n/a. Reaching
			// the top of the tree first means that put_old is elsewhere.
			while (p->mnt_parent != new_nd.mnt) {
				if (p->mnt_parent == p)
					goto out;
				p = p->mnt_parent;
			}
			if (!is_subdir(p->mnt_mountpoint, new_nd.dentry))
				goto out;
		}
		{
			dentry *parent_point, *root_point;
			vfsmount *parent_mnt, *root_parent;
			// Both mounts are detached first. The old root then goes onto put_old, and the new
			// root takes the place the old one left, root_point in root_parent. The references
			// from detach_mnt keep these alive in between.
			detach_mnt(new_nd.mnt, &parent_point, &parent_mnt);
			detach_mnt(root_mnt, &root_point, &root_parent);
			attach_mnt(root_mnt, old_nd.dentry, old_nd.mnt);
			attach_mnt(new_nd.mnt, root_point, root_parent);
			chroot_fs_refs(root, root_mnt, new_nd.dentry, new_nd.mnt);
			// attach_mnt took its own references of the points and parents.
			dput(parent_point);
			mntput(parent_mnt);
			dput(root_point);
			mntput(root_parent);
		}
		error = 0;
	out:;
	}
	// The label out lies inside the block, so both semaphores are released before these puts, on
	// the failure paths too.
	dput(root);
	mntput(root_mnt);
	path_release(&old_nd);
	path_release(&new_nd);
	return error;
}
