// The ext2 images of the in-kernel tests and benchmarks: the blob's table, gunzip over it, and
// the writing of an image into a RAM disk unit (see ext2_image_fixture.h).
#include "ext2_image_fixture.h"

#include <abi/fcntl.h>
#include <tavro/blkdev.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/gunzip.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/vmalloc.h>

// Images lie gzip-compressed in one linked-in blob; a lookup by name gives the table record, and
// unpacking streams that record's bytes to a callback. The decompressor pulls input through
// unpack_fill and pushes output through unpack_flush, which share one unpack_state. The ram_image
// constructor supplies a callback that writes to the unit's device node, and field and patch later
// reach the superblock through the same node. Callers must check ok after construction.
extern "C" const u8 ktest_ext2_images[], ktest_ext2_images_end[];

const image_record *find_image(const char *name)
{
	u32 count;
	// The count is at byte 4 of the blob and the records start at byte 8; each record's offset
	// counts from the blob's start.
	memcpy(&count, ktest_ext2_images + 4, 4);
	auto *table = reinterpret_cast<const image_record *>(ktest_ext2_images + 8);
	for (u32 i = 0; i < count; i++)
		if (!strcmp(table[i].name, name))
			return &table[i];
	return nullptr;
}

// Where the unpacked bytes go: flush(data, bytes, count) returns 0 or -1.
struct unpack_state {
	const u8 *in;
	u32 in_left;
	int (*flush)(void *data, const u8 *buf, unsigned len);
	void *data;
};

int unpack_fill(void *data, u8 *buf, unsigned len)
{
	auto *s = static_cast<unpack_state *>(data);
	// A 5000-byte stream asked for in 4096-byte pieces gives 4096, then 904, then 0.
	unsigned n = len < s->in_left ? len : s->in_left;
	memcpy(buf, s->in, n);
	s->in += n;
	s->in_left -= n;
	return (int)n;
}

int unpack_flush(void *data, const u8 *buf, unsigned len)
{
	auto *s = static_cast<unpack_state *>(data);
	return s->flush(s->data, buf, len);
}

bool unpack_image(const image_record *r, int (*flush)(void *, const u8 *, unsigned), void *data)
{
	u8 *window = static_cast<u8 *>(vmalloc(32768));
	// Shared by all calls, so two unpackings must not overlap.
	static u8 inbuf[4096];
	if (!window)
		return false;
	unpack_state s = {ktest_ext2_images + r->offset, r->gz_size, flush, data};
	gunzip_ops ops = {};
	ops.data = &s;
	ops.fill = unpack_fill;
	ops.flush = unpack_flush;
	ops.error = [](void *, const char *m) { printk("ext2 test image: %s\n", m); };
	ops.alloc = [](void *, unsigned size) { return kmalloc(size, gfp_kernel); };
	ops.free = [](void *, void *p) { kfree(p); };
	ops.inbuf = inbuf;
	ops.insize = sizeof(inbuf);
	ops.window = window;
	ops.window_size = 32768;
	bool ok = gunzip(ops) == 0;
	vfree(window);
	return ok;
}

void set_unit_blocksize(unsigned unit, u32 size)
{
	blksize_size[RAMDISK_MAJOR][unit] = (int)size;
	hardsect_size[RAMDISK_MAJOR][unit] = (int)size;
	// The size must be a power of two: 1024 gives 10 bits.
	if (rd_bdev[unit])
		rd_bdev[unit]->bd_inode->i_blkbits = (unsigned)__builtin_ctz(size);
}

ram_image::ram_image(unsigned unit_, const char *node_, const char *name, u32 limit, u32 blocksize)
	: unit(unit_), node(node_)
{
	const image_record *r = find_image(name);
	if (!r || rd_drop_unit((int)unit))
		return;
	// This is the whole image's size, even when limit cuts what is written.
	size = r->size;
	struct into_unit {
		long fd;
		u32 left;
	} w = {sys_open(node, O_WRONLY, 0), limit};
	if (w.fd < 0)
		return;
	// The open has bound the unit, so its device inode is there to take the block size.
	if (blocksize != (u32)rd_blocksize) {
		resized = true;
		set_unit_blocksize(unit, blocksize);
	}
	auto flush = [](void *data, const u8 *buf, unsigned len) {
		auto *w = static_cast<into_unit *>(data);
		// Past the limit n is 0 and the rest is discarded, so a cut image is still unpacked to its
		// end and can leave ok true.
		unsigned n = len < w->left ? len : w->left;
		w->left -= n;
		long done = sys_write((unsigned)w->fd, reinterpret_cast<const char *>(buf), n);
		return done == (long)n ? 0 : -1;
	};
	ok = unpack_image(r, flush, &w);
	ok &= sys_close((unsigned)w.fd) == 0;
}

ram_image::~ram_image()
{
	// Dropped first, because the block size may change only on an empty unit.
	rd_drop_unit((int)unit);
	if (resized)
		set_unit_blocksize(unit, (u32)rd_blocksize);
}

u32 ram_image::field(u32 offset, u32 n) const
{
	// Starting from zero clears the bytes above a 2-byte field; n may be at most 4.
	u32 v = 0;
	long fd = sys_open(node, O_RDONLY, 0);
	if (fd >= 0) {
		sys_pread((unsigned)fd, reinterpret_cast<char *>(&v), n, 0, 1024 + offset);
		sys_close((unsigned)fd);
	}
	return v;
}

bool ram_image::patch(u32 offset, u32 n, u32 value) const
{
	long fd = sys_open(node, O_WRONLY, 0);
	if (fd < 0)
		return false;
	bool done = sys_pwrite((unsigned)fd, reinterpret_cast<const char *>(&value), n, 0,
			       1024 + offset) == (long)n;
	// The close comes first in the condition, so the descriptor is released even after a short
	// write.
	return sys_close((unsigned)fd) == 0 && done;
}
