// ext2 inode numbers: the cache of loaded inode bitmaps, the choice of a group for a new inode
// (directories spread over the groups, other inodes near their directory), the set-up of the
// new inode, and the release of a deleted one. Both run under the superblock lock from the
// group choice to the last count change.
#include <abi/stat.h>
#include <asm/irqflags.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/semaphore.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/time.h>

#include "alloc.h"
#include "ext2.h"

// --- the inode-bitmap cache ----------------------------------------------------------------------

static buffer_head *read_inode_bitmap(super_block *sb, u32 block_group)
{
	ext2_group_desc *gdp = ext2_get_group_desc(sb, block_group, nullptr);
	if (!gdp)
		return nullptr;
	u32 block = ext2_le32_to_cpu(gdp->bg_inode_bitmap);
	buffer_head *bh = bread(sb->s_dev, (int)block, (int)sb->s_blocksize);
	if (!bh)
		ext2_error(sb, "read_inode_bitmap",
			   "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %lu",
			   (unsigned long)block_group, (unsigned long)block);
	return bh;
}

// Group block_group's inode bitmap, or -EIO: with at most 8 groups slot g is group g's; with
// more the slots are in most-recently-used order and the oldest leaves for a ninth group.
static buffer_head *load_inode_bitmap(super_block *sb, u32 block_group)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	if (block_group >= sbi->s_groups_count)
		ext2_panic(sb, "load_inode_bitmap",
			   "block_group >= groups_count - block_group = %d, groups_count = %lu",
			   (int)block_group, (unsigned long)sbi->s_groups_count);
	if (sbi->s_loaded_inode_bitmaps > 0 && sbi->s_inode_bitmap_number[0] == block_group &&
	    sbi->s_inode_bitmap[0])
		return sbi->s_inode_bitmap[0];

	buffer_head *bh;
	if (sbi->s_groups_count <= EXT2_MAX_GROUP_LOADED) {
		bh = sbi->s_inode_bitmap[block_group];
		if (bh) {
			if (sbi->s_inode_bitmap_number[block_group] != block_group)
				ext2_panic(sb, "load_inode_bitmap",
					   "block_group != inode_bitmap_number");
			return bh;
		}
		bh = read_inode_bitmap(sb, block_group);
		sbi->s_inode_bitmap_number[block_group] = block_group;
		sbi->s_inode_bitmap[block_group] = bh;
	} else {
		buffer_head *evicted;
		ext2_cache_promote(sbi->s_inode_bitmap_number, sbi->s_inode_bitmap,
				   &sbi->s_loaded_inode_bitmaps, block_group, &evicted);
		brelse(evicted);
		// Not loaded, or a remembered failed read: read it now.
		bh = sbi->s_inode_bitmap[0];
		if (!bh)
			bh = sbi->s_inode_bitmap[0] = read_inode_bitmap(sb, block_group);
	}
	return bh ? bh : err_ptr<buffer_head>(-EIO);
}

static void bitmap_changed(super_block *sb, buffer_head *bh)
{
	mark_buffer_dirty(bh);
	if (sb->s_flags & MS_SYNCHRONOUS) {
		ll_rw_block(1, 1, &bh);
		wait_on_buffer(bh);
	}
}

static void add_to(le16 *field, int n)
{
	*field = ext2_cpu_to_le16((u16)(ext2_le16_to_cpu(*field) + n));
}

static void add_free_inodes(ext2_super_block *es, int n)
{
	es->s_free_inodes_count = ext2_cpu_to_le32(ext2_le32_to_cpu(es->s_free_inodes_count) + n);
}

// --- choosing a group ----------------------------------------------------------------------------

// The groups' descriptors as the choice rules of alloc.h read them (none when unreadable).
static auto descriptors(super_block *sb)
{
	return [sb](u32 g) -> const ext2_group_desc * {
		return ext2_get_group_desc(sb, g, nullptr);
	};
}

// A new directory's group, its free-inode count already taken down by one and its directory
// count up by one; -1 when no group has a free inode at or above the average.
static int find_group_dir(super_block *sb, u32 parent_group)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	u32 average = ext2_le32_to_cpu(sbi->s_es->s_free_inodes_count) / sbi->s_groups_count;
	int group = ext2_choose_group_dir(sbi->s_groups_count, average, descriptors(sb));
	if (group < 0)
		return -1;
	buffer_head *bh;
	ext2_group_desc *gdp = ext2_get_group_desc(sb, (u32)group, &bh);
	add_to(&gdp->bg_free_inodes_count, -1);
	add_to(&gdp->bg_used_dirs_count, 1);
	mark_buffer_dirty(bh);
	return group;
}

// Any other new inode's group, its free-inode count already taken down by one; -1 when full.
static int find_group_other(super_block *sb, u32 parent_group)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	int group = ext2_choose_group_other(sbi->s_groups_count, parent_group, descriptors(sb));
	if (group < 0)
		return -1;
	buffer_head *bh;
	ext2_group_desc *gdp = ext2_get_group_desc(sb, (u32)group, &bh);
	add_to(&gdp->bg_free_inodes_count, -1);
	mark_buffer_dirty(bh);
	return group;
}

// What a group choice took back: its inode, and for a directory its directory count.
static void undo_group_choice(super_block *sb, u32 group, bool is_dir)
{
	buffer_head *bh;
	ext2_group_desc *gdp = ext2_get_group_desc(sb, group, &bh);
	if (!gdp)
		return;
	add_to(&gdp->bg_free_inodes_count, 1);
	if (is_dir)
		add_to(&gdp->bg_used_dirs_count, -1);
	mark_buffer_dirty(bh);
}

// --- allocation ----------------------------------------------------------------------------------

inode *ext2_new_inode(const inode *dir, int mode)
{
	super_block *sb = dir->i_sb;
	inode *i = get_empty_inode();
	if (!i)
		return err_ptr<inode>(-ENOMEM);
	i->i_sb = sb;
	i->i_dev = sb->s_dev;
	i->i_blkbits = sb->s_blocksize_bits;
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	const ext2_inode_state *dir_state =
		reinterpret_cast<const ext2_inode_state *>(dir->u.bytes);
	bool is_dir = S_ISDIR(mode);
	int err;
	{
		semaphore_guard lock(&sb->s_lock);
		int group;
		u32 bit;
		buffer_head *bh;
		for (;;) {
			group = is_dir ? find_group_dir(sb, dir_state->i_block_group)
				       : find_group_other(sb, dir_state->i_block_group);
			if (group < 0) {
				err = -ENOSPC;
				goto fail;
			}
			bh = load_inode_bitmap(sb, (u32)group);
			if (is_err(bh)) {
				undo_group_choice(sb, (u32)group, is_dir);
				err = -EIO;
				goto fail;
			}
			bit = ext2_find_next_zero_bit(reinterpret_cast<u8 *>(bh->b_data),
						      sbi->s_inodes_per_group, 0);
			if (bit < sbi->s_inodes_per_group)
				break;
			// The descriptor claimed a free inode the bitmap does not have: reported, the
			// group's count set to 0 (and the directory count taken back), another group.
			ext2_error(sb, "ext2_new_inode", "Free inodes count corrupted in group %d",
				   group);
			undo_group_choice(sb, (u32)group, is_dir);
			if (sb->s_flags & MS_RDONLY) {
				err = -ENOSPC;
				goto fail;
			}
			buffer_head *gdb;
			ext2_group_desc *gdp = ext2_get_group_desc(sb, (u32)group, &gdb);
			gdp->bg_free_inodes_count = 0;
			mark_buffer_dirty(gdb);
		}

		{
			irq_guard g;
			ext2_set_bit(reinterpret_cast<u8 *>(bh->b_data), bit);
		}
		bitmap_changed(sb, bh);

		u32 ino = (u32)group * sbi->s_inodes_per_group + bit + 1;
		if (ino < sbi->s_first_ino || ino > ext2_le32_to_cpu(es->s_inodes_count)) {
			ext2_error(sb, "ext2_new_inode",
				   "reserved inode or inode > inodes count - "
				   "block_group = %d,inode=%ld",
				   group, (long)ino);
			// The bit goes back with the counts, so that bitmap and counts still agree.
			{
				irq_guard g;
				ext2_clear_bit(reinterpret_cast<u8 *>(bh->b_data), bit);
			}
			bitmap_changed(sb, bh);
			undo_group_choice(sb, (u32)group, is_dir);
			err = -EIO;
			goto fail;
		}

		add_free_inodes(es, -1);
		mark_buffer_dirty(sbi->s_sbh);
		sb->s_dirt = 1;

		i->i_uid = (u32)current->fsuid;
		if (sbi->s_mount_opt & EXT2_MOUNT_GRPID) {
			i->i_gid = dir->i_gid;
		} else if (dir->i_mode & S_ISGID) {
			i->i_gid = dir->i_gid;
			if (is_dir)
				mode |= S_ISGID;
		} else {
			i->i_gid = (u32)current->fsgid;
		}
		i->i_mode = (u16)mode;
		i->i_ino = ino;
		i->i_blksize = 4096;
		i->i_blocks = 0;
		i->i_mtime = i->i_atime = i->i_ctime = (u32)xtime.tv_sec;
		ext2_inode_state *state = EXT2_I(i);
		state->i_flags = dir_state->i_flags;
		if (S_ISLNK(mode))
			state->i_flags &= ~(EXT2_IMMUTABLE_FL | EXT2_APPEND_FL);
		state->i_block_group = (u32)group;
		if (state->i_flags & EXT2_SYNC_FL)
			i->i_flags |= S_SYNC;
		insert_inode_hash(i);
		i->i_generation = event++;
		mark_inode_dirty(i);
		return i;
	}
fail:
	make_bad_inode(i);
	iput(i);
	return err_ptr<inode>(err);
}

// --- freeing -------------------------------------------------------------------------------------

void ext2_free_inode(inode *i)
{
	super_block *sb = i->i_sb;
	semaphore_guard lock(&sb->s_lock);
	u32 ino = i->i_ino;
	bool is_dir = S_ISDIR(i->i_mode);
	// The inode leaves the cache's view before its number is free for another.
	clear_inode(i);

	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	if (ino < sbi->s_first_ino || ino > ext2_le32_to_cpu(es->s_inodes_count)) {
		ext2_error(sb, "ext2_free_inode", "reserved or nonexistent inode %lu",
			   (unsigned long)ino);
		return;
	}
	u32 group = (ino - 1) / sbi->s_inodes_per_group;
	u32 bit = (ino - 1) % sbi->s_inodes_per_group;
	buffer_head *bh = load_inode_bitmap(sb, group);
	if (is_err(bh))
		return;

	bool was_set;
	{
		irq_guard g;
		was_set = ext2_clear_bit(reinterpret_cast<u8 *>(bh->b_data), bit);
	}
	if (!was_set) {
		ext2_error(sb, "ext2_free_inode", "bit already cleared for inode %lu",
			   (unsigned long)ino);
	} else {
		buffer_head *gdb;
		ext2_group_desc *gdp = ext2_get_group_desc(sb, group, &gdb);
		if (gdp) {
			add_to(&gdp->bg_free_inodes_count, 1);
			if (is_dir)
				add_to(&gdp->bg_used_dirs_count, -1);
			mark_buffer_dirty(gdb);
		}
		add_free_inodes(es, 1);
		mark_buffer_dirty(sbi->s_sbh);
	}
	bitmap_changed(sb, bh);
	sb->s_dirt = 1;
}

u32 ext2_count_free_inodes(super_block *sb)
{
	return ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_free_inodes_count);
}
