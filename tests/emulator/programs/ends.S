/* How a run ends: exit status and last log line for each way.
 * @tap: no
 * @variant: deadlock exit=12 -DEND=1
 * @variant: idle-masked exit=12 -DEND=2
 * @variant: limit exit=13 insns=5000 -DEND=3 -- --max-insns 5000
 * @variant: idle-limit exit=13 insns=10000000 -DEND=4 -- --max-insns 10000000
 * @variant: halt exit=0 -DEND=5
 * @variant: bev exit=3 -DEND=6
 * @variant: restart exit=10 -DEND=7
 * @variant: deadlock-last-word exit=12 -DEND=8
 * @variant: deadlock-j exit=12 -DEND=9
 * @variant: deadlock-bltz exit=12 -DEND=10
 * @variant: deadlock-blez exit=12 -DEND=11
 * @variant: deadlock-bgtz exit=12 -DEND=12
 * @variant: deadlock-bgez exit=12 -DEND=13
 * @variant: deadlock-across-pages exit=12 -DEND=14
 * @variant: halt-across-pages exit=0 -DEND=15
 * @variant: halt-last-word exit=0 -DEND=16
 *
 * Deadlock and halt must also be seen when the spin is closed by j or any compare-with-zero
 * branch, when its branch is a page's last word, or when the loop crosses a page boundary:
 * the spin is then at a fixed place in the page (the program is linked at a page boundary).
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
#elif END == 7
	j	restart
	nop
#elif END == 9			/* closed by j */
	SET_STATUS 0
1:	j	1b
	nop
#elif END == 10
	SET_STATUS 0
	li	$t1, -1
1:	bltz	$t1, 1b
	nop
#elif END == 11
	SET_STATUS 0
1:	blez	$zero, 1b
	nop
#elif END == 12
	SET_STATUS 0
	li	$t1, 1
1:	bgtz	$t1, 1b
	nop
#elif END == 13
	SET_STATUS 0
1:	bgez	$zero, 1b
	nop
#else				/* a spin somewhere in the page after this one */
#if END == 15 || END == 16
	la	$a0, s_halt
	jal	puts
	nop
#endif
	SET_STATUS 0
	la	$t1, spin_at
	jr	$t1
	nop
	.balign	4096
#if END == 8 || END == 16	/* b . in the page's last word, the delay slot in the next page */
	.space	0xFFC
spin_at:
	b	spin_at
	nop
#else				/* a loop from 0xFF8 to the next page's first word */
	.space	0xFF8
spin_at:
	nop
	nop
	b	spin_at
	nop
#endif
#endif
1:	b	1b
	nop

	.section .rodata
s_halt:	.asciz	"** You can safely turn off the power\n"
