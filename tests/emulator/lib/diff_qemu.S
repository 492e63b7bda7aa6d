/* The user-program side of a differential test, for qemu-mipsel: each record is written to fd 1
 * with the write system call (4004); the program ends with exit (4001). */
#include "dump.S"
	.text
	.globl	_start
_start:
	j	body_start
	nop

	.globl	body_end
body_end:
	li	$a0, 0
	li	$v0, 4001
	syscall
	break

putc:
	lui	$t0, %hi(out_len)
	lw	$t1, %lo(out_len)($t0)
	lui	$t2, %hi(out_buf)
	addiu	$t2, $t2, %lo(out_buf)
	addu	$t2, $t2, $t1
	sb	$a0, 0($t2)
	addiu	$t1, $t1, 1
	jr	$ra
	sw	$t1, %lo(out_len)($t0)

out_flush:
	li	$a0, 1
	lui	$a1, %hi(out_buf)
	addiu	$a1, $a1, %lo(out_buf)
	lui	$t9, %hi(out_len)
	lw	$a2, %lo(out_len)($t9)
	li	$v0, 4004
	syscall
	lui	$t9, %hi(out_len)
	jr	$ra
	sw	$zero, %lo(out_len)($t9)

	.bss
	.align	4
out_len:	.space	4
out_buf:	.space	512
