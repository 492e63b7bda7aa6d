// The emulator's floating-point context in a signal frame: the register image it keeps in the
// task's fp_context goes to the user's sigcontext at delivery and comes back at sigreturn.
#include <abi/sigcontext.h>
#include <asm/fpu_context.h>
#include <asm/fpu_emulator.h>
#include <tavro/errno.h>
#include <tavro/sched.h>

#include <stddef.h>

namespace {
constexpr unsigned long fpregs_at = offsetof(sigcontext, sc_fpregs);
constexpr unsigned long csr_at = offsetof(sigcontext, sc_fpc_csr);
constexpr unsigned long eir_at = offsetof(sigcontext, sc_fpc_eir);
static_assert(fpregs_at == 272 && csr_at == 532 && eir_at == 536);

template <class T> user_ptr<T> word_at(user_ptr<T> sc, unsigned long offset)
{
	return user_ptr<T>(sc.addr() + offset);
}
} // namespace

// Every word is attempted even after a fault.
int fpu_emulator_save_context(user_ptr<sigcontext> sc)
{
	const fp_context *fpu = &current->thread.fpu;
	user_ptr<u32> base = sc.cast<u32>();
	int err = 0;
	for (unsigned i = 0; i < 32; i++) {
		err |= __put_user((u32)fpu->fpregs[i], word_at(base, fpregs_at + 8 * i));
		err |= __put_user((u32)(fpu->fpregs[i] >> 32), word_at(base, fpregs_at + 8 * i + 4));
	}
	err |= __put_user(fpu->fcr31, word_at(base, csr_at));
	err |= __put_user(fpuemuprivate.eir, word_at(base, eir_at));
	return err ? -EFAULT : 0;
}

// A word whose read faulted becomes 0.
int fpu_emulator_restore_context(user_ptr<const sigcontext> sc)
{
	fp_context *fpu = &current->thread.fpu;
	user_ptr<const u32> base = sc.cast<const u32>();
	int err = 0;
	for (unsigned i = 0; i < 32; i++) {
		u32 lo, hi;
		err |= __get_user(lo, word_at(base, fpregs_at + 8 * i));
		err |= __get_user(hi, word_at(base, fpregs_at + 8 * i + 4));
		fpu->fpregs[i] = (u64)hi << 32 | lo;
	}
	err |= __get_user(fpu->fcr31, word_at(base, csr_at));
	err |= __get_user(fpuemuprivate.eir, word_at(base, eir_at));
	return err ? -EFAULT : 0;
}
