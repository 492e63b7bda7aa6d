/* Open flags, fcntl commands, descriptor flags and the record-lock records (MIPS numbering). */
#ifndef _ABI_FCNTL_H
#define _ABI_FCNTL_H

#include <abi/types.h>

#define O_ACCMODE   0x00003
#define O_RDONLY    0x00000
#define O_WRONLY    0x00001
#define O_RDWR      0x00002
#define O_APPEND    0x00008
#define O_SYNC      0x00010
#define O_NONBLOCK  0x00080
#define O_CREAT     0x00100
#define O_TRUNC     0x00200
#define O_EXCL      0x00400
#define O_NOCTTY    0x00800
#define FASYNC      0x01000 /* deliver SIGIO when I/O is possible */
#define O_LARGEFILE 0x02000
#define O_DIRECT    0x08000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW  0x20000

/* fcntl and fcntl64 commands. */
#define F_DUPFD     0
#define F_GETFD     1
#define F_SETFD     2
#define F_GETFL     3
#define F_SETFL     4
#define F_SETLK     6
#define F_SETLKW    7
#define F_SETSIG    10
#define F_GETSIG    11
#define F_GETLK     14
#define F_GETOWN    23
#define F_SETOWN    24
#define F_GETLK64   33
#define F_SETLK64   34
#define F_SETLKW64  35
#define F_SETLEASE  1024
#define F_GETLEASE  1025
#define F_NOTIFY    1026

/* The descriptor flag of F_GETFD and F_SETFD. */
#define FD_CLOEXEC 1

/* Lock types (l_type; also the lease types). */
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

/* flock operations. */
#define LOCK_SH    1
#define LOCK_EX    2
#define LOCK_NB    4 /* do not block */
#define LOCK_UN    8
#define LOCK_MAND  0x20 /* mandatory share, with LOCK_READ and LOCK_WRITE */
#define LOCK_READ  0x40
#define LOCK_WRITE 0x80

#ifndef __ASSEMBLER__

/* The record of F_GETLK, F_SETLK and F_SETLKW. */
struct flock {
	__abi_s16 l_type;
	__abi_s16 l_whence;
	__abi_s32 l_start;
	__abi_s32 l_len;
	__abi_s32 l_sysid; /* left as the caller gave it */
	__abi_s32 l_pid;
	__abi_s32 pad[4];
};
ABI_SIZE(struct flock, 36);
ABI_AT(struct flock, l_whence, 2);
ABI_AT(struct flock, l_start, 4);
ABI_AT(struct flock, l_len, 8);
ABI_AT(struct flock, l_sysid, 12);
ABI_AT(struct flock, l_pid, 16);
ABI_AT(struct flock, pad, 20);

/* The record of the 64-bit commands. */
struct flock64 {
	__abi_s16 l_type;
	__abi_s16 l_whence;
	__abi_u32 pad0;
	__abi_s64 l_start;
	__abi_s64 l_len;
	__abi_s32 l_pid;
	__abi_u32 pad1;
};
ABI_SIZE(struct flock64, 32);
ABI_AT(struct flock64, l_whence, 2);
ABI_AT(struct flock64, l_start, 8);
ABI_AT(struct flock64, l_len, 16);
ABI_AT(struct flock64, l_pid, 24);

#endif /* __ASSEMBLER__ */
#endif
