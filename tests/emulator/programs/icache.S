/* Instruction-cache staleness. A routine in RAM returns a number; its first instruction is then
 * rewritten. With --strict-icache the old instruction keeps running until an instruction-cache
 * invalidate covers its line (hit, or index with another address of the same index); without it,
 * memory is coherent. Uncached fetches (KSEG1, or KSEG0 while Config.K0 is 2) always read memory.
 * @strict: no
 * @variant: strict -DSTRICT=1 -- --strict-icache
 * @variant: coherent -DSTRICT=0
 */
#include "support.h"

#define LI_V0(n)	(0x24020000 | (n))	/* addiu v0, zero, n */
#if STRICT
#define OLD(old, new)	old
#else
#define OLD(old, new)	new
#endif

/* PATCH n: store "li v0, n" over the routine's first instruction */
	.macro	PATCH n
	li	$t0, LI_V0(\n)
	sw	$t0, 0($s0)
	.endm

	.macro	CALL_CHECK want, name
	jalr	$s0
	li	$v0, 0
	CHECK	$v0, \want, "\name"
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	la	$s0, routine
	CALL_CHECK 1, "the routine runs"
	PATCH	2
	CALL_CHECK OLD(1, 2), "rewritten, no invalidate"
	cache	HIT_INVALIDATE_I, 16($s0)
	CALL_CHECK OLD(1, 2), "rewritten, the next line invalidated"
	cache	HIT_WRITEBACK_INV_D, 0($s0)
	CALL_CHECK OLD(1, 2), "rewritten, data cache written back"
	cache	HIT_INVALIDATE_I, 0($s0)
	CALL_CHECK 2, "Hit_Invalidate_I takes the new instruction"
	PATCH	3
	CALL_CHECK OLD(2, 3), "rewritten again, no invalidate"
	li	$t0, 0x3FF0			/* same index, other tag: 16 KiB away */
	and	$t0, $s0, $t0
	li	$t1, 0x80004000
	or	$t0, $t0, $t1
	beq	$t0, $s0, 1f
	nop
	cache	INDEX_INVALIDATE_I, 0($t0)
	b	2f
	nop
1:	cache	INDEX_INVALIDATE_I, 0x4000($t0)
2:	CALL_CHECK 3, "Index_Invalidate_I of the same index takes the new instruction"
	/* uncached fetches read memory whatever the mode: KSEG1, and KSEG0 with Config.K0 = 2 */
	PATCH	4
	li	$t0, 0x20000000
	or	$s1, $s0, $t0
	jalr	$s1
	li	$v0, 0
	CHECK	$v0, 4, "a KSEG1 fetch takes the new instruction"
	CALL_CHECK OLD(3, 4), "the KSEG0 fetch still does not"
	PATCH	5
	jalr	$s1
	li	$v0, 0
	CHECK	$v0, 5, "a KSEG1 fetch takes a second new instruction"
	mfc0	$s2, C0_CONFIG
	li	$t0, ~7
	and	$t0, $s2, $t0
	ori	$t0, $t0, 2
	SETC0	$t0, C0_CONFIG
	CALL_CHECK 5, "with Config.K0 = 2 a KSEG0 fetch takes the new instruction"
	PATCH	6
	CALL_CHECK 6, "with Config.K0 = 2 a KSEG0 fetch sees every store"
	SETC0	$s2, C0_CONFIG
	jr	$s7
	nop

	.data
	.align	4
routine:
	li	$v0, 1
	jr	$ra
	nop
	nop
	.space	16				/* the next line */
