/* The button registers under a scripted sequence of presses, and the length of a tap.
 * @buttons: # instruction, action, buttons, hold
 * @buttons: 50000 press enter+up 200000
 * @buttons: 600000 press mode+restart+tab 200000
 * @buttons: 1200000 tap left
 */
#include "support.h"

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	li	$s0, BUTTONS
	lbu	$s1, 0($s0)
	lbu	$s2, 1($s0)
	or	$s1, $s1, $s2
	CHECK	$s1, 0, "nothing pressed at the start"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0x0014
	CHECK	$s6, 1, "enter+up: A bits 2 and 4"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0
	CHECK	$s6, 1, "enter+up released"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0x9008
	CHECK	$s6, 1, "mode+restart+tab: B bits 4 and 7, A bit 3"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0
	CHECK	$s6, 1, "mode+restart+tab released"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0x0080
	mfc0	$s3, C0_COUNT
	CHECK	$s6, 1, "tap left: A bit 7"
	WAIT	read_bytes2, BUTTONS, 0xFFFF, 0
	mfc0	$s4, C0_COUNT
	CHECK	$s6, 1, "tap released"
	subu	$s4, $s4, $s3			/* 26214400 instructions = 3276800 counts */
	CHECK_RANGE $s4, 3276800 - 4, 3276800 + 4, "a tap lasts one scan period (in Count ticks)"
	jr	$s7
	nop
