/* The smoke test: a line on the UART, then a restart. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:	PUTS	msg
	RESTART
	.data
msg:	.asciz	"hello from tavro\n"
