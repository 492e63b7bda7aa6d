// The block ioctls every driver shares: read-only marks, sizes, sector and block sizes,
// read-ahead, buffer flushing, partition edits and the elevator settings. A driver's own ioctl
// handles what is special to it and passes these here.
#include <abi/ioctl.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/genhd.h>
#include <tavro/swap.h>
#include <tavro/user.h>

static_assert(BLKROSET == _IO(0x12, 93) && BLKROGET == _IO(0x12, 94) &&
	      BLKRRPART == _IO(0x12, 95) && BLKGETSIZE == _IO(0x12, 96) &&
	      BLKFLSBUF == _IO(0x12, 97) && BLKRASET == _IO(0x12, 98) &&
	      BLKRAGET == _IO(0x12, 99) && BLKSSZGET == _IO(0x12, 104) && BLKPG == _IO(0x12, 105));
static_assert(BLKELVGET == _IOR(0x12, 106, u32) && BLKELVSET == _IOW(0x12, 107, u32) &&
	      BLKBSZGET == _IOR(0x12, 112, u32) && BLKBSZSET == _IOW(0x12, 113, u32) &&
	      BLKGETSIZE64 == _IOR(0x12, 114, u32));

namespace {

// The sector count of the device's partition entry, 0 without a disk record.
u32 partition_sectors(kdev dev)
{
	gendisk *g = get_gendisk(dev);
	return g ? g->part[MINOR(dev)].nr_sects : 0;
}

int put_u32(u32 value, unsigned long arg)
{
	return put_user(value, user_ptr<u32>(arg));
}

bool is_power_of_two(u32 n)
{
	return n && !(n & (n - 1));
}

} // namespace

int blkelvget_ioctl(struct elevator *e, unsigned long arg)
{
	const blkelv_ioctl_arg out = elevator_get_arg(e);
	if (copy_to_user(user_ptr<void>(arg), &out, sizeof(out)))
		return -EFAULT;
	return 0;
}

int blkelvset_ioctl(struct elevator *e, unsigned long arg)
{
	blkelv_ioctl_arg in;
	if (copy_from_user(&in, user_ptr<const void>(arg), sizeof(in)))
		return -EFAULT;
	return elevator_set_arg(e, &in);
}

int blkpg_ioctl(kdev dev, unsigned long arg)
{
	blkpg_ioctl_arg a;
	if (copy_from_user(&a, user_ptr<const void>(arg), sizeof(a)))
		return -EFAULT;
	if (a.op != BLKPG_ADD_PARTITION && a.op != BLKPG_DEL_PARTITION)
		return -EINVAL;
	if (a.datalen < (s32)sizeof(blkpg_partition))
		return -EINVAL;
	blkpg_partition p;
	if (copy_from_user(&p, user_ptr<const void>(a.data), sizeof(p)))
		return -EFAULT;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (a.op == BLKPG_ADD_PARTITION)
		return add_partition(dev, &p);
	return del_partition(dev, &p);
}

int blk_ioctl(kdev dev, unsigned cmd, unsigned long arg)
{
	if (!dev)
		return -EINVAL;
	const unsigned major = MAJOR(dev), minor = MINOR(dev);
	switch (cmd) {
	case BLKROSET: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		s32 value;
		if (get_user(value, user_ptr<const s32>(arg)))
			return -EFAULT;
		set_device_ro(dev, value);
		return 0;
	}
	case BLKROGET:
		return put_u32(is_read_only(dev) ? 1 : 0, arg);
	case BLKGETSIZE:
		return put_u32(partition_sectors(dev), arg);
	case BLKGETSIZE64: {
		const u64 bytes = (u64)partition_sectors(dev) << 9;
		if (copy_to_user(user_ptr<void>(arg), &bytes, sizeof(bytes)))
			return -EFAULT;
		return 0;
	}
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		fsync_dev(dev);
		__invalidate_buffers(dev, 0);
		return 0;
	case BLKRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (arg > 0xff || major >= MAX_BLKDEV)
			return -EINVAL;
		read_ahead[major] = (int)arg;
		return 0;
	case BLKRAGET:
		if (!arg || major >= MAX_BLKDEV)
			return -EINVAL;
		return put_u32((u32)read_ahead[major], arg);
	case BLKSSZGET: {
		const int *table = hardsect_size[major];
		const int size = table && table[minor] ? table[minor] : 512;
		return put_u32((u32)size, arg);
	}
	case BLKPG:
		return blkpg_ioctl(dev, arg);
	case BLKELVGET:
	case BLKELVSET: {
		blk_queue *q = blk_get_queue(dev);
		if (!q)
			return -ENXIO;
		if (cmd == BLKELVGET)
			return blkelvget_ioctl(&q->elv.elevator, arg);
		// Changing how a queue orders every user's I/O is an administrator's choice.
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		return blkelvset_ioctl(&q->elv.elevator, arg);
	}
	case BLKBSZGET: {
		const int *table = blksize_size[major];
		return put_u32(table ? (u32)table[minor] : 1024, arg);
	}
	case BLKBSZSET: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		u32 size;
		if (get_user(size, user_ptr<const u32>(arg)))
			return -EFAULT;
		if (size < 512 || size > 4096 || !is_power_of_two(size))
			return -EINVAL;
		if (super_block *sb = get_super(dev)) {
			drop_super(sb);
			return -EBUSY;
		}
		if (is_swap_partition(dev))
			return -EBUSY;
		// A size the device cannot take (below its sector size, or other than 1024 without a
		// table) is refused as such, not reported as set.
		return set_blocksize(dev, (int)size);
	}
	default:
		return -EINVAL;
	}
}
