/* An exception before the vectors are set: BEV is still 1. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:	nop
	syscall
	RESTART
