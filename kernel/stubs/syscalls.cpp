// Stand-ins for the system-call handlers of later work, declared with their list in
// <tavro/stubs.h>: each fails with ENOSYS, as sys_ni_syscall does, the answer of a kernel
// without the call.
//
// Ordinary definitions: a real handler's definition clashes with its stand-in at link time. The
// work that builds a handler deletes its entry from the list.
#include <tavro/errno.h>
#include <tavro/stubs.h>

#define X(name) \
	long name() { return -ENOSYS; }
extern "C" {
X(sys_ni_syscall)
SYSCALL_STANDINS(X)
}
#undef X
