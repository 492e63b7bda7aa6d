// Stand-in for /proc, which is not in the kernel yet: there is no root directory to set up.
//
// An ordinary definition: the real code's definition clashes with it at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

void proc_root_init() {}
