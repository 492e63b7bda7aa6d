// Add, subtract, multiply and divide, written once for both precisions: the class-pair tables
// decide the special cases, the mantissa algorithms the rest, and the format routine rounds.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// What a class pair leads to.
enum action : unsigned char {
	compute,     // the operation's own algorithm
	ret_x,       // x as it is
	ret_y,       // y as it is
	invalid,     // invalid, default NaN
	zero_sum,    // zero plus zero: x for equal signs, else the mode-dependent zero
	inf_sum,     // infinity plus infinity: x for equal signs, else invalid
	signed_zero, // the zero of sign x xor y
	signed_inf,  // the infinity of sign x xor y
	zero_divide, // divide by zero, the infinity of sign x xor y
};

// Rows x, columns y: normal, zero, denormal, infinity, signalling NaN, quiet NaN.
constexpr action add_table[36] = {
	compute, ret_x,    compute, ret_y,   invalid, ret_y,   // normal
	ret_y,   zero_sum, ret_y,   ret_y,   invalid, ret_y,   // zero
	compute, ret_x,    compute, ret_y,   invalid, ret_y,   // denormal
	ret_x,   ret_x,    ret_x,   inf_sum, invalid, ret_y,   // infinity
	invalid, invalid,  invalid, invalid, invalid, invalid, // signalling NaN
	ret_x,   ret_x,    ret_x,   ret_x,   invalid, ret_x,   // quiet NaN
};

constexpr action mul_table[36] = {
	compute,     signed_zero, compute,     signed_inf, invalid, ret_y,
	signed_zero, signed_zero, signed_zero, invalid,    invalid, ret_y,
	compute,     signed_zero, compute,     signed_inf, invalid, ret_y,
	signed_inf,  invalid,     signed_inf,  signed_inf, invalid, ret_y,
	invalid,     invalid,     invalid,     invalid,    invalid, invalid,
	ret_x,       ret_x,       ret_x,       ret_x,      invalid, ret_x,
};

constexpr action div_table[36] = {
	compute,     zero_divide, compute,     signed_zero, invalid, ret_y,
	signed_zero, invalid,     signed_zero, signed_zero, invalid, ret_y,
	compute,     zero_divide, compute,     signed_zero, invalid, ret_y,
	signed_inf,  signed_inf,  signed_inf,  invalid,     invalid, ret_y,
	invalid,     invalid,     invalid,     invalid,     invalid, invalid,
	ret_x,       ret_x,       ret_x,       ret_x,       invalid, ret_x,
};

template <class F>
using value_t = typename F::value;
template <class F>
using mant_t = typename F::mant;
template <class F>
using bits_t = typename F::bits;

template <class F>
value_t<F> mode_zero()
{
	return spcval<F>(
		ieee754_getrm() == ieee754_rd ? ieee754_spcval_nzero : ieee754_spcval_pzero);
}

// What a mantissa algorithm hands to rounding: sign, unbiased exponent and the mantissa with its
// three extra bits, the leading one at lead_bit. A mantissa of 0 is an exact zero sum, which is
// the rounding mode's zero.
template <class F>
struct unrounded {
	int s;
	int e;
	mant_t<F> m;
};

template <class F>
[[gnu::always_inline]] inline unrounded<F> add_mantissas(operand<F> x, operand<F> y)
{
	using M = mant_t<F>;
	M xm = x.m << 3, ym = y.m << 3;
	int xe = x.e, xs = x.s;
	if (xe > y.e) {
		int d = xe - y.e;
		ym = d > lead_bit<F> ? M(1) : shift_right_sticky(ym, d);
	} else if (y.e > xe) {
		int d = y.e - xe;
		xm = d > lead_bit<F> ? M(1) : shift_right_sticky(xm, d);
		xe = y.e;
	}
	if (xs == y.s) {
		xm += ym;
		if (xm >> carry_bit<F>) {
			xm = (xm >> 1) | (xm & 1);
			xe++;
		}
	} else {
		if (xm < ym) {
			xm = ym - xm;
			xs = y.s;
		} else {
			xm -= ym;
		}
		if (xm == 0)
			return {xs, xe, 0};
		while (!(xm >> lead_bit<F>)) {
			xm <<= 1;
			xe--;
		}
	}
	return {xs, xe, xm};
}

// The upper half of the double-width product of two mantissas whose leading bits are at the top,
// with 1 or'ed in when the lower half is not 0. The double product is built from 32-bit partial
// products: the processor multiplies 32 x 32 to 64 bits.
u32 upper_product(u32 a, u32 b)
{
	u64 p = u64(a) * b;
	return u32(p >> 32) | (u32(p) != 0);
}

[[gnu::always_inline]] inline u64 upper_product(u64 a, u64 b)
{
	u32 ah = u32(a >> 32), al = u32(a), bh = u32(b >> 32), bl = u32(b);
	u64 ll = u64(al) * bl, lh = u64(al) * bh, hl = u64(ah) * bl, hh = u64(ah) * bh;
	u64 mid = (ll >> 32) + u32(lh) + u32(hl);
	u64 hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
	u32 lo_hi = u32(mid), lo_lo = u32(ll);
	return hi | ((lo_hi | lo_lo) != 0);
}

template <class F>
[[gnu::always_inline]] inline unrounded<F> mul_mantissas(operand<F> x, operand<F> y)
{
	using M = mant_t<F>;
	constexpr int top = F::total_bits - 1;
	int re = x.e + y.e;
	M p = upper_product(M(x.m << (top - F::frac_bits)), M(y.m << (top - F::frac_bits)));
	if (p >> top) {
		p = shift_right_sticky(p, top - lead_bit<F>);
		re++;
	} else {
		p = shift_right_sticky(p, top - 1 - lead_bit<F>);
	}
	return {x.s ^ y.s, re, p};
}

// Restoring long division, one quotient bit per step: the single mantissas.
template <class F>
[[gnu::always_inline]] inline unrounded<F> div_mantissas(operand<F> x, operand<F> y)
{
	using M = mant_t<F>;
	M xm = x.m << 3, ym = y.m << 3, q = 0;
	int re = x.e - y.e;
	for (M bit = M(1) << (lead_bit<F> - 1); bit; bit >>= 1) {
		if (xm >= ym) {
			xm -= ym;
			q |= bit;
			if (xm == 0)
				break;
		}
		xm <<= 1;
	}
	q = q << 1 | (xm != 0);
	while (!(q >> lead_bit<F>)) {
		q <<= 1;
		re--;
	}
	return {x.s ^ y.s, re, q};
}

// The double quotient of the same long division, 11 bits per step instead of one: the same
// quotient floor(xm * 2^54 / ym) and the same sticky bit (a remainder left), in a fraction of the
// steps. Each step estimates its digit from the top words with the processor's 32-bit divide and
// corrects the estimate by at most one either way.
//
// Why one correction is enough: with the divisor's leading one at bit 52 its top word yt lies in
// [2^20, 2^21), and the partial remainder (below the divisor) shifted by 11 bits stays below
// 2^64. The true digit d = floor(r / ym) is below 2^11, and floor(r_top / yt) lies within d - 1
// and d + 1: truncating the divisor raises the estimate by less than d / yt < 1/512, truncating
// r lowers it by less than 1 / yt.
[[gnu::always_inline]] inline u32 div_step(u64 &r, u64 ym, int k)
{
	u32 yt = u32(ym >> 32), yl = u32(ym);
	r <<= k;
	u32 d = u32(r >> 32) / yt;
	// d * ym, with d at most 2^11 and yt below 2^21: the high partial product fits a word.
	u64 p = u64(d) * yl + (u64(d * yt) << 32);
	if (p > r) {
		d--;
		p -= ym;
	}
	r -= p;
	if (r >= ym) {
		d++;
		r -= ym;
	}
	return d;
}

template <>
[[gnu::always_inline]] inline unrounded<dp_format> div_mantissas<dp_format>(operand<dp_format> x,
	operand<dp_format> y)
{
	u64 r = x.m, ym = y.m; // leading ones at bit 52
	int re = x.e - y.e;
	u64 q = r >= ym; // the quotient's integer bit, weight 2^54
	if (q)
		r -= ym;
	for (int i = 0; i < 4; i++)
		q = q << 11 | div_step(r, ym, 11);
	q = q << 10 | div_step(r, ym, 10);
	// 55 quotient bits with the leading one at bit 54 or 53; then the sticky bit.
	q = q << 1 | (r != 0);
	if (!(q >> lead_bit<dp_format>)) {
		q <<= 1;
		re--;
	}
	return {x.s ^ y.s, re, q};
}

template <class F>
using mantissas_fn = unrounded<F> (*)(operand<F>, operand<F>);

// One operation: its precision, mantissa algorithm, class-pair table and report name, and
// whether it is a subtraction (addition with the sign of y inverted, except that a NaN y keeps
// its sign; the report carries the operands as given).
template <class F, mantissas_fn<F> Mantissas, const action *Table, const char *Name, bool Negate>
struct operation {
	using format = F;
	static constexpr mantissas_fn<F> mantissas = Mantissas;
	static constexpr const action *table = Table;
	static constexpr const char *name = Name;
	static constexpr bool negate_y = Negate;
};

// The common frame: unpack both, look the class pair up, compute and round, pass the result
// through the result hook. On raw patterns, which the calling convention keeps in registers
// (records it returns through memory).
template <class Op, class F = typename Op::format>
[[gnu::noinline]] bits_t<F> arith_general(bits_t<F> xb, bits_t<F> yb)
{
	value_t<F> x = {xb}, y = {yb};
	const value_t<F> operands[2] = {x, y};
	if (Op::negate_y && !is_nan_class(classify<F>(y.bits)))
		y.bits ^= sign_bit<F>;
	operand<F> a = unpack<F>(x), b = unpack<F>(y);
	clearcx();
	flush_operand(a);
	flush_operand(b);
	int s = a.s ^ b.s;
	switch (Op::table[6 * a.c + b.c]) {
	case ret_x:
		return a.v.bits;
	case ret_y:
		return b.v.bits;
	case zero_sum:
		return a.s == b.s ? a.v.bits : mode_zero<F>().bits;
	case inf_sum:
		if (a.s == b.s)
			return a.v.bits;
		[[fallthrough]];
	case invalid:
		setcx(ieee754_invalid);
		if (a.c == ieee754_class_snan || b.c == ieee754_class_snan)
			return F::nanxcpt(default_nan<F>(), Op::name, operands).bits;
		return F::xcpt(default_nan<F>(), Op::name, operands).bits;
	case signed_zero:
		return spcval<F>(ieee754_spcval_pzero + s).bits;
	case signed_inf:
		return spcval<F>(ieee754_spcval_pinfinity + s).bits;
	case zero_divide:
		setcx(ieee754_zerodiv);
		return F::xcpt(spcval<F>(ieee754_spcval_pinfinity + s), Op::name, operands).bits;
	case compute:
		break;
	}
	normalise(a);
	normalise(b);
	unrounded<F> u = Op::mantissas(a, b);
	return F::xcpt(u.m ? F::format(u.s, u.e, u.m) : mode_zero<F>(), Op::name, operands).bits;
}

// The operation. Two normal operands, the common case, take the short way: no case table, no
// flush (it changes only denormals), no NaN, and the rounding inline when the result is neither
// tiny nor near overflow (what the format routine does then, see round_inline). Anything else,
// and a result whose exception must be reported, goes to the common frame, which computes the
// same result again the long way: the short way leaves nothing behind that the frame does not
// redo. Every way out of the short way is a tail call, so that it saves no registers.
template <class Op, class F = typename Op::format>
[[gnu::always_inline]] inline bits_t<F> arith(bits_t<F> x, bits_t<F> y)
{
	if (!is_normal<F>(x) || !is_normal<F>(y))
		return arith_general<Op>(x, y);
	clearcx();
	operand<F> a = unpack_normal<F>({x});
	operand<F> b = unpack_normal<F>({Op::negate_y ? y ^ sign_bit<F> : y});
	unrounded<F> u = Op::mantissas(a, b);
	if (u.m == 0)
		return mode_zero<F>().bits;
	if (!rounds_inline<F>(u.e))
		return arith_general<Op>(x, y);
	value_t<F> r = round_inline<F>(u.s, u.e, u.m);
	if ((ieee754_csr >> ieee754_enable_shift) & ieee754_getcx())
		return arith_general<Op>(x, y);
	return r.bits;
}

constexpr char add_name[] = "add", sub_name[] = "sub", mul_name[] = "mul", div_name[] = "div";

template <class F>
using add_op = operation<F, add_mantissas<F>, add_table, add_name, false>;
template <class F>
using sub_op = operation<F, add_mantissas<F>, add_table, sub_name, true>;
template <class F>
using mul_op = operation<F, mul_mantissas<F>, mul_table, mul_name, false>;
template <class F>
using div_op = operation<F, div_mantissas<F>, div_table, div_name, false>;

} // namespace


unsigned ieee754sp_add_bits(unsigned x, unsigned y) { return arith<add_op<sp_format>>(x, y); }
unsigned ieee754sp_sub_bits(unsigned x, unsigned y) { return arith<sub_op<sp_format>>(x, y); }
unsigned ieee754sp_mul_bits(unsigned x, unsigned y) { return arith<mul_op<sp_format>>(x, y); }
unsigned ieee754sp_div_bits(unsigned x, unsigned y) { return arith<div_op<sp_format>>(x, y); }
u64 ieee754dp_add_bits(u64 x, u64 y) { return arith<add_op<dp_format>>(x, y); }
u64 ieee754dp_sub_bits(u64 x, u64 y) { return arith<sub_op<dp_format>>(x, y); }
u64 ieee754dp_mul_bits(u64 x, u64 y) { return arith<mul_op<dp_format>>(x, y); }
u64 ieee754dp_div_bits(u64 x, u64 y) { return arith<div_op<dp_format>>(x, y); }

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y) { return {ieee754sp_add_bits(x.bits, y.bits)}; }
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y) { return {ieee754sp_sub_bits(x.bits, y.bits)}; }
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y) { return {ieee754sp_mul_bits(x.bits, y.bits)}; }
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y) { return {ieee754sp_div_bits(x.bits, y.bits)}; }
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y) { return {ieee754dp_add_bits(x.bits, y.bits)}; }
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y) { return {ieee754dp_sub_bits(x.bits, y.bits)}; }
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y) { return {ieee754dp_mul_bits(x.bits, y.bits)}; }
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y) { return {ieee754dp_div_bits(x.bits, y.bits)}; }
