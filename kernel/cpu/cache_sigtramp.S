/*
 * The cache operations of the signal-trampoline flush (address a0, a user address): write
 * back the data line and invalidate the instruction line that hold it. A TLB fault on the
 * address skips the operation (its continuation is the next instruction) instead of raising
 * an oops. (other/r4600.S has the R4600 revision that drains the write buffer first.)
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
