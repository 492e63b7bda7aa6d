// The runner of the bench image: every KBENCH figure on the kernel log, then the boot goes on
// as the test image's does (and ends there, as it has no init program).
#include "kbench.h"

#include <tavro/init.h>
#include <tavro/printk.h>
#include <tavro/string.h>

namespace {
// "kbench=PREFIX" on the command line runs only the figures whose names start with PREFIX (a
// run that traces or profiles one path); without it every figure runs.
bool selected(const char *name)
{
	const char *opt = strstr(saved_command_line, "kbench=");
	if (!opt || (opt != saved_command_line && opt[-1] != ' '))
		return true;
	opt += 7;
	size_t len = 0;
	while (opt[len] && opt[len] != ' ')
		len++;
	return strncmp(name, opt, len) == 0;
}
} // namespace

// Called by the init thread once the kernel threads run, before the root is mounted.
void run_kernel_tests()
{
	for (const kbench_case *b = __kbench_start; b < __kbench_end; b++)
		if (selected(b->name))
			printk(KERN_INFO "# bench: %s %u\n", b->name, b->fn());
}
