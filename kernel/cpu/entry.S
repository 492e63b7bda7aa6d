/*
 * The common return paths of the exception handlers: back to kernel mode at once, back to
 * user mode through the reschedule and signal checks, and the first return of a new task.
 *
 * The checks run with interrupts masked, so a wake-up that arrives between the test and the
 * eret is taken after it, and its own return path checks again. Pending work is looked at
 * once per return: after do_signal the return goes straight to the restore.
 *
 * All of it runs on a complete pt_regs frame at sp and may clobber every register the frame
 * holds (they are reloaded from it); gp is the current task.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>
#include <tavro/task.h>

	.text
	.set	reorder

/* A new task's first return (its saved ra): v0 is the task switched away from. */
NESTED(ret_from_fork, PT_SIZE, sp)
	move	a0, v0
	jal	schedule_tail
	lw	t0, TASK_PTRACE(gp)
	andi	t0, PT_TRACESYS
	beqz	t0, ret_from_sys_call
	jal	syscall_trace
	j	ret_from_sys_call
	END(ret_from_fork)

/* Counts an interrupt that no line claimed. */
NESTED(spurious_interrupt, PT_SIZE, sp)
	lui	t1, %hi(irq_err_count)
	lw	t0, %lo(irq_err_count)(t1)
	addiu	t0, 1
	sw	t0, %lo(irq_err_count)(t1)
	j	ret_from_irq
	END(spurious_interrupt)

NESTED(ret_from_exception, PT_SIZE, sp)
EXPORT(ret_from_irq)
	lw	t0, PT_STATUS(sp)
	andi	t0, KSU_USER
	beqz	t0, restore_all			/* to kernel mode: no checks */
EXPORT(ret_from_sys_call)
	MASK_IRQS
	lw	v0, TASK_NEED_RESCHED(gp)
	lw	v1, TASK_SIGPENDING(gp)
	bnez	v0, reschedule
	bnez	v1, signal_return
EXPORT(restore_all)
	.set	noat
	RESTORE_ALL_AND_RET
	.set	at

reschedule:
	jal	entry_schedule
	j	ret_from_sys_call

signal_return:
	UNMASK_IRQS
	move	a0, zero
	move	a1, sp
	jal	do_signal
	j	restore_all
	END(ret_from_exception)
