// What the emulator's instruction layer and its delay-slot trampoline share: one instruction's
// emulation, the branch decoder and the trampoline builder.
#pragma once

#include <asm/fpu_emulator.h>
#include <asm/processor.h>

// Emulates the instruction at EPC (or the delay slot of the branch at EPC when the trap hit a
// delay slot) and commits it: 0, or SIGILL, SIGBUS or SIGFPE with EPC not moved on.
int cop1Emulate(pt_regs *regs, fp_context *ctx);
// True for a branch or jump of the integer or coprocessor sets.
bool isBranchInstr(u32 ir);
// Runs the delay-slot instruction ir of a taken floating-point branch, then goes on at target:
// 0 (ir was the no-operation word: EPC is target), SIGILL (a trampoline on the user stack is
// built and EPC points at it; the handler loop turns this into 0) or SIGBUS.
int mips_dsemul(pt_regs *regs, u32 ir, u32 target);

// The trampoline's words after the instruction: a load from address 1 that always raises an
// address error, and the marker that do_dsemulret recognises the frame by.
constexpr u32 dsemul_badinst = 0x8c000001;
constexpr u32 dsemul_cookie = 0x0000bd36;
