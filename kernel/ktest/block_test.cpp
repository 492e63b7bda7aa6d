// In-kernel tests of the block-request layer and the RAM disk: a request queue of a test driver
// (what reaches its request function after merging and plugging, partial completion, the
// waiters for free requests), the common block ioctls, and RAM disks used through block-device
// files, the buffer cache and buffers of other pages.
#include "ktest.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/irq.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/user.h>

namespace {

constexpr unsigned q_major = 62;
constexpr kdev q_dev = MKDEV(q_major, 0);

// --- a request-function driver -----------------------------------------------------------------

// The driver only counts its calls: the tests look at the pending list and finish requests
// themselves, as its interrupt handler would.
int request_fn_calls;
void test_request_fn(blk_queue *)
{
	request_fn_calls++;
}

struct test_queue {
	blk_queue *q = BLK_DEFAULT_QUEUE(q_major);
	test_queue()
	{
		request_fn_calls = 0;
		blk_init_queue(q, test_request_fn);
	}
	~test_queue() { blk_cleanup_queue(q); }
	request *first() { return reinterpret_cast<request *>(q->elv.queue_head.first()); }
};

// A buffer head of the tests' own, not in the buffer cache: its data where the test says.
// Completion records the verdict in b_private (1 up to date, 2 failed) and unlocks it.
void record_end_io(buffer_head *bh, int uptodate)
{
	bh->b_private = reinterpret_cast<void *>(uptodate ? 1 : 2);
	if (uptodate)
		set_buffer_bit(bh, bh_uptodate);
	else
		clear_buffer_bit(bh, bh_uptodate);
	clear_buffer_bit(bh, bh_lock);
}
void make_bh(buffer_head *bh, kdev dev, int block, unsigned size, char *data)
{
	memset(bh, 0, sizeof(*bh));
	bh->b_dev = dev;
	bh->b_blocknr = block;
	bh->b_size = (u16)size;
	bh->b_data = data;
	bh->b_count = 1;
	bh->b_state = 1u << bh_lock | 1u << bh_mapped;
	bh->b_end_io = record_end_io;
	bh->b_wait.init();
}
long verdict(const buffer_head *bh)
{
	return reinterpret_cast<long>(bh->b_private);
}

// Two pieces of memory with a gap between them either way round.
char pool[5 * 1024];
char *const contiguous = pool;       // 2048 bytes
char *const elsewhere = pool + 3072; // 1024 bytes

} // namespace

KTEST(blk_queue_merges_buffers_and_holds_them_until_unplugged)
{
	test_queue t;
	blk_queue *q = t.q;
	KT_EXPECT_EQ(q->rq[READ].count, 32);
	KT_EXPECT_EQ(q->rq[WRITE].count, 32);
	KT_EXPECT(q->elv.head_active && !q->elv.plugged);

	// Sectors 100-101 and 102-103 in contiguous memory, then 98-99 elsewhere.
	buffer_head a, b, c, w;
	make_bh(&a, q_dev, 50, 1024, contiguous);
	make_bh(&b, q_dev, 51, 1024, contiguous + 1024);
	make_bh(&c, q_dev, 49, 1024, elsewhere);
	make_bh(&w, q_dev, 52, 1024, elsewhere);
	const u32 reads_before = kstat.dk_drive_rio[0][0]; // major 62 is not counted
	submit_bh(READ, &a);
	// An idle queue is plugged on the first request: the driver sees nothing yet.
	KT_EXPECT(q->elv.plugged);
	KT_EXPECT(q->plug_tq.sync & 1);
	const unsigned long queued = tq_disk.count();
	generic_plug_device(q, q_dev); // plugging a plugged queue queues nothing more
	KT_EXPECT_EQ(tq_disk.count(), queued);
	submit_bh(READ, &b);
	submit_bh(READ, &c);
	submit_bh(WRITE, &w); // another command: a request of its own
	KT_EXPECT_EQ(request_fn_calls, 0);
	KT_EXPECT_EQ(q->elv.queue_head.count(), 2);
	KT_EXPECT_EQ(kstat.dk_drive_rio[0][0], reads_before);

	request *rq = t.first();
	KT_EXPECT_EQ(rq->elv.cmd, READ);
	KT_EXPECT_EQ(rq->elv.sector, 98);
	KT_EXPECT_EQ(rq->elv.nr_sectors, 6);
	KT_EXPECT_EQ(rq->elv.current_nr_sectors, 2);
	// b continued a's memory (no new segment), c did not.
	KT_EXPECT_EQ(rq->elv.nr_segments, 2);
	KT_EXPECT(rq->bh == &c && c.b_reqnext == &a && a.b_reqnext == &b && rq->bhtail == &b);
	KT_EXPECT(rq->elv.buffer == reinterpret_cast<uintptr_t>(elsewhere));
	// The read's budget: 8192, less one for each later buffer's scan that passed it (b, c and
	// w) and c's two sectors put in front of it.
	KT_EXPECT_EQ(rq->elv.elevator_sequence, 8192 - 3 - 2);
	KT_EXPECT_EQ(q->rq[READ].count, 31);
	KT_EXPECT_EQ(q->rq[WRITE].count, 31);

	// The disk task queue unplugs it: the driver's request function runs, once.
	run_task_queue(&tq_disk);
	KT_EXPECT(!q->elv.plugged);
	KT_EXPECT_EQ(request_fn_calls, 1);

	// The driver finishes the request a buffer at a time; the second one fails.
	KT_EXPECT_EQ(end_that_request_first(rq, 1, "ktestq"), 1);
	KT_EXPECT_EQ(verdict(&c), 1);
	KT_EXPECT(!buffer_test(&c, bh_lock));
	KT_EXPECT_EQ(verdict(&a), 0);
	KT_EXPECT(rq->bh == &a && c.b_reqnext == nullptr);
	KT_EXPECT_EQ(rq->elv.sector, 100);
	KT_EXPECT_EQ(rq->elv.nr_sectors, 4);
	KT_EXPECT_EQ(rq->elv.current_nr_sectors, 2);
	KT_EXPECT(rq->elv.buffer == reinterpret_cast<uintptr_t>(contiguous));
	u32 start = log_end;
	KT_EXPECT_EQ(end_that_request_first(rq, 0, "ktestq"), 1);
	KT_EXPECT(logged_since(start, "end_request: I/O error, dev 3e:00 (ktestq), sector 100"));
	KT_EXPECT_EQ(verdict(&a), 2);
	KT_EXPECT_EQ(end_that_request_first(rq, 1, "ktestq"), 0);
	KT_EXPECT_EQ(verdict(&b), 1);
	rq->elv.queue.unlink();
	end_that_request_last(rq);
	KT_EXPECT_EQ(rq->rq_status, RQ_INACTIVE);
	KT_EXPECT_EQ(q->rq[READ].count, 32);

	request *wr = t.first();
	KT_EXPECT(wr && wr->elv.cmd == WRITE && wr->bh == &w && wr->elv.sector == 104);
	KT_EXPECT_EQ(end_that_request_first(wr, 1, "ktestq"), 0);
	wr->elv.queue.unlink();
	end_that_request_last(wr);
	KT_EXPECT_EQ(q->rq[WRITE].count, 32);
	KT_EXPECT(q->elv.queue_head.empty());
}

KTEST(blk_queue_joins_a_request_that_a_merge_makes_continue)
{
	test_queue t;
	static char mem[3][1024];
	buffer_head a, b, c;
	make_bh(&a, q_dev, 10, 1024, mem[0]); // sectors 20-21
	make_bh(&b, q_dev, 12, 1024, mem[2]); // sectors 24-25
	make_bh(&c, q_dev, 11, 1024, mem[1]); // 22-23: continues a and reaches b
	submit_bh(READ, &a);
	submit_bh(READ, &b);
	KT_EXPECT_EQ(t.q->elv.queue_head.count(), 2);
	submit_bh(READ, &c);
	// c joined a's request at its end, which then joined b's: one request, one segment
	// (the three pieces of memory follow each other).
	KT_EXPECT_EQ(t.q->elv.queue_head.count(), 1);
	request *rq = t.first();
	KT_EXPECT_EQ(rq->elv.sector, 20);
	KT_EXPECT_EQ(rq->elv.nr_sectors, 6);
	KT_EXPECT_EQ(rq->elv.nr_segments, 1);
	KT_EXPECT(rq->bh == &a && a.b_reqnext == &c && c.b_reqnext == &b && rq->bhtail == &b);
	KT_EXPECT_EQ(t.q->rq[READ].count, 31); // b's request went back
	run_task_queue(&tq_disk);
	while (end_that_request_first(rq, 1, "ktestq"))
		;
	KT_EXPECT(verdict(&a) == 1 && verdict(&b) == 1 && verdict(&c) == 1);
	rq->elv.queue.unlink();
	end_that_request_last(rq);
}

KTEST(blk_queue_leaves_the_request_the_driver_works_on_alone)
{
	test_queue t;
	buffer_head a, b, c;
	make_bh(&a, q_dev, 50, 1024, contiguous + 1024); // sectors 100-101
	submit_bh(READ, &a);
	run_task_queue(&tq_disk);
	KT_EXPECT(!t.q->elv.plugged && request_fn_calls == 1);
	// The driver works on a's request in place: b, which would continue it at its front in
	// sectors and memory, gets a request of its own, after it though its sector is lower.
	make_bh(&b, q_dev, 49, 1024, contiguous); // sectors 98-99
	submit_bh(READ, &b);
	KT_EXPECT_EQ(t.q->elv.queue_head.count(), 2);
	request *first = t.first();
	KT_EXPECT(first->bh == &a && first->bhtail == &a && first->elv.nr_sectors == 2);
	request *second = reinterpret_cast<request *>(first->elv.queue.next);
	KT_EXPECT(second->bh == &b && second->elv.sector == 98);
	// A request behind it may still grow.
	make_bh(&c, q_dev, 48, 1024, elsewhere); // sectors 96-97
	submit_bh(READ, &c);
	KT_EXPECT_EQ(t.q->elv.queue_head.count(), 2);
	KT_EXPECT(second->bh == &c && second->elv.sector == 96 && second->elv.nr_sectors == 4);
	KT_EXPECT_EQ(request_fn_calls, 1); // submission never calls the driver
	request *both[] = {first, second};
	for (request *rq : both) {
		while (end_that_request_first(rq, 1, "ktestq"))
			;
		rq->elv.queue.unlink();
		end_that_request_last(rq);
	}
	KT_EXPECT(verdict(&a) == 1 && verdict(&b) == 1 && verdict(&c) == 1);
	KT_EXPECT_EQ(t.q->rq[READ].count, 32);
}

namespace {

request *waiter_got;
bool waiter_started;
int request_waiter(void *)
{
	waiter_started = true;
	waiter_got = __get_request_wait(BLK_DEFAULT_QUEUE(q_major), READ);
	return 0;
}

void yield()
{
	current->policy |= SCHED_YIELD;
	schedule();
}

} // namespace

KTEST(blk_queue_read_ahead_is_dropped_and_a_release_to_an_empty_list_wakes_the_waiter)
{
	test_queue t;
	blk_queue *q = t.q;
	request *held[32];
	for (request *&r : held)
		r = __get_request_wait(q, READ); // free ones: no sleep
	KT_EXPECT_EQ(q->rq[READ].count, 0);

	// Read-ahead never waits for a request: completed at once with its up-to-date bit.
	buffer_head ra;
	make_bh(&ra, q_dev, 70, 1024, contiguous);
	submit_bh(READA, &ra);
	KT_EXPECT_EQ(verdict(&ra), 2);
	KT_EXPECT(!buffer_test(&ra, bh_lock));
	KT_EXPECT(q->elv.queue_head.empty());

	// A submitter waits for a request of the empty list.
	waiter_got = nullptr;
	waiter_started = false;
	int pid = kernel_thread(request_waiter, nullptr,
				CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	for (int i = 0; i < 100 && !waitqueue_active(&q->wait_for_request); i++)
		yield();
	KT_EXPECT(waiter_started && waitqueue_active(&q->wait_for_request));
	KT_EXPECT(waiter_got == nullptr);
	// One release, far below a batch, must still wake it: the list was empty.
	blkdev_release_request(held[0]);
	for (int i = 0; i < 100 && !waiter_got; i++)
		yield();
	KT_EXPECT(waiter_got == held[0]);
	// Without the wake-up the waiter would sleep on: free enough to let it go anyway.
	int released = 1;
	while (!waiter_got && released < 32) {
		blkdev_release_request(held[released++]);
		yield();
	}
	unsigned status;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	if (waiter_got)
		blkdev_release_request(waiter_got);
	while (released < 32)
		blkdev_release_request(held[released++]);
	KT_EXPECT_EQ(q->rq[READ].count, 32);
}

KTEST(blk_submission_checks_the_end_of_the_device_and_the_queue)
{
	// A major without a driver: the buffer fails as one of a nonexistent device would, and
	// its dirty state is dropped.
	const kdev none = MKDEV(63, 0);
	buffer_head *cached = getblk(none, 1, 1024);
	KT_EXPECT(cached != nullptr);
	if (cached) {
		mark_buffer_dirty(cached);
		u32 start = log_end;
		ll_rw_block(WRITE, 1, &cached);
		KT_EXPECT(!buffer_test(cached, bh_lock) && !buffer_test(cached, bh_uptodate));
		KT_EXPECT(!buffer_test(cached, bh_dirty));
		KT_EXPECT_EQ(cached->b_count, 1);
		KT_EXPECT(logged_since(start, "generic_make_request: Trying to access nonexistent "
					      "block-device 3f:00 (2)"));
		brelse(cached);
		bdev *bd = bdget(none);
		if (bd) {
			kill_bdev(bd);
			bdput(bd);
		}
	}

	buffer_head bh;
	u32 start;
	// A 4096 KB RAM disk: block 4095 is its last one, 4096 lies beyond.
	static char data[1024];
	make_bh(&bh, MKDEV(RAMDISK_MAJOR, 5), 4095, 1024, data);
	submit_bh(READ, &bh);
	KT_EXPECT_EQ(verdict(&bh), 1);
	make_bh(&bh, MKDEV(RAMDISK_MAJOR, 5), 4096, 1024, data);
	set_buffer_bit(&bh, bh_new);
	start = log_end;
	submit_bh(READ, &bh);
	KT_EXPECT_EQ(verdict(&bh), 2);
	KT_EXPECT(!buffer_test(&bh, bh_new) && buffer_test(&bh, bh_mapped));
	KT_EXPECT(logged_since(start, "attempt to access beyond end of device"));
	KT_EXPECT(logged_since(start, "01:05: rw=0, want=4097, limit=4096"));
	// Sector 8192 of 512 bytes ends within the size check's slack, but past the unit.
	make_bh(&bh, MKDEV(RAMDISK_MAJOR, 5), 8192, 512, data);
	start = log_end;
	submit_bh(READ, &bh);
	KT_EXPECT_EQ(verdict(&bh), 2);
	KT_EXPECT(!logged_since(start, "beyond end of device"));
	rd_drop_unit(5);
}

KTEST(blk_ll_rw_block_completes_what_needs_no_transfer_and_refuses_read_only_writes)
{
	const kdev dev = MKDEV(RAMDISK_MAJOR, 6);
	buffer_head *bh = getblk(dev, 9, 1024);
	KT_EXPECT(bh != nullptr);
	if (!bh)
		return;
	// A clean buffer's write completes at once, starting nothing.
	const u32 out = kstat.pgpgout;
	ll_rw_block(WRITE, 1, &bh);
	KT_EXPECT(!buffer_test(bh, bh_lock) && !buffer_test(bh, bh_uptodate));
	KT_EXPECT_EQ(kstat.pgpgout, out);
	// A locked buffer is left alone: no reference, no completion.
	set_buffer_bit(bh, bh_lock);
	ll_rw_block(READ, 1, &bh);
	KT_EXPECT_EQ(bh->b_count, 1);
	KT_EXPECT(buffer_test(bh, bh_lock) && !buffer_test(bh, bh_uptodate));
	clear_buffer_bit(bh, bh_lock);

	// A read-only device: the write is refused and the buffer only cleaned.
	memset(bh->b_data, 0x77, 1024);
	mark_buffer_dirty(bh);
	set_device_ro(dev, 1);
	KT_EXPECT(is_read_only(dev));
	u32 start = log_end;
	ll_rw_block(WRITE, 1, &bh);
	KT_EXPECT(logged_since(start, "Can't write to read-only device 01:06"));
	KT_EXPECT(!buffer_test(bh, bh_dirty) && !buffer_test(bh, bh_lock));
	KT_EXPECT_EQ(kstat.pgpgout, out);
	set_device_ro(dev, 0);
	// Major 255 is outside the marks.
	set_device_ro(MKDEV(255, 1), 1);
	KT_EXPECT(!is_read_only(MKDEV(255, 1)));
	// Writable again: the write goes to the RAM disk.
	mark_buffer_dirty(bh);
	ll_rw_block(WRITE, 1, &bh);
	wait_on_buffer(bh);
	KT_EXPECT(buffer_test(bh, bh_uptodate) && !buffer_test(bh, bh_dirty));
	KT_EXPECT_EQ(kstat.pgpgout, out + 2);
	brelse(bh);
	rd_drop_unit(6);
}

KTEST(blk_ioctls_of_the_queue_and_their_capability)
{
	test_queue t;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	blkelv_ioctl_arg e = {-1, -1, -1, -1};
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKELVGET, reinterpret_cast<unsigned long>(&e)), 0);
	KT_EXPECT_EQ(e.queue_ID, (s32)t.q->elv.elevator.queue_ID);
	KT_EXPECT(e.read_latency == 8192 && e.write_latency == 16384 && e.max_bomb_segments == 0);
	blkelv_ioctl_arg set = {0, 100, 200, 7};
	const u32 caps = current->cap_effective;
	current->cap_effective = caps & ~(1u << CAP_SYS_ADMIN);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKELVSET, reinterpret_cast<unsigned long>(&set)), -EACCES);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKRASET, 10), -EACCES);
	current->cap_effective = caps;
	KT_EXPECT_EQ(t.q->elv.elevator.read_latency, 8192);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKELVSET, reinterpret_cast<unsigned long>(&set)), 0);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKELVGET, reinterpret_cast<unsigned long>(&e)), 0);
	KT_EXPECT(e.read_latency == 100 && e.write_latency == 200 && e.max_bomb_segments == 0);
	set.write_latency = -1;
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKELVSET, reinterpret_cast<unsigned long>(&set)), -EINVAL);
	KT_EXPECT_EQ(t.q->elv.elevator.write_latency, 200);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKELVGET, 0), -EFAULT);

	// Read-ahead: at most 255, read back; no address to store it at is refused.
	s32 value = -1;
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKRASET, 256), -EINVAL);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKRASET, 255), 0);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKRAGET, reinterpret_cast<unsigned long>(&value)), 0);
	KT_EXPECT_EQ(value, 255);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKRAGET, 0), -EINVAL);
	read_ahead[q_major] = 0;
	// No disk record: a size of 0; no tables: the default sector and block sizes.
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKGETSIZE, reinterpret_cast<unsigned long>(&value)), 0);
	KT_EXPECT_EQ(value, 0);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKSSZGET, reinterpret_cast<unsigned long>(&value)), 0);
	KT_EXPECT_EQ(value, 512);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKBSZGET, reinterpret_cast<unsigned long>(&value)), 0);
	KT_EXPECT_EQ(value, 1024);
	value = 3000;
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKBSZSET, reinterpret_cast<unsigned long>(&value)), -EINVAL);
	// Without a block-size table only 1024 can be had: anything else is refused, not
	// reported as done.
	value = 2048;
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKBSZSET, reinterpret_cast<unsigned long>(&value)), -EINVAL);
	value = 1024;
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKBSZSET, reinterpret_cast<unsigned long>(&value)), 0);

	// With the major's tables: each size within the rules is stored and read back, one below
	// the hardware sector size is refused and the size kept.
	static int q_blocksizes[256], q_sectors[256];
	blksize_size[q_major] = q_blocksizes;
	hardsect_size[q_major] = q_sectors;
	q_blocksizes[0] = 1024;
	const struct {
		s32 size;
		int sector;
		long result;
		s32 after;
	} sizes[] = {
		{2048, 0, 0, 2048},       {8192, 0, -EINVAL, 2048}, {256, 0, -EINVAL, 2048},
		{1536, 0, -EINVAL, 2048}, {4096, 0, 0, 4096},       {512, 0, 0, 512},
		{1024, 2048, -EINVAL, 512}, {2048, 2048, 0, 2048},
	};
	for (const auto &c : sizes) {
		q_sectors[0] = c.sector;
		value = c.size;
		const long r = blk_ioctl(q_dev, BLKBSZSET, reinterpret_cast<unsigned long>(&value));
		value = -1;
		blk_ioctl(q_dev, BLKBSZGET, reinterpret_cast<unsigned long>(&value));
		if (r != c.result || q_blocksizes[0] != c.after || value != c.after)
			ktest_fail(__FILE__, __LINE__, "BLKBSZSET %d (sector %d): %ld, size %d, read %d",
				   c.size, c.sector, r, q_blocksizes[0], value);
	}
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKSSZGET, reinterpret_cast<unsigned long>(&value)), 0);
	KT_EXPECT_EQ(value, 2048);
	// An entry of 0 reads as 0; the privilege is asked for before the argument is looked at.
	KT_EXPECT_EQ(blk_ioctl(MKDEV(q_major, 1), BLKBSZGET, reinterpret_cast<unsigned long>(&value)), 0);
	KT_EXPECT_EQ(value, 0);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKBSZSET, 0), -EINVAL);
	current->cap_effective = caps & ~(1u << CAP_SYS_ADMIN);
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKBSZSET, 0), -EACCES);
	current->cap_effective = caps;
	blksize_size[q_major] = nullptr;
	hardsect_size[q_major] = nullptr;
	if (bdev *bd = bdget(q_dev)) {
		kill_bdev(bd);
		bdput(bd);
	}
	// A partition request is checked before its partition record is read.
	blkpg_ioctl_arg pg = {3, 0, 152, 0};
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKPG, reinterpret_cast<unsigned long>(&pg)), -EINVAL);
	pg = {BLKPG_ADD_PARTITION, 0, 151, 0};
	KT_EXPECT_EQ(blk_ioctl(q_dev, BLKPG, reinterpret_cast<unsigned long>(&pg)), -EINVAL);
	KT_EXPECT_EQ(blk_ioctl(0, BLKROGET, reinterpret_cast<unsigned long>(&value)), -EINVAL);
	KT_EXPECT_EQ(blk_ioctl(q_dev, 0x1234, 0), -EINVAL);
	set_fs(old);
}

// --- the RAM disk through device files ------------------------------------------------------------

namespace {

// A device node of RAM disk `unit` in the test filesystem, and a descriptor open on it.
struct ram_node {
	namespace_fixture ns;
	long fd;
	explicit ram_node(unsigned unit)
	{
		sys_mknod("/ram", S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, unit));
		fd = sys_open("/ram", O_RDWR, 0);
	}
	~ram_node()
	{
		if (fd >= 0)
			sys_close((unsigned)fd);
		sys_unlink("/ram");
	}
	long ioctl(unsigned cmd, void *arg)
	{
		return sys_ioctl((unsigned)fd, cmd, reinterpret_cast<unsigned long>(arg));
	}
};

// The page-cache transfers of a device file (what the file read and write of the page cache do
// on a block device): through the node's mapping, which is the device's own, and its page
// operations, the RAM disk's.
page_mapping *node_mapping(long fd)
{
	file *f = fget((unsigned)fd);
	if (!f)
		return nullptr;
	page_mapping *m = f->f_dentry->d_inode->i_mapping;
	fput(f);
	return m;
}
long mapping_write(page_mapping *m, s64 pos, const char *buf, size_t n)
{
	size_t done = 0;
	while (done < n) {
		const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		const unsigned off = (unsigned)pos & (PAGE_SIZE - 1);
		const unsigned chunk = n - done < PAGE_SIZE - off ? n - done : PAGE_SIZE - off;
		page *p = grab_cache_page(m, index);
		if (!p)
			return -ENOMEM;
		int err = m->a_ops->prepare_write(nullptr, p, off, off + chunk);
		if (!err) {
			memcpy(reinterpret_cast<char *>(page_address(p)) + off, buf + done, chunk);
			err = m->a_ops->commit_write(nullptr, p, off, off + chunk);
		}
		unlock_page(p);
		put_page(p);
		if (err)
			return err;
		done += chunk;
		pos += chunk;
	}
	return (long)done;
}
long mapping_read(page_mapping *m, s64 pos, char *buf, size_t n)
{
	auto filler = [](void *data, page *p) {
		return static_cast<page_mapping *>(data)->a_ops->readpage(nullptr, p);
	};
	size_t done = 0;
	while (done < n) {
		const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		const unsigned off = (unsigned)pos & (PAGE_SIZE - 1);
		const unsigned chunk = n - done < PAGE_SIZE - off ? n - done : PAGE_SIZE - off;
		page *p = read_cache_page(m, index, filler, m);
		if (is_err(p))
			return ptr_err(p);
		wait_on_page(p);
		const bool ok = page_test(p, pg_uptodate);
		if (ok)
			memcpy(buf + done, reinterpret_cast<char *>(page_address(p)) + off, chunk);
		put_page(p);
		if (!ok)
			return -EIO;
		done += chunk;
		pos += chunk;
	}
	return (long)done;
}

void fill(char *buf, unsigned n, unsigned seed)
{
	for (unsigned i = 0; i < n; i++)
		buf[i] = (char)(i * 7 + seed);
}

} // namespace

KTEST(ramdisk_device_file_data_reads_back_and_outlives_the_file)
{
	static char out[5000], in[5000];
	{
		ram_node n(2);
		KT_EXPECT(n.fd >= 0);
		page_mapping *m = node_mapping(n.fd);
		KT_EXPECT(m && m == rd_bdev[2]->bd_inode->i_mapping);
		if (!m)
			return;
		// Never written: zeros.
		memset(in, 0x55, sizeof in);
		KT_EXPECT_EQ(mapping_read(m, 100000, in, 3000), 3000);
		bool zeros = true;
		for (unsigned i = 0; i < 3000; i++)
			zeros &= in[i] == 0;
		KT_EXPECT(zeros);
		// 5000 bytes from an offset inside a block, across a page boundary.
		fill(out, sizeof out, 3);
		KT_EXPECT_EQ(mapping_write(m, 4000, out, sizeof out), (long)sizeof out);
		memset(in, 0, sizeof in);
		KT_EXPECT_EQ(mapping_read(m, 4000, in, sizeof in), (long)sizeof in);
		KT_EXPECT(memcmp(in, out, sizeof out) == 0);
		// The device's pages stay dirty in memory: their write-out refuses.
		KT_EXPECT_EQ(filemap_fdatasync(m), 0);
		page *written = find_get_page(m, 1);
		KT_EXPECT(written && page_test(written, pg_dirty) &&
			  page_test(written, pg_uptodate));
		if (written)
			put_page(written);
		// The buffer cache sees the same bytes: block 4 holds bytes 4096-5119.
		buffer_head *bh = bread(MKDEV(RAMDISK_MAJOR, 2), 4, 1024);
		KT_EXPECT(bh && memcmp(bh->b_data, out + 96, 1024) == 0);
		// ... and writes through it land in the file's view.
		if (bh) {
			memset(bh->b_data, 0xab, 16);
			mark_buffer_dirty(bh);
			ll_rw_block(WRITE, 1, &bh);
			wait_on_buffer(bh);
			KT_EXPECT(buffer_test(bh, bh_uptodate));
			brelse(bh);
		}
		KT_EXPECT_EQ(mapping_read(m, 4096, in, 20), 20);
		KT_EXPECT(in[0] == (char)0xab && in[15] == (char)0xab && in[16] == out[96 + 16]);
		// A block of a page read for the first time through the buffer cache: zeros, while
		// the page's written blocks keep their bytes.
		bh = bread(MKDEV(RAMDISK_MAJOR, 2), 2, 1024);
		KT_EXPECT(bh && bh->b_data[0] == 0 && bh->b_data[1023] == 0);
		brelse(bh);
		bh = bread(MKDEV(RAMDISK_MAJOR, 2), 3, 1024);
		KT_EXPECT(bh && memcmp(bh->b_data + 928, out, 96) == 0);
		brelse(bh);
	}
	// Dropping the device's buffers and clean pages, as an unmount does, keeps its data.
	__invalidate_buffers(MKDEV(RAMDISK_MAJOR, 2), 0);
	// The last close does not take the unit's pages with it.
	ram_node n(2);
	page_mapping *m = node_mapping(n.fd);
	KT_EXPECT(m != nullptr);
	if (!m)
		return;
	KT_EXPECT_EQ(mapping_read(m, 5120, in, 1000), 1000);
	KT_EXPECT(memcmp(in, out + 1120, 1000) == 0);
	buffer_head *bh = bread(MKDEV(RAMDISK_MAJOR, 2), 4, 1024);
	KT_EXPECT(bh && bh->b_data[0] == (char)0xab && bh->b_data[16] == out[96 + 16]);
	brelse(bh);
	// The unit's bdev keeps its extra opener: this file and the unit's own hold.
	KT_EXPECT(rd_bdev[2] && rd_bdev[2]->bd_openers == 2);
	KT_EXPECT(rd_bdev[2]->bd_inode->i_data.a_ops->writepage == fail_writepage);
	KT_EXPECT_EQ(n.ioctl(BLKFLSBUF, nullptr), 0);
}

KTEST(ramdisk_buffers_of_other_pages_are_copied_to_and_from_the_unit)
{
	// A page that is not the unit's, as a file page read through a block map would be.
	page *p = _alloc_pages(gfp_kernel, 0);
	KT_EXPECT(p != nullptr);
	if (!p)
		return;
	char *mem = reinterpret_cast<char *>(page_address(p));
	buffer_head bh;
	fill(mem, 2048, 9);
	make_bh(&bh, MKDEV(RAMDISK_MAJOR, 4), 3, 2048, mem); // bytes 6144-8191
	bh.b_page = p;
	submit_bh(WRITE, &bh);
	KT_EXPECT_EQ(verdict(&bh), 1);
	// The bytes are in the unit's own page 1, which the buffer cache reads.
	buffer_head *cached = bread(MKDEV(RAMDISK_MAJOR, 4), 7, 1024);
	KT_EXPECT(cached && memcmp(cached->b_data, mem + 1024, 1024) == 0);
	brelse(cached);
	KT_EXPECT(rd_bdev[4] != nullptr);
	// A read into another page copies them back; a never-written block reads as zeros.
	memset(mem, 0, 4096);
	make_bh(&bh, MKDEV(RAMDISK_MAJOR, 4), 6, 1024, mem + 1024); // bytes 6144-7167
	bh.b_page = p;
	submit_bh(READ, &bh);
	KT_EXPECT_EQ(verdict(&bh), 1);
	char want[16];
	fill(want, 16, 9);
	KT_EXPECT(memcmp(mem + 1024, want, 16) == 0);
	memset(mem, 0x66, 1024);
	make_bh(&bh, MKDEV(RAMDISK_MAJOR, 4), 100, 1024, mem);
	bh.b_page = p;
	submit_bh(READA, &bh);
	KT_EXPECT_EQ(verdict(&bh), 1);
	KT_EXPECT(mem[0] == 0 && mem[1023] == 0);
	// Minor 16 is no unit: its buffers fail.
	make_bh(&bh, MKDEV(RAMDISK_MAJOR, 16), 0, 1024, mem);
	submit_bh(READ, &bh);
	KT_EXPECT_EQ(verdict(&bh), 2);
	__free_pages(p, 0);
	KT_EXPECT_EQ(rd_drop_unit(4), 0);
}

KTEST(ramdisk_ioctls)
{
	ram_node n(3);
	KT_EXPECT(n.fd >= 0);
	u32 sectors = 0;
	KT_EXPECT_EQ(n.ioctl(BLKGETSIZE, &sectors), 0);
	KT_EXPECT_EQ(sectors, 8192);
	u64 bytes = 0;
	KT_EXPECT_EQ(n.ioctl(BLKGETSIZE64, &bytes), 0);
	KT_EXPECT(bytes == 4194304);
	KT_EXPECT_EQ(n.ioctl(BLKGETSIZE, nullptr), -EINVAL);
	s32 value = -1;
	KT_EXPECT_EQ(n.ioctl(BLKSSZGET, &value), 0);
	KT_EXPECT_EQ(value, 1024);
	KT_EXPECT_EQ(n.ioctl(BLKROGET, &value), 0);
	KT_EXPECT_EQ(value, 0);
	KT_EXPECT_EQ(n.ioctl(BLKRRPART, nullptr), -EINVAL); // not partitioned
	KT_EXPECT_EQ(n.ioctl(BLKELVGET, &value), -EINVAL);  // no request queue

	page_mapping *m = node_mapping(n.fd);
	KT_EXPECT(m != nullptr);
	if (!m)
		return;
	static char data[2048], in[2048];
	fill(data, sizeof data, 1);
	KT_EXPECT_EQ(mapping_write(m, 0, data, sizeof data), (long)sizeof data);

	// Read-only: writes through the buffer layer are refused.
	value = 1;
	KT_EXPECT_EQ(n.ioctl(BLKROSET, &value), 0);
	KT_EXPECT_EQ(n.ioctl(BLKROGET, &value), 0);
	KT_EXPECT_EQ(value, 1);
	buffer_head *bh = bread(MKDEV(RAMDISK_MAJOR, 3), 0, 1024);
	KT_EXPECT(bh != nullptr);
	if (bh) {
		memset(bh->b_data, 0, 1024);
		mark_buffer_dirty(bh);
		ll_rw_block(WRITE, 1, &bh);
		KT_EXPECT(!buffer_test(bh, bh_dirty));
		// The refused write's bytes are in the cache, which is the unit's memory: put the
		// old ones back.
		memcpy(bh->b_data, data, 1024);
		brelse(bh);
	}
	value = 0;
	KT_EXPECT_EQ(n.ioctl(BLKROSET, &value), 0);
	KT_EXPECT(!is_read_only(MKDEV(RAMDISK_MAJOR, 3)));

	// Flushing needs the capability, and no other opener.
	{
		as_user u(0);
		KT_EXPECT_EQ(n.ioctl(BLKFLSBUF, nullptr), -EACCES);
		value = 1;
		KT_EXPECT_EQ(n.ioctl(BLKROSET, &value), -EACCES);
	}
	KT_EXPECT(!is_read_only(MKDEV(RAMDISK_MAJOR, 3)));
	long other = sys_open("/ram", O_RDONLY, 0);
	KT_EXPECT(other >= 0);
	KT_EXPECT_EQ(n.ioctl(BLKFLSBUF, nullptr), -EBUSY);
	sys_close((unsigned)other);
	KT_EXPECT_EQ(mapping_read(m, 0, in, sizeof in), (long)sizeof in);
	KT_EXPECT(memcmp(in, data, sizeof data) == 0);
	KT_EXPECT(rd_bdev[3]->bd_inode->i_mapping->nrpages > 0);
	// With it: the unit's pages are gone, and its contents with them.
	KT_EXPECT_EQ(n.ioctl(BLKFLSBUF, nullptr), 0);
	KT_EXPECT_EQ(rd_bdev[3]->bd_inode->i_mapping->nrpages, 0);
	KT_EXPECT_EQ(mapping_read(m, 0, in, sizeof in), (long)sizeof in);
	KT_EXPECT(in[0] == 0 && in[1] == 0 && in[2047] == 0);
	KT_EXPECT_EQ(n.ioctl(BLKFLSBUF, nullptr), 0);
}

KTEST(ramdisk_open_of_minors_without_a_unit)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/ram16", S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, 16)), 0);
	KT_EXPECT_EQ(sys_open("/ram16", O_RDONLY, 0), -ENXIO);
	// The boot-image device without a boot image.
	KT_EXPECT_EQ(sys_mknod("/initrd", S_IFBLK | 0400, MKDEV(RAMDISK_MAJOR, INITRD_MINOR)), 0);
	const unsigned long saved = initrd_start;
	initrd_start = 0;
	KT_EXPECT_EQ(sys_open("/initrd", O_RDONLY, 0), -ENODEV);
	initrd_start = saved;
	KT_EXPECT_EQ(initrd_users, 0);
	sys_unlink("/ram16");
	sys_unlink("/initrd");
}

KTEST(ramdisk_boot_image_device_reads_the_image_and_gives_it_back_at_the_last_close)
{
	namespace_fixture ns;
	// Two pages of the allocator's stand for the boot image: the last close hands them back.
	const unsigned long image = __get_free_pages(gfp_kernel, 1);
	KT_EXPECT(image != 0);
	if (!image)
		return;
	fill(reinterpret_cast<char *>(image), 8192, 5);
	const unsigned long saved_start = initrd_start, saved_end = initrd_end;
	const unsigned long ram_pages = totalram_pages;
	initrd_start = image;
	initrd_end = image + 8192;
	KT_EXPECT_EQ(sys_mknod("/initrd", S_IFBLK | 0400, MKDEV(RAMDISK_MAJOR, INITRD_MINOR)), 0);
	long a = sys_open("/initrd", O_RDONLY, 0), b = sys_open("/initrd", O_RDONLY, 0);
	KT_EXPECT(a >= 0 && b >= 0);
	KT_EXPECT_EQ(initrd_users, 2);
	static char in[100], want[100];
	KT_EXPECT_EQ(sys_read((unsigned)a, in, 100), 100);
	fill(want, 100, 5);
	KT_EXPECT(memcmp(in, want, 100) == 0);
	// Reads end at the image's end.
	KT_EXPECT_EQ(sys_lseek((unsigned)a, 8190, 0), 8190);
	KT_EXPECT_EQ(sys_read((unsigned)a, in, 100), 2);
	KT_EXPECT(in[0] == reinterpret_cast<char *>(image)[8190]);
	KT_EXPECT_EQ(sys_read((unsigned)a, in, 100), 0);
	KT_EXPECT_EQ(sys_lseek((unsigned)a, 9000, 0), 9000);
	KT_EXPECT_EQ(sys_read((unsigned)a, in, 100), 0);
	sys_close((unsigned)a);
	KT_EXPECT(initrd_start == image && initrd_users == 1);
	u32 start = log_end;
	sys_close((unsigned)b);
	KT_EXPECT(logged_since(start, "Freeing initrd memory: 8k freed"));
	KT_EXPECT(initrd_start == 0 && initrd_users == 0);
	KT_EXPECT_EQ(sys_open("/initrd", O_RDONLY, 0), -ENODEV);
	sys_unlink("/initrd");
	// The pages went back to the allocator as boot memory does; the count of RAM stays.
	totalram_pages = ram_pages;
	initrd_start = saved_start;
	initrd_end = saved_end;
}

// --- block-size changes of a unit ----------------------------------------------------------------

namespace {

constexpr unsigned bs_unit = 8;
constexpr kdev bs_dev = MKDEV(RAMDISK_MAJOR, bs_unit);
constexpr unsigned bs_bytes = 4 * PAGE_SIZE;
char bs_want[bs_bytes]; // what the unit's first four pages must hold

// Whether the unit's first bs_bytes read as bs_want through the device file and block by block
// through the buffer cache at `size`.
void expect_unit_contents(long fd, int size, int line)
{
	static char got[bs_bytes];
	memset(got, 0x5a, sizeof got);
	if (sys_pread((unsigned)fd, got, bs_bytes, 0, 0) != (long)bs_bytes ||
	    memcmp(got, bs_want, bs_bytes))
		ktest_fail(__FILE__, line, "at block size %d the device file reads other bytes",
			   size);
	for (int b = 0; b < (int)bs_bytes / size; b++) {
		buffer_head *bh = bread(bs_dev, b, size);
		if (!bh || memcmp(bh->b_data, bs_want + b * size, (size_t)size))
			ktest_fail(__FILE__, line, "at block size %d block %d reads other bytes",
				   size, b);
		if (bh)
			brelse(bh);
	}
}

// Bytes written into a cached buffer of the unit, as a filesystem changes a block: dirty, left
// for the next write-back.
void change_block(int block, int size, unsigned offset, unsigned seed)
{
	buffer_head *bh = bread(bs_dev, block, size);
	KT_EXPECT(bh != nullptr);
	if (!bh)
		return;
	fill(bh->b_data + offset, 100, seed);
	fill(bs_want + block * size + offset, 100, seed);
	mark_buffer_dirty(bh);
	brelse(bh);
}

} // namespace

// A unit's pages are its only storage: a change of its block size (as a mount of a filesystem
// of other blocks makes) keeps every byte written through the device file, through buffers of
// the old size (written out or still dirty), and the zeros of what was never written, for the
// device file and for buffers of the new size alike.
KTEST(ramdisk_keeps_its_contents_across_block_size_changes)
{
	ram_node n(bs_unit);
	KT_EXPECT(n.fd >= 0);
	if (n.fd < 0)
		return;
	KT_EXPECT_EQ(n.ioctl(BLKFLSBUF, nullptr), 0);
	hardsect_size[RAMDISK_MAJOR][bs_unit] = 512;
	KT_EXPECT_EQ(set_blocksize(bs_dev, 512), 0);
	memset(bs_want, 0, sizeof bs_want);
	// Pages 0 and 1 through the device file.
	fill(bs_want, 6000, 11);
	KT_EXPECT_EQ(sys_pwrite((unsigned)n.fd, bs_want, 6000, 0, 0), 6000);
	// A block of page 0 changed in the cache and left dirty.
	change_block(3, 512, 200, 12);
	// Two blocks of page 2 made in the cache without a read, as a filesystem makes a new block:
	// one written out, one left dirty. The page is not up to date; its other blocks were
	// never written.
	static const int fresh[] = {17, 19};
	for (int b : fresh) {
		buffer_head *bh = getblk(bs_dev, b, 512);
		fill(bh->b_data, 512, (unsigned)b);
		fill(bs_want + b * 512, 512, (unsigned)b);
		set_buffer_bit(bh, bh_uptodate);
		mark_buffer_dirty(bh);
		if (b == 17) {
			ll_rw_block(WRITE, 1, &bh);
			wait_on_buffer(bh);
		}
		KT_EXPECT(!page_test(bh->b_page, pg_uptodate));
		brelse(bh);
	}
	page_mapping *m = rd_bdev[bs_unit]->bd_inode->i_mapping;
	page *p2 = find_get_page(m, 2);
	KT_EXPECT(p2 && !page_test(p2, pg_uptodate));
	if (p2)
		put_page(p2);

	// 512 -> 1024 -> 4096 -> 1024 -> 512, with a change at each size left dirty for the next.
	static const int sizes[] = {1024, 4096, 1024, 512};
	int was = 512;
	for (int size : sizes) {
		const u32 pages = m->nrpages;
		KT_EXPECT_EQ(set_blocksize(bs_dev, size), 0);
		KT_EXPECT_EQ(rd_bdev[bs_unit]->bd_inode->i_blkbits, (unsigned)__builtin_ctz(size));
		// The pages are all there, the buffers of the old size gone from the cache.
		KT_EXPECT_EQ(m->nrpages, pages);
		for (int b = 0; b < (int)bs_bytes / was; b++) {
			buffer_head *old = get_hash_table(bs_dev, b, was);
			if (old) {
				ktest_fail(__FILE__, __LINE__, "block %d of size %d still cached", b,
					   was);
				brelse(old);
			}
		}
		expect_unit_contents(n.fd, size, __LINE__);
		change_block(bs_bytes / size - 1, size, (unsigned)size - 100, (unsigned)size);
		was = size;
	}
	// A buffer still in use across a change keeps its page's old buffers: the bytes are the
	// same for the device file, and the new size takes the page once it is released.
	buffer_head *held = bread(bs_dev, 5, 512);
	KT_EXPECT(held != nullptr);
	KT_EXPECT_EQ(set_blocksize(bs_dev, 2048), 0);
	static char got[bs_bytes];
	KT_EXPECT_EQ(sys_pread((unsigned)n.fd, got, bs_bytes, 0, 0), (long)bs_bytes);
	KT_EXPECT(memcmp(got, bs_want, bs_bytes) == 0);
	if (held)
		brelse(held);
	expect_unit_contents(n.fd, 2048, __LINE__);

	KT_EXPECT_EQ(n.ioctl(BLKFLSBUF, nullptr), 0);
	KT_EXPECT_EQ(set_blocksize(bs_dev, rd_blocksize), 0);
	hardsect_size[RAMDISK_MAJOR][bs_unit] = rd_blocksize;
}
