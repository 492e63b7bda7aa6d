// Weak stand-ins for what the exception, system-call and fault code calls in later work:
// signal delivery and sending, process tracing, the floating-point emulator, the misaligned-
// access emulation, demand paging, files and names, System V IPC and the identity record.
// Each does what the real code does when it finds nothing. A real definition anywhere in the
// kernel replaces the stand-in at link time; the work that builds it deletes the stand-in.
#include "cpu_internal.h"

#include <asm/traps.h>
#include <tavro/errno.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>

#define WEAK __attribute__((weak))

// --- signals: nothing is ever pending or delivered yet --------------------------------------
WEAK int force_sig_info(int, siginfo *, task *) { return 0; }
WEAK void force_sig(int, task *) {}
WEAK int send_sig(int, task *, int) { return 0; }
extern "C" WEAK int do_signal(sigset *, pt_regs *) { return 0; }
extern "C" WEAK void syscall_trace() {}

// --- the floating-point emulator: every coprocessor-1 instruction is illegal ----------------
WEAK int fpu_emulator_cop1Handler(pt_regs *) { return SIGILL; }
WEAK void fpu_emulator_init_fpu() {}
WEAK int do_dsemulret(pt_regs *) { return 0; }
// Processors with a floating-point unit only; never called on this one.
WEAK void lazy_fpu_switch(task *) {}
WEAK void init_fpu() {}
WEAK void save_fp(task *) {}
WEAK void restore_fp(task *) {}

// --- misaligned accesses and branch delay slots -------------------------------------------------
// Until the emulation exists every address error is fatal in the kernel and a SIGBUS in user
// mode, and a delay-slot instruction cannot be stepped over (the signal is SIGSEGV).
extern "C" WEAK void do_ade(pt_regs *regs)
{
	__die_if_kernel("Kernel unaligned instruction access", regs, "syscall_stubs.cpp", __LINE__);
	force_sig(SIGBUS, current);
}
extern "C" WEAK int __compute_return_epc(pt_regs *)
{
	force_sig(SIGSEGV, current);
	return -EFAULT;
}

// --- demand paging: no region ever maps anything yet ---------------------------------------
WEAK vm_area_struct *find_vma(mm_struct *, unsigned long) { return nullptr; }
WEAK int handle_mm_fault(mm_struct *, vm_area_struct *, unsigned long, int) { return 0; }

// --- files and names: nothing can be found ------------------------------------------------------
WEAK char *getname(unsigned long) { return reinterpret_cast<char *>(-ENOENT); }
WEAK void putname(char *) {}
WEAK int do_execve(char *, char **, char **, pt_regs *) { return -ENOENT; }
WEAK int do_pipe(int *) { return -ENFILE; }
WEAK file *fget(unsigned int) { return nullptr; }
WEAK void fput(file *) {}
WEAK unsigned long do_mmap_pgoff(file *, unsigned long, unsigned long, unsigned long,
				 unsigned long, unsigned long)
{
	return (unsigned long)-ENOMEM;
}

// --- the identity record ------------------------------------------------------------------------
WEAK new_utsname system_utsname = {"Tavro", "", "2.4.18-mips", "", "mips", ""};
WEAK rwsem uts_sem = RWSEM_INITIALIZER(uts_sem);

// --- System V IPC: not configured yet ------------------------------------------------------------
extern "C" {
WEAK long sys_semop(int, unsigned long, unsigned) { return -ENOSYS; }
WEAK long sys_semget(long, int, int) { return -ENOSYS; }
WEAK long sys_semctl(int, int, int, unsigned long) { return -ENOSYS; }
WEAK long sys_msgsnd(int, unsigned long, long, int) { return -ENOSYS; }
WEAK long sys_msgrcv(int, unsigned long, long, long, int) { return -ENOSYS; }
WEAK long sys_msgget(long, int) { return -ENOSYS; }
WEAK long sys_msgctl(int, int, unsigned long) { return -ENOSYS; }
WEAK long sys_shmat(int, unsigned long, int, unsigned long *) { return -ENOSYS; }
WEAK long sys_shmdt(unsigned long) { return -ENOSYS; }
WEAK long sys_shmget(long, long, int) { return -ENOSYS; }
WEAK long sys_shmctl(int, int, unsigned long) { return -ENOSYS; }
}

// --- the buffer cache, swap, the page cache and the console ------------------------------------
WEAK unsigned long buffermem_pages;
WEAK long nr_swap_pages;
struct page_mapping {
	int unused;
};
WEAK page_mapping swapper_space;
WEAK void show_buffers() {}
WEAK void unblank_screen() {}
