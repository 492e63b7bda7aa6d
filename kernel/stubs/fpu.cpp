// Stand-ins for the routines of a floating-point unit.
//
// The routines of a floating-point unit are for processors that have one; this device has none
// and the image carries no floating-point instruction, so they are never called.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <asm/fpu_context.h>
#include <tavro/stubs.h>

void lazy_fpu_switch(task *) {}
void init_fpu() {}
void save_fp(task *) {}
void restore_fp(task *) {}

// The unit's half of the signal frames' floating-point context.
int _save_fp_context(user_ptr<sigcontext>)
{
	return 0;
}

int _restore_fp_context(user_ptr<const sigcontext>)
{
	return 0;
}
