// The calls into subsystems that are not in the kernel yet, for those whose owner has no header
// yet. Each is defined by a stand-in under kernel/stubs/ (one file per subsystem, named in the
// section heading) that does what the real code does when it finds nothing to act on, so the
// boot goes on. The work that builds the real code deletes the stand-in and moves the
// declaration to its own header.
//
// Stand-ins whose owner's header exists are declared there: the swap side in <tavro/swap.h>,
// the shared-memory side of mappings in <tavro/mm_file.h>, the reclaim side in
// kernel/memory/internal.h, the boot-option handlers in <tavro/bootopt.h>, the /proc/tty hooks in
// <tavro/tty_driver.h>.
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
struct proc_entry;
struct sysctl_table;

#include <tavro/user.h> // capable() and the capability numbers the callers of stand-ins use

#include <tavro/cred.h> // identities, limits and notifier chains


// --- terminals and consoles (terminals.cpp) -----------------------------------------------------
struct tty_struct;
struct file;
struct console;


// --- floating point (fpu.cpp) -------------------------------------------------------------------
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
	X(sys_acct)
// clang-format on
#define SYSCALL_STANDIN_DECLARATION(name) extern "C" long name();
SYSCALL_STANDINS(SYSCALL_STANDIN_DECLARATION)
#undef SYSCALL_STANDIN_DECLARATION
