// The slow path of every TLB fault: a kernel-area fault fixed from the kernel's directory,
// demand paging and stack growth for user addresses, the signals of bad accesses, the
// continuation of a kernel access to user memory, or the oops.
#include "cpu_internal.h"

#include <asm/memory.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/vt_kern.h>
#include <tavro/sched.h>
#include <tavro/softirq.h>

namespace {
void force_fault_sig(task *tsk, int sig, int code, unsigned long address)
{
	siginfo info = {};
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = code;
	info.sifields.sigfault.addr = address;
	force_sig_info(sig, &info, tsk);
}

// The rare ends of a fault live out of line, so that the common path (a fault that
// handle_mm_fault resolves) saves and restores few registers.

// A kernel access to user memory resumes at its continuation, which reads the address;
// any other kernel fault is an oops.
[[gnu::cold, gnu::noinline]] void no_context(pt_regs *regs, unsigned long address)
{
	task *tsk = current;
	if (u32 fixup = search_exception_table(regs->cp0_epc)) {
		tsk->thread.cp0_baduaddr = address;
		regs->cp0_epc = fixup;
		return;
	}
	printk(KERN_ALERT "Unable to handle kernel paging request at virtual address %08lx, "
			  "epc == %08lx, ra == %08lx\n",
	       address, (unsigned long)regs->cp0_epc, (unsigned long)regs->regs[31]);
	die("Oops", regs);
}

// A bad access (the map semaphore no longer held): SIGSEGV for user mode.
[[gnu::cold, gnu::noinline]] void bad_area(pt_regs *regs, unsigned long write,
					    unsigned long address, int si_code)
{
	if (user_mode(regs)) {
		task *tsk = current;
		tsk->thread.cp0_badvaddr = address;
		tsk->thread.error_code = write;
		force_fault_sig(tsk, SIGSEGV, si_code, address);
		return;
	}
	no_context(regs, address);
}

// Every result of handle_mm_fault but a minor fault: a major one is counted; 0 sends SIGBUS;
// out of memory makes process 1 yield and try again and kills any other task. Called with the
// map semaphore held for reading; releases it before any signal, yield or exit.
[[gnu::cold, gnu::noinline]] void other_fault_result(pt_regs *regs, mm_struct *mm,
						      vm_area_struct *vma, unsigned long write,
						      unsigned long address, int result)
{
	task *tsk = current;
	for (;;) {
		switch (result) {
		case 1:
			tsk->min_flt++;
			__up_read(&mm->mmap_sem);
			return;
		case 2:
			tsk->maj_flt++;
			__up_read(&mm->mmap_sem);
			return;
		case 0:
			__up_read(&mm->mmap_sem);
			tsk->thread.cp0_badvaddr = address;
			force_fault_sig(tsk, SIGBUS, BUS_ADRERR, address);
			if (!user_mode(regs))
				no_context(regs, address);
			return;
		default:
			break;
		}
		// Out of memory: process 1 must survive, so it yields and tries again.
		__up_read(&mm->mmap_sem);
		if (tsk->pid != 1)
			break;
		tsk->policy |= SCHED_YIELD;
		schedule();
		__down_read(&mm->mmap_sem);
		result = handle_mm_fault(mm, vma, address, write);
	}
	printk("VM: killing process %s\n", tsk->comm);
	if (user_mode(regs))
		do_exit(SIGKILL);
	no_context(regs, address);
}

// A kernel-area fault: every directory shares the kernel's page tables, but a directory made
// before a table was added lacks its entry.
[[gnu::cold, gnu::noinline]] void kernel_area_fault(pt_regs *regs, unsigned long write,
						     unsigned long address)
{
	pgd_t *dir = current->active_mm->pgd + pgd_index(address);
	pgd_t *k = swapper_pg_dir + pgd_index(address);
	if (pgd_none(*dir) && !pgd_none(*k)) {
		*dir = *k;
		return;
	}
	bad_area(regs, write, address, SEGV_MAPERR);
}
} // namespace

extern "C" void do_page_fault(pt_regs *regs, unsigned long write, unsigned long address)
{
	if (address > 0xbfffffff) {
		kernel_area_fault(regs, write, address);
		return;
	}
	task *tsk = current;
	mm_struct *mm = tsk->mm;
	if (in_interrupt() || !mm) {
		no_context(regs, address);
		return;
	}

	__down_read(&mm->mmap_sem);
	int si_code = SEGV_MAPERR;
	vm_area_struct *vma = find_vma(mm, address);
	if (!vma)
		goto bad;
	if (vma->vm_start > address) {
		if (!(vma->vm_flags & vm_growsdown) || expand_stack(vma, address))
			goto bad;
	}

	si_code = SEGV_ACCERR;
	if (write) {
		if (!(vma->vm_flags & vm_write))
			goto bad;
	} else if (!(vma->vm_flags & (vm_read | vm_exec))) {
		goto bad;
	}

	if (int result = handle_mm_fault(mm, vma, address, write); result != 1) {
		other_fault_result(regs, mm, vma, write, address, result);
		return;
	}
	tsk->min_flt++;
	__up_read(&mm->mmap_sem);
	return;

bad:
	__up_read(&mm->mmap_sem);
	bad_area(regs, write, address, si_code);
}

void bust_spinlocks(int yes)
{
	if (yes) {
		oops_in_progress = 1;
		return;
	}
	int loglevel_save = console_loglevel;
	unblank_screen();
	console_loglevel = 15;
	oops_in_progress = 0;
	// Pushes out what the oops left in the log.
	printk(" ");
	console_loglevel = loglevel_save;
}
