// Stand-ins for the identity and limits code, which is not in the kernel yet: the system name
// record with its semaphore, resource usage (nothing counted), sessions (setsid refused) and the
// notifier chains (nobody registered).
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/rwsem.h>
#include <tavro/stubs.h>

new_utsname system_utsname = {"Tavro", "(none)", "2.4.18-mips", "#190 Mon Dec 9 04:00:44 EST 2002", "mips", "(none)"};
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

int C_A_D = 1;
int cad_pid = 1;
int overflowuid = 65534;
int overflowgid = 65534;
