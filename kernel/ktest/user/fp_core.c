/* A hard-float program that the in-kernel execve tests run from a file (not through the test
   loader): with no argument it gives its floating-point registers and FCSR known values and
   stores through a null pointer, so that its core file carries that state for gdb-multiarch to
   read (tests/boot/core_check.py); with any argument it writes the FCSR and the two words of
   register 0 it started with to descriptor 1 as three hexadecimal words on a line, which after
   an execve must be the emulator's initial state whatever the caller had. */
#include "user_sys.h"

typedef unsigned u32;

/* The values core_check.py expects, register by register (FR clear: $f1 is the high word of
   register 0). FCSR: condition code 0, all five flags, rounding toward plus infinity. */
#define FP_CORE_FCSR 0x0080007e

/* Zero, read at run time: the compiler cannot see the store below is through a null pointer. */
volatile u32 null_address;

/* Kept out of line: the core file's backtrace must name it. */
__attribute__((noinline)) void set_state_and_crash(void)
{
	__asm__ volatile(".set push\n.set noreorder\n"
			 "li $8, 0x3f800000\n mtc1 $8, $f0\n"  /* 1.0f */
			 "li $8, 0xc0490fdb\n mtc1 $8, $f1\n"  /* -pi as a single */
			 "mtc1 $0, $f2\n"
			 "li $8, 0x40040000\n mtc1 $8, $f3\n"  /* register 2: the double 2.5 */
			 "li $8, 0x12345678\n mtc1 $8, $f30\n"
			 "li $8, 0x9abcdef0\n mtc1 $8, $f31\n"
			 "li $8, %0\n ctc1 $8, $31\n"
			 ".set pop" ::"i"(FP_CORE_FCSR)
			 : "$8", "memory");
	*(volatile u32 *)null_address = 0x5a;
}

static int hex(char *at, u32 v)
{
	for (int i = 0; i < 8; i++)
		at[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
	return 8;
}

static void report_start_state(void)
{
	u32 fcsr, lo, hi;
	__asm__ volatile("cfc1 %0, $31\n mfc1 %1, $f0\n mfc1 %2, $f1" : "=r"(fcsr), "=r"(lo), "=r"(hi));
	char line[27];
	int n = hex(line, fcsr);
	line[n++] = ' ';
	n += hex(line + n, lo);
	line[n++] = ' ';
	n += hex(line + n, hi);
	line[n++] = '\n';
	user_syscall(4004, 1, (long)line, n, 0);
}

__attribute__((noreturn, used)) void fp_core_main(long *sp)
{
	if (sp[0] > 1)
		report_start_state();
	else
		set_state_and_crash();
	user_exit(0);
}

/* The entry: argc at the stack pointer; the call gets a frame of its own below it. */
__asm__(".pushsection .text.entry, \"ax\"\n.globl _start\n.set push\n.set noreorder\n"
	"_start:\n move $4, $29\n addiu $29, $29, -32\n jal fp_core_main\n nop\n.set pop\n"
	".popsection\n");
