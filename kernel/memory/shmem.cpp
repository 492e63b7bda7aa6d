// tmpfs, the internal memory-only filesystem behind shared anonymous mappings and System V
// shared memory: unlinked files reached only through mappings, whose pages live in the file's
// page cache and move to swap under pressure; each file remembers the swap entry of every page
// that is out in a swap vector of up to three levels (reclaim_rules.h has its arithmetic).
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/pagemap.h>
#include <tavro/semaphore.h>
#include <tavro/string.h>
#include <tavro/swap.h>
#include <tavro/time.h>

#include "internal.h"
#include "reclaim_rules.h"

namespace {

constexpr u32 tmpfs_magic = 0x01021994;
constexpr s64 shmem_max_bytes = static_cast<s64>(shmem_max_index) << PAGE_SHIFT;
// The page flag cleared with the others when a page comes back from swap.
constexpr u32 pg_arch_1 = 13;

// The tmpfs part of an inode.
struct shmem_inode_state {
	semaphore lock; // page lookup and creation, truncation, locking
	u32 next_index; // one past the highest index with a vector slot set up
	swp_entry i_direct[shmem_nr_direct];
	void **i_indirect; // page of 1024 pointers, null until needed
	u32 swapped;       // pages of the file in swap
	s32 locked;        // non-zero: never written to swap
	list_node list;    // on shmem_inodes (regular files)
	inode *owner;
};
static_assert(sizeof(shmem_inode_state) <= INODE_FS_PART_SIZE);

// The tmpfs part of a superblock; counts in pages.
struct shmem_sb_info {
	u32 max_blocks, free_blocks, max_inodes, free_inodes;
};
static_assert(sizeof(shmem_sb_info) <= SUPER_FS_PART_SIZE);

inline shmem_inode_state *SHMEM_I(inode *i)
{
	return reinterpret_cast<shmem_inode_state *>(i->u.bytes);
}
inline shmem_sb_info *SHMEM_SB(super_block *sb)
{
	return reinterpret_cast<shmem_sb_info *>(sb->u.bytes);
}

list_node shmem_inodes = {&shmem_inodes, &shmem_inodes};
vfsmount *shm_mnt;

u32 now()
{
	return static_cast<u32>(xtime.tv_sec);
}

// --- the swap vector ----------------------------------------------------------------------------

// The page *slot points to, filled with the spare page when empty (and a spare is given);
// null when it is empty and there is no spare.
void **fill_slot(void **slot, unsigned long *spare)
{
	if (!*slot) {
		if (!spare || !*spare)
			return nullptr;
		*slot = reinterpret_cast<void *>(*spare);
		*spare = 0;
	}
	return static_cast<void **>(*slot);
}

// The vector slot of page index: -EFBIG beyond the largest file, -ENOMEM when a page of the
// vector is missing and no spare (or no spare any more) is at hand.
swp_entry *shmem_swp_entry(shmem_inode_state *info, unsigned long index, unsigned long *spare)
{
	const shmem_vector_slot s = shmem_vector_of(index);
	if (s.level < 0)
		return err_ptr<swp_entry>(-EFBIG);
	if (s.level == 0)
		return info->i_direct + s.entry;
	void **indirect = fill_slot(reinterpret_cast<void **>(&info->i_indirect), spare);
	if (!indirect)
		return err_ptr<swp_entry>(-ENOMEM);
	void **entry_page_slot = indirect + s.indirect;
	if (s.level == 2) {
		void **middle = fill_slot(indirect + s.indirect, spare);
		if (!middle)
			return err_ptr<swp_entry>(-ENOMEM);
		entry_page_slot = middle + s.middle;
	}
	swp_entry *entries = reinterpret_cast<swp_entry *>(fill_slot(entry_page_slot, spare));
	if (!entries)
		return err_ptr<swp_entry>(-ENOMEM);
	return entries + s.entry;
}

// Lookup only: the slot, or null when its vector page does not exist.
swp_entry *shmem_swp_lookup(shmem_inode_state *info, unsigned long index)
{
	swp_entry *e = shmem_swp_entry(info, index, nullptr);
	return is_err(e) ? nullptr : e;
}

// Frees the non-zero entries of [from, to) of one entry array: their number.
unsigned shmem_free_swp(swp_entry *entries, unsigned from, unsigned to)
{
	unsigned freed = 0;
	for (unsigned k = from; k < to; k++) {
		if (!entries[k].val)
			continue;
		free_swap_and_cache(entries[k]);
		entries[k].val = 0;
		freed++;
	}
	return freed;
}

// The entries of an entry page from index base on that lie at or beyond e: freed, and the
// page itself when nothing of it is kept.
unsigned shmem_cut_entry_page(void **slot, unsigned long base, unsigned long e)
{
	if (!*slot)
		return 0;
	swp_entry *entries = static_cast<swp_entry *>(*slot);
	if (e >= base + shmem_entries_per_page)
		return 0;
	const unsigned from = e > base ? static_cast<unsigned>(e - base) : 0;
	const unsigned freed = shmem_free_swp(entries, from, shmem_entries_per_page);
	if (!from) {
		free_page(reinterpret_cast<unsigned long>(entries));
		*slot = nullptr;
	}
	return freed;
}

// Pages charged to the file against those it still has: the difference goes back to the
// superblock (pages reclaim or truncation freed behind the file's back).
void shmem_recalc_inode(inode *i)
{
	shmem_inode_state *info = SHMEM_I(i);
	const long charged = i->i_blocks >> 3;
	const long present = static_cast<long>(i->i_mapping->nrpages + info->swapped);
	const long freed = charged - present;
	if (freed) {
		i->i_blocks = static_cast<u32>(present << 3) | (i->i_blocks & 7);
		SHMEM_SB(i->i_sb)->free_blocks += static_cast<u32>(freed);
	}
}

// Frees the swap entries of every page at or beyond the new size, and the vector pages that
// become empty. Pages in the page cache are the generic truncation's.
void shmem_truncate(inode *i)
{
	shmem_inode_state *info = SHMEM_I(i);
	semaphore_guard guard(&info->lock);
	i->i_ctime = i->i_mtime = now();
	const unsigned long e =
		static_cast<unsigned long>((i->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (e >= info->next_index)
		return;
	unsigned freed = 0;
	if (e < shmem_nr_direct)
		freed += shmem_free_swp(info->i_direct, static_cast<unsigned>(e), shmem_nr_direct);
	if (void **indirect = info->i_indirect) {
		for (unsigned p = 0; p < 512; p++)
			freed += shmem_cut_entry_page(
				indirect + p, shmem_nr_direct + p * shmem_entries_per_page, e);
		for (unsigned p = 512; p < 1024; p++) {
			if (!indirect[p])
				continue;
			const unsigned long mbase =
				shmem_single_end +
				(p - 512) * shmem_entries_per_page * shmem_entries_per_page;
			void **middle = static_cast<void **>(indirect[p]);
			for (unsigned q = 0; q < shmem_entries_per_page; q++)
				freed += shmem_cut_entry_page(
					middle + q, mbase + q * shmem_entries_per_page, e);
			if (e <= mbase) {
				free_page(reinterpret_cast<unsigned long>(middle));
				indirect[p] = nullptr;
			}
		}
		if (e <= shmem_nr_direct) {
			free_page(reinterpret_cast<unsigned long>(indirect));
			info->i_indirect = nullptr;
		}
	}
	info->next_index = static_cast<u32>(e);
	info->swapped -= freed;
	shmem_recalc_inode(i);
}

// --- pages ----------------------------------------------------------------------------------------

// The page of index, locked and with a reference: from the page cache, back from swap, or
// new and zeroed. Under the state lock.
page *shmem_getpage_locked(shmem_inode_state *info, inode *i, unsigned long index)
{
	page_mapping *mapping = i->i_mapping;
	shmem_sb_info *sbinfo = SHMEM_SB(i->i_sb);
	unsigned long spare = 0;
	swp_entry *entry;
repeat:
	if (page *p = find_lock_page(mapping, index)) {
		if (spare)
			free_page(spare);
		return p;
	}
	if (index >= shmem_max_index)
		return err_ptr<page>(-EFBIG);
	if (info->next_index <= index)
		info->next_index = static_cast<u32>(index + 1);
	for (;;) {
		entry = shmem_swp_entry(info, index, &spare);
		if (!is_err(entry))
			break;
		if (ptr_err(entry) != -ENOMEM)
			return err_ptr<page>(ptr_err(entry));
		spare = get_zeroed_page(gfp_user);
		if (!spare)
			return err_ptr<page>(-ENOMEM);
	}
	if (spare) {
		free_page(spare);
		spare = 0;
	}

	// The allocations may have slept while someone else brought the page in.
	if (page *p = find_get_page(mapping, index)) {
		if (try_lock_page(p))
			return p;
		wait_on_page(p);
		put_page(p);
		goto repeat;
	}

	shmem_recalc_inode(i);
	if (entry->val) {
		const swp_entry swap = *entry;
		page *p = lookup_swap_cache(swap);
		if (!p) {
			swapin_readahead(swap);
			p = read_swap_cache_async(swap);
			if (!p) {
				if (entry->val != swap.val)
					goto repeat;
				return err_ptr<page>(-ENOMEM);
			}
			wait_on_page(p);
			if (!page_test(p, pg_uptodate) && entry->val == swap.val) {
				put_page(p);
				return err_ptr<page>(-EIO);
			}
			put_page(p);
			goto repeat;
		}
		if (!try_lock_page(p)) {
			wait_on_page(p);
			put_page(p);
			goto repeat;
		}
		// From the swap cache to the file: the vector's use of the slot goes, and the
		// cache's with it.
		swap_free(swap);
		entry->val = 0;
		delete_from_swap_cache(p);
		p->flags &= ~(1u << pg_error | 1u << pg_referenced | 1u << pg_uptodate |
			      1u << pg_arch_1);
		page_set(p, pg_dirty);
		add_to_page_cache_locked(p, mapping, index);
		info->swapped--;
		page_set(p, pg_uptodate);
		return p;
	}

	// Never swapped: a new page.
	if (!sbinfo->free_blocks)
		return err_ptr<page>(-ENOSPC);
	sbinfo->free_blocks--;
	page *p = _alloc_pages(mapping->gfp_mask, 0);
	if (!p) {
		sbinfo->free_blocks++;
		return err_ptr<page>(-ENOMEM);
	}
	memset(reinterpret_cast<void *>(page_address(p)), 0, PAGE_SIZE);
	i->i_blocks += 8;
	add_to_page_cache(p, mapping, index);
	page_set(p, pg_uptodate);
	return p;
}

// 0 with the page (unlocked, one reference) in *out, or -errno; *slot_result is what a fault
// returns for the error: -1 out of memory, 0 a bus error.
int shmem_getpage(inode *i, unsigned long index, page **out, long *slot_result)
{
	shmem_inode_state *info = SHMEM_I(i);
	semaphore_guard guard(&info->lock);
	page *p;
	if (static_cast<s64>(index) << PAGE_SHIFT >= i->i_size)
		p = err_ptr<page>(-EFAULT);
	else
		p = shmem_getpage_locked(info, i, index);
	if (is_err(p)) {
		*slot_result = ptr_err(p) == -ENOMEM ? -1 : 0;
		return ptr_err(p);
	}
	unlock_page(p);
	*out = p;
	return 0;
}

} // namespace

// The nopage of a region that maps a tmpfs file (System V segments use it too).
page *shmem_nopage(vm_area_struct *vma, unsigned long address, int)
{
	inode *i = vma->vm_file->f_dentry->d_inode;
	const unsigned long index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	page *p = nullptr;
	long slot = 0;
	if (shmem_getpage(i, index, &p, &slot))
		return reinterpret_cast<page *>(slot);
	_flush_page_to_ram(p);
	return p;
}

namespace {

// Reclaim's write-out of a locked page: it moves to the swap cache (which writes it), its
// entry recorded in the vector. Anything else keeps it dirty in memory.
int shmem_writepage(page *p)
{
	BUG_ON(!page_test(p, pg_locked));
	page_mapping *mapping = p->mapping;
	inode *i = mapping->host;
	shmem_inode_state *info = SHMEM_I(i);
	if (!page_test(p, pg_launder) || info->locked)
		return fail_writepage(p);
	const unsigned long index = p->index;
	for (;;) {
		const swp_entry swap = get_swap_page();
		if (!swap.val)
			return fail_writepage(p);
		swp_entry *entry = shmem_swp_lookup(info, index);
		BUG_ON(!entry || entry->val);
		shmem_recalc_inode(i);
		remove_inode_page(p);
		put_page(p); // the file cache's reference; reclaim holds its own
		if (add_to_swap_cache(p, swap) == 0) {
			*entry = swap;
			info->swapped++;
			page_set(p, pg_uptodate);
			set_page_dirty(p);
			unlock_page(p);
			return 0;
		}
		// The slot was taken meanwhile: back into the file, and another slot.
		add_to_page_cache_locked(p, mapping, index);
		swap_free(swap);
	}
}

int shmem_mmap(file *f, vm_area_struct *vma);

const aops shmem_aops = {.writepage = shmem_writepage};
const vm_ops shmem_vm_ops = {nullptr, nullptr, shmem_nopage};
const inode_operations shmem_inode_operations = {.truncate = shmem_truncate};
const inode_operations shmem_dir_inode_operations = {};
const file_operations shmem_file_operations = {.mmap = shmem_mmap};
const file_operations shmem_dir_operations = {.read = generic_read_dir, .readdir = dcache_readdir};

int shmem_mmap(file *f, vm_area_struct *vma)
{
	inode *i = f->f_dentry->d_inode;
	if (!i->i_sb || !S_ISREG(i->i_mode))
		return -EACCES;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

void shmem_delete_inode(inode *i)
{
	i->i_size = 0;
	if (S_ISREG(i->i_mode)) {
		SHMEM_I(i)->list.unlink();
		shmem_truncate(i);
	}
	SHMEM_SB(i->i_sb)->free_inodes++;
	clear_inode(i);
}

const sops shmem_ops = {.put_inode = force_delete, .delete_inode = shmem_delete_inode};

inode *shmem_get_inode(super_block *sb, int mode, kdev dev)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo->free_inodes)
		return nullptr;
	inode *i = new_inode(sb);
	if (!i)
		return nullptr;
	sbinfo->free_inodes--;
	i->i_mode = static_cast<u16>(mode);
	i->i_uid = static_cast<u32>(current->fsuid);
	i->i_gid = static_cast<u32>(current->fsgid);
	i->i_blksize = PAGE_SIZE;
	i->i_blocks = 0;
	i->i_rdev = 0;
	i->i_mapping->a_ops = &shmem_aops;
	i->i_atime = i->i_mtime = i->i_ctime = now();
	shmem_inode_state *info = SHMEM_I(i);
	memset(info, 0, sizeof(*info));
	init_MUTEX(&info->lock);
	info->list.init();
	info->owner = i;
	switch (mode & S_IFMT) {
	case S_IFREG:
		i->i_op = &shmem_inode_operations;
		i->i_fop = &shmem_file_operations;
		info->list.link_after(&shmem_inodes);
		break;
	case S_IFDIR:
		i->i_nlink++;
		i->i_op = &shmem_dir_inode_operations;
		i->i_fop = &shmem_dir_operations;
		break;
	case S_IFLNK:
		break;
	default:
		init_special_inode(i, static_cast<u16>(mode), dev);
		break;
	}
	return i;
}

int shmem_set_size(shmem_sb_info *info, u32 max_blocks, u32 max_inodes)
{
	const u32 blocks_used = info->max_blocks - info->free_blocks;
	const u32 inodes_used = info->max_inodes - info->free_inodes;
	if (max_blocks < blocks_used || max_inodes < inodes_used)
		return -EINVAL;
	info->max_blocks = max_blocks;
	info->free_blocks = max_blocks - blocks_used;
	info->max_inodes = max_inodes;
	info->free_inodes = max_inodes - inodes_used;
	return 0;
}

super_block *shmem_read_super(super_block *sb, void *, int)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	const u32 half = static_cast<u32>(totalram_pages / 2);
	sbinfo->max_blocks = sbinfo->free_blocks = half;
	sbinfo->max_inodes = sbinfo->free_inodes = half;
	sb->s_maxbytes = shmem_max_bytes;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = tmpfs_magic;
	sb->s_op = &shmem_ops;
	inode *root = shmem_get_inode(sb, S_IFDIR | 01777, 0);
	if (!root)
		return nullptr;
	root->i_uid = static_cast<u32>(current->fsuid);
	root->i_gid = static_cast<u32>(current->fsgid);
	dentry *d = d_alloc_root(root);
	if (!d) {
		iput(root);
		return nullptr;
	}
	sb->s_root = d;
	return sb;
}

fs_type tmpfs_fs_type = {"tmpfs", FS_NOMOUNT | FS_LITTER, shmem_read_super, nullptr, nullptr, {}};

} // namespace

int init_shmem_fs()
{
	int error = register_filesystem(&tmpfs_fs_type);
	if (error) {
		printk(KERN_ERR "Could not register tmpfs\n");
		return error;
	}
	vfsmount *mnt = kern_mount(&tmpfs_fs_type);
	if (is_err(mnt)) {
		error = ptr_err(mnt);
		printk(KERN_ERR "could not kern_mount tmpfs\n");
		unregister_filesystem(&tmpfs_fs_type);
		return error;
	}
	shm_mnt = mnt;
	// The internal instance has no limits.
	if (shmem_set_size(SHMEM_SB(mnt->mnt_sb), 0xffffffffu, 0xffffffffu))
		printk(KERN_ERR "could not set limits on internal tmpfs\n");
	return 0;
}

void shmem_lock(file *f, int lock)
{
	shmem_inode_state *info = SHMEM_I(f->f_dentry->d_inode);
	semaphore_guard guard(&info->lock);
	info->locked = lock;
}

void shmem_file_usage(file *f, unsigned long *resident, unsigned long *swapped)
{
	inode *i = f->f_dentry->d_inode;
	*resident = i->i_mapping->nrpages;
	*swapped = SHMEM_I(i)->swapped;
}

file *shmem_file_setup(const char *name, s64 size)
{
	if (size < 0 || size > shmem_max_bytes)
		return err_ptr<file>(-EINVAL);
	if (!vm_enough_memory(static_cast<long>(size >> PAGE_SHIFT)))
		return err_ptr<file>(-ENOMEM);
	dentry *root = shm_mnt->mnt_root;
	hashed_name this_name = {reinterpret_cast<const unsigned char *>(name),
				 static_cast<u32>(strlen(name)), 0};
	dentry *d = d_alloc(root, &this_name);
	if (!d)
		return err_ptr<file>(-ENOMEM);
	file *f = get_empty_filp();
	if (!f) {
		dput(d);
		return err_ptr<file>(-ENFILE);
	}
	inode *i = shmem_get_inode(root->d_sb, S_IFREG | 0777, 0);
	if (!i) {
		put_filp(f);
		dput(d);
		return err_ptr<file>(-ENOSPC);
	}
	d_instantiate(d, i);
	i->i_size = size;
	shmem_truncate(i);
	// Unlinked from birth: it goes with its last user.
	i->i_nlink = 0;
	f->f_vfsmnt = mntget(shm_mnt);
	f->f_dentry = d;
	f->f_op = &shmem_file_operations;
	f->f_mode = FMODE_READ | FMODE_WRITE;
	return f;
}

int shmem_zero_setup(vm_area_struct *vma)
{
	const s64 size = vma->vm_end - vma->vm_start;
	file *f = shmem_file_setup("dev/zero", size);
	if (is_err(f))
		return ptr_err(f);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = f;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

// swapoff: the file whose vector holds entry takes the page back into its page cache.
void shmem_unuse(swp_entry entry, page *p)
{
	for (list_node *n = shmem_inodes.next; n != &shmem_inodes; n = n->next) {
		shmem_inode_state *info = reinterpret_cast<shmem_inode_state *>(
			reinterpret_cast<char *>(n) - offsetof(shmem_inode_state, list));
		swp_entry *found = nullptr;
		unsigned long index = 0;
		for (unsigned k = 0; k < shmem_nr_direct && !found; k++)
			if (info->i_direct[k].val == entry.val) {
				found = info->i_direct + k;
				index = k;
			}
		for (unsigned long base = shmem_nr_direct; !found && base < info->next_index;
		     base += shmem_entries_per_page) {
			swp_entry *entries = shmem_swp_lookup(info, base);
			if (!entries)
				continue;
			for (unsigned k = 0; k < shmem_entries_per_page; k++)
				if (entries[k].val == entry.val) {
					found = entries + k;
					index = base + k;
					break;
				}
		}
		if (!found)
			continue;
		swap_free(entry);
		found->val = 0;
		delete_from_swap_cache(p);
		add_to_page_cache_locked(p, info->owner->i_mapping, index);
		set_page_dirty(p);
		page_set(p, pg_uptodate);
		info->swapped--;
		return;
	}
}
