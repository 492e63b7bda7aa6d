// Stand-ins for the initial RAM disk loader and the raw devices, which are not in the kernel yet:
// no RAM disk is loaded.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

// The initcalls: nothing to register.
int raw_init() { return 0; }

int initrd_load() { return 0; }
int rd_load() { return 0; }
