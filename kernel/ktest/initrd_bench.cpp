// The figure of the initial RAM disk loader: unpacking the built-in image (4 MiB of ext2)
// through the loader into a RAM disk unit, as the boot does, from a source file over the
// image's memory, in emulated instructions per KiB of output. `make bench` sets it against host
// zlib's figure for the same stream.
#include "kbench.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/board.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/initrd.h>
#include <tavro/rd.h>
#include <tavro/string.h>

namespace {
long image_read(file *, char *buf, size_t count, s64 *pos)
{
	u32 size = (u32)(_binary_ramdisk_gz_end - _binary_ramdisk_gz_start);
	if (*pos >= size)
		return 0;
	u32 n = count < size - *pos ? (u32)count : size - (u32)*pos;
	memcpy(buf, _binary_ramdisk_gz_start + *pos, n);
	*pos += n;
	return n;
}

const file_operations image_fops = {.read = image_read};

// The unit the figure unpacks into; emptied again afterwards.
constexpr unsigned bench_unit = 3;
} // namespace

KBENCH(initrd_unpack_per_kib)
{
	static dentry d_in, d_out;
	static file in, out;
	in = {};
	out = {};
	in.f_dentry = &d_in;
	in.f_op = &image_fops;
	inode *i = get_empty_inode();
	if (!i)
		return 0;
	init_special_inode(i, S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, bench_unit));
	d_out.d_inode = i;
	out.f_mode = FMODE_READ | FMODE_WRITE;
	out.f_dentry = &d_out;
	out.f_op = &def_blk_fops;
	if (blkdev_open(i, &out)) {
		iput(i);
		return 0;
	}
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	u32 took;
	int result;
	{
		// One unpack is millions of instructions: with interrupts masked it is exact.
		irq_guard g;
		u32 start = read_c0_count();
		result = rd_load_files(&in, MKDEV(RAMDISK_MAJOR, INITRD_MINOR), &out,
				       (s64)rd_length[bench_unit], 0);
		took = (read_c0_count() - start) * 8;
	}
	set_fs(fs);
	s64 bytes = out.f_pos;
	blkdev_close(i, &out);
	iput(i);
	rd_drop_unit(bench_unit);
	if (result || bytes < 1024)
		return 0;
	return (u32)(took / (u32)(bytes / 1024));
}
