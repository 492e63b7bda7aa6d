// The emulator's floating-point context in a signal frame: the register image it keeps in the
// task's fp_context goes to the user's sigcontext at delivery and comes back at sigreturn.
#include <abi/sigcontext.h>
#include <asm/fpu_context.h>
#include <tavro/sched.h>

#include <stddef.h>

namespace {
// The registers and the control/status word lie apart in the sigcontext: the exception
// instruction slot between them carries the emulator's private state word (fp_context.pad).
struct fp_tail {
	u32 fpc_csr;
	u32 fpc_eir;
};
constexpr unsigned long fpregs_at = offsetof(sigcontext, sc_fpregs);
constexpr unsigned long csr_at = offsetof(sigcontext, sc_fpc_csr);
static_assert(offsetof(sigcontext, sc_fpc_eir) == csr_at + 4);
} // namespace

int fpu_emulator_save_context(user_ptr<sigcontext> sc)
{
	fp_context *fpu = &current->thread.fpu;
	fp_tail tail = {fpu->fcr31, fpu->pad};
	unsigned long left = __copy_to_user(sc.cast<u8>() + fpregs_at, fpu->fpregs, sizeof(fpu->fpregs));
	left |= __copy_to_user(sc.cast<u8>() + csr_at, &tail, sizeof(tail));
	return left != 0;
}

int fpu_emulator_restore_context(user_ptr<const sigcontext> sc)
{
	fp_context *fpu = &current->thread.fpu;
	fp_tail tail;
	unsigned long left =
		__copy_from_user(fpu->fpregs, sc.cast<const u8>() + fpregs_at, sizeof(fpu->fpregs));
	left |= __copy_from_user(&tail, sc.cast<const u8>() + csr_at, sizeof(tail));
	fpu->fcr31 = tail.fpc_csr;
	fpu->pad = tail.fpc_eir;
	return left != 0;
}
