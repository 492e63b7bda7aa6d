// The ext2 format's arithmetic (see layout.h): the superblock sanity check, the block map's
// paths, the directory-record rules and the places of inodes, blocks and descriptors.
#include "layout.h"

#include <tavro/kernel.h>

// --- the superblock --------------------------------------------------------------------------

namespace {
ext2_sb_verdict refuse(ext2_sb_fault fault, u32 value, u32 limit = 0)
{
	return {fault, value, limit};
}
} // namespace

ext2_sb_verdict ext2_check_super(const ext2_super_block *es, u32 sb_kib, u32 device_kib,
                                 ext2_geometry *geo)
{
	// The log block size is the first shift count the mount takes from the disk; until it is
	// known to be small, nothing is derived from it.
	u32 log_block = ext2_log_block_field(es);
	if (log_block > EXT2_MAX_LOG_BLOCK_FIELD)
		return refuse(EXT2_SB_LOG_BLOCK_SIZE, log_block);
	ext2_geometry g = {};
	g.block_size_bits = EXT2_MIN_BLOCK_LOG_SIZE + log_block;
	g.block_size = 1u << g.block_size_bits;

	if (ext2_le32_to_cpu(es->s_rev_level) == EXT2_GOOD_OLD_REV) {
		g.inode_size = EXT2_GOOD_OLD_INODE_SIZE;
		g.first_ino = EXT2_GOOD_OLD_FIRST_INO;
	} else {
		g.inode_size = ext2_le16_to_cpu(es->s_inode_size);
		g.first_ino = ext2_le32_to_cpu(es->s_first_ino);
		if (g.inode_size != EXT2_GOOD_OLD_INODE_SIZE)
			return refuse(EXT2_SB_INODE_SIZE, g.inode_size);
	}

	// The fragment size is another shift: compare the exponents. One that leaves no fragment
	// size in 32 bits (1024 << 22 and past) is taken as no ext2 superblock at all.
	u32 log_frag = ext2_le32_to_cpu(es->s_log_frag_size);
	if (log_frag >= 22)
		return refuse(EXT2_SB_NO_FRAGMENTS, 0);
	if (log_frag != log_block)
		return refuse(EXT2_SB_FRAG_SIZE, EXT2_MIN_BLOCK_SIZE << log_frag, g.block_size);

	// One bitmap block per group: at most 8 x block size blocks, fragments and inodes.
	u32 bits_per_bitmap = 8 * g.block_size;
	g.blocks_per_group = ext2_le32_to_cpu(es->s_blocks_per_group);
	u32 frags_per_group = ext2_le32_to_cpu(es->s_frags_per_group);
	g.inodes_per_group = ext2_le32_to_cpu(es->s_inodes_per_group);
	if (g.blocks_per_group == 0)
		return refuse(EXT2_SB_NO_BLOCKS_PER_GROUP, 0);
	if (g.blocks_per_group > bits_per_bitmap)
		return refuse(EXT2_SB_BLOCKS_PER_GROUP, g.blocks_per_group, bits_per_bitmap);
	if (frags_per_group > bits_per_bitmap)
		return refuse(EXT2_SB_FRAGS_PER_GROUP, frags_per_group, bits_per_bitmap);
	if (g.inodes_per_group == 0)
		return refuse(EXT2_SB_NO_INODES_PER_GROUP, 0);
	if (g.inodes_per_group > bits_per_bitmap)
		return refuse(EXT2_SB_INODES_PER_GROUP, g.inodes_per_group, bits_per_bitmap);
	g.inodes_per_block = g.block_size / g.inode_size;
	if (g.inodes_per_group % g.inodes_per_block)
		return refuse(EXT2_SB_INODES_PER_GROUP_ALIGN, g.inodes_per_group, g.inodes_per_block);
	g.itb_per_group = g.inodes_per_group / g.inodes_per_block;

	g.inodes_count = ext2_le32_to_cpu(es->s_inodes_count);
	g.blocks_count = ext2_le32_to_cpu(es->s_blocks_count);
	g.first_data_block = ext2_le32_to_cpu(es->s_first_data_block);
	if (g.first_data_block >= g.blocks_count)
		return refuse(EXT2_SB_FIRST_DATA_BLOCK, g.first_data_block, g.blocks_count);

	// The group count rounds up without the sum that could wrap: blocks_count > first block.
	g.groups_count = (g.blocks_count - g.first_data_block - 1) / g.blocks_per_group + 1;
	// 32-byte descriptors and 4-byte block numbers per block.
	static_assert(EXT2_DESC_SIZE == 1 << 5);
	g.desc_per_block = g.block_size / EXT2_DESC_SIZE;
	g.desc_per_block_bits = g.block_size_bits - 5;
	g.addr_per_block_bits = g.block_size_bits - 2;
	g.desc_blocks = (g.groups_count - 1) / g.desc_per_block + 1;

	// The descriptor table follows the superblock's block and must end inside both the
	// filesystem and the device.
	u64 sb_block = ((u64)sb_kib * 1024) >> g.block_size_bits;
	u64 table_end = sb_block + 1 + g.desc_blocks; // first block past the table
	u64 bound = g.blocks_count;
	if (device_kib) {
		u64 device_blocks = ((u64)device_kib * 1024) >> g.block_size_bits;
		if (device_blocks < bound)
			bound = device_blocks;
	}
	if (table_end > bound) {
		u32 last = table_end - 1 > 0xffffffffu ? 0xffffffffu : (u32)(table_end - 1);
		return refuse(EXT2_SB_DESCRIPTORS, last, (u32)bound);
	}
	g.sb_block = (u32)sb_block;

	if (geo)
		*geo = g;
	return refuse(EXT2_SB_SANE, 0);
}

int ext2_sb_refusal_text(char *buf, size_t size, const ext2_sb_verdict &v, const char *device)
{
	unsigned long value = v.value, limit = v.limit;
	switch (v.fault) {
	case EXT2_SB_SANE:
	case EXT2_SB_FAULTS:
		break;
	case EXT2_SB_LOG_BLOCK_SIZE:
		return snprintf(buf, size, "EXT2-fs: %s: log block size %lu too big (at most %d)\n",
		                device, value, EXT2_MAX_LOG_BLOCK_FIELD);
	case EXT2_SB_INODE_SIZE:
		return snprintf(buf, size, "EXT2-fs: unsupported inode size: %d\n", (int)v.value);
	case EXT2_SB_NO_FRAGMENTS:
		return snprintf(buf, size, "VFS: Can't find an ext2 filesystem on dev %s.\n", device);
	case EXT2_SB_FRAG_SIZE:
		return snprintf(buf, size, "EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n",
		                value, limit);
	case EXT2_SB_NO_BLOCKS_PER_GROUP:
		return snprintf(buf, size, "EXT2-fs: %s: no blocks per group\n", device);
	case EXT2_SB_BLOCKS_PER_GROUP:
		return snprintf(buf, size, "EXT2-fs: #blocks per group too big: %lu\n", value);
	case EXT2_SB_FRAGS_PER_GROUP:
		return snprintf(buf, size, "EXT2-fs: #fragments per group too big: %lu\n", value);
	case EXT2_SB_NO_INODES_PER_GROUP:
		return snprintf(buf, size, "EXT2-fs: %s: no inodes per group\n", device);
	case EXT2_SB_INODES_PER_GROUP:
		return snprintf(buf, size, "EXT2-fs: #inodes per group too big: %lu\n", value);
	case EXT2_SB_INODES_PER_GROUP_ALIGN:
		return snprintf(buf, size,
		                "EXT2-fs: %s: #inodes per group %lu not a multiple of #inodes per "
		                "block %lu\n",
		                device, value, limit);
	case EXT2_SB_FIRST_DATA_BLOCK:
		return snprintf(buf, size, "EXT2-fs: %s: first data block %lu not below block count %lu\n",
		                device, value, limit);
	case EXT2_SB_DESCRIPTORS:
		return snprintf(buf, size,
		                "EXT2-fs: %s: group descriptors end at block %lu, past the last "
		                "block %lu\n",
		                device, value, limit ? limit - 1 : 0);
	}
	if (size)
		buf[0] = 0;
	return 0;
}

u64 ext2_max_size(int bits)
{
	// Blocks the map reaches: 12 direct, then P, P^2 and P^3 through the indirect pointers.
	u64 p = 1u << (bits - 2);
	u64 blocks = EXT2_NDIR_BLOCKS + p + p * p + p * p * p;
	u64 mapped = blocks << bits;
	// The allocated-space field counts 512-byte sectors in 32 bits: 2^41 bytes, less a block.
	u64 counted = (1ull << 41) - (1ull << bits);
	return mapped < counted ? mapped : counted;
}

// --- the block map ---------------------------------------------------------------------------

int ext2_map_path(u32 addr_per_block_bits, s32 block, u32 offsets[4], ext2_path_fault *fault)
{
	const u32 p = addr_per_block_bits;
	const u32 per_block = 1u << p;
	*fault = EXT2_PATH_MAPPED;
	if (block < 0) {
		*fault = EXT2_PATH_NEGATIVE;
		return 0;
	}
	u32 b = (u32)block;
	if (b < EXT2_NDIR_BLOCKS) {
		offsets[0] = b;
		return 1;
	}
	b -= EXT2_NDIR_BLOCKS;
	if (b < per_block) {
		offsets[0] = EXT2_IND_BLOCK;
		offsets[1] = b;
		return 2;
	}
	b -= per_block;
	if ((b >> p) < per_block) {
		offsets[0] = EXT2_DIND_BLOCK;
		offsets[1] = b >> p;
		offsets[2] = b & (per_block - 1);
		return 3;
	}
	b -= per_block << p;
	if ((b >> 2 * p) < per_block) {
		offsets[0] = EXT2_TIND_BLOCK;
		offsets[1] = b >> 2 * p;
		offsets[2] = (b >> p) & (per_block - 1);
		offsets[3] = b & (per_block - 1);
		return 4;
	}
	*fault = EXT2_PATH_TOO_BIG;
	return 0;
}

// --- directory records -----------------------------------------------------------------------

const char *const ext2_dirent_fault_text[EXT2_DIRENT_FAULTS] = {
	nullptr,
	"rec_len is smaller than minimal",
	"unaligned directory entry",
	"rec_len is too small for name_len",
	"directory entry across blocks",
	"inode out of bounds",
};

ext2_dirent_fault ext2_check_dirent(u32 offset, u32 rec_len, u32 name_len, u32 inode,
                                    u32 chunk_size, u32 inodes_count)
{
	if (rec_len < EXT2_DIR_REC_MIN)
		return EXT2_DIRENT_SHORT;
	if (rec_len & EXT2_DIR_ROUND)
		return EXT2_DIRENT_UNALIGNED;
	if (rec_len < ext2_rec_len(name_len))
		return EXT2_DIRENT_NAME_TOO_LONG;
	if (((offset ^ (offset + rec_len - 1)) & ~(chunk_size - 1)) != 0)
		return EXT2_DIRENT_ACROSS_CHUNKS;
	if (inode > inodes_count)
		return EXT2_DIRENT_INODE_BOUNDS;
	return EXT2_DIRENT_SOUND;
}

ext2_dir_walk ext2_check_dir_records(const u8 *page, u32 limit, u32 chunk_size, u32 inodes_count)
{
	u32 offset = 0;
	// Every record read starts on a multiple of 4 (each length passed the alignment test),
	// so its header can be read in place.
	while (limit >= EXT2_DIR_REC_MIN && offset <= limit - EXT2_DIR_REC_MIN) {
		const ext2_dir_entry *de = (const ext2_dir_entry *)(page + offset);
		u32 rec_len = ext2_le16_to_cpu(de->rec_len);
		ext2_dirent_fault f = ext2_check_dirent(offset, rec_len, de->name_len,
		                                        ext2_le32_to_cpu(de->inode), chunk_size,
		                                        inodes_count);
		if (f != EXT2_DIRENT_SOUND)
			return {f, false, offset};
		offset += rec_len;
	}
	return {EXT2_DIRENT_SOUND, offset != limit, offset};
}

// --- groups, bitmaps and tables --------------------------------------------------------------

ext2_inode_place ext2_inode_location(const ext2_geometry &g, u32 ino)
{
	ext2_inode_place at;
	at.group = (ino - 1) / g.inodes_per_group;
	at.index = (ino - 1) % g.inodes_per_group;
	u32 byte = at.index * g.inode_size;
	at.table_block = byte >> g.block_size_bits;
	at.offset = byte & (g.block_size - 1);
	return at;
}

ext2_block_place ext2_block_location(const ext2_geometry &g, u32 block)
{
	return {(block - g.first_data_block) / g.blocks_per_group,
	        (block - g.first_data_block) % g.blocks_per_group};
}

ext2_desc_place ext2_desc_location(const ext2_geometry &g, u32 group)
{
	u32 table_block = group >> g.desc_per_block_bits;
	return {table_block, g.sb_block + 1 + table_block,
	        (group & (g.desc_per_block - 1)) * EXT2_DESC_SIZE};
}

// Numbers past the inode count are refused whatever they are, the root's included.
bool ext2_ino_readable(const ext2_geometry &g, u32 ino)
{
	if (ino == EXT2_ROOT_INO || ino == EXT2_ACL_IDX_INO || ino == EXT2_ACL_DATA_INO)
		return ino <= g.inodes_count;
	return ext2_ino_allocatable(g, ino);
}

bool ext2_ino_writable(const ext2_geometry &g, u32 ino)
{
	if (ino == EXT2_ROOT_INO)
		return ino <= g.inodes_count;
	return ext2_ino_allocatable(g, ino);
}

bool ext2_ino_allocatable(const ext2_geometry &g, u32 ino)
{
	return ino >= g.first_ino && ino >= 1 && ino <= g.inodes_count;
}

int ext2_group_sparse(u32 group)
{
	if (group <= 1)
		return 1;
	static const u32 bases[] = {3, 5, 7};
	for (u32 base : bases) {
		u32 n = group;
		while (n % base == 0)
			n /= base;
		if (n == 1)
			return 1;
	}
	return 0;
}
