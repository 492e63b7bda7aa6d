// ext2 fast symbolic links: the text kept in the inode's block-pointer area. The text is taken
// as at most 60 bytes and at most the inode's size, so a damaged inode without a terminating
// zero never leads a reader past the area.
#include <tavro/dcache.h>
#include <tavro/fs.h>
#include <tavro/namei.h>
#include <tavro/string.h>

#include "ext2.h"

namespace {

struct link_text {
	char bytes[EXT2_FAST_LINK_BYTES + 1];
};

void fast_link_text(inode *i, link_text *t)
{
	u32 len = EXT2_FAST_LINK_BYTES;
	if (i->i_size >= 0 && (u64)i->i_size < len)
		len = (u32)i->i_size;
	memcpy(t->bytes, EXT2_I(i)->i_data, len);
	t->bytes[len] = 0;
}

int ext2_readlink(dentry *d, char *buffer, int buflen)
{
	link_text t;
	fast_link_text(d->d_inode, &t);
	return vfs_readlink(d, buffer, buflen, t.bytes);
}

// The walk runs to its end inside vfs_follow_link (which copies the last component when it
// must outlive the call), so the text may live on this stack.
int ext2_follow_link(dentry *d, lookup_state *nd)
{
	link_text t;
	fast_link_text(d->d_inode, &t);
	return vfs_follow_link(nd, t.bytes);
}

} // namespace

const inode_operations ext2_fast_symlink_inode_operations = {.readlink = ext2_readlink,
							      .follow_link = ext2_follow_link};
