// The arithmetic of the name, inode and mount caches, kept apart so that it can be checked on
// the host: which hash bucket a record goes to, how large each hash table is made from the
// amount of RAM, and the size of an external name's block.
#pragma once

#include <tavro/types.h>

// The dentry bucket of (parent record address, name hash): the parent's address mixes in, so
// equal names under different directories spread.
inline u32 d_hash_bucket(u32 parent, u32 hash, u32 shift, u32 mask)
{
	u32 b = hash + parent / 32;
	return (b ^ (b >> shift)) & mask;
}

// The inode bucket of (superblock record address, inode number): an addition where the dentry
// bucket uses XOR.
inline u32 i_hash_bucket(u32 sb, u32 ino, u32 shift, u32 mask)
{
	u32 t = ino + sb / 32;
	return (t + (t >> shift)) & mask;
}

// The mount bucket of (parent mount address, mount point dentry address).
inline u32 mnt_hash_bucket(u32 mnt, u32 dentry, u32 bits, u32 mask)
{
	u32 t = mnt / 32 + dentry / 32;
	return (t + (t >> bits)) & mask;
}

// The smallest page order whose block holds `bytes`.
inline unsigned table_order(unsigned long bytes)
{
	unsigned order = 0;
	while ((4096ul << order) < bytes)
		order++;
	return order;
}

// log2 of a power of two.
inline u32 log2_of(u32 n)
{
	u32 shift = 0;
	while ((1u << shift) < n)
		shift++;
	return shift;
}

// The kmalloc block of a name of `len` bytes too long for the record: the text and its NUL,
// rounded up to 16.
inline u32 dname_external_size(u32 len)
{
	return (len + 16) & ~15u;
}

// What `unused` records of `record_size` bytes count as for the overcommit check: whole pages,
// the division rounding down (a negative count, which a counting fault would leave, counts as
// none rather than as a huge unsigned figure).
inline unsigned long unused_records_pages(int unused, u32 record_size)
{
	if (unused <= 0)
		return 0;
	// Split so that the product cannot pass 32 bits for any count (records under 1 MiB).
	u32 whole = (u32)unused / 4096, rest = (u32)unused % 4096;
	return (unsigned long)whole * record_size + rest * record_size / 4096;
}
