/* Helpers for the front end's test programs: bare-metal, linked at 0x80001000, entered in
 * kernel mode with BEV = 1. Registers: s7 holds the UART base after UART_INIT. */
	.set	noreorder

#define UART		0xAA008680
#define RESET_VECTOR	0xBFC00000
#define C0_COUNT	$9
#define C0_COMPARE	$11
#define C0_STATUS	$12
#define C0_EPC		$14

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
	li	$t0, 0x10008001
	mtc0	$t0, C0_STATUS
	b	96f
	nop
95:	mfc0	$k0, C0_COUNT
	addiu	$k0, 2000
	mtc0	$k0, C0_COMPARE
	.word	0x42000018		/* eret */
96:
	.endm
