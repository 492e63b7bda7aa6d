// The disk table: a partitionable driver's gendisk record (its drives, how minors split into
// drives and partitions, the partitions found on each drive), the partition check that fills
// it, and the /proc/partitions text.
#pragma once

#include <tavro/types.h>

struct bd_op;
struct bdev;
struct page;

// One minor's partition: start sector and length in 512-byte sectors (length 0: none).
struct hd_struct {
	u32 start_sect;
	u32 nr_sects;
	void *de;   // device-filesystem handle, always empty here
	int number; // device-filesystem number, always 0 here
};

struct gendisk {
	int major;
	const char *major_name; // the prefix of the device names
	int minor_shift;        // a drive owns 2^shift minors, the first the whole drive
	int max_p;              // partitions per drive (at most 2^shift)
	hd_struct *part;        // indexed by minor
	int *sizes;             // per-minor size in KB, the major's blk_size table; or null
	int nr_real;            // drives
	void *real_devices;     // the driver's
	gendisk *next;
	const bd_op *fops;
	void **de_arr; // device-filesystem handles per drive, always null here
	char *flags;   // per drive: bit 0 removable
};

void add_gendisk(gendisk *g);
void del_gendisk(gendisk *g);
gendisk *get_gendisk(kdev dev);

// Called by a driver for each drive it brings up (dev: the drive's whole-drive device; size in
// sectors): reads the drive's partitions. Nothing without a disk record.
void register_disk(gendisk *g, kdev dev, unsigned minors, const bd_op *ops, long size);
// (Re)reads the partitions of drive `drive`: what a driver's BLKRRPART does.
void grok_partitions(gendisk *g, int drive, unsigned minors, long size);
// Sector n of the device (512-byte units) through its page cache: its address, valid until
// put_page(*pagep); null when it cannot be read.
const u8 *read_dev_sector(bdev *bd, u32 n, page **pagep);

char *disk_name(gendisk *g, int minor, char *buf);
// The /proc/partitions text, by the read hook's contract.
int get_partition_list(char *page, char **start, long offset, int count);

// The partition edits of BLKPG: 0 or a negative errno.
struct blkpg_partition;
int add_partition(kdev dev, const blkpg_partition *p);
int del_partition(kdev dev, const blkpg_partition *p);
