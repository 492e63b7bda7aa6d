// The floating-point emulator's entry points: the coprocessor-unusable handler runs every
// coprocessor-1 instruction of a task through it, since the processor has no unit; the
// address-error handler offers it the faults that end a branch delay-slot trampoline.
#pragma once

#include <asm/ptrace.h>
#include <tavro/types.h>

// Emulates the run of floating-point instructions at the frame's EPC against the current
// task's fp_context: 0 (the task goes on at the EPC now in the frame), or the signal the task
// must receive (SIGBUS, SIGILL, SIGFPE), with EPC left at the instruction that raised it.
// Called by do_cpu in the trapping task's context; may schedule between two instructions.
int fpu_emulator_cop1Handler(pt_regs *regs);
// do_cpu's work for a coprocessor-1 trap on a processor without the unit: the task's initial
// state before its first floating-point instruction, fpu_emulator_cop1Handler, the task recorded
// in last_task_used_math, and for a signal EPC moved past the instruction and the signal forced.
// Kept beside the handler so that its loop is inlined here: do_cpu's trap path is the hot one.
void fpu_emulator_do_cpu(pt_regs *regs);
// The current task's initial floating-point state (FCSR 0, every register word 0x7ff80000,
// a signalling NaN); prints the emulator's banner the first time. Called by do_cpu before the
// task's first floating-point instruction.
void fpu_emulator_init_fpu();
// 1 when the address error in the frame is the end of a delay-slot trampoline and has been
// dealt with (the task resumes at the branch target), else 0. Called first by do_ade.
int do_dsemulret(pt_regs *regs);

// The emulator's statistics, system-wide. Only grow; the exception-instruction word travels
// with the signal frames.
struct mips_fpu_emulator_private {
	u32 eir;      // exception-instruction word: saved in and restored from each sigcontext
	u32 emulated; // instructions dispatched (one in a delay slot counts again)
	u32 loads;    // LWC1 and LDC1 attempted
	u32 stores;   // SWC1 and SDC1 attempted
	u32 cp1ops;   // calls of the arithmetic layer
	u32 cp1xops;  // calls of the indexed and multiply-add layer
	u32 errors;   // failed user accesses, and address errors near no trampoline
};
static_assert(sizeof(mips_fpu_emulator_private) == 28);
extern mips_fpu_emulator_private fpuemuprivate;
