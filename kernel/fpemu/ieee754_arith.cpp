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
value_t<F> mode_zero()
{
	return spcval<F>(
		ieee754_getrm() == ieee754_rd ? ieee754_spcval_nzero : ieee754_spcval_pzero);
}

template <class F>
value_t<F> add_mantissas(operand<F> x, operand<F> y)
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
			return mode_zero<F>();
		while (!(xm >> lead_bit<F>)) {
			xm <<= 1;
			xe--;
		}
	}
	return F::format(xs, xe, xm);
}

// The upper half of the double-width product of two mantissas whose leading bits are at the top,
// with 1 or'ed in when the lower half is not 0. The double product is built from 32-bit partial
// products: the processor multiplies 32 x 32 to 64 bits.
u32 upper_product(u32 a, u32 b)
{
	u64 p = u64(a) * b;
	return u32(p >> 32) | (u32(p) != 0);
}

u64 upper_product(u64 a, u64 b)
{
	u32 ah = u32(a >> 32), al = u32(a), bh = u32(b >> 32), bl = u32(b);
	u64 ll = u64(al) * bl, lh = u64(al) * bh, hl = u64(ah) * bl, hh = u64(ah) * bh;
	u64 mid = (ll >> 32) + u32(lh) + u32(hl);
	u64 hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
	u32 lo_hi = u32(mid), lo_lo = u32(ll);
	return hi | ((lo_hi | lo_lo) != 0);
}

template <class F>
value_t<F> mul_mantissas(operand<F> x, operand<F> y)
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
	return F::format(x.s ^ y.s, re, p);
}

// Restoring long division.
template <class F>
value_t<F> div_mantissas(operand<F> x, operand<F> y)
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
	return F::format(x.s ^ y.s, re, q);
}

// The common frame: unpack both, look the class pair up, compute and round, pass the result
// through the result hook. Subtraction is addition with the sign of y inverted (negate_y),
// except that a NaN y keeps its sign; the report carries the operands as given.
template <class F, class Compute>
value_t<F> arith(const action *table, const char *op, value_t<F> x, value_t<F> y, bool negate_y,
	Compute mantissas)
{
	const value_t<F> operands[2] = {x, y};
	if (negate_y && !is_nan_class(classify<F>(y.bits)))
		y.bits ^= sign_bit<F>;
	operand<F> a = unpack<F>(x), b = unpack<F>(y);
	clearcx();
	flush_operand(a);
	flush_operand(b);
	int s = a.s ^ b.s;
	switch (table[6 * a.c + b.c]) {
	case ret_x:
		return a.v;
	case ret_y:
		return b.v;
	case zero_sum:
		return a.s == b.s ? a.v : mode_zero<F>();
	case inf_sum:
		if (a.s == b.s)
			return a.v;
		[[fallthrough]];
	case invalid:
		setcx(ieee754_invalid);
		if (a.c == ieee754_class_snan || b.c == ieee754_class_snan)
			return F::nanxcpt(default_nan<F>(), op, operands);
		return F::xcpt(default_nan<F>(), op, operands);
	case signed_zero:
		return spcval<F>(ieee754_spcval_pzero + s);
	case signed_inf:
		return spcval<F>(ieee754_spcval_pinfinity + s);
	case zero_divide:
		setcx(ieee754_zerodiv);
		return F::xcpt(spcval<F>(ieee754_spcval_pinfinity + s), op, operands);
	case compute:
		break;
	}
	normalise(a);
	normalise(b);
	return F::xcpt(mantissas(a, b), op, operands);
}

} // namespace

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y)
{
	return arith<sp_format>(add_table, "add", x, y, false, add_mantissas<sp_format>);
}
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y)
{
	return arith<sp_format>(add_table, "sub", x, y, true, add_mantissas<sp_format>);
}
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y)
{
	return arith<sp_format>(mul_table, "mul", x, y, false, mul_mantissas<sp_format>);
}
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y)
{
	return arith<sp_format>(div_table, "div", x, y, false, div_mantissas<sp_format>);
}
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y)
{
	return arith<dp_format>(add_table, "add", x, y, false, add_mantissas<dp_format>);
}
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y)
{
	return arith<dp_format>(add_table, "sub", x, y, true, add_mantissas<dp_format>);
}
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y)
{
	return arith<dp_format>(mul_table, "mul", x, y, false, mul_mantissas<dp_format>);
}
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y)
{
	return arith<dp_format>(div_table, "div", x, y, false, div_mantissas<dp_format>);
}
