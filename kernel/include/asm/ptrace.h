// The register frame every exception entry saves at the top of the kernel stack (176 bytes).
// Process tracing and core dumps show it to user space, so its offsets are fixed; the PT_*
// numbers are for the assembly entry code.
#pragma once

#define PT_ARG4   0x10 // the 5th and 6th system-call arguments go into words 4 and 5
#define PT_ARG5   0x14
#define PT_R0     0x18
#define PT_R1     0x1c
#define PT_R2     0x20
#define PT_R3     0x24
#define PT_R4     0x28
#define PT_R5     0x2c
#define PT_R6     0x30
#define PT_R7     0x34
#define PT_R8     0x38
#define PT_R9     0x3c
#define PT_R10    0x40
#define PT_R11    0x44
#define PT_R12    0x48
#define PT_R13    0x4c
#define PT_R14    0x50
#define PT_R15    0x54
#define PT_R16    0x58
#define PT_R17    0x5c
#define PT_R18    0x60
#define PT_R19    0x64
#define PT_R20    0x68
#define PT_R21    0x6c
#define PT_R22    0x70
#define PT_R23    0x74
#define PT_R24    0x78
#define PT_R25    0x7c
#define PT_R26    0x80
#define PT_R27    0x84
#define PT_R28    0x88
#define PT_R29    0x8c
#define PT_R30    0x90
#define PT_R31    0x94
#define PT_LO     0x98
#define PT_HI     0x9c
#define PT_EPC    0xa0
#define PT_BVADDR 0xa4
#define PT_STATUS 0xa8
#define PT_CAUSE  0xac
#define PT_SIZE   0xb0

#ifndef __ASSEMBLER__
#include <asm/mipsregs.h>
#include <tavro/types.h>

struct pt_regs {
	// Outgoing-argument space of the C routine that runs with the frame as its stack.
	u32 pad0[6];
	// regs[0] is saved as 0; after a failed system call it holds the positive error number.
	// regs[7] (a3) is the system-call error flag on return; regs[26] keeps the a3 a system
	// call came with (for a restart); k0 and k1 are never saved.
	u32 regs[32];
	u32 lo;
	u32 hi;
	u32 cp0_epc;
	u32 cp0_badvaddr; // stored only by the address-error and memory-fault paths
	u32 cp0_status;
	u32 cp0_cause;
};
static_assert(sizeof(pt_regs) == PT_SIZE);
static_assert(__builtin_offsetof(pt_regs, pad0[4]) == PT_ARG4);
static_assert(__builtin_offsetof(pt_regs, regs[0]) == PT_R0);
static_assert(__builtin_offsetof(pt_regs, regs[1]) == PT_R1);
static_assert(__builtin_offsetof(pt_regs, regs[2]) == PT_R2);
static_assert(__builtin_offsetof(pt_regs, regs[4]) == PT_R4);
static_assert(__builtin_offsetof(pt_regs, regs[7]) == PT_R7);
static_assert(__builtin_offsetof(pt_regs, regs[8]) == PT_R8);
static_assert(__builtin_offsetof(pt_regs, regs[16]) == PT_R16);
static_assert(__builtin_offsetof(pt_regs, regs[24]) == PT_R24);
static_assert(__builtin_offsetof(pt_regs, regs[26]) == PT_R26);
static_assert(__builtin_offsetof(pt_regs, regs[28]) == PT_R28);
static_assert(__builtin_offsetof(pt_regs, regs[29]) == PT_R29);
static_assert(__builtin_offsetof(pt_regs, regs[30]) == PT_R30);
static_assert(__builtin_offsetof(pt_regs, regs[31]) == PT_R31);
static_assert(__builtin_offsetof(pt_regs, lo) == PT_LO);
static_assert(__builtin_offsetof(pt_regs, hi) == PT_HI);
static_assert(__builtin_offsetof(pt_regs, cp0_epc) == PT_EPC);
static_assert(__builtin_offsetof(pt_regs, cp0_badvaddr) == PT_BVADDR);
static_assert(__builtin_offsetof(pt_regs, cp0_status) == PT_STATUS);
static_assert(__builtin_offsetof(pt_regs, cp0_cause) == PT_CAUSE);

// Status KSU (bits 3-4) equal to 2 in a saved frame: the exception came from user mode.
inline bool user_mode(const pt_regs *regs)
{
	return (regs->cp0_status & ST0_KSU) == KSU_USER;
}

// The frame of a task's user-mode entry: at the very top of its 8 KiB block, below the
// 32 bytes the entry never writes.
#define __user_frame_of(block_base) ((pt_regs *)((u32)(block_base) + 0x1fe0 - PT_SIZE))
#endif
