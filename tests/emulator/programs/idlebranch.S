/* The idle jump for spins that are not a short beq/bne loop inside one page: a wait closed by
 * bgez, placed in the middle of a page, with its branch in a page's last word, or with the loop
 * crossing into the next page. As in idle.S, "idle" waits in a loop that only an interrupt can
 * end, "busy" in one of the same length that counts; all must see the same Count at the timer
 * interrupt and end after the same number of instructions, and only "idle" is jumped.
 * @variant: idle-mid jumped=yes -DBUSY=0 -DPLACE=0x800
 * @variant: busy-mid jumped=no -DBUSY=1 -DPLACE=0x800
 * @variant: idle-last-word jumped=yes -DBUSY=0 -DPLACE=0xFE8
 * @variant: busy-last-word jumped=no -DBUSY=1 -DPLACE=0xFE8
 * @variant: idle-across jumped=yes -DBUSY=0 -DPLACE=0xFEC
 * @variant: busy-across jumped=no -DBUSY=1 -DPLACE=0xFEC
 * @same: insns
 * @args: --stats
 */
#include "support.h"

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	ARM_TIMER $s1, 500000
	SET_STATUS ST_IE | ST_IM(7)
	la	$t1, wait_int
	jalr	$t1
	nop
	CHECK_TIMER_INT $s1
	SETC0	$zero, C0_COMPARE
	jr	$s7
	nop

/* wait_int: until the handler has run; four instructions a round, the first at PLACE + 12 in
 * the page. */
	.balign	4096
	.space	PLACE
wait_int:
	lui	$s0, %hi(exc_rec)
	addiu	$s0, $s0, %lo(exc_rec)
	move	$s5, $zero
7:	lw	$t0, REC_TAKEN($s0)
	subu	$t0, $zero, $t0
	bgez	$t0, 7b
#if BUSY
	addiu	$s5, $s5, 1
#else
	nop
#endif
	jr	$ra
	nop
