// Page I/O through buffers: a page of a file or of a block device read and written as the
// blocks that cover it, partial writes prepared and committed, block maps, and growing the
// block-device cache by one page of hashed buffers.
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/iobuf.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>

namespace {

inline void zero_bytes(page *p, unsigned from, unsigned to)
{
	memset(reinterpret_cast<void *>(page_address(p) + from), 0, to - from);
}

void ensure_buffers(page *p, inode *i)
{
	if (!p->buffers)
		create_empty_buffers(p, i->i_dev, 1u << i->i_blkbits);
}

} // namespace

// Reads the blocks of the page that are not up to date. A block whose mapping fails is never
// treated as a hole: the page is marked in error (it will not become up to date, so no reader
// takes the old memory for file data) and the result is -EIO.
int block_read_full_page(page *p, get_block_t get_block)
{
	inode *i = p->mapping->host;
	if (!page_test(p, pg_locked))
		BUG();
	unsigned blocksize = 1u << i->i_blkbits;
	ensure_buffers(p, i);
	buffer_head *head = p->buffers;
	long iblock = (long)(p->index << (12 - i->i_blkbits));
	long lblock = (long)((i->i_size + blocksize - 1) >> i->i_blkbits);
	buffer_head *arr[4096 / 512];
	int nr = 0;
	bool failed = false;
	buffer_head *bh = head;
	unsigned offset = 0;
	do {
		if (buffer_test(bh, bh_uptodate))
			goto next;
		if (!buffer_test(bh, bh_mapped)) {
			if (iblock < lblock && get_block(i, iblock, bh, 0)) {
				failed = true;
				goto next;
			}
			if (!buffer_test(bh, bh_mapped)) {
				zero_bytes(p, offset, offset + blocksize);
				set_buffer_bit(bh, bh_uptodate);
				goto next;
			}
			if (buffer_test(bh, bh_uptodate))
				goto next;
		}
		arr[nr++] = bh;
	next:
		offset += blocksize;
		iblock++;
		bh = bh->b_this_page;
	} while (bh != head);

	if (failed)
		page_set(p, pg_error);
	if (!nr) {
		if (!failed)
			page_set(p, pg_uptodate);
		unlock_page(p);
		return failed ? -EIO : 0;
	}
	for (int k = 0; k < nr; k++) {
		lock_buffer(arr[k]);
		set_buffer_async_io(arr[k]);
	}
	// The last completion unlocks the page (up to date only without the error flag).
	for (int k = 0; k < nr; k++)
		submit_bh(0, arr[k]);
	return failed ? -EIO : 0;
}

namespace {

int __block_write_full_page(inode *i, page *p, get_block_t get_block)
{
	if (!page_test(p, pg_locked))
		BUG();
	ensure_buffers(p, i);
	buffer_head *head = p->buffers;
	long block = (long)(p->index << (12 - i->i_blkbits));
	buffer_head *bh = head;
	int err = 0;
	do {
		if (!buffer_test(bh, bh_mapped)) {
			err = get_block(i, block, bh, 1);
			if (err)
				break;
			if (buffer_test(bh, bh_new))
				unmap_underlying_metadata(bh);
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	if (err) {
		// Write out what is mapped; the page is no longer a true copy.
		page_clear(p, pg_uptodate);
		bool any = false;
		bh = head;
		do {
			if (buffer_test(bh, bh_mapped)) {
				lock_buffer(bh);
				set_buffer_async_io(bh);
				any = true;
			}
			bh = bh->b_this_page;
		} while (bh != head);
		bh = head;
		do {
			buffer_head *next = bh->b_this_page;
			if (buffer_test(bh, bh_mapped)) {
				set_buffer_bit(bh, bh_uptodate);
				clear_buffer_bit(bh, bh_dirty);
				submit_bh(1, bh);
			}
			bh = next;
		} while (bh != head);
		if (!any)
			unlock_page(p);
		return err;
	}

	bh = head;
	do {
		lock_buffer(bh);
		set_buffer_async_io(bh);
		set_buffer_bit(bh, bh_uptodate);
		clear_buffer_bit(bh, bh_dirty);
		bh = bh->b_this_page;
	} while (bh != head);
	bh = head;
	do {
		buffer_head *next = bh->b_this_page;
		submit_bh(1, bh);
		bh = next;
	} while (bh != head);
	page_set(p, pg_uptodate);
	return 0;
}

int __block_prepare_write(inode *i, page *p, unsigned from, unsigned to, get_block_t get_block)
{
	unsigned blocksize = 1u << i->i_blkbits;
	ensure_buffers(p, i);
	buffer_head *head = p->buffers;
	long block = (long)(p->index << (12 - i->i_blkbits));
	buffer_head *wait[2];
	int nwait = 0;
	int err = 0;
	unsigned block_start = 0;
	buffer_head *bh = head;
	do {
		if (!bh)
			BUG();
		unsigned block_end = block_start + blocksize;
		if (block_end <= from)
			goto next;
		if (block_start >= to)
			break;
		clear_buffer_bit(bh, bh_new);
		if (!buffer_test(bh, bh_mapped)) {
			err = get_block(i, block, bh, 1);
			if (err)
				goto out;
			if (buffer_test(bh, bh_new)) {
				unmap_underlying_metadata(bh);
				if (page_test(p, pg_uptodate)) {
					set_buffer_bit(bh, bh_uptodate);
					goto next;
				}
				if (block_end > to)
					zero_bytes(p, to, block_end);
				if (block_start < from)
					zero_bytes(p, block_start, from);
				goto next;
			}
		}
		if (page_test(p, pg_uptodate)) {
			set_buffer_bit(bh, bh_uptodate);
			goto next;
		}
		if (!buffer_test(bh, bh_uptodate) && (block_start < from || block_end > to)) {
			ll_rw_block(0, 1, &bh);
			wait[nwait++] = bh;
		}
	next:
		block_start = block_end;
		block++;
		bh = bh->b_this_page;
	} while (bh != head);
	while (nwait > 0) {
		buffer_head *w = wait[--nwait];
		wait_on_buffer(w);
		if (!buffer_test(w, bh_uptodate))
			return -EIO;
	}
	return 0;
out:
	// The blocks allocated so far hold zeroes now, not old disk contents.
	bh = head;
	block_start = 0;
	do {
		unsigned block_end = block_start + blocksize;
		if (block_end > from && block_start < to && buffer_test(bh, bh_new)) {
			if (buffer_test(bh, bh_uptodate))
				printk(KERN_ERR "%s: zeroing uptodate buffer!\n",
				       "__block_prepare_write");
			zero_bytes(p, block_start, block_end);
			set_buffer_bit(bh, bh_uptodate);
			mark_buffer_dirty(bh);
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	return err;
}

int __block_commit_write(inode *i, page *p, unsigned from, unsigned to)
{
	unsigned blocksize = 1u << i->i_blkbits;
	bool partial = false, need_balance = false;
	unsigned block_start = 0;
	buffer_head *head = p->buffers;
	buffer_head *bh = head;
	do {
		unsigned block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (!buffer_test(bh, bh_uptodate))
				partial = true;
		} else {
			set_buffer_bit(bh, bh_uptodate);
			if (!test_and_set_buffer_bit(bh, bh_dirty)) {
				set_buffer_flushtime(bh);
				refile_buffer(bh);
				buffer_insert_inode_data_queue(bh, i);
				need_balance = true;
			}
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	if (need_balance)
		balance_dirty();
	if (!partial)
		page_set(p, pg_uptodate);
	return 0;
}

} // namespace

int block_write_full_page(page *p, get_block_t get_block)
{
	inode *i = p->mapping->host;
	unsigned long end_index = (unsigned long)(i->i_size >> 12);
	if (p->index < end_index)
		return __block_write_full_page(i, p, get_block);
	unsigned offset = (unsigned)(i->i_size & 4095);
	if (p->index >= end_index + 1 || !offset) {
		unlock_page(p);
		return -EIO;
	}
	// The page that holds the end of file: what lies beyond the end is written as zeroes.
	int err = __block_prepare_write(i, p, 0, offset, get_block);
	if (!err) {
		zero_bytes(p, offset, 4096);
		__block_commit_write(i, p, 0, offset);
	} else {
		page_clear(p, pg_uptodate);
	}
	unlock_page(p);
	return err;
}

int block_prepare_write(page *p, unsigned from, unsigned to, get_block_t get_block)
{
	int err = __block_prepare_write(p->mapping->host, p, from, to, get_block);
	if (err)
		page_clear(p, pg_uptodate);
	return err;
}

int block_commit_write(page *p, unsigned from, unsigned to)
{
	return __block_commit_write(p->mapping->host, p, from, to);
}

int generic_commit_write(file *, page *p, unsigned from, unsigned to)
{
	inode *i = p->mapping->host;
	s64 pos = ((s64)p->index << 12) + to;
	__block_commit_write(i, p, from, to);
	if (pos > i->i_size) {
		i->i_size = pos;
		__mark_inode_dirty(i, I_DIRTY);
	}
	return 0;
}

// For filesystems that cannot have holes: *bytes is the end of the allocated, zero-filled
// area, which the filesystem's get_block moves on as it allocates. Every page between it and
// the page being written is filled with zeroes first.
int cont_prepare_write(page *p, unsigned from, unsigned to, get_block_t get_block, s64 *bytes)
{
	page_mapping *m = p->mapping;
	inode *i = m->host;
	unsigned blocksize = 1u << i->i_blkbits;
	unsigned zerofrom;
	while (p->index > (unsigned long)(*bytes >> 12)) {
		unsigned long index = (unsigned long)(*bytes >> 12);
		page *fill = grab_cache_page(m, index);
		if (!fill)
			return -ENOMEM;
		if ((unsigned long)(*bytes >> 12) != fill->index) {
			// The area grew while we slept for the page.
			unlock_page(fill);
			put_page(fill);
			continue;
		}
		zerofrom = (unsigned)(*bytes & 4095);
		if (zerofrom & (blocksize - 1)) {
			*bytes |= blocksize - 1;
			(*bytes)++;
		}
		int err = __block_prepare_write(i, fill, zerofrom, 4096, get_block);
		if (err) {
			page_clear(fill, pg_uptodate);
			unlock_page(fill);
			put_page(fill);
			return err;
		}
		zero_bytes(fill, zerofrom, 4096);
		__block_commit_write(i, fill, zerofrom, 4096);
		unlock_page(fill);
		put_page(fill);
	}
	if (p->index < (unsigned long)(*bytes >> 12)) {
		zerofrom = from; // wholly inside the area
	} else {
		zerofrom = (unsigned)(*bytes & 4095);
		// Writing past the boundary fills its last block.
		if (to > zerofrom && (zerofrom & (blocksize - 1))) {
			*bytes |= blocksize - 1;
			(*bytes)++;
		}
		if (from <= zerofrom)
			zerofrom = from;
	}
	int err = __block_prepare_write(i, p, zerofrom, to, get_block);
	if (err) {
		page_clear(p, pg_uptodate);
		return err;
	}
	if (zerofrom < from) {
		zero_bytes(p, zerofrom, from);
		__block_commit_write(i, p, zerofrom, from);
	}
	return 0;
}

int generic_cont_expand(inode *i, s64 size)
{
	u32 limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
	if (limit != 0x7fffffff && size > (s64)limit) {
		send_sig(SIGXFSZ, current, 0);
		return -EFBIG;
	}
	if (size > i->i_sb->s_maxbytes)
		return -EFBIG;
	unsigned offset = (unsigned)(size & 4095);
	// On a block boundary: touch one byte more, so that the page holding the new end is made.
	if (!(offset & ((1u << i->i_blkbits) - 1)))
		offset++;
	page_mapping *m = i->i_mapping;
	page *p = grab_cache_page(m, (unsigned long)(size >> 12));
	if (!p)
		return -ENOMEM;
	int err = m->a_ops->prepare_write(nullptr, p, offset, offset);
	if (!err)
		err = m->a_ops->commit_write(nullptr, p, offset, offset);
	unlock_page(p);
	put_page(p);
	return err > 0 ? 0 : err;
}

int block_truncate_page(page_mapping *m, s64 from, get_block_t get_block)
{
	inode *i = m->host;
	unsigned offset = (unsigned)(from & 4095);
	unsigned blocksize = 1u << i->i_blkbits;
	unsigned length = offset & (blocksize - 1);
	if (!length)
		return 0; // the new end is on a block boundary
	length = blocksize - length;
	unsigned long index = (unsigned long)(from >> 12);
	long iblock = (long)(index << (12 - i->i_blkbits));
	page *p = grab_cache_page(m, index);
	if (!p)
		return -ENOMEM;
	ensure_buffers(p, i);
	buffer_head *bh = p->buffers;
	for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
		bh = bh->b_this_page;
		iblock++;
	}
	int err = 0;
	if (!buffer_test(bh, bh_mapped)) {
		if (buffer_test(bh, bh_uptodate))
			goto unlock; // a hole, already zeroes
		get_block(i, iblock, bh, 0);
		if (!buffer_test(bh, bh_mapped))
			goto unlock;
	}
	if (page_test(p, pg_uptodate))
		set_buffer_bit(bh, bh_uptodate);
	if (!buffer_test(bh, bh_uptodate)) {
		ll_rw_block(0, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_test(bh, bh_uptodate)) {
			err = -EIO;
			goto unlock;
		}
	}
	zero_bytes(p, offset, offset + length);
	__mark_buffer_dirty(bh);
unlock:
	unlock_page(p);
	put_page(p);
	return err;
}

int block_symlink(inode *i, const char *symname, int len)
{
	page_mapping *m = i->i_mapping;
	page *p = grab_cache_page(m, 0);
	if (!p)
		return -ENOMEM;
	int err = m->a_ops->prepare_write(nullptr, p, 0, (unsigned)len - 1);
	if (err) {
		unlock_page(p);
		put_page(p);
		return err;
	}
	memcpy(reinterpret_cast<void *>(page_address(p)), symname, (size_t)len - 1);
	m->a_ops->commit_write(nullptr, p, 0, (unsigned)len - 1);
	// Only maps the blocks and zero-fills the rest of the page (its end is the link's end).
	err = m->a_ops->readpage(nullptr, p);
	wait_on_page(p);
	put_page(p);
	if (err < 0)
		return err;
	mark_inode_dirty(i);
	return 0;
}

int generic_block_bmap(page_mapping *m, long block, get_block_t get_block)
{
	buffer_head tmp = {};
	get_block(m->host, block, &tmp, 0);
	return tmp.b_blocknr;
}

int writeout_one_page(page *p)
{
	if (!page_test(p, pg_locked))
		BUG();
	buffer_head *head = p->buffers;
	buffer_head *bh = head;
	do {
		if (buffer_test(bh, bh_uptodate) && buffer_test(bh, bh_dirty) &&
		    !buffer_test(bh, bh_lock)) {
			bh->b_flushtime = jiffies;
			ll_rw_block(1, 1, &bh);
		}
		bh = bh->b_this_page;
	} while (bh != head);
	return 0;
}

int waitfor_one_page(page *p)
{
	int err = 0;
	buffer_head *head = p->buffers;
	buffer_head *bh = head;
	do {
		wait_on_buffer(bh);
		if (buffer_test(bh, bh_req) && !buffer_test(bh, bh_uptodate))
			err = -EIO;
		bh = bh->b_this_page;
	} while (bh != head);
	return err;
}

// Raw page I/O (swap): the page's buffers get the given device blocks and are all submitted;
// the last completion finishes the page.
int brw_page(int rw, page *p, kdev dev, int b[], int size)
{
	if (!page_test(p, pg_locked))
		panic("brw_page: page not locked for I/O");
	if (!p->buffers)
		create_empty_buffers(p, dev, (unsigned long)size);
	buffer_head *head = p->buffers;
	buffer_head *bh = head;
	do {
		lock_buffer(bh);
		bh->b_blocknr = *b++;
		set_buffer_bit(bh, bh_mapped);
		set_buffer_async_io(bh);
		bh = bh->b_this_page;
	} while (bh != head);
	do {
		buffer_head *next = bh->b_this_page;
		submit_bh(rw, bh);
		bh = next;
	} while (bh != head);
	return 0;
}

// --- direct I/O on kiobufs ------------------------------------------------------------------------

namespace {

// The completion of a brw_kiovec buffer: the buffer's state, then the kiobuf's count.
void end_buffer_io_kiobuf(buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_bit(bh, bh_uptodate);
	else
		clear_buffer_bit(bh, bh_uptodate);
	kiobuf *iobuf = static_cast<kiobuf *>(bh->b_private);
	unlock_buffer(bh);
	end_kio_request(iobuf, uptodate);
}

// Waits for the nr buffers of a batch: the bytes before the first failed one, or -EIO when
// the very first failed.
int wait_kio(int, int nr, buffer_head *bh[], int size)
{
	int err = 0, total = 0;
	while (nr > 0) {
		buffer_head *tmp = bh[--nr];
		wait_on_buffer(tmp);
		total += size;
		if (!buffer_test(tmp, bh_uptodate)) {
			total = 0;
			err = -EIO;
		}
	}
	return total ? total : err;
}

} // namespace

int brw_kiovec(int rw, int nr, kiobuf *iovec[], kdev dev, s32 blocks[], int size)
{
	if (!nr)
		return 0;
	for (int i = 0; i < nr; i++) {
		kiobuf *iobuf = iovec[i];
		if ((iobuf->offset & (size - 1)) || (iobuf->length & (size - 1)))
			return -EINVAL;
		if (!iobuf->nr_pages)
			panic("brw_kiovec: iobuf not initialised");
	}
	buffer_head **bhs = iovec[0]->bh;
	int bhind = 0, bufind = 0, transferred = 0, err = 0;
	for (int i = 0; i < nr; i++) {
		kiobuf *iobuf = iovec[i];
		iobuf->error = 0;
		int offset = iobuf->offset;
		int length = iobuf->length;
		for (int pageind = 0; pageind < iobuf->nr_pages && length > 0; pageind++) {
			page *map = iobuf->maplist[pageind];
			if (!map) {
				err = -EFAULT;
				goto finished;
			}
			while (length > 0) {
				s32 blocknr = blocks[bufind++];
				if (blocknr == -1) {
					// A hole reads as zeros; writing one is the caller's error.
					BUG_ON(rw != 0);
					memset(reinterpret_cast<char *>(page_address(map)) + offset,
					       0, (size_t)size);
					transferred += size;
				} else {
					buffer_head *tmp = bhs[bhind++];
					tmp->b_size = (u16)size;
					set_bh_page(tmp, map, (unsigned long)offset);
					tmp->b_this_page = tmp;
					init_buffer(tmp, end_buffer_io_kiobuf, iobuf);
					tmp->b_dev = dev;
					tmp->b_blocknr = blocknr;
					tmp->b_state = 1u << bh_mapped | 1u << bh_lock |
						       1u << bh_req | 1u << bh_uptodate;
					{
						irq_guard g;
						iobuf->io_count++;
					}
					submit_bh(rw, tmp);
					if (bhind >= kio_max_sectors) {
						kiobuf_wait_for_io(iobuf);
						err = wait_kio(rw, bhind, bhs, size);
						if (err >= 0)
							transferred += err;
						else
							goto finished;
						bhind = 0;
					}
				}
				length -= size;
				offset += size;
				if (offset >= (int)PAGE_SIZE) {
					offset = 0;
					break;
				}
			}
		}
	}
finished:
	if (bhind) {
		kiobuf_wait_for_io(iovec[0]);
		int e = wait_kio(rw, bhind, bhs, size);
		if (e >= 0)
			transferred += e;
		else
			err = e;
	}
	return transferred ? transferred : err;
}

int generic_direct_IO(int rw, inode *i, kiobuf *iobuf, unsigned long blocknr, int blocksize,
		      get_block_t get_block)
{
	int blocks = iobuf->length / blocksize;
	int n = 0;
	buffer_head bh = {};
	for (; n < blocks && n < kio_max_sectors; n++) {
		bh.b_state = 0;
		bh.b_dev = i->i_dev;
		bh.b_size = (u16)blocksize;
		int retval = get_block(i, (long)(blocknr + (unsigned long)n), &bh, rw);
		if (retval) {
			if (!n)
				return retval; // nothing can be moved at all
			break;                 // a shorter transfer
		}
		if (rw == 0) {
			BUG_ON(buffer_test(&bh, bh_new));
			iobuf->blocks[n] = buffer_test(&bh, bh_mapped) ? bh.b_blocknr : -1;
		} else {
			if (buffer_test(&bh, bh_new))
				unmap_underlying_metadata(&bh);
			BUG_ON(!buffer_test(&bh, bh_mapped));
			iobuf->blocks[n] = bh.b_blocknr;
		}
	}
	int length = iobuf->length;
	iobuf->length = n * blocksize;
	int retval = brw_kiovec(rw, 1, &iobuf, i->i_dev, iobuf->blocks, blocksize);
	iobuf->length = length;
	return retval;
}

int block_sync_page(page *)
{
	run_task_queue(&tq_disk);
	return 0;
}

// --- growing the block-device cache --------------------------------------------------------------
//
// Where the buffer cache meets the page cache of a block device: a block-device buffer always
// lies in a page of the device's own page cache (the bdev inode's mapping), never in a page of
// its own. getblk grows the cache by find_or_create_page in that mapping and hashes the page's
// buffers, so bread of a block, a read of the device file at that offset, and a RAM disk that
// keeps its data in these very pages all see one copy of the bytes. Dropping the device's
// pages (kill_bdev) drops its buffers with them.

page *grow_dev_page(bdev *bd, unsigned long index, int size)
{
	page *p = find_or_create_page(bd->bd_inode->i_mapping, index, gfp_nofs);
	if (!p)
		return nullptr;
	if (!page_test(p, pg_locked))
		BUG();
	if (p->buffers) {
		if (p->buffers->b_size == size)
			return p;
		if (!try_to_free_buffers(p, gfp_nofs))
			goto failed;
	}
	{
		buffer_head *head = create_buffers(p, (unsigned long)size, 0);
		if (!head)
			goto failed;
		buffer_head *tail = head;
		while (tail->b_this_page)
			tail = tail->b_this_page;
		tail->b_this_page = head;
		p->buffers = head;
		get_page(p);
	}
	return p;
failed:
	unlock_page(p);
	put_page(p);
	return nullptr;
}

void hash_page_buffers(page *p, kdev dev, int block)
{
	buffer_head *head = p->buffers;
	buffer_head *bh = head;
	u32 uptodate = page_test(p, pg_uptodate) ? 1u << bh_uptodate : 0;
	do {
		if (!buffer_test(bh, bh_mapped)) {
			init_buffer(bh, nullptr, nullptr);
			bh->b_dev = dev;
			bh->b_blocknr = block;
			bh->b_state = uptodate | 1u << bh_mapped;
		}
		if (!bh->b_pprev) {
			buffer_head **chain = bh_hash_head(dev, (u32)bh->b_blocknr);
			bh->b_next = *chain;
			if (*chain)
				(*chain)->b_pprev = &bh->b_next;
			*chain = bh;
			bh->b_pprev = chain;
		}
		block++;
		bh = bh->b_this_page;
	} while (bh != head);
}

// Adds the page of the device cache that holds the block, with hashed buffers of the size: 1,
// or 0 when no page or no bdev record could be had (the caller makes room and tries again).
int grow_buffers(kdev dev, unsigned long block, int size)
{
	int sector = hardsect_size[MAJOR(dev)] ? hardsect_size[MAJOR(dev)][MINOR(dev)] : 0;
	if (!sector)
		sector = 512;
	if ((size & (sector - 1)) || size < 512 || size > 4096)
		BUG();
	unsigned sizebits = 0;
	while ((4096 >> sizebits) > size)
		sizebits++;
	unsigned long index = block >> sizebits;
	int first = (int)(index << sizebits);
	bdev *bd = bdget(dev);
	if (!bd)
		return 0;
	page *p = grow_dev_page(bd, index, size);
	// The cached buffers take no reference of their own on the record: bdget's is given back
	// by hand, without bdput's teardown at zero (the holders of the open device keep it).
	{
		irq_guard g;
		bd->bd_count--;
	}
	if (!p)
		return 0;
	hash_page_buffers(p, dev, first);
	unlock_page(p);
	put_page(p);
	buffermem_pages++;
	return 1;
}
