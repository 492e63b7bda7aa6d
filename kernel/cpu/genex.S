/*
 * The exception vectors trap_init copies into the first kilobyte of KSEG0, and the handlers
 * of the table exception_handlers that save a complete frame and call a C routine.
 *
 * The vectors run at exception level with only k0 and k1 free (they clobber both and nothing
 * else); they are position-independent copies, so they reach the rest of the kernel through
 * absolute jumps only. The handlers clobber every register the frame holds (ret_from_exception
 * reloads them) and k0, k1.
 */
#include <asm/asm.h>
#include <asm/cacheops.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder
	.set	noat

/* General exception (+0x180): through exception_handlers by Cause bits 2-6. */
NESTED(except_vec3_generic, 0, sp)
	mfc0	k1, CP0_CAUSE
	lui	k0, %hi(exception_handlers)
	andi	k1, k1, 0x7c
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)	/* loads interlock: no delay to wait */
	jr	k0
	 nop
	END(except_vec3_generic)

/* +0x080, the 64-bit refill slot: never entered while everything runs in 32-bit mode. */
NESTED(except_vec1_generic, 0, sp)
	lui	k0, %hi(except_vec1_panic)
	addiu	k0, %lo(except_vec1_panic)
	jr	k0
	 nop
	END(except_vec1_generic)

/* +0x100, cache error: KSEG0 uncached from here on, then report. */
NESTED(except_vec2_generic, 0, sp)
	mfc0	k0, CP0_CONFIG
	li	k1, ~CONF_CM_CMASK
	and	k0, k0, k1
	ori	k0, k0, CONF_CM_UNCACHED
	mtc0	k0, CP0_CONFIG
	nop
	nop
	nop
	lui	k0, %hi(cache_parity_error)
	addiu	k0, %lo(cache_parity_error)
	jr	k0
	 nop
	END(except_vec2_generic)

/* +0x200, the dedicated interrupt vector: a branch to itself until code 0 gets a handler. */
NESTED(except_vec4, 0, sp)
1:	b	1b
	 nop
	END(except_vec4)

/*
 * The handlers: complete frame, the mode change of the routine, the routine, the common
 * return. "ade" stores BadVAddr first and keeps the interrupt state; "fpe" passes the
 * floating-point status word as the second argument (0: this kernel never reads the unit,
 * the handler is installed only for processors whose floating-point exceptions arrive here).
 */
	.macro	__BUILD_clear_sti
	STI
	.endm
	.macro	__BUILD_clear_cli
	CLI
	.endm
	.macro	__BUILD_clear_kmode
	KMODE
	.endm
	.macro	__BUILD_clear_ade
	mfc0	t0, CP0_BADVADDR
	nop
	sw	t0, PT_BVADDR(sp)
	KMODE
	.endm
	.macro	__BUILD_clear_fpe
	STI
	move	a1, zero
	.endm

	.macro	BUILD_HANDLER exception handler clear
	.align	5
NESTED(handle_\exception, PT_SIZE, sp)
	SAVE_ALL
	__BUILD_clear_\clear
	move	a0, sp
	jal	do_\handler
	 nop
	j	ret_from_exception
	 nop
	END(handle_\exception)
	.endm

	BUILD_HANDLER adel ade ade		/* #4 */
	BUILD_HANDLER ades ade ade		/* #5 */
	BUILD_HANDLER ibe ibe cli		/* #6 */
	BUILD_HANDLER dbe dbe cli		/* #7 */
	BUILD_HANDLER bp bp sti			/* #9 */
	BUILD_HANDLER ri ri sti			/* #10 */

/*
 * #11, coprocessor unusable: every floating-point instruction of every program on this
 * processor without the unit, so its entry wastes nothing. The wait after the Status write is
 * filled with the argument, the return address (ret_from_exception, as for the others) and the
 * jump, which neither need interrupts on nor mind one taken around them, nor can fault.
 */
	.align	5
NESTED(handle_cpu, PT_SIZE, sp)
	SAVE_ALL
	STI_NOWAIT
	move	a0, sp
	lui	ra, %hi(ret_from_exception)
	j	do_cpu
	 addiu	ra, %lo(ret_from_exception)
	END(handle_cpu)

	BUILD_HANDLER ov ov sti			/* #12 */
	BUILD_HANDLER tr tr sti			/* #13 */
	BUILD_HANDLER fpe fpe fpe		/* #15 */
	BUILD_HANDLER watch watch sti		/* #23 */
	BUILD_HANDLER mcheck mcheck cli		/* #24 */
	BUILD_HANDLER reserved reserved sti	/* others */
