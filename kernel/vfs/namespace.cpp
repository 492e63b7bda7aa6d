// Mounts: their reference counts.
#include <asm/irqflags.h>
#include <tavro/mount.h>

vfsmount *mntget(vfsmount *mnt)
{
	if (mnt) {
		irq_guard g;
		mnt->mnt_count++;
	}
	return mnt;
}
