/* A panic line, then either a spin (the timer ticking) or, with RESTART_LATER, a busy wait of
 * about half a virtual second and a restart, as panic=N does. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:	TIMER_ON
	PUTS	msg
#ifdef RESTART_LATER
	li	$t0, 30000000
1:	bnez	$t0, 1b
	addiu	$t0, -1
	RESTART
#else
1:	b	1b
	nop
#endif
	.data
msg:	.asciz	"Kernel panic: test\r\nIn idle task - not syncing\r\n"
