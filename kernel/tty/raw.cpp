// Raw devices: the table of 256 bindings of raw minors to block devices, the control device
// (minor 0) that sets and reads them, and transfers of whole sectors through kiobufs straight
// between the user's pages and the bound device.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/iobuf.h>
#include <tavro/raw.h>
#include <tavro/semaphore.h>
#include <tavro/user.h>

namespace {

struct raw_device_data {
	bdev *binding; // null: unbound
	int inuse;     // opens not yet released
	int sector_size;
	int sector_bits;
	// Orders open, release and binding of this entry: a binding cannot change while the
	// raw device is open.
	semaphore mutex;
};

raw_device_data raw_devices[256];

// Kind of blkdev_put for a raw device: nothing of the device's cache to write back.
constexpr int bdev_raw = 3;

int raw_minor_of(const file *f)
{
	return (int)MINOR(f->f_dentry->d_inode->i_rdev);
}

// The device's sector size in bytes: its soft block size while a filesystem is mounted on it
// (so the raw transfers and the filesystem's buffers agree), else its hardware sector size.
int choose_sector_size(kdev dev)
{
	int **table = hardsect_size;
	if (super_block *sb = get_super(dev)) {
		drop_super(sb);
		table = blksize_size;
	}
	const unsigned major = MAJOR(dev);
	int size = 0;
	if (major <= MAX_BLKDEV && table[major])
		size = table[major][MINOR(dev)];
	return size ? size : 512;
}

int log2_of(int n)
{
	int bits = 0;
	while ((1 << (bits + 1)) <= n)
		bits++;
	return bits;
}

int raw_open(inode *i, file *f);
long raw_read(file *f, char *buf, size_t size, s64 *offp);
long raw_write(file *f, const char *buf, size_t size, s64 *offp);
int raw_release(inode *i, file *f);
int raw_ctl_ioctl(inode *i, file *f, unsigned cmd, unsigned long arg);

const file_operations raw_fops = {
	.read = raw_read,
	.write = raw_write,
	.open = raw_open,
	.release = raw_release,
};

const file_operations raw_ctl_fops = {
	.ioctl = raw_ctl_ioctl,
	.open = raw_open,
};

int raw_open(inode *, file *f)
{
	const int minor = raw_minor_of(f);
	if (!minor) {
		f->f_op = &raw_ctl_fops;
		return 0;
	}
	if (!f->f_iobuf) {
		if (int err = alloc_kiovec(1, &f->f_iobuf))
			return err;
	}
	raw_device_data &rd = raw_devices[minor];
	semaphore_guard g(&rd.mutex);
	bdev *bd = rd.binding;
	if (!bd)
		return -ENODEV;
	{
		// The open's own reference; blkdev_get drops it when it fails, blkdev_put at
		// release.
		irq_guard ig;
		bd->bd_count++;
	}
	if (int err = blkdev_get(bd, f->f_mode, f->f_flags, bdev_raw))
		return err;
	if (rd.inuse++)
		return 0;
	const kdev dev = (kdev)bd->bd_dev;
	const int size = choose_sector_size(dev);
	set_blocksize(dev, size);
	rd.sector_size = size;
	rd.sector_bits = log2_of(size);
	return 0;
}

int raw_release(inode *, file *f)
{
	raw_device_data &rd = raw_devices[raw_minor_of(f)];
	semaphore_guard g(&rd.mutex);
	rd.inuse--;
	blkdev_put(rd.binding, bdev_raw);
	return 0;
}

long rw_raw_dev(int rw, file *f, char *buf, size_t size, s64 *offp)
{
	// The file's own kiobuf serves one transfer at a time; a parallel one brings its own.
	kiobuf *iobuf = f->f_iobuf;
	bool new_iobuf = false;
	{
		irq_guard g;
		if (f->f_iobuf_lock & 1)
			new_iobuf = true;
		else
			f->f_iobuf_lock |= 1;
	}
	if (new_iobuf) {
		if (int err = alloc_kiovec(1, &iobuf))
			return err;
	}

	raw_device_data &rd = raw_devices[raw_minor_of(f)];
	const kdev dev = (kdev)rd.binding->bd_dev;
	const int sector_size = rd.sector_size;
	const int sector_bits = rd.sector_bits;
	const unsigned long sector_mask = (unsigned long)sector_size - 1;
	const unsigned long chunk = 1024ul >> (sector_bits - 9);
	unsigned long limit = 0x7FFFFFFF;
	const unsigned major = MAJOR(dev);
	if (major <= MAX_BLKDEV && blk_size[major]) {
		// The table counts KiB; the limit is in sectors, without overflowing 32 bits.
		const unsigned long kib = (unsigned long)blk_size[major][MINOR(dev)];
		limit = sector_bits <= 10 ? kib << (10 - sector_bits) : kib >> (sector_bits - 10);
	}

	long err = 0;
	size_t transferred = 0;
	unsigned long blocknr;
	if ((*offp & (s64)sector_mask) || (size & sector_mask)) {
		err = -EINVAL;
		goto out;
	}
	// A negative position lies past every limit as an unsigned sector number.
	if ((u64)(*offp >> sector_bits) >= limit) {
		err = size ? -ENXIO : 0;
		goto out;
	}
	blocknr = (unsigned long)(*offp >> sector_bits);

	while (size > 0) {
		unsigned long blocks = size >> sector_bits;
		if (blocks > chunk)
			blocks = chunk;
		if (blocks > limit - blocknr)
			blocks = limit - blocknr;
		if (!blocks)
			break;
		const size_t iosize = blocks << sector_bits;
		err = map_user_kiobuf(rw, iobuf, reinterpret_cast<unsigned long>(buf), iosize);
		if (err)
			break;
		for (unsigned long k = 0; k < blocks; k++)
			iobuf->blocks[k] = (s32)(blocknr + k);
		err = brw_kiovec(rw, 1, &iobuf, dev, iobuf->blocks, sector_size);
		if (rw == 0 && err > 0)
			mark_dirty_kiobuf(iobuf, (int)err);
		if (err >= 0) {
			transferred += (size_t)err;
			size -= (size_t)err;
			buf += err;
			blocknr += (unsigned long)err >> sector_bits;
		}
		unmap_kiobuf(iobuf);
		if (err != (long)iosize)
			break;
	}
	if (transferred) {
		*offp += (s64)transferred;
		err = (long)transferred;
	}
out:
	if (new_iobuf) {
		free_kiovec(1, &iobuf);
	} else {
		irq_guard g;
		f->f_iobuf_lock &= ~1u;
	}
	return err;
}

long raw_read(file *f, char *buf, size_t size, s64 *offp)
{
	return rw_raw_dev(0, f, buf, size, offp);
}

long raw_write(file *f, const char *buf, size_t size, s64 *offp)
{
	return rw_raw_dev(1, f, const_cast<char *>(buf), size, offp);
}

int raw_ctl_ioctl(inode *, file *, unsigned cmd, unsigned long arg)
{
	if (cmd != RAW_SETBIND && cmd != RAW_GETBIND)
		return -EINVAL;
	raw_config_request rq;
	const auto uarg = user_ptr<raw_config_request>(arg);
	if (copy_from_user(&rq, uarg, sizeof(rq)))
		return -EFAULT;
	const int minor = rq.raw_minor;
	if (minor <= 0 || minor > 255)
		return -EINVAL;
	raw_device_data &rd = raw_devices[minor];

	if (cmd == RAW_SETBIND) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Major 0 names no device but 0:0, which unbinds in effect: no driver serves it.
		if ((!rq.block_major && rq.block_minor) || rq.block_major > 255 ||
		    rq.block_minor > 255)
			return -EINVAL;
		semaphore_guard g(&rd.mutex);
		if (rd.inuse)
			return -EBUSY;
		if (rd.binding)
			bdput(rd.binding);
		rd.binding = bdget((u32)(rq.block_major << 8 | rq.block_minor));
		return rd.binding ? 0 : -ENOMEM;
	}

	const u32 dev = rd.binding ? rd.binding->bd_dev : 0;
	rq.block_major = dev >> 8;
	rq.block_minor = dev & 0xFF;
	if (copy_to_user(uarg, &rq, sizeof(rq)))
		return -EFAULT;
	return 0;
}

} // namespace

int raw_init()
{
	// Nothing else holds major 162 at boot: the result tells nothing to act on.
	register_chrdev(RAW_MAJOR, "raw", &raw_fops);
	for (raw_device_data &rd : raw_devices)
		init_MUTEX(&rd.mutex);
	return 0;
}
