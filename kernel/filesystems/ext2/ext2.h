// The ext2 code's own records and the calls between its files: the mount state overlaid on the
// superblock's filesystem part, the inode state overlaid on the inode's, and the entry points of
// mounting (super.cpp), block mapping and inode I/O (inode.cpp), block and inode allocation
// (balloc.cpp, ialloc.cpp), directory pages (dir.cpp) and the name, link and file operations
// (namei.cpp, symlink.cpp, file.cpp, ioctl.cpp).
#pragma once

#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/ext2_fs.h>
#include <tavro/fs.h>
#include <tavro/iobuf.h>

#include "layout.h"

struct page;
struct statfs;

// Bits of the mount-option word.
#define EXT2_MOUNT_CHECK 0x0001
#define EXT2_MOUNT_GRPID 0x0004
#define EXT2_MOUNT_DEBUG 0x0008
#define EXT2_MOUNT_ERRORS_CONT 0x0010
#define EXT2_MOUNT_ERRORS_RO 0x0020
#define EXT2_MOUNT_ERRORS_PANIC 0x0040
#define EXT2_MOUNT_MINIX_DF 0x0080
#define EXT2_MOUNT_NO_UID32 0x0200

// Slots of the inode- and block-bitmap caches.
#define EXT2_MAX_GROUP_LOADED 8

// The ext2 part of a mounted superblock, in the order the mount fills it.
struct ext2_mount_info {
	u32 s_frag_size;
	u32 s_frags_per_block;
	u32 s_inodes_per_block;
	u32 s_frags_per_group;
	u32 s_blocks_per_group;
	u32 s_inodes_per_group;
	u32 s_itb_per_group;
	u32 s_gdb_count;
	u32 s_desc_per_block;
	u32 s_groups_count;
	buffer_head *s_sbh;             // holds the superblock for the whole mount
	ext2_super_block *s_es;         // inside s_sbh: every superblock field goes through it
	buffer_head **s_group_desc;     // s_gdb_count buffers, held for the whole mount
	u16 s_loaded_inode_bitmaps;
	u16 s_loaded_block_bitmaps;
	u32 s_inode_bitmap_number[EXT2_MAX_GROUP_LOADED];
	buffer_head *s_inode_bitmap[EXT2_MAX_GROUP_LOADED];
	u32 s_block_bitmap_number[EXT2_MAX_GROUP_LOADED];
	buffer_head *s_block_bitmap[EXT2_MAX_GROUP_LOADED];
	u32 s_mount_opt;
	u32 s_resuid;
	u32 s_resgid;
	u16 s_mount_state;              // the on-disk state as found, plus EXT2_ERROR_FS from errors
	u16 s_pad;
	u32 s_addr_per_block_bits;
	u32 s_desc_per_block_bits;
	u32 s_inode_size;
	u32 s_first_ino;
};
static_assert(sizeof(ext2_mount_info) <= SUPER_FS_PART_SIZE);

// The ext2 part of an inode, in the order the inode reader fills it.
struct ext2_inode_state {
	u32 i_data[EXT2_N_BLOCKS];      // block pointers, in disk byte order
	u32 i_flags;
	u32 i_faddr;
	u8 i_frag_no;
	u8 i_frag_size;
	u16 i_osync;                    // synchronous writers; nothing raises it
	u32 i_file_acl;
	u32 i_dir_acl;
	u32 i_dtime;
	u32 i_block_group;
	u32 i_next_alloc_block;
	u32 i_next_alloc_goal;
	u32 i_prealloc_block;
	u32 i_prealloc_count;
	u32 i_dir_start_lookup;
};
static_assert(sizeof(ext2_inode_state) <= INODE_FS_PART_SIZE);

inline ext2_mount_info *EXT2_SB(super_block *sb)
{
	return reinterpret_cast<ext2_mount_info *>(sb->u.bytes);
}
inline ext2_inode_state *EXT2_I(inode *i)
{
	return reinterpret_cast<ext2_inode_state *>(i->u.bytes);
}

// --- mounting and the superblock (super.cpp) -------------------------------------------------
extern fs_type ext2_fs_type;
extern const sops ext2_sops;
int init_ext2_fs();
super_block *ext2_read_super(super_block *sb, void *data, int silent);
int ext2_setup_super(super_block *sb, ext2_super_block *es, int read_only);
int ext2_check_descriptors(super_block *sb);
int parse_options(char *options, u32 *sb_block, u16 *resuid, u16 *resgid, u32 *mount_options);
void ext2_write_super(super_block *sb);
void ext2_commit_super(super_block *sb, ext2_super_block *es);
void ext2_sync_super(super_block *sb, ext2_super_block *es);
void ext2_put_super(super_block *sb);
int ext2_statfs(super_block *sb, statfs *buf);
int ext2_remount(super_block *sb, int *flags, char *data);
void ext2_error(super_block *sb, const char *function, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
[[noreturn]] void ext2_panic(super_block *sb, const char *function, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void ext2_warning(super_block *sb, const char *function, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void ext2_update_dynamic_rev(super_block *sb);

// --- block allocation (balloc.cpp) -----------------------------------------------------------
ext2_group_desc *ext2_get_group_desc(super_block *sb, u32 block_group, buffer_head **bh);
u32 ext2_new_block(inode *i, u32 goal, u32 *prealloc_count, u32 *prealloc_block, int *err);
void ext2_free_blocks(inode *i, u32 block, u32 count);
u32 ext2_count_free_blocks(super_block *sb);
int ext2_bg_has_super(super_block *sb, int group);
u32 ext2_bg_num_gdb(super_block *sb, int group);
u32 ext2_count_free(buffer_head *map, u32 numchars);

// --- inode allocation (ialloc.cpp) -----------------------------------------------------------
inode *ext2_new_inode(const inode *dir, int mode);
void ext2_free_inode(inode *i);
u32 ext2_count_free_inodes(super_block *sb);

// --- inodes, block mapping and truncation (inode.cpp) ----------------------------------------
extern const aops ext2_aops;
extern const inode_operations ext2_file_inode_operations;
void ext2_read_inode(inode *i);
void ext2_write_inode(inode *i, int wait);
int ext2_sync_inode(inode *i);
void ext2_put_inode(inode *i);
void ext2_delete_inode(inode *i);
void ext2_discard_prealloc(inode *i);
int ext2_get_block(inode *i, long iblock, buffer_head *bh_result, int create);
void ext2_truncate(inode *i);

// --- directory pages (dir.cpp) ---------------------------------------------------------------
extern const file_operations ext2_dir_operations;
ext2_dir_entry *ext2_find_entry(inode *dir, dentry *d, page **res_page);
ext2_dir_entry *ext2_dotdot(inode *dir, page **p);
u32 ext2_inode_by_name(inode *dir, dentry *d);
int ext2_add_link(dentry *d, inode *i);
int ext2_delete_entry(ext2_dir_entry *de, page *p);
void ext2_set_link(inode *dir, ext2_dir_entry *de, page *p, inode *i);
int ext2_make_empty(inode *i, inode *parent);
int ext2_empty_dir(inode *i);

// --- names, links, files and ioctl (namei.cpp, symlink.cpp, file.cpp, ioctl.cpp) -------------
extern const inode_operations ext2_dir_inode_operations;
extern const inode_operations ext2_fast_symlink_inode_operations;
extern const file_operations ext2_file_operations;
int ext2_sync_file(file *f, dentry *d, int datasync);
int ext2_fsync_inode(inode *i, int datasync);
int ext2_ioctl(inode *i, file *f, unsigned cmd, unsigned long arg);
