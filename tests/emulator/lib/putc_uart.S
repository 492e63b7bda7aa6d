/* putc(a0): one byte to the UART, polling LSR bit 5 (THR empty). Clobbers t0, t1. */
	.globl	putc
putc:
	li	$t0, 0xAA008680		/* THR at +0, LSR at +0x14 */
1:	lbu	$t1, 0x14($t0)
	andi	$t1, $t1, 0x20
	beqz	$t1, 1b
	nop
	jr	$ra
	sb	$a0, 0($t0)
