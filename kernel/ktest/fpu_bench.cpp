// Figures of the floating-point emulator: the emulated instructions one add.d, mul.d, div.d or
// sqrt.d of a user program costs, trap included, over an integer instruction in its place.
// Each floating-point instruction is followed by integer ones, so each traps on its own.
#include "kbench.h"
#include "user_mode.h"

namespace {
// The program's floating-point instructions are data of the image (as in USER_BLOB, but in
// .rodata): the image check allows none in its code.
#define FP_USER_BLOB(name, body)                                                          \
	__asm__(".pushsection .rodata\n.balign 4\n.set push\n.set noreorder\n"            \
		".set hardfloat\n.globl " #name "\n" #name ":\n" body ".globl " #name "_end\n" \
		#name "_end:\n.set pop\n.popsection\n");                                   \
	extern "C" char name[], name##_end[];

// args[0] rounds of the loop selected by args[1]: 0 an integer addu, 1 add.d, 2 mul.d,
// 3 div.d, 4 sqrt.d; the operands 1.5 and 2.25 are set first in every case.
FP_USER_BLOB(fpcost_prog,
	"	move	$23, $4\n"
	"	lui	$8, 0x3ff8\n"
	"	mtc1	$0, $f4\n"
	"	mtc1	$8, $f5\n"
	"	lui	$8, 0x4002\n"
	"	mtc1	$0, $f6\n"
	"	mtc1	$8, $f7\n"
	"	lw	$17, 0x7f0($23)\n"
	"	lw	$18, 0x7f4($23)\n"
	"	li	$9, 1\n"
	"	beq	$18, $9, 1f\n"
	"	li	$9, 2\n"
	"	beq	$18, $9, 2f\n"
	"	li	$9, 3\n"
	"	beq	$18, $9, 3f\n"
	"	li	$9, 4\n"
	"	beq	$18, $9, 4f\n"
	"	nop\n"
	"0:	addu	$10, $10, $11\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 0b\n"
	"	nop\n"
	"	b	9f\n"
	"	nop\n"
	"1:	add.d	$f2, $f4, $f6\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 1b\n"
	"	nop\n"
	"	b	9f\n"
	"	nop\n"
	"2:	mul.d	$f2, $f4, $f6\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 2b\n"
	"	nop\n"
	"	b	9f\n"
	"	nop\n"
	"3:	div.d	$f2, $f4, $f6\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 3b\n"
	"	nop\n"
	"	b	9f\n"
	"	nop\n"
	"4:	sqrt.d	$f2, $f6\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 4b\n"
	"	nop\n"
	"9:	move	$4, $0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"8:	b	8b\n"
	"	nop\n")
static_assert(user_text == 0x00400000 && user_args_offset == 0x7f0);

u32 selected;

void run(unsigned n)
{
	const u32 args[2] = {n, selected};
	user_image img = {fpcost_prog, fpcost_prog_end};
	img.args = args;
	img.nargs = 2;
	run_user_program(img);
}

u32 cost(u32 op)
{
	selected = 0;
	u32 plain = kbench_slope(16, 256, run);
	selected = op;
	return kbench_slope(16, 256, run) - plain;
}
} // namespace

KBENCH(fpu_emulated_add_d)
{
	return cost(1);
}

KBENCH(fpu_emulated_mul_d)
{
	return cost(2);
}

KBENCH(fpu_emulated_div_d)
{
	return cost(3);
}

KBENCH(fpu_emulated_sqrt_d)
{
	return cost(4);
}
