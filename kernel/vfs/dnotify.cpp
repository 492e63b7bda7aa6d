// Directory notification: subscriptions made through fcntl on an open directory, and the
// asynchronous-I/O signal they send when an entry of the directory is accessed, modified,
// created, deleted, renamed or has its attributes changed. Lists change in process context
// without sleeping between the walk and the update; a new record is allocated before the walk.
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>

int dir_notify_enable = 1;

namespace {

kmem_cache *dn_cache;

void redo_inode_mask(inode *dir)
{
	u32 mask = 0;
	for (dnotify_struct *dn = dir->i_dnotify; dn; dn = dn->dn_next)
		mask |= dn->dn_mask & ~DN_MULTISHOT;
	dir->i_dnotify_mask = mask;
}

} // namespace

int fcntl_dirnotify(int fd, file *f, unsigned long arg)
{
	bool on = (arg & ~DN_MULTISHOT) != 0;
	if (on && !dir_notify_enable)
		return -EINVAL;
	inode *dir = f->f_dentry ? f->f_dentry->d_inode : nullptr;
	if (!dir || !S_ISDIR(dir->i_mode))
		return -ENOTDIR;
	dnotify_struct *fresh = nullptr;
	if (on) {
		fresh = static_cast<dnotify_struct *>(kmem_cache_alloc(dn_cache, gfp_kernel));
		if (!fresh)
			return -ENOMEM;
	}
	for (dnotify_struct **prev = &dir->i_dnotify; *prev; prev = &(*prev)->dn_next) {
		dnotify_struct *dn = *prev;
		if (dn->dn_filp != f)
			continue;
		if (on) {
			dn->dn_fd = fd;
			dn->dn_mask |= arg; // earlier events stay subscribed
			dir->i_dnotify_mask |= arg & ~DN_MULTISHOT;
		} else {
			*prev = dn->dn_next;
			redo_inode_mask(dir);
			fresh = dn; // freed below
		}
		if (fresh)
			kmem_cache_free(dn_cache, fresh);
		return 0;
	}
	if (on) {
		f->f_owner.pid = current->pid;
		f->f_owner.uid = current->uid;
		f->f_owner.euid = current->euid;
		fresh->dn_magic = DNOTIFY_MAGIC;
		fresh->dn_fd = fd;
		fresh->dn_filp = f;
		fresh->dn_mask = arg;
		fresh->dn_next = dir->i_dnotify;
		dir->i_dnotify = fresh;
		dir->i_dnotify_mask |= arg & ~DN_MULTISHOT;
	}
	return 0;
}

void __inode_dir_notify(inode *dir, u32 event)
{
	bool changed = false;
	for (dnotify_struct **prev = &dir->i_dnotify; *prev;) {
		dnotify_struct *dn = *prev;
		if (dn->dn_magic != DNOTIFY_MAGIC) {
			printk(KERN_ERR "__inode_dir_notify: bad magic number in dnotify_struct!\n");
			return;
		}
		if (!(dn->dn_mask & event)) {
			prev = &dn->dn_next;
			continue;
		}
		if (dn->dn_filp->f_owner.pid)
			send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, sigio_msg);
		if (dn->dn_mask & DN_MULTISHOT) {
			prev = &dn->dn_next;
			continue;
		}
		*prev = dn->dn_next;
		kmem_cache_free(dn_cache, dn);
		changed = true;
	}
	if (changed)
		redo_inode_mask(dir);
}

int dnotify_init()
{
	dn_cache = kmem_cache_create("dnotify cache", sizeof(dnotify_struct), 0, 0, nullptr, nullptr);
	if (!dn_cache)
		panic("cannot create dnotify slab cache");
	return 0;
}
