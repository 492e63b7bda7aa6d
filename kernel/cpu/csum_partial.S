/*
 * csum_partial (buffer a0, length a1, partial sum a2): the Internet checksum of the buffer
 * read as little-endian halfwords, as a 32-bit partial sum added to a2. Summed 32 bits at a
 * time with the carry added back after every addition: an odd start is summed one byte
 * lane off and swapped at the end; then up to 32-byte alignment, 128-byte blocks, one 64-
 * and one 32-byte block, words, and a tail of up to 7 bytes (short buffers) or 3. No step
 * reads beyond the buffer.
 *
 * Clobbers: v0, v1, t0-t8, a0, a1. No stack.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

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
	srl	t8, 2				/* whole words left */
	beqz	t8, .Lend_cruft
	 nop
.Lend_words:
	lw	t0, 0(a0)
	addiu	t8, -1
	ADDC(sum, t0)
	bnez	t8, .Lend_words
	 addiu	a0, 4
.Lend_cruft:
	andi	a1, 3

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
	addu	sum, v1
	sltu	v1, sum, v1
	srl	sum, 16
	addu	sum, v1
	beqz	t7, 4f
	 sll	v1, sum, 8
	srl	sum, 8
	or	sum, v1
	andi	sum, 0xffff
4:	ADDC(sum, a2)
	jr	ra
	 nop
	END(csum_partial)
