// Stand-ins for the virtual filesystem, which is not in the kernel yet: its caches, the buffer
// cache with its flush daemon, pipes, file locks, directory notification and the program
// loaders. There are no files: a name cannot be looked up, a descriptor is never open, no
// program can be executed, nothing is mounted.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>

void vfs_caches_init(unsigned long) {}
void buffer_init(unsigned long) {}

// The initcalls: nothing to register.
int bdflush_init() { return 0; }
int init_pipe_fs() { return 0; }
int fasync_init() { return 0; }
int filelock_init() { return 0; }
int dnotify_init() { return 0; }
int init_script_binfmt() { return 0; }
int init_elf_binfmt() { return 0; }

void mount_root() {}
int change_root(kdev, const char *) { return -ENODEV; }

char *getname(unsigned long) { return reinterpret_cast<char *>(-ENOENT); }
void putname(char *) {}
int do_execve(char *, char **, char **, pt_regs *) { return -ENOENT; }
int do_pipe(int *) { return -ENFILE; }
file *fget(unsigned int) { return nullptr; }
void fput(file *) {}

unsigned long buffermem_pages;
void show_buffers() {}

extern "C" {
long sys_sync() { return 0; }
long sys_open(const char *, int, int) { return -ENOENT; }
long sys_close(unsigned) { return -EBADF; }
long sys_dup(unsigned) { return -EBADF; }
}

int core_uses_pid;
int cap_bset = (int)0xfffffeff; // every capability but 8
int bdf_prm[9] = {40, 0, 0, 0, 500, 3000, 60, 0, 0};
int inodes_stat[7];
int files_stat[3] = {0, 0, 8192};
int dentry_stat[6] = {0, 0, 45, 0, 0, 0};
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;
int leases_enable = 1;
int dir_notify_enable = 1;
int lease_break_time = 45;

// No filesystem contexts exist yet (every task's is null), and no executable formats.
int fs_struct_count(fs_struct *)
{
	return 1;
}
fs_struct *copy_fs_struct(fs_struct *)
{
	return nullptr;
}
void put_fs_struct(fs_struct *) {}
void set_fs_altroot() {}
module *binfmt_owner(binfmt *)
{
	return nullptr;
}
