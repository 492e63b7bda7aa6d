// System-call numbers and the size of the table, generated from cpu/syscalls.tbl into
// <abi/syscall_nr.h> (SYSCALL_BASE, SYSCALL_COUNT, __NR_<name>), which the guest runtime
// includes too; the kernel's own threads make some of these calls through the trap.
//
// A handler is `extern "C" long sys_NAME(args...)`, listed with its argument count in
// cpu/syscalls.tbl, from which the build makes sys_call_table and sys_narg_table and checks
// each handler's declared parameters against the count. A handler that needs the register frame
// (fork, clone, execve, pipe, sigreturn ...) is entered through a small assembly entry of that
// name which saves what it needs and passes the frame, which is its stack pointer, as the first
// argument to the C++ routine.
#pragma once

#include <abi/syscall_nr.h>

#define NR_syscalls (SYSCALL_BASE + SYSCALL_COUNT)

// Results from -1133 to -1 are errors.
#define SYSCALL_ERROR_MIN (-1133)
