/* How a run ends: exit status and last log line for each way.
 * @tap: no
 * @variant: deadlock exit=12 -DEND=1
 * @variant: idle-masked exit=12 -DEND=2
 * @variant: limit exit=13 insns=5000 -DEND=3 -- --max-insns 5000
 * @variant: idle-limit exit=13 insns=10000000 -DEND=4 -- --max-insns 10000000
 * @variant: halt exit=0 -DEND=5
 * @variant: bev exit=3 -DEND=6
 * @variant: restart exit=10 -DEND=7
 */
#include "support.h"

	.text
	.globl	test_main
test_main:
#if END == 1			/* spinning with interrupts disabled */
	SET_STATUS 0
#elif END == 2			/* spinning with every interrupt masked in IM */
	SET_STATUS ST_IE
#elif END == 3			/* a loop that never ends but is no spin */
	SET_STATUS 0
1:	b	1b
	addiu	$s0, $s0, 1
#elif END == 4			/* idle, waiting for a timer beyond the limit */
	mfc0	$t0, C0_COUNT
	li	$t1, 20000000
	addu	$t0, $t0, $t1
	SETC0	$t0, C0_COMPARE
	ARM_INT
	SET_STATUS ST_IE | ST_IM(7)
#elif END == 5			/* the power-off message, then a spin */
	la	$a0, s_halt
	jal	puts
	nop
	SET_STATUS 0
#elif END == 6			/* an exception with BEV set */
	SET_STATUS ST_BEV
	syscall
#else
	j	restart
	nop
#endif
1:	b	1b
	nop

	.section .rodata
s_halt:	.asciz	"** You can safely turn off the power\n"
