/* Load/store and call loop: each iteration calls a function that builds a stack frame, updates
 * two words of an array and returns. */
#include "common.h"
	.set	noreorder
	.text
	.globl	start
start:
	li	$sp, 0x80800000
	la	$a1, array
	li	$s0, 15000000
	li	$s1, 3
1:	jal	func
	addiu	$a0, $s1, 5
	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	addu	$s1, $s1, $v0
	RESTART

func:	addiu	$sp, $sp, -16
	sw	$ra, 12($sp)
	sw	$a0, 8($sp)
	lw	$t0, 0($a1)
	addu	$t0, $t0, $a0
	sw	$t0, 0($a1)
	lw	$t1, 4($a1)
	xor	$t1, $t1, $t0
	sw	$t1, 4($a1)
	lw	$v0, 8($sp)
	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, $sp, 16

	.data
	.balign	4096
array:	.word	1, 2, 3, 4
