// Bad inodes stand in for inodes a filesystem could not read or create: every operation on
// them fails with EIO, and a walk through one as a link ends on it.
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/file.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/time.h>

namespace {

// One EIO per slot shape: the tables need the exact types.
template <typename R, typename... A> R return_eio(A...)
{
	return -EIO;
}

int bad_follow_link(dentry *d, lookup_state *nd)
{
	dput(nd->dentry);
	nd->dentry = dget(d);
	return 0;
}

const file_operations bad_file_ops = {
	.llseek = return_eio<s64, file *, s64, int>,
	.read = return_eio<long, file *, char *, size_t, s64 *>,
	.write = return_eio<long, file *, const char *, size_t, s64 *>,
	.readdir = return_eio<int, file *, void *, filldir_t>,
	.poll = [](file *, poll_wait_table *) -> unsigned { return -EIO; },
	.ioctl = return_eio<int, inode *, file *, unsigned, unsigned long>,
	.mmap = return_eio<int, file *, vm_area_struct *>,
	.open = return_eio<int, inode *, file *>,
	.flush = return_eio<int, file *>,
	.release = return_eio<int, inode *, file *>,
	.fsync = return_eio<int, file *, dentry *, int>,
	.fasync = return_eio<int, int, file *, int>,
	.lock = return_eio<int, file *, int, file_lock *>,
};

const inode_operations bad_inode_ops = {
	.create = return_eio<int, inode *, dentry *, int>,
	.lookup = [](inode *, dentry *) -> dentry * { return err_ptr<dentry>(-EIO); },
	.link = return_eio<int, dentry *, inode *, dentry *>,
	.unlink = return_eio<int, inode *, dentry *>,
	.symlink = return_eio<int, inode *, dentry *, const char *>,
	.mkdir = return_eio<int, inode *, dentry *, int>,
	.rmdir = return_eio<int, inode *, dentry *>,
	.mknod = return_eio<int, inode *, dentry *, int, int>,
	.rename = return_eio<int, inode *, dentry *, inode *, dentry *>,
	.readlink = return_eio<int, dentry *, char *, int>,
	.follow_link = bad_follow_link,
	.truncate = [](inode *) {}, // no result to fail with
	.permission = return_eio<int, inode *, int>,
	.revalidate = return_eio<int, dentry *>,
};

} // namespace

void make_bad_inode(inode *i)
{
	i->i_mode = S_IFREG;
	i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
	i->i_op = &bad_inode_ops;
	i->i_fop = &bad_file_ops;
}

int is_bad_inode(inode *i)
{
	return i->i_op == &bad_inode_ops;
}

extern "C" long sys_nfsservctl()
{
	return -ENOSYS;
}

extern "C" long sys_quotactl()
{
	return -ENOSYS;
}
