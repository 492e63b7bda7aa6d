// The RAM disk (block major 1): 16 units whose contents are the pages of their block device's
// own page cache, and minor 250, a read-only view of the boot image. What the initial RAM disk
// loader and the root mount use of it.
#pragma once

#include <tavro/types.h>

struct blk_queue;
struct buffer_head;
struct bdev;

#define RAMDISK_MAJOR 1
#define NUM_RAMDISKS 16
#define INITRD_MINOR 250

// Unit size in KB and the block (and sector) size in bytes, from the boot options "ramdisk=",
// "ramdisk_size=" and "ramdisk_blocksize="; read by rd_init.
extern int rd_size;
extern int rd_blocksize;
// Per unit: size in bytes; the unit's bdev from its first open on (never released), or null.
extern unsigned long rd_length[NUM_RAMDISKS];
extern bdev *rd_bdev[NUM_RAMDISKS];
// Open files of minor 250.
extern int initrd_users;

int rd_init();
// The make_request function of major 1: copies the buffer from or to the unit's page cache and
// completes it before returning; 0.
int rd_make_request(blk_queue *q, int rw, buffer_head *bh);
// Drops every page of a unit, freeing its memory and clearing its contents (what BLKFLSBUF
// does, without its checks): for a loader whose unpacking failed part-way. 0, or -EBUSY when
// the unit is open elsewhere (more than the unit's own hold and one opener).
int rd_drop_unit(int unit);
