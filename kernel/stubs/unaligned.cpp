// Stand-ins for the emulation of misaligned accesses and the stepping over branch delay slots,
// which are not in the kernel yet: every address error is fatal in the kernel and a SIGBUS in
// user mode, and a delay-slot instruction cannot be stepped over (the signal is SIGSEGV).
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <abi/signal.h>
#include <asm/traps.h>
#include <tavro/errno.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>

extern "C" void do_ade(pt_regs *regs)
{
	die_if_kernel("Kernel unaligned instruction access", regs);
	force_sig(SIGBUS, current);
}

extern "C" int __compute_return_epc(pt_regs *)
{
	force_sig(SIGSEGV, current);
	return -EFAULT;
}
