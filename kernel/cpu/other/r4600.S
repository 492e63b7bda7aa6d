/*
 * The R4600 class's assembly variants: the TLB refills of the R4600 and the Nevada (Context
 * counted in 4 KiB units, more hazard padding), which r4k_tlb_init copies to 0x80000000 by
 * processor type, and the signal-trampoline cache operations of the revision that first drains
 * the write buffer with an uncached read. The device's processor runs none of them.
 */
#include <asm/asm.h>
#include <asm/pgtable-bits.h>
#include <asm/cacheops.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder
	.set	noat

#include "../refill.h"

	.align	5
NESTED(except_vec0_r4600, 0, sp)
	refill	1, 1
	END(except_vec0_r4600)

	.align	5
NESTED(except_vec0_nevada, 0, sp)
	refill	1, 1
	END(except_vec0_nevada)

	.set	at
	.set	mips3

LEAF(r4600v20k_sigtramp_ops)
	lui	t0, 0xa000
	lw	t0, 0(t0)
	b	r4k_sigtramp_ops
	 nop
	END(r4600v20k_sigtramp_ops)
