// The MS-DOS partition-table reader and the disk names of the partition check, as decisions over
// a "read sector N" callback, so that they run the same on the device and in host tests.
//
// How the disk table's glue maps onto these records: `check_partition` fills a `msdos_disk`
// from the drive's `gendisk` (major, name, minor shift), the drive's whole-disk entry (start
// sector) and `hardsect_size` (sector factor), and a `msdos_ops` whose read_sector is
// `read_dev_sector` on the drive's `bdev` (the handle is the page to release), whose
// add_partition is `add_gd_partition` on the disk's partition table (without its printing: the
// reader prints the names itself) and whose print is printk of the text as it is.
#pragma once

#include <tavro/types.h>

// Partition types of an MS-DOS table that the reader looks at.
#define EXTENDED_PARTITION_05 0x05
#define EXTENDED_PARTITION_0F 0x0f
#define EXTENDED_PARTITION_85 0x85

// Layout of a table sector: four 16-byte entries from byte 446, the signature 0x55 0xAA at 510.
// An old disk manager's table of up to 12 more entries goes downwards from byte 430, marked by
// a second signature at 252.
#define MSDOS_TABLE_OFFSET 0x1be
#define MSDOS_ENTRY_SIZE 16
#define MSDOS_SIGNATURE_OFFSET 510
#define DISK_MANAGER_SIGNATURE_OFFSET 252
#define DISK_MANAGER_TABLE_OFFSET 0x1ae
#define DISK_MANAGER_ENTRIES 12
// In an entry: the type byte, and the start and count (little-endian, 32 bits) in sectors of
// 512 bytes x the sector factor.
#define MSDOS_ENTRY_TYPE 4
#define MSDOS_ENTRY_START 8
#define MSDOS_ENTRY_COUNT 12

// Links followed in an extended chain since its last data partition before the walk gives up:
// a chain that points back at itself ends there.
#define MSDOS_MAX_EMPTY_LINKS 100

inline bool is_extended_partition(u8 type)
{
	return type == EXTENDED_PARTITION_05 || type == EXTENDED_PARTITION_0F ||
	       type == EXTENDED_PARTITION_85;
}

// One drive of a partitionable disk, as the reader and the names see it.
struct msdos_disk {
	int major;
	const char *name;   // the major's name, the prefix of the device names
	int minor_shift;    // a drive owns 2^shift minors, the first one being the whole drive
	u32 first_sector;   // the whole drive's start sector (0 for a real drive)
	u32 sector_factor;  // hardware sector size / 512
};

// What the reader asks of its caller. The reader runs in process context and may sleep in
// read_sector; every slot must be filled.
struct msdos_ops {
	// Reads sector n (512-byte units from the drive's start). Returns the sector's 512 bytes,
	// valid until put_sector with the handle stored in *handle, or null when the sector cannot
	// be read (nothing to release then).
	const u8 *(*read_sector)(void *ctx, u32 n, void **handle);
	void (*put_sector)(void *ctx, void *handle);
	// Records partition `minor` (start sector and sector count, 512-byte units), each minor
	// at most once, in the order the log names them.
	void (*add_partition)(void *ctx, int minor, u32 start, u32 count);
	// Appends text to the partition-check line of the log.
	void (*print)(void *ctx, const char *text);
	void *ctx;
};

// Reads the table of the drive whose first partition minor is `first_minor` and records its
// partitions: 1 when a table was found, 0 when sector 0 carries no signature, -1 when sector 0
// cannot be read. The log text is " name" per partition, " <" and " >" around an extended
// partition's logical ones and a final "\n" (only when a table was found).
int msdos_partition(const msdos_disk *disk, const msdos_ops *ops, int first_minor);

// The text the partition check ends its drive's line with, for the reader's result: empty
// after a table, the two failure texts otherwise.
const char *check_partition_result_text(int result);

// The device name of `minor` of the disk into buf (at most size bytes with the terminating
// zero; longer names are cut). Returns buf.
char *disk_name(const msdos_disk *disk, int minor, char *buf, size_t size);
inline char *partition_name(const msdos_disk *disk, int minor, char *buf, size_t size)
{
	return disk_name(disk, minor, buf, size);
}
#define DISK_NAME_LEN 32
