// Stand-ins for the per-user accounts, the capability checks and process tracing, which are not
// in the kernel yet. Every task is the super-user's (the boot task's account), so every
// capability is held; no task is ever traced.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

int uid_cache_init()
{
	return 0;
}

bool capable(int)
{
	return true;
}

extern "C" void syscall_trace() {}

// The execution domains' sysctl table.
int abi_register_sysctl()
{
	return 0;
}
