// The board set-up of the handheld: installs the restart, halt, power-off and timer hooks,
// names the root device and the built-in RAM-disk image, and starts the bus-control unit.
#include <tavro/board.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/stubs.h>
#include <tavro/vt_kern.h>
#include <tavro/time.h>

void (*board_time_init)();
void (*board_timer_setup)(irqaction *irq);

void __init nec_vr41xx_setup()
{
	_machine_restart = vr41xx_restart;
	_machine_halt = vr41xx_halt;
	_machine_power_off = vr41xx_power_off;
	board_time_init = vr41xx_time_init;
	board_timer_setup = vr41xx_timer_setup;

	ROOT_DEV = MKDEV(1, 0);
	initrd_start = (unsigned long)_binary_ramdisk_gz_start;
	initrd_end = (unsigned long)_binary_ramdisk_gz_end;

	// New virtual consoles use the placeholder back end until the frame-buffer console exists.
	conswitchp = &dummy_con;

	vr41xx_bcu_init();
}

const char *get_system_type()
{
	return "NEC_Vr41xx Morva Averlune ZQ-460";
}

void bus_error_init() {}

// Calls of other architectures.
long sys_vm86()
{
	return -ENOSYS;
}

long sys_ioperm()
{
	return -ENOSYS;
}

long sys_iopl()
{
	return -ENOSYS;
}
