/*
 * The TLB refill handler (copied to 0x80000000 by r4k_tlb_init) and the fast handlers of the
 * TLB-invalid (load and store) and TLB-modified exceptions.
 *
 * The refill loads the even/odd pair of the faulting address from the page tables of
 * pgd_current, whatever they hold: a missing table (invalid_pte_table) or entry gives an
 * invalid TLB entry, and the access then raises the TLB-invalid exception, whose handler
 * decides. The fast handlers fix the page-table entry and the probed TLB slot when the entry
 * allows the access, and otherwise build a frame and call do_page_fault.
 *
 * The refill and the fast paths run at exception level and clobber only k0 and k1; the slow
 * paths clobber what any exception handler does (ret_from_exception reloads it).
 */
#include <asm/asm.h>
#include <asm/pgtable-bits.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder
	.set	noat

#include "refill.h"

	.align	5
NESTED(except_vec0_r4000, 0, sp)
	refill	3, 0
	END(except_vec0_r4000)

/*
 * k0 = the page-table entry of BadVAddr, k1 = its address; the TLB probed with the EntryHi
 * the exception left.
 */
	.macro	load_pte
	table_of_badvaddr
	mfc0	k0, CP0_BADVADDR
	nop
	srl	k0, k0, 10
	andi	k0, k0, 0xffc
	addu	k1, k1, k0
	lw	k0, 0(k1)
	tlbp
	nop
	.endm

	/* All of `bits` must be set in the entry, else the slow path; k0 reloaded. */
	.macro	pte_test bits, slow
	andi	k0, k0, \bits
	xori	k0, k0, \bits
	bnez	k0, \slow
	 nop
	lw	k0, 0(k1)
	.endm

	.macro	pte_set bits
	ori	k0, k0, \bits
	sw	k0, 0(k1)
	.endm

	/* Both entries of the pair into the probed slot. */
	.macro	pte_reload
	ori	k1, k1, 4
	xori	k1, k1, 4
	lw	k0, 0(k1)
	lw	k1, 4(k1)
	srl	k0, k0, _PTE_ENTRYLO_SHIFT
	mtc0	k0, CP0_ENTRYLO0
	srl	k1, k1, _PTE_ENTRYLO_SHIFT
	mtc0	k1, CP0_ENTRYLO1
	nop
	tlbwi
	nop
	nop
	nop
	ERET
	.endm

	/* A full frame, interrupts on, do_page_fault (frame, write, BadVAddr). */
	.macro	slow_path write
	SAVE_ALL
	mfc0	a2, CP0_BADVADDR
	nop
	sw	a2, PT_BVADDR(sp)
	STI
	li	a1, \write
	jal	do_page_fault
	 move	a0, sp
	j	ret_from_exception
	 nop
	.endm

	.align	5
NESTED(handle_tlbl, PT_SIZE, sp)
	load_pte
	pte_test (_PAGE_PRESENT | _PAGE_READ), nopage_tlbl
	pte_set	(_PAGE_VALID | _PAGE_ACCESSED)
	pte_reload
nopage_tlbl:
	slow_path 0
	END(handle_tlbl)

	.align	5
NESTED(handle_tlbs, PT_SIZE, sp)
	load_pte
	pte_test (_PAGE_PRESENT | _PAGE_WRITE), nopage_tlbs
	pte_set	(_PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY)
	pte_reload
nopage_tlbs:
	slow_path 1
	END(handle_tlbs)

	.align	5
NESTED(handle_mod, PT_SIZE, sp)
	load_pte
	pte_test _PAGE_WRITE, nowrite_mod
	pte_set	(_PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY)
	pte_reload
nowrite_mod:
	slow_path 1
	END(handle_mod)
