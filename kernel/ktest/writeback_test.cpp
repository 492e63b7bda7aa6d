// In-kernel tests of write-back: the bdflush and kupdated threads, the dirty throttle, reclaim's
// write-out of busy pages, the bdflush call, and the sync calls. Time is the tick count: the
// tests sleep in ticks, and the emulator jumps over the idle time.
//
// The disk is a test-only block device with two minors of 128 KiB each, whose transfers either
// complete at once or, in asynchronous mode, stay in flight until the next tick, as a real
// controller's would; it notes the tick of each block's last write.
#include "ktest.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/timer.h>
#include <tavro/user.h>

namespace {

constexpr unsigned wb_major = 61;
constexpr kdev wb_dev = MKDEV(wb_major, 0);
constexpr kdev wb_other = MKDEV(wb_major, 1);
constexpr unsigned disk_bytes = 131072;
constexpr unsigned disk_blocks = disk_bytes / 1024;

u8 disks[2][disk_bytes];

struct request {
	int rw;
	buffer_head *bh;
};

struct {
	bool async;
	int writes;
	request queue[160];
	int queued;
	long written_at[2][disk_blocks]; // tick of the last write of each 1024-byte block, or -1
} wb;
timer completion_timer;

void finish(int rw, buffer_head *bh)
{
	unsigned minor = MINOR(bh->b_rdev);
	u32 offset = bh->b_rsector * 512;
	bool ok = minor < 2 && offset + bh->b_size <= disk_bytes;
	if (ok && (rw & 1)) {
		memcpy(disks[minor] + offset, bh->b_data, bh->b_size);
		wb.writes++;
		for (u32 b = offset / 1024; b < (offset + bh->b_size) / 1024; b++)
			wb.written_at[minor][b] = (long)jiffies;
	} else if (ok) {
		memcpy(bh->b_data, disks[minor] + offset, bh->b_size);
	}
	bh->b_end_io(bh, ok);
}

// The controller's interrupt: every transfer queued since the last one ends now.
void complete_queued(unsigned long)
{
	for (;;) {
		request r;
		{
			irq_guard g;
			if (!wb.queued)
				return;
			r = wb.queue[0];
			wb.queued--;
			memmove(wb.queue, wb.queue + 1, sizeof(request) * (unsigned)wb.queued);
		}
		finish(r.rw, r.bh);
	}
}

int wb_make_request(blk_queue *, int rw, buffer_head *bh)
{
	if (!wb.async) {
		finish(rw, bh);
		return 0;
	}
	irq_guard g;
	wb.queue[wb.queued++] = {rw, bh};
	if (!timer_pending(&completion_timer)) {
		init_timer(&completion_timer);
		completion_timer.function = complete_queued;
		completion_timer.expires = jiffies + 1;
		add_timer(&completion_timer);
	}
	return 0;
}

int wb_sizes[256];
const bd_op wb_bd_op = {};

void sleep_ticks(long ticks)
{
	current->state = TASK_UNINTERRUPTIBLE;
	schedule_timeout(ticks);
}

// The two disks for the duration of one test, each 1024-byte block filled with its own number;
// afterwards whatever is still dirty is written and every cached block of them dropped.
struct wb_device {
	explicit wb_device(bool async)
	{
		for (unsigned m = 0; m < 2; m++)
			for (unsigned b = 0; b < disk_blocks; b++) {
				memset(disks[m] + b * 1024, (int)b, 1024);
				wb.written_at[m][b] = -1;
			}
		wb.async = async;
		wb.writes = 0;
		wb.queued = 0;
		wb_sizes[0] = wb_sizes[1] = disk_bytes / 1024;
		blk_size[wb_major] = wb_sizes;
		blk_queue_make_request(BLK_DEFAULT_QUEUE(wb_major), wb_make_request);
		register_blkdev(wb_major, "ktestwb", &wb_bd_op);
	}
	~wb_device()
	{
		static constexpr kdev devs[] = {wb_dev, wb_other};
		for (kdev dev : devs)
			fsync_no_super(dev);
		// Other waiters for those writes (kupdated, bdflush) drop their references.
		sleep_ticks(1);
		for (kdev dev : devs) {
			bdev *bd = bdget(dev);
			if (bd) {
				kill_bdev(bd);
				bdput(bd);
			}
		}
		while (wb.queued)
			sleep_ticks(1);
		unregister_blkdev(wb_major, "ktestwb");
		blk_queue_make_request(BLK_DEFAULT_QUEUE(wb_major), nullptr);
		blk_size[wb_major] = nullptr;
	}
};

// The write-back parameters as they were, back at the end of a test.
struct saved_params {
	int prm[9];
	saved_params() { memcpy(prm, bdf_prm, sizeof(prm)); }
	~saved_params() { memcpy(bdf_prm, prm, sizeof(prm)); }
};

task *thread_named(const char *name)
{
	irq_guard g;
	task *p;
	for_each_task(p)
		if (!strcmp(p->comm, name))
			return p;
	return nullptr;
}

// Waits (a tick at a time, at most `ticks`) until the task is in the state.
bool reaches_state(task *t, long state, int ticks)
{
	for (int i = 0; i < ticks && t->state != state; i++)
		sleep_ticks(1);
	return t->state == state;
}

// kupdated held stopped for a test whose counts it must not disturb, and let go afterwards.
struct kupdated_paused {
	task *k = thread_named("kupdated");
	kupdated_paused()
	{
		if (k) {
			send_sig(SIGSTOP, k, 1);
			reaches_state(k, TASK_STOPPED, 5);
		}
	}
	~kupdated_paused()
	{
		if (k)
			send_sig(SIGCONT, k, 1);
	}
};

// A block of the device, up to date and with a reference held.
buffer_head *block(kdev dev, int nr, int size = 1024)
{
	buffer_head *bh = getblk(dev, nr, size);
	set_buffer_bit(bh, bh_uptodate);
	return bh;
}

bool written(unsigned minor, unsigned b)
{
	return wb.written_at[minor][b] >= 0;
}

KTEST(writeback_threads_started_by_the_initcall)
{
	sleep_ticks(1); // a thread another test has just woken goes back to sleep
	task *b = thread_named("bdflush"), *k = thread_named("kupdated");
	KT_EXPECT(b && k);
	if (!b || !k)
		return;
	KT_EXPECT(b->pid < k->pid); // bdflush first
	task *threads[] = {b, k};
	for (task *t : threads) {
		KT_EXPECT(t->session == 1 && t->pgrp == 1);
		// They share the init thread's context (which runs these tests) and join its
		// thread group.
		KT_EXPECT(t->fs == current->fs && t->files == current->files && t->sig == current->sig);
		KT_EXPECT_EQ(t->tgid, current->tgid);
		KT_EXPECT_EQ(t->state, TASK_INTERRUPTIBLE);
	}
	for (u32 word : b->blocked.sig)
		KT_EXPECT_EQ(word, 0xffffffffu);
	// kupdated lets stop (23) and continue (25) through.
	KT_EXPECT_EQ(k->blocked.sig[0], 0xfebfffffu);
	KT_EXPECT(k->blocked.sig[1] == ~0u && k->blocked.sig[2] == ~0u && k->blocked.sig[3] == ~0u);
}

KTEST(writeback_kupdated_writes_everything_once_the_oldest_is_due)
{
	wb_device dev(false);
	saved_params saved;
	task *k = thread_named("kupdated");
	if (!k) {
		KT_EXPECT(k);
		return;
	}
	bdf_prm[bdf_age_buffer] = 20;
	bdf_prm[bdf_interval] = 5;
	wake_up_process(k); // out of its long sleep, into the short period
	sleep_ticks(1);

	unsigned long t0 = jiffies;
	buffer_head *old = block(wb_dev, 3), *young = block(wb_dev, 4);
	memset(old->b_data, 0xd3, 1024);
	mark_buffer_dirty(old);
	KT_EXPECT_EQ(old->b_flushtime, t0 + 20);
	sleep_ticks(10);
	mark_buffer_dirty(young); // due ten ticks after the old one
	while (!written(0, 3) && (long)(jiffies - t0) < 60)
		sleep_ticks(1);
	long w = wb.written_at[0][3];
	// Not before it was due, and at the first round of kupdated after that.
	KT_EXPECT(w >= (long)(t0 + 20));
	KT_EXPECT(w <= (long)(t0 + 20 + 5));
	KT_EXPECT(disks[0][3 * 1024] == 0xd3 && disks[0][3 * 1024 + 1023] == 0xd3);
	// The young one went with it, before its own time.
	KT_EXPECT_EQ(wb.written_at[0][4], w);
	KT_EXPECT(!buffer_test(old, bh_dirty) && !buffer_test(young, bh_dirty));
	brelse(old);
	brelse(young);

	bdf_prm[bdf_interval] = saved.prm[bdf_interval];
	bdf_prm[bdf_age_buffer] = saved.prm[bdf_age_buffer];
	wake_up_process(k); // back to its own period
}

KTEST(writeback_kupdated_pauses_on_stop_and_on_interval_0)
{
	wb_device dev(false);
	saved_params saved;
	task *k = thread_named("kupdated");
	if (!k) {
		KT_EXPECT(k);
		return;
	}
	bdf_prm[bdf_age_buffer] = 20;
	bdf_prm[bdf_interval] = 5;
	wake_up_process(k);
	sleep_ticks(1);

	// Stopped by a stop signal: a due buffer waits for the continue.
	send_sig(SIGSTOP, k, 1);
	KT_EXPECT(reaches_state(k, TASK_STOPPED, 2));
	buffer_head *a = block(wb_dev, 5);
	mark_buffer_dirty(a);
	sleep_ticks(30);
	KT_EXPECT(!written(0, 5) && buffer_test(a, bh_dirty));
	send_sig(SIGCONT, k, 1);
	sleep_ticks(1);
	KT_EXPECT(written(0, 5) && !buffer_test(a, bh_dirty));

	// Interval 0: stopped after the round in progress, until a continue; that runs one round.
	bdf_prm[bdf_interval] = 0;
	KT_EXPECT(reaches_state(k, TASK_STOPPED, 7));
	buffer_head *b = block(wb_dev, 6);
	mark_buffer_dirty(b);
	sleep_ticks(30);
	KT_EXPECT(!written(0, 6) && buffer_test(b, bh_dirty));
	KT_EXPECT_EQ(k->state, TASK_STOPPED);
	send_sig(SIGCONT, k, 1);
	sleep_ticks(1);
	KT_EXPECT(written(0, 6) && !buffer_test(b, bh_dirty));
	KT_EXPECT_EQ(k->state, TASK_STOPPED);

	bdf_prm[bdf_interval] = saved.prm[bdf_interval];
	bdf_prm[bdf_age_buffer] = saved.prm[bdf_age_buffer];
	send_sig(SIGCONT, k, 1);
	sleep_ticks(1);
	KT_EXPECT_EQ(k->state, TASK_INTERRUPTIBLE); // in its own period again
	brelse(a);
	brelse(b);
}

KTEST(writeback_balance_dirty_throttles_writers_above_the_limits)
{
	wb_device dev(true);
	saved_params saved;
	kupdated_paused quiet;
	// Page-sized blocks: the limits count pages.
	buffer_head *bh[4];
	for (int n = 0; n < 4; n++)
		bh[n] = block(wb_dev, n, 4096);

	// Under the soft limit nothing is written.
	KT_EXPECT_EQ(balance_dirty_state(), -1);
	mark_buffer_dirty(bh[0]);
	KT_EXPECT(buffer_test(bh[0], bh_dirty) && !buffer_test(bh[0], bh_lock));
	KT_EXPECT_EQ(wb.queued, 0);

	// Between the limits the writer starts write-out of every dirty buffer and goes on.
	bdf_prm[bdf_nfract] = 0;
	bdf_prm[bdf_nfract_sync] = 100;
	KT_EXPECT_EQ(balance_dirty_state(), 0);
	mark_buffer_dirty(bh[1]);
	KT_EXPECT_EQ(wb.queued, 2);
	KT_EXPECT(buffer_test(bh[0], bh_lock) && !buffer_test(bh[0], bh_dirty));
	KT_EXPECT(buffer_test(bh[1], bh_lock) && bh[1]->b_list == buf_locked);
	KT_EXPECT_EQ(wb.writes, 0);
	wait_on_buffer(bh[0]);
	wait_on_buffer(bh[1]);
	KT_EXPECT(written(0, 0) && written(0, 4));

	// Above the hard limit it also waits for the write in flight.
	bdf_prm[bdf_nfract_sync] = 0;
	unsigned long before = jiffies;
	memset(bh[2]->b_data, 0x42, 4096);
	mark_buffer_dirty(bh[2]);
	KT_EXPECT(!buffer_test(bh[2], bh_lock) && !buffer_test(bh[2], bh_dirty));
	KT_EXPECT(buffer_test(bh[2], bh_uptodate));
	KT_EXPECT(written(0, 8) && disks[0][8 * 1024] == 0x42 && disks[0][12 * 1024 - 1] == 0x42);
	KT_EXPECT(jiffies != before); // it slept until the completion

	// A task that may not start I/O counts as between the limits.
	__mark_buffer_dirty(bh[3]);
	KT_EXPECT_EQ(balance_dirty_state(), 1);
	current->flags |= PF_NOIO;
	KT_EXPECT_EQ(balance_dirty_state(), 0);
	current->flags &= ~PF_NOIO;
	for (buffer_head *b : bh)
		brelse(b);
}

KTEST(writeback_bdflush_writes_a_batch_in_balance_and_all_out_of_it)
{
	wb_device dev(false);
	saved_params saved;
	kupdated_paused quiet;
	constexpr int n = 100;
	for (int b = 0; b < n; b++) {
		buffer_head *bh = block(wb_dev, b);
		__mark_buffer_dirty(bh);
		brelse(bh);
	}
	// In balance, one wake-up writes one batch.
	wakeup_bdflush();
	sleep_ticks(1);
	KT_EXPECT_EQ(wb.writes, 32);
	// Out of balance it goes on until nothing is left.
	bdf_prm[bdf_nfract] = 0;
	bdf_prm[bdf_nfract_sync] = 0;
	wakeup_bdflush();
	sleep_ticks(1);
	KT_EXPECT_EQ(wb.writes, n);
	for (int b = 0; b < n; b++)
		KT_EXPECT(written(0, (unsigned)b));
	KT_EXPECT_EQ(thread_named("bdflush")->state, TASK_INTERRUPTIBLE);
}

KTEST(writeback_free_more_memory_writes_out_and_yields_to_bdflush)
{
	wb_device dev(false);
	saved_params saved;
	kupdated_paused quiet;
	for (int b = 0; b < 40; b++) {
		buffer_head *bh = block(wb_dev, b);
		__mark_buffer_dirty(bh);
		brelse(bh);
	}
	bdf_prm[bdf_nfract] = 0;
	bdf_prm[bdf_nfract_sync] = 0;
	// One batch by the caller, the rest by bdflush while the caller yields.
	free_more_memory();
	KT_EXPECT_EQ(wb.writes, 40);
	KT_EXPECT_EQ(nr_buffers_type[buf_dirty], 0);
	KT_EXPECT(!(current->policy & SCHED_YIELD));
}

KTEST(writeback_bdflush_keeps_a_wake_up_that_comes_while_it_waits)
{
	wb_device dev(true);
	kupdated_paused quiet;
	buffer_head *a = block(wb_dev, 1), *b = block(wb_dev, 2);
	__mark_buffer_dirty(a);
	wakeup_bdflush();
	current->policy |= SCHED_YIELD;
	schedule(); // bdflush starts a's write and waits for it
	KT_EXPECT(buffer_test(a, bh_lock) && !written(0, 1));
	// Woken again while it waits for the buffer, not while it sleeps on its queue.
	__mark_buffer_dirty(b);
	wakeup_bdflush();
	sleep_ticks(3);
	KT_EXPECT(written(0, 1) && written(0, 2));
	KT_EXPECT(!buffer_test(b, bh_dirty));
	brelse(a);
	brelse(b);
}

KTEST(writeback_reclaim_writes_a_busy_page_on_the_second_encounter)
{
	wb_device dev(true);
	kupdated_paused quiet;
	buffer_head *bh[4];
	for (int n = 0; n < 4; n++) {
		bh[n] = block(wb_dev, n);
		brelse(bh[n]);
	}
	page *p = bh[0]->b_page;
	get_page(p);
	__mark_buffer_dirty(bh[1]);
	unsigned long pages = buffermem_pages;

	// Without leave to do I/O a busy page is left as it is.
	KT_EXPECT_EQ(try_to_free_buffers(p, 0), 0);
	current->flags |= PF_NOIO;
	KT_EXPECT_EQ(try_to_free_buffers(p, gfp_nofs), 0);
	current->flags &= ~PF_NOIO;
	KT_EXPECT(!buffer_test(bh[1], bh_wait_io));
	// The first encounter only marks the buffer; the second starts its write.
	KT_EXPECT_EQ(try_to_free_buffers(p, gfp_nofs), 0);
	KT_EXPECT(buffer_test(bh[1], bh_wait_io) && buffer_test(bh[1], bh_dirty));
	KT_EXPECT_EQ(wb.queued, 0);
	KT_EXPECT_EQ(try_to_free_buffers(p, gfp_nofs), 0);
	KT_EXPECT_EQ(wb.queued, 1);
	KT_EXPECT(buffer_test(bh[1], bh_launder) && buffer_test(bh[1], bh_lock));
	KT_EXPECT(!buffer_test(bh[1], bh_dirty));
	// The third waits for that write and frees the page's buffers.
	KT_EXPECT_EQ(try_to_free_buffers(p, gfp_nofs), 1);
	KT_EXPECT(written(0, 1));
	KT_EXPECT(p->buffers == nullptr);
	KT_EXPECT_EQ(buffermem_pages, pages - 1);
	for (int n = 0; n < 4; n++)
		KT_EXPECT(get_hash_table(wb_dev, n, 1024) == nullptr);
	put_page(p);
}

// Dropping a device's pages (kill_bdev, the last close) counts them out of buffermem_pages
// whether invalidation freed their buffers or the truncation discarded them (a dirty buffer's
// page survives the invalidation): /proc/meminfo's Cached (page cache minus buffer pages) never
// goes below zero.
KTEST(writeback_dropped_device_pages_leave_the_buffer_count)
{
	wb_device dev(true);
	kupdated_paused quiet;
	unsigned long pages = buffermem_pages, cached = page_cache_size;
	for (int n = 0; n < 8; n++)
		brelse(block(wb_dev, n)); // two pages of four 1 KiB buffers
	buffer_head *dirty = block(wb_other, 0);
	__mark_buffer_dirty(dirty);
	brelse(dirty);
	KT_EXPECT_EQ(buffermem_pages, pages + 3);
	KT_EXPECT_EQ(page_cache_size, cached + 3);
	static constexpr kdev devs[] = {wb_dev, wb_other};
	for (kdev d : devs) {
		bdev *bd = bdget(d);
		KT_EXPECT(bd != nullptr);
		if (bd) {
			kill_bdev(bd);
			bdput(bd);
		}
	}
	KT_EXPECT_EQ(page_cache_size, cached);
	KT_EXPECT_EQ(buffermem_pages, pages);
	KT_EXPECT(get_hash_table(wb_other, 0, 1024) == nullptr);
}

// --- the bdflush call ----------------------------------------------------------------------------

KTEST(writeback_bdflush_call_reads_and_sets_within_bounds)
{
	saved_params saved;
	mm_segment_t ds = get_fs();
	set_fs(KERNEL_DS);
	const int defaults[9] = {40, 0, 0, 0, 500, 3000, 60, 0, 0};
	struct {
		int func;
		long data;
		long result;
		int index, value; // the parameter afterwards
	} cases[] = {
		{3, 101, -EINVAL, 0, 40}, {3, 100, 0, 0, 100},   {3, 0, 0, 0, 0},
		{3, -1, -EINVAL, 0, 40},  {5, 9, -EINVAL, 1, 0}, {5, 50000, 0, 1, 50000},
		{11, 0, 0, 4, 0},         {11, 1000001, -EINVAL, 4, 500},
		{13, 99, -EINVAL, 5, 3000}, {13, 600000, 0, 5, 600000},
		{15, 101, -EINVAL, 6, 60}, {19, 1, -EINVAL, 8, 0}, {19, 0, 0, 8, 0},
	};
	for (auto &c : cases) {
		memcpy(bdf_prm, defaults, sizeof(defaults));
		long r = sys_bdflush(c.func, c.data);
		if (r != c.result || bdf_prm[c.index] != c.value)
			ktest_fail(__FILE__, __LINE__, "function %d with %ld: %ld, parameter %d = %d",
				   c.func, c.data, r, c.index, bdf_prm[c.index]);
	}
	memcpy(bdf_prm, defaults, sizeof(defaults));

	// The even functions read the parameter of their index.
	for (int i = 0; i < 9; i++)
		bdf_prm[i] = 1000 + i;
	for (int i = 0; i < 9; i++) {
		int value = -1;
		KT_EXPECT_EQ(sys_bdflush(2 + 2 * i, (long)&value), 0);
		KT_EXPECT_EQ(value, 1000 + i);
	}
	// Past the last index, and below function 1, nothing changes.
	int before[9];
	memcpy(before, bdf_prm, sizeof(before));
	KT_EXPECT_EQ(sys_bdflush(20, 0), -EINVAL);
	KT_EXPECT_EQ(sys_bdflush(21, 5), -EINVAL);
	KT_EXPECT_EQ(sys_bdflush(0, 5), 0);
	KT_EXPECT_EQ(sys_bdflush(-7, 5), 0);
	KT_EXPECT(!memcmp(before, bdf_prm, sizeof(before)));

	// A read into memory the caller may not write.
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_bdflush(2, (long)&before[0]), -EFAULT);
	set_fs(KERNEL_DS);

	// Without the administration capability nothing is read or set; using it is noted.
	u32 caps = current->cap_effective;
	current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
	int value = -1;
	KT_EXPECT_EQ(sys_bdflush(2, (long)&value), -EPERM);
	KT_EXPECT_EQ(value, -1);
	KT_EXPECT_EQ(sys_bdflush(3, 50), -EPERM);
	KT_EXPECT_EQ(bdf_prm[0], 1000);
	current->cap_effective = caps;
	current->flags &= ~PF_SUPERPRIV;
	KT_EXPECT_EQ(sys_bdflush(3, 50), 0);
	KT_EXPECT(current->flags & PF_SUPERPRIV);
	set_fs(ds);
}

int exits_through_bdflush(void *)
{
	return 3 - (int)sys_bdflush(1, 0); // only reached when the call returns
}

int exits_through_bdflush_unprivileged(void *)
{
	current->cap_effective = 0;
	return sys_bdflush(1, 0) == -EPERM ? 3 : 4;
}

KTEST(writeback_bdflush_call_1_ends_the_caller)
{
	unsigned status = 0xff;
	int pid = kernel_thread(exits_through_bdflush, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
	pid = kernel_thread(exits_through_bdflush_unprivileged, nullptr,
			    CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 3u << 8);
}

// --- the sync calls ------------------------------------------------------------------------------

// A file of the test filesystem whose blocks are on the disk: file block n is disk block
// 20 + n.
int wb_get_block(inode *, long iblock, buffer_head *bh, int)
{
	bh->b_dev = wb_dev;
	bh->b_blocknr = (s32)(20 + iblock);
	set_buffer_bit(bh, bh_mapped);
	return 0;
}
const aops wb_aops = {
	.writepage = [](page *p) { return block_write_full_page(p, wb_get_block); },
	.readpage = [](file *, page *p) { return block_read_full_page(p, wb_get_block); },
	.sync_page = block_sync_page,
	.prepare_write = [](file *, page *p, unsigned from, unsigned to) {
		return block_prepare_write(p, from, to, wb_get_block);
	},
	.commit_write = generic_commit_write,
};

// Superblock operations that count what the sync calls ask of a filesystem.
struct {
	int write_inode, write_inode_wait, write_super;
} fs_calls;
const sops counting_sops = {
	.write_inode =
		[](inode *, int wait) {
			fs_calls.write_inode++;
			fs_calls.write_inode_wait = wait;
		},
	.write_super =
		[](super_block *sb) {
			fs_calls.write_super++;
			sb->s_dirt = 0;
		},
};

// The test filesystem with counting superblock operations, and a file /f on the disk.
struct sync_setup {
	namespace_fixture ns;
	super_block *sb = ns.mnt->mnt_sb;
	const sops *saved_ops = sb->s_op;
	inode *i = nullptr;
	explicit sync_setup(const file_operations *fops, const aops *a = &wb_aops)
	{
		fs_calls = {};
		sb->s_op = &counting_sops;
		sys_mknod("/f", S_IFREG | 0644, 0);
		lookup_state nd;
		if (user_path_walk("/f", &nd))
			return;
		i = nd.dentry->d_inode;
		path_release(&nd);
		i->i_fop = fops;
		i->i_dev = wb_dev;
		i->i_blkbits = 10;
		i->i_size = 8192;
		i->i_data.a_ops = a;
	}
	~sync_setup()
	{
		if (i) {
			truncate_inode_pages(i->i_mapping, 0);
			invalidate_inode_buffers(i);
		}
		sb->s_op = saved_ops;
	}
	// Page 0 written through prepare and commit (its buffers dirty), page 1 marked dirty
	// in the page cache, each filled with its own byte.
	void dirty_two_pages()
	{
		page *p = grab_cache_page(i->i_mapping, 0);
		block_prepare_write(p, 0, 4096, wb_get_block);
		memset(reinterpret_cast<void *>(page_address(p)), 0xa0, 4096);
		generic_commit_write(nullptr, p, 0, 4096);
		unlock_page(p);
		put_page(p);
		page *q = grab_cache_page(i->i_mapping, 1);
		memset(reinterpret_cast<void *>(page_address(q)), 0xa1, 4096);
		page_set(q, pg_uptodate);
		set_page_dirty(q);
		unlock_page(q);
		put_page(q);
	}
};

bool block_holds(unsigned minor, unsigned b, u8 byte)
{
	return disks[minor][b * 1024] == byte && disks[minor][b * 1024 + 1023] == byte;
}

KTEST(writeback_sync_writes_every_dirty_buffer_inode_and_superblock)
{
	wb_device dev(true);
	kupdated_paused quiet;
	const file_operations fops = {};
	sync_setup s(&fops);
	insert_inode_hash(s.i); // on the dirty list once dirty
	mark_inode_dirty(s.i);
	s.sb->s_dirt = 1;
	buffer_head *bhs[40];
	for (int n = 0; n < 40; n++) {
		bhs[n] = block(n < 20 ? wb_dev : wb_other, 60 + n);
		memset(bhs[n]->b_data, 0x60 + n, 1024);
		__mark_buffer_dirty(bhs[n]);
	}
	KT_EXPECT_EQ(sys_sync(), 0);
	// Written and waited for: nothing is in flight any more.
	KT_EXPECT_EQ(wb.queued, 0);
	KT_EXPECT_EQ(wb.writes, 40);
	for (int n = 0; n < 40; n++) {
		KT_EXPECT(!buffer_test(bhs[n], bh_dirty) && !buffer_test(bhs[n], bh_lock));
		KT_EXPECT(block_holds(n < 20 ? 0 : 1, 60 + (unsigned)n, (u8)(0x60 + n)));
		brelse(bhs[n]);
	}
	KT_EXPECT_EQ(fs_calls.write_inode, 1);
	KT_EXPECT_EQ(fs_calls.write_super, 1);
	KT_EXPECT(!(s.i->i_state & I_DIRTY));
	remove_inode_hash(s.i);
}

const file_operations generic_fsync_fops = {.fsync = file_fsync};

KTEST(writeback_fsync_writes_the_file_its_inode_and_its_device)
{
	wb_device dev(true);
	kupdated_paused quiet;
	sync_setup s(&generic_fsync_fops);
	if (!s.i) {
		KT_EXPECT(s.i);
		return;
	}
	s.dirty_two_pages();
	mark_inode_dirty(s.i);
	buffer_head *meta = block(wb_dev, 40), *elsewhere = block(wb_other, 5);
	memset(meta->b_data, 0x40, 1024);
	__mark_buffer_dirty(meta);
	__mark_buffer_dirty(elsewhere);

	long fd = sys_open("/f", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_fsync((unsigned)fd), 0);
	// Both pages (disk blocks 20..27) are on the disk, the one only dirty in the page cache
	// too, and so is every other dirty block of the file's device, but no other device's.
	for (unsigned b = 20; b < 24; b++)
		KT_EXPECT(block_holds(0, b, 0xa0));
	for (unsigned b = 24; b < 28; b++)
		KT_EXPECT(block_holds(0, b, 0xa1));
	KT_EXPECT(block_holds(0, 40, 0x40));
	KT_EXPECT(!buffer_test(meta, bh_dirty) && !buffer_test(meta, bh_lock));
	KT_EXPECT(buffer_test(elsewhere, bh_dirty) && !written(1, 5));
	KT_EXPECT_EQ(wb.queued, 0);
	// The inode was written without waiting, the superblock although it was clean.
	KT_EXPECT_EQ(fs_calls.write_inode, 1);
	KT_EXPECT_EQ(fs_calls.write_inode_wait, 0);
	KT_EXPECT_EQ(fs_calls.write_super, 1);
	KT_EXPECT_EQ(s.i->i_sem.count, 1);
	sys_close((unsigned)fd);
	brelse(meta);
	brelse(elsewhere);
}

// An fsync operation and a writepage that note how they were called.
struct {
	int fsyncs, data_only, writepages;
	bool sem_held, pages_started;
	int fsync_result, writepage_result;
} rec;
int recording_fsync(file *, dentry *d, int data_only)
{
	rec.fsyncs++;
	rec.data_only = data_only;
	rec.sem_held = d->d_inode->i_sem.count < 1;
	rec.pages_started = d->d_inode->i_mapping->dirty_pages.empty() && rec.writepages;
	return rec.fsync_result;
}
const file_operations recording_fops = {.fsync = recording_fsync};
const aops recording_aops = {
	.writepage =
		[](page *p) {
			rec.writepages++;
			unlock_page(p);
			return rec.writepage_result;
		},
};

KTEST(writeback_fsync_and_fdatasync_around_the_file_operation)
{
	sync_setup s(&recording_fops, &recording_aops);
	if (!s.i) {
		KT_EXPECT(s.i);
		return;
	}
	long fd = sys_open("/f", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	struct {
		bool data_only;
		int fsync_result, writepage_result;
		long result;
	} cases[] = {
		{false, 0, 0, 0},
		{true, 0, 0, 0},
		{false, -EIO, 0, -EIO},
		{true, -EIO, -ENOSPC, -ENOSPC}, // the page write's error came first
		{false, 0, -ENOSPC, -ENOSPC},
	};
	for (auto &c : cases) {
		rec = {};
		rec.fsync_result = c.fsync_result;
		rec.writepage_result = c.writepage_result;
		page *p = grab_cache_page(s.i->i_mapping, 0);
		page_set(p, pg_uptodate);
		set_page_dirty(p);
		unlock_page(p);
		put_page(p);
		long r = c.data_only ? sys_fdatasync((unsigned)fd) : sys_fsync((unsigned)fd);
		KT_EXPECT_EQ(r, c.result);
		KT_EXPECT_EQ(rec.fsyncs, 1);
		KT_EXPECT_EQ(rec.data_only, c.data_only);
		KT_EXPECT(rec.sem_held && rec.pages_started);
		KT_EXPECT_EQ(s.i->i_sem.count, 1);
	}
	sys_close((unsigned)fd);

	// No such descriptor; a file without the operation.
	KT_EXPECT_EQ(sys_fsync(40), -EBADF);
	KT_EXPECT_EQ(sys_fdatasync(40), -EBADF);
	static const file_operations plain_fops = {};
	s.i->i_fop = &plain_fops;
	fd = sys_open("/f", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_fsync((unsigned)fd), -EINVAL);
	KT_EXPECT_EQ(sys_fdatasync((unsigned)fd), -EINVAL);
	sys_close((unsigned)fd);
}

} // namespace
