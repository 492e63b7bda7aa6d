// Stand-ins for the filesystem types and block storage, which are not in the kernel yet: devpts,
// the block layer and raw devices and the RAM disk. No RAM disk is loaded, and no driver has a
// queue.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <asm/bug.h>
#include <tavro/buffer.h>
#include <tavro/fs.h>
#include <tavro/printk.h>
#include <tavro/stubs.h>

// The initcalls: nothing to register.
int init_devpts_fs() { return 0; }
int device_init() { return 0; }
int raw_init() { return 0; }

int initrd_load() { return 0; }
int rd_load() { return 0; }

// --- the block layer's entry ------------------------------------------------------------------

int *blk_size[256];
int *blksize_size[256];
int *hardsect_size[256];
unsigned standin_make_request_major;
int (*standin_make_request)(int rw, buffer_head *bh);

void submit_bh(int rw, buffer_head *bh)
{
	if (!buffer_test(bh, bh_lock))
		BUG();
	set_buffer_bit(bh, bh_req);
	bh->b_rdev = bh->b_dev;
	bh->b_rsector = (u32)bh->b_blocknr * (bh->b_size >> 9);
	if (!bh->b_end_io)
		BUG();
	if (standin_make_request && MAJOR(bh->b_rdev) == standin_make_request_major) {
		standin_make_request(rw, bh);
		return;
	}
	printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%ld)\n",
	       kdevname(bh->b_rdev), (long)bh->b_rsector);
	if (test_and_clear_buffer_bit(bh, bh_dirty))
		refile_buffer(bh);
	bh->b_end_io(bh, 0);
}

// Locks each buffer itself and completes at once what needs no transfer.
void ll_rw_block(int rw, int nr, buffer_head **bhs)
{
	for (int i = 0; i < nr; i++) {
		buffer_head *bh = bhs[i];
		if (test_and_set_buffer_bit(bh, bh_lock))
			continue;
		bh->b_count++;
		bh->b_end_io = end_buffer_io_sync;
		if (rw & 1) {
			if (!test_and_clear_buffer_bit(bh, bh_dirty)) {
				bh->b_end_io(bh, buffer_test(bh, bh_uptodate));
				continue;
			}
			refile_buffer(bh);
		} else if (buffer_test(bh, bh_uptodate)) {
			bh->b_end_io(bh, 1);
			continue;
		}
		submit_bh(rw, bh);
	}
}
