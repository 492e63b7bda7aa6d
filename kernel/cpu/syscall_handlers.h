// The declaration of every system-call handler, for the generated syscall_check.cpp: the
// headers of the subsystems that own handlers, and here the processor's own (scall.S and
// syscall.cpp). A handler in the table that none of them declares fails that check.
#pragma once

#include <asm/uaccess.h>
#include <tavro/binfmts.h>
#include <tavro/board.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/net/net.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/ptrace.h>
#include <tavro/resource.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>
#include <tavro/mm.h>
#include <tavro/sysctl.h>
#include <tavro/timer.h>
#include <tavro/timex.h>
#include <tavro/tty.h>
#include <tavro/user.h>

struct pt_regs;

extern "C" {
// Assembly entries that take the register frame: entered with sp at the frame, which is their
// incoming argument area, so in o32 terms the frame is their argument by value. Each passes its
// address on to the C++ half, _sys_NAME(pt_regs *), or, for sys_syscall, to the target.
long sys_syscall(pt_regs frame);
long sys_fork(pt_regs frame);
long sys_clone(pt_regs frame);
long sys_execve(pt_regs frame);
long sys_pipe(pt_regs frame);
long sys_sigsuspend(pt_regs frame);
long sys_rt_sigsuspend(pt_regs frame);
long sys_sigaltstack(pt_regs frame);
long sys_sigreturn(pt_regs frame);
long sys_rt_sigreturn(pt_regs frame);
// The atomic set (command 2001) on the entry path, every other command in _sys_sysmips.
long sys_sysmips(long command, unsigned long a, unsigned long b, unsigned long c);

// syscall.cpp
long old_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, long offset);
long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	       unsigned long fd, unsigned long pgoff);
long sys_uname(unsigned long name);
long sys_olduname(unsigned long name);
long sys_pause();
long sys_cachectl(unsigned long addr, unsigned long nbytes, unsigned long op);
long sys_cacheflush(unsigned long addr, unsigned long nbytes, unsigned long cache);
long sys_ipc(unsigned call, int first, int second, unsigned long third, unsigned long ptr,
	     long fifth);
}
