// Attribute changes: the one entry point (notify_change) with its permission test and the
// default application of a change to an inode, and the directory event a change raises.
#include <asm/bug.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/cred.h>
#include <tavro/dcache.h>
#include <tavro/kernel.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/time.h>
#include <tavro/user.h>

// Besides judging the request this can alter it, by dropping S_ISGID from attr->ia_mode.
// ATTR_FORCE skips every test, including that one.
int inode_change_ok(inode *i, attr_change *attr)
{
	u32 valid = attr->ia_valid;
	if (valid & ATTR_FORCE)
		return 0;
	u32 fsuid = (u32)current->fsuid;
	// Without CAP_CHOWN even the owner may only set the uid it already has: an owner with uid 5
	// may pass 5, but not 6.
	if ((valid & ATTR_UID) && (fsuid != i->i_uid || attr->ia_uid != i->i_uid) &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if ((valid & ATTR_GID) && !in_group_p((int)attr->ia_gid) && attr->ia_gid != i->i_gid &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if (valid & ATTR_MODE) {
		if (fsuid != i->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
		// The group test uses the group the file is about to have. A caller outside it, without
		// CAP_FSETID, who asks for 02755 gets 0755.
		u32 gid = (valid & ATTR_GID) ? attr->ia_gid : i->i_gid;
		if (!in_group_p((int)gid) && !capable(CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}
	if ((valid & (ATTR_ATIME_SET | ATTR_MTIME_SET)) && fsuid != i->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	return 0;
}

int inode_setattr(inode *i, attr_change *attr)
{
	u32 valid = attr->ia_valid;
	// Truncation comes first because it is the one step that can fail. On error no other attribute
	// has been touched.
	if (valid & ATTR_SIZE) {
		int err = vmtruncate(i, attr->ia_size);
		if (err)
			return err;
	}
	if (valid & ATTR_UID)
		i->i_uid = attr->ia_uid;
	if (valid & ATTR_GID)
		i->i_gid = attr->ia_gid;
	if (valid & ATTR_ATIME)
		i->i_atime = attr->ia_atime;
	if (valid & ATTR_MTIME)
		i->i_mtime = attr->ia_mtime;
	if (valid & ATTR_CTIME)
		i->i_ctime = attr->ia_ctime;
	if (valid & ATTR_MODE) {
		u16 mode = attr->ia_mode;
		// i_gid already holds any new group here. The test is repeated because ATTR_FORCE bypasses
		// the one in inode_change_ok.
		if (!in_group_p((int)i->i_gid) && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
		i->i_mode = mode;
	}
	mark_inode_dirty(i);
	return 0;
}

u32 setattr_mask(u32 valid)
{
	u32 dn_mask = 0;
	if (valid & (ATTR_UID | ATTR_GID))
		dn_mask |= DN_ATTRIB;
	if (valid & ATTR_SIZE)
		dn_mask |= DN_MODIFY;
	// Both times together are one attribute event.
	if ((valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
		return dn_mask | DN_ATTRIB;
	if (valid & ATTR_ATIME)
		dn_mask |= DN_ACCESS;
	if (valid & ATTR_MTIME)
		dn_mask |= DN_MODIFY;
	if (valid & ATTR_MODE)
		dn_mask |= DN_ATTRIB;
	return dn_mask;
}

int notify_change(dentry *d, attr_change *attr)
{
	inode *i = d->d_inode;
	if (!i)
		BUG();
	u32 now = (u32)xtime.tv_sec;
	attr->ia_ctime = now;
	// Unless the caller marked a time as explicit, its value is replaced by the current time.
	if (!(attr->ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(attr->ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	int err;
	// A filesystem's own setattr replaces both the permission test and the default application, so
	// neither runs here.
	if (i->i_op && i->i_op->setattr) {
		err = i->i_op->setattr(d, attr);
	} else {
		err = inode_change_ok(i, attr);
		if (!err)
			err = inode_setattr(i, attr);
	}
	if (!err) {
		u32 dn_mask = setattr_mask(attr->ia_valid);
		inode *dir = d->d_parent->d_inode;
		// The event is raised only after success, and only if the parent directory watches for at
		// least one of these bits.
		if (dn_mask && dir && (dir->i_dnotify_mask & dn_mask))
			__inode_dir_notify(dir, dn_mask);
	}
	return err;
}
