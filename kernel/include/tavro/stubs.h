// The calls into subsystems that are not in the kernel yet, for those whose owner has no header
// yet. Each is defined by a stand-in under kernel/stubs/ (one file per subsystem, named in the
// section heading) that does what the real code does when it finds nothing to act on, so the
// boot goes on. The work that builds the real code deletes the stand-in and moves the
// declaration to its own header.
//
// Stand-ins whose owner's header exists are declared there: the page-cache lock in
// <tavro/mm.h>, the swap side in <tavro/swap.h>, the file side of mappings in
// <tavro/mm_file.h>, the reclaim side in kernel/memory/internal.h, the boot-option handlers in
// <tavro/bootopt.h>, tty_write_message in <tavro/printk.h>.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>

struct task;
struct pt_regs;
struct file;
struct rusage;
struct rwsem;
struct sigset;
struct siginfo;
struct notifier_block;
struct console_switch;
struct page_mapping;

// --- signals (signals.cpp) ----------------------------------------------------------------------
void signals_init();
int force_sig_info(int sig, siginfo *info, task *t);
void force_sig(int sig, task *t);
int send_sig(int sig, task *t, int priv);
int kill_pg(int pgrp, int sig, int priv);
void do_notify_parent(task *p, int sig);
void exit_sighand(task *p);
void flush_signals(task *t);
extern "C" int do_signal(sigset *oldset, pt_regs *regs);

// --- per-user accounts, capabilities and process tracing (accounts.cpp) -------------------------
int uid_cache_init();
// Capability n of the current task.
bool capable(int cap);
#define CAP_SYS_ADMIN 21
extern "C" void syscall_trace();

// --- the identity record, resource usage, sessions and notifier chains (identity.cpp) -----------
// The 65-byte fields of system_utsname, guarded by uts_sem.
struct new_utsname {
	char sysname[65];
	char nodename[65];
	char release[65];
	char version[65];
	char machine[65];
	char domainname[65];
};
extern new_utsname system_utsname;
extern rwsem uts_sem;
int getrusage(task *p, int who, rusage *ru);
extern notifier_block *panic_notifier_list;
int notifier_call_chain(notifier_block **list, unsigned long event, void *data);
extern "C" long sys_setsid();

// --- the virtual filesystem, the buffer cache and program loading (files.cpp) -------------------
void vfs_caches_init(unsigned long mempages);
void buffer_init(unsigned long mempages);
int bdflush_init();
int init_pipe_fs();
int fasync_init();
int filelock_init();
int dnotify_init();
int init_script_binfmt();
int init_elf_binfmt();
void mount_root();
int change_root(kdev new_root_dev, const char *put_old);
char *getname(unsigned long filename);
void putname(char *name);
int do_execve(char *filename, char **argv, char **envp, pt_regs *regs);
int do_pipe(int *fd);
file *fget(unsigned int fd);
void fput(file *f);
extern unsigned long buffermem_pages;
void show_buffers();
extern "C" {
long sys_sync();
long sys_open(const char *filename, int flags, int mode);
long sys_close(unsigned fd);
long sys_dup(unsigned fd);
}

// --- filesystem types, block devices and the RAM disk (block.cpp) -------------------------------
int init_ext2_fs();
int init_devpts_fs();
int device_init();
int raw_init();
int initrd_load();
int rd_load();

// --- the memory manager: the page cache, tmpfs and swap (memory.cpp) ----------------------------
// The swap side is declared in <tavro/swap.h>, the file side of mappings in <tavro/mm_file.h>
// (stand-ins in file_maps.cpp).
void page_cache_init(unsigned long mempages);
int init_shmem_fs();

// --- page reclaim (memory_reclaim.cpp) ----------------------------------------------------------
int kswapd_init();

// --- terminals and consoles (terminals.cpp) -----------------------------------------------------
void console_init();
int chr_dev_init();
void disassociate_ctty(int on_exit);
void unblank_screen();
extern const console_switch *conswitchp;
extern const console_switch dummy_con;

// --- the entropy pool (entropy.cpp) -------------------------------------------------------------
void rand_initialize_irq(int irq);
void add_interrupt_randomness(int irq);

// --- /proc (proc.cpp) ---------------------------------------------------------------------------
void proc_root_init();

// --- sysctl (sysctl.cpp) ------------------------------------------------------------------------
void sysctl_init();
int abi_register_sysctl();

// --- System V IPC (ipc.cpp) ---------------------------------------------------------------------
void ipc_init();
void sem_exit();
extern "C" {
long sys_semop(int semid, unsigned long sops, unsigned nsops);
long sys_semget(long key, int nsems, int semflg);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_msgsnd(int msqid, unsigned long msgp, long msgsz, int msgflg);
long sys_msgrcv(int msqid, unsigned long msgp, long msgsz, long msgtyp, int msgflg);
long sys_msgget(long key, int msgflg);
long sys_msgctl(int msqid, int cmd, unsigned long buf);
long sys_shmat(int shmid, unsigned long shmaddr, int shmflg, unsigned long *raddr);
long sys_shmdt(unsigned long shmaddr);
long sys_shmget(long key, long size, int flag);
long sys_shmctl(int shmid, int cmd, unsigned long buf);
}

// --- networking (networking.cpp) ----------------------------------------------------------------
void sock_init();
int netlink_proto_init();
int inet_init();
int af_unix_init();
int packet_init();

// --- floating point (fpu.cpp) -------------------------------------------------------------------
// The emulator's coprocessor-1 instruction layer.
int fpu_emulator_cop1Handler(pt_regs *regs);
void fpu_emulator_init_fpu();
int do_dsemulret(pt_regs *regs);
// The routines of a floating-point unit (processors with one only).
void lazy_fpu_switch(task *prev);
void init_fpu();
void save_fp(task *t);
void restore_fp(task *t);


// --- system-call handlers of later work (syscalls.cpp) ------------------------------------------
// Each fails with ENOSYS, as sys_ni_syscall does, and takes no arguments: it reads none, which
// suits any argument count. The work that builds a handler deletes its entry here and declares
// the real one in its own header.
extern "C" long sys_ni_syscall();
// clang-format off
#define SYSCALL_STANDINS(X) \
	X(old_readdir) X(sys_accept) X(sys_access) X(sys_acct) X(sys_adjtimex) X(sys_alarm) \
	X(sys_bdflush) X(sys_bind) X(sys_capget) X(sys_capset) X(sys_chdir) X(sys_chmod) \
	X(sys_chown) X(sys_chroot) X(sys_connect) X(sys_creat) X(sys_dup2) X(sys_fchdir) X(sys_fchmod) \
	X(sys_fchown) X(sys_fcntl) X(sys_fcntl64) X(sys_fdatasync) X(sys_flock) X(sys_fstat) \
	X(sys_fstat64) X(sys_fstatfs) X(sys_fsync) X(sys_ftruncate) X(sys_ftruncate64) X(sys_getcwd) \
	X(sys_getdents) X(sys_getdents64) X(sys_getgroups) X(sys_getitimer) X(sys_getpeername) \
	X(sys_getpgid) X(sys_getpgrp) X(sys_getpriority) X(sys_getresgid) X(sys_getresuid) \
	X(sys_getrlimit) X(sys_getrusage) X(sys_getsid) X(sys_getsockname) X(sys_getsockopt) \
	X(sys_gettimeofday) X(sys_ioctl) X(sys_kill) X(sys_lchown) X(sys_link) X(sys_listen) \
	X(sys_llseek) X(sys_lseek) X(sys_lstat) X(sys_lstat64) X(sys_madvise) X(sys_mincore) \
	X(sys_mkdir) X(sys_mknod) X(sys_mount) \
	X(sys_msync) X(sys_newfstat) \
	X(sys_newlstat) X(sys_newstat) X(sys_newuname) X(sys_nfsservctl) X(sys_oldumount) \
	X(sys_personality) X(sys_pivot_root) X(sys_poll) X(sys_prctl) X(sys_pread) X(sys_ptrace) \
	X(sys_pwrite) X(sys_quotactl) X(sys_read) X(sys_readahead) X(sys_readlink) X(sys_readv) \
	X(sys_reboot) X(sys_recv) X(sys_recvfrom) X(sys_recvmsg) X(sys_rename) X(sys_rmdir) \
	X(sys_rt_sigaction) X(sys_rt_sigpending) X(sys_rt_sigprocmask) X(sys_rt_sigqueueinfo) \
	X(sys_rt_sigreturn) X(sys_rt_sigsuspend) X(sys_rt_sigtimedwait) X(sys_select) X(sys_send) \
	X(sys_sendfile) X(sys_sendmsg) X(sys_sendto) X(sys_setdomainname) X(sys_setfsgid) \
	X(sys_setfsuid) X(sys_setgid) X(sys_setgroups) X(sys_sethostname) X(sys_setitimer) \
	X(sys_setpgid) X(sys_setpriority) X(sys_setregid) X(sys_setresgid) X(sys_setresuid) \
	X(sys_setreuid) X(sys_setrlimit) X(sys_setsockopt) X(sys_settimeofday) X(sys_setuid) \
	X(sys_sgetmask) X(sys_shutdown) X(sys_sigaction) X(sys_sigaltstack) X(sys_sigpending) \
	X(sys_sigprocmask) X(sys_sigreturn) X(sys_sigsuspend) X(sys_socket) X(sys_socketcall) \
	X(sys_socketpair) X(sys_ssetmask) X(sys_stat) X(sys_stat64) X(sys_statfs) X(sys_stime) \
	X(sys_swapoff) X(sys_swapon) X(sys_symlink) X(sys_sysctl) X(sys_sysfs) X(sys_sysinfo) \
	X(sys_time) X(sys_times) X(sys_truncate) X(sys_truncate64) X(sys_umask) X(sys_umount) \
	X(sys_unlink) X(sys_uselib) X(sys_ustat) X(sys_utime) X(sys_vhangup) X(sys_write) \
	X(sys_writev)
// clang-format on
#define SYSCALL_STANDIN_DECLARATION(name) extern "C" long name();
SYSCALL_STANDINS(SYSCALL_STANDIN_DECLARATION)
#undef SYSCALL_STANDIN_DECLARATION
