// The RAM disk, block major 1: 16 units with no storage of their own. A unit's contents are the
// pages of its block device's page cache, and minor 250 is a read-only view of the boot image.
//
// Where the RAM disk meets the buffer cache: a block-device buffer always lies in a page of the
// device's own page cache (grow_dev_page), so a buffer of a unit is already in the unit's
// storage. rd_make_request only marks such a buffer (a write dirties its page, a read brings a
// never-written page to zeros first); it copies only for buffers of other pages (an ext2 file
// page read through the block map), into or out of the unit's page at the buffer's sector. The
// pages never leave memory: their write-out fails (they stay dirty), and each unit's bdev keeps
// one extra opener from the unit's first use on, so neither the last close of a device file nor
// the invalidation of its buffers drops them, and a change of the unit's block size keeps them
// (set_blocksize drops only their buffers, for a device whose write-out fails). Only BLKFLSBUF
// (and rd_drop_unit) frees them.
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/bootopt.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/genhd.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/semaphore.h>
#include <tavro/string.h>
#include <tavro/user.h>

int rd_size = 4096;
int rd_blocksize = 1024;
unsigned long rd_length[NUM_RAMDISKS];
bdev *rd_bdev[NUM_RAMDISKS];
int initrd_users;

namespace {

// The major's tables: every minor has an entry, those beyond the units stay 0 (no size, the
// defaults).
int rd_hardsec[256];
int rd_blocksizes[256];
int rd_kbsize[256];

int rd_open(inode *i, file *f);
int rd_ioctl(inode *i, file *f, unsigned cmd, unsigned long arg);
int ramdisk_readpage(file *f, page *p);
int ramdisk_prepare_write(file *f, page *p, unsigned from, unsigned to);
int ramdisk_commit_write(file *f, page *p, unsigned from, unsigned to);
long initrd_read(file *f, char *buf, size_t count, s64 *ppos);
int initrd_release(inode *i, file *f);

const bd_op rd_bd_op = {.open = rd_open, .ioctl = rd_ioctl};
const aops ramdisk_aops = {.writepage = fail_writepage,
			   .readpage = ramdisk_readpage,
			   .prepare_write = ramdisk_prepare_write,
			   .commit_write = ramdisk_commit_write};
const file_operations initrd_fops = {.read = initrd_read, .release = initrd_release};

// Zero-fills what of the page was never written: the buffers that are not up to date, or the
// whole page when it has none. Data once written is never overwritten here.
void ramdisk_updatepage(page *p)
{
	if (page_test(p, pg_uptodate))
		return;
	if (buffer_head *head = p->buffers) {
		buffer_head *bh = head;
		do {
			if (!buffer_test(bh, bh_uptodate)) {
				memset(bh->b_data, 0, bh->b_size);
				set_buffer_bit(bh, bh_uptodate);
			}
			bh = bh->b_this_page;
		} while (bh != head);
	} else {
		memset(reinterpret_cast<void *>(page_address(p)), 0, PAGE_SIZE);
	}
	page_set(p, pg_uptodate);
}

int ramdisk_readpage(file *, page *p)
{
	ramdisk_updatepage(p);
	unlock_page(p);
	return 0;
}

int ramdisk_prepare_write(file *, page *p, unsigned, unsigned)
{
	ramdisk_updatepage(p);
	set_page_dirty(p);
	return 0;
}

int ramdisk_commit_write(file *, page *, unsigned, unsigned)
{
	return 0;
}

// Makes a unit's bdev the RAM disk's for good: one reference and one opener that are never
// given back, and the page operations that keep its pages in memory.
int rd_bind_unit(unsigned unit)
{
	if (rd_bdev[unit])
		return 0;
	bdev *bd = bdget(MKDEV(RAMDISK_MAJOR, unit));
	if (!bd)
		return -ENOMEM;
	{
		irq_guard g;
		bd->bd_openers++;
	}
	bd->bd_inode->i_data.a_ops = &ramdisk_aops;
	rd_bdev[unit] = bd;
	return 0;
}

// Moves the buffer's bytes between its data and the unit's page cache: 0 or -ENOMEM.
int rd_transfer(unsigned unit, int rw, buffer_head *bh)
{
	int err = rd_bind_unit(unit);
	if (err)
		return err;
	page_mapping *m = rd_bdev[unit]->bd_inode->i_mapping;
	if (bh->b_page && bh->b_page->mapping == m) {
		// The buffer is a block of the unit's own cache: its bytes are the unit's.
		if (rw == WRITE) {
			set_buffer_bit(bh, bh_uptodate);
			set_page_dirty(bh->b_page);
		} else {
			ramdisk_updatepage(bh->b_page);
		}
		return 0;
	}
	unsigned long index = bh->b_rsector >> (PAGE_SHIFT - 9);
	unsigned offset = (bh->b_rsector << 9) & (PAGE_SIZE - 1);
	unsigned remaining = bh->b_size;
	char *data = bh->b_data;
	// A buffer is at most a page and aligned to its size: this runs once.
	while (remaining) {
		const unsigned count =
			remaining < PAGE_SIZE - offset ? remaining : PAGE_SIZE - offset;
		page *p = grab_cache_page(m, index);
		if (!p)
			return -ENOMEM;
		ramdisk_updatepage(p);
		char *addr = reinterpret_cast<char *>(page_address(p)) + offset;
		if (rw == READ) {
			memcpy(data, addr, count);
		} else {
			memcpy(addr, data, count);
			set_page_dirty(p);
		}
		unlock_page(p);
		put_page(p);
		index++;
		offset = 0;
		remaining -= count;
		data += count;
	}
	return 0;
}

int rd_open(inode *i, file *f)
{
	const unsigned unit = MINOR(i->i_rdev);
	if (unit == INITRD_MINOR) {
		if (!initrd_start)
			return -ENODEV;
		initrd_users++;
		f->f_op = &initrd_fops;
		return 0;
	}
	if (unit >= NUM_RAMDISKS)
		return -ENXIO;
	return rd_bind_unit(unit);
}

// Drops the unit's pages under the bdev's semaphore unless it is open beyond its own hold
// and the caller's opener.
int rd_flush(bdev *bd)
{
	down(&bd->bd_sem);
	int err = -EBUSY;
	if (bd->bd_openers <= 2) {
		truncate_inode_pages(bd->bd_inode->i_mapping, 0);
		err = 0;
	}
	up(&bd->bd_sem);
	return err;
}

int rd_ioctl(inode *i, file *, unsigned cmd, unsigned long arg)
{
	if (!i || !i->i_rdev)
		return -EINVAL;
	const unsigned unit = MINOR(i->i_rdev);
	if (unit >= NUM_RAMDISKS)
		return -EINVAL;
	switch (cmd) {
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!i->i_bdev)
			return -EINVAL;
		return rd_flush(i->i_bdev);
	case BLKGETSIZE:
		if (!arg)
			return -EINVAL;
		return put_user((u32)rd_kbsize[unit] << 1, user_ptr<u32>(arg));
	case BLKGETSIZE64: {
		const u64 bytes = (u64)rd_kbsize[unit] << 10;
		if (copy_to_user(user_ptr<void>(arg), &bytes, sizeof(bytes)))
			return -EFAULT;
		return 0;
	}
	case BLKROSET:
	case BLKROGET:
	case BLKSSZGET:
		return blk_ioctl(i->i_rdev, cmd, arg);
	default:
		return -EINVAL;
	}
}

long initrd_read(file *, char *buf, size_t count, s64 *ppos)
{
	const unsigned long size = initrd_end - initrd_start;
	if ((u64)*ppos >= size)
		return 0;
	const unsigned long left = size - (unsigned long)*ppos;
	if (count > left)
		count = left;
	if (!count)
		return 0;
	if (copy_to_user(user_ptr<void>(reinterpret_cast<unsigned long>(buf)),
			 reinterpret_cast<const void *>(initrd_start + (unsigned long)*ppos),
			 count))
		return -EFAULT;
	*ppos += count;
	return (long)count;
}

int initrd_release(inode *i, file *)
{
	if (!--initrd_users) {
		free_initrd_mem(initrd_start, initrd_end);
		initrd_start = 0;
	}
	blkdev_put(i->i_bdev, bdev_file);
	return 0;
}

int rd_set_size(char *str)
{
	rd_size = simple_strtol(str, nullptr, 0);
	return 1;
}

} // namespace

// --- boot options ------------------------------------------------------------------------------

int ramdisk_size(char *str)
{
	return rd_set_size(str);
}
int ramdisk_size2(char *str)
{
	return rd_set_size(str);
}
int ramdisk_blocksize(char *str)
{
	rd_blocksize = simple_strtol(str, nullptr, 0);
	return 1;
}

// --- the driver ----------------------------------------------------------------------------------

int rd_make_request(blk_queue *, int rw, buffer_head *bh)
{
	const unsigned unit = MINOR(bh->b_rdev);
	bool ok = false;
	if (unit < NUM_RAMDISKS && (u64)bh->b_rsector * 512 + bh->b_size <= rd_length[unit]) {
		if (rw == READA)
			rw = READ;
		if (rw != READ && rw != WRITE)
			printk(KERN_INFO "RAMDISK: bad command: %d\n", rw);
		else
			ok = rd_transfer(unit, rw, bh) == 0;
	}
	bh->b_end_io(bh, ok);
	return 0;
}

int rd_drop_unit(int unit)
{
	if (unit < 0 || unit >= NUM_RAMDISKS)
		return -ENXIO;
	if (!rd_bdev[unit])
		return 0; // never used: nothing to drop
	return rd_flush(rd_bdev[unit]);
}

int rd_init()
{
	if (rd_blocksize > 4096 || rd_blocksize < 512 || (rd_blocksize & (rd_blocksize - 1))) {
		printk("RAMDISK: wrong blocksize %d, reverting to defaults\n", rd_blocksize);
		rd_blocksize = 1024;
	}
	if (register_blkdev(RAMDISK_MAJOR, "ramdisk", &rd_bd_op)) {
		printk("RAMDISK: Could not get major %d", RAMDISK_MAJOR);
		return -EIO;
	}
	blk_queue_make_request(BLK_DEFAULT_QUEUE(RAMDISK_MAJOR), rd_make_request);
	for (int i = 0; i < NUM_RAMDISKS; i++) {
		rd_length[i] = (unsigned long)rd_size << 10;
		rd_hardsec[i] = rd_blocksize;
		rd_blocksizes[i] = rd_blocksize;
		rd_kbsize[i] = rd_size;
	}
	// The units are not partitioned: without a disk record these find nothing to read.
	for (int i = 0; i < NUM_RAMDISKS; i++)
		register_disk(nullptr, MKDEV(RAMDISK_MAJOR, i), 1, &rd_bd_op, rd_size << 1);
	register_disk(nullptr, MKDEV(RAMDISK_MAJOR, INITRD_MINOR), 1, &rd_bd_op, rd_size << 1);
	hardsect_size[RAMDISK_MAJOR] = rd_hardsec;
	blksize_size[RAMDISK_MAJOR] = rd_blocksizes;
	blk_size[RAMDISK_MAJOR] = rd_kbsize;
	printk("RAMDISK driver initialized: %d RAM disks of %dK size %d blocksize\n", NUM_RAMDISKS,
	       rd_size, rd_blocksize);
	return 0;
}
