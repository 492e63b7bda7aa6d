// ext2 mounting and the superblock: the filesystem type, the mount options, the mount itself
// (with the sanity check that runs before any on-disk field is used as a shift or a divisor),
// superblock write-back, statistics, remounting, and the three reporting routines.
#include <asm/bug.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>

#include <abi/stat.h>
#include <stdarg.h>

#include "ext2.h"

// Mounts an ext2 volume from a block device, writes its superblock back and reports faults found
// in it. ext2_read_super parses the options, reads the superblock and has its geometry checked
// before it loads the group descriptors and the root inode, and a stage that fails releases what
// the earlier ones took. The superblock buffer stays held until ext2_put_super, and s_es points
// into it, so a changed field reaches the disk when that buffer is written. Write-back clears the
// VALID bit while the volume is writable; the state remembered in s_mount_state is put back at
// unmount or on a remount to read-only.
fs_type ext2_fs_type = {"ext2", FS_REQUIRES_DEV, ext2_read_super, nullptr, nullptr, {}};

const sops ext2_sops = {
	.read_inode = ext2_read_inode,
	.write_inode = ext2_write_inode,
	.put_inode = ext2_put_inode,
	.delete_inode = ext2_delete_inode,
	.put_super = ext2_put_super,
	.write_super = ext2_write_super,
	.statfs = ext2_statfs,
	.remount_fs = ext2_remount,
};

int init_ext2_fs()
{
	return register_filesystem(&ext2_fs_type);
}

namespace {

constexpr int write_now = 1; // ll_rw_block direction

// The text the three reporting routines format into.
char error_buf[1024];

u32 now()
{
	return (u32)xtime.tv_sec;
}

bool read_only(super_block *sb)
{
	return sb->s_flags & MS_RDONLY;
}

// Reads a 16-bit id option: 1 with the value, 0 after the message.
int id_option(const char *name, char *value, u16 *out)
{
	if (!value || !*value) {
		printk("EXT2-fs: the %s option requires an argument\n", name);
		return 0;
	}
	// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. The parse must end at the
	// terminating zero: "12x" is refused, with "x" in the message.
	char *end;
	*out = (u16)simple_strtoul(value, &end, 0);
	if (*end) {
		printk("EXT2-fs: Invalid %s option: %s\n", name, end);
		return 0;
	}
	return 1;
}

// The count is the number of buffers really read, so a mount that fails at table block i passes i
// and the unread slots are not touched.
void release_descriptors(ext2_mount_info *sbi, u32 count)
{
	for (u32 i = 0; i < count; i++)
		brelse(sbi->s_group_desc[i]);
	kfree(sbi->s_group_desc);
	sbi->s_group_desc = nullptr;
}

// The device's size in KiB, 0 when its driver gives none.
u32 device_kib(kdev dev)
{
	int *sizes = blk_size[MAJOR(dev)];
	return sizes ? (u32)sizes[MINOR(dev)] : 0;
}

// The hardware sector size of the device, raised to the smallest block.
int device_block_size(kdev dev)
{
	int *sectors = hardsect_size[MAJOR(dev)];
	// A missing table or a zero entry counts as 512, which is then raised to 1024; a 2048-byte
	// sector stays 2048.
	int size = sectors && sectors[MINOR(dev)] ? sectors[MINOR(dev)] : 512;
	return size < EXT2_MIN_BLOCK_SIZE ? EXT2_MIN_BLOCK_SIZE : size;
}

// The sanity check of a superblock copy: 1 when it may be used, 0 after the message (a silent
// mount, which is probing, is not told that the copy is no ext2 superblock at all).
int sane(const ext2_super_block *es, u32 sb_kib, kdev dev, ext2_geometry *geo, int silent)
{
	ext2_sb_verdict v = ext2_check_super(es, sb_kib, device_kib(dev), geo);
	if (v.fault == EXT2_SB_SANE)
		return 1;
	if (v.fault == EXT2_SB_NO_FRAGMENTS && silent)
		return 0;
	// The text goes into error_buf, which the three reporting routines share, so it is printed at
	// once.
	ext2_sb_refusal_text(error_buf, sizeof(error_buf), v, bdevname(dev));
	printk("%s", error_buf);
	return 0;
}

} // namespace

// --- mount options -------------------------------------------------------------------------------

int parse_options(char *options, u32 *sb_block, u16 *resuid, u16 *resgid, u32 *mount_options)
{
	// No option string is a success that leaves every output at the caller's defaults. Otherwise
	// the string is cut up in place, and the outputs are written as options are met, so a result
	// of 0 may leave some of them already changed.
	if (!options)
		return 1;
	char *cursor = options;
	while (char *opt = strsep(&cursor, ",")) {
		// Empty pieces, as in "debug,,grpid", are skipped.
		if (!*opt)
			continue;
		char *value = strchr(opt, '=');
		if (value)
			*value++ = 0;
		if (!strcmp(opt, "bsddf")) {
			*mount_options &= ~EXT2_MOUNT_MINIX_DF;
		} else if (!strcmp(opt, "nouid32")) {
			*mount_options |= EXT2_MOUNT_NO_UID32;
		} else if (!strcmp(opt, "check")) {
			// An unsupported check value prints a message but does not fail the parse, unlike a
			// bad errors, resuid, resgid or sb value.
			if (!value || !*value || !strcmp(value, "none"))
				*mount_options &= ~EXT2_MOUNT_CHECK;
			else
				printk("EXT2 Check option not supported\n");
		} else if (!strcmp(opt, "debug")) {
			*mount_options |= EXT2_MOUNT_DEBUG;
		} else if (!strcmp(opt, "errors")) {
			// The three behaviours exclude one another, so the whole group is cleared before the
			// chosen bit is set; with "errors=continue,errors=panic" the last one holds.
			constexpr u32 all = EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO |
					    EXT2_MOUNT_ERRORS_PANIC;
			if (!value || !*value) {
				printk("EXT2-fs: the errors option requires an argument\n");
				return 0;
			}
			u32 bit;
			if (!strcmp(value, "continue"))
				bit = EXT2_MOUNT_ERRORS_CONT;
			else if (!strcmp(value, "remount-ro"))
				bit = EXT2_MOUNT_ERRORS_RO;
			else if (!strcmp(value, "panic"))
				bit = EXT2_MOUNT_ERRORS_PANIC;
			else {
				printk("EXT2-fs: Invalid errors option: %s\n", value);
				return 0;
			}
			*mount_options = (*mount_options & ~all) | bit;
		} else if (!strcmp(opt, "grpid") || !strcmp(opt, "bsdgroups")) {
			*mount_options |= EXT2_MOUNT_GRPID;
		} else if (!strcmp(opt, "minixdf")) {
			*mount_options |= EXT2_MOUNT_MINIX_DF;
		} else if (!strcmp(opt, "nocheck")) {
			*mount_options &= ~EXT2_MOUNT_CHECK;
		} else if (!strcmp(opt, "nogrpid") || !strcmp(opt, "sysvgroups")) {
			*mount_options &= ~EXT2_MOUNT_GRPID;
		} else if (!strcmp(opt, "resgid")) {
			if (!id_option("resgid", value, resgid))
				return 0;
		} else if (!strcmp(opt, "resuid")) {
			if (!id_option("resuid", value, resuid))
				return 0;
		} else if (!strcmp(opt, "sb")) {
			if (!value || !*value) {
				printk("EXT2-fs: the sb option requires an argument\n");
				return 0;
			}
			char *end;
			*sb_block = simple_strtoul(value, &end, 0);
			if (*end) {
				printk("EXT2-fs: Invalid sb option: %s\n", end);
				return 0;
			}
		} else if (!strcmp(opt, "grpquota") || !strcmp(opt, "noquota") ||
			   !strcmp(opt, "quota") || !strcmp(opt, "usrquota")) {
			// Accepted; there are no disk quotas.
		} else {
			// An unknown name fails the whole parse, and with it the mount or remount.
			printk("EXT2-fs: Unrecognized mount option %s\n", opt);
			return 0;
		}
	}
	return 1;
}

// --- mounting ------------------------------------------------------------------------------------

int ext2_check_descriptors(super_block *sb)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	// Holds the first block of the group being checked. With first data block 1 and 8192 blocks
	// per group, group 0 covers 1 to 8192 and group 1 starts at 8193.
	u32 block = ext2_le32_to_cpu(sbi->s_es->s_first_data_block);
	for (u32 i = 0; i < sbi->s_groups_count; i++) {
		// The high bits of the group number pick the descriptor block and the low bits the entry
		// in it: with 32 descriptors per block, group 33 is entry 1 of block 1.
		buffer_head *bh = sbi->s_group_desc[i >> sbi->s_desc_per_block_bits];
		auto *gdp = reinterpret_cast<ext2_group_desc *>(bh->b_data) +
			    (i & (sbi->s_desc_per_block - 1));
		// The last group may be shorter, but its bitmaps and table lie in its first blocks;
		// the end is computed without wrapping past the block count.
		u32 end = block + sbi->s_blocks_per_group;
		u32 bb = ext2_le32_to_cpu(gdp->bg_block_bitmap);
		u32 ib = ext2_le32_to_cpu(gdp->bg_inode_bitmap);
		u32 it = ext2_le32_to_cpu(gdp->bg_inode_table);
		if (bb < block || bb >= end) {
			ext2_error(sb, "ext2_check_descriptors",
				   "Block bitmap for group %d not in group (block %lu)!", (int)i,
				   (unsigned long)bb);
			return 0;
		}
		if (ib < block || ib >= end) {
			ext2_error(sb, "ext2_check_descriptors",
				   "Inode bitmap for group %d not in group (block %lu)!", (int)i,
				   (unsigned long)ib);
			return 0;
		}
		// The table's last block, not just its first, must lie in the group. The third test
		// catches a sum that wrapped past 32 bits and so looks small.
		if (it < block || it + sbi->s_itb_per_group - 1 >= end ||
		    it + sbi->s_itb_per_group - 1 < it) {
			ext2_error(sb, "ext2_check_descriptors",
				   "Inode table for group %d not in group (block %lu)!", (int)i,
				   (unsigned long)it);
			return 0;
		}
		block += sbi->s_blocks_per_group;
	}
	return 1;
}

// Returns sb on success and null on failure. The returns before the superblock is read have
// nothing to release; later failures go through failed_mount, which expects bh to be held, and
// must release the descriptors themselves.
super_block *ext2_read_super(super_block *sb, void *data, int silent)
{
	kdev dev = sb->s_dev;
	ext2_mount_info *sbi = EXT2_SB(sb);
	u32 sb_block = 1;
	u16 resuid = 0, resgid = 0;

	// The filesystem's block size is not known yet, so the first read uses the smallest size the
	// device allows.
	int blocksize = device_block_size(dev);
	sbi->s_mount_opt = 0;
	if (!parse_options(static_cast<char *>(data), &sb_block, &resuid, &resgid,
			   &sbi->s_mount_opt))
		return nullptr;
	if (set_blocksize(dev, blocksize) < 0) {
		printk("EXT2-fs: unable to set blocksize %d\n", blocksize);
		return nullptr;
	}

	// The superblock's byte position, in 64 bits: sb= is any 32-bit number.
	u64 sb_byte = (u64)sb_block * EXT2_SUPERBLOCK_OFFSET;
	u32 logic_sb_block = (u32)(sb_byte / (u32)blocksize);
	u32 offset = (u32)(sb_byte % (u32)blocksize);
	// bread takes a signed block number, so a position past 0x7fffffff is treated like a failed
	// read instead of being cast to a negative one.
	buffer_head *bh = sb_byte / (u32)blocksize > 0x7fffffff
				  ? nullptr
				  : bread(dev, (int)logic_sb_block, blocksize);
	if (!bh) {
		printk("EXT2-fs: unable to read superblock\n");
		return nullptr;
	}
	auto *es = reinterpret_cast<ext2_super_block *>(bh->b_data + offset);
	ext2_geometry geo;
	sb->s_magic = ext2_le16_to_cpu(es->s_magic);
	if (sb->s_magic != EXT2_SUPER_MAGIC) {
		if (!silent)
			printk("VFS: Can't find ext2 filesystem on dev %s.\n", bdevname(dev));
		goto failed_mount;
	}
	if (ext2_le32_to_cpu(es->s_rev_level) == EXT2_GOOD_OLD_REV &&
	    (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
		printk("EXT2-fs warning: feature flags set on rev 0 fs, running e2fsck is "
		       "recommended\n");
	// An unknown incompatible feature refuses every mount, while an unknown read-only-compatible
	// one, tested next, refuses only a writable mount.
	if (u32 bad = ext2_le32_to_cpu(es->s_feature_incompat) & ~EXT2_FEATURE_INCOMPAT_SUPP) {
		printk("EXT2-fs: %s: couldn't mount because of unsupported optional features (%x).\n",
		       bdevname(dev), bad);
		goto failed_mount;
	}
	if (!read_only(sb)) {
		if (u32 bad = ext2_le32_to_cpu(es->s_feature_ro_compat) &
			      ~EXT2_FEATURE_RO_COMPAT_SUPP) {
			printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional "
			       "features (%x).\n",
			       bdevname(dev), bad);
			goto failed_mount;
		}
	}
	// Until here no field has been used as a number; from here the block size is a shift,
	// the group sizes are divisors and the descriptor table is read.
	if (!sane(es, sb_block, dev, &geo, silent))
		goto failed_mount;

	sb->s_blocksize_bits = (u8)geo.block_size_bits;
	sb->s_blocksize = geo.block_size;
	sb->s_maxbytes = (s64)ext2_max_size((int)geo.block_size_bits);
	// The buffer was read at the old block size, so it is released before the device is switched,
	// and es must then be pointed into the new one.
	if ((int)geo.block_size != blocksize) {
		brelse(bh);
		blocksize = (int)geo.block_size;
		// Returns directly on failure, as the old buffer is already released and failed_mount
		// would release it a second time.
		if (set_blocksize(dev, blocksize) < 0) {
			printk("<3>EXT2-fs: blocksize too small for device.\n");
			return nullptr;
		}
		// The same byte lands elsewhere under the new size: byte 1024 is block 1, offset 0 with
		// 1024-byte blocks, but block 0, offset 1024 with 4096-byte blocks.
		logic_sb_block = (u32)(sb_byte / (u32)blocksize);
		offset = (u32)(sb_byte % (u32)blocksize);
		bh = bread(dev, (int)logic_sb_block, blocksize);
		if (!bh) {
			printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
			return nullptr;
		}
		es = reinterpret_cast<ext2_super_block *>(bh->b_data + offset);
		if (ext2_le16_to_cpu(es->s_magic) != EXT2_SUPER_MAGIC) {
			printk("EXT2-fs: Magic mismatch, very weird !\n");
			goto failed_mount;
		}
		// The copy is read again from the device: judge what is actually in it.
		if (!sane(es, sb_block, dev, &geo, silent) || geo.block_size != (u32)blocksize)
			goto failed_mount;
	}

	sbi->s_inode_size = geo.inode_size;
	sbi->s_first_ino = geo.first_ino;
	sbi->s_frag_size = geo.block_size; // the check refused any other fragment size
	sbi->s_frags_per_block = 1;
	sbi->s_blocks_per_group = geo.blocks_per_group;
	sbi->s_frags_per_group = ext2_le32_to_cpu(es->s_frags_per_group);
	sbi->s_inodes_per_group = geo.inodes_per_group;
	sbi->s_inodes_per_block = geo.inodes_per_block;
	sbi->s_itb_per_group = geo.itb_per_group;
	sbi->s_desc_per_block = geo.desc_per_block;
	// The mount info takes over the buffer here; failed_mount clears both pointers again when a
	// later step fails.
	sbi->s_sbh = bh;
	sbi->s_es = es;
	// Zero means that no option was given, so the superblock's default applies.
	sbi->s_resuid = resuid ? resuid : ext2_le16_to_cpu(es->s_def_resuid);
	sbi->s_resgid = resgid ? resgid : ext2_le16_to_cpu(es->s_def_resgid);
	// Remembered before ext2_setup_super can clear the VALID bit in the buffer, since this is the
	// value unmount writes back.
	sbi->s_mount_state = ext2_le16_to_cpu(es->s_state);
	sbi->s_addr_per_block_bits = geo.addr_per_block_bits;
	sbi->s_desc_per_block_bits = geo.desc_per_block_bits;

	if (bh->b_size != geo.block_size) {
		if (!silent)
			printk("VFS: Unsupported blocksize on dev %s.\n", bdevname(dev));
		goto failed_mount;
	}

	sbi->s_groups_count = geo.groups_count;
	{
		u32 db_count = geo.desc_blocks;
		sbi->s_group_desc = static_cast<buffer_head **>(
			kmalloc(db_count * sizeof(buffer_head *), gfp_kernel));
		if (!sbi->s_group_desc) {
			printk("EXT2-fs: not enough memory\n");
			goto failed_mount;
		}
		for (u32 i = 0; i < db_count; i++) {
			// The descriptor table starts in the block right after the superblock's; the geometry
			// check has already bounded its end by the block count and, where known, the device
			// size.
			sbi->s_group_desc[i] = bread(dev, (int)(logic_sb_block + i + 1), blocksize);
			if (!sbi->s_group_desc[i]) {
				release_descriptors(sbi, i);
				printk("EXT2-fs: unable to read group descriptors\n");
				goto failed_mount;
			}
		}
		sbi->s_gdb_count = db_count;
		// Runs after s_groups_count, the per-group sizes and all descriptor buffers are in place,
		// because it reads them through sb.
		if (!ext2_check_descriptors(sb)) {
			release_descriptors(sbi, db_count);
			printk("EXT2-fs: group descriptors corrupted!\n");
			goto failed_mount;
		}
	}
	// The bitmap caches start empty; ext2_put_super releases just the slots that are not null.
	for (int i = 0; i < EXT2_MAX_GROUP_LOADED; i++) {
		sbi->s_inode_bitmap_number[i] = 0;
		sbi->s_inode_bitmap[i] = nullptr;
		sbi->s_block_bitmap_number[i] = 0;
		sbi->s_block_bitmap[i] = nullptr;
	}
	sbi->s_loaded_inode_bitmaps = 0;
	sbi->s_loaded_block_bitmaps = 0;
	// Must be set before iget, which reads the root inode through these operations.
	sb->s_op = &ext2_sops;

	{
		inode *root = iget(sb, EXT2_ROOT_INO);
		// On success the dentry takes over the inode reference. If no dentry could be made, the
		// reference is still held here and needs its own iput.
		sb->s_root = root ? d_alloc_root(root) : nullptr;
		if (!sb->s_root) {
			if (root)
				iput(root);
			// The released root stays cached until dropped here: it must not outlive
			// the superblock it points at.
			invalidate_inodes(sb);
			release_descriptors(sbi, sbi->s_gdb_count);
			printk("<3>EXT2-fs: get root inode failed\n");
			goto failed_mount;
		}
		if (is_bad_inode(root) || !S_ISDIR(root->i_mode) || !root->i_blocks ||
		    !root->i_size) {
			// Dropping the dentry also drops the root inode's reference, so no iput follows. The
			// descriptors go after the inodes have been thrown out.
			dput(sb->s_root);
			sb->s_root = nullptr;
			invalidate_inodes(sb);
			release_descriptors(sbi, sbi->s_gdb_count);
			printk("<3>EXT2-fs: corrupt root inode, run e2fsck\n");
			goto failed_mount;
		}
	}
	// The last step, since it may write the superblock: no failure can follow that would leave a
	// refused mount counted on disk.
	if (ext2_setup_super(sb, es, read_only(sb)))
		sb->s_flags |= MS_RDONLY;
	return sb;

failed_mount:
	brelse(bh);
	sbi->s_sbh = nullptr;
	sbi->s_es = nullptr;
	return nullptr;
}

// Returns MS_RDONLY when the revision is too new to be written, otherwise 0; the caller applies
// the flag. For a writable mount it warns when a check is due, counts the mount and passes the
// superblock to ext2_write_super.
int ext2_setup_super(super_block *sb, ext2_super_block *es, int ro)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	int res = 0;
	if (ext2_le32_to_cpu(es->s_rev_level) > EXT2_DYNAMIC_REV) {
		printk("EXT2-fs warning: revision level too high, forcing read-only mode\n");
		res = MS_RDONLY;
	}
	// A filesystem forced read-only is not written either: a mount that will not restore
	// its state at unmount must not clear its VALID flag or count itself.
	if (ro || res)
		return res;
	// The limit is signed: 0xffff reads as -1 and turns the mount-count warning off.
	s16 max_mnt = (s16)ext2_le16_to_cpu(es->s_max_mnt_count);
	u32 interval = ext2_le32_to_cpu(es->s_checkinterval);
	if (!(sbi->s_mount_state & EXT2_VALID_FS))
		printk("EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
	else if (sbi->s_mount_state & EXT2_ERROR_FS)
		printk("EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n");
	else if (max_mnt >= 0 && ext2_le16_to_cpu(es->s_mnt_count) >= (u16)max_mnt)
		printk("EXT2-fs warning: maximal mount count reached, running e2fsck is "
		       "recommended\n");
	else if (interval && ext2_le32_to_cpu(es->s_lastcheck) + interval <= now())
		printk("EXT2-fs warning: checktime reached, running e2fsck is recommended\n");
	// With a limit of 0 the test above holds for any count, so it is replaced by 20.
	if (!max_mnt)
		es->s_max_mnt_count = ext2_cpu_to_le16(20);
	es->s_mnt_count = ext2_cpu_to_le16((u16)(ext2_le16_to_cpu(es->s_mnt_count) + 1));
	ext2_write_super(sb);
	if (sbi->s_mount_opt & EXT2_MOUNT_DEBUG)
		printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n",
		       "0.5b", "95/08/09", (unsigned long)sb->s_blocksize,
		       (unsigned long)sbi->s_frag_size, (unsigned long)sbi->s_groups_count,
		       (unsigned long)sbi->s_blocks_per_group,
		       (unsigned long)sbi->s_inodes_per_group, (unsigned long)sbi->s_mount_opt);
	return res;
}

// --- superblock write-back -----------------------------------------------------------------------

void ext2_commit_super(super_block *sb, ext2_super_block *es)
{
	// Only marks the buffer dirty and leaves the write for later; ext2_sync_super below starts the
	// write and waits for it.
	es->s_wtime = ext2_cpu_to_le32(now());
	mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
	sb->s_dirt = 0;
}

void ext2_sync_super(super_block *sb, ext2_super_block *es)
{
	buffer_head *bh = EXT2_SB(sb)->s_sbh;
	es->s_wtime = ext2_cpu_to_le32(now());
	mark_buffer_dirty(bh);
	// Starting the write and then waiting means the I/O has finished when this returns, which
	// ext2_error relies on before it may panic.
	ll_rw_block(write_now, 1, &bh);
	wait_on_buffer(bh);
	sb->s_dirt = 0;
}

// The first call that finds VALID set on a writable volume clears it and waits for the write, so a
// crash from then on leaves the volume marked unclean. Later calls find the bit clear and just
// mark the buffer dirty.
void ext2_write_super(super_block *sb)
{
	if (!read_only(sb)) {
		ext2_super_block *es = EXT2_SB(sb)->s_es;
		if (ext2_le16_to_cpu(es->s_state) & EXT2_VALID_FS) {
			es->s_state = ext2_cpu_to_le16(ext2_le16_to_cpu(es->s_state) &
						       ~EXT2_VALID_FS);
			es->s_mtime = ext2_cpu_to_le32(now());
			ext2_sync_super(sb, es);
		} else {
			ext2_commit_super(sb, es);
		}
	}
	sb->s_dirt = 0;
}

// Restores the state found at mount, including any error bit added since, before the buffers are
// given up. The superblock buffer is released last because s_es points into it.
void ext2_put_super(super_block *sb)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	if (!read_only(sb)) {
		sbi->s_es->s_state = ext2_cpu_to_le16(sbi->s_mount_state);
		ext2_sync_super(sb, sbi->s_es);
	}
	release_descriptors(sbi, sbi->s_gdb_count);
	for (int i = 0; i < EXT2_MAX_GROUP_LOADED; i++) {
		if (sbi->s_inode_bitmap[i])
			brelse(sbi->s_inode_bitmap[i]);
		if (sbi->s_block_bitmap[i])
			brelse(sbi->s_block_bitmap[i]);
	}
	brelse(sbi->s_sbh);
}

// --- statistics and remounting -------------------------------------------------------------------

int ext2_statfs(super_block *sb, statfs *buf)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	u32 overhead = 0;
	// Unless minixdf is set, the reported size leaves out the filesystem's own blocks: those
	// before the first data block, superblock copies, descriptor blocks, bitmaps and inode tables.
	if (!(sbi->s_mount_opt & EXT2_MOUNT_MINIX_DF)) {
		overhead = ext2_le32_to_cpu(es->s_first_data_block);
		for (u32 i = 0; i < sbi->s_groups_count; i++)
			overhead += (u32)ext2_bg_has_super(sb, (int)i) + ext2_bg_num_gdb(sb, (int)i);
		// The 2 stands for a group's block bitmap and inode bitmap. Three groups with 214-block
		// inode tables add 3 x 216 = 648 blocks.
		overhead += sbi->s_groups_count * (2 + sbi->s_itb_per_group);
	}
	u32 free = ext2_count_free_blocks(sb);
	u32 reserved = ext2_le32_to_cpu(es->s_r_blocks_count);
	buf->f_type = EXT2_SUPER_MAGIC;
	buf->f_bsize = (s32)sb->s_blocksize;
	buf->f_blocks = (s32)(ext2_le32_to_cpu(es->s_blocks_count) - overhead);
	buf->f_bfree = (s32)free;
	// The comparison keeps the unsigned subtraction from wrapping: 10 free with 50 reserved gives
	// 0 available.
	buf->f_bavail = (s32)(free < reserved ? 0 : free - reserved);
	buf->f_files = (s32)ext2_le32_to_cpu(es->s_inodes_count);
	buf->f_ffree = (s32)ext2_count_free_inodes(sb);
	buf->f_namelen = EXT2_NAME_LEN;
	return 0;
}

// Applies new options, then handles a change between read-only and writable. On the way to
// read-only it restores the remembered state; on the way to writable it repeats the feature and
// revision checks a writable mount must pass.
int ext2_remount(super_block *sb, int *flags, char *data)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_super_block *es = sbi->s_es;
	// An sb option is parsed so that it is accepted, but its value is dropped: the superblock in
	// use does not change.
	u32 ignored_sb_block = 1;
	// Parsing starts from the current values, so options that are not named keep their setting.
	u16 resuid = (u16)sbi->s_resuid, resgid = (u16)sbi->s_resgid;
	u32 mount_opt = sbi->s_mount_opt;
	if (!parse_options(data, &ignored_sb_block, &resuid, &resgid, &mount_opt))
		return -EINVAL;
	sbi->s_mount_opt = mount_opt;
	sbi->s_resuid = resuid;
	sbi->s_resgid = resgid;
	if ((*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY))
		return 0;
	if (*flags & MS_RDONLY) {
		// Nothing needs restoring when the buffer already says VALID, or when the volume was not
		// VALID at mount and must not become so now.
		if ((ext2_le16_to_cpu(es->s_state) & EXT2_VALID_FS) ||
		    !(sbi->s_mount_state & EXT2_VALID_FS))
			return 0;
		// The state found at mount goes back to the disk: a clean filesystem is VALID again.
		es->s_state = ext2_cpu_to_le16(sbi->s_mount_state);
		es->s_mtime = ext2_cpu_to_le32(now());
	} else {
		if (u32 bad = ext2_le32_to_cpu(es->s_feature_ro_compat) &
			      ~EXT2_FEATURE_RO_COMPAT_SUPP) {
			printk("EXT2-fs: %s: couldn't remount RDWR because of unsupported optional "
			       "features (%x).\n",
			       bdevname(sb->s_dev), bad);
			return -EROFS;
		}
		// The state in the buffer becomes the new baseline, the one a later unmount or read-only
		// remount puts back.
		sbi->s_mount_state = ext2_le16_to_cpu(es->s_state);
		// A filesystem that must stay read-only says so in the flags the VFS applies after
		// this call, or they would make it writable; its superblock is left as it is.
		if (ext2_setup_super(sb, es, 0)) {
			*flags |= MS_RDONLY;
			return 0;
		}
		sb->s_flags &= ~MS_RDONLY;
	}
	ext2_sync_super(sb, es);
	return 0;
}

// --- reporting -----------------------------------------------------------------------------------

namespace {
// Sets the error bit in both copies: the one in the buffer records it now, and the one in
// s_mount_state keeps unmount from overwriting it with the state found at mount.
void add_error_state(super_block *sb)
{
	ext2_mount_info *sbi = EXT2_SB(sb);
	sbi->s_mount_state |= EXT2_ERROR_FS;
	sbi->s_es->s_state = ext2_cpu_to_le16(ext2_le16_to_cpu(sbi->s_es->s_state) | EXT2_ERROR_FS);
}
} // namespace

// Records the error on disk if the volume is writable, then panics, goes read-only or just
// continues. It can return, so a caller must still handle the failure, as ext2_check_descriptors
// does by returning 0.
void ext2_error(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(error_buf, sizeof(error_buf), fmt, args);
	va_end(args);
	ext2_mount_info *sbi = EXT2_SB(sb);
	// The superblock's own setting counts only where no conflicting mount option is set: with
	// ERRORS_RO on disk and errors=continue given, the error is just printed.
	u16 behaviour = ext2_le16_to_cpu(sbi->s_es->s_errors);
	// The flag is written and waited for before the panic below, so that the next mount can see
	// it.
	if (!read_only(sb)) {
		add_error_state(sb);
		ext2_sync_super(sb, sbi->s_es);
	}
	if ((sbi->s_mount_opt & EXT2_MOUNT_ERRORS_PANIC) ||
	    (behaviour == EXT2_ERRORS_PANIC &&
	     !(sbi->s_mount_opt & (EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO))))
		panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->s_dev), function,
		      error_buf);
	printk("<2>EXT2-fs error (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
	if ((sbi->s_mount_opt & EXT2_MOUNT_ERRORS_RO) ||
	    (behaviour == EXT2_ERRORS_RO &&
	     !(sbi->s_mount_opt & (EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_PANIC)))) {
		printk("Remounting filesystem read-only\n");
		sb->s_flags |= MS_RDONLY;
	}
}

// Unlike ext2_error, it takes no notice of the errors setting and does not wait for a write: it
// marks the superblock dirty, makes the volume read-only and panics.
void ext2_panic(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(error_buf, sizeof(error_buf), fmt, args);
	va_end(args);
	if (!read_only(sb)) {
		add_error_state(sb);
		mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
		sb->s_dirt = 1;
	}
	sb->s_flags |= MS_RDONLY;
	panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
}

// Only prints; neither the superblock nor the mount state changes.
void ext2_warning(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(error_buf, sizeof(error_buf), fmt, args);
	va_end(args);
	printk("<4>EXT2-fs warning (device %s): %s: %s\n", bdevname(sb->s_dev), function,
	       error_buf);
}

// Raises a revision 0 superblock to the dynamic revision and does nothing for a later one.
// Revision 0 implies the first inode number and the inode size, while later revisions read them
// from the superblock, so both fields are filled with the old constants. The buffer is not marked
// dirty here.
void ext2_update_dynamic_rev(super_block *sb)
{
	ext2_super_block *es = EXT2_SB(sb)->s_es;
	if (ext2_le32_to_cpu(es->s_rev_level) > EXT2_GOOD_OLD_REV)
		return;
	ext2_warning(sb, "ext2_update_dynamic_rev",
		     "updating to rev %d because of new feature flag, running e2fsck is "
		     "recommended",
		     EXT2_DYNAMIC_REV);
	es->s_rev_level = ext2_cpu_to_le32(EXT2_DYNAMIC_REV);
	es->s_first_ino = ext2_cpu_to_le32(EXT2_GOOD_OLD_FIRST_INO);
	es->s_inode_size = ext2_cpu_to_le16(EXT2_GOOD_OLD_INODE_SIZE);
	EXT2_SB(sb)->s_first_ino = EXT2_GOOD_OLD_FIRST_INO;
	EXT2_SB(sb)->s_inode_size = EXT2_GOOD_OLD_INODE_SIZE;
}
