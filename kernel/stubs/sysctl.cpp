// Stand-ins for the sysctl tables, which are not in the kernel yet: no table is registered.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

void sysctl_init() {}

int abi_register_sysctl()
{
	return 0;
}
