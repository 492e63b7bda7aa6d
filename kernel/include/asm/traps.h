// Exception set-up, the trap routines the exception handlers call with their register frame,
// and the kernel's death path with its oops report.
#pragma once

// Quoted: a host test build must not find the host's <asm/ptrace.h> instead.
#include "ptrace.h"
#include <tavro/types.h>

struct task;

// Cause bits 2-6: the exception code, the index of exception_handlers.
#define EXCCODE(cause) (((cause) >> 2) & 0x1f)
#define CAUSEF_BD 0x80000000 // the exception hit a branch delay slot

// 32 handler addresses indexed by exception code; changed only through set_except_vector.
extern "C" unsigned long exception_handlers[32];
// Stores the handler for `code` and returns the previous one.
unsigned long set_except_vector(int code, void *handler);

void trap_init();
void per_cpu_trap_init();

extern u8 watch_available;
extern unsigned long vced_count, vcei_count;
// The load-linked/store-conditional emulation: the link flag (cleared by every context
// switch), the task of the last load-linked and the counts of emulated instructions.
extern "C" u32 ll_bit;
extern task *ll_task;
extern unsigned long ll_ops, sc_ops;

// The bus-error routines of the board; both default_be_board_handler.
extern void (*ibe_board_handler)(pt_regs *regs);
extern void (*dbe_board_handler)(pt_regs *regs);
void default_be_board_handler(pt_regs *regs);

// The death path: prints "<text>[ in <where>, line <line>]:" and the oops report, then ends
// the current task with SIGSEGV. __die_if_kernel returns at once for a frame from user mode.
[[noreturn]] void __die(const char *str, pt_regs *regs, const char *where, unsigned long line);
void __die_if_kernel(const char *str, pt_regs *regs, const char *where, unsigned long line);
#define die(msg, regs) __die(msg, regs, __FILE_NAME__, __LINE__)
#define die_if_kernel(msg, regs) __die_if_kernel(msg, regs, __FILE_NAME__, __LINE__)

// Pieces of the oops report.
void show_regs(pt_regs *regs);
void show_registers(pt_regs *regs);
void show_stack(unsigned long *sp);
void show_trace(unsigned long *sp);
void show_trace_task(task *t);
void show_code(unsigned long *pc);

// The trap routines (called by the exception handlers with the saved frame).
extern "C" {
void do_ade(pt_regs *regs);
void do_ibe(pt_regs *regs);
void do_dbe(pt_regs *regs);
void do_ov(pt_regs *regs);
void do_bp(pt_regs *regs);
void do_tr(pt_regs *regs);
void do_ri(pt_regs *regs);
void do_cpu(pt_regs *regs);
void do_fpe(pt_regs *regs, unsigned long fcr31);
void do_watch(pt_regs *regs);
void do_mcheck(pt_regs *regs);
void do_reserved(pt_regs *regs);
void cache_parity_error();
void ejtag_exception_handler(pt_regs *regs);
void nmi_exception_handler(pt_regs *regs);
// The new EPC after an instruction in a branch delay slot: 0, or -EFAULT after signalling.
int __compute_return_epc(pt_regs *regs);
}

// The signal of a break (code = bits 16 and up) or trap instruction (register forms: bits
// 6-15; immediate forms: none): SIGFPE with code 0x30002 for code 6, 0x30001 for code 7,
// otherwise SIGTRAP (si_code 0).
struct trap_signal {
	int signo;
	int si_code;
};
constexpr unsigned break_code(u32 insn)
{
	return insn >> 16;
}
// Register forms (SPECIAL opcode 0, functions 0x30-0x36) carry a 10-bit code; the immediate
// forms (REGIMM opcode 1) carry none.
constexpr int trap_code(u32 insn)
{
	return (insn >> 26) == 0 ? (int)((insn >> 6) & 0x3ff) : -1;
}
constexpr trap_signal break_trap_signal(int code)
{
	if (code == 6)
		return {8, 0x30002};
	if (code == 7)
		return {8, 0x30001};
	return {5, 0};
}

// Advances EPC past the trapping instruction: through the branch emulation when it was in a
// delay slot (0 or -EFAULT), else by 4 (0).
inline int compute_return_epc(pt_regs *regs)
{
	if (regs->cp0_cause & CAUSEF_BD)
		return __compute_return_epc(regs);
	regs->cp0_epc += 4;
	return 0;
}
