/* The signal frames the kernel builds on the user stack and the sigcontext record inside them:
   what a handler sees and what sigreturn and rt_sigreturn read back. 64-bit slots hold the 32-bit
   value in their low word and 0 in the high word. */
#ifndef _ABI_SIGCONTEXT_H
#define _ABI_SIGCONTEXT_H

#include <abi/sigaction.h>
#include <abi/siginfo.h>
#include <abi/signal.h>
#include <abi/types.h>

/* Frame sizes, and the two trampoline words each frame carries at offset 16: load v0 with the
   return call's number, then syscall. */
#define SIGFRAME_SIZE       632
#define RT_SIGFRAME_SIZE    784
#define SIGFRAME_CODE_OFFSET 0x10
#define SIGFRAME_CODE_SIGRETURN    0x24021017 /* li v0, 4119 (sigreturn) */
#define SIGFRAME_CODE_RT_SIGRETURN 0x24021061 /* li v0, 4193 (rt_sigreturn) */
#define SIGFRAME_CODE_SYSCALL      0x0000000c /* syscall */
/* The handler's frame lies this far below the interrupted stack pointer, at least. */
#define SIGFRAME_STACK_GAP  32

#ifndef __ASSEMBLER__

struct sigcontext {
	__abi_u32 sc_regmask; /* not written */
	__abi_u32 sc_status;
	__abi_u64 sc_pc;
	__abi_u64 sc_regs[32];
	__abi_u64 sc_fpregs[32];
	__abi_u32 sc_ownedfp;  /* the task owned the FPU state at delivery */
	__abi_u32 sc_fpc_csr;
	__abi_u32 sc_fpc_eir;  /* private to the floating-point context hooks */
	__abi_u32 sc_used_math;
	__abi_u32 sc_ssflags;  /* not written */
	__abi_u32 sc_pad0;     /* not written */
	__abi_u64 sc_mdhi;
	__abi_u64 sc_mdlo;
	__abi_u32 sc_cause;
	__abi_u32 sc_badvaddr;
	struct sigset sc_sigset; /* not written: the frames carry the mask elsewhere */
};
ABI_SIZE(struct sigcontext, 592);
ABI_AT(struct sigcontext, sc_status, 0x004);
ABI_AT(struct sigcontext, sc_pc, 0x008);
ABI_AT(struct sigcontext, sc_regs, 0x010);
ABI_AT(struct sigcontext, sc_fpregs, 0x110);
ABI_AT(struct sigcontext, sc_ownedfp, 0x210);
ABI_AT(struct sigcontext, sc_fpc_csr, 0x214);
ABI_AT(struct sigcontext, sc_fpc_eir, 0x218);
ABI_AT(struct sigcontext, sc_used_math, 0x21c);
ABI_AT(struct sigcontext, sc_ssflags, 0x220);
ABI_AT(struct sigcontext, sc_mdhi, 0x228);
ABI_AT(struct sigcontext, sc_mdlo, 0x230);
ABI_AT(struct sigcontext, sc_cause, 0x238);
ABI_AT(struct sigcontext, sc_badvaddr, 0x23c);
ABI_AT(struct sigcontext, sc_sigset, 0x240);

/* The plain frame: a1 = 0 and a2 = &sf_sc for the handler, ra = sf_code. */
struct sigframe {
	__abi_u32 sf_ass[4]; /* argument save area for the handler */
	__abi_u32 sf_code[2];
	struct sigcontext sf_sc;
	struct sigset sf_mask; /* the blocked set to restore */
};
ABI_SIZE(struct sigframe, SIGFRAME_SIZE);
ABI_AT(struct sigframe, sf_code, SIGFRAME_CODE_OFFSET);
ABI_AT(struct sigframe, sf_sc, 0x018);
ABI_AT(struct sigframe, sf_mask, 0x268);

/* The context a real-time handler gets in a2. */
struct ucontext {
	__abi_u32 uc_flags; /* 0 */
	__abi_u32 uc_link;  /* 0 */
	struct sigaltstack uc_stack; /* the alternate stack at delivery */
	__abi_u32 uc_pad0;  /* not written */
	struct sigcontext uc_mcontext;
	struct sigset uc_sigmask; /* the blocked set to restore */
};
ABI_SIZE(struct ucontext, 632);
ABI_AT(struct ucontext, uc_stack, 0x08);
ABI_AT(struct ucontext, uc_mcontext, 0x18);
ABI_AT(struct ucontext, uc_sigmask, 0x268);

/* The real-time frame (SA_SIGINFO): a1 = &rs_info, a2 = &rs_uc for the handler. */
struct rt_sigframe {
	__abi_u32 rs_ass[4];
	__abi_u32 rs_code[2];
	struct siginfo rs_info;
	struct ucontext rs_uc;
};
ABI_SIZE(struct rt_sigframe, RT_SIGFRAME_SIZE);
ABI_AT(struct rt_sigframe, rs_code, SIGFRAME_CODE_OFFSET);
ABI_AT(struct rt_sigframe, rs_info, 0x018);
ABI_AT(struct rt_sigframe, rs_uc, 0x098);
ABI_AT(struct rt_sigframe, rs_uc.uc_stack, 0x0a0);
ABI_AT(struct rt_sigframe, rs_uc.uc_mcontext, 0x0b0);
ABI_AT(struct rt_sigframe, rs_uc.uc_sigmask, 0x300);

#endif /* __ASSEMBLER__ */
#endif
