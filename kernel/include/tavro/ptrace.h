// Process tracing, the part every processor shares: attaching a tracer, detaching it, the check
// that a request's target is the caller's stopped tracee, and reading or writing another task's
// memory. The request dispatcher and the register numbering are the architecture's (sys_ptrace).
#pragma once

#include <tavro/types.h>

struct task;

int ptrace_attach(task *t);
// 0 when t is traced by the caller and stopped (or `kill` is set), else -ESRCH.
int ptrace_check_attach(task *t, int kill);
int ptrace_detach(task *t, unsigned int sig);
// Bytes moved between t's memory at addr and the kernel buffer; stops at the first page that
// cannot be had.
int access_process_vm(task *t, unsigned long addr, void *buf, int len, int write);
// Through a 128-byte buffer, between t's memory and the caller's: the bytes moved, -EIO when
// none could be, -EFAULT for the caller's memory.
int ptrace_readdata(task *t, unsigned long src, unsigned long dst, int len);
int ptrace_writedata(task *t, unsigned long src, unsigned long dst, int len);

// The architecture's: what detaching undoes, the stop at system-call entry and exit.
void ptrace_disable(task *t);
extern "C" void syscall_trace();
extern "C" long sys_ptrace(long request, long pid, long addr, long data);
