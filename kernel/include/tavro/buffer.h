// The buffer cache: disk blocks in memory, each described by a buffer_head that points into a
// page (a page's buffers form a ring), block-device buffers hashed by (device, block, size) and
// kept on three LRU lists by state; and the page I/O built on buffers that filesystems and the
// block-device cache plug into their aops.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct page;
struct inode;
struct bdev;
struct page_mapping;
struct super_block;

// State bits of buffer_head::b_state.
constexpr u32 bh_uptodate = 0;
constexpr u32 bh_dirty = 1;
constexpr u32 bh_lock = 2;
constexpr u32 bh_req = 3;     // a transfer was submitted (set by the request layer)
constexpr u32 bh_mapped = 4;  // the block number is valid
constexpr u32 bh_new = 5;     // block just allocated by the filesystem
constexpr u32 bh_async = 6;   // page I/O completion pending
constexpr u32 bh_wait_io = 7; // reclaim has seen the buffer once
constexpr u32 bh_launder = 8; // written by reclaim

// LRU lists.
constexpr unsigned buf_clean = 0;
constexpr unsigned buf_locked = 1;
constexpr unsigned buf_dirty = 2;
constexpr unsigned nr_list = 3;

struct buffer_head;
typedef void (*bh_end_io_t)(buffer_head *bh, int uptodate);

struct buffer_head {
	buffer_head *b_next;      // hash chain
	s32 b_blocknr;            // in units of b_size; -1 in a fresh or released head
	u16 b_size;               // 512 .. 4096
	u16 b_list;               // the LRU list it is on or belongs to
	kdev b_dev;               // 0xffff on the reserve list
	s32 b_count;              // users
	kdev b_rdev;              // device of the transfer (request layer)
	u32 b_state;              // bh_* bits
	u32 b_flushtime;          // jiffies after which a dirty buffer is due
	buffer_head *b_next_free; // LRU ring (the reserve list's link too)
	buffer_head *b_prev_free;
	buffer_head *b_this_page; // next buffer of the same page
	buffer_head *b_reqnext;   // request layer
	buffer_head **b_pprev;    // hash back-link; null when not hashed
	char *b_data;
	page *b_page;
	bh_end_io_t b_end_io;
	void *b_private;
	u32 b_rsector; // request layer
	wait_queue b_wait;
	inode *b_inode;            // the inode whose queue holds it, or null
	list_node b_inode_buffers; // on that queue
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(buffer_head) == 92);
#endif

inline bool buffer_test(const buffer_head *bh, u32 bit)
{
	return (bh->b_state >> bit) & 1;
}
// Set, clear and the test-and-change steps (old bit returned), with interrupts masked.
void set_buffer_bit(buffer_head *bh, u32 bit);
void clear_buffer_bit(buffer_head *bh, u32 bit);
bool test_and_set_buffer_bit(buffer_head *bh, u32 bit);
bool test_and_clear_buffer_bit(buffer_head *bh, u32 bit);

// --- the cache ---------------------------------------------------------------------------------

extern buffer_head *lru_list[nr_list];
extern int nr_buffers_type[nr_list];
extern unsigned long size_buffers_type[nr_list];
extern int nr_unused_buffer_heads;
extern unsigned long buffermem_pages;
extern u32 bh_hash_mask, bh_hash_shift;
// The memory report's lines on block-device buffers and the rest of the page cache.
void show_buffers();

// The hash chain index of (device, block) in a table of 2^shift chains.
u32 bh_hash_chain(kdev dev, u32 block, u32 shift);
// The head of the chain of (device, block) in the table.
buffer_head **bh_hash_head(kdev dev, u32 block);

void buffer_init(unsigned long mempages);
// The slab constructor of the buffer-head cache.
struct kmem_cache;
void init_buffer_head(void *object, kmem_cache *cache, unsigned long flags);

buffer_head *get_hash_table(kdev dev, int block, int size);
buffer_head *getblk(kdev dev, int block, int size);
buffer_head *bread(kdev dev, int block, int size);
void __brelse(buffer_head *bh);
inline void brelse(buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
void __bforget(buffer_head *bh);
inline void bforget(buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}
void __wait_on_buffer(buffer_head *bh);
inline void wait_on_buffer(buffer_head *bh)
{
	if (buffer_test(bh, bh_lock))
		__wait_on_buffer(bh);
}
// Takes the lock bit, waiting while it is held.
void lock_buffer(buffer_head *bh);
void unlock_buffer(buffer_head *bh);

void mark_buffer_dirty(buffer_head *bh);
void __mark_buffer_dirty(buffer_head *bh);
void __mark_dirty(buffer_head *bh);
void set_buffer_flushtime(buffer_head *bh);
void refile_buffer(buffer_head *bh);
void __refile_buffer(buffer_head *bh);
void remove_from_queues(buffer_head *bh);

int write_some_buffers(kdev dev);
int sync_buffers(kdev dev, int wait);
void fsync_no_super(kdev dev);

void end_buffer_io_sync(buffer_head *bh, int uptodate);
void end_buffer_io_async(buffer_head *bh, int uptodate);
void set_buffer_async_io(buffer_head *bh);
void init_buffer(buffer_head *bh, bh_end_io_t handler, void *data);

// Inode buffer queues.
void buffer_insert_inode_queue(buffer_head *bh, inode *i);
void buffer_insert_inode_data_queue(buffer_head *bh, inode *i);
int inode_has_buffers(inode *i);
void invalidate_inode_buffers(inode *i);
// Write the queue's dirty buffers and wait for them: 0 or -EIO.
int fsync_inode_buffers(inode *i);
int fsync_inode_data_buffers(inode *i);
// A device's dirty buffers, inodes and superblocks written and waited for (every device for
// 0); 0. sync_dev is the same.
int fsync_dev(kdev dev);
int sync_dev(kdev dev);
// A superblock's buffers, inodes and own data written and waited for.
void fsync_super(super_block *sb);
// Drops the device's buffers (the dirty ones too with destroy_dirty) and cached pages.
void __invalidate_buffers(kdev dev, int destroy_dirty);

// Heads and pages.
buffer_head *get_unused_buffer_head(int async);
void put_unused_buffer_head(buffer_head *bh);
void set_bh_page(buffer_head *bh, page *p, unsigned long offset);
buffer_head *create_buffers(page *p, unsigned long size, int async);
void create_empty_buffers(page *p, kdev dev, unsigned long blocksize);
int discard_bh_page(page *p, unsigned long offset, int drop_pagecache);
int try_to_release_page(page *p, int gfp_mask);
int try_to_free_buffers(page *p, unsigned gfp_mask);
void unmap_underlying_metadata(buffer_head *bh);
void invalidate_bdev(bdev *bd, int destroy_dirty);

// The generic fsync operation of a file: its inode written (without waiting), its
// filesystem's write_super called, every dirty buffer of its device written and waited for.
struct file;
struct dentry;
int file_fsync(file *f, dentry *d, int data_only);

extern "C" {
long sys_sync();
long sys_fsync(unsigned fd);
long sys_fdatasync(unsigned fd);
long sys_bdflush(int func, long data);
}

// --- write-back: the dirty throttle, bdflush and kupdated ---------------------------------------

// The write-back parameters (/proc/sys/vm/bdflush, sys_bdflush), with their bounds, which the
// vm sysctl table defines. The indices that have an effect:
extern int bdf_prm[9];
extern int bdflush_min[9], bdflush_max[9];
constexpr int bdf_nfract = 0;      // soft dirty limit, percent: above it writers start write-out
constexpr int bdf_interval = 4;    // kupdated's period in ticks (0: stopped until continued)
constexpr int bdf_age_buffer = 5;  // ticks a dirty buffer may wait before it is due
constexpr int bdf_nfract_sync = 6; // hard dirty limit, percent: above it writers wait

// Dirty and in-flight buffers against the pages buffers may use: -1 below the soft limit, 0
// between the limits (and above them for a task that may not start I/O), 1 above the hard one.
int balance_dirty_state();
// The throttle of a writer that has just dirtied a buffer: between the limits it starts one
// batch of write-out, above the hard limit it also waits for one buffer in flight and wakes
// bdflush. May sleep.
void balance_dirty();
void wakeup_bdflush();
// The last resort of an allocation that may not fail (getblk, heads for asynchronous page
// I/O): write-out, reclaim without filesystem calls, the disk queue run, and a yield.
void free_more_memory();
// kupdated's round: dirty inodes and superblocks written, and every dirty buffer once the
// oldest one is due; 0.
int sync_old_buffers();
// The initcall that starts bdflush and then kupdated.
int bdflush_init();

// --- page I/O through buffers --------------------------------------------------------------------

// The block map of a filesystem: maps file block iblock of the inode into bh (mapped, with
// device and block number; new when create allocated it). Unmapped after success: a hole.
typedef int (*get_block_t)(inode *i, long iblock, buffer_head *bh, int create);

int block_read_full_page(page *p, get_block_t get_block);
int block_write_full_page(page *p, get_block_t get_block);
int block_prepare_write(page *p, unsigned from, unsigned to, get_block_t get_block);
int block_commit_write(page *p, unsigned from, unsigned to);
struct file;
int generic_commit_write(file *f, page *p, unsigned from, unsigned to);
// Prepares a write on a filesystem without holes (*bytes: end of its zero-filled area).
int cont_prepare_write(page *p, unsigned from, unsigned to, get_block_t get_block, s64 *bytes);
// Extends the file to size through its prepare/commit operations: 0 or a negative errno.
int generic_cont_expand(inode *i, s64 size);
// Zeroes the tail of the block that holds the new end of file from.
int block_truncate_page(page_mapping *m, s64 from, get_block_t get_block);
// Writes a symbolic link's text (len counts its NUL) into page 0 of the inode.
int block_symlink(inode *i, const char *symname, int len);
int generic_block_bmap(page_mapping *m, long block, get_block_t get_block);
int writeout_one_page(page *p);
int waitfor_one_page(page *p);
int block_sync_page(page *p);
// Reads (rw 0) or writes a locked page as the device blocks b[0..]; 0.
int brw_page(int rw, page *p, kdev dev, int b[], int size);

page *grow_dev_page(bdev *bd, unsigned long index, int size);
void hash_page_buffers(page *p, kdev dev, int block);
int grow_buffers(kdev dev, unsigned long block, int size);
