// Stand-ins for the filesystem types and the initial RAM disk loader, which are not in the
// kernel yet: ext2 and raw devices. No such filesystem type registers and no RAM disk is loaded.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

// The initcalls: nothing to register.
int init_ext2_fs() { return 0; }
int raw_init() { return 0; }

int initrd_load() { return 0; }
int rd_load() { return 0; }
