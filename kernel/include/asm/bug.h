// BUG(): a kernel invariant does not hold. Prints "kernel BUG at <file>:<line>!" and stores
// to address 0, so the fault path raises the oops report and kills the current task.
#pragma once

#include <tavro/printk.h>

#define BUG()                                                                           \
	do {                                                                            \
		printk("kernel BUG at %s:%d!\n", __FILE_NAME__, __LINE__);              \
		__asm__ volatile("sw $0, 0($0)" ::: "memory");                          \
		__builtin_unreachable();                                                \
	} while (0)

#define BUG_ON(cond)                                                                    \
	do {                                                                            \
		if (__builtin_expect(!!(cond), 0))                                      \
			BUG();                                                          \
	} while (0)
