// The in-kernel test runner: TAP on the kernel log. Built into the test image only.
#include "ktest.h"

#include <tavro/kernel.h>
#include <tavro/printk.h>

namespace {
bool current_failed;
}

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
	int total = __ktest_end - __ktest_start;
	int failed = 0;
	printk(KERN_INFO "1..%d\n", total);
	for (int i = 0; i < total; i++) {
		const ktest_case &t = __ktest_start[i];
		current_failed = false;
		t.fn();
		if (current_failed)
			failed++;
		printk(KERN_INFO "%sok %d - %s\n", current_failed ? "not " : "", i + 1, t.name);
	}
	printk(KERN_INFO "# %d of %d in-kernel tests failed\n", failed, total);
	return failed;
}

// Called by the init thread once the kernel threads run, before the root is mounted.
void run_kernel_tests()
{
	ktest_run();
}
