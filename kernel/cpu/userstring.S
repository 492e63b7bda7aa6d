/*
 * User-memory string routines and the single-value accesses behind get_user and put_user.
 * Each user access has an exception-table entry; a fault ends the routine with its error
 * result instead of an oops. The user-access limit and the fault address come from the
 * current task's thread record.
 *
 * Clobbers: v0, v1, t0-t2, a0. No stack.
 */
#include <asm/asm.h>
#include <asm/processor.h>
#include <asm/regdef.h>
#include <tavro/errno.h>
#include <tavro/task.h>

#define ADDR_LIMIT (TASK_THREAD + THREAD_CURDS)

#define EXC(handler, ...)		\
9:	__VA_ARGS__;			\
	EX_ENTRY(9b, handler)

	.text
	.set	noreorder
	.set	noat

/*
 * __strncpy_from_user_asm (destination a0, user source a1, count a2): copies bytes until a
 * NUL has been copied or count bytes have been; returns the bytes copied before the NUL, or
 * -EFAULT for a refused source, a fault, or a string that reaches the end of user space (with
 * the user limit the walk stops there and never reads the kernel's memory).
 */
LEAF(__strncpy_from_user_asm)
	lw	v0, ADDR_LIMIT(gp)
	and	t0, v0, a1
	bltz	t0, .Lscpy_fault
	 move	t2, a1
	bgez	v0, 3f				/* the kernel's limit: no bound */
	 lui	t1, 0x8000
	subu	t1, a1				/* bytes left below the user limit */
	sltu	t0, t1, a2			/* count beyond them (or negative): cut it */
	beqz	t0, 3f
	 nop
	move	a2, t1
3:	move	v0, zero
1:	beq	v0, a2, 2f
	 nop
EXC(.Lscpy_fault,	lbu	t0, 0(t2))
	addiu	t2, 1
	sb	t0, 0(a0)
	beqz	t0, 2f
	 addiu	a0, 1
	b	1b
	 addiu	v0, 1
2:	addu	t1, a1, v0			/* the top address bit must not change */
	xor	t1, a1
	bltz	t1, .Lscpy_fault
	 nop
	jr	ra
	 nop
.Lscpy_fault:
	jr	ra
	 li	v0, -EFAULT
	END(__strncpy_from_user_asm)

/*
 * __strnlen_user_asm (user string a0, maximum a1): the length with the NUL; maximum + 1 when
 * there is none within the first maximum bytes; 0 for a refused address, a fault, or a
 * string that reaches the end of user space (with the user limit) before either.
 * The walk: t1 bytes at most, then v1 is the result.
 */
LEAF(__strnlen_user_asm)
	lw	v0, ADDR_LIMIT(gp)
	and	t0, v0, a0
	bltz	t0, .Lslen_fault
	 nop
	bgez	v0, .Lslen_walk			/* the kernel's limit: no bound */
	 lui	t1, 0x8000
	subu	t1, a0				/* bytes left below the user limit */
	sltu	t0, t1, a1
	beqz	t0, .Lslen_walk
	 nop
	b	.Lslen_loop			/* no NUL before the limit: refused */
	 move	v1, zero
	END(__strnlen_user_asm)

/* The same walk without the address check. */
LEAF(__strnlen_user_nocheck_asm)
.Lslen_walk:
	move	t1, a1
	addiu	v1, a1, 1
.Lslen_loop:
	move	v0, a0
1:	beqz	t1, 2f
	 addiu	t1, -1
EXC(.Lslen_fault,	lbu	t0, 0(v0))
	bnez	t0, 1b
	 addiu	v0, 1
	jr	ra
	 subu	v0, a0
2:	jr	ra
	 move	v0, v1
.Lslen_fault:
	jr	ra
	 move	v0, zero
	END(__strnlen_user_nocheck_asm)

/*
 * Single loads (address a0): the value in v0, 0 or -EFAULT in v1 (a 64-bit result). A
 * misaligned address raises an address error, which the misaligned-access emulation serves
 * for these instructions (they have exception-table entries): the value, or -EFAULT through
 * the continuation when a byte faults.
 */
	.macro	get_user_fn size insn
LEAF(__get_user_\size)
EXC(.Lget_fault,	\insn	v0, 0(a0))
	jr	ra
	 move	v1, zero
	END(__get_user_\size)
	.endm
	get_user_fn 1 lbu
	get_user_fn 2 lhu
	get_user_fn 4 lw
.Lget_fault:
	move	v0, zero
	jr	ra
	 li	v1, -EFAULT

/* Single stores (address a0, value a1): 0 or -EFAULT; misaligned ones as for the loads. */
	.macro	put_user_fn size insn
LEAF(__put_user_\size)
EXC(.Lput_fault,	\insn	a1, 0(a0))
	jr	ra
	 move	v0, zero
	END(__put_user_\size)
	.endm
	put_user_fn 1 sb
	put_user_fn 2 sh
	put_user_fn 4 sw
.Lput_fault:
	jr	ra
	 li	v0, -EFAULT
