// Stand-ins for ext2's block and inode allocation, which is not in the kernel yet: nothing is
// ever allocated (ENOSPC), so nothing is freed; the counts and the group layout are read from
// the superblock as the allocator reads them. A mounted ext2 filesystem can be read and its
// existing blocks rewritten, but no file grows and no name is created.
//
// Weak definitions: the in-kernel tests carry an allocator of their own that replaces these in
// the test image. The work that builds the real allocator deletes both.
#include <tavro/buffer.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/fs.h>

#include "../filesystems/ext2/ext2.h"

#define STANDIN __attribute__((weak))

STANDIN ext2_group_desc *ext2_get_group_desc(super_block *sb, u32 block_group, buffer_head **bh)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	if (block_group >= sbi->s_groups_count)
		return nullptr;
	buffer_head *b = sbi->s_group_desc[block_group >> sbi->s_desc_per_block_bits];
	if (bh)
		*bh = b;
	return reinterpret_cast<ext2_group_desc *>(b->b_data) +
	       (block_group & (sbi->s_desc_per_block - 1));
}

STANDIN u32 ext2_new_block(inode *, u32, u32 *, u32 *, int *err)
{
	*err = -ENOSPC;
	return 0;
}

STANDIN void ext2_free_blocks(inode *, u32, u32) {}

STANDIN u32 ext2_count_free_blocks(super_block *sb)
{
	return ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_free_blocks_count);
}

STANDIN int ext2_bg_has_super(super_block *sb, int group)
{
	if (!(ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_feature_ro_compat) &
	      EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return 1;
	return ext2_group_sparse((u32)group);
}

STANDIN u32 ext2_bg_num_gdb(super_block *sb, int group)
{
	return ext2_bg_has_super(sb, group) ? EXT2_SB(sb)->s_gdb_count : 0;
}

STANDIN u32 ext2_count_free(buffer_head *map, u32 numchars)
{
	u32 sum = 0;
	for (u32 i = 0; i < numchars; i++)
		for (u8 byte = (u8)map->b_data[i], bit = 0; bit < 8; bit++)
			sum += !((byte >> bit) & 1);
	return sum;
}

STANDIN inode *ext2_new_inode(const inode *, int)
{
	return err_ptr<inode>(-ENOSPC);
}

STANDIN void ext2_free_inode(inode *i)
{
	clear_inode(i);
}

STANDIN u32 ext2_count_free_inodes(super_block *sb)
{
	return ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_free_inodes_count);
}
