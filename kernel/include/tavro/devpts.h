// devpts: the in-memory filesystem that shows one character-device node per open Unix98
// pseudo-terminal slave, named by its number.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>

struct vfsmount;
struct inode;

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_SBI_MAGIC   0x01da1d02
#define DEVPTS_NR_NODES    256

// The mount record of the one devpts superblock (the superblock's private word points to it).
struct devpts_mount_info {
	u32 magic;
	int setuid;
	int setgid;
	u32 uid;
	u32 gid;
	u16 mode;
	u32 max_ptys;
	inode **inodes; // one slot per slave number; null: no node
};

// The kernel's own mount, made at boot.
extern vfsmount *devpts_mnt;

int init_devpts_fs();
// The node of slave `number` (0-255) for the device, unless it exists; and its removal.
void devpts_pty_new(int number, kdev device);
void devpts_pty_kill(int number);
// Parses "uid=,gid=,mode=" options into the record: 0, or 1 for bad options (nothing stored).
int devpts_parse_options(char *data, devpts_mount_info *sbi);
