// What the IEEE 754 library's own files share: the rounding and packing steps, the exception
// hooks and their report, and the precision descriptions the operations are written against once
// for both precisions.
#pragma once

#include "ieee754.h"

extern "C" int printk(const char *fmt, ...);

// Round and pack. The mantissa carries three extra low bits (guard, round, sticky): single 27
// bits with the leading one at bit 26, double 56 bits with the leading one at bit 55; the
// exponent is unbiased. Raises inexact, underflow and overflow as they occur.
ieee754sp ieee754sp_format(int sign, int e, unsigned m);
ieee754dp ieee754dp_format(int sign, int e, unsigned long long m);

// The rounding increment step of the format routines, one per precision.
unsigned get_rounding(int sign, unsigned m);
unsigned long long get_rounding(int sign, unsigned long long m);

// Result hooks: return r, reporting first when the enable and cause fields share a bit.
// operands points at the operation's operands; the report only carries it along.
ieee754sp ieee754sp_xcpt(ieee754sp r, const char *op, const void *operands);
ieee754dp ieee754dp_xcpt(ieee754dp r, const char *op, const void *operands);
int ieee754si_xcpt(int r, const char *op, const void *operands);
long long ieee754di_xcpt(long long r, const char *op, const void *operands);

// NaN-operand hook: a signalling NaN raises invalid and comes back quietened (or as the default
// NaN when quietening clears its whole fraction); with the invalid enable set it is reported and
// returned as it is. Any other value is returned unchanged.
ieee754sp ieee754sp_nanxcpt(ieee754sp x, const char *op, const void *operands);
ieee754dp ieee754dp_nanxcpt(ieee754dp x, const char *op, const void *operands);

// Of two NaNs, the one whose fraction is the larger unsigned number (y on a tie).
ieee754sp ieee754sp_bestnan(ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_bestnan(ieee754dp x, ieee754dp y);

// The report record, built on the stack when an enabled exception is reported.
constexpr int ieee754_rt_sp = 0;
constexpr int ieee754_rt_dp = 1;
constexpr int ieee754_rt_xp = 2; // no operation reports it
constexpr int ieee754_rt_si = 3;
constexpr int ieee754_rt_di = 4;

struct ieee754_xcpt_record {
	const char *op;
	int rt;
	union {
		ieee754sp sp;
		ieee754dp dp;
		int si;
		long long di;
	} rv;
	const void *operands;
};
void ieee754_xcpt(const ieee754_xcpt_record *r);

namespace ieee754 {

using u32 = unsigned;
using u64 = unsigned long long;

inline void clearcx() { ieee754_csr &= ~(ieee754_xcpt_mask << ieee754_cause_shift); }
// Raising an exception sets it in both the cause and the sticky field.
inline void setcx(unsigned x)
{
	ieee754_csr |= x << ieee754_cause_shift | x << ieee754_sticky_shift;
}
inline bool enabled(unsigned x) { return (ieee754_csr >> ieee754_enable_shift) & x; }
inline bool flushing() { return ieee754_csr & ieee754_flush; }

// The two precisions, described for the operations that are the same algorithm with other
// constants. bits is the raw pattern type, mant the type of a mantissa with its three extra bits.
template <class V, class B, int FracBits, int ExpBits, const V *SpecialValues>
struct binary_format {
	using value = V;
	using bits = B;
	using mant = B;
	static constexpr int frac_bits = FracBits;
	static constexpr int total_bits = 1 + ExpBits + FracBits;
	static constexpr unsigned exp_field = (1u << ExpBits) - 1;
	static constexpr int bias = int(exp_field >> 1);
	static constexpr int emin = 1 - bias;
	static constexpr int emax = bias;
	static constexpr const V *spcvals = SpecialValues;
};

struct sp_format : binary_format<ieee754sp, u32, 23, 8, __ieee754sp_spcvals> {
	static constexpr auto format = ieee754sp_format;
	static constexpr auto xcpt = ieee754sp_xcpt;
	static constexpr auto nanxcpt = ieee754sp_nanxcpt;
	static constexpr auto fint = ieee754sp_fint;
	static constexpr const char *tint_name = "sp_tint", *tlong_name = "sp_tlong";
};

struct dp_format : binary_format<ieee754dp, u64, 52, 11, __ieee754dp_spcvals> {
	static constexpr auto format = ieee754dp_format;
	static constexpr auto xcpt = ieee754dp_xcpt;
	static constexpr auto nanxcpt = ieee754dp_nanxcpt;
	static constexpr auto fint = ieee754dp_fint;
	static constexpr const char *tint_name = "dp_tint", *tlong_name = "dp_tlong";
};

template <class F>
constexpr typename F::bits sign_bit = typename F::bits(1) << (F::total_bits - 1);
template <class F>
constexpr typename F::bits hidden_bit = typename F::bits(1) << F::frac_bits;
template <class F>
constexpr typename F::bits frac_mask = hidden_bit<F> - 1;
// Position of the leading one of a mantissa with its three extra bits, and the carry above it.
template <class F>
constexpr int lead_bit = F::frac_bits + 3;
template <class F>
constexpr int carry_bit = F::frac_bits + 4;

template <class F>
constexpr typename F::value pack(int s, unsigned biased_exp, typename F::bits frac)
{
	return {typename F::bits(s ? sign_bit<F> : 0) |
		typename F::bits(biased_exp) << F::frac_bits | (frac & frac_mask<F>)};
}

template <class F>
constexpr typename F::value spcval(int index)
{
	return F::spcvals[index];
}

// An operand split into class, sign, unbiased exponent and mantissa (hidden bit included for a
// normal value, a denormal has the exponent emin). v is the value as the operation sees it: a
// denormal flushed under the flush bit reads as the zero of its sign.
template <class F>
struct operand {
	typename F::value v;
	int c;
	int s;
	int e;
	typename F::mant m;
};

template <class F>
constexpr int classify(typename F::bits b)
{
	unsigned ef = unsigned(b >> F::frac_bits) & F::exp_field;
	typename F::bits f = b & frac_mask<F>;
	if (ef == F::exp_field) {
		if (f == 0)
			return ieee754_class_inf;
		return (f >> (F::frac_bits - 1)) ? ieee754_class_snan : ieee754_class_qnan;
	}
	if (ef == 0)
		return f ? ieee754_class_denormal : ieee754_class_zero;
	return ieee754_class_normal;
}

constexpr bool is_nan_class(int c)
{
	return c == ieee754_class_snan || c == ieee754_class_qnan;
}

// Split x; does not touch the status word.
template <class F>
constexpr operand<F> unpack(typename F::value x)
{
	operand<F> o{x, classify<F>(x.bits), int(x.bits >> (F::total_bits - 1)), 0, 0};
	unsigned ef = unsigned(x.bits >> F::frac_bits) & F::exp_field;
	typename F::bits f = x.bits & frac_mask<F>;
	if (o.c == ieee754_class_normal) {
		o.e = int(ef) - F::bias;
		o.m = typename F::mant(f | hidden_bit<F>);
	} else if (o.c == ieee754_class_denormal) {
		o.e = F::emin;
		o.m = typename F::mant(f);
	}
	return o;
}

// The exponent field neither 0 nor all ones. The double's field is read from its high word.
template <class F>
constexpr bool is_normal(typename F::bits b)
{
	unsigned top = unsigned(b >> (F::total_bits - 32));
	unsigned ef = (top >> (F::frac_bits - (F::total_bits - 32))) & F::exp_field;
	return ef - 1 < F::exp_field - 1;
}

// unpack of a value known to be normal.
template <class F>
constexpr operand<F> unpack_normal(typename F::value x)
{
	unsigned top = unsigned(x.bits >> (F::total_bits - 32));
	unsigned ef = (top >> (F::frac_bits - (F::total_bits - 32))) & F::exp_field;
	return {x, ieee754_class_normal, int(top >> 31), int(ef) - F::bias,
		typename F::mant((x.bits & frac_mask<F>) | hidden_bit<F>)};
}

// Under the flush bit a denormal operand becomes the zero of its sign, raising inexact. Call
// after the cause field has been cleared.
template <class F>
void flush_operand(operand<F> &o)
{
	if (o.c == ieee754_class_denormal && flushing()) {
		setcx(ieee754_inexact);
		o.c = ieee754_class_zero;
		o.v = spcval<F>(ieee754_spcval_pzero + o.s);
		o.e = 0;
		o.m = 0;
	}
}

// The common start of the arithmetic and conversion operations: split, clear the cause field,
// apply the flush bit.
template <class F>
operand<F> unpack_operand(typename F::value x)
{
	operand<F> o = unpack<F>(x);
	clearcx();
	flush_operand(o);
	return o;
}

// A denormal is shifted left until its hidden bit is set, the exponent going down per shift.
template <class F>
void normalise(operand<F> &o)
{
	if (o.c != ieee754_class_denormal)
		return;
	while (!(o.m & hidden_bit<F>)) {
		o.m <<= 1;
		o.e--;
	}
}

// Shift right by n (0 to the width less one), or'ing whatever is shifted out into bit 0.
constexpr u32 shift_right_sticky(u32 m, int n)
{
	if (n == 0)
		return m;
	return (m >> n) | ((m << (32 - n)) != 0);
}

// The same on the two words of a 64-bit mantissa: the processor shifts words, and a 64-bit shift
// by a variable count costs several times what these do.
constexpr u64 shift_right_sticky(u64 m, int n)
{
	u32 hi = u32(m >> 32), lo = u32(m);
	if (n == 0)
		return m;
	if (n < 32) {
		u32 out = lo << (32 - n);
		return u64(hi >> n) << 32 | (lo >> n | hi << (32 - n) | (out != 0));
	}
	n -= 32;
	u32 out = lo | (n ? hi << (32 - n) : 0);
	return (hi >> n) | (out != 0);
}

// The rounding increment of get_rounding: m with its three extra bits, rounded by the status
// word's mode at bit 3.
template <class M>
inline M round_step(int sign, M m)
{
	if ((m & 7) == 0)
		return m;
	switch (ieee754_getrm()) {
	case ieee754_rn:
		// Above one half carries into bit 3; exactly one half only when bit 3 is set.
		return m + 3 + ((m >> 3) & 1);
	case ieee754_rz:
		return m;
	case ieee754_rd:
		return sign ? m + 8 : m;
	default:
		return sign ? m : m + 8;
	}
}

// What the format routine does with a mantissa whose leading one is at lead_bit when the exponent
// needs neither its tiny-result nor its overflow handling: emin <= e < emax, so that the carry of
// rounding cannot overflow either. rounds_inline tells whether e is such an exponent.
template <class F>
constexpr bool rounds_inline(int e)
{
	return unsigned(e - F::emin) < unsigned(F::emax - F::emin);
}

template <class F>
[[gnu::always_inline]] inline typename F::value round_inline(int s, int e, typename F::mant m)
{
	if (m & 7) {
		setcx(ieee754_inexact);
		m = round_step(s, m);
		if (m >> carry_bit<F>) {
			m >>= 1;
			e++;
		}
	}
	return pack<F>(s, unsigned(e + F::bias), m >> 3);
}

template <class F>
typename F::value default_nan()
{
	return spcval<F>(ieee754_spcval_indef);
}

} // namespace ieee754
