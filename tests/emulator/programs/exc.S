/* Exception entry: EPC and BD for delay slots, EXL nesting, address errors and BadVAddr. */
#include "support.h"

/* EXPECT_AT code, epc_label, bd, "name": one exception taken, with this code, EPC and BD. */
	.macro	EXPECT_AT code, epc, bd, name
	REC	$s6, REC_TAKEN
	CHECK	$s6, 1, "\name: taken once"
	REC	$s6, REC_CAUSE
	CHECKM	$s6, CAUSE_BD | CAUSE_EXC_MASK, (\bd << 31) | EXC(\code), "\name: code and BD"
	REC	$s6, REC_EPC
	CHECK	$s6, \epc, "\name: EPC"
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	la	$s0, scratch		/* an aligned RAM address */

	/* --- exceptions in delay slots: EPC = the branch, BD = 1 --- */
	ARM_EXC	1f
10:	beq	$zero, $zero, 1f
	syscall
1:	EXPECT_AT EXC_SYS, 10b, 1, "syscall in the slot of a taken branch"

	ARM_EXC	1f
10:	bne	$zero, $zero, 1f
	syscall
1:	EXPECT_AT EXC_SYS, 10b, 1, "syscall in the slot of a branch not taken"

	ARM_EXC	1f
10:	beql	$zero, $zero, 1f
	break
1:	EXPECT_AT EXC_BP, 10b, 1, "break in the slot of a taken branch-likely"

	ARM_EXC	1f
	bnel	$zero, $zero, 1f
	break
	REC	$s6, REC_TAKEN
	CHECK	$s6, 0, "annulled slot of a branch-likely raises nothing"

	la	$s1, 1f
	ARM_EXC	1f
10:	jr	$s1
	lw	$t0, 1($s0)
1:	EXPECT_AT EXC_ADEL, 10b, 1, "unaligned load in the slot of jr"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, scratch + 1, "unaligned load in a slot: BadVAddr"

	ARM_EXC	1f
10:	jal	1f
	teq	$zero, $zero
1:	move	$s5, $ra
	EXPECT_AT EXC_TR, 10b, 1, "trap in the slot of jal"
	CHECK	$s5, 10b + 8, "jal wrote ra before its slot trapped"

	ARM_EXC	1f
10:	syscall
1:	EXPECT_AT EXC_SYS, 10b, 0, "syscall outside a slot"

	/* --- EXL already set: EPC and BD stay, the code changes, the general vector is used --- */
	ARM_EXC	1f			/* leaves BD = 1 */
10:	b	1f
	syscall
1:	li	$t0, 0x80012340
	SETC0	$t0, C0_EPC
	SET_STATUS ST_EXL
	ARM_EXC	1f
	break
1:	REC	$s6, REC_CAUSE
	CHECKM	$s6, CAUSE_BD | CAUSE_EXC_MASK, CAUSE_BD | EXC(EXC_BP), "EXL=1: code updated, BD kept set"
	REC	$s6, REC_EPC
	CHECK	$s6, 0x80012340, "EXL=1: EPC kept"

	ARM_EXC	1f			/* leaves BD = 0 */
	syscall
1:	li	$t0, 0x80012350
	SETC0	$t0, C0_EPC
	SET_STATUS ST_EXL
	ARM_EXC	1f
	b	1f
	break
1:	REC	$s6, REC_CAUSE
	CHECKM	$s6, CAUSE_BD | CAUSE_EXC_MASK, EXC(EXC_BP), "EXL=1, exception in a slot: BD kept clear"
	REC	$s6, REC_EPC
	CHECK	$s6, 0x80012350, "EXL=1, exception in a slot: EPC kept"
	REC	$s6, REC_VECTOR
	CHECK	$s6, 0x180, "EXL=1: general vector"

	/* --- address errors in kernel mode: BadVAddr, destination kept --- */
	li	$s5, 0x5A5A5A5A
	ARM_EXC	1f
10:	lw	$s5, 2($s0)
1:	EXPECT_AT EXC_ADEL, 10b, 0, "lw at 2 mod 4"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, scratch + 2, "lw at 2 mod 4: BadVAddr"
	CHECK	$s5, 0x5A5A5A5A, "failed load leaves its destination"

	ARM_EXC	1f
10:	lhu	$s5, 3($s0)
1:	EXPECT_AT EXC_ADEL, 10b, 0, "lhu at an odd address"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, scratch + 3, "lhu at an odd address: BadVAddr"

	li	$t0, 0x11223344
	sw	$t0, 4($s0)
	ARM_EXC	1f
10:	sw	$s5, 5($s0)
1:	EXPECT_AT EXC_ADES, 10b, 0, "sw at 1 mod 4"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, scratch + 5, "sw at 1 mod 4: BadVAddr"
	lw	$s6, 4($s0)
	CHECK	$s6, 0x11223344, "failed store leaves memory"

	ARM_EXC	1f
10:	sh	$s5, 7($s0)
1:	EXPECT_AT EXC_ADES, 10b, 0, "sh at an odd address"

	/* fetch from an unaligned address: BadVAddr = EPC = that address */
	la	$s1, 20f + 2
	ARM_EXC	1f
	jr	$s1
	nop
20:	nop
	nop
1:	EXPECT_AT EXC_ADEL, 20b + 2, 0, "fetch from an unaligned address"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, 20b + 2, "fetch from an unaligned address: BadVAddr = PC"
	jr	$s7
	nop

	.bss
	.align	4
scratch:	.space	16
