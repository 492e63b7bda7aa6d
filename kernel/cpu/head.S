/*
 * kernel_entry: the image's entry point. The boot loader enters here in kernel mode with
 * a0 = argument count, a1 = argument vector, a2 and a3 passed on unread. Sets up the boot
 * task (current-task register $gp, kernelsp, the stack), clears the zero-initialised data and
 * calls init_arch with the four registers unchanged; init_arch never returns.
 * Clobbers t0, t1, gp, sp, ra; a0-a3 are preserved for the call.
 */
#include <tavro/sched.h>

	.section .text.entry, "ax", @progbits
	.set	noreorder
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	la	$gp, init_task_union
	addiu	$t0, $gp, KERNEL_STACK_TOP
	lui	$t1, %hi(kernelsp)
	sw	$t0, %lo(kernelsp)($t1)
	addiu	$sp, $t0, -16

	/*
	 * The link script aligns both ends of the section to 16 bytes, so it is cleared four
	 * words per step. kernelsp lives in the initialised data, out of the way.
	 */
	la	$t0, __bss_start
	la	$t1, __bss_stop
	beq	$t0, $t1, 2f
	 nop
1:	sw	$zero, 0($t0)
	sw	$zero, 4($t0)
	sw	$zero, 8($t0)
	addiu	$t0, $t0, 16
	bne	$t0, $t1, 1b
	 sw	$zero, -4($t0)
2:
	jal	init_arch
	 nop
3:	b	3b
	 nop
	.end	kernel_entry

	.data
	.balign	4
	.globl	kernelsp
kernelsp:
	.word	0
