// Restart of the handheld: back to the processor's reset address with the boot-time state.
#include <asm/addrspace.h>
#include <asm/mipsregs.h>
#include <tavro/board.h>

void vr41xx_restart(const char *)
{
	write_c0_status(read_c0_status() | ST0_BEV | ST0_ERL);
	write_c0_config((read_c0_config() & ~CONF_CM_CMASK) | CONF_CM_UNCACHED);
	// The write-back of the caches joins here when cache maintenance exists; until then the
	// kernel has written nothing that the reset code would read.
	write_c0_wired(0);
	__asm__ volatile(".set push\n\t.set noreorder\n\tjr %0\n\tnop\n\t.set pop"
			 : : "r"(RESET_VECTOR));
	__builtin_unreachable();
}
