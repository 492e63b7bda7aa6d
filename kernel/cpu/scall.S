/*
 * The system-call exception (code 8): number in v0, arguments in a0-a3 and, for handlers of
 * 5 or 6 arguments, at the user's sp + 16 and sp + 20. The result goes back in v0 with a3 = 0,
 * or the positive error number in v0 with a3 = 1.
 *
 * Only the partial frame is saved (the C handlers keep s0-s8 themselves) and only it is
 * restored: a call clobbers at, v1 (except where a handler sets it), t0-t8, hi and lo; s0-s8,
 * gp, sp and ra come back unchanged. The handler runs with sp at the frame, so the frame's
 * argument area is its incoming stack-argument area.
 *
 * Also here: the indirect call sys_syscall, the entries of the handlers that take the frame,
 * and the atomic-set command of sysmips.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>
#include <asm/unistd.h>
#include <tavro/errno.h>
#include <tavro/task.h>

	.text
	.set	reorder

/* Result conversion: v0 from -1133 to -1 is an error. Clobbers t0, t1. */
	.macro	store_result
	sltiu	t0, v0, SYSCALL_ERROR_MIN
	bnez	t0, 1f
	negu	v0
	sw	v0, PT_R0(sp)
	li	t1, 1
	b	2f
1:	move	t1, zero
2:	sw	v0, PT_R2(sp)
	sw	t1, PT_R7(sp)
	.endm

	.align	5
NESTED(handle_sys, PT_SIZE, sp)
	/*
	 * The path of a call without stack arguments or tracing is laid out by hand: every
	 * delay slot and the waits after the Status writes carry work of the path.
	 */
	.set	noat
	.set	noreorder
	/*
	 * SAVE_SOME's stack choice and partial save, with the Status read once: it stays in k0
	 * (nothing interrupts with EXL set, and nothing writes Status) for the frame and for
	 * the mode change after the save, and the EPC is stored once, already moved past the
	 * syscall instruction, in the delay slot of the trace test below (every path to the
	 * exit stores it too, from v1).
	 */
	mfc0	k0, CP0_STATUS
	sll	k1, k0, 3			/* CU0 to the sign bit */
	bltz	k1, 8f
	 move	k1, sp
	/* From user mode: the task's kernel stack. */
	lui	k1, %hi(kernelsp)
	lw	k1, %lo(kernelsp)(k1)
8:	subu	k1, PT_SIZE
	sw	sp, PT_R29(k1)
	move	sp, k1
	sw	k0, PT_STATUS(sp)
	sw	$3, PT_R3(sp)
	sw	$0, PT_R0(sp)
	sw	$2, PT_R2(sp)
	mfc0	v1, CP0_CAUSE
	sw	$4, PT_R4(sp)
	sw	v1, PT_CAUSE(sp)
	sw	$5, PT_R5(sp)
	mfc0	v1, CP0_EPC
	sw	$6, PT_R6(sp)
	sw	$7, PT_R7(sp)
	sw	$25, PT_R25(sp)
	sw	$28, PT_R28(sp)
	sw	$31, PT_R31(sp)
	ori	$28, sp, 0x1fff
	xori	$28, 0x1fff
	/* STI_NOWAIT from the Status in k0. */
	li	t1, ST0_CU0 | ST0_MODE | ST0_IE
	or	t0, k0, t1
	xori	t0, ST0_MODE
	mtc0	t0, CP0_STATUS
	addiu	v1, 4				/* resume after the syscall instruction */
	addiu	t0, v0, -SYSCALL_BASE
	sltiu	t1, t0, SYSCALL_COUNT
	beqz	t1, illegal_syscall
	 sll	t1, t0, 2
	lui	t2, %hi(sys_call_table_entries)
	addu	t2, t1
	lw	t2, %lo(sys_call_table_entries)(t2)
	lui	t3, %hi(sys_narg_table_entries)
	addu	t3, t0
	beqz	t2, illegal_syscall
	 lbu	t3, %lo(sys_narg_table_entries)(t3)
	sltiu	t1, t3, 5
	beqz	t1, stackargs			/* it keeps t5 */
	 lw	t5, TASK_PTRACE(gp)
stack_done:
	andi	t5, PT_TRACESYS
	bnez	t5, trace_a_syscall
	 sw	v1, PT_EPC(sp)
	jalr	t2
	 sw	a3, PT_R26(sp)			/* for a restart */

	/* Result conversion: v0 from -1133 to -1 is an error. */
	sltiu	t0, v0, SYSCALL_ERROR_MIN
	beqz	t0, syscall_error
	 sw	zero, PT_R7(sp)
	sw	v0, PT_R2(sp)

	/*
	 * Interrupts masked, then the pending work checked; the wait after the mask carries
	 * loads of registers that the work does not need (it comes back here and loads them
	 * again), and no flag is read before it is over.
	 */
EXPORT(o32_syscall_exit)
	MASK_IRQS_NOWAIT			/* t0: Status now */
	lw	ra, PT_R31(sp)
	lw	t9, PT_R25(sp)
	lw	a2, PT_R6(sp)
	lw	t1, TASK_NEED_RESCHED(gp)
	lw	t2, TASK_SIGPENDING(gp)
	lw	v0, PT_STATUS(sp)
	or	t2, t1
	bnez	t2, o32_work
	 li	v1, ST0_IM
	/*
	 * Status from the frame with the interrupt masks in effect now (as RESTORE_SOME):
	 * frame ^ ((frame ^ now) & masks), then EPC, the partial save.
	 */
	xor	t0, v0
	and	t0, v1
	xor	v0, t0
	mtc0	v0, CP0_STATUS
	lw	v1, PT_EPC(sp)
	mtc0	v1, CP0_EPC
	lw	gp, PT_R28(sp)
	lw	a3, PT_R7(sp)
	lw	a1, PT_R5(sp)
	lw	a0, PT_R4(sp)
	lw	v1, PT_R3(sp)
	lw	v0, PT_R2(sp)
	RESTORE_SP_AND_RET

o32_work:
	bnez	t1, o32_reschedule
	 nop
	b	o32_signal_return
	 nop

syscall_error:
	negu	v0
	sw	v0, PT_R0(sp)
	li	t1, 1
	sw	v0, PT_R2(sp)
	b	o32_syscall_exit
	 sw	t1, PT_R7(sp)
	.set	reorder

o32_restore:
	.set	noat
	RESTORE_SOME
	RESTORE_SP_AND_RET
	.set	at

o32_reschedule:
	jal	entry_schedule
	b	o32_syscall_exit

o32_signal_return:
	STI
	SAVE_STATIC
	move	a0, zero
	move	a1, sp
	jal	do_signal
	b	o32_restore

/*
 * The 5th and 6th arguments: only words of a word-aligned user stack whose last byte read,
 * sp + 16 + 4 * (count - 4) - 1, and sp itself lie below 0x80000000 (so a stack whose last
 * byte wraps round into user space is refused too); anything else fails the call with EFAULT.
 */
stackargs:
	lw	t0, PT_R29(sp)
	andi	t1, t0, 3
	bnez	t1, bad_stack
	sll	t1, t3, 2
	addu	t1, t0
	addiu	t1, -1				/* sp + 4 * count - 1 */
	or	t1, t0
	bltz	t1, bad_stack
1:	lw	t4, 16(t0)
	EX_ENTRY(1b, bad_stack)
	sw	t4, PT_ARG4(sp)
	addiu	t1, t3, -6
	bnez	t1, stack_done
2:	lw	t4, 20(t0)
	EX_ENTRY(2b, bad_stack)
	sw	t4, PT_ARG5(sp)
	b	stack_done

/*
 * The traced path. The handler waits in s0 (saved in the frame just before), out of the
 * tracer's reach: kept in the frame, a tracer's write of register 1 would choose the kernel
 * address called, and its read would show a kernel address. Register 1 of the frame is the
 * program's own instead.
 */
trace_a_syscall:
	sw	a3, PT_R26(sp)			/* for a restart */
	SAVE_STATIC
	.set	push
	.set	noat
	sw	$1, PT_R1(sp)
	.set	pop
	move	s0, t2
	jal	syscall_trace
	move	t2, s0
	lw	s0, PT_R16(sp)			/* the handler may save the statics again */
	lw	a0, PT_R4(sp)			/* the tracer may have changed them */
	lw	a1, PT_R5(sp)
	lw	a2, PT_R6(sp)
	lw	a3, PT_R7(sp)
	jalr	t2
	store_result
	jal	syscall_trace
	j	ret_from_sys_call

bad_stack:
	li	v0, EFAULT
	b	syscall_failed
illegal_syscall:
	li	v0, ENOSYS
syscall_failed:
	sw	v1, PT_EPC(sp)			/* v1 is still the EPC moved on */
	li	t0, 1
	sw	v0, PT_R2(sp)
	sw	t0, PT_R7(sp)
	b	o32_syscall_exit
	END(handle_sys)

/*
 * syscall(number, ...): the frame is this routine's incoming argument area (sp). The target
 * is entered by a tail jump with sp still at the frame and ra back into handle_sys: a0-a2 take
 * the frame's a1-a3, a3 and the stack arguments come from the user's sp + 16 onwards, and a
 * target that takes the frame (count 0) gets its address as the first argument.
 */
NESTED(sys_syscall, 0, sp)
	addiu	t0, a0, -SYSCALL_BASE
	sltiu	t1, t0, SYSCALL_COUNT
	beqz	t1, 9f
	sll	t1, t0, 2
	lw	t2, sys_call_table_entries(t1)
	beqz	t2, 9f
	la	t1, sys_syscall
	beq	t2, t1, 8f
	lbu	t3, sys_narg_table_entries(t0)
	move	a0, a1
	move	a1, a2
	move	a2, a3
	bnez	t3, 1f
	/* A target that takes the frame reads its arguments from it: shift them down one word,
	   as if it had been called directly (none of them reads a fourth). */
	sw	a0, PT_R4(sp)
	sw	a1, PT_R5(sp)
	sw	a2, PT_R6(sp)
	move	a0, sp
1:	sltiu	t1, t3, 4
	bnez	t1, 5f
	lw	t0, PT_R29(sp)			/* the user's sp */
	andi	t1, t0, 3
	bnez	t1, 7f
	sll	t1, t3, 2			/* last byte: sp + 16 + 4 * (count - 3) - 1 */
	addu	t1, t0
	addiu	t1, 3
	or	t1, t0
	bltz	t1, 6f
2:	lw	a3, 16(t0)
	EX_ENTRY(2b, 6f)
	sltiu	t1, t3, 5
	bnez	t1, 5f
3:	lw	t4, 20(t0)
	EX_ENTRY(3b, 6f)
	sw	t4, PT_ARG4(sp)
	sltiu	t1, t3, 6
	bnez	t1, 5f
4:	lw	t4, 24(t0)
	EX_ENTRY(4b, 6f)
	sw	t4, PT_ARG5(sp)
5:	jr	t2
6:	li	v0, -EFAULT
	jr	ra
7:	j	sys_syscall_unaligned_usp
8:	li	v0, -EINVAL
	jr	ra
9:	li	v0, -ENOSYS
	jr	ra
	END(sys_syscall)

/* Handlers that take the frame: fork and clone need s0-s8 in it, for the child's copy. */
NESTED(sys_fork, 0, sp)
	SAVE_STATIC
	move	a0, sp
	j	_sys_fork
	END(sys_fork)

NESTED(sys_clone, 0, sp)
	SAVE_STATIC
	move	a0, sp
	j	_sys_clone
	END(sys_clone)

/* execve: a new program leaves through the full return path, every register taken from the
   frame the loader filled (v0 and a3 are already 0 there, the converted result); a traced
   one makes its exit stop first, as every traced call does, and only then the stop of its
   SIGTRAP. A failure returns to the dispatch with s0-s8 as they came. */
NESTED(sys_execve, 0, sp)
	SAVE_STATIC
	move	s0, ra
	move	a0, sp
	jal	_sys_execve
	bnez	v0, 1f
	lw	t0, TASK_PTRACE(gp)
	andi	t0, PT_TRACESYS
	beqz	t0, 2f
	jal	syscall_trace
2:	j	ret_from_sys_call
1:	move	ra, s0
	lw	s0, PT_R16(sp)
	jr	ra
	END(sys_execve)

/* The signal calls that take the frame. sigsuspend needs s0-s8 in it for the handler's
   sigcontext; the two returns need them there as well, since they leave through the full
   return path with every register taken from the frame they restore. */
NESTED(sys_sigsuspend, 0, sp)
	SAVE_STATIC
	move	a0, sp
	j	_sys_sigsuspend
	END(sys_sigsuspend)

NESTED(sys_rt_sigsuspend, 0, sp)
	SAVE_STATIC
	move	a0, sp
	j	_sys_rt_sigsuspend
	END(sys_rt_sigsuspend)

NESTED(sys_sigaltstack, 0, sp)
	move	a0, sp
	j	_sys_sigaltstack
	END(sys_sigaltstack)

NESTED(sys_sigreturn, 0, sp)
	SAVE_STATIC
	move	a0, sp
	jal	_sys_sigreturn
	j	ret_from_sys_call
	END(sys_sigreturn)

NESTED(sys_rt_sigreturn, 0, sp)
	SAVE_STATIC
	move	a0, sp
	jal	_sys_rt_sigreturn
	j	ret_from_sys_call
	END(sys_rt_sigreturn)

NESTED(sys_pipe, 0, sp)
	move	a0, sp
	j	_sys_pipe
	END(sys_pipe)

/*
 * sysmips(command, a, b, c): the atomic set (2001) is served here, everything else by
 * _sys_sysmips. The atomic set makes the page present and writable through do_page_fault,
 * then replaces the word with interrupts masked: no other task runs between the read and the
 * write. Its result (the old word) goes straight into the frame, bypassing the conversion.
 */
NESTED(sys_sysmips, 32, sp)
	li	t0, 2001
	beq	a0, t0, 1f
	j	_sys_sysmips
1:	andi	t0, a1, 3
	bnez	t0, 8f
	addiu	t0, a1, 4			/* the word must lie below 0x80000000 */
	or	t0, a1
	bltz	t0, 9f
	addiu	sp, -32
	sw	ra, 28(sp)
	sw	a1, 16(sp)
	sw	a2, 20(sp)
	addiu	a0, sp, 32			/* the frame */
	li	a1, 1				/* write */
	lw	a2, 16(sp)
	jal	do_page_fault
	lw	a1, 16(sp)
	lw	a2, 20(sp)
	lw	ra, 28(sp)
	addiu	sp, 32
	MASK_IRQS
1:	lw	v0, 0(a1)
	EX_ENTRY(1b, 7f)
2:	sw	a2, 0(a1)
	EX_ENTRY(2b, 7f)
	STI
	sw	v0, PT_R2(sp)
	sw	zero, PT_R7(sp)
	lw	t0, TASK_PTRACE(gp)
	andi	t0, PT_TRACESYS
	beqz	t0, o32_syscall_exit
	SAVE_STATIC
	jal	syscall_trace
	b	o32_syscall_exit
7:	STI
	li	v0, -ENOMEM
	jr	ra
8:	li	v0, -EINVAL
	jr	ra
9:	li	v0, -EFAULT
	jr	ra
	END(sys_sysmips)
