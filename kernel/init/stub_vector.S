/*
 * Stand-in general exception vector until the real exception entry exists (see stubs.cpp):
 * system calls fail with ENOSYS, the count/compare tick is counted into jiffies, anything
 * else panics. Copied to 0x80000180 by the stand-in trap_init.
 * Clobbers k0, k1; a system call also v0 and a3.
 */
	.text
	.set	noreorder
	.set	noat
	.globl	stub_except_vec
	.globl	stub_except_vec_end
stub_except_vec:
	lui	$k0, %hi(stub_exception)
	addiu	$k0, $k0, %lo(stub_exception)
	jr	$k0
	 nop
stub_except_vec_end:

stub_exception:
	mfc0	$k0, $13			/* Cause */
	nop
	andi	$k1, $k0, 0x7c
	beqz	$k1, 1f				/* interrupt */
	 addiu	$k1, $k1, -(8 << 2)
	bnez	$k1, 2f				/* not a system call */
	 nop
	mfc0	$k0, $14
	nop
	addiu	$k0, $k0, 4
	mtc0	$k0, $14
	li	$v0, 89				/* ENOSYS */
	li	$a3, 1
	nop
	.set	push
	.set	mips3
	eret
	.set	pop

1:	andi	$k1, $k0, 0x8000		/* IP7: the count/compare timer */
	beqz	$k1, 2f
	 nop
	lui	$k1, %hi(jiffies)
	lw	$k0, %lo(jiffies)($k1)
	nop
	addiu	$k0, $k0, 1
	sw	$k0, %lo(jiffies)($k1)
	mfc0	$k0, $9				/* Count */
	li	$k1, 163840			/* one tick of 100 Hz in Count units */
	addu	$k0, $k0, $k1
	mtc0	$k0, $11			/* Compare: also clears IP7 */
	nop
	nop
	nop
	.set	push
	.set	mips3
	eret
	.set	pop

2:	mfc0	$a0, $13
	mfc0	$a1, $14
	lui	$k0, %hi(stub_unexpected_exception)
	addiu	$k0, $k0, %lo(stub_unexpected_exception)
	jr	$k0
	 nop
