// The buffer cache: buffer heads and their pages, the hash of block-device buffers, the three
// LRU lists by state, reading, dirtying and releasing blocks, writing dirty buffers back, the
// inodes' buffer queues, and dropping a page's buffers.
//
// Uniprocessor: the hash, the LRU lists and the reserve of spare heads change without sleeping;
// state bits change with interrupts masked because completions (interrupt context) set them and
// unlock buffers and pages. Whatever sleeps holds a reference and restarts its walk afterwards.
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>

#include "buffer_rules.h"
#include "vfs_internal.h"

namespace {
buffer_head **hash_table;
buffer_head *unused_list;
DECLARE_WAIT_QUEUE_HEAD(buffer_wait);

// Spare heads: released ones are kept up to max_unused; the last nr_reserved are only for
// asynchronous page I/O, which may not fail.
constexpr int max_unused_buffers = 100;
constexpr int nr_reserved = 80;
} // namespace

buffer_head *lru_list[nr_list];
int nr_buffers_type[nr_list];
unsigned long size_buffers_type[nr_list];
int nr_unused_buffer_heads;
unsigned long buffermem_pages;
u32 bh_hash_mask, bh_hash_shift;

// --- state bits ----------------------------------------------------------------------------------

void set_buffer_bit(buffer_head *bh, u32 bit)
{
	irq_guard g;
	bh->b_state |= 1u << bit;
}

void clear_buffer_bit(buffer_head *bh, u32 bit)
{
	irq_guard g;
	bh->b_state &= ~(1u << bit);
}

bool test_and_set_buffer_bit(buffer_head *bh, u32 bit)
{
	irq_guard g;
	bool old = buffer_test(bh, bit);
	bh->b_state |= 1u << bit;
	return old;
}

bool test_and_clear_buffer_bit(buffer_head *bh, u32 bit)
{
	irq_guard g;
	bool old = buffer_test(bh, bit);
	bh->b_state &= ~(1u << bit);
	return old;
}

namespace {
void get_bh(buffer_head *bh)
{
	irq_guard g;
	bh->b_count++;
}
void put_bh(buffer_head *bh)
{
	irq_guard g;
	bh->b_count--;
}
} // namespace

// --- the hash ----------------------------------------------------------------------------------

u32 bh_hash_chain(kdev dev, u32 block, u32 s)
{
	return bh_hash_value(dev, block, s);
}

buffer_head **bh_hash_head(kdev dev, u32 block)
{
	return hash_table + (bh_hash_chain(dev, block, bh_hash_shift) & bh_hash_mask);
}

namespace {

void hash_remove(buffer_head *bh)
{
	buffer_head **pprev = bh->b_pprev;
	if (!pprev)
		return;
	buffer_head *next = bh->b_next;
	if (next)
		next->b_pprev = pprev;
	*pprev = next;
	bh->b_pprev = nullptr;
}

// --- the LRU lists -------------------------------------------------------------------------------

void __insert_into_lru_list(buffer_head *bh, unsigned blist)
{
	buffer_head **head = &lru_list[blist];
	if (bh->b_prev_free || bh->b_next_free)
		BUG();
	if (!*head) {
		*head = bh;
		bh->b_prev_free = bh;
	}
	// New buffers go before the head: at the tail, the head stays the oldest.
	bh->b_next_free = *head;
	bh->b_prev_free = (*head)->b_prev_free;
	(*head)->b_prev_free->b_next_free = bh;
	(*head)->b_prev_free = bh;
	nr_buffers_type[blist]++;
	size_buffers_type[blist] += bh->b_size;
}

void __remove_from_lru_list(buffer_head *bh)
{
	buffer_head *next = bh->b_next_free;
	if (!next)
		return;
	buffer_head *prev = bh->b_prev_free;
	prev->b_next_free = next;
	next->b_prev_free = prev;
	if (lru_list[bh->b_list] == bh)
		lru_list[bh->b_list] = next == bh ? nullptr : next;
	bh->b_next_free = bh->b_prev_free = nullptr;
	nr_buffers_type[bh->b_list]--;
	size_buffers_type[bh->b_list] -= bh->b_size;
}

void __remove_from_queues(buffer_head *bh)
{
	hash_remove(bh);
	__remove_from_lru_list(bh);
}

void __remove_inode_queue(buffer_head *bh)
{
	bh->b_inode = nullptr;
	bh->b_inode_buffers.unlink();
	bh->b_inode_buffers.init();
}

void remove_inode_queue(buffer_head *bh)
{
	if (bh->b_inode)
		__remove_inode_queue(bh);
}

} // namespace

void remove_from_queues(buffer_head *bh)
{
	__remove_from_queues(bh);
}

void __refile_buffer(buffer_head *bh)
{
	unsigned dispose = buf_clean;
	if (buffer_test(bh, bh_lock))
		dispose = buf_locked;
	if (buffer_test(bh, bh_dirty))
		dispose = buf_dirty;
	if (dispose == bh->b_list)
		return;
	__remove_from_lru_list(bh);
	bh->b_list = (u16)dispose;
	if (dispose == buf_clean)
		remove_inode_queue(bh);
	__insert_into_lru_list(bh, dispose);
}

void refile_buffer(buffer_head *bh)
{
	__refile_buffer(bh);
}

void show_buffers()
{
	printk("Buffer memory:   %6dkB\n", (int)(buffermem_pages * 4));
	printk("Cache memory:   %6dkB\n", (int)((page_cache_size - buffermem_pages) * 4));
}

// --- start-up ------------------------------------------------------------------------------------

void buffer_init(unsigned long mempages)
{
	unsigned order = bh_hash_order(mempages);
	unsigned long table;
	u32 entries;
	for (;;) {
		entries = (4096ul << order) / sizeof(buffer_head *);
		bh_hash_mask = entries - 1;
		bh_hash_shift = 0;
		while ((1u << bh_hash_shift) < entries)
			bh_hash_shift++;
		table = __get_free_pages(gfp_atomic, order);
		if (table || !order)
			break;
		order--;
	}
	printk("Buffer-cache hash table entries: %d (order: %d, %ld bytes)\n", (int)entries,
	       (int)order, 4096l << order);
	if (!table)
		panic("Failed to allocate buffer hash table\n");
	hash_table = reinterpret_cast<buffer_head **>(table);
	for (u32 i = 0; i < entries; i++)
		hash_table[i] = nullptr;
	for (unsigned i = 0; i < nr_list; i++)
		lru_list[i] = nullptr;
}

void init_buffer_head(void *object, kmem_cache *, unsigned long flags)
{
	if ((flags & 5) != 1) // a constructor call, not a verification
		return;
	auto *bh = static_cast<buffer_head *>(object);
	memset(bh, 0, sizeof(*bh));
	bh->b_wait.init();
	bh->b_inode_buffers.init();
}

// --- lookup and reference --------------------------------------------------------------------------

buffer_head *get_hash_table(kdev dev, int block, int size)
{
	for (buffer_head *bh = *bh_hash_head(dev, (u32)block); bh; bh = bh->b_next)
		if (bh->b_blocknr == block && bh->b_size == size && bh->b_dev == dev) {
			get_bh(bh);
			return bh;
		}
	return nullptr;
}

buffer_head *getblk(kdev dev, int block, int size)
{
	for (;;) {
		buffer_head *bh = get_hash_table(dev, block, size);
		if (bh)
			return bh;
		if (!grow_buffers(dev, block, size))
			free_more_memory();
	}
}

buffer_head *bread(kdev dev, int block, int size)
{
	buffer_head *bh = getblk(dev, block, size);
	mark_page_accessed(bh->b_page);
	if (buffer_test(bh, bh_uptodate))
		return bh;
	ll_rw_block(0, 1, &bh);
	wait_on_buffer(bh);
	if (buffer_test(bh, bh_uptodate))
		return bh;
	__brelse(bh);
	return nullptr;
}

void __brelse(buffer_head *bh)
{
	{
		irq_guard g;
		if (bh->b_count) {
			bh->b_count--;
			return;
		}
	}
	printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

void __bforget(buffer_head *bh)
{
	if (test_and_clear_buffer_bit(bh, bh_dirty))
		refile_buffer(bh);
	__brelse(bh);
}

void __wait_on_buffer(buffer_head *bh)
{
	wait_queue_entry w = wait_queue_entry::of(current);
	get_bh(bh);
	add_wait_queue(&bh->b_wait, &w);
	do {
		run_task_queue(&tq_disk);
		current->state = TASK_UNINTERRUPTIBLE;
		if (!buffer_test(bh, bh_lock))
			break;
		schedule();
	} while (buffer_test(bh, bh_lock));
	current->state = TASK_RUNNING;
	remove_wait_queue(&bh->b_wait, &w);
	put_bh(bh);
}

void lock_buffer(buffer_head *bh)
{
	while (test_and_set_buffer_bit(bh, bh_lock))
		__wait_on_buffer(bh);
}

void unlock_buffer(buffer_head *bh)
{
	{
		irq_guard g;
		bh->b_state &= ~(1u << bh_wait_io);
		bh->b_state &= ~(1u << bh_launder);
		bh->b_state &= ~(1u << bh_lock);
	}
	if (waitqueue_active(&bh->b_wait))
		__wake_up(&bh->b_wait, 3, 1);
}

// --- dirtying ------------------------------------------------------------------------------------

void set_buffer_flushtime(buffer_head *bh)
{
	bh->b_flushtime = jiffies + bdf_prm[5];
}

void __mark_dirty(buffer_head *bh)
{
	set_buffer_flushtime(bh);
	refile_buffer(bh);
}

void __mark_buffer_dirty(buffer_head *bh)
{
	if (!test_and_set_buffer_bit(bh, bh_dirty))
		__mark_dirty(bh);
}

void mark_buffer_dirty(buffer_head *bh)
{
	if (!test_and_set_buffer_bit(bh, bh_dirty)) {
		__mark_dirty(bh);
		balance_dirty();
	}
}

// --- write-back ----------------------------------------------------------------------------------

namespace {

constexpr int nr_batch = 32;

void write_locked_buffers(buffer_head **array, int count)
{
	for (int i = 0; i < count; i++) {
		array[i]->b_end_io = end_buffer_io_sync;
		submit_bh(1, array[i]);
	}
}

void write_unlocked_buffers(kdev dev)
{
	while (write_some_buffers(dev) == -EAGAIN)
		;
	run_task_queue(&tq_disk);
}

} // namespace

// Waits for the first locked buffer of the device on the list: -EAGAIN when it waited (the list
// may have changed), 0 when there was none.
int wait_for_buffers(kdev dev, unsigned index, bool refile)
{
	buffer_head *next = lru_list[index];
	for (int nr = nr_buffers_type[index]; nr > 0 && next; nr--) {
		buffer_head *bh = next;
		next = bh->b_next_free;
		if (!buffer_test(bh, bh_lock)) {
			if (refile)
				__refile_buffer(bh);
			continue;
		}
		if (dev && bh->b_dev != dev)
			continue;
		get_bh(bh);
		wait_on_buffer(bh);
		put_bh(bh);
		return -EAGAIN;
	}
	return 0;
}

namespace {

void wait_for_locked_buffers(kdev dev, unsigned index, bool refile)
{
	while (wait_for_buffers(dev, index, refile))
		;
}

} // namespace

int write_some_buffers(kdev dev)
{
	buffer_head *array[nr_batch];
	int count = 0;
	buffer_head *next = lru_list[buf_dirty];
	for (int nr = nr_buffers_type[buf_dirty]; nr > 0; nr--) {
		buffer_head *bh = next;
		next = bh->b_next_free;
		if (dev && bh->b_dev != dev)
			continue;
		if (test_and_set_buffer_bit(bh, bh_lock))
			continue;
		if (test_and_clear_buffer_bit(bh, bh_dirty)) {
			__refile_buffer(bh);
			get_bh(bh);
			array[count++] = bh;
			if (count < nr_batch)
				continue;
			write_locked_buffers(array, count);
			return -EAGAIN;
		}
		unlock_buffer(bh);
		__refile_buffer(bh);
	}
	if (count)
		write_locked_buffers(array, count);
	return 0;
}

int sync_buffers(kdev dev, int wait)
{
	write_unlocked_buffers(dev);
	if (wait) {
		wait_for_locked_buffers(dev, buf_dirty, false);
		write_unlocked_buffers(dev);
		wait_for_locked_buffers(dev, buf_locked, true);
	}
	return 0;
}

void fsync_no_super(kdev dev)
{
	sync_buffers(dev, 0);
	sync_buffers(dev, 1);
}

void fsync_super(super_block *sb)
{
	kdev dev = sb->s_dev;
	sync_buffers(dev, 0);
	sync_inodes_sb(sb);
	if (sb->s_dirt && sb->s_op && sb->s_op->write_super) {
		semaphore_guard g(&sb->s_lock);
		sb->s_op->write_super(sb);
	}
	sync_buffers(dev, 1);
}

int fsync_dev(kdev dev)
{
	sync_buffers(dev, 0);
	sync_inodes(dev);
	sync_supers(dev);
	return sync_buffers(dev, 1);
}

int sync_dev(kdev dev)
{
	return fsync_dev(dev);
}

extern "C" long sys_sync()
{
	fsync_dev(0);
	return 0;
}

int file_fsync(file *, dentry *d, int)
{
	inode *i = d->d_inode;
	write_inode_now(i, 0);
	super_block *sb = i->i_sb;
	if (sb) {
		// The filesystem's own data goes too, whether it is marked dirty or not.
		semaphore_guard g(&sb->s_lock);
		if (sb->s_op && sb->s_op->write_super)
			sb->s_op->write_super(sb);
	}
	return sync_buffers(i->i_dev, 1);
}

namespace {
// fsync (data_only 0) and fdatasync (1): the file's dirty pages started, the filesystem's
// fsync, then the pages waited for, all under the inode semaphore; the first error counts.
long do_fsync(unsigned fd, int data_only)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long ret = -EINVAL;
	if (f->f_op && f->f_op->fsync) {
		dentry *d = f->f_dentry;
		inode *i = d->d_inode;
		semaphore_guard g(&i->i_sem);
		ret = filemap_fdatasync(i->i_mapping);
		int err = f->f_op->fsync(f, d, data_only);
		if (!ret)
			ret = err;
		err = filemap_fdatawait(i->i_mapping);
		if (!ret)
			ret = err;
	}
	fput(f);
	return ret;
}
} // namespace

extern "C" long sys_fsync(unsigned fd)
{
	return do_fsync(fd, 0);
}

extern "C" long sys_fdatasync(unsigned fd)
{
	return do_fsync(fd, 1);
}

// --- completions -----------------------------------------------------------------------------------

void end_buffer_io_sync(buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_bit(bh, bh_uptodate);
	else
		clear_buffer_bit(bh, bh_uptodate);
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_io_async(buffer_head *bh, int uptodate)
{
	page *p = bh->b_page;
	if (uptodate) {
		set_buffer_bit(bh, bh_uptodate);
	} else {
		clear_buffer_bit(bh, bh_uptodate);
		page_set(p, pg_error);
	}
	// Masked across the ring scan, so that exactly one completion finishes the page.
	irq_guard g;
	bh->b_state &= ~(1u << bh_async);
	unlock_buffer(bh);
	for (buffer_head *t = bh->b_this_page; t != bh; t = t->b_this_page)
		if (buffer_test(t, bh_async) && buffer_test(t, bh_lock))
			return;
	if (!page_test(p, pg_error))
		page_set(p, pg_uptodate);
	unlock_page(p);
}

void set_buffer_async_io(buffer_head *bh)
{
	bh->b_end_io = end_buffer_io_async;
	set_buffer_bit(bh, bh_async);
}

void init_buffer(buffer_head *bh, bh_end_io_t handler, void *data)
{
	bh->b_list = buf_clean;
	bh->b_end_io = handler;
	bh->b_private = data;
}

// --- inode queues ----------------------------------------------------------------------------------

void buffer_insert_inode_queue(buffer_head *bh, inode *i)
{
	remove_inode_queue(bh);
	bh->b_inode = i;
	bh->b_inode_buffers.link_after(&i->i_dirty_buffers);
}

void buffer_insert_inode_data_queue(buffer_head *bh, inode *i)
{
	remove_inode_queue(bh);
	bh->b_inode = i;
	bh->b_inode_buffers.link_after(&i->i_dirty_data_buffers);
}

int inode_has_buffers(inode *i)
{
	return !i->i_dirty_buffers.empty() || !i->i_dirty_data_buffers.empty();
}

namespace {

buffer_head *bh_of_inode_link(list_node *n)
{
	return reinterpret_cast<buffer_head *>(reinterpret_cast<char *>(n) -
					       offsetof(buffer_head, b_inode_buffers));
}

void drop_queue(list_node *head)
{
	while (!head->empty())
		__remove_inode_queue(bh_of_inode_link(head->next));
}

// Waits for the buffers of the queue that are being written, scanning from the tail again
// after each wait; -EIO when one of them failed.
int osync_buffers_list(list_node *head)
{
	int err = 0;
	for (;;) {
		buffer_head *found = nullptr;
		for (list_node *n = head->prev; n != head; n = n->prev) {
			buffer_head *bh = bh_of_inode_link(n);
			if (buffer_test(bh, bh_lock)) {
				found = bh;
				break;
			}
		}
		if (!found)
			return err;
		get_bh(found);
		wait_on_buffer(found);
		if (!buffer_test(found, bh_uptodate))
			err = -EIO;
		__brelse(found);
	}
}

// Writes every dirty buffer of the queue and waits for it and for those already being written.
int fsync_buffers_list(list_node *head)
{
	int err = 0;
	list_node tmp;
	tmp.init();
	while (!head->empty()) {
		buffer_head *bh = bh_of_inode_link(head->next);
		__remove_inode_queue(bh);
		if (!buffer_test(bh, bh_dirty) && !buffer_test(bh, bh_lock))
			continue;
		// On a private list while it is written: its inode is none of the real ones.
		bh->b_inode_buffers.link_after(&tmp);
		bh->b_inode = reinterpret_cast<inode *>(&tmp);
		if (buffer_test(bh, bh_dirty)) {
			get_bh(bh);
			ll_rw_block(1, 1, &bh);
			__brelse(bh);
		}
	}
	while (!tmp.empty()) {
		buffer_head *bh = bh_of_inode_link(tmp.prev);
		__remove_inode_queue(bh);
		get_bh(bh);
		wait_on_buffer(bh);
		if (!buffer_test(bh, bh_uptodate))
			err = -EIO;
		__brelse(bh);
	}
	int err2 = osync_buffers_list(head);
	return err ? err : err2;
}

} // namespace

void invalidate_inode_buffers(inode *i)
{
	drop_queue(&i->i_dirty_buffers);
	drop_queue(&i->i_dirty_data_buffers);
}

int fsync_inode_buffers(inode *i)
{
	return fsync_buffers_list(&i->i_dirty_buffers);
}

int fsync_inode_data_buffers(inode *i)
{
	return fsync_buffers_list(&i->i_dirty_data_buffers);
}

// --- heads and pages -------------------------------------------------------------------------------

buffer_head *get_unused_buffer_head(int async)
{
	buffer_head *bh;
	if (nr_unused_buffer_heads > nr_reserved) {
		bh = unused_list;
		unused_list = bh->b_next_free;
		nr_unused_buffer_heads--;
		bh->b_next_free = nullptr;
		return bh;
	}
	// Making a buffer must not call back into a filesystem.
	bh = static_cast<buffer_head *>(kmem_cache_alloc(bh_cachep, gfp_nofs));
	if (bh) {
		bh->b_blocknr = -1;
		bh->b_this_page = nullptr;
		return bh;
	}
	if (async && unused_list) {
		bh = unused_list;
		unused_list = bh->b_next_free;
		nr_unused_buffer_heads--;
		bh->b_next_free = nullptr;
		return bh;
	}
	return nullptr;
}

namespace {
void __put_unused_buffer_head(buffer_head *bh)
{
	if (bh->b_inode)
		BUG();
	if (nr_unused_buffer_heads >= max_unused_buffers) {
		kmem_cache_free(bh_cachep, bh);
		return;
	}
	bh->b_dev = 0xffff;
	bh->b_blocknr = -1;
	bh->b_this_page = nullptr;
	bh->b_next_free = unused_list;
	unused_list = bh;
	nr_unused_buffer_heads++;
}
} // namespace

void put_unused_buffer_head(buffer_head *bh)
{
	__put_unused_buffer_head(bh);
}

void set_bh_page(buffer_head *bh, page *p, unsigned long offset)
{
	if (offset >= 4096)
		BUG();
	bh->b_page = p;
	bh->b_data = reinterpret_cast<char *>(page_address(p) + offset);
}

buffer_head *create_buffers(page *p, unsigned long size, int async)
{
	for (;;) {
		buffer_head *head = nullptr;
		bool failed = false;
		for (long offset = 4096 - (long)size; offset >= 0; offset -= (long)size) {
			buffer_head *bh = get_unused_buffer_head(async);
			if (!bh) {
				failed = true;
				break;
			}
			bh->b_dev = 0;
			bh->b_this_page = head;
			head = bh;
			bh->b_state = 0;
			bh->b_next_free = bh->b_prev_free = nullptr;
			bh->b_pprev = nullptr;
			bh->b_count = 0;
			bh->b_size = (u16)size;
			set_bh_page(bh, p, (unsigned long)offset);
			bh->b_list = buf_clean;
			bh->b_end_io = nullptr;
		}
		if (!failed)
			return head;
		while (head) {
			buffer_head *bh = head;
			head = head->b_this_page;
			__put_unused_buffer_head(bh);
		}
		wake_up(&buffer_wait);
		if (!async)
			return nullptr;
		// Asynchronous page I/O may not fail: make room and try again.
		run_task_queue(&tq_disk);
		free_more_memory();
	}
}

void create_empty_buffers(page *p, kdev dev, unsigned long blocksize)
{
	buffer_head *head = create_buffers(p, blocksize, 1);
	if (p->buffers)
		BUG();
	buffer_head *tail = head;
	for (buffer_head *bh = head; bh; bh = bh->b_this_page) {
		bh->b_dev = dev;
		bh->b_blocknr = 0;
		bh->b_end_io = nullptr;
		tail = bh;
	}
	tail->b_this_page = head;
	p->buffers = head;
	get_page(p);
}

namespace {
void discard_buffer(buffer_head *bh)
{
	if (!buffer_test(bh, bh_mapped))
		return;
	if (test_and_clear_buffer_bit(bh, bh_dirty))
		refile_buffer(bh);
	lock_buffer(bh);
	{
		irq_guard g;
		bh->b_state &= ~(1u << bh_uptodate | 1u << bh_mapped | 1u << bh_req | 1u << bh_new);
	}
	remove_from_queues(bh);
	unlock_buffer(bh);
}
} // namespace

int discard_bh_page(page *p, unsigned long offset, int)
{
	if (!page_test(p, pg_locked))
		BUG();
	buffer_head *head = p->buffers;
	if (!head)
		return 1;
	// A page whose first buffer is hashed is one of buffermem_pages; once discarding unhashes
	// it, try_to_free_buffers no longer counts the page out, so it is counted out here.
	bool counted = head->b_pprev != nullptr;
	unsigned long start = 0;
	buffer_head *bh = head;
	do {
		buffer_head *next = bh->b_this_page;
		if (start >= offset)
			discard_buffer(bh);
		start += bh->b_size;
		bh = next;
	} while (bh != head);
	if (counted && !head->b_pprev)
		buffermem_pages--;
	if (!offset && !try_to_release_page(p, 0))
		return 0;
	return 1;
}

int try_to_release_page(page *p, int gfp_mask)
{
	if (!page_test(p, pg_locked))
		BUG();
	page_mapping *m = p->mapping;
	if (m && m->a_ops && m->a_ops->release_page && !m->a_ops->release_page(p, gfp_mask))
		return 0;
	return try_to_free_buffers(p, (unsigned)gfp_mask);
}

namespace {

// Reclaim's write-out of a busy page: a buffer seen for the first time is only marked, so that
// pages whose buffers are clean go first; on the second encounter a dirty one is written, and
// one that reclaim itself is writing already is waited for. 1 asks the caller to wait and try
// again, 0 that I/O was started (or nothing could be done).
int sync_page_buffers(buffer_head *head)
{
	buffer_head *bh = head;
	int tryagain = 0;
	do {
		if (!buffer_test(bh, bh_dirty) && !buffer_test(bh, bh_lock))
			continue;
		if (!test_and_set_buffer_bit(bh, bh_wait_io))
			continue;
		if (test_and_set_buffer_bit(bh, bh_lock)) {
			if (buffer_test(bh, bh_launder)) {
				wait_on_buffer(bh);
				tryagain = 1;
			}
			continue;
		}
		if (!test_and_clear_buffer_bit(bh, bh_dirty)) {
			unlock_buffer(bh);
			continue;
		}
		__refile_buffer(bh);
		get_bh(bh);
		set_buffer_bit(bh, bh_launder);
		bh->b_end_io = end_buffer_io_sync;
		submit_bh(1, bh);
		tryagain = 0;
	} while ((bh = bh->b_this_page) != head);
	return tryagain;
}

bool page_buffers_busy(buffer_head *head)
{
	buffer_head *bh = head;
	do {
		if (bh->b_count || (bh->b_state & (1u << bh_dirty | 1u << bh_lock)))
			return true;
		bh = bh->b_this_page;
	} while (bh != head);
	return false;
}

} // namespace

// Frees the page's buffers when none is in use. A busy page is written out when the caller
// allows I/O (at most two rounds), and bdflush is woken when memory is out of balance.
int try_to_free_buffers(page *p, unsigned gfp_mask)
{
	buffer_head *head = p->buffers;
	if (current->flags & PF_NOIO)
		gfp_mask = 0;
	while (page_buffers_busy(head)) {
		if (!(gfp_mask & gfp_may_io) || !sync_page_buffers(head)) {
			if (balance_dirty_state() >= 0)
				wakeup_bdflush();
			return 0;
		}
		gfp_mask = 0;
	}
	if (head->b_pprev)
		buffermem_pages--;
	buffer_head *bh = head;
	do {
		buffer_head *next = bh->b_this_page;
		if (bh->b_dev == 0xffff)
			BUG();
		remove_inode_queue(bh);
		__remove_from_queues(bh);
		__put_unused_buffer_head(bh);
		bh = next;
	} while (bh != head);
	wake_up(&buffer_wait);
	p->buffers = nullptr;
	put_page(p);
	return 1;
}

void unmap_underlying_metadata(buffer_head *bh)
{
	buffer_head *old = get_hash_table(bh->b_dev, bh->b_blocknr, bh->b_size);
	if (!old)
		return;
	if (test_and_clear_buffer_bit(old, bh_dirty))
		refile_buffer(old);
	wait_on_buffer(old);
	clear_buffer_bit(old, bh_req);
	__brelse(old);
}

void invalidate_bdev(bdev *bd, int destroy_dirty)
{
	kdev dev = (kdev)bd->bd_dev;
restart:
	for (unsigned list = 0; list < nr_list; list++) {
		buffer_head *bh = lru_list[list];
		for (int nr = nr_buffers_type[list]; nr > 0 && bh; nr--) {
			buffer_head *next = bh->b_next_free;
			if (bh->b_dev != dev || !bh->b_pprev) {
				bh = next;
				continue;
			}
			if (buffer_test(bh, bh_lock)) {
				get_bh(bh);
				wait_on_buffer(bh);
				put_bh(bh);
				goto restart;
			}
			if (!buffer_test(bh, bh_mapped))
				BUG();
			if (buffer_test(bh, bh_dirty))
				printk("invalidate: dirty buffer\n");
			if (bh->b_count)
				printk("invalidate: busy buffer\n");
			else if (destroy_dirty || !buffer_test(bh, bh_dirty))
				remove_inode_queue(bh);
			bh = next;
		}
	}
	invalidate_inode_pages(bd->bd_inode);
}

void __invalidate_buffers(kdev dev, int destroy_dirty)
{
	bdev *bd = bdget(dev);
	if (!bd)
		return;
	invalidate_bdev(bd, destroy_dirty);
	bdput(bd);
}
