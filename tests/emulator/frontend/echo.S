/* Copies received bytes to the transmitter until the receiver stays empty for a while; also
 * prints button register A (in hex) once a button is pressed. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:	li	$s7, UART
	li	$s0, 1000		/* empty polls before giving up */
1:	lbu	$t0, 0x14($s7)
	andi	$t0, 1
	bnez	$t0, 2f
	nop
	addiu	$s0, -1
	bnez	$s0, 1b
	nop
	b	3f
	nop
2:	lbu	$t1, 0($s7)
	sb	$t1, 0($s7)
	b	1b
	li	$s0, 1000
3:	li	$t0, 0xAA00A042
4:	lbu	$s1, 0($t0)
	beqz	$s1, 4b
	nop
	la	$t2, hex
	srl	$t3, $s1, 4
	addu	$t3, $t2, $t3
	lbu	$t3, 0($t3)
	sb	$t3, 0($s7)
	andi	$t3, $s1, 15
	addu	$t3, $t2, $t3
	lbu	$t3, 0($t3)
	sb	$t3, 0($s7)
	RESTART
	.data
hex:	.ascii	"0123456789abcdef"
