// The branch delay-slot trampoline: the instruction in the delay slot of a taken floating-point
// branch that the emulator does not handle itself runs in user mode from a small frame on the
// user stack, whose next word faults on purpose so that the task comes back to the branch
// target through the address-error handler.
#include "cp1emu.h"

#include <abi/signal.h>
#include <asm/cacheflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/sched.h>
#include <tavro/signal.h>

namespace {
// The frame: the delay-slot instruction, the faulting load, the marker, the continuation.
constexpr unsigned dsemul_frame_size = 16;
} // namespace

int mips_dsemul(pt_regs *regs, u32 ir, u32 target)
{
	if (ir == 0) {
		regs->cp0_epc = target;
		regs->cp0_cause &= ~CAUSEF_BD;
		return 0;
	}
	// 16 bytes below the stack pointer rounded down to 16, so the frame fills one cache line of
	// 16 bytes and the stack pointer itself does not change.
	u32 f = (regs->regs[29] & ~15u) - dsemul_frame_size;
	if (!access_ok(user_ptr<u32>(f), dsemul_frame_size))
		return SIGBUS;
	const u32 words[4] = {ir, dsemul_badinst, dsemul_cookie, target};
	int err = 0;
	for (unsigned i = 0; i < 4; i++)
		err |= __put_user(words[i], user_ptr<u32>(f + 4 * i));
	if (err) {
		fpuemuprivate.errors++;
		return SIGBUS;
	}
	regs->cp0_epc = f;
	// The words went through the data cache; instruction fetch must see them.
	flush_cache_sigtramp(f + 4);
	// Not an error: it ends the emulation run, which resumes the task at the frame.
	return SIGILL;
}

int do_dsemulret(pt_regs *regs)
{
	u32 f = regs->cp0_epc - 4;
	if (!access_ok(user_ptr<const u32>(f), dsemul_frame_size))
		return 0;
	u32 insn, cookie, target;
	if (__get_user(insn, user_ptr<const u32>(f + 4)) ||
	    __get_user(cookie, user_ptr<const u32>(f + 8)) || insn != dsemul_badinst ||
	    cookie != dsemul_cookie) {
		fpuemuprivate.errors++;
		return 0;
	}
	if (__get_user(target, user_ptr<const u32>(f + 12))) {
		force_sig(SIGBUS, current);
		return 1;
	}
	regs->cp0_epc = target;
	return 1;
}
