// ext2 regular files: the file operations (reads, writes and mappings through the page cache)
// and the synchronisation of a file's buffers and inode.
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/pagemap.h>

#include "ext2.h"

namespace {

// The blocks preallocated for a writer go back when it closes the file.
int ext2_release_file(inode *i, file *f)
{
	if (f->f_mode & FMODE_WRITE)
		ext2_discard_prealloc(i);
	return 0;
}

} // namespace

const file_operations ext2_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_file_read,
	.write = generic_file_write,
	.ioctl = ext2_ioctl,
	.mmap = generic_file_mmap,
	.open = generic_file_open,
	.release = ext2_release_file,
	.fsync = ext2_sync_file,
};

int ext2_sync_file(file *, dentry *d, int datasync)
{
	return ext2_fsync_inode(d->d_inode, datasync);
}

int ext2_fsync_inode(inode *i, int datasync)
{
	int err = fsync_inode_buffers(i);
	err |= fsync_inode_data_buffers(i);
	if (!(i->i_state & I_DIRTY))
		return err;
	if (datasync && !(i->i_state & I_DIRTY_DATASYNC))
		return err;
	err |= ext2_sync_inode(i);
	return err ? -EIO : 0;
}
