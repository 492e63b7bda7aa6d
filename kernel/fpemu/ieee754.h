// The IEEE 754 library of the floating-point emulator: single and double values as raw bit
// patterns, the library status word, and the operations the coprocessor-1 emulation is built on.
// Freestanding: no headers, no floating-point types, no device access; the same sources build into
// the kernel and into the host unit tests.
#pragma once

static_assert(sizeof(int) == 4 && sizeof(long long) == 8, "32-bit int, 64-bit long long");

// Raw patterns. Distinct record types so that a single cannot be passed where a double is expected.
struct ieee754sp {
	unsigned bits;
};
struct ieee754dp {
	unsigned long long bits; // little-endian: low word first in memory
};
static_assert(sizeof(ieee754sp) == 4 && sizeof(ieee754dp) == 8, "raw patterns");

// The library status word, one for the whole system. The instruction layer loads the flush bit,
// the rounding mode and the cause field from FCSR before each instruction and reads the cause
// field back afterwards; every operation clears the cause field first, so it then holds exactly
// the exceptions of that operation. Bits 0-12 and 31 carry nothing.
extern unsigned ieee754_csr;

constexpr unsigned ieee754_flush = 1u << 13; // denormal operands and tiny results become zeros
constexpr int ieee754_cause_shift = 14;
constexpr int ieee754_enable_shift = 19;
constexpr int ieee754_sticky_shift = 24;
constexpr int ieee754_rm_shift = 29;

// Exception bits inside the cause, enable and sticky fields (the order of FCSR's fields).
constexpr unsigned ieee754_inexact = 0x01;
constexpr unsigned ieee754_underflow = 0x02;
constexpr unsigned ieee754_overflow = 0x04;
constexpr unsigned ieee754_zerodiv = 0x08;
constexpr unsigned ieee754_invalid = 0x10;
constexpr unsigned ieee754_xcpt_mask = 0x1f;

// Rounding modes of the status word. The two directed modes are numbered in the opposite order
// to FCSR's.
constexpr int ieee754_rn = 0; // to nearest, ties to even
constexpr int ieee754_rz = 1; // toward zero
constexpr int ieee754_rd = 2; // toward minus infinity
constexpr int ieee754_ru = 3; // toward plus infinity

inline int ieee754_getrm() { return (ieee754_csr >> ieee754_rm_shift) & 3; }
inline void ieee754_setrm(int rm)
{
	ieee754_csr = (ieee754_csr & ~(3u << ieee754_rm_shift)) | (unsigned(rm) & 3)
									  << ieee754_rm_shift;
}
inline unsigned ieee754_getcx() { return (ieee754_csr >> ieee754_cause_shift) & ieee754_xcpt_mask; }

// Classes, numbered so that a case table can be indexed by 6 x class of x + class of y.
// By this system's convention a quiet NaN has the top fraction bit clear and a signalling NaN has
// it set.
constexpr int ieee754_class_normal = 0;
constexpr int ieee754_class_zero = 1;
constexpr int ieee754_class_denormal = 2;
constexpr int ieee754_class_inf = 3;
constexpr int ieee754_class_snan = 4;
constexpr int ieee754_class_qnan = 5;

int ieee754sp_class(ieee754sp x);
int ieee754dp_class(ieee754dp x);
int ieee754sp_isnan(ieee754sp x);
int ieee754dp_isnan(ieee754dp x);
int ieee754sp_issnan(ieee754sp x); // the top fraction bit; meaningful for NaNs only
int ieee754dp_issnan(ieee754dp x);

// Special values, the same index order in both precisions. The signed entries come in pairs so
// that index + sign (0 or 1) gives the value of that sign.
constexpr int ieee754_spcval_pzero = 0;
constexpr int ieee754_spcval_nzero = 1;
constexpr int ieee754_spcval_pone = 2;
constexpr int ieee754_spcval_none = 3;
constexpr int ieee754_spcval_pten = 4;
constexpr int ieee754_spcval_nten = 5;
constexpr int ieee754_spcval_pinfinity = 6;
constexpr int ieee754_spcval_ninfinity = 7;
constexpr int ieee754_spcval_indef = 8; // the default NaN
constexpr int ieee754_spcval_pmax = 9;
constexpr int ieee754_spcval_nmax = 10;
constexpr int ieee754_spcval_pmin = 11; // smallest normal
constexpr int ieee754_spcval_nmin = 12;
constexpr int ieee754_spcval_pmind = 13; // smallest denormal
constexpr int ieee754_spcval_nmind = 14;
constexpr int ieee754_spcval_p2e31 = 15;
constexpr int ieee754_spcval_p2e63 = 16;
constexpr int ieee754_spcval_count = 17;

extern const ieee754sp __ieee754sp_spcvals[ieee754_spcval_count];
extern const ieee754dp __ieee754dp_spcvals[ieee754_spcval_count];

// Arithmetic. Each raises its exceptions in the cause and sticky fields and reads only the flush
// bit, the rounding mode and the enable field.
ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
// The same four on raw patterns, for the instruction layer's hot path: the calling convention
// passes and returns these in registers, the records above through memory.
unsigned ieee754sp_add_bits(unsigned x, unsigned y);
unsigned ieee754sp_sub_bits(unsigned x, unsigned y);
unsigned ieee754sp_mul_bits(unsigned x, unsigned y);
unsigned ieee754sp_div_bits(unsigned x, unsigned y);
unsigned long long ieee754dp_add_bits(unsigned long long x, unsigned long long y);
unsigned long long ieee754dp_sub_bits(unsigned long long x, unsigned long long y);
unsigned long long ieee754dp_mul_bits(unsigned long long x, unsigned long long y);
unsigned long long ieee754dp_div_bits(unsigned long long x, unsigned long long y);
ieee754dp ieee754dp_sqrt(ieee754dp x);

// Conversions between the precisions.
ieee754dp ieee754dp_fsp(ieee754sp x);
ieee754sp ieee754sp_fdp(ieee754dp x);

// Conversions to integers, rounding by the status word's mode. An invalid conversion gives
// 0x7fffffff (0x7fffffffffffffff); the unsigned ones give all ones for a NaN or a positive value
// out of range and treat a negative value as the signed conversion does.
int ieee754sp_tint(ieee754sp x);
int ieee754dp_tint(ieee754dp x);
unsigned ieee754sp_tuns(ieee754sp x);
unsigned ieee754dp_tuns(ieee754dp x);
long long ieee754sp_tlong(ieee754sp x);
long long ieee754dp_tlong(ieee754dp x);
unsigned long long ieee754sp_tulong(ieee754sp x);
unsigned long long ieee754dp_tulong(ieee754dp x);

// Conversions from integers.
ieee754sp ieee754sp_fint(int x);
ieee754dp ieee754dp_fint(int x);
ieee754sp ieee754sp_funs(unsigned x);
ieee754dp ieee754dp_funs(unsigned x);
ieee754sp ieee754sp_flong(long long x);
ieee754dp ieee754dp_flong(long long x);
ieee754sp ieee754sp_fulong(unsigned long long x);
ieee754dp ieee754dp_fulong(unsigned long long x);

// Comparison: cmp is a relation mask, the result is 1 when the relation of x to y is in it.
// With sig clear (the quiet conditions) only a signalling NaN raises invalid; with sig set (the
// signalling conditions) any NaN does.
constexpr int ieee754_clt = 1;
constexpr int ieee754_ceq = 2;
constexpr int ieee754_cgt = 4;
constexpr int ieee754_cun = 8;
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, bool sig);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, bool sig);
// Without the instruction's condition the mask decides: a mask with the unordered bit gives 1 for
// a NaN and raises invalid only for a signalling one; a mask with the less or greater bit and not
// the unordered bit signals any NaN.
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp);

// Sign operations.
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754sp ieee754sp_abs(ieee754sp x);
ieee754dp ieee754dp_abs(ieee754dp x);
ieee754sp ieee754sp_copysign(ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_copysign(ieee754dp x, ieee754dp y);

// Utility operations.
int ieee754sp_finite(ieee754sp x);
int ieee754dp_finite(ieee754dp x);
ieee754sp ieee754sp_frexp(ieee754sp x, int *eptr);
ieee754dp ieee754dp_frexp(ieee754dp x, int *eptr);
ieee754sp ieee754sp_modf(ieee754sp x, ieee754sp *ip);
ieee754dp ieee754dp_modf(ieee754dp x, ieee754dp *ip);
ieee754sp ieee754sp_logb(ieee754sp x);
ieee754dp ieee754dp_logb(ieee754dp x);
ieee754sp ieee754sp_scalb(ieee754sp x, int n);
ieee754dp ieee754dp_scalb(ieee754dp x, int n);
ieee754sp ieee754sp_ldexp(ieee754sp x, int n);
ieee754dp ieee754dp_ldexp(ieee754dp x, int n);
ieee754dp ieee754dp_floor(ieee754dp x);
ieee754dp ieee754dp_ceil(ieee754dp x);
ieee754dp ieee754dp_trunc(ieee754dp x);

// Debug dumps through printk; they return x.
ieee754sp ieee754sp_dump(const char *label, ieee754sp x);
ieee754dp ieee754dp_dump(const char *label, ieee754dp x);
