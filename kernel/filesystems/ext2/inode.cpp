// ext2 inodes: reading and writing the on-disk inode, deletion, preallocation, the block map
// (lookup and allocation of the path to a file block) and truncation, and the page-mapping
// operations through which the page cache reads and writes file data.
#include <asm/bug.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/namei.h>
#include <tavro/page.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>

#include <abi/stat.h>

#include "ext2.h"

namespace {

constexpr int write_now = 1; // ll_rw_block direction

u32 now()
{
	return (u32)xtime.tv_sec;
}

bool sync_inode_p(inode *i)
{
	return (i->i_sb->s_flags & MS_SYNCHRONOUS) || (i->i_flags & S_SYNC);
}

// Block-map updates are written at once for a synchronous inode or one with synchronous
// writers.
bool sync_map_p(inode *i)
{
	return sync_inode_p(i) || EXT2_I(i)->i_osync;
}

void write_buffer_now(buffer_head *bh)
{
	ll_rw_block(write_now, 1, &bh);
	wait_on_buffer(bh);
}

void mark_buffer_dirty_inode(buffer_head *bh, inode *i)
{
	mark_buffer_dirty(bh);
	buffer_insert_inode_queue(bh, i);
}

// The on-disk inode `ino` in its (referenced) block, or null after the report under `function`.
ext2_inode *get_raw_inode(super_block *sb, u32 ino, bool reading, buffer_head **bhp,
			  const char *function)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	u32 count = ext2_le32_to_cpu(sbi->s_es->s_inodes_count);
	bool named = ino == EXT2_ROOT_INO ||
		     (reading && (ino == EXT2_ACL_IDX_INO || ino == EXT2_ACL_DATA_INO));
	if ((!named && ino < sbi->s_first_ino) || ino > count || ino == 0) {
		ext2_error(sb, function, "bad inode number: %lu", (unsigned long)ino);
		return nullptr;
	}
	u32 group = (ino - 1) / sbi->s_inodes_per_group;
	if (group >= sbi->s_groups_count) {
		ext2_error(sb, function, "group >= groups count");
		return nullptr;
	}
	u32 desc = group >> sbi->s_desc_per_block_bits;
	if (desc >= sbi->s_gdb_count || !sbi->s_group_desc[desc]) {
		ext2_error(sb, function, "Descriptor not loaded");
		return nullptr;
	}
	auto *gdp = reinterpret_cast<ext2_group_desc *>(sbi->s_group_desc[desc]->b_data) +
		    (group & (sbi->s_desc_per_block - 1));
	u32 offset = ((ino - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
	u32 block = ext2_le32_to_cpu(gdp->bg_inode_table) + (offset >> sb->s_blocksize_bits);
	buffer_head *bh = bread(sb->s_dev, (int)block, (int)sb->s_blocksize);
	if (!bh) {
		ext2_error(sb, function, "unable to read inode block - inode=%lu, block=%lu",
			   (unsigned long)ino, (unsigned long)block);
		return nullptr;
	}
	*bhp = bh;
	return reinterpret_cast<ext2_inode *>(bh->b_data + (offset & (sb->s_blocksize - 1)));
}

void set_vfs_flags(inode *i, u32 flags)
{
	i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME);
	i->i_attr_flags = 0;
	if (flags & EXT2_SYNC_FL) {
		i->i_attr_flags |= 1;
		i->i_flags |= S_SYNC;
	}
	if (flags & EXT2_APPEND_FL) {
		i->i_attr_flags |= 4;
		i->i_flags |= S_APPEND;
	}
	if (flags & EXT2_IMMUTABLE_FL) {
		i->i_attr_flags |= 8;
		i->i_flags |= S_IMMUTABLE;
	}
	if (flags & EXT2_NOATIME_FL) {
		i->i_attr_flags |= 2;
		i->i_flags |= S_NOATIME;
	}
}

int update_inode(inode *i, int do_sync)
{
	super_block *sb = i->i_sb;
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_inode_state *ei = EXT2_I(i);
	buffer_head *bh;
	ext2_inode *raw = get_raw_inode(sb, i->i_ino, false, &bh, "ext2_write_inode");
	if (!raw)
		return -EIO;
	raw->i_mode = ext2_cpu_to_le16(i->i_mode);
	if (!(sbi->s_mount_opt & EXT2_MOUNT_NO_UID32)) {
		raw->i_uid = ext2_cpu_to_le16((u16)i->i_uid);
		raw->i_gid = ext2_cpu_to_le16((u16)i->i_gid);
		// A deleted inode keeps no high words: older readers see the ids as they were.
		if (!ei->i_dtime) {
			raw->i_uid_high = ext2_cpu_to_le16((u16)(i->i_uid >> 16));
			raw->i_gid_high = ext2_cpu_to_le16((u16)(i->i_gid >> 16));
		} else {
			raw->i_uid_high = 0;
			raw->i_gid_high = 0;
		}
	} else {
		raw->i_uid = ext2_cpu_to_le16((u16)(i->i_uid > 65535 ? (u32)fs_overflowuid : i->i_uid));
		raw->i_gid = ext2_cpu_to_le16((u16)(i->i_gid > 65535 ? (u32)fs_overflowgid : i->i_gid));
		raw->i_uid_high = 0;
		raw->i_gid_high = 0;
	}
	raw->i_links_count = ext2_cpu_to_le16((u16)i->i_nlink);
	raw->i_size = ext2_cpu_to_le32((u32)i->i_size);
	raw->i_atime = ext2_cpu_to_le32(i->i_atime);
	raw->i_ctime = ext2_cpu_to_le32(i->i_ctime);
	raw->i_mtime = ext2_cpu_to_le32(i->i_mtime);
	raw->i_blocks = ext2_cpu_to_le32(i->i_blocks);
	raw->i_dtime = ext2_cpu_to_le32(ei->i_dtime);
	raw->i_flags = ext2_cpu_to_le32(ei->i_flags);
	raw->i_faddr = ext2_cpu_to_le32(ei->i_faddr);
	raw->i_frag = ei->i_frag_no;
	raw->i_fsize = ei->i_frag_size;
	raw->i_file_acl = ext2_cpu_to_le32(ei->i_file_acl);
	if (S_ISDIR(i->i_mode)) {
		raw->i_dir_acl = ext2_cpu_to_le32(ei->i_dir_acl);
	} else {
		raw->i_size_high = ext2_cpu_to_le32((u32)((u64)i->i_size >> 32));
		ext2_super_block *es = sbi->s_es;
		if (i->i_size > 0x7fffffff &&
		    (!(ext2_le32_to_cpu(es->s_feature_ro_compat) & EXT2_FEATURE_RO_COMPAT_LARGE_FILE) ||
		     ext2_le32_to_cpu(es->s_rev_level) == EXT2_GOOD_OLD_REV)) {
			ext2_update_dynamic_rev(sb);
			es->s_feature_ro_compat = ext2_cpu_to_le32(
				ext2_le32_to_cpu(es->s_feature_ro_compat) |
				EXT2_FEATURE_RO_COMPAT_LARGE_FILE);
			ext2_write_super(sb);
		}
	}
	raw->i_generation = ext2_cpu_to_le32(i->i_generation);
	if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode))
		raw->i_block[0] = ext2_cpu_to_le32(i->i_rdev);
	else
		for (int n = 0; n < EXT2_N_BLOCKS; n++)
			raw->i_block[n] = ei->i_data[n];
	mark_buffer_dirty(bh);
	int err = 0;
	if (do_sync) {
		write_buffer_now(bh);
		if (buffer_test(bh, bh_req) && !buffer_test(bh, bh_uptodate)) {
			printk("IO error syncing ext2 inode [%s:%08lx]\n", bdevname(i->i_dev),
			       (unsigned long)i->i_ino);
			err = -EIO;
		}
	}
	brelse(bh);
	return err;
}

// --- the block map ---------------------------------------------------------------------------

// One step of the path to a file block: the slot (in the inode or an indirect block), the key
// it held when read, and the indirect block's buffer (none for the inode's own slot).
struct indirect {
	le32 *p;
	le32 key;
	buffer_head *bh;
};

void add_chain(indirect *p, buffer_head *bh, le32 *v)
{
	p->p = v;
	p->key = *v;
	p->bh = bh;
}

// Whether every slot from `from` to `to` still holds the key read from it.
bool verify_chain(indirect *from, indirect *to)
{
	while (from <= to && from->key == *from->p)
		from++;
	return from > to;
}

int block_to_path(inode *i, long block, u32 offsets[4])
{
	ext2_path_fault fault;
	s32 b = block > 0x7fffffff ? -1 : (s32)block;
	int depth = ext2_map_path(EXT2_SB(i->i_sb)->s_addr_per_block_bits, b, offsets, &fault);
	if (fault == EXT2_PATH_NEGATIVE || block > 0x7fffffff)
		ext2_warning(i->i_sb, EXT2_PATH_WARN_FUNCTION, EXT2_PATH_NEGATIVE_TEXT);
	else if (fault == EXT2_PATH_TOO_BIG)
		ext2_warning(i->i_sb, EXT2_PATH_WARN_FUNCTION, EXT2_PATH_TOO_BIG_TEXT);
	return depth;
}

// Walks the path as far as it is mapped: null when the whole path is, else the step whose key
// is 0 or after which reading failed (*err -EIO) or a slot changed while sleeping (*err
// -EAGAIN).
indirect *get_branch(inode *i, int depth, const u32 *offsets, indirect chain[4], int *err)
{
	super_block *sb = i->i_sb;
	indirect *p = chain;
	buffer_head *bh;
	*err = 0;
	add_chain(chain, nullptr, EXT2_I(i)->i_data + *offsets);
	if (!p->key)
		return p;
	while (--depth) {
		bh = bread(i->i_dev, (int)ext2_le32_to_cpu(p->key), (int)sb->s_blocksize);
		if (!bh) {
			*err = -EIO;
			return p;
		}
		if (!verify_chain(chain, p)) {
			brelse(bh);
			*err = -EAGAIN;
			return p;
		}
		add_chain(++p, bh, reinterpret_cast<le32 *>(bh->b_data) + *++offsets);
		if (!p->key)
			return p;
	}
	return nullptr;
}

// A goal near the missing slot: the nearest block pointed at before it, the indirect block
// itself, or the start of the inode's group.
u32 find_near(inode *i, indirect *ind)
{
	le32 *start = ind->bh ? reinterpret_cast<le32 *>(ind->bh->b_data) : EXT2_I(i)->i_data;
	for (le32 *p = ind->p - 1; p >= start; p--)
		if (*p)
			return ext2_le32_to_cpu(*p);
	if (ind->bh)
		return (u32)ind->bh->b_blocknr;
	ext2_mount_info *sbi = EXT2_SB(i->i_sb);
	return EXT2_I(i)->i_block_group * sbi->s_blocks_per_group +
	       ext2_le32_to_cpu(sbi->s_es->s_first_data_block);
}

int find_goal(inode *i, long block, indirect chain[4], indirect *partial, u32 *goal)
{
	ext2_inode_state *ei = EXT2_I(i);
	if ((u32)block == ei->i_next_alloc_block + 1) {
		ei->i_next_alloc_block++;
		ei->i_next_alloc_goal++;
	}
	if (!verify_chain(chain, partial))
		return -EAGAIN;
	if ((u32)block == ei->i_next_alloc_block)
		*goal = ei->i_next_alloc_goal;
	if (!*goal)
		*goal = find_near(i, partial);
	return 0;
}

u32 alloc_block(inode *i, u32 goal, int *err)
{
	ext2_inode_state *ei = EXT2_I(i);
	if (ei->i_prealloc_count &&
	    (goal == ei->i_prealloc_block || goal + 1 == ei->i_prealloc_block)) {
		ei->i_prealloc_count--;
		*err = 0;
		return ei->i_prealloc_block++;
	}
	ext2_discard_prealloc(i);
	if (S_ISREG(i->i_mode))
		return ext2_new_block(i, goal, &ei->i_prealloc_count, &ei->i_prealloc_block, err);
	return ext2_new_block(i, goal, nullptr, nullptr, err);
}

// Gives back what alloc_branch or a failed splice holds: the new indirect buffers forgotten,
// every new block freed.
void drop_branch(inode *i, indirect *branch, int n)
{
	for (int k = 1; k < n; k++)
		bforget(branch[k].bh);
	for (int k = 0; k < n; k++)
		ext2_free_blocks(i, ext2_le32_to_cpu(branch[k].key), 1);
}

// Allocates `num` blocks for the missing part of the path: the first near the goal, each next
// one near the one before; every block but the last becomes an indirect block pointing at the
// next. Nothing is linked into the file yet.
int alloc_branch(inode *i, int num, u32 goal, const u32 *offsets, indirect *branch)
{
	super_block *sb = i->i_sb;
	int err = 0;
	u32 parent = alloc_block(i, goal, &err);
	if (!parent)
		return err ? err : -ENOSPC;
	branch[0].key = ext2_cpu_to_le32(parent);
	int n = 1;
	for (; n < num; n++) {
		u32 nr = alloc_block(i, parent, &err);
		if (!nr)
			break;
		branch[n].key = ext2_cpu_to_le32(nr);
		buffer_head *bh = getblk(i->i_dev, (int)parent, (int)sb->s_blocksize);
		lock_buffer(bh);
		memset(bh->b_data, 0, sb->s_blocksize);
		branch[n].bh = bh;
		branch[n].p = reinterpret_cast<le32 *>(bh->b_data) + offsets[n];
		*branch[n].p = branch[n].key;
		set_buffer_bit(bh, bh_uptodate);
		unlock_buffer(bh);
		mark_buffer_dirty_inode(bh, i);
		if (sync_map_p(i))
			write_buffer_now(bh);
		parent = nr;
	}
	if (n == num)
		return 0;
	drop_branch(i, branch, n);
	return err ? err : -ENOSPC;
}

int splice_branch(inode *i, long block, indirect chain[4], indirect *where, int num)
{
	// The path above the missing slot must be as it was, and the slot still empty.
	if (!verify_chain(chain, where - 1) || *where->p) {
		drop_branch(i, where, num);
		return -EAGAIN;
	}
	*where->p = where->key;
	ext2_inode_state *ei = EXT2_I(i);
	ei->i_next_alloc_block = (u32)block;
	ei->i_next_alloc_goal = ext2_le32_to_cpu(where[num - 1].key);
	i->i_ctime = now();
	if (where->bh) {
		mark_buffer_dirty_inode(where->bh, i);
		if (sync_map_p(i))
			write_buffer_now(where->bh);
	}
	if (sync_map_p(i))
		ext2_sync_inode(i);
	else
		mark_inode_dirty(i);
	return 0;
}

// --- truncation -----------------------------------------------------------------------------

bool all_zeroes(const le32 *p, const le32 *q)
{
	while (p < q)
		if (*p++)
			return false;
	return true;
}

// The branch shared by the blocks that stay and the blocks that go. The part of it that can
// go whole is detached (its top slot cleared) and its block number returned in *top.
indirect *find_shared(inode *i, int depth, u32 offsets[4], indirect chain[4], le32 *top)
{
	int k, err;
	*top = 0;
	for (k = depth; k > 1 && !offsets[k - 1]; k--)
		;
	indirect *partial = get_branch(i, k, offsets, chain, &err);
	if (!partial)
		partial = chain + k - 1;
	// A writer filled the slot while the branch was read: the branch is still in use.
	if (!partial->key && *partial->p)
		return partial;
	indirect *p;
	for (p = partial; p > chain && all_zeroes(reinterpret_cast<le32 *>(p->bh->b_data), p->p); p--)
		;
	if (p == chain + k - 1 && p > chain) {
		p->p--;
	} else {
		*top = *p->p;
		*p->p = 0;
	}
	while (partial > p) {
		brelse(partial->bh);
		partial--;
	}
	return partial;
}

// Frees the data blocks of [p, q) in runs of contiguous blocks, clearing the slots.
void free_data(inode *i, le32 *p, le32 *q)
{
	u32 block_to_free = 0, count = 0;
	for (; p < q; p++) {
		u32 nr = ext2_le32_to_cpu(*p);
		if (!nr)
			continue;
		*p = 0;
		if (count && block_to_free + count == nr) {
			count++;
			continue;
		}
		if (count) {
			mark_inode_dirty(i);
			ext2_free_blocks(i, block_to_free, count);
		}
		block_to_free = nr;
		count = 1;
	}
	if (count) {
		mark_inode_dirty(i);
		ext2_free_blocks(i, block_to_free, count);
	}
}

// Frees the subtrees of depth `depth` pointed at from [p, q).
void free_branches(inode *i, le32 *p, le32 *q, int depth)
{
	if (!depth) {
		free_data(i, p, q);
		return;
	}
	super_block *sb = i->i_sb;
	u32 per_block = 1u << EXT2_SB(sb)->s_addr_per_block_bits;
	for (; p < q; p++) {
		u32 nr = ext2_le32_to_cpu(*p);
		if (!nr)
			continue;
		*p = 0;
		buffer_head *bh = bread(i->i_dev, (int)nr, (int)sb->s_blocksize);
		if (!bh) {
			ext2_error(sb, "ext2_free_branches", "Read failure, inode=%ld, block=%ld",
				   (long)i->i_ino, (long)nr);
			continue;
		}
		auto *entries = reinterpret_cast<le32 *>(bh->b_data);
		free_branches(i, entries, entries + per_block, depth - 1);
		bforget(bh);
		ext2_free_blocks(i, nr, 1);
		mark_inode_dirty(i);
	}
}

// --- the page-mapping operations --------------------------------------------------------------

int ext2_writepage(page *p)
{
	return block_write_full_page(p, ext2_get_block);
}
int ext2_readpage(file *, page *p)
{
	return block_read_full_page(p, ext2_get_block);
}
int ext2_prepare_write(file *, page *p, unsigned from, unsigned to)
{
	return block_prepare_write(p, from, to, ext2_get_block);
}
int ext2_bmap(page_mapping *m, long block)
{
	return generic_block_bmap(m, block, ext2_get_block);
}
int ext2_direct_IO(int rw, inode *i, kiobuf *iobuf, unsigned long blocknr, int blocksize)
{
	return generic_direct_IO(rw, i, iobuf, blocknr, blocksize, ext2_get_block);
}

} // namespace

const aops ext2_aops = {
	.writepage = ext2_writepage,
	.readpage = ext2_readpage,
	.sync_page = block_sync_page,
	.prepare_write = ext2_prepare_write,
	.commit_write = generic_commit_write,
	.bmap = ext2_bmap,
	.direct_IO = ext2_direct_IO,
};

const inode_operations ext2_file_inode_operations = {.truncate = ext2_truncate};

// --- inode I/O ---------------------------------------------------------------------------------

void ext2_read_inode(inode *i)
{
	super_block *sb = i->i_sb;
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_inode_state *ei = EXT2_I(i);
	buffer_head *bh;
	ext2_inode *raw = get_raw_inode(sb, i->i_ino, true, &bh, "ext2_read_inode");
	if (!raw) {
		make_bad_inode(i);
		return;
	}
	i->i_mode = ext2_le16_to_cpu(raw->i_mode);
	i->i_uid = ext2_le16_to_cpu(raw->i_uid);
	i->i_gid = ext2_le16_to_cpu(raw->i_gid);
	if (!(sbi->s_mount_opt & EXT2_MOUNT_NO_UID32)) {
		i->i_uid |= (u32)ext2_le16_to_cpu(raw->i_uid_high) << 16;
		i->i_gid |= (u32)ext2_le16_to_cpu(raw->i_gid_high) << 16;
	}
	i->i_nlink = ext2_le16_to_cpu(raw->i_links_count);
	i->i_size = ext2_le32_to_cpu(raw->i_size);
	i->i_atime = ext2_le32_to_cpu(raw->i_atime);
	i->i_ctime = ext2_le32_to_cpu(raw->i_ctime);
	i->i_mtime = ext2_le32_to_cpu(raw->i_mtime);
	ei->i_dtime = ext2_le32_to_cpu(raw->i_dtime);
	if (!i->i_nlink && (!i->i_mode || ei->i_dtime)) {
		brelse(bh);
		make_bad_inode(i);
		return;
	}
	i->i_blksize = PAGE_SIZE;
	i->i_blocks = ext2_le32_to_cpu(raw->i_blocks);
	i->i_version = ++event;
	ei->i_flags = ext2_le32_to_cpu(raw->i_flags);
	ei->i_faddr = ext2_le32_to_cpu(raw->i_faddr);
	ei->i_frag_no = raw->i_frag;
	ei->i_frag_size = raw->i_fsize;
	ei->i_osync = 0;
	ei->i_file_acl = ext2_le32_to_cpu(raw->i_file_acl);
	if (S_ISREG(i->i_mode))
		i->i_size |= (s64)((u64)ext2_le32_to_cpu(raw->i_size_high) << 32);
	else
		ei->i_dir_acl = ext2_le32_to_cpu(raw->i_dir_acl);
	i->i_generation = ext2_le32_to_cpu(raw->i_generation);
	ei->i_prealloc_count = 0;
	ei->i_prealloc_block = 0;
	ei->i_next_alloc_block = 0;
	ei->i_next_alloc_goal = 0;
	ei->i_dir_start_lookup = 0;
	ei->i_block_group = (i->i_ino - 1) / sbi->s_inodes_per_group;
	for (int n = 0; n < EXT2_N_BLOCKS; n++)
		ei->i_data[n] = raw->i_block[n];

	if (i->i_ino != EXT2_ACL_IDX_INO && i->i_ino != EXT2_ACL_DATA_INO) {
		if (S_ISREG(i->i_mode)) {
			i->i_op = &ext2_file_inode_operations;
			i->i_fop = &ext2_file_operations;
			i->i_mapping->a_ops = &ext2_aops;
		} else if (S_ISDIR(i->i_mode)) {
			i->i_op = &ext2_dir_inode_operations;
			i->i_fop = &ext2_dir_operations;
			i->i_mapping->a_ops = &ext2_aops;
		} else if (S_ISLNK(i->i_mode)) {
			if (!i->i_blocks) {
				i->i_op = &ext2_fast_symlink_inode_operations;
			} else {
				i->i_op = &page_symlink_inode_operations;
				i->i_mapping->a_ops = &ext2_aops;
			}
		} else {
			init_special_inode(i, i->i_mode, (kdev)ext2_le32_to_cpu(raw->i_block[0]));
		}
	}
	brelse(bh);
	set_vfs_flags(i, ei->i_flags);
}

void ext2_write_inode(inode *i, int wait)
{
	update_inode(i, wait);
}

int ext2_sync_inode(inode *i)
{
	return update_inode(i, 1);
}

void ext2_put_inode(inode *i)
{
	ext2_discard_prealloc(i);
}

void ext2_delete_inode(inode *i)
{
	if (is_bad_inode(i) || i->i_ino == EXT2_ACL_IDX_INO || i->i_ino == EXT2_ACL_DATA_INO) {
		clear_inode(i);
		return;
	}
	EXT2_I(i)->i_dtime = now();
	mark_inode_dirty(i);
	update_inode(i, sync_inode_p(i));
	i->i_size = 0;
	if (i->i_blocks)
		ext2_truncate(i);
	ext2_free_inode(i);
}

void ext2_discard_prealloc(inode *i)
{
	ext2_inode_state *ei = EXT2_I(i);
	if (!ei->i_prealloc_count)
		return;
	u32 count = ei->i_prealloc_count, block = ei->i_prealloc_block;
	ei->i_prealloc_count = 0;
	ei->i_prealloc_block = 0;
	ext2_free_blocks(i, block, count);
}

int ext2_get_block(inode *i, long iblock, buffer_head *bh_result, int create)
{
	u32 offsets[4];
	indirect chain[4];
	indirect *partial;
	int err = -EIO;
	int depth = block_to_path(i, iblock, offsets);
	if (!depth)
		return err;
	for (;;) {
		partial = get_branch(i, depth, offsets, chain, &err);
		if (!partial) {
			partial = chain + depth - 1; // the whole chain is mapped
			bh_result->b_dev = i->i_dev;
			bh_result->b_blocknr = (s32)ext2_le32_to_cpu(chain[depth - 1].key);
			set_buffer_bit(bh_result, bh_mapped);
			err = 0;
			break;
		}
		// A hole: unmapped, nothing allocated (err is 0).
		if (!create || err == -EIO)
			break;
		if (err != -EAGAIN) {
			u32 goal = 0;
			if (find_goal(i, iblock, chain, partial, &goal) == 0) {
				int left = (int)((chain + depth) - partial);
				err = alloc_branch(i, left, goal, offsets + (partial - chain), partial);
				if (err)
					break;
				if (splice_branch(i, iblock, chain, partial, left) == 0) {
					// The new branch completed the chain in place.
					partial = chain + depth - 1;
					bh_result->b_dev = i->i_dev;
					bh_result->b_blocknr =
						(s32)ext2_le32_to_cpu(chain[depth - 1].key);
					set_buffer_bit(bh_result, bh_mapped);
					set_buffer_bit(bh_result, bh_new);
					break;
				}
			}
		}
		// A slot changed while this call slept: release and walk again.
		while (partial > chain) {
			brelse(partial->bh);
			partial--;
		}
	}
	while (partial > chain) {
		brelse(partial->bh);
		partial--;
	}
	return err;
}

void ext2_truncate(inode *i)
{
	if (!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)))
		return;
	if (i->i_flags & (S_APPEND | S_IMMUTABLE))
		return;
	super_block *sb = i->i_sb;
	ext2_inode_state *ei = EXT2_I(i);
	u32 per_block = 1u << EXT2_SB(sb)->s_addr_per_block_bits;
	ext2_discard_prealloc(i);
	u64 first_dead = ((u64)i->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
	block_truncate_page(i->i_mapping, i->i_size, ext2_get_block);

	u32 offsets[4];
	indirect chain[4];
	le32 nr = 0;
	// Past the triple-indirect range nothing is mapped, so nothing is freed.
	int n = first_dead > 0x7fffffff ? 0 : block_to_path(i, (long)first_dead, offsets);
	if (!n)
		return;
	if (n == 1) {
		free_data(i, ei->i_data + offsets[0], ei->i_data + EXT2_NDIR_BLOCKS);
	} else {
		indirect *partial = find_shared(i, n, offsets, chain, &nr);
		if (nr) {
			if (partial == chain)
				mark_inode_dirty(i);
			else
				mark_buffer_dirty_inode(partial->bh, i);
			free_branches(i, &nr, &nr + 1, (int)((chain + n - 1) - partial));
		}
		while (partial > chain) {
			free_branches(i, partial->p + 1,
				      reinterpret_cast<le32 *>(partial->bh->b_data) + per_block,
				      (int)((chain + n - 1) - partial));
			mark_buffer_dirty_inode(partial->bh, i);
			if (sync_inode_p(i))
				write_buffer_now(partial->bh);
			brelse(partial->bh);
			partial--;
		}
	}
	// The whole subtrees after the first dead block's top-level slot.
	static const struct {
		u32 slot;
		int depth;
	} whole[] = {{EXT2_IND_BLOCK, 1}, {EXT2_DIND_BLOCK, 2}, {EXT2_TIND_BLOCK, 3}};
	for (const auto &w : whole) {
		if (offsets[0] >= w.slot)
			continue;
		nr = ei->i_data[w.slot];
		if (nr) {
			ei->i_data[w.slot] = 0;
			mark_inode_dirty(i);
			free_branches(i, &nr, &nr + 1, w.depth);
		}
	}
	i->i_mtime = i->i_ctime = now();
	if (sync_inode_p(i))
		ext2_sync_inode(i);
	else
		mark_inode_dirty(i);
}
