// The runner of the bench image: every KBENCH figure on the kernel log, then the boot goes on
// as the test image's does. A run that names figures with "kbench=PREFIX" powers off after
// them, so that a profile of it holds the figures' paths and nothing of the boot after.
#include "kbench.h"

#include <tavro/board.h>
#include <tavro/init.h>
#include <tavro/printk.h>
#include <tavro/string.h>

namespace {
// "kbench=PREFIX" on the command line runs only the figures whose names start with PREFIX (a
// run that traces or profiles one path); without it every figure runs.
const char *prefix()
{
	const char *opt = strstr(saved_command_line, "kbench=");
	if (!opt || (opt != saved_command_line && opt[-1] != ' '))
		return nullptr;
	return opt + 7;
}

bool selected(const char *name)
{
	const char *opt = prefix();
	if (!opt)
		return true;
	size_t len = 0;
	while (opt[len] && opt[len] != ' ')
		len++;
	return strncmp(name, opt, len) == 0;
}
} // namespace

bool kbench_base;

// Called by the init thread once the kernel threads run, before the root is mounted.
void run_kernel_tests()
{
	const char *base = strstr(saved_command_line, "kbench_base");
	kbench_base = base && (base == saved_command_line || base[-1] == ' ') &&
		      (base[11] == 0 || base[11] == ' ');
	for (const kbench_case *b = __kbench_start; b < __kbench_end; b++)
		if (selected(b->name))
			printk(KERN_INFO "# bench: %s %u\n", b->name, b->fn());
	if (prefix())
		machine_power_off();
}
