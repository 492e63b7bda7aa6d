/* Prints a line and then counts for ever; with --reboot each restart prints the line again. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:	PUTS	msg
	li	$t5, 3000
1:	addiu	$t5, -1
	bnez	$t5, 1b
	nop
#ifdef FOREVER
2:	b	2b
	addiu	$t6, 1
#endif
	RESTART
	.data
msg:	.asciz	"boot\n"
