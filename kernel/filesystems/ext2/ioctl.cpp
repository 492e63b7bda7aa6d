// ext2 ioctls: reading and changing an inode's flags and its generation number.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/sched.h>
#include <tavro/time.h>
#include <tavro/user.h>

#include "ext2.h"

// Serves four commands on an inode: two copy a 32-bit value out to user space, two take one in. A
// set command checks ownership and the read-only mount flag before it fetches the user's word, and
// a refused call leaves the inode unchanged. Flags are held twice, in the ext2 state and as S_
// bits in the generic inode, so setting them must update both.
#define EXT2_IOC_GETFLAGS 0x40046601
#define EXT2_IOC_SETFLAGS 0x80046602
#define EXT2_IOC_GETVERSION 0x40047601
#define EXT2_IOC_SETVERSION 0x80047602

namespace {

// The flag changes of immutable and append-only files need this capability.
constexpr int cap_immutable_flags = 9;

bool owner_or_capable(inode *i)
{
	return (u32)current->fsuid == i->i_uid || capable(CAP_FOWNER);
}

} // namespace

int ext2_ioctl(inode *i, file *, unsigned cmd, unsigned long arg)
{
	ext2_inode_state *ei = EXT2_I(i);
	switch (cmd) {
	case EXT2_IOC_GETFLAGS:
		return put_user(ei->i_flags & EXT2_FL_USER_VISIBLE, user_ptr<u32>(arg));
	case EXT2_IOC_SETFLAGS: {
		if (i->i_sb->s_flags & MS_RDONLY)
			return -EROFS;
		if (!owner_or_capable(i))
			return -EPERM;
		u32 flags;
		if (get_user(flags, user_ptr<const u32>(arg)))
			return -EFAULT;
		u32 oldflags = ei->i_flags;
		// The XOR keeps just the bits that would change, so an owner may resend an unchanged
		// append or immutable bit without the capability.
		if (((flags ^ oldflags) & (EXT2_APPEND_FL | EXT2_IMMUTABLE_FL)) &&
		    !capable(cap_immutable_flags))
			return -EPERM;
		ei->i_flags = (flags & EXT2_FL_USER_MODIFIABLE) | (oldflags & ~EXT2_FL_USER_MODIFIABLE);
		// All four are cleared first so that a flag switched off also leaves the generic inode.
		i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME);
		if (ei->i_flags & EXT2_SYNC_FL)
			i->i_flags |= S_SYNC;
		if (ei->i_flags & EXT2_APPEND_FL)
			i->i_flags |= S_APPEND;
		if (ei->i_flags & EXT2_IMMUTABLE_FL)
			i->i_flags |= S_IMMUTABLE;
		if (ei->i_flags & EXT2_NOATIME_FL)
			i->i_flags |= S_NOATIME;
		i->i_ctime = (u32)xtime.tv_sec;
		mark_inode_dirty(i);
		return 0;
	}
	case EXT2_IOC_GETVERSION:
		return put_user(i->i_generation, user_ptr<u32>(arg));
	case EXT2_IOC_SETVERSION: {
		if (!owner_or_capable(i))
			return -EPERM;
		if (i->i_sb->s_flags & MS_RDONLY)
			return -EROFS;
		u32 generation;
		if (get_user(generation, user_ptr<const u32>(arg)))
			return -EFAULT;
		i->i_generation = generation;
		i->i_ctime = (u32)xtime.tv_sec;
		mark_inode_dirty(i);
		return 0;
	}
	default:
		return -ENOTTY;
	}
}
