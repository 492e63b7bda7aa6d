// The page cache: file data (and the swap cache) in whole pages, each page cached under one
// page_mapping at one index, found through one global hash table and kept on one of the
// mapping's three lists by state. The operations record aops is what a filesystem (or the block
// device layer) fills in to read and write the pages of its mappings.
#pragma once

#include <tavro/list.h>
#include <tavro/types.h>

struct page;
struct file;
struct inode;
struct kiobuf;
struct vm_area_struct;
struct page_mapping;

// A caller treats an empty slot as the comment says.
struct aops {
	// Page locked, dirty flag just cleared: starts the write and unlocks the page (now or at
	// completion).
	int (*writepage)(page *p) = nullptr;
	// Page locked, not up to date: starts the read; sets up to date on success and unlocks
	// at completion. Required for read, read-ahead and sendfile.
	int (*readpage)(file *f, page *p) = nullptr;
	// Pushes queued I/O so a locked page gets unlocked; every waiter calls it before sleeping.
	int (*sync_page)(page *p) = nullptr;
	// Page locked: makes bytes [from, to) writable (reads partial blocks, allocates).
	int (*prepare_write)(file *f, page *p, unsigned from, unsigned to) = nullptr;
	// Marks the bytes dirty and extends the file size.
	int (*commit_write)(file *f, page *p, unsigned from, unsigned to) = nullptr;
	// The device block of a file block.
	int (*bmap)(page_mapping *m, long block) = nullptr;
	// Drops the page's buffers from offset on; non-zero when the page may be freed. Empty:
	// the buffer layer's discard_bh_page.
	int (*flushpage)(page *p, unsigned long offset) = nullptr;
	// Tries to free the page's buffers.
	int (*release_page)(page *p, int gfp_mask) = nullptr;
	// Whole blocks between the kiobuf's pages and the device (rw 0 reads).
	int (*direct_IO)(int rw, inode *i, kiobuf *iobuf, unsigned long blocknr,
			 int blocksize) = nullptr;
};

// One file's index of cached pages, embedded in its inode (i_data); swapper_space is the swap
// cache's. The lists hold pages through page::list.
struct page_mapping {
	list_node clean_pages;  // not dirty, not being written
	list_node dirty_pages;  // dirtied since last written
	list_node locked_pages; // taken off the dirty list for writing, until waited for
	u32 nrpages;            // pages on the three lists
	const aops *a_ops;
	inode *host;                   // owner; null for swap
	vm_area_struct *i_mmap;        // private mappings of the file (sharer links)
	vm_area_struct *i_mmap_shared; // shared mappings
	u32 gfp_mask;                  // allocation flags for pages added to this mapping
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(page_mapping) == 48);
#endif

// --- the hash table ----------------------------------------------------------------------------

extern page **page_hash_table;
extern unsigned page_hash_bits;
// Pages in the hash (the page cache and the swap cache together).
extern unsigned long page_cache_size;

// The chain head of (mapping, index).
page **page_hash(page_mapping *m, unsigned long index);

// Sizes the hash table from the number of RAM pages, prints its boot line and clears it.
void page_cache_init(unsigned long mempages);

// --- insertion and removal ---------------------------------------------------------------------

// The page becomes locked, cached (with one reference for the cache) and on the LRU list.
void add_to_page_cache(page *p, page_mapping *m, unsigned long index);
// The same for a page the caller has already locked; no flag is changed.
void add_to_page_cache_locked(page *p, page_mapping *m, unsigned long index);
// Inserts only when no page of the mapping has that index: 0 inserted, 1 one exists.
int add_to_page_cache_unique(page *p, page_mapping *m, unsigned long index, page **hash);
void add_page_to_hash_queue(page *p, page **hash);
// Takes the page out of its mapping and the hash; the caller drops the cache's reference.
void __remove_inode_page(page *p);
void remove_inode_page(page *p); // the page must be locked

// --- lookup ------------------------------------------------------------------------------------

// With one more reference, or null.
page *__find_get_page(page_mapping *m, unsigned long index, page **hash);
page *find_get_page(page_mapping *m, unsigned long index);
// Locked by this call (no reference taken), or null when absent or already locked.
page *find_trylock_page(page_mapping *m, unsigned long index);
// With a reference and locked, or null.
page *__find_lock_page(page_mapping *m, unsigned long index, page **hash);
page *find_lock_page(page_mapping *m, unsigned long index);
// With a reference and locked, created when absent; null when no page could be allocated.
page *find_or_create_page(page_mapping *m, unsigned long index, u32 gfp_mask);
page *grab_cache_page(page_mapping *m, unsigned long index);
// Locked with a reference, or null; never sleeps on a page lock.
page *grab_cache_page_nowait(page_mapping *m, unsigned long index);

// 0 (also when already cached), -ENOMEM or readpage's error.
int page_cache_read(file *f, unsigned long index);
// The page with a reference (its read possibly still running), or an error pointer.
page *read_cache_page(page_mapping *m, unsigned long index, int (*filler)(void *, page *),
		      void *data);

// --- state -------------------------------------------------------------------------------------

void set_page_dirty(page *p);
// lock_page, try_lock_page and unlock_page are declared in <tavro/mm.h>.
void __lock_page(page *p);
// Waits until the page is unlocked, without taking the lock.
void ___wait_on_page(page *p);
void wait_on_page(page *p);

// --- file data ---------------------------------------------------------------------------------

// --- truncation and write-back -----------------------------------------------------------------

// Drops every page at or beyond size and clears the tail of the page that holds it.
void truncate_inode_pages(page_mapping *m, s64 size);
// Page locked and referenced: out of the cache, with its buffers when they can go.
void truncate_complete_page(page *p);
int do_flushpage(page *p, unsigned long offset);
// Drops the inode's clean, unused pages (and their buffers when they are free).
void invalidate_inode_pages(inode *i);
// Drops every page of the mapping that nobody else holds and makes the others stale (not up to
// date, not dirty, buffers discarded), so that the next access reads the disk again.
void invalidate_inode_pages2(page_mapping *m);
// A size change of an inode: growing checks the file-size limit (SIGXFSZ) and the filesystem's
// largest file; shrinking cuts the pages beyond the end out of every mapping of the file and out
// of the cache; then the inode's truncate operation. 0 or -EFBIG. Under the inode semaphore.
int vmtruncate(inode *i, s64 offset);
// Starts writing the dirty pages: 0 or the first writepage error.
int filemap_fdatasync(page_mapping *m);
// Waits for the pages being written: 0 or -EIO when one of them failed.
int filemap_fdatawait(page_mapping *m);
// Writes out (then waits for) the buffers of the inode's pages with index in [start, end); the
// OR of the per-page results.
int generic_buffer_fdatasync(inode *i, unsigned long start, unsigned long end);
// The bounds of a file's read-ahead window, in pages (sysctl "min-readahead", "max-readahead").
extern int vm_min_readahead, vm_max_readahead;
// Reads the cluster of 2^page_cluster pages around offset, up to the file size in pages.
int read_cluster_nonblocking(file *f, unsigned long offset, unsigned long filesize);
// The filler of aops.writepage that refuses: the page stays dirty.
int fail_writepage(page *p);

// --- the inode's own mapping ---------------------------------------------------------------------

// Sets up a fresh inode's own mapping (empty operations, host, user allocation flags).
void init_inode_mapping(inode *i);
// Pages cached in the inode's own mapping.
unsigned long inode_mapping_pages(inode *i);
// Whether the inode's mapping has a block-map operation, and the device block of a file block.
bool mapping_has_bmap(inode *i);
int mapping_bmap(inode *i, int block);

// --- reading and writing files (kernel/memory/filemap_rw.cpp) -----------------------------------

// The read descriptor a read hands to its actor: bytes delivered, bytes still wanted, the
// destination (a user buffer, or sendfile's output file) and the error of a failed copy.
struct read_descriptor {
	size_t written;
	size_t count;
	union {
		char *buf;
		file *data;
	};
	int error;
};
// Copies up to size bytes of the page from offset to the descriptor's destination: bytes done.
typedef int (*read_actor_t)(read_descriptor *desc, page *p, unsigned long offset,
			    unsigned long size);

// The cached read loop with read-ahead: results in the descriptor; the position and the
// file's read-ahead state are updated.
void do_generic_file_read(file *f, s64 *ppos, read_descriptor *desc, read_actor_t actor);
int file_read_actor(read_descriptor *desc, page *p, unsigned long offset, unsigned long size);
// Transfers between the user buffer and the device through the file's kiobuf (rw 0 reads);
// bytes moved or a negative errno.
long generic_file_direct_IO(int rw, file *f, char *buf, size_t count, s64 offset);
// Starts reading nr pages from index (those inside the file); 0 or -EINVAL.
int do_readahead(file *f, unsigned long index, unsigned long nr);
// Clears the set-id bits of a file being written, unless the writer may keep them.
void remove_suid(inode *i);

// --- file mappings (kernel/memory/filemap_mmap.cpp) ----------------------------------------------

// Moves the modified bits of the present entries of [address, address + size) of the region to
// their pages (set_page_dirty), so that the page cache writes them back; 0.
int filemap_sync(vm_area_struct *vma, unsigned long address, size_t size, unsigned flags);
// The moving read-ahead window of a region advised sequential, at a fault on file page pgoff.
void nopage_sequential_readahead(vm_area_struct *vma, unsigned long pgoff, unsigned long filesize);
