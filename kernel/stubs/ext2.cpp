// Stand-ins for ext2's reporting routines, whose home (the mount code) is not in the kernel yet;
// the block and inode allocators report through them. They format and print the messages as the
// real ones do; the real ones also record the error in the superblock and follow the error
// behaviour (continue, remount read-only, panic), which needs the mount's state.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <stdarg.h>
#include <tavro/blkdev.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>

#include "../filesystems/ext2/ext2.h"

// The one text buffer the three routines share.
static char error_buf[1024];

void ext2_error(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(error_buf, sizeof(error_buf), fmt, args);
	va_end(args);
	printk("<2>EXT2-fs error (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
}

void ext2_panic(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(error_buf, sizeof(error_buf), fmt, args);
	va_end(args);
	sb->s_flags |= MS_RDONLY;
	panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
}

void ext2_warning(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(error_buf, sizeof(error_buf), fmt, args);
	va_end(args);
	printk("<4>EXT2-fs warning (device %s): %s: %s\n", bdevname(sb->s_dev), function,
	       error_buf);
}
