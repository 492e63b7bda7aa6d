// The interrupt and time tests' stand-ins beyond host_kernel (see host_irq.h).
#include "host_irq.h"

#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/softirq.h>
#include <tavro/time.h>

#include <cstring>

namespace host {
unsigned long time_offset;
} // namespace host

namespace {
unsigned long fake_gettimeoffset()
{
	return host::time_offset;
}
} // namespace
unsigned long (*do_gettimeoffset)() = fake_gettimeoffset;

void host::reset_irq()
{
	reset();
	time_offset = 0;
	std::memset(irq_stat, 0, sizeof(irq_stat));
	std::memset(softirq_vec, 0, sizeof(softirq_vec));
	tasklet_vec[0].list = nullptr;
	tasklet_hi_vec[0].list = nullptr;
	std::memset(bh_base, 0, sizeof(bh_base));
	std::memset(&kstat, 0, sizeof(kstat));
	softirq_init();
}

// No /proc on the host: /proc/irq gets no directories.
#include <tavro/proc_fs.h>
proc_entry *proc_mkdir(const char *, proc_entry *)
{
	return nullptr;
}
proc_entry *create_proc_entry(const char *, u32, proc_entry *)
{
	return nullptr;
}
