// Symbol-definition helpers for the assembly files.
#pragma once

#define LEAF(symbol)                         \
	.globl	symbol;                      \
	.align	2;                           \
	.type	symbol, @function;           \
	.ent	symbol, 0;                   \
symbol:	.frame	$29, 0, $31

#define NESTED(symbol, framesize, rpc)       \
	.globl	symbol;                      \
	.align	2;                           \
	.type	symbol, @function;           \
	.ent	symbol, 0;                   \
symbol:	.frame	$29, framesize, rpc

#define END(function)                        \
	.end	function;                    \
	.size	function, . - function

// A second global name at the current place.
#define EXPORT(symbol)                       \
	.globl	symbol;                      \
symbol:

// One exception-table pair: the instruction at `insn` continues at `fixup` when it faults.
#define EX_ENTRY(insn, fixup)                \
	.section __ex_table, "a";            \
	.word	insn, fixup;                 \
	.previous

// Return from exception: an R4000-class instruction the assembler only takes at that level.
#define ERET                                 \
	.set	push;                        \
	.set	mips3;                       \
	eret;                                \
	.set	pop
