/* Determinism: timer interrupts at pseudo-random distances, idle waits, received bytes, Random
 * and button reads, all printed. Two runs must give the same bytes and instruction count.
 * @runs: 2
 * @same: serial insns stats
 * @serial-in: 48 65 6c 6c 6f
 * @buttons: 300000 press up 400000
 * @args: --stats
 */
#include "support.h"

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	li	$s0, 0				/* round */
	li	$s3, 12345			/* generator state */
	lui	$s4, %hi(exc_rec)
	addiu	$s4, $s4, %lo(exc_rec)
round:
	li	$t0, 1103515245
	multu	$s3, $t0
	mflo	$s3
	addiu	$s3, $s3, 12345
	srl	$t0, $s3, 20			/* 0..4095 counts ahead, plus 20 */
	mfc0	$t1, C0_COUNT
	addu	$t1, $t1, $t0
	addiu	$t1, $t1, 20
	SETC0	$t1, C0_COMPARE
	ARM_INT
	SET_STATUS ST_IE | ST_IM(7)
1:	lw	$t0, REC_TAKEN($s4)
	beqz	$t0, 1b
	nop
	la	$a0, s_round
	jal	puts
	nop
	jal	puthex
	move	$a0, $s0
	la	$a0, s_count
	jal	puts
	nop
	jal	puthex
	lw	$a0, REC_COUNT($s4)
	la	$a0, s_epc
	jal	puts
	nop
	jal	puthex
	lw	$a0, REC_EPC($s4)
	la	$a0, s_random
	jal	puts
	nop
	mfc0	$a0, C0_RANDOM
	jal	puthex
	nop
	la	$a0, s_buttons
	jal	puts
	nop
	li	$t0, BUTTONS
	jal	puthex
	lbu	$a0, 0($t0)
	li	$t0, UART			/* a received byte, if any */
	lbu	$t1, 0x14($t0)
	andi	$t1, $t1, 1
	beqz	$t1, 2f
	nop
	la	$a0, s_byte
	jal	puts
	nop
	li	$t0, UART
	jal	putc
	lbu	$a0, 0($t0)
2:	jal	putc
	li	$a0, '\n'
	addiu	$s0, $s0, 1
	sltiu	$t0, $s0, 40
	bnez	$t0, round
	nop
	CHECK	$s0, 40, "all rounds ran"
	jr	$s7
	nop

	.section .rodata
s_round:	.asciz	"# round "
s_count:	.asciz	" count "
s_epc:		.asciz	" epc "
s_random:	.asciz	" random "
s_buttons:	.asciz	" buttons "
s_byte:		.asciz	" byte "
