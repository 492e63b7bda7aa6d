// Stand-ins for the filesystem types and devices that are not in the kernel yet: ext2 and raw
// devices. No such filesystem type registers.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

// The initcalls: nothing to register.
int init_ext2_fs() { return 0; }
int raw_init() { return 0; }

