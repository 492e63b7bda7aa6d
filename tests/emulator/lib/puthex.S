/* puthex(a0): eight lower-case hex digits through putc. Clobbers t0-t5, a0. */
	.globl	puthex
puthex:
	move	$t5, $ra
	move	$t3, $a0
	li	$t4, 28
1:	srlv	$a0, $t3, $t4
	andi	$a0, $a0, 0xf
	sltiu	$t0, $a0, 10
	bnez	$t0, 2f
	addiu	$a0, $a0, '0'
	addiu	$a0, $a0, 'a' - '0' - 10
2:	jal	putc
	nop
	bnez	$t4, 1b
	addiu	$t4, $t4, -4
	jr	$t5
	nop
