/*
 * csum_partial (buffer a0, length a1, partial sum a2): the Internet checksum of the buffer
 * read as little-endian halfwords, as a 32-bit partial sum added to a2. Summed 32 bits at a
 * time with the carry added back after every addition: an odd start is summed one byte
 * lane off and swapped at the end; then up to 32-byte alignment, 128-byte blocks, one 64-
 * and one 32-byte block, the words left through a computed jump into unrolled additions,
 * and a tail of up to 7 bytes (short buffers) or 3. No step reads beyond the buffer.
 *
 * Clobbers: v0, v1, t0-t8, a0, a1. No stack.
 *
 * The copies that sum what they copy, in one pass (below csum_partial): csum_partial_copy
 * (source a0, destination a1, length a2, partial sum a3) and csum_partial_copy_from_user
 * (the same from user memory, with a pointer to an error word as the fifth argument, in the
 * caller's argument area). Both return what csum_partial gives for the destination: each
 * word is loaded, stored and added in turn.
 *
 * Clobbers: v0, v1, AT, t0-t9, a0-a2. No stack.
 */
#include <abi/errno.h>
#include <asm/asm.h>
#include <asm/processor.h>
#include <asm/regdef.h>
#include <tavro/task.h>

#define sum v0

/* sum += reg with end-around carry. */
#define ADDC(sum, reg)			\
	addu	sum, reg;		\
	sltu	v1, sum, reg;		\
	addu	sum, v1

/* Four words loaded, then added. */
#define CSUM_4WORDS(src, offset)	\
	lw	t0, (offset + 0x00)(src); \
	lw	t1, (offset + 0x04)(src); \
	lw	t2, (offset + 0x08)(src); \
	lw	t3, (offset + 0x0c)(src); \
	ADDC(sum, t0);			\
	ADDC(sum, t1);			\
	ADDC(sum, t2);			\
	ADDC(sum, t3)

#define CSUM_BIGCHUNK(src, offset)	\
	CSUM_4WORDS(src, offset);	\
	CSUM_4WORDS(src, offset + 0x10)

	.text
	.set	noreorder
	.set	noat

LEAF(csum_partial)
	move	sum, zero
	sltiu	t8, a1, 8
	bnez	t8, .Ltail			/* short: all bytes in the tail */
	 move	t7, zero

	andi	t7, a0, 1			/* odd start? */
	beqz	t7, .Lhword_align
	 andi	t8, a0, 2
	lbu	t0, 0(a0)
	addiu	a1, -1
	sll	t0, 8
	ADDC(sum, t0)
	addiu	a0, 1
	andi	t8, a0, 2
.Lhword_align:
	beqz	t8, .Lword_align
	 sltiu	t8, a1, 56
	lhu	t0, 0(a0)
	addiu	a1, -2
	ADDC(sum, t0)
	addiu	a0, 2
	sltiu	t8, a1, 56
.Lword_align:
	bnez	t8, .Ldo_end_words		/* fewer than 56: words and tail only */
	 move	t8, a1
	andi	t8, a0, 4
	beqz	t8, .Ldword_align
	 andi	t8, a0, 8
	lw	t0, 0(a0)
	addiu	a1, -4
	ADDC(sum, t0)
	addiu	a0, 4
	andi	t8, a0, 8
.Ldword_align:
	beqz	t8, .Lqword_align
	 andi	t8, a0, 16
	lw	t0, 0(a0)
	lw	t1, 4(a0)
	addiu	a1, -8
	ADDC(sum, t0)
	ADDC(sum, t1)
	addiu	a0, 8
	andi	t8, a0, 16
.Lqword_align:
	beqz	t8, .Loword_align
	 nop
	CSUM_4WORDS(a0, 0)
	addiu	a1, -16
	addiu	a0, 16
.Loword_align:
	srl	t8, a1, 7			/* 128-byte blocks */
	beqz	t8, .Lbegin_movement
	 nop
.Lmove_128bytes:
	CSUM_BIGCHUNK(a0, 0x00)
	CSUM_BIGCHUNK(a0, 0x20)
	CSUM_BIGCHUNK(a0, 0x40)
	CSUM_BIGCHUNK(a0, 0x60)
	addiu	t8, -1
	bnez	t8, .Lmove_128bytes
	 addiu	a0, 0x80
.Lbegin_movement:
	andi	t8, a1, 0x40
	beqz	t8, 1f
	 nop
	CSUM_BIGCHUNK(a0, 0x00)
	CSUM_BIGCHUNK(a0, 0x20)
	addiu	a0, 0x40
1:	andi	t8, a1, 0x20
	beqz	t8, 2f
	 nop
	CSUM_BIGCHUNK(a0, 0x00)
	addiu	a0, 0x20
2:	andi	t8, a1, 0x1c
.Ldo_end_words:
	/*
	 * The whole words left (at most 13): enter the unrolled additions below so that the
	 * last one ends at the last word. Each entry is four instructions for four bytes, so it
	 * starts at .Lend_words_end - 4 x (length & 0x3c); the loads use offsets from the end.
	 * An entry loads one word and adds the one loaded by the entry before it, whose load
	 * delay is long over; the first entry adds a zero, the last word is added after them.
	 */
	andi	t8, 0x3c
	addu	a0, t8				/* end of the words */
	la	t2, .Lend_words_end
	sll	t0, t8, 2
	subu	t2, t0
	move	t0, zero
	jr	t2
	 move	t1, zero
	lw	t1, -52(a0)
	ADDC(sum, t0)
	lw	t0, -48(a0)
	ADDC(sum, t1)
	lw	t1, -44(a0)
	ADDC(sum, t0)
	lw	t0, -40(a0)
	ADDC(sum, t1)
	lw	t1, -36(a0)
	ADDC(sum, t0)
	lw	t0, -32(a0)
	ADDC(sum, t1)
	lw	t1, -28(a0)
	ADDC(sum, t0)
	lw	t0, -24(a0)
	ADDC(sum, t1)
	lw	t1, -20(a0)
	ADDC(sum, t0)
	lw	t0, -16(a0)
	ADDC(sum, t1)
	lw	t1, -12(a0)
	ADDC(sum, t0)
	lw	t0, -8(a0)
	ADDC(sum, t1)
	lw	t1, -4(a0)
	ADDC(sum, t0)
.Lend_words_end:
	ADDC(sum, t1)
	andi	a1, 3
	beqz	a1, .Lfold_shifted		/* nothing left (a header): straight to the fold */
	 sll	v1, sum, 16

	/* The last a1 bytes: a word (short buffers only), a halfword and a byte. */
.Ltail:
	andi	t8, a1, 4
	beqz	t8, 1f
	 andi	t8, a1, 2
	lwr	t0, 0(a0)
	lwl	t0, 3(a0)
	addiu	a0, 4
	ADDC(sum, t0)
1:	beqz	t8, 2f
	 move	t0, zero
	lbu	t0, 0(a0)
	lbu	t1, 1(a0)
	addiu	a0, 2
	sll	t1, 8
	or	t0, t1
2:	andi	t8, a1, 1
	beqz	t8, 3f
	 sll	t0, 16
	lbu	t1, 0(a0)
	or	t0, t1
3:	ADDC(sum, t0)

	/* Fold to 16 bits, swap back an odd start, add the caller's sum. */
	sll	v1, sum, 16
.Lfold_shifted:
	addu	sum, v1
	sltu	v1, sum, v1
	srl	sum, 16
	addu	sum, v1
	beqz	t7, 4f
	 sll	v1, sum, 8
	srl	sum, 8
	or	sum, v1
	andi	sum, 0xffff
4:	addu	sum, a2
	sltu	v1, sum, a2
	jr	ra
	 addu	sum, v1
	END(csum_partial)

/*
 * The copying sum keeps its sum in the destination's byte lanes, as csum_partial does for its
 * buffer: the 1-3 bytes up to the destination's word boundary are added shifted to their
 * lanes, then aligned words follow (256-, 128- and 32-byte steps of blocks of eight words
 * whose loads come before their stores, then single words), then 0-3 bytes; the folded sum is swapped back
 * when the destination starts at an odd address. Fewer than 8 bytes go one at a time. A
 * source that is not word-aligned once the destination is gets load-right/load-left pairs,
 * and its last bytes go one at a time (an aligned source's last word is read whole: it cannot
 * cross a page, nor can any of its loads read beyond the buffer's last page).
 *
 * Registers: a0 source, a1 destination, a2 length left, a3 the caller's sum, AT the source
 * end, v0 the sum, t9 bit 0 odd destination and bit 1 user form, t8 the end of a loop.
 *
 * The user form first applies the user-access check to the range: a refused range is not
 * read, the whole destination is zeroed and the error word gets -EFAULT.
 *
 * A load that faults (only a user source can) continues at .Lcc_fault with a0 and a1 at the
 * start of the current step (they advance together after a step's last load), and every
 * 32-byte block of a step stored and added before the next block's loads: the block that
 * holds the fault address is copied and added a byte at a time up to that address (a fault
 * there enters again with the new address), the rest of the destination is zeroed, and the
 * user form stores -EFAULT in its error word. The sum is then that of the destination.
 * A faulting instruction is never in a branch delay slot.
 */
#define FAULT_ADDR (TASK_THREAD + THREAD_BUADDR)

/* A load from the source, with its recovery point. */
#define CC_EXC(...)			\
9:	__VA_ARGS__;			\
	EX_ENTRY(9b, .Lcc_fault)

/* Stores the eight words loaded into t0-t7 at off(a1), adding each. */
#define CC_STORE8(off)			\
	sw	t0, off+0(a1);		\
	ADDC(sum, t0);			\
	sw	t1, off+4(a1);		\
	ADDC(sum, t1);			\
	sw	t2, off+8(a1);		\
	ADDC(sum, t2);			\
	sw	t3, off+12(a1);		\
	ADDC(sum, t3);			\
	sw	t4, off+16(a1);		\
	ADDC(sum, t4);			\
	sw	t5, off+20(a1);		\
	ADDC(sum, t5);			\
	sw	t6, off+24(a1);		\
	ADDC(sum, t6);			\
	sw	t7, off+28(a1);		\
	ADDC(sum, t7)

/* 32 bytes from the aligned off(a0). */
#define CC_COPY32(off)				\
CC_EXC(	lw	t0, off+0(a0));			\
CC_EXC(	lw	t1, off+4(a0));			\
CC_EXC(	lw	t2, off+8(a0));			\
CC_EXC(	lw	t3, off+12(a0));		\
CC_EXC(	lw	t4, off+16(a0));		\
CC_EXC(	lw	t5, off+20(a0));		\
CC_EXC(	lw	t6, off+24(a0));		\
CC_EXC(	lw	t7, off+28(a0));		\
	CC_STORE8(off)

/* 32 bytes from the unaligned off(a0). */
#define CC_UCOPY32(off)				\
CC_EXC(	lwr	t0, off+0(a0));			\
CC_EXC(	lwl	t0, off+3(a0));			\
CC_EXC(	lwr	t1, off+4(a0));			\
CC_EXC(	lwl	t1, off+7(a0));			\
CC_EXC(	lwr	t2, off+8(a0));			\
CC_EXC(	lwl	t2, off+11(a0));		\
CC_EXC(	lwr	t3, off+12(a0));		\
CC_EXC(	lwl	t3, off+15(a0));		\
CC_EXC(	lwr	t4, off+16(a0));		\
CC_EXC(	lwl	t4, off+19(a0));		\
CC_EXC(	lwr	t5, off+20(a0));		\
CC_EXC(	lwl	t5, off+23(a0));		\
CC_EXC(	lwr	t6, off+24(a0));		\
CC_EXC(	lwl	t6, off+27(a0));		\
CC_EXC(	lwr	t7, off+28(a0));		\
CC_EXC(	lwl	t7, off+31(a0));		\
	CC_STORE8(off)

/* The kernel's own copy: no range to check, no fault to expect. */
LEAF(csum_partial_copy)
	b	.Lcc_start
	 andi	t9, a1, 1			/* odd destination */
	END(csum_partial_copy)

/* The user form: the user-access check first (a refused range is not read at all). */
LEAF(csum_partial_copy_from_user)
	lw	t0, (TASK_THREAD + THREAD_CURDS)(gp)
	addu	t1, a0, a2
	or	t1, a0
	or	t1, a2
	and	t1, t0
	bltz	t1, .Lcc_refused
	 andi	t9, a1, 1			/* odd destination */
	ori	t9, 2				/* the user form */
.Lcc_start:
	addu	AT, a0, a2			/* source end */
	sltiu	t8, a2, 8
	bnez	t8, .Lcc_short
	 move	sum, zero

	/* 1-3 bytes up to the destination's word boundary: the first addition, in their lanes. */
	andi	t1, a1, 3
	beqz	t1, .Lcc_dst_aligned
	 li	t2, 4
CC_EXC(	lwr	t0, 0(a0))
CC_EXC(	lwl	t0, 3(a0))
	subu	t2, t1				/* bytes to the boundary */
	swr	t0, 0(a1)
	sll	t1, 3
	sllv	sum, t0, t1			/* what swr stored, in its lanes */
	addu	a0, t2
	addu	a1, t2
	subu	a2, t2

.Lcc_dst_aligned:
	andi	t0, a0, 3
	bnez	t0, .Lcc_src_unaligned
	 srl	t8, a2, 8
	beqz	t8, .Lcc_less_than_256
	 sll	t8, 8
	addu	t8, a0				/* source end of the 256-byte steps */
.Lcc_loop256:
	CC_COPY32(0)
	CC_COPY32(32)
	CC_COPY32(64)
	CC_COPY32(96)
	CC_COPY32(128)
	CC_COPY32(160)
	CC_COPY32(192)
	CC_COPY32(224)
	addiu	a0, 256
	bne	a0, t8, .Lcc_loop256
	 addiu	a1, 256

.Lcc_less_than_256:
	andi	t8, a2, 128
	beqz	t8, .Lcc_less_than_128
	 andi	a2, 127
	CC_COPY32(0)
	CC_COPY32(32)
	CC_COPY32(64)
	CC_COPY32(96)
	addiu	a0, 128
	addiu	a1, 128

.Lcc_less_than_128:
	srl	t8, a2, 5
	beqz	t8, .Lcc_words
	 sll	t8, 5
	addu	t8, a0
	andi	a2, 31
.Lcc_loop32:
	CC_COPY32(0)
	addiu	a0, 32
	bne	a0, t8, .Lcc_loop32
	 addiu	a1, 32

.Lcc_words:
	srl	t8, a2, 2
	beqz	t8, .Lcc_tail
	 sll	t8, 2
	addu	t8, a0
	andi	a2, 3
1:
CC_EXC(	lw	t0, 0(a0))
	addiu	a0, 4
	sw	t0, 0(a1)
	ADDC(sum, t0)
	bne	a0, t8, 1b
	 addiu	a1, 4

	/* 0-3 bytes, source aligned: one whole word, its first bytes stored with one swl. */
.Lcc_tail:
	beqz	a2, .Lcc_fold
	 sll	t2, a2, 3
CC_EXC(	lw	t0, 0(a0))
	li	t1, 32
	subu	t2, t1, t2
	sllv	t0, t0, t2			/* the a2 bytes at the top */
	addu	t1, a1, a2
	swl	t0, -1(t1)
	srlv	t0, t0, t2			/* and back in their lanes */
	addu	sum, t0
	sltu	v1, sum, t0
	b	.Lcc_fold
	 addu	sum, v1

	/* Fewer than 8 bytes, one at a time: 0 or 8 is the lane of the next byte. */
.Lcc_short:
	beqz	a2, .Lcc_fold
	 andi	t7, a1, 1
	sll	t7, 3
1:
CC_EXC(	lbu	t0, 0(a0))
	addiu	a0, 1
	sb	t0, 0(a1)
	sllv	t0, t0, t7
	xori	t7, 8
	addu	sum, t0				/* seven bytes cannot carry */
	bne	a0, AT, 1b
	 addiu	a1, 1

	/* Fold to 16 bits, swap back an odd destination, add the caller's sum. */
.Lcc_fold:
	sll	v1, sum, 16
.Lcc_fold_shifted:
	addu	sum, v1
	sltu	v1, sum, v1
	srl	sum, 16
	addu	sum, v1
	andi	t8, t9, 1
	beqz	t8, 1f
	 sll	v1, sum, 8
	srl	sum, 8
	or	sum, v1
	andi	sum, 0xffff
1:	addu	sum, a3
	sltu	v1, sum, a3
	jr	ra
	 addu	sum, v1

	/* Destination aligned, source not: 128 bytes a step, then 32. */
.Lcc_src_unaligned:
	srl	t8, a2, 7
	beqz	t8, .Lcc_u_less_than_128
	 sll	t8, 7
	addu	t8, a0
	andi	a2, 127
.Lcc_u_loop128:
	CC_UCOPY32(0)
	CC_UCOPY32(32)
	CC_UCOPY32(64)
	CC_UCOPY32(96)
	addiu	a0, 128
	bne	a0, t8, .Lcc_u_loop128
	 addiu	a1, 128

.Lcc_u_less_than_128:
	srl	t8, a2, 5
	beqz	t8, .Lcc_u_words
	 sll	t8, 5
	addu	t8, a0
	andi	a2, 31
.Lcc_u_loop32:
	CC_UCOPY32(0)
	addiu	a0, 32
	bne	a0, t8, .Lcc_u_loop32
	 addiu	a1, 32

.Lcc_u_words:
	srl	t8, a2, 2
	beqz	t8, .Lcc_u_bytes
	 sll	t8, 2
	addu	t8, a0
	andi	a2, 3
1:
CC_EXC(	lwr	t0, 0(a0))
CC_EXC(	lwl	t0, 3(a0))
	addiu	a0, 4
	sw	t0, 0(a1)
	ADDC(sum, t0)
	bne	a0, t8, 1b
	 addiu	a1, 4

	/* The last 0-3 bytes one at a time (the source's last word may lie on a page of its own). */
.Lcc_u_bytes:
	beqz	a2, .Lcc_fold
	 move	t7, zero			/* destination aligned: lanes 0, 8, 0 */
1:
CC_EXC(	lbu	t0, 0(a0))
	addiu	a0, 1
	sb	t0, 0(a1)
	sllv	t0, t0, t7
	xori	t7, 8
	ADDC(sum, t0)
	bne	a0, AT, 1b
	 addiu	a1, 1
	b	.Lcc_fold_shifted
	 sll	v1, sum, 16

	/*
	 * A load faulted. Move to the 32-byte block of the fault address, copy and add its bytes
	 * up to that address, zero the rest of the destination, report the fault.
	 */
.Lcc_fault:
	lw	t0, FAULT_ADDR(gp)
	subu	t1, t0, a0
	srl	t1, 5
	sll	t1, 5
	addu	a0, t1
	addu	a1, t1
	andi	t7, a1, 1
	beq	a0, t0, 2f
	 sll	t7, 3
1:
CC_EXC(	lbu	t1, 0(a0))
	addiu	a0, 1
	sb	t1, 0(a1)
	sllv	t1, t1, t7
	xori	t7, 8
	ADDC(sum, t1)
	bne	a0, t0, 1b
	 addiu	a1, 1
2:	subu	t1, AT, a0			/* bytes not copied (none only when refused) */
	beqz	t1, 4f
	 nop
3:	sb	zero, 0(a1)
	addiu	t1, -1
	bnez	t1, 3b
	 addiu	a1, 1
4:	andi	t8, t9, 2
	beqz	t8, .Lcc_fold
	 li	t1, -EFAULT
	lw	t8, 16(sp)			/* the error word */
	b	.Lcc_fold
	 sw	t1, 0(t8)

	/* A refused range: all of the destination is zeroed, and the fault reported. */
.Lcc_refused:
	ori	t9, 2
	addu	AT, a0, a2
	b	2b
	 move	sum, zero
	END(csum_partial_copy_from_user)
