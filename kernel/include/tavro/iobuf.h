// Kernel I/O vectors: a byte range of user memory pinned as a list of pages, so that a device or
// a file opened for direct I/O transfers straight between the device and those pages. Each
// kiobuf carries its own buffer heads and block list, so a transfer allocates nothing while its
// pages are pinned.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct page;
struct buffer_head;
struct inode;

constexpr int kio_static_pages = 129; // 512 KiB at any offset: 128 pages + 1
constexpr int kio_max_sectors = 1024; // buffer heads and block-list entries per kiobuf
constexpr unsigned long kio_max_atomic_io = 512 * 1024; // bytes pinned per direct-I/O chunk

struct kiobuf {
	s32 nr_pages;   // pages referenced in maplist
	s32 array_len;  // capacity of maplist; kio_static_pages while the built-in array is used
	s32 offset;     // of the data in the first page
	s32 length;     // bytes of data
	page **maplist; // the built-in array, or a kmalloc array once grown beyond it
	u32 locked;     // bit 0: the pages are locked by lock_kiovec
	page *map_array[kio_static_pages];
	buffer_head *bh[kio_max_sectors];
	s32 blocks[kio_max_sectors]; // device blocks of a transfer; -1 a hole
	u32 io_count;                // buffers submitted and not yet completed (interrupts masked)
	s32 error;                   // 0, or -EIO after any failed buffer
	void (*end_io)(kiobuf *iobuf); // when io_count drops to 0; may be null
	wait_queue waiters;            // tasks in kiobuf_wait_for_io
};

// --- vectors (kernel/vfs/iobuf.cpp) ------------------------------------------------------------

void kiobuf_init(kiobuf *iobuf);
int alloc_kiobuf_bhs(kiobuf *iobuf);
void free_kiobuf_bhs(kiobuf *iobuf);
// nr records, each with its buffer heads; 0, or -ENOMEM with nothing left allocated.
int alloc_kiovec(int nr, kiobuf **bufp);
void free_kiovec(int nr, kiobuf **bufp);
// Grows the page array to hold wanted pages; 0 or -ENOMEM.
int expand_kiobuf(kiobuf *iobuf, int wanted);
// One buffer of the kiobuf's transfer completed (interrupt context).
void end_kio_request(kiobuf *iobuf, int uptodate);
// Sleeps until every buffer submitted for the kiobuf has completed.
void kiobuf_wait_for_io(kiobuf *iobuf);

// --- pinning user pages (kernel/memory/kiobuf_pages.cpp) ---------------------------------------

// Pins the pages of [address, address + len) of the current space; rw 0 means the device is
// read into them (they must be writable). 0 or a negative errno.
int map_user_kiobuf(int rw, kiobuf *iobuf, unsigned long address, size_t len);
void unmap_kiobuf(kiobuf *iobuf);
// Marks the pages that hold the first bytes of the data dirty (a device read into them).
void mark_dirty_kiobuf(kiobuf *iobuf, int bytes);
// Locks the pages of every kiobuf (wait 0: give up on a busy page); 0, -EAGAIN or -EINVAL.
int lock_kiovec(int nr, kiobuf *iovec[], int wait);
int unlock_kiovec(int nr, kiobuf *iovec[]);

// --- transfers (kernel/vfs/buffer_io.cpp) ------------------------------------------------------

// Whole blocks between the kiobufs' pages and the device blocks in the list; bytes or -errno.
int brw_kiovec(int rw, int nr, kiobuf *iovec[], kdev dev, s32 blocks[], int size);
// A filesystem's direct_IO through its block map; bytes or -errno.
typedef int (*get_block_t)(inode *i, long iblock, buffer_head *bh, int create);
int generic_direct_IO(int rw, inode *i, kiobuf *iobuf, unsigned long blocknr, int blocksize,
		      get_block_t get_block);
