// Stand-ins for the raw devices, which are not in the kernel yet.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

// The initcalls: nothing to register.
int raw_init() { return 0; }

