/* Compare and IP7, the timer interrupt, and the software interrupts IP0/IP1. */
#include "support.h"

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	mfc0	$s0, C0_COUNT
	addiu	$s0, $s0, 100
	SETC0	$s0, C0_COMPARE
	mfc0	$s1, C0_CAUSE
	CHECKM	$s1, CAUSE_IP(7), 0, "IP7 clear before Count reaches Compare"
	WAIT	read_cause, 0, CAUSE_IP(7), CAUSE_IP(7)
	mfc0	$s1, C0_COUNT
	CHECK	$s6, 1, "Count == Compare raises IP7"
	subu	$s1, $s1, $s0
	CHECK_RANGE $s1, 0, 3, "IP7 seen right when Count reaches Compare"
	.rept	100
	nop
	.endr
	mfc0	$s1, C0_CAUSE
	CHECKM	$s1, CAUSE_IP(7), CAUSE_IP(7), "IP7 stays set after Count passes Compare"
	SETC0	$s0, C0_COMPARE			/* the same value: still clears */
	mfc0	$s1, C0_CAUSE
	CHECKM	$s1, CAUSE_IP(7), 0, "a write to Compare clears IP7"

	/* the timer interrupt, gated by IM7 */
	mfc0	$s0, C0_COUNT
	addiu	$s0, $s0, 200
	SETC0	$s0, C0_COMPARE
	ARM_INT
	SET_STATUS ST_IE | ST_IM(2)
	WAIT	read_cause, 0, CAUSE_IP(7), CAUSE_IP(7)
	REC	$s1, REC_TAKEN
	CHECK	$s1, 0, "no timer interrupt with IM7 clear"
	SET_STATUS ST_IE | ST_IM(7)
	nop
	nop
	REC	$s1, REC_TAKEN
	CHECK	$s1, 1, "timer interrupt with IE and IM7"
	REC	$s1, REC_CAUSE
	CHECKM	$s1, CAUSE_EXC_MASK | CAUSE_IP(7), EXC(EXC_INT) | CAUSE_IP(7), "timer interrupt: code 0, IP7"
	REC	$s1, REC_VECTOR
	CHECK	$s1, 0x180, "interrupts use the general vector"
	SETC0	$zero, C0_COMPARE

	/* software interrupts: Cause IP0/IP1 with IM0/IM1 */
	ARM_INT
	SET_STATUS ST_IE | ST_IM(0)
	li	$t0, CAUSE_IP(1)
	SETC0	$t0, C0_CAUSE
	REC	$s1, REC_TAKEN
	CHECK	$s1, 0, "IP1 with IM1 clear: no interrupt"
	li	$t0, CAUSE_IP(0)
	SETC0	$t0, C0_CAUSE
	REC	$s1, REC_TAKEN
	CHECK	$s1, 1, "IP0 with IM0 and IE: interrupt"
	REC	$s1, REC_CAUSE
	CHECKM	$s1, CAUSE_EXC_MASK | 0xFF00, EXC(EXC_INT) | CAUSE_IP(0), "software interrupt: code 0, IP0 only"
	SETC0	$zero, C0_CAUSE
	jr	$s7
	nop
