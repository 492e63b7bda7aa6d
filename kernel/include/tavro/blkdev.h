// Block devices: one bdev per device number, shared by every device node that names it and by
// the filesystems mounted on it. Its data is cached in the page cache of its own inode on the
// internal "bdev" filesystem; the drivers' operations (bd_op) are registered by major.
#pragma once

#include <tavro/elevator.h>
#include <tavro/init.h>
#include <tavro/list.h>
#include <tavro/semaphore.h>
#include <tavro/tqueue.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct inode;
struct file;
struct module;
struct file_operations;
struct aops;

struct bd_op {
	int (*open)(inode *i, file *f) = nullptr;    // empty: success
	int (*release)(inode *i, file *f) = nullptr; // empty: skipped
	int (*ioctl)(inode *i, file *f, unsigned cmd, unsigned long arg) = nullptr;
	int (*media_changed)(kdev dev) = nullptr; // empty: never
	int (*revalidate)(kdev dev) = nullptr;
	module *owner = nullptr;
};

struct bdev {
	list_node bd_hash;
	s32 bd_count;    // holders; freed at 0
	inode *bd_inode; // the device's own inode: its page cache is the device cache
	u32 bd_dev;
	s32 bd_openers;      // opens not yet released
	const bd_op *bd_ops; // the driver's while open
	semaphore bd_sem;    // serialises open and release
	list_node bd_inodes; // device-node inodes bound to this device (inode::i_devices)
};

// Release kinds of blkdev_put.
constexpr int bdev_file = 0;
constexpr int bdev_fs = 2;

bdev *bdget(u32 dev);
void bdput(bdev *bd);
int bd_acquire(inode *i);
void bd_forget(inode *i);
int register_blkdev(unsigned major, const char *name, const bd_op *ops);
int unregister_blkdev(unsigned major, const char *name);
const bd_op *get_blkfops(unsigned major);
int get_blkdev_list(char *page);
int blkdev_get(bdev *bd, unsigned mode, unsigned flags, int kind);
int blkdev_put(bdev *bd, int kind);
int blkdev_open(inode *i, file *f);
int blkdev_close(inode *i, file *f);
// The driver's ioctl with a kernel-space argument (no file); -EINVAL without one.
int ioctl_by_bdev(bdev *bd, unsigned cmd, unsigned long arg);
// 1 when the medium changed (its inodes and buffers invalidated), else 0.
int check_disk_change(kdev dev);
const char *bdevname(kdev dev);
int set_blocksize(kdev dev, int size);
void kill_bdev(bdev *bd);
unsigned long max_block(kdev dev);
s64 blkdev_size(kdev dev);
struct buffer_head;
int blkdev_get_block(inode *i, long iblock, buffer_head *bh, int create);
void bdev_cache_init();

extern const aops def_blk_aops;
extern const file_operations def_blk_fops;

// --- the block-request layer ---------------------------------------------------------------------
//
// Every block transfer enters here: submit_bh and ll_rw_block hand locked buffer heads to
// generic_make_request, which checks them against the device's size and passes them to the
// make_request function of the device's queue. A driver either installs its own make_request
// (the RAM disk, which copies and completes each buffer before returning) or takes requests
// from a queue made by blk_init_queue, through its request function (kernel/block/).

struct buffer_head;
struct completion;

// Majors that have table entries and a blk_dev slot: 0 .. 254. Device numbers of major 255 are
// outside every table: the size tables keep a 256th entry that stays null so that indexing them
// by any major is safe.
#define MAX_BLKDEV 255

// Per major, per minor (null: the default): size in 1024-byte blocks (no size: no end check),
// soft block size (1024), hardware sector size (512), read-ahead in pages (the page cache's
// default) and the request size limit in sectors (255).
extern int *blk_size[MAX_BLKDEV + 1];
extern int *blksize_size[MAX_BLKDEV + 1];
extern int *hardsect_size[MAX_BLKDEV + 1];
extern int *max_readahead[MAX_BLKDEV + 1];
extern int *max_sectors[MAX_BLKDEV + 1];
// Per major: read-ahead in sectors, 0..255, set and read by the block ioctls.
extern int read_ahead[MAX_BLKDEV];

// Commands of a transfer.
#define READ BLK_CMD_READ
#define WRITE BLK_CMD_WRITE
#define READA BLK_CMD_READA

struct blk_queue;

// One transfer of a request-function driver: a chain of buffers of ascending sectors. The
// fields the merging rules read and change (queue link, latency budget, device, command,
// sectors, segments, data) are the embedded elv_request's; what is left is kept here.
struct request {
	elv_request elv;
	int rq_status; // RQ_INACTIVE on a free list, RQ_ACTIVE otherwise
	u32 errors;    // cleared by completion
	void *special; // the driver's; cleared whenever the request is handed out
	// Signalled when finished; such a request is never merged. Whoever sets it sets
	// elv.waiting too: the merging rules read that one.
	completion *waiting;
	buffer_head *bh, *bhtail; // through b_reqnext
	blk_queue *q;             // the queue whose free list it returns to; null while on one
};
#define RQ_INACTIVE (-1)
#define RQ_ACTIVE 1

// A queue's operations: request_fn is the driver's strategy routine (called with interrupts
// masked by the unplug routine when the queue holds requests; it consumes the pending list at
// its own pace and finishes requests with end_that_request_first/last). make_request_fn is
// called by generic_make_request in process context for every buffer: 0 when it took the
// buffer (it completes it now or later), nonzero to have it resubmitted to the queue of its
// possibly changed b_rdev. plug_device_fn is called with interrupts masked when a request is
// added to an empty pending list.
typedef void (*request_fn_t)(blk_queue *q);
typedef int (*make_request_fn_t)(blk_queue *q, int rw, buffer_head *bh);
typedef void (*plug_device_fn_t)(blk_queue *q, kdev dev);

struct request_list {
	int count;             // requests on the list
	elv_request_list free; // inactive requests (their elv links), taken from the head
};

struct blk_queue {
	request_list rq[2]; // free requests: [READ], [WRITE]
	elv_queue elv;      // the pending list, the elevator, the plugged and head-active flags
	request_fn_t request_fn;
	make_request_fn_t make_request_fn;
	plug_device_fn_t plug_device_fn;
	void *queuedata;
	tq_entry plug_tq;            // on tq_disk while plugged; runs generic_unplug_device
	wait_queue wait_for_request; // submitters waiting for a free request
};

// The per-major slot: the embedded queue, or the driver's choice of queue per device.
struct blk_dev_struct {
	blk_queue request_queue;
	blk_queue *(*queue)(kdev dev); // empty: the embedded queue
	void *data;
};
extern blk_dev_struct blk_dev[MAX_BLKDEV];
#define BLK_DEFAULT_QUEUE(major) (&blk_dev[(major)].request_queue)

extern int queue_nr_requests; // requests preallocated per queue
extern int batch_requests;    // free requests that wake the waiters for one

// The boot set-up of the layer and the drivers (the device_init initcall calls it); 0.
int blk_dev_init();
int device_init();

void blk_init_queue(blk_queue *q, request_fn_t rfn);
void blk_cleanup_queue(blk_queue *q);
void blk_queue_headactive(blk_queue *q, int active);
void blk_queue_make_request(blk_queue *q, make_request_fn_t mfn);
// The queue of a device, or null for major 255.
blk_queue *blk_get_queue(kdev dev);
void generic_plug_device(blk_queue *q, kdev dev);
void generic_unplug_device(void *q);
// An active request from free list rw (READ or WRITE), sleeping uninterruptibly for one.
request *__get_request_wait(blk_queue *q, int rw);
void blkdev_release_request(request *rq);
// The make_request of request-queue drivers: merges or queues the buffer; 0.
int __make_request(blk_queue *q, int rw, buffer_head *bh);

void generic_make_request(int rw, buffer_head *bh);
void submit_bh(int rw, buffer_head *bh);
void ll_rw_block(int rw, int nr, buffer_head **bhs);
// 1 while buffers of the request remain, 0 when it is finished (then end_that_request_last).
int end_that_request_first(request *rq, int uptodate, const char *name);
void end_that_request_last(request *rq);

int is_read_only(kdev dev);
void set_device_ro(kdev dev, int flag);
void drive_stat_acct(kdev dev, int rw, u32 nr_sectors, int new_io);

// The block ioctls every driver shares; a driver's own ioctl passes the common ones here.
int blk_ioctl(kdev dev, unsigned cmd, unsigned long arg);
int blkpg_ioctl(kdev dev, unsigned long arg);
int blkelvget_ioctl(struct elevator *e, unsigned long arg);
int blkelvset_ioctl(struct elevator *e, unsigned long arg);

// The block ioctl numbers (group 0x12).
#define BLKROSET 0x2000125d
#define BLKROGET 0x2000125e
#define BLKRRPART 0x2000125f
#define BLKGETSIZE 0x20001260
#define BLKFLSBUF 0x20001261
#define BLKRASET 0x20001262
#define BLKRAGET 0x20001263
#define BLKSSZGET 0x20001268
#define BLKPG 0x20001269
#define BLKELVGET 0x4004126a
#define BLKELVSET 0x8004126b
#define BLKBSZGET 0x40041270
#define BLKBSZSET 0x80041271
#define BLKGETSIZE64 0x40041272

// The partition request of BLKPG and the partition it names (user memory).
struct blkpg_ioctl_arg {
	s32 op;
	s32 flags;
	s32 datalen;
	u32 data; // user address of a blkpg_partition
};
#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
struct blkpg_partition {
	s64 start;  // bytes
	s64 length; // bytes
	s32 pno;
	char devname[64];
	char volname[64];
	u32 pad;
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);
static_assert(offsetof(blkpg_ioctl_arg, data) == 12);
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(blkpg_partition) == 152);
static_assert(offsetof(blkpg_partition, pno) == 16);
static_assert(offsetof(blkpg_partition, devname) == 20);
static_assert(offsetof(blkpg_partition, volname) == 84);
#endif
