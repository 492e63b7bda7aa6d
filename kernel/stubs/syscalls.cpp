// Stand-ins for the system-call handlers of later work: each fails with ENOSYS, as
// sys_ni_syscall does, the answer of a kernel without the call. Their real signatures differ;
// only the symbol matters to the system-call table, so this file includes no header that
// declares a handler.
//
// Ordinary definitions: a real handler's definition clashes with its stand-in at link time. The
// work that builds a handler deletes its entry here.
#include <tavro/errno.h>

#define X(name) extern "C" long name() { return -ENOSYS; }
// clang-format off
X(sys_ni_syscall)
#define SYSCALL_STUBS \
	X(old_readdir) X(sys_accept) X(sys_access) X(sys_acct) \
	X(sys_adjtimex) X(sys_alarm) X(sys_bdflush) X(sys_bind) \
	X(sys_brk) X(sys_capget) X(sys_capset) X(sys_chdir) \
	X(sys_chmod) X(sys_chown) X(sys_chroot) X(sys_connect) \
	X(sys_creat) X(sys_dup2) X(sys_fchdir) X(sys_fchmod) \
	X(sys_fchown) X(sys_fcntl) X(sys_fcntl64) X(sys_fdatasync) \
	X(sys_flock) X(sys_fstat) X(sys_fstat64) X(sys_fstatfs) \
	X(sys_fsync) X(sys_ftruncate) X(sys_ftruncate64) X(sys_getcwd) \
	X(sys_getdents) X(sys_getdents64) X(sys_getgroups) X(sys_getitimer) \
	X(sys_getpeername) X(sys_getpgid) X(sys_getpgrp) X(sys_getpriority) \
	X(sys_getresgid) X(sys_getresuid) X(sys_getrlimit) X(sys_getrusage) \
	X(sys_getsid) X(sys_getsockname) X(sys_getsockopt) X(sys_gettimeofday) \
	X(sys_ioctl) X(sys_kill) X(sys_lchown) X(sys_link) \
	X(sys_listen) X(sys_llseek) X(sys_lseek) X(sys_lstat) \
	X(sys_lstat64) X(sys_madvise) X(sys_mincore) X(sys_mkdir) \
	X(sys_mknod) X(sys_mlock) X(sys_mlockall) X(sys_mount) \
	X(sys_mprotect) X(sys_mremap) X(sys_msync) X(sys_munlock) \
	X(sys_munlockall) X(sys_munmap) X(sys_newfstat) X(sys_newlstat) \
	X(sys_newstat) X(sys_newuname) X(sys_nfsservctl) X(sys_oldumount) \
	X(sys_personality) X(sys_pivot_root) X(sys_poll) X(sys_prctl) \
	X(sys_pread) X(sys_ptrace) X(sys_pwrite) X(sys_quotactl) \
	X(sys_read) X(sys_readahead) X(sys_readlink) X(sys_readv) \
	X(sys_reboot) X(sys_recv) X(sys_recvfrom) X(sys_recvmsg) \
	X(sys_rename) X(sys_rmdir) X(sys_rt_sigaction) X(sys_rt_sigpending) \
	X(sys_rt_sigprocmask) X(sys_rt_sigqueueinfo) X(sys_rt_sigreturn) X(sys_rt_sigsuspend) \
	X(sys_rt_sigtimedwait) X(sys_select) X(sys_send) X(sys_sendfile) \
	X(sys_sendmsg) X(sys_sendto) X(sys_setdomainname) X(sys_setfsgid) \
	X(sys_setfsuid) X(sys_setgid) X(sys_setgroups) X(sys_sethostname) \
	X(sys_setitimer) X(sys_setpgid) X(sys_setpriority) X(sys_setregid) \
	X(sys_setresgid) X(sys_setresuid) X(sys_setreuid) X(sys_setrlimit) \
	X(sys_setsockopt) X(sys_settimeofday) X(sys_setuid) X(sys_sgetmask) \
	X(sys_shutdown) X(sys_sigaction) X(sys_sigaltstack) X(sys_sigpending) \
	X(sys_sigprocmask) X(sys_sigreturn) X(sys_sigsuspend) X(sys_socket) \
	X(sys_socketcall) X(sys_socketpair) X(sys_ssetmask) X(sys_stat) \
	X(sys_stat64) X(sys_statfs) X(sys_stime) X(sys_swapoff) \
	X(sys_swapon) X(sys_symlink) X(sys_sysctl) X(sys_sysfs) \
	X(sys_sysinfo) X(sys_time) X(sys_times) X(sys_truncate) \
	X(sys_truncate64) X(sys_umask) X(sys_umount) X(sys_unlink) \
	X(sys_uselib) X(sys_ustat) X(sys_utime) X(sys_vhangup) \
	X(sys_write) X(sys_writev)
// clang-format on
SYSCALL_STUBS
#undef X
