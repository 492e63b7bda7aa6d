// Kernel I/O vectors: allocating and freeing kiobufs with their preallocated buffer heads,
// growing their page arrays, and counting the completions of the buffers brw_kiovec submits.
#include <asm/irqflags.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/iobuf.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/tqueue.h>
#include <tavro/vmalloc.h>

#include "vfs_internal.h"

void kiobuf_init(kiobuf *iobuf)
{
	memset(iobuf, 0, sizeof(*iobuf));
	init_waitqueue_head(&iobuf->waiters);
	iobuf->array_len = kio_static_pages;
	iobuf->maplist = iobuf->map_array;
}

int alloc_kiobuf_bhs(kiobuf *iobuf)
{
	for (int i = 0; i < kio_max_sectors; i++) {
		iobuf->bh[i] = static_cast<buffer_head *>(kmem_cache_alloc(bh_cachep, gfp_kernel));
		if (!iobuf->bh[i]) {
			while (--i >= 0) {
				kmem_cache_free(bh_cachep, iobuf->bh[i]);
				iobuf->bh[i] = nullptr;
			}
			return -ENOMEM;
		}
	}
	return 0;
}

void free_kiobuf_bhs(kiobuf *iobuf)
{
	for (int i = 0; i < kio_max_sectors; i++) {
		if (iobuf->bh[i])
			kmem_cache_free(bh_cachep, iobuf->bh[i]);
		iobuf->bh[i] = nullptr;
	}
}

int alloc_kiovec(int nr, kiobuf **bufp)
{
	for (int i = 0; i < nr; i++) {
		auto *iobuf = static_cast<kiobuf *>(vmalloc(sizeof(kiobuf)));
		if (!iobuf) {
			free_kiovec(i, bufp);
			return -ENOMEM;
		}
		kiobuf_init(iobuf);
		if (alloc_kiobuf_bhs(iobuf)) {
			vfree(iobuf);
			free_kiovec(i, bufp);
			return -ENOMEM;
		}
		bufp[i] = iobuf;
	}
	return 0;
}

void free_kiovec(int nr, kiobuf **bufp)
{
	for (int i = 0; i < nr; i++) {
		kiobuf *iobuf = bufp[i];
		if (iobuf->locked)
			unlock_kiovec(1, &iobuf);
		if (iobuf->array_len > kio_static_pages)
			kfree(iobuf->maplist);
		free_kiobuf_bhs(iobuf);
		vfree(iobuf);
	}
}

int expand_kiobuf(kiobuf *iobuf, int wanted)
{
	if (iobuf->array_len >= wanted)
		return 0;
	auto *maplist = static_cast<page **>(kmalloc((size_t)wanted * sizeof(page *), gfp_kernel));
	if (!maplist)
		return -ENOMEM;
	// The allocation may have slept while somebody else grew the array.
	if (iobuf->array_len >= wanted) {
		kfree(maplist);
		return 0;
	}
	memcpy(maplist, iobuf->maplist, (size_t)iobuf->array_len * sizeof(page *));
	if (iobuf->array_len > kio_static_pages)
		kfree(iobuf->maplist);
	iobuf->maplist = maplist;
	iobuf->array_len = wanted;
	return 0;
}

void end_kio_request(kiobuf *iobuf, int uptodate)
{
	irq_guard g;
	if (!uptodate && !iobuf->error)
		iobuf->error = -EIO;
	if (--iobuf->io_count == 0) {
		if (iobuf->end_io)
			iobuf->end_io(iobuf);
		__wake_up(&iobuf->waiters, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
	}
}

void kiobuf_wait_for_io(kiobuf *iobuf)
{
	if (!iobuf->io_count)
		return;
	wait_queue_entry w = wait_queue_entry::of(current);
	add_wait_queue(&iobuf->waiters, &w);
	for (;;) {
		// The state is set before the count is read, so a completion in between still
		// finds a sleeper to wake.
		current->state = TASK_UNINTERRUPTIBLE;
		if (!iobuf->io_count)
			break;
		run_task_queue(&tq_disk);
		schedule();
	}
	current->state = TASK_RUNNING;
	remove_wait_queue(&iobuf->waiters, &w);
}
