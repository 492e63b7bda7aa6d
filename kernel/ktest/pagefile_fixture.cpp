// The files of the page-cache file tests on their test-only block device (pagefile_fixture.h).
#include "pagefile_fixture.h"

#include <abi/fcntl.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/iobuf.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tqueue.h>

// Backs ordinary inodes with an in-memory disk, so file tests run through the generic page cache
// and buffer code. That code asks pf_get_block where a file block lies and submits buffers to
// pf_make_request, which parks them until tq_disk runs push_queue, or completes them at once.
// Either way complete() copies the bytes and ends the buffer. The disk, queue and counters are
// global and reset by the page_file constructor, so only one page_file may exist at a time.
u8 pf_disk[pf_disk_bytes];
pf_counts pf_calls;
bool pf_synchronous;

namespace {

constexpr kdev pf_dev = MKDEV(pf_major, 0);

// Transfers waiting for the queue to be pushed, completed in the order they came.
buffer_head *pending[2048];
unsigned npending;
tq_entry push_entry = TQ_ENTRY_INITIALIZER(nullptr, nullptr);

void complete(int rw, buffer_head *bh)
{
	// Sectors are 512 bytes: device block 16 is sector 32, byte 16384. A transfer running past the
	// array copies nothing and ends as failed.
	u32 at = bh->b_rsector * 512;
	bool ok = at + bh->b_size <= pf_disk_bytes;
	if (ok && (rw & 1)) {
		memcpy(pf_disk + at, bh->b_data, bh->b_size);
		pf_calls.disk_writes++;
	} else if (ok) {
		memcpy(bh->b_data, pf_disk + at, bh->b_size);
		pf_calls.disk_reads++;
	}
	bh->b_end_io(bh, ok);
}

int pending_rw[2048]; // the direction of each

// Completes the waiting transfers in order (and any that they bring in meanwhile).
void push_queue(void *)
{
	// npending is read afresh each pass because b_end_io may submit more buffers, which land
	// behind k. Resetting it only after the loop keeps them from overwriting unread slots.
	for (unsigned k = 0; k < npending; k++)
		complete(pending_rw[k], pending[k]);
	npending = 0;
}

int pf_make_request(blk_queue *, int rw, buffer_head *bh)
{
	// With all 2048 slots taken, a transfer completes immediately, ahead of those waiting.
	if (pf_synchronous || npending == 2048) {
		complete(rw, bh);
		return 0;
	}
	pending_rw[npending] = rw;
	pending[npending++] = bh;
	queue_task(&push_entry, &tq_disk);
	return 0;
}

int pf_get_block(inode *i, long iblock, buffer_head *bh, int)
{
	unsigned long block = i->u.words[0] + (unsigned long)iblock;
	// The disk has 384 blocks, so a file at base 16 can map blocks 0 to 367; block 368 gets
	// -ENOSPC. Nothing is allocated, so there are never holes.
	if ((block + 1) * pf_block > pf_disk_bytes)
		return -ENOSPC;
	bh->b_dev = pf_dev;
	bh->b_blocknr = (s32)block;
	set_buffer_bit(bh, bh_mapped);
	return 0;
}

int pf_writepage(page *p)
{
	pf_calls.writepage++;
	return block_write_full_page(p, pf_get_block);
}

int pf_readpage(file *, page *p)
{
	if (pf_calls.readpage < 128)
		pf_calls.read_index[pf_calls.readpage] = p->index;
	pf_calls.readpage++;
	return block_read_full_page(p, pf_get_block);
}

int pf_prepare_write(file *, page *p, unsigned from, unsigned to)
{
	return block_prepare_write(p, from, to, pf_get_block);
}

int pf_bmap(page_mapping *m, long block)
{
	return generic_block_bmap(m, block, pf_get_block);
}

int pf_direct_IO(int rw, inode *i, kiobuf *iobuf, unsigned long blocknr, int blocksize)
{
	pf_calls.direct_io++;
	return generic_direct_IO(rw, i, iobuf, blocknr, blocksize, pf_get_block);
}

int pf_fsync(file *, dentry *d, int)
{
	return fsync_inode_data_buffers(d->d_inode);
}

void fill_disk()
{
	// Device byte 16384 gets pf_pattern(0). A file at another base therefore finds the pattern
	// shifted by (base - 16) * 1024.
	for (unsigned b = 0; b < pf_disk_bytes / pf_block; b++)
		for (unsigned k = 0; k < pf_block; k++)
			pf_disk[b * pf_block + k] =
				pf_pattern((unsigned long)b * pf_block + k - 16 * pf_block);
}

} // namespace

const file_operations pf_fops = {.llseek = generic_file_llseek,
				 .read = generic_file_read,
				 .write = generic_file_write,
				 .mmap = generic_file_mmap,
				 .fsync = pf_fsync};

aops pf_aops = {.writepage = pf_writepage,
		.readpage = pf_readpage,
		.sync_page = block_sync_page,
		.prepare_write = pf_prepare_write,
		.commit_write = generic_commit_write,
		.bmap = pf_bmap,
		.direct_IO = pf_direct_IO};

bool pf_matches(const void *buf, unsigned long off, unsigned long n)
{
	const u8 *b = static_cast<const u8 *>(buf);
	for (unsigned long k = 0; k < n; k++)
		if (b[k] != pf_pattern(off + k))
			return false;
	return true;
}

page_file::page_file(s64 size)
{
	pf_calls = {};
	pf_synchronous = false;
	run_task_queue(&tq_disk); // nothing of an earlier test is left waiting
	npending = 0;
	push_entry.routine = push_queue;
	// The table is shared, and an earlier test may have taken writepage out.
	pf_aops.writepage = pf_writepage;
	blk_queue_make_request(BLK_DEFAULT_QUEUE(pf_major), pf_make_request);
	i = make("/f", size, 16);
	if (i)
		i->i_sb->s_maxbytes = 0x7fffffff;
}

inode *page_file::make(const char *name, s64 size, unsigned base)
{
	// The disk of a file starts with the pattern of its own offsets.
	if (base == 16)
		fill_disk();
	if (sys_mknod(name, S_IFREG | 0644, 0))
		return nullptr;
	lookup_state nd;
	if (user_path_walk(name, &nd))
		return nullptr;
	inode *j = nd.dentry->d_inode;
	// This gives back the lookup's references; j is kept as a borrowed pointer.
	path_release(&nd);
	j->i_fop = &pf_fops;
	j->i_data.a_ops = &pf_aops;
	j->i_dev = pf_dev;
	// 1 << 10 is pf_block.
	j->i_blkbits = 10;
	j->i_size = size;
	j->u.words[0] = base;
	if (nmade < 4)
		made[nmade++] = j;
	return j;
}

page_file::~page_file()
{
	// Waiting transfers finish before their pages are dropped, and the request hook goes last.
	run_task_queue(&tq_disk);
	for (unsigned k = 0; k < nmade; k++)
		truncate_inode_pages(made[k]->i_mapping, 0);
	run_task_queue(&tq_disk);
	blk_queue_make_request(BLK_DEFAULT_QUEUE(pf_major), nullptr);
}

long page_file::open(int flags, const char *name)
{
	return sys_open(name, flags, 0);
}

u8 *page_file::disk_at(unsigned long offset, inode *j)
{
	j = j ? j : i;
	return pf_disk + j->u.words[0] * pf_block + offset;
}

void page_file::sync(inode *j)
{
	j = j ? j : i;
	filemap_fdatasync(j->i_mapping);
	fsync_inode_data_buffers(j);
	filemap_fdatawait(j->i_mapping);
	run_task_queue(&tq_disk);
}

void page_file::drop_cache(inode *j)
{
	j = j ? j : i;
	// Truncation discards dirty pages unwritten, so the sync must come first.
	sync(j);
	truncate_inode_pages(j->i_mapping, 0);
}
