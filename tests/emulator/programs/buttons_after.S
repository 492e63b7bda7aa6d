/* Button presses counted from serial lines: nothing is pressed before its marker line comes,
 * however long the program takes to print it, and then exactly the script's count after it.
 * @buttons: after ok 2 - first marker
 * @buttons: 400000 press up 200000
 * @buttons: after ok 6 - second marker
 * @buttons: 0 tap left
 * @buttons: after never printed
 * @buttons: 0 tap enter
 */
#include "support.h"

/* DELAY n: about 2n instructions that touch no button. */
	.macro	DELAY n
	li	$t0, \n
1:	bnez	$t0, 1b
	addiu	$t0, $t0, -1
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	li	$s0, BUTTONS
	DELAY	1000000
	lhu	$s1, 0($s0)
	CHECK	$s1, 0, "nothing pressed before the first marker"
	CHECK	$zero, 0, "first marker"
	mfc0	$s3, C0_COUNT
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0x0010
	mfc0	$s4, C0_COUNT
	CHECK	$s6, 1, "up pressed after the first marker"
	subu	$s4, $s4, $s3			/* 400000 instructions = 50000 counts */
	CHECK_RANGE $s4, 50000 - 200, 50000 + 200, "pressed 400000 instructions after the marker line"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0
	DELAY	3000000
	lhu	$s1, 0($s0)
	CHECK	$s1, 0, "the second group waits for its own marker"
	CHECK	$zero, 0, "second marker"
	mfc0	$s3, C0_COUNT
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0x0080
	mfc0	$s4, C0_COUNT
	CHECK	$s6, 1, "left tapped at the second marker"
	subu	$s4, $s4, $s3
	CHECK_RANGE $s4, 0, 200, "at once after the marker line"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0
	DELAY	1000000
	lhu	$s1, 0($s0)
	CHECK	$s1, 0, "a marker that never comes presses nothing"
	jr	$s7
	nop
