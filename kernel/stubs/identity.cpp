// Stand-ins for the identity and limits code, which is not in the kernel yet: the system name
// record with its semaphore, resource usage (nothing counted), sessions (setsid refused) and the
// notifier chains (nobody registered).
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/rwsem.h>
#include <tavro/stubs.h>

new_utsname system_utsname = {"Tavro", "", "2.4.18-mips", "", "mips", ""};
rwsem uts_sem = RWSEM_INITIALIZER(uts_sem);

int getrusage(task *, int, rusage *)
{
	return 0;
}

extern "C" long sys_setsid()
{
	return -EPERM;
}

notifier_block *panic_notifier_list;

int notifier_call_chain(notifier_block **, unsigned long, void *)
{
	return 0;
}
