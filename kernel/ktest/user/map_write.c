/* Writes a file through a shared mapping and syncs it: maps args[1] bytes of descriptor
   args[0] (open read-write in the test's table, which the program shares) with mmap2, stores
   the test's byte pattern of seed args[2] into every byte, and calls msync with MS_SYNC, then
   munmap. shared[2]: the mapping's address (or the mmap2 error), shared[3]: msync's result,
   shared[4]: munmap's. */
#include "user_sys.h"

#define PROT_RW 3
#define MAP_SHARED 1
#define MS_SYNC 4
#define NR_MUNMAP 4091
#define NR_MSYNC 4144

USER_ENTRY(volatile unsigned *shared)
{
	const volatile unsigned *args = shared + 0x7f0 / 4;
	long fd = (long)args[0];
	unsigned len = args[1], seed = args[2];
	long addr = user_mmap2(0, (long)len, PROT_RW, MAP_SHARED, fd, 0);
	shared[2] = (unsigned)addr;
	if ((unsigned long)addr & 0xfff)
		user_exit(1);
	volatile unsigned char *p = (volatile unsigned char *)addr;
	/* kernel/ktest/ext2_test.cpp's pattern_byte */
	for (unsigned k = 0; k < len; k++)
		p[k] = (unsigned char)(k * 131 + seed * 7 + (k >> 10));
	shared[3] = (unsigned)user_syscall_checked(NR_MSYNC, addr, (long)len, MS_SYNC, 0);
	shared[4] = (unsigned)user_syscall_checked(NR_MUNMAP, addr, (long)len, 0, 0);
	user_exit(0);
}
