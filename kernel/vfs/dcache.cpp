// The dentry cache: names found by (parent, name) through one hash table, reference-counted,
// kept on dentry_unused at count 0 until pruning frees them; the path of a dentry and getcwd;
// and the slab caches of the virtual filesystem's records, made once at start-up.
//
// Exclusion: the kernel does not preempt itself and no update of the lists sleeps, so the lists
// and the hash need no lock; counts change with interrupts masked (those stretches change no
// other Status bit, so they write back the Status they read). Releasing an inode (iput or
// the d_iput operation) may sleep: every list update of the entry is finished before it, and
// the pruning loops read the list head again afterwards.
#include <asm/bug.h>
#include <asm/irq_leaf.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

#include "cache_rules.h"
#include "vfs_internal.h"

kmem_cache *names_cachep;
kmem_cache *bh_cachep;
kmem_cache *dentry_cache;

int dentry_stat[6] = {0, 0, 45, 0, 0, 0};

// The unused entries as reclaimable memory for the overcommit check.
unsigned long unused_dentry_pages()
{
	return unused_records_pages(dentry_stat[DSTAT_UNUSED], sizeof(dentry));
}

namespace {

list_node *dentry_hashtable;
u32 d_hash_mask, d_hash_shift;
list_node dentry_unused = {&dentry_unused, &dentry_unused};

dentry *of_lru(list_node *n)
{
	return list<dentry, &dentry::d_lru>::item_of(n);
}
dentry *of_child(list_node *n)
{
	return list<dentry, &dentry::d_child>::item_of(n);
}
dentry *of_hash(list_node *n)
{
	return list<dentry, &dentry::d_hash>::item_of(n);
}
dentry *of_alias(list_node *n)
{
	return list<dentry, &dentry::d_alias>::item_of(n);
}

list_node *d_bucket(dentry *parent, u32 hash)
{
	return &dentry_hashtable[d_hash_bucket(reinterpret_cast<unsigned long>(parent), hash,
					       d_hash_shift, d_hash_mask)];
}

// The entry's inode goes, through the filesystem's d_iput or iput. May sleep.
void dentry_iput(dentry *d)
{
	inode *i = d->d_inode;
	if (!i)
		return;
	d->d_inode = nullptr;
	d->d_alias.unlink();
	d->d_alias.init();
	if (d->d_op && d->d_op->d_iput)
		d->d_op->d_iput(d, i);
	else
		iput(i);
}

// The entry's count goes first, so that the free is a tail call (neither step sleeps).
void free_counted(dentry *d)
{
	dentry_stat[DSTAT_NR]--;
	kmem_cache_free(dentry_cache, d);
}

// d_free of an entry with a release operation or an external name. Out of line, so that the
// usual free has no frame.
__attribute__((noinline)) void d_free_steps(dentry *d)
{
	if (d->d_op && d->d_op->d_release)
		d->d_op->d_release(d);
	if (!d->name_inline())
		kfree(d->d_name.name);
	free_counted(d);
}

void d_free(dentry *d)
{
	if ((d->d_op && d->d_op->d_release) || !d->name_inline())
		d_free_steps(d);
	else
		free_counted(d);
}

// Frees an entry that nobody holds and that is off the unused list; returns its parent, whose
// reference the entry held, or null for a root.
dentry *d_kill(dentry *d)
{
	d->d_child.unlink();
	d->d_child.init();
	dentry_iput(d);
	dentry *parent = d->d_parent;
	d_free(d);
	return parent == d ? nullptr : parent;
}

// Another reference; a cached entry leaves the unused list.
void dget_unused(dentry *d)
{
	if (!d->d_count++) {
		d->d_lru.unlink();
		d->d_lru.init();
		dentry_stat[DSTAT_UNUSED]--;
	}
}

void prune_one_dentry(dentry *d)
{
	d_drop(d);
	dentry *parent = d_kill(d);
	dput(parent);
}

// Moves the unused entries below parent to the tail of dentry_unused, depth first without
// recursion; returns how many. An entry whose last reference d_genocide dropped is not on the
// list yet: it is counted as it joins, so that pruning it leaves dentry-state's count of
// unused entries right (it used to drift below zero with every unmount of a filesystem whose
// entries are pinned).
int select_parent(dentry *parent)
{
	dentry *this_parent = parent;
	list_node *next;
	int found = 0;
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		dentry *d = of_child(next);
		next = next->next;
		if (!d->d_count) {
			if (d->d_lru.empty())
				dentry_stat[DSTAT_UNUSED]++;
			d->d_lru.unlink();
			d->d_lru.link_before(&dentry_unused);
			found++;
		}
		if (!d->d_subdirs.empty()) {
			this_parent = d;
			goto repeat;
		}
	}
	if (this_parent != parent) {
		next = this_parent->d_child.next;
		this_parent = this_parent->d_parent;
		goto resume;
	}
	return found;
}

bool names_equal(dentry *parent, dentry *d, hashed_name *name)
{
	if (parent->d_op && parent->d_op->d_compare)
		return !parent->d_op->d_compare(parent, &d->d_name, name);
	return d->d_name.len == name->len && !memcmp(d->d_name.name, name->name, name->len);
}

// Exchanges the names of two entries. A name lives in the record's inline buffer or in a
// kmalloc block; each entry ends with the other's text, in its own inline buffer when the text
// is short, so that neither points into the other's record.
void switch_names(dentry *d, dentry *target)
{
	bool d_inline = d->name_inline(), t_inline = target->name_inline();
	if (d_inline && t_inline) {
		unsigned char tmp[DNAME_INLINE_LEN];
		memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
		memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
		memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
	} else if (d_inline) {
		memcpy(target->d_iname, d->d_iname, DNAME_INLINE_LEN);
		d->d_name.name = target->d_name.name;
		target->d_name.name = target->d_iname;
	} else if (t_inline) {
		memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
		target->d_name.name = d->d_name.name;
		d->d_name.name = d->d_iname;
	} else {
		const unsigned char *tmp = d->d_name.name;
		d->d_name.name = target->d_name.name;
		target->d_name.name = tmp;
	}
}

template <typename T> void swap_values(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}

} // namespace

// --- references -------------------------------------------------------------------------------

namespace {

// dget's step, inlined where a new entry takes its parent.
__attribute__((always_inline)) inline dentry *dget_held(dentry *d)
{
	irq_leaf_guard g;
	if (!d->d_count)
		BUG(); // only a held or pinned entry may be taken again
	d->d_count++;
	return d;
}

} // namespace

dentry *dget(dentry *d)
{
	return d ? dget_held(d) : d;
}

dentry *dget_locked(dentry *d)
{
	irq_leaf_guard g;
	dget_unused(d);
	return d;
}

namespace {

void dput_parent(dentry *parent);

// The rest of dput once d's count has reached 0. Out of line so that the usual put, of a
// reference that is not the last, saves no registers.
__attribute__((noinline)) void dput_last(dentry *d)
{
	if (!d->d_lru.empty())
		BUG(); // a put on an entry that is already unused
	if (d->d_op && d->d_op->d_delete && d->d_op->d_delete(d)) {
		d_drop(d);
	} else if (d->hashed()) {
		d->d_lru.link_after(&dentry_unused);
		dentry_stat[DSTAT_UNUSED]++;
		return;
	}
	dput_parent(d_kill(d));
}

// The put of the reference a killed entry held on its parent; the parent's last one goes on
// in dput_last. A tail call each way rather than a loop in dput_last: as a loop, the usual
// release (of an entry whose parent stays held) kept the loop's constants in saved registers.
__attribute__((noinline)) void dput_parent(dentry *parent)
{
	if (!parent)
		return;
	{
		irq_leaf_guard g;
		if (--parent->d_count)
			return;
	}
	dput_last(parent);
}

} // namespace

void dput(dentry *d)
{
	if (!d)
		return;
	{
		irq_leaf_guard g;
		if (--d->d_count)
			return;
	}
	dput_last(d);
}

// --- allocation and binding ---------------------------------------------------------------------

dentry *d_alloc(dentry *parent, const hashed_name *name)
{
	auto *d = static_cast<dentry *>(kmem_cache_alloc(dentry_cache, gfp_kernel));
	if (!d)
		return nullptr;
	unsigned char *str = d->d_iname;
	if (name->len >= DNAME_INLINE_LEN) {
		str = static_cast<unsigned char *>(kmalloc(dname_external_size(name->len), gfp_kernel));
		if (!str) {
			kmem_cache_free(dentry_cache, d);
			return nullptr;
		}
	}
	memcpy(str, name->name, name->len);
	str[name->len] = 0;
	d->d_count = 1;
	d->d_flags = 0;
	d->d_vfs_flags = 0;
	d->d_inode = nullptr;
	d->d_parent = nullptr;
	d->d_sb = nullptr;
	d->d_name.name = str;
	d->d_name.len = name->len;
	d->d_name.hash = name->hash;
	d->d_op = nullptr;
	d->d_fsdata = nullptr;
	d->d_mounted = 0;
	d->d_time = 0;
	d->d_hash.init();
	d->d_lru.init();
	d->d_subdirs.init();
	d->d_alias.init();
	if (parent) {
		d->d_parent = dget_held(parent);
		d->d_sb = parent->d_sb;
		d->d_child.link_after(&parent->d_subdirs);
	} else {
		d->d_child.init();
	}
	dentry_stat[DSTAT_NR]++;
	return d;
}

dentry *d_alloc_root(inode *root)
{
	if (!root)
		return nullptr;
	static const hashed_name slash = {reinterpret_cast<const unsigned char *>("/"), 1, 0};
	dentry *d = d_alloc(nullptr, &slash);
	if (d) {
		d->d_sb = root->i_sb;
		d->d_parent = d;
		d_instantiate(d, root);
	}
	return d;
}

void d_instantiate(dentry *d, inode *i)
{
	if (!d->d_alias.empty())
		BUG();
	if (i)
		d->d_alias.link_after(&i->i_dentry);
	d->d_inode = i;
}

dentry *d_lookup(dentry *parent, hashed_name *name)
{
	list_node *head = d_bucket(parent, name->hash);
	for (list_node *n = head->next; n != head; n = n->next) {
		dentry *d = of_hash(n);
		if (d->d_name.hash != name->hash || d->d_parent != parent)
			continue;
		if (!names_equal(parent, d, name))
			continue;
		irq_leaf_guard g;
		dget_unused(d);
		d->d_vfs_flags |= DCACHE_REFERENCED;
		return d;
	}
	return nullptr;
}

void d_rehash(dentry *d)
{
	if (d->hashed())
		BUG();
	d->d_hash.link_after(d_bucket(d->d_parent, d->d_name.hash));
}

void d_drop(dentry *d)
{
	d->d_hash.unlink();
	d->d_hash.init();
}

void d_delete(dentry *d)
{
	// The only holder: the entry stays as a negative one under the same name.
	if (d->d_count == 1) {
		dentry_iput(d);
		return;
	}
	d_drop(d);
}

void d_move(dentry *d, dentry *target)
{
	if (!d->d_inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");
	// The moved entry takes the target's place in the hash; the target goes from it.
	d->d_hash.unlink();
	d->d_hash.link_after(&target->d_hash);
	d_drop(target);
	d->d_child.unlink();
	target->d_child.unlink();
	switch_names(d, target);
	swap_values(d->d_parent, target->d_parent);
	swap_values(d->d_name.len, target->d_name.len);
	swap_values(d->d_name.hash, target->d_name.hash);
	target->d_child.link_after(&target->d_parent->d_subdirs);
	d->d_child.link_after(&d->d_parent->d_subdirs);
}

int d_invalidate(dentry *d)
{
	if (!d->hashed())
		return 0;
	if (!d->d_subdirs.empty())
		shrink_dcache_parent(d);
	// A busy directory stays: someone may be inside it.
	if (d->d_count > 1 && d->d_inode && S_ISDIR(d->d_inode->i_mode))
		return -EBUSY;
	d_drop(d);
	return 0;
}

dentry *d_find_alias(inode *i)
{
	for (list_node *n = i->i_dentry.next; n != &i->i_dentry; n = n->next) {
		dentry *d = of_alias(n);
		if (d->hashed())
			return dget_locked(d);
	}
	return nullptr;
}

void d_prune_aliases(inode *i)
{
restart:
	for (list_node *n = i->i_dentry.next; n != &i->i_dentry; n = n->next) {
		dentry *d = of_alias(n);
		if (!d->d_count) {
			dget_locked(d);
			d_drop(d);
			dput(d);
			goto restart;
		}
	}
}

int d_validate(dentry *d, dentry *parent)
{
	unsigned long addr = reinterpret_cast<unsigned long>(d);
	if (addr < 0x80000000ul || addr > high_memory - sizeof(dentry) || (addr & 15))
		return 0;
	if (d->d_parent != parent)
		return 0;
	list_node *head = d_bucket(parent, d->d_name.hash);
	for (list_node *n = head->next; n != head; n = n->next) {
		if (n == &d->d_hash) {
			irq_leaf_guard g;
			dget_unused(d);
			return 1;
		}
	}
	return 0;
}

u32 find_inode_number(dentry *dir, hashed_name *name)
{
	name->hash = full_name_hash(name->name, name->len);
	if (dir->d_op && dir->d_op->d_hash && dir->d_op->d_hash(dir, name))
		return 0;
	dentry *d = d_lookup(dir, name);
	if (!d)
		return 0;
	u32 ino = d->d_inode ? d->d_inode->i_ino : 0;
	dput(d);
	return ino;
}

int is_subdir(dentry *new_dentry, dentry *old_dentry)
{
	for (dentry *d = new_dentry;; d = d->d_parent) {
		if (d == old_dentry)
			return 1;
		if (d->is_root())
			return 0;
	}
}

int have_submounts(dentry *parent)
{
	dentry *this_parent = parent;
	list_node *next;
	if (parent->d_mounted)
		return 1;
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		dentry *d = of_child(next);
		next = next->next;
		if (d->d_mounted)
			return 1;
		if (!d->d_subdirs.empty()) {
			this_parent = d;
			goto repeat;
		}
	}
	if (this_parent != parent) {
		next = this_parent->d_child.next;
		this_parent = this_parent->d_parent;
		goto resume;
	}
	return 0;
}

void d_genocide(dentry *root)
{
	dentry *this_parent = root;
	list_node *next;
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		dentry *d = of_child(next);
		next = next->next;
		if (!d->hashed() || !d->d_inode)
			continue;
		if (!d->d_subdirs.empty()) {
			this_parent = d;
			goto repeat;
		}
		d->d_count--;
	}
	if (this_parent != root) {
		next = this_parent->d_child.next;
		this_parent->d_count--;
		this_parent = this_parent->d_parent;
		goto resume;
	}
}

// --- pruning ----------------------------------------------------------------------------------

void prune_dcache(int count)
{
	for (;;) {
		list_node *tail = dentry_unused.prev;
		if (tail == &dentry_unused)
			break;
		tail->unlink();
		tail->init();
		dentry *d = of_lru(tail);
		// Looked up since the last pass: one more pass through the list.
		if (d->d_vfs_flags & DCACHE_REFERENCED) {
			d->d_vfs_flags &= ~DCACHE_REFERENCED;
			d->d_lru.link_after(&dentry_unused);
			continue;
		}
		dentry_stat[DSTAT_UNUSED]--;
		if (d->d_count)
			BUG();
		prune_one_dentry(d);
		if (!--count)
			break;
	}
}

void shrink_dcache_sb(super_block *sb)
{
	// The superblock's entries first, ahead of all others.
	for (list_node *n = dentry_unused.next; n != &dentry_unused;) {
		list_node *next = n->next;
		if (of_lru(n)->d_sb == sb) {
			n->unlink();
			n->link_after(&dentry_unused);
		}
		n = next;
	}
restart:
	for (list_node *n = dentry_unused.next; n != &dentry_unused; n = n->next) {
		dentry *d = of_lru(n);
		if (d->d_sb != sb || d->d_count)
			continue;
		dentry_stat[DSTAT_UNUSED]--;
		n->unlink();
		n->init();
		prune_one_dentry(d);
		goto restart; // the list may have changed while the inode went
	}
}

void shrink_dcache_parent(dentry *parent)
{
	while (int found = select_parent(parent))
		prune_dcache(found);
}

int shrink_dcache_memory(int priority, unsigned gfp_mask)
{
	// Reclaim can run before the cache exists: an allocation early in boot, on a machine
	// with little memory, finds nothing to shrink here.
	if (!(gfp_mask & 0x100) || !dentry_cache) // no entry into filesystem code
		return 0;
	prune_dcache(dentry_stat[DSTAT_UNUSED] / priority);
	kmem_cache_shrink(dentry_cache);
	return 0;
}

// --- paths ------------------------------------------------------------------------------------

char *d_path_walk(dentry *d, vfsmount *mnt, dentry *root, vfsmount *rootmnt, char *buffer,
		  int buflen, bool *truncated)
{
	char *end = buffer + buflen;
	*truncated = false;
	*--end = 0;
	buflen--;
	if (!d->is_root() && !d->hashed()) {
		if (buflen < 10) {
			*truncated = true;
			return end;
		}
		buflen -= 10;
		end -= 10;
		memcpy(end, " (deleted)", 10);
	}
	// The slash survives only when no name follows: it does not count against the room.
	char *retval = end - 1;
	*retval = '/';
	for (;;) {
		if (d == root && mnt == rootmnt)
			return retval;
		if (d == mnt->mnt_root || d->is_root()) {
			if (mnt->mnt_parent == mnt)
				break; // the top of the mount tree, outside the caller's root
			d = mnt->mnt_mountpoint;
			mnt = mnt->mnt_parent;
			continue;
		}
		int namelen = d->d_name.len;
		buflen -= namelen + 1;
		if (buflen < 0) {
			*truncated = true;
			return retval;
		}
		end -= namelen;
		memcpy(end, d->d_name.name, namelen);
		*--end = '/';
		retval = end;
		d = d->d_parent;
	}
	// A root named otherwise than "/" (a pseudo-filesystem's) ends on the leading slash.
	int namelen = d->d_name.len;
	buflen -= namelen;
	if (buflen < 0) {
		*truncated = true;
		return retval;
	}
	retval -= namelen - 1;
	memcpy(retval, d->d_name.name, namelen);
	return retval;
}

char *__d_path(dentry *d, vfsmount *mnt, dentry *root, vfsmount *rootmnt, char *buffer, int buflen)
{
	bool truncated;
	return d_path_walk(d, mnt, root, rootmnt, buffer, buflen, &truncated);
}

extern "C" long sys_getcwd(char *ubuf, unsigned long size)
{
	unsigned long page = __get_free_page(gfp_user);
	if (!page)
		return -ENOMEM;
	fs_struct *fs = current->fs;
	dentry *pwd = dget(fs->pwd), *root = dget(fs->root);
	vfsmount *pwdmnt = mntget(fs->pwdmnt), *rootmnt = mntget(fs->rootmnt);
	long error = -ENOENT;
	// A removed working directory has no path.
	if (pwd && (pwd->is_root() || pwd->hashed())) {
		bool truncated;
		char *cwd = d_path_walk(pwd, pwdmnt, root, rootmnt, reinterpret_cast<char *>(page),
					PAGE_SIZE, &truncated);
		if (truncated) {
			error = -ENAMETOOLONG;
		} else {
			unsigned long len = page + PAGE_SIZE - reinterpret_cast<unsigned long>(cwd);
			error = -ERANGE;
			if (len <= size) {
				error = len;
				if (copy_to_user(user_ptr<char>(reinterpret_cast<unsigned long>(ubuf)), cwd,
						 len))
					error = -EFAULT;
			}
		}
	}
	dput(pwd);
	mntput(pwdmnt);
	dput(root);
	mntput(rootmnt);
	free_page(page);
	return error;
}

// --- start-up ---------------------------------------------------------------------------------

void dcache_init(unsigned long mempages)
{
	dentry_cache = kmem_cache_create("dentry_cache", sizeof(dentry), 0, cache_line_align, nullptr,
					 nullptr);
	if (!dentry_cache)
		panic("Cannot create dentry cache");
	int order = table_order((mempages / 2) * sizeof(list_node));
	unsigned long table;
	u32 buckets;
	for (;;) {
		buckets = (4096ul << order) / sizeof(list_node);
		d_hash_mask = buckets - 1;
		d_hash_shift = log2_of(buckets);
		table = __get_free_pages(gfp_atomic, order);
		if (table || !order)
			break;
		order--;
	}
	if (!table)
		panic("Failed to allocate dcache hash table\n");
	dentry_hashtable = reinterpret_cast<list_node *>(table);
	printk("Dentry-cache hash table entries: %d (order: %ld, %ld bytes)\n", (int)buckets,
	       (long)order, 4096l << order);
	for (u32 i = 0; i < buckets; i++)
		dentry_hashtable[i].init();
}

void vfs_caches_init(unsigned long mempages)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, cache_line_align,
				      init_buffer_head, nullptr);
	if (!bh_cachep)
		panic("Cannot create buffer head SLAB cache");
	names_cachep = kmem_cache_create("names_cache", 4096, 0, cache_line_align, nullptr,
					 nullptr);
	if (!names_cachep)
		panic("Cannot create names SLAB cache");
	filp_cachep = kmem_cache_create("filp", sizeof(file), 0, cache_line_align, nullptr,
					nullptr);
	if (!filp_cachep)
		panic("Cannot create filp SLAB cache");
	dcache_init(mempages);
	inode_init(mempages);
	mnt_init(mempages);
	bdev_cache_init();
	cdev_cache_init();
}
