// The arithmetic of the ext2 format, kept free of kernel state so that the host can check it
// against images the host's own tools write: the superblock sanity check the mount runs before
// any on-disk field becomes a shift count or a divisor, the geometry it derives, the block map's
// paths, directory-record rules, and where an inode, a block or a group descriptor lives.
#pragma once

#include <tavro/ext2_fs.h>

// --- the superblock and the geometry it implies ----------------------------------------------

// What a sane superblock implies. Every field is derived once by ext2_check_super; the mount
// copies what it keeps into its own state.
struct ext2_geometry {
	u32 block_size;
	u32 block_size_bits;     // log2 block size, 10 to 12
	u32 addr_per_block_bits; // log2(block size / 4): block numbers per indirect block
	u32 desc_per_block;      // block size / 32
	u32 desc_per_block_bits;
	u32 inode_size;          // 128
	u32 first_ino;           // first non-reserved inode
	u32 inodes_per_block;
	u32 itb_per_group;       // inode-table blocks per group
	u32 inodes_count;
	u32 blocks_count;
	u32 first_data_block;
	u32 blocks_per_group;
	u32 inodes_per_group;
	u32 groups_count;
	u32 desc_blocks;         // blocks of the group-descriptor table
	u32 sb_block;            // the file-system block that holds the superblock
};

// Why a superblock is refused, in the order the checks run.
enum ext2_sb_fault {
	EXT2_SB_SANE,
	EXT2_SB_LOG_BLOCK_SIZE,        // block size above 4096: not a shift count the code can use
	EXT2_SB_INODE_SIZE,            // revision 1 inode size other than 128
	EXT2_SB_NO_FRAGMENTS,          // fragment size 0 (the shift leaves nothing): no ext2 at all
	EXT2_SB_FRAG_SIZE,             // fragment size differs from the block size
	EXT2_SB_NO_BLOCKS_PER_GROUP,
	EXT2_SB_BLOCKS_PER_GROUP,      // more than one bitmap block can describe
	EXT2_SB_FRAGS_PER_GROUP,
	EXT2_SB_NO_INODES_PER_GROUP,
	EXT2_SB_INODES_PER_GROUP,
	EXT2_SB_INODES_PER_GROUP_ALIGN, // not a whole number of inode-table blocks
	EXT2_SB_FIRST_DATA_BLOCK,      // group 0 would start at or past the last block
	EXT2_SB_DESCRIPTORS,           // the descriptor table runs past the end
	EXT2_SB_FAULTS
};

// The fault and the two numbers its message reports (value, and the bound it broke).
struct ext2_sb_verdict {
	ext2_sb_fault fault;
	u32 value;
	u32 limit;
};

// Checks the superblock found at sb_kib x 1024 bytes (the mount option "sb", 1 by default) on a
// device of device_kib KiB (0 when the device's size is not known: the descriptor table is then
// bounded by the block count alone). Only the geometry is judged: magic, features and revision
// are the mount's own steps. The mount runs it on the first copy it reads, before it takes the
// block size from the superblock, and refuses with ext2_sb_refusal_text's message; the copy it
// reads again at the filesystem's block size holds the same fields. A sane superblock fills
// *geo, when given; a refused one leaves it untouched.
ext2_sb_verdict ext2_check_super(const ext2_super_block *es, u32 sb_kib, u32 device_kib,
                                 ext2_geometry *geo);

// The refusal's message for the device named `device`, as the mount prints it; returns the
// length snprintf reports. Nothing is written for a sane verdict (result 0).
int ext2_sb_refusal_text(char *buf, size_t size, const ext2_sb_verdict &v, const char *device);

// The largest file for log2 block size `bits`: what the block map reaches, bounded by the
// allocated-space field's 2^32 sectors.
u64 ext2_max_size(int bits);

// --- the block map ---------------------------------------------------------------------------

enum ext2_path_fault {
	EXT2_PATH_MAPPED,
	EXT2_PATH_NEGATIVE, // a file block below 0
	EXT2_PATH_TOO_BIG,  // past the triple-indirect range
};

// The warnings the block mapper gives for the two faults, under the function name
// EXT2_PATH_WARN_FUNCTION.
#define EXT2_PATH_WARN_FUNCTION "ext2_block_to_path"
#define EXT2_PATH_NEGATIVE_TEXT "block < 0"
#define EXT2_PATH_TOO_BIG_TEXT "block > big"

// The path to file block `block` with 2^addr_per_block_bits entries per indirect block:
// offsets[0] is the pointer index in the inode (0-14), each further offset the entry in the
// next indirect block. Returns the depth (1 direct, 2 single, 3 double, 4 triple indirect), or
// 0 with the fault in *fault (which is EXT2_PATH_MAPPED for a depth above 0).
int ext2_map_path(u32 addr_per_block_bits, s32 block, u32 offsets[4], ext2_path_fault *fault);

// --- directory records -----------------------------------------------------------------------

// The minimal record for a name of name_len bytes; 12 is the smallest record.
constexpr u32 ext2_rec_len(u32 name_len)
{
	return (name_len + EXT2_DIR_ENTRY_HEADER + EXT2_DIR_ROUND) & ~(u32)EXT2_DIR_ROUND;
}
#define EXT2_DIR_REC_MIN ext2_rec_len(1)
static_assert(EXT2_DIR_REC_MIN == 12);

// A record's faults, tested in this order.
enum ext2_dirent_fault {
	EXT2_DIRENT_SOUND,
	EXT2_DIRENT_SHORT,          // record length below 12
	EXT2_DIRENT_UNALIGNED,      // record length not a multiple of 4
	EXT2_DIRENT_NAME_TOO_LONG,  // record length below rec_len(name length)
	EXT2_DIRENT_ACROSS_CHUNKS,  // first and last byte in different chunks
	EXT2_DIRENT_INODE_BOUNDS,   // inode number above the inode count
	EXT2_DIRENT_FAULTS
};

// The reason each fault is reported with (none for EXT2_DIRENT_SOUND).
extern const char *const ext2_dirent_fault_text[EXT2_DIRENT_FAULTS];

// The directory check's reports, under the function name "ext2_check_page".
#define EXT2_DIR_BAD_ENTRY_FMT \
	"bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d"
#define EXT2_DIR_SPANS_FMT "entry in directory #%lu spans the page boundaryoffset=%lu, inode=%lu"
#define EXT2_DIR_SIZE_FMT "size of directory #%lu is not a multiple of chunk size"

// Judges the record at byte `offset` of a directory page (the chunks are chunk_size bytes, a
// power of two, and start at page offsets that are multiples of it).
ext2_dirent_fault ext2_check_dirent(u32 offset, u32 rec_len, u32 name_len, u32 inode,
                                    u32 chunk_size, u32 inodes_count);

// The walk over the records of one directory page up to `limit` bytes (4096, or where the
// directory ends in its last page; a multiple of the chunk size). It visits every record that
// starts no later than limit - 12. fault names the first bad record, at `offset`; a walk whose
// records are sound but stop short of the limit has `spans` set, with `offset` where the walk
// stopped. A sound page has neither, and offset == limit.
struct ext2_dir_walk {
	ext2_dirent_fault fault;
	bool spans;
	u32 offset;
};
ext2_dir_walk ext2_check_dir_records(const u8 *page, u32 limit, u32 chunk_size, u32 inodes_count);

// --- groups, bitmaps and tables --------------------------------------------------------------

// Inode `ino` (1 to the inode count): its group, its index there (also its inode-bitmap bit),
// and the block of the inode table and the byte in it that hold it.
struct ext2_inode_place {
	u32 group;
	u32 index;
	u32 table_block; // blocks from the start of the group's inode table
	u32 offset;      // bytes into that block
};
ext2_inode_place ext2_inode_location(const ext2_geometry &g, u32 ino);

// The inode that bit `bit` of group `group`'s inode bitmap stands for.
inline u32 ext2_inode_of_bit(const ext2_geometry &g, u32 group, u32 bit)
{
	return group * g.inodes_per_group + bit + 1;
}

// Block `block` (first data block to block count - 1): its group and its block-bitmap bit.
struct ext2_block_place {
	u32 group;
	u32 bit;
};
ext2_block_place ext2_block_location(const ext2_geometry &g, u32 block);

// The first block of group `group`.
inline u32 ext2_group_first_block(const ext2_geometry &g, u32 group)
{
	return g.first_data_block + group * g.blocks_per_group;
}

// Where group `group`'s descriptor lives: descriptor-table block `table_block` (the disk block
// `disk_block`), at byte `offset` of it.
struct ext2_desc_place {
	u32 table_block;
	u32 disk_block;
	u32 offset;
};
ext2_desc_place ext2_desc_location(const ext2_geometry &g, u32 group);

// Inode numbers the code accepts: reading takes 2, 3, 4 and the non-reserved ones; writing 2
// and the non-reserved ones; allocation and freeing only the non-reserved ones.
bool ext2_ino_readable(const ext2_geometry &g, u32 ino);
bool ext2_ino_writable(const ext2_geometry &g, u32 ino);
bool ext2_ino_allocatable(const ext2_geometry &g, u32 ino);

// 1 if group `group` holds a superblock copy under the sparse rule: groups 0 and 1 and the
// powers of 3, 5 and 7.
int ext2_group_sparse(u32 group);

// Bit `bit` of a bitmap block: bit (bit % 8) of byte bit / 8.
inline bool ext2_test_bit(const u8 *bitmap, u32 bit)
{
	return (bitmap[bit >> 3] >> (bit & 7)) & 1;
}
