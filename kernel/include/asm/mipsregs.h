// Coprocessor-0 registers of the VR41xx core, the Status and Config bits the kernel uses, and
// accessors. Usable from assembly (numbers only) and C++.
#pragma once

#define CP0_INDEX    $0
#define CP0_RANDOM   $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT  $4
#define CP0_PAGEMASK $5
#define CP0_WIRED    $6
#define CP0_BADVADDR $8
#define CP0_COUNT    $9
#define CP0_ENTRYHI  $10
#define CP0_COMPARE  $11
#define CP0_STATUS   $12
#define CP0_CAUSE    $13
#define CP0_EPC      $14
#define CP0_PRID     $15
#define CP0_CONFIG   $16
#define CP0_WATCHLO  $18
#define CP0_DEBUG    $23
#define CP0_DEPC     $24
#define CP0_ECC      $26
#define CP0_CACHEERR $27
#define CP0_TAGLO    $28
#define CP0_TAGHI    $29
#define CP0_ERROREPC $30

// Status bits.
#define ST0_IE  0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define ST0_IM  0x0000ff00
#define ST0_KX  0x00000080
#define ST0_BEV 0x00400000
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000

// Cause.IV: interrupts use the dedicated vector at offset 0x200.
#define CAUSEF_IV 0x00800000

// Config: cache mode of KSEG0 in bits 0-2.
#define CONF_CM_CMASK    0x7
#define CONF_CM_UNCACHED 2

#ifndef __ASSEMBLER__
#include <tavro/types.h>

#define __read_c0(reg)                                                          \
	({                                                                      \
		u32 __v;                                                        \
		__asm__ volatile("mfc0 %0, $" #reg : "=r"(__v));                \
		__v;                                                            \
	})

// The VR41xx needs a few instructions between an mtc0 and the first use of what it changed.
#define __write_c0(reg, val)                                                    \
	__asm__ volatile(".set push\n\t.set noreorder\n\t"                      \
			 "mtc0 %z0, $" #reg "\n\tnop\n\tnop\n\tnop\n\t.set pop"    \
			 : : "Jr"((u32)(val)) : "memory")

inline u32 read_c0_status() { return __read_c0(12); }
inline void write_c0_status(u32 v) { __write_c0(12, v); }
inline u32 read_c0_config() { return __read_c0(16); }
inline void write_c0_config(u32 v) { __write_c0(16, v); }
inline void write_c0_wired(u32 v) { __write_c0(6, v); }
inline u32 read_c0_prid() { return __read_c0(15); }
inline u32 read_c0_cause() { return __read_c0(13); }
inline void write_c0_cause(u32 v) { __write_c0(13, v); }
inline u32 read_c0_wired() { return __read_c0(6); }
inline void write_c0_context(u32 v) { __write_c0(4, v); }
inline u32 read_c0_index() { return __read_c0(0); }
inline void write_c0_index(u32 v) { __write_c0(0, v); }
inline u32 read_c0_entryhi() { return __read_c0(10); }
inline void write_c0_entryhi(u32 v) { __write_c0(10, v); }
inline u32 read_c0_entrylo0() { return __read_c0(2); }
inline void write_c0_entrylo0(u32 v) { __write_c0(2, v); }
inline u32 read_c0_entrylo1() { return __read_c0(3); }
inline void write_c0_entrylo1(u32 v) { __write_c0(3, v); }
inline u32 read_c0_pagemask() { return __read_c0(5); }
inline void write_c0_pagemask(u32 v) { __write_c0(5, v); }
inline void write_c0_taglo(u32 v) { __write_c0(28, v); }
inline void write_c0_taghi(u32 v) { __write_c0(29, v); }
inline u32 read_c0_taglo() { return __read_c0(28); }
inline u32 read_c0_errorepc() { return __read_c0(30); }
inline u32 read_c0_cacheerr() { return __read_c0(27); }
inline u32 read_c0_ecc() { return __read_c0(26); }
inline u32 read_c0_depc() { return __read_c0(24); }
inline void write_c0_depc(u32 v) { __write_c0(24, v); }
inline u32 read_c0_debug() { return __read_c0(23); }
// TLB operations; the VR41xx wants a few instructions after each before the result is used.
inline void tlb_probe() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbp\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
inline void tlb_read() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbr\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
inline void tlb_write_indexed() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbwi\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
inline void tlb_write_random() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbwr\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
#endif
