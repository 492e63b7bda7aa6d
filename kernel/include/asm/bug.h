// BUG(): a kernel invariant does not hold. Prints "kernel BUG at <file>:<line>!" and stores
// to 0xfffffffc, so the fault path raises the oops report and kills the current task. That
// address lies above every kernel virtual area and is never mapped (address 0 is a user
// address: a task may have it mapped, and the store would then succeed).
#pragma once

#include <tavro/printk.h>

#define BUG()                                                                           \
	do {                                                                            \
		printk("kernel BUG at %s:%d!\n", __FILE_NAME__, __LINE__);              \
		__asm__ volatile("sw $0, -4($0)" ::: "memory");                          \
		__builtin_unreachable();                                                \
	} while (0)

#define BUG_ON(cond)                                                                    \
	do {                                                                            \
		if (__builtin_expect(!!(cond), 0))                                      \
			BUG();                                                          \
	} while (0)
