/* The three stat records of the ABI and the file-type bits of st_mode. */
#ifndef _SYS_STAT_H
#define _SYS_STAT_H

#include <sys/types.h>

#define S_IFMT 0xf000
#define S_IFSOCK 0xc000
#define S_IFLNK 0xa000
#define S_IFREG 0x8000
#define S_IFBLK 0x6000
#define S_IFDIR 0x4000
#define S_IFCHR 0x2000
#define S_IFIFO 0x1000
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

/* stat, lstat, fstat (144 bytes). */
struct stat {
    unsigned long st_dev;
    unsigned long __reserved0[3];
    unsigned long st_ino;
    unsigned long st_mode;
    unsigned long st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned long st_rdev;
    unsigned long __reserved1[2];
    long st_size;
    unsigned long __reserved2;
    long st_atime;
    unsigned long __reserved3;
    long st_mtime;
    unsigned long __reserved4;
    long st_ctime;
    unsigned long __reserved5;
    unsigned long st_blksize;
    unsigned long st_blocks;
    char st_fstype[16];
    unsigned long __reserved6[8];
    unsigned long st_flags;
    unsigned long st_gen;
};

/* stat64, lstat64, fstat64 (104 bytes). */
struct stat64 {
    unsigned long st_dev;
    unsigned long __reserved0[3];
    unsigned long long st_ino;
    unsigned long st_mode;
    unsigned long st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned long st_rdev;
    unsigned long __reserved1[3];
    long long st_size;
    long st_atime;
    unsigned long __reserved2;
    long st_mtime;
    unsigned long __reserved3;
    long st_ctime;
    unsigned long __reserved4;
    unsigned long st_blksize;
    unsigned long __reserved5;
    unsigned long long st_blocks;
};

/* old_stat, old_lstat, old_fstat (72 bytes). */
struct old_stat {
    unsigned long st_dev;
    unsigned long st_ino;
    unsigned long st_mode;
    unsigned long st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned long st_rdev;
    long st_size;
    long st_atime;
    unsigned long __reserved0;
    long st_mtime;
    unsigned long __reserved1;
    long st_ctime;
    unsigned long __reserved2;
    unsigned long __reserved3[4];
};

#ifdef __cplusplus
#define __stat_assert static_assert
#else
#define __stat_assert _Static_assert
#endif
__stat_assert(sizeof(struct stat) == 144, "stat record");
__stat_assert(__builtin_offsetof(struct stat, st_size) == 48, "stat st_size");
__stat_assert(__builtin_offsetof(struct stat, st_blksize) == 80, "stat st_blksize");
__stat_assert(sizeof(struct stat64) == 104, "stat64 record");
__stat_assert(__builtin_offsetof(struct stat64, st_size) == 56, "stat64 st_size");
__stat_assert(__builtin_offsetof(struct stat64, st_blocks) == 96, "stat64 st_blocks");
__stat_assert(sizeof(struct old_stat) == 72, "old stat record");
__stat_assert(__builtin_offsetof(struct old_stat, st_ctime) == 48, "old stat st_ctime");
#undef __stat_assert

#include <tavro/syscalls.h>

#endif
