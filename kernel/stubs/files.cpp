// Stand-ins for the parts of the virtual filesystem that are not in the kernel yet, and for
// what its records, caches, lookups and file calls need of them: the flush daemon, mounting from
// block devices, pipes and the program loaders. No block device can be mounted and
// no program executed; rootfs stays the root.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <abi/fcntl.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tqueue.h>

// The initcalls: nothing to register.
int bdflush_init() { return 0; }
int init_pipe_fs() { return 0; }
int init_script_binfmt() { return 0; }
int init_elf_binfmt() { return 0; }

// No root device can be mounted yet: the rootfs root, where every name is absent, becomes the
// init thread's root and working directory, as the root mount would.
void mount_root()
{
	fs_struct *fs = current->fs;
	dentry *root = root_vfsmnt->mnt_root;
	if (!fs->root) {
		fs->root = dget(root);
		fs->rootmnt = mntget(root_vfsmnt);
	}
	if (!fs->pwd) {
		fs->pwd = dget(root);
		fs->pwdmnt = mntget(root_vfsmnt);
	}
}
int change_root(kdev, const char *) { return -ENODEV; }

int do_execve(char *, char **, char **, pt_regs *) { return -ENOENT; }
int do_pipe(int *) { return -ENFILE; }

// The flush daemon's side of the buffer cache: no limit on dirty buffers is kept yet, so a
// writer that dirties one never has to start write-out; when memory is short, the disk queue
// is run and the task yields so that reclaim and pending I/O can go on.
void balance_dirty() {}
void free_more_memory()
{
	run_task_queue(&tq_disk);
	current->policy |= SCHED_YIELD;
	schedule();
}

// Pipes and FIFOs: opening a FIFO fails until they exist.
const file_operations def_fifo_fops = {.open = [](inode *, file *) { return -ENXIO; }};

// Mounting from a block device needs path lookup and the block layer: no device can be named.
super_block *get_sb_bdev(fs_type *, const char *, int, void *)
{
	return err_ptr<super_block>(-ENOTBLK);
}



extern "C" {
long sys_sync() { return 0; }
}

int core_uses_pid;
int cap_bset = (int)0xfffffeff; // every capability but 8
int bdf_prm[9] = {40, 0, 0, 0, 500, 3000, 60, 0, 0};
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

// No executable formats.
module *binfmt_owner(binfmt *)
{
	return nullptr;
}
