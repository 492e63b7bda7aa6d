// Restart, halt and power-off of the handheld, and the generic entry points that call the
// installed board hooks.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <tavro/board.h>
#include <tavro/printk.h>

void (*_machine_restart)(char *command);
void (*_machine_halt)();
void (*_machine_power_off)();

void machine_restart(char *command)
{
	_machine_restart(command);
	__builtin_unreachable();
}

void machine_halt()
{
	_machine_halt();
	__builtin_unreachable();
}

void machine_power_off()
{
	_machine_power_off();
	__builtin_unreachable();
}

// Back to the reset address with the boot-time state: exception vectors in the boot ROM,
// KSEG0 uncached, the caches written back, no wired TLB entries.
void vr41xx_restart(char *)
{
	write_c0_status(read_c0_status() | ST0_BEV | ST0_ERL);
	write_c0_config((read_c0_config() & ~CONF_CM_CMASK) | CONF_CM_UNCACHED);
	_flush_cache_all();
	write_c0_wired(0);
	__asm__ volatile(".set push\n\t.set noreorder\n\tjr %0\n\tnop\n\t.set pop"
			 : : "r"(RESET_VECTOR));
	__builtin_unreachable();
}

// The board cannot switch itself off: both say so once and spin.
void vr41xx_halt()
{
	printk(KERN_NOTICE "\n** You can safely turn off the power\n");
	for (;;)
		;
}

void vr41xx_power_off()
{
	vr41xx_halt();
}
