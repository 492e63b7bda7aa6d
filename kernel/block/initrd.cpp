// The initial RAM disk loader: recognises the image at the source (gzip, romfs, minix, ext2),
// unpacks a gzip stream or copies a plain image block by block into a RAM disk unit, and makes
// that unit the root device. Only a complete image ever becomes the root.
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/bootopt.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/gunzip.h>
#include <tavro/init.h>
#include <tavro/initrd.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tty.h>

#include "rd_image.h"

int rd_image_start;
int rd_doload;
int rd_prompt = 1;

// --- boot options ---------------------------------------------------------------------------

int __init no_initrd(char *)
{
	mount_initrd = 0;
	return 1;
}

int __init ramdisk_start_setup(char *str)
{
	rd_image_start = simple_strtol(str, nullptr, 0);
	return 1;
}

int __init load_ramdisk(char *str)
{
	rd_doload = simple_strtol(str, nullptr, 0) & 3;
	return 1;
}

int __init prompt_ramdisk(char *str)
{
	rd_prompt = simple_strtol(str, nullptr, 0) & 1;
	return 1;
}

namespace {

constexpr unsigned floppy_major = 2;

// Buffer sizes of the gzip unpack: input read at a time, and the output window.
constexpr unsigned gzip_inbuf_size = 4096;
constexpr unsigned gzip_window_size = 32768;

long __init read_at(file *f, void *buf, size_t count)
{
	return f->f_op->read(f, static_cast<char *>(buf), count, &f->f_pos);
}

long __init write_at(file *f, const void *buf, size_t count)
{
	return f->f_op->write(f, static_cast<const char *>(buf), count, &f->f_pos);
}

void __init seek_to(file *f, s64 pos)
{
	if (f->f_op->llseek)
		f->f_op->llseek(f, pos, 0);
	f->f_pos = pos;
}

// The report of each kind, in the order of rd_image_kind.
const char *const probe_messages[] = {
	nullptr, // RD_IMAGE_NONE
	KERN_NOTICE "RAMDISK: Compressed image found at block %d\n",
	KERN_NOTICE "RAMDISK: romfs filesystem found at block %d\n",
	KERN_NOTICE "RAMDISK: Minix filesystem found at block %d\n",
	KERN_NOTICE "RAMDISK: ext2 filesystem found at block %d\n",
};
static_assert(sizeof(probe_messages) / sizeof(probe_messages[0]) == RD_IMAGE_EXT2 + 1);

// The kind and size of the image at block start of the file; leaves the file at that block.
rd_probe __init identify_ramdisk_image(file *f, int start)
{
	rd_probe found = {RD_IMAGE_NONE, 0};
	auto *buf = static_cast<u8 *>(kmalloc(RD_PROBE_BYTES, gfp_kernel));
	if (!buf)
		return found;
	memset(buf, RD_PROBE_FILL, RD_PROBE_BYTES);
	seek_to(f, (s64)start * RD_BLOCK_SIZE);
	read_at(f, buf, RD_PROBE_BYTES);
	found = rd_probe_start(buf);
	if (found.kind == RD_IMAGE_NONE) {
		memset(buf, RD_PROBE_FILL, RD_PROBE_BYTES);
		seek_to(f, ((s64)start + 1) * RD_BLOCK_SIZE);
		read_at(f, buf, RD_PROBE_BYTES);
		found = rd_probe_next(buf);
	}
	if (found.kind == RD_IMAGE_NONE)
		printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %d.\n",
		       start);
	else
		printk(probe_messages[found.kind], start);
	seek_to(f, (s64)start * RD_BLOCK_SIZE);
	kfree(buf);
	return found;
}

// --- the gzip unpack -------------------------------------------------------------------------

// One unpack: the source and destination and what has come out so far. Output beyond the
// unit is not written but still counted, so that the refusal can name the image's size.
struct crd_state {
	file *in;
	file *out;
	u64 unit_bytes;
	u64 bytes_out;
	bool too_big;
};

int __init crd_fill(void *data, u8 *buf, unsigned len)
{
	auto *st = static_cast<crd_state *>(data);
	long n = read_at(st->in, buf, len);
	// A read error ends the input: the decompressor then reports the stream as cut short.
	return n > 0 ? (int)n : 0;
}

int __init crd_flush(void *data, const u8 *buf, unsigned len)
{
	auto *st = static_cast<crd_state *>(data);
	st->bytes_out += len;
	if (st->too_big || st->bytes_out > st->unit_bytes) {
		st->too_big = true;
		return 0;
	}
	// Every byte must reach the unit: a short write fails the unpack.
	return write_at(st->out, buf, len) == (long)len ? 0 : -1;
}

void __init crd_error(void *, const char *message)
{
	printk(KERN_ERR "%s\n", message);
}

void *__init crd_alloc(void *, unsigned size)
{
	return kmalloc(size, gfp_kernel);
}

void __init crd_free(void *, void *ptr)
{
	kfree(ptr);
}

// Unpacks the gzip stream at the source's position into the destination: 0 when the whole
// stream came out, with its trailer checked, and fitted the unit; else -1.
int __init crd_load(file *in, file *out, s64 unit_bytes)
{
	crd_state st = {in, out, (u64)unit_bytes, 0, false};
	auto *inbuf = static_cast<u8 *>(kmalloc(gzip_inbuf_size, gfp_kernel));
	if (!inbuf) {
		printk(KERN_ERR "RAMDISK: Couldn't allocate gzip buffer\n");
		return -1;
	}
	auto *window = static_cast<u8 *>(kmalloc(gzip_window_size, gfp_kernel));
	if (!window) {
		printk(KERN_ERR "RAMDISK: Couldn't allocate gzip window\n");
		kfree(inbuf);
		return -1;
	}
	gunzip_ops ops = {};
	ops.data = &st;
	ops.fill = crd_fill;
	ops.flush = crd_flush;
	ops.error = crd_error;
	ops.alloc = crd_alloc;
	ops.free = crd_free;
	ops.inbuf = inbuf;
	ops.insize = gzip_inbuf_size;
	ops.window = window;
	ops.window_size = gzip_window_size;
	int result = gunzip(ops);
	kfree(window);
	kfree(inbuf);
	if (st.too_big) {
		printk("RAMDISK: image too big! (%d/%ld blocks)\n", (int)rd_blocks_of(st.bytes_out),
		       (long)(unit_bytes / RD_BLOCK_SIZE));
		return -1;
	}
	return result ? -1 : 0;
}

// --- the block copy of a plain image -----------------------------------------------------------

const char spinner[] = {'|', '/', '-', '\\'};

// Copies n blocks from the source to the destination. A source spread over several disks
// (per_disk blocks each) is changed between them at a key press.
int __init copy_blocks(file *in, file *out, u32 n, u32 per_disk)
{
	auto *buf = static_cast<u8 *>(kmalloc(RD_BLOCK_SIZE, gfp_kernel));
	if (!buf) {
		printk(KERN_ERR "RAMDISK: could not allocate buffer\n");
		return -1;
	}
	printk(KERN_NOTICE "RAMDISK: Loading %d blocks [%d disk%s] into ram disk... ", (int)n,
	       (int)((n - 1) / per_disk + 1), n > per_disk ? "s" : "");
	unsigned turn = 0;
	int result = 0;
	inode *in_inode = in->f_dentry->d_inode;
	for (u32 i = 0; i < n; i++) {
		if (i && i % per_disk == 0) {
			printk("done disk #%d.\n", (int)(i / per_disk));
			turn = 0;
			if (in->f_op->release && in->f_op->release(in_inode, in)) {
				printk("Error closing the disk.\n");
				result = -1;
				break;
			}
			printk("Please insert disk #%d and press ENTER\n", (int)(i / per_disk + 1));
			wait_for_keypress();
			in->f_op = &def_blk_fops;
			if (blkdev_open(in_inode, in)) {
				printk("Error opening disk.\n");
				// The source is closed already: the caller must not close it again.
				result = -2;
				break;
			}
			in->f_pos = 0;
			printk("Loading disk #%d... ", (int)(i / per_disk + 1));
		}
		// Every block must arrive whole: a short source never becomes a short root.
		if (read_at(in, buf, RD_BLOCK_SIZE) != RD_BLOCK_SIZE ||
		    write_at(out, buf, RD_BLOCK_SIZE) != RD_BLOCK_SIZE) {
			printk(KERN_ERR "RAMDISK: I/O error at block %d\n", (int)i);
			result = -1;
			break;
		}
		if (i % 16 == 0) {
			printk("%c\b", spinner[turn]);
			turn = (turn + 1) % 4;
		}
	}
	if (!result)
		printk("done.\n");
	kfree(buf);
	return result;
}

// Source and destination of one load: device-special inodes that no filesystem holds, opened
// as block-device files.
struct load_end {
	inode *i;
	dentry d;
	file f;
};

bool __init make_end(load_end &e, kdev dev, u16 mode, u32 fmode)
{
	e.i = get_empty_inode();
	if (!e.i)
		return false;
	init_special_inode(e.i, mode, dev);
	e.d = {};
	e.d.d_inode = e.i;
	e.f = {};
	e.f.f_mode = fmode;
	e.f.f_dentry = &e.d;
	e.f.f_op = &def_blk_fops;
	return true;
}

void __init rd_load_disk(int unit)
{
	if (!rd_doload)
		return;
	if (MAJOR(ROOT_DEV) != floppy_major && MAJOR(real_root_dev) != floppy_major)
		return;
	if (rd_prompt) {
		printk(KERN_NOTICE "VFS: Insert root floppy disk to be loaded into RAM disk and "
				   "press ENTER\n");
		wait_for_keypress();
	}
	rd_load_image(ROOT_DEV, rd_image_start, unit);
}

} // namespace

void __init rd_load_image(kdev device, int start, int unit)
{
	if (unit < 0 || unit >= NUM_RAMDISKS)
		return;
	kdev ram_device = MKDEV(RAMDISK_MAJOR, unit);
	static load_end in, out; // the files' records are large for the init thread's stack
	if (!make_end(in, device, S_IFBLK | 0400, FMODE_READ))
		return;
	if (!make_end(out, ram_device, S_IFBLK | 0600, FMODE_READ | FMODE_WRITE)) {
		iput(in.i);
		return;
	}
	if (blkdev_open(in.i, &in.f)) {
		iput(in.i);
		iput(out.i);
		return;
	}
	if (blkdev_open(out.i, &out.f)) {
		iput(out.i);
		if (in.f.f_op->release)
			in.f.f_op->release(in.i, &in.f);
		iput(in.i);
		return;
	}
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);

	int result = rd_load_files(&in.f, device, &out.f, (s64)rd_length[unit], start);
	if (result == 0) {
		ROOT_DEV = ram_device;
		if ((kdev)real_root_dev == ram_device)
			strcpy(root_device_name, "rd/0");
	} else {
		// Nothing of a failed load may stay on the unit, where the root mount would find a
		// partial filesystem: its pages are dropped.
		int err = rd_drop_unit(unit);
		if (err)
			printk(KERN_ERR "RAMDISK: could not clear ram disk %d: error %d\n", unit, err);
	}
	// A source that could not be opened again between disks is closed already.
	if (result != -2 && in.f.f_op->release)
		in.f.f_op->release(in.i, &in.f);
	blkdev_close(out.i, &out.f);
	iput(in.i);
	iput(out.i);
	set_fs(fs);
}

int __init rd_load_files(file *in, kdev in_dev, file *out, s64 unit_bytes, int start)
{
	if (!in->f_op->read || !out->f_op->write) {
		printk(KERN_ERR "RAMDISK: the image cannot be read or the ram disk written\n");
		return -1;
	}
	rd_probe image = identify_ramdisk_image(in, start);
	if (image.kind == RD_IMAGE_NONE)
		return -1;
	if (image.kind == RD_IMAGE_GZIP)
		return crd_load(in, out, unit_bytes);
	if (!rd_image_fits(image.blocks, (u64)unit_bytes)) {
		printk("RAMDISK: image too big! (%d/%ld blocks)\n", (int)image.blocks,
		       (long)(unit_bytes / RD_BLOCK_SIZE));
		return -1;
	}
	// The image device is as large as its image; another source as its driver says.
	u32 per_disk = 0;
	if (in_dev == MKDEV(RAMDISK_MAJOR, INITRD_MINOR))
		per_disk = (u16)image.blocks;
	else if (int *sizes = blk_size[MAJOR(in_dev)])
		per_disk = (u16)sizes[MINOR(in_dev)];
	if (!per_disk) {
		printk(KERN_ERR "RAMDISK: could not determine device size\n");
		return -1;
	}
	return copy_blocks(in, out, image.blocks, per_disk);
}

void __init initrd_load()
{
	rd_load_image(MKDEV(RAMDISK_MAJOR, INITRD_MINOR), rd_image_start, 0);
}

void __init rd_load()
{
	rd_load_disk(0);
}

void __init rd_load_secondary()
{
	rd_load_disk(1);
}
