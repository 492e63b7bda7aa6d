// The boot task's block: the first task record and the stack the kernel starts on.
#include <tavro/sched.h>

// In its own section so the link script can give it its 8 KiB alignment at the head of the
// initialised data.
__attribute__((section(".data.init_task"), aligned(TASK_UNION_SIZE))) task_union init_task_union;
