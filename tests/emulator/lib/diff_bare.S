/* The bare-metal side of a differential test, for the emulator: records go out over the UART by
 * polling; the program ends with a jump to the reset address. */
#include "dump.S"
	.section .text.entry, "ax"
	.globl	_start
	.globl	kernel_entry
_start:
kernel_entry:
	j	body_start
	nop

	.text
	.globl	body_end
body_end:
	lui	$t0, 0xbfc0
	jr	$t0
	nop

#include "putc_uart.S"

out_flush:
	jr	$ra
	nop
