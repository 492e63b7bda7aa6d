/*
 * The exception entry's building blocks (assembly only): the stack choice and the partial,
 * full and static saves of the pt_regs frame, the three mode changes, and the restores.
 *
 * Stack choice: Status.CU0 set means the exception came from kernel mode (the kernel always
 * runs with CU0, user programs never), and the frame goes below the interrupted sp; otherwise
 * it goes below kernelsp, the top of the current task's kernel stack. Only k0 and k1 are used
 * until the old sp is stored.
 *
 * Clobbers: SAVE_SOME k0, k1, v1 (after saving it; it leaves the EPC there) and sets gp to
 * the current task (the stack pointer with its low 13 bits cleared); SAVE_TEMP v1; CLI, STI,
 * STI_NOWAIT, KMODE t0, t1; MASK_IRQS, MASK_IRQS_NOWAIT, UNMASK_IRQS t0 (the masking ones
 * leave the new Status there); RESTORE_SOME t0, v0, v1 before reloading them. The others
 * change nothing but the frame or the registers they reload.
 *
 * A Status write is given three instructions to take effect. The _NOWAIT forms leave that wait to
 * the caller, who fills it with instructions that neither need the new state nor mind an
 * interrupt taken before or after them; after MASK_IRQS_NOWAIT nothing that an interrupt
 * changes may be read until the wait is over.
 */
#pragma once

#include <asm/asm.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/regdef.h>

#ifdef __ASSEMBLER__

	.macro	SAVE_AT
	.set	push
	.set	noat
	sw	$1, PT_R1(sp)
	.set	pop
	.endm

	.macro	SAVE_TEMP
	mfhi	v1
	sw	$8, PT_R8(sp)
	sw	$9, PT_R9(sp)
	sw	v1, PT_HI(sp)
	mflo	v1
	sw	$10, PT_R10(sp)
	sw	$11, PT_R11(sp)
	sw	v1, PT_LO(sp)
	sw	$12, PT_R12(sp)
	sw	$13, PT_R13(sp)
	sw	$14, PT_R14(sp)
	sw	$15, PT_R15(sp)
	sw	$24, PT_R24(sp)
	.endm

	.macro	SAVE_STATIC
	sw	$16, PT_R16(sp)
	sw	$17, PT_R17(sp)
	sw	$18, PT_R18(sp)
	sw	$19, PT_R19(sp)
	sw	$20, PT_R20(sp)
	sw	$21, PT_R21(sp)
	sw	$22, PT_R22(sp)
	sw	$23, PT_R23(sp)
	sw	$30, PT_R30(sp)
	.endm

	/* Stack choice and partial save. */
	.macro	SAVE_SOME
	.set	push
	.set	noat
	.set	noreorder
	mfc0	k0, CP0_STATUS
	sll	k0, 3			/* CU0 to the sign bit */
	bltz	k0, 8f
	 move	k1, sp
	/* From user mode: the task's kernel stack. */
	lui	k1, %hi(kernelsp)
	lw	k1, %lo(kernelsp)(k1)
8:	move	k0, sp
	subu	sp, k1, PT_SIZE
	sw	k0, PT_R29(sp)
	sw	$3, PT_R3(sp)
	sw	$0, PT_R0(sp)
	mfc0	v1, CP0_STATUS
	sw	$2, PT_R2(sp)
	sw	v1, PT_STATUS(sp)
	sw	$4, PT_R4(sp)
	mfc0	v1, CP0_CAUSE
	sw	$5, PT_R5(sp)
	sw	v1, PT_CAUSE(sp)
	sw	$6, PT_R6(sp)
	mfc0	v1, CP0_EPC
	sw	$7, PT_R7(sp)
	sw	v1, PT_EPC(sp)
	sw	$25, PT_R25(sp)
	sw	$28, PT_R28(sp)
	sw	$31, PT_R31(sp)
	ori	$28, sp, 0x1fff
	xori	$28, 0x1fff
	.set	pop
	.endm

	.macro	SAVE_ALL
	SAVE_SOME
	SAVE_AT
	SAVE_TEMP
	SAVE_STATIC
	.endm

	/* Mode changes after the save: kernel mode, CU0, exception level clear. */
	.macro	CLI			/* interrupts off */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | ST0_MODE | ST0_IE
	or	t0, t1
	xori	t0, ST0_MODE | ST0_IE
	mtc0	t0, CP0_STATUS
	nop
	nop
	nop
	.endm

	.macro	STI_NOWAIT		/* interrupts on, the wait left to the caller */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | ST0_MODE | ST0_IE
	or	t0, t1
	xori	t0, ST0_MODE
	mtc0	t0, CP0_STATUS
	.endm

	.macro	STI			/* interrupts on */
	STI_NOWAIT
	nop
	nop
	nop
	.endm

	/* Interrupts masked or unmasked, everything else kept (after a mode change). */
	.macro	MASK_IRQS_NOWAIT
	mfc0	t0, CP0_STATUS
	ori	t0, ST0_IE
	xori	t0, ST0_IE
	mtc0	t0, CP0_STATUS
	.endm

	.macro	MASK_IRQS
	MASK_IRQS_NOWAIT
	nop
	nop
	nop
	.endm

	.macro	UNMASK_IRQS
	mfc0	t0, CP0_STATUS
	ori	t0, ST0_IE
	mtc0	t0, CP0_STATUS
	nop
	nop
	nop
	.endm

	.macro	KMODE			/* interrupt state of the interrupted code */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | ST0_MODE
	or	t0, t1
	xori	t0, ST0_MODE
	mtc0	t0, CP0_STATUS
	nop
	nop
	nop
	.endm

	.macro	RESTORE_AT
	.set	push
	.set	noat
	lw	$1, PT_R1(sp)
	.set	pop
	.endm

	.macro	RESTORE_TEMP
	lw	$24, PT_LO(sp)
	lw	$8, PT_R8(sp)
	lw	$9, PT_R9(sp)
	mtlo	$24
	lw	$24, PT_HI(sp)
	lw	$10, PT_R10(sp)
	lw	$11, PT_R11(sp)
	mthi	$24
	lw	$12, PT_R12(sp)
	lw	$13, PT_R13(sp)
	lw	$14, PT_R14(sp)
	lw	$15, PT_R15(sp)
	lw	$24, PT_R24(sp)
	.endm

	.macro	RESTORE_STATIC
	lw	$16, PT_R16(sp)
	lw	$17, PT_R17(sp)
	lw	$18, PT_R18(sp)
	lw	$19, PT_R19(sp)
	lw	$20, PT_R20(sp)
	lw	$21, PT_R21(sp)
	lw	$22, PT_R22(sp)
	lw	$23, PT_R23(sp)
	lw	$30, PT_R30(sp)
	.endm

	/*
	 * Interrupts masked and kernel mode first; then Status from the frame (EXL set, so
	 * nothing interrupts until the eret) with the interrupt-mask bits in effect now, so
	 * that masks changed in the kernel survive; then EPC and the registers of the
	 * partial save except sp.
	 */
	.macro	RESTORE_SOME
	.set	push
	.set	noreorder
	mfc0	t0, CP0_STATUS
	ori	t0, ST0_MODE | ST0_IE
	xori	t0, ST0_MODE | ST0_IE
	mtc0	t0, CP0_STATUS
	li	v1, ST0_IM
	and	t0, v1
	lw	v0, PT_STATUS(sp)
	nor	v1, $0, v1
	and	v0, v1
	or	v0, t0
	mtc0	v0, CP0_STATUS
	lw	v1, PT_EPC(sp)
	mtc0	v1, CP0_EPC
	lw	$31, PT_R31(sp)
	lw	$28, PT_R28(sp)
	lw	$25, PT_R25(sp)
	lw	$7, PT_R7(sp)
	lw	$6, PT_R6(sp)
	lw	$5, PT_R5(sp)
	lw	$4, PT_R4(sp)
	lw	$3, PT_R3(sp)
	lw	$2, PT_R2(sp)
	.set	pop
	.endm

	.macro	RESTORE_SP_AND_RET
	.set	push
	.set	noreorder
	lw	sp, PT_R29(sp)
	nop
	ERET
	.set	pop
	.endm

	/* RESTORE_SOME first: it uses t0 as scratch. */
	.macro	RESTORE_ALL_AND_RET
	RESTORE_SOME
	RESTORE_TEMP
	RESTORE_STATIC
	RESTORE_AT
	RESTORE_SP_AND_RET
	.endm

#endif
