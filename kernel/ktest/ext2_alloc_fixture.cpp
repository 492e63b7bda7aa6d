// A plain block and inode allocator for the in-kernel ext2 tests, in place of the weak
// stand-ins of kernel/stubs/ext2_alloc.cpp while the filesystem's own allocator is not in the
// kernel: the first free bit from the goal's group on, no preallocation, no reserved blocks,
// every bitmap, descriptor and superblock count kept as e2fsck checks them. When the real
// allocator lands its definitions replace these (this file goes with the stand-ins).
#include <abi/stat.h>
#include <tavro/buffer.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/page.h>
#include <tavro/sched.h>
#include <tavro/time.h>

#include "../filesystems/ext2/ext2.h"

namespace {

ext2_group_desc *desc(super_block *sb, u32 group, buffer_head **bh)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	*bh = sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
	return reinterpret_cast<ext2_group_desc *>((*bh)->b_data) +
	       (group & (sbi->s_desc_per_block - 1));
}

bool test_bit(buffer_head *bh, u32 bit)
{
	return (reinterpret_cast<u8 *>(bh->b_data)[bit >> 3] >> (bit & 7)) & 1;
}

void change_bit(buffer_head *bh, u32 bit, bool set)
{
	u8 &byte = reinterpret_cast<u8 *>(bh->b_data)[bit >> 3];
	byte = set ? (u8)(byte | (1u << (bit & 7))) : (u8)(byte & ~(1u << (bit & 7)));
	mark_buffer_dirty(bh);
}

// Adds delta to a 16-bit descriptor count and a 32-bit superblock count.
void count(super_block *sb, le16 *group_count, buffer_head *gbh, le32 *sb_count, int delta)
{
	*group_count = ext2_cpu_to_le16((u16)(ext2_le16_to_cpu(*group_count) + delta));
	mark_buffer_dirty(gbh);
	if (sb_count) {
		*sb_count = ext2_cpu_to_le32((u32)(ext2_le32_to_cpu(*sb_count) + delta));
		mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
		sb->s_dirt = 1;
	}
}

// The first clear bit of [from, limit) in the bitmap, or limit.
u32 first_clear(buffer_head *bh, u32 from, u32 limit)
{
	while (from < limit && test_bit(bh, from))
		from++;
	return from;
}

} // namespace

u32 ext2_new_block(inode *i, u32 goal, u32 *prealloc_count, u32 *, int *err)
{
	super_block *sb = i->i_sb;
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	u32 first = ext2_le32_to_cpu(es->s_first_data_block);
	u32 blocks = ext2_le32_to_cpu(es->s_blocks_count);
	u32 bpg = sbi->s_blocks_per_group;
	if (prealloc_count)
		*prealloc_count = 0;
	if (goal < first || goal >= blocks)
		goal = first;
	u32 g0 = (goal - first) / bpg;
	// Every group once from the goal's, and the goal's group again from its start.
	for (u32 k = 0; k <= sbi->s_groups_count; k++) {
		u32 g = (g0 + k) % sbi->s_groups_count;
		buffer_head *gbh;
		ext2_group_desc *gdp = desc(sb, g, &gbh);
		if (!gdp->bg_free_blocks_count)
			continue;
		buffer_head *bh = bread(sb->s_dev, (int)ext2_le32_to_cpu(gdp->bg_block_bitmap),
					(int)sb->s_blocksize);
		if (!bh) {
			*err = -EIO;
			return 0;
		}
		u32 limit = blocks - first - g * bpg < bpg ? blocks - first - g * bpg : bpg;
		u32 from = k == 0 ? (goal - first) % bpg : 0;
		u32 bit = first_clear(bh, from, limit);
		if (bit < limit) {
			change_bit(bh, bit, true);
			brelse(bh);
			count(sb, &gdp->bg_free_blocks_count, gbh, &es->s_free_blocks_count, -1);
			i->i_blocks += sb->s_blocksize >> 9;
			*err = 0;
			return first + g * bpg + bit;
		}
		brelse(bh);
	}
	*err = -ENOSPC;
	return 0;
}

void ext2_free_blocks(inode *i, u32 block, u32 n)
{
	super_block *sb = i->i_sb;
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	u32 first = ext2_le32_to_cpu(es->s_first_data_block);
	for (u32 b = block; b < block + n; b++) {
		u32 g = (b - first) / sbi->s_blocks_per_group;
		buffer_head *gbh;
		ext2_group_desc *gdp = desc(sb, g, &gbh);
		buffer_head *bh = bread(sb->s_dev, (int)ext2_le32_to_cpu(gdp->bg_block_bitmap),
					(int)sb->s_blocksize);
		if (!bh)
			continue;
		u32 bit = (b - first) % sbi->s_blocks_per_group;
		if (test_bit(bh, bit)) {
			change_bit(bh, bit, false);
			count(sb, &gdp->bg_free_blocks_count, gbh, &es->s_free_blocks_count, 1);
			i->i_blocks -= sb->s_blocksize >> 9;
		}
		brelse(bh);
	}
}

inode *ext2_new_inode(const inode *dir, int mode)
{
	super_block *sb = dir->i_sb;
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	u32 ipg = sbi->s_inodes_per_group;
	u32 g0 = EXT2_I(const_cast<inode *>(dir))->i_block_group;
	for (u32 k = 0; k < sbi->s_groups_count; k++) {
		u32 g = (g0 + k) % sbi->s_groups_count;
		buffer_head *gbh;
		ext2_group_desc *gdp = desc(sb, g, &gbh);
		if (!gdp->bg_free_inodes_count)
			continue;
		buffer_head *bh = bread(sb->s_dev, (int)ext2_le32_to_cpu(gdp->bg_inode_bitmap),
					(int)sb->s_blocksize);
		if (!bh)
			return err_ptr<inode>(-EIO);
		// Numbers below the first non-reserved inode are never handed out.
		u32 from = g * ipg + 1 < sbi->s_first_ino ? sbi->s_first_ino - 1 - g * ipg : 0;
		u32 bit = first_clear(bh, from, ipg);
		if (bit >= ipg) {
			brelse(bh);
			continue;
		}
		inode *i = new_inode(sb);
		if (!i) {
			brelse(bh);
			return err_ptr<inode>(-ENOMEM);
		}
		change_bit(bh, bit, true);
		brelse(bh);
		count(sb, &gdp->bg_free_inodes_count, gbh, &es->s_free_inodes_count, -1);
		if (S_ISDIR(mode))
			count(sb, &gdp->bg_used_dirs_count, gbh, nullptr, 1);
		i->i_uid = (u32)current->fsuid;
		if (dir->i_mode & S_ISGID) {
			i->i_gid = dir->i_gid;
			if (S_ISDIR(mode))
				mode |= S_ISGID;
		} else {
			i->i_gid = (u32)current->fsgid;
		}
		i->i_mode = (u16)mode;
		i->i_ino = g * ipg + bit + 1;
		i->i_blksize = PAGE_SIZE;
		i->i_blocks = 0;
		i->i_mtime = i->i_atime = i->i_ctime = (u32)xtime.tv_sec;
		ext2_inode_state *ei = EXT2_I(i);
		*ei = {};
		ei->i_flags = EXT2_I(const_cast<inode *>(dir))->i_flags &
			      (S_ISLNK(mode) ? ~(u32)(EXT2_IMMUTABLE_FL | EXT2_APPEND_FL) : ~0u);
		ei->i_block_group = g;
		i->i_generation = ++event;
		insert_inode_hash(i);
		mark_inode_dirty(i);
		return i;
	}
	return err_ptr<inode>(-ENOSPC);
}

void ext2_free_inode(inode *i)
{
	super_block *sb = i->i_sb;
	ext2_mount_info *sbi = EXT2_SB(sb);
	u32 ino = i->i_ino;
	bool is_dir = S_ISDIR(i->i_mode);
	clear_inode(i);
	u32 g = (ino - 1) / sbi->s_inodes_per_group, bit = (ino - 1) % sbi->s_inodes_per_group;
	buffer_head *gbh;
	ext2_group_desc *gdp = desc(sb, g, &gbh);
	buffer_head *bh = bread(sb->s_dev, (int)ext2_le32_to_cpu(gdp->bg_inode_bitmap),
				(int)sb->s_blocksize);
	if (!bh)
		return;
	if (test_bit(bh, bit)) {
		change_bit(bh, bit, false);
		count(sb, &gdp->bg_free_inodes_count, gbh, &sbi->s_es->s_free_inodes_count, 1);
		if (is_dir)
			count(sb, &gdp->bg_used_dirs_count, gbh, nullptr, -1);
	}
	brelse(bh);
}
