// System-call numbers the kernel itself uses (its own threads make these calls through the
// trap) and the size of the table.
//
// A handler is `extern "C" long sys_NAME(args...)`, listed in sys_call_table (cpu/syscall_table.S)
// with its argument count in sys_narg_table. A handler that needs the register frame
// (fork, clone, execve, pipe, sigreturn ...) is entered through a small assembly entry of
// that name which saves what it needs and passes the frame, which is its stack pointer, as
// the first argument to the C++ routine.
#pragma once

#define SYSCALL_BASE  4000 // the first o32 call number
#define SYSCALL_COUNT 236  // 4000 to 4235
#define NR_syscalls   (SYSCALL_BASE + SYSCALL_COUNT)

#define __NR_syscall     4000
#define __NR_exit        4001
#define __NR_fork        4002
#define __NR_read        4003
#define __NR_write       4004
#define __NR_open        4005
#define __NR_close       4006
#define __NR_waitpid     4007
#define __NR_execve      4011
#define __NR_getpid      4020
#define __NR_pause       4029
#define __NR_sync        4036
#define __NR_dup         4041
#define __NR_pipe        4042
#define __NR_setsid      4066
#define __NR_wait4       4114
#define __NR_clone       4120
#define __NR_sysmips     4149
#define __NR_sched_yield 4162

// Results from -1133 to -1 are errors.
#define SYSCALL_ERROR_MIN (-1133)

