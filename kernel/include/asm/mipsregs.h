// Coprocessor-0 registers of the VR41xx core, the Status, Cause, Config and ECC fields the
// kernel uses, and one accessor per register. The numbers are plain #defines, for assembly and
// host unit tests as well as the kernel's C++.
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

// Status fields.
#define ST0_IE   0x00000001 // interrupts enabled (with EXL and ERL clear)
#define ST0_EXL  0x00000002 // exception level: set by every exception, cleared by eret
#define ST0_ERL  0x00000004 // error level: reset, cache error
#define ST0_KSU  0x00000018 // mode: 0 kernel, 2 user
#define KSU_USER 0x00000010 // KSU value of user mode
// The mode as a whole: kernel mode at base level has all three clear.
#define ST0_MODE (ST0_KSU | ST0_ERL | ST0_EXL)
#define ST0_UX   0x00000020
#define ST0_SX   0x00000040
#define ST0_KX   0x00000080
#define ST0_IM   0x0000ff00 // the eight interrupt masks, one per Cause.IP line
#define ST0_IM0  0x00000100 // IM0, IM1: the two software interrupts
#define ST0_IM1  0x00000200
#define ST0_IM2  0x00000400 // IM2-IM7: the six hardware lines
#define ST0_IM3  0x00000800
#define ST0_IM4  0x00001000
#define ST0_IM5  0x00002000
#define ST0_IM6  0x00004000
#define ST0_IM7  0x00008000 // the timer (Count = Compare) on this core
#define ST0_BEV  0x00400000 // exception vectors in the boot ROM
#define ST0_FR   0x04000000
#define ST0_CU0  0x10000000 // coprocessor 0 usable: the kernel's marker of kernel mode
#define ST0_CU1  0x20000000
#define ST0_CU2  0x40000000
#define ST0_CU3  0x80000000
#define ST0_XX   0x80000000 // MIPS IV: the extended instructions, in CU3's place

// EntryLo: global, valid, dirty (writable), the cache mode and the frame number in 1 KiB
// units.
#define ENTRYLO_G         0x00000001
#define ENTRYLO_V         0x00000002
#define ENTRYLO_D         0x00000004
#define ENTRYLO_C_SHIFT   3
#define ENTRYLO_PFN_SHIFT 6

// Cause.IV: interrupts use the dedicated vector at offset 0x200.
#define CAUSEF_IV 0x00800000

// Config: cache mode of KSEG0 in bits 0-2.
#define CONF_CM_CMASK    0x7
#define CONF_CM_UNCACHED 2

// ECC: bit 31 turns on the parity protection of the caches on the cores that have it.
#define ECCF_PARITY_ENABLE 0x80000000

// The accessors exist only in the kernel; host unit tests see the numbers alone.
#if !defined(__ASSEMBLER__) && !defined(TAVRO_HOST_TEST)
#include <tavro/types.h>

#define __stringify_c0(reg) #reg
// reg is one of the CP0_ names above (or a bare $n for a register of another core).
#define __read_c0(reg)                                                          \
	({                                                                      \
		u32 __v;                                                        \
		__asm__ volatile("mfc0 %0, " __stringify_c0(reg) : "=r"(__v));  \
		__v;                                                            \
	})

// The VR41xx needs a few instructions between an mtc0 and the first use of what it changed.
#define __write_c0(reg, val)                                                    \
	__asm__ volatile(".set push\n\t.set noreorder\n\t"                      \
			 "mtc0 %z0, " __stringify_c0(reg) "\n\tnop\n\tnop\n\tnop\n\t.set pop" \
			 : : "Jr"((u32)(val)) : "memory")

// One accessor per register the kernel reaches, in register order. Random, BadVAddr, PRId
// and CacheErr are read-only.
inline u32 read_c0_index() { return __read_c0(CP0_INDEX); }
inline void write_c0_index(u32 v) { __write_c0(CP0_INDEX, v); }
inline u32 read_c0_random() { return __read_c0(CP0_RANDOM); }
inline u32 read_c0_entrylo0() { return __read_c0(CP0_ENTRYLO0); }
inline void write_c0_entrylo0(u32 v) { __write_c0(CP0_ENTRYLO0, v); }
inline u32 read_c0_entrylo1() { return __read_c0(CP0_ENTRYLO1); }
inline void write_c0_entrylo1(u32 v) { __write_c0(CP0_ENTRYLO1, v); }
inline u32 read_c0_context() { return __read_c0(CP0_CONTEXT); }
inline void write_c0_context(u32 v) { __write_c0(CP0_CONTEXT, v); }
inline u32 read_c0_pagemask() { return __read_c0(CP0_PAGEMASK); }
inline void write_c0_pagemask(u32 v) { __write_c0(CP0_PAGEMASK, v); }
inline u32 read_c0_wired() { return __read_c0(CP0_WIRED); }
inline void write_c0_wired(u32 v) { __write_c0(CP0_WIRED, v); }
inline u32 read_c0_badvaddr() { return __read_c0(CP0_BADVADDR); }
inline u32 read_c0_count() { return __read_c0(CP0_COUNT); }
inline void write_c0_count(u32 v) { __write_c0(CP0_COUNT, v); }
inline u32 read_c0_entryhi() { return __read_c0(CP0_ENTRYHI); }
inline void write_c0_entryhi(u32 v) { __write_c0(CP0_ENTRYHI, v); }
inline u32 read_c0_compare() { return __read_c0(CP0_COMPARE); }
inline void write_c0_compare(u32 v) { __write_c0(CP0_COMPARE, v); }
inline u32 read_c0_status() { return __read_c0(CP0_STATUS); }
inline void write_c0_status(u32 v) { __write_c0(CP0_STATUS, v); }
inline u32 read_c0_cause() { return __read_c0(CP0_CAUSE); }
inline void write_c0_cause(u32 v) { __write_c0(CP0_CAUSE, v); }
inline u32 read_c0_epc() { return __read_c0(CP0_EPC); }
inline void write_c0_epc(u32 v) { __write_c0(CP0_EPC, v); }
inline u32 read_c0_prid() { return __read_c0(CP0_PRID); }
inline u32 read_c0_config() { return __read_c0(CP0_CONFIG); }
inline void write_c0_config(u32 v) { __write_c0(CP0_CONFIG, v); }
inline u32 read_c0_watchlo() { return __read_c0(CP0_WATCHLO); }
inline void write_c0_watchlo(u32 v) { __write_c0(CP0_WATCHLO, v); }
inline u32 read_c0_debug() { return __read_c0(CP0_DEBUG); }
inline u32 read_c0_depc() { return __read_c0(CP0_DEPC); }
inline void write_c0_depc(u32 v) { __write_c0(CP0_DEPC, v); }
inline u32 read_c0_ecc() { return __read_c0(CP0_ECC); }
inline void write_c0_ecc(u32 v) { __write_c0(CP0_ECC, v); }
inline u32 read_c0_cacheerr() { return __read_c0(CP0_CACHEERR); }
inline u32 read_c0_taglo() { return __read_c0(CP0_TAGLO); }
inline void write_c0_taglo(u32 v) { __write_c0(CP0_TAGLO, v); }
inline u32 read_c0_taghi() { return __read_c0(CP0_TAGHI); }
inline void write_c0_taghi(u32 v) { __write_c0(CP0_TAGHI, v); }
inline u32 read_c0_errorepc() { return __read_c0(CP0_ERROREPC); }

// TLB operations; the VR41xx wants a few instructions after each before the result is used.
inline void tlb_probe() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbp\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
inline void tlb_read() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbr\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
inline void tlb_write_indexed() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbwi\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
inline void tlb_write_random() { __asm__ volatile(".set push\n\t.set noreorder\n\ttlbwr\n\tnop\n\tnop\n\t.set pop" ::: "memory"); }
#endif
