// ext2 free-space bookkeeping: group descriptors, the cache of loaded block bitmaps, allocation
// of one block near a goal (with preallocation of the blocks after it), freeing of block runs,
// and the groups that hold superblock copies. Every change runs under the superblock lock, so
// that a group's bitmap, its descriptor count and the superblock count move together.
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/semaphore.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/user.h>

#include "alloc.h"
#include "ext2.h"

ext2_group_desc *ext2_get_group_desc(super_block *sb, u32 block_group, buffer_head **bh)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	if (block_group >= sbi->s_groups_count) {
		ext2_error(sb, "ext2_get_group_desc",
			   "block_group >= groups_count - block_group = %d, groups_count = %lu",
			   (int)block_group, (unsigned long)sbi->s_groups_count);
		return nullptr;
	}
	u32 table_block = block_group >> sbi->s_desc_per_block_bits;
	u32 desc = block_group & (sbi->s_desc_per_block - 1);
	buffer_head *table = sbi->s_group_desc[table_block];
	if (!table) {
		ext2_error(sb, "ext2_get_group_desc",
			   "Group descriptor not loaded - "
			   "block_group = %d, group_desc = %lu, desc = %lu",
			   (int)block_group, (unsigned long)table_block, (unsigned long)desc);
		return nullptr;
	}
	if (bh)
		*bh = table;
	return reinterpret_cast<ext2_group_desc *>(table->b_data) + desc;
}

// --- the block-bitmap cache ----------------------------------------------------------------------

// Reads group block_group's bitmap into slot `slot`; the slot remembers a failed read as a
// slot without buffer.
static int read_block_bitmap(super_block *sb, u32 block_group, u32 slot)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	buffer_head *bh = nullptr;
	int result = -EIO;
	ext2_group_desc *gdp = ext2_get_group_desc(sb, block_group, nullptr);
	if (gdp) {
		u32 block = ext2_le32_to_cpu(gdp->bg_block_bitmap);
		bh = bread(sb->s_dev, (int)block, (int)sb->s_blocksize);
		if (bh)
			result = 0;
		else
			ext2_error(
				sb, "read_block_bitmap",
				"Cannot read block bitmap - block_group = %d, block_bitmap = %lu",
				(int)block_group, (unsigned long)block);
	}
	sbi->s_block_bitmap_number[slot] = block_group;
	sbi->s_block_bitmap[slot] = bh;
	return result;
}

// The slot of group block_group's bitmap, loading it when needed: with at most 8 groups slot g
// is group g's; with more the slots are kept in most-recently-used order and the least recently
// used bitmap leaves when a ninth is needed.
static int __load_block_bitmap(super_block *sb, u32 block_group)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	if (block_group >= sbi->s_groups_count)
		ext2_panic(sb, "load_block_bitmap",
			   "block_group >= groups_count - block_group = %d, groups_count = %lu",
			   (int)block_group, (unsigned long)sbi->s_groups_count);

	if (sbi->s_groups_count <= EXT2_MAX_GROUP_LOADED) {
		buffer_head *bh = sbi->s_block_bitmap[block_group];
		if (bh) {
			if (sbi->s_block_bitmap_number[block_group] == block_group)
				return (int)block_group;
			ext2_error(sb, "__load_block_bitmap", "block_group != block_bitmap_number");
			// The slot's buffer is someone else's: it is dropped before the read replaces it.
			brelse(bh);
			sbi->s_block_bitmap[block_group] = nullptr;
		}
		int result = read_block_bitmap(sb, block_group, block_group);
		return result < 0 ? result : (int)block_group;
	}

	buffer_head *evicted;
	bool found = ext2_cache_promote(sbi->s_block_bitmap_number, sbi->s_block_bitmap,
					&sbi->s_loaded_block_bitmaps, block_group, &evicted);
	brelse(evicted);
	// Found with a buffer: done. Not found, or a remembered failed read: read it now.
	if (found && sbi->s_block_bitmap[0])
		return 0;
	int result = read_block_bitmap(sb, block_group, 0);
	return result < 0 ? result : 0;
}

// The step every caller takes before touching a group's block bitmap: its slot, or -EIO.
static int load_block_bitmap(super_block *sb, u32 block_group)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	if (sbi->s_loaded_block_bitmaps > 0 && sbi->s_block_bitmap_number[0] == block_group &&
	    sbi->s_block_bitmap[0])
		return 0;
	if (sbi->s_groups_count <= EXT2_MAX_GROUP_LOADED &&
	    sbi->s_block_bitmap_number[block_group] == block_group &&
	    sbi->s_block_bitmap[block_group])
		return (int)block_group;
	int slot = __load_block_bitmap(sb, block_group);
	if (slot < 0)
		return slot;
	if (!sbi->s_block_bitmap[slot])
		return -EIO;
	return slot;
}

// --- charges and bits ---------------------------------------------------------------------------

// Every block given to an inode counts in its allocated space, in 512-byte units.
static void charge_block(inode *i, int blocks)
{
	i->i_blocks += (u32)blocks * (i->i_sb->s_blocksize >> 9);
	mark_inode_dirty(i);
}

static bool test_and_set_map_bit(buffer_head *bh, u32 bit)
{
	irq_guard g;
	return ext2_set_bit(reinterpret_cast<u8 *>(bh->b_data), bit);
}

static bool test_and_clear_map_bit(buffer_head *bh, u32 bit)
{
	irq_guard g;
	return ext2_clear_bit(reinterpret_cast<u8 *>(bh->b_data), bit);
}

// On a synchronous filesystem a changed bitmap goes to the disk before the call returns.
static void bitmap_changed(super_block *sb, buffer_head *bh)
{
	mark_buffer_dirty(bh);
	if (sb->s_flags & MS_SYNCHRONOUS) {
		ll_rw_block(1, 1, &bh);
		wait_on_buffer(bh);
	}
}

static void add_free_blocks(ext2_group_desc *gdp, ext2_super_block *es, int n)
{
	gdp->bg_free_blocks_count =
		ext2_cpu_to_le16((u16)(ext2_le16_to_cpu(gdp->bg_free_blocks_count) + n));
	es->s_free_blocks_count = ext2_cpu_to_le32(ext2_le32_to_cpu(es->s_free_blocks_count) + n);
}

// When the free blocks are down to the reserve, only the reserved user, members of the reserved
// group and holders of the resource capability may take more.
static bool may_use_reserve(ext2_mount_info *sbi)
{
	if (sbi->s_resuid == (u32)current->fsuid)
		return true;
	if (sbi->s_resgid != 0 && in_group_p((int)sbi->s_resgid))
		return true;
	return capable(CAP_SYS_RESOURCE);
}

// Whether block b is one of group g's bitmaps or lies in its inode table.
static bool in_system_zone(ext2_mount_info *sbi, const ext2_group_desc *gdp, u32 b)
{
	u32 table = ext2_le32_to_cpu(gdp->bg_inode_table);
	return b == ext2_le32_to_cpu(gdp->bg_block_bitmap) ||
	       b == ext2_le32_to_cpu(gdp->bg_inode_bitmap) ||
	       (b >= table && b - table < sbi->s_itb_per_group);
}

// --- allocation ----------------------------------------------------------------------------------

u32 ext2_new_block(inode *i, u32 goal, u32 *prealloc_count, u32 *prealloc_block, int *err)
{
	*err = -ENOSPC;
	super_block *sb = i->i_sb;
	if (!sb) {
		printk("ext2_new_block: nonexistent device");
		return 0;
	}
	semaphore_guard lock(&sb->s_lock);
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	u32 first = ext2_le32_to_cpu(es->s_first_data_block);
	u32 bpg = sbi->s_blocks_per_group;

	if (ext2_le32_to_cpu(es->s_free_blocks_count) <= ext2_le32_to_cpu(es->s_r_blocks_count) &&
	    !may_use_reserve(sbi))
		return 0;

	for (;;) {
		u32 blocks_count = ext2_le32_to_cpu(es->s_blocks_count);
		if (goal < first || goal >= blocks_count)
			goal = first;
		u32 group = (goal - first) / bpg;
		buffer_head *gdb;
		ext2_group_desc *gdp = ext2_get_group_desc(sb, group, &gdb);
		if (!gdp) {
			*err = -EIO;
			return 0;
		}

		// The goal's own group first, near the goal.
		int bit = -1;
		buffer_head *bh = nullptr;
		if (ext2_le16_to_cpu(gdp->bg_free_blocks_count) > 0) {
			int slot = load_block_bitmap(sb, group);
			if (slot < 0) {
				*err = -EIO;
				return 0;
			}
			bh = sbi->s_block_bitmap[slot];
			bit = ext2_goal_bit(reinterpret_cast<u8 *>(bh->b_data), bpg,
					    (goal - first) % bpg);
		}

		// Then the first other group with free blocks, the goal's group coming last.
		if (bit < 0) {
			u32 k;
			for (k = 0; k < sbi->s_groups_count; k++) {
				if (++group >= sbi->s_groups_count)
					group = 0;
				gdp = ext2_get_group_desc(sb, group, &gdb);
				if (!gdp) {
					*err = -EIO;
					return 0;
				}
				if (ext2_le16_to_cpu(gdp->bg_free_blocks_count) > 0)
					break;
			}
			if (k >= sbi->s_groups_count)
				return 0;
			int slot = load_block_bitmap(sb, group);
			if (slot < 0) {
				*err = -EIO;
				return 0;
			}
			bh = sbi->s_block_bitmap[slot];
			bit = ext2_group_bit(reinterpret_cast<u8 *>(bh->b_data), bpg);
			if (bit < 0) {
				ext2_error(sb, "ext2_new_block",
					   "Free blocks count corrupted for block group %d",
					   (int)group);
				return 0;
			}
		}

		u32 j = (u32)bit;
		charge_block(i, 1);
		u32 b = j + group * bpg + first;
		if (in_system_zone(sbi, gdp, b))
			ext2_error(sb, "ext2_new_block",
				   "Allocating block in system zone - block = %u", b);
		if (test_and_set_map_bit(bh, j)) {
			ext2_warning(sb, "ext2_new_block", "bit already set for block %d", (int)j);
			charge_block(i, -1);
			continue;
		}

		// Preallocation: the blocks after b in the same group, while they are free.
		u32 preallocated = 0;
		if (prealloc_count && !*prealloc_count) {
			u32 limit = es->s_prealloc_blocks ? es->s_prealloc_blocks
							  : EXT2_DEFAULT_PREALLOC_BLOCKS;
			*prealloc_block = b + 1;
			for (u32 k = 1; k < limit && j + k < bpg; k++) {
				charge_block(i, 1);
				if (test_and_set_map_bit(bh, j + k)) {
					charge_block(i, -1);
					break;
				}
				preallocated++;
			}
			*prealloc_count = preallocated;
			add_free_blocks(gdp, es, -(int)preallocated);
			mark_buffer_dirty(gdb);
			mark_buffer_dirty(sbi->s_sbh);
		}

		bitmap_changed(sb, bh);

		if (b >= blocks_count) {
			ext2_error(sb, "ext2_new_block",
				   "block(%d) >= blocks count(%d) - block_group = %d, es == %p ",
				   (int)b, (int)blocks_count, (int)group, (void *)es);
			// Nothing of this call stays taken: the bits, the charges and the counts go back.
			for (u32 k = 0; k <= preallocated; k++)
				test_and_clear_map_bit(bh, j + k);
			charge_block(i, -(int)(1 + preallocated));
			if (preallocated) {
				add_free_blocks(gdp, es, (int)preallocated);
				*prealloc_count = 0;
			}
			bitmap_changed(sb, bh);
			return 0;
		}

		add_free_blocks(gdp, es, -1);
		mark_buffer_dirty(gdb);
		mark_buffer_dirty(sbi->s_sbh);
		sb->s_dirt = 1;
		*err = 0;
		return b;
	}
}

// --- freeing -------------------------------------------------------------------------------------

void ext2_free_blocks(inode *i, u32 block, u32 count)
{
	super_block *sb = i->i_sb;
	if (!sb) {
		printk("ext2_free_blocks: nonexistent device");
		return;
	}
	semaphore_guard lock(&sb->s_lock);
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	u32 first = ext2_le32_to_cpu(es->s_first_data_block);
	u32 blocks_count = ext2_le32_to_cpu(es->s_blocks_count);
	// Compared without forming block + count, which may pass 2^32.
	if (block < first || block > blocks_count || count > blocks_count - block) {
		ext2_error(sb, "ext2_free_blocks",
			   "Freeing blocks not in datazone - block = %lu, count = %lu",
			   (unsigned long)block, (unsigned long)count);
		return;
	}

	u32 per_block = sb->s_blocksize >> 9;
	while (count) {
		u32 group = (block - first) / sbi->s_blocks_per_group;
		u32 bit = (block - first) % sbi->s_blocks_per_group;
		// A run across the group's end is freed in two passes, one per group.
		u32 overflow = 0;
		if (bit + count > sbi->s_blocks_per_group) {
			overflow = bit + count - sbi->s_blocks_per_group;
			count -= overflow;
		}
		int slot = load_block_bitmap(sb, group);
		if (slot < 0)
			return;
		buffer_head *bh = sbi->s_block_bitmap[slot];
		buffer_head *gdb;
		ext2_group_desc *gdp = ext2_get_group_desc(sb, group, &gdb);
		if (!gdp)
			return;

		u32 table = ext2_le32_to_cpu(gdp->bg_inode_table);
		u32 bb = ext2_le32_to_cpu(gdp->bg_block_bitmap);
		u32 ib = ext2_le32_to_cpu(gdp->bg_inode_bitmap);
		u32 last = block + count - 1;
		auto in_table = [&](u32 b) {
			return b >= table && b - table < sbi->s_itb_per_group;
		};
		if ((bb >= block && bb <= last) || (ib >= block && ib <= last) || in_table(block) ||
		    in_table(last))
			ext2_error(sb, "ext2_free_blocks",
				   "Freeing blocks in system zones - Block = %lu, count = %lu",
				   (unsigned long)block, (unsigned long)count);

		for (u32 k = 0; k < count; k++) {
			if (!test_and_clear_map_bit(bh, bit + k)) {
				ext2_error(sb, "ext2_free_blocks",
					   "bit already cleared for block %lu",
					   (unsigned long)(block + k));
				continue;
			}
			i->i_blocks -= per_block;
			mark_inode_dirty(i);
			add_free_blocks(gdp, es, 1);
		}
		mark_buffer_dirty(gdb);
		mark_buffer_dirty(sbi->s_sbh);
		bitmap_changed(sb, bh);
		block += count;
		count = overflow;
	}
	sb->s_dirt = 1;
}

// --- counts and superblock copies ---------------------------------------------------------------

u32 ext2_count_free_blocks(super_block *sb)
{
	return ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_free_blocks_count);
}

int ext2_bg_has_super(super_block *sb, int group)
{
	u32 ro_compat = ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_feature_ro_compat);
	if (!(ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return 1;
	return ext2_group_sparse((u32)group);
}

u32 ext2_bg_num_gdb(super_block *sb, int group)
{
	return ext2_bg_has_super(sb, group) ? EXT2_SB(sb)->s_gdb_count : 0;
}

u32 ext2_count_free(buffer_head *map, u32 numchars)
{
	if (!map)
		return 0;
	return ext2_count_zero_bits(reinterpret_cast<const u8 *>(map->b_data), numchars);
}
