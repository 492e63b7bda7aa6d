/*
 * The general exception vector of processors with a secondary cache (the R4000SC and R4400SC
 * class), which raise the virtual-coherency exceptions, and the two handlers that serve them.
 * trap_init copies the vector over the generic one when the probe reports the exceptions; the
 * device's processor has none. Register use as in genex.S.
 */
#include <asm/asm.h>
#include <asm/cacheops.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder
	.set	noat

/*
 * The same with the virtual-coherency exceptions served in place: code 31 (data) stores a
 * zero tag into the primary data line of BadVAddr and writes back and invalidates the
 * secondary line; code 14 (instruction) only the secondary line.
 */
NESTED(except_vec3_r4000, 0, sp)
	mfc0	k1, CP0_CAUSE
	li	k0, 31 << 2
	andi	k1, k1, 0x7c
	beq	k1, k0, 1f
	 li	k0, 14 << 2
	beq	k1, k0, 2f
	 lui	k0, %hi(exception_handlers)
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	nop
	jr	k0
	 nop
1:	lui	k0, %hi(handle_vced)
	addiu	k0, %lo(handle_vced)
	jr	k0
	 nop
2:	lui	k0, %hi(handle_vcei)
	addiu	k0, %lo(handle_vcei)
	jr	k0
	 nop
	END(except_vec3_r4000)

	.macro	count_in counter
	lui	k0, %hi(\counter)
	lw	k1, %lo(\counter)(k0)
	nop
	addiu	k1, 1
	sw	k1, %lo(\counter)(k0)
	.endm

LEAF(handle_vced)
	mfc0	k0, CP0_BADVADDR
	li	k1, -4
	and	k0, k1
	mtc0	zero, CP0_TAGLO
	nop
	nop
	.set	push
	.set	mips3
	cache	Index_Store_Tag_D, (k0)
	cache	Hit_Writeback_Inv_SD, (k0)
	.set	pop
	count_in vced_count
	ERET
	END(handle_vced)

LEAF(handle_vcei)
	mfc0	k0, CP0_BADVADDR
	nop
	.set	push
	.set	mips3
	cache	Hit_Writeback_Inv_SD, (k0)
	.set	pop
	count_in vcei_count
	ERET
	END(handle_vcei)
