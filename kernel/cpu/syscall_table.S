/*
 * The system-call table: handler and argument count for every number from 4000 to 4235.
 * Both tables are indexed by the full call number; as numbers below 4000 have no handler,
 * the symbols sys_call_table and sys_narg_table stand 4000 entries before the first real
 * entry instead of carrying 4000 empty slots, and every reader checks the range first.
 *
 * The count is the number of argument words; 0 also marks a handler that takes the register
 * frame itself. Only counts 5 and 6 change what the dispatcher does (stack arguments).
 * Numbers without a handler go to sys_ni_syscall, which fails with ENOSYS.
 * No code: clobbers nothing.
 */
#include <asm/unistd.h>

	.section .rodata
	.align	2
	.globl	sys_call_table_entries
	.globl	sys_call_table
sys_call_table_entries:
	.set	sys_call_table, sys_call_table_entries - 4 * SYSCALL_BASE

	.word	sys_syscall		/* 4000 */
	.word	sys_exit		/* 4001 */
	.word	sys_fork		/* 4002 */
	.word	sys_read		/* 4003 */
	.word	sys_write		/* 4004 */
	.word	sys_open		/* 4005 */
	.word	sys_close		/* 4006 */
	.word	sys_waitpid		/* 4007 */
	.word	sys_creat		/* 4008 */
	.word	sys_link		/* 4009 */
	.word	sys_unlink		/* 4010 */
	.word	sys_execve		/* 4011 */
	.word	sys_chdir		/* 4012 */
	.word	sys_time		/* 4013 */
	.word	sys_mknod		/* 4014 */
	.word	sys_chmod		/* 4015 */
	.word	sys_lchown		/* 4016 */
	.word	sys_ni_syscall		/* 4017 */
	.word	sys_stat		/* 4018 */
	.word	sys_lseek		/* 4019 */
	.word	sys_getpid		/* 4020 */
	.word	sys_mount		/* 4021 */
	.word	sys_oldumount		/* 4022 */
	.word	sys_setuid		/* 4023 */
	.word	sys_getuid		/* 4024 */
	.word	sys_stime		/* 4025 */
	.word	sys_ptrace		/* 4026 */
	.word	sys_alarm		/* 4027 */
	.word	sys_fstat		/* 4028 */
	.word	sys_pause		/* 4029 */
	.word	sys_utime		/* 4030 */
	.word	sys_ni_syscall		/* 4031 */
	.word	sys_ni_syscall		/* 4032 */
	.word	sys_access		/* 4033 */
	.word	sys_nice		/* 4034 */
	.word	sys_ni_syscall		/* 4035 */
	.word	sys_sync		/* 4036 */
	.word	sys_kill		/* 4037 */
	.word	sys_rename		/* 4038 */
	.word	sys_mkdir		/* 4039 */
	.word	sys_rmdir		/* 4040 */
	.word	sys_dup		/* 4041 */
	.word	sys_pipe		/* 4042 */
	.word	sys_times		/* 4043 */
	.word	sys_ni_syscall		/* 4044 */
	.word	sys_brk		/* 4045 */
	.word	sys_setgid		/* 4046 */
	.word	sys_getgid		/* 4047 */
	.word	sys_ni_syscall		/* 4048 */
	.word	sys_geteuid		/* 4049 */
	.word	sys_getegid		/* 4050 */
	.word	sys_acct		/* 4051 */
	.word	sys_umount		/* 4052 */
	.word	sys_ni_syscall		/* 4053 */
	.word	sys_ioctl		/* 4054 */
	.word	sys_fcntl		/* 4055 */
	.word	sys_ni_syscall		/* 4056 */
	.word	sys_setpgid		/* 4057 */
	.word	sys_ni_syscall		/* 4058 */
	.word	sys_olduname		/* 4059 */
	.word	sys_umask		/* 4060 */
	.word	sys_chroot		/* 4061 */
	.word	sys_ustat		/* 4062 */
	.word	sys_dup2		/* 4063 */
	.word	sys_getppid		/* 4064 */
	.word	sys_getpgrp		/* 4065 */
	.word	sys_setsid		/* 4066 */
	.word	sys_sigaction		/* 4067 */
	.word	sys_sgetmask		/* 4068 */
	.word	sys_ssetmask		/* 4069 */
	.word	sys_setreuid		/* 4070 */
	.word	sys_setregid		/* 4071 */
	.word	sys_sigsuspend		/* 4072 */
	.word	sys_sigpending		/* 4073 */
	.word	sys_sethostname		/* 4074 */
	.word	sys_setrlimit		/* 4075 */
	.word	sys_getrlimit		/* 4076 */
	.word	sys_getrusage		/* 4077 */
	.word	sys_gettimeofday		/* 4078 */
	.word	sys_settimeofday		/* 4079 */
	.word	sys_getgroups		/* 4080 */
	.word	sys_setgroups		/* 4081 */
	.word	sys_ni_syscall		/* 4082 */
	.word	sys_symlink		/* 4083 */
	.word	sys_lstat		/* 4084 */
	.word	sys_readlink		/* 4085 */
	.word	sys_uselib		/* 4086 */
	.word	sys_swapon		/* 4087 */
	.word	sys_reboot		/* 4088 */
	.word	old_readdir		/* 4089 */
	.word	old_mmap		/* 4090 */
	.word	sys_munmap		/* 4091 */
	.word	sys_truncate		/* 4092 */
	.word	sys_ftruncate		/* 4093 */
	.word	sys_fchmod		/* 4094 */
	.word	sys_fchown		/* 4095 */
	.word	sys_getpriority		/* 4096 */
	.word	sys_setpriority		/* 4097 */
	.word	sys_ni_syscall		/* 4098 */
	.word	sys_statfs		/* 4099 */
	.word	sys_fstatfs		/* 4100 */
	.word	sys_ioperm		/* 4101 */
	.word	sys_socketcall		/* 4102 */
	.word	sys_syslog		/* 4103 */
	.word	sys_setitimer		/* 4104 */
	.word	sys_getitimer		/* 4105 */
	.word	sys_newstat		/* 4106 */
	.word	sys_newlstat		/* 4107 */
	.word	sys_newfstat		/* 4108 */
	.word	sys_uname		/* 4109 */
	.word	sys_iopl		/* 4110 */
	.word	sys_vhangup		/* 4111 */
	.word	sys_ni_syscall		/* 4112 */
	.word	sys_vm86		/* 4113 */
	.word	sys_wait4		/* 4114 */
	.word	sys_swapoff		/* 4115 */
	.word	sys_sysinfo		/* 4116 */
	.word	sys_ipc		/* 4117 */
	.word	sys_fsync		/* 4118 */
	.word	sys_sigreturn		/* 4119 */
	.word	sys_clone		/* 4120 */
	.word	sys_setdomainname		/* 4121 */
	.word	sys_newuname		/* 4122 */
	.word	sys_ni_syscall		/* 4123 */
	.word	sys_adjtimex		/* 4124 */
	.word	sys_mprotect		/* 4125 */
	.word	sys_sigprocmask		/* 4126 */
	.word	sys_create_module		/* 4127 */
	.word	sys_init_module		/* 4128 */
	.word	sys_delete_module		/* 4129 */
	.word	sys_get_kernel_syms		/* 4130 */
	.word	sys_quotactl		/* 4131 */
	.word	sys_getpgid		/* 4132 */
	.word	sys_fchdir		/* 4133 */
	.word	sys_bdflush		/* 4134 */
	.word	sys_sysfs		/* 4135 */
	.word	sys_personality		/* 4136 */
	.word	sys_ni_syscall		/* 4137 */
	.word	sys_setfsuid		/* 4138 */
	.word	sys_setfsgid		/* 4139 */
	.word	sys_llseek		/* 4140 */
	.word	sys_getdents		/* 4141 */
	.word	sys_select		/* 4142 */
	.word	sys_flock		/* 4143 */
	.word	sys_msync		/* 4144 */
	.word	sys_readv		/* 4145 */
	.word	sys_writev		/* 4146 */
	.word	sys_cacheflush		/* 4147 */
	.word	sys_cachectl		/* 4148 */
	.word	sys_sysmips		/* 4149 */
	.word	sys_ni_syscall		/* 4150 */
	.word	sys_getsid		/* 4151 */
	.word	sys_fdatasync		/* 4152 */
	.word	sys_sysctl		/* 4153 */
	.word	sys_mlock		/* 4154 */
	.word	sys_munlock		/* 4155 */
	.word	sys_mlockall		/* 4156 */
	.word	sys_munlockall		/* 4157 */
	.word	sys_sched_setparam		/* 4158 */
	.word	sys_sched_getparam		/* 4159 */
	.word	sys_sched_setscheduler		/* 4160 */
	.word	sys_sched_getscheduler		/* 4161 */
	.word	sys_sched_yield		/* 4162 */
	.word	sys_sched_get_priority_max		/* 4163 */
	.word	sys_sched_get_priority_min		/* 4164 */
	.word	sys_sched_rr_get_interval		/* 4165 */
	.word	sys_nanosleep		/* 4166 */
	.word	sys_mremap		/* 4167 */
	.word	sys_accept		/* 4168 */
	.word	sys_bind		/* 4169 */
	.word	sys_connect		/* 4170 */
	.word	sys_getpeername		/* 4171 */
	.word	sys_getsockname		/* 4172 */
	.word	sys_getsockopt		/* 4173 */
	.word	sys_listen		/* 4174 */
	.word	sys_recv		/* 4175 */
	.word	sys_recvfrom		/* 4176 */
	.word	sys_recvmsg		/* 4177 */
	.word	sys_send		/* 4178 */
	.word	sys_sendmsg		/* 4179 */
	.word	sys_sendto		/* 4180 */
	.word	sys_setsockopt		/* 4181 */
	.word	sys_shutdown		/* 4182 */
	.word	sys_socket		/* 4183 */
	.word	sys_socketpair		/* 4184 */
	.word	sys_setresuid		/* 4185 */
	.word	sys_getresuid		/* 4186 */
	.word	sys_query_module		/* 4187 */
	.word	sys_poll		/* 4188 */
	.word	sys_nfsservctl		/* 4189 */
	.word	sys_setresgid		/* 4190 */
	.word	sys_getresgid		/* 4191 */
	.word	sys_prctl		/* 4192 */
	.word	sys_rt_sigreturn		/* 4193 */
	.word	sys_rt_sigaction		/* 4194 */
	.word	sys_rt_sigprocmask		/* 4195 */
	.word	sys_rt_sigpending		/* 4196 */
	.word	sys_rt_sigtimedwait		/* 4197 */
	.word	sys_rt_sigqueueinfo		/* 4198 */
	.word	sys_rt_sigsuspend		/* 4199 */
	.word	sys_pread		/* 4200 */
	.word	sys_pwrite		/* 4201 */
	.word	sys_chown		/* 4202 */
	.word	sys_getcwd		/* 4203 */
	.word	sys_capget		/* 4204 */
	.word	sys_capset		/* 4205 */
	.word	sys_sigaltstack		/* 4206 */
	.word	sys_sendfile		/* 4207 */
	.word	sys_ni_syscall		/* 4208 */
	.word	sys_ni_syscall		/* 4209 */
	.word	sys_mmap2		/* 4210 */
	.word	sys_truncate64		/* 4211 */
	.word	sys_ftruncate64		/* 4212 */
	.word	sys_stat64		/* 4213 */
	.word	sys_lstat64		/* 4214 */
	.word	sys_fstat64		/* 4215 */
	.word	sys_pivot_root		/* 4216 */
	.word	sys_mincore		/* 4217 */
	.word	sys_madvise		/* 4218 */
	.word	sys_getdents64		/* 4219 */
	.word	sys_fcntl64		/* 4220 */
	.word	sys_ni_syscall		/* 4221 */
	.word	sys_gettid		/* 4222 */
	.word	sys_readahead		/* 4223 */
	.word	sys_ni_syscall		/* 4224 */
	.word	sys_ni_syscall		/* 4225 */
	.word	sys_ni_syscall		/* 4226 */
	.word	sys_ni_syscall		/* 4227 */
	.word	sys_ni_syscall		/* 4228 */
	.word	sys_ni_syscall		/* 4229 */
	.word	sys_ni_syscall		/* 4230 */
	.word	sys_ni_syscall		/* 4231 */
	.word	sys_ni_syscall		/* 4232 */
	.word	sys_ni_syscall		/* 4233 */
	.word	sys_ni_syscall		/* 4234 */
	.word	sys_ni_syscall		/* 4235 */

	.globl	sys_narg_table_entries
	.globl	sys_narg_table
sys_narg_table_entries:
	.set	sys_narg_table, sys_narg_table_entries - SYSCALL_BASE
	.byte	0, 1, 0, 3, 3, 3, 3, 3, 2, 2	/* 4000 */
	.byte	1, 0, 1, 1, 3, 2, 3, 0, 2, 3	/* 4010 */
	.byte	0, 5, 1, 1, 0, 1, 4, 1, 2, 0	/* 4020 */
	.byte	2, 0, 0, 2, 1, 0, 0, 2, 2, 2	/* 4030 */
	.byte	1, 1, 0, 1, 0, 1, 1, 0, 0, 0	/* 4040 */
	.byte	0, 0, 2, 0, 3, 3, 2, 2, 0, 1	/* 4050 */
	.byte	1, 1, 2, 2, 0, 0, 0, 3, 0, 1	/* 4060 */
	.byte	2, 2, 0, 1, 2, 2, 2, 2, 2, 2	/* 4070 */
	.byte	2, 2, 0, 2, 2, 3, 1, 2, 3, 3	/* 4080 */
	.byte	6, 2, 2, 2, 2, 3, 2, 3, 0, 2	/* 4090 */
	.byte	2, 3, 2, 3, 3, 2, 2, 2, 2, 1	/* 4100 */
	.byte	0, 0, 0, 1, 4, 1, 1, 6, 1, 0	/* 4110 */
	.byte	0, 2, 1, 0, 1, 3, 3, 2, 5, 1	/* 4120 */
	.byte	1, 0, 1, 1, 2, 3, 1, 0, 1, 1	/* 4130 */
	.byte	5, 3, 5, 2, 3, 3, 3, 3, 3, 4	/* 4140 */
	.byte	0, 1, 0, 1, 2, 2, 1, 0, 2, 2	/* 4150 */
	.byte	3, 1, 0, 1, 1, 2, 2, 5, 3, 3	/* 4160 */
	.byte	3, 3, 3, 5, 2, 4, 6, 3, 4, 3	/* 4170 */
	.byte	6, 5, 2, 3, 4, 3, 3, 5, 3, 3	/* 4180 */
	.byte	3, 3, 5, 0, 4, 4, 2, 4, 3, 0	/* 4190 */
	.byte	6, 6, 3, 2, 2, 2, 0, 3, 0, 0	/* 4200 */
	.byte	6, 2, 2, 2, 2, 2, 2, 3, 3, 3	/* 4210 */
	.byte	3, 0, 0, 5, 0, 0, 0, 0, 0, 0	/* 4220 */
	.byte	0, 0, 0, 0, 0, 0	/* 4230 */
