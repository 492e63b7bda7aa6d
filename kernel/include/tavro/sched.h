// The boot task's block and the kernel-stack pointer the exception entry loads.
#pragma once

// An 8 KiB block, aligned on 8 KiB: the task record at its base, the task's kernel stack
// growing down from its top.
#define TASK_UNION_SIZE 8192
// Stack top for an exception from user mode: the last 32 bytes of the block are never written.
#define KERNEL_STACK_TOP 0x1fe0

#ifndef __ASSEMBLER__
#include <tavro/types.h>

union task_union {
	u32 stack[TASK_UNION_SIZE / 4];
};
static_assert(sizeof(task_union) == TASK_UNION_SIZE);

extern "C" task_union init_task_union;
extern "C" u32 kernelsp;
#endif
