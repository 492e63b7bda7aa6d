/* The idle jump. Built twice: "idle" waits in a loop that only an interrupt can end (the emulator
 * may jump virtual time), "busy" waits in a loop of the same length that counts, so it must be
 * run instruction by instruction. Both must see the same Count at the interrupt and end after the
 * same number of instructions; the emulator's counters say that only "idle" was jumped.
 *  1. a timer interrupt 500000 counts (4000000 instructions) ahead;
 *  2. a timer 10000000 counts ahead, but a SYSINT1 line raised at instruction 6000000 comes first.
 * @variant: idle jumped=yes -DBUSY=0
 * @variant: busy jumped=no -DBUSY=1
 * @same: insns
 * @args: --stats --raise-at 6000000:sysint1:5:1000000
 */
#include "support.h"

/* WAIT_INT: until the handler has run; three instructions a round in both variants. */
	.macro	WAIT_INT
	lui	$s0, %hi(exc_rec)
	addiu	$s0, $s0, %lo(exc_rec)
	move	$s5, $zero
7:	lw	$t0, REC_TAKEN($s0)
	beqz	$t0, 7b
#if BUSY
	addiu	$s5, $s5, 1
#else
	nop
#endif
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	ARM_TIMER $s1, 500000
	SET_STATUS ST_IE | ST_IM(7)
	WAIT_INT
	CHECK_TIMER_INT $s1
	SETC0	$zero, C0_COMPARE

	/* a device line comes before the timer: the wait must end at it */
	li	$t0, ICU1
	li	$t1, 1 << 5
	sh	$t1, 0xC($t0)			/* SYSINT1 mask bit 5 */
	ARM_TIMER $s1, 10000000
	SET_STATUS ST_IE | ST_IM(7) | ST_IM(2)
	WAIT_INT
	REC	$s2, REC_CAUSE
	CHECKM	$s2, CAUSE_EXC_MASK | CAUSE_IP(7) | CAUSE_IP(2), EXC(EXC_INT) | CAUSE_IP(2), "the device interrupt ends the wait first"
	li	$t0, ICU1
	sh	$zero, 0xC($t0)
	SETC0	$zero, C0_COMPARE
	jr	$s7
	nop
