// Stand-in for /proc, which is not in the kernel yet: there is no root directory to set up.
//
// An ordinary definition: the real code's definition clashes with it at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

void proc_root_init() {}

// No /proc tree: sysctl tables get no nodes, and there is no /proc/irq.
proc_entry *proc_sys_root;
void register_proc_table(sysctl_table *, proc_entry *) {}
void unregister_proc_table(sysctl_table *, proc_entry *) {}
void init_irq_proc() {}

// No /proc tree to add entries to.
proc_entry *create_proc_read_entry(const char *, unsigned, proc_entry *, read_proc_t *, void *)
{
	return nullptr;
}
