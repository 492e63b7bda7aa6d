// The inode cache: inodes found by (superblock, number) through one hash table, on exactly one
// state list (in use, unused, the superblock's dirty or locked list, or a private disposal
// list), written back when dirty, and freed at their last put unless their filesystem keeps
// them cached.
//
// Exclusion: nothing sleeps inside a list or state update (the kernel does not preempt
// itself), so the lists need no lock; counts change with interrupts masked (those stretches
// change no other Status bit, so they write back the Status they read). A writer sleeps
// with I_LOCK set; whoever needs the inode stable waits on i_wait.
#include <asm/bug.h>
#include <asm/irq_leaf.h>
#include <asm/irqflags.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>
#include <tavro/tqueue.h>
#include <tavro/zero_words.h>

#include "cache_rules.h"

int inodes_stat[7];
enum { ISTAT_NR = 0, ISTAT_UNUSED = 1 };

// The unused inodes as reclaimable memory for the overcommit check.
unsigned long unused_inode_pages()
{
	return unused_records_pages(inodes_stat[ISTAT_UNUSED], sizeof(inode));
}

list_node inode_in_use = {&inode_in_use, &inode_in_use};
list_node inode_unused = {&inode_unused, &inode_unused};

namespace {

kmem_cache *inode_cachep;
list_node *inode_hashtable;
u32 i_hash_mask, i_hash_shift;
list_node anon_hash_chain = {&anon_hash_chain, &anon_hash_chain};
tq_entry unused_inodes_flush_task = TQ_ENTRY_INITIALIZER(nullptr, nullptr);

const inode_operations empty_iops = {};
const file_operations empty_fops = {};

inode *of_list(list_node *n)
{
	return list<inode, &inode::i_list>::item_of(n);
}
inode *of_hash(list_node *n)
{
	return list<inode, &inode::i_hash>::item_of(n);
}

list_node *i_bucket(super_block *sb, u32 ino)
{
	return &inode_hashtable[i_hash_bucket(reinterpret_cast<unsigned long>(sb), ino,
					      i_hash_shift, i_hash_mask)];
}

void move_to(inode *i, list_node *list)
{
	i->i_list.unlink();
	i->i_list.link_after(list);
}

// The slab constructor: the record's lists and semaphores start empty and free.
void init_once(void *object, kmem_cache *, unsigned long flags)
{
	if ((flags & 5) != 1) // a constructor call, not a verification
		return;
	auto *i = static_cast<inode *>(object);
	memset(i, 0, sizeof(*i));
	i->i_hash.init();
	i->i_dentry.init();
	i->i_dirty_buffers.init();
	i->i_dirty_data_buffers.init();
	i->i_devices.init();
	i->i_data.clean_pages.init();
	i->i_data.dirty_pages.init();
	i->i_data.locked_pages.init();
	i->i_wait.head.init();
	init_MUTEX(&i->i_sem);
	init_MUTEX(&i->i_zombie);
}

inode *alloc_inode()
{
	return static_cast<inode *>(kmem_cache_alloc(inode_cachep, gfp_kernel));
}

void destroy_inode(inode *i)
{
	if (!i->i_dirty_buffers.empty() || !i->i_dirty_data_buffers.empty())
		BUG(); // buffers still queued on the inode
	kmem_cache_free(inode_cachep, i);
}

// A fresh inode's set-up, common to every way an inode is made, but for its private area.
__attribute__((always_inline)) inline void clean_inode_fields(inode *i)
{
	i->i_sock = 0;
	i->i_op = &empty_iops;
	i->i_fop = &empty_fops;
	i->i_nlink = 1;
	i->i_writecount = 0;
	i->i_size = 0;
	i->i_blocks = 0;
	i->i_blksize = 0; // a reused inode must not keep the block size of its last filesystem
	i->i_generation = 0;
	i->i_dquot[0] = i->i_dquot[1] = 0;
	i->i_pipe = nullptr;
	i->i_bdev = nullptr;
	i->i_cdev = nullptr;
	init_inode_mapping(i);
}

void clean_inode(inode *i)
{
	zero_record(&i->u); // in place: cheaper than memset's call for its few dozen words
	clean_inode_fields(i);
}

void wait_on_inode(inode *i)
{
	if (!(i->i_state & I_LOCK))
		return;
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&i->i_wait, &wait);
	for (;;) {
		current->state = TASK_UNINTERRUPTIBLE;
		if (!(i->i_state & I_LOCK))
			break;
		schedule();
	}
	remove_wait_queue(&i->i_wait, &wait);
	current->state = TASK_RUNNING;
}

// Another reference; an unused inode goes back to inode_in_use unless dirty or locked.
void iget_ref(inode *i)
{
	irq_leaf_guard g;
	if (i->i_count++)
		return;
	if (!(i->i_state & (I_DIRTY | I_LOCK)))
		move_to(i, &inode_in_use);
	inodes_stat[ISTAT_UNUSED]--;
}

// Writes one inode, which must not be locked.
void sync_one(inode *i, int wait)
{
	super_block *sb = i->i_sb;
	if (i->i_state & I_LOCK)
		BUG();
	move_to(i, &sb->s_locked_inodes);
	u32 dirty = i->i_state & I_DIRTY;
	i->i_state |= I_LOCK;
	i->i_state &= ~I_DIRTY;
	filemap_fdatasync(i->i_mapping);
	if ((dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op && sb->s_op->write_inode &&
	    !is_bad_inode(i))
		sb->s_op->write_inode(i, wait);
	filemap_fdatawait(i->i_mapping);
	i->i_state &= ~I_LOCK;
	if (!(i->i_state & I_FREEING)) {
		if (i->i_state & I_DIRTY)
			move_to(i, &sb->s_dirty);
		else if (i->i_count)
			move_to(i, &inode_in_use);
		else
			move_to(i, &inode_unused);
	}
	wake_up(&i->i_wait);
}

inode *find_inode(super_block *sb, u32 ino, list_node *head, int (*find)(inode *, u32, void *),
		  void *opaque)
{
	for (list_node *n = head->next; n != head; n = n->next) {
		inode *i = of_hash(n);
		if (i->i_ino == ino && i->i_sb == sb && (!find || find(i, ino, opaque)))
			return i;
	}
	return nullptr;
}

inode *get_new_inode(super_block *sb, u32 ino, list_node *head,
		     int (*find)(inode *, u32, void *), void *opaque)
{
	inode *i = alloc_inode();
	if (!i)
		return nullptr;
	// The allocation may have slept: someone else may have read the inode meanwhile.
	if (inode *old = find_inode(sb, ino, head, find, opaque)) {
		iget_ref(old);
		destroy_inode(i);
		wait_on_inode(old);
		return old;
	}
	inodes_stat[ISTAT_NR]++;
	i->i_list.link_after(&inode_in_use);
	i->i_hash.link_after(head);
	i->i_sb = sb;
	i->i_dev = sb->s_dev;
	i->i_blkbits = sb->s_blocksize_bits;
	i->i_ino = ino;
	i->i_flags = 0;
	i->i_count = 1;
	i->i_state = I_LOCK;
	clean_inode(i);
	if (sb->s_op && sb->s_op->read_inode_opaque)
		sb->s_op->read_inode_opaque(i, opaque);
	else if (sb->s_op && sb->s_op->read_inode)
		sb->s_op->read_inode(i);
	i->i_state &= ~I_LOCK;
	wake_up(&i->i_wait);
	return i;
}

// Frees the inodes of a private disposal list.
void dispose_list(list_node *head)
{
	int count = 0;
	while (!head->empty()) {
		inode *i = of_list(head->next);
		i->i_list.unlink();
		if (inode_mapping_pages(i))
			truncate_inode_pages(i->i_mapping, 0);
		clear_inode(i);
		destroy_inode(i);
		count++;
	}
	inodes_stat[ISTAT_NR] -= count;
}

// Moves the unreferenced inodes of sb on one list to the disposal list; 1 when some inode of sb
// there is still referenced.
int invalidate_list(list_node *head, super_block *sb, list_node *dispose)
{
	int busy = 0, count = 0;
	for (list_node *n = head->next; n != head;) {
		inode *i = of_list(n);
		n = n->next;
		if (i->i_sb != sb)
			continue;
		invalidate_inode_buffers(i);
		if (!i->i_count) {
			i->i_hash.unlink();
			i->i_hash.init();
			move_to(i, dispose);
			i->i_state |= I_FREEING;
			count++;
			continue;
		}
		busy = 1;
	}
	inodes_stat[ISTAT_UNUSED] -= count;
	return busy;
}

// Writes the dirty unused inodes reclaim could not free (keventd).
void try_to_sync_unused_inodes(void *)
{
	int n = inodes_stat[ISTAT_UNUSED];
	for (list_node *s = super_blocks.next; s != &super_blocks && n > 0; s = s->next) {
		super_block *sb = list<super_block, &super_block::s_list>::item_of(s);
	restart:
		for (list_node *t = sb->s_dirty.prev; t != &sb->s_dirty && n > 0; t = t->prev) {
			inode *i = of_list(t);
			if (i->i_count || (i->i_state & I_LOCK))
				continue;
			sync_one(i, 0);
			n--;
			goto restart;
		}
	}
}

} // namespace

// --- creation and lookup ------------------------------------------------------------------------

namespace {

u32 last_ino; // the number of the last inode made without a filesystem's own number

// get_empty_inode's steps, inlined into new_inode too: a call less for each inode a
// filesystem makes. Without clear_private the private area is left as the slab gave it.
template <bool clear_private = true>
__attribute__((always_inline)) inline inode *make_empty_inode()
{
	inode *i = alloc_inode();
	if (!i)
		return nullptr;
	inodes_stat[ISTAT_NR]++;
	i->i_list.link_after(&inode_in_use);
	i->i_sb = nullptr;
	i->i_dev = 0;
	i->i_blkbits = 0;
	i->i_ino = ++last_ino;
	i->i_flags = 0;
	i->i_count = 1;
	i->i_state = 0;
	if (clear_private)
		clean_inode(i);
	else
		clean_inode_fields(i);
	return i;
}

} // namespace

inode *get_empty_inode()
{
	return make_empty_inode();
}

inode *new_inode(super_block *sb)
{
	inode *i = make_empty_inode();
	if (i) {
		i->i_sb = sb;
		i->i_dev = sb->s_dev;
		i->i_blkbits = sb->s_blocksize_bits;
	}
	return i;
}

inode *new_inode_private_unset(super_block *sb)
{
	inode *i = make_empty_inode<false>();
	if (i) {
		i->i_sb = sb;
		i->i_dev = sb->s_dev;
		i->i_blkbits = sb->s_blocksize_bits;
	}
	return i;
}

inode *iget4(super_block *sb, u32 ino, int (*find)(inode *, u32, void *), void *opaque)
{
	list_node *head = i_bucket(sb, ino);
	if (inode *i = find_inode(sb, ino, head, find, opaque)) {
		iget_ref(i);
		wait_on_inode(i);
		return i;
	}
	return get_new_inode(sb, ino, head, find, opaque);
}

inode *igrab(inode *i)
{
	if (i->i_state & I_FREEING)
		return nullptr;
	iget_ref(i);
	wait_on_inode(i);
	return i;
}

u32 iunique(super_block *sb, u32 max_reserved)
{
	static u32 counter;
	for (;;) {
		if (counter <= max_reserved) {
			counter = max_reserved + 1;
			continue;
		}
		u32 res = counter++;
		if (!find_inode(sb, res, i_bucket(sb, res), nullptr, nullptr))
			return res;
	}
}

void insert_inode_hash(inode *i)
{
	i->i_hash.link_after(i->i_sb ? i_bucket(i->i_sb, i->i_ino) : &anon_hash_chain);
}

void remove_inode_hash(inode *i)
{
	i->i_hash.unlink();
	i->i_hash.init();
}

// --- release ------------------------------------------------------------------------------------

namespace {

// clear_inode's steps, inlined into iput's release. The buffer queues are usually empty (a
// socket's or a pipe's inode never had any), so the call that drops them is made only when
// one holds a buffer; the page count is read in place.
__attribute__((always_inline)) inline void clear_inode_steps(inode *i)
{
	if (!i->i_dirty_buffers.empty() || !i->i_dirty_data_buffers.empty())
		invalidate_inode_buffers(i);
	if (i->i_data.nrpages)
		BUG();
	if (!(i->i_state & I_FREEING))
		BUG();
	if (i->i_state & I_CLEAR)
		BUG();
	wait_on_inode(i);
	if (i->i_sb && i->i_sb->s_op && i->i_sb->s_op->clear_inode)
		i->i_sb->s_op->clear_inode(i);
	if (i->i_bdev) {
		bd_forget(i);
	} else if (i->i_cdev) {
		cdput(i->i_cdev);
		i->i_cdev = nullptr;
	}
	i->i_state = I_CLEAR;
}

} // namespace

void clear_inode(inode *i)
{
	clear_inode_steps(i);
}

void iput(inode *i)
{
	if (!i)
		return;
	if (i->i_state == I_CLEAR)
		BUG();
	super_block *sb = i->i_sb;
	const sops *op = sb ? sb->s_op : nullptr;
	if (op && op->put_inode)
		op->put_inode(i);
	{
		irq_leaf_guard g;
		if (--i->i_count)
			return;
	}
	if (!i->i_nlink) {
		// No name is left: the object goes, whether or not its filesystem is active.
		i->i_hash.unlink();
		i->i_hash.init();
		i->i_list.unlink();
		i->i_list.init();
		i->i_state |= I_FREEING;
		inodes_stat[ISTAT_NR]--;
		if (inode_mapping_pages(i))
			truncate_inode_pages(i->i_mapping, 0);
		if (op && op->delete_inode)
			op->delete_inode(i);
		else
			clear_inode(i);
		if (i->i_state != I_CLEAR)
			BUG();
		destroy_inode(i);
		return;
	}
	if (i->hashed_inode()) {
		if (!(i->i_state & (I_DIRTY | I_LOCK)))
			move_to(i, &inode_unused);
		inodes_stat[ISTAT_UNUSED]++;
		if (!sb || (sb->s_flags & MS_ACTIVE))
			return; // cached for the next lookup
		// The filesystem is going away: write the inode and free it.
		write_inode_now(i, 1);
		inodes_stat[ISTAT_UNUSED]--;
		i->i_hash.unlink();
		i->i_hash.init();
	}
	i->i_list.unlink();
	i->i_list.init();
	i->i_state |= I_FREEING;
	inodes_stat[ISTAT_NR]--;
	if (i->i_data.nrpages)
		truncate_inode_pages(i->i_mapping, 0);
	clear_inode_steps(i);
	destroy_inode(i);
}

void force_delete(inode *i)
{
	if (i->i_count == 1)
		i->i_nlink = 0;
}

int invalidate_inodes(super_block *sb)
{
	list_node dispose = {&dispose, &dispose};
	int busy = invalidate_list(&inode_in_use, sb, &dispose);
	busy |= invalidate_list(&inode_unused, sb, &dispose);
	busy |= invalidate_list(&sb->s_dirty, sb, &dispose);
	busy |= invalidate_list(&sb->s_locked_inodes, sb, &dispose);
	dispose_list(&dispose);
	return busy;
}

void prune_icache(int goal)
{
	list_node dispose = {&dispose, &dispose};
	int count = 0;
	for (list_node *n = inode_unused.prev; n != &inode_unused;) {
		inode *i = of_list(n);
		n = n->prev;
		if (i->i_state & (I_LOCK | I_FREEING | I_CLEAR))
			continue;
		if (i->i_state || inode_mapping_pages(i))
			continue;
		if (!i->i_dirty_buffers.empty() || !i->i_dirty_data_buffers.empty())
			continue;
		if (i->i_count)
			continue;
		i->i_hash.unlink();
		i->i_hash.init();
		move_to(i, &dispose);
		i->i_state |= I_FREEING;
		count++;
		if (!--goal)
			break;
	}
	inodes_stat[ISTAT_UNUSED] -= count;
	dispose_list(&dispose);
	// Not enough clean ones: keventd writes the dirty ones for a later pass.
	if (goal)
		schedule_task(&unused_inodes_flush_task);
}

int shrink_icache_memory(int priority, unsigned gfp_mask)
{
	// As for the dentry cache: reclaim early in boot may come before the cache exists.
	if (!(gfp_mask & 0x100) || !inode_cachep) // no entry into filesystem code
		return 0;
	prune_icache(inodes_stat[ISTAT_UNUSED] / priority);
	kmem_cache_shrink(inode_cachep);
	return 0;
}

// --- dirty inodes and write-back --------------------------------------------------------------

void __mark_inode_dirty(inode *i, int flags)
{
	super_block *sb = i->i_sb;
	if (!sb)
		return;
	if ((flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op && sb->s_op->dirty_inode)
		sb->s_op->dirty_inode(i);
	if ((i->i_state & flags) == (u32)flags)
		return;
	i->i_state |= flags;
	// A locked inode is placed by its writer; an unhashed one is never on a dirty list.
	if (!(i->i_state & I_LOCK) && i->hashed_inode())
		move_to(i, &sb->s_dirty);
}

void write_inode_now(inode *i, int wait)
{
	if (!i->i_sb) {
		printk(KERN_ERR "write_inode_now: no super block\n");
		return;
	}
	while (i->i_state & I_DIRTY) {
		if (i->i_state & I_LOCK) {
			iget_ref(i);
			wait_on_inode(i);
			iput(i);
		} else {
			sync_one(i, wait);
		}
	}
	if (wait)
		wait_on_inode(i);
}

void sync_inodes_sb(super_block *sb)
{
	while (!sb->s_dirty.empty() || !sb->s_locked_inodes.empty()) {
		while (!sb->s_dirty.empty())
			sync_one(of_list(sb->s_dirty.prev), 0);
		while (!sb->s_locked_inodes.empty()) {
			inode *i = of_list(sb->s_locked_inodes.prev);
			iget_ref(i);
			wait_on_inode(i);
			iput(i);
		}
	}
}

void sync_unlocked_inodes()
{
	for (list_node *s = super_blocks.next; s != &super_blocks; s = s->next) {
		super_block *sb = list<super_block, &super_block::s_list>::item_of(s);
		while (!sb->s_dirty.empty())
			sync_one(of_list(sb->s_dirty.prev), 0);
	}
}

void update_atime(inode *i)
{
	u32 now = xtime.tv_sec;
	if (i->i_atime == now)
		return;
	super_block *sb = i->i_sb;
	u32 flags = sb ? sb->s_flags : 0;
	if (flags & MS_NOATIME)
		return;
	if (i->i_flags & S_NOATIME)
		return;
	if ((flags & MS_NODIRATIME) && S_ISDIR(i->i_mode))
		return;
	if (flags & MS_RDONLY)
		return;
	i->i_atime = now;
	__mark_inode_dirty(i, I_DIRTY_SYNC);
}

// --- start-up ---------------------------------------------------------------------------------

void inode_init(unsigned long mempages)
{
	int order = table_order((mempages / 4) * sizeof(list_node));
	unsigned long table;
	u32 buckets;
	for (;;) {
		buckets = (4096ul << order) / sizeof(list_node);
		i_hash_mask = buckets - 1;
		i_hash_shift = log2_of(buckets);
		table = __get_free_pages(gfp_atomic, order);
		if (table || !order)
			break;
		order--;
	}
	if (!table)
		panic("Failed to allocate inode hash table\n");
	inode_hashtable = reinterpret_cast<list_node *>(table);
	printk("Inode-cache hash table entries: %d (order: %ld, %ld bytes)\n", (int)buckets,
	       (long)order, 4096l << order);
	for (u32 i = 0; i < buckets; i++)
		inode_hashtable[i].init();
	inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, cache_line_align,
					 init_once, nullptr);
	if (!inode_cachep)
		panic("cannot create inode slab cache");
	unused_inodes_flush_task.routine = try_to_sync_unused_inodes;
}

// --- synchronous writes, device invalidation, block maps ---------------------------------------

int generic_osync_inode(inode *i, int what)
{
	int err = 0;
	if (what & OSYNC_METADATA)
		err = fsync_inode_buffers(i);
	if (what & OSYNC_DATA) {
		int err2 = fsync_inode_data_buffers(i);
		if (!err)
			err = err2;
	}
	if ((i->i_state & I_DIRTY) && ((what & OSYNC_INODE) || (i->i_state & I_DIRTY_DATASYNC)))
		write_inode_now(i, 1);
	else
		wait_on_inode(i);
	return err;
}

int invalidate_device(kdev dev, int do_sync)
{
	if (do_sync)
		fsync_dev(dev);
	int busy = 0;
	if (super_block *sb = get_super(dev)) {
		shrink_dcache_sb(sb);
		busy = invalidate_inodes(sb);
		drop_super(sb);
	}
	__invalidate_buffers(dev, 0);
	return busy;
}

int bmap(inode *i, int block)
{
	return mapping_has_bmap(i) ? mapping_bmap(i, block) : 0;
}
