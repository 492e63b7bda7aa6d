// sysinfo: the system-wide figures (uptime, load averages, memory and swap, tasks).
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>
#include <tavro/timer.h>
#include <tavro/timex.h>

long sys_sysinfo(user_ptr<sysinfo> info)
{
	sysinfo val;
	memset(&val, 0, sizeof(val));
	{
		irq_guard g;
		val.uptime = (long)(jiffies / HZ);
		// 11 fraction bits in the kernel, 16 in the record.
		for (int i = 0; i < 3; i++)
			val.loads[i] = avenrun[i] << (16 - FSHIFT);
		val.procs = (unsigned short)(nr_threads - 1);
	}
	si_meminfo(&val);
	si_swapinfo(&val);
	sysinfo_to_bytes(&val);
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}
