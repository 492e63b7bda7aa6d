/* The kernel's halt: the power-off line, then a spin with the timer still ticking. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:	TIMER_ON
	PUTS	msg
1:	b	1b
	nop
	.data
msg:	.asciz	"\r\n** You can safely turn off the power\r\n"
