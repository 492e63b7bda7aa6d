/* Floating-point instructions on a processor without a unit: each case runs a few coprocessor-1
   instructions (built for hard floating point, MIPS II, 32-bit registers) and records what it
   saw in the page shared with the test. args[0] (at shared + 0x7f0) selects the case; shared[2]
   onwards are the case's words, listed with each case below. */
#include "user_sys.h"

typedef unsigned u32;

#define NR_GETPID 4020
#define NR_PTRACE 4026
#define NR_KILL 4037
#define NR_RT_SIGACTION 4194
#define NR_SIGALTSTACK 4206
#define SIGBUS 10
#define SIGFPE 8
#define SIGSEGV 11
#define SIGUSR1 16
#define SA_SIGINFO 0x8
#define SA_ONSTACK 0x08000000

/* sigcontext offsets, from the start of the record */
#define SC_PC 8
#define SC_FPREGS 272
#define SC_FPC_CSR 532
#define SC_OWNEDFP 528
#define SC_FPC_EIR 536
#define SC_USED_MATH 540
#define SC_CAUSE 0x238
#define SC_BADVADDR 0x23c
/* the sigcontext inside the real-time frame's ucontext */
#define UC_MCONTEXT 24

static volatile u32 *out;
static u32 words[16] __attribute__((aligned(8)));

struct k_sigaction {
	u32 flags;
	void (*handler)(int, void *, void *);
	u32 mask[4];
	u32 restorer;
};

static void set_handler(int sig, void (*h)(int, void *, void *), u32 flags)
{
	struct k_sigaction sa = {flags | SA_SIGINFO, h, {0, 0, 0, 0}, 0};
	user_syscall(NR_RT_SIGACTION, sig, (long)&sa, 0, 16);
}

static u32 *sc_word(void *uc, unsigned offset)
{
	return (u32 *)((char *)uc + UC_MCONTEXT + offset);
}

/* 1: the first floating-point instruction of a task: FCSR and every register word as the
   emulator's initial state gives them. shared[2] FCSR, shared[3 + 2n], [4 + 2n] register n's low
   and high word (through SDC1 of the even register and MFC1 of both halves). */
static void first_state(void)
{
	u32 fcsr;
	__asm__ volatile("cfc1 %0, $31" : "=r"(fcsr));
	out[2] = fcsr;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "sdc1 $f0, 0(%0)\n sdc1 $f2, 8(%0)\n sdc1 $f4, 16(%0)\n sdc1 $f6, 24(%0)\n"
			 "sdc1 $f8, 32(%0)\n sdc1 $f10, 40(%0)\n sdc1 $f30, 48(%0)\n"
			 ".set pop" ::"r"(words) : "memory");
	for (int i = 0; i < 14; i++)
		out[3 + i] = words[i];
	u32 f31;
	__asm__ volatile("mfc1 %0, $f31" : "=r"(f31));
	out[17] = f31;
}

/* 2: register pairing with FR clear. shared[2] MFC1 of $f1 after LWC1 to $f1; [3], [4] SDC1 of
   $f0 (low, high); [5] ADD.S $f6, $f1, $f1 (reads the low word of register 1, which ADD.S $f1
   wrote); [6], [7] SDC1 of $f0 after ADD.S into $f0. */
static void pairing(void)
{
	words[0] = 0x40000000; /* 2.0f */
	words[1] = 0x3f800000; /* 1.0f */
	u32 m, r;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "lwc1 $f4, 4(%2)\n"   /* $f4 = 1.0 */
			 ".word 0x46042040\n" /* add.s $f1, $f4, $f4: register 1's low word = 2.0, high 0 */
			 "mtc1 $0, $f0\n"
			 "lwc1 $f1, 0(%2)\n"   /* the high word of register 0 */
			 "mfc1 %0, $f1\n"
			 "sdc1 $f0, 8(%2)\n"
			 ".word 0x46010980\n" /* add.s $f6, $f1, $f1 */
			 "mfc1 %1, $f6\n"
			 ".set pop"
			 : "=&r"(m), "=&r"(r)
			 : "r"(words)
			 : "memory");
	out[2] = m;
	out[3] = words[2];
	out[4] = words[3];
	out[5] = r;
	__asm__ volatile("add.s $f0, $f4, $f4\n sdc1 $f0, 16(%0)" ::"r"(words) : "memory");
	out[6] = words[4];
	out[7] = words[5];
}

/* 3: conversions. shared[2], [3] CVT.W.S of -1.5 (low, high word); [4] TRUNC.W.D of 2.7 with FCSR
   selecting toward plus infinity; [5] FCSR afterwards; [6] CVT.W.D of 2.7 afterwards (the mode
   in force again). */
static void conversions(void)
{
	words[0] = 0xbfc00000;                      /* -1.5f */
	words[2] = 0x9999999a, words[3] = 0x4005999a; /* 2.7 */
	__asm__ volatile(".set push\n.set noreorder\n"
			 "lwc1 $f4, 0(%0)\n"
			 "cvt.w.s $f2, $f4\n"
			 "sdc1 $f2, 16(%0)\n"
			 "li $8, 2\n"
			 "ctc1 $8, $31\n"
			 "ldc1 $f6, 8(%0)\n"
			 "trunc.w.d $f8, $f6\n"
			 "swc1 $f8, 24(%0)\n"
			 "cfc1 $8, $31\n"
			 "sw $8, 28(%0)\n"
			 "cvt.w.d $f8, $f6\n"
			 "swc1 $f8, 32(%0)\n"
			 ".set pop" ::"r"(words)
			 : "$8", "memory");
	out[2] = words[4];
	out[3] = words[5];
	out[4] = words[6];
	out[5] = words[7];
	out[6] = words[8];
}

/* 4: control registers. shared[2] CFC1 of register 0; [3] FCSR after CTC1 of all ones to
   register 25 (FCSR was 0x1). */
static void control(void)
{
	u32 r0, r31;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li $8, 1\n ctc1 $8, $31\n"
			 "li $9, -1\n"
			 "ctc1 $9, $25\n"
			 "cfc1 %0, $0\n"
			 "cfc1 %1, $31\n"
			 ".set pop"
			 : "=&r"(r0), "=&r"(r31)
			 :
			 : "$8", "$9");
	out[2] = r0;
	out[3] = r31;
}

/* 5: a taken BC1T whose delay slot holds an integer ADDU, on a stack pointer that is not a
   multiple of 16. shared[2] the ADDU's result; [3] the stack pointer at the branch; [4..7] the
   16 bytes below it rounded down to 16; [8] the branch target; [9] 1 when execution went on at
   the target; [10] the ADDU word. */
static void trampoline(void)
{
	u32 sum, sp, target, at_target;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "move $10, $29\n"
			 "srl $29, $29, 4\n sll $29, $29, 4\n"
			 "addiu $29, $29, -36\n" /* 12 mod 16 */
			 "move %1, $29\n"
			 "li $8, 40\n li $9, 2\n"
			 "mtc1 $0, $f0\n"
			 "c.eq.s $f0, $f0\n"
			 "la %2, 1f\n"
			 "li %3, 0\n"
			 "bc1t 1f\n"
			 "addu %0, $8, $9\n"
			 "b 2f\n"
			 "nop\n"
			 "1: li %3, 1\n"
			 "2: move $29, $10\n"
			 ".set pop"
			 : "=&r"(sum), "=&r"(sp), "=&r"(target), "=&r"(at_target)
			 :
			 : "$8", "$9", "$10", "memory");
	out[2] = sum;
	out[3] = sp;
	volatile u32 *f = (volatile u32 *)((sp & ~15u) - 16);
	for (int i = 0; i < 4; i++)
		out[4 + i] = f[i];
	out[8] = target;
	out[9] = at_target;
	/* addu (rd = the register of sum, chosen by the compiler): read it back from the frame */
	out[10] = f[0];
}

/* 6: a taken branch whose delay slot is the zero word: goes on at the target and leaves the
   stack alone. shared[2] 1 at the target; [3..6] the 16 bytes below the aligned stack pointer,
   filled with 0x5a5a5a5a before. */
static void zero_slot(void)
{
	u32 at_target, sp;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "move %1, $29\n"
			 "srl $8, %1, 4\n sll $8, $8, 4\n"
			 "li $9, 0x5a5a5a5a\n"
			 "sw $9, -16($8)\n sw $9, -12($8)\n sw $9, -8($8)\n sw $9, -4($8)\n"
			 "li %0, 0\n"
			 "mtc1 $0, $f0\n"
			 "c.eq.s $f0, $f0\n"
			 "bc1t 1f\n"
			 "nop\n"
			 "b 2f\n"
			 "nop\n"
			 "1: li %0, 1\n"
			 "2:\n"
			 ".set pop"
			 : "=&r"(at_target), "=&r"(sp)
			 :
			 : "$8", "$9", "memory");
	out[2] = at_target;
	volatile u32 *f = (volatile u32 *)((sp & ~15u) - 16);
	for (int i = 0; i < 4; i++)
		out[3 + i] = f[i];
}

static char altstack[4096] __attribute__((aligned(16)));

static void bus_handler(int sig, void *info, void *uc)
{
	out[2] = sig;
	out[3] = ((u32 *)info)[1];
	user_exit(0);
}

/* 7 and 8: a taken branch with an integer delay slot while the stack pointer lies in kernel
   space (7) or in an unmapped part of user space (8). The handler, on the alternate stack,
   records shared[2] the signal and [3] its code, and ends the program; [4] stays 0 unless the
   branch went on. */
static void bad_stack(u32 sp)
{
	struct {
		u32 sp, size, flags;
	} ss = {(u32)altstack, sizeof altstack, 0};
	user_syscall(NR_SIGALTSTACK, (long)&ss, 0, 0, 0);
	set_handler(SIGBUS, bus_handler, SA_ONSTACK);
	__asm__ volatile(".set push\n.set noreorder\n"
			 "move $29, %0\n"
			 "mtc1 $0, $f0\n"
			 "c.eq.s $f0, $f0\n"
			 "bc1t 1f\n"
			 "addu $8, $8, $8\n"
			 "1:\n"
			 ".set pop" ::"r"(sp)
			 : "$8", "memory");
	out[4] = 1;
	user_exit(1);
}

static u32 fpe_seen[8];

static void fpe_handler(int sig, void *info, void *uc)
{
	fpe_seen[0] = sig;
	fpe_seen[1] = ((u32 *)info)[1];
	fpe_seen[2] = *sc_word(uc, SC_FPC_CSR);
	fpe_seen[3] = *sc_word(uc, SC_FPREGS + 2 * 8); /* register 2's low word */
	fpe_seen[4] = *sc_word(uc, SC_PC);
	fpe_seen[6] = *sc_word(uc, SC_OWNEDFP);
	fpe_seen[7] = *sc_word(uc, SC_USED_MATH);
	/* The cause bits go, so that the interrupted code runs on. */
	*sc_word(uc, SC_FPC_CSR) &= ~0x3f000u;
}

/* 9: DIV.S by zero with the divide-by-zero enable set. shared[2] the signal, [3] its code,
   [4] FCSR in the handler's sigcontext, [5] register 2 there (the destination, 0x12345678
   before), [6] the handler's pc, [7] the division's address, [8] register 2 after the return,
   [9] FCSR after the return, [10] and [11] the sigcontext's words of the state's ownership and
   of floating point used. */
static void fpe_divide(void)
{
	set_handler(SIGFPE, fpe_handler, 0);
	words[0] = 0x3f800000;
	words[1] = 0;
	words[2] = 0x12345678;
	u32 at, f2, fcsr;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "lwc1 $f4, 0(%3)\n"
			 "lwc1 $f6, 4(%3)\n"
			 "lwc1 $f2, 8(%3)\n"
			 "li $8, 0x400\n"
			 "ctc1 $8, $31\n"
			 "la %0, 1f\n"
			 "1: div.s $f2, $f4, $f6\n"
			 "mfc1 %1, $f2\n"
			 "cfc1 %2, $31\n"
			 ".set pop"
			 : "=&r"(at), "=&r"(f2), "=&r"(fcsr)
			 : "r"(words)
			 : "$8", "memory");
	for (int i = 0; i < 5; i++)
		out[2 + i] = fpe_seen[i];
	out[7] = at;
	out[8] = f2;
	out[9] = fcsr;
	out[10] = fpe_seen[6];
	out[11] = fpe_seen[7];
}

/* 10: MADD.S whose product overflows, with the overflow enable set, in a run after MOV.S (the
   processor itself refuses the multiply-add opcode, so it is reached within a run). shared[2]
   the signal, [4] FCSR in the handler's sigcontext, [5] register 2 there, [8] register 2 after
   the return: the destination 0x12345678 stays. */
static void fpe_madd(void)
{
	set_handler(SIGFPE, fpe_handler, 0);
	words[0] = 0x7f000000; /* 2^127 */
	words[1] = 0x3f800000;
	words[2] = 0x12345678;
	u32 f2, fcsr;
	__asm__ volatile(".set push\n.set noreorder\n.set mips4\n"
			 "lwc1 $f4, 0(%2)\n"
			 "lwc1 $f6, 4(%2)\n"
			 "lwc1 $f2, 8(%2)\n"
			 "li $8, 0x200\n"
			 "ctc1 $8, $31\n"
			 "mov.s $f8, $f6\n"
			 "madd.s $f2, $f6, $f4, $f4\n"
			 "mfc1 %0, $f2\n"
			 "cfc1 %1, $31\n"
			 ".set pop"
			 : "=&r"(f2), "=&r"(fcsr)
			 : "r"(words)
			 : "$8", "memory");
	for (int i = 0; i < 5; i++)
		out[2 + i] = fpe_seen[i];
	out[8] = f2;
	out[9] = fcsr;
}

static void usr1_handler(int sig, void *info, void *uc)
{
	/* Floating point of the handler's own: another mode, other values in the same registers. */
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li $8, 0x3\n ctc1 $8, $31\n"
			 "mtc1 $0, $f2\n mtc1 $0, $f3\n"
			 "add.d $f4, $f2, $f2\n"
			 "cvt.s.d $f6, $f4\n"
			 "cfc1 $8, $31\n"
			 "sw $8, 0(%0)\n"
			 ".set pop" ::"r"(&fpe_seen[5])
			 : "$8", "memory");
}

/* 11: a signal handler that uses floating point of its own. shared[2], [3] register 2 (low,
   high) after the handler (1.5 before), [4] register 6 (0x40490fdb before), [5] FCSR after
   (0x00000f85: every enable, toward zero, the inexact flag), [6] FCSR inside the handler. */
static void handler_fp(void)
{
	set_handler(SIGUSR1, usr1_handler, 0);
	words[0] = 0, words[1] = 0x3ff80000; /* 1.5 */
	words[2] = 0x40490fdb;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li $8, 0x00000f85\n ctc1 $8, $31\n"
			 "ldc1 $f2, 0(%0)\n"
			 "lwc1 $f6, 8(%0)\n"
			 ".set pop" ::"r"(words)
			 : "$8", "memory");
	user_syscall(NR_KILL, user_syscall(NR_GETPID, 0, 0, 0, 0), SIGUSR1, 0, 0);
	__asm__ volatile(".set push\n.set noreorder\n"
			 "sdc1 $f2, 16(%0)\n"
			 "swc1 $f6, 24(%0)\n"
			 "cfc1 $8, $31\n"
			 "sw $8, 28(%0)\n"
			 ".set pop" ::"r"(words)
			 : "$8", "memory");
	out[2] = words[4];
	out[3] = words[5];
	out[4] = words[6];
	out[5] = words[7];
	out[6] = fpe_seen[5];
}

/* 12: fork keeps the floating-point state: the child reads FCSR and register 4 as the parent
   left them. shared[2] the child's FCSR, [3] its register 4; [4] the parent's FCSR after the
   child changed its own. */
static void fork_state(void)
{
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li $8, 0x00000e02\n ctc1 $8, $31\n"
			 "li $8, 0x40a00000\n mtc1 $8, $f4\n"
			 ".set pop" ::
				 : "$8");
	long pid = user_fork();
	u32 fcsr, f4;
	if (pid == 0) {
		__asm__ volatile("cfc1 %0, $31\n mfc1 %1, $f4" : "=r"(fcsr), "=r"(f4));
		out[2] = fcsr;
		out[3] = f4;
		__asm__ volatile("ctc1 $0, $31");
		user_exit(0);
	}
	user_wait4(pid);
	__asm__ volatile("cfc1 %0, $31" : "=r"(fcsr));
	out[4] = fcsr;
}

/* 13: branches. shared[2] a taken BC1T with ADD.S in its delay slot: the sum (3.0f) and [3] 1
   at the target; [4] a BC1FL that is not taken: its delay slot (an increment) is skipped;
   [5] BC1T backwards in a loop of three rounds: the count. */
static void branches(void)
{
	u32 sum, at, skipped, rounds;
	words[0] = 0x3f800000, words[1] = 0x40000000;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "lwc1 $f4, 0(%4)\n lwc1 $f6, 4(%4)\n"
			 "c.eq.s $f4, $f4\n"
			 "li %1, 0\n"
			 "bc1t 1f\n"
			 "add.s $f8, $f4, $f6\n"
			 "b 2f\n nop\n"
			 "1: li %1, 1\n"
			 "2: mfc1 %0, $f8\n"
			 "li %2, 0\n"
			 "c.eq.s $f4, $f4\n"
			 "bc1fl 3f\n"
			 "addiu %2, %2, 1\n"
			 "3: li %3, 0\n"
			 "li $8, 0\n"
			 "4: addiu %3, %3, 1\n"
			 "slti $9, %3, 3\n"
			 "mtc1 $9, $f10\n"
			 "cvt.s.w $f10, $f10\n"
			 "c.eq.s $f10, $f4\n" /* 1.0 while rounds < 3 */
			 "bc1t 4b\n"
			 "nop\n"
			 ".set pop"
			 : "=&r"(sum), "=&r"(at), "=&r"(skipped), "=&r"(rounds)
			 : "r"(words)
			 : "$8", "$9", "memory");
	out[2] = sum;
	out[3] = at;
	out[4] = skipped;
	out[5] = rounds;
}

/* 14: BC1T in the delay slot of a taken BC1F. The emulator refuses the inner branch, which ends
   the run there: the processor meets it again as an ordinary instruction, outside any delay
   slot, and it is emulated as such (not taken). shared[2] 1 after the inner branch's delay
   slot, [3] 1 at the outer branch's target (never reached). */
static void branch_in_slot(void)
{
	u32 after, target;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li %0, 0\n li %1, 0\n"
			 "ctc1 $0, $31\n"
			 "bc1f 1f\n"
			 ".word 0x45010002\n" /* bc1t . + 12 */
			 "nop\n"
			 "b 2f\n"
			 "li %0, 1\n"
			 "1: li %1, 1\n"
			 "2:\n"
			 ".set pop"
			 : "=&r"(after), "=&r"(target));
	out[2] = after;
	out[3] = target;
}

/* 15: LDC1 from a kernel address (SIGBUS; the test counts one load and one error), with
   shared[2] = 1 written just before. */
static void kernel_load(void)
{
	out[2] = 1;
	__asm__ volatile("lui $8, 0x8000\n ldc1 $f0, 0($8)" ::: "$8");
}

/* 16: an ordinary load from address 1: no trampoline, the usual address error (SIGBUS). */
static void odd_load(void)
{
	__asm__ volatile(".set push\n.set noreorder\nlw $8, 1($0)\n.set pop" ::: "$8");
}

/* 17: two trampolines at the same place with different delay-slot instructions: the second
   must run its own instruction, not the first one's still in the instruction cache.
   shared[2] the sum of the two slots' additions (1 + 100). */
static void trampoline_twice(void)
{
	u32 sum;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li %0, 0\n"
			 "mtc1 $0, $f0\n"
			 "c.eq.s $f0, $f0\n"
			 "bc1t 1f\n"
			 "addiu %0, %0, 1\n"
			 "1: c.eq.s $f0, $f0\n"
			 "bc1t 2f\n"
			 "addiu %0, %0, 100\n"
			 "2:\n"
			 ".set pop"
			 : "=&r"(sum));
	out[2] = sum;
}

/* 18: the floating-point state a tracer reads through the user-area registers: the program asks
   to be traced, gives registers 0, 1, 2, 5 and FCSR values through emulated instructions and
   breaks; the tracer moves its EPC past the break. Register 0 low: ADD.S 1.5 + 1.5 = 3.0; high
   ($f1): MTC1 0x11223344; register 2: ADD.D 2.5 + 2.5 = 5.0; $f10: DIV.S 1 / 3 under rounding
   toward plus infinity, which leaves inexact in FCSR's cause and flags. */
static void traced(void)
{
	user_syscall(NR_PTRACE, 0, 0, 0, 0);
	words[0] = 0x3fc00000; /* 1.5f */
	words[1] = 0x3f800000; /* 1.0f */
	words[2] = 0;
	words[3] = 0x40040000; /* 2.5 */
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li $8, 2\n ctc1 $8, $31\n"
			 "lwc1 $f4, 0(%0)\n lwc1 $f12, 4(%0)\n ldc1 $f6, 8(%0)\n"
			 "add.s $f0, $f4, $f4\n"
			 "li $8, 0x11223344\n mtc1 $8, $f1\n"
			 "add.d $f2, $f6, $f6\n"
			 "div.s $f10, $f12, $f0\n"
			 "break 0\n"
			 ".set pop" ::"r"(words)
			 : "$8", "memory");
}

static void fpe_slot_handler(int sig, void *info, void *uc)
{
	fpe_seen[0] = sig;
	fpe_seen[2] = *sc_word(uc, SC_FPC_CSR);
	fpe_seen[4] = *sc_word(uc, SC_PC);
	/* Cause and enables go: the division would not trap again if it ran once more. */
	*sc_word(uc, SC_FPC_CSR) &= ~0x3ff80u;
}

/* 19 and 20: DIV.S by zero with its enable set, in the delay slot of a taken BC1T (19) or of
   a taken BEQ, whose delay slot is where the processor traps (20). shared[2] the signal, [4]
   FCSR in the handler's sigcontext, [6] the handler's pc, [7] the branch's address, [8] the
   branch target's, [9] 1 when the code after the delay slot ran (the branch was taken: it must
   not), [10] register 2 after the return (0x12345678 before). */
#define FPE_IN_SLOT(branch_insn)                                                              \
	__asm__ volatile(".set push\n.set noreorder\n"                                          \
			 "lwc1 $f4, 0(%4)\n"                                                    \
			 "lwc1 $f6, 4(%4)\n"                                                    \
			 "lwc1 $f2, 8(%4)\n"                                                    \
			 "li $8, 0x400\n"                                                       \
			 "ctc1 $8, $31\n"                                                       \
			 "li %2, 0\n"                                                           \
			 "la %0, 1f\n"                                                          \
			 "la %1, 2f\n"                                                          \
			 "c.eq.s $f4, $f4\n"                                                    \
			 "1: " branch_insn " 2f\n"                                              \
			 "div.s $f2, $f4, $f6\n"                                                \
			 "li %2, 1\n"                                                           \
			 "2: mfc1 %3, $f2\n"                                                    \
			 ".set pop"                                                             \
			 : "=&r"(branch), "=&r"(target), "=&r"(fell_through), "=&r"(f2)         \
			 : "r"(words)                                                           \
			 : "$8", "memory")

static void fpe_in_branch_slot(int integer_branch)
{
	set_handler(SIGFPE, fpe_slot_handler, 0);
	words[0] = 0x3f800000;
	words[1] = 0;
	words[2] = 0x12345678;
	u32 branch, target, fell_through, f2;
	if (integer_branch)
		FPE_IN_SLOT("beq $0, $0,");
	else
		FPE_IN_SLOT("bc1t");
	out[2] = fpe_seen[0];
	out[4] = fpe_seen[2];
	out[6] = fpe_seen[4];
	out[7] = branch;
	out[8] = target;
	out[9] = fell_through;
	out[10] = f2;
}

/* 21: a load and a store in the delay slots of taken branches, run by the processor from the
   trampoline: shared[2] the word the load read (0x600dcafe), [3] the word the store wrote,
   [4] 2 when both branches went on at their targets. */
static void slot_load_store(void)
{
	words[0] = 0x600dcafe;
	words[1] = 0;
	u32 loaded, at_targets;
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li %1, 0\n"
			 "li $9, 0x0badf00d\n"
			 "mtc1 $0, $f0\n"
			 "c.eq.s $f0, $f0\n"
			 "bc1t 1f\n"
			 "lw %0, 0(%2)\n"
			 "b 3f\n"
			 "nop\n"
			 "1: addiu %1, %1, 1\n"
			 "bc1t 2f\n"
			 "sw $9, 4(%2)\n"
			 "b 3f\n"
			 "nop\n"
			 "2: addiu %1, %1, 1\n"
			 "3:\n"
			 ".set pop"
			 : "=&r"(loaded), "=&r"(at_targets)
			 : "r"(words)
			 : "$9", "memory");
	out[2] = loaded;
	out[3] = words[1];
	out[4] = at_targets;
}

static void slot_fault_handler(int sig, void *info, void *uc)
{
	out[2] = sig;
	out[3] = ((u32 *)info)[1];
	out[4] = *sc_word(uc, SC_PC);
	out[6] = *sc_word(uc, SC_CAUSE) >> 31;
	out[7] = *sc_word(uc, SC_BADVADDR);
	user_exit(0);
}

/* 22 and 23: the trampoline's instruction is a jump (22: the frame's faulting load runs in its
   delay slot, which is no frame's end: the ordinary address error, SIGBUS) or a load that
   faults (23: SIGSEGV). The handler records shared[2] the signal, [3] its code, [4] the pc in
   its sigcontext, [6] the branch-delay bit of the cause there, [7] the bad address, and ends
   the program; [5] is the frame's address, below the stack pointer at the branch. */
static void slot_fault(int jump)
{
	set_handler(SIGBUS, slot_fault_handler, 0);
	set_handler(SIGSEGV, slot_fault_handler, 0);
	u32 sp;
	__asm__ volatile("move %0, $29" : "=r"(sp));
	out[5] = (sp & ~15u) - 16;
	if (jump)
		__asm__ volatile(".set push\n.set noreorder\n"
				 "la $8, 1f\n"
				 "mtc1 $0, $f0\n"
				 "c.eq.s $f0, $f0\n"
				 "bc1t 1f\n"
				 "jr $8\n"
				 "1:\n"
				 ".set pop" ::: "$8", "memory");
	else
		__asm__ volatile(".set push\n.set noreorder\n"
				 "mtc1 $0, $f0\n"
				 "c.eq.s $f0, $f0\n"
				 "bc1t 1f\n"
				 "lw $8, 0($0)\n"
				 "1:\n"
				 ".set pop" ::: "$8", "memory");
	user_exit(1);
}

static void usr1_rewrite_handler(int sig, void *info, void *uc)
{
	*sc_word(uc, SC_FPREGS + 4 * 8) = 0x55555555;     /* register 4: 1/3 */
	*sc_word(uc, SC_FPREGS + 4 * 8 + 4) = 0x3fd55555;
	*sc_word(uc, SC_FPC_CSR) = 0x00800003;            /* condition 0, toward minus infinity */
	*sc_word(uc, SC_FPC_EIR) = 0x13572468;
}

static void usr1_eir_handler(int sig, void *info, void *uc)
{
	out[5] = *sc_word(uc, SC_FPC_EIR);
	*sc_word(uc, SC_FPC_EIR) = 0;
}

/* 24: sigreturn loads the floating-point state from the sigcontext as the handler left it.
   shared[2], [3] register 4 after the return (low, high), [4] FCSR after it, [5] the
   exception-instruction word in the next signal's sigcontext (the first handler wrote it). */
static void sigreturn_state(void)
{
	long pid = user_syscall(NR_GETPID, 0, 0, 0, 0);
	__asm__ volatile("mtc1 $0, $f4\n mtc1 $0, $f5\n ctc1 $0, $31" ::: "memory");
	set_handler(SIGUSR1, usr1_rewrite_handler, 0);
	user_syscall(NR_KILL, pid, SIGUSR1, 0, 0);
	u32 fcsr;
	__asm__ volatile("sdc1 $f4, 0(%1)\n cfc1 %0, $31" : "=r"(fcsr) : "r"(words) : "memory");
	out[2] = words[0];
	out[3] = words[1];
	out[4] = fcsr;
	set_handler(SIGUSR1, usr1_eir_handler, 0);
	user_syscall(NR_KILL, pid, SIGUSR1, 0, 0);
}

USER_ENTRY(volatile u32 *shared)
{
	out = shared;
	switch (shared[0x7f0 / 4]) {
	case 1: first_state(); break;
	case 2: pairing(); break;
	case 3: conversions(); break;
	case 4: control(); break;
	case 5: trampoline(); break;
	case 6: zero_slot(); break;
	case 7: bad_stack(0); break;
	case 8: bad_stack(0x20000000); break;
	case 9: fpe_divide(); break;
	case 10: fpe_madd(); break;
	case 11: handler_fp(); break;
	case 12: fork_state(); break;
	case 13: branches(); break;
	case 14: branch_in_slot(); break;
	case 15: kernel_load(); break;
	case 16: odd_load(); break;
	case 17: trampoline_twice(); break;
	case 18: traced(); break;
	case 19: fpe_in_branch_slot(0); break;
	case 20: fpe_in_branch_slot(1); break;
	case 21: slot_load_store(); break;
	case 22: slot_fault(1); break;
	case 23: slot_fault(0); break;
	case 24: sigreturn_state(); break;
	}
	user_exit(0);
}
