// Stand-ins for the parts of the virtual filesystem that are not in the kernel yet, and for
// what its records, caches, lookups and file calls need of them: file locks and the program
// loaders. No program is executed.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <abi/fcntl.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

// The initcalls: nothing to register.
int filelock_init() { return 0; }
int init_script_binfmt() { return 0; }
int init_elf_binfmt() { return 0; }

// Program execution is not in the kernel yet: the program is looked up as exec looks it up (a
// trailing link followed; a regular file with execute permission, not on a noexec mount), and
// one that is found has no executable format that could run it.
int do_execve(char *filename, char **, char **, pt_regs *)
{
	lookup_state nd;
	int err = 0;
	if (path_init(filename, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd))
		err = path_walk(filename, &nd);
	if (err)
		return err;
	inode *i = nd.dentry->d_inode;
	err = -EACCES;
	if (S_ISREG(i->i_mode) && !(nd.mnt->mnt_flags & MNT_NOEXEC)) {
		err = permission(i, MAY_EXEC);
		if (!err)
			err = -ENOEXEC;
	}
	path_release(&nd);
	return err;
}

// File locks: no lock exists, so there is nothing to remove, test or set.
void locks_remove_flock(file *) {}
void locks_remove_posix(file *, files_struct *) {}
int fcntl_getlk(unsigned, unsigned long) { return -EINVAL; }
int fcntl_setlk(unsigned, unsigned, unsigned long) { return -EINVAL; }
int fcntl_getlk64(unsigned, unsigned long) { return -EINVAL; }
int fcntl_setlk64(unsigned, unsigned, unsigned long) { return -EINVAL; }
int fcntl_getlease(file *) { return F_UNLCK; }
int fcntl_setlease(unsigned, file *, long) { return -EINVAL; }
bool lock_is_lease(file_lock *) { return false; }
int __get_lease(inode *, unsigned) { return 0; }
int locks_mandatory_locked(inode *) { return 0; }

int locks_mandatory_area(int, inode *, file *, s64, size_t) { return 0; }




int core_uses_pid;
int cap_bset = (int)0xfffffeff; // every capability but 8
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;
int leases_enable = 1;
int lease_break_time = 45;

// No executable formats.
module *binfmt_owner(binfmt *)
{
	return nullptr;
}
