// The disk table and the partition check: the registry of gendisk records, reading a drive's
// MS-DOS partition table through its block device's page cache into the disk's partition
// table, the BLKPG partition edits and the /proc/partitions text.
#include "msdos.h"

#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/genhd.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/swap.h>

namespace {

// Direct lookup by major, filled by add_gendisk. One major has one slot here, while the list under
// gendisk_head can hold several records with the same major.
gendisk *gendisk_array[MAX_BLKDEV];
gendisk *gendisk_head;

// Gates just the message for a negative result in check_partition; a result of 0 is printed
// regardless.
int warn_no_part = 1;

// The last field is the drive's sector size in 512-byte units: a hardsect_size entry of 2048 gives
// 4, and a missing table or a zero entry gives 1.
msdos_disk msdos_view(gendisk *g, int first_minor)
{
	const kdev dev = MKDEV(g->major, first_minor);
	int sector = hardsect_size[g->major] ? hardsect_size[g->major][MINOR(dev)] : 0;
	if (!sector)
		sector = 512;
	return {g->major, g->major_name, g->minor_shift, g->part[first_minor].start_sect,
		(u32)sector / 512};
}

// What the MS-DOS reader asks of its caller, on one drive's bdev.
struct check_ctx {
	gendisk *g;
	bdev *bd;
};

// The page holding the sector travels back as the opaque handle, and its reference stays held
// until ctx_put_sector. A failed read yields a null handle, which ctx_put_sector accepts.
const u8 *ctx_read_sector(void *ctx, u32 n, void **handle)
{
	page *p;
	const u8 *data = read_dev_sector(static_cast<check_ctx *>(ctx)->bd, n, &p);
	*handle = data ? p : nullptr;
	return data;
}

void ctx_put_sector(void *, void *handle)
{
	if (handle)
		put_page(static_cast<page *>(handle));
}

void ctx_add_partition(void *ctx, int minor, u32 start, u32 count)
{
	hd_struct &part = static_cast<check_ctx *>(ctx)->g->part[minor];
	part.start_sect = start;
	part.nr_sects = count;
}

void ctx_print(void *, const char *text)
{
	printk("%s", text);
}

int soft_blocksize(kdev dev)
{
	const int *sizes = blksize_size[MAJOR(dev)];
	return sizes && sizes[MINOR(dev)] ? sizes[MINOR(dev)] : 1024;
}

// Rounds down: 1024 gives 10, and both 0 and 1 give 0.
unsigned log2_of(unsigned n)
{
	unsigned bits = 0;
	while (n > 1) {
		n >>= 1;
		bits++;
	}
	return bits;
}

// Reads the partition table of the drive whose whole-drive device is dev into the disk's
// table, from minor first_part on.
void check_partition(gendisk *g, kdev dev, int first_part)
{
	static bool first_time = true;
	if (first_time)
		printk(KERN_INFO "Partition check:\n");
	first_time = false;
	const int first = first_part - 1;
	hd_struct &whole = g->part[first];
	// A driver's way to skip the check for one drive.
	if (whole.start_sect == 0xffffffff) {
		// The mark is cleared as it is honoured, so it skips one check and the drive's start is 0
		// again afterwards.
		whole.start_sect = 0;
		return;
	}
	char name[DISK_NAME_LEN];
	printk(KERN_INFO " %s:", disk_name(g, first, name));
	bdev *bd = bdget(dev);
	if (!bd)
		return;
	// Widened before the shift: a drive of 0x800000 sectors or more has a byte size that does not
	// fit in 32 bits.
	bd->bd_inode->i_size = (s64)whole.nr_sects << 9;
	bd->bd_inode->i_blkbits = log2_of((unsigned)soft_blocksize(dev));

	check_ctx ctx = {g, bd};
	// ops points at ctx on this stack frame, so it is valid just for the call below.
	const msdos_ops ops = {ctx_read_sector, ctx_put_sector, ctx_add_partition, ctx_print, &ctx};
	const msdos_disk disk = msdos_view(g, first);
	// The reader of this system's one format; the others it knows by type find nothing.
	const int res = msdos_partition(&disk, &ops, first_part);
	if (res < 0) {
		if (warn_no_part)
			printk("%s", check_partition_result_text(res));
	} else if (res == 0) {
		printk("%s", check_partition_result_text(res));
	}
	// The table was read through the device cache: drop what it left there.
	invalidate_bdev(bd, 1);
	truncate_inode_pages(bd->bd_inode->i_mapping, 0);
	bdput(bd);
}

// With a minor_shift of 6, minor 67 gives *first = 64 and false, minor 64 gives 64 and true.
// *first is set in both cases.
int whole_drive(gendisk *g, kdev dev, int *first)
{
	const int minor = MINOR(dev);
	const int mask = (1 << g->minor_shift) - 1;
	*first = minor & ~mask;
	return (minor & mask) == 0;
}

} // namespace

void add_gendisk(gendisk *g)
{
	// Linking a record twice would close the list into a loop (a head linked again would be its
	// own next), and walks over it would not end.
	for (gendisk *s = gendisk_head; s; s = s->next)
		if (s == g)
			return;
	gendisk_array[g->major] = g;
	g->next = gendisk_head;
	gendisk_head = g;
}

void del_gendisk(gendisk *g)
{
	gendisk_array[g->major] = nullptr;
	for (gendisk **gp = &gendisk_head; *gp; gp = &(*gp)->next) {
		if (*gp == g) {
			*gp = g->next;
			break;
		}
	}
}

gendisk *get_gendisk(kdev dev)
{
	const unsigned major = MAJOR(dev);
	if (major >= MAX_BLKDEV)
		return nullptr;
	if (gendisk_array[major])
		return gendisk_array[major];
	// The slot can be empty while a record of this major is still listed, because del_gendisk
	// clears it for whichever record it removes.
	for (gendisk *g = gendisk_head; g; g = g->next)
		if ((unsigned)g->major == major)
			return g;
	return nullptr;
}

// buf must have room for DISK_NAME_LEN characters, the limit passed on.
char *disk_name(gendisk *g, int minor, char *buf)
{
	const msdos_disk disk = {g->major, g->major_name, g->minor_shift, 0, 1};
	return disk_name(&disk, minor, buf, DISK_NAME_LEN);
}

const u8 *read_dev_sector(bdev *bd, u32 n, page **pagep)
{
	page_mapping *m = bd->bd_inode->i_mapping;
	auto filler = [](void *data, page *p) {
		return static_cast<page_mapping *>(data)->a_ops->readpage(nullptr, p);
	};
	// With 4096-byte pages the shift is 3: sector 13 lies in page 1, at byte (13 & 7) << 9 = 2560.
	// The mask of 7 relies on eight sectors to a page.
	page *p = read_cache_page(m, n >> (PAGE_SHIFT - 9), filler, m);
	if (!is_err(p)) {
		wait_on_page(p);
		if (page_test(p, pg_uptodate) && !page_test(p, pg_error)) {
			*pagep = p;
			// The page reference passes to the caller through *pagep; the failure path drops it
			// here instead.
			return reinterpret_cast<const u8 *>(page_address(p)) + ((n & 7) << 9);
		}
		put_page(p);
	}
	*pagep = nullptr;
	return nullptr;
}

// size is in 512-byte sectors, while the sizes table holds 1024-byte blocks, hence the shifts by
// 1.
void grok_partitions(gendisk *g, int drive, unsigned minors, long size)
{
	if (!g->sizes)
		blk_size[g->major] = nullptr;
	const int first = drive << g->minor_shift;
	g->part[first].nr_sects = (u32)size;
	// A drive without a medium, or one that wants no partitions.
	if (size == 0 || minors == 1)
		return;
	if (g->sizes) {
		// The whole drive's size is in place before check_partition reads from it; partition
		// entries start at 0 and get their values from the loop after the check.
		g->sizes[first] = (int)(size >> 1);
		for (int i = first + 1; i < first + g->max_p; i++)
			g->sizes[i] = 0;
	}
	blk_size[g->major] = g->sizes;
	check_partition(g, MKDEV(g->major, first), first + 1);
	if (g->sizes)
		for (int i = first; i < first + (1 << g->minor_shift); i++)
			g->sizes[i] = (int)(g->part[i].nr_sects >> 1);
}

void register_disk(gendisk *g, kdev dev, unsigned minors, const bd_op *, long size)
{
	if (!g)
		return;
	// The minor becomes a drive number: with a minor_shift of 6, minor 64 is drive 1.
	grok_partitions(g, MINOR(dev) >> g->minor_shift, minors, size);
}

// --- partition edits -----------------------------------------------------------------------------

int add_partition(kdev dev, const blkpg_partition *p)
{
	const s64 start = p->start >> 9, length = p->length >> 9;
	// These bounds also keep s + l below within 32 bits: twice 0x7fffffff is 0xfffffffe.
	if (start < 0 || start > 0x7fffffff || length < 0 || length > 0x7fffffff)
		return -EINVAL;
	gendisk *g = get_gendisk(dev);
	if (!g)
		return -ENXIO;
	const int drive = MINOR(dev) >> g->minor_shift;
	if (drive >= g->nr_real)
		return -ENXIO;
	int first;
	if (!whole_drive(g, dev, &first) || p->pno <= 0 || p->pno >= g->max_p)
		return -EINVAL;
	const int minor = first + p->pno;
	if (g->part[minor].nr_sects)
		return -EBUSY;
	const u32 s = (u32)start, l = (u32)length;
	for (int i = first + 1; i < first + g->max_p; i++) {
		const hd_struct &o = g->part[i];
		// Touching extents are allowed. Against an entry at 100 with 100 sectors, a new start of
		// 200 passes and 150 is busy. A cleared entry (0, 0) passes for every start.
		if (!(s + l <= o.start_sect || s >= o.start_sect + o.nr_sects))
			return -EBUSY;
	}
	g->part[minor].start_sect = s;
	g->part[minor].nr_sects = l;
	if (g->sizes)
		g->sizes[minor] = (int)(l >> 1);
	return 0;
}

int del_partition(kdev dev, const blkpg_partition *p)
{
	gendisk *g = get_gendisk(dev);
	if (!g)
		return -ENXIO;
	int first;
	if (!whole_drive(g, dev, &first) || p->pno <= 0 || p->pno >= g->max_p)
		return -EINVAL;
	const int minor = first + p->pno;
	if ((int)(MINOR(dev) >> g->minor_shift) >= g->nr_real || !g->part[minor].nr_sects)
		return -ENXIO;
	const kdev pdev = MKDEV(g->major, minor);
	// Neither a mounted partition nor one in use for swap may go.
	if (super_block *sb = get_super(pdev)) {
		drop_super(sb);
		return -EBUSY;
	}
	if (is_swap_partition(pdev))
		return -EBUSY;
	// Flushing and invalidating come before the entry is cleared, while it still gives the
	// partition's start and length.
	fsync_dev(pdev);
	__invalidate_buffers(pdev, 1);
	g->part[minor].start_sect = 0;
	g->part[minor].nr_sects = 0;
	if (g->sizes)
		g->sizes[minor] = 0;
	return 0;
}

// --- /proc/partitions ----------------------------------------------------------------------------

int get_partition_list(char *page, char **start, long offset, int count)
{
	int len = sprintf(page, "major minor  #blocks  name\n\n");
	for (gendisk *g = gendisk_head; g; g = g->next) {
		for (int n = 0; n < g->nr_real << g->minor_shift; n++) {
			if (!g->part[n].nr_sects)
				continue;
			char name[DISK_NAME_LEN], line[80];
			const int kb = g->sizes ? g->sizes[n] : 0;
			int l = snprintf(line, sizeof line, "%4d  %4d %10d %s\n", g->major, n, kb,
					 disk_name(g, n, name));
			if (l > 62) {
				// Cut to 62 characters, the line end kept.
				l = 62;
				line[61] = '\n';
			}
			memcpy(page + len, line, (size_t)l + 1);
			len += l;
			// Text wholly before the window is discarded and the page refilled from its start.
			// With offset 100, the 28-character header and a 27-character line make 55, so offset
			// becomes 45 and len 0.
			if (len < offset) {
				offset -= len;
				len = 0;
			}
			if (len >= offset + count)
				goto done;
		}
	}
done:
	*start = page + offset;
	// What precedes the window in the page is not counted; the result is then capped at count.
	len -= (int)offset;
	if (len < 0)
		len = 0;
	return len < count ? len : count;
}
