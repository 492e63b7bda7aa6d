/*
 * resume(prev, next): the context switch, called by schedule with interrupts masked. Saves
 * prev's Status and callee-saved registers in its thread record, makes next the current task,
 * loads next's registers and kernel stack, and returns prev in next's context, with interrupts
 * unmasked: to where next last called resume, or to ret_from_fork for a task that never ran.
 * Clobbers t0-t2, v0 and, by design, gp, sp, s0-s8 and ra (they become next's).
 */
#include <asm/asm.h>
#include <asm/mipsregs.h>
#include <asm/regdef.h>
#include <tavro/sched.h>

#define T(field) (TASK_THREAD + THREAD_##field)

	.text
	.set	noreorder
LEAF(resume)
	/* An emulated store-conditional after the switch must fail. */
	lui	t0, %hi(ll_bit)
	sw	zero, %lo(ll_bit)(t0)

	mfc0	t1, CP0_STATUS
	sw	t1, T(STATUS)(a0)
	sw	s0, T(REG16) + 0(a0)
	sw	s1, T(REG16) + 4(a0)
	sw	s2, T(REG16) + 8(a0)
	sw	s3, T(REG16) + 12(a0)
	sw	s4, T(REG16) + 16(a0)
	sw	s5, T(REG16) + 20(a0)
	sw	s6, T(REG16) + 24(a0)
	sw	s7, T(REG16) + 28(a0)
	sw	sp, T(REG29)(a0)
	sw	fp, T(REG30)(a0)
	sw	ra, T(REG31)(a0)

	/*
	 * gp, sp and kernelsp first: next's Status, written next, may unmask, and an interrupt
	 * then runs on next's stack. The interrupt saves and restores every other register, so
	 * the rest of next's registers load after the write and cover its hazard.
	 */
	move	gp, a1
	lw	sp, T(REG29)(a1)
	/* The stack an exception from user mode starts on. */
	addiu	t0, a1, KERNEL_STACK_TOP
	lui	t2, %hi(kernelsp)
	sw	t0, %lo(kernelsp)(t2)

	/*
	 * next's Status, but with the interrupt masks in force now: masks changed while next
	 * was switched out stay changed. IE is set: schedule ends unmasked whatever it was
	 * entered with, and this write is the one its end needed (a task switched out in
	 * schedule saved IE clear; a new task starts unmasked like any return from schedule).
	 */
	lw	t0, T(STATUS)(a1)
	/* next's bits where the masks differ are flipped to the current ones. */
	xor	t2, t0, t1
	andi	t2, t2, ST0_IM
	xor	t0, t0, t2
	ori	t0, t0, ST0_IE
	mtc0	t0, CP0_STATUS
	lw	s0, T(REG16) + 0(a1)
	lw	s1, T(REG16) + 4(a1)
	lw	s2, T(REG16) + 8(a1)
	lw	s3, T(REG16) + 12(a1)
	lw	s4, T(REG16) + 16(a1)
	lw	s5, T(REG16) + 20(a1)
	lw	s6, T(REG16) + 24(a1)
	lw	s7, T(REG16) + 28(a1)
	lw	fp, T(REG30)(a1)
	lw	ra, T(REG31)(a1)
	jr	ra
	 move	v0, a0
	END(resume)
