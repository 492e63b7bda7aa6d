/* The hand-written system-call entries: the common error exit of every stub, pipe (two results,
   v0 and v1) and the generic syscall(). Clobbers v0, v1, a0-a3, t0, t1. */
#include <sys/syscall.h>

	.set noreorder
	.set noat

/* v0 holds the positive error number: errno = v0, return -1. */
	.text
	.globl __syscall_error
	.type __syscall_error, @function
	.ent __syscall_error
__syscall_error:
	lui	$t0, %hi(errno)
	sw	$v0, %lo(errno)($t0)
	jr	$ra
	li	$v0, -1
	.end __syscall_error
	.size __syscall_error, . - __syscall_error

/* int pipe(int fds[2]): the read end comes back in v0, the write end in v1. */
	.section .text.pipe,"ax",@progbits
	.globl pipe
	.type pipe, @function
	.ent pipe
pipe:
	addiu	$sp, $sp, -8		/* a0 is not ours to rely on across the trap */
	sw	$a0, 0($sp)
	li	$v0, SYS_pipe
	syscall
	lw	$t0, 0($sp)
	bnez	$a3, 1f
	addiu	$sp, $sp, 8
	sw	$v0, 0($t0)
	sw	$v1, 4($t0)
	jr	$ra
	move	$v0, $zero
1:	j	__syscall_error
	nop
	.end pipe
	.size pipe, . - pipe

/* long syscall(long number, ...): the number and up to six arguments move down one place; the
   fifth and sixth go to sp + 16 and sp + 20 of a new argument area. */
	.section .text.syscall,"ax",@progbits
	.globl syscall
	.type syscall, @function
	.ent syscall
syscall:
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	lw	$a3, 16($sp)
	lw	$t0, 20($sp)
	lw	$t1, 24($sp)
	addiu	$sp, $sp, -24
	sw	$t0, 16($sp)
	sw	$t1, 20($sp)
	syscall
	bnez	$a3, 1f
	addiu	$sp, $sp, 24
	jr	$ra
	nop
1:	j	__syscall_error
	nop
	.end syscall
	.size syscall, . - syscall
