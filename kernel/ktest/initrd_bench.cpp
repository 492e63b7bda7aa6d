// The figure of the initial RAM disk loader: unpacking the built-in image (4 MiB of ext2)
// through the loader, from a source file over the image's memory into a destination that takes
// every byte and keeps none, in emulated instructions per KiB of output. `make bench` sets it
// against host zlib's figure for the same stream.
#include "kbench.h"

#include <asm/irqflags.h>
#include <tavro/board.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/initrd.h>
#include <tavro/string.h>

namespace {
long image_read(file *f, char *buf, size_t count, s64 *pos)
{
	u32 size = (u32)(_binary_ramdisk_gz_end - _binary_ramdisk_gz_start);
	if (*pos >= size)
		return 0;
	u32 n = count < size - *pos ? (u32)count : size - (u32)*pos;
	memcpy(buf, _binary_ramdisk_gz_start + *pos, n);
	*pos += n;
	return n;
}

u64 bytes_out;
long sink_write(file *, const char *, size_t count, s64 *pos)
{
	*pos += (s64)count;
	bytes_out += count;
	return (long)count;
}

const file_operations image_fops = {.read = image_read};
const file_operations sink_fops = {.write = sink_write};
} // namespace

KBENCH(initrd_unpack_per_kib)
{
	static dentry d_in, d_out;
	static file in, out;
	in = {};
	out = {};
	in.f_dentry = &d_in;
	out.f_dentry = &d_out;
	in.f_op = &image_fops;
	out.f_op = &sink_fops;
	bytes_out = 0;
	u32 took;
	{
		// One unpack is millions of instructions: with interrupts masked it is exact.
		irq_guard g;
		u32 start = read_c0_count();
		int result = rd_load_files(&in, MKDEV(1, INITRD_MINOR), &out, 16 << 20, 0);
		took = (read_c0_count() - start) * 8;
		if (result || !bytes_out)
			return 0;
	}
	return (u32)(took / (bytes_out / 1024));
}
