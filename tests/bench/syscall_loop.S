/* TLB-mapped user-mode loop: the user program (mapped at 0x00400000, its data at 0x00800000,
 * ASID 1) makes a system call every iteration; the kernel's handler steps over it and returns
 * with eret. A system call with v0 = 1 ends the run. */
#include "common.h"
	.set	noreorder
	.text
	.globl	start
start:
	/* The general exception vector. */
	la	$t0, vector
	la	$t1, vector_end
	li	$t2, 0x80000180
1:	lw	$t3, 0($t0)
	sw	$t3, 0($t2)
	addiu	$t0, $t0, 4
	bne	$t0, $t1, 1b
	addiu	$t2, $t2, 4

	/* Two wired-in entries: user code and user data, 4 KiB pages, valid, dirty, cached. */
	li	$t0, 0x1800
	mtc0	$t0, $5			/* PageMask */
	li	$t0, 0x00400001		/* VPN2 of the code, ASID 1 */
	mtc0	$t0, $10
	la	$t1, user_code
	li	$t2, 0x1FFFFFFF
	and	$t1, $t1, $t2
	srl	$t1, $t1, 10
	sll	$t1, $t1, 6
	ori	$t1, $t1, 0x1E		/* C = 3, D, V */
	mtc0	$t1, $2
	mtc0	$zero, $3
	mtc0	$zero, $0		/* Index 0 */
	tlbwi
	li	$t0, 0x00800001
	mtc0	$t0, $10
	la	$t1, user_data
	and	$t1, $t1, $t2
	srl	$t1, $t1, 10
	sll	$t1, $t1, 6
	ori	$t1, $t1, 0x1E
	mtc0	$t1, $2
	li	$t0, 1
	mtc0	$t0, $0
	tlbwi

	/* To user mode: EXL set with KSU = user, BEV clear, then eret. */
	li	$t0, 0x00400000
	mtc0	$t0, $14		/* EPC */
	li	$t0, 0x00000012		/* KSU = 2, EXL */
	mtc0	$t0, $12
	nop
	ERET

	/* Copied to 0x80000180: system calls return to the next instruction, anything else (or
	 * the last call) restarts. */
vector:
	mfc0	$k0, $13
	andi	$k0, $k0, 0x7C
	li	$k1, 8 << 2
	bne	$k0, $k1, 2f
	li	$k1, 1
	beq	$v0, $k1, 2f
	mfc0	$k0, $14
	addiu	$k0, $k0, 4
	mtc0	$k0, $14
	ERET
2:	li	$k0, RESET_VECTOR
	jr	$k0
	nop
vector_end:

	.balign	4096
user_code:
	lui	$s1, 0x0080
	li	$s0, 6000000
1:	lw	$t0, 0($s1)
	addiu	$t0, $t0, 1
	sw	$t0, 0($s1)
	addu	$t1, $t1, $t0
	syscall
	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	nop
	li	$v0, 1
	syscall
	.balign	4096
user_data:
	.word	0
	.balign	4096
