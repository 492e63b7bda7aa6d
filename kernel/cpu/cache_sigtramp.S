/*
 * The cache operations of the signal-trampoline flush (address a0, a user address): write
 * back the data line and invalidate the instruction line that hold it. A TLB fault on the
 * address skips the operation (its continuation is the next instruction) instead of raising
 * an oops. r4600v20k_sigtramp_ops first drains the write buffer with an uncached read.
 * The caller masks interrupts. Clobbers t0.
 */
#include <asm/asm.h>
#include <asm/cacheops.h>
#include <asm/regdef.h>

	.text
	.set	noreorder
	.set	mips3

LEAF(r4k_sigtramp_ops)
1:	cache	Hit_Writeback_D, 0(a0)
2:	cache	Hit_Invalidate_I, 0(a0)
3:	jr	ra
	 nop
	EX_ENTRY(1b, 2b)
	EX_ENTRY(2b, 3b)
	END(r4k_sigtramp_ops)

LEAF(r4600v20k_sigtramp_ops)
	lui	t0, 0xa000
	lw	t0, 0(t0)
	b	r4k_sigtramp_ops
	 nop
	END(r4600v20k_sigtramp_ops)
