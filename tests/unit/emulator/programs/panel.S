/* Fills the panel's first line with red and pixel (10, 5) with green, then restarts. */
#include "bare.h"
	.text
	.globl	start
start:	li	$t0, 0xAA200000
	li	$t1, 0xF800F800
	li	$t2, 128
1:	sw	$t1, 0($t0)
	addiu	$t2, -1
	bnez	$t2, 1b
	addiu	$t0, 4
	li	$t0, 0xAA200000 + 5 * 512 + 2 * 10
	li	$t1, 0x07E0
	sh	$t1, 0($t0)
	RESTART
