/* An exception before the vectors are set: BEV is still 1. */
#include "bare.h"
	.text
	.globl	start
start:	nop
	syscall
	RESTART
