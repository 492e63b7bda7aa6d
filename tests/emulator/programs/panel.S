/* The panel: 8/16/32-bit writes at y * 512 + 2x, read back, and the PNG written at the end.
 * @png: 0,0=f800 239,0=07e0 0,319=001f 239,319=ffff 100,200=8410
 * @png: 10,10=abcd 11,10=1234 20,20=7856 1,0=0000 238,0=0000 50,50=0000
 */
#include "support.h"

#define PIXEL(x, y)	((y) * 512 + 2 * (x))

	.macro	PUTPIXEL x, y, colour
	li	$t0, PANEL + PIXEL(\x, \y)
	li	$t1, \colour
	sh	$t1, 0($t0)
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	li	$t0, PANEL			/* clear all 163840 bytes */
	li	$t1, PANEL + 163840
1:	sw	$zero, 0($t0)
	addiu	$t0, $t0, 4
	bne	$t0, $t1, 1b
	nop
	PUTPIXEL 0, 0, 0xF800
	PUTPIXEL 239, 0, 0x07E0
	PUTPIXEL 0, 319, 0x001F
	PUTPIXEL 239, 319, 0xFFFF
	PUTPIXEL 100, 200, 0x8410
	PUTPIXEL 240, 0, 0xFFFF			/* right of the visible area */
	PUTPIXEL 255, 319, 0xFFFF		/* the last pixel of the memory */
	li	$t0, PANEL + PIXEL(10, 10)	/* a word: two pixels */
	li	$t1, 0x1234ABCD
	sw	$t1, 0($t0)
	li	$t0, PANEL + PIXEL(20, 20)	/* bytes: little-endian pixel */
	li	$t1, 0x56
	sb	$t1, 0($t0)
	li	$t1, 0x78
	sb	$t1, 1($t0)

	li	$s0, PANEL + PIXEL(20, 20)
	lhu	$s1, 0($s0)
	CHECK	$s1, 0x7856, "two byte writes read back as one pixel"
	li	$s0, PANEL + PIXEL(10, 10)
	lw	$s1, 0($s0)
	CHECK	$s1, 0x1234ABCD, "a word reads back"
	lbu	$s1, 3($s0)
	CHECK	$s1, 0x12, "its top byte reads back"
	li	$s0, PANEL + PIXEL(255, 319)
	lhu	$s1, 0($s0)
	CHECK	$s1, 0xFFFF, "the last pixel of the memory reads back"
	jr	$s7
	nop
