// The misc devices: drivers that share character major 10, one minor each, registered with a
// misc_device record and found by minor when their device file is opened.
#pragma once

#include <tavro/types.h>

struct file_operations;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255 // asks for a free minor below 64

// Owned by the registering driver. The links are both null while it is not registered.
struct misc_device {
	int minor;
	const char *name;
	const file_operations *fops;
	misc_device *next, *prev;
	void *devfs_handle; // always null: there is no device filesystem
};

// 0, or -EBUSY for a record that is registered already or a minor in use (or none free).
int misc_register(misc_device *misc);
// 0, or -EINVAL for a record that is not registered.
int misc_deregister(misc_device *misc);
// The read hook of /proc/misc: one "%3i %s\n" line per device, the newest first.
int misc_read_proc(char *buf, char **start, long offset, int len, int *eof, void *private_);
// From chr_dev_init: /proc/misc and major 10; 0 or -EIO.
int misc_init();
