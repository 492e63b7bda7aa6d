// The processor part of a task (`thread`, inside the task record) and its floating-point
// save area. The context switch and the fault paths reach these fields from assembly through
// the THREAD_* offsets (relative to the start of `thread`).
#pragma once

#define THREAD_REG16     0x00 // s0-s7 at 0x00-0x1c
#define THREAD_REG29     0x20 // kernel sp at the last switch away
#define THREAD_REG30     0x24
#define THREAD_REG31     0x28
#define THREAD_STATUS    0x2c
#define THREAD_FPU       0x30
#define THREAD_FCR31     (THREAD_FPU + 256)
#define THREAD_BVADDR    0x138
#define THREAD_BUADDR    0x13c
#define THREAD_ECODE     0x140
#define THREAD_TRAPNO    0x144
#define THREAD_MFLAGS    0x148
#define THREAD_CURDS     0x14c
#define THREAD_SIZE_OF   0x158

// Bits of thread.mflags, set with sysmips(MIPS_FIXADE, ...).
#define MF_FIXADE 1 // emulate misaligned accesses of this task
#define MF_LOGADE 2 // and log them

#ifndef __ASSEMBLER__
#include <tavro/types.h>

// 32 floating-point registers of 64 bits (with Status.FR clear only the even ones carry
// state), the control/status word and one word of alignment. The emulator keeps its state in
// the same place.
struct fp_context {
	u64 fpregs[32];
	u32 fcr31;
	u32 pad;
};
static_assert(sizeof(fp_context) == 264);

// The user-access limit: all ones while the task runs a user program (a user pointer is
// refused when its range touches 0x80000000), 0 while the kernel passes its own buffers
// through user-style interfaces (kernel threads, kernel_read, the core dump).
typedef u32 mm_segment_t;
#define KERNEL_DS ((mm_segment_t)0)
#define USER_DS   ((mm_segment_t)0xffffffff)

struct thread {
	u32 reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23; // s0-s7
	u32 reg29;      // kernel sp at the last switch away; a new task: its pt_regs frame
	u32 reg30;      // s8
	u32 reg31;      // where resume returns; ret_from_fork for a new task
	u32 cp0_status; // Status at the last switch away
	fp_context fpu;
	u32 cp0_badvaddr; // last user address whose fault raised a signal
	u32 cp0_baduaddr; // user address at which a fixed-up kernel access last faulted
	u32 error_code;   // 1 when that fault was a write
	u32 trap_no;      // not used
	u32 mflags;       // MF_*
	mm_segment_t current_ds; // the user-access limit
	u32 unused[2];
};
static_assert(__builtin_offsetof(thread, reg16) == THREAD_REG16);
static_assert(__builtin_offsetof(thread, reg29) == THREAD_REG29);
static_assert(__builtin_offsetof(thread, reg30) == THREAD_REG30);
static_assert(__builtin_offsetof(thread, reg31) == THREAD_REG31);
static_assert(__builtin_offsetof(thread, cp0_status) == THREAD_STATUS);
static_assert(__builtin_offsetof(thread, fpu) == THREAD_FPU);
static_assert(__builtin_offsetof(thread, fpu.fcr31) == THREAD_FCR31);
static_assert(__builtin_offsetof(thread, cp0_badvaddr) == THREAD_BVADDR);
static_assert(__builtin_offsetof(thread, cp0_baduaddr) == THREAD_BUADDR);
static_assert(__builtin_offsetof(thread, error_code) == THREAD_ECODE);
static_assert(__builtin_offsetof(thread, trap_no) == THREAD_TRAPNO);
static_assert(__builtin_offsetof(thread, mflags) == THREAD_MFLAGS);
static_assert(__builtin_offsetof(thread, current_ds) == THREAD_CURDS);
static_assert(sizeof(thread) == THREAD_SIZE_OF);

struct task;
// The task whose floating-point state the emulator (or a unit) last used; null when none.
extern task *last_task_used_math;
#endif
