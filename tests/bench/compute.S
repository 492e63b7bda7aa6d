/* The compute program measured against qemu-mipsel: the same loop as a bare-metal program for
 * the emulator and (with -DHOST_USER) as a user program for qemu-mipsel that exits with system call
 * 4001. Integer mixing with multiply, shifts, a small table and data-dependent branches. */
#include "common.h"
	.set	noreorder
	.text
#ifdef HOST_USER
	.globl	__start
__start:
#else
	.globl	start
start:
#endif
	la	$s2, table
	li	$s0, 12000000
	li	$t0, 0x9E3779B9
	li	$t1, 0
1:	multu	$t0, $t0
	mflo	$t2
	mfhi	$t3
	xor	$t0, $t2, $t3
	srl	$t4, $t0, 27
	sll	$t4, $t4, 2
	addu	$t4, $t4, $s2
	lw	$t5, 0($t4)
	addu	$t1, $t1, $t5
	andi	$t6, $t0, 1
	beqz	$t6, 2f
	addiu	$t0, $t0, 0x3B
	sw	$t1, 0($t4)
2:	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	nop
#ifdef HOST_USER
	move	$a0, $zero
	li	$v0, 4001
	syscall
#else
	RESTART
#endif
	.data
	.balign	4096
table:	.rept	32
	.word	0x5bd1e995
	.endr
