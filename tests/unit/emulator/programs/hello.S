/* The smoke test: a line on the UART, then a restart. */
#include "bare.h"
	.text
	.globl	start
start:	PUTS	msg
	RESTART
	.data
msg:	.asciz	"hello from tavro\n"
