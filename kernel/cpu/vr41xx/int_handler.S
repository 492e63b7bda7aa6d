/*
 * The interrupt exception (code 0) of the VR41xx: save the complete frame, leave exception
 * level with interrupts still masked, and hand the raised and unmasked lines to
 * vr41xx_irq_dispatch, which serves exactly one of them; any further pending line raises the
 * exception again after the return. Nothing pending at all goes to the spurious exit.
 *
 * Clobbers every register the frame holds (the common return reloads them) and k0, k1.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

	.text
	.set	reorder

	.align	5
NESTED(vr41xx_handle_interrupt, PT_SIZE, sp)
	SAVE_ALL
	CLI
	mfc0	t0, CP0_CAUSE
	mfc0	t1, CP0_STATUS
	and	a0, t0, t1
	andi	a0, ST0_IM
	move	a1, sp
	jal	vr41xx_irq_dispatch
	beqz	v0, spurious_interrupt
	j	ret_from_irq
	END(vr41xx_handle_interrupt)
