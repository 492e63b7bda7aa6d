// Pinning user pages for direct transfers: the pages of a user range taken into a kiobuf (with a
// reference each) and given back, marked dirty after a device read into them, and locked as a
// vector for the duration of a transfer.
#include <tavro/errno.h>
#include <tavro/iobuf.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>

#include "internal.h"

int map_user_kiobuf(int rw, kiobuf *iobuf, unsigned long va, size_t len)
{
	if (iobuf->nr_pages)
		return -EINVAL;
	mm_struct *mm = current->mm;
	int pgcount = (int)((va + len + PAGE_SIZE - 1) / PAGE_SIZE - va / PAGE_SIZE);
	BUG_ON(!pgcount);
	int err = expand_kiobuf(iobuf, pgcount);
	if (err)
		return err;
	iobuf->locked = 0;
	iobuf->offset = (s32)(va & (PAGE_SIZE - 1));
	iobuf->length = (s32)len;
	down_read(&mm->mmap_sem);
	// A read from the device stores into the pages: they must be writable.
	err = get_user_pages(current, mm, va, pgcount, rw == 0, 0, iobuf->maplist, nullptr);
	up_read(&mm->mmap_sem);
	if (err < 0) {
		unmap_kiobuf(iobuf);
		return err;
	}
	iobuf->nr_pages = err;
	return 0;
}

void unmap_kiobuf(kiobuf *iobuf)
{
	for (int i = 0; i < iobuf->nr_pages; i++) {
		page *p = iobuf->maplist[i];
		if (!p)
			continue;
		if (iobuf->locked)
			unlock_page(p);
		put_page(p);
	}
	iobuf->nr_pages = 0;
	iobuf->locked = 0;
}

void mark_dirty_kiobuf(kiobuf *iobuf, int bytes)
{
	if (bytes > iobuf->length)
		bytes = iobuf->length;
	int index = iobuf->offset >> PAGE_SHIFT;
	int offset = iobuf->offset & (PAGE_SIZE - 1);
	while (bytes > 0 && index < iobuf->nr_pages) {
		page *p = iobuf->maplist[index];
		if (!page_test(p, pg_reserved))
			page_set(p, pg_dirty);
		bytes -= (int)PAGE_SIZE - offset;
		offset = 0;
		index++;
	}
}

namespace {
// Unlocks the first n pages of a kiobuf.
void unlock_pages(kiobuf *iobuf, int n)
{
	for (int i = 0; i < n; i++)
		if (iobuf->maplist[i])
			unlock_page(iobuf->maplist[i]);
}
} // namespace

int lock_kiovec(int nr, kiobuf *iovec[], int wait)
{
	int repeat = 0;
	for (int round = 0; round < 16; round++) {
		page *busy = nullptr;
		for (int i = 0; i < nr && !busy; i++) {
			kiobuf *iobuf = iovec[i];
			if (iobuf->locked)
				continue;
			int j = 0;
			for (; j < iobuf->nr_pages; j++) {
				page *p = iobuf->maplist[j];
				if (p && !try_lock_page(p)) {
					busy = p;
					break;
				}
			}
			if (busy) {
				unlock_pages(iobuf, j);
				break;
			}
			iobuf->locked = 1;
		}
		if (!busy)
			return 0;
		// Give everything back before waiting, so that two vectors never hold each other.
		unlock_kiovec(nr, iovec);
		if (!wait)
			return -EAGAIN;
		// A page that is free again right after the release is locked by this very vector:
		// the same page is mapped twice.
		if (!page_test(busy, pg_locked)) {
			if (++repeat >= 3)
				return -EINVAL;
			continue;
		}
		wait_on_page(busy);
	}
	return -EAGAIN;
}

int unlock_kiovec(int nr, kiobuf *iovec[])
{
	for (int i = 0; i < nr; i++) {
		kiobuf *iobuf = iovec[i];
		if (!iobuf->locked)
			continue;
		iobuf->locked = 0;
		unlock_pages(iobuf, iobuf->nr_pages);
	}
	return 0;
}
