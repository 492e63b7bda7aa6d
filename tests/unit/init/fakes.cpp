// Stand-ins for the device and the other subsystems that the start-up code, the kernel log and
// the resource tree call.
#include "fakes.h"

#include "host_kernel.h"

#include <cstring>
#include <stdexcept>

#include <tavro/bootopt.h>
#include <tavro/buffer.h>
#include <tavro/init.h>
#include <tavro/printk.h>
#include <tavro/resource.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/uart16550.h>
#include <tavro/wait.h>

namespace fakes {
std::string &uart()
{
	static std::string s;
	return s;
}
std::string &handler_calls()
{
	static std::string s;
	return s;
}
void reset_log()
{
	host::reset();
	// The running task is process 1 with a signal pending: a syslog read never sleeps.
	host_task.sigpending = 1;
	std::memset(log_buf, 0, sizeof(log_buf));
	log_start = con_start = log_end = logged_chars = 0;
	console_drivers = nullptr;
	std::memset(console_cmdline, 0, sizeof(console_cmdline));
	preferred_console = -1;
	console_printk[0] = 7;
	console_printk[1] = 4;
	console_printk[2] = 1;
	console_printk[3] = 7;
	oops_in_progress = 0;
	printk("\n"); // ends a line left open by an earlier test
	log_start = con_start = log_end = logged_chars = 0;
	uart().clear();
}
} // namespace fakes

void Uart16550Put(u8 c)
{
	fakes::uart() += (char)c;
}

// The device and the other subsystems; the rest comes from host_kernel.
void bust_spinlocks(int) {}
void interruptible_sleep_on(wait_queue *) {}
long sys_sync() { return 0; }
notifier_block *panic_notifier_list;
int notifier_call_chain(notifier_block **, unsigned long, void *) { return 0; }
void mdelay(unsigned long) {}
void machine_restart(char *) { throw std::runtime_error("restart"); }
bool capable(int) { return false; }
// Handlers of other subsystems in the boot-option table: each records its call and consumes.
#define RECORDING_HANDLER(name)                                                                \
	int name(char *s)                                                                      \
	{                                                                                      \
		fakes::handler_calls() += std::string(#name) + ":" + s + ";";                  \
		return 1;                                                                      \
	}
RECORDING_HANDLER(fpu_disable)
RECORDING_HANDLER(setup_mem_frac)
RECORDING_HANDLER(root_data_setup)
RECORDING_HANDLER(fs_names_setup)
RECORDING_HANDLER(no_initrd)
RECORDING_HANDLER(ramdisk_start_setup)
RECORDING_HANDLER(load_ramdisk)
RECORDING_HANDLER(prompt_ramdisk)
RECORDING_HANDLER(ramdisk_size)
RECORDING_HANDLER(ramdisk_size2)
RECORDING_HANDLER(ramdisk_blocksize)
RECORDING_HANDLER(video_setup)
RECORDING_HANDLER(netdev_boot_setup)
