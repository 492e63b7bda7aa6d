// The block-request layer: the per-major tables, request queues with their free lists and
// plugging, the entry of every block transfer (generic_make_request, submit_bh, ll_rw_block),
// the completion of requests, the read-only marks and the disk statistics.
#include "blk_rules.h"

#include <asm/bug.h>
#include <asm/irqflags.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/completion.h>
#include <tavro/fs.h>
#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/netdevice.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/vt_kern.h>

// The free and pending lists hold requests through their embedded elv_request.
static_assert(offsetof(request, elv) == 0);

int *blk_size[MAX_BLKDEV + 1];
int *blksize_size[MAX_BLKDEV + 1];
int *hardsect_size[MAX_BLKDEV + 1];
int *max_readahead[MAX_BLKDEV + 1];
int *max_sectors[MAX_BLKDEV + 1];
int read_ahead[MAX_BLKDEV];
blk_dev_struct blk_dev[MAX_BLKDEV];

int queue_nr_requests;
int batch_requests;

namespace {

kmem_cache *request_cachep;
u32 ro_bits[BLK_RO_WORDS];

request *request_of(elv_request *e)
{
	return reinterpret_cast<request *>(e);
}

u32 get_max_sectors(kdev dev)
{
	const int *table = max_sectors[MAJOR(dev)];
	if (!table || !table[MINOR(dev)])
		return BLK_DEFAULT_MAX_SECTORS;
	return (u32)table[MINOR(dev)];
}

// Interrupts masked by the caller.
request *get_request(blk_queue *q, int rw)
{
	request_list *rl = &q->rq[rw];
	elv_request *e = rl->free.pop_front();
	if (!e)
		return nullptr;
	rl->count--;
	request *rq = request_of(e);
	rq->rq_status = RQ_ACTIVE;
	rq->special = nullptr;
	rq->q = q;
	return rq;
}

void blk_init_free_list(blk_queue *q)
{
	for (request_list &rl : q->rq) {
		rl.count = 0;
		rl.free.init();
	}
	// Alternately on the read and the write list.
	for (int i = 0; i < queue_nr_requests; i++) {
		auto *rq = static_cast<request *>(kmem_cache_alloc(request_cachep, gfp_kernel));
		if (!rq) {
			printk(KERN_EMERG "blk_init_free_list: error allocating requests\n");
			break;
		}
		memset(rq, 0, sizeof(*rq));
		rq->rq_status = RQ_INACTIVE;
		q->rq[i & 1].free.push_front(&rq->elv);
		q->rq[i & 1].count++;
	}
	init_waitqueue_head(&q->wait_for_request);
}

} // namespace

// --- queues --------------------------------------------------------------------------------------

blk_queue *blk_get_queue(kdev dev)
{
	const unsigned major = MAJOR(dev);
	if (major >= MAX_BLKDEV)
		return nullptr;
	blk_dev_struct *bdev = &blk_dev[major];
	if (bdev->queue)
		return bdev->queue(dev);
	return &bdev->request_queue;
}

void blk_init_queue(blk_queue *q, request_fn_t rfn)
{
	q->elv.queue_head.init();
	elevator_init(&q->elv.elevator, &elevator_quarl);
	blk_init_free_list(q);
	q->request_fn = rfn;
	q->make_request_fn = __make_request;
	q->plug_tq = TQ_ENTRY_INITIALIZER(generic_unplug_device, q);
	q->elv.plugged = false;
	q->plug_device_fn = generic_plug_device;
	q->elv.head_active = true;
}

void blk_cleanup_queue(blk_queue *q)
{
	int count = queue_nr_requests;
	for (request_list &rl : q->rq) {
		int freed = 0;
		while (elv_request *e = rl.free.pop_front()) {
			kmem_cache_free(request_cachep, request_of(e));
			freed++;
		}
		if (freed != rl.count)
			printk("request list leak!\n");
		rl.count = 0;
		count -= freed;
	}
	// The requests still in use are not freed: their owners will release them into a
	// queue that is gone.
	if (count)
		printk("blk_cleanup_queue: leaked requests (%d)\n", count);
	// A queue still plugged has its plug task on tq_disk: take it off before the record
	// goes, or the next run of the disk queue would follow a dangling entry.
	{
		irq_guard g;
		if (q->plug_tq.sync & 1)
			q->plug_tq.list.unlink();
		memset(q, 0, sizeof(*q));
	}
}

void blk_queue_headactive(blk_queue *q, int active)
{
	q->elv.head_active = active != 0;
}

void blk_queue_make_request(blk_queue *q, make_request_fn_t mfn)
{
	q->make_request_fn = mfn;
}

void generic_plug_device(blk_queue *q, kdev)
{
	// Only an idle queue is plugged: with requests pending the driver is already at work.
	if (!q->elv.queue_head.empty() || q->elv.plugged)
		return;
	q->elv.plugged = true;
	queue_task(&q->plug_tq, &tq_disk);
}

void generic_unplug_device(void *data)
{
	auto *q = static_cast<blk_queue *>(data);
	irq_guard g;
	if (!q->elv.plugged)
		return;
	q->elv.plugged = false;
	if (!q->elv.queue_head.empty())
		q->request_fn(q);
}

request *__get_request_wait(blk_queue *q, int rw)
{
	generic_unplug_device(q);
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&q->wait_for_request, &wait);
	request *rq;
	do {
		current->state = TASK_UNINTERRUPTIBLE;
		// Sleep only while there is nothing to take. A release brings a list that was
		// empty to one request and wakes us then, whether or not a whole batch follows;
		// requests freed before we got onto the wait queue are taken without sleeping.
		if (!q->rq[rw].count)
			schedule();
		irq_guard g;
		rq = get_request(q, rw);
	} while (!rq);
	remove_wait_queue(&q->wait_for_request, &wait);
	current->state = TASK_RUNNING;
	return rq;
}

void blkdev_release_request(request *rq)
{
	blk_queue *q = rq->q;
	const int rw = rq->elv.cmd;
	rq->rq_status = RQ_INACTIVE;
	rq->q = nullptr;
	if (!q)
		return;
	irq_guard g;
	request_list *rl = &q->rq[rw];
	rl->free.push_front(&rq->elv);
	rl->count++;
	if (blk_release_wakes(rl->count, batch_requests) && waitqueue_active(&q->wait_for_request))
		__wake_up(&q->wait_for_request, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

// --- merging and queueing ------------------------------------------------------------------------

int __make_request(blk_queue *q, int rw, buffer_head *bh)
{
	const u32 count = bh->b_size >> 9;
	bool rw_ahead = false;
	switch (rw) {
	case READA:
		rw_ahead = true;
		rw = READ;
		break;
	case READ:
	case WRITE:
		break;
	default:
		BUG();
	}
	if (!buffer_test(bh, bh_mapped))
		BUG();
	const u32 limit = get_max_sectors(bh->b_rdev);
	const elv_buffer eb = {bh->b_rsector, bh->b_size, bh->b_rdev,
			       reinterpret_cast<uintptr_t>(bh->b_data)};

	request *freereq = nullptr; // obtained by waiting, used on the next attempt
	u32 flags = irq_save();
	for (;;) {
		elv_placement p = elv_place_buffer(&q->elv, &eb, rw, limit);
		if (p.kind == ELEVATOR_FRONT_MERGE || p.kind == ELEVATOR_BACK_MERGE) {
			request *rq = request_of(p.rq);
			if (p.kind == ELEVATOR_FRONT_MERGE) {
				bh->b_reqnext = rq->bh;
				rq->bh = bh;
			} else {
				bh->b_reqnext = nullptr;
				rq->bhtail->b_reqnext = bh;
				rq->bhtail = bh;
			}
			drive_stat_acct(rq->elv.rq_dev, rq->elv.cmd, count, 0);
			if (p.joined) {
				request *into = request_of(p.joined_into),
					*next = request_of(p.joined);
				into->bhtail->b_reqnext = next->bh;
				into->bhtail = next->bhtail;
				blkdev_release_request(next);
			}
			break;
		}
		if (p.kind != ELEVATOR_NO_MERGE) {
			irq_restore(flags);
			printk("elevator returned crap (%d)\n", p.kind);
			BUG();
		}
		if (p.plug)
			q->plug_device_fn(q, bh->b_rdev);
		request *rq = freereq;
		freereq = nullptr;
		if (!rq)
			rq = get_request(q, rw);
		if (!rq) {
			irq_restore(flags);
			// Read-ahead never waits for a request: it is dropped.
			if (rw_ahead) {
				bh->b_end_io(bh, buffer_test(bh, bh_uptodate));
				return 0;
			}
			freereq = __get_request_wait(q, rw);
			flags = irq_save();
			continue; // the queue may have changed while we slept
		}
		drive_stat_acct(bh->b_rdev, rw, count, 1);
		if (!elv_add_request(&q->elv, &rq->elv, p.insert_after, &eb, rw)) {
			irq_restore(flags);
			BUG();
		}
		rq->errors = 0;
		rq->waiting = nullptr;
		bh->b_reqnext = nullptr;
		rq->bh = rq->bhtail = bh;
		break;
	}
	if (freereq)
		blkdev_release_request(freereq);
	irq_restore(flags);
	return 0;
}

// --- submission ----------------------------------------------------------------------------------

void generic_make_request(int rw, buffer_head *bh)
{
	if (!bh->b_end_io)
		BUG();
	const int *sizes = blk_size[MAJOR(bh->b_rdev)];
	if (sizes && blk_beyond_end((u32)sizes[MINOR(bh->b_rdev)], bh->b_rsector, bh->b_size)) {
		{
			irq_guard g;
			bh->b_state &= 1u << bh_lock | 1u << bh_mapped;
		}
		printk(KERN_INFO "attempt to access beyond end of device\n");
		printk(KERN_INFO "%s: rw=%d, want=%ld, limit=%d\n", kdevname(bh->b_rdev), rw,
		       (long)blk_beyond_end_want(bh->b_rsector, bh->b_size),
		       sizes[MINOR(bh->b_rdev)]);
		bh->b_end_io(bh, 0);
		return;
	}
	// A driver that moves the buffer to another device (a partition onto its disk) answers
	// nonzero: the buffer goes on to the queue of its new device.
	for (;;) {
		blk_queue *q = blk_get_queue(bh->b_rdev);
		if (!q || !q->make_request_fn) {
			printk(KERN_ERR "generic_make_request: Trying to access nonexistent "
					"block-device %s (%ld)\n",
			       kdevname(bh->b_rdev), (long)bh->b_rsector);
			if (test_and_clear_buffer_bit(bh, bh_dirty))
				refile_buffer(bh);
			bh->b_end_io(bh, 0);
			return;
		}
		if (!q->make_request_fn(q, rw, bh))
			return;
	}
}

void submit_bh(int rw, buffer_head *bh)
{
	if (!buffer_test(bh, bh_lock))
		BUG();
	set_buffer_bit(bh, bh_req);
	bh->b_rdev = bh->b_dev;
	const u32 count = bh->b_size >> 9;
	bh->b_rsector = (u32)bh->b_blocknr * count;
	// The buffer may be completed (and reused) before this returns.
	generic_make_request(rw, bh);
	if (rw == WRITE)
		kstat.pgpgout += count;
	else
		kstat.pgpgin += count;
}

void ll_rw_block(int rw, int nr, buffer_head **bhs)
{
	if (!nr)
		return;
	const kdev dev = bhs[0]->b_dev;
	int correct_size = hardsect_size[MAJOR(dev)] ? hardsect_size[MAJOR(dev)][MINOR(dev)] : 0;
	if (!correct_size)
		correct_size = 512;
	bool refused = false;
	for (int i = 0; i < nr; i++) {
		if (bhs[i]->b_size % correct_size) {
			printk(KERN_NOTICE "ll_rw_block: device %s: only %d-char blocks implemented (%u)\n",
			       kdevname(dev), correct_size, bhs[i]->b_size);
			refused = true;
			break;
		}
	}
	if (!refused && (rw & WRITE) && is_read_only(dev)) {
		printk(KERN_NOTICE "Can't write to read-only device %s\n", kdevname(dev));
		refused = true;
	}
	if (refused) {
		// Nothing is started: the buffers are only cleaned, so nobody waits for them.
		for (int i = 0; i < nr; i++)
			if (test_and_clear_buffer_bit(bhs[i], bh_dirty))
				refile_buffer(bhs[i]);
		return;
	}

	for (int i = 0; i < nr; i++) {
		buffer_head *bh = bhs[i];
		if (test_and_set_buffer_bit(bh, bh_lock))
			continue; // someone else's transfer is under way
		{
			irq_guard g;
			bh->b_count++;
		}
		bh->b_end_io = end_buffer_io_sync;
		switch (rw) {
		case WRITE:
			if (!test_and_clear_buffer_bit(bh, bh_dirty)) {
				// Clean: nothing to write.
				bh->b_end_io(bh, buffer_test(bh, bh_uptodate));
				continue;
			}
			refile_buffer(bh);
			submit_bh(WRITE, bh);
			break;
		case READ:
		case READA:
			if (buffer_test(bh, bh_uptodate)) {
				bh->b_end_io(bh, 1);
				continue;
			}
			submit_bh(rw, bh);
			break;
		default:
			BUG();
		}
	}
}

// --- completion ----------------------------------------------------------------------------------

int end_that_request_first(request *rq, int uptodate, const char *name)
{
	rq->errors = 0;
	if (!uptodate)
		printk("end_request: I/O error, dev %s (%s), sector %lu\n",
		       kdevname(rq->elv.rq_dev), name, (unsigned long)rq->elv.sector);
	buffer_head *bh = rq->bh;
	if (!bh)
		return 0;
	const u32 nsect = bh->b_size >> 9;
	rq->bh = bh->b_reqnext;
	bh->b_reqnext = nullptr;
	bh->b_end_io(bh, uptodate);
	bh = rq->bh;
	if (!bh)
		return 0;
	elv_request &e = rq->elv;
	e.hard_sector += nsect;
	e.hard_nr_sectors -= nsect;
	e.sector = e.hard_sector;
	e.nr_sectors = e.hard_nr_sectors;
	e.current_nr_sectors = bh->b_size >> 9;
	if (e.nr_sectors < e.current_nr_sectors) {
		e.nr_sectors = e.current_nr_sectors;
		printk("end_request: buffer-list destroyed\n");
	}
	e.buffer = reinterpret_cast<uintptr_t>(bh->b_data);
	return 1;
}

void end_that_request_last(request *rq)
{
	if (rq->waiting)
		complete(rq->waiting);
	blkdev_release_request(rq);
}

// --- read-only marks and statistics ----------------------------------------------------------------

int is_read_only(kdev dev)
{
	return blk_ro_test(ro_bits, dev);
}

void set_device_ro(kdev dev, int flag)
{
	blk_ro_set(ro_bits, dev, flag != 0);
}

void drive_stat_acct(kdev dev, int rw, u32 nr_sectors, int new_io)
{
	const int major = MAJOR(dev);
	const int index = blk_stat_disk_index(major, MINOR(dev));
	if (index < 0)
		return;
	kstat.dk_drive[major][index] += new_io;
	if (rw == READ) {
		kstat.dk_drive_rio[major][index] += new_io;
		kstat.dk_drive_rblk[major][index] += nr_sectors;
	} else if (rw == WRITE) {
		kstat.dk_drive_wio[major][index] += new_io;
		kstat.dk_drive_wblk[major][index] += nr_sectors;
	} else {
		printk(KERN_ERR "drive_stat_acct: cmd not R/W?\n");
	}
}

// --- start-up ------------------------------------------------------------------------------------

int blk_dev_init()
{
	request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, cache_line_align,
					   nullptr, nullptr);
	if (!request_cachep)
		panic("Can't create request pool slab cache\n");
	for (int i = MAX_BLKDEV; i--;)
		blk_dev[i].queue = nullptr;
	memset(ro_bits, 0, sizeof(ro_bits));
	memset(max_readahead, 0, sizeof(max_readahead));
	memset(max_sectors, 0, sizeof(max_sectors));
	queue_nr_requests = blk_queue_nr_requests(nr_free_pages());
	batch_requests = blk_batch_requests(queue_nr_requests);
	printk("block: %d slots per queue, batch=%d\n", queue_nr_requests, batch_requests);
	rd_init();
	return 0;
}

int device_init()
{
	blk_dev_init();
	irq_restore(irqs_enabled);
	net_dev_init();
	console_map_init();
	return 0;
}
