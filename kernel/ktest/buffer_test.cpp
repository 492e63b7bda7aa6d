// In-kernel tests of the buffer cache, page I/O through buffers and block devices, on a
// test-only block device: a 64 KiB array behind the make_request function of its major's
// queue, which copies and completes each buffer at once (as the RAM disk does), failing the
// blocks it is told to.
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>

namespace {

constexpr unsigned test_major = 60;
constexpr kdev test_dev = MKDEV(test_major, 0);
constexpr unsigned disk_bytes = 65536;

u8 disk[disk_bytes];
struct {
	int reads, writes, opens, releases;
	u32 bad_sector; // a transfer that covers this 512-byte sector fails (0: none)
} dev_calls;

int test_make_request(blk_queue *, int rw, buffer_head *bh)
{
	u32 sector = bh->b_rsector, count = bh->b_size >> 9;
	bool ok = (sector + count) * 512 <= disk_bytes &&
		  !(dev_calls.bad_sector && dev_calls.bad_sector >= sector &&
		    dev_calls.bad_sector < sector + count);
	if (ok) {
		if (rw & 1) {
			memcpy(disk + sector * 512, bh->b_data, bh->b_size);
			dev_calls.writes++;
		} else {
			memcpy(bh->b_data, disk + sector * 512, bh->b_size);
			dev_calls.reads++;
		}
	}
	bh->b_end_io(bh, ok);
	return 0;
}

int kb_64 = 64;
int test_sizes[256];

int changed;
int media_changed(kdev)
{
	return changed;
}
int revalidations;
int revalidate(kdev)
{
	revalidations++;
	return 0;
}
u32 ioctl_arg_seen;
int test_ioctl(inode *, file *f, unsigned cmd, unsigned long arg)
{
	if (f || cmd != 0x1234)
		return -ENOTTY;
	// A kernel address passes the user-access check while ioctl_by_bdev runs.
	return get_user(ioctl_arg_seen, user_ptr<u32>(arg));
}

int test_open(inode *, file *)
{
	dev_calls.opens++;
	return 0;
}
int test_release(inode *, file *)
{
	dev_calls.releases++;
	return 0;
}
const bd_op test_bd_op = {.open = test_open,
			  .release = test_release,
			  .ioctl = test_ioctl,
			  .media_changed = media_changed,
			  .revalidate = revalidate};

// The test device for the duration of one test: the disk filled with each block's own number
// (as bytes), registered, the request hook in place; afterwards every cached block and page of
// the device is dropped.
struct test_device {
	test_device()
	{
		for (unsigned b = 0; b < disk_bytes / 1024; b++)
			memset(disk + b * 1024, (int)b, 1024);
		dev_calls = {};
		test_sizes[0] = kb_64;
		blk_size[test_major] = test_sizes;
		blk_queue_make_request(BLK_DEFAULT_QUEUE(test_major), test_make_request);
		register_blkdev(test_major, "ktestblk", &test_bd_op);
	}
	~test_device()
	{
		bdev *bd = bdget(test_dev);
		if (bd) {
			kill_bdev(bd);
			bdput(bd);
		}
		unregister_blkdev(test_major, "ktestblk");
		blk_queue_make_request(BLK_DEFAULT_QUEUE(test_major), nullptr);
		blk_size[test_major] = nullptr;
	}
};

u8 byte_at(buffer_head *bh, unsigned i)
{
	return reinterpret_cast<u8 *>(bh->b_data)[i];
}

KTEST(buffer_bread_reads_through_the_device_cache)
{
	test_device t;
	buffer_head *bh = bread(test_dev, 5, 1024);
	KT_EXPECT(bh != nullptr);
	if (!bh)
		return;
	KT_EXPECT(buffer_test(bh, bh_uptodate) && buffer_test(bh, bh_mapped));
	KT_EXPECT(byte_at(bh, 0) == 5 && byte_at(bh, 1023) == 5);
	KT_EXPECT_EQ(bh->b_count, 1);
	KT_EXPECT_EQ(dev_calls.reads, 1);
	// The buffer lies in page 1 of the device's own page cache: one copy of the bytes.
	bdev *bd = bdget(test_dev);
	page *p = find_get_page(bd->bd_inode->i_mapping, 1);
	KT_EXPECT(p == bh->b_page);
	KT_EXPECT(reinterpret_cast<unsigned long>(bh->b_data) == page_address(p) + 1024);
	// The page's other blocks are hashed too, and a second read needs no transfer.
	buffer_head *other = get_hash_table(test_dev, 4, 1024);
	KT_EXPECT(other && other->b_page == p && other->b_data == bh->b_data - 1024);
	KT_EXPECT(!buffer_test(other, bh_uptodate)); // not read yet
	brelse(other);
	buffer_head *again = bread(test_dev, 5, 1024);
	KT_EXPECT(again == bh && bh->b_count == 2);
	KT_EXPECT_EQ(dev_calls.reads, 1);
	brelse(again);
	brelse(bh);
	KT_EXPECT_EQ(bh->b_count, 0);
	if (p)
		put_page(p);
	bdput(bd);
}

KTEST(buffer_bread_of_a_failing_block_gives_null)
{
	test_device t;
	dev_calls.bad_sector = 7 * 2; // inside block 7
	KT_EXPECT(bread(test_dev, 7, 1024) == nullptr);
	buffer_head *bh = get_hash_table(test_dev, 7, 1024);
	KT_EXPECT(bh && bh->b_count == 1); // only the lookup's: no reference was left behind
	KT_EXPECT(!buffer_test(bh, bh_uptodate) && !buffer_test(bh, bh_lock));
	brelse(bh);
}

KTEST(buffer_brelse_of_a_free_buffer_complains)
{
	test_device t;
	buffer_head *bh = getblk(test_dev, 2, 1024);
	brelse(bh);
	u32 start = log_end;
	brelse(bh);
	KT_EXPECT_EQ(bh->b_count, 0);
	KT_EXPECT(log_end != start);
	KT_EXPECT(strstr(log_buf + (start & LOG_BUF_MASK),
			 "VFS: brelse: Trying to free free buffer"));
}

KTEST(buffer_memory_report_counts_device_pages)
{
	test_device t;
	unsigned long before = buffermem_pages;
	buffer_head *bh = bread(test_dev, 30, 1024);
	KT_EXPECT_EQ(buffermem_pages, before + 1);
	brelse(bh);
	char want[64];
	sprintf(want, "Buffer memory:   %6dkB", (int)(buffermem_pages * 4));
	u32 start = log_end;
	show_buffers();
	KT_EXPECT(logged_since(start, want));
	KT_EXPECT(logged_since(start, "Cache memory:   "));
}

KTEST(buffer_dirty_buffers_are_written_back)
{
	test_device t;
	buffer_head *bh = bread(test_dev, 9, 1024);
	memset(bh->b_data, 0xe9, 1024);
	int dirty_before = nr_buffers_type[buf_dirty];
	mark_buffer_dirty(bh);
	KT_EXPECT(bh->b_list == buf_dirty);
	KT_EXPECT_EQ(nr_buffers_type[buf_dirty], dirty_before + 1);
	KT_EXPECT_EQ(bh->b_flushtime, jiffies + bdf_prm[5]);
	bh->b_flushtime = 1;
	mark_buffer_dirty(bh); // already dirty: keeps its time
	KT_EXPECT_EQ(bh->b_flushtime, 1);
	KT_EXPECT(disk[9 * 1024] == 9);
	brelse(bh);
	sync_buffers(test_dev, 1);
	KT_EXPECT_EQ(dev_calls.writes, 1);
	KT_EXPECT(disk[9 * 1024] == 0xe9 && disk[9 * 1024 + 1023] == 0xe9);
	KT_EXPECT(!buffer_test(bh, bh_dirty) && bh->b_list == buf_clean);
	KT_EXPECT_EQ(nr_buffers_type[buf_dirty], dirty_before);
}

KTEST(buffer_write_some_buffers_batches_32)
{
	test_device t;
	buffer_head *bhs[33];
	for (int b = 0; b < 33; b++) {
		bhs[b] = getblk(test_dev, b, 1024);
		set_buffer_bit(bhs[b], bh_uptodate);
		mark_buffer_dirty(bhs[b]);
		brelse(bhs[b]);
	}
	KT_EXPECT_EQ(write_some_buffers(test_dev), -EAGAIN);
	KT_EXPECT_EQ(dev_calls.writes, 32);
	KT_EXPECT_EQ(write_some_buffers(test_dev), 0);
	KT_EXPECT_EQ(dev_calls.writes, 33);
}

KTEST(buffer_create_buffers_in_offset_order)
{
	page *p = _alloc_pages(gfp_highuser, 0);
	KT_EXPECT(try_lock_page(p));
	create_empty_buffers(p, test_dev, 1024);
	buffer_head *bh = p->buffers;
	for (unsigned i = 0; i < 4; i++) {
		KT_EXPECT(bh->b_data == reinterpret_cast<char *>(page_address(p) + i * 1024));
		KT_EXPECT(bh->b_size == 1024 && bh->b_dev == test_dev && bh->b_page == p);
		bh = bh->b_this_page;
	}
	KT_EXPECT(bh == p->buffers); // a closed ring of four
	KT_EXPECT_EQ(p->count, 2);   // the buffers hold the page
	KT_EXPECT_EQ(discard_bh_page(p, 0, 1), 1);
	KT_EXPECT(p->buffers == nullptr && p->count == 1);
	unlock_page(p);
	put_page(p);
}

// A file of four 1024-byte blocks in one page: block 0 at disk block 8, 1 fails to map, 2 is
// a hole, 3 at disk block 9.
int mixed_get_block(inode *, long iblock, buffer_head *bh, int)
{
	static const int map[4] = {8, -1, 0, 9};
	if (map[iblock] < 0)
		return -EIO;
	if (map[iblock]) {
		bh->b_dev = test_dev;
		bh->b_blocknr = map[iblock];
		set_buffer_bit(bh, bh_mapped);
	}
	return 0;
}

int plain_get_block(inode *, long iblock, buffer_head *bh, int)
{
	bh->b_dev = test_dev;
	bh->b_blocknr = (s32)(20 + iblock);
	set_buffer_bit(bh, bh_mapped);
	return 0;
}

struct test_file {
	inode *i = get_empty_inode();
	test_file()
	{
		i->i_dev = test_dev;
		i->i_blkbits = 10;
		i->i_size = 4096;
	}
	~test_file()
	{
		truncate_inode_pages(i->i_mapping, 0);
		invalidate_inode_buffers(i);
		iput(i);
	}
	page *locked_page()
	{
		page *p = grab_cache_page(i->i_mapping, 0);
		memset(reinterpret_cast<void *>(page_address(p)), 0x5a, 4096); // stale memory
		return p;
	}
};

KTEST(buffer_read_page_with_an_unmappable_block_fails)
{
	test_device t;
	test_file f;
	page *p = f.locked_page();
	KT_EXPECT_EQ(block_read_full_page(p, mixed_get_block), -EIO);
	// The transfers completed at once; the page is unlocked in error, not up to date.
	KT_EXPECT(!page_test(p, pg_locked));
	KT_EXPECT(page_test(p, pg_error));
	KT_EXPECT(!page_test(p, pg_uptodate));
	const u8 *d = reinterpret_cast<const u8 *>(page_address(p));
	KT_EXPECT(d[0] == 8 && d[3072] == 9);                          // read
	KT_EXPECT(d[2048] == 0 && d[3071] == 0);                       // the hole is zeroes
	KT_EXPECT(!buffer_test(p->buffers->b_this_page, bh_uptodate)); // the failed block
	put_page(p);
}

KTEST(buffer_read_page_whole_and_past_the_end)
{
	test_device t;
	test_file f;
	page *p = f.locked_page();
	KT_EXPECT_EQ(block_read_full_page(p, plain_get_block), 0);
	KT_EXPECT(page_test(p, pg_uptodate) && !page_test(p, pg_locked) && !page_test(p, pg_error));
	const u8 *d = reinterpret_cast<const u8 *>(page_address(p));
	KT_EXPECT(d[0] == 20 && d[1024] == 21 && d[4095] == 23);
	KT_EXPECT_EQ(dev_calls.reads, 4);
	put_page(p);

	// A page wholly beyond the end of file: zeroes, without a transfer.
	f.i->i_size = 0;
	page *q = grab_cache_page(f.i->i_mapping, 1);
	memset(reinterpret_cast<void *>(page_address(q)), 0x5a, 4096);
	KT_EXPECT_EQ(block_read_full_page(q, plain_get_block), 0);
	KT_EXPECT(page_test(q, pg_uptodate) && !page_test(q, pg_locked));
	KT_EXPECT(*reinterpret_cast<u8 *>(page_address(q) + 100) == 0);
	KT_EXPECT_EQ(dev_calls.reads, 4);
	put_page(q);
}

KTEST(buffer_write_page_and_commit)
{
	test_device t;
	test_file f;
	f.i->i_size = 2048 + 10;
	page *p = f.locked_page();
	// The page that holds the end of file: what lies past the end becomes zeroes, the blocks
	// up to the end are dirtied on the inode's data queue (block 2 read first: it is partial).
	KT_EXPECT_EQ(block_write_full_page(p, plain_get_block), 0);
	KT_EXPECT(!page_test(p, pg_locked));
	const u8 *d = reinterpret_cast<const u8 *>(page_address(p));
	KT_EXPECT(d[2058] == 0 && d[4095] == 0 && d[2047] == 0x5a);
	KT_EXPECT_EQ(dev_calls.reads, 1);
	KT_EXPECT_EQ(dev_calls.writes, 0);
	KT_EXPECT(inode_has_buffers(f.i));
	KT_EXPECT_EQ(fsync_inode_data_buffers(f.i), 0);
	KT_EXPECT(!inode_has_buffers(f.i));
	KT_EXPECT_EQ(dev_calls.writes, 3); // blocks 20..22; 23 lies past the end
	KT_EXPECT(disk[20 * 1024] == 0x5a && disk[21 * 1024 + 1023] == 0x5a);
	KT_EXPECT(disk[22 * 1024 + 9] == 22 && disk[22 * 1024 + 10] == 0);
	KT_EXPECT(disk[23 * 1024] == 23);
	// A page wholly past the end: refused and unlocked.
	page *q = grab_cache_page(f.i->i_mapping, 2);
	KT_EXPECT_EQ(block_write_full_page(q, plain_get_block), -EIO);
	KT_EXPECT(!page_test(q, pg_locked));
	put_page(q);
	// A commit beyond the end grows the file to the end of the range.
	lock_page(p);
	KT_EXPECT_EQ(block_prepare_write(p, 3000, 3500, plain_get_block), 0);
	KT_EXPECT_EQ(generic_commit_write(nullptr, p, 3000, 3500), 0);
	KT_EXPECT_EQ(f.i->i_size, 3500);
	buffer_head *b3 = p->buffers->b_this_page->b_this_page->b_this_page;
	KT_EXPECT(buffer_test(b3, bh_dirty) && b3->b_inode == f.i);
	KT_EXPECT(d[3072] == 23);             // the partial block was read before the write
	KT_EXPECT(page_test(p, pg_uptodate)); // every block is up to date now
	unlock_page(p);
	put_page(p);
}

int plain_readpage(file *, page *p)
{
	return block_read_full_page(p, plain_get_block);
}
int plain_prepare(file *, page *p, unsigned from, unsigned to)
{
	return block_prepare_write(p, from, to, plain_get_block);
}
const aops plain_aops = {
	.readpage = plain_readpage,
	.prepare_write = plain_prepare,
	.commit_write = generic_commit_write,
};

// As a filesystem that allocates: a block mapped for writing is a new one.
int alloc_get_block(inode *i, long iblock, buffer_head *bh, int create)
{
	plain_get_block(i, iblock, bh, create);
	if (create)
		set_buffer_bit(bh, bh_new);
	return 0;
}
int alloc_prepare(file *, page *p, unsigned from, unsigned to)
{
	return block_prepare_write(p, from, to, alloc_get_block);
}
const aops alloc_aops = {
	.readpage = plain_readpage,
	.prepare_write = alloc_prepare,
	.commit_write = generic_commit_write,
};

// A filesystem without holes: its allocated area ends at cont_bytes, which allocating a block
// past it moves on.
s64 cont_bytes;
int cont_get_block(inode *, long iblock, buffer_head *bh, int create)
{
	bh->b_dev = test_dev;
	bh->b_blocknr = (s32)(20 + iblock);
	set_buffer_bit(bh, bh_mapped);
	if (create && iblock * 1024 >= cont_bytes) {
		set_buffer_bit(bh, bh_new);
		cont_bytes = (iblock + 1) * 1024;
	}
	return 0;
}

KTEST(buffer_cont_prepare_write_fills_the_gap_with_zeroes)
{
	test_device t;
	test_file f;
	f.i->i_size = 1500;
	cont_bytes = 1500;
	page *p0 = f.locked_page();
	unlock_page(p0);
	page *p2 = grab_cache_page(f.i->i_mapping, 2);
	KT_EXPECT_EQ(cont_prepare_write(p2, 100, 200, cont_get_block, &cont_bytes), 0);
	// Page 0 from the old end on, all of page 1, and page 2 up to the write are zeroes; the
	// partial block at the old end was read first.
	const u8 *d0 = reinterpret_cast<const u8 *>(page_address(p0));
	KT_EXPECT(d0[1499] == 21 && d0[1500] == 0 && d0[4095] == 0);
	KT_EXPECT(d0[0] == 0x5a); // before the old end: untouched
	page *p1 = find_get_page(f.i->i_mapping, 1);
	KT_EXPECT(p1 && page_test(p1, pg_uptodate));
	if (p1) {
		const u8 *d1 = reinterpret_cast<const u8 *>(page_address(p1));
		KT_EXPECT(d1[0] == 0 && d1[4095] == 0);
		put_page(p1);
	}
	const u8 *d2 = reinterpret_cast<const u8 *>(page_address(p2));
	KT_EXPECT(d2[0] == 0 && d2[99] == 0);
	KT_EXPECT_EQ(cont_bytes, 2 * 4096 + 1024);
	KT_EXPECT_EQ(dev_calls.reads, 1);
	unlock_page(p2);
	put_page(p2);
	put_page(p0);
}

KTEST(buffer_cont_expand_touches_one_byte_past_a_block_boundary)
{
	test_device t;
	test_file f;
	static super_block sb;
	sb.s_maxbytes = 8192;
	f.i->i_sb = &sb;
	f.i->i_size = 0;
	f.i->i_data.a_ops = &alloc_aops;
	KT_EXPECT_EQ(generic_cont_expand(f.i, 10000), -EFBIG); // beyond the maximum file size
	KT_EXPECT_EQ(generic_cont_expand(f.i, 2048), 0);
	KT_EXPECT_EQ(f.i->i_size, 2049);
	page *p = find_get_page(f.i->i_mapping, 0);
	KT_EXPECT(p && *reinterpret_cast<u8 *>(page_address(p) + 2048) == 0);
	if (p)
		put_page(p);
	KT_EXPECT_EQ(generic_cont_expand(f.i, 3000), 0); // inside a block: that offset
	KT_EXPECT_EQ(f.i->i_size, 3000);
	f.i->i_sb = nullptr;
}

KTEST(buffer_symlink_text_in_page_zero)
{
	test_device t;
	test_file f;
	f.i->i_size = 0;
	f.i->i_data.a_ops = &alloc_aops;
	const char text[] = "../target/of/the/link";
	KT_EXPECT_EQ(block_symlink(f.i, text, sizeof(text)), 0);
	KT_EXPECT_EQ(f.i->i_size, (s64)sizeof(text) - 1);
	page *p = find_get_page(f.i->i_mapping, 0);
	KT_EXPECT(p && page_test(p, pg_uptodate) && !page_test(p, pg_locked));
	if (!p)
		return;
	const char *d = reinterpret_cast<const char *>(page_address(p));
	KT_EXPECT(!memcmp(d, text, sizeof(text) - 1));
	// The new block's tail was cleared, the rest of the page lies beyond the end.
	KT_EXPECT(d[sizeof(text) - 1] == 0 && d[1023] == 0 && d[4095] == 0);
	KT_EXPECT(buffer_test(p->buffers, bh_dirty));
	KT_EXPECT_EQ(dev_calls.reads, 0); // a new block is not read
	// Writing the data buffers out then waiting: what the sync of a range does.
	KT_EXPECT_EQ(generic_buffer_fdatasync(f.i, 0, 1), 0);
	KT_EXPECT(!buffer_test(p->buffers, bh_dirty));
	KT_EXPECT(!memcmp(disk + 20 * 1024, text, sizeof(text) - 1));
	put_page(p);
}

KTEST(buffer_range_sync_reports_a_failed_write)
{
	test_device t;
	test_file f;
	f.i->i_data.a_ops = &plain_aops;
	page *p = f.locked_page();
	KT_EXPECT_EQ(block_prepare_write(p, 0, 4096, plain_get_block), 0);
	KT_EXPECT_EQ(generic_commit_write(nullptr, p, 0, 4096), 0);
	unlock_page(p);
	// A range that leaves the page out writes nothing.
	KT_EXPECT_EQ(generic_buffer_fdatasync(f.i, 1, 5), 0);
	KT_EXPECT_EQ(dev_calls.writes, 0);
	dev_calls.bad_sector = 21 * 2;
	KT_EXPECT_EQ(generic_buffer_fdatasync(f.i, 0, 1), -EIO);
	KT_EXPECT_EQ(dev_calls.writes, 3);
	put_page(p);
}

KTEST(pagecache_read_cluster_stops_at_the_file_end)
{
	test_device t;
	test_file f;
	f.i->i_data.a_ops = &plain_aops;
	f.i->i_size = 6 * 4096;
	file fl = {};
	dentry d = {};
	d.d_inode = f.i;
	fl.f_dentry = &d;
	int old_cluster = page_cluster;
	page_cluster = 2;
	KT_EXPECT_EQ(read_cluster_nonblocking(&fl, 5, 6), 0);
	page_cluster = old_cluster;
	// From the cluster's first page (4) up to the end of file (6 pages), none beyond.
	for (unsigned long i = 0; i < 8; i++) {
		bool want = i >= 4 && i < 6;
		page *p = find_get_page(f.i->i_mapping, i);
		KT_EXPECT_EQ(p != nullptr, want);
		if (p)
			put_page(p);
	}
}

KTEST(buffer_raw_page_io_through_given_blocks)
{
	test_device t;
	page *p = _alloc_pages(gfp_highuser, 0);
	KT_EXPECT(try_lock_page(p));
	int blocks[4] = {3, 5, 7, 9};
	KT_EXPECT_EQ(brw_page(0, p, test_dev, blocks, 1024), 0);
	KT_EXPECT(page_test(p, pg_uptodate) && !page_test(p, pg_locked));
	const u8 *d = reinterpret_cast<const u8 *>(page_address(p));
	KT_EXPECT(d[0] == 3 && d[1024] == 5 && d[2048] == 7 && d[4095] == 9);
	// Written back elsewhere, one block failing: the page ends in error.
	KT_EXPECT(try_lock_page(p));
	int others[4] = {40, 41, 42, 43};
	dev_calls.bad_sector = 42 * 2;
	KT_EXPECT_EQ(brw_page(1, p, test_dev, others, 1024), 0);
	KT_EXPECT(!page_test(p, pg_locked) && page_test(p, pg_error));
	KT_EXPECT(disk[40 * 1024] == 3 && disk[43 * 1024] == 9 && disk[42 * 1024] == 42);
	KT_EXPECT(try_lock_page(p));
	KT_EXPECT_EQ(discard_bh_page(p, 0, 1), 1);
	unlock_page(p);
	put_page(p);
}

KTEST(blkdev_registry_and_names)
{
	const bd_op ops = {};
	KT_EXPECT_EQ(register_blkdev(0, "first", &ops), 254);
	KT_EXPECT_EQ(register_blkdev(0, "second", &ops), 253);
	KT_EXPECT(!strcmp(bdevname(MKDEV(254, 3)), "first(254,3)"));
	KT_EXPECT(!strcmp(bdevname(MKDEV(77, 0)), "unknown-block(77,0)"));
	KT_EXPECT(!strcmp(bdevname(MKDEV(255, 255)), "unknown-block(255,255)"));
	KT_EXPECT(get_blkfops(254) == &ops);
	const bd_op other = {};
	KT_EXPECT_EQ(register_blkdev(254, "first", &other), -EBUSY);
	KT_EXPECT_EQ(register_blkdev(255, "x", &ops), -EINVAL);
	KT_EXPECT_EQ(unregister_blkdev(254, "firs"), -EINVAL);
	KT_EXPECT_EQ(unregister_blkdev(254, "first"), 0);
	KT_EXPECT_EQ(unregister_blkdev(253, "second"), 0);
	KT_EXPECT(get_blkfops(254) == nullptr);
}

KTEST(blkdev_nodes_share_one_device_and_cache)
{
	test_device t;
	inode *a = get_empty_inode(), *b = get_empty_inode();
	init_special_inode(a, S_IFBLK | 0600, test_dev);
	init_special_inode(b, S_IFBLK | 0600, test_dev);
	file fa = {}, fb = {};
	KT_EXPECT_EQ(a->i_fop->open(a, &fa), 0);
	KT_EXPECT_EQ(b->i_fop->open(b, &fb), 0);
	KT_EXPECT(a->i_bdev && a->i_bdev == b->i_bdev);
	KT_EXPECT(a->i_mapping == b->i_mapping && a->i_mapping == a->i_bdev->bd_inode->i_mapping);
	KT_EXPECT(fa.f_flags & O_LARGEFILE);
	KT_EXPECT_EQ(dev_calls.opens, 2);
	bdev *bd = a->i_bdev;
	KT_EXPECT_EQ(bd->bd_openers, 2);
	KT_EXPECT_EQ(bd->bd_inode->i_size, 65536);
	KT_EXPECT_EQ(max_block(test_dev), 64);
	// The device cache fills through a node's mapping and lives while the device is open.
	buffer_head *bh = bread(test_dev, 1, 1024);
	brelse(bh);
	KT_EXPECT_EQ(bd->bd_inode->i_mapping->nrpages, 1);
	KT_EXPECT_EQ(a->i_fop->release(a, &fa), 0);
	KT_EXPECT_EQ(bd->bd_inode->i_mapping->nrpages, 1);
	KT_EXPECT_EQ(bd->bd_openers, 1);
	KT_EXPECT_EQ(b->i_fop->release(b, &fb), 0);
	KT_EXPECT_EQ(dev_calls.releases, 2);
	// The last release dropped the cache and the record, which unbound the nodes.
	KT_EXPECT(get_hash_table(test_dev, 1, 1024) == nullptr);
	KT_EXPECT(a->i_bdev == nullptr && a->i_mapping == &a->i_data);
	KT_EXPECT(b->i_bdev == nullptr && b->i_mapping == &b->i_data);
	iput(a);
	iput(b);
}

KTEST(buffer_truncate_page_zeroes_the_block_tail)
{
	test_device t;
	test_file f;
	page *p = f.locked_page();
	unlock_page(p);
	// On a block boundary nothing is touched (not even read).
	KT_EXPECT_EQ(block_truncate_page(f.i->i_mapping, 2048, plain_get_block), 0);
	KT_EXPECT_EQ(dev_calls.reads, 0);
	// Inside block 1 (disk block 21): it is read, then its tail from byte 1324 cleared.
	KT_EXPECT_EQ(block_truncate_page(f.i->i_mapping, 1324, plain_get_block), 0);
	KT_EXPECT_EQ(dev_calls.reads, 1);
	const u8 *d = reinterpret_cast<const u8 *>(page_address(p));
	KT_EXPECT(d[1323] == 21 && d[1324] == 0 && d[2047] == 0);
	KT_EXPECT(d[2048] == 0x5a && d[1023] == 0x5a); // other blocks untouched
	buffer_head *b1 = p->buffers->b_this_page;
	KT_EXPECT(buffer_test(b1, bh_dirty) && buffer_test(b1, bh_uptodate));
	KT_EXPECT(!page_test(p, pg_locked));
	// A failing read gives -EIO and leaves the page unlocked.
	dev_calls.bad_sector = 22 * 2;
	KT_EXPECT_EQ(block_truncate_page(f.i->i_mapping, 2100, plain_get_block), -EIO);
	KT_EXPECT(!page_test(p, pg_locked));
	put_page(p);
}

KTEST(blkdev_block_sizes_and_media_changes)
{
	test_device t;
	int sectors[256] = {}, sizes[256] = {};
	hardsect_size[test_major] = sectors;
	blksize_size[test_major] = sizes;
	KT_EXPECT_EQ(set_blocksize(test_dev, 1536), -EINVAL);
	KT_EXPECT_EQ(set_blocksize(test_dev, 256), -EINVAL);
	KT_EXPECT_EQ(set_blocksize(test_dev, 8192), -EINVAL);
	KT_EXPECT_EQ(set_blocksize(test_dev, 1024), 0); // unset: stored
	KT_EXPECT_EQ(sizes[0], 1024);
	buffer_head *bh = bread(test_dev, 3, 1024);
	brelse(bh);
	KT_EXPECT_EQ(set_blocksize(test_dev, 2048), 0);
	KT_EXPECT_EQ(sizes[0], 2048);
	KT_EXPECT(get_hash_table(test_dev, 3, 1024) == nullptr); // buffers of the old size dropped
	// A device with storage of its own loses its cached pages too (only a device whose pages
	// are its storage keeps them).
	if (bdev *cached = bdget(test_dev)) {
		KT_EXPECT_EQ(cached->bd_inode->i_mapping->nrpages, 0);
		bdput(cached);
	}
	KT_EXPECT_EQ(max_block(test_dev), 32);
	buffer_head *big = bread(test_dev, 3, 2048);
	KT_EXPECT(big && byte_at(big, 0) == 6 && byte_at(big, 2047) == 7);
	brelse(big);
	sectors[0] = 4096;
	KT_EXPECT_EQ(set_blocksize(test_dev, 2048), -EINVAL); // below the sector size
	hardsect_size[test_major] = nullptr;
	blksize_size[test_major] = nullptr;

	changed = 0;
	KT_EXPECT_EQ(check_disk_change(test_dev), 0);
	changed = 1;
	revalidations = 0;
	KT_EXPECT_EQ(check_disk_change(test_dev), 1);
	KT_EXPECT_EQ(revalidations, 1);
	KT_EXPECT_EQ(check_disk_change(MKDEV(77, 0)), 0); // no driver
	changed = 0;

	bdev *bd = bdget(test_dev);
	KT_EXPECT_EQ(blkdev_get(bd, 3, 0, bdev_file), 0);
	u32 value = 0xfeedf00d;
	KT_EXPECT_EQ(ioctl_by_bdev(bd, 0x1234, reinterpret_cast<unsigned long>(&value)), 0);
	KT_EXPECT_EQ(ioctl_arg_seen, 0xfeedf00d);
	KT_EXPECT_EQ(blkdev_put(bd, bdev_file), 0); // drops the reference blkdev_get was given
}

KTEST(blkdev_open_of_an_unregistered_major_is_enxio)
{
	inode *a = get_empty_inode();
	init_special_inode(a, S_IFBLK | 0600, MKDEV(77, 1));
	file fa = {};
	KT_EXPECT_EQ(a->i_fop->open(a, &fa), -ENXIO);
	iput(a);
}

// Direct transfers on a device file, in a user space of their own: whole blocks between the
// device and user pages, past the device cache.
struct blk_direct_case {
	file *f;
	long unaligned, read, write, at_end, past_end;
	bool read_ok;
};

int blk_direct_in_space(void *arg)
{
	auto *c = static_cast<blk_direct_case *>(arg);
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long u = do_mmap_pgoff(nullptr, 0, 2 * PAGE_SIZE, prot_read | prot_write,
					map_private | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	if (u & ~PAGE_MASK)
		return 1;
	char *ubuf = reinterpret_cast<char *>(u);
	s64 pos = 0;
	c->unaligned = generic_file_read(c->f, ubuf, 1000, &pos);
	// Blocks 1 and 2 into a buffer that starts in the middle of a user page.
	pos = 1024;
	c->read = generic_file_read(c->f, ubuf + 3072, 2048, &pos);
	static u8 k[2048];
	c->read_ok = !copy_from_user(k, user_ptr<const void>(u + 3072), 2048) && k[0] == 1 &&
		     k[1023] == 1 && k[1024] == 2 && k[2047] == 2 && pos == 3072;
	memset(k, 'D', 1024);
	copy_to_user(user_ptr<void>(u), k, 1024);
	pos = 4096;
	c->write = generic_file_write(c->f, ubuf, 1024, &pos);
	pos = disk_bytes;
	c->at_end = generic_file_read(c->f, ubuf, 1024, &pos);
	c->past_end = generic_file_write(c->f, ubuf, 1024, &pos);
	return 0;
}

KTEST(blkdev_direct_transfers_go_past_the_device_cache)
{
	test_device t;
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/tdev", S_IFBLK | 0600, test_dev), 0);
	long fd = sys_open("/tdev", O_RDWR | O_DIRECT, 0);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	blk_direct_case c = {fget((unsigned)fd), 0, 0, 0, 0, 0, false};
	KT_EXPECT_EQ(run_in_new_space(blk_direct_in_space, &c), 0);
	KT_EXPECT_EQ(c.unaligned, -EINVAL);
	KT_EXPECT_EQ(c.read, 2048);
	KT_EXPECT(c.read_ok);
	KT_EXPECT_EQ(c.write, 1024);
	KT_EXPECT(disk[4096] == 'D' && disk[5119] == 'D' && disk[5120] == 5);
	KT_EXPECT_EQ(c.at_end, 0);
	KT_EXPECT_EQ(c.past_end, -ENOSPC);
	// Nothing of it went through the device's page cache.
	KT_EXPECT_EQ(c.f->f_dentry->d_inode->i_mapping->nrpages, 0);
	fput(c.f);
	sys_close((unsigned)fd);
	sys_unlink("/tdev");
}

} // namespace
