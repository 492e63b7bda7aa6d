/* Program entry. execve leaves sp at argc, followed by argv[0..argc-1], a null pointer,
   envp[0..], a null pointer and the auxiliary vector; every other register is 0.
   Clobbers a0-a2, t0, sp, ra, s8 (nothing is live yet). */
	.set noreorder
	.text
	.globl _start
	.type _start, @function
	.ent _start
_start:
	move	$s8, $zero		/* an outermost frame for debuggers */
	move	$ra, $zero
	lw	$a0, 0($sp)		/* argc */
	addiu	$a1, $sp, 4		/* argv */
	sll	$t0, $a0, 2
	addu	$a2, $a1, $t0
	addiu	$a2, $a2, 4		/* envp = argv + argc + 1 */
	li	$t0, -8
	and	$sp, $sp, $t0		/* o32 wants 8-byte alignment; execve gives 16 */
	jal	__start_main		/* never returns */
	addiu	$sp, $sp, -16		/* delay slot: the callee's home area for a0-a3 */
1:	b	1b
	nop
	.end _start
	.size _start, . - _start
