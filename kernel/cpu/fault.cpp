// The slow path of every TLB fault: a kernel-area fault fixed from the kernel's directory,
// demand paging and stack growth for user addresses, the signals of bad accesses, the
// continuation of a kernel access to user memory, or the oops.
#include "cpu_internal.h"

#include <asm/memory.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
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
} // namespace

extern "C" void do_page_fault(pt_regs *regs, unsigned long write, unsigned long address)
{
	task *tsk = current;
	mm_struct *mm = tsk->mm;
	vm_area_struct *vma;
	int si_code = SEGV_MAPERR;

	// The kernel's mapped area: every directory shares the kernel's page tables, but a
	// directory made before a table was added lacks its entry.
	if (address > 0xbfffffff) {
		pgd_t *dir = tsk->active_mm->pgd + pgd_index(address);
		pgd_t *k = swapper_pg_dir + pgd_index(address);
		if (pgd_none(*dir) && !pgd_none(*k)) {
			*dir = *k;
			return;
		}
		goto bad_area_nosemaphore;
	}

	if (in_interrupt() || !mm)
		goto no_context;

	__down_read(&mm->mmap_sem);
	vma = find_vma(mm, address);
	if (!vma)
		goto bad_area;
	if (vma->vm_start > address) {
		if (!(vma->vm_flags & vm_growsdown) || expand_stack(vma, address))
			goto bad_area;
	}

	si_code = SEGV_ACCERR;
	if (write) {
		if (!(vma->vm_flags & vm_write))
			goto bad_area;
	} else if (!(vma->vm_flags & (vm_read | vm_exec))) {
		goto bad_area;
	}

	for (;;) {
		switch (handle_mm_fault(mm, vma, address, write)) {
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
			if (user_mode(regs))
				return;
			goto no_context;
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
	}
	printk("VM: killing process %s\n", tsk->comm);
	if (user_mode(regs))
		do_exit(SIGKILL);
	goto no_context;

bad_area:
	__up_read(&mm->mmap_sem);
bad_area_nosemaphore:
	if (user_mode(regs)) {
		tsk->thread.cp0_badvaddr = address;
		tsk->thread.error_code = write;
		force_fault_sig(tsk, SIGSEGV, si_code, address);
		return;
	}

no_context:
	// A kernel access to user memory resumes at its continuation, which reads the address.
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
