// In-kernel tests of ext2 block and inode allocation on images the host's mke2fs made at build
// time, served by a memory-backed test device (the image's own blocks, with a private copy of
// each block the kernel writes). Each test builds the mount state by hand from the image's
// superblock and descriptors, allocates and frees, and checks bitmaps, counts and messages;
// some then write the blocks they changed to the serial line ("e2img" lines, see
// tools/sparse_image.py), where the host rebuilds the image and runs e2fsck -fn and dumpe2fs on it.
#include "ktest.h"

#include <abi/stat.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/time.h>

#include "../filesystems/ext2/ext2.h"

extern "C" const u8 ktest_image_alloc4[], ktest_image_alloc4_end[];
extern "C" const u8 ktest_image_alloc11[], ktest_image_alloc11_end[];

namespace {

constexpr unsigned e2_major = 61;
constexpr kdev e2_dev = MKDEV(e2_major, 0);
constexpr u32 disk_block = 1024;
constexpr u32 max_disk_blocks = 4096;

// --- the test device -----------------------------------------------------------------------------

// Block b reads from own[b] once written, else from the image's block (none: zeros).
struct {
	u32 blocks;
	const u8 *image[max_disk_blocks];
	u8 *own[max_disk_blocks];
	u32 bad_block; // reads of this block fail (0: none)
} disk;
int disk_sizes[256];

const u8 zero_block[disk_block] = {};

const u8 *disk_data(u32 b)
{
	if (disk.own[b])
		return disk.own[b];
	return disk.image[b] ? disk.image[b] : zero_block;
}

int disk_make_request(blk_queue *, int rw, buffer_head *bh)
{
	u32 first = bh->b_rsector / 2, count = bh->b_size / disk_block;
	bool ok = bh->b_rsector % 2 == 0 && bh->b_size % disk_block == 0 &&
		  first + count <= disk.blocks;
	for (u32 k = 0; ok && k < count; k++) {
		u32 b = first + k;
		char *data = bh->b_data + k * disk_block;
		if (rw & 1) {
			if (!disk.own[b])
				disk.own[b] = static_cast<u8 *>(kmalloc(disk_block, gfp_kernel));
			if (!disk.own[b]) {
				ok = false;
				break;
			}
			memcpy(disk.own[b], data, disk_block);
		} else if (disk.bad_block && b == disk.bad_block) {
			ok = false;
		} else {
			memcpy(data, disk_data(b), disk_block);
		}
	}
	bh->b_end_io(bh, ok);
	return 0;
}

const bd_op disk_bd_op = {};

struct image_blob {
	const u8 *start, *end;
};
const image_blob alloc4 = {ktest_image_alloc4, ktest_image_alloc4_end};
const image_blob alloc11 = {ktest_image_alloc11, ktest_image_alloc11_end};

u32 le32_at(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

// Serves the image on the test device: "E2SP", block size, block count, entry count, then
// entries of a block number and the block's bytes.
bool disk_open(const image_blob &blob)
{
	memset(&disk, 0, sizeof(disk));
	const u8 *p = blob.start;
	if (blob.end - p < 16 || memcmp(p, "E2SP", 4) || le32_at(p + 4) != disk_block)
		return false;
	disk.blocks = le32_at(p + 8);
	u32 entries = le32_at(p + 12);
	if (disk.blocks > max_disk_blocks)
		return false;
	p += 16;
	for (u32 e = 0; e < entries; e++, p += 4 + disk_block) {
		if (blob.end - p < 4 + (long)disk_block || le32_at(p) >= disk.blocks)
			return false;
		disk.image[le32_at(p)] = p + 4;
	}
	disk_sizes[0] = (int)disk.blocks;
	blk_size[e2_major] = disk_sizes;
	blk_queue_make_request(BLK_DEFAULT_QUEUE(e2_major), disk_make_request);
	register_blkdev(e2_major, "ktestext2", &disk_bd_op);
	return true;
}

void disk_close()
{
	bdev *bd = bdget(e2_dev);
	if (bd) {
		kill_bdev(bd);
		bdput(bd);
	}
	unregister_blkdev(e2_major, "ktestext2");
	blk_queue_make_request(BLK_DEFAULT_QUEUE(e2_major), nullptr);
	blk_size[e2_major] = nullptr;
	for (u32 b = 0; b < max_disk_blocks; b++)
		kfree(disk.own[b]);
	memset(&disk, 0, sizeof(disk));
}

// Writes the blocks that differ from the image the test began with to the serial line, in
// 256-byte parts, for the host to rebuild the image (tools/sparse_image.py unpack).
void disk_dump(const char *name)
{
	static char line[600];
	static const char hex[] = "0123456789abcdef";
	printk(KERN_INFO "e2img %s begin %u\n", name, disk.blocks);
	for (u32 b = 0; b < disk.blocks; b++) {
		if (!disk.own[b])
			continue;
		const u8 *was = disk.image[b] ? disk.image[b] : zero_block;
		for (u32 q = 0; q < 4; q++) {
			const u8 *part = disk.own[b] + q * 256;
			if (!memcmp(part, was + q * 256, 256))
				continue;
			int n = sprintf(line, "e2img %s %u %u ", name, b, q);
			for (u32 k = 0; k < 256; k++) {
				line[n++] = hex[part[k] >> 4];
				line[n++] = hex[part[k] & 15];
			}
			line[n] = 0;
			printk(KERN_INFO "%s\n", line);
		}
	}
	printk(KERN_INFO "e2img %s end\n", name);
}

// --- the mount state, by hand --------------------------------------------------------------------

super_block test_sb;

ext2_mount_info *sbi()
{
	return EXT2_SB(&test_sb);
}
ext2_super_block *es()
{
	return sbi()->s_es;
}

// Where inode ino lives on disk: its buffer (held) and record.
ext2_inode *disk_inode(u32 ino, buffer_head **bh)
{
	u32 group = (ino - 1) / sbi()->s_inodes_per_group;
	u32 byte = ((ino - 1) % sbi()->s_inodes_per_group) * EXT2_GOOD_OLD_INODE_SIZE;
	ext2_group_desc *gdp = ext2_get_group_desc(&test_sb, group, nullptr);
	*bh = gdp ? bread(e2_dev, (int)(gdp->bg_inode_table + byte / disk_block), disk_block)
		  : nullptr;
	return *bh ? reinterpret_cast<ext2_inode *>((*bh)->b_data + byte % disk_block) : nullptr;
}

// The inode writer of these tests, for the fields the allocators give an inode (the block
// mapper's own writer is the mount code's).
void test_write_inode(inode *i, int)
{
	buffer_head *bh;
	ext2_inode *raw = disk_inode(i->i_ino, &bh);
	if (!raw)
		return;
	ext2_inode_state *ei = EXT2_I(i);
	raw->i_mode = ext2_cpu_to_le16(i->i_mode);
	raw->i_uid = ext2_cpu_to_le16((u16)i->i_uid);
	raw->i_gid = ext2_cpu_to_le16((u16)i->i_gid);
	raw->i_uid_high = ext2_cpu_to_le16((u16)(i->i_uid >> 16));
	raw->i_gid_high = ext2_cpu_to_le16((u16)(i->i_gid >> 16));
	raw->i_links_count = ext2_cpu_to_le16((u16)i->i_nlink);
	raw->i_size = ext2_cpu_to_le32((u32)i->i_size);
	raw->i_atime = ext2_cpu_to_le32(i->i_atime);
	raw->i_ctime = ext2_cpu_to_le32(i->i_ctime);
	raw->i_mtime = ext2_cpu_to_le32(i->i_mtime);
	raw->i_dtime = ext2_cpu_to_le32(ei->i_dtime);
	raw->i_blocks = ext2_cpu_to_le32(i->i_blocks);
	raw->i_flags = ext2_cpu_to_le32(ei->i_flags);
	raw->i_generation = ext2_cpu_to_le32(i->i_generation);
	for (int k = 0; k < EXT2_N_BLOCKS; k++)
		raw->i_block[k] = ei->i_data[k];
	mark_buffer_dirty(bh);
	brelse(bh);
}

// What the block mapper does with preallocated blocks when a reference goes.
void test_discard_prealloc(inode *i)
{
	ext2_inode_state *ei = EXT2_I(i);
	if (ei->i_prealloc_count) {
		u32 count = ei->i_prealloc_count;
		ei->i_prealloc_count = 0;
		ext2_free_blocks(i, ei->i_prealloc_block, count);
	}
}

// Deletion as the inode code does it for inodes with direct blocks only.
void test_delete_inode(inode *i)
{
	ext2_inode_state *ei = EXT2_I(i);
	ei->i_dtime = (u32)xtime.tv_sec;
	test_write_inode(i, 1);
	for (int k = 0; k < EXT2_NDIR_BLOCKS; k++) {
		if (ei->i_data[k])
			ext2_free_blocks(i, ei->i_data[k], 1);
		ei->i_data[k] = 0;
	}
	ext2_free_inode(i);
}

const sops test_ext2_sops = {.write_inode = test_write_inode,
			     .put_inode = test_discard_prealloc,
			     .delete_inode = test_delete_inode};

// Mounts the image on the test device by hand, as the mount does after its checks.
bool test_mount(const image_blob &blob)
{
	if (!disk_open(blob))
		return false;
	memset(&test_sb, 0, sizeof(test_sb));
	test_sb.s_list.init();
	test_sb.s_dirty.init();
	test_sb.s_locked_inodes.init();
	test_sb.s_files.init();
	test_sb.s_instances.init();
	init_rwsem(&test_sb.s_umount);
	init_MUTEX(&test_sb.s_lock);
	test_sb.s_dev = e2_dev;
	test_sb.s_blocksize = disk_block;
	test_sb.s_blocksize_bits = 10;
	test_sb.s_op = &test_ext2_sops;
	test_sb.s_magic = EXT2_SUPER_MAGIC;

	buffer_head *sbh = bread(e2_dev, 1, disk_block);
	if (!sbh)
		return false;
	ext2_super_block *raw = reinterpret_cast<ext2_super_block *>(sbh->b_data);
	ext2_geometry geo;
	if (ext2_check_super(raw, 1, disk.blocks, &geo).fault != EXT2_SB_SANE) {
		brelse(sbh);
		return false;
	}
	ext2_mount_info *m = sbi();
	m->s_frag_size = disk_block;
	m->s_frags_per_block = 1;
	m->s_inodes_per_block = geo.inodes_per_block;
	m->s_frags_per_group = raw->s_frags_per_group;
	m->s_blocks_per_group = geo.blocks_per_group;
	m->s_inodes_per_group = geo.inodes_per_group;
	m->s_itb_per_group = geo.itb_per_group;
	m->s_gdb_count = geo.desc_blocks;
	m->s_desc_per_block = geo.desc_per_block;
	m->s_groups_count = geo.groups_count;
	m->s_sbh = sbh;
	m->s_es = raw;
	m->s_group_desc = static_cast<buffer_head **>(
		kmalloc(geo.desc_blocks * sizeof(buffer_head *), gfp_kernel));
	for (u32 k = 0; k < geo.desc_blocks; k++)
		m->s_group_desc[k] = bread(e2_dev, (int)(geo.sb_block + 1 + k), disk_block);
	m->s_resuid = raw->s_def_resuid;
	m->s_resgid = raw->s_def_resgid;
	m->s_mount_state = raw->s_state;
	m->s_addr_per_block_bits = geo.addr_per_block_bits;
	m->s_desc_per_block_bits = geo.desc_per_block_bits;
	m->s_inode_size = geo.inode_size;
	m->s_first_ino = geo.first_ino;
	return true;
}

// Releases the mount state, writes every dirty buffer to the device and, with a name, writes
// the changed blocks to the serial line. No bitmap buffer may be left referenced.
void test_umount(const char *dump_name = nullptr)
{
	ext2_mount_info *m = sbi();
	for (int k = 0; k < EXT2_MAX_GROUP_LOADED; k++) {
		brelse(m->s_block_bitmap[k]);
		brelse(m->s_inode_bitmap[k]);
	}
	for (u32 g = 0; g < m->s_groups_count; g++) {
		ext2_group_desc *gdp = ext2_get_group_desc(&test_sb, g, nullptr);
		const u32 bitmaps[2] = {gdp->bg_block_bitmap, gdp->bg_inode_bitmap};
		for (u32 block : bitmaps) {
			buffer_head *bh = get_hash_table(e2_dev, (int)block, disk_block);
			if (bh && bh->b_count != 1)
				ktest_fail(__FILE__, __LINE__, "bitmap block %u still has %d users",
					   block, bh->b_count - 1);
			brelse(bh);
		}
	}
	for (u32 k = 0; k < m->s_gdb_count; k++)
		brelse(m->s_group_desc[k]);
	kfree(m->s_group_desc);
	brelse(m->s_sbh);
	sync_buffers(e2_dev, 1);
	if (dump_name)
		disk_dump(dump_name);
	disk_close();
}

// --- helpers -------------------------------------------------------------------------------------

ext2_group_desc *gd(u32 g)
{
	return ext2_get_group_desc(&test_sb, g, nullptr);
}
u32 sb_free_blocks()
{
	return es()->s_free_blocks_count;
}
u32 sb_free_inodes()
{
	return es()->s_free_inodes_count;
}

// Whether block b's bit is set, read from the bitmap block itself.
bool block_used(u32 b)
{
	u32 first = es()->s_first_data_block, bpg = sbi()->s_blocks_per_group;
	buffer_head *bh = bread(e2_dev, (int)gd((b - first) / bpg)->bg_block_bitmap, disk_block);
	bool used = ext2_test_bit(reinterpret_cast<u8 *>(bh->b_data), (b - first) % bpg);
	brelse(bh);
	return used;
}
bool inode_used(u32 ino)
{
	u32 ipg = sbi()->s_inodes_per_group;
	buffer_head *bh = bread(e2_dev, (int)gd((ino - 1) / ipg)->bg_inode_bitmap, disk_block);
	bool used = ext2_test_bit(reinterpret_cast<u8 *>(bh->b_data), (ino - 1) % ipg);
	brelse(bh);
	return used;
}

// An in-memory inode of the test filesystem to charge blocks to (no number of its own).
inode *charge_inode()
{
	inode *i = new_inode(&test_sb);
	if (i)
		i->i_mode = S_IFREG | 0644;
	return i;
}

// The root directory as the name operations hand it to ext2_new_inode.
inode *root_dir()
{
	inode *i = new_inode(&test_sb);
	if (i) {
		i->i_ino = EXT2_ROOT_INO;
		i->i_mode = S_IFDIR | 0755;
		EXT2_I(i)->i_block_group = 0;
	}
	return i;
}

// An inode made by ext2_new_inode that is given up again: the last reference with no link
// frees it (through the deletion above).
void delete_new_inode(inode *i)
{
	i->i_nlink = 0;
	iput(i);
}

// --- block allocation ----------------------------------------------------------------------------

// The images' free areas (dumpe2fs of alloc4): group 0 from 26, group 1 from 1037, group 2
// from 2059, group 3 from 3085 to 4095; groups of 1024 blocks from block 1.

KTEST(ext2_new_block_takes_the_goal_or_the_nearest_free_block)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	u32 free0 = sb_free_blocks(), g1 = gd(1)->bg_free_blocks_count,
	    g0 = gd(0)->bg_free_blocks_count;
	int err = 1;
	KT_EXPECT_EQ(ext2_new_block(f, 1500, nullptr, nullptr, &err), 1500);
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT(block_used(1500));
	// The goal taken: the next free block after it.
	KT_EXPECT_EQ(ext2_new_block(f, 1500, nullptr, nullptr, &err), 1501);
	KT_EXPECT_EQ(gd(1)->bg_free_blocks_count, g1 - 2);
	KT_EXPECT_EQ(sb_free_blocks(), free0 - 2);
	KT_EXPECT_EQ(f->i_blocks, 4u); // two 1 KiB blocks in 512-byte units
	KT_EXPECT(f->i_state & I_DIRTY);
	// A goal outside the filesystem starts at the first data block; blocks 1-25 are used, so the
	// first free byte (blocks 33-40) is found and its run taken from its start, block 26.
	KT_EXPECT_EQ(ext2_new_block(f, 0, nullptr, nullptr, &err), 26);
	KT_EXPECT_EQ(ext2_new_block(f, 5000, nullptr, nullptr, &err), 27);
	KT_EXPECT_EQ(gd(0)->bg_free_blocks_count, g0 - 2);
	ext2_free_blocks(f, 1500, 2);
	ext2_free_blocks(f, 26, 2);
	KT_EXPECT(!block_used(1500) && !block_used(1501) && !block_used(26) && !block_used(27));
	KT_EXPECT_EQ(sb_free_blocks(), free0);
	KT_EXPECT_EQ(gd(0)->bg_free_blocks_count, g0);
	KT_EXPECT_EQ(gd(1)->bg_free_blocks_count, g1);
	KT_EXPECT_EQ(f->i_blocks, 0u);
	KT_EXPECT(test_sb.s_dirt);
	iput(f);
	test_umount();
}

KTEST(ext2_new_block_preallocates_the_following_free_blocks)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	u32 free0 = sb_free_blocks(), g2 = gd(2)->bg_free_blocks_count;
	u32 count = 0, block = 0;
	int err;
	// The superblock leaves the preallocation at the default: 8 blocks with the one asked for.
	KT_EXPECT_EQ(es()->s_prealloc_blocks, 0);
	KT_EXPECT_EQ(ext2_new_block(f, 2500, &count, &block, &err), 2500);
	KT_EXPECT_EQ(count, 7u);
	KT_EXPECT_EQ(block, 2501u);
	for (u32 b = 2500; b < 2508; b++)
		KT_EXPECT(block_used(b));
	KT_EXPECT(!block_used(2508));
	KT_EXPECT_EQ(gd(2)->bg_free_blocks_count, g2 - 8);
	KT_EXPECT_EQ(sb_free_blocks(), free0 - 8);
	KT_EXPECT_EQ(f->i_blocks, 16u);
	// A count that is not 0 asks for no preallocation.
	KT_EXPECT_EQ(ext2_new_block(f, 2600, &count, &block, &err), 2600);
	KT_EXPECT_EQ(count, 7u);
	KT_EXPECT(!block_used(2601));
	// The window ends at the first block in use.
	KT_EXPECT_EQ(ext2_new_block(f, 2704, nullptr, nullptr, &err), 2704);
	u32 count2 = 0, block2 = 0;
	KT_EXPECT_EQ(ext2_new_block(f, 2700, &count2, &block2, &err), 2700);
	KT_EXPECT_EQ(count2, 3u);
	// The superblock's length, and the window ends at the group's end (block 3072).
	es()->s_prealloc_blocks = 3;
	u32 count3 = 0, block3 = 0;
	KT_EXPECT_EQ(ext2_new_block(f, 2800, &count3, &block3, &err), 2800);
	KT_EXPECT_EQ(count3, 2u);
	es()->s_prealloc_blocks = 0;
	u32 count4 = 0, block4 = 0;
	KT_EXPECT_EQ(ext2_new_block(f, 3070, &count4, &block4, &err), 3070);
	KT_EXPECT_EQ(count4, 2u);
	KT_EXPECT_EQ(f->i_blocks, 2u * (8 + 1 + 1 + 4 + 3 + 3));
	ext2_free_blocks(f, 2500, 8);
	ext2_free_blocks(f, 2600, 1);
	ext2_free_blocks(f, 2700, 5);
	ext2_free_blocks(f, 2800, 3);
	ext2_free_blocks(f, 3070, 3);
	KT_EXPECT_EQ(sb_free_blocks(), free0);
	KT_EXPECT_EQ(gd(2)->bg_free_blocks_count, g2);
	KT_EXPECT_EQ(f->i_blocks, 0u);
	iput(f);
	test_umount("alloc4-prealloc");
}

// Who may take blocks once the free count is down to the reserved count.
struct reserve_case {
	const char *what;
	int fsuid, fsgid;
	u32 resuid, resgid;
	bool resource_cap;
	int reserve_below_free; // reserved count = free count - this
	bool granted;
};
const reserve_case reserve_cases[] = {
	{"an ordinary user at the reserve", 1000, 1000, 0, 0, false, 0, false},
	{"the reserved user", 1000, 1000, 1000, 0, false, 0, true},
	{"a member of the reserved group", 1000, 50, 0, 50, false, 0, true},
	{"group 0 is no reserved group", 1000, 0, 0, 0, false, 0, false},
	{"the resource capability", 1000, 1000, 0, 0, true, 0, true},
	{"an ordinary user one block above the reserve", 1000, 1000, 0, 0, false, 1, true},
};

KTEST(ext2_new_block_keeps_the_reserve_for_the_reserved_user_group_and_capability)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	u32 saved_reserve = es()->s_r_blocks_count;
	int fsuid = current->fsuid, fsgid = current->fsgid;
	u32 caps = current->cap_effective;
	for (const reserve_case &c : reserve_cases) {
		u32 free0 = sb_free_blocks();
		es()->s_r_blocks_count = free0 - (u32)c.reserve_below_free;
		sbi()->s_resuid = c.resuid;
		sbi()->s_resgid = c.resgid;
		current->fsuid = c.fsuid;
		current->fsgid = c.fsgid;
		current->cap_effective = c.resource_cap ? caps | (1u << CAP_SYS_RESOURCE)
							: caps & ~(1u << CAP_SYS_RESOURCE);
		int err = 1;
		u32 b = ext2_new_block(f, 2000, nullptr, nullptr, &err);
		current->fsuid = fsuid;
		current->fsgid = fsgid;
		current->cap_effective = caps;
		if (c.granted) {
			if (b != 2000 || err)
				ktest_fail(__FILE__, __LINE__, "%s: refused (%u, %d)", c.what, b,
					   err);
			ext2_free_blocks(f, b, 1);
		} else if (b || err != -ENOSPC || sb_free_blocks() != free0 || f->i_blocks) {
			ktest_fail(__FILE__, __LINE__, "%s: granted (%u, %d)", c.what, b, err);
		}
		KT_EXPECT_EQ(sb_free_blocks(), free0);
	}
	es()->s_r_blocks_count = saved_reserve;
	sbi()->s_resuid = sbi()->s_resgid = 0;
	iput(f);
	test_umount();
}

u32 taken[max_disk_blocks];

KTEST(ext2_new_block_fills_the_filesystem_then_reports_enospc)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	u32 free0 = sb_free_blocks();
	u16 group_free[4];
	for (u32 g = 0; g < 4; g++)
		group_free[g] = gd(g)->bg_free_blocks_count;
	u32 n = 0, goal = 0;
	int err = 0;
	while (n < max_disk_blocks) {
		u32 b = ext2_new_block(f, goal, nullptr, nullptr, &err);
		if (!b)
			break;
		taken[n++] = b;
		goal = b + 1;
	}
	KT_EXPECT_EQ(n, free0);
	KT_EXPECT_EQ(err, -ENOSPC);
	KT_EXPECT_EQ(sb_free_blocks(), 0u);
	for (u32 g = 0; g < 4; g++)
		KT_EXPECT_EQ(gd(g)->bg_free_blocks_count, 0);
	KT_EXPECT_EQ(f->i_blocks, 2 * n);
	// Nothing handed out twice.
	for (u32 k = 1; k < n; k++)
		if (taken[k] <= taken[k - 1])
			ktest_fail(__FILE__, __LINE__, "block %u after %u", taken[k], taken[k - 1]);
	for (u32 k = 0; k < n; k++)
		ext2_free_blocks(f, taken[k], 1);
	KT_EXPECT_EQ(sb_free_blocks(), free0);
	for (u32 g = 0; g < 4; g++)
		KT_EXPECT_EQ(gd(g)->bg_free_blocks_count, group_free[g]);
	KT_EXPECT_EQ(f->i_blocks, 0u);
	iput(f);
	test_umount("alloc4-full");
}

KTEST(ext2_new_block_gives_back_a_block_past_the_block_count)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	u32 blocks = es()->s_blocks_count;
	// The block count cut just after block 3089: the next block the search finds lies past it.
	es()->s_blocks_count = 3090;
	u32 free0 = sb_free_blocks(), g3 = gd(3)->bg_free_blocks_count;
	int err;
	KT_EXPECT_EQ(ext2_new_block(f, 3089, nullptr, nullptr, &err), 3089);
	for (int with_prealloc = 0; with_prealloc < 2; with_prealloc++) {
		u32 count = 0, block = 0;
		u32 start = log_end;
		err = 0;
		u32 b = with_prealloc ? ext2_new_block(f, 3089, &count, &block, &err)
				      : ext2_new_block(f, 3089, nullptr, nullptr, &err);
		KT_EXPECT_EQ(b, 0);
		KT_EXPECT_EQ(err, -ENOSPC);
		KT_EXPECT(logged_since(start, "ext2_new_block: block(3090) >= blocks count(3090) - "
					      "block_group = 3, es == "));
		// Neither the block nor a preallocated one stays taken or charged.
		for (u32 k = 3090; k < 3098; k++)
			KT_EXPECT(!block_used(k));
		KT_EXPECT_EQ(count, 0u);
		KT_EXPECT_EQ(f->i_blocks, 2u);
		KT_EXPECT_EQ(gd(3)->bg_free_blocks_count, g3 - 1);
		KT_EXPECT_EQ(sb_free_blocks(), free0 - 1);
	}
	es()->s_blocks_count = blocks;
	ext2_free_blocks(f, 3089, 1);
	iput(f);
	test_umount("alloc4-past-end");
}

KTEST(ext2_free_blocks_reports_bad_ranges_double_frees_and_system_zones)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	u32 free0 = sb_free_blocks(), g1 = gd(1)->bg_free_blocks_count;
	struct {
		u32 block, count;
		const char *text;
	} outside[] = {
		{0, 1, "Freeing blocks not in datazone - block = 0, count = 1"},
		{4095, 2, "Freeing blocks not in datazone - block = 4095, count = 2"},
		{4096, 1, "Freeing blocks not in datazone - block = 4096, count = 1"},
		{2000, 0xffffffffu,
		 "Freeing blocks not in datazone - block = 2000, count = 4294967295"},
	};
	for (auto &c : outside) {
		u32 start = log_end;
		ext2_free_blocks(f, c.block, c.count);
		KT_EXPECT(logged_since(start, c.text));
		KT_EXPECT(logged_since(
			start, "EXT2-fs error (device ktestext2(61,0)): ext2_free_blocks: "));
		KT_EXPECT_EQ(sb_free_blocks(), free0);
	}
	// A second free of the same block is reported and changes no count.
	int err;
	KT_EXPECT_EQ(ext2_new_block(f, 3000, nullptr, nullptr, &err), 3000);
	ext2_free_blocks(f, 3000, 1);
	u32 start = log_end;
	ext2_free_blocks(f, 3000, 1);
	KT_EXPECT(logged_since(start, "bit already cleared for block 3000"));
	KT_EXPECT_EQ(sb_free_blocks(), free0);
	KT_EXPECT_EQ(f->i_blocks, 0u);
	// Group 1's block bitmap (block 1027) freed: reported, and freed all the same; taking it
	// back is reported as an allocation in the system zone.
	start = log_end;
	ext2_free_blocks(f, 1027, 1);
	KT_EXPECT(logged_since(start, "Freeing blocks in system zones - Block = 1027, count = 1"));
	KT_EXPECT(!block_used(1027));
	KT_EXPECT_EQ(gd(1)->bg_free_blocks_count, g1 + 1);
	start = log_end;
	KT_EXPECT_EQ(ext2_new_block(f, 1027, nullptr, nullptr, &err), 1027);
	KT_EXPECT(logged_since(start, "Allocating block in system zone - block = 1027"));
	KT_EXPECT(block_used(1027));
	KT_EXPECT_EQ(gd(1)->bg_free_blocks_count, g1);
	KT_EXPECT_EQ(sb_free_blocks(), free0);
	KT_EXPECT_EQ(f->i_blocks, 0u);
	iput(f);
	test_umount("alloc4-bad-frees");
}

KTEST(ext2_new_block_reports_a_bitmap_that_cannot_be_read)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	disk.bad_block = gd(2)->bg_block_bitmap;
	u32 start = log_end;
	int err = 0;
	KT_EXPECT_EQ(ext2_new_block(f, 2500, nullptr, nullptr, &err), 0);
	KT_EXPECT_EQ(err, -EIO);
	KT_EXPECT(logged_since(start,
			       "Cannot read block bitmap - block_group = 2, block_bitmap = 2049"));
	KT_EXPECT_EQ(f->i_blocks, 0u);
	// The failed read is remembered as an empty slot and tried again.
	disk.bad_block = 0;
	KT_EXPECT_EQ(ext2_new_block(f, 2500, nullptr, nullptr, &err), 2500);
	ext2_free_blocks(f, 2500, 1);
	iput(f);
	test_umount();
}

KTEST(ext2_allocation_on_a_synchronous_filesystem_writes_the_bitmap_at_once)
{
	KT_EXPECT(test_mount(alloc4));
	inode *f = charge_inode();
	test_sb.s_flags |= MS_SYNCHRONOUS;
	u32 bitmap = gd(2)->bg_block_bitmap;
	int err;
	// Block 2500 is bit 451 of group 2: byte 56, bit 3, on the device before any sync.
	KT_EXPECT_EQ(ext2_new_block(f, 2500, nullptr, nullptr, &err), 2500);
	KT_EXPECT(disk.own[bitmap] && (disk.own[bitmap][56] & 0x08));
	ext2_free_blocks(f, 2500, 1);
	KT_EXPECT(disk.own[bitmap] && !(disk.own[bitmap][56] & 0x08));
	// The inode bitmap likewise: the first free inode of group 0 is 12, bit 11.
	inode *dir = root_dir();
	u32 ibitmap = gd(0)->bg_inode_bitmap;
	inode *i = ext2_new_inode(dir, S_IFREG | 0600);
	KT_EXPECT(!is_err(i) && i->i_ino == 12);
	KT_EXPECT(disk.own[ibitmap] && (disk.own[ibitmap][1] & 0x08));
	if (!is_err(i))
		delete_new_inode(i);
	KT_EXPECT(disk.own[ibitmap] && !(disk.own[ibitmap][1] & 0x08));
	test_sb.s_flags &= ~MS_SYNCHRONOUS;
	// An inode of no filesystem gets nothing.
	inode *none = get_empty_inode();
	u32 start = log_end;
	err = 0;
	KT_EXPECT_EQ(ext2_new_block(none, 2500, nullptr, nullptr, &err), 0);
	KT_EXPECT_EQ(err, -ENOSPC);
	KT_EXPECT(logged_since(start, "ext2_new_block: nonexistent device"));
	printk("\n"); // the message has no line end of its own
	start = log_end;
	ext2_free_blocks(none, 2500, 1);
	KT_EXPECT(logged_since(start, "ext2_free_blocks: nonexistent device"));
	printk("\n");
	iput(none);
	iput(dir);
	iput(f);
	test_umount();
}

// alloc11: 11 groups of 256 blocks from block 1, bitmaps and inode tables in group 0; group g
// begins at 1 + 256 g, and block 100 of every group is free.
KTEST(ext2_block_bitmaps_past_eight_groups_are_cached_most_recent_first)
{
	KT_EXPECT(test_mount(alloc11));
	KT_EXPECT_EQ(sbi()->s_groups_count, 11u);
	inode *f = charge_inode();
	int err;
	for (u32 g = 0; g <= 8; g++)
		KT_EXPECT_EQ(ext2_new_block(f, 101 + 256 * g, nullptr, nullptr, &err),
			     101 + 256 * g);
	KT_EXPECT_EQ(sbi()->s_loaded_block_bitmaps, 8);
	for (u32 k = 0; k < 8; k++)
		KT_EXPECT_EQ(sbi()->s_block_bitmap_number[k], 8 - k);
	// Group 0 was the least recently used: it is read again and group 1 leaves, its buffer
	// released.
	buffer_head *g1 = sbi()->s_block_bitmap[7];
	KT_EXPECT_EQ(g1->b_count, 1);
	KT_EXPECT_EQ(ext2_new_block(f, 102, nullptr, nullptr, &err), 102);
	KT_EXPECT_EQ(sbi()->s_block_bitmap_number[0], 0u);
	KT_EXPECT_EQ(sbi()->s_block_bitmap_number[1], 8u);
	KT_EXPECT_EQ(sbi()->s_block_bitmap_number[7], 2u);
	KT_EXPECT_EQ(g1->b_count, 0);
	// A hit moves to the front.
	ext2_free_blocks(f, 101 + 256 * 5, 1);
	KT_EXPECT_EQ(sbi()->s_block_bitmap_number[0], 5u);
	KT_EXPECT_EQ(sbi()->s_block_bitmap_number[1], 0u);
	KT_EXPECT_EQ(sbi()->s_block_bitmap_number[2], 8u);
	for (u32 g = 0; g <= 8; g++)
		if (g != 5)
			ext2_free_blocks(f, 101 + 256 * g, 1);
	ext2_free_blocks(f, 102, 1);
	KT_EXPECT_EQ(f->i_blocks, 0u);
	iput(f);
	test_umount();
}

KTEST(ext2_free_blocks_of_a_run_across_groups_updates_both)
{
	KT_EXPECT(test_mount(alloc11));
	inode *f = charge_inode();
	u32 free0 = sb_free_blocks(), g1 = gd(1)->bg_free_blocks_count,
	    g2 = gd(2)->bg_free_blocks_count;
	int err;
	// Group 1 ends at block 512, group 2 begins at 513.
	KT_EXPECT_EQ(ext2_new_block(f, 511, nullptr, nullptr, &err), 511);
	KT_EXPECT_EQ(ext2_new_block(f, 511, nullptr, nullptr, &err), 512);
	KT_EXPECT_EQ(ext2_new_block(f, 513, nullptr, nullptr, &err), 513);
	KT_EXPECT_EQ(ext2_new_block(f, 513, nullptr, nullptr, &err), 514);
	KT_EXPECT_EQ(gd(1)->bg_free_blocks_count, g1 - 2);
	KT_EXPECT_EQ(gd(2)->bg_free_blocks_count, g2 - 2);
	ext2_free_blocks(f, 511, 4);
	KT_EXPECT_EQ(gd(1)->bg_free_blocks_count, g1);
	KT_EXPECT_EQ(gd(2)->bg_free_blocks_count, g2);
	KT_EXPECT_EQ(sb_free_blocks(), free0);
	for (u32 b = 511; b <= 514; b++)
		KT_EXPECT(!block_used(b));
	KT_EXPECT_EQ(f->i_blocks, 0u);
	iput(f);
	test_umount("alloc11-across");
}

KTEST(ext2_bg_has_super_follows_the_sparse_rule)
{
	KT_EXPECT(test_mount(alloc11));
	// Groups 0, 1, 3, 5, 7 and 9 hold copies; the descriptor table is one block.
	const int want[11] = {1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
	for (int g = 0; g < 11; g++) {
		KT_EXPECT_EQ(ext2_bg_has_super(&test_sb, g), want[g]);
		KT_EXPECT_EQ(ext2_bg_num_gdb(&test_sb, g), want[g]);
	}
	// Without the feature every group holds one.
	u32 ro = es()->s_feature_ro_compat;
	es()->s_feature_ro_compat = ro & ~EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER;
	for (int g = 0; g < 11; g++)
		KT_EXPECT_EQ(ext2_bg_has_super(&test_sb, g), 1);
	es()->s_feature_ro_compat = ro;
	KT_EXPECT_EQ(ext2_count_free_blocks(&test_sb), sb_free_blocks());
	KT_EXPECT_EQ(ext2_count_free_inodes(&test_sb), sb_free_inodes());
	// The zero bits of a group's bitmap are its free blocks.
	buffer_head *bh = bread(e2_dev, (int)gd(4)->bg_block_bitmap, disk_block);
	KT_EXPECT_EQ(ext2_count_free(bh, 256 / 8), gd(4)->bg_free_blocks_count);
	KT_EXPECT_EQ(ext2_count_free(nullptr, 32), 0);
	brelse(bh);
	test_umount();
}

// --- inode allocation ----------------------------------------------------------------------------

// alloc4's groups by free blocks: group 2 (1014), 1 (1012), 3 (1011), 0 (999); 64 inodes each,
// 245 free in all (11 reserved in group 0).
KTEST(ext2_new_inode_spreads_directories_and_keeps_files_near_them)
{
	KT_EXPECT(test_mount(alloc4));
	inode *root = root_dir();
	u32 free0 = sb_free_inodes();
	inode *d1 = ext2_new_inode(root, S_IFDIR | 0755);
	KT_EXPECT(!is_err(d1));
	if (is_err(d1)) {
		test_umount();
		return;
	}
	// The group with the most free blocks among those with at least the average free inodes.
	KT_EXPECT_EQ(EXT2_I(d1)->i_block_group, 2u);
	KT_EXPECT_EQ(d1->i_ino, 129u);
	KT_EXPECT(inode_used(129));
	KT_EXPECT_EQ(gd(2)->bg_used_dirs_count, 1);
	KT_EXPECT_EQ(gd(2)->bg_free_inodes_count, 63);
	// Files stay in their directory's group.
	inode *files[4];
	for (int k = 0; k < 4; k++) {
		files[k] = ext2_new_inode(d1, S_IFREG | 0644);
		KT_EXPECT(!is_err(files[k]) && EXT2_I(files[k])->i_block_group == 2);
		KT_EXPECT(!is_err(files[k]) && files[k]->i_ino == 130u + k);
	}
	KT_EXPECT_EQ(gd(2)->bg_used_dirs_count, 1);
	// Group 2 now has 59 free inodes, below the average 240 / 4 = 60: the next directory goes
	// to the group with the next most free blocks.
	inode *d2 = ext2_new_inode(d1, S_IFDIR | 0755);
	KT_EXPECT(!is_err(d2) && EXT2_I(d2)->i_block_group == 1);
	KT_EXPECT(!is_err(d2) && d2->i_ino == 65u);
	KT_EXPECT_EQ(gd(1)->bg_used_dirs_count, 1);
	KT_EXPECT_EQ(sb_free_inodes(), free0 - 6);
	inode *f2 = ext2_new_inode(d2, S_IFREG | 0644);
	KT_EXPECT(!is_err(f2) && EXT2_I(f2)->i_block_group == 1);
	// Every inode given back: the counts are as they were.
	inode *made[] = {files[0], files[1], files[2], files[3], f2, d2, d1};
	for (inode *i : made)
		if (!is_err(i))
			delete_new_inode(i);
	KT_EXPECT_EQ(sb_free_inodes(), free0);
	KT_EXPECT_EQ(gd(1)->bg_used_dirs_count, 0);
	KT_EXPECT_EQ(gd(2)->bg_used_dirs_count, 0);
	KT_EXPECT_EQ(gd(2)->bg_free_inodes_count, 64);
	KT_EXPECT(!inode_used(129) && !inode_used(65));
	iput(root);
	test_umount("alloc4-dirs");
}

// The owner, group, mode and flags a new inode takes from its directory and the caller.
struct new_inode_case {
	const char *what;
	u16 dir_mode;
	u32 mount_opt;
	int mode;
	u32 want_gid;
	int want_mode;
	u32 want_flags;
};
constexpr u32 dir_gid = 77, caller_gid = 88, caller_uid = 99;
constexpr u32 dir_flags = EXT2_SYNC_FL | EXT2_IMMUTABLE_FL | EXT2_APPEND_FL | EXT2_NOATIME_FL;
const new_inode_case new_inode_cases[] = {
	{"a file takes the caller's group", S_IFDIR | 0755, 0, S_IFREG | 0644, caller_gid,
	 S_IFREG | 0644, dir_flags},
	{"a set-group-id directory passes its group", S_IFDIR | S_ISGID | 0755, 0, S_IFREG | 0644,
	 dir_gid, S_IFREG | 0644, dir_flags},
	{"and its set-group-id bit to a directory", S_IFDIR | S_ISGID | 0755, 0, S_IFDIR | 0700,
	 dir_gid, S_IFDIR | S_ISGID | 0700, dir_flags},
	{"grpid passes the group without the bit", S_IFDIR | 0755, EXT2_MOUNT_GRPID, S_IFDIR | 0700,
	 dir_gid, S_IFDIR | 0700, dir_flags},
	{"a symbolic link is neither immutable nor append-only", S_IFDIR | 0755, 0, S_IFLNK | 0777,
	 caller_gid, S_IFLNK | 0777, EXT2_SYNC_FL | EXT2_NOATIME_FL},
};

KTEST(ext2_new_inode_takes_owner_group_and_flags_from_caller_and_directory)
{
	KT_EXPECT(test_mount(alloc4));
	inode *dir = root_dir();
	dir->i_gid = dir_gid;
	EXT2_I(dir)->i_flags = dir_flags;
	int fsuid = current->fsuid, fsgid = current->fsgid;
	for (const new_inode_case &c : new_inode_cases) {
		dir->i_mode = c.dir_mode;
		sbi()->s_mount_opt = c.mount_opt;
		current->fsuid = (int)caller_uid;
		current->fsgid = (int)caller_gid;
		u32 generation = event;
		inode *i = ext2_new_inode(dir, c.mode);
		current->fsuid = fsuid;
		current->fsgid = fsgid;
		if (is_err(i)) {
			ktest_fail(__FILE__, __LINE__, "%s: %ld", c.what, ptr_err(i));
			continue;
		}
		if (i->i_uid != caller_uid || i->i_gid != c.want_gid || i->i_mode != c.want_mode ||
		    EXT2_I(i)->i_flags != c.want_flags || !(i->i_flags & S_SYNC))
			ktest_fail(__FILE__, __LINE__, "%s: uid %u gid %u mode %o flags %x", c.what,
				   i->i_uid, i->i_gid, i->i_mode, EXT2_I(i)->i_flags);
		if (i->i_generation != generation || event != generation + 1 || i->i_nlink != 1 ||
		    i->i_blksize != 4096 || i->i_blocks || !i->hashed_inode() ||
		    !(i->i_state & I_DIRTY) || i->i_sb != &test_sb || i->i_dev != e2_dev ||
		    i->i_blkbits != 10)
			ktest_fail(__FILE__, __LINE__, "%s: the inode is not set up", c.what);
		delete_new_inode(i);
	}
	sbi()->s_mount_opt = 0;
	iput(dir);
	test_umount();
}

KTEST(ext2_inode_bitmaps_past_eight_groups_are_cached_most_recent_first)
{
	KT_EXPECT(test_mount(alloc11));
	inode *dir = root_dir();
	inode *made[10];
	// A file of a directory in group g is made in group g, whose inode bitmap is then loaded.
	for (u32 g = 0; g <= 8; g++) {
		EXT2_I(dir)->i_block_group = g;
		made[g] = ext2_new_inode(dir, S_IFREG | 0600);
		KT_EXPECT(!is_err(made[g]) && EXT2_I(made[g])->i_block_group == g);
	}
	KT_EXPECT_EQ(sbi()->s_loaded_inode_bitmaps, 8);
	for (u32 k = 0; k < 8; k++)
		KT_EXPECT_EQ(sbi()->s_inode_bitmap_number[k], 8 - k);
	buffer_head *g1 = sbi()->s_inode_bitmap[7];
	EXT2_I(dir)->i_block_group = 0;
	made[9] = ext2_new_inode(dir, S_IFREG | 0600);
	KT_EXPECT_EQ(sbi()->s_inode_bitmap_number[0], 0u);
	KT_EXPECT_EQ(sbi()->s_inode_bitmap_number[7], 2u);
	KT_EXPECT_EQ(g1->b_count, 0);
	for (inode *i : made)
		if (!is_err(i))
			delete_new_inode(i);
	iput(dir);
	test_umount();
}

// alloc11: 16 inodes per group, 11 reserved in group 0, 165 free.
inode *all_inodes[176];

KTEST(ext2_new_inode_fills_the_filesystem_then_reports_enospc)
{
	KT_EXPECT(test_mount(alloc11));
	inode *dir = root_dir();
	u32 free0 = sb_free_inodes();
	KT_EXPECT_EQ(free0, 165u);
	u32 n = 0;
	inode *i;
	while (n < 176 && !is_err(i = ext2_new_inode(dir, (n % 3 ? S_IFREG : S_IFDIR) | 0600)))
		all_inodes[n++] = i;
	KT_EXPECT_EQ(n, free0);
	KT_EXPECT(is_err(i) && ptr_err(i) == -ENOSPC);
	KT_EXPECT_EQ(sb_free_inodes(), 0u);
	u32 dirs = 0;
	for (u32 g = 0; g < 11; g++) {
		KT_EXPECT_EQ(gd(g)->bg_free_inodes_count, 0);
		dirs += gd(g)->bg_used_dirs_count;
	}
	KT_EXPECT_EQ(dirs, 2 + (free0 + 2) / 3); // root and lost+found, and every third made
	for (u32 k = 0; k < n; k++)
		delete_new_inode(all_inodes[k]);
	KT_EXPECT_EQ(sb_free_inodes(), free0);
	dirs = 0;
	for (u32 g = 0; g < 11; g++)
		dirs += gd(g)->bg_used_dirs_count;
	KT_EXPECT_EQ(dirs, 2u);
	iput(dir);
	test_umount("alloc11-inodes");
}

KTEST(ext2_free_inode_reports_double_frees_and_reserved_numbers)
{
	KT_EXPECT(test_mount(alloc4));
	inode *dir = root_dir();
	u32 free0 = sb_free_inodes();
	inode *i = ext2_new_inode(dir, S_IFREG | 0600);
	KT_EXPECT(!is_err(i));
	u32 ino = is_err(i) ? 0 : i->i_ino;
	if (!is_err(i))
		delete_new_inode(i);
	KT_EXPECT_EQ(sb_free_inodes(), free0);
	struct {
		u32 ino;
		const char *text;
	} cases[] = {
		{ino, "ext2_free_inode: bit already cleared for inode "},
		{5, "ext2_free_inode: reserved or nonexistent inode 5"},
		{257, "ext2_free_inode: reserved or nonexistent inode 257"},
	};
	for (auto &c : cases) {
		// An in-memory inode under that number whose last link and reference go.
		inode *again = new_inode(&test_sb);
		again->i_ino = c.ino;
		again->i_mode = S_IFREG;
		u32 start = log_end;
		delete_new_inode(again);
		KT_EXPECT(logged_since(start, c.text));
		KT_EXPECT_EQ(sb_free_inodes(), free0);
		KT_EXPECT_EQ(gd(0)->bg_free_inodes_count + gd(1)->bg_free_inodes_count +
				     gd(2)->bg_free_inodes_count + gd(3)->bg_free_inodes_count,
			     free0);
	}
	iput(dir);
	test_umount();
}

KTEST(ext2_new_inode_skips_a_group_whose_bitmap_is_full)
{
	KT_EXPECT(test_mount(alloc4));
	inode *dir = root_dir();
	// Group 2, where directories go first, has its bitmap marked full behind its descriptor's
	// back (and put right afterwards).
	buffer_head *bh = bread(e2_dev, (int)gd(2)->bg_inode_bitmap, disk_block);
	u8 saved[8];
	memcpy(saved, bh->b_data, 8);
	memset(bh->b_data, 0xff, 8);
	u32 free0 = sb_free_inodes();
	u32 start = log_end;
	inode *i = ext2_new_inode(dir, S_IFDIR | 0700);
	KT_EXPECT(logged_since(start, "ext2_new_inode: Free inodes count corrupted in group 2"));
	// Reported, its count set to 0 with its directory count as it was, and the directory
	// placed in the group with the next most free blocks.
	KT_EXPECT_EQ(gd(2)->bg_free_inodes_count, 0);
	KT_EXPECT_EQ(gd(2)->bg_used_dirs_count, 0);
	KT_EXPECT(!is_err(i) && EXT2_I(i)->i_block_group == 1);
	KT_EXPECT_EQ(gd(1)->bg_used_dirs_count, 1);
	KT_EXPECT_EQ(sb_free_inodes(), free0 - 1);
	if (!is_err(i))
		delete_new_inode(i);
	KT_EXPECT_EQ(gd(1)->bg_used_dirs_count, 0);
	memcpy(bh->b_data, saved, 8);
	gd(2)->bg_free_inodes_count = 64;
	brelse(bh);
	iput(dir);
	test_umount();
}

KTEST(ext2_new_inode_reports_a_bitmap_that_cannot_be_read)
{
	KT_EXPECT(test_mount(alloc4));
	inode *dir = root_dir();
	u32 free0 = sb_free_inodes();
	// A file of the root goes to group 0, a directory to group 2: both bitmaps unreadable.
	struct {
		int mode;
		u32 group;
		const char *text;
	} cases[] = {
		{S_IFREG | 0600, 0, "Cannot read inode bitmap - block_group = 0, inode_bitmap = 4"},
		{S_IFDIR | 0700, 2,
		 "Cannot read inode bitmap - block_group = 2, inode_bitmap = 2050"},
	};
	for (auto &c : cases) {
		u16 group_free = gd(c.group)->bg_free_inodes_count;
		disk.bad_block = gd(c.group)->bg_inode_bitmap;
		u32 start = log_end;
		inode *i = ext2_new_inode(dir, c.mode);
		KT_EXPECT(is_err(i) && ptr_err(i) == -EIO);
		KT_EXPECT(logged_since(start, c.text));
		// The group's counts as they were before it was chosen.
		KT_EXPECT_EQ(gd(c.group)->bg_free_inodes_count, group_free);
		KT_EXPECT_EQ(gd(c.group)->bg_used_dirs_count, c.group ? 0 : 2);
		KT_EXPECT_EQ(sb_free_inodes(), free0);
		// Readable again: the failed read is not remembered as a bitmap.
		disk.bad_block = 0;
		i = ext2_new_inode(dir, c.mode);
		KT_EXPECT(!is_err(i) && EXT2_I(i)->i_block_group == c.group);
		if (!is_err(i))
			delete_new_inode(i);
	}
	iput(dir);
	test_umount();
}

KTEST(ext2_new_inode_refuses_a_reserved_number_and_gives_its_bit_back)
{
	KT_EXPECT(test_mount(alloc4));
	inode *dir = root_dir();
	// Reserved inode 5's bit cleared: the first clear bit of group 0 now names a reserved inode.
	buffer_head *bh = bread(e2_dev, (int)gd(0)->bg_inode_bitmap, disk_block);
	u8 *map = reinterpret_cast<u8 *>(bh->b_data);
	map[0] &= (u8)~0x10;
	u32 free0 = sb_free_inodes(), g0 = gd(0)->bg_free_inodes_count;
	u32 start = log_end;
	inode *i = ext2_new_inode(dir, S_IFREG | 0600);
	KT_EXPECT(is_err(i) && ptr_err(i) == -EIO);
	KT_EXPECT(logged_since(start,
			       "reserved inode or inode > inodes count - block_group = 0,inode=5"));
	// Bit, group count and superblock count all as they were.
	KT_EXPECT(!(map[0] & 0x10));
	KT_EXPECT_EQ(gd(0)->bg_free_inodes_count, g0);
	KT_EXPECT_EQ(sb_free_inodes(), free0);
	map[0] |= 0x10;
	brelse(bh);
	iput(dir);
	test_umount();
}

KTEST(ext2_new_inode_on_a_read_only_filesystem_gives_up_at_a_full_bitmap)
{
	KT_EXPECT(test_mount(alloc4));
	inode *dir = root_dir();
	buffer_head *bh = bread(e2_dev, (int)gd(2)->bg_inode_bitmap, disk_block);
	u8 saved[8];
	memcpy(saved, bh->b_data, 8);
	memset(bh->b_data, 0xff, 8);
	test_sb.s_flags |= MS_RDONLY;
	u32 free0 = sb_free_inodes();
	inode *i = ext2_new_inode(dir, S_IFDIR | 0700);
	KT_EXPECT(is_err(i) && ptr_err(i) == -ENOSPC);
	// The group's counts as they were: nothing is changed on a read-only filesystem.
	KT_EXPECT_EQ(gd(2)->bg_free_inodes_count, 64);
	KT_EXPECT_EQ(gd(2)->bg_used_dirs_count, 0);
	KT_EXPECT_EQ(sb_free_inodes(), free0);
	test_sb.s_flags &= ~MS_RDONLY;
	memcpy(bh->b_data, saved, 8);
	brelse(bh);
	iput(dir);
	test_umount();
}

// --- what the host's e2fsck must accept ----------------------------------------------------------

// Appends the record (ino, name, type) to the directory block `block` by splitting its last
// record, as the directory code does.
bool add_dir_entry(u32 block, u32 ino, const char *name, u8 type)
{
	buffer_head *bh = bread(e2_dev, (int)block, disk_block);
	if (!bh)
		return false;
	u32 at = 0;
	ext2_dir_entry *de = nullptr;
	while (at < disk_block) {
		de = reinterpret_cast<ext2_dir_entry *>(bh->b_data + at);
		if (at + de->rec_len >= disk_block)
			break;
		at += de->rec_len;
	}
	u32 len = (u32)strlen(name), used = ext2_rec_len(de->name_len);
	bool ok = de->rec_len >= used + ext2_rec_len(len);
	if (ok) {
		auto *add = reinterpret_cast<ext2_dir_entry *>(bh->b_data + at + used);
		add->rec_len = (u16)(de->rec_len - used);
		de->rec_len = (u16)used;
		add->inode = ino;
		add->name_len = (u8)len;
		add->file_type = type;
		memcpy(add->name, name, len);
		mark_buffer_dirty(bh);
	}
	brelse(bh);
	return ok;
}

// A block of a file through its preallocation, as the block mapper takes them (only regular
// files preallocate).
u32 take_block(inode *i, u32 goal, int *err)
{
	ext2_inode_state *ei = EXT2_I(i);
	if (!S_ISREG(i->i_mode))
		return ext2_new_block(i, goal, nullptr, nullptr, err);
	if (ei->i_prealloc_count && goal == ei->i_prealloc_block) {
		ei->i_prealloc_count--;
		return ei->i_prealloc_block++;
	}
	test_discard_prealloc(i);
	return ext2_new_block(i, goal, &ei->i_prealloc_count, &ei->i_prealloc_block, err);
}

// A directory and a file of 20 blocks in it, made through the allocators and linked into the
// root; what they do not use of their preallocation goes back. The host checks the image with
// e2fsck -fn and the file's block count with debugfs.
KTEST(ext2_allocations_that_stay_make_a_sound_filesystem)
{
	KT_EXPECT(test_mount(alloc4));
	inode *root = root_dir();
	int err = 0;
	inode *d = ext2_new_inode(root, S_IFDIR | 0755);
	KT_EXPECT(!is_err(d));
	if (is_err(d)) {
		test_umount();
		return;
	}
	u32 group_start = EXT2_I(d)->i_block_group * sbi()->s_blocks_per_group + 1;
	u32 dblock = take_block(d, group_start, &err);
	KT_EXPECT(dblock && !err);
	EXT2_I(d)->i_data[0] = dblock;
	d->i_size = disk_block;
	d->i_nlink = 2;
	buffer_head *bh = getblk(e2_dev, (int)dblock, disk_block);
	memset(bh->b_data, 0, disk_block);
	auto *dot = reinterpret_cast<ext2_dir_entry *>(bh->b_data);
	*dot = {d->i_ino, 12, 1, EXT2_FT_DIR, "."};
	auto *dotdot = reinterpret_cast<ext2_dir_entry *>(bh->b_data + 12);
	*dotdot = {EXT2_ROOT_INO, disk_block - 12, 2, EXT2_FT_DIR, ".."};
	set_buffer_bit(bh, bh_uptodate);
	mark_buffer_dirty(bh);
	brelse(bh);

	inode *f = ext2_new_inode(d, S_IFREG | 0644);
	KT_EXPECT(!is_err(f) && EXT2_I(f)->i_block_group == EXT2_I(d)->i_block_group);
	if (is_err(f)) {
		test_umount();
		return;
	}
	u32 goal = dblock + 1;
	for (int k = 0; k < EXT2_NDIR_BLOCKS; k++) {
		u32 b = take_block(f, goal, &err);
		KT_EXPECT(b && !err);
		EXT2_I(f)->i_data[k] = b;
		goal = b + 1;
	}
	// Twelve blocks in a row after the directory's, from two preallocation windows.
	for (int k = 0; k < EXT2_NDIR_BLOCKS; k++)
		KT_EXPECT_EQ(EXT2_I(f)->i_data[k], dblock + 1 + k);
	KT_EXPECT_EQ(EXT2_I(f)->i_prealloc_count, 4u);
	f->i_size = EXT2_NDIR_BLOCKS * disk_block;

	// The names, and the root's link from the new directory's "..".
	buffer_head *rbh;
	ext2_inode *raw_root = disk_inode(EXT2_ROOT_INO, &rbh);
	KT_EXPECT(add_dir_entry(raw_root->i_block[0], d->i_ino, "kept", EXT2_FT_DIR));
	KT_EXPECT(add_dir_entry(dblock, f->i_ino, "data", EXT2_FT_REG_FILE));
	raw_root->i_links_count++;
	mark_buffer_dirty(rbh);
	brelse(rbh);

	// The last references: the unused preallocation goes back, the inodes are written.
	u32 free_before_put = sb_free_blocks();
	iput(f);
	KT_EXPECT_EQ(sb_free_blocks(), free_before_put + 4);
	iput(d);
	iput(root);
	printk(KERN_INFO "e2img alloc4-kept expect blockcount /kept/data %u\n",
	       2u * EXT2_NDIR_BLOCKS);
	printk(KERN_INFO "e2img alloc4-kept expect blockcount /kept 2\n");
	test_umount("alloc4-kept");
}

} // namespace
