/* Shared by the benchmark workloads: bare-metal programs linked at 0x80001000, entered in
 * kernel mode, ending with a jump to the reset vector (the emulator's "restart"). */
#define RESET_VECTOR 0xBFC00000

	.macro	RESTART
	li	$t9, RESET_VECTOR
	jr	$t9
	nop
	.endm

/* eret is not in the assembler's MIPS II set; the VR41xx core has it. */
	.macro	ERET
	.word	0x42000018
	.endm
