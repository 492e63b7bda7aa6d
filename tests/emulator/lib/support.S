/* Support of the bare-metal test programs: start-up, exception vectors and the recording handler,
 * TAP output over the polled UART, TLB helpers. */
#include "support.h"
	.set	noat

	.section .text.entry, "ax"
	.globl	kernel_entry
	.globl	_start
_start:
kernel_entry:
	/* keep what the boot loader handed over for the programs that check it */
	lui	$k0, %hi(boot_state)
	addiu	$k0, $k0, %lo(boot_state)
	sw	$a0, 0($k0)
	sw	$a1, 4($k0)
	sw	$a2, 8($k0)
	sw	$a3, 12($k0)
	mfc0	$k1, C0_STATUS
	sw	$k1, 16($k0)
	mfc0	$k1, C0_CAUSE
	sw	$k1, 20($k0)
	lui	$sp, %hi(stack_top)
	addiu	$sp, $sp, %lo(stack_top)
	jal	install_vectors
	nop
	jal	tlb_clear
	nop
	SET_STATUS 0
	jal	test_main
	nop
	j	tap_done
	nop

	.text
/* tap_done: prints the plan "1..N" and restarts. */
	.globl	tap_done
tap_done:
	lui	$t0, %hi(tap_count)
	lw	$s0, %lo(tap_count)($t0)
	la	$a0, s_plan
	jal	puts
	nop
	jal	putdec
	move	$a0, $s0
	jal	putc
	li	$a0, '\n'
	.globl	restart
restart:
	li	$t0, RESET_VECTOR
	jr	$t0
	nop

/* tap_check(a0 actual, a1 expected, a2 name): ok when a0 == a1.
 * tap_range(a0 actual, a1 low, a2 name, a3 high): ok when low <= a0 <= high (unsigned). */
	.globl	tap_check
	.globl	tap_range
tap_check:
	move	$a3, $a1
tap_range:
	addiu	$sp, $sp, -32
	sw	$ra, 28($sp)
	sw	$s0, 24($sp)
	sw	$s1, 20($sp)
	sw	$s2, 16($sp)
	sw	$s3, 12($sp)
	sw	$s4, 8($sp)
	sw	$s5, 4($sp)
	move	$s0, $a0
	move	$s1, $a1
	move	$s2, $a2
	move	$s4, $a3
	lui	$t0, %hi(tap_count)
	lw	$s3, %lo(tap_count)($t0)
	addiu	$s3, $s3, 1
	sw	$s3, %lo(tap_count)($t0)
	sltu	$s5, $s0, $s1		/* s5 = 1: out of range */
	sltu	$t0, $s4, $s0
	or	$s5, $s5, $t0
	la	$a0, s_ok
	beqz	$s5, 1f
	nop
	la	$a0, s_notok
1:	jal	puts
	nop
	jal	putdec
	move	$a0, $s3
	la	$a0, s_dash
	jal	puts
	nop
	jal	puts
	move	$a0, $s2
	beqz	$s5, 2f
	nop
	la	$a0, s_got
	jal	puts
	nop
	jal	puthex
	move	$a0, $s0
	la	$a0, s_expected
	jal	puts
	nop
	jal	puthex
	move	$a0, $s1
	beq	$s1, $s4, 2f
	nop
	la	$a0, s_to
	jal	puts
	nop
	jal	puthex
	move	$a0, $s4
2:	jal	putc
	li	$a0, '\n'
	lw	$ra, 28($sp)
	lw	$s0, 24($sp)
	lw	$s1, 20($sp)
	lw	$s2, 16($sp)
	lw	$s3, 12($sp)
	lw	$s4, 8($sp)
	lw	$s5, 4($sp)
	jr	$ra
	addiu	$sp, $sp, 32

#include "putc_uart.S"

/* puts(a0): a NUL-terminated string. Clobbers t0-t3, a0. */
	.globl	puts
puts:
	move	$t3, $ra
	move	$t2, $a0
1:	lbu	$a0, 0($t2)
	beqz	$a0, 2f
	nop
	jal	putc
	addiu	$t2, $t2, 1
	b	1b
	nop
2:	jr	$t3
	nop

#include "puthex.S"

/* putdec(a0): unsigned decimal. Clobbers t0-t6, a0. */
	.globl	putdec
putdec:
	move	$t5, $ra
	lui	$t6, %hi(dec_buf + 11)
	addiu	$t6, $t6, %lo(dec_buf + 11)
	sb	$zero, 0($t6)
	li	$t1, 10
1:	divu	$zero, $a0, $t1
	mfhi	$t2
	mflo	$a0
	addiu	$t2, $t2, '0'
	addiu	$t6, $t6, -1
	bnez	$a0, 1b
	sb	$t2, 0($t6)
	jal	puts
	move	$a0, $t6
	jr	$t5
	nop

/* wait_for(a0 reader, a1 mask, a2 want, a3 the reader's argument): calls the reader (v0 = the
 * value; it may use t0 and t1) until (v0 & mask) == want, at most 20000000 times.
 * v0 = 1 when that happened, else 0. */
	.globl	wait_for
wait_for:
	move	$t9, $ra
	li	$t8, 20000000
1:	jalr	$a0
	nop
	and	$v0, $v0, $a1
	beq	$v0, $a2, 2f
	addiu	$t8, $t8, -1
	bnez	$t8, 1b
	nop
	jr	$t9
	li	$v0, 0
2:	jr	$t9
	li	$v0, 1

/* readers for wait_for */
	.globl	read_cause
read_cause:
	mfc0	$v0, C0_CAUSE
	jr	$ra
	nop
	.globl	read16
read16:
	jr	$ra
	lhu	$v0, 0($a3)
	.globl	read_bytes2		/* bytes a3[0] | a3[1] << 8 */
read_bytes2:
	lbu	$v0, 0($a3)
	lbu	$t0, 1($a3)
	sll	$t0, $t0, 8
	jr	$ra
	or	$v0, $v0, $t0

/* tlb_set(a0 index, a1 EntryHi, a2 EntryLo0, a3 EntryLo1): writes one entry of 4 KiB pages. */
	.globl	tlb_set
tlb_set:
	li	$t0, PAGEMASK_4K
	mtc0	$t0, C0_PAGEMASK
	mtc0	$a1, C0_ENTRYHI
	mtc0	$a2, C0_ENTRYLO0
	mtc0	$a3, C0_ENTRYLO1
	mtc0	$a0, C0_INDEX
	nop
	nop
	tlbwi
	nop
	nop
	jr	$ra
	nop

/* tlb_clear: every entry gets a distinct KSEG0 VPN2 (never matches) and invalid pages; Wired 0. */
	.globl	tlb_clear
tlb_clear:
	move	$t9, $ra
	SETC0	$zero, C0_WIRED
	li	$t8, 31
1:	sll	$a1, $t8, 13
	li	$t0, 0x80000000
	or	$a1, $a1, $t0
	move	$a0, $t8
	move	$a2, $zero
	jal	tlb_set
	move	$a3, $zero
	bnez	$t8, 1b
	addiu	$t8, $t8, -1
	SETC0	$zero, C0_ENTRYHI
	jr	$t9
	nop

/* enter_user(a0 address): continues at a0 in user mode with interrupts disabled. */
	.globl	enter_user
enter_user:
	mfc0	$t0, C0_STATUS
	li	$t1, ~(ST_IE | 0x18)
	and	$t0, $t0, $t1
	ori	$t0, $t0, ST_EXL | ST_KSU_USER
	SETC0	$t0, C0_STATUS
	SETC0	$a0, C0_EPC
	eret

/* install_vectors: the refill (0x80000000) and general (0x80000180) vectors. */
install_vectors:
	move	$t9, $ra
	la	$t0, vec_refill
	li	$t1, 0x80000000
	jal	copy_vector
	nop
	la	$t0, vec_general
	li	$t1, 0x80000180
	jal	copy_vector
	nop
	jr	$t9
	nop
copy_vector:
	lw	$t2, 0($t0)
	lw	$t3, 4($t0)
	lw	$t4, 8($t0)
	sw	$t2, 0($t1)
	sw	$t3, 4($t1)
	sw	$t4, 8($t1)
	cache	HIT_WRITEBACK_INV_D, 0($t1)
	cache	HIT_INVALIDATE_I, 0($t1)
	jr	$ra
	nop

/* vector bodies, copied: the first instruction reads Count */
vec_refill:
	mfc0	$k1, C0_COUNT
	j	exc_refill
	nop
vec_general:
	mfc0	$k1, C0_COUNT
	j	exc_general
	nop

exc_refill:
	lui	$k0, %hi(exc_rec)
	addiu	$k0, $k0, %lo(exc_rec)
	sw	$k1, REC_COUNT($k0)
	b	exc_common
	li	$k1, 0
exc_general:
	lui	$k0, %hi(exc_rec)
	addiu	$k0, $k0, %lo(exc_rec)
	sw	$k1, REC_COUNT($k0)
	li	$k1, 0x180
exc_common:
	sw	$k1, REC_VECTOR($k0)
	mfc0	$k1, C0_CAUSE
	sw	$k1, REC_CAUSE($k0)
	mfc0	$k1, C0_EPC
	sw	$k1, REC_EPC($k0)
	mfc0	$k1, C0_BADVADDR
	sw	$k1, REC_BADVADDR($k0)
	mfc0	$k1, C0_STATUS
	sw	$k1, REC_STATUS($k0)
	mfc0	$k1, C0_CONTEXT
	sw	$k1, REC_CONTEXT($k0)
	mfc0	$k1, C0_ENTRYHI
	sw	$k1, REC_ENTRYHI($k0)
	lw	$k1, REC_TAKEN($k0)
	addiu	$k1, $k1, 1
	sw	$k1, REC_TAKEN($k0)
	lw	$k1, REC_RESUME($k0)
	beqz	$k1, exc_unexpected
	sw	$zero, REC_RESUME($k0)
	addiu	$k1, $k1, -1
	bnez	$k1, 1f
	addiu	$k1, $k1, 1
	/* an interrupt: back to EPC with IE off so that the source can be dealt with */
	mfc0	$k1, C0_STATUS
	ori	$k1, $k1, ST_IE
	xori	$k1, $k1, ST_IE
	mtc0	$k1, C0_STATUS
	nop
	nop
	eret
	/* back to the armed address in kernel mode */
1:	mtc0	$k1, C0_EPC
	mfc0	$k1, C0_STATUS
	ori	$k1, $k1, 0x18
	xori	$k1, $k1, 0x18
	mtc0	$k1, C0_STATUS
	nop
	nop
	eret

exc_unexpected:
	lui	$sp, %hi(stack_top)
	addiu	$sp, $sp, %lo(stack_top)
	la	$s0, bail_fields
1:	lw	$a0, 0($s0)		/* text, then the record field's offset */
	jal	puts
	nop
	lw	$t0, 4($s0)
	la	$t1, exc_rec
	addu	$t0, $t0, $t1
	jal	puthex
	lw	$a0, 0($t0)
	addiu	$s0, $s0, 8
	lw	$t0, 0($s0)
	bnez	$t0, 1b
	nop
	jal	putc
	li	$a0, '\n'
	b	restart
	nop

	.section .rodata.tap, "a"
s_ok:		.asciz	"ok "
s_notok:	.asciz	"not ok "
s_dash:		.asciz	" - "
s_got:		.asciz	"\n# got 0x"
s_expected:	.asciz	", expected 0x"
s_to:		.asciz	" to 0x"
s_plan:		.asciz	"1.."
s_bail:		.asciz	"Bail out! unexpected exception: Cause 0x"
s_epc:		.asciz	" EPC 0x"
s_badvaddr:	.asciz	" BadVAddr 0x"
	.align	2
bail_fields:
	.word	s_bail, REC_CAUSE, s_epc, REC_EPC, s_badvaddr, REC_BADVADDR, 0

	.data
	.align	2
	.globl	exc_rec
exc_rec:	.space	40
	.globl	boot_state
boot_state:	.space	24	/* a0, a1, a2, a3, Status, Cause at entry */
tap_count:	.word	0
dec_buf:	.space	12

	.bss
	.align	3
	.space	8192
stack_top:
