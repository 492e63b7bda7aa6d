// Write-back of dirty buffers: the throttle of writers that dirty them (balance_dirty), the
// last resort of allocations that may not fail, the bdflush and kupdated threads with their
// parameters, and the bdflush call that reads and sets those parameters.
//
// The lists and their counts are read without locks on this uniprocessor; every walk that may
// sleep is in write_some_buffers and wait_for_buffers, which restart from the list heads.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/buffer.h>
#include <tavro/completion.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/mmzone.h>
#include <tavro/page.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>
#include <tavro/user.h>
#include <tavro/wait.h>

#include "vfs_internal.h"

int bdf_prm[9] = {40, 0, 0, 0, 500, 3000, 60, 0, 0};

namespace {
DECLARE_WAIT_QUEUE_HEAD(bdflush_wait);
// Set by every wake-up and cleared when bdflush starts a pass: a wake-up that comes while it
// is writing or waiting for a buffer is not lost, it keeps bdflush from going to sleep.
volatile bool bdflush_woken;

// The threads share the init thread's filesystem context, descriptor table and signal actions
// and join its thread group.
constexpr unsigned long BDFLUSH_FLAGS = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
static_assert(BDFLUSH_FLAGS == 0x10e00);
} // namespace

// --- the throttle --------------------------------------------------------------------------------

int balance_dirty_state()
{
	// Pages of dirty and in-flight buffers against the pages buffers may still use, as
	// percentages without a division; each list is rounded down on its own.
	u32 dirty = (u32)(size_buffers_type[buf_dirty] >> PAGE_SHIFT);
	dirty += (u32)(size_buffers_type[buf_locked] >> PAGE_SHIFT);
	dirty *= 100;
	u32 total = (u32)nr_free_buffer_pages();
	if (dirty <= total * (u32)bdf_prm[bdf_nfract])
		return -1;
	if (dirty <= total * (u32)bdf_prm[bdf_nfract_sync])
		return 0;
	// A task that may not start I/O is not made to wait for it either.
	return (current->flags & PF_NOIO) ? 0 : 1;
}

void wakeup_bdflush()
{
	bdflush_woken = true;
	wake_up_interruptible(&bdflush_wait);
}

void balance_dirty()
{
	int state = balance_dirty_state();
	if (state < 0)
		return;
	write_some_buffers(0);
	if (state > 0) {
		// Above the hard limit the writer waits for one buffer in flight, and bdflush
		// takes on the rest.
		wait_for_buffers(0, buf_locked, true);
		wakeup_bdflush();
	}
}

void free_more_memory()
{
	balance_dirty();
	wakeup_bdflush();
	// Reclaim as an allocation that must not call back into a filesystem would.
	zone *z = contig_page_data.node_zonelists[gfp_nofs & gfp_zone_mask].zones[0];
	if (z)
		try_to_free_pages(z, gfp_nofs, 0);
	run_task_queue(&tq_disk);
	current->state = TASK_RUNNING;
	current->policy |= SCHED_YIELD;
	schedule();
}

// --- periodic write-back ---------------------------------------------------------------------------

int sync_old_buffers()
{
	sync_unlocked_inodes();
	sync_supers(0);
	// Once the oldest dirty buffer is due, everything dirty goes, whatever its age.
	for (;;) {
		buffer_head *bh = lru_list[buf_dirty];
		if (!bh || (s32)(jiffies - bh->b_flushtime) < 0)
			return 0;
		if (write_some_buffers(0) != -EAGAIN)
			return 0;
	}
}

namespace {

int bdflush(void *startup)
{
	task *tsk = current;
	tsk->session = 1;
	tsk->pgrp = 1;
	strcpy(tsk->comm, "bdflush");
	{
		// No signal ever wakes it: it runs only when woken or while it finds work.
		irq_guard g;
		flush_signals(tsk);
		for (u32 &word : tsk->blocked.sig)
			word = ~0u;
		recalc_sigpending(tsk);
	}
	complete(static_cast<completion *>(startup));

	wait_queue_entry wait = wait_queue_entry::of(tsk);
	for (;;) {
		bdflush_woken = false;
		if (!write_some_buffers(0) || balance_dirty_state() < 0) {
			wait_for_buffers(0, buf_locked, true);
			add_wait_queue(&bdflush_wait, &wait);
			tsk->state = TASK_INTERRUPTIBLE;
			if (!bdflush_woken)
				schedule();
			tsk->state = TASK_RUNNING;
			remove_wait_queue(&bdflush_wait, &wait);
		}
	}
}

int kupdate(void *startup)
{
	task *tsk = current;
	tsk->session = 1;
	tsk->pgrp = 1;
	strcpy(tsk->comm, "kupdated");
	{
		// Only stop and continue reach it: they pause and resume the periodic write-back.
		irq_guard g;
		for (u32 &word : tsk->blocked.sig)
			word = ~0u;
		sigdelset(&tsk->blocked, SIGSTOP);
		sigdelset(&tsk->blocked, SIGCONT);
		recalc_sigpending(tsk);
	}
	complete(static_cast<completion *>(startup));

	for (;;) {
		wait_for_buffers(0, buf_locked, true);
		// Read afresh each round: a new interval counts from the next sleep on.
		long interval = bdf_prm[bdf_interval];
		if (interval) {
			tsk->state = TASK_INTERRUPTIBLE;
			schedule_timeout(interval);
		} else {
			// Interval 0: stopped until a continue wakes it.
			tsk->state = TASK_STOPPED;
			schedule();
		}
		while (signal_pending(tsk)) {
			bool stopped = false;
			{
				irq_guard g;
				if (sigismember(&tsk->pending.signal, SIGSTOP)) {
					rm_sig_from_queue(SIGSTOP, tsk);
					stopped = true;
				}
				recalc_sigpending(tsk);
			}
			if (!stopped)
				break;
			tsk->state = TASK_STOPPED;
			schedule();
		}
		sync_old_buffers();
	}
}

} // namespace

int bdflush_init()
{
	completion startup;
	init_completion(&startup);
	// Each thread has acknowledged its start before the next one starts.
	if (kernel_thread(bdflush, &startup, BDFLUSH_FLAGS) >= 0)
		wait_for_completion(&startup);
	if (kernel_thread(kupdate, &startup, BDFLUSH_FLAGS) >= 0)
		wait_for_completion(&startup);
	return 0;
}

// --- the call ------------------------------------------------------------------------------------

// Function 1 ends the caller (what an old user-space flush daemon asked for); 2 + 2i reads
// parameter i into *data, 3 + 2i sets it to data within its bounds; below 1 nothing.
extern "C" long sys_bdflush(int func, long data)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (func == 1)
		do_exit(0);
	if (func < 2)
		return 0;
	int i = (func - 2) >> 1;
	if (i >= (int)(sizeof(bdf_prm) / sizeof(bdf_prm[0])))
		return -EINVAL;
	if (!(func & 1))
		return put_user(bdf_prm[i], user_ptr<int>((unsigned long)data)) ? -EFAULT : 0;
	if (data < bdflush_min[i] || data > bdflush_max[i])
		return -EINVAL;
	bdf_prm[i] = (int)data;
	return 0;
}
