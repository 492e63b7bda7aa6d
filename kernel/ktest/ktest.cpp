// The in-kernel test runner: TAP on the kernel log. Built into the test image only.
#include "ktest.h"

#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/string.h>

namespace {
bool current_failed;

// "ktest=PREFIX" on the command line runs only the tests whose names start with PREFIX (a boot
// that needs one test's output, not the whole run); without it every test runs.
bool selected(const char *name)
{
	const char *opt = strstr(saved_command_line, "ktest=");
	if (!opt || (opt != saved_command_line && opt[-1] != ' '))
		return true;
	opt += 6;
	size_t len = 0;
	while (opt[len] && opt[len] != ' ')
		len++;
	return strncmp(name, opt, len) == 0;
}
} // namespace

void ktest_fail(const char *file, int line, const char *fmt, ...)
{
	char msg[160];
	va_list args;
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	printk(KERN_INFO "# %s:%d: %s\n", file, line, msg);
	current_failed = true;
}

int ktest_run()
{
	int cases = __ktest_end - __ktest_start;
	int total = 0, failed = 0;
	for (int i = 0; i < cases; i++)
		total += selected(__ktest_start[i].name);
	printk(KERN_INFO "1..%d\n", total);
	for (int i = 0, n = 0; i < cases; i++) {
		const ktest_case &t = __ktest_start[i];
		if (!selected(t.name))
			continue;
		n++;
		current_failed = false;
		t.fn();
		if (current_failed)
			failed++;
		printk(KERN_INFO "%sok %d - %s\n", current_failed ? "not " : "", n, t.name);
	}
	printk(KERN_INFO "# %d of %d in-kernel tests failed\n", failed, total);
	return failed;
}

// Called by the init thread once the kernel threads run, before the root is mounted.
void run_kernel_tests()
{
	ktest_run();
}
