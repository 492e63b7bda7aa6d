// The arithmetic of the stat and directory records, kept apart so that it can be checked on
// the host: the block count reported for a filesystem that keeps none, and the lengths of the
// two directory-record formats.
#pragma once

#include <tavro/types.h>

// 512-byte units for a file of `size` bytes as a classic indirect-block filesystem of 1024-byte
// blocks would hold it: 7 direct blocks, then indirect blocks of 512 entries.
inline u32 stat_blocks_for_size(u64 size)
{
	u32 blocks = (u32)((size + 1023) / 1024);
	if (blocks > 7) {
		u32 indirect = (blocks - 7 + 511) / 512;
		blocks += indirect;
		if (indirect > 1) {
			u32 indirect2 = (indirect - 1 + 511) / 512;
			blocks += indirect2;
			if (indirect2 > 1)
				blocks++;
		}
	}
	return 2 * blocks;
}

// A getdents record: a 10-byte header, the name and its NUL, rounded up to 4 bytes.
inline u32 dirent_reclen(u32 namelen)
{
	return (namelen + 14) & ~3u;
}

// A getdents64 record: a 19-byte header, the name and its NUL, rounded up to 8 bytes.
inline u32 dirent64_reclen(u32 namelen)
{
	return (namelen + 27) & ~7u;
}
