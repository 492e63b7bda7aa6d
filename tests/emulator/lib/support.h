/* Shared definitions and macros of the bare-metal test programs (see support.S).
 *
 * A program of programs/ defines test_main (called with jal after the vectors are installed, the TLB is
 * cleared and BEV is off, in kernel mode with interrupts disabled); when it returns, the TAP plan
 * is printed and the program restarts. State that must survive a CHECK lives in s0-s7: CHECK and the
 * other support routines clobber a0-a3, t0-t9, v0, v1 and ra.
 */
	.set	noreorder
	.set	arch=vr4120	/* for eret, cache and the MIPS III cases */

/* CP0 registers */
#define C0_INDEX	$0
#define C0_RANDOM	$1
#define C0_ENTRYLO0	$2
#define C0_ENTRYLO1	$3
#define C0_CONTEXT	$4
#define C0_PAGEMASK	$5
#define C0_WIRED	$6
#define C0_BADVADDR	$8
#define C0_COUNT	$9
#define C0_ENTRYHI	$10
#define C0_COMPARE	$11
#define C0_STATUS	$12
#define C0_CAUSE	$13
#define C0_EPC		$14
#define C0_PRID		$15
#define C0_CONFIG	$16
#define C0_TAGLO	$28
#define C0_TAGHI	$29
#define C0_ERROREPC	$30

/* Status */
#define ST_IE		0x00000001
#define ST_EXL		0x00000002
#define ST_ERL		0x00000004
#define ST_KSU_USER	0x00000010
#define ST_IM(n)	(1 << (8 + (n)))
#define ST_BEV		0x00400000
#define ST_CU0		0x10000000
#define ST_CU1		0x20000000

/* Cause */
#define CAUSE_BD	0x80000000
#define CAUSE_CE_MASK	0x30000000
#define CAUSE_CE(n)	((n) << 28)
#define CAUSE_IP(n)	(1 << (8 + (n)))
#define CAUSE_EXC_MASK	0x7c
#define EXC(code)	((code) << 2)
#define EXC_INT		0
#define EXC_MOD		1
#define EXC_TLBL	2
#define EXC_TLBS	3
#define EXC_ADEL	4
#define EXC_ADES	5
#define EXC_IBE		6
#define EXC_DBE		7
#define EXC_SYS		8
#define EXC_BP		9
#define EXC_RI		10
#define EXC_CPU		11
#define EXC_OV		12
#define EXC_TR		13

/* EntryLo: frame number in 1 KiB units from bit 6; page frames here are 4 KiB aligned */
#define PTE_G		0x01
#define PTE_V		0x02
#define PTE_D		0x04
#define PTE_CACHED	0x18
#define PTE(pa, flags)	((((pa) >> 10) << 6) | (flags))
#define PAGEMASK_4K	0x1800

/* cache operations: bits 0-1 the cache (0 instruction, 1 data), bits 2-4 the operation */
#define INDEX_INVALIDATE_I	0x00
#define HIT_INVALIDATE_I	0x10
#define HIT_INVALIDATE_D	0x11
#define HIT_WRITEBACK_INV_D	0x15

/* devices, through KSEG1 */
#define UART		0xAA008680	/* + 0 RBR/THR, 4 IER, 8 IIR, 0xC LCR, 0x14 LSR, 0x18 MSR */
#define BUTTONS		0xAA00A042	/* + 0 register A, + 1 register B */
#define PANEL		0xAA200000
#define BCU_CLKSPEED	0xAB000014
#define ICU1		0xAB000080	/* + 0 SYSINT1 status, + 0xC SYSINT1 mask, + 0x14 pin 0-15 mask */
#define ICU2		0xAB000200	/* + 0 SYSINT2 status, + 6 SYSINT2 mask, + 8 pin 16-31 mask */
#define GPIO		0xAB000100	/* + 8/0xA status, + 0xC/0xE enable */
#define RESET_VECTOR	0xBFC00000

/* the exception record filled by the handlers (support.S) */
#define REC_VECTOR	0	/* 0 for the refill vector, 0x180 for the general one */
#define REC_CAUSE	4
#define REC_EPC		8
#define REC_BADVADDR	12
#define REC_STATUS	16
#define REC_CONTEXT	20
#define REC_ENTRYHI	24
#define REC_TAKEN	28	/* exceptions taken since the last ARM_* */
#define REC_RESUME	32	/* 0: unexpected; 1: return to EPC with IE cleared; else address */
#define REC_COUNT	36	/* Count read by the vector's first instruction */

/* TAP_CALL "name": reports a0 (actual) against a1 (expected) through tap_check. */
	.macro	TAP_CALL name
	.pushsection .rodata.tap, "a"
9:	.asciz	"\name"
	.popsection
	lui	$a2, %hi(9b)
	jal	tap_check
	addiu	$a2, $a2, %lo(9b)
	.endm

/* CHECK reg, expected, "name": prints "ok N - name" when reg == expected, else "not ok". */
	.macro	CHECK reg, expected, name
	move	$a0, \reg
	la	$a1, \expected
	TAP_CALL "\name"
	.endm

/* CHECKM reg, mask, expected, "name": the same for (reg & mask). */
	.macro	CHECKM reg, mask, expected, name
	move	$v1, \reg
	li	$a3, \mask
	and	$a0, $v1, $a3
	la	$a1, \expected
	TAP_CALL "\name"
	.endm

/* CHECK_RANGE reg, low, high, "name": ok when low <= reg <= high (unsigned). */
	.macro	CHECK_RANGE reg, low, high, name
	move	$a0, \reg
	la	$a1, \low
	.pushsection .rodata.tap, "a"
9:	.asciz	"\name"
	.popsection
	la	$a2, 9b
	la	$a3, \high
	jal	tap_range
	nop
	.endm

/* CHECKR reg, reg2, "name": the same against a register. */
	.macro	CHECKR reg, reg2, name
	move	$v1, \reg2
	move	$a0, \reg
	move	$a1, $v1
	TAP_CALL "\name"
	.endm

/* REC reg, FIELD: load a field of the exception record. */
	.macro	REC reg, field
	lui	\reg, %hi(exc_rec + \field)
	lw	\reg, %lo(exc_rec + \field)(\reg)
	.endm

/* TRY code, "name", instruction...: runs the instruction with the handler armed. code -1: no
 * exception; else one exception with that code, BD clear, EPC at the instruction. */
	.macro	TRY code, name, insn:vararg
	ARM_EXC	8f
7:	\insn
8:	REC	$s6, REC_TAKEN
	.if	\code < 0
	CHECK	$s6, 0, "\name: no exception"
	.else
	CHECK	$s6, 1, "\name: exception"
	REC	$s6, REC_CAUSE
	CHECKM	$s6, CAUSE_BD | CAUSE_EXC_MASK, EXC(\code), "\name: code \code"
	REC	$s6, REC_EPC
	CHECK	$s6, 7b, "\name: EPC"
	.endif
	.endm

/* ARM_EXC label: the next exception returns to label (in kernel mode); REC_TAKEN is reset. */
	.macro	ARM_EXC label
	lui	$t0, %hi(exc_rec)
	addiu	$t0, $t0, %lo(exc_rec)
	lui	$t1, %hi(\label)
	addiu	$t1, $t1, %lo(\label)
	sw	$t1, REC_RESUME($t0)
	sw	$zero, REC_TAKEN($t0)
	.endm

/* ARM_INT: the next exception (an interrupt) returns to EPC with Status.IE cleared. */
	.macro	ARM_INT
	lui	$t0, %hi(exc_rec)
	addiu	$t0, $t0, %lo(exc_rec)
	li	$t1, 1
	sw	$t1, REC_RESUME($t0)
	sw	$zero, REC_TAKEN($t0)
	.endm

/* ARM_TIMER reg, ticks: ARM_INT, then Compare = reg = Count + ticks (clobbers t0). */
	.macro	ARM_TIMER reg, ticks
	ARM_INT
	mfc0	\reg, C0_COUNT
	li	$t0, \ticks
	addu	\reg, \reg, $t0
	SETC0	\reg, C0_COMPARE
	.endm

/* CHECK_TIMER_INT reg: the last exception was the timer interrupt, taken at Count = reg
 * (clobbers s2). */
	.macro	CHECK_TIMER_INT reg
	REC	$s2, REC_CAUSE
	CHECKM	$s2, CAUSE_EXC_MASK | CAUSE_IP(7), EXC(EXC_INT) | CAUSE_IP(7), "timer interrupt after the wait"
	REC	$s2, REC_COUNT
	CHECKR	$s2, \reg, "Count at the interrupt equals Compare"
	.endm

/* SETC0 reg, cp0reg: mtc0 followed by the hazard nops the core wants. */
	.macro	SETC0 reg, cp0
	mtc0	\reg, \cp0
	nop
	nop
	.endm

/* SET_STATUS value: Status = value (clobbers t0). */
	.macro	SET_STATUS value
	li	$t0, \value
	SETC0	$t0, C0_STATUS
	.endm

/* WAIT reader, argument, mask, want: s6 = 1 when (reader's value & mask) == want came within
 * 20000000 polls, else 0 (see wait_for). */
	.macro	WAIT reader, argument, mask, want
	la	$a0, \reader
	li	$a3, \argument
	li	$a1, \mask
	li	$a2, \want
	jal	wait_for
	nop
	move	$s6, $v0
	.endm

/* --- programs entered directly ----------------------------------------------------------------
 * The front end's programs (frontend/, run by cli_test.py) are linked without support.S: they
 * are entered at kernel_entry straight from the boot loader, in kernel mode with BEV = 1, and
 * use only the definitions above and these macros. */

/* PUTS label: send the NUL-terminated string at label (clobbers t0-t3). */
	.macro	PUTS label
	la	$t0, \label
	li	$t1, UART
91:	lbu	$t2, 0($t0)
	beqz	$t2, 93f
	nop
92:	lbu	$t3, 0x14($t1)
	andi	$t3, 0x20
	beqz	$t3, 92b
	nop
	sb	$t2, 0($t1)
	b	91b
	addiu	$t0, 1
93:
	.endm

/* RESTART: jump to the reset vector, which ends the run (exit status 10). */
	.macro	RESTART
	li	$t9, RESET_VECTOR
	jr	$t9
	nop
	.endm

/* TIMER_ON: a general exception vector that re-arms Compare 2000 counts ahead on every
 * interrupt, then BEV off, IM7 and IE on (clobbers t0-t4). */
	.macro	TIMER_ON
	la	$t0, 95f
	la	$t1, 96f
	li	$t2, 0x80000180
94:	lw	$t3, 0($t0)
	sw	$t3, 0($t2)
	addiu	$t0, 4
	bne	$t0, $t1, 94b
	addiu	$t2, 4
	mfc0	$t0, C0_COUNT
	addiu	$t0, 2000
	mtc0	$t0, C0_COMPARE
	li	$t0, ST_CU0 | ST_IM(7) | ST_IE
	mtc0	$t0, C0_STATUS
	b	96f
	nop
95:	mfc0	$k0, C0_COUNT
	addiu	$k0, 2000
	mtc0	$k0, C0_COMPARE
	eret
96:
	.endm
