// The trap handlers that only other processors' features reach: the floating-point exception
// (processors with an FPU), the watch and machine-check exceptions and the EJTAG debug
// exception. trap_init installs the first three by the probe's options; the device's processor
// has none of these features, so it never enters them.
#include "../cpu_internal.h"

#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <tavro/printk.h>
#include <tavro/sched.h>

// Only installed for processors whose floating-point exceptions arrive as exception 15.
extern "C" void do_fpe(pt_regs *regs, unsigned long fcr31)
{
	if (fcr31 & 0x20000) { // unimplemented operation: the emulator does it
		save_fp(current);
		int sig = fpu_emulator_cop1Handler(regs);
		current->thread.fpu.fcr31 &= ~0x3f000u;
		restore_fp(current);
		if (sig) {
			compute_return_epc(regs);
			force_sig(sig, current);
		}
		return;
	}
	if (compute_return_epc(regs))
		return;
	force_sig(SIGFPE, current);
}

extern "C" void do_watch(pt_regs *regs)
{
	dump_tlb_all();
	show_regs(regs);
	panic("Caught WATCH exception - probably caused by stack overflow.");
}

extern "C" void do_mcheck(pt_regs *regs)
{
	show_regs(regs);
	panic("Caught Machine Check exception - probably caused by multiple matching entries in the TLB.");
}

// No vector of this system leads here; kept for boards with a debug unit.
extern "C" void ejtag_exception_handler(pt_regs *regs)
{
	printk("SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
	u32 depc = read_c0_depc();
	u32 debug = read_c0_debug();
	printk("DEPC = %08x, DEBUG = %08x\n", depc, debug);
	if (debug & 0x80000000) {
		// In a delay slot: resume at the branch's outcome, computed on the frame's EPC.
		u32 old_epc = regs->cp0_epc;
		regs->cp0_epc = depc;
		__compute_return_epc(regs);
		depc = regs->cp0_epc;
		regs->cp0_epc = old_epc;
	} else {
		depc += 4;
	}
	write_c0_depc(depc);
}
