// The ext2 on-disk format: the superblock, group descriptor, inode and directory-record layouts
// with their constants and feature bits, shared by the ext2 code and the initial RAM disk loader
// (which recognises an image by the superblock's magic).
//
// Every multi-byte field is little-endian on disk. The device and the hosts the unit tests run
// on are little-endian too, so the field accessors below are plain loads and stores; they are
// still used everywhere a field is read or written, so that the byte order is stated at each
// use and a big-endian build fails to compile here instead of misreading every filesystem.
// The records are pinned by static_asserts on their sizes and on every offset the disk fixes.
#pragma once

#include <tavro/types.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the ext2 field accessors assume a little-endian processor");

// On-disk little-endian integers: documentation of the byte order at the declaration.
typedef u16 le16;
typedef u32 le32;

inline u16 ext2_le16_to_cpu(le16 v)
{
	return v;
}
inline u32 ext2_le32_to_cpu(le32 v)
{
	return v;
}
inline le16 ext2_cpu_to_le16(u16 v)
{
	return v;
}
inline le32 ext2_cpu_to_le32(u32 v)
{
	return v;
}

// --- the superblock --------------------------------------------------------------------------

#define EXT2_SUPER_MAGIC 0xEF53
#define EXT2_SUPERBLOCK_OFFSET 1024 // bytes from the start of the device (sb=1)
#define EXT2_SUPERBLOCK_SIZE 1024

#define EXT2_MIN_BLOCK_LOG_SIZE 10 // 1024-byte blocks
#define EXT2_MAX_LOG_BLOCK_FIELD 2 // the largest log block size this system mounts: 4096 bytes
#define EXT2_MIN_BLOCK_SIZE 1024
#define EXT2_MAX_BLOCK_SIZE 4096

// State word.
#define EXT2_VALID_FS 0x0001 // cleanly unmounted
#define EXT2_ERROR_FS 0x0002 // errors detected

// Error behaviour word; any other value continues.
#define EXT2_ERRORS_RO 2
#define EXT2_ERRORS_PANIC 3

// Revision levels.
#define EXT2_GOOD_OLD_REV 0 // fixed inode size and first inode
#define EXT2_DYNAMIC_REV 1
#define EXT2_GOOD_OLD_INODE_SIZE 128
#define EXT2_GOOD_OLD_FIRST_INO 11

// Feature bits. Only FILETYPE is supported among the incompatible ones; the three
// read-only-compatible ones below may be mounted read-write, any other only read-only.
#define EXT2_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT2_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT2_FEATURE_RO_COMPAT_0004 0x0004 // accepted, nothing depends on it
#define EXT2_FEATURE_INCOMPAT_SUPP EXT2_FEATURE_INCOMPAT_FILETYPE
#define EXT2_FEATURE_RO_COMPAT_SUPP 0x0007

// The default preallocation for files when the superblock's byte 204 is 0.
#define EXT2_DEFAULT_PREALLOC_BLOCKS 8

// Fields marked "kept" are not interpreted: they are written back as found.
struct ext2_super_block {
	le32 s_inodes_count;      // upper bound of valid inode numbers
	le32 s_blocks_count;
	le32 s_r_blocks_count;    // kept for the reserved user and group
	le32 s_free_blocks_count;
	le32 s_free_inodes_count;
	le32 s_first_data_block;  // start of group 0
	le32 s_log_block_size;    // log2(block size) - 10; only the low byte is read
	le32 s_log_frag_size;     // log2(fragment size) - 10
	le32 s_blocks_per_group;
	le32 s_frags_per_group;
	le32 s_inodes_per_group;
	le32 s_mtime;             // last mount
	le32 s_wtime;             // last superblock write
	le16 s_mnt_count;
	le16 s_max_mnt_count;     // signed: negative disables the check, 0 becomes 20 at mount
	le16 s_magic;
	le16 s_state;
	le16 s_errors;
	le16 s_kept62;
	le32 s_lastcheck;
	le32 s_checkinterval;     // seconds; 0 disables the check
	le32 s_kept72;
	le32 s_rev_level;
	le16 s_def_resuid;
	le16 s_def_resgid;
	le32 s_first_ino;         // revision 1 only
	le16 s_inode_size;        // revision 1 only
	le16 s_kept90;
	le32 s_feature_compat;
	le32 s_feature_incompat;
	le32 s_feature_ro_compat;
	u8 s_kept104[100];
	u8 s_prealloc_blocks;     // per regular-file allocation; 0 means 8
	u8 s_kept205[819];
};

static_assert(sizeof(ext2_super_block) == EXT2_SUPERBLOCK_SIZE);
static_assert(offsetof(ext2_super_block, s_inodes_count) == 0);
static_assert(offsetof(ext2_super_block, s_blocks_count) == 4);
static_assert(offsetof(ext2_super_block, s_r_blocks_count) == 8);
static_assert(offsetof(ext2_super_block, s_free_blocks_count) == 12);
static_assert(offsetof(ext2_super_block, s_free_inodes_count) == 16);
static_assert(offsetof(ext2_super_block, s_first_data_block) == 20);
static_assert(offsetof(ext2_super_block, s_log_block_size) == 24);
static_assert(offsetof(ext2_super_block, s_log_frag_size) == 28);
static_assert(offsetof(ext2_super_block, s_blocks_per_group) == 32);
static_assert(offsetof(ext2_super_block, s_frags_per_group) == 36);
static_assert(offsetof(ext2_super_block, s_inodes_per_group) == 40);
static_assert(offsetof(ext2_super_block, s_mtime) == 44);
static_assert(offsetof(ext2_super_block, s_wtime) == 48);
static_assert(offsetof(ext2_super_block, s_mnt_count) == 52);
static_assert(offsetof(ext2_super_block, s_max_mnt_count) == 54);
static_assert(offsetof(ext2_super_block, s_magic) == 56);
static_assert(offsetof(ext2_super_block, s_state) == 58);
static_assert(offsetof(ext2_super_block, s_errors) == 60);
static_assert(offsetof(ext2_super_block, s_lastcheck) == 64);
static_assert(offsetof(ext2_super_block, s_checkinterval) == 68);
static_assert(offsetof(ext2_super_block, s_rev_level) == 76);
static_assert(offsetof(ext2_super_block, s_def_resuid) == 80);
static_assert(offsetof(ext2_super_block, s_def_resgid) == 82);
static_assert(offsetof(ext2_super_block, s_first_ino) == 84);
static_assert(offsetof(ext2_super_block, s_inode_size) == 88);
static_assert(offsetof(ext2_super_block, s_feature_compat) == 92);
static_assert(offsetof(ext2_super_block, s_feature_incompat) == 96);
static_assert(offsetof(ext2_super_block, s_feature_ro_compat) == 100);
static_assert(offsetof(ext2_super_block, s_prealloc_blocks) == 204);

// The log block size as the mount reads it: the low byte of the word at 24.
inline u32 ext2_log_block_field(const ext2_super_block *es)
{
	return ext2_le32_to_cpu(es->s_log_block_size) & 0xff;
}

// --- group descriptors -----------------------------------------------------------------------

struct ext2_group_desc {
	le32 bg_block_bitmap; // block number of the group's block bitmap
	le32 bg_inode_bitmap;
	le32 bg_inode_table;  // first block of the group's inode table
	le16 bg_free_blocks_count;
	le16 bg_free_inodes_count;
	le16 bg_used_dirs_count;
	u8 bg_kept18[14];
};

#define EXT2_DESC_SIZE 32
static_assert(sizeof(ext2_group_desc) == EXT2_DESC_SIZE);
static_assert(offsetof(ext2_group_desc, bg_block_bitmap) == 0);
static_assert(offsetof(ext2_group_desc, bg_inode_bitmap) == 4);
static_assert(offsetof(ext2_group_desc, bg_inode_table) == 8);
static_assert(offsetof(ext2_group_desc, bg_free_blocks_count) == 12);
static_assert(offsetof(ext2_group_desc, bg_free_inodes_count) == 14);
static_assert(offsetof(ext2_group_desc, bg_used_dirs_count) == 16);

// --- inodes ----------------------------------------------------------------------------------

#define EXT2_BAD_INO 1
#define EXT2_ROOT_INO 2
// Inodes 3 and 4 may be read but get no operations.
#define EXT2_ACL_IDX_INO 3
#define EXT2_ACL_DATA_INO 4

// Block pointers: 12 direct, then single, double and triple indirect.
#define EXT2_NDIR_BLOCKS 12
#define EXT2_IND_BLOCK 12
#define EXT2_DIND_BLOCK 13
#define EXT2_TIND_BLOCK 14
#define EXT2_N_BLOCKS 15

// Inode flags.
#define EXT2_SYNC_FL 0x00000008
#define EXT2_IMMUTABLE_FL 0x00000010
#define EXT2_APPEND_FL 0x00000020
#define EXT2_NOATIME_FL 0x00000080
#define EXT2_FL_USER_VISIBLE 0x00001FFF    // reported to user space
#define EXT2_FL_USER_MODIFIABLE 0x000000FF // may be changed from user space

// A fast symbolic link keeps its target, with the terminating zero, in the block pointers.
#define EXT2_FAST_LINK_BYTES (EXT2_N_BLOCKS * 4)

struct ext2_inode {
	le16 i_mode;        // file type (0xF000) and permission bits
	le16 i_uid;         // owner, low 16 bits
	le32 i_size;        // bytes, low 32 bits
	le32 i_atime;
	le32 i_ctime;
	le32 i_mtime;
	le32 i_dtime;       // deletion time; 0 while the inode is live
	le16 i_gid;         // group, low 16 bits
	le16 i_links_count;
	le32 i_blocks;      // allocated space in 512-byte units
	le32 i_flags;
	le32 i_kept36;
	le32 i_block[EXT2_N_BLOCKS]; // block map; a device number in [0]; a fast link's target
	le32 i_generation;
	le32 i_file_acl;    // kept
	union {
		le32 i_size_high; // regular files
		le32 i_dir_acl;   // other types: kept
	};
	le32 i_faddr;       // kept
	u8 i_frag;          // kept
	u8 i_fsize;         // kept
	le16 i_kept118;
	le16 i_uid_high;
	le16 i_gid_high;
	le32 i_kept124;
};

static_assert(sizeof(ext2_inode) == EXT2_GOOD_OLD_INODE_SIZE);
static_assert(offsetof(ext2_inode, i_mode) == 0);
static_assert(offsetof(ext2_inode, i_uid) == 2);
static_assert(offsetof(ext2_inode, i_size) == 4);
static_assert(offsetof(ext2_inode, i_atime) == 8);
static_assert(offsetof(ext2_inode, i_ctime) == 12);
static_assert(offsetof(ext2_inode, i_mtime) == 16);
static_assert(offsetof(ext2_inode, i_dtime) == 20);
static_assert(offsetof(ext2_inode, i_gid) == 24);
static_assert(offsetof(ext2_inode, i_links_count) == 26);
static_assert(offsetof(ext2_inode, i_blocks) == 28);
static_assert(offsetof(ext2_inode, i_flags) == 32);
static_assert(offsetof(ext2_inode, i_block) == 40);
static_assert(offsetof(ext2_inode, i_generation) == 100);
static_assert(offsetof(ext2_inode, i_file_acl) == 104);
static_assert(offsetof(ext2_inode, i_size_high) == 108);
static_assert(offsetof(ext2_inode, i_dir_acl) == 108);
static_assert(offsetof(ext2_inode, i_faddr) == 112);
static_assert(offsetof(ext2_inode, i_frag) == 116);
static_assert(offsetof(ext2_inode, i_fsize) == 117);
static_assert(offsetof(ext2_inode, i_uid_high) == 120);
static_assert(offsetof(ext2_inode, i_gid_high) == 122);

// Mode types as the inode stores them.
#define EXT2_S_IFMT 0xF000
#define EXT2_S_IFIFO 0x1000
#define EXT2_S_IFCHR 0x2000
#define EXT2_S_IFDIR 0x4000
#define EXT2_S_IFBLK 0x6000
#define EXT2_S_IFREG 0x8000
#define EXT2_S_IFLNK 0xA000
#define EXT2_S_IFSOCK 0xC000

// --- directory records -----------------------------------------------------------------------

#define EXT2_NAME_LEN 255
#define EXT2_DIR_PAD 4
#define EXT2_DIR_ROUND (EXT2_DIR_PAD - 1)

// One record; only name_len bytes of the name are on disk, and rec_len leads to the next.
struct ext2_dir_entry {
	le32 inode;   // 0 marks a free record
	le16 rec_len;
	u8 name_len;
	u8 file_type; // with EXT2_FEATURE_INCOMPAT_FILETYPE, else 0
	char name[EXT2_NAME_LEN];
};

#define EXT2_DIR_ENTRY_HEADER 8
static_assert(offsetof(ext2_dir_entry, inode) == 0);
static_assert(offsetof(ext2_dir_entry, rec_len) == 4);
static_assert(offsetof(ext2_dir_entry, name_len) == 6);
static_assert(offsetof(ext2_dir_entry, file_type) == 7);
static_assert(offsetof(ext2_dir_entry, name) == EXT2_DIR_ENTRY_HEADER);
// The record covers the longest name rounded up to the record alignment.
static_assert(sizeof(ext2_dir_entry) ==
              ((EXT2_DIR_ENTRY_HEADER + EXT2_NAME_LEN + EXT2_DIR_ROUND) & ~EXT2_DIR_ROUND));

// File-type byte values.
#define EXT2_FT_UNKNOWN 0
#define EXT2_FT_REG_FILE 1
#define EXT2_FT_DIR 2
#define EXT2_FT_CHRDEV 3
#define EXT2_FT_BLKDEV 4
#define EXT2_FT_FIFO 5
#define EXT2_FT_SOCK 6
#define EXT2_FT_SYMLINK 7
#define EXT2_FT_MAX 8

// The file-type byte written for a mode, indexed by mode >> 12.
inline constexpr u8 ext2_type_by_mode[15] = {
	EXT2_FT_UNKNOWN, EXT2_FT_FIFO,    EXT2_FT_CHRDEV,   EXT2_FT_UNKNOWN, EXT2_FT_DIR,
	EXT2_FT_UNKNOWN, EXT2_FT_BLKDEV,  EXT2_FT_UNKNOWN,  EXT2_FT_REG_FILE, EXT2_FT_UNKNOWN,
	EXT2_FT_SYMLINK, EXT2_FT_UNKNOWN, EXT2_FT_SOCK,     EXT2_FT_UNKNOWN, EXT2_FT_UNKNOWN,
};

// The directory-entry type a listing reports for a file-type byte below EXT2_FT_MAX.
inline constexpr u8 ext2_filetype_table[EXT2_FT_MAX] = {0, 8, 4, 2, 6, 1, 12, 10};

// The table lookups with their bounds: mode type 0xF000 has no entry, bytes from 8 report 0.
inline u8 ext2_file_type_of_mode(u32 mode)
{
	u32 i = (mode & EXT2_S_IFMT) >> 12;
	return i < sizeof(ext2_type_by_mode) ? ext2_type_by_mode[i] : EXT2_FT_UNKNOWN;
}
inline u8 ext2_dirent_type(u8 file_type)
{
	return file_type < EXT2_FT_MAX ? ext2_filetype_table[file_type] : 0;
}

// Registers the filesystem type "ext2" (an initcall): 0 or register_filesystem's error.
int init_ext2_fs();
