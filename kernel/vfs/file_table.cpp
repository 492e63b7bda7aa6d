// Open-file records: creation under the system-wide file limit, the reference count, release,
// and the lists a record lives on. Released records stay on free_list for reuse and are never
// given back to the slab cache. The masked stretches change only lists and counts, so they
// write back the Status they read.
#include <asm/bug.h>
#include <asm/irq_leaf.h>
#include <asm/irqflags.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/iobuf.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/zero_words.h>

#include "vfs_internal.h"

int files_stat[3] = {0, 0, 8192};
u32 event;

kmem_cache *filp_cachep;

// Records not attached to a filesystem yet, released records, records whose open failed.
list_node anon_list = {&anon_list, &anon_list};
list_node free_list = {&free_list, &free_list};
list_node kill_list = {&kill_list, &kill_list};

namespace {
int old_max_reported; // file-max at the last "limit reached" report
}

namespace {

// A record's set-up for use, inside the caller's masked stretch: cleared in place (a few dozen
// word stores cost less than memset's call) and put on anon_list. The list link, the first
// two words, is left out of the clearing: the link to anon_list stores both of them.
__attribute__((always_inline)) inline void start_filp(file *f)
{
	static_assert(offsetof(file, f_list) == 0 && sizeof(list_node) == 2 * sizeof(u32) &&
		      sizeof(file) % sizeof(u32) == 0);
	zero_words<(sizeof(file) - sizeof(list_node)) / sizeof(u32)>(
		reinterpret_cast<zero_word *>(f) + 2);
	f->f_count = 1;
	f->f_version = ++event;
	f->f_uid = current->fsuid;
	f->f_gid = current->fsgid;
	f->f_list.link_after(&anon_list);
}

// get_empty_filp without a free record to reuse: the new record is allocated unmasked, since
// the allocation may sleep. Out of line, so that the reuse saves no registers.
__attribute__((noinline)) file *get_new_filp()
{
	if (files_stat[FSTAT_NR_FILES] >= files_stat[FSTAT_MAX_FILES]) {
		if (files_stat[FSTAT_MAX_FILES] > old_max_reported) {
			printk(KERN_INFO "VFS: file-max limit %d reached\n", files_stat[FSTAT_MAX_FILES]);
			old_max_reported = files_stat[FSTAT_MAX_FILES];
		}
		return nullptr;
	}
	file *f = static_cast<file *>(kmem_cache_alloc(filp_cachep, gfp_kernel));
	if (!f) {
		printk(KERN_WARNING "VFS: filp allocation failed\n");
		return nullptr;
	}
	files_stat[FSTAT_NR_FILES]++;
	irq_leaf_guard g;
	start_filp(f);
	return f;
}

} // namespace

file *get_empty_filp()
{
	{
		// One masked stretch from the free list to anon_list when a free record is reused
		// (the record is on no list in between, so nothing else can see it half made).
		irq_leaf_guard g;
		// The last NR_RESERVED_FILES free records are kept for the superuser.
		if (files_stat[FSTAT_NR_FREE] > NR_RESERVED_FILES ||
		    (!free_list.empty() && current->euid == 0)) {
			list_node *n = free_list.next;
			n->unlink();
			files_stat[FSTAT_NR_FREE]--;
			file *f = reinterpret_cast<file *>(n); // f_list is the first field
			start_filp(f);
			return f;
		}
	}
	return get_new_filp();
}

static_assert(offsetof(file, f_list) == 0);

int init_private_file(file *f, dentry *d, int mode)
{
	memset(f, 0, sizeof(*f));
	f->f_mode = mode;
	f->f_count = 1;
	f->f_dentry = d;
	f->f_uid = current->fsuid;
	f->f_gid = current->fsgid;
	f->f_op = d->d_inode->i_fop;
	if (f->f_op && f->f_op->open)
		return f->f_op->open(d->d_inode, f);
	return 0;
}

// A file's reference count changes in process context only (no interrupt handler takes or
// drops a file: the last fput may sleep), and nothing preempts a task in the kernel, so the
// count and the descriptor slots need no masked stretch.
void get_file(file *f)
{
	f->f_count++;
}

namespace {

// The release of fput's last reference, kept out of line so that the common drop of a
// reference that is not the last saves no registers.
__attribute__((noinline)) void release_file(file *f)
{
	dentry *d = f->f_dentry;
	vfsmount *mnt = f->f_vfsmnt;
	inode *i = d ? d->d_inode : nullptr;
	if (i && i->i_flock) // nothing to remove otherwise: the usual close spares the call
		locks_remove_flock(f);
	if (f->f_iobuf)
		free_kiovec(1, &f->f_iobuf);
	if (f->f_op && f->f_op->release)
		f->f_op->release(i, f);
	// No table of this system has an owning module. The writer count and the list move
	// share one masked stretch.
	{
		irq_leaf_guard g;
		if (i && (f->f_mode & FMODE_WRITE))
			i->i_writecount--;
		f->f_dentry = nullptr;
		f->f_vfsmnt = nullptr;
		f->f_list.unlink();
		f->f_list.link_after(&free_list);
		files_stat[FSTAT_NR_FREE]++;
	}
	dput(d);
	mntput(mnt);
}

} // namespace

void fput(file *f)
{
	if (--f->f_count)
		return;
	release_file(f);
}

void put_filp(file *f)
{
	irq_leaf_guard g;
	if (--f->f_count)
		return;
	f->f_list.unlink();
	f->f_list.link_after(&free_list);
	files_stat[FSTAT_NR_FREE]++;
}

file *fget(unsigned fd)
{
	files_struct *files = current->files;
	if (!files)
		return nullptr;
	if (fd >= (unsigned)files->max_fds)
		return nullptr;
	file *f = files->fd[fd];
	if (f)
		f->f_count++;
	return f;
}

void file_move(file *f, list_node *list)
{
	if (!list)
		return;
	irq_leaf_guard g;
	f->f_list.unlink();
	f->f_list.link_after(list);
}

int fs_may_remount_ro(super_block *sb)
{
	for (list_node *n = sb->s_files.next; n != &sb->s_files; n = n->next) {
		file *f = reinterpret_cast<file *>(n);
		inode *i = f->f_dentry->d_inode;
		// A file deleted while open would be freed on the read-only filesystem at its
		// last close.
		if (i->i_nlink == 0)
			return 0;
		if (S_ISREG(i->i_mode) && (f->f_mode & FMODE_WRITE))
			return 0;
	}
	return 1;
}
