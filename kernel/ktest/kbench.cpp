// The runner of the bench image: every KBENCH figure on the kernel log, then the boot goes on
// as the test image's does (and ends there, as it has no init program).
#include "kbench.h"

#include <tavro/printk.h>

// Called by the init thread once the kernel threads run, before the root is mounted.
void run_kernel_tests()
{
	for (const kbench_case *b = __kbench_start; b < __kbench_end; b++)
		printk(KERN_INFO "# bench: %s %u\n", b->name, b->fn());
}
