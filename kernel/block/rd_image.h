// What the initial RAM disk loader decides from the bytes it reads, as pure functions that run
// the same on the device and in host tests: the kind and size of an image from its two probe
// sectors, and whether an image of a given size fits the RAM disk unit.
#pragma once

#include <tavro/ext2_fs.h>
#include <tavro/types.h>

#include <stddef.h>

// The loader counts in blocks of 1024 bytes and probes 512 bytes at the start block and, when
// those show no image, 512 bytes one block later (where ext2 and minix keep their superblock).
#define RD_BLOCK_SIZE 1024
#define RD_PROBE_BYTES 512

// The byte every probe buffer is filled with before the read, so that a short read never
// matches a magic number by accident.
#define RD_PROBE_FILL 0xE5

enum rd_image_kind {
	RD_IMAGE_NONE,
	RD_IMAGE_GZIP,  // compressed: its size is known only once unpacked
	RD_IMAGE_ROMFS,
	RD_IMAGE_MINIX,
	RD_IMAGE_EXT2,
};

struct rd_probe {
	rd_image_kind kind;
	u32 blocks; // the image's size in 1024-byte blocks; 0 for gzip and for none
};

// The gzip magic: 0x1F then 0x8B, or 0x9E for the old form.
#define RD_GZIP_MAGIC0 0x1F
#define RD_GZIP_MAGIC1 0x8B
#define RD_GZIP_MAGIC1_OLD 0x9E
// The romfs header: the text "-rom1fs-", then the image size in bytes, big-endian.
#define RD_ROMFS_MAGIC "-rom1fs-"
#define RD_ROMFS_SIZE_OFFSET 8
// The minix superblock: zone count at 2, log2 of blocks per zone at 10, magic at 16.
#define RD_MINIX_NZONES_OFFSET 2
#define RD_MINIX_LOG_ZONE_OFFSET 10
#define RD_MINIX_MAGIC_OFFSET 16
#define RD_MINIX_MAGIC 0x137F
#define RD_MINIX_MAGIC2 0x138F

static_assert(offsetof(ext2_super_block, s_magic) + 2 <= RD_PROBE_BYTES,
              "the ext2 magic lies inside the probed sector");

inline u16 rd_le16(const u8 *p)
{
	return (u16)(p[0] | p[1] << 8);
}
inline u32 rd_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
inline u32 rd_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}

// Sizes beyond 32 bits of blocks (a corrupt header) are held at the largest count, which no
// unit holds, so the size check refuses them.
inline u32 rd_clamp_blocks(u64 blocks)
{
	return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)blocks;
}

// The 512 bytes at the start block: a gzip stream or a romfs image, else none.
inline rd_probe rd_probe_start(const u8 *b)
{
	if (b[0] == RD_GZIP_MAGIC0 && (b[1] == RD_GZIP_MAGIC1 || b[1] == RD_GZIP_MAGIC1_OLD))
		return {RD_IMAGE_GZIP, 0};
	const char *m = RD_ROMFS_MAGIC;
	bool romfs = true;
	for (int i = 0; i < 8; i++)
		romfs = romfs && b[i] == (u8)m[i];
	if (romfs)
		return {RD_IMAGE_ROMFS,
			rd_clamp_blocks(((u64)rd_be32(b + RD_ROMFS_SIZE_OFFSET) + RD_BLOCK_SIZE - 1) /
					RD_BLOCK_SIZE)};
	return {RD_IMAGE_NONE, 0};
}

// The 512 bytes one block after the start: a minix or an ext2 superblock, else none.
inline rd_probe rd_probe_next(const u8 *b)
{
	u16 minix = rd_le16(b + RD_MINIX_MAGIC_OFFSET);
	if (minix == RD_MINIX_MAGIC || minix == RD_MINIX_MAGIC2) {
		// A shift of 32 or more is no size at all: held at the largest.
		u16 shift = rd_le16(b + RD_MINIX_LOG_ZONE_OFFSET);
		u64 zones = rd_le16(b + RD_MINIX_NZONES_OFFSET);
		return {RD_IMAGE_MINIX, shift >= 32 ? 0xFFFFFFFFu : rd_clamp_blocks(zones << shift)};
	}
	if (rd_le16(b + offsetof(ext2_super_block, s_magic)) == EXT2_SUPER_MAGIC) {
		// The count is in the filesystem's own blocks, of 1024 << log bytes.
		u32 log = rd_le32(b + offsetof(ext2_super_block, s_log_block_size));
		u64 count = rd_le32(b + offsetof(ext2_super_block, s_blocks_count));
		return {RD_IMAGE_EXT2, log >= 32 ? 0xFFFFFFFFu : rd_clamp_blocks(count << log)};
	}
	return {RD_IMAGE_NONE, 0};
}

// Whether an image of that many blocks fits a unit of that many bytes.
inline bool rd_image_fits(u64 blocks, u64 unit_bytes)
{
	return blocks <= unit_bytes / RD_BLOCK_SIZE;
}

// The blocks that an unpacked output of that many bytes covers (a partial block counts).
inline u32 rd_blocks_of(u64 bytes)
{
	return rd_clamp_blocks((bytes + RD_BLOCK_SIZE - 1) / RD_BLOCK_SIZE);
}
