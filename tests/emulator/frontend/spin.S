/* A spin nothing can end: interrupts masked, or (with ENABLED) enabled with no source armed. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:
#ifdef ENABLED
	li	$t0, 0x10000401		/* IE and IM2 only: no timer, nothing raises SYSINT */
	mtc0	$t0, C0_STATUS
#endif
	la	$t1, word
1:	lw	$t2, 0($t1)
	beqz	$t2, 1b
	nop
	RESTART
	.data
word:	.word	0
