/* The kernel's halt: the power-off line, then a spin with the timer still ticking. */
#include "bare.h"
	.text
	.globl	start
start:	TIMER_ON
	PUTS	msg
1:	b	1b
	nop
	.data
msg:	.asciz	"\r\n** You can safely turn off the power\r\n"
