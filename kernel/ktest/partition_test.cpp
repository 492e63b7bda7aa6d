// In-kernel tests of the disk table and the partition check: a RAM disk holds an image that
// the host's sfdisk partitioned (an MBR with a primary and an extended partition of three
// logical ones); a partitionable test disk whose make_request maps each partition onto that
// RAM disk is registered, and what the check records and logs must be what sfdisk lists.
#include "ktest.h"
#include "partition_fixture.h"

#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/genhd.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/string.h>

namespace {

constexpr unsigned pd_major = 61;
constexpr unsigned backing_unit = 7;
constexpr int shift = 6;

hd_struct pd_part[1 << shift];
int pd_sizes[1 << shift];
const bd_op pd_ops = {};
gendisk pd_disk = {pd_major, "ktpd",  shift,   1 << shift, pd_part, pd_sizes,
		   1,        nullptr, nullptr, &pd_ops,    nullptr, nullptr};

// The disk's partitions lie on the RAM disk: a buffer of partition n moves there, shifted by
// the partition's start, and goes on to the RAM disk's queue.
int pd_make_request(blk_queue *, int, buffer_head *bh)
{
	bh->b_rsector += pd_part[MINOR(bh->b_rdev)].start_sect;
	bh->b_rdev = MKDEV(RAMDISK_MAJOR, backing_unit);
	return 1;
}

long verdict_of;
void note_end_io(buffer_head *bh, int uptodate)
{
	verdict_of = uptodate ? 1 : 2;
	clear_buffer_bit(bh, bh_lock);
}

// Writes 512 bytes at a sector of the backing RAM disk, from a page of the test's own (the
// RAM disk copies such buffers into its pages).
bool put_sector(u32 sector, const u8 *bytes)
{
	static char mem[512] __attribute__((aligned(512)));
	memcpy(mem, bytes, 512);
	buffer_head bh = {};
	bh.b_dev = MKDEV(RAMDISK_MAJOR, backing_unit);
	bh.b_blocknr = (s32)sector;
	bh.b_size = 512;
	bh.b_data = mem;
	bh.b_count = 1;
	bh.b_state = 1u << bh_lock | 1u << bh_mapped;
	bh.b_end_io = note_end_io;
	bh.b_wait.init();
	verdict_of = 0;
	submit_bh(WRITE, &bh);
	return verdict_of == 1;
}

void drop_device(kdev dev)
{
	if (bdev *bd = bdget(dev)) {
		kill_bdev(bd);
		bdput(bd);
	}
}

struct partitioned_disk {
	partitioned_disk()
	{
		memset(pd_part, 0, sizeof pd_part);
		memset(pd_sizes, 0, sizeof pd_sizes);
		register_blkdev(pd_major, "ktpd", &pd_ops);
		blk_queue_make_request(BLK_DEFAULT_QUEUE(pd_major), pd_make_request);
		add_gendisk(&pd_disk);
	}
	~partitioned_disk()
	{
		for (int minor = 0; minor < 1 << shift; minor++)
			if (pd_part[minor].nr_sects)
				drop_device(MKDEV(pd_major, minor));
		del_gendisk(&pd_disk);
		blk_size[pd_major] = nullptr;
		blk_queue_make_request(BLK_DEFAULT_QUEUE(pd_major), nullptr);
		unregister_blkdev(pd_major, "ktpd");
		rd_drop_unit(backing_unit);
	}
};

} // namespace

KTEST(partition_check_reads_an_sfdisk_table_with_logical_partitions)
{
	partitioned_disk d;
	bool written = true;
	for (const fixture_sector &s : partition_fixture_sectors)
		written &= put_sector(s.sector, s.bytes);
	KT_EXPECT(written);
	// A marker at the start of logical partition 6's data.
	u8 marker[512] = {};
	strcpy(reinterpret_cast<char *>(marker), "the first block of partition 6");
	KT_EXPECT(put_sector(4700, marker));

	u32 start = log_end;
	register_disk(&pd_disk, MKDEV(pd_major, 0), 1 << shift, &pd_ops, 8192);
	KT_EXPECT(logged_since(start, " ktpda: ktpda1 ktpda2 < ktpda5 ktpda6 ktpda7 >\n"));
	// Every partition sfdisk lists, at its minor; the extended one recorded 2 sectors long.
	int found = 0;
	for (const fixture_part &p : partition_fixture_parts) {
		const u32 size = p.type == 0x05 && p.size > 2 ? 2 : p.size;
		KT_EXPECT_EQ(pd_part[p.number].start_sect, p.start);
		KT_EXPECT_EQ(pd_part[p.number].nr_sects, size);
		KT_EXPECT_EQ(pd_sizes[p.number], size / 2);
		found++;
	}
	KT_EXPECT_EQ(found, 5);
	int recorded = 0;
	for (int minor = 1; minor < 1 << shift; minor++)
		recorded += pd_part[minor].nr_sects != 0;
	KT_EXPECT_EQ(recorded, found);
	KT_EXPECT_EQ(pd_part[0].nr_sects, 8192);
	KT_EXPECT_EQ(pd_sizes[0], 4096);
	KT_EXPECT(blk_size[pd_major] == pd_sizes);

	// A logical partition's device reads its own data, from where its entry says.
	buffer_head *bh = bread(MKDEV(pd_major, 6), 0, 1024);
	KT_EXPECT(bh && strcmp(bh->b_data, "the first block of partition 6") == 0);
	brelse(bh);
	// Its end is its own: block 256 of a 256 KB partition is beyond it.
	start = log_end;
	KT_EXPECT(bread(MKDEV(pd_major, 6), 256, 1024) == nullptr);
	KT_EXPECT(logged_since(start, "attempt to access beyond end of device"));

	// /proc/partitions lists the disk's minors with their sizes.
	static char page[4096];
	char *at = nullptr;
	int len = get_partition_list(page, &at, 0, 4096);
	KT_EXPECT(len > 0 && at == page);
	page[len < 4095 ? len : 4095] = 0;
	KT_EXPECT(strncmp(page, "major minor  #blocks  name\n\n", 28) == 0);
	KT_EXPECT(strstr(page, "  61     0       4096 ktpda\n") != nullptr);
	KT_EXPECT(strstr(page, "  61     6        256 ktpda6\n") != nullptr);
	// A window of the text starts where it is asked to.
	char *window = nullptr;
	int part_len = get_partition_list(page, &window, 30, 10);
	KT_EXPECT_EQ(part_len, 10);
}

KTEST(partition_edits_check_overlaps_and_whole_drives)
{
	partitioned_disk d;
	pd_part[0].nr_sects = 8192;
	pd_part[1] = {2048, 1024, nullptr, 0};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	blkpg_partition p = {};
	blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, (s32)sizeof p, reinterpret_cast<u32>(&p)};
	const unsigned long arg = reinterpret_cast<unsigned long>(&a);
	// One sector into partition 1.
	p.pno = 3;
	p.start = (s64)3071 * 512;
	p.length = (s64)100 * 512;
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major, 0), BLKPG, arg), -EBUSY);
	p.start = (s64)3072 * 512;
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major, 1), BLKPG, arg), -EINVAL); // not the whole drive
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major, 0), BLKPG, arg), 0);
	KT_EXPECT(pd_part[3].start_sect == 3072 && pd_part[3].nr_sects == 100);
	KT_EXPECT_EQ(pd_sizes[3], 50);
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major, 0), BLKPG, arg), -EBUSY); // the minor is taken
	p.pno = 64;
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major, 0), BLKPG, arg), -EINVAL);
	// The size commands read the partition entry.
	u32 sectors = 0;
	const kdev p3 = MKDEV(pd_major, 3);
	KT_EXPECT_EQ(blk_ioctl(p3, BLKGETSIZE, reinterpret_cast<unsigned long>(&sectors)), 0);
	KT_EXPECT_EQ(sectors, 100);
	u64 bytes = 0;
	KT_EXPECT_EQ(blk_ioctl(p3, BLKGETSIZE64, reinterpret_cast<unsigned long>(&bytes)), 0);
	KT_EXPECT(bytes == 51200);
	// Deleting it; a second time there is nothing to delete.
	a.op = BLKPG_DEL_PARTITION;
	p.pno = 3;
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major, 0), BLKPG, arg), 0);
	KT_EXPECT(pd_part[3].nr_sects == 0 && pd_sizes[3] == 0);
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major, 0), BLKPG, arg), -ENXIO);
	// Without a disk record there is nothing to edit.
	a.op = BLKPG_ADD_PARTITION;
	KT_EXPECT_EQ(blk_ioctl(MKDEV(pd_major + 1, 0), BLKPG, arg), -ENXIO);
	set_fs(old);
}
