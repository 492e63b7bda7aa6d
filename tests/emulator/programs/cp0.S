/* CP0 registers that are plain or partly writable, eret, and the rate of Count. */
#include "support.h"

	.text
	.globl	test_main
test_main:
	move	$s7, $ra

	/* Status: FR, KX/SX/UX read back as written and change nothing */
	li	$t0, 0x040000E0
	SETC0	$t0, C0_STATUS
	mfc0	$s0, C0_STATUS
	CHECK	$s0, 0x040000E0, "Status FR, KX, SX, UX read back"
	SET_STATUS 0

	/* Cause: only IP0/IP1 are writable */
	mfc0	$t0, C0_COUNT
	addiu	$t0, $t0, -1
	SETC0	$t0, C0_COMPARE		/* far away: IP7 stays clear */
	li	$t0, 0xFFFFFFFF
	SETC0	$t0, C0_CAUSE
	mfc0	$s0, C0_CAUSE
	CHECK	$s0, CAUSE_IP(0) | CAUSE_IP(1), "Cause: IP0/IP1 writable, the rest not"
	SETC0	$zero, C0_CAUSE
	mfc0	$s0, C0_CAUSE
	CHECKM	$s0, 0xFF00, 0, "Cause IP0/IP1 clear again"

	/* plain registers */
	li	$t0, 0x12345678
	SETC0	$t0, C0_TAGLO
	li	$t0, 0x9ABCDEF0
	SETC0	$t0, C0_TAGHI
	li	$t0, 0x80012344
	SETC0	$t0, C0_ERROREPC
	mfc0	$s0, C0_TAGLO
	CHECK	$s0, 0x12345678, "TagLo"
	mfc0	$s0, C0_TAGHI
	CHECK	$s0, 0x9ABCDEF0, "TagHi"
	mfc0	$s0, C0_ERROREPC
	CHECK	$s0, 0x80012344, "ErrorEPC"
	li	$t0, 0x80054320
	SETC0	$t0, C0_EPC
	mfc0	$s0, C0_EPC
	CHECK	$s0, 0x80054320, "EPC"
	li	$t0, 0xFFFFFFFF
	SETC0	$t0, C0_CONTEXT
	mfc0	$s0, C0_CONTEXT
	CHECKM	$s0, 0xFE00000F, 0xFE000000, "Context: PTEBase writable, bits 0-3 zero"

	/* eret with ERL: to ErrorEPC, ERL cleared, no delay slot */
	move	$s1, $zero
	la	$t0, 1f
	SETC0	$t0, C0_ERROREPC
	la	$t0, 2f
	SETC0	$t0, C0_EPC
	SET_STATUS ST_ERL | ST_EXL
	eret
	addiu	$s1, $s1, 1
2:	addiu	$s1, $s1, 0x10		/* reached only through EPC */
1:	mfc0	$s0, C0_STATUS
	CHECK	$s1, 0, "eret with ERL goes to ErrorEPC and has no delay slot"
	CHECKM	$s0, ST_ERL | ST_EXL, ST_EXL, "eret with ERL clears ERL only"

	/* eret with EXL: to EPC, EXL cleared */
	la	$t0, 1f
	SETC0	$t0, C0_EPC
	SET_STATUS ST_EXL
	eret
	addiu	$s1, $s1, 1
1:	mfc0	$s0, C0_STATUS
	CHECK	$s1, 0, "eret with EXL goes to EPC and has no delay slot"
	CHECKM	$s0, ST_EXL, 0, "eret clears EXL"

	/* Count: one increment per 8 retired instructions (161 between the reads: 20 or 21) */
	mfc0	$s0, C0_COUNT
	.rept	160
	nop
	.endr
	mfc0	$s1, C0_COUNT
	subu	$s1, $s1, $s0
	CHECK_RANGE $s1, 20, 21, "Count advances once per 8 instructions"
	jr	$s7
	nop
