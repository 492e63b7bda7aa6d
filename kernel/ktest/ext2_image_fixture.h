// The ext2 images of the in-kernel tests and benchmarks (made by tools/mkext2tests.py and
// carried in the image as one blob): finding one, unpacking it, and writing it into a RAM disk
// unit through the unit's device node.
#pragma once

#include <tavro/init.h>
#include <tavro/rd.h>
#include <tavro/types.h>

// One entry of the blob's table.
struct image_record {
	char name[16];
	u32 offset, gz_size, size;
};

// The image of that name, or null.
const image_record *find_image(const char *name);

// Unpacks an image through flush (0, or -1 to stop): true when it was whole and flush took it
// all.
bool unpack_image(const image_record *r, int (*flush)(void *, const u8 *, unsigned), void *data);

// Gives a unit the block and sector size that the boot option ramdisk_blocksize= gives every
// unit (the driver takes no block-size ioctl), by its tables alone: a unit set up as that
// option would have it. The unit must hold nothing.
void set_unit_blocksize(unsigned unit, u32 size);

// One image written into a RAM disk unit through a block-device node of it (made by the
// caller, e.g. "/ram1") for the object's lifetime: the unit's earlier contents are dropped
// first and at the end, so that what lies past the image is zeros. A cut image stops after
// `limit` bytes; `blocksize` is the unit's block size meanwhile. Names are kernel memory.
struct ram_image {
	bool ok = false;
	unsigned unit;
	const char *node;
	u32 size = 0;
	bool resized = false;
	ram_image(unsigned unit, const char *node, const char *name, u32 limit = ~0u,
		  u32 blocksize = 1024);
	~ram_image();
	ram_image(const ram_image &) = delete;
	ram_image &operator=(const ram_image &) = delete;
	kdev dev() const { return MKDEV(RAMDISK_MAJOR, unit); }
	// A field of the superblock, read or replaced (little-endian) through the device node.
	u32 field(u32 offset, u32 size) const;
	bool patch(u32 offset, u32 size, u32 value) const;
};
