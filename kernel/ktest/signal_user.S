/*
 * User programs of the in-kernel signal tests, run by the test loader (user_mode.h): each is
 * copied to the program text at 0x00400000 and names its handlers by their offset from its own
 * start there.
 *
 * Memory: the page shared with the test, R = 0x10000000, holds the results (words from R), the
 * frame dumps and, from R + 0x780, the records the calls read (the loader's signal record at
 * R + 0xff0 stays clear of them); the stack starts at 0x7fff7fe0. The page at 0x20000000 is the
 * alternate signal stack when the test maps it. s7 ($23) holds R throughout.
 *
 * Every program ends with exit(0) unless it says otherwise.
 */
#include <asm/regdef.h>

#define CODE	0x00400000
#define R	0x10000000
#define ACT	0x780		/* the sigaction record */
#define SS	0x7a0		/* sigaltstack records */
#define OSS	0x7b0
#define MASK	0x7c0		/* sets */
#define OMASK	0x7d0
#define PARAM	0x7f0		/* words the test sets before the start */

	.text
	.set	noreorder
	.set	noat

	.macro	sys nr
	li	$2, \nr
	syscall
	.endm

	/* rt_sigaction(sig, {flags, handler, mask {mask0}}, 0, 16); clobbers t0 and a0-a3. */
	.macro	set_action sig, handler, prog, flags_reg, mask0=0
	sw	\flags_reg, ACT($23)
	lui	$8, CODE >> 16		/* the offset fits the low half: */
	ori	$8, \handler - \prog	/* one instruction each, resolved at assembly */
	sw	$8, ACT+4($23)
	li	$8, \mask0
	sw	$8, ACT+8($23)
	sw	$0, ACT+12($23)
	sw	$0, ACT+16($23)
	sw	$0, ACT+20($23)
	sw	$0, ACT+24($23)
	li	$4, \sig
	addiu	$5, $23, ACT
	move	$6, $0
	li	$7, 16
	sys	4194
	.endm

	.macro	prologue
	lui	$23, R >> 16
	.endm

	.macro	exit0
	move	$4, $0
	sys	4001
1:	b	1b
	nop
	.endm

	/* kill(getpid(), sig) */
	.macro	raise sig
	sys	4020
	move	$4, $2
	li	$5, \sig
	sys	4037
	.endm

	/* Copies n words from the address in src to R + off; clobbers t0-t3. */
	.macro	dump src, off, n
	move	$8, \src
	addiu	$9, $23, \off
	li	$10, \n
1:	lw	$11, 0($8)
	addiu	$8, 4
	sw	$11, 0($9)
	addiu	$10, -1
	bnez	$10, 1b
	addiu	$9, 4
	.endm

/*
 * The frames. A break 0 (SIGTRAP, plain frame) with every register set to a known value: the
 * handler writes a0, a1, a2, sp and ra to R + 0x00.., the frame (632 bytes) to R + 0x100, and
 * moves sc_pc past the break; after the return every register goes to R + 0x80 + 4n, hi and lo
 * to R + 0x718. Then a break 6 (SIGFPE, with SA_SIGINFO: the real-time frame): a0, a1, a2, sp,
 * ra to R + 0x20.., the frame (784 bytes) to R + 0x400.
 */
	.globl	sigframe_prog, sigframe_prog_brk0, sigframe_prog_brk6, sigframe_prog_end
sigframe_prog:
	prologue
	move	$9, $0
	set_action 5, 3f, sigframe_prog, $9
	li	$9, 8
	set_action 8, 4f, sigframe_prog, $9
	li	$8, 0x5a5a0001
	mthi	$8
	li	$8, 0x5a5a0002
	mtlo	$8
	li	$1, 0x01010101
	li	$2, 0x02020202
	li	$3, 0x03030303
	li	$4, 0x04040404
	li	$5, 0x05050505
	li	$6, 0x06060606
	li	$7, 0x07070707
	li	$8, 0x08080808
	li	$9, 0x09090909
	li	$10, 0x10101010
	li	$11, 0x11111111
	li	$12, 0x12121212
	li	$13, 0x13131313
	li	$14, 0x14141414
	li	$15, 0x15151515
	li	$16, 0x16161616
	li	$17, 0x17171717
	li	$18, 0x18181818
	li	$19, 0x19191919
	li	$20, 0x20202020
	li	$21, 0x21212121
	li	$22, 0x22222222
	li	$24, 0x24242424
	li	$25, 0x25252525
	li	$28, 0x28282828
	li	$30, 0x30303030
	li	$31, 0x31313131
sigframe_prog_brk0:
	break	0
	sw	$1, 0x84($23)
	sw	$2, 0x88($23)
	sw	$3, 0x8c($23)
	sw	$4, 0x90($23)
	sw	$5, 0x94($23)
	sw	$6, 0x98($23)
	sw	$7, 0x9c($23)
	sw	$8, 0xa0($23)
	sw	$9, 0xa4($23)
	sw	$10, 0xa8($23)
	sw	$11, 0xac($23)
	sw	$12, 0xb0($23)
	sw	$13, 0xb4($23)
	sw	$14, 0xb8($23)
	sw	$15, 0xbc($23)
	sw	$16, 0xc0($23)
	sw	$17, 0xc4($23)
	sw	$18, 0xc8($23)
	sw	$19, 0xcc($23)
	sw	$20, 0xd0($23)
	sw	$21, 0xd4($23)
	sw	$22, 0xd8($23)
	sw	$23, 0xdc($23)
	sw	$24, 0xe0($23)
	sw	$25, 0xe4($23)
	sw	$28, 0xf0($23)
	sw	$29, 0xf4($23)
	sw	$30, 0xf8($23)
	sw	$31, 0xfc($23)
	mfhi	$8
	sw	$8, 0x718($23)
	mflo	$8
	sw	$8, 0x71c($23)
sigframe_prog_brk6:
	break	6
	exit0
3:	sw	$4, 0x00($23)
	sw	$5, 0x04($23)
	sw	$6, 0x08($23)
	sw	$29, 0x0c($23)
	sw	$31, 0x10($23)
	dump	$29, 0x100, 158
	lw	$8, 8($6)		/* sc_pc: past the break */
	addiu	$8, 4
	jr	$31
	sw	$8, 8($6)
4:	sw	$4, 0x20($23)
	sw	$5, 0x24($23)
	sw	$6, 0x28($23)
	sw	$29, 0x2c($23)
	sw	$31, 0x30($23)
	dump	$29, 0x400, 196
	lw	$8, 0x20($6)		/* uc_mcontext.sc_pc */
	addiu	$8, 4
	jr	$31
	sw	$8, 0x20($6)
sigframe_prog_end:

/*
 * Traps become signals: one SA_SIGINFO handler for SIGILL, SIGTRAP, SIGFPE and SIGBUS writes
 * {signal, code, word 3 of the information, sc_pc} to R + 0x10 + 16n for its n-th run (the count
 * at R + 0) and moves sc_pc on by 4. Every trapping instruction is followed by a nop, so the
 * program goes on whether or not the trap advanced EPC. traps_prog_ri is a nop the test
 * replaces by a reserved instruction (the image itself may hold none).
 */
	.globl	traps_prog, traps_prog_break0, traps_prog_break7, traps_prog_teq0, traps_prog_teq6
	.globl	traps_prog_add, traps_prog_ri, traps_prog_lw, traps_prog_end
traps_prog:
	prologue
	sw	$0, 0($23)
	li	$9, 8
	set_action 4, 3f, traps_prog, $9
	li	$9, 8
	set_action 5, 3f, traps_prog, $9
	li	$9, 8
	set_action 8, 3f, traps_prog, $9
	li	$9, 8
	set_action 10, 3f, traps_prog, $9
	lui	$8, 0x7fff
	ori	$8, 0xffff
traps_prog_break0:
	break	0
	nop
traps_prog_break7:
	break	7
	nop
traps_prog_teq0:
	teq	$0, $0
	nop
traps_prog_teq6:
	teq	$0, $0, 6
	nop
traps_prog_add:
	add	$9, $8, $8
	nop
traps_prog_ri:
	nop
	nop
traps_prog_lw:
	lw	$9, 1($23)
	nop
	exit0
3:	lw	$8, 0($23)
	sll	$9, $8, 4
	addu	$9, $23
	sw	$4, 0x10($9)
	lw	$10, 4($5)		/* si_code */
	sw	$10, 0x14($9)
	lw	$10, 12($5)		/* si_addr, or the sender's pid */
	sw	$10, 0x18($9)
	lw	$10, 0x20($6)		/* uc_mcontext.sc_pc */
	sw	$10, 0x1c($9)
	addiu	$10, 4
	sw	$10, 0x20($6)
	addiu	$8, 1
	jr	$31
	sw	$8, 0($23)
traps_prog_end:

/*
 * Restart: SIGUSR1's handler has the flags at R + PARAM. wait4(-1, 0, 0, a3 = R + 0x800)
 * sleeps until the test sends SIGUSR1; the handler counts at R + 0 and writes sc_pc, the
 * saved a3 and v0 to R + 4, 8, 12. The call's v0 and a3 go to R + 0x10, 0x14; a second wait4
 * (which reaps the helper child) gives R + 0x18.
 */
	.globl	restart_prog, restart_prog_li, restart_prog_end
restart_prog:
	prologue
	lw	$9, PARAM($23)
	set_action 16, 3f, restart_prog, $9
	li	$4, -1
	move	$5, $0
	move	$6, $0
	lui	$7, R >> 16
	ori	$7, 0x800
restart_prog_li:
	li	$2, 4114
	syscall
	sw	$2, 0x10($23)
	sw	$7, 0x14($23)
	li	$4, -1
	move	$5, $0
	move	$6, $0
	move	$7, $0
	sys	4114
	sw	$2, 0x18($23)
	exit0
3:	lw	$8, 0($23)
	addiu	$8, 1
	sw	$8, 0($23)
	lw	$8, 8($6)		/* sc_pc */
	sw	$8, 4($23)
	lw	$8, 0x48($6)		/* sc_regs[7] */
	sw	$8, 8($23)
	lw	$8, 0x20($6)		/* sc_regs[2] */
	jr	$31
	sw	$8, 12($23)
restart_prog_end:

/*
 * The alternate stack and a nested handler: SIGUSR1 and SIGUSR2 both run on the alternate
 * stack at 0x20000000 (4096 bytes). The first handler writes its sp to R + 0, reads the stack
 * record into R + OSS (result R + 0x44), tries to change it (result R + 0x48, a3 R + 0x4c) and
 * raises SIGUSR2, whose handler writes its sp to R + 4. The first sigaltstack's result goes
 * to R + 0x40.
 */
	.globl	altstack_prog, altstack_prog_end
altstack_prog:
	prologue
	lui	$8, 0x2000
	sw	$8, SS($23)
	li	$8, 4096
	sw	$8, SS+4($23)
	sw	$0, SS+8($23)
	addiu	$4, $23, SS
	move	$5, $0
	sys	4206
	sw	$2, 0x40($23)
	li	$9, 0x08000000
	set_action 16, 3f, altstack_prog, $9
	li	$9, 0x08000000
	set_action 17, 4f, altstack_prog, $9
	raise	16
	exit0
3:	sw	$29, 0($23)
	move	$4, $0
	addiu	$5, $23, OSS
	sys	4206
	sw	$2, 0x44($23)
	addiu	$4, $23, SS
	move	$5, $0
	sys	4206
	sw	$2, 0x48($23)
	sw	$7, 0x4c($23)
	raise	17
	jr	$31
	nop
4:	sw	$29, 4($23)
	jr	$31
	nop
altstack_prog_end:

/*
 * sigsuspend: SIGUSR1 blocked and raised (its handler counts at R + 0, the count before the
 * wait goes to R + 4), then rt_sigsuspend with an empty mask: v0 and a3 to R + 8, 12, the count
 * to R + 0x10, and the blocked set afterwards (sigprocmask's old set) to R + 0x14.
 */
	.globl	suspend_prog, suspend_prog_end
suspend_prog:
	prologue
	move	$9, $0
	set_action 16, 3f, suspend_prog, $9
	li	$8, 0x8000
	sw	$8, MASK($23)
	li	$4, 1
	addiu	$5, $23, MASK
	move	$6, $0
	sys	4126
	raise	16
	lw	$8, 0($23)
	sw	$8, 4($23)
	sw	$0, MASK($23)
	sw	$0, MASK+4($23)
	sw	$0, MASK+8($23)
	sw	$0, MASK+12($23)
	addiu	$4, $23, MASK
	li	$5, 16
	sys	4199
	sw	$2, 8($23)
	sw	$7, 12($23)
	lw	$8, 0($23)
	sw	$8, 0x10($23)
	li	$4, 1
	move	$5, $0
	addiu	$6, $23, OMASK
	sys	4126
	lw	$8, OMASK($23)
	sw	$8, 0x14($23)
	exit0
3:	lw	$8, 0($23)
	addiu	$8, 1
	jr	$31
	sw	$8, 0($23)
suspend_prog_end:

/*
 * A frame that cannot be written: handlers for SIGUSR1 and SIGSEGV (each writes 1 to R + 4),
 * then SIGUSR1 raised with sp in unmapped memory. Neither handler can run: the failed frame
 * forces SIGSEGV, whose own frame fails too and leaves the default action, so the task ends by
 * SIGSEGV on its way back from kill, before it writes 1 to R + 0.
 */
	.globl	badframe_prog, badframe_prog_end
badframe_prog:
	prologue
	move	$9, $0
	set_action 16, 3f, badframe_prog, $9
	move	$9, $0
	set_action 11, 3f, badframe_prog, $9
	sys	4020
	move	$16, $2
	lui	$29, 0x0060
	move	$4, $16
	li	$5, 16
	sys	4037
	li	$8, 1
	sw	$8, 0($23)
	exit0
3:	li	$8, 1
	jr	$31
	sw	$8, 4($23)
badframe_prog_end:

/* A default action that terminates: raises SIGTERM, then writes 1 to R + 0. */
	.globl	term_prog, term_prog_end
term_prog:
	prologue
	raise	15
	li	$8, 1
	sw	$8, 0($23)
	exit0
term_prog_end:

/* Stop and continue: raises SIGSTOP, then writes 1 to R + 0. */
	.globl	stop_prog, stop_prog_end
stop_prog:
	prologue
	raise	23
	li	$8, 1
	sw	$8, 0($23)
	exit0
stop_prog_end:

/*
 * Tracing: asks to be traced, sets v0, s0, hi and lo and breaks (the tracer sees the SIGTRAP
 * first, with the whole frame saved); once resumed it exits with s0 as its status.
 */
	.globl	ptrace_prog, ptrace_prog_brk, ptrace_prog_end
ptrace_prog:
	prologue
	move	$4, $0
	sys	4026
	li	$8, 0x5a5a0001
	mthi	$8
	li	$8, 0x5a5a0002
	mtlo	$8
	li	$16, 0x16161616
	li	$2, 0x02020202
ptrace_prog_brk:
	break	0
	move	$4, $16
	sys	4001
1:	b	1b
	nop
ptrace_prog_end:

/* A task to attach to: writes 1 to R + 0 and spins. */
	.globl	spin_prog, spin_prog_end
spin_prog:
	prologue
	li	$8, 1
	sw	$8, 0($23)
1:	b	1b
	nop
spin_prog_end:

/*
 * The memory of a traced task: asks to be traced, stores 0x11111111 to the data word
 * D = 0x20000000, reads the read-only word at D + 0x1000 and breaks. Once resumed past the
 * break it loads s0 (the tracer may rewrite that instruction, poke_prog_li), copies D to R + 0
 * and D + 0x1000 to R + 4, and exits with s0 as its status.
 */
	.globl	poke_prog, poke_prog_brk, poke_prog_li, poke_prog_end
poke_prog:
	prologue
	move	$4, $0
	sys	4026
	lui	$9, 0x2000
	li	$8, 0x11111111
	sw	$8, 0($9)
	lw	$8, 0x1000($9)
poke_prog_brk:
	break	0
poke_prog_li:
	li	$16, 0x1111
	lui	$9, 0x2000
	lw	$8, 0($9)
	sw	$8, 0($23)
	lw	$8, 0x1000($9)
	sw	$8, 4($23)
	move	$4, $16
	sys	4001
1:	b	1b
	nop
poke_prog_end:
