/* The three stat records (old, new and 64-bit calls), the statfs record and the file-type bits of
   st_mode. Fields marked reserved are written as 0. */
#ifndef _ABI_STAT_H
#define _ABI_STAT_H

#include <abi/types.h>

/* The type is a 4-bit number in the top of the 16-bit mode, not a set of flags, so mask with
   S_IFMT and compare the whole field. Testing single bits goes wrong: S_IFBLK 0x6000 contains the
   bits of both S_IFDIR 0x4000 and S_IFCHR 0x2000. */
#define S_IFMT   0xf000
#define S_IFSOCK 0xc000
#define S_IFLNK  0xa000
#define S_IFREG  0x8000
#define S_IFBLK  0x6000
#define S_IFDIR  0x4000
#define S_IFCHR  0x2000
#define S_IFIFO  0x1000
/* These three are octal, unlike the types above: 04000 is 0x800, just below the type field, so
   they never disturb an S_IS test. */
#define S_ISUID  04000
#define S_ISGID  02000
#define S_ISVTX  01000
#define S_ISREG(m)  (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m)  (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m)  (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m)  (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISLNK(m)  (((m) & S_IFMT) == S_IFLNK)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#ifndef __ASSEMBLER__

/* stat, lstat, fstat (the old calls). */
struct old_stat {
	__abi_u32 st_dev; /* the 16-bit device number, zero-extended */
	__abi_u32 st_ino;
	__abi_u32 st_mode;
	__abi_u32 st_nlink;
	__abi_u32 st_uid;
	__abi_u32 st_gid;
	__abi_u32 st_rdev;
	/* Signed 32 bits reach 2147483647 bytes at most; only stat64 has a wider size field. */
	__abi_s32 st_size;
	__abi_s32 st_atime;
	/* A reserved word follows each time, which keeps the times 8 bytes apart, at 32, 40 and 48. */
	__abi_u32 __reserved0;
	__abi_s32 st_mtime;
	__abi_u32 __reserved1;
	__abi_s32 st_ctime;
	__abi_u32 __reserved2;
	__abi_u32 __reserved3[4]; /* block size, block count, flags, generation: 0 */
};
/* The size alone would not notice two 32-bit fields changing places, so the offsets are checked
   too. Fields without a check of their own, such as st_uid and st_gid here, can still be swapped
   unnoticed. */
ABI_SIZE(struct old_stat, 72);
ABI_AT(struct old_stat, st_mode, 8);
ABI_AT(struct old_stat, st_rdev, 24);
ABI_AT(struct old_stat, st_size, 28);
ABI_AT(struct old_stat, st_atime, 32);
ABI_AT(struct old_stat, st_mtime, 40);
ABI_AT(struct old_stat, st_ctime, 48);

/* newstat, newlstat, newfstat. */
struct stat {
	__abi_u32 st_dev;
	/* Bytes 4 to 15, which put st_ino at 16. */
	__abi_u32 __reserved0[3];
	__abi_u32 st_ino;
	__abi_u32 st_mode;
	__abi_u32 st_nlink;
	__abi_u32 st_uid;
	__abi_u32 st_gid;
	__abi_u32 st_rdev;
	__abi_u32 __reserved1[2];
	__abi_s32 st_size;
	__abi_u32 __reserved2;
	__abi_s32 st_atime;
	__abi_u32 __reserved3;
	__abi_s32 st_mtime;
	__abi_u32 __reserved4;
	__abi_s32 st_ctime;
	__abi_u32 __reserved5;
	__abi_u32 st_blksize;
	__abi_u32 st_blocks;
	char st_fstype[16]; /* zero */
	__abi_u32 __reserved6[8];
	__abi_u32 st_flags; /* 0 */
	__abi_u32 st_gen;   /* 0 */
};
ABI_SIZE(struct stat, 144);
ABI_AT(struct stat, st_ino, 16);
ABI_AT(struct stat, st_mode, 20);
ABI_AT(struct stat, st_nlink, 24);
ABI_AT(struct stat, st_uid, 28);
ABI_AT(struct stat, st_gid, 32);
ABI_AT(struct stat, st_rdev, 36);
ABI_AT(struct stat, st_size, 48);
ABI_AT(struct stat, st_atime, 56);
ABI_AT(struct stat, st_mtime, 64);
ABI_AT(struct stat, st_ctime, 72);
ABI_AT(struct stat, st_blksize, 80);
ABI_AT(struct stat, st_blocks, 84);
ABI_AT(struct stat, st_fstype, 88);
ABI_AT(struct stat, st_flags, 136);
ABI_AT(struct stat, st_gen, 140);

/* stat64, lstat64, fstat64. */
struct stat64 {
	__abi_u32 st_dev;
	/* These 12 bytes bring the 64-bit st_ino to offset 16, a multiple of 8. */
	__abi_u32 __reserved0[3];
	__abi_u64 st_ino;
	__abi_u32 st_mode;
	__abi_u32 st_nlink;
	__abi_u32 st_uid;
	__abi_u32 st_gid;
	__abi_u32 st_rdev;
	__abi_u32 __reserved1[3];
	__abi_s64 st_size;
	__abi_s32 st_atime;
	__abi_u32 __reserved2;
	__abi_s32 st_mtime;
	__abi_u32 __reserved3;
	__abi_s32 st_ctime;
	__abi_u32 __reserved4;
	__abi_u32 st_blksize;
	/* The compiler would pad here anyway to align st_blocks at 96. Naming the gap lets it be
	   written as 0 like any other field; the checks below would pass without it. */
	__abi_u32 __reserved5;
	__abi_u64 st_blocks;
};
ABI_SIZE(struct stat64, 104);
ABI_AT(struct stat64, st_ino, 16);
ABI_AT(struct stat64, st_mode, 24);
ABI_AT(struct stat64, st_nlink, 28);
ABI_AT(struct stat64, st_uid, 32);
ABI_AT(struct stat64, st_gid, 36);
ABI_AT(struct stat64, st_rdev, 40);
ABI_AT(struct stat64, st_size, 56);
ABI_AT(struct stat64, st_atime, 64);
ABI_AT(struct stat64, st_mtime, 72);
ABI_AT(struct stat64, st_ctime, 80);
ABI_AT(struct stat64, st_blksize, 88);
ABI_AT(struct stat64, st_blocks, 96);

/* statfs, fstatfs. The kernel clears it before the filesystem fills it. */
struct statfs {
	__abi_s32 f_type; /* the filesystem's magic number */
	__abi_s32 f_bsize;
	__abi_s32 f_frsize;
	__abi_s32 f_blocks;
	__abi_s32 f_bfree;
	__abi_s32 f_files;
	__abi_s32 f_ffree;
	/* Comes after the two file counts, not beside f_bfree. */
	__abi_s32 f_bavail; /* free blocks for unprivileged users */
	__abi_s32 f_fsid[2];
	__abi_s32 f_namelen;
	__abi_s32 f_spare[6];
};
ABI_SIZE(struct statfs, 68);
ABI_AT(struct statfs, f_bavail, 28);
ABI_AT(struct statfs, f_fsid, 32);
ABI_AT(struct statfs, f_namelen, 40);

#endif /* __ASSEMBLER__ */
#endif
