// Stands in for the start-up sequence until the processor probe and start_kernel exist: proves
// the image, the entry and the serial line by printing the version banner, then restarts.
#include <tavro/board.h>
#include <tavro/printk.h>
#include <tavro/version.h>

extern "C" [[noreturn]] void placeholder_start_kernel(int, char **, unsigned, unsigned)
{
	printk("%s", tavro_banner);
	vr41xx_restart(nullptr);
}
