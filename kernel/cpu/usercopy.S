/*
 * The block copy and fill routines. One body serves the kernel's own copies and the copies
 * to and from user memory: memcpy and __memcpy (destination a0, source a1, length a2) return
 * the destination in v0, and __copy_user, the same body entered one instruction earlier,
 * returns the number of bytes it could not copy (0 on success). memset and __bzero share the
 * fill body the same way. The entry leaves its success result in t8.
 *
 * Every load and store has an exception-table entry, so a fault on a user address ends the
 * copy at one of the recovery points below instead of raising an oops:
 *
 * - a load faults (copying from user memory): the bytes from the current source position up
 *   to the fault address are copied one at a time (a fault there enters again with the new
 *   address); the rest of the destination, from the place of the fault address to the end,
 *   is zeroed; the result is source end - fault address;
 * - a whole-word or single-byte store faults (copying to user memory): the result is the
 *   length outstanding after the current block plus the bytes of the block from the faulting
 *   word on, which is destination end - fault address;
 * - a partial store (the leading one up to the destination's word boundary, the trailing one
 *   of the last 1-3 bytes) faults: the result is the length outstanding, in a2 there.
 *
 * Both recovery kinds rely on a0 and a1 being the destination and source of the current block,
 * advanced together only after its last access, so that a0 - a1 never changes and the
 * destination end is a0 + (source end - a1).
 *
 * A faulting instruction is never put in a branch delay slot (the table is looked up by EPC).
 * The fault address comes from the task's thread record, where do_page_fault leaves it.
 *
 * Clobbers: v0, v1 (source end), t0-t9, a0-a2. No stack.
 */
#include <asm/asm.h>
#include <asm/processor.h>
#include <asm/regdef.h>
#include <tavro/task.h>

#define FAULT_ADDR (TASK_THREAD + THREAD_BUADDR)

/* insn, then its recovery point. */
#define EXC(handler, ...)		\
9:	__VA_ARGS__;			\
	EX_ENTRY(9b, handler)

/* Eight aligned words from off(a1) to off(a0), all loads ahead of the stores. */
#define COPY32(off)						\
EXC(.Ll_exc,	lw	t0, off+0(a1));			\
EXC(.Ll_exc,	lw	t1, off+4(a1));			\
EXC(.Ll_exc,	lw	t2, off+8(a1));			\
EXC(.Ll_exc,	lw	t3, off+12(a1));			\
EXC(.Ll_exc,	lw	t4, off+16(a1));			\
EXC(.Ll_exc,	lw	t5, off+20(a1));			\
EXC(.Ll_exc,	lw	t6, off+24(a1));			\
EXC(.Ll_exc,	lw	t7, off+28(a1));			\
EXC(.Ls_fault,	sw	t0, off+0(a0));			\
EXC(.Ls_fault,	sw	t1, off+4(a0));			\
EXC(.Ls_fault,	sw	t2, off+8(a0));			\
EXC(.Ls_fault,	sw	t3, off+12(a0));			\
EXC(.Ls_fault,	sw	t4, off+16(a0));			\
EXC(.Ls_fault,	sw	t5, off+20(a0));			\
EXC(.Ls_fault,	sw	t6, off+24(a0));			\
EXC(.Ls_fault,	sw	t7, off+28(a0))

/* Four words from the unaligned source off(a1) to the aligned off(a0). */
#define UCOPY16(off)						\
EXC(.Ll_exc,	lwr	t0, off+0(a1));			\
EXC(.Ll_exc,	lwl	t0, off+3(a1));			\
EXC(.Ll_exc,	lwr	t1, off+4(a1));			\
EXC(.Ll_exc,	lwl	t1, off+7(a1));			\
EXC(.Ll_exc,	lwr	t2, off+8(a1));			\
EXC(.Ll_exc,	lwl	t2, off+11(a1));			\
EXC(.Ll_exc,	lwr	t3, off+12(a1));			\
EXC(.Ll_exc,	lwl	t3, off+15(a1));			\
EXC(.Ls_fault,	sw	t0, off+0(a0));			\
EXC(.Ls_fault,	sw	t1, off+4(a0));			\
EXC(.Ls_fault,	sw	t2, off+8(a0));			\
EXC(.Ls_fault,	sw	t3, off+12(a0))

	.text
	.set	noreorder
	.set	noat

LEAF(__copy_user)
	b	.Lcopy
	 move	t8, zero			/* success: nothing left */
	END(__copy_user)

LEAF(memcpy)
EXPORT(__memcpy)
	move	t8, a0				/* success: the destination */
.Lcopy:
	addu	v1, a1, a2			/* source end */
	sltiu	t0, a2, 4
	bnez	t0, .Lbytes
	 andi	t1, a0, 3
	beqz	t1, .Ldst_aligned
	 li	t0, 4
	/* 1-3 bytes up to the destination's word boundary. */
	subu	t1, t0, t1
EXC(.Ll_exc,	lwr	t0, 0(a1))
EXC(.Ll_exc,	lwl	t0, 3(a1))
EXC(.Ls_exc,	swr	t0, 0(a0))
	addu	a0, t1
	addu	a1, t1
	subu	a2, t1

.Ldst_aligned:
	andi	t0, a1, 3
	bnez	t0, .Lsrc_unaligned
	 srl	t0, a2, 7
	/* Both aligned: 128 bytes per step (four blocks of 32), t9 the source end of the steps. */
	beqz	t0, .Lless_than_128
	 sll	t0, 7
	addu	t9, a1, t0
	andi	a2, 127
.Lloop128:
	COPY32(0)
	COPY32(32)
	COPY32(64)
	COPY32(96)
	addiu	a1, 128
	bne	a1, t9, .Lloop128
	 addiu	a0, 128

.Lless_than_128:
	srl	t0, a2, 5
	beqz	t0, .Lless_than_32
	 sll	t0, 5
	addu	t9, a1, t0
	andi	a2, 31
.Lloop32:
	COPY32(0)
	addiu	a1, 32
	bne	a1, t9, .Lloop32
	 addiu	a0, 32

.Lless_than_32:
	andi	t0, a2, 16
	beqz	t0, .Lwords
	 andi	t0, a2, 12
EXC(.Ll_exc,	lw	t0, 0(a1))
EXC(.Ll_exc,	lw	t1, 4(a1))
EXC(.Ll_exc,	lw	t2, 8(a1))
EXC(.Ll_exc,	lw	t3, 12(a1))
EXC(.Ls_fault,	sw	t0, 0(a0))
EXC(.Ls_fault,	sw	t1, 4(a0))
EXC(.Ls_fault,	sw	t2, 8(a0))
EXC(.Ls_fault,	sw	t3, 12(a0))
	addiu	a1, 16
	addiu	a0, 16
	andi	t0, a2, 12			/* the block used t0 */

.Lwords:
	beqz	t0, .Ltail
	 addu	t9, a1, t0
1:
EXC(.Ll_exc,	lw	t0, 0(a1))
EXC(.Ls_fault,	sw	t0, 0(a0))
	addiu	a1, 4
	bne	a1, t9, 1b
	 addiu	a0, 4

	/*
	 * 0-3 bytes left, source aligned: one whole source word (it cannot cross a page) and
	 * one partial store ending at the last byte, which stores the register's high bytes.
	 */
.Ltail:
	andi	a2, 3
	beqz	a2, .Ldone
	 sll	t2, a2, 3
EXC(.Ll_exc,	lw	t0, 0(a1))
	li	t1, 32
	subu	t2, t1, t2
	sllv	t0, t0, t2
	addu	t1, a0, a2
EXC(.Ls_exc,	swl	t0, -1(t1))
.Ldone:
	jr	ra
	 move	v0, t8

	/* Destination aligned, source not: unaligned loads, aligned stores, 32 bytes a step. */
.Lsrc_unaligned:
	srl	t0, a2, 5
	beqz	t0, .Lu_less_than_32
	 sll	t0, 5
	addu	t9, a1, t0
	andi	a2, 31
.Lu_loop32:
	UCOPY16(0)
	UCOPY16(16)
	addiu	a1, 32
	bne	a1, t9, .Lu_loop32
	 addiu	a0, 32

.Lu_less_than_32:
	andi	t0, a2, 16
	beqz	t0, .Lu_words
	 andi	t0, a2, 12
	UCOPY16(0)
	addiu	a1, 16
	addiu	a0, 16
	andi	t0, a2, 12

.Lu_words:
	beqz	t0, .Lu_bytes
	 addu	t9, a1, t0
1:
EXC(.Ll_exc,	lwr	t0, 0(a1))
EXC(.Ll_exc,	lwl	t0, 3(a1))
EXC(.Ls_fault,	sw	t0, 0(a0))
	addiu	a1, 4
	bne	a1, t9, 1b
	 addiu	a0, 4
.Lu_bytes:
	andi	a2, 3

	/* Fewer than 4 bytes (also a short copy from the start): one at a time. */
.Lbytes:
	beqz	a2, .Ldone
	 addu	t9, a1, a2
1:
EXC(.Ll_exc,	lb	t0, 0(a1))
EXC(.Ls_fault,	sb	t0, 0(a0))
	addiu	a1, 1
	bne	a1, t9, 1b
	 addiu	a0, 1
	jr	ra
	 move	v0, t8

	/*
	 * A load faulted. a1 is the source position of the current block, a0 its destination
	 * place: copy bytes up to the fault address, then zero the rest of the destination.
	 */
.Ll_exc:
	lw	t0, FAULT_ADDR(gp)
	sltu	t1, a1, t0
	beqz	t1, .Ll_exc_zero
	 nop
.Ll_exc_copy:
EXC(.Ll_exc,	lb	t1, 0(a1))
	addiu	a1, 1
	sb	t1, 0(a0)
	bne	a1, t0, .Ll_exc_copy
	 addiu	a0, 1
.Ll_exc_zero:
	subu	v0, v1, a1			/* bytes not copied */
	beqz	v0, 2f
	 move	t1, v0
1:	sb	zero, 0(a0)
	subu	t1, 1
	bnez	t1, 1b
	 addiu	a0, 1
2:	jr	ra
	 nop

	/* A whole-word or byte store faulted: destination end - fault address. */
.Ls_fault:
	lw	t0, FAULT_ADDR(gp)
	subu	v0, v1, a1
	addu	v0, a0
	jr	ra
	 subu	v0, t0
	/* A partial store faulted: the length outstanding. */
.Ls_exc:
	jr	ra
	 move	v0, a2
	END(memcpy)

/*
 * __bzero (destination a0, fill word a1, length a2): stores the fill word's bytes over the
 * range and returns in v0 the number of bytes not set (0 on success); memset (destination,
 * byte, length) makes the fill word from the byte's low eight bits and returns the
 * destination. Blocks of 64 bytes, then the remaining whole words through a computed jump
 * into the 16 unrolled stores, then one partial store ending at the last byte. Results when a
 * store faults: the whole length in the leading partial store, (length & 0x3f) + (end of the
 * blocks - fault address) in the blocks, (length & 3) + (end of the words - fault address) in
 * the words, length & 3 in the last partial store, and in the byte-by-byte path for lengths
 * below 4 the bytes not yet set.
 *
 * Clobbers: v0, v1, t0-t2, t8, a0-a2. No stack.
 */
LEAF(__bzero)
	b	.Lfill
	 move	t8, zero			/* success: nothing left */
	END(__bzero)

LEAF(memset)
	andi	a1, 0xff
	sll	t0, a1, 8
	or	a1, t0
	sll	t0, a1, 16
	or	a1, t0
	move	t8, a0				/* success: the destination */
.Lfill:
	sltiu	t0, a2, 4
	bnez	t0, .Lz_bytes
	 andi	t0, a0, 3
	beqz	t0, .Lz_aligned
	 li	t1, 4
	subu	t0, t1, t0			/* bytes to the boundary */
EXC(.Lz_exc_all,	swr	a1, 0(a0))
	addu	a0, t0
	subu	a2, t0
.Lz_aligned:
	srl	t0, a2, 6
	beqz	t0, .Lz_words
	 sll	t0, 6
	addu	v1, a0, t0			/* end of the 64-byte blocks */
	addiu	t2, v1, -64			/* start of the last one */
.Lz_loop64:
EXC(.Lz_exc_blocks,	sw	a1, 0(a0))
EXC(.Lz_exc_blocks,	sw	a1, 4(a0))
EXC(.Lz_exc_blocks,	sw	a1, 8(a0))
EXC(.Lz_exc_blocks,	sw	a1, 12(a0))
EXC(.Lz_exc_blocks,	sw	a1, 16(a0))
EXC(.Lz_exc_blocks,	sw	a1, 20(a0))
EXC(.Lz_exc_blocks,	sw	a1, 24(a0))
EXC(.Lz_exc_blocks,	sw	a1, 28(a0))
EXC(.Lz_exc_blocks,	sw	a1, 32(a0))
EXC(.Lz_exc_blocks,	sw	a1, 36(a0))
EXC(.Lz_exc_blocks,	sw	a1, 40(a0))
EXC(.Lz_exc_blocks,	sw	a1, 44(a0))
EXC(.Lz_exc_blocks,	sw	a1, 48(a0))
EXC(.Lz_exc_blocks,	sw	a1, 52(a0))
EXC(.Lz_exc_blocks,	sw	a1, 56(a0))
EXC(.Lz_exc_blocks,	sw	a1, 60(a0))
	bne	a0, t2, .Lz_loop64
	 addiu	a0, 64

	/*
	 * The remaining (length & 0x3c) bytes: enter the 16 stores below so that the last one
	 * ends at the end of the words. Each store is one 4-byte instruction, so the entry point
	 * is .Lz_words_end - (length & 0x3c); the stores use offsets from the end.
	 */
.Lz_words:
	andi	t0, a2, 0x3c
	addu	a0, t0				/* end of the words */
	la	t1, .Lz_words_end
	subu	t1, t0
	jr	t1
	 move	v1, a0
EXC(.Lz_exc_words,	sw	a1, -64(a0))
EXC(.Lz_exc_words,	sw	a1, -60(a0))
EXC(.Lz_exc_words,	sw	a1, -56(a0))
EXC(.Lz_exc_words,	sw	a1, -52(a0))
EXC(.Lz_exc_words,	sw	a1, -48(a0))
EXC(.Lz_exc_words,	sw	a1, -44(a0))
EXC(.Lz_exc_words,	sw	a1, -40(a0))
EXC(.Lz_exc_words,	sw	a1, -36(a0))
EXC(.Lz_exc_words,	sw	a1, -32(a0))
EXC(.Lz_exc_words,	sw	a1, -28(a0))
EXC(.Lz_exc_words,	sw	a1, -24(a0))
EXC(.Lz_exc_words,	sw	a1, -20(a0))
EXC(.Lz_exc_words,	sw	a1, -16(a0))
EXC(.Lz_exc_words,	sw	a1, -12(a0))
EXC(.Lz_exc_words,	sw	a1, -8(a0))
EXC(.Lz_exc_words,	sw	a1, -4(a0))
.Lz_words_end:
	andi	a2, 3
	beqz	a2, 1f
	 addu	t1, a0, a2
EXC(.Lz_exc_last,	swl	a1, -1(t1))
1:	jr	ra
	 move	v0, t8

	/* Fewer than 4 bytes: one at a time, a2 counting the bytes not yet set. */
.Lz_bytes:
	beqz	a2, 2f
	 nop
1:
EXC(.Lz_exc_last,	sb	a1, 0(a0))
	subu	a2, 1
	bnez	a2, 1b
	 addiu	a0, 1
2:	jr	ra
	 move	v0, t8

.Lz_exc_all:
.Lz_exc_last:
	jr	ra
	 move	v0, a2
.Lz_exc_blocks:
	lw	t0, FAULT_ADDR(gp)
	andi	v0, a2, 0x3f
	subu	t0, v1, t0
	jr	ra
	 addu	v0, t0
.Lz_exc_words:
	lw	t0, FAULT_ADDR(gp)
	andi	v0, a2, 3
	subu	t0, v1, t0
	jr	ra
	 addu	v0, t0
	END(memset)
