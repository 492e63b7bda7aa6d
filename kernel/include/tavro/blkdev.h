// Block devices: one bdev per device number, shared by every device node that names it and by
// the filesystems mounted on it. Its data is cached in the page cache of its own inode on the
// internal "bdev" filesystem; the drivers' operations (bd_op) are registered by major.
#pragma once

#include <tavro/init.h>
#include <tavro/list.h>
#include <tavro/semaphore.h>
#include <tavro/types.h>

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
