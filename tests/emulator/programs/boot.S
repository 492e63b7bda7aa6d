/* What the boot loader hands over, and the identification registers.
 * @cmdline: -- alpha beta
 */
#include "support.h"

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	la	$s0, boot_state
	lw	$s1, 0($s0)
	CHECK	$s1, 3, "a0 = argc (program name and two words)"
	lw	$s1, 8($s0)
	CHECK	$s1, 0, "a2 = 0"
	lw	$s1, 12($s0)
	CHECK	$s1, 0, "a3 = 0"
	lw	$s1, 16($s0)
	CHECKM	$s1, ST_BEV | ST_ERL | ST_EXL | ST_IE | 0x18, ST_BEV, "entered in kernel mode with BEV=1, IE=EXL=ERL=0"

	/* argv: KSEG0 pointers in the last RAM page */
	lw	$s1, 4($s0)
	srl	$s2, $s1, 12
	CHECK	$s2, 0x80FFE, "argv lies in the last RAM page"
	lw	$s2, 0($s1)
	srl	$s3, $s2, 12
	CHECK	$s3, 0x80FFE, "argv[0] lies in the last RAM page"
	la	$a1, s_alpha
	jal	strcmp
	lw	$a0, 4($s1)
	CHECK	$v0, 0, "argv[1] is the first boot word"
	la	$a1, s_beta
	jal	strcmp
	lw	$a0, 8($s1)
	CHECK	$v0, 0, "argv[2] is the second boot word"

	/* RAM beyond the image is zero: bss, a middle page, the page below argv */
	la	$s1, zero_probe
	lw	$s2, 0($s1)
	CHECK	$s2, 0, "bss reads zero"
	li	$s1, 0x80800000
	lw	$s2, 0($s1)
	CHECK	$s2, 0, "RAM at 8 MiB reads zero"
	li	$s1, 0x80FFDFFC
	lw	$s2, 0($s1)
	CHECK	$s2, 0, "RAM below the argv page reads zero"

	mfc0	$s1, C0_PRID
	CHECK	$s1, 0x00000C60, "PRId"
	mfc0	$s1, C0_CONFIG
	CHECK	$s1, 0x000208C3, "Config"
	li	$t0, 0x000208C2
	SETC0	$t0, C0_CONFIG
	mfc0	$s1, C0_CONFIG
	CHECK	$s1, 0x000208C2, "Config K0 is writable"
	li	$t0, 0xFFFFFFFB
	SETC0	$t0, C0_CONFIG
	mfc0	$s1, C0_CONFIG
	CHECK	$s1, 0x000208C3, "only Config K0 is writable"
	li	$s1, BCU_CLKSPEED
	lhu	$s1, 0($s1)
	CHECK	$s1, 0x2509, "clock-speed register"
	jr	$s7
	nop

/* strcmp(a0, a1): v0 = 0 when equal. */
strcmp:
	lbu	$t0, 0($a0)
	lbu	$t1, 0($a1)
	bne	$t0, $t1, 1f
	addiu	$a0, $a0, 1
	bnez	$t0, strcmp
	addiu	$a1, $a1, 1
	jr	$ra
	move	$v0, $zero
1:	jr	$ra
	li	$v0, 1

	.section .rodata
s_alpha:	.asciz	"alpha"
s_beta:		.asciz	"beta"
	.bss
zero_probe:	.space	64
