// Stand-ins for calls of the start-up order whose real code is not in the kernel yet
// (kernel/init/stubs.cpp), for the calls whose owner has no header yet. Each does what the
// real one does when it finds nothing to do, so the boot goes on. A declaration moves to its
// owner's header when the real code arrives, and the stub is deleted.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>

struct console_switch;

// --- processor: memory set-up and the fault path's state ----------------------------------------
void paging_init();
void mem_init();
void free_initmem();
void bust_spinlocks(int yes);
// User memory, until <asm/uaccess.h> is usable here: the copies return the bytes not copied.
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
bool access_ok_write(const void *addr, unsigned long n);

// --- subsystems of later work: filesystems, IPC, networking, terminals, signals -----------------
void console_init();
void vfs_caches_init(unsigned long mempages);
void buffer_init(unsigned long mempages);
void page_cache_init(unsigned long mempages);
void signals_init();
void proc_root_init();
void ipc_init();
void sysctl_init();
void sock_init();
int abi_register_sysctl();
int uid_cache_init();
int kswapd_init();
int init_shmem_fs();
int bdflush_init();
int init_pipe_fs();
int fasync_init();
int filelock_init();
int dnotify_init();
int init_script_binfmt();
int init_elf_binfmt();
int init_ext2_fs();
int init_devpts_fs();
int chr_dev_init();
int raw_init();
int device_init();
int netlink_proto_init();
int inet_init();
int af_unix_init();
int packet_init();
int initrd_load();
int rd_load();
void mount_root();
int change_root(kdev new_root_dev, const char *put_old);
extern const console_switch *conswitchp;
extern const console_switch dummy_con;
// Capability n of the current task (the super-user's, here: always held).
bool capable(int cap);
struct notifier_block;
extern notifier_block *panic_notifier_list;
int notifier_call_chain(notifier_block **list, unsigned long event, void *data);
#define CAP_SYS_ADMIN 21

extern "C" {
long sys_sync();
long sys_open(const char *filename, int flags, int mode);
long sys_close(unsigned fd);
long sys_dup(unsigned fd);
long sys_setsid();
}
