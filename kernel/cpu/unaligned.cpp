// Stepping over a branch whose delay slot trapped, and the address-error routine that emulates
// misaligned halfword and word accesses for tasks that asked for it. The decoding lives in
// <asm/branch.h>; this file fetches the words, moves the bytes and sends the signals.
#include <asm/branch.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>

#include "cpu_internal.h"

unsigned long unaligned_instructions;

namespace {
// Reads the instruction word at `pc`: a user frame's code through the user range check, a kernel
// frame's code at any address. Both are fault-safe.
int fetch_insn(const pt_regs *regs, u32 pc, u32 &insn)
{
	if (user_mode(regs))
		return get_user(insn, user_ptr<const u32>(pc));
	return __get_user(insn, user_ptr<const u32>(pc));
}

void set_reg(pt_regs *regs, unsigned reg, u32 value)
{
	if (reg != 0)
		regs->regs[reg] = value;
}

// Moves the bytes of one emulated access; 0 or -EFAULT when a byte faulted (a store may then
// have written the bytes before it).
int emulate_access(pt_regs *regs, ade_op op, unsigned rt, u32 addr)
{
	unsigned size = ade_size(op);
	if (op == ade_op::store_half || op == ade_op::store_word) {
		u32 v = regs->regs[rt];
		for (unsigned i = 0; i < size; i++)
			if (__put_user_1(addr + i, (v >> (8 * i)) & 0xff))
				return -EFAULT;
		return 0;
	}
	u8 b[4];
	for (unsigned i = 0; i < size; i++) {
		u64 r = __get_user_1(addr + i);
		if (r >> 32)
			return -EFAULT;
		b[i] = (u8)r;
	}
	set_reg(regs, rt, ade_load_value(op, b));
	return 0;
}
} // namespace

extern "C" int __compute_return_epc(pt_regs *regs)
{
	u32 epc = regs->cp0_epc;
	if (epc & 3) {
		printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
		force_sig(SIGBUS, current);
		return -EFAULT;
	}
	u32 insn;
	if (fetch_insn(regs, epc, insn)) {
		force_sig(SIGSEGV, current);
		return -EFAULT;
	}
	// Also ends a pending system-call restart.
	regs->regs[0] = 0;
	branch_outcome b = branch_target(insn, epc, regs->regs, current->thread.fpu.fcr31);
	set_reg(regs, b.link, epc + 8);
	regs->cp0_epc = b.target;
	return 0;
}

extern "C" void do_ade(pt_regs *regs)
{
	if (do_dsemulret(regs))
		return;

	u32 epc = regs->cp0_epc;
	u32 addr = regs->cp0_badvaddr;
	// A kernel access to user memory (an instruction with an exception-table entry) is emulated
	// whatever the task asked for: a system call given an odd user pointer gets the value or
	// EFAULT, never an oops.
	bool user_access = !user_mode(regs) && search_exception_table(epc) != 0;
	if (addr == epc || (!(current->thread.mflags & MF_FIXADE) && !user_access)) {
		__die_if_kernel("Kernel unaligned instruction access", regs, "unaligned.cpp:do_ade",
				__LINE__);
		force_sig(SIGBUS, current);
		return;
	}

	u32 pc = epc + ((regs->cp0_cause & CAUSEF_BD) ? 4 : 0);
	regs->regs[0] = 0;
	u32 insn;
	ade_op op = ade_op::illegal;
	int err = fetch_insn(regs, pc, insn);
	if (!err) {
		op = classify_ade(insn);
		if (op != ade_op::bus_error && op != ade_op::illegal) {
			if (!ade_access_ok(epc, addr, ade_size(op)))
				op = ade_op::bus_error;
			else
				err = emulate_access(regs, op, insn_rt(insn), addr);
		}
	}

	if (err) {
		// The faulting instruction itself may have a continuation: a user access of a system
		// call resumes there as if its own access had faulted.
		u32 fixup = search_exception_table(epc);
		if (fixup) {
			printk("<7>%s: Forwarding exception at [<%lx>] (%lx)\n", current->comm,
			       (unsigned long)epc, (unsigned long)fixup);
			regs->cp0_epc = fixup;
			unaligned_instructions++;
			return;
		}
		__die_if_kernel("Unhandled kernel unaligned access", regs, "unaligned.cpp:do_ade",
				__LINE__);
		send_sig(SIGSEGV, current, 1);
	} else if (op == ade_op::bus_error) {
		__die_if_kernel("Unhandled kernel unaligned access", regs, "unaligned.cpp:do_ade",
				__LINE__);
		send_sig(SIGBUS, current, 1);
	} else if (op == ade_op::illegal) {
		__die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs,
				"unaligned.cpp:do_ade", __LINE__);
		send_sig(SIGILL, current, 1);
	}

	compute_return_epc(regs);
	unaligned_instructions++;
}
