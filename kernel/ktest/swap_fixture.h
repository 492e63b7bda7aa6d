// A swap area on a RAM disk unit for the in-kernel tests and benchmarks of swap.
#pragma once

#include "namefs_fixture.h"
#include <abi/fcntl.h>
#include <abi/stat.h>
#include <tavro/blkdev.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/rd.h>
#include <tavro/string.h>

constexpr unsigned swap_unit = 11;

inline void put_le32(u8 *p, u32 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
	p[2] = (u8)(v >> 16);
	p[3] = (u8)(v >> 24);
}

// Writes a swap area of `slots` pages to RAM disk unit `unit` through a new device node at
// path: every page of it is written first, so that the disk's own pages exist before memory
// gets short; the first holds a new-format header with the given bad slots. The open
// descriptor, or a negative error.
inline long write_swap_area(const char *path, unsigned unit, unsigned slots,
			    const u32 *bad = nullptr, unsigned nbad = 0)
{
	sys_mknod(path, S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, unit));
	// At swap's block size from the start, as swapon sets it.
	set_blocksize(MKDEV(RAMDISK_MAJOR, unit), PAGE_SIZE);
	long fd = sys_open(path, O_RDWR, 0);
	u8 *buf = reinterpret_cast<u8 *>(__get_free_page(gfp_kernel));
	if (fd < 0 || !buf) {
		if (buf)
			free_page(reinterpret_cast<unsigned long>(buf));
		return fd < 0 ? fd : -ENOMEM;
	}
	memset(buf, 0, PAGE_SIZE);
	put_le32(buf + 1024, 1);
	put_le32(buf + 1028, slots);
	put_le32(buf + 1032, nbad);
	for (unsigned i = 0; i < nbad; i++)
		put_le32(buf + 1536 + 4 * i, bad[i]);
	memcpy(buf + 4086, "SWAPSPACE2", 10);
	sys_write((unsigned)fd, reinterpret_cast<char *>(buf), PAGE_SIZE);
	memset(buf, 0, PAGE_SIZE);
	for (unsigned i = 1; i < slots; i++)
		sys_write((unsigned)fd, reinterpret_cast<char *>(buf), PAGE_SIZE);
	free_page(reinterpret_cast<unsigned long>(buf));
	return fd;
}

// A swap area of `slots` pages on a RAM disk unit, as a device node /swap in a namespace of
// its own (see write_swap_area).
struct swap_disk {
	namespace_fixture ns;
	long fd = -1;
	explicit swap_disk(unsigned slots, const u32 *bad = nullptr, unsigned nbad = 0)
	{
		fd = write_swap_area("/swap", swap_unit, slots, bad, nbad);
	}
	~swap_disk()
	{
		if (fd >= 0)
			sys_close((unsigned)fd);
		sys_unlink("/swap");
		rd_drop_unit(swap_unit);
	}
};
