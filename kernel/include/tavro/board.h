// Board hooks of the handheld: restart, halt and power-off, and the board's timer set-up
// hooks, installed by nec_vr41xx_setup and called through the generic entry points.
#pragma once

#include <tavro/types.h>

struct irqaction;

extern void (*_machine_restart)(char *command);
extern void (*_machine_halt)();
extern void (*_machine_power_off)();
// Called by time_init: measures the clocks, then installs the tick interrupt's handler.
extern void (*board_time_init)();
extern void (*board_timer_setup)(irqaction *irq);

// Call the installed hook; none returns.
[[noreturn]] void machine_restart(char *command);
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();

void nec_vr41xx_setup();
// Resets the processor through its reset address; never returns. The command is ignored.
extern "C" [[noreturn]] void vr41xx_restart(char *command);
[[noreturn]] void vr41xx_halt();
[[noreturn]] void vr41xx_power_off();
const char *get_system_type();
void bus_error_init();

extern "C" long sys_vm86();
extern "C" long sys_ioperm();
extern "C" long sys_iopl();

// The built-in RAM-disk image, a gzip stream linked into the initialised data.
extern "C" char _binary_ramdisk_gz_start[], _binary_ramdisk_gz_end[];
