/* Register-only loop: twelve ALU instructions per iteration, no memory access. */
#include "common.h"
	.set	noreorder
	.text
	.globl	start
start:
	li	$s0, 25000000
	li	$t0, 1
	li	$t1, 0x12345
	li	$t2, 7
	li	$t3, 0
	li	$t7, 0
1:	addu	$t0, $t0, $t1
	xor	$t1, $t1, $t2
	sll	$t2, $t0, 3
	subu	$t3, $t3, $t2
	or	$t4, $t3, $t0
	srl	$t5, $t4, 7
	and	$t6, $t5, $t1
	addiu	$t7, $t7, 13
	slt	$t8, $t6, $t7
	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	nor	$t8, $t6, $t8
	RESTART
